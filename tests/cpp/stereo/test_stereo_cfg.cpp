// Stereo job configuration readers: each tag read into records equal to a
// field table, the error-line arithmetic, refused files and the job wrappers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "piv/PivCfg.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo_fixture.h"

namespace {

// Selects which of the four reader entry points Read calls; each table row below pairs a fixture
// file with one of them.
enum class Reader { Disparity, AvgCorr, Stereo, Soloff };

// Read passes each reader only the records it fills. The disparity, stereo and Soloff main readers
// take s, inp and dp, while the averaged-correlation reader takes s, dp and d in place of inp. The
// reader's return code comes back unchanged: 0 when the file was read, and the negative codes the
// tests below expect otherwise.
int Read(Reader r, const std::string &path, StereoRecords &R) {
  switch (r) {
    case Reader::Disparity: return LeggiCfgDisparityMain(path.c_str(), &R.s, &R.inp, &R.dp);
    case Reader::AvgCorr: return LeggiCfgDisparityAvgCorr(path.c_str(), &R.s, &R.dp, &R.d);
    case Reader::Stereo: return LeggiCfgStereoMain(path.c_str(), &R.s, &R.inp, &R.dp);
    case Reader::Soloff: return LeggiCfgSoloffMain(path.c_str(), &R.s, &R.inp, &R.dp);
  }
  // Reached only when r holds a value outside the enum. No test expects 1, so such a value shows
  // up as a failed expectation.
  return 1;
}

// Start state of every reader case: a few fields hold values that a reader
// must overwrite (or must leave alone when its file has no line for them).
void Start(StereoRecords &R) {
  // No expectation function writes 9 into these fields, so 9 survives only where a reader must not
  // touch the field. For example, Disparity00005 sets none of FlagParallel, FlagCoordRad or
  // FlagRad, so the disparity reader must leave all three at 9.
  R.s.FlagParallel = 9;
  R.s.WrtFlag = 9;
  R.inp.FlagRad = 9;
  R.dp.FlagCoordRad = 9;
}

// Streaming #f appends the field's name to the failure message. EXPECT_TEXT compares as C strings,
// up to the first terminator.
#define EXPECT_FIELD(a, b, f) EXPECT_EQ((a).f, (b).f) << #f
#define EXPECT_TEXT(a, b, f) EXPECT_STREQ((a).f, (b).f) << #f

// The field checks name the field that differs. The memcmp checks at the end then catch any byte
// written outside the listed fields, including bytes after a string terminator. Those byte checks
// hold only if got and want held equal bytes before Start, the expectation and the reader ran.
void ExpectSameRecords(const StereoRecords &got, const StereoRecords &want) {
  // The tag is compared as exactly its first 8 bytes, the length of tags such as %SP00005, so no
  // terminator is needed.
  EXPECT_EQ(std::string(got.s.Tag, 8), std::string(want.s.Tag, 8));
  EXPECT_TEXT(got.s, want.s, nomecfgPiv);
  EXPECT_TEXT(got.s, want.s, nomecal);
  EXPECT_TEXT(got.s, want.s, NomeCostPiano);
  EXPECT_TEXT(got.s, want.s, percorsocal);
  EXPECT_TEXT(got.s, want.s, ImgRoot);
  EXPECT_TEXT(got.s, want.s, InDir);
  EXPECT_TEXT(got.s, want.s, InExt);
  EXPECT_TEXT(got.s, want.s, OutRoot);
  EXPECT_TEXT(got.s, want.s, OutDir);
  EXPECT_TEXT(got.s, want.s, OutExt);
  // Pointers to members let one loop check the integer fields of SPIVinput. A failure here shows
  // both values but not the field name.
  for (auto f : {&SPIVinput::FirstImg, &SPIVinput::LastImg, &SPIVinput::Digit, &SPIVinput::OutFlag,
                 &SPIVinput::WrtFlag, &SPIVinput::StatFlag, &SPIVinput::salvarad,
                 &SPIVinput::FlagRotImg, &SPIVinput::FlagImgTau, &SPIVinput::Niter,
                 &SPIVinput::FlagParallel, &SPIVinput::FlagRis, &SPIVinput::RigaPart,
                 &SPIVinput::ColPart, &SPIVinput::Sfas})
    EXPECT_EQ(got.s.*f, want.s.*f);
  // dt is compared exactly. The expectations build it as static_cast<float> of the same decimal
  // the fixture holds, e.g. 0.001, so a reader converting that decimal to float gives the same
  // bits.
  EXPECT_FIELD(got.s, want.s, dt);
  for (auto f : {&datiproc::FlagInt, &datiproc::FlagCoordRad, &datiproc::ImgH, &datiproc::ImgW,
                 &datiproc::FlagZonaCom, &datiproc::NumVetx, &datiproc::NumVety})
    EXPECT_EQ(got.dp.*f, want.dp.*f);
  // The zone bounds are compared exactly. The fixtures use values such as -40.25 and 45.75, which
  // float represents without rounding.
  for (auto f : {&datiproc::xinfZC, &datiproc::yinfZC, &datiproc::xsupZC, &datiproc::ysupZC})
    EXPECT_EQ(got.dp.*f, want.dp.*f);
  for (auto f : {&DispAvgCorr::HCella, &DispAvgCorr::WCella, &DispAvgCorr::HGrid,
                 &DispAvgCorr::WGrid, &DispAvgCorr::N_NormEpi, &DispAvgCorr::RaggioFiltro,
                 &DispAvgCorr::nIterMaxValid})
    EXPECT_EQ(got.d.*f, want.d.*f);
  EXPECT_FIELD(got.d, want.d, SogliaCor);
  EXPECT_FIELD(got.d, want.d, numStd);
  EXPECT_FIELD(got.inp, want.inp, FlagRad);
  EXPECT_FIELD(got.inp, want.inp, FlagLog);
  // Nothing else written: every byte of the records as expected.
  EXPECT_EQ(0, std::memcmp(&got.s, &want.s, sizeof got.s));
  EXPECT_EQ(0, std::memcmp(&got.dp, &want.dp, sizeof got.dp));
  EXPECT_EQ(0, std::memcmp(&got.d, &want.d, sizeof got.d));
  // The last byte check covers inp as well, so inp is part of the whole-record comparison too.
  EXPECT_EQ(0, std::memcmp(static_cast<const void *>(&got.inp),
                           static_cast<const void *>(&want.inp), sizeof got.inp));
}

// Takes the corners in the order lower x, lower y, upper x, upper y.
void Zone(datiproc &dp, float a, float b, float c, float d) {
  dp.xinfZC = a;
  dp.yinfZC = b;
  dp.xsupZC = c;
  dp.ysupZC = d;
}

// One table row. name becomes the test-name suffix and file is looked up through StereoData.
// expect writes the wanted values on top of Start. console is the exact stdout the reader must
// print, empty when it prints nothing.
struct ReaderCase {
  const char *name;
  const char *file;
  Reader reader;
  std::function<void(StereoRecords &)> expect;
  const char *console;  // what the reader prints
};
// Makes gtest print a case as its fixture file name instead of its raw bytes.
void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.file; }

