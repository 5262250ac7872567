// Mapping-function dispatch: every model code against the documented table,
// the preparation step of each family (parameterised over the dispatch table
// itself, so a new family is exercised automatically) and the shared failure
// counter under concurrent failures.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/MapFun.h"
#include "camera/MapFun_inv.h"

namespace {

// The documented families, written out independently of the dispatch table.
struct Expected {
  bool known;
  fptrMapp fn;
  fptrMapp_Tom_Real ffn;
  int num;     // -1: the caller's count
  int numAll;  // for num = -1: caller's count + this
};

Expected documented(int code) {
  if (code == 1) return {true, PGen, FPGen, -1, 2};
  if (code == 2) return {true, RGen, FRGen, -1, 2};
  if (code == 3) return {true, TriPGen, FTriPGen, -1, 2};
  if (code >= 10 && code <= 14) return {true, TsaiHeiMatRot, FTsaiHeiMatRot, 19, 28};
  if (code >= 20 && code <= 24) return {true, TsaiModScheimfplug, FTsaiModScheimfplug, 19, 19};
  if ((code >= 30 && code <= 38) || (code >= 40 && code <= 45))
    return {true, TsaiHeiCylMatRot, FTsaiHeiCylMatRot, 28, 89};
  if (code >= 100 && code <= 108) return {true, calbSplinePh, fCalbSplinePh, -1, 2};
  return {false, nullptr, nullptr, 0, 0};
}

int dummyMap(double, double, double, double *, double *, double *) { return 99; }
int dummyFMap(Tom_Real, Tom_Real, Tom_Real, Tom_Real *, Tom_Real *, Tom_Real *) { return 99; }
int dummyInit(double *) { return 99; }
int noXModel(double, double y, double, double *X, double *Y, double *) {
  *X = 1;
  *Y = y;
  return 0;
}

TEST(MapFunDispatch, EveryCodeFollowsTheDocumentedTable) {
  std::vector<int> codes;
  for (int k = -5; k <= 130; k++) codes.push_back(k);
  for (int k : {1000, INT_MAX, INT_MIN}) codes.push_back(k);
  for (int code : codes) {
    SCOPED_TRACE(code);
    const Expected e = documented(code);
    fptrMapp fn = dummyMap;
    fptrMapp_Tom_Real ffn = dummyFMap;
    int num = 14, numAll = -7, fnum = 14, fnumAll = -7;
    const int r = InitMappFunction(code, &fn, &num, &numAll);
    const int fr = FInitMappFunction(code, &ffn, &fnum, &fnumAll);
    if (!e.known) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(fr, -1);
      EXPECT_EQ(fn, dummyMap);
      EXPECT_EQ(ffn, dummyFMap);
      EXPECT_EQ(num, 14);
      EXPECT_EQ(numAll, -7);
      EXPECT_EQ(fnumAll, -7);
      std::vector<double> c(4, 1.5);
      std::vector<float> cf(4, 1.5f);
      EXPECT_EQ(InitCostMappFunction(code, c.data(), &fn), -1);
      EXPECT_EQ(FInitCostMappFunction(code, cf.data(), &ffn), -1);
      EXPECT_EQ(fn, dummyMap);
      EXPECT_EQ(c, std::vector<double>(4, 1.5));
      int (*init)(double *) = dummyInit;
      EXPECT_EQ(FunInitCostMappFunction(code, &init), -1);
      EXPECT_EQ(init, dummyInit);
      continue;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fr, 0);
    EXPECT_EQ(fn, e.fn);
    EXPECT_EQ(ffn, e.ffn);
    if (e.num < 0) {
      EXPECT_EQ(num, 14);  // the caller's count is kept ...
      EXPECT_EQ(numAll, 16);  // ... and sized with room for the derived entries
      EXPECT_EQ(fnumAll, 16);
    } else {
      EXPECT_EQ(num, e.num);  // written whatever the count held before
      EXPECT_EQ(numAll, e.numAll);
      EXPECT_EQ(fnum, e.num);
      EXPECT_EQ(fnumAll, e.numAll);
    }
    int (*init)(double *) = dummyInit;
    const int ir = FunInitCostMappFunction(code, &init);
    if (e.fn == TsaiHeiMatRot) {
      EXPECT_EQ(ir, 0);
      EXPECT_EQ(init, InitTsaiHeiMatRot);
    } else if (e.fn == TsaiHeiCylMatRot) {
      EXPECT_EQ(ir, 0);
      EXPECT_EQ(init, InitTsaiHeiCylMatRot);
    } else {
      EXPECT_EQ(ir, -1);
      EXPECT_EQ(init, dummyInit);
    }
  }
}

