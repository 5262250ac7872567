// Image resampling kernels: out[i][j] = source at the displaced position
// (row i + ey, column j + ex) with ex = scale*dx[i][j] (+ dx0[i][j]) and
// ey = scale*dy[i][j] (+ dy0[i][j]); the dx0/dy0 terms are added only when dx0
// is not NULL. One kernel per ImageInterpScheme family, looked up in the
// image-scheme table kImageSchemeTable (which also says how the windows of
// each scheme move), and the preparation of the coefficient images that the
// shifted-linear and B-spline kernels read.
//
// Arguments (every kernel, in this order)
//   rows, cols     output size (also the size of dx, dy, dx0, dy0)
//   out            output matrix, every element [0..rows-1][0..cols-1] written;
//                  never the source matrix
//   in             source image (inRows x inCols); for Dist_Linear and the
//                  B-spline kernels the coefficient image from InitDist_*
//   fill           value of every source pixel outside the source (absent in
//                  Dist_Linear, Dist_BSpline, Dist_BSplineA)
//   scale          factor of dx, dy (-0.5 / +0.5 for the two images of a PIV
//                  iteration, 1 for rectification)
//   progress       fptrOut or NULL; called with code 1 and a NULL state from
//                  the calling thread only, its result ignored: once with 0
//                  before the loop of a parallel kernel, at every row
//                  (value row/rows) of a serial kernel and of
//                  Dist_BiCubicMatLab's calling thread
//   extra          patch size N (Dist_SincFo2), half-width n (Dist_Sinc2),
//                  spline degree (Dist_BSpline, Dist_BSplineA)
// Matrices are indexed [row][column] through their row pointers (padded FFT
// matrices are fine); positions in pixels, pixel centres at whole numbers.
//
// Border rules
//   Interpolating kernels: source pixels outside the source read as fill.
//   Dist_Linear: coefficient indexes clamp to the matrix (the prefilter's own
//   continuation c[-1] = c[0]), so zero displacement returns the source exactly
//   and positions beyond the border continue the edge coefficients.
//   B-spline kernels: the evaluator's mirror folding, 0 beyond one reflection.
//   A displacement that is not finite or exceeds 1e8 pixels is outside: the
//   pixel takes the fill (0 for Dist_Linear and the B-spline kernels).
//
// Results: 0. Dist_SincFo2 returns -1 (output filled with fill) when N is
// outside 2..20 or its patch buffer, tables or plan cannot be made.
// rows or cols <= 0: nothing written, no progress call, 0.
//
// Threads: the parallel kernels (Dist_Quad4Simplessi, Dist_BiLin,
// Dist_BiCubicMatLab, Dist_BiCubic, Dist_Linear, Dist_BSplineA, Dist_BSpline
// over rows) open one OpenMP region with a static schedule; the
// others run on the calling thread. No kernel keeps state: any number of
// threads may resample at once. Dist_SincFo2 creates and destroys its FFT plan
// under the FFT planning lock (FFT3Tomo.h) and executes it outside it.
//
// References: cubic convolution, R. Keys, IEEE Trans. ASSP 29(6), 1981;
// shifted linear, T. Blu, P. Thevenaz, M. Unser, IEEE Trans. IP 13(5), 2004;
// B-splines, M. Unser, IEEE Signal Processing Magazine 16(6), 1999.
#pragma once

#include "foundation/TomTypes.h"  // Tom_Real, fptrOut

// ------------------------------------------------------------ kernels

// Twelve points around the 2x2 cell (quadratic along both axes); code 1.
int Dist_Quad4Simplessi(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                        float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                        Tom_Real **dy0, fptrOut progress);
// 3x3 Lagrange quadratic around the nearest pixel; serial; code 2.
int Dist_BiQuad(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                Tom_Real **dy0, fptrOut progress);
// Bilinear; code 5.
int Dist_BiLin(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
               float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
               Tom_Real **dy0, fptrOut progress);
// Cubic convolution a = -0.5 on 4x4; code 6.
int Dist_BiCubicMatLab(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                       float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                       Tom_Real **dy0, fptrOut progress);
// Cubic Lagrange on the nodes -1..2; code 7.
int Dist_BiCubic(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                 float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                 Tom_Real **dy0, fptrOut progress);
// Shifted linear on a coefficient image from InitDist_Linear; code 10.
int Dist_Linear(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                fptrOut progress);
// Fourier interpolation of the N x N patch around the position; serial;
// codes 22..40 (N = code - 20).
int Dist_SincFo2(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                 float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                 Tom_Real **dy0, fptrOut progress, int N);
// Normalised sinc on 2n x 2n taps; serial; codes 41..50 (n = code - 40).
int Dist_Sinc2(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
               float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
               Tom_Real **dy0, fptrOut progress, int n);
// B-spline of the given degree on a coefficient image from InitDist_BSpline;
// codes 52..70 (degree = code - 50). Each row is evaluated by the row form of
// the dispatched evaluator (coeff.h): the values of Dist_BSplineA, bit for
// bit, without a call per pixel.
int Dist_BSpline(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                 float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                 fptrOut progress, int degree);
// Both images of a symmetric PIV iteration in one parallel region: outA from
// coefA with scale -0.5 and outB from coefB with +0.5 along dx, dy (no dx0,
// dy0), each the values of Dist_BSpline bit for bit. When moments is not NULL
// (5 * rows doubles), row i leaves the sums over its columns (in double, in
// an order fixed by the row length) of A, B, A*A, B*B and A*B at
// moments[5 i .. 5 i + 4]. Reports progress as
// the two Dist_BSpline calls would (twice). Returns 0.
int Dist_BSplinePair(int rows, int cols, Tom_Real **outA, Tom_Real **coefA, Tom_Real **outB,
                     Tom_Real **coefB, int inRows, int inCols, Tom_Real **dx, Tom_Real **dy,
                     fptrOut progress, int degree, double *moments);
