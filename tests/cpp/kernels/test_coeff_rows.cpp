// Row forms of the 2-D B-spline evaluators: every row form must give, sample
// for sample, the very bits of its point evaluator (callers such as the
// B-spline resampling switch between the two freely), on every processor
// path the dispatch can take.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "test_coeff_util.h"

namespace {

using coeff_test::ForcedFeatures;
using coeff_test::Lcg;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A prefiltered W x H image of pseudo-random samples.
std::vector<float> coefficientImage(long W, long H, long degree, uint64_t seed) {
    Lcg rnd(seed);
    std::vector<float> c(W * H);
    for (auto &v : c) v = rnd.uniform(-50.0f, 200.0f);
    EXPECT_EQ(SamplesToCoefficients(c.data(), W, H, degree), 0);
    return c;
}

// Positions along one axis of extent E that exercise every branch of the
// evaluators: the exact borders, half samples (the origin rule of even
// degrees), just inside and beyond one reflection, far outside, values whose
// floor does not fit in 32 bits, and the non-finite ones.
std::vector<float> specialPositions(long E) {
    const float e = static_cast<float>(E);
    return {0.0f,         -0.0f,          e - 1.0f,      -0.5f,      e - 0.5f,
            0.5f,         std::nextafter(0.5f, 0.0f),     -1.0f,     e,
            -e + 1.5f,    -e,             2.0f * e - 2.5f, 2.0f * e, -0.25f,
            e - 0.75f,    1e6f,           -1e6f,          3e9f,      -3e9f,
            2147483648.0f, -2147483648.0f, kNaN,           kInf,      -kInf,
            std::nextafter(e - 1.0f, e),  std::nextafter(0.0f, -1.0f)};
}

// n positions: groups of 4 and 8 where interior samples sit next to border,
// outside and non-finite ones in every lane, then random interior runs, then
// the special positions paired with interior ones on the other axis.
void makePositions(long W, long H, long n, uint64_t seed, std::vector<float> &xs,
                   std::vector<float> &ys) {
    Lcg rnd(seed);
    const std::vector<float> sx = specialPositions(W), sy = specialPositions(H);
    xs.resize(n);
    ys.resize(n);
    long si = 0;
    for (long k = 0; k < n; ++k) {
        const long lane = k % 8, block = k / 8;
        const float ix = rnd.uniform(0.0f, static_cast<float>(W - 1));
        const float iy = rnd.uniform(0.0f, static_cast<float>(H - 1));
        // Which lanes of this block are special rotates with the block, so that
        // every lane position is once border amid interior and the other way.
        const bool special = ((lane + block) % 3 == 0) || (block % 5 == 4);
        if (!special) {
            xs[k] = ix;
            ys[k] = iy;
            continue;
        }
        const float a = sx[si % sx.size()], b = sy[(si / 2 + 3 * block) % sy.size()];
        switch (si % 3) {
        case 0: xs[k] = a; ys[k] = iy; break;
        case 1: xs[k] = ix; ys[k] = b; break;
        default: xs[k] = a; ys[k] = b; break;
        }
        ++si;
    }
}

std::string bitsOf(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.9g (0x%08x)", static_cast<double>(v), u);
    return buf;
}

// Row form against its point evaluator for one image, degree and position
// set; the row form writes exactly n values (guards around them stay put),
// from unaligned input and output addresses.
void expectRowEqualsPoints(BSplineEval2D eval, BSplineRow2D row, const float *c, long W, long H,
                           long degree, const std::vector<float> &xs, const std::vector<float> &ys,
                           const std::string &what) {
    const long n = static_cast<long>(xs.size());
    const float guard = -1234.5f;
    // Offset by one sample: no 16- or 32-byte alignment for the vector loads.
    std::vector<float> bx(n + 2), by(n + 2), out(n + 3, guard);
    if (n > 0) {
        std::memcpy(bx.data() + 1, xs.data(), sizeof(float) * n);
        std::memcpy(by.data() + 1, ys.data(), sizeof(float) * n);
    }
    row(c, W, H, degree, bx.data() + 1, by.data() + 1, n, out.data() + 1);
    EXPECT_EQ(out[0], guard) << what << ": wrote before out";
    EXPECT_EQ(out[n + 1], guard) << what << ": wrote past out[n - 1]";
    int reported = 0;
    for (long k = 0; k < n; ++k) {
        const float ref = eval(c, W, H, degree, xs[k], ys[k]);
        if (std::memcmp(&ref, &out[k + 1], sizeof(float)) != 0 && reported++ < 5) {
            ADD_FAILURE() << what << " sample " << k << " of " << n << " at (" << bitsOf(xs[k]) << ", "
                          << bitsOf(ys[k]) << "): row " << bitsOf(out[k + 1]) << ", point "
                          << bitsOf(ref);
        }
    }
}

// Image sizes: axes of extent 1 and 2 (constant / shortest mirror), sizes
// below and above a window of degree 20, rows not a multiple of 4 or 8.
const long kSizes[][2] = {{1, 1}, {1, 7}, {9, 1}, {2, 3}, {5, 6}, {13, 11}, {37, 29}, {64, 19}};
// Row lengths: none, shorter than a vector, and tails of 1..7 after the groups.
const long kLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 13, 17, 31, 67};

// The processor paths the dispatch distinguishes, as forced flags.
struct Path {
    const char *name;
    int flag;
};
void PrintTo(const Path &c, std::ostream *os) { *os << c.name; }
const Path kPaths[] = {
    {"AVX2+FMA", FLAG_SSE2 | FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA},
    {"SSE4.1", FLAG_SSE2 | FLAG_SSE41},
    {"SSE2", FLAG_SSE2},
    {"none", FLAG_NONE},
};

