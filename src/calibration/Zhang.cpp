// Zhang's planar method: homographies, closed-form intrinsics, plane poses.
#include "calibration/Zhang.h"

#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "camera/svd.h"

namespace {

// Row-pointer matrix for svdcmp; empty (ok() false) when memory is short.
class Mat {
 public:
  // The () in the allocation zero-initialises the data, and Zhang_MatB relies on that when it
  // accumulates with +=. The row table always gets at least one slot, and ok() stays false if
  // either allocation fails.
  Mat(int rows, int cols) {
    data_.reset(new (std::nothrow) double[static_cast<size_t>(rows) * cols]());
    rows_.reset(new (std::nothrow) double *[rows > 0 ? rows : 1]);
    if (!data_ || !rows_) return;
    for (int i = 0; i < rows; ++i) rows_[i] = data_.get() + static_cast<size_t>(i) * cols;
    ok_ = true;
  }
  bool ok() const { return ok_; }
  double **p() { return rows_.get(); }
  // No bounds are checked.
  double *operator[](int i) { return rows_[i]; }

 private:
  std::unique_ptr<double[]> data_;
  std::unique_ptr<double *[]> rows_;
  bool ok_ = false;
};

// Column of V of the smallest singular value; ties go to the highest index.
int SmallestColumn(const double *w, int n) {
  int k = 0;
  for (int j = 1; j < n; ++j)
    if (w[j] <= w[k]) k = j;
  return k;
}

bool AllFinite(const double *v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The constraint matrix must leave the intrinsics a one-dimensional solution
// space: its columns differ by orders of magnitude (pixels to the fourth
// power against 1), so they are scaled to unit norm first, and then the
// second-smallest singular value must stay clear of the largest. Parallel
// target positions give identical rows up to scale (rank 2): noise-free
// parallel views leave a ratio near 1e-9, while views tilted by 3 degrees
// already give about 1e-2.
const double kRankTol = 1e-6;

// The function returns -1 when memory is short, the svdcmp code when svdcmp fails, 0 when the rank
// is too low (including a zero or non-finite column) and 1 otherwise.
int RankOk(double **B, int rows) {
  Mat a(rows, 6), v(6, 6);
  double w[6];
  if (!a.ok() || !v.ok()) return -1;
  for (int j = 0; j < 6; ++j) {
    double s = 0;
    for (int i = 0; i < rows; ++i) s += B[i][j] * B[i][j];
    s = std::sqrt(s);
    if (!(s > 0) || !std::isfinite(s)) return 0;
    for (int i = 0; i < rows; ++i) a[i][j] = B[i][j] / s;
  }
  const int r = svdcmp(a.p(), rows, 6, w, v.p());
  if (r) return r;
  // lo1 and lo2 are the smallest and second-smallest singular values. lo1 may be near 0 because
  // the null space is expected, but lo2 must exceed kRankTol times the largest. For example, big =
  // 2 and lo2 = 1e-7 gives 0.
  double big = 0, lo1 = HUGE_VAL, lo2 = HUGE_VAL;
  for (double s : w) {
    if (s > big) big = s;
    if (s < lo1) {
      lo2 = lo1;
      lo1 = s;
    } else if (s < lo2) {
      lo2 = s;
    }
  }
  return (big > 0 && lo2 > kRankTol * big) ? 1 : 0;
}

}  // namespace

int Zhang_MatB(const double *x, const double *y, const double *X, const double *Y, double **vrow,
               double **Hrow, int count) {
  // Each point contributes two rows, one for X and one for Y, to the linear system of h; the
  // system is accumulated as the 9 x 9 normal matrix A^T A.
  if (count < 4) return -1;  // eight unknowns, two equations a point
  Mat A(9, 9), V(9, 9);
  if (!A.ok() || !V.ok()) return -1;
  for (int k = 0; k < count; ++k) {
    const double r1[9] = {x[k], y[k], 1, 0, 0, 0, -X[k] * x[k], -X[k] * y[k], -X[k]};
    const double r2[9] = {0, 0, 0, x[k], y[k], 1, -Y[k] * x[k], -Y[k] * y[k], -Y[k]};
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) A[i][j] += r1[i] * r1[j] + r2[i] * r2[j];
  }
  double w[9];
  const int r = svdcmp(A.p(), 9, 9, w, V.p());
  if (r) return r;
  // h is taken as the singular vector of the smallest singular value, up to scale.
  const int c = SmallestColumn(w, 9);
  const double last = V[8][c];
  double *H = Hrow[0];
  double h[9];
  // h is divided before the check, so a zero last entry gives infinities; the check below catches
  // them.
  for (int i = 0; i < 9; ++i) h[i] = V[i][c] / last;
  // A homography with H[8] = 0 maps the plane origin to infinity: no view.
  if (last == 0 || !AllFinite(h, 9)) return -1;
  for (int i = 0; i < 9; ++i) H[i] = h[i];
  // The two columns used are h1 = (H0, H3, H6) and h2 = (H1, H4, H7). v12 encodes h1^T B h2 = 0,
  // and vd encodes h1^T B h1 - h2^T B h2 = 0. Both use the order B11, B12, B22, B13, B23, B33 that
  // Zhang unpacks.
  double *v12 = vrow[0], *vd = vrow[1];
  v12[0] = H[0] * H[1];
  v12[1] = H[0] * H[4] + H[3] * H[1];
  v12[2] = H[3] * H[4];
  v12[3] = H[6] * H[1] + H[0] * H[7];
  v12[4] = H[6] * H[4] + H[3] * H[7];
  v12[5] = H[6] * H[7];
  vd[0] = H[0] * H[0] - H[1] * H[1];
  vd[1] = 2 * H[0] * H[3] - 2 * H[1] * H[4];
  vd[2] = H[3] * H[3] - H[4] * H[4];
  vd[3] = 2 * H[0] * H[6] - 2 * H[1] * H[7];
  vd[4] = 2 * H[3] * H[6] - 2 * H[4] * H[7];
  vd[5] = H[6] * H[6] - H[7] * H[7];
  return 0;
}

