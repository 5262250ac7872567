// Reprojection error of the calibration fits and the solver callbacks, all
// on the fit context CS.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "calibration/CalibCtx.h"
#include "calibration/LevMarDrivers.h"
#include "calibration/praxis.h"
#include "camera/MapFun.h"
#include "foundation/ParTeam.h"

namespace {

const double kRad = 3.141592653589793 / 180.0;

// Rotation and translation of a plane pose (angles in degrees).
struct Pose {
  double R[9];
  double T[3];
  bool identity;
};

Pose PoseOf(int j) {
  Pose p;
  if (!CS.costPlanes) {
    p.identity = true;
    return p;
  }
  const double *v = CS.costPlanes + 6 * j;
  const double a[3] = {v[0] * kRad, v[1] * kRad, v[2] * kRad};
  MatRot(p.R, a);
  p.T[0] = v[3];
  p.T[1] = v[4];
  p.T[2] = v[5];
  p.identity = false;
  return p;
}

inline void Place(const Pose &p, double x, double y, double z, double *o) {
  if (p.identity) {
    o[0] = x;
    o[1] = y;
    o[2] = z;
    return;
  }
  o[0] = p.R[0] * x + p.R[1] * y + p.R[2] * z + p.T[0];
  o[1] = p.R[3] * x + p.R[4] * y + p.R[5] * z + p.T[1];
  o[2] = p.R[6] * x + p.R[7] * y + p.R[8] * z + p.T[2];
}

// Below this many dots a loop runs on the calling thread: a parallel region
// costs more than it saves there, and on a loaded machine far more.
const int kMinParallel = 1000;
// A larger loop takes a thread per this many dots, no more threads than the
// calling thread's OpenMP default nor than the cores other processes leave
// free: the fits evaluate thousands of times in a row, each evaluation one
// short region, and a thread descheduled by another process stalls the rest.
const int kDotsPerThread = 250;

inline int DotTeam(int count) { return count < kMinParallel ? 1 : ParTeamNow(count, kDotsPerThread); }

// Even static split of [s, e) over the team: the first (count mod threads)
// threads take one more. Calls f(i) for the thread's own indices in order.
template <class F>
void ForEachSplit(int s, int e, F f) {
  const int count = e - s;
  if (count <= 0) return;
#pragma omp parallel num_threads(DotTeam(count))
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const int base = count / nt, extra = count % nt;
    const int b = s + t * base + (t < extra ? t : extra);
    const int len = base + (t < extra ? 1 : 0);
    for (int i = b; i < b + len; ++i) f(i);
  }
}

// Sum of f(i) over [s, e): per-thread private sums added to the shared one by
// a compare-and-swap loop.
template <class F>
double SumSplit(int s, int e, F f) {
  std::atomic<double> sum{0.0};
  const int count = e - s;
  if (count <= 0) return 0;
#pragma omp parallel num_threads(DotTeam(count))
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    const int base = count / nt, extra = count % nt;
    const int b = s + t * base + (t < extra ? t : extra);
    const int len = base + (t < extra ? 1 : 0);
    double local = 0;
    for (int i = b; i < b + len; ++i) local += f(i);
    double old = sum.load();
    while (!sum.compare_exchange_weak(old, old + local)) {
    }
  }
  return sum.load();
}

inline double *Block(int c) { return CS.costAll + static_cast<size_t>(c) * CS.nCost; }

// Dot range of camera c (all its positions).
inline void CamRange(int c, int *s, int *e) {
  if (c < 0 || c >= CS.nCam) {
    *s = 0;
    *e = CS.nPointsPlane[CS.nPianiTot];
    return;
  }
  *s = CS.nPointsPlane[c * CS.nPiani];
  *e = CS.nPointsPlane[(c + 1) * CS.nPiani];
}

// Writes value v into the slot that free-parameter index idx addresses.
inline void StoreFree(int idx, double v) {
  if (idx < 10000)
    CS.costAll[idx] = v;
  else if (CS.costPlanes)
    CS.costPlanes[idx - 10000] = v;
}

// The cameras share one wall: constants 17..23 of the first block.
void SyncCylinderAndInit() {
  for (int c = 0; c < CS.nCam; ++c) {
    if (CS.flagCyl && c > 0) memcpy(Block(c) + 17, Block(0) + 17, 7 * sizeof(double));
    if (CS.initCost) CS.initCost(Block(c));
  }
}

bool AllPositions(int pos) { return pos <= 0 || pos > CS.nPiani; }

// Positions selected by pos (1-based, else all): [j0, j1).
void PosRange(int pos, int *j0, int *j1) {
  if (AllPositions(pos)) {
    *j0 = 0;
    *j1 = CS.nPiani;
  } else {
    *j0 = pos - 1;
    *j1 = pos;
  }
}

