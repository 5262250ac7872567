// B-spline weights against an independent oracle: the Cox-de Boor recursion
// of the uniform B-spline, evaluated in long double (all terms positive, so it
// is accurate where the truncated-power sum would cancel catastrophically).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/coeff_weights.h"

namespace {

// Values B_n(u + j), j = 0..n, of the uniform B-spline of degree n supported
// on [0, n+1], for u in [0, 1).
std::vector<long double> uniformBSplines(int n, long double u) {
    // Builds the values by the Cox-de Boor recursion. It starts from degree 0, whose single piece
    // is 1. Each pass raises the degree by one, mixing neighbouring values with non-negative
    // factors and dividing by d. After n passes b[j] holds B_n(u + j). For example, n = 1 and u =
    // 0.25 give nb[0] = 0.25 * 1 = 0.25 and nb[1] = (2 - 0.25 - 1) * 1 = 0.75.
    std::vector<long double> b(1, 1.0L);
    for (int d = 1; d <= n; ++d) {
        std::vector<long double> nb(d + 1, 0.0L);
        for (int j = 0; j <= d; ++j) {
            // The previous degree has only d entries (0..d-1), so the left term exists for j < d
            // and the right term for j >= 1.
            const long double left = (j < d) ? (u + j) * b[j] : 0.0L;
            const long double right = (j >= 1) ? (d + 1 - u - j) * b[j - 1] : 0.0L;
            nb[j] = (left + right) / d;
        }
        // Swapping moves the new row into b without copying, ready for the next degree.
        b.swap(nb);
    }
    return b;
}

// Exact weights w[k] = beta^n(t + floor(n/2) - k) for t in the nominal interval.
std::vector<long double> exactWeights(int n, long double t) {
    // Even degrees have their nominal interval at [-0.5, 0.5), so t is shifted into [0, 1). For
    // example, n = 2 and t = 0 give u = 0.5 and b = {1/8, 3/4, 1/8}, the values TellingValues
    // expects.
    const long double u = (n % 2) ? t : t + 0.5L;
    const std::vector<long double> b = uniformBSplines(n, u);
    std::vector<long double> w(n + 1);
    // Reversed so that w[0] pairs with the largest argument, t + floor(n/2).
    for (int k = 0; k <= n; ++k) w[k] = b[n - k];
    return w;
}

// Gives count evenly spaced points with step 1/count: [0, 1) for odd degrees, [-0.5, 0.5) for even
// ones, always starting at the lower end.
long double nominalT(int n, int i, int count) {
    const long double lo = (n % 2) ? 0.0L : -0.5L;
    return lo + static_cast<long double>(i) / count;
}

}  // namespace

class CoeffWeightsDegree : public ::testing::TestWithParam<int> {};

TEST_P(CoeffWeightsDegree, MatchesExactBSplineOnNominalInterval) {
    const int n = GetParam();
    const int count = 97;
    double worstF = 0, worstD = 0;
    for (int i = 0; i < count; ++i) {
        const long double t = nominalT(n, i, count);
        // The float version sees t rounded to float; compare at that t.
        const float tf = static_cast<float>(t);
        // Both references are taken at the exact t each version receives, so rounding t to float
        // or double is not counted as weight error.
        const std::vector<long double> exF = exactWeights(n, tf);
        const std::vector<long double> exD = exactWeights(n, static_cast<double>(t));
        // 21 entries hold the n + 1 weights of the highest degree, 20.
        float wf[21];
        double wd[21];
        ASSERT_EQ(CalcolaPesi(wf, n, tf), 0);
        ASSERT_EQ(dCalcolaPesi(wd, n, static_cast<double>(t)), 0);
        for (int k = 0; k <= n; ++k) {
            worstF = std::fmax(worstF, std::fabs(static_cast<double>(wf[k] - exF[k])));
            worstD = std::fmax(worstD, std::fabs(static_cast<double>(wd[k] - exD[k])));
        }
    }
    EXPECT_LE(worstF, 2e-7) << "degree " << n;
    EXPECT_LE(worstD, 1e-14) << "degree " << n;
}

// The weights must sum to 1 even for t outside the nominal interval, down to -1 and up to 2; the
// float sum gets a looser bound.
TEST_P(CoeffWeightsDegree, SumToOneAlsoOutsideInterval) {
    const int n = GetParam();
    for (double t : {-1.0, -0.7, -0.3, 0.0, 0.45, 0.999, 1.3, 2.0}) {
        double wd[21];
        float wf[21];
        ASSERT_EQ(dCalcolaPesi(wd, n, t), 0);
        ASSERT_EQ(CalcolaPesi(wf, n, static_cast<float>(t)), 0);
        double sd = 0, sf = 0;
        for (int k = 0; k <= n; ++k) {
            sd += wd[k];
            sf += wf[k];
        }
        EXPECT_NEAR(sd, 1.0, 1e-12) << "degree " << n << " t " << t;
        EXPECT_NEAR(sf, 1.0, 2e-6) << "degree " << n << " t " << t;
    }
}

