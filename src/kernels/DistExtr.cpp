// Extrapolation of the grid predictor to every pixel and the symmetric image
// deformation of a PIV iteration.
#include "foundation/ParTeam.h"
#include "kernels/DistExtr.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/BlockLoop.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/FFT3Tomo_interp.h"
#include "kernels/coeff.h"
#include "kernels/coeff_avx2fma.h"
#include "kernels/coeff_border.h"
#include "kernels/coeff_linear.h"
#include "kernels/coeff_sse4.h"
#include "kernels/coeff_weights.h"
#include "kernels/coeff_weights_tab.inc"
#include "kernels/distorte.h"
#include "stereo/datiproc.h"

namespace {

// One axis of the vector grid against the pixel axis it covers.
struct GridAxis {
    int N;       // vectors along the axis
    int win;     // window size
    int step;    // grid step
    int extent;  // pixels along the axis

    // Pixel position of grid index k (1-based; 0 is the ring).
    float centre(int k) const {
        return static_cast<float>((k - 1) * step) + static_cast<float>(win - 1) * 0.5f;
    }
    // Cell bands k = 1 .. bands() (one band for a single vector).
    int bands() const { return N > 1 ? N - 1 : 1; }
    // End (exclusive) of cell band k of the bilinear and B-spline schemes.
    int endLin(int k) const {
        return std::min(k < N - 1 ? win / 2 + k * step : extent, extent);
    }
    // End of cell band k of the shifted-linear scheme.
    int endShift(int k) const {
        if (k >= N - 1) return extent;
        const float t = (static_cast<float>(k) + kShiftLinearTau) * static_cast<float>(step);
        return std::min(win / 2 + static_cast<int>(std::trunc(t + 0.5f)), extent);
    }
    // Local coordinate of pixel i in cell k in grid steps (0 on a single vector).
    float frac(int i, int k) const {
        return N > 1 ? (static_cast<float>(i) - centre(k)) / static_cast<float>(step) : 0.0f;
    }
    int next(int k) const { return N > 1 ? k + 1 : k; }
};

bool gridOK(const GridAxis &a) { return a.N >= 1 && a.extent >= 0 && (a.N == 1 || a.step > 0); }

bool workOK(const PIV_WorkState *w) {
    return w && w->uGrid && w->vGrid && w->dxPix && w->dyPix && w->ImgH >= 0 && w->ImgW >= 0;
}

GridAxis rowAxis(const PIV_WorkState *w) {
    return {w->nVettY, w->HCellaAtt, w->HOverlapAtt, w->ImgH};
}
GridAxis colAxis(const PIV_WorkState *w) {
    return {w->nVettX, w->WCellaAtt, w->WOverlapAtt, w->ImgW};
}

// Moves grid[1..NY][1..NX] to the start of the matrix's own storage as a
// contiguous NY x NX array (rows are contiguous in the allocation, and a
// packed row never overtakes the row it comes from).
Tom_Real *packGrid(Tom_Real **g, int NY, int NX) {
    Tom_Real *base = g[0];
    for (int k = 1; k <= NY; ++k)
        std::memmove(base + static_cast<size_t>(k - 1) * NX, g[k] + 1, sizeof(Tom_Real) * NX);
    return base;
}
void unpackGrid(Tom_Real **g, int NY, int NX) {
    Tom_Real *base = g[0];
    for (int k = NY; k >= 1; --k)
        std::memmove(g[k] + 1, base + static_cast<size_t>(k - 1) * NX, sizeof(Tom_Real) * NX);
}

// Ring of the quadratic scheme: linear continuation of the outer rows and
// columns (diagonal corners); along an axis with a single vector the ring
// repeats it, so the field is constant along that axis.
void fillRing(Tom_Real **g, int NY, int NX) {
    for (int k = 1; k <= NY; ++k) {
        if (NX > 1) {
            g[k][0] = 2.0f * g[k][1] - g[k][2];
            g[k][NX + 1] = 2.0f * g[k][NX] - g[k][NX - 1];
        } else {
            g[k][0] = g[k][2] = g[k][1];
        }
    }
    for (int l = 1; l <= NX; ++l) {
        if (NY > 1) {
            g[0][l] = 2.0f * g[1][l] - g[2][l];
            g[NY + 1][l] = 2.0f * g[NY][l] - g[NY - 1][l];
        } else {
            g[0][l] = g[2][l] = g[1][l];
        }
    }
    if (NX > 1 && NY > 1) {
        g[0][0] = 2.0f * g[1][1] - g[2][2];
        g[0][NX + 1] = 2.0f * g[1][NX] - g[2][NX - 1];
        g[NY + 1][0] = 2.0f * g[NY][1] - g[NY - 1][2];
        g[NY + 1][NX + 1] = 2.0f * g[NY][NX] - g[NY - 1][NX - 1];
    } else if (NY > 1) {  // single column: corners continue the ring column
        g[0][0] = g[0][2] = g[0][1];
        g[NY + 1][0] = g[NY + 1][2] = g[NY + 1][1];
    } else {  // single row: corners repeat the ring row
        for (int l = 0; l <= NX + 1; l += NX + 1) g[0][l] = g[2][l] = g[1][l];
    }
}

// Mirror image of a grid coordinate inside 0..N-1 (one reflection at each
// end). The spline of mirror-symmetric coefficients takes the same value
// there, and the evaluator's window then stays within one reflection even
// for degrees close to twice the grid size.
float foldGrid(float x, int N) {
    if (N <= 1) return 0.0f;
    const float last = static_cast<float>(N - 1);
    if (x < 0.0f) x = -x;
    if (x > last) x = 2.0f * last - x;
    return x;
}

// Whole-sample mirror index of any i on an axis of N samples.
long foldIndexFull(long i, int N) {
    if (N <= 1) return 0;
    const long period = 2L * N - 2;
    i %= period;
    if (i < 0) i += period;
    return i >= N ? period - i : i;
}

// Spline value with every window index folded as often as needed: used for
// grids shorter than half the spline window, where the image evaluators
// (one reflection at most) would give 0.
float evalFoldedGrid(const Tom_Real *c, int NX, int NY, int n, float x, float y) {
    float wx[21], wy[21];
    const long ox = (n & 1) ? static_cast<long>(std::floor(x))
                            : static_cast<long>(std::floor(static_cast<double>(x) + 0.5));
    const long oy = (n & 1) ? static_cast<long>(std::floor(y))
                            : static_cast<long>(std::floor(static_cast<double>(y) + 0.5));
    if (CalcolaPesi(wx, n, x - static_cast<float>(ox)) != 0) return 0.0f;
    if (CalcolaPesi(wy, n, y - static_cast<float>(oy)) != 0) return 0.0f;
    double sum = 0.0;
    for (int a = 0; a <= n; ++a) {
        const Tom_Real *row = c + foldIndexFull(oy - n / 2 + a, NY) * NX;
        double h = 0.0;
        for (int b = 0; b <= n; ++b) h += wx[b] * row[foldIndexFull(ox - n / 2 + b, NX)];
        sum += wy[a] * h;
    }
    return static_cast<float>(sum);
}

int velBilinear(PIV_WorkState *w, int) { return Extrapolate_Vel_Bilineare1(w); }
int velSimplessi(PIV_WorkState *w, int) { return Extrapolate_Vel_Simplessi(w); }
int velZeroPad(PIV_WorkState *w, int) { return Extrapolate_Vel_ZeroPadAD(w); }
int velLinear(PIV_WorkState *w, int) { return Extrapolate_Vel_Linear(w); }
int velBSpline(PIV_WorkState *w, int code) { return Extrapolate_Vel_BSpline2D(w, code - 50); }

}  // namespace

