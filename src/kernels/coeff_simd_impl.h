// Private: the 4-lane B-spline kernels shared by the SSE4.1 and the AVX2+FMA
// translation units. Each unit instantiates them with its own instruction set;
// Fused = true turns every multiply-and-add into one fused operation and is
// only available where the unit is compiled with FMA. Internal linkage
// throughout (see coeff_border.h for why).
#pragma once

#include <smmintrin.h>
#ifdef __AVX__
#include <immintrin.h>
#endif

#include <cmath>

#include "kernels/coeff_border.h"
#include "kernels/coeff_weights_tab.inc"

namespace {

// Clears the upper halves of the vector registers on entry to a VEX-encoded
// kernel that only uses 128-bit registers (the compiler adds no vzeroupper
// there). Other code in the process (library copy routines using wide
// registers, for one) can leave them dirty; calls from legacy-SSE code then
// pay a state-transition penalty that made the fused evaluators about ten
// times slower than the SSE4 ones in a deformation loop (bench_coeff).
inline void cleanUpperState() {
#ifdef __AVX__
    _mm256_zeroupper();
#endif
}

template <bool Fused>
inline __m128 madd4(__m128 a, __m128 b, __m128 c) {
#ifdef __FMA__
    if constexpr (Fused) return _mm_fmadd_ps(a, b, c);
#endif
    return _mm_add_ps(_mm_mul_ps(a, b), c);
}

template <bool Fused>
inline float maddS(float a, float b, float c) {
#ifdef __FMA__
    if constexpr (Fused) return std::fma(a, b, c);
#endif
    return a * b + c;
}

// (v0 + v2) + (v1 + v3) in lane 0.
inline float hsum4(__m128 v) {
    const __m128 h = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 0x55)));
}

// Lane i = (r_i[0] + r_i[2]) + (r_i[1] + r_i[3]): the sums of four rows.
inline __m128 rowSums4(__m128 r0, __m128 r1, __m128 r2, __m128 r3) {
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    return _mm_add_ps(_mm_add_ps(r0, r2), _mm_add_ps(r1, r3));
}

// Degree-3 weights, lane k = w[k], by Horner in t (t broadcast to all lanes).
template <bool Fused>
inline __m128 cubicWeights(__m128 t) {
    const __m128 a3 = _mm_setr_ps(-1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f);
    const __m128 a2 = _mm_setr_ps(0.5f, -1.0f, 0.5f, 0.0f);
    const __m128 a1 = _mm_setr_ps(-0.5f, 0.0f, 0.5f, 0.0f);
    const __m128 a0 = _mm_setr_ps(1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f);
    __m128 w = madd4<Fused>(a3, t, a2);
    w = madd4<Fused>(w, t, a1);
    return madd4<Fused>(w, t, a0);
}

// Degree-7 Horner coefficients: kSeptic.c[p][k] multiplies t^(7-p) in w[k].
struct SepticTable {
    alignas(32) float c[8][8];
};
constexpr SepticTable makeSeptic() {
    SepticTable s{};
    for (int p = 0; p < 8; ++p)
        for (int k = 0; k < 8; ++k) s.c[p][k] = static_cast<float>(kWeightCoef7[k][7 - p]);
    return s;
}
constexpr SepticTable kSeptic = makeSeptic();

template <bool Fused>
inline void septicWeights4(__m128 t, __m128 *lo, __m128 *hi) {
    __m128 a = _mm_load_ps(kSeptic.c[0]), b = _mm_load_ps(kSeptic.c[0] + 4);
    for (int p = 1; p < 8; ++p) {
        a = madd4<Fused>(a, t, _mm_load_ps(kSeptic.c[p]));
        b = madd4<Fused>(b, t, _mm_load_ps(kSeptic.c[p] + 4));
    }
    *lo = a;
    *hi = b;
}

// Floors of the coordinates (lanes 0..2) and their fractions, exact in float.
inline void floorsAndFractions(float x, float y, float z, long o[3], __m128 *t) {
    const __m128 p = _mm_setr_ps(x, y, z, 0.0f);
    const __m128 f = _mm_floor_ps(p);
    *t = _mm_sub_ps(p, f);
    const __m128i oi = _mm_cvtps_epi32(f);
    o[0] = _mm_cvtsi128_si32(oi);
    o[1] = _mm_extract_epi32(oi, 1);
    o[2] = _mm_extract_epi32(oi, 2);
}

inline __m128 lane(__m128 t, int k) {
    switch (k) {
    case 0: return _mm_shuffle_ps(t, t, 0x00);
    case 1: return _mm_shuffle_ps(t, t, 0x55);
    default: return _mm_shuffle_ps(t, t, 0xAA);
    }
}

