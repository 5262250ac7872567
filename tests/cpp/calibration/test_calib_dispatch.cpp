// Dispatch of calibrazione on procedure, model and target type (with the
// procedure drivers replaced by recorders), flattening, the progress gate and
// the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibCtx.h"
#include "calibration/Calibrazione.h"
#include "support/synth_camera.h"

namespace {

// What the recording drivers saw, and what they answer.
struct DriverLog {
  std::vector<std::string> calls;
  std::vector<int> arg;    // one argument of interest per call
  int answer = 0;          // their result
  bool userStop = false;   // answer as if the user had stopped the fit
} gLog;

std::vector<double *> gRows;  // constant rows given to the polynomial driver

int Answer() {
  if (gLog.userStop) CS.esitoOut = -1;
  return gLog.answer;
}
int RecCylA(double **, ParOpt *, int fPl, int fPh, int pCyl, double *) {
  gLog.calls.push_back("cylA");
  gLog.arg.push_back(fPl * 100 + fPh * 10 + pCyl);
  return Answer();
}
int RecSelf(double **, ParOpt *, int flags, double *) {
  gLog.calls.push_back("selfCal");
  gLog.arg.push_back(flags);
  return Answer();
}
int RecPerPiani(double **, double *, ParOpt *) {
  gLog.calls.push_back("perPiani");
  gLog.arg.push_back(0);
  return Answer();
}
double RecSolo(int j, double *, fptrOptimHook, double) {
  gLog.calls.push_back("soloPiano");
  gLog.arg.push_back(j);
  return Answer() < 0 ? -1.0 : 0.0;
}
int RecPol(double *, double *, double *, double *, double *, int n, double *cost, int, int,
           ParOpt *, fptrMapp, fptrCalibMsg, void *) {
  gLog.calls.push_back("polRat");
  gLog.arg.push_back(n);
  gRows.push_back(cost);
  return Answer();
}
const CalibDrivers kRecorders = {RecCylA, RecSelf, RecPerPiani, RecSolo, RecPol};

struct DriverSeam {
  DriverSeam() {
    gLog = DriverLog();
    CalibSetDrivers_ForTest(&kRecorders);
  }
  ~DriverSeam() { CalibSetDrivers_ForTest(nullptr); }
};

struct DispatchCase {
  const char *name;
  long tipoCal;
  int flagCal;
  int tipoTarget;
  int answer;       // the recorders' result
  bool userStop;
  int expected;     // calibrazione's result
  const char *calls;  // drivers reached, comma separated; "fit" = per-camera pinhole fit
};

std::ostream &operator<<(std::ostream &o, const DispatchCase &c) { return o << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, ReachesItsDriverOrRefuses) {
  const DispatchCase &t = GetParam();
  DriverSeam seam;
  gLog.answer = t.answer;
  gLog.userStop = t.userStop;
  CalibHolder h;
  const int cams[2] = {1, 2};
  const int flagForRecord = (t.flagCal >= 10 && t.flagCal <= 14) || t.flagCal == 44 ||
                                    t.flagCal == 45 || t.flagCal == 30 || t.flagCal == 1
                                ? t.flagCal
                                : 14;
  h->NumCostCalib = 30;  // the polynomial models take their count from the caller
  ASSERT_EQ(0, SetUpRecord(h.get(), cams, 2, 3, flagForRecord, t.tipoCal));
  const SynthPinhole a = DistortedCamera();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 0, 5}, {a.Row(), a.Row()}));
  h->FlagCal = t.flagCal;
  h->TipoTarget = t.tipoTarget;
  for (int c = 0; c < 2; ++c) {
    h->cost[c][17] = 1;
    h->cost[c][18] = 0.01;
  }
  h->Npti = -7;
  // Starting poses a failed procedure 0 must hand back: its refit zeroes
  // them first.
  std::vector<double> poses(6 * h->Numpiani);
  for (size_t i = 0; i < poses.size(); ++i) poses[i] = 0.25 * static_cast<double>(i);
  memcpy(h->costPlanes, poses.data(), sizeof(double) * poses.size());
  EXPECT_EQ(t.expected, calibrazione(h.get(), nullptr, nullptr));
  if ((t.tipoCal & 0xF) == 0 && (t.tipoCal & 0x2000) && t.expected != 0) {
    for (size_t i = 0; i < poses.size(); ++i) EXPECT_EQ(poses[i], h->costPlanes[i]) << i;
  }
  std::string calls;
  for (const std::string &s : gLog.calls) calls += (calls.empty() ? "" : ",") + s;
  if (std::string(t.calls) == "fit") {
    EXPECT_EQ("", calls);
    EXPECT_NEAR(h->cost[0][8], a.f, 1e-6);  // the pinhole fit ran for both cameras
    EXPECT_NEAR(h->cost[1][8], a.f, 1e-6);
  } else {
    EXPECT_EQ(t.calls, calls);
  }
  if (t.expected == -3018) {
    EXPECT_EQ(-7, h->Npti);  // refused before flattening
  }
}

