// Direct correlation at five lags, (0, 0), (+-1, 0) and (0, +-1), for the final
// iterations where the residual displacement is below a pixel: instead of a
// whole correlation map the window-weighted, locally normalised correlation
// coefficient is evaluated at the five lags from per-column sums of the two
// windows, and a three-point Gaussian fit around the zero lag gives the
// sub-pixel displacement. When the zero lag is not the largest value the
// caller falls back to the FFT correlation.
//
// Two variants:
//   integer-shift (image kinds 3 and 4, Process_DoCoDC): the windows are cut
//     at the integer shift of the predictor and their neighbours wrap inside
//     the window, as in a circular correlation;
//   universal (every other kind, Process_DoCoDC_Univ): the images are already
//     deformed, the neighbours are the image pixels just outside the window.
//
// Column sums (SommeCol of the workspace, 26 arrays of W floats used as a
// ring; slot s holds window column (s + k) mod W, k the offset Read returns):
//    0 sum a^2, 1 sum b^2, 2 sum a b        (universal only; 0 otherwise)
//    3 sum a,   4 sum b
//    5 wa, 6 wb, 7 wa^2, 8 wb^2, 9 wab      (w = ProfY of the row)
//   10 wa_up, 11 wb_up, 12 wa_up^2, 13 wb_up^2, 14 w a b_up, 15 w b a_up
//   16 wa_dn, 17 wb_dn, 18 wa_dn^2, 19 wb_dn^2, 20 w a b_dn, 21 w b a_dn
//   22 w a b_right, 23 w b a_right, 24 w a b_left, 25 w b a_left
// The weight always belongs to the row of the unmoved pixel. ProfY, ProfX are
// the profiles of the separable weighting window Pesi (ProfY[y] ProfX[x] =
// Pesi[y][x]), SommaProfY and SommaProfX their sums.
//
// Window geometry as ExtractMat2D: origin y0 = row PassoH + OffH +
// (HCellaGriglia - H)/2, x0 likewise; kind 3 moves A by -s and B by +s with
// s = floor(pred/2 + 0.5), kind 4 moves B by floor(pred + 0.5), the predictor
// taken from UPred, VPred at [row+1][col+1]. Border rule: pixels outside an
// image read FillA / FillB.
//
// Sliding: along a grid row (increasing col) only the columns entering the
// window are summed. A new grid row, a step back, a window sharing no column
// with the last one and, in the integer-shift variant, a change of the
// window shift start afresh, so the sums always equal those of a fresh start.
//
// Contrast test: a window pair is rejected when the weighted variance of
// either window, sum Pesi (a - mean)^2 / (H W MediaPesi), is not above
// SogliaStd^2 of the working state (the value the FFT double correlation is
// tested against), or a mean is below SogliaNoise; so a pair refused by the
// FFT fallback is never accepted here and vice versa.
//
// Thread safety: the routines touch only the given workspace and the grid
// cells of their own vector; one workspace per thread.
#pragma once

#include "piv/PivWorkspace.h"

// Sums of the window of vector (row, col) from scratch; the ring starts at
// slot 0. Also recomputes ProfY, ProfX, SommaProfY, SommaProfX. Returns 0.
int Process_DoCoDC_Init(PIV_WorkState *w, DatiCorr *dc, int row, int col);
int Process_DoCoDC_Univ_Init(PIV_WorkState *w, DatiCorr *dc, int row, int col);

// Makes the sums those of vector (row, col), sliding when it can, and returns
// the ring offset k (0 after a fresh start, W - InizioRing after sliding):
// slot s holds window column (s + k) mod W.
int Process_DoCoDC_Read(PIV_WorkState *w, DatiCorr *dc, int row, int col);
int Process_DoCoDC_Univ_Read(PIV_WorkState *w, DatiCorr *dc, int row, int col);

// One vector by direct correlation. Results at [row+1][col+1]: v = vSec = dy,
// u = uSec = dx (offsets around the zero lag, |d| <= 0.55), sn = SogliaSN + 2
// (a marker, not a peak ratio: the routine has no second peak), FCl = the
// zero-lag coefficient (universal: the plain correlation coefficient of the
// part of the window inside the image, 0 when that part is empty or flat).
// Returns 0 measured; -10 rejected by the thresholds or a non-finite fit (the
// caller marks the vector wrong); -1 no peak at the zero lag (NErrDC grows by
// one; partial results are left for the FFT fallback to overwrite).
// Process_DoCoDC multiplies the four side coefficients by the compensation
// entries of their lags (PesoCorr of the peak record); the universal variant
// applies none.
int Process_DoCoDC(PIV_WorkState *w, DatiCorr *dc, int row, int col);
int Process_DoCoDC_Univ(PIV_WorkState *w, DatiCorr *dc, int row, int col);

// Classic variant for kinds 3 and 4 without weighting: windows cut with
// fnExtractMat and normalised with Normalizza (rejection: SetWrongVector and
// -10), circular correlation at the five lags times PesoCorr of each lag (the
// zero lag too), then as Process_DoCoDC (FCl = compensated zero-lag value;
// no finiteness tests). The pass only selects it when the iteration's
// FlagDoCo is 0, which never coincides with direct correlation being on.
int Process_ClaDC_Old(PIV_WorkState *w, DatiCorr *dc, int row, int col);

// Circular correlation of two H x W windows at one lag:
// sum over i, k of A[i][k] B[(i + dy) mod H][(k + dx) mod W].
float DirectCorClassic(float **A, float **B, int H, int W, int dy, int dx);
