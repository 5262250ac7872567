// Correlation pass: one displacement vector per grid point of the iteration,
// from the windows cut out of ImgDefA and ImgDefB, by classic FFT correlation,
// by the double (locally normalised, weighted) FFT correlation, or first by
// direct correlation at five lags with FFT as the fallback.
//
// Map convention: cell (r, c) of an H x W map holds lag r (rows) and c
// (columns), indices past H/2 or W/2 standing for r - H and c - W; its value is
// sum_n B[n + k] * A[n], so a pattern that moved by d from A to B peaks at d.
// u is the column, v the row displacement (pixels), positive right and down.
//
// Inputs (working state, values of the current iteration): HCellaIt,
// WCellaIt, HCellaGriglia, WCellaGriglia, PassoH, PassoW, NRigGriglia,
// NColGriglia, IntImgIt, FlagDoCo, FlagDirectCorr, FlagSommaProd, IntCorr,
// FlagWindowing, FlagPesoCorr, MaxDispInCC, ImgDefA, ImgDefB, ImgH, ImgW,
// FillA, FillB, UPred, VPred (kinds 3 and 4), Out; process-wide SOGLIANOISE
// and SOGLIASTD.
// Outputs at [row+1][col+1]: u, v, uSec, vSec, sn, FCl, Info (1 before the
// pass; 0 with all other outputs 0 for a rejected or non-finite vector);
// ContErorreDc; ContRejNoise, ContRejStd (windows of the pass refused by
// SogliaNoise and by SogliaStd); the slots fnSpostamenti, fnSommaProd,
// fnExtractMat.
// Border rule: window pixels outside an image take FillA / FillB.
//
// Threads: one OpenMP region over the grid rows, handed out one at a time
// (the rows of a grid with few rows per thread cut into pieces that start at
// a multiple of four columns); each thread owns a workspace. The classic FFT correlation without direct
// correlation runs one plan pair for the whole team (made once per pass under
// the FFT planning lock, run on each thread's buffers by new-array
// execution; buffers of another alignment get their own pair); the other
// kinds plan a set per thread. Every vector is computed by one thread with
// the same code and the same FFT algorithm, so the result does not depend on
// the number of threads.
// Classic FFT correlation of the pass: the vectors of a row go in groups of
// four (windows inside the images read in place, their double sums formed
// together by the PairSums4 kernel the processor supports) and in fixed
// pairs (col, col + 1), col even: the two window pairs are normalised as
// Normalizza does, packed as b + i a into two complex transforms, and their
// maps come back from one inverse complex transform (real and imaginary
// part); a rejected pair leaves its partner to transforms of its own. The
// pairs depend only on the grid and the images, so the result does not
// depend on the team; the vectors equal those of Process_ClaFo (three real
// transforms per vector) up to rounding. Process_ClaFo stays the
// single-window form (the fallback of the direct correlation).
#pragma once

#include "piv/PivWorkspace.h"

// One pass. 0; -1 when a workspace or an FFT plan could not be made (no window
// is then correlated), -2 for window or search settings the workspace refuses.
// Out(1.0, 3, w) is called once whatever the result.
int Process_Cla_DoCo(PIV_WorkState *w);

// Per-window routines, row and col from 0: 0, or -10 when the pair is rejected
// (the vector is then marked wrong). Process_ClaFo runs dc's Piani1[0..2] (a
// Cross_CorrConPlan set, possibly made on another workspace of the same
// alignment) on dc's own MatB and MatA.
int Process_ClaFo(PIV_WorkState *w, DatiCorr *dc, int row, int col);
int Process_DoCoFo(PIV_WorkState *w, DatiCorr *dc, int row, int col);

// Slot fnExtractMat: cuts the window pair of vector (row, col) into A and B
// (H x W of the workspace, origin offset by OffH, OffW; kinds 3 and 4 shift the
// windows by the rounded predictor). Returns 0.
int ExtractMat2D(PIV_WorkState *w, DatiCorr *dc, int row, int col, float **A, float **B);

// Mean-free windows scaled so that their circular correlation is the
// correlation coefficient. -10 (windows untouched) when the mean square of
// either window is below SOGLIASTD, its mean below SOGLIANOISE, or the factor
// is not finite; else 0. A refusal by the thresholds is counted in count's
// pass (PivCountRefusal) when count is given.
int Normalizza(float **A, float **B, int H, int W, DatiCorr *count = nullptr);

// Double correlation inputs: A, B made mean-free in place, A2 = A'^2,
// B2 = B'^2, AW = A' pesi / sqrt(EA), BW = B' pesi / sqrt(EB) with
// E = sum pesi A'^2. -10 when a mean is below SOGLIANOISE or a weighted
// variance below SOGLIASTD; else 0. A refusal by the thresholds is counted in
// count's pass (both tests judged) when count is given.
int NormalizzaDoppiaCorr(float **A, float **B, float **A2, float **B2, float **AW, float **BW,
                         float mediaPesi, int H, int W, float **pesi, DatiCorr *count = nullptr);

// dst[r][c] = src[(H - r) mod H][(W - c) mod W] (lag k -> lag -k).
void FlipCros(float **src, float **dst, int H, int W);

// Slots fnSommaProd: out = (m1 + m2) / 2, or out = s sqrt|m1 m2| with s = -1
// when either value is negative.
void SommaDoubleCorr(float **m1, float **m2, float **out, int H, int W);
void ProdDoubleCorr(float **m1, float **m2, float **out, int H, int W);
