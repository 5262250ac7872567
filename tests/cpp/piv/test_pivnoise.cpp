// Image noise removal: the zeroing and capping rules against a brute-force
// reference (window statistics in double, summed pixel by pixel), the
// zeroing switch, border windows and the failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivNoise.h"

namespace {

// Builds an H x W matrix of Tom_Real indexed [row][column], with no extra border rows or columns.
Tom_Real **NoiseMat(int H, int W) {
  return static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, H, W));
}

// Holds the two input images and, unless workImages is false, the two ImgNoise work images; the
// memset zeroes every other field, so each test sets FlagRemNoise, PercFc and PercCap itself.
struct NoiseState {
  PIV_WorkState w;
  NoiseState(int H, int W, int hc, int wc, bool workImages = true) {
    std::memset(&w, 0, sizeof(w));
    w.ImgH = H;
    w.ImgW = W;
    w.HCellaIt = hc;
    w.WCellaIt = wc;
    w.ImgDefA = NoiseMat(H, W);
    w.ImgDefB = NoiseMat(H, W);
    if (workImages) {
      w.ImgNoiseA = NoiseMat(H, W);
      w.ImgNoiseB = NoiseMat(H, W);
    }
    // ItAtt equal to NIterazioni puts the filter on the last of five iterations.
    w.NIterazioni = 5;
    w.ItAtt = 5;
  }
  ~NoiseState() {
    for (Tom_Real **m : {w.ImgDefA, w.ImgDefB, w.ImgNoiseA, w.ImgNoiseB}) handmade_aligned_free(m);
  }
  NoiseState(const NoiseState &) = delete;
  NoiseState &operator=(const NoiseState &) = delete;
  // Particle-like images: dim background with bright spots; B keeps most of
  // A's spots (noisy) and has spots of its own that A lacks.
  void particles(unsigned seed) {
    // Each pixel draws a varying number of values depending on its branches, so the seed fixes
    // both images, but one extra draw would shift every later pixel.
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> bg(0.0f, 40.0f), spot(0.0f, 1.0f);
    for (int r = 0; r < w.ImgH; ++r)
      for (int c = 0; c < w.ImgW; ++c) {
        // Background is uniform in [0, 40); about 8% of pixels get a spot adding 60 to 260.
        const float a = bg(g) + (spot(g) < 0.08f ? 200.0f * spot(g) + 60.0f : 0.0f);
        // About 70% of B pixels copy A with a jitter in [-15, 15); the rest are fresh background,
        // and about 4% then gain 150, so B has spots that A lacks.
        float b = spot(g) < 0.7f ? a + 30.0f * (spot(g) - 0.5f) : bg(g);
        if (spot(g) < 0.04f) b += 150.0f;
        w.ImgDefA[r][c] = a;
        w.ImgDefB[r][c] = std::max(0.0f, b);
      }
  }
  // Flattens row by row, so pixel (r, c) lands at r * ImgW + c, the layout WindowStat and Expect
  // index.
  std::vector<float> image(Tom_Real **m) const {
    std::vector<float> v;
    for (int r = 0; r < w.ImgH; ++r) v.insert(v.end(), m[r], m[r] + w.ImgW);
    return v;
  }
};

struct Stat {
  double m, s;
};

// Mean and population deviation of the clipped window around (k, c).
Stat WindowStat(const std::vector<float> &img, int H, int W, int hh, int hw, int k, int c) {
  double sum = 0;
  int n = 0;
  // Rows k - hh .. k + hh and columns c - hw .. c + hw are clipped to the image; the window always
  // holds pixel (k, c), so n is at least 1.
  for (int r = std::max(0, k - hh); r <= std::min(H - 1, k + hh); ++r)
    for (int q = std::max(0, c - hw); q <= std::min(W - 1, c + hw); ++q) {
      sum += img[r * W + q];
      ++n;
    }
  // The squared deviations are summed about the finished mean in double and divided by n, giving
  // the population deviation.
  const double m = sum / n;
  double ss = 0;
  for (int r = std::max(0, k - hh); r <= std::min(H - 1, k + hh); ++r)
    for (int q = std::max(0, c - hw); q <= std::min(W - 1, c + hw); ++q)
      ss += (img[r * W + q] - m) * (img[r * W + q] - m);
  return {m, std::sqrt(ss / n)};
}

