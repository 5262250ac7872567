// Pinhole, Scheimpflug and rotation-matrix models against independent
// references: OpenCV's projectPoints, SciPy's Rotation, elementary rotation
// products and a geometric construction of the Scheimpflug sensor.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "camera/MapFun.h"
#include "foundation/all_deall.h"
#include "support/camera_constants.h"

namespace {

// 3 x 3 products, row-major.
void mul3(const double *A, const double *B, double *C) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      C[3 * i + j] = 0;
      for (int k = 0; k < 3; k++) C[3 * i + j] += A[3 * i + k] * B[3 * k + j];
    }
}

// (Rz(a3) Ry(a2) Rx(a1))^T from elementary right-handed rotations.
void elementaryRot(const double a[3], double *Rt) {
  const double Rx[9] = {1, 0, 0, 0, cos(a[0]), -sin(a[0]), 0, sin(a[0]), cos(a[0])};
  const double Ry[9] = {cos(a[1]), 0, sin(a[1]), 0, 1, 0, -sin(a[1]), 0, cos(a[1])};
  const double Rz[9] = {cos(a[2]), -sin(a[2]), 0, sin(a[2]), cos(a[2]), 0, 0, 0, 1};
  double tmp[9], R[9];
  mul3(Ry, Rx, tmp);
  mul3(Rz, tmp, R);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) Rt[3 * i + j] = R[3 * j + i];
}

// Cameras and points of the OpenCV reference below.
const PinholeCam kCams[3] = {
    {0.1, -0.2, 0.3, 5., -3., 800., 50., 640., 512., 2e-5, -3e-9, 1e-5, -2e-5, 1.0, 0.01},
    {-0.4, 0.25, -1.2, -20., 10., 1200., 35., 1000., 700., -4e-5, 1e-8, -3e-5, 2e-5, 1.02, 0.0065},
    {2.5, -0.6, 3.0, 3., 40., 900., 85., 320., 240., 1e-6, 0., 0., 5e-6, 0.98, 0.02}};
const double kPts[5][3] = {{0., 0., 0.}, {10., -20., 5.}, {-35., 12., -8.}, {60., 45., 20.}, {-50., -40., 0.}};

// Generated with opencv-python-headless 4.x:
//   import numpy as np, cv2
//   for c in cams:   # the three kCams rows
//       a1, a2, a3, T1, T2, T3, f, X0, Y0, k1, k2, p1, p2, sx, pix = c
//       R = matrot(a1, a2, a3)  # the rotation table of the pinhole model
//       rvec, _ = cv2.Rodrigues(R)
//       K = np.array([[f*sx/pix, 0, X0], [0, f/pix, Y0], [0, 0, 1.]])
//       # our distortion is subtracted from the point seen at scale f, so
//       # OpenCV's normalised coefficients are -k1 f^2, -k2 f^4, -p1 f, -p2 f
//       dist = np.array([-k1*f**2, -k2*f**4, -p1*f, -p2*f])
//       img, _ = cv2.projectPoints(pts, rvec, np.array([T1, T2, T3]), K, dist)
const double kOpenCv[3][5][2] = {
    {{671.25069043134113, 493.2496123036953}, {699.30713103188771, 359.86413473534651},
     {477.43270843917168, 628.24541830266082}, {1126.6962196752088, 653.1979011237479},
     {312.18421903848736, 357.65195665705062}},
    {{908.45490844552614, 744.87635364032781}, {1001.5209093002163, 735.04863253907206},
     {807.87982012359498, 650.92063209495007}, {802.92983185164371, 1007.8005388063785},
     {993.33127192282518, 480.5355202446728}},
    {{333.87957853398507, 428.88564279252404}, {297.86014091304969, 394.73457246406713},
     {448.09778120014533, 374.61529788591508}, {182.67000399178622, 763.91465778277234},
     {503.016132782657, 181.88188236463012}}};