// Scheme 0 (no predictor) is accepted by a run whose image schemes never
// deform, but not by the process checks of a configuration file.
const VelInterpEntry kVelInterpTable[] = {
    {0, 0, nullptr, "", 1, 0},
    {1, 1, velBilinear, "Extrapolate_Vel_Bilineare1", 1, 1},
    {2, 2, velSimplessi, "Extrapolate_Vel_Simplessi", 1, 1},
    {3, 4, velZeroPad, "Extrapolate_Vel_ZeroPadAD", 1, 1},
    {5, 5, velLinear, "Extrapolate_Vel_Linear", 1, 1},
    {52, 70, velBSpline, "Extrapolate_Vel_BSpline2D", 1, 1},
};
const int kVelInterpCount = sizeof(kVelInterpTable) / sizeof(kVelInterpTable[0]);

const VelInterpEntry *FindVelScheme(int code) {
    for (int k = 0; k < kVelInterpCount; ++k)
        if (code >= kVelInterpTable[k].codeFirst && code <= kVelInterpTable[k].codeLast)
            return &kVelInterpTable[k];
    return nullptr;
}

const VelInterpEntry *FindVelInterp(int code) {
    const VelInterpEntry *e = FindVelScheme(code);
    return e && e->function ? e : nullptr;
}

bool VelSchemeAcceptedByRun(int code) {
    const VelInterpEntry *e = FindVelScheme(code);
    return e && e->acceptedByRun;
}

bool VelSchemeAcceptedByChecks(int code) {
    const VelInterpEntry *e = FindVelScheme(code);
    return e && e->acceptedByChecks;
}

// ------------------------------------------------------------ extrapolation

int Extrapolate_Vel(PIV_WorkState *w) {
    if (!w) return -1;
    if (ImageSchemeShiftsWindows(w->IntAtt)) return 0;
    if (const VelInterpEntry *e = FindVelInterp(w->IntVel)) {
        if (e->function(w, w->IntVel) != 0) return -1;
    }
    if (w->FlagFilt == 1) {
        const int ru = FilterAD(w->dxPix, w->ImgH, w->ImgW, w->CutOffH, w->CutOffW, w->VelCutH,
                                w->VelCutW);
        const int rv = FilterAD(w->dyPix, w->ImgH, w->ImgW, w->CutOffH, w->CutOffW, w->VelCutH,
                                w->VelCutW);
        if (ru != 0 || rv != 0) return -1;
    }
    if (w->FlagAttivaValSN & 4) LimitDisplacementExtrapolatedVel(w);
    return 0;
}

