// Calibration with self-positioning planes: pinhole cameras (FlagCal 10..14)
// and the poses of target positions 1 .. nPiani-1 are found together from
// photographs of a planar target whose first position (pose 0) is known.
//
// Route (calibraPerPiani_Internal): Zhang's closed form gives every camera's
// view of the poses, averaged over the cameras (Zhang_ALL_Cam); then outer
// cycles alternate all-plane steps (cameras refitted, every pose refitted with
// the cameras fixed, over-relaxation by omega) and single-plane steps, reject
// dots beyond four times their camera's RMS (ScartaPunti), refine the
// distortion constants; three pinhole iterations; one final
// Levenberg-Marquardt fit of all cameras and poses together.
//
// Everything runs in the fit context CS (CalibCtx.h), set up by
// calibraTsaiGen; pose 0 is never changed. A user stop (the progress callback
// returned -1) ends the loops at their next progress line: the result is -1
// with CS.esitoOut < 0 and the constants reached stay in place (calibrazione
// then reports 0). Codes: CAL_ERR_PLANES_START when Zhang's start fails
// (fewer than three positions, parallel positions, degenerate views; nothing
// fitted, cameras untouched), CAL_ERR_MEMORY when its work rows cannot be had.
// Cal_SoloPiano is also the plane-pose fit of procedures 0 and 2 and of the
// cylinder calibration. Declared with the other drivers in CalibCtx.h:
//   int calibraPerPiani_Internal(double **cost, double *costPlanes, ParOpt *par);
//   double Cal_SoloPiano(int j, double *parOtt, fptrOptimHook hook, double tol);
// Cal_SoloPiano fits the six pose values of position j (0-based) with every
// camera fixed, writes them into costPlanes and returns the fit's RMS per
// coordinate (Fit_LevMar; negative when the hook stopped it). A null hook
// gives no progress output. CS.pianoSel and CS.nFree are left at -1 and 0.
#pragma once

#include "calibration/CalibCtx.h"

// Start values of the poses (see above). 0, CAL_ERR_PLANES_START or
// CAL_ERR_MEMORY.
int Zhang_ALL_Cam(double **cost, double *costPlanes, double tol);

// One alternation step over all planes: cameras refitted with flags, then the
// poses one by one, each relaxed by omega against its value before the step
// (pianiOld, 6 per position; a change of 100 or more is not amplified).
// Returns the distance RMS over all cameras and planes.
double CalCam_e_TuttiPiani(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                           int flagCal, int flags, double tol, double omega, double *pianiOld);
// The same, cameras refitted before each single pose.
double CalCam_e_SingoloPiano(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                             int flagCal, int flags, double tol, double omega, double *pianiOld);

// Drops the dots whose reprojection error exceeds four times their camera's
// RMS from the flattened vectors (x, y, z, X, Y of CS, compacted in order)
// and updates the prefix counts nPointsPlane. Returns the number dropped.
int ScartaPunti(double **cost);

// Over-relaxation of one pose (six values) against its value before the
// step: v += omega (v - old) for each value that moved by less than 100
// (degrees or mm); a larger jump is kept as it is, not amplified.
void RelaxPose(double *pose, const double *old, double omega);

// Next relaxation factor from the last change of the RMS (previous - new).
double ScegliOmega(double deltae, double deltaErrAcc, double tolAcc, double omega);

// Mean of angles (radians) taken after unwrapping each to within pi of the
// first, so that values on both sides of +-pi average correctly.
double MeanAngleUnwrapped(const double *a, int n);