// Expected outcome of the filter from the images as given, in double.
struct Reference {
  std::vector<float> A, B;
  std::vector<char> sure;  // 0 where a decision sits on its threshold
  int zeroed = 0, capped = 0, unsure = 0;
};

// Every decision uses statistics of the unmodified inputs, so a pixel zeroed or capped earlier in
// the scan never changes a later pixel's window here.
Reference Expect(const std::vector<float> &A, const std::vector<float> &B, int H, int W,
                 int hc, int wc, bool zeroing, double pf, double pc) {
  Reference ref;
  ref.A = A;
  ref.B = B;
  ref.sure.assign(A.size(), 1);
  // Half-widths by integer division: a 16-pixel cell gives hh = 8 and a 17-row window, a 9-pixel
  // cell gives hh = 4 and a 9-row one.
  const int hh = hc / 2, hw = wc / 2;
  for (int k = 0; k < H; ++k)
    for (int c = 0; c < W; ++c) {
      const size_t p = static_cast<size_t>(k) * W + c;
      const Stat sa = WindowStat(A, H, W, hh, hw, k, c), sb = WindowStat(B, H, W, hh, hw, k, c);
      const double dA = A[p] - sa.m, dB = B[p] - sb.m;
      // A negative pf makes lim negative, so every opposite-sign pair not skipped as unsure below
      // passes it and is zeroed.
      const double lim = pf * (std::fabs(sa.m) + std::fabs(sb.m));
      const double tol = 1e-3 * (1.0 + std::fabs(lim));
      // A deviation near zero has no reliable sign, and a summed deviation within tol of lim could
      // fall either side in single precision; such pixels are neither zeroed nor capped here and
      // are not checked.
      if (zeroing && (std::fabs(dA) < 1e-3 || std::fabs(dB) < 1e-3 ||
                      std::fabs(std::fabs(dA) + std::fabs(dB) - lim) < tol)) {
        ref.sure[p] = 0;
        ++ref.unsure;
        continue;
      }
      // Zeroing needs deviations of opposite sign whose absolute sum passes lim; a zeroed pixel
      // skips capping.
      if (zeroing && dA * dB < 0 && std::fabs(dA) + std::fabs(dB) > lim) {
        ref.A[p] = ref.B[p] = 0.0f;
        ++ref.zeroed;
        continue;
      }
      if (pc > 0) {
        // Each image is capped at its own window mean plus pc deviations; a pixel with both A and
        // B capped still counts once.
        const double ca = sa.m + pc * sa.s, cb = sb.m + pc * sb.s;
        // The capped value is continuous in the pixel; only the count has a
        // threshold to be unsure about.
        if (std::fabs(A[p] - ca) < 1e-3 || std::fabs(B[p] - cb) < 1e-3) {
          ref.sure[p] = 2;
          ++ref.unsure;
        }
        bool hit = false;
        if (A[p] > ca) ref.A[p] = static_cast<float>(ca), hit = true;
        if (B[p] > cb) ref.B[p] = static_cast<float>(cb), hit = true;
        ref.capped += hit;
      }
    }
  return ref;
}

