// Reprojection error, plane placement, measurement vector and the scaled
// Levenberg-Marquardt fit, on the fit context bound to a synthetic record.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibCtx.h"
#include "calibration/Calibrazione.h"
#include "support/faulty_fit_model.h"
#include "support/full_teams.h"
#include "support/synth_camera.h"

namespace {

// The fit context over a record's flattened dots, as the calibration sets it
// up; released at the end of the scope.
struct BoundContext {
  explicit BoundContext(Calib *c, double *poses = nullptr) {
    memset(&CS, 0, sizeof CS);
    CopiaInVect(c);
    CS.x = c->xVect;
    CS.y = c->yVect;
    CS.z = c->zVect;
    CS.X = c->XVect;
    CS.Y = c->YVect;
    CS.nPointsPlane = c->nPointsPlane;
    CS.nCam = c->NCam;
    CS.nPiani = c->Numpiani_PerCam;
    CS.nPianiTot = c->Numpiani;
    CS.nCost = c->NumCostCalib_All;
    CS.flagCal = c->FlagCal;
    CS.mapFun = c->mapFun;
    CS.costPlanes = poses;
    CS.parOpt = &c->ParOpt;
    CS.esitoOut = 1;
    FunInitCostMappFunction(c->FlagCal, &CS.initCost);
    const int n = c->Npti;
    ok = CalibCtxAlloc(c->NCam * CS.nCost + 6 * c->Numpiani, n, CS.nPiani) == 0;
    for (int cam = 0; cam < c->NCam; ++cam)
      memcpy(CS.costAll + cam * CS.nCost, c->cost[cam], sizeof(double) * CS.nCost);
    CS.camSel = -1;
    CS.pianoSel = -1;
    SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  }
  ~BoundContext() {
    CalibCtxFree();
    memset(&CS, 0, sizeof CS);
  }
  bool ok = false;
};

// A record with camera rows = the truth, dots exact.
void TrueRecord(CalibHolder &h, const std::vector<SynthPinhole> &cams,
                const std::vector<double> &zs, int W, int flagCal = 14) {
  std::vector<int> ids;
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < cams.size(); ++i) {
    ids.push_back(static_cast<int>(i));
    rows.push_back(cams[i].Row());
  }
  ASSERT_EQ(0, SetUpRecord(h.get(), ids.data(), static_cast<int>(cams.size()),
                           static_cast<int>(zs.size()), flagCal, 0));
  ASSERT_EQ(0, FillExactPlanes(h.get(), W, W, zs, rows));
  for (size_t c = 0; c < cams.size(); ++c) memcpy(h->cost[c], rows[c].data(), 28 * sizeof(double));
}

}  // namespace

TEST(ReprojectionError, ZeroOnExactDotsOnePixelWhenEveryDotMovesOnePixel) {
  CalibHolder h;
  TrueRecord(h, {DistortedCamera()}, {-5, 0, 5}, 33);  // 1089 dots a plane: parallel loops
  {
    BoundContext ctx(h.get());
    ASSERT_TRUE(ctx.ok);
    CS.camSel = 0;
    EXPECT_LT(ErrCameraPinHole_Internal(), 1e-12);
  }
  // Every measured point 1 px away in its own direction.
  for (int p = 0; p < h->Numpiani; ++p)
    for (int k = 0; k < h->DimMat; ++k) {
      const double a = 2.399963 * (k + 37 * p);
      h->X[p][k] += std::cos(a);
      h->Y[p][k] += std::sin(a);
    }
  BoundContext ctx(h.get());
  CS.camSel = 0;
  // The sums split by team: equal within rounding on 1, 3 and 8 threads. The
  // placed dots and the model values are made one per dot: the same bits.
  FullTeams teams;
  const int n = h->Npti;
  double one = 0, allOne = 0;
  std::vector<double> placed1, hx1;
  for (int nt : {1, 3, 8}) {
    omp_set_num_threads(nt);
    const double rms = ErrCameraPinHole_Internal();
    ASSERT_EQ(nt, ParTeamNowLargestForTest());
    const double all = ErrTuttoPiani(CS.parOtt + 1);
    ASSERT_EQ(nt, ParTeamNowLargestForTest());
    std::vector<double> placed(3 * n), hx(2 * n);
    SpostaPianiNew(placed.data(), placed.data() + n, placed.data() + 2 * n);
    ASSERT_EQ(nt, ParTeamNowLargestForTest());
    CS.nFree = 0;
    LevMar_PinHole(nullptr, hx.data(), 0, 2 * n, nullptr);
    ASSERT_EQ(nt, ParTeamNowLargestForTest());
    if (nt == 1) {
      one = rms, allOne = all, placed1 = placed, hx1 = hx;
      continue;
    }
    EXPECT_NEAR(rms, one, 1e-12 * one) << nt;
    EXPECT_NEAR(all, allOne, 1e-12 * allOne) << nt;
    EXPECT_EQ(0, memcmp(placed.data(), placed1.data(), sizeof(double) * placed.size())) << nt;
    EXPECT_EQ(0, memcmp(hx.data(), hx1.data(), sizeof(double) * hx.size())) << nt;
  }
  EXPECT_NEAR(one, 1.0, 1e-12);
  EXPECT_NEAR(allOne, 1.0, 1e-12);
}

