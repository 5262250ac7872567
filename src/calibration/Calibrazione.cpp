// Calibration entry, dispatch on procedure and model, progress reporting and
// the calibration error texts.
#include "calibration/Calibrazione.h"

#include <omp.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "calibration/CalibCtx.h"
#include "foundation/GestErr.h"

// Process-wide fit context shared by every routine here. calibraTsaiGen and the polynomial path of
// calibrazione each clear it whole with memset on entry, so it holds only one calibration at a
// time.
CalibCtx CS;
// Out_Ott sends this text first, with code 0 so that it opens the report, whenever CS.flagAppo is
// set.
char AppoBuf[MAX_CHAR];

namespace {

char bufOut[MAX_CHAR];  // one progress line before it is sent
// Test hook for the clock: while it is null, CalibNow reads omp_get_wtime.
double (*clockFn)() = nullptr;

// Radians to degrees, used to print the camera and cylinder angles.
const double kDeg = 180.0 / 3.141592653589793;

// Every message goes through here so that CS.esitoOut always holds the callback's latest answer; a
// negative answer is what the fits and MapDriverResult read as a stop request. Callers must first
// check that CS.outFun is not null.
int Send(int code, char *text) {
  CS.esitoOut = CS.outFun(code, text, CS.userArg, nullptr);
  return CS.esitoOut;
}

// Families of camera models as calibrazione treats them.
enum ModelKind { MK_NONE, MK_POLY, MK_PINHOLE, MK_SCHEIMPFLUG, MK_CYLINDER, MK_SPLINE };
// An inclusive range of FlagCal values and the family they belong to.
struct ModelRow {
  int first, last;
  ModelKind kind;
};
// Values outside every row map to MK_NONE, for example 4..9, 15..19, 25..29, 39 and 46..99.
const ModelRow kModels[] = {
    {1, 3, MK_POLY},         {10, 14, MK_PINHOLE}, {20, 24, MK_SCHEIMPFLUG},
    {30, 38, MK_CYLINDER},   {40, 45, MK_CYLINDER}, {100, 108, MK_SPLINE},
};

// Linear search over kModels; for example FlagCal 42 falls in {40, 45} and gives MK_CYLINDER.
ModelKind KindOf(int flagCal) {
  for (const ModelRow &r : kModels)
    if (flagCal >= r.first && flagCal <= r.last) return r.kind;
  return MK_NONE;
}

// A negative pose fit that nobody asked to stop: the fit itself has recorded
// why (a refusal, a non-finite value); one that has not can only have met a
// non-finite value.
bool PoseFitFailed(double e) { return !(e >= 0) && CS.esitoOut >= 0 && !CS.errCode; }

// A driver's result as a calibration code: a user stop is no error; codes of
// the calibration range pass; any other failure is the drivers' memory one.
int MapDriverResult(int r) {
  // A non-negative driver result is success.
  if (r >= 0) return 0;
  // A negative result after the callback asked to stop is a user stop, so it is reported as 0.
  if (CS.esitoOut < 0) return 0;
  // Codes from -3018 up to CAL_ERR_NONFINITE (-2985) pass unchanged, so -2989 stays -2989; any
  // other negative code, such as -1, becomes CAL_ERR_MEMORY.
  if (r >= -3018 && r <= CAL_ERR_NONFINITE) return r;
  return CAL_ERR_MEMORY;
}

}  // namespace

// ------------------------------------------------------------ progress

void CalibSetClock_ForTest(double (*clock)()) { clockFn = clock; }
// Seconds from the test clock if one is set, otherwise OpenMP wall time. The progress throttle
// compares these readings with dtOut.
double CalibNow() { return clockFn ? clockFn() : omp_get_wtime(); }

