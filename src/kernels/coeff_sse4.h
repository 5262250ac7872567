// SSE4.1 B-spline kernels (compiled with -msse4.1; call them only when
// getCPUInfo_SSE4 reports SSE4.1, normally through the dispatch of coeff.h and
// coeff_3d.h). They return the generic evaluators' values up to single
// precision rounding and give 0 at exactly the same positions.
//
// Evaluators: argument lists of InterpolatedValue_2D / InterpolatedValue_3D.
// The degree argument is only tested for its sign (negative: initialising
// call, returns 0 and reads nothing); any other value evaluates at the
// variant's own degree. Interior bounds come from the W, H, D of each call, so
// the evaluators are stateless and safe on any number of threads.
// Weights are Horner polynomials with float coefficients; the interior path
// sums in tree order, the border path folds like the generic evaluator and
// sums in its order.
#pragma once

#include "foundation/TomTypes.h"

Tom_Real InterpolatedValue_2D_3_SSE4(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                     Tom_Real y);
Tom_Real InterpolatedValue_2D_7_SSE4(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                     Tom_Real y);
Tom_Real InterpolatedValue_3D_3_SSE4(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                     Tom_Real y, Tom_Real z);
Tom_Real InterpolatedValue_3D_7_SSE4(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                     Tom_Real y, Tom_Real z);
// Row forms (see BSplineRow2D in coeff.h): the same values as the evaluators
// above, bit for bit.
void InterpolatedRow_2D_3_SSE4(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                               const Tom_Real *ys, long n, Tom_Real *out);
void InterpolatedRow_2D_7_SSE4(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                               const Tom_Real *ys, long n, Tom_Real *out);

// Degree-6 2-D evaluator outside the dispatch; same value, zero region and
// folding as InterpolatedValue_2D with degree 6 (negative degree: 0).
Tom_Real InterpolatedValue6_SSE(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                Tom_Real y);

// Degree-3 stand-ins for the three-component functions of coeff_3d.h (same
// argument lists; the degree arguments are not read, outputs need no
// particular alignment).
int CalcPesi_3_SSE(Tom_Real *w, long degree, Tom_Real t);
void BS_PreInt2Dz_uvw_3_SSE2(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, long W, long H, long D,
                             Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *pu, Tom_Real *pv,
                             Tom_Real *pw, const Tom_Real *wx, const Tom_Real *wy, long *ix,
                             long *iy, long *iz, long degree);
void BS_Int1D_uvw_3_SSE4(const Tom_Real *pu, const Tom_Real *pv, const Tom_Real *pw,
                         const Tom_Real *wz, Tom_Real *ou, Tom_Real *ov, Tom_Real *ow,
                         long degree);

// Four interleaved lines of n samples (sample i of lane l at block[4*i + l],
// block 16-byte aligned) prefiltered in place; horizons[k] is the horizon of
// pole k (a horizon >= n selects the exact mirror sum).
void ConvertToInterpolationCoefficients_SSE(Tom_Real *block, long n, const Tom_Real *poles,
                                            long nbPoles, const long *horizons);
// Sample 0 of every lane replaced by its initial causal coefficient for z.
void InitialCausalCoefficient_SSE(Tom_Real *block, long n, long horizon, Tom_Real z);
