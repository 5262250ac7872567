// Drivers of the Levenberg-Marquardt solver: fits against SciPy, restarts
// through the solver seam, refusals, parameter scaling and the peak-fit
// helpers of the disparity.
#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "calibration/LevMarDrivers.h"
#include "support/full_teams.h"

namespace {

// ------------------------------------------------------------------ SciPy fits
// References from
//   least_squares(resid, p0, method='lm', xtol=1e-15, ftol=1e-15, gtol=1e-15)
// with resid = model(p) - data; E = 2 * result.cost.

void Rosenbrock(double *p, double *hx, int, int, void *) {
  hx[0] = 10 * (p[1] - p[0] * p[0]);
  hx[1] = p[0];
}

const int kLinN = 20, kLinM = 10;
double LinA(int i, int j) {
  return std::sin(0.7 * (i + 1) * (j + 1) + 0.3 * i) + (i == j ? 2.0 : 0.0) + 0.1 * std::cos(i - j);
}
void Linear(double *p, double *hx, int m, int n, void *) {
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int j = 0; j < m; j++) s += LinA(i, j) * p[j];
    hx[i] = s;
  }
}

double ExpDecay(double *p, double t) { return p[0] * std::exp(-p[1] * t) + p[2]; }
double Gauss(double *p, double t) {
  return p[0] * std::exp(-(t - p[1]) * (t - p[1]) / (2 * p[2] * p[2])) + p[3];
}

// Runs a LevMar_Demo fit in the documented order: scale, fit, de-scale.
double DemoFit(double (*model)(double *, double), const std::vector<double> &t,
               std::vector<double> &y, std::vector<double> &p) {
  const int m = (int)p.size();
  std::vector<double> scale(m), pDeNorm(p);
  LevMar_NormCost(p.data(), scale.data(), m);
  LevMarDemoData d{const_cast<double *>(t.data()), model, scale.data(), pDeNorm.data(), 1};
  double r = CalllevmarQV(p.data(), y.data(), m, (int)y.size(), -1, &d, 1e-15, LevMar_Demo,
                          nullptr);
  LevMar_DeNormCost(p.data(), scale.data(), m);
  return r;
}

TEST(CalllevmarQVScipy, ZeroResidualProblems) {
  // Rosenbrock: f = [10 (p1 - p0^2), p0] against [0, 1] from (-1.2, 1).
  double p[2] = {-1.2, 1}, x[2] = {0, 1};
  double r = CalllevmarQV(p, x, 2, 2, -1, nullptr, 1e-15, Rosenbrock, nullptr);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, 1e-10);
  EXPECT_NEAR(1.0, p[0], 1e-6);
  EXPECT_NEAR(1.0, p[1], 1e-6);

  // Exact 20 x 10 linear system (cond 4.1):
  //   i=np.arange(20)[:,None]; j=np.arange(10)[None,:]
  //   A=np.sin(0.7*(i+1)*(j+1)+0.3*i)+(i==j)*2.0+0.1*np.cos(i-j)
  //   pt=[(-1)**k*(k+1)*0.37+0.5 for k in range(10)]; x=A@pt; start ones
  // SciPy returns pt to the last digit and E = 3.9e-31.
  std::vector<double> pt(kLinM), q(kLinM, 1.0), xl(kLinN);
  for (int k = 0; k < kLinM; k++) pt[k] = (k % 2 ? -1 : 1) * (k + 1) * 0.37 + 0.5;
  Linear(pt.data(), xl.data(), kLinM, kLinN, nullptr);
  r = CalllevmarQV(q.data(), xl.data(), kLinM, kLinN, -1, nullptr, 1e-15, Linear, nullptr);
  EXPECT_GE(r, 0);
  EXPECT_LT(r, 1e-10);
  for (int k = 0; k < kLinM; k++) EXPECT_NEAR(pt[k], q[k], 1e-6 * std::fabs(pt[k])) << k;
}

