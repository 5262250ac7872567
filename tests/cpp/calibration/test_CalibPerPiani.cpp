// Calibration with self-positioning planes (procedure 1): two known pinhole
// cameras photograph a target at four positions, only the first of which is
// given; the fit must find the other three poses and the cameras. Also the
// relaxation factor rule, the angle mean across +-180 degrees, the outlier
// rejection and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibCtx.h"
#include "calibration/CalibPerPiani.h"
#include "calibration/Calibrazione.h"
#include "support/synth_camera.h"
#include "support/synth_posed_planes.h"

namespace {

SynthPinhole CameraB() {
  SynthPinhole s;
  s.ang[0] = -12;
  s.ang[1] = -6;
  s.ang[2] = 4;
  s.T[0] = -20;
  s.T[1] = 10;
  s.T[2] = 640;
  s.f = 22;
  s.X0 = 500;
  s.Y0 = 400;
  return s;
}

// Position 0 is the reference; 1..3 tilted by up to 15 degrees and shifted.
const std::vector<PoseVals> kPoses = {{0, 0, 0, 0, 0, 0},
                                      {10, -5, 3, 5, -8, 12},
                                      {-8, 12, -6, -6, 4, -10},
                                      {5, 9, 15, 10, 6, 20}};

// Record of cameras A and B at the given poses (11 x 9 dots, 10 mm pitch),
// procedure 1, model 10, the reduced optimiser settings; starting constants
// only where the model does not fit (x scale, pixel size); poses 1.. zero.
void MakeProc1(CalibHolder &h, const std::vector<PoseVals> &poses, double sigma = 0) {
  const std::vector<SynthPinhole> cams = {SynthPinhole(), CameraB()};
  const int ids[2] = {1, 2};
  ASSERT_EQ(0, SetUpRecord(h.get(), ids, 2, static_cast<int>(poses.size()), 10, 1));
  ASSERT_EQ(0, FillPosedPlanes(h.get(), 11, 9, poses, {cams[0].Row(), cams[1].Row()},
                               TsaiHeiMatRot, sigma, 7));
  for (int c = 0; c < 2; ++c) {
    for (int k = 0; k < 2 * h->NumCostCalib_All; ++k) h->cost[c][k] = 0;
    h->cost[c][1] = 1;
    h->cost[c][17] = 1;
    h->cost[c][18] = cams[c].pix;
  }
  for (size_t i = 0; i < 6 * poses.size(); ++i) h->costPlanes[i] = i < 6 ? poses[0][i] : 0;
  h->ParOpt.NItPowell = 200;
  h->ParOpt.NCicliEst = 3;
  h->ParOpt.NCicliInt = 5;
  h->ParOpt.TolMin = 1e-12;
}

bool AllFinite(const double *v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

TEST(PlaneSelfPositioning, NoiseFreeRecoversPosesAndCameras) {
  CalibHolder h;
  MakeProc1(h, kPoses);
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_LT(h->Errrms, 1e-3);
  for (int j = 0; j < 4; ++j)
    for (int v = 0; v < 6; ++v)
      EXPECT_NEAR(h->costPlanes[6 * j + v], kPoses[j][v], 1e-3) << "position " << j << " value " << v;
  const std::vector<double> truth[2] = {SynthPinhole().Row(), CameraB().Row()};
  for (int c = 0; c < 2; ++c)
    for (int k : {2, 3, 4, 5, 6, 7, 8, 9, 10})
      EXPECT_NEAR(h->cost[c][k], truth[c][k], 1e-4 * (1 + std::fabs(truth[c][k])))
          << "camera " << c << " constant " << k;
}

// With Gaussian noise of 0.1 px on each image coordinate the distance RMS of
// the fit is 0.1 sqrt(2), less the few degrees of freedom the fit absorbs.
TEST(PlaneSelfPositioning, NoisyDotsGiveTheNoiseLevel) {
  CalibHolder h;
  MakeProc1(h, kPoses, 0.1);
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(0, Stat(h.get(), 0));
  const double want = 0.1 * std::sqrt(2.0);
  EXPECT_NEAR(h->Errrms, want, 0.1 * want);
  for (int j = 1; j < 4; ++j)
    for (int v = 0; v < 6; ++v) EXPECT_NEAR(h->costPlanes[6 * j + v], kPoses[j][v], 0.1);
}

// Starts that Zhang's method cannot give: the calibration ends with -2986,
// cameras and poses as they were, nothing non-finite.
TEST(PlaneSelfPositioning, RefusedStartsLeaveEverythingUntouched) {
  const std::vector<std::vector<PoseVals>> sets = {
      {kPoses[0], kPoses[1]},                                                    // two positions
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 10}, {0, 0, 0, 3, 2, -10}, {0, 0, 0, 0, 0, 20}},  // parallel
  };
  for (const auto &poses : sets) {
    SCOPED_TRACE(poses.size());
    CalibHolder h;
    MakeProc1(h, poses);
    const int nc = 2 * h->NumCostCalib_All;
    std::vector<double> cost0(h->cost[0], h->cost[0] + nc), cost1(h->cost[1], h->cost[1] + nc);
    std::vector<double> planes0(h->costPlanes, h->costPlanes + 6 * poses.size());
    EXPECT_EQ(CAL_ERR_PLANES_START, calibrazione(h.get(), nullptr, nullptr));
    // The derived constants (rotation matrix) may be completed; the stored
    // ones are as they were.
    for (int k = 0; k < 19; ++k) {
      EXPECT_EQ(h->cost[0][k], cost0[k]) << k;
      EXPECT_EQ(h->cost[1][k], cost1[k]) << k;
    }
    for (size_t i = 0; i < planes0.size(); ++i) EXPECT_EQ(h->costPlanes[i], planes0[i]);
    EXPECT_TRUE(AllFinite(h->cost[0], h->NumCostCalib_All));
  }
}

