// Velocity correction against a brute-force window mean.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "foundation/winweight.h"
#include "piv/PivAdaptive.h"
#include "piv/PivVelCorr.h"

namespace {

Tom_Real **Mat(int r, int c) {
  return static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, r, c));
}

// A working state with a random per-pixel predictor and a zero field.
struct CorrState {
  PIV_WorkState w;
  CorrState(int H, int W, int win, int step, int semi, int kind, int bordo = 0) {
    // Zeroing first leaves every field not set below at zero or null.
    std::memset(static_cast<void *>(&w), 0, sizeof(w));
    w.ImgH = H;
    w.ImgW = W;
    w.HCellaIt = w.WCellaIt = win;
    w.PassoH = w.PassoW = step;
    // With FlagBordo-style placing the grid cell is 2*step minus the window's parity. For
    // BordoPlacing, 2*8 - 15 % 2 = 15, so the rows come to (48 - 15) / 8 + 1 = 5.
    w.HCellaGriglia = w.WCellaGriglia = bordo ? 2 * step - (win % 2) : win;
    w.NRigGriglia = (H - w.HCellaGriglia) / step + 1;
    w.NColGriglia = (W - w.WCellaGriglia) / step + 1;
    w.SemiDimCalcVel = semi;
    w.FlagCalcVel = kind;
    w.IntImgIt = 5;
    w.ItAtt = -1;
    w.NIterazioni = 2;
    // The predictor matrices carry two spare rows and columns, but only pixels [0, H) x [0, W) get
    // values. Reference reads only that range.
    w.UPred = Mat(H + 2, W + 2);
    w.VPred = Mat(H + 2, W + 2);
    // A fixed seed gives every state of the same size the same predictor. The thread test needs
    // this so that its reference and its team runs start from identical inputs.
    std::mt19937 g(11);
    std::uniform_real_distribution<float> d(-3.0f, 3.0f);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        w.UPred[r][c] = d(g);
        w.VPred[r][c] = d(g);
      }
    // The output grids get a one-cell border, so grid cell (i, j) is stored at [i + 1][j + 1].
    for (Tom_Real ***m : {&w.u, &w.v, &w.uSec, &w.vSec})
      *m = Mat(w.NRigGriglia + 2, w.NColGriglia + 2);
  }
  ~CorrState() {
    for (Tom_Real **m : {w.UPred, w.VPred, w.u, w.v, w.uSec, w.vSec}) handmade_aligned_free(m);
  }
};

// Direct weighted mean of the predictor over the clipped window of (i0, j0).
void Reference(const PIV_WorkState &w, int h, int g, int fh, int fw, int i0, int j0, double *mu,
               double *mv) {
  float *wr = nullptr, *wc = nullptr;
  // Windows of at most 2 pixels in both directions are averaged unweighted, like kind 0.
  // WeightedTinyIsPlain checks that CorrectVelocity does the same.
  const int kind = (w.FlagCalcVel == 0 || (h <= 2 && g <= 2)) ? 0 : w.FlagCalcVel;
  // WinLoc allocates the weight vector into wr. Both vectors are released at the end.
  WinLoc(h, kind, &wr);
  WinLoc(g, kind, &wc);
  // er and ec are one past the window's last row and column. They are found from the cell centre
  // i0 * step + cell / 2 plus the offset fh or fw. In PlainEven, row 1 ends at 8 + 8 + fh.
  const int er = i0 * w.PassoH + w.HCellaGriglia / 2 + fh, ec = j0 * w.PassoW + w.WCellaGriglia / 2 + fw;
  double su = 0, sv = 0, sw = 0;
  for (int r = er - h; r < er; ++r)
    for (int c = ec - g; c < ec; ++c) {
      // Pixels outside the image are skipped. Dividing by sw then renormalises the mean over the
      // clipped part only.
      if (r < 0 || r >= w.ImgH || c < 0 || c >= w.ImgW) continue;
      // The separable weight is the product of the row and column weights, taken in double to
      // serve as an exact reference.
      const double k = static_cast<double>(wr[r - (er - h)]) * wc[c - (ec - g)];
      su += k * w.UPred[r][c];
      sv += k * w.VPred[r][c];
      sw += k;
    }
  *mu = su / sw;
  *mv = sv / sw;
  handmade_aligned_free(wr);
  handmade_aligned_free(wc);
}