TEST_P(CoeffWeightsDegree, MirrorSymmetricAndWritesOnlyNPlusOne) {
    const int n = GetParam();
    // Mirror pairs: odd degrees map t to 1 - t and even degrees map t to -t, and either way the
    // weight array comes out reversed.
    const double t = (n % 2) ? 0.3125 : 0.1875;
    const double tm = (n % 2) ? 1.0 - t : -t;
    double a[24], b[24];
    for (double &v : a) v = -7.0;
    ASSERT_EQ(dCalcolaPesi(a, n, t), 0);
    ASSERT_EQ(dCalcolaPesi(b, n, tm), 0);
    for (int k = 0; k <= n; ++k) EXPECT_NEAR(a[k], b[n - k], 1e-15) << "degree " << n << " k " << k;
    // The -7 sentinels past index n show that both versions write exactly n + 1 entries.
    for (int k = n + 1; k < 24; ++k) EXPECT_EQ(a[k], -7.0);
    float f[24];
    for (float &v : f) v = -7.0f;
    ASSERT_EQ(CalcolaPesi(f, n, static_cast<float>(t)), 0);
    for (int k = n + 1; k < 24; ++k) EXPECT_EQ(f[k], -7.0f);
}

// Range is end-exclusive, so this covers degrees 2 through 20.
INSTANTIATE_TEST_SUITE_P(AllDegrees, CoeffWeightsDegree, ::testing::Range(2, 21));

TEST(CoeffWeights, TellingValues) {
    struct Case {
        int n;
        double t;
        std::vector<double> w;
    };
    // Exact rational weights. The cubic at t = 0 ends in exactly 0 because its last weight sits at
    // the edge of the spline's support.
    const std::vector<Case> cases = {
        {2, 0.0, {1.0 / 8, 3.0 / 4, 1.0 / 8}},
        {3, 0.0, {1.0 / 6, 2.0 / 3, 1.0 / 6, 0.0}},
        {3, 0.5, {1.0 / 48, 23.0 / 48, 23.0 / 48, 1.0 / 48}},
        {4, 0.0, {1.0 / 384, 19.0 / 96, 115.0 / 192, 19.0 / 96, 1.0 / 384}},
        {7, 0.0, {1.0 / 5040, 1.0 / 42, 397.0 / 1680, 151.0 / 315, 397.0 / 1680, 1.0 / 42, 1.0 / 5040, 0.0}},
    };
    for (const Case &c : cases) {
        double wd[21];
        float wf[21];
        ASSERT_EQ(dCalcolaPesi(wd, c.n, c.t), 0);
        ASSERT_EQ(CalcolaPesi(wf, c.n, static_cast<float>(c.t)), 0);
        for (int k = 0; k <= c.n; ++k) {
            EXPECT_NEAR(wd[k], c.w[k], 1e-15) << "n " << c.n << " k " << k;
            EXPECT_NEAR(wf[k], c.w[k], 2e-7) << "n " << c.n << " k " << k;
        }
    }
    // At the highest degrees the end weights are tiny but must keep full relative accuracy. The
    // last weight of degree 19 at t = 0 must be exactly zero.
    double w19[20], w20[21];
    ASSERT_EQ(dCalcolaPesi(w19, 19, 0.0), 0);
    EXPECT_NEAR(w19[0], 8.22063524662433e-18, 1e-30);
    EXPECT_EQ(w19[19], 0.0);
    ASSERT_EQ(dCalcolaPesi(w20, 20, 0.0), 0);
    EXPECT_NEAR(w20[0], 3.919904349624791e-25, 1e-37);
    EXPECT_NEAR(w20[20], 3.919904349624791e-25, 1e-37);
    EXPECT_NEAR(w20[10], 0.29941029032, 1e-11);
}

// Degrees 0, 1, 21 and -1 are all rejected. Each call returns -1, prints the message once to
// stdout and leaves every array entry untouched.
TEST(CoeffWeights, InvalidDegreeLeavesArrayAndReports) {
    for (long n : {0L, 1L, 21L, -1L}) {
        float wf[24];
        double wd[24];
        for (float &v : wf) v = 3.5f;
        for (double &v : wd) v = 3.5;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CalcolaPesi(wf, n, 0.25f), -1);
        EXPECT_EQ(dCalcolaPesi(wd, n, 0.25), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Invalid spline degree\nInvalid spline degree\n");
        for (float v : wf) EXPECT_EQ(v, 3.5f);
        for (double v : wd) EXPECT_EQ(v, 3.5);
    }
}
