// Window weights against scipy.signal.windows and the documented values.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"

namespace {

// Wraps WinLoc: whenever a block comes back, it copies the n weights into a vector and releases
// the block with handmade_aligned_free. Without a block the vector is empty, and the callers' size
// assertions then fail.
std::vector<float> win(int n, int kind) {
  float *w = nullptr;
  EXPECT_EQ(WinLoc(n, kind, &w), 0) << "n " << n << " kind " << kind;
  std::vector<float> out;
  if (w) {
    out.assign(w, w + n);
    handmade_aligned_free(w);
  }
  return out;
}

// One reference window: its length n, its kind code and the SciPy weights in double precision.
struct SciPyCase {
  int n, kind;
  std::vector<double> ref;
};

// Generated with SciPy (windows as the weights sit between the zero ends):
//   from scipy.signal import windows as W
//   for n in (8, 9):
//     kind 2   : W.blackman(n+2)[1:-1]
//     kind 23  : W.hann(n+2)[1:-1]
//     kind 22  : W.bartlett(n+2)[1:-1]
//     kind 5   : W.blackman(n)
//     kind 9   : W.blackmanharris(n)
//     kind 6..10 (not 9): W.general_cosine(n, [a0, a1, a2, a3]) with the
//                coefficients of the cosine-sum table
//     kind 110, 150, 200: W.gaussian(n, std=5*n/(kind-100))
//   printed with "%.9g".
const std::vector<SciPyCase> kSciPy = {
    {8, 2, {0.0508696327, 0.258000502, 0.63, 0.951129866, 0.951129866, 0.63, 0.258000502, 0.0508696327}},
    {8, 23, {0.116977778, 0.413175911, 0.75, 0.96984631, 0.96984631, 0.75, 0.413175911, 0.116977778}},
    {8, 22, {0.222222222, 0.444444444, 0.666666667, 0.888888889, 0.888888889, 0.666666667, 0.444444444, 0.222222222}},
    {8, 5, {-1.38777878e-17, 0.0904534244, 0.459182958, 0.920363618, 0.920363618, 0.459182958, 0.0904534244, -1.38777878e-17}},
    {8, 9, {6e-05, 0.0333917235, 0.332833504, 0.889369772, 0.889369772, 0.332833504, 0.0333917235, 6e-05}},
    {8, 6, {0.00687876, 0.0998897896, 0.467847584, 0.921890732, 0.921890732, 0.467847584, 0.0998897896, 0.00687876}},
    {8, 7, {0.0049, 0.0953845407, 0.462570537, 0.920899922, 0.920899922, 0.462570537, 0.0953845407, 0.0049}},
    {8, 8, {0.01272, 0.129177981, 0.508287231, 0.929739788, 0.929739788, 0.508287231, 0.129177981, 0.01272}},
    {8, 10, {-0.00277, 0.0730264707, 0.427009597, 0.908943932, 0.908943932, 0.427009597, 0.0730264707, -0.00277}},
    {8, 110, {0.681940751, 0.822577562, 0.932102492, 0.992217938, 0.992217938, 0.932102492, 0.822577562, 0.681940751}},
    {8, 150, {6.97695772e-05, 0.00757567744, 0.172421624, 0.822577562, 0.822577562, 0.172421624, 0.00757567744, 6.97695772e-05}},
    {8, 200, {2.36954175e-17, 3.29371411e-09, 0.000883826307, 0.457833362, 0.457833362, 0.000883826307, 3.29371411e-09, 2.36954175e-17}},
    {9, 2, {0.0402128624, 0.200770143, 0.509787138, 0.849229857, 1, 0.849229857, 0.509787138, 0.200770143, 0.0402128624}},
    {9, 23, {0.0954915028, 0.345491503, 0.654508497, 0.904508497, 1, 0.904508497, 0.654508497, 0.345491503, 0.0954915028}},
    {9, 22, {0.2, 0.4, 0.6, 0.8, 1, 0.8, 0.6, 0.4, 0.2}},
    {9, 5, {-1.38777878e-17, 0.0664466094, 0.34, 0.773553391, 1, 0.773553391, 0.34, 0.0664466094, -1.38777878e-17}},
    {9, 9, {6e-05, 0.021735837, 0.21747, 0.695764163, 1, 0.695764163, 0.21747, 0.021735837, 6e-05}},
    {9, 6, {0.00687876, 0.0754693283, 0.34974204, 0.777712092, 1, 0.777712092, 0.34974204, 0.0754693283, 0.00687876}},
    {9, 7, {0.0049, 0.071409021, 0.34401, 0.775050979, 1, 0.775050979, 0.34401, 0.071409021, 0.0049}},
    {9, 8, {0.01272, 0.100533809, 0.39282, 0.798646191, 1, 0.798646191, 0.39282, 0.100533809, 0.01272}},
    {9, 10, {-0.00277, 0.052010722, 0.30825, 0.752329278, 0.99495, 0.752329278, 0.30825, 0.052010722, -0.00277}},
    {9, 110, {0.673638455, 0.800737403, 0.905955191, 0.97561098, 1, 0.97561098, 0.905955191, 0.800737403, 0.673638455}},
    {9, 150, {5.13655312e-05, 0.00386592014, 0.0846579886, 0.539407507, 1, 0.539407507, 0.0846579886, 0.00386592014, 5.13655312e-05}},
    {9, 200, {6.96124846e-18, 2.23363144e-10, 5.13655312e-05, 0.0846579886, 1, 0.0846579886, 5.13655312e-05, 2.23363144e-10, 6.96124846e-18}},
};

}  // namespace

