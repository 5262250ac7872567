// Direct linear transformation and conversion to pinhole constants.
#include "calibration/CalibDLT.h"

#include <cmath>
#include <vector>

#include "camera/svd.h"
#include "foundation/numerics.h"

namespace {

// True when the centred point cloud spans space: its smallest singular value
// is at least 1e-9 of the largest. Done on the n x 3 cloud itself, not on its
// 3 x 3 scatter matrix, whose rounding (1e-16 relative) would hide a ratio
// of 1e-9 (1e-18 once squared).
bool SpansSpace(const double *x, const double *y, const double *z, int n) {
  // The 11 unknowns need at least 6 points, that is 12 equations.
  if (n < 6) return false;
  double m[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i) {
    m[0] += x[i];
    m[1] += y[i];
    m[2] += z[i];
  }
  for (double &v : m) v /= n;
  // svdcmp takes row pointers, so the n x 3 matrix gets a pointer per row.
  std::vector<double> a(3 * static_cast<size_t>(n));
  std::vector<double *> rows(n);
  for (int i = 0; i < n; ++i) {
    rows[i] = &a[3 * static_cast<size_t>(i)];
    rows[i][0] = x[i] - m[0];
    rows[i][1] = y[i] - m[1];
    rows[i][2] = z[i] - m[2];
  }
  double w[3], vs[9];
  double *v[3] = {vs, vs + 3, vs + 6};
  // A failed decomposition counts as not spanning.
  if (svdcmp(rows.data(), n, 3, w, v) != 0) return false;
  double lo = std::fabs(w[0]), hi = lo;
  for (double s : w) {
    lo = std::fmin(lo, std::fabs(s));
    hi = std::fmax(hi, std::fabs(s));
  }
  // Coplanar points give a smallest singular value near 0 and fail; a cloud of identical points
  // fails through hi > 0.
  return hi > 0 && lo >= 1e-9 * hi;
}

int SolveDLT(const double *x, const double *y, const double *z, const double *X, const double *Y,
             double *L, int n, double **M) {
  if (!SpansSpace(x, y, z, n)) return -2;
  std::vector<double> own;
  std::vector<double *> ownRows;
  // With no caller matrix, an 11 x 11 one is owned here and released on return; allocation failure
  // is the only -1.
  if (!M) {
    try {
      own.assign(121, 0.0);
      ownRows.resize(11);
    } catch (...) {
      return -1;
    }
    for (int i = 0; i < 11; ++i) ownRows[i] = &own[11 * i];
    M = ownRows.data();
  }
  // Zeroed because the loop below only accumulates.
  for (int i = 0; i < 11; ++i)
    for (int j = 0; j < 11; ++j) M[i][j] = 0;
  for (int k = 0; k < 11; ++k) L[k] = 0;
  // Each point gives the rows [w, 0, -X w3] L = X and [0, w, -Y w3] L = Y, with w = (x, y, z, 1)
  // and w3 its first three entries; their normal-equation products are added in.
  for (int p = 0; p < n; ++p) {
    const double w[4] = {x[p], y[p], z[p], 1.0};
    const double Xp = X[p], Yp = Y[p], R2 = Xp * Xp + Yp * Yp;
    for (int i = 0; i < 4; ++i) {
      // Only the X block is summed; the Y block equals it and is copied below.
      for (int j = 0; j < 4; ++j) M[i][j] += w[i] * w[j];
      for (int j = 0; j < 3; ++j) {
        M[i][8 + j] -= Xp * w[i] * w[j];
        M[4 + i][8 + j] -= Yp * w[i] * w[j];
      }
      L[i] += Xp * w[i];
      L[4 + i] += Yp * w[i];
    }
    for (int i = 0; i < 3; ++i) {
      // The denominator block collects both -X w3 and -Y w3, hence X^2 + Y^2.
      for (int j = 0; j < 3; ++j) M[8 + i][8 + j] += R2 * w[i] * w[j];
      L[8 + i] -= R2 * w[i];
    }
  }
  // The X-Y cross blocks stay 0; the mirrored blocks fill the symmetric lower half.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) M[4 + i][4 + j] = M[i][j];
    for (int j = 0; j < 3; ++j) {
      M[8 + j][i] = M[i][8 + j];
      M[8 + j][4 + i] = M[4 + i][8 + j];
    }
  }
  return GaussJordanTomSing(M, 11, L);
}

}  // namespace

int CalDLT(const double *x, const double *y, const double *z, const double *X, const double *Y,
           double *L, int n, double **M) {
  return SolveDLT(x, y, z, X, Y, L, n, M);
}

