// Grid ordering of target dots and the per-plane removals, on synthetic
// targets whose dot centres and lattice indices are known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibration/PosizioneTom.h"
#include "calibration/TrovaPunto.h"
#include "calibration/calib_test_util.h"
#include "foundation/all_deall.h"
#include "support/synth_target.h"

namespace {

struct GridRig {
  CalibHolder h;
  std::vector<std::vector<uint16_t>> pixels;
  GridRig(int H, int W, int ncam, int perCam) {
    const int cams[] = {0, 1, 2, 3};
    EXPECT_EQ(SetUpRecord(h.get(), cams, ncam, perCam, 10, 0), 0);
    h->ImgH = H;
    h->ImgW = W;
    pixels.resize(ncam * perCam);
  }
  void setImage(int p, std::vector<uint16_t> img) {
    pixels[p] = std::move(img);
    handmade_aligned_free(h->img[p]);
    h->img[p] = SynthTargetRows(pixels[p], (int)h->ImgH, (int)h->ImgW);
  }
  // Reference points, grid sizing and detection of plane p.
  int detect(int p, const double pts[6]) {
    h->piano = p;
    if (calcolaAng(h.get(), pts, p) != 0) return -100;
    if (AzzeraPiano(h.get()) != 0) return -101;
    return posizioneTom(h.get());
  }
  Calib *c() { return h.get(); }
};

int CountState(const Calib *c, int p, int state) {
  int n = 0;
  for (int k = 0; k < c->DimMat; ++k) n += c->flag[p][k] == state;
  return n;
}

TEST(GridReference, CalcolaAngSizesTheGrid) {
  GridRig rig(1024, 1024, 1, 1);
  Calib *c = rig.c();
  const double pts[6] = {100, 100, 120, 100, 100, 130};
  ASSERT_EQ(calcolaAng(c, pts, 0), 0);
  EXPECT_EQ(c->angCol[0], 0.0);
  EXPECT_DOUBLE_EQ(c->angRow[0], M_PI / 2);
  EXPECT_EQ(c->dColPix[0], 20);
  EXPECT_EQ(c->dRigPix[0], 30);
  EXPECT_EQ(c->W[0], 155);  // 2 * (int)(1448.15 / 20) + 11
  EXPECT_EQ(c->H[0], 107);
  EXPECT_EQ(c->XOr[0], 100);
  EXPECT_EQ(c->YOr[0], 100);
  EXPECT_EQ(c->flagPlane[0] & 2, 0);

  // Reference points under 2 pixels apart, or a grid beyond the slot cap:
  // refused before anything changes.
  c->flagPlane[0] = 7;
  const double close[6] = {300, 300, 301.5, 300, 300, 330};
  EXPECT_EQ(calcolaAng(c, close, 0), -1);
  c->ImgW = 100000;
  c->ImgH = 100000;
  const double wide[6] = {300, 300, 302, 300, 300, 302};
  EXPECT_EQ(calcolaAng(c, wide, 0), -1);
  EXPECT_EQ(calcolaAng(c, pts, 1), -1);
  EXPECT_EQ(c->W[0], 155);
  EXPECT_EQ(c->XOr[0], 100);
  EXPECT_EQ(c->flagPlane[0], 7);
}

// The target of a real calibration photograph: 21 x 15 dots of pitch 25 px,
// rotated 20 degrees, mild perspective, two dots missing and one dimmer,
// larger blob outside the target (at least 20 px from every node).
struct TargetCase {
  int flagPos;
  bool dark;
};
void PrintTo(const TargetCase &c, std::ostream *os) {
  *os << "flagPos " << c.flagPos << (c.dark ? " dark" : " light");
}
class GridWalk : public ::testing::TestWithParam<TargetCase> {};

TEST_P(GridWalk, EveryVisibleDotInItsSlotAndNothingElse) {
  const TargetCase tc = GetParam();
  const double pitch = 25, angle = 20 * M_PI / 180, px = 1.5e-4, py = -1e-4;
  const std::vector<SynthNode> nodes = SynthTargetLattice(10, 7, pitch, angle, 512, 500, px, py);
  SynthTargetParams sp;
  sp.H = sp.W = 1024;
  sp.peak = 20000;
  sp.dark = tc.dark;
  auto missing = [](int i, int j) { return (i == 3 && j == 2) || (i == -6 && j == -5); };
  std::vector<SynthParticle> dots;
  for (const SynthNode &n : nodes)
    if (!missing(n.i, n.j)) dots.push_back({n.x, n.y, sp.peak});
  // The blob: half a cell beyond the last row on both axes, rendered with
  // a wider profile by summing offset dots, at half the peak.
  const double bu = pitch * 4.5, bv = pitch * 8.5, bw = 1 + px * bu + py * bv;
  const double bx = 512 + (std::cos(angle) * bu - std::sin(angle) * bv) / bw;
  const double by = 500 + (std::sin(angle) * bu + std::cos(angle) * bv) / bw;
  for (const SynthNode &n : nodes) ASSERT_GE(std::hypot(n.x - bx, n.y - by), 20.0);
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b) dots.push_back({bx + 1.5 * a, by + 1.5 * b, sp.peak / 6});

