// PRAXIS, Brent's principal-axis minimiser. See praxis.h for the contract.
//
// The state lives in file-level globals named as in Brent's description of
// the method, so the inner steps (MIN, FLIN, QUAD, SORT) read like it.
#include "calibration/praxis.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "calibration/praxis_internal.h"

namespace {

// ---------------------------------------------------------------- state
int N = 0;
double *X = nullptr;  // 1-based current point (the caller's vector)
fptrObjective1B F = nullptr;
double T = 0.0;   // absolute tolerance
double H = 0.0;   // maximum step
double MACHEPS = 0.0;
double **V = nullptr;  // directions, one per column
double *D = nullptr;   // second-difference estimates along the directions
double *Q0 = nullptr, *Q1 = nullptr;  // the two previous base points
double SMALL = 0.0, VSMALL = 0.0, LARGE = 0.0, VLARGE = 0.0;
double M2 = 0.0, M4 = 0.0;
double QA = 0.0, QB = 0.0, QC = 0.0, QD0 = 0.0, QD1 = 0.0, QF1 = 0.0;
double LDT = 0.0;  // length of the last step
double FX = 0.0;   // current value
double DMIN = 0.0;
int NF = 0;  // evaluations
int NL = 0;  // line searches

// Scratch of the running minimisation.
double *FLINPT = nullptr;  // evaluation point of FLIN
double *EWORK = nullptr;   // off-diagonal of MINFIT

// Evaluation budget and the best finite value seen: the method may wander
// uphill (random steps) or meet NaN; the caller always gets the best point.
long EVALCAP = 0;
bool CAPPED = false;
bool HAVEBEST = false;
double BESTF = 0.0;
double *BESTX = nullptr;

constexpr int kKtm = 4;  // consecutive successful stopping tests required
constexpr long kEvalsPerParam = 100000;

std::mutex gPraxisMutex;
thread_local bool tPraxisBusy = false;
thread_local int tPraxisFailure = OPTIM_DONE;
int RUNFAILURE = OPTIM_DONE;  // ending of the running minimisation

// ---------------------------------------------------------------- generator
// splitmix64 on one atomic counter: a private stream, safe from any thread,
// reproducible from its seed; the standard library's rand() is left alone.
std::atomic<uint64_t> gRandState{0x853c49e6748fea9bULL};
std::atomic<bool> gSeedFixed{false};
std::atomic<uint64_t> gFixedSeed{0};

double evaluate(double *pt) {
  if (CAPPED) return HUGE_VAL;  // budget spent: accept nothing more
  ++NF;
  const double v = F(pt);
  if (std::isfinite(v) && (!HAVEBEST || v < BESTF)) {
    HAVEBEST = true;
    BESTF = v;
    for (int i = 1; i <= N; ++i) BESTX[i] = pt[i];
  }
  if (NF >= EVALCAP) CAPPED = true;
  return v;
}

bool mustStop() { return CAPPED || !std::isfinite(FX); }

double normX() {
  double s = 0.0;
  for (int i = 1; i <= N; ++i) s += X[i] * X[i];
  return std::sqrt(s);
}

// Releases a set of 1-based vectors and the direction matrix on every exit.
struct PraxisBuffers {
  double **v = nullptr;
  double *vec[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  bool ok = false;
  explicit PraxisBuffers(int n) {
    v = matrix(1, n, 1, n);
    ok = v != nullptr;
    for (double *&p : vec) {
      p = vector(1, n);
      ok = ok && p != nullptr;
    }
  }
  ~PraxisBuffers() {
    // The counters and values stay for PRINT1; pointers into released memory
    // (and to the caller's point) do not.
    X = nullptr;
    V = nullptr;
    D = Q0 = Q1 = FLINPT = EWORK = BESTX = nullptr;
    if (v) free_matrix(v, 1, 1);
    for (double *p : vec)
      if (p) free_vector(p, 1);
  }
  PraxisBuffers(const PraxisBuffers &) = delete;
  PraxisBuffers &operator=(const PraxisBuffers &) = delete;
};

int minfitWork(int n, double **ab, double *q, double machep, double tol, double *e);

// Ends the minimisation: the best finite point goes back into X. A current
// value that is not finite (the objective met NaN or infinity) ended the
// method before it converged: a failure, whatever the best value.
double finish(bool hookStopped) {
  if (!std::isfinite(FX)) RUNFAILURE = OPTIM_NONFINITE;
  if (HAVEBEST && (!std::isfinite(FX) || BESTF < FX)) {
    for (int i = 1; i <= N; ++i) X[i] = BESTX[i];
    FX = BESTF;
  }
  return hookStopped ? -FX : FX;
}

}  // namespace

// ---------------------------------------------------------------- generator

double RANDOM() {
  uint64_t z = gRandState.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return (double)(z >> 11) * 0x1.0p-53;
}

void praxisSeedRandom(unsigned long long seed) { gRandState.store(seed); }

void praxisFixSeed(int fixed, unsigned long long seed) {
  gFixedSeed.store(seed);
  gSeedFixed.store(fixed != 0);
}

// ---------------------------------------------------------------- SVD

namespace {

int minfitWork(int n, double **ab, double *q, double machep, double tol, double *e) {
  // Householder reduction to upper bidiagonal form: q the diagonal, e the
  // super-diagonal (e[1] = 0). The left transformations are discarded, the
  // right ones stay in the rows of ab for the accumulation below.
  double g = 0.0, anorm = 0.0;
  for (int i = 1; i <= n; ++i) {
    const int l = i + 1;
    e[i] = g;
    double s = 0.0;
    for (int j = i; j <= n; ++j) s += ab[j][i] * ab[j][i];
    g = 0.0;
    if (!(s < tol) && s != 0.0) {  // NaN goes through and shows in the result
      const double f = ab[i][i];
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      ab[i][i] = f - g;
      for (int j = l; j <= n; ++j) {
        double dot = 0.0;
        for (int k = i; k <= n; ++k) dot += ab[k][i] * ab[k][j];
        const double fac = dot / h;
        for (int k = i; k <= n; ++k) ab[k][j] += fac * ab[k][i];
      }
    }
    q[i] = g;
    s = 0.0;
    for (int j = l; j <= n; ++j) s += ab[i][j] * ab[i][j];
    g = 0.0;
    if (i < n && !(s < tol) && s != 0.0) {
      const double f = ab[i][l];
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      ab[i][l] = f - g;
      for (int j = l; j <= n; ++j) e[j] = ab[i][j] / h;
      for (int j = l; j <= n; ++j) {
        double dot = 0.0;
        for (int k = l; k <= n; ++k) dot += ab[j][k] * ab[i][k];
        for (int k = l; k <= n; ++k) ab[j][k] += dot * e[k];
      }
    }
    const double y = std::fabs(q[i]) + std::fabs(e[i]);
    if (y > anorm) anorm = y;
  }

  // Accumulate the right transformations into ab (it becomes V).
  for (int i = n; i >= 1; --i) {
    const int l = i + 1;
    if (i < n) {
      if (g != 0.0) {
        const double h = ab[i][l] * g;  // divided in two steps against underflow
        for (int j = l; j <= n; ++j) ab[j][i] = ab[i][j] / h;
        for (int j = l; j <= n; ++j) {
          double dot = 0.0;
          for (int k = l; k <= n; ++k) dot += ab[i][k] * ab[k][j];
          for (int k = l; k <= n; ++k) ab[k][j] += dot * ab[k][i];
        }
      }
      for (int j = l; j <= n; ++j) ab[i][j] = ab[j][i] = 0.0;
    }
    ab[i][i] = 1.0;
    g = e[i];
  }

  // Diagonalise the bidiagonal form by implicit-shift QR, from the bottom.
  const double eps = machep * anorm;
  for (int k = n; k >= 1; --k) {
    for (int iters = 1;; ++iters) {
      if (iters > 30) {
        e[k] = 0.0;
        std::printf("k=%d, QR FAILED\n", k);
      }
      // Split point l: e[l] negligible, or q[l-1] negligible (then e[l] is
      // chased out by rotations first).
      int l = k;
      bool cancel = false;
      for (; l >= 1; --l) {
        if (std::fabs(e[l]) <= eps) break;
        if (l > 1 && std::fabs(q[l - 1]) <= eps) {
          cancel = true;
          break;
        }
      }
      if (l < 1) l = 1;
      if (cancel) {
        double c = 0.0, s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * e[i];
          e[i] *= c;
          if (std::fabs(f) <= eps) break;
          double gg = q[i];
          double h = std::hypot(f, gg);
          q[i] = h;
          if (h == 0.0) {
            gg = 1.0;
            h = 1.0;
          }
          c = gg / h;
          s = -f / h;
        }
      }
      double z = q[k];
      if (l == k) {  // converged: make the value non-negative
        if (z < 0.0) {
          q[k] = -z;
          for (int j = 1; j <= n; ++j) ab[j][k] = -ab[j][k];
        }
        break;
      }
      // Shift from the trailing 2 x 2 minor.
      double x = q[l], y = q[k - 1], gg = e[k - 1], h = e[k];
      double f = ((y - z) * (y + z) + (gg - h) * (gg + h)) / (2.0 * h * y);
      gg = std::sqrt(f * f + 1.0);
      f = ((x - z) * (x + z) + h * (y / (f < 0.0 ? f - gg : f + gg) - h)) / x;
      // One QR sweep of Givens rotations from l to k.
      double c = 1.0, s = 1.0;
      for (int i = l + 1; i <= k; ++i) {
        gg = e[i];
        y = q[i];
        h = s * gg;
        gg = c * gg;
        z = std::hypot(f, h);
        e[i - 1] = z;
        if (z == 0.0) {
          f = 1.0;
          z = 1.0;
        }
        c = f / z;
        s = h / z;
        f = x * c + gg * s;
        gg = -x * s + gg * c;
        h = y * s;
        y = y * c;
        for (int j = 1; j <= n; ++j) {
          const double a = ab[j][i - 1], b = ab[j][i];
          ab[j][i - 1] = a * c + b * s;
          ab[j][i] = -a * s + b * c;
        }
        z = std::hypot(f, h);
        q[i - 1] = z;
        if (z == 0.0) {
          f = 1.0;
          z = 1.0;
        }
        c = f / z;
        s = h / z;
        f = c * gg + s * y;
        x = -s * gg + c * y;
      }
      e[l] = 0.0;
      e[k] = f;
      q[k] = x;
    }
  }
  return 0;
}

}  // namespace

