// Every batch job kind refuses what it cannot work with by what it found:
// the system's reason for a file or folder it cannot open or write, "is a
// folder, not a file" where a file belongs, "the file is empty", both sizes
// or both depths where two things disagree, the frame height a camera
// sequence needs, the four values of a common zone whose bounds are
// swapped. One table: the case, the job kind, and the words the job's line
// must hold, on the console and in the log the line goes to (and, where the
// case names it, the code the job itself returns). Cases that bind only an
// ordinary user (a file of mode 000, a folder without write permission) run
// the batch without root's override.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "piv/Vezo.h"
#include "stereo/StereoCost.h"
#include "stereo_scene.h"
#include "support/batch_run.h"
#include "support/blocked_file.h"
#include "support/file_limit.h"
#include "support/piv_job_cfg.h"
#include "support/preproc_job_cfg.h"
#include "support/process_cfg.h"
#include "support/seq_file.h"
#include "support/synth_particles.h"
#include "support/test_files.h"
#include "support/text_shape.h"

namespace {

// One batch of one job in a folder of the test's own, readied for the cases
// run without root's override (they write their logs and outputs there).
struct Banco {
  TempDir tmp{"jobrefusal"};
  std::string d = tmp.path();
  std::string job;   // the job file the main file lists
  std::string main;  // set by the cases that make their own main file
  // A folder of d readied for a run without root's override.
  std::string Cartella(const std::string &nome) {
    std::filesystem::create_directories(d + nome);
    EXPECT_TRUE(OpenFolderToNobody(d + nome)) << nome;
    return d + nome;
  }
  void Job(const std::string &testo) {
    job = d + "job.cfg";
    ASSERT_TRUE(WriteWholeFile(job, testo));
  }
  void InCartella(const std::string &nome) {
    std::filesystem::remove(d + nome);
    std::filesystem::create_directories(d + nome);
  }
  // A case may leave the folder closed to writing (its logs): opened again
  // so that it can be removed.
  ~Banco() { chmod(d.c_str(), 0777); }
};

// ---------------------------------------------------------------- 2D PIV

constexpr int kLato = 64;

// Pairs 1 and 2 of 64 x 64 8-bit TIFF, frame B the particles of A moved by
// (2, 1); windows 32 then 16; out/. The job runs pair 1 alone, so that one
// pair that fails fails the job.
PivJobCfg Piv2D(Banco &b) {
  for (int n : {1, 2}) {
    SynthParams p;
    p.H = p.W = kLato;
    p.seed = 5 + n;
    std::vector<float> a, f;
    SynthPairUniform(p, 2, 1, a, f);
    const std::string num = "000" + std::to_string(n);
    EXPECT_EQ(WriteTiff8(b.d + "img" + num + "a.tif", a, kLato, kLato), 0);
    EXPECT_EQ(WriteTiff8(b.d + "img" + num + "b.tif", f, kLato, kLato), 0);
  }
  EXPECT_TRUE(WriteWholeFile(b.d + "proc.cfg",
                             ProcessCfgText("[32]", "[16]", 1, "1, image scheme (bilinear)")));
  PivJobCfg j;
  j.first = j.last = 1;
  j.inDir = b.d;
  j.outDir = b.Cartella("out/");
  j.proc = b.d + "proc.cfg";
  j.H = j.W = kLato;
  return j;
}

// The process file of Piv2D restarting from the stored fields (ItAtt 2).
void Ripartenza(Banco &b, PivJobCfg &j) {
  std::string t = ProcessCfgText("[32]", "[16]", 1, "1, image scheme (bilinear)");
  t.replace(t.find("0, ItAtt"), 1, "2");
  j.proc = b.d + "restart.cfg";
  ASSERT_TRUE(WriteWholeFile(j.proc, t));
}

// A Tecplot field of four variables on 2 x 2 points, as text or binary.
void CampoQuattro(const std::string &path, int testo) {
  float v[4][4] = {};
  const float *righe[4][4];
  const float *const *var[4];
  for (int k = 0; k < 4; k++) {
    for (int r = 0; r < 4; r++) righe[k][r] = v[r];
    var[k] = righe[k];
  }
  const char *nomi[] = {"t", "x", "y", "u", "v", "z"};
  ASSERT_EQ(Tecoutput2D(path.c_str(), nomi, 2, 2, var, 4, testo), 0);
}

// A 16-bit TIFF of rows x cols of one grey level.
void Tiff16(const std::string &path, int rows, int cols) {
  const std::vector<uint16_t> pix(static_cast<size_t>(rows) * cols, 300);
  ASSERT_EQ(WriteTiff16bits(path.c_str(), cols, rows, pix.data(), 0), 0);
}

// A camera sequence of frames of rows x cols (64 x 64 unless given).
void Sequenza(const std::string &path, int frames = 3, int rows = kLato, int cols = kLato) {
  seqfile::SeqSpec s;
  s.width = cols;
  s.rows = rows;
  s.frames = frames;
  const seqfile::Bytes f = seqfile::buildSeq(s);
  ASSERT_TRUE(WriteWholeFile(path, std::string(f.begin(), f.end())));
}

// ---------------------------------------------------------------- stereo

// The rig's calibration, plane and process files and out/, without images:
// every case below is refused before one is read.
scena::Job Rig(Banco &b) {
  EXPECT_TRUE(scena::ScriviCal(b.d + "cam0.cal", 0) && scena::ScriviCal(b.d + "cam1.cal", 1));
  EXPECT_EQ(ScriviCostPiano((b.d + "piano.clz").c_str(), 0, 0, 0, 28.0f / 168.0f), 0);
  EXPECT_TRUE(WriteWholeFile(b.d + "proc.cfg", scena::Processo()));
  scena::Job j;
  j.dir = b.d;
  j.outDir = b.Cartella("out/");
  j.last = 2;
  j.niter = 1;
  return j;
}

// The rig's images of numbers 1 and 2: a sheet on z = 0 moved uniformly.
void Immagini(Banco &b) {
  const float piano[3] = {0, 0, 0};
  ASSERT_TRUE(scena::ScriviImmagini(b.d, 1, 2, scena::Uniforme, piano));
}

// Camera 0's frame b of both numbers cut to its top 256 rows.
void FrameBTagliato(Banco &b) {
  Immagini(b);
  for (const char *f : {"img0_0001b.b16", "img0_0002b.b16"}) {
    uint16_t **m = nullptr;
    long w = 0, h = 0;
    ASSERT_EQ(leggiallb16((b.d + f).c_str(), &w, &h, &m), 0);
    std::vector<float> v(static_cast<size_t>(w) * 256);
    for (size_t i = 0; i < v.size(); i++) v[i] = m[0][i];
    handmade_aligned_free(m);
    float **t = SynthToMatrix(v, 256, static_cast<int>(w));
    ASSERT_NE(t, nullptr);
    const int r = scrivib16((b.d + f).c_str(), w, 256, t, 0);
    handmade_aligned_free(t);
    ASSERT_EQ(r, 0);
  }
}

// The rig camera file at path with its focal length (Parameter 8) 0.
void FuocoZero(const std::string &path) {
  std::vector<std::string> righe;
  std::istringstream in(ReadWholeFile(path));
  for (std::string l; std::getline(in, l);)
    righe.push_back(l.size() >= 11 && l.compare(l.size() - 11, 11, "Parameter 8") == 0
                        ? "0,\t\tParameter 8"
                        : l);
  std::string t;
  for (const std::string &l : righe) t += l + "\n";
  ASSERT_NE(t.find("0,\t\tParameter 8\n"), std::string::npos);
  ASSERT_TRUE(WriteWholeFile(path, t));
}

// The job files of the four two-camera kinds, by name.
using TestoScena = std::string (scena::Job::*)() const;
const std::map<std::string, TestoScena> kScena = {{"stereo", &scena::Job::Stereo},
                                                  {"soloff", &scena::Job::Soloff},
                                                  {"disparity", &scena::Job::Disparity},
                                                  {"avgcorr", &scena::Job::AvgCorr}};

// ---------------------------------------------------------------- pre-processing

// Numbers 1 and 2, exposures a and b, 12 x 16 (width x height) in in/;
// threshold 10; out/.
PreProcJobCfg PreProc(Banco &b) {
  b.Cartella("in/");
  for (const char *f : {"img1a", "img1b", "img2a", "img2b"})
    EXPECT_EQ(WriteTiff8(b.d + "in/" + f + ".tif", std::vector<float>(16 * 12, 50.0f), 16, 12), 0);
  PreProcJobCfg j;
  j.inRoot = "img{#i}{a|b}";
  j.inDir = b.d + "in/";
  j.outRoot = "o{#i}{a|b}";
  j.outDir = b.Cartella("out/");
  j.op = "2";
  j.extra = {"10, threshold"};
  return j;
}

void MinimoDi(const Banco &b, const char *nome, int rows, int cols) {
  ASSERT_EQ(WriteTiff8(b.d + "in/" + nome, std::vector<float>(rows * cols, 5.0f), rows, cols), 0);
}

// ---------------------------------------------------------------- the table

// Where the job's line goes besides the console: the general log (a job's
// failure, written by the dispatcher), the trial log (a line of the job), or
// none (the logs are what cannot be opened).
enum class Log { kGenerale, kProve, kNessuno };

struct Rifiuto {
  const char *caso;
  const char *lavoro;  // the job kind, for the reader of the table
  std::function<void(Banco &)> prepara;
  std::vector<std::string> parole;  // "%d" is the job's folder
  Log log = Log::kGenerale;
  bool senzaOverride = false;  // binds an ordinary user only
  int codice = 0;              // the job's own result; 0 not checked
  bool riesce = false;         // another image of the job gives its result
};
void PrintTo(const Rifiuto &r, std::ostream *os) { *os << r.lavoro << ": " << r.caso; }

// The output folder of a two-camera job of kind k changed by f.
std::function<void(Banco &)> ScenaCon(const std::string &k,
                                      std::function<void(Banco &, scena::Job &)> f) {
  return [k, f](Banco &b) {
    scena::Job j = Rig(b);
    f(b, j);
    b.Job((j.*kScena.at(k))());
  };
}
std::function<void(Banco &)> Piv2DCon(std::function<void(Banco &, PivJobCfg &)> f) {
  return [f](Banco &b) {
    PivJobCfg j = Piv2D(b);
    f(b, j);
    b.Job(j.Testo());
  };
}
std::function<void(Banco &)> PreProcCon(std::function<void(Banco &, PreProcJobCfg &)> f) {
  return [f](Banco &b) {
    PreProcJobCfg j = PreProc(b);
    f(b, j);
    b.Job(j.text());
  };
}

const std::string kManca = std::string("(cannot be written: ") + std::strerror(ENOENT) + ")";

std::vector<Rifiuto> Tabella() {
  std::vector<Rifiuto> t = {
      // Output folders: missing, a path through a file, not writable.
      {"output folder missing", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) { j.outDir = b.d + "none/"; }),
       {"Error opening output file %dnone/ " + kManca}},
      {"output folder through a file", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) { j.outDir = b.d + "proc.cfg/out/"; }),
       {std::string("Error opening output file %dproc.cfg/out/ (cannot be written: ") +
        std::strerror(ENOTDIR) + ")"}},
      {"output folder not writable", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         mkdir((b.d + "ro/").c_str(), 0555);
         j.outDir = b.d + "ro/";
       }),
       {std::string("Error opening output file %dro/ (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},
      {"output folder missing", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) { j.outDir = b.d + "none/"; }),
       {"Error opening output file in dir:\n%dnone/ " + kManca}},
      {"output folder not writable", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) {
         mkdir((b.d + "ro/").c_str(), 0555);
         j.outDir = b.d + "ro/";
       }),
       {std::string("Error opening output file in dir:\n%dro/ (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},
      {"output folder through a file", "stereo",
       ScenaCon("stereo", [](Banco &b, scena::Job &j) { j.outDir = b.d + "proc.cfg/"; }),
       {std::string("Error opening output file in dir:\n%dproc.cfg/ (cannot be written: ") +
        std::strerror(ENOTDIR) + ")"}},
      {"output folder not writable", "soloff",
       ScenaCon("soloff",
                [](Banco &b, scena::Job &j) {
                  mkdir((b.d + "ro/").c_str(), 0555);
                  j.outDir = b.d + "ro/";
                }),
       {std::string("Error opening output file in dir:\n%dro/ (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},

      // An output file that cannot be written: an earlier result made
      // read-only by its user.
      {"field file read-only", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &) {
         ASSERT_TRUE(BlockFile(b.d + "out/", "fld0001.plt", Blocked::kReadOnly, "earlier\n"));
       }),
       {std::string("Unable to open the output file: %dout/fld0001.plt (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},
      {"image read-only", "preproc", PreProcCon([](Banco &b, PreProcJobCfg &) {
         ASSERT_TRUE(BlockFile(b.d + "out/", "o1a.tif", Blocked::kReadOnly, "earlier\n"));
       }),
       {std::string(" writing img:%dout/o1a.tif (cannot be written: ") + std::strerror(EACCES) +
        ")"},
       Log::kGenerale, true},
      {"box file read-only", "preproc", PreProcCon([](Banco &b, PreProcJobCfg &j) {
         j.op = "1";
         j.extra = {"2, nIt", "150, K", "0.2, lam", "1, semiLen", "1, square", "0, mirror",
                    "1, boxes", "[2 2 10 8], box"};
         ASSERT_TRUE(BlockFile(b.d + "out/", "o1a.plt", Blocked::kReadOnly, "earlier\n"));
       }),
       {std::string("Unable to open the output file: %dout/o1a.plt (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},
      {"cell file read-only", "avgcorr",
       ScenaCon("avgcorr",
                [](Banco &b, scena::Job &) {
                  const float piano[3] = {0, 0, 0};
                  ASSERT_TRUE(scena::ScriviImmagini(b.d, 1, 2, scena::Uniforme, piano));
                  ASSERT_TRUE(
                      BlockFile(b.d + "out/", "out.plt", Blocked::kReadOnly, "earlier\n"));
                }),
       {std::string("Unable to open the output file: %dout/out.plt (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},

      // Pre-processing images of another size than the job's, each with both
      // sizes (the inputs are 12 x 16).
      {"minimum images of another size than the inputs", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) {
         j.v = "-2";
         MinimoDi(b, "imga.tif", 20, 12);
         MinimoDi(b, "imgb.tif", 20, 12);
       }),
       {"Image dimensions incompatibles with data in cfg file (the input %din/img1a.tif is 12 x "
        "16 pixels (width x height), the minimum images 12 x 20: every image of a job must have "
        "one size)"}},
      {"minimum images a and b of two sizes", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) {
         j.v = "-2";
         MinimoDi(b, "imga.tif", 16, 12);
         MinimoDi(b, "imgb.tif", 16, 10);
       }),
       {"Image dimensions incompatibles with data in cfg file (the minimum image %din/imgb.tif "
        "is 10 x 16 pixels (width x height), the minimum image %din/imga.tif is 12 x 16 pixels "
        "(width x height): every image of a job must have one size)"}},
      {"window larger than the images", "preproc",
       PreProcCon([](Banco &, PreProcJobCfg &j) { j.p1 = "[20 12]"; }),
       {"Image dimensions incompatibles with data in cfg file (the window of 12 x 20 pixels "
        "from row 0, column 0 does not fit in the input: %din/img1a.tif is 12 x 16 pixels "
        "(width x height))"}},

      // The 2D restart field: missing, not readable, not a restart field.
      {"restart field missing", "piv2d", Piv2DCon(Ripartenza),
       {std::string("It is not possible to open the input Tecplot file %dout/fld0001.plt "
                    "(cannot be opened: ") +
        std::strerror(ENOENT) + ")"},
       Log::kProve},
      {"restart field not readable", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Ripartenza(b, j);
         ASSERT_TRUE(WriteWholeFile(b.d + "out/fld0001.plt", "TITLE=\"x\"\n"));
         chmod((b.d + "out/fld0001.plt").c_str(), 0);
       }),
       {std::string("It is not possible to open the input Tecplot file %dout/fld0001.plt "
                    "(cannot be opened: ") +
        std::strerror(EACCES) + ")"},
       Log::kProve, true},
      {"restart field of four variables", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Ripartenza(b, j);
         CampoQuattro(b.d + "out/fld0001.plt", 1);
       }),
       {"It is not possible to open the input Tecplot file %dout/fld0001.plt (it holds 4 "
        "variables; a restart field holds 6: x, y, u, v, sn, Info)"},
       Log::kProve},
      {"restart field of the other byte order", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Ripartenza(b, j);
         const std::string f = b.d + "out/fld0001.plt";
         CampoQuattro(f, 0);
         // The 1 after the magic word, as a writer of the other order stores it.
         std::string t = ReadWholeFile(f);
         ASSERT_GT(t.size(), 12u);
         std::reverse(t.begin() + 8, t.begin() + 12);
         ASSERT_TRUE(WriteWholeFile(f, t));
       }),
       {"It is not possible to open the input Tecplot file %dout/fld0001.plt (a binary field of "
        "the other byte order)"},
       Log::kProve},
      {"restart field a folder", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Ripartenza(b, j);
         mkdir((b.d + "out/fld0001.plt").c_str(), 0755);
       }),
       {"It is not possible to open the input Tecplot file %dout/fld0001.plt (is a folder, not "
        "a file)"},
       Log::kProve},

      // A folder, or an empty file, where a file of values belongs.
      {"main file a folder", "batch",
       [](Banco &b) {
         b.main = b.d + "main.cfg";
         mkdir(b.main.c_str(), 0755);
       },
       {"Error in opening the main configuration file:\n%dmain.cfg\nis a folder, not a file"}},
      {"main file empty", "batch",
       [](Banco &b) {
         b.main = b.d + "main.cfg";
         ASSERT_TRUE(WriteWholeFile(b.main, ""));
       },
       {"Reading TAG main cfg file %dmain.cfg or unidentified Tag ", "\nthe file is empty\n"}},
      {"job file a folder", "piv2d", [](Banco &b) {
         b.job = b.d + "job.cfg";
         mkdir(b.job.c_str(), 0755);
       },
       {"Error opening test cfg file %djob.cfg (is a folder, not a file)"}},
      {"job file empty", "piv2d", [](Banco &b) { b.Job(""); },
       {"Error reading TAG of the .cfg file %djob.cfg or TAG \"        \" unknown (the file is "
        "empty)"}},
      {"process file a folder", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &) {
         b.InCartella("proc.cfg");
       }),
       {"Error opening test cfg file %dproc.cfg (is a folder, not a file)"}},
      {"process file empty", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &) {
         ASSERT_TRUE(WriteWholeFile(b.d + "proc.cfg", ""));
       }),
       {"Error reading line 1 of cfg file %dproc.cfg (the file is empty)"}},
      {"process file a folder", "soloff",
       ScenaCon("soloff", [](Banco &b, scena::Job &) { b.InCartella("proc.cfg"); }),
       {"Error opening test cfg file %dproc.cfg (is a folder, not a file)"}},
      {"calibration file a folder", "stereo",
       ScenaCon("stereo", [](Banco &b, scena::Job &) { b.InCartella("cam0.cal"); }),
       {"Error opening test cfg file %dcam0.cal (is a folder, not a file)"}},
      {"calibration file a folder", "avgcorr",
       ScenaCon("avgcorr", [](Banco &b, scena::Job &) { b.InCartella("cam1.cal"); }),
       {"Error opening calibration file %dcam1.cal (is a folder, not a file)"}},
      {"calibration file a folder", "disparity",
       ScenaCon("disparity", [](Banco &b, scena::Job &) { b.InCartella("cam1.cal"); }),
       {"Error opening test cfg file %dcam1.cal (is a folder, not a file)"}},
      {"plane file a folder", "stereo",
       ScenaCon("stereo", [](Banco &b, scena::Job &) { b.InCartella("piano.clz"); }),
       {"Error opening test cfg file %dpiano.clz (is a folder, not a file)"}},
      {"plane file empty", "soloff", ScenaCon("soloff", [](Banco &b, scena::Job &) {
         ASSERT_TRUE(WriteWholeFile(b.d + "piano.clz", ""));
       }),
       {"Error reading TAG of the .cfg file %dpiano.clz or TAG \"        \" unknown (the file "
        "is empty)"}},

      // Job files the main file lists that cannot be opened: the system's
      // reason, in the line and in the batch's closing text.
      {"job file missing", "batch", [](Banco &b) { b.job = b.d + "nojob.cfg"; },
       {std::string("Error opening test cfg file %dnojob.cfg (cannot be opened: ") +
        std::strerror(ENOENT) + ")"}},
      {"job file not readable", "batch",
       [](Banco &b) {
         b.Job("%QV10002\n");
         chmod(b.job.c_str(), 0);
       },
       {std::string("Error opening test cfg file %djob.cfg (cannot be opened: ") +
        std::strerror(EACCES) + ")"},
       Log::kGenerale, true},

      // Two depths, or a frame smaller than the region, in one 2D pair.
      {"frames of 8 and 16 bits", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &) {
         Tiff16(b.d + "img0001b.tif", kLato, kLato);
       }),
       {"%dimg0001b.tif - File not found or reading error (frame B is 16-bit and frame A "
        "%dimg0001a.tif 8-bit: both need one depth)"}},
      {"reference of another depth", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &j) {
         j.modo = -1;
         Tiff16(b.d + "imga.tif", kLato, kLato);
         ASSERT_EQ(WriteTiff8(b.d + "imgb.tif", std::vector<float>(kLato * kLato, 0.f), kLato,
                              kLato),
                   0);
       }),
       {"%dimga.tif - File not found or reading error (the reference is 16-bit and its image "
        "%dimg0001a.tif 8-bit: both need one depth)"}},
      {"frame B smaller than the region", "piv2d", Piv2DCon([](Banco &b, PivJobCfg &) {
         ASSERT_EQ(WriteTiff8(b.d + "img0001b.tif", std::vector<float>(48 * kLato, 9.f), 48,
                              kLato),
                   0);
       }),
       {"%dimg0001b.tif - Image dimensions incompatibles with data in cfg file (the region of 64 "
        "x 64 pixels (width x height) from row 0, column 0 needs an image of 64 x 64; the image "
        "is 64 x 48)"}},
      // The refused pair's own line in the general log, while pair 2 gives
      // the job its field.
      {"frame B smaller than the region, the other pair read", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         j.last = 2;
         ASSERT_EQ(WriteTiff8(b.d + "img0001b.tif", std::vector<float>(48 * kLato, 9.f), 48,
                              kLato),
                   0);
       }),
       {"%dimg0001b.tif - Image dimensions incompatibles with data in cfg file (the region of 64 "
        "x 64 pixels (width x height) from row 0, column 0 needs an image of 64 x 64; the image "
        "is 64 x 48)"},
       Log::kGenerale, false, 0, true},
      // A sequence's region must fit one frame: the sizes are the frame's,
      // not those of frames n and n + 1 stacked.
      {"sequence region below its frame", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Sequenza(b.d + "cam.seq");
         j.root = "cam";
         j.inExt = ".seq";
         j.modo = kLato;
         j.riga = 10;
       }),
       {"%dcam.seq - Image dimensions incompatibles with data in cfg file (the region of 64 x 64 "
        "pixels (width x height) from row 10, column 0 of each frame needs frames of 64 x 74; "
        "the frames of the sequence are 64 x 64)"}},

      // A camera sequence in a two-file pair mode: frame n against itself.
      {"sequence in pair mode 1", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Sequenza(b.d + "cam.seq");
         j.root = "cam";
         j.inExt = ".seq";
       }),
       {"Error cfg %djob.cfg par#11:pair mode 1 reads each pair from two files, but %dcam.seq "
        "is a camera sequence: number n reads frames n and n + 1 stacked in one image, and both "
        "frames would be cut from frame n, measured against itself; set the pair mode to the "
        "frame height, 64"}},
      {"sequence in pair mode -3", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Sequenza(b.d + "cam.seq");
         j.root = "cam";
         j.inExt = ".SEQ";
         std::filesystem::rename(b.d + "cam.seq", b.d + "cam.SEQ");
         j.modo = -3;
       }),
       {"par#11:pair mode -3 reads each pair from two files, but %dcam.SEQ is a camera sequence",
        "set the pair mode to the frame height, 64"}},
      {"sequence in pair mode 2", "stereo",
       ScenaCon("stereo",
                [](Banco &b, scena::Job &j) {
                  Sequenza(b.d + "img0_.seq");
                  Sequenza(b.d + "img1_.seq");
                  j.inExt = ".seq";
                  j.sfas = 2;
                }),
       {"%djob.cfg - Sfas 2 reads each pair from two files, but %dimg0_.seq is a camera "
        "sequence",
        "set Sfas to the frame height, 64"},
       Log::kGenerale, false, -2},
      {"sequence in pair mode 1", "soloff",
       ScenaCon("soloff",
                [](Banco &b, scena::Job &j) {
                  Sequenza(b.d + "img0_.seq");
                  j.inExt = ".seq";
                }),
       {"%djob.cfg - Sfas 1 reads each pair from two files, but %dimg0_.seq is a camera "
        "sequence",
        "set Sfas to the frame height, 64"},
       Log::kGenerale, false, -2},
      // Frames that do not cover the range: said with the pair mode's fault.
      {"sequence in pair mode 1 from number 9 of 3 frames", "stereo",
       ScenaCon("stereo",
                [](Banco &b, scena::Job &j) {
                  Sequenza(b.d + "img0_.seq");
                  Sequenza(b.d + "img1_.seq");
                  j.inExt = ".seq";
                  j.first = 9;
                  j.last = 10;
                }),
       {"%djob.cfg - Sfas 1 reads each pair from two files, but %dimg0_.seq is a camera "
        "sequence",
        "set Sfas to the frame height, 64; and the range does not fit the file: number 9 reads "
        "frames 9 and 10, but the file's numbers run from 1 to 2"},
       Log::kGenerale, false, -2},
      {"sequence of one frame in pair mode 1", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Sequenza(b.d + "cam.seq", 1);
         j.root = "cam";
         j.inExt = ".seq";
       }),
       {"%dcam.seq is a camera sequence",
        "set the pair mode to the frame height, 64; and the range does not fit the file: number "
        "n reads frames n and n + 1, but the file holds no two frames"}},

      // A camera sequence in a one-file pair mode below the frame height
      // with a region as high as the frame: frame B runs from frame n into
      // frame n + 1.
      {"sequence frame B across two frames", "piv2d",
       Piv2DCon([](Banco &b, PivJobCfg &j) {
         Sequenza(b.d + "cam.seq");
         j.root = "cam";
         j.inExt = ".seq";
         j.modo = 40;
       }),
       {"Error cfg %djob.cfg par#11:pair mode 40 cuts frame B from rows 40 to 103 of frames n "
        "and n + 1 one above the other, across both: %dcam.seq is a camera sequence of frames "
        "of 64 rows (frame n rows 0 to 63, frame n + 1 rows 64 to 127), and frames A and B must "
        "each lie inside one frame (the region from row 0, 64 rows high, frame B 40 rows "
        "lower); set the pair mode to the frame height, 64, to pair frame n with frame n + 1"},
       Log::kGenerale, false, -10},

      // A common zone whose lower bound is not below its upper one: the
      // stereo and disparity grids run from the lower bounds up and would
      // lie outside the zone (the Soloff grid steps either way). A zone
      // symmetric about the origin keeps its corners when swapped, so no
      // corner check stands in for this one.
      {"common zone swapped in x", "stereo",
       ScenaCon("stereo",
                [](Banco &b, scena::Job &j) {
                  Immagini(b);
                  std::swap(j.xinf, j.xsup);
                }),
       {"Error in the configuration file %djob.cfg\n The common zone needs each lower bound "
        "below its upper one: xinfZC 16, yinfZC -14, xsupZC -16, ysupZC 14 (xinfZC is not below "
        "xsupZC)"},
       Log::kGenerale, false, -2},
      {"common zone swapped in x and y", "stereo",
       ScenaCon("stereo",
                [](Banco &b, scena::Job &j) {
                  Immagini(b);
                  std::swap(j.xinf, j.xsup);
                  std::swap(j.yinf, j.ysup);
                }),
       {"xinfZC 16, yinfZC 14, xsupZC -16, ysupZC -14 (xinfZC is not below xsupZC, yinfZC is "
        "not below ysupZC)"},
       Log::kGenerale, false, -2},
      {"common zone swapped in y", "disparity",
       ScenaCon("disparity",
                [](Banco &b, scena::Job &j) {
                  Immagini(b);
                  std::swap(j.yinf, j.ysup);
                }),
       {"Error in the configuration file %djob.cfg\n The common zone needs each lower bound "
        "below its upper one: xinfZC -16, yinfZC 14, xsupZC 16, ysupZC -14 (yinfZC is not below "
        "ysupZC)"},
       Log::kGenerale, false, -2},
      {"common zone of one x", "disparity",
       ScenaCon("disparity",
                [](Banco &b, scena::Job &j) {
                  Immagini(b);
                  j.xsup = j.xinf;
                }),
       {"xinfZC -16, yinfZC -14, xsupZC -16, ysupZC 14 (xinfZC is not below xsupZC)"},
       Log::kGenerale, false, -2},
      {"common zone swapped in x", "avgcorr",
       ScenaCon("avgcorr",
                [](Banco &b, scena::Job &j) {
                  Immagini(b);
                  std::swap(j.xinf, j.xsup);
                }),
       {"Error in the configuration file %djob.cfg\n The common zone needs each lower bound "
        "below its upper one: xinfZC 16, yinfZC -14, xsupZC -16, ysupZC 14 (xinfZC is not below "
        "xsupZC)"},
       Log::kGenerale, false, -2},

      {"calibration file empty", "avgcorr", ScenaCon("avgcorr", [](Banco &b, scena::Job &) {
         ASSERT_TRUE(WriteWholeFile(b.d + "cam0.cal", ""));
       }),
       {"Error opening calibration file %dcam0.cal (the file is empty)"}},

      // Logs that cannot be opened, with the system's reason.
      {"log folder not writable", "batch",
       [](Banco &b) {
         b.main = b.d + "main.cfg";
         ASSERT_TRUE(WriteWholeFile(b.main, "%SP00001\n0, jobs\n"));
         ASSERT_EQ(chmod(b.d.c_str(), 0555), 0);
       },
       {std::string("Non è possibile aprire il file di log%dgen.log (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kNessuno, true},
      {"trial log read-only", "batch",
       [](Banco &b) {
         b.main = b.d + "main.cfg";
         ASSERT_TRUE(WriteWholeFile(b.main, "%SP00001\n0, jobs\n"));
         ASSERT_TRUE(BlockFile(b.d, "prove.log", Blocked::kReadOnly, "earlier\n"));
       },
       {std::string("Non è possibile aprire il file di log%dprove.log (cannot be written: ") +
        std::strerror(EACCES) + ")"},
       Log::kNessuno, true},

      // Pre-processing job files that stop short or pass a bound.
      {"job file of its tag alone", "preproc", [](Banco &b) { b.Job("%IMPR001\n"); },
       {"Error reading line 2 of cfg file %djob.cfg (the file ends there: it has 1 line)"}},
      // Job files cut inside their last line: its value, "1" or "10", stays
      // with no comma and no line break.
      {"job file cut inside its last line", "preproc",
       [](Banco &b) {
         PreProcJobCfg j = PreProc(b);
         j.extra = {"10"};
         std::string t = j.text();
         t.pop_back();
         b.Job(t);
       },
       {"Error reading line 15 of cfg file %djob.cfg (the file ends inside that line: it is the "
        "last, with no line break)"}},
      {"job file cut inside its last line", "piv2d",
       [](Banco &b) {
         std::string t = Piv2D(b).Testo();
         t.erase(t.rfind(", WrtFlag\n"));
         b.Job(t);
       },
       {"Error reading line 29 of cfg file %djob.cfg (the file ends inside that line: it is the "
        "last, with no line break)"}},
      // A whole last line, its comma there, with a value that is not a
      // number and no line break: the value is named, not a cut.
      {"job file whose whole last line holds a bad value", "piv2d",
       [](Banco &b) {
         std::string t = Piv2D(b).Testo();
         t.replace(t.rfind("1, WrtFlag\n"), std::string::npos, "x, WrtFlag");
         b.Job(t);
       },
       {"Error reading line 29 of cfg file %djob.cfg\n"}},
      {"nIt above its limit", "preproc", PreProcCon([](Banco &, PreProcJobCfg &j) {
         j.op = "1";
         j.extra = {"100001, nIt", "150, K", "0.2, lam", "1, semiLen", "1, square", "0, mirror",
                    "0, boxes"};
       }),
       {"Error reading line 15 of cfg file %djob.cfg: nIt is 100001, above the limit of 100000 "
        "passes"}},
      // A camera sequence as pre-processing input, both frames in it (v the
      // frame height): a template without a group names no input, and a
      // sequence is no image of this job.
      {"camera sequence, template without a group", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) {
         Sequenza(b.d + "in/cam.seq");
         j.inRoot = "cam";
         j.inExt = ".seq";
         j.v = "64";
         j.range = "[1 1]";
       }),
       {"Error (-1) reading img:%din/cam.seq (the template cam: No curly bracket found)"}},
      {"camera sequence", "preproc",
       PreProcCon([](Banco &b, PreProcJobCfg &j) {
         Sequenza(b.d + "in/cam.seq");
         j.inRoot = "cam{}";
         j.inExt = ".seq";
         j.v = "64";
         j.range = "[1 1]";
       }),
       {"Error (-3) reading img:%din/cam.seq (a camera sequence: this job reads one image a file; "
        "the frames of a sequence are read by the 2D PIV, stereo and disparity jobs)"}},
  };
  // The exposure FlagImgTau names (0 both, 1 A, 2 B), in the two disparity
  // kinds that read it: any other value is refused at set-up with the value.
  struct Tau {
    const char *caso;
    int valore;
  };
  for (const char *k : {"disparity", "avgcorr"})
    for (const Tau &v : {Tau{"FlagImgTau -1", -1}, Tau{"FlagImgTau -2147483648", INT_MIN},
                         Tau{"FlagImgTau 3", 3}})
      t.push_back({v.caso, k,
                   ScenaCon(k, [v](Banco &, scena::Job &j) { j.flagImgTau = v.valore; }),
                   {"Errore nel file di configurazione %djob.cfg\n Il Flag per l'immagine da "
                    "processare deve essere 0, 1 o 2: FlagImgTau is " +
                    std::to_string(v.valore) +
                    " (0 processes both exposures, 1 exposure A only, 2 exposure B only)"},
                   Log::kGenerale, false, -2});
  // The time between the exposures divides every velocity: a finite time
  // above 0, one check in both kinds that use it, with the value. With dt
  // inf the Soloff job would otherwise write a field of zeros as valid.
  struct Tempo {
    const char *caso;
    double dt;
    const char *parole;
  };
  for (const char *k : {"stereo", "soloff"})
    for (const Tempo &v : {Tempo{"dt inf", HUGE_VAL, ": dt is inf, not a finite number"},
                           Tempo{"dt 1e39 (inf in single precision)", 1e39,
                                 ": dt is inf, not a finite number"},
                           Tempo{"dt nan", std::nan(""), ": dt is nan, not a finite number"},
                           Tempo{"dt 0", 0, ": dt is 0"}, Tempo{"dt -1", -1, ": dt is -1"}})
      t.push_back({v.caso, k,
                   ScenaCon(k,
                            [v](Banco &b, scena::Job &j) {
                              Immagini(b);
                              j.dt = v.dt;
                            }),
                   {std::string("Error in the configuration file %djob.cfg\n The time between "
                                "the exposures must be larger than 0") +
                    v.parole},
                   Log::kGenerale, false, -2});
  // A finite dt above 0 so small that the largest displacement the job can
  // measure, over it, overflows a float velocity: every point would be inf
  // or NaN, marked valid. The same check and text, naming dt, the pixels
  // and the resolution (the zone is 32 x 28 mm on 192 x 168 rectified
  // pixels of 1/6 mm; the Soloff job measures the processed part of 240 x
  // 240 raw pixels). The bound is about 192e4 / 3.4e38 = 5.64e-33 in the
  // stereo job's PIV (pixels x 1e4 / dt in float), 40e3 / 3.4e38 = 1.18e-34
  // in the Soloff reconstruction (mm x 1000 / dt).
  struct Minimo {
    const char *caso, *lavoro;
    double dt;
    const char *parole;
  };
  for (const Minimo &v :
       {Minimo{"dt 1e-40", "stereo", 1e-40,
               ": dt is 9.99995e-41, too small: the largest displacement the job can measure, "
               "the 192 pixels of the rectified images' width at 0.166667 mm a pixel (32 mm), "
               "over dt overflows a float velocity (above 3.40282e+38)"},
        Minimo{"dt just below the bound", "stereo", 5.5e-33,
               ": dt is 5.5e-33, too small: the largest displacement the job can measure, the "
               "192 pixels of the rectified images' width"},
        Minimo{"dt 1e-40", "soloff", 1e-40,
               ": dt is 9.99995e-41, too small: the largest displacement the job can measure, "
               "the 240 pixels of the processed images' width at 0.166667 mm a pixel (40 mm), "
               "over dt overflows a float velocity (above 3.40282e+38)"},
        Minimo{"dt just below the bound", "soloff", 1.1e-34,
               ": dt is 1.1e-34, too small: the largest displacement the job can measure, the "
               "240 pixels of the processed images' width"},
        // With statistics (four images here) the square of that velocity
        // must be a finite float too: the second moments are written as
        // floats. 32 mm x 1e3 / dt in the stereo job, 40 mm x 1e3 / dt in
        // the Soloff job, against sqrt(3.40282e38) = 1.84467e19.
        Minimo{"dt whose velocity squared overflows the statistics", "stereo", 1.7e-15,
               ": dt is 1.7e-15, too small: the largest displacement the job can measure, the "
               "192 pixels of the rectified images' width at 0.166667 mm a pixel (32 mm), over "
               "dt gives a velocity whose square overflows the float second moments of the "
               "statistics (a velocity above 1.84467e+19)"},
        Minimo{"dt whose velocity squared overflows the statistics", "soloff", 2.1e-15,
               ": dt is 2.1e-15, too small: the largest displacement the job can measure, the "
               "240 pixels of the processed images' width at 0.166667 mm a pixel (40 mm), over "
               "dt gives a velocity whose square overflows the float second moments of the "
               "statistics (a velocity above 1.84467e+19)"}})
    t.push_back({v.caso, v.lavoro,
                 ScenaCon(v.lavoro,
                          [v](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.dt = v.dt;
                          }),
                 {std::string("Error in the configuration file %djob.cfg\n The time between "
                              "the exposures must be larger than 0") +
                  v.parole},
                 Log::kGenerale, false, -2});
  // A Soloff grid laid from NumVetx 15 on the zone's 32 mm (steps of
  // 32 / 14 = 2.28571 mm) and NumVety -1 (the same step) has no row on a
  // zone 2 mm high, and no column the other way round: refused like a count
  // of 1, naming the grid and the sizes (it used to end as a memory error).
  t.push_back({"grid without rows", "soloff",
               ScenaCon("soloff",
                        [](Banco &, scena::Job &j) {
                          j.numVety = -1;
                          j.yinf = -1;
                          j.ysup = 1;
                        }),
               {"Error in the configuration file %djob.cfg\n The Soloff grid of 15*0 points "
                "(NumVetx 15, NumVety -1) has no row: the zone's height, 2 (y from -1 to 1), is "
                "less than one step of 2.28571, the zone's width, 32, over NumVetx - 1 = 14 "
                "steps"},
               Log::kGenerale, false, -2});
  t.push_back({"grid without columns", "soloff",
               ScenaCon("soloff",
                        [](Banco &, scena::Job &j) {
                          j.numVetx = -1;
                          j.numVety = 13;
                          j.xinf = -1;
                          j.xsup = 1;
                        }),
               {"Error in the configuration file %djob.cfg\n The Soloff grid of 0*13 points "
                "(NumVetx -1, NumVety 13) has no column: the zone's width, 2 (x from -1 to 1), "
                "is less than one step of 2.33333, the zone's height, 28, over NumVety - 1 = 12 "
                "steps"},
               Log::kGenerale, false, -2});
  // Camera 0's focal length 0 (Parameter 8 of its file): it maps every
  // point to its centre, so no grid point has a solution. Each image is a
  // failed image, and the job ends as one without a field summed, naming
  // the cause.
  t.push_back({"camera 0 focal length 0", "soloff",
               ScenaCon("soloff",
                        [](Banco &b, scena::Job &) {
                          Immagini(b);
                          FuocoZero(b.d + "cam0.cal");
                        }),
               {"%djob.cfg - Neanche un campo buono trovato: No result written: 2 image numbers "
                "tried; first cause (number 1): Image 0001: no valid vector in the Soloff grid "
                "of 15*13 points: 0 lie outside a camera's field or cannot be mapped there, 195 "
                "give a singular system (the cameras' mapping derivatives determine no three "
                "components there: check the calibration constants), 0 meet a camera vector "
                "that is not valid, 0 give a velocity that is not a finite float"},
               Log::kGenerale, false, -5});
  // A stereo or Soloff job without fields (WrtFlag 0) whose statistics are
  // none either (a single image, or StatFlag -1) would write nothing: it is
  // no success.
  const std::string kNiente =
      "%djob.cfg - Nothing would be written: WrtFlag 0 asks for no field (1 writes the "
      "three-component field of every image, 2 both cameras' fields), and ";
  for (const char *k : {"stereo", "soloff"}) {
    t.push_back({"WrtFlag 0 and one image", k,
                 ScenaCon(k,
                          [](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.wrt = 0;
                            j.first = j.last = 2;
                          }),
                 {kNiente + "one image (FirstImg = LastImg = 2) makes no statistics"},
                 Log::kGenerale, false, -2});
    t.push_back({"WrtFlag 0 and StatFlag -1", k,
                 ScenaCon(k,
                          [](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.wrt = 0;
                            j.statFlag = -1;
                          }),
                 {kNiente + "StatFlag -1 asks for no statistics"}, Log::kGenerale, false, -2});
    // The text names the file's own WrtFlag, 4 here, not what the checks
    // make of it (they set bit 4 for a single image themselves).
    const std::string kQuattro =
        "%djob.cfg - Nothing would be written: WrtFlag 4 asks for no field (1 writes the "
        "three-component field of every image, 2 both cameras' fields), and ";
    t.push_back({"WrtFlag 4 and one image", k,
                 ScenaCon(k,
                          [](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.wrt = 4;
                            j.first = j.last = 2;
                          }),
                 {kQuattro + "one image (FirstImg = LastImg = 2) makes no statistics"},
                 Log::kGenerale, false, -2});
    t.push_back({"WrtFlag 4 and two images", k,
                 ScenaCon(k,
                          [](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.wrt = 4;
                          }),
                 {kQuattro + "WrtFlag bit 4 asks for no statistics"}, Log::kGenerale, false, -2});
  }
  // The stereo job de-warping through the PIV (odd mode) writes no
  // rectified image whatever salvarad says.
  t.push_back({"WrtFlag 0 and one image, salvarad 1 in an odd mode", "stereo",
               ScenaCon("stereo",
                        [](Banco &b, scena::Job &j) {
                          Immagini(b);
                          j.wrt = 0;
                          j.first = j.last = 1;
                          j.salvarad = 1;
                          j.modo = 1;
                        }),
               {kNiente + "one image (FirstImg = LastImg = 1) makes no statistics"},
               Log::kGenerale, false, -2});
  // Exposure B alone (FlagImgTau 2) on camera sequences of frames of 512
  // rows: frame B across frames n and n + 1, or in frame n + 1 one row
  // lower than the region (rows 136 to 375), is refused in the words of
  // frame B alone; frame A's place does not matter.
  for (const char *k : {"disparity", "avgcorr"}) {
    auto sequenze = [](int sfas) {
      return [sfas](Banco &b, scena::Job &j) {
        Sequenza(b.d + "img0_.seq", 3, 512, 512);
        Sequenza(b.d + "img1_.seq", 3, 512, 512);
        j.inExt = ".seq";
        j.sfas = sfas;
        j.flagImgTau = 2;
      };
    };
    const std::string altezza =
        "; set Sfas to the frame height, 512, to read frame B from frame n + 1 at the region's "
        "place";
    t.push_back({"exposure B alone across two frames", k, ScenaCon(k, sequenze(200)),
                 {"%djob.cfg - Sfas 200 cuts frame B from rows 336 to 575 of frames n and n + 1 "
                  "one above the other, across both: %dimg0_.seq is a camera sequence of frames "
                  "of 512 rows (frame n rows 0 to 511, frame n + 1 rows 512 to 1023), and frame "
                  "B, the only frame read, must lie inside one frame (the region from row 136, "
                  "240 rows high, frame B 200 rows lower)" +
                  altezza},
                 Log::kGenerale, false, -2});
    t.push_back({"exposure B alone one row lower in frame n + 1", k, ScenaCon(k, sequenze(513)),
                 {"%djob.cfg - Sfas 513 cuts frame B, the only frame read, from rows 649 to 888 "
                  "(rows 137 to 376 of frame n + 1): %dimg0_.seq is a camera sequence of frames "
                  "of 512 rows, and frame B would lie 1 row lower in its frame than the region "
                  "(from row 136, 240 rows high), which moves the part of the image measured" +
                  altezza},
                 Log::kGenerale, false, -2});
  }
  // Every two-camera kind names the system's reason for a missing output
  // folder in its own words, and a frame smaller than the region with the
  // size the region needs and the file's, on the line that names the file.
  // Each refuses at set-up camera sequences whose frame B, in Sfas 100 on
  // frames of 380 rows, would run from frame n into frame n + 1 (the
  // processed part is rows 136 to 375).
  for (const auto &k : kScena) {
    t.push_back({"sequence frame B across two frames", k.first.c_str(),
                 ScenaCon(k.first,
                          [](Banco &b, scena::Job &j) {
                            Sequenza(b.d + "img0_.seq", 3, 380, 376);
                            Sequenza(b.d + "img1_.seq", 3, 380, 376);
                            j.inExt = ".seq";
                            j.sfas = 100;
                          }),
                 {"%djob.cfg - Sfas 100 cuts frame B from rows 236 to 475 of frames n and n + 1 "
                  "one above the other, across both: %dimg0_.seq is a camera sequence of frames "
                  "of 380 rows (frame n rows 0 to 379, frame n + 1 rows 380 to 759), and frames "
                  "A and B must each lie inside one frame (the region from row 136, 240 rows "
                  "high, frame B 100 rows lower); set Sfas to the frame height, 380, to pair "
                  "frame n with frame n + 1"},
                 Log::kGenerale, false, -2});
    // Each camera's file with its own frame height: camera 0's frames of
    // 600 rows hold both frames, camera 1's of 380 do not.
    t.push_back({"sequence of camera 1 frame B across two frames", k.first.c_str(),
                 ScenaCon(k.first,
                          [](Banco &b, scena::Job &j) {
                            Sequenza(b.d + "img0_.seq", 3, 600, 376);
                            Sequenza(b.d + "img1_.seq", 3, 380, 376);
                            j.inExt = ".seq";
                            j.sfas = 100;
                          }),
                 {"%djob.cfg - Sfas 100 cuts frame B from rows 236 to 475 of frames n and n + 1 "
                  "one above the other, across both: %dimg1_.seq is a camera sequence of frames "
                  "of 380 rows"},
                 Log::kGenerale, false, -2});
    t.push_back({"output folder missing", k.first.c_str(),
                 ScenaCon(k.first, [](Banco &b, scena::Job &j) { j.outDir = b.d + "none/"; }),
                 {"Error opening output file in dir:\n%dnone/ " + kManca}});
    t.push_back({"frame B of camera 0 cut to 256 rows", k.first.c_str(),
                 ScenaCon(k.first, [](Banco &b, scena::Job &) { FrameBTagliato(b); }),
                 {"%dimg0_0001b.b16 - Image dimensions incompatibles with data in cfg file (the "
                  "region of 240 x 240 pixels (width x height) from row 136, column 136 needs an "
                  "image of 376 x 376; the image is 512 x 256)"},
                 Log::kProve});
    t.push_back({"row end beyond the images", k.first.c_str(),
                 ScenaCon(k.first,
                          [](Banco &b, scena::Job &j) {
                            Immagini(b);
                            j.rigaFine = 600;
                          }),
                 {"%dimg0_0001a.b16 - Image dimensions incompatibles with data in cfg file (the "
                  "region of 240 x 464 pixels (width x height) from row 136, column 136 needs an "
                  "image of 376 x 600; the image is 512 x 512)"},
                 Log::kProve});
  }
  return t;
}

