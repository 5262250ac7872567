// A full disk under every calibration writer: with a file-size limit (the
// way a full file system answers), each writer, with an earlier file of the
// user present, answers a failure that names the file it could not write,
// and the folder is as it was: the earlier file byte for byte, no partial or
// temporary file beside it. The same record then writes normally again, and
// what it writes reads back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibFiles.h"
#include "calibration/Calibrazione.h"
#include "stereo/StereoCost.h"
#include "stereo/datiproc.h"
#include "support/blocked_file.h"
#include "support/file_limit.h"
#include "support/synth_calib_pipeline.h"
#include "support/synth_camera.h"
#include "support/test_files.h"

namespace {

// One writer of the record into the folder dir (its output path).
using Writer = std::function<int(Calib *, const std::string &dir)>;

int Points(Calib *c, const std::string &) { return writePoints(c); }
int Constants(Calib *c, const std::string &) { return salvacost(c); }
int ModelCfg(Calib *c, const std::string &dir) { return SalvaFileCfg(c, 0, (dir + "run.cfg").c_str()); }
int PlanesCfg(Calib *c, const std::string &dir) { return SalvaFileCfg(c, 1, (dir + "run.cfg").c_str()); }
int Residuals(Calib *c, const std::string &) { return Stat(c, 1); }
int OptimiserSettings(Calib *c, const std::string &dir) {
  TestChdir cd(dir);  // the settings file lives in the current folder
  return cd.ok() ? ScriviCfgParOptOrvEn(&c->ParOpt) : -100;
}
// Line-of-sight files hold six floats per pixel: a small image keeps them short.
int LinesOfSight(Calib *c, const std::string &) {
  const long w = c->ImgW, h = c->ImgH;
  c->ImgW = 7;
  c->ImgH = 5;
  const int r = SalvaLineofsight1(c);
  c->ImgW = w;
  c->ImgH = h;
  return r;
}

// Everything every writer needs: three planes detected on rendered images,
// the rendering camera's constants, every output into percorsoOut.
class CalibFullDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene_ = new SynthCalibScene;
    holder_ = new CalibHolder;
    Calib *c = holder_->get();
    ready_ = SynthCalibDetect(*scene_, c, 10) == 0;
    if (!ready_) return;
    const std::vector<double> row = scene_->cam.Row();
    memcpy(c->cost[0], row.data(), sizeof(double) * (size_t)c->NumCostCalib_All);
    for (int p = 0; p < 3; ++p) snprintf(c->imgRoot[p], MAX_CHAR, "img%d", p);
    strcpy(c->NomeFileOut, "run");
    ready_ = Stat(c, 0) == 0 && c->Npti == 3 * 15 * 15;
  }
  static void TearDownTestSuite() {
    delete holder_;
    delete scene_;
  }
  void SetUp() override { ASSERT_TRUE(ready_); }
  Calib *rec() { return holder_->get(); }
  void Into(const TempDir &dir) { snprintf(rec()->percorsoOut, MAX_CHAR, "%s", dir.path().c_str()); }

  static SynthCalibScene *scene_;
  static CalibHolder *holder_;
  static bool ready_;
};

SynthCalibScene *CalibFullDisk::scene_ = nullptr;
CalibHolder *CalibFullDisk::holder_ = nullptr;
bool CalibFullDisk::ready_ = false;