void ScriviCost(int full) {
  if (!CS.outFun || !CS.costAll) return;
  const double *b0 = CS.costAll;
  if (CS.flagCyl) {
    snprintf(bufOut, MAX_CHAR, "T(Cyl)=[%+.2f,%+.2f] Ang(°)=[%+.1f,%+.1f]\r\n", b0[17], b0[18],
             b0[19] * kDeg, b0[20] * kDeg);
    Send(1, bufOut);
    snprintf(bufOut, MAX_CHAR, "r(Cyl) [%+.2f,%+.2f] rho=%g  \r\n", b0[21], b0[21] + b0[22],
             b0[23]);
    Send(1, bufOut);
  }
  // modoCam 0 lists no camera. modoCam 2 lists only the block at offset 0 and labels it with
  // camSel.
  if (CS.modoCam != 0) {
    const int nb = CS.modoCam == 2 ? 1 : CS.nCam;
    for (int c = 0; c < nb; ++c) {
      const double *k = CS.costAll + static_cast<size_t>(c) * CS.nCost;
      snprintf(bufOut, MAX_CHAR, "** c=%d Ang(°)=[%+.1f,%+.1f,%+.1f] ",
               CS.modoCam == 2 ? CS.camSel : c, k[2] * kDeg, k[3] * kDeg, k[4] * kDeg);
      Send(1, bufOut);
      snprintf(bufOut, MAX_CHAR, "T=[%+.2f,%+.2f,%+.2f] \r\n     f=%g ", k[5], k[6], k[7], k[8]);
      Send(1, bufOut);
      if (full) {
        snprintf(bufOut, MAX_CHAR, "T(Img) [%.1f,%.1f] b=[%.2e,%.2e]  \r\n", k[9], k[10], k[11],
                 k[12]);
        Send(1, bufOut);
        snprintf(bufOut, MAX_CHAR, "     k=[%.2e,%.2e]  p=[%.2e,%.2e]\r\n", k[13], k[14], k[15],
                 k[16]);
      } else {
        snprintf(bufOut, MAX_CHAR, "T(Img) [%g,%g] \r\n", k[9], k[10]);
      }
      // In the full branch this sends the k, p line; in the short branch it sends the image shift
      // line.
      Send(1, bufOut);
    }
  }
  // Planes are listed only while flagPiani is set. costPlanes holds 6 values per position, angles
  // first.
  if (CS.flagPiani && CS.costPlanes) {
    snprintf(bufOut, MAX_CHAR, "\r\n");
    Send(1, bufOut);
    for (int i = 0; i < CS.nPiani; ++i) {
      const double *p = CS.costPlanes + 6 * i;
      snprintf(bufOut, MAX_CHAR, "Plane %d: Ang(°)=[%.1f,%.1f,%.1f] T=[%.2f,%.2f,%.2f]\r\n", i,
               p[0], p[1], p[2], p[3], p[4], p[5]);
      Send(1, bufOut);
    }
  }
}

// Progress hook handed to the fits. It reports only when more than dtOut seconds have passed since
// the last report. For example, with dtOut 0.5 and the last report at 10.0, a call at 10.3 returns
// 0 and sends nothing, while a call at 10.6 reports. The negated test also skips the report when
// the difference is NaN.
int Out_Ott(int iteration, double err) {
  if (!CS.outFun) return 0;
  CS.tNow = CalibNow();
  if (!(CS.tNow - CS.tLast > CS.dtOut)) return 0;
  CS.tLast = CS.tNow;
  int code = 0;
  // The pending AppoBuf text opens the report with code 0, so the iteration line that follows is
  // sent as a continuation with code 1.
  if (CS.flagAppo) {
    Send(0, AppoBuf);
    code = 1;
  }
  // With flagItEst set, the outer iteration count itEst is printed before the inner one.
  if (CS.flagItEst)
    snprintf(bufOut, MAX_CHAR, "*** It=%d,%d  Err=%g \r\n", CS.itEst, iteration, err);
  else
    snprintf(bufOut, MAX_CHAR, "*** It=%d  Err=%g \r\n", iteration, err);
  const int r = Send(code, bufOut);
  ScriviCost(1);
  CS.esitoOut = r;  // the listing must not hide the user's answer
  return r;
}

