// Allocation, sizing and release of the calibration record.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "foundation/all_deall.h"

#include "calibration/Calib.h"
#include "calibration/calib_test_util.h"

namespace {

// Every pointer of the per-plane set.
std::vector<const void *> PlaneSet(const Calib &c) {
  return {c.XOr,         c.YOr,         c.z,           c.angCol,      c.angRow,
          c.xOrShift,    c.yOrShift,    c.remPointsUp, c.remPointsDo, c.remPointsLe,
          c.remPointsRi, c.W,           c.H,           c.dColPix,     c.dRigPix,
          c.nPointsPlane, c.flagPlane,  c.PuTrovaCC,   c.costPlanes,  c.imgRoot};
}

std::vector<const void *> PositionSet(const Calib &c) {
  return {c.img, c.cost, c.scratch, c.X, c.Y, c.Xc, c.Yc, c.x, c.y, c.flag};
}

bool AllNull(const std::vector<const void *> &v) {
  for (const void *p : v)
    if (p) return false;
  return true;
}
bool NoneNull(const std::vector<const void *> &v) {
  for (const void *p : v)
    if (!p) return false;
  return true;
}

struct FailOff {
  ~FailOff() { CalibFailAllocAfter_ForTest(0); }
};

TEST(CalibRecord, ReleaseOfAFreshRecordIsHarmlessAndRepeatable) {
  CalibHolder h;
  EXPECT_EQ(DeallocaTuttoCalib(h.get()), 0);
  EXPECT_EQ(DeallocaTuttoCalib(h.get()), 0);
  EXPECT_TRUE(AllNull(PlaneSet(h.c)));
  EXPECT_TRUE(AllNull(PositionSet(h.c)));
  EXPECT_EQ(DeallocaTuttoCalib(nullptr), -1);
  EXPECT_EQ(InitCalibVett(nullptr), -1);
}

TEST(CalibRecord, AzzeraPianoGrowsAllPlanesToTheLargestGridAndClears) {
  CalibHolder h;
  const int cams[] = {0, 1};
  ASSERT_EQ(SetUpRecord(h.get(), cams, 2, 2, 10, 0), 0);
  Calib &c = h.c;
  ASSERT_EQ(c.DimMat, 4);  // 2 x 2 from the defaults

  // Mark a slot on every plane, then grow plane 1 past DimMat; the largest W
  // and H may come from different planes.
  for (int p = 0; p < 4; ++p) c.flag[p][1] = 1;
  for (int p = 0; p < 4; ++p) c.flagPlane[p] = 0;
  c.W[1] = 9;
  c.H[3] = 5;
  c.piano = 2;
  ASSERT_EQ(AzzeraPiano(&c), 0);
  EXPECT_EQ(c.DimMat, 45);
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(c.W[p], 9) << p;
    EXPECT_EQ(c.H[p], 5) << p;
    EXPECT_EQ(c.flagPlane[p] & 1, 1) << p;
    for (int k = 0; k <= c.DimMat; ++k) ASSERT_EQ(c.flag[p][k], 0);
  }

  // Same size: only the current plane is cleared.
  for (int p = 0; p < 4; ++p) {
    c.flag[p][44] = 1;
    c.flagPlane[p] = 0;
  }
  double **before = c.X;
  c.piano = 2;
  ASSERT_EQ(AzzeraPiano(&c), 0);
  EXPECT_EQ(c.X, before);
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(c.flag[p][44], p == 2 ? 0 : 1) << p;
    EXPECT_EQ(c.flagPlane[p], p == 2 ? 1 : 0) << p;
  }
}

TEST(CalibRecord, AzzeraPianoRefusesGridsNoTargetCanHave) {
  CalibHolder h;
  const int cams[] = {0};
  ASSERT_EQ(SetUpRecord(h.get(), cams, 1, 2, 10, 0), 0);
  h->W[0] = h->W[1] = 0;
  EXPECT_EQ(AzzeraPiano(h.get()), -8);
  h->W[0] = h->W[1] = 2;
  h->H[0] = h->H[1] = -3;
  EXPECT_EQ(AzzeraPiano(h.get()), -8);
  h->H[0] = 2;
  h->W[0] = 5000;
  h->H[1] = 5000;  // 25e6 slots per plane
  EXPECT_EQ(AzzeraPiano(h.get()), -8);
}

struct MaskCase {
  int winW, winH, side;
};
void PrintTo(const MaskCase &c, std::ostream *os) {
  *os << "half window " << c.winW << "x" << c.winH << " side " << c.side;
}
class AllocaCCMaskSide : public ::testing::TestWithParam<MaskCase> {};

TEST_P(AllocaCCMaskSide, SideFollowsTheSmallerHalfWindow) {
  const MaskCase m = GetParam();
  CalibHolder h;
  const int cams[] = {0, 1};
  h->WinW = m.winW;
  h->WinH = m.winH;
  ASSERT_EQ(SetUpRecord(h.get(), cams, 2, 1, 10, 0), 0);
  EXPECT_EQ(h->DimWinCC, m.side);
  ASSERT_NE(h->maskCC, nullptr);
  // Every plane's template is addressable over the whole side.
  h->maskCC[1][m.side - 1][m.side - 1] = 1.0f;

  // A repeat with the same sizes keeps the templates and the plane bits.
  float ***mask = h->maskCC;
  for (int p = 0; p < 2; ++p) h->flagPlane[p] = 0;
  ASSERT_EQ(allocaCCMask(h.get()), 0);
  EXPECT_EQ(h->maskCC, mask);
  EXPECT_EQ(h->flagPlane[0], 0);
  EXPECT_EQ(h->flagPlane[1], 0);
}