TEST(CalllevmarQVScipy, NoisyProblems) {
  // Exponential decay, 1 % multiplicative noise:
  //   t=np.arange(40)*0.1; noise=0.01*np.sin(12.9898*np.arange(40)+0.5)
  //   y=(5*np.exp(-1.3*t)+0.7)*(1+noise); start [3, 0.5, 0]
  struct Case {
    const char *name;
    double (*model)(double *, double);
    std::vector<double> t, y, start, ref;
    double E;
  };
  std::vector<Case> cases;
  {
    Case c{"exp", ExpDecay, {}, {}, {3.0, 0.5, 0.0},
           {5.044895101779116, 1.313418409269401, 0.7038504457656455}, 0.004472016551619571};
    for (int i = 0; i < 40; i++) {
      double ti = 0.1 * i;
      c.t.push_back(ti);
      c.y.push_back((5 * std::exp(-1.3 * ti) + 0.7) * (1 + 0.01 * std::sin(12.9898 * i + 0.5)));
    }
    cases.push_back(c);
  }
  {
    // One Gaussian peak, noise 1 % of its height:
    //   t=np.arange(50.); noise=0.01*np.sin(78.233*np.arange(50)+0.1)
    //   y=4*np.exp(-(t-23.3)**2/(2*3.1**2))+0.5+4*noise; start [3, 21, 4, 0]
    Case c{"gauss", Gauss, {}, {}, {3.0, 21.0, 4.0, 0.0},
           {3.9996446605316818, 23.300000000019587, 3.0994493949046644, 0.5005024589935344},
           0.04060174806488298};
    for (int i = 0; i < 50; i++) {
      double ti = i;
      c.t.push_back(ti);
      c.y.push_back(4 * std::exp(-(ti - 23.3) * (ti - 23.3) / (2 * 3.1 * 3.1)) + 0.5 +
                    0.04 * std::sin(78.233 * i + 0.1));
    }
    cases.push_back(c);
  }
  for (Case &c : cases) {
    std::vector<double> p = c.start;
    double r = DemoFit(c.model, c.t, c.y, p);
    const int n = (int)c.y.size();
    EXPECT_NEAR(c.E, r * r * n, 1e-9 * c.E) << c.name;
    for (size_t k = 0; k < p.size(); k++)
      EXPECT_NEAR(c.ref[k], p[k], 1e-5 * std::fabs(c.ref[k])) << c.name << " " << k;
  }
}

// ------------------------------------------------------------------ restarts

struct Script {
  std::vector<int> reasons;
  std::vector<std::array<double, 5>> opts;
  std::vector<int> itmax;
  size_t next = 0;
};
Script *gScript = nullptr;

// Stands in for the solver: reports the next scripted reason with E = 4 n
// (RMS 2) and moves p[0] by one, so continuation from the last p shows.
int FakeSolver(fptrLevMarFun, double *p, double *, int, int n, int itmax, const double *opts,
               double *info, double *, double *, void *, fptrOptimHook) {
  Script &s = *gScript;
  s.opts.push_back({opts[0], opts[1], opts[2], opts[3], opts[4]});
  s.itmax.push_back(itmax);
  int r = s.reasons[s.next < s.reasons.size() ? s.next : s.reasons.size() - 1];
  s.next++;
  p[0] += 1;
  info[1] = 4.0 * n;
  info[6] = r;
  return (r == 4 || r == 7) ? -1 : 3;
}

class RestartSeam : public ::testing::Test {
 protected:
  Script script;
  void SetUp() override {
    gScript = &script;
    CalllevmarQV_SetSolver_ForTest(FakeSolver);
  }
  void TearDown() override {
    CalllevmarQV_SetSolver_ForTest(nullptr);
    gScript = nullptr;
  }
  double Run(int itmax = 50) {
    double p[1] = {0}, x[3] = {0, 0, 0};
    const size_t before = script.next;
    double r = CalllevmarQV(p, x, 1, 3, itmax, nullptr, 1e-7, Rosenbrock, nullptr);
    EXPECT_EQ((double)(script.next - before), p[0]);  // each run continued from the last p
    return r;
  }
};

TEST_F(RestartSeam, StallsRestartWithLargerDamping) {
  script.reasons = {5, 5, 5, 2};
  EXPECT_DOUBLE_EQ(2.0, Run());
  ASSERT_EQ(4u, script.opts.size());
  const double taus[4] = {1e-3, 1e-2, 1e-1, 1};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(taus[i], script.opts[i][0], 1e-12 * taus[i]);
  // The shared options: eps1 1e-17, eps2 tol, eps3 tol^2, forward step 1e-6.
  EXPECT_EQ(1e-17, script.opts[0][1]);
  EXPECT_EQ(1e-7, script.opts[0][2]);
  EXPECT_EQ(1e-7 * 1e-7, script.opts[0][3]);
  EXPECT_EQ(1e-6, script.opts[0][4]);
}

