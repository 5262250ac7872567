// The 2D PIV batch job: job file reading and checks, pair reading, and whole
// runs over a synthetic image sequence (through the dispatcher too).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "support/batch_run.h"
#include "support/blocked_file.h"
#include "support/process_cfg.h"
#include "support/seq_file.h"
#include "piv/PivBatch.h"
#include "piv/PivCfg.h"
#include "piv/Vezo.h"
#include "support/file_limit.h"
#include "support/piv_job_cfg.h"
#include "support/synth_particles.h"
#include "support/test_files.h"
#include "support/text_shape.h"

namespace {

constexpr int kH = 128, kW = 128;
constexpr double kDx = 3.25, kDy = 1.5;  // pixels; velocity = 10 x shift (dt 1000)

// Pairs img000Na.tif / img000Nb.tif in dir, B = A shifted by (kDx, kDy).
void ScriviCoppie(const std::string &dir, const std::vector<int> &numeri) {
  for (int n : numeri) {
    SynthParams p;
    p.H = kH;
    p.W = kW;
    p.seed = 11 + n;
    p.ppp = 0.06;
    p.background = 5;
    std::vector<float> a, b;
    SynthPairUniform(p, kDx, kDy, a, b);
    char num[8];
    snprintf(num, sizeof num, "%04d", n);
    ASSERT_EQ(WriteTiff8(dir + "img" + num + "a.tif", a, kH, kW), 0);
    ASSERT_EQ(WriteTiff8(dir + "img" + num + "b.tif", b, kH, kW), 0);
  }
}

const std::string kProcCfg =
    ProcessCfgText("[64 32]", "[32 16]", 2, "53, image scheme (cubic B-spline)");

// The job file's items (support/piv_job_cfg.h); its default region is the
// images' kH x kW.
using JobCfg = PivJobCfg;
static_assert(kH == 128 && kW == 128, "the job file's default region is 128 x 128");

// A job directory: images 1 and 3 (2 missing), the process cfg, out/.
struct Cartella {
  TempDir dir{"pivbatch"};
  std::string d = dir.path();
  Cartella() {
    ScriviCoppie(d, {1, 3});
    WriteWholeFile(d + "proc.cfg", kProcCfg);
    mkdir((d + "out/").c_str(), 0755);
  }
  JobCfg Job(const std::string &out = "out/") const {
    JobCfg j;
    j.inDir = d;
    j.outDir = d + out;
    j.proc = d + "proc.cfg";
    return j;
  }
};


}  // namespace

TEST(PivBatchCfg, ReadsBothVersionsAndReportsTheFailingLine) {
  TempDir dir("pivbatch");
  const std::string d = dir.path();
  for (bool vecchio : {false, true}) {
    JobCfg j;
    j.vecchio = vecchio;
    j.inDir = "in dir/";  // blanks are kept
    j.riga = -100;
    j.col = 20;
    j.parallel = 1;
    j.proc = "p.cfg";
    j.log = 5;
    WriteWholeFile(d + "job.cfg", j.Testo());
    PivJob job{};
    PIV_Input in{};
    PivOpt opt{};
    ASSERT_EQ(LeggiCfgPIV(fopen((d + "job.cfg").c_str(), "r"), &job, &in, &opt), 0) << vecchio;
    EXPECT_EQ(opt.FlagParallel, vecchio ? 0 : 1);
    EXPECT_STREQ(job.InDir, "in dir/");
    EXPECT_STREQ(job.nomecfgPiv, "p.cfg");
    EXPECT_EQ(opt.ModoImg, 1);
    EXPECT_FLOAT_EQ(in.dt, 1000.f);
    EXPECT_EQ(in.ImgH, kH);
    EXPECT_EQ(opt.RigaPart, 100);
    EXPECT_EQ(opt.FlagAddRiga, 1);
    EXPECT_EQ(opt.ColPart, 20);
    EXPECT_EQ(opt.FlagAddCol, 0);
    EXPECT_EQ(in.FlagLog, 5);
    EXPECT_EQ(job.WrtFlag, 1);
    EXPECT_EQ(opt.VersoTrasf, 1);
  }
  // Bad ImgH: file line 17 of the new version (tag 1, a comment line at 7).
  std::string t = Cartella().Job().Testo();
  t.replace(t.find(std::to_string(kH) + ", ImgH"), 3, "abc");
  WriteWholeFile(d + "bad.cfg", t);
  PivJob job{};
  PIV_Input in{};
  PivOpt opt{};
  EXPECT_EQ(LeggiCfgPIV(fopen((d + "bad.cfg").c_str(), "r"), &job, &in, &opt), -17);
  WriteWholeFile(d + "tag.cfg", "%QV10003\n");
  char tag[9];
  EXPECT_EQ(LeggiCfgPIV(fopen((d + "tag.cfg").c_str(), "r"), &job, &in, &opt, tag), -2000);
  EXPECT_STREQ(tag, "%QV10003");
}

// Job files found by fuzzing, with -2147483648 as the first row or column:
// the line is refused as unreadable (its negation has no int), by the reader
// and through the job.
class PivBatchIntMin : public ::testing::TestWithParam<std::pair<std::string, int>> {};

TEST_P(PivBatchIntMin, FirstRowOrColumnIsABadLine) {
  const std::string path = std::string(VELIX_TEST_DATA) + "/bad-input/" + GetParam().first;
  PivJob job{};
  PIV_Input in{};
  PivOpt opt{};
  EXPECT_EQ(LeggiCfgPIV(fopen(path.c_str(), "r"), &job, &in, &opt), -GetParam().second);
  char msg[1024] = "";
  EXPECT_EQ(piv(path.c_str(), msg), -6);
  EXPECT_EQ(std::string(msg), "Error reading line " + std::to_string(GetParam().second) +
                                  " of cfg file " + path);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PivBatchIntMin,
    ::testing::Values(std::make_pair(std::string("job-first-row-int-min.cfg"), 18),
                      std::make_pair(std::string("job-first-row-int-min-2.cfg"), 19),
                      std::make_pair(std::string("job-first-row-int-min-3.cfg"), 17),
                      std::make_pair(std::string("job-first-row-int-min-4.cfg"), 18)),
    [](const auto &i) { return "file" + std::to_string(i.index + 1); });

TEST(PivBatchCfg, ChecksTable) {
  struct Caso {
    const char *nome;
    void (*cambia)(PivJob &, PivOpt &);
    int atteso;
  } casi[] = {
      {"valid", [](PivJob &, PivOpt &) {}, 0},
      {"last 9999 digit 4", [](PivJob &j, PivOpt &) { j.LastImg = 9999; }, 0},
      {"last 10000 digit 4", [](PivJob &j, PivOpt &) { j.LastImg = 10000; }, -2},
      {"first > last", [](PivJob &j, PivOpt &) { j.FirstImg = 4; }, -1},
      {"first < 0", [](PivJob &j, PivOpt &) { j.FirstImg = -1; }, -1},
      {"digit 0", [](PivJob &j, PivOpt &) { j.Digit = 0; }, -2},
      {"digit 10", [](PivJob &j, PivOpt &) { j.Digit = 10; }, -2},
      {"digit 9", [](PivJob &j, PivOpt &) { j.Digit = 9; j.LastImg = 999999999; }, 0},
      {"single frame", [](PivJob &, PivOpt &o) { o.ModoImg = 0; }, -3},
      {"OutFlag 2", [](PivJob &j, PivOpt &) { j.OutFlag = 2; }, -4},
      {"WrtFlag -1", [](PivJob &j, PivOpt &) { j.WrtFlag = -1; }, -5},
      {"long name", [](PivJob &j, PivOpt &) { memset(j.OutDir, 'a', 1021); j.OutDir[1021] = 0; }, -6},
      {"FlagRotImg 8", [](PivJob &, PivOpt &o) { o.FlagRotImg = 8; }, -10},
      {"FlagRotVel 4", [](PivJob &, PivOpt &o) { o.FlagRotVel = 4; }, -11},
      {"FlagSpecchio -1", [](PivJob &, PivOpt &o) { o.FlagSpecchio = -1; }, -12},
      {"FlagSegno 4", [](PivJob &, PivOpt &o) { o.FlagSegno = 4; }, -13},
      {"no field file, statistics", [](PivJob &j, PivOpt &) { j.WrtFlag = 0; }, 0},
      {"field files, no statistics", [](PivJob &j, PivOpt &) { j.StatFlag = -1; }, 0},
      {"no field file, no statistics",
       [](PivJob &j, PivOpt &) {
         j.WrtFlag = 0;
         j.StatFlag = -1;
       },
       kNienteDaScrivere},
  };
  for (const Caso &c : casi) {
    PivJob j{};
    PivOpt o{};
    j.FirstImg = 1;
    j.LastImg = 3;
    j.Digit = 4;
    j.OutFlag = 1;
    j.WrtFlag = 1;
    o.ModoImg = 1;
    c.cambia(j, o);
    EXPECT_EQ(VerificaInput(&j, &o), c.atteso) << c.nome;
  }
  char txt[1024];
  ASSERT_EQ(Err_PIV(txt, -2010, -13, "j.cfg"), 0);
  EXPECT_STREQ(txt, "Error cfg j.cfg par#23:unidentified shift sign of the velocity");
  ASSERT_EQ(Err_PIV(txt, -2010, -4, "j.cfg"), 0);
  EXPECT_NE(std::string(txt).find("par#26"), std::string::npos);
  // The folder is asked why it cannot be written, in the system's words.
  ASSERT_EQ(Err_PIV(txt, -4013, "/velix_no_such_folder/x/"), 0);
  EXPECT_EQ(std::string(txt), std::string("Error opening output file /velix_no_such_folder/x/ "
                                          "(cannot be written: ") +
                                  std::strerror(ENOENT) + ")");
  EXPECT_EQ(Err_PIV(txt, -77), -1);
}

