// Three components from two rectified fields: a known world displacement seen
// through the rig's two pinholes (the linear line-of-sight model and exact
// ray intersections with the laser plane), flat and tilted planes, results in
// rectified pixels and in world units; identical cameras, validity and peak
// minima, grids that differ, failures while allocating.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>

#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "stereo/stereo.h"
#include "stereo_rig.h"

namespace {

// An empty field of rows x cols vectors at rectified positions x = 16 + 24 (c - 1),
// y = 12 + 24 (r - 1), every vector valid (Info 1), sn 5 and FCl 0.5.
void Campo(OutputVar *f, int rows, int cols) {
  InitOutVar(f);
  f->NRigVet = rows;
  f->NColVet = cols;
  for (Tom_Real **OutputVar::*m : {&OutputVar::u, &OutputVar::v, &OutputVar::sn, &OutputVar::FCl,
                                   &OutputVar::Info, &OutputVar::x, &OutputVar::y})
    f->*m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, rows + 2, cols + 2));
  for (int r = 1; r <= rows; r++)
    for (int c = 1; c <= cols; c++) {
      f->x[r][c] = 16.0f + 24 * (c - 1);
      f->y[r][c] = 12.0f + 24 * (r - 1);
      f->Info[r][c] = 1;
      f->sn[r][c] = 5;
      f->FCl[r][c] = 0.5f;
    }
}

struct Campi {
  OutputVar f[2];
  Campi(int rows = 5, int cols = 6) {
    Campo(&f[0], rows, cols);
    Campo(&f[1], rows, cols);
  }
  ~Campi() { FreeOutVarStereo(&f[0], &f[1]); }
};

constexpr float kRis = 0.25f, kXinf = -20, kYinf = -16;

void Geometria(datiproc &dp) {
  dp.RisxRadd = dp.RisyRadd = kRis;
  dp.xinf = kXinf;
  dp.yinf = kYinf;
}

// In-plane shift (world) that camera cam sees for the displacement D of the
// plane point P: where the line of sight through P + D meets the plane again.
// exact: the ray from the camera centre through P + D; otherwise the line of
// sight through P moved by D (the linear model).
void Spostamento(int cam, const double P[3], const double D[3], const float piano[3], bool exact,
                 double *dx, double *dy) {
  double C[3];
  rig::Camera(cam).Centro(C);
  const double b = piano[1], c = piano[2];
  if (exact) {
    const double d[3] = {P[0] + D[0] - C[0], P[1] + D[1] - C[1], P[2] + D[2] - C[2]};
    const double lam = (piano[0] + b * C[0] + c * C[1] - C[2]) / (d[2] - b * d[0] - c * d[1]);
    *dx = C[0] + lam * d[0] - P[0];
    *dy = C[1] + lam * d[1] - P[1];
    return;
  }
  const double tA = (P[0] - C[0]) / (P[2] - C[2]), tB = (P[1] - C[1]) / (P[2] - C[2]);
  const double t = (D[2] - b * D[0] - c * D[1]) / (1 - b * tA - c * tB);
  *dx = D[0] - t * tA;
  *dy = D[1] - t * tB;
}

// The plane point of field vector (r, c).
void Punto(const OutputVar &f, int r, int c, const float piano[3], double P[3]) {
  P[0] = f.x[r][c] * kRis + kXinf;
  P[1] = f.y[r][c] * kRis + kYinf;
  P[2] = piano[0] + piano[1] * P[0] + piano[2] * P[1];
}

// Fills both fields the way the PIV reports them: rectified pixels, times
// 10000 / dt when the results are in world units.
void Riempi(Campi &F, const datiproc &dp, const double D[3], bool exact, int flagRis, float dt,
            bool soloCam0 = false) {
  const double scala = flagRis == 1 ? 1.0 : 1e4 / dt;
  for (int k = 0; k < 2; k++)
    for (int r = 1; r <= F.f[k].NRigVet; r++)
      for (int c = 1; c <= F.f[k].NColVet; c++) {
        double P[3], dx, dy;
        Punto(F.f[k], r, c, dp.PianoLaser, P);
        Spostamento(soloCam0 ? 0 : k, P, D, dp.PianoLaser, exact, &dx, &dy);
        F.f[k].u[r][c] = static_cast<Tom_Real>(dx / kRis * scala);
        F.f[k].v[r][c] = static_cast<Tom_Real>(dy / kRis * scala);
      }
}

struct Caso {
  const char *name;
  float a, b, c;
  int flagRis;
  bool exact;
  double tol;  // relative to |D|
};
void PrintTo(const Caso &c, std::ostream *os) { *os << c.name; }
class Ricostruzione : public ::testing::TestWithParam<Caso> {};

