// Correlation workspace: search limits, compensation matrix, accumulator and
// the release of partly built workspaces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "piv/PivWorkspace.h"

namespace {

PIV_WorkState stateFor(int windowing, int pesoCorr, int maxDisp) {
  PIV_WorkState w;
  std::memset(&w, 0, sizeof(w));
  w.FlagWindowing = windowing;
  w.FlagPesoCorr = pesoCorr;
  w.MaxDispInCC = maxDisp;
  return w;
}

// Inverse of the fraction two top-hat windows shifted by the cell's lag share.
double topHat(int r, int c, int H, int W) {
  const int dy = r < H / 2 ? r : H - r, dx = c < W / 2 ? c : W - c;
  return 1.0 / ((1.0 - double(dy) / H) * (1.0 - double(dx) / W));
}

struct Built {
  DatiCorr dc{};
  int rc;
  Built(int windowing, int pesoCorr, int maxDisp, int H, int W) {
    PIV_WorkState w = stateFor(windowing, pesoCorr, maxDisp);
    rc = InitDatiCorr(&w, &dc, H, W);
  }
  ~Built() { DeallocDatiCorr(&dc); }
};

}  // namespace

TEST(PivWorkspace, SearchLimitsStayInsideTheMap) {
  struct Case { int maxDisp, H, W, limX, limY; };
  const Case cases[] = {
      {-2, 24, 32, 16, 12}, {1, 16, 16, 2, 2},  {-4, 4, 4, 2, 2},  {-4, 32, 32, 8, 8},
      {6, 32, 24, 6, 6},    {-1, 32, 32, 16, 16}, {40, 24, 32, 16, 12}, {3, 5, 7, 3, 2},
  };
  for (const Case &k : cases) {
    DatiTrovaMax t{};
    t.MaxDispInCC = k.maxDisp;
    InitializeTrovaMax(&t, k.W, k.H);
    EXPECT_EQ(t.LimX, k.limX) << k.maxDisp << " " << k.H << "x" << k.W;
    EXPECT_EQ(t.LimY, k.limY) << k.maxDisp << " " << k.H << "x" << k.W;
    EXPECT_EQ(t.W, k.W);
    EXPECT_EQ(t.H, k.H);
  }
}

TEST(PivWorkspace, RefusesSettingsThatWouldDivideByZero) {
  EXPECT_EQ(Built(0, 1, 0, 16, 16).rc, -2);   // MaxDispInCC 0
  EXPECT_EQ(Built(0, 1, -2, 2, 16).rc, -2);   // window under 4 px
  EXPECT_EQ(Built(0, 1, -2, 16, 3).rc, -2);
  EXPECT_EQ(Built(50, 1, -2, 16, 16).rc, -1); // unknown weighting kind
  EXPECT_EQ(Built(0, 1, -2, 4, 4).rc, 0);
}

TEST(PivWorkspace, TopHatCompensation) {
  Built b(0, 1, -2, 4, 4);
  ASSERT_EQ(b.rc, 0);
  float **p = b.dc.TrovaMax->PesoCorr;
  const float rowFactor[] = {1.0f, 4.0f / 3.0f, 2.0f, 4.0f / 3.0f};
  for (int r = 0; r < 4; ++r) EXPECT_FLOAT_EQ(p[r][0], rowFactor[r]);
  EXPECT_FLOAT_EQ(p[2][2], 4.0f);
  EXPECT_EQ(b.dc.TrovaMax->Corr, b.dc.MatA);
  EXPECT_FLOAT_EQ(b.dc.MediaPesi, 1.0f);
}

// The numeric compensation of a weighting window of ones (Gaussian kind 100)
// must equal the analytic top-hat one, also for odd sizes, where the middle
// row and column stand for the lag -(n+1)/2.
TEST(PivWorkspace, NumericCompensationOfOnesIsTheTopHat) {
  const int sizes[][2] = {{4, 4}, {12, 16}, {7, 9}, {32, 32}};
  for (auto &s : sizes) {
    const int H = s[0], W = s[1];
    Built num(100, 1, -2, H, W), ana(0, 1, -2, H, W);
    ASSERT_EQ(num.rc, 0);
    ASSERT_EQ(ana.rc, 0);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const double ref = topHat(r, c, H, W);
        EXPECT_NEAR(num.dc.TrovaMax->PesoCorr[r][c], ref, 1e-5 * ref) << H << "x" << W << " " << r << "," << c;
        EXPECT_NEAR(ana.dc.TrovaMax->PesoCorr[r][c], ref, 1e-6 * ref);
      }
  }
}

