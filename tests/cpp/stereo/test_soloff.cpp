// Soloff reconstruction: the grid table, statistics sized on it, allocation
// failures and shared thread copies; the solver against a known world
// displacement seen by the rig's raw-image fields (linearised and exact
// projections, flat and tilted plane), identical cameras, the vector cell
// chosen near and beyond the field's edge, validity and peak minima, the
// count of every point's fate (no velocity that is not finite is valid),
// refused inputs and the mapping derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/PivStat.h"
#include "stereo/soloff.h"
#include "stereo_rig.h"

namespace {

// ------------------------------------------------------------ grid table

// A PIV input whose grid is 13 x 7 vectors: 224 x 128 image, 32-pixel
// windows, step 16.
struct PivGriglia {
  PIV_Input inp;
  int hc[1] = {32}, wc[1] = {32}, hs[1] = {16}, ws[1] = {16};
  PivGriglia() {
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    inp.ImgW = 224, inp.ImgH = 128;
    inp.HCellaVec = hc, inp.WCellaVec = wc, inp.HOverlapVec = hs, inp.WOverlapVec = ws;
    inp.DimHCellaVec = inp.DimWCellaVec = inp.DimHOverlapVec = inp.DimWOverlapVec = 1;
    inp.NIterazioni = 1;
    inp.InfoSi = 1;
    inp.InfoNo = 0;
  }
};

struct GrigliaCase {
  const char *name;
  int nvx, nvy;
  int W, H;  // 0: refused
  float dx, dy;
};
void PrintTo(const GrigliaCase &c, std::ostream *os) { *os << c.name; }
class GrigliaSoloff : public ::testing::TestWithParam<GrigliaCase> {};

TEST_P(GrigliaSoloff, SizeSpacingAndPoints) {
  const GrigliaCase &p = GetParam();
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  dp.xinf = -30, dp.xsup = 70, dp.yinf = 5, dp.ysup = 45;  // 100 x 40
  dp.PianoLaser[0] = 2, dp.PianoLaser[1] = 0.1f, dp.PianoLaser[2] = -0.2f;
  dp.NumVetx = p.nvx, dp.NumVety = p.nvy;
  PivGriglia pg;
  StatVar st;
  std::memset(&st, 0, sizeof st);
  st.flags = 7;
  OutputVar g;
  if (p.W == 0) {
    EXPECT_EQ(InitStatSoloff(&dp, &st, &pg.inp, 0), -1);
    EXPECT_EQ(AllocaAndInitVar3d(&g, &dp, &st), -1);
    EXPECT_EQ(g.u, nullptr);
    DeallocStat(&st);
    return;
  }
  ASSERT_EQ(InitStatSoloff(&dp, &st, &pg.inp, 0), 0);
  EXPECT_EQ(st.nx, p.W);
  EXPECT_EQ(st.ny, p.H);
  EXPECT_NE(st.w, nullptr);  // three-component sums of layout flag 4
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, &st), 0);
  EXPECT_EQ(g.NColVet, p.W);
  EXPECT_EQ(g.NRigVet, p.H);
  for (int r : {1, p.H})
    for (int c : {1, 2, p.W}) {
      const float x = -30 + (c - 1) * p.dx, y = 5 + (r - 1) * p.dy;
      EXPECT_NEAR(g.x[r][c], x, 1e-4) << r << "," << c;
      EXPECT_NEAR(g.y[r][c], y, 1e-4) << r << "," << c;
      EXPECT_NEAR(g.z[r][c], 2 + 0.1 * x - 0.2 * y, 1e-4) << r << "," << c;
    }
  // Statistics and grid agree, so the job's sums line up point by point.
  for (int r = 1; r <= p.H; r++)
    for (int c = 1; c <= p.W; c++) g.Info[r][c] = 1;
  EXPECT_EQ(SumStat(&g, &st, 1), 0);
  EXPECT_EQ(st.z[p.H][p.W], g.z[p.H][p.W]);
  DeallocaVar(&g);
  EXPECT_EQ(g.x, nullptr);
  DeallocStat(&st);
  // Bit 0 of the flags exchanges the two sides.
  std::memset(&st, 0, sizeof st);
  st.flags = 1;
  ASSERT_EQ(InitStatSoloff(&dp, &st, &pg.inp, 1), 0);
  EXPECT_EQ(st.nx, p.H);
  EXPECT_EQ(st.ny, p.W);
  DeallocStat(&st);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrigliaSoloff,
    ::testing::Values(GrigliaCase{"BothCounts", 11, 5, 11, 5, 10, 10},
                      GrigliaCase{"XCountSquareCells", 21, -1, 21, 8, 5, 5},
                      GrigliaCase{"YCountSquareCells", -1, 9, 20, 9, 5, 5},
                      GrigliaCase{"PivGrid", 0, 0, 13, 7, 100.0f / 12, 40.0f / 6},
                      GrigliaCase{"PivGridNegative", -2, -3, 13, 7, 100.0f / 12, 40.0f / 6},
                      GrigliaCase{"XCountOne", 1, 5, 0, 0, 0, 0},
                      GrigliaCase{"YCountOne", 5, 1, 0, 0, 0, 0},
                      GrigliaCase{"XCountOneSquare", 1, -1, 0, 0, 0, 0},
                      GrigliaCase{"YCountOneSquare", -1, 1, 0, 0, 0, 0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(GrigliaSoloff, PivGridOfOneVectorOrNoStatisticsIsRefused) {
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  dp.xsup = 10, dp.ysup = 10;
  PivGriglia pg;
  pg.inp.ImgW = 40;  // (40 - 32) / 16 + 1 = 1 column
  StatVar st;
  std::memset(&st, 0, sizeof st);
  EXPECT_EQ(InitStatSoloff(&dp, &st, &pg.inp, 0), -1);
  EXPECT_EQ(st.x, nullptr);
  OutputVar g;
  EXPECT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), -1);
  st.nx = 1, st.ny = 5;
  EXPECT_EQ(AllocaAndInitVar3d(&g, &dp, &st), -1);
}

