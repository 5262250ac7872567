// The iterative engine on synthetic pairs with a known displacement.
#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ParTeam.h"
#include "piv/PivCheck.h"
#include "piv/ProcPiv.h"
#include "procpiv_fixture.h"

namespace {

struct FieldError {
  double maxErr = 0, rms = 0;
  int n = 0;
};

// Error of the interior vectors (the outer ring of windows loses particles
// across the image border) against a known displacement in pixels; the output
// is displacement per time with dt = 1000, RisX = RisY = 1, i.e. 10x pixels.
FieldError Interior(const OutputVar &out, double du, double dv, int ring = 1) {
  FieldError e;
  double s = 0;
  for (int i = 1 + ring; i <= out.NRigVet - ring; ++i)
    for (int j = 1 + ring; j <= out.NColVet - ring; ++j) {
      const double eu = out.u[i][j] / 10.0 - du, ev = out.v[i][j] / 10.0 - dv;
      e.maxErr = std::max(e.maxErr, std::max(std::fabs(eu), std::fabs(ev)));
      s += eu * eu + ev * ev;
      ++e.n;
    }
  e.rms = std::sqrt(s / (2.0 * e.n));
  return e;
}

struct SchemeCase {
  int image;
  double dx, dy;
  double maxErr, rmsMax;
};
void PrintTo(const SchemeCase &c, std::ostream *os) {
  *os << "scheme " << c.image << " shift " << c.dx << " " << c.dy;
}

class ProcPivUniformShift : public ::testing::TestWithParam<SchemeCase> {};

// Windows 64 -> 32 -> 16, steps 32 -> 16 -> 8, two final iterations on a
// 512 x 512 pair. With half shifts of whole or half pixels both deformed
// images are interpolated at mirrored fractions and the run is exact up to
// the correlation noise. At quarter-pixel half shifts (3.25, -1.5) the
// kernels' own interpolation bias remains (measured: bilinear 0.05 px in v,
// cubic B-spline 0.011 px), which the tolerances of those rows record.
TEST_P(ProcPivUniformShift, RecoversTheShiftOnTheFinalGrid) {
  const SchemeCase c = GetParam();
  ProcPivRun r;
  r.in.IntIniz = r.in.IntFin = c.image;
  r.Uniform(c.dx, c.dy);
  ASSERT_EQ(r.Run(), 0);
  ASSERT_EQ(r.out.NColVet, 63);
  ASSERT_EQ(r.out.NRigVet, 63);
  const FieldError e = Interior(r.out, c.dx, c.dy);
  EXPECT_LE(e.maxErr, c.maxErr);
  EXPECT_LE(e.rms, c.rmsMax);
  // Positions: window centres in pixels / Ris.
  EXPECT_FLOAT_EQ(r.out.x[1][1], 8.0f);
  EXPECT_FLOAT_EQ(r.out.x[1][2], 16.0f);
  EXPECT_FLOAT_EQ(r.out.y[63][1], 62 * 8 + 8.0f);
  EXPECT_EQ(r.out.WCella, 16);
  EXPECT_EQ(r.out.HCella, 16);
  EXPECT_EQ(r.out.NVect, 63 * 63);

  const ProcData &d = r.out.DatiIt;
  ASSERT_EQ(d.NitTot, 5);
  const int it[] = {-2, -1, 0, 1, 2}, win[] = {64, 32, 16, 16, 16}, grid[] = {15, 31, 63, 63, 63};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(d.It[k], it[k]) << k;
    EXPECT_EQ(d.WCella[k], win[k]) << k;
    EXPECT_EQ(d.HCella[k], win[k]) << k;
    EXPECT_EQ(d.W[k], grid[k]) << k;
    EXPECT_EQ(d.H[k], grid[k]) << k;
    EXPECT_EQ(d.NVect[k], grid[k] * grid[k]) << k;
  }
  // The deformed pair of the last pass is almost the same picture.
  EXPECT_GT(d.Fc[4], 0.95f);
  EXPECT_GT(d.Fc[4], d.Fc[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProcPivUniformShift,
    ::testing::Values(SchemeCase{5, 3.0, -1.0, 0.05, 0.005}, SchemeCase{53, 3.0, -1.0, 0.05, 0.005},
                      SchemeCase{5, 3.25, -1.5, 0.1, 0.045}, SchemeCase{53, 3.25, -1.5, 0.05, 0.0125}),
    [](const ::testing::TestParamInfo<SchemeCase> &i) {
      return "Image" + std::to_string(i.param.image) + (i.index < 2 ? "HalfPixel" : "QuarterPixel");
    });

TEST(ProcPivThreads, OneAndEightThreadsGiveTheSameField) {
  ProcPivRun a, b;
  a.Uniform(3.25, -1.5);
  b.Uniform(3.25, -1.5);
  a.in.IntIniz = a.in.IntFin = b.in.IntIniz = b.in.IntFin = 53;
  a.in.FlagNumThreads = 1;
  b.in.FlagNumThreads = 8;
  ASSERT_EQ(a.Run(), 0);
  ASSERT_EQ(b.Run(), 0);
  omp_set_num_threads(omp_get_num_procs());
  ASSERT_EQ(a.out.NColVet, b.out.NColVet);
  for (int i = 1; i <= a.out.NRigVet; ++i)
    for (int j = 1; j <= a.out.NColVet; ++j) {
      ASSERT_NEAR(a.out.u[i][j], b.out.u[i][j], 1e-6) << i << "," << j;
      ASSERT_NEAR(a.out.v[i][j], b.out.v[i][j], 1e-6) << i << "," << j;
    }
}

// A callback that asks to stop after the first pass.
int StopAtOnce(Tom_Real, int code, void *) { return code == 0 ? 1 : 0; }

TEST(ProcPivCallback, NonZeroResultStopsTheRunWithoutResults) {
  ProcPivRun r;
  r.Uniform(3.25, -1.5);
  r.in.Out = StopAtOnce;
  EXPECT_EQ(r.Run(), kPivErrStop);
  EXPECT_EQ(r.out.u, nullptr);
  EXPECT_EQ(r.out.x, nullptr);
  EXPECT_EQ(r.out.Info, nullptr);
  ASSERT_EQ(r.out.DatiIt.NitTot, 5);
  EXPECT_EQ(r.out.DatiIt.It[0], -2);
  EXPECT_EQ(r.out.DatiIt.W[0], 15);
  EXPECT_EQ(r.out.DatiIt.NVect[0], 15 * 15);
  char text[MAX_CHAR] = "";
  Err_PivProcess(kPivErrStop, text);
  EXPECT_STRNE(text, "");
}

// Every refused set-up, with the code that names it (and a text for it).
struct Refusal {
  const char *name;
  std::function<void(ProcPivRun &)> edit;
  int code;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class ProcPivRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProcPivRefuses, WithItsCode) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.Uniform(1.0, 0.5);
  GetParam().edit(r);
  r.Bind();
  EXPECT_EQ(Process(&r.in, &r.out), GetParam().code);
  EXPECT_EQ(r.out.u, nullptr);
  char text[MAX_CHAR] = "";
  Err_PivProcess(GetParam().code, text);
  EXPECT_STRNE(text, "") << "code " << GetParam().code << " has no text";
}

const Refusal kRefusals[] = {
    {"GrowingWindows", [](ProcPivRun &r) { r.Hc = r.Wc = {16, 32}; }, kPivErrGrowingWindows},
    {"GrowingWidthOnly", [](ProcPivRun &r) { r.Wc = {16, 32}; }, kPivErrGrowingWindows},
    {"EmptyWindowVector", [](ProcPivRun &r) { r.Wc.clear(); }, kPivErrSchedule},
    {"EmptyStepVector", [](ProcPivRun &r) { r.Hs.clear(); }, kPivErrSchedule},
    {"EmptyCalcVelVector", [](ProcPivRun &r) { r.CalcVel.clear(); }, kPivErrSchedule},
    {"EmptyDirectVector", [](ProcPivRun &r) { r.Direct.clear(); }, kPivErrSchedule},
    {"ZeroStep", [](ProcPivRun &r) { r.Ws = {16, 0}; }, kPivErrSchedule},
    {"WindowLargerThanImage", [](ProcPivRun &r) { r.Hc = {128, 16}; }, kPivErrSchedule},
    {"NegativeInitialPasses", [](ProcPivRun &r) { r.in.numInitIt = -1; }, kPivErrSchedule},
    {"RisXZero", [](ProcPivRun &r) { r.in.RisX = 0; }, kPivErrScale},
    {"RisYNaN", [](ProcPivRun &r) { r.in.RisY = std::numeric_limits<float>::quiet_NaN(); }, kPivErrScale},
    {"DtZero", [](ProcPivRun &r) { r.in.dt = 0; }, kPivErrScale},
    {"IntIniz8", [](ProcPivRun &r) { r.in.IntIniz = 8; }, kPivErrImgScheme},
    {"IntIniz51", [](ProcPivRun &r) { r.in.IntIniz = 51; }, kPivErrImgScheme},
    {"IntIniz71", [](ProcPivRun &r) { r.in.IntIniz = 71; }, kPivErrImgScheme},
    {"IntFin8", [](ProcPivRun &r) { r.in.IntFin = 8; }, kPivErrImgScheme},
    {"IntVel0Deforming", [](ProcPivRun &r) { r.in.IntVel = 0; r.in.IntIniz = 1; }, kPivErrVelScheme},
    {"IntVel6", [](ProcPivRun &r) { r.in.IntVel = 6; }, kPivErrVelScheme},
    {"RadWithoutDeformation",
     [](ProcPivRun &r) { r.in.FlagRad = 1; r.in.IntIniz = 0; r.in.IntVel = 6; }, kPivErrRadScheme},
    {"DenseWithoutDeformation",
     [](ProcPivRun &r) { r.in.NIterazioni = -2; r.in.IntIniz = r.in.IntFin = 3; }, kPivErrDense},
    {"RestartWithoutField", [](ProcPivRun &r) { r.in.ItAtt = 0; }, kPivErrRestart},
    {"MissingImages", [](ProcPivRun &r) { r.in.rImgB = nullptr; }, kPivErrImages},
    // Values the batch checks refuse and that other callers (Python) pass
    // straight to the run.
    {"IntCorrNegative", [](ProcPivRun &r) { r.in.IntCorr = -7; }, kPivErrIntCorr},
    {"IntCorr6", [](ProcPivRun &r) { r.in.IntCorr = 6; }, kPivErrIntCorr},
    {"FlagValid7", [](ProcPivRun &r) { r.in.FlagValid = 7; }, kPivErrFlagValid},
    {"FlagValidNegative", [](ProcPivRun &r) { r.in.FlagValid = -1; }, kPivErrFlagValid},
    {"SemiDimValid100", [](ProcPivRun &r) { r.in.SemiDimValid = 100; }, kPivErrValidKernel},
    {"SemiDimValidNegative", [](ProcPivRun &r) { r.in.SemiDimValid = -1; }, kPivErrValidKernel},
    {"PassoValid0", [](ProcPivRun &r) { r.in.PassoValid = 0; }, kPivErrValidKernel},
    // Re-correlation sub-windows H - trunc(H/|F|): 0 px for |F| = 1, whatever
    // the window; |F| = 2^31 (INT_MIN) leaves the windows whole and runs.
    {"CorrHart1", [](ProcPivRun &r) { r.in.FlagCorrHart = 1; }, kPivErrCorrHart},
    {"CorrHartMinus1", [](ProcPivRun &r) { r.in.FlagCorrHart = -1; }, kPivErrCorrHart},
    {"CorrHart2OnSmallLastWindow",
     [](ProcPivRun &r) { r.Hc = {32, 6}; r.Hs = {16, 6}; r.in.FlagCorrHart = 2; }, kPivErrCorrHart},
    // Pass counts that overflow int or that no memory could tabulate.
    {"NIterazioniIntMin", [](ProcPivRun &r) { r.in.NIterazioni = INT_MIN; }, kPivErrPasses},
    {"NIterazioniBillion", [](ProcPivRun &r) { r.in.NIterazioni = 1000000000; }, kPivErrPasses},
    {"NIterazioniMinusBillion", [](ProcPivRun &r) { r.in.NIterazioni = -1000000000; }, kPivErrPasses},
    {"InitialPassesIntMax", [](ProcPivRun &r) { r.in.numInitIt = INT_MAX; }, kPivErrPasses},
    {"SumBeyondInt",
     [](ProcPivRun &r) { r.in.numInitIt = INT_MAX - 1; r.in.NIterazioni = INT_MAX - 1; }, kPivErrPasses},
    {"OneBeyondTheBound", [](ProcPivRun &r) { r.in.numInitIt = 2; r.in.NIterazioni = 9999; }, kPivErrPasses},
};

// Boundaries of the same checks that must still run: the largest pass count,
// |F| = 2 on 16 px windows (8 px sub-windows), the edges of the settings.
class ProcPivSetupEdges : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProcPivSetupEdges, Run) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.Uniform(1.0, 0.5);
  GetParam().edit(r);
  EXPECT_EQ(r.Run(), GetParam().code);
}

