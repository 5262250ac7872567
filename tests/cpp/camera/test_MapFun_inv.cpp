// Image-to-world inversion and lines of sight. Oracles: the forward model
// itself (map, then invert, must give the world point back), the closed form
// of a distortion-free pinhole's line of sight, and instrumented mapping
// functions that count and record their evaluations.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "camera/MapFun.h"
#include "camera/MapFun_inv.h"
#include "support/camera_constants.h"

namespace {

struct Camera {
  std::string name;
  fptrMapp fn;
  fptrMapp_Tom_Real ffn;
  std::vector<double> c;
  std::vector<float> cf;
};

// One camera per model family, prepared through the dispatch.
Camera makeCamera(int code) {
  std::vector<double> s;
  std::string name;
  if (code == 1 || code == 2) {
    name = code == 1 ? "polynomial" : "rational";
    s.assign(code == 1 ? 22 : 30, 0.0);  // degrees (2, 2, 1), N = 9
    s[1] = 2;
    s[2] = 2;
    s[3] = 1;
    for (size_t m = 4; m < s.size(); m++) s[m] = 0.01 * std::sin(0.9 * m);
    // Monomials 1, x, x2, y, xy, y2, z, xz, yz.
    s[4] = 300;
    s[5] = 9;
    s[10] = 1.5;  // X depends on z
    s[13] = 250;
    s[16] = 8;
    s[19] = -2;   // Y depends on z
    if (code == 2)
      for (int m = 22; m < 30; m++) s[m] = 2e-4 * std::cos(0.7 * m);  // mild denominator
  } else if (code == 3) {
    name = "tensor";
    s.assign(4 + 2 * 12, 0.0);  // (2, 1, 1): x^i y^j z^k, i fastest
    s[1] = 2;
    s[2] = 1;
    s[3] = 1;
    for (size_t m = 4; m < s.size(); m++) s[m] = 0.01 * std::cos(1.3 * m);
    s[4] = 300;
    s[5] = 9;
    s[4 + 6] = 1.2;
    s[16] = 250;
    s[16 + 3] = 8;
    s[16 + 6] = -1.1;
  } else if (code == 10 || code == 20) {
    name = code == 10 ? "pinhole" : "scheimpflug";
    s = {0, 1, 0.1, -0.2, 0.3, 5, -3, 800, 50, 640, 512, 1e-3, -2e-3,
         2e-5, -3e-9, 1e-5, -2e-5, 1.01, 0.01};
  } else if (code == 30) {
    name = "cylinder";
    s.assign(28, 0.0);
    s[1] = 1;
    s[2] = M_PI + 0.03;
    s[3] = 0.02;
    s[7] = 600;
    s[8] = 50;
    s[9] = 640;
    s[10] = 512;
    s[19] = 0.05;
    s[21] = 60;
    s[22] = 8;
    s[23] = 1 / 1.49;
    s[26] = 1;
    s[27] = 0.01;
  } else if (code == 100) {
    name = "spline";
    // Degree 3: x = 0.1 X - 50 + 0.02 z + wave, y = 0.1 Y - 40 - 0.01 z;
    // forward guess X = 10 (x + 50) + 3, Y = 10 (y + 40) - 2.
    const int NX = 12, L = NX * NX, F = 10 + 4 * L, Lf = 6 * 6 * 6;
    s.assign(F + 12 + 2 * Lf, 0.0);
    s[1] = F;
    s[2] = L;
    s[3] = 3;
    s[4] = s[5] = NX;
    s[8] = s[9] = 100;
    for (int j = 0; j < NX; j++)
      for (int i = 0; i < NX; i++) {
        const double X = (i + 2) * 100.0, Y = (j + 2) * 100.0;
        s[10 + i + j * NX] = 0.1 * X - 50 + 0.2 * std::sin(0.01 * X + 0.02 * Y);
        s[10 + L + i + j * NX] = 0.02;
        s[10 + 2 * L + i + j * NX] = 0.1 * Y - 40;
        s[10 + 3 * L + i + j * NX] = -0.01;
      }
    double *f = s.data() + F;
    f[1] = Lf;
    f[2] = 3;
    f[3] = f[4] = f[5] = 6;
    f[6] = f[7] = -120;
    f[8] = -20;
    f[9] = f[10] = 40;
    f[11] = 10;
    for (int k = 0; k < 6; k++)
      for (int j = 0; j < 6; j++)
        for (int i = 0; i < 6; i++) {
          f[12 + i + 6 * (j + 6 * k)] = 10 * (-120 + (i + 2) * 40 + 50) + 3;
          f[12 + Lf + i + 6 * (j + 6 * k)] = 10 * (-120 + (j + 2) * 40 + 40) - 2;
        }
  }
  Camera cam{name, nullptr, nullptr, s, {}};
  int num = (int)s.size(), numAll = 0, fnum = num, fnumAll = 0;
  InitMappFunction(code, &cam.fn, &num, &numAll);
  FInitMappFunction(code, &cam.ffn, &fnum, &fnumAll);
  cam.c.resize(numAll, 0.0);
  cam.cf.assign(cam.c.begin(), cam.c.end());
  InitCostMappFunction(code, cam.c.data(), &cam.fn);
  FInitCostMappFunction(code, cam.cf.data(), &cam.ffn);
  return cam;
}

class MapFunInvFamily : public ::testing::TestWithParam<int> {};

TEST_P(MapFunInvFamily, MapThenInvertReturnsTheWorldPoint) {
  Camera cam = makeCamera(GetParam());
  std::mt19937 rng(GetParam());
  std::uniform_real_distribution<double> u(-5, 5);
  const long before = GetFlagInvMapping();
  for (int i = 0; i < 25; i++) {
    const double x = u(rng), y = u(rng), z = 0.2 * u(rng);
    double X, Y;
    cam.fn(x, y, z, &X, &Y, cam.c.data());
    double P[3] = {x + 0.3, y - 0.2, z};
    ASSERT_EQ(Img2VolDouble(P, cam.c.data(), cam.fn, X, Y), 0) << cam.name;
    // Newton stops once a step is below 1e-4; with the frozen difference
    // Jacobian the error left is that step times the model's curvature over
    // 0.1, so 1e-6 holds for mildly curved cameras. The spline camera's map is
    // itself a converged Newton refinement and carries its residual.
    const double tol = cam.fn == calbSplinePh ? 1e-5 : 1e-6;
    EXPECT_NEAR(P[0], x, tol) << cam.name;
    EXPECT_NEAR(P[1], y, tol) << cam.name;
    EXPECT_EQ(P[2], z);
    float Pf[3] = {(float)x + 0.3f, (float)y - 0.2f, (float)z};
    ASSERT_EQ(Img2Vol(Pf, cam.c.data(), cam.fn, (float)X, (float)Y), 0) << cam.name;
    EXPECT_NEAR(Pf[0], x, 2e-4) << cam.name;
    EXPECT_NEAR(Pf[1], y, 2e-4) << cam.name;
    Tom_Real Xf, Yf;
    cam.ffn((float)x, (float)y, (float)z, &Xf, &Yf, cam.cf.data());
    float Qf[3] = {(float)x - 0.25f, (float)y + 0.3f, (float)z};
    ASSERT_EQ(FImg2Vol(Qf, cam.cf.data(), cam.ffn, Xf, Yf), 0) << cam.name;
    EXPECT_NEAR(Qf[0], x, 5e-3) << cam.name;
    EXPECT_NEAR(Qf[1], y, 5e-3) << cam.name;
  }
  EXPECT_EQ(GetFlagInvMapping(), before);
}

INSTANTIATE_TEST_SUITE_P(Families, MapFunInvFamily, ::testing::Values(1, 2, 3, 10, 20, 30, 100));

// Pinhole with lens distortion (no affine terms) inverted at a depth, against
// OpenCV: undistortPoints followed by the ray-plane intersection. Our
// distortion is subtracted in focal units, so OpenCV's coefficients are
// K1 = -k1 f^2, K2 = -k2 f^4, P1 = -p1 f, P2 = -p2 f, fx = f sx / pixel.
// Generated with:
//   import numpy as np, cv2
//   a1,a2,a3=0.1,-0.2,0.3; T=np.array([5,-3,800.]); f=50; X0,Y0=640,512
//   k1,k2,p1,p2=2e-5,-3e-9,1e-5,-2e-5; sx=1.01; pix=0.01
//   c1,s1,c2,s2,c3,s3=np.cos(a1),np.sin(a1),np.cos(a2),np.sin(a2),np.cos(a3),np.sin(a3)
//   R=np.array([[c2*c3,c2*s3,-s2],[s1*s2*c3-c1*s3,s1*s2*s3+c1*c3,s1*c2],
//               [c1*s2*c3+s1*s3,c1*s2*s3-s1*c3,c1*c2]])
//   K=np.array([[f*sx/pix,0,X0],[0,f/pix,Y0],[0,0,1.]])
//   D=np.array([-k1*f**2,-k2*f**4,-p1*f,-p2*f,0.])
//   img=np.array([[[100.,200.]],[[640.,512.]],[[1200.,900.]],[[300.,1000.]]])
//   und=cv2.undistortPoints(img,K,D,R=None,P=None,
//         criteria=(cv2.TERM_CRITERIA_COUNT|cv2.TERM_CRITERIA_EPS,200,1e-15))
//   C=-R.T@T
//   for (X,Y),(xn,yn),z0 in zip(img[:,0],und[:,0],[0.,2.5,-4.,1.]):
//       d=R.T@np.array([xn,yn,1.]); w=C+(z0-C[2])/d[2]*d; print(X,Y,z0,w[0],w[1])
// (cv2.projectPoints of each result reproduces the image point within 3e-13.)
TEST(MapFunInvReference, PinholeWithDistortionMatchesOpenCv) {
  const double ref[][5] = {
      {100, 200, 0.0, -75.8867895578285, -76.4269115671811},
      {640, 512, 2.5, -6.14329968212942, 0.881323952215581},
      {1200, 900, -4.0, 60.187600441999, 87.092413533195},
      {300, 1000, 1.0, -81.8125373482967, 59.2074002648337},
  };
  std::vector<double> c = {0, 1, 0.1, -0.2, 0.3, 5, -3, 800, 50, 640, 512, 0, 0,
                           2e-5, -3e-9, 1e-5, -2e-5, 1.01, 0.01};
  c.resize(28);
  InitTsaiHeiMatRot(c.data());
  for (const auto &r : ref) {
    double P[3] = {r[3] + 1, r[4] - 1, r[2]};
    ASSERT_EQ(Img2VolDouble(P, c.data(), TsaiHeiMatRot, r[0], r[1]), 0);
    EXPECT_NEAR(P[0], r[3], 1e-6);
    EXPECT_NEAR(P[1], r[4], 1e-6);
  }
}

// A distortion-free pinhole (PinholeLookingFrom): lines of sight are straight
// through the centre.
TEST(MapFunInvTangents, PinholeLinesOfSightPassThroughTheCentre) {
  const double C[3] = {120, -80, 900};
  std::vector<double> c = PinholeLookingFrom(0.1, -0.15, 0.2, C);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-30, 30);
  for (int i = 0; i < 30; i++) {
    const double x = u(rng), y = u(rng), z = 0.3 * u(rng);
    EXPECT_NEAR(CalcoloTanAlfa1(c.data(), TsaiHeiMatRot, x, y, z), (x - C[0]) / (z - C[2]), 1e-6);
    EXPECT_NEAR(CalcoloTanBeta1(c.data(), TsaiHeiMatRot, x, y, z), (y - C[1]) / (z - C[2]), 1e-6);
  }
  // On the optical axis of a camera looking straight along z both are 0.
  const double C2[3] = {0, 0, 500};
  std::vector<double> d = PinholeLookingFrom(M_PI, 0, 0, C2);
  EXPECT_NEAR(CalcoloTanAlfa1(d.data(), TsaiHeiMatRot, 0, 0, 3), 0, 1e-9);
  EXPECT_NEAR(CalcoloTanBeta1(d.data(), TsaiHeiMatRot, 0, 0, 3), 0, 1e-9);
}