const DispatchCase kDispatch[] = {
    {"plane_fit_needs_pinhole", 1, 30, 0, 0, false, -3018, ""},
    {"rational_needs_target_type", 0, 2, -1, 0, false, -2996, ""},
    {"spline_has_no_fit", 0, 100, 0, 0, false, -2996, ""},
    {"non_model_17", 0, 17, 0, 0, false, CAL_ERR_UNKNOWN_MODEL, ""},
    {"non_model_39", 0, 39, 0, 0, false, CAL_ERR_UNKNOWN_MODEL, ""},
    {"cylinder_procedure_pinhole_model", 3, 14, 0, 0, false, CAL_ERR_NEEDS_CYLINDER, ""},
    {"selfcal_pinhole_model", 10, 12, 0, 0, false, CAL_ERR_NEEDS_CYLINDER, ""},
    {"cylinder_44", 3, 44, 0, 0, false, 0, "cylA"},
    {"cylinder_45_bits", 3 | (5 << 4) | 0x1000 | 0x2000, 45, 0, 0, false, 0, "cylA"},
    {"selfcal", 10, 30, 0, 0, false, 0, "selfCal"},
    {"planes", 1, 12, 0, 0, false, 0, "perPiani"},
    {"poses_only", 2, 14, 0, 0, false, 0, "soloPiano"},
    {"poses_only_stop", 2, 14, 0, -1, true, 0, "soloPiano"},
    {"poses_only_failure", 2, 14, 0, -1, false, CAL_ERR_NONFINITE, "soloPiano"},
    {"polynomial_per_camera", 0, 1, 0, 0, false, 0, "polRat,polRat"},
    {"procedure_0", 0, 14, 0, 0, false, 0, "fit"},
    {"procedure_5_runs_as_0", 5, 14, 0, 0, false, 0, "fit"},
    {"procedure_0_refits_poses", 0x2000, 14, 0, 0, false, 0, "soloPiano,soloPiano,soloPiano"},
    {"procedure_0_pose_refit_stop", 0x2000, 14, 0, -1, true, 0, "soloPiano"},
    {"procedure_0_pose_refit_failure", 0x2000, 14, 0, -1, false, CAL_ERR_NONFINITE,
     "soloPiano"},
    {"user_stop_is_no_error", 1, 12, 0, -1, true, 0, "perPiani"},
    {"memory_failure", 1, 12, 0, -1, false, CAL_ERR_MEMORY, "perPiani"},
    {"planes_start_failure", 1, 12, 0, CAL_ERR_PLANES_START, false, CAL_ERR_PLANES_START,
     "perPiani"},
    {"polynomial_stop_keeps_first", 0, 1, 0, -1, true, 0, "polRat"},
    {"polynomial_memory", 0, 1, 0, -1, false, CAL_ERR_MEMORY, "polRat"},
    // Each driver slot's own codes arrive as they are, the last of the
    // calibration range (non-finite) too; the first failing camera ends the
    // polynomial models.
    {"planes_nonfinite", 1, 12, 0, CAL_ERR_NONFINITE, false, CAL_ERR_NONFINITE, "perPiani"},
    {"cylinder_nonfinite", 3, 44, 0, CAL_ERR_NONFINITE, false, CAL_ERR_NONFINITE, "cylA"},
    {"selfcal_nonfinite", 10, 30, 0, CAL_ERR_NONFINITE, false, CAL_ERR_NONFINITE, "selfCal"},
    {"polynomial_nonfinite", 0, 1, 0, CAL_ERR_NONFINITE, false, CAL_ERR_NONFINITE, "polRat"},
    {"rational_nonfinite", 0, 2, 0, CAL_ERR_NONFINITE, false, CAL_ERR_NONFINITE, "polRat"},
    {"polynomial_too_few", 0, 1, 0, CAL_ERR_TOO_FEW_POINTS, false, CAL_ERR_TOO_FEW_POINTS,
     "polRat"},
    {"cylinder_fails_past_the_range", 3, 44, 0, -2984, false, CAL_ERR_MEMORY, "cylA"},
};
INSTANTIATE_TEST_SUITE_P(Calibrazione, Dispatch, ::testing::ValuesIn(kDispatch),
                         [](const ::testing::TestParamInfo<DispatchCase> &i) {
                           return std::string(i.param.name);
                         });

