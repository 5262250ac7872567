// Volumetric B-spline prefilters, evaluators and pre-interpolation.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/coeff_3d.h"
#include "kernels/coeff_avx2fma.h"
#include "kernels/coeff_sse4.h"
#include "kernels/coeff_weights.h"
#include "support/full_teams.h"
#include "test_coeff_util.h"

using coeff_test::ForcedFeatures;
using coeff_test::Lcg;
using coeff_test::Volume;

namespace {

void fillNoise(Volume &v, uint64_t seed) {
    Lcg g(seed);
    for (long i = 0; i < v.size(); ++i) v.data()[i] = static_cast<float>(5.0 * g.next());
}

void copyVolume(const Volume &src, Volume &dst) {
    for (long i = 0; i < src.size(); ++i) dst.data()[i] = src.data()[i];
}

// Calls setFlagAVXSSE_ForTest(0) before asking BSplineDispatchFeatures, then returns true only
// when every bit of isaNeeds is present; FLAG_AVX2 | FLAG_FMA, for example, needs both bits, not
// just one.
bool runnable(int isaNeeds) {
    setFlagAVXSSE_ForTest(0);
    return (BSplineDispatchFeatures() & isaNeeds) == isaNeeds;
}

}  // namespace

// ------------------------------------------------------------ prefilters

// The 4- and 8-lane forms give the generic coefficients on sizes that are not
// multiples of the lane count; out-of-place leaves the input alone.
TEST(Coeff3DPrefilter, VectorFormsMatchGeneric) {
    if (!runnable(FLAG_SSE41)) GTEST_SKIP() << "needs SSE4.1";
    // None of the widths 7, 5 or 1 is a multiple of 4 or 8, so the vector forms must handle
    // partial groups of lines, and {1, 6, 2} adds an axis of extent one.
    static const long kExtents[][3] = {{7, 9, 11}, {5, 3, 17}, {1, 6, 2}};
    for (const long *e : kExtents) {
        const long W = e[0], H = e[1], D = e[2];
        // The degrees run from the lowest accepted (2) up to 20, the highest; the prefilter
        // rejects 21 with -2 further down.
        for (long n : {2L, 3L, 7L, 20L}) {
            Volume in(W, H, D), ref(W, H, D), keep(W, H, D);
            // The seed mixes W and n, so each extent and degree pair starts from different noise
            // while staying reproducible.
            fillNoise(in, 13 * W + n);
            copyVolume(in, keep);
            copyVolume(in, ref);
            // The generic form filters ref in place (nullptr output) and is the reference for both
            // vector widths.
            ASSERT_EQ(SamplesToCoefficients_3D_Ori(ref.v, nullptr, W, H, D, n, 0), 0);
            double scale = 0;
            // The tolerance is scaled by the largest coefficient magnitude, so volumes with large
            // coefficients are not held to an absolute bound.
            for (long i = 0; i < ref.size(); ++i) scale = std::fmax(scale, std::fabs(ref.data()[i]));
            for (int lanes : {4, 8}) {
                // The 8-lane form is tried only when both AVX2 and FMA are present; the 4-lane
                // form only needs the SSE4.1 checked at the top.
                if (lanes == 8 && !runnable(FLAG_AVX2 | FLAG_FMA)) continue;
                Volume out(W, H, D);
                ASSERT_EQ(SamplesToCoefficients_3D_SSE4_AVX(in.v, out.v, W, H, D, n, lanes), 0);
                // Out-of-place filtering must leave the input bit-identical, not merely close.
                for (long i = 0; i < in.size(); ++i) ASSERT_EQ(in.data()[i], keep.data()[i]);
                double err = 0;
                for (long i = 0; i < out.size(); ++i) err = std::fmax(err, std::fabs(out.data()[i] - ref.data()[i]));
                // The allowance grows with degree: for degree 20 it is 21e-6 times scale, for
                // degree 2 it is 3e-6 times scale.
                EXPECT_LE(err, 1e-6 * (1 + n) * scale) << lanes << " lanes, degree " << n << ", " << W << "x" << H << "x" << D;
                // In place gives the same coefficients.
                Volume inplace(W, H, D);
                copyVolume(in, inplace);
                // The in-place result is compared with exact equality, so the in-place and
                // out-of-place paths must perform the same arithmetic.
                ASSERT_EQ(SamplesToCoefficients_3D_SSE4_AVX(inplace.v, nullptr, W, H, D, n, lanes), 0);
                for (long i = 0; i < out.size(); ++i) ASSERT_EQ(inplace.data()[i], out.data()[i]);
            }
        }
    }
}