// Same throttle as Out_Ott. The line opens a report when code is 0 and continues one otherwise,
// followed by the short listing of the constants.
int ScriviOut(int code, int itInt, int itEst, double deltae, double err) {
  if (!CS.outFun) return 0;
  CS.tNow = CalibNow();
  if (!(CS.tNow - CS.tLast > CS.dtOut)) return 0;
  CS.tLast = CS.tNow;
  snprintf(bufOut, MAX_CHAR, "** It Est=%d It Int=%d Err=%g Deltae=%g\r\n", itEst, itInt, err,
           deltae);
  const int r = Send(code ? 1 : 0, bufOut);
  ScriviCost(0);
  // Restores the answer to the iteration line, which the listing's own Send calls overwrote.
  CS.esitoOut = r;
  return r;
}

// ------------------------------------------------------------ context

namespace {
// Test switch: while set, CalibCtxAlloc fails before it allocates anything.
bool failCtxAlloc = false;
}
void CalibCtxFailAlloc_ForTest(bool fail) { failCtxAlloc = fail; }

// Allocates the buffers of a fit with m constants (cameras times nCost, plus 6 per pose) and n
// dots. Earlier buffers are freed first, so calling it again does not leak. calloc zeroes every
// buffer. Any single failure frees all of them and returns -1.
int CalibCtxAlloc(int m, int n, int nPiani) {
  CalibCtxFree();
  if (failCtxAlloc) return -1;
  bool ok = true;
  auto get = [&ok](size_t count, size_t size) -> void * {
    // A count of 0 still allocates one element, so a null pointer here can only mean the
    // allocation failed.
    void *p = calloc(count ? count : 1, size);
    if (!p) ok = false;
    return p;
  };
  CS.coefDLT = static_cast<double *>(get(12, sizeof(double)));
  CS.matDLT = static_cast<double **>(get(11, sizeof(double *)));
  // matDLT is 11 row pointers into one block of 121 doubles, with row i starting at mat + 11 i. If
  // the row array failed, the block is freed here, because CalibCtxFree reaches it only through
  // matDLT[0].
  double *mat = static_cast<double *>(get(121, sizeof(double)));
  if (CS.matDLT && mat)
    for (int i = 0; i < 11; ++i) CS.matDLT[i] = mat + 11 * i;
  else
    free(mat);
  CS.idxFree = static_cast<int *>(get(m, sizeof(int)));
  CS.costAll = static_cast<double *>(get(m, sizeof(double)));
  CS.scalePar = static_cast<double *>(get(m, sizeof(double)));
  CS.parOtt = static_cast<double *>(get(m + 2, sizeof(double)));
  CS.pianiOld = static_cast<double *>(get(6 * static_cast<size_t>(nPiani), sizeof(double)));
  CS.xW = static_cast<double *>(get(n, sizeof(double)));
  CS.yW = static_cast<double *>(get(n, sizeof(double)));
  CS.zW = static_cast<double *>(get(n, sizeof(double)));
  CS.measXY = static_cast<double *>(get(2 * static_cast<size_t>(n), sizeof(double)));
  if (!ok) {
    CalibCtxFree();
    return -1;
  }
  return 0;
}

void CalibCtxFree() {
  // matDLT[0] points to the start of the 121-double block.
  if (CS.matDLT) free(CS.matDLT[0]);
  free(CS.matDLT);
  free(CS.coefDLT);
  free(CS.idxFree);
  free(CS.costAll);
  free(CS.scalePar);
  free(CS.parOtt);
  free(CS.pianiOld);
  free(CS.xW);
  free(CS.yW);
  free(CS.zW);
  free(CS.measXY);
  // Every pointer is reset to null, so the next call (CalibCtxAlloc begins with one) frees nothing
  // twice.
  CS.matDLT = nullptr;
  CS.coefDLT = CS.costAll = CS.scalePar = CS.parOtt = CS.pianiOld = nullptr;
  CS.xW = CS.yW = CS.zW = CS.measXY = nullptr;
  CS.idxFree = nullptr;
}

// ------------------------------------------------------------ flattening

