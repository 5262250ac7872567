// Image-to-world inversion, viewing-angle tangents, lines of sight and
// resolution estimates over any camera model.
#include "camera/MapFun_inv.h"

#include <cmath>
#include <utility>

namespace {

// Backward-difference step of the inverse Jacobian. The factor 10 that newtonAtDepth and FImg2Vol
// multiply by is 1/kH, so changing the step means changing that factor too.
const float kH = 0.1f;
// Threshold for determinants held in double (Img2VolDouble and the tangent fallbacks), so they
// refuse the same near-singular values as Img2Vol's float comparison against 1e-21f.
const double kSingularD = 9.999999682655225e-22;  // the float 1e-21, widened

// Newton at fixed depth with a frozen backward-difference Jacobian. P is the
// point type, A the arithmetic of the Jacobian and the steps, Map evaluates
// the model at a point given in the model's precision.
template <class A, class Pt, class Map, class Singular>
int newtonAtDepth(Pt *P, Map map, A X, A Y, double h, Singular singular) {
  A s = 0;
  for (int it = 0; it < 4; it++) {
    A X0, Y0, Xx, Yx, Xy, Yy;
    map((double)P[0], (double)P[1], &X0, &Y0);
    map((double)P[0] - h, (double)P[1], &Xx, &Yx);
    map((double)P[0], (double)P[1] - h, &Xy, &Yy);
    // Backward differences over h, times 1/h = 10: a = dX/dx, b = dX/dy, c = dY/dx, d = dY/dy at
    // the current point.
    const A a = (X0 - Xx) * A(10), b = (X0 - Xy) * A(10);
    const A c = (Y0 - Yx) * A(10), d = (Y0 - Yy) * A(10);
    const A det = a * d - c * b;
    if (singular(det)) {
      FlagInvMapping.fetch_add(1);
      return -1;
    }
    // Only the residual is evaluated again in this loop; the Jacobian stays the one taken at the
    // start of the outer iteration.
    for (int step = 0; step < 4; step++) {
      A Xp, Yp;
      map((double)P[0], (double)P[1], &Xp, &Yp);
      const A ex = X - Xp, ey = Y - Yp;
      // Cramer's rule for [a b; c d](dx, dy) = (ex, ey). Example: a = 2, b = c = 0, d = 4, ex = 1,
      // ey = 2 give det = 8, dx = 0.5, dy = 0.5.
      const A dx = (d * ex - b * ey) / det;
      const A dy = (-c * ex + a * ey) / det;
      P[0] += (Pt)dx;
      P[1] += (Pt)dy;
      s = dx * dx + dy * dy;
      // A squared step below 1e-8 is also below the acceptance limit 1e-4, so this early exit
      // reports success.
      if (s < A(1e-8)) return (double)s < 1e-4 ? 0 : -1;
    }
  }
  // Acceptance looks only at the last step, not at the image residual: a last step of (0.005,
  // 0.005) gives s = 5e-5 and result 0.
  return (double)s < 1e-4 ? 0 : -1;
}

// Example: P1 = (0,0,0), P2 = (10,0,10), zMin = 2, zMax = 5 give f = 0.2 and P1 = (2,0,2), then f
// = 3/8 from the moved P1 and P2 = (5,0,5). The moved P1 stays on the same line, so the second
// fraction is still exact.
template <class R>
int clipSegment(R P1[3], R P2[3], R zMin, R zMax) {
  // Equal depths would divide by zero below; the points are left unswapped.
  if (P1[2] == P2[2]) return -1;
  if (P1[2] > P2[2])
    for (int k = 0; k < 3; k++) std::swap(P1[k], P2[k]);
  if (zMin > P1[2]) {
    const R f = (zMin - P1[2]) / (P2[2] - P1[2]);
    P1[0] += (P2[0] - P1[0]) * f;
    P1[1] += (P2[1] - P1[1]) * f;
    P1[2] = zMin;
  }
  if (P2[2] > zMax) {
    const R f = (zMax - P1[2]) / (P2[2] - P1[2]);
    P2[0] = P1[0] + (P2[0] - P1[0]) * f;
    P2[1] = P1[1] + (P2[1] - P1[1]) * f;
    P2[2] = zMax;
  }
  return 0;
}

// Overloads chosen by argument type, so cylinderSight compiles in both precisions. cylinderSight
// passes 1 to get the cylinder point from the world point and 0 to write the world point back.
inline void toCyl(double *w, double *c3, const double *c, int dir) {
  ConvertToCylCoord(w, c3, c, dir);
}
inline void toCyl(float *w, float *c3, const float *c, int dir) {
  FConvertToCylCoord(w, c3, c, dir);
}
inline int lineHit(const double *A, const double *B, double *o, int mode, double r) {
  return CylxLine(A, B, o, mode, r);
}
inline int lineHit(const float *A, const float *B, float *o, int mode, float r) {
  return FCylxLine(A, B, o, mode, r);
}
inline int refract(const double *A, const double *B, double *d, double r, double eta) {
  return SnellCyl(A, B, d, r, eta);
}
inline int refract(const float *A, const float *B, float *d, float r, float eta) {
  return FSnellCyl(A, B, d, r, eta);
}

// The refracted line of sight inside the cylinder, from two points of the
// straight ray in air (world coordinates), into entry and exit.
template <class R>
int cylinderSight(R P1[3], R P2[3], const R *c, R s) {
  // ro and ri are the larger and smaller of r and r + t, so the wall works for either sign of t: r
  // = 50, t = -2 give ro = 50, ri = 48 and thickness 2.
  const R r = c[21], t = c[22], rho = c[23];
  const R ro = (r + t > r) ? r + t : r;
  const R ri = (r + t < r) ? r + t : r;
  const R thick = std::fabs(t);
  R p1[3], p2[3];
  toCyl(P1, p1, c, 1);
  toCyl(P2, p2, c, 1);
  const R dz = p2[2] - p1[2];
  if (dz == 0) return -1;  // the ray never changes depth
  R A[3], B[3];
  // Parameters along the ray where its cylinder-coordinate depth equals c[49] and 0; A and B span
  // that depth range.
  const R tA = (c[49] - p1[2]) / dz, tB = (0 - p1[2]) / dz;
  for (int k = 0; k < 3; k++) {
    A[k] = p1[k] + tA * (p2[k] - p1[k]);
    B[k] = p1[k] + tB * (p2[k] - p1[k]);
  }
  A[2] = c[49];
  B[2] = 0;
  R I1[3], I2[3], D1[3], D2[3], L[3], In[3], Out[3];
  // A miss (lineHit returning 0) or a failed refraction (refract negative) returns at once.
  if (!lineHit(A, B, I1, -1, ro)) return -1;
  if (refract(A, I1, D1, ro, rho) < 0) return -1;
  // lineHit takes a line through two points, so a second point is built one direction vector past
  // the intersection.
  for (int k = 0; k < 3; k++) L[k] = I1[k] + D1[k];
  if (!lineHit(I1, L, I2, 0, ri)) return -1;
  if (refract(I1, I2, D2, ri, R(1) / rho) < 0) return -1;
  for (int k = 0; k < 3; k++) L[k] = I2[k] + D2[k];
  // s sets how far the sight radius lies inside the inner surface: ri = 48, thickness 2 and s =
  // 0.5 give r3 = 47, and s = 0 gives the inner surface itself.
  const R r3 = ri - s * thick;
  if (!lineHit(I2, L, In, 0, r3) || !lineHit(I2, L, Out, 1, r3)) return -1;
  toCyl(P1, In, c, 0);
  toCyl(P2, Out, c, 0);
  return 0;
}

// Central differences; the divisor 2e-4 is 2h and must follow any change to h.
void tangentDerivatives(double *c, fptrMapp fn, double x, double y, double z, double *Xx,
                        double *Yx, double *Xy, double *Yy, double *Xz, double *Yz) {
  const double h = 1e-4;
  double Xp, Yp, Xm, Ym;
  fn(x + h, y, z, &Xp, &Yp, c);
  fn(x - h, y, z, &Xm, &Ym, c);
  *Xx = (Xp - Xm) / 2e-4;
  *Yx = (Yp - Ym) / 2e-4;
  fn(x, y + h, z, &Xp, &Yp, c);
  fn(x, y - h, z, &Xm, &Ym, c);
  *Xy = (Xp - Xm) / 2e-4;
  *Yy = (Yp - Ym) / 2e-4;
  fn(x, y, z + h, &Xp, &Yp, c);
  fn(x, y, z - h, &Xm, &Ym, c);
  *Xz = (Xp - Xm) / 2e-4;
  *Yz = (Yp - Ym) / 2e-4;
}

}  // namespace