TEST(ReprojectionError, PlaneValuesAreFreeParametersFromTenThousand) {
  CalibHolder h;
  TrueRecord(h, {DistortedCamera()}, {0, 0}, 5);
  std::vector<double> poses(12, 0.0);
  BoundContext ctx(h.get(), poses.data());
  CS.nFree = 2;
  CS.idxFree[0] = 10003;  // xc of position 0
  CS.idxFree[1] = 8;      // focal length of camera 0
  double e[3] = {0, 2.5, 26.0};
  ErrTuttoPiani(e);
  EXPECT_EQ(2.5, poses[3]);
  EXPECT_EQ(0.0, poses[9]);
  EXPECT_EQ(26.0, CS.costAll[8]);
  // Moving position 0 by 2.5 mm in x moves its dots as the camera sees them:
  // the placed copy of dot 0 is the target dot shifted.
  CS.camSel = -1;
  SpostaPianiNew(CS.xW, CS.yW, CS.zW);
  EXPECT_DOUBLE_EQ(CS.x[0] + 2.5, CS.xW[0]);
  EXPECT_DOUBLE_EQ(CS.x[25], CS.xW[25]);  // position 1 unmoved
}

// The pose transform of a position against the rotation written out by hand.
TEST(ReprojectionError, PosePlacesDotsByRotationThenTranslation) {
  CalibHolder h;
  TrueRecord(h, {DistortedCamera()}, {2}, 3);
  std::vector<double> poses = {10, -20, 30, 1, 2, 3};
  BoundContext ctx(h.get(), poses.data());
  const double d = 3.141592653589793 / 180;
  const double s0 = std::sin(10 * d), c0 = std::cos(10 * d), s1 = std::sin(-20 * d),
               c1 = std::cos(-20 * d), s2 = std::sin(30 * d), c2 = std::cos(30 * d);
  for (int i = 0; i < 9; ++i) {
    const double x = CS.x[i], y = CS.y[i], z = CS.z[i];
    EXPECT_NEAR(CS.xW[i], c1 * c2 * x + c1 * s2 * y - s1 * z + 1, 1e-12);
    EXPECT_NEAR(CS.yW[i], (s0 * s1 * c2 - c0 * s2) * x + (s0 * s1 * s2 + c0 * c2) * y + s0 * c1 * z + 2,
                1e-12);
    EXPECT_NEAR(CS.zW[i], (c0 * s1 * c2 + s0 * s2) * x + (c0 * s1 * s2 - s0 * c2) * y + c0 * c1 * z + 3,
                1e-12);
  }
}

