// Levenberg-Marquardt non-linear least squares: the four solvers, their dense
// linear algebra (LU solve, covariance, J^T J, residual norm) and the
// finite-difference Jacobians and fit diagnostics. Double-precision routines
// start with d, single-precision twins with s; both run the same steps.
//
// Method: K. Levenberg, Quart. Appl. Math. 2, 1944; D. W. Marquardt, SIAM J.
// Appl. Math. 11, 1963; damping update of H. B. Nielsen, "Damping parameter in
// Marquardt's method", IMM-REP-1999-05 (mu *= max(1/3, 1 - (2 rho - 1)^3) after
// an accepted step, mu *= nu with nu doubling after a rejected one); secant
// (Broyden) rank-one refresh of a finite-difference Jacobian between
// recomputations (C. G. Broyden, Math. Comp. 19, 1965). The LU solver is
// Crout's method with implicit row scaling and partial pivoting.
//
// Layout: matrices are row-major (element (i, j) of an r x c matrix at i*c + j);
// a Jacobian is n x m, jac[i*m + j] = d f_i / d p_j.
//
// Solver results (these differ from the engine's 0-or-negative convention):
//   k >= 0  iterations made (stop reasons 1, 2, 3, 5, 6);
//   -1      refusal at the start (n < m, no Jacobian function, no memory for
//           the work area or the LU scratch: p, info and covar untouched, no
//           callback called), or stop reason 4 or 7 (info filled, p at the last
//           accepted point).
// Report info[LM_INFO_SZ]: [0] E at the start, [1] E at the returned p,
//   [2] ||J^T e||inf of the last normal equations (0 if none), [3] ||dp||^2 of
//   the last step (0 after reason 1, the largest real when no step was
//   solved), [4] mu / max diag(J^T J) (0 if no normal equations were formed),
//   [5] iterations, [6] stop reason, [7] model evaluations, [8] Jacobians,
//   [9] linear systems solved. E = ||x - f(p)||^2.
// Stop reasons: 1 small gradient ||J^T e||inf <= eps1; 2 small step
//   ||dp||^2 <= eps2^2 ||p||^2; 3 itmax reached; 4 damped system nearly
//   singular; 5 the damping growth factor can grow no further (30 rejections
//   in a row since the last Jacobian); 6 E <= eps3; 7 non-finite error,
//   Jacobian or gradient (tested before reason 1, so a NaN Jacobian never
//   reads as a small gradient), or the hook asked to stop.
// Options opts[LM_OPTS_SZ] (NULL: defaults): tau 1e-3 (mu0 = tau * max diag
//   J^T J), eps1 1e-17, eps2 1e-17, eps3 1e-17, delta 1e-6 (_dif only: step
//   floor of the finite differences, negative for central differences).
//
// Work areas: work may be NULL (the solver allocates and frees it) or hold at
// least LM_DIF_WORKSZ / LM_DER_WORKSZ reals (not checked). Each solver call
// also allocates one LU scratch block for all its linear solves and frees it
// before returning.
//
// Messages: refusals, singular systems and allocation failures print one line
// on standard error, naming the routine. Nothing here ends the process.
//
// Thread safety: no static state except the test-only allocation-failure
// counter; the solvers and kernels are reentrant. The finite-difference
// routines write the caller's p temporarily (one entry at a time, restored).
#pragma once

#include <cstddef>

#define LM_OPTS_SZ 5
#define LM_INFO_SZ 10

// Work area sizes in reals for n measurements and m parameters.
#define LM_DIF_WORKSZ(npar, nmeas) (4 * (nmeas) + 4 * (npar) + (nmeas) * (npar) + (npar) * (npar))
#define LM_DER_WORKSZ(npar, nmeas) (2 * (nmeas) + 4 * (npar) + (nmeas) * (npar) + (npar) * (npar))

// Optimiser progress and abort hook shared by every minimiser of the
// calibration: called with the iteration (or evaluation count) and the
// current error; a negative result stops the optimisation. The Powell and
// PRAXIS header declares the same type under the same name (an identical
// typedef may be repeated).
typedef int (*fptrOptimHook)(int count, double value);

// Model functions: write f(p) into hx[0..n-1]; adata is passed through.
typedef void (*fptrLevMarFun)(double *p, double *hx, int m, int n, void *adata);
typedef void (*fptrLevMarFunF)(float *p, float *hx, int m, int n, void *adata);
// Jacobian functions: write the n x m Jacobian at p.
typedef void (*fptrLevMarJac)(double *p, double *jac, int m, int n, void *adata);
typedef void (*fptrLevMarJacF)(float *p, float *jac, int m, int n, void *adata);

// ----------------------------------------------------------------- solvers
// Derivative-free: Jacobian by finite differences (forward, m evaluations,
// or central, 2m), refreshed by rank-one updates and recomputed after
// max(m, 10) updates or after four rejections following an accepted step.
// hook (may be NULL) is called at the start of every iteration with the
// iteration index and sqrt(2 E / n).
int dlevmar_dif(fptrLevMarFun func, double *p, double *x, int m, int n, int itmax,
                const double *opts, double *info, double *work, double *covar, void *adata,
                fptrOptimHook hook);
