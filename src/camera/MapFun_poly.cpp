// Polynomial, rational and tensor-product camera models.
#include "camera/MapFun_poly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "camera/MapFun.h"

namespace {

// Degrees come from constant files; keep their integer conversion defined
// (NaN or out-of-range reals must not reach an int cast) and the term count
// inside an int. A negative degree already means "no term", so -1 stands for
// every negative value.
const double kMaxDegree = 1000.0;

int truncDegree(double v) {
  if (!(v > -1.0)) return -1;
  if (v > kMaxDegree) v = kMaxDegree;
  return (int)v;
}

// Same guards as truncDegree, but lround rounds half away from zero. So 2.5 gives 3 and -0.7 gives
// -1, where truncDegree would give 0.
int roundDegree(double v) {
  if (!(v > -1.0)) return -1;
  if (v > kMaxDegree) v = kMaxDegree;
  return (int)std::lround(v);
}

// dx, dy and dz limit each exponent, and D, their maximum, limits i + j + k in the degree-limited
// models. The Fast evaluators replace D with the value stored by the Init functions.
struct Degrees {
  int dx, dy, dz, D;
};

// Reads constants 1 to 3 only. D is -1 only when all three degrees are negative.
template <class R>
Degrees readDegrees(const R *c, bool rounded) {
  Degrees d;
  d.dx = rounded ? roundDegree(c[1]) : truncDegree(c[1]);
  d.dy = rounded ? roundDegree(c[2]) : truncDegree(c[2]);
  d.dz = rounded ? roundDegree(c[3]) : truncDegree(c[3]);
  d.D = std::max(d.dx, std::max(d.dy, d.dz));
  return d;
}

// Uses the same loop bounds that evalPoly and evalRational walk, so the count equals the
// coefficients they read per block. Example (2,2,1), D 2: k 0 gives rows of 3, 2 and 1; k 1 gives
// rows of 2 and 1; the total is 9.
int countMonomials(const Degrees &d) {
  if (d.dz < 0) return 0;
  int n = 0;
  for (int k = 0; k <= d.dz; k++) {
    int jmax = std::min(d.dy, d.D - k);
    for (int j = 0; j <= jmax; j++) {
      int imax = std::min(d.dx, d.D - k - j);
      if (imax >= 0) n += imax + 1;
    }
  }
  return n;
}

// One walk over the degree-limited monomials, building each from running
// products so that no pow() is evaluated; the sums accumulate in walk order.
template <class R>
void evalPoly(R x, R y, R z, const Degrees &d, int n, const R *c, R *X, R *Y) {
  // The X block starts after the four header entries and the Y block n entries later. n must match
  // the degrees, or the blocks misalign with the walk.
  const R *cx = c + 4;
  const R *cy = c + 4 + n;
  R sumX = 0, sumY = 0;
  int m = 0;
  // zk holds z^k, zy holds y^j z^k and p holds x^i y^j z^k. Each is multiplied after use, so the
  // next pass sees the next exponent.
  R zk = 1;
  for (int k = 0; k <= d.dz; k++) {
    R zy = zk;
    int jmax = std::min(d.dy, d.D - k);
    for (int j = 0; j <= jmax; j++) {
      R p = zy;
      int imax = std::min(d.dx, d.D - k - j);
      for (int i = 0; i <= imax; i++) {
        sumX += cx[m] * p;
        sumY += cy[m] * p;
        m++;
        p *= x;
      }
      zy *= y;
    }
    zk *= z;
  }
  *X = sumX;
  *Y = sumY;
}

template <class R>
void evalRational(R x, R y, R z, const Degrees &d, int n, const R *c, R *X, R *Y) {
  const R *cx = c + 4;
  const R *cy = c + 4 + n;
  // Denominator coefficient of monomial m sits at 2N+3+m; monomial 0 has 1.
  const R *cd = c + 2 * n + 3;
  R numX = 0, numY = 0, den = 0;
  int m = 0;
  R zk = 1;
  for (int k = 0; k <= d.dz; k++) {
    R zy = zk;
    int jmax = std::min(d.dy, d.D - k);
    for (int j = 0; j <= jmax; j++) {
      R p = zy;
      int imax = std::min(d.dx, d.D - k - j);
      for (int i = 0; i <= imax; i++) {
        numX += cx[m] * p;
        numY += cy[m] * p;
        // Monomial 0 has p = 1 and the fixed coefficient 1, so cd[0] is never read. It would fall
        // on c[2N+3], the last Y numerator coefficient.
        den += (m == 0) ? p : cd[m] * p;
        m++;
        p *= x;
      }
      zy *= y;
    }
    zk *= z;
  }
  if (m == 0) den = 1;  // no monomial at all: the model maps to (0, 0)
  *X = numX / den;
  *Y = numY / den;
}

template <class R>
int evalTensor(R x, R y, R z, const R *c, bool rounded, R *X, R *Y) {
  // Every exponent up to its own limit is used, with no bound on the total degree, so D is
  // ignored. A negative dx or dy, not only dz, also yields (0, 0).
  Degrees d = readDegrees(c, rounded);
  if (d.dx < 0 || d.dy < 0 || d.dz < 0) {
    *X = 0;
    *Y = 0;
    return 0;
  }
  // With degrees clamped to 1000, M is at most 1001^3, about 1.003e9, which fits in an int.
  // Degrees (1,1,1) give 8, against 4 in the degree-limited models.
  const int mTot = (d.dx + 1) * (d.dy + 1) * (d.dz + 1);
  const R *cx = c + 4;
  const R *cy = c + 4 + mTot;
  R sumX = 0, sumY = 0;
  int m = 0;
  R zk = 1;
  for (int k = 0; k <= d.dz; k++) {
    R zy = zk;
    for (int j = 0; j <= d.dy; j++) {
      R p = zy;
      for (int i = 0; i <= d.dx; i++) {
        sumX += cx[m] * p;
        sumY += cy[m] * p;
        m++;
        p *= x;
      }
      zy *= y;
    }
    zk *= z;
  }
  *X = sumX;
  *Y = sumY;
  return 0;
}

// Fast variants: the count and the largest degree come from the derived
// entries written by the Init functions.
template <class R>
int storedCount(const R *c, bool rounded) {
  // Constant 0 is converted with the same truncation or rounding as the degrees, so it matches
  // what the Init functions stored.
  return rounded ? roundDegree(c[0]) : truncDegree(c[0]);
}

// The degrees of a stored table and the count they fix: 2N+4, 3N+3 or
// 2M+4 for models 1, 2, 3. Whole degrees only, so that the truncating double
// and the rounding single-precision functions read the same ones.
int polyLayout(int model, const double *c, int n, CostLayoutFault *f) {
  if (n < 4) {
    f->constant = -1;
    std::snprintf(f->text, sizeof f->text,
                  "%d constants cannot hold the degrees in constants 1 to 3", n);
    return -1;
  }
  int deg[3];
  for (int a = 1; a <= 3; a++) {
    const double v = c[a];
    // The negated test also rejects NaN. Requiring whole numbers makes truncDegree and roundDegree
    // agree, so both precisions read the same accepted table.
    if (!(v >= 0 && v <= kMaxDegree && v == std::floor(v))) {
      f->constant = a;
      std::snprintf(f->text, sizeof f->text,
                    "the degree %.17g in constant %d is not a whole number from 0 to %g", v, a,
                    kMaxDegree);
      return -1;
    }
    deg[a - 1] = (int)v;
  }
  const Degrees d{deg[0], deg[1], deg[2], std::max(deg[0], std::max(deg[1], deg[2]))};
  // The counts are widened before doubling or tripling, so the comparison with n cannot overflow.
  const long long N = countMonomials(d);
  const long long M = (long long)(d.dx + 1) * (d.dy + 1) * (d.dz + 1);
  // Degrees (1,1,1) give N 4, so model 1 needs 12 and model 2 needs 15; with M 8, model 3 needs
  // 20. A count either larger or smaller is rejected.
  const long long need = model == 1 ? 2 * N + 4 : model == 2 ? 3 * N + 3 : 2 * M + 4;
  if (need == n) return 0;
  f->constant = -1;
  std::snprintf(f->text, sizeof f->text,
                "the degrees (%d, %d, %d) of model %d need %lld constants, the table holds %d",
                d.dx, d.dy, d.dz, model, need, n);
  return -1;
}

}  // namespace

int PGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault) {
  return polyLayout(1, constants, numCostCalib, fault);
}
int RGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault) {
  return polyLayout(2, constants, numCostCalib, fault);
}
int TriPGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault) {
  return polyLayout(3, constants, numCostCalib, fault);
}

// D is written even when the count is 0, and it is -1 when all three degrees are negative.
int NumCoefPGen(const double *constants, int *largestDegree) {
  Degrees d = readDegrees(constants, false);
  *largestDegree = d.D;
  return countMonomials(d);
}

int FNumCoefPGen(const Tom_Real *constants, int *largestDegree) {
  Degrees d = readDegrees(constants, true);
  *largestDegree = d.D;
  return countMonomials(d);
}

// Integer degrees skip the clamp and the -1 mapping, but countMonomials treats a negative one
// exactly as before.
int NumCoefPGenabc(int dx, int dy, int dz) {
  Degrees d{dx, dy, dz, std::max(dx, std::max(dy, dz))};
  return countMonomials(d);
}

// N is recounted from the degrees on each call, so constants 0 and 2N+4 are never read.
int PGen(double x, double y, double z, double *X, double *Y, double *constants) {
  Degrees d = readDegrees(constants, false);
  evalPoly(x, y, z, d, countMonomials(d), constants, X, Y);
  return 0;
}

