// Vector validation: the two median tests against direct computations, the
// S/N and peak-height thresholds, the sweep control and the slot tables.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivRegion.h"
#include "piv/PivReeval.h"
#include "piv/PivReplace.h"
#include "piv/PivValid.h"

namespace {

// A working state holding only the grids validation touches.
struct Field {
  PIV_WorkState w;
  Field(int R, int C) {
    std::memset(&w, 0, sizeof(w));
    w.NRigGriglia = R;
    w.NColGriglia = C;
    for (Tom_Real ***m : mats()) *m = alloc(R, C);
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        w.Info[i][j] = 1.0f;
        w.sn[i][j] = 10.0f;
        w.FCl[i][j] = 1.0f;
      }
    w.FlagValid = 2;
    w.SemiDimValid = 1;
    w.PassoValid = 1;
    w.SogliaMed = 2.0f;
    w.ErroreMed = 0.1f;
    w.FlagSecMax = 1;
    w.fnCorreggiVettori = CorreggiVettori0;
  }
  ~Field() {
    for (Tom_Real ***m : mats()) handmade_aligned_free(*m);
  }
  Field(const Field &) = delete;
  Field &operator=(const Field &) = delete;
  std::vector<Tom_Real ***> mats() {
    return {&w.u, &w.v, &w.uSec, &w.vSec, &w.FCl, &w.sn, &w.Info, &w.LarWin};
  }
  static Tom_Real **alloc(int R, int C) {
    return static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R + 2, C + 2));
  }
  // Smooth field: u = 0.3 i + 0.1 j, v = -0.2 i + 0.25 j; second peaks far off.
  void linear() {
    for (int i = 1; i <= w.NRigGriglia; ++i)
      for (int j = 1; j <= w.NColGriglia; ++j) {
        w.u[i][j] = lu(i, j);
        w.v[i][j] = lv(i, j);
        w.uSec[i][j] = 40.0f;
        w.vSec[i][j] = -40.0f;
      }
  }
  static float lu(int i, int j) { return 0.3f * i + 0.1f * j; }
  static float lv(int i, int j) { return -0.2f * i + 0.25f * j; }
};

bool valid(float info) { return std::fabs(info) > 0.001f; }

double medianOf(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const size_t n = x.size();
  return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
}

// Replacement hooks that record their calls.
int gCalls = 0;
int countOnly(PIV_WorkState *) {
  ++gCalls;
  return 0;
}
// Restores every vector, so that every sweep finds the same outliers again.
int countAndRevalidate(PIV_WorkState *w) {
  ++gCalls;
  InitValid(w, 1.0f);
  w->NVect = w->NRigGriglia * w->NColGriglia;
  return 0;
}
int countAndEmpty(PIV_WorkState *w) {
  ++gCalls;
  InitValid(w, 1.0f);
  w->NVect = 0;
  return 0;
}

typedef int (*fptrTest)(PIV_WorkState *, int, int);

}  // namespace

