// Calibration through a cylindrical wall: the wall position recovered from
// exact dots of known cameras behind a glass pipe; which stages run and which
// constants the final fit frees, by sub-mode and flags; the final-fit lists;
// the self-calibration's stages and its guard on the index ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibCtx.h"
#include "calibration/CalibCyl.h"
#include "calibration/Calibrazione.h"
#include "calibration/LevMarDrivers.h"
#include "support/synth_posed_planes.h"

namespace {

SynthCylCamera SecondCylCamera() {
  SynthCylCamera s;
  s.cw[0] = -40;
  s.cw[1] = 10;
  s.cw[2] = 580;
  s.ang[0] = 3.141592653589793 - 0.05;
  s.ang[1] = -0.06;
  s.ang[2] = 0.02;
  s.X0 = 600;
  return s;
}

long TipoCyl(int proc, int pCyl, int fPh, int fPl) {
  return proc | (pCyl << 4) | (fPh << 12) | (fPl << 13);
}

// Record of the given cylinder cameras (truth) at the given poses, W x W dots
// of pitch 6 mm; the record's constants start at the truth.
void MakeCylRecord(CalibHolder &h, const std::vector<SynthCylCamera> &cams,
                   const std::vector<PoseVals> &poses, int flagCal, long tipoCal, int W) {
  std::vector<int> ids;
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < cams.size(); ++i) {
    ids.push_back(static_cast<int>(i) + 1);
    rows.push_back(cams[i].Row());
  }
  ASSERT_EQ(0, SetUpRecord(h.get(), ids.data(), static_cast<int>(cams.size()),
                           static_cast<int>(poses.size()), flagCal, tipoCal));
  h->pasX = h->pasY = 6;
  ASSERT_EQ(0, FillPosedPlanes(h.get(), W, W, poses, rows, TsaiHeiCylMatRot));
  for (size_t c = 0; c < cams.size(); ++c)
    for (int k = 0; k < h->NumCostCalib_All; ++k) h->cost[c][k] = rows[c][k];
  for (size_t i = 0; i < 6 * poses.size(); ++i) h->costPlanes[i] = poses[i / 6][i % 6];
  h->ParOpt.NItPowell = 200;
  h->ParOpt.NCicliInt = 5;
  h->ParOpt.TolMin = 1e-12;
}

const std::vector<PoseVals> kThree = {
    {0, 0, 0, 0, 0, -10}, {5, -5, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 10}};

// What the progress callback saw: the stage names of the texts that open a
// report, and the free list of the final fit.
struct StageLog {
  std::set<std::string> stages;
  std::vector<int> finalFree;
  static int Cb(int code, char *text, void *arg, void *) {
    StageLog *l = static_cast<StageLog *>(arg);
    if (code != 0) return 0;
    const std::string t(text);
    if (t.rfind("** Final iteration", 0) == 0) {
      l->finalFree.assign(CS.idxFree, CS.idxFree + CS.nFree);
      return 0;
    }
    if (t.rfind("** It Est=", 0) != 0) return 0;
    for (const char *name : {"Position", "PinHole", "Int Diameter", "Diameter", "Refractive index",
                             "Plane"})
      if (t.find(name) != std::string::npos) {
        l->stages.insert(name);
        break;
      }
    return 0;
  }
};

}  // namespace

// Cameras at their true constants, the wall's axis offset started 1 mm off:
// the position stages and the final fit bring back the offset and keep the
// axis angles.
TEST(CylinderCalibration, RecoversTheAxisPosition) {
  CalibHolder h;
  MakeCylRecord(h, {SynthCylCamera(), SecondCylCamera()}, kThree, 34, TipoCyl(3, 0, 0, 0), 9);
  const SynthCylCamera truth;
  for (int c = 0; c < 2; ++c) {
    h->cost[c][17] += 1;
    h->cost[c][18] -= 1;
  }
  ASSERT_EQ(0, calibrazione(h.get(), nullptr, nullptr));
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(h->cost[c][17], truth.axisY, 1e-3);
    EXPECT_NEAR(h->cost[c][18], truth.axisZ, 1e-3);
    EXPECT_NEAR(h->cost[c][19], truth.alpha, 1e-5);
    EXPECT_NEAR(h->cost[c][20], truth.beta, 1e-5);
  }
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_LT(h->Errrms, 1e-3);
}

// Sub-mode P_Cyl x F_Ph x F_Pl: the stages that report, the final fit's free
// constants, and what happens to the cameras and to the first position.
struct StageCase {
  int pCyl, fPh, fPl;
};
void PrintTo(const StageCase &c, std::ostream *os) {
  *os << "pCyl " << c.pCyl << " fPh " << c.fPh << " fPl " << c.fPl;
}
class CylinderStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(CylinderStages, StagesAndFinalFreeList) {
  const StageCase tc = GetParam();
  CalibHolder h;
  const std::vector<PoseVals> poses(kThree.begin(), kThree.begin() + 2);
  MakeCylRecord(h, {SynthCylCamera()}, poses, 34, TipoCyl(3, tc.pCyl, tc.fPh, tc.fPl), 5);
  h->ParOpt.NItPowell = 3;
  h->ParOpt.NCicliInt = 1;
  h->ParOpt.DtOut = -1;  // every progress call reports
  h->costPlanes[3] += 0.2;  // the stored first position is slightly off
  const std::vector<double> cam0(h->cost[0], h->cost[0] + 17);
  const std::vector<double> planes0(h->costPlanes, h->costPlanes + 12);
  StageLog log;
  ASSERT_EQ(0, calibrazione(h.get(), StageLog::Cb, &log));