TEST_F(CalibFullDisk, EveryWriterNamesTheFileAndLeavesTheEarlierOneWhole) {
  // The files each writer makes, written normally once: their sizes set the
  // limits and their bytes are what a later normal write must give again.
  TempDir ref("fulldisk_ref");
  Into(ref);
  for (Writer w : {Writer(Points), Writer(Constants), Writer(ModelCfg), Writer(PlanesCfg),
                   Writer(Residuals), Writer(OptimiserSettings), Writer(LinesOfSight)})
    ASSERT_EQ(0, w(rec(), ref.path()));
  const std::map<std::string, std::string> made = FolderSnapshot(ref.path());
  auto size = [&](const std::string &name) {
    const auto it = made.find(name);
    EXPECT_NE(it, made.end()) << name;
    return it == made.end() ? 0LL : (long long)it->second.size();
  };
  const long long planeList = std::max(size("img0.csv"), std::max(size("img1.csv"), size("img2.csv")));
  const long long cameraList = size("Punti_run1.csv");
  // The camera's list holds every plane's dots: a limit between the two
  // lets every plane list be written and fails the camera's, closed last.
  ASSERT_LT(2 * planeList, cameraList);

  struct Case {
    const char *what;
    Writer write;
    std::vector<std::string> outputs;  // the files it writes
    std::vector<std::string> earlier;  // of those, the ones the user already has
    long long limit;
    int code;
    std::string text;  // nomeFile after the failure ({dir} = the folder); "" not checked
  };
  // The point lists say why, in the system's words: here the write beyond
  // the limit.
  const std::string tooLarge = std::string(" (cannot be written: ") + std::strerror(EFBIG) + ")";
  const Case cases[] = {
      {"point lists: the first plane's fails", Points,
       {"Punti_run1.csv", "img0.csv", "img1.csv", "img2.csv"}, {"Punti_run1.csv", "img0.csv"},
       size("img0.csv") / 2, -2, "Error opening file {dir}img0.csv" + tooLarge},
      {"point lists: the camera's, written last, fails", Points,
       {"Punti_run1.csv", "img0.csv", "img1.csv", "img2.csv"},
       {"Punti_run1.csv", "img0.csv", "img2.csv"}, (planeList + cameraList) / 2, -2,
       "Error opening file {dir}Punti_run1.csv" + tooLarge},
      {".cal constants", Constants, {"run1.cal"}, {"run1.cal"}, size("run1.cal") / 2, -2,
       "{dir}run1.cal"},
      {"model .cfg", ModelCfg, {"run_Mod.cfg"}, {"run_Mod.cfg"}, size("run_Mod.cfg") / 2, -2,
       "{dir}run_Mod.cfg"},
      {"planes .cfg", PlanesCfg, {"run_Piano.cfg"}, {"run_Piano.cfg"}, size("run_Piano.cfg") / 2,
       -2, "{dir}run_Piano.cfg"},
      {"residuals", Residuals, {"Residual_run_cam1.csv"}, {"Residual_run_cam1.csv"},
       size("Residual_run_cam1.csv") / 2, -2, "{dir}Residual_run_cam1.csv"},
      {"optimiser settings", OptimiserSettings, {"OrvEn_Opt.cfg"}, {"OrvEn_Opt.cfg"},
       size("OrvEn_Opt.cfg") / 2, -2, ""},
      {"lines of sight", LinesOfSight, {"run1.bin"}, {"run1.bin"}, size("run1.bin") / 2, -2,
       "{dir}run1.bin"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    TempDir dir("fulldisk");
    Into(dir);
    for (const std::string &name : t.earlier)
      ASSERT_TRUE(WriteWholeFile(dir.file(name), "the user's earlier " + name + "\n"));
    const auto before = FolderSnapshot(dir.path());
    const double rms = rec()->Errrms;
    int r;
    {
      FileSizeLimit limit(t.limit);
      ASSERT_TRUE(limit.ok());
      r = t.write(rec(), dir.path());
    }
    EXPECT_EQ(t.code, r);
    if (!t.text.empty()) {
      std::string want = t.text;
      want.replace(want.find("{dir}"), 5, dir.path());
      EXPECT_EQ(want, rec()->nomeFile);
    }
    EXPECT_EQ(before, FolderSnapshot(dir.path()));
    EXPECT_EQ(rms, rec()->Errrms);  // the statistics are complete all the same

    // Nothing is left in the way: written again without the limit, every
    // file is the one a normal write makes.
    ASSERT_EQ(0, t.write(rec(), dir.path()));
    const auto after = FolderSnapshot(dir.path());
    EXPECT_EQ(t.outputs.size(), after.size());
    for (const std::string &name : t.outputs) {
      const auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name;
      // The configuration files hold the output folder.
      std::string want = made.at(name);
      for (size_t at; (at = want.find(ref.path())) != std::string::npos;)
        want.replace(at, ref.path().size(), dir.path());
      EXPECT_TRUE(it->second == want) << name;
    }
  }

  // What was written normally reads back: the configuration, and the
  // constants as the stereo jobs read them (camera 0's file a copy of
  // camera 1's).
  CalibHolder back;
  int isModel = -1;
  ASSERT_EQ(0, LeggiCfg(back.get(), ref.file("run_Mod.cfg").c_str(), &isModel));
  EXPECT_EQ(1, isModel);
  EXPECT_EQ(3, back->Numpiani);
  EXPECT_STREQ("img2", back->imgRoot[2]);
  for (int p = 0; p < 3; ++p) EXPECT_EQ(rec()->z[p], back->z[p]);
  // The planes file asks for the starting constants of procedure 2, from
  // the images' folder (the current one here): the ".cal" written above.
  CalibHolder planes;
  {
    TestChdir cd(ref.path());
    ASSERT_TRUE(cd.ok());
    ASSERT_EQ(0, LeggiCfg(planes.get(), "run_Piano.cfg", &isModel));
  }
  EXPECT_EQ(0, isModel);
  for (int i = 0; i < 19; ++i) {
    const double w = rec()->cost[0][i];
    EXPECT_LE(std::fabs(planes->cost[0][i] - w), 1e-13 * std::fabs(w)) << i;
  }
  ASSERT_TRUE(WriteWholeFile(ref.file("run0.cal"), made.at("run1.cal")));
  SPIVinput s;
  datiproc dp;
  memset(&s, 0, sizeof s);
  memset(&dp, 0, sizeof dp);
  strcpy(s.percorsocal, ref.path().c_str());
  strcpy(s.nomecal, "run");
  char path[MAX_CHAR];
  ASSERT_EQ(0, LeggiCostCalib(path, &s, &dp));
  EXPECT_EQ(10, dp.FlagCal);
  ASSERT_EQ(19, dp.NumCostCalib);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 19; ++i) {
      const double w = rec()->cost[0][i];
      EXPECT_LE(std::fabs(dp.cost[k][i] - w), 1e-13 * std::fabs(w)) << k << " " << i;
    }
  dealDatiProc(&dp);
}

