// Re-evaluation of single vectors from four sub-windows: sub-window geometry
// and order, known displacements, the combination of identical maps, failure
// paths that must leave the vector untouched, and the predictor that the
// re-evaluated vector gets.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "piv/PivCorrPass.h"
#include "piv/PivPeak.h"
#include "piv/PivReeval.h"
#include "piv/PivReplace.h"
#include "piv/PivValid.h"
#include "support/synth_particles.h"

namespace {

// Window thresholds of the correlation, lowered for the test and restored.
struct Thresholds {
  float noise = SOGLIANOISE, std = SOGLIASTD;
  Thresholds() {
    SOGLIANOISE = 0.0f;
    SOGLIASTD = 0.0f;
  }
  ~Thresholds() {
    SOGLIANOISE = noise;
    SOGLIASTD = std;
  }
};

// A working state over a synthetic pair with a uniform shift; 32 x 32 windows
// on a 16-pixel grid.
struct Pair {
  PIV_WorkState w;
  Thresholds th;
  Pair(int size, double dx, double dy, int flagCorrHart, int doco) {
    std::memset(&w, 0, sizeof(w));
    SynthParams p;
    p.H = p.W = size;
    p.ppp = 0.08;
    p.seed = 4;
    std::vector<float> A, B;
    SynthPairUniform(p, dx, dy, A, B);
    w.ImgDefA = SynthToMatrix(A, size, size);
    w.ImgDefB = SynthToMatrix(B, size, size);
    w.ImgH = w.ImgW = size;
    w.HCellaIt = w.WCellaIt = w.HCellaGriglia = w.WCellaGriglia = 32;
    w.PassoH = w.PassoW = 16;
    w.NRigGriglia = w.NColGriglia = (size - 32) / 16 + 1;
    const int R = w.NRigGriglia, C = w.NColGriglia;
    for (Tom_Real ***m : grids())
      *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R + 2, C + 2));
    w.MaxDispInCC = -2;
    w.FlagPesoCorr = 1;
    w.FlagWindowing = doco ? 1 : 0;
    w.FlagDoCo = doco;
    w.FlagSommaProd = 1;
    w.FlagCorrHart = flagCorrHart;
    w.fnSpostamenti = spostamenti;
    w.fnExtractMat = ExtractMat2D;
    w.fnSommaProd = SommaDoubleCorr;
    w.fnCorrHart = PivSelectCorrHart(doco);
  }
  ~Pair() {
    handmade_aligned_free(w.ImgDefA);
    handmade_aligned_free(w.ImgDefB);
    for (Tom_Real ***m : grids()) handmade_aligned_free(*m);
    handmade_aligned_free(w.UPred);
    handmade_aligned_free(w.VPred);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  std::vector<Tom_Real ***> grids() {
    return {&w.u, &w.v, &w.uSec, &w.vSec, &w.FCl, &w.sn, &w.Info, &w.LarWin};
  }
  // Evaluates vector (row, col) through start, run, end.
  int evaluate(int row, int col) {
    DatiCorr dc;
    std::memset(&dc, 0, sizeof(dc));
    if (w.fnCorrHart(&w, 0, 0, 0, &dc) != 0) return -100;
    const int rc = w.fnCorrHart(&w, row, col, 1, &dc);
    EXPECT_EQ(w.fnCorrHart(&w, 0, 0, -1, &dc), 0);
    return rc;
  }
};

// Extraction spy: records the window origin and size of every call.
struct Origin {
  int y, x, H, W;
};
std::vector<Origin> gOrigins;
int gFlatOnCall = -1;   // this call gets a flat window B
bool gIgnoreOffsets = false;

int spyExtract(PIV_WorkState *w, DatiCorr *dc, int row, int col, float **A, float **B) {
  const int call = static_cast<int>(gOrigins.size());
  gOrigins.push_back({row * w->PassoH + dc->OffH + (w->HCellaGriglia - dc->HCella) / 2,
                      col * w->PassoW + dc->OffW + (w->WCellaGriglia - dc->WCella) / 2,
                      dc->HCella, dc->WCella});
  const int oh = dc->OffH, ow = dc->OffW;
  if (gIgnoreOffsets) dc->OffH = dc->OffW = 0;
  ExtractMat2D(w, dc, row, col, A, B);
  dc->OffH = oh;
  dc->OffW = ow;
  if (call == gFlatOnCall)
    for (int r = 0; r < dc->HCella; ++r)
      for (int c = 0; c < dc->WCella; ++c) B[r][c] = 50.0f;
  return 0;
}

void resetSpy() {
  gOrigins.clear();
  gFlatOnCall = -1;
  gIgnoreOffsets = false;
}

}  // namespace

