// Powell's direction-set method, its line search, bracketing and Brent's
// one-dimensional minimiser. See powell.h for the contract.
#include "calibration/powell.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace {

std::atomic<int> gFailCountdown{0};

bool allocShouldFail() {
  int c = gFailCountdown.load();
  while (c > 0) {
    if (gFailCountdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

// Line-search state: set by linmin, read by f1dim.
int ncom = 0;
double *pcom = nullptr;
double *xicom = nullptr;
double *xtcom = nullptr;  // scratch point of f1dim
fptrObjective1B nrfunc = nullptr;

// One search at a time: the line-search state above is process-wide.
std::mutex gPowellMutex;
thread_local bool tPowellBusy = false;
thread_local int tPowellFailure = OPTIM_DONE;

// The objective of the running search (under the lock), watched for values
// that are not finite.
fptrObjective1B gUserFunc = nullptr;
bool gMetNonFinite = false;
double WatchedObjective(double *x) {
  const double v = gUserFunc(x);
  if (!std::isfinite(v)) gMetNonFinite = true;
  return v;
}

class PowellLock {
 public:
  PowellLock() : owns_(!tPowellBusy) {
    if (owns_) {
      gPowellMutex.lock();
      tPowellBusy = true;
    }
  }
  ~PowellLock() {
    if (owns_) {
      tPowellBusy = false;
      gPowellMutex.unlock();
    }
  }
  bool ok() const { return owns_; }
  PowellLock(const PowellLock &) = delete;
  PowellLock &operator=(const PowellLock &) = delete;

 private:
  bool owns_;
};

// Owns a 1-based vector for the length of a scope.
struct Vec1 {
  double *p;
  explicit Vec1(long n) : p(n >= 1 ? vector(1, n) : nullptr) {}
  ~Vec1() {
    if (p) free_vector(p, 1);
  }
  Vec1(const Vec1 &) = delete;
  Vec1 &operator=(const Vec1 &) = delete;
};

struct Mat1 {
  double **m;
  explicit Mat1(long n) : m(n >= 1 ? matrix(1, n, 1, n) : nullptr) {}
  ~Mat1() {
    if (m) free_matrix(m, 1, 1);
  }
  Mat1(const Mat1 &) = delete;
  Mat1 &operator=(const Mat1 &) = delete;
};

constexpr double kGold = 1.618033988749895;       // bracket growth ratio
constexpr double kParabolaLimit = 100.0;          // max parabolic extrapolation
constexpr double kTinyDenominator = 1e-50;
constexpr double kGoldenComplement = 0.3819660112501051;  // (3 - sqrt 5) / 2
constexpr double kBrentFloor = 1e-20;
constexpr int kBrentMaxIter = 2000;
constexpr double kLineTol = 2e-8;

inline double signOf(double magnitude, double s) {
  return s >= 0.0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// linmin without the lock: the caller holds it. fStart: the value at p when
// the caller knows it, NaN otherwise.
int lineSearch(double *p, double *xi, int n, double *fret, fptrObjective1B func, double fStart) {
  Vec1 start(n), dir(n), scratch(n);
  if (!start.p || !dir.p || !scratch.p) return -1;
  // Save the state of an enclosing search (none in practice: nested searches
  // are refused) so the globals never point at freed memory.
  const int savedN = ncom;
  double *const savedP = pcom, *const savedXi = xicom, *const savedXt = xtcom;
  const fptrObjective1B savedF = nrfunc;
  ncom = n;
  pcom = start.p;
  xicom = dir.p;
  xtcom = scratch.p;
  nrfunc = func;
  for (int j = 1; j <= n; ++j) {
    pcom[j] = p[j];
    xicom[j] = xi[j];
  }
  double ax = 0.0, xx = 1.0, bx = 0.0, fa = 0.0, fx = 0.0, fb = 0.0;
  mnbrak(&ax, &xx, &bx, &fa, &fx, &fb, f1dim);
  double tmin = 0.0;
  const double fmin = brent(f1dim, &tmin, ax, xx, bx, kLineTol);
  // For a finite objective the bracket never holds a point worse than p, so
  // this only acts when the line met NaN: then p stays where it was.
  if (std::isnan(fmin) || fmin > fStart) {
    *fret = std::isnan(fStart) ? func(p) : fStart;
    tmin = 0.0;
  } else {
    *fret = fmin;
  }
  for (int j = 1; j <= n; ++j) {
    xi[j] *= tmin;
    p[j] += xi[j];
  }
  ncom = savedN;
  pcom = savedP;
  xicom = savedXi;
  xtcom = savedXt;
  nrfunc = savedF;
  return 0;
}

// powell_QV without the lock; *failure tells a memory failure (the result is
// then -1) or a search that met no finite value from a normal end or a stop
// by the hook.
int powellCore(double *p, int n, int itmax, double *fret, fptrObjective1B func, fptrOptimHook hook,
               double ftol, int *failure) {
  *failure = OPTIM_DONE;
  Mat1 dirs(n);
  Vec1 pt(n), ptt(n), xit(n);
  if (!dirs.m || !pt.p || !ptt.p || !xit.p) {
    *failure = OPTIM_FAILED_MEMORY;
    return -1;
  }
  double **xi = dirs.m;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) xi[i][j] = i == j ? 1.0 : 0.0;
  *fret = func(p);
  for (int j = 1; j <= n; ++j) pt.p[j] = p[j];

  for (int iter = 1;; ++iter) {
    const double fp = *fret;
    int ibig = 0;
    double del = 0.0;
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j) xit.p[j] = xi[j][i];
      const double before = *fret;
      if (lineSearch(p, xit.p, n, fret, func, *fret) != 0) {
        *failure = OPTIM_FAILED_MEMORY;
        return -1;
      }
      if (before - *fret > del) {  // strict: ties go to the first direction
        del = before - *fret;
        ibig = i;
      }
    }
    // No line from p met a finite value (the line searches keep p on NaN):
    // every further sweep would repeat this one.
    if (!std::isfinite(*fret)) {
      *failure = OPTIM_NONFINITE;
      return iter;
    }
    if (2.0 * std::fabs(fp - *fret) <= ftol * (std::fabs(fp) + std::fabs(*fret)) || iter >= itmax)
      return iter;
    if (hook && hook(iter, *fret) < 0) return -iter;

    for (int j = 1; j <= n; ++j) {
      ptt.p[j] = 2.0 * p[j] - pt.p[j];
      xit.p[j] = p[j] - pt.p[j];
      pt.p[j] = p[j];
    }
    const double fptt = func(ptt.p);
    if (fptt < fp && ibig > 0) {
      const double a = fp - *fret - del, b = fp - fptt;
      const double t = 2.0 * (fp - 2.0 * *fret + fptt) * a * a - del * b * b;
      if (t < 0.0) {
        if (lineSearch(p, xit.p, n, fret, func, *fret) != 0) {
          *failure = OPTIM_FAILED_MEMORY;
          return -1;
        }
        for (int j = 1; j <= n; ++j) {
          xi[j][ibig] = xi[j][n];
          xi[j][n] = xit.p[j];
        }
      }
    }
  }
}

// powellCore on the watched objective, with the ending for the query.
int RunWatched(double *p, int n, int itmax, double *fret, fptrObjective1B func,
               fptrOptimHook hook, double ftol, int *failure) {
  gUserFunc = func;
  gMetNonFinite = false;
  const int r = powellCore(p, n, itmax, fret, WatchedObjective, hook, ftol, failure);
  // A stop by the hook stays a stop: the caller asked for it.
  if (*failure == OPTIM_DONE && gMetNonFinite && r >= 0) *failure = OPTIM_NONFINITE;
  gUserFunc = nullptr;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- allocators

double *vector(long nl, long nh) {
  if (nh < nl || allocShouldFail()) return nullptr;
  double *block = static_cast<double *>(std::malloc(sizeof(double) * (size_t)(nh - nl + 2)));
  if (!block) return nullptr;
  return block + 1 - nl;
}

void free_vector(double *v, long nl) {
  if (v) std::free(v + nl - 1);
}

double **matrix(long nrl, long nrh, long ncl, long nch) {
  if (nrh < nrl || nch < ncl || allocShouldFail()) return nullptr;
  const size_t rows = (size_t)(nrh - nrl + 1), cols = (size_t)(nch - ncl + 1);
  double **table = static_cast<double **>(std::malloc(sizeof(double *) * (rows + 1)));
  if (!table) return nullptr;
  double *data = static_cast<double *>(std::malloc(sizeof(double) * (rows * cols + 1)));
  if (!data) {
    std::free(table);
    return nullptr;
  }
  double **m = table + 1 - nrl;
  m[nrl] = data + 1 - ncl;
  for (long r = nrl + 1; r <= nrh; ++r) m[r] = m[r - 1] + cols;
  return m;
}

void free_matrix(double **m, long nrl, long ncl) {
  if (!m) return;
  std::free(m[nrl] + ncl - 1);
  std::free(m + nrl - 1);
}

void PowellFailAllocAfter_ForTest(int k) { gFailCountdown.store(k > 0 ? k : 0); }

// ---------------------------------------------------------------- Powell

int CallPowellQV_Failure() { return tPowellFailure; }

double CallPowellQV(int n, int itmax, double *a, fptrObjective1B func, fptrOptimHook hook,
                    double ftol) {
  tPowellFailure = OPTIM_REFUSED_ARGS;
  if (n < 1 || !a || !func) return -1.0;
  PowellLock lock;
  if (!lock.ok()) {
    tPowellFailure = OPTIM_REFUSED_NESTED;
    return -1.0;
  }
  double fret = 0.0;
  int failure = OPTIM_DONE;
  const int r = RunWatched(a - 1, n, itmax < 0 ? 2000 : itmax, &fret, func, hook, ftol,
                           &failure);
  tPowellFailure = failure;
  if (failure == OPTIM_FAILED_MEMORY) return -1.0;
  return r < 0 ? -fret : fret;
}

int powell_QV(double *p, int n, int itmax, double *fret, fptrObjective1B func, fptrOptimHook hook,
              double ftol) {
  tPowellFailure = OPTIM_REFUSED_ARGS;
  if (n < 1 || !p || !fret || !func) return -1;
  PowellLock lock;
  if (!lock.ok()) {
    tPowellFailure = OPTIM_REFUSED_NESTED;
    return -1;
  }
  int failure = OPTIM_DONE;
  const int r = RunWatched(p, n, itmax, fret, func, hook, ftol, &failure);
  tPowellFailure = failure;
  return r;
}

int linmin(double *p, double *xi, int n, double *fret, fptrObjective1B func) {
  if (n < 1 || !p || !xi || !fret || !func) return -1;
  PowellLock lock;
  if (!lock.ok()) return -1;
  return lineSearch(p, xi, n, fret, func, NAN);
}

double f1dim(double t) {
  if (!nrfunc) return NAN;  // no line search running
  for (int j = 1; j <= ncom; ++j) xtcom[j] = pcom[j] + t * xicom[j];
  return nrfunc(xtcom);
}

// ---------------------------------------------------------------- bracketing

void mnbrak(double *ax, double *bx, double *cx, double *fa, double *fb, double *fc,
            double (*f)(double)) {
  double a = *ax, b = *bx;
  double fA = f(a), fB = f(b);
  if (fB > fA) {  // walk downhill from a to b
    std::swap(a, b);
    std::swap(fA, fB);
  }
  double c = b + kGold * (b - a);
  double fC = f(c);
  while (fB > fC) {
    // Abscissa of the parabola through (a, b, c); the guard keeps the
    // denominator away from zero for collinear points.
    const double r = (b - a) * (fB - fC);
    const double q = (b - c) * (fB - fA);
    const double diff = q - r;
    const double denom = 2.0 * signOf(std::fmax(std::fabs(diff), kTinyDenominator), diff);
    double u = b - ((b - c) * q - (b - a) * r) / denom;
    const double ulim = b + kParabolaLimit * (c - b);
    double fU;
    if ((b - u) * (u - c) > 0.0) {  // between b and c
      fU = f(u);
      if (fU < fC) {  // minimum between b and c
        a = b;
        fA = fB;
        b = u;
        fB = fU;
        break;
      }
      if (fU > fB) {  // minimum between a and u
        c = u;
        fC = fU;
        break;
      }
      u = c + kGold * (c - b);  // the parabola did not help: golden step
      fU = f(u);
    } else if ((c - u) * (u - ulim) > 0.0) {  // beyond c, within the limit
      fU = f(u);
      if (fU < fC) {
        b = c;
        c = u;
        u = c + kGold * (c - b);
        fB = fC;
        fC = fU;
        fU = f(u);
      }
    } else if ((u - ulim) * (ulim - c) >= 0.0) {  // beyond the limit: clamp
      u = ulim;
      fU = f(u);
    } else {  // parabola points the wrong way
      u = c + kGold * (c - b);
      fU = f(u);
    }
    a = b;
    b = c;
    c = u;
    fA = fB;
    fB = fC;
    fC = fU;
  }
  *ax = a;
  *bx = b;
  *cx = c;
  *fa = fA;
  *fb = fB;
  *fc = fC;
}

// ---------------------------------------------------------------- Brent

double brent(double (*f)(double), double *xmin, double ax, double bx, double cx, double tol) {
  // [lo, hi] always holds the minimum; x is the best point, w the second
  // best, v the previous w; e is the step before last (parabolic steps must
  // shrink faster than it), d the last step.
  double lo = std::fmin(ax, cx), hi = std::fmax(ax, cx);
  double x = bx, w = bx, v = bx;
  double fx = f(x), fw = fx, fv = fx;
  double d = 0.0, e = 0.0;
  for (int iter = 0; iter < kBrentMaxIter; ++iter) {
    const double mid = 0.5 * (lo + hi);
    const double tol1 = tol * std::fabs(x) + kBrentFloor;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - mid) <= tol2 - 0.5 * (hi - lo)) break;

    bool golden = true;
    if (std::fabs(e) > tol1) {
      // Parabola through x, w, v: step p / q.
      const double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) p = -p;
      q = std::fabs(q);
      const double eOld = e;
      e = d;
      const bool acceptable = std::fabs(p) < std::fabs(0.5 * q * eOld) && p > q * (lo - x) &&
                              p < q * (hi - x);
      if (acceptable) {
        d = p / q;
        const double u = x + d;
        if (u - lo < tol2 || hi - u < tol2) d = signOf(tol1, mid - x);
        golden = false;
      }
    }
    if (golden) {
      e = x >= mid ? lo - x : hi - x;
      d = kGoldenComplement * e;
    }
    const double u = std::fabs(d) >= tol1 ? x + d : x + signOf(tol1, d);
    const double fu = f(u);
    if (fu <= fx) {
      if (u >= x)
        lo = x;
      else
        hi = x;
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x)
        lo = u;
      else
        hi = u;
      if (fu <= fw || w == x) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u;
        fv = fu;
      }
    }
  }
  *xmin = x;
  return fx;
}
