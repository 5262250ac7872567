// Resampling kernels on small neighbourhoods (quadratic, bilinear, cubic,
// shifted linear, B-spline), the coefficient preparation and the dispatch
// table. The Fourier-patch and sinc kernels are in distorte_sinc.cpp.
#include "foundation/ParTeam.h"
#include "kernels/distorte.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/coeff_linear.h"
#include "kernels/distorte_base.h"

namespace {

// Runs pixel(i, j) -> value over every output pixel, rows split statically
// over the threads, after the one progress report of the parallel kernels.
template <class Pixel>
void distParallelRows(int rows, int cols, Tom_Real **out, fptrOut progress, const Pixel &pixel) {
    // Callers reach this only after distEmpty, so rows > 0 and the single report carries 0. No
    // thread inside the region reports, so the callback runs on the calling thread only.
    if (progress) progress(0.0f / static_cast<float>(rows), 1, nullptr);
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(rows) * cols, kParPixelsPerThread))
    // With a static schedule each thread takes one contiguous block of rows. The pixel count is
    // formed in long so that rows * cols cannot overflow int before it sizes the team. Each call
    // of pixel writes only its own element, so the rows need no synchronisation.
    for (int i = 0; i < rows; ++i) {
        Tom_Real *o = out[i];
        for (int j = 0; j < cols; ++j) o[j] = pixel(i, j);
    }
}

inline bool distEmpty(int rows, int cols, Tom_Real **out, Tom_Real **in) {
    // True for a non-positive size or a NULL output or source matrix; each kernel then returns 0
    // before any write or progress report.
    return rows <= 0 || cols <= 0 || !out || !in;
}

// Per-axis cubic Lagrange weights on the nodes -1, 0, 1, 2.
inline void cubicLagrange(float t, float w[4]) {
    // The Lagrange basis on the nodes -1, 0, 1, 2 evaluated at t, where 0.5 * third forms 1/6. At
    // t = 0 the weights are {0, 1, 0, 0}, so the node pixel itself is returned. At t = 0.5 they
    // are {-0.0625, 0.5625, 0.5625, -0.0625}, which sum to 1.
    const float third = 0.33333334f;
    w[0] = -t * (1.0f - t) * (2.0f - t) * 0.5f * third;
    w[1] = (1.0f - t * t) * (2.0f - t) * 0.5f;
    w[2] = t * (1.0f + t) * (2.0f - t) * 0.5f;
    w[3] = -t * (1.0f - t * t) * 0.5f * third;
}

// Unnormalised cubic-convolution weights (a = -0.5; the 0.5 of each axis is
// the final 0.25).
inline void cubicKeys(float t, float w[4]) {
    // These are twice the Keys weights. At t = 0 they are {0, 2, 0, 0}, and at t = 0.5 they are
    // {-0.125, 1.125, 1.125, -0.125}; each set sums to 2. The 4x4 product of two axes therefore
    // sums to 4, and the caller's 0.25 brings it back to 1.
    w[0] = ((2.0f - t) * t - 1.0f) * t;
    w[1] = (3.0f * t - 5.0f) * t * t + 2.0f;
    w[2] = ((4.0f - 3.0f * t) * t + 1.0f) * t;
    w[3] = (t - 1.0f) * t * t;
}

// Sum of wr[a] * wc[b] * v(r-1+a, c-1+b) over a 4x4 neighbourhood.
inline float sum4x4(const DistSrc &v, long r, long c, const float wr[4], const float wc[4]) {
    float s = 0.0f;
    // When all sixteen pixels lie in the source, the rows are read straight through their
    // pointers. Otherwise every read goes through v, which yields the fill outside the source.
    // Both branches form each row's sum with wc first, weight it by wr[a], and add the rows in the
    // same order.
    if (v.inside(r - 1, r + 2, c - 1, c + 2)) {
        for (int a = 0; a < 4; ++a) {
            const Tom_Real *row = v.in[r - 1 + a] + (c - 1);
            s += wr[a] * (wc[0] * row[0] + wc[1] * row[1] + wc[2] * row[2] + wc[3] * row[3]);
        }
    } else {
        for (int a = 0; a < 4; ++a) {
            float h = 0.0f;
            for (int b = 0; b < 4; ++b) h += wc[b] * v(r - 1 + a, c - 1 + b);
            s += wr[a] * h;
        }
    }
    return s;
}

