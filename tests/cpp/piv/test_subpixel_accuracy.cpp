// Sub-pixel accuracy of window-deformation PIV on ideal synthetic pairs:
// the B-spline resampling kernel against an independent spline, and the bias
// and RMS error of the whole engine over a table of sub-pixel shifts.
//
// What sets the error. Each deformed image carries the phase error of its
// interpolator at the fraction it is sampled at, e(t) with e(1 - t) = -e(t).
// The symmetric deformation samples image A at fraction t and image B at
// 1 - t, so the two errors add up in the measured displacement instead of
// cancelling: zero at whole and half-pixel half-shifts, largest at quarter
// pixels. With a near-ideal interpolator (B-spline of degree 11) the engine is
// unbiased to a few 1e-4 px at every shift, so what remains with degree 3 is
// the cubic spline's own error on 3 px particles, not a fault of the
// extrapolation, the deformation, the velocity correction or the peak fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/distorte.h"
#include "piv/ProcPiv.h"
#include "procpiv_fixture.h"
#include "support/synth_particles.h"

namespace {

using Img = std::vector<float>;

// ------------------------------------------------------------ reference spline

// Centred B-spline of degree n from its truncated-power form.
double BetaN(int n, double x) {
  double s = 0.0, binom = 1.0, fact = 1.0;
  for (int k = 1; k <= n; ++k) fact *= k;
  for (int k = 0; k <= n + 1; ++k) {
    const double t = x + 0.5 * (n + 1) - k;
    if (t > 0) s += (k % 2 ? -1.0 : 1.0) * binom * std::pow(t, n);
    binom = binom * (n + 1 - k) / (k + 1);
  }
  return s / fact;
}

long Mirror(long k, long N) {
  const long p = 2 * N - 2;
  k %= p;
  if (k < 0) k += p;
  return k >= N ? p - k : k;
}

// Interpolation coefficients of one line with whole-sample mirror ends: the
// dense system sum_m beta(m) c[mirror(k + m)] = s[k], Gaussian elimination
// with partial pivoting.
std::vector<double> Coefficients1D(const std::vector<double> &s, int n) {
  const int N = static_cast<int>(s.size()), h = (n - 1) / 2 + (n % 2 == 0 ? 1 : 0);
  std::vector<double> A(static_cast<size_t>(N) * N, 0.0), b(s);
  for (int k = 0; k < N; ++k)
    for (int m = -h; m <= h; ++m) A[static_cast<size_t>(k) * N + Mirror(k + m, N)] += BetaN(n, m);
  for (int c = 0; c < N; ++c) {
    int piv = c;
    for (int r = c + 1; r < N; ++r)
      if (std::fabs(A[static_cast<size_t>(r) * N + c]) > std::fabs(A[static_cast<size_t>(piv) * N + c])) piv = r;
    if (piv != c) {
      for (int q = 0; q < N; ++q) std::swap(A[static_cast<size_t>(c) * N + q], A[static_cast<size_t>(piv) * N + q]);
      std::swap(b[c], b[piv]);
    }
    for (int r = c + 1; r < N; ++r) {
      const double f = A[static_cast<size_t>(r) * N + c] / A[static_cast<size_t>(c) * N + c];
      if (f == 0.0) continue;
      for (int q = c; q < N; ++q) A[static_cast<size_t>(r) * N + q] -= f * A[static_cast<size_t>(c) * N + q];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(N);
  for (int r = N - 1; r >= 0; --r) {
    double v = b[r];
    for (int q = r + 1; q < N; ++q) v -= A[static_cast<size_t>(r) * N + q] * x[q];
    x[r] = v / A[static_cast<size_t>(r) * N + r];
  }
  return x;
}

// Separable spline interpolant of img (H x W, double precision).
struct RefSpline {
  int H, W, n;
  std::vector<double> C;
  RefSpline(const Img &img, int H_, int W_, int n_) : H(H_), W(W_), n(n_), C(img.begin(), img.end()) {
    for (int i = 0; i < H; ++i) {
      std::vector<double> line(C.begin() + static_cast<long>(i) * W, C.begin() + static_cast<long>(i + 1) * W);
      const auto c = Coefficients1D(line, n);
      std::copy(c.begin(), c.end(), C.begin() + static_cast<long>(i) * W);
    }
    for (int j = 0; j < W; ++j) {
      std::vector<double> line(H);
      for (int i = 0; i < H; ++i) line[i] = C[static_cast<size_t>(i) * W + j];
      const auto c = Coefficients1D(line, n);
      for (int i = 0; i < H; ++i) C[static_cast<size_t>(i) * W + j] = c[i];
    }
  }
  double operator()(double x, double y) const {
    const double r = 0.5 * (n + 1);
    double v = 0.0;
    for (long a = static_cast<long>(std::ceil(y - r)); a <= static_cast<long>(std::floor(y + r)); ++a) {
      const double wy = BetaN(n, y - a);
      if (wy == 0.0) continue;
      for (long b = static_cast<long>(std::ceil(x - r)); b <= static_cast<long>(std::floor(x + r)); ++b)
        v += wy * BetaN(n, x - b) * C[static_cast<size_t>(Mirror(a, H)) * W + Mirror(b, W)];
    }
    return v;
  }
};

// Matrices that free themselves.
struct Mat {
  float **m;
  explicit Mat(const Img &v, int H, int W) : m(SynthToMatrix(v, H, W)) {}
  ~Mat() {
    if (m) handmade_aligned_free(m);
  }
  Mat(const Mat &) = delete;
  Mat &operator=(const Mat &) = delete;
};

// The kernel must be the interpolating spline itself: any error in its
// prefilter, weights or position (j + scale * dx[i][j]) would show up here as a
// difference far above single-precision rounding.
TEST(SubpixelAccuracyKernel, BSplineMatchesAnIndependentSpline) {
  const int H = 72, W = 80;
  SynthParams p;
  p.H = H;
  p.W = W;
  p.ppp = 0.08;
  const Img A = SynthRender(p, SynthScatter(p));
  // A non-uniform field: every pixel has its own fraction.
  Img dx(static_cast<size_t>(H) * W), dy(dx.size());
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      dx[static_cast<size_t>(i) * W + j] = static_cast<float>(1.3 + 0.9 * std::sin(0.11 * i + 0.07 * j));
      dy[static_cast<size_t>(i) * W + j] = static_cast<float>(-0.6 + 0.8 * std::cos(0.05 * i - 0.13 * j));
    }
  struct Case {
    int degree;
    float scale;
  };
  for (const Case c : {Case{3, 0.5f}, Case{3, -0.5f}, Case{5, 0.5f}, Case{5, -0.5f}, Case{7, 1.0f}}) {
    SCOPED_TRACE("degree " + std::to_string(c.degree) + " scale " + std::to_string(c.scale));
    Mat src(A, H, W), co(A, H, W), out(A, H, W), mdx(dx, H, W), mdy(dy, H, W);
    ASSERT_TRUE(src.m && co.m && out.m && mdx.m && mdy.m);
    ASSERT_EQ(InitDist_BSpline(H, W, co.m, src.m, c.degree), 0);
    ASSERT_EQ(Dist_BSpline(H, W, out.m, co.m, H, W, c.scale, mdx.m, mdy.m, nullptr, nullptr, nullptr,
                           c.degree),
              0);
    const RefSpline ref(A, H, W, c.degree);
    double worst = 0.0;
    // Interior only: the border rule is the evaluator's business, and the
    // coefficients forget the ends within a few pixels.
    for (int i = 12; i < H - 12; ++i)
      for (int j = 12; j < W - 12; ++j) {
        const size_t k = static_cast<size_t>(i) * W + j;
        const double x = j + static_cast<double>(c.scale * dx[k]), y = i + static_cast<double>(c.scale * dy[k]);
        worst = std::max(worst, std::fabs(out.m[i][j] - ref(x, y)));
      }
    // Particle peaks are 140..260: 2e-3 is float rounding of the prefilter.
    EXPECT_LT(worst, 2e-3);
  }
}

// ------------------------------------------------------------ engine

struct Stats {
  double bu = 0, bv = 0, rms = 0;
};

// Interior vectors (the outer ring of windows loses particles across the
// border) against the displacement truth(x, y) at the window centre, x and y
// in pixel-centre coordinates; output velocities are 10 x pixels (dt 1000).
template <class Truth>
Stats Measure(const OutputVar &out, const Truth &truth) {
  Stats s;
  double q = 0;
  int n = 0;
  for (int i = 2; i < out.NRigVet; ++i)
    for (int j = 2; j < out.NColVet; ++j) {
      double u, v;
      truth(out.x[i][j] - 0.5, out.y[i][j] - 0.5, &u, &v);
      const double eu = out.u[i][j] / 10.0 - u, ev = out.v[i][j] / 10.0 - v;
      s.bu += eu;
      s.bv += ev;
      q += eu * eu + ev * ev;
      ++n;
    }
  s.bu /= n;
  s.bv /= n;
  s.rms = std::sqrt(q / (2.0 * n));
  return s;
}

bool Report() { return std::getenv("VELIX_SUBPIXEL_REPORT") != nullptr; }

struct SweepCase {
  const char *name;
  int image;                   // ImageInterpScheme (IntIniz = IntFin = IntVel)
  double diameter;             // particle e^-2 diameter, px
  std::vector<double> fracs;   // sub-pixel parts of the shift
  double biasMax, rmsMax;
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class SubpixelAccuracySweep : public ::testing::TestWithParam<SweepCase> {};

// Shift (3 + f, -1 - f): the half-shifts put both images at every fraction
// from whole to quarter to half pixels. Windows 64 -> 32 -> 16, steps
// 32 -> 16 -> 8, two final iterations (the fixture's schedule) on 256 x 256.
TEST_P(SubpixelAccuracySweep, BiasAndRmsAtEveryFraction) {
  const SweepCase c = GetParam();
  for (double f : c.fracs) {
    const double du = 3.0 + f, dv = -1.0 - f;
    ProcPivRun r(256, 256);
    r.in.IntIniz = r.in.IntFin = c.image;
    r.in.IntVel = c.image;
    SynthParams p;
    p.H = p.W = 256;
    p.seed = 7;
    p.diameter = c.diameter;
    Img a, b;
    SynthPairUniform(p, du, dv, a, b);
    r.SetImages(a, b);
    ASSERT_EQ(r.Run(), 0) << "f " << f;
    const Stats s = Measure(r.out, [&](double, double, double *u, double *v) { *u = du; *v = dv; });
    if (Report())
      std::printf("%s f %.2f bias u %+.5f v %+.5f rms %.5f\n", c.name, f, s.bu, s.bv, s.rms);
    EXPECT_LE(std::fabs(s.bu), c.biasMax) << "f " << f;
    EXPECT_LE(std::fabs(s.bv), c.biasMax) << "f " << f;
    EXPECT_LE(s.rms, c.rmsMax) << "f " << f;
  }
}

const std::vector<double> kTenths = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

INSTANTIATE_TEST_SUITE_P(
    Schemes, SubpixelAccuracySweep,
    ::testing::Values(
        // Quintic spline on 3 px particles: the accuracy target holds at every
        // shift (measured |bias| <= 0.0031, RMS <= 0.0045 px).
        SweepCase{"Quintic", 55, 3.0, kTenths, 0.005, 0.01},
        // Cubic spline on 3 px particles: its own phase error, doubled by the
        // symmetric deformation, peaks at quarter-pixel half-shifts (measured
        // |bias| 0.0114, RMS 0.0122 px at f 0.5). The target of 0.005 px needs
        // the quintic spline or particles of 4 px and more.
        SweepCase{"Cubic", 53, 3.0, kTenths, 0.0125, 0.013},
        // Degree 11: the engine without a noticeable interpolation error must
        // be unbiased (measured |bias| <= 0.0004 px); a wrong sign, half step
        // or window position anywhere in the loop shows up here.
        SweepCase{"Degree11", 61, 3.0, {0.25, 0.5, 0.75}, 0.001, 0.005}),
    [](const ::testing::TestParamInfo<SweepCase> &i) { return std::string(i.param.name); });

// A linear field: the symmetric deformation measures, at a window centre c,
// the displacement of the particle that is at c half-way between the
// exposures. The generator moves particles by the field at their position in
// A, so the truth at c is D(c - D/2) (solved by fixed point), not D(c): the
// two differ by 0.01 px here, twice the target.
TEST(SubpixelAccuracyField, LinearFieldAtTheMidTimePosition) {
  const double gu = 0.01, gv = -0.008, c0 = 128.0;
  auto field = [&](double x, double y, double *u, double *v) {
    *u = 2.3 + gu * (y - c0);
    *v = -1.2 + gv * (x - c0);
  };
  ProcPivRun r(256, 256);
  r.in.IntIniz = r.in.IntFin = r.in.IntVel = 61;
  r.Displaced([&](double x, double y, double &u, double &v) { field(x, y, &u, &v); });
  ASSERT_EQ(r.Run(), 0);
  const Stats s = Measure(r.out, [&](double x, double y, double *u, double *v) {
    field(x, y, u, v);
    for (int it = 0; it < 6; ++it) {
      const double pu = *u, pv = *v;
      field(x - 0.5 * pu, y - 0.5 * pv, u, v);
    }
  });
  if (Report()) std::printf("Linear61 bias u %+.5f v %+.5f rms %.5f\n", s.bu, s.bv, s.rms);
  EXPECT_LE(std::fabs(s.bu), 0.001);
  EXPECT_LE(std::fabs(s.bv), 0.001);
  EXPECT_LE(s.rms, 0.005);
}

}  // namespace
