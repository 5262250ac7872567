// Pinhole with distortion, Scheimpflug sensor and rotation matrices.
#include "camera/MapFun_pinhole.h"

#include <cmath>
#include <type_traits>

#include "foundation/BlockLoop.h"

namespace {

// Sines and cosines of the three angles. The single-precision twins take them
// in double precision and round the results, so that the twin differs from
// the double model only by its own arithmetic.
template <class R>
struct AngleTrig {
  R c1, s1, c2, s2, c3, s3;
  explicit AngleTrig(const R *a) {
    c1 = (R)std::cos((double)a[0]);
    s1 = (R)std::sin((double)a[0]);
    c2 = (R)std::cos((double)a[1]);
    s2 = (R)std::sin((double)a[1]);
    c3 = (R)std::cos((double)a[2]);
    s3 = (R)std::sin((double)a[2]);
  }
};

template <class R>
void rotFromTrig(const AngleTrig<R> &t, R *m) {
  m[0] = t.c2 * t.c3;
  m[1] = t.c2 * t.s3;
  m[2] = -t.s2;
  m[3] = t.s1 * t.s2 * t.c3 - t.c1 * t.s3;
  m[4] = t.s1 * t.s2 * t.s3 + t.c1 * t.c3;
  m[5] = t.s1 * t.c2;
  m[6] = t.c1 * t.s2 * t.c3 + t.s1 * t.s3;
  m[7] = t.c1 * t.s2 * t.s3 - t.s1 * t.c3;
  m[8] = t.c1 * t.c2;
}

template <class R>
void invRot(const R *m, R *a) {
  // Rounding may push |R[2]| of a valid rotation a hair past 1, where asin
  // would turn a vertical optical axis into NaN.
  double s = -(double)m[2];
  if (s > 1.0) s = 1.0;
  if (s < -1.0) s = -1.0;
  a[0] = (R)std::atan2((double)m[5], (double)m[8]);
  a[1] = (R)std::asin(s);
  a[2] = (R)std::atan2((double)m[1], (double)m[0]);
}

template <class R>
__attribute__((always_inline)) inline void toCamera(R x, R y, R z, const R *c, const R *m, R *xc, R *yc, R *zc) {
  const R zz = (c[1] < 0) ? -z : z;
  *xc = m[0] * x + m[1] * y + m[2] * zz + c[5];
  *yc = m[3] * x + m[4] * y + m[5] * zz + c[6];
  *zc = m[6] * x + m[7] * y + m[8] * zz + c[7];
}

// Affine sensor correction and lens distortion of the camera point seen with
// projection scale s; the distortion is subtracted from the ideal point.
template <class R>
__attribute__((always_inline)) inline void distort(R xc, R yc, R s, const R *c, R *ud, R *vd) {
  const R b1 = c[11], b2 = c[12], k1 = c[13], k2 = c[14], p1 = c[15], p2 = c[16];
  const R u = ((1 + b1) * xc + b2 * yc) * s;
  const R v = ((1 - b1) * yc + b2 * xc) * s;
  const R r2 = u * u + v * v;
  R t;
  if (std::is_same<R, float>::value)
    t = (k2 * r2 + k1) * r2;
  else
    t = k1 * r2 + k2 * r2 * r2;
  *ud = u - (2 * p1 * u * v + u * t + p2 * (2 * u * u + r2));
  *vd = v - (p1 * (2 * v * v + r2) + v * t + 2 * p2 * u * v);
}

// Pinhole projection with the rotation m; returns the projection scale f/zc.
template <class R>
__attribute__((always_inline)) inline R pinhole(R x, R y, R z, R *X, R *Y, const R *c, const R *m) {
  R xc, yc, zc, ud, vd;
  toCamera(x, y, z, c, m, &xc, &yc, &zc);
  const R s = c[8] / zc;
  distort(xc, yc, s, c, &ud, &vd);
  const R invPix = 1 / c[18];
  *X = ud * c[17] * invPix + c[9];
  *Y = vd * invPix + c[10];
  return s;
}

template <class R>
void scheimpflug(R x, R y, R z, R *X, R *Y, const R *c) {
  const AngleTrig<R> t(c + 2);
  R m[9];
  rotFromTrig(t, m);
  R xc, yc, zc;
  toCamera(x, y, z, c, m, &xc, &yc, &zc);

  const R f = c[8];
  R nx = 1, ny = 0, theta = 0;
  const R axis = (R)std::sqrt(t.s1 * t.c2 * t.s1 * t.c2 + t.s2 * t.s2);
  // Without a tilt axis (a1 = a2 = 0) or with the optical axis in the plane
  // z = 0 (c1 or c2 = 0) the Scheimpflug angle is undefined; such a camera
  // looks straight at the plane and keeps an untilted sensor.
  if (axis != 0 && t.c1 != 0 && t.c2 != 0) {
    const R phi = (R)std::acos((double)(t.c1 * t.c2));
    const R d = c[7] + (t.s1 * c[6] - t.s2 * c[5] / t.c2) / t.c1;
    const R ftan = f * (R)std::tan((double)phi);
    theta = (R)std::atan2((double)ftan, (double)d);
    nx = t.s1 * t.c2 / axis;
    ny = t.s2 / axis;
  }
  const R ct = (R)std::cos((double)theta);
  const R sg = (R)std::sin(-(double)theta);
  const R C = (1 - ct) * nx * nx + ct;
  const R V = (1 - ct) * ny * ny + ct;
  const R E = (1 - ct) * nx * ny;
  const R M = 1 / (C * V - E * E);
  const R P = -sg * ny;
  const R Q = sg * nx;

  const R zt = M * ((V * P - E * Q) * xc - (E * P - C * Q) * yc) + zc;
  const R s = f / zt;
  R ud, vd;
  distort(xc, yc, s, c, &ud, &vd);
  *X = M * (V * ud - E * vd) * c[17] / c[18] + c[9];
  *Y = M * (C * vd - E * ud) / c[18] + c[10];
}

}  // namespace

