// Peak fits, Gauss-Jordan, Gaussian smoothing, maxima and the generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/all_deall.h"
#include "foundation/numerics.h"

namespace {

// Deleter that hands each test buffer back to handmade_aligned_free, so every matrix made below is
// released when its Arr goes out of scope.
struct Free {
  void operator()(void *p) const { handmade_aligned_free(p); }
};
// Owning pointer for buffers from AmallocCore; the element type is the row-pointer type the tests
// index through, such as double * for a 2-D double matrix.
template <class T>
using Arr = std::unique_ptr<T, Free>;

// Matrix of r by c doubles indexed as m[i][j]; the Gauss-Jordan and product tests fill every entry
// they read.
Arr<double *> dmat(int r, int c) { return Arr<double *>(static_cast<double **>(AmallocCore(1, 8, nullptr, 2, r, c))); }
// Float counterpart of dmat; several tests walk p[0][i] past the first row, so they rely on its
// rows lying back to back, and the smoothing test relies on fresh entries being zero.
Arr<float *> fmat(int r, int c) { return Arr<float *>(static_cast<float **>(AmallocCore(1, 4, nullptr, 2, r, c))); }

// The 6x6 system of the Gauss-Jordan test and its numpy answers:
//   A = np.array([[(i*7 + j*3) % 11 - 5 + (12 if i == j else 0) for j in range(6)]
//                 for i in range(6)], float) / 4
//   B = np.array([[(i*5 + j*2) % 7 - 3 for j in range(2)] for i in range(6)], float)
//   np.linalg.inv(A), np.linalg.solve(A, B)   printed with "%.17g"
double matA(int i, int j) { return ((i * 7 + j * 3) % 11 - 5 + (i == j ? 12 : 0)) / 4.0; }
// Right-hand sides for the 6x2 system; values run from -3 to 3, e.g. matB(1, 1) = (5 + 2) % 7 - 3
// = -3.
double matB(int i, int j) { return (i * 5 + j * 2) % 7 - 3; }
// Expected inverse of matA, compared to 1e-12 after GaussJordanTom overwrites the matrix in place.
const double kInv[6][6] = {
    {0.66665133032186241, 0.019194577590565601, -0.0051079817353922446, -0.17579171024880608, 0.12118192314827098, -0.014204065730268606},
    {-0.051297136622848766, 0.24473967452034356, 0.021162197998411202, 0.052944651621059803, -0.031374245806692548, 0.10714133632750993},
    {0.015106625937250533, -0.013450300698407351, 0.26551324301531459, 0.052191865504824318, 0.037482679311646117, -0.051246233010307493},
    {-0.2472603822567627, 0.017972890889574891, 0.029488854311413619, 0.34947287840840063, 0.054717467819372465, 0.01607575240678643},
    {-0.062601654269516027, -0.074899771276364033, 0.085823490744597497, 0.007667846096843128, 0.27131821267627215, -0.15000022025601581},
    {0.045625299486999261, 0.0029230420586204052, -0.037905570861989049, 0.082980719767292196, 0.082101653535329319, 0.29934652487400132}};
// Expected solution of matA * X = matB; its first column is also the answer for the single-vector
// solver.
const double kSolve[6][2] = {{-1.2606397115722998, -1.0194270700516916}, {0.55050005457454609, -0.25642499034544458},
                             {-0.11540240529358409, 0.32756670453438602}, {0.25900932759754031, 0.19111173979247961},
                             {0.68662414583493436, -0.53368913653278871}, {0.24866023160164791, 0.60363070016450682}};

}  // namespace

// ------------------------------------------------------------ peak fits