int slevmar_dif(fptrLevMarFunF func, float *p, float *x, int m, int n, int itmax,
                const float *opts, float *info, float *work, float *covar, void *adata,
                fptrOptimHook hook);
// With the caller's Jacobian, evaluated every iteration (opts[4] not read).
int dlevmar_der(fptrLevMarFun func, fptrLevMarJac jacf, double *p, double *x, int m, int n,
                int itmax, const double *opts, double *info, double *work, double *covar,
                void *adata);
int slevmar_der(fptrLevMarFunF func, fptrLevMarJacF jacf, float *p, float *x, int m, int n,
                int itmax, const float *opts, float *info, float *work, float *covar,
                void *adata);

// ----------------------------------------------------------------- Axb
// Bytes of the LU scratch of an m x m system: the matrix copy (m^2 reals), the
// row scales (m reals), the pivot rows (m ints).
size_t dAx_eq_b_LU_scratchBytes(int m);
size_t sAx_eq_b_LU_scratchBytes(int m);
// Solves A x = B (A m x m, B m; both only read). work: the LU scratch, or NULL
// (allocated for the call). 1: solved; 0: singular (a zero row, or a pivot
// column without any usable candidate, e.g. all NaN) or no scratch could be
// had. Zero pivots arising during the elimination are replaced by the
// machine epsilon and do not count as singular. A = NULL: 1, nothing done.
int dAx_eq_b_LU_noLapack(const double *A, const double *B, double *x, int m, void *work);
int sAx_eq_b_LU_noLapack(const float *A, const float *B, float *x, int m, void *work);

// ----------------------------------------------------------------- misc
// C = inverse(JtJ) * S / (n - m) (C may be JtJ). Returns m; 0 when JtJ is
// singular or memory is short (C then untouched). n = m gives S/0.
int dlevmar_covar(const double *JtJ, double *C, double S, int m, int n);
int slevmar_covar(const float *JtJ, float *C, float S, int m, int n);
// b (m x m) = a^T a for a (n x m), cache-blocked 32 x 32; b exactly
// symmetric; b must not overlap a.
void dlevmar_trans_mat_mat_mult(const double *a, double *b, int n, int m);
void slevmar_trans_mat_mat_mult(const float *a, float *b, int n, int m);
// e = x - y (x NULL: e = -y) and returns sum e_i^2; e may alias x or y.
double dlevmar_L2nrmxmy(double *e, const double *x, const double *y, int n);
float slevmar_L2nrmxmy(float *e, const float *x, const float *y, int n);

// Finite-difference Jacobians at p. Step for p_j: max(|1e-4 p_j|, delta).
// Forward: hx = f(p) given, trial n reals of work, m evaluations. Central:
// fminus, fplus n reals of work each, 2m evaluations. p is bit-identical
// afterwards.
void dlevmar_fdif_forw_jac_approx(fptrLevMarFun func, double *p, double *hx, double *trial,
                                  double delta, double *jac, int m, int n, void *adata);
void slevmar_fdif_forw_jac_approx(fptrLevMarFunF func, float *p, float *hx, float *trial,
                                  float delta, float *jac, int m, int n, void *adata);
void dlevmar_fdif_cent_jac_approx(fptrLevMarFun func, double *p, double *fminus, double *fplus,
                                  double delta, double *jac, int m, int n, void *adata);
void slevmar_fdif_cent_jac_approx(fptrLevMarFunF func, float *p, float *fminus, float *fplus,
                                  float delta, float *jac, int m, int n, void *adata);

// Agreement of jacf with a finite difference, per measurement: err_i near 1
// agrees, 0 disagrees or has no basis (f_i zero at p or at the shifted point,
// or a change below the significance threshold). No memory: every err_i 0.
void dlevmar_chkjac(fptrLevMarFun func, fptrLevMarJac jacf, double *p, int m, int n, void *adata,
                    double *err);
void slevmar_chkjac(fptrLevMarFunF func, fptrLevMarJacF jacf, float *p, int m, int n,
                    void *adata, float *err);
// Statistics of an m x m covariance matrix.
double dlevmar_stddev(const double *covar, int m, int i);
float slevmar_stddev(const float *covar, int m, int i);
double dlevmar_corcoef(const double *covar, int m, int i, int j);
float slevmar_corcoef(const float *covar, int m, int i, int j);
// Coefficient of determination 1 - SS_res / SS_tot of f(p) against x (x NULL:
// the zero vector, giving -inf). NaN for n <= 0 or when memory is short.
double dlevmar_R2(fptrLevMarFun func, double *p, double *x, int m, int n, void *adata);
float slevmar_R2(fptrLevMarFunF func, float *p, float *x, int m, int n, void *adata);
// 0 when both bounds are given and some lb_i > ub_i; otherwise 1.
int dlevmar_box_check(const double *lb, const double *ub, int m);
int slevmar_box_check(const float *lb, const float *ub, int m);

// Test hook: the n-th allocation made by this family from now on fails (n <= 0
// switches the injection off), so tests can walk every failure path. Not for
// production.
void LevMarFailAllocAfter_ForTest(int n);