// v as computed: an empty asm the compiler cannot look through, so a product
// passed through it is never fused with a following sum (the FMA unit
// contracts a * b + c otherwise).
inline __m128 rounded(__m128 v) {
    __asm__("" : "+x"(v));
    return v;
}

// Lane p of t in every lane.
inline __m128 lane4(__m128 t, int p) {
    switch (p) {
    case 0: return _mm_shuffle_ps(t, t, 0x00);
    case 1: return _mm_shuffle_ps(t, t, 0x55);
    case 2: return _mm_shuffle_ps(t, t, 0xAA);
    default: return _mm_shuffle_ps(t, t, 0xFF);
    }
}

// Border paths: fold once like the generic evaluators and sum in their order.
template <bool Fused>
float border2D(const float *c, long W, long H, long n, long x0, long y0, const float *wx, const float *wy) {
    long ix[8], iy[8];
    if (!bsFoldWindow(x0, n, W, ix) || !bsFoldWindow(y0, n, H, iy)) return 0.0f;
    float v = 0.0f;
    for (long i = 0; i <= n; ++i) {
        const float *row = c + iy[i] * W;
        float s = 0.0f;
        for (long j = 0; j <= n; ++j) s = maddS<Fused>(wx[j], row[ix[j]], s);
        v = maddS<Fused>(wy[i], s, v);
    }
    return v;
}

template <bool Fused>
float border3D(float ***c, long W, long H, long D, long n, long x0, long y0, long z0, const float *wx,
               const float *wy, const float *wz) {
    long ix[8], iy[8], iz[8];
    if (!bsFoldWindow(x0, n, W, ix) || !bsFoldWindow(y0, n, H, iy) || !bsFoldWindow(z0, n, D, iz))
        return 0.0f;
    float v = 0.0f;
    for (long i = 0; i <= n; ++i) {
        float sy = 0.0f;
        for (long j = 0; j <= n; ++j) {
            const float *line = c[iy[i]][ix[j]];
            float sz = 0.0f;
            for (long k = 0; k <= n; ++k) sz = maddS<Fused>(wz[k], line[iz[k]], sz);
            sy = maddS<Fused>(wx[j], sz, sy);
        }
        v = maddS<Fused>(wy[i], sy, v);
    }
    return v;
}

// Value at (x, y) of a non-empty image (c not null, W, H >= 1); the row
// kernels call it inline after one clean-up of the upper state per row.
template <bool Fused>
inline float eval2D3Body(const float *c, long W, long H, float x, float y) {
    if (!bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, 0.0f, o, &t);
    const __m128 wx = cubicWeights<Fused>(lane(t, 0));
    const __m128 wy = cubicWeights<Fused>(lane(t, 1));
    if (o[0] >= 1 && o[0] <= W - 3 && o[1] >= 1 && o[1] <= H - 3) {
        const float *r = c + (o[1] - 1) * W + (o[0] - 1);
        const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(r), wx);
        const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(r + W), wx);
        const __m128 p2 = _mm_mul_ps(_mm_loadu_ps(r + 2 * W), wx);
        const __m128 p3 = _mm_mul_ps(_mm_loadu_ps(r + 3 * W), wx);
        return hsum4(_mm_mul_ps(rowSums4(p0, p1, p2, p3), wy));
    }
    alignas(16) float ax[4], ay[4];
    _mm_store_ps(ax, wx);
    _mm_store_ps(ay, wy);
    return border2D<Fused>(c, W, H, 3, o[0] - 1, o[1] - 1, ax, ay);
}

template <bool Fused>
float eval2D3(const float *c, long W, long H, long degree, float x, float y) {
    cleanUpperState();
    if (degree < 0) return 0.0f;  // initialising call: bounds come from each call
    if (c == nullptr || W < 1 || H < 1) return 0.0f;
    return eval2D3Body<Fused>(c, W, H, x, y);
}

// Degree-3 weights of four positions, lane p = w[k] at t[p] (the Horner steps
// of cubicWeights on each lane).
template <bool Fused>
inline __m128 cubicWeightK(__m128 t, int k) {
    static const float c3[4] = {-1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f};
    static const float c2[4] = {0.5f, -1.0f, 0.5f, 0.0f};
    static const float c1[4] = {-0.5f, 0.0f, 0.5f, 0.0f};
    static const float c0[4] = {1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f};
    __m128 w = madd4<Fused>(_mm_set1_ps(c3[k]), t, _mm_set1_ps(c2[k]));
    w = madd4<Fused>(w, t, _mm_set1_ps(c1[k]));
    return madd4<Fused>(w, t, _mm_set1_ps(c0[k]));
}