// Clamped read of the shifted-linear coefficients.
inline float coeffClamp(Tom_Real **c, long H, long W, long r, long col) {
    // Indexes clamp into 0..H-1 and 0..W-1, so r = -1 reads row 0 and r = H reads row H-1. The
    // caller guarantees H, W >= 1; without that, H - 1 would be -1.
    r = r < 0 ? 0 : (r >= H ? H - 1 : r);
    col = col < 0 ? 0 : (col >= W ? W - 1 : col);
    return c[r][col];
}

// Adapters to the table's uniform call form.
int tabLinear(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols, float,
              float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
              fptrOut progress, int) {
    // The fill and extra arguments are dropped: the shifted-linear kernel has neither and returns
    // 0 for rejected displacements.
    return Dist_Linear(rows, cols, out, in, inRows, inCols, scale, dx, dy, dx0, dy0, progress);
}
int tabBSpline(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols, float,
               float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
               fptrOut progress, int degree) {
    // Extra is passed on as the spline degree. Fill is dropped because the B-spline kernels give 0
    // for rejected displacements.
    return Dist_BSpline(rows, cols, out, in, inRows, inCols, scale, dx, dy, dx0, dy0, progress,
                        degree);
}
// Defines tab_<kernel> for each kernel that takes a fill but no extra argument; the extra int of
// the uniform form is ignored.
#define DIST_NOEXTRA(name)                                                                      \
    int tab_##name(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,   \
                   float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,       \
                   Tom_Real **dy0, fptrOut progress, int) {                                     \
        return name(rows, cols, out, in, inRows, inCols, fill, scale, dx, dy, dx0, dy0,         \
                    progress);                                                                  \
    }
DIST_NOEXTRA(Dist_Quad4Simplessi)
DIST_NOEXTRA(Dist_BiQuad)
DIST_NOEXTRA(Dist_BiLin)
DIST_NOEXTRA(Dist_BiCubicMatLab)
DIST_NOEXTRA(Dist_BiCubic)
#undef DIST_NOEXTRA

int prepLinear(int rows, int cols, Tom_Real **coeff, Tom_Real **image, int) {
    // The extra argument is ignored because the shifted-linear prefilter has no degree.
    return InitDist_Linear(rows, cols, coeff, image);
}
int prepBSpline(int rows, int cols, Tom_Real **coeff, Tom_Real **image, int degree) {
    return InitDist_BSpline(rows, cols, coeff, image, degree);
}

}  // namespace

// Rows are searched in order, and their code ranges do not overlap. Codes 0, 3 and 4 have no
// kernel, because the windows are kept or moved instead. For ranged rows, extra = code -
// extraBase: code 22 gives N = 2, code 41 gives n = 1, code 55 gives degree 5. Rows that omit the
// last member get a NULL pair by aggregate initialisation, so only the B-spline row has a pair
// kernel. isaNeeds is 0 in every row.
const ImageSchemeEntry kImageSchemeTable[] = {
    {0, 0, nullptr, 0, "", nullptr, 0, kWindowsFixed},
    {1, 1, tab_Dist_Quad4Simplessi, 0, "Dist_Quad4Simplessi", nullptr, 0, kWindowsDeform},
    {2, 2, tab_Dist_BiQuad, 0, "Dist_BiQuad", nullptr, 0, kWindowsDeform},
    {3, 3, nullptr, 0, "", nullptr, 0, kWindowsShiftHalves},
    {4, 4, nullptr, 0, "", nullptr, 0, kWindowsShiftB},
    {5, 5, tab_Dist_BiLin, 0, "Dist_BiLin", nullptr, 0, kWindowsDeform},
    {6, 6, tab_Dist_BiCubicMatLab, 0, "Dist_BiCubicMatLab", nullptr, 0, kWindowsDeform},
    {7, 7, tab_Dist_BiCubic, 0, "Dist_BiCubic", nullptr, 0, kWindowsDeform},
    {10, 10, tabLinear, 0, "Dist_Linear", prepLinear, 0, kWindowsDeform},
    {22, 40, Dist_SincFo2, 0, "Dist_SincFo2", nullptr, 20, kWindowsDeform},
    {41, 50, Dist_Sinc2, 0, "Dist_Sinc2", nullptr, 40, kWindowsDeform},
    {52, 70, tabBSpline, 0, "Dist_BSpline", prepBSpline, 50, kWindowsDeform, Dist_BSplinePair},
};
// Computed from the array size, so adding a row needs no other change.
const int kImageSchemeCount = sizeof(kImageSchemeTable) / sizeof(kImageSchemeTable[0]);

