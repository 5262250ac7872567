// Adaptive velocity correction: the per-vector half-width of the correction
// window guessed from how symmetric the predictor is around the vector and
// from the peak height, and the correction of every vector over its own
// window.
//
// When it runs
//   The velocity correction (CorrectVelocity, piv/PivVelCorr.h) adds the
//   predictor back after the correlation pass of an iteration. During the last
//   flagAdaptive iterations (AdaptiveCorrectionActive) it hands the whole grid
//   to CorrectVelocityAdaptive instead of its plain or weighted sliding sums.
//   CorrectionWindowSize gives the window of the other iterations, with the
//   flagAdaptive rule (LarMin from iteration 0 on) included. The re-correlation
//   of single vectors may correct one vector with
//   correctVelocityInternalAdaptive.
//
// Inputs read from the working state: UPred, VPred (per pixel, rows
// 0..ImgH-1, columns 0..ImgW-1), FCl, ImgH, ImgW, HCellaIt, WCellaIt,
// HCellaGriglia, WCellaGriglia, PassoH, PassoW, NRigGriglia, NColGriglia,
// FlagCalcVel, LarMin, LarMax, MaxC, MinC, flagAdaptive, ItAtt, NIterazioni.
// Written: LarWin (width pass) and u, v, uSec, vSec (correction).
//
// Border rule: correction windows are clipped to the image; a clipped pixel
// drops out together with its weight, the remaining pixels keep the weight of
// their place in the full window. A window whose remaining weights sum to 0
// leaves the vector unchanged.
//
// Half-widths below 1 (LarMin < 1, a LarWin entry < 0.5, SemiDimCalcVel < 0)
// are raised to 1, so no correction window is ever empty.
//
// Threads: CalcLarWinAdaptive and CorrectVelocityAdaptive open one OpenMP
// region each over the grid columns (static blocks, rows inner); every LarWin
// entry and every vector is written by one thread with the same arithmetic,
// so the result does not depend on the thread count. The weighting windows are
// built once per half-width before the correction region and shared read-only.
// UPred and VPred are only read.
#pragma once

#include "piv/Piv.h"

// Result of the adaptive correction for a FlagCalcVel kind that has no
// weighting window (the code of the parameter check for that kind).
enum { kPivErrCalcVelKind = -19 };

// Half-width for width indicator x:
//   t = (MaxC - x) / (MaxC - MinC) * (LarMax - LarMin - 1) + 1   (float)
//   f = LarMin + t truncated towards zero;
//   LarMin when f < LarMin or x is not a number, else min(f, LarMax).
// x = MaxC gives LarMin + 1 (at most LarMax), x = MinC gives LarMax; a larger
// indicator (regular predictor, high peak) gives a narrower window. Never
// overflows: an infinite t (MaxC == MinC) gives LarMin or LarMax.
int GuessLarWinCorVel(int LarMin, int LarMax, float x, float MaxC, float MinC);

// 1 when the adaptive correction replaces the plain and weighted ones in this
// iteration: flagAdaptive > 0 and NIterazioni - ItAtt < flagAdaptive. Else 0.
int AdaptiveCorrectionActive(const PIV_WorkState *w);

// Correction window of a non-adaptive iteration: height *h, width *g and
// half-sizes *fh, *fw (the window of grid vector (i0, j0), 0-based, ends
// before row i0*PassoH + HCellaGriglia/2 + fh and column j0*PassoW +
// WCellaGriglia/2 + fw):
//   SemiDimCalcVel 0: the iteration's window, fh = (HCellaIt+1)/2;
//   SemiDimCalcVel s: h = 2s - HCellaIt mod 2, fh = s;
//   flagAdaptive > 0 and ItAtt >= 0: the same with LarMin in place of s.
// Half-sizes below 1 are raised to 1. Returns 0 (-1 for a null argument).
int CorrectionWindowSize(const PIV_WorkState *w, int *h, int *g, int *fh, int *fw);

// Width pass: LarWin[i][j] for every grid vector. The iteration's window
// (HCellaIt x WCellaIt, ending as above with fh = (HCellaIt+1)/2), clipped to
// rows rs..re-1 and columns cs..ce-1, is split at rm = (rs+re-1)/2 and
// cm = (cs+ce-1)/2; each pixel of the quarter rs..rm x cs..cm is paired with
// its point reflection through the window centre, and su, sv are the means of
// UPred, VPred over each couple. With n couples,
//   C = var(su) + var(sv)   (sample variances, float sums; negative rounding
//                            residues count as 0)
//   x = C^(1/8) * FCl[i][j],  LarWin[i][j] = GuessLarWinCorVel(x).
// A single couple gives a NaN variance and so LarMin. Returns 0 (-1 for a
// null working state or predictor).
int CalcLarWinAdaptive(PIV_WorkState *w);

// Adds to u, uSec (v, vSec) at [row+1][col+1] (row, col 0-based) the mean of
// UPred (VPred) over the vector's correction window weighted by
// WinLoc(h, FlagCalcVel) x WinLoc(g, FlagCalcVel), where b = floor(LarWin[row
// +1][col+1] + 0.5) (at least 1), h = 2b - HCellaIt mod 2, g = 2b - WCellaIt
// mod 2, the window ending before row row*PassoH + HCellaGriglia/2 + b and
// column col*PassoW + WCellaGriglia/2 + b. Builds its two weighting windows
// per call (for single vectors; the grid pass shares them).
// 0; -1 when a weighting window cannot be allocated; kPivErrCalcVelKind when
// FlagCalcVel names no weighting window. The vector is unchanged on failure.
int correctVelocityInternalAdaptive(PIV_WorkState *w, int row, int col);

// The adaptive correction of the whole grid: the width pass, then the
// correction of every vector as correctVelocityInternalAdaptive does it. The
// weighting windows of every half-width in use are made before any vector is
// touched, so on failure the grid is left uncorrected (LarWin is written).
// 0; -1 when memory is short (or the predictor is missing); kPivErrCalcVelKind
// for an unknown FlagCalcVel kind.
int CorrectVelocityAdaptive(PIV_WorkState *w);
