// Direct linear transformation and its conversion into pinhole constants:
// against numpy.linalg.lstsq and against known synthetic cameras.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/CalibDLT.h"
#include "support/synth_camera.h"

namespace {

struct Pts {
  std::vector<double> x, y, z, X, Y;
  int n() const { return static_cast<int>(x.size()); }
};

// Dots of a W x W grid (pitch 10 mm) on the planes z = zs, seen by camera k.
Pts GridPoints(const std::vector<double> &k, const std::vector<double> &zs, int W = 9,
               double zSign = 1) {
  Pts p;
  std::vector<double> c = k;
  for (double z : zs)
    for (int i = 0; i < W; ++i)
      for (int j = 0; j < W; ++j) {
        const double x = (i - W / 2) * 10.0, y = (j - W / 2) * 10.0;
        double X, Y;
        TsaiHeiMatRot(x, y, z, &X, &Y, c.data());
        p.x.push_back(x);
        p.y.push_back(y);
        p.z.push_back(zSign * z);
        p.X.push_back(X);
        p.Y.push_back(Y);
      }
  return p;
}

}  // namespace

// The 2n x 11 least-squares system solved by NumPy. Points and reference:
//   i = np.arange(40); x = ((i*7)%11-5)*6.; y = ((i*5)%13-6)*5.; z = ((i*3)%5-2)*4.
//   den = 1+0.001*x-0.0005*y+0.002*z
//   X = (500+4*x+0.3*y+1.5*z)/den+0.5*np.sin(1.3*i); Y = (380-0.2*x+4.1*y+0.8*z)/den+0.5*np.cos(0.7*i)
//   A (rows [x y z 1 0 0 0 0 -Xx -Xy -Xz] = X, [0 0 0 0 x y z 1 -Yx -Yy -Yz] = Y)
//   L = np.linalg.lstsq(A, b, rcond=None)[0]
TEST(CalDLT, EqualsNumpyLeastSquares) {
  const double ref[11] = {3.9801607100679299,     0.30032202298244021,   1.4509382848159738,
                          499.94211682921292,     -0.2162491209261439,   4.1006568743744785,
                          0.77805746478889259,    380.02500469537426,    0.00095662289470526513,
                          -0.00049493867137101,   0.0019555005814195108};
  Pts p;
  for (int i = 0; i < 40; ++i) {
    const double x = ((i * 7) % 11 - 5) * 6.0, y = ((i * 5) % 13 - 6) * 5.0,
                 z = ((i * 3) % 5 - 2) * 4.0;
    const double den = 1 + 0.001 * x - 0.0005 * y + 0.002 * z;
    p.x.push_back(x);
    p.y.push_back(y);
    p.z.push_back(z);
    p.X.push_back((500 + 4 * x + 0.3 * y + 1.5 * z) / den + 0.5 * std::sin(1.3 * i));
    p.Y.push_back((380 - 0.2 * x + 4.1 * y + 0.8 * z) / den + 0.5 * std::cos(0.7 * i));
  }
  double L[12];
  ASSERT_EQ(0, CalDLT(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), L, p.n(),
                      nullptr));
  double d2 = 0, r2 = 0;
  for (int i = 0; i < 11; ++i) {
    d2 += (L[i] - ref[i]) * (L[i] - ref[i]);
    r2 += ref[i] * ref[i];
  }
  EXPECT_LT(std::sqrt(d2 / r2), 1e-9);
  // A caller's matrix is used and gives the same result.
  std::vector<double> m(121);
  std::vector<double *> rows(11);
  for (int i = 0; i < 11; ++i) rows[i] = &m[11 * i];
  double L2[12];
  ASSERT_EQ(0, CalDLT(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), L2, p.n(),
                      rows.data()));
  for (int i = 0; i < 11; ++i) EXPECT_EQ(L[i], L2[i]);
}

