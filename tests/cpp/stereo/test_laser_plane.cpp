// The laser-plane fit of the classic disparity and the plane heights of its
// statistics, on the rig of stereo_rig.h: the mean disparity that a known
// sheet z = a + b x + c y shows over the assumed plane z = 0 is computed with
// the test's own pinhole (lines of sight through the projection centres), and
// the fit must give the sheet back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/all_deall.h"
#include "piv/PivStat.h"
#include "stereo/StereoJobs.h"
#include "stereo_rig.h"

namespace {

// Statistics grid of nx x ny points at the rectified pixel centres
// (x = c - 0.5, y = r - 0.5), with u, v and the z layer; released on
// destruction.
struct Griglia {
  StatVar st{};
  Griglia(int nx, int ny) {
    st.nx = nx;
    st.ny = ny;
    st.flags = STAT_Z;
    for (float ***m : {&st.x, &st.y, &st.u, &st.v, &st.z})
      *m = static_cast<float **>(AmallocCore(1, sizeof(float), nullptr, 2, ny + 1, nx + 1));
    for (int r = 1; r <= ny; r++)
      for (int c = 1; c <= nx; c++) {
        st.x[r][c] = c - 0.5f;
        st.y[r][c] = r - 0.5f;
      }
  }
  ~Griglia() {
    for (float **m : {st.x, st.y, st.u, st.v, st.z}) handmade_aligned_free(m);
  }
};

// A rig record on the plane z = 0 with a rectified grid of 1 mm pixels whose
// corner is (-16, -16).
void Geometria(datiproc &dp, int W, int H) {
  dp.RisxRadd = dp.RisyRadd = 1.0f;
  dp.xinf = dp.yinf = -16.0f;
  dp.ImgWRad = W;
  dp.ImgHRad = H;
  dp.xsup = dp.xinf + W;
  dp.ysup = dp.yinf + H;
}

// x tangent (dx/dz) of camera k's line of sight through P.
double Tangente(int k, const double P[3]) {
  double C[3];
  rig::Camera(k).Centro(C);
  return (P[0] - C[0]) / (P[2] - C[2]);
}

// Mean disparity (camera 1 minus camera 0, rectified pixels) that the sheet
// shows at every grid point over the plane z = 0.
void DisparitaDelFoglio(const datiproc &dp, StatVar &st, double a, double b, double c) {
  for (int r = 1; r <= st.ny; r++)
    for (int k = 1; k <= st.nx; k++) {
      const double x = st.x[r][k] * dp.RisxRadd + dp.xinf, y = st.y[r][k] * dp.RisyRadd + dp.yinf;
      const double P[3] = {x, y, a + b * x + c * y};
      st.u[r][k] = static_cast<float>((Tangente(0, P) - Tangente(1, P)) * P[2] / dp.RisxRadd);
    }
}

// A 32 x 32 grid: the sheet comes back within 1e-4. The slope b = 0.05 would
// be off by b / 31 with the pixel-edge mapping (x - 0.5) / (W - 1).
TEST(TrovaPianoLaser, RecoversAKnownSheet) {
  rig::Rig R;
  Geometria(R.dp, 32, 32);
  Griglia G(32, 32);
  DisparitaDelFoglio(R.dp, G.st, 0.8, 0.05, -0.03);
  ASSERT_EQ(TrovaPianoLaser(&R.dp, &G.st), 0);
  EXPECT_NEAR(R.dp.PianoLaser[0], 0.8, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[1], 0.05, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[2], -0.03, 1e-4);

  ASSERT_EQ(StatZeta(&R.dp, &G.st), 0);
  for (int r = 1; r <= 32; r++)
    for (int k = 1; k <= 32; k++) {
      const double x = k - 0.5 - 16, y = r - 0.5 - 16;
      ASSERT_NEAR(G.st.z[r][k], 0.8 + 0.05 * x - 0.03 * y, 1e-3) << r << "," << k;
    }
}

// From a plane already near the sheet the correction is what remains.
TEST(TrovaPianoLaser, StartsFromThePlaneInUse) {
  rig::Rig R(0.5f, 0.01f, 0.0f);
  Geometria(R.dp, 32, 32);
  Griglia G(32, 32);
  // Disparity of the sheet z = 0.7 + 0.02 x over the plane in use: the
  // height difference seen through the lines of sight at the sheet.
  for (int r = 1; r <= 32; r++)
    for (int k = 1; k <= 32; k++) {
      const double x = k - 0.5 - 16, y = r - 0.5 - 16;
      const double P[3] = {x, y, 0.7 + 0.02 * x};
      const double z0 = 0.5 + 0.01 * x;
      G.st.u[r][k] = static_cast<float>((Tangente(0, P) - Tangente(1, P)) * (P[2] - z0));
    }
  ASSERT_EQ(TrovaPianoLaser(&R.dp, &G.st), 0);
  EXPECT_NEAR(R.dp.PianoLaser[0], 0.7, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[1], 0.02, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[2], 0.0, 1e-4);
}

// A 10 x 10 grid enters the fit with the 9 points of rows and columns 4..6:
// whatever the others hold, the sheet comes back.
TEST(TrovaPianoLaser, UsesOnlyTheInnerPoints) {
  rig::Rig R;
  Geometria(R.dp, 10, 10);
  Griglia G(10, 10);
  DisparitaDelFoglio(R.dp, G.st, 1.0, 0.02, 0.01);
  for (int r = 1; r <= 10; r++)
    for (int k = 1; k <= 10; k++)
      if (r < 4 || r > 6 || k < 4 || k > 6)
        G.st.u[r][k] = (r + k) % 2 ? 1e6f : std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(TrovaPianoLaser(&R.dp, &G.st), 0);
  EXPECT_NEAR(R.dp.PianoLaser[0], 1.0, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[1], 0.02, 1e-4);
  EXPECT_NEAR(R.dp.PianoLaser[2], 0.01, 1e-4);
}

struct CasoPiccolo {
  int nx, ny;
};
void PrintTo(const CasoPiccolo &c, std::ostream *os) { *os << c.nx << "x" << c.ny; }
class TrovaPianoLaserPiccola : public ::testing::TestWithParam<CasoPiccolo> {};

// Grids below 9 rows or 9 columns give collinear points or none: the plane
// is kept and the fit says why.
TEST_P(TrovaPianoLaserPiccola, KeepsThePlane) {
  rig::Rig R(0.25f, 0.0f, 0.0f);
  Geometria(R.dp, GetParam().nx, GetParam().ny);
  Griglia G(GetParam().nx, GetParam().ny);
  DisparitaDelFoglio(R.dp, G.st, 1.0, 0.02, 0.01);
  EXPECT_EQ(TrovaPianoLaser(&R.dp, &G.st), -4020);
  EXPECT_EQ(R.dp.PianoLaser[0], 0.25f);
  EXPECT_EQ(R.dp.PianoLaser[1], 0.0f);
  EXPECT_EQ(R.dp.PianoLaser[2], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Grids, TrovaPianoLaserPiccola,
                         ::testing::Values(CasoPiccolo{20, 8}, CasoPiccolo{8, 20},
                                           CasoPiccolo{6, 6}, CasoPiccolo{1, 1}));

// Identical cameras see every point under the same angle: the heights stay on
// the plane, which comes back finite and unchanged.
TEST(TrovaPianoLaser, IdenticalCamerasKeepAFinitePlane) {
  rig::Rig R(0.3f, 0.01f, -0.02f, true);
  Geometria(R.dp, 16, 16);
  Griglia G(16, 16);
  for (int r = 1; r <= 16; r++)
    for (int k = 1; k <= 16; k++) G.st.u[r][k] = 2.0f;
  ASSERT_EQ(TrovaPianoLaser(&R.dp, &G.st), 0);
  EXPECT_NEAR(R.dp.PianoLaser[0], 0.3, 1e-5);
  EXPECT_NEAR(R.dp.PianoLaser[1], 0.01, 1e-6);
  EXPECT_NEAR(R.dp.PianoLaser[2], -0.02, 1e-6);
}

TEST(TrovaPianoLaser, RefusesMissingRecords) {
  rig::Rig R;
  Griglia G(10, 10);
  StatVar vuota{};
  EXPECT_EQ(TrovaPianoLaser(nullptr, &G.st), -1);
  EXPECT_EQ(TrovaPianoLaser(&R.dp, nullptr), -1);
  EXPECT_EQ(TrovaPianoLaser(&R.dp, &vuota), -1);
  EXPECT_EQ(StatZeta(&R.dp, &vuota), -1);
}

}  // namespace
