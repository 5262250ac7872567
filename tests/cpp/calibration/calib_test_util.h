// Helpers shared by the calibration tests: a record that releases itself and
// a small in-memory calibration set-up.
#pragma once

#include <cstring>

#include "calibration/Calib.h"
#include "camera/MapFun.h"

// A zeroed, initialised record with the defaults of the façade; released at
// the end of the scope.
struct CalibHolder {
  Calib c;
  CalibHolder() {
    memset(&c, 0, sizeof c);
    InitCalibVett(&c);
    InitParOptOrvEn(&c.ParOpt);
    c.NCam = 1;
    c.PercErrMax = 0.1;
    c.dx = c.dy = c.dz = 5;
    c.FlagCal = 14;
    c.Numpiani_PerCam = c.Numpiani = 1;
    c.pasX = c.pasY = 10;
    c.WinW = c.WinH = 15;
    c.Threshold = 0.55;
    c.FlagPos = -1;
  }
  ~CalibHolder() { DeallocaTuttoCalib(&c); }
  CalibHolder(const CalibHolder &) = delete;
  CalibHolder &operator=(const CalibHolder &) = delete;
  Calib *operator->() { return &c; }
  Calib *get() { return &c; }
};

// Cameras numbered cams[0..ncam-1], perCam positions, the given model and
// procedure: per-plane set and position set allocated, W = H = 2 (the
// façade's default), dot spacings 20 pixels. Returns the first failing code, 0 when ready.
inline int SetUpRecord(Calib *c, const int *cams, int ncam, int perCam, int flagCal,
                       long tipoCal) {
  free(c->cam);
  c->cam = static_cast<int *>(malloc(sizeof(int) * ncam));
  if (!c->cam) return -1;
  memcpy(c->cam, cams, sizeof(int) * ncam);
  c->NCam = ncam;
  c->Numpiani_PerCam = perCam;
  c->Numpiani = ncam * perCam;
  c->FlagCal = flagCal;
  c->TipoCal = tipoCal;
  int r = AllocaCalibOr(c);
  if (r) return r;
  for (int p = 0; p < c->Numpiani; ++p) {
    c->W[p] = c->H[p] = 2;
    c->dColPix[p] = c->dRigPix[p] = 20;
    c->flagPlane[p] = 7;
  }
  if ((r = InitMappFunction(flagCal, &c->mapFun, &c->NumCostCalib, &c->NumCostCalib_All)))
    return r;
  return AllocaCalibPos(c);
}