TEST_P(Ricostruzione, GivesTheKnownWorldDisplacement) {
  const Caso &p = GetParam();
  rig::Rig R(p.a, p.b, p.c);
  Geometria(R.dp);
  Campi F;
  const double D[3] = {0.3, -0.2, 0.35};  // |D| = 0.5 mm
  const float dt = 250;
  Riempi(F, R.dp, D, p.exact, p.flagRis, dt);
  ASSERT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], p.flagRis, 0.0f), 0);
  // FlagRis 1: rectified pixels; otherwise world units x 1000 / dt.
  const double s = p.flagRis == 1 ? 1.0 / kRis : 1000.0 / dt;
  const double norma = 0.5 * s;
  const OutputVar &o = F.f[0];
  for (int r = 1; r <= o.NRigVet; r++)
    for (int c = 1; c <= o.NColVet; c++) {
      EXPECT_NEAR(o.u[r][c], D[0] * s, p.tol * norma) << r << "," << c;
      EXPECT_NEAR(o.v[r][c], D[1] * s, p.tol * norma) << r << "," << c;
      EXPECT_NEAR(o.w[r][c], D[2] * s, p.tol * norma) << r << "," << c;
      const double xp = (16.0 + 24 * (c - 1)), yp = (12.0 + 24 * (r - 1));
      const double xw = xp * kRis + kXinf, yw = yp * kRis + kYinf;
      EXPECT_FLOAT_EQ(o.x[r][c], p.flagRis == 1 ? xp : xw);
      EXPECT_FLOAT_EQ(o.y[r][c], p.flagRis == 1 ? yp : yw);
      EXPECT_NEAR(o.z[r][c], p.a + p.b * xw + p.c * yw, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ricostruzione,
    ::testing::Values(Caso{"FlatLinearPixels", 0, 0, 0, 1, false, 1e-4},
                      Caso{"FlatLinearWorld", 0, 0, 0, 0, false, 1e-4},
                      Caso{"TiltedLinearPixels", 3, 0.12f, -0.07f, 1, false, 1e-4},
                      Caso{"TiltedLinearWorld", 3, 0.12f, -0.07f, 0, false, 1e-4},
                      Caso{"FlatExactPixels", 0, 0, 0, 1, true, 1e-3},
                      Caso{"FlatExactWorld", 0, 0, 0, 0, true, 1e-3},
                      Caso{"TiltedExactPixels", 3, 0.12f, -0.07f, 1, true, 1e-3},
                      Caso{"TiltedExactWorld", 3, 0.12f, -0.07f, 0, true, 1e-3}),
    [](const auto &i) { return std::string(i.param.name); });

// With the y rows scaled by the x resolution, non-square pixels would bias V
// by the ratio of the two: here 0.25 / 0.2.
TEST(Calcolo3C, EachAxisUsesItsOwnResolution) {
  rig::Rig R;
  Geometria(R.dp);
  R.dp.RisyRadd = 0.2f;
  Campi F(3, 3);
  const double D[3] = {0.2, 0.4, -0.1};
  for (int k = 0; k < 2; k++)
    for (int r = 1; r <= 3; r++)
      for (int c = 1; c <= 3; c++) {
        double P[3] = {F.f[k].x[r][c] * kRis + kXinf, F.f[k].y[r][c] * 0.2 + kYinf, 0}, dx, dy;
        Spostamento(k, P, D, R.dp.PianoLaser, false, &dx, &dy);
        F.f[k].u[r][c] = static_cast<Tom_Real>(dx / kRis * 40);  // dt 250
        F.f[k].v[r][c] = static_cast<Tom_Real>(dy / 0.2 * 40);
      }
  ASSERT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 0, 0.0f), 0);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 3; c++) {
      EXPECT_NEAR(F.f[0].u[r][c], D[0] * 4, 2e-4);
      EXPECT_NEAR(F.f[0].v[r][c], D[1] * 4, 2e-4);
      EXPECT_NEAR(F.f[0].w[r][c], D[2] * 4, 2e-4);
    }
}

// Two identical cameras see the same two equations: of all solutions the
// shortest, computed here from the 2 x 3 system M s = m by s = M^T (M M^T)^-1 m.
TEST(Calcolo3C, IdenticalCamerasGiveTheMinimumNormAnswer) {
  rig::Rig R(0, 0, 0, true);
  Geometria(R.dp);
  Campi F(3, 4);
  const double D[3] = {0.3, -0.2, 0.35};
  Riempi(F, R.dp, D, false, 1, 1, true);
  ASSERT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 1, 0.0f), 0);
  double C[3];
  rig::Camera(0).Centro(C);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) {
      double P[3];
      Punto(F.f[1], r, c, R.dp.PianoLaser, P);
      const double tA = (P[0] - C[0]) / (P[2] - C[2]), tB = (P[1] - C[1]) / (P[2] - C[2]);
      const double m0 = (D[0] - tA * D[2]) / kRis, m1 = (D[1] - tB * D[2]) / kRis;
      const double g00 = 1 + tA * tA, g01 = tA * tB, g11 = 1 + tB * tB;
      const double det = g00 * g11 - g01 * g01;
      const double l0 = (g11 * m0 - g01 * m1) / det, l1 = (g00 * m1 - g01 * m0) / det;
      EXPECT_NEAR(F.f[0].u[r][c], l0, 1e-4);
      EXPECT_NEAR(F.f[0].v[r][c], l1, 1e-4);
      EXPECT_NEAR(F.f[0].w[r][c], -tA * l0 - tB * l1, 1e-4);
    }
}

