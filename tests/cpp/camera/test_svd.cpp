// Singular-value decomposition and least squares against NumPy references and
// the defining properties (reconstruction, orthonormality).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "camera/svd.h"

namespace {

// Exactly sized row-pointer matrix, so that the sanitizer sees any overrun.
template <class R>
struct Mat {
  int m, n;
  std::vector<R> data;
  std::vector<R *> rows;
  // Allocates exactly m*n elements, plus one spare only when m*n is 0, so that data.data() still
  // points at storage. Each row pointer is set to offset i*n in that buffer. Copying a Mat copies
  // these pointers too, so they still address the source's buffer until they are reset.
  Mat(int m_, int n_) : m(m_), n(n_), data((size_t)m_ * n_ + (m_ * n_ == 0), R(0)), rows(m_) {
    for (int i = 0; i < m; i++) rows[i] = data.data() + (size_t)i * n;
  }
  // Hands the row-pointer array to the C-style routines, which read and write the matrix through
  // it.
  R **p() { return rows.data(); }
  R &operator()(int i, int j) { return rows[i][j]; }
};

// The test matrices of the NumPy snippet below.
Mat<double> testMatrix(int m, int n, bool dependent) {
  // Both dimensions are filled from the same formula as the NumPy snippet, so indices i and j
  // match NumPy's zero-based arange.
  Mat<double> a(m, n);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++)
      a(i, j) = std::sin(0.37 * (i + 1) + 1.13 * (j + 1) * (j + 1) + 0.05 * i * j) +
                0.3 * std::cos(2.1 * i - 0.4 * j);
  // Overwrites the last column with col0 - 2*col1. For n >= 3 this lowers the rank by one, which
  // is why the 6x4 case has a last singular value near 3e-16.
  if (dependent)
    for (int i = 0; i < m; i++) a(i, n - 1) = a(i, 0) - 2 * a(i, 1);
  return a;
}

std::vector<double> testRhs(int m) {
  std::vector<double> b(m);
  for (int i = 0; i < m; i++) b[i] = std::cos(0.9 * i + 0.2);
  return b;
}

// Reference values generated with NumPy:
//   def mat(m, n, dep=False):
//       i = np.arange(m)[:, None]; j = np.arange(n)[None, :]
//       a = np.sin(0.37*(i+1) + 1.13*(j+1)**2 + 0.05*i*j) + 0.3*np.cos(2.1*i - 0.4*j)
//       if dep: a[:, -1] = a[:, 0] - 2*a[:, 1]
//       return a
//   rhs = lambda m: np.cos(0.9*np.arange(m) + 0.2)
//   w = np.linalg.svd(a, compute_uv=False)
//   x = np.linalg.pinv(a, rcond=1e-10) @ rhs(m) if dep else np.linalg.lstsq(a, rhs(m))[0]
struct SvdCase {
  int m, n;
  bool dependent;
  std::vector<double> w;  // descending
  std::vector<double> x;  // least-squares (minimum-norm) solution
};

// The table is built once, on first use, and shared by every test that reads it.
const std::vector<SvdCase> &svdCases() {
  static const std::vector<SvdCase> cases = {
      {4, 3, false,
       {2.7083997591450699, 0.77225164209964858, 0.37798420670438398},
       {0.49539354262632662, -2.859496834045967, 2.5253982588948851}},
      {30, 10, false,
       {6.831701127278774, 6.7298582284876671, 5.4259424403562226, 4.241288439820357,
        3.7060507831956757, 2.5977532867014879, 2.0927434294602199, 0.95329904776425867,
        0.44054148104321489, 0.22117930116995504},
       {0.60643363752287316, 2.6973971176502438, -4.4921044339790237, -1.7461033458362298,
        2.0236393217235871, 0.28798217759111272, 0.94056181916836856, 0.75137056729721485,
        -1.1152268430451997, -1.3884313785242124}},
      {5, 5, false,
       {3.1479127849395141, 1.695512144667281, 0.78937078873318223, 0.50345057967523077,
        0.029985818504159961},
       {0.4949175334865426, -0.084605972089047882, -0.93806419527982998, -0.43472687500485285,
        1.4101970845852154}},
      {8, 1, false, {2.1251448549552983}, {-0.12249042834175898}},
      {6, 4, true,
       {5.2615914109511976, 0.81314598006785554, 0.65898706055952461, 2.9288048894300996e-16},
       {-0.47290614181913393, -0.5662873283929224, 1.5173012812467861, 0.65966851496670897}},
  };
  return cases;
}

