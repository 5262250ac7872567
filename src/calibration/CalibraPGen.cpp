// Linear least-squares fits of the polynomial camera models.
#include "calibration/CalibraPGen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "camera/MapFun_poly.h"
#include "camera/svd.h"
#include "foundation/all_deall.h"

namespace {

std::atomic<int> gFailAllocAfter{0};

// Counts one work allocation against the test seam; true when it must fail.
bool allocMustFail() {
  int k = gFailAllocAfter.load();
  while (k > 0) {
    if (gFailAllocAfter.compare_exchange_weak(k, k - 1)) return k == 1;
  }
  return false;
}

struct AlignedFree {
  void operator()(void *p) const { handmade_aligned_free(p); }
};
using MatPtr = std::unique_ptr<double *, AlignedFree>;
using VecPtr = std::unique_ptr<double, AlignedFree>;

// rows x cols zeroed matrix (row-pointer table).
MatPtr allocMat(int rows, int cols) {
  if (allocMustFail()) return MatPtr();
  return MatPtr((double **)AmallocCore(1, sizeof(double), nullptr, 2, rows, cols));
}

// n zeroed doubles (at least one, so that an empty vector is not NULL).
VecPtr allocVec(int n) {
  if (allocMustFail()) return VecPtr();
  return VecPtr((double *)AmallocCore(1, sizeof(double), nullptr, 1, n > 0 ? n : 1));
}

// Degrees as the double-precision evaluators read them: truncated, negative
// (or NaN) meaning "none", huge values capped so that counts stay in an int.
int truncDegree(double v) {
  if (!(v > -1.0)) return -1;
  if (v > 1000.0) v = 1000.0;
  return (int)v;
}

// Monomials of one model: their exponents in model order. The degree-limited
// walk with the largest degree D replaced by dx + dy + dz is the tensor
// product (i + j + k never exceeds it), in the same k, j, i order.
struct Monomials {
  std::vector<int> ei, ej, ek;
  int size() const { return (int)ei.size(); }
};

Monomials listMonomials(const double *cost, bool tensor) {
  Monomials m;
  const int dx = truncDegree(cost[1]), dy = truncDegree(cost[2]), dz = truncDegree(cost[3]);
  // A negative degree leaves no monomial (the walk below finds none for the
  // degree-limited model either), as in the evaluators.
  if (dx < 0 || dy < 0 || dz < 0) return m;
  const int D = tensor ? dx + dy + dz : std::max(dx, std::max(dy, dz));
  for (int k = 0; k <= dz; k++) {
    const int jmax = std::min(dy, D - k);
    for (int j = 0; j <= jmax; j++) {
      const int imax = std::min(dx, D - k - j);
      for (int i = 0; i <= imax; i++) {
        m.ei.push_back(i);
        m.ej.push_back(j);
        m.ek.push_back(k);
      }
    }
  }
  return m;
}

// Values of the monomials at one (scaled) point, built from power tables.
void monomialValues(const Monomials &m, double x, double y, double z, double *out,
                    std::vector<double> &pw) {
  int maxE = 0;
  for (int t = 0; t < m.size(); t++)
    maxE = std::max(maxE, std::max(m.ei[t], std::max(m.ej[t], m.ek[t])));
  pw.assign(3 * (maxE + 1), 1.0);
  double *px = pw.data(), *py = px + maxE + 1, *pz = py + maxE + 1;
  for (int e = 1; e <= maxE; e++) {
    px[e] = px[e - 1] * x;
    py[e] = py[e - 1] * y;
    pz[e] = pz[e - 1] * z;
  }
  for (int t = 0; t < m.size(); t++) out[t] = px[m.ei[t]] * py[m.ej[t]] * pz[m.ek[t]];
}

bool pointsUsable(const double *x, const double *y, const double *z, const double *X,
                  const double *Y, int n) {
  if (n < 1) return false;
  for (int i = 0; i < n; i++)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(z[i]) ||
        !std::isfinite(X[i]) || !std::isfinite(Y[i]))
      return false;
  return true;
}

