// The context of a running calibration fit and the functions that share it:
// progress reporting, the reprojection error and solver callbacks, the
// per-camera DLT + pinhole driver, and the entry points of the procedure
// drivers that calibraTsaiGen dispatches to.
//
// CS is process-wide: one calibration at a time. It is cleared and filled by
// calibraTsaiGen (or the polynomial driver), and its buffers are released
// before that returns, on success and on failure. The error functions open
// OpenMP regions that only read CS and the constants.
//
// Free parameters: nFree entries of idxFree and parOtt (parameter i at
// parOtt[2 + i]). An index below 10000 addresses costAll (camera c's constant
// k is c * nCost + k); 10000 + i value i of costPlanes (pose i / 6, value
// i % 6: beta, alpha, gamma in degrees, xc, yc, zc). Error functions take e
// with e[i + 1] = parameter i (pass parOtt + 1).
#pragma once

#include "calibration/Calib.h"
#include "calibration/Calibrazione.h"
#include "calibration/levmar.h"
#include "calibration/powell.h"

struct CalibCtx {
  double *xW, *yW, *zW;  // dots placed by the current poses (working copies)
  double *x, *y, *z;     // flattened world coordinates (target frame)
  double *X, *Y;         // flattened measured image coordinates
  double *measXY;        // measurements of the current fit: X..., then Y...
  double *costAll;       // nCam blocks of nCost working constants
  double *scalePar;      // scale of each free parameter during a fit
  int *idxFree;          // index of each free parameter
  double *parOtt;        // optimiser vector, parameter i at 2 + i
  double *pianiOld;      // poses saved before a relaxation step
  double *coefDLT;       // 12 DLT coefficients of the last linear start
  double **matDLT;       // 11 x 11 normal matrix of the linear start
  int nFree;
  int flagCal;
  int flagCyl;           // 1 for the cylinder models (FlagCal > 29)
  int nEval;             // error and model evaluations
  int nCost;             // block length in costAll (NumCostCalib_All)
  int pianoSel;          // 1-based position of a single-plane fit; else all
  int camSel;            // camera of a single-camera step; else all
  int nCam, nPiani, nPianiTot;
  int *nPointsPlane;     // prefix counts of dots per plane
  double *costPlanes;    // plane poses; NULL without poses
  double tLast, tNow;    // wall time of the last progress output / check
  double dtOut;
  int flagItEst, flagAppo, itEst, flagPiani;
  int esitoOut;          // result of the last callback call
  int modoCam;           // constants listed: 0 none, 1 every camera, 2 camSel
  ParOpt *parOpt;
  int (*initCost)(double *constants);  // derived constants; NULL: none
  fptrMapp mapFun;
  fptrCalibMsg outFun;
  int (*hookOtt)(int iteration, double err);
  void *userArg;
  // First failure met by a fit (a calibration code, 0 none): a refused
  // Levenberg-Marquardt problem, a degenerate DLT. The fit itself goes on
  // with what it has; calibraTsaiGen returns this code at the end.
  int errCode;
  // The progress hook handed to the running solver through WatchHook, and
  // whether it asked that solver to stop.
  int (*hookWatched)(int iteration, double err);
  int hookStopped;
};

extern CalibCtx CS;
extern char AppoBuf[MAX_CHAR];

// ---- progress
int Out_Ott(int iteration, double err);
void ScriviCost(int full);
int ScriviOut(int code, int itInt, int itEst, double deltae, double err);
// Test seam: the wall clock of the progress gate (NULL: omp_get_wtime).
void CalibSetClock_ForTest(double (*clock)());
double CalibNow();

// ---- context set-up shared by the drivers
// Clears CS and allocates its buffers for m parameters, n dots, nPiani
// positions. 0, or -1 (everything released).
int CalibCtxAlloc(int m, int n, int nPiani);
void CalibCtxFree();
// Test hook: while set, CalibCtxAlloc fails as if memory were short.
void CalibCtxFailAlloc_ForTest(bool fail);

// ---- reprojection error and solver callbacks
int SpostaPianiNew(double *xW, double *yW, double *zW);
double ErrCameraPinHole_Internal();
double ErrCameraPinHole(double *e);
double ErrCameraPinHole_Newuoa(void *unused, double *e);
double ErrTuttoPiani(double *e);
double ErrCameraPol(double *e);
void LevMar_PinHole(double *p, double *hx, int m, int n, void *adata);
void LevMar_TuttoPiani(double *p, double *hx, int m, int n, void *adata);
void LevMar_Pol(double *p, double *hx, int m, int n, void *adata);
int LevMar_CopiaXX(int camFrom, int camTo, int pos);
// Scaled Levenberg-Marquardt fit of the nFree parameters at par + 2 against
// the measurements of cameras camFrom..camTo-1 and position pos (1-based;
// <= 0 or beyond nPiani: all); itmax -1 means 2000. Afterwards errFun(par + 1)
// stores the values and completes the derived constants.
// Result: the solver's sqrt(E / (2 n)), i.e. the RMS per COORDINATE, which is
// the distance RMS of the error functions divided by sqrt(2); negative when
// the hook stopped the fit or the fit failed. A refused problem sets
// CS.errCode (-2990 too few measurements, -2991 memory); a fit that ended
// early without the hook asking (a non-finite error, Jacobian or gradient)
// sets -2985.
double Fit_LevMar(double *par, int itmax, int camFrom, int camTo, int pos, fptrLevMarFun model,
                  double tol, fptrOptimHook hook, fptrObjective1B errFun);