const ImageSchemeEntry *FindImageScheme(int code) {
    // Returns the first row whose range contains code. A code in a gap, such as 8 or 51 (between
    // 50 and 52), falls through to NULL.
    for (int k = 0; k < kImageSchemeCount; ++k)
        if (code >= kImageSchemeTable[k].codeFirst && code <= kImageSchemeTable[k].codeLast)
            return &kImageSchemeTable[k];
    return nullptr;
}

const ImageSchemeEntry *FindDistKernel(int code) {
    const ImageSchemeEntry *e = FindImageScheme(code);
    // Keeps only rows that have a kernel, so 0, 3 and 4 give NULL just like unknown codes.
    return e && e->function ? e : nullptr;
}

int ImageSchemePrepare(int code, int rows, int cols, Tom_Real **coeff, Tom_Real **image) {
    const ImageSchemeEntry *e = FindImageScheme(code);
    // Unknown codes, and codes whose kernel reads the source, return 0 without touching coeff.
    if (!e || !e->prepare) return 0;
    // With extraBase 50, code 55 passes degree 5. Code 10 has extraBase 0 and passes 0, which
    // prepLinear ignores.
    return e->prepare(rows, cols, coeff, image, e->extraBase ? code - e->extraBase : 0);
}

WindowShift ImageSchemeWindowShift(ImageSchemeWindows kind, double pu, double pv) {
    WindowShift s{0, 0, 0, 0};
    if (kind == kWindowsShiftHalves) {
        // floor(x + 0.5) in double rounds halves upward. pu = 3 gives bx = floor(2.0) = 2 and ax =
        // -2, a total of 4. pu = -3 gives bx = floor(-1.0) = -1 and ax = 1, a total of -2.
        s.bx = static_cast<int>(std::floor(pu / 2.0 + 0.5));
        s.by = static_cast<int>(std::floor(pv / 2.0 + 0.5));
        s.ax = -s.bx;
        s.ay = -s.by;
    } else if (kind == kWindowsShiftB) {
        // Only B moves and A stays: pu = 2.5 gives bx = 3, and pu = -2.5 gives bx = -2.
        s.bx = static_cast<int>(std::floor(pu + 0.5));
        s.by = static_cast<int>(std::floor(pv + 0.5));
    }
    return s;
}

// ------------------------------------------------------------ kernels

int Dist_BiLin(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
               float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
               Tom_Real **dy0, fptrOut progress) {
    if (distEmpty(rows, cols, out, in)) return 0;
    const DistSrc v{in, inRows, inCols, fill};
    distParallelRows(rows, cols, out, progress, [&](int i, int j) -> float {
        float ex, ey, p, q;
        // distDisp forms ex, ey from dx, dy, plus dx0, dy0 when dx0 is present. A displacement
        // that distDispOK rejects gives this pixel the fill.
        distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
        if (!distDispOK(ex) || !distDispOK(ey)) return fill;
        // distBaseF splits each displacement into a whole-pixel offset, added to the index, and
        // the fraction p (columns) or q (rows) that weights the next pixel.
        const long c = j + distBaseF(ex, &p);
        const long r = i + distBaseF(ey, &q);
        float A, B, C, D;
        // The four neighbours are read directly when the 2x2 cell lies in the source, otherwise
        // through v, which yields the fill for pixels outside.
        if (v.inside(r, r + 1, c, c + 1)) {
            A = in[r][c];
            B = in[r][c + 1];
            C = in[r + 1][c];
            D = in[r + 1][c + 1];
        } else {
            A = v(r, c);
            B = v(r, c + 1);
            C = v(r + 1, c);
            D = v(r + 1, c + 1);
        }
        // Bilinear blend: p = 0.25 and q = 0.5 give the weights 0.375, 0.125, 0.375 and 0.125 for
        // A, B, C and D.
        return (1.0f - p) * (1.0f - q) * A + p * (1.0f - q) * B + (1.0f - p) * q * C + p * q * D;
    });
    return 0;
}