TEST(PivBatchRead, OddOrientationsExchangeTheRecord) {
  TempDir dir("pivbatch");
  const std::string d = dir.path();
  const int H = 24, W = 40;
  std::vector<float> a(H * W), b(H * W);
  for (int i = 0; i < H * W; i++) {
    a[i] = float(i % 200);
    b[i] = float((i * 7) % 200);
  }
  ASSERT_EQ(WriteTiff8(d + "r0007a.tif", a, H, W), 0);
  ASSERT_EQ(WriteTiff8(d + "r0007b.tif", b, H, W), 0);
  for (int rot = 0; rot < 8; rot++) {
    int hc[2] = {16, 8}, wc[1] = {32}, hs[1] = {8}, ws[1] = {16};
    PIV_Input in{};
    in.ImgH = H;
    in.ImgW = W;
    in.HCellaVec = hc;
    in.DimHCellaVec = 2;
    in.WCellaVec = wc;
    in.DimWCellaVec = 1;
    in.HOverlapVec = hs;
    in.WOverlapVec = ws;
    in.DimHOverlapVec = in.DimWOverlapVec = 1;
    PivJob job{};
    strcpy(job.InDir, d.c_str());
    strcpy(job.ImgRoot, "r");
    strcpy(job.InExt, ".tif");
    PivOpt opt{};
    opt.ModoImg = 1;
    opt.FlagRotImg = rot;
    char nome[1024];
    ASSERT_EQ(ReadImg(&in, &job, "0007", &opt, nome), 1) << rot;
    EXPECT_EQ(in.TipoImg, 1);
    EXPECT_EQ(std::string(nome), d + "r0007b.tif");
    const bool odd = rot & 1;
    EXPECT_EQ(in.ImgH, odd ? W : H);
    EXPECT_EQ(in.ImgW, odd ? H : W);
    EXPECT_EQ(in.HCellaVec, odd ? wc : hc);
    EXPECT_EQ(in.DimHCellaVec, odd ? 1 : 2);
    EXPECT_EQ(in.WOverlapVec, odd ? hs : ws);
    // The far corner of the zone exists with the exchanged sizes.
    EXPECT_EQ(in.ucImgA[in.ImgH - 1][in.ImgW - 1], in.ucImgA[in.ImgH - 1][in.ImgW - 1]);
    if (rot == 0) { EXPECT_EQ(in.ucImgB[1][2], (unsigned char)((W + 2) * 7 % 200)); }
    DeallocaImgIvar(&in);
  }
  PIV_Input in{};
  in.ImgH = H;
  in.ImgW = W;
  PivJob job{};
  strcpy(job.InDir, d.c_str());
  strcpy(job.ImgRoot, "r");
  strcpy(job.InExt, ".tif");
  PivOpt opt{};
  opt.ModoImg = 1;
  char nome[1024];
  EXPECT_LT(ReadImg(&in, &job, "0008", &opt, nome), 0);
  EXPECT_EQ(in.ucImgA, nullptr);
}

TEST(PivBatchJob, EarlyFailuresReturnTheirCodes) {
  Cartella c;
  char msg[1024];
  EXPECT_EQ(piv((c.d + "none.cfg").c_str(), msg), -5);
  EXPECT_NE(std::string(msg).find("none.cfg"), std::string::npos);

  JobCfg j = c.Job("no/such/dir/");
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -4013);
  EXPECT_EQ(std::string(msg), "Error opening output file " + c.d +
                                  "no/such/dir/ (cannot be written: " + std::strerror(ENOENT) +
                                  ")");

  j = c.Job();
  j.modo = 0;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -10);
  EXPECT_NE(std::string(msg).find("par#11"), std::string::npos);

  j = c.Job();
  j.proc = c.d + "missing_proc.cfg";
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -6);
  EXPECT_NE(std::string(msg).find("missing_proc.cfg"), std::string::npos);

  WriteWholeFile(c.d + "job.cfg", "%QV10002\n1, first\n");
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -6);
  // A file that stops before the line says so.
  EXPECT_EQ(std::string(msg), "Error reading line 3 of cfg file " + c.d +
                                  "job.cfg (the file ends there: it has 2 lines)");
}

// The whole path: main file -> dispatcher -> PIV job over pairs 1..3 with
// pair 2 missing, an unknown job tag and a stereo job file cut short.
TEST(PivBatchJob, SequenceThroughTheDispatcher) {
  Cartella c;
  WriteWholeFile(c.d + "job.cfg", c.Job().Testo());
  WriteWholeFile(c.d + "ignoto.cfg", "%XX00002\n");
  WriteWholeFile(c.d + "stereo.cfg", "%SP10008\n");
  WriteWholeFile(c.d + "main.cfg", "%SP00001\n3, jobs\n" + c.d + "job.cfg, piv\n" + c.d +
                               "ignoto.cfg, unknown\n" + c.d + "stereo.cfg, stereo\n");
  std::string a0, a1 = c.d + "main.cfg", a2 = c.d + "gen.log", a3 = c.d + "prove.log";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  EXPECT_EQ(VEZO(4, argv), 2);

  EXPECT_TRUE(FileExists(c.d + "out/fld0001.plt"));
  EXPECT_FALSE(FileExists(c.d + "out/fld0002.plt"));
  EXPECT_TRUE(FileExists(c.d + "out/fld0003.plt"));
  const std::string gen = ReadWholeFile(c.d + "gen.log");
  EXPECT_NE(gen.find(c.d + "img0002a.tif"), std::string::npos) << gen;
  EXPECT_NE(gen.find("TAG \"%XX00002\" unknown"), std::string::npos);
  // The stereo job reads its file and fails on its missing second line.
  EXPECT_NE(gen.find("Error reading line 2 of cfg file " + c.d + "stereo.cfg"), std::string::npos);

  TecplotField s(c.d + "out/fld.plt");
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.n, 8);
  EXPECT_STREQ(s.names[8], "NumVet");
  EXPECT_EQ(s.I, (kW - 32) / 16 + 1);
  EXPECT_EQ(s.J, (kH - 32) / 16 + 1);
  for (int i = 2; i < s.J; i++)
    for (int j = 2; j < s.I; j++) {
      EXPECT_FLOAT_EQ(s.m[7][i][j], 2.f) << i << "," << j;
      EXPECT_NEAR(s.m[2][i][j], 10 * kDx, 0.5) << i << "," << j;
      EXPECT_NEAR(s.m[3][i][j], 10 * kDy, 0.5) << i << "," << j;
    }
  TecplotField f(c.d + "out/fld0003.plt");
  ASSERT_EQ(f.rc, 0);
  ASSERT_EQ(f.n, 6);
  EXPECT_NEAR(f.m[2][3][3], 10 * kDx, 0.5);
}

namespace {

// The frames of a recorded camera sequence, for the sequence writer's pixel
// function: frame f (from 1) is rows x cols values.
std::vector<std::vector<uint16_t>> gFotogrammi;
int gColonne = 0;
uint16_t PixelFotogramma(int f, int r, int col) {
  return gFotogrammi[static_cast<size_t>(f - 1)][static_cast<size_t>(r) * gColonne + col];
}

}  // namespace

// A camera sequence read in the pair mode of its frame height pairs frame n
// with frame n + 1: the particles moving by (2.5, 1) pixels a frame are
// measured at that shift. The same file in a two-file pair mode, which would
// cut both frames from frame n (every field u = v = 0), is refused at
// set-up naming the pair mode and the frame height, and no field is written.
TEST(PivBatchJob, SequenceInItsFrameHeightModeMeasuresTheShift) {
  constexpr int kRighe = 64, kColonne = 80;
  constexpr double kSx = 2.5, kSy = 1.0;
  SynthParams p;
  p.H = kRighe;
  p.W = kColonne;
  p.seed = 21;
  p.ppp = 0.06;
  p.peak = 4000;  // 16-bit frames
  const std::vector<SynthParticle> parti = SynthScatter(p);
  gFotogrammi.clear();
  gColonne = kColonne;
  for (int f = 1; f <= 3; f++) {
    const std::vector<float> img =
        SynthRender(p, parti, [&](double, double, double &dx, double &dy) {
          dx = (f - 1) * kSx;
          dy = (f - 1) * kSy;
        });
    std::vector<uint16_t> pix(img.size());
    for (size_t i = 0; i < img.size(); i++) pix[i] = static_cast<uint16_t>(std::lround(img[i]));
    gFotogrammi.push_back(pix);
  }
  seqfile::SeqSpec spec;
  spec.width = kColonne;
  spec.rows = kRighe;
  spec.frames = 3;
  spec.pixel = PixelFotogramma;
  const seqfile::Bytes bytes = seqfile::buildSeq(spec);

  Cartella c;
  ASSERT_TRUE(WriteWholeFile(c.d + "rec.seq", std::string(bytes.begin(), bytes.end())));
  JobCfg j = c.Job();
  j.root = "rec";
  j.inExt = ".seq";
  j.first = 1;
  j.last = 2;  // frames 1 and 2, then 2 and 3
  j.H = kRighe;
  j.W = kColonne;
  j.stat = -1;
  // Windows of 32 then 16 pixels, steps 16 then 8, on the frames of 64 rows.
  ASSERT_TRUE(WriteWholeFile(c.d + "proc_seq.cfg",
                             ProcessCfgText("[32 16]", "[16 8]", 2,
                                            "53, image scheme (cubic B-spline)")));
  j.proc = c.d + "proc_seq.cfg";

  // Two-file pair mode: refused before anything is read or written.
  j.modo = 1;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char msg[1024] = "";
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -10);
  const std::string testo = msg;
  EXPECT_NE(testo.find("par#11:pair mode 1 reads each pair from two files, but " + c.d +
                       "rec.seq is a camera sequence"),
            std::string::npos)
      << testo;
  EXPECT_NE(testo.find("set the pair mode to the frame height, 64"), std::string::npos) << testo;
  EXPECT_TRUE(FolderSnapshot(c.d + "out/").empty());

  // The frame height as pair mode: frame B 64 rows below frame A.
  j.modo = kRighe;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  ASSERT_EQ(piv((c.d + "job.cfg").c_str(), msg), 0) << msg;
  for (const char *n : {"0001", "0002"}) {
    TecplotField f(c.d + "out/fld" + n + ".plt");
    ASSERT_EQ(f.rc, 0) << n;
    ASSERT_EQ(f.I, (kColonne - 16) / 8 + 1);
    ASSERT_EQ(f.J, (kRighe - 16) / 8 + 1);
    // Inner vectors (the border windows see particles leave), to 0.05 px.
    for (int i = 2; i < f.J; i++)
      for (int k = 2; k < f.I; k++) {
        EXPECT_NEAR(f.m[2][i][k], 10 * kSx, 0.5) << n << " " << i << "," << k;
        EXPECT_NEAR(f.m[3][i][k], 10 * kSy, 0.5) << n << " " << i << "," << k;
      }
  }
}