// 5 x 5 hand grid: the centre is an outlier whose second peak is either good
// or bad, or an inlier; both tests, each through the single test and the sweep.
TEST(PivValid, HandGridOutlierSecondPeakInlier) {
  struct Case {
    const char *name;
    float u, uSec;  // centre value and its second peak (v follows the field)
    int rc;         // expected test result
    float info;     // Info after one sweep with FlagSecMax 1
    float uAfter;   // centre u after the sweep (no replacement hook)
  };
  const Case cases[] = {
      {"outlier, good second peak", 9.0f, 0.3f * 3 + 0.1f * 3, -4, 1.0f / 3.0f, 1.2f},
      {"outlier, bad second peak", 9.0f, -7.0f, -2, 0.0f, 9.0f},
      {"inlier", 1.2f, -7.0f, 0, 1.0f, 1.2f},
  };
  const struct { int flag; fptrTest test; } tests[] = {{1, ValMediana}, {2, ValMedianaScaWes}};
  for (const auto &t : tests)
    for (const Case &k : cases) {
      Field f(5, 5);
      f.linear();
      f.w.FlagValid = t.flag;
      f.w.u[3][3] = k.u;
      f.w.uSec[3][3] = k.uSec;
      f.w.vSec[3][3] = Field::lv(3, 3);
      EXPECT_EQ(t.test(&f.w, 3, 3), k.rc) << k.name << " FlagValid " << t.flag;
      f.w.NVect = 25;
      const int n = ValidazioneMed(&f.w);
      EXPECT_EQ(n, k.rc == 0 ? 0 : 1) << k.name;
      EXPECT_EQ(f.w.NVect, k.rc == 0 ? 25 : 24) << k.name;
      EXPECT_FLOAT_EQ(f.w.Info[3][3], k.info) << k.name << " FlagValid " << t.flag;
      EXPECT_FLOAT_EQ(f.w.u[3][3], k.uAfter) << k.name;
      for (int i = 1; i <= 5; ++i)
        for (int j = 1; j <= 5; ++j)
          if (i != 3 || j != 3) { EXPECT_FLOAT_EQ(f.w.Info[i][j], 1.0f) << i << "," << j; }
    }
}

// Without FlagSecMax a vector whose second peak passes is still rejected.
TEST(PivValid, SecondPeakNotTakenWithoutFlagSecMax) {
  Field f(5, 5);
  f.linear();
  f.w.u[3][3] = 9.0f;
  f.w.uSec[3][3] = Field::lu(3, 3);
  f.w.vSec[3][3] = Field::lv(3, 3);
  f.w.FlagSecMax = 0;
  f.w.NVect = 25;
  EXPECT_EQ(ValidazioneMed(&f.w), 1);
  EXPECT_FLOAT_EQ(f.w.Info[3][3], 0.0f);
  EXPECT_FLOAT_EQ(f.w.u[3][3], 9.0f);
}

// The normalised median test against Westerweel & Scarano's formula evaluated
// directly in double precision on a noisy field with outliers.
TEST(PivValid, NormalisedMedianMatchesDirectFormula) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_real_distribution<float> wild(-8.0f, 8.0f);
  const int R = 12, C = 15;
  for (int semi : {1, 2}) {
    Field f(R, C);
    f.w.SemiDimValid = semi;
    f.w.ErroreMed = 0.1f;
    f.w.SogliaMed = 2.0f;
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        const bool out = (i * 7 + j * 3) % 11 == 0;
        f.w.u[i][j] = out ? wild(rng) : 2.0f + noise(rng);
        f.w.v[i][j] = out ? wild(rng) : -1.0f + noise(rng);
        f.w.uSec[i][j] = wild(rng);
        f.w.vSec[i][j] = wild(rng);
      }
    int checked = 0;
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        std::vector<double> us, vs;
        for (int r = std::max(1, i - semi); r <= std::min(R, i + semi); ++r)
          for (int c = std::max(1, j - semi); c <= std::min(C, j + semi); ++c) {
            us.push_back(f.w.u[r][c]);
            vs.push_back(f.w.v[r][c]);
          }
        const double mu = medianOf(us), mv = medianOf(vs);
        std::vector<double> ru, rv;
        for (size_t k = 0; k < us.size(); ++k) {
          ru.push_back(std::fabs(us[k] - mu));
          rv.push_back(std::fabs(vs[k] - mv));
        }
        const double eu = medianOf(ru) + 0.1, ev = medianOf(rv) + 0.1;
        auto r2 = [&](double x, double y) {
          return (x - mu) * (x - mu) / (eu * eu) + (y - mv) * (y - mv) / (ev * ev);
        };
        const double a = r2(f.w.u[i][j], f.w.v[i][j]), b = r2(f.w.uSec[i][j], f.w.vSec[i][j]);
        // Decisions within rounding of the threshold are not judged.
        if (std::fabs(a - 4.0) < 1e-3 || std::fabs(b - 4.0) < 1e-3) continue;
        const int expected = a <= 4.0 ? 0 : (b > 4.0 ? -2 : -4);
        EXPECT_EQ(ValMedianaScaWes(&f.w, i, j), expected) << i << "," << j << " semi " << semi;
        ++checked;
      }
    EXPECT_GT(checked, R * C - 3);
  }
}