// The result the job itself returns (the dispatcher counts failed jobs
// only): every built-in job, wrapped for one batch.
struct EsitoDelJob {
  static inline int esito = 0;
  static inline fptrBatchProc veri[VEZO_JOB_COUNT] = {};
  template <int K>
  static int Registra(const char *cfg, char *msg) {
    return esito = veri[K](cfg, msg);
  }
  static constexpr fptrBatchProc kRegistra[VEZO_JOB_COUNT] = {
      nullptr,     Registra<1>, Registra<2>, Registra<3>,
      Registra<4>, Registra<5>, Registra<6>};
  EsitoDelJob() {
    esito = 0;
    for (int k = 1; k < VEZO_JOB_COUNT; k++) veri[k] = VezoSetJob(k, kRegistra[k]);
  }
  ~EsitoDelJob() {
    for (int k = 1; k < VEZO_JOB_COUNT; k++) VezoSetJob(k, veri[k]);
  }
  EsitoDelJob(const EsitoDelJob &) = delete;
  EsitoDelJob &operator=(const EsitoDelJob &) = delete;
};

class JobRefusals : public testing::TestWithParam<Rifiuto> {};

TEST_P(JobRefusals, SayWhatWasFound) {
  const Rifiuto &c = GetParam();
  Banco b;
  ASSERT_TRUE(b.tmp.ok());
  OPEN_FOLDER_WITHOUT_OVERRIDE(b.d);
  c.prepara(b);
  ASSERT_FALSE(HasFatalFailure());
  if (b.main.empty()) {
    b.main = b.d + "main.cfg";
    ASSERT_TRUE(WriteWholeFile(b.main, "%SP00001\n1, jobs\n" + b.job + ", job\n"));
  }
  const std::string out = b.d + "out/";
  const bool conOut = std::filesystem::is_directory(out);
  const auto prima = conOut ? FolderEntries(out) : decltype(FolderEntries(out))();
  BatchRun r;
  int esito = 0;
  if (c.senzaOverride) {
    ASSERT_TRUE(RunBatchWithoutOverride(b.main, b.d, &r));
  } else {
    EsitoDelJob registro;
    r = RunBatch(b.main, b.d);
    esito = EsitoDelJob::esito;
  }
  if (c.riesce) {
    // The job gives the other image's result, and logs the refused one.
    EXPECT_EQ(r.result, 0) << r.screen;
  } else {
    // The job fails (the batch counts it, or stops on its main file), and
    // writes nothing.
    EXPECT_NE(r.result, 0) << r.screen;
    if (conOut) {
      EXPECT_EQ(FolderEntries(out), prima);
    }
  }
  if (c.codice != 0) {
    EXPECT_EQ(esito, c.codice);
  }
  const std::string &log = c.log == Log::kProve ? r.proveLog : r.genLog;
  for (const std::string &p : c.parole) {
    const std::string w = WithFolder(p, b.d);
    EXPECT_NE(r.screen.find(w), std::string::npos) << w << "\n--- console\n" << r.screen;
    if (c.log != Log::kNessuno) {
      EXPECT_NE(log.find(w), std::string::npos) << w << "\n--- log\n" << log;
    }
  }
}

std::string Nome(const testing::TestParamInfo<Rifiuto> &i) {
  std::string n = std::string(i.param.lavoro) + "_" + i.param.caso;
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Table, JobRefusals, testing::ValuesIn(Tabella()), Nome);

}  // namespace