int MINFIT(int n, double **ab, double *q, double machep, double tol) {
  if (n < 1 || !ab || !q) return -1;
  double *e = vector(1, n);
  if (!e) return -1;
  const int r = minfitWork(n, ab, q, machep, tol, e);
  free_vector(e, 1);
  return r;
}

// ---------------------------------------------------------------- inner steps

void SORT() {
  if (!V || !D) return;
  for (int i = 1; i < N; ++i) {
    int k = i;
    double best = D[i];
    for (int j = i + 1; j <= N; ++j)
      if (D[j] > best) {
        k = j;
        best = D[j];
      }
    if (k != i) {
      D[k] = D[i];
      D[i] = best;
      for (int r = 1; r <= N; ++r) {
        const double t = V[r][i];
        V[r][i] = V[r][k];
        V[r][k] = t;
      }
    }
  }
}

double FLIN(int j, double l) {
  if (!X || !V) return NAN;  // no minimisation running
  if (j != 0) {
    for (int i = 1; i <= N; ++i) FLINPT[i] = X[i] + l * V[i][j];
  } else {
    // Point at "time" l on the parabola through Q0 (l = -QD0), X (l = 0) and
    // Q1 (l = QD1).
    QA = l * (l - QD1) / (QD0 * (QD0 + QD1));
    QB = (l + QD0) * (QD1 - l) / (QD0 * QD1);
    QC = l * (l + QD0) / (QD1 * (QD0 + QD1));
    for (int i = 1; i <= N; ++i) FLINPT[i] = (QA * Q0[i] + QB * X[i]) + QC * Q1[i];
  }
  return evaluate(FLINPT);
}

