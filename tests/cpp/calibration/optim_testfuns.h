// Test functions of the derivative-free minimisers, on 1-based points
// x[1..n] as the minimisers pass them. Their minimisers and minimum values
// are known in closed form or published (Moré, Garbow and Hillstrom, "Testing
// unconstrained optimization software", ACM TOMS 7, 1981), checked with SciPy.
#pragma once

#include <cmath>
#include <vector>

namespace optim_test {

// Every objective counts its calls here and keeps the smallest value seen.
inline long gCalls = 0;
inline double gBest = HUGE_VAL;
inline void resetCounters() {
  gCalls = 0;
  gBest = HUGE_VAL;
}
inline double counted(double v) {
  ++gCalls;
  if (v < gBest) gBest = v;
  return v;
}

// Rosenbrock's valley: minimum 0 at (1, 1).
inline double rosenbrock(double *x) {
  const double a = x[2] - x[1] * x[1], b = 1.0 - x[1];
  return counted(100.0 * a * a + b * b);
}

// Shifted quadratic in gDim dimensions with minimum 0 at c_i = 0.3 i - 1.
// coupled: tridiagonal SPD form (diagonal 2, neighbours 0.9), so the
// coordinate directions are not conjugate; else separable with weights i.
inline int gDim = 10;
inline bool gCoupled = true;
inline double shiftCentre(int i) { return 0.3 * i - 1.0; }
inline double shiftedQuadratic(double *x) {
  double s = 0.0;
  for (int i = 1; i <= gDim; ++i) {
    const double u = x[i] - shiftCentre(i);
    if (gCoupled) {
      s += 2.0 * u * u;
      if (i < gDim) s += 0.9 * u * (x[i + 1] - shiftCentre(i + 1)) * 2.0;
    } else {
      s += i * u * u;
    }
  }
  return counted(s);
}

// Watson's function, n = 6: 31 squared residuals; published minimum
// 2.28767005355e-3. SciPy's least_squares (xtol = ftol = gtol = 1e-15 from 0)
// gives 2.2876700535523946e-3.
inline double watson6(double *x) {
  const int n = 6;
  double s = 0.0;
  for (int i = 1; i <= 29; ++i) {
    const double t = i / 29.0;
    double s1 = 0.0, s2 = 0.0, tp = 1.0;
    for (int j = 2; j <= n; ++j) {
      s1 += (j - 1) * x[j] * tp;
      tp *= t;
    }
    tp = 1.0;
    for (int j = 1; j <= n; ++j) {
      s2 += x[j] * tp;
      tp *= t;
    }
    const double r = s1 - s2 * s2 - 1.0;
    s += r * r;
  }
  const double r30 = x[2] - x[1] * x[1] - 1.0;
  s += x[1] * x[1] + r30 * r30;
  return counted(s);
}

// Chebyquad, n = 8: published minimum 3.51687e-3; SciPy's least_squares from
// x_j = j / 9 gives 3.516873725678402e-3.
inline double chebyquad8(double *x) {
  const int n = 8;
  double s = 0.0;
  for (int i = 1; i <= n; ++i) {
    double mean = 0.0;
    for (int j = 1; j <= n; ++j) {
      // T_i(y) by the three-term recurrence, y = 2x - 1
      const double y = 2.0 * x[j] - 1.0;
      double t0 = 1.0, t1 = y;
      for (int k = 2; k <= i; ++k) {
        const double t2 = 2.0 * y * t1 - t0;
        t0 = t1;
        t1 = t2;
      }
      mean += t1;
    }
    mean /= n;
    const double target = (i % 2) ? 0.0 : -1.0 / (i * i - 1.0);
    s += (mean - target) * (mean - target);
  }
  return counted(s);
}

// Quadratic form of the 4 x 4 Hilbert matrix: minimum 0 at 0 (condition
// number about 1.6e4).
inline double hilbert4(double *x) {
  double s = 0.0;
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) s += x[i] * x[j] / (i + j - 1.0);
  return counted(s);
}

}  // namespace optim_test