TEST(MapFunPinhole, DocumentedCameraAndOrientationSign) {
  PinholeCam c{0, 0, 0, 0, 0, 1000, 50, 0, 0, 0, 0, 0, 0, 1, 0.01};
  std::vector<double> k = PinholeConstants(c);
  double X, Y;
  EXPECT_EQ(0, TsaiHeiMatRot(1, 2, 0, &X, &Y, k.data()));
  EXPECT_NEAR(5.0, X, 1e-12);
  EXPECT_NEAR(10.0, Y, 1e-12);

  double Xp, Yp, Xm, Ym;
  TsaiHeiMatRot(1, 2, -10, &Xp, &Yp, k.data());
  std::vector<double> km = PinholeConstants(c, -1);
  TsaiHeiMatRot(1, 2, 10, &Xm, &Ym, km.data());
  EXPECT_EQ(Xp, Xm);
  EXPECT_EQ(Yp, Ym);
  EXPECT_NE(Xp, X);  // z matters at all, so the sign test is not vacuous
}

TEST(MapFunPinhole, MatchesOpenCvProjectPoints) {
  for (int ic = 0; ic < 3; ic++) {
    std::vector<double> k = PinholeConstants(kCams[ic]);
    for (int p = 0; p < 5; p++) {
      double X, Y;
      TsaiHeiMatRot(kPts[p][0], kPts[p][1], kPts[p][2], &X, &Y, k.data());
      EXPECT_NEAR(kOpenCv[ic][p][0], X, 1e-9) << "camera " << ic << " point " << p;
      EXPECT_NEAR(kOpenCv[ic][p][1], Y, 1e-9) << "camera " << ic << " point " << p;
    }
  }
}

// Random cameras against the normalised-coordinate form of the same lens
// model (OpenCV's convention), built here from elementary rotations.
TEST(MapFunPinhole, RandomCamerasMatchNormalisedForm) {
  std::mt19937 gen(18);
  std::uniform_real_distribution<double> U(-1, 1);
  for (int trial = 0; trial < 50; trial++) {
    PinholeCam c{U(gen) * 3, U(gen) * 1.4, U(gen) * 3, U(gen) * 50, U(gen) * 50, 800 + 400 * U(gen),
          50 + 30 * U(gen), 500 + 100 * U(gen), 400 + 100 * U(gen), 3e-5 * U(gen), 1e-8 * U(gen),
          3e-5 * U(gen), 3e-5 * U(gen), 1 + 0.05 * U(gen), 0.01 + 0.005 * U(gen)};
    std::vector<double> k = PinholeConstants(c);
    const double ang[3] = {c.a1, c.a2, c.a3};
    double R[9];
    elementaryRot(ang, R);
    for (int p = 0; p < 10; p++) {
      const double w[3] = {60 * U(gen), 60 * U(gen), 20 * U(gen)};
      double pc[3];
      for (int i = 0; i < 3; i++) pc[i] = R[3 * i] * w[0] + R[3 * i + 1] * w[1] + R[3 * i + 2] * w[2];
      pc[0] += c.T1; pc[1] += c.T2; pc[2] += c.T3;
      const double xn = pc[0] / pc[2], yn = pc[1] / pc[2], r2 = xn * xn + yn * yn;
      const double K1 = -c.k1 * c.f * c.f, K2 = -c.k2 * pow(c.f, 4), P1 = -c.p1 * c.f, P2 = -c.p2 * c.f;
      const double radial = 1 + K1 * r2 + K2 * r2 * r2;
      const double xd = xn * radial + 2 * P1 * xn * yn + P2 * (r2 + 2 * xn * xn);
      const double yd = yn * radial + P1 * (r2 + 2 * yn * yn) + 2 * P2 * xn * yn;
      const double Xe = c.f * c.sx / c.pix * xd + c.X0, Ye = c.f / c.pix * yd + c.Y0;
      double X, Y;
      TsaiHeiMatRot(w[0], w[1], w[2], &X, &Y, k.data());
      EXPECT_NEAR(Xe, X, 1e-9);
      EXPECT_NEAR(Ye, Y, 1e-9);
    }
  }
}

