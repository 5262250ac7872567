// Camera constants (".cal" pairs) and laser-plane constants (".clz") of the
// stereo jobs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "camera/MapFun.h"
#include "foundation/all_deall.h"
#include "stereo/StereoCost.h"
#include "stereo_fixture.h"
#include "support/blocked_file.h"
#include "support/file_limit.h"

namespace {

// Constants written in the hand-written pinhole fixtures.
const std::vector<double> kCam0 = {0, 1, 0.1, -0.2, 0.3, 1, -2, 500, 50, 640,
                                   512, 0, 0, 0, 0, 0, 0, 1, 0.01};
const std::vector<double> kCam1 = {0, 1, -0.15, 0.25, -0.05, -3, 1, 480, 35, 320,
                                   256, 0, 0, 0, 0, 0, 0, 1.02, 0.008};

int OpenDescriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

// A pair of camera files in a scratch directory, named cam0.cal and cam1.cal.
struct CalPair {
  TempDir tmp{"stereo_cal"};
  StereoRecords R;
  char path[MAX_CHAR] = "";
  CalPair(const std::string &cam0, const std::string &cam1) {
    tmp.write("cam0.cal", cam0);
    tmp.write("cam1.cal", cam1);
    PutText(R.s.percorsocal, tmp.path().c_str());
    PutText(R.s.nomecal, "cam");
  }
  int Read() { return LeggiCostCalib(path, &R.s, &R.dp); }
  ~CalPair() { dealDatiProc(&R.dp); }
};

std::string Fixture(const char *name) { return ReadWholeFile(StereoData(name)); }

// Stored constants of a first-degree polynomial camera, degrees (dx, dy, dz),
// every coefficient 0.5: 2 N + 4 values (12 for (1, 1, 1), 14 for (2, 1, 0)).
std::vector<double> Poly(int dx, int dy, int dz) {
  std::vector<double> c(2 * NumCoefPGenabc(dx, dy, dz) + 4, 0.5);
  c[1] = dx;
  c[2] = dy;
  c[3] = dz;
  return c;
}

// Stored constants of a B-spline camera of n values whose forward table of
// empty blocks sits at the end: F = n - 12, L' = 0, inverse blocks L = 0.
std::vector<double> Spline(int n) {
  std::vector<double> c(n, 0.0);
  c[1] = n - 12;
  c[3] = 3;
  return c;
}

// Rotation of the pinhole model written out from its definition (rows in
// terms of the sines and cosines of the three angles).
void Rotation(const double *a, double R[9]) {
  const double s0 = std::sin(a[0]), c0 = std::cos(a[0]), s1 = std::sin(a[1]),
               c1 = std::cos(a[1]), s2 = std::sin(a[2]), c2 = std::cos(a[2]);
  const double r[9] = {c1 * c2, c1 * s2, -s1,
                       s0 * s1 * c2 - c0 * s2, s0 * s1 * s2 + c0 * c2, s0 * c1,
                       c0 * s1 * c2 + s0 * s2, c0 * s1 * s2 - s0 * c2, c0 * c1};
  for (int i = 0; i < 9; i++) R[i] = r[i];
}

void ExpectRowRead(const double *row, const std::vector<double> &c) {
  for (size_t i = 0; i < c.size(); i++) EXPECT_EQ(row[i], c[i]) << "constant " << i;
}

void ExpectRotationDerived(const double *row) {
  double R[9];
  MatRot(R, row + 2);
  for (int i = 0; i < 9; i++) EXPECT_EQ(row[19 + i], R[i]) << "element " << 19 + i;
}

TEST(LeggiCostCalib, PinholePairLoadsBothCamerasAndMapsLikeTheKnownCamera) {
  CalPair p(Fixture("pin10_0.cal"), Fixture("pin10_1.cal"));
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(p.R.dp.FlagCal, 10);
  EXPECT_EQ(p.R.dp.NumCostCalib, 19);
  EXPECT_EQ(p.R.dp.IntPar, &TsaiHeiMatRot);
  ASSERT_NE(p.R.dp.cost, nullptr);
  EXPECT_EQ(p.R.dp.cost[1] - p.R.dp.cost[0], 28);  // the model's table width
  EXPECT_EQ(std::string(p.path), p.tmp.file("cam1.cal"));
  EXPECT_EQ(std::string(p.R.s.Tag, 8), "%SP00015");
  ExpectRowRead(p.R.dp.cost[0], kCam0);
  ExpectRowRead(p.R.dp.cost[1], kCam1);
  ExpectRotationDerived(p.R.dp.cost[0]);
  ExpectRotationDerived(p.R.dp.cost[1]);

  // The loaded cameras image a world point where an undistorted pinhole with
  // these constants does: camera point R p + T, then f / zc, sx and pixel size.
  const double P[3] = {12.5, -7.25, 3.0};
  for (int k = 0; k < 2; k++) {
    const std::vector<double> &c = k ? kCam1 : kCam0;
    double R[9];
    Rotation(&c[2], R);
    double pc[3];
    for (int i = 0; i < 3; i++) pc[i] = R[3 * i] * P[0] + R[3 * i + 1] * P[1] + R[3 * i + 2] * P[2] + c[5 + i];
    const double X = c[8] * pc[0] / pc[2] * c[17] / c[18] + c[9];
    const double Y = c[8] * pc[1] / pc[2] / c[18] + c[10];
    double gx = 0, gy = 0;
    ASSERT_EQ(p.R.dp.IntPar(P[0], P[1], P[2], &gx, &gy, p.R.dp.cost[k]), 0);
    EXPECT_NEAR(gx, X, 1e-9 * std::fabs(X));
    EXPECT_NEAR(gy, Y, 1e-9 * std::fabs(Y));
  }
}

// A fixed-count model reads its own number of constants from both files: the
// 25 of camera 1's count line would shift nothing and read no sentinel.
TEST(LeggiCostCalib, FixedCountModelIgnoresCameraOneCountLine) {
  CalPair p(Fixture("pin14_0.cal"), Fixture("pin14_1.cal"));
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(p.R.dp.FlagCal, 14);
  EXPECT_EQ(p.R.dp.NumCostCalib, 19);
  ExpectRowRead(p.R.dp.cost[0], kCam0);
  ExpectRowRead(p.R.dp.cost[1], kCam1);
  ExpectRotationDerived(p.R.dp.cost[0]);
  ExpectRotationDerived(p.R.dp.cost[1]);
}

TEST(LeggiCostCalib, PolynomialPairKeepsTheFileCount) {
  const std::vector<double> c = Poly(1, 1, 1);
  CalPair p(CalText(1, 12, c), CalText(1, 12, c));
  ASSERT_EQ(p.Read(), 0);
  EXPECT_EQ(p.R.dp.NumCostCalib, 12);
  EXPECT_EQ(p.R.dp.cost[1] - p.R.dp.cost[0], 14);
  EXPECT_EQ(p.R.dp.cost[1][11], 0.5);
}

// Pairs that do not belong together: other model, other polynomial length,
// a model without a mapping function. Both files end closed.
TEST(LeggiCostCalib, MismatchedPairsAreRefusedWithBothFilesClosed) {
  std::vector<double> c12 = Poly(1, 1, 1);
  struct Case {
    const char *what;
    std::string cam0, cam1;
    int want;
  } cases[] = {
      {"model 14 with 10", Fixture("pin14_0.cal"), Fixture("pin10_1.cal"), 2},
      {"model 10 with 14", Fixture("pin10_0.cal"), Fixture("pin14_1.cal"), 2},
      {"polynomial counts", CalText(1, 12, c12), CalText(1, 14, Poly(2, 1, 0)), 2},
      {"spline counts", CalText(100, 22, Spline(22)), CalText(100, 24, Spline(24)), 2},
      {"unknown model", CalText(7, 12, c12), CalText(7, 12, c12), -4015},
      {"unknown model 46", CalText(46, 28, c12), CalText(46, 28, c12), -4015},
  };
  for (const auto &c : cases) {
    const int before = OpenDescriptors();
    {
      CalPair p(c.cam0, c.cam1);
      EXPECT_EQ(p.Read(), c.want) << c.what;
    }
    EXPECT_EQ(OpenDescriptors(), before) << c.what;
  }
}

// Every value line of camera 1's file (model, count, each constant) holding a
// word fails with its own file line, comments counted.
TEST(LeggiCostCalib, WordOnAnyValueLineGivesItsLine) {
  const auto lines = FixtureLines(StereoData("pin10_1.cal"));
  int tested = 0;
  for (size_t i = 1; i < lines.size(); i++) {
    if (lines[i][0] == '%') continue;
    auto bad = lines;
    bad[i] = "abc, not a number";
    const int before = OpenDescriptors();
    {
      CalPair p(Fixture("pin10_0.cal"), JoinLines(bad));
      EXPECT_EQ(p.Read(), -static_cast<int>(i + 1)) << "line " << i + 1;
    }
    EXPECT_EQ(OpenDescriptors(), before);
    tested++;
  }
  EXPECT_EQ(tested, 21);  // model, count and 19 constants
}

TEST(LeggiCostCalib, RefusedFiles) {
  const std::string pin = Fixture("pin10_0.cal");
  std::string cut = pin.substr(0, pin.find("Parameter 10"));
  cut = cut.substr(0, cut.rfind('\n') + 1);  // ends after constant 9
  const int cutLines = static_cast<int>(std::count(cut.begin(), cut.end(), '\n'));
  const std::vector<double> c12 = Poly(1, 1, 1);
  struct Case {
    const char *what;
    std::string cam0, cam1;
    int want;
    const char *failing;  // file named in path
  } cases[] = {
      {"camera 0 tag", "%SP00007\n" + pin.substr(pin.find('\n') + 1), pin, -2000, "cam0.cal"},
      {"camera 1 tag", pin, "%SP0001\n" + pin.substr(pin.find('\n') + 1), -2000, "cam1.cal"},
      {"camera 1 empty", pin, "", -2000, "cam1.cal"},
      {"camera 0 cut", cut, pin, -(cutLines + 1), "cam0.cal"},
      {"count 0", CalText(1, 0, c12), CalText(1, 12, c12), -5, "cam0.cal"},
      {"count negative on camera 1", CalText(1, 12, c12), CalText(1, -12, c12), -5, "cam1.cal"},
  };
  for (const auto &c : cases) {
    CalPair p(c.cam0, c.cam1);
    EXPECT_EQ(p.Read(), c.want) << c.what;
    EXPECT_EQ(std::string(p.path), p.tmp.file(c.failing)) << c.what;
  }
  CalPair gone(pin, pin);
  std::remove(gone.tmp.file("cam1.cal").c_str());
  EXPECT_EQ(gone.Read(), -1000);
  EXPECT_EQ(std::string(gone.path), gone.tmp.file("cam1.cal"));
}

// Tables that do not fit the layout of their own model fail at the line of
// the value that breaks them (the count line, 5, when the count is wrong;
// constant i sits on line 7 + i), on either camera, before any constant is
// derived or mapped; a count beyond any table fails before the table is
// allocated.
TEST(LeggiCostCalib, TablesThatDoNotFitTheirModelFailAtTheirLine) {
  for (const MisfitCal &m : MisfitCals()) {
    {
      CalPair p(m.fits, m.fits);
      EXPECT_EQ(p.Read(), 0) << m.what;
    }
    for (int k = 0; k < 2; k++) {
      const int before = OpenDescriptors();
      {
        CalPair p(k ? m.fits : m.text, k ? m.text : m.fits);
        EXPECT_EQ(p.Read(), -m.line) << m.what << ", camera " << k;
        EXPECT_EQ(std::string(p.path), p.tmp.file(k ? "cam1.cal" : "cam0.cal"));
      }
      EXPECT_EQ(OpenDescriptors(), before) << m.what;
    }
  }

  const std::vector<double> c12 = Poly(1, 1, 1);
  std::vector<double> blocks = Spline(40), half = Poly(1, 1, 1);
  blocks[2] = 8;  // four inverse blocks of 8 need 42 values
  half[2] = 1.5;
  const std::string poly = CalText(1, 12, c12);
  struct Case {
    const char *what;
    std::string cam0, cam1;
    int want;
    const char *failing;
    bool counted = false;  // refused on the count: no table allocated
  } cases[] = {
      {"spline blocks past its end", CalText(100, 40, Spline(40)), CalText(100, 40, blocks), -9,
       "cam1.cal"},
      {"camera 1 degrees of another count", poly, CalText(1, 12, Poly(2, 1, 0)), -5,
       "cam1.cal"},
      {"half degree", poly, CalText(1, 12, half), -9, "cam1.cal"},
      {"count of 3.2 GB in 141 bytes", CalText(1, 200000000, {}), poly, -5, "cam0.cal", true},
      {"count one above the bound", CalText(100, MAPP_MAX_NUM_COST + 1, {}), poly, -5,
       "cam0.cal", true},
  };
  for (const auto &c : cases) {
    CalPair p(c.cam0, c.cam1);
    EXPECT_EQ(p.Read(), c.want) << c.what;
    EXPECT_EQ(std::string(p.path), p.tmp.file(c.failing)) << c.what;
    if (c.counted) {
      EXPECT_EQ(p.R.dp.cost, nullptr) << c.what;
    }
  }
}

TEST(LeggiCostCalib, NameThatDoesNotFitIsNotOpened) {
  CalPair p(Fixture("pin10_0.cal"), Fixture("pin10_1.cal"));
  const size_t n = MAX_CHAR - p.tmp.path().size() - 5;  // dir + root + "0.cal": 1024 characters
  std::memset(p.R.s.nomecal, 'c', n);
  p.R.s.nomecal[n] = 0;
  EXPECT_EQ(p.Read(), -1000);
}

TEST(LeggiCostCalib, AllocationFailureAndTableHeldBefore) {
  {
    CalPair p(Fixture("pin10_0.cal"), Fixture("pin10_1.cal"));
    StereoFailAllocAfter_ForTest(1);
    EXPECT_EQ(p.Read(), -8);
    StereoFailAllocAfter_ForTest(0);
    EXPECT_EQ(p.R.dp.cost, nullptr);
    EXPECT_EQ(dealDatiProc(&p.R.dp), 0);
  }
  {
    // A table from an earlier read is replaced, not leaked (the leak checker
    // of the sanitizer build watches this).
    CalPair p(Fixture("pin10_0.cal"), Fixture("pin10_1.cal"));
    p.R.dp.cost = static_cast<double **>(AmallocCore(1, sizeof(double), nullptr, 2, 2, 5));
    ASSERT_EQ(p.Read(), 0);
    EXPECT_EQ(p.R.dp.cost[0][8], 50.0);
  }
  {
    // A failure after the allocation keeps the table for the release.
    auto bad = FixtureLines(StereoData("pin10_1.cal"));
    bad[20] = "x,";
    CalPair p(Fixture("pin10_0.cal"), JoinLines(bad));
    EXPECT_EQ(p.Read(), -21);
    EXPECT_NE(p.R.dp.cost, nullptr);
  }
}

// ------------------------------------------------------------------- .clz

TEST(CostPiano, WrittenTextIsExact) {
  TempDir tmp("stereo_clz");
  const std::string path = tmp.file("plane.clz");
  ASSERT_EQ(ScriviCostPiano(path.c_str(), 1.5f, 0.0f, -0.25f, 0.0625f), 0);
  EXPECT_EQ(ReadWholeFile(path),
            "%SP00007\n"
            "% Used resolution=16pix/mm% Laser plane constants\n"
            "1.50000000000000e+00,\n"
            "0.00000000000000e+00,\n"
            "-2.50000000000000e-01,\n");
}

TEST(CostPiano, ReadsBackBitExactly) {
  TempDir tmp("stereo_clz");
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-1e4f, 1e4f);
  std::vector<std::array<float, 3>> planes = {{1.5f, 0.0f, -0.25f},
                                              {FLT_MAX, -FLT_MIN, FLT_TRUE_MIN},
                                              {-0.0f, 1e-30f, 3.4e30f}};
  for (int i = 0; i < 50; i++) planes.push_back({u(gen), u(gen) * 1e-6f, u(gen) * 1e-3f});
  for (const auto &pl : planes) {
    ASSERT_EQ(ScriviCostPiano(tmp.file("plane.clz").c_str(), pl[0], pl[1], pl[2], 0.1f), 0);
    StereoRecords R;
    PutText(R.s.percorsocal, tmp.path().c_str());
    PutText(R.s.NomeCostPiano, "plane");
    char path[MAX_CHAR];
    ASSERT_EQ(LeggiCostPiano(path, &R.dp, &R.s), 0);
    EXPECT_EQ(std::string(path), tmp.file("plane.clz"));
    EXPECT_EQ(std::string(R.s.Tag, 8), "%SP00007");
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(0, std::memcmp(&R.dp.PianoLaser[k], &pl[k], sizeof(float))) << pl[k];
  }
}