  GridRig rig(1024, 1024, 1, 1);
  rig.setImage(0, SynthTargetImage(sp, dots));
  Calib *c = rig.c();
  c->FlagPos = tc.flagPos;
  c->Threshold = 0.55;
  c->pasX = 10;
  c->pasY = 12;
  c->PercErrMax = 0.1;
  auto node = [&](int i, int j) {
    for (const SynthNode &n : nodes)
      if (n.i == i && n.j == j) return n;
    return nodes[0];
  };
  // Reference points as a user clicks them: within a pixel of the dots.
  const double pts[6] = {node(0, 0).x + 0.6, node(0, 0).y - 0.4, node(1, 0).x - 0.3,
                         node(1, 0).y + 0.5, node(0, 1).x + 0.2, node(0, 1).y + 0.7};
  ASSERT_EQ(rig.detect(0, pts), 0);
  const int W = c->W[0], H = c->H[0];
  int found = 0;
  double s2 = 0;
  for (const SynthNode &n : nodes) {
    const int k = (W / 2 + n.i) * H + (H / 2 + n.j);
    SCOPED_TRACE(testing::Message() << "node " << n.i << "," << n.j);
    EXPECT_EQ(c->x[0][k], 10.0 * n.i);
    EXPECT_EQ(c->y[0][k], 12.0 * n.j);
    if (missing(n.i, n.j)) {
      EXPECT_EQ(c->flag[0][k], 0);
      continue;
    }
    ASSERT_EQ(c->flag[0][k], 1);
    ++found;
    s2 += std::pow(c->X[0][k] - n.x, 2) + std::pow(c->Y[0][k] - n.y, 2);
    EXPECT_NEAR(c->X[0][k], n.x, 0.2);
    EXPECT_NEAR(c->Y[0][k], n.y, 0.2);
  }
  EXPECT_EQ(found, 21 * 15 - 2);
  // Nothing else was accepted: not the blob, not noise beyond the target.
  EXPECT_EQ(CountState(c, 0, 1), found);
  EXPECT_LE(std::sqrt(s2 / (2.0 * found)), 0.05);
  EXPECT_NEAR(c->XOr[0], node(0, 0).x, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GridWalk,
                         ::testing::Values(TargetCase{6, false}, TargetCase{-1, true},
                                           TargetCase{5, false}),
                         [](const ::testing::TestParamInfo<TargetCase> &i) {
                           return std::string(i.param.dark ? "Dark" : "Bright") +
                                  std::to_string(std::abs(i.param.flagPos));
                         });

// Step (20, 0) with PercErrMax 0.1: tolX = 5.6, tolY = 5.2. A dot 6 px off
// its place is refused and the walk goes on from the prediction.
TEST(GridWalkTolerance, DisplacedDotIsRefusedAndTheWalkContinues) {
  SynthTargetParams sp;
  sp.H = 128;
  sp.W = 256;
  std::vector<SynthParticle> dots;
  for (int k = 0; k < 10; ++k) dots.push_back({30.0 + 20 * k + (k == 4 ? 6.0 : 0.0), 64.0, sp.peak});
  GridRig rig(128, 256, 1, 1);
  rig.setImage(0, SynthTargetImage(sp, dots));
  Calib *c = rig.c();
  c->FlagPos = 6;
  const double pts[6] = {90, 64, 110, 64, 90, 84};
  ASSERT_EQ(rig.detect(0, pts), 0);
  const int H = c->H[0], ci0 = c->W[0] / 2, ri0 = H / 2;
  for (int k = 0; k < 10; ++k) {
    const int slot = (ci0 + k - 3) * H + ri0;
    EXPECT_EQ(c->flag[0][slot], k == 4 ? 0 : 1) << k;
    if (k != 4) {
      EXPECT_NEAR(c->X[0][slot], 30.0 + 20 * k, 0.1) << k;
    }
  }
  EXPECT_EQ(CountState(c, 0, 1), 9);
}

// One line of dots 16 px apart with reference points 20 px apart: every step
// is within tolerance, so about 254 dots are accepted on a line of W = 419
// slots: more than W / 2 = 209 gives -3.
TEST(GridWalkTolerance, TooManyDotsOnALine) {
  SynthTargetParams sp;
  sp.H = 64;
  sp.W = 4096;
  std::vector<SynthParticle> dots;
  for (int x = 16; x < 4090; x += 16) dots.push_back({x + 0.25, 32.0, sp.peak});
  GridRig rig(64, 4096, 1, 1);
  rig.setImage(0, SynthTargetImage(sp, dots));
  Calib *c = rig.c();
  c->FlagPos = 6;
  const double pts[6] = {2048.25, 32, 2068.25, 32, 2048.25, 52};
  EXPECT_EQ(rig.detect(0, pts), -3);
  EXPECT_EQ(c->W[0], 419);
  EXPECT_GT(CountState(c, 0, 1), 209);
}

TEST(GridWalkErrors, OriginMissingOrNeverGivenAndFinderNotReady) {
  SynthTargetParams sp;
  sp.H = sp.W = 128;
  GridRig rig(128, 128, 1, 1);
  rig.setImage(0, SynthTargetImage(sp, {{64.3, 64.6, sp.peak}}));
  Calib *c = rig.c();
  c->FlagPos = 6;
  // Bit 2 still set: no origin was ever given.
  c->W[0] = c->H[0] = 21;
  ASSERT_EQ(AzzeraPiano(c), 0);
  c->flagPlane[0] = 7;
  EXPECT_EQ(posizioneTom(c), -2995);
  // An origin where there is no dot: its own code, not a walk code.
  const double empty[6] = {30, 30, 50, 30, 30, 50};
  EXPECT_EQ(rig.detect(0, empty), -2992);
  // An invalid kind: the finder cannot be prepared.
  c->FlagPos = 9;
  const double pts[6] = {64, 65, 84, 65, 64, 85};
  EXPECT_EQ(rig.detect(0, pts), -10);
  c->FlagPos = 6;
  EXPECT_EQ(rig.detect(0, pts), 0);
  EXPECT_EQ(CountState(c, 0, 1), 1);
  // Slot matrices too small for the plane's grid: refused, nothing touched.
  c->W[0] = 1000;
  EXPECT_EQ(posizioneTom(c), -8);
}

// The second level of a double target is the odd position of each camera,
// also when the positions per camera are odd. A single-level target has no
// second level: dx and dy (5 mm by default) move none of its positions.
TEST(GridWalkWorld, LevelOffsetOnlyOnADoubleTarget) {
  for (int target : {0, 1}) {
    SynthTargetParams sp;
    sp.H = sp.W = 128;
    GridRig rig(128, 128, 2, 3);
    Calib *c = rig.c();
    const std::vector<uint16_t> img = SynthTargetImage(sp, {{64.3, 64.6, sp.peak}});
    for (int p = 0; p < 6; ++p) rig.setImage(p, img);
    c->FlagPos = 6;
    c->TipoTarget = target;
    c->dx = 5;
    c->dy = 7;
    c->pasX = 10;
    c->pasY = 12;
    const double pts[6] = {64, 65, 84, 65, 64, 85};
    for (int p = 0; p < 6; ++p) {
      ASSERT_EQ(rig.detect(p, pts), 0) << p;
      const int H = c->H[p], ci0 = c->W[p] / 2, ri0 = H / 2;
      const int level = target == 1 ? (p % 3) & 1 : 0;
      // The origin and a slot away from it: grid step plus the level offset.
      EXPECT_EQ(c->x[p][ci0 * H + ri0], 5.0 * level) << target << " " << p;
      EXPECT_EQ(c->y[p][ci0 * H + ri0], 7.0 * level) << target << " " << p;
      EXPECT_EQ(c->x[p][(ci0 + 2) * H + ri0 - 1], 20.0 + 5.0 * level) << target << " " << p;
      EXPECT_EQ(c->y[p][(ci0 + 2) * H + ri0 - 1], -12.0 + 7.0 * level) << target << " " << p;
    }
  }
}

// ------------------------------------------------------------ removals

// A 9 x 9 grid of found dots (offsets -4..4, the corner slot removed by the
// user); the count of slots put outside by each set of limits follows from
// "a limit L keeps offsets up to L - 1".
struct LimitCase {
  int up, dn, le, ri, outside;
};
void PrintTo(const LimitCase &c, std::ostream *os) {
  *os << "up " << c.up << " down " << c.dn << " left " << c.le << " right " << c.ri;
}
class RemovalLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RemovalLimits, OutsideSlotsAndBack) {
  const LimitCase lc = GetParam();
  GridRig rig(64, 64, 1, 1);
  Calib *c = rig.c();
  c->W[0] = c->H[0] = 9;
  ASSERT_EQ(AzzeraPiano(c), 0);
  for (int k = 0; k < 81; ++k) c->flag[0][k] = 1;
  c->flag[0][0] = 4;  // removed by the user: never touched
  c->remPointsUp[0] = lc.up;
  c->remPointsDo[0] = lc.dn;
  c->remPointsLe[0] = lc.le;
  c->remPointsRi[0] = lc.ri;
  ASSERT_EQ(removePointsLimit(c), 0);
  int expected = 0;
  for (int ci = 0; ci < 9; ++ci)
    for (int rj = 0; rj < 9; ++rj) {
      const int i = ci - 4, j = rj - 4, k = ci * 9 + rj;
      if (k == 0) {
        EXPECT_EQ(c->flag[0][k], 4);
        continue;
      }
      const bool out = (lc.le && i <= -lc.le) || (lc.ri && i >= lc.ri) || (lc.dn && j <= -lc.dn) ||
                       (lc.up && j >= lc.up);
      EXPECT_EQ(c->flag[0][k], out ? 8 : 1) << i << "," << j;
      expected += out;
    }
  EXPECT_EQ(expected, lc.outside);
  // Lifting the limits brings every slot back.
  c->remPointsUp[0] = c->remPointsDo[0] = c->remPointsLe[0] = c->remPointsRi[0] = 0;
  ASSERT_EQ(removePointsLimit(c), 0);
  EXPECT_EQ(CountState(c, 0, 1), 80);
  EXPECT_EQ(CountState(c, 0, 4), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RemovalLimits,
                         ::testing::Values(LimitCase{0, 0, 0, 0, 0}, LimitCase{0, 0, 0, 3, 18},
                                           LimitCase{0, 0, 2, 0, 26}, LimitCase{1, 0, 0, 0, 36},
                                           LimitCase{0, 4, 0, 0, 8}, LimitCase{1, 0, 0, 3, 46},
                                           LimitCase{1, 1, 1, 1, 79}));

TEST(RemovePointTest, ChebyshevRadiusAndFirstSlotOnly) {
  GridRig rig(256, 256, 1, 1);
  Calib *c = rig.c();
  c->W[0] = c->H[0] = 4;
  ASSERT_EQ(AzzeraPiano(c), 0);
  const double pos[][2] = {{100, 100}, {103, 100}, {150, 150}};
  const int slots[] = {3, 5, 7};
  for (int n = 0; n < 3; ++n) {
    c->X[0][slots[n]] = pos[n][0];
    c->Y[0][slots[n]] = pos[n][1];
    c->flag[0][slots[n]] = 1;
  }
  c->WinW = c->WinH = 15;  // radius (int)(30 * 0.25 + 0.5) = 8: within 7 px
  EXPECT_EQ(RemovePoint(c, 92.4, 100), 0);    // (int)(8.1) = 8: too far
  EXPECT_EQ(RemovePoint(c, 150, 157.6), -1);  // (int)(-7.1) = -7
  EXPECT_EQ(c->flag[0][7], 4);
  EXPECT_EQ(RemovePoint(c, 101.5, 104), -1);  // both near: the first slot goes
  EXPECT_EQ(c->flag[0][3], 4);
  EXPECT_EQ(c->flag[0][5], 1);
  EXPECT_EQ(RemovePoint(c, 101.5, 104), -1);
  EXPECT_EQ(c->flag[0][5], 4);
  EXPECT_EQ(RemovePoint(c, 101.5, 104), 0);
  c->WinW = c->WinH = 2;
  EXPECT_EQ(RemovePoint(c, 150, 150), -2);
}

TEST(AddPointTest, StoresInTheFirstFreeSlotAndNumPuntiCounts) {
  SynthTargetParams sp;
  sp.H = sp.W = 128;
  GridRig rig(128, 128, 1, 2);
  rig.setImage(0, SynthTargetImage(sp, {{40.3, 50.6, sp.peak}, {90.2, 80.9, sp.peak}}));
  Calib *c = rig.c();
  c->W[0] = c->H[0] = c->W[1] = c->H[1] = 3;
  ASSERT_EQ(AzzeraPiano(c), 0);
  c->FlagPos = 4;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  c->flag[0][0] = 1;
  c->flag[1][8] = 1;
  ASSERT_EQ(AddPoint(c, 41, 49), 0);
  EXPECT_EQ(c->flag[0][1], 1);
  EXPECT_NEAR(c->X[0][1], 40.3, 0.05);
  EXPECT_NEAR(c->Y[0][1], 50.6, 0.05);
  ASSERT_EQ(AddPoint(c, 89, 82), 0);
  EXPECT_EQ(c->flag[0][2], 1);
  EXPECT_LT(AddPoint(c, 5, 5), 0);  // no dot there
  EXPECT_EQ(NumPunti(c), 4);
  EXPECT_EQ(c->Npti, 4);
}

}  // namespace
