// Window sums of the classic correlation pass: every kernel of the PairSums4
// table against sums in long double, and the dispatch's choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivCorrSums.h"

namespace {

struct SumsCase {
  int H, W;
  float mean, spread;  // intensities mean +- spread
};
void PrintTo(const SumsCase &c, std::ostream *os) {
  *os << c.H << "x" << c.W << " mean " << c.mean << " spread " << c.spread;
}

class PivCorrSums : public ::testing::TestWithParam<std::tuple<int, SumsCase>> {};

// Four window pairs cut at different places out of two images whose rows
// lie apart in memory (own row table), with remainders of W modulo four and
// a bright background over a small spread (where a float sum would lose it).
TEST_P(PivCorrSums, KernelMatchesLongDoubleSums) {
  const PairSums4Entry &e = kPairSums4Table[std::get<0>(GetParam())];
  const SumsCase k = std::get<1>(GetParam());
  if ((e.isaNeeds & FLAG_AVX2) && !getCPUInfo_AVX2()) GTEST_SKIP() << e.name << " needs AVX2";
  const int IH = k.H + 9, IW = k.W + 13, stride = IW + 7;
  uint32_t x = 4242u + static_cast<uint32_t>(k.H * 31 + k.W);
  const auto rnd = [&x]() {
    x = x * 1664525u + 1013904223u;
    return static_cast<float>((x >> 8) & 0xffff) / 65535.0f;
  };
  std::vector<float> pa(static_cast<size_t>(IH) * stride), pb(pa.size());
  for (size_t i = 0; i < pa.size(); ++i) {
    pa[i] = k.mean + k.spread * (2.0f * rnd() - 1.0f);
    pb[i] = k.mean + k.spread * (2.0f * rnd() - 1.0f);
  }
  std::vector<float *> ra(IH), rb(IH);
  for (int r = 0; r < IH; ++r) {  // rows in reverse order: no common stride
    ra[r] = pa.data() + static_cast<size_t>(IH - 1 - r) * stride;
    rb[r] = pb.data() + static_cast<size_t>(IH - 1 - r) * stride;
  }
  CorrWindow A[4], B[4];
  for (int j = 0; j < 4; ++j) {
    A[j] = CorrWindow{ra.data(), j * 2, j * 3 + 1};
    B[j] = CorrWindow{rb.data(), 9 - j * 2, 13 - j * 3};
  }
  CorrPairSums s[4];
  e.function(A, B, k.H, k.W, s);
  for (int j = 0; j < 4; ++j) {
    long double SA = 0, SA2 = 0, SB = 0, SB2 = 0;
    for (int r = 0; r < k.H; ++r)
      for (int c = 0; c < k.W; ++c) {
        const long double a = A[j].row(r)[c], b = B[j].row(r)[c];
        SA += a; SA2 += a * a; SB += b; SB2 += b * b;
      }
    const double got[4] = {s[j].SA, s[j].SA2, s[j].SB, s[j].SB2};
    const long double want[4] = {SA, SA2, SB, SB2};
    for (int q = 0; q < 4; ++q)
      EXPECT_NEAR(got[q], static_cast<double>(want[q]), 1e-13 * std::fabs(static_cast<double>(want[q])))
          << e.name << " pair " << j << " sum " << q;
    // What the sums are for: the variance survives the bright background.
    const double N = static_cast<double>(k.H) * k.W;
    const double var = s[j].SA2 - s[j].SA * s[j].SA / N;
    const long double ref = SA2 - SA * SA / N;
    EXPECT_NEAR(var, static_cast<double>(ref), 1e-6 * static_cast<double>(ref)) << e.name;
  }
}

const SumsCase kSumsCases[] = {
    {16, 16, 40.0f, 30.0f}, {32, 32, 500.0f, 50.0f}, {7, 13, 3000.0f, 20.0f},
    {64, 20, 120.0f, 100.0f}, {5, 6, 60000.0f, 5.0f},
};

INSTANTIATE_TEST_SUITE_P(
    PivCorrSums, PivCorrSums,
    ::testing::Combine(::testing::Range(0, kPairSums4Count), ::testing::ValuesIn(kSumsCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, SumsCase>> &i) {
      const SumsCase k = std::get<1>(i.param);
      return std::string(kPairSums4Table[std::get<0>(i.param)].name) + "_" + std::to_string(k.H) +
             "x" + std::to_string(k.W);
    });

// Without AVX2 the dispatch falls back to the generic kernel; with it, the
// first entry is taken.
TEST(PivCorrSumsDispatch, FollowsTheFeatureFlag) {
  setFlagAVXSSE_ForTest(FLAG_SSE2 | FLAG_SSE41);
  EXPECT_EQ(PairSums4For(), PairSums4_Generic);
  setFlagAVXSSE_ForTest(0);
  if (getCPUInfo_AVX2()) {
    EXPECT_EQ(PairSums4For(), PairSums4_AVX2);
  } else {
    EXPECT_EQ(PairSums4For(), PairSums4_Generic);
  }
}

}  // namespace
