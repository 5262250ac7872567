// Single-precision polynomial fit engine: known polynomials recovered through
// every solving path, against the double-precision fit, and the record's
// life cycle (set-up refusals, recount, growth, release).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/CalibraPGen.h"
#include "calibration/FitPGen.h"
#include "camera/MapFun_poly.h"

namespace {

struct Cloud {
  std::vector<float> x, y, z;
  std::vector<double> X, Y;  // exact values of the known maps
  int n() const { return (int)x.size(); }
};

// 6 x 6 x 4 points over [-h, h]^3, imaged by a known double-precision map of
// the given layout (kind 3: tensor product).
Cloud cloud(double h, const std::vector<double> &truth, bool tensor) {
  Cloud c;
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 6; j++)
      for (int i = 0; i < 6; i++) {
        const double x = -h + 2 * h * i / 5, y = -h + 2 * h * j / 5.3, z = -h + 2 * h * k / 3;
        c.x.push_back((float)x);
        c.y.push_back((float)y);
        c.z.push_back((float)z);
        double X, Y;
        std::vector<double> t = truth;
        (tensor ? TriPGen : PGen)(c.x.back(), c.y.back(), c.z.back(), &X, &Y, t.data());
        c.X.push_back(X);
        c.Y.push_back(Y);
      }
  return c;
}

// A map with X about 512 + 400 x / h and Y about 384 + 300 y / h plus terms
// of every monomial of size a few pixels over the cloud.
std::vector<double> knownMap(int dx, int dy, int dz, bool tensor, double h) {
  const int N = tensor ? (dx + 1) * (dy + 1) * (dz + 1) : NumCoefPGenabc(dx, dy, dz);
  std::vector<double> c(2 * N + 6, 0.0);
  c[1] = dx;
  c[2] = dy;
  c[3] = dz;
  int t = 0;
  const int D = tensor ? dx + dy + dz : std::max(dx, std::max(dy, dz));
  for (int k = 0; k <= dz; k++)
    for (int j = 0; j <= std::min(dy, D - k); j++)
      for (int i = 0; i <= std::min(dx, D - k - j); i++, t++) {
        const int d = i + j + k;
        const double r = 3 * std::sin(1.1 * t + 0.4) / std::pow(h, d);
        c[4 + t] = r;
        c[4 + N + t] = -0.8 * r;
      }
  c[4] = 512;
  c[4 + N] = 384;
  c[5] = 400 / h;                   // x in X
  c[4 + N + (dx + 1)] = 300 / h;    // y in Y
  return c;
}

struct EngineCase {
  const char *name;
  int kind;  // 3 tensor
  int deg[3];
  int flags;
  double halfSide;  // cloud half-size (mm)
};
void PrintTo(const EngineCase &c, std::ostream *os) { *os << c.name; }


class FitEngine : public ::testing::TestWithParam<EngineCase> {};

// Two right-hand sides fitted at once reproduce the known map to a small
// fraction of a pixel in single precision and agree with the double fit.
TEST_P(FitEngine, RecoversKnownMap) {
  const EngineCase &tc = GetParam();
  const bool tensor = tc.kind == 3;
  std::vector<double> truth = knownMap(tc.deg[0], tc.deg[1], tc.deg[2], tensor, tc.halfSide);
  Cloud c = cloud(tc.halfSide, truth, tensor);
  const int n = c.n();
  std::vector<float> X(c.X.begin(), c.X.end()), Y(c.Y.begin(), c.Y.end());
  float *rhs[2] = {X.data(), Y.data()};
  const float cost[4] = {0, (float)tc.deg[0], (float)tc.deg[1], (float)tc.deg[2]};

  FitPGenState s{};
  s.kind = tc.kind;
  s.flags = tc.flags;
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, n, 2, cost, &s, 0));
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, n, 2, cost, &s, 1));
  const int N = s.nCoef;

  // The double-precision least-squares fit of the same points.
  std::vector<double> dx(c.x.begin(), c.x.end()), dy(c.y.begin(), c.y.end()),
      dz(c.z.begin(), c.z.end());
  std::vector<double> ref = truth;
  ASSERT_EQ(0, (tensor ? CalibraTriPGen : CalibraPGen)(dx.data(), dy.data(), dz.data(),
                                                       c.X.data(), c.Y.data(), ref.data(), n));

  std::vector<double> fitted = truth;
  for (int t = 0; t < N; t++) {
    fitted[4 + t] = s.coef[0][t];
    fitted[4 + N + t] = s.coef[1][t];
  }
  double worst = 0;
  for (int p = 0; p < n; p++) {
    double Xf, Yf;
    (tensor ? TriPGen : PGen)(c.x[p], c.y[p], c.z[p], &Xf, &Yf, fitted.data());
    worst = std::max(worst, std::max(std::fabs(Xf - c.X[p]), std::fabs(Yf - c.Y[p])));
    if (!tensor) {
      // The engine's own evaluator agrees with the double evaluator.
      EXPECT_NEAR(EvalFitPGenPol(s.coef[0], cost, c.x[p], c.y[p], c.z[p]), Xf, 1e-3);
    }
  }
  EXPECT_LT(worst, 0.01);  // pixels, from values near 1000 in float
  // Against the double fit, each coefficient's contribution over the cloud.
  for (int t = 0; t < 2 * N; t++)
    EXPECT_NEAR(fitted[4 + t], ref[4 + t], 0.01 * std::fabs(truth[5]) + 1e-3 * std::fabs(ref[4 + t]))
        << t;
  EXPECT_EQ(0, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, -1));
  EXPECT_EQ(nullptr, s.mat);
  EXPECT_EQ(nullptr, s.coef);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FitEngine,
    ::testing::Values(EngineCase{"PolyUnitCloud", 0, {2, 2, 2}, 0, 1.0},
                      EngineCase{"PolyScaled", 0, {2, 2, 2}, FPGEN_SCALE, 500.0},
                      EngineCase{"PolyNormalEquations", 0, {2, 2, 1}, FPGEN_NORMAL_EQUATIONS, 1.0},
                      EngineCase{"PolyNormalScaled", 0, {2, 2, 1},
                                 FPGEN_NORMAL_EQUATIONS | FPGEN_SCALE, 500.0},
                      EngineCase{"TensorUnitCloud", 3, {2, 2, 1}, 0, 1.0},
                      EngineCase{"TensorScaled", 3, {2, 1, 1}, FPGEN_SCALE, 500.0}),
    [](const ::testing::TestParamInfo<EngineCase> &i) { return std::string(i.param.name); });

