// The Levenberg-Marquardt solvers: stop reasons, report vector, call counts
// and refusals in both precisions, the damping-growth limit, the rank-one
// Jacobian refresh, the abort hook and agreement between the variants.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "calibration/levmar.h"

namespace {

// ------------------------------------------------------------------ fixtures

// State shared by the models and the hook of one test (the hook type carries
// no user data, so the current probe is a file-level pointer).
struct Probe {
  int nfev = 0;
  int njac = 0;
  std::vector<int> hookEvals;  // model evaluations seen at each hook call
  std::vector<double> hookErr;
  int hookStopAt = -1;         // the hook returns -1 at this iteration
  int nanFromEval = 0;  // NaN from this evaluation on (1-based; 0: never)
  bool nanAlways = false;
  int badFirst = 0, badLast = 0;  // evaluations badFirst..badLast give badValue
  double badValue = 0;
  int badJacCols = 0;  // _der: the first columns of J are badValue
};
Probe *gProbe = nullptr;

int Hook(int k, double err) {
  gProbe->hookEvals.push_back(gProbe->nfev);
  gProbe->hookErr.push_back(err);
  return k == gProbe->hookStopAt ? -1 : 0;
}

const int kN = 10;
template <class T>
T Abscissa(int i) {
  return T(0.25) * T(i);
}

// y = p0 exp(-p1 t) (+ p2 when m = 3) at t_i = 0.25 i.
template <class T>
void ExpModel(T *p, T *hx, int m, int n, void *adata) {
  Probe *pr = static_cast<Probe *>(adata);
  pr->nfev++;
  for (int i = 0; i < n; i++) {
    hx[i] = p[0] * std::exp(-p[1] * Abscissa<T>(i)) + (m > 2 ? p[2] : T(0));
    if (pr->nanAlways || (pr->nanFromEval > 0 && pr->nfev >= pr->nanFromEval)) hx[i] = std::numeric_limits<T>::quiet_NaN();
    if (pr->nfev >= pr->badFirst && pr->nfev <= pr->badLast) hx[i] = T(pr->badValue);
  }
}

template <class T>
void ExpJac(T *p, T *jac, int m, int n, void *adata) {
  Probe *pr = static_cast<Probe *>(adata);
  pr->njac++;
  for (int i = 0; i < n; i++) {
    T e = std::exp(-p[1] * Abscissa<T>(i));
    jac[i * m + 0] = e;
    jac[i * m + 1] = -p[0] * Abscissa<T>(i) * e;
    if (m > 2) jac[i * m + 2] = 1;
    for (int j = 0; j < pr->badJacCols && j < m; j++) jac[i * m + j] = T(pr->badValue);
  }
}

template <class T>
std::vector<T> ExpData(T a, T b) {
  std::vector<T> y(kN);
  for (int i = 0; i < kN; i++) y[i] = a * std::exp(-b * Abscissa<T>(i));
  return y;
}

// Precision dispatch of the four entry points.
template <class T>
struct Lm;
template <>
struct Lm<double> {
  static int dif(double *p, double *x, int m, int n, int itmax, const double *o, double *info,
                 double *covar, Probe *pr, fptrOptimHook hook, double *work = nullptr) {
    return dlevmar_dif(ExpModel<double>, p, x, m, n, itmax, o, info, work, covar, pr, hook);
  }
  static int der(double *p, double *x, int m, int n, int itmax, const double *o, double *info,
                 double *covar, Probe *pr, bool withJac = true) {
    return dlevmar_der(ExpModel<double>, withJac ? ExpJac<double> : nullptr, p, x, m, n, itmax,
                       o, info, nullptr, covar, pr);
  }
};
template <>
struct Lm<float> {
  static int dif(float *p, float *x, int m, int n, int itmax, const float *o, float *info,
                 float *covar, Probe *pr, fptrOptimHook hook, float *work = nullptr) {
    return slevmar_dif(ExpModel<float>, p, x, m, n, itmax, o, info, work, covar, pr, hook);
  }
  static int der(float *p, float *x, int m, int n, int itmax, const float *o, float *info,
                 float *covar, Probe *pr, bool withJac = true) {
    return slevmar_der(ExpModel<float>, withJac ? ExpJac<float> : nullptr, p, x, m, n, itmax, o,
                       info, nullptr, covar, pr);
  }
};

template <class T>
class LevMarEdges : public ::testing::Test {
 protected:
  Probe probe;
  T info[LM_INFO_SZ];
  std::vector<T> x = ExpData<T>(T(5), T(1.3));
  T p[3] = {T(1), T(0.5), T(0)};
  void SetUp() override {
    gProbe = &probe;
    for (T &v : info) v = T(123);
  }
  void TearDown() override {
    gProbe = nullptr;
    LevMarFailAllocAfter_ForTest(0);
  }
  void ExpectInfoUntouched() {
    for (T v : info) EXPECT_EQ(T(123), v);
  }
  void ExpectPAtStart() {
    EXPECT_EQ(T(1), p[0]);
    EXPECT_EQ(T(0.5), p[1]);
  }
  // Error of the model at p, recomputed here.
  T ErrorAt(const T *q, int m) {
    Probe quiet;
    std::vector<T> hx(kN), qq(q, q + m);
    ExpModel<T>(qq.data(), hx.data(), m, kN, &quiet);
    T E = 0;
    for (int i = 0; i < kN; i++) E += (x[i] - hx[i]) * (x[i] - hx[i]);
    return E;
  }
};

typedef ::testing::Types<double, float> Reals;
TYPED_TEST_SUITE(LevMarEdges, Reals);

TYPED_TEST(LevMarEdges, FewerMeasurementsThanParametersIsRefused) {
  typedef TypeParam T;
  T covar[9] = {T(7), T(7), T(7), T(7), T(7), T(7), T(7), T(7), T(7)};
  EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 3, 2, 100, nullptr, this->info, covar,
                           &this->probe, Hook));
  EXPECT_EQ(-1, Lm<T>::der(this->p, this->x.data(), 3, 2, 100, nullptr, this->info, covar,
                           &this->probe));
  EXPECT_EQ(0, this->probe.nfev);
  EXPECT_EQ(0u, this->probe.hookEvals.size());
  this->ExpectInfoUntouched();
  this->ExpectPAtStart();
  for (T v : covar) EXPECT_EQ(T(7), v);
}