  std::set<std::string> want = {"Position"};
  if (tc.pCyl == 3 || tc.pCyl == 5) want.insert("Diameter");
  if (tc.fPl) want.insert("Plane");
  EXPECT_EQ(log.stages, want);

  std::vector<int> free;
  const std::vector<std::vector<int>> kinds = {
      {17, 18, 19, 20}, {}, {}, {17, 18, 19, 20, 21, 22}, {17, 18, 19, 20, 21, 23},
      {17, 18, 19, 20, 21, 22, 23}};
  free = kinds[tc.pCyl];
  if (tc.fPh)
    for (int k = 2; k <= 16; ++k) free.push_back(k);
  EXPECT_EQ(log.finalFree, free);

  // Without F_Ph the cameras stay as they were; with it they are refitted.
  bool camSame = true;
  for (int k = 2; k <= 16; ++k) camSame = camSame && h->cost[0][k] == cam0[k];
  EXPECT_EQ(camSame, tc.fPh == 0);
  // The first position is fitted only with F_Pl and without F_Ph.
  if (tc.fPl && !tc.fPh) {
    EXPECT_LT(std::fabs(h->costPlanes[3] - poses[0][3]), 0.15);  // moved from 0.2 towards it
  } else {
    EXPECT_EQ(h->costPlanes[3], planes0[3]);
  }
  if (!tc.fPl) {
    for (int i = 0; i < 12; ++i) EXPECT_EQ(h->costPlanes[i], planes0[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CylinderStages,
    ::testing::Values(StageCase{0, 0, 0}, StageCase{0, 1, 0}, StageCase{0, 0, 1},
                      StageCase{0, 1, 1}, StageCase{3, 0, 0}, StageCase{3, 1, 1},
                      StageCase{4, 0, 0}, StageCase{4, 1, 0}, StageCase{4, 0, 1},
                      StageCase{5, 0, 0}, StageCase{5, 1, 1}, StageCase{5, 0, 1}),
    [](const ::testing::TestParamInfo<StageCase> &i) {
      return "P" + std::to_string(i.param.pCyl) + "_Ph" + std::to_string(i.param.fPh) + "_Pl" +
             std::to_string(i.param.fPl);
    });

// The final-fit lists for every kind, the camera counts and the pose values.
TEST(CylinderCalibration, IntiCostMinLists) {
  memset(&CS, 0, sizeof CS);
  CS.nCam = 2;
  CS.nPiani = 3;
  CS.nPianiTot = 6;
  CS.nCost = 89;
  std::vector<double> planes(18);
  for (int i = 0; i < 18; ++i) planes[i] = 100 + i;
  CS.costPlanes = planes.data();
  ASSERT_EQ(0, CalibCtxAlloc(2 * 89 + 36, 1, 3));
  std::vector<double> r0(178), r1(178);
  for (int k = 0; k < 89; ++k) {
    r0[k] = k;
    r1[k] = 1000 + k;
  }
  double *cost[2] = {r0.data(), r1.data()};
  auto list = [] { return std::vector<int>(CS.idxFree, CS.idxFree + CS.nFree); };
  auto range = [](int a, int b, int off) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(off + i);
    return v;
  };
  const std::vector<std::vector<int>> kinds = {{17, 18, 19, 20},
                                               {17, 18, 19, 20, 22},
                                               {17, 18, 19, 20, 22, 23},
                                               {17, 18, 19, 20, 21, 22},
                                               {17, 18, 19, 20, 21, 23},
                                               {17, 18, 19, 20, 21, 22, 23}};
  for (int kind = -1; kind <= 6; ++kind) {
    EXPECT_EQ(IntiCostMin(cost, 0, 0, 1, -1, 0, 0, kind, 0, nullptr),
              kind >= 0 && kind <= 5 ? static_cast<int>(kinds[kind].size()) : 0);
    if (kind >= 0 && kind <= 5) {
      EXPECT_EQ(list(), kinds[kind]) << kind;
    }
  }
  // Camera counts: FlagCal 10 frees 2..12, 14 and 34 free 2..16, 30 frees
  // 2..12, 45 stops at 16; blocks copied from the rows; values loaded.
  struct {
    int count, last;
  } cams[] = {{10, 12}, {14, 16}, {30, 12}, {34, 16}, {45, 16}};
  for (const auto &cc : cams) {
    IntiCostMin(cost, cc.count, 0, 1, -1, 0, 0, 99, 0, nullptr);
    std::vector<int> want = range(2, cc.last, 0), second = range(2, cc.last, 89);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(list(), want) << cc.count;
    EXPECT_EQ(CS.parOtt[2], 2.0);
    EXPECT_EQ(CS.parOtt[2 + (cc.last - 1)], 1002.0);
  }
  // An explicit list wins over the kind; pose values of positions 1..2.
  const int own[2] = {21, 23};
  EXPECT_EQ(2 + 12, IntiCostMin(cost, 0, 0, 1, 0, 1, 2, 5, 2, own));
  std::vector<int> want = {21, 23};
  const std::vector<int> pv = range(6, 17, 10000);
  want.insert(want.end(), pv.begin(), pv.end());
  EXPECT_EQ(list(), want);
  EXPECT_EQ(CS.parOtt[2 + 2], 106.0);
  CalibCtxFree();
}

// Self-calibration (no poses): FlagCal 40 runs only the position stage, 41
// adds the radius-and-thickness stage, 42 the index-ratio stage.
class SelfCalStages : public ::testing::TestWithParam<int> {};

TEST_P(SelfCalStages, StagesByModel) {
  const int flagCal = GetParam();
  CalibHolder h;
  const std::vector<PoseVals> poses = {{0, 0, 0, 0, 0, -8}, {0, 0, 0, 0, 0, 8}};
  MakeCylRecord(h, {SynthCylCamera()}, poses, flagCal, 10, 5);
  for (int p = 0; p < h->Numpiani; ++p) h->z[p] = poses[p][5];  // grid = world
  h->ParOpt.NItPowell = 3;
  h->ParOpt.NCicliInt = 1;
  h->ParOpt.NRepPraxis = 0;
  h->ParOpt.DtOut = -1;
  h->cost[0][17] += 0.5;
  StageLog log;
  ASSERT_EQ(0, calibrazione(h.get(), StageLog::Cb, &log));
  std::set<std::string> want = {"Position"};
  if (flagCal > 40) want.insert("Diameter");
  if (flagCal > 41) want.insert("Refractive index");
  EXPECT_EQ(log.stages, want);
  for (int k = 0; k < 24; ++k) EXPECT_TRUE(std::isfinite(h->cost[0][k])) << k;
}

INSTANTIATE_TEST_SUITE_P(Models, SelfCalStages, ::testing::Values(40, 41, 42));

// The index-ratio stage driven by a scripted solver that sends the ratio to
// a chosen value (and leaves every other fit where it is): a value above 1
// is undone, one below 1 is kept.
double gScriptedRatio = 0;
int ScriptedSolver(fptrLevMarFun func, double *p, double *x, int m, int n, int, const double *,
                   double *info, double *, double *, void *adata, fptrOptimHook) {
  if (m == 1 && CS.idxFree[0] == 23) {
    p[0] = gScriptedRatio / CS.scalePar[0];
    std::vector<double> hx(n);
    func(p, hx.data(), m, n, adata);
  }
  (void)x;
  info[1] = 0;
  info[6] = 2;
  return 1;
}

TEST(CylinderCalibration, SelfCalUndoesAnIndexRatioAboveOne) {
  for (double scripted : {1.3, 0.9}) {
    SCOPED_TRACE(scripted);
    CalibHolder h;
    const std::vector<PoseVals> poses = {{0, 0, 0, 0, 0, -8}, {0, 0, 0, 0, 0, 8}};
    MakeCylRecord(h, {SynthCylCamera()}, poses, 42, 10, 5);
    for (int p = 0; p < h->Numpiani; ++p) h->z[p] = poses[p][5];
    h->ParOpt.NCicliInt = 2;
    h->cost[0][23] = 0.7;
    gScriptedRatio = scripted;
    CalllevmarQV_SetSolver_ForTest(ScriptedSolver);
    const int r = calibrazione(h.get(), nullptr, nullptr);
    CalllevmarQV_SetSolver_ForTest(nullptr);
    ASSERT_EQ(0, r);
    EXPECT_EQ(h->cost[0][23], scripted > 1 ? 0.7 : scripted);
  }
}

// A user stop in the staged loop is no failure: 0, no final fit, finite
// constants.
TEST(CylinderCalibration, UserStopSkipsTheFinalFit) {
  CalibHolder h;
  MakeCylRecord(h, {SynthCylCamera()}, kThree, 34, TipoCyl(3, 5, 1, 1), 5);
  h->ParOpt.DtOut = -1;
  struct Stop {
    bool sawFinal = false;
    static int Cb(int code, char *text, void *arg, void *) {
      if (code == 0 && strncmp(text, "** Final", 8) == 0) static_cast<Stop *>(arg)->sawFinal = true;
      return -1;
    }
  } stop;
  ASSERT_EQ(0, calibrazione(h.get(), Stop::Cb, &stop));
  EXPECT_FALSE(stop.sawFinal);
  for (int k = 0; k < 24; ++k) EXPECT_TRUE(std::isfinite(h->cost[0][k])) << k;
}