// Four interior positions at once (the caller checked them): eval2D3Body's
// operations on each, with the last weighting done on four lanes.
template <bool Fused>
inline __m128 eval2D3Four(const float *c, long W, __m128 x, __m128 y) {
    const __m128 fx = _mm_floor_ps(x), fy = _mm_floor_ps(y);
    const __m128 tx = _mm_sub_ps(x, fx), ty = _mm_sub_ps(y, fy);
    alignas(16) int ox[4], oy[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(ox), _mm_cvtps_epi32(fx));
    _mm_store_si128(reinterpret_cast<__m128i *>(oy), _mm_cvtps_epi32(fy));
    // s[p]: the four window rows of position p, each summed against wx like
    // rowSums4 (lane = row).
    __m128 s[4];
    for (int p = 0; p < 4; ++p) {
        const __m128 wx = cubicWeights<Fused>(lane4(tx, p));
        const float *r = c + (oy[p] - 1) * W + (ox[p] - 1);
        const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(r), wx);
        const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(r + W), wx);
        const __m128 p2 = _mm_mul_ps(_mm_loadu_ps(r + 2 * W), wx);
        const __m128 p3 = _mm_mul_ps(_mm_loadu_ps(r + 3 * W), wx);
        s[p] = rowSums4(p0, p1, p2, p3);
    }
    // Lane p of s[k] after the transpose: row k of position p. hsum4 of
    // s * wy is (v0 + v2) + (v1 + v3) with v_k = s_k wy_k.
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    // The products stay rounded (in hsum4 shuffles separate them from the
    // sums; here the compiler could fuse them).
    const __m128 v0 = rounded(_mm_mul_ps(s[0], cubicWeightK<Fused>(ty, 0)));
    const __m128 v1 = rounded(_mm_mul_ps(s[1], cubicWeightK<Fused>(ty, 1)));
    const __m128 v2 = rounded(_mm_mul_ps(s[2], cubicWeightK<Fused>(ty, 2)));
    const __m128 v3 = rounded(_mm_mul_ps(s[3], cubicWeightK<Fused>(ty, 3)));
    return _mm_add_ps(_mm_add_ps(v0, v2), _mm_add_ps(v1, v3));
}

// out[k] = eval2D3Body at (xs[k], ys[k]) for k < n (c not null, W, H >= 1).
template <bool Fused>
inline void span2D3(const float *c, long W, long H, const float *xs, const float *ys, long n,
                    float *out) {
    long k = 0;
    // Groups of four positions whose windows all lie inside go the four-lane
    // way; the interior test is eval2D3Body's (floor in 1..W-3, 1..H-3), made
    // on the floors in float, exact while the bounds stay below 2^24. NaN
    // positions fail it.
    if (W - 3 < (1L << 24) && H - 3 < (1L << 24)) {
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 xmax = _mm_set1_ps(static_cast<float>(W - 3));
        const __m128 ymax = _mm_set1_ps(static_cast<float>(H - 3));
        for (; k + 4 <= n; k += 4) {
            const __m128 x = _mm_loadu_ps(xs + k), y = _mm_loadu_ps(ys + k);
            const __m128 fx = _mm_floor_ps(x), fy = _mm_floor_ps(y);
            const __m128 in = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(fx, one), _mm_cmple_ps(fx, xmax)),
                                         _mm_and_ps(_mm_cmpge_ps(fy, one), _mm_cmple_ps(fy, ymax)));
            if (_mm_movemask_ps(in) == 0xF) {
                _mm_storeu_ps(out + k, eval2D3Four<Fused>(c, W, x, y));
                continue;
            }
            for (long q = k; q < k + 4; ++q) out[q] = eval2D3Body<Fused>(c, W, H, xs[q], ys[q]);
        }
    }
    for (; k < n; ++k) out[k] = eval2D3Body<Fused>(c, W, H, xs[k], ys[k]);
}

// out[k] = eval2D3 at (xs[k], ys[k]) for k < n.
template <bool Fused>
void row2D3(const float *c, long W, long H, const float *xs, const float *ys, long n, float *out) {
    cleanUpperState();
    if (c == nullptr || W < 1 || H < 1) {
        for (long k = 0; k < n; ++k) out[k] = 0.0f;
        return;
    }
    span2D3<Fused>(c, W, H, xs, ys, n, out);
}

