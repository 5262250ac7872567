// Support routines of the Levenberg-Marquardt solvers: residual norm, the
// blocked J^T J product, covariance, finite-difference Jacobians and the
// stand-alone fit diagnostics (Jacobian check, statistics, R^2, bounds).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "calibration/levmar.h"
#include "calibration/levmar_impl.h"

namespace {

// Writes the residual e[i] = x[i] - y[i] for i in [0, n) and returns its squared L2 norm; for n <=
// 0 nothing is written and 0 is returned.
template <class T>
T L2nrmxmy(T *e, const T *x, const T *y, int n) {
  // Unrolled by eight with four independent sums: blocks of eight from the
  // top down, then the remainder upward, so the rounding is fixed.
  const int blocks = n > 0 ? n / 8 : 0;
  const int rem = n > 0 ? n - blocks * 8 : 0;
  T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  T sums[4];
  // A null x stands for an all-zero vector, so each residual becomes -y[i]; the two branches
  // otherwise match step for step.
  if (x) {
    // i starts at the last index of the top block and steps down by eight; since i is always 8k +
    // 7 it stays positive through the block at index 0, e.g. n = 19 gives i = 15, then 7, covering
    // indices 15 down to 0.
    for (int i = blocks * 8 - 1; i > 0; i -= 8) {
      e[i] = x[i] - y[i];
      s0 += e[i] * e[i];
      e[i - 1] = x[i - 1] - y[i - 1];
      s1 += e[i - 1] * e[i - 1];
      e[i - 2] = x[i - 2] - y[i - 2];
      s2 += e[i - 2] * e[i - 2];
      e[i - 3] = x[i - 3] - y[i - 3];
      s3 += e[i - 3] * e[i - 3];
      e[i - 4] = x[i - 4] - y[i - 4];
      s0 += e[i - 4] * e[i - 4];
      e[i - 5] = x[i - 5] - y[i - 5];
      s1 += e[i - 5] * e[i - 5];
      e[i - 6] = x[i - 6] - y[i - 6];
      s2 += e[i - 6] * e[i - 6];
      e[i - 7] = x[i - 7] - y[i - 7];
      s3 += e[i - 7] * e[i - 7];
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
    for (int t = 0, i = blocks * 8; t < rem; t++, i++) {
      e[i] = x[i] - y[i];
      // Each tail entry goes to a partial sum picked from rem and t: with rem = 3 the entries go
      // to sums 0, 1, 2, and with rem = 5 to sums 2, 3, 0, 1, 2.
      sums[(7 - rem + t) % 4] += e[i] * e[i];
    }
  } else {
    for (int i = blocks * 8 - 1; i > 0; i -= 8) {
      e[i] = -y[i];
      s0 += e[i] * e[i];
      e[i - 1] = -y[i - 1];
      s1 += e[i - 1] * e[i - 1];
      e[i - 2] = -y[i - 2];
      s2 += e[i - 2] * e[i - 2];
      e[i - 3] = -y[i - 3];
      s3 += e[i - 3] * e[i - 3];
      e[i - 4] = -y[i - 4];
      s0 += e[i - 4] * e[i - 4];
      e[i - 5] = -y[i - 5];
      s1 += e[i - 5] * e[i - 5];
      e[i - 6] = -y[i - 6];
      s2 += e[i - 6] * e[i - 6];
      e[i - 7] = -y[i - 7];
      s3 += e[i - 7] * e[i - 7];
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3;
    for (int t = 0, i = blocks * 8; t < rem; t++, i++) {
      e[i] = -y[i];
      sums[(7 - rem + t) % 4] += e[i] * e[i];
    }
  }
  // The four partial sums are added left to right, so equal inputs always give the same rounding.
  return ((sums[0] + sums[1]) + sums[2]) + sums[3];
}

// Computes b = a^T a, where a is n x m row-major and b is m x m row-major. Only the upper triangle
// is accumulated, in 32-wide tiles over the columns of b and the rows of a. The lower triangle is
// copied from it at the end.
template <class T>
void TransMatMatMult(const T *a, T *b, int n, int m) {
  const int bs = 32;
  for (int jj = 0; jj < m; jj += bs) {
    const int jend = jj + bs < m ? jj + bs : m;
    for (int i = 0; i < m; i++) {
      // Zeroes only the upper-triangle entries of the current column tile, since the k tiles that
      // follow add into them.
      for (int j = (jj > i ? jj : i); j < jend; j++) b[(size_t)i * m + j] = 0;
    }
    for (int kk = 0; kk < n; kk += bs) {
      const int kend = kk + bs < n ? kk + bs : n;
      for (int i = 0; i < m; i++) {
        for (int j = (jj > i ? jj : i); j < jend; j++) {
          T sum = 0;
          // a[k*m + i] and a[k*m + j] are the entries of columns i and j in row k, so the sum over
          // k is the (i, j) entry of a^T a.
          for (int k = kk; k < kend; k++) sum += a[(size_t)k * m + i] * a[(size_t)k * m + j];
          b[(size_t)i * m + j] += sum;
        }
      }
    }
  }
  // Mirrors the upper triangle into the lower one, so b is symmetric on return.
  for (int i = 0; i < m; i++)
    for (int j = 0; j < i; j++) b[(size_t)i * m + j] = b[(size_t)j * m + i];
}

// Inverts JtJ by LU factorisation, solving once per unit vector, and scales the inverse by S / (n
// - m) into C (m x m, row-major). Returns m on success, and 0 on m <= 0, allocation failure or a
// failed factorisation.
template <class T>
int Covar(const T *JtJ, T *C, T S, int m, int n) {
  const char *who = lmimpl::Traits<T>::kPrefix == 'd' ? "dlevmar_LUinverse_noLapack"
                                                      : "slevmar_LUinverse_noLapack";
  if (m <= 0) return 0;
  // One block: the LU scratch (matrix copy, scales, pivots), then one
  // right-hand side at the next real-aligned offset.
  const size_t luBytes = lmimpl::LUScratch<T>::bytes(m);
  // Rounds the LU scratch size up to a multiple of sizeof(T), so rhs is aligned for T: with 8-byte
  // doubles, 100 bytes become 104.
  const size_t rhsOff = (luBytes + sizeof(T) - 1) / sizeof(T) * sizeof(T);
  void *block = lmimpl::Alloc(rhsOff + (size_t)m * sizeof(T));
  if (!block) {
    std::fprintf(stderr, "memory allocation in %s() failed!\n", who);
    return 0;
  }
  lmimpl::LUScratch<T> s(block, m);
  T *rhs = reinterpret_cast<T *>(static_cast<char *>(block) + rhsOff);
  // JtJ is const; the factorisation works on this copy in s.a.
  std::memcpy(s.a, JtJ, sizeof(T) * (size_t)m * m);
  if (!lmimpl::LUFactor(s, m, who)) {
    lmimpl::Free(block);
    return 0;
  }
  // Solving with the l-th unit vector yields column l of the inverse, which is written down column
  // l of C.
  for (int l = 0; l < m; l++) {
    for (int i = 0; i < m; i++) rhs[i] = 0;
    rhs[l] = 1;
    lmimpl::LUSubstitute(s, rhs, m);
    for (int i = 0; i < m; i++) C[(size_t)i * m + l] = rhs[i];
  }
  lmimpl::Free(block);
  // Example: S = 12, n = 10, m = 4 gives fact = 2, so each entry of the inverse is doubled.
  const T fact = S / T(n - m);
  for (size_t i = 0; i < (size_t)m * m; i++) C[i] *= fact;
  return m;
}

// Fills jac (n x m, row-major) by forward differences in m calls of func. hx must already hold
// func(p), and trial is scratch for n outputs.
template <class T, class F>
void FdifForw(F func, T *p, T *hx, T *trial, T delta, T *jac, int m, int n, void *adata) {
  for (int j = 0; j < m; j++) {
    // The step is 1e-4 relative to p[j] but at least delta: p[j] = 50 gives 5e-3, while p[j] = 0
    // gives delta.
    T d = std::fabs(T(1e-4) * p[j]);
    if (d < delta) d = delta;
    T saved = p[j];
    p[j] = saved + d;
    func(p, trial, m, n, adata);
    // p is changed only for the call and restored right after, so each column perturbs one
    // parameter alone.
    p[j] = saved;
    T r = T(1) / d;
    for (int i = 0; i < n; i++) jac[(size_t)i * m + j] = (trial[i] - hx[i]) * r;
  }
}

// Central differences: two calls of func per parameter, 2m in all, with fminus and fplus as
// scratch; no value at p itself is needed.
template <class T, class F>
void FdifCent(F func, T *p, T *fminus, T *fplus, T delta, T *jac, int m, int n, void *adata) {
  for (int j = 0; j < m; j++) {
    T d = std::fabs(T(1e-4) * p[j]);
    if (d < delta) d = delta;
    T saved = p[j];
    p[j] = saved - d;
    func(p, fminus, m, n, adata);
    p[j] = saved + d;
    func(p, fplus, m, n, adata);
    p[j] = saved;
    // The two evaluations are 2d apart, hence the factor 0.5.
    T r = T(0.5) / d;
    for (int i = 0; i < n; i++) jac[(size_t)i * m + j] = (fplus[i] - fminus[i]) * r;
  }
}

// Compares jacf with func along one step that moves every parameter at once, and sets err[i] for
// each output: 1 when they agree to near machine precision, 0 when they do not, and a log-scaled
// value in between.
template <class T, class F, class J>
void ChkJac(F func, J jacf, T *p, int m, int n, void *adata, T *err) {
  const T epsmch = lmimpl::Traits<T>::kEps;
  const T eps = std::sqrt(epsmch);
  const T epsf = T(100) * epsmch;
  const T epslog = T(std::log10((double)eps));
  if (n <= 0) return;
  if (m < 0) m = 0;
  // One buffer holds fvec (n), fjac (n*m), pp (m) and fvecp (n), laid out in that order.
  size_t cnt = (size_t)n + (size_t)n * m + (size_t)m + (size_t)n;
  T *buf = static_cast<T *>(lmimpl::Alloc(cnt * sizeof(T)));
  if (!buf) {
    std::fprintf(stderr, "%clevmar_chkjac(): memory allocation request failed\n",
                 lmimpl::Traits<T>::kPrefix);
    // No basis for a verdict: report disagreement everywhere.
    for (int i = 0; i < n; i++) err[i] = 0;
    return;
  }
  T *fvec = buf;
  T *fjac = fvec + n;
  T *pp = fjac + (size_t)n * m;
  T *fvecp = pp + m;
  func(p, fvec, m, n, adata);
  jacf(p, fjac, m, n, adata);
  // Each parameter moves by eps*|p[j]|, or by eps when p[j] is zero.
  for (int j = 0; j < m; j++) {
    T t = eps * std::fabs(p[j]);
    if (t == T(0)) t = eps;
    pp[j] = p[j] + t;
  }
  func(pp, fvecp, m, n, adata);
  for (int i = 0; i < n; i++) err[i] = 0;
  // err[i] becomes the Jacobian's predicted change of output i over that step, divided by eps.
  for (int j = 0; j < m; j++) {
    T w = std::fabs(p[j]);
    if (w == T(0)) w = 1;
    for (int i = 0; i < n; i++) err[i] += w * fjac[(size_t)i * m + j];
  }
  // s is the relative gap between the actual and the predicted change. It stays 1, so err[i] ends
  // at 0, when either value is zero or the change is below epsf*|fvec[i]|.
  for (int i = 0; i < n; i++) {
    T s = 1;
    if (fvec[i] != T(0) && fvecp[i] != T(0) &&
        std::fabs(fvecp[i] - fvec[i]) >= epsf * std::fabs(fvec[i]))
      s = eps * std::fabs((fvecp[i] - fvec[i]) / eps - err[i]) /
          (std::fabs(fvec[i]) + std::fabs(fvecp[i]));
    err[i] = 1;
    // Example in double: eps is about 1.5e-8 and epslog about -7.8, so s = 1e-12 gives (-12 + 7.8)
    // / -7.8, about 0.53. An s at or below epsmch leaves err[i] at 1.
    if (s > epsmch && s < eps) err[i] = (T(std::log10((double)s)) - epslog) / epslog;
    if (s >= eps) err[i] = 0;
  }
  lmimpl::Free(buf);
}

// Returns the coefficient of determination 1 - SSres/SStot of func(p) against x, or NaN when n <=
// 0 or hx cannot be allocated.
template <class T, class F>
T R2(F func, T *p, T *x, int m, int n, void *adata) {
  if (n <= 0) return std::numeric_limits<T>::quiet_NaN();
  T *hx = static_cast<T *>(lmimpl::Alloc(sizeof(T) * (size_t)n));
  if (!hx) {
    std::fprintf(stderr, "memory allocation request failed in %clevmar_R2()\n",
                 lmimpl::Traits<T>::kPrefix);
    return std::numeric_limits<T>::quiet_NaN();
  }
  func(p, hx, m, n, adata);
  T mean = 0;
  // With x null the observations are taken as zero, so mean stays 0 and SSres sums hx[i]^2; each
  // sum runs from the top index down.
  if (x) {
    T sum = 0;
    for (int i = n - 1; i >= 0; i--) sum += x[i];
    mean = sum / T(n);
  }
  T ssres = 0, sstot = 0;
  if (x) {
    for (int i = n - 1; i >= 0; i--) {
      T d = x[i] - hx[i];
      ssres += d * d;
      d = x[i] - mean;
      sstot += d * d;
    }
  } else {
    for (int i = n - 1; i >= 0; i--) {
      ssres += hx[i] * hx[i];
      sstot += mean * mean;
    }
  }
  lmimpl::Free(hx);
  return T(1) - ssres / sstot;
}

// Returns 1 when either bound array is null or every lb[i] <= ub[i], and 0 at the first i with
// lb[i] > ub[i]; equal bounds pass.
template <class T>
int BoxCheck(const T *lb, const T *ub, int m) {
  if (!lb || !ub) return 1;
  for (int i = 0; i < m; i++)
    if (lb[i] > ub[i]) return 0;
  return 1;
}

}  // namespace

// Each double and float entry point below forwards to the shared template of the same task.
double dlevmar_L2nrmxmy(double *e, const double *x, const double *y, int n) {
  return L2nrmxmy(e, x, y, n);
}
float slevmar_L2nrmxmy(float *e, const float *x, const float *y, int n) {
  return L2nrmxmy(e, x, y, n);
}

void dlevmar_trans_mat_mat_mult(const double *a, double *b, int n, int m) {
  TransMatMatMult(a, b, n, m);
}
void slevmar_trans_mat_mat_mult(const float *a, float *b, int n, int m) {
  TransMatMatMult(a, b, n, m);
}

int dlevmar_covar(const double *JtJ, double *C, double S, int m, int n) {
  return Covar(JtJ, C, S, m, n);
}
int slevmar_covar(const float *JtJ, float *C, float S, int m, int n) {
  return Covar(JtJ, C, S, m, n);
}

void dlevmar_fdif_forw_jac_approx(fptrLevMarFun func, double *p, double *hx, double *trial,
                                  double delta, double *jac, int m, int n, void *adata) {
  FdifForw(func, p, hx, trial, delta, jac, m, n, adata);
}
void slevmar_fdif_forw_jac_approx(fptrLevMarFunF func, float *p, float *hx, float *trial,
                                  float delta, float *jac, int m, int n, void *adata) {
  FdifForw(func, p, hx, trial, delta, jac, m, n, adata);
}
void dlevmar_fdif_cent_jac_approx(fptrLevMarFun func, double *p, double *fminus, double *fplus,
                                  double delta, double *jac, int m, int n, void *adata) {
  FdifCent(func, p, fminus, fplus, delta, jac, m, n, adata);
}
void slevmar_fdif_cent_jac_approx(fptrLevMarFunF func, float *p, float *fminus, float *fplus,
                                  float delta, float *jac, int m, int n, void *adata) {
  FdifCent(func, p, fminus, fplus, delta, jac, m, n, adata);
}

void dlevmar_chkjac(fptrLevMarFun func, fptrLevMarJac jacf, double *p, int m, int n, void *adata,
                    double *err) {
  ChkJac(func, jacf, p, m, n, adata, err);
}
void slevmar_chkjac(fptrLevMarFunF func, fptrLevMarJacF jacf, float *p, int m, int n,
                    void *adata, float *err) {
  ChkJac(func, jacf, p, m, n, adata, err);
}

// Standard deviation of parameter i: the square root of the i-th diagonal entry of the m x m
// covariance.
double dlevmar_stddev(const double *covar, int m, int i) {
  return std::sqrt(covar[(size_t)i * m + i]);
}
float slevmar_stddev(const float *covar, int m, int i) {
  return std::sqrt(covar[(size_t)i * m + i]);
}

// Correlation of parameters i and j: their covariance divided by the product of their standard
// deviations.
double dlevmar_corcoef(const double *covar, int m, int i, int j) {
  return covar[(size_t)i * m + j] / std::sqrt(covar[(size_t)i * m + i] * covar[(size_t)j * m + j]);
}
float slevmar_corcoef(const float *covar, int m, int i, int j) {
  // Product in float, square root and quotient in double.
  float prod = covar[(size_t)i * m + i] * covar[(size_t)j * m + j];
  return (float)((double)covar[(size_t)i * m + j] / std::sqrt((double)prod));
}

double dlevmar_R2(fptrLevMarFun func, double *p, double *x, int m, int n, void *adata) {
  return R2(func, p, x, m, n, adata);
}
float slevmar_R2(fptrLevMarFunF func, float *p, float *x, int m, int n, void *adata) {
  return R2(func, p, x, m, n, adata);
}

int dlevmar_box_check(const double *lb, const double *ub, int m) { return BoxCheck(lb, ub, m); }
int slevmar_box_check(const float *lb, const float *ub, int m) { return BoxCheck(lb, ub, m); }