int ZhangR_t(const double *H, double **Rp, const double *tp, double **R, double *t,
             double **Vwork, double alpha, double beta, double gamma, double uc, double vc,
             double *wwork) {
  // K^-1 applied to a column of H.
  auto invK = [&](double c0, double c1, double c2, double *o) {
    // These formulas are the inverse of K = [[alpha, gamma, uc], [0, beta, vc], [0, 0, 1]],
    // applied to one column of H.
    o[0] = (c0 - gamma * c1 / beta - (beta * uc - gamma * vc) * c2 / beta) / alpha;
    o[1] = (c1 - vc * c2) / beta;
    o[2] = c2;
  };
  double r1[3], r2[3], tt[3];
  invK(H[0], H[3], H[6], r1);
  invK(H[1], H[4], H[7], r2);
  invK(H[2], H[5], H[8], tt);
  const double n1 = std::sqrt(r1[0] * r1[0] + r1[1] * r1[1] + r1[2] * r1[2]);
  const double n2 = std::sqrt(r2[0] * r2[0] + r2[1] * r2[1] + r2[2] * r2[2]);
  // The scale is the mean of the two column norms, so r1 and r2 come out near unit length and tt
  // is scaled by the same factor.
  const double s = 2 / (n1 + n2);
  for (int i = 0; i < 3; ++i) {
    r1[i] *= s;
    r2[i] *= s;
    tt[i] *= s;
  }
  const double r3[3] = {r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2],
                        r1[0] * r2[1] - r1[1] * r2[0]};
  double mrow[3][3];
  double *M[3] = {mrow[0], mrow[1], mrow[2]};
  for (int i = 0; i < 3; ++i) {
    M[i][0] = r1[i];
    M[i][1] = r2[i];
    M[i][2] = r3[i];
  }
  // svdcmp overwrites M with U, which the product below uses as U.
  const int r = svdcmp(M, 3, 3, wwork, Vwork);
  if (r) return r;
  double Q[3][3];  // U V^T, the nearest rotation
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      Q[i][j] = M[i][0] * Vwork[j][0] + M[i][1] * Vwork[j][1] + M[i][2] * Vwork[j][2];
  const double d[3] = {tt[0] - tp[0], tt[1] - tp[1], tt[2] - tp[2]};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) R[i][j] = Rp[0][i] * Q[0][j] + Rp[1][i] * Q[1][j] + Rp[2][i] * Q[2][j];
    t[i] = Rp[0][i] * d[0] + Rp[1][i] * d[1] + Rp[2][i] * d[2];
  }
  return 0;
}

