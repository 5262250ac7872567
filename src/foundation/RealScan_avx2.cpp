// AVX2 real-sample scans (RealScan.h): eight floats or four doubles a vector.
// Compiled with -mavx2: call only when getCPUInfo_AVX2() is non-zero.
#include <immintrin.h>

#include "foundation/RealScan_impl.h"

namespace {

// Lanes for vectorRun over floats: load is unaligned since samples may start anywhere; store needs
// the alignas(64) buffers vectorRun provides.
struct F32x8 {
  using T = float;
  using V = __m256;
  static constexpr size_t N = 8;
  static V load(const unsigned char *p) {
    return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
  }
  static void store(float *p, V v) { _mm256_store_ps(p, v); }
  static V zero() { return _mm256_setzero_ps(); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V min(V a, V b) { return _mm256_min_ps(a, b); }
  // Lane set when truncation toward zero changes the value: 2.5 becomes 2.0 and is flagged, -3.0
  // is not; NaN lanes also compare unequal, but bad rejects them first.
  static V notWhole(V x) {
    return _mm256_cmp_ps(_mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x,
                         _CMP_NEQ_UQ);
  }
  // For finite x, x - x is +0 with all bits clear; for an infinity or NaN it is NaN, whose set
  // bits survive the or-ing into vectorRun's bad.
  static V nonFinite(V x) { return _mm256_sub_ps(x, x); }
  static V orv(V a, V b) { return _mm256_or_ps(a, b); }
  // testz of v with itself is 1 only when all 256 bits are zero, so any lane with a set bit gives
  // true.
  static bool any(V v) {
    return !_mm256_testz_si256(_mm256_castps_si256(v), _mm256_castps_si256(v));
  }
};

struct F64x4 {
  using T = double;
  using V = __m256d;
  static constexpr size_t N = 4;
  static V load(const unsigned char *p) {
    return _mm256_loadu_pd(reinterpret_cast<const double *>(p));
  }
  static void store(double *p, V v) { _mm256_store_pd(p, v); }
  static V zero() { return _mm256_setzero_pd(); }
  static V max(V a, V b) { return _mm256_max_pd(a, b); }
  static V min(V a, V b) { return _mm256_min_pd(a, b); }
  static V notWhole(V x) {
    return _mm256_cmp_pd(_mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x,
                         _CMP_NEQ_UQ);
  }
  static V nonFinite(V x) { return _mm256_sub_pd(x, x); }
  static V orv(V a, V b) { return _mm256_or_pd(a, b); }
  static bool any(V v) {
    return !_mm256_testz_si256(_mm256_castpd_si256(v), _mm256_castpd_si256(v));
  }
};

}  // namespace

bool RealScan32_AVX2(const void *samples, size_t n, RealScan *s) {
  return realscan::vectorRun<F32x8>(static_cast<const unsigned char *>(samples), n, s);
}

bool RealScan64_AVX2(const void *samples, size_t n, RealScan *s) {
  return realscan::vectorRun<F64x4>(static_cast<const unsigned char *>(samples), n, s);
}
