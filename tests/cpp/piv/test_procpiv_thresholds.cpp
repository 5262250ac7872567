// The window thresholds SogliaNoise and SogliaStd, which are in image counts:
// a run keeps how many windows of its last pass they refused, images scaled
// to [0, 1] fail with a text that names both, and the same images run once
// both thresholds are lowered with the images' scale.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "piv/PivCheck.h"
#include "procpiv_fixture.h"
#include "support/full_teams.h"

namespace {

// Error of the interior vectors against a uniform shift in pixels (the
// fixture's dt = 1000, RisX = RisY = 1 give 10x pixels).
double MaxInteriorError(const OutputVar &out, double du, double dv) {
  double e = 0;
  for (int i = 2; i < out.NRigVet; ++i)
    for (int j = 2; j < out.NColVet; ++j)
      e = std::max({e, std::fabs(out.u[i][j] / 10.0 - du), std::fabs(out.v[i][j] / 10.0 - dv)});
  return e;
}

// The pair of a 256 x 256 run (windows 64 -> 32 -> 16) divided by its
// brightest pixel: images scaled to [0, 1], as images read in Python come.
void UnitScaledPair(ProcPivRun &r, double dx, double dy) {
  SynthParams p;
  p.H = r.in.ImgH;
  p.W = r.in.ImgW;
  std::vector<float> a, b;
  SynthPairUniform(p, dx, dy, a, b);
  const float top = std::max(*std::max_element(a.begin(), a.end()),
                             *std::max_element(b.begin(), b.end()));
  for (float &x : a) x /= top;
  for (float &x : b) x /= top;
  r.SetImages(a, b);
}

// The correlation kinds, each with its own window test: the packed classic
// correlation (raw mean square), the weighted double correlation and the
// direct correlation (weighted variances).
struct Kind {
  const char *name;
  int windowing, direct, image;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

class UnitScaledImages : public ::testing::TestWithParam<Kind> {};

TEST_P(UnitScaledImages, FailWithBothThresholdsNamedAndRunOnceTheyAreLowered) {
  const Kind k = GetParam();
  ProcPivRun r(256, 256);
  r.Windowing = {k.windowing};
  r.Direct = {k.direct};
  r.in.IntIniz = r.in.IntFin = k.image;
  UnitScaledPair(r, 2.0, -1.0);

  const int rc = r.Run();
  ASSERT_EQ(rc, kPivErrFewVectors);
  // The first pass (7 x 7 windows of 64) refused every window for both
  // reasons: no window of a [0, 1] image reaches a mean of 2 counts or a
  // contrast of 3^4.
  EXPECT_EQ(r.out.Rejected.windows, 49);
  EXPECT_EQ(r.out.Rejected.noise, 49);
  EXPECT_EQ(r.out.Rejected.contrast, 49);
  EXPECT_FLOAT_EQ(r.out.Rejected.SogliaNoise, 2.0f);
  EXPECT_FLOAT_EQ(r.out.Rejected.SogliaStd, 3.0f);

  char text[MAX_CHAR] = "";
  Err_PivProcess(rc, text);
  EXPECT_STREQ(text, "Not enough correct vectors: check the validation criteria");
  char cause[MAX_CHAR] = "";
  Err_PivProcessCause(rc, &r.out, cause);
  const std::string c = cause;
  EXPECT_NE(c.find("49 of 49 for a mean intensity below SogliaNoise = 2,"), std::string::npos) << c;
  EXPECT_NE(c.find("49 of 49 for a contrast below SogliaStd = 3."), std::string::npos) << c;
  EXPECT_NE(c.find("image counts"), std::string::npos) << c;

  // The images are counts divided by about 250 (their brightest pixel):
  // SogliaNoise scales with the images, SogliaStd with their square root
  // (its fourth power is compared with a mean square).
  FreeOutVar(&r.out);
  r.in.SogliaNoise = 2.0f / 255.0f;
  r.in.SogliaStd = 3.0f / std::sqrt(255.0f);
  ASSERT_EQ(r.Run(), 0);
  EXPECT_LT(MaxInteriorError(r.out, 2.0, -1.0), 0.05);
  EXPECT_EQ(r.out.Rejected.noise, 0);
  EXPECT_EQ(r.out.Rejected.contrast, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitScaledImages,
                         ::testing::Values(Kind{"Packed", 0, 0, 5}, Kind{"Weighted", 1, 0, 5},
                                           Kind{"Direct", 0, 1, 5}),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

// Oracle of the classic window test of one pass without deformation: the
// windows of grid (i, j) cut from A and B at (i step, j step); a pair is
// refused by SogliaNoise when a window's mean is below it, by SogliaStd when
// a window's mean square is below SogliaStd^4.
void OracleCounts(const std::vector<float> &A, const std::vector<float> &B, int H, int W, int win,
                  int step, float noise, float std4, int *windows, int *nNoise, int *nStd) {
  *windows = *nNoise = *nStd = 0;
  for (int y0 = 0; y0 + win <= H; y0 += step)
    for (int x0 = 0; x0 + win <= W; x0 += step) {
      bool lowMean = false, lowSquare = false;
      for (const std::vector<float> *img : {&A, &B}) {
        double s = 0, s2 = 0;
        for (int r = 0; r < win; ++r)
          for (int c = 0; c < win; ++c) {
            const double v = (*img)[static_cast<size_t>(y0 + r) * W + x0 + c];
            s += v;
            s2 += v * v;
          }
        const double n = static_cast<double>(win) * win;
        lowMean = lowMean || s / n < noise;
        lowSquare = lowSquare || s2 / n < std4;
      }
      ++*windows;
      *nNoise += lowMean;
      *nStd += lowSquare;
    }
}

// A pair whose brightness falls across the columns (gain 10^-3 at the left
// edge to 1 at the right): the two tests refuse different numbers of windows,
// counted the same on one thread and on eight.
TEST(WindowThresholdCounts, MatchAnOracleWhateverTheTeam) {
  const int H = 128, W = 256, win = 16, step = 8;
  SynthParams p;
  p.H = H;
  p.W = W;
  std::vector<float> a, b;
  SynthPairUniform(p, 1.0, 0.5, a, b);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float g = static_cast<float>(std::pow(10.0, -3.0 + 3.0 * c / (W - 1)));
      a[static_cast<size_t>(r) * W + c] *= g;
      b[static_cast<size_t>(r) * W + c] *= g;
    }
  int windows, nNoise, nStd;
  OracleCounts(a, b, H, W, win, step, 2.0f, 81.0f, &windows, &nNoise, &nStd);
  // The fixture is meant to separate the two tests.
  ASSERT_GT(nNoise, 0);
  ASSERT_GT(nStd, 0);
  ASSERT_NE(nNoise, nStd);
  ASSERT_LT(std::max(nNoise, nStd), windows);

  FullTeams teams;
  for (int threads : {1, 8}) {
    ProcPivRun r(H, W);
    r.Hc = r.Wc = {win};
    r.Hs = r.Ws = {step};
    r.MaxD = {-4};
    r.in.numInitIt = 1;
    r.in.NIterazioni = 0;
    r.in.FlagNumThreads = threads;
    r.SetImages(a, b);
    ASSERT_EQ(r.Run(), 0) << threads;
    EXPECT_EQ(r.out.Rejected.windows, windows) << threads;
    EXPECT_EQ(r.out.Rejected.noise, nNoise) << threads;
    EXPECT_EQ(r.out.Rejected.contrast, nStd) << threads;
    // A successful run keeps the counts but no text asks for them.
    char cause[MAX_CHAR] = "untouched";
    Err_PivProcessCause(0, &r.out, cause);
    EXPECT_STREQ(cause, "untouched");
  }
}

}  // namespace
