// Adaptive velocity correction: the width guess, the schedule of correction
// windows, the width pass and the weighted correction against brute-force
// references (direct sums over the full window with clipping done per pixel).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"
#include "piv/PivAdaptive.h"
#include "procpiv_fixture.h"

namespace {

Tom_Real **AllocMat(int R, int C) {
  return static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R, C));
}

// A working state with a per-pixel predictor and the grids of one iteration.
struct AdaptState {
  PIV_WorkState w;
  AdaptState(int H, int W, int hc, int wc, int ph, int pw, int hg = -1, int wg = -1) {
    std::memset(&w, 0, sizeof(w));
    w.ImgH = H;
    w.ImgW = W;
    w.HCellaIt = hc;
    w.WCellaIt = wc;
    w.HCellaGriglia = hg > 0 ? hg : hc;
    w.WCellaGriglia = wg > 0 ? wg : wc;
    w.PassoH = ph;
    w.PassoW = pw;
    w.NRigGriglia = (H - w.HCellaGriglia) / ph + 1;
    w.NColGriglia = (W - w.WCellaGriglia) / pw + 1;
    w.UPred = AllocMat(H, W);
    w.VPred = AllocMat(H, W);
    for (Tom_Real ***m : grids()) *m = AllocMat(w.NRigGriglia + 2, w.NColGriglia + 2);
    w.LarMin = 2;
    w.LarMax = 8;
    w.MaxC = 0.75f;
    w.MinC = 0.4f;
    w.flagAdaptive = 2;
    w.NIterazioni = 5;
    w.ItAtt = 5;
    w.IntImgIt = 1;
  }
  ~AdaptState() {
    handmade_aligned_free(w.UPred);
    handmade_aligned_free(w.VPred);
    for (Tom_Real ***m : grids()) handmade_aligned_free(*m);
  }
  AdaptState(const AdaptState &) = delete;
  AdaptState &operator=(const AdaptState &) = delete;
  std::vector<Tom_Real ***> grids() { return {&w.u, &w.v, &w.uSec, &w.vSec, &w.FCl, &w.LarWin}; }
  void randomPredictor(unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    for (int r = 0; r < w.ImgH; ++r)
      for (int c = 0; c < w.ImgW; ++c) {
        w.UPred[r][c] = d(g);
        w.VPred[r][c] = d(g);
      }
  }
  void randomGrid(unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f), f(0.2f, 1.0f);
    for (int i = 1; i <= w.NRigGriglia; ++i)
      for (int j = 1; j <= w.NColGriglia; ++j) {
        w.u[i][j] = d(g);
        w.v[i][j] = d(g);
        w.uSec[i][j] = d(g) + 5.0f;
        w.vSec[i][j] = d(g) - 5.0f;
        w.FCl[i][j] = f(g);
      }
  }
  std::vector<float> snapshot() {
    std::vector<float> s;
    for (Tom_Real **m : {w.u, w.v, w.uSec, w.vSec, w.LarWin})
      for (int i = 0; i < w.NRigGriglia + 2; ++i)
        for (int j = 0; j < w.NColGriglia + 2; ++j) s.push_back(m[i][j]);
    return s;
  }
};

// Weighted predictor mean over the full window of half-width b around the
// 0-based grid vector (row, col), visiting every window cell and keeping those
// inside the image. Returns false when no weight is left.
bool RefWindowMean(const PIV_WorkState &w, int row, int col, int b, int kind, double *mu,
                   double *mv) {
  const int h = 2 * b - w.HCellaIt % 2, g = 2 * b - w.WCellaIt % 2;
  float *wr = nullptr, *wc = nullptr;
  EXPECT_EQ(WinLoc(h, kind, &wr), 0);
  EXPECT_EQ(WinLoc(g, kind, &wc), 0);
  const int top = row * w.PassoH + w.HCellaGriglia / 2 + b - h;
  const int left = col * w.PassoW + w.WCellaGriglia / 2 + b - g;
  double su = 0, sv = 0, sw = 0;
  for (int a = 0; a < h; ++a)
    for (int e = 0; e < g; ++e) {
      const int r = top + a, c = left + e;
      if (r < 0 || r >= w.ImgH || c < 0 || c >= w.ImgW) continue;
      const double wt = static_cast<double>(wr[a]) * wc[e];
      su += wt * w.UPred[r][c];
      sv += wt * w.VPred[r][c];
      sw += wt;
    }
  handmade_aligned_free(wr);
  handmade_aligned_free(wc);
  if (sw == 0.0) return false;
  *mu = su / sw;
  *mv = sv / sw;
  return true;
}