// Every allocation fails in turn: -1 and nothing kept (leaks show under the
// sanitizer build).
TEST(AllocaAndInitVar3d, EachAllocationFailureReleasesTheRest) {
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  dp.xsup = 10, dp.ysup = 10, dp.NumVetx = 4, dp.NumVety = 3;
  OutputVar g;
  int n = 1;
  for (; n < 20; n++) {
    StereoFailAllocAfter_ForTest(n);
    const int r = AllocaAndInitVar3d(&g, &dp, nullptr);
    StereoFailAllocAfter_ForTest(0);
    if (r == 0) break;
    EXPECT_EQ(r, -1);
    for (Tom_Real **p : {g.x, g.y, g.z, g.u, g.v, g.w, g.sn, g.Info}) EXPECT_EQ(p, nullptr) << n;
  }
  EXPECT_EQ(n, 9);  // eight arrays
  DeallocaVar(&g);
}

// Thread copies share x, y, z and own their results: each array is released
// exactly once whatever the order (double frees show under the sanitizer).
TEST(DeallocaVar, SharedArraysAreReleasedOnce) {
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  dp.xsup = 10, dp.ysup = 10, dp.NumVetx = 4, dp.NumVety = 3;
  OutputVar g, c1, c2;
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  StereoFailAllocAfter_ForTest(3);  // the copy's third array
  EXPECT_EQ(AllocaVar3dCopia(&c1, &g), -1);
  StereoFailAllocAfter_ForTest(0);
  EXPECT_EQ(c1.u, nullptr);
  EXPECT_EQ(c1.x, nullptr);
  ASSERT_EQ(AllocaVar3dCopia(&c1, &g), 0);
  ASSERT_EQ(AllocaVar3dCopia(&c2, &g), 0);
  EXPECT_EQ(c1.x, g.x);
  EXPECT_EQ(c2.z, g.z);
  EXPECT_NE(c1.u, g.u);
  EXPECT_NE(c1.Info, c2.Info);
  EXPECT_EQ(c1.NColVet, 4);
  c1.u[3][4] = 5;
  EXPECT_EQ(c2.u[3][4], 0.0f);
  DeallocaVar3dCopia(&c1);
  EXPECT_EQ(c1.x, nullptr);
  DeallocaVar(&g);
  DeallocaVar3dCopia(&c2);
  // Two slots of one record holding the same array.
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  handmade_aligned_free(g.sn);
  g.sn = g.u;
  g.FCl = g.u;
  DeallocaVar(&g);
  EXPECT_EQ(g.u, nullptr);
  EXPECT_EQ(g.sn, nullptr);
  EXPECT_EQ(AllocaVar3dCopia(&c1, &g), -1);  // the grid is empty now
}