// Every line is filtered by one thread: the same bits on full teams of 1, 3
// and 8 threads, in every form.
TEST(Coeff3DPrefilter, SameCoefficientsOnAnyTeam) {
    const long W = 7, H = 9, D = 11;
    FullTeams teams;
    // Lane count 0 selects the generic SamplesToCoefficients_3D_Ori; 4 and 8 select the vector
    // form.
    for (int lanes : {0, 4, 8}) {
        if (lanes == 4 && !runnable(FLAG_SSE41)) continue;
        if (lanes == 8 && !runnable(FLAG_AVX2 | FLAG_FMA)) continue;
        Volume in(W, H, D), first(W, H, D);
        fillNoise(in, 29);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            Volume out(W, H, D);
            // The value returned here is ignored; the assertion after the run expects the next
            // call to report the requested thread count.
            ParTeamNowLargestForTest();
            ASSERT_EQ(lanes ? SamplesToCoefficients_3D_SSE4_AVX(in.v, out.v, W, H, D, 3, lanes)
                            : SamplesToCoefficients_3D_Ori(in.v, out.v, W, H, D, 3, 0),
                      0);
            // The team size reported must equal the count set by omp_set_num_threads, otherwise
            // the comparison below would not show that a larger team gives the same bits.
            ASSERT_EQ(threads, ParTeamNowLargestForTest()) << lanes << " lanes";
            // The single-thread result becomes the reference, and the 3- and 8-thread results must
            // match it exactly.
            if (threads == 1)
                copyVolume(out, first);
            else
                for (long i = 0; i < out.size(); ++i)
                    ASSERT_EQ(first.data()[i], out.data()[i]) << lanes << " lanes, " << threads << " threads";
        }
    }
}

TEST(Coeff3DPrefilter, GenericOutOfPlaceKeepsInput) {
    Volume in(6, 4, 9), keep(6, 4, 9), out(6, 4, 9), inplace(6, 4, 9);
    fillNoise(in, 8);
    copyVolume(in, keep);
    copyVolume(in, inplace);
    // Degree 5 out-of-place into out, then the same degree in place on a copy; the two results
    // must agree exactly and the source must stay unchanged.
    ASSERT_EQ(SamplesToCoefficients_3D_Ori(in.v, out.v, 6, 4, 9, 5, 0), 0);
    ASSERT_EQ(SamplesToCoefficients_3D_Ori(inplace.v, nullptr, 6, 4, 9, 5, 0), 0);
    for (long i = 0; i < in.size(); ++i) {
        ASSERT_EQ(in.data()[i], keep.data()[i]);
        ASSERT_EQ(out.data()[i], inplace.data()[i]);
    }
}

// A lane count the processor cannot run falls back instead of faulting:
// 8 lanes without AVX2+FMA run as 4, nothing without SSE4.1 runs generic.
TEST(Coeff3DPrefilter, ForcedFeaturesFallBack) {
    if (!runnable(FLAG_SSE41)) GTEST_SKIP() << "needs SSE4.1";
    Volume s(7, 5, 6);
    fillNoise(s, 4);
    Volume four(7, 5, 6), generic(7, 5, 6), a(7, 5, 6), b(7, 5, 6);
    // four (4 lanes) and generic are computed with the processor's real features before any
    // features are forced.
    ASSERT_EQ(SamplesToCoefficients_3D_SSE4_AVX(s.v, four.v, 7, 5, 6, 3, 4), 0);
    ASSERT_EQ(SamplesToCoefficients_3D_Ori(s.v, generic.v, 7, 5, 6, 3, 0), 0);
    {
        // With only SSE2 and SSE4.1 reported, a request for 8 lanes must produce exactly the
        // 4-lane coefficients.
        ForcedFeatures f(FLAG_SSE2 | FLAG_SSE41);
        ASSERT_EQ(SamplesToCoefficients_3D_SSE4_AVX(s.v, a.v, 7, 5, 6, 3, 8), 0);
    }
    {
        // With no features reported, the dispatching entry point must produce exactly the generic
        // coefficients. Each ForcedFeatures lives only inside its braces, so the next block starts
        // from the real features.
        ForcedFeatures f(FLAG_NONE);
        ASSERT_EQ(SamplesToCoefficients_3D(s.v, b.v, 7, 5, 6, 3), 0);
    }
    for (long i = 0; i < s.size(); ++i) {
        ASSERT_EQ(a.data()[i], four.data()[i]);
        ASSERT_EQ(b.data()[i], generic.data()[i]);
    }
}

