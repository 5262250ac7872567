// Low-pass filter of the grid field (FlagFilt 2): fields the filter must pass
// untouched, and single-frequency fields whose attenuation follows the
// roll-off exp(-((k - kc) * steep / kc)^2 / 3) of bin k beyond the pass band
// kc = floor(n / (CutOff / Passo)), evaluated here in closed form.
//
// The sinusoids are sampled as sin(2 pi k (m + 1) / n), m = 0..n-1: the last
// sample is 0 and the straight line the line filter removes before its
// transform (from x[0] to 2 x[n-1] - x[n-2]) is then flat, so a bin-k signal
// stays a pure bin-k signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivFilt.h"

namespace {

const double kPi = 3.14159265358979323846;

struct FiltState {
  PIV_WorkState w;
  FiltState(int R, int C) {
    std::memset(&w, 0, sizeof(w));
    w.NRigGriglia = R;
    w.NColGriglia = C;
    for (Tom_Real ***m : {&w.u, &w.v})
      *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R + 2, C + 2));
    // Sentinels on the border rows and columns, which the filter must not write.
    for (Tom_Real **m : {w.u, w.v})
      for (int i = 0; i < R + 2; ++i)
        for (int j = 0; j < C + 2; ++j) m[i][j] = 777.0f;
    w.FlagFilt = 2;
    w.PassoH = 4;
    w.PassoW = 8;
    w.CutOffH = 40.0f;  // 10 grid rows
    w.CutOffW = 64.0f;  // 8 grid columns
    w.VelCutH = 2.0f;
    w.VelCutW = 1.5f;
  }
  ~FiltState() {
    handmade_aligned_free(w.u);
    handmade_aligned_free(w.v);
  }
  FiltState(const FiltState &) = delete;
  FiltState &operator=(const FiltState &) = delete;
  template <class F>
  void fill(Tom_Real **m, F f) {
    for (int i = 1; i <= w.NRigGriglia; ++i)
      for (int j = 1; j <= w.NColGriglia; ++j) m[i][j] = static_cast<float>(f(i - 1, j - 1));
  }
  void expectBorderUntouched() {
    const int R = w.NRigGriglia, C = w.NColGriglia;
    for (Tom_Real **m : {w.u, w.v})
      for (int i = 0; i < R + 2; ++i)
        for (int j = 0; j < C + 2; ++j)
          if (i == 0 || j == 0 || i == R + 1 || j == C + 1) { ASSERT_EQ(m[i][j], 777.0f); }
  }
};

double Wave(int k, int m, int n) { return std::sin(2.0 * kPi * k * (m + 1) / n); }

// Gain of bin k for a line of n samples, cut-off cut (grid steps), roll-off s.
double Gain(int k, int n, double cut, double s) {
  const int kc = static_cast<int>(std::floor(n / cut));
  if (k <= kc) return 1.0;
  if (s < 0) return 0.0;
  const double a = (k - kc) * s / kc;
  return std::exp(-a * a / 3.0);
}

}  // namespace

TEST(PivFiltGrid, ConstantAndLinearFieldsPassUnchanged) {
  FiltState s(24, 32);
  s.fill(s.w.u, [](int, int) { return 1.75; });
  s.fill(s.w.v, [](int i, int j) { return 0.3 * i - 0.12 * j + 2.0; });
  for (float steep : {1.5f, -1.0f}) {
    s.w.VelCutH = s.w.VelCutW = steep;
    ASSERT_EQ(FiltraGriglia(&s.w), 0);
    for (int i = 1; i <= 24; ++i)
      for (int j = 1; j <= 32; ++j) {
        ASSERT_NEAR(s.w.u[i][j], 1.75f, 1e-5);
        ASSERT_NEAR(s.w.v[i][j], 0.3 * (i - 1) - 0.12 * (j - 1) + 2.0, 2e-5);
      }
    s.expectBorderUntouched();
  }
}

struct WaveCase {
  int kRow, kCol;  // frequency bins along the rows (in u) and the columns
  float steepH, steepW;
};
void PrintTo(const WaveCase &c, std::ostream *os) {
  *os << "bins " << c.kRow << " " << c.kCol << " steepness " << c.steepH << " " << c.steepW;
}

class PivFiltWave : public ::testing::TestWithParam<WaveCase> {};

TEST_P(PivFiltWave, AttenuatedByTheRollOff) {
  const WaveCase p = GetParam();
  const int R = 30, C = 32;
  FiltState s(R, C);
  s.w.VelCutH = p.steepH;
  s.w.VelCutW = p.steepW;
  // u varies along both axes, v along the rows only: a mix-up of the two
  // axes' cut-offs, steps or roll-offs shows in one of them.
  s.fill(s.w.u, [&](int i, int j) { return 0.5 + Wave(p.kRow, i, R) * Wave(p.kCol, j, C); });
  s.fill(s.w.v, [&](int i, int) { return -1.0 + 2.0 * Wave(p.kRow, i, R); });
  ASSERT_EQ(FiltraGriglia(&s.w), 0);
  const double gh = Gain(p.kRow, R, 40.0 / 4, p.steepH);
  const double gw = Gain(p.kCol, C, 64.0 / 8, p.steepW);
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      ASSERT_NEAR(s.w.u[i + 1][j + 1], 0.5 + gh * gw * Wave(p.kRow, i, R) * Wave(p.kCol, j, C),
                  2e-5)
          << i << "," << j;
      ASSERT_NEAR(s.w.v[i + 1][j + 1], -1.0 + 2.0 * gh * Wave(p.kRow, i, R), 2e-5);
    }
  s.expectBorderUntouched();
}

// Pass bands: rows kc = floor(30 / 10) = 3, columns kc = floor(32 / 8) = 4.
INSTANTIATE_TEST_SUITE_P(
    Bins, PivFiltWave,
    ::testing::Values(WaveCase{2, 3, 2.0f, 1.5f},    // both inside the pass band
                      WaveCase{3, 4, 2.0f, 1.5f},    // on the band edges
                      WaveCase{5, 6, 2.0f, 1.5f},    // gains 0.0695 and 0.829
                      WaveCase{4, 9, 0.5f, 0.7f},    // gentle roll-offs
                      WaveCase{6, 5, -1.0f, 1.0f},   // rows removed
                      WaveCase{1, 12, 1.0f, -1.0f}));

TEST(PivFiltGrid, OnlyFlagFiltTwoFilters) {
  for (int flag : {0, 1, 3}) {
    FiltState s(16, 16);
    s.w.FlagFilt = flag;
    s.fill(s.w.u, [](int i, int j) { return Wave(7, i, 16) + Wave(6, j, 16); });
    s.fill(s.w.v, [](int i, int) { return Wave(7, i, 16); });
    std::vector<float> before(s.w.u[0], s.w.u[0] + 18 * 18);
    ASSERT_EQ(FiltraGriglia(&s.w), 0);
    EXPECT_EQ(std::vector<float>(s.w.u[0], s.w.u[0] + 18 * 18), before) << flag;
  }
  FiltState s(4, 4);
  EXPECT_EQ(FiltraGriglia(nullptr), -1);
  Tom_Real **keep = s.w.v;
  s.w.v = nullptr;
  EXPECT_EQ(FiltraGriglia(&s.w), -1);
  s.w.v = keep;
}