// ------------------------------------------------------------ solver on the rig

// Fields of the raw images: n x n vectors 16 pixels apart from position 24
// (continuous coordinates: index coordinate position - 0.5), each holding the
// image displacement of D at the plane point seen there. exact: the
// projections of P + D and P differ; otherwise the test model's Jacobian
// (central differences, h 1e-3) times D.
struct CampiRaw {
  OutputVar f[2];
  int passo[1] = {16};
  PIV_Input inp;
  CampiRaw(const datiproc &dp, const double D[3], bool exact, int cams = 2) {
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    inp.WOverlapVec = inp.HOverlapVec = passo;
    inp.DimWOverlapVec = inp.DimHOverlapVec = 1;
    inp.InfoSi = 1, inp.InfoNo = 0;
    const int n = 30;
    for (int k = 0; k < 2; k++) {
      OutputVar &F = f[k];
      InitOutVar(&F);
      F.NColVet = F.NRigVet = n;
      for (Tom_Real **OutputVar::*m : {&OutputVar::u, &OutputVar::v, &OutputVar::sn,
                                       &OutputVar::FCl, &OutputVar::Info, &OutputVar::x,
                                       &OutputVar::y})
        F.*m = static_cast<Tom_Real **>(AmallocCore(1, 4, nullptr, 2, n + 2, n + 2));
      const rig::Pinhole cam = rig::Camera(cams == 2 ? k : 0);
      for (int r = 1; r <= n; r++)
        for (int c = 1; c <= n; c++) {
          F.x[r][c] = 24.0f + 16 * (c - 1);
          F.y[r][c] = 24.0f + 16 * (r - 1);
          F.Info[r][c] = 1;
          F.sn[r][c] = 4;
          const double X = F.x[r][c] - 0.5, Y = F.y[r][c] - 0.5;
          double P[3], U, V;
          cam.SulPiano(X, Y, dp.PianoLaser, P);
          if (exact) {
            const double Q[3] = {P[0] + D[0], P[1] + D[1], P[2] + D[2]};
            cam.Proietta(Q, &U, &V);
            U -= X, V -= Y;
          } else {
            U = V = 0;
            for (int a = 0; a < 3; a++) {
              double Pp[3] = {P[0], P[1], P[2]}, Pm[3] = {P[0], P[1], P[2]}, Xp, Yp, Xm, Ym;
              Pp[a] += 1e-3, Pm[a] -= 1e-3;
              cam.Proietta(Pp, &Xp, &Yp);
              cam.Proietta(Pm, &Xm, &Ym);
              U += (Xp - Xm) / 2e-3 * D[a];
              V += (Yp - Ym) / 2e-3 * D[a];
            }
          }
          F.u[r][c] = static_cast<Tom_Real>(U);
          F.v[r][c] = static_cast<Tom_Real>(V);
        }
    }
  }
  ~CampiRaw() {
    FreeOutVar(&f[0]);
    FreeOutVar(&f[1]);
  }
};

struct SolCase {
  const char *name;
  float a, b, c;
  bool exact;
  double tol;  // relative to |D|
};
void PrintTo(const SolCase &c, std::ostream *os) { *os << c.name; }
class SoloffRig : public ::testing::TestWithParam<SolCase> {};