void UndistortPoint(double X, double Y, const double *c, int layout, double *Xu, double *Yu) {
  // e(k) is element k of the row whose element 2 is c[0].
  auto e = [c](int k) { return c[k - 2]; };
  const double xs = layout == 1 ? e(26) : e(17);
  const double pix = layout == 1 ? e(27) : e(18);
  const double k1 = e(13), k2 = e(14), p1 = e(15), p2 = e(16);
  // Distorted point in normalised units: offset from the principal point times pixel size, x also
  // divided by the x scale.
  const double ud = (X - e(9)) * pix / xs, vd = (Y - e(10)) * pix;
  // F maps an undistorted (u, v) to its distorted point; Newton's method solves F(u, v) = (ud,
  // vd).
  auto F = [&](double u, double v, double *fu, double *fv) {
    const double r2 = u * u + v * v, t = k1 * r2 + k2 * r2 * r2;
    *fu = u - (2 * p1 * u * v + u * t + p2 * (2 * u * u + r2));
    *fv = v - (p1 * (2 * v * v + r2) + v * t + 2 * p2 * u * v);
  };
  // Starting guess: the distortion at the distorted point added back, right to first order.
  double r2 = ud * ud + vd * vd, t = k1 * r2 + k2 * r2 * r2;
  double u = ud + (2 * p1 * ud * vd + ud * t + p2 * (2 * ud * ud + r2));
  double v = vd + (p1 * (2 * vd * vd + r2) + vd * t + 2 * p2 * ud * vd);
  // Newton steps until the residual is at most 1e-8 (normalised units), then
  // one more: convergence is quadratic there, so the extra step takes the
  // point to rounding level (1e-8 mm would still be 1e-6 px).
  bool polish = false;
  for (int it = 0; it < 21; ++it) {
    double fu, fv;
    F(u, v, &fu, &fv);
    r2 = u * u + v * v;
    t = k1 * r2 + k2 * r2 * r2;
    const double Tp = 2 * (k1 + 2 * k2 * r2);
    // a, d and b are the entries of F's Jacobian (Tp * u is the u-derivative of t); its two
    // off-diagonal entries are equal, so b serves for both.
    const double a = 1 - (Tp * u * u + t + 2 * p1 * v + 6 * p2 * u);
    const double d = 1 - (Tp * v * v + t + 6 * p1 * v + 2 * p2 * u);
    const double b = -(Tp * u * v + 2 * p1 * u + 2 * p2 * v);
    const double det = a * d - b * b;
    // A singular or non-finite Jacobian ends the iteration at the current point.
    if (det == 0 || !std::isfinite(det)) break;
    const double ru = ud - fu, rv = vd - fv;
    u += (d * ru - b * rv) / det;
    v += (a * rv - b * ru) / det;
    if (polish) break;
    F(u, v, &fu, &fv);
    // Without convergence by the 20th step the last iterate is kept.
    if (std::sqrt((fu - ud) * (fu - ud) + (fv - vd) * (fv - vd)) <= 1e-8) polish = true;
    else if (it == 19) break;
  }
  *Xu = u * xs / pix + e(9);
  *Yu = v / pix + e(10);
}

int CalDLTDist(const double *x, const double *y, const double *z, const double *X,
               const double *Y, double *L, const double *c, int layout, int n, double **M) {
  // Checked before allocating; 1 to 5 points are refused by SolveDLT.
  if (n <= 0) return -2;
  std::vector<double> Xu, Yu;
  try {
    Xu.resize(n);
    Yu.resize(n);
  } catch (...) {
    return -1;
  }
  for (int i = 0; i < n; ++i) UndistortPoint(X[i], Y[i], c, layout, &Xu[i], &Yu[i]);
  return SolveDLT(x, y, z, Xu.data(), Yu.data(), L, n, M);
}

