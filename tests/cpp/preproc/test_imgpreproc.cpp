// The batch pre-processing job on campaigns generated here: an end-to-end run
// through the dispatcher against the diffusion oracle, sequences, the reader,
// refusals and the data-loss guard.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "piv/Vezo.h"
#include "preproc/anidiff_ref.h"
#include "preproc/imgPreProc.h"
#include "support/batch_run.h"
#include "support/file_limit.h"
#include "support/library_picture.h"
#include "support/preproc_job_cfg.h"
#include "support/seq_file.h"
#include "support/test_files.h"
#include "support/tiff_fixtures.h"

namespace {

using PixFn = std::function<int(int i, int j)>;

void writeImg(const std::string &path, int H, int W, const PixFn &f) {
  std::vector<uint16_t> pix((size_t)H * W);
  std::vector<const unsigned short *> rows(H);
  for (int i = 0; i < H; i++) {
    for (int j = 0; j < W; j++) pix[(size_t)i * W + j] = (uint16_t)std::min(65535, std::max(0, f(i, j)));
    rows[i] = pix.data() + (size_t)i * W;
  }
  ASSERT_EQ(0, QVWriteFreeImguShort(path.c_str(), W, H, rows.data())) << path;
}

struct Img {
  long w = 0, h = 0;
  std::vector<uint16_t> pix;
  int at(int i, int j) const { return pix[(size_t)i * w + j]; }
};

bool readImg(const std::string &path, Img &out) {
  std::vector<char> p(path.begin(), path.end());
  p.push_back('\0');
  uint16_t **m = nullptr;
  const int r = LeggiImguShortPreallocated(p.data(), &m, &out.w, &out.h);
  if (r < 0) return false;
  out.pix.assign(m[0], m[0] + out.w * out.h);
  handmade_aligned_free(m);
  return true;
}

std::string bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

void writeText(const std::string &p, const std::string &t) { std::ofstream(p) << t; }

// A job file (support/preproc_job_cfg.h), run on its own.
struct Job : PreProcJobCfg {
  int run(const std::string &cfg, char *msg) const {
    writeText(cfg, text());
    return imgPreProc(cfg.c_str(), msg);
  }
};

// A fresh campaign folder with in/ and out/.
struct Campaign {
  TempDir tmp{"imgpre"};
  std::string d = tmp.path(), in = d + "in/", out = d + "out/";
  Campaign() {
    mkdir(in.c_str(), 0755);
    mkdir(out.c_str(), 0755);
  }
  Job job() const {
    Job j;
    j.inDir = in;
    j.outDir = out;
    return j;
  }
};

int rampPix(int i, int j) { return 100 + i + 2 * j; }

// ---------------------------------------------------------------- end to end

int dataPix(int c, int n, int e, int i, int j) {
  int v = 300 + i + 2 * j + 10 * c + 3 * n + 5 * e;
  if ((i * 131 + j * 71 + n * 37 + c * 17 + e * 5) % 23 == 0) v += 800;
  return v;
}
int minPix(int c, int e, int i, int j) { return 300 + i + 2 * j + 40 * ((i * 7 + j * 3 + c + e) % 5 - 2); }

TEST(ImgPreProcJob, CampaignThroughTheDispatcherMatchesTheOracleOnAnyThreadCount) {
  Campaign cp;
  const int H = 256, W = 272;
  for (int c = 1; c <= 2; c++)
    for (int e = 0; e < 2; e++) {
      const std::string ab = e ? "b" : "a";
      writeImg(cp.in + "cam" + std::to_string(c) + "_" + ab + ".tif", H, W,
               [&](int i, int j) { return minPix(c, e, i, j); });
      for (int n = 1; n <= 6; n++) {
        char num[16];
        snprintf(num, sizeof num, "%02d", n);
        writeImg(cp.in + "cam" + std::to_string(c) + "_" + num + ab + ".tif", H, W,
                 [&](int i, int j) { return dataPix(c, n, e, i, j); });
      }
    }
  const int nIt = 4, r0 = 10, c0 = 20, wh = 190, ww = 220;
  const double K = 150, lam = 0.2;
  const int box[4] = {5, 5, 100, 120};
  std::string outs[3];
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(cp.d.c_str()));
  const int saved = omp_get_max_threads();
  int k = 0;
  for (int threads : {1, 3, 8}) {
    // The same output folder for both runs (the box files carry their path),
    // renamed after each run.
    outs[k] = cp.d + "out" + std::to_string(threads) + "/";
    const std::string run = cp.d + "run/";
    mkdir(run.c_str(), 0755);
    Job j = cp.job();
    j.inRoot = "cam{#c}_{#i2}{a|b}";
    j.range = "[1 6]";
    j.v = "-2";
    j.cams = "[1 2]";
    j.p0 = "[10 20]";
    j.p1 = "[200 240]";
    j.outRoot = "p{#c}_{#i2}{a|b}";
    j.outDir = run;
    j.op = "1";
    j.extra = {"4, nIt", "150, K", "0.2, lam", "% a comment line", "2, semiLen", "1, square",
               "0, mirror", "1, boxes", "[5 5 100 120], box"};
    writeText(cp.d + "job.cfg", j.text());
    writeText(cp.d + "main.cfg", "%SP00001\n1, jobs\n" + cp.d + "job.cfg, pre-processing\n");
    omp_set_num_threads(threads);
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(0, VEZO_Run((cp.d + "main.cfg").c_str(), msg)) << msg;
    ASSERT_EQ(0, rename(run.c_str(), outs[k].c_str()));
    k++;
  }
  omp_set_num_threads(saved);
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_NE(std::string::npos, bytes(cp.d + "VEzoProve.log").find("Written 24 in"));

  int ties = 0;
  for (int c = 1; c <= 2; c++)
    for (int n = 1; n <= 6; n++)
      for (int e = 0; e < 2; e++) {
        char name[32];
        snprintf(name, sizeof name, "p%d_%02d%s", c, n, e ? "b" : "a");
        SCOPED_TRACE(name);
        // Byte-identical on 1, 3 and 8 threads, images and box files.
        for (const char *ext : {".tif", ".plt"}) {
          const std::string a = bytes(outs[0] + name + ext);
          ASSERT_FALSE(a.empty());
          EXPECT_EQ(a, bytes(outs[1] + name + ext)) << ext << " on 3 threads";
          EXPECT_EQ(a, bytes(outs[2] + name + ext)) << ext << " on 8 threads";
        }
        // Oracle: cut, subtract the minimum with floor 0, diffuse, |cut - round(D)|.
        RefImg cut(wh, ww);
        for (int i = 0; i < wh; i++)
          for (int q = 0; q < ww; q++)
            cut.at(i, q) = std::max(0, dataPix(c, n, e, r0 + i, c0 + q) - minPix(c, e - 0, r0 + i, c0 + q));
        std::vector<double> boxRef;
        RefImg cur = cut;
        for (int p = 0; p < nIt; p++) {
          if (p) cur = RefStep(cur, RefLocalMean(cur, 2, true, false), lam, K);
          double s = 0;
          for (int i = box[0]; i < box[2]; i++)
            for (int q = box[1]; q < box[3]; q++) s += cur.at(i, q);
          boxRef.push_back(s / ((box[2] - box[0]) * (box[3] - box[1])));
        }
        Img got;
        ASSERT_TRUE(readImg(outs[0] + name + ".tif", got));
        ASSERT_EQ(wh, got.h);
        ASSERT_EQ(ww, got.w);
        for (int i = 0; i < wh; i++)
          for (int q = 0; q < ww; q++) {
            const double d = cur.at(i, q);
            const long want = std::labs((long)cut.at(i, q) - (long)std::floor(d + 0.5));
            if (std::fabs(d - std::floor(d) - 0.5) < 1e-9) {
              ties++;
              ASSERT_LE(std::labs(want - got.at(i, q)), 1);
            } else {
              ASSERT_EQ(want, got.at(i, q)) << i << "," << q;
            }
          }
        char **names = nullptr;
        int I = 0, J = 0, nVar = 0;
        Tom_Real ***f = nullptr;
        ASSERT_EQ(0, Tecinput((outs[0] + name + ".plt").c_str(), &names, &I, &J, &f, &nVar));
        EXPECT_EQ(nIt, I);
        EXPECT_EQ(1, J);
        for (int p = 0; p < nIt && I == nIt; p++) EXPECT_NEAR(f[0][1][p + 1], boxRef[p], 1e-3 * boxRef[p]);
        DeallocTecinput(names, f, nVar);
      }
  EXPECT_LT(ties, 10);
}

// ---------------------------------------------------------------- sequences

struct SeqCase {
  const char *name;
  const char *inRoot, *outRoot, *range, *v;
  int naming;
  std::vector<std::string> inputs;   // files made in in/ (".tif" added)
  std::vector<std::string> outputs;  // exactly these files in out/
};
void PrintTo(const SeqCase &c, std::ostream *os) { *os << c.name; }

class ImgPreProcSequence : public testing::TestWithParam<SeqCase> {};

TEST_P(ImgPreProcSequence, WritesExactlyTheExpectedFiles) {
  const SeqCase &s = GetParam();
  Campaign cp;
  for (const auto &f : s.inputs) writeImg(cp.in + f + ".tif", 24, 16, rampPix);
  Job j = cp.job();
  j.inRoot = s.inRoot;
  j.outRoot = s.outRoot;
  j.range = s.range;
  j.v = s.v;
  j.naming = std::to_string(s.naming);
  char msg[MAX_CHAR] = "";
  ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  std::vector<std::string> found;
  for (int n = 0; n <= 30; n++)
    for (const char *pat : {"run%04d", "o%04d_a", "o%04d_b", "i%02da", "i%02db", "p%02da", "p%02db"}) {
      char name[32];
      snprintf(name, sizeof name, pat, n);
      if (exists(cp.out + name + ".tif")) found.push_back(name);
    }
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = s.outputs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, found);
}

std::vector<std::string> runs(int a, int b, int step) {
  std::vector<std::string> v;
  for (int n = a; n <= b; n += step) {
    char t[16];
    snprintf(t, sizeof t, "run%04d", n);
    v.push_back(t);
  }
  return v;
}