TEST(Dispatch, DriverArgumentsAndCameraRows) {
  DriverSeam seam;
  CalibHolder h;
  const int cams[2] = {1, 2};
  ASSERT_EQ(0, SetUpRecord(h.get(), cams, 2, 2, 45, 3 | (5 << 4) | 0x2000));
  const SynthPinhole a = DistortedCamera();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 5}, {a.Row(), a.Row()}));
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  ASSERT_EQ(1u, gLog.arg.size());
  EXPECT_EQ(100 + 0 + 5, gLog.arg[0]);  // F_Pl 1, F_Ph 0, P_Cyl 5

  // Polynomial models: one call per camera with that camera's dots and row.
  gLog = DriverLog();
  CalibHolder p;
  p->NumCostCalib = 30;
  ASSERT_EQ(0, SetUpRecord(p.get(), cams, 2, 2, 1, 0));
  ASSERT_EQ(0, FillExactPlanes(p.get(), 5, 5, {-5, 5}, {a.Row(), a.Row()}));
  p->flag[3][0] = 4;  // camera 1 loses one dot
  gRows.clear();
  ASSERT_EQ(0, calibrazione(p.get(), nullptr, nullptr));
  ASSERT_EQ(2u, gLog.arg.size());
  EXPECT_EQ(50, gLog.arg[0]);
  EXPECT_EQ(49, gLog.arg[1]);
  ASSERT_EQ(2u, gRows.size());
  EXPECT_EQ(p->cost[0], gRows[0]);
  EXPECT_EQ(p->cost[1], gRows[1]);

  // Self-calibration gets the driver flags of the calibration entry.
  gLog = DriverLog();
  p->FlagCal = 30;
  p->TipoCal = 10;
  InitMappFunction(30, &p->mapFun, &p->NumCostCalib, &p->NumCostCalib_All);
  ASSERT_EQ(0, AllocaCalibPos(p.get()));
  ASSERT_EQ(0, FillExactPlanes(p.get(), 5, 5, {-5, 5}, {a.Row(), a.Row()}));
  ASSERT_EQ(0, calibrazione(p.get(), nullptr, nullptr));
  ASSERT_EQ(1u, gLog.arg.size());
  EXPECT_EQ(0x23, gLog.arg[0]);
}

// ---- non-finite inputs refused before the fit

// Where a non-finite value is written: a used dot's world point (its grid x
// or its plane's z), its image point, the origin shift of its plane (finite
// parts whose product is not), a dot the user removed, or a pose value.
enum Spot { kWorldX, kPlaneZ, kImageY, kShift, kRemovedDot, kPose0, kPoseLast };

struct NonFiniteCase {
  std::string name;
  long tipoCal;
  int flagCal;
  Spot spot;
  double value;
  bool refused;     // -2985 before any driver; else the procedure runs
  std::string detail;  // the text after the code's own, when refused
};
std::ostream &operator<<(std::ostream &o, const NonFiniteCase &c) { return o << c.name; }