// Pixels must agree within a relative 1e-4 (absolute below magnitude 1); each counter may differ
// from the reference by at most the unsure count, since each such pixel could fall either way.
void CheckAgainst(const Reference &ref, const NoiseState &s) {
  const std::vector<float> A = s.image(s.w.ImgDefA), B = s.image(s.w.ImgDefB);
  int bad = 0;
  for (size_t p = 0; p < A.size(); ++p) {
    if (ref.sure[p] == 0) continue;
    const double ta = 1e-4 * std::max(1.0f, std::fabs(ref.A[p]));
    const double tb = 1e-4 * std::max(1.0f, std::fabs(ref.B[p]));
    if (std::fabs(A[p] - ref.A[p]) > ta || std::fabs(B[p] - ref.B[p]) > tb) {
      // Only the first four mismatches are reported; bad still counts them all.
      if (++bad < 5)
        ADD_FAILURE() << "pixel " << p / s.w.ImgW << "," << p % s.w.ImgW << ": " << A[p] << " "
                      << B[p] << " expected " << ref.A[p] << " " << ref.B[p];
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_LE(std::abs(s.w.ContRemNoise - ref.zeroed), ref.unsure);
  EXPECT_LE(std::abs(s.w.ContCap - ref.capped), ref.unsure);
}

}  // namespace

struct NoiseCase {
  int H, W, hc, wc;
  int flagRem;  // FlagRemNoise (ItAtt 5 of 5 iterations)
  float pf, pc;
};
void PrintTo(const NoiseCase &c, std::ostream *os) {
  *os << "image " << c.H << "x" << c.W << " window " << c.hc << "x" << c.wc << " flagRem "
      << c.flagRem << " pf " << c.pf << " pc " << c.pc;
}

class PivNoiseRules : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(PivNoiseRules, MatchesBruteForce) {
  const NoiseCase p = GetParam();
  NoiseState s(p.H, p.W, p.hc, p.wc);
  // The seed comes from the case's height and cell, so each case gets its own images, repeatably.
  s.particles(static_cast<unsigned>(p.H * 31 + p.hc));
  s.w.FlagRemNoise = p.flagRem;
  s.w.PercFc = p.pf;
  s.w.PercCap = p.pc;
  // With ItAtt 5 of 5 the cases expect zeroing for FlagRemNoise 1 and the negative values used,
  // not for 0.
  const bool zeroing = p.flagRem == 1 || p.flagRem < 0;
  const Reference ref = Expect(s.image(s.w.ImgDefA), s.image(s.w.ImgDefB), p.H, p.W, p.hc, p.wc,
                               zeroing, p.pf, p.pc);
  ASSERT_EQ(RemoveNoiseB(&s.w), 0);
  CheckAgainst(ref, s);
  if (zeroing) {
    // These check the reference's own counts, so each case is shown to exercise the rule it is
    // meant to test.
    EXPECT_GT(ref.zeroed, 0);
  }
  if (p.pc > 0) {
    EXPECT_GT(ref.capped, 0);
  }
  // Under 2% unsure pixels, so the comparison leaves little unchecked; this guards the case
  // parameters.
  EXPECT_LT(ref.unsure, p.H * p.W / 50);
}

// A 64-pixel cell on the 20 x 24 image gives half-widths of 32, so every window clips to the whole
// image and all pixels share one mean and deviation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivNoiseRules,
    ::testing::Values(NoiseCase{40, 52, 16, 16, 0, 0.0f, 1.0f},    // capping only, even
                      NoiseCase{41, 37, 9, 15, 0, 0.0f, 1.5f},     // capping only, odd
                      NoiseCase{30, 30, 7, 7, 0, 0.0f, 0.05f},     // capping near the mean
                      NoiseCase{36, 44, 16, 12, 1, -0.5f, -1.0f},  // zeroing all opposite
                      NoiseCase{36, 44, 16, 12, -2, 0.5f, 1.5f},   // zeroing and capping
                      NoiseCase{20, 24, 64, 64, 1, 0.3f, 1.0f},    // window beyond the image
                      NoiseCase{33, 35, 3, 2, -1, 0.2f, 0.8f}));   // small window

TEST(PivNoiseRemoval, NegativePercFcZeroesEveryOppositeDeviation) {
  // 3 x 3 image, one window over it all (means 5 and 50): the signs of the
  // deviations alone decide.
  NoiseState s(3, 3, 8, 8);
  const float A[9] = {1, 9, 5, 9, 1, 5, 2, 8, 5};  // sum 45
  const float B[9] = {90, 10, 50, 10, 90, 30, 70, 30, 70};  // sum 450
  for (int p = 0; p < 9; ++p) {
    s.w.ImgDefA[p / 3][p % 3] = A[p];
    s.w.ImgDefB[p / 3][p % 3] = B[p];
  }
  s.w.FlagRemNoise = 1;
  s.w.PercFc = -1.0f;
  s.w.PercCap = 0.5f;  // sA = sqrt(82/9) ~ 3.02, sB = sqrt(8000/9) ~ 29.8
  ASSERT_EQ(RemoveNoiseB(&s.w), 0);
  // opposite signs: (0,0) (0,1) (1,0) (1,1) (2,0) (2,1) -> zeroed, never capped;
  // (0,2), (1,2): dA = 0 -> not zeroed; B at (0,2) is at its mean, (1,2)
  // below; (2,2): dA 0, dB +20 > 0.5 sB -> B capped to 50 + 0.5 sB.
  const float capB = 50.0f + 0.5f * std::sqrt(8000.0f / 9.0f);
  const float expA[9] = {0, 0, 5, 0, 0, 5, 0, 0, 5};
  const float expB[9] = {0, 0, 50, 0, 0, 30, 0, 0, capB};
  for (int p = 0; p < 9; ++p) {
    EXPECT_FLOAT_EQ(s.w.ImgDefA[p / 3][p % 3], expA[p]) << p;
    EXPECT_NEAR(s.w.ImgDefB[p / 3][p % 3], expB[p], 1e-4) << p;
  }
  // Of the three pixels with dA = 0, only (2,2) has a B above its cap; the cap of A, 5 + 0.5 *
  // 3.02 ~ 6.5, exceeds the 5 those pixels hold, so the count is one.
  EXPECT_EQ(s.w.ContRemNoise, 6);
  EXPECT_EQ(s.w.ContCap, 1);
}