// Failed reads name the file and leave the plane as it was.
TEST(CostPiano, RefusedFilesLeaveThePlane) {
  TempDir tmp("stereo_clz");
  struct Case {
    const char *what;
    const char *text;  // nullptr: no file
    int want;
  } cases[] = {
      {"missing", nullptr, -1000},
      {"empty", "", -2000},
      {"calibration tag", "%SP00015\n1,\n2,\n3,\n", -2000},
      {"word on first value", "%SP00007\nplane, a\n0,\n0,\n", -2},
      {"word after comments", "%SP00007\n% c\n% d\n1,\n2,\nz,\n", -6},
      {"third value missing", "%SP00007\n% Used resolution=16pix/mm% Laser plane constants\n1,\n2,\n", -5},
  };
  for (const auto &c : cases) {
    std::remove(tmp.file("p.clz").c_str());
    if (c.text) tmp.write("p.clz", c.text);
    StereoRecords R;
    PutText(R.s.percorsocal, tmp.path().c_str());
    PutText(R.s.NomeCostPiano, "p");
    R.dp.PianoLaser[0] = 7;
    R.dp.PianoLaser[1] = 8;
    R.dp.PianoLaser[2] = 9;
    char path[MAX_CHAR];
    EXPECT_EQ(LeggiCostPiano(path, &R.dp, &R.s), c.want) << c.what;
    EXPECT_EQ(std::string(path), tmp.file("p.clz")) << c.what;
    EXPECT_EQ(R.dp.PianoLaser[0], 7) << c.what;
    EXPECT_EQ(R.dp.PianoLaser[1], 8) << c.what;
    EXPECT_EQ(R.dp.PianoLaser[2], 9) << c.what;
  }
  StereoRecords R;
  std::memset(R.s.NomeCostPiano, 'p', MAX_CHAR - 1);
  char path[MAX_CHAR];
  EXPECT_EQ(LeggiCostPiano(path, &R.dp, &R.s), -1000);
}