TEST(Coeff3DPrefilter, InvalidDegreeTouchesNothing) {
    Volume u(4, 5, 6), v(4, 5, 6), w(4, 5, 6), keep(4, 5, 6);
    fillNoise(u, 1);
    copyVolume(u, v);
    copyVolume(u, w);
    copyVolume(u, keep);
    // Each rejected call prints one line, so four rejections give four identical lines; stdout is
    // captured to check both the count and the text.
    testing::internal::CaptureStdout();
    // Degree 21 (above the maximum), degree 1 on the 4-lane form and degree 0 on the dispatcher
    // all return -2. InitSpost_BSpline instead signals degree 21 with -1.
    EXPECT_EQ(SamplesToCoefficients_3D_Ori(u.v, nullptr, 4, 5, 6, 21, 0), -2);
    EXPECT_EQ(SamplesToCoefficients_3D_SSE4_AVX(u.v, nullptr, 4, 5, 6, 1, 4), -2);
    EXPECT_EQ(SamplesToCoefficients_3D(u.v, nullptr, 4, 5, 6, 0), -2);
    EXPECT_EQ(InitSpost_BSpline(u.v, v.v, w.v, 5, 4, 6, 21), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid spline degree\nInvalid spline degree\nInvalid spline degree\nInvalid spline degree\n");
    // A rejected degree must not modify any of the three volumes.
    for (long i = 0; i < u.size(); ++i) {
        ASSERT_EQ(u.data()[i], keep.data()[i]);
        ASSERT_EQ(v.data()[i], keep.data()[i]);
        ASSERT_EQ(w.data()[i], keep.data()[i]);
    }
}

// Interpolation property in 3-D for every prefilter form.
TEST(Coeff3DPrefilter, IntegerPositionsReturnSamples) {
    const long W = 7, H = 9, D = 11;
    Volume s(W, H, D);
    // The samples are smooth cosines stored as v[y][x][z]. 2 + cos·cos + 0.5·cos lies in [0.5,
    // 3.5], which is why the tolerance below is 1e-5 times 3.5.
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x)
            for (long z = 0; z < D; ++z)
                s.v[y][x][z] = static_cast<float>(2.0 + std::cos(M_PI * x / (W - 1)) * std::cos(M_PI * 2 * z / (D - 1)) +
                                                  0.5 * std::cos(M_PI * y / (H - 1)));
    for (long n : {2L, 3L, 4L, 5L, 7L, 9L}) {
        // Form 0 is generic, form 1 is 4 lanes and form 2 is 8 lanes. Each form filters its own
        // copy of s in place.
        for (int form = 0; form < 3; ++form) {
            if (form == 1 && !runnable(FLAG_SSE41)) continue;
            if (form == 2 && !runnable(FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA)) continue;
            Volume c(W, H, D);
            copyVolume(s, c);
            const int r = form == 0 ? SamplesToCoefficients_3D_Ori(c.v, nullptr, W, H, D, n, 0)
                                    : SamplesToCoefficients_3D_SSE4_AVX(c.v, nullptr, W, H, D, n, form == 1 ? 4 : 8);
            ASSERT_EQ(r, 0);
            double worst = 0;
            for (long y = 0; y < H; ++y)
                for (long x = 0; x < W; ++x)
                    for (long z = 0; z < D; ++z)
                        worst = std::fmax(worst, std::fabs(InterpolatedValue_3D(c.v, W, H, D, n, x, y, z) - s.v[y][x][z]));
            EXPECT_LE(worst, 1e-5 * 3.5) << "degree " << n << " form " << form;
        }
    }
}