// The standard-deviation median test against a direct computation, including
// the ErroreMed floor.
TEST(PivValid, StdMedianMatchesDirectComputation) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.4f);
  std::uniform_real_distribution<float> wild(-6.0f, 6.0f);
  const int R = 9, C = 9;
  Field f(R, C);
  f.w.FlagValid = 1;
  f.w.ErroreMed = 0.5f;
  f.w.SogliaMed = 1.5f;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      const bool out = (i + 2 * j) % 7 == 0;
      f.w.u[i][j] = out ? wild(rng) : 1.0f + noise(rng);
      f.w.v[i][j] = out ? wild(rng) : 0.5f + 0.1f * noise(rng);  // v's deviation under the floor
      f.w.uSec[i][j] = 1.0f;
      f.w.vSec[i][j] = 0.5f;
    }
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      std::vector<double> us, vs;
      for (int r = std::max(1, i - 1); r <= std::min(R, i + 1); ++r)
        for (int c = std::max(1, j - 1); c <= std::min(C, j + 1); ++c) {
          us.push_back(f.w.u[r][c]);
          vs.push_back(f.w.v[r][c]);
        }
      auto sd = [](const std::vector<double> &x) {
        double m = 0, s = 0;
        for (double e : x) m += e;
        m /= x.size();
        for (double e : x) s += (e - m) * (e - m);
        return std::sqrt(s / (x.size() - 1));
      };
      const double tu = std::max(1.5 * sd(us), 0.5), tv = std::max(1.5 * sd(vs), 0.5);
      const double du = std::fabs(medianOf(us) - f.w.u[i][j]);
      const double dv = std::fabs(medianOf(vs) - f.w.v[i][j]);
      const double du2 = std::fabs(medianOf(us) - 1.0), dv2 = std::fabs(medianOf(vs) - 0.5);
      if (std::fabs(du - tu) < 1e-4 || std::fabs(dv - tv) < 1e-4 || std::fabs(du2 - tu) < 1e-4 ||
          std::fabs(dv2 - tv) < 1e-4)
        continue;
      const int expected = (du <= tu && dv <= tv) ? 0 : ((du2 > tu || dv2 > tv) ? -2 : -4);
      EXPECT_EQ(ValMediana(&f.w, i, j), expected) << i << "," << j;
    }
}

// A uniform neighbourhood with ErroreMed 0 keeps its members (0/0 is no
// deviation) and still rejects a different vector.
TEST(PivValid, UniformFieldWithZeroErroreMed) {
  Field f(5, 5);
  f.w.ErroreMed = 0.0f;
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 5; ++j) {
      f.w.u[i][j] = 1.5f;
      f.w.v[i][j] = 0.0f;
      f.w.uSec[i][j] = 9.0f;
    }
  for (int flag : {1, 2}) {
    f.w.FlagValid = flag;
    EXPECT_EQ((flag == 1 ? ValMediana : ValMedianaScaWes)(&f.w, 3, 3), 0) << flag;
  }
  f.w.u[3][3] = 1.6f;
  EXPECT_EQ(ValMedianaScaWes(&f.w, 3, 3), -2);
}

