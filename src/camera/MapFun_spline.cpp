// B-spline camera model: inverse table, forward guess and Newton refinement.
#include "camera/MapFun_spline.h"

#include <cmath>
#include <cstdio>

#include "camera/MapFun.h"
#include "kernels/coeff_weights.h"

namespace {

// Sizes the stack weight arrays. Tables of a higher degree are rejected before any weights are
// computed.
constexpr int kMaxDegree = 20;

// The overloads choose the double or the single-precision weight routine from the element type, so
// each template below serves both. A nonzero return means failure.
inline int weights(double *w, int n, double t) { return dCalcolaPesi(w, n, t); }
inline int weights(float *w, int n, float t) { return CalcolaPesi(w, n, t); }

// Integer entries are reals rounded half up; anything not representable is
// reported as -1, which every caller rejects.
template <class R>
long roundEntry(R v) {
  // Rounding is floor(v + 0.5), so 2.5 gives 3 and -2.5 gives -2. NaN, and magnitudes of 1e9 or
  // more, fail the range test and give -1.
  const double d = std::floor((double)v + 0.5);
  if (!(d > -1e9 && d < 1e9)) return -1;
  return (long)d;
}

// Cell and weights along one axis; false when the position is not finite or
// the weights are unavailable.
template <class R>
bool cellWeights(R p, R p0, R spacing, long m, int n, long *cell, R *w) {
  // Example with origin 0, spacing 1, m 10, n 3. p 5.4 gives cell 5 and fraction 0.4; p 1.2 clamps
  // to cell 3 with fraction -1.8; p 12 clamps to cell 9 with fraction 3.
  const R t = (p - p0) / spacing;
  // Catches a zero or non-finite spacing as well as a non-finite position, before floor and the
  // long cast.
  if (!std::isfinite((double)t)) return false;
  double c = std::floor((double)t);
  // Callers ensure m - 1 >= n, so the upper and the lower clamp never conflict.
  if (c > (double)(m - 1)) c = (double)(m - 1);
  if (c < (double)n) c = (double)n;
  *cell = (long)c;
  return weights(w, n, t - (R)c) == 0;
}

// True when a block of length L holds a grid of a x b x d coefficients;
// counts of up to 1e9 each are multiplied without overflowing.
bool gridFits(long L, long a, long b, long d = 1) {
  // Each count is first bounded by L, and a*b is checked before it is multiplied by d. Example: L
  // 100 with a and b of 10 fits; a third count of 2 gives 200 and fails.
  if (a > L || b > L || d > L) return false;
  const long ab = a * b;
  return ab <= L && ab * d <= L;
}

template <class R>
int splineInv(R world[3], const R *c, R X, R Y) {
  // Only x and y are zeroed, so every -1 return leaves (0, 0). z is later read from world[2],
  // which the caller must set.
  world[0] = 0;
  world[1] = 0;
  const long n = roundEntry(c[3]);
  const long L = roundEntry(c[2]);
  const long NX = roundEntry(c[4]), NY = roundEntry(c[5]);
  // A degree of at least 2 and counts of at least n + 1 keep each clamped cell between n and the
  // count minus 1. The indices cell - n to cell then stay inside one block of NX*NY entries, which
  // gridFits checked against L.
  if (n < 2 || n > kMaxDegree || NX < n + 1 || NY < n + 1 || !gridFits(L, NX, NY)) return -1;
  R wX[kMaxDegree + 1], wY[kMaxDegree + 1];
  long cX, cY;
  if (!cellWeights(X, c[6], c[8], NX, (int)n, &cX, wX) ||
      !cellWeights(Y, c[7], c[9], NY, (int)n, &cY, wY))
    return -1;
  const R z = world[2];
  // base is coefficient (cX - n, cY - n) of the A0 block. Adding L, 2L or 3L reaches A1, B0 or B1,
  // so one pointer serves all four blocks.
  const R *base = c + 10 + (cX - n) + (cY - n) * NX;
  R sx = 0, sy = 0;
  for (long j = 0; j <= n; j++) {
    const R *row = base + j * NX;
    R rx = 0, ry = 0;
    for (long i = 0; i <= n; i++) {
      rx += wX[i] * (row[i] + z * row[L + i]);
      ry += wX[i] * (row[2 * L + i] + z * row[3 * L + i]);
    }
    sx += wY[j] * rx;
    sy += wY[j] * ry;
  }
  world[0] = sx;
  world[1] = sy;
  return 0;
}

template <class R>
int splineFwd(R *X, R *Y, const R *f, R x, R y, R z) {
  *X = 0;
  *Y = 0;
  // Header positions are relative to f, so element 1 here is the forward block length, not the
  // inverse table's offset.
  const long L = roundEntry(f[1]);
  const long n = roundEntry(f[2]);
  const long nx = roundEntry(f[3]), ny = roundEntry(f[4]), nz = roundEntry(f[5]);
  if (n < 2 || n > kMaxDegree || nx < n + 1 || ny < n + 1 || nz < n + 1 ||
      !gridFits(L, nx, ny, nz))
    return -1;
  R wx[kMaxDegree + 1], wy[kMaxDegree + 1], wz[kMaxDegree + 1];
  long cx, cy, cz;
  if (!cellWeights(x, f[6], f[9], nx, (int)n, &cx, wx) ||
      !cellWeights(y, f[7], f[10], ny, (int)n, &cy, wy) ||
      !cellWeights(z, f[8], f[11], nz, (int)n, &cz, wz))
    return -1;
  // Coefficient (i, j, k) sits at i + nx (j + ny k). base is the corner cell, and the Y block
  // follows L entries later.
  const R *base = f + 12 + (cx - n) + nx * ((cy - n) + ny * (cz - n));
  R sX = 0, sY = 0;
  for (long k = 0; k <= n; k++) {
    R pX = 0, pY = 0;
    for (long j = 0; j <= n; j++) {
      const R *row = base + nx * (j + ny * k);
      R rX = 0, rY = 0;
      for (long i = 0; i <= n; i++) {
        rX += wx[i] * row[i];
        rY += wx[i] * row[L + i];
      }
      pX += wy[j] * rX;
      pY += wy[j] * rY;
    }
    sX += wz[k] * pX;
    sY += wz[k] * pY;
  }
  *X = sX;
  *Y = sY;
  return 0;
}

template <class R>
bool singular(R det);
template <>
bool singular<double>(double det) {
  // The negated comparison treats NaN as singular, and isfinite rejects infinities.
  return !(std::fabs(det) >= 9.999999682655225e-22) || !std::isfinite(det);
}
template <>
bool singular<float>(float det) {
  // Zero, subnormal, infinite and NaN determinants all fail the FP_NORMAL test.
  return std::fabs(det) < 1e-21f || std::fpclassify(det) != FP_NORMAL;
}

template <class R>
int splineMap(R x, R y, R z, R *outX, R *outY, const R *c, bool isFloat) {
  // A negative offset, including an unreadable one, skips the forward guess and returns -1 with
  // (0, 0) written.
  const long F = roundEntry(c[1]);
  R X = 0, Y = 0;
  if (F >= 0) splineFwd(&X, &Y, c + F, x, y, z);
  *outX = X;
  *outY = Y;
  R W[3] = {0, 0, z}, Wx[3] = {0, 0, z}, Wy[3] = {0, 0, z};
  // This call checks the inverse table once. The refinement below ignores splineInv's return
  // values.
  if (F < 0 || splineInv(W, c, X, Y) != 0) return -1;
  // The Jacobian of the inverse map comes from backward differences of 0.1 px in X and in Y;
  // multiplying by ten divides by that step.
  const R h = R(0.1), ten = R(10);
  R e = 0;
  for (int pass = 0; pass < 8; pass++) {
    splineInv(W, c, X, Y);
    splineInv(Wx, c, X - h, Y);
    splineInv(Wy, c, X, Y - h);
    const R J11 = (W[0] - Wx[0]) * ten, J21 = (W[1] - Wx[1]) * ten;
    const R J12 = (W[0] - Wy[0]) * ten, J22 = (W[1] - Wy[1]) * ten;
    // With this determinant, the two lines below solve J d = (x - W0, y - W1) by Cramer's rule.
    const R det = J11 * J22 - J12 * J21;
    if (singular(det)) {
      // The outputs still hold the forward guess.
      FlagInvMapping.fetch_add(1);
      return -1;
    }
    bool done = false;
    // Each Jacobian serves two steps, and W is refreshed after each step so the next residual uses
    // the new estimate. If the step has not fallen below 1e-6 squared, a new Jacobian is taken.
    for (int step = 0; step < 2; step++) {
      const R r1 = x - W[0], r2 = y - W[1];
      const R dX = (J22 * r1 - J12 * r2) / det;
      const R dY = (J11 * r2 - J21 * r1) / det;
      X += dX;
      Y += dY;
      e = dX * dX + dY * dY;
      splineInv(W, c, X, Y);
      if (e < R(1e-6)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  // Only the last squared step decides success. A final step of (0.05, 0.05) gives 0.005 and
  // returns 0.
  if (e < R(0.01)) {
    *outX = X;
    *outY = Y;
    return 0;
  }
  if (isFloat) {
    *outX = -100;
    *outY = -100;
  } else {
    *outX = X;
    *outY = Y;
  }
  return -1;
}

// The offsets and block lengths of a table of n constants, rounded as the
// precision R rounds them, against its end.
template <class R>
int splineLayout(const double *c, int n, CostLayoutFault *f) {
  // The checks follow dependency order: the header before L and F, then F before c[F + 1]. This
  // keeps every read below index n.
  if (n < 10) {
    f->constant = -1;
    std::snprintf(f->text, sizeof f->text,
                  "%d constants cannot hold the inverse table's header (10 constants)", n);
    return -1;
  }
  // Converting to R first makes the single-precision pass round the value the float evaluators
  // will see. For example, 16777217 becomes 16777216 in float.
  const long long L = roundEntry((R)c[2]);
  if (L < 0 || 10 + 4 * L > n) {
    f->constant = 2;
    std::snprintf(f->text, sizeof f->text,
                  "the four inverse blocks of length %.17g need %lld constants, the table "
                  "holds %d", c[2], 10 + 4 * (L < 0 ? 0 : L), n);
    return -1;
  }
  const long long F = roundEntry((R)c[1]);
  if (F < 0 || F + 12 > n) {
    f->constant = 1;
    std::snprintf(f->text, sizeof f->text,
                  "the forward table at offset %.17g does not fit in the %d constants", c[1], n);
    return -1;
  }
  const long long Lf = roundEntry((R)c[F + 1]);
  if (Lf < 0 || F + 12 + 2 * Lf > n) {
    f->constant = (int)F + 1;
    std::snprintf(f->text, sizeof f->text,
                  "the forward blocks of length %.17g at offset %lld need %lld constants, the "
                  "table holds %d", c[F + 1], F, F + 12 + 2 * (Lf < 0 ? 0 : Lf), n);
    return -1;
  }
  return 0;
}

}  // namespace

// Both precisions must accept the table. The fault reported comes from the first pass that fails.
int calbSplineLayout(const double *constants, int numCostCalib, CostLayoutFault *fault) {
  if (splineLayout<double>(constants, numCostCalib, fault) != 0) return -1;
  return splineLayout<Tom_Real>(constants, numCostCalib, fault);
}

int calbSplinePhInv(double world[3], const double *constants, double X, double Y) {
  return splineInv(world, constants, X, Y);
}
int fCalbSplinePhInv(Tom_Real world[3], const Tom_Real *constants, Tom_Real X, Tom_Real Y) {
  return splineInv(world, constants, X, Y);
}

int calbSpline(double *X, double *Y, const double *forward, double x, double y, double z) {
  return splineFwd(X, Y, forward, x, y, z);
}
int fCalbSpline(Tom_Real *X, Tom_Real *Y, const Tom_Real *forward, Tom_Real x, Tom_Real y,
                Tom_Real z) {
  return splineFwd(X, Y, forward, x, y, z);
}

int calbSplinePh(double x, double y, double z, double *X, double *Y, double *constants) {
  return splineMap(x, y, z, X, Y, constants, false);
}
int fCalbSplinePh(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                  Tom_Real *constants) {
  return splineMap(x, y, z, X, Y, constants, true);
}