// Reference values from SciPy:
//   import numpy as np; from scipy import ndimage
//   H3, W3, D3 = 5, 6, 7   # v[y][x][z]
//   v3 = np.array([[[((x*5 + y*3 + z*7) % 13) - 6 + 0.5*z for z in range(D3)] for x in range(W3)]
//                  for y in range(H3)], float)
//   rng = np.random.default_rng(4); rng.uniform(size=24)   # (2-D draws come first)
//   xs = rng.uniform(-1.5, W3 - 1 + 1.5, 10).astype(np.float32)
//   ys = rng.uniform(-1.5, H3 - 1 + 1.5, 10).astype(np.float32)
//   zs = rng.uniform(-1.5, D3 - 1 + 1.5, 10).astype(np.float32)
//   for n in range(2, 6):
//       ndimage.map_coordinates(v3, [ys.astype(float), xs.astype(float), zs.astype(float)],
//                               order=n, mode='mirror', prefilter=True)
TEST(Coeff3DScipy, MatchesMapCoordinatesMirror) {
    const long W = 6, H = 5, D = 7;
    Volume s(W, H, D);
    // The volume is indexed v[y][x][z], matching the (y, x, z) axis order of the NumPy array and
    // of the coordinate list passed to map_coordinates.
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x)
            for (long z = 0; z < D; ++z) s.v[y][x][z] = static_cast<float>(((x * 5 + y * 3 + z * 7) % 13) - 6 + 0.5 * z);
    // These float32 points extend up to 1.5 outside the volume (for example x = 6.17 with W - 1 =
    // 5), so mirror handling at the borders is exercised.
    const float xs[10] = {2.482940673828125f, 2.4489586353302f,    2.501809597015381f,  6.168658256530762f,
                          1.2994991540908813f, 0.2901691794395447f, 2.6766960620880127f, 3.6293673515319824f,
                          6.012856483459473f,  3.1561264991760254f};
    const float ys[10] = {0.37483373284339905f, 5.0084228515625f,      1.9420770406723022f, 3.2306060791015625f,
                          1.8322724103927612f,  0.018860185518860817f, 3.3478643894195557f, 3.894413471221924f,
                          -0.16448046267032623f, 1.719412088394165f};
    const float zs[10] = {1.7563354969024658f, 0.03656837344169617f, 0.4921649396419525f, 7.162566661834717f,
                          6.458007335662842f,  1.9406263828277588f,  5.155259132385254f,  -1.122287631034851f,
                          6.7355146408081055f, 3.3345377445220947f};
    // Row n - 2 holds the results for degree n, 2 through 5.
    const double ref[4][10] = {
        {0.8380485181, 3.434133012, -0.16778464, 6.516234869, 1.634808396, -3.385283965, 2.736005453, -2.775978162,
         0.7181636519, -0.5654994189},
        {0.604579233, 3.915154923, -0.2047122911, 6.222784455, 1.834836159, -3.358083489, 2.63418924, -2.45453203,
         0.9190301538, -0.340289528},
        {0.3080463908, 4.383557876, -0.2632381079, 6.344275501, 1.636973974, -3.442346177, 2.519876696, -2.500942993,
         0.8563130281, -0.3766282845},
        {0.1061290569, 4.673095101, -0.3095487076, 6.32537575, 1.561158755, -3.465082755, 2.453908601, -2.436767397,
         0.8860717734, -0.2956730274},
    };
    for (long n = 2; n <= 5; ++n) {
        Volume c(W, H, D);
        copyVolume(s, c);
        // The dispatching prefilter is used here, so whichever form this processor selects is
        // compared against SciPy.
        ASSERT_EQ(SamplesToCoefficients_3D(c.v, nullptr, W, H, D, n), 0);
        BSplineEval3D f = nullptr;
        // The function pointer chosen for this degree and size is checked alongside the generic
        // evaluator and Spost_BSpline1, so three evaluation paths are held to the same reference
        // values.
        SetFunction_InterpolatedValue_3D(static_cast<int>(n), W, H, D, &f);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 10; ++i) {
            EXPECT_NEAR(InterpolatedValue_3D(c.v, W, H, D, n, xs[i], ys[i], zs[i]), ref[n - 2][i], 1e-5 * 9.5)
                << "degree " << n << " point " << i;
            EXPECT_NEAR(f(c.v, W, H, D, n, xs[i], ys[i], zs[i]), ref[n - 2][i], 1e-5 * 9.5);
            EXPECT_NEAR(Spost_BSpline1(c.v, W, H, D, n, xs[i], ys[i], zs[i]), ref[n - 2][i], 1e-5 * 9.5);
        }
    }
}

// ------------------------------------------------------------ evaluation