// Indicator of the width pass computed with two-pass double variances over
// the couples of the window quarter and its point reflection.
double RefIndicator(const PIV_WorkState &w, int i0, int j0) {
  const int er = i0 * w.PassoH + w.HCellaGriglia / 2 + (w.HCellaIt + 1) / 2;
  const int ec = j0 * w.PassoW + w.WCellaGriglia / 2 + (w.WCellaIt + 1) / 2;
  const int rs = std::max(er - w.HCellaIt, 0), re = std::min(er, w.ImgH);
  const int cs = std::max(ec - w.WCellaIt, 0), ce = std::min(ec, w.ImgW);
  std::vector<double> su, sv;
  for (int l = rs; l < re; ++l)
    for (int c = cs; c < ce; ++c) {
      if (2 * l > rs + re - 1 || 2 * c > cs + ce - 1) continue;  // quarter only
      const int l2 = rs + re - 1 - l, c2 = cs + ce - 1 - c;
      su.push_back(0.5 * (w.UPred[l][c] + w.UPred[l2][c2]));
      sv.push_back(0.5 * (w.VPred[l][c] + w.VPred[l2][c2]));
    }
  auto var = [](const std::vector<double> &x) {
    double m = 0;
    for (double a : x) m += a;
    m /= x.size();
    double s = 0;
    for (double a : x) s += (a - m) * (a - m);
    return s / (x.size() - 1);
  };
  const double C = var(su) + var(sv);
  return std::pow(C, 0.125) * w.FCl[i0 + 1][j0 + 1];
}

// Half-width from the indicator in double, and whether the float formula may
// land on the other side of a truncation step.
int RefGuess(const PIV_WorkState &w, double x, bool *nearStep) {
  const double f = w.LarMin + (w.MaxC - x) / (w.MaxC - w.MinC) * (w.LarMax - w.LarMin - 1) + 1.0;
  *nearStep = std::fabs(f - std::round(f)) < 1e-3;
  if (f < w.LarMin) return w.LarMin;
  return std::min(static_cast<int>(f), w.LarMax);
}

}  // namespace

// ---------------------------------------------------------------- width guess

struct GuessCase {
  int lmin, lmax;
  float x, maxc, minc;
  int expect;
};

TEST(PivAdaptiveGuess, TableOfIndicators) {
  const GuessCase cases[] = {
      {2, 10, 0.75f, 0.75f, 0.4f, 3},    // x = MaxC -> LarMin + 1
      {2, 10, 0.4f, 0.75f, 0.4f, 10},    // x = MinC -> LarMax
      {3, 4, 0.75f, 0.75f, 0.4f, 4},     // LarMin + 1 capped at LarMax
      {3, 3, 0.75f, 0.75f, 0.4f, 3},     // LarMin == LarMax
      {2, 10, NAN, 0.75f, 0.4f, 2},      // not a number -> LarMin
      {2, 10, 5.0f, 0.75f, 0.4f, 2},     // far above MaxC -> LarMin
      {2, 10, -5.0f, 0.75f, 0.4f, 10},   // far below MinC -> LarMax
      {2, 12, 0.5f, 1.0f, 0.0f, 7},      // t = 0.5 * 9 + 1 = 5.5 -> 2 + 5
      {2, 12, 0.95f, 1.0f, 0.0f, 3},     // t = 1.45 -> 3
      {1, 16, 0.0f, 0.75f, 0.4f, 16},    // a perfectly regular predictor
      {2, 10, 0.5f, 0.6f, 0.6f, 10},     // MaxC == MinC: t = +inf
      {2, 10, 0.7f, 0.6f, 0.6f, 2},      // MaxC == MinC: t = -inf
      {2, 10, 0.6f, 0.6f, 0.6f, 2},      // 0/0 -> not a number
      {2, 10, INFINITY, 0.75f, 0.4f, 2}, // infinite indicator
  };
  for (const GuessCase &c : cases)
    EXPECT_EQ(GuessLarWinCorVel(c.lmin, c.lmax, c.x, c.maxc, c.minc), c.expect)
        << "x " << c.x << " LarMin " << c.lmin << " LarMax " << c.lmax;
}