// Least-squares solution of A u = b for every right-hand side (columns of
// rhs, each of `rows` values) into sol (nRhs x cols). A is overwritten.
int solveLeastSquares(double **A, int rows, int cols, double **rhs, int nRhs, double **sol) {
  VecPtr w = allocVec(cols);
  MatPtr V = allocMat(cols, cols);
  if (!w || !V) return PGEN_ERR_MEMORY;
  // The variant that also decomposes fewer rows than columns and reports
  // non-convergence: the minimum-norm solution is wanted in both cases.
  const int r = svdcmpNRC(A, rows, cols, w.get(), V.get());
  if (r == -2) return PGEN_ERR_MEMORY;
  if (r != 0) return PGEN_ERR_SVD;
  double *wv = w.get();
  double wmax = 0;
  for (int j = 0; j < cols; j++) wmax = std::max(wmax, wv[j]);
  const double thresh = wmax * 1e-13;
  for (int j = 0; j < cols; j++)
    if (wv[j] < thresh) wv[j] = 0;
  for (int r2 = 0; r2 < nRhs; r2++)
    if (svbksb(A, rows, cols, wv, V.get(), rhs[r2], sol[r2]) != 0) return PGEN_ERR_MEMORY;
  return 0;
}

// The two polynomial fits: one row per point, the same matrix for X and Y.
int fitPolynomial(const double *x, const double *y, const double *z, const double *X,
                  const double *Y, double *cost, int n, bool tensor) {
  if (!pointsUsable(x, y, z, X, Y, n)) return PGEN_ERR_POINTS;
  const Monomials m = listMonomials(cost, tensor);
  const int N = m.size();
  const double s = evalMax(x, y, z, n);
  if (N < 1 || !(s > 0)) return PGEN_ERR_POINTS;

  MatPtr A = allocMat(n, N);
  MatPtr rhs = allocMat(2, n);
  MatPtr sol = allocMat(2, N);
  if (!A || !rhs || !sol) return PGEN_ERR_MEMORY;
  std::vector<double> pw;
  for (int p = 0; p < n; p++) {
    monomialValues(m, x[p] / s, y[p] / s, z[p] / s, A.get()[p], pw);
    rhs.get()[0][p] = X[p];
    rhs.get()[1][p] = Y[p];
  }
  const int r = solveLeastSquares(A.get(), n, N, rhs.get(), 2, sol.get());
  if (r != 0) return r;
  for (int t = 0; t < N; t++) {
    const double f = std::pow(s, m.ei[t] + m.ej[t] + m.ek[t]);
    cost[4 + t] = sol.get()[0][t] / f;
    cost[4 + N + t] = sol.get()[1][t] / f;
  }
  return 0;
}

int positionOf(const Monomials &m, int i, int j, int k) {
  for (int t = 0; t < m.size(); t++)
    if (m.ei[t] == i && m.ej[t] == j && m.ek[t] == k) return t;
  return -1;
}

}  // namespace

double evalMax(const double *x, const double *y, const double *z, int n) {
  double mx = 0;
  // A NaN fails every comparison and so never becomes the maximum.
  for (int i = 0; i < n; i++) {
    if (std::fabs(x[i]) > mx) mx = std::fabs(x[i]);
    if (std::fabs(y[i]) > mx) mx = std::fabs(y[i]);
    if (std::fabs(z[i]) > mx) mx = std::fabs(z[i]);
  }
  return mx;
}

int CalibraPGen(const double *x, const double *y, const double *z, const double *X,
                const double *Y, double *cost, int n) {
  return fitPolynomial(x, y, z, X, Y, cost, n, false);
}

int CalibraTriPGen(const double *x, const double *y, const double *z, const double *X,
                   const double *Y, double *cost, int n) {
  return fitPolynomial(x, y, z, X, Y, cost, n, true);
}