// Two cameras, three positions, 5 x 5 dots; the value goes to camera 1's
// second position (plane 4), slot 7, or into pose 0 / pose 2.
std::vector<NonFiniteCase> NonFiniteCases() {
  struct Proc {
    const char *name;
    long tipoCal;
    int flagCal;
    int posesRead;  // 0 none, 1 position 0's, 3 all
  };
  const Proc procs[] = {{"proc0", 0, 14, 0},       {"proc1", 1, 12, 1}, {"proc2", 2, 14, 1},
                        {"polynomial", 0, 1, 0},   {"cylinder", 3, 44, 3},
                        {"selfcal", 10, 30, 0}};
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *name;
    double v;
    const char *text;
  } values[] = {{"nan", std::nan(""), "nan"}, {"inf", inf, "inf"}, {"minus_inf", -inf, "-inf"}};
  std::vector<NonFiniteCase> out;
  for (const Proc &p : procs)
    for (const auto &v : values) {
      const std::string tv = v.text;
      const std::string dot = ": camera 1, plane 4, dot 7: ";
      out.push_back({std::string(p.name) + "_world_x_" + v.name, p.tipoCal, p.flagCal, kWorldX,
                     v.v, true, dot + "world point (x, y, z) = (" + tv + ", "});
      out.push_back({std::string(p.name) + "_plane_z_" + v.name, p.tipoCal, p.flagCal, kPlaneZ,
                     v.v, true, ": camera 1, plane 4, dot 0: world point (x, y, z) = ("});
      out.push_back({std::string(p.name) + "_image_y_" + v.name, p.tipoCal, p.flagCal, kImageY,
                     v.v, true, dot + "image point (X, Y) = ("});
      out.push_back({std::string(p.name) + "_removed_dot_" + v.name, p.tipoCal, p.flagCal,
                     kRemovedDot, v.v, false, ""});
      out.push_back({std::string(p.name) + "_pose0_" + v.name, p.tipoCal, p.flagCal, kPose0, v.v,
                     p.posesRead > 0,
                     ": pose of target position 0 (beta, alpha, gamma, xc, yc, zc) = (0, 0, 0, 0, "
                     "0, " + tv + ")"});
      out.push_back({std::string(p.name) + "_pose2_" + v.name, p.tipoCal, p.flagCal, kPoseLast,
                     v.v, p.posesRead > 1,
                     ": pose of target position 2 (beta, alpha, gamma, xc, yc, zc) = (0, 0, 0, 0, "
                     "0, " + tv + ")"});
    }
  out.push_back({"proc0_shift_overflow", 0, 14, kShift, 0, true,
                 ": camera 1, plane 4, dot 0: world point (x, y, z) = (inf, "});
  return out;
}

class NonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFinite, RefusedBeforeTheFitNamingTheCameraAndDot) {
  const NonFiniteCase &t = GetParam();
  DriverSeam seam;
  CalibHolder h;
  const int cams[2] = {1, 2};
  h->NumCostCalib = 30;  // the polynomial models take their count from the caller
  ASSERT_EQ(0, SetUpRecord(h.get(), cams, 2, 3, t.flagCal, t.tipoCal));
  const SynthPinhole a = DistortedCamera();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 0, 5}, {a.Row(), a.Row()}));
  for (int c = 0; c < 2; ++c) {
    h->cost[c][17] = 1;
    h->cost[c][18] = 0.01;
  }
  for (int i = 0; i < 6 * h->Numpiani; ++i) h->costPlanes[i] = 0;
  const int p = 4, k = 7;
  switch (t.spot) {
    case kWorldX: h->x[p][k] = t.value; break;
    case kPlaneZ: h->z[p] = t.value; break;
    case kImageY: h->Y[p][k] = t.value; break;
    case kRemovedDot:
      h->flag[p][k] = 4;
      h->x[p][k] = h->X[p][k] = t.value;
      break;
    case kShift:  // each part finite, their product not
      h->pasX = 1e308;
      h->xOrShift[p] = -10;
      break;
    case kPose0: h->costPlanes[5] = t.value; break;
    case kPoseLast: h->costPlanes[6 * 2 + 5] = t.value; break;
  }
  std::vector<std::vector<double>> before;
  for (int c = 0; c < 2; ++c) before.emplace_back(h->cost[c], h->cost[c] + h->NumCostCalib_All);
  strcpy(h->nomeFile, "stale.cfg");
  const int r = calibrazione(h.get(), nullptr, nullptr);
  char text[MAX_CHAR] = "";
  ASSERT_EQ(0, Err_Calib(text, -3017, r, h->nomeFile));
  if (!t.refused) {
    EXPECT_EQ(0, r) << text;
    EXPECT_STREQ("", h->nomeFile);  // no detail, and no stale name either
    return;
  }
  EXPECT_EQ(CAL_ERR_NONFINITE, r);
  const std::string head = "Error the fit met a non-finite value (NaN or infinity)";
  EXPECT_EQ(head + t.detail, std::string(text).substr(0, head.size() + t.detail.size()))
      << text;
  EXPECT_TRUE(gLog.calls.empty());  // no driver was reached
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < h->NumCostCalib_All; ++i)
      ASSERT_EQ(0, memcmp(&before[c][i], &h->cost[c][i], sizeof(double))) << c << " " << i;
}
INSTANTIATE_TEST_SUITE_P(Calibrazione, NonFinite, ::testing::ValuesIn(NonFiniteCases()),
                         [](const ::testing::TestParamInfo<NonFiniteCase> &i) {
                           return i.param.name;
                         });