namespace {

// A recording of 16-bit frames of rows x cols written as path: frame f
// (from 1) is render(f), row-major.
void ScriviRegistrazione(const std::string &path, int rows, int cols, int frames,
                         const std::function<std::vector<float>(int f)> &render) {
  gFotogrammi.clear();
  gColonne = cols;
  for (int f = 1; f <= frames; f++) {
    const std::vector<float> img = render(f);
    std::vector<uint16_t> pix(img.size());
    for (size_t i = 0; i < img.size(); i++) pix[i] = static_cast<uint16_t>(std::lround(img[i]));
    gFotogrammi.push_back(pix);
  }
  seqfile::SeqSpec spec;
  spec.width = cols;
  spec.rows = rows;
  spec.frames = frames;
  spec.pixel = PixelFotogramma;
  const seqfile::Bytes bytes = seqfile::buildSeq(spec);
  ASSERT_TRUE(WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
}

// The median of the inner vectors (the border windows see particles leave)
// of variable k of a field, in pixels (velocity = 10 x shift). On these
// 16-bit particle images the engine measures a uniform shift to about
// 0.01 px; a frame paired with the wrong rows is off by a pixel or more, so
// the tests below allow 0.02 px.
double MedianaInterna(const TecplotField &f, int k) {
  std::vector<double> v;
  for (int i = 2; i < f.J; i++)
    for (int j = 2; j < f.I; j++) v.push_back(f.m[k][i][j] / 10.0);
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Runs the job file text of j in c.d and returns piv's result, msg its text.
int Esegui(const Cartella &c, const JobCfg &j, std::string *msg) {
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char m[MAX_CHAR] = "";
  const int r = piv((c.d + "job.cfg").c_str(), m);
  *msg = m;
  return r;
}

// A job over numbers 1 and 2 of the camera sequence root + ".seq" in c.d,
// a region of rows x cols from the top, no statistics, with a cubic
// B-spline process of two passes written beside it.
JobCfg SequenceJob(const Cartella &c, const char *root, int rows, int cols) {
  WriteWholeFile(c.d + "proc_seq.cfg", ProcessCfgText("[32 16]", "[16 8]", 2,
                                                      "53, image scheme (cubic B-spline)"));
  JobCfg j = c.Job();
  j.root = root;
  j.inExt = ".seq";
  j.first = 1;
  j.last = 2;
  j.H = rows;
  j.W = cols;
  j.stat = -1;
  j.proc = c.d + "proc_seq.cfg";
  return j;
}

// Each of the fields numbered in names measures (sx, sy) within 0.02 px.
void ExpectShift(const Cartella &c, std::initializer_list<const char *> names, double sx,
                 double sy) {
  for (const char *n : names) {
    SCOPED_TRACE(n);
    TecplotField f(c.d + "out/fld" + n + ".plt");
    ASSERT_EQ(f.rc, 0);
    EXPECT_NEAR(MedianaInterna(f, 2), sx, 0.02);
    EXPECT_NEAR(MedianaInterna(f, 3), sy, 0.02);
  }
}

}  // namespace

// A recording of 128-row frames whose particles move by (1.25, -0.75) pixels
// a frame, read in pair mode 100 with a region 128 rows high: frame B would
// be rows 100 to 227 of frames n and n + 1 stacked, the foot of frame n over
// the head of frame n + 1, measured as a field of v near 27. Refused at
// set-up with the rows, the frame height and the region, and nothing is
// written; the frame height as pair mode measures the motion on each field.
TEST(PivBatchJob, SequenceFrameBAcrossTwoFramesIsRefused) {
  constexpr int kRighe = 128, kColonne = 128;
  constexpr double kSx = 1.25, kSy = -0.75;
  SynthParams p;
  p.H = kRighe;
  p.W = kColonne;
  p.seed = 37;
  p.ppp = 0.06;
  p.peak = 4000;
  const std::vector<SynthParticle> parti = SynthScatter(p);
  Cartella c;
  ScriviRegistrazione(c.d + "rec.seq", kRighe, kColonne, 3, [&](int f) {
    return SynthRender(p, parti, [&](double, double, double &dx, double &dy) {
      dx = (f - 1) * kSx;
      dy = (f - 1) * kSy;
    });
  });
  ASSERT_FALSE(HasFatalFailure());
  JobCfg j = SequenceJob(c, "rec", kRighe, kColonne);

  j.modo = 100;
  std::string msg;
  EXPECT_EQ(Esegui(c, j, &msg), -10);
  EXPECT_EQ(msg, "Error cfg " + c.d + "job.cfg par#11:pair mode 100 cuts frame B from rows 100 "
                 "to 227 of frames n and n + 1 one above the other, across both: " + c.d +
                 "rec.seq is a camera sequence of frames of 128 rows (frame n rows 0 to 127, "
                 "frame n + 1 rows 128 to 255), and frames A and B must each lie inside one "
                 "frame (the region from row 0, 128 rows high, frame B 100 rows lower); set the "
                 "pair mode to the frame height, 128, to pair frame n with frame n + 1");
  EXPECT_TRUE(FolderSnapshot(c.d + "out/").empty());

  j.modo = kRighe;
  ASSERT_EQ(Esegui(c, j, &msg), 0) << msg;
  ExpectShift(c, {"0001", "0002"}, kSx, kSy);
}

// Double exposures recorded in one frame, exposure A in its upper 64 rows
// and exposure B, the particles moved by (2.25, 0.5) pixels, in its lower 64:
// pair mode 64 cuts both from frame n, and each field measures that shift.
// Frame B may end on the frame's last row; one row further it would take
// frame n + 1's first row and is refused.
TEST(PivBatchJob, SequenceOfDoubleExposuresSplitInsideEachFrame) {
  constexpr int kMeta = 64, kColonne = 128;
  constexpr double kSx = 2.25, kSy = 0.5;
  Cartella c;
  ScriviRegistrazione(c.d + "dbl.seq", 2 * kMeta, kColonne, 3, [&](int f) {
    SynthParams p;
    p.H = kMeta;
    p.W = kColonne;
    p.seed = 50 + f;
    p.ppp = 0.06;
    p.peak = 4000;
    std::vector<float> a, b;
    SynthPairUniform(p, kSx, kSy, a, b);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  });
  ASSERT_FALSE(HasFatalFailure());
  JobCfg j = SequenceJob(c, "dbl", kMeta, kColonne);
  j.modo = kMeta;
  std::string msg;
  ASSERT_EQ(Esegui(c, j, &msg), 0) << msg;
  ExpectShift(c, {"0001", "0002"}, kSx, kSy);

  // Frame B on rows 65 to 127: the last row of frame n.
  j.riga = 1;
  j.H = kMeta - 1;
  ASSERT_EQ(Esegui(c, j, &msg), 0) << msg;
  ExpectShift(c, {"0001"}, kSx, kSy);

  // One row further: rows 66 to 128.
  j.riga = 2;
  const auto prima = FolderSnapshot(c.d + "out/");
  EXPECT_EQ(Esegui(c, j, &msg), -10);
  EXPECT_NE(msg.find("par#11:pair mode 64 cuts frame B from rows 66 to 128 of frames n and n + 1 "
                     "one above the other, across both: " + c.d + "dbl.seq is a camera sequence "
                     "of frames of 128 rows"),
            std::string::npos)
      << msg;
  EXPECT_EQ(FolderSnapshot(c.d + "out/"), prima);
}

// TIFF files found by fuzzing as pair 2 (one crashes the image library's
// TIFF loader, the other makes it ask for 7.7 GB): the pair is reported with
// the reader's code and skipped, the other pairs are processed.
TEST(PivBatchJob, CorruptTiffPairIsSkippedWithItsCode) {
  for (int parallel : {0, 1}) {
    Cartella c;
    const std::string bad = std::string(VELIX_TEST_DATA) + "/bad-input/";
    std::system(("cp '" + bad + "tiff-crashes-image-library.tif' '" + c.d + "img0002a.tif'").c_str());
    std::system(("cp '" + bad + "tiff-asks-7GB.tif' '" + c.d + "img0002b.tif'").c_str());
    JobCfg j = c.Job();
    j.parallel = parallel;
    WriteWholeFile(c.d + "job.cfg", j.Testo());
    WriteWholeFile(c.d + "main.cfg", "%SP00001\n1, jobs\n" + c.d + "job.cfg, piv\n");
    std::string a0, a1 = c.d + "main.cfg", a2 = c.d + "gen.log", a3 = c.d + "prove.log";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    EXPECT_EQ(VEZO(4, argv), 0) << parallel;
    EXPECT_TRUE(FileExists(c.d + "out/fld0001.plt"));
    EXPECT_FALSE(FileExists(c.d + "out/fld0002.plt"));
    EXPECT_TRUE(FileExists(c.d + "out/fld0003.plt"));
    const std::string gen = ReadWholeFile(c.d + "gen.log");
    EXPECT_NE(gen.find(c.d + "img0002a.tif"), std::string::npos) << gen;
  }
}

TEST(PivBatchJob, ParallelAndSerialSequencesWriteTheSameFiles) {
  Cartella c;
  mkdir((c.d + "out1/").c_str(), 0755);
  JobCfg j = c.Job("out/");
  j.parallel = 0;
  WriteWholeFile(c.d + "job0.cfg", j.Testo());
  j = c.Job("out1/");
  j.parallel = 1;
  WriteWholeFile(c.d + "job1.cfg", j.Testo());
  char msg[1024];
  ASSERT_EQ(piv((c.d + "job0.cfg").c_str(), msg), 0) << msg;
  ASSERT_EQ(piv((c.d + "job1.cfg").c_str(), msg), 0) << msg;
  for (const char *f : {"fld0001.plt", "fld0003.plt", "fld.plt"}) {
    // The title and zone lines name the file itself; everything else must
    // match byte for byte.
    const std::string a = ReadWholeFile(c.d + "out/" + f);
    std::string b = ReadWholeFile(c.d + "out1/" + f);
    for (size_t p; (p = b.find("out1/")) != std::string::npos;) b.replace(p, 5, "out/");
    EXPECT_FALSE(a.empty()) << f;
    EXPECT_EQ(a, b) << f;
  }
}

TEST(PivBatchJob, StatisticsWriteFailureIsAFailure) {
  Cartella c;
  // A directory where the statistics file should go: the field files are
  // written, the statistics file cannot be.
  mkdir((c.d + "out/fld.plt").c_str(), 0755);
  WriteWholeFile(c.d + "job.cfg", c.Job().Testo());
  char msg[1024] = "";
  EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -11);
  EXPECT_EQ(std::string(msg),
            "Unable to open the output file: " + c.d + "out/fld.plt (is a folder, not a file)");
  EXPECT_TRUE(FileExists(c.d + "out/fld0001.plt"));
}

TEST(PivBatchJob, OrientationAndNoStatistics) {
  // Quarter turn of the field and a region starting at column 16 whose
  // origin is added to x: the written field has the axes exchanged.
  Cartella c;
  JobCfg j = c.Job();
  j.first = j.last = 1;
  j.rotVel = 1;
  j.W = kW - 16;
  j.col = -16;
  j.stat = -1;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char msg[1024];
  ASSERT_EQ(piv((c.d + "job.cfg").c_str(), msg), 0) << msg;
  EXPECT_FALSE(FileExists(c.d + "out/fld.plt"));
  TecplotField f(c.d + "out/fld0001.plt");
  ASSERT_EQ(f.rc, 0);
  // Code 1: new u = old v, new v = -old u; new x = old y, new y = old x + 16.
  EXPECT_EQ(f.I, (kH - 32) / 16 + 1);
  EXPECT_EQ(f.J, (kW - 16 - 32) / 16 + 1);
  EXPECT_NEAR(f.m[2][3][3], 10 * kDy, 0.5);
  EXPECT_NEAR(f.m[3][3][3], -10 * kDx, 0.5);
  EXPECT_FLOAT_EQ(f.m[0][1][1], 16.f);       // first window centre row
  EXPECT_FLOAT_EQ(f.m[1][1][1], 16.f + 16.f);  // first window centre column + origin
}

TEST(PivBatchJob, RestartFromStoredTurnedFields) {
  // First run writes pair 1 turned, mirrored and with u negated; the second
  // run restarts from that file (brought back to the processing orientation)
  // and must end on the same field. Pair 3 has images but no stored field.
  Cartella c;
  ScriviCoppie(c.d, {3});
  JobCfg j = c.Job();
  j.first = j.last = 1;
  j.rotVel = 1;
  j.specchio = 1;
  j.segno = 1;
  j.col = -16;
  j.W = kW - 16;
  j.stat = -1;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char msg[1024];
  ASSERT_EQ(piv((c.d + "job.cfg").c_str(), msg), 0) << msg;

  std::string proc = kProcCfg;
  proc.replace(proc.find("0, ItAtt"), 1, "2");
  WriteWholeFile(c.d + "proc2.cfg", proc);
  j.proc = c.d + "proc2.cfg";
  j.last = 3;
  WriteWholeFile(c.d + "job2.cfg", j.Testo());
  testing::internal::CaptureStdout();
  ASSERT_EQ(piv((c.d + "job2.cfg").c_str(), msg), 0) << msg;
  const std::string video = testing::internal::GetCapturedStdout();
  EXPECT_NE(video.find("It is not possible to open the input Tecplot file " + c.d +
                       "out/fld0003.plt"),
            std::string::npos)
      << video;
  EXPECT_FALSE(FileExists(c.d + "out/fld0003.plt"));

  TecplotField f(c.d + "out/fld0001.plt");
  ASSERT_EQ(f.rc, 0);
  ASSERT_EQ(f.I, (kH - 32) / 16 + 1);
  ASSERT_EQ(f.J, (kW - 16 - 32) / 16 + 1);
  // Code 1 with rows mirrored and u negated: new u = old v, new v = old u.
  for (int i = 2; i < f.J; i++)
    for (int k = 2; k < f.I; k++) {
      EXPECT_NEAR(f.m[2][i][k], 10 * kDy, 0.5) << i << "," << k;
      EXPECT_NEAR(f.m[3][i][k], 10 * kDx, 0.5) << i << "," << k;
    }
  // Positions are transposed, not mirrored, and carry the origin.
  EXPECT_FLOAT_EQ(f.m[0][1][1], 16.f);
  EXPECT_FLOAT_EQ(f.m[1][1][1], 32.f);
}

namespace {

// Pair 1 of a Cartella as the numbers 0 and 999999999 (nine digits) of dir.
void CoppieAiBordi(const Cartella &c, const std::string &dir) {
  for (const char *x : {"a", "b"})
    for (const char *n : {"000000000", "999999999"})
      WriteWholeFile(dir + "img" + n + x + ".tif", ReadWholeFile(c.d + "img0001" + x + ".tif"));
}

int ContaTesto(const std::string &t, const std::string &cosa) {
  int n = 0;
  for (size_t p = t.find(cosa); p != std::string::npos; p = t.find(cosa, p + 1)) n++;
  return n;
}

}  // namespace

// FirstImg and LastImg at 0, at +-(2^31 - 1) and spanning more than 2^30: the
// check refuses what the number width cannot name (nine digits at most), and
// the widest range it accepts runs the pairs there are, reporting the first
// missing number once, without trying the numbers between.
TEST(PivBatchRanges, EndsOfIntAreRefusedOrRun) {
  Cartella c;
  TempDir bordi("pivrange");
  CoppieAiBordi(c, bordi.path());
  const int M = 2147483647;
  struct Caso {
    int first, last, digit;
    const char *par;               // refusal: the check text's parameters
    std::vector<std::string> out;  // run: the field files written
    int mancanti;                  // run: stretches without pairs
  } casi[] = {
      {0, 0, 9, nullptr, {"000000000"}, 0},
      {0, 999999999, 9, nullptr, {"000000000", "999999999"}, 1},
      {999999999, 999999999, 9, nullptr, {"999999999"}, 0},
      {0, M, 9, "par#3", {}, 0},
      {M, M, 10, "par#3", {}, 0},
      {1, (1 << 30) + 1, 9, "par#3", {}, 0},
      {-M, 0, 9, "par#1-2", {}, 0},
      {M, 0, 9, "par#1-2", {}, 0},
      {-M, M, 9, "par#1-2", {}, 0},
  };
  for (const Caso &k : casi) {
    SCOPED_TRACE("[" + std::to_string(k.first) + " " + std::to_string(k.last) + "]");
    TempDir out("pivrange");
    JobCfg j = c.Job();
    j.inDir = bordi.path();
    j.outDir = out.path();
    j.first = k.first;
    j.last = k.last;
    j.digit = k.digit;
    WriteWholeFile(out.file("job.cfg"), j.Testo());
    char msg[1024] = "";
    testing::internal::CaptureStdout();
    const int r = piv(out.file("job.cfg").c_str(), msg);
    const std::string schermo = testing::internal::GetCapturedStdout();
    if (k.par) {
      EXPECT_EQ(r, -10);
      EXPECT_NE(std::string(msg).find(k.par), std::string::npos) << msg;
      EXPECT_FALSE(FileExists(out.file("fld.plt")));
      continue;
    }
    ASSERT_EQ(r, 0) << msg;
    for (const std::string &n : k.out) {
      TecplotField f(out.file("fld" + n + ".plt"));
      ASSERT_EQ(f.rc, 0) << n;
      EXPECT_NEAR(f.m[2][3][3], 10 * kDx, 0.5) << n;
    }
    EXPECT_EQ(ContaTesto(schermo, " - File not found or reading error"), k.mancanti) << schermo;
  }
}

// An input folder that cannot be opened is reported once, naming it, and a
// folder without any pair once, naming the first pair's file, over the widest
// range the job accepts; the job then ends as when no pair is read.
TEST(PivBatchRanges, MissingFolderOrNoPairIsReportedOnce) {
  Cartella c;
  TempDir vuota("pivempty");
  for (bool manca : {true, false}) {
    SCOPED_TRACE(manca ? "missing folder" : "empty folder");
    JobCfg j = c.Job();
    j.inDir = manca ? c.d + "none/" : vuota.path();
    j.first = 1;
    j.last = 999999999;
    j.digit = 9;
    WriteWholeFile(c.d + "job.cfg", j.Testo());
    char msg[1024] = "";
    testing::internal::CaptureStdout();
    EXPECT_EQ(piv((c.d + "job.cfg").c_str(), msg), -1) << msg;
    const std::string schermo = testing::internal::GetCapturedStdout();
    const std::string atteso = (manca ? c.d + "none/" : vuota.path() + "img000000001a.tif") +
                               " - File not found or reading error";
    EXPECT_EQ(ContaTesto(schermo, atteso), 1) << schermo;
    EXPECT_EQ(ContaTesto(schermo, " - File not found or reading error"), 1) << schermo;
    EXPECT_FALSE(FileExists(c.d + "out/fld.plt"));
    // Nothing was produced: the job fails, naming the one number it tried
    // and, for the file, why the reader could not open it.
    const std::string motivo = std::string(" (cannot be opened: ") + std::strerror(ENOENT) + ")";
    EXPECT_EQ(std::string(msg), "No result written: 1 image numbers tried; first cause (number 1): " +
                                    atteso + motivo)
        << msg;
  }
}

// A job that produces no field over its range fails through the dispatcher
// (PIV_Cfg counts it), its text naming the numbers tried and the cause of the
// lowest one; one field is enough for success. Pairs 1 and 3 are present.
struct CasoNulla {
  const char *nome;
  void (*cambia)(JobCfg &, const std::string &d);
  unsigned long long mem;  // PhysMemBytes during the run, 0 the system's
  int falliti;             // VEZO's count of failed jobs
  const char *tentati;     // "N image numbers tried; first cause (number K): "
  std::vector<std::string> causa;  // pieces of the cause ("%d" the job folder)
};
void PrintTo(const CasoNulla &c, std::ostream *os) { *os << c.nome; }
class PivBatchNulla : public testing::TestWithParam<CasoNulla> {};

TEST_P(PivBatchNulla, NoFieldFailsNamingCountAndFirstCause) {
  const CasoNulla &k = GetParam();
  Cartella c;
  std::string righe[2];
  // One thread and all threads: the same outcome and the same text.
  for (int parallel : {0, 1}) {
    SCOPED_TRACE(parallel ? "all threads" : "one thread");
    JobCfg j = c.Job();
    j.parallel = parallel;
    k.cambia(j, c.d);
    WriteWholeFile(c.d + "job.cfg", j.Testo());
    WriteWholeFile(c.d + "main.cfg", "%SP00001\n1, jobs\n" + c.d + "job.cfg, piv\n");
    const std::string log = c.d + "gen" + std::to_string(parallel) + ".log";
    std::string a0, a1 = c.d + "main.cfg", a2 = log, a3 = c.d + "prove.log";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    PhysMemBytes_ForTest(k.mem);
    testing::internal::CaptureStdout();
    const int falliti = VEZO(4, argv);
    testing::internal::GetCapturedStdout();
    PhysMemBytes_ForTest(0);
    EXPECT_EQ(falliti, k.falliti);
    const std::string gen = ReadWholeFile(log);
    if (k.falliti == 0) {
      EXPECT_EQ(gen.find("No result written"), std::string::npos) << gen;
      TecplotField f(c.d + "out/fld0001.plt");
      ASSERT_EQ(f.rc, 0);
      EXPECT_NEAR(f.m[2][3][3], 10 * kDx, 0.5);
      TecplotField s(c.d + "out/fld.plt");
      ASSERT_EQ(s.rc, 0);
      EXPECT_FLOAT_EQ(s.m[7][3][3], 1.f);  // one field in the statistics
      continue;
    }
    const size_t p = gen.find(std::string("No result written: ") + k.tentati);
    ASSERT_NE(p, std::string::npos) << gen;
    righe[parallel] = gen.substr(p, gen.find('\n', p) - p);
    for (const std::string &pezzo : k.causa)
      EXPECT_NE(righe[parallel].find(WithFolder(pezzo, c.d)), std::string::npos)
          << pezzo << "\n" << righe[parallel];
    EXPECT_EQ(righe[parallel].find("Error allocating memory"), std::string::npos);
    EXPECT_EQ(FolderSnapshot(c.d + "out/").size(), 0u);
  }
  EXPECT_EQ(righe[0], righe[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivBatchNulla,
    testing::Values(
        CasoNulla{"WrongRoot", [](JobCfg &j, const std::string &) { j.root = "imx"; }, 0, 1,
                  "1 image numbers tried; first cause (number 1): ",
                  {"%dimx0001a.tif - File not found or reading error"}},
        CasoNulla{"WrongExtension", [](JobCfg &j, const std::string &) { j.inExt = ".png"; }, 0,
                  1, "1 image numbers tried; first cause (number 1): ",
                  {"%dimg0001a.png - File not found or reading error"}},
        CasoNulla{"MissingFolder",
                  [](JobCfg &j, const std::string &d) { j.inDir = d + "none/"; }, 0, 1,
                  "1 image numbers tried; first cause (number 1): ",
                  {"%dnone/ - File not found or reading error"}},
        CasoNulla{"RegionTallerThanTheImages", [](JobCfg &j, const std::string &) { j.H = 200; },
                  0, 1, "3 image numbers tried; first cause (number 1): ",
                  {"%dimg0001a.tif - Image dimensions incompatibles with data in cfg file",
                   "(the region of 128 x 200 pixels (width x height) from row 0, column 0 needs "
                   "an image of 128 x 200; the image is 128 x 128)"}},
        // 60000 x 60000 on 128 x 128 images: the statistics of that grid
        // (1.5 GB) are never sized, which the small memory shows: sized first,
        // they would be refused with their own text instead.
        CasoNulla{"HugeRegion",
                  [](JobCfg &j, const std::string &) { j.H = j.W = 60000; }, 100000000ull, 1,
                  "3 image numbers tried; first cause (number 1): ",
                  {"%dimg0001a.tif - Image dimensions incompatibles with data in cfg file",
                   "region of 60000 x 60000 pixels", "the image is 128 x 128"}},
        CasoNulla{"ZeroResolution", [](JobCfg &j, const std::string &) { j.risX = 0; }, 0, 1,
                  "3 image numbers tried; first cause (number 1): ",
                  // the pair's two files, as the reader named them
                  {"The resolution (RisX, RisY)", "%dimg0001a.tif and %dimg0001b.tif"}},
        CasoNulla{"OnePairPresentOneMissing",
                  [](JobCfg &j, const std::string &) { j.last = 2; }, 0, 0, "", {}}),
    [](const testing::TestParamInfo<CasoNulla> &i) { return std::string(i.param.nome); });

// Refusals of what a 2D job reads, each with its reason on the console and
// in the general log, through the dispatcher: a camera sequence missing,
// empty, cut or a folder; a name without an extension; a folder given as an
// image; an input folder, a process file or a job file that is missing or
// cannot be opened (told apart by the system's reason).
struct CasoMotivo {
  const char *nome;
  // Changes the job (and the files of its folder d); the job file's name is
  // d + "job.cfg" unless it returns another one for the main file to list.
  std::string (*prepara)(JobCfg &, const std::string &d);
  const char *atteso;  // "%d" the job folder
  bool soloNonRoot;    // permissions bind only a user that is not root: run without root's override
};
void PrintTo(const CasoMotivo &c, std::ostream *os) { *os << c.nome; }
class PivBatchMotivi : public testing::TestWithParam<CasoMotivo> {};

std::string Seq(JobCfg &j) {
  j.root = "cam";
  j.inExt = ".seq";
  // A one-file pair mode: the two-file modes are refused at set-up with a
  // sequence, before anything is read.
  j.modo = 8;
  return "";
}

TEST_P(PivBatchMotivi, RefusalCarriesItsReasonOnTheConsoleAndInTheLog) {
  const CasoMotivo &k = GetParam();
  Cartella c;
  JobCfg j = c.Job();
  std::string job = k.prepara(j, c.d);
  if (job.empty()) job = c.d + "job.cfg";
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  WriteWholeFile(c.d + "main.cfg", "%SP00001\n1, jobs\n" + job + ", piv\n");
  TempDir logs("pivlogs");
  BatchRun b;
  if (k.soloNonRoot) {
    // Root reads any file: the batch runs without its override.
    OPEN_FOLDER_WITHOUT_OVERRIDE(c.d);
    OPEN_FOLDER_WITHOUT_OVERRIDE(logs.path());
    ASSERT_TRUE(RunBatchWithoutOverride(c.d + "main.cfg", logs.path(), &b));
  } else {
    b = RunBatch(c.d + "main.cfg", logs.path());
  }
  EXPECT_EQ(b.result, 1);
  const std::string atteso = WithFolder(k.atteso, c.d);
  EXPECT_NE(b.screen.find(atteso), std::string::npos) << atteso << "\n" << b.screen;
  EXPECT_NE(b.genLog.find(atteso), std::string::npos) << atteso << "\n" << b.genLog;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivBatchMotivi,
    testing::Values(
        CasoMotivo{"SequenceMissing", [](JobCfg &j, const std::string &) { return Seq(j); },
                   "%dcam.seq - File not found or reading error (cannot be opened: No such file "
                   "or directory)"},
        CasoMotivo{"SequenceEmpty",
                   [](JobCfg &j, const std::string &d) {
                     WriteWholeFile(d + "cam.seq", "");
                     return Seq(j);
                   },
                   "%dcam.seq - File not found or reading error (seq: the file is empty)"},
        // Two frames, the second cut by its last byte: number 1 has no pair.
        CasoMotivo{"SequenceCut",
                   [](JobCfg &j, const std::string &d) {
                     seqfile::SeqSpec s;
                     s.frames = 2;
                     seqfile::Bytes f = seqfile::buildSeq(s);
                     f.pop_back();
                     WriteWholeFile(d + "cam.seq", std::string(f.begin(), f.end()));
                     return Seq(j);
                   },
                   "%dcam.seq - File not found or reading error (seq: the file ends before its "
                   "last pixel)"},
        CasoMotivo{"SequenceFolder",
                   [](JobCfg &j, const std::string &d) {
                     mkdir((d + "cam.seq").c_str(), 0755);
                     return Seq(j);
                   },
                   "%dcam.seq - File not found or reading error (is a folder, not a file)"},
        // A blank extension line: the files are there, without extension.
        CasoMotivo{"NoExtension",
                   [](JobCfg &j, const std::string &d) {
                     for (const char *f : {"img0001a", "img0001b"})
                       WriteWholeFile(d + f, ReadWholeFile(d + f + ".tif"));
                     j.inExt = "";
                     return std::string();
                   },
                   "%dimg0001a - File not found or reading error (the file name has no "
                   "extension)"},
        CasoMotivo{"FolderAsImage",
                   [](JobCfg &j, const std::string &d) {
                     for (const char *f : {"dir0001a.tif", "dir0001b.tif"})
                       mkdir((d + f).c_str(), 0755);
                     j.root = "dir";
                     return std::string();
                   },
                   "%ddir0001a.tif - File not found or reading error (is a folder, not a file)"},
        CasoMotivo{"InputFolderMissing",
                   [](JobCfg &j, const std::string &d) {
                     j.inDir = d + "none/";
                     return std::string();
                   },
                   "%dnone/ - File not found or reading error (cannot be opened: No such file or "
                   "directory)"},
        CasoMotivo{"InputFolderIsAFile",
                   [](JobCfg &j, const std::string &d) {
                     j.inDir = d + "proc.cfg/";
                     return std::string();
                   },
                   "%dproc.cfg/ - File not found or reading error (cannot be opened: Not a "
                   "directory)"},
        CasoMotivo{"ProcessFileMissing",
                   [](JobCfg &j, const std::string &d) {
                     j.proc = d + "none.cfg";
                     return std::string();
                   },
                   "Error opening test cfg file %dnone.cfg (cannot be opened: No such file or "
                   "directory)"},
        CasoMotivo{"ProcessFileUnderAFile",
                   [](JobCfg &j, const std::string &d) {
                     j.proc = d + "proc.cfg/x.cfg";
                     return std::string();
                   },
                   "Error opening test cfg file %dproc.cfg/x.cfg (cannot be opened: Not a "
                   "directory)"},
        // A blank process-file line names no file.
        CasoMotivo{"ProcessFileNameEmpty",
                   [](JobCfg &j, const std::string &) {
                     j.proc = "";
                     return std::string();
                   },
                   "Error opening test cfg file (its name is empty)"},
        CasoMotivo{"ProcessFileNotReadable",
                   [](JobCfg &, const std::string &d) {
                     chmod((d + "proc.cfg").c_str(), 0);
                     return std::string();
                   },
                   "Error opening test cfg file %dproc.cfg (cannot be opened: Permission denied)",
                   true},
        CasoMotivo{"JobFileMissing",
                   [](JobCfg &, const std::string &d) { return d + "nojob.cfg"; },
                   "Error opening test cfg file %dnojob.cfg (cannot be opened: No such file or "
                   "directory)"}),
    [](const testing::TestParamInfo<CasoMotivo> &i) { return std::string(i.param.nome); });

// A field file that cannot be written stops the job, which fails naming it;
// the statistics are not written after it.
TEST(PivBatchJob, FieldFileBeyondTheDiskStopsTheJob) {
  Cartella c;
  JobCfg j = c.Job();
  j.parallel = 0;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char msg[1024] = "";
  ASSERT_EQ(piv((c.d + "job.cfg").c_str(), msg), 0) << msg;
  const std::string prima = ReadWholeFile(c.d + "out/fld0001.plt");
  ASSERT_GT(prima.size(), 1024u);
  remove((c.d + "out/fld.plt").c_str());
  int r;
  {
    FileSizeLimit limite(1024);
    ASSERT_TRUE(limite.ok());
    testing::internal::CaptureStdout();
    r = piv((c.d + "job.cfg").c_str(), msg);
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(msg), "Unable to open the output file: " + c.d + "out/fld0001.plt");
  EXPECT_FALSE(FileExists(c.d + "out/fld.plt"));
  EXPECT_EQ(ReadWholeFile(c.d + "out/fld0001.plt"), prima);
  EXPECT_EQ(FolderSnapshot(c.d + "out/").size(), 2u);
}

// The statistics file beyond the disk: the job fails naming it.
TEST(PivBatchJob, StatisticsFileBeyondTheDiskFails) {
  Cartella c;
  JobCfg j = c.Job();
  j.wrt = 0;
  WriteWholeFile(c.d + "job.cfg", j.Testo());
  char msg[1024] = "";
  ASSERT_EQ(piv((c.d + "job.cfg").c_str(), msg), 0) << msg;
  const std::string statPrima = ReadWholeFile(c.d + "out/fld.plt");
  ASSERT_GT(statPrima.size(), 1024u);
  int r;
  {
    FileSizeLimit limite(1024);
    ASSERT_TRUE(limite.ok());
    testing::internal::CaptureStdout();
    r = piv((c.d + "job.cfg").c_str(), msg);
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(r, -11);
  EXPECT_EQ(std::string(msg), "Unable to open the output file: " + c.d + "out/fld.plt");
  EXPECT_EQ(ReadWholeFile(c.d + "out/fld.plt"), statPrima);
  EXPECT_EQ(FolderSnapshot(c.d + "out/").size(), 1u);
}

// ------------------------------------------------ outputs that are inputs

namespace {

struct CasoUscita {
  const char *nome;
  // Sets the job up in the folder (files, links, the current folder) and
  // gives the output and the input the refusal must name.
  std::function<void(const Cartella &, JobCfg &, std::string *uscita, std::string *ingresso)>
      prepara;
};

// Copies of frame A of pairs 1 and 3 under other names of the folder.
void Copie(const Cartella &c, const std::vector<std::string> &nomi) {
  for (const std::string &n : nomi)
    ASSERT_TRUE(WriteWholeFile(c.d + n, ReadWholeFile(c.d + "img0001a.tif")));
}

const CasoUscita kUsciteSuIngressi[] = {
    {"field named like frame A (suffix taken for the extension)",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "img";
       j.outExt = "a.tif";
       *u = *i = c.d + "img0001a.tif";
     }},
    {"one-file pair mode with the image extension",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       Copie(c, {"img0001.tif", "img0003.tif"});
       j.modo = 64;
       j.outDir = c.d;
       j.outRoot = "img";
       j.outExt = ".tif";
       *u = *i = c.d + "img0001.tif";
     }},
    {"field file that is a link to frame A",
     [](const Cartella &c, JobCfg &, std::string *u, std::string *i) {
       ASSERT_EQ(symlink((c.d + "img0001a.tif").c_str(), (c.d + "out/fld0001.plt").c_str()), 0);
       *u = c.d + "out/fld0001.plt";
       *i = c.d + "img0001a.tif";
     }},
    {"./ against the bare name",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       ASSERT_EQ(chdir(c.d.c_str()), 0);
       j.inDir = "";
       j.outDir = "./";
       j.outRoot = "img";
       j.outExt = "b.tif";
       *u = "./img0001b.tif";
       *i = "img0001b.tif";
     }},
    {"statistics onto the process file",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "proc";
       j.outExt = ".cfg";
       j.wrt = 0;
       *u = *i = c.d + "proc.cfg";
     }},
    {"statistics onto the job file through ..",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       j.outDir = c.d + "out/../";
       j.outRoot = "job";
       j.outExt = ".cfg";
       j.wrt = 0;
       *u = c.d + "out/../job.cfg";
       *i = c.d + "job.cfg";
     }},
    {"statistics onto frame B of the last pair (pairs n, n + 1)",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       Copie(c, {"img0001.tif", "img0002.tif", "img0003.tif", "img0004.tif"});
       j.modo = 6;
       j.outDir = c.d;
       j.outRoot = "img0004";
       j.outExt = ".tif";
       j.wrt = 0;
       *u = *i = c.d + "img0004.tif";
     }},
    {"statistics of StatFlag 1 onto frame A of pair 3",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "img0003";
       j.outExt = "a.tif";
       j.wrt = 0;
       j.stat = 1;
       *u = *i = c.d + "img0003a.tif";
     }},
    {"statistics onto a reference image",
     [](const Cartella &c, JobCfg &j, std::string *u, std::string *i) {
       Copie(c, {"imga.tif", "imgb.tif"});
       j.modo = -1;
       j.outDir = c.d;
       j.outRoot = "img";
       j.outExt = "b.tif";
       j.wrt = 0;
       *u = *i = c.d + "imgb.tif";
     }},
};

