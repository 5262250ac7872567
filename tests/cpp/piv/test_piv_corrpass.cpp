// Correlation pass on synthetic particle images with a known displacement.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "piv/PivCorrPass.h"
#include "piv/PivPeak.h"
#include "support/synth_particles.h"

namespace {

int gCode3Calls = 0;
int countCalls(Tom_Real, int code, void *) {
  if (code == 3) ++gCode3Calls;
  return 0;
}

// A working state set up for one pass over an image pair, as the iteration
// schedule leaves it: window win, step, top-hat weighting, no direct correlation.
struct PassState {
  PIV_WorkState w;
  std::vector<float **> grids;

  PassState(const std::vector<float> &A, const std::vector<float> &B, int H, int W, int win = 32,
            int step = 16) {
    std::memset(&w, 0, sizeof(w));
    w.ImgH = H;
    w.ImgW = W;
    w.ImgDefA = SynthToMatrix(A, H, W);
    w.ImgDefB = SynthToMatrix(B, H, W);
    w.HCellaIt = w.WCellaIt = w.HCellaGriglia = w.WCellaGriglia = win;
    w.PassoH = w.PassoW = step;
    w.NRigGriglia = (H - win) / step + 1;
    w.NColGriglia = (W - win) / step + 1;
    w.IntImgIt = 1;
    w.FlagSommaProd = 1;
    w.FlagPesoCorr = 1;
    w.MaxDispInCC = -2;
    w.Out = countCalls;
    Tom_Real ***g[] = {&w.u, &w.v, &w.uSec, &w.vSec, &w.sn, &w.FCl, &w.Info, &w.LarWin};
    for (auto p : g) {
      *p = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, w.NRigGriglia + 2, w.NColGriglia + 2));
      grids.push_back(*p);
    }
    w.UPred = fftw_alloc2D(W + 2, H + 2);
    w.VPred = fftw_alloc2D(W + 2, H + 2);
    fftw_zeroMem2D(W + 2, H + 2, w.UPred);
    fftw_zeroMem2D(W + 2, H + 2, w.VPred);
    SOGLIANOISE = 2.0f;   // core defaults: SogliaNoise 2, SogliaStd 3
    SOGLIASTD = 81.0f;
  }
  ~PassState() {
    for (auto p : grids) handmade_aligned_free(p);
    handmade_aligned_free(w.ImgDefA);
    handmade_aligned_free(w.ImgDefB);
    handmade_aligned_free(w.UPred);
    handmade_aligned_free(w.VPred);
  }
  void doubleCorrelation(int windowing, int sommaProd) {
    w.FlagWindowing = windowing;
    w.FlagDoCo = 1;
    w.FlagSommaProd = sommaProd;
  }
};

struct Stats {
  double meanU = 0, meanV = 0, rmsU = 0, rmsV = 0;
  int n = 0, bad = 0;
};

Stats errors(const PIV_WorkState &w, double dx, double dy) {
  Stats s;
  for (int i = 1; i <= w.NRigGriglia; ++i)
    for (int j = 1; j <= w.NColGriglia; ++j) {
      if (w.Info[i][j] < 0.5f) { ++s.bad; continue; }
      const double eu = w.u[i][j] - dx, ev = w.v[i][j] - dy;
      s.meanU += eu; s.meanV += ev; s.rmsU += eu * eu; s.rmsV += ev * ev;
      ++s.n;
    }
  s.meanU /= s.n; s.meanV /= s.n;
  s.rmsU = std::sqrt(s.rmsU / s.n); s.rmsV = std::sqrt(s.rmsV / s.n);
  return s;
}