TEST(CopiaInVect, FlattensFoundDotsWithShiftsAndImagePart) {
  CalibHolder h;
  const int cams[2] = {3, 4};
  ASSERT_EQ(0, SetUpRecord(h.get(), cams, 2, 2, 14, 0));
  const SynthPinhole a = DistortedCamera();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 2, 2, {-5, 5}, {a.Row(), a.Row()}));
  h->ColPart = 100;
  h->RigaPart = 50;
  h->pasX = 10;
  h->pasY = 20;
  h->xOrShift[1] = 2;
  h->yOrShift[1] = -1;
  // Plane 0 keeps slots 0 and 3; plane 1 all; plane 2 none; plane 3 slot 2.
  const int states[4][4] = {{1, 0, 4, 1}, {1, 1, 1, 1}, {0, 4, 8, 0}, {8, 0, 1, 4}};
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 4; ++k) {
      h->flag[p][k] = states[p][k];
      h->x[p][k] = 10 * p + k;
      h->y[p][k] = -k;
      h->X[p][k] = 1000 * p + k;
      h->Y[p][k] = 2000 * p + k;
    }
  ASSERT_EQ(0, CopiaInVect(h.get()));
  const int prefix[5] = {0, 2, 6, 6, 7};
  for (int p = 0; p <= 4; ++p) EXPECT_EQ(prefix[p], h->nPointsPlane[p]) << p;
  EXPECT_EQ(7, h->Npti);
  // Dot 3 is plane 1 slot 1: shifted by (2 * 10, -1 * 20), z of position 1.
  EXPECT_EQ(11 - 20, h->xVect[3]);
  EXPECT_EQ(-1 + 20, h->yVect[3]);
  EXPECT_EQ(5, h->zVect[3]);
  EXPECT_EQ(1001 + 100, h->XVect[3]);
  EXPECT_EQ(2001 + 50, h->YVect[3]);
  // Dot 6 is plane 3 (camera 1, position 1) slot 2.
  EXPECT_EQ(32, h->xVect[6]);
  EXPECT_EQ(3002 + 100, h->XVect[6]);
  EXPECT_EQ(-1, CopiaInVect(nullptr));
}

// ---- progress gate with a fake clock

double gNow = 0;
double FakeClock() { return gNow; }