int CopiaInVect(Calib *c) {
  if (!c || !c->XVect || !c->YVect || !c->xVect || !c->yVect || !c->zVect || !c->flag ||
      !c->nPointsPlane)
    return -1;
  // j is the running index into the flattened vectors.
  int j = 0;
  // nPointsPlane becomes a prefix count. For example, planes with 3 and 5 used dots give {0, 3, 8}
  // and Npti = 8.
  c->nPointsPlane[0] = 0;
  for (int p = 0; p < c->Numpiani; ++p) {
    // The origin shift of this plane converted to world units by the grid pitch.
    const double sx = c->xOrShift[p] * c->pasX, sy = c->yOrShift[p] * c->pasY;
    for (int k = 0; k < c->DimMat; ++k) {
      // Only dots of state 1 are used.
      if (c->flag[p][k] != 1) continue;
      c->xVect[j] = c->x[p][k] - sx;
      c->yVect[j] = c->y[p][k] - sy;
      c->zVect[j] = c->z[p];
      // Image coordinates are made absolute by adding the part's column and row offsets.
      c->XVect[j] = c->ColPart + c->X[p][k];
      c->YVect[j] = c->RigaPart + c->Y[p][k];
      ++j;
    }
    c->nPointsPlane[p + 1] = j;
  }
  c->Npti = j;
  return 0;
}

// ------------------------------------------------------------ dispatch