// The weights come back as float, so a 1e-6 absolute tolerance absorbs single-precision rounding
// of values up to 1; the -1.38777878e-17 ends of kind 5 are therefore compared as zero.
TEST(WinWeightSciPy, MatchesReferenceWindows) {
  for (const SciPyCase &c : kSciPy) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " kind " << c.kind);
    const std::vector<float> w = win(c.n, c.kind);
    ASSERT_EQ(w.size(), c.ref.size());
    for (int i = 0; i < c.n; ++i) EXPECT_NEAR(w[i], c.ref[i], 1e-6) << i;
  }
}

// tol is 0 where the weights must be exact, such as the all-ones kinds 0 and 100 and the 0/1
// shapes of kinds 3 and 4.
TEST(WinWeightTable, DocumentedSmallWindows) {
  struct Case {
    int n, kind;
    std::vector<double> want;
    double tol;
  } cases[] = {
      {4, 4, {0, 1, 1, 0}, 0},
      {1, 4, {0}, 0},
      {5, 1, {0.04, 0.36, 1, 0.36, 0.04}, 1e-7},
      {5, 3, {0, 1, 1, 1, 0}, 0},
      {5, 22, {1.0 / 3, 2.0 / 3, 1, 2.0 / 3, 1.0 / 3}, 1e-7},
      {4, 22, {0.4, 0.8, 0.8, 0.4}, 1e-7},
      {3, 23, {0.5, 1, 0.5}, 1e-7},
      {6, 0, {1, 1, 1, 1, 1, 1}, 0},
      {6, 100, {1, 1, 1, 1, 1, 1}, 0},
      {7, 2, {0.0664466094, -1, -1, 1, -1, -1, 0.0664466094}, 1e-7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " kind " << c.kind);
    const std::vector<float> w = win(c.n, c.kind);
    ASSERT_EQ(w.size(), c.want.size());
    for (int i = 0; i < c.n; ++i) {
      // A negative want marks a sample that is not checked, so for kind 2 with n 7 only the ends
      // and the centre are compared. Those ends equal the second weight of the 9-sample kind 5 row
      // above, since kind 2 is the Blackman window with its zero ends dropped.
      if (c.want[i] >= 0) {
        EXPECT_NEAR(w[i], c.want[i], c.tol) << i;
      }
    }
  }
}

TEST(WinWeightTable, BlackmanEndsAndCentresInSinglePrecision) {
  // a0 - a1 + a2 with the single-precision coefficients, summed in double.
  const std::vector<float> w = win(9, 5);
  // With single-precision coefficients the ends come out as a tiny negative value rather than
  // zero, and EXPECT_FLOAT_EQ allows only a few units in the last place.
  EXPECT_FLOAT_EQ(w[0], -1.4901161e-8f);
  EXPECT_FLOAT_EQ(w[8], -1.4901161e-8f);  // cos(fl(2 pi)) is not exactly 1
  EXPECT_NEAR(w[4], 1.0f, 1e-7);
  // Kind 150 is a Gaussian, whose centre must come out as exactly 1.
  EXPECT_EQ(win(9, 150)[4], 1.0f);
  EXPECT_NEAR(win(9, 21)[4], 1.0f, 1e-7);  // the blend is 1 at the centre
}

// Each listed kind, including the Gaussian widths 100, 137 and 200, is run at even and odd lengths
// from 2 to 64.
TEST(WinWeightTable, EverySymmetricAndBoundedByOne) {
  const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23, 100, 137, 200};
  for (int kind : kinds)
    for (int n : {2, 3, 16, 31, 64}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind);
      const std::vector<float> w = win(n, kind);
      ASSERT_EQ(static_cast<int>(w.size()), n);
      for (int i = 0; i < n; ++i) {
        // Each weight must be symmetric to within 1e-6 and may not rise above 1.
        EXPECT_NEAR(w[i], w[n - 1 - i], 1e-6) << i;
        EXPECT_LE(w[i], 1.0f + 1e-6f);
        EXPECT_GE(w[i], -0.003f);  // kind 10 dips to -0.00277 at its ends
      }
    }
}

TEST(WinWeightErrors, UnknownKindLeavesNothingToFree) {
  for (int kind : {11, 20, 24, 99, 201, -1}) {
    // Presetting w to a non-null address that is not a block lets the test see whether WinLoc
    // clears it.
    float *w = reinterpret_cast<float *>(&kind);  // must be overwritten
    // Unknown kinds return -2 and leave w null.
    EXPECT_EQ(WinLoc(8, kind, &w), -2) << kind;
    EXPECT_EQ(w, nullptr) << kind;
  }
  float *w = reinterpret_cast<float *>(1);
  // A negative length returns -1 and also clears w; a null output pointer returns -1, since there
  // is nowhere to write.
  EXPECT_EQ(WinLoc(-3, 1, &w), -1);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(WinLoc(4, 1, nullptr), -1);
  w = nullptr;
  // Zero length succeeds, and whatever WinLoc stored is passed to handmade_aligned_free.
  EXPECT_EQ(WinLoc(0, 5, &w), 0);  // empty block, still released
  handmade_aligned_free(w);
}

// With one sample, each cosine-sum kind from 5 to 10 must give exactly 1, even kind 10, whose
// 9-sample centre is 0.99495.
TEST(WinWeightErrors, OneSampleCosineSumsAreFinite) {
  for (int kind = 5; kind <= 10; ++kind) {
    const std::vector<float> w = win(1, kind);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], 1.0f) << kind;
  }
}