TEST(MapFunPinhole, AffineSensorTerms) {
  // Without lens distortion b1 scales x up and y down, b2 shears.
  PinholeCam c{0.2, -0.1, 0.4, 3, -2, 900, 40, 100, 200, 0, 0, 0, 0, 1.03, 0.01};
  const double b1 = 0.002, b2 = -0.003;
  std::vector<double> k = PinholeConstants(c, 1, b1, b2);
  const double ang[3] = {c.a1, c.a2, c.a3};
  double R[9];
  elementaryRot(ang, R);
  const double w[3] = {12, -7, 3};
  double pc[3];
  for (int i = 0; i < 3; i++) pc[i] = R[3 * i] * w[0] + R[3 * i + 1] * w[1] + R[3 * i + 2] * w[2];
  pc[0] += c.T1; pc[1] += c.T2; pc[2] += c.T3;
  const double xi = c.f * pc[0] / pc[2], yi = c.f * pc[1] / pc[2];
  double X, Y;
  TsaiHeiMatRot(w[0], w[1], w[2], &X, &Y, k.data());
  EXPECT_NEAR(((1 + b1) * xi + b2 * yi) * c.sx / c.pix + c.X0, X, 1e-9);
  EXPECT_NEAR(((1 - b1) * yi + b2 * xi) / c.pix + c.Y0, Y, 1e-9);
}

TEST(MapFunPinhole, VariantsMapIdentically) {
  for (const PinholeCam &c : kCams) {
    std::vector<double> k = PinholeConstants(c, 1, 1e-3, -2e-3);
    for (const auto &p : kPts) {
      double X, Y, X2, Y2, X3, Y3;
      TsaiHeiMatRot(p[0], p[1], p[2], &X, &Y, k.data());
      TsaiHei(p[0], p[1], p[2], &X2, &Y2, k.data());
      const double scale = DiamTsaiHeiMatRot(p[0], p[1], p[2], &X3, &Y3, k.data());
      EXPECT_EQ(X, X2);
      EXPECT_EQ(Y, Y2);
      EXPECT_EQ(X, X3);
      EXPECT_EQ(Y, Y3);
      const double *R = k.data() + 19;
      const double zc = R[6] * p[0] + R[7] * p[1] + R[8] * p[2] + c.T3;
      EXPECT_NEAR(c.f / zc, scale, 1e-15);
    }
  }
}

// The many-point form used to de-warp whole images: every point bit for bit
// as the one-point function, for both orientation signs and odd lengths (the
// vector loop's tail); models without such a form get none.
TEST(MapFunPinhole, RowFormMapsEveryPointIdentically) {
  const fptrMappRow picked = MappRowFunction(TsaiHeiMatRot);
  ASSERT_TRUE(picked == TsaiHeiMatRotRow || picked == TsaiHeiMatRotRowAvx2);
  std::vector<fptrMappRow> rows = {TsaiHeiMatRotRow};
  if (getCPUInfo_AVX2()) rows.push_back(TsaiHeiMatRotRowAvx2);
  EXPECT_EQ(MappRowFunction(PGen), nullptr);
  EXPECT_EQ(MappRowFunction(TsaiHei), nullptr);
  EXPECT_EQ(MappRowFunction(nullptr), nullptr);
  std::mt19937 g(5);
  std::uniform_real_distribution<double> u(-60, 60), uz(-2, 2);
  for (const PinholeCam &c : kCams)
    for (double sign : {1.0, -1.0}) {
      std::vector<double> k = PinholeConstants(c, sign, 1e-3, -2e-3);
      const int n = 37;
      std::vector<double> x(n), y(n), z(n), X(n), Y(n);
      for (int i = 0; i < n; i++) x[i] = u(g), y[i] = u(g), z[i] = uz(g);
      for (fptrMappRow row : rows) {
        row(n, x.data(), y.data(), z.data(), X.data(), Y.data(), k.data());
        for (int i = 0; i < n; i++) {
          double Xp, Yp;
          TsaiHeiMatRot(x[i], y[i], z[i], &Xp, &Yp, k.data());
          EXPECT_EQ(X[i], Xp) << i;
          EXPECT_EQ(Y[i], Yp) << i;
        }
      }
    }
}