TYPED_TEST(LevMarEdges, DerWithoutJacobianIsRefused) {
  typedef TypeParam T;
  EXPECT_EQ(-1, Lm<T>::der(this->p, this->x.data(), 2, kN, 100, nullptr, this->info, nullptr,
                           &this->probe, false));
  EXPECT_EQ(0, this->probe.nfev);
  this->ExpectInfoUntouched();
}

TYPED_TEST(LevMarEdges, NoMemoryIsARefusalNotAnExit) {
  typedef TypeParam T;
  // First allocation: the work area; second: the LU scratch (work already
  // taken and must be given back, which the sanitizer build checks).
  for (int which = 1; which <= 2; which++) {
    LevMarFailAllocAfter_ForTest(which);
    EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 2, kN, 100, nullptr, this->info, nullptr,
                             &this->probe, Hook));
    LevMarFailAllocAfter_ForTest(which);
    EXPECT_EQ(-1, Lm<T>::der(this->p, this->x.data(), 2, kN, 100, nullptr, this->info, nullptr,
                             &this->probe));
  }
  // With the caller's work area only the LU scratch is allocated.
  std::vector<T> work(LM_DIF_WORKSZ(2, kN));
  LevMarFailAllocAfter_ForTest(1);
  EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 2, kN, 100, nullptr, this->info, nullptr,
                           &this->probe, Hook, work.data()));
  EXPECT_EQ(0, this->probe.nfev);
  this->ExpectInfoUntouched();
  this->ExpectPAtStart();
}

TYPED_TEST(LevMarEdges, NoParametersStopsOnGradient) {
  typedef TypeParam T;
  // Nothing to fit: the empty gradient is small at once.
  ASSERT_EQ(0, Lm<T>::dif(this->p, this->x.data(), 0, kN, 50, nullptr, this->info, nullptr,
                          &this->probe, Hook));
  EXPECT_EQ(T(1), this->info[6]);
  EXPECT_EQ(T(1), this->info[7]);
}