void Disparity00005(StereoRecords &R) {
  PutTag(R.s.Tag, "%SP00005");
  PutText(R.s.nomecal, "cam");
  PutText(R.s.percorsocal, "calib/");
  R.dp.FlagInt = 52;
  R.s.salvarad = 1;
  R.s.FirstImg = 10;
  R.s.LastImg = 20;
  R.s.Digit = 4;
  PutText(R.s.ImgRoot, "img_");
  PutText(R.s.InDir, "in/");
  PutText(R.s.InExt, ".tif");
  PutText(R.s.OutRoot, "out ");  // blanks before the comma are kept
  PutText(R.s.OutDir, "res/");
  PutText(R.s.OutExt, ".plt");
  R.s.OutFlag = 1;
  R.s.WrtFlag = 0;
  R.s.RigaPart = 8;
  R.s.ColPart = 16;
  // The height is written as 1032 - 8 and the width as 1296 - 16, pairing each with the RigaPart 8
  // and ColPart 16 set just above.
  R.dp.ImgH = 1032 - 8;
  R.dp.ImgW = 1296 - 16;
  R.dp.FlagZonaCom = 0;
  Zone(R.dp, -50.5f, -40.25f, 60.5f, 45.75f);
  R.s.Sfas = 3;
  R.s.FlagRotImg = 0;
  R.s.FlagImgTau = 1;
  R.inp.FlagLog = 2;
  R.s.StatFlag = 1;
  R.s.Niter = 4;
  PutText(R.s.nomecfgPiv, "proc.cfg");
}

// Holds the fields both averaged-correlation fixtures share. OutExt, dt and FlagCoordRad are never
// set here, so that reader must leave them as Start and construction left them. It is not given
// inp at all.
void AvgCorrCommon(StereoRecords &R) {
  PutText(R.s.nomecal, "cam");
  PutText(R.s.percorsocal, "calib/");
  PutText(R.s.ImgRoot, "img_");
  PutText(R.s.InExt, ".b16");
  PutText(R.s.InDir, "in/");
  R.s.FirstImg = 1;
  R.s.LastImg = 100;
  R.s.Digit = 5;
  R.s.RigaPart = 0;
  R.s.ColPart = 4;
  R.dp.ImgH = 1024;
  R.dp.ImgW = 1280;
  PutText(R.s.OutRoot, "disp_");
  PutText(R.s.OutDir, "res/");
  R.dp.FlagInt = 23;
  R.dp.FlagZonaCom = 0;
  R.s.Niter = 3;
  R.d.HCella = 32;
  R.d.WCella = 64;
  R.d.HGrid = 16;
  R.d.WGrid = 24;
  R.d.RaggioFiltro = 2;
  R.d.SogliaCor = 0.25f;
  Zone(R.dp, -30, -20, 30, 20);
}