// Instrumented models: every evaluation is recorded.
struct Record {
  std::vector<std::array<double, 3>> points;
};
thread_local Record *gRecord = nullptr;

// X = 100 atan(x) (Newton from |x| > 1.4 overshoots more each step), Y = 10 y.
int atanModel(double x, double y, double z, double *X, double *Y, double *) {
  if (gRecord) gRecord->points.push_back({x, y, z});
  *X = 100 * std::atan(x);
  *Y = 10 * y;
  return 0;
}
int fAtanModel(float x, float y, float z, float *X, float *Y, float *) {
  if (gRecord) gRecord->points.push_back({x, y, z});
  *X = 100 * std::atan(x);
  *Y = 10 * y;
  return 0;
}
// X never depends on x.
int noXModel(double, double y, double z, double *X, double *Y, double *) {
  *X = 5 * z + 1;
  *Y = 10 * y;
  return 0;
}
int fNoXModel(float, float y, float z, float *X, float *Y, float *) {
  *X = 5 * z + 1;
  *Y = 10 * y;
  return 0;
}
// X = sqrt(1 + x^2) has no value below 1: the target 0.5 is unreachable.
int hyperModel(double x, double y, double, double *X, double *Y, double *) {
  if (gRecord) gRecord->points.push_back({x, y, 0});
  *X = std::sqrt(1 + x * x);
  *Y = y;
  return 0;
}

