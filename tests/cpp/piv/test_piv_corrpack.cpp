// Packed correlation kernels: every entry of the CorrPack table, run through
// real FFTW transforms as the correlation pass runs them, gives the circular
// cross-correlation of the normalised windows by direct summation, and every
// entry gives the generic kernels' bits at every step.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivCorrPack.h"
#include "support/oracles.h"

namespace {

struct PackCase {
  int H, W;
};
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.H << "x" << c.W; }

// One image per frame, rows apart in memory (own row table), and the two
// window pairs cut out of them at different places.
struct Frames {
  int IH, IW;
  std::vector<float> pa, pb;
  std::vector<float *> ra, rb;
  Frames(int H, int W, uint32_t seed) : IH(H + 5), IW(W + 7) {
    const int stride = IW + 3;
    pa.resize(static_cast<size_t>(IH) * stride);
    pb.resize(pa.size());
    uint32_t x = seed;
    const auto rnd = [&x]() {
      x = x * 1664525u + 1013904223u;
      return static_cast<float>((x >> 8) & 0xffff) / 65535.0f;
    };
    for (size_t i = 0; i < pa.size(); ++i) {
      pa[i] = 100.0f + 80.0f * rnd();
      pb[i] = 90.0f + 70.0f * rnd();
    }
    for (int r = 0; r < IH; ++r) {
      ra.push_back(pa.data() + static_cast<size_t>(IH - 1 - r) * stride);
      rb.push_back(pb.data() + static_cast<size_t>(IH - 1 - r) * stride);
    }
  }
};

