// Three-point Gaussian (or parabolic) peak fit on one and on three axes.
#include <cmath>

#include "particles/GestPart.h"

namespace {

// Fitted offsets are kept within ±0.55 voxel.
constexpr float kMaxOffset = 0.55f;

inline float clampOffset(float x) { return x > kMaxOffset ? kMaxOffset : (x < -kMaxOffset ? -kMaxOffset : x); }

// Fits each axis through the centre and its two neighbours, so i, j and k must lie at least one
// voxel inside every edge. The diameter is the root of the mean of the three widths.
template <class T>
float gaussInt3D(T ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter) {
  const float s = static_cast<float>(v[i][j][k]);
  float p1, w1, p2, w2, p3, w3;
  *offJ = gausintVal(&p1, &w1, static_cast<float>(v[i][j - 1][k]), s, static_cast<float>(v[i][j + 1][k]));
  *offI = gausintVal(&p2, &w2, static_cast<float>(v[i - 1][j][k]), s, static_cast<float>(v[i + 1][j][k]));
  *offK = gausintVal(&p3, &w3, static_cast<float>(v[i][j][k - 1]), s, static_cast<float>(v[i][j][k + 1]));
  *diameter = std::sqrt((w1 + w2 + w3) * 0.33333334f);
  // A zero centre (a threshold of 0 or below lets one through) has no peak.
  if (s == 0.0f) return 0.0f;
  // Combines the three axis peaks. For example, s 10 with each peak 12 gives 1728 / 100 = 17.28.
  return p3 * p2 * p1 / (s * s);
}

}  // namespace

float gausintVal(float *peak, float *width, float a, float b, float c) {
  if (b <= 0.0f) {
    *peak = 0.0f;
    *width = 0.0f;
    return 0.0f;
  }
  // Raw neighbour values kept for the flat case, since a and c may have been replaced by their
  // logs.
  const float ra = a, rc = c;
  // A log (Gaussian) fit only when all three samples are positive; otherwise a parabola on raw
  // values with a fixed width of 4.
  const bool logFit = a > 0.0f && c > 0.0f;
  if (logFit) {
    a = std::log(a);
    b = std::log(b);
    c = std::log(c);
  }
  const float den = (2.0f * b - a) - c;
  if (den <= 0.0f) {
    // Flat or convex: no maximum between the samples, so the larger
    // neighbour is the best guess (the left one when both are equal).
    *width = 4.0f;
    if (rc > ra) {
      *peak = rc;
      return 0.5f;
    }
    *peak = ra;
    return -0.5f;
  }
  // Vertex of the parabola through the three points. For example, a 0, b 4 and c 2 give den 6, off
  // 0.167, and peak 4 + 0.25 · 0.167 · 2 ≈ 4.08.
  const float off = clampOffset(0.5f * (c - a) / den);
  const float fit = b + 0.25f * off * (c - a);
  if (logFit) {
    *peak = std::exp(fit);
    *width = 16.0f / den;
  } else {
    *peak = fit;
    *width = 4.0f;
  }
  return off;
}

// The same fit without a width; a flat or convex case returns offset 0.
float gausintValNoSigma(float *peak, float a, float b, float c) {
  if (b <= 0.0f) {
    *peak = 0.0f;
    return 0.0f;
  }
  const bool logFit = a > 0.0f && c > 0.0f;
  if (logFit) {
    a = std::log(a);
    b = std::log(b);
    c = std::log(c);
  }
  const float den = (2.0f * b - a) - c;
  if (den <= 0.0f) return 0.0f;
  const float off = clampOffset(0.5f * (c - a) / den);
  const float fit = b + 0.25f * off * (c - a);
  *peak = logFit ? std::exp(fit) : fit;
  return off;
}

float GaussInt3DFloat(float ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter) {
  return gaussInt3D(v, offJ, offI, offK, i, j, k, diameter);
}

float GaussInt3DInt(int32_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter) {
  return gaussInt3D(v, offJ, offI, offK, i, j, k, diameter);
}

float GaussInt3DUShort(uint16_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k,
                       float *diameter) {
  return gaussInt3D(v, offJ, offI, offK, i, j, k, diameter);
}