TEST(OutOtt, ReportsAtMostEveryDtOutAndPassesTheAnswerOn) {
  struct Seen {
    std::vector<int> codes;
    std::vector<std::string> texts;
    int answer = 0;
  };
  static Seen seen;
  auto cb = [](int code, char *text, void *, void *) -> int {
    seen.codes.push_back(code);
    seen.texts.push_back(text);
    return seen.answer;
  };
  CalibSetClock_ForTest(FakeClock);
  memset(&CS, 0, sizeof CS);
  double block[28] = {0};
  CS.costAll = block;
  CS.nCam = 1;
  CS.nCost = 28;
  CS.dtOut = 0.25;
  CS.tLast = 0;

  // No callback: nothing, and 0.
  gNow = 10;
  EXPECT_EQ(0, Out_Ott(1, 2.0));

  CS.outFun = cb;
  CS.modoCam = 0;  // the iteration lines only
  int firstReport = -1, reports = 0;
  for (int k = 1; k <= 8 * 251; ++k) {
    gNow = k / 1000.0;  // 1 ms per iteration
    seen.codes.clear();
    Out_Ott(k, 0.5);
    if (!seen.codes.empty()) {
      ++reports;
      if (firstReport < 0) firstReport = k;
    }
  }
  EXPECT_EQ(251, firstReport);  // 0.250 s is not greater than DtOut
  EXPECT_EQ(8, reports);

  // flagAppo: the stage text first (code 0), then the line (code 1); the
  // callback's -1 is passed back.
  strcpy(AppoBuf, "** Stage\r\n");
  CS.flagAppo = 1;
  seen = Seen();
  seen.answer = -1;
  gNow += 1;
  EXPECT_EQ(-1, Out_Ott(7, 0.125));
  ASSERT_EQ(2u, seen.codes.size());
  EXPECT_EQ(0, seen.codes[0]);
  EXPECT_EQ("** Stage\r\n", seen.texts[0]);
  EXPECT_EQ(1, seen.codes[1]);
  EXPECT_EQ("*** It=7  Err=0.125 \r\n", seen.texts[1]);
  EXPECT_EQ(-1, CS.esitoOut);
  // With the outer iteration, and the constants listed for every camera.
  CS.flagAppo = 0;
  CS.flagItEst = 1;
  CS.itEst = 3;
  CS.modoCam = 1;
  block[8] = 25;
  seen = Seen();
  gNow += 1;
  EXPECT_EQ(0, Out_Ott(9, 2.0));
  ASSERT_GE(seen.texts.size(), 5u);
  EXPECT_EQ(0, seen.codes[0]);
  EXPECT_EQ("*** It=3,9  Err=2 \r\n", seen.texts[0]);
  EXPECT_EQ("** c=0 Ang(°)=[+0.0,+0.0,+0.0] ", seen.texts[1]);
  EXPECT_EQ("T=[+0.00,+0.00,+0.00] \r\n     f=25 ", seen.texts[2]);

  // The relaxation loops' line: same gate, code 1 when asked, short listing
  // (cylinder lines first for the cylinder models).
  CS.flagCyl = 1;
  block[17] = 1.5;
  block[21] = 40;
  block[22] = 2;
  block[23] = 1.33;
  seen = Seen();
  gNow += 0.1;
  EXPECT_EQ(0, ScriviOut(1, 4, 2, 0.001, 0.5));
  EXPECT_TRUE(seen.texts.empty());  // within DtOut of the last report
  gNow += 1;
  EXPECT_EQ(0, ScriviOut(1, 4, 2, 0.001, 0.5));
  ASSERT_GE(seen.texts.size(), 6u);
  EXPECT_EQ(1, seen.codes[0]);
  EXPECT_EQ("** It Est=2 It Int=4 Err=0.5 Deltae=0.001\r\n", seen.texts[0]);
  EXPECT_EQ("T(Cyl)=[+1.50,+0.00] Ang(°)=[+0.0,+0.0]\r\n", seen.texts[1]);
  EXPECT_EQ("r(Cyl) [+40.00,+42.00] rho=1.33  \r\n", seen.texts[2]);
  EXPECT_EQ("T(Img) [0,0] \r\n", seen.texts[5]);
  CalibSetClock_ForTest(nullptr);
  memset(&CS, 0, sizeof CS);
}

// ---- error texts

struct ErrCase {
  int code, sub;
  const char *expected;
};