TEST_P(SoloffRig, GivesTheKnownWorldDisplacement) {
  const SolCase &p = GetParam();
  rig::Rig R(p.a, p.b, p.c);
  datiproc &dp = R.dp;
  dp.xinf = -15, dp.xsup = 15, dp.yinf = -12, dp.ysup = 12;
  dp.NumVetx = 7, dp.NumVety = 5;
  dp.dt = 1000;  // u is then the world displacement itself
  const double D[3] = {0.3, -0.2, 0.35};
  CampiRaw F(dp, D, p.exact);
  OutputVar g;
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  ASSERT_EQ(Calcolo3CSoloff(&dp, F.f, &g, &F.inp), 0);
  for (int r = 1; r <= 5; r++)
    for (int c = 1; c <= 7; c++) {
      EXPECT_NEAR(g.u[r][c], D[0], p.tol * 0.5) << r << "," << c;
      EXPECT_NEAR(g.v[r][c], D[1], p.tol * 0.5) << r << "," << c;
      EXPECT_NEAR(g.w[r][c], D[2], p.tol * 0.5) << r << "," << c;
      EXPECT_EQ(g.Info[r][c], 1.0f);
      EXPECT_EQ(g.sn[r][c], 4.0f);
    }
  // dt scales the velocity: 1000 / 250.
  dp.dt = 250;
  ASSERT_EQ(Calcolo3CSoloff(&dp, F.f, &g, &F.inp), 0);
  EXPECT_NEAR(g.w[3][4], 4 * D[2], 4 * p.tol * 0.5);
  DeallocaVar(&g);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoloffRig,
                         ::testing::Values(SolCase{"FlatLinear", 0, 0, 0, false, 1e-4},
                                           SolCase{"TiltedLinear", 3, 0.12f, -0.07f, false, 1e-4},
                                           SolCase{"FlatExact", 0, 0, 0, true, 1e-3},
                                           SolCase{"TiltedExact", 3, 0.12f, -0.07f, true, 1e-3}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Calcolo3CSoloff, IdenticalCamerasMarkEveryPointInvalidAndReturn) {
  rig::Rig R(0, 0, 0, true);
  datiproc &dp = R.dp;
  dp.xinf = -10, dp.xsup = 10, dp.yinf = -8, dp.ysup = 8;
  dp.NumVetx = 4, dp.NumVety = 3;
  dp.dt = 1000;
  const double D[3] = {0.3, -0.2, 0.35};
  CampiRaw F(dp, D, false, 1);
  F.inp.InfoNo = -3;
  OutputVar g;
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  ASSERT_EQ(Calcolo3CSoloff(&dp, F.f, &g, &F.inp), 0);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) {
      EXPECT_EQ(g.Info[r][c], -3.0f);
      EXPECT_EQ(g.u[r][c], 0.0f);
      EXPECT_EQ(g.w[r][c], 0.0f);
    }
  DeallocaVar(&g);
}

// ------------------------------------------------------------ cell choice

// Camera k: X = c0 + c1 x + c2 z, Y = c3 + c4 y + c5 z; fails for x > c6
// when c6 != 0.
int MappaZ(double x, double y, double z, double *X, double *Y, double *c) {
  *X = c[0] + c[1] * x + c[2] * z;
  *Y = c[3] + c[4] * y + c[5] * z;
  return c[6] != 0 && x > c[6] ? -1 : 0;
}