TYPED_TEST(LevMarEdges, ZeroIterationLimit) {
  typedef TypeParam T;
  ASSERT_EQ(0, Lm<T>::dif(this->p, this->x.data(), 2, kN, 0, nullptr, this->info, nullptr,
                          &this->probe, Hook));
  EXPECT_EQ(T(3), this->info[6]);
  EXPECT_EQ(T(0), this->info[5]);
  EXPECT_EQ(T(1), this->info[7]);
  EXPECT_EQ(T(0), this->info[8]);
  EXPECT_EQ(T(0), this->info[9]);
  EXPECT_EQ(this->info[0], this->info[1]);
  EXPECT_EQ(T(0), this->info[4]);
  EXPECT_EQ(0u, this->probe.hookEvals.size());
  this->ExpectPAtStart();
  ASSERT_EQ(0, Lm<T>::der(this->p, this->x.data(), 2, kN, 0, nullptr, this->info, nullptr,
                          &this->probe));
  EXPECT_EQ(T(3), this->info[6]);
  EXPECT_EQ(0, this->probe.njac);
}

TYPED_TEST(LevMarEdges, NonFiniteStart) {
  typedef TypeParam T;
  this->probe.nanAlways = true;
  EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                           &this->probe, Hook));
  EXPECT_EQ(T(7), this->info[6]);
  EXPECT_EQ(T(1), this->info[7]);
  EXPECT_EQ(1, this->probe.nfev);
  EXPECT_EQ(0u, this->probe.hookEvals.size());
  EXPECT_EQ(-1, Lm<T>::der(this->p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                           &this->probe));
  EXPECT_EQ(T(7), this->info[6]);
  // No iteration allowed: the limit wins.
  EXPECT_EQ(0, Lm<T>::dif(this->p, this->x.data(), 2, kN, 0, nullptr, this->info, nullptr,
                          &this->probe, Hook));
  EXPECT_EQ(T(3), this->info[6]);
}

TYPED_TEST(LevMarEdges, HookStopsAtFirstIteration) {
  typedef TypeParam T;
  this->probe.hookStopAt = 0;
  EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                           &this->probe, Hook));
  EXPECT_EQ(T(7), this->info[6]);
  EXPECT_EQ(T(0), this->info[5]);
  EXPECT_EQ(T(1), this->info[7]);
  EXPECT_EQ(T(0), this->info[8]);
  EXPECT_EQ(T(0), this->info[9]);
  EXPECT_EQ(this->info[0], this->info[1]);
  this->ExpectPAtStart();
  // The hook saw sqrt(2 E / n) of the start.
  ASSERT_EQ(1u, this->probe.hookErr.size());
  EXPECT_NEAR(std::sqrt(2.0 * this->ErrorAt(this->p, 2) / kN), this->probe.hookErr[0],
              1e-5 * this->probe.hookErr[0]);
}

TYPED_TEST(LevMarEdges, HookStopsLaterAtNextIterationKeepingLastAcceptedPoint) {
  typedef TypeParam T;
  this->probe.hookStopAt = 3;
  EXPECT_EQ(-1, Lm<T>::dif(this->p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                           &this->probe, Hook));
  EXPECT_EQ(4u, this->probe.hookEvals.size());
  EXPECT_EQ(T(7), this->info[6]);
  EXPECT_EQ(T(3), this->info[5]);
  EXPECT_EQ(T(this->probe.nfev), this->info[7]);
  EXPECT_LT(this->info[1], this->info[0]);  // moved downhill before the stop
  EXPECT_NEAR(this->ErrorAt(this->p, 2), this->info[1], 1e-5 * this->info[1]);
  // The last hook call reported the error at the returned point.
  EXPECT_NEAR(std::sqrt(2.0 * this->info[1] / kN), this->probe.hookErr.back(),
              1e-5 * this->probe.hookErr.back());
}

TYPED_TEST(LevMarEdges, ExactDataStopsOnGradient) {
  typedef TypeParam T;
  T p[2] = {T(5), T(1.3)};
  // dif: one forward-difference Jacobian (1 + m evaluations), J^T e = 0.
  ASSERT_EQ(0, Lm<T>::dif(p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                          &this->probe, Hook));
  EXPECT_EQ(T(1), this->info[6]);
  EXPECT_EQ(T(3), this->info[7]);
  EXPECT_EQ(T(1), this->info[8]);
  EXPECT_EQ(T(0), this->info[3]);
  EXPECT_EQ(T(0), this->info[1]);
  // Central differences: 1 + 2m.
  const T opts[5] = {T(1e-3), T(1e-17), T(1e-17), T(1e-17), T(-1e-6)};
  ASSERT_EQ(0, Lm<T>::dif(p, this->x.data(), 2, kN, 50, opts, this->info, nullptr, &this->probe,
                          Hook));
  EXPECT_EQ(T(1), this->info[6]);
  EXPECT_EQ(T(5), this->info[7]);
  // der: error small at once, one evaluation, no Jacobian call.
  this->probe.njac = 0;
  ASSERT_EQ(0, Lm<T>::der(p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                          &this->probe));
  EXPECT_EQ(T(6), this->info[6]);
  EXPECT_EQ(T(1), this->info[7]);
  EXPECT_EQ(0, this->probe.njac);
}