int Dist_Quad4Simplessi(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                        float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                        Tom_Real **dy0, fptrOut progress) {
    if (distEmpty(rows, cols, out, in)) return 0;
    const DistSrc v{in, inRows, inCols, fill};
    distParallelRows(rows, cols, out, progress, [&](int i, int j) -> float {
        float ex, ey, p, q;
        distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
        if (!distDispOK(ex) || !distDispOK(ey)) return fill;
        const long c = j + distBaseF(ex, &p);
        const long r = i + distBaseF(ey, &q);
        // All twelve reads go through v, so each is bounds-checked and reads the fill outside.
        // A..D form the cell, Hs is the four pixels left and right of it, and Vs the four above
        // and below.
        const float A = v(r, c), B = v(r, c + 1), C = v(r + 1, c), D = v(r + 1, c + 1);
        const float Hs = v(r, c - 1) + v(r, c + 2) + v(r + 1, c - 1) + v(r + 1, c + 2);
        const float Vs = v(r - 1, c) + v(r - 1, c + 1) + v(r + 2, c) + v(r + 2, c + 1);
        const float p2 = p * p, q2 = q * q, pq = p * q;
        // At p = q = 0 only A's weight survives (0.125 * 8), returning A. At p = 1, q = 0 the A
        // weight 8 - 1 - 7 vanishes and B's 9 - 1 gives 8, returning B. The corners of the cell
        // are therefore reproduced.
        return 0.125f * ((p2 - p) * Hs + (q2 - q) * Vs +
                         (8.0f * pq - p2 - q2 + 8.0f - 7.0f * (p + q)) * A +
                         (9.0f * p + q - p2 - q2 - 8.0f * pq) * B +
                         (p + 9.0f * q - p2 - q2 - 8.0f * pq) * C +
                         (8.0f * pq - p2 - q2 + p + q) * D);
    });
    return 0;
}

int Dist_BiQuad(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                Tom_Real **dy0, fptrOut progress) {
    if (distEmpty(rows, cols, out, in)) return 0;
    const DistSrc v{in, inRows, inCols, fill};
    // Serial over rows: the calling thread reports i/rows before each row.
    for (int i = 0; i < rows; ++i) {
        if (progress) progress(static_cast<float>(i) / static_cast<float>(rows), 1, nullptr);
        for (int j = 0; j < cols; ++j) {
            float ex, ey, p, q;
            distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
            if (!distDispOK(ex) || !distDispOK(ey)) {
                out[i][j] = fill;
                continue;
            }
            // distBaseN gives the centre pixel of the 3x3 neighbourhood and the fractions p, q
            // measured from it.
            const long c = j + distBaseN(ex, &p);
            const long r = i + distBaseN(ey, &q);
            // Quadratic Lagrange weights on the nodes -1, 0, 1. At q = 0 they are {0, 1, 0}; at q
            // = 0.5 they are {-0.125, 0.75, 0.375}, which sum to 1.
            const float wr[3] = {(q * q - q) * 0.5f, 1.0f - q * q, (q * q + q) * 0.5f};
            const float wc[3] = {(p * p - p) * 0.5f, 1.0f - p * p, (p * p + p) * 0.5f};
            float s = 0.0f;
            for (int a = 0; a < 3; ++a) {
                float h = 0.0f;
                // Every read goes through v, so pixels outside the source contribute the fill.
                for (int b = 0; b < 3; ++b) h += wc[b] * v(r - 1 + a, c - 1 + b);
                s += wr[a] * h;
            }
            out[i][j] = s;
        }
    }
    return 0;
}

int Dist_BiCubic(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                 float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                 Tom_Real **dy0, fptrOut progress) {
    if (distEmpty(rows, cols, out, in)) return 0;
    const DistSrc v{in, inRows, inCols, fill};
    distParallelRows(rows, cols, out, progress, [&](int i, int j) -> float {
        float ex, ey, p, q;
        distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
        if (!distDispOK(ex) || !distDispOK(ey)) return fill;
        // distBaseT places node 0 of the four-node stencil, and the fractions feed the per-axis
        // weights. sum4x4 then covers rows r-1..r+2 and columns c-1..c+2.
        const long c = j + distBaseT(ex, &p);
        const long r = i + distBaseT(ey, &q);
        float wr[4], wc[4];
        cubicLagrange(q, wr);
        cubicLagrange(p, wc);
        return sum4x4(v, r, c, wr, wc);
    });
    return 0;
}