int calibraTsaiGen(long tipoCal, double *x, double *y, double *z, double *X, double *Y,
                   double **cost, double *costPlanes, int *nPointsPlane, int nCam, int nPiani,
                   int nCost, int flagCal, int flags, ParOpt *par, fptrMapp mapFun,
                   fptrCalibMsg cb, void *userArg) {
  // Clears every setting and buffer pointer of the previous run before this run's settings are
  // written.
  memset(&CS, 0, sizeof CS);
  CS.userArg = userArg;
  CS.flagCal = flagCal;
  // Cylinder models are the FlagCal values 30..45 that calibrazione lets through.
  CS.flagCyl = flagCal > 29;
  CS.costPlanes = costPlanes;
  CS.mapFun = mapFun;
  CS.outFun = cb;
  // A model without an initialisation function leaves initCost null.
  if (FunInitCostMappFunction(flagCal, &CS.initCost) != 0) CS.initCost = nullptr;
  CS.nCost = nCost;
  CS.nPointsPlane = nPointsPlane;
  CS.x = x;
  CS.y = y;
  CS.z = z;
  CS.X = X;
  CS.Y = Y;
  CS.nCam = nCam;
  CS.nPiani = nPiani;
  // One pose per camera per position; for example 2 cameras with 3 positions give 6 poses.
  CS.nPianiTot = nCam * nPiani;
  CS.dtOut = par->DtOut;
  // Starting the throttle clock now means the first report waits dtOut seconds.
  CS.tLast = CalibNow();
  CS.hookOtt = Out_Ott;
  // 1 means that no stop has been asked for yet.
  CS.esitoOut = 1;
  CS.modoCam = 1;
  CS.flagPiani = 1;
  CS.flagItEst = 0;
  CS.parOpt = par;
  CS.camSel = -1;
  CS.pianoSel = -1;

  // For example, 2 cameras with nCost 20 and 3 positions give m = 40 + 36 = 76. n is the total
  // number of dots, the last prefix entry.
  const int m = nCam * nCost + 6 * CS.nPianiTot;
  const int n = nPointsPlane[CS.nPianiTot];
  // CalibCtxAlloc clears the buffer pointers only; keep the settings above.
  if (CalibCtxAlloc(m, n, nPiani)) return CAL_ERR_MEMORY;

  const CalibDrivers *drv = CalibGetDrivers();
  // The low 4 bits of tipoCal select the procedure.
  const int t = static_cast<int>(tipoCal & 0xF);
  int r = 0;
  if (t == 3) {
    double rms = 0;
    r = MapDriverResult(drv->cylA(cost, par, (tipoCal >> 13) & 1, (tipoCal >> 12) & 1,
                                  static_cast<int>((tipoCal >> 4) & 0xF), &rms));
  } else if ((tipoCal & 0xC) && t == 10) {
    double rms = 0;
    r = MapDriverResult(drv->cylSelfCal(cost, par, flags, &rms));
  } else if (t == 1 && !(tipoCal & 0xC)) {
    r = MapDriverResult(drv->perPiani(cost, costPlanes, par));
  } else if (t == 2 && !(tipoCal & 0xC)) {
    // The pose-only fit starts from the given constants. Loading them into costAll means the copy
    // back at the end returns the constants that costAll holds afterwards.
    for (int c = 0; c < nCam; ++c)
      memcpy(CS.costAll + static_cast<size_t>(c) * nCost, cost[c], sizeof(double) * nCost);
    const double e = drv->soloPiano(0, CS.parOtt, Out_Ott, par->TolMin);
    // A negative result without a stop or a recorded code is recorded as a non-finite failure.
    if (PoseFitFailed(e)) NoteFitFailure(CAL_ERR_NONFINITE);
  } else {
    // Every camera is fitted on its own dots, unposed. A failure fails the
    // procedure as a whole: every camera (and pose) gets back what it had,
    // none is left half done beside others never fitted.
    std::vector<double> startCost, startPlanes;
    // The starting constants and poses are saved before anything is fitted. If this fails, the
    // context is freed and no camera has been touched yet.
    try {
      startCost.resize(static_cast<size_t>(nCam) * nCost);
      if (costPlanes) startPlanes.assign(costPlanes, costPlanes + 6 * static_cast<size_t>(nPiani));
    } catch (const std::bad_alloc &) {
      CalibCtxFree();
      return CAL_ERR_MEMORY;
    }
    for (int c = 0; c < nCam; ++c)
      memcpy(&startCost[static_cast<size_t>(c) * nCost], cost[c], sizeof(double) * nCost);
    // Progress listings leave out the planes during the per-camera fits.
    CS.flagPiani = 0;
    // Working copies of all n world points.
    memcpy(CS.xW, x, sizeof(double) * n);
    memcpy(CS.yW, y, sizeof(double) * n);
    memcpy(CS.zW, z, sizeof(double) * n);
    // Cameras are fitted in order, stopping at the first negative result.
    for (int c = 0; c < nCam; ++c) {
      const double e = CalDLT_PinHole_Per_Cam(c, CS.parOtt, cost, CS.coefDLT, CS.matDLT, flagCal,
                                              par->TolMin, flags);
      if (e < 0) break;  // stopped by the user (the rest keep theirs) or failed
    }
    for (int c = 0; c < nCam; ++c)
      memcpy(CS.costAll + static_cast<size_t>(c) * nCost, cost[c], sizeof(double) * nCost);
    // Bit 0x2000 asks for the poses to be fitted afterwards, and only when nobody has stopped and
    // no error is recorded. The poses are zeroed, then each position is fitted in turn.
    if ((tipoCal & 0x2000) && costPlanes && CS.esitoOut >= 0 && !CS.errCode) {
      for (int i = 0; i < 6 * nPiani; ++i) costPlanes[i] = 0;
      for (int j = 0; j < nPiani; ++j) {
        const double e = drv->soloPiano(j, CS.parOtt, Out_Ott, par->TolMin);
        // The z of the position's first dot is added to its zc; a position without dots keeps the
        // fitted value.
        if (nPointsPlane[j + 1] > nPointsPlane[j]) costPlanes[6 * j + 5] += z[nPointsPlane[j]];
        if (PoseFitFailed(e)) NoteFitFailure(CAL_ERR_NONFINITE);
        if (e < 0) break;
      }
    }
    // On any recorded error, costAll and the poses are restored to the saved start, so the copy
    // back below returns the starting constants to every camera.
    if (CS.errCode) {
      memcpy(CS.costAll, startCost.data(), sizeof(double) * startCost.size());
      if (costPlanes) memcpy(costPlanes, startPlanes.data(), sizeof(double) * startPlanes.size());
    }
  }
  // Every procedure returns its constants to the caller through costAll.
  for (int c = 0; c < nCam; ++c)
    memcpy(cost[c], CS.costAll + static_cast<size_t>(c) * nCost, sizeof(double) * nCost);
  CalibCtxFree();
  // A driver's mapped result takes precedence over a code recorded in the context.
  if (r) return r;
  return CS.errCode;
}

