// B-spline resampling by rows: Dist_BSpline forms the positions of a whole
// row (four at a time) and hands them to the row form of the evaluator. The
// oracle here is the plain per-pixel rule of distorte.h with the dispatched
// point evaluator: ex = scale*dx (+ dx0), ey = scale*dy (+ dy0); a
// displacement that is not finite or reaches 1e8 pixels gives 0; otherwise the
// evaluator at (j + ex, i + ey).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/distorte.h"
#include "test_coeff_util.h"
#include "test_distorte_util.h"

namespace {

using coeff_test::ForcedFeatures;
using coeff_test::Lcg;
using distorte_test::Mat;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Displacements that must be refused (pixel 0) or accepted at the edge of the
// range, placed in both fields at different pixels.
const float kOdd[] = {kNaN, kInf, -kInf, 1e8f, -1e8f, 3e9f, -1e30f, 9.9e7f, -9.9e7f,
                      std::nextafter(1e8f, 0.0f), 0.0f, -0.0f};

// The displacement field: smooth shifts of a few pixels (pulling some pixels
// across the border), with the odd values sprinkled so that they land in
// the four-wide blocks and in the tails of the rows.
void fillField(Mat &d, uint64_t seed, float amplitude) {
    Lcg rnd(seed);
    for (int i = 0; i < d.rows(); ++i)
        for (int j = 0; j < d.cols(); ++j) {
            const double r = rnd.next();
            d[i][j] = amplitude * static_cast<float>(rnd.next());
            if (r > 0.8) d[i][j] = kOdd[static_cast<unsigned>((r - 0.8) * 5 * 12) % 12];
        }
}

float reference(BSplineEval2D eval, const float *c, int inRows, int inCols, int degree, int i,
                int j, float scale, const Mat &dx, const Mat &dy, const Mat *dx0, const Mat *dy0) {
    float ex = scale * dx[i][j];
    float ey = scale * dy[i][j];
    if (dx0) {
        ex += (*dx0)[i][j];
        ey += (*dy0)[i][j];
    }
    const bool ok = ex > -1e8f && ex < 1e8f && ey > -1e8f && ey < 1e8f;
    if (!ok) return 0.0f;
    return eval(c, inCols, inRows, degree, ex + static_cast<float>(j), ey + static_cast<float>(i));
}

std::string bitsOf(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g (0x%08x)", static_cast<double>(v), u);
    return buf;
}

struct Path {
    const char *name;
    int flag;
};
void PrintTo(const Path &c, std::ostream *os) { *os << c.name; }
const Path kPaths[] = {
    {"AVX2_FMA", FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA},
    {"SSE41", FLAG_SSE2 | FLAG_SSE41},
    {"SSE2", FLAG_SSE2},
    {"none", FLAG_NONE},
};

class DistorteRowsPath : public ::testing::TestWithParam<Path> {};

// Codes 52..70 on images 1, 5, 17 and 64 pixels wide (rows of every
// remainder modulo 4 after the blocks), with and without the dx0/dy0 terms,
// scale -0.5 / 0.5 / 1, output and fields in padded FFT matrices or plain
// ones. Dist_BSplineA, the per-pixel kernel, must give the same bits too.
TEST_P(DistorteRowsPath, RowsEqualPerPixelRuleBitForBit) {
    const Path p = GetParam();
    setFlagAVXSSE_ForTest(0);
    const int real = BSplineDispatchFeatures();
    const int needs = p.flag & (FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA);
    if ((needs & real) != needs) GTEST_SKIP() << p.name << " not available on this processor";
    {
        ForcedFeatures forced(p.flag);
        const int widths[] = {1, 5, 17, 64};
        const int heights[] = {3, 1, 9, 6};
        uint64_t seed = 11;
        for (int code = 52; code <= 70; ++code) {
            const ImageSchemeEntry *e = FindDistKernel(code);
            ASSERT_NE(e, nullptr);
            ASSERT_STREQ(e->name, "Dist_BSpline");
            const int degree = code - e->extraBase;
            for (int s = 0; s < 4; ++s) {
                const int W = widths[s], H = heights[s];
                const bool padded = (code + s) % 2 == 0;
                const bool withD0 = (code + s) % 3 != 0;
                const float scale = (s == 0) ? 1.0f : ((code & 1) ? -0.5f : 0.5f);
                Mat img(H, W), coeff(H, W), out(H, W, padded), outA(H, W), ref(H, W);
                Mat dx(H, W, padded), dy(H, W, padded), dx0(H, W), dy0(H, W);
                Lcg rnd(seed++);
                img.fill([&](int, int) { return 100.0 + 80.0 * rnd.next(); });
                fillField(dx, seed++, 6.0f);
                fillField(dy, seed++, 4.0f);
                fillField(dx0, seed++, 2.0f);
                fillField(dy0, seed++, 2.0f);
                ASSERT_EQ(InitDist_BSpline(H, W, coeff.get(), img.get(), degree), 0);
                const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, W, H);
                const std::string what = std::string(p.name) + " code " + std::to_string(code) +
                                         " " + std::to_string(W) + "x" + std::to_string(H);
                // Through the table, as the deformation calls it.
                ASSERT_EQ(e->function(H, W, out.get(), coeff.get(), H, W, 77.0f, scale, dx.get(),
                                      dy.get(), withD0 ? dx0.get() : nullptr,
                                      withD0 ? dy0.get() : nullptr, nullptr, degree),
                          0);
                ASSERT_EQ(Dist_BSplineA(H, W, outA.get(), coeff.get(), H, W, scale, dx.get(),
                                        dy.get(), withD0 ? dx0.get() : nullptr,
                                        withD0 ? dy0.get() : nullptr, nullptr, degree),
                          0);
                int reported = 0, refused = 0;
                for (int i = 0; i < H; ++i)
                    for (int j = 0; j < W; ++j) {
                        const float r = reference(eval, coeff[0], H, W, degree, i, j, scale, dx, dy,
                                                  withD0 ? &dx0 : nullptr, withD0 ? &dy0 : nullptr);
                        float ex = scale * dx[i][j], ey = scale * dy[i][j];
                        if (withD0) { ex += dx0[i][j]; ey += dy0[i][j]; }
                        if (!(ex > -1e8f && ex < 1e8f && ey > -1e8f && ey < 1e8f)) {
                            ++refused;
                            EXPECT_EQ(std::memcmp(&out[i][j], "\0\0\0\0", 4), 0)
                                << what << " refused pixel (" << i << ", " << j << ") not +0: "
                                << bitsOf(out[i][j]);
                        }
                        if (std::memcmp(&r, &out[i][j], 4) != 0 && reported++ < 5) {
                            ADD_FAILURE() << what << " pixel (" << i << ", " << j << ") dx "
                                          << bitsOf(dx[i][j]) << " dy " << bitsOf(dy[i][j])
                                          << ": Dist_BSpline " << bitsOf(out[i][j]) << ", rule "
                                          << bitsOf(r);
                        }
                        if (std::memcmp(&r, &outA[i][j], 4) != 0 && reported++ < 5) {
                            ADD_FAILURE() << what << " pixel (" << i << ", " << j
                                          << "): Dist_BSplineA " << bitsOf(outA[i][j]) << ", rule "
                                          << bitsOf(r);
                        }
                    }
                // The odd values did reach the kernel in most cases.
                if (W * H >= 17) {
                    EXPECT_GT(refused, 0) << what;
                }
            }
        }
    }
    setFlagAVXSSE_ForTest(0);
    EXPECT_EQ(BSplineDispatchFeatures(), real) << "flag not restored";
}