int Dist_BiCubicMatLab(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                       float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                       Tom_Real **dy0, fptrOut progress) {
    if (distEmpty(rows, cols, out, in)) return 0;
    const DistSrc v{in, inRows, inCols, fill};
    // One report of 0 before the region, as in the other parallel kernels.
    if (progress) progress(0.0f / static_cast<float>(rows), 1, nullptr);
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(rows) * cols, kParPixelsPerThread))
    // Under schedule(static), thread 0 (the thread that entered the region) takes the first block
    // of rows. Its reports therefore only cover the values of that first block and stop short of
    // 1.
    for (int i = 0; i < rows; ++i) {
        // Only the thread that called the kernel may report.
        if (progress && omp_get_thread_num() == 0)
            progress(static_cast<float>(i) / static_cast<float>(rows), 1, nullptr);
        for (int j = 0; j < cols; ++j) {
            float ex, ey, p, q;
            distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
            if (!distDispOK(ex) || !distDispOK(ey)) {
                out[i][j] = fill;
                continue;
            }
            const long c = j + distBaseT(ex, &p);
            const long r = i + distBaseT(ey, &q);
            float wr[4], wc[4];
            cubicKeys(q, wr);
            cubicKeys(p, wc);
            // The 0.25 undoes the factor 2 of each axis in cubicKeys.
            out[i][j] = 0.25f * sum4x4(v, r, c, wr, wc);
        }
    }
    return 0;
}

int Dist_Linear(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                fptrOut progress) {
    if (distEmpty(rows, cols, out, coeff)) return 0;
    const long H = inRows, W = inCols;
    // Positions are shifted by -tau before being split into base and fraction.
    const float tau = kShiftLinearTau;
    distParallelRows(rows, cols, out, progress, [&](int i, int j) -> float {
        float ex, ey, p, q;
        distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
        // Rejected displacements give 0, not a fill. An empty coefficient image also gives 0,
        // because coeffClamp needs H, W >= 1.
        if (!distDispOK(ex) || !distDispOK(ey) || H < 1 || W < 1) return 0.0f;
        const long c = j + distBaseF(ex - tau, &p);
        const long r = i + distBaseF(ey - tau, &q);
        float A, B, C, D;
        // Reads are direct when the 2x2 cell lies inside. Otherwise each index clamps, so beyond
        // the border the edge coefficients continue.
        if (r >= 0 && r + 1 < H && c >= 0 && c + 1 < W) {
            A = coeff[r][c];
            B = coeff[r][c + 1];
            C = coeff[r + 1][c];
            D = coeff[r + 1][c + 1];
        } else {
            A = coeffClamp(coeff, H, W, r, c);
            B = coeffClamp(coeff, H, W, r, c + 1);
            C = coeffClamp(coeff, H, W, r + 1, c);
            D = coeffClamp(coeff, H, W, r + 1, c + 1);
        }
        return (1.0f - p) * (1.0f - q) * A + p * (1.0f - q) * B + (1.0f - p) * q * C + p * q * D;
    });
    return 0;
}