// Exact dots of a camera with x scale 1 and no distortion: the conversion
// recovers every constant; the same camera through a mirrored z axis gives the
// sign -1 and the same constants.
TEST(CalDLT, RecoversKnownPinholeAndMirroredHandedness) {
  SynthPinhole cam;
  cam.b1 = 3e-3;
  cam.b2 = -2e-3;
  const std::vector<double> k = cam.Row();
  for (int mirrored = 0; mirrored < 2; ++mirrored) {
    SCOPED_TRACE(mirrored);
    // Mirrored: the world points carry -z; the model negates z back (sign -1).
    const Pts p = GridPoints(k, {-10, 0, 10}, 9, mirrored ? -1 : 1);
    double L[12];
    ASSERT_EQ(0, CalDLT(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), L, p.n(),
                        nullptr));
    std::vector<double> out(28, 0.0);
    out[17] = 1.0;
    out[18] = cam.pix;
    out[13] = out[14] = out[15] = out[16] = 7.0;  // must be cleared
    EXPECT_EQ(mirrored ? -1 : 1, DLT_To_Tsai(L, out.data() + 2, 0));
    for (int i = 2; i <= 4; ++i) EXPECT_NEAR(out[i], k[i], 1e-9) << i;
    for (int i = 5; i <= 7; ++i) EXPECT_NEAR(out[i], k[i], 1e-6) << i;
    EXPECT_NEAR(out[8] / k[8], 1.0, 1e-9);
    EXPECT_NEAR(out[9], k[9], 1e-6);
    EXPECT_NEAR(out[10], k[10], 1e-6);
    EXPECT_NEAR(out[11], k[11], 1e-9);
    EXPECT_NEAR(out[12], k[12], 1e-9);
    for (int i = 13; i <= 16; ++i) EXPECT_EQ(0.0, out[i]);
  }
}

TEST(CalDLT, ConversionKeepsDistortionOnRequestAndReadsCylinderSlots) {
  SynthPinhole cam;
  const std::vector<double> k = cam.Row();
  const Pts p = GridPoints(k, {-5, 5});
  double L[12], L2[12];
  ASSERT_EQ(0, CalDLT(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), L, p.n(),
                      nullptr));
  for (int i = 0; i < 12; ++i) L2[i] = L[i];
  std::vector<double> pin(28, 0.0), cyl(28, 0.0);
  pin[17] = 1.0;
  pin[18] = 0.01;
  pin[13] = 1e-4;
  pin[16] = 2e-5;
  // Cylinder layout: x scale and pixel size in 26, 27; 17, 18 are wall data.
  cyl[17] = 123.0;
  cyl[18] = 45.0;
  cyl[26] = 1.0;
  cyl[27] = 0.01;
  DLT_To_Tsai(L, pin.data() + 2, 2);
  DLT_To_Tsai(L2, cyl.data() + 2, 1);
  EXPECT_EQ(1e-4, pin[13]);
  EXPECT_EQ(2e-5, pin[16]);
  EXPECT_NEAR(pin[8], cam.f, 1e-9 * cam.f);
  EXPECT_NEAR(cyl[8], cam.f, 1e-9 * cam.f);
  EXPECT_EQ(123.0, cyl[17]);
  EXPECT_EQ(45.0, cyl[18]);
}