TEST(MapFunInvNewton, ExactStartStopsAfterOneStep) {
  Record rec;
  gRecord = &rec;
  double P[3] = {0.5, 2, 0};
  double X, Y;
  atanModel(0.5, 2, 0, &X, &Y, nullptr);
  rec.points.clear();
  EXPECT_EQ(Img2VolDouble(P, nullptr, atanModel, X, Y), 0);
  EXPECT_EQ(P[0], 0.5);
  EXPECT_EQ(P[1], 2);
  EXPECT_EQ(rec.points.size(), 4u);  // one Jacobian (3) and one step (1)
  gRecord = nullptr;
}

TEST(MapFunInvNewton, SingularJacobianCountsEveryCall) {
  const long before = GetFlagInvMapping();
  double P[3] = {1, 1, 0};
  EXPECT_EQ(Img2VolDouble(P, nullptr, noXModel, 3, 4), -1);
  EXPECT_EQ(P[0], 1);  // start values kept
  EXPECT_EQ(P[1], 1);
  float Pf[3] = {1, 1, 0};
  EXPECT_EQ(Img2Vol(Pf, nullptr, noXModel, 3, 4), -1);
  EXPECT_EQ(FImg2Vol(Pf, nullptr, fNoXModel, 3, 4), -1);
  EXPECT_EQ(GetFlagInvMapping(), before + 3);
}