// A user stop is no failure: 0, and the constants reached (the poses of
// Zhang's start, already close to the truth) stay.
TEST(PlaneSelfPositioning, UserStopKeepsTheConstantsReached) {
  CalibHolder h;
  MakeProc1(h, kPoses);
  h->ParOpt.DtOut = -1;  // every progress line goes out
  int calls = 0;
  auto cb = [](int, char *, void *arg, void *) -> int {
    ++*static_cast<int *>(arg);
    return -1;
  };
  ASSERT_EQ(0, calibrazione(h.get(), cb, &calls));
  EXPECT_GE(calls, 1);
  for (int j = 1; j < 4; ++j)
    for (int v = 0; v < 6; ++v) EXPECT_NEAR(h->costPlanes[6 * j + v], kPoses[j][v], 0.05);
  for (int c = 0; c < 2; ++c) {
    EXPECT_TRUE(AllFinite(h->cost[c], h->NumCostCalib_All));
    EXPECT_NE(h->cost[c][8], 0.0);  // the cameras were started
  }
}

// The final joint fit of cameras and poses only polishes: with no
// iterations allowed for it, the alternation of camera fits and single-plane
// pose fits must already reach (within 5 %) the error of the run with them.
// A single-plane fit that looked at the wrong position's dots would leave
// the poses where Zhang's start put them and stall well above.
TEST(PlaneSelfPositioning, AlternationAloneReachesTheJointFitError) {
  double errrms[2] = {0, 0};
  for (int withFinal = 0; withFinal < 2; ++withFinal) {
    CalibHolder h;
    MakeProc1(h, kPoses, 0.3);
    h->ParOpt.NItPowell = withFinal ? 200 : 0;
    ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
    ASSERT_EQ(0, Stat(h.get(), 0));
    errrms[withFinal] = h->Errrms;
  }
  const double noise = 0.3 * std::sqrt(2.0);
  EXPECT_NEAR(errrms[1], noise, 0.1 * noise);  // the joint fit reaches the noise
  EXPECT_NEAR(errrms[0], errrms[1], 0.05 * errrms[1]);
}

// Procedure 0 with the pose refit: the cameras are fitted on the target
// points as given, then the pose of every position is fitted with the
// cameras fixed. Five positions 5 mm apart, the fourth truly tilted by 1
// degree about its own origin: its refitted pose shows that tilt against
// the others, every position's own pose (not left at its start).
TEST(PoseRefit, ProcedureZeroFindsTheTiltOfOnePosition) {
  const std::vector<double> zs = {-10, -5, 0, 5, 10};
  std::vector<PoseVals> truth;
  for (double z : zs) truth.push_back({0, 0, 0, 0, 0, z});
  truth[3][0] = 1.0;
  CalibHolder h;
  const int ids[1] = {1};
  ASSERT_EQ(0, SetUpRecord(h.get(), ids, 1, static_cast<int>(zs.size()), 10, 0x2000));
  const SynthPinhole cam;
  ASSERT_EQ(0, FillPosedPlanes(h.get(), 11, 9, truth, {cam.Row()}, TsaiHeiMatRot));
  for (size_t p = 0; p < zs.size(); ++p) h->z[p] = zs[p];  // the target points as given
  h->cost[0][17] = 1;
  h->cost[0][18] = cam.pix;
  for (int i = 0; i < 6 * static_cast<int>(zs.size()); ++i) h->costPlanes[i] = 7;
  h->ParOpt.TolMin = 1e-12;
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  double others = 0;
  for (int j : {0, 1, 2, 4}) others += h->costPlanes[6 * j] / 4;
  EXPECT_NEAR(h->costPlanes[6 * 3] - others, 1.0, 0.1);
  for (int j : {0, 1, 2, 4}) EXPECT_NEAR(h->costPlanes[6 * j], others, 0.1) << "position " << j;
  for (size_t j = 0; j < zs.size(); ++j) EXPECT_NEAR(h->costPlanes[6 * j + 5], zs[j], 0.5) << j;
}