// Threshold equality keeps the vector; the S/N test is off with direct
// correlation; the peak-height test is not.
TEST(PivValid, SignalToNoiseAndPeakHeightThresholds) {
  struct Case {
    int bits, direct;
    float sn, fcl;
    bool validAfter;
  };
  const Case cases[] = {
      {1, 0, 1.5f, 0.0f, true},    {1, 0, 1.4999f, 0.0f, false}, {1, 1, 1.0f, 0.0f, true},
      {2, 0, 0.0f, 0.2f, true},    {2, 0, 0.0f, 0.1999f, false}, {2, 1, 0.0f, 0.1f, false},
      {3, 0, 1.5f, 0.2f, true},    {0, 0, 0.0f, 0.0f, true},
  };
  for (const Case &k : cases) {
    Field f(4, 4);
    f.linear();
    f.w.FlagValid = 0;
    f.w.FlagAttivaValSN = k.bits;
    f.w.FlagDirectCorr = k.direct;
    f.w.SogliaSN = 1.5f;
    f.w.SogliaFcl = 0.2f;
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) {
        f.w.sn[i][j] = 3.0f;
        f.w.FCl[i][j] = 0.9f;
      }
    f.w.sn[2][2] = k.sn;
    f.w.FCl[2][2] = k.fcl;
    gCalls = 0;
    f.w.fnCorreggiVettori = countOnly;
    EXPECT_EQ(ValidazioneMedSN(&f.w), 0);
    EXPECT_EQ(valid(f.w.Info[2][2]), k.validAfter) << k.bits << " " << k.sn << " " << k.fcl;
    EXPECT_EQ(f.w.NVect, k.validAfter ? 16 : 15);
    // FlagValid 0: the replacement runs only when something is invalid.
    EXPECT_EQ(gCalls, k.validAfter ? 0 : 1);
  }
}

// Entry bookkeeping: codes become 1/0, uncomputed vectors are counted.
TEST(PivValid, EntryCountsAndFlags) {
  Field f(3, 4);
  f.linear();
  f.w.FlagValid = 0;
  f.w.Info[1][1] = 0.0f;
  f.w.Info[2][2] = 0.0005f;
  f.w.Info[3][3] = 1.0f / 3.0f;
  gCalls = 0;
  f.w.fnCorreggiVettori = countOnly;
  EXPECT_EQ(ValidazioneMedSN(&f.w), 0);
  EXPECT_EQ(f.w.NVectNonCalc, 2);
  EXPECT_EQ(f.w.NVect, 10);
  EXPECT_FLOAT_EQ(f.w.Info[3][3], 1.0f);
  EXPECT_FLOAT_EQ(f.w.Info[2][2], 0.0f);
  EXPECT_EQ(gCalls, 1);

  SetWrongVector(&f.w, 0, 3);
  EXPECT_EQ(f.w.u[1][4], 0.0f);
  EXPECT_EQ(f.w.vSec[1][4], 0.0f);
  EXPECT_EQ(f.w.Info[1][4], 0.0f);
  EXPECT_EQ(f.w.sn[1][4], 0.0f);
}

// Sweep control: at most four sweeps; a sweep that rejects nothing still calls
// the replacement; the 2 % rule; NVect 0 ends the sweeps; -5 passes through.
TEST(PivValid, SweepControl) {
  struct Case {
    const char *name;
    int R, C, outliers;
    fptrCorreggiVettori hook;
    int calls;
  };
  const Case cases[] = {
      {"same outliers every sweep", 5, 5, 3, countAndRevalidate, 4},
      {"nothing to reject", 5, 5, 0, countAndRevalidate, 1},
      {"under 2 percent", 20, 20, 1, countAndRevalidate, 1},
      {"NVect 0 after the sweep", 5, 5, 3, countAndEmpty, 1},
  };
  for (const Case &k : cases) {
    Field f(k.R, k.C);
    f.linear();
    const int at[3][2] = {{2, 2}, {4, 4}, {2, 5}};
    for (int o = 0; o < k.outliers; ++o) f.w.u[at[o][0]][at[o][1]] = 30.0f;
    gCalls = 0;
    f.w.fnCorreggiVettori = k.hook;
    EXPECT_EQ(ValidazioneMedSN(&f.w), 0) << k.name;
    EXPECT_EQ(gCalls, k.calls) << k.name;
  }
  Field f(5, 5);
  f.linear();
  f.w.fnCorreggiVettori = [](PIV_WorkState *) { return -5; };
  EXPECT_EQ(ValidazioneMedSN(&f.w), -5);
}