double CameraRms(bool withInit) {
  ++CS.nEval;
  double *b0 = Block(0);
  if (withInit && CS.initCost) CS.initCost(b0);
  int s, e;
  CamRange(CS.camSel, &s, &e);
  if (e <= s) return 0;
  const fptrMapp f = CS.mapFun;
  const double sum = SumSplit(s, e, [&](int i) {
    double Xc, Yc;
    f(CS.xW[i], CS.yW[i], CS.zW[i], &Xc, &Yc, b0);
    const double dx = Xc - CS.X[i], dy = Yc - CS.Y[i];
    return dx * dx + dy * dy;
  });
  return std::sqrt(sum / (e - s));
}

// Model callback of one camera (camSel): de-scaled camera parameters, then
// X' of every dot, then Y'.
void CameraModel(double *p, double *hx, int m, int n, bool withInit) {
  ++CS.nEval;
  for (int i = 0; i < m; ++i)
    if (CS.idxFree[i] < 10000) CS.costAll[CS.idxFree[i]] = CS.scalePar[i] * p[i];
  double *b0 = Block(0);
  if (withInit && CS.initCost) CS.initCost(b0);
  int s, e;
  CamRange(CS.camSel, &s, &e);
  const int half = n / 2;
  const fptrMapp f = CS.mapFun;
  ForEachSplit(s, e, [&](int i) {
    const int k = i - s;
    if (k >= half) return;
    f(CS.xW[i], CS.yW[i], CS.zW[i], &hx[k], &hx[half + k], b0);
  });
}

}  // namespace

int SpostaPianiNew(double *xW, double *yW, double *zW) {
  if (CS.nPiani < 1) return 0;
  const int c0 = (CS.camSel >= 0 && CS.camSel < CS.nCam) ? CS.camSel : 0;
  const int c1 = (CS.camSel >= 0 && CS.camSel < CS.nCam) ? CS.camSel + 1 : CS.nCam;
  for (int c = c0; c < c1; ++c)
    for (int j = 0; j < CS.nPiani; ++j) {
      const Pose pose = PoseOf(j);
      const int p = j + c * CS.nPiani;
      ForEachSplit(CS.nPointsPlane[p], CS.nPointsPlane[p + 1], [&](int i) {
        double o[3];
        Place(pose, CS.x[i], CS.y[i], CS.z[i], o);
        xW[i] = o[0];
        yW[i] = o[1];
        zW[i] = o[2];
      });
    }
  return 0;
}

double ErrCameraPinHole_Internal() { return CameraRms(true); }

double ErrCameraPinHole(double *e) {
  for (int i = 0; i < CS.nFree; ++i)
    if (CS.idxFree[i] < 10000) CS.costAll[CS.idxFree[i]] = e[i + 1];
  return CameraRms(true);
}

double ErrCameraPinHole_Newuoa(void *, double *e) {
  for (int i = 0; i < CS.nFree; ++i)
    if (CS.idxFree[i] < 10000) CS.costAll[CS.idxFree[i]] = e[i];
  return CameraRms(true);
}

double ErrCameraPol(double *e) {
  for (int i = 0; i < CS.nFree; ++i)
    if (CS.idxFree[i] < 10000) CS.costAll[CS.idxFree[i]] = e[i + 1];
  ++CS.nEval;  // the polynomial fits count two evaluations per call
  return CameraRms(false);
}

double ErrTuttoPiani(double *e) {
  ++CS.nEval;
  for (int i = 0; i < CS.nFree; ++i) StoreFree(CS.idxFree[i], e[i + 1]);
  SyncCylinderAndInit();
  int j0, j1;
  PosRange(CS.pianoSel, &j0, &j1);
  double sum = 0;
  long count = 0;
  const fptrMapp f = CS.mapFun;
  for (int j = j0; j < j1; ++j) {
    const Pose pose = PoseOf(j);
    for (int c = 0; c < CS.nCam; ++c) {
      const int p = j + c * CS.nPiani;
      const int s = CS.nPointsPlane[p], en = CS.nPointsPlane[p + 1];
      double *b = Block(c);
      sum += SumSplit(s, en, [&](int i) {
        double o[3], Xc, Yc;
        Place(pose, CS.x[i], CS.y[i], CS.z[i], o);
        f(o[0], o[1], o[2], &Xc, &Yc, b);
        const double dx = Xc - CS.X[i], dy = Yc - CS.Y[i];
        return dx * dx + dy * dy;
      });
      count += en - s;
    }
  }
  return count ? std::sqrt(sum / count) : 0;
}

void LevMar_PinHole(double *p, double *hx, int m, int n, void *) { CameraModel(p, hx, m, n, true); }

void LevMar_Pol(double *p, double *hx, int m, int n, void *) { CameraModel(p, hx, m, n, false); }