void MIN(int j, int nits, double *d2, double *x1, double f1, int fk) {
  if (!X || !V || !d2 || !x1) return;
  const double sf1 = f1, sx1 = *x1;
  int k = 0;
  double xm = 0.0, fm = FX;
  const double f0 = FX;
  bool dz = *d2 < MACHEPS;  // no usable curvature estimate yet

  // Size of the first trial step.
  double s = normX();
  const double curv = dz ? DMIN : *d2;
  double t2 = M4 * std::sqrt(std::fabs(FX) / curv + s * LDT) + M2 * LDT;
  s = M4 * s + T;
  if (dz && t2 > s) t2 = s;
  t2 = std::fmax(t2, SMALL);
  t2 = std::fmin(t2, 0.01 * H);

  if (fk && f1 <= fm) {
    xm = *x1;
    fm = f1;
  }
  if (!fk || std::fabs(*x1) < t2) {
    *x1 = *x1 >= 0.0 ? t2 : -t2;
    f1 = FLIN(j, *x1);
  }
  if (f1 <= fm) {
    xm = *x1;
    fm = f1;
  }

  double x2 = 0.0, f2 = 0.0;
  for (;;) {
    if (dz) {
      // A third point along the line gives a second-difference estimate.
      x2 = f0 >= f1 ? 2.0 * *x1 : -*x1;
      f2 = FLIN(j, x2);
      if (f2 <= fm) {
        xm = x2;
        fm = f2;
      }
      *d2 = (x2 * (f1 - f0) - *x1 * (f2 - f0)) / ((*x1 * x2) * (*x1 - x2));
    }
    const double d1 = (f1 - f0) / *x1 - *x1 * *d2;  // slope at 0
    dz = true;
    // Predicted minimum of the parabola, limited to the maximum step.
    if (*d2 <= SMALL)
      x2 = d1 >= 0.0 ? -H : H;
    else
      x2 = -0.5 * d1 / *d2;
    if (std::fabs(x2) > H) x2 = x2 > 0.0 ? H : -H;

    bool again = false;
    for (;;) {
      f2 = FLIN(j, x2);
      if (k >= nits || f2 <= f0) break;
      ++k;  // no success: re-estimate the curvature or halve the step
      if (f0 < f1 && *x1 * x2 > 0.0) {
        again = true;
        break;
      }
      x2 *= 0.5;
    }
    if (!again) break;
  }

  ++NL;
  if (f2 <= fm)
    fm = f2;
  else
    x2 = xm;
  if (std::fabs(x2 * (x2 - *x1)) > SMALL)
    *d2 = (x2 * (f1 - f0) - *x1 * (fm - f0)) / ((*x1 * x2) * (*x1 - x2));
  else if (k > 0)
    *d2 = 0.0;
  if (!(*d2 > SMALL)) *d2 = SMALL;  // also catches NaN from non-finite values
  *x1 = x2;
  FX = fm;
  if (sf1 < FX) {
    FX = sf1;
    *x1 = sx1;
  }
  if (j != 0)
    for (int i = 1; i <= N; ++i) X[i] += *x1 * V[i][j];
}