// PassoValid 2 at row 2 with SemiDimValid 1 samples rows 1 and 3 only: the
// tested row (which would widen the deviation and accept) is skipped.
TEST(PivValid, StrideSkipsTheTestedRow) {
  Field f(5, 5);
  f.w.FlagValid = 1;
  f.w.SogliaMed = 2.0f;
  f.w.ErroreMed = 1.0f;
  for (int j = 1; j <= 5; ++j) f.w.u[2][j] = 10.0f;
  f.w.u[2][3] = 3.0f;
  f.w.uSec[2][3] = 3.0f;
  f.w.PassoValid = 1;
  EXPECT_EQ(ValMediana(&f.w, 2, 3), 0);  // row 2 sampled: wide deviation
  f.w.PassoValid = 2;
  EXPECT_EQ(ValMediana(&f.w, 2, 3), -2);  // rows 1 and 3: all zero
  f.w.PassoValid = 0;                      // treated as 1, must not hang
  EXPECT_EQ(ValMediana(&f.w, 2, 3), 0);
  // A single-vector neighbourhood never rejects.
  f.w.PassoValid = 1;
  f.w.SemiDimValid = 0;
  EXPECT_EQ(ValMediana(&f.w, 2, 3), 0);
  f.w.FlagValid = 2;
  EXPECT_EQ(ValMedianaScaWes(&f.w, 2, 3), 0);
}