// Error of the quadratic-surface estimator on an ideal correlation peak: the
// correlation of two pixel-integrated Gaussian particles is close to a
// Gaussian of variance 2 s^2 + 1/6 (s = diameter / 4); its 3 x 3 samples around
// the nearest cell give the estimate in closed form.
void quadraticSurfaceBias(double X, double Y, double diameter, double &bu, double &bv) {
  const double s2 = 2 * (diameter / 4) * (diameter / 4) + 1.0 / 6.0;
  const double r0 = std::round(Y), c0 = std::round(X);
  double P[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double dy = r0 + i - 1 - Y, dx = c0 + j - 1 - X;
      P[i][j] = std::exp(-(dx * dx + dy * dy) / (2 * s2));
    }
  const double a = P[0][0] - P[0][2] - P[2][0] + P[2][2];
  const double gy = 2 * (P[2][1] - P[0][1]), gx = 2 * (P[1][2] - P[1][0]);
  const double qy = P[0][0] - 2 * P[1][0] + P[2][0] + P[0][2] - 2 * P[1][2] + P[2][2];
  const double qx = P[0][0] - 2 * P[0][1] + P[0][2] + P[2][0] - 2 * P[2][1] + P[2][2];
  const double D = 4 * qx * qy - a * a;
  bu = c0 + (a * gy - 2 * qy * gx) / D - X;
  bv = r0 + (a * gx - 2 * qx * gy) / D - Y;
}

struct AccuracyCase {
  double dx, dy;
  int intCorr;
  int doCo;        // 0 classic, 1 double correlation (sum), 2 (product)
  int windowing;
  double maxMean, maxRms;
};
void PrintTo(const AccuracyCase &c, std::ostream *os) {
  *os << "shift " << c.dx << " " << c.dy << " intCorr " << c.intCorr << " doCo " << c.doCo
      << " windowing " << c.windowing;
}

class PivCorrPassAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// 121 windows of 32 x 32 (step 16 over 192 x 192) per shift: the mean error
// and the RMS of every estimator against the known displacement (for the
// biased quadratic-surface estimator, against its expected bias).
TEST_P(PivCorrPassAccuracy, UniformShiftIsFoundAtEveryWindow) {
  const AccuracyCase k = GetParam();
  SynthParams p;
  p.H = p.W = 192;
  p.ppp = 0.08;
  p.seed = 7 + static_cast<uint32_t>(k.intCorr * 10 + k.doCo);
  std::vector<float> A, B;
  SynthPairUniform(p, k.dx, k.dy, A, B);
  PassState s(A, B, p.H, p.W);
  s.w.IntCorr = k.intCorr;
  if (k.doCo) s.doubleCorrelation(k.windowing, k.doCo == 1 ? 1 : 0);
  ASSERT_EQ(Process_Cla_DoCo(&s.w), 0);
  const Stats e = errors(s.w, k.dx, k.dy);
  EXPECT_EQ(e.bad, 0);
  EXPECT_EQ(e.n, 121);
  double biasU = 0, biasV = 0;
  if (k.intCorr == 2) quadraticSurfaceBias(k.dx, k.dy, p.diameter, biasU, biasV);
  EXPECT_LE(std::fabs(e.meanU - biasU), k.maxMean);
  EXPECT_LE(std::fabs(e.meanV - biasV), k.maxMean);
  // Spread about the (expected) mean error.
  EXPECT_LE(std::sqrt(e.rmsU * e.rmsU - e.meanU * e.meanU + (e.meanU - biasU) * (e.meanU - biasU)), k.maxRms);
  EXPECT_LE(std::sqrt(e.rmsV * e.rmsV - e.meanV * e.meanV + (e.meanV - biasV) * (e.meanV - biasV)), k.maxRms);
  for (int i = 1; i <= s.w.NRigGriglia; ++i)
    for (int j = 1; j <= s.w.NColGriglia; ++j) {
      EXPECT_GT(s.w.FCl[i][j], 0.3f);
      EXPECT_GT(s.w.sn[i][j], 1.0f);
    }
}

std::vector<AccuracyCase> accuracyCases() {
  std::vector<AccuracyCase> v;
  const double shifts[][2] = {{0.3, -0.2}, {2.3, -1.4}, {-3.6, 2.75}, {2.0, -3.0}};
  for (auto &s : shifts) {
    for (int ic : {0, 1}) {
      v.push_back({s[0], s[1], ic, 0, 0, 0.02, 0.05});
      v.push_back({s[0], s[1], ic, 1, 0, 0.02, 0.05});
      v.push_back({s[0], s[1], ic, 2, 0, 0.02, 0.05});
    }
    v.push_back({s[0], s[1], 2, 0, 0, 0.02, 0.1});  // unbounded fit: noisier
  }
  // A weighting window (Blackman-like kind 2) in the double correlation.
  v.push_back({2.3, -1.4, 0, 1, 2, 0.02, 0.05});
  v.push_back({0.3, -0.2, 1, 2, 2, 0.02, 0.05});
  return v;
}