// Two cameras at +-2 px per unit of z; fields of 6 x 4 vectors 16 pixels
// apart starting at index coordinate 0, u = column number, v = row number,
// so that the image displacement at (X, Y) is (1 + X/16, 1 + Y/16); the
// border the PIV never fills holds NaN.
struct Lineari {
  datiproc dp;
  OutputVar f[2];
  int passo[1] = {16};
  PIV_Input inp;
  OutputVar g;
  Lineari() {
    std::memset(&dp, 0, sizeof dp);
    dp.cost = static_cast<double **>(AmallocCore(1, 8, nullptr, 2, 2, 7));
    const double c[2][7] = {{100, 10, 2, 100, 10, 1, 0}, {100, 10, -2, 100, 10, -1, 0}};
    std::memcpy(dp.cost[0], c[0], sizeof c[0]);
    std::memcpy(dp.cost[1], c[1], sizeof c[1]);
    dp.IntPar = MappaZ;
    dp.dt = 1000;
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    inp.WOverlapVec = inp.HOverlapVec = passo;
    inp.DimWOverlapVec = inp.DimHOverlapVec = 1;
    inp.InfoSi = 1, inp.InfoNo = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (OutputVar &F : f) {
      InitOutVar(&F);
      F.NColVet = 6, F.NRigVet = 4;
      for (Tom_Real **OutputVar::*m : {&OutputVar::u, &OutputVar::v, &OutputVar::sn,
                                       &OutputVar::FCl, &OutputVar::Info, &OutputVar::x,
                                       &OutputVar::y}) {
        F.*m = static_cast<Tom_Real **>(AmallocCore(0, 4, nullptr, 2, 6, 8));
        for (int i = 0; i < 6 * 8; i++) (F.*m)[0][i] = nan;
      }
      for (int r = 1; r <= 4; r++)
        for (int c = 1; c <= 6; c++) {
          F.x[r][c] = 0.5f + 16 * (c - 1);
          F.y[r][c] = 0.5f + 16 * (r - 1);
          F.u[r][c] = c, F.v[r][c] = r;
          F.Info[r][c] = 7, F.sn[r][c] = 9;
        }
    }
    dp.xsup = dp.ysup = 1, dp.NumVetx = dp.NumVety = 2;
    EXPECT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  }
  // Every grid point at the world point seen at image point (X, Y), z = 0.
  void Punto(double X, double Y) {
    for (int r = 1; r <= 2; r++)
      for (int c = 1; c <= 2; c++) {
        g.x[r][c] = static_cast<float>((X - 100) / 10);
        g.y[r][c] = static_cast<float>((Y - 100) / 10);
        g.z[r][c] = 0;
      }
  }
  ~Lineari() {
    DeallocaVar(&g);
    FreeOutVar(&f[0]);
    FreeOutVar(&f[1]);
    dealDatiProc(&dp);
  }
};

struct CellaCase {
  const char *name;
  double X, Y;
  bool valid;
};
void PrintTo(const CellaCase &c, std::ostream *os) { *os << c.name; }
class CellaSoloff : public ::testing::TestWithParam<CellaCase> {};

TEST_P(CellaSoloff, NearPointsExtrapolateTheEdgeCellFarPointsAreInvalid) {
  const CellaCase &p = GetParam();
  Lineari L;
  L.Punto(p.X, p.Y);
  ASSERT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), 0);
  if (!p.valid) {
    EXPECT_EQ(L.g.Info[1][1], 0.0f);
    return;
  }
  // Both cameras see (1 + X/16, 1 + Y/16) at z = 0: s = that / 10, w = 0.
  EXPECT_EQ(L.g.Info[1][1], 1.0f);  // InfoSi, not the cameras' own 7
  EXPECT_NEAR(L.g.u[1][1], (1 + p.X / 16) / 10, 1e-5);
  EXPECT_NEAR(L.g.v[1][1], (1 + p.Y / 16) / 10, 1e-5);
  EXPECT_NEAR(L.g.w[1][1], 0.0, 1e-5);
  EXPECT_EQ(L.g.sn[1][1], 9.0f);
}

