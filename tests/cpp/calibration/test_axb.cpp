// Linear algebra under the Levenberg-Marquardt solvers: LU solve, covariance,
// the blocked J^T J product and the residual norm, in both precisions, against
// NumPy references, direct sums and closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "calibration/levmar.h"

namespace {

// The 10 x 10 system of the NumPy snippet in LUSolve.MatchesNumpy.
void System10(std::vector<double> &A, std::vector<double> &b) {
  // Fills A row-major, entry (i, j) at i*m + j, to match the NumPy snippet's row index i and
  // column index j; the 4.0 added on the diagonal is part of the system whose condition number
  // 4.22 is quoted with kSolve10.
  const int m = 10;
  A.assign(m * m, 0);
  b.assign(m, 0);
  for (int i = 0; i < m; i++) {
    for (int j = 0; j < m; j++)
      A[i * m + j] = std::sin(1.3 * (i + 1) * (j + 1) + 0.2 * i) + (i == j ? 4.0 : 0.0);
    b[i] = std::cos(i + 0.5);
  }
}

// x = numpy.linalg.solve(A, b), condition number 4.22:
//   m=10; i=np.arange(m)[:,None]; j=np.arange(m)[None,:]
//   A=np.sin(1.3*(i+1)*(j+1)+0.2*i)+4.0*(i==j); b=np.cos(np.arange(m)+0.5)
const double kSolve10[10] = {-0.00557435942406317, -0.01868502699996185, -0.2424750934535115,
                             -0.18321968306127487, -0.0408320160055758,  0.34987969253189444,
                             0.32368224682486507,  0.1345817261985614,   -0.408930194992099,
                             -0.13758713912041548};

// Returns the largest absolute error divided by the largest reference magnitude, a norm-wise
// error, so near-zero reference entries do not inflate it; e.g. got {1.0, 0.001}, ref {1.0, 0.0}
// gives 0.001 / 1 = 0.001. The reference must hold a nonzero entry.
double MaxRelErr(const double *got, const double *ref, int n) {
  double d = 0, s = 0;
  for (int i = 0; i < n; i++) {
    d = std::fmax(d, std::fabs(got[i] - ref[i]));
    s = std::fmax(s, std::fabs(ref[i]));
  }
  return d / s;
}

// ------------------------------------------------------------------ LU

struct SmallCase {
  // Label that PrintTo and the instantiation's name generator use for the case.
  const char *name;
  // A is row-major m x m; the size of B sets m.
  std::vector<double> A, B;
  // Expected return of both solvers: 1 for solved, 0 for singular.
  int result;
  // When empty, only the return code is checked.
  std::vector<double> x;  // expected when non-empty
};
// Makes gtest print the case name rather than the raw bytes of the struct on failure.
void PrintTo(const SmallCase &c, std::ostream *os) { *os << c.name; }

class LUSmall : public ::testing::TestWithParam<SmallCase> {};

TEST_P(LUSmall, BothPrecisions) {
  const SmallCase &c = GetParam();
  const int m = (int)c.B.size();
  // Prefilled with -99 so an output the solver never wrote cannot pass as an answer.
  std::vector<double> x(m, -99);
  ASSERT_EQ(c.result, dAx_eq_b_LU_noLapack(c.A.data(), c.B.data(), x.data(), m, nullptr));
  // The same case converted to float must give the same return code in the single-precision
  // solver.
  std::vector<float> Af(c.A.begin(), c.A.end()), Bf(c.B.begin(), c.B.end()), xf(m, -99);
  ASSERT_EQ(c.result, sAx_eq_b_LU_noLapack(Af.data(), Bf.data(), xf.data(), m, nullptr));
  for (size_t i = 0; i < c.x.size(); i++) {
    // A relative bound plus an absolute floor, so zero components still get a tolerance; for 1000
    // the bound is 1e-11 + 1e-15.
    EXPECT_NEAR(c.x[i], x[i], 1e-14 * std::fabs(c.x[i]) + 1e-15) << i;
    EXPECT_NEAR(c.x[i], xf[i], 1e-6 * std::fabs(c.x[i]) + 1e-7) << i;
  }
}

// The lambda names each instance after its name field. NearZeroRow traced: the second row gives x1
// = 1 / 1e-3 = 1000, then the first gives x0 = 1 - 2 * 1000 = -1999.
INSTANTIATE_TEST_SUITE_P(
    Table, LUSmall,
    ::testing::Values(
        // One row exchange.
        SmallCase{"Exchange", {0, 1, 1, 0}, {2, 3}, 1, {3, 2}},
        // A row of zeros is singular; with a small entry it is solved.
        SmallCase{"ZeroRow", {1, 2, 0, 0}, {1, 1}, 0, {}},
        SmallCase{"NearZeroRow", {1, 2, 0, 1e-3}, {1, 1}, 1, {1 - 2000.0, 1000.0}},
        // The first column's candidates are equal after row scaling (the
        // later row is taken); the answer is exact either way.
        SmallCase{"Tie", {2, 1, 1, -0.5}, {3, 0.5}, 1, {1, 1}},
        SmallCase{"Identity3", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {4, 5, 6}, 1, {4, 5, 6}}),
    [](const ::testing::TestParamInfo<SmallCase> &i) { return std::string(i.param.name); });

TEST(LUSolve, EqualRowsAreSolvedWithEpsilonPivot) {
  // Two equal rows: the zero pivot becomes the machine epsilon, the system
  // counts as solved, and the solution is of the order of 1/epsilon.
  const double A[4] = {1, 1, 1, 1}, B[2] = {1, 2};
  double x[2];
  ASSERT_EQ(1, dAx_eq_b_LU_noLapack(A, B, x, 2, nullptr));
  // For double, 0.1 / epsilon is about 4.5e14; only the order of magnitude is fixed, since the
  // exact values depend on the substituted pivot.
  EXPECT_GT(std::fabs(x[0]), 0.1 / std::numeric_limits<double>::epsilon());
  EXPECT_GT(std::fabs(x[1]), 0.1 / std::numeric_limits<double>::epsilon());
  const float Af[4] = {1, 1, 1, 1}, Bf[2] = {1, 2};
  float xf[2];
  ASSERT_EQ(1, sAx_eq_b_LU_noLapack(Af, Bf, xf, 2, nullptr));
  EXPECT_GT(std::fabs(xf[1]), 0.1f / std::numeric_limits<float>::epsilon());
}

// Null A and B: the call reports success and leaves x exactly as it was.
TEST(LUSolve, NullMatrixDoesNothing) {
  double x[2] = {7, 8};
  EXPECT_EQ(1, dAx_eq_b_LU_noLapack(nullptr, nullptr, x, 2, nullptr));
  EXPECT_EQ(7, x[0]);
  EXPECT_EQ(8, x[1]);
}

TEST(LUSolve, NaNPivotColumnIsSingularNotAWildExchange) {
  // Every candidate of the first column is NaN: no pivot row can be chosen.
  // Rows hold finite values too so the zero-row test does not catch it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Column 0 is NaN in every row, so every comparison in a largest-magnitude pivot search is false
  // and no row wins.
  const double A[9] = {nan, 1, 2, nan, 3, 1, nan, 1, 5};
  const double B[3] = {1, 2, 3};
  double x[3];
  EXPECT_EQ(0, dAx_eq_b_LU_noLapack(A, B, x, 3, nullptr));
  const float nf = std::numeric_limits<float>::quiet_NaN();
  const float Af[9] = {nf, 1, 2, nf, 3, 1, nf, 1, 5}, Bf[3] = {1, 2, 3};
  float xf[3];
  EXPECT_EQ(0, sAx_eq_b_LU_noLapack(Af, Bf, xf, 3, nullptr));
}

// A0 and b0 are copies taken before the call, to prove the solver only reads its inputs.
TEST(LUSolve, MatchesNumpyWithAndWithoutScratch) {
  std::vector<double> A, b;
  System10(A, b);
  const std::vector<double> A0 = A, b0 = b;
  double x[10];
  ASSERT_EQ(1, dAx_eq_b_LU_noLapack(A.data(), b.data(), x, 10, nullptr));
  EXPECT_LT(MaxRelErr(x, kSolve10, 10), 1e-12);
  EXPECT_EQ(A0, A);  // inputs only read
  EXPECT_EQ(b0, b);
  // Caller's scratch, used twice: the same answer bit for bit.
  std::vector<unsigned char> work(dAx_eq_b_LU_scratchBytes(10));
  double y[10];
  ASSERT_EQ(1, dAx_eq_b_LU_noLapack(A.data(), b.data(), y, 10, work.data()));
  ASSERT_EQ(1, dAx_eq_b_LU_noLapack(A.data(), b.data(), y, 10, work.data()));
  for (int i = 0; i < 10; i++) EXPECT_EQ(x[i], y[i]);

  std::vector<float> Af(A.begin(), A.end()), bf(b.begin(), b.end()), xf(10);
  std::vector<unsigned char> workf(sAx_eq_b_LU_scratchBytes(10));
  ASSERT_EQ(1, sAx_eq_b_LU_noLapack(Af.data(), bf.data(), xf.data(), 10, workf.data()));
  double xd[10];
  for (int i = 0; i < 10; i++) xd[i] = xf[i];
  // Single precision is held to 1e-5 against the double reference.
  EXPECT_LT(MaxRelErr(xd, kSolve10, 10), 1e-5);
}

TEST(LUSolve, NoScratchMemoryIsReportedAsUnsolved) {
  std::vector<double> A, b;
  System10(A, b);
  double x[10];
  // The allocation hook is armed before each call that passes nullptr scratch, so the solver
  // cannot get its work memory and must return 0 rather than solve.
  LevMarFailAllocAfter_ForTest(1);
  EXPECT_EQ(0, dAx_eq_b_LU_noLapack(A.data(), b.data(), x, 10, nullptr));
  LevMarFailAllocAfter_ForTest(1);
  std::vector<float> Af(A.begin(), A.end()), bf(b.begin(), b.end()), xf(10);
  EXPECT_EQ(0, sAx_eq_b_LU_noLapack(Af.data(), bf.data(), xf.data(), 10, nullptr));
  // Set back to 0 before the test ends, as in every test here that arms it, so later tests
  // allocate normally.
  LevMarFailAllocAfter_ForTest(0);
}

// ------------------------------------------------------------------ covariance

TEST(Covariance, ClosedFormOfTwiceIdentity) {
  // The first argument is inverted and scaled by sumsq / (n - m): with 2I the inverse is 0.5 I,
  // and 6 / (5 - 2) = 2, so C = 2 * 0.5 I = I. The return value 2 is the rank.
  double J[4] = {2, 0, 0, 2}, C[4];
  EXPECT_EQ(2, dlevmar_covar(J, C, 6.0, 2, 5));
  EXPECT_DOUBLE_EQ(1, C[0]);
  EXPECT_DOUBLE_EQ(0, C[1]);
  EXPECT_DOUBLE_EQ(0, C[2]);
  EXPECT_DOUBLE_EQ(1, C[3]);
  // In place.
  EXPECT_EQ(2, dlevmar_covar(J, J, 6.0, 2, 5));
  EXPECT_DOUBLE_EQ(1, J[0]);
  EXPECT_DOUBLE_EQ(1, J[3]);
}

TEST(Covariance, MatchesNumpyInverse) {
  // numpy: G=np.cos(0.9*np.arange(12)[:,None]*(np.arange(6)[None,:]+1)
  //                 +0.1*np.arange(6)[None,:]); M=G.T@G+np.eye(6)
  //        (np.linalg.inv(M)*3.5/(20-6)).ravel()     (cond(M) = 7.79)
  const double ref[36] = {
      0.07521766123747232,  0.00204408412208784,  -0.00196280824719204, -0.00174213414720538,
      -0.00717756349132057, -0.05619822845458029, 0.00204408412208784,  0.07659725994292395,
      0.00358735320668966,  -0.01303865695849908, -0.05444311981702584, 0.00321728406021641,
      -0.00196280824719204, 0.00358735320668966,  0.06592124341464174,  -0.04903217408971524,
      -0.00167007719088359, 0.00328994892681606,  -0.00174213414720538, -0.01303865695849908,
      -0.04903217408971525, 0.07779715507085504,  0.00922203877628287,  -0.00480068677529491,
      -0.00717756349132056, -0.05444311981702584, -0.00167007719088359, 0.00922203877628287,
      0.07353487209654326,  0.00358297788110347,  -0.0561982284545803,  0.00321728406021641,
      0.00328994892681606,  -0.00480068677529491, 0.00358297788110347,  0.07636751721496791};
  double G[12 * 6], M[36];
  for (int i = 0; i < 12; i++)
    for (int j = 0; j < 6; j++) G[i * 6 + j] = std::cos(0.9 * i * (j + 1) + 0.1 * j);
  for (int a = 0; a < 6; a++)
    for (int b = 0; b < 6; b++) {
      double s = 0;
      for (int i = 0; i < 12; i++) s += G[i * 6 + a] * G[i * 6 + b];
      // Adding (a == b), 1 on the diagonal, gives M = G^T G + I, the matrix of the NumPy
      // reference; 3.5 and 20 - 6 are its scale factors.
      M[a * 6 + b] = s + (a == b);
    }
  double C[36];
  ASSERT_EQ(6, dlevmar_covar(M, C, 3.5, 6, 20));
  EXPECT_LT(MaxRelErr(C, ref, 36), 1e-12);
  float Mf[36], Cf[36];
  for (int i = 0; i < 36; i++) Mf[i] = (float)M[i];
  ASSERT_EQ(6, slevmar_covar(Mf, Cf, 3.5f, 6, 20));
  double Cd[36];
  for (int i = 0; i < 36; i++) Cd[i] = Cf[i];
  EXPECT_LT(MaxRelErr(Cd, ref, 36), 1e-5);
}

TEST(Covariance, FailuresLeaveOutputUntouched) {
  const double Z[4] = {1, 2, 0, 0};
  double C[4] = {5, 5, 5, 5};
  // The zero second row makes the matrix singular: return 0 and C keeps its 5s.
  EXPECT_EQ(0, dlevmar_covar(Z, C, 1.0, 2, 4));  // zero row
  for (double v : C) EXPECT_EQ(5, v);
  const double J[4] = {2, 0, 0, 2};
  LevMarFailAllocAfter_ForTest(1);
  EXPECT_EQ(0, dlevmar_covar(J, C, 1.0, 2, 4));
  LevMarFailAllocAfter_ForTest(0);
  for (double v : C) EXPECT_EQ(5, v);
}

// ------------------------------------------------------------------ a^T a

template <class T>
void CheckTransMatMat(int n, int m, double tol) {
  // a is n x m row-major; b is the m x m product a^T a, prefilled with -7 so that any entry left
  // unwritten fails the check.
  std::vector<T> a((size_t)n * m), b((size_t)m * m, T(-7));
  for (int k = 0; k < n; k++)
    for (int j = 0; j < m; j++) a[k * m + j] = T(std::sin(0.1 * k + 0.37 * j * j) + 0.05 * j);
  // Both branches compile for each T, hence the casts; sizeof picks the entry point that matches T
  // at run time.
  if (sizeof(T) == 8)
    dlevmar_trans_mat_mat_mult((const double *)a.data(), (double *)b.data(), n, m);
  else
    slevmar_trans_mat_mat_mult((const float *)a.data(), (float *)b.data(), n, m);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) {
      // The reference is summed in long double; sa, the sum of absolute products, scales the
      // tolerance so entries lost to cancellation are not held to an accuracy they cannot reach.
      long double s = 0, sa = 0;  // direct sum
      for (int k = 0; k < n; k++) {
        s += (long double)a[k * m + i] * a[k * m + j];
        sa += std::fabs((long double)a[k * m + i] * a[k * m + j]);
      }
      ASSERT_NEAR((double)s, (double)b[i * m + j], tol * (double)sa) << i << "," << j;
      // Mirrored entries must be bit-identical, not merely close.
      ASSERT_EQ(b[i * m + j], b[j * m + i]) << "not exactly symmetric at " << i << "," << j;
    }
}