// The %SP10005 file gives an N_NormEpi of 10, above HCella 32 / 4 = 8. That is why kReaderCases
// expects a warning on stdout for this row alone.
void AvgCorr10005(StereoRecords &R) {
  AvgCorrCommon(R);
  PutTag(R.s.Tag, "%SP10005");
  R.s.Sfas = -4;
  R.s.FlagImgTau = 0;
  R.s.WrtFlag = 1;       // Niter -3: three passes, maps written
  R.d.N_NormEpi = 8;     // 10 adjusted to HCella / 4
  R.d.numStd = 3.0f;     // defaults of the older version
  R.d.nIterMaxValid = 5;
}

void AvgCorr10006(StereoRecords &R) {
  AvgCorrCommon(R);
  PutTag(R.s.Tag, "%SP10006");
  R.s.Sfas = 2;
  R.s.FlagImgTau = 2;
  R.s.WrtFlag = 0;       // Niter 3: nothing extra written
  R.d.N_NormEpi = 8;     // fits: kept
  R.d.numStd = 2.5f;
  R.d.nIterMaxValid = 7;
}

// Holds the fields both stereo fixtures share. The tag-specific parallel, rectification, write,
// resolution, time-step, statistics and log fields are set by Stereo10008 and Stereo00008.
void StereoCommon(StereoRecords &R) {
  PutText(R.s.nomecal, "cam");
  PutText(R.s.NomeCostPiano, "plane");
  PutText(R.s.percorsocal, "calib/");
  R.dp.FlagInt = 5;
  R.s.FirstImg = 1;
  R.s.LastImg = 50;
  R.s.Digit = 4;
  PutText(R.s.ImgRoot, "run_");
  PutText(R.s.InDir, "in/");
  PutText(R.s.InExt, ".tif");
  PutText(R.s.OutRoot, "vel_");
  PutText(R.s.OutDir, "res/");
  PutText(R.s.OutExt, ".plt");
  R.s.OutFlag = 0;
  R.s.RigaPart = 2;
  R.s.ColPart = 6;
  R.dp.ImgH = 512;
  R.dp.ImgW = 640;
  R.dp.FlagZonaCom = 0;
  Zone(R.dp, -10, -8, 10, 8);
  R.s.FlagRotImg = 0;
  PutText(R.s.nomecfgPiv, "proc.cfg");
}

void Stereo10008(StereoRecords &R) {
  StereoCommon(R);
  PutTag(R.s.Tag, "%SP10008");
  R.s.FlagParallel = 1;
  // The mode value 3 splits into FlagCoordRad 3 / 2 = 1 and FlagRad 3 % 2 = 1, as the
  // StereoRectificationMode table checks.
  R.dp.FlagCoordRad = 1;  // mode 3
  R.inp.FlagRad = 1;
  R.s.salvarad = 0;
  R.s.WrtFlag = 3;
  R.s.FlagRis = 0;
  R.s.dt = static_cast<float>(0.001);
  R.s.Sfas = 1;
  R.inp.FlagLog = 1;
  R.s.StatFlag = 0;
}

// Mode 4 splits into FlagCoordRad 4 / 2 = 2 and FlagRad 4 % 2 = 0.
void Stereo00008(StereoRecords &R) {
  StereoCommon(R);
  PutTag(R.s.Tag, "%SP00008");
  R.s.FlagParallel = 0;   // no line: one thread
  R.dp.FlagCoordRad = 2;  // mode 4: y resolution, rectified by the job
  R.inp.FlagRad = 0;
  R.s.salvarad = 1;
  R.s.WrtFlag = 1;
  R.s.FlagRis = 1;
  R.s.dt = static_cast<float>(0.002);
  R.s.Sfas = -2;
  R.inp.FlagLog = 0;
  R.s.StatFlag = -1;
}