namespace {

// Row i of a B-spline resampling: positions formed here (with the
// displacement arithmetic of Dist_BSplineA) into xs, ys (cols each) and
// evaluated by the row form of the evaluator, which keeps the evaluator's
// operations per sample but makes no call per pixel. A displacement outside
// the accepted range gives a NaN position, which every evaluator turns into
// the 0 of such pixels. Without a row buffer or a row form: one evaluator call
// per pixel.
void bsplineRow(int i, int cols, Tom_Real *o, const Tom_Real *c0, int inRows, int inCols,
                float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                BSplineEval2D eval, BSplineRow2D rowEval, int degree, float *xs, float *ys) {
    const Tom_Real *rdx = dx[i], *rdy = dy[i];
    // dy0 is tested through dx0: the second terms are used only when dx0 is not NULL.
    const Tom_Real *rdx0 = dx0 ? dx0[i] : nullptr, *rdy0 = dx0 ? dy0[i] : nullptr;
    const float fi = static_cast<float>(i);
    // Fallback when this thread's row buffer could not be allocated or the evaluator has no row
    // form. It makes one evaluator call per pixel at (j + ex, i + ey) and gives 0 when the
    // displacement is rejected.
    if (!xs || !rowEval) {
        for (int j = 0; j < cols; ++j) {
            float ex, ey;
            distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
            o[j] = (distDispOK(ex) && distDispOK(ey))
                       ? eval(c0, inCols, inRows, degree, ex + static_cast<float>(j), ey + fi)
                       : 0.0f;
        }
        return;
    }
    const float invalid = std::numeric_limits<float>::quiet_NaN();
    int j = 0;
#if defined(__SSE2__)
    // The same products, sums and tests per pixel, four at a time.
    {
        // Lane k of a group handles column j + k. vj carries the integer columns and is converted
        // to float per group, which matches the scalar tail's conversion.
        const __m128 vs = _mm_set1_ps(scale), vi = _mm_set1_ps(fi);
        const __m128 lo = _mm_set1_ps(-kDistMaxDisp), hi = _mm_set1_ps(kDistMaxDisp);
        const __m128 vnan = _mm_set1_ps(invalid);
        const __m128i four = _mm_set1_epi32(4);
        __m128i vj = _mm_setr_epi32(0, 1, 2, 3);  // converted like static_cast<float>(j)
        // Whole groups of four: with cols = 10, columns 0..7 are handled here and columns 8 and 9
        // in the scalar loop below.
        for (; j + 4 <= cols; j += 4) {
            // Loads are unaligned because the displacement rows need not be 16-byte aligned. The
            // product and the optional add match the scalar loop's, in the same order.
            __m128 ex = _mm_mul_ps(vs, _mm_loadu_ps(rdx + j));
            __m128 ey = _mm_mul_ps(vs, _mm_loadu_ps(rdy + j));
            if (rdx0) {
                ex = _mm_add_ps(ex, _mm_loadu_ps(rdx0 + j));
                ey = _mm_add_ps(ey, _mm_loadu_ps(rdy0 + j));
            }
            // Both strict comparisons are false for NaN. A NaN displacement, like an infinite one
            // or one beyond kDistMaxDisp, therefore clears the lane's mask.
            const __m128 ok =
                _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(ex, lo), _mm_cmplt_ps(ex, hi)),
                           _mm_and_ps(_mm_cmpgt_ps(ey, lo), _mm_cmplt_ps(ey, hi)));
            const __m128 x = _mm_add_ps(ex, _mm_cvtepi32_ps(vj)), y = _mm_add_ps(ey, vi);
            // Bitwise select: lanes with the mask set keep the position, and the others become
            // NaN.
            _mm_storeu_ps(xs + j, _mm_or_ps(_mm_and_ps(ok, x), _mm_andnot_ps(ok, vnan)));
            _mm_storeu_ps(ys + j, _mm_or_ps(_mm_and_ps(ok, y), _mm_andnot_ps(ok, vnan)));
            vj = _mm_add_epi32(vj, four);
        }
    }
#endif
    // Scalar tail, or the whole row when SSE2 is absent.
    for (; j < cols; ++j) {
        float ex = scale * rdx[j];
        float ey = scale * rdy[j];
        if (rdx0) {
            ex += rdx0[j];
            ey += rdy0[j];
        }
        const bool ok = distDispOK(ex) && distDispOK(ey);
        xs[j] = ok ? ex + static_cast<float>(j) : invalid;
        ys[j] = ok ? ey + fi : invalid;
    }
    // One call evaluates all cols positions of the row into o.
    rowEval(c0, inCols, inRows, degree, xs, ys, cols, o);
}

// Sums of one row pair (see DistPairFn): four interleaved partial sums per
// quantity (columns j = 0, 1, 2, 3 mod 4), added as (s0 + s1) + (s2 + s3),
// then the remaining columns in order. Fixed by the row length alone.
void rowMoments(const Tom_Real *a, const Tom_Real *b, int cols, double *m) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int j = 0;
#if defined(__SSE2__)
    {
        // acc[k][0] holds columns 0 and 1 mod 4 (the low two floats) and acc[k][1] columns 2 and
        // 3, for the five quantities in the order of m.
        __m128d acc[5][2];
        for (auto &q : acc) q[0] = q[1] = _mm_setzero_pd();
        for (; j + 4 <= cols; j += 4) {
            const __m128 x = _mm_loadu_ps(a + j), y = _mm_loadu_ps(b + j);
            // Each float is widened to double before squaring or multiplying, so every product is
            // formed in double.
            const __m128d xl = _mm_cvtps_pd(x), xh = _mm_cvtps_pd(_mm_movehl_ps(x, x));
            const __m128d yl = _mm_cvtps_pd(y), yh = _mm_cvtps_pd(_mm_movehl_ps(y, y));
            acc[0][0] = _mm_add_pd(acc[0][0], xl), acc[0][1] = _mm_add_pd(acc[0][1], xh);
            acc[1][0] = _mm_add_pd(acc[1][0], yl), acc[1][1] = _mm_add_pd(acc[1][1], yh);
            acc[2][0] = _mm_add_pd(acc[2][0], _mm_mul_pd(xl, xl));
            acc[2][1] = _mm_add_pd(acc[2][1], _mm_mul_pd(xh, xh));
            acc[3][0] = _mm_add_pd(acc[3][0], _mm_mul_pd(yl, yl));
            acc[3][1] = _mm_add_pd(acc[3][1], _mm_mul_pd(yh, yh));
            acc[4][0] = _mm_add_pd(acc[4][0], _mm_mul_pd(xl, yl));
            acc[4][1] = _mm_add_pd(acc[4][1], _mm_mul_pd(xh, yh));
        }
        double t[5];
        for (int k = 0; k < 5; ++k) {
            double lo[2], hi[2];
            _mm_storeu_pd(lo, acc[k][0]);
            _mm_storeu_pd(hi, acc[k][1]);
            // Gives (s0 + s1) + (s2 + s3) for each quantity; the tail below then adds onto these.
            t[k] = (lo[0] + lo[1]) + (hi[0] + hi[1]);
        }
        sa = t[0], sb = t[1], saa = t[2], sbb = t[3], sab = t[4];
    }
