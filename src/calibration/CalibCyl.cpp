// Calibration through a cylindrical wall: staged fits of the wall constants
// with known poses (procedure 3) and the self-calibration without poses
// (procedure 10).
#include "calibration/CalibCyl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/CalibCtxUtil.h"
#include "calibration/CalibPerPiani.h"

namespace {

// Cylinder constant groups of the final fits, by kind.
struct CylKind {
  // Number of leading entries of idx in use.
  int n;
  int idx[8];
};
// Indexed by kind (0..5); the values are constant numbers of the first camera's block, which
// starts at offset 0 of CS.costAll, so they also serve as free-parameter indices.
const CylKind kCylKinds[] = {
    {4, {17, 18, 19, 20}},         {5, {17, 18, 19, 20, 22}},
    {6, {17, 18, 19, 20, 22, 23}}, {6, {17, 18, 19, 20, 21, 22}},
    {6, {17, 18, 19, 20, 21, 23}}, {7, {17, 18, 19, 20, 21, 22, 23}},
};
// Six kinds; IntiCostMin adds no cylinder constant for a kind outside 0..5.
const int kNumCylKinds = sizeof kCylKinds / sizeof *kCylKinds;

const int kPosition[4] = {17, 18, 19, 20};

// Only formats the text into AppoBuf, truncated to MAX_CHAR; deltae is the RMS change of the
// previous round.
void StageText(const char *what, int est, int it, double deltae) {
  snprintf(AppoBuf, MAX_CHAR, "** It Est=%d Int=%d Deltae=%g %s\r\n", est, it, deltae, what);
}

const char *const kFinalText = "** Final iteration Levenberg - Marquardt\r\n";

// Indices below 10000 address CS.costAll (camera c's constant i is c * nCost + i); from 10000 on
// they address CS.costPlanes, six values per position, so 10015 is the fourth value of position 2.
// StoreFree in CalibErr.cpp writes back by the same rule.
double ParValue(int idx) {
  return idx < 10000 ? CS.costAll[idx] : CS.costPlanes[idx - 10000];
}

// The wall constants are read from block 0 only, where the fits keep them.
void PrintWall(const char *head, double rms) {
  const double *b = CtxBlock(0);
  printf("%sErr=%g Pos=[%g,%g,%g,%g] Dn=[%g,%g,%g] \n", head, rms, b[17], b[18], b[19], b[20],
         b[21], b[22], b[23]);
}

// The final fit over the free list IntiCostMin made.
bool FinalFit(ParOpt *par) {
  // Cameras 0..nCam-1 (camTo is exclusive) and pos -1, every position; the free list and
  // CS.parOtt[2..] must already be set by IntiCostMin.
  Fit_LevMar(CS.parOtt, par->NItPowell, 0, CS.nCam, -1, LevMar_TuttoPiani, par->TolMin, Out_Ott,
             ErrTuttoPiani);
  // False only when CS.esitoOut went negative; Fit_LevMar records fit failures in CS.errCode
  // instead.
  return CS.esitoOut >= 0;
}

}  // namespace

int IntiCostMin(double **cost, int camCount, int camFrom, int camTo, int planes, int planeFrom,
                int planeTo, int kind, int nList, const int *list) {
  int n = 0;
  // An explicit list takes precedence over kind.
  if (nList >= 1) {
    for (int i = 0; i < nList; ++i) CS.idxFree[n++] = list[i];
  } else if (kind >= 0 && kind < kNumCylKinds) {
    for (int i = 0; i < kCylKinds[kind].n; ++i) CS.idxFree[n++] = kCylKinds[kind].idx[i];
  }
  if (camCount > 0) {
    // Worked values: camCount 14 gives k 15 (constants 2..16), 33 gives 14, and 40 gives 21,
    // capped to 15.
    int k = camCount < 30 ? camCount + 1 : camCount - 19;
    if (k > 15) k = 15;
    for (int c = camFrom; c <= camTo; ++c) {
      // Copied before line-102 loads the values, so the fit starts from the caller's rows.
      memcpy(CtxBlock(c), cost[c], sizeof(double) * CS.nCost);
      for (int i = 2; i <= 1 + k; ++i) CS.idxFree[n++] = c * CS.nCost + i;
    }
  }
  // Skipped when there are no poses (CS.costPlanes null, as in the self-calibration).
  if (planes >= 0 && CS.costPlanes)
    for (int j = planeFrom; j <= planeTo; ++j)
      for (int v = 0; v < 6; ++v) CS.idxFree[n++] = 10000 + 6 * j + v;
  CS.nFree = n;
  // Slot 2 + i holds free parameter i: Fit_LevMar hands parOtt + 2 to the solver and the error
  // function reads e[i + 1] of parOtt + 1.
  for (int i = 0; i < n; ++i) CS.parOtt[2 + i] = ParValue(CS.idxFree[i]);
  return n;
}