TEST(NumericsPeakFit, ThreePointTable) {
  // One row of the table: fit name, the left, centre and right samples, and the expected
  // sub-sample offset.
  struct Case {
    const char *fit;
    float l, c, r, want;
  } cases[] = {
      {"gauss", 1, 2, 1, 0},          {"gauss", 3, 0, 5, 0},         {"gauss", -1, -2, 4, 0},
      {"gauss", 0.5f, 1, 0, -1.0f / 6}, {"parab", 0, 1, 1, 0.5f},     {"parab", 0, 1, 1.2f, 0.55f},
      {"parab", 1.2f, 1, 0, -0.55f},  {"parab", 1, 1, 1, 0},         {"parab", 2, 1, 2, 0},
      {"parab", 0.25f, 1, 0.5f, 0.125f / 1.25f},
  };
  for (const Case &c : cases) {
    // The first letter of the name picks the fit; e.g. gauss(1, 2, 1) has equal neighbours, so the
    // peak sits on the centre sample at offset 0.
    const float got = c.fit[0] == 'g' ? gausint(c.l, c.c, c.r) : parabInt(c.l, c.c, c.r);
    EXPECT_NEAR(got, c.want, 1e-6) << c.fit << "(" << c.l << ", " << c.c << ", " << c.r << ")";
  }
}

// Logs of Gaussian samples lie on a parabola, so the three-point log fit should return x0 itself
// for any offset within half a sample.
TEST(NumericsPeakFit, GaussianRecoversSampledGaussianPeak) {
  // Samples of exp(-(x - x0)^2 / 2s^2) at -1, 0, 1: the log fit is exact.
  for (float x0 : {-0.4f, -0.1f, 0.0f, 0.23f, 0.49f}) {
    const float s = 1.3f;
    auto g = [&](float x) { return std::exp(-(x - x0) * (x - x0) / (2 * s * s)); };
    // The tolerance 2e-6 covers only float rounding of exp and of the fit.
    EXPECT_NEAR(gausint(g(-1), g(0), g(1)), x0, 2e-6) << x0;
  }
}

// ------------------------------------------------------------ Gauss-Jordan

TEST(NumericsGaussJordan, SixBySixAgainstNumpy) {
  auto a = dmat(6, 6);
  auto b = dmat(6, 2);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a.get()[i][j] = matA(i, j);
    for (int j = 0; j < 2; ++j) b.get()[i][j] = matB(i, j);
  }
  // A zero return means success; the matrix becomes its inverse and the right-hand block becomes
  // the solution.
  ASSERT_EQ(GaussJordanTom(a.get(), 6, b.get(), 2), 0);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(a.get()[i][j], kInv[i][j], 1e-12) << i << "," << j;
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(b.get()[i][j], kSolve[i][j], 1e-12) << i << "," << j;
  }
  // The vector form gives the first column of the solution.
  auto a2 = dmat(6, 6);
  double rhs[6];
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a2.get()[i][j] = matA(i, j);
    rhs[i] = matB(i, 0);
  }
  // The single-vector form solves for one right-hand side in place in rhs.
  ASSERT_EQ(GaussJordanTomSing(a2.get(), 6, rhs), 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(rhs[i], kSolve[i][0], 1e-12);
}

TEST(NumericsGaussJordan, OneByOneAndInverseOnly) {
  auto a = dmat(1, 1);
  a.get()[0][0] = -2;
  double b = 1;
  // For the 1x1 case, a = -2 and b = 1 give inverse -0.5 and solution 1 / -2 = -0.5, both exact in
  // binary.
  ASSERT_EQ(GaussJordanTomSing(a.get(), 1, &b), 0);
  EXPECT_EQ(b, -0.5);
  EXPECT_EQ(a.get()[0][0], -0.5);

  auto m = dmat(6, 6);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m.get()[i][j] = matA(i, j);
  // Passing nullptr with zero columns asks for the inverse alone.
  ASSERT_EQ(GaussJordanTom(m.get(), 6, nullptr, 0), 0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(m.get()[i][j], kInv[i][j], 1e-12);
}

// Each case must be rejected with -2, including a pivot below 1e-21 and a NaN, which compares
// false against any threshold.
TEST(NumericsGaussJordan, SingularCases) {
  struct Case {
    const char *what;
    // Sized for the largest case; the 2x2 cases fill only the top-left corner, and b holds three
    // entries for the same reason.
    double m[3][3];
    int n;
  } cases[] = {
      {"two equal rows 2x2", {{1, 2}, {1, 2}}, 2},
      {"zero matrix", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3},
      {"rank 2 of 3 (exact multiples)", {{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}, 3},
      {"pivot below 1e-21", {{1e-22, 0}, {0, 1e-22}}, 2},
      {"NaN entry", {{NAN, 1}, {1, 1}}, 2},
  };
  for (const Case &c : cases) {
    auto a = dmat(c.n, c.n);
    double b[3] = {1, 1, 1};
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) a.get()[i][j] = c.m[i][j];
    EXPECT_EQ(GaussJordanTomSing(a.get(), c.n, b), -2) << c.what;
  }
}

// ------------------------------------------------------------ smoothing

TEST(NumericsSmooth, DeltaBecomesUnitPeakGaussian) {
  // w = 4: 11 taps of exp(-t^2/2); a lone pixel keeps its value 1 and
  // spreads as the separable product, exactly zero beyond 5 pixels.
  const int R = 21, C = 23, ci = 10, cj = 11;
  auto img = fmat(R, C);
  img.get()[ci][cj] = 1.0f;
  // Returns 0 on success and smooths the image in place.
  ASSERT_EQ(gauss_2d_ip(img.get(), R, C, 4.0f), 0);
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      const int di = i - ci, dj = j - cj;
      // With 11 taps the kernel reaches 5 pixels each side, so the separable product is exp(-(di^2
      // + dj^2)/2) inside that square and zero outside.
      const double want = (std::abs(di) <= 5 && std::abs(dj) <= 5) ? std::exp(-0.5 * (di * di + dj * dj)) : 0.0;
      ASSERT_NEAR(img.get()[i][j], want, 1e-6) << i << "," << j;
    }
  // Exact equality shows the taps peak at 1 rather than summing to 1.
  EXPECT_EQ(img.get()[ci][cj], 1.0f);
}