// PassoValid 2 at an interior vector, where no clamping hides a wrong
// neighbourhood: with SemiDimValid 1 the samples are rows and columns 3, 5, 7
// around (5, 5) of a 9 x 9 grid. Those cells hold 0 and every other cell 10,
// so a neighbourhood taken with the wrong reach, stride or origin sees the
// tens and turns both verdicts round.
struct StrideCase {
  const char *name;
  int flagValid;          // 1 median test, 2 normalised median test
  float centre;           // u of the tested vector
  int expected;           // 0 valid, -2 rejected (second peak far off too)
};
void PrintTo(const StrideCase &c, std::ostream *os) { *os << c.name; }
class PivValidInteriorStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(PivValidInteriorStride, SamplesEverySecondRowAndColumn) {
  const StrideCase c = GetParam();
  Field f(9, 9);
  f.w.FlagValid = c.flagValid;
  f.w.SemiDimValid = 1;
  f.w.PassoValid = 2;
  f.w.SogliaMed = 2.0f;
  f.w.ErroreMed = 0.5f;
  for (int i = 1; i <= 9; ++i)
    for (int j = 1; j <= 9; ++j) {
      f.w.u[i][j] = (i % 2 == 1 && j % 2 == 1) ? 0.0f : 10.0f;
      f.w.v[i][j] = 0.0f;
      f.w.uSec[i][j] = 1000.0f;
      f.w.vSec[i][j] = 1000.0f;
    }
  f.w.u[5][5] = c.centre;
  const int rc = c.flagValid == 1 ? ValMediana(&f.w, 5, 5) : ValMedianaScaWes(&f.w, 5, 5);
  EXPECT_EQ(rc, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    PivValid, PivValidInteriorStride,
    ::testing::Values(StrideCase{"MedianKeepsAgreeingVector", 1, 0.3f, 0},
                      StrideCase{"MedianRejectsOutlier", 1, 10.0f, -2},
                      StrideCase{"NormalisedKeepsAgreeingVector", 2, 0.3f, 0},
                      StrideCase{"NormalisedRejectsOutlier", 2, 10.0f, -2}),
    [](const ::testing::TestParamInfo<StrideCase> &i) { return std::string(i.param.name); });

// Wide neighbourhoods (beyond the usual 121 samples) are handled and still
// find the outliers.
TEST(PivValid, WideNeighbourhoods) {
  for (int semi : {5, 6, 9, 1000000}) {
    Field f(30, 30);
    f.linear();
    f.w.SemiDimValid = semi;
    f.w.ErroreMed = 0.5f;
    f.w.SogliaMed = 3.0f;
    f.w.u[15][15] = 60.0f;
    f.w.v[7][22] = -60.0f;
    for (int flag : {1, 2}) {
      f.w.FlagValid = flag;
      fptrTest t = flag == 1 ? ValMediana : ValMedianaScaWes;
      EXPECT_EQ(t(&f.w, 15, 15), -2) << semi << " " << flag;
      EXPECT_EQ(t(&f.w, 7, 22), -2) << semi << " " << flag;
    }
    f.w.FlagValid = 2;
    f.w.PassoValid = 3;
    EXPECT_EQ(ValMedianaScaWes(&f.w, 15, 15), -2) << semi;
  }
}

// A smooth field with planted, isolated outliers: every outlier is flagged, no
// good vector is, and each replacement returns the linear value.
TEST(PivValid, PlantedOutliersFlaggedAndReplacedOnLinearField) {
  for (int flag : {1, 2}) {
    Field f(16, 20);
    f.linear();
    f.w.FlagValid = flag;
    f.w.FlagSecMax = 1;
    f.w.SogliaMed = 2.0f;
    f.w.ErroreMed = 0.5f;
    f.w.fnCorreggiVettori = CorreggiVettori0;
    std::vector<std::pair<int, int>> planted;
    for (int i = 2; i <= 15; i += 3)
      for (int j = 2 + (i % 2); j <= 19; j += 4) planted.push_back({i, j});
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> wild(4.0f, 12.0f);
    for (auto &p : planted) {
      f.w.u[p.first][p.second] += (rng() % 2 ? 1 : -1) * wild(rng);
      f.w.v[p.first][p.second] += wild(rng);
    }
    EXPECT_EQ(ValidazioneMedSN(&f.w), 0);
    for (int i = 1; i <= 16; ++i)
      for (int j = 1; j <= 20; ++j) {
        const bool isOut = std::find(planted.begin(), planted.end(), std::make_pair(i, j)) !=
                           planted.end();
        EXPECT_EQ(valid(f.w.Info[i][j]), !isOut) << i << "," << j << " FlagValid " << flag;
        EXPECT_NEAR(f.w.u[i][j], Field::lu(i, j), 1e-4) << i << "," << j;
        EXPECT_NEAR(f.w.v[i][j], Field::lv(i, j), 1e-4) << i << "," << j;
      }
    EXPECT_EQ(f.w.NVect, 16 * 20 - static_cast<int>(planted.size()));
  }
}

namespace {

// Re-correlation stand-in: records the calls and writes a chosen vector.
struct FakeHart {
  static int starts, runs, ends, startRc;
  static float newU;
  static int fn(PIV_WorkState *w, int row, int col, int mode, DatiCorr *) {
    if (mode == 0) {
      ++starts;
      return startRc;
    }
    if (mode == -1) {
      ++ends;
      return 0;
    }
    ++runs;
    w->u[row + 1][col + 1] = newU;
    w->sn[row + 1][col + 1] = 77.0f;
    return 0;
  }
};
int FakeHart::starts, FakeHart::runs, FakeHart::ends, FakeHart::startRc;
float FakeHart::newU;

}  // namespace

// A vector rejected with its second peak is re-correlated: a good new vector
// becomes 2/3, a bad one is put back with Info 0; start and end are paired;
// a start failure fails the validation with -1.
TEST(PivValid, ReCorrelationOfRejectedVectors) {
  struct Case {
    float newU;
    int startRc;
    int rc;
    float info, u;
    int runs;
  };
  const Case cases[] = {
      {1.2f, 0, 0, 2.0f / 3.0f, 1.2f, 1},
      {-20.0f, 0, 0, 0.0f, 1.2f, 1},  // put back, then replaced by CorreggiVettori0
      {1.2f, -1, -1, 1.0f, 9.0f, 0},   // the run stops before any test
  };
  for (const Case &k : cases) {
    Field f(5, 5);
    f.linear();
    f.w.u[3][3] = 9.0f;
    f.w.FlagCorrHart = 4;
    f.w.fnCorrHart = FakeHart::fn;
    FakeHart::starts = FakeHart::runs = FakeHart::ends = 0;
    FakeHart::startRc = k.startRc;
    FakeHart::newU = k.newU;
    EXPECT_EQ(ValidazioneMedSN(&f.w), k.rc);
    EXPECT_FLOAT_EQ(f.w.Info[3][3], k.info) << k.newU;
    EXPECT_NEAR(f.w.u[3][3], k.u, 1e-5) << k.newU;
    EXPECT_EQ(FakeHart::runs, k.runs);
    // One start and one end per sweep (the 4 % rejection asks for a second
    // sweep), none after a failed start.
    EXPECT_EQ(FakeHart::ends, k.startRc == 0 ? FakeHart::starts : 0);
    EXPECT_EQ(FakeHart::starts, k.startRc == 0 ? 2 : 1);
    if (k.rc == 0) { EXPECT_FLOAT_EQ(f.w.sn[3][3], 77.0f); }
  }
}

// The validation result does not depend on the OpenMP thread count.
TEST(PivValid, ThreadCountIndependence) {
  auto run = [](int threads, std::vector<float> &out) {
    omp_set_num_threads(threads);
    Field f(23, 31);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::uniform_real_distribution<float> wild(-9.0f, 9.0f);
    for (int i = 1; i <= 23; ++i)
      for (int j = 1; j <= 31; ++j) {
        const bool o = rng() % 9 == 0;
        f.w.u[i][j] = o ? wild(rng) : std::sin(0.2f * i) + noise(rng);
        f.w.v[i][j] = o ? wild(rng) : std::cos(0.15f * j) + noise(rng);
        f.w.uSec[i][j] = wild(rng);
        f.w.vSec[i][j] = wild(rng);
      }
    f.w.fnCorreggiVettori = CorreggiVettori1;
    EXPECT_EQ(ValidazioneMedSN(&f.w), 0);
    out.clear();
    for (int i = 1; i <= 23; ++i)
      for (int j = 1; j <= 31; ++j) {
        out.push_back(f.w.u[i][j]);
        out.push_back(f.w.v[i][j]);
        out.push_back(f.w.Info[i][j]);
      }
  };
  std::vector<float> a, b;
  const int saved = omp_get_max_threads();
  run(1, a);
  run(8, b);
  omp_set_num_threads(saved);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

// The slot tables and their selection rules.
TEST(PivValid, SlotSelection) {
  EXPECT_EQ(PivSelectValidazione(0, 0, 1), ValidazioneNog);
  EXPECT_EQ(PivSelectValidazione(1, 0, 1), ValidazioneMedSN);
  EXPECT_EQ(PivSelectValidazione(0, 2, 1), ValidazioneMedSN);
  EXPECT_EQ(PivSelectValidazione(0, 0, 0), ValidazioneMedSN);
  EXPECT_EQ(PivSelectCorreggiVettori(0), CorreggiVettori0);
  EXPECT_EQ(PivSelectCorreggiVettori(1), CorreggiVettori1);
  EXPECT_EQ(PivSelectCorreggiVettori(2), CorreggiVettori2);
  EXPECT_EQ(PivSelectCorreggiVettori(-3), CorreggiVettori2);
  EXPECT_EQ(PivSelectCorrHart(1), CorrHart_DoCo);
  EXPECT_EQ(PivSelectCorrHart(0), CorrHart_Cla);
  EXPECT_EQ(PivSelectCorrHart(7), CorrHart_Cla);
  Field f(2, 2);
  f.w.FlagValid = 0;
  f.w.FlagAttivaValSN = 0;
  f.w.FlagValidNog = 1;
  f.w.FlagCorrezioneVel = 1;
  f.w.FlagDoCo = 1;
  PivSetValidationSlots(&f.w);
  PivSetCorrHartSlot(&f.w);
  EXPECT_EQ(f.w.fnValidazione, ValidazioneNog);
  EXPECT_EQ(f.w.fnCorreggiVettori, CorreggiVettori1);
  EXPECT_EQ(f.w.fnCorrHart, CorrHart_DoCo);
}
