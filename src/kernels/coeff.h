// B-spline interpolation of images and fields (any degree 2..20): prefilter
// poles, the one-line recursive prefilter, the 2-D prefilter, the generic 2-D
// evaluator and the dispatch that picks a (vector) evaluator for a degree.
//
// Method: M. Unser, "Splines: a perfect fit for signal and image processing",
// IEEE Signal Processing Magazine 16(6), 1999 (causal/anticausal recursive
// prefilter with mirror-symmetric boundaries).
//
// Layout and positions
//   A W x H float image is row-major with row stride W (offset y*W + x); an
//   AmallocArray matrix is passed as the address of its first row. Positions
//   are in samples, x along a row, sample (0,0) centred at (0,0).
// Border rule
//   Whole-sample mirror continuation (sample -k = sample k, sample N-1+k =
//   sample N-1-k). A position whose (degree+1)-wide window reaches beyond one
//   reflection evaluates to 0. An axis of extent 1 is constant along that axis
//   (its single coefficient is used at every position). Positions that are not
//   finite, or whose floor does not fit in 32 bits, give 0.
// Evaluator window
//   Origin floor(x) for odd degrees, floor(x + 1/2) (sum in double) for even
//   ones; samples origin - floor(n/2) .. origin - floor(n/2) + n, weights from
//   CalcolaPesi at t = x - origin.
// Thread safety
//   Every evaluator is re-entrant and keeps no state: interior bounds are
//   derived from the W, H of each call, so several threads may evaluate images
//   of different sizes with the same evaluator at once. The dispatch only reads
//   the processor-feature flag. SamplesToCoefficients opens its own OpenMP
//   region; call it on an image no other thread touches.
#pragma once

#include "foundation/TomTypes.h"

// The 2-D evaluator signature shared by the generic and every vector variant.
// A negative degree is the initialising call (c not read): it returns 0.
typedef Tom_Real (*BSplineEval2D)(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                  Tom_Real y);

// Row form of an evaluator: out[k] = the evaluator's value at (xs[k], ys[k])
// for k < n, bit for bit, without a call per sample. degree as for the
// evaluator (never the negative initialising value).
typedef void (*BSplineRow2D)(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                             const Tom_Real *ys, long n, Tom_Real *out);

// Tolerance every caller passes to the one-line prefilter (2^-52).
extern const Tom_Real kBSplineTolerance;

// The floor(degree/2) poles of degree 2..20, largest modulus first. Returns 0;
// -2 for any other degree ("Invalid spline degree" on standard output,
// outputs untouched).
int Init_Poles(Tom_Real poles[10], long *nbPoles, long degree);

// Turns the n samples of one line into B-spline coefficients in place, mirror
// continuation. Lines shorter than the pole's horizon use the exact mirror sum
// for the initial causal coefficient, longer ones the truncated sum. n < 2:
// unchanged.
void ConvertToInterpolationCoefficients(Tom_Real *c, long n, const Tom_Real *poles, long nbPoles,
                                        Tom_Real tolerance);

// Prefilters a W x H image in place, rows then columns, with an OpenMP region
// of the default thread count (images under 32768 samples on the calling
// thread); the result does not depend on the thread count or on the vector
// path (four lines at a time, same operations as the one-line filter). 0; -1 when a thread's line buffers cannot be
// allocated (image untouched); -2 for a degree outside 2..20 (image
// untouched). An empty image (W or H < 1) returns 0.
int SamplesToCoefficients(Tom_Real *image, long W, long H, long degree);

// Generic evaluator: the spline value at (x, y). 0 for a degree outside 2..20,
// a null c, an empty image and positions beyond one reflection.
Tom_Real InterpolatedValue_2D(const Tom_Real *coefficients, long W, long H, long degree, Tom_Real x,
                              Tom_Real y);

// The evaluator to use for this degree on this processor (degree 3 and 7 get a
// vector variant when SSE4.1 is present, the FMA form when AVX2 and FMA are;
// everything else the generic one), after its initialising call for W x H.
BSplineEval2D SetFunction_InterpolatedValue_2D(int degree, long W, long H);

// Row form of InterpolatedValue_2D.
void InterpolatedRow_2D(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                        const Tom_Real *ys, long n, Tom_Real *out);

// The row form of an evaluator of the dispatch table (its row column); null
// for any other function.
BSplineRow2D BSplineRowOf(BSplineEval2D eval);

// ------------------------------------------------------------ dispatch table

// Order in which an evaluator forms its sums, rounding by rounding: callers
// that share partial sums between positions (the separable predictor
// extrapolation) reproduce the evaluator's values only in its own order.
enum BSplineSumOrder {
    kBSplineSumGeneric,    // sequential x sums per window row, then y; CalcolaPesi weights
    kBSplineSumCubic4,     // 4 lanes (SSE4.1): pairwise sums, Horner weights
    kBSplineSumCubic4Fma,  // the same with fused Horner weights (AVX2 + FMA)
    kBSplineSumSeptic4,    // 4 lanes (SSE4.1): x sums first, lanes paired
    kBSplineSumSeptic8Fma  // 8 lanes (AVX2 + FMA): fused y sums first, then x
};

// Feature bits an entry needs (the FLAG_* bits of foundation/all_deall.h).
struct BSplineEval2DEntry {
    int degree;  // 0: any degree
    BSplineEval2D function;
    int isaNeeds;
    const char *name;
    BSplineRow2D row;       // row form: the same values, bit for bit
    BSplineSumOrder order;  // summation order of function and row
};
// Scanned in order; the first entry whose degree matches and whose needs the
// processor meets is chosen. The last entry is the generic evaluator.
extern const BSplineEval2DEntry kBSplineEval2DTable[];
extern const int kBSplineEval2DCount;
// Entry of an evaluator function; null for functions not in the table.
const BSplineEval2DEntry *FindBSplineEval2D(BSplineEval2D eval);

// Feature bits of the running processor as the dispatch sees them: SSE4.1
// from getCPUInfo_SSE4, AVX2 and FMA together from getCPUInfo_AVX2ANDFMA3.
int BSplineDispatchFeatures();