void QUAD() {
  if (!X || !V) return;
  // Swap X and Q1 (and their values), measuring the distance between them.
  double s = FX;
  FX = QF1;
  QF1 = s;
  QD1 = 0.0;
  for (int i = 1; i <= N; ++i) {
    s = X[i];
    const double l = Q1[i];
    X[i] = l;
    Q1[i] = s;
    QD1 += (s - l) * (s - l);
  }
  QD1 = std::sqrt(QD1);
  double l = QD1;
  s = 0.0;
  if (QD0 > 0.0 && QD1 > 0.0 && NL >= 3 * N * N) {
    MIN(0, 2, &s, &l, QF1, 1);
    QA = l * (l - QD1) / (QD0 * (QD0 + QD1));
    QB = (l + QD0) * (QD1 - l) / (QD0 * QD1);
    QC = l * (l + QD0) / (QD1 * (QD0 + QD1));
  } else {
    FX = QF1;
    QA = 0.0;
    QB = 0.0;
    QC = 1.0;
  }
  QD0 = QD1;
  for (int i = 1; i <= N; ++i) {
    s = Q0[i];
    Q0[i] = X[i];
    X[i] = (QA * s + QB * X[i]) + QC * Q1[i];
  }
}

// ---------------------------------------------------------------- driver

int callPraxisQV_Failure() { return tPraxisFailure; }

double callPraxisQV(int n, double *a, fptrObjective1B f, fptrOptimHook hook, double t0,
                    double h0) {
  tPraxisFailure = OPTIM_REFUSED_ARGS;
  if (n < 1 || !a || !f) return -1.0;
  praxisSeedRandom(gSeedFixed.load() ? gFixedSeed.load()
                                     : (unsigned long long)std::time(nullptr));
  return praxisQV(n, 0, a - 1, f, hook, t0, 1e-16, h0);
}

