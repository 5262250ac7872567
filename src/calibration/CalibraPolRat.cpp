// Calibration driver of the polynomial, tensor-product and rational models.
#include "calibration/CalibraPolRat.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "calibration/CalibraPGen.h"
#include "camera/MapFun_poly.h"

namespace {

int TensorCount(const double *cost) {
  for (int a = 1; a <= 3; ++a)
    if (!(cost[a] > -1.0) || cost[a] > 1000.0) return 0;
  const long m = (long)(cost[1] + 1) * (long)(cost[2] + 1) * (long)(cost[3] + 1);
  return m > (1L << 24) ? 0 : (int)m;  // an absurd degree is no model
}

// Width a constant row needs for its degrees, derived entries included (the
// calibration entry completes them afterwards).
int RowWidth(int flagCal, const double *cost) {
  int D;
  if (flagCal == 3) return 2 * TensorCount(cost) + 4;
  const int N = NumCoefPGen(cost, &D);
  return flagCal == 2 ? 3 * N + 4 : 2 * N + 5;
}

int FromFitCode(int r) {
  switch (r) {
    case 0:
      return 0;
    case PGEN_ERR_MEMORY:
      return CAL_ERR_MEMORY;
    default:  // unusable points, or points the decomposition could not handle
      return CAL_ERR_TOO_FEW_POINTS;
  }
}

// Checks shared by the three models; 0 when the camera can be fitted.
int CheckCamera(int flagCal, const double *cost, int n, int nCost) {
  const int need = CalibraPol_Rat_MinDots(flagCal, cost);
  if (need < 0) return -1;
  if (need == 0 || RowWidth(flagCal, cost) > nCost) return CAL_ERR_UNKNOWN_MODEL;
  if (n < need) return CAL_ERR_TOO_FEW_POINTS;
  return 0;
}

// Releases the context buffers on every return of the rational driver; the
// callback's last answer (CS.esitoOut) stays for the caller to read.
struct CtxGuard {
  ~CtxGuard() {
    CalibCtxFree();
    CS.nPointsPlane = nullptr;
    CS.x = CS.y = CS.z = CS.X = CS.Y = nullptr;
  }
};

// Distance RMS of constants c over the camera's dots (no free parameter).
double RmsOf(const double *c) {
  memcpy(CS.costAll, c, sizeof(double) * CS.nCost);
  const int nFree = CS.nFree;
  CS.nFree = 0;
  const double e = ErrCameraPol(CS.parOtt + 1);
  CS.nFree = nFree;
  return e;
}

// Zeroed row of width w with the degrees of ref limited to at most k.
void StartLayout(double *dst, int w, const double *ref, int k) {
  memset(dst, 0, sizeof(double) * w);
  for (int a = 1; a <= 3; ++a) dst[a] = ref[a] < k ? ref[a] : k;
}

}  // namespace

int CalibraPol_Rat_MinDots(int flagCal, const double *cost) {
  int D;
  switch (flagCal) {
    case 1:
      return NumCoefPGen(cost, &D);
    case 3:
      return TensorCount(cost);
    case 2: {
      const int N = NumCoefPGen(cost, &D);
      return N > 0 ? (3 * N - 1 + 1) / 2 : 0;  // ceil((3N - 1) / 2) >= N
    }
    default:
      return -1;
  }
}

int CalibraPol_Rat(double *x, double *y, double *z, double *X, double *Y, int n, double *cost,
                   int flagCal, int nCost, ParOpt *par, fptrMapp mapFun, fptrCalibMsg cb,
                   void *userArg) {
  const int chk = CheckCamera(flagCal, cost, n, nCost);
  if (chk) return chk;
  switch (flagCal) {
    case 1:
      return FromFitCode(CalibraPGen(x, y, z, X, Y, cost, n));
    case 3:
      return FromFitCode(CalibraTriPGen(x, y, z, X, Y, cost, n));
    default:
      return CalibraPol_Rat_NonLin(x, y, z, X, Y, cost, n, flagCal, nCost, par, mapFun, cb,
                                   userArg);
  }
}

