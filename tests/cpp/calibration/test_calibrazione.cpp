// The calibration entry on exact synthetic dots of known cameras: procedure 0
// recovers every constant; the refusals; the user's stop; thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibCtx.h"
#include "calibration/Calibrazione.h"
#include "support/faulty_fit_model.h"
#include "support/synth_camera.h"

namespace {

// A record of ncam cameras at the positions zs, model flagCal, procedure
// tipoCal, filled with the exact dots of the given cameras (W x W grid).
void MakeRecord(CalibHolder &h, const std::vector<SynthPinhole> &cams,
                const std::vector<double> &zs, int flagCal, long tipoCal, int W = 15) {
  std::vector<int> ids;
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < cams.size(); ++i) {
    ids.push_back(static_cast<int>(i) + 1);
    rows.push_back(cams[i].Row());
  }
  ASSERT_EQ(0, SetUpRecord(h.get(), ids.data(), static_cast<int>(cams.size()),
                           static_cast<int>(zs.size()), flagCal, tipoCal));
  ASSERT_EQ(0, FillExactPlanes(h.get(), W, W, zs, rows));
  // Starting constants: only what the model does not fit (x scale, pixel).
  for (int c = 0; c < h->NCam; ++c) {
    h->cost[c][17] = 1.0;
    h->cost[c][18] = cams[c].pix;
  }
}

// Every constant 1..16 of the fit against the truth: relative 1e-5, or
// absolute 1e-5 where the true value is 0.
void ExpectConstants(const double *got, const std::vector<double> &truth, double tol) {
  for (int i = 1; i <= 16; ++i) {
    if (truth[i] == 0)
      EXPECT_NEAR(got[i], 0.0, tol) << "constant " << i;
    else
      EXPECT_NEAR(got[i] / truth[i], 1.0, tol) << "constant " << i;
  }
}

}  // namespace

TEST(Calibrazione, ExactDotsOfDistortedCameraOnThreePositions) {
  CalibHolder h;
  const SynthPinhole cam = DistortedCamera();
  MakeRecord(h, {cam}, {-5, 0, 5}, 14, 0);
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_EQ(3 * 15 * 15, h->Npti);
  EXPECT_LT(h->Errrms, 1e-4);
  ExpectConstants(h->cost[0], cam.Row(), 1e-5);
}

namespace {

SynthPinhole SecondCamera() {
  SynthPinhole s = DistortedCamera();
  s.ang[0] = -20;
  s.ang[1] = 10;
  s.ang[2] = 2;
  s.T[0] = -30;
  s.T[2] = 650;
  s.f = 20;
  s.X0 = 500;
  s.Y0 = 390;
  s.k1 = -8e-5;
  return s;
}

// Deterministic sub-pixel noise on every measured dot, so that the optimum is
// not the exact camera and rounding differences would show.
void AddNoise(Calib *c, double amp) {
  for (int p = 0; p < c->Numpiani; ++p)
    for (int k = 0; k < c->DimMat; ++k) {
      c->X[p][k] += amp * std::sin(1.7 * k + 0.3 * p);
      c->Y[p][k] += amp * std::cos(2.3 * k + 0.1 * p);
    }
}

struct Msg {
  int code;
  std::string text;
};
std::vector<Msg> gMsgs;
int gStopAfter = -1;  // answer -1 once this many messages have arrived
int RecordMsg(int code, char *text, void *, void *) {
  gMsgs.push_back({code, text});
  return (gStopAfter >= 0 && static_cast<int>(gMsgs.size()) > gStopAfter) ? -1 : 0;
}

}  // namespace

TEST(Calibrazione, TwoCamerasUnderProcedureZeroGetTheirOwnConstants) {
  CalibHolder h;
  const SynthPinhole a = DistortedCamera(), b = SecondCamera();
  MakeRecord(h, {a, b}, {-5, 0, 5}, 14, 0);
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ExpectConstants(h->cost[0], a.Row(), 1e-5);
  ExpectConstants(h->cost[1], b.Row(), 1e-5);
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_LT(h->Errrms, 1e-4);
}

TEST(Calibrazione, OneAndEightThreadsAgree) {
  std::vector<double> res[2];
  const int saved = omp_get_max_threads();
  for (int t = 0; t < 2; ++t) {
    omp_set_num_threads(t == 0 ? 1 : 8);
    CalibHolder h;
    // 3 x 19 x 19 dots: enough for the parallel loops to run in parallel.
    MakeRecord(h, {DistortedCamera()}, {-5, 0, 5}, 12, 0, 19);
    AddNoise(h.get(), 0.2);
    // A step tolerance that ends the fit soon after convergence: the default
    // (1e-20) runs to the iteration limit, which costs seconds on a loaded
    // machine with 8 threads and shows nothing more.
    h->ParOpt.TolMin = 1e-14;
    ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
    res[t].assign(h->cost[0], h->cost[0] + 17);
  }
  omp_set_num_threads(saved);
  for (int i = 1; i <= 16; ++i)
    EXPECT_NEAR(res[0][i], res[1][i], 1e-10 * (1 + std::fabs(res[0][i]))) << i;
}

