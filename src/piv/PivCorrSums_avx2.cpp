// PairSums4 with AVX2: four consecutive samples of one window per register,
// converted to double; one accumulator set per pair, lanes added at the end.
#include <immintrin.h>

#include "piv/PivCorrSums.h"

namespace {

inline double laneSum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// Sums of pairs k and k + 1 together: eight independent accumulators.
void twoPairs(const CorrWindow *A, const CorrWindow *B, int H, int W, CorrPairSums *s) {
  __m256d a0 = _mm256_setzero_pd(), a20 = a0, b0 = a0, b20 = a0;
  __m256d a1 = a0, a21 = a0, b1 = a0, b21 = a0;
  double t[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // remainder columns: SA, SA2, SB, SB2 of each pair
  const int W4 = W / 4 * 4;
  for (int r = 0; r < H; ++r) {
    const float *pa0 = A[0].row(r), *pb0 = B[0].row(r), *pa1 = A[1].row(r), *pb1 = B[1].row(r);
    for (int c = 0; c < W4; c += 4) {
      const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(pa0 + c));
      const __m256d y0 = _mm256_cvtps_pd(_mm_loadu_ps(pb0 + c));
      const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(pa1 + c));
      const __m256d y1 = _mm256_cvtps_pd(_mm_loadu_ps(pb1 + c));
      a0 = _mm256_add_pd(a0, x0);
      a20 = _mm256_add_pd(a20, _mm256_mul_pd(x0, x0));
      b0 = _mm256_add_pd(b0, y0);
      b20 = _mm256_add_pd(b20, _mm256_mul_pd(y0, y0));
      a1 = _mm256_add_pd(a1, x1);
      a21 = _mm256_add_pd(a21, _mm256_mul_pd(x1, x1));
      b1 = _mm256_add_pd(b1, y1);
      b21 = _mm256_add_pd(b21, _mm256_mul_pd(y1, y1));
    }
    for (int c = W4; c < W; ++c) {
      const double x0 = pa0[c], y0 = pb0[c], x1 = pa1[c], y1 = pb1[c];
      t[0] += x0; t[1] += x0 * x0; t[2] += y0; t[3] += y0 * y0;
      t[4] += x1; t[5] += x1 * x1; t[6] += y1; t[7] += y1 * y1;
    }
  }
  s[0] = CorrPairSums{laneSum(a0) + t[0], laneSum(a20) + t[1], laneSum(b0) + t[2], laneSum(b20) + t[3]};
  s[1] = CorrPairSums{laneSum(a1) + t[4], laneSum(a21) + t[5], laneSum(b1) + t[6], laneSum(b21) + t[7]};
}

}  // namespace

void PairSums4_AVX2(const CorrWindow *A, const CorrWindow *B, int H, int W, CorrPairSums *s) {
  twoPairs(A, B, H, W, s);
  twoPairs(A + 2, B + 2, H, W, s + 2);
}