// Vectors sit at index coordinates 0, 16, .., 80 across and 0 .. 48 down.
INSTANTIATE_TEST_SUITE_P(
    Cases, CellaSoloff,
    ::testing::Values(CellaCase{"Inside", 37, 21, true}, CellaCase{"HalfStepLeft", -8, 21, true},
                      CellaCase{"AlmostOneStepLeft", -15, 21, true},
                      CellaCase{"TwoStepsLeft", -32, 21, false},
                      CellaCase{"HalfStepRight", 88, 21, true},
                      CellaCase{"TwoStepsRight", 112, 21, false},
                      CellaCase{"HalfStepAbove", 37, -8, true},
                      CellaCase{"HalfStepBelow", 37, 56, true},
                      CellaCase{"TwoStepsBelow", 37, 80, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Calcolo3CSoloff, InvalidVectorOfEitherCameraAndSmallerPeakRatio) {
  Lineari L;
  L.Punto(37, 21);  // cell (f, e) = (2, 3)
  L.f[1].Info[2][3] = 0.0005f;  // within 0.001 of InfoNo 0
  L.f[0].sn[2][3] = 2.5f;
  ASSERT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), 0);
  EXPECT_EQ(L.g.Info[1][1], 0.0f);
  EXPECT_EQ(L.g.sn[1][1], 2.5f);
  L.f[1].Info[2][3] = 7;
  L.f[0].Info[2][4] = 0;  // a neighbour of the cell does not count
  ASSERT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), 0);
  EXPECT_EQ(L.g.Info[1][1], 1.0f);
  // A point the model cannot map is invalid.
  L.dp.cost[1][6] = -10;  // the point's x is -6.3
  ASSERT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), 0);
  EXPECT_EQ(L.g.Info[1][1], 0.0f);
}

TEST(Calcolo3CSoloff, RefusedInputsLeaveTheGrid) {
  Lineari L;
  L.Punto(37, 21);
  L.g.u[1][1] = 42;
  auto prova = [&](const char *what) {
    EXPECT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), -1) << what;
    EXPECT_EQ(L.g.u[1][1], 42.0f) << what;
  };
  L.dp.dt = 0;
  prova("dt 0");
  L.dp.dt = 1000;
  L.passo[0] = 0;
  prova("step 0");
  L.passo[0] = 16;
  L.f[0].NColVet = 1;
  prova("one column");
  L.f[0].NColVet = 6;
  L.inp.DimWOverlapVec = 0;
  prova("no schedule");
  L.inp.DimWOverlapVec = 1;
  EXPECT_EQ(Calcolo3CSoloff(nullptr, L.f, &L.g, &L.inp), -1);
  EXPECT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp), 0);
}

// The fate of every grid point, counted for the job's report of an image
// without a valid vector: each of the 2 x 2 points of Lineari falls in
// exactly the count its case sets up, and a point the reconstruction gives
// no finite velocity (a dt so small that the displacement over it, about
// 0.33 units, overflows a float) is InfoNo with zero components, like any
// other point that is not valid. Just above that dt the velocity is finite
// and valid: s x 1000 / dt.
struct ContoCase {
  const char *name;
  void (*prepara)(Lineari &);
  ContoSoloff atteso;
};
void PrintTo(const ContoCase &c, std::ostream *os) { *os << c.name; }
class ContoSoloffCase : public ::testing::TestWithParam<ContoCase> {};

ContoSoloff Conto(long long validi, long long nonValidi, long long fuori, long long singolari,
                  long long nonFiniti) {
  ContoSoloff c;
  c.punti = 4;
  c.validi = validi, c.nonValidi = nonValidi, c.fuori = fuori, c.singolari = singolari;
  c.nonFiniti = nonFiniti;
  return c;
}

