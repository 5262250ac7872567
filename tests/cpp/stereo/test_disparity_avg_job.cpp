// The averaged-correlation disparity job end to end: particle images of a
// laser sheet at a known height seen by the symmetric rig, rendered by the
// test's own pinhole model, processed from the plane z = 0 through the batch
// dispatcher; the plane written must be the sheet.
#include <gtest/gtest.h>
#include <omp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "piv/Vezo.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/disparity.h"
#include "stereo/mapping.h"
#include "stereo_fixture.h"
#include "stereo_rig.h"
#include "stereo_scene.h"
#include "support/batch_run.h"
#include "support/blocked_file.h"
#include "support/full_teams.h"
#include "support/synth_particles.h"

namespace {

// The sheet of the images: z = 1 + 0.01 x - 0.008 y (mm).
double Foglio(double x, double y) { return 1.0 + 0.01 * x - 0.008 * y; }

constexpr int kImmagini = 10;
constexpr double kZona = 30.0;  // common zone -30 .. 30 mm in x and y

// ".cal" text of a rig camera (pinhole, model 10) with its principal point
// moved by dY0 pixels.
std::string CalRig(int cam, double dY0) {
  double c[28];
  rig::CostantiPinhole(c, rig::Angolo(cam));
  c[10] += dY0;
  std::string t = "%SP00015 rig camera\n10, Calibration type\n19, # of parameters\n";
  char riga[64];
  for (int i = 0; i < 19; i++) {
    std::snprintf(riga, sizeof riga, "%.14e,\t\tParameter %d\n", c[i], i);
    t += riga;
  }
  return t + "%\n";
}

// Particle images of the sheet for camera cam (the camera the pixels come
// from), image numbers 1 .. n, written as b16 files img<k>_<nnnn>.b16 for the
// file slot k.
void ScriviImmagini(const TempDir &tmp, int cam, int slot, int n) {
  const rig::Pinhole P = rig::Camera(cam);
  SynthParams sp;
  sp.H = sp.W = rig::kLato;
  sp.diameter = 3.0;
  sp.peak = 1500;
  sp.peakSpread = 0.3;
  for (int im = 1; im <= n; im++) {
    std::mt19937 gen(1000 + im);  // same particles for both cameras
    std::uniform_real_distribution<double> ux(-55, 55), uy(-50, 50), up(0.7, 1.3);
    std::vector<SynthParticle> parts;
    for (int q = 0; q < 6000; q++) {
      const double w[3] = {ux(gen), uy(gen), 0};
      const double a = up(gen);
      double W[3] = {w[0], w[1], Foglio(w[0], w[1])};
      double X, Y;
      P.Proietta(W, &X, &Y);
      parts.push_back({X, Y, sp.peak * a});
    }
    const std::vector<float> img = SynthRender(sp, parts);
    float **m = SynthToMatrix(img, sp.H, sp.W);
    char nome[64];
    std::snprintf(nome, sizeof nome, "img%d_%04d.b16", slot, im);
    ASSERT_EQ(scrivib16(tmp.file(nome).c_str(), sp.W, sp.H, m, 0), 0);
    handmade_aligned_free(m);
  }
}

// Configuration "%SP10006" of the job.
std::string Cfg(const TempDir &tmp, const std::string &out, int niter, int ultima) {
  std::ostringstream t;
  t << "%SP10006 averaged-correlation disparity\n"
    << "cam, calibration root\n"
    << tmp.path() << ", calibration directory\n"
    << "img, ImgRoot\n.b16, InExt\n"
    << tmp.path() << ", InDir\n"
    << "1, FirstImg\n" << ultima << ", LastImg\n4, Digit\n0, RigaPart\n0, ColPart\n"
    << "512, row end\n512, column end\n0, Sfas\n0, FlagImgTau\nrun, OutRoot\n"
    << out << ", OutDir\n10, FlagInt\n0, FlagZonaCom\n"
    << niter << ", Niter\n64, HCella\n64, WCella\n32, HGrid\n32, WGrid\n8, N_NormEpi\n"
    << "2, RaggioFiltro\n0.3, SogliaCor\n3, numStd\n5, nIterMaxValid\n"
    << -kZona << ", xinfZC\n" << -kZona << ", yinfZC\n" << kZona << ", xsupZC\n"
    << kZona << ", ysupZC\n";
  return t.str();
}

// Plane of a ".clz" file.
bool LeggiPiano(const std::string &path, float piano[3]) {
  StereoRecords R;
  const std::string dir = std::filesystem::path(path).parent_path().string() + "/";
  PutText(R.s.percorsocal, dir.c_str());
  PutText(R.s.NomeCostPiano, std::filesystem::path(path).stem().string().c_str());
  char nome[MAX_CHAR];
  if (LeggiCostPiano(nome, &R.dp, &R.s) != 0) return false;
  std::memcpy(piano, R.dp.PianoLaser, 3 * sizeof(float));
  return true;
}

// The last "Plane eq" line of a log and its numbers.
struct Riga {
  std::string testo;
  double dOrt = NAN, outlier = NAN;
};
Riga UltimoPiano(const std::string &log) {
  Riga r;
  size_t p = log.rfind("Plane eq");
  if (p == std::string::npos) return r;
  r.testo = log.substr(p, log.find('\n', p) - p);
  const size_t e = r.testo.find("Res error cal ");
  if (e != std::string::npos) r.dOrt = std::atof(r.testo.c_str() + e + 14);
  const size_t o = r.testo.find("%Outliers=");
  if (o != std::string::npos) r.outlier = std::atof(r.testo.c_str() + o + 10);
  return r;
}

// A job folder: calibration files, images and the configuration; the job
// runs through the batch dispatcher, whose trial log is kept.
struct Lavoro {
  TempDir tmp{"avgjob"};
  std::string out, log, schermo;
  int esito = -99;
  void Prepara(double dY0cam1, bool stessaCamera, int niter, int immagini) {
    out = tmp.file("out/");
    std::filesystem::create_directories(out);
    tmp.write("cam0.cal", CalRig(0, 0));
    tmp.write("cam1.cal", stessaCamera ? CalRig(0, 0) : CalRig(1, dY0cam1));
    ScriviImmagini(tmp, 0, 0, immagini);
    ScriviImmagini(tmp, stessaCamera ? 0 : 1, 1, immagini);
    tmp.write("job.cfg", Cfg(tmp, out, niter, immagini));
  }
  void Esegui(int threads = 0) {
    tmp.write("main.cfg", "%SP00001\n1, jobs\n" + tmp.file("job.cfg") + ", avg\n");
    const int prima = omp_get_max_threads();
    if (threads > 0) omp_set_num_threads(threads);
    const BatchRun b = RunBatch(tmp.file("main.cfg"), tmp.path());
    omp_set_num_threads(prima);
    esito = b.result;
    schermo = b.screen;
    log = b.proveLog;
  }
  // The same run without root's override, on one thread: the job's folder
  // and out/ are readied for it (the caller checks IsSkipped()).
  void EseguiSenzaOverride() {
    OPEN_FOLDER_WITHOUT_OVERRIDE(tmp.path());
    OPEN_FOLDER_WITHOUT_OVERRIDE(out);
    tmp.write("main.cfg", "%SP00001\n1, jobs\n" + tmp.file("job.cfg") + ", avg\n");
    BatchRun b;
    ASSERT_TRUE(RunBatchWithoutOverride(tmp.file("main.cfg"), tmp.path(), &b));
    esito = b.result;
    schermo = b.screen;
    log = b.proveLog;
  }
};

// The cell grid the job works on, from its own configuration.
void GrigliaDelLavoro(const Lavoro &L, int *W, int *H) {
  StereoRecords R;
  InitDisparityAvgCor(&R.dp, &R.d);
  ASSERT_EQ(LeggiCfgDisparityAvgCorr(L.tmp.file("job.cfg").c_str(), &R.s, &R.dp, &R.d), 0);
  char nome[MAX_CHAR];
  ASSERT_EQ(LeggiCostCalib(nome, &R.s, &R.dp), 0);
  ASSERT_GE(ZonaCom(&R.dp), 0);
  ASSERT_EQ(InitAllocDisparityAvgCor(&R.dp, &R.d, &R.s), 0);
  *W = R.d.W;
  *H = R.d.H;
  DeallocaDisparityAvgCor(&R.dp, &R.d);
}

void ControllaPiano(const float p[3], double tol) {
  for (double x : {-kZona, kZona})
    for (double y : {-kZona, kZona})
      EXPECT_NEAR(p[0] + p[1] * x + p[2] * y, Foglio(x, y), tol) << "at " << x << "," << y;
}

TEST(DisparityAvgCorrJob, SheetFoundFromThePlaneZeroWithCellsAndMosaics) {
  Lavoro L;
  L.Prepara(0, false, -3, kImmagini);
  L.Esegui();
  ASSERT_EQ(L.esito, 0) << L.log;
  EXPECT_NE(L.log.find("RAZO - Disparity - Version"), std::string::npos);
  EXPECT_EQ(L.log.find("*** Using plane constants of clz file ***"), std::string::npos);
  float p[3];
  ASSERT_TRUE(LeggiPiano(L.out + "run.clz", p));
  ControllaPiano(p, 0.05);
  const Riga r = UltimoPiano(L.log);
  EXPECT_LE(r.outlier, 10.0) << r.testo;
  EXPECT_LE(std::fabs(r.dOrt), 0.2) << r.testo;
  EXPECT_EQ(r.testo.find("n/a"), std::string::npos) << r.testo;

  // The cell field: every cell of the grid, valid cells on the sheet.
  int W = 0, H = 0;
  GrigliaDelLavoro(L, &W, &H);
  char **nomi = nullptr;
  float ***campi = nullptr;
  int I = 0, J = 0, nVar = 0;
  ASSERT_EQ(Tecinput((L.out + "run.plt").c_str(), &nomi, &I, &J, &campi, &nVar), 0);
  EXPECT_EQ(I, W);
  EXPECT_EQ(J, H);
  ASSERT_EQ(nVar, 6);
  int validi = 0;
  for (int j = 1; j <= J; j++)
    for (int i = 1; i <= I; i++) {
      const float x = campi[0][j][i], y = campi[1][j][i], z = campi[2][j][i];
      if (campi[5][j][i] == 0) {
        validi++;
        EXPECT_NEAR(z, Foglio(x, y), 0.1) << "cell " << j << "," << i;
      } else {
        EXPECT_TRUE(std::isnan(z));
      }
    }
  EXPECT_GE(validi, 0.9 * I * J);
  DeallocTecinput(nomi, campi, nVar);

  // Negative pass count: the mosaics of every pass, readable.
  for (int k = 0; k < 3; k++)
    for (const char *nome : {"run_CC_It_", "run_CC_Rot_It_"}) {
      const std::string f = L.out + nome + std::to_string(k) + ".tif";
      uint16_t **img = nullptr;
      long w = 0, h = 0;
      std::string copia = f;
      ASSERT_GE(LeggiImguShortPreallocated(&copia[0], &img, &w, &h), 0) << f;
      EXPECT_EQ(w, W * 65 - 1) << f;
      handmade_aligned_free(img);
    }

  // A start plane of the same name in the calibration folder is used.
  ASSERT_EQ(ScriviCostPiano(L.tmp.file("run.clz").c_str(), p[0], p[1], p[2], 0.2f), 0);
  L.tmp.write("job.cfg", Cfg(L.tmp, L.out, 1, 3));
  L.Esegui();
  ASSERT_EQ(L.esito, 0) << L.log;
  EXPECT_NE(L.log.find("*** Using plane constants of clz file ***"), std::string::npos);
  ASSERT_TRUE(LeggiPiano(L.out + "run.clz", p));
  ControllaPiano(p, 0.05);

  // A start plane that cannot be read is named and z = 0 is used.
  L.tmp.write("run.clz", "%SP00007\n% plane\nabc,\n");
  L.Esegui();
  ASSERT_EQ(L.esito, 0) << L.log;
  EXPECT_NE(L.log.find("warning: plane file " + L.tmp.file("run.clz")), std::string::npos) << L.log;
  // From z = 0 the sheet is about a millimetre away: several pixels along
  // the line (from the file's plane it would be a small fraction of one).
  const std::string riga = UltimoPiano(L.log).testo;
  const size_t q = riga.find("Res=");
  ASSERT_NE(q, std::string::npos) << riga;
  EXPECT_GT(std::atof(riga.c_str() + q + 4), 3.0) << riga;
}

// A start plane that is there but cannot be read is named with what was
// found, on the console and in the trial log, and the job starts from z = 0
// (the sheet then lies several pixels away along the line, as in a run
// without a plane); only a plane that is not there at all (no name, not a
// link to nowhere) starts from z = 0 without a word. The unreadable case holds the sheet's own plane: read, it
// would have put the sheet within a fraction of a pixel.
TEST(DisparityAvgCorrJob, StartPlaneThatCannotBeReadIsNamedWithItsReason) {
  struct Caso {
    const char *nome;
    std::function<void(const TempDir &)> prepara;
    std::string motivo;  // "" none: no warning at all
    bool senzaOverride;
  } casi[] = {
      {"missing", [](const TempDir &) {}, "", false},
      // A name that is there, pointing nowhere: not a plane that is absent.
      {"dangling link",
       [](const TempDir &t) { ASSERT_EQ(symlink("gone.clz", t.file("run.clz").c_str()), 0); },
       "a symbolic link to gone.clz, which does not exist", false},
      {"not readable",
       [](const TempDir &t) {
         ASSERT_EQ(ScriviCostPiano(t.file("run.clz").c_str(), 1.0f, 0.01f, -0.008f, 0.2f), 0);
         chmod(t.file("run.clz").c_str(), 0);
       },
       std::string("cannot be opened: ") + std::strerror(EACCES), true},
      {"folder", [](const TempDir &t) { mkdir(t.file("run.clz").c_str(), 0755); },
       "is a folder, not a file", false},
      {"empty", [](const TempDir &t) { t.write("run.clz", ""); }, "the file is empty", false},
      {"foreign tag", [](const TempDir &t) { t.write("run.clz", "%SP00015\n1,\n0,\n0,\n"); },
       "its tag \"%SP00015\" is not %SP00007", false},
      {"a word for a value",
       [](const TempDir &t) { t.write("run.clz", "%SP00007\n% plane\nabc,\n"); },
       "line 3 cannot be read", false},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    Lavoro L;
    L.Prepara(0, false, 1, 3);
    c.prepara(L.tmp);
    ASSERT_FALSE(HasFatalFailure());
    if (c.senzaOverride)
      L.EseguiSenzaOverride();
    else
      L.Esegui();
    if (IsSkipped()) return;
    ASSERT_EQ(L.esito, 0) << L.log;
    EXPECT_EQ(L.log.find("*** Using plane constants of clz file ***"), std::string::npos);
    if (c.motivo.empty()) {
      EXPECT_EQ(L.log.find("warning: plane file"), std::string::npos) << L.log;
      EXPECT_EQ(L.schermo.find("warning: plane file"), std::string::npos) << L.schermo;
    } else {
      const std::string riga = " warning: plane file " + L.tmp.file("run.clz") + " not readable (" +
                               c.motivo + "), starting from z = 0";
      EXPECT_NE(L.log.find(riga), std::string::npos) << riga << "\n" << L.log;
      EXPECT_NE(L.schermo.find(riga), std::string::npos) << riga << "\n" << L.schermo;
    }
    const std::string piano = UltimoPiano(L.log).testo;
    const size_t q = piano.find("Res=");
    ASSERT_NE(q, std::string::npos) << piano;
    EXPECT_GT(std::atof(piano.c_str() + q + 4), 3.0) << piano;
  }
}

TEST(DisparityAvgCorrJob, ThreadCountLeavesTheFilesIdentical) {
  Lavoro L;
  L.Prepara(0, false, 2, 4);
  FullTeams teams;
  std::string clz[3], plt[3];
  const int threads[3] = {1, 3, 8};
  for (int k = 0; k < 3; k++) {
    ParTeamNowLargestForTest();
    L.Esegui(threads[k]);
    ASSERT_EQ(L.esito, 0) << L.log;
    EXPECT_EQ(threads[k], ParTeamNowLargestForTest());
    clz[k] = ReadWholeFile(L.out + "run.clz");
    plt[k] = ReadWholeFile(L.out + "run.plt");
  }
  EXPECT_FALSE(clz[0].empty());
  for (int k = 1; k < 3; k++) {
    EXPECT_EQ(clz[0], clz[k]) << threads[k] << " threads";
    EXPECT_TRUE(plt[0] == plt[k]) << threads[k] << " threads";
  }
}

TEST(DisparityAvgCorrJob, CalibrationErrorShowsAcrossTheLine) {
  Lavoro L;
  L.Prepara(1.0, false, 2, 6);
  L.Esegui();
  ASSERT_EQ(L.esito, 0) << L.log;
  const Riga r = UltimoPiano(L.log);
  EXPECT_NEAR(std::fabs(r.dOrt), 1.0, 0.2) << r.testo;
  EXPECT_LE(r.outlier, 10.0) << r.testo;
  float p[3];
  ASSERT_TRUE(LeggiPiano(L.out + "run.clz", p));
  ControllaPiano(p, 0.05);
}

TEST(DisparityAvgCorrJob, SameCameraTwiceIsSaidAndNothingIsNotFinite) {
  Lavoro L;
  L.Prepara(0, true, 1, 2);
  L.Esegui();
  ASSERT_EQ(L.esito, 0) << L.log;
  EXPECT_NE(L.schermo.find("Are you using the same camera?"), std::string::npos);
  const Riga r = UltimoPiano(L.log);
  ASSERT_FALSE(r.testo.empty()) << L.log;
  for (const char *t : {"inf", "nan", "NaN"}) EXPECT_EQ(r.testo.find(t), std::string::npos) << r.testo;
  EXPECT_NE(r.testo.find("n/a"), std::string::npos) << r.testo;
  float p[3];
  ASSERT_TRUE(LeggiPiano(L.out + "run.clz", p));
  for (float v : p) EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(p[0], 0.0, 1e-6);
}

// The averaged maps of the mosaic (its Tecplot copy holds the values as
// they are; the TIFF is scaled) on two cameras that see the same pixels,
// both exposures of two image numbers: every map correlates a window with
// itself, so each map is 1 at zero lag and at most 1 elsewhere (Cauchy-
// Schwarz), and so is their mean, whatever the number of maps summed.
TEST(DisparityAvgCorrJob, MosaicHoldsTheMeanOfTheExposuresMaps) {
  TempDir tmp("avgjob");
  const std::string d = tmp.path();
  const float piano[3] = {0, 0, 0};
  ASSERT_TRUE(scena::ScriviCal(d + "cam0.cal", 0) && scena::ScriviCal(d + "cam1.cal", 0));
  ASSERT_TRUE(scena::ScriviImmagini(d, 1, 2, scena::Uniforme, piano));
  for (const char *f : {"0001a", "0001b", "0002a", "0002b"})
    std::filesystem::copy_file(d + "img0_" + f + ".b16", d + "img1_" + f + ".b16",
                               std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(d + "out");
  scena::Job j;
  j.dir = d;
  j.outDir = d + "out/";
  j.last = 2;
  j.niter = -1;  // one pass, mosaics written
  ASSERT_EQ(j.sfas, 1);
  ASSERT_EQ(j.flagImgTau, 0);  // both exposures
  tmp.write("job.cfg", j.AvgCorr());
  char msg[MAX_CHAR] = "";
  testing::internal::CaptureStdout();
  const int r = DisparityAvgCorr(tmp.file("job.cfg").c_str(), msg);
  const std::string schermo = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0) << msg << schermo;

  scena::Tabella celle(d + "out/out.plt");
  ASSERT_TRUE(celle.ok);
  const int W = celle.I, H = celle.J, C = j.cella, centro = (j.cella - 1) / 2;
  scena::Tabella mosaico(d + "out/out_CC_It_0.tif.plt");
  ASSERT_TRUE(mosaico.ok);
  ASSERT_EQ(mosaico.I, W * (C + 1) - 1);
  ASSERT_EQ(mosaico.J, H * (C + 1) - 1);
  Tom_Real **cc = mosaico.Var("CC");
  ASSERT_NE(cc, nullptr);
  for (int p = 0; p < H; p++)
    for (int q = 0; q < W; q++) {
      float massimo = -1e30f;
      for (int r = 0; r < C; r++)
        for (int c = 0; c < C; c++)
          massimo = std::max(massimo, cc[p * (C + 1) + r + 1][q * (C + 1) + c + 1]);
      EXPECT_NEAR(cc[p * (C + 1) + centro + 1][q * (C + 1) + centro + 1], 1.0, 1e-4)
          << "cell " << p << "," << q;
      EXPECT_LE(massimo, 1.0 + 1e-4) << "cell " << p << "," << q;
    }
}

TEST(DisparityAvgCorrJob, SetUpFailuresEndTheJobWithTheirText) {
  TempDir tmp("avgjob");
  tmp.write("cam0.cal", CalRig(0, 0));
  tmp.write("cam1.cal", CalRig(1, 0));
  std::filesystem::create_directories(tmp.file("out"));
  struct Caso {
    const char *nome;
    std::string cfg;
    int esito;
    const char *testo;
  };
  const std::string buona = Cfg(tmp, tmp.file("out/"), 1, 1);
  auto sostituisci = [&](const std::string &da, const std::string &a) {
    std::string t = buona;
    t.replace(t.find(da), da.size(), a);
    return t;
  };
  const Caso casi[] = {
      {"missing_file", "", -1, "Error opening"},
      {"zero_passes", sostituisci("\n1, Niter", "\n0, Niter"), -2, ""},
      // Each pass reads every image again: a count from the file is bounded
      // at its line, and the text gives the bound.
      {"passes_above_bound", sostituisci("\n1, Niter", "\n1000000000, Niter"), -1,
       "line 20 of cfg file"},
      {"written_passes_above_bound", sostituisci("\n1, Niter", "\n-101, Niter"), -1,
       ": Niter is 101, above the limit of 100 passes"},
      {"grid_too_coarse", sostituisci("32, HGrid\n32, WGrid", "200, HGrid\n200, WGrid"), -4020,
       "independent points"},
      {"no_output_dir", sostituisci(tmp.file("out/"), tmp.file("none/")), -4013, "dir"},
      {"missing_cal", sostituisci("cam, calibration root", "nocam, calibration root"), -1000,
       "calibration file"},
      // A table that does not fit its model: the reader's line code and its
      // line, before anything maps with it.
      {"misfit_cal", sostituisci("cam, calibration root", "bad, calibration root"), -5,
       "Error reading line 5 of cfg file "},
  };
  tmp.write("bad0.cal", MisfitCals()[0].text);
  tmp.write("bad1.cal", MisfitCals()[0].fits);
  for (const Caso &c : casi) {
    if (!c.cfg.empty()) tmp.write("job.cfg", c.cfg);
    const std::string cfg = c.cfg.empty() ? tmp.file("none.cfg") : tmp.file("job.cfg");
    char msg[MAX_CHAR] = "";
    testing::internal::CaptureStdout();
    const int r = DisparityAvgCorr(cfg.c_str(), msg);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.esito) << c.nome << ": " << msg;
    EXPECT_NE(std::string(msg).find(c.testo), std::string::npos) << c.nome << ": " << msg;
    EXPECT_FALSE(std::filesystem::exists(tmp.file("out/run.clz"))) << c.nome;
  }
}

}  // namespace
