// AVX2 + FMA B-spline kernels (compiled with -mavx2 -mfma; call them only when
// getCPUInfo_AVX2ANDFMA3 reports both, normally through the dispatch of
// coeff.h and coeff_3d.h). Same contract as the SSE4 kernels of coeff_sse4.h;
// every multiply-and-add is fused, so values differ from the generic ones by a
// few rounding units at most, with exactly the same zero region.
#pragma once

#include "foundation/TomTypes.h"

Tom_Real InterpolatedValue_2D_3_AVX2_FMA(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                         Tom_Real y);
Tom_Real InterpolatedValue_2D_7_AVX(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                    Tom_Real y);
Tom_Real InterpolatedValue_3D_3_AVX2_FMA(Tom_Real ***c, long W, long H, long D, long degree,
                                         Tom_Real x, Tom_Real y, Tom_Real z);
Tom_Real InterpolatedValue_3D_7_AVX(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                    Tom_Real y, Tom_Real z);
// Row forms (see BSplineRow2D in coeff.h): the same values as the evaluators
// above, bit for bit; the upper register state is clean on return.
void InterpolatedRow_2D_3_AVX2_FMA(const Tom_Real *c, long W, long H, long degree,
                                   const Tom_Real *xs, const Tom_Real *ys, long n, Tom_Real *out);
void InterpolatedRow_2D_7_AVX(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                              const Tom_Real *ys, long n, Tom_Real *out);

// Eight interleaved lines (sample i of lane l at block[8*i + l], block 32-byte
// aligned) prefiltered in place, with fused multiply-adds.
void ConvertToInterpolationCoefficients_AVX(Tom_Real *block, long n, const Tom_Real *poles,
                                            long nbPoles, const long *horizons);
void InitialCausalCoefficient_AVX(Tom_Real *block, long n, long horizon, Tom_Real z);
