// Three-point peak fit on one axis and on three axes of a volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "foundation/all_deall.h"
#include "particles/GestPart.h"

namespace {

struct FitCase {
  float a, b, c;
  float offset, peak, width;
};

std::ostream &operator<<(std::ostream &os, const FitCase &t) {
  return os << "(" << t.a << ", " << t.b << ", " << t.c << ")";
}

// Reference values in double precision from the closed forms, e.g.
//   (1, 4, 2): den = 3 ln 2, offset 1/6, peak 4 * 2**(1/24), width 16 / (3 ln 2)
//   (3, 2, 1): den = ln(4/3), offset clamped to -0.55, peak exp(ln2 + 0.1375 ln 3)
// computed with numpy:  b + 0.25 * off * (c - a) on np.log of the samples.
const FitCase kFitCases[] = {
    {1, 2, 1, 0.0f, 2.0f, 11.5415603f},                // symmetric Gaussian
    {1, 4, 2, 1.0f / 6, 4.11720895f, 7.69437355f},     // Gaussian, inside the clamp
    {0, 2, 1, 1.0f / 6, 2.04166667f, 4.0f},            // parabola: a side is 0
    {1, 3, 4, 0.55f, 3.62998227f, 19.7304277f},        // clamped on the right
    {3, 2, 1, -0.55f, 2.326131f, 55.6169519f},         // clamped on the left
    {1, 2, 4, 0.5f, 4.0f, 4.0f},                       // den = 0 in the logarithms
    {4, 2, 1, -0.5f, 4.0f, 4.0f},                      // the same mirrored
    {0, 1, 2, 0.5f, 2.0f, 4.0f},                       // parabola with den = 0
    {1, 0, 1, 0.0f, 0.0f, 0.0f},                       // no centre
    {1, -1, 1, 0.0f, 0.0f, 0.0f},                      // negative centre
    {3, 2, 5, 0.5f, 5.0f, 4.0f},                       // convex: the larger side is right
    {2, 2, 2, -0.5f, 2.0f, 4.0f},                      // flat: ties go left
};

class GausIntValTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(GausIntValTable, OffsetPeakAndWidth) {
  const FitCase &t = GetParam();
  float peak = -7, width = -7;
  const float off = gausintVal(&peak, &width, t.a, t.b, t.c);
  auto rel = [](float want) { return 1e-3f * std::max(std::fabs(want), 1e-3f); };
  EXPECT_NEAR(off, t.offset, rel(t.offset));
  EXPECT_NEAR(peak, t.peak, rel(t.peak));
  EXPECT_NEAR(width, t.width, rel(t.width));