int Extrapolate_Vel_Bilineare1(PIV_WorkState *w) {
    if (!workOK(w)) return -1;
    const GridAxis ay = rowAxis(w), ax = colAxis(w);
    if (!gridOK(ay) || !gridOK(ax)) return -1;
    const int nbY = ay.bands(), nbX = ax.bands();
    Tom_Real **u = w->uGrid, **v = w->vGrid, **du = w->dxPix, **dv = w->dyPix;
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(w->ImgH) * w->ImgW, kParPixelsPerThread))
    for (int k = 1; k <= nbY; ++k) {
        const int k1 = ay.next(k);
        const int i0 = (k == 1) ? 0 : ay.endLin(k - 1), i1 = ay.endLin(k);
        for (int l = 1; l <= nbX; ++l) {
            const int l1 = ax.next(l);
            const int j0 = (l == 1) ? 0 : ax.endLin(l - 1), j1 = ax.endLin(l);
            const float ua = u[k][l], ub = u[k][l1], uc = u[k1][l], ud = u[k1][l1];
            const float va = v[k][l], vb = v[k][l1], vc = v[k1][l], vd = v[k1][l1];
            for (int i = i0; i < i1; ++i) {
                const float M = ay.frac(i, k);
                for (int j = j0; j < j1; ++j) {
                    const float P = ax.frac(j, l);
                    const float wa = (1.0f - P) * (1.0f - M), wb = P * (1.0f - M),
                                wc = (1.0f - P) * M, wd = P * M;
                    du[i][j] = ua * wa + ub * wb + uc * wc + ud * wd;
                    dv[i][j] = va * wa + vb * wb + vc * wc + vd * wd;
                }
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ triangles

float SimplessoSuDx(int r, int c, Tom_Real **g, float n[6], int mode, float x, float y) {
    if (mode == 1) {
        n[0] = g[r][c]; n[1] = g[r + 1][c]; n[2] = g[r + 2][c];
        n[3] = g[r + 1][c + 1]; n[4] = g[r][c + 1]; n[5] = g[r][c + 2];
        return 0.0f;
    }
    const float s = x + y;
    return 0.5f * ((x * x - x) * n[5] + (y * y - y) * n[2] + ((s - 3.0f) * s + 2.0f) * n[0] +
                   2.0f * x * y * n[3] + 2.0f * y * (2.0f - s) * n[1] + 2.0f * x * (2.0f - s) * n[4]);
}

float SimplessoSuSx(int r, int c, Tom_Real **g, float n[6], int mode, float x, float y) {
    if (mode == 1) {
        n[0] = g[r][c]; n[1] = g[r + 1][c]; n[2] = g[r + 1][c + 1];
        n[3] = g[r][c + 1]; n[4] = g[r + 2][c + 1]; n[5] = g[r][c - 1];
        return 0.0f;
    }
    const float d = x - y;
    return 0.5f * (x * (x - 1.0f) * n[5] + y * (y - 1.0f) * n[4] - 2.0f * n[0] * ((y - 1.0f) + x * d) +
                   2.0f * y * (d + 1.0f) * n[2] - 2.0f * y * (x - 1.0f) * n[1] + d * (d + 1.0f) * n[3]);
}

float SimplessoGiuSx(int r, int c, Tom_Real **g, float n[6], int mode, float x, float y) {
    if (mode == 1) {
        n[0] = g[r][c]; n[1] = g[r + 1][c]; n[2] = g[r + 1][c + 1];
        n[3] = g[r][c + 1]; n[4] = g[r - 1][c + 1]; n[5] = g[r + 1][c - 1];
        return 0.0f;
    }
    const float s = x + y;
    return 0.5f * (x * (x - 1.0f) * n[5] + y * (y - 1.0f) * n[4] + 2.0f * (x - 1.0f) * (y - 1.0f) * n[0] +
                   s * (s - 1.0f) * n[2] - 2.0f * s * (x - 1.0f) * n[1] - 2.0f * s * (y - 1.0f) * n[3]);
}

float SimplessoGiuDx(int r, int c, Tom_Real **g, float n[6], int mode, float x, float y) {
    if (mode == 1) {
        n[0] = g[r][c]; n[1] = g[r + 1][c]; n[2] = g[r + 1][c + 1];
        n[3] = g[r][c + 1]; n[4] = g[r - 1][c]; n[5] = g[r + 1][c + 2];
        return 0.0f;
    }
    const float d = y - x;
    return 0.5f * (x * (x - 1.0f) * n[5] + y * (y - 1.0f) * n[4] - 2.0f * n[0] * ((x - 1.0f) + y * d) +
                   2.0f * x * (d + 1.0f) * n[2] + d * (d + 1.0f) * n[1] - 2.0f * x * (y - 1.0f) * n[3]);
}

int Extrapolate_Vel_Simplessi(PIV_WorkState *w) {
    if (!workOK(w)) return -1;
    const GridAxis ay = rowAxis(w), ax = colAxis(w);
    if (!gridOK(ay) || !gridOK(ax)) return -1;
    const int NY = ay.N, NX = ax.N, K = NY / 2, L = NX / 2;
    fillRing(w->uGrid, NY, NX);
    fillRing(w->vGrid, NY, NX);
    typedef float (*Tri)(int, int, Tom_Real **, float *, int, float, float);
    auto bandEnd = [](const GridAxis &a, int k) {
        return std::min(k < a.N ? k * a.step + a.win / 2 : a.extent, a.extent);
    };
    float nu[6], nv[6];
    for (int k = 0; k <= NY; ++k) {
        const int i0 = k == 0 ? 0 : std::max(0, bandEnd(ay, k - 1)), i1 = bandEnd(ay, k);
        for (int l = 0; l <= NX; ++l) {
            const int j0 = l == 0 ? 0 : std::max(0, bandEnd(ax, l - 1)), j1 = bandEnd(ax, l);
            if (i0 >= i1 || j0 >= j1) continue;
            const Tri tri = k <= K ? (l <= L ? SimplessoSuDx : SimplessoSuSx)
                                   : (l <= L ? SimplessoGiuDx : SimplessoGiuSx);
            tri(k, l, w->uGrid, nu, 1, 0.0f, 0.0f);
            tri(k, l, w->vGrid, nv, 1, 0.0f, 0.0f);
            for (int i = i0; i < i1; ++i) {
                const float y = ay.frac(i, k);
                for (int j = j0; j < j1; ++j) {
                    const float x = ax.frac(j, l);
                    w->dxPix[i][j] = tri(0, 0, nullptr, nu, 0, x, y);
                    w->dyPix[i][j] = tri(0, 0, nullptr, nv, 0, x, y);
                }
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ FFT zero padding

int Extrapolate_Vel_ZeroPadAD(PIV_WorkState *w) {
    if (!workOK(w)) return -1;
    const int r = Extrapolate_Vel_ZeroPadADUnaVar(w, w->uGrid, w->dxPix);
    if (r != 0) return r;
    return Extrapolate_Vel_ZeroPadADUnaVar(w, w->vGrid, w->dyPix);
}

int Extrapolate_Vel_ZeroPadADUnaVar(PIV_WorkState *w, Tom_Real **grid, Tom_Real **dense) {
    if (!w || !grid || !dense) return -1;
    const GridAxis ay = rowAxis(w), ax = colAxis(w);
    if (!gridOK(ay) || !gridOK(ax) || ay.N > ay.extent) return -1;
    if (ax.extent == 0 || ay.extent == 0) return 0;
    auto interp = (w->IntVel == 3) ? Interp1D_Lin : Interp1D_Prol;
    Tom_Real *in = nullptr, *out = nullptr;
    fftwf_plan pf = nullptr, pi = nullptr;

    // Rows: the first NY dense rows hold the rows interpolated along x.
    const int NX = ax.N, NY = ay.N;
    int trail = ax.extent - (ax.win - 1) / 2 - (NX - 1) * ax.step - 1;
    int nb = interp(&in, &out, NX, ax.step, ax.win % 2 == 0, ax.win / 2, trail, 0, &pf, &pi);
    if (nb < 1) {
        interp(&in, &out, NX, ax.step, ax.win % 2 == 0, ax.win / 2, trail, -1, &pf, &pi);
        return -1;
    }
    const int nW = std::min(nb, ax.extent);
    for (int k = 1; k <= NY; ++k) {
        std::memcpy(in, grid[k] + 1, sizeof(Tom_Real) * NX);
        interp(&in, &out, NX, ax.step, ax.win % 2 == 0, ax.win / 2, trail, 1, &pf, &pi);
        std::memcpy(dense[k - 1], out, sizeof(Tom_Real) * nW);
        for (int j = nW; j < ax.extent; ++j) dense[k - 1][j] = out[nW - 1];
    }
    interp(&in, &out, NX, ax.step, ax.win % 2 == 0, ax.win / 2, trail, -1, &pf, &pi);

    trail = ay.extent - (ay.win - 1) / 2 - (NY - 1) * ay.step - 1;
    nb = interp(&in, &out, NY, ay.step, ay.win % 2 == 0, ay.win / 2, trail, 0, &pf, &pi);
    if (nb < 1) {
        interp(&in, &out, NY, ay.step, ay.win % 2 == 0, ay.win / 2, trail, -1, &pf, &pi);
        return -1;
    }
    const int nH = std::min(nb, ay.extent);
    for (int j = 0; j < ax.extent; ++j) {
        for (int k = 0; k < NY; ++k) in[k] = dense[k][j];
        interp(&in, &out, NY, ay.step, ay.win % 2 == 0, ay.win / 2, trail, 1, &pf, &pi);
        for (int i = 0; i < nH; ++i) dense[i][j] = out[i];
        for (int i = nH; i < ay.extent; ++i) dense[i][j] = out[nH - 1];
    }
    interp(&in, &out, NY, ay.step, ay.win % 2 == 0, ay.win / 2, trail, -1, &pf, &pi);
    return 0;
}

// ------------------------------------------------------------ shifted linear

int Extrapolate_Vel_Linear(PIV_WorkState *w) {
    if (!workOK(w)) return -1;
    const GridAxis ay = rowAxis(w), ax = colAxis(w);
    if (!gridOK(ay) || !gridOK(ax)) return -1;
    const int NY = ay.N, NX = ax.N;
    Tom_Real *pu = packGrid(w->uGrid, NY, NX);
    Tom_Real *pv = packGrid(w->vGrid, NY, NX);
    if (SamplesToCoefficientsLinear(pu, NX, NY) != 0) return -1;
    if (SamplesToCoefficientsLinear(pv, NX, NY) != 0) return -1;
    unpackGrid(w->uGrid, NY, NX);
    unpackGrid(w->vGrid, NY, NX);
    Tom_Real **u = w->uGrid, **v = w->vGrid;
    const float tau = kShiftLinearTau;
    auto clamp01 = [](float t) { return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t); };
    for (int k = 1; k <= ay.bands(); ++k) {
        const int k1 = ay.next(k);
        const int i0 = (k == 1) ? 0 : ay.endShift(k - 1), i1 = ay.endShift(k);
        for (int l = 1; l <= ax.bands(); ++l) {
            const int l1 = ax.next(l);
            const int j0 = (l == 1) ? 0 : ax.endShift(l - 1), j1 = ax.endShift(l);
            for (int i = i0; i < i1; ++i) {
                const float R = NY > 1 ? clamp01(ay.frac(i, k) - tau) : 0.0f;
                for (int j = j0; j < j1; ++j) {
                    const float S = NX > 1 ? clamp01(ax.frac(j, l) - tau) : 0.0f;
                    const float wa = (1.0f - R) * (1.0f - S), wb = (1.0f - R) * S,
                                wc = R * (1.0f - S), wd = R * S;
                    w->dxPix[i][j] = wa * u[k][l] + wb * u[k][l1] + wc * u[k1][l] + wd * u[k1][l1];
                    w->dyPix[i][j] = wa * v[k][l] + wb * v[k][l1] + wc * v[k1][l] + wd * v[k1][l1];
                }
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ B-spline

namespace {

// Separable evaluation of the predictor spline.
//
// The grid coordinate of a pixel column depends on the column only, that of a
// pixel row on the row only, and the evaluators sum a window one axis at a
// time. So the sums along the first axis are shared: x sums of every
// coefficient row at every pixel column (NY x W) when the evaluator sums x
// first, y sums of a pixel row's window rows at every grid column when it
// sums y first; each pixel then costs one (degree+1)-term sum along the other
// axis instead of a full 2-D window, and the weights are made once per row
// and column. The sums are formed in the order, rounding by rounding, of the
// evaluator the dispatch picked, interior and border path alike, so every
// pixel gets the value that evaluator gives. Evaluators whose order is not
// reproduced here (and grids shorter than half the window) are evaluated per
// pixel as before.
// The summation orders of the evaluator table (coeff.h), and None for an
// evaluator outside it (evaluated per pixel).
enum class SepOrder {
    None = -1,
    Generic = kBSplineSumGeneric,
    Cubic4 = kBSplineSumCubic4,
    Cubic4Fma = kBSplineSumCubic4Fma,
    Septic4 = kBSplineSumSeptic4,
    Septic8Fma = kBSplineSumSeptic8Fma
};

SepOrder sepOrderOf(BSplineEval2D eval) {
    const BSplineEval2DEntry *e = FindBSplineEval2D(eval);
    return e ? static_cast<SepOrder>(e->order) : SepOrder::None;
}

bool sepFused(SepOrder o) { return o == SepOrder::Cubic4Fma || o == SepOrder::Septic8Fma; }

// Window of one axis position as the chosen evaluator forms it: first
// sample, weights, whether the window lies inside the grid (no folding), and
// the once-folded sample indexes of the border path (fold false: the window
// reaches beyond one reflection, or the position is not usable).
struct SepAxis {
    std::vector<long> first;
    std::vector<long> idx;   // (degree + 1) per position
    std::vector<float> wts;  // (degree + 1) per position
    std::vector<char> inside, fold;
};

// Weight q of the vector evaluators of degree 3 or 7 at fraction t: Horner
// over the monomial coefficients of the weight, highest power first, each
// step one multiply-and-add (fused or not, as the evaluator).
float sepHornerWeight(int n, bool fused, int q, float t) {
    static const float c3[4][4] = {{-1.0f / 6.0f, 0.5f, -0.5f, 1.0f / 6.0f},
                                   {0.5f, -1.0f, 0.5f, 0.0f},
                                   {-0.5f, 0.0f, 0.5f, 0.0f},
                                   {1.0f / 6.0f, 2.0f / 3.0f, 1.0f / 6.0f, 0.0f}};
    float h = n == 3 ? c3[0][q] : static_cast<float>(kWeightCoef7[q][7]);
    for (int p = 1; p <= n; ++p) {
        const float c = n == 3 ? c3[p][q] : static_cast<float>(kWeightCoef7[q][7 - p]);
        if (fused) {
            h = std::fma(h, t, c);
        } else {
            // Separate statements: one rounding per operation.
            h = h * t;
            h = h + c;
        }
    }
    return h;
}

bool sepAxisMake(SepOrder order, int n, int N, const std::vector<float> &pos, SepAxis *a) {
    const size_t P = pos.size(), m = static_cast<size_t>(n) + 1;
    a->first.assign(P, 0);
    a->idx.assign(P * m, 0);
    a->wts.assign(P * m, 0.0f);
    a->inside.assign(P, 0);
    a->fold.assign(P, 0);
    for (size_t k = 0; k < P; ++k) {
        const float v = pos[k];
        float *w = &a->wts[k * m];
        if (!bsPositionOK(v)) continue;  // evaluator path (gives 0)
        long o;
        if (order == SepOrder::Generic) {
            o = bsOrigin(v, n);
            if (CalcolaPesi(w, n, v - static_cast<float>(o)) != 0) return false;
        } else {
            const float f = std::floor(v), t = v - f;
            o = static_cast<long>(f);
            for (int q = 0; q <= n; ++q) w[q] = sepHornerWeight(n, sepFused(order), q, t);
        }
        a->first[k] = o - n / 2;
        a->inside[k] = a->first[k] >= 0 && a->first[k] + n <= N - 1;
        a->fold[k] = bsFoldWindow(a->first[k], n, N, &a->idx[k * m]);
    }
    return true;
}

// Interior sum of the 4-lane evaluators over the products w[q] * s[q * stride]:
// degree 3 takes lanes (0 + 2) + (1 + 3) of the four products; degree 7
// first pairs product k with product k + 4 in lane k.
inline float sepPairwise(int n, const float *w, const float *s, size_t stride) {
    if (n == 3) {
        const float p0 = w[0] * s[0], p1 = w[1] * s[stride], p2 = w[2] * s[2 * stride],
                    p3 = w[3] * s[3 * stride];
        return (p0 + p2) + (p1 + p3);
    }
    float p[4];
    for (int k = 0; k < 4; ++k) p[k] = s[k * stride] * w[k] + s[(k + 4) * stride] * w[k + 4];
    return (p[0] + p[2]) + (p[1] + p[3]);
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(__FMA__)
// The fused sums are taken only where the dispatched evaluator is a fused one,
// which needs a processor with FMA; compiled without it, std::fma is a call
// into the maths library per operation. The whole sum in one function with
// the processor's instruction instead (a fused multiply-add is exactly
// rounded either way: the same bits).
__attribute__((target("fma"))) __attribute__((noinline)) float sepSequentialFusedHw(
    int n, const float *w, const float *s, const long *idx, size_t stride) {
    float v = 0.0f;
    for (int q = 0; q <= n; ++q) v = __builtin_fmaf(w[q], s[idx[q] * stride], v);
    return v;
}
#define VELIX_SEP_FUSED_HW 1
#endif

// Sequential sum of w[q] * s[idx[q] * stride], q = 0..n, each step one
// multiply-and-add, fused or not as in the evaluator.
template <bool Fused>
inline float sepSequential(int n, const float *w, const float *s, const long *idx, size_t stride) {
#if defined(VELIX_SEP_FUSED_HW)
    if (Fused) return sepSequentialFusedHw(n, w, s, idx, stride);
#endif
    float v = 0.0f;
    for (int q = 0; q <= n; ++q) {
        if (Fused)
            v = std::fma(w[q], s[idx[q] * stride], v);
        else
            v = w[q] * s[idx[q] * stride] + v;
    }
    return v;
}

template <bool Fused>
int sepEvaluateT(SepOrder order, BSplineEval2D eval, const Tom_Real *pu, const Tom_Real *pv, int NX,
                 int NY, int n, const std::vector<float> &xs, const std::vector<float> &ys,
                 Tom_Real **du, Tom_Real **dv) {
    const int W = static_cast<int>(xs.size()), H = static_cast<int>(ys.size());
    SepAxis ax, ay;
    if (!sepAxisMake(order, n, NX, xs, &ax) || !sepAxisMake(order, n, NY, ys, &ay)) return -1;
    const size_t m = static_cast<size_t>(n) + 1, stride = static_cast<size_t>(W);
    // The generic evaluator sums in one order everywhere: its interior is the
    // border path with unfolded indexes. The vector evaluators have their own
    // interior order: x sums first and lanes paired (the 4-lane kinds, a
    // second table), or y sums first (the 8-lane septic, one line of y sums
    // per pixel row and thread).
    const bool ownInterior = order != SepOrder::Generic;
    const bool yFirst = order == SepOrder::Septic8Fma;
    const bool xPairs = ownInterior && !yFirst;
    const size_t plane = static_cast<size_t>(NY) * stride;
    const int team = ParTeamSize(static_cast<long>(H) * W, kParPixelsPerThread);
    const int teams = yFirst ? team : 0;
    const size_t cells = (xPairs ? 4 : 2) * plane + static_cast<size_t>(teams) * 2 * NX;
    float *buf = new (std::nothrow) float[cells];
    if (!buf) return -1;
    ParAdviseLargePages(buf, sizeof(float) * cells);
    float *bu = buf, *bv = buf + plane;  // border-order x sums
    float *iu = xPairs ? buf + 2 * plane : nullptr, *iv = xPairs ? buf + 3 * plane : nullptr;
    float *ySums = buf + (xPairs ? 4 : 2) * plane;  // 2 NX per thread (yFirst)
    // Rows of the coefficients that pixel rows on the border path read.
    std::vector<char> rowRead(static_cast<size_t>(NY), 0);
    for (int i = 0; i < H; ++i)
        if ((!ownInterior || !ay.inside[i]) && ay.fold[i])
            for (size_t q = 0; q < m; ++q) rowRead[ay.idx[i * m + q]] = 1;
    // The columns whose window lies inside form one run [jIn0, jIn1) (the
    // positions grow along the axis); its pixels on inside rows take the
    // interior loops.
    int jIn0 = 0, jIn1 = 0;
    while (jIn0 < W && !ax.inside[jIn0]) ++jIn0;
    for (jIn1 = jIn0; jIn1 < W && ax.inside[jIn1];) ++jIn1;
    // x sums of coefficient row g at every pixel column, made only where a
    // pixel reads them. Rows read by the border path cost several times the
    // others and lie at both ends: handed out one by one, not in blocks.
    // One region for both sweeps; the engine's barrier between them.
    ParBarrier bar;
#pragma omp parallel num_threads(team)
    {
        bar.join(omp_get_num_threads());
#pragma omp for schedule(dynamic, 1) nowait
        for (int g = 0; g < NY; ++g) {
            const Tom_Real *cu = pu + static_cast<size_t>(g) * NX, *cv = pv + static_cast<size_t>(g) * NX;
            auto column = [&](int j) {
                if (!ax.fold[j]) return;
                const size_t o = g * stride + j;
                const float *w = &ax.wts[j * m];
                if (xPairs && ax.inside[j]) {
                    iu[o] = sepPairwise(n, w, cu + ax.first[j], 1);
                    iv[o] = sepPairwise(n, w, cv + ax.first[j], 1);
                }
                if (rowRead[g] || (ownInterior && !ax.inside[j])) {
                    const long *ix = &ax.idx[j * m];
                    bu[o] = sepSequential<Fused>(n, w, cu, ix, 1);
                    bv[o] = sepSequential<Fused>(n, w, cv, ix, 1);
                }
            };
            int j = 0;
#if defined(__SSE2__)
            if (xPairs && n == 3) {
                for (; j < jIn0; ++j) column(j);
                // Four inside columns per step: the four products of a column
                // side by side, transposed so that each lane then adds its own
                // column's products as sepPairwise does, (p0 + p2) + (p1 + p3).
                auto four = [&](const Tom_Real *c, int j0) {
                    auto prod = [&](int jj) {
                        return _mm_mul_ps(_mm_loadu_ps(&ax.wts[jj * 4]), _mm_loadu_ps(c + ax.first[jj]));
                    };
                    __m128 p0 = prod(j0), p1 = prod(j0 + 1), p2 = prod(j0 + 2), p3 = prod(j0 + 3);
                    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                    return _mm_add_ps(_mm_add_ps(p0, p2), _mm_add_ps(p1, p3));
                };
                for (; j + 4 <= jIn1; j += 4) {
                    if (!(ax.fold[j] && ax.fold[j + 1] && ax.fold[j + 2] && ax.fold[j + 3])) {
                        for (int k = 0; k < 4; ++k) column(j + k);
                        continue;
                    }
                    const size_t o = g * stride + j;
                    _mm_storeu_ps(iu + o, four(cu, j));
                    _mm_storeu_ps(iv + o, four(cv, j));
                    if (rowRead[g])
                        for (int k = 0; k < 4; ++k) {
                            const float *w = &ax.wts[(j + k) * m];
                            const long *ix = &ax.idx[(j + k) * m];
                            bu[o + k] = sepSequential<Fused>(n, w, cu, ix, 1);
                            bv[o + k] = sepSequential<Fused>(n, w, cv, ix, 1);
                        }
                }
            }
#endif
            for (; j < W; ++j) column(j);
        }
        // Every x sum is made before a pixel row reads it.
        bar.wait();
        // The same for the pixel rows: the border rows (every pixel on the
        // sequential path) would otherwise all fall to the first and last thread.
#pragma omp for schedule(dynamic, 4) nowait
        for (int i = 0; i < H; ++i) {
            const float *w = &ay.wts[i * m];
            const long *iy = &ay.idx[i * m];
            const bool rowIn = ownInterior && ay.inside[i];
            if (rowIn && yFirst) {
                // y sums of the window's eight coefficient rows at every grid
                // column (lane order of the 8-lane evaluator: a product, then
                // fused steps), then the x sums in its reduction order.
                float *tu = ySums + static_cast<size_t>(omp_get_thread_num()) * 2 * NX, *tv = tu + NX;
                const Tom_Real *ru = pu + static_cast<size_t>(ay.first[i]) * NX;
                const Tom_Real *rv = pv + static_cast<size_t>(ay.first[i]) * NX;
                for (int g = 0; g < NX; ++g) {
                    float su = w[0] * ru[g], sv = w[0] * rv[g];
                    for (int q = 1; q < 8; ++q) {
                        su = std::fma(w[q], ru[static_cast<size_t>(q) * NX + g], su);
                        sv = std::fma(w[q], rv[static_cast<size_t>(q) * NX + g], sv);
                    }
                    tu[g] = su;
                    tv[g] = sv;
                }
                auto reduce = [](const float *wx, const float *t) {
                    float u[4];
                    for (int k = 0; k < 4; ++k) u[k] = t[k] * wx[k] + t[k + 4] * wx[k + 4];
                    return (u[0] + u[2]) + (u[1] + u[3]);
                };
                for (int j = jIn0; j < jIn1; ++j) {
                    const float *wx = &ax.wts[j * m];
                    du[i][j] = reduce(wx, tu + ax.first[j]);
                    dv[i][j] = reduce(wx, tv + ax.first[j]);
                }
            } else if (rowIn && n == 3) {
                const size_t r0 = static_cast<size_t>(ay.first[i]) * stride;
                const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
                const float *__restrict a0 = iu + r0, *__restrict a1 = a0 + stride,
                            *__restrict a2 = a1 + stride, *__restrict a3 = a2 + stride;
                const float *__restrict b0 = iv + r0, *__restrict b1 = b0 + stride,
                            *__restrict b2 = b1 + stride, *__restrict b3 = b2 + stride;
                float *__restrict ou = du[i], *__restrict ov = dv[i];
                int j = jIn0;
#if defined(__SSE2__)
                // Four pixels per step, each with the scalar operations below.
                const __m128 v0 = _mm_set1_ps(w0), v1 = _mm_set1_ps(w1), v2 = _mm_set1_ps(w2),
                             v3 = _mm_set1_ps(w3);
                auto four = [&](const float *p0, const float *p1, const float *p2, const float *p3) {
                    return _mm_add_ps(
                        _mm_add_ps(_mm_mul_ps(v0, _mm_loadu_ps(p0)), _mm_mul_ps(v2, _mm_loadu_ps(p2))),
                        _mm_add_ps(_mm_mul_ps(v1, _mm_loadu_ps(p1)), _mm_mul_ps(v3, _mm_loadu_ps(p3))));
                };
                for (; j + 4 <= jIn1; j += 4) {
                    _mm_storeu_ps(ou + j, four(a0 + j, a1 + j, a2 + j, a3 + j));
                    _mm_storeu_ps(ov + j, four(b0 + j, b1 + j, b2 + j, b3 + j));
                }
#endif
                for (; j < jIn1; ++j) {
                    ou[j] = (w0 * a0[j] + w2 * a2[j]) + (w1 * a1[j] + w3 * a3[j]);
                    ov[j] = (w0 * b0[j] + w2 * b2[j]) + (w1 * b1[j] + w3 * b3[j]);
                }
            } else if (rowIn) {
                const size_t r0 = static_cast<size_t>(ay.first[i]) * stride;
                for (int j = jIn0; j < jIn1; ++j) {
                    du[i][j] = sepPairwise(n, w, iu + r0 + j, stride);
                    dv[i][j] = sepPairwise(n, w, iv + r0 + j, stride);
                }
            }
            for (int j = 0; j < W; ++j) {
                if (rowIn && j == jIn0 && jIn0 < jIn1) {
                    j = jIn1 - 1;  // the run is done above
                    continue;
                }
                if (rowIn && ax.inside[j]) {
                    // An inside column outside the run (not expected): the
                    // evaluator itself.
                    du[i][j] = eval(pu, NX, NY, n, xs[j], ys[i]);
                    dv[i][j] = eval(pv, NX, NY, n, xs[j], ys[i]);
                } else if (ay.fold[i] && ax.fold[j]) {
                    du[i][j] = sepSequential<Fused>(n, w, bu + j, iy, stride);
                    dv[i][j] = sepSequential<Fused>(n, w, bv + j, iy, stride);
                } else {
                    du[i][j] = eval(pu, NX, NY, n, xs[j], ys[i]);
                    dv[i][j] = eval(pv, NX, NY, n, xs[j], ys[i]);
                }
            }
        }
    }
    delete[] buf;
    return 0;
}

// du, dv at every pixel from the coefficient grids pu, pv (NX x NY) at the
// pixel positions xs (per column) and ys (per row) in grid units. -1 when the
// sums cannot be allocated (nothing written).
int sepEvaluate(SepOrder order, BSplineEval2D eval, const Tom_Real *pu, const Tom_Real *pv, int NX,
                int NY, int n, const std::vector<float> &xs, const std::vector<float> &ys,
                Tom_Real **du, Tom_Real **dv) {
    if (sepFused(order)) return sepEvaluateT<true>(order, eval, pu, pv, NX, NY, n, xs, ys, du, dv);
    return sepEvaluateT<false>(order, eval, pu, pv, NX, NY, n, xs, ys, du, dv);
}

}  // namespace

int Extrapolate_Vel_BSpline2D(PIV_WorkState *w, int degree) {
    if (!workOK(w)) return -1;
    const GridAxis ay = rowAxis(w), ax = colAxis(w);
    if (!gridOK(ay) || !gridOK(ax)) return -1;
    if (degree < 2 || degree > 20) return -1;
    const int NY = ay.N, NX = ax.N;
    const BSplineEval2D eval = SetFunction_InterpolatedValue_2D(degree, NX, NY);
    const bool shortGrid = (NY > 1 && degree / 2 >= NY) || (NX > 1 && degree / 2 >= NX);
    Tom_Real *pu = packGrid(w->uGrid, NY, NX);
    Tom_Real *pv = packGrid(w->vGrid, NY, NX);
    if (SamplesToCoefficients(pu, NX, NY, degree) != 0) return -1;
    if (SamplesToCoefficients(pv, NX, NY, degree) != 0) return -1;
    Tom_Real **du = w->dxPix, **dv = w->dyPix;
    const int nbY = ay.bands(), nbX = ax.bands();
    // Grid position of every pixel row and column (the bands cover each axis
    // once, in order).
    std::vector<float> ys, xs;
    try {
        ys.assign(static_cast<size_t>(std::max(ay.extent, 0)), 0.0f);
        xs.assign(static_cast<size_t>(std::max(ax.extent, 0)), 0.0f);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (int k = 1; k <= nbY; ++k)
        for (int i = (k == 1) ? 0 : ay.endLin(k - 1); i < ay.endLin(k); ++i)
            ys[i] = foldGrid(ay.frac(i, k) + static_cast<float>(k - 1), NY);
    for (int l = 1; l <= nbX; ++l)
        for (int j = (l == 1) ? 0 : ax.endLin(l - 1); j < ax.endLin(l); ++j)
            xs[j] = foldGrid(ax.frac(j, l) + static_cast<float>(l - 1), NX);
    const SepOrder order = shortGrid ? SepOrder::None : sepOrderOf(eval);
    if (order != SepOrder::None) {
        try {
            return sepEvaluate(order, eval, pu, pv, NX, NY, degree, xs, ys, du, dv);
        } catch (const std::bad_alloc &) {
            return -1;  // the window tables of an axis (before any pixel is written)
        }
    }
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(ay.extent) * ax.extent, kParPixelsPerThread / 4))
    for (int i = 0; i < ay.extent; ++i) {
        for (int j = 0; j < ax.extent; ++j) {
            if (shortGrid) {
                du[i][j] = evalFoldedGrid(pu, NX, NY, degree, xs[j], ys[i]);
                dv[i][j] = evalFoldedGrid(pv, NX, NY, degree, xs[j], ys[i]);
            } else {
                du[i][j] = eval(pu, NX, NY, degree, xs[j], ys[i]);
                dv[i][j] = eval(pv, NX, NY, degree, xs[j], ys[i]);
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ clamp

int LimitDisplacementExtrapolatedVel(PIV_WorkState *w) {
    if (!w || !w->dxPix || !w->dyPix || !w->HCellaVec || !w->WCellaVec) return -1;
    const float hw = static_cast<float>(w->WCellaVec[0]) * 0.5f;
    const float hh = static_cast<float>(w->HCellaVec[0]) * 0.5f;
    const int H = w->ImgH, W = w->ImgW;
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(H) * W, 2 * kParPixelsPerThread))
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j < W; ++j) {
            w->dxPix[i][j] = std::min(std::max(w->dxPix[i][j], -hw), hw);
            w->dyPix[i][j] = std::min(std::max(w->dyPix[i][j], -hh), hh);
        }
    }
    return 0;
}

// ------------------------------------------------------------ moving window

int Extrapolate_Vel_Bilineare_MovingWindow(PIV_WorkState *w) {
    if (!workOK(w)) return -1;
    const GridAxis py{w->nVettYPrec, w->HCellaPrec, w->HOverlapPrec, w->ImgH};
    const GridAxis px{w->nVettXPrec, w->WCellaPrec, w->WOverlapPrec, w->ImgW};
    if (!gridOK(py) || !gridOK(px)) return -1;
    const int NY = w->nVettY, NX = w->nVettX;
    // The results are stored per grid point: they must fit the dense fields.
    if (NY < 0 || NX < 0 || NY + 1 >= w->ImgH + 2 || NX + 1 >= w->ImgW + 2) return -1;
    fillRing(w->uGrid, py.N, px.N);
    fillRing(w->vGrid, py.N, px.N);
    // Position in the previous padded grid (ring at 0 and N + 1), the base
    // kept on a ring cell so that far positions continue it linearly.
    auto locate = [](const GridAxis &a, float pix, int *base) -> float {
        const float g = a.N > 1 ? (pix - a.centre(1)) / static_cast<float>(a.step) + 1.0f : 1.0f;
        if (!(g > -1.0e6f && g < 1.0e6f)) {
            *base = 0;
            return 0.0f;
        }
        int b = static_cast<int>(std::floor(g));
        b = std::max(0, std::min(b, a.N));
        *base = b;
        return g - static_cast<float>(b);
    };
    for (int k = 1; k <= NY; ++k) {
        int r;
        const float fy = locate(py, static_cast<float>((k - 1) * w->HOverlapAtt) +
                                        static_cast<float>(w->HCellaAtt) * 0.5f, &r);
        for (int l = 1; l <= NX; ++l) {
            int c;
            const float fx = locate(px, static_cast<float>((l - 1) * w->WOverlapAtt) +
                                            static_cast<float>(w->WCellaAtt) * 0.5f, &c);
            const float wa = (1.0f - fx) * (1.0f - fy), wb = fx * (1.0f - fy),
                        wc = (1.0f - fx) * fy, wd = fx * fy;
            Tom_Real **u = w->uGrid, **v = w->vGrid;
            w->dxPix[k][l] = wa * u[r][c] + wb * u[r][c + 1] + wc * u[r + 1][c] + wd * u[r + 1][c + 1];
            w->dyPix[k][l] = wa * v[r][c] + wb * v[r][c + 1] + wc * v[r + 1][c] + wd * v[r + 1][c + 1];
        }
    }
    return 0;
}

// ------------------------------------------------------------ deformation

int Distorte_ImageUnica(PIV_WorkState *w, Tom_Real **source, Tom_Real **out, Tom_Real **coeff,
                        Tom_Real **dx, Tom_Real **dy, float fill, float scale, int code) {
    const ImageSchemeEntry *e = FindDistKernel(code);
    if (!e) return 0;
    if (!w) return -1;
    Tom_Real **in = e->prepare ? coeff : source;
    if (!in || !out || !dx || !dy) return -1;
    const int extra = e->extraBase ? code - e->extraBase : 0;
    return e->function(w->ImgH, w->ImgW, out, in, w->ImgHOri, w->ImgWOri, fill, scale, dx, dy,
                       nullptr, nullptr, w->Out, extra);
}

int Distorte_Image(PIV_WorkState *w, int code) { return Distorte_ImageMoments(w, code, nullptr, nullptr); }

int Distorte_ImageMoments(PIV_WorkState *w, int code, double *moments, bool *summed) {
    if (summed) *summed = false;
    if (!w) return -1;
    const ImageSchemeEntry *e = FindDistKernel(code);
    if (!e) return 0;
    if (!w->FlagRad && e->pair && e->prepare) {
        if (!w->ImgADef || !w->ImgBDef || !w->CoeffA || !w->CoeffB || !w->dxPix || !w->dyPix)
            return -1;
        const int extra = e->extraBase ? code - e->extraBase : 0;
        if (e->pair(w->ImgH, w->ImgW, w->ImgADef, w->CoeffA, w->ImgBDef, w->CoeffB, w->ImgHOri,
                    w->ImgWOri, w->dxPix, w->dyPix, w->Out, extra, moments) != 0)
            return -1;
        if (summed) *summed = moments != nullptr;
        return 0;
    }
    if (!w->FlagRad) {
        if (Distorte_ImageUnica(w, w->ImgASrc, w->ImgADef, w->CoeffA, w->dxPix, w->dyPix, w->FillA,
                                -0.5f, code) != 0)
            return -1;
        return Distorte_ImageUnica(w, w->ImgBSrc, w->ImgBDef, w->CoeffB, w->dxPix, w->dyPix,
                                   w->FillB, 0.5f, code) != 0 ? -1 : 0;
    }
    if (CalcoloDxDyPIVALL(w, -0.5f) != 0) return -1;
    if (Distorte_ImageUnica(w, w->ImgASrc, w->ImgADef, w->CoeffA, w->dxRad, w->dyRad, w->FillA,
                            1.0f, code) != 0)
        return -1;
    if (CalcoloDxDyPIVALL(w, 0.5f) != 0) return -1;
    return Distorte_ImageUnica(w, w->ImgBSrc, w->ImgBDef, w->CoeffB, w->dxRad, w->dyRad, w->FillB,
                               1.0f, code) != 0 ? -1 : 0;
}

namespace {

// Row i's rectified cell centres for the half step s (world x, y) and their
// points on the laser plane, four at a time (see ForEachInBlocks): the same
// arithmetic as the point-by-point path below.
void PuntiRiga(const datiproc *dp, int W, float s, int i, const float *__restrict dx,
               const float *__restrict dy, double *__restrict xs, double *__restrict ys,
               double *__restrict zs) {
    const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
    const float risx = dp->RisxRadd, risy = dp->RisyRadd, xinf = dp->xinf, yinf = dp->yinf;
    const float fi = static_cast<float>(i);
    ForEachInBlocks<4>(W, [=](int j) __attribute__((always_inline)) {
        const float x = ((s * dx[j] + static_cast<float>(j)) + 0.5f) * risx + xinf;
        const float y = ((s * dy[j] + fi) + 0.5f) * risy + yinf;
        xs[j] = x;
        ys[j] = y;
        zs[j] = (a + b * x) + c * y;
    });
}

}  // namespace

int CalcoloDxDyPIVALL(PIV_WorkState *w, float s) {
    if (!w || !w->dxRad || !w->dyRad || !w->dxPix || !w->dyPix) return -1;
    const datiproc *dp = w->pDatiProc;
    if (!dp || !dp->IntPar || !dp->cost || (dp->Cam != 0 && dp->Cam != 1) || !dp->cost[dp->Cam])
        return -1;
    double *C = dp->cost[dp->Cam];
    const fptrMapp map = dp->IntPar;
    const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
    const float colPart = static_cast<float>(dp->ColPart), rowPart = static_cast<float>(dp->RigaPart);
    // Far outside every source: the kernels give such a pixel the fill.
    const double kFar = -1.0e30;
    const int H = w->ImgH, W = w->ImgW;
    // A model with a many-point form maps a whole row per call (same values).
    const fptrMappRow row = MappRowFunction(map);
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(H) * W, kParPixelsPerThread / 4))
    {
        std::vector<double> buf(row ? 5 * static_cast<size_t>(W) : 0);
        double *xs = buf.data(), *ys = xs + (row ? W : 0), *zs = ys + (row ? W : 0);
        double *Xs = zs + (row ? W : 0), *Ys = Xs + (row ? W : 0);
#pragma omp for schedule(static) nowait
        for (int i = 0; i < H; ++i) {
            if (row) {
                PuntiRiga(dp, W, s, i, w->dxPix[i], w->dyPix[i], xs, ys, zs);
                row(W, xs, ys, zs, Xs, Ys, C);
                for (int j = 0; j < W; ++j) {
                    double X = Xs[j], Y = Ys[j];
                    if (!std::isfinite(X) || !std::isfinite(Y)) X = Y = kFar;
                    w->dxRad[i][j] = static_cast<float>(X) - colPart - static_cast<float>(j);
                    w->dyRad[i][j] = static_cast<float>(Y) - rowPart - static_cast<float>(i);
                }
                continue;
            }
            for (int j = 0; j < W; ++j) {
                const float x = ((s * w->dxPix[i][j] + static_cast<float>(j)) + 0.5f) * dp->RisxRadd + dp->xinf;
                const float y = ((s * w->dyPix[i][j] + static_cast<float>(i)) + 0.5f) * dp->RisyRadd + dp->yinf;
                const float z = (a + b * x) + c * y;
                double X = kFar, Y = kFar;
                if (map(x, y, z, &X, &Y, C) < 0 || !std::isfinite(X) || !std::isfinite(Y)) X = Y = kFar;
                w->dxRad[i][j] = static_cast<float>(X) - colPart - static_cast<float>(j);
                w->dyRad[i][j] = static_cast<float>(Y) - rowPart - static_cast<float>(i);
            }
        }
    }
    return 0;
}
