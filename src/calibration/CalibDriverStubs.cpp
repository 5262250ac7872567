// Placeholders of the procedure drivers whose fits are not in this library
// yet (polynomial and rational models). Each records its call in CalibStubLog and returns 0 with the
// constants unchanged, so the dispatch can be exercised end to end. The file
// goes away when the real drivers arrive; the driver table below stays.
#include "calibration/CalibDriverStubs.h"

#include "calibration/CalibCtx.h"

CalibStubCalls CalibStubLog;

int CalibraPol_Rat(double *, double *, double *, double *, double *, int n, double *, int flagCal,
                   int, ParOpt *, fptrMapp, fptrCalibMsg, void *) {
  ++CalibStubLog.polRat;
  CalibStubLog.lastArgs[0] = n;
  CalibStubLog.lastArgs[1] = flagCal;
  return 0;
}