  // The width-free form agrees wherever the samples curve downwards and says
  // 0 (peak untouched) where they do not.
  float peak2 = -7;
  const float off2 = gausintValNoSigma(&peak2, t.a, t.b, t.c);
  if (t.b > 0 && std::fabs(std::fabs(t.offset) - 0.5f) < 1e-6f) {
    EXPECT_EQ(off2, 0.0f);
    EXPECT_EQ(peak2, -7.0f);
  } else {
    EXPECT_EQ(off2, off);
    EXPECT_EQ(peak2, peak);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GausIntValTable, ::testing::ValuesIn(kFitCases));

// A sampled Gaussian is recovered exactly by the log fit: the offset is its
// centre, the peak its amplitude, and sqrt(width) its e^-2 diameter 4 sigma.
TEST(GausIntVal, RecoversSampledGaussian) {
  for (float x0 : {-0.45f, -0.2f, 0.0f, 0.13f, 0.4f}) {
    for (float sigma : {0.6f, 1.0f, 2.5f}) {
      const float amp = 37.5f;
      auto g = [&](float x) { return amp * std::exp(-(x - x0) * (x - x0) / (2 * sigma * sigma)); };
      float peak, width;
      const float off = gausintVal(&peak, &width, g(-1), g(0), g(1));
      EXPECT_NEAR(off, x0, 1e-4f) << x0 << " " << sigma;
      EXPECT_NEAR(peak, amp, 1e-4f * amp) << x0 << " " << sigma;
      EXPECT_NEAR(std::sqrt(width), 4 * sigma, 1e-3f * 4 * sigma) << x0 << " " << sigma;
    }
  }
}

struct Free {
  void operator()(void *p) const { handmade_aligned_free(p); }
};

template <class T>
std::unique_ptr<T **, Free> volume(int n) {
  return std::unique_ptr<T **, Free>(static_cast<T ***>(AmallocCore(1, sizeof(T), nullptr, 3, n, n, n)));
}

// A single spike: every axis falls back to the parabola (zero neighbours),
// so the offsets are 0, the widths 4 (diameter 2) and the intensity the spike.
TEST(GaussInt3D, SingleSpikeEveryType) {
  auto vf = volume<float>(3);
  auto vi = volume<int32_t>(3);
  auto vu = volume<uint16_t>(3);
  vf.get()[1][1][1] = 900.0f;
  vi.get()[1][1][1] = 900;
  vu.get()[1][1][1] = 900;
  struct Out {
    const char *name;
    float I, oj, oi, ok, d;
  };
  Out outs[3] = {{"float"}, {"int"}, {"ushort"}};
  outs[0].I = GaussInt3DFloat(vf.get(), &outs[0].oj, &outs[0].oi, &outs[0].ok, 1, 1, 1, &outs[0].d);
  outs[1].I = GaussInt3DInt(vi.get(), &outs[1].oj, &outs[1].oi, &outs[1].ok, 1, 1, 1, &outs[1].d);
  outs[2].I = GaussInt3DUShort(vu.get(), &outs[2].oj, &outs[2].oi, &outs[2].ok, 1, 1, 1, &outs[2].d);
  for (const Out &o : outs) {
    EXPECT_FLOAT_EQ(o.I, 900.0f) << o.name;
    EXPECT_EQ(o.oj, 0.0f) << o.name;
    EXPECT_EQ(o.oi, 0.0f) << o.name;
    EXPECT_EQ(o.ok, 0.0f) << o.name;
    EXPECT_FLOAT_EQ(o.d, 2.0f) << o.name;
  }
}

// A separable Gaussian blob: each axis is fitted on its own, so the offsets
// come back on the right axes (x along j, y along i, z along k), the diameter
// is 4 sigma and the intensity the amplitude.
TEST(GaussInt3D, SeparableGaussianBlobAxesAndIntensity) {
  auto v = volume<float>(5);
  const float yc = 2.2f, xc = 1.75f, zc = 2.4f, sigma = 0.8f, amp = 500.0f;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) {
        const float r2 = (i - yc) * (i - yc) + (j - xc) * (j - xc) + (k - zc) * (k - zc);
        v.get()[i][j][k] = amp * std::exp(-r2 / (2 * sigma * sigma));
      }
  float oj, oi, ok, d;
  const float I = GaussInt3DFloat(v.get(), &oj, &oi, &ok, 2, 2, 2, &d);
  EXPECT_NEAR(oj, xc - 2, 1e-4f);
  EXPECT_NEAR(oi, yc - 2, 1e-4f);
  EXPECT_NEAR(ok, zc - 2, 1e-4f);
  EXPECT_NEAR(d, 4 * sigma, 1e-3f);
  EXPECT_NEAR(I, amp, 1e-3f * amp);
}

// A zero centre is not a peak: 0 intensity, no division by zero.
TEST(GaussInt3D, ZeroCentreGivesZeroIntensity) {
  auto v = volume<float>(3);
  v.get()[0][1][1] = 1.0f;
  float oj = 9, oi = 9, ok = 9, d = 9;
  const float I = GaussInt3DFloat(v.get(), &oj, &oi, &ok, 1, 1, 1, &d);
  EXPECT_EQ(I, 0.0f);
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_EQ(d, 0.0f);
}

}  // namespace