TEST(Coeff3DEval, ZeroRegionExtentOneAndBadInput) {
    Volume ones(10, 10, 10);
    // A volume of ones is used so that any position inside the valued region evaluates to 1.
    for (long i = 0; i < ones.size(); ++i) ones.data()[i] = 1.0f;
    // On an extent of 10 with degree 3, positions from -8 up to just under 17 on each axis still
    // evaluate to the constant 1.
    for (float p : {-8.0f, 16.99999f, 4.5f}) {
        EXPECT_NEAR(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, p, 4.0f, 5.0f), 1.0f, 1e-5f);
        EXPECT_NEAR(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, 4.0f, p, 5.0f), 1.0f, 1e-5f);
        EXPECT_NEAR(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, 4.0f, 5.0f, p), 1.0f, 1e-5f);
    }
    // Positions just past those limits (-8.00001, 17), NaN and 5e9 must all return exactly 0.
    for (float p : {-8.00001f, 17.0f, NAN, 5e9f}) {
        EXPECT_EQ(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, p, 4.0f, 5.0f), 0.0f);
        EXPECT_EQ(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, 4.0f, p, 5.0f), 0.0f);
        EXPECT_EQ(InterpolatedValue_3D(ones.v, 10, 10, 10, 3, 4.0f, 5.0f, p), 0.0f);
    }
    // Degrees -1, 0, 1 and 21 are outside the accepted range, and the evaluator returns 0 for
    // them.
    for (long n : {-1L, 0L, 1L, 21L}) EXPECT_EQ(InterpolatedValue_3D(ones.v, 10, 10, 10, n, 4.0f, 4.0f, 4.0f), 0.0f);
    // A volume one sample thick is constant across it.
    Volume slab(5, 6, 1);
    fillNoise(slab, 3);
    Volume keep(5, 6, 1);
    copyVolume(slab, keep);
    // With D = 1 the prefilter runs along a single-sample z axis, and the evaluator must return
    // the sample at (x = 2, y = 3) for every z, including z = -40.
    ASSERT_EQ(SamplesToCoefficients_3D(slab.v, nullptr, 5, 6, 1, 3), 0);
    for (float z : {0.0f, 0.7f, -40.0f})
        EXPECT_NEAR(InterpolatedValue_3D(slab.v, 5, 6, 1, 3, 2.0f, 3.0f, z), keep.v[3][2][0], 1e-5f * 5);
}

// The parameter is an index into kBSplineEval3DTable, so each table entry is tested on its own.
class Coeff3DVariant : public ::testing::TestWithParam<int> {};