TEST(FitPGenState, SetUpRefusalsRecountGrowthAndRelease) {
  std::vector<double> truth = knownMap(1, 1, 1, false, 1.0);
  Cloud c = cloud(1.0, truth, false);  // 144 points
  std::vector<float> X(c.X.begin(), c.X.end()), Y(c.Y.begin(), c.Y.end());
  float *rhs[2] = {X.data(), Y.data()};
  float cost[4] = {0, 1, 1, 1};
  FitPGenState s{};

  // Set-up: 4 monomials need more than 4 points; right-hand sides too.
  EXPECT_EQ(-2, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, 4, 2, cost, &s, 0));
  EXPECT_EQ(-2, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, 5, 5, cost, &s, 0));
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, 20, 2, cost, &s, 0));
  EXPECT_EQ(4, s.nCoef);
  EXPECT_EQ(20, s.nMax);

  // More points than the capacity: the buffers grow to twice the count.
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, 100, 2, cost, &s, 1));
  EXPECT_EQ(200, s.nMax);
  // Fewer points reuse the buffers.
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, 30, 2, cost, &s, 1));
  EXPECT_EQ(200, s.nMax);

  // New degrees: recount, then the fit rebuilds for the larger model and
  // recovers the (degree-1) map with zero higher terms.
  cost[1] = cost[2] = cost[3] = 2;
  EXPECT_EQ(0, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, 2));
  EXPECT_EQ(10, s.nCoef);
  ASSERT_EQ(0, FitPGen(c.x.data(), c.y.data(), c.z.data(), rhs, c.n(), 2, cost, &s, 1));
  EXPECT_NEAR(s.coef[0][2], 0.0, 1e-2);  // x^2
  EXPECT_NEAR(s.coef[0][1], truth[5], 1e-2);

  cost[3] = -1;
  EXPECT_EQ(-2, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, 2));
  EXPECT_EQ(-4, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, 7));
  EXPECT_EQ(0, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, -1));
  EXPECT_EQ(0, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, -1));  // twice: harmless
}

TEST(EvalFitPGenPol, DegreesReadWithAFifthOfSlack) {
  // 1.85 reads as 2 and 1.7 as 1: (int)(d + 0.2).
  const float coef[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const float c2[4] = {0, 1.85f, 1.85f, 1.85f}, c1[4] = {0, 1.7f, 1.7f, 1.7f};
  const float x = 0.5f, y = -1.5f, z = 2.0f;
  // (2,2,2): 1 x x2 y xy y2 z xz yz z2.
  const float v2 = 1 + 2 * x + 3 * x * x + 4 * y + 5 * x * y + 6 * y * y + 7 * z + 8 * x * z +
                   9 * y * z + 10 * z * z;
  const float v1 = 1 + 2 * x + 3 * y + 4 * z;
  EXPECT_FLOAT_EQ(v2, EvalFitPGenPol(coef, c2, x, y, z));
  EXPECT_FLOAT_EQ(v1, EvalFitPGenPol(coef, c1, x, y, z));
}

// The largest degree the models take, 1000, is evaluated, with the monomial
// count the fit engine walks: 1 + x + ... + x^1000 at x = 1 is 1001, at
// x = -1 it is 1 (the pairs cancel).
TEST(EvalFitPGenPol, DegreeThousandIsEvaluated) {
  const std::vector<float> coef(1001, 1.0f);
  const float cost[4] = {0, 1000, 0, 0};
  EXPECT_FLOAT_EQ(1001.0f, EvalFitPGenPol(coef.data(), cost, 1.0f, 3.0f, -2.0f));
  EXPECT_FLOAT_EQ(1.0f, EvalFitPGenPol(coef.data(), cost, -1.0f, 3.0f, -2.0f));
  FitPGenState s{};
  s.kind = 0;
  EXPECT_EQ(0, FitPGen(nullptr, nullptr, nullptr, nullptr, 0, 0, cost, &s, 2));
  EXPECT_EQ(1001, s.nCoef);
}

}  // namespace