// max |U diag(w) V^T - A|, max |U^T U - I| (over columns with w != 0 when
// skipZero), max |V^T V - I|.
template <class R>
void checkDecomposition(const Mat<double> &A, Mat<R> &U, const std::vector<R> &w, Mat<R> &V,
                        double tol, bool skipZero = false) {
  // Tolerances are absolute, so callers scale them by the largest singular value when the
  // precision is lower.
  const int m = A.m, n = A.n;
  double rec = 0, ortU = 0, ortV = 0;
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) {
      double s = 0;
      // Sums U(i,k) w[k] V(j,k) over the n thin columns, which is row i, column j of U diag(w)
      // V^T. The products are taken in double, so the float twins are also measured in double.
      for (int k = 0; k < n; k++) s += (double)U(i, k) * w[k] * V(j, k);
      rec = std::max(rec, std::fabs(s - A.rows[i][j]));
    }
  for (int p = 0; p < n; p++)
    for (int q = 0; q < n; q++) {
      double su = 0, sv = 0;
      for (int i = 0; i < m; i++) su += (double)U(i, p) * U(i, q);
      for (int i = 0; i < n; i++) sv += (double)V(i, p) * V(i, q);
      // A column of U paired with a zero singular value carries no part of A, so skipZero leaves
      // it out of the U check. V is always checked in full.
      if (!skipZero || (w[p] != 0 && w[q] != 0)) ortU = std::max(ortU, std::fabs(su - (p == q)));
      ortV = std::max(ortV, std::fabs(sv - (p == q)));
    }
  EXPECT_LT(rec, tol) << m << "x" << n;
  EXPECT_LT(ortU, tol) << m << "x" << n;
  EXPECT_LT(ortV, tol) << m << "x" << n;
}

TEST(Svd, DecomposesAndMatchesNumpy) {
  for (const SvdCase &c : svdCases()) {
    Mat<double> A = testMatrix(c.m, c.n, c.dependent);
    // U is a copy of A whose row pointers still address A's buffer, so they are rebuilt. svdcmp
    // then overwrites U in place, and A stays intact for the reconstruction check.
    Mat<double> U = A, V(c.n, c.n);
    U.rows.clear();
    for (int i = 0; i < c.m; i++) U.rows.push_back(U.data.data() + (size_t)i * c.n);
    std::vector<double> w(c.n);
    ASSERT_EQ(0, svdcmp(U.p(), c.m, c.n, w.data(), V.p()));
    for (double v : w) EXPECT_GE(v, 0.0);
    checkDecomposition(A, U, w, V, 1e-12);
    std::vector<double> ws = w;
    // Singular values come back in no guaranteed order, so they are sorted descending before
    // comparison. The tolerance is relative to the largest value, c.w[0].
    std::sort(ws.rbegin(), ws.rend());
    for (int j = 0; j < c.n; j++) EXPECT_NEAR(c.w[j], ws[j], 1e-12 * c.w[0]) << c.m << "x" << c.n;
  }
}

TEST(Svd, LeastSquaresMatchNumpy) {
  for (const SvdCase &c : svdCases()) {
    Mat<double> A = testMatrix(c.m, c.n, c.dependent);
    std::vector<double> b = testRhs(c.m), x(c.n);
    double *w = nullptr, **V = nullptr, *work = nullptr;
    // The calling protocol takes three steps. Mode 1 with a null matrix allocates w, V and work;
    // mode 0 solves; mode -1 frees them.
    ASSERT_EQ(0, linearSystemPseudoSolve(nullptr, c.m, c.n, &w, &V, nullptr, 0, nullptr, &work, 1));
    ASSERT_EQ(0, linearSystemPseudoSolve(A.p(), c.m, c.n, &w, &V, b.data(), 1e-10, x.data(), &work, 0));
    for (int j = 0; j < c.n; j++) EXPECT_NEAR(c.x[j], x[j], 1e-10) << c.m << "x" << c.n;
    EXPECT_EQ(0, linearSystemPseudoSolve(nullptr, c.m, c.n, &w, &V, nullptr, 0, nullptr, &work, -1));

    // The dependent case is left out here. Only the pseudo-solve's 1e-10 relative cutoff is shown
    // to zero its 3e-16 singular value, as NumPy's rcond does.
    if (!c.dependent) {
      // The plain pair gives the same on full-rank systems, and serves two
      // right-hand sides from one decomposition.
      Mat<double> U = testMatrix(c.m, c.n, false), Vm(c.n, c.n);
      std::vector<double> ww(c.n), x1(c.n), x2(c.n), b2(c.m);
      for (int i = 0; i < c.m; i++) b2[i] = 2 * b[i];
      ASSERT_EQ(0, svdcmp(U.p(), c.m, c.n, ww.data(), Vm.p()));
      ASSERT_EQ(0, svbksb(U.p(), c.m, c.n, ww.data(), Vm.p(), b.data(), x1.data()));
      // The second right-hand side is 2b, so by linearity x2 = 2*x1. The tolerance doubles with
      // it.
      ASSERT_EQ(0, svbksb(U.p(), c.m, c.n, ww.data(), Vm.p(), b2.data(), x2.data()));
      for (int j = 0; j < c.n; j++) {
        EXPECT_NEAR(c.x[j], x1[j], 1e-10);
        EXPECT_NEAR(2 * c.x[j], x2[j], 2e-10);
      }
    }
  }
}

