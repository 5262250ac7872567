// A synthetic two-camera stereo rig for the rectification and reconstruction
// tests: two pinhole cameras (512 x 512 px, f 60 mm, pixel 0.01 mm,
// T = (0, 0, 1000) mm, angles (0, +-30 deg, 0): a rotation about the world y
// axis), the library's constant table for them, and the test's own model of
// that camera (projection, centre, back-projection onto the laser plane),
// written from the published pinhole equations, not from the library.
//
// The test model is checked against NumPy (test_mapping.cpp) with:
//   import numpy as np
//   def R(a1, a2, a3):
//       c1, c2, c3 = np.cos([a1, a2, a3]); s1, s2, s3 = np.sin([a1, a2, a3])
//       return np.array([[c2*c3, c2*s3, -s2],
//                        [s1*s2*c3 - c1*s3, s1*s2*s3 + c1*c3, s1*c2],
//                        [c1*s2*c3 + s1*s3, c1*s2*s3 - s1*c3, c1*c2]])
//   def proj(P, ang, T, f, X0, Y0, pix, sx=1.0):
//       xc, yc, zc = R(*ang) @ np.asarray(P, float) + np.asarray(T, float)
//       s = f / zc
//       return (xc*s*sx/pix + X0, yc*s/pix + Y0)
//   proj([1, 2, 0], (0, 0, 0), (0, 0, 1000), 50, 0, 0, 0.01)   # (5, 10)
//   proj(P, (0, +-np.pi/6, 0), (0, 0, 1000), 60, 256, 256, 0.01)
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "camera/MapFun.h"
#include "foundation/all_deall.h"
#include "stereo/datiproc.h"

namespace rig {

constexpr double kF = 60.0, kPix = 0.01, kT3 = 1000.0, kX0 = 256.0, kY0 = 256.0;
constexpr int kLato = 512;
inline double Angolo(int cam) { return (cam == 0 ? 1.0 : -1.0) * M_PI / 6.0; }

// The test's own pinhole (angles (a1, a2, a3), no distortion).
struct Pinhole {
  double R[3][3];
  double T[3];
  double f, X0, Y0, pix;
  Pinhole(double a1, double a2, double a3, double t1, double t2, double t3, double f_, double X0_,
          double Y0_, double pix_)
      : T{t1, t2, t3}, f(f_), X0(X0_), Y0(Y0_), pix(pix_) {
    const double c1 = std::cos(a1), c2 = std::cos(a2), c3 = std::cos(a3);
    const double s1 = std::sin(a1), s2 = std::sin(a2), s3 = std::sin(a3);
    const double m[3][3] = {{c2 * c3, c2 * s3, -s2},
                            {s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, s1 * c2},
                            {c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 - s1 * c3, c1 * c2}};
    std::memcpy(R, m, sizeof R);
  }
  void Proietta(const double P[3], double *X, double *Y) const {
    double c[3];
    for (int i = 0; i < 3; i++) c[i] = R[i][0] * P[0] + R[i][1] * P[1] + R[i][2] * P[2] + T[i];
    *X = c[0] * f / c[2] / pix + X0;
    *Y = c[1] * f / c[2] / pix + Y0;
  }
  // Projection centre -R^T T.
  void Centro(double C[3]) const {
    for (int j = 0; j < 3; j++) C[j] = -(R[0][j] * T[0] + R[1][j] * T[1] + R[2][j] * T[2]);
  }
  // The point of the plane z = a + b x + c y seen at image point (X, Y).
  void SulPiano(double X, double Y, const float piano[3], double P[3]) const {
    const double d[3] = {(X - X0) * pix, (Y - Y0) * pix, f};
    double dw[3], C[3];
    for (int j = 0; j < 3; j++) dw[j] = R[0][j] * d[0] + R[1][j] * d[1] + R[2][j] * d[2];
    Centro(C);
    const double a = piano[0], b = piano[1], c = piano[2];
    const double lam = (a + b * C[0] + c * C[1] - C[2]) / (dw[2] - b * dw[0] - c * dw[1]);
    for (int j = 0; j < 3; j++) P[j] = C[j] + lam * dw[j];
  }
};

inline Pinhole Camera(int cam) { return Pinhole(0, Angolo(cam), 0, 0, 0, kT3, kF, kX0, kY0, kPix); }

// The library's constant row of a pinhole (FlagCal 10 layout).
inline void CostantiPinhole(double *c, double a2) {
  std::memset(c, 0, 28 * sizeof(double));
  c[1] = 1;
  c[3] = a2;
  c[7] = kT3;
  c[8] = kF;
  c[9] = kX0;
  c[10] = kY0;
  c[17] = 1;
  c[18] = kPix;
}

// A datiproc holding both rig cameras (FlagCal 10), the processed part the
// whole 512 x 512 image, the given plane; released on destruction.
struct Rig {
  datiproc dp;
  explicit Rig(float a = 0, float b = 0, float c = 0, bool identiche = false) {
    std::memset(&dp, 0, sizeof dp);
    int n = 0, nAll = 0;
    InitMappFunction(10, &dp.IntPar, &n, &nAll);
    dp.FlagCal = 10;
    dp.NumCostCalib = n;
    dp.cost = static_cast<double **>(AmallocCore(1, sizeof(double), nullptr, 2, 2, nAll));
    for (int k = 0; k < 2; k++) {
      CostantiPinhole(dp.cost[k], Angolo(identiche ? 0 : k));
      InitCostMappFunction(10, dp.cost[k], &dp.IntPar);
    }
    dp.ImgW = dp.ImgH = kLato;
    dp.PianoLaser[0] = a;
    dp.PianoLaser[1] = b;
    dp.PianoLaser[2] = c;
  }
  ~Rig() { dealDatiProc(&dp); }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;
};

}  // namespace rig