// A full disk (a file-size limit below the file's length) fails the write
// with the earlier plane constants left whole and nothing beside them; the
// same write with room enough replaces them.
TEST(CostPiano, AFullDiskLeavesTheEarlierFileWhole) {
  TempDir tmp("stereo_clz");
  const std::string path = tmp.file("plane.clz");
  ASSERT_EQ(ScriviCostPiano(path.c_str(), 1.5f, 0.0f, -0.25f, 0.0625f), 0);
  const std::string full = ReadWholeFile(path);
  const std::string earlier = "%SP00007\n% earlier\n2,\n0,\n0,\n";
  ASSERT_TRUE(WriteWholeFile(path, earlier));
  const auto before = FolderSnapshot(tmp.path());
  {
    FileSizeLimit limit(static_cast<long long>(full.size()) - 1);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ScriviCostPiano(path.c_str(), 1.5f, 0.0f, -0.25f, 0.0625f), -11);
  }
  EXPECT_EQ(before, FolderSnapshot(tmp.path()));
  {
    FileSizeLimit limit(static_cast<long long>(full.size()));
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ScriviCostPiano(path.c_str(), 1.5f, 0.0f, -0.25f, 0.0625f), 0);
  }
  EXPECT_EQ(full, ReadWholeFile(path));
  EXPECT_EQ(1u, FolderSnapshot(tmp.path()).size());
}