const Refusal kEdges[] = {
    {"CorrHart2", [](ProcPivRun &r) { r.in.FlagCorrHart = 2; r.in.FlagValid = 1; }, 0},
    {"CorrHartIntMin", [](ProcPivRun &r) { r.in.FlagCorrHart = INT_MIN; r.in.FlagValid = 1; }, 0},
    {"IntCorr5", [](ProcPivRun &r) { r.in.IntCorr = 5; }, 0},
    {"FlagValid2SemiDim5", [](ProcPivRun &r) { r.in.FlagValid = 2; r.in.SemiDimValid = 5; }, 0},
    // FlagInt far below any iteration count: the switch to IntFin is compared
    // in 64 bits (NIterazioni - INT_MIN overflows an int).
    {"FlagIntIntMin", [](ProcPivRun &r) { r.in.FlagInt = INT_MIN; r.in.NIterazioni = 1; }, 0},
    {"FlagIntIntMax", [](ProcPivRun &r) { r.in.FlagInt = INT_MAX; r.in.NIterazioni = 1; }, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcPivSetupEdges, ::testing::ValuesIn(kEdges),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return i.param.name; });

TEST(ProcPivSetupEdges, LongestAllowedScheduleIsTabulated) {
  // kPivMaxPasses passes exactly: accepted (stopped by the callback after the
  // first report so the test stays quick; the table was sized for all rows).
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.in.numInitIt = 2;
  r.in.NIterazioni = static_cast<int>(kPivMaxPasses) - 2;
  r.in.Out = [](Tom_Real, int, void *) { return 1; };
  r.Uniform(1.0, 0.5);
  EXPECT_EQ(r.Run(), kPivErrStop);
}