// A file the writer may not replace, under every calibration writer: an
// earlier result made read-only (the writer run without root's override) or
// a loop of links in its place. The writer answers its failure
// naming the file, and the folder is as it was: the file byte for byte with
// its mode, the links, the user's other earlier files, no temporary. Made
// writable again, the same file is replaced under the same ids.
TEST_F(CalibFullDisk, EveryWriterRefusesAFileItMayNotReplaceNamingIt) {
  struct Case {
    const char *what;
    Writer write;
    std::string blocked;               // the file it may not replace
    std::vector<std::string> earlier;  // the user's other earlier files
    std::string text;                  // nomeFile after the refusal ({dir} = the folder); "" not checked
  };
  const Case cases[] = {
      {"point lists: a plane's", Points, "img0.csv", {"Punti_run1.csv", "img2.csv"},
       "Error opening file {dir}img0.csv{why}"},
      {"point lists: the camera's", Points, "Punti_run1.csv", {"img0.csv"},
       "Error opening file {dir}Punti_run1.csv{why}"},
      {".cal constants", Constants, "run1.cal", {}, "{dir}run1.cal"},
      {"model .cfg", ModelCfg, "run_Mod.cfg", {"run_Piano.cfg"}, "{dir}run_Mod.cfg"},
      {"planes .cfg", PlanesCfg, "run_Piano.cfg", {}, "{dir}run_Piano.cfg"},
      {"residuals", Residuals, "Residual_run_cam1.csv", {}, "{dir}Residual_run_cam1.csv"},
      {"optimiser settings", OptimiserSettings, "OrvEn_Opt.cfg", {}, ""},
      {"lines of sight", LinesOfSight, "run1.bin", {}, "{dir}run1.bin"},
  };
  for (const Case &t : cases)
    for (Blocked how : {Blocked::kReadOnly, Blocked::kLinkLoop}) {
      SCOPED_TRACE(std::string(t.what) + ", " + BlockedName(how));
      TempDir dir("refused");
      ASSERT_TRUE(dir.ok());
      OPEN_FOLDER_WITHOUT_OVERRIDE(dir.path());
      Into(dir);
      for (const std::string &name : t.earlier)
        ASSERT_TRUE(WriteUsersFile(dir.file(name), "the user's earlier " + name + "\n"));
      ASSERT_TRUE(BlockFile(dir.path(), t.blocked, how, "the user's earlier " + t.blocked + "\n"));
      const auto before = FolderEntries(dir.path());
      const double rms = rec()->Errrms;
      auto write = [&](std::string *named) {
        const int r = t.write(rec(), dir.path());
        *named = rec()->nomeFile;
        return r;
      };
      int r = 0;
      std::string named;
      if (how == Blocked::kReadOnly)
        ASSERT_TRUE(RunWithoutOverride(write, &r, &named));
      else
        r = write(&named);
      EXPECT_EQ(-2, r);
      if (!t.text.empty()) {
        std::string want = t.text;
        want.replace(want.find("{dir}"), 5, dir.path());
        // The point lists say why, in the system's words.
        const size_t why = want.find("{why}");
        if (why != std::string::npos)
          want.replace(why, 5, std::string(" (cannot be written: ") +
                                   std::strerror(how == Blocked::kReadOnly ? EACCES : ELOOP) + ")");
        EXPECT_EQ(want, named);
      }
      EXPECT_EQ(before, FolderEntries(dir.path()));
      EXPECT_EQ(rms, rec()->Errrms);
      if (how != Blocked::kReadOnly) continue;
      ASSERT_EQ(0, chmod(dir.file(t.blocked).c_str(), 0644));
      ASSERT_TRUE(RunWithoutOverride(write, &r, &named));
      EXPECT_EQ(0, r) << named;
      EXPECT_NE("the user's earlier " + t.blocked + "\n", ReadWholeFile(dir.file(t.blocked)));
    }
}