TEST_F(RestartSeam, AtMostEightRunsThenPositiveRms) {
  script.reasons = {4};
  EXPECT_DOUBLE_EQ(2.0, Run());  // positive although the last run returned -1
  EXPECT_EQ(8u, script.opts.size());
  EXPECT_NEAR(1e4, script.opts[7][0], 1e-8);
}

TEST_F(RestartSeam, AbortIsNegativeAndNotRetried) {
  script.reasons = {5, 7};
  EXPECT_DOUBLE_EQ(-2.0, Run());
  EXPECT_EQ(2u, script.opts.size());
}

TEST_F(RestartSeam, IterationLimitPassedOn) {
  script.reasons = {1};
  Run(-1);
  Run(0);
  Run(17);
  ASSERT_EQ(3u, script.itmax.size());
  EXPECT_EQ(2000, script.itmax[0]);
  EXPECT_EQ(0, script.itmax[1]);
  EXPECT_EQ(17, script.itmax[2]);
}

// ------------------------------------------------------------------ real solver outcomes

int StopAtOnce(int, double) { return -1; }

TEST(CalllevmarQVOutcome, HookStopGivesMinusRmsAtStart) {
  double p[2] = {-1.2, 1}, x[2] = {0, 1};
  double r = CalllevmarQV(p, x, 2, 2, -1, nullptr, 1e-15, Rosenbrock, StopAtOnce);
  // E at the start: (10 (1 - 1.44))^2 + (-1.2 - 1)^2 = 19.36 + 4.84.
  EXPECT_NEAR(-std::sqrt((19.36 + 4.84) / 2), r, 1e-12);
  EXPECT_EQ(-1.2, p[0]);
  EXPECT_EQ(LEVMAR_FIT_DONE, CalllevmarQV_Refusal());
}

struct CountCalls {
  int n = 0;
};
void CountingRosen(double *p, double *hx, int m, int n, void *adata) {
  static_cast<CountCalls *>(adata)->n++;
  for (int i = 0; i < n; i++) hx[i] = 0;
  Rosenbrock(p, hx, m, n, nullptr);
}

TEST(CalllevmarQVOutcome, RefusalGivesPositiveRmsAtStartAndAFlag) {
  // Three parameters, two measurements: the solver refuses; one evaluation
  // gives the RMS at the untouched start.
  double p[3] = {-1.2, 1, 9}, x[2] = {0, 1};
  CountCalls calls;
  double r = CalllevmarQV(p, x, 3, 2, -1, &calls, 1e-15, CountingRosen, nullptr);
  EXPECT_NEAR(std::sqrt((19.36 + 4.84) / 2), r, 1e-12);
  EXPECT_EQ(1, calls.n);
  EXPECT_EQ(-1.2, p[0]);
  EXPECT_EQ(9, p[2]);
  EXPECT_EQ(LEVMAR_REFUSED_SIZE, CalllevmarQV_Refusal());

  // No memory for the solver's work area.
  double q[2] = {-1.2, 1};
  calls.n = 0;
  LevMarFailAllocAfter_ForTest(1);
  r = CalllevmarQV(q, x, 2, 2, -1, &calls, 1e-15, CountingRosen, nullptr);
  LevMarFailAllocAfter_ForTest(0);
  EXPECT_NEAR(std::sqrt((19.36 + 4.84) / 2), r, 1e-12);
  EXPECT_EQ(1, calls.n);
  EXPECT_EQ(LEVMAR_REFUSED_MEMORY, CalllevmarQV_Refusal());

  // A later successful fit clears the flag.
  CalllevmarQV(q, x, 2, 2, -1, nullptr, 1e-15, Rosenbrock, nullptr);
  EXPECT_EQ(LEVMAR_FIT_DONE, CalllevmarQV_Refusal());
}

// A model that fails on chosen evaluations: Rosenbrock in double, an
// exponential decay in float (with its Jacobian).
struct Faulty {
  int calls = 0;
  int first = 0, last = 0;  // evaluations first..last give NaN (last 0: forever)
  bool jacNan = false;      // float: the Jacobian function gives NaN
};
bool FaultNow(Faulty *f) {
  ++f->calls;
  return f->first > 0 && f->calls >= f->first && (f->last == 0 || f->calls <= f->last);
}
void FaultyRosen(double *p, double *hx, int m, int n, void *adata) {
  Rosenbrock(p, hx, m, n, nullptr);
  if (FaultNow(static_cast<Faulty *>(adata))) hx[0] = NAN;
}
void FaultyExpF(float *p, float *hx, int, int n, void *adata) {
  const bool bad = FaultNow(static_cast<Faulty *>(adata));
  for (int i = 0; i < n; i++) hx[i] = bad ? NAN : p[0] * std::exp(-p[1] * 0.25f * i);
}
void FaultyExpJacF(float *p, float *jac, int m, int n, void *adata) {
  const bool bad = static_cast<Faulty *>(adata)->jacNan;
  for (int i = 0; i < n; i++) {
    const float e = std::exp(-p[1] * 0.25f * i);
    jac[i * m] = bad ? NAN : e;
    jac[i * m + 1] = bad ? NAN : -p[0] * 0.25f * i * e;
  }
}
int gStopAtIteration = -1;
int StopAt(int k, double) { return k == gStopAtIteration ? -1 : 0; }