TEST_P(ContoSoloffCase, EveryPointInOneCountAndNoInfiniteVelocityValid) {
  const ContoCase &p = GetParam();
  Lineari L;
  L.Punto(37, 21);
  p.prepara(L);
  ContoSoloff c;
  c.validi = 99;  // overwritten
  ASSERT_EQ(Calcolo3CSoloff(&L.dp, L.f, &L.g, &L.inp, &c), 0);
  EXPECT_EQ(c.punti, p.atteso.punti);
  EXPECT_EQ(c.validi, p.atteso.validi);
  EXPECT_EQ(c.nonValidi, p.atteso.nonValidi);
  EXPECT_EQ(c.fuori, p.atteso.fuori);
  EXPECT_EQ(c.singolari, p.atteso.singolari);
  EXPECT_EQ(c.nonFiniti, p.atteso.nonFiniti);
  // Both cameras see (1 + X/16, 1 + Y/16) / 10 units at z = 0.
  const double su = (1 + 37.0 / 16) / 10, sv = (1 + 21.0 / 16) / 10;
  const double scala = 1000.0 / static_cast<double>(L.dp.dt);
  for (int r = 1; r <= 2; r++)
    for (int k = 1; k <= 2; k++) {
      const bool valido = L.g.Info[r][k] == 1.0f;
      EXPECT_TRUE(std::isfinite(L.g.u[r][k]) && std::isfinite(L.g.v[r][k]) &&
                  std::isfinite(L.g.w[r][k]));
      if (p.atteso.validi == 4) {
        ASSERT_TRUE(valido);
        EXPECT_NEAR(L.g.u[r][k] / scala, su, 1e-5);
        EXPECT_NEAR(L.g.v[r][k] / scala, sv, 1e-5);
      } else {
        EXPECT_FALSE(valido);
        if (p.atteso.nonValidi == 0) {
          EXPECT_EQ(L.g.Info[r][k], 0.0f);
          EXPECT_EQ(L.g.u[r][k], 0.0f);
          EXPECT_EQ(L.g.v[r][k], 0.0f);
          EXPECT_EQ(L.g.w[r][k], 0.0f);
          EXPECT_EQ(L.g.sn[r][k], 0.0f);
        }
      }
    }
}

// u = 0.33125 units x 1000 / dt passes the largest float, 3.4028e38, below
// dt = 9.73e-37.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContoSoloffCase,
    ::testing::Values(
        ContoCase{"AllValid", [](Lineari &) {}, Conto(4, 0, 0, 0, 0)},
        ContoCase{"CameraVectorNotValid", [](Lineari &L) { L.f[1].Info[2][3] = 0; },
                  Conto(0, 4, 0, 0, 0)},
        ContoCase{"NotMappedByCamera1", [](Lineari &L) { L.dp.cost[1][6] = -10; },
                  Conto(0, 0, 4, 0, 0)},
        ContoCase{"IdenticalCamerasSingular",
                  [](Lineari &L) { std::memcpy(L.dp.cost[1], L.dp.cost[0], 7 * sizeof(double)); },
                  Conto(0, 0, 0, 4, 0)},
        ContoCase{"TinyDtOverflows", [](Lineari &L) { L.dp.dt = 1e-40f; }, Conto(0, 0, 0, 0, 4)},
        ContoCase{"DtJustBelowTheBoundOverflows", [](Lineari &L) { L.dp.dt = 9e-37f; },
                  Conto(0, 0, 0, 0, 4)},
        ContoCase{"DtJustAboveTheBoundIsFinite", [](Lineari &L) { L.dp.dt = 1e-36f; },
                  Conto(4, 0, 0, 0, 0)}),
    [](const auto &i) { return std::string(i.param.name); });

// Whether both cameras see a point of the grid, against the test's own
// projection of every grid point into the rig's processed parts: camera 0
// sees the plane z = 0 from x = -48 to 50.5 mm at y = 0, camera 1 from -50.5
// to 48, both about +-42 mm in y, so a zone between 48.6 and 50.2 is seen by
// camera 0 alone. A grid with no point in both answers with each camera's
// count; one with such a point answers yes.
struct VistaCase {
  const char *name;
  float x0, x1, y0, y1;
  int colPart, imgW;  // processed columns
  bool vista;
};
void PrintTo(const VistaCase &c, std::ostream *os) { *os << c.name; }
class GrigliaVista : public ::testing::TestWithParam<VistaCase> {};