INSTANTIATE_TEST_SUITE_P(PivCorrPass, PivCorrPassAccuracy, ::testing::ValuesIn(accuracyCases()));

TEST(PivCorrPass, IdenticalWindowsPeakAtOneAtZeroLag) {
  SynthParams p;
  p.H = p.W = 64;
  std::vector<float> A, B;
  SynthPairUniform(p, 0, 0, A, B);
  for (int doCo : {0, 1}) {
    PassState s(A, A, p.H, p.W);
    if (doCo) s.doubleCorrelation(0, 1);
    ASSERT_EQ(Process_Cla_DoCo(&s.w), 0);
    for (int i = 1; i <= s.w.NRigGriglia; ++i)
      for (int j = 1; j <= s.w.NColGriglia; ++j) {
        EXPECT_NEAR(s.w.FCl[i][j], 1.0f, 1e-4);
        EXPECT_NEAR(s.w.u[i][j], 0.0f, 1e-4);
        EXPECT_NEAR(s.w.v[i][j], 0.0f, 1e-4);
        EXPECT_EQ(s.w.Info[i][j], 1.0f);
      }
  }
}

// A dark window is rejected without a peak search; the rest of the grid is
// still measured.
TEST(PivCorrPass, DarkWindowIsMarkedWrongAndThePassGoesOn) {
  SynthParams p;
  p.H = p.W = 96;
  std::vector<float> A, B;
  SynthPairUniform(p, 1.5, 0.5, A, B);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) A[r * p.W + c] = 1.0f;  // mean below SogliaNoise 2
  for (int doCo : {0, 1}) {
    PassState s(A, B, p.H, p.W);
    if (doCo) s.doubleCorrelation(0, 1);
    gCode3Calls = 0;
    ASSERT_EQ(Process_Cla_DoCo(&s.w), 0);
    EXPECT_EQ(gCode3Calls, 1);
    Tom_Real **outs[] = {s.w.u, s.w.v, s.w.uSec, s.w.vSec, s.w.FCl, s.w.sn, s.w.Info};
    for (auto m : outs) EXPECT_EQ(m[1][1], 0.0f);
    EXPECT_EQ(s.w.Info[5][5], 1.0f);
    EXPECT_NEAR(s.w.u[5][5], 1.5f, 0.1f);
    EXPECT_NEAR(s.w.v[5][5], 0.5f, 0.1f);
  }
}