int calibraTsaiCyl_A_Internal(int n, const int *idx, ParOpt *par, double tol, double *rms) {
  CS.nFree = n;
  for (int i = 0; i < n; ++i) {
    CS.idxFree[i] = idx[i];
    CS.parOtt[2 + i] = ParValue(idx[i]);
  }
  // -1 selects every position in the model and error callbacks.
  CS.pianoSel = -1;
  const double r = Fit_LevMar(CS.parOtt, par->NItPowell, 0, CS.nCam, -1, LevMar_TuttoPiani, tol,
                              Out_Ott, ErrTuttoPiani);
  // Nothing free afterwards, so a later ErrTuttoPiani does not write stale CS.parOtt values over
  // the fitted constants.
  CS.nFree = 0;
  if (rms) *rms = r;
  return CS.esitoOut < 0 ? -1 : 0;
}

int calibraTsaiCyl_A_External(int est, double **cost, ParOpt *par, int fPl, int fPh, int pCyl,
                              double thr, double tol, double *rmsOut) {
  // Set for the staged loop and restored at the end whatever the outcome.
  CS.flagAppo = 1;
  CS.modoCam = 0;
  if (fPl != 1) CS.flagPiani = 0;
  double rms = CtxErrAll();
  // calibraTsaiCyl_A passes est 0, so it uses 0x11.
  const int dltFlags = est ? 0x32 : 0x11;
  // pCyl 3: thickness only; 4: the pair 21, 23 only; any other positive value: thickness and the
  // pair 22, 23; zero or negative: neither.
  const bool withDiameter = pCyl > 0 && pCyl != 4;
  const bool withPair = pCyl > 0 && pCyl != 3;
  const int pair[2] = {pCyl == 4 ? 21 : 22, 23};
  const int diameter[1] = {22};
  double deltae = 0;
  int res = 0;
  // The condition never changes inside the loop: NCicliInt <= 0 runs no round, otherwise only the
  // breaks end it.
  for (int g = 0; par->NCicliInt > 0; ++g) {
    const double previous = rms;
    double r;
    StageText("Position ", est, g, deltae);
    // A stage returning -1 leaves the loop with res set; the constants reached stay.
    if ((res = calibraTsaiCyl_A_Internal(4, kPosition, par, tol, &r))) break;
    rms = CtxErrAll();
    if (fPh && rms > 0) {
      StageText("PinHole", est, g, deltae);
      CalDLT_PinHole_All_Cam(CS.parOtt, cost, CS.coefDLT, CS.matDLT, 34, dltFlags, 100 * tol);
      if (CS.esitoOut < 0) {
        res = -1;
        break;
      }
      rms = CtxErrAll();
    }
    if (est >= 0) {
      if (withDiameter) {
        StageText("Diameter ", est, g, deltae);
        if ((res = calibraTsaiCyl_A_Internal(1, diameter, par, tol, &r))) break;
      }
      // Never true from calibraTsaiCyl_A, whose est is 0.
      if (est > 1 && withPair) {
        StageText("Int Diameter Refractive index ", est, g, deltae);
        if ((res = calibraTsaiCyl_A_Internal(2, pair, par, tol, &r))) break;
      }
    }
    if (fPl == 1) {
      StageText("Plane", est, g, deltae);
      // Starting at fPh skips position 0 when the cameras are refitted (fPh 1).
      for (int j = fPh; j < CS.nPiani; ++j) {
        Cal_SoloPiano(j, CS.parOtt, Out_Ott, tol);
        if (CS.esitoOut < 0) {
          res = -1;
          break;
        }
      }
      if (res) break;
    }
    rms = CtxErrAll();
    // deltae > 0 means the round lowered the RMS. With NCicliInt 3 the loop ends after round g =
    // 11 at the latest, that is 12 rounds.
    deltae = previous - rms;
    if (std::fabs(deltae) < thr || g + 1 >= 4 * par->NCicliInt) break;
  }
  CS.flagPiani = 1;
  CS.modoCam = 1;
  CS.flagAppo = 0;
  // A negative RMS marks a stopped run.
  if (rmsOut) *rmsOut = res ? -std::fabs(rms) : rms;
  return res;
}

int calibraTsaiCyl_A(double **cost, ParOpt *par, int fPl, int fPh, int pCyl, double *rmsOut) {
  CS.nFree = 0;
  CtxCostToBlocks(cost);
  double rms = CtxErrAll();
  int res = calibraTsaiCyl_A_External(0, cost, par, fPl, fPh, pCyl, 100 * par->DeltaErrPiani,
                                      par->TolMin, &rms);
  if (!res) {
    CS.pianoSel = -1;
    snprintf(AppoBuf, MAX_CHAR, "%s", kFinalText);
    CS.flagAppo = 1;
    // The stages changed the working blocks only: bring the rows up to date
    // so that the copy IntiCostMin makes keeps what the stages found.
    CtxBlocksToCost(cost);
    // camCount is fPh * flagCal: 0 frees no camera constant; with fPh 1 and FlagCal 32, k = 32 -
    // 19 = 13 frees constants 2..14 of every camera. planes -1 leaves the poses fixed.
    IntiCostMin(cost, fPh * CS.flagCal, 0, CS.nCam - 1, -1, 0, 0, pCyl, 0, nullptr);
    if (!FinalFit(par)) res = -1;
    // Recomputed with nothing free, so *rmsOut is the distance RMS, not the fit's per-coordinate
    // RMS.
    rms = CtxErrAll();
  }
  CS.flagAppo = 0;
  if (rmsOut) *rmsOut = res ? -std::fabs(rms) : rms;
  return res;
}

