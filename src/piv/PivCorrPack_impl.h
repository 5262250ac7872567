// Private: the packing, spectrum combination and unpacking of the packed
// correlation (PivCorrPass.cpp explains the packing), shared by the generic
// and the AVX2 translation units. Each unit compiles them with its own
// instruction set: the AVX2 unit takes eight columns at a time, then four,
// then one; every value goes through the same operations in the same order
// on every path (no fused multiply-add), so all variants give the same bits.
// Internal linkage throughout: the units' copies must not be merged.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "piv/PivCorrSums.h"

namespace {
namespace corrpack {

#if defined(__AVX2__)
// Eight complex values re[k] + i im[k] as 16 interleaved floats at o.
inline void interleave8(float *o, __m256 re, __m256 im) {
  const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
  _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The real and imaginary parts of the eight complex values at p.
inline void split8(const float *p, __m256 *re, __m256 *im) {
  const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8);
  // Within each half: values 0, 1 of v0 and v1, then 2, 3; the 64-bit
  // permutation puts the pairs in order.
  const __m256 r = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 i = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
  *re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
  *im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline __m256 rev8(__m256 v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}
#endif

// z = (B - mB) f + i (A - mA) f: the samples Normalizza writes, interleaved.
inline void packWindows(const CorrWindow &A, const CorrWindow &B, float mA, float mB, float f,
                        float *z, int H, int W) {
  for (int r = 0; r < H; ++r) {
    const float *sa = A.row(r), *sb = B.row(r);
    float *o = z + 2 * static_cast<size_t>(r) * W;
    int c = 0;
#if defined(__AVX2__)
    const __m256 wmA = _mm256_set1_ps(mA), wmB = _mm256_set1_ps(mB), wf = _mm256_set1_ps(f);
    for (; c + 8 <= W; c += 8) {
      const __m256 a = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(sa + c), wmA), wf);
      const __m256 b = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(sb + c), wmB), wf);
      interleave8(o + 2 * c, b, a);
    }
#endif
#if defined(__SSE2__)
    const __m128 vmA = _mm_set1_ps(mA), vmB = _mm_set1_ps(mB), vf = _mm_set1_ps(f);
    for (; c + 4 <= W; c += 4) {
      const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(sa + c), vmA), vf);
      const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(sb + c), vmB), vf);
      _mm_storeu_ps(o + 2 * c, _mm_unpacklo_ps(b, a));
      _mm_storeu_ps(o + 2 * c + 4, _mm_unpackhi_ps(b, a));
    }
#endif
    for (; c < W; ++c) {
      o[2 * c] = (sb[c] - mB) * f;
      o[2 * c + 1] = (sa[c] - mA) * f;
    }
  }
}

// Real and imaginary part of P from X = Z[k], Y = Z[-k].
inline void pairSpectrum(float xr, float xi, float yr, float yi, float *pr, float *pi) {
  *pr = 0.5f * (xr * yi + xi * yr);
  *pi = 0.25f * ((xr * xr + xi * xi) - (yr * yr + yi * yi));
}