TEST(ErrCalib, EveryCodeAndItsText) {
  const ErrCase cases[] = {
      {-3017, -3018,
       "Error plane calibration can be used only with PinHole camera model:  cfg File f.cfg"},
      {-3017, -3000, "Error reading file f.cfg"},
      {-3017, -3001, "Error reading file f.cfg (line 1)"},
      {-3017, -3042, "Error reading file f.cfg (line 42)"},
      {-3017, -2999, "Error opening file f.cfg"},
      {-3017, -2998, "Error file Tag f.cfg"},
      {-3017, -2997, "Error calibration type non compatible with file f.cfg"},
      {-3017, -2996, "Error plane calibration can be used only with PinHole camera model"},
      {-3017, -2995, "Error at least a plane was not found"},
      {-3017, -2994, "Error verify the number of parameters for the Pinhole (3 or 6 for cylinder)"},
      {-3017, -2993, "Unknown flag for type of search "},
      {-3017, -2992, "Error >:-( Origin dot not found in the img f.cfg\n"},
      {-3017, -2991, "Error not enough memory for the calibration"},
      {-3017, -2990, "Error a camera has too few points for the model or its free parameters"},
      {-3017, -2989, "Error the points of a camera lie on one plane"},
      {-3017, -2988, "Error this calibration type needs a cylinder camera model"},
      {-3017, -2987, "Error unsupported camera model"},
      {-3017, -2986,
       "Error the plane positions could not be started (three non-parallel positions needed)"},
      {-3017, -10, "Error >:-( Insufficient memory in InitTrovaPunto \n"},
      {-3017, -7, "Error >:-( Image origin not found (Threshold to high or double target?) f.cfg\n"},
      {-3017, -2, "Error >:-( Image origin not found (Threshold to high or double target?) f.cfg\n"},
      {-3017, -6, "Error >:-( Insufficient memory to allocate the tiff image f.cfg\n"},
      {-3017, -5, "Error >:-( No points found in the central column of img  f.cfg\n"},
      {-3017, -4,
       "Error >:-( Error an unexpected large number of point has been found on a line in the img "
       "f.cfg\n"},
      {-3017, -3,
       "Error >:-( Error an unexpected large number of point has been found on a line in the img "
       "f.cfg\n"},
      {-3017, -1,
       "Error >:-( Distance between column or rows smaller than the minimum in the imgf.cfg\n"},
      {-3016, -8, "Error cfg f.cfg:??"},
      {-3016, -7, "Error cfg f.cfg:??"},
      {-3016, -3, "Error cfg f.cfg:Per ??"},
  };
  for (const ErrCase &c : cases) {
    char buf[MAX_CHAR] = "untouched";
    EXPECT_EQ(0, Err_Calib(buf, c.code, c.sub, "f.cfg")) << c.sub;
    EXPECT_STREQ(c.expected, buf) << c.code << " " << c.sub;
  }
  char buf[MAX_CHAR] = "untouched";
  // The non-finite text carries its detail after it; "" gives the text alone.
  EXPECT_EQ(0, Err_Calib(buf, -3017, -2985, ""));
  EXPECT_STREQ("Error the fit met a non-finite value (NaN or infinity)", buf);
  EXPECT_EQ(0, Err_Calib(buf, -3017, -2985, ": camera 0, plane 1, dot 2"));
  EXPECT_STREQ("Error the fit met a non-finite value (NaN or infinity): camera 0, plane 1, dot 2",
               buf);
  EXPECT_EQ(0, Err_Calib(buf, -3015, "m.cal"));
  EXPECT_STREQ("Error unknown mapping function in file: m.cal", buf);
  strcpy(buf, "untouched");
  EXPECT_EQ(0, Err_Calib(buf, -3017, -9, "f.cfg"));
  EXPECT_STREQ("untouched", buf);
  EXPECT_EQ(0, Err_Calib(buf, -3016, -4, "f.cfg"));
  EXPECT_STREQ("untouched", buf);
  EXPECT_EQ(-1, Err_Calib(buf, -3014));
  EXPECT_EQ(0, Err_Calib(nullptr, -3017, -2996));
  // A common code goes to the shared texts.
  EXPECT_EQ(0, Err_Calib(buf, -5, "img.b16"));
  EXPECT_NE(std::string::npos, std::string(buf).find("img.b16"));
}

}  // namespace