INSTANTIATE_TEST_SUITE_P(DistorteRows, DistorteRowsPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path> &i) { return std::string(i.param.name); });

// The displacement rule at the edge of its range, one pixel per case in a
// row of 5 (four in the vector block, one in the tail): 1e8 and beyond,
// non-finite values and a sum that overflows to infinity are refused; the
// largest accepted value evaluates (to 0 here, far beyond one reflection).
TEST(DistorteRowsRule, RefusedDisplacementsGiveZeroInBlockAndTail) {
    const int W = 5, H = 2, degree = 3;
    Mat img(H, W), coeff(H, W), out(H, W), dx(H, W), dy(H, W), dx0(H, W), dy0(H, W);
    img.fill([](int i, int j) { return 10.0 + i + 2.0 * j; });
    ASSERT_EQ(InitDist_BSpline(H, W, coeff.get(), img.get(), degree), 0);
    const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, W, H);
    const float big = std::numeric_limits<float>::max();
    const float cases[] = {1e8f, -1e8f, kNaN, kInf, -kInf, std::nextafter(1e8f, 0.0f), 0.25f, big};
    for (float v : cases) {
        for (int col = 0; col < W; ++col) {
            dx.fill([](int, int) { return 0.0; });
            dy.fill([](int, int) { return 0.0; });
            dx0.fill([](int, int) { return 0.0; });
            dy0.fill([](int, int) { return 0.0; });
            dx[1][col] = v;
            // big + big overflows: the sum, not the field value, is tested.
            if (v == big) dx0[1][col] = big;
            ASSERT_EQ(Dist_BSpline(H, W, out.get(), coeff.get(), H, W, 1.0f, dx.get(), dy.get(),
                                   dx0.get(), dy0.get(), nullptr, degree),
                      0);
            for (int j = 0; j < W; ++j) {
                const float r0 = eval(coeff[0], W, H, degree, static_cast<float>(j), 0.0f);
                EXPECT_EQ(std::memcmp(&out[0][j], &r0, 4), 0) << "row 0 pixel " << j;
            }
            const float ex = v + (v == big ? big : 0.0f);
            const bool ok = ex > -1e8f && ex < 1e8f;
            const float want =
                ok ? eval(coeff[0], W, H, degree, ex + static_cast<float>(col), 1.0f) : 0.0f;
            EXPECT_EQ(std::memcmp(&out[1][col], &want, 4), 0)
                << "dx " << bitsOf(v) << " at column " << col << ": got " << bitsOf(out[1][col])
                << ", want " << bitsOf(want);
        }
    }
}

}  // namespace

