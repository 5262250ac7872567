// Powell's direction-set minimiser, its line search and Brent's minimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "calibration/optim_testfuns.h"
#include "calibration/powell.h"

using namespace optim_test;

namespace {

// ---------------------------------------------------------------- minima

struct PowellCase {
  const char *name;
  double (*f)(double *);
  std::vector<double> start;
  std::vector<double> minimiser;  // empty: only the value is known
  double fStar;                   // published minimum value
  bool coupled;
};
void PrintTo(const PowellCase &c, std::ostream *os) { *os << c.name; }

class PowellMinimum : public ::testing::TestWithParam<PowellCase> {};

// The known minimiser within 1e-6. SciPy's Powell, as a cross-check only:
// minimize(rosen, [-1.2, 1], method='Powell', options=dict(xtol=1e-12,
// ftol=1e-12)) ends at [1. 1.] with f = 8.5e-28.
TEST_P(PowellMinimum, ReachesKnownMinimiser) {
  const PowellCase &c = GetParam();
  gDim = (int)c.start.size();
  gCoupled = c.coupled;
  resetCounters();
  std::vector<double> a = c.start;
  const double f = CallPowellQV((int)a.size(), -1, a.data(), c.f, nullptr, 1e-20);
  EXPECT_GE(f, 0.0);
  if (c.fStar == 0.0)
    EXPECT_LT(f, 1e-11);
  else
    EXPECT_NEAR(f, c.fStar, 1e-6 * c.fStar);
  for (size_t i = 0; i < c.minimiser.size(); ++i)
    EXPECT_NEAR(a[i], c.minimiser[i], 1e-6) << "i=" << i;
  // The value returned is the value at the point returned.
  std::vector<double> b = a;
  EXPECT_EQ(f, c.f(b.data() - 1));
}

std::vector<double> shiftedMinimiser(int n) {
  std::vector<double> m(n);
  for (int i = 0; i < n; ++i) m[i] = shiftCentre(i + 1);
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Functions, PowellMinimum,
    ::testing::Values(PowellCase{"Rosenbrock", rosenbrock, {-1.2, 1.0}, {1.0, 1.0}, 0.0, false},
                      PowellCase{"ShiftedQuadratic10", shiftedQuadratic,
                                 std::vector<double>(10, 2.0), shiftedMinimiser(10), 0.0, true},
                      PowellCase{"Watson6", watson6, std::vector<double>(6, 0.0), {},
                                 2.2876700535523946e-3, false},
                      PowellCase{"Hilbert4", hilbert4, std::vector<double>(4, 1.0),
                                 {0.0, 0.0, 0.0, 0.0}, 0.0, false}),
    [](const ::testing::TestParamInfo<PowellCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- direction update

// Records every point evaluated after the hook has seen iteration 1, i.e.
// the extrapolation and the line searches of iteration 2.
std::vector<std::vector<double>> gLate;
bool gRecording = false;
double recordingQuadratic(double *x) {
  if (gRecording) gLate.emplace_back(x + 1, x + 1 + gDim);
  return shiftedQuadratic(x);
}
int startRecordingAfterFirst(int it, double) {
  if (it == 1) gRecording = true;
  return 0;
}

// Along a coordinate direction only one coordinate moves; along the
// extrapolated direction p - pt (which replaces a coordinate direction) all
// of them do. For a separable quadratic the first sweep reaches the minimum
// and the extrapolated point is no better, so iteration 2 still searches
// along the coordinates; for a coupled one the replacement must happen.
TEST(PowellDirections, ReplacedOnlyWhenTheExtrapolationPays) {
  for (bool coupled : {false, true}) {
    gDim = 4;
    gCoupled = coupled;
    gLate.clear();
    gRecording = false;
    std::vector<double> p = {0.0, 2.0, 2.0, 2.0, 2.0};
    double fret = 0.0;
    const int it = powell_QV(p.data(), 4, 2, &fret, recordingQuadratic, startRecordingAfterFirst,
                             1e-20);
    ASSERT_EQ(it, 2);
    ASSERT_GT(gLate.size(), 2u);
    // gLate[0] is the extrapolated point; the rest belong to line searches.
    int multiAxis = 0;
    const std::vector<double> &ref = gLate[1];
    for (size_t k = 2; k < gLate.size(); ++k) {
      int moved = 0;
      for (int i = 0; i < 4; ++i) moved += std::fabs(gLate[k][i] - ref[i]) > 1e-12;
      if (moved > 1) ++multiAxis;
    }
    if (coupled)
      EXPECT_GT(multiAxis, 0) << "the extrapolated direction was never searched";
    else
      EXPECT_EQ(multiAxis, 0) << "a coordinate direction was replaced";
    if (!coupled) {
      for (int i = 1; i <= 4; ++i) EXPECT_NEAR(p[i], shiftCentre(i), 1e-7);
    }
  }
}

// ---------------------------------------------------------------- limits and hook

int gHookCalls = 0;
int gHookLast = 0;
double gHookValue = 0.0;
int gHookStopAt = 0;  // 0: never
int countingHook(int it, double v) {
  ++gHookCalls;
  gHookLast = it;
  gHookValue = v;
  return it == gHookStopAt ? -1 : 0;
}
void resetHook(int stopAt) {
  gHookCalls = 0;
  gHookLast = 0;
  gHookValue = 0.0;
  gHookStopAt = stopAt;
}

double parabola1(double *x) { return counted((x[1] - 0.25) * (x[1] - 0.25) + 1.0); }

struct LimitCase {
  int itmax;
  int expectedReturn;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << "itmax " << c.itmax; }
class PowellIterationLimit : public ::testing::TestWithParam<LimitCase> {};

// A negative ftol never satisfies the relative test, so only the count stops.
// itmax 0 must still stop (after the first iteration), not run forever.
TEST_P(PowellIterationLimit, StopsByCount) {
  const LimitCase c = GetParam();
  resetHook(50);  // a missed limit shows as -50 instead of hanging
  std::vector<double> p = {0.0, 3.0};
  double fret = 0.0;
  EXPECT_EQ(powell_QV(p.data(), 1, c.itmax, &fret, parabola1, countingHook, -1.0),
            c.expectedReturn);
  EXPECT_EQ(gHookCalls, c.expectedReturn - 1);
  EXPECT_NEAR(p[1], 0.25, 1e-7);
}
INSTANTIATE_TEST_SUITE_P(Counts, PowellIterationLimit,
                         ::testing::Values(LimitCase{1, 1}, LimitCase{0, 1}, LimitCase{3, 3}));

TEST(PowellIterationLimit, NegativeItmaxAllows2000) {
  resetHook(0);
  std::vector<double> a = {3.0};
  CallPowellQV(1, -1, a.data(), parabola1, countingHook, -1.0);
  EXPECT_EQ(gHookLast, 1999);  // the 2000th iteration stops before the hook
}

TEST(PowellHook, StopAtFirstIterationReturnsMinusTheValue) {
  gDim = 3;
  gCoupled = true;
  resetHook(1);
  std::vector<double> a = {2.0, 2.0, 2.0};
  const double r = CallPowellQV(3, -1, a.data(), shiftedQuadratic, countingHook, 1e-20);
  EXPECT_EQ(gHookCalls, 1);
  EXPECT_LT(r, 0.0);
  EXPECT_EQ(-r, gHookValue);
  EXPECT_EQ(-r, shiftedQuadratic(a.data() - 1));  // a holds the point of that value

  resetHook(2);
  std::vector<double> p = {0.0, 2.0, 2.0, 2.0};
  double fret = 0.0;
  EXPECT_EQ(powell_QV(p.data(), 3, 100, &fret, shiftedQuadratic, countingHook, 1e-20), -2);
  EXPECT_EQ(fret, gHookValue);
}

double nanObjective(double *x) { return counted(x[1] > 0.5 ? NAN : (x[1] - 0.2) * (x[1] - 0.2)); }

// A NaN region must not trap the line search; the count still ends the run.
TEST(PowellHook, NanObjectiveEndsAtTheIterationLimit) {
  resetCounters();
  std::vector<double> p = {0.0, 0.4};
  const double f0 = nanObjective(p.data());
  double fret = 0.0;
  EXPECT_EQ(powell_QV(p.data(), 1, 5, &fret, nanObjective, nullptr, -1.0), 5);
  EXPECT_LE(fret, f0);  // never worse than the start, never NaN
  EXPECT_LE(p[1], 0.5);
  EXPECT_EQ(fret, nanObjective(p.data()));
}

// ---------------------------------------------------------------- failures

class PowellAllocFailure : public ::testing::TestWithParam<int> {};

// Allocation k of the run fails: the four of the set-up, then those of the
// first line searches. The run reports -1, leaks nothing (sanitizer build)
// and leaves a point no worse than the start.
TEST_P(PowellAllocFailure, ReportsMinusOne) {
  gDim = 3;
  gCoupled = true;
  std::vector<double> a = {2.0, 2.0, 2.0};
  const double f0 = shiftedQuadratic(a.data() - 1);
  PowellFailAllocAfter_ForTest(GetParam());
  const double r = CallPowellQV(3, 10, a.data(), shiftedQuadratic, nullptr, 1e-20);
  PowellFailAllocAfter_ForTest(0);
  EXPECT_EQ(r, -1.0);
  EXPECT_LE(shiftedQuadratic(a.data() - 1), f0);
}
INSTANTIATE_TEST_SUITE_P(Allocation, PowellAllocFailure, ::testing::Range(1, 11));

TEST(PowellArguments, RefusedWithMinusOne) {
  std::vector<double> a = {1.0};
  double fret = 7.0;
  EXPECT_EQ(CallPowellQV(0, 10, a.data(), parabola1, nullptr, 1e-8), -1.0);
  EXPECT_EQ(CallPowellQV(1, 10, nullptr, parabola1, nullptr, 1e-8), -1.0);
  EXPECT_EQ(CallPowellQV(1, 10, a.data(), nullptr, nullptr, 1e-8), -1.0);
  EXPECT_EQ(powell_QV(a.data() - 1, 1, 10, nullptr, parabola1, nullptr, 1e-8), -1);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(fret, 7.0);
}

double gNestedResult = 0.0;
double nestingObjective(double *x) {
  std::vector<double> b = {1.0};
  gNestedResult = CallPowellQV(1, 5, b.data(), parabola1, nullptr, 1e-8);
  return (x[1] - 2.0) * (x[1] - 2.0);
}

// A search started from an objective would overwrite the running line
// search; it is refused and the outer search is unharmed.
TEST(PowellArguments, NestedSearchIsRefused) {
  std::vector<double> a = {0.0};
  gNestedResult = 0.0;
  const double r = CallPowellQV(1, 20, a.data(), nestingObjective, nullptr, 1e-14);
  EXPECT_EQ(gNestedResult, -1.0);
  EXPECT_NEAR(a[0], 2.0, 1e-6);
  EXPECT_LT(r, 1e-12);
}

// ---------------------------------------------------------------- endings

double alwaysNanObjective(double *) { return counted(NAN); }
int gFiniteEvals = 0;
double quadraticThenNan(double *x) {
  if (gCalls >= gFiniteEvals) return counted(NAN);
  return counted((x[1] - 3.0) * (x[1] - 3.0) + 1.0);
}
// The same endings with an infinity in place of NaN.
double gBadValue = NAN;
double quadraticThenBad(double *x) {
  if (gCalls >= gFiniteEvals) return counted(gBadValue);
  return counted((x[1] - 3.0) * (x[1] - 3.0) + 1.0);
}
double badRegion(double *x) {
  return counted(x[1] > 0.5 ? gBadValue : (x[1] - 0.2) * (x[1] - 0.2));
}
int gInnerFailure = -1;
double nestingRecorder(double *x) {
  std::vector<double> b = {1.0};
  CallPowellQV(1, 5, b.data(), parabola1, nullptr, 1e-8);
  gInnerFailure = CallPowellQV_Failure();
  return (x[1] - 2.0) * (x[1] - 2.0);
}
int stopAtOnce(int, double) { return -1; }

// The query tells every ending apart; the return values stay as they were
// (a refusal and a memory failure -1 like before, a stop minus the value).
TEST(PowellEnding, QueryTellsRefusalsFailuresAndStopsApart) {
  struct Case {
    const char *name;
    int (*run)(double *result);  // the ending of the run
    int expected;
  };
  const Case cases[] = {
      {"finished",
       [](double *r) {
         std::vector<double> a = {3.0};
         *r = CallPowellQV(1, -1, a.data(), parabola1, nullptr, 1e-10);
         return CallPowellQV_Failure();
       },
       OPTIM_DONE},
      {"hook_stop",
       [](double *r) {
         std::vector<double> a = {3.0, 1.0};
         *r = CallPowellQV(2, -1, a.data(), rosenbrock, stopAtOnce, 1e-10);
         EXPECT_LT(*r, 0.0);
         return CallPowellQV_Failure();
       },
       OPTIM_DONE},
      {"bad_arguments",
       [](double *r) {
         std::vector<double> a = {3.0};
         *r = CallPowellQV(0, -1, a.data(), parabola1, nullptr, 1e-10);
         EXPECT_EQ(*r, -1.0);
         return CallPowellQV_Failure();
       },
       OPTIM_REFUSED_ARGS},
      {"nested",
       [](double *r) {
         std::vector<double> a = {0.0};
         gInnerFailure = -1;
         *r = CallPowellQV(1, 20, a.data(), nestingRecorder, nullptr, 1e-14);
         EXPECT_EQ(OPTIM_DONE, CallPowellQV_Failure());  // the outer search ran
         return gInnerFailure;
       },
       OPTIM_REFUSED_NESTED},
      {"memory",
       [](double *r) {
         std::vector<double> a = {2.0, 2.0};
         PowellFailAllocAfter_ForTest(6);  // in the first line searches
         *r = CallPowellQV(2, 10, a.data(), rosenbrock, nullptr, 1e-10);
         PowellFailAllocAfter_ForTest(0);
         EXPECT_EQ(*r, -1.0);
         return CallPowellQV_Failure();
       },
       OPTIM_FAILED_MEMORY},
      {"nan_start_everywhere",
       [](double *r) {
         // No line leaves a NaN start: the first sweep ends the search
         // instead of 2000 identical ones.
         std::vector<double> p = {0.0, 1.0, 1.0};
         double fret = 0.0;
         EXPECT_EQ(1, powell_QV(p.data(), 2, 2000, &fret, alwaysNanObjective,
                                nullptr, 1e-10));
         EXPECT_TRUE(std::isnan(fret));
         EXPECT_LT(gCalls, 5000);
         *r = fret;
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      {"nan_after_some_evaluations",
       [](double *r) {
         gFiniteEvals = 12;
         std::vector<double> a = {10.0};
         *r = CallPowellQV(1, -1, a.data(), quadraticThenNan, nullptr, 1e-10);
         EXPECT_TRUE(std::isfinite(*r));
         EXPECT_LE(*r, 50.0);  // never worse than the start
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      {"nan_region_crossed_by_a_line",
       [](double *r) {
         std::vector<double> a = {0.4};
         *r = CallPowellQV(1, 5, a.data(), nanObjective, nullptr, -1.0);
         EXPECT_TRUE(std::isfinite(*r));
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      // +infinity is never accepted as a better value, so the search ends on
      // a finite one: only having met it tells the failure.
      {"plus_inf_after_some_evaluations",
       [](double *r) {
         gFiniteEvals = 12;
         gBadValue = std::numeric_limits<double>::infinity();
         std::vector<double> a = {10.0};
         *r = CallPowellQV(1, -1, a.data(), quadraticThenBad, nullptr, 1e-10);
         EXPECT_TRUE(std::isfinite(*r));
         EXPECT_LE(*r, 50.0);
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      {"plus_inf_region_crossed_by_a_line",
       [](double *r) {
         gBadValue = std::numeric_limits<double>::infinity();
         std::vector<double> a = {0.4};
         *r = CallPowellQV(1, 5, a.data(), badRegion, nullptr, -1.0);
         EXPECT_TRUE(std::isfinite(*r));
         EXPECT_LE(a[0], 0.5);
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      {"minus_inf_after_some_evaluations",
       [](double *r) {
         gFiniteEvals = 12;
         gBadValue = -std::numeric_limits<double>::infinity();
         std::vector<double> a = {10.0};
         *r = CallPowellQV(1, -1, a.data(), quadraticThenBad, nullptr, 1e-10);
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
      {"minus_inf_region_crossed_by_a_line",
       [](double *r) {
         gBadValue = -std::numeric_limits<double>::infinity();
         std::vector<double> a = {0.4};
         *r = CallPowellQV(1, 5, a.data(), badRegion, nullptr, -1.0);
         return CallPowellQV_Failure();
       },
       OPTIM_NONFINITE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    resetCounters();
    double r = 0.0;
    EXPECT_EQ(c.expected, c.run(&r));
  }
}

// ---------------------------------------------------------------- line search

TEST(PowellLineSearch, LinminMovesToTheLineMinimumAndReturnsTheStep) {
  gDim = 2;
  gCoupled = true;
  // Along the diagonal from (-1, -1): g(t) = f(t - 1, t - 1), a quadratic in t.
  std::vector<double> p = {0.0, -1.0, -1.0}, xi = {0.0, 1.0, 1.0};
  double fret = 0.0;
  ASSERT_EQ(linmin(p.data(), xi.data(), 2, &fret, shiftedQuadratic), 0);
  // Closed form: g(t) = 2 (t - a1)^2 + 2 (t - a2)^2 + 1.8 (t - a1)(t - a2)
  // with a_i = 1 + c_i; g'(t) = 0 at t = (a1 + a2) / 2.
  const double a1 = 1.0 + shiftCentre(1), a2 = 1.0 + shiftCentre(2);
  const double t = 0.5 * (a1 + a2);
  EXPECT_NEAR(p[1], t - 1.0, 1e-7);
  EXPECT_NEAR(p[2], t - 1.0, 1e-7);
  EXPECT_NEAR(xi[1], t, 1e-7);
  EXPECT_NEAR(xi[2], t, 1e-7);
  EXPECT_EQ(fret, shiftedQuadratic(p.data()));
}

double gA = 0.0;
double shiftedParabola(double x) { return (x - gA) * (x - gA); }
double cosine(double x) { return std::cos(x); }
double skewed(double x) { return x < 1.0 ? 4.0 * (1.0 - x) : (x - 1.0) * (x - 1.0) * (x - 1.0); }

struct BracketCase {
  double a, b, target;
  double (*f)(double);
};
void PrintTo(const BracketCase &c, std::ostream *os) {
  *os << "start " << c.a << " " << c.b << " minimum at " << c.target;
}
class Mnbrak : public ::testing::TestWithParam<BracketCase> {};

// The bracket holds the minimum: b between a and c, f(b) <= f(a), f(c), and
// the values returned are the function's.
TEST_P(Mnbrak, BracketsTheMinimum) {
  const BracketCase c = GetParam();
  gA = c.target;
  double ax = c.a, bx = c.b, cx = 0.0, fa = 0.0, fb = 0.0, fc = 0.0;
  mnbrak(&ax, &bx, &cx, &fa, &fb, &fc, c.f);
  EXPECT_GT((bx - ax) * (cx - bx), 0.0);
  EXPECT_LE(fb, fa);
  EXPECT_LE(fb, fc);
  EXPECT_EQ(fa, c.f(ax));
  EXPECT_EQ(fb, c.f(bx));
  EXPECT_EQ(fc, c.f(cx));
  EXPECT_GE(c.target, std::fmin(ax, cx));
  EXPECT_LE(c.target, std::fmax(ax, cx));
}
INSTANTIATE_TEST_SUITE_P(
    Starts, Mnbrak,
    ::testing::Values(BracketCase{0.0, 1.0, 50.0, shiftedParabola},     // far to the right
                      BracketCase{0.0, 1.0, -20.0, shiftedParabola},    // behind the start
                      BracketCase{0.0, 1.0, 0.4, shiftedParabola},      // inside the first step
                      BracketCase{2.0, 2.5, M_PI, cosine},              // not a parabola
                      BracketCase{-3.0, -2.0, 1.0, skewed}));           // kink at the minimum

struct BrentCase {
  double ax, bx, cx, xmin, fmin, tol, xTolerance;
  double (*f)(double);
};
void PrintTo(const BrentCase &c, std::ostream *os) {
  *os << "bracket " << c.ax << " " << c.bx << " " << c.cx << " minimum at " << c.xmin;
}
class Brent : public ::testing::TestWithParam<BrentCase> {};

TEST_P(Brent, FindsTheMinimumWithinTheTolerance) {
  const BrentCase c = GetParam();
  gA = 0.7;
  double x = 0.0;
  const double f = brent(c.f, &x, c.ax, c.bx, c.cx, c.tol);
  EXPECT_NEAR(x, c.xmin, c.xTolerance);
  EXPECT_NEAR(f, c.fmin, 1e-14);
  EXPECT_EQ(f, c.f(x));
}
INSTANTIATE_TEST_SUITE_P(
    Functions, Brent,
    ::testing::Values(
        // minimum at the bracket's middle point: within tol |x| + 1e-20
        BrentCase{0.0, 0.7, 2.0, 0.7, 0.0, 2e-8, 2e-8 * 0.7 + 1e-20, shiftedParabola},
        BrentCase{2.0, 0.7, 0.0, 0.7, 0.0, 2e-8, 2e-8 * 0.7 + 1e-20, shiftedParabola},
        // off-centre: the abscissa is found to the square root of the
        // arithmetic's resolution
        BrentCase{2.0, 3.0, 4.0, M_PI, -1.0, 3e-8, 2e-7, cosine},
        BrentCase{0.0, 0.5, 4.0, 1.0, 0.0, 1e-10, 1e-5, skewed}));

}  // namespace