// Every way a fit can end early gives a negative result, so a caller's
// r < 0 never reads a failure as a finished fit; only a fit that ran gives
// the positive RMS at the point returned. Double precision: evaluation 1 is
// the start, 2 and 3 the forward-difference Jacobian, then the trials.
TEST(CalllevmarQVOutcome, FailuresAndStopsAreNegative) {
  struct Case {
    const char *name;
    int first, last, stopAt;
    bool finished;       // a normal end: positive RMS
    bool finiteAtPoint;  // the negated RMS is the one at the point returned
  };
  const Case cases[] = {
      {"runs_to_the_minimum", 0, 0, -1, true, true},
      {"nan_at_the_start", 1, 0, -1, false, false},
      {"nan_at_the_start_only", 1, 1, -1, false, false},
      {"nan_in_the_jacobian", 2, 3, -1, false, true},
      {"nan_after_some_steps", 8, 0, -1, false, true},
      {"hook_stop", 0, 0, 2, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Faulty f;
    f.first = c.first;
    f.last = c.last;
    gStopAtIteration = c.stopAt;
    double p[2] = {-1.2, 1}, x[2] = {0, 1};
    const double r = CalllevmarQV(p, x, 2, 2, -1, &f, 1e-15, FaultyRosen, StopAt);
    gStopAtIteration = -1;
    EXPECT_EQ(LEVMAR_FIT_DONE, CalllevmarQV_Refusal());
    double hx[2];
    Rosenbrock(p, hx, 2, 2, nullptr);
    const double rmsAtP = std::sqrt(((hx[0] - x[0]) * (hx[0] - x[0]) +
                                     (hx[1] - x[1]) * (hx[1] - x[1])) / 2);
    if (c.finished) {
      EXPECT_GE(r, 0);
      EXPECT_NEAR(1.0, p[0], 1e-6);
      continue;
    }
    EXPECT_LT(r, 0);  // also false for NaN
    if (c.finiteAtPoint)
      EXPECT_NEAR(-rmsAtP, r, 1e-12 * rmsAtP);
    else
      EXPECT_EQ(-HUGE_VAL, r);
  }
}

TEST(CalllevmarJacQV, FailuresAreNegative) {
  struct Case {
    const char *name;
    int first, last;
    bool jacNan;
  };
  const Case cases[] = {
      {"nan_at_the_start", 1, 0, false},
      {"nan_in_the_jacobian", 0, 0, true},
      {"nan_after_some_steps", 3, 0, false},
  };
  const int n = 10;
  float x[n];
  for (int i = 0; i < n; i++) x[i] = 5 * std::exp(-1.3f * 0.25f * i) + (i % 2 ? 0.01f : -0.01f);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Faulty f;
    f.first = c.first;
    f.last = c.last;
    f.jacNan = c.jacNan;
    float p[2] = {1, 0.5f};
    const float r = CalllevmarJacQV(p, x, 2, n, -1, 3, 1e-10f, 0, &f, FaultyExpF, FaultyExpJacF);
    EXPECT_LT(r, 0.0f);
  }
}

// ------------------------------------------------------------------ scaling

TEST(NormCost, TableAndRoundTrip) {
  double p[7] = {10, -20, 0.05, 0, 1, 5, 0.1};
  double scale[7];
  LevMar_NormCost(p, scale, 7);
  const double es[7] = {10, -20, 0.1, 0.1, 1, 1, 1};  // bounds 5 and 0.1 are strict
  const double ep[7] = {1, 1, 0.5, 0, 1, 5, 0.1};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(es[i], scale[i]) << i;
    EXPECT_DOUBLE_EQ(ep[i], p[i]) << i;
  }
  LevMar_DeNormCost(p, scale, 7);
  const double back[7] = {10, -20, 0.05, 0, 1, 5, 0.1};
  for (int i = 0; i < 7; i++) EXPECT_DOUBLE_EQ(back[i], p[i]) << i;
}