TEST(MapFunInvNewton, UnreachableTargetUsesTheWholeBudgetWithoutCounting) {
  const long before = GetFlagInvMapping();
  Record rec;
  gRecord = &rec;
  double P[3] = {2, 1, 0};
  EXPECT_EQ(Img2VolDouble(P, nullptr, hyperModel, 0.5, 1), -1);
  EXPECT_EQ(rec.points.size(), 28u);
  // The point holds the last iterate: the last evaluation was taken there
  // before the final step, which moved x only along the recorded direction.
  EXPECT_NE(P[0], 2);
  rec.points.clear();
  float Pf[3] = {2, 1, 0};
  EXPECT_EQ(Img2Vol(Pf, nullptr, hyperModel, 0.5f, 1), -1);
  EXPECT_EQ(rec.points.size(), 28u);
  gRecord = nullptr;
  EXPECT_EQ(GetFlagInvMapping(), before);
}

TEST(MapFunInvNewton, SinglePrecisionRefreshesTheJacobianWhenAStepGrows) {
  Record rec;
  gRecord = &rec;
  // Target X = 0 from x = 3: the frozen slope 100 / 10 overshoots to about
  // -9.5, and the next step would be longer still.
  float P[3] = {3, 1, 0};
  FImg2Vol(P, nullptr, fAtanModel, 0, 10);
  gRecord = nullptr;
  const auto &p = rec.points;
  ASSERT_LE(p.size(), 35u);
  ASSERT_GE(p.size(), 8u);
  // Evaluations 0..2: Jacobian at the start; 3, 4: two steps, the second one
  // longer; 5..7: the next Jacobian, taken at once at the current point.
  EXPECT_EQ(p[0][0], 3);
  EXPECT_FLOAT_EQ(p[1][0], 3 - 0.1f);
  const float step1 = p[4][0] - p[3][0], step2 = p[5][0] - p[4][0];
  EXPECT_GT(std::fabs(step2), std::fabs(step1));  // the grown step was applied, not undone
  EXPECT_FLOAT_EQ(p[6][0], p[5][0] - 0.1f);
  EXPECT_EQ(p[6][1], p[5][1]);
  EXPECT_EQ(p[7][0], p[5][0]);
  EXPECT_FLOAT_EQ(p[7][1], p[5][1] - 0.1f);
}