// s = 2 * min(WinW, WinH) walks every breakpoint of the size table.
INSTANTIATE_TEST_SUITE_P(
    Breakpoints, AllocaCCMaskSide,
    ::testing::Values(MaskCase{7, 7, 9}, MaskCase{8, 8, 15}, MaskCase{10, 10, 15},
                      MaskCase{11, 30, 21}, MaskCase{12, 12, 21}, MaskCase{13, 13, 25},
                      MaskCase{17, 17, 25}, MaskCase{15, 15, 25}, MaskCase{18, 40, 35},
                      MaskCase{22, 22, 35}, MaskCase{31, 31, 45}, MaskCase{37, 37, 63},
                      MaskCase{40, 40, 75}, MaskCase{40, 60, 75}, MaskCase{52, 52, 81},
                      MaskCase{62, 62, 105}, MaskCase{63, 63, 125}, MaskCase{200, 90, 125},
                      // Half windows written from Python may be any int.
                      MaskCase{INT_MIN, 7, 9}, MaskCase{INT_MAX, INT_MAX, 125}));

TEST(CalibRecord, AllocaCCMaskRebuildsOnANewSideOrPlaneCount) {
  CalibHolder h;
  const int cams[] = {0};
  ASSERT_EQ(SetUpRecord(h.get(), cams, 1, 2, 10, 0), 0);
  ASSERT_EQ(h->DimWinCC, 25);
  h->flagPlane[0] = h->flagPlane[1] = 0;
  h->WinW = 40;
  h->WinH = 40;
  ASSERT_EQ(allocaCCMask(h.get()), 0);
  EXPECT_EQ(h->DimWinCC, 75);
  EXPECT_EQ(h->flagPlane[0], 4);
  EXPECT_EQ(h->flagPlane[1], 4);
}

TEST(CalibRecord, FailedAllocaCalibOrLeavesEveryPlanePointerNull) {
  FailOff off;
  // 20 allocations make the set (2 tables, 1 + Numpiani strings, 17 vectors):
  // fail each one in turn.
  for (int n = 1; n <= 24; ++n) {
    CalibHolder h;
    h->Numpiani = 3;
    CalibFailAllocAfter_ForTest(n);
    const int r = AllocaCalibOr(h.get());
    CalibFailAllocAfter_ForTest(0);
    if (r == 0) {
      EXPECT_TRUE(NoneNull(PlaneSet(h.c))) << n;
      EXPECT_GE(n, 24) << "fewer allocations than expected";
      continue;
    }
    EXPECT_EQ(r, -1) << n;
    EXPECT_TRUE(AllNull(PlaneSet(h.c))) << n;
  }
}

// init -> planes -> positions -> flattened vectors -> more planes -> release
// twice, with the n-th allocation failing; every step must either succeed or
// leave its own set empty, and nothing leaks (checked under ASan).
TEST(CalibRecord, LifecycleWithInjectedFailures) {
  FailOff off;
  for (int n = 0; n <= 60; ++n) {
    CalibHolder h;
    Calib &c = h.c;
    const int cams[] = {4, 5};
    CalibFailAllocAfter_ForTest(n);
    int r = SetUpRecord(&c, cams, 2, 2, 10, 0);
    if (r == 0) {
      r = AllVect(&c);
      if (r) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(c.XVect, nullptr);
        EXPECT_EQ(c.zVect, nullptr);
      }
    } else if (c.XOr) {
      // The plane set was made: the position step failed and left its set empty.
      EXPECT_EQ(r, -8) << n;
      EXPECT_TRUE(AllNull(PositionSet(c))) << n;
    } else {
      EXPECT_EQ(r, -1) << n;
      EXPECT_TRUE(AllNull(PlaneSet(c))) << n;
    }
    // Grow to three positions per camera and allocate everything again.
    c.Numpiani_PerCam = 3;
    c.Numpiani = 6;
    if (AllocaCalibOr(&c) == 0) {
      for (int p = 0; p < 6; ++p) c.W[p] = c.H[p] = 3;
      if (AllocaCalibPos(&c) == 0) {
        EXPECT_EQ(c.DimMat, 9);
        EXPECT_EQ(c.NpianiTempl, 6);
        c.flag[5][9] = 1;
        c.cost[1][2 * c.NumCostCalib_All - 1] = 1.0;
      }
    }
    CalibFailAllocAfter_ForTest(0);
    EXPECT_EQ(DeallocaTuttoCalib(&c), 0);
    EXPECT_EQ(DeallocaTuttoCalib(&c), 0);
    EXPECT_TRUE(AllNull(PlaneSet(c)));
    EXPECT_TRUE(AllNull(PositionSet(c)));
    EXPECT_EQ(c.maskCC, nullptr);
    EXPECT_EQ(c.cam, nullptr);
  }
}

TEST(CalibRecord, ImageRowTablesAreReleasedByTheRecord) {
  CalibHolder h;
  const int cams[] = {0};
  ASSERT_EQ(SetUpRecord(h.get(), cams, 1, 2, 10, 0), 0);
  static uint16_t pixels[4][6];
  const int64_t dims[2] = {4, 6};
  for (int p = 0; p < 2; ++p) {
    h->img[p] = static_cast<uint16_t **>(allocPointersFromBufferCore(pixels, 2, 2, dims));
    ASSERT_NE(h->img[p], nullptr);
  }
  EXPECT_EQ(h->img[1][3], &pixels[3][0]);
  // Changing the plane count afterwards must not change what is released.
  h->Numpiani = 1;
  EXPECT_EQ(deAllocaCalibPos(h.get()), 0);
  EXPECT_EQ(h->img, nullptr);
}

}  // namespace