// Point sets the DLT cannot use: none, too few, all on one plane (also a
// tilted one, which the normal equations alone do not see as singular).
TEST(CalDLT, RefusesDegeneratePointSets) {
  SynthPinhole cam;
  const std::vector<double> k = cam.Row();
  Pts tilted = GridPoints(k, {0});
  // Tilt the plane: z = 0.3 x - 0.2 y + 40, and give its true image points.
  std::vector<double> c = k;
  for (int i = 0; i < tilted.n(); ++i) {
    tilted.z[i] = 0.3 * tilted.x[i] - 0.2 * tilted.y[i] + 40;
    TsaiHeiMatRot(tilted.x[i], tilted.y[i], tilted.z[i], &tilted.X[i], &tilted.Y[i], c.data());
  }
  double L[12];
  EXPECT_EQ(-2, CalDLT(nullptr, nullptr, nullptr, nullptr, nullptr, L, 0, nullptr));
  EXPECT_EQ(-2, CalDLT(tilted.x.data(), tilted.y.data(), tilted.z.data(), tilted.X.data(),
                       tilted.Y.data(), L, tilted.n(), nullptr));
  const Pts two = GridPoints(k, {-5, 5}, 2);  // 4 dots per plane: 8 usable, 5 too few
  EXPECT_EQ(0, CalDLT(two.x.data(), two.y.data(), two.z.data(), two.X.data(), two.Y.data(), L,
                      two.n(), nullptr));
  EXPECT_EQ(-2, CalDLT(two.x.data(), two.y.data(), two.z.data(), two.X.data(), two.Y.data(), L, 5,
                       nullptr));
  std::vector<double> cc = DistortedCamera().Row();
  EXPECT_EQ(-2, CalDLTDist(tilted.x.data(), tilted.y.data(), tilted.z.data(), tilted.X.data(),
                           tilted.Y.data(), L, cc.data() + 2, 0, tilted.n(), nullptr));
}

TEST(CalDLTDist, UndistortionInvertsTheModelAndZeroDistortionIsPlainDLT) {
  const SynthPinhole cam = DistortedCamera();
  std::vector<double> k = cam.Row();
  // Image points of the model with distortion, undistorted, must equal the
  // model's image points with the distortion switched off.
  std::vector<double> nd = k;
  nd[13] = nd[14] = nd[15] = nd[16] = 0;
  double worst = 0;
  for (int i = -7; i <= 7; ++i)
    for (int j = -7; j <= 7; ++j) {
      double X, Y, Xn, Yn, Xu, Yu;
      TsaiHeiMatRot(i * 10.0, j * 10.0, 3.0, &X, &Y, k.data());
      TsaiHeiMatRot(i * 10.0, j * 10.0, 3.0, &Xn, &Yn, nd.data());
      UndistortPoint(X, Y, k.data() + 2, 0, &Xu, &Yu);
      worst = std::fmax(worst, std::hypot(Xu - Xn, Yu - Yn));
    }
  EXPECT_LT(worst, 1e-10);
  double Xu, Yu;
  UndistortPoint(cam.X0, cam.Y0, k.data() + 2, 0, &Xu, &Yu);
  EXPECT_EQ(cam.X0, Xu);
  EXPECT_EQ(cam.Y0, Yu);

  const Pts p = GridPoints(nd, {-5, 0, 5});
  double L[12], Ld[12];
  ASSERT_EQ(0, CalDLT(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), L, p.n(),
                      nullptr));
  ASSERT_EQ(0, CalDLTDist(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), Ld,
                          nd.data() + 2, 0, p.n(), nullptr));
  for (int i = 0; i < 11; ++i) EXPECT_NEAR(Ld[i], L[i], 1e-12 * (1 + std::fabs(L[i]))) << i;
}

TEST(DLTToRational, CoefficientLayouts) {
  double L[11];
  for (int i = 0; i < 11; ++i) L[i] = i + 1;
  double cx[19], cy[19];
  DLT_To_R11(L, cx, cy);
  const double ex[7] = {4, 1, 2, 3, 9, 10, 11}, ey[7] = {8, 5, 6, 7, 9, 10, 11};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(ex[i], cx[i]);
    EXPECT_EQ(ey[i], cy[i]);
  }
  for (double &v : cx) v = -1;
  DLT_To_R22(L, cx, cy);
  for (int i = 0; i < 19; ++i) {
    const int src = i == 0 ? 3 : (i <= 3 ? i - 1 : (i >= 10 && i <= 12 ? i - 2 : -1));
    EXPECT_EQ(src < 0 ? 0.0 : L[src], cx[i]) << i;
  }
  EXPECT_EQ(8, cy[0]);
  EXPECT_EQ(5, cy[1]);
}
