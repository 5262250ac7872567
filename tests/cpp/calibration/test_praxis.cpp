// PRAXIS, Brent's principal-axis minimiser, and its singular value
// decomposition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "calibration/optim_testfuns.h"
#include "calibration/praxis.h"
#include "calibration/praxis_internal.h"

using namespace optim_test;

namespace {

// Fixes the seed of callPraxisQV for one test and restores the clock after.
struct FixedSeed {
  explicit FixedSeed(unsigned long long s) { praxisFixSeed(1, s); }
  ~FixedSeed() { praxisFixSeed(0, 0); }
};

// ---------------------------------------------------------------- minima

struct PraxisCase {
  const char *name;
  double (*f)(double *);
  std::vector<double> start;
  std::vector<double> minimiser;  // empty: only the value is known
  double fStar;                   // published minimum value
  double t0;
};
void PrintTo(const PraxisCase &c, std::ostream *os) { *os << c.name; }

class PraxisMinimum : public ::testing::TestWithParam<PraxisCase> {};

// Minimisers within 1e-6; minimum values within 1e-6 relative (absolute for
// a zero minimum).
TEST_P(PraxisMinimum, ReachesThePublishedMinimum) {
  const PraxisCase &c = GetParam();
  gDim = (int)c.start.size();
  gCoupled = true;
  FixedSeed seed(20240611);
  resetCounters();
  std::vector<double> a = c.start;
  const double f = callPraxisQV((int)a.size(), a.data(), c.f, nullptr, c.t0, 1.0);
  ASSERT_GE(f, 0.0);
  if (c.fStar == 0.0)
    EXPECT_LT(f, 1e-12);
  else
    EXPECT_NEAR(f, c.fStar, 1e-6 * c.fStar);
  for (size_t i = 0; i < c.minimiser.size(); ++i)
    EXPECT_NEAR(a[i], c.minimiser[i], 1e-6) << "i=" << i;
  // The value returned is the value at the point returned and the best seen.
  std::vector<double> b = a;
  EXPECT_EQ(f, c.f(b.data() - 1));
  EXPECT_EQ(f, gBest);
}

std::vector<double> shiftedMinimiser(int n) {
  std::vector<double> m(n);
  for (int i = 0; i < n; ++i) m[i] = shiftCentre(i + 1);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Functions, PraxisMinimum,
    ::testing::Values(
        PraxisCase{"Rosenbrock", rosenbrock, {-1.2, 1.0}, {1.0, 1.0}, 0.0, 1e-10},
        PraxisCase{"ShiftedQuadratic10", shiftedQuadratic, std::vector<double>(10, 2.0),
                   shiftedMinimiser(10), 0.0, 1e-10},
        PraxisCase{"Watson6", watson6, std::vector<double>(6, 0.0), {}, 2.2876700535523946e-3,
                   1e-8},
        PraxisCase{"Chebyquad8", chebyquad8, {1 / 9., 2 / 9., 3 / 9., 4 / 9., 5 / 9., 6 / 9.,
                                              7 / 9., 8 / 9.},
                   {}, 3.516873725678402e-3, 1e-8},
        PraxisCase{"Hilbert4", hilbert4, std::vector<double>(4, 1.0), {0, 0, 0, 0}, 0.0, 1e-10}),
    [](const ::testing::TestParamInfo<PraxisCase> &i) { return std::string(i.param.name); });

double parabola1(double *x) { return counted((x[1] - 3.0) * (x[1] - 3.0) + 1.0); }

// With one parameter there is no sweep over further directions: the method
// must still end by its stopping test, long before the evaluation budget.
TEST(PraxisOneParameter, StopsByTheStoppingTest) {
  FixedSeed seed(1);
  resetCounters();
  double a = -4.0;
  const double f = callPraxisQV(1, &a, parabola1, nullptr, 1e-10, 1.0);
  EXPECT_NEAR(a, 3.0, 1e-6);
  EXPECT_NEAR(f, 1.0, 1e-12);
  EXPECT_LT(gCalls, 1000);
}

// ---------------------------------------------------------------- randomness

// Same seed, same run bit for bit; the standard library's generator is not
// touched (the same rand() sequence before and after).
TEST(PraxisRandom, ReproducibleAndLeavesRandAlone) {
  std::vector<double> runs[2];
  double values[2];
  long calls[2];
  std::srand(77);
  const int r1 = std::rand(), r2 = std::rand();
  std::srand(77);
  for (int k = 0; k < 2; ++k) {
    FixedSeed seed(4242);
    resetCounters();
    runs[k] = {-1.2, 1.0};
    values[k] = callPraxisQV(2, runs[k].data(), rosenbrock, nullptr, 1e-10, 1.0);
    calls[k] = gCalls;
  }
  EXPECT_EQ(std::rand(), r1);
  EXPECT_EQ(std::rand(), r2);
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), 2 * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&values[0], &values[1], sizeof(double)), 0);
  EXPECT_EQ(calls[0], calls[1]);
}