double praxisQV(int n, int prin, double *x, fptrObjective1B f, fptrOptimHook hook, double t0,
                double machep, double h0) {
  (void)prin;
  tPraxisFailure = OPTIM_REFUSED_ARGS;
  if (n < 1 || !x || !f) return -1.0;
  if (tPraxisBusy) {  // nested in a running minimisation's objective
    tPraxisFailure = OPTIM_REFUSED_NESTED;
    return -1.0;
  }
  std::lock_guard<std::mutex> guard(gPraxisMutex);
  struct BusyFlag {
    BusyFlag() { tPraxisBusy = true; }
    ~BusyFlag() { tPraxisBusy = false; }
  } busy;
  // The run's ending reaches the query on every exit (a refused nested call
  // from the objective has written its own meanwhile).
  RUNFAILURE = OPTIM_DONE;
  struct Ending {
    ~Ending() { tPraxisFailure = RUNFAILURE; }
  } ending;
  PraxisBuffers buf(n);
  if (!buf.ok) {
    RUNFAILURE = OPTIM_FAILED_MEMORY;
    return -1.0;
  }
  double *y = buf.vec[4], *z = buf.vec[5];

  N = n;
  X = x;
  F = f;
  V = buf.v;
  D = buf.vec[0];
  Q0 = buf.vec[1];
  Q1 = buf.vec[2];
  FLINPT = buf.vec[3];
  EWORK = buf.vec[6];
  BESTX = buf.vec[7];
  EVALCAP = kEvalsPerParam * n;
  CAPPED = false;
  HAVEBEST = false;
  BESTF = 0.0;

  MACHEPS = machep;
  SMALL = machep * machep;
  VSMALL = SMALL * SMALL;
  LARGE = 1.0 / SMALL;
  VLARGE = 1.0 / VSMALL;
  M2 = std::sqrt(machep);
  M4 = std::sqrt(M2);
  bool illc = false;
  const double ldfac = 0.01;  // 0.1 when the problem is known ill-conditioned
  int kt = 0;
  NL = 0;
  NF = 0;
  FX = evaluate(X);
  QF1 = FX;
  T = SMALL + std::fabs(t0);
  DMIN = SMALL;
  H = h0;
  if (H < 100.0 * T) H = 100.0 * T;
  LDT = H;
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) V[i][j] = i == j ? 1.0 : 0.0;
    D[i] = 0.0;
    Q0[i] = X[i];
    Q1[i] = X[i];
  }
  QD0 = 0.0;
  QD1 = 0.0;
  QA = QB = QC = 0.0;
  if (mustStop()) return finish(false);

  // Success counting of the stopping test; true when the method ends.
  auto stoppingTest = [&](double *result) {
    const double t2 = M2 * normX() + T;
    if (LDT > 0.5 * t2) kt = -1;
    ++kt;
    if (kt <= kKtm) return false;
    const bool stopped = hook && hook(NF, FX) < 0;
    *result = finish(stopped);
    return true;
  };

  for (;;) {
    // Line search along the first direction.
    double sf = D[1];
    D[1] = 0.0;
    double s = 0.0;
    MIN(1, 2, &D[1], &s, FX, 0);
    if (mustStop()) return finish(false);
    if (s <= 0.0)
      for (int i = 1; i <= n; ++i) V[i][1] = -V[i][1];
    if (!(sf > 0.9 * D[1] && 0.9 * sf < D[1]))
      for (int i = 2; i <= n; ++i) D[i] = 0.0;
    if (n == 1) {
      double result;
      LDT = std::fmax(ldfac * LDT, std::fabs(s));
      if (stoppingTest(&result)) return result;
    }

    for (int k = 2; k <= n; ++k) {
      for (int i = 1; i <= n; ++i) y[i] = X[i];
      sf = FX;
      if (kt > 0) illc = true;
      int kl = k;
      for (;;) {
        kl = k;
        double df = 0.0;
        if (illc) {
          // Random step, to get out of resolution valleys.
          const double scale = 0.1 * LDT + T * std::pow(10.0, kt);
          for (int i = 1; i <= n; ++i) {
            s = scale * (RANDOM() - 0.5);
            z[i] = s;
            for (int j = 1; j <= n; ++j) X[j] += s * V[j][i];
          }
          FX = evaluate(X);
          if (mustStop()) return finish(false);
        }
        // The "non-conjugate" directions k..n; remember the one that gained
        // most.
        for (int k2 = k; k2 <= n; ++k2) {
          const double sl = FX;
          s = 0.0;
          MIN(k2, 2, &D[k2], &s, FX, 0);
          if (mustStop()) return finish(false);
          s = illc ? D[k2] * (s + z[k2]) * (s + z[k2]) : sl - FX;
          if (df <= s) {
            df = s;
            kl = k2;
          }
        }
        if (illc || df >= std::fabs(100.0 * machep * FX)) break;
        illc = true;  // hardly any progress: retry with a random step
      }
      // The "conjugate" directions 1..k-1.
      for (int k2 = 1; k2 < k; ++k2) {
        s = 0.0;
        MIN(k2, 2, &D[k2], &s, FX, 0);
        if (mustStop()) return finish(false);
      }
      const double f1 = FX;
      FX = sf;
      double lds = 0.0;
      for (int i = 1; i <= n; ++i) {
        const double step = X[i] - y[i];
        X[i] = y[i];
        y[i] = step;
        lds += step * step;
      }
      lds = std::sqrt(lds);
      if (lds > SMALL) {
        // Drop direction kl, shift k..kl-1 up, and put the normalised step of
        // this pass in place k; then search along it from the pass's start.
        for (int i = kl - 1; i >= k; --i) {
          for (int j = 1; j <= n; ++j) V[j][i + 1] = V[j][i];
          D[i + 1] = D[i];
        }
        D[k] = 0.0;
        for (int i = 1; i <= n; ++i) V[i][k] = y[i] / lds;
        MIN(k, 4, &D[k], &lds, f1, 1);
        if (mustStop()) return finish(false);
        if (lds <= 0.0) {
          lds = -lds;
          for (int i = 1; i <= n; ++i) V[i][k] = -V[i][k];
        }
      }
      LDT = std::fmax(ldfac * LDT, lds);
      double result;
      if (stoppingTest(&result)) return result;
    }

    if (hook && hook(NF, FX) < 0) return finish(true);

    // Quadratic extrapolation in case of a curved valley.
    QUAD();
    if (mustStop()) return finish(false);

    // New principal axes: scale the directions by the square roots of the
    // second differences, decompose, and take the new estimates from the
    // singular values.
    double dn = 0.0;
    for (int i = 1; i <= n; ++i) {
      D[i] = 1.0 / std::sqrt(D[i]);
      if (dn < D[i]) dn = D[i];
    }
    for (int j = 1; j <= n; ++j) {
      const double sc = D[j] / dn;
      for (int i = 1; i <= n; ++i) V[i][j] *= sc;
    }
    for (int i = 2; i <= n; ++i)
      for (int j = 1; j < i; ++j) {
        const double t = V[i][j];
        V[i][j] = V[j][i];
        V[j][i] = t;
      }
    minfitWork(n, V, D, machep, VSMALL, EWORK);
    for (int i = 1; i <= n; ++i) {
      const double sv = dn * D[i];
      if (sv > LARGE)
        D[i] = VSMALL;
      else if (sv < SMALL)
        D[i] = VLARGE;
      else
        D[i] = 1.0 / (sv * sv);
    }
    SORT();
    DMIN = std::fmax(D[n], SMALL);
    illc = M2 * D[1] > DMIN;
  }
}

// ---------------------------------------------------------------- printers

void PRINT1(int prin) {
  if (prin <= 0) return;
  std::printf("NL=%d, NF=%d, FX=%f\n", NL, NF, FX);
  if (!X) return;
  for (int i = 1; i <= N; ++i) std::printf("X[%d]=%f\n", i, X[i]);
}

void MATPRINT1(const char *title, char letter, double **m, int rows, int cols) {
  std::printf("%s\n", title ? title : "");
  if (!m) return;
  for (int i = 1; i <= rows; ++i) {
    for (int j = 1; j <= cols; ++j) std::printf("%c[%d][%d]=%lf\t", letter, i, j, m[i][j]);
    std::printf("\n");
  }
}

void VECPRINT1(const char *title, char letter, double *v, int n) {
  std::printf("%s\n", title ? title : "");
  if (!v) return;
  for (int i = 1; i <= n; ++i) std::printf("%c[%d]=%lf\n", letter, i, v[i]);
}
