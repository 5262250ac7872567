// The four Levenberg-Marquardt solvers: finite-difference (_dif) and
// analytic-Jacobian (_der) variants in double and single precision, one
// generic implementation each. Contract in levmar.h.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/levmar.h"
#include "calibration/levmar_impl.h"

namespace {

// Precision-dependent routines of the family, looked up by the real type.
template <class T>
struct Ops;

// Binds the generic solvers to the double routines and to the routine names used in messages.
template <>
struct Ops<double> {
  typedef fptrLevMarFun Fun;
  typedef fptrLevMarJac Jac;
  static constexpr const char *kDif = "dlevmar_dif";
  static constexpr const char *kDer = "dlevmar_der";
  static constexpr const char *kLU = "dAx_eq_b_LU_noLapack";
  static double norm(double *e, const double *x, const double *y, int n) {
    return dlevmar_L2nrmxmy(e, x, y, n);
  }
  static void ata(const double *a, double *b, int n, int m) {
    dlevmar_trans_mat_mat_mult(a, b, n, m);
  }
  static int solve(const double *A, const double *B, double *x, int m, void *w) {
    return dAx_eq_b_LU_noLapack(A, B, x, m, w);
  }
  static int covar(const double *A, double *C, double S, int m, int n) {
    return dlevmar_covar(A, C, S, m, n);
  }
  static void forw(Fun f, double *p, double *hx, double *t, double d, double *j, int m, int n,
                   void *a) {
    dlevmar_fdif_forw_jac_approx(f, p, hx, t, d, j, m, n, a);
  }
  static void cent(Fun f, double *p, double *fm, double *fp, double d, double *j, int m, int n,
                   void *a) {
    dlevmar_fdif_cent_jac_approx(f, p, fm, fp, d, j, m, n, a);
  }
};

template <>
struct Ops<float> {
  typedef fptrLevMarFunF Fun;
  typedef fptrLevMarJacF Jac;
  static constexpr const char *kDif = "slevmar_dif";
  static constexpr const char *kDer = "slevmar_der";
  static constexpr const char *kLU = "sAx_eq_b_LU_noLapack";
  static float norm(float *e, const float *x, const float *y, int n) {
    return slevmar_L2nrmxmy(e, x, y, n);
  }
  static void ata(const float *a, float *b, int n, int m) { slevmar_trans_mat_mat_mult(a, b, n, m); }
  static int solve(const float *A, const float *B, float *x, int m, void *w) {
    return sAx_eq_b_LU_noLapack(A, B, x, m, w);
  }
  static int covar(const float *A, float *C, float S, int m, int n) {
    return slevmar_covar(A, C, S, m, n);
  }
  static void forw(Fun f, float *p, float *hx, float *t, float d, float *j, int m, int n,
                   void *a) {
    slevmar_fdif_forw_jac_approx(f, p, hx, t, d, j, m, n, a);
  }
  static void cent(Fun f, float *p, float *fm, float *fp, float d, float *j, int m, int n,
                   void *a) {
    slevmar_fdif_cent_jac_approx(f, p, fm, fp, d, j, m, n, a);
  }
};

// nu doubles after every rejected step; once it reaches 2^30 a further
// doubling would overflow a 32-bit int, which is the signal that no further
// error reduction is possible (tested before doubling: signed overflow is
// undefined and an optimiser may drop a test made after it).
constexpr int kNuLimit = 1 << 30;

// Options read opts or fall back to the defaults. A negative delta selects central differences
// with step |delta|. eps2_sq is precomputed for the squared-step test.
template <class T>
struct Options {
  T tau, eps1, eps2, eps2_sq, eps3, delta;
  bool forward;
  Options(const T *opts, bool dif) {
    if (opts) {
      tau = opts[0];
      eps1 = opts[1];
      eps2 = opts[2];
      eps3 = opts[3];
      // The _der variants ignore opts[4] and keep the default delta.
      delta = dif ? opts[4] : T(1e-6);
    } else {
      tau = T(1e-3);
      eps1 = T(1e-17);
      eps2 = T(1e-17);
      eps3 = T(1e-17);
      delta = T(1e-6);
    }
    eps2_sq = eps2 * eps2;
    forward = true;
    if (dif && delta < T(0)) {
      delta = -delta;
      forward = false;
    }
  }
};

// Normal equations J^T J (m x m, symmetric) and J^T e from J (n x m) and e.
// Small problems accumulate the lower triangle row by row (rows from the
// last); large ones use the cache-blocked product.
template <class T>
void NormalEquations(const T *jac, const T *e, T *jacTjac, T *jacTe, int m, int n, bool blocked) {
  // The unblocked path accumulates only entries with j <= i, then mirrors them into the upper
  // triangle.
  if (!blocked) {
    std::memset(jacTjac, 0, sizeof(T) * (size_t)m * m);
    std::memset(jacTe, 0, sizeof(T) * (size_t)m);
    for (int l = n - 1; l >= 0; l--) {
      const T *row = jac + (size_t)l * m;
      for (int i = m - 1; i >= 0; i--) {
        const T a = row[i];
        T *out = jacTjac + (size_t)i * m;
        for (int j = i; j >= 0; j--) out[j] += a * row[j];
        jacTe[i] += a * e[l];
      }
    }
    for (int i = 0; i < m; i++)
      for (int j = i + 1; j < m; j++) jacTjac[(size_t)i * m + j] = jacTjac[(size_t)j * m + i];
  } else {
    // The blocked product fills all of J^T J. J^T e is then summed row by row.
    Ops<T>::ata(jac, jacTjac, n, m);
    std::memset(jacTe, 0, sizeof(T) * (size_t)m);
    for (int i = 0; i < n; i++) {
      const T *row = jac + (size_t)i * m;
      const T ei = e[i];
      for (int j = 0; j < m; j++) jacTe[j] += row[j] * ei;
    }
  }
}

// What every solver does once the normal equations are formed: the gradient
// norm, the saved diagonal and ||p||^2. false when the gradient or the
// diagonal is not finite: a NaN or infinity in J reaches both (every entry of
// a column enters its diagonal element), and the maximum alone would pass a
// NaN over and read an all-NaN gradient as a small one.
template <class T>
bool AfterNormal(const T *jacTjac, const T *jacTe, const T *p, T *diag, int m, T &jacTe_inf,
                 T &p_L2) {
  // p_L2 is the squared norm, compared later against the squared step.
  jacTe_inf = 0;
  p_L2 = 0;
  bool finite = true;
  for (int i = 0; i < m; i++) {
    T a = std::fabs(jacTe[i]);
    if (jacTe_inf < a) jacTe_inf = a;
    diag[i] = jacTjac[(size_t)i * m + i];
    p_L2 += p[i] * p[i];
    if (!std::isfinite(a) || !std::isfinite(diag[i])) finite = false;
  }
  return finite;
}

template <class T>
T MaxDiag(const T *jacTjac, int m) {
  // Starting at the lowest value lets any finite diagonal entry win.
  T t = -lmimpl::Traits<T>::kMax;
  for (int i = 0; i < m; i++)
    if (t < jacTjac[(size_t)i * m + i]) t = jacTjac[(size_t)i * m + i];
  return t;
}

// mu after an accepted step (Nielsen): gain ratio rho = dF/dL.
template <class T>
T ShrinkMu(T mu, T dF, T dL) {
  // For the gain ratio rho = dF / dL, the factor is max(1/3, 1 - (2 rho - 1)^3). rho = 1 gives mu
  // / 3, rho = 0.5 leaves mu unchanged, and rho = 0.25 gives 1.125 mu.
  const T third = T(0.3333333334);
  T t = T(2) * dF / dL - T(1);
  t = T(1) - t * t * t;
  return mu * (t >= third ? t : third);
}

// Owns the work area (when allocated here) and the LU scratch of one call.
template <class T>
struct CallMemory {
  T *work = nullptr;
  bool ownWork = false;
  void *lu = nullptr;
  // The work area is freed only when it was allocated here. A caller's buffer is left alone.
  ~CallMemory() {
    if (ownWork) lmimpl::Free(work);
    lmimpl::Free(lu);
  }
  // false on failure, with the message printed and nothing kept.
  bool get(T *given, size_t reals, int m, const char *solver) {
    // A caller's buffer is used as given, and its size is not checked.
    if (given) {
      work = given;
    } else {
      work = static_cast<T *>(lmimpl::Alloc(reals * sizeof(T)));
      if (!work) {
        std::fprintf(stderr, "%s(): memory allocation request failed\n", solver);
        return false;
      }
      ownWork = true;
    }
    // One LU block is reused by every linear solve of the call. If this allocation fails after
    // work was allocated, the destructor still frees work.
    lu = lmimpl::Alloc(lmimpl::LUScratch<T>::bytes(m));
    if (!lu) {
      std::fprintf(stderr, "memory allocation in %s() failed!\n", Ops<T>::kLU);
      return false;
    }
    return true;
  }
};

template <class T>
void FillInfo(T *info, T E0, T E, T jacTe_inf, T Dp_L2, T mu, const T *jacTjac, bool formed,
              int m, int k, int stop, int nfev, int njev, int nlss) {
  if (!info) return;
  info[0] = E0;
  info[1] = E;
  info[2] = jacTe_inf;
  info[3] = Dp_L2;
  // Reports the damping relative to the largest undamped diagonal entry, so it must be called
  // after the diagonal is restored.
  info[4] = formed ? mu / MaxDiag(jacTjac, m) : T(0);
  info[5] = T(k);
  info[6] = T(stop);
  info[7] = T(nfev);
  info[8] = T(njev);
  info[9] = T(nlss);
}

template <class T>
int LevmarDif(typename Ops<T>::Fun func, T *p, T *x, int m, int n, int itmax, const T *opts,
              T *info, T *work, T *covar, void *adata, fptrOptimHook hook) {
  // Refused before options, memory or callbacks are touched.
  if (n < m) {
    std::fprintf(stderr,
                 "%s(): cannot solve a problem with fewer measurements [%d] than unknowns [%d]\n",
                 Ops<T>::kDif, n, m);
    return -1;
  }
  Options<T> o(opts, true);
  const size_t worksz = 4 * (size_t)n + 4 * (size_t)m + (size_t)n * m + (size_t)m * m;
  CallMemory<T> mem;
  if (!mem.get(work, worksz, m, Ops<T>::kDif)) return -1;

  // The layout is e and hx (n each), jacTe (m), jac (n m), jacTjac (m m), Dp, diag and pDp (m
  // each), then wrk and wrk2 (n each). That matches LM_DIF_WORKSZ.
  T *e = mem.work;
  T *hx = e + n;
  T *jacTe = hx + n;
  T *jac = jacTe + m;
  T *jacTjac = jac + (size_t)n * m;
  T *Dp = jacTjac + (size_t)m * m;
  T *diag = Dp + m;
  T *pDp = diag + m;
  T *wrk = pDp + m;
  T *wrk2 = wrk + n;

  const bool blocked = (size_t)n * m > 1024;
  // The number of rank-one refreshes allowed before the Jacobian is recomputed.
  const int K = m >= 10 ? m : 10;

  // hx keeps f(p), which the forward differences and the secant refresh both need. e holds x -
  // f(p).
  func(p, hx, m, n, adata);
  int nfev = 1;
  T E = Ops<T>::norm(e, x, hx, n);
  const T E0 = E;
  // A non-finite start stops with reason 7 before any iteration.
  int stop = std::isfinite(E) ? 0 : 7;

  // nu starts above 16 while pMoved is true, so the first iteration computes a finite-difference
  // Jacobian.
  int nu = 20;
  bool pMoved = true, jChanged = false, formed = false;
  int updates = 0, njap = 0, nlss = 0;
  T mu = 0, jacTe_inf = 0, p_L2 = 0, Dp_L2 = lmimpl::Traits<T>::kMax;
  int k = 0;
  if (itmax < 1) stop = 3;
  while (!stop) {
    // Captured before the step, so reason 6 is judged on the error at the start of the iteration.
    const bool small = E <= o.eps3;
    if (hook) {
      // The error is formed in the solver's precision, the root in double.
      T ms = T(2) * E / T(n);
      if (hook(k, std::sqrt((double)ms)) < 0) {
        stop = 7;
        break;
      }
    }
    // nu is reset to 2 on acceptance and doubles on each rejection: 4, 8, 16, 32. Only the fourth
    // rejection passes > 16 and forces a fresh Jacobian.
    if ((pMoved && nu > 16) || updates == K) {
      if (o.forward) {
        Ops<T>::forw(func, p, hx, wrk, o.delta, jac, m, n, adata);
        nfev += m;
      } else {
        // Central differences overwrite wrk and wrk2 as their f(p - h) and f(p + h) buffers.
        Ops<T>::cent(func, p, wrk, wrk2, o.delta, jac, m, n, adata);
        nfev += 2 * m;
      }
      ++njap;
      nu = 2;
      updates = 0;
      // After a fresh Jacobian, pMoved is false, so a step that does not improve leaves J alone.
      pMoved = false;
      jChanged = true;
    }
    // The normal equations are rebuilt only when J changed. Otherwise jacTjac still holds the
    // undamped matrix restored after the last rejection.
    if (jChanged) {
      jChanged = false;
      NormalEquations(jac, e, jacTjac, jacTe, m, n, blocked);
      const bool finite = AfterNormal(jacTjac, jacTe, p, diag, m, jacTe_inf, p_L2);
      formed = true;
      if (!finite) {
        stop = 7;
        break;
      }
    }
    if (jacTe_inf <= o.eps1) {
      Dp_L2 = 0;
      stop = 1;
      break;
    }
    // mu is set once, from tau and the first normal equations. Later iterations only rescale it.
    if (k == 0) mu = o.tau * MaxDiag(jacTjac, m);

    // Damping is added in place. diag keeps the undamped values so they can be restored.
    for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] += mu;
    const int solved = Ops<T>::solve(jacTjac, jacTe, Dp, m, mem.lu);
    ++nlss;
    bool accepted = false;
    if (solved) {
      Dp_L2 = 0;
      for (int i = 0; i < m; i++) {
        pDp[i] = p[i] + Dp[i];
        Dp_L2 += Dp[i] * Dp[i];
      }
      if (Dp_L2 <= o.eps2_sq * p_L2) {
        stop = 2;
        break;
      }
      // A step with |dp|^2 at least 1e24 times p_L2 + eps2 counts as a nearly singular system. For
      // example, p_L2 = 1 stops at about |dp|^2 >= 1e24.
      if (Dp_L2 >= (p_L2 + o.eps2) / T(1e-24)) {
        stop = 4;
        break;
      }
      func(pDp, wrk, m, n, adata);
      ++nfev;
      // wrk holds f(p + dp), and wrk2 receives the trial residuals x - f(p + dp).
      const T Enew = Ops<T>::norm(wrk2, x, wrk, n);
      if (!std::isfinite(Enew)) {
        stop = 7;
        break;
      }
      const T dF = E - Enew;
      // The refresh is skipped only for a step that does not improve while p has not moved since
      // the last Jacobian.
      if (pMoved || dF > T(0)) {
        // Secant (Broyden) refresh of J along the step just tried.
        for (int i = 0; i < n; i++) {
          T *row = jac + (size_t)i * m;
          T t = 0;
          for (int j = 0; j < m; j++) t += row[j] * Dp[j];
          // t_i = (f_i(p + dp) - f_i(p) - J_i dp) / |dp|^2. After row += t dp, J dp reproduces the
          // observed change exactly. This must run before hx is overwritten with the trial values.
          t = (wrk[i] - hx[i] - t) / Dp_L2;
          for (int j = 0; j < m; j++) row[j] += t * Dp[j];
        }
        ++updates;
        jChanged = true;
      }
      T dL = 0;
      // dL = dp^T (mu dp + J^T e) equals the reduction of |e - J dp|^2 predicted by the linear
      // model, given that (J^T J + mu I) dp = J^T e.
      for (int i = 0; i < m; i++) dL += Dp[i] * (mu * Dp[i] + jacTe[i]);
      if (dL > T(0) && dF > T(0)) {
        mu = ShrinkMu(mu, dF, dL);
        nu = 2;
        for (int i = 0; i < m; i++) p[i] = pDp[i];
        for (int i = 0; i < n; i++) {
          e[i] = wrk2[i];
          hx[i] = wrk[i];
        }
        E = Enew;
        pMoved = true;
        accepted = true;
      }
    }
    if (!accepted) {
      // mu grows before the limit test, so the reported mu includes the last growth.
      mu *= T(nu);
      if (nu >= kNuLimit) {
        stop = 5;
        break;
      }
      nu *= 2;
      // Restoring the diagonal lets the next pass add the new mu to the undamped matrix.
      for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] = diag[i];
    }
    ++k;
    if (k >= itmax) {
      stop = 3;
      break;
    }
    // An error already small at the start of the iteration ends the run only
    // after the iteration, which may still have moved p.
    if (small) {
      stop = 6;
      break;
    }
  }

  // Restores the undamped J^T J for info[4] and for the covariance.
  if (formed)
    for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] = diag[i];
  FillInfo(info, E0, E, jacTe_inf, Dp_L2, mu, jacTjac, formed, m, k, stop, nfev, njap, nlss);
  // The covariance uses the last formed J^T J and the final error E.
  if (covar && formed) Ops<T>::covar(jacTjac, covar, E, m, n);
  return (stop == 4 || stop == 7) ? -1 : k;
}