// The random steps are uniform on [0, 1) and follow the seed.
TEST(PraxisRandom, UniformOnUnitInterval) {
  praxisSeedRandom(99);
  const int n = 100000;
  double sum = 0.0, lo = 1.0, hi = 0.0;
  std::vector<double> first;
  for (int i = 0; i < n; ++i) {
    const double r = RANDOM();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    if (i < 8) first.push_back(r);
    sum += r;
    lo = std::fmin(lo, r);
    hi = std::fmax(hi, r);
  }
  EXPECT_NEAR(sum / n, 0.5, 0.005);  // 5 standard deviations of the mean
  EXPECT_LT(lo, 1e-3);
  EXPECT_GT(hi, 1.0 - 1e-3);
  praxisSeedRandom(99);
  for (double r : first) EXPECT_EQ(RANDOM(), r);
}

// ---------------------------------------------------------------- hook

int gHookCalls = 0;
int gStopAtCall = 0;
std::vector<int> gHookCounts;
std::vector<long> gCallsAtHook;
int recordingHook(int count, double) {
  ++gHookCalls;
  gHookCounts.push_back(count);
  gCallsAtHook.push_back(gCalls);
  return gHookCalls == gStopAtCall ? -1 : 0;
}

TEST(PraxisHook, NegativeResultStopsWithMinusTheBestValue) {
  gDim = 10;
  gCoupled = true;
  FixedSeed seed(5);
  resetCounters();
  gHookCalls = 0;
  gStopAtCall = 2;
  gHookCounts.clear();
  gCallsAtHook.clear();
  std::vector<double> a(10, 2.0);
  const double r = callPraxisQV(10, a.data(), shiftedQuadratic, recordingHook, 1e-10, 1.0);
  EXPECT_EQ(gHookCalls, 2);
  EXPECT_LT(r, 0.0);
  EXPECT_EQ(-r, gBest);
  EXPECT_EQ(-r, shiftedQuadratic(a.data() - 1));
  // The hook's count is the number of evaluations made so far.
  for (size_t k = 0; k < gHookCounts.size(); ++k) EXPECT_EQ(gHookCounts[k], gCallsAtHook[k]);
}

TEST(PraxisHook, CalledOnceMoreAtTheEnd) {
  FixedSeed seed(5);
  resetCounters();
  gHookCalls = 0;
  gStopAtCall = 0;
  gHookCounts.clear();
  gCallsAtHook.clear();
  std::vector<double> a = {-1.2, 1.0};
  const double r = callPraxisQV(2, a.data(), rosenbrock, recordingHook, 1e-10, 1.0);
  EXPECT_GE(r, 0.0);
  ASSERT_FALSE(gHookCounts.empty());
  EXPECT_EQ(gHookCounts.back(), gCalls);  // the final call sees every evaluation
}

// ---------------------------------------------------------------- NaN and budget