// Both images of an iteration in one region (the table's pair kernel of the
// B-spline row): image A at scale -0.5 and image B at +0.5, bit for bit the
// per-pixel rule, and the row sums of the correlation coefficient equal to
// sums over the outputs taken here in double (to rounding), identical on one
// thread and on three
// (rows of every remainder after the four-wide blocks, odd displacements).
TEST(DistorteRowsPair, BothImagesAndRowSumsOnAnyTeam) {
    const int before = omp_get_max_threads();
    ParTeamSizeScaleForTest(1 << 20);  // full teams on these small images
    struct Size {
        int H, W, code;
    };
    const Size sizes[] = {{9, 17, 53}, {6, 64, 53}, {13, 30, 55}, {1, 5, 57}};
    uint64_t seed = 901;
    for (const Size &z : sizes) {
        const ImageSchemeEntry *e = FindDistKernel(z.code);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->pair, nullptr) << "B-spline row without pair kernel";
        const int H = z.H, W = z.W, degree = z.code - e->extraBase;
        Mat imgA(H, W), imgB(H, W), cA(H, W), cB(H, W), dx(H, W), dy(H, W);
        Lcg rnd(seed++);
        imgA.fill([&](int, int) { return 100.0 + 80.0 * rnd.next(); });
        imgB.fill([&](int, int) { return 90.0 + 60.0 * rnd.next(); });
        fillField(dx, seed++, 6.0f);
        fillField(dy, seed++, 4.0f);
        ASSERT_EQ(InitDist_BSpline(H, W, cA.get(), imgA.get(), degree), 0);
        ASSERT_EQ(InitDist_BSpline(H, W, cB.get(), imgB.get(), degree), 0);
        const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, W, H);
        std::vector<double> firstSums;
        for (int threads : {1, 3}) {
            omp_set_num_threads(threads);
            Mat outA(H, W), outB(H, W);
            std::vector<double> m(5 * H, -1.0);
            ASSERT_EQ(e->pair(H, W, outA.get(), cA.get(), outB.get(), cB.get(), H, W, dx.get(),
                              dy.get(), nullptr, degree, m.data()),
                      0);
            int bad = 0;
            for (int i = 0; i < H; ++i) {
                double s[5] = {};
                for (int j = 0; j < W; ++j) {
                    const float ra = reference(eval, cA[0], H, W, degree, i, j, -0.5f, dx, dy, nullptr, nullptr);
                    const float rb = reference(eval, cB[0], H, W, degree, i, j, 0.5f, dx, dy, nullptr, nullptr);
                    bad += std::memcmp(&ra, &outA[i][j], 4) != 0;
                    bad += std::memcmp(&rb, &outB[i][j], 4) != 0;
                    const double a = outA[i][j], b = outB[i][j];
                    s[0] += a, s[1] += b, s[2] += a * a, s[3] += b * b, s[4] += a * b;
                }
                // Sums in another order: equal to double rounding of the
                // largest term's magnitude.
                const double scale = 256.0 * 256.0 * W;
                for (int k = 0; k < 5; ++k)
                    EXPECT_NEAR(m[5 * i + k], s[k], 1e-13 * scale)
                        << H << "x" << W << " row " << i << " sum " << k;
            }
            EXPECT_EQ(bad, 0) << H << "x" << W << " code " << z.code << " on " << threads << " threads";
            if (threads == 1) firstSums = m;
            else EXPECT_TRUE(m == firstSums) << H << "x" << W << ": sums differ with the team";
        }
    }
    omp_set_num_threads(before);
    ParTeamSizeScaleForTest(1);
}