struct WinCase {
  const char *name;
  int H, W, win, step, semi, kind, bordo;
};
void PrintTo(const WinCase &c, std::ostream *os) { *os << c.name; }

class PivVelCorrWindow : public ::testing::TestWithParam<WinCase> {};

TEST_P(PivVelCorrWindow, EqualsTheBruteForceMean) {
  const WinCase c = GetParam();
  CorrState s(c.H, c.W, c.win, c.step, c.semi, c.kind, c.bordo);
  // CorrectVelocity runs first. CorrectionWindowSize then reports the window sides and offsets
  // that the reference must reproduce.
  ASSERT_EQ(CorrectVelocity(&s.w), 0);
  int h, g, fh, fw;
  ASSERT_EQ(CorrectionWindowSize(&s.w, &h, &g, &fh, &fw), 0);
  for (int i = 0; i < s.w.NRigGriglia; ++i)
    for (int j = 0; j < s.w.NColGriglia; ++j) {
      double mu, mv;
      Reference(s.w, h, g, fh, fw, i, j, &mu, &mv);
      // The 1e-5 tolerance covers the float sums of CorrectVelocity against the double sums here.
      ASSERT_NEAR(s.w.u[i + 1][j + 1], mu, 1e-5) << i << "," << j;
      ASSERT_NEAR(s.w.v[i + 1][j + 1], mv, 1e-5) << i << "," << j;
      // The secondary fields must hold exactly the same values as u and v.
      ASSERT_EQ(s.w.uSec[i + 1][j + 1], s.w.u[i + 1][j + 1]);
      ASSERT_EQ(s.w.vSec[i + 1][j + 1], s.w.v[i + 1][j + 1]);
    }
}

// Windows larger than the step overlap their neighbours and, at the grid's
// edges, the image border (half-size s beyond half the window clips corners).
INSTANTIATE_TEST_SUITE_P(
    Table, PivVelCorrWindow,
    ::testing::Values(WinCase{"PlainEven", 40, 52, 16, 8, 0, 0, 0},
                      WinCase{"PlainOdd", 40, 52, 15, 7, 0, 0, 0},
                      WinCase{"PlainHalfSizeClipped", 40, 52, 16, 8, 12, 0, 0},
                      WinCase{"PlainHalfSizeOdd", 41, 50, 15, 6, 11, 0, 0},
                      WinCase{"WeightedEven", 40, 52, 16, 8, 0, 1, 0},
                      WinCase{"WeightedOddClipped", 41, 50, 15, 6, 11, 23, 0},
                      WinCase{"WeightedGaussian", 40, 52, 16, 4, 9, 150, 0},
                      WinCase{"WeightedTinyIsPlain", 40, 52, 16, 8, 1, 1, 0},
                      WinCase{"BordoPlacing", 48, 48, 15, 8, 0, 0, 1}),
    [](const ::testing::TestParamInfo<WinCase> &i) { return i.param.name; });

