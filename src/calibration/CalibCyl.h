// Calibration of cameras that look through a refracting cylindrical wall
// (FlagCal 30..38, 40..45). All cameras see the same wall, so its constants
// (17, 18 axis offset, 19, 20 axis angles, 21 radius, 22 thickness, 23 index
// ratio) are fitted once, in the first camera's block of CS.costAll, and
// copied to the other blocks at every evaluation.
//
// Procedure 3 (calibraTsaiCyl_A, declared in CalibCtx.h): known plane poses;
// a staged loop (calibraTsaiCyl_A_External) of Levenberg-Marquardt fits of
// small groups -- position (17..20); with F_Ph a DLT restart of every camera
// through the wall; with P_Cyl > 0 and != 4 the thickness (22); with F_Pl the
// poses (from position F_Ph on: the first position is fitted too when the
// cameras are not refitted) -- until the RMS settles, then one final fit of
// the cylinder group of kind P_Cyl (IntiCostMin) and, with F_Ph, of
// constants 2..16 of every camera.
// Procedure 10 (calibraTsaiCyl_SelfCal): no poses, the target's own grid
// coordinates are the world points; stages on 17..20, then (FlagCal > 40)
// 21, 22 and (FlagCal > 41) 23, whose value is put back whenever a stage
// pushes it above 1; per pass a pinhole refit of every camera. FlagCal 43 and
// above: one final fit instead.
//
// Results: 0 done; -1 stopped by the user (CS.esitoOut < 0; the constants
// reached stay in CS.costAll). *rms: the distance RMS over all cameras and
// planes at the end (negative when stopped). Failures of a fit (refused
// problem, memory) are recorded in CS.errCode by Fit_LevMar. The stage and
// progress texts go through the calibration callback (AppoBuf); the
// self-calibration also prints one summary line per pass on standard output.
// Everything runs on the calibration thread in the context CS.
#pragma once

#include "calibration/CalibCtx.h"

// Kinds of cylinder groups for the final fits: 0: 17-20; 1: 17-20, 22;
// 2: 17-20, 22, 23; 3: 17-20, 21, 22; 4: 17-20, 21, 23; 5: 17-20, 21, 22, 23;
// any other: none.
// Builds the free-parameter list of a final fit in CS.idxFree and loads
// CS.parOtt: the cylinder constants of the first block (list[0..nList-1]
// when nList >= 1, else those of kind); when camCount > 0, for each camera
// camFrom..camTo (its cost row copied into its block first) constants
// 2 .. 1 + k, k = camCount + 1 below 30, else camCount - 19, at most 15;
// when planes >= 0 the six pose values of positions planeFrom..planeTo.
// Returns CS.nFree.
int IntiCostMin(double **cost, int camCount, int camFrom, int camTo, int planes, int planeFrom,
                int planeTo, int kind, int nList, const int *list);

// One stage: the n constants or pose values idx become the free parameters,
// fitted over all cameras and planes (NItPowell iterations at most). Returns
// 0, or -1 when the user stopped the fit; *rms the fit's RMS per coordinate.
int calibraTsaiCyl_A_Internal(int n, const int *idx, ParOpt *par, double tol, double *rms);

// The staged loop of procedure 3 (est: outer pass, 0 from calibraTsaiCyl_A;
// the thickness-and-index stage needs est > 1 and the DLT restart uses flags
// 0x32 for est != 0). Stops when the RMS changes by less than thr or after
// 4 * NCicliInt rounds. 0 or -1 (stopped); *rms the distance RMS.
int calibraTsaiCyl_A_External(int est, double **cost, ParOpt *par, int fPl, int fPh, int pCyl,
                              double thr, double tol, double *rms);

// At most two passes of the self-calibration stages (see above). 0 or -1.
int calibraTsaiCyl_SelfCal_External(double **cost, ParOpt *par, int flags, double thr, double tol,
                                    double *rms);
