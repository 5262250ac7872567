// A known pinhole camera (camera/MapFun_pinhole.h layout, 28 constants) and
// calibration records filled with its exact target dots, for the calibration
// tests and benchmarks.
#pragma once

#include <cmath>
#include <vector>

#include "calibration/Calib.h"
#include "camera/MapFun_pinhole.h"

struct SynthPinhole {
  double ang[3] = {15.0, 4.0, -3.0};  // degrees
  double T[3] = {8.0, -5.0, 600.0};   // mm
  double f = 25.0;                    // mm (2500 px at 0.01 mm)
  double X0 = 512.0, Y0 = 384.0;      // px
  double b1 = 0.0, b2 = 0.0;
  double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0;
  double sx = 1.0, pix = 0.01;
  int sign = 1;

  // The 28-element constant row with its rotation matrix.
  std::vector<double> Row() const {
    std::vector<double> c(28, 0.0);
    const double d = 3.141592653589793 / 180.0;
    c[1] = sign;
    for (int i = 0; i < 3; ++i) {
      c[2 + i] = ang[i] * d;
      c[5 + i] = T[i];
    }
    c[8] = f;
    c[9] = X0;
    c[10] = Y0;
    c[11] = b1;
    c[12] = b2;
    c[13] = k1;
    c[14] = k2;
    c[15] = p1;
    c[16] = p2;
    c[17] = sx;
    c[18] = pix;
    InitTsaiHeiMatRot(c.data());
    return c;
  }
};

// A camera with every distortion term set (FlagCal 14 ground truth).
inline SynthPinhole DistortedCamera() {
  SynthPinhole s;
  s.b1 = 2e-3;
  s.b2 = -1.5e-3;
  s.k1 = 1.2e-4;
  s.k2 = -3e-7;
  s.p1 = 4e-5;
  s.p2 = -3e-5;
  return s;
}

// Gives every plane of a record set up by SetUpRecord a W x H grid with all
// slots found: grid values x = (ci - W/2) pasX, y = (ri - H/2) pasY, z[p] =
// zs[p % Numpiani_PerCam], and the measured point the exact image of the
// target point (after the origin shift) through camera cam's row (stored
// image part: minus ColPart, RigaPart). Allocates the flattened vectors.
// 0 or the first failing allocation code.
inline int FillExactPlanes(Calib *c, int W, int H, const std::vector<double> &zs,
                           const std::vector<std::vector<double>> &rows) {
  for (int p = 0; p < c->Numpiani; ++p) {
    c->W[p] = W;
    c->H[p] = H;
  }
  c->DimMat = -1;
  int r = AzzeraPiano(c);
  if (r) return r;
  if ((r = AllVect(c))) return r;
  for (int p = 0; p < c->Numpiani; ++p) {
    const int cam = p / c->Numpiani_PerCam;
    c->z[p] = zs[p % c->Numpiani_PerCam];
    c->flagPlane[p] = 0;
    std::vector<double> k = rows[cam];
    for (int ci = 0; ci < W; ++ci)
      for (int ri = 0; ri < H; ++ri) {
        const int s = ci * H + ri;
        c->x[p][s] = (ci - W / 2) * c->pasX;
        c->y[p][s] = (ri - H / 2) * c->pasY;
        double X, Y;
        TsaiHeiMatRot(c->x[p][s] - c->xOrShift[p] * c->pasX,
                      c->y[p][s] - c->yOrShift[p] * c->pasY, c->z[p], &X, &Y, k.data());
        c->X[p][s] = X - c->ColPart;
        c->Y[p][s] = Y - c->RigaPart;
        c->flag[p][s] = 1;
      }
  }
  return 0;
}