// FlagCorrHart +-4 with 32 x 32 windows: 24 x 24 sub-windows at (0,0), (8,0),
// (8,8), (0,8) inside the window, in that order, for both variants; and the
// re-measured vector matches the known shift.
TEST(PivReeval, SubWindowsAndKnownShift) {
  const double dx = 2.3, dy = -1.4;
  for (int doco : {0, 1})
    for (int F : {4, -4}) {
      Pair p(64, dx, dy, F, doco);
      p.w.fnExtractMat = spyExtract;
      resetSpy();
      p.w.uSec[2][2] = 5.0f;
      p.w.vSec[2][2] = 6.0f;
      ASSERT_EQ(p.evaluate(1, 1), 0) << doco << " " << F;
      ASSERT_EQ(gOrigins.size(), 4u);
      const int expect[4][2] = {{0, 0}, {8, 0}, {8, 8}, {0, 8}};
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(gOrigins[k].y - 16, expect[k][0]) << k;
        EXPECT_EQ(gOrigins[k].x - 16, expect[k][1]) << k;
        EXPECT_EQ(gOrigins[k].H, 24);
        EXPECT_EQ(gOrigins[k].W, 24);
      }
      EXPECT_NEAR(p.w.u[2][2], dx, 0.1) << doco << " " << F;
      EXPECT_NEAR(p.w.v[2][2], dy, 0.1) << doco << " " << F;
      EXPECT_GT(p.w.FCl[2][2], 0.0f);
      EXPECT_GT(p.w.sn[2][2], 1.0f);
      EXPECT_EQ(p.w.uSec[2][2], 5.0f);  // second peak discarded
      EXPECT_EQ(p.w.vSec[2][2], 6.0f);
    }
}

// Other reductions: |F| = 2 halves the window; odd differences truncate.
TEST(PivReeval, SubWindowSizes) {
  struct Case { int F, H, sub, off; };
  const Case cases[] = {{2, 32, 16, 8}, {-3, 32, 22, 5}, {8, 32, 28, 2}};
  for (const Case &k : cases) {
    Pair p(64, 1.0, 1.0, k.F, 0);
    p.w.fnExtractMat = spyExtract;
    resetSpy();
    ASSERT_EQ(p.evaluate(0, 0), 0) << k.F;
    ASSERT_EQ(gOrigins.size(), 4u);
    EXPECT_EQ(gOrigins[0].H, k.sub);
    // Top-left sub-window inside the window, then the bottom-right one.
    EXPECT_EQ(gOrigins[0].y, 0) << k.F;
    EXPECT_EQ(gOrigins[2].y, 2 * k.off) << k.F;
    EXPECT_EQ(gOrigins[2].x, 2 * k.off) << k.F;
  }
}

// Four identical maps: the combination equals the single map, for the mean
// and the geometric mean alike.
TEST(PivReeval, IdenticalMapsCombineToTheMap) {
  // Reference: one 24 x 24 window correlated directly.
  Pair ref(64, 1.7, 0.6, 4, 0);
  DatiCorr dc;
  std::memset(&dc, 0, sizeof(dc));
  ASSERT_EQ(InitDatiCorr(&ref.w, &dc, 24, 24), 0);
  {
    VelixFftPlanLock lock;
    ASSERT_EQ(Cross_CorrConPlan(dc.MatB, dc.MatA, 24, 24, &dc.Piani1[0], &dc.Piani1[1],
                                &dc.Piani1[2], 0), 0);
  }
  ExtractMat2D(&ref.w, &dc, 1, 1, dc.MatA, dc.MatB);
  ASSERT_EQ(Normalizza(dc.MatA, dc.MatB, 24, 24), 0);
  Cross_CorrConPlan(dc.MatB, dc.MatA, 24, 24, &dc.Piani1[0], &dc.Piani1[1], &dc.Piani1[2], 1);
  float ru, rv, x2, y2, rsn;
  spostamenti(dc.TrovaMax, &ru, &rv, &x2, &y2, &rsn);
  const float rmax = dc.TrovaMax->Max;
  {
    VelixFftPlanLock lock;
    Cross_CorrConPlan(dc.MatB, dc.MatA, 24, 24, &dc.Piani1[0], &dc.Piani1[1], &dc.Piani1[2], -1);
  }
  DeallocDatiCorr(&dc);

  for (int F : {4, -4}) {
    Pair p(64, 1.7, 0.6, F, 0);
    p.w.fnExtractMat = spyExtract;
    resetSpy();
    gIgnoreOffsets = true;  // every sub-window is the centred one
    ASSERT_EQ(p.evaluate(1, 1), 0);
    EXPECT_NEAR(p.w.u[2][2], ru, 1e-4) << F;
    EXPECT_NEAR(p.w.v[2][2], rv, 1e-4) << F;
    EXPECT_NEAR(p.w.FCl[2][2], rmax, 1e-5 * std::fabs(rmax)) << F;
    EXPECT_NEAR(p.w.sn[2][2], rsn, 1e-3 * rsn) << F;
  }
  // Double correlation: the mean and the geometric mean of identical maps agree.
  float uu[2], vv[2];
  for (int s = 0; s < 2; ++s) {
    Pair p(64, 1.7, 0.6, s ? -4 : 4, 1);
    p.w.fnExtractMat = spyExtract;
    resetSpy();
    gIgnoreOffsets = true;
    ASSERT_EQ(p.evaluate(1, 1), 0);
    uu[s] = p.w.u[2][2];
    vv[s] = p.w.v[2][2];
  }
  EXPECT_NEAR(uu[0], uu[1], 1e-4);
  EXPECT_NEAR(vv[0], vv[1], 1e-4);
  EXPECT_NEAR(uu[0], 1.7, 0.1);
}