// The real processor's bits (probed with the flag reset).
int realFeatures() {
    setFlagAVXSSE_ForTest(0);
    return BSplineDispatchFeatures();
}

void runDegrees(BSplineEval2D eval, BSplineRow2D row, long degree, const std::string &what) {
    uint64_t seed = 100 + static_cast<uint64_t>(degree);
    for (const auto &s : kSizes) {
        const long W = s[0], H = s[1];
        const std::vector<float> c = coefficientImage(W, H, degree, seed++);
        for (long n : kLengths) {
            std::vector<float> xs, ys;
            makePositions(W, H, n, seed++, xs, ys);
            expectRowEqualsPoints(eval, row, c.data(), W, H, degree, xs, ys,
                                  what + " degree " + std::to_string(degree) + " " + std::to_string(W) +
                                      "x" + std::to_string(H) + " n=" + std::to_string(n));
        }
    }
}

class CoeffRowsTable : public ::testing::TestWithParam<int> {};

// Every entry of the dispatch table that this processor can run, directly
// (not through the dispatch): its row form against its own evaluator, at its
// degree (all degrees for the generic entry).
TEST_P(CoeffRowsTable, RowFormEqualsEvaluatorBitForBit) {
    const BSplineEval2DEntry &e = kBSplineEval2DTable[GetParam()];
    if ((e.isaNeeds & realFeatures()) != e.isaNeeds) GTEST_SKIP() << e.name << " needs features this processor lacks";
    const BSplineRow2D row = BSplineRowOf(e.function);
    ASSERT_NE(row, nullptr) << e.name << " has no row form";
    const long first = e.degree ? e.degree : 2, last = e.degree ? e.degree : 20;
    for (long d = first; d <= last; ++d) runDegrees(e.function, row, d, e.name);
}

INSTANTIATE_TEST_SUITE_P(CoeffRows, CoeffRowsTable, ::testing::Range(0, kBSplineEval2DCount),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(kBSplineEval2DTable[i.param].name);
                         });

class CoeffRowsPath : public ::testing::TestWithParam<Path> {};

// What the callers do: the dispatched evaluator of each degree 2..20 under a
// forced processor path and BSplineRowOf of it. The real flag is probed
// again afterwards.
TEST_P(CoeffRowsPath, DispatchedRowFormEqualsDispatchedEvaluator) {
    const Path p = GetParam();
    const int real = realFeatures();
    const int needs = p.flag & (FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA);
    if ((needs & real) != needs) GTEST_SKIP() << p.name << " not available on this processor";
    {
        ForcedFeatures forced(p.flag);
        for (long d = 2; d <= 20; ++d) {
            const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(static_cast<int>(d), 37, 29);
            ASSERT_NE(eval, nullptr);
            const BSplineRow2D row = BSplineRowOf(eval);
            ASSERT_NE(row, nullptr) << "degree " << d << " on " << p.name;
            // Degrees 3 and 7 must take their vector variant where the path has one.
            if ((d == 3 || d == 7) && (p.flag & FLAG_SSE41)) {
                EXPECT_NE(eval, InterpolatedValue_2D) << "degree " << d << " on " << p.name;
            }
            if (!(p.flag & FLAG_SSE41)) {
                EXPECT_EQ(eval, InterpolatedValue_2D) << p.name;
            }
            runDegrees(eval, row, d, p.name);
        }
    }
    EXPECT_EQ(BSplineDispatchFeatures(), real) << "flag not restored";
}

INSTANTIATE_TEST_SUITE_P(CoeffRows, CoeffRowsPath, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<Path> &i) {
                             std::string s = i.param.name;
                             for (auto &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// Arguments the row forms must treat like their evaluators: degrees outside
// 2..20 and empty or missing images give zeros in the generic row form, and
// n = 0 writes nothing.
TEST(CoeffRowsArgs, GenericRowFormRefusesLikeTheEvaluator) {
    const std::vector<float> c = coefficientImage(6, 5, 3, 7);
    const float xs[5] = {1.0f, 2.5f, 3.0f, 0.0f, 4.25f}, ys[5] = {1.0f, 2.0f, 0.5f, 4.0f, 3.0f};
    struct Case {
        const float *c;
        long W, H, degree;
    } cases[] = {{c.data(), 6, 5, 1}, {c.data(), 6, 5, 21}, {c.data(), 6, 5, 0},
                 {nullptr, 6, 5, 3},  {c.data(), 0, 5, 3},  {c.data(), 6, 0, 3}};
    for (const Case &k : cases) {
        float out[5];
        for (float &o : out) o = 99.0f;
        InterpolatedRow_2D(k.c, k.W, k.H, k.degree, xs, ys, 5, out);
        for (int i = 0; i < 5; ++i) {
            const float ref = InterpolatedValue_2D(k.c, k.W, k.H, k.degree, xs[i], ys[i]);
            EXPECT_EQ(std::memcmp(&ref, &out[i], 4), 0) << "degree " << k.degree << " W " << k.W;
        }
    }
    float guard = 5.0f;
    InterpolatedRow_2D(c.data(), 6, 5, 3, xs, ys, 0, &guard);
    EXPECT_EQ(guard, 5.0f);
    EXPECT_EQ(BSplineRowOf(nullptr), nullptr);
}

}  // namespace