void LevMar_TuttoPiani(double *p, double *hx, int m, int n, void *) {
  ++CS.nEval;
  for (int i = 0; i < m; ++i) StoreFree(CS.idxFree[i], CS.scalePar[i] * p[i]);
  SyncCylinderAndInit();
  int j0, j1;
  PosRange(CS.pianoSel, &j0, &j1);
  const int half = n / 2;
  const fptrMapp f = CS.mapFun;
  int k0 = 0;
  for (int j = j0; j < j1; ++j) {
    const Pose pose = PoseOf(j);
    for (int c = 0; c < CS.nCam; ++c) {
      const int pl = j + c * CS.nPiani;
      const int s = CS.nPointsPlane[pl], e = CS.nPointsPlane[pl + 1];
      double *b = Block(c);
      const int base = k0 - s;
      ForEachSplit(s, e, [&](int i) {
        const int k = base + i;
        if (k >= half) return;
        double o[3];
        Place(pose, CS.x[i], CS.y[i], CS.z[i], o);
        f(o[0], o[1], o[2], &hx[k], &hx[half + k], b);
      });
      k0 += e - s;
    }
  }
}

int LevMar_CopiaXX(int camFrom, int camTo, int pos) {
  int j0, j1;
  PosRange(pos, &j0, &j1);
  int n = 0;
  for (int j = j0; j < j1; ++j)
    for (int c = camFrom; c < camTo; ++c)
      n += CS.nPointsPlane[j + c * CS.nPiani + 1] - CS.nPointsPlane[j + c * CS.nPiani];
  int k = 0;
  for (int j = j0; j < j1; ++j)
    for (int c = camFrom; c < camTo; ++c)
      for (int i = CS.nPointsPlane[j + c * CS.nPiani]; i < CS.nPointsPlane[j + c * CS.nPiani + 1];
           ++i, ++k) {
        CS.measXY[k] = CS.X[i];
        CS.measXY[n + k] = CS.Y[i];
      }
  return n;
}

namespace {

int WatchedHook(int count, double value) {
  const int r = CS.hookWatched(count, value);
  if (r < 0) CS.hookStopped = 1;
  return r;
}

}  // namespace

fptrOptimHook WatchHook(fptrOptimHook hook) {
  CS.hookWatched = hook;
  CS.hookStopped = 0;
  return hook ? WatchedHook : nullptr;
}

bool HookAskedStop() { return CS.hookStopped != 0; }

void NoteFitFailure(int code) {
  if (!CS.errCode) CS.errCode = code;
}

int OptimFailureCode(int failure) {
  switch (failure) {
    case OPTIM_DONE:
      return 0;
    case OPTIM_FAILED_MEMORY:
      return CAL_ERR_MEMORY;
    case OPTIM_NONFINITE:
      return CAL_ERR_NONFINITE;
    default:
      // Refused: the calibration's own calls always have free parameters
      // and never nest, so only a lack of free parameters is left.
      return CAL_ERR_TOO_FEW_POINTS;
  }
}

double Fit_LevMar(double *par, int itmax, int camFrom, int camTo, int pos, fptrLevMarFun model,
                  double tol, fptrOptimHook hook, fptrObjective1B errFun) {
  const int n = LevMar_CopiaXX(camFrom, camTo, pos);
  LevMar_NormCost(par + 2, CS.scalePar, CS.nFree);
  const double r = CalllevmarQV(par + 2, CS.measXY, CS.nFree, 2 * n, itmax, nullptr, tol, model,
                                WatchHook(hook));
  const int refusal = CalllevmarQV_Refusal();
  if (refusal != LEVMAR_FIT_DONE)
    NoteFitFailure(refusal == LEVMAR_REFUSED_SIZE ? CAL_ERR_TOO_FEW_POINTS : CAL_ERR_MEMORY);
  else if (!(r >= 0) && !HookAskedStop())
    NoteFitFailure(CAL_ERR_NONFINITE);  // an abort nobody asked for
  LevMar_DeNormCost(par + 2, CS.scalePar, CS.nFree);
  errFun(par + 1);
  return r;
}

double CalibraPraxis(fptrObjective1B errFun, double tol) {
  CS.flagItEst = 1;
  double r = 0, prev = 0;
  for (int i = 0; i < CS.parOpt->NRepPraxis; ++i) {
    CS.itEst = i;
    r = callPraxisQV(CS.nFree, CS.parOtt + 2, errFun, WatchHook(Out_Ott), tol, 5.0);
    const int failure = OptimFailureCode(callPraxisQV_Failure());
    if (failure) {
      NoteFitFailure(failure);
      r = -1;
      break;
    }
    if (r < 0) break;
    if (i > 0 && std::fabs(r - prev) < CS.parOpt->DeltaErrPraxis) break;
    prev = r;
  }
  CS.flagItEst = 0;
  return r;
}
