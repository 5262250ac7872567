// Volumetric B-spline interpolation: prefilter (generic, and 4- or 8-lane
// vector form), generic 3-D evaluator and its dispatch, pre-interpolation that
// splits a 3-D evaluation into a 2-D part and a final dot product, and the
// displacement-volume helpers.
//
// Layout: a 3-D AmallocArray of floats indexed v[y][x][z]; extents H (first
// index), W (second), D (third, contiguous). Positions (x, y, z) in samples
// along the second, first and third index.
// Poles, tolerance, window, origin rule, weights and border rule (mirror
// continuation, 0 beyond one reflection, an extent of 1 is constant, positions
// whose floor does not fit in 32 bits give 0) are those of coeff.h.
// Thread safety: evaluators and pre-interpolation only read; they keep no
// state (bounds come from each call), so any number of threads may evaluate
// volumes of any sizes at once. The prefilters open their own OpenMP region.
#pragma once

#include "foundation/TomTypes.h"

typedef Tom_Real (*BSplineEval3D)(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                  Tom_Real y, Tom_Real z);
typedef void (*BSplineInt1Duvw)(const Tom_Real *pu, const Tom_Real *pv, const Tom_Real *pw,
                                const Tom_Real *weights, Tom_Real *ou, Tom_Real *ov, Tom_Real *ow,
                                long degree);
typedef void (*BSplinePreInt2Dzuvw)(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, long W, long H,
                                    long D, Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *pu,
                                    Tom_Real *pv, Tom_Real *pw, const Tom_Real *wx,
                                    const Tom_Real *wy, long *ix, long *iy, long *iz, long degree);
typedef int (*BSplineWeights)(Tom_Real *w, long degree, Tom_Real t);

// ------------------------------------------------------------ prefilters
// out == NULL (or out == in): in place; otherwise in is only read. 0; -1 when
// a thread's buffers cannot be allocated (nothing filtered); -2 for a degree
// outside 2..20 (nothing touched). Empty volumes return 0.

// Vector form when the processor has SSE4.1 (8 lanes with AVX2 and FMA, else
// 4), otherwise the generic form.
int SamplesToCoefficients_3D(Tom_Real ***in, Tom_Real ***out, long W, long H, long D, long degree);
// Generic form; the last argument is ignored.
int SamplesToCoefficients_3D_Ori(Tom_Real ***in, Tom_Real ***out, long W, long H, long D, long degree,
                                 int unused);
// Vector form with 8 lanes when lanes == 8, else 4. Lanes the processor cannot
// run fall back (8 -> 4 without AVX2+FMA, to the generic form without SSE4.1).
int SamplesToCoefficients_3D_SSE4_AVX(Tom_Real ***in, Tom_Real ***out, long W, long H, long D,
                                      long degree, int lanes);

// ------------------------------------------------------------ evaluation

// Generic evaluator; 0 for a degree outside 2..20, a null c, an empty volume
// and positions beyond one reflection.
Tom_Real InterpolatedValue_3D(Tom_Real ***coefficients, long W, long H, long D, long degree, Tom_Real x,
                              Tom_Real y, Tom_Real z);

// Stores the evaluator for this degree on this processor in *out (degree 3 and
// 7 get a vector variant with SSE4.1, the FMA form with AVX2 and FMA), after
// its initialising call for W x H x D.
void SetFunction_InterpolatedValue_3D(int degree, long W, long H, long D, BSplineEval3D *out);

// The three functions for three-component volumes: the degree-3 vector set
// with SSE4.1, the generic set otherwise.
void SetFunctions_Extrapolate_Vel_BSpline(int degree, BSplineInt1Duvw *outInt1D,
                                          BSplinePreInt2Dzuvw *outPreInt, BSplineWeights *outWeights);

struct BSplineEval3DEntry {
    int degree;  // 0: any degree
    BSplineEval3D function;
    int isaNeeds;  // FLAG_* bits of foundation/all_deall.h
    const char *name;
};
// Scanned in order, first match wins; the last entry is the generic evaluator.
extern const BSplineEval3DEntry kBSplineEval3DTable[];
extern const int kBSplineEval3DCount;

// ------------------------------------------------------------ pre-interpolation
// The caller supplies the weights at the fractions of its origins. Origins
// follow the parity rule of coeff.h and are clamped per axis (below -n -> 0,
// above E+n -> E-1); window indexes outside the volume are folded by the mirror
// continuation (as often as needed, so small volumes are read safely); there
// is no zero case. ix, iy, iz are scratch arrays of degree+1 entries. A degree
// outside 2..20 writes nothing.

// part[j] = sum_k wx[k] sum_l wz[l] c[y0+j][x0+k][z0+l], j = 0..degree.
void BS_PreInt2D(Tom_Real ***coefficients, long W, long H, long D, Tom_Real *part, const Tom_Real *wx,
                 Tom_Real x, Tom_Real y, Tom_Real z, const Tom_Real *wz, long *ix, long *iy, long *iz,
                 long degree);
// sum a[k] b[k], k = 0..degree; 0 for a degree outside 2..20.
Tom_Real BS_Int1D(const Tom_Real *a, const Tom_Real *b, long degree);
// pu[j] = sum_i wy[i] sum_k wx[k] u[y0+i][x0+k][z0+j], likewise pv, pw.
void BS_PreInt2Dz_uvw(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, long W, long H, long D, Tom_Real x,
                      Tom_Real y, Tom_Real z, Tom_Real *pu, Tom_Real *pv, Tom_Real *pw,
                      const Tom_Real *wx, const Tom_Real *wy, long *ix, long *iy, long *iz,
                      long degree);
// *ou = sum pu[k] weights[k] (likewise ov, ow); three zeros for a degree
// outside 2..20.
void BS_Int1D_uvw(const Tom_Real *pu, const Tom_Real *pv, const Tom_Real *pw, const Tom_Real *weights,
                  Tom_Real *ou, Tom_Real *ov, Tom_Real *ow, long degree);

// ------------------------------------------------------------ displacement volumes

// Prefilters three H x W x D volumes in place (note: H before W), in the order
// u, v, w; -1 at the first failure (later volumes untouched), else 0.
int InitSpost_BSpline(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, int H, int W, int D, int degree);
// The dispatched evaluator's value at (x, y, z) (note: W before H).
Tom_Real Spost_BSpline1(Tom_Real ***coefficients, int W, int H, int D, int degree, Tom_Real x,
                        Tom_Real y, Tom_Real z);
