// 2-D B-spline prefilter, generic evaluator, dispatch and vector evaluators.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/coeff_sse4.h"
#include "test_coeff_util.h"

using coeff_test::ForcedFeatures;
using coeff_test::Lcg;

namespace {

std::vector<float> testImage(long W, long H, uint64_t seed) {
    Lcg g(seed);
    std::vector<float> s(W * H);
    for (float &v : s) v = static_cast<float>(10.0 * g.next());
    return s;
}

const double kPi = 3.14159265358979323846;

double maxAbs(const std::vector<float> &v) {
    double m = 0;
    for (float x : v) m = std::fmax(m, std::fabs(x));
    return m;
}

}  // namespace

// ------------------------------------------------------------ poles and line

TEST(CoeffPoles, TableRowsAndRootProperty) {
    struct Row {
        long degree;
        std::vector<float> poles;
    };
    const std::vector<Row> rows = {
        {2, {-0.17157288f}},
        {3, {-0.2679492f}},
        {4, {-0.36134124f, -0.013725429f}},
        {5, {-0.43057534f, -0.04309629f}},
        {7, {-0.5352804f, -0.122554615f, -0.009148695f}},
        {8, {-0.5746869f, -0.16303527f, -0.023632295f, -0.00015382131f}},
        {20, {-0.7902311f, -0.48819125f, -0.2914216f, -0.16303353f, -0.08164812f, -0.033849478f,
              -0.009973029f, -0.0014683218f, -3.7746573e-05f, -2.8679945e-10f}},
    };
    for (const Row &r : rows) {
        float p[10];
        long nb = -1;
        ASSERT_EQ(Init_Poles(p, &nb, r.degree), 0);
        ASSERT_EQ(nb, static_cast<long>(r.poles.size()));
        for (long k = 0; k < nb; ++k) EXPECT_EQ(p[k], r.poles[k]) << "degree " << r.degree << " pole " << k;
    }
    // Every pole is a root of sum_k beta(k) z^k: the residual, relative to the
    // size of the terms, is at float precision.
    for (long n = 2; n <= 20; ++n) {
        float p[10];
        long nb = 0;
        ASSERT_EQ(Init_Poles(p, &nb, n), 0);
        ASSERT_EQ(nb, n / 2);
        for (long k = 0; k < nb; ++k) {
            const long double z = p[k];
            long double sum = 0, mag = 0, dsum = 0;
            for (long j = -n / 2; j <= n / 2; ++j) {
                const long double b = coeff_test::betaAtInteger(static_cast<int>(n), static_cast<int>(j));
                sum += b * std::pow(z, static_cast<long double>(j + n / 2));
                mag += std::fabs(b * std::pow(z, static_cast<long double>(j + n / 2)));
                dsum += b * (j + n / 2) * std::pow(z, static_cast<long double>(j + n / 2 - 1));
            }
            // Newton step size relative to |z|: the float rounding of the root.
            EXPECT_LE(std::fabs(sum / dsum), 1e-7L * std::fabs(z) + 1e-45L) << "degree " << n << " pole " << k;
            EXPECT_LT(std::fabs(z), 1.0L);
            (void)mag;
        }
    }
}

