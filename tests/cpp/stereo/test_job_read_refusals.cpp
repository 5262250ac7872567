// Every batch job that reads images (2D PIV, stereo, Soloff, classic and
// averaged-correlation disparity, pre-processing) names, in the line it logs
// for an image the reader refused or could not open, why: the console and
// the log file the job writes to carry the job's own words for the file and
// the reader's reason. The refused file is a TIFF whose compression the
// reader does not decode (LZMA), or no file at all: a frame that each job
// reads after other files of the same image number (camera 1's frame B of
// the last number), so that neither an earlier read nor the name of another
// file can stand in for it, or the reference (minimum) image a pair mode
// subtracts, which the pair reader reports under a code of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/OutFunImg.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "stereo_scene.h"
#include "support/batch_run.h"
#include "support/process_cfg.h"
#include "support/synth_particles.h"
#include "support/test_files.h"

namespace {

const char kMotivo[] = "TIFF: LZMA-compressed files are not read";

// A little-endian TIFF whose compression tag is rewritten to LZMA (34925):
// the reader refuses it by that tag alone, so a small flat page will do.
bool ScriviTiffLzma(const std::string &path) {
  if (WriteTiff8(path, std::vector<float>(8 * 8, 100.0f), 8, 8) != 0) return false;
  std::string b = ReadWholeFile(path);
  auto u16 = [&](size_t o) {
    return static_cast<unsigned>(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8);
  };
  if (b.size() < 8 || b.compare(0, 4, "II*\0", 4) != 0) return false;
  const size_t ifd = u16(4) | static_cast<size_t>(u16(6)) << 16;
  if (ifd + 2 > b.size()) return false;
  const unsigned n = u16(ifd);
  for (unsigned i = 0; i < n; i++) {
    const size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    if (e + 12 > b.size()) return false;
    if (u16(e) == 259) {  // Compression, one SHORT in the entry itself
      b[e + 8] = static_cast<char>(34925 & 0xff);
      b[e + 9] = static_cast<char>(34925 >> 8);
      return WriteWholeFile(path, b);
    }
  }
  return false;
}

// The b16 images of the stereo scene written again as 16-bit TIFF files
// (same names, ".tif"), so that a refused TIFF can sit among them.
bool InTiff(const std::string &dir) {
  std::vector<std::filesystem::path> b16;
  for (const auto &f : std::filesystem::directory_iterator(dir))
    if (f.path().extension() == ".b16") b16.push_back(f.path());
  for (const auto &f : b16) {
    uint16_t **m = nullptr;
    long w = 0, h = 0;
    if (leggiallb16(f.c_str(), &w, &h, &m) != 0) return false;
    const int r = WriteTiff16bits(std::filesystem::path(f).replace_extension(".tif").c_str(), w,
                                  h, m[0], 0);
    handmade_aligned_free(m);
    if (r != 0 || !std::filesystem::remove(f)) return false;
  }
  return true;
}

// A job kind: writes its job file into d (with its images, process and
// calibration files) and gives the job file and the refused image: a frame
// of the last image number, or, with riferimento, the reference (minimum)
// image of frame B that every number subtracts.
struct Lavoro {
  const char *nome;
  void (*prepara)(const std::string &d, bool riferimento, std::string *job,
                  std::string *rifiutata);
  // The log of the refusal (frame, reference): the trial log, else the
  // general one, where the dispatcher writes a job's failed set-up.
  bool logProve[2];
};

// The stereo scene (numbers 1 and 2, both cameras, TIFF) and a job of the
// given text on it. Refused: camera 1's frame B of number 2, or camera 1's
// reference of frame B (pair mode -1; the references are black).
void Scena(const std::string &d, bool riferimento, std::string (scena::Job::*testo)() const,
           std::string *job, std::string *rifiutata) {
  const float piano[3] = {0, 0, 0};
  ASSERT_TRUE(scena::ScriviCal(d + "cam0.cal", 0) && scena::ScriviCal(d + "cam1.cal", 1));
  ASSERT_TRUE(scena::ScriviImmagini(d, 1, 2, scena::Uniforme, piano));
  ASSERT_TRUE(InTiff(d));
  ASSERT_EQ(ScriviCostPiano((d + "piano.clz").c_str(), 0, 0, 0, 28.0f / 168.0f), 0);
  ASSERT_TRUE(WriteWholeFile(d + "proc.cfg", scena::Processo()));
  std::filesystem::create_directories(d + "out");
  scena::Job j;
  j.dir = d;
  j.outDir = d + "out/";
  j.inExt = ".tif";
  j.last = 2;
  j.niter = 1;
  if (riferimento) {
    j.sfas = -1;
    const std::vector<uint16_t> nero(rig::kLato * rig::kLato, 0);
    for (const char *r : {"img0_a.tif", "img0_b.tif", "img1_a.tif", "img1_b.tif"})
      ASSERT_EQ(WriteTiff16bits((d + r).c_str(), rig::kLato, rig::kLato, nero.data(), 0), 0);
  }
  *rifiutata = d + (riferimento ? "img1_b.tif" : "img1_0002b.tif");
  ASSERT_TRUE(ScriviTiffLzma(*rifiutata));
  *job = d + "job.cfg";
  ASSERT_TRUE(WriteWholeFile(*job, (j.*testo)()));
}

// Pairs 1 and 2 of 64 x 64 pixels (frame B shifted by 2, 1), pair mode 1
// (or -1 with black references imga.tif, imgb.tif).
void Piv2D(const std::string &d, bool riferimento, std::string *job, std::string *rifiutata) {
  for (int n : {1, 2}) {
    SynthParams p;
    p.H = p.W = 64;
    p.seed = 3 + n;
    std::vector<float> a, b;
    SynthPairUniform(p, 2, 1, a, b);
    const std::string num = "000" + std::to_string(n);
    ASSERT_EQ(WriteTiff8(d + "img" + num + "a.tif", a, 64, 64), 0);
    ASSERT_EQ(WriteTiff8(d + "img" + num + "b.tif", b, 64, 64), 0);
  }
  if (riferimento) {
    for (const char *r : {"imga.tif", "imgb.tif"})
      ASSERT_EQ(WriteTiff8(d + r, std::vector<float>(64 * 64, 0.0f), 64, 64), 0);
  }
  *rifiutata = d + (riferimento ? "imgb.tif" : "img0002b.tif");
  ASSERT_TRUE(ScriviTiffLzma(*rifiutata));
  ASSERT_TRUE(WriteWholeFile(d + "proc.cfg",
                             ProcessCfgText("[32]", "[16]", 1, "1, image scheme (bilinear)")));
  std::filesystem::create_directories(d + "out");
  std::ostringstream s;
  s << "%QV10002\n1, first\n2, last\n4, digits\nimg, root\n" << d << ", in dir\n"
    << ".tif, in ext\nfld, out root\n" << d << "out/, out dir\n.plt, out ext\n"
    << "1, FlagParallel\n" << (riferimento ? -1 : 1) << ", ModoImg\n1, RisX\n1, RisY\n"
    << "1000, dt\n64, ImgH\n64, ImgW\n0, row\n0, column\n" << d << "proc.cfg, process\n"
    << "0, FlagRotImg\n0, FlagRotVel\n0, FlagSpecchio\n0, FlagSegno\n0, FlagLog\n"
    << "0, StatFlag\n1, OutFlag\n1, WrtFlag\n";
  *job = d + "job.cfg";
  ASSERT_TRUE(WriteWholeFile(*job, s.str()));
}

// Numbers 1 and 2 of one camera, both exposures, threshold 10; refused:
// frame B of number 2, or the minimum image of exposure B (v = -2).
void PreProc(const std::string &d, bool riferimento, std::string *job, std::string *rifiutata) {
  std::filesystem::create_directories(d + "out");
  for (const char *f : {"img1a.tif", "img1b.tif", "img2a.tif", "img2b.tif", "imga.tif", "imgb.tif"})
    ASSERT_EQ(WriteTiff8(d + f, std::vector<float>(16 * 12, 50.0f), 12, 16), 0);
  *rifiutata = d + (riferimento ? "imgb.tif" : "img2b.tif");
  ASSERT_TRUE(ScriviTiffLzma(*rifiutata));
  std::ostringstream s;
  s << "%IMPR001\nimg{#i}{a|b}, in root\n.tif, in ext\n" << d << ", in dir\n[1 2], range\n"
    << (riferimento ? -2 : 2) << ", v\n[1], cameras\n[0 0], first\n[0 0], end\n0, naming\n"
    << "o{#i}{a|b}, out root\n.tif, out ext\n" << d << "out/, out dir\n2, threshold\n"
    << "10, level\n";
  *job = d + "job.cfg";
  ASSERT_TRUE(WriteWholeFile(*job, s.str()));
}

// The scene's job of that kind, for the table below.
template <std::string (scena::Job::*testo)() const>
void ScenaDi(const std::string &d, bool riferimento, std::string *job, std::string *rifiutata) {
  Scena(d, riferimento, testo, job, rifiutata);
}

const Lavoro kLavori[] = {
    {"piv2d", Piv2D, {false, false}},
    {"stereo", ScenaDi<&scena::Job::Stereo>, {true, true}},
    {"soloff", ScenaDi<&scena::Job::Soloff>, {true, true}},
    {"disparity", ScenaDi<&scena::Job::Disparity>, {true, true}},
    {"avgcorr", ScenaDi<&scena::Job::AvgCorr>, {true, true}},
    // A minimum image that cannot be read fails the job's set-up.
    {"preproc", PreProc, {true, false}},
};

struct Caso {
  const Lavoro *lavoro;
  bool riferimento;
  // The file is removed instead of refused.
  bool mancante;
};

std::vector<Caso> Casi() {
  std::vector<Caso> casi;
  for (const Lavoro &l : kLavori)
    for (bool r : {false, true})
      for (bool m : {false, true}) casi.push_back({&l, r, m});
  return casi;
}

void PrintTo(const Caso &c, std::ostream *os) {
  *os << c.lavoro->nome << (c.riferimento ? " reference" : " frame")
      << (c.mancante ? " missing" : " refused");
}

class RifiutoNelLog : public ::testing::TestWithParam<Caso> {};

TEST_P(RifiutoNelLog, NamesTheReadersReason) {
  const Caso &c = GetParam();
  TempDir tmp("refusedimg");
  const std::string d = tmp.path();
  std::string job, rifiutata;
  c.lavoro->prepara(d, c.riferimento, &job, &rifiutata);
  ASSERT_FALSE(HasFatalFailure());
  if (c.mancante) {
    ASSERT_TRUE(std::filesystem::remove(rifiutata));
  }
  // The system's words for a missing file, not ours.
  const std::string ragione =
      c.mancante ? std::string("cannot be opened: ") + std::strerror(ENOENT) : kMotivo;
  // The reader's own answer for that file.
  {
    unsigned char **m8 = nullptr;
    uint16_t **m16 = nullptr;
    long w = 0, h = 0;
    ASSERT_EQ(LeggiImg(rifiutata.c_str(), &m8, &m16, &w, &h), -3);
    ASSERT_STREQ(ImgRefusalDetail(rifiutata.c_str()), ragione.c_str());
  }
  ASSERT_TRUE(WriteWholeFile(d + "main.cfg", "%SP00001\n1, jobs\n" + job + ", job\n"));
  const BatchRun b = RunBatch(d + "main.cfg", d);
  // The job's own words for the file, then the reason, ending the line.
  const std::string motivo = " (" + ragione + ")\n";
  std::string riga;
  if (c.lavoro->prepara == PreProc)
    riga = "Error (-3) reading img:" + rifiutata + motivo;
  else if (c.riferimento)
    riga = rifiutata + " - Error reading reference img" + motivo;
  else
    riga = rifiutata + " - File not found or reading error" + motivo;
  EXPECT_NE(b.screen.find(riga), std::string::npos) << riga << "\n" << b.screen;
  const std::string &log = c.lavoro->logProve[c.riferimento] ? b.proveLog : b.genLog;
  EXPECT_NE(log.find(riga), std::string::npos) << riga << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Lavori, RifiutoNelLog, ::testing::ValuesIn(Casi()), [](const auto &i) {
  return std::string(i.param.lavoro->nome) + (i.param.riferimento ? "_reference" : "_frame") +
         (i.param.mancante ? "_missing" : "_refused");
});

}  // namespace