// q = s (P1 + i P2) for the transforms z1, z2 of two packed pairs (Two
// false: P2 = 0). Each pair of values k, -k is formed once: P(-k) = conj P(k)
// gives Q[-k] = s ((P1r + P2i) + i (P2r - P1i)) (the same bits the formula
// gives at -k). Rows r and H - r go together; row 0 and, for even H, row H/2
// are their own mirror and are formed in full.
// scratch: 6 (W + 1) floats. The mirror rows are copied extended by their
// first value, so that column c meets column W - c for every c (W - 0
// standing for 0) and a run of columns meets a run; the row of -k is
// gathered the same way and copied out.
template <bool Two>
void combineSpectra(const float *z1, const float *z2, float *q, int H, int W, float s,
                    float *scratch) {
  const auto at = [W](const float *z, int r) { return z + 2 * static_cast<size_t>(r) * W; };
  // Rows of a few dozen floats: an inline copy, not a library call each.
  const auto copy = [](float *dst, const float *src, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm_loadu_ps(src + i));
#endif
    for (; i < n; ++i) dst[i] = src[i];
  };
  const auto extend = [W, &copy](float *dst, const float *src) {
    copy(dst, src, 2 * W);
    dst[2 * W] = src[0];
    dst[2 * W + 1] = src[1];
  };
  float *m1 = scratch, *m2 = scratch + 2 * (W + 1), *t = scratch + 4 * (W + 1);
  for (int r = 0;; ++r) {
    const int rm = r == 0 ? 0 : H - r;
    if (rm < r) break;
    const bool self = rm == r;
    const float *x1 = at(z1, r), *x2 = Two ? at(z2, r) : nullptr;
    extend(m1, at(z1, rm));
    if (Two) extend(m2, at(z2, rm));
    float *o = q + 2 * static_cast<size_t>(r) * W;
    int c = 0;
#if defined(__AVX2__)
    {
      // Columns c..c+7 against the mirrored run W-c-7..W-c, reversed.
      const __m256 half = _mm256_set1_ps(0.5f), quarter = _mm256_set1_ps(0.25f),
                   ws = _mm256_set1_ps(s);
      const auto spectrum = [&](const float *x, const float *y, __m256 *pr, __m256 *pi) {
        __m256 xr, xi, yr, yi;
        split8(x, &xr, &xi);
        split8(y, &yr, &yi);
        yr = rev8(yr);
        yi = rev8(yi);
        *pr = _mm256_mul_ps(half, _mm256_add_ps(_mm256_mul_ps(xr, yi), _mm256_mul_ps(xi, yr)));
        *pi = _mm256_mul_ps(quarter,
                            _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(xr, xr), _mm256_mul_ps(xi, xi)),
                                          _mm256_add_ps(_mm256_mul_ps(yr, yr), _mm256_mul_ps(yi, yi))));
      };
      for (; c + 8 <= W; c += 8) {
        __m256 p1r, p1i, p2r = _mm256_setzero_ps(), p2i = _mm256_setzero_ps();
        const int cm = W - c - 7;
        spectrum(x1 + 2 * c, m1 + 2 * cm, &p1r, &p1i);
        if (Two) spectrum(x2 + 2 * c, m2 + 2 * cm, &p2r, &p2i);
        interleave8(o + 2 * c, _mm256_mul_ps(ws, _mm256_sub_ps(p1r, p2i)),
                    _mm256_mul_ps(ws, _mm256_add_ps(p1i, p2r)));
        if (!self)
          interleave8(t + 2 * cm, rev8(_mm256_mul_ps(ws, _mm256_add_ps(p1r, p2i))),
                      rev8(_mm256_mul_ps(ws, _mm256_sub_ps(p2r, p1i))));
      }
    }