int Img2Vol(Tom_Real P[3], double *constants, fptrMapp fn, Tom_Real X, Tom_Real Y) {
  if (fn == calbSplinePh) {
    // The inverse map works on a double point, so the point is widened and then rounded back.
    double w[3] = {P[0], P[1], P[2]};
    calbSplinePhInv(w, constants, X, Y);
    for (int k = 0; k < 3; k++) P[k] = (Tom_Real)w[k];
    return 0;
  }
  // The depth is frozen in the lambda, so Newton moves only x and y. The model runs in double and
  // its image point is rounded to float, which puts the Jacobian and the steps in float.
  const double z = P[2];
  auto map = [&](double x, double y, float *Xo, float *Yo) {
    double a, b;
    fn(x, y, z, &a, &b, constants);
    *Xo = (float)a;
    *Yo = (float)b;
  };
  return newtonAtDepth<float>(P, map, X, Y, (double)kH,
                              [](float det) { return -1e-21f < det && det < 1e-21f; });
}

int Img2VolDouble(double P[3], double *constants, fptrMapp fn, double X, double Y) {
  if (fn == calbSplinePh) return calbSplinePhInv(P, constants, X, Y);
  const double z = P[2];
  auto map = [&](double x, double y, double *Xo, double *Yo) { fn(x, y, z, Xo, Yo, constants); };
  return newtonAtDepth<double>(P, map, X, Y, 0.1,
                               [](double det) { return std::fabs(det) < kSingularD; });
}