TEST(PivWorkspace, WeightedCompensationAndSwitch) {
  {  // compensation off: ones whatever the window
    Built b(2, 0, -2, 8, 12);
    ASSERT_EQ(b.rc, 0);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 12; ++c) EXPECT_EQ(b.dc.TrovaMax->PesoCorr[r][c], 1.0f);
  }
  {  // Blackman-like window: direct-sum oracle of the weighted overlap
    const int H = 8, W = 12;
    Built b(2, 1, -2, H, W);
    ASSERT_EQ(b.rc, 0);
    float **P = b.dc.Pesi;
    auto overlap = [&](int dy, int dx) {
      double s = 0;
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j)
          if (i + dy >= 0 && i + dy < H && j + dx >= 0 && j + dx < W) s += P[i + dy][j + dx];
      return s;
    };
    double M = 0;
    for (int dy = -H; dy < H; ++dy)
      for (int dx = -W; dx < W; ++dx) M = std::max(M, overlap(dy, dx));
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const int dy = r < H / 2 ? r : r - H, dx = c < W / 2 ? c : c - W;
        const double ref = M / overlap(dy, dx);
        EXPECT_NEAR(b.dc.TrovaMax->PesoCorr[r][c], ref, 1e-4 * ref) << r << "," << c;
      }
    double mean = 0;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        mean += P[i][j];
        EXPECT_EQ(b.dc.PesiFFT[i][j], P[i][j]);
      }
    EXPECT_NEAR(b.dc.MediaPesi, mean / (H * W), 1e-6);
  }
}

TEST(PivWorkspace, AccumulatorMeans) {
  Built b(0, 1, -2, 4, 6);
  ASSERT_EQ(b.rc, 0);
  auto fillA = [&](float v) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 6; ++c) b.dc.MatA[r][c] = v;
  };
  const int ops[] = {0, 1, 1, -1};
  const float maps[] = {1, 2, 3, 6};
  for (int k = 0; k < 4; ++k) {
    fillA(maps[k]);
    OpDatiCorr(&b.dc, ops[k]);
  }
  EXPECT_FLOAT_EQ(b.dc.MatA[3][5], 3.0f);

  // Geometric mean; a cell whose product is not positive becomes 0.
  const int gops[] = {0, 2, 2, -2};
  for (int k = 0; k < 4; ++k) {
    fillA(maps[k]);
    if (k == 2) b.dc.MatA[1][1] = -3.0f;
    OpDatiCorr(&b.dc, gops[k]);
  }
  EXPECT_NEAR(b.dc.MatA[0][0], std::pow(36.0, 0.25), 1e-5);
  EXPECT_EQ(b.dc.MatA[1][1], 0.0f);
  fillA(7.0f);
  OpDatiCorr(&b.dc, 9);  // unknown op: nothing
  EXPECT_EQ(b.dc.MatA[0][0], 7.0f);
}

// Every allocation (and the temporary plan) of a construction fails in turn:
// the workspace reports -1 and its release frees exactly what was obtained.
TEST(PivWorkspace, EveryConstructionFailureReleasesCleanly) {
  for (int kind : {0, 2}) {
    int k = 1;
    for (; k < 40; ++k) {
      PIV_WorkState w = stateFor(kind, 1, -2);
      DatiCorr dc{};
      PivFailAllocAfter_ForTest(k);
      const int rc = InitDatiCorr(&w, &dc, 16, 12);
      PivFailAllocAfter_ForTest(0);
      DeallocDatiCorr(&dc);
      if (rc == 0) break;
      EXPECT_EQ(rc, -1) << "kind " << kind << " failure " << k;
    }
    EXPECT_GT(k, 10) << kind;
    EXPECT_LT(k, 40) << kind;
  }
}
