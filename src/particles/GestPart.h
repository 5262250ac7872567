// 3-D particle tracking: the three-point Gaussian peak fit.
//
// Three-point fit (gausintVal, gausintValNoSigma)
//   From the samples a (left), b (centre), c (right) along one axis, the
//   sub-sample position of the maximum relative to the centre sample, the
//   height of the fitted peak and its width. When a, b, c are all positive
//   the fit is a Gaussian through their natural logarithms, otherwise a
//   parabola through the raw values. With den = (2b - a) - c (on the fitted
//   values):
//     b <= 0            offset 0, peak 0, width 0;
//     den <= 0          the samples do not curve downwards: the peak is put
//                       on the larger neighbour, offset +0.5 and peak c when
//                       c > a, else offset -0.5 and peak a (left on ties);
//                       width 4; the peak is the raw sample value;
//     otherwise         offset = 0.5 (c - a) / den clamped to [-0.55, 0.55];
//                       fitted value f = b + 0.25 offset (c - a) (clamped
//                       offset); Gaussian: peak exp(f), width 16 / den;
//                       parabola: peak f, width 4.
//   For exp(-x^2 / 2 s^2) sampled at unit spacing den = 1 / s^2, so the width
//   16 / den = (4 s)^2 and sqrt(width) is the e^-2 diameter of the peak.
//   All arithmetic is single precision. Re-entrant, no state.
//
// Three-axis fit (GaussInt3DFloat / Int / UShort)
//   On a volume v[i][j][k] at the interior voxel (i, j, k) (the caller
//   guarantees 1 <= index <= size - 2 on every axis): one gausintVal along j,
//   along i and along k. Returns the intensity p_j p_i p_k / s^2 (s the centre
//   sample; 0 when s is 0), writes the three offsets and the diameter
//   sqrt((w_j + w_i + w_k) / 3). The int and uint16 forms convert the seven
//   samples to float first.
#pragma once

#include <cstdint>

float gausintVal(float *peak, float *width, float a, float b, float c);
// As gausintVal without the width; with den <= 0 the result is 0 and peak is
// left as it was.
float gausintValNoSigma(float *peak, float a, float b, float c);

float GaussInt3DFloat(float ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter);
float GaussInt3DInt(int32_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter);
float GaussInt3DUShort(uint16_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k,
                       float *diameter);