TYPED_TEST(LevMarEdges, SmallErrorFinishesTheIteration) {
  typedef TypeParam T;
  // E at the start is below eps3 but the gradient is not small.
  const T opts[5] = {T(1e-3), T(1e-17), T(1e-17), T(1e3), T(1e-6)};
  T p[2] = {T(1), T(0.5)};
  ASSERT_EQ(1, Lm<T>::dif(p, this->x.data(), 2, kN, 50, opts, this->info, nullptr, &this->probe,
                          Hook));
  EXPECT_EQ(T(6), this->info[6]);
  EXPECT_EQ(T(1), this->info[9]);  // one damped step was tried
  T q[2] = {T(1), T(0.5)};
  ASSERT_EQ(1, Lm<T>::dif(q, this->x.data(), 2, kN, 1, opts, this->info, nullptr, &this->probe,
                          Hook));
  EXPECT_EQ(T(3), this->info[6]);
  T r[2] = {T(1), T(0.5)};
  ASSERT_EQ(0, Lm<T>::der(r, this->x.data(), 2, kN, 50, opts, this->info, nullptr,
                          &this->probe));
  EXPECT_EQ(T(6), this->info[6]);
}

TYPED_TEST(LevMarEdges, NaNAtTrialPointKeepsLastAcceptedPoint) {
  typedef TypeParam T;
  // dif: start, a 2-parameter forward Jacobian and the first trial (accepted)
  // make four evaluations; the fifth, the second trial, is NaN.
  this->probe.nanFromEval = 5;
  T p[2] = {T(1), T(0.5)};
  EXPECT_EQ(-1, Lm<T>::dif(p, this->x.data(), 2, kN, 200, nullptr, this->info, nullptr,
                           &this->probe, Hook));
  EXPECT_EQ(T(7), this->info[6]);
  EXPECT_EQ(T(5), this->info[7]);
  EXPECT_EQ(T(1), this->info[5]);
  EXPECT_LT(this->info[1], this->info[0]);  // the first step was accepted
  EXPECT_NEAR(this->ErrorAt(p, 2), this->info[1], 1e-5 * this->info[1]);
  // der: start and the first trial (accepted), then NaN.
  this->probe.nfev = 0;
  this->probe.nanFromEval = 3;
  T q[2] = {T(1), T(0.5)};
  EXPECT_EQ(-1, Lm<T>::der(q, this->x.data(), 2, kN, 200, nullptr, this->info, nullptr,
                           &this->probe));
  EXPECT_EQ(T(7), this->info[6]);
  EXPECT_LT(this->info[1], this->info[0]);
  EXPECT_NEAR(this->ErrorAt(q, 2), this->info[1], 1e-5 * this->info[1]);
}

// A Jacobian with NaN or infinity must end the fit as a failure (reason 7,
// -1), never as a small gradient: an all-NaN J^T e has no entry above 0 for
// a maximum started at 0. The start is far from the data, so the gradient is
// not small. dif: evaluations 2 and 3 are the two forward-difference
// columns; der: the Jacobian function's columns.
TYPED_TEST(LevMarEdges, NonFiniteJacobianStopsWithReasonSevenNeverOne) {
  typedef TypeParam T;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char *name;
    bool der;
    int first, last;  // dif: bad evaluations
    int cols;         // der: bad columns
    double value;
  };
  const Case cases[] = {
      {"dif_all_columns_nan", false, 2, 3, 0, nan},
      {"dif_one_column_nan", false, 2, 2, 0, nan},
      {"dif_one_column_inf", false, 3, 3, 0, inf},
      {"der_all_columns_nan", true, 0, 0, 2, nan},
      {"der_one_column_nan", true, 0, 0, 1, nan},
      {"der_all_columns_minus_inf", true, 0, 0, 2, -inf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    this->probe = Probe();
    this->probe.badFirst = c.first;
    this->probe.badLast = c.last;
    this->probe.badJacCols = c.cols;
    this->probe.badValue = c.value;
    for (T &v : this->info) v = T(123);
    T p[2] = {T(1), T(0.5)};
    const int r = c.der ? Lm<T>::der(p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                                     &this->probe)
                        : Lm<T>::dif(p, this->x.data(), 2, kN, 50, nullptr, this->info, nullptr,
                                     &this->probe, Hook);
    EXPECT_EQ(-1, r);
    EXPECT_EQ(T(7), this->info[6]);
    EXPECT_EQ(T(0), this->info[5]);
    EXPECT_EQ(T(1), this->info[8]);  // one Jacobian, then the stop
    EXPECT_EQ(T(0), this->info[9]);  // no system was solved with it
    EXPECT_EQ(this->info[0], this->info[1]);
    EXPECT_EQ(T(1), p[0]);  // p unchanged
    EXPECT_EQ(T(0.5), p[1]);
  }
}