TEST_P(Coeff3DVariant, AgreesWithGenericAndHasSameZeroRegion) {
    const BSplineEval3DEntry &e = kBSplineEval3DTable[GetParam()];
    if (!runnable(e.isaNeeds)) GTEST_SKIP() << e.name << " needs features this processor lacks";
    // An entry with degree 0 is tested at degree 3.
    const long n = e.degree == 0 ? 3 : e.degree;
    // The extents include a width of 1 and sizes below 8, which small volumes and border folding
    // depend on.
    static const long kExtents[][3] = {{13, 11, 12}, {10, 10, 10}, {1, 9, 9}, {6, 5, 4}};
    for (const long *ext : kExtents) {
        const long W = ext[0], H = ext[1], D = ext[2];
        Volume c(W, H, D), ones(W, H, D), scratch(W, H, D);
        fillNoise(c, W + 7 * H + 31 * D);
        for (long i = 0; i < ones.size(); ++i) ones.data()[i] = 1.0f;
        // B-spline weights are non-negative, so evaluating |c| bounds the size of the terms summed
        // at each point; the rounding allowance below is scaled by it.
        for (long i = 0; i < c.size(); ++i) scratch.data()[i] = std::fabs(c.data()[i]);
        // A degree of -1 must return 0 even with null coefficients, so the degree is checked
        // before anything is read.
        EXPECT_EQ(e.function(nullptr, W, H, D, -1, 0.0f, 0.0f, 0.0f), 0.0f);
        Lcg g(W * H * D);
        int valued = 0;
        for (int i = 0; i < 10000; ++i) {
            // Positions span from three past the lower edge to beyond twice the extent, covering
            // both zero regions as well as the valued region.
            float x = g.uniform(-W - 3.0f, 2.0f * W + 3.0f), y = g.uniform(-H - 3.0f, 2.0f * H + 3.0f),
                  z = g.uniform(-D - 3.0f, 2.0f * D + 3.0f);
            if (i % 3 == 0) {  // interior x and y with z at the border: the z fold path
                // Keeping x and y at least n/2 from each edge leaves only z near the border.
                x = g.uniform(n / 2.0f, W - 1.0f - n / 2.0f);
                y = g.uniform(n / 2.0f, H - 1.0f - n / 2.0f);
                z = g.uniform(-1.0f, 1.0f);
            }
            const float gv = InterpolatedValue_3D(c.v, W, H, D, n, x, y, z);
            const float vv = e.function(c.v, W, H, D, n, x, y, z);
            const float bound = InterpolatedValue_3D(scratch.v, W, H, D, n, x, y, z);
            // For example, with bound 2 the difference may be at most 24·FLT_EPSILON plus FLT_MIN.
            // FLT_MIN keeps a zero bound from requiring a difference below zero.
            ASSERT_LE(std::fabs(vv - gv), 12.0f * FLT_EPSILON * bound + FLT_MIN)
                << e.name << " " << W << "x" << H << "x" << D << " at " << x << "," << y << "," << z;
            const float go = InterpolatedValue_3D(ones.v, W, H, D, n, x, y, z);
            const float vo = e.function(ones.v, W, H, D, n, x, y, z);
            // The variant must return zero at exactly the positions where the generic evaluator
            // does, checked on ones so that no valued position can sum to zero.
            ASSERT_EQ(go == 0.0f, vo == 0.0f) << e.name << " at " << x << "," << y << "," << z;
            valued += go != 0.0f;
        }
        // At least 100 of the 10000 positions must be valued, so that the agreement checks above
        // are not passing only on zeros.
        EXPECT_GT(valued, 100);
    }
}

// Each table entry becomes its own test case, named after the entry, from index 0 to
// kBSplineEval3DCount - 1.
INSTANTIATE_TEST_SUITE_P(DispatchTable, Coeff3DVariant, ::testing::Range(0, kBSplineEval3DCount),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(kBSplineEval3DTable[i.param].name);
                         });

TEST(Coeff3DDispatch, FollowsProcessorFeatures) {
    struct Case {
        int flag;
        BSplineEval3D deg3, deg7;
        bool vectorUvw;
    };
    // The last case reports AVX2 and FMA without SSE4.1 and must fall back to the generic
    // functions everywhere. The third case shows that FMA without AVX2 keeps the SSE4 evaluators.
    const Case cases[] = {
        {FLAG_NONE, InterpolatedValue_3D, InterpolatedValue_3D, false},
        {FLAG_SSE2 | FLAG_SSE41, InterpolatedValue_3D_3_SSE4, InterpolatedValue_3D_7_SSE4, true},
        {FLAG_SSE2 | FLAG_SSE41 | FLAG_FMA, InterpolatedValue_3D_3_SSE4, InterpolatedValue_3D_7_SSE4, true},
        {FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA, InterpolatedValue_3D_3_AVX2_FMA, InterpolatedValue_3D_7_AVX,
         true},
        {FLAG_SSE2 | FLAG_AVX2 | FLAG_FMA, InterpolatedValue_3D, InterpolatedValue_3D, false},
    };
    for (const Case &c : cases) {
        ForcedFeatures forced(c.flag);
        BSplineEval3D f = nullptr;
        SetFunction_InterpolatedValue_3D(3, 8, 8, 8, &f);
        EXPECT_EQ(f, c.deg3);
        SetFunction_InterpolatedValue_3D(7, 8, 8, 8, &f);
        EXPECT_EQ(f, c.deg7);
        // Degree 5 has no vector evaluator in any case, so the generic evaluator is expected
        // regardless of features.
        SetFunction_InterpolatedValue_3D(5, 8, 8, 8, &f);
        EXPECT_EQ(f, InterpolatedValue_3D);
        BSplineInt1Duvw i1;
        BSplinePreInt2Dzuvw pre;
        BSplineWeights wts;
        SetFunctions_Extrapolate_Vel_BSpline(3, &i1, &pre, &wts);
        EXPECT_EQ(wts == CalcPesi_3_SSE, c.vectorUvw);
        EXPECT_EQ(pre == BS_PreInt2Dz_uvw_3_SSE2, c.vectorUvw);
        EXPECT_EQ(i1 == BS_Int1D_uvw_3_SSE4, c.vectorUvw);
        // At degree 5 the weight function is always CalcolaPesi, whatever features are reported.
        SetFunctions_Extrapolate_Vel_BSpline(5, &i1, &pre, &wts);
        EXPECT_EQ(wts, CalcolaPesi);
    }
}

