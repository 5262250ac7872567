// Bounded single-precision damped minimisers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/bounded_min.h"

namespace {

// ---------------------------------------------------------------- fixtures

// A scripted single-residual problem: fg returns a fixed value and
// gradient, f records every trial point and returns a fixed value.
struct Script {
  float fStart = 1.0f;
  std::vector<float> grad;
  float fTrial = 10.0f;
  std::vector<std::vector<float>> trials;
  int fgCalls = 0;
};

float scriptFG(float *, float *g, int n, void *u) {
  Script *s = static_cast<Script *>(u);
  ++s->fgCalls;
  for (int i = 0; i < n; ++i) g[i] = s->grad[i];
  return s->fStart;
}
float scriptF(float *x, int n, void *u) {
  Script *s = static_cast<Script *>(u);
  s->trials.emplace_back(x, x + n);
  return s->fTrial;
}

// F(x) = sum (x_i - c_i)^2, minimum 0 at c inside the unit box.
struct Bowl {
  std::vector<float> c;
  float nanAbove = 2.0f;  // F is NaN where some x_i exceeds it
  int fCalls = 0;
  std::vector<std::vector<float>> trials;
};
float bowlValue(const float *x, int n, const Bowl *b) {
  float s = 0.0f;
  for (int i = 0; i < n; ++i) {
    if (x[i] > b->nanAbove) return NAN;
    s += (x[i] - b->c[i]) * (x[i] - b->c[i]);
  }
  return s;
}
float bowlF(float *x, int n, void *u) {
  Bowl *b = static_cast<Bowl *>(u);
  ++b->fCalls;
  b->trials.emplace_back(x, x + n);
  return bowlValue(x, n, b);
}
float bowlFG(float *x, float *g, int n, void *u) {
  Bowl *b = static_cast<Bowl *>(u);
  for (int i = 0; i < n; ++i) g[i] = 2.0f * (x[i] - b->c[i]);
  return bowlValue(x, n, b);
}

// ---------------------------------------------------------------- folding

struct FoldCase {
  float x0;
  float unfolded;  // x0 + step
  float folded;
};
void PrintTo(const FoldCase &c, std::ostream *os) {
  *os << "x0 " << c.x0 << " stepped to " << c.unfolded;
}
class BoundedFold : public ::testing::TestWithParam<FoldCase> {};

// The first trial point is x0 + d with d = -F g / (0.001 + g^2): a value and
// gradient are chosen so that the unfolded trial lands where the table says.
TEST_P(BoundedFold, TrialPointIsReflectedIntoTheUnitInterval) {
  const FoldCase c = GetParam();
  Script s;
  const float step = c.unfolded - c.x0;
  s.grad = {step < 0.0f ? 1.0f : -1.0f};
  s.fStart = std::fabs(step) * 1.001f;
  float x = c.x0, fOut = 0.0f;
  float work[3];
  levMarQVBounded(&x, 1, &fOut, &s, 1, 1, 0.0f, 0.0f, 100.0f, work, scriptF, scriptFG);
  ASSERT_EQ(s.trials.size(), 1u);
  EXPECT_NEAR(s.trials[0][0], c.folded, 2e-6f);
  EXPECT_EQ(x, c.x0);  // no improvement: x stays
}
INSTANTIATE_TEST_SUITE_P(Table, BoundedFold,
                         ::testing::Values(FoldCase{0.2f, -0.3f, 0.3f},   // below 0
                                           FoldCase{0.5f, 1.2f, 0.8f},    // above 1
                                           FoldCase{0.5f, 2.5f, 0.0f},    // above 2
                                           FoldCase{0.5f, -1.5f, 1.0f},   // below -1
                                           FoldCase{0.2f, 0.7f, 0.7f},    // inside
                                           FoldCase{0.9f, 1.75f, 0.25f}));

// ---------------------------------------------------------------- limits and errors

TEST(BoundedLimits, NoIterationsReturnsTwoAfterOneEvaluation) {
  Script s;
  s.grad = {0.5f, -0.5f};
  s.fStart = -3.0f;
  float x[2] = {0.1f, 0.9f}, fOut = 0.0f, work[6];
  EXPECT_EQ(levMarQVBounded(x, 2, &fOut, &s, 0, 100, 1e-6f, 1e-6f, 1.0f, work, scriptF, scriptFG),
            2);
  EXPECT_EQ(s.fgCalls, 1);
  EXPECT_TRUE(s.trials.empty());
  EXPECT_EQ(fOut, 3.0f);  // the magnitude
}

TEST(BoundedLimits, NonFiniteStartReturnsMinusOneWithXUnchanged) {
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    Script s;
    s.grad = {1.0f};
    s.fStart = bad;
    float x = 0.4f, fOut = 0.0f, work[3];
    EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s, 10, 100, 1e-6f, 1e-6f, 1.0f, work, scriptF,
                              scriptFG),
              -1);
    EXPECT_EQ(x, 0.4f);
    EXPECT_TRUE(s.trials.empty());
  }
}

