// Per-camera pinhole calibration: DLT start converted into pinhole
// constants, then the non-linear refinement of the model's free constants.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "calibration/CalibCtx.h"
#include "calibration/CalibDLT.h"
#include "camera/MapFun.h"

namespace {

// Records a failed linear start; the first failure wins.
void DLTFailed(int r) {
  // A code of -1 from the linear solver means memory; any other nonzero code is reported as
  // coplanar dots.
  if (!CS.errCode) CS.errCode = r == -1 ? CAL_ERR_MEMORY : CAL_ERR_COPLANAR;
}

double *Block0() { return CS.costAll; }

// The RMS of block 0 exactly as it stands, with no free parameters.
double RmsNoFree() {
  CS.nFree = 0;
  return ErrCameraPinHole_Internal();
}

}  // namespace

// The count of constants freed from index 2 (from 13 with 0x80, which always gives 4). For
// example, flagCal 10 gives 11, and 14 or more below 30 gives 15. Values 30..33 give 11..14, 34
// gives 15, and 37 or more gives 21 or 22.
int NumFreePinHole(int flagCal, int flags) {
  if (flags & 0x80) return 4;
  if (flagCal < 30) return flagCal + 1 < 15 ? flagCal + 1 : 15;
  if (flagCal <= 33) return flagCal - 19;
  const int n = 2 * flagCal - 53;
  return n < 22 ? n : 22;
}