int FImg2Vol(Tom_Real P[3], Tom_Real *constants, fptrMapp_Tom_Real fn, Tom_Real X, Tom_Real Y) {
  if (fn == fCalbSplinePh) return fCalbSplinePhInv(P, constants, X, Y);
  const float z = P[2];
  // Everything in float, and a step that grows ends the frozen Jacobian's
  // run early: the model is evaluated at most 5 x (3 + 4) times.
  float s = 0, prev = 1e8f;
  for (int it = 0; it < 5; it++) {
    float X0, Y0, Xx, Yx, Xy, Yy;
    fn(P[0], P[1], z, &X0, &Y0, constants);
    fn(P[0] - kH, P[1], z, &Xx, &Yx, constants);
    fn(P[0], P[1] - kH, z, &Xy, &Yy, constants);
    const float a = (X0 - Xx) * 10.0f, b = (X0 - Xy) * 10.0f;
    const float c = (Y0 - Yx) * 10.0f, d = (Y0 - Yy) * 10.0f;
    const float det = a * d - c * b;
    // Anything other than FP_NORMAL rejects zero, subnormal, infinite and NaN determinants; the
    // inverse test refuses |det| above about 1e21.
    if (std::fabs(det) < 1e-21f || std::fpclassify(det) != FP_NORMAL ||
        std::fabs(1.0f / det) < 1e-21f) {
      FlagInvMapping.fetch_add(1);
      return -1;
    }
    for (int step = 0; step < 4; step++) {
      float Xp, Yp;
      fn(P[0], P[1], z, &Xp, &Yp, constants);
      const float ex = X - Xp, ey = Y - Yp;
      const float dx = (d * ex - b * ey) / det;
      const float dy = (-c * ex + a * ey) / det;
      P[0] += dx;
      P[1] += dy;
      s = dx * dx + dy * dy;
      // prev is kept across outer iterations, so the first step after a fresh Jacobian is compared
      // with the last step before it. A grown step has already moved P when the loop breaks, and
      // the next Jacobian is taken there.
      const bool grown = s > prev;
      prev = s;
      if (grown) break;
      if (s < 1e-8f) return (double)s < 1e-4 ? 0 : -1;
    }
  }
  return (double)s < 1e-4 ? 0 : -1;
}