// Repeated PRAXIS runs on the nFree parameters at parOtt + 2 with the
// progress hook. The last run's value; negative when the hook stopped it, -1
// when a run failed (CS.errCode set: -2991 memory, -2985 non-finite).
double CalibraPraxis(fptrObjective1B errFun, double tol);

// ---- telling a user stop from a failure
// WatchHook(hook) returns the hook to hand to the next solver call (NULL for
// none) and clears the record; HookAskedStop() then tells whether that hook
// asked the solver to stop. A solver that ends early otherwise has failed.
// One solver call at a time (as the calibration runs).
fptrOptimHook WatchHook(fptrOptimHook hook);
bool HookAskedStop();
// Records the first failure of the calibration in CS.errCode.
void NoteFitFailure(int code);
// Calibration code of a Powell or PRAXIS ending (OPTIM_ values of
// powell.h): 0 when it ran, -2991 memory, -2985 non-finite, -2990 refused.
int OptimFailureCode(int failure);

// ---- per-camera DLT and pinhole fit
// Number of free constants of the pinhole refinement (constants 2 ..
// 1 + count) for a model code; flags 0x80 restricts them to 13..16 (4).
int NumFreePinHole(int flagCal, int flags);
// Per-camera driver (flags: 0x01 DLT start, 0x08 distortion-corrected DLT,
// 0x10 through the cylinder wall, 0x02 refinement, 0x80 distortion only,
// 0x20 Levenberg-Marquardt, 0x40 Powell, 0x04 then PRAXIS). The camera's dots
// must be placed in xW, yW, zW. Result: the RMS of the last step: per
// COORDINATE after Levenberg-Marquardt (Fit_LevMar), the distance RMS after
// Powell, PRAXIS or a start alone (0 for a start with a progress callback);
// negative when the user stopped a refinement, -1 when the DLT failed
// (CS.errCode -2989 or -2991; the constants are then left as they were) or a
// refinement failed (CS.errCode set, e.g. -2985 for a non-finite value; the
// constants reached are kept, the later refinements skipped).
double CalDLT_PinHole_Per_Cam(int cam, double *parOtt, double **cost, double *coefDLT,
                              double **matDLT, int flagCal, double tol, int flags);
double CalDLT_PinHole_All_Cam(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                              int flagCal, int flags, double tol);

// ---- dispatch
// Sets up CS and runs procedure tipoCal & 0xF (3 cylinder, 10 with bits 2-3
// self-calibration, 1 planes, 2 poses only, any other value per-camera DLT +
// pinhole fit with the pose refit of bit 13); then copies the working blocks
// back into cost. 0 (also after a user stop), or a calibration code: -2991
// memory (nothing fitted), -2990, -2989 or a driver's code.
int calibraTsaiGen(long tipoCal, double *x, double *y, double *z, double *X, double *Y,
                   double **cost, double *costPlanes, int *nPointsPlane, int nCam, int nPiani,
                   int nCost, int flagCal, int flags, ParOpt *par, fptrMapp mapFun,
                   fptrCalibMsg cb, void *userArg);

// The procedure drivers reached from calibrazione / calibraTsaiGen. Each
// returns 0 or a negative code; a stop asked through the callback shows in
// CS.esitoOut < 0 and is not an error.
struct CalibDrivers {
  int (*cylA)(double **cost, ParOpt *par, int fPl, int fPh, int pCyl, double *rms);
  int (*cylSelfCal)(double **cost, ParOpt *par, int flags, double *rms);
  int (*perPiani)(double **cost, double *costPlanes, ParOpt *par);
  double (*soloPiano)(int j, double *parOtt, fptrOptimHook hook, double tol);
  int (*polRat)(double *x, double *y, double *z, double *X, double *Y, int n, double *cost,
                int flagCal, int nCost, ParOpt *par, fptrMapp mapFun, fptrCalibMsg cb,
                void *userArg);
};
// The drivers in use. Test seam: CalibSetDrivers_ForTest replaces them
// (NULL restores the built-in ones).
const CalibDrivers *CalibGetDrivers();
void CalibSetDrivers_ForTest(const CalibDrivers *d);

// Built-in drivers of the procedures whose fits live elsewhere.
int calibraTsaiCyl_A(double **cost, ParOpt *par, int fPl, int fPh, int pCyl, double *rms);
int calibraTsaiCyl_SelfCal(double **cost, ParOpt *par, int flags, double *rms);
int calibraPerPiani_Internal(double **cost, double *costPlanes, ParOpt *par);
double Cal_SoloPiano(int j, double *parOtt, fptrOptimHook hook, double tol);
int CalibraPol_Rat(double *x, double *y, double *z, double *X, double *Y, int n, double *cost,
                   int flagCal, int nCost, ParOpt *par, fptrMapp mapFun, fptrCalibMsg cb,
                   void *userArg);