TEST(MapFunPinhole, SinglePrecisionTwinTracksDouble) {
  for (const PinholeCam &c : kCams) {
    std::vector<double> k = PinholeConstants(c, 1, 1e-3, -2e-3);
    std::vector<float> kf = ToFloat(k);
    FInitTsaiHeiMatRot(kf.data());
    for (int i = 19; i < 28; i++) EXPECT_NEAR(k[i], kf[i], 1e-6);
    for (const auto &p : kPts) {
      double X, Y;
      float Xf, Yf;
      TsaiHeiMatRot(p[0], p[1], p[2], &X, &Y, k.data());
      EXPECT_EQ(0, FTsaiHeiMatRot((float)p[0], (float)p[1], (float)p[2], &Xf, &Yf, kf.data()));
      EXPECT_NEAR(X, Xf, 2e-3);
      EXPECT_NEAR(Y, Yf, 2e-3);
    }
  }
}

// Rotation matrices: SciPy reference, generated with
//   from scipy.spatial.transform import Rotation
//   Rotation.from_euler('ZYX', [a3, a2, a1]).as_matrix().T.ravel()
TEST(MapFunPinhole, MatRotMatchesScipyAndElementaryProduct) {
  const double angles[3][3] = {{0.1, -0.2, 0.3}, {-2.0, 1.2, 2.9}, {3.0, -1.4, -0.5}};
  const double scipy[3][9] = {
      {0.93629336358419935, 0.28962947762551561, 0.19866933079506124, -0.31299182578546803,
       0.94470248599489437, 0.097843395007255723, -0.15934507930797789, -0.15379199798896423,
       0.97517032720181607},
      {-0.35183422041439694, 0.086693849694029101, -0.93203908596722629, 0.92245061746803869,
       0.20129718467816574, -0.32949097373597158, 0.15905200306260792, -0.97568623023279033,
       -0.15079403322379378},
      {0.14916020070358044, -0.081486589029965528, 0.98544972998846014, -0.59667017379760934,
       -0.80212803641191566, 0.02398576457599455, 0.78850233875772258, -0.59156618311920595,
       -0.16826619613985416}};
  for (int t = 0; t < 3; t++) {
    double R[9], E[9];
    EXPECT_EQ(0, MatRot(R, angles[t]));
    elementaryRot(angles[t], E);
    for (int i = 0; i < 9; i++) {
      EXPECT_NEAR(scipy[t][i], R[i], 1e-15);
      EXPECT_NEAR(E[i], R[i], 1e-15);
    }
    float Rf[9];
    const float af[3] = {(float)angles[t][0], (float)angles[t][1], (float)angles[t][2]};
    FMatRot(Rf, af);
    for (int i = 0; i < 9; i++) EXPECT_NEAR(R[i], Rf[i], 1e-6);
  }
}

TEST(MapFunPinhole, InvMatRotRoundTrip) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> U(-1, 1);
  for (int t = 0; t < 200; t++) {
    const double a[3] = {M_PI * U(gen), 1.5 * U(gen), M_PI * U(gen)};
    double R[9], b[3];
    MatRot(R, a);
    EXPECT_EQ(0, InvMatRot(R, b));
    for (int i = 0; i < 3; i++) EXPECT_NEAR(a[i], b[i], 1e-12);
    float Rf[9], bf[3];
    const float af[3] = {(float)a[0], (float)a[1], (float)a[2]};
    FMatRot(Rf, af);
    FInvMatRot(Rf, bf);
    // Near +-pi the float angle may wrap to the other end.
    for (int i = 0; i < 3; i++) EXPECT_NEAR(0.0, std::remainder(af[i] - bf[i], 2 * M_PI), 2e-3);
  }
  // A vertical optical axis: a2 = pi/2 must not turn into NaN.
  const double a[3] = {0, M_PI / 2, 0};
  double R[9], b[3];
  MatRot(R, a);
  R[2] = -1.0000000000000002;  // what rounding can leave in a computed rotation
  InvMatRot(R, b);
  EXPECT_DOUBLE_EQ(M_PI / 2, b[1]);
}