TYPED_TEST(LevMarEdges, ConvergesAndReportsConsistently) {
  typedef TypeParam T;
  const double tolP = sizeof(T) == 8 ? 1e-9 : 2e-3;
  T p[2] = {T(1), T(0.5)};
  int k = Lm<T>::dif(p, this->x.data(), 2, kN, 500, nullptr, this->info, nullptr, &this->probe,
                     Hook);
  ASSERT_GE(k, 1);
  EXPECT_EQ(T(k), this->info[5]);
  EXPECT_EQ(T(this->probe.nfev), this->info[7]);
  EXPECT_NEAR(5.0, p[0], 5 * tolP);
  EXPECT_NEAR(1.3, p[1], 1.3 * tolP);
  // Reasons 3 and 6 end a completed iteration; the others stop inside one,
  // whose hook call is counted too.
  const bool inside = this->info[6] != T(3) && this->info[6] != T(6);
  EXPECT_EQ((size_t)k + (inside ? 1 : 0), this->probe.hookEvals.size());
  T q[2] = {T(1), T(0.5)};
  k = Lm<T>::der(q, this->x.data(), 2, kN, 500, nullptr, this->info, nullptr, &this->probe);
  ASSERT_GE(k, 1);
  EXPECT_EQ(T(k), this->info[5]);
  EXPECT_EQ(T(this->probe.njac), this->info[8]);
  EXPECT_NEAR(5.0, q[0], 5 * tolP);
  EXPECT_NEAR(1.3, q[1], 1.3 * tolP);
}

// ------------------------------------------------------------------ damping limit

// Every point but the start is worse: f = 0 at p0 = 1 exactly, 2 elsewhere,
// against x = 1. With eps2 = eps3 = 0 only the damping limit can stop it.
void NeverBetter(double *p, double *hx, int, int n, void *) {
  for (int i = 0; i < n; i++) hx[i] = (p[0] == 1.0 && p[1] == 1.0) ? 0.0 : 2.0;
}
void NeverBetterF(float *p, float *hx, int, int n, void *) {
  for (int i = 0; i < n; i++) hx[i] = (p[0] == 1.0f && p[1] == 1.0f) ? 0.0f : 2.0f;
}