// Residual files of two cameras: the first one's cannot be written (a folder
// is in its way) while the second one's is. The failure names the first
// file, not the last one tried; the second camera's file is written whole,
// up to a limit of exactly its size.
TEST(CalibResiduals, NameTheFileThatFailedNotTheLastOneTried) {
  CalibHolder h;
  const int cams[] = {1, 2};
  ASSERT_EQ(0, SetUpRecord(h.get(), cams, 2, 2, 14, 0));
  const std::vector<double> row = DistortedCamera().Row();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 5}, {row, row}));
  for (int cam = 0; cam < 2; ++cam) memcpy(h->cost[cam], row.data(), 28 * sizeof(double));
  strcpy(h->NomeFileOut, "run");
  TempDir ref("residuals_ref");
  strcpy(h->percorsoOut, ref.path().c_str());
  ASSERT_EQ(0, Stat(h.get(), 1));
  const std::string full = ReadWholeFile(ref.file("Residual_run_cam2.csv"));
  ASSERT_FALSE(full.empty());

  TempDir dir("residuals");
  strcpy(h->percorsoOut, dir.path().c_str());
  ASSERT_EQ(0, mkdir(dir.file("Residual_run_cam1.csv").c_str(), 0700));
  ASSERT_TRUE(WriteWholeFile(dir.file("Residual_run_cam2.csv"), "earlier\n"));
  {
    FileSizeLimit limit((long long)full.size() - 1);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(-2, Stat(h.get(), 1));
  }
  EXPECT_EQ(dir.file("Residual_run_cam1.csv"), h->nomeFile);
  EXPECT_EQ("earlier\n", ReadWholeFile(dir.file("Residual_run_cam2.csv")));
  EXPECT_EQ(1u, FolderSnapshot(dir.path()).size());  // no temporary left
  {
    FileSizeLimit limit((long long)full.size());
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(-2, Stat(h.get(), 1));
  }
  EXPECT_EQ(dir.file("Residual_run_cam1.csv"), h->nomeFile);
  EXPECT_EQ(full, ReadWholeFile(dir.file("Residual_run_cam2.csv")));
  EXPECT_EQ(1u, FolderSnapshot(dir.path()).size());
}

}  // namespace