namespace {

// Smallest dot count of a camera for the pinhole family: 6 for the DLT, and
// at least half the free constants of the refinement (two measurements per
// dot).
int MinDotsPinHole(int flagCal) {
  // Ceiling of half the free constants. For example, 15 free constants need 8 dots, while 9 free
  // constants need 5, raised to the minimum of 6.
  const int nf = NumFreePinHole(flagCal, 0);
  const int need = (nf + 1) / 2;
  return need > 6 ? need : 6;
}

// Each camera's planes are contiguous in the prefix. For example, with 3 planes per camera, camera
// 1 has nPointsPlane[6] - nPointsPlane[3] dots.
int DotsOfCamera(const Calib *c, int cam) {
  return c->nPointsPlane[(cam + 1) * c->Numpiani_PerCam] -
         c->nPointsPlane[cam * c->Numpiani_PerCam];
}

// Target positions whose starting pose the procedure reads: the cylinder
// procedure places every position by its pose, the plane procedure starts
// from position 0's pose, the pose-only fit starts position 0 from it. The
// others fit no pose (procedure 0 refits from zero) or have none.
int PosesRead(const Calib *c, bool polynomial) {
  if (polynomial || !c->costPlanes) return 0;
  const int t = static_cast<int>(c->TipoCal & 0xF);
  if (t == 3) return c->Numpiani_PerCam;
  if (t == 1 || t == 2) return 1;
  return 0;
}

// A NaN or an infinity among what the fit reads would only show as a wrong
// failure far inside it (a DLT that finds the dots on one plane, a plane
// start that fails, a polynomial fit short of points): find it here, after
// flattening, and name where it is. The flattened vectors are checked, so a
// value made infinite by the origin shift is caught too. True when found,
// with the detail (": camera ...") in nomeFile.
bool FindNonFinite(Calib *c, int poses) {
  for (int p = 0; p < c->Numpiani; ++p) {
    // The camera is derived from the plane index; 0 planes per camera is treated as camera 0.
    const int cam = c->Numpiani_PerCam > 0 ? p / c->Numpiani_PerCam : 0;
    // j walks the flattened slots of this plane in the same order as CopiaInVect, so each used
    // slot k lines up with its flat index.
    int j = c->nPointsPlane[p];
    for (int k = 0; k < c->DimMat && j < c->nPointsPlane[p + 1]; ++k) {
      if (c->flag[p][k] != 1) continue;
      const double w[3] = {c->xVect[j], c->yVect[j], c->zVect[j]};
      const double im[2] = {c->XVect[j], c->YVect[j]};
      ++j;
      const bool worldOk = std::isfinite(w[0]) && std::isfinite(w[1]) && std::isfinite(w[2]);
      const bool imageOk = std::isfinite(im[0]) && std::isfinite(im[1]);
      if (worldOk && imageOk) continue;
      if (!worldOk)
        snprintf(c->nomeFile, MAX_CHAR,
                 ": camera %d, plane %d, dot %d: world point (x, y, z) = (%g, %g, %g)", cam, p, k,
                 w[0], w[1], w[2]);
      else
        snprintf(c->nomeFile, MAX_CHAR,
                 ": camera %d, plane %d, dot %d: image point (X, Y) = (%g, %g)", cam, p, k, im[0],
                 im[1]);
      return true;
    }
  }
  // Only the first poses positions are checked, as many as PosesRead counted.
  for (int j = 0; j < poses; ++j) {
    const double *v = c->costPlanes + 6 * j;
    bool finite = true;
    for (int i = 0; i < 6; ++i) finite = finite && std::isfinite(v[i]);
    if (finite) continue;
    snprintf(c->nomeFile, MAX_CHAR,
             ": pose of target position %d (beta, alpha, gamma, xc, yc, zc) = (%g, %g, %g, %g, "
             "%g, %g)",
             j, v[0], v[1], v[2], v[3], v[4], v[5]);
    return true;
  }
  return false;
}

}  // namespace