double alwaysNan(double *) { return counted(NAN); }

int gFiniteCalls = 0;
double finiteThenNan(double *x) {
  // Finite for the first evaluations, then NaN everywhere.
  ++gCalls;
  if (gCalls > gFiniteCalls) return NAN;
  const double v = (x[1] - 1.0) * (x[1] - 1.0) + 2.0 * (x[2] + 0.5) * (x[2] + 0.5);
  if (v < gBest) gBest = v;
  return v;
}

double unboundedPlane(double *x) { return counted(-x[1] - 2.0 * x[2]); }

// Finite for the first evaluations, then gBadValue everywhere.
double gBadValue = NAN;
double finiteThenBad(double *x) {
  ++gCalls;
  if (gCalls > gFiniteCalls) return gBadValue;
  const double v = (x[1] - 1.0) * (x[1] - 1.0) + 2.0 * (x[2] + 0.5) * (x[2] + 0.5);
  if (v < gBest) gBest = v;
  return v;
}

TEST(PraxisNan, NanStartReturnsNanAndKeepsThePoint) {
  FixedSeed seed(3);
  resetCounters();
  std::vector<double> a = {0.5, -0.25};
  const double r = callPraxisQV(2, a.data(), alwaysNan, nullptr, 1e-8, 1.0);
  EXPECT_TRUE(std::isnan(r));
  EXPECT_EQ(a[0], 0.5);
  EXPECT_EQ(a[1], -0.25);
  EXPECT_EQ(gCalls, 1);
}

class PraxisNanAfter : public ::testing::TestWithParam<int> {};

// The objective turns NaN after some evaluations: the method ends and hands
// back the best finite value met, with its point.
TEST_P(PraxisNanAfter, ReturnsTheBestFiniteValue) {
  FixedSeed seed(3);
  resetCounters();
  gFiniteCalls = GetParam();
  std::vector<double> a = {4.0, 3.0};
  const double r = callPraxisQV(2, a.data(), finiteThenNan, nullptr, 1e-8, 1.0);
  EXPECT_TRUE(std::isfinite(r));
  EXPECT_EQ(r, gBest);
  const double atPoint = (a[0] - 1.0) * (a[0] - 1.0) + 2.0 * (a[1] + 0.5) * (a[1] + 0.5);
  EXPECT_EQ(r, atPoint);
  EXPECT_LE(gCalls, 200000);
}
INSTANTIATE_TEST_SUITE_P(Evaluations, PraxisNanAfter, ::testing::Values(1, 2, 7, 30, 200));

// A function without a minimum never passes the stopping test: the budget of
// 100000 evaluations per parameter ends it, with the best value met.
TEST(PraxisNan, EvaluationBudgetEndsARunThatCannotConverge) {
  FixedSeed seed(3);
  resetCounters();
  std::vector<double> a = {0.0, 0.0};
  const double r = callPraxisQV(2, a.data(), unboundedPlane, nullptr, 1e-8, 5.0);
  EXPECT_EQ(gCalls, 200000);
  EXPECT_EQ(r, gBest);
  EXPECT_EQ(r, -a[0] - 2.0 * a[1]);
}

// ---------------------------------------------------------------- errors

double gNested = 0.0;
double nestingObjective(double *x) {
  double b = 1.0;
  gNested = callPraxisQV(1, &b, parabola1, nullptr, 1e-6, 1.0);
  return (x[1] - 2.0) * (x[1] - 2.0) + (x[2] + 1.0) * (x[2] + 1.0);
}