// The sight line keeps (X, Y) fixed, so Xx dx + Xy dy + Xz dz = 0 and Yx dx + Yy dy + Yz dz = 0,
// and Cramer's rule gives dx/dz. With Xx = Yy = 2, Xy = Yx = 0 and Xz = 1 the result is -0.5. The
// fallback -Xz/Xx, which drops the y coupling, gives the same.
double CalcoloTanAlfa1(double *constants, fptrMapp fn, double x, double y, double z) {
  double Xx, Yx, Xy, Yy, Xz, Yz;
  tangentDerivatives(constants, fn, x, y, z, &Xx, &Yx, &Xy, &Yy, &Xz, &Yz);
  const double det = Xx * Yy - Xy * Yx;
  if (std::fabs(det) < kSingularD) return -Xz / Xx;
  return -(Yy * Xz - Xy * Yz) / det;
}

// The same system solved for dy/dz; the fallback drops the x coupling.
double CalcoloTanBeta1(double *constants, fptrMapp fn, double x, double y, double z) {
  double Xx, Yx, Xy, Yy, Xz, Yz;
  tangentDerivatives(constants, fn, x, y, z, &Xx, &Yx, &Xy, &Yy, &Xz, &Yz);
  const double det = Xx * Yy - Xy * Yx;
  if (std::fabs(det) < kSingularD) return -Yz / Yy;
  return -(Xx * Yz - Yx * Xz) / det;
}

int MaxMinImg2Vol(Tom_Real P1[3], Tom_Real P2[3], double *constants, fptrMapp fn, Tom_Real X,
                  Tom_Real Y, Tom_Real s) {
  if (fn != TsaiHeiCylMatRot) {
    if (Img2Vol(P1, constants, fn, X, Y) < 0) return -1;
    if (Img2Vol(P2, constants, fn, X, Y) < 0) return -1;
    return 0;
  }
  // The points come from TsaiHeiCylMatRotNoDistCyl; cylinderSight then treats them as two points
  // of the straight ray in air.
  if (Img2Vol(P1, constants, TsaiHeiCylMatRotNoDistCyl, X, Y) < 0) return -1;
  if (Img2Vol(P2, constants, TsaiHeiCylMatRotNoDistCyl, X, Y) < 0) return -1;
  // cylinderSight runs in double here; the float variant below works on P1 and P2 in place.
  double p1[3] = {P1[0], P1[1], P1[2]}, p2[3] = {P2[0], P2[1], P2[2]};
  if (cylinderSight<double>(p1, p2, constants, (double)s) < 0) return -1;
  for (int k = 0; k < 3; k++) {
    P1[k] = (Tom_Real)p1[k];
    P2[k] = (Tom_Real)p2[k];
  }
  return 0;
}

int FMaxMinImg2Vol(Tom_Real P1[3], Tom_Real P2[3], Tom_Real *constants, fptrMapp_Tom_Real fn,
                   Tom_Real X, Tom_Real Y, Tom_Real s) {
  if (!Is_FTsaiHeiCylMatRot(fn)) {
    if (FImg2Vol(P1, constants, fn, X, Y) < 0) return -1;
    if (FImg2Vol(P2, constants, fn, X, Y) < 0) return -1;
    return 0;
  }
  if (FImg2Vol(P1, constants, FTsaiHeiCylMatRotNoDistCyl, X, Y) < 0) return -1;
  if (FImg2Vol(P2, constants, FTsaiHeiCylMatRotNoDistCyl, X, Y) < 0) return -1;
  return cylinderSight<float>(P1, P2, constants, s);
}