// The same with the threads split over rows (no scheme code).
int Dist_BSplineA(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                  float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                  fptrOut progress, int degree);

// ------------------------------------------------------------ coefficients

// Copies rows*cols contiguous values from image[0] to coeff[0] (caller-owned,
// same size, contiguous rows) and prefilters them in place. Result of
// SamplesToCoefficients: 0, -1 memory, -2 degree outside 2..20; -1 for NULL
// matrices. Rebuild whenever the image or the degree changes.
int InitDist_BSpline(int rows, int cols, Tom_Real **coeff, Tom_Real **image, int degree);
// The same for the shifted-linear coefficients (SamplesToCoefficientsLinear).
int InitDist_Linear(int rows, int cols, Tom_Real **coeff, Tom_Real **image);

// ------------------------------------------------------------ image schemes

// Uniform call form of the kernels: every kernel's argument list with the fill
// and the extra int always present (ignored where the kernel has none).
typedef int (*DistKernelFn)(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows,
                            int inCols, float fill, float scale, Tom_Real **dx, Tom_Real **dy,
                            Tom_Real **dx0, Tom_Real **dy0, fptrOut progress, int extra);
// Form of a kernel that resamples both images of a symmetric PIV iteration
// at once (Dist_BSplinePair).
typedef int (*DistPairFn)(int rows, int cols, Tom_Real **outA, Tom_Real **inA, Tom_Real **outB,
                          Tom_Real **inB, int inRows, int inCols, Tom_Real **dx, Tom_Real **dy,
                          fptrOut progress, int extra, double *moments);
// Uniform call form of the coefficient preparation (InitDist_*).
typedef int (*DistPrepareFn)(int rows, int cols, Tom_Real **coeff, Tom_Real **image, int extra);

// How the windows of a pass follow the predictor under a scheme.
enum ImageSchemeWindows {
    kWindowsDeform = 0,   // the images are resampled; the windows stay on the grid
    kWindowsFixed,        // nothing moves (scheme 0)
    kWindowsShiftHalves,  // A and B move by half the predictor, rounded, in
                          // opposite directions (scheme 3)
    kWindowsShiftB        // B moves by the rounded predictor (scheme 4)
};

// One row per ImageInterpScheme family; a code in no row is not an image
// scheme. This table is the one place that knows what a code does.
struct ImageSchemeEntry {
    int codeFirst;            // codes codeFirst..codeLast
    int codeLast;
    DistKernelFn function;    // resampling kernel; NULL when nothing is resampled
    int isaNeeds;             // FLAG_* bits the entry needs (0: any processor)
    const char *name;         // kernel name ("" without kernel)
    DistPrepareFn prepare;    // builds the coefficient image the kernel reads
                              // instead of the source; NULL: reads the source
    int extraBase;            // extra = code - extraBase (0: no extra argument)
    ImageSchemeWindows windows;
    DistPairFn pair;          // both images of an iteration in one region, with
                              // the sums of the correlation coefficient; NULL:
                              // the kernel image by image
};
extern const ImageSchemeEntry kImageSchemeTable[];
extern const int kImageSchemeCount;

// Row of an ImageInterpScheme code; NULL when the code is not an image scheme
// (8, 9, 11..21, 51, above 70, negative).
const ImageSchemeEntry *FindImageScheme(int code);
// Row of a code that has a resampling kernel; NULL for every other code
// (0, 3, 4 and the codes that are not image schemes).
const ImageSchemeEntry *FindDistKernel(int code);

// Traits of a code, false/0 for codes outside the table.
inline bool ImageSchemeValid(int code) { return FindImageScheme(code) != nullptr; }
// Windows moved (or kept) instead of deformed images: 0, 3, 4.
inline bool ImageSchemeShiftsWindows(int code) {
    const ImageSchemeEntry *e = FindImageScheme(code);
    return e && e->windows != kWindowsDeform;
}
// Moved by whole pixels from a per-vector predictor: 3, 4.
inline bool ImageSchemeIntegerShift(int code) {
    const ImageSchemeEntry *e = FindImageScheme(code);
    return e && (e->windows == kWindowsShiftHalves || e->windows == kWindowsShiftB);
}
// The kernel reads coefficient images (10, 52..70).
inline bool ImageSchemeReadsCoeff(int code) {
    const ImageSchemeEntry *e = FindImageScheme(code);
    return e && e->prepare;
}
// Prepares coeff from image for code; 0 (nothing to do for a code whose kernel
// reads the source), else the InitDist_* result.
int ImageSchemePrepare(int code, int rows, int cols, Tom_Real **coeff, Tom_Real **image);

// Whole-pixel window shifts of the integer-shift schemes for the predictor
// (pu, pv) of one vector: window A moves by (ax, ay), window B by (bx, by)
// pixels; the correction adds (bx - ax, by - ay) back to the measured
// displacement. Kinds other than the two shift kinds: all zero. Halves round
// as floor(p/2 + 1/2), whole shifts as floor(p + 1/2), in double.
struct WindowShift {
    int ax, ay, bx, by;
};
WindowShift ImageSchemeWindowShift(ImageSchemeWindows kind, double pu, double pv);
