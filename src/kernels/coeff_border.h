// Private helpers of the B-spline evaluators: origin of a window and the
// mirror folding of its indexes. Everything has internal linkage on purpose:
// this header is compiled into generic and into SSE4/AVX2 translation units,
// and a shared inline definition could end up as the AVX copy in generic code.
#pragma once

#include <cmath>

namespace {

// Positions whose floor does not fit in 32 bits (and NaN) evaluate to 0.
inline bool bsPositionOK(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// Origin of a window: floor(v) for odd degrees, floor(v + 1/2) for even ones
// with the sum formed in double so that it is exact.
inline long bsOrigin(float v, long degree) {
    if (degree & 1) return static_cast<long>(std::floor(v));
    return static_cast<long>(std::floor(static_cast<double>(v) + 0.5));
}

// Window indexes first..first+n folded once into 0..E-1. False when the window
// reaches beyond one reflection (the value is then 0). An axis of extent 1 has
// no mirror period: it is constant, every index is 0.
inline bool bsFoldWindow(long first, long n, long E, long *idx) {
    if (E == 1) {
        for (long k = 0; k <= n; ++k) idx[k] = 0;
        return true;
    }
    if (E < 1 || first <= -E || first + n > 2 * E - 2) return false;
    for (long k = 0; k <= n; ++k) {
        long i = first + k;
        if (i < 0) i = -i;
        if (i >= E) i = 2 * E - 2 - i;
        idx[k] = i;
    }
    return true;
}

// Any index reduced onto 0..E-1 by the mirror continuation (as many
// reflections as needed). Used where the contract has no zero case.
inline long bsFoldFull(long i, long E) {
    if (E <= 1) return 0;
    const long period = 2 * E - 2;
    i %= period;
    if (i < 0) i += period;
    return i >= E ? period - i : i;
}

}  // namespace

namespace {

// Window indexes of one axis for the pre-interpolation functions: origin by
// the parity rule, clamped (below -n -> 0, above E+n -> E-1), then folded onto
// 0..E-1 as often as needed (a single fold would leave small extents).
// Returns true when the window lies inside without folding.
inline bool bsPreIntAxis(float v, long n, long E, long *idx) {
    long o = bsPositionOK(v) ? bsOrigin(v, n) : 0;
    if (o < -n) o = 0;
    else if (o > E + n) o = E - 1;
    const long first = o - n / 2;
    const bool inside = first >= 0 && first + n <= E - 1;
    for (long k = 0; k <= n; ++k) idx[k] = inside ? first + k : bsFoldFull(first + k, E);
    return inside;
}

}  // namespace