TEST(Svd, DiagonalMatrixKeepsOrderAndFlipsSign) {
  Mat<double> A(3, 3), U(3, 3), V(3, 3);
  A(0, 0) = 3; A(1, 1) = -2; A(2, 2) = 5;
  // Assignment copies A's row pointers, so they are reset to U's own buffer before decomposing.
  U = A;
  for (int i = 0; i < 3; i++) U.rows[i] = U.data.data() + 3 * i;
  std::vector<double> w(3);
  ASSERT_EQ(0, svdcmp(U.p(), 3, 3, w.data(), V.p()));
  // The values stay in diagonal order, 3, 2, 5, unsorted. The -2 entry gives w = 2, with its sign
  // carried by U or V so that reconstruction within 1e-15 still holds.
  EXPECT_EQ(3.0, w[0]);
  EXPECT_EQ(2.0, w[1]);
  EXPECT_EQ(5.0, w[2]);
  checkDecomposition(A, U, w, V, 1e-15);
}

TEST(Svd, ZeroSingularValueGivesMinimumNorm) {
  // diag(2, 0, 1) plus a zero row: the middle unknown is free, the minimum
  // norm solution sets it to 0; the other two are exact.
  Mat<double> U(4, 3), V(3, 3);
  // Rows 1 and 3 stay zero, so b[1] = 7 and b[3] = 4 fall outside the range and cannot affect x.
  // The result is x0 = 1/2 = 0.5 and x2 = 3/1 = 3.
  U(0, 0) = 2; U(2, 2) = 1;
  // x starts at 99, so an exact 0 in x[1] shows svbksb wrote it rather than leaving it.
  std::vector<double> w(3), x(3, 99.0);
  ASSERT_EQ(0, svdcmp(U.p(), 4, 3, w.data(), V.p()));
  EXPECT_EQ(0.0, w[1]);
  const double b[4] = {1, 7, 3, 4};
  ASSERT_EQ(0, svbksb(U.p(), 4, 3, w.data(), V.p(), b, x.data()));
  EXPECT_NEAR(0.5, x[0], 1e-15);
  EXPECT_EQ(0.0, x[1]);
  EXPECT_NEAR(3.0, x[2], 1e-15);
}

TEST(Svd, PseudoSolveThresholdIsStrictAndRelative) {
  // diag(1, 1e-10, 1e-12) decomposes exactly; with tol 1e-10 the value equal
  // to wmax * tol is kept and the smaller one dropped.
  Mat<double> A(3, 3);
  A(0, 0) = 1; A(1, 1) = 1e-10; A(2, 2) = 1e-12;
  const double b[3] = {1, 1, 1};
  double x[3];
  double *w = nullptr, **V = nullptr, *work = nullptr;
  ASSERT_EQ(0, linearSystemPseudoSolve(nullptr, 3, 3, &w, &V, nullptr, 0, nullptr, &work, 1));
  ASSERT_EQ(0, linearSystemPseudoSolve(A.p(), 3, 3, &w, &V, b, 1e-10, x, &work, 0));
  // With wmax = 1 the cutoff is 1e-10 * 1. The equal value survives and 1e-12 is zeroed in w
  // itself. The kept value then gives x[1] = 1/1e-10 = 1e10.
  EXPECT_EQ(1e-10, w[1]);
  EXPECT_EQ(0.0, w[2]);
  EXPECT_NEAR(1.0, x[0], 1e-15);
  EXPECT_NEAR(1e10, x[1], 1e-5);
  EXPECT_EQ(0.0, x[2]);
  linearSystemPseudoSolve(nullptr, 3, 3, &w, &V, nullptr, 0, nullptr, &work, -1);
}