double CalDLT_PinHole_Per_Cam(int cam, double *parOtt, double **cost, double *coefDLT,
                              double **matDLT, int flagCal, double tol, int flags) {
  CS.camSel = cam;
  // The camera's dot range, from the prefix count at its first plane to the one at the next
  // camera's first plane.
  const int s = CS.nPointsPlane[cam * CS.nPiani];
  const int e = CS.nPointsPlane[(cam + 1) * CS.nPiani];
  const int n = e - s;
  const int isCyl = flagCal >= 30;
  double *k = cost[cam];
  double rms = 0;
  if (flags & 0x01) {
    double *xs = CS.xW + s, *ys = CS.yW + s, *zs = CS.zW + s;
    const double *Xs = CS.X + s, *Ys = CS.Y + s;
    if (flags & 0x10) {
      for (int i = s; i < e; ++i) {
        double o[3];
        // The wall correction changes only the points for which ImplicitCylDist returns 0 or more.
        // SpostaPianiNew rebuilds every point after the DLT.
        if (ImplicitCylDist(o, k, CS.xW[i], CS.yW[i], CS.zW[i]) >= 0) {
          CS.xW[i] = o[0];
          CS.yW[i] = o[1];
          CS.zW[i] = o[2];
        }
      }
      const int r = (flags & 0x08) ? CalDLTDist(xs, ys, zs, Xs, Ys, coefDLT, k + 2, 1, n, matDLT)
                                   : CalDLT(xs, ys, zs, Xs, Ys, coefDLT, n, matDLT);
      SpostaPianiNew(CS.xW, CS.yW, CS.zW);  // drop the wall correction
      if (r) {
        DLTFailed(r);
        return -1;
      }
      // k[1] takes DLT_To_Tsai's result. Its mode is isCyl, plus 2 when the distortion-corrected
      // DLT was used.
      k[1] = DLT_To_Tsai(coefDLT, k + 2, (flags & 0x08) ? isCyl + 2 : isCyl);
    } else if (!(flags & 0x08)) {
      const int r = CalDLT(xs, ys, zs, Xs, Ys, coefDLT, n, matDLT);
      if (r) {
        DLTFailed(r);
        return -1;
      }
      k[1] = DLT_To_Tsai(coefDLT, k + 2, isCyl);
    } else {
      // Distortion-corrected DLT, alternated with the pinhole conversion
      // until the RMS settles.
      double prev = 0;
      int pass = 0;
      // The loop runs at most seven passes and stops once the RMS moves by 0.01 or less. The first
      // pass compares against 0.
      for (pass = 1; pass <= 7; ++pass) {
        const int r = CalDLTDist(xs, ys, zs, Xs, Ys, coefDLT, k + 2, isCyl, n, matDLT);
        if (r) {
          DLTFailed(r);
          return -1;
        }
        k[1] = DLT_To_Tsai(coefDLT, k + 2, isCyl + 2);
        memcpy(Block0(), k, sizeof(double) * CS.nCost);
        const double now = RmsNoFree();
        if (std::fabs(now - prev) <= 0.01) break;
        prev = now;
      }
      // If the RMS did not settle before pass 7, the plain DLT replaces the last
      // distortion-corrected start.
      if (pass >= 7) {
        const int r = CalDLT(xs, ys, zs, Xs, Ys, coefDLT, n, matDLT);
        if (r) {
          DLTFailed(r);
          return -1;
        }
        k[1] = DLT_To_Tsai(coefDLT, k + 2, isCyl + 2);
      }
    }
    // With an output function set, the linear-start RMS is not computed and rms stays 0.
    if (!CS.outFun) {
      memcpy(Block0(), k, sizeof(double) * CS.nCost);
      rms = RmsNoFree();
    }
  }
  if (flags & 0x02) {
    CS.nEval = 0;
    memcpy(Block0(), k, sizeof(double) * CS.nCost);
    const int nf = NumFreePinHole(flagCal, flags);
    const int first = (flags & 0x80) ? 13 : 2;
    CS.nFree = nf;
    for (int i = 0; i < nf; ++i) {
      CS.idxFree[i] = first + i;
      parOtt[2 + i] = Block0()[first + i];
    }
    // A refinement that ends early without the hook asking has failed: the
    // later ones are skipped and the driver reports -1 (CS.errCode says why).
    bool failed = false;
    if (flags & 0x20) {
      rms = Fit_LevMar(parOtt, -1, cam, cam + 1, -1, LevMar_PinHole, tol, Out_Ott,
                       ErrCameraPinHole);
      // !(rms >= 0) also treats a NaN result as a failure.
      failed = !(rms >= 0) && !HookAskedStop();
      if (!CS.outFun) printf("LevMar Rms=%.2g NIt=%d \n", rms, CS.nEval);
    }
    // Powell runs only when LevMar neither failed nor was stopped (a negative rms).
    if ((flags & 0x40) && !failed && !(rms < 0)) {
      const double pr =
          CallPowellQV(nf, -1, parOtt + 2, ErrCameraPinHole, WatchHook(Out_Ott), tol);
      const int failure = OptimFailureCode(CallPowellQV_Failure());
      // The RMS at Powell's final parameters. It is negated when the hook stopped Powell, so the
      // caller still sees the stop.
      rms = ErrCameraPinHole(parOtt + 1);
      if (failure) {
        NoteFitFailure(failure);
        failed = true;
      } else if (pr < 0 && HookAskedStop()) {
        rms = -rms;
      }
      if (!CS.outFun) printf("Powell Rms=%.2g NIt=%d ", rms, CS.nEval);
    }
    if ((flags & 0x04) && !failed && rms > 0) {
      CS.nEval = 0;
      rms = CalibraPraxis(ErrCameraPinHole, tol);
      failed = rms < 0 && !HookAskedStop();
      if (!CS.outFun) printf("Praxis Rms=%.2g NIt=%d \n", rms, CS.nEval);
      ErrCameraPinHole(parOtt + 1);
    }
    // Block 0 is copied back into the camera's constants even when a refinement failed.
    memcpy(k, Block0(), sizeof(double) * CS.nCost);
    if (failed) return -1;
  }
  return rms;
}

// Refits each camera in turn from its block in costAll with modoCam set to 2. It stops at the
// first negative result, copies every camera back into costAll, and restores modoCam. Returns the
// last camera's RMS, or that first negative result.
double CalDLT_PinHole_All_Cam(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                              int flagCal, int flags, double tol) {
  const int modo = CS.modoCam;
  CS.camSel = -1;
  SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  CS.modoCam = 2;
  for (int c = 0; c < CS.nCam; ++c)
    memcpy(cost[c], CS.costAll + static_cast<size_t>(c) * CS.nCost, sizeof(double) * CS.nCost);
  double r = 0;
  for (int c = 0; c < CS.nCam; ++c) {
    r = CalDLT_PinHole_Per_Cam(c, parOtt, cost, coefDLT, matDLT, flagCal, tol, flags);
    if (r < 0) break;
  }
  for (int c = 0; c < CS.nCam; ++c)
    memcpy(CS.costAll + static_cast<size_t>(c) * CS.nCost, cost[c], sizeof(double) * CS.nCost);
  CS.nFree = 0;
  CS.modoCam = modo;
  return r;
}