TEST(MeasurementVector, OrderAndModelCallbacksAtTheTruth) {
  CalibHolder h;
  // Two cameras, two positions, 5 x 5 grids: 25 dots per plane.
  TrueRecord(h, {DistortedCamera(), DistortedCamera()}, {-5, 5}, 5);
  std::vector<double> poses(12, 0.0);
  BoundContext ctx(h.get(), poses.data());
  // One camera, one position of 25 dots: 25 dots, 50 measurements.
  EXPECT_EQ(25, LevMar_CopiaXX(0, 1, 1));
  EXPECT_EQ(CS.X[0], CS.measXY[0]);
  EXPECT_EQ(CS.Y[0], CS.measXY[25]);
  // All positions, all cameras: position by position, camera by camera.
  const int n = LevMar_CopiaXX(0, 2, -1);
  ASSERT_EQ(100, n);
  EXPECT_EQ(CS.X[50], CS.measXY[25]);  // position 0 of camera 1 follows camera 0's
  EXPECT_EQ(CS.X[25], CS.measXY[50]);  // then position 1 of camera 0
  EXPECT_EQ(CS.Y[75], CS.measXY[n + 75]);
  // At the true constants and poses the model reproduces the measurements.
  std::vector<double> hx(2 * n);
  CS.nFree = 0;
  CS.pianoSel = -1;
  LevMar_TuttoPiani(nullptr, hx.data(), 0, 2 * n, nullptr);
  for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(hx[i], CS.measXY[i], 1e-9) << i;
  // One position selected: the same values for its dots.
  CS.pianoSel = 2;
  const int n2 = LevMar_CopiaXX(0, 2, 2);
  ASSERT_EQ(50, n2);
  LevMar_TuttoPiani(nullptr, hx.data(), 0, 2 * n2, nullptr);
  for (int i = 0; i < 2 * n2; ++i) ASSERT_NEAR(hx[i], CS.measXY[i], 1e-9) << i;
}