// Earlier plane constants the writer may not replace (made read-only and
// written without root's override, or a loop of links in their place) are
// refused with -11 and left as they were; made writable again they are
// replaced under the same ids.
TEST(CostPiano, AFileItMayNotReplaceIsRefusedAndKept) {
  for (Blocked how : {Blocked::kReadOnly, Blocked::kLinkLoop}) {
    SCOPED_TRACE(BlockedName(how));
    TempDir tmp("stereo_clz");
    OPEN_FOLDER_WITHOUT_OVERRIDE(tmp.path());
    ASSERT_TRUE(BlockFile(tmp.path(), "plane.clz", how, "%SP00007\n% earlier\n2,\n0,\n0,\n"));
    const auto before = FolderEntries(tmp.path());
    const std::string path = tmp.file("plane.clz");
    auto write = [&](std::string *) { return ScriviCostPiano(path.c_str(), 1.5f, 0.0f, -0.25f, 0.0625f); };
    int r = 0;
    if (how == Blocked::kReadOnly)
      ASSERT_TRUE(RunWithoutOverride(write, &r));
    else
      r = write(nullptr);
    EXPECT_EQ(r, -11);
    EXPECT_EQ(before, FolderEntries(tmp.path()));
    if (how != Blocked::kReadOnly) continue;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(RunWithoutOverride(write, &r));
    EXPECT_EQ(r, 0);
    EXPECT_NE(ReadWholeFile(path).find("1.50000000000000e+00,"), std::string::npos);
  }
}

TEST(CostPiano, WriteFailuresAreReported) {
  EXPECT_EQ(ScriviCostPiano("/nonexistent-dir/plane.clz", 1, 2, 3, 0.1f), -11);
  EXPECT_EQ(ScriviCostPiano(nullptr, 1, 2, 3, 0.1f), -11);
  if (FILE *f = std::fopen("/dev/full", "w")) {  // accepts the open, refuses the data
    std::fclose(f);
    EXPECT_EQ(ScriviCostPiano("/dev/full", 1, 2, 3, 0.1f), -11);
  }
}

}  // namespace