struct OmegaCase {
  double deltae, dA, tA, omega, want;
};
void PrintTo(const OmegaCase &c, std::ostream *os) {
  *os << "deltae " << c.deltae << " dA " << c.dA << " tA " << c.tA << " omega " << c.omega;
}
class ScegliOmegaTable : public ::testing::TestWithParam<OmegaCase> {};
TEST_P(ScegliOmegaTable, NextFactor) {
  const OmegaCase &c = GetParam();
  EXPECT_NEAR(ScegliOmega(c.deltae, c.dA, c.tA, c.omega), c.want, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Rules, ScegliOmegaTable,
                         ::testing::Values(OmegaCase{0.05, 0.3, 0.8, 0.8, 0.8},    // small gain
                                           OmegaCase{0.05, 0.3, 0.8, 0.0, 0.01},   // restart
                                           OmegaCase{-0.2, 0.3, 0.8, 0.8, 0.0},    // much worse
                                           OmegaCase{-0.1, 0.3, 0.8, 0.8, 0.56},   // a bit worse
                                           OmegaCase{0.5, 0.3, 0.8, 0.6, 0.37},    // large gain
                                           OmegaCase{0.3, 0.3, 0.8, 0.1, 0.0}));   // clipped at 0

// Relaxation amplifies each pose change by omega, except jumps of 100
// (degrees or mm) or more, which are kept as they are.
TEST(PlaneSelfPositioning, RelaxationLeavesLargeJumps) {
  const double old[6] = {0, 10, -5, 0, 50, 200};
  double pose[6] = {1, 10, -105, 99.5, -50, 20};
  RelaxPose(pose, old, 0.5);
  const double want[6] = {1.5, 10, -105, 149.25, -50, 20};
  for (int v = 0; v < 6; ++v) EXPECT_DOUBLE_EQ(pose[v], want[v]) << v;
}

// Angle means across the +-180 degree wrap, and unchanged away from it.
TEST(PlaneSelfPositioning, AngleMeanAcrossTheWrap) {
  const double d = 3.141592653589793 / 180;
  struct {
    std::vector<double> deg;
    double want;
  } cases[] = {{{10, 20}, 15}, {{-30, -10, 10}, -10}, {{179, -179}, 180}, {{-178, 176}, 179},
               {{170, -170, 180}, 180}, {{5}, 5}};
  for (const auto &c : cases) {
    std::vector<double> r;
    for (double a : c.deg) r.push_back(a * d);
    const double m = MeanAngleUnwrapped(r.data(), static_cast<int>(r.size())) / d;
    // 180 and -180 are the same angle.
    EXPECT_NEAR(std::remainder(m - c.want, 360.0), 0, 1e-9) << c.deg[0];
  }
}

// One dot displaced by 20 px among exact ones is dropped; the vectors and the
// prefix counts are compacted in order.
TEST(PlaneSelfPositioning, ScartaPuntiDropsTheOutlier) {
  CalibHolder h;
  const SynthPinhole cam;
  const int ids[1] = {1};
  ASSERT_EQ(0, SetUpRecord(h.get(), ids, 1, 3, 10, 1));
  const std::vector<PoseVals> poses(kPoses.begin(), kPoses.begin() + 3);
  ASSERT_EQ(0, FillPosedPlanes(h.get(), 11, 9, poses, {cam.Row()}, TsaiHeiMatRot));
  const int bad = 40;  // slot of plane 1
  h->X[1][bad] += 20;
  ASSERT_EQ(0, CopiaInVect(h.get()));
  ASSERT_EQ(297, h->Npti);
  for (int i = 0; i < 18; ++i) h->costPlanes[i] = poses[i / 6][i % 6];
  std::vector<double> row = cam.Row();
  double *cost[1] = {row.data()};
  const std::vector<double> xBefore(h->xVect, h->xVect + 297), XBefore(h->XVect, h->XVect + 297);

  memset(&CS, 0, sizeof CS);
  CS.nCam = 1;
  CS.nPiani = 3;
  CS.nPianiTot = 3;
  CS.nCost = h->NumCostCalib_All;
  CS.nPointsPlane = h->nPointsPlane;
  CS.costPlanes = h->costPlanes;
  CS.mapFun = TsaiHeiMatRot;
  CS.flagCal = 10;
  FunInitCostMappFunction(10, &CS.initCost);
  CS.x = h->xVect;
  CS.y = h->yVect;
  CS.z = h->zVect;
  CS.X = h->XVect;
  CS.Y = h->YVect;
  ASSERT_EQ(0, CalibCtxAlloc(CS.nCost + 18, 297, 3));
  EXPECT_EQ(1, ScartaPunti(cost));
  CalibCtxFree();
  const int drop = 99 + bad;  // flattened index of the displaced dot
  EXPECT_EQ(h->nPointsPlane[1], 99);
  EXPECT_EQ(h->nPointsPlane[2], 197);
  EXPECT_EQ(h->nPointsPlane[3], 296);
  for (int i = 0; i < 296; ++i) {
    const int from = i < drop ? i : i + 1;
    ASSERT_EQ(h->xVect[i], xBefore[from]) << i;
    ASSERT_EQ(h->XVect[i], XBefore[from]) << i;
  }
}