int RGen(double x, double y, double z, double *X, double *Y, double *constants) {
  Degrees d = readDegrees(constants, false);
  evalRational(x, y, z, d, countMonomials(d), constants, X, Y);
  return 0;
}

int TriPGen(double x, double y, double z, double *X, double *Y, double *constants) {
  return evalTensor(x, y, z, constants, false, X, Y);
}

// n and D come from the entries written by InitPGen, while dx, dy and dz are still read from
// constants 1 to 3. If constant 0 does not match the degrees, the block offsets and the loop
// limits disagree.
int PGenFast(double x, double y, double z, double *X, double *Y, double *constants) {
  Degrees d = readDegrees(constants, false);
  const int n = storedCount(constants, false);
  d.D = truncDegree(constants[2 * n + 4]);
  evalPoly(x, y, z, d, n, constants, X, Y);
  return 0;
}

int RGenFast(double x, double y, double z, double *X, double *Y, double *constants) {
  Degrees d = readDegrees(constants, false);
  const int n = storedCount(constants, false);
  d.D = truncDegree(constants[3 * n + 3]);
  evalRational(x, y, z, d, n, constants, X, Y);
  return 0;
}

// The evaluator is instantiated for Tom_Real, so every power and sum is formed in that type, with
// rounded degrees.
int FPGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants) {
  Degrees d = readDegrees(constants, true);
  evalPoly(x, y, z, d, countMonomials(d), constants, X, Y);
  return 0;
}

int FRGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants) {
  Degrees d = readDegrees(constants, true);
  evalRational(x, y, z, d, countMonomials(d), constants, X, Y);
  return 0;
}

int FTriPGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants) {
  return evalTensor(x, y, z, constants, true, X, Y);
}

int FPGenFast(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants) {
  Degrees d = readDegrees(constants, true);
  const int n = storedCount(constants, true);
  d.D = roundDegree(constants[2 * n + 4]);
  evalPoly(x, y, z, d, n, constants, X, Y);
  return 0;
}

int FRGenFast(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants) {
  Degrees d = readDegrees(constants, true);
  const int n = storedCount(constants, true);
  d.D = roundDegree(constants[3 * n + 3]);
  evalRational(x, y, z, d, n, constants, X, Y);
  return 0;
}

// Constant 0 is written first, and its n fixes where D goes, so the array must reach index 2N+4.
// Degrees (1,1,1) store 4 at index 0 and 1 at index 12.
int InitPGen(double *constants) {
  int D;
  const int n = NumCoefPGen(constants, &D);
  constants[0] = n;
  constants[2 * n + 4] = D;
  return 0;
}

// Degrees (1,1,1) store 4 at index 0 and 1 at index 15.
int InitRGen(double *constants) {
  int D;
  const int n = NumCoefPGen(constants, &D);
  constants[0] = n;
  constants[3 * n + 3] = D;
  return 0;
}

// The count uses rounded degrees, so FPGenFast reads back what FPGen would recount.
int FInitPGen(Tom_Real *constants) {
  int D;
  const int n = FNumCoefPGen(constants, &D);
  constants[0] = (Tom_Real)n;
  constants[2 * n + 4] = (Tom_Real)D;
  return 0;
}

int FInitRGen(Tom_Real *constants) {
  int D;
  const int n = FNumCoefPGen(constants, &D);
  constants[0] = (Tom_Real)n;
  constants[3 * n + 3] = (Tom_Real)D;
  return 0;
}

// Each row is filled in evalTensor's walk order, so a row times the X or Y coefficient block gives
// the sum that FTriPGen forms for that point. Each of the n rows must hold M entries.
int CalcMatFTriGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                   const Tom_Real *constants, Tom_Real **mat) {
  Degrees d = readDegrees(constants, true);
  if (d.dx < 0 || d.dy < 0 || d.dz < 0) return 0;
  const int mTot = (d.dx + 1) * (d.dy + 1) * (d.dz + 1);
  for (int p = 0; p < n; p++) {
    Tom_Real *row = mat[p];
    int m = 0;
    Tom_Real zk = 1;
    for (int k = 0; k <= d.dz; k++) {
      Tom_Real zy = zk;
      for (int j = 0; j <= d.dy; j++) {
        Tom_Real q = zy;
        for (int i = 0; i <= d.dx; i++) {
          row[m++] = q;
          q *= x[p];
        }
        zy *= y[p];
      }
      zk *= z[p];
    }
  }
  return mTot;
}
