// AVX2 + FMA B-spline kernels (see coeff_avx2fma.h). Compiled with -mavx2
// -mfma.
#include "kernels/coeff_avx2fma.h"

#include <immintrin.h>

#include "kernels/coeff_simd_impl.h"

namespace {

inline float hsum8(__m256 v) {
    return hsum4(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
}

inline __m256 septicWeights8(float t) {
    const __m256 tv = _mm256_set1_ps(t);
    __m256 w = _mm256_load_ps(kSeptic.c[0]);
    for (int p = 1; p < 8; ++p) w = _mm256_fmadd_ps(w, tv, _mm256_load_ps(kSeptic.c[p]));
    return w;
}

struct Lanes8 {
    typedef __m256 T;
    static constexpr long L = 8;
    static T set1(float v) { return _mm256_set1_ps(v); }
    static T load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
    static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
    template <bool Fused>
    static T madd(T a, T b, T c) {
        if constexpr (Fused) return _mm256_fmadd_ps(a, b, c);
        return _mm256_add_ps(_mm256_mul_ps(a, b), c);
    }
};

}  // namespace

Tom_Real InterpolatedValue_2D_3_AVX2_FMA(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                         Tom_Real y) {
    return eval2D3<true>(c, W, H, degree, x, y);
}

Tom_Real InterpolatedValue_3D_3_AVX2_FMA(Tom_Real ***c, long W, long H, long D, long degree,
                                         Tom_Real x, Tom_Real y, Tom_Real z) {
    return eval3D3<true>(c, W, H, D, degree, x, y, z);
}

namespace {

// Value at (x, y) of a non-empty image (c not null, W, H >= 1). The border
// path leaves the upper register halves dirty: callers clean them up.
inline float septic2D(const float *c, long W, long H, float x, float y) {
    if (!bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, 0.0f, o, &t);
    alignas(32) float ax[8], ay[8];
    const __m256 wx = septicWeights8(_mm_cvtss_f32(t));
    _mm256_store_ps(ax, wx);
    _mm256_store_ps(ay, septicWeights8(_mm_cvtss_f32(_mm_shuffle_ps(t, t, 0x55))));
    if (o[0] >= 3 && o[0] <= W - 5 && o[1] >= 3 && o[1] <= H - 5) {
        // Columns first: the eight lanes are the eight window columns.
        const float *r = c + (o[1] - 3) * W + (o[0] - 3);
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(ay[0]), _mm256_loadu_ps(r));
        for (int j = 1; j < 8; ++j)
            acc = _mm256_fmadd_ps(_mm256_set1_ps(ay[j]), _mm256_loadu_ps(r + j * W), acc);
        return hsum8(_mm256_mul_ps(acc, wx));
    }
    return border2D<true>(c, W, H, 7, o[0] - 3, o[1] - 3, ax, ay);
}

}  // namespace

Tom_Real InterpolatedValue_2D_7_AVX(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                    Tom_Real y) {
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1) return 0.0f;
    // The compiler leaves the upper register halves dirty on the border path
    // (no vzeroupper after the call); legacy-SSE code of the caller would then
    // pay the state penalty on every instruction until the next clean-up.
    const float v = septic2D(c, W, H, x, y);
    _mm256_zeroupper();
    return v;
}