#endif
    // Adds the columns after the last full group of four, in order. Without SSE2 this loop takes
    // every column.
    for (; j < cols; ++j) {
        const double x = a[j], y = b[j];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    // m[0..4] = sum of A, sum of B, sum of A*A, sum of B*B, sum of A*B.
    m[0] = sa, m[1] = sb, m[2] = saa, m[3] = sbb, m[4] = sab;
}

}  // namespace

int Dist_BSpline(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                 float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                 fptrOut progress, int degree) {
    if (distEmpty(rows, cols, out, coeff)) return 0;
    // The evaluator is chosen once from the degree and the source size. Its row form may be
    // absent, in which case bsplineRow calls eval per pixel.
    const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, inCols, inRows);
    const BSplineRow2D rowEval = BSplineRowOf(eval);
    if (progress) progress(0.0f / static_cast<float>(rows), 1, nullptr);
    // The evaluator receives only coeff[0] with inCols and inRows, so the coefficient rows must be
    // contiguous, as InitDist_BSpline leaves them.
    const Tom_Real *c0 = coeff[0];
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(rows) * cols, kParPixelsPerThread))
    {
        // Each thread allocates its own buffer of 2 * cols floats, with xs as the first half and
        // ys as the second. If the allocation fails, xs and ys stay NULL and that thread's rows
        // take the per-pixel path.
        float *xs = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * cols * 2, 64));
        float *ys = xs ? xs + cols : nullptr;
        // Bands of rows handed out one at a time, as in the pair kernel below.
#pragma omp for schedule(dynamic, 8) nowait
        for (int i = 0; i < rows; ++i)
            bsplineRow(i, cols, out[i], c0, inRows, inCols, scale, dx, dy, dx0, dy0, eval, rowEval,
                       degree, xs, ys);
        // nowait lets a thread free its own buffer as soon as it runs out of rows; the end of the
        // region still waits for every thread.
        handmade_aligned_free(xs);
    }
    return 0;
}

int Dist_BSplinePair(int rows, int cols, Tom_Real **outA, Tom_Real **coefA, Tom_Real **outB,
                     Tom_Real **coefB, int inRows, int inCols, Tom_Real **dx, Tom_Real **dy,
                     fptrOut progress, int degree, double *moments) {
    // Both output/coefficient pairs must be non-empty; otherwise nothing is written and no
    // progress is reported.
    if (distEmpty(rows, cols, outA, coefA) || distEmpty(rows, cols, outB, coefB)) return 0;
    const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, inCols, inRows);
    const BSplineRow2D rowEval = BSplineRowOf(eval);
    // The reports of the two kernel calls this replaces.
    for (int k = 0; k < 2; ++k)
        if (progress) progress(0.0f / static_cast<float>(rows), 1, nullptr);
    const Tom_Real *a0 = coefA[0], *b0 = coefB[0];
    // A band of rows of both images by one thread, its sums taken while the
    // rows are still in its cache. Within the band, image A's rows, then B's:
    // consecutive rows of one image read mostly the same coefficient rows,
    // which alternating the images would push out of the first-level cache.
    constexpr int kBand = 8;
    // Ceiling division: rows = 20 gives 3 bands, covering rows 0-7, 8-15 and 16-19.
    const int bands = (rows + kBand - 1) / kBand;
    // The team of one image's kernel: on a small pair a larger team costs
    // more at its barrier than it saves, most of all on a busy machine.
    // Bands are handed out one at a time: rows whose displacement leaves the
    // image cost less than the others, and a thread the system deschedules
    // would otherwise hold its whole share back while the team waits. Every
    // row's values and sums depend on the row alone, whichever thread takes it.
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(rows) * cols, kParPixelsPerThread))
    {
        float *xs = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * cols * 2, 64));
        float *ys = xs ? xs + cols : nullptr;
