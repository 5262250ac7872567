// Properties shared by every camera model: a mapping only reads its constant
// array (which is what lets many threads share one array) and always writes
// both outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/MapFun.h"

namespace {

// Pairs a double-precision mapping with its float counterpart; both read the same constants, with
// the float copy converted later in the test.
struct Model {
  std::string name;
  fptrMapp fn;
  fptrMapp_Tom_Real ffn;
  std::vector<double> constants;  // already prepared
};

// Builds one Model per camera model with its constants already passed through the matching Init
// routine; TsaiModScheimfplug instead takes s, the 19 raw values copied before h is padded.
std::vector<Model> models() {
  std::vector<Model> out;
  // Degree-limited (2,2,1): N = 9, 2N+6 = 24 elements; rational 3N+5 = 32.
  std::vector<double> p(24, 0.0), r(32, 0.0), t(2 * 12 + 6, 0.0);
  p[1] = r[1] = 2; p[2] = r[2] = 2; p[3] = r[3] = 1;
  // Filled entries get smooth nonzero values, so every filled term affects the result.
  for (int m = 4; m < 22; m++) p[m] = std::sin(0.3 * m);
  for (int m = 4; m < 30; m++) r[m] = 0.1 * std::cos(0.7 * m);
  r[4] = 1;
  t[1] = 2; t[2] = 1; t[3] = 1;  // M = 12
  for (int m = 4; m < 28; m++) t[m] = std::sin(1.1 * m);
  InitPGen(p.data());
  InitRGen(r.data());
  std::vector<double> h = {0, 1, 0.1, -0.2, 0.3, 5, -3, 800, 50, 640, 512, 1e-3, -2e-3,
                           2e-5, -3e-9, 1e-5, -2e-5, 1.01, 0.01};
  std::vector<double> s = h;
  // Zero-pads h to 28 entries before InitTsaiHeiMatRot runs on it.
  h.resize(28);
  InitTsaiHeiMatRot(h.data());
  out.push_back({"PGen", PGen, FPGen, p});
  out.push_back({"PGenFast", PGenFast, FPGenFast, p});
  out.push_back({"RGen", RGen, FRGen, r});
  out.push_back({"RGenFast", RGenFast, FRGenFast, r});
  out.push_back({"TriPGen", TriPGen, FTriPGen, t});
  out.push_back({"TsaiHeiMatRot", TsaiHeiMatRot, FTsaiHeiMatRot, h});
  out.push_back({"TsaiModScheimfplug", TsaiModScheimfplug, FTsaiModScheimfplug, s});
  return out;
}

TEST(MapFunModels, OnlyReadConstantsAndAgreeAcrossThreads) {
  for (Model &m : models()) {
    SCOPED_TRACE(m.name);
    std::vector<float> f(m.constants.begin(), m.constants.end());
    // Only these three float mappings get a float Init; the others use the converted values
    // directly.
    if (m.ffn == FPGenFast) FInitPGen(f.data());
    if (m.ffn == FRGenFast) FInitRGen(f.data());
    if (m.ffn == FTsaiHeiMatRot) FInitTsaiHeiMatRot(f.data());
    // Snapshots are taken after initialisation, so the memcmp checks below catch writes made by
    // the mappings only.
    const std::vector<double> before = m.constants;
    const std::vector<float> fbefore = f;

    const int nPts = 2000, nThreads = 4;
    std::vector<double> serial(2 * nPts);
    // Deterministic in i, so the serial and threaded passes map identical points; for example, i =
    // 41 gives x = -7.
    auto point = [](int i, double *w) {
      w[0] = 0.37 * (i % 41) - 7;
      w[1] = 0.23 * (i % 53) - 6;
      w[2] = 0.11 * (i % 17) - 1;
    };
    for (int i = 0; i < nPts; i++) {
      double w[3];
      point(i, w);
      // The NaN pre-fill makes isfinite fail if a mapping leaves an output unwritten.
      serial[2 * i] = serial[2 * i + 1] = NAN;
      EXPECT_EQ(0, m.fn(w[0], w[1], w[2], &serial[2 * i], &serial[2 * i + 1], m.constants.data()));
      ASSERT_TRUE(std::isfinite(serial[2 * i]) && std::isfinite(serial[2 * i + 1]));
      float X = NAN, Y = NAN;
      EXPECT_EQ(0, m.ffn((float)w[0], (float)w[1], (float)w[2], &X, &Y, f.data()));
      ASSERT_TRUE(std::isfinite(X) && std::isfinite(Y));
    }
    std::vector<double> par(2 * nPts);
    std::vector<std::thread> th;
    // Thread k handles points k, k+4, k+8 and so on, so each thread writes disjoint slots of par
    // while all threads read one constant array.
    for (int k = 0; k < nThreads; k++)
      th.emplace_back([&, k] {
        for (int i = k; i < nPts; i += nThreads) {
          double w[3];
          point(i, w);
          m.fn(w[0], w[1], w[2], &par[2 * i], &par[2 * i + 1], m.constants.data());
        }
      });
    for (auto &t : th) t.join();
    // Compares bitwise, so threaded results must match serial ones exactly.
    EXPECT_EQ(0, std::memcmp(serial.data(), par.data(), serial.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(before.data(), m.constants.data(), before.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(fbefore.data(), f.data(), f.size() * sizeof(float)));
  }
}

}  // namespace