// Stored constants of one camera of each family, sized by the dispatch.
std::vector<double> storedConstants(int code) {
  std::vector<double> c;
  if (code == 1 || code == 2) {
    // Degrees (2, 2, 1): N = 9 monomials; 2N + 4 and 3N + 3 stored values.
    c.assign(code == 1 ? 22 : 30, 0.0);
    c[1] = 2;
    c[2] = 2;
    c[3] = 1;
    for (size_t m = 4; m < c.size(); m++) c[m] = 0.05 * std::sin(0.9 * m);
    c[4] = 300;
    c[5] = 9;
    c[13] = 250;
    c[15] = 8;
  } else if (code == 3) {
    c.assign(4 + 2 * 12, 0.0);  // (2, 1, 1): M = 12
    c[1] = 2;
    c[2] = 1;
    c[3] = 1;
    for (size_t m = 4; m < c.size(); m++) c[m] = 0.1 * std::cos(1.3 * m);
  } else if (code >= 10 && code <= 24) {
    c = {0, 1, 0.1, -0.2, 0.3, 5, -3, 800, 50, 640, 512, 1e-3, -2e-3,
         2e-5, -3e-9, 1e-5, -2e-5, 1.01, 0.01};
  } else if (code >= 30 && code <= 45) {
    c.assign(28, 0.0);
    c[1] = 1;
    c[2] = M_PI + 0.03;
    c[3] = 0.02;
    c[5] = 0;
    c[6] = 0;
    c[7] = 600;
    c[8] = 50;
    c[9] = 640;
    c[10] = 512;
    c[19] = 0.05;
    c[21] = 60;
    c[22] = 8;
    c[23] = 1 / 1.49;
    c[26] = 1;
    c[27] = 0.01;
  } else if (code >= 100 && code <= 108) {
    // Degree 3 linear camera: inverse x = 0.1 X - 50 + 0.01 z, y = 0.1 Y - 40;
    // forward guess X = 10 (x + 50) + 3, Y = 10 (y + 40) - 2.
    const int NX = 12, L = NX * NX, F = 10 + 4 * L, Lf = 6 * 6 * 6;
    c.assign(F + 12 + 2 * Lf, 0.0);
    c[1] = F;
    c[2] = L;
    c[3] = 3;
    c[4] = c[5] = NX;
    c[8] = c[9] = 100;
    for (int j = 0; j < NX; j++)
      for (int i = 0; i < NX; i++) {
        c[10 + i + j * NX] = 0.1 * (i + 2) * 100 - 50;
        c[10 + L + i + j * NX] = 0.01;
        c[10 + 2 * L + i + j * NX] = 0.1 * (j + 2) * 100 - 40;
      }
    double *f = c.data() + F;
    f[1] = Lf;
    f[2] = 3;
    f[3] = f[4] = f[5] = 6;
    f[6] = f[7] = -40 - 2 * 40;
    f[8] = -20;
    f[9] = f[10] = 40;
    f[11] = 10;
    for (int k = 0; k < 6; k++)
      for (int j = 0; j < 6; j++)
        for (int i = 0; i < 6; i++) {
          f[12 + i + 6 * (j + 6 * k)] = 10 * (-120 + (i + 2) * 40 + 50) + 3;
          f[12 + Lf + i + 6 * (j + 6 * k)] = 10 * (-120 + (j + 2) * 40 + 40) - 2;
        }
  }
  return c;
}

class MapFunDispatchFamily : public ::testing::TestWithParam<MappFunEntry> {};