// Nearest border mode repeats the edge pixel, so values near the edges differ from a zero-padded
// result.
TEST(NumericsSmooth, NearestBorderAgainstSciPy) {
  // img[i][j] = (7i + 3j) % 5 on 6 x 7, w = 2 (5 taps exp(-2 t^2)):
  //   k = np.exp(-2.0*np.arange(-2, 3)**2)
  //   correlate1d(correlate1d(img, k, axis=1, mode='nearest'), k, axis=0, mode='nearest')
  const double ref[6][7] = {
      {0.770613485, 3.65480017, 2.6371284, 5.26960289, 3.48472842, 1.11660557, 3.90776262},
      {2.97945587, 1.44896721, 3.49429527, 2.970742, 5.01666795, 3.23096914, 1.11660557},
      {5.34925716, 3.23344328, 1.44919421, 3.49512017, 2.97011658, 5.01666795, 3.48472842},
      {2.80958417, 5.01564356, 3.23261838, 1.44919421, 3.49512017, 2.970742, 5.26960289},
      {3.82748238, 2.97176638, 5.01564356, 3.23344328, 1.4485688, 3.49367042, 2.6381803},
      {0.941618946, 3.82748238, 2.80958417, 5.34925716, 2.98050834, 1.19625984, 4.08021896}};
  auto img = fmat(6, 7);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 7; ++j) img.get()[i][j] = static_cast<float>((i * 7 + j * 3) % 5);
  // A diameter of 2 gives 5 taps with weights exp(-2 t^2).
  ASSERT_EQ(gauss_2d_ip(img.get(), 6, 7, 2.0f), 0);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 7; ++j) EXPECT_NEAR(img.get()[i][j], ref[i][j], 2e-5) << i << "," << j;
}

TEST(NumericsSmooth, InvalidDiameterIsReportedAndImageKept) {
  auto img = fmat(4, 4);
  for (int i = 0; i < 16; ++i) img.get()[0][i] = static_cast<float>(i);
  // Zero, negative, NaN, infinite and huge diameters are each refused with -1.
  for (float w : {0.0f, -3.0f, NAN, INFINITY, 1e12f}) {
    EXPECT_EQ(gauss_2d_ip(img.get(), 4, 4, w), -1) << w;
    // After each refusal the image must be unchanged, so no partial pass may have run.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(img.get()[0][i], static_cast<float>(i)) << w;
  }
  // An image with no rows is accepted and does nothing.
  EXPECT_EQ(gauss_2d_ip(img.get(), 0, 4, 2.0f), 0);
}

// ------------------------------------------------------------ matrices, maxima