void PrintTo(const CasoUscita &c, std::ostream *os) { *os << c.nome; }

class PivBatchUscite : public ::testing::TestWithParam<CasoUscita> {};

}  // namespace

// A job whose field or statistics file is one of its inputs (an image of any
// number, a reference, its job or process file), however the two names are
// spelt, is refused before anything is read or written: the job parameters'
// code, a text naming both files, every file of the folder as it was.
TEST_P(PivBatchUscite, AreRefusedBeforeAnythingIsWritten) {
  Cartella c;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  JobCfg j = c.Job();
  std::string uscita, ingresso;
  GetParam().prepara(c, j, &uscita, &ingresso);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", j.Testo()));
  const auto prima = FolderEntries(c.d);
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  const int r = piv((c.d + "job.cfg").c_str(), msg);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r, -10) << msg;
  EXPECT_EQ(std::string(msg), "Error cfg " + c.d +
                                  "job.cfg par#7-8-9:unexpected output file name or extension "
                                  "(the output " + uscita + " is the input " + ingresso + ")");
  EXPECT_EQ(FolderEntries(c.d), prima);
}

INSTANTIATE_TEST_SUITE_P(Casi, PivBatchUscite, ::testing::ValuesIn(kUsciteSuIngressi),
                         [](const auto &i) { return "case" + std::to_string(i.index + 1); });