// Refusals leave the constants as they were: nothing half fitted, no NaN.
TEST(Calibrazione, RefusedCamerasKeepTheirConstants) {
  struct Case {
    const char *what;
    int expected;
  };
  const Case cases[] = {{"camera 1 keeps 7 dots (FlagCal 14 needs 8)", CAL_ERR_TOO_FEW_POINTS},
                        {"camera 1 without dots", CAL_ERR_TOO_FEW_POINTS},
                        {"one position: every dot on one plane", CAL_ERR_COPLANAR}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].what);
    CalibHolder h;
    if (i < 2) {
      MakeRecord(h, {DistortedCamera(), SecondCamera()}, {-5, 0, 5}, 14, 0, 5);
      int keep = i == 0 ? 7 : 0;
      for (int p = 3; p < 6; ++p)
        for (int k = 0; k < h->DimMat; ++k)
          if (h->flag[p][k] == 1 && keep-- <= 0) h->flag[p][k] = 0;
    } else {
      MakeRecord(h, {DistortedCamera()}, {3}, 14, 0, 5);
    }
    for (int c = 0; c < h->NCam; ++c) h->cost[c][8] = 17.0;  // a start value to keep
    const std::vector<double> before(h->cost[0], h->cost[0] + 28);
    EXPECT_EQ(cases[i].expected, calibrazione(h.get(), nullptr, nullptr));
    for (int c = 0; c < h->NCam; ++c)
      for (int k = 1; k < 19; ++k) ASSERT_TRUE(std::isfinite(h->cost[c][k])) << c << " " << k;
    for (int k = 1; k < 19; ++k) EXPECT_EQ(before[k], h->cost[0][k]) << k;
  }
}

// A user Stop from the progress callback ends the fit without an error and
// keeps the constants reached so far.
TEST(Calibrazione, UserStopReturnsZeroAndKeepsConstantsReached) {
  CalibHolder h;
  MakeRecord(h, {DistortedCamera()}, {-5, 0, 5}, 14, 0, 9);
  h->ParOpt.DtOut = 0;  // every iteration reports
  gMsgs.clear();
  gStopAfter = 1;  // the first iteration line is answered with Stop
  EXPECT_EQ(0, calibrazione(h.get(), RecordMsg, nullptr));
  gStopAfter = -1;
  ASSERT_FALSE(gMsgs.empty());
  EXPECT_EQ(0, gMsgs[0].code);
  EXPECT_EQ(0u, gMsgs[0].text.rfind("*** It=", 0)) << gMsgs[0].text;
  // Reached, not finished: a DLT start refined by at most one iteration.
  for (int k = 1; k < 19; ++k) ASSERT_TRUE(std::isfinite(h->cost[0][k]));
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_GT(h->Errrms, 1e-4);
  EXPECT_LT(h->Errrms, 5.0);
  EXPECT_NEAR(h->cost[0][8], 25.0, 0.5);
}

// Each pinhole model on exact dots of a camera that has exactly the terms the
// model fits (the others 0): procedure 0 recovers them all.
struct ModelCase {
  int flagCal;
  double tol;
};
void PrintTo(const ModelCase &c, std::ostream *os) { *os << "flagCal " << c.flagCal; }
class PinholeModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PinholeModels, ExactDotsGiveTheCamera) {
  const ModelCase m = GetParam();
  SynthPinhole cam = DistortedCamera();
  if (m.flagCal < 14) cam.p2 = 0;
  if (m.flagCal < 13) cam.p1 = 0;
  if (m.flagCal < 12) cam.k2 = 0;
  if (m.flagCal < 11) cam.k1 = 0;
  CalibHolder h;
  MakeRecord(h, {cam}, {-5, 0, 5}, m.flagCal, 0);
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_LT(h->Errrms, 1e-6);
  ExpectConstants(h->cost[0], cam.Row(), m.tol);
}
INSTANTIATE_TEST_SUITE_P(Calibrazione, PinholeModels,
                         ::testing::Values(ModelCase{10, 1e-6}, ModelCase{11, 1e-6},
                                           ModelCase{12, 1e-6}, ModelCase{13, 1e-6},
                                           ModelCase{14, 1e-5}),
                         [](const ::testing::TestParamInfo<ModelCase> &i) {
                           return "FlagCal" + std::to_string(i.param.flagCal);
                         });

