// Window schedule and the steps of one pass of the iterative engine.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/DistExtr.h"
#include "kernels/distorte.h"
#include "piv/PivCorrPass.h"
#include "piv/PivFilt.h"
#include "piv/PivNoise.h"
#include "piv/PivProgress.h"
#include "piv/PivValid.h"
#include "piv/PivVelCorr.h"
#include "piv/ProcPiv.h"

namespace {

int entry(const int *v, int n, int k) { return v[k < n ? k : n - 1]; }

bool shiftsWindows(int c) { return c == 0 || c == 3 || c == 4; }

// Settings of schedule entry k.
void takeEntry(PIV_WorkState *w, int k) {
  w->MaxDispInCC = entry(w->MaxDispInCCVec, w->DimMaxDispInCCVec, k);
  w->SemiDimCalcVel = entry(w->SemiDimCalcVelVec, w->DimSemiDimCalcVelVec, k);
  w->FlagCalcVel = entry(w->FlagCalcVelVec, w->DimFlagCalcVelVec, k);
  w->FlagDirectCorr = entry(w->FlagDirectCorrVec, w->DimFlagDirectCorrVec, k);
  w->FlagWindowing = entry(w->FlagWindowingVec, w->DimFlagWindowingVec, k);
  w->PassoH = entry(w->HOverlapVec, w->DimHOverlapVec, k);
  w->PassoW = entry(w->WOverlapVec, w->DimWOverlapVec, k);
  w->HCellaIt = entry(w->HCellaVec, w->DimHCellaVec, k);
  w->WCellaIt = entry(w->WCellaVec, w->DimWCellaVec, k);
}

// Correlation kind, re-correlation slot, placing window and grid of the pass.
void placeGrid(PIV_WorkState *w) {
  w->FlagDoCo = (w->FlagDirectCorr != 0 || w->FlagWindowing != 0) ? 1 : 0;
  PivSetCorrHartSlot(w);
  if (w->FlagBordo) {
    w->HCellaGriglia = 2 * w->PassoH - (w->HCellaIt % 2);
    w->WCellaGriglia = 2 * w->PassoW - (w->WCellaIt % 2);
  } else {
    w->HCellaGriglia = w->HCellaIt;
    w->WCellaGriglia = w->WCellaIt;
  }
  PivGridSize(w->ImgH, w->ImgW, w->HCellaGriglia, w->WCellaGriglia, w->PassoH, w->PassoW,
              &w->NRigGriglia, &w->NColGriglia);
}

void keepAsOld(PIV_WorkState *w) {
  w->NColGrigliaOld = w->NColGriglia;
  w->NRigGrigliaOld = w->NRigGriglia;
  w->HCellaGrigliaOld = w->HCellaGriglia;
  w->WCellaGrigliaOld = w->WCellaGriglia;
  w->PassoHOld = w->PassoH;
  w->PassoWOld = w->PassoW;
}

float gridMean(Tom_Real **m, int rows, int cols) {
  if (rows < 1 || cols < 1) return 0.0f;
  double s = 0.0;
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= cols; ++j) s += m[i][j];
  return static_cast<float>(s / (static_cast<double>(rows) * cols));
}

// Too few valid vectors after a pass: -6 when most of the grid could not even
// be computed, else -5.
int validVectorTest(const PIV_WorkState *w) {
  const double n = static_cast<double>(w->NColGriglia) * w->NRigGriglia;
  if (n <= 0.0 || w->NVect / n < 0.01)
    return (n > 0.0 && w->NVectNonCalc / n > 0.75) ? kPivErrLowSignal : kPivErrFewVectors;
  return 0;
}

// Integer window shift (kinds 3 and 4): the per-vector predictor of this
// pass's grid, from the previous field, for the window extraction and the
// velocity correction.
int fillGridPredictor(PIV_WorkState *w) {
  if (!w->UPred || !w->VPred) return kPivErrMemory;
  return Extrapolate_Vel_Bilineare_MovingWindow(w);
}

// A pass that correlated nothing must end the run: -1 stays memory, a
// refused window setting is reported as an unusable schedule.
int passResult(int rc) { return rc == -2 ? kPivErrSchedule : rc; }

void resetDeformed(PIV_WorkState *w) {
  for (int r = 0; r < w->ImgH; ++r) {
    std::memcpy(w->ImgDefA[r], w->ImgOrA[r], sizeof(Tom_Real) * w->ImgW);
    std::memcpy(w->ImgDefB[r], w->ImgOrB[r], sizeof(Tom_Real) * w->ImgW);
  }
}

}  // namespace

int Refine2(PIV_WorkState *w, int flag) {
  if (flag == 0) {
    w->IndIt = 0;
    w->ItAtt = 1 - w->numInitIt;
    w->NitTot = w->NIterazioni + w->numInitIt;
    takeEntry(w, 0);
    placeGrid(w);
    keepAsOld(w);
    return 0;
  }
  keepAsOld(w);
  w->ItAtt += 1;
  w->IndIt += 1;
  if (w->ItAtt > w->NIterazioni - w->FlagInt && w->IntFin != w->IntImgIt) {
    w->IntImgIt = w->IntFin;
    if (PivRebuildCoefficients(w, w->IntFin) != 0) return kPivErrMemory;
  }
  takeEntry(w, w->IndIt);
  placeGrid(w);
  return 0;
}