const SeqCase kSeq[] = {
    {"oddFrames", "run{#i4}{|}", "", "[10 20]", "2", 1, runs(10, 20, 1), runs(11, 19, 2)},
    {"evenFrames", "run{#i4}{||}", "", "[10 20]", "2", 1, runs(10, 20, 1), runs(10, 20, 2)},
    {"timeResolvedBothInFileStepsByOne", "run{#i4}{|}", "o{#i4}_{a|b}", "[10 13]", "8", 0,
     runs(10, 13, 1), {"o0010_a", "o0011_a", "o0012_a", "o0013_a"}},
    {"firstExposureOnly", "i{#i2}{a|}", "", "[1 2]", "2", 1, {"i01a", "i01b", "i02a", "i02b"},
     {"i01a", "i02a"}},
    {"pairs", "i{#i2}{a|b}", "p{#i2}{a|b}", "[1 2]", "2", 0, {"i01a", "i01b", "i02a", "i02b"},
     {"p01a", "p01b", "p02a", "p02b"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ImgPreProcSequence, testing::ValuesIn(kSeq),
                         [](const testing::TestParamInfo<SeqCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- checks

struct CheckCase {
  const char *name;
  std::function<void(Job &)> edit;
  int code;
  // What the check found, in brackets after the code's text ({in} = the
  // input folder); empty when the code's text is the whole message.
  std::string found;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class ImgPreProcCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ImgPreProcCheck, RefusedWithItsCodeAndTextWritingNothing) {
  Campaign cp;
  for (const char *f : {"img01a", "img01b", "img02a", "img02b"}) writeImg(cp.in + f + ".tif", 24, 16, rampPix);
  Job j = cp.job();
  GetParam().edit(j);
  char msg[MAX_CHAR] = "";
  const std::string cfg = cp.d + "job.cfg";
  EXPECT_EQ(GetParam().code, j.run(cfg, msg));
  char want[MAX_CHAR] = "";
  if (GetParam().code <= -500 && GetParam().code >= -700) {
    errImgPreProc(want, GetParam().code, cfg.c_str());
    std::string w = want;
    if (!GetParam().found.empty()) {
      std::string found = GetParam().found;
      const size_t at = found.find("{in}");
      if (at != std::string::npos) found.replace(at, 4, cp.in);
      w = w.substr(0, w.find_last_not_of(' ') + 1) + " (" + found + ")";
    }
    EXPECT_EQ(w, std::string(msg));
  } else {
    EXPECT_NE(0u, strlen(msg));
  }
  for (const char *f : {"o01a", "o01b", "o02a", "o02b"})
    EXPECT_FALSE(exists(cp.out + f + ".tif")) << f;
}

const CheckCase kChecks[] = {
    {"barOutsideBrackets", [](Job &j) { j.inRoot = "|x{#i2}"; }, -501},
    {"outputRootOneExposureOfAPair", [](Job &j) { j.outRoot = "o{#i2}{a|}"; }, -502},
    {"bothInFileNeedsNamingMode0", [](Job &j) { j.inRoot = "img{#i2}"; j.v = "-8"; j.naming = "1"; }, -503},
    {"bothInFileWithPairRoot", [](Job &j) { j.v = "8"; }, -504},
    {"inputBrackets", [](Job &j) { j.inRoot = "img{#i2"; }, -505},
    {"outputBrackets", [](Job &j) { j.outRoot = "o{#i2}{a|b"; }, -506},
    {"halfWidth", [](Job &j) { j.op = "1"; j.extra = {"3, n", "100, K", "0.2, l", "21, s", "1, f", "0, b", "0, boxes"}; }, -601},
    {"boxPastTheWindow", [](Job &j) { j.op = "1"; j.p0 = "[0 0]"; j.p1 = "[10 10]";
       j.extra = {"3, n", "100, K", "0.2, l", "2, s", "1, f", "0, b", "1, boxes", "[0 0 10 5], box"}; }, -602},
    {"nineBoxes", [](Job &j) { j.op = "1"; j.extra = {"3, n", "100, K", "0.2, l", "2, s", "1, f", "0, b", "9, boxes"}; }, -603},
    {"noPasses", [](Job &j) { j.op = "1"; j.extra = {"0, n", "100, K", "0.2, l", "2, s", "1, f", "0, b", "0, boxes"}; }, -605},
    // Refused at the line of nIt (15), before any box table is sized.
    {"passesAboveTheBound", [](Job &j) { j.op = "1"; j.extra = {"100001, n", "100, K", "0.2, l", "2, s", "1, f", "0, b", "1, boxes", "[0 0 2 2]"}; }, -15},
    // The images are 16 x 24 (width x height).
    {"windowOutsideTheImages", [](Job &j) { j.p0 = "[10 0]"; j.p1 = "[30 8]"; }, -604,
     "the window of 8 x 20 pixels from row 10, column 0 does not fit in the input: {in}img01a.tif is 16 x 24 "
     "pixels (width x height)"},
    {"windowAndItsSecondFrameOutsideTheImages",
     [](Job &j) { j.inRoot = "img{#i2}a{|}"; j.outRoot = "o{#i2}_{a|b}"; j.v = "13"; j.p0 = "[0 0]"; j.p1 = "[12 16]"; },
     -604,
     "the window of 16 x 12 pixels from row 0, column 0, with its second frame 13 rows lower, does not fit in the "
     "input: {in}img01a.tif is 16 x 24 pixels (width x height)"},
    {"wholeImageFramesDoNotFit", [](Job &j) { j.inRoot = "img{#i2}a{|}"; j.outRoot = "o{#i2}_{a|b}"; j.v = "13"; }, -604,
     "the input {in}img01a.tif is 16 x 24 pixels (width x height): two frames of 13 rows, one below the other, need "
     "26 rows"},
    {"windowBelowTheDiffusionsHalfWidth",
     [](Job &j) { j.op = "1"; j.p0 = "[0 0]"; j.p1 = "[3 10]"; j.extra = {"3, n", "100, K", "0.2, l", "4, s", "1, f", "0, b", "0, boxes"}; },
     -604, "the window of 10 x 3 pixels (width x height) has a side below the diffusion's half width semiLen = 4"},
    {"outDirNotWritable", [](Job &j) { j.outDir = j.outDir + "missing/"; }, -4013},
};

INSTANTIATE_TEST_SUITE_P(Table, ImgPreProcCheck, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- reader

TEST(ImgPreProcReader, LinesValuesAndCodes) {
  Campaign cp;
  const std::string cfg = cp.d + "r.cfg";
  ImgPreProc r;
  auto read = [&](const std::string &text) {
    writeText(cfg, text);
    deallocImgPreProc(&r);
    initImgPreProc(&r);
    return leggiCfgImgPreProc(cfg.c_str(), &r);
  };
  initImgPreProc(&r);
  Job j = cp.job();
  j.op = "1";
  j.extra = {"5, nIt", "% comment", "80.5, K", "0.2, lam", "2, s", "1, f", "1, bc", "2, boxes",
             "[1 2 3 4 99], box 1", "[0 0 5], box 2"};
  // Box line with three values: minus its line, tag and comment counted
  // (tag 1, values 2..14, then nIt 15, comment 16, ..., first box 23, second 24).
  EXPECT_EQ(-24, read(j.text()));
  j.extra.back() = "[0 0 5 6], box 2";
  ASSERT_EQ(0, read(j.text()));
  EXPECT_EQ(5, r.diffPar.nIt);
  EXPECT_DOUBLE_EQ(80.5, r.diffPar.K);
  EXPECT_EQ(2, r.diffPar.numBoxes);
  EXPECT_EQ(4, r.diffPar.indBoxes[0][3]);
  EXPECT_EQ(0, r.winH);  // [0 0] / [0 0]: whole images
  // nIt up to its bound; above it refused at its line (15).
  for (const auto &[text, code] : std::vector<std::pair<std::string, int>>{
           {"100000", 0}, {"100001", -15}, {"2147483647", -15}, {"2147483648", -15}}) {
    j.extra[0] = text + ", nIt";
    EXPECT_EQ(code, read(j.text())) << text;
    if (!code) {
      EXPECT_EQ(100000, r.diffPar.nIt);
    }
  }
  // Threshold: one line, its integer part; out of range refused.
  j.op = "2";
  j.extra = {"100.7, threshold"};
  ASSERT_EQ(0, read(j.text()));
  EXPECT_EQ(100, r.threshold);
  j.extra = {"70000, threshold"};
  EXPECT_EQ(-15, read(j.text()));
  j.extra = {"-1, threshold"};
  EXPECT_EQ(-15, read(j.text()));
  // Cameras as a vector or one number.
  j.op = "0";
  j.extra.clear();
  j.cams = "[3 5 9]";
  ASSERT_EQ(0, read(j.text()));
  ASSERT_EQ(3, r.nCams);
  EXPECT_EQ(9, r.cams[2]);
  j.cams = "4";
  ASSERT_EQ(0, read(j.text()));
  ASSERT_EQ(1, r.nCams);
  EXPECT_EQ(4, r.cams[0]);
  j.cams = "[]";
  EXPECT_EQ(-7, read(j.text()));
  j.cams = "[1]";
  // Windows: a range of the wrong length, negative starts, ends before starts.
  j.range = "[1 2 3]";
  EXPECT_EQ(-5, read(j.text()));
  j.range = "[1 2]";
  j.p0 = "[-1 0]";
  EXPECT_EQ(-8, read(j.text()));
  j.p0 = "[5 5]";
  j.p1 = "[4 9]";
  EXPECT_EQ(-9, read(j.text()));
  j.p1 = "[15 25]";
  ASSERT_EQ(0, read(j.text()));
  EXPECT_EQ(10, r.winH);
  EXPECT_EQ(20, r.winW);
  // A root without an image number over more than one number: its line
  // (comments counted); over one number, or a reversed range, it reads.
  j.inRoot = "fixed{a|b}";
  EXPECT_EQ(-2, read(j.text()));
  EXPECT_EQ(-3, read("%IMPR001\n% a comment\n" + j.text().substr(9)));
  j.range = "[4 4]";
  EXPECT_EQ(0, read(j.text()));
  j.range = "[4 3]";
  EXPECT_EQ(0, read(j.text()));
  j.inRoot = "fixed{#i}{a|b}";
  j.range = "[1 2]";
  EXPECT_EQ(0, read(j.text()));
  // Missing file, wrong tag, a file that ends early.
  EXPECT_EQ(-1000, leggiCfgImgPreProc((cp.d + "none.cfg").c_str(), &r));
  EXPECT_EQ(-2000, read("%IMPR002\n"));
  EXPECT_EQ(-4, read("%IMPR001\nroot, r\n.tif, e\n"));
  deallocImgPreProc(&r);
}

// A refused line of the diffusion's values is named by its number; the
// bound of nIt is added only when nIt passed it, not when nIt is at the bound
// and a later line is wrong.
TEST(ImgPreProcReader, NItBoundNamedOnlyWhenPassed) {
  struct Case {
    const char *name, *nIt, *K;
    int line;
    bool bound;
  } cases[] = {
      {"aboveTheBound", "100001", "150", 15, true},
      {"atTheBoundWithAWrongK", "100000", "abc", 16, false},
      {"belowTheBoundWithAWrongK", "3", "abc", 16, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    Job j = cp.job();
    j.op = "1";
    j.extra = {std::string(c.nIt) + ", nIt", std::string(c.K) + ", K", "0.2, lam", "1, semiLen", "1, square",
               "0, mirror", "0, boxes"};
    const std::string cfg = cp.d + "job.cfg";
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(-c.line, j.run(cfg, msg));
    const std::string m = msg, head = "Error reading line " + std::to_string(c.line) + " of cfg file " + cfg;
    if (c.bound) {
      EXPECT_EQ(head + ": nIt is " + c.nIt + ", above the limit of 100000 passes", m);
    } else {
      EXPECT_EQ(0u, m.find(head)) << m;
      EXPECT_EQ(std::string::npos, m.find("nIt")) << m;
    }
  }
}

// v's size is the second frame's row offset: the most negative int has none
// (negating it overflows) and is refused at its line, named with its value;
// the next one up is read and reaches the checks (here: both frames in one
// file under a "{a|b}" root, -504).
TEST(ImgPreProcReader, MostNegativeVIsRefusedAtItsLine) {
  struct Case {
    const char *v;
    int code;
  } cases[] = {{"-2147483648", -7}, {"-2147483647", IMGPRE_ERR_NOT_TR}, {"2147483647", IMGPRE_ERR_NOT_TR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.v);
    Campaign cp;
    Job j = cp.job();
    j.v = std::string("% the frame code follows\n") + c.v;
    const std::string cfg = cp.d + "job.cfg";
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(c.code, j.run(cfg, msg));
    if (c.code == -7) {
      EXPECT_EQ("Error reading line 7 of cfg file " + cfg +
                    ": v is -2147483648, whose size (the rows from the first frame to the second) is "
                    "above the limit of 2147483647",
                std::string(msg));
    } else {
      char want[MAX_CHAR];
      errImgPreProc(want, c.code, cfg.c_str());
      EXPECT_STREQ(want, msg);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  }
}

// ---------------------------------------------------------------- variants

TEST(ImgPreProcVariants, ThresholdKeepsItsIntegerPartAndClearsBelow) {
  Campaign cp;
  writeImg(cp.in + "img01a.tif", 4, 4, [](int i, int j) { return 98 + i * 4 + j; });  // 98..113
  Job j = cp.job();
  j.inRoot = "img{#i2}{a|}";
  j.outRoot = "o{#i2}";
  j.range = "[1 1]";
  j.op = "2";
  j.extra = {"100.7, threshold"};
  char msg[MAX_CHAR] = "";
  ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  Img o;
  ASSERT_TRUE(readImg(cp.out + "o01.tif", o));
  for (int k = 0; k < 16; k++) EXPECT_EQ(98 + k <= 99 ? 0 : 98 + k, o.pix[k]) << k;
}

TEST(ImgPreProcVariants, BothFramesInOneFile) {
  Campaign cp;
  // 512-row files holding two frames; v = -256 with a minimum image.
  writeImg(cp.in + "f01.tif", 512, 8, [](int i, int j) { return 1000 + i * 3 + j; });
  writeImg(cp.in + "f.tif", 512, 8, [](int i, int) { return i < 256 ? 10 : 500; });
  Job j = cp.job();
  j.inRoot = "f{#i2}";
  j.outRoot = "o{#i2}_{a|b}";
  j.range = "[1 1]";
  j.v = "-256";
  char msg[MAX_CHAR] = "";
  ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  Img a, b;
  ASSERT_TRUE(readImg(cp.out + "o01_a.tif", a));
  ASSERT_TRUE(readImg(cp.out + "o01_b.tif", b));
  ASSERT_EQ(256, a.h);  // a whole-image window is one frame high
  ASSERT_EQ(256, b.h);
  ASSERT_EQ(8, b.w);
  for (int i = 0; i < 256; i += 51)
    for (int q = 0; q < 8; q += 3) {
      EXPECT_EQ(1000 + i * 3 + q - 10, a.at(i, q));
      // Second frame: 256 rows lower, less the minimum's rows at that place.
      EXPECT_EQ(1000 + (i + 256) * 3 + q - 500, b.at(i, q));
    }
  // A window: frame 2 starts |v| rows below the window's first row.
  Campaign cp2;
  writeImg(cp2.in + "f01.tif", 32, 6, [](int i, int j) { return i * 10 + j; });
  Job k = cp2.job();
  k.inRoot = "f{#i2}";
  k.outRoot = "o{#i2}_{a|b}";
  k.range = "[1 1]";
  k.v = "8";
  k.p0 = "[2 1]";
  k.p1 = "[6 5]";
  ASSERT_EQ(0, k.run(cp2.d + "job.cfg", msg)) << msg;
  ASSERT_TRUE(readImg(cp2.out + "o01_b.tif", b));
  ASSERT_EQ(4, b.h);
  EXPECT_EQ((2 + 8) * 10 + 1, b.at(0, 0));
}

// Both frames in one file (v = -24: frame A rows 0..23, frame B rows 24..47)
// with the minimum image of the same layout: each frame takes the minimum at
// its own place of the file, whatever the window, the minimum's sample type
// and the operation that follows. Data and minimum differ in every pixel and
// between the frames, so a frame given the other frame's rows, no minimum or
// a shifted one, shows.
struct OneFileCase {
  const char *name;
  bool window;        // an offset window instead of the whole frame
  bool floatMinimum;  // the minimum saved as float32 counts with fractions
  int op;             // 0 none, 1 diffusion, 2 threshold
};
void PrintTo(const OneFileCase &c, std::ostream *os) { *os << c.name; }

class ImgPreProcOneFile : public testing::TestWithParam<OneFileCase> {};

int oneFileData(int i, int j) { return 2000 + 37 * i + 5 * j + 90 * ((i * 13 + j * 7) % 11); }
// The float minimum: counts with a fraction of 0.3 or 0.7 (reads rounded).
double oneFileMin(int i, int j) { return 200 + 11 * i + 3 * j + (i * j) % 7 + ((i + j) % 2 ? 0.3 : 0.7); }

TEST_P(ImgPreProcOneFile, EachFrameTakesTheMinimumAtItsOwnPlace) {
  const OneFileCase &c = GetParam();
  const int H = 48, W = 20, v = 24;
  Campaign cp;
  mkdir((cp.in + "raw").c_str(), 0755);
  writeImg(cp.in + "raw/run0001.tif", H, W, oneFileData);
  if (c.floatMinimum) {
    std::string px;
    for (int i = 0; i < H; i++)
      for (int j = 0; j < W; j++) {
        const float f = (float)oneFileMin(i, j);
        px.append(reinterpret_cast<const char *>(&f), sizeof f);
      }
    ASSERT_TRUE(tifftest::WriteVariant(cp.in + "raw/run.tif",
                                       tifftest::Variant{"float32", tifftest::kMB, 1, 32, tifftest::kF,
                                                         COMPRESSION_NONE},
                                       W, H, px));
  } else {
    writeImg(cp.in + "raw/run.tif", H, W, [](int i, int j) { return (int)std::lround(oneFileMin(i, j)); });
  }
  const int r0 = c.window ? 3 : 0, c0 = c.window ? 2 : 0;
  const int wh = c.window ? 17 : v, ww = c.window ? 15 : W;
  Job j = cp.job();
  j.inRoot = "raw/run{#i4}";
  j.outRoot = "run{#i4}{a|b}";
  j.range = "[1 1]";
  j.v = "-24";
  if (c.window) {
    j.p0 = "[3 2]";
    j.p1 = "[20 17]";
  }
  j.op = std::to_string(c.op);
  const int nIt = 3, semi = 1;
  const double K = 120, lam = 0.2;
  const long thr = 2600;  // the differences span about 1800..3900
  if (c.op == 1) j.extra = {"3, nIt", "120, K", "0.2, lam", "1, semiLen", "1, square", "0, mirror", "0, boxes"};
  if (c.op == 2) j.extra = {"2600, threshold"};
  char msg[MAX_CHAR] = "";
  ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  for (int e = 0; e < 2; e++) {
    SCOPED_TRACE(e ? "frame B" : "frame A");
    const int first = r0 + e * v;  // frame B is cut |v| rows lower, as is its minimum
    RefImg cut(wh, ww);
    for (int i = 0; i < wh; i++)
      for (int q = 0; q < ww; q++)
        cut.at(i, q) = std::max<long>(0, oneFileData(first + i, c0 + q) -
                                             std::lround(oneFileMin(first + i, c0 + q)));
    const RefImg d = c.op == 1 ? RefDiffuse(cut, nIt - 1, semi, true, false, lam, K) : cut;
    Img got;
    ASSERT_TRUE(readImg(cp.out + (e ? "run0001b.tif" : "run0001a.tif"), got));
    ASSERT_EQ(wh, got.h);
    ASSERT_EQ(ww, got.w);
    for (int i = 0; i < wh; i++)
      for (int q = 0; q < ww; q++) {
        long want = (long)cut.at(i, q);
        if (c.op == 1) want = std::labs(want - (long)std::floor(d.at(i, q) + 0.5));
        if (c.op == 2 && want < thr) want = 0;
        if (c.op == 1 && std::fabs(d.at(i, q) - std::floor(d.at(i, q)) - 0.5) < 1e-9)
          ASSERT_LE(std::labs(want - got.at(i, q)), 1) << i << "," << q;
        else
          ASSERT_EQ(want, got.at(i, q)) << i << "," << q;
      }
  }
}

const OneFileCase kOneFile[] = {
    {"WholeFrames_Uint16Minimum", false, false, 0},
    {"OffsetWindow_Uint16Minimum", true, false, 0},
    {"WholeFrames_Float32Minimum", false, true, 0},
    {"OffsetWindow_Float32Minimum", true, true, 0},
    {"OffsetWindow_Uint16Minimum_Diffusion", true, false, 1},
    {"OffsetWindow_Float32Minimum_Threshold", true, true, 2},
};
INSTANTIATE_TEST_SUITE_P(Table, ImgPreProcOneFile, testing::ValuesIn(kOneFile),
                         [](const testing::TestParamInfo<OneFileCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- failures that lose nothing

TEST(ImgPreProcFailures, MissingImagesAreSkippedAndNotCounted) {
  Campaign cp;
  for (const char *f : {"img01a", "img01b", "img03a"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
  writeText(cp.in + "img03b.tif", "not an image");
  Job j = cp.job();
  j.range = "[1 3]";
  const std::string gen = cp.d + "g.log", prove = cp.d + "p.log";
  ASSERT_EQ(0, InitGestErr(gen.c_str(), prove.c_str(), ""));
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  EndGestErr();
  const std::string log = bytes(prove);
  EXPECT_NE(std::string::npos, log.find("Written 3 in"));
  EXPECT_NE(std::string::npos, log.find("reading img:" + cp.in + "img02a.tif"));
  EXPECT_NE(std::string::npos, log.find("reading img:" + cp.in + "img03b.tif"));
  for (const char *f : {"o01a", "o01b", "o03a"}) EXPECT_TRUE(exists(cp.out + f + ".tif")) << f;
  EXPECT_FALSE(exists(cp.out + "o03b.tif"));
}

// Each input that does not read is reported with its reason on the console
// and in the trial log, through the dispatcher: an image of another size
// than the job's (both sizes named), a folder, an empty file, a missing
// file, a name without an extension. With images that read, the job goes on
// and writes them; with none, it fails and still lists every input tried.
TEST(ImgPreProcFailures, EachInputRefusedIsReportedWithItsReason) {
  const std::string gone = std::string("(cannot be opened: ") + std::strerror(ENOENT) + ")";
  struct Case {
    const char *name;
    std::function<void(Job &, const Campaign &)> prepare;
    int failed;                       // the batch's count of failed jobs
    std::vector<std::string> lines;  // each on the console and in the trial log ("%i" in/)
    int written = 2;                 // images written when the job succeeds
  } cases[] = {
      {"someRead",
       [](Job &j, const Campaign &c) {
         j.range = "[1 3]";
         writeImg(c.in + "img01a.tif", 20, 12, rampPix);
         writeImg(c.in + "img01b.tif", 20, 12, rampPix);
         writeImg(c.in + "img02a.tif", 16, 10, rampPix);
         mkdir((c.in + "img02b.tif").c_str(), 0755);
         writeText(c.in + "img03a.tif", "");
       },
       0,
       {"Error (-20) reading img:%iimg02a.tif (the image is 10 x 16 pixels, the job's other images "
        "12 x 20: every image of a job must have one size)",
        "Error (-3) reading img:%iimg02b.tif (is a folder, not a file)",
        "Error (-3) reading img:%iimg03a.tif (TIFF: the file is empty)",
        "Error (-3) reading img:%iimg03b.tif " + gone}},
      {"noneRead",
       [](Job &j, const Campaign &c) {
         mkdir((c.in + "img01b.tif").c_str(), 0755);
         writeText(c.in + "img02a.tif", "");
       },
       1,
       {"Error (-3) reading img:%iimg01a.tif " + gone,
        "Error (-3) reading img:%iimg01b.tif (is a folder, not a file)",
        "Error (-3) reading img:%iimg02a.tif (TIFF: the file is empty)",
        "Error (-3) reading img:%iimg02b.tif " + gone}},
      // Number 1 is probed for the first image before the job's loop visits
      // it again: its inputs are reported once all the same.
      {"firstNumberFails",
       [](Job &j, const Campaign &c) {
         writeText(c.in + "img01b.tif", "");
         writeImg(c.in + "img02a.tif", 20, 12, rampPix);
         writeImg(c.in + "img02b.tif", 20, 12, rampPix);
       },
       0,
       {"Error (-3) reading img:%iimg01a.tif " + gone,
        "Error (-3) reading img:%iimg01b.tif (TIFF: the file is empty)"}},
      // Number 1's exposure a reads and fixes the window there: the job's
      // loop, not the search, reads its exposure b, the empty file, and
      // must report it.
      {"firstNumbersSecondExposureEmpty",
       [](Job &, const Campaign &c) {
         writeImg(c.in + "img01a.tif", 20, 12, rampPix);
         writeText(c.in + "img01b.tif", "");
         writeImg(c.in + "img02a.tif", 20, 12, rampPix);
         writeImg(c.in + "img02b.tif", 20, 12, rampPix);
       },
       0,
       {"Error (-3) reading img:%iimg01b.tif (TIFF: the file is empty)"},
       3},
      {"noExtension",
       [](Job &j, const Campaign &c) {
         j.inExt = "";
         writeImg(c.in + "img01a.tif", 20, 12, rampPix);
         std::filesystem::rename(c.in + "img01a.tif", c.in + "img01a");
       },
       1,
       {"Error (-22) reading img:%iimg01a (the file name has no extension)",
        "Error (-22) reading img:%iimg02b (the file name has no extension)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    Job j = cp.job();
    c.prepare(j, cp);
    writeText(cp.d + "job.cfg", j.text());
    writeText(cp.d + "main.cfg", "%SP00001\n1, jobs\n" + cp.d + "job.cfg, pre-processing\n");
    TempDir logs("imgprelogs");
    const BatchRun b = RunBatch(cp.d + "main.cfg", logs.path());
    EXPECT_EQ(c.failed, b.result);
    for (std::string line : c.lines) {
      line.replace(line.find("%i"), 2, cp.in);
      EXPECT_NE(std::string::npos, b.screen.find(line)) << line << "\n" << b.screen;
      // Once: the search for the first image and the job's loop read the
      // same inputs.
      const size_t at = b.proveLog.find(line);
      EXPECT_NE(std::string::npos, at) << line << "\n" << b.proveLog;
      EXPECT_EQ(std::string::npos, b.proveLog.find(line, at + 1)) << line << "\n" << b.proveLog;
    }
    if (c.failed) {
      // The job's own message names the first; the general log holds it.
      const std::string first = c.lines[0].substr(0, c.lines[0].find(" (", c.lines[0].find("img:")));
      EXPECT_NE(std::string::npos,
                b.genLog.find("No result written: 2 image numbers tried; first cause (number 1): " +
                              std::string(first).replace(first.find("%i"), 2, cp.in)))
          << b.genLog;
    } else {
      EXPECT_NE(std::string::npos, b.proveLog.find("Written " + std::to_string(c.written) + " in"))
          << b.proveLog;
    }
  }
}

// A number with no image at all (17) is reported in a range that the images
// fill and in a short range beyond them; over a wide range only the numbers
// the folder's names spell are visited, and no name spells 17. Either way
// every image present is written.
TEST(ImgPreProcFailures, NumbersWithoutImagesInDenseAndSparseRanges) {
  Campaign cp;
  for (int n = 1; n <= 30; n++)
    for (const char *e : {"a", "b"}) {
      char name[32];
      snprintf(name, sizeof name, "img%02d%s.tif", n, e);
      if (n != 17) writeImg(cp.in + name, 8, 6, rampPix);
    }
  // [1 200] is visited whole although few of its numbers are spelled: a
  // run of up to a thousand numbers is always taken whole.
  for (const char *range : {"[1 30]", "[1 200]", "[1 2147483647]"}) {
    SCOPED_TRACE(range);
    Job j = cp.job();
    j.range = range;
    const std::string prove = cp.d + "p" + std::string(range + 3, strlen(range) - 4) + ".log";
    ASSERT_EQ(0, InitGestErr((cp.d + "g.log").c_str(), prove.c_str(), ""));
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
    EndGestErr();
    const std::string log = bytes(prove);
    EXPECT_NE(std::string::npos, log.find("Written 58 in")) << log;
    const bool dense = std::string(range) != "[1 2147483647]";
    EXPECT_EQ(dense, log.find("reading img:" + cp.in + "img17a.tif") != std::string::npos) << log;
  }
}

// A range in which no input image reads writes nothing: -510 with the count
// of numbers tried and, as the first cause, the first input of the lowest
// number and the reader's code (or, when no input name fits a path, the
// template and the naming code), never "Written 0". The search looks only at
// numbers that can name an existing file, so the widest range answers at
// once.
TEST(ImgPreProcFailures, NoInputImageAtAllIsAnError) {
  Campaign cp;
  writeImg(cp.in + "other01a.tif", 20, 12, rampPix);  // digits of another root
  writeText(cp.in + "img02a.tif", "not an image");
  struct Case {
    const char *name;
    std::function<void(Job &)> edit;
    std::string first;  // in msg after "reading img:"
    std::string tried = "";  // "<count> image numbers tried; first cause (number <n>)"
  } cases[] = {
      {"shortRange", [](Job &j) { j.range = "[1 3]"; }, "img01a.tif", "3 image numbers tried; first cause (number 1)"},
      // The first four numbers and those the folder's names spell.
      {"widestRange", [](Job &j) { j.range = "[1 2147483647]"; }, "img01a.tif",
       "4 image numbers tried; first cause (number 1)"},
      {"negativeNumbers", [](Job &j) { j.range = "[-2147483647 5]"; }, "imga.tif",
       "(number -2147483647)"},
      {"onlyUnreadable", [](Job &j) { j.range = "[2 2]"; }, "img02a.tif", "1 image numbers tried; first cause (number 2)"},
      {"minimumImagesOnly",
       [&](Job &j) {
         j.v = "-2";
         j.range = "[7 1000000000]";
         writeImg(cp.in + "imga.tif", 20, 12, rampPix);
         writeImg(cp.in + "imgb.tif", 20, 12, rampPix);
       },
       "img07a.tif"},
      {"subfolderTemplate", [](Job &j) { j.inRoot = "sub/img{#i2}{a|b}"; }, "sub/img01a.tif"},
      {"namesTooLong",
       [&](Job &j) {
         // A folder of over 900 characters that exists, in four levels.
         j.inDir = cp.d;
         for (int k = 0; k < 4; k++) {
           j.inDir += std::string(230, 'd') + "/";
           mkdir(j.inDir.c_str(), 0755);
         }
         j.inRoot = "img{#i2}" + std::string(100, 'x') + "{a|b}";
       },
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Job j = cp.job();
    c.edit(j);
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(-510, j.run(cp.d + "job.cfg", msg));
    const std::string m = msg;
    EXPECT_EQ(0u, m.find("No result written: ")) << m;
    EXPECT_NE(std::string::npos, m.find(c.tried)) << m;
    if (c.first.empty()) {
      EXPECT_NE(std::string::npos, m.find("): Error (-42) reading img:" + cp.d + "ddd")) << m;
    } else {
      EXPECT_NE(std::string::npos, m.find("): Error (-3) reading img:" + cp.in + c.first)) << m;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cp.out)) << m;
  }
}

// What the image reader itself says of path: its code and reason, as the
// job's text of an input that does not read starts.
std::string readerCause(const std::string &path) {
  std::vector<char> p(path.begin(), path.end());
  p.push_back('\0');
  uint16_t **m = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImguShortPreallocated(p.data(), &m, &w, &h);
  handmade_aligned_free(m);
  EXPECT_EQ(-3, rc) << path;
  const char *why = ImgRefusalDetail(path.c_str());
  EXPECT_NE(nullptr, why) << path;
  return "Error (" + std::to_string(rc) + ") reading img:" + path + (why ? std::string(" (") + why + ")" : "");
}

// The first cause of a job that writes nothing says what kind of input or
// output failed, and only that: a camera sequence is named as one (by its
// extension, in any case, and its content), a cut sequence or a sequence
// under another extension gets the reader's own reason, and a template
// without a group is named, input or output, with the naming text. The
// trial log holds each input's line.
TEST(ImgPreProcFailures, FirstCauseNamesTheKindOfInputOrOutput) {
  const seqfile::SeqSpec spec;
  const seqfile::Bytes seq = seqfile::buildSeq(spec);
  const std::string whole(seq.begin(), seq.end());
  // Cut inside its directory: no longer a sequence the reader knows.
  const std::string cut = whole.substr(0, seqfile::kDirOffset + 30);
  const std::string sequence =
      " (a camera sequence: this job reads one image a file; the frames of a sequence are read by the 2D "
      "PIV, stereo and disparity jobs)";
  struct Case {
    const char *name, *file, *inRoot, *inExt;
    std::string bytes;  // of in/file; empty: an image 20 x 12
    const char *outRoot;
    int code;
    // The cause ("%i" in/, "%o" out/); empty: the reader's own text of in/file.
    std::string cause;
  } cases[] = {
      {"sequence", "cam01a.seq", "cam{#i2}{a|}", ".seq", whole, "o{#i2}", -510,
       "Error (-3) reading img:%icam01a.seq" + sequence},
      {"sequenceUpperCase", "cam01a.SEQ", "cam{#i2}{a|}", ".SEQ", whole, "o{#i2}", -510,
       "Error (-3) reading img:%icam01a.SEQ" + sequence},
      {"cutSequence", "cam01a.seq", "cam{#i2}{a|}", ".seq", cut, "o{#i2}",
       -510, ""},
      {"sequenceUnderAnotherExtension", "cam01a.dat", "cam{#i2}{a|}", ".dat", whole, "o{#i2}", -510, ""},
      {"inputTemplateWithoutAGroup", "img.tif", "img", ".tif", "", "o{#i2}", -510,
       "Error (-1) reading img:%iimg.tif (the template img: No curly bracket found)"},
      {"outputTemplateWithoutAGroup", "img01a.tif", "img{#i2}{a|}", ".tif", "", "o", -511,
       "Error (-1) writing img:%oo.tif (the template o: No curly bracket found)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    const std::string file = cp.in + c.file;
    if (c.bytes.empty())
      writeImg(file, 20, 12, rampPix);
    else
      ASSERT_TRUE(WriteWholeFile(file, c.bytes));
    Job j = cp.job();
    j.inRoot = c.inRoot;
    j.inExt = c.inExt;
    j.outRoot = c.outRoot;
    j.range = "[1 1]";
    std::string cause = c.cause.empty() ? readerCause(file) : c.cause;
    for (const char *mark : {"%i", "%o"}) {
      const size_t at = cause.find(mark);
      if (at != std::string::npos) cause.replace(at, 2, mark[1] == 'i' ? cp.in : cp.out);
    }
    const std::string prove = cp.d + "p.log";
    ASSERT_EQ(0, InitGestErr((cp.d + "g.log").c_str(), prove.c_str(), ""));
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(c.code, j.run(cp.d + "job.cfg", msg));
    EndGestErr();
    EXPECT_EQ("No result written: 1 image numbers tried; first cause (number 1): " + cause, std::string(msg));
    const std::string log = bytes(prove);
    if (c.code == -510) {
      EXPECT_NE(std::string::npos, log.find(cause + "\n")) << log;
    } else {
      EXPECT_NE(std::string::npos,
                log.find("Critical error composing the output image root: img=1 esp=0 cam=1 flag=-1  Root o:\n"
                         "      No curly bracket found"))
          << log;
    }
    EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  }
}

// The search for the first image skips only numbers no file can carry: an
// image far into the range, a root without a number, negative numbers (no
// number printed) and a root in a subfolder are all found and written.
TEST(ImgPreProcFailures, FirstImageIsFoundWhereverItIs) {
  struct Case {
    const char *name, *inRoot, *range;
    std::vector<std::string> inputs, outputs;  // in in/ and out/, ".tif" added
    const char *cams = "[1]", *outRoot = "o{#i2}{a|b}";
  } cases[] = {
      {"farIntoTheRange", "img{#i2}{a|b}", "[1 5000]", {"img4321a", "img4321b", "x0001a"},
       {"o4321a", "o4321b"}},
      {"paddedBeyondTheNumber", "img{#i6}{a|b}", "[10 99]", {"img000012a", "img000012b"},
       {"o12a", "o12b"}},
      {"noNumberInTheRoot", "fixed{a|b}", "[4 4]", {"fixeda", "fixedb"}, {"o04a", "o04b"}},
      {"negativeNumber", "img{#i2}{a|b}", "[-5 -5]", {"imga", "imgb"}, {"oa", "ob"}},
      {"evenFramesOnly", "run{#i4}{||}", "[97 100]", {"run0100"}, {"o100b"}},
      {"subfolder", "sub/img{#i2}{a|b}", "[1 30]", {"sub/img27a", "sub/img27b"}, {"o27a", "o27b"}},
      // Over every positive number: the folders the template names are
      // listed, not the numbers tried.
      {"subfolderWidestRange", "sub/img{#i2}{a|b}", "[1 2147483647]",
       {"sub/img1999999999a", "sub/img1999999999b", "img5a", "img5b"}, {"o1999999999a", "o1999999999b"}},
      {"numberInTheFolderName", "{#i4}/img{a|b}", "[1 2147483647]",
       {"0042/imga", "0042/imgb", "0043/other", "sub/img44a"}, {"o42a", "o42b"}},
      {"cameraFolders", "cam{#c}/img{#i2}{a|b}", "[1 2147483647]",
       {"cam2/img77a", "cam2/img77b", "cam1/img78b"}, {"c2_77a", "c2_77b", "c1_78b"}, "[1 2]",
       "c{#c}_{#i2}{a|b}"},
      {"exposureFolders", "{a|b}/img{#i2}", "[1 2147483647]", {"a/img64", "b/img65"}, {"o64a", "o65b"}},
      {"negativeNumberOneExposure", "img{#i2}{a|b}", "[-9 -9]", {"imga"}, {"oa"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    for (const auto &f : c.inputs) {
      const size_t slash = f.find('/');
      if (slash != std::string::npos) mkdir((cp.in + f.substr(0, slash)).c_str(), 0755);
      writeImg(cp.in + f + ".tif", 20, 12, rampPix);
    }
    mkdir((cp.in + "sub").c_str(), 0755);
    Job j = cp.job();
    j.inRoot = c.inRoot;
    j.range = c.range;
    j.cams = c.cams;
    j.outRoot = c.outRoot;
    char msg[MAX_CHAR] = "";
    ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(cp.out))
      found.push_back(e.path().stem().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> want = c.outputs;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, found);
  }
}

// An input folder that cannot be opened is named at once, before any number
// of the range is tried (and before the minimum images are looked for).
TEST(ImgPreProcFailures, InputFolderThatCannotBeOpenedIsNamed) {
  Campaign cp;
  writeText(cp.d + "plain", "a file, not a folder");
  struct Case {
    const char *name;
    std::string dir, v;
    int err;  // the system's reason, told apart
  } cases[] = {
      {"missing", cp.d + "missing/", "2", ENOENT},
      {"missingWithMinimumImages", cp.d + "missing/", "-2", ENOENT},
      {"aFile", cp.d + "plain/", "2", ENOTDIR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Job j = cp.job();
    j.inDir = c.dir;
    j.v = c.v;
    j.range = "[1 2147483647]";
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(-510, j.run(cp.d + "job.cfg", msg));
    EXPECT_EQ("Error (-16) reading img:" + c.dir + " (cannot be opened: " + std::strerror(c.err) + ")",
              std::string(msg));
    EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  }
}

// No image anywhere the template can lead, over every positive number: the
// answer is -510 with the first input of the run, as for a short range.
TEST(ImgPreProcFailures, NoImageThroughSubfoldersOverTheWidestRange) {
  struct Case {
    const char *name, *inRoot, *cams;
    std::vector<std::string> folders, files;  // made in in/ (files: ".tif" added)
    const char *first;
  } cases[] = {
      {"missingSubfolder", "sub/img{#i2}{a|b}", "[1]", {}, {}, "sub/img01a.tif"},
      {"emptySubfolder", "sub/img{#i2}{a|b}", "[1]", {"sub"}, {}, "sub/img01a.tif"},
      {"subfolderOfOtherNames", "sub/img{#i2}{a|b}", "[1]", {"sub"}, {"sub/run07a", "sub/img08c"},
       "sub/img01a.tif"},
      {"numberedFoldersWithoutTheImage", "{#i4}/img{a|b}", "[1]", {"0003", "0009"}, {"0009/other"},
       "0001/imga.tif"},
      {"cameraFoldersMissing", "cam{#c}/img{#i2}{a|b}", "[1 2]", {"cam1"}, {}, "cam1/img01a.tif"},
      {"parentOfTheFolder", "../in/sub/img{#i2}{a|b}", "[1]", {"sub"}, {}, "../in/sub/img01a.tif"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    for (const auto &f : c.folders) mkdir((cp.in + f).c_str(), 0755);
    for (const auto &f : c.files) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
    Job j = cp.job();
    j.inRoot = c.inRoot;
    j.cams = c.cams;
    j.outRoot = "c{#c}_{#i2}{a|b}";
    j.range = "[1 2147483647]";
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(-510, j.run(cp.d + "job.cfg", msg));
    const std::string m = msg;
    EXPECT_EQ(0u, m.find("No result written: ")) << m;
    EXPECT_NE(std::string::npos, m.find("): Error (-")) << m;
    // The whole path, then only why it could not be opened.
    const std::string tail = " reading img:" + cp.in + c.first + " (cannot be opened: " +
                             std::strerror(ENOENT) + ")";
    EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
    EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  }
}

// ---------------------------------------------------------------- ranges

// First and last image numbers anywhere in the int range: the job runs the
// images present or answers -510, and no count or number overflows (the
// sanitized build stops at the first signed overflow).
struct RangeCase {
  const char *name;
  const char *inRoot, *range;
  int naming;
  std::vector<std::string> inputs;  // in in/, ".tif" added
  int code;
  std::vector<std::string> outputs;  // exactly these in out/, ".tif" added
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class ImgPreProcRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ImgPreProcRange, RunsOrRefusedWithoutOverflow) {
  const RangeCase &c = GetParam();
  Campaign cp;
  for (const auto &f : c.inputs) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
  Job j = cp.job();
  j.inRoot = c.inRoot;
  j.range = c.range;
  j.naming = std::to_string(c.naming);
  j.outRoot = c.naming ? "" : "o{#i2}{a|b}";
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(c.code, j.run(cp.d + "job.cfg", msg)) << msg;
  if (c.code) {
    EXPECT_EQ(0, strncmp(msg, "No result written: ", 19)) << msg;
  }
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::directory_iterator(cp.out)) found.push_back(e.path().stem().string());
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = c.outputs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, found);
}

const RangeCase kRanges[] = {
    {"zero", "img{#i2}{a|b}", "[0 0]", 0, {"img00a", "img00b"}, 0, {"o00a", "o00b"}},
    {"intMax", "img{#i2}{a|b}", "[2147483647 2147483647]", 0, {"img2147483647a", "img2147483647b"}, 0,
     {"o2147483647a", "o2147483647b"}},
    {"minusIntMax", "img{#i2}{a|b}", "[-2147483647 -2147483647]", 0, {"imga", "imgb"}, 0, {"oa", "ob"}},
    {"intMin", "img{#i2}{a|b}", "[-2147483648 -2147483648]", 0, {"imga"}, 0, {"oa"}},
    {"everyInt", "img{#i2}{a|b}", "[-2147483648 2147483647]", 0,
     {"img05a", "img05b", "img2147483647a", "img2147483646b"}, 0,
     {"o05a", "o05b", "o2147483647a", "o2147483646b"}},
    {"everyIntNoImage", "img{#i2}{a|b}", "[-2147483647 2147483647]", 0, {"other7a"}, -510, {}},
    {"spanOver2To30", "img{#i2}{a|b}", "[1 1073741825]", 0, {"img1073741825a", "img1073741824b"}, 0,
     {"o1073741825a", "o1073741824b"}},
    {"negativeSpanOver2To30", "img{#i2}{a|b}", "[-1073741825 -1]", 0, {}, -510, {}},
    {"upToZero", "img{#i2}{a|b}", "[-2147483647 0]", 0, {"img00b"}, 0, {"o00b"}},
    {"reversed", "img{#i2}{a|b}", "[2147483647 -2147483647]", 0, {"img2147483647a"}, -510, {}},
    {"oddFramesToIntMax", "run{#i4}{|}", "[2147483644 2147483647]", 1,
     {"run2147483644", "run2147483645", "run2147483646", "run2147483647"}, 0, {"run2147483645", "run2147483647"}},
    {"evenFramesToIntMax", "run{#i4}{||}", "[2147483643 2147483647]", 1,
     {"run2147483644", "run2147483645", "run2147483646", "run2147483647"}, 0, {"run2147483644", "run2147483646"}},
    // The even number after 2147483647 is not an int: no number to run.
    {"evenFramesFromIntMax", "run{#i4}{||}", "[2147483647 2147483647]", 1, {"run2147483647"}, -510, {}},
    {"oddFramesEveryInt", "run{#i4}{|}", "[-2147483648 2147483647]", 1,
     {"run0001", "run2147483646", "run2147483647"}, 0, {"run0001", "run2147483647"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ImgPreProcRange, testing::ValuesIn(kRanges),
                         [](const testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

TEST(ImgPreProcFailures, MinimumImages) {
  Campaign cp;
  writeImg(cp.in + "img01a.tif", 20, 12, rampPix);
  writeImg(cp.in + "img01b.tif", 20, 12, rampPix);
  writeImg(cp.in + "imga.tif", 20, 12, rampPix);
  writeText(cp.in + "imgb.tif", "broken");
  Job j = cp.job();
  j.range = "[1 1]";
  j.v = "-2";
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(-510, j.run(cp.d + "job.cfg", msg));
  EXPECT_NE(std::string::npos, std::string(msg).find("reading img:" + cp.in + "imgb.tif")) << msg;
  EXPECT_EQ(0, strncmp(msg, "Error (-", 8)) << msg;
  // A data image larger than its minimum image.
  writeImg(cp.in + "imgb.tif", 20, 12, rampPix);
  writeImg(cp.in + "img01a.tif", 24, 12, rampPix);
  EXPECT_EQ(-604, j.run(cp.d + "job.cfg", msg));
  EXPECT_FALSE(exists(cp.out + "o01a.tif"));
  // Equal sizes: the difference is 0 everywhere.
  writeImg(cp.in + "img01a.tif", 20, 12, rampPix);
  ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
  Img o;
  ASSERT_TRUE(readImg(cp.out + "o01a.tif", o));
  for (uint16_t v : o.pix) ASSERT_EQ(0, v);
}

// ---------------------------------------------------------------- outputs over inputs

// One campaign folder: in/ holds numbers 1 to 11 of both exposures
// ("img{#i}{a|b}", no padding) and the minimum images imga, imgb; out/ is
// empty. Each case edits the job and adds files; "$" in an expected name
// stands for the campaign folder.
struct ClashCase {
  const char *name;
  std::function<void(const Campaign &, Job &, std::string &cfg)> setUp;
  int code;
  // -512: output, input. -513: first output, what it holds, second output,
  // what it holds. -514: the output. 0: the files the job adds, all other
  // files unchanged.
  std::vector<std::string> want;
};
void PrintTo(const ClashCase &c, std::ostream *os) { *os << c.name; }

std::string inCampaign(const Campaign &cp, const std::string &t) {
  return !t.empty() && t[0] == '$' ? cp.d + t.substr(1) : t;
}

class ImgPreProcOutputs : public testing::TestWithParam<ClashCase> {};

// A refused job writes nothing: every file, link and folder of the campaign
// stays as it was, byte for byte; the text names the output and the input
// (or the two outputs). A job whose outputs are distinct from its inputs
// runs, even beside them in one folder, and adds exactly its outputs.
TEST_P(ImgPreProcOutputs, RefusedNamingBothOrRunWritingOnlyItsOwnFiles) {
  const ClashCase &c = GetParam();
  Campaign cp;
  for (int n = 1; n <= 11; n++)
    for (const char *e : {"a", "b"}) writeImg(cp.in + "img" + std::to_string(n) + e + ".tif", 20, 12, rampPix);
  for (const char *e : {"a", "b"}) writeImg(cp.in + std::string("img") + e + ".tif", 20, 12, [](int, int) { return 3; });
  Job j = cp.job();
  j.inRoot = "img{#i}{a|b}";
  j.outRoot = "o{#i}{a|b}";
  std::string cfg = "job.cfg";
  c.setUp(cp, j, cfg);
  cfg = cp.d + cfg;
  writeText(cfg, j.text());
  const auto before = FolderEntries(cp.d);
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(c.code, imgPreProc(cfg.c_str(), msg)) << msg;
  const auto after = FolderEntries(cp.d);
  std::vector<std::string> w;
  for (const auto &t : c.want) w.push_back(inCampaign(cp, t));
  if (c.code) {
    char want[MAX_CHAR] = "";
    if (c.code == -512) {
      ASSERT_EQ(2u, w.size());
      errImgPreProc(want, -512, cfg.c_str(), w[0].c_str(), w[1].c_str());
    } else if (c.code == -514) {
      ASSERT_EQ(1u, w.size());
      errImgPreProc(want, -514, cfg.c_str(), w[0].c_str(), FreeImageUShortExtensions().c_str());
    } else {
      ASSERT_EQ(4u, w.size());
      errImgPreProc(want, -513, cfg.c_str(), w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str());
    }
    EXPECT_STREQ(want, msg);
    EXPECT_EQ(before, after);
    return;
  }
  for (const auto &[name, entry] : before) {
    const auto it = after.find(name);
    EXPECT_TRUE(it != after.end() && it->second == entry) << name << " changed";
  }
  std::vector<std::string> added;
  for (const auto &[name, entry] : after)
    if (!before.count(name)) added.push_back(cp.d + name);
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, added);
}

const ClashCase kOutputs[] = {
    // An output of number 1 is the input of number 11, which is read later.
    {"laterNumber", [](const Campaign &cp, Job &j, std::string &) {
       j.outRoot = "img1{#i}{a|b}"; j.outDir = cp.in; j.range = "[1 11]"; },
     -512, {"$in/img11a.tif", "$in/img11a.tif"}},
    // Still to be made: number 1 would create the input number 11 reads.
    {"laterNumberStillToBeMade", [](const Campaign &cp, Job &j, std::string &) {
       std::filesystem::remove(cp.in + "img11a.tif");
       j.outRoot = "img1{#i}{a|b}"; j.outDir = cp.in; j.range = "[1 11]"; },
     -512, {"$in/img11a.tif", "$in/img11a.tif"}},
    {"otherExposure", [](const Campaign &cp, Job &j, std::string &) {
       j.outRoot = "img{#i}{b|c}"; j.outDir = cp.in; },
     -512, {"$in/img1b.tif", "$in/img1b.tif"}},
    {"minimumImage", [](const Campaign &cp, Job &j, std::string &) {
       j.v = "-2"; j.outRoot = "img{a|b}"; j.outDir = cp.in; j.range = "[1 1]"; },
     -512, {"$in/imga.tif", "$in/imga.tif"}},
    // Over several numbers too: an input is named before a repeated name.
    {"minimumImageOverARange", [](const Campaign &cp, Job &j, std::string &) {
       j.v = "-2"; j.outRoot = "img{a|b}"; j.outDir = cp.in; j.range = "[1 3]"; },
     -512, {"$in/imga.tif", "$in/imga.tif"}},
    // Camera 1's output is camera 12's input.
    {"anotherCamera", [](const Campaign &cp, Job &j, std::string &) {
       for (const char *f : {"cam1_1a", "cam1_1b", "cam12_1a", "cam12_1b"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
       j.cams = "[1 12]"; j.inRoot = "cam{#c}_{#i}{a|b}"; j.outRoot = "cam{#c}2_{#i}{a|b}"; j.outDir = cp.in;
       j.range = "[1 1]"; },
     -512, {"$in/cam12_1a.tif", "$in/cam12_1a.tif"}},
    {"symbolicLinkAtTheOutputName", [](const Campaign &cp, Job &, std::string &) {
       ASSERT_EQ(0, symlink("../in/img1a.tif", (cp.out + "o1a.tif").c_str())); },
     -512, {"$out/o1a.tif", "$in/img1a.tif"}},
    // A link to an input still to be made: writing through it would make
    // the file number 2 reads.
    {"linkToAnInputStillToBeMade", [](const Campaign &cp, Job &, std::string &) {
       std::filesystem::remove(cp.in + "img2a.tif");
       ASSERT_EQ(0, symlink("../in/img2a.tif", (cp.out + "o1a.tif").c_str())); },
     -512, {"$out/o1a.tif", "$in/img2a.tif"}},
    {"hardLinkAtTheOutputName", [](const Campaign &cp, Job &, std::string &) {
       ASSERT_EQ(0, link((cp.in + "img2b.tif").c_str(), (cp.out + "o2b.tif").c_str())); },
     -512, {"$out/o2b.tif", "$in/img2b.tif"}},
    {"inputFolderSpelledOtherwise", [](const Campaign &cp, Job &j, std::string &) {
       j.naming = "1"; j.outDir = cp.in + "../in/"; },
     -512, {"$in/../in/img1a.tif", "$in/img1a.tif"}},
    {"namingMode2WithTheInputExtension", [](const Campaign &, Job &j, std::string &) {
       j.naming = "2"; },
     -512, {"$in/img1a.tif", "$in/img1a.tif"}},
    // A job file named like an image.
    {"theJobFile", [](const Campaign &cp, Job &j, std::string &cfg) {
       cfg = "job.tif";
       j.inRoot = "img{#i}{a|}"; j.outRoot = "job{}"; j.outExt = ".tif"; j.outDir = cp.d; j.range = "[1 1]"; },
     -512, {"$job.tif", "$job.tif"}},
    // The box averages of an exposure over the job file.
    {"boxAveragesOverTheJobFile", [](const Campaign &cp, Job &j, std::string &cfg) {
       cfg = "j.plt";
       j.inRoot = "img{#i}{a|}"; j.outRoot = "j{}"; j.outDir = cp.d; j.range = "[1 1]"; j.op = "1";
       j.extra = {"3, nIt", "100, K", "0.2, lam", "1, s", "1, square", "0, mirror", "1, boxes", "[0 0 5 5], box"}; },
     -512, {"$j.plt", "$j.plt"}},
    // Numbers onto one name: "Written 6" over two files before.
    {"noNumberOverARange", [](const Campaign &, Job &j, std::string &) {
       j.outRoot = "o{a|b}"; j.range = "[1 3]"; },
     -513, {"$out/oa.tif", "image of img=1 esp=0 cam=1", "$out/oa.tif", "image of img=2 esp=0 cam=1"}},
    // Every negative number prints no number: all name one output.
    {"negativeNumbers", [](const Campaign &, Job &j, std::string &) { j.range = "[-9 -1]"; },
     -513, {"$out/oa.tif", "image of img=-9 esp=0 cam=1", "$out/oa.tif", "image of img=-8 esp=0 cam=1"}},
    // Two cameras onto one file through "..".
    {"camerasOntoOneFile", [](const Campaign &cp, Job &j, std::string &) {
       for (const char *f : {"cam1_1a", "cam1_1b", "cam2_1a", "cam2_1b"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
       mkdir((cp.out + "s1").c_str(), 0755);
       mkdir((cp.out + "s2").c_str(), 0755);
       j.cams = "[1 2]"; j.inRoot = "cam{#c}_{#i}{a|b}"; j.outRoot = "s{#c}/../o{#i}{a|b}"; j.range = "[1 1]"; },
     -513, {"$out/s1/../o1a.tif", "image of img=1 esp=0 cam=1", "$out/s2/../o1a.tif", "image of img=1 esp=0 cam=2"}},
    // Both frames of one file, and an output mark that names neither.
    {"exposuresOntoOneName", [](const Campaign &cp, Job &j, std::string &) {
       writeImg(cp.in + "run1.tif", 20, 12, rampPix);
       j.inRoot = "run{#i}"; j.v = "8"; j.outRoot = "o{#i}{|}"; j.range = "[1 1]"; },
     -513, {"$out/o1.tif", "image of img=1 esp=0 cam=1", "$out/o1.tif", "image of img=1 esp=1 cam=1"}},
    // An image would be one file with its box averages only under their
    // extension, which names no image format: refused for that first.
    {"imageAndItsBoxAverages", [](const Campaign &, Job &j, std::string &) {
       j.outExt = ".plt"; j.range = "[1 1]"; j.op = "1";
       j.extra = {"3, nIt", "100, K", "0.2, lam", "1, s", "1, square", "0, mirror", "1, boxes", "[0 0 5 5], box"}; },
     -514, {"$out/o1a.plt"}},
    // Distinct names run, beside the inputs in their own folder.
    {"besideTheInputs", [](const Campaign &cp, Job &j, std::string &) {
       j.outRoot = "img{#i}_{a|b}"; j.outDir = cp.in; j.range = "[10 11]"; },
     0, {"$in/img10_a.tif", "$in/img10_b.tif", "$in/img11_a.tif", "$in/img11_b.tif"}},
    {"besideTheInputsWithMinimumImages", [](const Campaign &cp, Job &j, std::string &) {
       j.v = "-2"; j.outRoot = "img{a|b}{#i}"; j.outDir = cp.in; j.range = "[2 2]"; },
     0, {"$in/imga2.tif", "$in/imgb2.tif"}},
    {"besideTheInputsInAnotherExtension", [](const Campaign &, Job &j, std::string &) {
       j.naming = "2"; j.outExt = ".tiff"; j.range = "[3 3]"; },
     0, {"$in/img3a.tiff", "$in/img3b.tiff"}},
    // Two cameras reading one file (a link) write two outputs.
    {"camerasSharingAnInput", [](const Campaign &cp, Job &j, std::string &) {
       for (const char *f : {"cam1_1a", "cam1_1b"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
       for (const char *f : {"1a", "1b"})
         ASSERT_EQ(0, symlink((std::string("cam1_") + f + ".tif").c_str(), (cp.in + "cam2_" + f + ".tif").c_str()));
       j.cams = "[1 2]"; j.inRoot = "cam{#c}_{#i}{a|b}"; j.outRoot = "c{#c}_{#i}{a|b}"; j.outDir = cp.in;
       j.range = "[1 1]"; },
     0, {"$in/c1_1a.tif", "$in/c1_1b.tif", "$in/c2_1a.tif", "$in/c2_1b.tif"}},
};

INSTANTIATE_TEST_SUITE_P(Table, ImgPreProcOutputs, testing::ValuesIn(kOutputs),
                         [](const testing::TestParamInfo<ClashCase> &i) { return std::string(i.param.name); });

// In a batch, an output over the main file or over the file of another job
// the main file lists (before or after this one) is refused at set-up like
// an output over an input: the text names both files, the other jobs still
// run, and every file stays as it was. The batch's files are named like
// images here, so that the job alone, which knows no batch, writes over the
// file it is given.
TEST(ImgPreProcOutputs, OutputsOverTheFilesOfItsBatchAreRefused) {
  struct Case {
    const char *name, *outRoot, *clash;
  };
  for (const Case &c : {Case{"main file", "mai{n|x}", "main.tif"},
                        Case{"a later job's file", "late{r|s}", "later.tif"},
                        Case{"an earlier job's file", "earl{y|z}", "early.tif"}}) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    TempDir logs{"imgpre"};
    for (const char *e : {"a", "b"}) writeImg(cp.in + std::string("img01") + e + ".tif", 20, 12, rampPix);
    Job j = cp.job();
    j.range = "[1 1]";
    j.outRoot = c.outRoot;
    j.outExt = ".tif";
    j.outDir = cp.d;
    writeText(cp.d + "job.cfg", j.text());
    // The jobs around it write their own files in out/.
    for (const char *other : {"early", "later"}) {
      Job o = cp.job();
      o.range = "[1 1]";
      o.outRoot = std::string(other) + "{#i2}{a|b}";
      writeText(cp.d + other + ".tif", o.text());
    }
    writeText(cp.d + "main.tif", "%SP00001\n3, jobs\n" + cp.d + "early.tif, one\n" + cp.d + "job.cfg, two\n" +
                                     cp.d + "later.tif, three\n");
    std::filesystem::remove_all(cp.out);
    mkdir(cp.out.c_str(), 0755);
    const auto before = FolderEntries(cp.d);
    const BatchRun b = RunBatch(cp.d + "main.tif", logs.path());
    EXPECT_EQ(1, b.result);
    char want[MAX_CHAR] = "";
    const std::string clash = cp.d + c.clash, cfg = cp.d + "job.cfg";
    errImgPreProc(want, -512, cfg.c_str(), clash.c_str(), clash.c_str());
    EXPECT_NE(std::string::npos, b.genLog.find(want)) << b.genLog;
    // Only the other two jobs' results are new, all in out/.
    auto after = FolderEntries(cp.d);
    for (const char *made : {"out/early01a.tif", "out/early01b.tif", "out/later01a.tif", "out/later01b.tif"}) {
      EXPECT_EQ(1u, after.count(made)) << made;
      after.erase(made);
    }
    EXPECT_EQ(before, after);
    // Alone, the job has no batch: it writes its two images, one of them
    // over the file it shares a name with.
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(0, imgPreProc(cfg.c_str(), msg)) << msg;
    Img o;
    EXPECT_TRUE(readImg(clash, o) && o.at(3, 2) == rampPix(3, 2));
  }
}

// ---------------------------------------------------------------- outputs that cannot be written

// Numbers 1 to 4 of 20 x 12 images, and earlier outputs of every one of them
// (a flat grey the job never writes).
struct WriteCampaign : Campaign {
  std::map<std::string, std::string> earlier;  // out/ name -> bytes
  WriteCampaign() {
    for (int n = 1; n <= 4; n++)
      for (const char *e : {"a", "b"}) {
        const std::string nm = "0" + std::to_string(n) + e + ".tif";
        writeImg(in + "img" + nm, 20, 12, rampPix);
        writeImg(out + "o" + nm, 20, 12, [](int, int) { return 7; });
        earlier["o" + nm] = bytes(out + "o" + nm);
      }
  }
  // The outputs the run replaced.
  std::vector<std::string> replaced() const {
    std::vector<std::string> v;
    for (const auto &[nm, b] : earlier)
      if (!std::filesystem::is_directory(out + nm) && bytes(out + nm) != b) v.push_back(nm);
    return v;
  }
};

bool endsWith(const std::string &s, const std::string &t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// An output that cannot be written stops the job with -511 naming the file
// of the lowest number that failed, on any thread count; the numbers below
// it are all written, "Written N" counts exactly the files written, and the
// earlier outputs of the numbers not reached are left as they were.
TEST(ImgPreProcWrite, AnOutputThatCannotBeWrittenStopsTheJob) {
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    WriteCampaign cp;
    // o02a.tif and o03a.tif are folders: no file can be made under their
    // names. The lower one is named whatever thread meets its folder first.
    for (const char *nm : {"o02a.tif", "o03a.tif"}) {
      std::filesystem::remove(cp.out + nm);
      mkdir((cp.out + nm).c_str(), 0755);
    }
    Job j = cp.job();
    j.range = "[1 4]";
    const std::string prove = cp.d + "p.log";
    ASSERT_EQ(0, InitGestErr((cp.d + "g.log").c_str(), prove.c_str(), ""));
    omp_set_num_threads(threads);
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(-511, j.run(cp.d + "job.cfg", msg));
    omp_set_num_threads(saved);
    EndGestErr();
    const std::string m = msg, log = bytes(prove);
    EXPECT_EQ(0u, m.find("Error (-")) << m;
    EXPECT_TRUE(endsWith(m, ") writing img:" + cp.out + "o02a.tif (is a folder, not a file)")) << m;
    const std::vector<std::string> done = cp.replaced();
    EXPECT_NE(std::string::npos, log.find("Written " + std::to_string(done.size()) + " in")) << log;
    // Everything below the failure is written; on one thread nothing after it.
    EXPECT_TRUE(std::count(done.begin(), done.end(), "o01a.tif") && std::count(done.begin(), done.end(), "o01b.tif"));
    if (threads == 1) {
      EXPECT_EQ((std::vector<std::string>{"o01a.tif", "o01b.tif"}), done);
    }
    for (const std::string &nm : done) {
      Img o;
      EXPECT_TRUE(readImg(cp.out + nm, o) && o.at(3, 2) == rampPix(3, 2)) << nm;
    }
  }
}

// On a full disk (a file-size limit below one image) the job fails naming
// the first image, and the earlier outputs stay byte for byte, with nothing
// partial or temporary beside them. The images are written through the
// image library, whose save must be checked for this to hold.
TEST(ImgPreProcWrite, FullDiskFailsAndKeepsTheEarlierImages) {
  WriteCampaign cp;
  Job j = cp.job();
  j.range = "[1 4]";
  writeText(cp.d + "job.cfg", j.text());
  const auto before = FolderSnapshot(cp.out);
  char msg[MAX_CHAR] = "";
  int rc;
  {
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    rc = imgPreProc((cp.d + "job.cfg").c_str(), msg);
  }
  EXPECT_EQ(-511, rc) << msg;
  EXPECT_TRUE(endsWith(msg, ") writing img:" + cp.out + "o01a.tif")) << msg;
  EXPECT_EQ(before, FolderSnapshot(cp.out));
}

// The box averages (a Tecplot file, written before the image of the same
// exposure) that cannot be written stop the job too: -11 naming the file,
// no image of the run replaces an earlier one, and earlier box files stay
// whole.
TEST(ImgPreProcWrite, BoxAveragesThatCannotBeWrittenStopTheJob) {
  WriteCampaign cp;
  Job j = cp.job();
  j.range = "[1 4]";
  j.op = "1";
  j.extra = {"3, nIt", "100, K", "0.2, lam", "1, s", "1, square", "0, mirror", "1, boxes", "[0 0 5 5], box"};
  writeText(cp.d + "job.cfg", j.text());
  char msg[MAX_CHAR] = "";
  int rc;
  {
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    rc = imgPreProc((cp.d + "job.cfg").c_str(), msg);
  }
  EXPECT_EQ(-11, rc) << msg;
  EXPECT_EQ("Unable to open the output file: " + cp.out + "o01a.plt", std::string(msg));
  EXPECT_TRUE(cp.replaced().empty());
  // Without the limit the same job writes every image and box file.
  ASSERT_EQ(0, imgPreProc((cp.d + "job.cfg").c_str(), msg)) << msg;
  EXPECT_EQ(8u, cp.replaced().size());
  EXPECT_TRUE(exists(cp.out + "o04b.plt"));
  // Once they exist, a run that fails leaves every earlier file whole and
  // nothing partial beside them.
  const auto before = FolderSnapshot(cp.out);
  {
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    rc = imgPreProc((cp.d + "job.cfg").c_str(), msg);
  }
  EXPECT_EQ(-11, rc) << msg;
  EXPECT_EQ(before, FolderSnapshot(cp.out));
}

// ---------------------------------------------------------------- output formats

// The extensions the image writer makes for 16-bit images, split.
std::vector<std::string> writableExtensions() {
  const std::string all = FreeImageUShortExtensions();
  std::vector<std::string> v;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(", ", at);
    if (end == std::string::npos) end = all.size();
    v.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return v;
}

// 48 x 40 images over most of the 16-bit range, so that a writer that
// dropped bits or colours would show.
int widePix(int i, int j) { return 1300 * i + 17 * j + 3; }

// Every extension the writer makes, in either case, is taken by the job and
// written: the library reads back the window the job cut, value for value.
TEST(ImgPreProcOutputFormat, EveryExtensionTheWriterMakesIsWritten) {
  const std::vector<std::string> exts = writableExtensions();
  ASSERT_FALSE(exts.empty());
  for (std::string ext : exts)
    for (int upper = 0; upper < 2; upper++) {
      if (upper)
        for (char &ch : ext) ch = (char)toupper((unsigned char)ch);
      SCOPED_TRACE(ext);
      Campaign cp;
      for (const char *f : {"img01a", "img01b"}) writeImg(cp.in + f + ".tif", 48, 40, widePix);
      Job j = cp.job();
      j.range = "[1 1]";
      j.outExt = ext;
      j.p0 = "[2 1]";
      j.p1 = "[46 38]";
      char msg[MAX_CHAR] = "";
      ASSERT_EQ(0, j.run(cp.d + "job.cfg", msg)) << msg;
      for (const char *f : {"o01a", "o01b"}) {
        const LibraryPicture pic = LoadWithLibrary(cp.out + f + ext);
        ASSERT_EQ(37, pic.w) << f;
        ASSERT_EQ(44, pic.h) << f;
        for (int i = 0; i < 44; i++)
          for (int q = 0; q < 37; q++) ASSERT_EQ((unsigned)widePix(i + 2, q + 1), pic.px[i][q]) << f;
      }
    }
}

// An output whose extension no writer makes is refused at set-up, through
// the batch: the job fails, its text in the general log names the
// extension, the output and the formats that can be written, and nothing
// is read or written (the minimum images it would read first are missing,
// and would be named instead). The extension the writer sees is the output
// name's own: a root that carries it needs no extension line, and the
// input's extension taken over (naming 3) is checked too.
TEST(ImgPreProcOutputFormat, ExtensionNoWriterMakesIsRefusedAtSetUp) {
  struct Case {
    const char *name, *outExt;
    const char *ext;  // as the text names it; null: the name has none
    const char *output = nullptr;  // in out/ (null: "o01a" and outExt)
    const char *outRoot = "o{#i2}{a|b}";
    const char *naming = "0";
    bool refused = true;
  } cases[] = {
      {"unknown", ".xyz", ".xyz"},
      {"b16", ".b16", ".b16"},
      {"cameraRaw", ".raw", ".raw"},
      {"cameraSequence", ".seq", ".seq"},
      {"aLongUnknownOne", ".nosuchformat", ".nosuchformat"},
      // The library knows these, but not for a 16-bit grey picture: BMP and
      // TGA would hold other values, WebP stopped the process, JPEG is 8-bit.
      {"bmp", ".bmp", ".bmp"},
      {"tgaUpperCase", ".TGA", ".TGA"},
      {"webp", ".webp", ".webp"},
      {"jpeg", ".jpg", ".jpg"},
      {"empty", "", nullptr},
      {"dotAlone", ".", "."},
      {"extensionInTheRoot", "", ".png", "o01a.png", "o{#i2}{a|b}.png", "0", false},
      {"unknownExtensionInTheRoot", "", ".q", "o01a.q", "o{#i2}{a|b}.q"},
      // The dot of a folder is no extension.
      {"dotInASubfolderOfTheRoot", "", nullptr, "v1.2/o01a", "v1.2/o{#i2}{a|b}"},
      {"inputsExtensionTakenOver", ".tif", ".b16", "img01a.b16", "", "3"},
  };
  const std::string formats = FreeImageUShortExtensions();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    for (const char *f : {"img01a", "img01b"}) writeImg(cp.in + f + ".tif", 48, 40, widePix);
    Job j = cp.job();
    j.range = "[1 1]";
    j.v = "-2";  // imga.tif and imgb.tif are missing
    j.outExt = c.outExt;
    j.outRoot = c.outRoot;
    j.naming = c.naming;
    if (std::string(c.naming) == "3") j.inExt = ".b16";
    writeText(cp.d + "job.cfg", j.text());
    writeText(cp.d + "main.cfg", "%SP00001\n1, jobs\n" + cp.d + "job.cfg, pre-processing\n");
    TempDir logs("imgprelogs");
    const BatchRun b = RunBatch(cp.d + "main.cfg", logs.path());
    EXPECT_EQ(1, b.result);
    const std::string out = cp.out + (c.output ? c.output : std::string("o01a") + c.outExt);
    const std::string want =
        "Error in " + cp.d + "job.cfg:\n" +
        (c.ext ? "No image format is written under the extension \"" + std::string(c.ext) +
                     "\" of the output " + out + ";"
               : "The output " + out + " has no extension to choose its image format;") +
        " the formats that can be written are " + formats;
    if (c.refused) {
      EXPECT_NE(std::string::npos, b.genLog.find(want)) << want << "\n" << b.genLog;
      EXPECT_EQ(std::string::npos, b.genLog.find("reading img")) << b.genLog;
    } else {
      // Taken: the missing minimum image stops it.
      EXPECT_NE(std::string::npos, b.genLog.find("reading img:" + cp.in + "imga.tif")) << b.genLog;
    }
    EXPECT_EQ(std::string::npos, b.proveLog.find("reading img")) << b.proveLog;
    EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  }
  // The job alone answers the code of the refusal, with the same text.
  Campaign cp;
  Job j = cp.job();
  j.outExt = ".xyz";
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(IMGPRE_ERR_OUT_FORMAT, j.run(cp.d + "job.cfg", msg));
  EXPECT_EQ(0u, std::string(msg).find("Error in " + cp.d + "job.cfg:\nNo image format is written under the "
                                       "extension \".xyz\" of the output " + cp.out + "o01a.xyz;"))
      << msg;
}

// ---------------------------------------------------------------- jobs that write nothing

// Through the batch entry (as the Python class's PIV_Cfg runs it): a job
// that writes no result over its range counts as failed, with the numbers
// tried and the first cause; one result is enough for success.
TEST(ImgPreProcOutcome, AJobThatWritesNothingFailsThroughTheBatch) {
  struct Case {
    const char *name;
    std::function<void(Job &)> edit;
    int failed;
    std::function<std::string(const Campaign &)> want;  // in the batch's message
  } cases[] = {
      {"wrongRoot", [](Job &j) { j.inRoot = "imgX{#i2}{a|b}"; }, 1,
       [](const Campaign &c) {
         return "No result written: 2 image numbers tried; first cause (number 1): Error (-3) reading img:" +
                c.in + "imgX01a.tif";
       }},
      {"wrongExtension", [](Job &j) { j.inExt = ".png"; }, 1,
       [](const Campaign &c) {
         return "No result written: 2 image numbers tried; first cause (number 1): Error (-3) reading img:" +
                c.in + "img01a.png";
       }},
      {"windowLargerThanTheImages", [](Job &j) { j.p0 = "[0 0]"; j.p1 = "[30 30]"; }, 1,
       [](const Campaign &) { return std::string("Image dimensions incompatibles with data in cfg file"); }},
      // The images read but no output name can be composed.
      {"noOutputName", [](Job &j) { j.outRoot = "o{#i2}{#x}{a|b}"; }, 1,
       [](const Campaign &c) {
         return "No result written: 2 image numbers tried; first cause (number 1): Error (-3) writing img:" +
                c.out + "o{#i2}{#x}{a|b}.tif";
       }},
      {"oneNumberOfThree", [](Job &j) { j.range = "[1 3]"; }, 0, [](const Campaign &) { return std::string(); }},
  };
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Campaign cp;
    for (const char *f : {"img01a", "img01b", "img02a", "img02b"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
    Job j = cp.job();
    c.edit(j);
    writeText(cp.d + "job.cfg", j.text());
    writeText(cp.d + "main.cfg", "%SP00001\n1, jobs\n" + cp.d + "job.cfg, pre-processing\n");
    ASSERT_EQ(0, chdir(cp.d.c_str()));
    char msg[MAX_CHAR] = "";
    const int failed = VEZO_Run((cp.d + "main.cfg").c_str(), msg);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(c.failed, failed) << msg;
    if (c.failed) {
      EXPECT_NE(std::string::npos, std::string(msg).find(c.want(cp))) << msg;
      EXPECT_TRUE(std::filesystem::is_empty(cp.out));
    } else {
      EXPECT_TRUE(exists(cp.out + "o02b.tif"));
    }
  }
}

// A root without an image number names one input for every number: over a
// range of more than one number it is refused at its line, before anything
// is read or written; over one number it runs.
TEST(ImgPreProcOutcome, RootWithoutANumberOverARangeIsRefusedAtItsLine) {
  struct Case {
    const char *name, *inRoot, *range, *v;
    int naming, code;
  } cases[] = {
      {"oneNumber", "fixed{a|b}", "[7 7]", "2", 0, 0},
      {"twoNumbers", "fixed{a|b}", "[1 2]", "2", 0, -2},
      {"oddFrames", "run{|}", "[10 20]", "2", 1, -2},
      {"bothFramesInOneFile", "run", "[1 3]", "8", 0, -2},
      // Last, and only when every short range was refused: a job that took
      // it would write two files per number until the disk is full.
      {"everyNumber", "fixed{a|b}", "[0 2147483647]", "2", 0, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(HasFailure());
    Campaign cp;
    for (const char *f : {"fixeda", "fixedb", "run", "run0011"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
    Job j = cp.job();
    j.inRoot = c.inRoot;
    j.range = c.range;
    j.v = c.v;
    j.naming = std::to_string(c.naming);
    j.outRoot = c.naming ? "" : "o{#i2}_{a|b}";
    char msg[MAX_CHAR] = "";
    const std::string cfg = cp.d + "job.cfg";
    EXPECT_EQ(c.code, j.run(cfg, msg)) << msg;
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(cp.out)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    if (c.code) {
      EXPECT_EQ("Error reading line 2 of cfg file " + cfg + ": the input root " + c.inRoot +
                    " has no image number ({#i}), so every number of the range " + c.range +
                    " would read the same image; give the root a {#i} group or a range of one number",
                std::string(msg));
      EXPECT_TRUE(found.empty());
    } else {
      EXPECT_EQ((std::vector<std::string>{"o07_a.tif", "o07_b.tif"}), found);
    }
  }
}

// ---------------------------------------------------------------- memory

// The minimum images (cameras x exposures x image size) are refused before
// they are allocated when they exceed the physical memory: the text names
// the cameras' line and the sizes, never a failed allocation.
TEST(ImgPreProcMemory, MinimumImagesBeyondPhysicalMemoryAreRefusedAtTheCamerasLine) {
  struct Restore {
    ~Restore() { PhysMemBytes_ForTest(0); }
  } restore;
  Campaign cp;
  for (const char *f : {"img1_01a", "img1_01b", "img1_a", "img1_b"}) writeImg(cp.in + f + ".tif", 20, 12, rampPix);
  Job j = cp.job();
  j.inRoot = "img{#c}_{#i2}{a|b}";
  j.outRoot = "o{#c}_{#i2}{a|b}";
  j.range = "[1 1]";
  j.v = "-2";
  // Cameras 2 to 250 read camera 1's files through links.
  std::string cams = "[1";
  for (int k = 2; k <= 250; k++) {
    cams += " " + std::to_string(k);
    for (const char *f : {"_01a", "_01b", "_a", "_b"})
      ASSERT_EQ(0, symlink((std::string("img1") + f + ".tif").c_str(),
                           (cp.in + "img" + std::to_string(k) + f + ".tif").c_str()));
  }
  j.cams = cams + "]";
  const std::string cfg = cp.d + "job.cfg";
  // 250 cameras x 2 exposures x 20 x 12 pixels x 2 bytes = 240000 bytes.
  PhysMemBytes_ForTest(239999);
  char msg[MAX_CHAR] = "";
  EXPECT_EQ(-7, j.run(cfg, msg));
  EXPECT_EQ("Error in line 7 of " + cfg +
                ": the minimum images of 250 cameras x 2 exposures of 20 x 12 pixels (16 bits) need 0.24 MB, "
                "more than the 0.239999 MB of memory of this computer",
            std::string(msg));
  EXPECT_TRUE(std::filesystem::is_empty(cp.out));
  // Exactly the memory they need: the job runs.
  PhysMemBytes_ForTest(240000);
  ASSERT_EQ(0, j.run(cfg, msg)) << msg;
  EXPECT_TRUE(exists(cp.out + "o1_01b.tif"));
  EXPECT_TRUE(exists(cp.out + "o250_01b.tif"));
}

}  // namespace
