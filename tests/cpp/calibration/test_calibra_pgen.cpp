// Least-squares fits of the polynomial camera models: exact recovery of known
// cameras, minimum-norm solutions checked against numpy.linalg.lstsq, the
// coefficient carry-over between rational layouts, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calibration/CalibraPGen.h"
#include "camera/MapFun_poly.h"

namespace {

struct Points {
  std::vector<double> x, y, z, X, Y;
  int n() const { return (int)x.size(); }
  void add(double a, double b, double c) {
    x.push_back(a);
    y.push_back(b);
    z.push_back(c);
  }
  // Image coordinates from a known camera.
  void image(int (*model)(double, double, double, double *, double *, double *),
             std::vector<double> &cost) {
    X.assign(x.size(), 0);
    Y.assign(x.size(), 0);
    for (size_t i = 0; i < x.size(); i++) model(x[i], y[i], z[i], &X[i], &Y[i], cost.data());
  }
};

// nx x nx grid from lo to hi on every plane of zs (numpy.linspace order:
// planes outermost, then y, then x).
Points grid(double lo, double hi, const std::vector<double> &zs, int nx = 7) {
  Points p;
  for (double z : zs)
    for (int j = 0; j < nx; j++)
      for (int i = 0; i < nx; i++)
        p.add(lo + (hi - lo) * i / (nx - 1), lo + (hi - lo) * j / (nx - 1), z);
  return p;
}

// Exponents of the monomials in model order (k outer, j, i inner); the tensor
// model is the degree-limited walk with no total-degree limit.
struct Exp {
  int i, j, k;
};
std::vector<Exp> monomials(int dx, int dy, int dz, bool tensor) {
  std::vector<Exp> m;
  const int D = tensor ? dx + dy + dz : std::max(dx, std::max(dy, dz));
  for (int k = 0; k <= dz; k++)
    for (int j = 0; j <= std::min(dy, D - k); j++)
      for (int i = 0; i <= std::min(dx, D - k - j); i++) m.push_back({i, j, k});
  return m;
}

std::vector<double> constants(int dx, int dy, int dz, int size) {
  std::vector<double> c(size, 0.0);
  c[1] = dx;
  c[2] = dy;
  c[3] = dz;
  return c;
}

double rmsDistance(const Points &p, int (*model)(double, double, double, double *, double *,
                                                 double *),
                   std::vector<double> &cost) {
  double sum = 0;
  for (int i = 0; i < p.n(); i++) {
    double Xm, Ym;
    model(p.x[i], p.y[i], p.z[i], &Xm, &Ym, cost.data());
    sum += (Xm - p.X[i]) * (Xm - p.X[i]) + (Ym - p.Y[i]) * (Ym - p.Y[i]);
  }
  return std::sqrt(sum / p.n());
}

// Relative 2-norm distance of the coefficients at cost[4..4+count) multiplied
// by s^degree (the solution of the scaled system) from ref.
double relDiffScaled(const std::vector<double> &cost, const std::vector<Exp> &m, int count,
                     double s, const std::vector<double> &ref) {
  double num = 0, den = 0;
  for (int c = 0; c < count; c++) {
    const Exp &e = m[c < 2 * (int)m.size() ? c % m.size() : c - 2 * m.size() + 1];
    const double v = cost[4 + c] * std::pow(s, e.i + e.j + e.k);
    num += (v - ref[c]) * (v - ref[c]);
    den += ref[c] * ref[c];
  }
  return std::sqrt(num / den);
}

// ---------------------------------------------------------------- exact models

// A known polynomial camera of the given layout: X about 512 + 0.5 x, Y about
// 384 + 0.35 y (pixels), every higher monomial of degree d with a coefficient
// of order 1000^(1-d). The same recipe in the numpy snippet below.
std::vector<double> knownPolynomial(int dx, int dy, int dz, bool tensor) {
  const std::vector<Exp> m = monomials(dx, dy, dz, tensor);
  const int N = (int)m.size();
  std::vector<double> c = constants(dx, dy, dz, 2 * N + 6);
  for (int t = 0; t < N; t++) {
    const int d = m[t].i + m[t].j + m[t].k;
    const double r = (0.3 + 0.1 * ((7 * t) % 5)) * (t % 2 ? -1 : 1);
    c[4 + t] = d ? r * std::pow(1000.0, 1 - d) : 512.0;
    c[4 + N + t] = d ? 0.7 * r * std::pow(1000.0, 1 - d) : 384.0;
  }
  return c;
}

struct ExactCase {
  const char *name;
  bool tensor;
  int dx, dy, dz;
  double lo, hi;
  std::vector<double> zs;
};
void PrintTo(const ExactCase &c, std::ostream *os) { *os << c.name; }


class PolynomialExact : public ::testing::TestWithParam<ExactCase> {};

// Coordinates of order 1e3 mm, centred and offset: the offset cube has a
// scaled design matrix of condition 2.6e3 (degree-limited) and 2.5e7 (tensor).
// numpy.linalg.lstsq(A, b, rcond=1e-13) on the scaled matrices returns the
// true scaled coefficients within 3e-11 relative in every case here, so the
// 1e-9 bound against the truth is a 1e-9 bound against lstsq:
//   mons = lambda dx,dy,dz,T: [(i,j,k) for k in range(dz+1)
//       for j in range(min(dy,(dx+dy+dz if T else max(dx,dy,dz))-k)+1)
//       for i in range(min(dx,(dx+dy+dz if T else max(dx,dy,dz))-k-j)+1)]
//   truth: r_t = (0.3+0.1*((7t)%5))*(-1)**t; c_t = r_t*1000**(1-d), c_0 = 512
//   (0.7*r_t..., 384 for Y); A = [(x/s)**i (y/s)**j (z/s)**k], s = max|coord|
//   np.linalg.norm(lstsq(A, A1 @ cx, rcond=1e-13)[0] - cx*s**d) / norm(cx*s**d)
//   -> 2.1e-15, 2.9e-14, 8.8e-16, 3.0e-11 for the four cases below.
TEST_P(PolynomialExact, ReproducesKnownCamera) {
  const ExactCase &tc = GetParam();
  std::vector<double> truth = knownPolynomial(tc.dx, tc.dy, tc.dz, tc.tensor);
  auto model = tc.tensor ? TriPGen : PGen;
  Points p = grid(tc.lo, tc.hi, tc.zs);
  p.image(model, truth);

  std::vector<double> fit = constants(tc.dx, tc.dy, tc.dz, truth.size());
  auto fitFn = tc.tensor ? CalibraTriPGen : CalibraPGen;
  ASSERT_EQ(0, fitFn(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(), fit.data(),
                     p.n()));
  EXPECT_LT(rmsDistance(p, model, fit), 1e-8);

  const std::vector<Exp> m = monomials(tc.dx, tc.dy, tc.dz, tc.tensor);
  const int N = (int)m.size();
  const double s = evalMax(p.x.data(), p.y.data(), p.z.data(), p.n());
  std::vector<double> ref(2 * N);
  for (int c = 0; c < 2 * N; c++) {
    const Exp &e = m[c % N];
    ref[c] = truth[4 + c] * std::pow(s, e.i + e.j + e.k);
  }
  EXPECT_LT(relDiffScaled(fit, m, 2 * N, s, ref), 1e-9);
  // The degrees are read, never written.
  EXPECT_EQ(fit[1], tc.dx);
  EXPECT_EQ(fit[2], tc.dy);
  EXPECT_EQ(fit[3], tc.dz);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, PolynomialExact,
    ::testing::Values(ExactCase{"Poly222Centred", false, 2, 2, 2, -1000, 1000, {-1000, 0, 1000}},
                      ExactCase{"Poly222Offset", false, 2, 2, 2, 900, 1100, {900, 1000, 1100}},
                      ExactCase{"Tri221Centred", true, 2, 2, 1, -1000, 1000, {-1000, 1000}},
                      ExactCase{"Tri221Offset", true, 2, 2, 1, 900, 1100, {900, 1100}}),
    [](const ::testing::TestParamInfo<ExactCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------- minimum-norm solutions

// The (2,2,2) camera of the numpy snippet below.
std::vector<double> camera222() {
  const double cx[] = {512, 0.5, 2e-5, 0.01, -3e-5, 1e-5, 0.05, 4e-6, -2e-6, 1e-5};
  const double cy[] = {384, -0.008, 1.5e-5, 0.48, 2e-5, -1e-5, 0.03, -3e-6, 5e-6, -2e-5};
  std::vector<double> c = constants(2, 2, 2, 26);
  for (int t = 0; t < 10; t++) {
    c[4 + t] = cx[t];
    c[14 + t] = cy[t];
  }
  return c;
}

Points fewPoints(int n) {
  const double P[6][3] = {{100, 200, 300},    {-400, 50, 700},  {900, -800, -100},
                          {-250, -600, 450},  {600, 700, -900}, {-1000, 300, 200}};
  Points p;
  for (int i = 0; i < n; i++) p.add(P[i][0], P[i][1], P[i][2]);
  return p;
}

// Reference solutions of the scaled systems (s = max |coordinate| = 1000):
//   g = np.linspace(-1000, 1000, 7)
//   plane = [(x, y, 500.) for y in g for x in g]; few = the six points above
//   A = design(P, mons(2,2,2), s); u = lstsq(A, design(P, ms, 1) @ c, rcond=1e-13)[0]
//   for c in (cx, cy), printed with '%.17g'.
const std::vector<double> kLstsqPlane = {
    411.04761904761943, 401.59999999999974,  20.000000000002249, 7.2000000000000695,
    -29.999999999999897, 9.9999999999961968, 205.5238095238098,  200.79999999999998,
    3.6000000000000782,  102.76190476190493, 300.1904761904766,  -7.5999999999998096,
    14.999999999995678,  385.99999999999994, 19.999999999999979, -9.999999999996918,
    150.09523809523836,  -3.7999999999998564, 192.99999999999991, 75.04761904761915};
const std::vector<double> kLstsqFew = {
    509.43013098199833, 465.9422118958297,   -27.541120011154511, 25.372165925228952,
    -63.941831276795071, 97.272319907122522, 27.293202097624295,  36.91760841704177,
    48.693483219440658, 47.194131086340242,  401.89823082768982,  -12.687109420561086,
    33.191013250178202, 435.55174307429991,  55.847475046337088,  -78.69197937299694,
    -14.899419759719409, 25.034378346581793, 48.27217416013535,   17.126835210087563};

TEST(CalibraPGen, SinglePlaneGivesMinimumNormZTermsAndStillMapsExactly) {
  std::vector<double> truth = camera222();
  Points p = grid(-1000, 1000, {500});
  p.image(PGen, truth);
  std::vector<double> fit = constants(2, 2, 2, 26);
  ASSERT_EQ(0, CalibraPGen(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                           fit.data(), p.n()));
  EXPECT_LT(rmsDistance(p, PGen, fit), 1e-8);
  EXPECT_LT(relDiffScaled(fit, monomials(2, 2, 2, false), 20, 1000.0, kLstsqPlane), 1e-9);
}

TEST(CalibraPGen, FewerPointsThanMonomialsGivesMinimumNormInterpolant) {
  std::vector<double> truth = camera222();
  Points p = fewPoints(6);  // 6 equations, 10 monomials
  p.image(PGen, truth);
  std::vector<double> fit = constants(2, 2, 2, 26);
  ASSERT_EQ(0, CalibraPGen(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                           fit.data(), p.n()));
  EXPECT_LT(relDiffScaled(fit, monomials(2, 2, 2, false), 20, 1000.0, kLstsqFew), 1e-9);
  EXPECT_LT(rmsDistance(p, PGen, fit), 1e-8);  // underdetermined: interpolates
}

// ------------------------------------------------------------ rational model

// A degree-1 rational camera (a projective camera): X = (a . m) / (1 + d . m).
std::vector<double> rational111() {
  std::vector<double> c = constants(1, 1, 1, 4 * 3 + 5);
  const double u[] = {512, 0.5, 0.01, 0.05, 384, -0.008, 0.48, 0.03, 1e-5, -2e-5, 1.5e-4};
  for (int t = 0; t < 11; t++) c[4 + t] = u[t];
  return c;
}

TEST(CalibraRGen, RecoversDegreeOneRationalCamera) {
  std::vector<double> truth = rational111();
  Points p = grid(-1000, 1000, {-1000, 0, 1000});
  p.image(RGen, truth);
  std::vector<double> fit = constants(1, 1, 1, truth.size());
  ASSERT_EQ(0, CalibraRGen(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                           fit.data(), p.n()));
  for (int t = 4; t < 15; t++) EXPECT_NEAR(fit[t], truth[t], 1e-9 * std::fabs(truth[t])) << t;
  EXPECT_LT(rmsDistance(p, RGen, fit), 1e-8);
}

TEST(CalibraRGen, ExactOnHigherDegreeRationalData) {
  // Degree-2 rational data is still exactly representable: the linearised
  // system has a zero-residual solution, so the algebraic fit maps exactly.
  std::vector<double> truth = constants(2, 2, 2, 3 * 10 + 5);
  const std::vector<double> lin = rational111();
  ASSERT_EQ(0, copyCoefCalRat(truth.data(), lin.data()));
  truth[4 + 2] = 2e-5;          // x^2 in X
  truth[4 + 10 + 5] = -1e-5;    // y^2 in Y
  truth[3 + 20 + 9] = 3e-8;     // z^2 in the denominator
  Points p = grid(-1000, 1000, {-1000, -300, 400, 1000});
  p.image(RGen, truth);
  std::vector<double> fit = constants(2, 2, 2, truth.size());
  ASSERT_EQ(0, CalibraRGen(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                           fit.data(), p.n()));
  EXPECT_LT(rmsDistance(p, RGen, fit), 1e-7);
}

TEST(CalibraRGen, FewerEquationsThanUnknownsGivesMinimumNorm) {
  // 3 points: 6 equations for 11 unknowns. Reference:
  //   P = few[:3]; s = 900; X, Y from the camera of rational111()
  //   A = zeros((6, 11)); A[:3,:4] = M; A[3:,4:8] = M;
  //   A[:3,8:] = -X[:,None]*M[:,1:]; A[3:,8:] = -Y[:,None]*M[:,1:]
  //   lstsq(A, concatenate([X, Y]), rcond=1e-13)[0]
  const std::vector<double> ref = {
      0.0068071478938236396,  0.0023219266028010528, 0.00042647821623960916,
      0.0013177286736657209,  0.0049151846000697946, -0.0020515654804025463,
      0.0029242095327694129,  0.0032111482741315864, -1.6171734987505297,
      -0.42187401252941475,   -2.1796517978315935};
  std::vector<double> truth = rational111();
  Points p = fewPoints(3);
  p.image(RGen, truth);
  std::vector<double> fit = constants(1, 1, 1, truth.size());
  ASSERT_EQ(0, CalibraRGen(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                           fit.data(), p.n()));
  EXPECT_LT(relDiffScaled(fit, monomials(1, 1, 1, false), 11, 900.0, ref), 1e-9);
}

// ------------------------------------------------------------------- refusals

using FitFn = int (*)(const double *, const double *, const double *, const double *,
                      const double *, double *, int);
struct FitKind {
  const char *name;
  FitFn fn;
};
void PrintTo(const FitKind &c, std::ostream *os) { *os << c.name; }
const FitKind kFits[] = {{"PGen", CalibraPGen}, {"TriPGen", CalibraTriPGen},
                         {"RGen", CalibraRGen}};

struct BadInput {
  const char *name;
  int n;
  void (*spoil)(Points &p, std::vector<double> &cost);
};
void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

const BadInput kBadInputs[] = {
    {"NoPoints", 0, [](Points &, std::vector<double> &) {}},
    {"AllCoordinatesZero", 20,
     [](Points &p, std::vector<double> &) {
       for (int i = 0; i < p.n(); i++) p.x[i] = p.y[i] = p.z[i] = 0;
     }},
    {"NaNCoordinate", 20,
     [](Points &p, std::vector<double> &) { p.z[7] = std::numeric_limits<double>::quiet_NaN(); }},
    {"InfiniteImageValue", 20,
     [](Points &p, std::vector<double> &) { p.Y[3] = std::numeric_limits<double>::infinity(); }},
    {"NegativeDegree", 20, [](Points &, std::vector<double> &c) { c[3] = -1; }},
};

class FitRefusal : public ::testing::TestWithParam<std::tuple<FitKind, BadInput>> {};

TEST_P(FitRefusal, LeavesConstantsUntouched) {
  const FitKind &f = std::get<0>(GetParam());
  const BadInput &b = std::get<1>(GetParam());
  std::vector<double> truth = camera222();
  Points p = grid(-1000, 1000, {-1000, 0, 1000});
  p.image(PGen, truth);
  std::vector<double> cost(64, 7.25);
  cost[1] = cost[2] = cost[3] = 2;
  b.spoil(p, cost);
  const std::vector<double> before = cost;
  EXPECT_EQ(PGEN_ERR_POINTS, f.fn(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                                  cost.data(), b.n));
  EXPECT_EQ(0, std::memcmp(before.data(), cost.data(), sizeof(double) * before.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Fits, FitRefusal, ::testing::Combine(::testing::ValuesIn(kFits), ::testing::ValuesIn(kBadInputs)),
    [](const ::testing::TestParamInfo<std::tuple<FitKind, BadInput>> &i) {
      return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

class FitMemory : public ::testing::TestWithParam<FitKind> {};

// Every work allocation of a fit failing in turn gives PGEN_ERR_MEMORY and
// leaves the constants as they were; once the seam is past them the fit runs.
TEST_P(FitMemory, EveryAllocationFailureLeavesConstantsUntouched) {
  std::vector<double> truth = rational111();
  Points p = grid(-1000, 1000, {-1000, 0, 1000});
  p.image(RGen, truth);
  std::vector<double> cost(32, 7.25);
  cost[1] = cost[2] = cost[3] = 1;
  const std::vector<double> before = cost;
  int k = 1;
  for (;; k++) {
    ASSERT_LT(k, 20) << "the fit never stopped failing";
    CalibraPGenFailAllocAfter_ForTest(k);
    const int r = GetParam().fn(p.x.data(), p.y.data(), p.z.data(), p.X.data(), p.Y.data(),
                                cost.data(), p.n());
    CalibraPGenFailAllocAfter_ForTest(0);
    if (r == 0) break;
    EXPECT_EQ(PGEN_ERR_MEMORY, r) << "allocation " << k;
    EXPECT_EQ(0, std::memcmp(before.data(), cost.data(), sizeof(double) * before.size()))
        << "allocation " << k;
  }
  EXPECT_GT(k, 3);  // the seam did reach the fit's buffers
}

INSTANTIATE_TEST_SUITE_P(Fits, FitMemory, ::testing::ValuesIn(kFits),
                         [](const ::testing::TestParamInfo<FitKind> &i) {
                           return std::string(i.param.name);
                         });

// ------------------------------------------------------------ copyCoefCalRat

TEST(CopyCoefCalRat, PlacesDegreeOneCoefficientsInDegreeTwoOrder) {
  // (2,2,2) order: 1 x x2 y xy y2 z xz yz z2 -> 1, x, y, z at 0, 1, 3, 6.
  std::vector<double> src = rational111();
  std::vector<double> dst = constants(2, 2, 2, 35);
  for (int t = 4; t < 35; t++) dst[t] = -99;
  ASSERT_EQ(0, copyCoefCalRat(dst.data(), src.data()));
  const int N = 10;
  const int at[4] = {0, 1, 3, 6};
  std::vector<double> expect(35, -99);
  for (int t = 0; t < 4; t++) {
    expect[4 + at[t]] = src[4 + t];
    expect[4 + N + at[t]] = src[8 + t];
    if (t > 0) expect[3 + 2 * N + at[t]] = src[11 + t];
  }
  for (int t = 4; t < 35; t++) EXPECT_EQ(expect[t], dst[t]) << "slot " << t;
  // In particular slot 3 + 2N (the Y coefficient of z^2, where a denominator
  // constant term would land) is not written.
  EXPECT_EQ(-99, dst[3 + 2 * N]);
}

struct CarryCase {
  int from[3], to[3];
};
void PrintTo(const CarryCase &c, std::ostream *os) {
  *os << "(" << c.from[0] << c.from[1] << c.from[2] << ")->(" << c.to[0] << c.to[1] << c.to[2] << ")";
}

class CopyCoefCarry : public ::testing::TestWithParam<CarryCase> {};

// Carried into a larger model whose other coefficients are zero, a rational
// camera maps every point exactly as before.
TEST_P(CopyCoefCarry, LargerModelMapsAsTheSmallerOne) {
  const CarryCase &c = GetParam();
  const int Ns = NumCoefPGenabc(c.from[0], c.from[1], c.from[2]);
  const int Nd = NumCoefPGenabc(c.to[0], c.to[1], c.to[2]);
  std::vector<double> src = constants(c.from[0], c.from[1], c.from[2], 3 * Ns + 5);
  for (int t = 4; t < 3 * Ns + 3; t++) src[t] = 1e-3 * std::sin(1.7 * t) / (1 + t % 4);
  src[4] = 300;
  src[4 + Ns] = 200;
  std::vector<double> dst = constants(c.to[0], c.to[1], c.to[2], 3 * Nd + 5);
  ASSERT_EQ(0, copyCoefCalRat(dst.data(), src.data()));
  for (double x : {-0.7, 0.2, 0.9})
    for (double z : {-0.5, 0.3}) {
      double Xs, Ys, Xd, Yd;
      RGen(x, 0.4 - x, z, &Xs, &Ys, src.data());
      RGen(x, 0.4 - x, z, &Xd, &Yd, dst.data());
      EXPECT_NEAR(Xd, Xs, 1e-12 * std::fabs(Xs));
      EXPECT_NEAR(Yd, Ys, 1e-12 * std::fabs(Ys));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CopyCoefCarry,
                         ::testing::Values(CarryCase{{1, 1, 1}, {2, 2, 2}},
                                           CarryCase{{1, 1, 1}, {3, 3, 3}},
                                           CarryCase{{2, 2, 1}, {3, 3, 2}},
                                           CarryCase{{2, 2, 2}, {3, 3, 3}},
                                           CarryCase{{1, 1, 0}, {2, 2, 2}},
                                           CarryCase{{2, 2, 2}, {2, 2, 2}}));

// ----------------------------------------------------- findIndPolGen, errors

TEST(FindIndPolGen, IndexSelectsExactlyThatMonomialInTheEvaluator) {
  // Setting the X coefficient at the returned index to 1 makes PGen return
  // exactly that monomial; every monomial of the model is found once.
  std::vector<double> cost = constants(2, 1, 2, 64);
  const int N = NumCoefPGenabc(2, 1, 2);
  std::vector<int> seen(64, 0);
  int found = 0;
  for (int k = 0; k <= 3; k++)
    for (int j = 0; j <= 3; j++)
      for (int i = 0; i <= 3; i++) {
        const double e[4] = {0, (double)i, (double)j, (double)k};
        const int idx = findIndPolGen(cost.data(), e);
        const bool inModel = j <= 1 && k <= 2 && i <= 2 && i + j + k <= 2;
        ASSERT_EQ(inModel, idx >= 0) << i << j << k;
        if (idx < 0) continue;
        ASSERT_LT(idx, 4 + N);
        EXPECT_EQ(0, seen[idx]++);
        found++;
        std::vector<double> one = cost;
        one[idx] = 1;
        double X, Y;
        PGen(2, 3, 5, &X, &Y, one.data());
        EXPECT_EQ(std::pow(2, i) * std::pow(3, j) * std::pow(5, k), X);
      }
  EXPECT_EQ(N, found);
  const double frac[4] = {0, 0.5, 0, 0};
  EXPECT_EQ(-1, findIndPolGen(cost.data(), frac));
}

double shiftedModel(double *Ym, double x, double y, double) {
  *Ym = y + 4;
  return x + 3;
}

TEST(ErrCalibRPGen, DistanceRmsAndEmptySet) {
  const double x[] = {1, 2, 3}, y[] = {4, 5, 6}, z[] = {0, 0, 0};
  double Ym;
  EXPECT_DOUBLE_EQ(5.0, ErrCalibRPGen(x, y, z, x, y, &Ym, 3, shiftedModel));
  EXPECT_EQ(-1.0, ErrCalibRPGen(x, y, z, x, y, &Ym, 0, shiftedModel));
}

TEST(EvalMax, LargestMagnitudeOverAllCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double x[] = {1, -9}, y[] = {nan, 3}, z[] = {-7, 6};
  EXPECT_EQ(9.0, evalMax(x, y, z, 2));
  EXPECT_EQ(7.0, evalMax(x, y, z, 1));  // the NaN is passed over
  EXPECT_EQ(0.0, evalMax(x, y, z, 0));
}

}  // namespace