TEST(ProcPivThreadsClamp, HugeThreadCountIsClampedNotPassedOn) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.in.FlagNumThreads = 100000;
  r.Uniform(1.0, 0.5);
  const int before = omp_get_max_threads();
  EXPECT_EQ(r.Run(), 0);
  EXPECT_LE(omp_get_max_threads(), kPivThreadsPerProcessor * omp_get_num_procs());
  omp_set_num_threads(before);
}

TEST(ProcPivRestart, HugeRestartIterationIsRefusedBeforeAllocating) {
  ProcPivRun r(64, 64);
  r.Uniform(1.0, 0.5);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  for (int it : {INT_MAX - 1, INT_MIN + 1, -2000000000}) {
    r.out.NColVet = r.out.NRigVet = 7;
    for (Tom_Real ***m : {&r.out.u, &r.out.v, &r.out.x, &r.out.y, &r.out.sn, &r.out.FCl, &r.out.Info})
      *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 9, 9));
    r.in.ItAtt = it;
    EXPECT_EQ(r.Run(), kPivErrPasses) << it;
    EXPECT_EQ(r.out.u, nullptr) << it;  // the field went with the refusal
    EXPECT_EQ(r.out.DatiIt.NitTot, 0) << it;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProcPivRefuses, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return i.param.name; });