// The order matters. The detail is cleared first. Procedure 1's model is checked before
// flattening. Then come flattening, the model checks and the non-finite scan, and only after all
// of these does any fit run.
int calibrazione(Calib *c, fptrCalibMsg cb, void *userArg) {
  if (!c) return -1;
  c->nomeFile[0] = 0;  // the detail of a failure's text: none so far
  const int t = static_cast<int>(c->TipoCal & 0xF);
  // For example, procedure 1 with FlagCal 20 returns -3018.
  if (t == 1 && (c->FlagCal < 10 || c->FlagCal > 14)) return -3018;
  if (!c->cost || !c->flag) return -1;
  // Flattened vectors that do not exist yet are allocated here.
  if (!c->XVect && AllVect(c)) return CAL_ERR_MEMORY;
  if (CopiaInVect(c)) return -1;
  const ModelKind kind = KindOf(c->FlagCal);
  // FlagCal 1..3 with TipoTarget below 0 is not polynomial and is refused below with -2996.
  const bool polynomial = c->TipoTarget >= 0 && kind == MK_POLY;
  if (!polynomial) {
    // Also refuses 100..108, which are above 45.
    if (c->FlagCal < 10 || c->FlagCal > 45) return -2996;
    // For example, FlagCal 15..19 belongs to no family and gives -2987.
    if (kind == MK_NONE) return CAL_ERR_UNKNOWN_MODEL;
    if ((t == 3 || t == 10) && kind != MK_CYLINDER) return CAL_ERR_NEEDS_CYLINDER;
  }
  // Every model and procedure passes here before its fit.
  if (FindNonFinite(c, PosesRead(c, polynomial))) return CAL_ERR_NONFINITE;

  if (polynomial) {
    // The polynomial path uses only esitoOut from the context, so it clears the context without
    // allocating.
    memset(&CS, 0, sizeof CS);
    // Every camera is checked before any is fitted, so a camera without dots leaves all constants
    // unchanged.
    for (int cam = 0; cam < c->NCam; ++cam)
      if (DotsOfCamera(c, cam) < 1) return CAL_ERR_TOO_FEW_POINTS;
    const CalibDrivers *drv = CalibGetDrivers();
    int res = 0;
    for (int cam = 0; cam < c->NCam && !res; ++cam) {
      // s is the camera's first index in the flattened vectors.
      const int s = c->nPointsPlane[cam * c->Numpiani_PerCam];
      CS.esitoOut = 1;
      const int r = drv->polRat(c->xVect + s, c->yVect + s, c->zVect + s, c->XVect + s,
                                c->YVect + s, DotsOfCamera(c, cam), c->cost[cam], c->FlagCal,
                                c->NumCostCalib_All, &c->ParOpt, c->mapFun, cb, userArg);
      res = MapDriverResult(r);
      // A stop maps to 0, so the loop condition alone would not end the loop.
      if (CS.esitoOut < 0) break;  // the user stopped: keep what was reached
    }
    // The mapping functions are rebuilt from the constants of every camera, including after a
    // failure or a stop.
    for (int cam = 0; cam < c->NCam; ++cam) InitCostMappFunction(c->FlagCal, c->cost[cam], &c->mapFun);
    return res;
  }
  // Procedure 2 fits only poses, so it has no minimum number of dots per camera.
  if (t != 2) {
    const int need = MinDotsPinHole(c->FlagCal);
    for (int cam = 0; cam < c->NCam; ++cam)
      if (DotsOfCamera(c, cam) < need) return CAL_ERR_TOO_FEW_POINTS;
  }
  const int r = calibraTsaiGen(c->TipoCal, c->xVect, c->yVect, c->zVect, c->XVect, c->YVect,
                               c->cost, c->costPlanes, c->nPointsPlane, c->NCam,
                               c->Numpiani_PerCam, c->NumCostCalib_All, c->FlagCal, 0x23,
                               &c->ParOpt, c->mapFun, cb, userArg);
  for (int cam = 0; cam < c->NCam; ++cam) InitCostMappFunction(c->FlagCal, c->cost[cam], &c->mapFun);
  return r;
}

// ------------------------------------------------------------ error texts