TEST(BoundedLimits, InvalidArgumentsReturnMinusThree) {
  Script s;
  s.grad = {1.0f};
  float x = 0.4f, fOut = 0.0f, work[3];
  EXPECT_EQ(levMarQVBounded(nullptr, 1, &fOut, &s, 1, 1, 0, 0, 1, work, scriptF, scriptFG), -3);
  EXPECT_EQ(levMarQVBounded(&x, 0, &fOut, &s, 1, 1, 0, 0, 1, work, scriptF, scriptFG), -3);
  EXPECT_EQ(levMarQVBounded(&x, 1, nullptr, &s, 1, 1, 0, 0, 1, work, scriptF, scriptFG), -3);
  EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s, 1, 1, 0, 0, 1, nullptr, scriptF, scriptFG), -3);
  EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s, 1, 1, 0, 0, 1, work, nullptr, scriptFG), -3);
  EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s, 1, 1, 0, 0, 1, work, scriptF, nullptr), -3);
  EXPECT_EQ(s.fgCalls, 0);
}

// A gradient that never leads downhill: the damping grows by 10 from 0.001
// until it would pass 1e30 (34 trials, 0.001 to 1e30), unless the evaluation budget ends it
// first.
TEST(BoundedLimits, DampingOverflowAndEvaluationBudget) {
  Script s;
  s.grad = {1.0f};
  s.fStart = 1.0f;
  s.fTrial = 5.0f;
  float x = 0.5f, fOut = 0.0f, work[3];
  EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s, 100, 1000, 0.0f, 0.0f, 1.0f, work, scriptF,
                            scriptFG),
            -2);
  EXPECT_EQ(s.trials.size(), 34u);
  EXPECT_EQ(x, 0.5f);

  Script s2;
  s2.grad = {1.0f};
  s2.fTrial = 5.0f;
  EXPECT_EQ(levMarQVBounded(&x, 1, &fOut, &s2, 100, 5, 0.0f, 0.0f, 1.0f, work, scriptF,
                            scriptFG),
            -4);
  EXPECT_EQ(s2.trials.size(), 5u);  // evaluations 1 + 5 > 5
}

// ---------------------------------------------------------------- convergence

TEST(BoundedConvergence, ReachesTheMinimumInsideTheBox) {
  Bowl b;
  b.c = {0.3f, 0.65f, 0.9f};
  float x[3] = {0.8f, 0.1f, 0.5f}, fOut = 0.0f, work[9];
  const int r =
      levMarQVBounded(x, 3, &fOut, &b, 500, 5000, 1e-12f, 1e-7f, 0.5f, work, bowlF, bowlFG);
  EXPECT_GT(r, 0);
  EXPECT_NE(r, 2);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], b.c[i], 1e-3f);
  EXPECT_EQ(fOut, bowlValue(x, 3, &b));
  EXPECT_LT(fOut, 1e-6f);
}

// Every trial stays within maxStep of the current point (before folding, all
// inside here), and a NaN region is never entered.
TEST(BoundedConvergence, StepLimitAndNanRegionRespected) {
  Bowl b;
  b.c = {0.7f, 0.2f};
  b.nanAbove = 0.75f;
  float x[2] = {0.05f, 0.6f}, fOut = 0.0f, work[6];
  const float maxStep = 0.05f;
  std::vector<float> prev(x, x + 2);
  levMarQVBounded(x, 2, &fOut, &b, 500, 5000, 1e-12f, 1e-7f, maxStep, work, bowlF, bowlFG);
  ASSERT_FALSE(b.trials.empty());
  float from[2] = {0.05f, 0.6f};
  for (const auto &t : b.trials) {
    for (int i = 0; i < 2; ++i) EXPECT_LE(std::fabs(t[i] - from[i]), maxStep * 1.0001f);
    if (bowlValue(t.data(), 2, &b) < bowlValue(from, 2, &b))
      for (int i = 0; i < 2; ++i) from[i] = t[i];  // accepted: the next step starts here
  }
  EXPECT_TRUE(std::isfinite(fOut));
  EXPECT_LE(x[0], 0.75f);
  EXPECT_NEAR(x[0], 0.7f, 1e-3f);
  EXPECT_NEAR(x[1], 0.2f, 1e-3f);
}