TEST(PraxisErrors, BadArgumentsAndNestedRunsGiveMinusOne) {
  double a[2] = {1.0, 2.0};
  EXPECT_EQ(callPraxisQV(0, a, parabola1, nullptr, 1e-6, 1.0), -1.0);
  EXPECT_EQ(callPraxisQV(1, nullptr, parabola1, nullptr, 1e-6, 1.0), -1.0);
  EXPECT_EQ(callPraxisQV(1, a, nullptr, nullptr, 1e-6, 1.0), -1.0);
  EXPECT_EQ(a[0], 1.0);

  FixedSeed seed(8);
  gNested = 0.0;
  const double r = callPraxisQV(2, a, nestingObjective, nullptr, 1e-10, 1.0);
  EXPECT_EQ(gNested, -1.0);
  EXPECT_NEAR(a[0], 2.0, 1e-6);
  EXPECT_NEAR(a[1], -1.0, 1e-6);
  EXPECT_LT(r, 1e-12);
}

int gInnerFailure = -1;
double nestingRecorder(double *x) {
  double b = 1.0;
  callPraxisQV(1, &b, parabola1, nullptr, 1e-6, 1.0);
  gInnerFailure = callPraxisQV_Failure();
  return (x[1] - 2.0) * (x[1] - 2.0) + (x[2] + 1.0) * (x[2] + 1.0);
}
int stopAtOnce(int, double) { return -1; }