TEST(NumericsMatrix, ProductAndTranspose) {
  auto A = dmat(2, 3), B = dmat(3, 2), C = dmat(2, 2), At = dmat(3, 2);
  const double a[2][3] = {{1, 2, 3}, {4, 5, 6}}, b[3][2] = {{7, 8}, {9, 10}, {11, 12}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) {
      A.get()[i][j] = a[i][j];
      // B is filled transposed to the loop order, which still covers all six of its entries.
      B.get()[j][i] = b[j][i];
    }
  // C = A * B with 2 by 2 output and inner size 3; e.g. C[0][0] = 1*7 + 2*9 + 3*11 = 58.
  righexcolonne(A.get(), B.get(), C.get(), 2, 2, 3);
  EXPECT_EQ(C.get()[0][0], 58);
  EXPECT_EQ(C.get()[0][1], 64);
  EXPECT_EQ(C.get()[1][0], 139);
  EXPECT_EQ(C.get()[1][1], 154);
  // Writes the 3x2 transpose of the 2x3 A into At, checked as At[j][i] == A[i][j].
  trasponi(A.get(), At.get(), 2, 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(At.get()[j][i], a[i][j]);
}

TEST(NumericsMax, FirstOccurrenceEverywhere) {
  const int v[] = {3, 7, 7, 1};
  int idx = -1;
  // Two 7s are present; the index of the first one, 1, is reported.
  EXPECT_EQ(maxVetInt(v, 4, &idx), 7);
  EXPECT_EQ(idx, 1);
  // A null index pointer is accepted and only the value is returned.
  EXPECT_EQ(maxVetInt(v, 1, nullptr), 3);

  auto p = fmat(3, 4);
  const float k = 2.5f;
  for (int i = 0; i < 12; ++i) p.get()[0][i] = k;
  int r = -1, c = -1;
  // With all twelve entries equal, the first in row order, (0, 0), wins.
  EXPECT_EQ(evalMax2D(p.get(), 3, 4, &r, &c), k);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c, 0);
  p.get()[1][2] = 9;
  p.get()[2][1] = 9;
  // Of the two 9s, (1, 2) comes before (2, 1) in row order.
  EXPECT_EQ(evalMax2D(p.get(), 3, 4, &r, &c), 9);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 2);

  // Three-dimensional blocks of 2 planes, 3 rows and 4 columns; unset entries are expected to stay
  // zero.
  Arr<float **> q(static_cast<float ***>(AmallocCore(1, 4, nullptr, 3, 2, 3, 4)));
  Arr<int **> qi(static_cast<int ***>(AmallocCore(1, 4, nullptr, 3, 2, 3, 4)));
  q.get()[1][0][3] = 5;
  q.get()[1][2][0] = 5;
  qi.get()[0][2][1] = -1;
  qi.get()[1][1][1] = 4;
  int pl = -1;
  EXPECT_EQ(Max3D(q.get(), 2, 3, 4, &pl, &r, &c), 5);
  // Plane, row and column packed as one number; 103 is (1, 0, 3), found before the other 5 at (1,
  // 2, 0).
  EXPECT_EQ(pl * 100 + r * 10 + c, 103);
  // The -1 cannot win, so the lone 4 at (1, 1, 1) does.
  EXPECT_EQ(Max3DInt(qi.get(), 2, 3, 4, &pl, &r, &c), 4);
  EXPECT_EQ(pl * 100 + r * 10 + c, 111);
}

TEST(NumericsMax, ZeroShiftCorrelationSumsInDouble) {
  // 1e4 products of 1 plus one of 1e8: a float accumulator would lose the ones.
  auto a = fmat(100, 101), b = fmat(100, 101);
  for (int i = 0; i < 100 * 101; ++i) a.get()[0][i] = b.get()[0][i] = 1.0f;
  a.get()[0][0] = 1e4f;
  b.get()[0][0] = 1e4f;
  // 10100 products: 10099 ones plus 1e4 * 1e4; near 1e8 a float step is 8, so only a double sum
  // keeps the ones.
  EXPECT_EQ(crossCorrCentro2D(a.get(), b.get(), 100, 101), 1e8f + 10099.0f);
  // Zero rows give an empty sum of 0.
  EXPECT_EQ(crossCorrCentro2D(a.get(), b.get(), 0, 101), 0.0f);
}

// ------------------------------------------------------------ generator