int PrimoCicloProcess(PIV_WorkState *w, OutputVar *out) {
  double t = omp_get_wtime();
  int rc = passResult(Process_Cla_DoCo(w));
  out->tProc += omp_get_wtime() - t;
  if (rc < 0) return rc;
  t = omp_get_wtime();
  rc = w->fnValidazione(w);
  out->tValid += omp_get_wtime() - t;
  if (rc != 0) return rc;
  w->FC = FattCorr(w->ImgDefA, w->ImgDefB, w->ImgH, w->ImgW);
  w->FcMedia = gridMean(w->FCl, w->NRigGriglia, w->NColGriglia);
  WriteInfo(w, out, 1);
  return validVectorTest(w);
}

int CicloProcess(PIV_WorkState *w, OutputVar *out) {
  // The kind of the coming pass decides the predictor: a per-pixel field for
  // the deforming kinds (taken from this pass's grid, before the schedule
  // moves on), a per-vector shift for kinds 3 and 4 (after it, on the new grid).
  const int prevKind = w->IntImgIt;
  const int nextKind = (w->ItAtt + 1 > w->NIterazioni - w->FlagInt) ? w->IntFin : w->IntImgIt;
  double t;
  if (!shiftsWindows(nextKind)) {
    t = omp_get_wtime();
    w->IntImgIt = nextKind;
    const int rc = Extrapolate_Vel(w);
    w->IntImgIt = prevKind;
    out->tExtrVel += omp_get_wtime() - t;
    if (rc != 0) return rc;
  }

  int rc = Refine2(w, 1);
  if (rc != 0) return rc;

  t = omp_get_wtime();
  if (shiftsWindows(w->IntImgIt)) {
    // The windows are cut from the sources again: after a deforming pass the
    // images still hold that pass's deformation.
    if (!shiftsWindows(prevKind)) resetDeformed(w);
    if (w->IntImgIt != 0) rc = fillGridPredictor(w);
  } else {
    rc = Distorte_Image(w, w->IntImgIt);
  }
  out->tDistorte += omp_get_wtime() - t;
  if (rc != 0) return rc;

  if (w->PercCap > 0 || (w->FlagRemNoise == 1 && w->ItAtt > 0) ||
      (w->FlagRemNoise < 0 && w->ItAtt > w->FlagRemNoise + w->NIterazioni)) {
    t = omp_get_wtime();
    rc = RemoveNoiseB(w);
    out->tRemNoise += omp_get_wtime() - t;
    if (rc == kPivErrMemory) return rc;
  }

  w->FC = FattCorr(w->ImgDefA, w->ImgDefB, w->ImgH, w->ImgW);

  t = omp_get_wtime();
  rc = passResult(Process_Cla_DoCo(w));
  out->tProc += omp_get_wtime() - t;
  if (rc < 0) return rc;

  w->FcMedia = gridMean(w->FCl, w->NRigGriglia, w->NColGriglia);

  t = omp_get_wtime();
  rc = CorrectVelocity(w);
  if (rc == 0) rc = w->fnValidazione(w);
  out->tValid += omp_get_wtime() - t;
  if (rc != 0) return rc;

  const int r = w->FlagFilt == 2 ? FiltraGriglia(w) : 0;

  WriteInfo(w, out, 0);
  rc = validVectorTest(w);
  return rc != 0 ? rc : r;
}

float FattCorr(Tom_Real **A, Tom_Real **B, int rows, int cols) {
  // Double sums: on a megapixel image float sums lose the digits that the
  // coefficient is made of. Rows are summed in parallel into per-row partial
  // sums that are then added in row order, so the result does not depend on
  // the thread count.
  const double n = static_cast<double>(rows) * cols;
  if (n <= 0.0) return NAN;
  std::vector<double> part(static_cast<size_t>(rows) * 3);
#pragma omp parallel for schedule(static)
  for (int r = 0; r < rows; ++r) {
    double a = 0, b = 0;
    for (int c = 0; c < cols; ++c) {
      a += A[r][c];
      b += B[r][c];
    }
    part[3 * r] = a;
    part[3 * r + 1] = b;
  }
  double sA = 0, sB = 0;
  for (int r = 0; r < rows; ++r) {
    sA += part[3 * r];
    sB += part[3 * r + 1];
  }
  const double mA = sA / n, mB = sB / n;
#pragma omp parallel for schedule(static)
  for (int r = 0; r < rows; ++r) {
    double aa = 0, bb = 0, ab = 0;
    for (int c = 0; c < cols; ++c) {
      const double a = A[r][c] - mA, b = B[r][c] - mB;
      aa += a * a;
      bb += b * b;
      ab += a * b;
    }
    part[3 * r] = aa;
    part[3 * r + 1] = bb;
    part[3 * r + 2] = ab;
  }
  double sAA = 0, sBB = 0, sAB = 0;
  for (int r = 0; r < rows; ++r) {
    sAA += part[3 * r];
    sBB += part[3 * r + 1];
    sAB += part[3 * r + 2];
  }
  return static_cast<float>(sAB / std::sqrt(sAA * sBB));
}