// The Soloff readers fill NumVetx and NumVety but not FlagInt. They never set FlagCoordRad or
// FlagRad, so those two keep Start's 9.
void SoloffCommon(StereoRecords &R) {
  PutText(R.s.nomecal, "cam");
  PutText(R.s.NomeCostPiano, "plane");
  PutText(R.s.percorsocal, "calib/");
  R.dp.NumVetx = 21;
  R.dp.NumVety = -1;
  R.s.FirstImg = 7;
  R.s.LastImg = 7;
  R.s.Digit = 3;
  PutText(R.s.ImgRoot, "sol_");
  PutText(R.s.InDir, "in/");
  PutText(R.s.InExt, ".png");
  PutText(R.s.OutRoot, "s3c_");
  PutText(R.s.OutDir, "res/");
  PutText(R.s.OutExt, ".dat");
  R.s.OutFlag = 1;
  R.s.WrtFlag = 1;
  R.s.RigaPart = 0;
  R.s.ColPart = 0;
  R.dp.ImgH = 480;
  R.dp.ImgW = 640;
  Zone(R.dp, -50, -20, 50, 20);
  R.s.FlagRis = 0;
  R.s.dt = 0.5f;
  R.s.Sfas = 4;
  R.s.FlagRotImg = 1;
  R.inp.FlagLog = 0;
  R.s.StatFlag = 1;
  PutText(R.s.nomecfgPiv, "proc.cfg");
}

// In these tables the tags with a 1 after %SP (%SP10008, %SP10009) expect FlagParallel 1. The tags
// with a 0 expect 0.
void Soloff10009(StereoRecords &R) {
  SoloffCommon(R);
  PutTag(R.s.Tag, "%SP10009");
  R.s.FlagParallel = 1;
}

void Soloff00009(StereoRecords &R) {
  SoloffCommon(R);
  PutTag(R.s.Tag, "%SP00009");
  R.s.FlagParallel = 0;
}

// The warning text is matched byte for byte, including its leading blank and the blank before the
// newline.
const ReaderCase kReaderCases[] = {
    {"SP00005", "disparity_sp00005.cfg", Reader::Disparity, Disparity00005, ""},
    {"SP10005", "avgcorr_sp10005.cfg", Reader::AvgCorr, AvgCorr10005,
     " warning N_NormEpi automatically adjusted to HCella / 4, from 10 to 8 \n"},
    {"SP10006", "avgcorr_sp10006.cfg", Reader::AvgCorr, AvgCorr10006, ""},
    {"SP10008", "stereo_sp10008.cfg", Reader::Stereo, Stereo10008, ""},
    {"SP00008", "stereo_sp00008.cfg", Reader::Stereo, Stereo00008, ""},
    {"SP10009", "soloff_sp10009.cfg", Reader::Soloff, Soloff10009, ""},
    {"SP00009", "soloff_sp00009.cfg", Reader::Soloff, Soloff00009, ""},
};

class StereoReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// Start runs on both records so the 9 markers match. The expectation then goes into want and the
// reader fills got.
TEST_P(StereoReaderTable, FixtureGivesTheFieldTable) {
  const ReaderCase &c = GetParam();
  StereoRecords got, want;
  Start(got);
  Start(want);
  c.expect(want);
  testing::internal::CaptureStdout();
  const int r = Read(c.reader, StereoData(c.file), got);
  // Flushes C stdio so text the reader printed with printf reaches the capture before it is
  // collected.
  std::fflush(stdout);
  const std::string console = testing::internal::GetCapturedStdout();
  // Stops before the record comparison when the read failed, since the records would then differ
  // in many fields at once.
  ASSERT_EQ(r, 0);
  ExpectSameRecords(got, want);
  EXPECT_EQ(console, c.console);
}

// Every value line, of every version: a line without a comma fails with its
// own file line number, and a file cut short fails with the number of the
// first missing line. A reader that skipped, added or reordered a line would
// miss one of these numbers.
TEST_P(StereoReaderTable, EveryLineFailsWithItsOwnNumber) {
  const ReaderCase &c = GetParam();
  const auto lines = FixtureLines(StereoData(c.file));
  TempDir tmp("stereo_cfg");
  ASSERT_TRUE(tmp.ok());
  // Index 0 is the tag line and is skipped. Lines starting with % are comments, not value lines,
  // so breaking them is not expected to fail. The vector index is 0-based while file lines count
  // from 1, hence -(i + 1): breaking index 5, the sixth line, must return -6.
  for (size_t i = 1; i < lines.size(); i++) {
    StereoRecords R;
    if (lines[i][0] == '%') continue;
    auto broken = lines;
    broken[i] = "no comma on this line";
    testing::internal::CaptureStdout();
    const int r = Read(c.reader, tmp.write("broken.cfg", JoinLines(broken)), R);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -static_cast<int>(i + 1)) << "value line " << i + 1;
  }
  // With kept lines left, the first missing line is line kept + 1. Keeping only the tag (kept 1)
  // must therefore fail with -2, and keeping every line must read with 0.
  for (size_t kept = 1; kept <= lines.size(); kept++) {
    StereoRecords R;
    const std::vector<std::string> part(lines.begin(), lines.begin() + kept);
    testing::internal::CaptureStdout();
    const int r = Read(c.reader, tmp.write("cut.cfg", JoinLines(part)), R);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, kept == lines.size() ? 0 : -static_cast<int>(kept + 1)) << kept << " lines kept";
  }
}