TEST(TransMatMatMult, BlockedProductEqualsDirectSumAndIsSymmetric) {
  CheckTransMatMat<double>(70, 40, 1e-14);  // two column blocks, three row blocks
  CheckTransMatMat<double>(5, 3, 1e-15);    // one partial block
  CheckTransMatMat<double>(32, 32, 1e-14);  // exact block edges
  CheckTransMatMat<float>(70, 40, 1e-6);
}

// ------------------------------------------------------------------ residual norm

TEST(L2nrmxmy, EveryUnrollRemainderBothPrecisions) {
  // Lengths 0 through 17 cover every remainder of an unrolled loop; each vector has one extra
  // slot, with e[n] = 99 as a sentinel for writes past n.
  for (int n = 0; n <= 17; n++) {
    std::vector<double> x(n + 1), y(n + 1), e(n + 1, 99);
    long double ref = 0, refNull = 0;
    for (int i = 0; i < n; i++) {
      x[i] = 0.5 + 0.25 * i;
      y[i] = std::cos(0.7 * i);
      ref += (long double)(x[i] - y[i]) * (x[i] - y[i]);
      refNull += (long double)y[i] * y[i];
    }
    double s = dlevmar_L2nrmxmy(e.data(), x.data(), y.data(), n);
    // At n = 0 the reference is 0, so the tolerance is 0 and the result must be exactly 0.
    EXPECT_NEAR((double)ref, s, 1e-15 * (double)ref) << n;
    for (int i = 0; i < n; i++) EXPECT_EQ(x[i] - y[i], e[i]) << n << " " << i;
    EXPECT_EQ(99, e[n]) << "wrote past the end, n=" << n;
    // A null x stands for zeros: e = -y and the result is the sum of y squared.
    s = dlevmar_L2nrmxmy(e.data(), nullptr, y.data(), n);
    EXPECT_NEAR((double)refNull, s, 1e-15 * (double)refNull) << n;
    for (int i = 0; i < n; i++) EXPECT_EQ(-y[i], e[i]);
    // Aliasing: e is x.
    std::vector<double> xa = x;
    // e and x share storage; each element must be read before it is overwritten for the norm to
    // stay correct.
    s = dlevmar_L2nrmxmy(xa.data(), xa.data(), y.data(), n);
    EXPECT_NEAR((double)ref, s, 1e-15 * (double)ref) << n;

    std::vector<float> xf(x.begin(), x.end()), yf(y.begin(), y.end()), ef(n + 1, 99);
    float sf = slevmar_L2nrmxmy(ef.data(), xf.data(), yf.data(), n);
    // The absolute 1e-6 keeps a nonzero tolerance when ref is 0 at n = 0.
    EXPECT_NEAR((double)ref, sf, 1e-5 * (double)ref + 1e-6) << n;
    EXPECT_EQ(99.0f, ef[n]);
  }
  const double y[2] = {3, 4};
  double e[2];
  // Null x with y = {3, 4} gives 9 + 16 = 25 and e = {-3, -4}, exact in double.
  EXPECT_EQ(25, dlevmar_L2nrmxmy(e, nullptr, y, 2));
  EXPECT_EQ(-3, e[0]);
  EXPECT_EQ(-4, e[1]);
}

}  // namespace
