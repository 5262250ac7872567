// Window weights. The arithmetic follows the documented precision of each
// step (single-precision fractions and cosine arguments, double-precision
// cosines and sums, single-precision storage) so that weights agree to the
// last bit between builds and with the PIV core's own windowing.
#include "foundation/winweight.h"

#include <cmath>
#include <cstddef>

#include "foundation/all_deall.h"

namespace {

const float k2Pi = 6.2831855f;
const float k4Pi = 12.566371f;
const float k6Pi = 18.849556f;
const float k8Pi = 25.132742f;
const float k10Pi = 31.415928f;

// Cosine-sum coefficients a0..a3 of kinds 5..10.
const float kCosSum[6][4] = {
    {0.42f, 0.5f, 0.08f, 0.0f},                          // 5 Blackman
    {0.42659071f, 0.49656062f, 0.07684867f, 0.0f},       // 6 exact Blackman
    {0.42323f, 0.49755f, 0.07922f, 0.0f},                // 7 Blackman-Harris -67 dB
    {0.44959f, 0.49364f, 0.05677f, 0.0f},                // 8 Blackman-Harris -61 dB
    {0.35875f, 0.48829f, 0.14128f, 0.01168f},            // 9 Blackman-Harris -92 dB
    {0.40217f, 0.49703f, 0.09392f, 0.00183f},            // 10 Blackman-Harris -74 dB
};

inline double cosf2d(float constant, float frac) { return std::cos(static_cast<double>(constant * frac)); }

// |h - i| / n: the difference in double, its magnitude rounded to float,
// divided by n in float.
inline float centreDist(int i, int n) {
  const double h = (n - 1) / 2.0;
  return static_cast<float>(std::fabs(h - i)) / static_cast<float>(n);
}

inline float squaredTriangle(float c) {
  const float c4 = 4.0f * c;
  return (c4 * c - c4) + 1.0f;
}

bool knownKind(int kind) {
  return (kind >= 0 && kind <= 10) || (kind >= 21 && kind <= 23) || (kind >= 100 && kind <= 200);
}

void fill(float *w, int n, int kind) {
  if (kind == 0) {
    for (int i = 0; i < n; ++i) w[i] = 1.0f;
  } else if (kind == 1) {
    for (int i = 0; i < n; ++i) w[i] = squaredTriangle(centreDist(i, n));
  } else if (kind == 2) {
    for (int i = 0; i < n; ++i) {
      const float x = static_cast<float>(i + 1) / static_cast<float>(n + 1);
      w[i] = static_cast<float>(0.42 - 0.5 * cosf2d(k2Pi, x) + 0.08 * cosf2d(k4Pi, x));
    }
  } else if (kind == 3) {
    for (int i = 0; i < n; ++i) w[i] = centreDist(i, n) <= 0.25f ? 1.0f : 0.0f;
  } else if (kind == 4) {
    for (int i = 0; i < n; ++i) w[i] = (i == 0 || i == n - 1) ? 0.0f : 1.0f;
  } else if (kind >= 5 && kind <= 10) {
    const float *a = kCosSum[kind - 5];
    if (n == 1) {
      // x = 0/0 otherwise; a single sample is the window's centre.
      w[0] = 1.0f;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const float x = static_cast<float>(i) / static_cast<float>(n - 1);
      const double v = static_cast<double>(a[0]) - a[1] * cosf2d(k2Pi, x) + a[2] * cosf2d(k4Pi, x) -
                       a[3] * cosf2d(k6Pi, x);
      w[i] = static_cast<float>(v);
    }
  } else if (kind == 21) {
    for (int i = 0; i < n; ++i) {
      const float c = centreDist(i, n);
      const float tri3 = squaredTriangle(c) * 3.0f;
      const double v = tri3 + 0.15 * cosf2d(k4Pi, c) + 0.2 * cosf2d(k6Pi, c) + 0.1 * cosf2d(k8Pi, c) +
                       0.05 * cosf2d(k10Pi, c);
      w[i] = static_cast<float>(v / 3.5);
    }
  } else if (kind == 22) {
    for (int m = 0; m < (n + 1) / 2; ++m) {
      const float v = (2.0f * static_cast<float>(m + 1)) / static_cast<float>(n + 1);
      w[m] = v;
      w[n - 1 - m] = v;
    }
  } else if (kind == 23) {
    for (int i = 0; i < n; ++i) {
      const float x = static_cast<float>(i + 1) / static_cast<float>(n + 1);
      w[i] = static_cast<float>(0.5 - 0.5 * cosf2d(k2Pi, x));
    }
  } else {  // 100 .. 200
    const float s = 2.0f * static_cast<float>((kind - 100) / 10.0);
    const double h = (n - 1) / 2.0;
    for (int i = 0; i < n; ++i) {
      const double g = static_cast<float>((h - i) * s / n);
      w[i] = static_cast<float>(std::exp(-0.5 * g * g));
    }
  }
}

}  // namespace

int WinLoc(int n, int kind, float **w) {
  if (!w) return -1;
  *w = nullptr;
  if (n < 0) return -1;
  if (!knownKind(kind)) return -2;
  float *block = static_cast<float *>(handmade_aligned_malloc(static_cast<size_t>(n) * sizeof(float), 64));
  if (!block) return -1;
  fill(block, n, kind);
  *w = block;
  return 0;
}
