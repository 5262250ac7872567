// Placeholders of the procedure drivers whose fits are not in this library
// yet (plane self-positioning, cylinder wall, polynomial and rational
// models). Each records its call in CalibStubLog and returns 0 with the
// constants unchanged, so the dispatch can be exercised end to end. The file
// goes away when the real drivers arrive; the driver table below stays.
#include "calibration/CalibDriverStubs.h"

#include "calibration/CalibCtx.h"

CalibStubCalls CalibStubLog;

int calibraTsaiCyl_A(double **, ParOpt *, int fPl, int fPh, int pCyl, double *rms) {
  ++CalibStubLog.cylA;
  CalibStubLog.lastArgs[0] = fPl;
  CalibStubLog.lastArgs[1] = fPh;
  CalibStubLog.lastArgs[2] = pCyl;
  if (rms) *rms = 0;
  return 0;
}

int calibraTsaiCyl_SelfCal(double **, ParOpt *, int flags, double *rms) {
  ++CalibStubLog.cylSelfCal;
  CalibStubLog.lastArgs[0] = flags;
  if (rms) *rms = 0;
  return 0;
}

int calibraPerPiani_Internal(double **, double *, ParOpt *) {
  ++CalibStubLog.perPiani;
  return 0;
}

double Cal_SoloPiano(int j, double *, fptrOptimHook, double) {
  ++CalibStubLog.soloPiano;
  CalibStubLog.lastArgs[0] = j;
  return 0;
}

int CalibraPol_Rat(double *, double *, double *, double *, double *, int n, double *, int flagCal,
                   int, ParOpt *, fptrMapp, fptrCalibMsg, void *) {
  ++CalibStubLog.polRat;
  CalibStubLog.lastArgs[0] = n;
  CalibStubLog.lastArgs[1] = flagCal;
  return 0;
}
