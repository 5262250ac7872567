// B-spline camera model. Oracles: the B-spline series evaluated here from the
// truncated-power formula (coefficient j centred at j + ceil(n/2) grid steps),
// exact reproduction of linear data, partition of unity, and the round trip
// between the mapping function and the inverse map it refines against.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "camera/MapFun.h"

namespace {

// Centred B-spline of degree n by the truncated-power formula.
double betaN(int n, double x) {
  double s = 0, binom = 1, fact = 1;
  for (int k = 1; k <= n; k++) fact *= k;
  for (int k = 0; k <= n + 1; k++) {
    const double a = x + 0.5 * (n + 1) - k;
    if (a > 0) s += ((k % 2) ? -1 : 1) * binom * std::pow(a, n);
    binom = binom * (n + 1 - k) / (k + 1);
  }
  return s / fact;
}

struct SplineTable {
  int n, NX, NY, L, F;
  double X0 = 0, Y0 = 0, dX = 100, dY = 100;
  std::vector<double> c;

  // Inverse coefficients from functions of the coefficient's image position.
  template <class FA0, class FA1, class FB0, class FB1>
  SplineTable(int degree, int nx, int ny, FA0 a0, FA1 a1, FB0 b0, FB1 b1)
      : n(degree), NX(nx), NY(ny), L(nx * ny) {
    F = 10 + 4 * L;
    // Forward guess: X = 10 (x + 50), Y = 10 (y + 40), degree 3 on a grid
    // that reproduces these linear maps exactly.
    const int fx = 10, fy = 10, fz = 6, Lf = fx * fy * fz;
    c.assign(F + 12 + 2 * Lf, 0.0);
    c[1] = F;
    c[2] = L;
    c[3] = n;
    c[4] = NX;
    c[5] = NY;
    c[6] = X0;
    c[7] = Y0;
    c[8] = dX;
    c[9] = dY;
    const int h = (n + 1) / 2;
    for (int j = 0; j < NY; j++)
      for (int i = 0; i < NX; i++) {
        const double X = X0 + (i + h) * dX, Y = Y0 + (j + h) * dY;
        c[10 + i + j * NX] = a0(X, Y);
        c[10 + L + i + j * NX] = a1(X, Y);
        c[10 + 2 * L + i + j * NX] = b0(X, Y);
        c[10 + 3 * L + i + j * NX] = b1(X, Y);
      }
    double *f = c.data() + F;
    f[1] = Lf;
    f[2] = 3;
    f[3] = fx;
    f[4] = fy;
    f[5] = fz;
    f[6] = -80;
    f[7] = -80;
    f[8] = -20;
    f[9] = 20;
    f[10] = 20;
    f[11] = 5;
    for (int k = 0; k < fz; k++)
      for (int j = 0; j < fy; j++)
        for (int i = 0; i < fx; i++) {
          const double x = -80 + (i + 2) * 20, y = -80 + (j + 2) * 20;
          f[12 + i + fx * (j + fy * k)] = 10 * (x + 50);
          f[12 + Lf + i + fx * (j + fy * k)] = 10 * (y + 40);
        }
  }
  // The series over every coefficient, from the truncated-power formula.
  void reference(double X, double Y, double z, double *x, double *y) const {
    const int h = (n + 1) / 2;
    const double tX = (X - X0) / dX, tY = (Y - Y0) / dY;
    *x = *y = 0;
    for (int j = 0; j < NY; j++)
      for (int i = 0; i < NX; i++) {
        const double w = betaN(n, tX - i - h) * betaN(n, tY - j - h);
        *x += w * (c[10 + i + j * NX] + z * c[10 + L + i + j * NX]);
        *y += w * (c[10 + 2 * L + i + j * NX] + z * c[10 + 3 * L + i + j * NX]);
      }
  }
  std::vector<float> single() const { return std::vector<float>(c.begin(), c.end()); }
};

// A smooth camera: lines of sight slightly converging, with a wavy component.
SplineTable smoothTable(int degree) {
  return SplineTable(
      degree, 12, 12,
      [](double X, double Y) { return 0.1 * X - 50 + 0.5 * std::sin(0.007 * X + 0.004 * Y); },
      [](double X, double) { return 0.001 * (X - 600); },
      [](double X, double Y) { return 0.1 * Y - 40 + 0.3 * std::cos(0.005 * Y - 0.002 * X); },
      [](double, double Y) { return 0.0008 * (Y - 500); });
}

TEST(MapFunSpline, OddDegreesMatchTheTruncatedPowerSeries) {
  for (int degree : {3, 5}) {
    SplineTable t = smoothTable(degree);
    std::vector<float> cf = t.single();
    std::mt19937 rng(degree);
    // Interior of the grid: cells degree .. NX - 1.
    std::uniform_real_distribution<double> u(degree * 100.0, 1199.0);
    for (int i = 0; i < 200; i++) {
      const double X = u(rng), Y = u(rng), z = 4 * std::sin(i);
      double w[3] = {-1, -1, z}, rx, ry;
      ASSERT_EQ(calbSplinePhInv(w, t.c.data(), X, Y), 0);
      t.reference(X, Y, z, &rx, &ry);
      EXPECT_NEAR(w[0], rx, 1e-9) << degree;  // the reference cancels
      EXPECT_NEAR(w[1], ry, 1e-9) << degree;
      EXPECT_EQ(w[2], z);
      float wf[3] = {0, 0, (float)z};
      ASSERT_EQ(fCalbSplinePhInv(wf, cf.data(), (float)X, (float)Y), 0);
      EXPECT_NEAR(wf[0], rx, 2e-4);
      EXPECT_NEAR(wf[1], ry, 2e-4);
    }
  }
}

TEST(MapFunSpline, ConstantAndLinearTablesAndEdgeCells) {
  // Partition of unity: a constant table gives the constant everywhere, also
  // outside the grid where the edge cells extrapolate.
  for (int degree : {2, 3, 4, 7}) {
    SplineTable t(
        degree, 12, 12, [](double, double) { return 3.25; }, [](double, double) { return 0.0; },
        [](double, double) { return -1.5; }, [](double, double) { return 0.0; });
    for (double X : {-300.0, 50.0, 612.5, 1199.0, 2000.0}) {
      double w[3] = {0, 0, 2};
      ASSERT_EQ(calbSplinePhInv(w, t.c.data(), X, 0.37 * X), 0);
      EXPECT_NEAR(w[0], 3.25, 1e-9) << degree << " " << X;  // far edge cells cancel
      EXPECT_NEAR(w[1], -1.5, 1e-9);
    }
  }
  // Linear data are reproduced exactly, and left of the grid (X < X0, first
  // cell with a negative fraction) the edge cell continues the same line.
  SplineTable lin(
      3, 12, 12, [](double X, double Y) { return 0.1 * X - 0.02 * Y; },
      [](double X, double) { return 1e-3 * X; }, [](double, double Y) { return 0.05 * Y + 7; },
      [](double, double) { return 0.25; });
  for (double X : {-150.0, 10.0, 400.0, 777.0, 1500.0})
    for (double z : {-3.0, 0.0, 5.0}) {
      const double Y = 640 - 0.5 * X;
      double w[3] = {0, 0, z};
      ASSERT_EQ(calbSplinePhInv(w, lin.c.data(), X, Y), 0);
      EXPECT_NEAR(w[0], 0.1 * X - 0.02 * Y + z * 1e-3 * X, 1e-10) << X;
      EXPECT_NEAR(w[1], 0.05 * Y + 7 + 0.25 * z, 1e-10) << X;
    }
}

// Stored calibrations take the fraction in [0, 1) for every degree, so an
// even degree jumps at cell boundaries: with one column of unit coefficients
// and degree 2 the value is 9/8 just before a boundary and 3/4 on it.
TEST(MapFunSpline, EvenDegreeIsDiscontinuousAtCellBoundaries) {
  SplineTable t(
      2, 12, 12, [](double X, double) { return std::fabs(X - 600) < 1 ? 1.0 : 0.0; },
      [](double, double) { return 0.0; }, [](double, double) { return 0.0; },
      [](double, double) { return 0.0; });
  // The unit column has i = 5, centred at (5 + 1) * 100 = 600.
  double before[3] = {0, 0, 0}, at[3] = {0, 0, 0};
  calbSplinePhInv(before, t.c.data(), 600 - 1e-9, 500);
  calbSplinePhInv(at, t.c.data(), 600, 500);
  EXPECT_NEAR(before[0], 1.125, 1e-6);
  EXPECT_NEAR(at[0], 0.75, 1e-12);
}

TEST(MapFunSpline, MappingRoundTripsThroughTheInverseMap) {
  for (int degree : {3, 5}) {
    SplineTable t = smoothTable(degree);
    std::vector<float> cf = t.single();
    std::mt19937 rng(degree + 10);
    std::uniform_real_distribution<double> u(550.0, 1150.0);
    const long before = GetFlagInvMapping();
    for (int i = 0; i < 100; i++) {
      const double X = u(rng), Y = u(rng), z = 4 * std::cos(i);
      double w[3] = {0, 0, z}, Xm, Ym;
      calbSplinePhInv(w, t.c.data(), X, Y);
      ASSERT_EQ(calbSplinePh(w[0], w[1], z, &Xm, &Ym, t.c.data()), 0);
      EXPECT_NEAR(Xm, X, 1e-3);
      EXPECT_NEAR(Ym, Y, 1e-3);
      float Xf, Yf;
      ASSERT_EQ(fCalbSplinePh((float)w[0], (float)w[1], (float)z, &Xf, &Yf, cf.data()), 0);
      EXPECT_NEAR(Xf, X, 0.02);
      EXPECT_NEAR(Yf, Y, 0.02);
    }
    EXPECT_EQ(GetFlagInvMapping(), before);
  }
}

TEST(MapFunSpline, ExactForwardGuessIsReturnedAsIs) {
  // Inverse map = exact inverse of the forward guess X = 10 (x + 50),
  // Y = 10 (y + 40): the first Newton step is zero.
  SplineTable t(
      3, 16, 16, [](double X, double) { return 0.1 * X - 50; }, [](double, double) { return 0.0; },
      [](double, double Y) { return 0.1 * Y - 40; }, [](double, double) { return 0.0; });
  double X, Y, Xg, Yg;
  calbSpline(&Xg, &Yg, t.c.data() + t.F, 12.5, 33.25, 1);
  EXPECT_NEAR(Xg, 625, 1e-9);
  EXPECT_NEAR(Yg, 732.5, 1e-9);
  EXPECT_EQ(calbSplinePh(12.5, 33.25, 1, &X, &Y, t.c.data()), 0);
  EXPECT_NEAR(X, Xg, 1e-9);
  EXPECT_NEAR(Y, Yg, 1e-9);
}

TEST(MapFunSpline, SingularInverseMapCountsAndKeepsTheGuess) {
  SplineTable t(
      3, 12, 12, [](double, double) { return 3.0; }, [](double, double) { return 0.0; },
      [](double, double) { return 4.0; }, [](double, double) { return 0.0; });
  std::vector<float> cf = t.single();
  const long before = GetFlagInvMapping();
  double X, Y;
  EXPECT_EQ(calbSplinePh(10, 20, 0, &X, &Y, t.c.data()), -1);
  EXPECT_NEAR(X, 600, 1e-9);  // the forward guess
  EXPECT_NEAR(Y, 600, 1e-9);
  float Xf, Yf;
  EXPECT_EQ(fCalbSplinePh(10, 20, 0, &Xf, &Yf, cf.data()), -1);
  EXPECT_NEAR(Xf, 600, 1e-3);
  EXPECT_EQ(GetFlagInvMapping(), before + 2);
}

TEST(MapFunSpline, UnreachableTargetFailsWithoutCounting) {
  // x has a minimum of 0 over the image: the target x = -1 has no image point
  // and Newton wanders without meeting a singular Jacobian.
  SplineTable t(
      3, 12, 12, [](double X, double) { return 1e-4 * (X - 750) * (X - 750); },
      [](double, double) { return 0.0; }, [](double, double Y) { return 0.1 * Y; },
      [](double, double) { return 0.0; });
  std::vector<float> cf = t.single();
  const long before = GetFlagInvMapping();
  double X, Y;
  float Xf, Yf;
  EXPECT_EQ(calbSplinePh(-1, 60, 0, &X, &Y, t.c.data()), -1);
  EXPECT_EQ(fCalbSplinePh(-1, 60, 0, &Xf, &Yf, cf.data()), -1);
  EXPECT_EQ(GetFlagInvMapping(), before);
  EXPECT_NEAR(Y, 600, 0.1);  // double keeps its last estimate
  EXPECT_NE(X, 490);         // (not the forward guess)
  EXPECT_EQ(Xf, -100);       // single precision marks it
  EXPECT_EQ(Yf, -100);
}

TEST(MapFunSpline, InvalidTablesWriteZeroAndFail) {
  struct Case {
    int degree, NX;
  };
  for (Case k : {Case{1, 12}, Case{21, 30}, Case{-3, 12}, Case{5, 5}}) {
    SplineTable t(
        3, std::max(k.NX, 4), 12, [](double, double) { return 1.0; },
        [](double, double) { return 1.0; }, [](double, double) { return 1.0; },
        [](double, double) { return 1.0; });
    t.c[3] = k.degree;
    t.c[4] = k.NX;
    std::vector<float> cf = t.single();
    double w[3] = {7, 7, 1};
    EXPECT_EQ(calbSplinePhInv(w, t.c.data(), 500, 500), -1) << k.degree;
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 0);
    float wf[3] = {7, 7, 1};
    EXPECT_EQ(fCalbSplinePhInv(wf, cf.data(), 500, 500), -1);
    EXPECT_EQ(wf[0], 0);
    const long before = GetFlagInvMapping();
    double X, Y;
    EXPECT_EQ(calbSplinePh(1, 2, 0, &X, &Y, t.c.data()), -1);
    EXPECT_EQ(GetFlagInvMapping(), before);
  }
  // An invalid forward table writes 0 too: a degree out of range, or grid
  // counts (up to 1e9 each, the largest entry read) whose product no block
  // holds and no long can hold.
  for (int k = 0; k < 3; k++) {
    SplineTable t = smoothTable(3);
    if (k == 0) t.c[t.F + 2] = 25;
    if (k >= 1) t.c[t.F + 3] = t.c[t.F + 4] = t.c[t.F + 5] = 999999999;
    if (k == 2) t.c[t.F + 1] = 999999999;
    double X = 1, Y = 1;
    EXPECT_EQ(calbSpline(&X, &Y, t.c.data() + t.F, 0, 0, 0), -1) << k;
    EXPECT_EQ(X, 0);
    EXPECT_EQ(Y, 0);
    std::vector<float> cf = t.single();
    float Xf = 1, Yf = 1;
    EXPECT_EQ(fCalbSpline(&Xf, &Yf, cf.data() + t.F, 0, 0, 0), -1) << k;
  }
  // The same for the inverse table's two counts.
  SplineTable t = smoothTable(3);
  t.c[2] = t.c[4] = t.c[5] = 999999999;
  double w[3] = {7, 7, 1};
  EXPECT_EQ(calbSplinePhInv(w, t.c.data(), 500, 500), -1);
}

}  // namespace