TEST(MapFunInvNewton, SplineCamerasUseTheirInverseMap) {
  Camera cam = makeCamera(100);
  double w[3] = {0, 0, 0.5};
  calbSplinePhInv(w, cam.c.data(), 700, 800);
  float P[3] = {9, 9, 0.5f};
  EXPECT_EQ(Img2Vol(P, cam.c.data(), calbSplinePh, 700, 800), 0);
  EXPECT_FLOAT_EQ(P[0], (float)w[0]);
  EXPECT_FLOAT_EQ(P[1], (float)w[1]);
  // An invalid table: the mixed variant still reports 0, the others -1.
  cam.c[3] = 40;
  cam.cf[3] = 40;
  float Q[3] = {9, 9, 0};
  double Qd[3] = {9, 9, 0};
  EXPECT_EQ(Img2Vol(Q, cam.c.data(), calbSplinePh, 700, 800), 0);
  EXPECT_EQ(Img2VolDouble(Qd, cam.c.data(), calbSplinePh, 700, 800), -1);
  EXPECT_EQ(FImg2Vol(Q, cam.cf.data(), fCalbSplinePh, 700, 800), -1);
}

TEST(MapFunInvSight, PinholeSegmentBetweenTwoDepths) {
  const double C[3] = {120, -80, 900};
  std::vector<double> c = PinholeLookingFrom(0.1, -0.15, 0.2, C);
  double X, Y;
  TsaiHeiMatRot(3, 4, 0, &X, &Y, c.data());
  float P1[3] = {0, 0, -10}, P2[3] = {0, 0, 10};
  ASSERT_EQ(MaxMinImg2Vol(P1, P2, c.data(), TsaiHeiMatRot, (float)X, (float)Y, 0), 0);
  // Both ends lie on the line from the centre through (3, 4, 0).
  for (const float *p : {P1, P2}) {
    const double t = (p[2] - C[2]) / (0 - C[2]);
    EXPECT_NEAR(p[0], C[0] + t * (3 - C[0]), 2e-4);
    EXPECT_NEAR(p[1], C[1] + t * (4 - C[1]), 2e-4);
  }
  std::vector<float> cf(c.begin(), c.end());
  float Q1[3] = {0, 0, -10}, Q2[3] = {0, 0, 10};
  ASSERT_EQ(FMaxMinImg2Vol(Q1, Q2, cf.data(), FTsaiHeiMatRot, (float)X, (float)Y, 0), 0);
  EXPECT_NEAR(Q1[0], P1[0], 2e-3);
  EXPECT_NEAR(Q2[1], P2[1], 2e-3);
}