template <class T>
int LevmarDer(typename Ops<T>::Fun func, typename Ops<T>::Jac jacf, T *p, T *x, int m, int n,
              int itmax, const T *opts, T *info, T *work, T *covar, void *adata) {
  if (n < m) {
    std::fprintf(stderr,
                 "%s(): cannot solve a problem with fewer measurements [%d] than unknowns [%d]\n",
                 Ops<T>::kDer, n, m);
    return -1;
  }
  // A missing Jacobian callback is refused before any memory is allocated.
  if (!jacf) {
    std::fprintf(stderr,
                 "No function specified for computing the Jacobian in %s().\n"
                 "If no such function is available, use %clevmar_dif() rather than %s()\n",
                 Ops<T>::kDer, lmimpl::Traits<T>::kPrefix, Ops<T>::kDer);
    return -1;
  }
  Options<T> o(opts, false);
  const size_t worksz = 2 * (size_t)n + 4 * (size_t)m + (size_t)n * m + (size_t)m * m;
  CallMemory<T> mem;
  if (!mem.get(work, worksz, m, Ops<T>::kDer)) return -1;

  T *e = mem.work;
  T *hx = e + n;
  T *jacTe = hx + n;
  T *jac = jacTe + m;
  T *jacTjac = jac + (size_t)n * m;
  T *Dp = jacTjac + (size_t)m * m;
  T *diag = Dp + m;
  T *pDp = diag + m;

  // The threshold here is >= 1024, while _dif uses > 1024.
  const bool blocked = (size_t)n * m >= 1024;

  func(p, hx, m, n, adata);
  int nfev = 1;
  T E = Ops<T>::norm(e, x, hx, n);
  const T E0 = E;
  int stop = std::isfinite(E) ? 0 : 7;

  int nu = 2, njev = 0, nlss = 0;
  bool formed = false;
  T mu = 0, jacTe_inf = 0, p_L2 = 0, Dp_L2 = lmimpl::Traits<T>::kMax;
  int k = 0;
  if (itmax < 1) stop = 3;
  while (!stop) {
    // Unlike _dif, a small error is tested before any Jacobian, so no step is taken.
    if (E <= o.eps3) {
      stop = 6;
      break;
    }
    // A fresh analytic Jacobian is computed every outer iteration.
    jacf(p, jac, m, n, adata);
    ++njev;
    NormalEquations(jac, e, jacTjac, jacTe, m, n, blocked);
    formed = true;
    if (!AfterNormal(jacTjac, jacTe, p, diag, m, jacTe_inf, p_L2)) {
      stop = 7;
      break;
    }
    if (jacTe_inf <= o.eps1) {
      Dp_L2 = 0;
      stop = 1;
      break;
    }
    if (k == 0) mu = o.tau * MaxDiag(jacTjac, m);

    // Retries with growing mu on the same J until a step is accepted or a stop reason is set. k
    // counts only outer iterations, while nlss counts every solve.
    for (;;) {
      for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] += mu;
      const int solved = Ops<T>::solve(jacTjac, jacTe, Dp, m, mem.lu);
      ++nlss;
      if (solved) {
        Dp_L2 = 0;
        for (int i = 0; i < m; i++) {
          pDp[i] = p[i] + Dp[i];
          Dp_L2 += Dp[i] * Dp[i];
        }
        if (Dp_L2 <= o.eps2_sq * p_L2) {
          stop = 2;
          break;
        }
        if (Dp_L2 >= (p_L2 + o.eps2) / T(1e-24)) {
          stop = 4;
          break;
        }
        func(pDp, hx, m, n, adata);
        ++nfev;
        // hx is overwritten in place by x - f(p + dp), which is allowed because e may alias y. It
        // is copied into e on acceptance.
        const T Enew = Ops<T>::norm(hx, x, hx, n);
        if (!std::isfinite(Enew)) {
          stop = 7;
          break;
        }
        const T dF = E - Enew;
        T dL = 0;
        for (int i = 0; i < m; i++) dL += Dp[i] * (mu * Dp[i] + jacTe[i]);
        if (dL > T(0) && dF > T(0)) {
          mu = ShrinkMu(mu, dF, dL);
          nu = 2;
          for (int i = 0; i < m; i++) p[i] = pDp[i];
          for (int i = 0; i < n; i++) e[i] = hx[i];
          E = Enew;
          break;
        }
      }
      // The step was unsolved or not accepted.
      mu *= T(nu);
      if (nu >= kNuLimit) {
        stop = 5;
        break;
      }
      nu *= 2;
      for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] = diag[i];
    }
    // A stop inside the inner loop ends the run before the iteration is counted.
    if (stop) break;
    ++k;
    if (k >= itmax) stop = 3;
  }

  if (formed)
    for (int i = 0; i < m; i++) jacTjac[(size_t)i * m + i] = diag[i];
  FillInfo(info, E0, E, jacTe_inf, Dp_L2, mu, jacTjac, formed, m, k, stop, nfev, njev, nlss);
  if (covar && formed) Ops<T>::covar(jacTjac, covar, E, m, n);
  return (stop == 4 || stop == 7) ? -1 : k;
}

}  // namespace