int MatRot(double R[9], const double angles[3]) {
  rotFromTrig(AngleTrig<double>(angles), R);
  return 0;
}

int InvMatRot(const double R[9], double angles[3]) {
  invRot(R, angles);
  return 0;
}

int FMatRot(Tom_Real R[9], const Tom_Real angles[3]) {
  rotFromTrig(AngleTrig<Tom_Real>(angles), R);
  return 0;
}

int FInvMatRot(const Tom_Real R[9], Tom_Real angles[3]) {
  invRot(R, angles);
  return 0;
}

int InitTsaiHeiMatRot(double *constants) {
  return MatRot(constants + 19, constants + 2);
}

int FInitTsaiHeiMatRot(Tom_Real *constants) {
  return FMatRot(constants + 19, constants + 2);
}

int TsaiHeiMatRot(double x, double y, double z, double *X, double *Y, double *constants) {
  pinhole(x, y, z, X, Y, constants, constants + 19);
  return 0;
}

int FTsaiHeiMatRot(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                   Tom_Real *constants) {
  pinhole(x, y, z, X, Y, constants, constants + 19);
  return 0;
}

namespace {

// The point-by-point arithmetic of pinhole(), in the same order and without
// contracted multiply-adds, so each result equals TsaiHeiMatRot's; L points at
// a time, one per vector lane (the rows overlap neither each other nor the
// constants).
template <int L>
__attribute__((always_inline)) inline void pinholeRow(int n, const double *__restrict x,
                                                      const double *__restrict y,
                                                      const double *__restrict z,
                                                      double *__restrict X, double *__restrict Y,
                                                      const double *constants) {
  const double *c = constants, *m = constants + 19;
  ForEachInBlocks<L>(n, [=](int i) __attribute__((always_inline)) {
    pinhole(x[i], y[i], z[i], &X[i], &Y[i], c, m);
  });
}

}  // namespace

void TsaiHeiMatRotRow(int n, const double *x, const double *y, const double *z, double *X,
                      double *Y, const double *constants) {
  pinholeRow<2>(n, x, y, z, X, Y, constants);
}

// Four lanes where the processor has AVX2 (no FMA: the same roundings).
__attribute__((target("avx2"))) void TsaiHeiMatRotRowAvx2(int n, const double *x,
                                                          const double *y, const double *z,
                                                          double *X, double *Y,
                                                          const double *constants) {
  pinholeRow<4>(n, x, y, z, X, Y, constants);
}

int TsaiHei(double x, double y, double z, double *X, double *Y, double *constants) {
  double m[9];
  MatRot(m, constants + 2);
  pinhole(x, y, z, X, Y, constants, m);
  return 0;
}

double DiamTsaiHeiMatRot(double x, double y, double z, double *X, double *Y, double *constants) {
  return pinhole(x, y, z, X, Y, constants, constants + 19);
}

int TsaiModScheimfplug(double x, double y, double z, double *X, double *Y, double *constants) {
  scheimpflug(x, y, z, X, Y, constants);
  return 0;
}

int FTsaiModScheimfplug(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                        Tom_Real *constants) {
  scheimpflug(x, y, z, X, Y, constants);
  return 0;
}

int TsaiHeiComeTomo(double *constants, double x, double y, double z) {
  double *c = constants;
  double m[9];
  MatRot(m, c + 2);
  const double xc = m[0] * x + m[1] * y + m[2] * z + c[5];
  const double yc = m[3] * x + m[4] * y + m[5] * z + c[6];
  const double zc = m[6] * x + m[7] * y + m[8] * z + c[7];
  const double xu = c[8] * xc / zc;
  const double yu = c[8] * yc / zc;
  const double ru = std::sqrt(xu * xu + yu * yu);
  const double k1 = c[11], k2 = c[13];

  // Distorted radius rd solves rd (1 + k1 rd^2 + k2 rd^4) = ru; secant steps
  // from the undistorted radius and its one-step correction.
  auto residual = [&](double r) {
    const double r2 = r * r;
    return r * (1 + k1 * r2 + k2 * r2 * r2) - ru;
  };
  int steps = 0;
  double rd = ru;
  if (ru > 0 && std::isfinite(ru)) {
    double r0 = ru, g0 = residual(r0);
    if (g0 != 0) {
      const double r2 = ru * ru;
      const double den = 1 + k1 * r2 + k2 * r2 * r2;
      double r1 = (den != 0) ? ru / den : 0.5 * ru;
      double g1 = residual(r1);
      rd = r1;
      while (steps < 30) {
        steps++;
        if (g1 == 0 || g1 == g0) break;
        const double r = r1 - g1 * (r1 - r0) / (g1 - g0);
        r0 = r1;
        g0 = g1;
        r1 = r;
        g1 = residual(r1);
        rd = r1;
        if (std::fabs(r1 - r0) <= 1e-14 * ru) break;
      }
    }
  }
  const double scale = (ru > 0) ? rd / ru : 1.0;
  c[0] = xu * scale * c[12] + c[9];
  c[1] = yu * scale * c[14] + c[10];
  return steps;
}
