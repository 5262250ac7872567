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

Tom_Real InterpolatedValue_2D_7_AVX(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                    Tom_Real y) {
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1 || !bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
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
    // The compiler leaves the upper register halves dirty on this path (no
    // vzeroupper after the call); legacy-SSE code of the caller would then pay
    // the state penalty on every instruction until the next clean-up.
    const float v = border2D<true>(c, W, H, 7, o[0] - 3, o[1] - 3, ax, ay);
    _mm256_zeroupper();
    return v;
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