// ------------------------------------------------------------------ peak model

TEST(GaussianScalin, FlatTopTailsAndCircularAxis) {
  struct Case {
    double p[6];
    double x, expect;
  } cases[] = {
      {{10, 2, 1, 1, 5, 20}, 10.5, 3.0},                         // flat top
      {{10, 2, 1, 1, 5, 20}, 9.0, 3.0},                          // -w < t <= w: t = -1 excluded
      {{10, 2, 1, 1, 5, 20}, 13.5, 1 + 2 * std::exp(-2.0)},      // u = 2.5 / 5
      {{10, 2, 1, 1, 5, 20}, 6.5, 1 + 2 * std::exp(-2.0)},       // symmetric tail
      {{2, 2, 1, 0, 1, 20}, 19, 1 + 2 * std::exp(-8.0 * 9)},    // shorter arc: t = -3
      {{18, 2, 1, 0, 1, 20}, 1, 1 + 2 * std::exp(-8.0 * 9)},    // wrap the other way: t = 3
      {{10, 2, 1, 1, 0, 20}, 12.0, 1 + 2 * std::exp(-8.0)},      // width 0: u unscaled
      {{0.2, 2, 1, 0, 1, 20}, 1.0, 3.0},                         // position below 1 clamps to 1
  };
  for (const Case &c : cases) {
    double p[6];
    for (int i = 0; i < 6; i++) p[i] = c.p[i];
    EXPECT_NEAR(c.expect, dGaussianScalin(p, c.x), 1e-15) << c.p[0] << " " << c.x;
  }
  // The flat top at t = -w is a tail point: t <= -w gives u = 0.
  double p[6] = {10, 2, 1, 1, 5, 20};
  EXPECT_DOUBLE_EQ(3.0, dGaussianScalin(p, 9.0));
}

// ------------------------------------------------------------------ demo helpers

double Poly(double *p, double t) { return p[0] * t - p[1] * t * t + std::sin(3 * t) + p[2]; }

TEST(LevMarDemo, DescalesOnceAndMatchesSerialForAnyTeam) {
  const int n = 37;
  std::vector<double> t(n);
  for (int i = 0; i < n; i++) t[i] = 0.1 * i;
  double scale[2] = {10, 0.1};
  double pDeNorm[3] = {0, 0, 0.25};  // the third is fixed, filled by the caller
  LevMarDemoData d{t.data(), Poly, scale, pDeNorm, 1};
  double p[2] = {0.08, 5};
  std::vector<double> hx1(n);
  FullTeams teams;
  omp_set_num_threads(1);
  LevMar_Demo(p, hx1.data(), 2, n, &d);
  EXPECT_DOUBLE_EQ(0.8, pDeNorm[0]);
  EXPECT_DOUBLE_EQ(0.5, pDeNorm[1]);
  EXPECT_EQ(0.25, pDeNorm[2]);
  double pv[3] = {0.8, 0.5, 0.25};
  for (int i = 0; i < n; i++) EXPECT_EQ(Poly(pv, t[i]), hx1[i]) << i;
  for (int threads : {3, 8}) {
    std::vector<double> hx(n);
    omp_set_num_threads(threads);
    ParTeamNowLargestForTest();
    LevMar_Demo(p, hx.data(), 2, n, &d);
    ASSERT_EQ(threads, ParTeamNowLargestForTest());
    for (int i = 0; i < n; i++) EXPECT_EQ(hx1[i], hx[i]) << i << " on " << threads;
  }
  // Without scaling p is used as it is.
  d.flagNorm = 0;
  double praw[3] = {1, 2, 3};
  LevMar_Demo(praw, hx1.data(), 3, n, &d);
  EXPECT_EQ(Poly(praw, t[5]), hx1[5]);
}

