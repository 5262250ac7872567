// Calibration with self-positioning planes and the single-plane pose fit.
#include "calibration/CalibPerPiani.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "calibration/CalibCtxUtil.h"
#include "calibration/Zhang.h"
#include "camera/MapFun.h"

namespace {

const double kPi = 3.141592653589793;
const double kRad = kPi / 180.0;

// Relaxes pose j of CS.costPlanes against its snapshot in pianiOld, at the same offset of six
// values per position.
void Relax(int j, double omega, const double *pianiOld) {
  RelaxPose(CS.costPlanes + 6 * j, pianiOld + 6 * j, omega);
}

// Places every dot with the current poses and refits every camera.
void FitEveryCamera(double *parOtt, double **cost, double *coefDLT, double **matDLT, int flagCal,
                    int flags, double tol) {
  // CalDLT_PinHole_Per_Cam sets camSel to each camera in turn, so it is cleared here before the
  // dots are placed.
  CS.camSel = -1;
  SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  for (int c = 0; c < CS.nCam; ++c)
    CalDLT_PinHole_Per_Cam(c, parOtt, cost, coefDLT, matDLT, flagCal, tol, flags);
  // Copies the refitted constants back into the CS blocks, so the error evaluations that follow
  // use them.
  CtxCostToBlocks(cost);
}

}  // namespace

// Example with omega 0.8: old 10 and pose 12 give 12 + 0.8·2 = 13.6. Old 0 and pose 150 stay at
// 150, because the jump is not below 100.
void RelaxPose(double *pose, const double *old, double omega) {
  for (int v = 0; v < 6; ++v)
    if (std::fabs(pose[v] - old[v]) < 100) pose[v] += omega * (pose[v] - old[v]);
}

double MeanAngleUnwrapped(const double *a, int n) {
  if (n < 1) return 0;
  double s = 0;
  // std::remainder brings each difference into [-pi, pi]. For {3.0, -2.8} the second angle becomes
  // 3.0 + 0.483 = 3.483, the mean 3.242, and the fold below gives -3.042. A naive mean would give
  // 0.1.
  for (int i = 0; i < n; ++i) s += a[0] + std::remainder(a[i] - a[0], 2 * kPi);
  double m = s / n;
  if (m > kPi) m -= 2 * kPi;
  if (m <= -kPi) m += 2 * kPi;
  return m;
}

// When the error grew by more than half of dA, relaxation is switched off (0). A smaller rise, or
// a gain of dA or more, slows omega down. A small gain moves omega 10% toward tA, restarting at
// 0.01 from 0. Example with omega 0.8 and tA 1.5: slowing gives 0.56 - 0.175 = 0.385, a small gain
// gives 0.87.
double ScegliOmega(double deltae, double dA, double tA, double omega) {
  auto slowDown = [&] {
    const double o = 0.7 * omega - 0.25 * (tA - omega);
    return o > 0 ? o : 0.0;
  };
  if (deltae < 0) return -deltae > 0.5 * dA ? 0.0 : slowDown();
  if (deltae >= dA) return slowDown();
  if (omega == 0) return 0.01;
  const double o = omega + 0.1 * (tA - omega);
  return o > 0 ? o : 0.0;
}

double Cal_SoloPiano(int j, double *parOtt, fptrOptimHook hook, double tol) {
  CS.nFree = 6;
  for (int v = 0; v < 6; ++v) {
    // Free indices of 10000 and above address CS.costPlanes, minus 10000, rather than camera
    // constants. The six values of position j start from its current pose.
    CS.idxFree[v] = 10000 + 6 * j + v;
    parOtt[2 + v] = CS.costPlanes[6 * j + v];
  }
  // pianoSel holds the position number 1-based while this fit runs.
  CS.pianoSel = j + 1;
  const double r =
      Fit_LevMar(parOtt, -1, 0, CS.nCam, j + 1, LevMar_TuttoPiani, tol, hook, ErrTuttoPiani);
  // Fit_LevMar stored the fitted values in costPlanes through ErrTuttoPiani.
  CS.pianoSel = -1;
  CS.nFree = 0;
  return r;
}