// Window origins and integer shifts, read back from an image whose pixels
// encode their own coordinates.
TEST(PivCorrPass, WindowExtractionShiftsAndFills) {
  const int H = 40, W = 50;
  std::vector<float> img(H * W);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) img[r * W + c] = 1000.0f * r + c;
  PassState s(img, img, H, W, 8, 8);
  s.w.FillA = -1.0f;
  s.w.FillB = -2.0f;
  DatiCorr dc{};
  ASSERT_EQ(InitDatiCorr(&s.w, &dc, 8, 8), 0);
  auto at = [](int r, int c) { return 1000.0f * r + c; };
  struct Case { int kind; float pu, pv; int row, col; int yA, xA, yB, xB; };
  const Case cases[] = {
      {1, 5.0f, 5.0f, 1, 2, 8, 16, 8, 16},      // deformed images: no shift
      {3, 3.0f, -1.0f, 1, 2, 8, 14, 8, 18},     // sx = 2, sy = floor(0) = 0
      {4, -2.6f, 0.4f, 1, 2, 8, 16, 8, 13},     // B moves by sx = -3, sy = 0
      {4, 0.0f, -1.5f, 2, 3, 16, 24, 15, 24},   // floor(-1.0) = -1
  };
  for (const Case &k : cases) {
    s.w.IntImgIt = k.kind;
    s.w.UPred[k.row + 1][k.col + 1] = k.pu;
    s.w.VPred[k.row + 1][k.col + 1] = k.pv;
    ExtractMat2D(&s.w, &dc, k.row, k.col, dc.MatA, dc.MatB);
    EXPECT_EQ(dc.MatA[0][0], at(k.yA, k.xA)) << k.kind;
    EXPECT_EQ(dc.MatA[7][7], at(k.yA + 7, k.xA + 7)) << k.kind;
    EXPECT_EQ(dc.MatB[0][0], at(k.yB, k.xB)) << k.kind;
    EXPECT_EQ(dc.MatB[3][5], at(k.yB + 3, k.xB + 5)) << k.kind;
  }
  // A window past the image edge takes the fill values; the re-evaluation
  // offsets move the origin.
  s.w.IntImgIt = 3;
  s.w.UPred[1][1] = 4.0f;
  s.w.VPred[1][1] = 0.0f;
  ExtractMat2D(&s.w, &dc, 0, 0, dc.MatA, dc.MatB);
  EXPECT_EQ(dc.MatA[0][0], -1.0f);
  EXPECT_EQ(dc.MatA[0][1], -1.0f);
  EXPECT_EQ(dc.MatA[0][2], at(0, 0));
  dc.OffH = 3;
  dc.OffW = 1;
  s.w.IntImgIt = 1;
  ExtractMat2D(&s.w, &dc, 4, 5, dc.MatA, dc.MatB);  // origin (35, 41)
  EXPECT_EQ(dc.MatA[0][0], at(35, 41));
  EXPECT_EQ(dc.MatA[4][7], at(39, 48));
  EXPECT_EQ(dc.MatA[5][0], -1.0f);  // row 40 is past the image
  EXPECT_EQ(dc.MatB[7][7], -2.0f);
  DeallocDatiCorr(&dc);
}

TEST(PivCorrPass, MapHelpers) {
  float **src = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 4, 4));
  float **dst = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 4, 4));
  float **out = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 4, 4));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) src[r][c] = 10.0f * r + c;
  FlipCros(src, dst, 4, 4);
  EXPECT_EQ(dst[1][2], src[3][2]);
  EXPECT_EQ(dst[0][0], src[0][0]);
  EXPECT_EQ(dst[2][1], src[2][3]);
  src[0][0] = 0.25f; dst[0][0] = 1.0f;
  src[0][1] = -0.5f; dst[0][1] = -0.5f;
  src[0][2] = -0.5f; dst[0][2] = 2.0f;
  ProdDoubleCorr(src, dst, out, 4, 4);
  EXPECT_FLOAT_EQ(out[0][0], 0.5f);
  EXPECT_FLOAT_EQ(out[0][1], -0.5f);
  EXPECT_FLOAT_EQ(out[0][2], -1.0f);
  SommaDoubleCorr(src, dst, out, 4, 4);
  EXPECT_FLOAT_EQ(out[0][0], 0.625f);
  EXPECT_FLOAT_EQ(out[0][2], 0.75f);
  handmade_aligned_free(src);
  handmade_aligned_free(dst);
  handmade_aligned_free(out);
}

