// Polynomial, rational and tensor-product camera models against NumPy's
// polyval3d and against a dense evaluation built here from the monomial rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "camera/MapFun.h"
#include "support/camera_constants.h"

namespace {

// Exponents (i, j, k) of the degree-limited model, found by filtering every
// exponent triple and sorting by (k, j, i): a different route to the order
// than the evaluators' nested walk.
std::vector<std::array<int, 3>> monomials(int dx, int dy, int dz) {
  const int D = std::max(dx, std::max(dy, dz));
  std::vector<std::array<int, 3>> out;
  for (int i = 0; i <= dx; i++)
    for (int j = 0; j <= dy; j++)
      for (int k = 0; k <= dz; k++)
        if (i + j + k <= D) out.push_back({i, j, k});
  std::sort(out.begin(), out.end(), [](const std::array<int, 3> &a, const std::array<int, 3> &b) {
    return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
  });
  return out;
}

double cxCoef(int m) { return std::sin(1.7 * m + 0.3); }
double cyCoef(int m) { return std::cos(0.9 * m - 0.2); }
double cdCoef(int m) { return 0.05 * std::sin(2.3 * m + 1.0); }

// Constant arrays of the three models with the coefficients above.
std::vector<double> polyConstants(int dx, int dy, int dz, bool rational) {
  const int n = (int)monomials(dx, dy, dz).size();
  std::vector<double> c(rational ? 3 * n + 5 : 2 * n + 6, 0.0);
  c[1] = dx; c[2] = dy; c[3] = dz;
  for (int m = 0; m < n; m++) {
    c[4 + m] = cxCoef(m);
    c[4 + n + m] = cyCoef(m);
    if (rational && m > 0) c[2 * n + 3 + m] = cdCoef(m);
  }
  return c;
}

std::vector<double> tensorConstants(int dx, int dy, int dz) {
  const int M = (dx + 1) * (dy + 1) * (dz + 1);
  std::vector<double> c(2 * M + 6, 0.0);
  c[1] = dx; c[2] = dy; c[3] = dz;
  for (int m = 0; m < M; m++) {
    c[4 + m] = cxCoef(m);
    c[4 + M + m] = cyCoef(m);
  }
  return c;
}


struct Ref {
  int dx, dy, dz;
  double v[3][6];  // per point: PGen X Y, RGen X Y, TriPGen X Y
};

// Generated with NumPy:
//   from numpy.polynomial.polynomial import polyval3d
//   monos = lambda dx, dy, dz: [(i, j, k) for k in range(dz+1)
//       for j in range(min(dy, D-k)+1) for i in range(min(dx, D-k-j)+1)]   # D = max
//   cx = lambda m: np.sin(1.7*m + 0.3); cy = lambda m: np.cos(0.9*m - 0.2)
//   cd = lambda m: 0.05*np.sin(2.3*m + 1.0)
//   CX[i, j, k] = cx(m) for monomial m = (i, j, k); likewise CY; CD with CD[0,0,0] = 1
//   TX = np.array([cx(m) for m in range(M)]).reshape(dz+1, dy+1, dx+1).transpose()
//   per point: polyval3d(x, y, z, CX), ..CY, ..CX / ..CD, ..CY / ..CD, ..TX, ..TY
const double kPts[3][3] = {{0.7, -0.4, 0.3}, {1.3, 0.9, -1.1}, {-0.6, 1.5, 0.8}};
const Ref kRefs[] = {
    {2, 2, 1, {{0.41521213361535519, 2.284754518562838, 0.42953523713780406, 2.36356911197998, 0.40545107540555825, 2.0513542923560131}, {1.7310182309750592, -2.9196216772762731, 1.8437778151004718, -3.1098076153803271, 3.7412497989260354, 3.6660017066463402}, {-0.30535199443162053, 0.084781442063081025, -0.259024238104684, 0.071918470605318807, -1.1296635875163075, 0.86392014566247299}}},
    {3, 3, 2, {{0.22178534928457841, 1.248033253294548, 0.22346184530426616, 1.2574672523767034, 0.26830131609500241, 0.77679680173454491}, {-1.2032913096817559, -0.73953796622435353, -1.1090881171903204, -0.68164106559321469, -7.2994285813144, 3.6102735792271439}, {-0.99556003603743026, 1.1511377163643037, -1.6632741842684675, 1.9231965696285924, 1.7094049854298632, 0.60914850290400713}}},
    {4, 4, 2, {{0.5474748920196022, 0.42436260567629913, 0.55886313781679731, 0.43318994320542703, 0.014042327414249267, 0.53074265519670827}, {1.8047932071616417, 1.825149001674651, 1.6086224153006328, 1.6267656503288594, -0.19851684073577869, -9.0302574476968918}, {1.4716771607299506, 2.1291252442851829, 0.97818146638753878, 1.4151682917635304, 2.0436380579661195, 1.3960297275060953}}},
    {1, 3, 2, {{1.8660519188630107, 1.962917243885971, 1.9141097941394123, 2.0134697666378822, 2.0740749403366538, 1.8410263139386442}, {0.31478664980006671, 1.3022974175170734, 0.30515922031519549, 1.2624679756921462, 0.030272640468451295, -0.0561961817200054}, {-2.1585411544608464, 0.88122639571626493, -1.9658510435251635, 0.80256048212036124, -3.7979072192037631, 0.85722971892754518}}},
    {3, 1, 0, {{0.12440641605685498, 1.6334698605194575, 0.12399155987031873, 1.6280227533795226, 0.17355547357974765, 1.498565430765135}, {-1.1131717948813928, -0.46153784234192741, -1.0396570393345848, -0.43105751413797466, -1.8214985546482714, 1.4826788409905947}, {-0.18188975464750712, -0.15278257309478782, -0.19058866051936052, -0.16008942347119706, -0.065823467202775154, -0.47136154715018508}}},
};

// |a - b| within rel * max(1, |a|): the sums have terms of order one.
void expectRel(double ref, double got, double rel) { EXPECT_NEAR(ref, got, rel * std::max(1.0, std::fabs(ref))); }

TEST(MapFunPoly, MonomialCountsAndLargestDegree) {
  struct {
    double dx, dy, dz;
    int n, D;
  } cases[] = {{1, 1, 1, 4, 1},  {2, 2, 1, 9, 2},  {3, 3, 2, 19, 3}, {3, 3, 3, 20, 3},
               {4, 4, 2, 31, 4}, {2, 2, 0, 6, 2},  {0, 0, 0, 1, 0},  {2, 2, -1, 0, 2}};
  for (auto &c : cases) {
    const double k[4] = {0, c.dx, c.dy, c.dz};
    const float kf[4] = {0, (float)c.dx, (float)c.dy, (float)c.dz};
    int D = -99, Df = -99;
    EXPECT_EQ(c.n, NumCoefPGen(k, &D));
    EXPECT_EQ(c.D, D);
    EXPECT_EQ(c.n, FNumCoefPGen(kf, &Df));
    EXPECT_EQ(c.D, Df);
    EXPECT_EQ(c.n, NumCoefPGenabc((int)c.dx, (int)c.dy, (int)c.dz));
    if (c.dz >= 0) {
      EXPECT_EQ((int)monomials((int)c.dx, (int)c.dy, (int)c.dz).size(), c.n);
    }
  }
  // Non-integral stored degrees: double truncates, single precision rounds.
  const double k[4] = {0, 2.7, 2.7, 1.0};
  const float kf[4] = {0, 2.7f, 2.7f, 1.0f};
  int D, Df;
  EXPECT_EQ(9, NumCoefPGen(k, &D));
  EXPECT_EQ(2, D);
  EXPECT_EQ(NumCoefPGenabc(3, 3, 1), FNumCoefPGen(kf, &Df));
  EXPECT_EQ(3, Df);
}

TEST(MapFunPoly, MonomialOrder) {
  // Each coefficient alone selects one monomial; at x=2, y=3, z=5 the
  // documented orders give distinct values.
  const double x = 2, y = 3, z = 5;
  const std::vector<double> limited = {1, x, x * x, y, x * y, y * y, z, x * z, y * z};  // (2,2,1)
  for (size_t m = 0; m < limited.size(); m++) {
    std::vector<double> c = polyConstants(2, 2, 1, false);
    std::fill(c.begin() + 4, c.end(), 0.0);
    c[4 + m] = 1;
    double X, Y;
    PGen(x, y, z, &X, &Y, c.data());
    EXPECT_EQ(limited[m], X) << m;
    EXPECT_EQ(0.0, Y);
  }
  const std::vector<double> tensor = {1, x, y, x * y, z, x * z, y * z, x * y * z};  // (1,1,1)
  for (size_t m = 0; m < tensor.size(); m++) {
    std::vector<double> c = tensorConstants(1, 1, 1);
    std::fill(c.begin() + 4, c.end(), 0.0);
    c[4 + 8 + m] = 1;
    double X, Y;
    TriPGen(x, y, z, &X, &Y, c.data());
    EXPECT_EQ(0.0, X);
    EXPECT_EQ(tensor[m], Y) << m;
  }
}

TEST(MapFunPoly, MatchNumpyPolyval3d) {
  for (const Ref &r : kRefs) {
    std::vector<double> cp = polyConstants(r.dx, r.dy, r.dz, false);
    std::vector<double> cr = polyConstants(r.dx, r.dy, r.dz, true);
    std::vector<double> ct = tensorConstants(r.dx, r.dy, r.dz);
    std::vector<float> fp = ToFloat(cp), fr = ToFloat(cr), ft = ToFloat(ct);
    for (int p = 0; p < 3; p++) {
      const double *w = kPts[p];
      double X, Y;
      float Xf, Yf;
      const float xf = (float)w[0], yf = (float)w[1], zf = (float)w[2];
      EXPECT_EQ(0, PGen(w[0], w[1], w[2], &X, &Y, cp.data()));
      expectRel(r.v[p][0], X, 1e-12);
      expectRel(r.v[p][1], Y, 1e-12);
      EXPECT_EQ(0, FPGen(xf, yf, zf, &Xf, &Yf, fp.data()));
      expectRel(r.v[p][0], Xf, 2e-5);
      expectRel(r.v[p][1], Yf, 2e-5);

      EXPECT_EQ(0, RGen(w[0], w[1], w[2], &X, &Y, cr.data()));
      expectRel(r.v[p][2], X, 1e-12);
      expectRel(r.v[p][3], Y, 1e-12);
      EXPECT_EQ(0, FRGen(xf, yf, zf, &Xf, &Yf, fr.data()));
      expectRel(r.v[p][2], Xf, 2e-5);
      expectRel(r.v[p][3], Yf, 2e-5);

      EXPECT_EQ(0, TriPGen(w[0], w[1], w[2], &X, &Y, ct.data()));
      expectRel(r.v[p][4], X, 1e-12);
      expectRel(r.v[p][5], Y, 1e-12);
      EXPECT_EQ(0, FTriPGen(xf, yf, zf, &Xf, &Yf, ft.data()));
      expectRel(r.v[p][4], Xf, 2e-5);
      expectRel(r.v[p][5], Yf, 2e-5);
    }
  }
}

// Random degrees and coefficients against a dense evaluation with pow().
TEST(MapFunPoly, RandomModelsMatchDenseEvaluation) {
  std::mt19937 gen(1802);
  std::uniform_int_distribution<int> deg(0, 4);
  std::uniform_real_distribution<double> U(-1, 1);
  for (int trial = 0; trial < 40; trial++) {
    const int dx = deg(gen), dy = deg(gen), dz = deg(gen) % 3;
    const auto mon = monomials(dx, dy, dz);
    const int n = (int)mon.size();
    std::vector<double> c(3 * n + 5, 0.0);
    c[1] = dx; c[2] = dy; c[3] = dz;
    for (int m = 4; m < 3 * n + 3; m++) c[m] = U(gen);
    for (int m = 2 * n + 4; m < 3 * n + 3; m++) c[m] *= 0.1;  // keep the denominator away from 0
    std::vector<float> cf = ToFloat(c);
    for (int p = 0; p < 5; p++) {
      const double x = 1.5 * U(gen), y = 1.5 * U(gen), z = 1.5 * U(gen);
      double sx = 0, sy = 0, den = 0;
      for (int m = 0; m < n; m++) {
        const double mono = std::pow(x, mon[m][0]) * std::pow(y, mon[m][1]) * std::pow(z, mon[m][2]);
        sx += c[4 + m] * mono;
        sy += c[4 + n + m] * mono;
        den += (m == 0 ? 1.0 : c[2 * n + 3 + m]) * mono;
      }
      double X, Y;
      float Xf, Yf;
      PGen(x, y, z, &X, &Y, c.data());
      expectRel(sx, X, 1e-12);
      expectRel(sy, Y, 1e-12);
      FPGen((float)x, (float)y, (float)z, &Xf, &Yf, cf.data());
      expectRel(sx, Xf, 5e-5);
      expectRel(sy, Yf, 5e-5);
      RGen(x, y, z, &X, &Y, c.data());
      expectRel(sx / den, X, 1e-12);
      expectRel(sy / den, Y, 1e-12);
      FRGen((float)x, (float)y, (float)z, &Xf, &Yf, cf.data());
      expectRel(sx / den, Xf, 5e-5 / std::min(1.0, std::fabs(den)));
      expectRel(sy / den, Yf, 5e-5 / std::min(1.0, std::fabs(den)));
    }
  }
}

TEST(MapFunPoly, FastVariantsAreBitIdenticalAfterInit) {
  for (const Ref &r : kRefs) {
    std::vector<double> cp = polyConstants(r.dx, r.dy, r.dz, false);
    std::vector<double> cr = polyConstants(r.dx, r.dy, r.dz, true);
    const int n = (int)monomials(r.dx, r.dy, r.dz).size();
    EXPECT_EQ(0, InitPGen(cp.data()));
    EXPECT_EQ(0, InitRGen(cr.data()));
    EXPECT_EQ(n, cp[0]);
    EXPECT_EQ(std::max(r.dx, std::max(r.dy, r.dz)), cp[2 * n + 4]);
    EXPECT_EQ(n, cr[0]);
    EXPECT_EQ(std::max(r.dx, std::max(r.dy, r.dz)), cr[3 * n + 3]);
    std::vector<float> fp = ToFloat(cp), fr = ToFloat(cr);
    EXPECT_EQ(0, FInitPGen(fp.data()));
    EXPECT_EQ(0, FInitRGen(fr.data()));
    for (const auto &w : kPts) {
      double X1, Y1, X2, Y2;
      PGen(w[0], w[1], w[2], &X1, &Y1, cp.data());
      PGenFast(w[0], w[1], w[2], &X2, &Y2, cp.data());
      EXPECT_EQ(X1, X2);
      EXPECT_EQ(Y1, Y2);
      RGen(w[0], w[1], w[2], &X1, &Y1, cr.data());
      RGenFast(w[0], w[1], w[2], &X2, &Y2, cr.data());
      EXPECT_EQ(X1, X2);
      EXPECT_EQ(Y1, Y2);
      float Xf1, Yf1, Xf2, Yf2;
      const float xf = (float)w[0], yf = (float)w[1], zf = (float)w[2];
      FPGen(xf, yf, zf, &Xf1, &Yf1, fp.data());
      FPGenFast(xf, yf, zf, &Xf2, &Yf2, fp.data());
      EXPECT_EQ(Xf1, Xf2);
      EXPECT_EQ(Yf1, Yf2);
      FRGen(xf, yf, zf, &Xf1, &Yf1, fr.data());
      FRGenFast(xf, yf, zf, &Xf2, &Yf2, fr.data());
      EXPECT_EQ(Xf1, Xf2);
      EXPECT_EQ(Yf1, Yf2);
    }
  }
}

TEST(MapFunPoly, SpecialCases) {
  double X, Y;
  // Constant model: every coefficient zero but the constant terms.
  std::vector<double> c = polyConstants(2, 2, 1, false);
  std::fill(c.begin() + 4, c.end(), 0.0);
  c[4] = 3.5;
  c[4 + 9] = -1.25;
  PGen(7, -8, 9, &X, &Y, c.data());
  EXPECT_EQ(3.5, X);
  EXPECT_EQ(-1.25, Y);
  std::vector<double> r = polyConstants(2, 2, 1, true);
  std::fill(r.begin() + 4, r.end(), 0.0);
  r[4] = 3.5;
  r[4 + 9] = -1.25;
  RGen(7, -8, 9, &X, &Y, r.data());
  EXPECT_EQ(3.5, X);
  EXPECT_EQ(-1.25, Y);

  // Degrees (1,1,1): X = x0 + x, Y = y0 + y.
  const double lin[14] = {0, 1, 1, 1, 10, 1, 0, 0, 20, 0, 1, 0, 0, 0};
  PGen(0.25, -0.5, 4, &X, &Y, const_cast<double *>(lin));
  EXPECT_EQ(10.25, X);
  EXPECT_EQ(19.5, Y);

  // Degrees (2,2,0) have no z term.
  std::vector<double> flat = polyConstants(2, 2, 0, false);
  double X2, Y2;
  PGen(0.3, 0.4, -2, &X, &Y, flat.data());
  PGen(0.3, 0.4, 5, &X2, &Y2, flat.data());
  EXPECT_EQ(X, X2);
  EXPECT_EQ(Y, Y2);

  // A negative dz means no term at all, in every variant.
  std::vector<double> none(8, 1.0);
  none[1] = 2; none[2] = 2; none[3] = -1;
  std::vector<float> nonef = ToFloat(none);
  float Xf, Yf;
  PGen(1, 2, 3, &X, &Y, none.data());
  EXPECT_EQ(0.0, X);
  EXPECT_EQ(0.0, Y);
  RGen(1, 2, 3, &X, &Y, none.data());
  EXPECT_EQ(0.0, X);
  EXPECT_EQ(0.0, Y);
  TriPGen(1, 2, 3, &X, &Y, none.data());
  EXPECT_EQ(0.0, X);
  EXPECT_EQ(0.0, Y);
  FPGen(1, 2, 3, &Xf, &Yf, nonef.data());
  EXPECT_EQ(0.0f, Xf);
  EXPECT_EQ(0.0f, Yf);

  // Non-finite degrees count as negative instead of reaching an int cast.
  none[3] = std::nan("");
  int D;
  EXPECT_EQ(0, NumCoefPGen(none.data(), &D));
}

TEST(MapFunPoly, TensorDesignMatrixRowsEvaluateTheModel) {
  std::vector<double> ct = tensorConstants(2, 1, 2);
  std::vector<float> ft = ToFloat(ct);
  const int M = 3 * 2 * 3;
  const float x[3] = {0.7f, 1.3f, -0.6f}, y[3] = {-0.4f, 0.9f, 1.5f}, z[3] = {0.3f, -1.1f, 0.8f};
  std::vector<float> buf(3 * M, -1.0f);
  float *rows[3] = {buf.data(), buf.data() + M, buf.data() + 2 * M};
  ASSERT_EQ(M, CalcMatFTriGen(x, y, z, 3, ft.data(), rows));
  for (int p = 0; p < 3; p++) {
    double sx = 0, sy = 0;
    for (int m = 0; m < M; m++) {
      sx += (double)rows[p][m] * ft[4 + m];
      sy += (double)rows[p][m] * ft[4 + M + m];
    }
    double X, Y;
    TriPGen(x[p], y[p], z[p], &X, &Y, ct.data());
    EXPECT_NEAR(X, sx, 1e-5);
    EXPECT_NEAR(Y, sy, 1e-5);
    EXPECT_EQ(1.0f, rows[p][0]);
    EXPECT_EQ(y[p], rows[p][3]);  // order 1, x, x2, y, xy, ...
    EXPECT_EQ(x[p] * y[p], rows[p][4]);
  }
}

}  // namespace