TEST(LevMarDampingLimit, ThirtiethRejectionGivesReason5) {
  double p[2] = {1, 1}, x[3] = {1, 1, 1}, info[LM_INFO_SZ];
  const double opts[5] = {1e-3, 1e-17, 0, 0, 1e-6};
  int k = dlevmar_dif(NeverBetter, p, x, 2, 3, 1000, opts, info, nullptr, nullptr, nullptr,
                      nullptr);
  EXPECT_EQ(29, k);
  EXPECT_EQ(5, info[6]);
  EXPECT_EQ(30, info[9]);  // thirty rejected systems
  EXPECT_EQ(1, info[8]);   // no new Jacobian while rejecting
  EXPECT_EQ(1, p[0]);
  EXPECT_EQ(1, p[1]);
  // With a step threshold the small-step test stops it long before.
  const double opts2[5] = {1e-3, 1e-17, 1e-8, 0, 1e-6};
  k = dlevmar_dif(NeverBetter, p, x, 2, 3, 1000, opts2, info, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(2, info[6]);
  EXPECT_LT(k, 29);
}

void OnesJac(double *, double *jac, int m, int n, void *) {
  for (int i = 0; i < n * m; i++) jac[i] = 1;
}

TEST(LevMarDampingLimit, DerStopsOnThirtiethRejectionWithinAnIteration) {
  double p[2] = {1, 1}, x[3] = {1, 1, 1}, info[LM_INFO_SZ];
  const double opts[4] = {1e-3, 1e-17, 0, 0};
  int k = dlevmar_der(NeverBetter, OnesJac, p, x, 2, 3, 1000, opts, info, nullptr, nullptr,
                      nullptr);
  EXPECT_EQ(0, k);
  EXPECT_EQ(5, info[6]);
  EXPECT_EQ(30, info[9]);
  EXPECT_EQ(1, info[8]);
  EXPECT_EQ(1, p[0]);
}

TEST(LevMarDampingLimit, SinglePrecisionDampingOverflowsFirst) {
  float p[2] = {1, 1}, x[3] = {1, 1, 1}, info[LM_INFO_SZ];
  const float opts[5] = {1e-3f, 1e-17f, 0, 0, 1e-6f};
  int k = slevmar_dif(NeverBetterF, p, x, 2, 3, 1000, opts, info, nullptr, nullptr, nullptr,
                      nullptr);
  // In single precision mu overflows long before nu does: the damped step
  // becomes exactly zero and the small-step test ends the run, every trial
  // rejected and p kept.
  EXPECT_EQ(2.0f, info[6]);
  EXPECT_LT(info[9], 30.0f);
  EXPECT_EQ(k + 1.0f, info[9]);
  EXPECT_EQ(1.0f, info[8]);
  EXPECT_EQ(1.0f, p[0]);
  EXPECT_EQ(1.0f, p[1]);
}

// ------------------------------------------------------------------ Jacobian refresh

// Linear model f = A p (n = m + 2) with a large initial damping: every step is
// accepted and small, so the run lasts long enough to see the recomputation.
struct LinearData {
  int m;
  int nfev = 0;
};
void LinearModel(double *p, double *hx, int m, int n, void *adata) {
  static_cast<LinearData *>(adata)->nfev++;
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int j = 0; j < m; j++) s += (std::cos(0.3 * i * j + i) + 2.0 * (i == j)) * p[j];
    hx[i] = s;
  }
}

TEST(LevMarJacobianRefresh, RecomputedAfterMaxOfMAndTenUpdates) {
  struct Case {
    int m, lastSingle;
  } cases[] = {{4, 10}, {12, 12}};
  for (const Case &c : cases) {
    const int n = c.m + 2;
    for (int itmax : {c.lastSingle, c.lastSingle + 1}) {
      std::vector<double> p(c.m, 0.0), x(n, 1.0), info(LM_INFO_SZ);
      for (int j = 0; j < c.m; j++) p[j] = 0.5 + j;
      const double opts[5] = {1e6, 1e-17, 1e-17, 1e-17, 1e-6};
      LinearData d{c.m};
      int k = dlevmar_dif(LinearModel, p.data(), x.data(), c.m, n, itmax, opts, info.data(),
                          nullptr, nullptr, &d, nullptr);
      ASSERT_EQ(itmax, k) << "m=" << c.m;
      EXPECT_EQ(3, info[6]);
      // Every step accepted: one trial per iteration.
      EXPECT_EQ(itmax, info[9]);
      EXPECT_EQ(itmax == c.lastSingle ? 1 : 2, info[8]) << "m=" << c.m << " itmax=" << itmax;
      EXPECT_EQ(1 + itmax + c.m * info[8], info[7]);
    }
  }
}

// ------------------------------------------------------------------ variants agree

