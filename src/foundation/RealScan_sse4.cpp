// SSE4.1 real-sample scans (RealScan.h): four floats or two doubles a vector.
// Compiled with -msse4.1: call only when getCPUInfo_SSE4() is non-zero.
#include <smmintrin.h>

#include "foundation/RealScan_impl.h"

namespace {

// Four float lanes per vector; these static operations are the type parameter of
// realscan::vectorRun for 32-bit samples.
struct F32x4 {
  using T = float;
  using V = __m128;
  static constexpr size_t N = 4;
  // The load is unaligned, so samples need no 16-byte alignment; store uses an aligned store and
  // needs p on a 16-byte boundary.
  static V load(const unsigned char *p) { return _mm_loadu_ps(reinterpret_cast<const float *>(p)); }
  static void store(float *p, V v) { _mm_store_ps(p, v); }
  static V zero() { return _mm_setzero_ps(); }
  // When either lane is NaN, _mm_max_ps and _mm_min_ps return b's lane.
  static V max(V a, V b) { return _mm_max_ps(a, b); }
  static V min(V a, V b) { return _mm_min_ps(a, b); }
  // A lane is all ones when truncation changes x (2.5 truncates to 2). NaN also compares unequal,
  // while infinities stay equal.
  static V notWhole(V x) {
    return _mm_cmpneq_ps(_mm_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x);
  }
  // x - x gives +0 (all bits clear) for finite x and NaN for an infinity or NaN, so any() of it
  // flags a non-finite lane.
  static V nonFinite(V x) { return _mm_sub_ps(x, x); }
  static V orv(V a, V b) { return _mm_or_ps(a, b); }
  // testz of v with itself is 1 only when every bit is zero.
  static bool any(V v) { return !_mm_testz_si128(_mm_castps_si128(v), _mm_castps_si128(v)); }
};

// The same operations on two double lanes, for 64-bit samples.
struct F64x2 {
  using T = double;
  using V = __m128d;
  static constexpr size_t N = 2;
  static V load(const unsigned char *p) {
    return _mm_loadu_pd(reinterpret_cast<const double *>(p));
  }
  static void store(double *p, V v) { _mm_store_pd(p, v); }
  static V zero() { return _mm_setzero_pd(); }
  static V max(V a, V b) { return _mm_max_pd(a, b); }
  static V min(V a, V b) { return _mm_min_pd(a, b); }
  static V notWhole(V x) {
    return _mm_cmpneq_pd(_mm_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), x);
  }
  static V nonFinite(V x) { return _mm_sub_pd(x, x); }
  static V orv(V a, V b) { return _mm_or_pd(a, b); }
  static bool any(V v) { return !_mm_testz_si128(_mm_castpd_si128(v), _mm_castpd_si128(v)); }
};

}  // namespace

bool RealScan32_SSE4(const void *samples, size_t n, RealScan *s) {
  return realscan::vectorRun<F32x4>(static_cast<const unsigned char *>(samples), n, s);
}

bool RealScan64_SSE4(const void *samples, size_t n, RealScan *s) {
  return realscan::vectorRun<F64x2>(static_cast<const unsigned char *>(samples), n, s);
}