// Scheimpflug geometry: the real sensor lies a distance f behind the
// projection centre and passes through the line L where the lens plane zc = 0
// meets the world plane z = 0. The model works on the upright image, the point
// reflection of that sensor through the centre: a plane through (0, 0, f) and
// through -L. Its in-plane axes are the images of x and y under the rotation
// about the tilt axis that brings it there; a ray's intersection with it, in
// those axes, is the image point (no distortion, no affine terms).
void scheimpflugOracle(const std::vector<double> &k, const double w[3], double *X, double *Y) {
  double R[9];
  elementaryRot(k.data() + 2, R);
  const double T[3] = {k[5], k[6], k[7]}, f = k[8];
  double pc[3];
  for (int i = 0; i < 3; i++) pc[i] = R[3 * i] * w[0] + R[3 * i + 1] * w[1] + R[3 * i + 2] * w[2] + T[i];
  // Normal of the plane z = 0 in camera axes is the third column of R.
  const double nrm[3] = {R[2], R[5], R[8]};
  // The common line lies in zc = 0 along e3 x nrm; m is perpendicular to it.
  double nx = -nrm[1], ny = nrm[0];
  const double len = std::hypot(nx, ny);
  nx /= len; ny /= len;
  const double mx = -ny, my = nx;
  const double lambda = (nrm[0] * T[0] + nrm[1] * T[1] + nrm[2] * T[2]) / (nrm[0] * mx + nrm[1] * my);
  // Sensor normal (sin(al) ny, -sin(al) nx, cos(al)) must be orthogonal to
  // -lambda m - f e3.
  const double al = std::atan(f / lambda);
  const double ca = cos(al), sa = sin(al);
  // Rodrigues rotation about (nx, ny, 0): first two columns.
  const double q1[3] = {ca + (1 - ca) * nx * nx, (1 - ca) * nx * ny, -sa * ny};
  const double q2[3] = {(1 - ca) * nx * ny, ca + (1 - ca) * ny * ny, sa * nx};
  // Solve t pc - a q1 - b q2 = f e3 by Cramer's rule.
  auto det = [](const double *c0, const double *c1, const double *c2) {
    return c0[0] * (c1[1] * c2[2] - c1[2] * c2[1]) - c1[0] * (c0[1] * c2[2] - c0[2] * c2[1]) +
           c2[0] * (c0[1] * c1[2] - c0[2] * c1[1]);
  };
  const double mq1[3] = {-q1[0], -q1[1], -q1[2]}, mq2[3] = {-q2[0], -q2[1], -q2[2]};
  const double rhs[3] = {0, 0, f};
  const double D = det(pc, mq1, mq2);
  const double a = det(pc, rhs, mq2) / D, b = det(pc, mq1, rhs) / D;
  *X = a * k[17] / k[18] + k[9];
  *Y = b / k[18] + k[10];
}

TEST(MapFunPinhole, ScheimpflugMatchesTiltedSensorGeometry) {
  const PinholeCam cams[3] = {{0.35, 0.0, 0.1, 2, -5, 700, 60, 512, 384, 0, 0, 0, 0, 1.0, 0.01},
                       {-0.2, 0.4, -0.3, -10, 20, 900, 100, 800, 600, 0, 0, 0, 0, 1.01, 0.0065},
                       {0.05, -0.3, 2.0, 15, 5, 1100, 85, 300, 250, 0, 0, 0, 0, 0.99, 0.012}};
  for (const PinholeCam &c : cams) {
    std::vector<double> k = PinholeConstants(c);
    k.resize(19);
    for (const auto &p : kPts) {
      double X, Y, Xe, Ye;
      EXPECT_EQ(0, TsaiModScheimfplug(p[0], p[1], p[2], &X, &Y, k.data()));
      scheimpflugOracle(k, p, &Xe, &Ye);
      EXPECT_NEAR(Xe, X, 1e-8);
      EXPECT_NEAR(Ye, Y, 1e-8);
    }
  }
}