// Each instance is named by the case's name, e.g.
// Tags/StereoReaderTable.FixtureGivesTheFieldTable/SP10008. The TEST_P defined after this line
// belongs to the same suite and runs with the same cases.
INSTANTIATE_TEST_SUITE_P(Tags, StereoReaderTable, ::testing::ValuesIn(kReaderCases),
                         [](const auto &i) { return std::string(i.param.name); });

// A directory that leaves no room for the names a job composes from it, its
// root and extension (camera, image number, suffixes) is refused with the
// line of the last of the three, in every job file; one that leaves room is
// read.
TEST_P(StereoReaderTable, NamesThatCannotFitAreRefusedWithTheirLine) {
  const ReaderCase &c = GetParam();
  const auto lines = FixtureLines(StereoData(c.file));
  TempDir tmp("stereo_cfg");
  ASSERT_TRUE(tmp.ok());
  struct Gruppo {
    const char *dir, *root, *ext;
  } gruppi[] = {{", InDir", ", ImgRoot", ", InExt"}, {", OutDir", ", OutRoot", ", OutExt"}};
  for (const Gruppo &g : gruppi) {
    // A length of 900 must be read and 1000 must be refused. The root and extension added are two
    // characters each.
    for (size_t lungo : {900, 1000}) {
      SCOPED_TRACE(std::string(g.dir) + " of " + std::to_string(lungo) + " characters");
      auto l = lines;
      size_t ultima = 0;
      for (size_t i = 1; i < l.size(); i++) {
        // The new directory is "/" + (lungo - 2) 'd' + "/", exactly lungo characters. The
        // replacement labels do not contain any of the searched keys, so a line is never matched
        // twice.
        if (l[i].find(g.dir) != std::string::npos) l[i] = "/" + std::string(lungo - 2, 'd') + "/, dir";
        if (l[i].find(g.root) != std::string::npos) l[i] = "r_, root";
        if (l[i].find(g.ext) != std::string::npos) l[i] = ".e, ext";
        // ultima is taken from the unmodified lines, since l[i] has already been overwritten. It
        // ends as the index of whichever of the three lines comes last in the file.
        for (const char *k : {g.dir, g.root, g.ext})
          if (lines[i].find(k) != std::string::npos) ultima = i;
      }
      // Guards against a fixture lacking all three lines, where the expected -(ultima + 1) would
      // mean nothing.
      ASSERT_GT(ultima, 0u);
      StereoRecords R;
      testing::internal::CaptureStdout();
      const int r = Read(c.reader, tmp.write("long.cfg", JoinLines(l)), R);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(r, lungo == 900 ? 0 : -static_cast<int>(ultima + 1));
    }
  }
}

// Writes a stereo-family file whose value lines are vals (after the tag).
std::string WriteValues(const TempDir &tmp, const char *tag, const std::vector<std::string> &vals) {
  // Gives every value the ", value" label so each line has the comma the readers require. Tests
  // reading such files expect 0, so the readers accept that label.
  std::vector<std::string> l{tag};
  for (const auto &v : vals) l.push_back(v + ", value");
  return tmp.write("gen.cfg", JoinLines(l));
}

// The disparity fixture's value lines, with line index i (0 = first value
// line) replaced.
std::vector<std::string> ValuesOf(const char *file) {
  std::vector<std::string> v;
  const auto lines = FixtureLines(StereoData(file));
  for (size_t i = 1; i < lines.size(); i++)
    if (lines[i][0] != '%') v.push_back(lines[i].substr(0, lines[i].find(',')));
  return v;
}

TEST(StereoReader, BadThirdValueAfterTwoCommentsIsLineSixAndKeepsEarlierFields) {
  TempDir tmp("stereo_cfg");
  const std::string path = tmp.write(
      "bad.cfg", "%SP00005\nnewcal, root\nnewdir/, dir\n% one\n% two\nseven, FlagInt\n1, x\n");
  StereoRecords R;
  // The old values show which fields the reader overwrote before failing. nomecal and percorsocal
  // are replaced, while FlagInt, whose line failed, keeps 12.
  PutText(R.s.nomecal, "old");
  R.dp.FlagInt = 12;
  EXPECT_EQ(LeggiCfgDisparityMain(path.c_str(), &R.s, &R.inp, &R.dp), -6);
  EXPECT_STREQ(R.s.nomecal, "newcal");
  EXPECT_STREQ(R.s.percorsocal, "newdir/");
  EXPECT_EQ(R.dp.FlagInt, 12);
  EXPECT_EQ(std::string(R.s.Tag, 8), "%SP00005");
}

