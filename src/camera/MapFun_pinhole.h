// Physical camera models: pinhole with affine sensor correction and radial and
// tangential lens distortion (FlagCal 10..14), the same camera on a sensor
// tilted by the Scheimpflug condition for the plane z = 0 (FlagCal 20..24), and
// the rotation matrix they share with the cylinder model. Single-precision
// twins carry the prefix F and work on a Tom_Real copy of the constants.
//
// Constants (19 stored; the pinhole array has 28 elements, the Scheimpflug 19):
//   0 not read | 1 orientation sign (negative: world z is negated first) |
//   2..4 angles a1 a2 a3 (rad) | 5..7 translation T | 8 focal length f |
//   9, 10 principal point X0, Y0 (px) | 11 b1 differential scale | 12 b2 shear |
//   13, 14 radial k1, k2 | 15, 16 tangential p1, p2 | 17 horizontal scale sx |
//   18 pixel size (units of f per pixel) | 19..27 pinhole only: R row-major,
//   derived by InitTsaiHeiMatRot.
//
// Rotation, ci = cos ai, si = sin ai (the transpose of Rz(a3) Ry(a2) Rx(a1)):
//   | c2 c3              c2 s3              -s2   |
//   | s1 s2 c3 - c1 s3   s1 s2 s3 + c1 c3   s1 c2 |
//   | c1 s2 c3 + s1 s3   c1 s2 s3 - s1 c3   c1 c2 |
// Camera point (xc, yc, zc) = R (x, y, z') + T; s = f / zc;
// u = ((1+b1) xc + b2 yc) s, v = ((1-b1) yc + b2 xc) s; r2 = u2 + v2,
// t = k1 r2 + k2 r2^2; the distortion is subtracted from the ideal point:
// ud = u - (2 p1 u v + u t + p2 (2 u2 + r2)), vd = v - (p1 (2 v2 + r2) + v t + 2 p2 u v);
// X = ud sx / pixel + X0, Y = vd / pixel + Y0.
//
// Scheimpflug: the sensor is turned by theta = atan2(f tan(phi), d) about the
// axis n = (s1 c2, s2, 0) / |.| through the principal point, phi = acos(c1 c2)
// being the angle between the optical axis and world z and d the distance
// along the optical axis to the plane z = 0, so that the sensor, the lens plane
// and the plane z = 0 meet in one line. When that axis has zero length
// (a1 = a2 = 0) or c1 or c2 is exactly 0 the tilt is taken as 0 and the model
// is the pinhole.
//
// Thread safety: every mapping function only reads its constants and may run
// on many threads with one array; the Init functions write the array and must
// finish before mapping starts. TsaiHeiComeTomo is the exception: it writes its
// result into its constant array and is NOT thread-safe.
#pragma once

#include "foundation/TomTypes.h"

// Writes R (constants 19..27) from the angles. Returns 0.
int InitTsaiHeiMatRot(double *constants);
// Sines and cosines in double precision, products in single precision.
int FInitTsaiHeiMatRot(Tom_Real *constants);

// Pinhole model (fptrMapp form); needs InitTsaiHeiMatRot first. Returns 0.
int TsaiHeiMatRot(double x, double y, double z, double *X, double *Y, double *constants);
int FTsaiHeiMatRot(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                   Tom_Real *constants);

// Scheimpflug model; builds R from the angles on every call. Returns 0.
int TsaiModScheimfplug(double x, double y, double z, double *X, double *Y, double *constants);
int FTsaiModScheimfplug(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                        Tom_Real *constants);

// Rotation matrix of (a1, a2, a3), row-major, and back:
// a1 = atan2(R[5], R[8]), a2 = asin(-R[2]), a3 = atan2(R[1], R[0]); the angles
// round-trip for |a2| < pi/2 and a1, a3 in (-pi, pi]. Return 0.
int MatRot(double R[9], const double angles[3]);
int InvMatRot(const double R[9], double angles[3]);
int FMatRot(Tom_Real R[9], const Tom_Real angles[3]);
int FInvMatRot(const Tom_Real R[9], Tom_Real angles[3]);

// Pinhole mapped exactly like TsaiHeiMatRot but with R built from the angles
// on every call (no derived entries needed). Returns 0.
int TsaiHei(double x, double y, double z, double *X, double *Y, double *constants);
// TsaiHeiMatRot on n points at once: X[i], Y[i] equal TsaiHeiMatRot's for
// (x[i], y[i], z[i]), bit for bit. Needs InitTsaiHeiMatRot first. X and Y
// overlap neither each other, the inputs nor the constants.
void TsaiHeiMatRotRow(int n, const double *x, const double *y, const double *z, double *X,
                      double *Y, const double *constants);
// The same with four lanes; only where the processor has AVX2.
void TsaiHeiMatRotRowAvx2(int n, const double *x, const double *y, const double *z, double *X,
                          double *Y, const double *constants);
// Maps exactly like TsaiHeiMatRot and returns the projection scale f / zc.
double DiamTsaiHeiMatRot(double x, double y, double z, double *X, double *Y, double *constants);

// Classic Tsai camera on the older constant layout: 2..4 angles, 5..7 T, 8 f,
// 9, 10 X0, Y0, 11 and 13 radial distortion kappa1, kappa2, 12 and 14 the
// scale factors (pixels per unit) in x and y. The ideal point (Xu, Yu) =
// f (xc, yc) / zc is the distorted point (Xd, Yd) times 1 + kappa1 rd2 +
// kappa2 rd4, so the distorted radius is solved by a secant iteration of at
// most 30 steps. Writes X into constant 0 and Y into constant 1 (not
// thread-safe) and returns the number of secant steps taken.
int TsaiHeiComeTomo(double *constants, double x, double y, double z);