TEST(PivAdaptiveGuess, MonotoneBetweenBounds) {
  int prev = GuessLarWinCorVel(1, 16, -1.0f, 0.75f, 0.4f);
  for (float x = -1.0f; x < 2.0f; x += 0.001f) {
    const int b = GuessLarWinCorVel(1, 16, x, 0.75f, 0.4f);
    EXPECT_LE(b, prev);
    EXPECT_GE(b, 1);
    EXPECT_LE(b, 16);
    prev = b;
  }
}

// -------------------------------------------------------- correction windows

TEST(PivAdaptiveSchedule, WindowOfEachIteration) {
  AdaptState s(64, 64, 16, 15, 8, 8);
  PIV_WorkState &w = s.w;
  w.flagAdaptive = 2;
  w.NIterazioni = 5;
  w.LarMin = 3;
  w.SemiDimCalcVel = 5;
  struct Row {
    int it;
    int active;
    int fh, h, g;
  };
  // 16 x 15 window: even height, odd width.
  const Row rows[] = {
      {-2, 0, 5, 10, 9}, {-1, 0, 5, 10, 9}, {0, 0, 3, 6, 5}, {1, 0, 3, 6, 5},
      {3, 0, 3, 6, 5},   {4, 1, 3, 6, 5},   {5, 1, 3, 6, 5},
  };
  for (const Row &r : rows) {
    w.ItAtt = r.it;
    EXPECT_EQ(AdaptiveCorrectionActive(&w), r.active) << "ItAtt " << r.it;
    int h, g, fh, fw;
    ASSERT_EQ(CorrectionWindowSize(&w, &h, &g, &fh, &fw), 0);
    EXPECT_EQ(fh, r.fh) << "ItAtt " << r.it;
    EXPECT_EQ(fw, r.fh);
    EXPECT_EQ(h, r.h);
    EXPECT_EQ(g, r.g);
  }
  // SemiDimCalcVel 0 before iteration 0: the iteration's window.
  w.SemiDimCalcVel = 0;
  w.ItAtt = -1;
  int h, g, fh, fw;
  ASSERT_EQ(CorrectionWindowSize(&w, &h, &g, &fh, &fw), 0);
  EXPECT_EQ(h, 16);
  EXPECT_EQ(g, 15);
  EXPECT_EQ(fh, 8);
  EXPECT_EQ(fw, 8);
  // No adaptive correction at all.
  w.flagAdaptive = 0;
  w.ItAtt = 5;
  EXPECT_EQ(AdaptiveCorrectionActive(&w), 0);
  EXPECT_EQ(AdaptiveCorrectionActive(nullptr), 0);
  EXPECT_EQ(CorrectionWindowSize(&w, nullptr, &g, &fh, &fw), -1);
}

TEST(PivAdaptiveSchedule, HalfWidthBelowOneRaisedToOne) {
  AdaptState s(32, 32, 8, 7, 4, 4);
  PIV_WorkState &w = s.w;
  int h, g, fh, fw;
  w.flagAdaptive = 1;
  w.ItAtt = 0;
  w.LarMin = 0;
  ASSERT_EQ(CorrectionWindowSize(&w, &h, &g, &fh, &fw), 0);
  EXPECT_EQ(fh, 1);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(g, 1);
  w.flagAdaptive = 0;
  w.SemiDimCalcVel = -4;
  ASSERT_EQ(CorrectionWindowSize(&w, &h, &g, &fh, &fw), 0);
  EXPECT_EQ(fh, 1);
  EXPECT_EQ(fw, 1);
}

// ------------------------------------------------------------------ width pass

struct WidthCase {
  int H, W, hc, wc, ph, pw, hg, wg;
};
void PrintTo(const WidthCase &c, std::ostream *os) {
  *os << "image " << c.H << "x" << c.W << " window " << c.hc << "x" << c.wc << " step " << c.ph
      << "x" << c.pw << " placed " << c.hg << "x" << c.wg;
}

class PivAdaptiveWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(PivAdaptiveWidth, MatchesDirectVariance) {
  const WidthCase p = GetParam();
  AdaptState s(p.H, p.W, p.hc, p.wc, p.ph, p.pw, p.hg, p.wg);
  PIV_WorkState &w = s.w;
  s.randomPredictor(11);
  s.randomGrid(12);
  // Indicator values spread over [MinC, MaxC] for random data of this size.
  w.MinC = 0.3f;
  w.MaxC = 1.4f;
  w.LarMin = 1;
  w.LarMax = 12;
  ASSERT_EQ(CalcLarWinAdaptive(&w), 0);
  int near = 0, distinct = 0, last = -1;
  for (int i = 0; i < w.NRigGriglia; ++i)
    for (int j = 0; j < w.NColGriglia; ++j) {
      bool nearStep;
      const int ref = RefGuess(w, RefIndicator(w, i, j), &nearStep);
      if (nearStep) {
        ++near;
        continue;
      }
      EXPECT_EQ(w.LarWin[i + 1][j + 1], static_cast<float>(ref)) << "vector " << i << "," << j;
      if (ref != last) ++distinct;
      last = ref;
    }
  EXPECT_LT(near, 3);
  EXPECT_GT(distinct, 2);  // the case really exercises several widths
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PivAdaptiveWidth,
    ::testing::Values(WidthCase{48, 56, 16, 16, 8, 8, -1, -1},   // even, inside
                      WidthCase{47, 53, 15, 13, 6, 5, -1, -1},   // odd, inside
                      WidthCase{40, 44, 16, 15, 4, 4, 8, 7},     // placed smaller: clipped
                      WidthCase{33, 37, 9, 12, 3, 5, 5, 4}));    // clipped, mixed parity

TEST(PivAdaptiveWidthPass, RegularPredictorTakesWidestWindow) {
  // A constant predictor (0.3 is not a float) and a linear one have couples
  // of identical means: the variance is 0 up to rounding, the indicator 0.
  for (int kind = 0; kind < 2; ++kind) {
    AdaptState s(40, 40, 16, 16, 8, 8);
    PIV_WorkState &w = s.w;
    s.randomGrid(3);
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 40; ++c) {
        w.UPred[r][c] = kind == 0 ? 0.3f : 0.1f * r - 0.37f * c + 0.3f;
        w.VPred[r][c] = kind == 0 ? -1.7f : 0.013f * c + 0.9f;
      }
    w.LarMin = 2;
    w.LarMax = 9;
    ASSERT_EQ(CalcLarWinAdaptive(&w), 0);
    for (int i = 1; i <= w.NRigGriglia; ++i)
      for (int j = 1; j <= w.NColGriglia; ++j)
        EXPECT_EQ(w.LarWin[i][j], 9.0f) << "kind " << kind << " vector " << i << "," << j;
  }
}

TEST(PivAdaptiveWidthPass, SingleCoupleGivesLarMin) {
  // A 1 x 1 window has one couple: no variance can be formed.
  AdaptState s(8, 8, 1, 1, 2, 2);
  s.randomPredictor(5);
  s.randomGrid(6);
  s.w.LarMin = 2;
  ASSERT_EQ(CalcLarWinAdaptive(&s.w), 0);
  for (int i = 1; i <= s.w.NRigGriglia; ++i)
    for (int j = 1; j <= s.w.NColGriglia; ++j) EXPECT_EQ(s.w.LarWin[i][j], 2.0f);
}

// ---------------------------------------------------------------- correction

struct CorrCase {
  int H, W, hc, wc, kind;
  float lar;  // LarWin of every vector (<= 0: a varying pattern)
};
void PrintTo(const CorrCase &c, std::ostream *os) {
  *os << "image " << c.H << "x" << c.W << " window " << c.hc << "x" << c.wc << " kind " << c.kind
      << " LarWin " << c.lar;
}

class PivAdaptiveCorr : public ::testing::TestWithParam<CorrCase> {};

