// A camera model that turns NaN on chosen evaluations of a running
// calibration fit, to drive the fits' failure paths: it maps through the
// real model, then spoils X when the fault is due. The evaluations are
// counted by the fit context (CS.nEval; a camera's refinement starts it from
// 0, so evaluation 1 is the solver's start, then the finite-difference
// Jacobian's columns, then the trials). Only during a fit (free parameters
// set): linear starts and the checks outside stay exact.
#pragma once

#include <cmath>

#include "calibration/CalibCtx.h"
#include "camera/MapFun.h"

struct FitFault {
  fptrMapp real = nullptr;  // the model wrapped
  int cam = -2;             // camera whose fit fails (CS.camSel); -2: any
  int first = 0;            // first evaluation that gives NaN (0: none)
  int last = 0;             // last one (0: every one from first on)
  bool praxisOnly = false;  // only while PRAXIS runs (its outer count is shown)
};
inline FitFault gFitFault;

inline int FaultyFitModel(double x, double y, double z, double *X, double *Y, double *k) {
  const FitFault &f = gFitFault;
  const int r = f.real(x, y, z, X, Y, k);
  const bool cam = f.cam == -2 || CS.camSel == f.cam;
  const bool due = f.first > 0 && CS.nEval >= f.first && (f.last == 0 || CS.nEval <= f.last);
  const bool phase = !f.praxisOnly || CS.flagItEst == 1;
  if (CS.nFree > 0 && cam && due && phase) *X = NAN;
  return r;
}