TEST(LevMarCCDemo, PearsonAgainstNumpyAndDegenerateData) {
  const int n = 25;
  std::vector<double> t(n), y(n);
  for (int i = 0; i < n; i++) {
    t[i] = 0.1 * i;
    y[i] = std::sin(3 * t[i]) + 0.3 * std::cos(0.37 * i * i);
  }
  LevMarDemoData d{t.data(), Poly, nullptr, nullptr, 0};
  double p[3] = {0.8, 0.5, 0};
  // i=np.arange(25); xv=0.1*i; y=np.sin(3*xv)+0.3*np.cos(0.37*i*i)
  // b=0.8*xv-0.5*xv**2+np.sin(3*xv); np.corrcoef(y,b)[0,1]
  EXPECT_NEAR(0.8294733978226825, LevMarCC_Demo(p, y.data(), 3, n, &d), 1e-12);

  std::vector<double> exact(n), neg(n), flat(n, 2.5);
  for (int i = 0; i < n; i++) {
    exact[i] = Poly(p, t[i]);
    neg[i] = 3 - 2 * exact[i];
  }
  EXPECT_NEAR(1.0, LevMarCC_Demo(p, exact.data(), 3, n, &d), 1e-12);
  EXPECT_NEAR(-1.0, LevMarCC_Demo(p, neg.data(), 3, n, &d), 1e-12);
  EXPECT_EQ(0.0, LevMarCC_Demo(p, flat.data(), 3, n, &d));  // constant samples
  double zero[3] = {0, 0, 0};
  struct Const {
    static double f(double *, double) { return 0.1; }
  };
  LevMarDemoData dc{t.data(), Const::f, nullptr, nullptr, 0};
  EXPECT_EQ(0.0, LevMarCC_Demo(zero, y.data(), 3, n, &dc));  // constant model
  EXPECT_EQ(0.0, LevMarCC_Demo(p, y.data(), 3, 0, &d));
}

TEST(LevMarDemo, ErrorFunctionHookAndBufferSize) {
  double t[3] = {0, 1, 2}, y[3] = {1, 1, 1};
  struct Line {
    static double f(double *p, double x) { return p[0] + p[1] * x; }
  };
  LevMarDemoData d{t, Line::f, nullptr, nullptr, 0};
  double p[2] = {1, 1};  // residuals 0, 1, 2
  EXPECT_DOUBLE_EQ(std::sqrt(5.0 / 3.0), LevMarErrFun_Demo(p, y, 2, 3, &d));
  EXPECT_EQ(0.0, LevMarErrFun_Demo(p, y, 2, 0, &d));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, LeVMarOutFunDemo(7, 0.5));
  EXPECT_EQ("LeVMarOutFunDemo: 7 0.500000\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(29L, levMarBufferSize(3));
  EXPECT_EQ(2L, levMarBufferSize(0));
  EXPECT_EQ(100000L * 100000L + 600002L, levMarBufferSize(100000));  // no int overflow
}

// ------------------------------------------------------------------ float driver

void ExpF(float *p, float *hx, int, int n, void *) {
  for (int i = 0; i < n; i++) hx[i] = p[0] * std::exp(-p[1] * 0.25f * i);
}
void ExpJacF(float *p, float *jac, int m, int n, void *) {
  for (int i = 0; i < n; i++) {
    float e = std::exp(-p[1] * 0.25f * i);
    jac[i * m] = e;
    jac[i * m + 1] = -p[0] * 0.25f * i * e;
  }
}

TEST(CalllevmarJacQV, FitsExactZeroOnSmallErrorAndRefuses) {
  const int n = 10;
  float x[n];
  for (int i = 0; i < n; i++) x[i] = 5 * std::exp(-1.3f * 0.25f * i) + (i % 2 ? 0.01f : -0.01f);
  float p[2] = {1, 0.5f};
  float r = CalllevmarJacQV(p, x, 2, n, -1, 3, 1e-10f, 0, nullptr, ExpF, ExpJacF);
  EXPECT_NEAR(0.01f, r, 2e-3f);
  EXPECT_NEAR(5.0f, p[0], 0.05f);
  EXPECT_NEAR(1.3f, p[1], 0.02f);
  // eps3 above the error reached: reason 6, result exactly 0.
  float q[2] = {1, 0.5f};
  EXPECT_EQ(0.0f, CalllevmarJacQV(q, x, 2, n, -1, 0, 1e-10f, 1.0f, nullptr, ExpF, ExpJacF));
  // Refusal: more parameters than measurements.
  float s[2] = {1, 0.5f};
  r = CalllevmarJacQV(s, x, 2, 1, -1, 0, 1e-10f, 0, nullptr, ExpF, ExpJacF);
  EXPECT_NEAR(3.99f, r, 1e-5f);  // |4.99 - 1| at the start
  EXPECT_EQ(LEVMAR_REFUSED_SIZE, CalllevmarQV_Refusal());
}

}  // namespace