// Inside the pipe the refracted segment is the real line of sight: every
// point of it maps, through the full wall model, onto the image point.
TEST(MapFunInvSight, CylinderSegmentIsTheRefractedLineOfSight) {
  Camera cam = makeCamera(30);
  double X, Y;
  ASSERT_EQ(TsaiHeiCylMatRot(4, 7, -10, &X, &Y, cam.c.data()), 3);
  const float s = 0.5f;
  float P1[3] = {0, 0, -20}, P2[3] = {0, 0, 20};
  ASSERT_EQ(MaxMinImg2Vol(P1, P2, cam.c.data(), TsaiHeiCylMatRot, (float)X, (float)Y, s), 0);
  const double r3 = 60 - s * 8;  // inner radius 60, wall 8 thick
  for (const float *p : {P1, P2}) {
    double w[3] = {p[0], p[1], p[2]}, cy[3];
    ConvertToCylCoord(w, cy, cam.c.data(), 1);
    EXPECT_NEAR(std::hypot(cy[1], cy[2]), r3, 1e-3);
  }
  for (double t : {0.2, 0.5, 0.8}) {
    const double q[3] = {P1[0] + t * (P2[0] - P1[0]), P1[1] + t * (P2[1] - P1[1]),
                         P1[2] + t * (P2[2] - P1[2])};
    double Xq, Yq;
    EXPECT_EQ(TsaiHeiCylMatRot(q[0], q[1], q[2], &Xq, &Yq, cam.c.data()), 3);
    EXPECT_NEAR(Xq, X, 0.02);
    EXPECT_NEAR(Yq, Y, 0.02);
  }
  std::vector<float> cf = cam.cf;
  float Q1[3] = {0, 0, -20}, Q2[3] = {0, 0, 20};
  ASSERT_EQ(FMaxMinImg2Vol(Q1, Q2, cf.data(), FTsaiHeiCylMatRot, (float)X, (float)Y, s), 0);
  for (int k = 0; k < 3; k++) {
    EXPECT_NEAR(Q1[k], P1[k], 1e-2);
    EXPECT_NEAR(Q2[k], P2[k], 1e-2);
  }
}

TEST(MapFunInvSight, ClippingToADepthRange) {
  double A[3] = {1, 2, 5}, B[3] = {-3, 6, -5};
  ASSERT_EQ(MaxMinImg2VolFroLineofSight(A, B, -1, 2), 0);
  // Swapped, then moved along the segment onto z = -1 and z = 2.
  EXPECT_DOUBLE_EQ(A[2], -1);
  EXPECT_DOUBLE_EQ(A[0], -3 + 4 * 0.4);
  EXPECT_DOUBLE_EQ(A[1], 6 - 4 * 0.4);
  EXPECT_DOUBLE_EQ(B[2], 2);
  EXPECT_NEAR(B[0], -3 + 4 * 0.7, 1e-12);
  EXPECT_NEAR(B[1], 6 - 4 * 0.7, 1e-12);
  double C[3] = {1, 2, 3}, D[3] = {4, 5, 3};
  EXPECT_EQ(MaxMinImg2VolFroLineofSight(C, D, -1, 2), -1);
  EXPECT_EQ(C[0], 1);
  EXPECT_EQ(D[0], 4);
  float E[3] = {0, 0, 0.5f}, G[3] = {1, 1, 1.5f};
  EXPECT_EQ(FMaxMinImg2VolFromLineofSight(E, G, -1, 2), 0);  // inside: unchanged
  EXPECT_EQ(E[2], 0.5f);
  EXPECT_EQ(G[0], 1);
}

TEST(MapFunInvResolution, PixelsPerUnitAndFailures) {
  // Camera 800 units up looking down: f / (distance * pixel) = 6.25 px/unit.
  const double C[3] = {0, 0, 800};
  std::vector<double> c = PinholeLookingFrom(M_PI, 0, 0, C);
  EXPECT_NEAR(CalcRis(c.data(), TsaiHeiMatRot, 0, 0, 0), 6.25, 1e-3);
  std::vector<float> cf(c.begin(), c.end());
  EXPECT_NEAR(FCalcRis(cf.data(), FTsaiHeiMatRot, 0, 0, 0), 6.25, 1e-2);
  double *cams[2] = {c.data(), c.data()};
  EXPECT_NEAR(CalcMeanRis(2, cams, TsaiHeiMatRot, 0, 0, 0), 6.25, 1e-3);
  EXPECT_LT(CalcMeanRis(0, cams, TsaiHeiMatRot, 0, 0, 0), 0);
  float *fcams[1] = {cf.data()};
  EXPECT_LT(FCalcMeanRis(0, fcams, FTsaiHeiMatRot, 0, 0, 0), 0);
  // The first camera whose inversion fails ends the mean.
  const long before = GetFlagInvMapping();
  EXPECT_EQ(CalcMeanRis(2, cams, noXModel, 0, 0, 0), -703);
  EXPECT_EQ(GetFlagInvMapping(), before + 1);
}

}  // namespace