// A rejected sub-window (the second) and a failing velocity correction both
// return -1 and leave u, v, sn and FCl as they were.
TEST(PivReeval, FailuresLeaveTheVectorUntouched) {
  for (int doco : {0, 1})
    for (int failure : {0, 1}) {
      Pair p(64, 1.0, -0.5, 4, doco);
      p.w.fnExtractMat = spyExtract;
      resetSpy();
      if (failure == 0) {
        gFlatOnCall = 1;
      } else {
        // A deforming kind with an unknown weighting kind: the correction fails.
        p.w.IntImgIt = 1;
        p.w.FlagCalcVel = 999;
        p.w.SemiDimCalcVel = 8;
        p.w.UPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 66, 66));
        p.w.VPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 66, 66));
      }
      p.w.u[2][3] = 7.0f;
      p.w.v[2][3] = 8.0f;
      p.w.sn[2][3] = 9.0f;
      p.w.FCl[2][3] = 0.25f;
      EXPECT_EQ(p.evaluate(1, 2), -1) << doco << " " << failure;
      EXPECT_EQ(p.w.u[2][3], 7.0f);
      EXPECT_EQ(p.w.v[2][3], 8.0f);
      EXPECT_EQ(p.w.sn[2][3], 9.0f);
      EXPECT_EQ(p.w.FCl[2][3], 0.25f);
      if (failure == 0) { EXPECT_EQ(gOrigins.size(), 2u); }  // stops at the rejected one
    }
}

// Start refuses settings that leave no sub-window, and the other modes do
// nothing.
TEST(PivReeval, StartRefusals) {
  for (int F : {0, 1, -1}) {
    Pair p(64, 1.0, 1.0, F, 0);
    DatiCorr dc;
    std::memset(&dc, 0, sizeof(dc));
    EXPECT_EQ(CorrHart_Cla(&p.w, 0, 0, 0, &dc), -1) << F;
    EXPECT_EQ(dc.MatA, nullptr);
    EXPECT_EQ(CorrHart_DoCo(&p.w, 0, 0, 0, &dc), -1) << F;
    EXPECT_EQ(CorrHart_Cla(&p.w, 0, 0, 5, &dc), 0);
  }
  // An allocation failure during the start leaves nothing built.
  Pair p(64, 1.0, 1.0, 4, 1);
  for (int n = 1; n <= 12; ++n) {
    DatiCorr dc;
    std::memset(&dc, 0, sizeof(dc));
    PivFailAllocAfter_ForTest(n);
    const int rc = CorrHart_DoCo(&p.w, 0, 0, 0, &dc);
    PivFailAllocAfter_ForTest(0);
    if (rc == 0) {
      EXPECT_EQ(CorrHart_DoCo(&p.w, 0, 0, -1, &dc), 0);
    } else {
      EXPECT_EQ(rc, -1) << n;
      EXPECT_EQ(dc.MatA, nullptr) << n;
    }
  }
}