#pragma omp for schedule(dynamic, 1) nowait
        for (int b = 0; b < bands; ++b) {
            // The last band stops at rows, so it may be shorter than kBand.
            const int i0 = b * kBand, i1 = i0 + kBand < rows ? i0 + kBand : rows;
            // A is sampled at -0.5 times the displacement and B at +0.5, with no dx0, dy0.
            for (int i = i0; i < i1; ++i)
                bsplineRow(i, cols, outA[i], a0, inRows, inCols, -0.5f, dx, dy, nullptr, nullptr,
                           eval, rowEval, degree, xs, ys);
            for (int i = i0; i < i1; ++i)
                bsplineRow(i, cols, outB[i], b0, inRows, inCols, 0.5f, dx, dy, nullptr, nullptr,
                           eval, rowEval, degree, xs, ys);
            // The sums read rows that this thread has just written within the band, so they need
            // no synchronisation. Row i's five sums go to moments[5 i], with the offset formed in
            // size_t.
            if (moments)
                for (int i = i0; i < i1; ++i)
                    rowMoments(outA[i], outB[i], cols, moments + 5 * static_cast<size_t>(i));
        }
        handmade_aligned_free(xs);
    }
    return 0;
}

int Dist_BSplineA(int rows, int cols, Tom_Real **out, Tom_Real **coeff, int inRows, int inCols,
                  float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0, Tom_Real **dy0,
                  fptrOut progress, int degree) {
    if (distEmpty(rows, cols, out, coeff)) return 0;
    const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, inCols, inRows);
    const Tom_Real *c0 = coeff[0];
    // Makes one evaluator call per pixel at the same positions as bsplineRow, over a static row
    // split. Rejected displacements give 0.
    distParallelRows(rows, cols, out, progress, [&](int i, int j) -> float {
        float ex, ey;
        distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
        if (!distDispOK(ex) || !distDispOK(ey)) return 0.0f;
        return eval(c0, inCols, inRows, degree, ex + static_cast<float>(j),
                    ey + static_cast<float>(i));
    });
    return 0;
}

// ------------------------------------------------------------ coefficients

namespace {
bool copyImage(int rows, int cols, Tom_Real **coeff, Tom_Real **image) {
    // NULL matrices or negative sizes fail; zero sizes succeed with nothing copied.
    if (!coeff || !image || rows < 0 || cols < 0) return false;
    if (rows == 0 || cols == 0) return true;
    // Same storage: the image is already in place and is prefiltered where it lies.
    if (coeff[0] == image[0]) return true;
    // Both images are treated as rows * cols contiguous values starting at row 0, not read through
    // their row pointers.
    const size_t n = static_cast<size_t>(rows) * cols;
    Tom_Real *dst = coeff[0];
    const Tom_Real *src = image[0];
    // Disjoint ranges are copied band by band in parallel. Overlapping ranges, where a split copy
    // could read values already overwritten, use a single memmove.
    if (dst + n <= src || src + n <= dst) {
        // Disjoint: in row bands on a team, which also spreads the first-write
        // page faults of a freshly allocated coefficient image over it.
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(n), 2 * kParPixelsPerThread))
        for (int r = 0; r < rows; ++r)
            std::memcpy(dst + static_cast<size_t>(r) * cols, src + static_cast<size_t>(r) * cols,
                        sizeof(Tom_Real) * cols);
    } else {
        std::memmove(dst, src, sizeof(Tom_Real) * n);
    }
    return true;
}
}  // namespace

int InitDist_BSpline(int rows, int cols, Tom_Real **coeff, Tom_Real **image, int degree) {
    if (!copyImage(rows, cols, coeff, image)) return -1;
    // Empty image: there is nothing to prefilter, so 0 is returned.
    if (rows == 0 || cols == 0) return 0;
    // Prefilters coeff[0] in place, with the width passed before the height, and returns its
    // result unchanged.
    return SamplesToCoefficients(coeff[0], cols, rows, degree);
}

int InitDist_Linear(int rows, int cols, Tom_Real **coeff, Tom_Real **image) {
    if (!copyImage(rows, cols, coeff, image)) return -1;
    if (rows == 0 || cols == 0) return 0;
    // As above, with the shifted-linear prefilter and no degree.
    return SamplesToCoefficientsLinear(coeff[0], cols, rows);
}