namespace {

inline __m256 rounded8(__m256 v) {
    __asm__("" : "+x"(v));
    return v;
}

// Degree-3 weight k of eight positions (cubicWeightK on eight lanes).
inline __m256 cubicWeightK8(__m256 t, int k) {
    static const float c3[4] = {-1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f};
    static const float c2[4] = {0.5f, -1.0f, 0.5f, 0.0f};
    static const float c1[4] = {-0.5f, 0.0f, 0.5f, 0.0f};
    static const float c0[4] = {1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f};
    __m256 w = _mm256_fmadd_ps(_mm256_set1_ps(c3[k]), t, _mm256_set1_ps(c2[k]));
    w = _mm256_fmadd_ps(w, t, _mm256_set1_ps(c1[k]));
    return _mm256_fmadd_ps(w, t, _mm256_set1_ps(c0[k]));
}

// The four weights of position p (low half) and p + 4 (high half), lane k =
// w[k]: cubicWeights on each half.
inline __m256 cubicWeightsPair(__m256 t, int p) {
    const __m256 a3 = _mm256_setr_ps(-1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f,
                                            -1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f);
    const __m256 a2 = _mm256_setr_ps(0.5f, -1.0f, 0.5f, 0.0f, 0.5f, -1.0f, 0.5f, 0.0f);
    const __m256 a1 = _mm256_setr_ps(-0.5f, 0.0f, 0.5f, 0.0f, -0.5f, 0.0f, 0.5f, 0.0f);
    const __m256 a0 = _mm256_setr_ps(1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f,
                                            1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f);
    __m256 tb;
    switch (p) {
    case 0: tb = _mm256_shuffle_ps(t, t, 0x00); break;
    case 1: tb = _mm256_shuffle_ps(t, t, 0x55); break;
    case 2: tb = _mm256_shuffle_ps(t, t, 0xAA); break;
    default: tb = _mm256_shuffle_ps(t, t, 0xFF); break;
    }
    __m256 w = _mm256_fmadd_ps(a3, tb, a2);
    w = _mm256_fmadd_ps(w, tb, a1);
    return _mm256_fmadd_ps(w, tb, a0);
}

// Lane r of each half: (q_r[0] + q_r[2]) + (q_r[1] + q_r[3]), the rowSums4
// sums, for the products q_0..q_3 of the four window rows.
inline __m256 rowSumsPair(__m256 q0, __m256 q1, __m256 q2, __m256 q3) {
    const __m256 c01 = _mm256_add_ps(_mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 c23 = _mm256_add_ps(_mm256_shuffle_ps(q2, q3, _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm256_shuffle_ps(q2, q3, _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm256_add_ps(_mm256_shuffle_ps(c01, c23, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm256_shuffle_ps(c01, c23, _MM_SHUFFLE(3, 1, 3, 1)));
}

inline __m256 loadPair(const float *lo, const float *hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// Eight interior positions (the caller checked them): eval2D3Body<true> on
// each, two positions per register (p in the low half, p + 4 in the high).
inline __m256 eval2D3Eight(const float *c, long W, __m256 x, __m256 y) {
    const __m256 fx = _mm256_floor_ps(x), fy = _mm256_floor_ps(y);
    const __m256 tx = _mm256_sub_ps(x, fx), ty = _mm256_sub_ps(y, fy);
    alignas(32) int ox[8], oy[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(ox), _mm256_cvtps_epi32(fx));
    _mm256_store_si256(reinterpret_cast<__m256i *>(oy), _mm256_cvtps_epi32(fy));
    __m256 s[4];
    for (int p = 0; p < 4; ++p) {
        const __m256 wx = cubicWeightsPair(tx, p);
        const float *lo = c + (oy[p] - 1) * W + (ox[p] - 1);
        const float *hi = c + (oy[p + 4] - 1) * W + (ox[p + 4] - 1);
        const __m256 q0 = _mm256_mul_ps(loadPair(lo, hi), wx);
        const __m256 q1 = _mm256_mul_ps(loadPair(lo + W, hi + W), wx);
        const __m256 q2 = _mm256_mul_ps(loadPair(lo + 2 * W, hi + 2 * W), wx);
        const __m256 q3 = _mm256_mul_ps(loadPair(lo + 3 * W, hi + 3 * W), wx);
        s[p] = rowSumsPair(q0, q1, q2, q3);
    }
    // Lane p of each half of s[k] after the transpose: row k of that
    // position; then hsum4 of s * wy, (v0 + v2) + (v1 + v3), on eight lanes.
    const __m256 t0 = _mm256_unpacklo_ps(s[0], s[1]), t1 = _mm256_unpackhi_ps(s[0], s[1]);
    const __m256 t2 = _mm256_unpacklo_ps(s[2], s[3]), t3 = _mm256_unpackhi_ps(s[2], s[3]);
    const __m256 r0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 r2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 r3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 v0 = rounded8(_mm256_mul_ps(r0, cubicWeightK8(ty, 0)));
    const __m256 v1 = rounded8(_mm256_mul_ps(r1, cubicWeightK8(ty, 1)));
    const __m256 v2 = rounded8(_mm256_mul_ps(r2, cubicWeightK8(ty, 2)));
    const __m256 v3 = rounded8(_mm256_mul_ps(r3, cubicWeightK8(ty, 3)));
    return _mm256_add_ps(_mm256_add_ps(v0, v2), _mm256_add_ps(v1, v3));
}

}  // namespace

void InterpolatedRow_2D_3_AVX2_FMA(const Tom_Real *c, long W, long H, long, const Tom_Real *xs,
                                   const Tom_Real *ys, long n, Tom_Real *out) {
    _mm256_zeroupper();
    if (c == nullptr || W < 1 || H < 1) {
        for (long k = 0; k < n; ++k) out[k] = 0.0f;
        return;
    }
    long k = 0;
    // Groups of eight interior positions (row2D3's test on eight lanes); a
    // group with a border position goes through row2D3's four-lane path.
    const bool exact = W - 3 < (1L << 24) && H - 3 < (1L << 24);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 xmax = _mm256_set1_ps(static_cast<float>(W - 3));
    const __m256 ymax = _mm256_set1_ps(static_cast<float>(H - 3));
    for (; k + 8 <= n; k += 8) {
        if (exact) {
            const __m256 x = _mm256_loadu_ps(xs + k), y = _mm256_loadu_ps(ys + k);
            const __m256 fx = _mm256_floor_ps(x), fy = _mm256_floor_ps(y);
            const __m256 in = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(fx, one, _CMP_GE_OQ), _mm256_cmp_ps(fx, xmax, _CMP_LE_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(fy, one, _CMP_GE_OQ), _mm256_cmp_ps(fy, ymax, _CMP_LE_OQ)));
            if (_mm256_movemask_ps(in) == 0xFF) {
                _mm256_storeu_ps(out + k, eval2D3Eight(c, W, x, y));
                continue;
            }
        }
        span2D3<true>(c, W, H, xs + k, ys + k, 8, out + k);
    }
    span2D3<true>(c, W, H, xs + k, ys + k, n - k, out + k);
    _mm256_zeroupper();
}

void InterpolatedRow_2D_7_AVX(const Tom_Real *c, long W, long H, long, const Tom_Real *xs,
                              const Tom_Real *ys, long n, Tom_Real *out) {
    _mm256_zeroupper();
    if (c == nullptr || W < 1 || H < 1) {
        for (long k = 0; k < n; ++k) out[k] = 0.0f;
        return;
    }
    for (long k = 0; k < n; ++k) out[k] = septic2D(c, W, H, xs[k], ys[k]);
    _mm256_zeroupper();
}

Tom_Real InterpolatedValue_3D_7_AVX(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                    Tom_Real y, Tom_Real z) {
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1 || D < 1 || !bsPositionOK(x) || !bsPositionOK(y) ||
        !bsPositionOK(z))
        return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, z, o, &t);
    alignas(32) float ax[8], ay[8], az[8];
    _mm256_store_ps(ax, septicWeights8(_mm_cvtss_f32(t)));
    _mm256_store_ps(ay, septicWeights8(_mm_cvtss_f32(_mm_shuffle_ps(t, t, 0x55))));
    const __m256 wz = septicWeights8(_mm_cvtss_f32(_mm_shuffle_ps(t, t, 0xAA)));
    _mm256_store_ps(az, wz);
    if (o[0] >= 3 && o[0] <= W - 5 && o[1] >= 3 && o[1] <= H - 5 && o[2] >= 3 && o[2] <= D - 5) {
        const long x0 = o[0] - 3, y0 = o[1] - 3, z0 = o[2] - 3;
        float v = 0.0f;
        for (long i = 0; i < 8; ++i) {
            __m256 a = _mm256_mul_ps(_mm256_set1_ps(ay[0]), _mm256_loadu_ps(&c[y0][x0 + i][z0]));
            for (long j = 1; j < 8; ++j)
                a = _mm256_fmadd_ps(_mm256_set1_ps(ay[j]), _mm256_loadu_ps(&c[y0 + j][x0 + i][z0]), a);
            v = std::fma(ax[i], hsum8(_mm256_mul_ps(wz, a)), v);
        }
        return v;
    }
    // Upper halves dirty here as in the 2-D border path.
    const float v = border3D<true>(c, W, H, D, 7, o[0] - 3, o[1] - 3, o[2] - 3, ax, ay, az);
    _mm256_zeroupper();
    return v;
}

void ConvertToInterpolationCoefficients_AVX(Tom_Real *block, long n, const Tom_Real *poles,
                                            long nbPoles, const long *horizons) {
    filterBlock<Lanes8, true>(block, n, poles, nbPoles, horizons);
}

void InitialCausalCoefficient_AVX(Tom_Real *block, long n, long horizon, Tom_Real z) {
    initialCausalBlock<Lanes8, true>(block, n, horizon, z);
}
