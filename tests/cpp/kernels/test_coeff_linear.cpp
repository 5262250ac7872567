// Shifted-linear prefilter and evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/coeff_linear.h"

namespace {

std::vector<float> linearSamples(long W, long H) {
    std::vector<float> s(W * H);
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x) s[y * W + x] = static_cast<float>(((3 * x + 5 * y) % 7) - 2.5 + 0.5 * y);
    return s;
}

}  // namespace

// Reference from SciPy, the one-pole recursion per row, then per column:
//   import numpy as np; from scipy.signal import lfilter
//   a = float(np.float32(1.2679492)); b = float(np.float32(-0.2679492))
//   W, H = 5, 4
//   s = np.array([[((3*x + 5*y) % 7) - 2.5 + 0.5*y for x in range(W)] for y in range(H)], float)
//   r = np.array([lfilter([a], [1, -b], row, zi=[b*row[0]])[0] for row in s])
//   c = np.array([lfilter([a], [1, -b], col, zi=[b*col[0]])[0] for col in r.T]).T
TEST(CoeffLinear, CoefficientsMatchLfilterRowsThenColumns) {
    const long W = 5, H = 4;
    const double ref[4][5] = {
        {-2.50000015, 1.30384765, 4.08845749, -1.72947352, 3.63328419},
        {4.47372081, -2.97629811, 2.82377621, -3.80214603, 1.77711224},
        {0.703194009, 7.52250626, -1.75474184, 6.91315893, -2.85941696},
        {-0.188420268, 2.80743621, -2.4298555, 2.14007772, 7.73488005},
    };
    std::vector<float> c = linearSamples(W, H);
    ASSERT_EQ(SamplesToCoefficientsLinear(c.data(), W, H), 0);
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x) EXPECT_NEAR(c[y * W + x], ref[y][x], 2e-6 * 8) << x << "," << y;
}

TEST(CoeffLinear, IntegerPositionsReturnSamples) {
    for (const auto &wh : {std::pair<long, long>{5, 4}, std::pair<long, long>{33, 21}, std::pair<long, long>{1, 6},
                           std::pair<long, long>{7, 1}}) {
        const long W = wh.first, H = wh.second;
        const std::vector<float> s = linearSamples(W, H);
        std::vector<float> c = s;
        ASSERT_EQ(SamplesToCoefficientsLinear(c.data(), W, H), 0);
        for (long y = 0; y < H; ++y)
            for (long x = 0; x < W; ++x)
                EXPECT_NEAR(InterpolatedValueLinear(c.data(), W, H, static_cast<float>(x), static_cast<float>(y)),
                            s[y * W + x], 1e-5 * 8)
                    << W << "x" << H << " at " << x << "," << y;
    }
}

TEST(CoeffLinear, ConstantImageEverywhere) {
    std::vector<float> c(6 * 5, -1.75f);
    ASSERT_EQ(SamplesToCoefficientsLinear(c.data(), 6, 5), 0);
    for (float v : c) EXPECT_NEAR(v, -1.75f, 1e-6f);
    for (float x : {-1e6f, -30.0f, -2.5f, 0.0f, 2.3f, 5.9f, 9.0f, 1e7f, NAN})
        for (float y : {-8.0f, 0.1f, 4.0f, 300.0f})
            EXPECT_NEAR(InterpolatedValueLinear(c.data(), 6, 5, x, y), -1.75f, 1e-6f) << x << "," << y;
    std::vector<float> one = {4.0f};
    ASSERT_EQ(SamplesToCoefficientsLinear(one.data(), 1, 1), 0);
    EXPECT_EQ(one[0], 4.0f);
    EXPECT_EQ(InterpolatedValueLinear(one.data(), 1, 1, 0.3f, -2.0f), 4.0f);
}

// Outside the image the edge coefficients continue as constants: every
// position left of tau uses column 0 only, right of W-1+tau column W-1 only,
// and far positions equal the nearest edge.
TEST(CoeffLinear, BorderContinuesEdgeCoefficients) {
    const long W = 6, H = 4;
    std::vector<float> c = linearSamples(W, H);
    ASSERT_EQ(SamplesToCoefficientsLinear(c.data(), W, H), 0);
    const float y = 2.0f + kShiftLinearTau;  // exactly on row 2 of the coefficients
    for (float x : {kShiftLinearTau, 0.0f, -1.0f, -2.9f, -50.0f})
        EXPECT_NEAR(InterpolatedValueLinear(c.data(), W, H, x, y), c[2 * W + 0], 1e-6f) << x;
    for (float x : {W - 1 + kShiftLinearTau, W + 0.5f, W + 3.5f, 1000.0f})
        EXPECT_NEAR(InterpolatedValueLinear(c.data(), W, H, x, y), c[2 * W + W - 1], 1e-6f) << x;
    // Between two coefficient columns the value is the straight line.
    const float mid = InterpolatedValueLinear(c.data(), W, H, 2.5f + kShiftLinearTau, y);
    EXPECT_NEAR(mid, 0.5f * (c[2 * W + 2] + c[2 * W + 3]), 1e-6f);
    EXPECT_EQ(InterpolatedValueLinear(nullptr, W, H, 1.0f, 1.0f), 0.0f);
}