// Image schemes at the edges of their ranges are accepted (the run completes).
class ProcPivAccepts : public ::testing::TestWithParam<int> {};

TEST_P(ProcPivAccepts, ImageScheme) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.in.numInitIt = 2;
  r.in.NIterazioni = 1;
  r.in.IntIniz = r.in.IntFin = GetParam();
  r.in.IntVel = GetParam() == 3 ? 0 : 1;
  r.Uniform(1.0, 0.5);
  EXPECT_EQ(r.Run(), 0);
}

INSTANTIATE_TEST_SUITE_P(Edges, ProcPivAccepts, ::testing::Values(3, 10, 49, 50, 70));

// Integer window shift: the predictor must reach the windows, otherwise a
// shift beyond the final peak-search limit (16 / 4 = 4 px) is never found.
class ProcPivIntegerShift : public ::testing::TestWithParam<int> {};

TEST_P(ProcPivIntegerShift, ThePredictorMovesTheWindows) {
  ProcPivRun r(256, 256);
  r.in.IntIniz = r.in.IntFin = GetParam();
  r.Uniform(7.3, -5.6);
  ASSERT_EQ(r.Run(), 0);
  // Without deformation the residual shift costs particle pairs: random
  // errors of a few hundredths, no bias; a lost predictor would give pixels.
  const FieldError e = Interior(r.out, 7.3, -5.6, 2);
  EXPECT_LE(e.maxErr, 0.6);
  EXPECT_LE(e.rms, 0.15);
  double bu = 0, bv = 0;
  for (int i = 3; i <= r.out.NRigVet - 2; ++i)
    for (int j = 3; j <= r.out.NColVet - 2; ++j) {
      bu += r.out.u[i][j] / 10.0 - 7.3;
      bv += r.out.v[i][j] / 10.0 + 5.6;
    }
  EXPECT_LE(std::fabs(bu / e.n), 0.02);
  EXPECT_LE(std::fabs(bv / e.n), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcPivIntegerShift, ::testing::Values(3, 4));

TEST(ProcPivDense, OneVectorPerPixel) {
  ProcPivRun r(128, 96);
  r.in.NIterazioni = -2;
  r.in.IntIniz = r.in.IntFin = 53;
  r.in.RisX = 2.0f;
  r.in.RisY = 4.0f;
  r.Uniform(2.0, 1.0);
  ASSERT_EQ(r.Run(), 0);
  ASSERT_EQ(r.out.NColVet, 96);
  ASSERT_EQ(r.out.NRigVet, 128);
  EXPECT_FLOAT_EQ(r.out.x[1][1], 0.5f / 2.0f);
  EXPECT_FLOAT_EQ(r.out.x[5][96], 95.5f / 2.0f);
  EXPECT_FLOAT_EQ(r.out.y[128][3], 127.5f / 4.0f);
  // Velocity = pixels * 1e6 / (100 dt Ris): 2 px / Ris 2 -> 10, 1 px / Ris 4 -> 2.5.
  EXPECT_NEAR(r.out.u[64][48], 10.0, 0.2);
  EXPECT_NEAR(r.out.v[64][48], 2.5, 0.05);
}

TEST(ProcPivUnits, VelocityAndPositionsScaleWithResolutionAndDt) {
  ProcPivRun r(256, 256);
  r.in.RisX = 2.0f;
  r.in.RisY = 0.5f;
  r.in.dt = 250.0f;
  r.Uniform(3.0, -1.0);
  ASSERT_EQ(r.Run(), 0);
  // u = d * 1e6 / (100 * dt * Ris)
  const double fu = 1e6 / (100.0 * 250.0 * 2.0), fv = 1e6 / (100.0 * 250.0 * 0.5);
  EXPECT_NEAR(r.out.u[15][15], 3.0 * fu, 0.02 * fu);
  EXPECT_NEAR(r.out.v[15][15], -1.0 * fv, 0.02 * fv);
  EXPECT_FLOAT_EQ(r.out.x[1][2], (8 + 8) / 2.0f);
  EXPECT_FLOAT_EQ(r.out.y[2][1], (8 + 8) / 0.5f);
}

TEST(ProcPivRestart, ContinuesFromAGivenField) {
  // First run to get the final field, then a restart of two iterations from
  // it: the rows of the restart are recorded, the field stays right.
  ProcPivRun r(256, 256);
  r.Uniform(3.0, -1.0);
  ASSERT_EQ(r.Run(), 0);
  ProcPivRun s(256, 256);
  s.Uniform(3.0, -1.0);
  s.out.u = r.out.u; s.out.v = r.out.v; s.out.x = r.out.x; s.out.y = r.out.y;
  s.out.sn = r.out.sn; s.out.FCl = r.out.FCl; s.out.Info = r.out.Info;
  s.out.NColVet = r.out.NColVet;
  s.out.NRigVet = r.out.NRigVet;
  r.out.u = r.out.v = r.out.x = r.out.y = r.out.sn = r.out.FCl = r.out.Info = nullptr;
  s.in.ItAtt = 0;
  ASSERT_EQ(s.Run(), 0);
  EXPECT_EQ(s.out.NColVet, 31);
  const FieldError e = Interior(s.out, 3.0, -1.0);
  EXPECT_LE(e.maxErr, 0.05);
  ASSERT_GE(s.out.DatiIt.NitTot, 5);
  EXPECT_EQ(s.out.DatiIt.It[3], 1);
  EXPECT_EQ(s.out.DatiIt.It[4], 2);
}

TEST(ProcPivRestart, FieldLargerThanTheFinalGridIsRefusedAndReleased) {
  ProcPivRun r(64, 64);
  r.Uniform(1.0, 0.5);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  // Final grid (64 - 16) / 8 + 1 = 7; give 8 columns.
  r.out.NColVet = 8;
  r.out.NRigVet = 7;
  for (Tom_Real ***m : {&r.out.u, &r.out.v, &r.out.x, &r.out.y, &r.out.sn, &r.out.FCl, &r.out.Info})
    *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, 9, 10));
  r.in.ItAtt = 0;
  EXPECT_EQ(r.Run(), kPivErrRestart);
  EXPECT_EQ(r.out.u, nullptr);
  EXPECT_EQ(r.out.Info, nullptr);
}