TEST_P(PivAdaptiveCorr, SingleVectorMatchesDirectSum) {
  const CorrCase p = GetParam();
  AdaptState s(p.H, p.W, p.hc, p.wc, 4, 4);
  PIV_WorkState &w = s.w;
  s.randomPredictor(21);
  s.randomGrid(22);
  w.FlagCalcVel = p.kind;
  for (int i = 1; i <= w.NRigGriglia; ++i)
    for (int j = 1; j <= w.NColGriglia; ++j)
      w.LarWin[i][j] = p.lar > 0 ? p.lar : static_cast<float>(1 + (i * 7 + j * 3) % 9) - 0.4f;
  for (int i = 0; i < w.NRigGriglia; ++i)
    for (int j = 0; j < w.NColGriglia; ++j) {
      const float u0 = w.u[i + 1][j + 1], v0 = w.v[i + 1][j + 1];
      const float us0 = w.uSec[i + 1][j + 1], vs0 = w.vSec[i + 1][j + 1];
      const int b = std::max(1, static_cast<int>(std::floor(w.LarWin[i + 1][j + 1] + 0.5)));
      double mu, mv;
      ASSERT_TRUE(RefWindowMean(w, i, j, b, p.kind, &mu, &mv));
      ASSERT_EQ(correctVelocityInternalAdaptive(&w, i, j), 0);
      EXPECT_NEAR(w.u[i + 1][j + 1] - u0, mu, 2e-5) << i << "," << j << " b " << b;
      EXPECT_NEAR(w.v[i + 1][j + 1] - v0, mv, 2e-5);
      EXPECT_NEAR(w.uSec[i + 1][j + 1] - us0, mu, 2e-5);
      EXPECT_NEAR(w.vSec[i + 1][j + 1] - vs0, mv, 2e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PivAdaptiveCorr,
    ::testing::Values(CorrCase{40, 44, 16, 16, 0, 3.0f},    // plain, even
                      CorrCase{41, 43, 15, 15, 0, 4.4f},    // plain, odd
                      CorrCase{40, 44, 16, 15, 1, 0.0f},    // weighted, varying widths
                      CorrCase{37, 42, 9, 12, 23, 0.0f},    // Hann, mixed parity
                      CorrCase{40, 40, 16, 16, 150, 12.0f}, // wide: clipped corners
                      CorrCase{40, 40, 8, 8, 22, 0.3f}));   // below 1: raised to 1

TEST(PivAdaptiveCorrection, GridEqualsWidthPassPlusSingleVectors) {
  AdaptState a(64, 72, 16, 15, 8, 8), b(64, 72, 16, 15, 8, 8);
  for (AdaptState *s : {&a, &b}) {
    s->randomPredictor(31);
    s->randomGrid(32);
    s->w.FlagCalcVel = 1;
    s->w.MinC = 0.3f;
    s->w.MaxC = 1.4f;
    s->w.LarMin = 1;
    s->w.LarMax = 10;
  }
  ASSERT_EQ(CorrectVelocityAdaptive(&a.w), 0);
  ASSERT_EQ(CalcLarWinAdaptive(&b.w), 0);
  for (int i = 0; i < b.w.NRigGriglia; ++i)
    for (int j = 0; j < b.w.NColGriglia; ++j)
      ASSERT_EQ(correctVelocityInternalAdaptive(&b.w, i, j), 0);
  EXPECT_EQ(a.snapshot(), b.snapshot());
}

TEST(PivAdaptiveCorrection, SameResultForAnyThreadCount) {
  const int saved = omp_get_max_threads();
  std::vector<std::vector<float>> results;
  for (int t : {1, 3, 8}) {
    AdaptState s(96, 80, 16, 16, 4, 4);
    s.randomPredictor(41);
    s.randomGrid(42);
    s.w.FlagCalcVel = 23;
    s.w.MinC = 0.3f;
    s.w.MaxC = 1.4f;
    s.w.LarMin = 1;
    s.w.LarMax = 10;
    omp_set_num_threads(t);
    ASSERT_EQ(CorrectVelocityAdaptive(&s.w), 0);
    results.push_back(s.snapshot());
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(PivAdaptiveCorrection, FailuresLeaveTheGridUncorrected) {
  // An unknown weighting kind is refused with its own code, not as memory.
  {
    AdaptState s(40, 40, 16, 16, 8, 8);
    s.randomPredictor(51);
    s.randomGrid(52);
    s.w.FlagCalcVel = 77;
    const std::vector<float> before = s.snapshot();
    EXPECT_EQ(CorrectVelocityAdaptive(&s.w), kPivErrCalcVelKind);
    s.w.LarWin[1][1] = 3.0f;
    EXPECT_EQ(correctVelocityInternalAdaptive(&s.w, 0, 0), kPivErrCalcVelKind);
    std::vector<float> after = s.snapshot();
    // Only LarWin (written by the width pass) may differ.
    const size_t grid = after.size() / 5;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4 * grid, after.begin()));
  }
  // Memory failure of the weight cache.
  {
    AdaptState s(40, 40, 16, 16, 8, 8);
    s.randomPredictor(53);
    s.randomGrid(54);
    s.w.FlagCalcVel = 1;
    const std::vector<float> before = s.snapshot();
    PivFailAllocAfter_ForTest(1);
    const int rc = CorrectVelocityAdaptive(&s.w);
    PivFailAllocAfter_ForTest(0);
    EXPECT_EQ(rc, -1);
    const std::vector<float> after = s.snapshot();
    const size_t grid = after.size() / 5;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4 * grid, after.begin()));
  }
  // Missing predictor.
  {
    AdaptState s(16, 16, 8, 8, 4, 4);
    Tom_Real **keep = s.w.UPred;
    s.w.UPred = nullptr;
    EXPECT_EQ(CorrectVelocityAdaptive(&s.w), -1);
    EXPECT_EQ(correctVelocityInternalAdaptive(&s.w, 0, 0), -1);
    EXPECT_EQ(CalcLarWinAdaptive(&s.w), -1);
    s.w.UPred = keep;
    EXPECT_EQ(CorrectVelocityAdaptive(nullptr), -1);
  }
}

