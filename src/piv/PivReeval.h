// Re-evaluation of a single rejected vector from four sub-windows (a
// correlation-based correction in the manner of Hart, "PIV error correction",
// Exp. Fluids 29, 2000): the vector's window is measured again through four
// smaller sub-windows flush with its corners, whose correlation maps are
// combined cell by cell (mean for FlagCorrHart > 0, geometric mean for < 0)
// before the peak is located. Slot fnCorrHart; CorrHart_DoCo when the
// iteration's FlagDoCo is 1, CorrHart_Cla otherwise (PivSelectCorrHart in
// piv/PivValid.h).
//
// Slot form f(w, row, col, mode, dc), row and col 0-based:
//   mode 0  start: builds dc for H' x W' = H - trunc(H/|F|) x W - trunc(W/|F|)
//           (H, W = HCellaIt, WCellaIt; F = FlagCorrHart) and its FFT plans.
//           0, or -1 with dc released (F = 0, workspace refused or short of
//           memory, plan creation failed; no plan is then ever executed).
//   mode 1  evaluate vector (row, col): sub-windows with offsets (OffH, OffW)
//           = (dH/2, dW/2), (-dH/2, dW/2), (-dH/2, -dW/2), (dH/2, -dW/2),
//           dH = H' - H, dW = W' - W (top-left, bottom-left, bottom-right,
//           top-right); fnSpostamenti on the combined map, then the predictor
//           of the vector is added (CorrHartCorrectVelocity) and FCl set to
//           the combined peak. Writes u, v, sn, FCl at [row+1][col+1]; the
//           second-peak results are discarded and uSec, vSec are left alone.
//           0; -1 when a sub-window pair is rejected by the normalisation,
//           the peak is not finite or the correction fails: u, v, sn and FCl
//           are then as they were before the call.
//   mode -1 end: destroys the plans and releases dc; 0.
//   other   nothing; 0.
// Inputs read from w: HCellaIt, WCellaIt, HCellaGriglia, WCellaGriglia,
// PassoH, PassoW, FlagWindowing, FlagPesoCorr, MaxDispInCC, the slots
// fnExtractMat, fnSpostamenti (and fnSommaProd for DoCo), the images the
// extraction reads, and for the correction IntImgIt, UPred, VPred, LarWin,
// SemiDimCalcVel, FlagCalcVel, flagAdaptive, LarMin, ItAtt, NIterazioni.
//
// Ownership and threads: dc belongs to the calling thread from mode 0 to mode
// -1 (the caller zeroes it before mode 0). Workspace construction and plan
// creation/destruction take the FFT planning lock; evaluations run without it.
#pragma once

#include "piv/PivWorkspace.h"

int CorrHart_Cla(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc);
int CorrHart_DoCo(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc);

// Adds the predictor to u, v at [row+1][col+1] (row, col 0-based) as the
// iteration's velocity correction gives it to every other vector:
//   IntImgIt 0: nothing; 3: 2*floor(UPred/2 + 0.5) per component (grid
//   predictor at the vector); 4: floor(UPred + 0.5);
//   deforming kinds: the weighted mean of the per-pixel UPred, VPred over the
//   correction window of half-width b: LarWin[row+1][col+1] (rounded) while
//   the adaptive correction is on (flagAdaptive > 0 and NIterazioni - ItAtt <
//   flagAdaptive); LarMin when flagAdaptive > 0 and ItAtt >= 0; otherwise
//   SemiDimCalcVel, or the iteration's window when that is 0. LarWin is never
//   read outside the adaptive iterations (nothing has written it then).
//   Window rows er - h .. er - 1, er = row*PassoH + HCellaGriglia/2 + b,
//   h = 2b - (HCellaIt mod 2), clipped to the image; columns alike. Weights
//   WinLoc(h, FlagCalcVel) x WinLoc(g, FlagCalcVel), plain mean when
//   FlagCalcVel is 0 or (outside the adaptive iterations) h, g <= 2.
//   A window without image pixels, or a null predictor, leaves the vector.
// 0, or -1 when a weighting window cannot be made (vector unchanged).
int CorrHartCorrectVelocity(PIV_WorkState *w, int row, int col);