// FFTW buffers and plans of one H x W packed correlation.
struct Transforms {
  int H, W;
  fftwf_complex *z[2], *q;
  std::vector<float> scratch;
  fftwf_plan fwd, bwd;
  Transforms(int h, int w) : H(h), W(w), scratch(6 * (static_cast<size_t>(w) + 1)) {
    const size_t n = static_cast<size_t>(H) * W;
    z[0] = fftwf_alloc_complex(n);
    z[1] = fftwf_alloc_complex(n);
    q = fftwf_alloc_complex(n);
    fwd = fftwf_plan_dft_2d(H, W, z[0], z[0], FFTW_FORWARD, FFTW_ESTIMATE);
    bwd = fftwf_plan_dft_2d(H, W, q, q, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~Transforms() {
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(z[0]);
    fftwf_free(z[1]);
    fftwf_free(q);
  }
  float *zf(int k) { return reinterpret_cast<float *>(z[k]); }
  float *qf() { return reinterpret_cast<float *>(q); }
};

// What one entry made at every step, for the bit comparison.
struct Steps {
  std::vector<float> packed, combined2, maps2a, maps2b, combined1, maps1;
};

std::vector<float> matrixValues(const std::vector<std::vector<float>> &m) {
  std::vector<float> v;
  for (const auto &row : m) v.insert(v.end(), row.begin(), row.end());
  return v;
}

Steps runEntry(const CorrPackKernels &k, const PackCase &c, const CorrWindow *A,
               const CorrWindow *B, const float *mA, const float *mB, const float *f) {
  const int H = c.H, W = c.W;
  const size_t n2 = 2 * static_cast<size_t>(H) * W;
  Transforms t(H, W);
  Steps s;
  std::vector<std::vector<float>> m1(H, std::vector<float>(W)), m2 = m1;
  std::vector<float *> r1(H), r2(H);
  for (int r = 0; r < H; ++r) {
    r1[r] = m1[r].data();
    r2[r] = m2[r].data();
  }
  const float scale = 1.0f / static_cast<float>(H * W);
  // Two pairs: packed, transformed, combined into one spectrum, two maps.
  for (int p = 0; p < 2; ++p) {
    k.pack(A[p], B[p], mA[p], mB[p], f[p], t.zf(p), H, W);
    s.packed.insert(s.packed.end(), t.zf(p), t.zf(p) + n2);
    fftwf_execute_dft(t.fwd, t.z[p], t.z[p]);
  }
  k.combine(t.zf(0), t.zf(1), t.qf(), H, W, scale, t.scratch.data());
  s.combined2.assign(t.qf(), t.qf() + n2);
  fftwf_execute_dft(t.bwd, t.q, t.q);
  k.unpack(t.qf(), r1.data(), r2.data(), H, W);
  s.maps2a = matrixValues(m1);
  s.maps2b = matrixValues(m2);
  // One pair alone: its map in the real part, m2 untouched.
  for (auto &row : m2) std::fill(row.begin(), row.end(), -7.0f);
  k.combine(t.zf(0), nullptr, t.qf(), H, W, scale, t.scratch.data());
  s.combined1.assign(t.qf(), t.qf() + n2);
  fftwf_execute_dft(t.bwd, t.q, t.q);
  k.unpack(t.qf(), r1.data(), nullptr, H, W);
  s.maps1 = matrixValues(m1);
  for (const auto &row : m2)
    for (float v : row) EXPECT_EQ(v, -7.0f);
  return s;
}

class PivCorrPack : public ::testing::TestWithParam<std::tuple<int, PackCase>> {};

TEST_P(PivCorrPack, MapsAreTheDirectCorrelationAndBitsMatchTheGenericKernels) {
  const CorrPackEntry &e = kCorrPackTable[std::get<0>(GetParam())];
  const PackCase c = std::get<1>(GetParam());
  if ((e.isaNeeds & FLAG_AVX2) && !getCPUInfo_AVX2()) GTEST_SKIP() << e.name << " needs AVX2";
  const int H = c.H, W = c.W;
  Frames fr(H, W, 777u + static_cast<uint32_t>(H * 61 + W));
  const CorrWindow A[2] = {{fr.ra.data(), 1, 2}, {fr.ra.data(), 4, 6}};
  const CorrWindow B[2] = {{fr.rb.data(), 3, 5}, {fr.rb.data(), 0, 1}};
  const float mA[2] = {139.5f, 141.25f}, mB[2] = {124.75f, 126.0f}, f[2] = {0.031f, 0.027f};

  const Steps got = runEntry(*e.kernels, c, A, B, mA, mB, f);

  // Independent reference: map[s] = sum_n b[n + s] a[n] of the normalised
  // windows, indices circular, in double.
  const auto reference = [&](int p) {
    std::vector<double> a(static_cast<size_t>(H) * W), b(a.size());
    for (int r = 0; r < H; ++r)
      for (int q = 0; q < W; ++q) {
        a[static_cast<size_t>(r) * W + q] = (static_cast<double>(A[p].row(r)[q]) - mA[p]) * f[p];
        b[static_cast<size_t>(r) * W + q] = (static_cast<double>(B[p].row(r)[q]) - mB[p]) * f[p];
      }
    return velix_oracle::directCircularCorr(b, a, 1, H, W);
  };
  const std::vector<double> ref0 = reference(0), ref1 = reference(1);
  double peak = 0;
  for (double v : ref0) peak = std::fmax(peak, std::fabs(v));
  for (double v : ref1) peak = std::fmax(peak, std::fabs(v));
  const double tol = 2e-6 * peak * std::sqrt(static_cast<double>(H * W));
  for (size_t i = 0; i < ref0.size(); ++i) {
    ASSERT_NEAR(got.maps2a[i], ref0[i], tol) << e.name << " first map of two, value " << i;
    ASSERT_NEAR(got.maps2b[i], ref1[i], tol) << e.name << " second map of two, value " << i;
    ASSERT_NEAR(got.maps1[i], ref0[i], tol) << e.name << " single map, value " << i;
  }

  // The same bits as the generic kernels at every step.
  const Steps gen = runEntry(CorrPack_Generic, c, A, B, mA, mB, f);
  const auto sameBits = [&](const std::vector<float> &x, const std::vector<float> &y,
                            const char *step) {
    ASSERT_EQ(x.size(), y.size()) << step;
    EXPECT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float))) << e.name << " " << step;
  };
  sameBits(got.packed, gen.packed, "pack");
  sameBits(got.combined2, gen.combined2, "combine of two");
  sameBits(got.maps2a, gen.maps2a, "first map");
  sameBits(got.maps2b, gen.maps2b, "second map");
  sameBits(got.combined1, gen.combined1, "combine of one");
  sameBits(got.maps1, gen.maps1, "single map");
}

// Window sizes of the pass (16, 32, 64) and sizes that leave every tail of
// the eight- and four-column loops and an odd number of rows.
const PackCase kPackCases[] = {{16, 16}, {32, 32}, {64, 64}, {12, 20}, {7, 13}, {9, 6}, {5, 3}};

INSTANTIATE_TEST_SUITE_P(
    PivCorrPack, PivCorrPack,
    ::testing::Combine(::testing::Range(0, kCorrPackCount), ::testing::ValuesIn(kPackCases)),
    [](const ::testing::TestParamInfo<std::tuple<int, PackCase>> &i) {
      const PackCase k = std::get<1>(i.param);
      return std::string(kCorrPackTable[std::get<0>(i.param)].name) + "_" + std::to_string(k.H) +
             "x" + std::to_string(k.W);
    });

TEST(PivCorrPackDispatch, FollowsTheFeatureFlag) {
  setFlagAVXSSE_ForTest(FLAG_SSE2 | FLAG_SSE41);
  EXPECT_EQ(&CorrPackFor(), &CorrPack_Generic);
  setFlagAVXSSE_ForTest(0);
  EXPECT_EQ(&CorrPackFor(), getCPUInfo_AVX2() ? &CorrPack_AVX2 : &CorrPack_Generic);
}

}  // namespace