TEST(FitLevMar, PerturbedStartReachesTruthAndReturnsRmsPerCoordinate) {
  CalibHolder h;
  const SynthPinhole cam = DistortedCamera();
  TrueRecord(h, {cam}, {-5, 0, 5}, 11);
  // Sub-pixel noise: the optimum then has a non-zero error to compare.
  for (int p = 0; p < h->Numpiani; ++p)
    for (int k = 0; k < h->DimMat; ++k) {
      h->X[p][k] += 0.05 * std::sin(1.7 * k + p);
      h->Y[p][k] += 0.05 * std::cos(2.9 * k + p);
    }
  BoundContext ctx(h.get());
  CS.camSel = 0;
  const std::vector<double> truth = cam.Row();
  CS.nFree = 15;
  for (int i = 0; i < 15; ++i) {
    CS.idxFree[i] = 2 + i;
    CS.parOtt[2 + i] = truth[2 + i] * (1 + 0.01 * ((i % 3) - 1)) + (truth[2 + i] == 0 ? 1e-3 : 0);
  }
  const double r = Fit_LevMar(CS.parOtt, -1, 0, 1, -1, LevMar_PinHole, 1e-20, nullptr,
                              ErrCameraPinHole);
  const double dist = ErrCameraPinHole(CS.parOtt + 1);
  EXPECT_GT(r, 0.01);
  EXPECT_NEAR(r, dist / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(CS.costAll[8] / truth[8], 1, 1e-3);
  for (int i = 2; i <= 4; ++i) EXPECT_NEAR(CS.costAll[i], truth[i], 1e-3) << i;
  EXPECT_EQ(0, CS.errCode);
  // The 0-based twin of the error function sees the same parameters.
  std::vector<double> e0(CS.parOtt + 2, CS.parOtt + 2 + CS.nFree);
  e0[6] += 0.01;  // focal length
  CS.parOtt[2 + 6] += 0.01;
  EXPECT_EQ(ErrCameraPinHole(CS.parOtt + 1), ErrCameraPinHole_Newuoa(nullptr, e0.data()));
}

TEST(FitLevMar, TooFewMeasurementsAreReported) {
  CalibHolder h;
  TrueRecord(h, {DistortedCamera()}, {-5, 5}, 2);  // 8 dots: 16 measurements
  BoundContext ctx(h.get());
  CS.camSel = 0;
  CS.nFree = 17;
  for (int i = 0; i < 17; ++i) {
    CS.idxFree[i] = 2 + i;
    CS.parOtt[2 + i] = CS.costAll[2 + i];
  }
  Fit_LevMar(CS.parOtt, -1, 0, 1, -1, LevMar_PinHole, 1e-12, nullptr, ErrCameraPinHole);
  EXPECT_EQ(CAL_ERR_TOO_FEW_POINTS, CS.errCode);
}

struct FreeCase {
  int flagCal, flags, count;
};

TEST(PinHoleFit, FreeConstantCountsPerModel) {
  const FreeCase cases[] = {{10, 0x23, 11}, {11, 0x23, 12}, {14, 0x23, 15}, {24, 0x23, 15},
                            {30, 0x23, 11}, {33, 0x23, 14}, {34, 0x23, 15}, {35, 0x23, 17},
                            {37, 0x23, 21}, {38, 0x23, 22}, {45, 0x23, 22}, {14, 0xA3, 4},
                            {37, 0xA3, 4}};
  for (const FreeCase &c : cases)
    EXPECT_EQ(c.count, NumFreePinHole(c.flagCal, c.flags)) << c.flagCal << " " << c.flags;
}

// The per-camera driver under each flag set the procedures use, on exact
// dots (one camera, three positions): starts and refinements.
struct DriverCase {
  const char *name;
  int flagCal;
  int flags;
  bool distorted;   // camera with k1 (and every term for FlagCal 14)
  double maxRms;    // of the result
  int nFree;        // free constants of the refinement (0: none)
};
std::ostream &operator<<(std::ostream &o, const DriverCase &c) { return o << c.name; }
class PinHoleDriver : public ::testing::TestWithParam<DriverCase> {};

// A record of the camera's true dots on three positions whose start row knows
// only the x scale and the pixel size; returns that row.
std::vector<double> ScaleOnlyStart(CalibHolder &h, const SynthPinhole &cam, int flagCal) {
  TrueRecord(h, {cam}, {-5, 0, 5}, 7, flagCal);
  h->ParOpt.NRepPraxis = 2;
  std::vector<double> start(28, 0.0);
  start[17] = 1;
  start[18] = cam.pix;
  memcpy(h->cost[0], start.data(), 28 * sizeof(double));
  return start;
}

TEST_P(PinHoleDriver, StartAndRefinement) {
  const DriverCase t = GetParam();
  SynthPinhole cam = t.distorted ? DistortedCamera() : SynthPinhole();
  if (t.distorted && t.flagCal == 11) {
    cam = SynthPinhole();
    cam.k1 = 1.2e-4;
  }
  CalibHolder h;
  const std::vector<double> start = ScaleOnlyStart(h, cam, t.flagCal);
  BoundContext ctx(h.get());
  CS.camSel = 0;
  const double startRms = [&] {
    // The DLT start alone, for comparison.
    std::vector<double> row = start;
    double *rows[1] = {row.data()};
    return CalDLT_PinHole_Per_Cam(0, CS.parOtt, rows, CS.coefDLT, CS.matDLT, t.flagCal, 1e-10, 0x01);
  }();
  const double rms = CalDLT_PinHole_Per_Cam(0, CS.parOtt, h->cost, CS.coefDLT, CS.matDLT,
                                            t.flagCal, 1e-12, t.flags);
  EXPECT_EQ(0, CS.errCode);
  EXPECT_EQ(1.0, h->cost[0][1]);
  EXPECT_LT(rms, t.maxRms);
  if (t.nFree) {
    EXPECT_EQ(t.nFree, CS.nFree);
  }
  if (t.flags & 0x80) {
    EXPECT_EQ(13, CS.idxFree[0]);
    EXPECT_EQ(16, CS.idxFree[3]);
  }
  if (t.flags & 0x02) {
    EXPECT_LE(rms, startRms);
  }
  // The camera row holds the constants that give that RMS: the distance RMS,
  // or per coordinate (1 / sqrt 2 of it) when Levenberg-Marquardt came last.
  memcpy(CS.costAll, h->cost[0], 28 * sizeof(double));
  CS.nFree = 0;
  const bool lmLast = (t.flags & 0x22) == 0x22 && !(t.flags & 0x44);
  const double dist = ErrCameraPinHole_Internal();
  EXPECT_NEAR(lmLast ? dist / std::sqrt(2.0) : dist, rms, 1e-9 + 1e-6 * rms);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, PinHoleDriver,
    ::testing::Values(DriverCase{"dlt_only_exact", 10, 0x01, false, 1e-6, 0},
                      DriverCase{"dlt_lm", 10, 0x23, false, 1e-6, 11},
                      DriverCase{"dlt_lm_distorted", 14, 0x23, true, 1e-4, 15},
                      DriverCase{"corrected_dlt_lm", 14, 0x2B, true, 1e-4, 15},
                      DriverCase{"distortion_only", 14, 0xA3, true, 5.0, 4},
                      DriverCase{"powell", 11, 0x43, true, 0.05, 12},
                      DriverCase{"lm_then_praxis", 11, 0x27, true, 1e-4, 12}),
    [](const ::testing::TestParamInfo<DriverCase> &i) { return std::string(i.param.name); });

// ---- failures of the refinements against the user's stop

namespace {

int StopAlways(int, char *, void *, void *) { return -1; }

}  // namespace

// The per-camera driver with each refinement: a failure (non-finite value,
// no memory for Powell's or PRAXIS's vectors) gives -1 and its code; a stop
// asked through the progress callback gives a negative result and no code.
TEST(PinHoleFit, RefinementFailuresAreToldFromAUserStop) {
  struct Case {
    const char *name;
    int flags;
    int faultFrom;
    bool inPraxis;
    int failAlloc;  // allocation of the 1-based allocators that fails (0: none)
    bool userStop;
    int expectedCode;  // 0: no failure
  };
  const Case cases[] = {
      {"powell_runs", 0x43, 0, false, 0, false, 0},
      {"powell_nan_at_start", 0x43, 1, false, 0, false, CAL_ERR_NONFINITE},
      {"powell_nan_after_some_steps", 0x43, 300, false, 0, false, CAL_ERR_NONFINITE},
      {"powell_memory", 0x43, 0, false, 1, false, CAL_ERR_MEMORY},
      {"powell_user_stop", 0x43, 0, false, 0, true, 0},
      {"lm_nan_in_jacobian", 0x23, 2, false, 0, false, CAL_ERR_NONFINITE},
      {"lm_user_stop", 0x23, 0, false, 0, true, 0},
      {"praxis_runs", 0x27, 0, true, 0, false, 0},
      {"praxis_nan_after_some_steps", 0x27, 60, true, 0, false, CAL_ERR_NONFINITE},
      {"praxis_memory", 0x27, 0, false, 1, false, CAL_ERR_MEMORY},
  };
  SynthPinhole cam = SynthPinhole();
  cam.k1 = 1.2e-4;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CalibHolder h;
    ScaleOnlyStart(h, cam, 11);
    BoundContext ctx(h.get());
    ASSERT_TRUE(ctx.ok);
    CS.camSel = 0;
    gFitFault = FitFault();
    gFitFault.real = CS.mapFun;
    const fptrMapp real = CS.mapFun;
    gFitFault.first = c.faultFrom;
    gFitFault.praxisOnly = c.inPraxis;
    CS.mapFun = FaultyFitModel;
    if (c.userStop) {
      CS.outFun = StopAlways;
      CS.dtOut = -1;  // every iteration reports
    }
    PowellFailAllocAfter_ForTest(c.failAlloc);
    const double rms =
        CalDLT_PinHole_Per_Cam(0, CS.parOtt, h->cost, CS.coefDLT, CS.matDLT, 11, 1e-12, c.flags);
    PowellFailAllocAfter_ForTest(0);
    gFitFault = FitFault();
    EXPECT_EQ(c.expectedCode, CS.errCode);
    if (c.expectedCode) {
      EXPECT_EQ(-1.0, rms);
    } else if (c.userStop) {
      // Minus the error of the constants reached (per coordinate when
      // Levenberg-Marquardt stopped): a stop is no failure's -1.
      EXPECT_LT(rms, 0.0);
      EXPECT_NE(-1.0, rms);
      memcpy(CS.costAll, h->cost[0], 28 * sizeof(double));
      CS.nFree = 0;
      CS.mapFun = real;
      const double dist = ErrCameraPinHole_Internal();
      const bool lm = (c.flags & 0x60) == 0x20;
      EXPECT_NEAR(lm ? dist / std::sqrt(2.0) : dist, -rms, 1e-9 * dist);
    } else {
      EXPECT_GE(rms, 0.0);
      EXPECT_LT(rms, 0.05);
    }
    for (int k = 2; k < 13; ++k) EXPECT_TRUE(std::isfinite(h->cost[0][k])) << k;
  }
}