// The public entry points forward to the generic solvers, instantiated per precision.
int dlevmar_dif(fptrLevMarFun func, double *p, double *x, int m, int n, int itmax,
                const double *opts, double *info, double *work, double *covar, void *adata,
                fptrOptimHook hook) {
  return LevmarDif<double>(func, p, x, m, n, itmax, opts, info, work, covar, adata, hook);
}

int slevmar_dif(fptrLevMarFunF func, float *p, float *x, int m, int n, int itmax,
                const float *opts, float *info, float *work, float *covar, void *adata,
                fptrOptimHook hook) {
  return LevmarDif<float>(func, p, x, m, n, itmax, opts, info, work, covar, adata, hook);
}

int dlevmar_der(fptrLevMarFun func, fptrLevMarJac jacf, double *p, double *x, int m, int n,
                int itmax, const double *opts, double *info, double *work, double *covar,
                void *adata) {
  return LevmarDer<double>(func, jacf, p, x, m, n, itmax, opts, info, work, covar, adata);
}

int slevmar_der(fptrLevMarFunF func, fptrLevMarJacF jacf, float *p, float *x, int m, int n,
                int itmax, const float *opts, float *info, float *work, float *covar,
                void *adata) {
  return LevmarDer<float>(func, jacf, p, x, m, n, itmax, opts, info, work, covar, adata);
}