// Grid rows are shared out among the team at run time: every team size must
// give the one-thread field, bit for bit. The image is below the per-thread
// minimum, so the minimum is lifted to make the teams real; 13 grid rows do
// not divide among 3 or 8 threads.
TEST(PivVelCorr, SameResultOnOneAndManyThreads) {
  // The global thread count is saved and restored at the end, so later tests are not affected.
  const int saved = omp_get_max_threads();
  ParTeamSizeScaleForTest(1 << 20);
  omp_set_num_threads(1);
  // A 64 x 80 image with window 16 and step 4 gives (64 - 16) / 4 + 1 = 13 grid rows and 17
  // columns.
  CorrState ref(64, 80, 16, 4, 9, 1);
  ASSERT_EQ(CorrectVelocity(&ref.w), 0);
  for (int threads : {3, 8}) {
    CorrState b(64, 80, 16, 4, 9, 1);
    omp_set_num_threads(threads);
    ASSERT_EQ(CorrectVelocity(&b.w), 0);
    for (int i = 1; i <= ref.w.NRigGriglia; ++i)
      for (int j = 1; j <= ref.w.NColGriglia; ++j) {
        ASSERT_EQ(ref.w.u[i][j], b.w.u[i][j]) << threads << " threads at " << i << "," << j;
        ASSERT_EQ(ref.w.v[i][j], b.w.v[i][j]) << threads << " threads at " << i << "," << j;
        ASSERT_EQ(ref.w.uSec[i][j], b.w.uSec[i][j]);
        ASSERT_EQ(ref.w.vSec[i][j], b.w.vSec[i][j]);
      }
  }
  omp_set_num_threads(saved);
  ParTeamSizeScaleForTest(1);
  // The state starts at zero, so a last cell that no team member wrote would still pass the
  // equality checks above. Only a non-zero value shows that the last row was corrected.
  EXPECT_NE(ref.w.u[ref.w.NRigGriglia][ref.w.NColGriglia], 0.0f);  // the last row was corrected
}

TEST(PivVelCorr, KindZeroAndUnknownWeightingLeaveTheField) {
  CorrState s(40, 40, 16, 8, 0, 0);
  // With IntImgIt 0 and FlagCalcVel 0 the call succeeds. An unknown weighting kind returns
  // kPivErrCalcVelKind. Both calls must leave the field at zero.
  s.w.IntImgIt = 0;
  EXPECT_EQ(CorrectVelocity(&s.w), 0);
  s.w.IntImgIt = 5;
  s.w.FlagCalcVel = 99;  // no such weighting window
  EXPECT_EQ(CorrectVelocity(&s.w), kPivErrCalcVelKind);
  for (int i = 1; i <= s.w.NRigGriglia; ++i)
    for (int j = 1; j <= s.w.NColGriglia; ++j) {
      ASSERT_EQ(s.w.u[i][j], 0.0f);
      ASSERT_EQ(s.w.vSec[i][j], 0.0f);
    }
}

struct ShiftCase {
  int kind;
  float pred, added;
};
void PrintTo(const ShiftCase &c, std::ostream *os) {
  *os << "kind " << c.kind << " prediction " << c.pred;
}

class PivVelCorrShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(PivVelCorrShift, AddsTheRoundedWindowShift) {
  CorrState s(40, 40, 16, 8, 0, 0);
  s.w.IntImgIt = GetParam().kind;
  // Only predictor pixels [1..4][1..4] get the case's value, with v set to its negation. All other
  // pixels keep their random values.
  for (int i = 1; i <= s.w.NRigGriglia; ++i)
    for (int j = 1; j <= s.w.NColGriglia; ++j) {
      s.w.UPred[i][j] = GetParam().pred;
      s.w.VPred[i][j] = -GetParam().pred;
    }
  ASSERT_EQ(CorrectVelocity(&s.w), 0);
  // [2][3] is grid cell (1, 2) after the border offset. It must hold exactly the table's shift,
  // and uSec must match it.
  EXPECT_EQ(s.w.u[2][3], GetParam().added);
  EXPECT_EQ(s.w.uSec[2][3], GetParam().added);
}

// Kind 3 maps ±1.5 to ±2, while kind 4 maps 1.5 to 2 and -1.5 to -1. Small predictions give 0
// under both kinds.
INSTANTIATE_TEST_SUITE_P(Rounding, PivVelCorrShift,
                         ::testing::Values(ShiftCase{3, 1.5f, 2.0f}, ShiftCase{3, -1.5f, -2.0f},
                                           ShiftCase{4, 1.5f, 2.0f}, ShiftCase{4, -1.5f, -1.0f},
                                           ShiftCase{3, 0.9f, 0.0f}, ShiftCase{4, 0.4f, 0.0f}));

}  // namespace