namespace {

// takesName 1 means the text holds one %s, filled from the next variadic argument.
struct ErrText {
  int sub;
  const char *text;
  int takesName;
};

// Searched in order for the sub-code, taking the first match.
const ErrText kCalibTexts[] = {
    {-3018, "Error plane calibration can be used only with PinHole camera model:  cfg File %s", 1},
    {-3000, "Error reading file %s", 1},
    {-2999, "Error opening file %s", 1},
    {-2998, "Error file Tag %s", 1},
    {-2997, "Error calibration type non compatible with file %s", 1},
    {-2996, "Error plane calibration can be used only with PinHole camera model", 0},
    {-2995, "Error at least a plane was not found", 0},
    {-2994, "Error verify the number of parameters for the Pinhole (3 or 6 for cylinder)", 0},
    {-2993, "Unknown flag for type of search ", 0},
    {-2992, "Error >:-( Origin dot not found in the img %s\n", 1},
    {-2991, "Error not enough memory for the calibration", 0},
    {-2990, "Error a camera has too few points for the model or its free parameters", 0},
    {-2989, "Error the points of a camera lie on one plane", 0},
    {-2988, "Error this calibration type needs a cylinder camera model", 0},
    {-2987, "Error unsupported camera model", 0},
    {-2986,
     "Error the plane positions could not be started (three non-parallel positions needed)", 0},
    {-2985, "Error the fit met a non-finite value (NaN or infinity)%s", 1},
    {-10, "Error >:-( Insufficient memory in InitTrovaPunto \n", 0},
    {-7, "Error >:-( Image origin not found (Threshold to high or double target?) %s\n", 1},
    {-6, "Error >:-( Insufficient memory to allocate the tiff image %s\n", 1},
    {-5, "Error >:-( No points found in the central column of img  %s\n", 1},
    {-4, "Error >:-( Error an unexpected large number of point has been found on a line in the img %s\n", 1},
    {-3, "Error >:-( Error an unexpected large number of point has been found on a line in the img %s\n", 1},
    {-2, "Error >:-( Image origin not found (Threshold to high or double target?) %s\n", 1},
    {-1, "Error >:-( Distance between column or rows smaller than the minimum in the img%s\n", 1},
};

const ErrText kCfgTexts[] = {
    {-8, "Error cfg %s:??", 1},
    {-7, "Error cfg %s:??", 1},
    {-3, "Error cfg %s:Per ??", 1},
};

// A null name prints as an empty string.
const char *NameArg(va_list *ap) {
  const char *s = va_arg(*ap, const char *);
  return s ? s : "";
}

}  // namespace

int Err_Calib(char *buf, int code, ...) {
  va_list ap;
  va_start(ap, code);
  int res = 0;
  // For -3017 and -3016 the first variadic argument is the sub-code. It is read even when buf is
  // null.
  if (code == -3017 || code == -3016) {
    const int sub = va_arg(ap, int);
    const ErrText *tab = code == -3017 ? kCalibTexts : kCfgTexts;
    const size_t nt = code == -3017 ? sizeof kCalibTexts / sizeof *kCalibTexts
                                    : sizeof kCfgTexts / sizeof *kCfgTexts;
    const ErrText *hit = nullptr;
    for (size_t i = 0; i < nt && !hit; ++i)
      if (tab[i].sub == sub) hit = &tab[i];
    // A null buffer writes nothing and returns 0.
    if (!buf) {
    } else if (hit) {
      if (hit->takesName)
        snprintf(buf, MAX_CHAR, hit->text, NameArg(&ap));
      else
        snprintf(buf, MAX_CHAR, "%s", hit->text);
    } else if (code == -3017 && sub <= -3001 && sub >= -3999) {
      // Line k of a starting ".cal" file: -3000 - k.
      const char *name = NameArg(&ap);
      snprintf(buf, MAX_CHAR, "Error reading file %s (line %d)", name, -3000 - sub);
    }
  } else if (code == -3015) {
    if (buf) snprintf(buf, MAX_CHAR, "Error unknown mapping function in file: %s", NameArg(&ap));
  } else if (code == -14 || code == -13 || code == -11 || code == -8 || code == -7 ||
             code == -6 || code == -5 || code == -1) {
    // The common codes are formatted from the same argument list.
    if (buf) Err_Comuni(buf, code, &ap);
  } else {
    // Any other code leaves buf untouched.
    res = -1;
  }
  va_end(ap);
  return res;
}