TEST_P(MapFunDispatchFamily, PreparationCompletesTheArrayAndKeepsTheMapping) {
  const MappFunEntry &e = GetParam();
  for (int code = e.codeFirst; code <= e.codeLast; code++) {
    SCOPED_TRACE(code);
    std::vector<double> stored = storedConstants(code);
    ASSERT_FALSE(stored.empty()) << "no fixture for family " << e.name;
    EXPECT_EQ(CheckCostLayout(code, stored.data(), (int)stored.size(), nullptr), 0);
    fptrMapp fn = nullptr;
    fptrMapp_Tom_Real ffn = nullptr;
    int num = (int)stored.size(), numAll = 0, fnum = num, fnumAll = 0;
    ASSERT_EQ(InitMappFunction(code, &fn, &num, &numAll), 0);
    ASSERT_EQ(FInitMappFunction(code, &ffn, &fnum, &fnumAll), 0);
    ASSERT_GE(numAll, (int)stored.size());
    std::vector<double> c(stored);
    c.resize(numAll, 0.0);
    std::vector<float> cf(c.begin(), c.end());
    const std::vector<double> untouched(c);
    const fptrMapp installed = fn;
    const int pr = InitCostMappFunction(code, c.data(), &fn);
    const int fpr = FInitCostMappFunction(code, cf.data(), &ffn);
    const bool scheimpflug = (e.fn == TsaiModScheimfplug);
    EXPECT_EQ(pr, scheimpflug ? -1 : 0);
    EXPECT_EQ(fpr, scheimpflug ? -1 : 0);
    // The stored constants are never touched (codes 1 and 2 derive element 0).
    for (int k = (code <= 2 ? 1 : 0); k < (int)stored.size(); k++) EXPECT_EQ(c[k], untouched[k]);
    if (scheimpflug) {
      EXPECT_EQ(c, untouched);
    }
    if (code == 1) {
      EXPECT_EQ(fn, PGenFast);
    } else if (code == 2) {
      EXPECT_EQ(fn, RGenFast);
    } else {
      EXPECT_EQ(fn, installed);
    }
    for (int i = 0; i < 12; i++) {
      const double x = 6 * std::sin(1.7 * i), y = 5 * std::cos(0.9 * i), z = 0.3 * (i % 5) - 0.6;
      double X1, Y1, X2, Y2;
      fn(x, y, z, &X1, &Y1, c.data());
      installed(x, y, z, &X2, &Y2, c.data());
      EXPECT_EQ(X1, X2);  // a faster variant maps exactly like the one it replaces
      EXPECT_EQ(Y1, Y2);
      EXPECT_TRUE(std::isfinite(X1) && std::isfinite(Y1));
      Tom_Real Xf, Yf;
      ffn((float)x, (float)y, (float)z, &Xf, &Yf, cf.data());
      const double tol = 1e-5 * (1 + std::fabs(X1) + std::fabs(Y1));
      EXPECT_NEAR(Xf, X1, tol);
      EXPECT_NEAR(Yf, Y1, tol);
    }
  }
}

}  // namespace

// A row of the dispatch table by its codes and model (the row is the
// library's own record, in the global namespace).
void PrintTo(const MappFunEntry &e, std::ostream *os) {
  *os << "codes " << e.codeFirst << ".." << e.codeLast << " " << (e.name ? e.name : "unnamed");
}

namespace {

std::vector<MappFunEntry> tableEntries() {
  int n = 0;
  const MappFunEntry *t = MappFunTable(&n);
  return std::vector<MappFunEntry>(t, t + n);
}

INSTANTIATE_TEST_SUITE_P(Table, MapFunDispatchFamily, ::testing::ValuesIn(tableEntries()),
                         [](const ::testing::TestParamInfo<MappFunEntry> &info) {
                           return "code" + std::to_string(info.param.codeFirst);
                         });

TEST(MapFunDispatch, ConcurrentFailuresAreAllCounted) {
  // A spline camera whose inverse map does not vary over the image, and an
  // inversion of a model blind to x: every call meets a singular Jacobian and
  // counts one failure.
  std::vector<double> c = storedConstants(100);
  const int L = 144;
  for (int k = 10; k < 10 + 4 * L; k++) c[k] = 1;
  std::vector<float> cf(c.begin(), c.end());
  const int threads = 8, k = 250;
  const std::int64_t before = GetFlagInvMapping();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < k; i++) {
        double X, Y;
        float Xf, Yf;
        float P[3] = {(float)t, (float)i, 0};
        if (i % 3 == 0)
          calbSplinePh(t, i, 0, &X, &Y, c.data());
        else if (i % 3 == 1)
          fCalbSplinePh((float)t, (float)i, 0, &Xf, &Yf, cf.data());
        else
          Img2Vol(P, nullptr, noXModel, 3, 4);
      }
    });
  for (std::thread &th : pool) th.join();
  EXPECT_EQ(GetFlagInvMapping() - before, (std::int64_t)threads * k);
  ZeroFlagInvMapping();
  EXPECT_EQ(GetFlagInvMapping(), 0);
}

}  // namespace