TEST(Svd, PseudoSolveSlotLifecycle) {
  double *w = nullptr, **V = nullptr, *work = nullptr;
  // Freeing buffers that were never allocated succeeds and leaves the pointers null.
  EXPECT_EQ(0, linearSystemPseudoSolve(nullptr, 4, 3, &w, &V, nullptr, 0, nullptr, &work, -1));
  EXPECT_EQ(nullptr, w);
  // Solving without buffers is refused instead of writing through NULL.
  Mat<double> A = testMatrix(4, 3, false);
  std::vector<double> b = testRhs(4), x(3);
  EXPECT_EQ(-2, linearSystemPseudoSolve(A.p(), 4, 3, &w, &V, b.data(), 1e-10, x.data(), &work, 0));

  ASSERT_EQ(0, linearSystemPseudoSolve(nullptr, 4, 3, &w, &V, nullptr, 0, nullptr, &work, 1));
  ASSERT_NE(nullptr, w);
  ASSERT_NE(nullptr, V);
  ASSERT_NE(nullptr, work);
  // All three buffers begin on 64-byte boundaries, V through its first row.
  EXPECT_EQ(0u, (uintptr_t)w % 64);
  EXPECT_EQ(0u, (uintptr_t)work % 64);
  EXPECT_EQ(0u, (uintptr_t)V[0] % 64);
  // m < n is refused.
  Mat<double> wide(2, 3);
  EXPECT_EQ(-1, linearSystemPseudoSolve(wide.p(), 2, 3, &w, &V, b.data(), 1e-10, x.data(), &work, 0));
  // Repeated solves reuse the buffers.
  for (int rep = 0; rep < 3; rep++) {
    // The matrix is rebuilt on each pass, so every solve starts from the same 4x3 system. Mode 7
    // is accepted as a solve, just as 0 is.
    Mat<double> Ar = testMatrix(4, 3, false);
    ASSERT_EQ(0, linearSystemPseudoSolve(Ar.p(), 4, 3, &w, &V, b.data(), 1e-10, x.data(), &work, 7));
    EXPECT_NEAR(svdCases()[0].x[1], x[1], 1e-10);
  }
  EXPECT_EQ(0, linearSystemPseudoSolve(nullptr, 4, 3, &w, &V, nullptr, 0, nullptr, &work, -1));
  EXPECT_EQ(nullptr, w);
  EXPECT_EQ(nullptr, V);
  EXPECT_EQ(nullptr, work);
}

TEST(Svd, WideMatrixRejectedUntouchedButNrcDecomposes) {
  Mat<double> A = testMatrix(2, 3, false), U = testMatrix(2, 3, false), V(3, 3);
  // The value 42 fills the outputs so that any write by a rejecting call would show.
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) V(i, j) = 42;
  std::vector<double> w(3, 42.0), work(3, 42.0);
  EXPECT_EQ(-1, svdcmp(U.p(), 2, 3, w.data(), V.p()));
  EXPECT_EQ(-1, svdcmpTom(U.p(), 2, 3, w.data(), V.p(), work.data()));
  EXPECT_EQ(A.data, U.data);
  for (double v : w) EXPECT_EQ(42.0, v);
  for (double v : V.data) EXPECT_EQ(42.0, v);

  // svdcmpNRC accepts the 2x3 case. With 3 columns and rank at most 2, at least one singular value
  // is exactly 0, so its U column is exempt from the orthonormality check.
  ASSERT_EQ(0, svdcmpNRC(U.p(), 2, 3, w.data(), V.p()));
  checkDecomposition(A, U, w, V, 1e-12, true);
  int zeros = 0;
  for (double v : w) zeros += (v == 0.0);
  EXPECT_GE(zeros, 1);
}

TEST(Svd, NrcEqualsSvdcmpWhenConverging) {
  Mat<double> U1 = testMatrix(30, 10, false), U2 = testMatrix(30, 10, false), V1(10, 10), V2(10, 10);
  std::vector<double> w1(10), w2(10);
  ASSERT_EQ(0, svdcmp(U1.p(), 30, 10, w1.data(), V1.p()));
  ASSERT_EQ(0, svdcmpNRC(U2.p(), 30, 10, w2.data(), V2.p()));
  // Whole vectors are compared with ==, so on this full-rank system the two routines must agree
  // bit for bit, not merely within a tolerance.
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(U1.data, U2.data);
  EXPECT_EQ(V1.data, V2.data);
}