TEST(ProcPivSignal, BlankImagesFailWithTooLowSignal) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.SetImages(std::vector<float>(64 * 64, 0.0f), std::vector<float>(64 * 64, 0.0f));
  // The 3 x 3 mean replacement never fails, so the valid-vector test decides.
  r.in.FlagCorrezioneVel = 2;
  EXPECT_EQ(r.Run(), kPivErrLowSignal);
  EXPECT_EQ(r.out.u, nullptr);
  // The failing pass still has its row.
  EXPECT_EQ(r.out.DatiIt.NVect[0], 0);
  EXPECT_EQ(r.out.DatiIt.W[0], 3);
}

TEST(ProcPivTable, RunWithoutIterationsRecordsItsOnlyRow) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {16};
  r.Hs = r.Ws = {8};
  r.in.numInitIt = 0;
  r.in.NIterazioni = 0;
  r.Uniform(1.0, 0.5);
  ASSERT_EQ(r.Run(), 0);
  ASSERT_GE(r.out.DatiIt.NitTot, 1);
  EXPECT_EQ(r.out.DatiIt.It[0], 1);
  EXPECT_EQ(r.out.NColVet, 7);
}

// The coefficient of a deforming pass comes from sums the deformation takes
// as it writes the images (one sweep), unless noise removal changes them
// afterwards: either way it is the coefficient of the images the pass
// correlates.
struct FcCase {
  const char *name;
  int scheme;
  float percCap;
};
void PrintTo(const FcCase &c, std::ostream *os) { *os << c.name; }
class ProcPivPassFC : public ::testing::TestWithParam<FcCase> {};

TEST_P(ProcPivPassFC, EqualsCoefficientOfDeformedImages) {
  const FcCase c = GetParam();
  ProcPivRun r(96, 128);
  r.in.IntIniz = r.in.IntFin = c.scheme;
  r.in.PercCap = c.percCap;
  r.Displaced([](double x, double y, double &u, double &v) {
    u = 1.7 + std::sin(y / 30.0);
    v = -0.8 + 0.6 * std::cos(x / 25.0);
  });
  r.Bind();
  PIV_WorkState *w = nullptr;
  ASSERT_EQ(AllocaAndInit(&w, &r.in), 0);
  ASSERT_EQ(Refine2(w, 0), 0);
  ASSERT_EQ(AllocProcessingData(&r.out.DatiIt, w->NitTot), 0);
  ASSERT_EQ(PrimoCicloProcess(w, &r.out), 0);
  for (int pass = 1; pass < 3; ++pass) {
    ASSERT_EQ(CicloProcess(w, &r.out), 0) << pass;
    const float ref = FattCorr(w->ImgDefA, w->ImgDefB, w->ImgH, w->ImgW);
    ASSERT_TRUE(std::isfinite(ref));
    EXPECT_NEAR(w->FC, ref, 2e-6f) << c.name << " pass " << pass;
  }
  DeAllocaTutto(w);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ProcPivPassFC,
                         ::testing::Values(FcCase{"BSplineSums", 53, 0.0f},
                                           FcCase{"BSplineNoiseRemoval", 53, 1.05f},
                                           FcCase{"Bilinear", 5, 0.0f}),
                         [](const ::testing::TestParamInfo<FcCase> &i) { return std::string(i.param.name); });

// Real images are read in place: a run, whatever its scheme, leaves them as
// they were, bit for bit.
TEST(ProcPivSources, RealInputImagesUnchanged) {
  for (int scheme : {53, 5, 3}) {
    ProcPivRun r(96, 96);
    r.in.IntIniz = r.in.IntFin = scheme;
    r.in.PercCap = 1.05f;  // noise removal writes its own copies
    r.Uniform(2.3, -1.4);
    const std::vector<float> a(r.A[0], r.A[0] + 96 * 96), b(r.B[0], r.B[0] + 96 * 96);
    ASSERT_EQ(r.Run(), 0) << scheme;
    EXPECT_EQ(std::memcmp(a.data(), r.A[0], a.size() * sizeof(float)), 0) << scheme;
    EXPECT_EQ(std::memcmp(b.data(), r.B[0], b.size() * sizeof(float)), 0) << scheme;
  }
}