TEST_P(GrigliaVista, CountsThePointsEachCameraSees) {
  const VistaCase &p = GetParam();
  rig::Rig R;
  datiproc &dp = R.dp;
  dp.xinf = p.x0, dp.xsup = p.x1, dp.yinf = p.y0, dp.ysup = p.y1;
  dp.ColPart = p.colPart, dp.ImgW = p.imgW;
  dp.NumVetx = 6, dp.NumVety = 5;
  OutputVar g;
  ASSERT_EQ(AllocaAndInitVar3d(&g, &dp, nullptr), 0);
  long long atteso[2] = {0, 0}, entrambe = 0;
  for (int r = 1; r <= g.NRigVet; r++)
    for (int c = 1; c <= g.NColVet; c++) {
      const double P[3] = {g.x[r][c], g.y[r][c], 0};
      bool dentro[2];
      for (int k = 0; k < 2; k++) {
        double X, Y;
        rig::Camera(k).Proietta(P, &X, &Y);
        dentro[k] = X >= p.colPart && X < p.colPart + p.imgW && Y >= 0 && Y < rig::kLato;
        atteso[k] += dentro[k];
      }
      entrambe += dentro[0] && dentro[1];
    }
  ASSERT_EQ(entrambe > 0, p.vista) << "the case's premise";
  long long visti[2] = {-1, -1};
  EXPECT_EQ(GrigliaVistaDaEntrambe(&dp, &g, visti), p.vista);
  if (!p.vista) {
    EXPECT_EQ(visti[0], atteso[0]);
    EXPECT_EQ(visti[1], atteso[1]);
  }
  EXPECT_EQ(GrigliaVistaDaEntrambe(&dp, &g, nullptr), p.vista);
  EXPECT_FALSE(GrigliaVistaDaEntrambe(&dp, nullptr, visti));
  EXPECT_EQ(visti[0], 0);
  DeallocaVar(&g);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrigliaVista,
    ::testing::Values(VistaCase{"Inside", -15, 15, -12, 12, 0, rig::kLato, true},
                      VistaCase{"PartlyOutside", 30, 80, -12, 12, 0, rig::kLato, true},
                      VistaCase{"WhollyOutside", 200, 250, -12, 12, 0, rig::kLato, false},
                      VistaCase{"WhollyOutsideBelowX", -250, -200, -12, 12, 0, rig::kLato, false},
                      VistaCase{"CameraZeroAlone", 48.6f, 50.2f, -10, 10, 0, rig::kLato, false},
                      VistaCase{"OutsideTheProcessedColumns", 10, 30, -12, 12, 0, 200, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Derivatives, CentralDifferencesOfTheMapping) {
  double c[7] = {100, 10, 2, 100, 10, 1, 0};
  double dX, dY;
  ASSERT_EQ(dxfunz(&dX, &dY, MappaZ, c, 1, 2, 3), 0);
  EXPECT_NEAR(dX, 10, 1e-9);
  EXPECT_NEAR(dY, 0, 1e-9);
  ASSERT_EQ(dyfunz(&dX, &dY, MappaZ, c, 1, 2, 3), 0);
  EXPECT_NEAR(dX, 0, 1e-9);
  EXPECT_NEAR(dY, 10, 1e-9);
  ASSERT_EQ(dzfunz(&dX, &dY, MappaZ, c, 1, 2, 3), 0);
  EXPECT_NEAR(dX, 2, 1e-9);
  EXPECT_NEAR(dY, 1, 1e-9);
  // The pinhole's z derivative against the test model's own.
  rig::Rig R;
  ASSERT_EQ(dzfunz(&dX, &dY, R.dp.IntPar, R.dp.cost[0], 5, -3, 1), 0);
  double Pp[3] = {5, -3, 1.001}, Pm[3] = {5, -3, 0.999}, Xp, Yp, Xm, Ym;
  rig::Camera(0).Proietta(Pp, &Xp, &Yp);
  rig::Camera(0).Proietta(Pm, &Xm, &Ym);
  EXPECT_NEAR(dX, (Xp - Xm) / 0.002, 1e-5);
  EXPECT_NEAR(dY, (Yp - Ym) / 0.002, 1e-5);
  c[6] = 0.5;  // fails beyond x = 0.5
  EXPECT_EQ(dxfunz(&dX, &dY, MappaZ, c, 0.5, 0, 0), -1);
  EXPECT_TRUE(std::isnan(dX));
}

}  // namespace