TEST(PivAdaptiveCorrection, UniformPredictorAddedExactly) {
  // Whatever the widths and weights, a uniform predictor is added as it is.
  AdaptState s(50, 50, 16, 16, 8, 8);
  for (int r = 0; r < 50; ++r)
    for (int c = 0; c < 50; ++c) {
      s.w.UPred[r][c] = 2.5f;
      s.w.VPred[r][c] = -1.25f;
    }
  s.randomGrid(61);
  s.w.FlagCalcVel = 1;
  const std::vector<float> before = s.snapshot();
  ASSERT_EQ(CorrectVelocityAdaptive(&s.w), 0);
  const int R = s.w.NRigGriglia, C = s.w.NColGriglia;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      const size_t k = static_cast<size_t>(i) * (C + 2) + j;
      EXPECT_FLOAT_EQ(s.w.u[i][j], before[k] + 2.5f);
      EXPECT_FLOAT_EQ(s.w.v[i][j], before[k + (R + 2) * (C + 2)] - 1.25f);
      EXPECT_GE(s.w.LarWin[i][j], s.w.LarMin);
      EXPECT_LE(s.w.LarWin[i][j], s.w.LarMax);
    }
}

// ------------------------------------------------------- within a whole run

// The final iterations of a run with the adaptive correction and the noise
// removal switched on: the shift is still recovered, the two filters really
// acted in the passes they belong to, and sn carries the half-widths.
TEST(PivAdaptiveProcess, UniformShiftWithAdaptiveCorrectionAndNoiseRemoval) {
  ProcPivRun r;  // 512 x 512, windows 64 -> 32 -> 16, NIterazioni 2
  r.in.IntIniz = r.in.IntFin = 53;
  r.in.flagAdaptive = 2;
  r.in.FlagRemNoise = -2;
  r.in.PercFc = 0.5f;
  r.in.PercCap = 1.5f;
  r.in.LarMin = 2;
  r.in.LarMax = 12;
  r.Uniform(3.0, -1.0);
  ASSERT_EQ(r.Run(), 0);
  ASSERT_EQ(r.out.NColVet, 63);
  ASSERT_EQ(r.out.NRigVet, 63);
  double maxErr = 0;
  for (int i = 2; i <= 62; ++i)
    for (int j = 2; j <= 62; ++j) {
      // Output in physical units: 10 x pixels with dt 1000 and Ris 1.
      maxErr = std::max(maxErr, std::fabs(r.out.u[i][j] / 10.0 - 3.0));
      maxErr = std::max(maxErr, std::fabs(r.out.v[i][j] / 10.0 + 1.0));
    }
  EXPECT_LE(maxErr, 0.05);
  for (int i = 1; i <= 63; ++i)
    for (int j = 1; j <= 63; ++j) {
      const float b = r.out.sn[i][j];
      ASSERT_EQ(b, std::floor(b)) << i << "," << j;
      ASSERT_GE(b, 2.0f);
      ASSERT_LE(b, 12.0f);
    }
  const ProcData &d = r.out.DatiIt;
  ASSERT_EQ(d.NitTot, 5);
  // Capping in every iteration; zeroing (if any pixel qualifies) only in the
  // last two.
  for (int k = 3; k < 5; ++k) EXPECT_GT(d.ContRemNoise[k] + d.ContCap[k], 0) << k;
  EXPECT_GT(d.ContCap[1], 0);
  EXPECT_EQ(d.ContRemNoise[1], 0);
  EXPECT_EQ(d.ContRemNoise[2], 0);
}
