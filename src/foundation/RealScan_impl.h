// Private: the scalar and the vector body of the real-sample scan
// (RealScan.h), shared by the generic, SSE4.1 and AVX2 translation units.
// Each unit instantiates them with its own instruction set; internal linkage
// throughout, so that the linker never hands a generic caller a copy
// compiled for a wider instruction set.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/RealScan.h"

namespace realscan {
namespace {

// Whether a finite value is not a whole number. Every double of magnitude
// 2^52 or more is whole; below, a conversion to an integer and back (inline,
// unlike a call of floor) keeps the value exactly when it is whole.
inline bool isFraction(double v) {
  return std::fabs(v) < 4503599627370496.0 && v != static_cast<double>(static_cast<int64_t>(v));
}

// n samples of type T from p, one at a time: the generic kernel, and the
// vector kernels' tail.
template <typename T>
bool scalarRun(const unsigned char *p, size_t n, RealScan *s) {
  double mx = s->max, mn = s->min;
  bool fraction = s->fraction;
  for (size_t i = 0; i < n; ++i) {
    T t;
    std::memcpy(&t, p + i * sizeof(T), sizeof(T));
    const double d = t;
    if (!std::isfinite(d)) return false;
    if (d > mx) mx = d;
    if (d < mn) mn = d;
    fraction = fraction || isFraction(d);
  }
  s->max = mx;
  s->min = mn;
  s->fraction = fraction;
  return true;
}

// The vector kernel over lanes L (the unit's own: T, V, N, load, max, min,
// notWhole, nonFinite, orv, any, store). Two sets of accumulators, so that
// the latency of max and min does not bound the pass. Per vector of samples:
// their extremes; a lane of notWhole set where truncation changes a sample;
// nonFinite's x - x, 0 for every finite sample and NaN for an infinity or a
// NaN, whose bits are or-ed together: any bit left set means a sample that
// is not finite. The rest after the last whole vector goes one at a time.
template <class L>
bool vectorRun(const unsigned char *p, size_t n, RealScan *s) {
  using T = typename L::T;
  constexpr size_t N = L::N;
  if (n < 2 * N) return scalarRun<T>(p, n, s);
  typename L::V mx0 = L::load(p), mn0 = mx0, mx1 = mx0, mn1 = mx0;
  typename L::V frac = L::zero(), bad = L::zero();
  size_t i = 0;
  for (; i + 2 * N <= n; i += 2 * N) {
    const typename L::V a = L::load(p + i * sizeof(T));
    const typename L::V b = L::load(p + (i + N) * sizeof(T));
    mx0 = L::max(mx0, a);
    mn0 = L::min(mn0, a);
    mx1 = L::max(mx1, b);
    mn1 = L::min(mn1, b);
    frac = L::orv(frac, L::orv(L::notWhole(a), L::notWhole(b)));
    bad = L::orv(bad, L::orv(L::nonFinite(a), L::nonFinite(b)));
  }
  if (L::any(bad)) return false;
  RealScan t = *s;
  alignas(64) T hi[N], lo[N];
  L::store(hi, L::max(mx0, mx1));
  L::store(lo, L::min(mn0, mn1));
  for (size_t k = 0; k < N; ++k) {
    if (hi[k] > t.max) t.max = hi[k];
    if (lo[k] < t.min) t.min = lo[k];
  }
  t.fraction = t.fraction || L::any(frac);
  if (!scalarRun<T>(p + i * sizeof(T), n - i, &t)) return false;
  *s = t;
  return true;
}

}  // namespace
}  // namespace realscan
