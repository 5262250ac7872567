// A camera's constant table against the layout its model describes: the
// polynomial degrees fix the count (counts worked out by hand from the
// monomial sets), the B-spline offsets and block lengths must lie inside the
// table, counts are bounded before anything is allocated, and the check reads
// nothing past the table it is given (heap tables of exactly the stated size,
// so the sanitizer build sees any overread).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "camera/MapFun.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A polynomial table of n constants with the given degrees, the rest 0.25.
std::vector<double> poly(double dx, double dy, double dz, int n) {
  std::vector<double> c(n, 0.25);
  if (n > 1) c[1] = dx;
  if (n > 2) c[2] = dy;
  if (n > 3) c[3] = dz;
  return c;
}

// One table through the check: constant -2 expects it to fit, otherwise the
// constant at fault (-1: the count) and part of the reason.
void ExpectLayout(int model, const std::vector<double> &c, int n, int constant,
                  const char *text) {
  CostLayoutFault f;
  const int r = CheckCostLayout(model, c.data(), n, &f);
  if (constant == -2) {
    EXPECT_EQ(r, 0) << f.text;
    return;
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(f.constant, constant);
  EXPECT_NE(std::string(f.text).find(text), std::string::npos) << f.text;
}

struct PolyCase {
  const char *what;
  int model;
  double dx, dy, dz;
  int n;
  int constant;  // -2: fits; -1: the count; else the constant at fault
  const char *text;  // part of the reason
};

TEST(CostLayout, PolynomialDegreesFixTheCount) {
  // N of the degree-limited set: (1,1,1) 4; (2,2,1) 9; (3,3,2) 19; (3,3,3) 20;
  // (4,4,2) 31; (0,0,0) 1. M of the tensor set: (dx+1)(dy+1)(dz+1).
  const PolyCase cases[] = {
      {"model 1 (1,1,1)", 1, 1, 1, 1, 12, -2, ""},
      {"model 1 (3,3,2)", 1, 3, 3, 2, 42, -2, ""},
      {"model 1 (4,4,2)", 1, 4, 4, 2, 66, -2, ""},
      {"model 1 (0,0,0)", 1, 0, 0, 0, 6, -2, ""},
      {"model 2 (2,2,1)", 2, 2, 2, 1, 30, -2, ""},
      {"model 2 (3,3,3)", 2, 3, 3, 3, 63, -2, ""},
      {"model 3 (1,1,1)", 3, 1, 1, 1, 20, -2, ""},
      {"model 3 (2,1,3)", 3, 2, 1, 3, 52, -2, ""},
      // The minimal tables that wrote or read past their end.
      {"model 1 degrees above the count", 1, 3, 3, 3, 6, -1,
       "the degrees (3, 3, 3) of model 1 need 44 constants, the table holds 6"},
      {"model 3 degrees above the count", 3, 3, 3, 3, 6, -1,
       "the degrees (3, 3, 3) of model 3 need 132 constants, the table holds 6"},
      {"model 2 one short", 2, 2, 2, 1, 29, -1, "need 30 constants"},
      {"model 1 one too many", 1, 1, 1, 1, 13, -1, "need 12 constants"},
      {"too short for the degrees", 1, 0, 0, 0, 3, -1, "cannot hold the degrees"},
      // Degrees the two precisions would read differently, or not at all.
      {"half degree", 1, 1.5, 1, 1, 12, 1, "1.5 in constant 1 is not a whole number"},
      {"negative degree", 2, 1, -1, 1, 30, 2, "constant 2"},
      {"NaN degree", 3, 1, 1, kNaN, 20, 3, "constant 3"},
      // The bound itself is a degree: x^0 .. x^1000 are 1001 monomials.
      {"model 1 degree exactly 1000", 1, 1000, 0, 0, 2006, -2, ""},
      {"model 2 degree exactly 1000", 2, 0, 1000, 0, 3006, -2, ""},
      {"model 3 degree exactly 1000", 3, 0, 0, 1000, 2006, -2, ""},
      {"degree above 1000", 1, 1001, 0, 0, 2008, 1, "from 0 to 1000"},
      {"model 3 degree above 1000", 3, 0, 0, 1001, 2008, 3, "from 0 to 1000"},
      {"nearly whole", 1, 1, 1, 1 + 1e-12, 12, 3, "constant 3"},
  };
  for (const PolyCase &k : cases) {
    SCOPED_TRACE(k.what);
    ExpectLayout(k.model, poly(k.dx, k.dy, k.dz, k.n), k.n, k.constant, k.text);
  }
}

// A B-spline table of n constants: inverse block length L, forward table at F
// with block length Lf; everything else 0.
std::vector<double> spline(int n, double F, double L, double Lf) {
  std::vector<double> c(n, 0.0);
  c[1] = F;
  c[2] = L;
  c[3] = 3;
  const long f = std::lround(F);
  if (f >= 0 && f + 1 < n) c[f + 1] = Lf;
  return c;
}

TEST(CostLayout, SplineOffsetsAndBlocksLieInsideTheTable) {
  // n = 10 + 4 L for the inverse table, then the forward table at F = 10 + 4 L.
  const int L = 16, F = 10 + 4 * L, Lf = 27, n = F + 12 + 2 * Lf;
  struct Case {
    const char *what;
    std::vector<double> c;
    int constant;  // -2 fits
    const char *text;
  } cases[] = {
      {"exact fit", spline(n, F, L, Lf), -2, ""},
      {"forward table inside the inverse blocks", spline(n, 20, L, Lf), -2, ""},
      {"entries rounded half up", spline(n, F - 0.4, L + 0.4, Lf - 0.5), -2, ""},
      {"offset past the end", spline(n, n + 5, L, Lf), 1,
       "the forward table at offset 145 does not fit in the 140 constants"},
      {"forward header cut", spline(n, n - 11, L, Lf), 1, "offset 129"},
      {"negative offset", spline(n, -1, L, Lf), 1, "offset -1"},
      {"NaN offset", spline(n, kNaN, L, Lf), 1, "offset nan"},
      {"inverse blocks one too long", spline(n, F, (n - 10) / 4 + 1, Lf), 2,
       "the four inverse blocks of length 33 need 142 constants, the table holds 140"},
      {"negative block", spline(n, F, -3, Lf), 2, "length -3"},
      {"forward blocks one too long", spline(n, F, L, Lf + 1), F + 1,
       "the forward blocks of length 28 at offset 74 need 142 constants, the table holds 140"},
      {"forward blocks huge", spline(n, F, L, 1e300), F + 1, "length 1.0000000000000001e+300"},
      // Blocks ending at the table's end in double precision, one past it
      // where the float copy of the constants rounds 16.4999999999 up.
      {"inverse blocks exactly at the end", spline(10 + 4 * L, 20, L, 5), -2, ""},
      {"block rounded up in single precision", spline(10 + 4 * L, 20, L + 0.4999999999, 5), 2,
       "need 78 constants, the table holds 74"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    ExpectLayout(100, k.c, (int)k.c.size(), k.constant, k.text);
  }
  // Too short for the inverse header; every code of the family is checked.
  std::vector<double> c9(9, 0.0);
  for (int code = 100; code <= 108; code++) {
    CostLayoutFault f;
    EXPECT_EQ(CheckCostLayout(code, c9.data(), 9, &f), -1) << code;
    EXPECT_EQ(f.constant, -1);
  }
}

TEST(CostLayout, CountsAreBoundedAndFixedModelsKeepTheirOwn) {
  struct Case {
    int model, n, want;
  } counts[] = {
      {1, 0, -1},       {1, -5, -1},      {1, INT_MIN, -1},  {1, 1, 0},
      {3, MAPP_MAX_NUM_COST, 0},          {3, MAPP_MAX_NUM_COST + 1, -1},
      {100, INT_MAX, -1},                 {108, 22, 0},
      {14, 1000000000, 0},  // a fixed-size model ignores the file's count
      {7, 5, -2},       {109, 22, -2},
  };
  for (const Case &k : counts) {
    CostLayoutFault f;
    EXPECT_EQ(CheckCostCount(k.model, k.n, &f), k.want) << k.model << " " << k.n;
    if (k.want == -1) {
      EXPECT_EQ(f.constant, -1);
      EXPECT_NE(std::string(f.text).find("outside 1 to 100000"), std::string::npos) << f.text;
    }
  }
  // The bound holds before a constant is read: nothing is passed to read.
  EXPECT_EQ(CheckCostLayout(1, nullptr, MAPP_MAX_NUM_COST + 1, nullptr), -1);
  EXPECT_EQ(CheckCostLayout(100, nullptr, 0, nullptr), -1);

  std::vector<double> pin(19, 0.5), cyl(28, 0.5);
  EXPECT_EQ(CheckCostLayout(14, pin.data(), 19, nullptr), 0);
  EXPECT_EQ(CheckCostLayout(22, pin.data(), 19, nullptr), 0);
  EXPECT_EQ(CheckCostLayout(40, cyl.data(), 28, nullptr), 0);
  CostLayoutFault f;
  EXPECT_EQ(CheckCostLayout(10, pin.data(), 18, &f), -1);
  EXPECT_STREQ(f.text, "model 10 holds 19 constants, not 18");
  EXPECT_EQ(CheckCostLayout(46, pin.data(), 19, nullptr), -2);
}

// Tables of every small size with entries that often point inside, at or
// just past the end: the check answers without reading past the table (the
// sanitizer build reports any overread), and whatever it accepts the mapping
// functions of both precisions and the initialisers use without overrunning
// the NumCostCalib_All elements the readers allocate.
TEST(CostLayout, ReadsNothingPastTheTableAndWhatFitsMapsSafely) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> wide(-2, 48), tiny(0, 3), pick(0, 19);
  int accepted = 0;
  for (int model : {1, 2, 3, 100}) {
    for (int n = 1; n <= 48; n++) {
      for (int trial = 0; trial < 60; trial++) {
        std::vector<double> c(n);
        for (double &v : c) {
          const int p = pick(gen);
          v = p == 0 ? kNaN : p < 3 ? wide(gen) + 0.5 : p < 12 ? tiny(gen) : wide(gen);
        }
        if (CheckCostLayout(model, c.data(), n, nullptr) != 0) continue;
        accepted++;
        int num = n, all = 0;
        fptrMapp fn = nullptr;
        fptrMapp_Tom_Real ffn = nullptr;
        ASSERT_EQ(InitMappFunction(model, &fn, &num, &all), 0);
        ASSERT_EQ(FInitMappFunction(model, &ffn, &num, &all), 0);
        std::vector<double> row(c);
        row.resize(all, 0.0);
        std::vector<float> frow(row.begin(), row.end());
        InitCostMappFunction(model, row.data(), &fn);
        FInitCostMappFunction(model, frow.data(), &ffn);
        double X, Y;
        Tom_Real fX, fY;
        fn(1.5, -2.0, 0.5, &X, &Y, row.data());
        ffn(1.5f, -2.0f, 0.5f, &fX, &fY, frow.data());
      }
    }
  }
  EXPECT_GT(accepted, 50);  // the search reaches tables that fit, too
}

}  // namespace