// The grid must not depend on the number of threads, also with more threads
// than grid rows, and when a team cuts the rows of a short grid into pieces
// (512 classic: 31 rows; 392 x 200: 45 rows of 22 vectors, pieces of
// different widths for three and eight threads, a short last piece).
TEST(PivCorrPass, SameGridWithOneThreeAndEightThreads) {
  struct Case { int H, W, doCo, direct, step; };
  for (Case k : {Case{512, 512, 0, 0, 16}, Case{512, 512, 1, 0, 16}, Case{256, 256, 1, 1, 16},
                 Case{64, 64, 0, 0, 16}, Case{392, 200, 0, 0, 8}}) {
    SynthParams p;
    p.H = k.H;
    p.W = k.W;
    p.seed = 11;
    std::vector<float> A, B;
    SynthPair(p, [](double x, double y, double &dx, double &dy) {
      dx = 2.0 * std::sin(x / 40.0);
      dy = 1.5 * std::cos(y / 50.0);
    }, A, B);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 3, 8}) {
      PassState s(A, B, p.H, p.W, 32, k.step);
      if (k.doCo) s.doubleCorrelation(2, 0);
      s.w.FlagDirectCorr = k.direct;  // five-lag correlation, FFT where it fails
      s.w.IntCorr = 1;
      const int saved = omp_get_max_threads();
      omp_set_num_threads(threads);
      gCode3Calls = 0;
      const int rc = Process_Cla_DoCo(&s.w);
      omp_set_num_threads(saved);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(gCode3Calls, 1);
      std::vector<float> all{static_cast<float>(s.w.ContErorreDc)};
      for (Tom_Real **m : {s.w.u, s.w.v, s.w.uSec, s.w.vSec, s.w.sn, s.w.FCl, s.w.Info})
        for (int i = 1; i <= s.w.NRigGriglia; ++i)
          for (int j = 1; j <= s.w.NColGriglia; ++j) all.push_back(m[i][j]);
      results.push_back(all);
    }
    for (size_t t = 1; t < results.size(); ++t) {
      ASSERT_EQ(results[0].size(), results[t].size());
      EXPECT_EQ(std::memcmp(results[0].data(), results[t].data(), results[0].size() * 4), 0)
          << k.H << " x " << k.W << " px, team " << t;
    }
  }
}

// Any failure to build a workspace or plan in any thread: the pass correlates
// nothing, reports once and leaks nothing (ASan).
TEST(PivCorrPass, WorkspaceAndPlanFailuresAbortThePass) {
  SynthParams p;
  p.H = p.W = 96;
  std::vector<float> A, B;
  SynthPairUniform(p, 1, 1, A, B);
  for (int doCo : {0, 1}) {
    int k = 1;
    for (; k < 200; ++k) {
      PassState s(A, B, p.H, p.W);
      if (doCo) s.doubleCorrelation(2, 1);
      s.w.u[1][1] = 77.0f;
      const int saved = omp_get_max_threads();
      omp_set_num_threads(4);
      gCode3Calls = 0;
      PivFailAllocAfter_ForTest(k);
      const int rc = Process_Cla_DoCo(&s.w);
      PivFailAllocAfter_ForTest(0);
      omp_set_num_threads(saved);
      EXPECT_EQ(gCode3Calls, 1);
      if (rc == 0) break;
      EXPECT_EQ(rc, -1) << k;
      EXPECT_EQ(s.w.u[1][1], 77.0f) << k;  // no window was correlated
    }
    EXPECT_GT(k, 4);
    EXPECT_LT(k, 200);
  }
}

TEST(PivCorrPass, RefusedSettingsFailThePass) {
  SynthParams p;
  p.H = p.W = 64;
  std::vector<float> A, B;
  SynthPairUniform(p, 1, 1, A, B);
  PassState s(A, B, p.H, p.W);
  s.w.MaxDispInCC = 0;
  gCode3Calls = 0;
  EXPECT_EQ(Process_Cla_DoCo(&s.w), -2);
  EXPECT_EQ(gCode3Calls, 1);
  s.w.MaxDispInCC = -2;
  s.w.FlagWindowing = 57;  // unknown weighting kind
  s.w.FlagDoCo = 1;
  EXPECT_EQ(Process_Cla_DoCo(&s.w), -1);
}

}  // namespace