// Outputs beside the images under names of their own run; so does a restart
// from fields stored in the images' folder, which reads and rewrites each
// field under one name by design.
TEST(PivBatchJob, OutputsBesideTheInputsAndTheirRestartRun) {
  Cartella c;
  JobCfg j = c.Job();
  j.outDir = c.d;
  j.stat = -1;
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", j.Testo()));
  const auto immagini = FolderSnapshot(c.d);
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  const int primoRun = piv((c.d + "job.cfg").c_str(), msg);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(primoRun, 0) << msg;
  const std::string primo = ReadWholeFile(c.d + "fld0001.plt");
  ASSERT_FALSE(primo.empty());

  std::string proc = kProcCfg;
  proc.replace(proc.find("0, ItAtt"), 1, "2");
  ASSERT_TRUE(WriteWholeFile(c.d + "proc.cfg", proc));
  // Pair 3 without its stored field shows that the run restarts.
  ASSERT_EQ(remove((c.d + "fld0003.plt").c_str()), 0);
  testing::internal::CaptureStdout();
  const int r = piv((c.d + "job.cfg").c_str(), msg);
  const std::string schermo = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0) << msg;
  const std::string manca = "It is not possible to open the input Tecplot file ";
  EXPECT_NE(schermo.find(manca + c.d + "fld0003.plt"), std::string::npos) << schermo;
  EXPECT_EQ(schermo.find(manca + c.d + "fld0001.plt"), std::string::npos) << schermo;
  TecplotField f(c.d + "fld0001.plt");
  ASSERT_EQ(f.rc, 0);
  EXPECT_NEAR(f.m[2][3][3], 10 * kDx, 0.5);
  const auto dopo = FolderSnapshot(c.d);
  for (const auto &x : immagini) {
    if (x.first == "proc.cfg") continue;
    EXPECT_EQ(dopo.at(x.first), x.second) << x.first;
  }
}