// Working blocks of a run are reused by the runs after it, with whatever
// those left in them: a run's result must not depend on the runs before it
// (same size with other images and settings, another size, a dense run).
TEST(ProcPivReuse, ResultIndependentOfEarlierRuns) {
  auto runB = [](ProcPivRun &r) {
    r.in.IntIniz = r.in.IntFin = 53;
    r.in.IntVel = 53;
    r.in.FlagValid = 2;
    r.in.FlagSecMax = 1;
    r.in.FlagFilt = 1;  // the filter transforms the predictor in its padded rows
    r.in.CutOffH = r.in.CutOffW = 20.0f;
    r.Displaced([](double x, double y, double &u, double &v) {
      u = 1.2 + std::sin(y / 20.0);
      v = 0.4 - std::cos(x / 30.0);
    }, 5);
  };
  ProcPivRun first(128, 96);
  runB(first);
  ASSERT_EQ(first.Run(), 0);
  {
    ProcPivRun other(128, 96);  // same size: other images, noise removal, zero predictor
    other.in.IntIniz = other.in.IntFin = 53;
    other.in.PercCap = 1.05f;
    other.in.FlagFilt = 1;
    other.in.CutOffH = other.in.CutOffW = 6.0f;
    other.Uniform(-3.7, 2.9, 11);
    ASSERT_EQ(other.Run(), 0);
    ProcPivRun dense(128, 96);
    dense.in.IntIniz = dense.in.IntFin = 53;
    dense.in.NIterazioni = -1;
    dense.Uniform(0.5, 0.5, 12);
    ASSERT_EQ(dense.Run(), 0);
    ProcPivRun bigger(160, 160);
    bigger.in.IntIniz = bigger.in.IntFin = 53;
    bigger.Uniform(1.0, -1.0, 13);
    ASSERT_EQ(bigger.Run(), 0);
  }
  ProcPivRun again(128, 96);
  runB(again);
  ASSERT_EQ(again.Run(), 0);
  ASSERT_EQ(again.out.NRigVet, first.out.NRigVet);
  ASSERT_EQ(again.out.NColVet, first.out.NColVet);
  const int R = first.out.NRigVet, C = first.out.NColVet;
  auto same = [&](float **a, float **b) {
    for (int i = 1; i <= R; ++i)
      if (std::memcmp(a[i] + 1, b[i] + 1, sizeof(float) * C) != 0) return false;
    return true;
  };
  EXPECT_TRUE(same(again.out.u, first.out.u));
  EXPECT_TRUE(same(again.out.v, first.out.v));
  EXPECT_TRUE(same(again.out.Info, first.out.Info));
  EXPECT_EQ(again.out.FC, first.out.FC);
}

TEST(ProcPivFattCorr, CorrelationCoefficient) {
  const int H = 5, W = 7;
  std::vector<float> a(H * W), neg(H * W), flat(H * W, 3.0f);
  for (int k = 0; k < H * W; ++k) {
    a[k] = static_cast<float>((k * 37) % 11) + 1000.0f;
    neg[k] = -a[k];
  }
  float **A = SynthToMatrix(a, H, W), **N = SynthToMatrix(neg, H, W), **F = SynthToMatrix(flat, H, W);
  EXPECT_NEAR(FattCorr(A, A, H, W), 1.0f, 1e-6);
  EXPECT_NEAR(FattCorr(A, N, H, W), -1.0f, 1e-6);
  EXPECT_TRUE(std::isnan(FattCorr(A, F, H, W)));
  handmade_aligned_free(A);
  handmade_aligned_free(N);
  handmade_aligned_free(F);
}

}  // namespace

