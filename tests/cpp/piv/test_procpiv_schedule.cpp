// Window schedule of a run: what every pass takes from the schedule vectors.
#include <gtest/gtest.h>

#include "piv/ProcPiv.h"
#include "procpiv_fixture.h"

namespace {

// Frees the work state when the scope ends, so it is also freed when a failed ASSERT leaves the
// test early.
struct WorkState {
  PIV_WorkState *w = nullptr;
  ~WorkState() { DeAllocaTutto(w); }
};

TEST(ProcPivSchedule, PassesTakeTheirEntryAndRepeatTheLast) {
  ProcPivRun r(128, 128);
  r.MaxD = {-2, -4};
  r.CalcVel = {3, 0};
  r.SemiDim = {4, 2, 1};
  r.Uniform(1, 1);
  r.Bind();
  WorkState s;
  ASSERT_EQ(AllocaAndInit(&s.w, &r.in), 0);
  PIV_WorkState *w = s.w;
  // Refine2 with 0 sets up the first pass; each later call with 1 moves on one pass, and the
  // checks read the pass just set up.
  ASSERT_EQ(Refine2(w, 0), 0);
  EXPECT_EQ(w->NitTot, 5);
  // Pass k takes entry k of each schedule vector, or that vector's last entry once it runs out:
  // MaxD {-2, -4} gives -2 and then -4 for passes 1 to 4, and CalcVel {3, 0} gives 3 and then 0.
  const int it[] = {-2, -1, 0, 1, 2}, win[] = {64, 32, 16, 16, 16}, lim[] = {-2, -4, -4, -4, -4},
            step[] = {32, 16, 8, 8, 8}, cv[] = {3, 0, 0, 0, 0}, sd[] = {4, 2, 1, 1, 1};
  for (int k = 0; k < 5; ++k) {
    if (k > 0) { ASSERT_EQ(Refine2(w, 1), 0); }
    EXPECT_EQ(w->ItAtt, it[k]) << k;
    EXPECT_EQ(w->IndIt, k) << k;
    EXPECT_EQ(w->HCellaIt, win[k]) << k;
    EXPECT_EQ(w->WCellaIt, win[k]) << k;
    EXPECT_EQ(w->MaxDispInCC, lim[k]) << k;
    EXPECT_EQ(w->PassoW, step[k]) << k;
    EXPECT_EQ(w->FlagCalcVel, cv[k]) << k;
    EXPECT_EQ(w->SemiDimCalcVel, sd[k]) << k;
    // The previous pass's grid stays readable for the predictor.
    if (k > 0) EXPECT_EQ(w->PassoWOld, step[k - 1]) << k;
    else EXPECT_EQ(w->PassoWOld, step[0]);
  }
}

// The fields are image width, window width, step, FlagBordo, the expected column count and the
// expected placing width.
struct GridCase {
  int imgW, window, step, bordo, cols, placing;
};
void PrintTo(const GridCase &c, std::ostream *os) {
  *os << "image width " << c.imgW << " window " << c.window << " step " << c.step << " border "
      << c.bordo << " placing " << c.placing;
}

class ProcPivGrid : public ::testing::TestWithParam<GridCase> {};

// The expected columns follow floor((imgW - window) / step) + 1: 1000 with 64 and 32 gives 29 + 1
// = 30, and 256 with 31 and 16 gives 14 + 1 = 15.
TEST_P(ProcPivGrid, ColumnsAndPlacingWindow) {
  const GridCase c = GetParam();
  ProcPivRun r(64, c.imgW);
  r.Hc = {32};
  r.Wc = {c.window};
  r.Hs = {16};
  r.Ws = {c.step};
  r.MaxD = {-2};
  r.in.FlagBordo = c.bordo;
  // This run has a single pass, so the grid of the first Refine2 call is the one being checked.
  r.in.numInitIt = 1;
  r.in.NIterazioni = 0;
  r.Uniform(1, 1);
  r.Bind();
  WorkState s;
  ASSERT_EQ(AllocaAndInit(&s.w, &r.in), 0);
  ASSERT_EQ(Refine2(s.w, 0), 0);
  EXPECT_EQ(s.w->NColGriglia, c.cols);
  EXPECT_EQ(s.w->WCellaGriglia, c.placing);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcPivGrid,
                         ::testing::Values(GridCase{1024, 64, 32, 0, 31, 64},
                                           GridCase{1000, 64, 32, 0, 30, 64},
                                           GridCase{256, 32, 16, 1, 15, 32},
                                           GridCase{256, 31, 16, 1, 15, 31}));

TEST(ProcPivSchedule, FinalImageSchemeInTheLastFlagIntIterations) {
  ProcPivRun r(128, 128);
  r.in.numInitIt = 3;
  r.in.NIterazioni = 5;
  r.in.FlagInt = 2;
  r.in.IntIniz = 5;
  r.in.IntFin = 53;
  r.Uniform(1, 1);
  r.Bind();
  WorkState s;
  ASSERT_EQ(AllocaAndInit(&s.w, &r.in), 0);
  ASSERT_EQ(Refine2(s.w, 0), 0);
  EXPECT_EQ(s.w->IntImgIt, 5);
  // With IntFin = 53 and FlagInt = 2, only ItAtt 4 and 5 use 53; the earlier passes keep IntIniz =
  // 5.
  while (s.w->ItAtt < 5) {
    ASSERT_EQ(Refine2(s.w, 1), 0);
    EXPECT_EQ(s.w->IntImgIt, s.w->ItAtt >= 4 ? 53 : 5) << s.w->ItAtt;
  }
}

// Grids hold the largest grid of any entry: with steps that grow after the
// first entry the later grids are larger than the final one.
TEST(ProcPivSchedule, GridsFitEveryEntry) {
  // The first entry gives (128 - 32) / 4 + 1 = 25 columns, and the second gives (128 - 16) / 16 +
  // 1 = 8.
  ProcPivRun r(128, 128);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {4, 16};
  r.in.numInitIt = 2;
  r.in.NIterazioni = 1;
  r.Uniform(1.0, 0.5);
  EXPECT_EQ(r.Run(), 0);  // the first grid (25 x 25) is larger than the final one (8 x 8)
  EXPECT_EQ(r.out.DatiIt.W[0], 25);
  EXPECT_EQ(r.out.NColVet, 8);
}

}  // namespace