// ------------------------------------------------ two outputs on one file

namespace {

const CasoUscita kCasiDoppie[] = {
    {"field of the first pair that is a link to the statistics",
     [](const Cartella &c, JobCfg &, std::string *prima, std::string *seconda) {
       *prima = c.d + "out/fld0001.plt";
       *seconda = c.d + "out/fld.plt";
       ASSERT_EQ(symlink("fld.plt", prima->c_str()), 0);
     }},
    {"field of one pair that is a hard link to another pair's field",
     [](const Cartella &c, JobCfg &j, std::string *prima, std::string *seconda) {
       j.stat = -1;
       *prima = c.d + "out/fld0001.plt";
       *seconda = c.d + "out/fld0003.plt";
       ASSERT_TRUE(WriteWholeFile(*prima, "an earlier field"));
       ASSERT_EQ(link(prima->c_str(), seconda->c_str()), 0);
     }},
    {"statistics in a folder that is a link to a field's folder",
     [](const Cartella &c, JobCfg &j, std::string *prima, std::string *seconda) {
       // The field of pair 3 and the statistics, through out/ and its link.
       ASSERT_EQ(symlink("out", (c.d + "link").c_str()), 0);
       j.outDir = c.d + "out/";
       j.outRoot = "f";
       j.outExt = ".plt";
       ASSERT_EQ(symlink("../link/f0003.plt", (c.d + "out/f.plt").c_str()), 0);
       *prima = c.d + "out/f0003.plt";
       *seconda = c.d + "out/f.plt";
     }},
};

class PivBatchDoppie : public ::testing::TestWithParam<CasoUscita> {};

}  // namespace