int calibraTsaiCyl_SelfCal_External(double **cost, ParOpt *par, int flags, double thr, double tol,
                                    double *rmsOut) {
  double rms = CtxErrAll(), r;
  // RMS before the current pass, compared after its pinhole refit.
  double prevPass = rms;
  const int pair[2] = {21, 22};
  const int index[1] = {23};
  int res = 0;
  for (int est = 0; est < 2 && !res; ++est) {
    double deltae = 0;
    for (int b = 0; b < par->NCicliInt; ++b) {
      const double previous = rms;
      StageText("Position ", est, b, deltae);
      if ((res = calibraTsaiCyl_A_Internal(4, kPosition, par, tol, &r))) break;
      // FlagCal 41 and up adds the pair 21, 22; 42 and up also constant 23.
      if (CS.flagCal > 40) {
        StageText("Diameter ", est, b, deltae);
        if ((res = calibraTsaiCyl_A_Internal(2, pair, par, tol, &r))) break;
      }
      if (CS.flagCal > 41) {
        // The wall is optically denser than the medium around it: a ratio
        // above 1 is a fit gone astray, so the stage is undone.
        const double before = CtxBlock(0)[23];
        StageText("Refractive index ", est, b, deltae);
        res = calibraTsaiCyl_A_Internal(1, index, par, tol, &r);
        if (CtxBlock(0)[23] > 1) CtxBlock(0)[23] = before;
        if (res) break;
      }
      rms = CtxErrAll();
      deltae = previous - rms;
      if (std::fabs(deltae) < thr) break;
    }
    if (res) break;
    // The per-camera refit takes the cost rows, so they are refreshed from the blocks first and
    // copied back after, also when it stops.
    CtxBlocksToCost(cost);
    for (int c = 0; c < CS.nCam; ++c) {
      CalDLT_PinHole_Per_Cam(c, CS.parOtt, cost, CS.coefDLT, CS.matDLT, 34, tol, flags);
      if (CS.esitoOut < 0) {
        res = -1;
        break;
      }
    }
    CtxCostToBlocks(cost);
    rms = CtxErrAll();
    printf("ItEst=%d ", est);
    PrintWall("", rms);
    if (std::fabs(prevPass - rms) < thr) break;
    prevPass = rms;
  }
  if (rmsOut) *rmsOut = res ? -std::fabs(rms) : rms;
  return res;
}

int calibraTsaiCyl_SelfCal(double **cost, ParOpt *par, int flags, double *rmsOut) {
  CS.nFree = 0;
  CS.costPlanes = nullptr;  // the grid coordinates are the world points
  CtxCostToBlocks(cost);
  // Total dot count over all cameras and positions.
  const int n = CS.nPointsPlane[CS.nPianiTot];
  memcpy(CS.xW, CS.x, sizeof(double) * n);
  memcpy(CS.yW, CS.y, sizeof(double) * n);
  memcpy(CS.zW, CS.z, sizeof(double) * n);
  double rms = CtxErrAll();
  PrintWall("", rms);
  CS.flagAppo = 1;
  int res = 0;
  // Coarse run (thr 100 * DeltaErrPiani, tol DeltaErrPiani), then a finer one (thr 10 *
  // DeltaErrPiani, tol 0.1 * TolMin) only if the first was not stopped.
  if (CS.flagCal < 43) {
    res = calibraTsaiCyl_SelfCal_External(cost, par, flags, 100 * par->DeltaErrPiani,
                                          par->DeltaErrPiani, &rms);
    if (!res)
      res = calibraTsaiCyl_SelfCal_External(cost, par, flags, 10 * par->DeltaErrPiani,
                                            0.1 * par->TolMin, &rms);
  } else {
    CS.pianoSel = -1;
    snprintf(AppoBuf, MAX_CHAR, "%s", kFinalText);
    // FlagCal 43: kind 0 (17..20); 44: kind 3 (17..22); any higher value: kind 5 (17..23).
    const int kind = CS.flagCal == 43 ? 0 : CS.flagCal == 44 ? 3 : 5;
    // camCount 14 gives k = 15: constants 2..16 of every camera are freed with the wall.
    IntiCostMin(cost, 14, 0, CS.nCam - 1, -1, 0, 0, kind, 0, nullptr);
    if (!FinalFit(par)) res = -1;
    rms = CtxErrAll();
    PrintWall("", rms);
  }
  CS.flagAppo = 0;
  if (rmsOut) *rmsOut = res ? -std::fabs(rms) : rms;
  return res;
}
