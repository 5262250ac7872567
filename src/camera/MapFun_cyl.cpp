// Pinhole camera behind a refracting cylindrical wall: frame, ray tracer,
// apparent-point search and mapping.
#include "camera/MapFun_cyl.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "camera/MapFun.h"

namespace {

// Gives the name of the public entry printed by the two "should not be possible" messages of
// cylDefRays, one name per precision.
template <class R>
struct CylName;
template <>
struct CylName<double> {
  static constexpr const char *defRays = "CylDefRays()";
};
template <>
struct CylName<float> {
  static constexpr const char *defRays = "FCylDefRays()";
};

// Bit 0x20 is set in 32, 34, 36 and 40. Code 16, a sight line that never reaches the wall, lacks
// it and counts as success, since its output is P itself.
inline bool isFailure(int code) {
  // Code 0 means a surface crossing that geometry guarantees was not found:
  // the traced point is meaningless, so it must not pass for a converged path.
  return (code & 0x20) != 0 || code == 0;
}

template <class R>
void rotFromAngles(R *m, const R *a);
template <>
void rotFromAngles<double>(double *m, const double *a) {
  MatRot(m, a);
}
template <>
void rotFromAngles<float>(float *m, const float *a) {
  FMatRot(m, a);
}

// Builds the cylinder frame. m = R from angles 2..4 and q = R^T T, so P is the projection centre
// (-q) relative to the axis point (0, c17, c18). e1 and e2 span the plane across the axis a, and
// psi turns them so the third row points at the centre's offset (g1, g2). Example with alpha =
// beta = 0 and (g1, g2) = (3, 4), sigma = 1: cos psi = 0.8 and sin psi = 0.6, so row 2 gives 0.8*3
// - 0.6*4 = 0 and c[49] = 0.6*3 + 0.8*4 = 5.
template <class R>
int initCyl(R *c) {
  R *m = c + 28;
  rotFromAngles<R>(m, c + 2);
  R q[3];
  for (int j = 0; j < 3; j++) q[j] = m[j] * c[5] + m[3 + j] * c[6] + m[6 + j] * c[7];
  const R P[3] = {-q[0], -q[1] - c[17], -q[2] - c[18]};
  const R ca = std::cos(c[19]), sa = std::sin(c[19]);
  const R cb = std::cos(c[20]), sb = std::sin(c[20]);
  const R a[3] = {ca * cb, ca * sb, -sa};
  const R e1[3] = {-sb, cb, 0};
  const R e2[3] = {cb * sa, sb * sa, ca};
  const R g1 = P[0] * e1[0] + P[1] * e1[1] + P[2] * e1[2];
  const R g2 = P[0] * e2[0] + P[1] * e2[1] + P[2] * e2[2];
  const R sigma = (q[2] < 0) ? R(1) : R(-1);
  const R halfPi = std::is_same<R, float>::value ? R(1.57079632679489661923f)
                                                 : R(1.57079632679489661923);
  const R psi = sigma * (halfPi - std::atan2(g2, g1));
  const R cp = std::cos(psi), sp = std::sin(psi);
  for (int k = 0; k < 3; k++) {
    c[38 + 3 * k] = a[k];
    c[39 + 3 * k] = cp * e1[k] - sp * e2[k];
    c[40 + 3 * k] = sp * e1[k] + cp * e2[k];
  }
  // This is the centre's axial coordinate; convert subtracts it, so the centre sits at c1 = 0.
  c[37] = a[0] * P[0] + a[1] * P[1] + a[2] * P[2];
  c[47] = 0;
  c[48] = 0;
  c[49] = sp * g1 + cp * g2;
  return 0;
}

template <class R>
void convert(R world[3], R cyl[3], const R *c, int toCylinder) {
  if (toCylinder) {
    const R d[3] = {world[0], world[1] - c[17], world[2] - c[18]};
    cyl[0] = c[38] * d[0] + c[41] * d[1] + c[44] * d[2] - c[37];
    cyl[1] = c[39] * d[0] + c[42] * d[1] + c[45] * d[2];
    cyl[2] = c[40] * d[0] + c[43] * d[1] + c[46] * d[2];
  } else {
    const R u = cyl[0] + c[37];
    world[0] = u * c[38] + cyl[1] * c[39] + cyl[2] * c[40];
    world[1] = u * c[41] + cyl[1] * c[42] + cyl[2] * c[43] + c[17];
    world[2] = u * c[44] + cyl[1] * c[45] + cyl[2] * c[46] + c[18];
  }
}

// Solves |A - t(A - B)|^2 = radius^2 across the axis. e is the t of closest approach and m the
// squared distance of the line from the axis there, so m > radius^2 is a miss and the roots are e
// ± s. Example: A = (0, 0, 5), B = (0, 0, 0), radius 2 give dd = 25, e = 1, m = 0, s = 0.4. Then t
// = 0.6 gives (0, 0, 2) and t = 1.4 gives (0, 0, -2).
template <class R>
int cylxLine(const R A[3], const R B[3], R out[3], int mode, R radius) {
  const R d2 = A[1] - B[1], d3 = A[2] - B[2];
  const R dd = d2 * d2 + d3 * d3;
  // A line parallel to the axis keeps its distance from it: it never crosses
  // a surface (or lies in it), and the formulas below would divide by zero.
  if (!(dd > 0)) return 0;
  const R e = (A[1] * d2 + A[2] * d3) / dd;
  const R m = A[1] * A[1] + A[2] * A[2] - e * e * dd;
  if (m > radius * radius) return 0;
  const R s = std::sqrt((radius * radius - m) / dd);
  const R t = (mode == 1) ? e + s : e - s;
  if (mode == -1 && (t < 0 || t > 1)) return 0;
  for (int k = 0; k < 3; k++) out[k] = A[k] + t * (B[k] - A[k]);
  return 1;
}

// This is the vector form of Snell's law with unit d and a normal of unit length when B lies on
// the surface. cosi = -n.d is positive when the sign of the radius faces n towards the ray, and k
// < 0 means total reflection.
template <class R>
int snellCyl(const R A[3], const R B[3], R dir[3], R signedRadius, R eta) {
  const R v[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
  const R len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len == 0) return -2;
  const R d[3] = {v[0] / len, v[1] / len, v[2] / len};
  const R n[3] = {0, B[1] / signedRadius, B[2] / signedRadius};
  const R cosi = -(n[1] * d[1] + n[2] * d[2]);
  const R k = 1 - (1 - cosi * cosi) * eta * eta;
  if (k < 0) return -1;
  const R g = eta * cosi - std::sqrt(k);
  for (int j = 0; j < 3; j++) dir[j] = eta * d[j] + g * n[j];
  return 0;
}

// Moves along dir to the plane c3 = P3. The returned squared axis distance lets the caller tell
// which region that crossing lies in.
template <class R>
R finalPoint(const R P[3], const R B[3], const R dir[3], R out[3]) {
  if (dir[2] == 0) {
    // The ray never reaches P's depth.
    for (int k = 0; k < 3; k++) out[k] = B[k];
    return R(-1);
  }
  const R lambda = (P[2] - B[2]) / dir[2];
  for (int k = 0; k < 3; k++) out[k] = B[k] + lambda * dir[k];
  return out[1] * out[1] + out[2] * out[2];
}

template <class R>
void copy3(R *dst, const R *src) {
  dst[0] = src[0];
  dst[1] = src[1];
  dst[2] = src[2];
}

// Follows the sight line from (0, 0, h) through the outer surface I1, the near inner surface I2,
// the far inner surface I4 and the far outer surface I5. It stops at the first stage whose ray
// meets P's depth inside the region it is crossing. eta is rho entering the wall and 1/rho leaving
// it, and a negative radius marks a surface met from inside.
template <class R>
int cylDefRays(const R P[3], const R *c, R out[3], R ro, R ri) {
  const R rho = c[23];
  const R C[3] = {c[47], c[48], c[49]};
  const R ro2 = ro * ro, ri2 = ri * ri;
  R I1[3], I2[3], I3[3], I4[3], I5[3], D1[3], D2[3], D3[3], D4[3], D5[3], L[3];
  copy3(out, P);
  // If there is no crossing between C and P, the straight sight line is kept and out = P.
  if (!cylxLine(C, P, I1, -1, ro)) return 16;
  if (snellCyl(C, I1, D1, ro, rho) != 0) return 32;
  for (int k = 0; k < 3; k++) L[k] = I1[k] + D1[k];
  // With no inner crossing the ray stays in the wall: P is either in it (9) or is reached after
  // the ray leaves through the far outer side (10).
  if (!cylxLine(I1, L, I2, 0, ri)) {
    R r2 = finalPoint(P, I1, D1, out);
    if (r2 >= 0 && r2 <= ro2) return 9;
    if (!cylxLine(I1, L, I3, 1, ro)) {
      std::printf("%s -> Error this should not be possible   ***1\n", CylName<R>::defRays);
      return 0;
    }
    if (snellCyl(I1, I3, D3, -ro, R(1) / rho) != 0) return 40;
    if (finalPoint(P, I3, D3, out) < 0) {
      copy3(out, P);
      return 32;
    }
    return 10;
  }
  if (snellCyl(I1, I2, D2, ri, R(1) / rho) != 0) {
    const R r2 = finalPoint(P, I1, D1, out);
    if (r2 >= 0 && out[2] > I2[2] && r2 <= ro2) return 1;
    copy3(out, P);
    return 32;
  }
  R r2 = finalPoint(P, I2, D2, out);
  // The inside test comes first. The near-wall test (1) then only applies when the inside ray
  // misses P's depth within the inner radius.
  if (r2 >= 0 && r2 <= ri2) return 3;
  r2 = finalPoint(P, I1, D1, out);
  if (r2 >= 0 && out[2] > I2[2] && r2 <= ro2) return 1;
  for (int k = 0; k < 3; k++) L[k] = I2[k] + D2[k];
  if (!cylxLine(I2, L, I4, 1, ri)) {
    copy3(out, P);
    return 32;
  }
  if (snellCyl(I2, I4, D4, -ri, rho) != 0) return 34;
  r2 = finalPoint(P, I4, D4, out);
  if (r2 >= 0 && r2 <= ro2) return 5;
  for (int k = 0; k < 3; k++) L[k] = I4[k] + D4[k];
  if (!cylxLine(I4, L, I5, 1, ro)) {
    std::printf("%s -> Error this should not be possible", CylName<R>::defRays);
    return 0;
  }
  if (snellCyl(I4, I5, D5, -ro, R(1) / rho) != 0) return 36;
  if (finalPoint(P, I5, D5, out) < 0) {
    copy3(out, P);
    return 32;
  }
  return 6;
}

template <class R>
struct SearchTol;
template <>
struct SearchTol<double> {
  static double a() { return 1e-5 * 1e-5; }
  static double b() { return 1e-8; }
};
template <>
struct SearchTol<float> {
  static float a() { return 1e-10f; }
  static float b() { return 1e-8f; }
};

// Runs Newton's method at P's fixed depth on c1 and c2 only: G[2] never changes, and the traced
// point of G must match P in c1 and c2. The Jacobian comes from forward differences with an
// absolute step of 0.01 and is reused for up to three steps per pass, with 20 passes per phase. S
// is the largest |coordinate| of P but at least 5. In double precision S = 5 gives tolA = 2.5e-9
// (stop stepping) and tolB = 2.5e-7 (accept).
template <class R>
int implicitCylDist(R out[3], const R *c, R x, R y, R z) {
  const R r = c[21], w = c[22];
  // ro and ri are the outer and inner wall radii whatever the sign of w.
  const R ro = (r + w > r) ? r + w : r;
  const R ri = (r + w < r) ? r + w : r;
  R world[3] = {x, y, z}, Pc[3], T0[3];
  convert(world, Pc, c, 1);
  R S = 5;
  for (int k = 0; k < 3; k++)
    if (std::fabs(Pc[k]) > S) S = std::fabs(Pc[k]);
  const R tolA = S * S * SearchTol<R>::a();
  const R tolB = S * S * SearchTol<R>::b();
  const int code0 = cylDefRays(Pc, c, T0, ro, ri);
  copy3(out, T0);
  if (code0 == 9) {
    // P lies in the wall: no straight ray of the model lands there, and the
    // callers use the output as a world point, so P itself is the best answer.
    copy3(out, world);
    return 2;
  }
  R G[3];
  // The start guess mirrors the traced shift: if P traces to T0, then G = P + (P - T0) undoes the
  // shift to first order. Beyond the outer radius, G[1] is also shrunk by ri/ro.
  if (code0 == 3) {
    for (int k = 0; k < 3; k++) G[k] = 2 * Pc[k] - T0[k];
  } else if (Pc[1] * Pc[1] + Pc[2] * Pc[2] > ro * ro) {
    for (int k = 0; k < 3; k++) G[k] = 2 * Pc[k] - T0[k];
    G[1] *= ri / ro;
  } else {
    copy3(G, Pc);
  }
  const R h = R(0.01);
  for (int phase = 1; phase <= 2; phase++) {
    R err2 = 0, FG[3], FX[3], FY[3];
    int candidate = cylDefRays(G, c, FG, ro, ri);
    bool traceFailed = isFailure(candidate);
    for (int pass = 0; pass < 20 && !traceFailed; pass++) {
      G[0] += h;
      const int cx = cylDefRays(G, c, FX, ro, ri);
      G[0] -= h;
      G[1] += h;
      const int cy = cylDefRays(G, c, FY, ro, ri);
      G[1] -= h;
      if (isFailure(cx) || isFailure(cy)) {
        traceFailed = true;
        break;
      }
      const R J11 = (FX[0] - FG[0]) / h, J21 = (FX[1] - FG[1]) / h;
      const R J12 = (FY[0] - FG[0]) / h, J22 = (FY[1] - FG[1]) / h;
      // A singular Jacobian gives a q of inf or NaN and ends the search.
      const R q = R(1) / (J11 * J22 - J21 * J12);
      if (!std::isfinite(q)) {
        FlagInvMapping.fetch_add(1);
        return -1;
      }
      bool small = false;
      for (int step = 0; step < 3; step++) {
        const R e1 = FG[0] - Pc[0], e2 = FG[1] - Pc[1];
        err2 = e1 * e1 + e2 * e2;
        R d1 = (J22 * e1 - J12 * e2) * q;
        R d2 = (J11 * e2 - J21 * e1) * q;
        G[0] -= d1;
        G[1] -= d2;
        // The residual belongs to FG before this step, so the step just taken is kept without
        // another trace.
        if (err2 < tolA) {
          small = true;
          break;
        }
        R T[3];
        int code = cylDefRays(G, c, T, ro, ri);
        int traces = 1;
        // The step is halved back towards the last good G until a trace succeeds. After four
        // halvings the fifth failing trace gives up.
        while (isFailure(code)) {
          if (traces == 5) {
            FlagInvMapping.fetch_add(1);
            return -2;
          }
          d1 /= 2;
          d2 /= 2;
          G[0] += d1;
          G[1] += d2;
          code = cylDefRays(G, c, T, ro, ri);
          traces++;
        }
        copy3(FG, T);
        candidate = code;
      }
      if (small) break;
    }
    if (traceFailed) {
      if (phase == 2) return -3;
    } else {
      if (std::isnan(err2)) {
        FlagInvMapping.fetch_add(1);
        return -1;
      }
      // Acceptance uses the residual of the last computed trace, and phase 2 also accepts an exact
      // tie with tolB.
      if (err2 < tolB || (phase == 2 && err2 == tolB)) {
        convert(out, G, c, 0);
        return candidate;
      }
      if (phase == 2) {
        FlagInvMapping.fetch_add(1);
        return -1;
      }
    }
    // Restart once from a plainer guess.
    if (code0 == 3) {
      copy3(G, Pc);
    } else {
      for (int k = 0; k < 3; k++) G[k] = 2 * Pc[k] - T0[k];
    }
  }
  return -1;
}

// Camera point = R (x, y, z) + T, then the perspective scale f / zc and the affine b1, b2. The
// radial and tangential terms are subtracted, and only X gets the sx factor before the pixel scale
// and the principal point.
template <class R>
void pinholeCyl(R x, R y, R z, R *X, R *Y, const R *c) {
  const R *m = c + 28;
  const R xc = m[0] * x + m[1] * y + m[2] * z + c[5];
  const R yc = m[3] * x + m[4] * y + m[5] * z + c[6];
  const R zc = m[6] * x + m[7] * y + m[8] * z + c[7];
  const R s = c[8] / zc;
  const R b1 = c[11], b2 = c[12], k1 = c[13], k2 = c[14], p1 = c[15], p2 = c[16];
  const R u = ((1 + b1) * xc + b2 * yc) * s;
  const R v = ((1 - b1) * yc + b2 * xc) * s;
  const R r2 = u * u + v * v;
  const R t = k1 * r2 + k2 * r2 * r2;
  const R ud = u - (2 * p1 * u * v + u * t + p2 * (2 * u * u + r2));
  const R vd = v - (p1 * (2 * v * v + r2) + v * t + 2 * p2 * u * v);
  *X = ud * c[26] / c[27] + c[9];
  *Y = vd / c[27] + c[10];
}

template <class R>
int cylMapping(R x, R y, R z, R *X, R *Y, const R *c, bool onlyInside) {
  // z is negated for c[1] < 0 before both the search and the pinhole step.
  const R zz = (c[1] < 0) ? -z : z;
  int result = 0;
  R px = x, py = y, pz = zz;
  // The rho test is done in double in both precisions.
  if (std::fabs((double)c[23] - 1.0) >= 1e-5) {
    R G[3];
    result = implicitCylDist(G, c, x, y, zz);
    // A negative result keeps the unrefracted point but is still returned. With onlyInside, every
    // result but 3 is ignored, including converged ones.
    if (onlyInside ? result == 3 : result >= 0) {
      px = G[0];
      py = G[1];
      pz = G[2];
    }
  }
  pinholeCyl(px, py, pz, X, Y, c);
  return result;
}

}  // namespace

