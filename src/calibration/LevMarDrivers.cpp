// Drivers of the Levenberg-Marquardt solver: options, restarts, scaling and
// the one-dimensional peak-fit helpers. Contract in LevMarDrivers.h.
#include "calibration/LevMarDrivers.h"

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "foundation/ParTeam.h"

namespace {

std::atomic<fptrLevMarDifSolver> gSolver{nullptr};
thread_local int tRefusal = LEVMAR_FIT_DONE;

// RMS of the residual at p, for a fit the solver refused: one evaluation.
template <class T, class F>
T RmsAt(F func, T *p, const T *x, int m, int n, void *adata) {
  if (n <= 0) return T(0);
  T *hx = new (std::nothrow) T[(size_t)n];
  if (!hx) return T(0);
  func(p, hx, m, n, adata);
  T E = 0;
  for (int i = 0; i < n; i++) {
    T d = (x ? x[i] : T(0)) - hx[i];
    E += d * d;
  }
  delete[] hx;
  return std::sqrt(E / T(n));
}

}  // namespace

void CalllevmarQV_SetSolver_ForTest(fptrLevMarDifSolver solver) { gSolver.store(solver); }

int CalllevmarQV_Refusal() { return tRefusal; }

double CalllevmarQV(double *p, double *x, int m, int n, int itmax, void *adata, double tol,
                    fptrLevMarFun func, fptrOptimHook hook) {
  fptrLevMarDifSolver solver = gSolver.load();
  if (!solver) solver = dlevmar_dif;
  tRefusal = LEVMAR_FIT_DONE;
  double opts[LM_OPTS_SZ] = {1e-3, 1e-17, tol, tol * tol, 1e-6};
  double info[LM_INFO_SZ] = {0};
  if (itmax < 0) itmax = 2000;
  int ret = 0, runs = 0;
  do {
    // The solver leaves its report untouched when it refuses; a zero stop
    // reason afterwards is how a refusal is told from a run.
    info[6] = 0;
    ret = solver(func, p, x, m, n, itmax, opts, info, nullptr, nullptr, adata, hook);
    ++runs;
    opts[0] *= 10;
    if (ret == -1 && info[6] == 0) {
      tRefusal = n < m ? LEVMAR_REFUSED_SIZE : LEVMAR_REFUSED_MEMORY;
      return RmsAt(func, p, x, m, n, adata);
    }
  } while ((info[6] == 4 || info[6] == 5) && runs < 8);
  double rms = n > 0 ? std::sqrt(info[1] / n) : 0.0;
  // A non-finite error (a NaN start) cannot be negated into an abort.
  if (!std::isfinite(rms)) return -HUGE_VAL;
  return (ret == -1 && info[6] == 7) ? -rms : rms;
}

float CalllevmarJacQV(float *p, float *x, int m, int n, int itmax, int nRetry, float eps12,
                      float eps3, void *adata, fptrLevMarFunF func, fptrLevMarJacF jacf) {
  tRefusal = LEVMAR_FIT_DONE;
  float opts[LM_OPTS_SZ] = {1e-3f, eps12, eps12, eps3, 1e-6f};
  float info[LM_INFO_SZ] = {0};
  if (itmax < 0) itmax = 2000;
  const int maxRuns = nRetry < 0 ? 1 : nRetry + 1;
  int ret = 0, runs = 0;
  do {
    info[6] = 0;
    ret = slevmar_der(func, jacf, p, x, m, n, itmax, opts, info, nullptr, nullptr, adata);
    ++runs;
    opts[0] *= 10;
    if (ret == -1 && info[6] == 0) {
      tRefusal = n < m ? LEVMAR_REFUSED_SIZE : LEVMAR_REFUSED_MEMORY;
      return RmsAt(func, p, x, m, n, adata);
    }
  } while ((info[6] == 4 || info[6] == 5) && runs < maxRuns);
  if (info[6] == 6) return 0.0f;
  float rms = n > 0 ? std::sqrt(info[1] / float(n)) : 0.0f;
  if (!std::isfinite(rms)) return -HUGE_VALF;
  return (ret == -1 && info[6] == 7) ? -rms : rms;
}