struct ModeCase {
  int mode, coordRad, flagRad;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << "mode " << c.mode; }
class StereoRectificationMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StereoRectificationMode, SplitsIntoPixelChoiceAndPivDewarp) {
  TempDir tmp("stereo_cfg");
  auto v = ValuesOf("stereo_sp10008.cfg");
  v[5] = std::to_string(GetParam().mode);  // cal, plane, dir, parallel, FlagInt, mode
  StereoRecords R;
  ASSERT_EQ(LeggiCfgStereoMain(WriteValues(tmp, "%SP10008", v).c_str(), &R.s, &R.inp, &R.dp), 0);
  EXPECT_EQ(R.dp.FlagCoordRad, GetParam().coordRad);
  EXPECT_EQ(R.inp.FlagRad, GetParam().flagRad);
}

// Each mode splits with C integer division and remainder: FlagCoordRad = mode / 2 and FlagRad =
// mode % 2. Truncation toward zero gives -1 as {0, -1} and -2 as {-1, 0}.
INSTANTIATE_TEST_SUITE_P(Modes, StereoRectificationMode,
                         ::testing::Values(ModeCase{0, 0, 0}, ModeCase{1, 0, 1},
                                           ModeCase{2, 1, 0}, ModeCase{3, 1, 1},
                                           ModeCase{4, 2, 0}, ModeCase{5, 2, 1},
                                           ModeCase{-1, 0, -1}, ModeCase{-2, -1, 0}));

// niter, hcella and nnorm are the texts written into the file. The want fields are the values the
// reader must store, and console is its exact stdout.
struct AvgCase {
  const char *niter, *hcella, *nnorm;
  int wantNiter, wantWrt, wantNNorm;
  const char *console;
};
void PrintTo(const AvgCase &c, std::ostream *os) {
  *os << "Niter " << c.niter << " HCella " << c.hcella << " N_NormEpi " << c.nnorm;
}
class AvgCorrPassesAndStrip : public ::testing::TestWithParam<AvgCase> {};

TEST_P(AvgCorrPassesAndStrip, StoresPassesWriteFlagAndStripHeight) {
  const AvgCase &c = GetParam();
  TempDir tmp("stereo_cfg");
  auto v = ValuesOf("avgcorr_sp10006.cfg");
  v[18] = c.niter;
  v[19] = c.hcella;
  v[23] = c.nnorm;
  StereoRecords R;
  // 5 is not among the expected WrtFlag values, so every row checks that the reader writes
  // WrtFlag, including Niter 0 where 0 is expected.
  R.s.WrtFlag = 5;
  testing::internal::CaptureStdout();
  const int r = LeggiCfgDisparityAvgCorr(WriteValues(tmp, "%SP10006", v).c_str(), &R.s, &R.dp, &R.d);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(R.s.Niter, c.wantNiter);
  EXPECT_EQ(R.s.WrtFlag, c.wantWrt);
  EXPECT_EQ(R.d.N_NormEpi, c.wantNNorm);
}

// A negative Niter is stored as its magnitude with WrtFlag 1, and a non-negative one as given with
// WrtFlag 0; e.g. -100 gives 100 and 1. An N_NormEpi above HCella / 4 is lowered with a warning.
// HCella 30 gives 30 / 4 = 7 by integer division, so 8 becomes 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvgCorrPassesAndStrip,
    ::testing::Values(
        AvgCase{"-3", "32", "8", 3, 1, 8, ""}, AvgCase{"3", "32", "8", 3, 0, 8, ""},
        AvgCase{"0", "32", "8", 0, 0, 8, ""}, AvgCase{"100", "32", "8", 100, 0, 8, ""},
        AvgCase{"-100", "32", "8", 100, 1, 8, ""},
        AvgCase{"3", "32", "10", 3, 0, 8,
                " warning N_NormEpi automatically adjusted to HCella / 4, from 10 to 8 \n"},
        AvgCase{"3", "30", "8", 3, 0, 7,
                " warning N_NormEpi automatically adjusted to HCella / 4, from 8 to 7 \n"}));

// A pass count that cannot be made positive, or more passes than the
// disparity jobs allow (either sign), is a bad Niter line.
TEST(StereoReader, NiterThatCannotBeMadePositiveOrIsAboveTheBoundIsABadLine) {
  for (const char *niter : {"-2147483648", "101", "-101", "2147483647"}) {
    SCOPED_TRACE(niter);
    TempDir tmp("stereo_cfg");
    auto v = ValuesOf("avgcorr_sp10006.cfg");
    v[18] = niter;
    StereoRecords R;
    EXPECT_EQ(
        LeggiCfgDisparityAvgCorr(WriteValues(tmp, "%SP10006", v).c_str(), &R.s, &R.dp, &R.d),
        -20);
  }
}