int InitTsaiHeiCylMatRot(double *constants) { return initCyl(constants); }
int FInitTsaiHeiCylMatRot(Tom_Real *constants) { return initCyl(constants); }

// Uses the older meaning of 37 and 38 and leaves 39..49 as they were.
int InitTsaiHeiCylMatRotOldToDel(double *constants) {
  MatRot(constants + 28, constants + 2);
  constants[37] = std::cos(constants[19]);
  constants[38] = std::sin(constants[19]);
  return 0;
}

int ConvertToCylCoord(double world[3], double cyl[3], const double *constants, int toCylinder) {
  convert(world, cyl, constants, toCylinder);
  return 0;
}
int FConvertToCylCoord(Tom_Real world[3], Tom_Real cyl[3], const Tom_Real *constants,
                       int toCylinder) {
  convert(world, cyl, constants, toCylinder);
  return 0;
}

int CylxLine(const double A[3], const double B[3], double out[3], int mode, double radius) {
  return cylxLine(A, B, out, mode, radius);
}
int FCylxLine(const Tom_Real A[3], const Tom_Real B[3], Tom_Real out[3], int mode,
              Tom_Real radius) {
  return cylxLine(A, B, out, mode, radius);
}

int SnellCyl(const double A[3], const double B[3], double dir[3], double signedRadius,
             double eta) {
  return snellCyl(A, B, dir, signedRadius, eta);
}
int FSnellCyl(const Tom_Real A[3], const Tom_Real B[3], Tom_Real dir[3], Tom_Real signedRadius,
              Tom_Real eta) {
  return snellCyl(A, B, dir, signedRadius, eta);
}