// The predictor the re-evaluated vector gets: integer shifts rounded as the
// window shift used them; per-pixel means over the correction window of the
// right half-width (LarWin only while the adaptive correction runs).
TEST(PivReeval, PredictorOfTheReEvaluatedVector) {
  {
    struct Case { int kind; float pred, add; };
    const Case cases[] = {{3, 1.5f, 2.0f}, {3, -1.5f, -2.0f}, {4, 1.5f, 2.0f},
                          {4, -1.5f, -1.0f}, {0, 3.0f, 0.0f}};
    for (const Case &k : cases) {
      Pair p(64, 0, 0, 4, 0);
      p.w.IntImgIt = k.kind;
      p.w.UPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 5, 5));
      p.w.VPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 5, 5));
      p.w.UPred[2][3] = k.pred;
      p.w.VPred[2][3] = -k.pred;
      p.w.u[2][3] = 0.25f;
      EXPECT_EQ(CorrHartCorrectVelocity(&p.w, 1, 2), 0);
      EXPECT_FLOAT_EQ(p.w.u[2][3], 0.25f + k.add) << k.kind << " " << k.pred;
      EXPECT_EQ(p.w.uSec[2][3], 0.0f);
    }
  }
  // Deforming kind: UPred = column index; the mean over the window's columns
  // ec - g .. ec - 1 (clipped) is the oracle, so the half-width shows.
  struct Case {
    const char *name;
    int flagAdaptive, itAtt, semi, larMin;
    float larWin;
    int b;  // expected half-width (0: the window, 16)
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"adaptive iteration reads LarWin", 2, 4, 6, 3, 5.4f, 5},
      {"LarMin after iteration 0", 2, 1, 6, 3, nan, 3},
      {"SemiDimCalcVel", 0, 2, 6, 3, nan, 6},
      {"the window", 0, 2, 0, 3, nan, 16},
      {"first passes, adaptive run", 2, -1, 6, 3, nan, 6},
  };
  for (const Case &k : cases)
    for (int col : {0, 1, 2}) {
      Pair p(64, 0, 0, 4, 0);
      p.w.IntImgIt = 1;
      p.w.NIterazioni = 5;
      p.w.flagAdaptive = k.flagAdaptive;
      p.w.ItAtt = k.itAtt;
      p.w.SemiDimCalcVel = k.semi;
      p.w.LarMin = k.larMin;
      p.w.FlagCalcVel = 0;
      p.w.LarWin[2][col + 1] = k.larWin;
      p.w.UPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 66, 66));
      p.w.VPred = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 66, 66));
      for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
          p.w.UPred[r][c] = static_cast<float>(c);
          p.w.VPred[r][c] = 0.5f;
        }
      const int ec = col * 16 + 16 + k.b, g = 2 * k.b;
      double s = 0;
      int n = 0;
      for (int c = std::max(0, ec - g); c < std::min(64, ec); ++c, ++n) s += c;
      EXPECT_EQ(CorrHartCorrectVelocity(&p.w, 1, col), 0);
      EXPECT_NEAR(p.w.u[2][col + 1], s / n, 1e-4) << k.name << " col " << col;
      EXPECT_NEAR(p.w.v[2][col + 1], 0.5, 1e-6) << k.name;
    }
}

// In the validation: an outlier with a bad second peak is re-correlated from
// the images and accepted (Info 2/3, the true shift); 1 and 8 threads agree.
TEST(PivReeval, ValidationReCorrelatesFromTheImages) {
  const double dx = -1.6, dy = 2.2;
  auto run = [&](int threads, int doco, std::vector<float> &out) {
    omp_set_num_threads(threads);
    Pair p(112, dx, dy, doco ? -4 : 4, doco);
    p.w.FlagValid = 2;
    p.w.SemiDimValid = 1;
    p.w.PassoValid = 1;
    p.w.SogliaMed = 2.0f;
    p.w.ErroreMed = 0.1f;
    p.w.FlagSecMax = 1;
    p.w.fnCorreggiVettori = CorreggiVettori1;
    const int R = p.w.NRigGriglia, C = p.w.NColGriglia;
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        p.w.u[i][j] = static_cast<float>(dx) + 0.01f * ((i * 3 + j) % 5);
        p.w.v[i][j] = static_cast<float>(dy) - 0.01f * ((i + 2 * j) % 3);
        p.w.uSec[i][j] = 20.0f;
        p.w.vSec[i][j] = 20.0f;
        p.w.Info[i][j] = 1.0f;
      }
    p.w.u[3][4] = 9.0f;
    p.w.v[3][4] = -7.0f;
    EXPECT_EQ(ValidazioneMedSN(&p.w), 0);
    EXPECT_FLOAT_EQ(p.w.Info[3][4], 2.0f / 3.0f) << doco;
    EXPECT_NEAR(p.w.u[3][4], dx, 0.1) << doco;
    EXPECT_NEAR(p.w.v[3][4], dy, 0.1) << doco;
    out.clear();
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j)
        for (float x : {p.w.u[i][j], p.w.v[i][j], p.w.Info[i][j], p.w.sn[i][j], p.w.FCl[i][j]})
          out.push_back(x);
  };
  const int saved = omp_get_max_threads();
  for (int doco : {0, 1}) {
    std::vector<float> a, b;
    run(1, doco, a);
    run(8, doco, b);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << doco;
  }
  omp_set_num_threads(saved);
}