TEST(PivNoiseRemoval, SameSignDeviationsAreCappedNeverZeroed) {
  NoiseState s(3, 3, 8, 8);
  // Both images bright at the centre: same-sign deviations everywhere.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const bool centre = r == 1 && c == 1;
      s.w.ImgDefA[r][c] = centre ? 100.0f : 10.0f;
      s.w.ImgDefB[r][c] = centre ? 50.0f : 5.0f;
    }
  s.w.FlagRemNoise = 1;
  // PercFc -100 gives lim = -100 * (20 + 10) = -3000, which any opposite-sign pair would pass;
  // nothing is zeroed because all deviations share a sign.
  s.w.PercFc = -100.0f;
  s.w.PercCap = 1.0f;
  ASSERT_EQ(RemoveNoiseB(&s.w), 0);
  EXPECT_EQ(s.w.ContRemNoise, 0);
  // At the centre A is capped to 20 + 28.3 = 48.3 and B to 10 + 14.1, yet the pixel counts once;
  // the pixels at 10 stay below the cap.
  EXPECT_EQ(s.w.ContCap, 1);
  // mA = 20, sA = sqrt((8*100 + 6400)/9) = sqrt(800) ; B is A / 2.
  EXPECT_NEAR(s.w.ImgDefA[1][1], 20.0f + std::sqrt(800.0f), 1e-4);
  EXPECT_NEAR(s.w.ImgDefB[1][1], 10.0f + std::sqrt(200.0f), 1e-4);
  EXPECT_EQ(s.w.ImgDefA[0][0], 10.0f);
}

TEST(PivNoiseRemoval, OnePixelWindowAndFlatImagesChangeNothing) {
  struct Case {
    int hc, wc;
    bool flat;
  };
  // Cells of 1 and 0 both give half-width 0: a one-pixel window has zero deviation and spread, so
  // the cap equals the pixel and nothing exceeds it; flat images have zero deviation everywhere.
  for (const Case &c : {Case{1, 1, false}, Case{0, 1, false}, Case{16, 16, true}}) {
    NoiseState s(24, 28, c.hc, c.wc);
    if (c.flat) {
      for (int r = 0; r < 24; ++r)
        for (int q = 0; q < 28; ++q) {
          s.w.ImgDefA[r][q] = 37.0f;
          s.w.ImgDefB[r][q] = 12.0f;
        }
    } else {
      s.particles(7);
    }
    const std::vector<float> A = s.image(s.w.ImgDefA), B = s.image(s.w.ImgDefB);
    s.w.FlagRemNoise = 1;
    s.w.PercFc = 0.0f;
    s.w.PercCap = 1.0f;
    s.w.ContRemNoise = s.w.ContCap = 99;  // counted afresh
    ASSERT_EQ(RemoveNoiseB(&s.w), 0);
    EXPECT_EQ(s.image(s.w.ImgDefA), A);
    EXPECT_EQ(s.image(s.w.ImgDefB), B);
    EXPECT_EQ(s.w.ContRemNoise, 0);
    EXPECT_EQ(s.w.ContCap, 0);
  }
}