// The query tells every ending apart, whatever the value returned: a stop
// by the objective's NaN keeps returning the best finite value (or NaN
// without one) but is a failure; a stop by the hook and the evaluation
// budget are not.
TEST(PraxisEnding, QueryTellsRefusalsFailuresAndStopsApart) {
  struct Case {
    const char *name;
    int (*run)(double *result);
    int expected;
  };
  const Case cases[] = {
      {"finished",
       [](double *r) {
         std::vector<double> a = {-1.2, 1.0};
         *r = callPraxisQV(2, a.data(), rosenbrock, nullptr, 1e-10, 1.0);
         return callPraxisQV_Failure();
       },
       OPTIM_DONE},
      {"hook_stop",
       [](double *r) {
         std::vector<double> a = {-1.2, 1.0};
         *r = callPraxisQV(2, a.data(), rosenbrock, stopAtOnce, 1e-10, 1.0);
         EXPECT_LT(*r, 0.0);
         return callPraxisQV_Failure();
       },
       OPTIM_DONE},
      {"evaluation_budget",
       [](double *r) {
         std::vector<double> a = {0.0, 0.0};
         *r = callPraxisQV(2, a.data(), unboundedPlane, nullptr, 1e-8, 5.0);
         return callPraxisQV_Failure();
       },
       OPTIM_DONE},
      {"bad_arguments",
       [](double *r) {
         *r = callPraxisQV(1, nullptr, parabola1, nullptr, 1e-6, 1.0);
         return callPraxisQV_Failure();
       },
       OPTIM_REFUSED_ARGS},
      {"nested",
       [](double *r) {
         double a[2] = {1.0, 2.0};
         gInnerFailure = -1;
         *r = callPraxisQV(2, a, nestingRecorder, nullptr, 1e-10, 1.0);
         EXPECT_EQ(OPTIM_DONE, callPraxisQV_Failure());  // the outer run went on
         return gInnerFailure;
       },
       OPTIM_REFUSED_NESTED},
      {"memory",
       [](double *r) {
         double a[2] = {-1.2, 1.0};
         PowellFailAllocAfter_ForTest(3);
         *r = callPraxisQV(2, a, rosenbrock, nullptr, 1e-6, 1.0);
         PowellFailAllocAfter_ForTest(0);
         EXPECT_EQ(*r, -1.0);
         return callPraxisQV_Failure();
       },
       OPTIM_FAILED_MEMORY},
      {"nan_start",
       [](double *r) {
         std::vector<double> a = {0.5, -0.25};
         *r = callPraxisQV(2, a.data(), alwaysNan, nullptr, 1e-8, 1.0);
         EXPECT_TRUE(std::isnan(*r));
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
      {"nan_after_some_evaluations",
       [](double *r) {
         gFiniteCalls = 30;
         std::vector<double> a = {4.0, 3.0};
         *r = callPraxisQV(2, a.data(), finiteThenNan, nullptr, 1e-8, 1.0);
         EXPECT_EQ(*r, gBest);  // the value returned is still the best finite one
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
      {"plus_inf_start",
       [](double *r) {
         gFiniteCalls = 0;
         gBadValue = std::numeric_limits<double>::infinity();
         std::vector<double> a = {0.5, -0.25};
         *r = callPraxisQV(2, a.data(), finiteThenBad, nullptr, 1e-8, 1.0);
         EXPECT_EQ(a[0], 0.5);  // no finite value: the start stays
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
      {"plus_inf_after_some_evaluations",
       [](double *r) {
         gFiniteCalls = 30;
         gBadValue = std::numeric_limits<double>::infinity();
         std::vector<double> a = {4.0, 3.0};
         *r = callPraxisQV(2, a.data(), finiteThenBad, nullptr, 1e-8, 1.0);
         EXPECT_EQ(*r, gBest);
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
      {"minus_inf_start",
       [](double *r) {
         gFiniteCalls = 0;
         gBadValue = -std::numeric_limits<double>::infinity();
         std::vector<double> a = {0.5, -0.25};
         *r = callPraxisQV(2, a.data(), finiteThenBad, nullptr, 1e-8, 1.0);
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
      {"minus_inf_after_some_evaluations",
       [](double *r) {
         gFiniteCalls = 30;
         gBadValue = -std::numeric_limits<double>::infinity();
         std::vector<double> a = {4.0, 3.0};
         *r = callPraxisQV(2, a.data(), finiteThenBad, nullptr, 1e-8, 1.0);
         EXPECT_EQ(*r, gBest);  // the best finite value, not minus infinity
         return callPraxisQV_Failure();
       },
       OPTIM_NONFINITE},
  };
  FixedSeed seed(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters();
    double r = 0.0;
    EXPECT_EQ(c.expected, c.run(&r));
  }
}

class PraxisAllocFailure : public ::testing::TestWithParam<int> {};

// Every allocation of the set-up is checked: -1, the point untouched, and
// nothing leaks (sanitizer build).
TEST_P(PraxisAllocFailure, ReportsMinusOne) {
  double a[2] = {-1.2, 1.0};
  PowellFailAllocAfter_ForTest(GetParam());
  const double r = callPraxisQV(2, a, rosenbrock, nullptr, 1e-6, 1.0);
  PowellFailAllocAfter_ForTest(0);
  EXPECT_EQ(r, -1.0);
  EXPECT_EQ(a[0], -1.2);
  EXPECT_EQ(a[1], 1.0);
}
INSTANTIATE_TEST_SUITE_P(Allocation, PraxisAllocFailure, ::testing::Range(1, 10));

// ---------------------------------------------------------------- MINFIT

// A = U diag(q) V^T: V has orthonormal columns and A V has orthogonal columns
// of lengths q (so A^T A V = V diag(q^2)), q >= 0.
void checkDecomposition(const std::vector<std::vector<double>> &a) {
  const int n = (int)a.size();
  double **ab = matrix(1, n, 1, n);
  double *q = vector(1, n);
  ASSERT_NE(ab, nullptr);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) ab[i][j] = a[i - 1][j - 1];
  ASSERT_EQ(MINFIT(n, ab, q, 1e-16, 1e-300), 0);
  double scale = 0.0;
  for (int i = 1; i <= n; ++i) scale = std::fmax(scale, q[i]);
  for (int j = 1; j <= n; ++j) {
    EXPECT_GE(q[j], 0.0);
    for (int k = 1; k <= n; ++k) {
      double vv = 0.0, avav = 0.0;
      for (int i = 1; i <= n; ++i) vv += ab[i][j] * ab[i][k];
      for (int r = 0; r < n; ++r) {
        double avj = 0.0, avk = 0.0;
        for (int i = 1; i <= n; ++i) {
          avj += a[r][i - 1] * ab[i][j];
          avk += a[r][i - 1] * ab[i][k];
        }
        avav += avj * avk;
      }
      EXPECT_NEAR(vv, j == k ? 1.0 : 0.0, 1e-13);
      EXPECT_NEAR(avav, j == k ? q[j] * q[j] : 0.0, 1e-13 * scale * scale);
    }
  }
  free_matrix(ab, 1, 1);
  free_vector(q, 1);
}

TEST(Minfit, RightSingularVectorsAndValues) {
  checkDecomposition({{4, 1, -2, 0.5}, {1, 3, 0, 1}, {-2, 0, 5, 2}, {0.5, 1, 2, 1}});
  checkDecomposition({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});  // rank 2
  checkDecomposition({{0, 0}, {0, 0}});
  checkDecomposition({{-3}});
  checkDecomposition({{1e-3, 1e3, 0, 0, 0},
                      {0, 1, 2, 0, 0},
                      {0, 0, -7, 1, 0},
                      {3, 0, 0, 1e-6, 2},
                      {0, 5, 0, 0, 1}});
}

// Singular values against NumPy:
//   numpy.linalg.svd([[4,1,-2,.5],[1,3,0,1],[-2,0,5,2],[.5,1,2,1]],
//                    compute_uv=False)
TEST(Minfit, SingularValuesMatchNumPy) {
  const double ref[4] = {6.892688332800331, 4.478731432283824, 1.9557093028520927,
                         0.3271290679362497};
  const double a[4][4] = {{4, 1, -2, 0.5}, {1, 3, 0, 1}, {-2, 0, 5, 2}, {0.5, 1, 2, 1}};
  double **ab = matrix(1, 4, 1, 4);
  double *q = vector(1, 4);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) ab[i][j] = a[i - 1][j - 1];
  ASSERT_EQ(MINFIT(4, ab, q, 1e-16, 1e-300), 0);
  std::vector<double> got(q + 1, q + 5);
  std::sort(got.rbegin(), got.rend());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], ref[i], 1e-13);
  free_matrix(ab, 1, 1);
  free_vector(q, 1);
}

}  // namespace

namespace {

// A NaN matrix never converges: each value reports its failure after 30 QR
// iterations and the decomposition still ends.
TEST(Minfit, NonConvergenceIsReportedAndTheDecompositionEnds) {
  double **ab = matrix(1, 2, 1, 2);
  double *q = vector(1, 2);
  ab[1][1] = NAN;
  ab[1][2] = 1.0;
  ab[2][1] = 2.0;
  ab[2][2] = 3.0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(MINFIT(2, ab, q, 1e-16, 1e-300), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("k=2, QR FAILED\n"), std::string::npos) << out;
  free_matrix(ab, 1, 1);
  free_vector(q, 1);
}

TEST(PraxisPrinters, Formats) {
  double v[3] = {0.0, 1.5, -2.25};
  double r1[3] = {0.0, 1.0, 2.0}, r2[3] = {0.0, 3.0, 4.5};
  double *m[3] = {nullptr, r1, r2};
  ::testing::internal::CaptureStdout();
  VECPRINT1("The vector", 'D', v, 2);
  MATPRINT1("The matrix", 'V', m, 2, 2);
  PRINT1(0);  // prints nothing
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "The vector\nD[1]=1.500000\nD[2]=-2.250000\n"
            "The matrix\nV[1][1]=1.000000\tV[1][2]=2.000000\t\n"
            "V[2][1]=3.000000\tV[2][2]=4.500000\t\n");

  FixedSeed seed(2);
  double a[2] = {-1.2, 1.0};
  callPraxisQV(2, a, rosenbrock, nullptr, 1e-10, 1.0);
  ::testing::internal::CaptureStdout();
  PRINT1(1);  // after the run: the counters and value stay, the point is gone
  const std::string last = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(last.rfind("NL=", 0), 0u) << last;
  EXPECT_NE(last.find(", FX=0.000000\n"), std::string::npos) << last;
}

}  // namespace