TEST(NumericsRandom, UnseededZerosThenReproducibleSequence) {
  // Clears the generator's state array directly to reproduce its contents before RandomInit is
  // first called.
  std::memset(xXdUmDum, 0, sizeof xXdUmDum);  // the state before any RandomInit
  for (int i = 0; i < 10; ++i) ASSERT_EQ(BRandom(), 0u);
  EXPECT_EQ(Random(), 0.0);

  // First values after seeding, from the recurrence evaluated with Python's
  // exact integers (seed taken modulo 2^32, 19 values discarded).
  RandomInit(12345);
  const uint32_t want[] = {1584933689u, 388135430u, 2750523407u, 104033629u, 1326905713u};
  for (uint32_t w : want) EXPECT_EQ(BRandom(), w);
  // A negative seed is accepted and gives its own sequence.
  RandomInit(-7);
  const uint32_t wantNeg[] = {1885944452u, 2921767999u, 1598780151u};
  for (uint32_t w : wantNeg) EXPECT_EQ(BRandom(), w);

  RandomInit(99);
  std::vector<double> first;
  for (int i = 0; i < 50; ++i) first.push_back(Random());
  // Reseeding with the same value restarts the same sequence, and every double lies in [0, 1).
  RandomInit(99);
  for (int i = 0; i < 50; ++i) {
    const double r = Random();
    EXPECT_EQ(r, first[i]);
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

// The first non-finite pixel in row order, through a stride and through row
// pointers, in both precisions; the text names the image and the position.
TEST(NumericsFinite, FirstNonFinitePixelAndItsText) {
  // The stride of 9 leaves two padding entries after the 7 columns of each row.
  const long rows = 5, cols = 7, stride = 9;
  std::vector<float> f(rows * stride, 1.0f);
  std::vector<double> d(rows * stride, 1.0);
  long r = -1, c = -1;
  bool nan = false;
  EXPECT_FALSE(PrimoNonFinito(f.data(), rows, cols, stride, &r, &c, &nan));
  // Past the last column (in the stride's padding) is no pixel.
  f[2 * stride + 8] = NAN;
  EXPECT_FALSE(PrimoNonFinito(f.data(), rows, cols, stride, &r, &c, &nan));
  f[3 * stride + 1] = -INFINITY;
  f[3 * stride + 4] = NAN;
  f[4 * stride + 0] = NAN;
  // Row order makes (3, 1) the first hit ahead of (3, 4) and (4, 0); it is -INFINITY, so the NaN
  // flag is false.
  ASSERT_TRUE(PrimoNonFinito(f.data(), rows, cols, stride, &r, &c, &nan));
  EXPECT_EQ(r, 3);
  EXPECT_EQ(c, 1);
  EXPECT_FALSE(nan);
  d[1 * stride + 6] = NAN;
  // The double overload finds the NaN at (1, 6) and sets the flag.
  ASSERT_TRUE(PrimoNonFinito(d.data(), rows, cols, stride, &r, &c, &nan));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 6);
  EXPECT_TRUE(nan);
  std::vector<const float *> fr(rows);
  std::vector<const double *> dr(rows);
  for (long i = 0; i < rows; ++i) {
    fr[i] = f.data() + i * stride;
    dr[i] = d.data() + i * stride;
  }
  // The row-pointer overloads must agree with the stride forms: 301 is (3, 1) and 106 is (1, 6).
  ASSERT_TRUE(PrimoNonFinito(fr.data(), rows, cols, &r, &c, &nan));
  EXPECT_EQ(r * 100 + c, 301);
  ASSERT_TRUE(PrimoNonFinito(dr.data(), rows, cols, &r, &c, &nan));
  EXPECT_EQ(r * 100 + c, 106);
  char t[128];
  EXPECT_STREQ(TestoNonFinito(t, sizeof t, "img_a", 19, 136, true),
               "img_a holds a value that is not a number at row 19, column 136");
  EXPECT_STREQ(TestoNonFinito(t, sizeof t, "img_b", 0, 2, false),
               "img_b holds an infinite value at row 0, column 2");
  // A 6-byte buffer holds only the five letters of the name and the terminator, so the text is cut
  // there.
  EXPECT_STREQ(TestoNonFinito(t, 6, "img_a", 1, 1, true), "img_a");
}
