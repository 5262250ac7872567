// Drivers of the Levenberg-Marquardt solver shared by the calibration fits and
// the disparity peak fits: fixed options with restarts, parameter scaling, and
// the ready-made model callback, figure of merit and peak model of the
// one-dimensional fits.
//
// Calling order of every fit: LevMar_NormCost(p, scale, m); set up adata (for
// LevMar_Demo: scaleCost = scale, flagNorm = 1, pDeNorm pre-filled with the
// full parameter vector); CalllevmarQV(...); LevMar_DeNormCost(p, scale, m);
// then any figure of merit on the de-scaled p.
//
// Thread safety: no shared state except the refusal flag (one per thread) and
// the test-only solver seam. Two fits may run at once with separate records,
// vectors and hooks. LevMar_Demo opens an OpenMP region: funModel must be
// safe to call from several threads with a shared read-only p.
#pragma once

#include "calibration/levmar.h"

// User data of LevMar_Demo, LevMarCC_Demo and LevMarErrFun_Demo; the caller
// owns it and every buffer it points to.
struct LevMarDemoData {
  double *xVal;                          // abscissas of the n samples
  double (*funModel)(double *p, double x);  // model value at x
  double *scaleCost;                     // one scale per optimised parameter
  // Receives the de-scaled parameters; holds every value funModel reads, the
  // entries past the optimised ones (fixed parameters) filled by the caller.
  double *pDeNorm;
  int flagNorm;  // nonzero: the solver's p is scaled, the model sees p * scale
};

// Least-squares fit of func(p) to x[0..n-1] with dlevmar_dif: options tau 1e-3,
// eps1 1e-17, eps2 tol, eps3 tol^2, forward differences with step floor 1e-6;
// itmax iterations per run (negative: 2000). A run that stops with reason 4
// (singular system) or 5 (no further reduction) is restarted from its p with
// tau ten times larger, at most 8 runs in all. hook (NULL allowed) is passed
// to the solver unchanged.
// Result: sqrt(E / n), E = ||x - func(p)||^2 at the returned p (note: this is
// the root-mean-square per measurement, not per image point). Negative when
// the last run ended because the hook asked to stop or the model produced a
// non-finite error, Jacobian or gradient (an aborted fit); -infinity when the
// error at the returned p is itself not finite (a NaN or infinite start), so
// a test r < 0 never reads a NaN as a finished fit. The caller tells a stop
// from a failure by whether its hook asked to stop. When the solver refuses
// the problem (n < m) or cannot get memory, no retry is made: the result is
// +sqrt(E / n) at the unchanged p (one model evaluation; 0 when even that
// buffer cannot be had or n <= 0) and CalllevmarQV_Refusal() tells why.
double CalllevmarQV(double *p, double *x, int m, int n, int itmax, void *adata, double tol,
                    fptrLevMarFun func, fptrOptimHook hook);

// Why the last CalllevmarQV or CalllevmarJacQV on this thread was refused:
// LEVMAR_FIT_DONE when it ran, LEVMAR_REFUSED_SIZE when there were fewer
// measurements than parameters, LEVMAR_REFUSED_MEMORY when memory was short.
enum { LEVMAR_FIT_DONE = 0, LEVMAR_REFUSED_SIZE = 1, LEVMAR_REFUSED_MEMORY = 2 };
int CalllevmarQV_Refusal();

// Single-precision twin on slevmar_der with the caller's Jacobian: options
// tau 1e-3, eps1 = eps2 = eps12, eps3; nRetry + 1 runs at most (negative
// nRetry: one); itmax < 0 means 2000. Result as CalllevmarQV in float
// (-infinity for a non-finite error at the returned p), and exactly 0 when
// the last run stopped with reason 6 (E <= eps3).
float CalllevmarJacQV(float *p, float *x, int m, int n, int itmax, int nRetry, float eps12,
                      float eps3, void *adata, fptrLevMarFunF func, fptrLevMarJacF jacf);

// Scaling of parameters to comparable magnitudes: |p| > 5 gives scale p and
// p 1; |p| < 0.1 gives scale 0.1 and p * 10; else scale 1 (bounds strict).
void LevMar_NormCost(double *p, double *scale, int m);
// p[i] *= scale[i].
void LevMar_DeNormCost(double *p, double *scale, int m);

// Model callback over a LevMarDemoData: hx[i] = funModel(pv, xVal[i]) with pv
// the de-scaled pDeNorm (flagNorm) or p itself; samples split statically over
// the default OpenMP team.
void LevMar_Demo(double *p, double *hx, int m, int n, void *adata);
// Pearson correlation of y[0..n-1] with funModel(p, xVal[i]) (p used as is).
// 0 when n <= 0 or when either sample set has no positive variance.
double LevMarCC_Demo(double *p, double *y, int m, int n, void *adata);
// sqrt(sum (funModel(p, xVal[i]) - y[i])^2 / n); 0 when n <= 0.
double LevMarErrFun_Demo(double *p, double *y, int m, int n, void *adata);
// Progress hook printing "LeVMarOutFunDemo: %d %f\n"; returns 0.
int LeVMarOutFunDemo(int iteration, double err);

// Flat-top Gaussian peak on a circular axis of period N = p[5]: p[0] peak
// position, p[1] amplitude, p[2] baseline, p[3] half-width of the flat top,
// p[4] width. The distance to the peak is taken along the shorter arc.
double dGaussianScalin(double *p, double x);

// n * n + 6 * n + 2: scratch floats of the bounded damped minimisers.
long levMarBufferSize(int n);

// Test seam: CalllevmarQV calls this solver instead of dlevmar_dif (NULL
// restores it), so the restart logic can be driven through scripted stop
// reasons. Process-wide; not for production.
typedef int (*fptrLevMarDifSolver)(fptrLevMarFun func, double *p, double *x, int m, int n,
                                   int itmax, const double *opts, double *info, double *work,
                                   double *covar, void *adata, fptrOptimHook hook);
void CalllevmarQV_SetSolver_ForTest(fptrLevMarDifSolver solver);
