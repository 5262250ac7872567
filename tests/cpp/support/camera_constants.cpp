/*
 * Fills the pinhole model's 28-value constant array slot by slot from a PinholeCam, leaving every
 * slot it does not set at zero, and derives a camera's translation from its projection centre so a
 * test can place a camera in world coordinates.
 */
#include "support/camera_constants.h"

#include "camera/MapFun_pinhole.h"

std::vector<double> PinholeConstants(const PinholeCam &c, double sign, double b1, double b2) {
  std::vector<double> k(28, 0.0);
  k[1] = sign;
  k[2] = c.a1; k[3] = c.a2; k[4] = c.a3;
  k[5] = c.T1; k[6] = c.T2; k[7] = c.T3;
  k[8] = c.f; k[9] = c.X0; k[10] = c.Y0;
  k[11] = b1; k[12] = b2;
  k[13] = c.k1; k[14] = c.k2; k[15] = c.p1; k[16] = c.p2;
  k[17] = c.sx; k[18] = c.pix;
  InitTsaiHeiMatRot(k.data());
  return k;
}

std::vector<double> PinholeLookingFrom(double a1, double a2, double a3, const double C[3]) {
  PinholeCam cam{a1, a2, a3, 0, 0, 0, 50, 640, 512, 0, 0, 0, 0, 1, 0.01};
  // T = -R C, with R the model's own rotation of the angles.
  std::vector<double> ang = {0, 0, a1, a2, a3};
  double R[9];
  // The angles start at offset 2, the same place the constant array keeps a1..a3, so MatRot reads
  // them in that layout.
  MatRot(R, ang.data() + 2);
  cam.T1 = -(R[0] * C[0] + R[1] * C[1] + R[2] * C[2]);
  cam.T2 = -(R[3] * C[0] + R[4] * C[1] + R[5] * C[2]);
  cam.T3 = -(R[6] * C[0] + R[7] * C[1] + R[8] * C[2]);
  return PinholeConstants(cam);
}

std::vector<float> ToFloat(const std::vector<double> &v) { return std::vector<float>(v.begin(), v.end()); }
