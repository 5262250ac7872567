// Private helpers of the resampling kernels: the three rules that split a
// displacement into a whole base and a fraction, the guard that sends
// non-finite or huge displacements to the fill, and the source reader with the
// fill outside. Internal linkage on purpose (included by several kernels).
#pragma once

#include <cmath>

#include "foundation/TomTypes.h"

namespace {

// Displacements beyond this (and NaN, Inf) are outside every source: no
// float-to-int conversion is ever made of them.
constexpr float kDistMaxDisp = 1.0e8f;

inline bool distDispOK(float v) { return v > -kDistMaxDisp && v < kDistMaxDisp; }

// Rule F: floor; fraction in [0, 1).
inline long distBaseF(float v, float *t) {
    double b = std::trunc(static_cast<double>(v));
    if (v < 0.0f && static_cast<double>(v) != b) b -= 1.0;
    *t = v - static_cast<float>(b);
    return static_cast<long>(b);
}

// Rule T: trunc, minus one for every negative value (a negative whole number
// gives fraction 1).
inline long distBaseT(float v, float *t) {
    float b = std::trunc(v);
    if (v < 0.0f) b -= 1.0f;
    *t = v - b;
    return static_cast<long>(b);
}

// Rule N: nearest, halves away from zero except -0.5 (which gives 0); formed
// in double from the single-precision value.
inline long distBaseN(float v, float *t) {
    const double d = v;
    const double b = (d + 0.5 >= 0.0) ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
    *t = v - static_cast<float>(b);
    return static_cast<long>(b);
}

// Displacement of output pixel (i, j).
inline void distDisp(int i, int j, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                     Tom_Real **dy0, float *ex, float *ey) {
    float a = scale * dx[i][j];
    float b = scale * dy[i][j];
    if (dx0) {
        a += dx0[i][j];
        b += dy0[i][j];
    }
    *ex = a;
    *ey = b;
}

// Source reader: the fill outside inRows x inCols.
struct DistSrc {
    Tom_Real **in;
    long H, W;
    float fill;
    inline float operator()(long r, long c) const {
        return (r >= 0 && r < H && c >= 0 && c < W) ? in[r][c] : fill;
    }
    // True when rows r0..r1 and columns c0..c1 all lie inside.
    inline bool inside(long r0, long r1, long c0, long c1) const {
        return r0 >= 0 && r1 < H && c0 >= 0 && c1 < W;
    }
};

}  // namespace