namespace {

// Direct circular sums in double precision: the classic map and the combined
// double-correlation map of one window pair, against the FFT window routines.
TEST(PivCorrPass, WindowMapsEqualDirectSums) {
  const int H = 12, W = 16;
  std::vector<float> A(H * W), B(H * W);
  uint32_t x = 12345;
  auto rnd = [&x]() { x = x * 1664525u + 1013904223u; return 50.0f + (x >> 8) % 1000 * 0.1f; };
  for (auto &a : A) a = rnd();
  for (auto &b : B) b = rnd();
  for (int doCo : {0, 1}) {
    PassState s(A, B, H, W, 12, 12);
    s.w.HCellaIt = s.w.HCellaGriglia = H;
    s.w.WCellaIt = s.w.WCellaGriglia = W;
    s.w.NRigGriglia = s.w.NColGriglia = 1;
    if (doCo) s.doubleCorrelation(2, 1);
    s.w.fnExtractMat = ExtractMat2D;
    s.w.fnSommaProd = SommaDoubleCorr;
    s.w.fnSpostamenti = spostamenti;
    DatiCorr dc{};
    ASSERT_EQ(InitDatiCorr(&s.w, &dc, H, W), 0);
    fftwf_plan *p = dc.Piani1, *q = dc.Piani2;
    if (doCo) {
      ASSERT_EQ(Cross_DoppiaCorrConPlan(dc.MatB, dc.MatAW, dc.MatB2, dc.PesiFFT, H, W, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], 0), 0);
      ASSERT_EQ(Cross_DoppiaCorrConPlan(dc.MatA, dc.MatBW, dc.MatA2, dc.MatB2, H, W, &q[0], &q[1], &q[2], &q[3], &q[4], &q[5], 0), 0);
      ASSERT_EQ(Process_DoCoFo(&s.w, &dc, 0, 0), 0);
    } else {
      ASSERT_EQ(Cross_CorrConPlan(dc.MatB, dc.MatA, H, W, &p[0], &p[1], &p[2], 0), 0);
      ASSERT_EQ(Process_ClaFo(&s.w, &dc, 0, 0), 0);
    }

    std::vector<double> a(H * W), b(H * W), pw(H * W);
    double ma = 0, mb = 0;
    for (int n = 0; n < H * W; ++n) { ma += A[n]; mb += B[n]; }
    ma /= H * W; mb /= H * W;
    for (int n = 0; n < H * W; ++n) { a[n] = A[n] - ma; b[n] = B[n] - mb; }
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) pw[i * W + j] = doCo ? dc.Pesi[i][j] : 1.0;
    auto at = [&](const std::vector<double> &v, int i, int j) {
      return v[((i % H + H) % H) * W + ((j % W + W) % W)];
    };
    // sum_n f[n + k] g[n] w[n] / sqrt(sum_n f^2[n + k] w[n]) (weighted form), or
    // the plain sum scaled to the correlation coefficient.
    double ea = 0, eb = 0;
    for (int n = 0; n < H * W; ++n) { ea += pw[n] * a[n] * a[n]; eb += pw[n] * b[n] * b[n]; }
    auto weighted = [&](const std::vector<double> &f, const std::vector<double> &g, double eg, int ky, int kx) {
      double num = 0, den = 0;
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
          const double fv = at(f, i + ky, j + kx);
          num += fv * g[i * W + j] * pw[i * W + j];
          den += fv * fv * pw[i * W + j];
        }
      return num / std::sqrt(eg) / std::sqrt(den);
    };
    double worst = 0;
    for (int ky = 0; ky < H; ++ky)
      for (int kx = 0; kx < W; ++kx) {
        double ref;
        if (doCo) {
          ref = 0.5 * (weighted(b, a, ea, ky, kx) + weighted(a, b, eb, -ky, -kx));
        } else {
          double num = 0;
          for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j) num += at(b, i + ky, j + kx) * a[i * W + j];
          ref = num / std::sqrt(ea * eb);
        }
        worst = std::max(worst, std::fabs(dc.MatA[ky][kx] - ref));
      }
    EXPECT_LT(worst, 2e-5) << "double correlation " << doCo;
    {
      VelixFftPlanLock lock;
      if (doCo) {
        Cross_DoppiaCorrConPlan(dc.MatB, dc.MatAW, dc.MatB2, dc.PesiFFT, H, W, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], -1);
        Cross_DoppiaCorrConPlan(dc.MatA, dc.MatBW, dc.MatA2, dc.MatB2, H, W, &q[0], &q[1], &q[2], &q[3], &q[4], &q[5], -1);
      } else {
        Cross_CorrConPlan(dc.MatB, dc.MatA, H, W, &p[0], &p[1], &p[2], -1);
      }
    }
    DeallocDatiCorr(&dc);
  }
}

}  // namespace