TEST(StereoReader, PartEndsFarApartDoNotOverflowTheSize) {
  TempDir tmp("stereo_cfg");
  auto v = ValuesOf("disparity_sp00005.cfg");
  // These start and end values are 2^32 - 1 apart, more than an int holds. The expected stored
  // height is INT_MAX, 2147483647.
  v[15] = "-2147483648";  // RigaPart
  v[17] = "2147483647";   // row end
  StereoRecords R;
  ASSERT_EQ(LeggiCfgDisparityMain(WriteValues(tmp, "%SP00005", v).c_str(), &R.s, &R.inp, &R.dp), 0);
  EXPECT_EQ(R.dp.ImgH, 2147483647);
}

// Files a reader does not take: not there, empty, another kind, a short tag,
// and the same body under a tag of another job family.
TEST(StereoReader, RefusedFiles) {
  TempDir tmp("stereo_cfg");
  const std::string body = ReadWholeFile(StereoData("stereo_sp10008.cfg"));
  // rest begins at the newline ending the tag line, so prefixing another tag keeps every later
  // line at its place.
  const std::string rest = body.substr(body.find('\n'));
  struct Case {
    std::string path;
    Reader reader;
    int want;
  } cases[] = {
      {tmp.file("missing.cfg"), Reader::Stereo, -1000},
      {tmp.write("empty.cfg", ""), Reader::Stereo, -2000},
      {tmp.write("qv.cfg", "%QV10008" + rest), Reader::Stereo, -2000},
      {tmp.write("short.cfg", "%SP1000\n" + rest), Reader::Stereo, -2000},
      {StereoData("stereo_sp10008.cfg"), Reader::Soloff, -2000},
      {StereoData("stereo_sp10008.cfg"), Reader::Disparity, -2000},
      {StereoData("soloff_sp10009.cfg"), Reader::Stereo, -2000},
      {StereoData("disparity_sp00005.cfg"), Reader::AvgCorr, -2000},
      {StereoData("avgcorr_sp10006.cfg"), Reader::Disparity, -2000},
  };
  for (const auto &c : cases) {
    StereoRecords R;
    EXPECT_EQ(Read(c.reader, c.path, R), c.want) << c.path;
  }
  StereoRecords R;
  // A null path and a null s record are both reported as -1000, like a missing file.
  EXPECT_EQ(LeggiCfgStereoMain(nullptr, &R.s, &R.inp, &R.dp), -1000);
  EXPECT_EQ(LeggiCfgStereoMain(StereoData("stereo_sp10008.cfg").c_str(), nullptr, &R.inp, &R.dp),
            -1000);
  EXPECT_EQ(Read(Reader::Disparity, StereoData("stereo_sp10008.cfg"), R), -2000);
  EXPECT_EQ(std::string(R.s.Tag, 8), "%SP10008");  // the tag read, for the message
}

// ------------------------------------------------------------ job wrappers

// A complete job in a scratch directory: both pinhole camera files, the
// laser plane and a PIV process file.
struct JobDir {
  // tmp is declared first and so built first, before proc and before the constructor body writes
  // into it.
  TempDir tmp{"stereo_job"};
  std::string proc = std::string(VELIX_TEST_DATA) + "/cfg/proc/n5_full.cfg";
  JobDir() {
    tmp.write("cam0.cal", ReadWholeFile(StereoData("pin10_0.cal")));
    tmp.write("cam1.cal", ReadWholeFile(StereoData("pin10_1.cal")));
    // Writes the plane file with the four floats in the order the wrapper test reads back from
    // PianoLaser: index 0 is 2.0 and index 2 is -0.25.
    ScriviCostPiano(tmp.file("plane.clz").c_str(), 2.0f, 0.5f, -0.25f, 0.1f);
  }
  // Builds a job file from a fixture. The calibration root becomes "cam", matching cam0.cal and
  // cam1.cal, and the directory becomes the scratch directory. The process file and tag are
  // replaced as well. Every call rewrites the same job.cfg.
  std::string Job(const char *fixture, const char *tag, const std::string &procFile) {
    auto lines = FixtureLines(StereoData(fixture));
    for (auto &l : lines) {
      if (l.find(", calibration root") != std::string::npos) l = "cam, calibration root";
      if (l.find(", calibration directory") != std::string::npos) l = tmp.path() + ", dir";
      if (l.find(", PIV process file") != std::string::npos) l = procFile + ", PIV process file";
    }
    lines[0] = tag;
    return tmp.write("job.cfg", JoinLines(lines));
  }
};