int DLT_To_Tsai(double *L, double *c, int flags) {
  auto e = [c](int k) -> double & { return c[k - 2]; };
  // Scaling by the length of (L8, L9, L10) makes M's third row a unit vector, as in a rotation; 1
  // / s becomes translation 7.
  const double s = std::sqrt(L[8] * L[8] + L[9] * L[9] + L[10] * L[10]);
  for (int i = 0; i < 11; ++i) L[i] /= s;
  // M: rows (L0 L1 L2), (L4 L5 L6), (L8 L9 L10).
  double *Mr[3] = {L, L + 4, L + 8};
  const double det = Mr[0][0] * (Mr[1][1] * Mr[2][2] - Mr[1][2] * Mr[2][1]) -
                     Mr[0][1] * (Mr[1][0] * Mr[2][2] - Mr[1][2] * Mr[2][0]) +
                     Mr[0][2] * (Mr[1][0] * Mr[2][1] - Mr[1][1] * Mr[2][0]);
  int sign = 1;
  // A negative determinant is made positive by negating M's z column; the returned sign reports
  // it.
  if (det < 0) {
    L[2] = -L[2];
    L[6] = -L[6];
    L[10] = -L[10];
    sign = -1;
  }
  // G collects the column rotations applied to M.
  double G[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Plane rotation of columns a, b of M and G by angle t.
  auto rot = [&](int a, int b, double t) {
    const double ct = std::cos(t), st = std::sin(t);
    for (int r = 0; r < 3; ++r) {
      double ma = Mr[r][a], mb = Mr[r][b];
      Mr[r][a] = ma * ct - mb * st;
      Mr[r][b] = ma * st + mb * ct;
      double ga = G[r][a], gb = G[r][b];
      G[r][a] = ga * ct - gb * st;
      G[r][b] = ga * st + gb * ct;
    }
  };
  // t = atan2(L8, L9) zeroes M[2][0]: L8 cos t - L9 sin t = 0.
  rot(0, 1, std::atan2(L[8], L[9]));
  // Likewise zeroes M[2][1], leaving M[2][2] at the row length, 1.
  rot(1, 2, std::atan2(L[9], L[10]));
  // Makes M[0][1] equal M[1][0]: that holds when tan t = (L4 - L1) / (L5 + L0). Row 2 keeps its
  // zeros, since only columns 0 and 1 turn.
  rot(0, 1, std::atan2(L[4] - L[1], L[5] + L[0]));
  auto negCol = [&](int col) {
    for (int r = 0; r < 3; ++r) {
      Mr[r][col] = -Mr[r][col];
      G[r][col] = -G[r][col];
    }
  };
  // Positive diagonal; G's columns flip with M's so they stay matched.
  if (L[0] < 0) negCol(0);
  if (L[5] < 0) negCol(1);
  if (L[10] < 0) negCol(2);
  // R = G^T: R[i][j] = G[j][i].
  e(2) = std::atan2(G[2][1], G[2][2]);
  e(3) = std::asin(-G[2][0]);
  e(4) = std::atan2(G[1][0], G[0][0]);
  // Determinant of the in-plane block, used to solve for translations 5 and 6.
  const double D = L[5] * L[0] - L[1] * L[4];
  e(7) = 1 / s;
  e(5) = ((L[1] * L[6] - L[5] * L[2]) / s + (L[5] * L[3] - L[1] * L[7])) / D;
  e(6) = ((L[0] * L[7] - L[1] * L[3]) - (L[0] * L[6] - L[2] * L[4]) / s) / D;
  e(9) = L[2];
  e(10) = L[6];
  const double xs = (flags & 1) ? e(26) : e(17);
  const double pix = (flags & 1) ? e(27) : e(18);
  // S sums the two diagonal terms, x freed of its scale; the focal length is half of S times the
  // pixel size.
  const double S = L[0] / xs + L[5];
  e(8) = S * 0.5 * pix;
  // Affine terms: diagonal difference and off-diagonal sum, both relative to S.
  e(11) = (L[0] / xs - L[5]) / S;
  e(12) = (L[1] / xs + L[4]) / S;
  if (!(flags & 2)) e(13) = e(14) = e(15) = e(16) = 0;
  return sign;
}

int DLT_To_R11(const double *L, double *cx, double *cy) {
  // Constant term first, then the three linear terms, then the three denominator coefficients.
  const double ax[7] = {L[3], L[0], L[1], L[2], L[8], L[9], L[10]};
  const double ay[7] = {L[7], L[4], L[5], L[6], L[8], L[9], L[10]};
  for (int i = 0; i < 7; ++i) {
    cx[i] = ax[i];
    cy[i] = ay[i];
  }
  return 0;
}

int DLT_To_R22(const double *L, double *cx, double *cy) {
  // Only the constant (0), linear (1..3) and denominator (10..12) entries get values; the rest
  // stay 0.
  for (int i = 0; i < 19; ++i) cx[i] = cy[i] = 0;
  cx[0] = L[3];
  cy[0] = L[7];
  for (int i = 0; i < 3; ++i) {
    cx[1 + i] = L[i];
    cy[1 + i] = L[4 + i];
    cx[10 + i] = cy[10 + i] = L[8 + i];
  }
  return 0;
}