// A job two of whose outputs are one file (the second write would replace
// the first, and both would be reported as written) is refused before
// anything is read or written, naming both outputs.
TEST_P(PivBatchDoppie, AreRefusedBeforeAnythingIsWritten) {
  Cartella c;
  JobCfg j = c.Job();
  std::string prima, seconda;
  GetParam().prepara(c, j, &prima, &seconda);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", j.Testo()));
  const auto prima0 = FolderEntries(c.d);
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  const int r = piv((c.d + "job.cfg").c_str(), msg);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, -10) << msg;
  EXPECT_EQ(std::string(msg), "Error cfg " + c.d +
                                  "job.cfg par#7-8-9:unexpected output file name or extension "
                                  "(two outputs of the job are one file: " + prima + " and " +
                                  seconda + ")");
  EXPECT_EQ(FolderEntries(c.d), prima0);
}

INSTANTIATE_TEST_SUITE_P(Casi, PivBatchDoppie, ::testing::ValuesIn(kCasiDoppie),
                         [](const auto &i) { return "case" + std::to_string(i.index + 1); });

// ------------------------------------------------ outputs over the batch's files

namespace {

// A stereo job file of the batch (its job is injected: only the files it
// names matter here): calibration "cam" and plane "plane" in calib/.
std::string JobStereo(const std::string &d) {
  std::string t = ReadWholeFile(std::string(VELIX_TEST_DATA) + "/stereo/stereo_sp10008.cfg");
  const size_t at = t.find("calib/, calibration directory");
  if (at != std::string::npos) t.insert(at, d);
  return t;
}

int StereoIniettato(const char *, char *) { return 0; }

struct CasoLotto {
  const char *nome;
  bool altroJob;  // another 2D job of the batch runs (into the other folder)
  // Sets up the 2D job under test (job.cfg) and the batch: the job files
  // listed with it (in order, job.cfg included), the output and the file of
  // the batch it names.
  std::function<void(const Cartella &, const std::string &altrove, JobCfg &,
                     std::vector<std::string> *lista, std::string *uscita,
                     std::string *ingresso)>
      prepara;
};

// A second 2D job on the same images, writing into altrove; its process file
// is proc (written here).
std::string AltroJob(const Cartella &c, const std::string &altrove, const std::string &nome,
                     const std::string &proc) {
  JobCfg j = c.Job();
  j.outDir = altrove;
  j.proc = proc;
  EXPECT_TRUE(WriteWholeFile(proc, kProcCfg));
  EXPECT_TRUE(WriteWholeFile(c.d + nome, j.Testo()));
  return c.d + nome;
}

const CasoLotto kLotto[] = {
    {"statistics onto the main file", false,
     [](const Cartella &c, const std::string &, JobCfg &j, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "main";
       j.outExt = ".cfg";
       j.wrt = 0;
       *lista = {c.d + "job.cfg"};
       *u = *i = c.d + "main.cfg";
     }},
    {"statistics through a link onto the main file", false,
     [](const Cartella &c, const std::string &, JobCfg &, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       *lista = {c.d + "job.cfg"};
       *u = c.d + "out/fld.plt";
       *i = c.d + "main.cfg";
       ASSERT_EQ(symlink(i->c_str(), u->c_str()), 0);
     }},
    {"statistics onto a later job's file", true,
     [](const Cartella &c, const std::string &altrove, JobCfg &j, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "job2";
       j.outExt = ".cfg";
       *lista = {c.d + "job.cfg", AltroJob(c, altrove, "job2.cfg", altrove + "proc2.cfg")};
       *u = *i = c.d + "job2.cfg";
     }},
    {"field onto an earlier job's process file", true,
     [](const Cartella &c, const std::string &altrove, JobCfg &j, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       j.outDir = c.d;
       j.outRoot = "proc";
       j.outExt = ".cfg";
       *lista = {AltroJob(c, altrove, "job0.cfg", c.d + "proc0001.cfg"), c.d + "job.cfg"};
       *u = *i = c.d + "proc0001.cfg";
     }},
    {"statistics onto a stereo job's calibration file", false,
     [](const Cartella &c, const std::string &, JobCfg &j, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       ASSERT_TRUE(WriteWholeFile(c.d + "stereo.cfg", JobStereo(c.d)));
       j.outDir = c.d + "calib/";
       j.outRoot = "cam1";
       j.outExt = ".cal";
       *lista = {c.d + "job.cfg", c.d + "stereo.cfg"};
       *u = c.d + "calib/cam1.cal";
       *i = c.d + "calib/cam1.cal";
     }},
    {"statistics onto a stereo job's plane file", false,
     [](const Cartella &c, const std::string &, JobCfg &j, std::vector<std::string> *lista,
        std::string *u, std::string *i) {
       ASSERT_TRUE(WriteWholeFile(c.d + "stereo.cfg", JobStereo(c.d)));
       j.outDir = c.d + "calib/";
       j.outRoot = "plane";
       j.outExt = ".clz";
       *lista = {c.d + "stereo.cfg", c.d + "job.cfg"};
       *u = *i = c.d + "calib/plane.clz";
     }},
};

void PrintTo(const CasoLotto &c, std::ostream *os) { *os << c.nome; }

class PivBatchLotto : public ::testing::TestWithParam<CasoLotto> {};

}  // namespace