int MaxMinImg2VolFroLineofSight(double P1[3], double P2[3], double zMin, double zMax) {
  return clipSegment(P1, P2, zMin, zMax);
}

int FMaxMinImg2VolFromLineofSight(Tom_Real P1[3], Tom_Real P2[3], Tom_Real zMin, Tom_Real zMax) {
  return clipSegment(P1, P2, zMin, zMax);
}

Tom_Real CalcRis(double *constants, fptrMapp fn, Tom_Real x, Tom_Real y, Tom_Real z) {
  double X0, Y0, X1, Y1;
  fn(x, y, z, &X0, &Y0, constants);
  // Q starts 0.1 deeper. Img2Vol moves only its x and y, so it lands on the line of sight of (X0,
  // Y0) and dz stays about 0.1.
  Tom_Real Q[3] = {x, y, z + 0.1f};
  // The failure value is negative, so CalcMeanRis hands it on unchanged.
  if (Img2Vol(Q, constants, fn, (Tom_Real)X0, (Tom_Real)Y0) < 0) return -703;
  const double dx = (double)Q[0] - x, dz = (double)Q[2] - z;
  const double L = std::sqrt(dx * dx + dz * dz);
  // (dz, -dx)/L is the unit normal to the sight direction in the x-z plane. The image shift after
  // a 0.1 step along it, divided by 0.1, is pixels per world unit; with dx = 0 the step goes to (x
  // + 0.1, y, z).
  fn(x + 0.1 * dz / L, y, z - 0.1 * dx / L, &X1, &Y1, constants);
  return (Tom_Real)(std::sqrt((X1 - X0) * (X1 - X0) + (Y1 - Y0) * (Y1 - Y0)) / 0.1);
}

Tom_Real FCalcRis(Tom_Real *constants, fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y, Tom_Real z) {
  Tom_Real X0, Y0, X1, Y1;
  fn(x, y, z, &X0, &Y0, constants);
  Tom_Real Q[3] = {x, y, z + 0.1f};
  if (FImg2Vol(Q, constants, fn, X0, Y0) < 0) return -703;
  const float dx = Q[0] - x, dz = Q[2] - z;
  const float L = std::sqrt(dx * dx + dz * dz);
  fn(x + 0.1f * dz / L, y, z - 0.1f * dx / L, &X1, &Y1, constants);
  return std::sqrt((X1 - X0) * (X1 - X0) + (Y1 - Y0) * (Y1 - Y0)) / 0.1f;
}

Tom_Real CalcMeanRis(int n, double **constants, fptrMapp fn, Tom_Real x, Tom_Real y, Tom_Real z) {
  // Without cameras there is no mean (0/0); report it like a failure.
  if (n < 1) return -1;
  // Summed in double; FCalcMeanRis sums in Tom_Real.
  double sum = 0;
  for (int i = 0; i < n; i++) {
    const Tom_Real r = CalcRis(constants[i], fn, x, y, z);
    // The first failing camera ends the loop, and its negative code reaches the caller instead of
    // a mean.
    if (r < 0) return r;
    sum += r;
  }
  return (Tom_Real)(sum / n);
}

Tom_Real FCalcMeanRis(int n, Tom_Real **constants, fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y,
                      Tom_Real z) {
  if (n < 1) return -1;
  Tom_Real sum = 0;
  for (int i = 0; i < n; i++) {
    const Tom_Real r = FCalcRis(constants[i], fn, x, y, z);
    if (r < 0) return r;
    sum += r;
  }
  return sum / n;
}