TEST(CoeffPoles, InvalidDegree) {
    for (long n : {0L, 1L, 21L, -3L}) {
        float p[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        long nb = 77;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Init_Poles(p, &nb, n), -2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid spline degree\n");
        EXPECT_EQ(nb, 77);
        EXPECT_EQ(p[0], 9.0f);
    }
}

TEST(CoeffLine, TwoSampleCubicByHand) {
    float p[10];
    long nb;
    ASSERT_EQ(Init_Poles(p, &nb, 3), 0);
    float c[2] = {1.0f, 0.0f};
    ConvertToInterpolationCoefficients(c, 2, p, nb, kBSplineTolerance);
    EXPECT_NEAR(c[0], 2.0f, 1e-6);
    EXPECT_NEAR(c[1], -1.0f, 1e-6);
    float one[1] = {4.25f};
    ConvertToInterpolationCoefficients(one, 1, p, nb, kBSplineTolerance);
    EXPECT_EQ(one[0], 4.25f);
}

// The one-line prefilter against the dense knot matrix of the mirrored line,
// for lines shorter than the horizons (exact mirror sum) and longer (truncated).
TEST(CoeffLine, MatchesDenseKnotMatrix) {
    for (int n = 2; n <= 20; ++n) {
        float p[10];
        long nb;
        ASSERT_EQ(Init_Poles(p, &nb, n), 0);
        for (long N : {2L, 3L, 5L, 8L, 40L, 200L}) {
            Lcg g(100 * n + N);
            std::vector<double> s(N);
            for (double &v : s) v = static_cast<float>(g.next());
            std::vector<float> c(s.begin(), s.end());
            ConvertToInterpolationCoefficients(c.data(), N, p, nb, kBSplineTolerance);
            const std::vector<double> ref = coeff_test::denseCoefficients(s, n);
            double scale = 0, err = 0;
            for (long i = 0; i < N; ++i) {
                scale = std::fmax(scale, std::fabs(ref[i]));
                err = std::fmax(err, std::fabs(c[i] - ref[i]));
            }
            // The gain and the recursions add up float roundings; the bound
            // grows with the number of poles.
            EXPECT_LE(err, (2e-6 + 1e-6 * n) * scale) << "degree " << n << " N " << N;
        }
    }
}

// ------------------------------------------------------------ 2-D prefilter

TEST(CoeffPrefilter2D, InvalidDegreeLeavesImage) {
    std::vector<float> img = testImage(6, 5, 1), copy = img;
    for (long n : {1L, 21L}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(SamplesToCoefficients(img.data(), 6, 5, n), -2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid spline degree\n");
        EXPECT_EQ(img, copy);
    }
}

// The 2-D prefilter is the line filter over every row, then over every
// column, bit for bit: whichever path a line takes (four-lane blocks, columns
// filtered where they lie in strips of sixteen, the leftover columns one by
// one, columns shorter than a pole's horizon), on one thread or several.
TEST(CoeffPrefilter2D, EqualsLineFilterOverRowsThenColumns) {
    struct Case {
        long W, H, degree;
    };
    const Case cases[] = {
        {170, 160, 3},   // ten strips and ten leftover columns, long columns
        {64, 300, 7},    // columns only in strips, three poles
        {45, 41, 3},     // two strips and thirteen leftover columns
        {33, 20, 3},     // columns shorter than the cubic pole's horizon
        {48, 120, 20},   // long for the small poles, short for the large ones
        {7, 90, 5},      // no strip at all
    };
    const int before = omp_get_max_threads();
    ParTeamSizeScaleForTest(1 << 20);  // full teams on these small images
    for (const Case &k : cases) {
        float p[10];
        long nb;
        ASSERT_EQ(Init_Poles(p, &nb, k.degree), 0);
        const std::vector<float> s = testImage(k.W, k.H, 31 * k.W + k.H);
        std::vector<float> ref = s, line(std::max(k.W, k.H));
        for (long y = 0; y < k.H; ++y)
            ConvertToInterpolationCoefficients(ref.data() + y * k.W, k.W, p, nb, kBSplineTolerance);
        for (long x = 0; x < k.W; ++x) {
            for (long y = 0; y < k.H; ++y) line[y] = ref[y * k.W + x];
            ConvertToInterpolationCoefficients(line.data(), k.H, p, nb, kBSplineTolerance);
            for (long y = 0; y < k.H; ++y) ref[y * k.W + x] = line[y];
        }
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            std::vector<float> c = s;
            ASSERT_EQ(SamplesToCoefficients(c.data(), k.W, k.H, k.degree), 0);
            long diff = 0;
            for (size_t i = 0; i < c.size(); ++i) diff += c[i] != ref[i];
            EXPECT_EQ(diff, 0) << k.W << "x" << k.H << " degree " << k.degree << " on " << threads
                               << " threads";
        }
    }
    omp_set_num_threads(before);
    ParTeamSizeScaleForTest(1);
}

TEST(CoeffPrefilter2D, ConstantImageStaysAndEvaluatesToConstant) {
    for (int n : {2, 3, 6, 7, 12, 20}) {
        // Float rounding of the samples is amplified by the prefilter's gain at
        // the Nyquist frequency, 1 / sum_k beta(k) (-1)^k (3 for the cubic,
        // about 6.6e3 for degree 20).
        long double nyq = 0;
        for (int k = -n; k <= n; ++k) nyq += coeff_test::betaAtInteger(n, k) * ((k & 1) ? -1 : 1);
        const float tol = static_cast<float>(4.0L * FLT_EPSILON * 2.5L / nyq) + 1e-6f;
        std::vector<float> img(45 * 41, 2.5f);
        ASSERT_EQ(SamplesToCoefficients(img.data(), 45, 41, n), 0);
        for (float v : img) EXPECT_NEAR(v, 2.5f, tol) << "degree " << n;
        for (float x : {-3.3f, 0.0f, 4.71f, 47.9f})
            for (float y : {-2.2f, 3.5f, 40.9f})
                EXPECT_NEAR(InterpolatedValue_2D(img.data(), 45, 41, n, x, y), 2.5f, tol)
                    << "degree " << n << " at " << x << "," << y;
    }
}

// Interpolation property: every integer position returns its sample. The
// small image (12 x 11, the smallest that degree 20 can evaluate everywhere
// within one reflection) takes the exact mirror sum for the large poles, the
// large one (170 x 160, longer than every horizon) the truncated sums.
// A smooth image whose mirror continuation is smooth too (cosines of the
// mirror period) must come back to 1e-5 relative. On white noise, or on an
// image with a slope at its edges, the coefficients grow up to 1/B(pi)^2
// times the samples (about 4e7 for degree 20) and float sums cannot cancel
// them better than a few ULP of sum |w c|: there the bound is relative to that.
class CoeffInterpolation2D : public ::testing::TestWithParam<int> {};

TEST_P(CoeffInterpolation2D, IntegerPositionsReturnSamples) {
    const long n = GetParam();
    for (const auto &wh : {std::pair<long, long>{12, 11}, std::pair<long, long>{170, 160}}) {
        const long W = wh.first, H = wh.second;
        std::vector<float> smooth(W * H);
        for (long y = 0; y < H; ++y)
            for (long x = 0; x < W; ++x)
                smooth[y * W + x] = static_cast<float>(3.0 + std::cos(kPi * x / (W - 1)) * std::cos(2 * kPi * y / (H - 1)) +
                                                       0.5 * std::cos(3 * kPi * x / (W - 1)));
        const std::vector<float> noise = testImage(W, H, 7 * n + W);
        for (const std::vector<float> *s : std::vector<const std::vector<float> *>{&smooth, &noise}) {
            std::vector<float> c = *s, absC(s->size());
            ASSERT_EQ(SamplesToCoefficients(c.data(), W, H, n), 0);
            for (size_t i = 0; i < c.size(); ++i) absC[i] = std::fabs(c[i]);
            const double scale = maxAbs(*s);
            double worst = 0, worstRel = 0;
            for (long y = 0; y < H; ++y)
                for (long x = 0; x < W; ++x) {
                    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                    const double e = std::fabs(InterpolatedValue_2D(c.data(), W, H, n, fx, fy) - (*s)[y * W + x]);
                    worst = std::fmax(worst, e);
                    worstRel = std::fmax(worstRel, e / InterpolatedValue_2D(absC.data(), W, H, n, fx, fy));
                }
            if (s == &smooth)
                EXPECT_LE(worst, 1e-5 * scale) << "smooth, degree " << n << " size " << W << "x" << H;
            else
                EXPECT_LE(worstRel, 1e-5) << "noise, degree " << n << " size " << W << "x" << H;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllDegrees, CoeffInterpolation2D, ::testing::Range(2, 21));

// Reference values from SciPy (mirror mode is the same whole-sample symmetry):
//   import numpy as np; from scipy import ndimage
//   W, H = 7, 6
//   s = np.array([[((x*7 + y*13) % 11) - 5 + 0.25*x for x in range(W)] for y in range(H)], float)
//   rng = np.random.default_rng(4)
//   xs = rng.uniform(-1.5, W - 1 + 1.5, 12).astype(np.float32)
//   ys = rng.uniform(-1.5, H - 1 + 1.5, 12).astype(np.float32)
//   for n in range(2, 6):
//       ndimage.map_coordinates(s, [ys.astype(float), xs.astype(float)], order=n,
//                               mode='mirror', prefilter=True)
TEST(CoeffScipy2D, MatchesMapCoordinatesMirror) {
    const long W = 7, H = 6;
    std::vector<float> s(W * H);
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x) s[y * W + x] = static_cast<float>(((x * 7 + y * 13) % 11) - 5 + 0.25 * x);
    const float xs[12] = {6.987504959106445f, 3.1019480228424072f, 7.286193370819092f, -0.7724757790565491f,
                          3.9662024974823f,   1.8883792161941528f, 5.717110633850098f, 0.07075034826993942f,
                          6.344717502593994f, 3.395472526550293f,  6.619935512542725f, 2.794381618499756f};
    const float ys[12] = {1.9439702033996582f, 4.811573505401611f,  6.373223781585693f, 1.4578063488006592f,
                          6.251462936401367f,  5.932210922241211f,  -0.07845931500196457f, 3.3708128929138184f,
                          4.138917922973633f,  6.042429447174072f,  3.8252594470977783f, -0.4328339695930481f};
    const double ref[4][12] = {
        {2.080347783, 4.851216028, 5.032497425, -0.2843680034, -2.012312166, -4.930081594, 4.393150106,
         1.676057033, 3.557361808, 1.513598178, 5.811440438, 2.086243848},
        {2.089348953, 4.906273028, 4.917367762, -0.4274970104, -2.253468022, -4.988307936, 4.249245093,
         1.637656491, 3.686217564, 1.22883397, 5.671260756, 1.79897419},
        {2.109540215, 4.994884911, 5.324182891, -0.4165758583, -2.352073239, -5.07896497, 4.398485184,
         1.630946972, 3.672439319, 1.144801318, 5.788614446, 1.778079358},
        {2.126899705, 5.043686842, 5.489991801, -0.4104987939, -2.414912235, -5.114045221, 4.425175335,
         1.624546191, 3.699505066, 1.019356896, 5.759549202, 1.674505057},
    };
    const double scale = maxAbs(s);
    for (long n = 2; n <= 5; ++n) {
        std::vector<float> c = s;
        ASSERT_EQ(SamplesToCoefficients(c.data(), W, H, n), 0);
        const BSplineEval2D f = SetFunction_InterpolatedValue_2D(static_cast<int>(n), W, H);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(InterpolatedValue_2D(c.data(), W, H, n, xs[i], ys[i]), ref[n - 2][i], 1e-5 * scale)
                << "degree " << n << " point " << i;
            EXPECT_NEAR(f(c.data(), W, H, n, xs[i], ys[i]), ref[n - 2][i], 1e-5 * scale);
        }
    }
}

// ------------------------------------------------------------ border rules

TEST(CoeffBorder2D, ZeroRegionAndOddEvenOrigins) {
    struct Case {
        long n, W;
        float lo, hi;  // values for lo <= x < hi, 0 outside
    };
    const std::vector<Case> cases = {
        {3, 10, -8.0f, 17.0f},
        {7, 20, -16.0f, 35.0f},
        {2, 10, -8.5f, 17.5f},   // origin floor(x + 1/2): -8 .. 17
        {6, 3, 0.5f, 1.5f},      // only origin 1 keeps the window in one reflection
    };
    for (const Case &c : cases) {
        std::vector<float> ones(c.W * c.W, 1.0f);
        for (const float y : {c.lo, 0.5f * (c.lo + c.hi)}) {
            const float inside[] = {c.lo, std::nextafter(c.hi, -1e9f)};
            const float outside[] = {std::nextafter(c.lo, -1e9f), c.hi};
            for (float x : inside)
                EXPECT_NEAR(InterpolatedValue_2D(ones.data(), c.W, c.W, c.n, x, y), 1.0f, 1e-5f)
                    << "degree " << c.n << " x " << x;
            for (float x : outside)
                EXPECT_EQ(InterpolatedValue_2D(ones.data(), c.W, c.W, c.n, x, y), 0.0f)
                    << "degree " << c.n << " x " << x;
            // The same along y.
            EXPECT_EQ(InterpolatedValue_2D(ones.data(), c.W, c.W, c.n, y, c.hi), 0.0f);
            EXPECT_NEAR(InterpolatedValue_2D(ones.data(), c.W, c.W, c.n, y, c.lo), 1.0f, 1e-5f);
        }
    }
    // The largest float below 1/2 has origin 0 (the sum x + 1/2 is exact).
    std::vector<float> ones(9, 1.0f);
    EXPECT_EQ(InterpolatedValue_2D(ones.data(), 3, 3, 6, 0.49999997f, 1.0f), 0.0f);
    EXPECT_NEAR(InterpolatedValue_2D(ones.data(), 3, 3, 6, 0.5f, 1.0f), 1.0f, 1e-6f);
}

TEST(CoeffBorder2D, DegreesOutsideRangeGiveZero) {
    std::vector<float> img(8 * 8, 1.0f);
    for (long n : {-1L, 0L, 1L, 21L, 40L}) EXPECT_EQ(InterpolatedValue_2D(img.data(), 8, 8, n, 3.2f, 4.1f), 0.0f);
    EXPECT_EQ(InterpolatedValue_2D(nullptr, 8, 8, 3, 3.2f, 4.1f), 0.0f);
    for (float bad : {NAN, INFINITY, -INFINITY, 3e9f, -3e9f})
        EXPECT_EQ(InterpolatedValue_2D(img.data(), 8, 8, 3, bad, 4.0f), 0.0f);
}

// A one-sample-wide image is constant along that axis: it interpolates the
// column (or row) as a 1-D spline whatever the other coordinate.
TEST(CoeffBorder2D, SingleColumnAndRowAreConstantAlongThatAxis) {
    // Degrees whose window fits one reflection of five samples.
    for (long n : {2L, 3L, 5L, 7L}) {
        const std::vector<float> s = {1.0f, -2.0f, 4.5f, 0.25f, 3.0f};
        std::vector<float> col = s, row = s;
        ASSERT_EQ(SamplesToCoefficients(col.data(), 1, 5, n), 0);
        ASSERT_EQ(SamplesToCoefficients(row.data(), 5, 1, n), 0);
        for (long k = 0; k < 5; ++k)
            for (float other : {0.0f, 0.4f, -7.0f, 250.5f}) {
                EXPECT_NEAR(InterpolatedValue_2D(col.data(), 1, 5, n, other, static_cast<float>(k)), s[k], 1e-5f)
                    << "degree " << n;
                EXPECT_NEAR(InterpolatedValue_2D(row.data(), 5, 1, n, static_cast<float>(k), other), s[k], 1e-5f);
            }
        std::vector<float> single = {6.5f};
        ASSERT_EQ(SamplesToCoefficients(single.data(), 1, 1, n), 0);
        EXPECT_EQ(single[0], 6.5f);
        EXPECT_NEAR(InterpolatedValue_2D(single.data(), 1, 1, n, -3.0f, 9.25f), 6.5f, 1e-5f);
    }
}

// ------------------------------------------------------------ dispatch

TEST(CoeffDispatch2D, FollowsProcessorFeatures) {
    struct Case {
        int flag;
        const char *deg3, *deg5, *deg7;
    };
    const Case cases[] = {
        {FLAG_NONE, "InterpolatedValue_2D", "InterpolatedValue_2D", "InterpolatedValue_2D"},
        {FLAG_SSE2 | FLAG_SSE41, "InterpolatedValue_2D_3_SSE4", "InterpolatedValue_2D", "InterpolatedValue_2D_7_SSE4"},
        {FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2, "InterpolatedValue_2D_3_SSE4", "InterpolatedValue_2D",
         "InterpolatedValue_2D_7_SSE4"},
        {FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA, "InterpolatedValue_2D_3_AVX2_FMA", "InterpolatedValue_2D",
         "InterpolatedValue_2D_7_AVX"},
        {FLAG_SSE2 | FLAG_AVX2 | FLAG_FMA, "InterpolatedValue_2D", "InterpolatedValue_2D", "InterpolatedValue_2D"},
    };
    auto nameOf = [](BSplineEval2D f) -> std::string {
        for (int k = 0; k < kBSplineEval2DCount; ++k)
            if (kBSplineEval2DTable[k].function == f) return kBSplineEval2DTable[k].name;
        return "?";
    };
    for (const Case &c : cases) {
        ForcedFeatures forced(c.flag);
        EXPECT_EQ(nameOf(SetFunction_InterpolatedValue_2D(3, 10, 10)), c.deg3) << "flag " << c.flag;
        EXPECT_EQ(nameOf(SetFunction_InterpolatedValue_2D(5, 10, 10)), c.deg5) << "flag " << c.flag;
        EXPECT_EQ(nameOf(SetFunction_InterpolatedValue_2D(7, 10, 10)), c.deg7) << "flag " << c.flag;
    }
}

// ------------------------------------------------------------ vector variants

namespace {

bool runnable(int isaNeeds) {
    setFlagAVXSSE_ForTest(0);
    return (BSplineDispatchFeatures() & isaNeeds) == isaNeeds;
}

// Positions inside, near and beyond every border, plus the interior/border
// switch points of the variant's degree.
std::vector<std::pair<float, float>> parityPositions(long W, long H, long n, int count, uint64_t seed) {
    Lcg g(seed);
    std::vector<std::pair<float, float>> p;
    for (int i = 0; i < count; ++i)
        p.emplace_back(g.uniform(-W - 4.0f, 2.0f * W + 4.0f), g.uniform(-H - 4.0f, 2.0f * H + 4.0f));
    const long h = n / 2, hc = (n + 1) / 2;
    for (float d : {-1.0f, -0.5f, 0.0f, 0.25f, 0.75f, 1.0f, 1.5f}) {
        p.emplace_back(static_cast<float>(W - 1 - hc) + d, H / 2.0f);
        p.emplace_back(static_cast<float>(h) + d, H / 2.0f);
        p.emplace_back(W / 2.0f, static_cast<float>(H - 1 - hc) + d);
        p.emplace_back(W / 2.0f, static_cast<float>(h) + d);
    }
    return p;
}

}  // namespace

class CoeffEval2DVariant : public ::testing::TestWithParam<int> {};

TEST_P(CoeffEval2DVariant, AgreesWithGenericAndHasSameZeroRegion) {
    const BSplineEval2DEntry &e = kBSplineEval2DTable[GetParam()];
    if (!runnable(e.isaNeeds)) GTEST_SKIP() << e.name << " needs features this processor lacks";
    const long n = e.degree == 0 ? 3 : e.degree;
    for (const auto &wh : {std::pair<long, long>{23, 17}, std::pair<long, long>{10, 10},
                           std::pair<long, long>{1, 9}, std::pair<long, long>{8, 1}, std::pair<long, long>{4, 5}}) {
        const long W = wh.first, H = wh.second;
        std::vector<float> c = testImage(W, H, 31 * W + H);
        std::vector<float> absC(c.size()), ones(c.size(), 1.0f);
        for (size_t i = 0; i < c.size(); ++i) absC[i] = std::fabs(c[i]);
        ASSERT_EQ(e.function(nullptr, W, H, -1, 0.0f, 0.0f), 0.0f);  // initialising call
        int valued = 0;
        for (const auto &p : parityPositions(W, H, n, 20000, 5 * W + H)) {
            const float g = InterpolatedValue_2D(c.data(), W, H, n, p.first, p.second);
            const float v = e.function(c.data(), W, H, n, p.first, p.second);
            // Sum of |w c|: the weights are non-negative on their interval.
            const float bound = InterpolatedValue_2D(absC.data(), W, H, n, p.first, p.second);
            ASSERT_LE(std::fabs(v - g), 8.0f * FLT_EPSILON * bound + FLT_MIN)
                << e.name << " " << W << "x" << H << " at " << p.first << "," << p.second;
            const float go = InterpolatedValue_2D(ones.data(), W, H, n, p.first, p.second);
            const float vo = e.function(ones.data(), W, H, n, p.first, p.second);
            ASSERT_EQ(go == 0.0f, vo == 0.0f) << e.name << " at " << p.first << "," << p.second;
            valued += go != 0.0f;
        }
        EXPECT_GT(valued, 200);  // the positions do reach the valued region
    }
}

TEST_P(CoeffEval2DVariant, SameValuesWithFeaturesForcedOff) {
    // Dispatching with the flag forced to SSE4.1 only and to nothing gives the
    // values of whatever the real processor picks, to rounding.
    const BSplineEval2DEntry &e = kBSplineEval2DTable[GetParam()];
    if (e.degree == 0) GTEST_SKIP() << "generic entry";
    const long W = 31, H = 19, n = e.degree;
    std::vector<float> c = testImage(W, H, 77);
    BSplineEval2D real = SetFunction_InterpolatedValue_2D(static_cast<int>(n), W, H);
    BSplineEval2D sse, none;
    {
        ForcedFeatures f(FLAG_SSE2 | FLAG_SSE41);
        sse = SetFunction_InterpolatedValue_2D(static_cast<int>(n), W, H);
    }
    {
        ForcedFeatures f(FLAG_NONE);
        none = SetFunction_InterpolatedValue_2D(static_cast<int>(n), W, H);
    }
    EXPECT_EQ(none, InterpolatedValue_2D);
    Lcg g(3);
    for (int i = 0; i < 2000; ++i) {
        const float x = g.uniform(-5.0f, 40.0f), y = g.uniform(-5.0f, 25.0f);
        const float a = real(c.data(), W, H, n, x, y), b = sse(c.data(), W, H, n, x, y),
                    d = none(c.data(), W, H, n, x, y);
        EXPECT_NEAR(a, d, 1e-5f * 10.0f);
        EXPECT_NEAR(b, d, 1e-5f * 10.0f);
        EXPECT_EQ(a == 0.0f, d == 0.0f);
        EXPECT_EQ(b == 0.0f, d == 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(DispatchTable, CoeffEval2DVariant, ::testing::Range(0, kBSplineEval2DCount),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(kBSplineEval2DTable[i.param].name);
                         });

TEST(CoeffEval6, AgreesWithGenericDegreeSix) {
    if (!runnable(FLAG_SSE41)) GTEST_SKIP() << "needs SSE4.1";
    for (const auto &wh : {std::pair<long, long>{16, 11}, std::pair<long, long>{7, 7}, std::pair<long, long>{1, 6}}) {
        const long W = wh.first, H = wh.second;
        std::vector<float> c = testImage(W, H, 9), absC(c.size());
        for (size_t i = 0; i < c.size(); ++i) absC[i] = std::fabs(c[i]);
        for (const auto &p : parityPositions(W, H, 6, 20000, 21)) {
            const float g = InterpolatedValue_2D(c.data(), W, H, 6, p.first, p.second);
            const float v = InterpolatedValue6_SSE(c.data(), W, H, 6, p.first, p.second);
            const float bound = InterpolatedValue_2D(absC.data(), W, H, 6, p.first, p.second);
            ASSERT_LE(std::fabs(v - g), 8.0f * FLT_EPSILON * bound + FLT_MIN) << p.first << "," << p.second;
            ASSERT_EQ(g == 0.0f && bound == 0.0f, v == 0.0f && bound == 0.0f);
        }
    }
    EXPECT_EQ(InterpolatedValue6_SSE(nullptr, 5, 5, -1, 0.0f, 0.0f), 0.0f);
}

// ------------------------------------------------------------ threads

// Several threads evaluate images of different sizes through the same
// dispatched evaluators at once; each must get its single-thread values.
TEST(CoeffEval2DThreads, DifferentSizesConcurrently) {
    const int T = 8;
    for (int degree : {3, 7}) {
        std::vector<std::vector<float>> imgs(T), expected(T), got(T);
        std::vector<long> Ws(T), Hs(T);
        std::vector<BSplineEval2D> fs(T);
        for (int t = 0; t < T; ++t) {
            Ws[t] = 9 + 13 * t;
            Hs[t] = 40 - 4 * t;
            imgs[t] = testImage(Ws[t], Hs[t], t);
            ASSERT_EQ(SamplesToCoefficients(imgs[t].data(), Ws[t], Hs[t], degree), 0);
            fs[t] = SetFunction_InterpolatedValue_2D(degree, Ws[t], Hs[t]);
            Lcg g(t);
            for (int i = 0; i < 20000; ++i) {
                const float x = g.uniform(-3.0f, Ws[t] + 2.0f), y = g.uniform(-3.0f, Hs[t] + 2.0f);
                expected[t].push_back(fs[t](imgs[t].data(), Ws[t], Hs[t], degree, x, y));
            }
        }
        std::vector<std::thread> pool;
        for (int t = 0; t < T; ++t)
            pool.emplace_back([&, t] {
                // Each thread dispatches again for its own size, as a batch job would.
                BSplineEval2D f = SetFunction_InterpolatedValue_2D(degree, Ws[t], Hs[t]);
                Lcg g(t);
                for (int i = 0; i < 20000; ++i) {
                    const float x = g.uniform(-3.0f, Ws[t] + 2.0f), y = g.uniform(-3.0f, Hs[t] + 2.0f);
                    got[t].push_back(f(imgs[t].data(), Ws[t], Hs[t], degree, x, y));
                }
            });
        for (auto &th : pool) th.join();
        for (int t = 0; t < T; ++t) EXPECT_EQ(got[t], expected[t]) << "thread " << t << " degree " << degree;
    }
}
