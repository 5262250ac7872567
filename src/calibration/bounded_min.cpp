// Bounded single-precision damped minimisers. See bounded_min.h.
#include "calibration/bounded_min.h"

#include <cmath>

namespace {

constexpr float kLambda0 = 0.001f;
constexpr float kLambdaMin = 1.1920929e-05f;  // 100 x single-precision epsilon
constexpr float kLambdaMax = 1e30f;

// Reflection at the bounds of [0, 1].
inline float foldUnit(float t) {
  // The tests run in order from the outer ranges inward. For example, t = -1.5 gives 1, t = -0.3
  // gives 0.3, t = 1.25 gives 0.75 and t = 2.5 gives 0.
  if (t < -1.0f) return 1.0f;
  if (t < 0.0f) return -t;
  if (t > 2.0f) return 0.0f;
  if (t > 1.0f) return 2.0f - t;
  return t;
}

// std::fmax skips NaN entries, so this result can serve as a scale in the tolerance tests.
inline float maxAbs(const float *v, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i]));
  return m;
}

// max |v_i| that propagates NaN (fmax would drop it).
inline float maxAbsNan(const float *v, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (!(a <= m)) m = a;
  }
  return m;
}

// Sums in double so that large float residuals do not overflow before the root. For example, 1e20
// squared is 1e40, which exceeds the float range but fits in a double.
inline float norm2(const float *r, int m) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += (double)r[i] * r[i];
  return (float)std::sqrt(s);
}

}  // namespace

int levMarQVBounded(float *x, int n, float *fOut, void *user, int maxIter, int maxEval, float tolG,
                    float tolF, float maxStep, float *work, fptrBoundedValue f,
                    fptrBoundedValueGrad fg) {
  // Checked before any callback runs, so a refused call leaves x and *fOut untouched.
  if (!x || !fOut || !f || !fg || !work || n <= 0) return -3;
  // The scratch holds the gradient, the step and the trial point, each n floats, which is why 3n
  // floats are needed.
  float *g = work, *d = work + n, *t = work + 2 * n;

  float F = std::fabs(fg(x, g, n, user));
  *fOut = F;
  if (!std::isfinite(F)) return -1;
  // The scale is fixed once from the starting gradient and is at least 1. The gradient test is
  // therefore relative for steep starts and absolute for flat ones.
  const float gscale = std::fmax(1.0f, maxAbs(g, n));
  // The start has already been evaluated here, so *fOut holds |F(x)| when this returns.
  if (maxIter < 1) return 2;
  if (maxEval < 1) return -4;

  float lambda = kLambda0;
  int iterations = 0, evaluations = 1;
  float fPrev = F;
  for (;;) {
    // Levenberg-Marquardt step of the single residual F with gradient g.
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += (double)g[i] * g[i];
    // With one residual, J = g^T. The damped system (g g^T + lambda I) d = -F g then has the
    // closed form d = -F g / (lambda + |g|^2). For example, g = (3, 4), F = 2 and lambda = 0.001
    // give s = 25 and d of about (-0.24, -0.32).
    for (int i = 0; i < n; ++i) d[i] = (float)(-F * g[i] / (lambda + s));
    const float dmax = maxAbsNan(d, n);
    if (!std::isfinite(dmax)) return -1;

    // An overlong step raises lambda without calling f and without counting an evaluation.
    // Repeated refusals therefore end only through the damping limit.
    if (dmax > maxStep) {
      if (10.0f * lambda > kLambdaMax) return -2;
      lambda *= 10.0f;
    } else {
      for (int i = 0; i < n; ++i) t[i] = foldUnit(x[i] + d[i]);
      const float ft = std::fabs(f(t, n, user));
      if (!(ft < *fOut)) {  // no improvement (a NaN trial included)
        // Even a failed trial can stop the run when the step is tiny against |F| + max|x|.
        if (dmax <= (*fOut + maxAbs(x, n)) * tolG) return 4;
        if (10.0f * lambda > kLambdaMax) return -2;
        evaluations += 1;
        lambda *= 10.0f;
      } else {
        *fOut = ft;
        for (int i = 0; i < n; ++i) x[i] = t[i];
        if (lambda > kLambdaMin) lambda /= 10.0f;
        fg(x, g, n, user);  // only the gradient is used; fOut stays ft
        evaluations += 2;
        iterations += 1;
        float gmax = 0.0f;
        // |F g_i| is the gradient of F^2 / 2 at the accepted point.
        for (int i = 0; i < n; ++i) gmax = std::fmax(gmax, std::fabs(*fOut * g[i]));
        if (gmax <= gscale * tolG) return 1;
        if (dmax <= (*fOut + maxAbs(x, n)) * tolG) return 4;
        // fPrev is the value at the previous accepted point, so this tests the relative gain of
        // this step.
        if (std::fabs(*fOut - fPrev) <= fPrev * tolF) return 3;
        fPrev = *fOut;
      }
    }
    if (iterations >= maxIter) return 2;
    if (evaluations > maxEval) return -4;
    // The next step is built from the best value and the gradient at x.
    F = *fOut;
  }
}