// In a batch, a 2D job's output that names the main file or a job, process,
// calibration or plane file of any job listed, before or after it, is
// refused at the job's set-up with the text of an output on an input: the
// batch goes on (the other jobs run, the later job's file intact), and every
// file of the folder stays byte for byte.
TEST_P(PivBatchLotto, OutputsOverTheBatchsFilesAreRefused) {
  Cartella c;
  TempDir altrove("pivbatch"), log("pivbatch");
  ASSERT_EQ(mkdir((c.d + "calib").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(c.d + "calib/cam0.cal", "camera 0"));
  ASSERT_TRUE(WriteWholeFile(c.d + "calib/cam1.cal", "camera 1"));
  ASSERT_TRUE(WriteWholeFile(c.d + "calib/plane.clz", "plane"));
  JobCfg j = c.Job();
  std::vector<std::string> lista;
  std::string uscita, ingresso;
  GetParam().prepara(c, altrove.path(), j, &lista, &uscita, &ingresso);
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", j.Testo()));
  std::string main = "%SP00001\n" + std::to_string(lista.size()) + ", jobs\n";
  for (const std::string &l : lista) main += l + ", job\n";
  ASSERT_TRUE(WriteWholeFile(c.d + "main.cfg", main));
  const fptrBatchProc stereo = VezoSetJob(VEZO_JOB_STEREO, StereoIniettato);
  const auto prima = FolderEntries(c.d);
  const BatchRun b = RunBatch(c.d + "main.cfg", log.path());
  VezoSetJob(VEZO_JOB_STEREO, stereo);
  EXPECT_EQ(b.result, 1);
  EXPECT_NE(b.genLog.find("Error cfg " + c.d +
                          "job.cfg par#7-8-9:unexpected output file name or extension "
                          "(the output " + uscita + " is the input " + ingresso + ")\n"),
            std::string::npos)
      << b.genLog;
  EXPECT_EQ(FolderEntries(c.d), prima);
  // The other 2D job ran on its own files.
  if (GetParam().altroJob) {
    TecplotField f(altrove.path() + "fld0003.plt");
    ASSERT_EQ(f.rc, 0);
    EXPECT_NEAR(f.m[2][3][3], 10 * kDx, 0.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Casi, PivBatchLotto, ::testing::ValuesIn(kLotto),
                         [](const auto &i) { return "case" + std::to_string(i.index + 1); });

// The same job file, run alone (from Python, a test), knows no batch: the
// statistics named like the main file of an earlier batch are written.
TEST(PivBatchLotto, OutsideABatchOnlyTheJobsOwnFilesCount) {
  Cartella c;
  ASSERT_TRUE(WriteWholeFile(c.d + "main.cfg", "%SP00001\n1, jobs\n" + c.d + "job.cfg, job\n"));
  JobCfg j = c.Job();
  j.outDir = c.d;
  j.outRoot = "main";
  j.outExt = ".cfg";
  j.wrt = 0;
  ASSERT_TRUE(WriteWholeFile(c.d + "job.cfg", j.Testo()));
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  const int r = piv((c.d + "job.cfg").c_str(), msg);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 0) << msg;
  TecplotField s(c.d + "main.cfg");
  EXPECT_EQ(s.rc, 0);
}

namespace {

// What the job writes, or why it refuses at set-up, for the time between the
// images and the two output switches. The velocity of a displacement of d
// pixels is d x 1e4 / (dt x RisX) units, computed in float: over the
// region's 128 pixels it passes the largest float, 3.40282e38, below dt =
// 128e4 / 3.40282e38 = 3.76e-33 at RisX 1. Just above that the job runs and
// every vector is finite, valid and the shift over dt; just below it is
// refused naming dt, the side and its pixels, the resolution, and writes
// nothing (the same for a tiny RisY, and in the region of 96 x 128 the odd
// orientations measure u along the 96 rows: only v's 128 pixels overflow
// then). A dt of 0 is still Process's own refusal, pair by pair. WrtFlag 0
// and StatFlag -1 write nothing and are refused; either alone still writes
// (one pair makes statistics of one field).
struct CasoScrittura {
  const char *nome;
  void (*cambia)(JobCfg &);
  int codice;
  std::string parole;  // "%j" is the job file
  std::vector<std::string> file;  // out/ afterwards
};
void PrintTo(const CasoScrittura &c, std::ostream *os) { *os << c.nome; }
class PivBatchScritture : public ::testing::TestWithParam<CasoScrittura> {};

const std::string kTroppoPiccolo = "Error cfg %j par#12-14:dt is ";

const CasoScrittura kCasiScrittura[] = {
    {"dt just above the bound runs", [](JobCfg &j) { j.dt = 3.9e-33; }, 0, "",
     {"fld0001.plt", "fld0003.plt"}},
    {"dt just below the bound is refused", [](JobCfg &j) { j.dt = 3.6e-33; }, -10,
     kTroppoPiccolo + "3.6e-33, too small: the largest displacement the job can measure, the 128 "
                      "pixels of the region's width, along which u is measured, at RisX 1 pixels "
                      "per unit, over dt overflows a float velocity (above 3.40282e+38)",
     {}},
    {"dt 1e-40 is refused", [](JobCfg &j) { j.dt = 1e-40; }, -10,
     kTroppoPiccolo + "9.99995e-41, too small", {}},
    // With statistics the square of that velocity must be a finite float
    // too (the second moments are written as floats): 128e4 / dt below
    // sqrt(3.40282e38) = 1.84467e19, dt above 6.94e-14. Below it, as at the
    // velocity's own bound, the moments of the statistics would be inf.
    {"with statistics dt just above the square's bound runs",
     [](JobCfg &j) {
       j.stat = 0;
       j.dt = 7.2e-14;
     },
     0, "", {"fld.plt", "fld0001.plt", "fld0003.plt"}},
    {"with statistics dt just below the square's bound is refused",
     [](JobCfg &j) {
       j.stat = 0;
       j.dt = 6.5e-14;
     },
     -10,
     kTroppoPiccolo + "6.5e-14, too small: the largest displacement the job can measure, the 128 "
                      "pixels of the region's width, along which u is measured, at RisX 1 pixels "
                      "per unit, over dt gives a velocity whose square overflows the float second "
                      "moments of the statistics (a velocity above 1.84467e+19)",
     {}},
    {"with statistics dt just above the velocity's bound is refused",
     [](JobCfg &j) {
       j.stat = 0;
       j.dt = 3.9e-33;
     },
     -10, kTroppoPiccolo + "3.9e-33, too small", {}},
    {"RisY 1e-36 is refused for v", [](JobCfg &j) { j.risY = 1e-36; }, -10,
     kTroppoPiccolo + "1000, too small: the largest displacement the job can measure, the 128 "
                      "pixels of the region's height, along which v is measured, at RisY 1e-36 "
                      "pixels per unit",
     {}},
    {"region 96 x 128 measures u along its width",
     [](JobCfg &j) {
       j.H = 96;
       j.dt = 3.3e-33;
     },
     -10, kTroppoPiccolo + "3.3e-33, too small: the largest displacement the job can measure, "
                           "the 128 pixels of the region's width, along which u is measured",
     {}},
    {"turned region 96 x 128 measures v along its width",
     [](JobCfg &j) {
       j.H = 96;
       j.rotImg = 1;
       j.dt = 3.3e-33;
     },
     -10, kTroppoPiccolo + "3.3e-33, too small: the largest displacement the job can measure, "
                           "the 128 pixels of the region's width, along which v is measured, at "
                           "RisY 1",
     {}},
    {"dt 0 is refused pair by pair", [](JobCfg &j) { j.dt = 0; }, -1,
     "; first cause (number 1): The resolution (RisX, "
     "RisY) and the time between the images (dt)",
     {}},
    {"no field file and no statistics is refused", [](JobCfg &j) { j.wrt = 0; }, -10,
     "Error cfg %j par#25-27:Nothing would be written: WrtFlag 0 asks for no field file (1 writes "
     "the field of every pair), and StatFlag -1 asks for no statistics",
     {}},
    {"statistics of one pair without field files",
     [](JobCfg &j) {
       j.wrt = 0;
       j.stat = 0;
       j.last = 1;
     },
     0, "", {"fld.plt"}},
    {"field files without statistics", [](JobCfg &) {}, 0, "", {"fld0001.plt", "fld0003.plt"}},
};

}  // namespace

TEST_P(PivBatchScritture, RefusedAtSetUpOrWrittenFinite) {
  const CasoScrittura &caso = GetParam();
  Cartella c;
  JobCfg j = c.Job();
  j.stat = -1;
  caso.cambia(j);
  const std::string job = c.d + "job.cfg";
  ASSERT_TRUE(WriteWholeFile(job, j.Testo()));
  char msg[1024] = "";
  testing::internal::CaptureStdout();
  const int r = piv(job.c_str(), msg);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, caso.codice) << msg;
  std::string parole = caso.parole;
  if (parole.find("%j") != std::string::npos) parole.replace(parole.find("%j"), 2, job);
  EXPECT_NE(std::string(msg).find(parole), std::string::npos) << msg;
  std::vector<std::string> file;
  for (const auto &f : FolderSnapshot(c.d + "out/")) file.push_back(f.first);
  EXPECT_EQ(file, caso.file);
  // Every vector written is finite and valid, and is the shift over dt.
  const double scala = 1e4 / static_cast<double>(static_cast<float>(j.dt));
  for (const std::string &f : caso.file) {
    if (f == "fld.plt") {
      // The statistics: every value finite.
      TecplotField t(c.d + "out/" + f);
      ASSERT_EQ(t.rc, 0);
      for (int v = 0; v < t.n; v++)
        for (int i = 1; i <= t.J; i++)
          for (int k = 1; k <= t.I; k++) ASSERT_TRUE(std::isfinite(t.m[v][i][k])) << v << " " << i << "," << k;
      continue;
    }
    TecplotField t(c.d + "out/" + f);
    ASSERT_EQ(t.rc, 0) << f;
    ASSERT_EQ(t.n, 6) << f;
    for (int i = 2; i < t.J; i++)
      for (int k = 2; k < t.I; k++) {
        ASSERT_TRUE(std::isfinite(t.m[2][i][k]) && std::isfinite(t.m[3][i][k])) << f;
        EXPECT_EQ(t.m[5][i][k], 1.f) << f << " " << i << "," << k;
        EXPECT_NEAR(t.m[2][i][k] / scala, kDx, 0.05) << f << " " << i << "," << k;
        EXPECT_NEAR(t.m[3][i][k] / scala, kDy, 0.05) << f << " " << i << "," << k;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PivBatchScritture, ::testing::ValuesIn(kCasiScrittura),
                         [](const testing::TestParamInfo<CasoScrittura> &i) {
                           std::string n = i.param.nome;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