TEST(Svd, NonFiniteInputEndsWithoutFault) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Mat<double> U = testMatrix(5, 4, false), V(4, 4);
    U(2, 1) = bad;
    std::vector<double> w(4);
    // Only termination and the return code are checked. U has already been overwritten by svdcmp
    // when svdcmpNRC runs on it.
    EXPECT_EQ(0, svdcmp(U.p(), 5, 4, w.data(), V.p()));
    EXPECT_GE(svdcmpNRC(U.p(), 5, 4, w.data(), V.p()), -1);
  }
}

TEST(Svd, Pythag) {
  struct {
    double a, b, r;
  } cases[] = {{0, 0, 0}, {3, 4, 5}, {-4, 3, 5}, {0, -2, 2}, {1e-200, 1e-200, std::sqrt(2.0) * 1e-200}};
  for (auto &c : cases) {
    EXPECT_DOUBLE_EQ(c.r, pythag(c.a, c.b));
    EXPECT_FLOAT_EQ((float)c.r, pythag_Tom_Real((float)c.a, (float)c.b));
  }
  // Here 1e200 squared would overflow double, and 1e30f squared would overflow float, whose
  // largest value is about 3.4e38.
  EXPECT_DOUBLE_EQ(std::sqrt(2.0) * 1e200, pythag(1e200, 1e200));
  EXPECT_FLOAT_EQ(std::sqrt(2.0f) * 1e30f, pythag_Tom_Real(1e30f, 1e30f));
}

TEST(Svd, SinglePrecisionTwinsTrackDouble) {
  for (const SvdCase &c : svdCases()) {
    Mat<double> A = testMatrix(c.m, c.n, c.dependent);
    Mat<float> U(c.m, c.n), V(c.n, c.n);
    for (int i = 0; i < c.m; i++)
      for (int j = 0; j < c.n; j++) U(i, j) = (float)A(i, j);
    std::vector<float> w(c.n);
    ASSERT_EQ(0, svdcmp_Tom_Real(U.p(), c.m, c.n, w.data(), V.p()));
    // Tolerances scale with the largest singular value, c.w[0], to fit float precision.
    checkDecomposition(A, U, w, V, 2e-5 * c.w[0]);
    std::vector<float> ws = w;
    std::sort(ws.rbegin(), ws.rend());
    for (int j = 0; j < c.n; j++) EXPECT_NEAR(c.w[j], ws[j], 2e-6 * c.w[0]);
    if (!c.dependent) {
      std::vector<float> b(c.m), x(c.n);
      std::vector<double> bd = testRhs(c.m);
      for (int i = 0; i < c.m; i++) b[i] = (float)bd[i];
      ASSERT_EQ(0, svbksb_Tom_Real(U.p(), c.m, c.n, w.data(), V.p(), b.data(), x.data()));
      // The error bound grows with the condition number w0/w(n-1). For the 5x5 case that ratio is
      // 3.148/0.02999, about 105, giving a tolerance of about 1.05e-4 * (1 + |x|).
      const double cond = c.w[0] / c.w[c.n - 1];
      for (int j = 0; j < c.n; j++) EXPECT_NEAR(c.x[j], x[j], 1e-6 * cond * (1 + std::fabs(c.x[j])));
    }
  }
  // Rows < columns: -301 and nothing touched; a negative column count is 0.
  Mat<float> U(2, 3), V(3, 3);
  U(0, 0) = 1;
  std::vector<float> w(3, 7.0f), work(3);
  // The float twins report -301 rather than -1. The unchanged w[0] = 7 and U(0,0) = 1 show nothing
  // was written.
  EXPECT_EQ(-301, svdcmp_Tom_Real(U.p(), 2, 3, w.data(), V.p()));
  EXPECT_EQ(-301, svdcmpTom_Tom_Real(U.p(), 2, 3, w.data(), V.p(), work.data()));
  EXPECT_EQ(7.0f, w[0]);
  EXPECT_EQ(1.0f, U(0, 0));
  // A negative column count returns 0 and also leaves w untouched.
  EXPECT_EQ(0, svdcmp_Tom_Real(U.p(), 2, -4, w.data(), V.p()));
  EXPECT_EQ(7.0f, w[0]);
}

}  // namespace
