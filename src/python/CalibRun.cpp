// Cal::calibrate and Cal::checkCalibration: the calibration run of the
// façade on the worker of CalibWorker.h.
#include <cstdio>

#include "CalibPy.h"
#include "ErrPy.h"
#include "calibration/Calibrazione.h"

namespace {

constexpr long kCal = VIZADI_CALIBRATION;

int raiseCal() {
  VizADI_Err(kCal, -2, nullptr);
  return -2;
}

int refuseCal(const char *text) {
  snprintf(BufWraTmp, sizeof BufWraTmp, "%s", text);
  return raiseCal();
}

}  // namespace

int Cal::calibrate(fptrOutCalib cb, PyObject *owner) {
  if (job_.claim() != 0) return raiseCal();  // flagWorking reads 2 from here
  // Every exit before the launch leaves the object idle with nothing started.
  auto fail = [this](int rc) {
    job_.unclaim();
    return rc;
  };
  // The record, and the model its constants belong to (FlagCal and
  // NumCostCalib as set up), must be those it was allocated with.
  if (int rc = checkRecord(true)) return fail(rc);
  // Planes whose dots are missing or out of date are detected now. Sizing
  // the slot matrices for a larger grid clears every plane: start over then
  // (each plane is then detected once more, the grid does not grow again).
  for (int p = 0; p < data.Numpiani; ++p) {
    if (!data.flagPlane[p]) continue;
    if (data.flagPlane[p] & 2) {
      Err_Calib(BufWraTmp, -3017, -2995);
      return fail(raiseCal());
    }
    const int dimBefore = data.DimMat;
    if (findPlane(p) != 0) return fail(-2);  // raised with the plane's text
    data.flagPlane[p] = 0;
    if (data.DimMat != dimBefore) p = -1;
  }
  DeallocaVect(&data.XVect, &data.YVect, &data.xVect, &data.yVect, &data.zVect);
  if (AllVect(&data) != 0) {
    Err_Calib(BufWraTmp, -1, "AllVect");
    return fail(raiseCal());
  }
  refreshMats();
  flagCalibrated = 0;
  if (job_.launch(&data, cb, owner) != 0) return raiseCal();  // idle again
  return 0;
}

int Cal::checkCalibration() {
  if (job_.working())
    return refuseCal("A calibration is running: wait until flagWorking reads 0\n");
  // The statistics index the record by its counters: they must be those it
  // was allocated with.
  if (int rc = checkRecord(true)) return rc;
  if (job_.result() == CalibJob::kNotRun)
    return refuseCal("No calibration has run: call calibrate first\n");
  PyObject *type, *value, *tb;
  if (job_.takeCallbackError(&type, &value, &tb)) {
    // The receiver's own exception is what Python sees.
    PyErr_Restore(type, value, tb);
    setErrorSetVizADIErr(1);
    return -2;
  }
  const int rc = job_.result();
  if (rc != 0) {
    snprintf(BufWraTmp, sizeof BufWraTmp, "Calibration failed (code %d)", rc);
    Err_Calib(BufWraTmp, -3017, rc, data.nomeFile);  // the detail calibrazione left
    return raiseCal();
  }
  if (job_.stopped())
    return refuseCal("The calibration was stopped by the message receiver before the end\n");
  const int st = Stat(&data, 1);
  refreshMats();
  if (st == -1) return refuseCal("The calibration record holds no constants to check\n");
  if (st != 0) {
    // The statistics are complete; a residual file could not be written.
    Err_Calib(BufWraTmp, -11, data.nomeFile);
    return raiseCal();
  }
  flagCalibrated = 1;
  return 0;
}
