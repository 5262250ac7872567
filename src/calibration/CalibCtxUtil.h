// Small helpers of the procedure drivers on the fit context CS: camera blocks
// of the working constants and the all-camera, all-position error.
#pragma once

#include <cstring>

#include "calibration/CalibCtx.h"

// Camera c's block of working constants.
inline double *CtxBlock(int c) { return CS.costAll + static_cast<size_t>(c) * CS.nCost; }

// cost rows -> working blocks, and back.
inline void CtxCostToBlocks(double **cost) {
  for (int c = 0; c < CS.nCam; ++c) memcpy(CtxBlock(c), cost[c], sizeof(double) * CS.nCost);
}
inline void CtxBlocksToCost(double **cost) {
  for (int c = 0; c < CS.nCam; ++c) memcpy(cost[c], CtxBlock(c), sizeof(double) * CS.nCost);
}

// Distance RMS over every camera and position with nothing free; completes
// the derived constants of every block on the way.
inline double CtxErrAll() {
  CS.nFree = 0;
  CS.pianoSel = -1;
  return ErrTuttoPiani(CS.parOtt + 1);
}