TEST(LevMarVariants, SingleAndDoubleAgree) {
  Probe probe;
  gProbe = &probe;
  std::vector<double> x = ExpData<double>(5, 1.3);
  for (int i = 0; i < kN; i++) x[i] += 0.01 * std::sin(3.7 * i);  // a non-zero residual
  std::vector<float> xf(x.begin(), x.end());
  double p[2] = {1, 0.5}, info[LM_INFO_SZ];
  float pf[2] = {1, 0.5f}, infof[LM_INFO_SZ];
  ASSERT_GE(dlevmar_dif(ExpModel<double>, p, x.data(), 2, kN, 500, nullptr, info, nullptr,
                        nullptr, &probe, nullptr),
            0);
  const float optsf[5] = {1e-3f, 1e-17f, 1e-17f, 1e-17f, 1e-4f};  // step suited to float
  ASSERT_GE(slevmar_dif(ExpModel<float>, pf, xf.data(), 2, kN, 500, optsf, infof, nullptr,
                        nullptr, &probe, nullptr),
            0);
  EXPECT_NEAR(p[0], pf[0], 1e-5 * std::fabs(p[0]));
  EXPECT_NEAR(p[1], pf[1], 1e-5 * std::fabs(p[1]));
  double q[2] = {1, 0.5};
  ASSERT_GE(dlevmar_der(ExpModel<double>, ExpJac<double>, q, x.data(), 2, kN, 500, nullptr, info,
                        nullptr, nullptr, &probe),
            0);
  // The forward-difference Jacobian shifts a noisy minimum slightly.
  EXPECT_NEAR(p[0], q[0], 1e-5 * std::fabs(q[0]));
  EXPECT_NEAR(p[1], q[1], 1e-5 * std::fabs(q[1]));
  gProbe = nullptr;
}

TEST(LevMarVariants, LargeProblemUsesBlockedProductAndZeroTarget) {
  // n * m = 300 * 4 > 1024: the blocked normal equations. x = NULL fits f(p)
  // to zero: f = A p - c has its least-squares zero at the solution of A p = c
  // (n rows consistent by construction).
  struct Big {
    static void f(double *p, double *hx, int m, int n, void *) {
      const double ptrue[4] = {1.5, -2, 0.25, 3};
      for (int i = 0; i < n; i++) {
        double s = 0, c = 0;
        for (int j = 0; j < m; j++) {
          double a = std::sin(0.01 * i * (j + 1) + j);
          s += a * p[j];
          c += a * ptrue[j];
        }
        hx[i] = s - c;
      }
    }
  };
  double p[4] = {0.1, 0.1, 0.1, 0.1}, info[LM_INFO_SZ];
  int k = dlevmar_dif(Big::f, p, nullptr, 4, 300, 200, nullptr, info, nullptr, nullptr, nullptr,
                      nullptr);
  ASSERT_GE(k, 0);
  EXPECT_NEAR(1.5, p[0], 1e-8);
  EXPECT_NEAR(-2, p[1], 1e-8);
  EXPECT_NEAR(0.25, p[2], 1e-8);
  EXPECT_NEAR(3, p[3], 1e-8);
  double q[4] = {0.1, 0.1, 0.1, 0.1};
  struct BigJ {
    static void j(double *, double *jac, int m, int n, void *) {
      for (int i = 0; i < n; i++)
        for (int j = 0; j < m; j++) jac[i * m + j] = std::sin(0.01 * i * (j + 1) + j);
    }
  };
  ASSERT_GE(dlevmar_der(Big::f, BigJ::j, q, nullptr, 4, 300, 200, nullptr, info, nullptr, nullptr,
                        nullptr),
            0);
  for (int i = 0; i < 4; i++) EXPECT_NEAR(p[i], q[i], 1e-8);
}

TEST(LevMarVariants, CovarianceOfTheFit) {
  // At the minimum the covariance is inv(J^T J) E / (n - m) with J the
  // analytic Jacobian there (the solver's is the last iteration's).
  Probe probe;
  std::vector<double> x = ExpData<double>(5, 1.3);
  for (int i = 0; i < kN; i++) x[i] += 0.01 * std::sin(3.7 * i);
  double p[2] = {1, 0.5}, info[LM_INFO_SZ], C[4];
  ASSERT_GE(dlevmar_der(ExpModel<double>, ExpJac<double>, p, x.data(), 2, kN, 500, nullptr, info,
                        nullptr, C, &probe),
            0);
  double J[2 * kN], A[4] = {0, 0, 0, 0};
  ExpJac<double>(p, J, 2, kN, &probe);
  for (int i = 0; i < kN; i++)
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 2; b++) A[a * 2 + b] += J[i * 2 + a] * J[i * 2 + b];
  const double det = A[0] * A[3] - A[1] * A[2], s = info[1] / (kN - 2);
  const double ref[4] = {A[3] / det * s, -A[1] / det * s, -A[2] / det * s, A[0] / det * s};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(ref[i], C[i], 1e-6 * std::fabs(ref[i])) << i;
}

}  // namespace