// The table expects FlagRemNoise -n to zero only when ItAtt > NIterazioni - n (for -2 iterations 4
// and 5, for -5 from 1 on), 1 to zero at ItAtt 1 but not at 0 or -2, and 0 or 2 never.
TEST(PivNoiseRemoval, ZeroingSwitchFollowsTheIteration) {
  struct Case {
    int flagRem, itAtt;
    bool zeroing;
  };
  // NIterazioni 5.
  const Case cases[] = {{1, 0, false}, {1, 1, true},   {1, -2, false}, {-2, 3, false},
                        {-2, 4, true}, {-2, 5, true},  {0, 5, false},  {2, 5, false},
                        {-5, 1, true}, {-5, 0, false}};
  // Fresh images from seed 9 for every case; PercCap 0 turns capping off, so only the zeroing
  // count varies.
  for (const Case &c : cases) {
    NoiseState s(20, 20, 8, 8);
    s.particles(9);
    s.w.FlagRemNoise = c.flagRem;
    s.w.ItAtt = c.itAtt;
    s.w.PercFc = -1.0f;
    s.w.PercCap = 0.0f;
    ASSERT_EQ(RemoveNoiseB(&s.w), 0);
    if (c.zeroing)
      EXPECT_GT(s.w.ContRemNoise, 0) << c.flagRem << " " << c.itAtt;
    else
      EXPECT_EQ(s.w.ContRemNoise, 0) << c.flagRem << " " << c.itAtt;
    EXPECT_EQ(s.w.ContCap, 0);
  }
}

// Two states from the same seed, one without ImgNoiseA/B; both must give bit-identical images and
// counters.
TEST(PivNoiseRemoval, WithoutWorkImagesSameResult) {
  NoiseState a(30, 34, 12, 10), b(30, 34, 12, 10, false);
  for (NoiseState *s : {&a, &b}) {
    s->particles(13);
    s->w.FlagRemNoise = -1;
    s->w.PercFc = 0.4f;
    s->w.PercCap = 1.2f;
    ASSERT_EQ(RemoveNoiseB(&s->w), 0);
  }
  EXPECT_EQ(a.image(a.w.ImgDefA), b.image(b.w.ImgDefA));
  EXPECT_EQ(a.image(a.w.ImgDefB), b.image(b.w.ImgDefB));
  EXPECT_EQ(a.w.ContRemNoise, b.w.ContRemNoise);
  EXPECT_EQ(a.w.ContCap, b.w.ContCap);
}

TEST(PivNoiseRemoval, FailureLeavesImagesAndCounters) {
  for (bool workImages : {true, false}) {
    for (int n = 1; n <= 3; ++n) {
      NoiseState s(20, 22, 8, 8, workImages);
      s.particles(17);
      s.w.FlagRemNoise = 1;
      s.w.PercFc = -1.0f;
      s.w.PercCap = 1.0f;
      s.w.ContRemNoise = 4;
      s.w.ContCap = 5;
      const std::vector<float> A = s.image(s.w.ImgDefA), B = s.image(s.w.ImgDefB);
      // Allocation failure n is armed and disarmed with 0 right after the call, so it cannot reach
      // later tests or the destructors.
      PivFailAllocAfter_ForTest(n);
      const int rc = RemoveNoiseB(&s.w);
      PivFailAllocAfter_ForTest(0);
      // Only the ring buffer is allocated with work images present.
      if (workImages && n > 1) {
        EXPECT_EQ(rc, 0);
        continue;
      }
      if (!workImages && n > 3) continue;
      // A failing call must return -1 and leave both images and the preset counters 4 and 5
      // exactly as they were.
      EXPECT_EQ(rc, -1) << "allocation " << n;
      EXPECT_EQ(s.image(s.w.ImgDefA), A);
      EXPECT_EQ(s.image(s.w.ImgDefB), B);
      EXPECT_EQ(s.w.ContRemNoise, 4);
      EXPECT_EQ(s.w.ContCap, 5);
    }
  }
  // A zeroed state has no images and is refused, as is a null state.
  PIV_WorkState w;
  std::memset(&w, 0, sizeof(w));
  EXPECT_EQ(RemoveNoiseB(&w), -1);
  EXPECT_EQ(RemoveNoiseB(nullptr), -1);
}