int CalibraRGen(const double *x, const double *y, const double *z, const double *X,
                const double *Y, double *cost, int n) {
  if (!pointsUsable(x, y, z, X, Y, n)) return PGEN_ERR_POINTS;
  const Monomials m = listMonomials(cost, false);
  const int N = m.size();
  const double s = evalMax(x, y, z, n);
  if (N < 1 || !(s > 0)) return PGEN_ERR_POINTS;
  if (n > (1 << 29)) return PGEN_ERR_MEMORY;  // 2n rows must stay an int

  // Unknowns u = (a_0..a_{N-1}, b_0..b_{N-1}, d_1..d_{N-1}).
  const int cols = 3 * N - 1;
  const int rows = 2 * n;
  MatPtr A = allocMat(rows, cols);
  MatPtr rhs = allocMat(1, rows);
  MatPtr sol = allocMat(1, cols);
  VecPtr mv = allocVec(N);
  if (!A || !rhs || !sol || !mv) return PGEN_ERR_MEMORY;
  double **a = A.get();
  double *b = rhs.get()[0];
  double *mk = mv.get();
  std::vector<double> pw;
  for (int p = 0; p < n; p++) {
    monomialValues(m, x[p] / s, y[p] / s, z[p] / s, mk, pw);
    double *rx = a[p], *ry = a[n + p];
    for (int k = 0; k < N; k++) {
      rx[k] = mk[k];
      ry[N + k] = mk[k];
    }
    for (int k = 1; k < N; k++) {
      rx[2 * N + k - 1] = -X[p] * mk[k];
      ry[2 * N + k - 1] = -Y[p] * mk[k];
    }
    b[p] = X[p];
    b[n + p] = Y[p];
  }
  const int r = solveLeastSquares(a, rows, cols, rhs.get(), 1, sol.get());
  if (r != 0) return r;
  const double *u = sol.get()[0];
  for (int c = 0; c < cols; c++) {
    const int t = c < 2 * N ? c % N : c - 2 * N + 1;
    cost[4 + c] = u[c] / std::pow(s, m.ei[t] + m.ej[t] + m.ek[t]);
  }
  return 0;
}

int copyCoefCalRat(double *dst, const double *src) {
  const Monomials md = listMonomials(dst, false);
  const Monomials ms = listMonomials(src, false);
  const int Nd = md.size(), Ns = ms.size();
  for (int p = 0; p < Nd; p++) {
    const int q = positionOf(ms, md.ei[p], md.ej[p], md.ek[p]);
    if (q < 0) continue;
    dst[4 + p] = src[4 + q];
    dst[4 + Nd + p] = src[4 + Ns + q];
    if (q > 0 && p > 0) dst[3 + 2 * Nd + p] = src[3 + 2 * Ns + q];
  }
  return 0;
}

int findIndPolGen(const double *cost, const double *e) {
  int ex[3];
  for (int a = 0; a < 3; a++) {
    const double v = e[a + 1];
    if (!(v >= 0) || v > 1000.0 || v != std::floor(v)) return -1;
    ex[a] = (int)v;
  }
  const int q = positionOf(listMonomials(cost, false), ex[0], ex[1], ex[2]);
  return q < 0 ? -1 : 4 + q;
}

double ErrCalibRPGen(const double *x, const double *y, const double *z, const double *X,
                     const double *Y, double *Ym, int n, fptrModelRPGen model) {
  if (n < 1) return -1;
  double sum = 0;
  for (int i = 0; i < n; i++) {
    const double Xm = model(Ym, x[i], y[i], z[i]);
    const double dX = Xm - X[i], dY = *Ym - Y[i];
    sum += dX * dX + dY * dY;
  }
  return std::sqrt(sum / n);
}

void CalibraPGenFailAllocAfter_ForTest(int k) { gFailAllocAfter.store(k > 0 ? k : 0); }