// ------------------------------------------------------------ pre-interpolation

TEST(Coeff3DPreInt, CalcPesi3SSEValuesAndUnalignedOutput) {
    if (!runnable(FLAG_SSE41)) GTEST_SKIP() << "needs SSE4.1";
    alignas(16) float buf[8];
    // Writing at buf + 1 checks that the weight routine stores four floats correctly to an address
    // that is not 16-byte aligned.
    float *w = buf + 1;  // deliberately not 16-byte aligned
    ASSERT_EQ(CalcPesi_3_SSE(w, 3, 0.0f), 0);
    const float at0[4] = {1.0f / 6, 2.0f / 3, 1.0f / 6, 0.0f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[k], at0[k], 1e-7f);
    ASSERT_EQ(CalcPesi_3_SSE(w, 3, 0.5f), 0);
    // At 0.5 the four cubic weights are symmetric and sum to 48/48. At 0 the fourth weight is
    // exactly 0.
    const float atHalf[4] = {1.0f / 48, 23.0f / 48, 23.0f / 48, 1.0f / 48};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(w[k], atHalf[k], 1e-7f);
}

// Pre-interpolation followed by the final dot product equals the 3-D
// evaluator, for the generic functions and for the degree-3 vector set; small
// volumes (extent 3, below what a single fold covers) are read safely.
TEST(Coeff3DPreInt, ComposedEqualsEvaluator) {
    const bool sse = runnable(FLAG_SSE41);
    static const long kExtents[][3] = {{9, 8, 10}, {3, 4, 3}};
    for (const long *ext : kExtents) {
        const long W = ext[0], H = ext[1], D = ext[2];
        for (long n : {3L, 4L, 7L}) {
            Volume u(W, H, D), v(W, H, D), w(W, H, D);
            fillNoise(u, 1 + n);
            fillNoise(v, 2 + n);
            fillNoise(w, 3 + n);
            Lcg g(n * W);
            for (int i = 0; i < 400; ++i) {
                const float x = g.uniform(0.0f, W - 1.0f), y = g.uniform(0.0f, H - 1.0f), z = g.uniform(0.0f, D - 1.0f);
                float wx[21], wy[21], wz[21];
                long ix[21], iy[21], iz[21];
                // The fraction is taken from floor(p) for odd degrees and from the nearest integer
                // for even ones: p = 2.7 gives 0.7 at degree 3 and -0.3 at degree 4.
                auto frac = [n](float p) { return p - static_cast<float>(n & 1 ? std::floor(p) : std::floor(p + 0.5)); };
                ASSERT_EQ(CalcolaPesi(wx, n, frac(x)), 0);
                ASSERT_EQ(CalcolaPesi(wy, n, frac(y)), 0);
                ASSERT_EQ(CalcolaPesi(wz, n, frac(z)), 0);
                const float ru = InterpolatedValue_3D(u.v, W, H, D, n, x, y, z);
                const float rv = InterpolatedValue_3D(v.v, W, H, D, n, x, y, z);
                const float rw = InterpolatedValue_3D(w.v, W, H, D, n, x, y, z);
                const bool evaluable = ru != 0.0f;  // small volumes: window within one reflection
                float part[21];
                // BS_PreInt2D reduces the x and z axes into part, and BS_Int1D then applies the y
                // weights. BS_PreInt2D runs even when the result is not compared, so it must read
                // small volumes without faulting.
                BS_PreInt2D(u.v, W, H, D, part, wx, x, y, z, wz, ix, iy, iz, n);
                if (evaluable) {
                    EXPECT_NEAR(BS_Int1D(part, wy, n), ru, 1e-5f * 8) << "degree " << n;
                }
                float pu[21], pv[21], pw[21], ou, ov, ow;
                // The uvw path reduces x and y for all three volumes at once and leaves z for
                // BS_Int1D_uvw with wz.
                BS_PreInt2Dz_uvw(u.v, v.v, w.v, W, H, D, x, y, z, pu, pv, pw, wx, wy, ix, iy, iz, n);
                BS_Int1D_uvw(pu, pv, pw, wz, &ou, &ov, &ow, n);
                if (evaluable) {
                    EXPECT_NEAR(ou, ru, 1e-5f * 8);
                    EXPECT_NEAR(ov, rv, 1e-5f * 8);
                    EXPECT_NEAR(ow, rw, 1e-5f * 8);
                }
                if (n == 3 && sse) {
                    // The partial buffers and the z weights are used from offset 1, so the SSE
                    // routines are exercised on unaligned pointers.
                    float buf[3][6], o2[3];
                    float wz3[5];
                    CalcPesi_3_SSE(wz3 + 1, 3, frac(z));
                    // The vector set fills every axis's indexes itself, a
                    // folded axis included: the generic call's must not help.
                    std::fill(ix, ix + 21, 0L);
                    std::fill(iy, iy + 21, 0L);
                    std::fill(iz, iz + 21, 0L);
                    BS_PreInt2Dz_uvw_3_SSE2(u.v, v.v, w.v, W, H, D, x, y, z, buf[0] + 1, buf[1] + 1, buf[2] + 1, wx,
                                            wy, ix, iy, iz, 3);
                    BS_Int1D_uvw_3_SSE4(buf[0] + 1, buf[1] + 1, buf[2] + 1, wz3 + 1, &o2[0], &o2[1], &o2[2], 3);
                    // Only the four u partial sums are compared, since degree 3 has four taps.
                    for (int k = 0; k < 4; ++k) EXPECT_NEAR(buf[0][k + 1], pu[k], 1e-5f * 8);
                    if (evaluable) {
                        EXPECT_NEAR(o2[0], ru, 1e-5f * 8);
                        EXPECT_NEAR(o2[1], rv, 1e-5f * 8);
                        EXPECT_NEAR(o2[2], rw, 1e-5f * 8);
                    }
                }
            }
        }
    }
    // Invalid degrees make both one-dimensional routines produce 0. For the uvw form the preset 9s
    // show that the outputs were overwritten.
    float a[4] = {1, 2, 3, 4}, o[3] = {9, 9, 9};
    EXPECT_EQ(BS_Int1D(a, a, -1), 0.0f);
    BS_Int1D_uvw(a, a, a, a, &o[0], &o[1], &o[2], 21);
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[2], 0.0f);
}