int Zhang_ALL_Cam(double **cost, double *costPlanes, double tol) {
  const int nP = CS.nPiani, nC = CS.nCam;
  std::vector<double> rowsData;
  std::vector<double *> rows;
  try {
    // Each camera gets one 12-value row per position: a rotation matrix (9 values) and then a
    // translation (3 values).
    rowsData.assign(static_cast<size_t>(nP) * nC * 12, 0.0);
    rows.resize(static_cast<size_t>(nP) * nC);
  } catch (const std::bad_alloc &) {
    return CAL_ERR_MEMORY;
  }
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = &rowsData[i * 12];
  // Row 0 of every camera is the known pose 0, whose angles are stored in degrees. Zhang fills the
  // other rows from that camera's dots.
  const double a0[3] = {costPlanes[0] * kRad, costPlanes[1] * kRad, costPlanes[2] * kRad};
  for (int c = 0; c < nC; ++c) {
    double *r0 = rows[static_cast<size_t>(c) * nP];
    MatRot(r0, a0);
    for (int i = 0; i < 3; ++i) r0[9 + i] = costPlanes[3 + i];
    const int r = Zhang(nP, CS.nPointsPlane + c * nP, CS.x, CS.y, CS.X, CS.Y, &rows[static_cast<size_t>(c) * nP]);
    if (r < 0) return CAL_ERR_PLANES_START;
  }
  // Every camera saw the same positions: average its views of them.
  std::vector<double> ang(static_cast<size_t>(nC) * 3);
  // Starts at j = 1, so pose 0 is never overwritten.
  for (int j = 1; j < nP; ++j) {
    double t[3] = {0, 0, 0};
    for (int c = 0; c < nC; ++c) {
      const double *row = rows[static_cast<size_t>(c) * nP + j];
      double a[3];
      InvMatRot(row, a);
      for (int k = 0; k < 3; ++k) {
        // Stores each angle component's nC values contiguously, as MeanAngleUnwrapped needs.
        ang[static_cast<size_t>(k) * nC + c] = a[k];
        t[k] += row[9 + k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      // Angles are averaged after unwrapping and stored back in degrees. Translations are a plain
      // mean over the cameras.
      costPlanes[6 * j + k] = MeanAngleUnwrapped(&ang[static_cast<size_t>(k) * nC], nC) / kRad;
      costPlanes[6 * j + 3 + k] = t[k] / nC;
    }
  }
  CtxCostToBlocks(cost);
  // Fits the cameras from the linear start only (flag 0x01), then fits each pose from 1 upward
  // with the cameras fixed.
  CalDLT_PinHole_All_Cam(CS.parOtt, cost, CS.coefDLT, CS.matDLT, CS.flagCal, 0x01, 1e-5);
  for (int j = 1; j < nP; ++j) Cal_SoloPiano(j, CS.parOtt, nullptr, tol);
  return 0;
}

double CalCam_e_TuttiPiani(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                           int flagCal, int flags, double tol, double omega, double *pianiOld) {
  FitEveryCamera(parOtt, cost, coefDLT, matDLT, flagCal, flags, tol);
  // The return value is not needed here; the call only completes the derived constants.
  CtxErrAll();  // completes the derived constants of every camera
  // The snapshot is taken after the camera refit but before any pose moves, so every pose is
  // relaxed against its value at the start of this step.
  memcpy(pianiOld, CS.costPlanes, sizeof(double) * 6 * CS.nPiani);
  for (int j = 1; j < CS.nPiani; ++j) {
    Cal_SoloPiano(j, parOtt, nullptr, tol);
    Relax(j, omega, pianiOld);
  }
  return CtxErrAll();
}

double CalCam_e_SingoloPiano(double *parOtt, double **cost, double *coefDLT, double **matDLT,
                             int flagCal, int flags, double tol, double omega, double *pianiOld) {
  // A single snapshot is taken before the loop. The cameras refitted before each pose therefore
  // already see the poses moved earlier in this step.
  memcpy(pianiOld, CS.costPlanes, sizeof(double) * 6 * CS.nPiani);
  for (int j = 1; j < CS.nPiani; ++j) {
    FitEveryCamera(parOtt, cost, coefDLT, matDLT, flagCal, flags, tol);
    CtxErrAll();
    Cal_SoloPiano(j, parOtt, nullptr, tol);
    Relax(j, omega, pianiOld);
  }
  return CtxErrAll();
}

int ScartaPunti(double **cost) {
  CS.camSel = -1;
  SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  std::vector<double> limit;
  std::vector<int> old;
  try {
    limit.resize(CS.nCam);
    // Copies the nPianiTot + 1 prefix counts, so the loop reads the original ranges while
    // nPointsPlane is rewritten. If allocation fails, nothing is dropped and 0 is returned.
    old.assign(CS.nPointsPlane, CS.nPointsPlane + CS.nPianiTot + 1);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // Every camera's limit first: its RMS reads the prefix counts, which the
  // compaction below rewrites.
  for (int c = 0; c < CS.nCam; ++c) {
    memcpy(CtxBlock(0), cost[c], sizeof(double) * CS.nCost);
    CS.camSel = c;
    const double rms = ErrCameraPinHole_Internal();
    // The limit is on the squared error: 16·rms² means a distance over 4·rms. An RMS of 0.5 px
    // gives a limit of 4 px², dropping dots more than 2 px off.
    limit[c] = 16 * rms * rms;
  }
  int dropped = 0, dst = 0;
  for (int c = 0; c < CS.nCam; ++c) {
    memcpy(CtxBlock(0), cost[c], sizeof(double) * CS.nCost);
    if (CS.initCost) CS.initCost(CtxBlock(0));
    for (int j = 0; j < CS.nPiani; ++j) {
      const int p = j + c * CS.nPiani;
      // dst never passes i, so the in-place compaction never overwrites a dot that has not been
      // read yet.
      for (int i = old[p]; i < old[p + 1]; ++i) {
        double Xc, Yc;
        // The test uses the posed world points xW, yW, zW, while the compaction moves the target
        // coordinates x, y, z. The world points are rebuilt from those at the end.
        CS.mapFun(CS.xW[i], CS.yW[i], CS.zW[i], &Xc, &Yc, CtxBlock(0));
        const double e2 = (Xc - CS.X[i]) * (Xc - CS.X[i]) + (Yc - CS.Y[i]) * (Yc - CS.Y[i]);
        if (e2 > limit[c]) {
          ++dropped;
          continue;
        }
        CS.x[dst] = CS.x[i];
        CS.y[dst] = CS.y[i];
        CS.z[dst] = CS.z[i];
        CS.X[dst] = CS.X[i];
        CS.Y[dst] = CS.Y[i];
        ++dst;
      }
      CS.nPointsPlane[p + 1] = dst;
    }
  }
  CS.camSel = -1;
  // Block 0 is reloaded with camera 0, and the world points are rebuilt from the compacted dots.
  memcpy(CtxBlock(0), cost[0], sizeof(double) * CS.nCost);
  SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  return dropped;
}

int calibraPerPiani_Internal(double **cost, double *costPlanes, ParOpt *par) {
  if (!costPlanes || !CS.costPlanes) return CAL_ERR_PLANES_START;
  CtxCostToBlocks(cost);  // a failed start must hand the cameras back untouched
  CS.pianoSel = -1;
  CS.nFree = 0;
  const int start = Zhang_ALL_Cam(cost, costPlanes, par->TolMinPiani);
  if (start < 0) return start;

  double *pianiOld = CS.pianiOld;
  int flags = 0x01;
  // previous starts at 100, so the first deltae is large and cannot pass for convergence.
  double omega = 0.8, previous = 100, deltae = 0;
  const auto stopped = [](int r) { return r < 0; };
  for (int est = 0; est < par->NCicliEst; ++est) {
    bool convAll = false, convSingle = false;
    for (int i = 0; i < par->NCicliInt; ++i) {
      const double c = CalCam_e_TuttiPiani(CS.parOtt, cost, CS.coefDLT, CS.matDLT, CS.flagCal,
                                           flags, par->TolMinPiani, omega, pianiOld);
      // deltae is positive when the RMS fell.
      deltae = previous - c;
      if (std::fabs(deltae) < par->DeltaErrPiani) {
        previous = c;
        convAll = true;
        break;
      }
      omega = ScegliOmega(deltae, par->DeltaErrAcc, par->TolAcc, omega);
      // A negative result from ScriviOut means the user stopped the fit. It ends every loop with
      // -1.
      if (stopped(ScriviOut(0, i, est, deltae, c))) return -1;
      previous = c;
    }
    // The error the next cycle compares with: the last single-plane one, or
    // the last all-plane one when no single-plane step runs.
    double lastErr = previous;
    // Single-plane steps per cycle: NCicliInt divided by the camera count. For example, 12 cycles
    // with 3 cameras give 4 steps.
    const int nSingle = CS.nCam > 0 ? par->NCicliInt / CS.nCam : 0;
    for (int j = 0; j < nSingle; ++j) {
      const double e = CalCam_e_SingoloPiano(CS.parOtt, cost, CS.coefDLT, CS.matDLT, CS.flagCal,
                                             flags, par->TolMinPiani, omega, pianiOld);
      lastErr = e;
      deltae = previous - e;
      if (std::fabs(deltae) < par->DeltaErrPiani) {
        convSingle = true;
        break;
      }
      omega = ScegliOmega(deltae, par->DeltaErrAcc, par->TolAcc, omega);
      if (stopped(ScriviOut(0, j, est, deltae, e))) return -1;
      previous = e;
    }
    // Both kinds of step converged in the same outer cycle, so no further rejection or distortion
    // pass is needed.
    if (convAll && convSingle) break;
    ScartaPunti(cost);
    // After the rejection, one all-plane step refits with flags 0xA3 and the final tolerance
    // TolMin. Later cycles start from flags 0x09.
    const double c = CalCam_e_TuttiPiani(CS.parOtt, cost, CS.coefDLT, CS.matDLT, CS.flagCal, 0xA3,
                                         par->TolMin, omega, pianiOld);
    if (stopped(ScriviOut(0, -1, -1, deltae, c))) return -1;
    flags = 0x09;
    previous = lastErr;
  }

  // Pinhole iterations, then all cameras and poses at once.
  CS.flagAppo = 1;
  CS.modoCam = 2;
  double total = previous;
  // Runs up to three iterations and stops early once esitoOut turns negative. AppoBuf carries the
  // progress text.
  for (int i = 1; i <= 3 && CS.esitoOut >= 0; ++i) {
    snprintf(AppoBuf, MAX_CHAR, "** Pinhole Iterations %d/%d Levenberg - Marquardt\r\nTotal Error=%g\r\n",
             i, 3, total);
    total = CalCam_e_TuttiPiani(CS.parOtt, cost, CS.coefDLT, CS.matDLT, CS.flagCal, 0x23,
                                par->TolMin, omega, pianiOld);
  }
  if (CS.esitoOut >= 0) {
    CS.modoCam = 1;
    int n = 0;
    // The free set is each camera's constants 2 .. 2 + flagCal (index c·nCost + k), then every
    // pose value from position 1 (index 10000 + i). For example, 2 cameras with flagCal 10 and 4
    // positions give 22 + 18 = 40 free values.
    const int perCam = CS.flagCal + 1;
    for (int c = 0; c < CS.nCam; ++c)
      for (int k = 2; k < 2 + perCam; ++k) CS.idxFree[n++] = c * CS.nCost + k;
    for (int i = 6; i < 6 * CS.nPiani; ++i) CS.idxFree[n++] = 10000 + i;
    CS.nFree = n;
    for (int i = 0; i < n; ++i) {
      const int idx = CS.idxFree[i];
      CS.parOtt[2 + i] = idx < 10000 ? CS.costAll[idx] : CS.costPlanes[idx - 10000];
    }
    CS.pianoSel = -1;
    snprintf(AppoBuf, MAX_CHAR, "** Final iteration Levenberg - Marquardt\r\n");
    CS.flagAppo = 1;
    Fit_LevMar(CS.parOtt, par->NItPowell, 0, CS.nCam, -1, LevMar_TuttoPiani, par->TolMin, Out_Ott,
               ErrTuttoPiani);
    CS.nFree = 0;
  }
  CS.flagAppo = 0;
  // On success this returns start, which is 0 from Zhang_ALL_Cam.
  return CS.esitoOut < 0 ? -1 : start;
}