#endif
#if defined(__SSE2__)
    {
      // Columns c..c+3 against the mirrored run W-c-3..W-c, reversed; the same
      // operations per value as the loop below.
      const __m128 half = _mm_set1_ps(0.5f), quarter = _mm_set1_ps(0.25f), vs = _mm_set1_ps(s);
      const auto split = [](const float *p, __m128 *re, __m128 *im) {
        const __m128 v0 = _mm_loadu_ps(p), v1 = _mm_loadu_ps(p + 4);
        *re = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
        *im = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
      };
      const auto rev = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
      const auto spectrum = [&](const float *x, const float *y, __m128 *pr, __m128 *pi) {
        __m128 xr, xi, yr, yi;
        split(x, &xr, &xi);
        split(y, &yr, &yi);
        yr = rev(yr);
        yi = rev(yi);
        *pr = _mm_mul_ps(half, _mm_add_ps(_mm_mul_ps(xr, yi), _mm_mul_ps(xi, yr)));
        *pi = _mm_mul_ps(quarter, _mm_sub_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)),
                                             _mm_add_ps(_mm_mul_ps(yr, yr), _mm_mul_ps(yi, yi))));
      };
      for (; c + 4 <= W; c += 4) {
        __m128 p1r, p1i, p2r = _mm_setzero_ps(), p2i = _mm_setzero_ps();
        const int cm = W - c - 3;
        spectrum(x1 + 2 * c, m1 + 2 * cm, &p1r, &p1i);
        if (Two) spectrum(x2 + 2 * c, m2 + 2 * cm, &p2r, &p2i);
        const __m128 re = _mm_mul_ps(vs, _mm_sub_ps(p1r, p2i));
        const __m128 im = _mm_mul_ps(vs, _mm_add_ps(p1i, p2r));
        _mm_storeu_ps(o + 2 * c, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(o + 2 * c + 4, _mm_unpackhi_ps(re, im));
        if (!self) {
          const __m128 mre = rev(_mm_mul_ps(vs, _mm_add_ps(p1r, p2i)));
          const __m128 mim = rev(_mm_mul_ps(vs, _mm_sub_ps(p2r, p1i)));
          _mm_storeu_ps(t + 2 * cm, _mm_unpacklo_ps(mre, mim));
          _mm_storeu_ps(t + 2 * cm + 4, _mm_unpackhi_ps(mre, mim));
        }
      }
    }
#endif
    for (; c < W; ++c) {
      const int cm = W - c;
      float p1r, p1i, p2r = 0.0f, p2i = 0.0f;
      pairSpectrum(x1[2 * c], x1[2 * c + 1], m1[2 * cm], m1[2 * cm + 1], &p1r, &p1i);
      if (Two) pairSpectrum(x2[2 * c], x2[2 * c + 1], m2[2 * cm], m2[2 * cm + 1], &p2r, &p2i);
      o[2 * c] = s * (p1r - p2i);
      o[2 * c + 1] = s * (p1i + p2r);
      t[2 * cm] = s * (p1r + p2i);
      t[2 * cm + 1] = s * (p2r - p1i);
    }
    if (!self) {
      float *om = q + 2 * static_cast<size_t>(rm) * W;
      om[0] = t[2 * W];
      om[1] = t[2 * W + 1];
      copy(om + 2, t + 2, 2 * (W - 1));
    }
  }
}

// The real part of q into m1 and (m2 not null) the imaginary part into m2.
inline void unpackMaps(const float *q, float **m1, float **m2, int H, int W) {
  for (int r = 0; r < H; ++r) {
    const float *p = q + 2 * static_cast<size_t>(r) * W;
    float *a = m1[r], *b = m2 ? m2[r] : nullptr;
    int c = 0;
#if defined(__AVX2__)
    for (; c + 8 <= W; c += 8) {
      __m256 re, im;
      split8(p + 2 * c, &re, &im);
      _mm256_storeu_ps(a + c, re);
      if (b) _mm256_storeu_ps(b + c, im);
    }
#endif
#if defined(__SSE2__)
    for (; c + 4 <= W; c += 4) {
      const __m128 v0 = _mm_loadu_ps(p + 2 * c), v1 = _mm_loadu_ps(p + 2 * c + 4);
      _mm_storeu_ps(a + c, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));
      if (b) _mm_storeu_ps(b + c, _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; c < W; ++c) {
      a[c] = p[2 * c];
      if (b) b[c] = p[2 * c + 1];
    }
  }
}

// Combination with or without the second pair, as the table calls it.
inline void combineUnit(const float *z1, const float *z2, float *q, int H, int W, float s,
                        float *scratch) {
  if (z2)
    combineSpectra<true>(z1, z2, q, H, W, s, scratch);
  else
    combineSpectra<false>(z1, nullptr, q, H, W, s, scratch);
}

}  // namespace corrpack
}  // namespace