// ------------------------------------------------------------ threads

TEST(Coeff3DThreads, DifferentSizesConcurrently) {
    // Eight volumes, each with different extents, so threads never share a size or a buffer.
    const int T = 8;
    std::vector<std::unique_ptr<Volume>> vols;
    std::vector<std::vector<float>> expected(T), got(T);
    for (int t = 0; t < T; ++t) {
        vols.emplace_back(new Volume(6 + t, 12 - t, 5 + 2 * t));
        fillNoise(*vols[t], t);
        ASSERT_EQ(SamplesToCoefficients_3D(vols[t]->v, nullptr, vols[t]->W, vols[t]->H, vols[t]->D, 3), 0);
    }
    auto run = [&](int t, std::vector<float> &out) {
        const Volume &c = *vols[t];
        BSplineEval3D f = nullptr;
        // Odd threads evaluate at degree 3 and even threads at degree 7, so both dispatched
        // evaluators run at the same time.
        SetFunction_InterpolatedValue_3D(t % 2 ? 3 : 7, c.W, c.H, c.D, &f);
        Lcg g(t);
        for (int i = 0; i < 5000; ++i) {
            const float x = g.uniform(-2.0f, c.W + 1.0f), y = g.uniform(-2.0f, c.H + 1.0f), z = g.uniform(-2.0f, c.D + 1.0f);
            out.push_back(f(c.v, c.W, c.H, c.D, t % 2 ? 3 : 7, x, y, z));
        }
    };
    // The serial run records the expected values before any thread starts.
    for (int t = 0; t < T; ++t) run(t, expected[t]);
    std::vector<std::thread> pool;
    // t is captured by value so each thread keeps its own index. The concurrent results must equal
    // the serial ones exactly, element for element.
    for (int t = 0; t < T; ++t) pool.emplace_back([&, t] { run(t, got[t]); });
    for (auto &th : pool) th.join();
    for (int t = 0; t < T; ++t) EXPECT_EQ(got[t], expected[t]) << "thread " << t;
}