namespace {

// Every allocation of the run's records, workspaces and passes failing in
// turn: the run reports it and releases everything (the sanitizer build
// checks the releases).
TEST(ProcPivMemory, EveryAllocationFailureIsReportedAndReleased) {
  int n = 1;
  for (; n < 400; ++n) {
    ProcPivRun r(64, 64);
    r.Hc = r.Wc = {32, 16};
    r.Hs = r.Ws = {16, 8};
    r.Uniform(1.0, 0.5);
    r.in.FlagNumThreads = 1;  // one workspace per pass: a fixed allocation order
    r.Bind();
    PivFailAllocAfter_ForTest(n);
    const int rc = Process(&r.in, &r.out);
    PivFailAllocAfter_ForTest(0);
    if (rc == 0) break;  // the n-th allocation is past the end of the run
    EXPECT_EQ(rc, kPivErrMemory) << "allocation " << n;
    EXPECT_EQ(r.out.u, nullptr) << "allocation " << n;
    EXPECT_EQ(r.out.x, nullptr) << "allocation " << n;
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_GT(n, 10);  // the walk went through the set-up and the passes
  EXPECT_LT(n, 400);
}

}  // namespace

namespace {

// A quit confirmed on the console during the initial passes: the run goes on
// to the pass with ItAtt 0 and ends there with that pass's field.
int QuitAtFirstReport(Tom_Real value, int code, void *state) {
  if (code == 0 && value < -1.5f && state) static_cast<PIV_WorkState *>(state)->FlagEsci = 1;
  return 0;
}

TEST(ProcPivQuit, EndsAfterTheInitialPassesWithTheirField) {
  ProcPivRun r(256, 256);
  r.Uniform(3.0, -1.0);
  r.in.Out = QuitAtFirstReport;
  ASSERT_EQ(r.Run(), 0);
  EXPECT_EQ(r.out.NColVet, 31);
  const ProcData &d = r.out.DatiIt;
  EXPECT_EQ(d.It[2], 0);
  EXPECT_EQ(d.W[2], 31);
  EXPECT_EQ(d.W[3], 0);  // no final iteration ran
  EXPECT_NEAR(r.out.u[15][15] / 10.0, 3.0, 0.05);
}

}  // namespace

namespace {

// The other per-iteration paths of a pass (direct correlation, weighted
// double correlation, validation on, weighted velocity correction, window
// placing with FlagBordo) keep the run exact on a pair without
// interpolation bias.
struct Variant {
  const char *name;
  std::function<void(ProcPivRun &)> edit;
};
void PrintTo(const Variant &c, std::ostream *os) { *os << c.name; }

class ProcPivVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(ProcPivVariants, StayExact) {
  ProcPivRun r(256, 256);
  r.in.IntIniz = r.in.IntFin = 53;
  r.Uniform(3.0, -1.0);
  GetParam().edit(r);
  ASSERT_EQ(r.Run(), 0);
  const FieldError e = Interior(r.out, 3.0, -1.0, 2);
  EXPECT_LE(e.maxErr, 0.05);
  EXPECT_LE(e.rms, 0.005);
  EXPECT_GE(r.out.NVect, r.out.NColVet * r.out.NRigVet * 95 / 100);
}

const Variant kVariants[] = {
    {"DirectCorrelation", [](ProcPivRun &r) { r.Direct = {1}; }},
    {"Windowing", [](ProcPivRun &r) { r.Windowing = {0, 1}; }},
    {"MedianValidation",
     [](ProcPivRun &r) { r.in.FlagValid = 1; r.in.FlagAttivaValSN = 2; r.in.SogliaFcl = 0.2f; }},
    {"NormalisedMedian", [](ProcPivRun &r) { r.in.FlagValid = 2; }},
    {"WeightedCorrection", [](ProcPivRun &r) { r.CalcVel = {0, 1}; r.SemiDim = {0, 12}; }},
    {"Bordo", [](ProcPivRun &r) { r.in.FlagBordo = 1; }},
    {"NoCompensationParabolic", [](ProcPivRun &r) { r.in.IntCorr = 5; }},
    {"VelocityBSpline", [](ProcPivRun &r) { r.in.IntVel = 53; }},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcPivVariants, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &i) { return i.param.name; });

}  // namespace