int levMarQVBoundedRegularization(float *x, int n, float *fOut, void *user, int maxIter,
                                  int maxEval, float tolG, float tolF, float maxStep, float *work,
                                  fptrBoundedResiduals f, fptrBoundedResidualGrad fg) {
  if (!x || !fOut || !f || !fg || !work || n <= 0) return -3;
  // There are n regularisation residuals plus one data residual.
  const int m = n + 1;
  // The scratch holds g, d, t and grad (n floats each) and r, rt (m floats each), 6n + 2 floats in
  // total.
  float *g = work, *d = g + n, *t = d + n, *r = t + n, *rt = r + m, *grad = rt + m;

  float rho = f(x, r, n, m, user);
  // The returned data residual is used only in the finiteness test below. The loop takes r[n] from
  // the residual callback.
  const float data = fg(x, g, n, m, user);
  float phi = norm2(r, m);
  *fOut = phi;
  if (!std::isfinite(phi) || !std::isfinite(rho) || !std::isfinite(data)) return -1;
  const float gscale = std::fmax(1.0f, maxAbs(g, n));
  if (maxIter < 1) return 0;
  // The start has already used two evaluations.
  if (maxEval < 2) return -4;

  float lambda = kLambda0;
  int iterations = 0, evaluations = 2;
  float fPrev = phi;
  for (;;) {
    // Gradient of |r|^2 / 2: J^T r with J = [rho I; g^T]. The damped normal
    // matrix (rho^2 + lambda) I + g g^T is inverted by Sherman-Morrison.
    for (int i = 0; i < n; ++i) grad[i] = rho * r[i] + g[i] * r[n];
    // Sherman-Morrison gives (a I + g g^T)^-1 b = (b - g (g^T b) / (a + g^T g)) / a. For example,
    // n = 1, rho = 1, lambda = 0, g = 1 and grad = 2 give a = 1, k = 1 and d = -1, which solves (1
    // + 1) d = -2.
    const double a = (double)rho * rho + lambda;
    double gg = 0.0, gb = 0.0;
    for (int i = 0; i < n; ++i) {
      gg += (double)g[i] * g[i];
      gb += (double)g[i] * grad[i];
    }
    const double k = gb / (a + gg);
    for (int i = 0; i < n; ++i) d[i] = (float)(-(grad[i] - g[i] * k) / a);
    const float dmax = maxAbsNan(d, n);
    if (!std::isfinite(dmax)) return -1;

    if (dmax > maxStep) {
      if (10.0f * lambda > kLambdaMax) return -2;
      lambda *= 10.0f;
    } else {
      for (int i = 0; i < n; ++i) t[i] = foldUnit(x[i] + d[i]);
      const float rhoT = f(t, rt, n, m, user);
      const float phiT = norm2(rt, m);
      // A non-finite weight rejects the trial even when the norm fell.
      if (!(phiT < *fOut) || !std::isfinite(rhoT)) {
        if (dmax <= (*fOut + maxAbs(x, n)) * tolG) return 4;
        if (10.0f * lambda > kLambdaMax) return -2;
        evaluations += 1;
        lambda *= 10.0f;
      } else {
        *fOut = phiT;
        for (int i = 0; i < n; ++i) x[i] = t[i];
        // The accepted residuals are kept, so the next step needs no residual call.
        for (int i = 0; i < m; ++i) r[i] = rt[i];
        rho = rhoT;
        if (lambda > kLambdaMin) lambda /= 10.0f;
        fg(x, g, n, m, user);
        evaluations += 2;
        iterations += 1;
        float gmax = 0.0f;
        for (int i = 0; i < n; ++i) gmax = std::fmax(gmax, std::fabs(rho * r[i] + g[i] * r[n]));
        if (gmax <= gscale * tolG) return 1;
        if (dmax <= (*fOut + maxAbs(x, n)) * tolG) return 4;
        if (std::fabs(*fOut - fPrev) <= fPrev * tolF) return 3;
        fPrev = *fOut;
      }
    }
    // Unlike levMarQVBounded, the iteration limit returns 0 here.
    if (iterations >= maxIter) return 0;
    if (evaluations > maxEval) return -4;
  }
}