TEST(Calibrazione, NoMemoryForTheFitLeavesTheConstants) {
  CalibHolder h;
  MakeRecord(h, {DistortedCamera()}, {-5, 0, 5}, 14, 0, 5);
  h->cost[0][8] = 17;
  const std::vector<double> before(h->cost[0], h->cost[0] + 19);
  CalibCtxFailAlloc_ForTest(true);
  const int r = calibrazione(h.get(), nullptr, nullptr);
  CalibCtxFailAlloc_ForTest(false);
  EXPECT_EQ(CAL_ERR_MEMORY, r);
  for (int k = 1; k < 19; ++k) EXPECT_EQ(before[k], h->cost[0][k]) << k;
}

// ---- failures of the fit against the user's stop

// Procedure 0 fails as a whole when a camera's fit meets NaN (at the start,
// in the finite-difference Jacobian, after some accepted steps): the new
// code, and every camera keeps its starting constants, also the second one
// whose fit never ran. A stop asked through the callback is no failure: 0,
// with the constants reached. Procedure 2 (the pose of position 0 with the
// cameras fixed) reports the same way.
TEST(Calibrazione, NonFiniteFitFailsAndIsToldFromAUserStop) {
  struct Case {
    const char *name;
    long tipoCal;
    int faultCam, first, last;  // evaluations of the fit that give NaN
    bool userStop;
    int expected;
  };
  // Procedure 0, FlagCal 14: 15 free constants, so evaluations 2..16 are
  // the Jacobian's columns and the trials follow. Procedure 2: 6 free.
  const Case cases[] = {
      {"proc0_runs", 0, -2, 0, 0, false, 0},
      {"proc0_nan_at_start", 0, 0, 1, 0, false, CAL_ERR_NONFINITE},
      {"proc0_nan_in_jacobian", 0, 0, 2, 16, false, CAL_ERR_NONFINITE},
      {"proc0_nan_after_some_steps", 0, 0, 40, 0, false, CAL_ERR_NONFINITE},
      {"proc0_second_camera_nan_after_some_steps", 0, 1, 40, 0, false, CAL_ERR_NONFINITE},
      {"proc0_user_stop", 0, -2, 0, 0, true, 0},
      {"proc2_nan_at_start", 2, -2, 1, 0, false, CAL_ERR_NONFINITE},
      {"proc2_nan_in_jacobian", 2, -2, 2, 7, false, CAL_ERR_NONFINITE},
      {"proc2_user_stop", 2, -2, 0, 0, true, 0},
  };
  const SynthPinhole a = DistortedCamera(), b = SecondCamera();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CalibHolder h;
    MakeRecord(h, {a, b}, {-5, 0, 5}, 14, c.tipoCal, 7);
    if (c.tipoCal == 2) {  // the cameras are known, the pose is fitted
      const std::vector<double> ra = a.Row(), rb = b.Row();
      memcpy(h->cost[0], ra.data(), 28 * sizeof(double));
      memcpy(h->cost[1], rb.data(), 28 * sizeof(double));
      for (int v = 0; v < 6; ++v) h->costPlanes[v] = v == 2 ? 0.5 : 0.0;
    } else {
      for (int cam = 0; cam < 2; ++cam) h->cost[cam][8] = 17.0;  // a start value to keep
    }
    std::vector<std::vector<double>> before;
    for (int cam = 0; cam < 2; ++cam) before.emplace_back(h->cost[cam], h->cost[cam] + 28);
    gFitFault = FitFault();
    gFitFault.real = h->mapFun;
    gFitFault.cam = c.faultCam;
    gFitFault.first = c.first;
    gFitFault.last = c.last;
    h->mapFun = FaultyFitModel;
    h->ParOpt.DtOut = 0;  // every iteration reports
    gMsgs.clear();
    gStopAfter = c.userStop ? 1 : -1;
    const int r = calibrazione(h.get(), RecordMsg, nullptr);
    gStopAfter = -1;
    gFitFault = FitFault();
    EXPECT_EQ(c.expected, r);
    for (int cam = 0; cam < 2; ++cam)
      for (int k = 1; k < 19; ++k) ASSERT_TRUE(std::isfinite(h->cost[cam][k])) << cam << " " << k;
    if (c.expected == CAL_ERR_NONFINITE && c.tipoCal == 0) {
      for (int cam = 0; cam < 2; ++cam)
        for (int k = 1; k < 19; ++k) EXPECT_EQ(before[cam][k], h->cost[cam][k]) << cam << " " << k;
    }
    if (c.name == std::string("proc0_runs")) {
      ExpectConstants(h->cost[0], a.Row(), 1e-5);
      ExpectConstants(h->cost[1], b.Row(), 1e-5);
    }
    if (c.userStop && c.tipoCal == 0) {
      // Stopped in camera 0's fit: the rest keep theirs, and say so by 0.
      EXPECT_NE(before[0][8], h->cost[0][8]);
      EXPECT_EQ(before[1][8], h->cost[1][8]);
    }
  }
}