// idx holds n + 1 offsets, and plane i owns points idx[i] .. idx[i + 1] - 1. Each row of planes is
// a row-major 3 x 3 rotation followed by a translation. Row 0 is read, and rows 1 .. n - 1 are
// written.
int Zhang(int n, const int *idx, const double *x, const double *y, const double *X,
          const double *Y, double **planes) {
  if (n < 3 || !idx || !planes) return -1;  // six unknowns, two rows a plane
  Mat B(2 * n, 6), Hs(n, 9), V(6, 6);
  if (!B.ok() || !Hs.ok() || !V.ok()) return -1;
  for (int i = 0; i < n; ++i) {
    const int s = idx[i];
    double *vr[2] = {B[2 * i], B[2 * i + 1]};
    double *hr[1] = {Hs[i]};
    // idx[i + 1] - s is the point count of plane i. Zhang_MatB refuses a plane with fewer than 4
    // points.
    const int r = Zhang_MatB(x + s, y + s, X + s, Y + s, vr, hr, idx[i + 1] - s);
    if (r) return r;
  }
  const int rank = RankOk(B.p(), 2 * n);
  if (rank < 0) return rank;
  if (rank == 0) return -1;
  double w[6];
  int r = svdcmp(B.p(), 2 * n, 6, w, V.p());
  if (r) return r;
  const int c = SmallestColumn(w, 6);
  // b is scaled by its largest component. The den and lambda / B11 checks below refuse a B that is
  // not positive definite.
  double big = V[0][c];
  for (int i = 1; i < 6; ++i)
    if (V[i][c] > big) big = V[i][c];
  double b[6];
  for (int i = 0; i < 6; ++i) b[i] = V[i][c] / big;
  const double B11 = b[0], B12 = b[1], B22 = b[2], B13 = b[3], B23 = b[4], B33 = b[5];
  const double den = B11 * B22 - B12 * B12;
  if (!(den > 0) || !std::isfinite(den) || B11 == 0 || !std::isfinite(B11)) return -1;
  // These are the closed-form intrinsics recovered from B up to its scale lambda.
  const double vc = (B12 * B13 - B11 * B23) / den;
  const double lambda = B33 - (B13 * B13 + vc * (B12 * B13 - B11 * B23)) / B11;
  if (!(lambda / B11 > 0) || !std::isfinite(lambda)) return -1;
  const double alpha = std::sqrt(lambda / B11);
  const double beta = std::sqrt(lambda * B11 / den);
  const double gamma = -B12 * alpha * alpha * beta / lambda;
  const double uc = gamma * vc / beta - B13 * alpha * alpha / lambda;
  if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(gamma) ||
      !std::isfinite(uc) || !std::isfinite(vc) || !(alpha > 0) || !(beta > 0))
    return -1;

  // Camera pose in plane 0's frame, then every plane relative to plane 0.
  double Idr[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, Rcr[3][3], Rjr[3][3], Vw[3][3];
  double *Id[3] = {Idr[0], Idr[1], Idr[2]}, *Rc[3] = {Rcr[0], Rcr[1], Rcr[2]};
  double *Rj[3] = {Rjr[0], Rjr[1], Rjr[2]}, *Vwork[3] = {Vw[0], Vw[1], Vw[2]};
  const double zero[3] = {0, 0, 0};
  double tc[3], tj[3], ww[3];
  // The camera pose is taken from plane 0 alone.
  r = ZhangR_t(Hs[0], Id, zero, Rc, tc, Vwork, alpha, beta, gamma, uc, vc, ww);
  if (r) return r;
  std::vector<double> out;
  try {
    out.assign(static_cast<size_t>(n) * 12, 0.0);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  const double *P0 = planes[0];
  for (int j = 1; j < n; ++j) {
    // Rj and tj give plane j in plane 0's frame. They are then composed with the given pose P0: R
    // = P0_R Rj and t = P0_R tj + P0_t.
    r = ZhangR_t(Hs[j], Rc, tc, Rj, tj, Vwork, alpha, beta, gamma, uc, vc, ww);
    if (r) return r;
    double *o = &out[static_cast<size_t>(j) * 12];
    for (int a = 0; a < 3; ++a) {
      for (int bb = 0; bb < 3; ++bb)
        o[3 * a + bb] = P0[3 * a] * Rj[0][bb] + P0[3 * a + 1] * Rj[1][bb] + P0[3 * a + 2] * Rj[2][bb];
      o[9 + a] = P0[3 * a] * tj[0] + P0[3 * a + 1] * tj[1] + P0[3 * a + 2] * tj[2] + P0[9 + a];
    }
    if (!AllFinite(o, 12)) return -1;
  }
  // The output rows are copied only after every plane has passed, so a failure leaves planes as it
  // was.
  for (int j = 1; j < n; ++j)
    for (int k = 0; k < 12; ++k) planes[j][k] = out[static_cast<size_t>(j) * 12 + k];
  return 0;
}

int ErrCalib(const double *x, const double *y, const double *z, const double *X, const double *Y,
             double *consts, int n, double *rms, double *maxErr, fptrMapp map) {
  double sum = 0, mx = 0;
  for (int i = 0; i < n; ++i) {
    double Xc, Yc;
    // map projects the point (x, y, z) with consts into (Xc, Yc), which is compared with the
    // measured (X, Y).
    map(x[i], y[i], z[i], &Xc, &Yc, consts);
    const double d2 = (Xc - X[i]) * (Xc - X[i]) + (Yc - Y[i]) * (Yc - Y[i]);
    sum += d2;
    if (d2 > mx) mx = d2;
  }
  *rms = n > 0 ? std::sqrt(sum / n) : 0;
  *maxErr = n > 0 ? std::sqrt(mx) : 0;
  // Both outputs are distances in the units of X and Y. With n <= 0 they are 0, and the return
  // value is always 0.
  return 0;
}
