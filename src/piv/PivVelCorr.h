// Velocity correction of an iteration: the correlation pass of a deformed (or
// window-shifted) pair measures only what the predictor missed, so every grid
// vector and its second-peak companion get the predictor added back.
//
// By the iteration's image kind IntImgIt:
//   0        nothing (the images were not moved);
//   3        symmetric integer window shift: u, uSec += 2*floor(UPred*0.5 + 0.5)
//            with UPred read at the vector's grid cell [row+1][col+1] (v alike);
//   4        one-sided integer shift: u, uSec += floor(UPred + 0.5);
//   other    the per-pixel predictor UPred, VPred [r][c] averaged over the
//            correction window of the vector, plainly or weighted.
// Correction window of grid vector (i0, j0), 0-based: rows er - h .. er - 1,
// er = i0*PassoH + HCellaGriglia/2 + fh, columns likewise, clipped to the
// image. Half-sizes: SemiDimCalcVel s of the iteration; s = 0 takes the
// iteration's window (h = HCellaIt, fh = (HCellaIt+1)/2); s > 0 gives
// h = 2s - (HCellaIt mod 2), fh = s; with flagAdaptive > 0 and ItAtt >= 0 the
// half-size is LarMin (raised to 1). During the last flagAdaptive iterations
// the adaptive correction (CorrectVelocityAdaptive, piv/PivAdaptive.h) runs
// instead. The window rule is CorrectionWindowSize of the same header.
// Weighted (FlagCalcVel != 0 and a window larger than 2 x 2): weight of pixel
// (r, c) = WinLoc(h)[r - (er - h)] * WinLoc(g)[c - (ec - g)], each weight
// keeping its place in the unclipped window; the correction is
// sum(weight * UPred) / sum(weight). Plain: the mean over the pixels inside.
// A window with no pixel (or zero total weight) leaves its vector unchanged.
//
// Cost: per grid row the column sums over the window height are built once
// (h * ImgW), then every vector adds g column sums.
// Threads: one OpenMP region, grid rows split in contiguous static blocks;
// each thread owns its column-sum buffers; every vector is written by one
// thread with sums in a fixed order (double precision), so the result does
// not depend on the thread count. UPred and VPred are only read.
#pragma once

#include "piv/Piv.h"

// 0; -1 when a thread's buffers cannot be allocated or a weighting window
// cannot be made, kPivErrCalcVelKind (piv/PivAdaptive.h) for a FlagCalcVel
// kind that WinLoc does not know; then no vector has been touched. The
// adaptive path returns its own result.
int CorrectVelocity(PIV_WorkState *w);
