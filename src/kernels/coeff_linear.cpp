// Shifted-linear prefilter and evaluator (see coeff_linear.h).
#include "kernels/coeff_linear.h"

#include <cmath>
#include <cstring>

#include "foundation/all_deall.h"

// kShiftLinearA + kShiftLinearB is 1, so filterLine keeps a constant line constant.
const Tom_Real kShiftLinearTau = 0.21132487f;
const Tom_Real kShiftLinearA = 1.2679492f;
const Tom_Real kShiftLinearB = -0.2679492f;

namespace {

// Causal recursion in place, left to right: each sample mixes with the already filtered one before
// it. The first sample is left as is, and lines shorter than 2 are untouched. Example: 5, 5 gives
// 5, 1.2679492*5 - 0.2679492*5 = 5.
void filterLine(float *c, long n) {
    if (n < 2) return;
    for (long k = 1; k < n; ++k) c[k] = kShiftLinearA * c[k] + c[k - 1] * kShiftLinearB;
}

// Floor of the shifted coordinate, the far positions moved onto the edge,
// and the fraction; returns the two clamped indexes.
void axis(float v, long E, long *i0, long *i1, float *f) {
    float e = v - kShiftLinearTau;
    long i;
    // Non-finite or huge coordinates are far positions too.
    if (!(e >= -1.0e9f && e <= 1.0e9f)) {
        i = (e > 0.0f) ? E - 1 : 0;
        e = static_cast<float>(i);
    } else {
        i = static_cast<long>(std::floor(e));
        // A floor below -2 or above E+2 is snapped to the edge sample with fraction 0.
        if (i < -2) {
            i = 0;
            e = 0.0f;
        } else if (i > E + 2) {
            i = E - 1;
            e = static_cast<float>(E - 1);
        }
    }
    *f = e - static_cast<float>(i);
    // Both neighbours are clamped, so past the edge the edge sample repeats. Example: E = 4, v =
    // 3.5 gives e ≈ 3.289, i = 3, indexes 3 and 3, f ≈ 0.289.
    long a = i, b = i + 1;
    a = a < 0 ? 0 : (a > E - 1 ? E - 1 : a);
    b = b < 0 ? 0 : (b > E - 1 ? E - 1 : b);
    *i0 = a;
    *i1 = b;
}

}  // namespace

int SamplesToCoefficientsLinear(Tom_Real *image, long W, long H) {
    if (image == nullptr || W < 1 || H < 1) return 0;
    float *row = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * W, 64));
    if (row == nullptr) return -1;
    // Rows are filtered first, then columns, each through a copy in a 64-byte aligned scratch
    // line.
    for (long y = 0; y < H; ++y) {
        std::memcpy(row, image + y * W, sizeof(float) * W);
        filterLine(row, W);
        std::memcpy(image + y * W, row, sizeof(float) * W);
    }
    handmade_aligned_free(row);
    float *col = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * H, 64));
    if (col == nullptr) return -1;
    for (long x = 0; x < W; ++x) {
        for (long y = 0; y < H; ++y) col[y] = image[y * W + x];
        filterLine(col, H);
        for (long y = 0; y < H; ++y) image[y * W + x] = col[y];
    }
    handmade_aligned_free(col);
    return 0;
}

Tom_Real InterpolatedValueLinear(const Tom_Real *c, long W, long H, Tom_Real x, Tom_Real y) {
    if (c == nullptr || W < 1 || H < 1) return 0.0f;
    long x0, x1, y0, y1;
    float fx, fy;
    axis(x, W, &x0, &x1, &fx);
    axis(y, H, &y0, &y1, &fy);
    const float *r0 = c + y0 * W, *r1 = c + y1 * W;
    // Bilinear blend of the four clamped neighbours, with weights taken from the shifted
    // fractions.
    return (1.0f - fy) * ((1.0f - fx) * r0[x0] + fx * r0[x1]) +
           fy * ((1.0f - fx) * r1[x0] + fx * r1[x1]);
}