TEST(MapFunPinhole, ScheimpflugTendsToPinholeAndTwinTracks) {
  PinholeCam c = kCams[0];
  c.a2 = 0;
  double prev = 1e300;
  for (double a1 : {1e-1, 1e-2, 1e-3, 1e-4, 1e-6}) {
    c.a1 = a1;
    std::vector<double> k = PinholeConstants(c);
    double maxDiff = 0;
    for (const auto &p : kPts) {
      double X, Y, Xs, Ys;
      TsaiHeiMatRot(p[0], p[1], p[2], &X, &Y, k.data());
      TsaiModScheimfplug(p[0], p[1], p[2], &Xs, &Ys, k.data());
      maxDiff = std::max(maxDiff, std::max(std::fabs(X - Xs), std::fabs(Y - Ys)));

      std::vector<float> kf = ToFloat(k);
      float Xf, Yf;
      FTsaiModScheimfplug((float)p[0], (float)p[1], (float)p[2], &Xf, &Yf, kf.data());
      EXPECT_NEAR(Xs, Xf, 1e-3);
      EXPECT_NEAR(Ys, Yf, 1e-3);
    }
    EXPECT_LT(maxDiff, prev);
    prev = maxDiff;
  }
  EXPECT_LT(prev, 1e-6);
}

TEST(MapFunPinhole, ScheimpflugWithoutTiltAxisIsThePinhole) {
  for (const PinholeCam &base : kCams) {
    PinholeCam c = base;
    c.a1 = 0;
    c.a2 = 0;
    std::vector<double> k = PinholeConstants(c, 1, 1e-3, 2e-3);
    std::vector<float> kf = ToFloat(k);
    FInitTsaiHeiMatRot(kf.data());
    for (const auto &p : kPts) {
      double X, Y, Xs, Ys;
      TsaiHeiMatRot(p[0], p[1], p[2], &X, &Y, k.data());
      TsaiModScheimfplug(p[0], p[1], p[2], &Xs, &Ys, k.data());
      ASSERT_TRUE(std::isfinite(Xs) && std::isfinite(Ys));
      EXPECT_NEAR(X, Xs, 1e-9);
      EXPECT_NEAR(Y, Ys, 1e-9);
      float Xf, Yf, Xfs, Yfs;
      FTsaiHeiMatRot((float)p[0], (float)p[1], (float)p[2], &Xf, &Yf, kf.data());
      FTsaiModScheimfplug((float)p[0], (float)p[1], (float)p[2], &Xfs, &Yfs, kf.data());
      ASSERT_TRUE(std::isfinite(Xfs) && std::isfinite(Yfs));
      EXPECT_NEAR(Xf, Xfs, 1e-3);
      EXPECT_NEAR(Yf, Yfs, 1e-3);
    }
  }
}

// Older Tsai layout: the ideal point is the distorted one times
// 1 + kappa1 rd^2 + kappa2 rd^4, which the result must satisfy.
TEST(MapFunPinhole, TsaiHeiComeTomoInvertsRadialDistortion) {
  struct Case {
    double k1, k2;
    bool iterates;
  } cases[] = {{0, 0, false}, {2e-3, 0, true}, {-1.5e-3, 1e-6, true}};
  const double w[3] = {30, -20, 4};
  for (const Case &cs : cases) {
    std::vector<double> c(15, 0.0);
    c[2] = 0.1; c[3] = -0.05; c[4] = 0.2;
    c[5] = 4; c[6] = -6; c[7] = 500;
    c[8] = 25; c[9] = 320; c[10] = 240;
    c[11] = cs.k1; c[12] = 100; c[13] = cs.k2; c[14] = 98;
    const int steps = TsaiHeiComeTomo(c.data(), w[0], w[1], w[2]);
    EXPECT_LE(steps, 30);
    EXPECT_EQ(cs.iterates, steps > 0);
    double R[9];
    const double ang[3] = {0.1, -0.05, 0.2};
    elementaryRot(ang, R);
    double pc[3];
    for (int i = 0; i < 3; i++) pc[i] = R[3 * i] * w[0] + R[3 * i + 1] * w[1] + R[3 * i + 2] * w[2];
    const double xu = 25 * (pc[0] + 4) / (pc[2] + 500), yu = 25 * (pc[1] - 6) / (pc[2] + 500);
    const double xd = (c[0] - 320) / 100, yd = (c[1] - 240) / 98;
    const double rd2 = xd * xd + yd * yd;
    const double factor = 1 + cs.k1 * rd2 + cs.k2 * rd2 * rd2;
    EXPECT_NEAR(xu, xd * factor, 1e-12);
    EXPECT_NEAR(yu, yd * factor, 1e-12);
  }
}

}  // namespace