TEST(Calcolo3C, InvalidFromEitherCameraAndPeakMinima) {
  rig::Rig R;
  Geometria(R.dp);
  Campi F(3, 3);
  const float InfoNo = 2;
  F.f[0].Info[1][1] = InfoNo;          // camera 0 rejects
  F.f[1].Info[2][2] = InfoNo;          // camera 1 rejects
  F.f[0].Info[3][3] = InfoNo + 5e-4f;  // within 0.001 of InfoNo
  F.f[0].Info[1][3] = 7;               // camera 0's own code stays
  F.f[0].sn[2][1] = 3, F.f[1].sn[2][1] = 4;
  F.f[0].sn[2][3] = 6, F.f[1].sn[2][3] = 2.5f;
  F.f[0].FCl[3][1] = 0.9f, F.f[1].FCl[3][1] = 0.2f;
  ASSERT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 1, InfoNo), 0);
  const OutputVar &o = F.f[0];
  EXPECT_EQ(o.Info[1][1], InfoNo);
  EXPECT_EQ(o.Info[2][2], InfoNo);
  EXPECT_EQ(o.Info[3][3], InfoNo);
  EXPECT_EQ(o.Info[1][3], 7.0f);
  EXPECT_EQ(o.Info[1][2], 1.0f);
  EXPECT_EQ(o.sn[2][1], 3.0f);
  EXPECT_EQ(o.sn[2][3], 2.5f);
  EXPECT_EQ(o.FCl[3][1], 0.2f);
  EXPECT_EQ(o.FCl[1][1], 0.5f);
}

TEST(Calcolo3C, DifferentGridsAreRefusedAndNothingChanges) {
  rig::Rig R;
  Geometria(R.dp);
  {
    Campi F(3, 3);
    F.f[1].NColVet = 2;
    F.f[0].u[1][1] = 9;
    EXPECT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 1, 0.0f), -2);
    EXPECT_EQ(F.f[0].u[1][1], 9.0f);
    EXPECT_EQ(F.f[0].w, nullptr);
    F.f[1].NColVet = 3;
  }
  {
    Campi F(3, 3);
    F.f[1].y[2][3] += 0.5f;  // same size, one vector elsewhere
    EXPECT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 0, 0.0f), -2);
    EXPECT_EQ(F.f[0].x[2][3], 64.0f);
    EXPECT_EQ(F.f[0].z, nullptr);
  }
  {
    Campi F(3, 3);
    datiproc vuoto;
    std::memset(&vuoto, 0, sizeof vuoto);
    EXPECT_EQ(Calcolo3C(&vuoto, &F.f[0], &F.f[1], 0, 0.0f), -1);
    EXPECT_EQ(Calcolo3C(&R.dp, &F.f[0], nullptr, 0, 0.0f), -1);
  }
}

// Each allocation fails in turn: -1, the field untouched, nothing leaked; a
// second successful call replaces z and w.
TEST(Calcolo3C, AllocationFailuresAndRepeatedCalls) {
  rig::Rig R;
  Geometria(R.dp);
  Campi F(2, 2);
  int n = 1;
  for (; n < 10; n++) {
    StereoFailAllocAfter_ForTest(n);
    const int r = Calcolo3C(&R.dp, &F.f[0], &F.f[1], 1, 0.0f);
    StereoFailAllocAfter_ForTest(0);
    if (r == 0) break;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(F.f[0].z, nullptr);
    EXPECT_EQ(F.f[0].w, nullptr);
    EXPECT_EQ(F.f[0].x[1][1], 16.0f);
  }
  EXPECT_EQ(n, 5);  // matrix, solver buffers, z, w
  ASSERT_EQ(Calcolo3C(&R.dp, &F.f[0], &F.f[1], 1, 0.0f), 0);
  EXPECT_NE(F.f[0].w, nullptr);
}

TEST(CreaImgPiv, HandsOverTheRectifiedImagesOfTheCamera) {
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  Tom_Real a = 1, b = 2, c = 3, d = 4;
  Tom_Real *pa = &a, *pb = &b, *pc = &c, *pd = &d;
  dp.ImgAradd[0] = &pa, dp.ImgBradd[0] = &pb, dp.ImgAradd[1] = &pc, dp.ImgBradd[1] = &pd;
  PIV_Input inp;
  std::memset(static_cast<void *>(&inp), 0, sizeof inp);
  ASSERT_EQ(CreaImgPiv(&inp, &dp, 1), 0);
  EXPECT_EQ(inp.rImgA, dp.ImgAradd[1]);
  EXPECT_EQ(inp.rImgB, dp.ImgBradd[1]);
  EXPECT_EQ(CreaImgPiv(&inp, &dp, 2), -1);
  EXPECT_EQ(CreaImgPiv(nullptr, &dp, 0), -1);
  EXPECT_EQ(FreeOutVarStereo(nullptr, nullptr), 0);
}

}  // namespace
