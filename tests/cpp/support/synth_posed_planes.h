// Calibration records whose target positions are posed in the world: the
// target point of grid slot (ci, ri) at position j is placed by pose j
// (angles in degrees through MatRot, then the translation, as the fits place
// it) and imaged by each camera's own mapping function. Optional Gaussian
// noise of a given sigma on every image coordinate.
#pragma once

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "calibration/Calib.h"
#include "camera/MapFun.h"

typedef std::array<double, 6> PoseVals;  // beta, alpha, gamma (deg), xc, yc, zc

// World point of the target point (x, y, z) under a pose.
inline void PlaceByPose(const PoseVals &p, double x, double y, double z, double w[3]) {
  const double d = 3.141592653589793 / 180.0;
  const double a[3] = {p[0] * d, p[1] * d, p[2] * d};
  double R[9];
  MatRot(R, a);
  for (int i = 0; i < 3; ++i) w[i] = R[3 * i] * x + R[3 * i + 1] * y + R[3 * i + 2] * z + p[3 + i];
}

// Every plane of a record set up by SetUpRecord (calib_test_util.h) gets a
// W x H grid with all slots found, z[p] = 0, grid values (ci - W/2) pasX,
// (ri - H/2) pasY, and the image through camera cam's row (prepared with
// InitCostMappFunction by the caller) of the point posed by poses[j]. The
// flattened vectors are allocated. 0 or the first failing allocation code.
inline int FillPosedPlanes(Calib *c, int W, int H, const std::vector<PoseVals> &poses,
                           std::vector<std::vector<double>> rows, fptrMapp map,
                           double sigma = 0, unsigned seed = 1) {
  for (int p = 0; p < c->Numpiani; ++p) {
    c->W[p] = W;
    c->H[p] = H;
  }
  c->DimMat = -1;
  int r = AzzeraPiano(c);
  if (r) return r;
  if ((r = AllVect(c))) return r;
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
  for (int p = 0; p < c->Numpiani; ++p) {
    const int cam = p / c->Numpiani_PerCam, j = p % c->Numpiani_PerCam;
    c->z[p] = 0;
    c->xOrShift[p] = c->yOrShift[p] = 0;
    c->flagPlane[p] = 0;
    for (int ci = 0; ci < W; ++ci)
      for (int ri = 0; ri < H; ++ri) {
        const int s = ci * H + ri;
        c->x[p][s] = (ci - W / 2) * c->pasX;
        c->y[p][s] = (ri - H / 2) * c->pasY;
        double w[3], X, Y;
        PlaceByPose(poses[j], c->x[p][s], c->y[p][s], 0, w);
        map(w[0], w[1], w[2], &X, &Y, rows[cam].data());
        if (sigma > 0) {
          X += noise(gen);
          Y += noise(gen);
        }
        c->X[p][s] = X - c->ColPart;
        c->Y[p][s] = Y - c->RigaPart;
        c->flag[p][s] = 1;
      }
  }
  return 0;
}

// A camera behind a glass pipe (camera/MapFun_cyl.h layout, 89 constants,
// derived ones filled): projection centre cw, looking roughly along -z at a
// pipe whose axis runs close to world x through (0, axisY, axisZ).
struct SynthCylCamera {
  double cw[3] = {20, 30, 600};
  double ang[3] = {3.141592653589793 + 0.03, 0.02, 0.01};  // rad
  double f = 50, X0 = 640, Y0 = 512, pix = 0.01;
  double axisY = 2, axisZ = -3, alpha = 0.05, beta = 0.1;
  double radius = 60, thick = 8, rho = 1 / 1.49;

  std::vector<double> Row() const {
    std::vector<double> c(89, 0.0);
    c[1] = 1;
    for (int i = 0; i < 3; ++i) c[2 + i] = ang[i];
    double R[9];
    MatRot(R, ang);
    for (int i = 0; i < 3; ++i)
      c[5 + i] = -(R[3 * i] * cw[0] + R[3 * i + 1] * cw[1] + R[3 * i + 2] * cw[2]);
    c[8] = f;
    c[9] = X0;
    c[10] = Y0;
    c[17] = axisY;
    c[18] = axisZ;
    c[19] = alpha;
    c[20] = beta;
    c[21] = radius;
    c[22] = thick;
    c[23] = rho;
    c[26] = 1;
    c[27] = pix;
    InitTsaiHeiCylMatRot(c.data());
    return c;
  }
};