namespace {

// One window whose strongest correlation peak is a decoy: in a 20 x 20 core
// of the window of grid vector (4, 4) (pixels 192..255) a dense cloud of
// particles moves by (-5.4, 4.7), around it sparse ordinary particles move by
// (2.3, -1.6) as everywhere else (sparse, so that the pairs of decoy and
// ordinary particles stay well below the true peak). The median test rejects
// the decoy and the run takes the window's second peak, which must sit at the
// true sub-pixel displacement (a mirrored fit of the fraction 0.4 would be
// 0.8 px off). One pass of 64 x 64 windows at step 64: no other window sees
// the decoy.
TEST(ProcPivSecondPeak, DecoyRejectedAndSecondPeakAtTheTrueShift) {
  const double du = 2.3, dv = -1.6;
  ProcPivRun r(512, 512);
  r.Hc = r.Wc = {64};
  r.Hs = r.Ws = {64};
  r.MaxD = {-2};
  r.in.numInitIt = 1;
  r.in.NIterazioni = 0;
  r.in.IntIniz = r.in.IntFin = 0;
  r.in.IntVel = 0;
  r.in.FlagValid = 1;
  r.in.FlagSecMax = 1;
  r.in.SemiDimValid = 1;
  r.in.PassoValid = 1;
  r.in.SogliaMed = 2.0f;
  r.in.ErroreMed = 1.5f;  // a wrong second peak would still be accepted

  SynthParams p;
  p.H = p.W = 512;
  p.ppp = 0.02;
  auto inCore = [](const SynthParticle &q) {
    return q.x >= 214 && q.x < 234 && q.y >= 214 && q.y < 234;
  };
  std::vector<SynthParticle> plain, decoy;
  for (const SynthParticle &q : SynthScatter(p))
    if (!inCore(q)) plain.push_back(q);
  SynthParams dense = p;
  dense.ppp = 0.25;
  dense.seed = 99;
  for (const SynthParticle &q : SynthScatter(dense))
    if (inCore(q)) decoy.push_back(q);
  ASSERT_GT(decoy.size(), 80u);
  auto add = [](std::vector<float> &x, const std::vector<float> &y) {
    for (size_t k = 0; k < x.size(); ++k) x[k] += y[k];
  };
  std::vector<float> a = SynthRender(p, plain);
  std::vector<float> b =
      SynthRender(p, plain, [=](double, double, double &x, double &y) { x = du; y = dv; });
  add(a, SynthRender(p, decoy));
  add(b, SynthRender(p, decoy, [](double, double, double &x, double &y) { x = -5.4; y = 4.7; }));
  r.SetImages(a, b);
  ASSERT_EQ(r.Run(), 0);
  ASSERT_EQ(r.out.NRigVet, 8);
  ASSERT_EQ(r.out.NColVet, 8);
  EXPECT_NEAR(r.out.Info[4][4], 1.0f / 3.0f, 1e-4) << "the decoy was not the first peak";
  // The second peak stands over the noise of decoy-ordinary pairs: 0.3 px
  // (measured 0.23 in u, 0.01 in v); a mirrored fit is off by 0.6 (u) or
  // 0.8 (v).
  EXPECT_NEAR(r.out.u[4][4] / 10.0, du, 0.3);
  EXPECT_NEAR(r.out.v[4][4] / 10.0, dv, 0.3);
  // Its neighbours kept their first peaks.
  EXPECT_FLOAT_EQ(r.out.Info[4][5], 1.0f);
  EXPECT_NEAR(r.out.u[4][5] / 10.0, du, 0.1);
}

// Results do not depend on the number of threads nor on how the work is
// shared out: every grid value bit for bit, for 1, 3 and 8 threads, on
// settings that exercise the pass, validation with its replacement and
// re-correlation, the correction, the integer shift and the dense output.
struct ThreadCase {
  const char *name;
  std::function<void(ProcPivRun &)> edit;
};
void PrintTo(const ThreadCase &c, std::ostream *os) { *os << c.name; }
class ProcPivThreadCounts : public ::testing::TestWithParam<ThreadCase> {};

bool SameBits(float **a, float **b, int rows, int cols) {
  for (int i = 1; i <= rows; ++i)
    if (std::memcmp(a[i] + 1, b[i] + 1, sizeof(float) * cols) != 0) return false;
  return true;
}

TEST_P(ProcPivThreadCounts, SameBitsForOneThreeAndEightThreads) {
  const int saved = omp_get_max_threads();
  // Teams as asked for, whatever else runs on the machine, and full teams
  // even for the small phases of this small pair.
  ParFreeCoreCapForTest(1024);
  ParTeamSizeScaleForTest(1 << 20);
  std::unique_ptr<ProcPivRun> ref;
  for (int threads : {1, 3, 8}) {
    auto r = std::make_unique<ProcPivRun>(128, 160);
    r->in.IntIniz = r->in.IntFin = 53;
    r->Displaced([](double x, double y, double &u, double &v) {
      u = 2.1 + 1.5 * std::sin(y / 40.0);
      v = -1.3 + 1.2 * std::cos(x / 50.0);
    });
    GetParam().edit(*r);
    r->in.FlagNumThreads = threads;
    ASSERT_EQ(r->Run(), 0) << threads;
    omp_set_num_threads(saved);
    if (!ref) {
      ref = std::move(r);
      continue;
    }
    ASSERT_EQ(r->out.NRigVet, ref->out.NRigVet);
    ASSERT_EQ(r->out.NColVet, ref->out.NColVet);
    const int R = r->out.NRigVet, C = r->out.NColVet;
    EXPECT_TRUE(SameBits(r->out.u, ref->out.u, R, C)) << threads << " threads: u";
    EXPECT_TRUE(SameBits(r->out.v, ref->out.v, R, C)) << threads << " threads: v";
    EXPECT_TRUE(SameBits(r->out.sn, ref->out.sn, R, C)) << threads << " threads: sn";
    EXPECT_TRUE(SameBits(r->out.FCl, ref->out.FCl, R, C)) << threads << " threads: FCl";
    EXPECT_TRUE(SameBits(r->out.Info, ref->out.Info, R, C)) << threads << " threads: Info";
    EXPECT_EQ(r->out.FC, ref->out.FC) << threads;
    EXPECT_EQ(r->out.NVect, ref->out.NVect) << threads;
  }
  ParFreeCoreCapForTest(0);
  ParTeamSizeScaleForTest(1);
}

const ThreadCase kThreadCases[] = {
    {"Default", [](ProcPivRun &) {}},
    {"ValidationReplacementRecorrelation",
     [](ProcPivRun &r) {
       r.in.FlagValid = 2;
       r.in.FlagSecMax = 1;
       r.in.FlagCorrHart = 2;
       r.in.FlagCorrezioneVel = 1;
       r.in.SogliaMed = 1.0f;
     }},
    {"WindowingDirectWeightedCorrection",
     [](ProcPivRun &r) {
       r.Windowing = {0, 1};
       r.Direct = {0, 0, 1};
       r.CalcVel = {0, 1};
       r.SemiDim = {0, 12};
     }},
    {"IntegerShift", [](ProcPivRun &r) { r.in.IntIniz = r.in.IntFin = 3; }},
    // The separable predictor's two sweeps in one region (both sum orders).
    {"CubicSplinePredictor", [](ProcPivRun &r) { r.in.IntVel = 53; }},
    {"SepticSplinePredictor", [](ProcPivRun &r) { r.in.IntVel = 57; }},
    {"DenseNoiseFilter",
     [](ProcPivRun &r) {
       r.in.NIterazioni = -1;
       r.in.FlagRemNoise = 1;
       r.in.FlagFilt = 2;
       r.in.CutOffH = r.in.CutOffW = 20.0f;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ProcPivThreadCounts, ::testing::ValuesIn(kThreadCases),
                         [](const ::testing::TestParamInfo<ThreadCase> &i) { return i.param.name; });

}  // namespace