double FinalPointCyl(const double P[3], const double B[3], const double dir[3], double out[3]) {
  return finalPoint(P, B, dir, out);
}
Tom_Real F_FinalPointCyl(const Tom_Real P[3], const Tom_Real B[3], const Tom_Real dir[3],
                         Tom_Real out[3]) {
  return finalPoint(P, B, dir, out);
}

int CylDefRays(const double P[3], const double *constants, double out[3], double rOuter,
               double rInner) {
  return cylDefRays(P, constants, out, rOuter, rInner);
}
int FCylDefRays(const Tom_Real P[3], const Tom_Real *constants, Tom_Real out[3],
                Tom_Real rOuter, Tom_Real rInner) {
  return cylDefRays(P, constants, out, rOuter, rInner);
}

int ImplicitCylDist(double out[3], const double *constants, double x, double y, double z) {
  return implicitCylDist(out, constants, x, y, z);
}
int FImplicitCylDist(Tom_Real out[3], const Tom_Real *constants, Tom_Real x, Tom_Real y,
                     Tom_Real z) {
  return implicitCylDist(out, constants, x, y, z);
}

int TsaiHeiCylMatRot(double x, double y, double z, double *X, double *Y, double *constants) {
  return cylMapping(x, y, z, X, Y, constants, false);
}
int FTsaiHeiCylMatRot(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                      Tom_Real *constants) {
  return cylMapping(x, y, z, X, Y, constants, false);
}

int TsaiHeiCylMatRotNoDistCyl(double x, double y, double z, double *X, double *Y,
                              double *constants) {
  pinholeCyl(x, y, z, X, Y, constants);
  return 0;
}
int FTsaiHeiCylMatRotNoDistCyl(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                               Tom_Real *constants) {
  pinholeCyl(x, y, z, X, Y, constants);
  return 0;
}

// Writes 28..49 on each call, and returns 0 even when the search failed.
int TsaiHeiCyl(double x, double y, double z, double *X, double *Y, double *constants) {
  InitTsaiHeiCylMatRot(constants);
  TsaiHeiCylMatRot(x, y, z, X, Y, constants);
  return 0;
}

int FTsaiHeiCylMatRotOnlyInternal(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                                  Tom_Real *constants) {
  cylMapping(x, y, z, X, Y, constants, true);
  return 0;
}

// The test is pointer identity, so any other function gives 0.
int Is_FTsaiHeiCylMatRot(int (*fn)(Tom_Real, Tom_Real, Tom_Real, Tom_Real *, Tom_Real *,
                                   Tom_Real *)) {
  return fn == FTsaiHeiCylMatRot ? 1 : 0;
}