int CalibraPol_Rat_NonLin(double *x, double *y, double *z, double *X, double *Y, double *cost,
                          int n, int flagCal, int nCost, ParOpt *par, fptrMapp, fptrCalibMsg cb,
                          void *userArg) {
  const int chk = CheckCamera(2, cost, n, nCost);
  if (chk) return chk;
  // Working rows: two start candidates and the final candidate, each wide
  // enough for every degree up to the target's (the target row's width).
  const int w = nCost;
  std::vector<double> candA, candB, best;
  try {
    candA.assign(w, 0.0);
    candB.assign(w, 0.0);
    best.assign(w, 0.0);
  } catch (...) {
    return CAL_ERR_MEMORY;
  }

  memset(&CS, 0, sizeof CS);
  int nPointsPlane[2] = {0, n};
  CS.nCam = CS.nPiani = CS.nPianiTot = 1;
  CS.nPointsPlane = nPointsPlane;
  CS.flagCal = flagCal;
  CS.nCost = nCost;
  CS.costPlanes = nullptr;
  CS.camSel = 0;
  CS.pianoSel = -1;
  CS.parOpt = par;
  CS.dtOut = par->DtOut;
  CS.tLast = CalibNow();
  CS.esitoOut = 1;
  CS.flagItEst = 1;
  CS.outFun = cb;
  CS.userArg = userArg;
  CS.mapFun = RGen;  // the plain evaluator: the degree changes during the fit
  CS.hookOtt = Out_Ott;
  CS.x = x;
  CS.y = y;
  CS.z = z;
  CS.X = X;
  CS.Y = Y;
  if (CalibCtxAlloc(nCost + 6, n, 1)) {
    CS.nPointsPlane = nullptr;
    return CAL_ERR_MEMORY;
  }
  CtxGuard guard;
  memcpy(CS.xW, x, sizeof(double) * n);
  memcpy(CS.yW, y, sizeof(double) * n);
  memcpy(CS.zW, z, sizeof(double) * n);

  int D;
  NumCoefPGen(cost, &D);

  // Candidate A: the algebraic fit of degree 1.
  StartLayout(candA.data(), w, cost, 1);
  candA[1] = candA[2] = candA[3] = 1;
  int r = CalibraRGen(x, y, z, X, Y, candA.data(), n);
  if (r) return FromFitCode(r);
  const double e1 = RmsOf(candA.data());

  // The start of the degree loop (B) and its error.
  const double *start = candA.data();
  double eStart = e1;
  int kFirst = 2;
  if (D > 0) {
    double e2 = 2 * e1;
    if (D > 1) {
      StartLayout(candB.data(), w, cost, 2);
      r = CalibraRGen(x, y, z, X, Y, candB.data(), n);
      if (r) return FromFitCode(r);
      e2 = RmsOf(candB.data());
      if (!(e1 < e2)) start = candB.data();
    }
    eStart = e1 < e2 ? e1 : e2;
    const double e3 = RmsOf(cost);
    if (e3 < eStart) {
      start = cost;
      eStart = e3;
      kFirst = D;
    }
  }

  // best holds the set reached so far (in its own degrees).
  memcpy(best.data(), start, sizeof(double) * w);
  for (int k = kFirst; k <= D; ++k) {
    double *wc = CS.costAll;
    StartLayout(wc, w, cost, k);
    copyCoefCalRat(wc, best.data());
    int dk;
    const int N = NumCoefPGen(wc, &dk);
    CS.nFree = 3 * N - 1;
    for (int i = 0; i < CS.nFree; ++i) {
      CS.idxFree[i] = 4 + i;
      CS.parOtt[2 + i] = wc[4 + i];
    }
    CS.itEst = k;
    const double tol = k < D ? 1e-10 : par->TolMin;
    const double rms = Fit_LevMar(CS.parOtt, par->NItPowell, 0, 1, -1, LevMar_Pol, tol, Out_Ott,
                                  ErrCameraPol);
    // The solver could not run (memory) or met a non-finite value: the
    // constants stay as they were.
    if (CS.errCode) return CS.errCode;
    memcpy(best.data(), wc, sizeof(double) * w);  // Fit_LevMar stored its values
    if (rms < 0) break;                           // stopped by the user
  }
  CS.nFree = 0;

  // The set reached, in the target layout, against the given constants.
  std::vector<double> fin(w);
  StartLayout(fin.data(), w, cost, 1 << 20);
  copyCoefCalRat(fin.data(), best.data());
  const double eFin = RmsOf(fin.data());
  const double eGiven = RmsOf(cost);
  if (std::isfinite(eFin) && !(eGiven < eFin)) {
    int dFin;
    const int N = NumCoefPGen(fin.data(), &dFin);
    memcpy(cost + 4, fin.data() + 4, sizeof(double) * (3 * N - 1));
  }
  return 0;
}