template <bool Fused>
float eval3D3(float ***c, long W, long H, long D, long degree, float x, float y, float z) {
    cleanUpperState();
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1 || D < 1 || !bsPositionOK(x) || !bsPositionOK(y) ||
        !bsPositionOK(z))
        return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, z, o, &t);
    const __m128 wx = cubicWeights<Fused>(lane(t, 0));
    const __m128 wy = cubicWeights<Fused>(lane(t, 1));
    const __m128 wz = cubicWeights<Fused>(lane(t, 2));
    alignas(16) float ax[4], ay[4], az[4];
    _mm_store_ps(ax, wx);
    _mm_store_ps(ay, wy);
    _mm_store_ps(az, wz);
    if (o[0] >= 1 && o[0] <= W - 3 && o[1] >= 1 && o[1] <= H - 3 && o[2] >= 1 && o[2] <= D - 3) {
        const long x0 = o[0] - 1, y0 = o[1] - 1, z0 = o[2] - 1;
        float v = 0.0f;
        for (long i = 0; i < 4; ++i) {
            __m128 a = _mm_mul_ps(_mm_set1_ps(ay[0]), _mm_loadu_ps(&c[y0][x0 + i][z0]));
            for (long j = 1; j < 4; ++j)
                a = madd4<Fused>(_mm_set1_ps(ay[j]), _mm_loadu_ps(&c[y0 + j][x0 + i][z0]), a);
            v = maddS<Fused>(ax[i], hsum4(_mm_mul_ps(wz, a)), v);
        }
        return v;
    }
    return border3D<Fused>(c, W, H, D, 3, o[0] - 1, o[1] - 1, o[2] - 1, ax, ay, az);
}

// ------------------------------------------------------------ line prefilter
// Interleaved blocks: sample i of lane l at b[i * L + l]. V wraps the vector
// type of L lanes.

// Exact initial causal coefficient of the mirrored line, one lane at a time.
template <bool Fused>
float mirrorCausalLane(const float *b, long n, long L, float z) {
    float zn = z;
    const float iz = 1.0f / z;
    float z2n = static_cast<float>(
        std::pow(static_cast<double>(z), static_cast<double>(static_cast<float>(n - 1))));
    float sum = maddS<Fused>(z2n, b[(n - 1) * L], b[0]);
    z2n *= z2n * iz;
    for (long k = 1; k <= n - 2; ++k) {
        sum = maddS<Fused>(zn + z2n, b[k * L], sum);
        zn *= z;
        z2n *= iz;
    }
    return sum / (1.0f - zn * zn);
}

template <class V, bool Fused>
void initialCausalBlock(float *b, long n, long horizon, float z) {
    constexpr long L = V::L;
    if (horizon < n) {
        typename V::T sum = V::load(b);
        float zn = z;
        for (long k = 1; k < horizon; ++k) {
            sum = V::template madd<Fused>(V::set1(zn), V::load(b + k * L), sum);
            zn *= z;
        }
        V::store(b, sum);
        return;
    }
    float first[L];
    for (long l = 0; l < L; ++l) first[l] = mirrorCausalLane<Fused>(b + l, n, L, z);
    for (long l = 0; l < L; ++l) b[l] = first[l];
}

template <class V, bool Fused>
void filterBlock(float *b, long n, const float *poles, long nbPoles, const long *horizons) {
    constexpr long L = V::L;
    if (n < 2 || nbPoles < 1) return;
    float lambda = 1.0f;
    for (long k = 0; k < nbPoles; ++k) lambda = (1.0f - 1.0f / poles[k]) * ((1.0f - poles[k]) * lambda);
    const typename V::T lam = V::set1(lambda);
    for (long i = 0; i < n; ++i) V::store(b + i * L, V::mul(V::load(b + i * L), lam));
    for (long k = 0; k < nbPoles; ++k) {
        const float z = poles[k];
        const typename V::T zv = V::set1(z);
        initialCausalBlock<V, Fused>(b, n, horizons[k], z);
        typename V::T prev = V::load(b);
        for (long i = 1; i < n; ++i) {
            prev = V::template madd<Fused>(prev, zv, V::load(b + i * L));
            V::store(b + i * L, prev);
        }
        typename V::T last = V::template madd<Fused>(zv, V::load(b + (n - 2) * L), V::load(b + (n - 1) * L));
        last = V::mul(last, V::set1(z / (z * z - 1.0f)));
        V::store(b + (n - 1) * L, last);
        for (long i = n - 2; i >= 0; --i) {
            last = V::mul(V::sub(last, V::load(b + i * L)), zv);
            V::store(b + i * L, last);
        }
    }
}

struct Lanes4 {
    typedef __m128 T;
    static constexpr long L = 4;
    static T set1(float v) { return _mm_set1_ps(v); }
    static T load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, T v) { _mm_storeu_ps(p, v); }
    static T mul(T a, T b) { return _mm_mul_ps(a, b); }
    static T sub(T a, T b) { return _mm_sub_ps(a, b); }
    template <bool Fused>
    static T madd(T a, T b, T c) { return madd4<Fused>(a, b, c); }
};

}  // namespace