// ---------------------------------------------------------------- regularised

// Data residual x0 + x1 - 1 (gradient (1, 1)); regularisation residuals
// rho (x_i - p_i) with rho = 0.5, p = (0.2, 0.3). The minimum of
// rho^2 |x - p|^2 + (x0 + x1 - 1)^2 is at x_i = p_i + u with
// u = 0.5 / (rho^2 + 2) (setting the gradient to zero).
struct Ridge {
  float rho = 0.5f;
  float p[2] = {0.2f, 0.3f};
  int calls = 0;
};
float ridgeR(float *x, float *r, int n, int m, void *u) {
  Ridge *k = static_cast<Ridge *>(u);
  ++k->calls;
  EXPECT_EQ(m, n + 1);
  for (int i = 0; i < n; ++i) r[i] = k->rho * (x[i] - k->p[i]);
  r[n] = x[0] + x[1] - 1.0f;
  return k->rho;
}
float ridgeG(float *x, float *g, int n, int, void *u) {
  ++static_cast<Ridge *>(u)->calls;
  for (int i = 0; i < n; ++i) g[i] = 1.0f;
  return x[0] + x[1] - 1.0f;
}
float nanR(float *, float *r, int n, int, void *) {
  for (int i = 0; i <= n; ++i) r[i] = NAN;
  return 1.0f;
}

TEST(BoundedRegularised, ReachesTheClosedFormMinimum) {
  Ridge k;
  float x[2] = {0.9f, 0.9f}, fOut = 0.0f;
  std::vector<float> work(2 * 2 + 6 * 2 + 2);
  const int r = levMarQVBoundedRegularization(x, 2, &fOut, &k, 200, 2000, 1e-7f, 1e-7f, 1.0f,
                                              work.data(), ridgeR, ridgeG);
  EXPECT_GT(r, 0);
  const float u = 0.5f / (0.25f + 2.0f);
  EXPECT_NEAR(x[0], 0.2f + u, 1e-4f);
  EXPECT_NEAR(x[1], 0.3f + u, 1e-4f);
  // |r| at the minimum: rho^2 2u^2 + (2u - 0.5)^2, square-rooted.
  EXPECT_NEAR(fOut, std::sqrt(0.25f * 2 * u * u + (2 * u - 0.5f) * (2 * u - 0.5f)), 1e-5f);
}

TEST(BoundedRegularised, LimitsAndErrors) {
  std::vector<float> work(2 * 2 + 6 * 2 + 2);
  float x[2] = {0.9f, 0.9f}, fOut = 0.0f;
  Ridge k;
  EXPECT_EQ(levMarQVBoundedRegularization(x, 2, &fOut, &k, 0, 100, 0, 0, 1, work.data(), ridgeR,
                                          ridgeG),
            0);
  EXPECT_EQ(k.calls, 2);  // residuals, then value and gradient
  EXPECT_EQ(levMarQVBoundedRegularization(x, 2, &fOut, &k, 10, 1, 0, 0, 1, work.data(), ridgeR,
                                          ridgeG),
            -4);
  EXPECT_EQ(levMarQVBoundedRegularization(x, 0, &fOut, &k, 10, 100, 0, 0, 1, work.data(), ridgeR,
                                          ridgeG),
            -3);
  EXPECT_EQ(levMarQVBoundedRegularization(x, 2, &fOut, &k, 10, 100, 0, 0, 1, nullptr, ridgeR,
                                          ridgeG),
            -3);
  EXPECT_EQ(levMarQVBoundedRegularization(x, 2, &fOut, &k, 10, 100, 0, 0, 1, work.data(), nanR,
                                          ridgeG),
            -1);
  EXPECT_EQ(x[0], 0.9f);
  EXPECT_EQ(x[1], 0.9f);
}

}  // namespace