using WrapperFn = int (*)(const char *, SPIVinput *, PIV_Input *, datiproc *, char *, char **);
// readsPlane is true for the stereo and Soloff wrappers, which also read plane.clz. The disparity
// wrapper does not.
struct WrapperCase {
  const char *name;
  WrapperFn fn;
  const char *fixture;
  const char *tag;
  bool readsPlane;
};
void PrintTo(const WrapperCase &c, std::ostream *os) { *os << c.name; }
class StereoJobWrapper : public ::testing::TestWithParam<WrapperCase> {};

// Frees what a wrapper allocated in inp and dp. It is called after failed calls too.
void Release(StereoRecords &R) {
  DeallocaVecsIvar(&R.inp);
  dealDatiProc(&R.dp);
}

TEST_P(StereoJobWrapper, ReadsJobCamerasPlaneAndProcessFile) {
  const WrapperCase &c = GetParam();
  JobDir job;
  const std::string path = job.Job(c.fixture, c.tag, job.proc);
  StereoRecords R;
  R.inp.FlagRad = 1;
  char name[MAX_CHAR] = "";
  char *tag = nullptr;
  ASSERT_EQ(c.fn(path.c_str(), &R.s, &R.inp, &R.dp, name, &tag), 0);
  // FlagCal 10 and cost[1][8] of 35.0 come from the pinhole camera files. TagProc comes from the
  // n5_full process file.
  EXPECT_EQ(R.dp.FlagCal, 10);
  ASSERT_NE(R.dp.cost, nullptr);
  EXPECT_EQ(R.dp.cost[1][8], 35.0);
  EXPECT_EQ(std::string(R.inp.TagProc, 8), "%QV000N5");
  if (c.readsPlane) {
    EXPECT_EQ(R.dp.PianoLaser[0], 2.0f);
    EXPECT_EQ(R.dp.PianoLaser[2], -0.25f);
    // After the plane is read, s.Tag holds %SP00007 rather than the job's own tag.
    EXPECT_EQ(std::string(R.s.Tag, 8), "%SP00007");
  } else {
    EXPECT_EQ(R.dp.PianoLaser[0], 0.0f);
  }
  Release(R);
}

// Each step's failure names its own file and tag.
TEST_P(StereoJobWrapper, FailureNamesTheFileThatFailed) {
  const WrapperCase &c = GetParam();
  JobDir job;
  struct Step {
    const char *what;
    std::function<std::string()> prepare;  // returns the job path
    int want;
    std::string name;
    bool procTag;
  } steps[] = {
      {"job file", [&] { return job.tmp.file("nojob.cfg"); }, -1000, job.tmp.file("nojob.cfg"),
       false},
      {"camera 1",
       [&] {
         std::remove(job.tmp.file("cam1.cal").c_str());
         return job.Job(c.fixture, c.tag, job.proc);
       },
       -1000, job.tmp.file("cam1.cal"), false},
      {"process file",
       [&] {
         job.tmp.write("cam1.cal", ReadWholeFile(StereoData("pin10_1.cal")));
         return job.Job(c.fixture, c.tag, StereoData("pin10_0.cal"));
       },
       -2000, StereoData("pin10_0.cal"), true},
  };
  for (auto &st : steps) {
    StereoRecords R;
    char name[MAX_CHAR] = "";
    char *tag = nullptr;
    const std::string path = st.prepare();
    EXPECT_EQ(c.fn(path.c_str(), &R.s, &R.inp, &R.dp, name, &tag), st.want) << st.what;
    EXPECT_EQ(std::string(name), st.name) << st.what;
    // Compares pointers, not text: tag must point at the record's own tag buffer for the step that
    // failed.
    EXPECT_EQ(tag, st.procTag ? R.inp.TagProc : R.s.Tag) << st.what;
    Release(R);
  }
  // Checked last, with cam1.cal restored and a valid process file, so the only failure left is the
  // missing plane, reported as -1000 with its path.
  if (c.readsPlane) {
    std::remove(job.tmp.file("plane.clz").c_str());
    StereoRecords R;
    char name[MAX_CHAR] = "";
    char *tag = nullptr;
    const std::string path = job.Job(c.fixture, c.tag, job.proc);
    EXPECT_EQ(c.fn(path.c_str(), &R.s, &R.inp, &R.dp, name, &tag), -1000);
    EXPECT_EQ(std::string(name), job.tmp.file("plane.clz"));
    Release(R);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, StereoJobWrapper,
    ::testing::Values(
        WrapperCase{"Disparity", LeggiCfgDisparity, "disparity_sp00005.cfg", "%SP00005", false},
        WrapperCase{"Stereo", LeggiCfgStereo, "stereo_sp10008.cfg", "%SP10008", true},
        WrapperCase{"Soloff", LeggiCfgSoloff, "soloff_sp00009.cfg", "%SP00009", true}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