void LevMar_NormCost(double *p, double *scale, int m) {
  for (int i = 0; i < m; i++) {
    double a = std::fabs(p[i]);
    if (a > 5) {
      scale[i] = p[i];
      p[i] = p[i] / p[i];
    } else if (a < 0.1) {
      scale[i] = 0.1;
      p[i] = p[i] / 0.1;
    } else {
      scale[i] = 1;
    }
  }
}

void LevMar_DeNormCost(double *p, double *scale, int m) {
  for (int i = 0; i < m; i++) p[i] = p[i] * scale[i];
}

void LevMar_Demo(double *p, double *hx, int m, int n, void *adata) {
  LevMarDemoData *d = static_cast<LevMarDemoData *>(adata);
  double *pv = p;
  if (d->flagNorm) {
    for (int i = 0; i < m; i++) d->pDeNorm[i] = p[i] * d->scaleCost[i];
    pv = d->pDeNorm;
  }
  double (*model)(double *, double) = d->funModel;
  const double *xv = d->xVal;
  // A model sample costs about a grid vector's work: small fits run on this
  // thread, and no team outgrows the cores other processes leave free (the
  // solver calls this many times in a row).
#pragma omp parallel num_threads(ParTeamNow(n, kParVectorsPerThread))
  {
    // Contiguous blocks: thread t gets n / T samples, one more when t < n % T.
    const int T = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const int q = n > 0 ? n / T : 0, r = n > 0 ? n % T : 0;
    const int from = t * q + (t < r ? t : r);
    const int to = from + q + (t < r ? 1 : 0);
    for (int i = from; i < to; i++) hx[i] = model(pv, xv[i]);
  }
}

double LevMarCC_Demo(double *p, double *y, int m, int n, void *adata) {
  (void)m;
  if (n <= 0) return 0;
  LevMarDemoData *d = static_cast<LevMarDemoData *>(adata);
  double sb = 0, sbb = 0, sy = 0, syy = 0;
  for (int i = 0; i < n; i++) {
    double b = d->funModel(p, d->xVal[i]);
    sb += b;
    sbb += b * b;
    sy += y[i];
    syy += y[i] * y[i];
  }
  // One-pass variances: a constant set gives 0 or, by rounding, a tiny
  // negative value; no correlation is defined then.
  const double vb = sbb - sb * sb / n, vy = syy - sy * sy / n;
  if (!(vb > 0) || !(vy > 0)) return 0;
  const double den = std::sqrt(vb) * std::sqrt(vy);
  const double mb = sb / n, my = sy / n;
  double acc = 0;
  for (int i = 0; i < n; i++) acc += (y[i] - my) * (d->funModel(p, d->xVal[i]) - mb) / den;
  return acc;
}

double LevMarErrFun_Demo(double *p, double *y, int m, int n, void *adata) {
  (void)m;
  if (n <= 0) return 0;
  LevMarDemoData *d = static_cast<LevMarDemoData *>(adata);
  double s = 0;
  for (int i = 0; i < n; i++) {
    double r = d->funModel(p, d->xVal[i]) - y[i];
    s += r * r;
  }
  return std::sqrt(s / n);
}

int LeVMarOutFunDemo(int iteration, double err) {
  std::printf("LeVMarOutFunDemo: %d %f\n", iteration, err);
  return 0;
}

double dGaussianScalin(double *p, double x) {
  const double N = p[5];
  const double c = p[0] < 1 ? 1.0 : (p[0] < N ? p[0] : N);
  // Nearest sample of the peak minus half the period (truncated toward zero),
  // kept in double: equal to the integer form for every position an int can
  // hold, and free of undefined conversions for the others.
  const double d = std::floor(p[0] + 0.5) - std::trunc(N * 0.5);
  double t = x - c;
  if (d > 0 && x < d) t += N;
  if (d < 0 && x > d + N) t -= N;
  const double w = p[3] < N - 1 ? p[3] : N - 1;
  if (-w < t && t <= w) return p[1] + p[2];
  double u = t <= -w ? t + w : t - w;
  if (p[4] > 0) u = u / p[4];
  return p[2] + p[1] * std::exp(-8 * u * u);
}

long levMarBufferSize(int n) { return (long)n * n + 6L * n + 2; }
