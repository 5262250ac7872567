// End-to-end tests of the stereo batch jobs through the dispatcher: a
// synthetic experiment recorded by the two pinholes of the rig (stereo_scene.h)
// with a known three-component displacement, run by VEZO_Run, and the output
// files compared with the truth.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "piv/PivStat.h"
#include "piv/Vezo.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/StereoJobs.h"
#include "stereo/disparity.h"
#include "stereo_fixture.h"
#include "stereo_scene.h"
#include "support/file_limit.h"
#include "support/full_teams.h"
#include "support/seq_file.h"
#include "support/test_files.h"

namespace {

using scena::Job;
using scena::Tabella;

// Size of a rectified pixel of the zone (28 mm over the 168 pixels camera 0
// spans along y, from the rig's projection), the unit of the tolerances.
constexpr double kPx = 28.0 / 168.0;

int EseguiMain(const std::string &dir, const std::string &main, std::string *msgOut);

// Runs one job file through the dispatcher from inside dir (the logs land
// there) and gives back the dispatcher's result.
int Esegui(const std::string &dir, const std::string &jobFile, const std::string &text,
           std::string *msgOut = nullptr) {
  const std::string job = dir + jobFile;
  FILE *f = std::fopen(job.c_str(), "w");
  if (!f) return -9999;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  const std::string main = dir + "main_" + jobFile;
  f = std::fopen(main.c_str(), "w");
  if (!f) return -9999;
  std::fprintf(f, "%%SP00001\n1, jobs\n%s, job\n", job.c_str());
  std::fclose(f);
  return EseguiMain(dir, main, msgOut);
}

// Runs the main file of Esegui again (the files as they are).
int EseguiMain(const std::string &dir, const std::string &main, std::string *msgOut) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return -9999;
  if (chdir(dir.c_str()) != 0) return -9999;
  char msg[MAX_CHAR] = "";
  const int r = VEZO_Run(main.c_str(), msg);
  if (chdir(cwd) != 0) return -9998;
  if (msgOut) *msgOut = msg;
  return r;
}

// A recorded experiment in its own directory, made once per truth and kept
// for the whole test program.
struct Esperimento {
  TempDir tmp{"stereojob"};
  std::string dir;
  float piano[3];
  scena::Campo D;
  Esperimento(const scena::Campo &campo, float a, float b, float c, int last = 4,
              bool identiche = false, double spessore = 1.0)
      : D(campo) {
    dir = tmp.path();
    piano[0] = a;
    piano[1] = b;
    piano[2] = c;
    ok = scena::ScriviCal(dir + "cam0.cal", 0, identiche) &&
         scena::ScriviCal(dir + "cam1.cal", 1, identiche) &&
         scena::ScriviImmagini(dir, 1, last, D, piano, 7, spessore) &&
         ScriviCostPiano((dir + "piano.clz").c_str(), a, b, c, kPx) == 0 &&
         ScriviCostPiano((dir + "sbagliato.clz").c_str(), a + 1.0f, b, c, kPx) == 0 &&
         ScriviCostPiano((dir + "zero.clz").c_str(), 0, 0, 0, kPx) == 0;
    tmp.write("proc.cfg", scena::Processo());
    tmp.write("procfine.cfg", scena::Processo(true));
  }
  bool ok = false;
  Job NuovoJob(const std::string &out) const {
    Job j;
    j.dir = dir;
    j.outDir = dir + out + "/";
    std::filesystem::create_directories(j.outDir);
    return j;
  }
};

// A sheared truth, u growing by kTaglio mm per mm of x. A plane file 1 mm off
// makes each camera look at the sheet 1 mm x tan(30 deg) beside the vector's
// place, on opposite sides: u, v are the cameras' average and stay right to
// first order, w comes from their difference and is off by du/dx x 1 mm (the
// uniform and smooth truths above have du/dx = 0 and hide the wrong plane
// except in z).
constexpr double kTaglio = 0.08;
void Taglio(double x, double, double D[3]) {
  D[0] = kTaglio * x;
  D[1] = -0.40;
  D[2] = 0.35;
}

Esperimento &Uniforme() {
  static Esperimento e(scena::Uniforme, 0, 0, 0);
  return e;
}
Esperimento &NonUniforme() {
  static Esperimento e(scena::NonUniforme, 0, 0, 0);
  return e;
}
// The shear recorded on the tilted sheet z = 1.0 + 0.01 x - 0.008 y,
// particles within 0.5 mm of it, 16 image numbers. Across the 1 mm thickness
// the disparity between the cameras spans about 7 px, so every window's
// disparity peak is flat-topped and its maximum wanders by a pixel or more
// from image to image: over 8 images and 32 px windows the heights scatter by
// about 0.05 mm rms per grid point, in patches that change with the particles,
// while a sheet of no thickness gives the plane within 1e-4 mm. The
// disparity job therefore averages 16 images on many small windows to place
// the plane within 0.05 mm at the corners.
Esperimento &Inclinato() {
  static Esperimento e(Taglio, 1.0f, 0.01f, -0.008f, 16, false, 1.0);
  return e;
}

struct Errori {
  double rms[3] = {0, 0, 0}, media[3] = {0, 0, 0};
  double validi = 0;    // fraction of the interior points
  double zMax = 0;      // largest |z - plane|
  int n = 0;
};

// Errors (rectified-pixel equivalents) of a three-component field against
// the truth, over the valid points at least two vector steps inside the zone.
// truth replaces the experiment's own displacement when given.
Errori Confronta(const Tabella &t, const Esperimento &e, double margine, double dt = 1000,
                 const scena::Campo *truth = nullptr) {
  const scena::Campo &D = truth ? *truth : e.D;
  Errori r;
  Tom_Real **x = t.Var("x"), **y = t.Var("y"), **z = t.Var("z"), **u = t.Var("u"),
           **v = t.Var("v"), **w = t.Var("w"), **info = t.Var("Info");
  if (!x || !y || !z || !u || !v || !w || !info) return r;
  int interni = 0;
  for (int j = 1; j <= t.J; j++)
    for (int i = 1; i <= t.I; i++) {
      const double X = x[j][i], Y = y[j][i];
      if (X < scena::kXinf + margine || X > scena::kXsup - margine ||
          Y < scena::kYinf + margine || Y > scena::kYsup - margine)
        continue;
      interni++;
      if (std::fabs(info[j][i] - 1.0f) > 1e-3f) continue;
      double d[3];
      D(X, Y, d);
      const double mis[3] = {u[j][i] * dt / 1000.0, v[j][i] * dt / 1000.0, w[j][i] * dt / 1000.0};
      for (int c = 0; c < 3; c++) {
        const double err = (mis[c] - d[c]) / kPx;
        r.rms[c] += err * err;
        r.media[c] += err;
      }
      const double zp = e.piano[0] + e.piano[1] * X + e.piano[2] * Y;
      r.zMax = std::max(r.zMax, std::fabs(z[j][i] - zp));
      r.n++;
    }
  for (int c = 0; c < 3; c++) {
    r.rms[c] = r.n ? std::sqrt(r.rms[c] / r.n) : 1e9;
    r.media[c] = r.n ? r.media[c] / r.n : 1e9;
  }
  r.validi = interni ? static_cast<double>(r.n) / interni : 0;
  return r;
}

constexpr double kMargine = 2 * scena::kPassoFinale * kPx;

void AttesoAccurato(const Errori &r, const std::string &cosa) {
  SCOPED_TRACE(cosa);
  ASSERT_GT(r.n, 20);
  EXPECT_LE(r.rms[0], 0.1);
  EXPECT_LE(r.rms[1], 0.1);
  EXPECT_LE(r.rms[2], 0.2);
  for (int c = 0; c < 3; c++) EXPECT_LE(std::fabs(r.media[c]), 0.03) << "component " << c;
  EXPECT_GE(r.validi, 0.95);
  EXPECT_LE(r.zMax, 1e-3);
}

std::string Numero(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d", n);
  return b;
}

// The statistics' means are the means of the per-image fields (all points
// valid in every image here).
void MediaComeCampi(const std::string &out, std::vector<int> numeri) {
  Tabella s(out + "out.plt");
  ASSERT_TRUE(s.ok);
  Tom_Real **su = s.Var("u"), **sv = s.Var("v"), **sw = s.Var("w");
  ASSERT_TRUE(su && sv && sw);
  std::vector<std::unique_ptr<Tabella>> campi;
  for (int n : numeri) {
    campi.emplace_back(new Tabella(out + "out_" + Numero(n) + ".plt"));
    ASSERT_TRUE(campi.back()->ok);
    ASSERT_EQ(campi.back()->I, s.I);
    ASSERT_EQ(campi.back()->J, s.J);
  }
  int confronti = 0;
  for (int j = 1; j <= s.J; j++)
    for (int i = 1; i <= s.I; i++) {
      bool tutti = true;
      double m[3] = {0, 0, 0};
      for (auto &c : campi) {
        if (std::fabs(c->Var("Info")[j][i] - 1.0f) > 1e-3f) tutti = false;
        m[0] += c->Var("u")[j][i];
        m[1] += c->Var("v")[j][i];
        m[2] += c->Var("w")[j][i];
      }
      if (!tutti) continue;
      const double k = static_cast<double>(campi.size());
      EXPECT_NEAR(su[j][i], m[0] / k, 1e-5 * (1 + std::fabs(m[0] / k)));
      EXPECT_NEAR(sv[j][i], m[1] / k, 1e-5 * (1 + std::fabs(m[1] / k)));
      EXPECT_NEAR(sw[j][i], m[2] / k, 1e-5 * (1 + std::fabs(m[2] / k)));
      confronti++;
    }
  EXPECT_GT(confronti, s.I * s.J / 2);
}

struct CasoVerita {
  const char *nome;
  Esperimento &(*esperimento)();
};
void PrintTo(const CasoVerita &c, std::ostream *os) { *os << c.nome; }

class StereoAcceptance : public ::testing::TestWithParam<CasoVerita> {};

// Rectification by the job (mode 0), de-warping inside the PIV (mode 1) and
// the Soloff reconstruction all recover the truth within the tolerances, the
// two rectification modes agree and the statistics are the mean of the
// per-image fields.
TEST_P(StereoAcceptance, EveryReconstructionRecoversTheTruth) {
  Esperimento &e = GetParam().esperimento();
  ASSERT_TRUE(e.ok);
  std::string msg;

  Job j0 = e.NuovoJob("modo0");
  ASSERT_EQ(Esegui(e.dir, "stereo0.cfg", j0.Stereo(), &msg), 0) << msg;
  Job j1 = e.NuovoJob("modo1");
  j1.modo = 1;
  ASSERT_EQ(Esegui(e.dir, "stereo1.cfg", j1.Stereo(), &msg), 0) << msg;
  Job js = e.NuovoJob("soloff");
  ASSERT_EQ(Esegui(e.dir, "soloff.cfg", js.Soloff(), &msg), 0) << msg;

  for (int n = 1; n <= 4; n++) {
    SCOPED_TRACE("image " + std::to_string(n));
    Tabella t0(j0.outDir + "out_" + Numero(n) + ".plt");
    Tabella t1(j1.outDir + "out_" + Numero(n) + ".plt");
    Tabella ts(js.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(t0.ok && t1.ok && ts.ok);
    AttesoAccurato(Confronta(t0, e, kMargine), "mode 0");
    AttesoAccurato(Confronta(t1, e, kMargine), "mode 1");
    AttesoAccurato(Confronta(ts, e, kMargine), "Soloff");
    EXPECT_EQ(ts.I, 15);
    EXPECT_EQ(ts.J, 13);
    // Both modes put their vectors at the same places and agree.
    ASSERT_EQ(t0.I, t1.I);
    ASSERT_EQ(t0.J, t1.J);
    double maxDiff = 0;
    for (const char *var : {"u", "v", "w"})
      for (int jj = 1; jj <= t0.J; jj++)
        for (int i = 1; i <= t0.I; i++) {
          const double X = t0.Var("x")[jj][i], Y = t0.Var("y")[jj][i];
          EXPECT_NEAR(X, t1.Var("x")[jj][i], 1e-4);
          if (X < scena::kXinf + kMargine || X > scena::kXsup - kMargine ||
              Y < scena::kYinf + kMargine || Y > scena::kYsup - kMargine)
            continue;
          maxDiff = std::max(maxDiff,
                             std::fabs(t0.Var(var)[jj][i] - t1.Var(var)[jj][i]) / kPx);
        }
    EXPECT_LE(maxDiff, 0.05);
  }
  MediaComeCampi(j0.outDir, {1, 2, 3, 4});
  MediaComeCampi(js.outDir, {1, 2, 3, 4});
}

INSTANTIATE_TEST_SUITE_P(Truths, StereoAcceptance,
                         ::testing::Values(CasoVerita{"uniform", Uniforme},
                                           CasoVerita{"nonUniform", NonUniforme}));

// ------------------------------------------------------------ negative controls

// Two image numbers of the shear on the plane z = 0, with the rig's
// calibration files also written swapped ("swp0.cal" is camera 1's).
Esperimento &Tagliato() {
  static Esperimento e(Taglio, 0, 0, 0, 2);
  static const bool scambiate = scena::ScriviCal(e.dir + "swp0.cal", 1) &&
                                scena::ScriviCal(e.dir + "swp1.cal", 0);
  e.ok = e.ok && scambiate;
  return e;
}

enum class Controllo { kGiusto, kPianoSpostato, kCalScambiate };
struct CasoControllo {
  const char *nome;
  Controllo c;
};
void PrintTo(const CasoControllo &c, std::ostream *os) { *os << c.nome; }

struct CasoModo {
  const char *nome;
  int modo;  // rectification mode; -1 the Soloff job
};
void PrintTo(const CasoModo &c, std::ostream *os) { *os << c.nome; }

// The same recording through the right set-up, a plane 1 mm off and the two
// cameras' files swapped: only the right set-up meets the tolerances; the
// wrong plane shows in z and in w (by the shear times 1 mm), the swapped
// files flip the sign of w and leave u, v as they were.
class StereoNegativeControls
    : public ::testing::TestWithParam<std::tuple<CasoControllo, CasoModo>> {};

TEST_P(StereoNegativeControls, OnlyTheRightSetUpMeetsTheTolerances) {
  Esperimento &e = Tagliato();
  ASSERT_TRUE(e.ok);
  const CasoControllo &caso = std::get<0>(GetParam());
  const CasoModo &modo = std::get<1>(GetParam());
  const std::string nome = std::string("neg") + caso.nome + modo.nome;
  Job j = e.NuovoJob(nome);
  j.last = 2;
  j.modo = modo.modo < 0 ? 0 : modo.modo;
  if (caso.c == Controllo::kPianoSpostato) j.piano = "sbagliato";
  if (caso.c == Controllo::kCalScambiate) j.cal = "swp";
  std::string msg;
  ASSERT_EQ(Esegui(e.dir, nome + ".cfg", modo.modo < 0 ? j.Soloff() : j.Stereo(), &msg), 0)
      << msg;
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE("image " + std::to_string(n));
    Tabella t(j.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(t.ok);
    switch (caso.c) {
      case Controllo::kGiusto:
        AttesoAccurato(Confronta(t, e, kMargine), "right set-up");
        break;
      case Controllo::kPianoSpostato: {
        const Errori r = Confronta(t, e, kMargine);
        ASSERT_GT(r.n, 20);
        EXPECT_NEAR(r.zMax, 1.0, 1e-3);
        EXPECT_GT(r.rms[2], 2 * 0.2);
        EXPECT_NEAR(std::fabs(r.media[2]), kTaglio * 1.0 / kPx, 0.15 * kTaglio / kPx);
        EXPECT_LE(r.rms[0], 0.1);
        EXPECT_LE(r.rms[1], 0.1);
        break;
      }
      case Controllo::kCalScambiate: {
        const scena::Campo capovolto = [](double x, double y, double D[3]) {
          Taglio(x, y, D);
          D[2] = -D[2];
        };
        AttesoAccurato(Confronta(t, e, kMargine, 1000, &capovolto), "w flipped");
        const Errori r = Confronta(t, e, kMargine);
        EXPECT_GT(std::fabs(r.media[2]), 1.5 * 0.35 / kPx);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, StereoNegativeControls,
    ::testing::Combine(
        ::testing::Values(CasoControllo{"right", Controllo::kGiusto},
                          CasoControllo{"planeOneMillimetreOff", Controllo::kPianoSpostato},
                          CasoControllo{"swappedCalibrations", Controllo::kCalScambiate}),
        ::testing::Values(CasoModo{"Mode0", 0}, CasoModo{"Mode1", 1},
                          CasoModo{"Soloff", -1})),
    [](const ::testing::TestParamInfo<std::tuple<CasoControllo, CasoModo>> &i) {
      return std::string(std::get<0>(i.param).nome) + std::get<1>(i.param).nome;
    });

std::string Leggi(const std::string &path) { return ReadWholeFile(path); }

int Conta(const std::string &testo, const std::string &cosa) {
  int n = 0;
  for (size_t p = testo.find(cosa); p != std::string::npos; p = testo.find(cosa, p + 1)) n++;
  return n;
}

// The plane of a ".clz" file (three value lines after the tag and a comment).
bool LeggiPiano(const std::string &path, double p[3]) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char riga[1024];
  int n = 0;
  while (n < 3 && std::fgets(riga, sizeof riga, f))
    if (riga[0] != '%' && std::sscanf(riga, "%lf", &p[n]) == 1) n++;
  std::fclose(f);
  return n == 3;
}

// Mean u of a disparity field file, in rectified pixels.
double DisparitaMedia(const std::string &path) {
  Tabella t(path);
  if (!t.ok || !t.Var("u")) return 1e9;
  double s = 0;
  for (int j = 1; j <= t.J; j++)
    for (int i = 1; i <= t.I; i++) s += t.Var("u")[j][i];
  return s / (t.I * t.J);
}

// From z = 0 (no plane file) three passes find the tilted sheet: one plane
// line per pass, the per-image fields of the last pass only, a plane file
// within 0.05 mm of the truth at every zone corner. That plane then brings
// the stereo job within its tolerances on the tilted sheet; z = 0 does not.
TEST(DisparityJob, FindsTheTiltedSheetAndFeedsTheStereoJob) {
  Esperimento &e = Inclinato();
  ASSERT_TRUE(e.ok);
  Job jd = e.NuovoJob("disp");
  jd.wrt = 1;
  jd.statFlag = 1;
  jd.flagImgTau = 0;
  jd.proc = "procfine.cfg";
  jd.last = 16;
  std::string msg;
  ASSERT_EQ(Esegui(e.dir, "disp.cfg", jd.Disparity(), &msg), 0) << msg;
  const std::string log = Leggi(e.dir + "VEzoProve.log");
  EXPECT_EQ(Conta(log, "Laser plane eq "), 3) << log;
  double p[3];
  ASSERT_TRUE(LeggiPiano(jd.outDir + "out.clz", p));
  for (float x : {scena::kXinf, scena::kXsup})
    for (float y : {scena::kYinf, scena::kYsup}) {
      const double vero = e.piano[0] + e.piano[1] * x + e.piano[2] * y;
      EXPECT_NEAR(p[0] + p[1] * x + p[2] * y, vero, 0.05) << x << "," << y;
    }
  // Written by the last pass: the first would show the full 1 mm of
  // disparity (about 7 px), the last almost none (the two exposures differ by
  // the out-of-plane motion, +-1.2 px, and average out).
  for (int n = 1; n <= 16; n++) {
    const double m =
        DisparitaMedia(jd.outDir + "out0_" + Numero(n) + ".plt") +
        DisparitaMedia(jd.outDir + "out1_" + Numero(n) + ".plt");
    EXPECT_LT(std::fabs(m / 2), 0.5) << n;
  }
  Tabella st(jd.outDir + "out.plt");
  ASSERT_TRUE(st.ok);
  ASSERT_NE(st.Var("z"), nullptr);

  Job js = e.NuovoJob("dopo");
  js.piano = "disp/out";
  ASSERT_EQ(Esegui(e.dir, "stereo_dopo.cfg", js.Stereo(), &msg), 0) << msg;
  Job jz = e.NuovoJob("zero");
  jz.piano = "zero";
  ASSERT_EQ(Esegui(e.dir, "stereo_zero.cfg", jz.Stereo(), &msg), 0) << msg;
  for (int n = 1; n <= 4; n++) {
    Tabella t(js.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(t.ok);
    Errori r = Confronta(t, e, kMargine);
    r.zMax = std::max(0.0, r.zMax - 0.05);  // the fitted plane, not the truth
    AttesoAccurato(r, "plane of the disparity job");
    Tabella tz(jz.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(tz.ok);
    // About 1 mm below the sheet: the sheet's position and, through the
    // shear, w are clearly wrong.
    const Errori rz = Confronta(tz, e, kMargine);
    EXPECT_GT(rz.zMax, 0.8);
    EXPECT_GT(rz.rms[2], 2 * 0.2);
    EXPECT_GT(std::fabs(rz.media[2]), 10 * 0.03);
  }
}

// ------------------------------------------------------------ threads

struct CasoJob {
  const char *nome;
  int modo;     // rectification mode; -1 the Soloff job
};
void PrintTo(const CasoJob &c, std::ostream *os) { *os << c.nome; }

std::string TestoJob(const Job &j, int modo) {
  if (modo < 0) return j.Soloff();
  Job k = j;
  k.modo = modo;
  return k.Stereo();
}

// Restores the team size of the process.
struct SquadraOmp {
  int vecchia = omp_get_max_threads();
  ~SquadraOmp() { omp_set_num_threads(vecchia); }
};

class ThreadIdentity : public ::testing::TestWithParam<CasoJob> {};

// The same files whatever the threads: one image loop thread with parallel
// kernels, three and eight loop threads (as many as images: four), one
// thread in all, on full teams. Per-image and per-camera files are identical
// byte for byte; the statistics, summed in completion order, agree within 1e-6.
TEST_P(ThreadIdentity, PerImageFilesAreIdentical) {
  Esperimento &e = NonUniforme();
  ASSERT_TRUE(e.ok);
  SquadraOmp squadra;
  FullTeams teams;
  struct Run {
    const char *out;
    int parallel, threads;
  } runs[] = {{"p0t8", 0, 8}, {"p1t8", 1, 8}, {"p1t3", 1, 3}, {"p1t1", 1, 1}};
  // Every run writes into the same folder (the files carry their path as
  // title), which is then put aside.
  std::vector<std::string> cartelle;
  for (const Run &r : runs) {
    Job j = e.NuovoJob(std::string(GetParam().nome) + "ident");
    j.parallel = r.parallel;
    j.wrt = GetParam().modo < 0 ? 1 : 3;
    j.outFlag = 0;
    omp_set_num_threads(r.threads);
    std::string msg;
    ASSERT_EQ(Esegui(e.dir, std::string(GetParam().nome) + r.out + ".cfg",
                     TestoJob(j, GetParam().modo), &msg),
              0)
        << msg;
    cartelle.push_back(e.dir + GetParam().nome + r.out + "/");
    std::filesystem::remove_all(cartelle.back());
    std::filesystem::rename(j.outDir, cartelle.back());
  }
  for (size_t r = 1; r < cartelle.size(); r++) {
    for (int n = 1; n <= 4; n++) {
      std::vector<std::string> nomi = {"out_" + Numero(n) + ".plt"};
      if (GetParam().modo >= 0)
        for (int k = 0; k < 2; k++) nomi.push_back("out" + std::to_string(k) + "_" + Numero(n) + ".plt");
      for (const std::string &f : nomi) {
        const std::string a = Leggi(cartelle[0] + f), b = Leggi(cartelle[r] + f);
        EXPECT_FALSE(a.empty()) << f;
        EXPECT_TRUE(a == b) << f << " differs in run " << runs[r].out;
      }
    }
    Tabella s0(cartelle[0] + "out.plt"), s1(cartelle[r] + "out.plt");
    ASSERT_TRUE(s0.ok && s1.ok);
    ASSERT_EQ(s0.nVar, s1.nVar);
    for (int v = 0; v < s0.nVar; v++)
      for (int j = 1; j <= s0.J; j++)
        for (int i = 1; i <= s0.I; i++)
          ASSERT_NEAR(s0.campi[v][j][i], s1.campi[v][j][i],
                      1e-6 * (1 + std::fabs(s0.campi[v][j][i])))
              << s0.nomi[v + 1] << " " << j << "," << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ThreadIdentity,
                         ::testing::Values(CasoJob{"mode0", 0}, CasoJob{"mode1", 1},
                                           CasoJob{"soloff", -1}));

// The disparity job walks its images on one thread, but the PIV inside runs
// parallel kernels: its per-exposure fields, statistics and plane file are
// the same bytes with one, three and eight threads (full teams).
TEST(DisparityJob, FilesAreIdenticalOnOneThreeAndEightThreads) {
  Esperimento &e = NonUniforme();
  ASSERT_TRUE(e.ok);
  SquadraOmp squadra;
  FullTeams teams;
  std::vector<std::string> cartelle;
  for (int threads : {1, 3, 8}) {
    Job j = e.NuovoJob("dispident");
    j.niter = 2;
    j.last = 2;
    j.statFlag = 1;
    j.outFlag = 0;
    omp_set_num_threads(threads);
    std::string msg;
    ASSERT_EQ(Esegui(e.dir, "dispident" + std::to_string(threads) + ".cfg", j.Disparity(), &msg),
              0)
        << msg;
    cartelle.push_back(e.dir + "dispident_t" + std::to_string(threads) + "/");
    std::filesystem::remove_all(cartelle.back());
    std::filesystem::rename(j.outDir, cartelle.back());
  }
  for (const char *f : {"out0_0001.plt", "out1_0001.plt", "out0_0002.plt", "out1_0002.plt",
                        "out.plt", "out.clz"}) {
    const std::string a = Leggi(cartelle[0] + f);
    EXPECT_FALSE(a.empty()) << f;
    EXPECT_TRUE(a == Leggi(cartelle[1] + f)) << f << " on 3 threads";
    EXPECT_TRUE(a == Leggi(cartelle[2] + f)) << f << " on 8 threads";
  }
}

// ------------------------------------------------------------ bookkeeping

// A copy of the uniform experiment without camera 1's first exposure of
// image 3.
struct SenzaUna {
  TempDir tmp{"stereojob"};
  std::string dir = tmp.path();
  SenzaUna() {
    for (const auto &f : std::filesystem::directory_iterator(Uniforme().dir))
      if (f.is_regular_file()) std::filesystem::copy(f.path(), dir + f.path().filename().string());
    std::filesystem::remove(dir + "img1_0003a.b16");
  }
};

// A missing camera-1 file skips that image with a -8 line and the job goes
// on: the statistics hold the other images, the job returns 0.
TEST_P(ThreadIdentity, MissingCameraFileSkipsTheImage) {
  SenzaUna S;
  Job j;
  j.dir = S.dir;
  j.outDir = S.dir + "out/";
  std::filesystem::create_directories(j.outDir);
  std::string msg;
  ASSERT_EQ(Esegui(S.dir, "job.cfg", TestoJob(j, GetParam().modo), &msg), 0) << msg;
  const std::string log = Leggi(S.dir + "VEzoProve.log");
  EXPECT_NE(log.find("img1_0003a.b16 - File not found"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(j.outDir + "out_0003.plt"));
  MediaComeCampi(j.outDir, {1, 2, 4});
}

// A single image with WrtFlag 1 writes its field and no statistics file.
TEST_P(ThreadIdentity, SingleImageWritesNoStatistics) {
  Esperimento &e = Uniforme();
  Job j = e.NuovoJob(std::string("single") + GetParam().nome);
  j.first = j.last = 2;
  std::string msg;
  ASSERT_EQ(Esegui(e.dir, std::string("single") + GetParam().nome + ".cfg",
                   TestoJob(j, GetParam().modo), &msg),
            0)
      << msg;
  Tabella t(j.outDir + "out_0002.plt");
  ASSERT_TRUE(t.ok);
  AttesoAccurato(Confronta(t, e, kMargine), GetParam().nome);
  EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.plt"));
  EXPECT_FALSE(std::filesystem::exists(j.outDir + "out_0001.plt"));
}

// WrtFlag 0 asks for no field, and a job writes whatever else it is asked
// for, the same bytes as with the fields: the statistics of two images (the
// stereo and Soloff jobs), the rectified images of a single image (salvarad
// 1). A job that would write nothing at all is refused (JobRefusals).
TEST(StereoJobs, WithoutFieldsTheRestIsWritten) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    const char *nome;
    int modo;  // rectification mode; -1 the Soloff job
    int last, salvarad;
  } casi[] = {{"stereo statistics", 0, 2, 0},
              {"soloff statistics", -1, 2, 0},
              {"stereo rectified images of one image", 0, 1, 1}};
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    std::map<std::string, std::string> conCampi;
    for (int wrt : {1, 0}) {
      // One folder for both runs (the files carry their path), one loop
      // thread (the statistics are summed in completion order).
      Job j = e.NuovoJob("senzacampi");
      j.last = c.last;
      j.salvarad = c.salvarad;
      j.parallel = 0;
      j.wrt = wrt;
      std::string msg;
      ASSERT_EQ(Esegui(e.dir, "senzacampi.cfg", TestoJob(j, c.modo), &msg), 0) << msg;
      std::map<std::string, std::string> file = FolderSnapshot(j.outDir);
      std::filesystem::remove_all(j.outDir);
      if (wrt == 1) {
        conCampi = file;
        continue;
      }
      // The fields aside, the same files: the statistics, or both
      // cameras' rectified exposures.
      for (int n = 1; n <= c.last; n++) EXPECT_EQ(conCampi.erase("out_" + Numero(n) + ".plt"), 1u);
      EXPECT_EQ(conCampi.size(), c.salvarad ? 4u : 1u);
      EXPECT_EQ(conCampi.count("out.plt"), c.salvarad ? 0u : 1u);
      EXPECT_TRUE(file == conCampi);
    }
  }
}

// Sfas 4 and -4 code the camera in the suffix: camera 0 reads
// run_nnnn.LA/.LB, camera 1 run_nnnn.RA/.RB, and with -4 each file has its
// reference run_.LA ... run_.RB (zero images here, so the field is the plain
// one). Both namings give the right field in the stereo and Soloff jobs; a
// missing camera-1 reference with -4 fails on that very file.
TEST(StereoJob, CameraCodedInTheSuffixReadsBothCameras) {
  ASSERT_EQ(stereo_job::ModoCamera(4, 0), 4);
  ASSERT_EQ(stereo_job::ModoCamera(4, 1), 5);
  ASSERT_EQ(stereo_job::ModoCamera(-4, 0), -4);
  ASSERT_EQ(stereo_job::ModoCamera(-4, 1), -5);
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir tmp{"stereosuffix"};
  const std::string in = tmp.path();
  const char *suffisso[2][2] = {{".LA", ".LB"}, {".RA", ".RB"}};  // [camera][exposure]
  for (int k = 0; k < 2; k++)
    for (int x = 0; x < 2; x++) {
      std::filesystem::copy(e.dir + "img" + std::to_string(k) + "_0002" + (x ? "b" : "a") + ".b16",
                            in + "run_0002" + suffisso[k][x] + ".b16");
      float **zero = SynthToMatrix(std::vector<float>(rig::kLato * rig::kLato, 0.0f), rig::kLato,
                                   rig::kLato);
      ASSERT_TRUE(zero);
      const int r = scrivib16((in + "run_" + suffisso[k][x] + ".b16").c_str(), rig::kLato,
                              rig::kLato, zero, 0);
      handmade_aligned_free(zero);
      ASSERT_EQ(r, 0);
    }
  struct Caso {
    int sfas, modo;  // modo: rectification mode, -1 the Soloff job
    const char *togli;  // file removed before the run, or nullptr
  } casi[] = {{4, 1, nullptr},     {-4, 1, nullptr}, {4, -1, nullptr},
              {-4, -1, nullptr},   {-4, 1, "run_.RA.b16"}};
  int i = 0;
  for (const Caso &c : casi) {
    const std::string nome = "suffix" + std::to_string(i++);
    SCOPED_TRACE(nome + " Sfas " + std::to_string(c.sfas) + " mode " + std::to_string(c.modo));
    if (c.togli) std::filesystem::remove(in + c.togli);
    Job j = e.NuovoJob(nome);
    j.inDir = in;
    j.imgRoot = "run_";
    j.sfas = c.sfas;
    j.first = j.last = 2;
    std::string msg;
    const int r = Esegui(e.dir, nome + ".cfg", TestoJob(j, c.modo), &msg);
    if (c.togli) {
      // The only image is skipped, so the job has no field at all.
      EXPECT_EQ(r, 1) << msg;
      EXPECT_FALSE(std::filesystem::exists(j.outDir + "out_0002.plt"));
      const std::string log = Leggi(e.dir + "VEzoProve.log");
      EXPECT_NE(log.find(in + c.togli + " - Error reading reference img"), std::string::npos)
          << log;
      continue;
    }
    ASSERT_EQ(r, 0) << msg;
    Tabella t(j.outDir + "out_0002.plt");
    ASSERT_TRUE(t.ok);
    AttesoAccurato(Confronta(t, e, kMargine), nome);
  }
}

// An output folder that leaves no room for the names the job composes is
// refused with the line of the job file that completes them, before any
// image is read, in every job that takes this file layout.
TEST(StereoJobs, OutputNamesThatCannotFitAreRefusedWithTheLine) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    const char *nome;
    std::function<std::string(const Job &)> testo;
  } casi[] = {{"stereo", [](const Job &j) { return j.Stereo(); }},
              {"soloff", [](const Job &j) { return j.Soloff(); }},
              {"disparity", [](const Job &j) { return j.Disparity(); }}};
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    Job j = e.NuovoJob(std::string("lungo") + c.nome);
    j.outDir = "/" + std::string(1000, 'o') + "/";
    const std::string testo = c.testo(j);
    const int riga =
        static_cast<int>(std::count(testo.begin(), testo.begin() + testo.find(", OutExt"), '\n')) + 1;
    std::string msg;
    EXPECT_EQ(Esegui(e.dir, std::string("lungo") + c.nome + ".cfg", testo, &msg), 1);
    EXPECT_NE(msg.find("Error reading line " + std::to_string(riga) + " of cfg file " + e.dir +
                       "lungo" + c.nome + ".cfg"),
              std::string::npos)
        << msg;
  }
}

// Every allocation of the stereo job failing in turn (one loop thread, two
// images, both rectification modes): the job never crashes, ends with 0 or
// its set-up failure, and an image whose rectification or reconstruction
// failed is skipped whole, before the statistics and its file. Whatever is
// written is right: each field file meets the tolerances and the statistics
// are the mean of the fields written.
class StereoAllocationFailures : public ::testing::TestWithParam<CasoModo> {};

TEST_P(StereoAllocationFailures, SkipTheImageAndLoseNothingElse) {
  Esperimento &e = Tagliato();
  ASSERT_TRUE(e.ok);
  int parziali = 0, fallite = 0, n = 1;
  for (;; n++) {
    ASSERT_LT(n, 200) << "the injected failure is never used up";
    SCOPED_TRACE("allocation " + std::to_string(n));
    const std::string nome = std::string("alloc") + GetParam().nome + std::to_string(n);
    Job j = e.NuovoJob(nome);
    j.modo = GetParam().modo;
    j.last = 2;
    j.parallel = 0;
    std::string msg;
    StereoFailAllocAfter_ForTest(n);
    const int r = Esegui(e.dir, nome + ".cfg", j.Stereo(), &msg);
    const bool usata = StereoFailAllocPending_ForTest() == 0;
    StereoFailAllocAfter_ForTest(0);
    std::vector<int> scritte;
    for (int k = 1; k <= 2; k++)
      if (std::filesystem::exists(j.outDir + "out_" + Numero(k) + ".plt")) scritte.push_back(k);
    if (r != 0) {
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(scritte.empty());
      fallite++;
    } else {
      ASSERT_FALSE(scritte.empty()) << "the job reported success without a field";
      for (int k : scritte) {
        Tabella t(j.outDir + "out_" + Numero(k) + ".plt");
        ASSERT_TRUE(t.ok);
        AttesoAccurato(Confronta(t, e, kMargine), "image " + std::to_string(k));
      }
      if (scritte.size() == 2 || std::filesystem::exists(j.outDir + "out.plt"))
        MediaComeCampi(j.outDir, scritte);
      if (scritte.size() == 1) parziali++;
    }
    std::filesystem::remove_all(j.outDir);
    if (!usata) {
      EXPECT_EQ(scritte.size(), 2u);
      break;
    }
  }
  // The sweep went through set-up failures and through images skipped alone.
  EXPECT_GT(fallite, 0);
  EXPECT_GT(parziali, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StereoAllocationFailures,
                         ::testing::Values(CasoModo{"mode0", 0}, CasoModo{"mode1", 1}));

// StatFlag -1: no statistics are kept or written, and the fields still are.
TEST_P(ThreadIdentity, NoStatisticsStillWritesTheFields) {
  Esperimento &e = Uniforme();
  Job j = e.NuovoJob(std::string("nostat") + GetParam().nome);
  j.last = 2;
  j.statFlag = -1;
  std::string msg;
  ASSERT_EQ(Esegui(e.dir, std::string("nostat") + GetParam().nome + ".cfg",
                   TestoJob(j, GetParam().modo), &msg),
            0)
      << msg;
  for (int n = 1; n <= 2; n++) {
    Tabella t(j.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(t.ok);
    AttesoAccurato(Confronta(t, e, kMargine), GetParam().nome);
  }
  EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.plt"));
}

// FlagRis 1: positions in rectified pixels and displacements in rectified
// pixels (D / RisxRadd), within the same tolerances (mean, rms, valid
// fraction), on the non-uniform truth read at each vector's pixel.
TEST(StereoJob, PixelResultsStayInRectifiedPixels) {
  Esperimento &e = NonUniforme();
  Job j = e.NuovoJob("pixel");
  j.flagRis = 1;
  j.last = 2;
  std::string msg;
  ASSERT_EQ(Esegui(e.dir, "pixel.cfg", j.Stereo(), &msg), 0) << msg;
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE("image " + std::to_string(n));
    Tabella t(j.outDir + "out_" + Numero(n) + ".plt");
    ASSERT_TRUE(t.ok);
    int validi = 0, interni = 0;
    double rms[3] = {0, 0, 0}, media[3] = {0, 0, 0};
    for (int jj = 1; jj <= t.J; jj++)
      for (int i = 1; i <= t.I; i++) {
        const double x = t.Var("x")[jj][i], y = t.Var("y")[jj][i];
        EXPECT_TRUE(x > 0 && x < 192 && y > 0 && y < 168) << x << "," << y;
        if (x < 2 * scena::kPassoFinale || x > 192 - 2 * scena::kPassoFinale ||
            y < 2 * scena::kPassoFinale || y > 168 - 2 * scena::kPassoFinale)
          continue;
        interni++;
        if (std::fabs(t.Var("Info")[jj][i] - 1.0f) > 1e-3f) continue;
        // The rectified pixel grid starts at the zone's corner, 6 px/mm.
        double d[3];
        e.D(x * kPx + scena::kXinf, y * kPx + scena::kYinf, d);
        const char *var[3] = {"u", "v", "w"};
        for (int c = 0; c < 3; c++) {
          const double err = t.Var(var[c])[jj][i] - d[c] / kPx;
          rms[c] += err * err;
          media[c] += err;
        }
        validi++;
      }
    ASSERT_GT(validi, 20);
    EXPECT_GE(validi, 0.95 * interni);
    EXPECT_LE(std::sqrt(rms[0] / validi), 0.1);
    EXPECT_LE(std::sqrt(rms[1] / validi), 0.1);
    EXPECT_LE(std::sqrt(rms[2] / validi), 0.2);
    for (int c = 0; c < 3; c++) EXPECT_LE(std::fabs(media[c] / validi), 0.03) << c;
  }
}

// The Soloff method needs physical units: FlagRis 1 is refused (check code
// -10) before anything is read or written.
TEST(SoloffJob, PixelResultsAreRefused) {
  Esperimento &e = Uniforme();
  Job j = e.NuovoJob("soloffpx");
  j.flagRis = 1;
  std::string msg;
  EXPECT_EQ(Esegui(e.dir, "soloffpx.cfg", j.Soloff(), &msg), 1);
  EXPECT_NE(msg.find("La risoluzione in pixel non ha senso"), std::string::npos) << msg;
  EXPECT_TRUE(std::filesystem::is_empty(j.outDir));
}

// Just above the smallest dt the jobs accept (the largest displacement they
// can measure over dt, a finite float: 192 rectified pixels x 1e4 / dt in
// the stereo job's PIV, above 5.64e-33; 40 mm x 1000 / dt in the Soloff
// reconstruction, above 1.18e-34) both still run, and every point is a
// finite velocity that is the truth over dt, as with dt 1000. With
// statistics (two images) the square of that velocity must be a finite
// float too (the second moments are written as floats): just above that
// bound, 3.2e4 / dt in the stereo job (192 pixels of 1/6 mm, x 1e4 x 0.1 /
// dt), 4e4 / dt in the Soloff job, below 1.84e19, every value of the
// statistics file is finite too.
struct CasoBordo {
  const char *nome;
  bool soloff;
  double dt;
  bool statistiche = false;
};
void PrintTo(const CasoBordo &c, std::ostream *os) { *os << c.nome; }
class DtAlBordo : public ::testing::TestWithParam<CasoBordo> {};

TEST_P(DtAlBordo, RunsWithFiniteVelocitiesOfTheTruth) {
  const CasoBordo &c = GetParam();
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob(std::string("bordo") + c.nome);
  j.last = c.statistiche ? 2 : 1;
  j.dt = c.dt;
  std::string msg;
  const std::string testo = c.soloff ? j.Soloff() : j.Stereo();
  ASSERT_EQ(Esegui(e.dir, std::string("bordo") + c.nome + ".cfg", testo, &msg), 0) << msg;
  Tabella t(j.outDir + "out_0001.plt");
  ASSERT_TRUE(t.ok);
  for (const char *var : {"u", "v", "w"})
    for (int jj = 1; jj <= t.J; jj++)
      for (int i = 1; i <= t.I; i++) ASSERT_TRUE(std::isfinite(t.Var(var)[jj][i])) << var;
  AttesoAccurato(Confronta(t, e, kMargine, static_cast<float>(c.dt)), c.nome);
  if (!c.statistiche) return;
  Tabella st(j.outDir + "out.plt");
  ASSERT_TRUE(st.ok);
  for (int v = 0; v < st.nVar; v++)
    for (int jj = 1; jj <= st.J; jj++)
      for (int i = 1; i <= st.I; i++)
        ASSERT_TRUE(std::isfinite(st.campi[v][jj][i])) << st.nomi[v + 1] << " " << jj << "," << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, DtAlBordo,
                         ::testing::Values(CasoBordo{"stereo", false, 5.8e-33},
                                           CasoBordo{"soloff", true, 1.25e-34},
                                           CasoBordo{"stereo_statistics", false, 1.8e-15, true},
                                           CasoBordo{"soloff_statistics", true, 2.25e-15, true}),
                         [](const auto &i) { return std::string(i.param.nome); });

// Identical camera files: no Soloff point has a solution, so the image
// gives no valid vector and is no result (the job fails naming the singular
// systems, and writes no grid of points all InfoNo); the disparity job
// warns and keeps its plane instead of writing a non-finite one.
TEST(IdenticalCameras, SoloffGivesNoResultAndDisparityKeepsThePlane) {
  Esperimento &u = Uniforme();
  TempDir tmp("stereojob");
  const std::string dir = tmp.path();
  ASSERT_TRUE(scena::ScriviCal(dir + "cam0.cal", 0, true));
  ASSERT_TRUE(scena::ScriviCal(dir + "cam1.cal", 1, true));
  ASSERT_EQ(ScriviCostPiano((dir + "piano.clz").c_str(), 0, 0, 0, kPx), 0);
  tmp.write("proc.cfg", scena::Processo());
  Job j;
  j.dir = dir;
  j.inDir = u.dir;
  j.outDir = dir + "soloff/";
  j.last = 1;
  std::filesystem::create_directories(j.outDir);
  std::string msg;
  ASSERT_EQ(Esegui(dir, "soloff.cfg", j.Soloff(), &msg), 1) << msg;
  EXPECT_NE(msg.find("Neanche un campo buono trovato: No result written: 1 image numbers tried; "
                     "first cause (number 1): Image 0001: no valid vector in the Soloff grid of "
                     "15*13 points: 0 lie outside a camera's field or cannot be mapped there, 195 "
                     "give a singular system"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(std::filesystem::is_empty(j.outDir));

  j.outDir = dir + "disp/";
  j.niter = 1;
  j.flagImgTau = 1;
  std::filesystem::create_directories(j.outDir);
  ASSERT_EQ(Esegui(dir, "disp.cfg", j.Disparity(), &msg), 0) << msg;
  EXPECT_NE(Leggi(dir + "VEzoProve.log").find("warning"), std::string::npos);
  double p[3];
  ASSERT_TRUE(LeggiPiano(j.outDir + "out.clz", p));
  for (double v : p) EXPECT_EQ(v, 0.0);
}

// Exposure bookkeeping of the disparity job (one pass): which exposures are
// correlated, and the files they give. Exposure A of the experiment lies
// 0.175 mm below the sheet, B as much above (the out-of-plane motion): their
// mean disparities are about -1.2 and +1.2 px.
struct CasoEsposizione {
  const char *nome;
  int sfas, tau;
  std::vector<double> segni;  // sign of the mean disparity of file e
};
void PrintTo(const CasoEsposizione &c, std::ostream *os) { *os << c.nome; }
class DisparityExposures : public ::testing::TestWithParam<CasoEsposizione> {};

TEST_P(DisparityExposures, FilesFollowTheExposures) {
  Esperimento &e = Uniforme();
  const CasoEsposizione &c = GetParam();
  Job j = e.NuovoJob(std::string("esp") + c.nome);
  j.sfas = c.sfas;
  j.flagImgTau = c.tau;
  j.niter = 1;
  j.last = 1;
  j.statFlag = 1;
  std::string msg;
  const size_t inizio = Leggi(e.dir + "VEzoProve.log").size();
  ASSERT_EQ(Esegui(e.dir, std::string("esp") + c.nome + ".cfg", j.Disparity(), &msg), 0) << msg;
  for (int f = 0; f < 2; f++) {
    const std::string nome = j.outDir + "out" + std::to_string(f) + "_0001.plt";
    if (f >= static_cast<int>(c.segni.size())) {
      EXPECT_FALSE(std::filesystem::exists(nome)) << nome;
      continue;
    }
    const double m = DisparitaMedia(nome);
    EXPECT_NEAR(m, 1.21 * c.segni[f], 0.3) << nome;
  }
  EXPECT_EQ(Conta(Leggi(e.dir + "VEzoProve.log").substr(inizio), "Laser plane eq "), 1);
}

// An exposure other than A and B is no image: one image number's step
// refuses such a FlagImgTau before any field is computed (the checks refuse
// it at set-up).
TEST(DisparityJob, AnExposureItDoesNotKnowIsNoImage) {
  for (int tau : {-1, -2147483647 - 1, 3}) {
    StereoRecords R;
    StatVar st;
    std::memset(&st, 0, sizeof st);
    R.s.Sfas = 1;
    R.s.FlagImgTau = tau;
    EXPECT_EQ(DisparityHeart(&R.inp, &R.dp, &R.s, &st, 1, 1), -1) << tau;
    EXPECT_EQ(R.inp.TipoImg, 0) << tau;  // no image handed to the PIV
  }
}

// A statistics grid of 5 rows and 6 columns leaves no point for the plane
// fit: the job ends with -4020 and its text and writes no plane file.
TEST(DisparityJob, TooFewPointsEndTheJobWithoutAPlane) {
  Esperimento &e = Uniforme();
  std::string proc = scena::Processo();
  proc.replace(proc.find("[24 16]"), 7, "[32 32]");
  e.tmp.write("proc32.cfg", proc);
  Job j = e.NuovoJob("pochi");
  j.proc = "proc32.cfg";
  j.niter = 1;
  j.last = 1;
  std::string msg;
  EXPECT_EQ(Esegui(e.dir, "pochi.cfg", j.Disparity(), &msg), 1);
  EXPECT_NE(msg.find("The number of independent points should be larger"), std::string::npos)
      << msg;
  EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.clz"));
}

// A calibration table that does not fit its own model ends the stereo, Soloff
// and disparity jobs at reading, before anything maps with it: the message
// names the camera's file and the line of the value that breaks the table.
TEST(StereoJobs, CalibrationTablesThatDoNotFitEndTheJobAtReading) {
  for (const MisfitCal &m : MisfitCals()) {
    for (int k = 0; k < 2; k++) {
      TempDir tmp("badcal");
      const std::string dir = tmp.path();
      // The other camera holds a table of the same model and count that fits.
      tmp.write("cam0.cal", k ? m.fits : m.text);
      tmp.write("cam1.cal", k ? m.text : m.fits);
      const std::string bad = dir + "cam" + std::to_string(k) + ".cal";
      Job j;
      j.dir = dir;
      j.outDir = dir + "out/";
      std::filesystem::create_directories(j.outDir);
      const std::string kinds[] = {j.Stereo(), j.Soloff(), j.Disparity()};
      for (const std::string &text : kinds) {
        SCOPED_TRACE(std::string(m.what) + ", camera " + std::to_string(k) + "\n" +
                     text.substr(0, 8));
        std::string msg;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Esegui(dir, "job.cfg", text, &msg), 1);
        testing::internal::GetCapturedStdout();
        const std::string want =
            "Error reading line " + std::to_string(m.line) + " of cfg file " + bad;
        EXPECT_NE(msg.find(want), std::string::npos) << msg;
        EXPECT_TRUE(std::filesystem::is_empty(j.outDir));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisparityExposures,
    ::testing::Values(CasoEsposizione{"bothExposures", 1, 0, {-1, 1}},
                      CasoEsposizione{"exposureA", 1, 1, {-1}},
                      CasoEsposizione{"exposureB", 1, 2, {1}}));

// ------------------------------------------------------------ image ranges

using Lancio = int (*)(const char *, char *);
struct CasoLavoro {
  const char *nome;
  Lancio lancio;
  std::string (Job::*testo)() const;
};
const CasoLavoro kLavori[] = {{"stereo", StereoPIV, &Job::Stereo},
                              {"soloff", Soloff, &Job::Soloff},
                              {"disparity", Disparity, &Job::Disparity},
                              {"avgcorr", DisparityAvgCorr, &Job::AvgCorr}};
constexpr int kAvgCorr = 3;

// A job file run by its job itself: result, message and screen.
struct Esito {
  int r;
  std::string msg, schermo;
};
Esito Lancia(const CasoLavoro &c, const std::string &cfg, const std::string &testo) {
  EXPECT_TRUE(WriteWholeFile(cfg, testo));
  char msg[MAX_CHAR] = "";
  testing::internal::CaptureStdout();
  const int r = c.lancio(cfg.c_str(), msg);
  return {r, msg, testing::internal::GetCapturedStdout()};
}

constexpr int kMax = 2147483647;
const char *kNonTrovato = " - File not found or reading error";

// Image 1 of the uniform experiment as the numbers 0 and 2^31 - 1, ten digits.
struct AiBordi {
  TempDir tmp{"stereorange"};
  std::string dir = tmp.path();
  AiBordi() {
    for (int k = 0; k < 2; k++)
      for (const char *x : {"a", "b"})
        for (const char *n : {"0000000000", "2147483647"})
          std::filesystem::copy(Uniforme().dir + "img" + std::to_string(k) + "_0001" + x + ".b16",
                                dir + "img" + std::to_string(k) + "_" + n + x + ".b16");
  }
};

struct CasoRange {
  const char *nome;
  int first, last;
  std::vector<int> presenti;  // the numbers of the range with images
  int mancanti;               // stretches without images in the range
  const char *rifiuto;        // check text when every job refuses it, else null
};

// FirstImg and LastImg at 0, at +-(2^31 - 1) and spanning more than 2^30
// numbers, in the four stereo jobs: each is refused by its check, or runs the
// images there are (the fields right, one report per stretch without images)
// without trying the numbers between them. The averaged-correlation job
// divides its sums by the maps it summed, so its range is not bounded either.
TEST(StereoJobs, RangesAtTheEndsOfIntRunOrAreRefused) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  AiBordi in;
  const int lungo = kMax - (1 << 30) - 5;
  const CasoRange casi[] = {
      {"both at 2^31 - 1", kMax, kMax, {kMax}, 0, nullptr},
      {"0 to 2^31 - 1", 0, kMax, {0, kMax}, 1, nullptr},
      {"over 2^30 to 2^31 - 1", lungo, kMax, {kMax}, 1, nullptr},
      {"-(2^31 - 1) to 0", -kMax, 0, {}, 0, "first image cannot be negative"},
      {"2^31 - 1 to 0", kMax, 0, {}, 0, "deve essere maggiore del numero della prima"},
      {"-(2^31 - 1) to 2^31 - 1", -kMax, kMax, {}, 0, "first image cannot be negative"},
  };
  int k = 0;
  for (const CasoRange &c : casi) {
    for (int l = 0; l < 4; l++) {
      const CasoLavoro &lav = kLavori[l];
      SCOPED_TRACE(std::string(lav.nome) + ", " + c.nome);
      Job j = e.NuovoJob("range" + std::to_string(k++));
      j.inDir = in.dir;
      j.first = c.first;
      j.last = c.last;
      j.digit = 10;
      j.niter = 1;
      j.statFlag = 1;
      const Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
      if (c.rifiuto) {
        EXPECT_EQ(x.r, -2) << x.msg;
        EXPECT_NE(x.msg.find(c.rifiuto), std::string::npos) << x.msg;
      } else {
        ASSERT_EQ(x.r, 0) << x.msg << x.schermo;
        EXPECT_EQ(Conta(x.schermo, kNonTrovato), c.mancanti) << x.schermo;
        if (l >= 2) {
          // The disparity jobs end with their plane.
          EXPECT_TRUE(std::filesystem::exists(j.outDir + "out.clz"));
        }
        if (l == kAvgCorr) continue;
        for (int n : c.presenti) {
          Tabella t(j.outDir + (l == 2 ? "out0_" : "out_") + Numero(n) + ".plt");
          ASSERT_TRUE(t.ok) << n;
          if (l < 2) AttesoAccurato(Confronta(t, e, kMargine), "image " + std::to_string(n));
        }
        continue;
      }
      // Refused before anything is written.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1) << x.msg;
    }
  }
}

// An input folder that cannot be opened ends each job at once, naming the
// folder in the image reader's text with the system's reason; a folder without images answers after
// one reading failure (the first number's file) whatever the range: every
// job fails as when no image is found, with the one number tried and its
// cause.
TEST(StereoJobs, MissingFolderOrNoImageAnswerOverTheWholeRange) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir vuota("stereoempty");
  int k = 0;
  for (const CasoLavoro &lav : kLavori) {
    for (bool manca : {true, false}) {
      SCOPED_TRACE(std::string(lav.nome) + (manca ? ", missing folder" : ", empty folder"));
      Job j = e.NuovoJob("nofolder" + std::to_string(k++));
      j.inDir = manca ? e.dir + "none/" : vuota.path();
      j.first = 1;
      j.last = kMax;
      j.digit = 10;
      j.niter = 1;
      j.statFlag = 1;
      const Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
      if (manca) {
        EXPECT_EQ(x.r, -1);
        EXPECT_EQ(x.msg, e.dir + "none/" + kNonTrovato + " (cannot be opened: " +
                             std::strerror(ENOENT) + ")");
        EXPECT_EQ(Conta(x.schermo, kNonTrovato), 0) << x.schermo;
      } else {
        EXPECT_EQ(Conta(x.schermo, vuota.path() + "img0_0000000001a.b16" + kNonTrovato), 1)
            << x.schermo;
        EXPECT_EQ(Conta(x.schermo, kNonTrovato), 1) << x.schermo;
        EXPECT_EQ(x.r, -5);
        // The b16 reader's code for a file it cannot open is its own (-16),
        // and the system's reason follows it all the same.
        EXPECT_EQ(x.msg, j.outDir + "job.cfg - Neanche un campo buono trovato: No result written: "
                                    "1 image numbers tried; first cause (number 1): " +
                             vuota.path() + "img0_0000000001a.b16" + kNonTrovato +
                             " (cannot be opened: " + std::strerror(ENOENT) + ")");
      }
      EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.clz"));
    }
  }
}

// The classic disparity's pass count is bounded at its line, with the bound
// in the text; the bound itself is read.
TEST(DisparityJob, PassCountAboveTheBoundIsRefusedAtItsLine) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  for (int niter : {kMaxPassateDisparity, kMaxPassateDisparity + 1, 1000000000}) {
    SCOPED_TRACE(niter);
    Job j = e.NuovoJob("passate");
    j.niter = niter;
    const std::string testo = j.Disparity();
    const std::string cfg = j.outDir + "job.cfg";
    ASSERT_TRUE(WriteWholeFile(cfg, testo));
    StereoRecords R;
    const int riga =
        static_cast<int>(std::count(testo.begin(), testo.begin() + testo.find(", Niter"), '\n')) + 1;
    if (niter == kMaxPassateDisparity) {
      EXPECT_EQ(LeggiCfgDisparityMain(cfg.c_str(), &R.s, &R.inp, &R.dp), 0);
      EXPECT_EQ(R.s.Niter, niter);
      continue;
    }
    EXPECT_EQ(LeggiCfgDisparityMain(cfg.c_str(), &R.s, &R.inp, &R.dp), -riga);
    const Esito x = Lancia(kLavori[2], cfg, testo);
    EXPECT_EQ(x.r, -1);
    EXPECT_EQ(x.msg, "Error reading line " + std::to_string(riga) + " of cfg file " + cfg +
                         ": Niter is " + std::to_string(niter) + ", above the limit of 100 passes");
  }
}

// The averaged-correlation job holds its zone and sizes to the limits of the
// Python disparity object before allocating anything: a zone of +-1000 mm
// (outside both images) with grid steps of 1 gets the common-zone text, and
// maps that the memory cannot hold get the sizes and the memory in MB.
TEST(DisparityAvgCorrJob, ZoneAndSizesAreCheckedBeforeAnyAllocation) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob("avglimiti");
  j.passoCella = 1;
  std::string testo = j.AvgCorr();
  for (const char *v : {"xinfZC", "yinfZC", "xsupZC", "ysupZC"}) {
    const size_t fine = testo.find(std::string(", ") + v), inizio = testo.rfind('\n', fine) + 1;
    testo.replace(inizio, fine - inizio, v[1] == 'i' ? "-1000" : "1000");
  }
  const std::string cfg = j.outDir + "job.cfg";
  Esito x = Lancia(kLavori[kAvgCorr], cfg, testo);
  EXPECT_EQ(x.r, -2);
  EXPECT_EQ(x.msg.find(cfg + " - ******** Error at least a vertex of the common region is out of "
                             "camera 0 image: (x,y)=(-1000,-1000) "),
            0u)
      << x.msg;
  EXPECT_NE(x.msg.find("out of camera 1 image"), std::string::npos) << x.msg;

  // The zone of the experiment with grid steps of 1: 120 * 144 cells of
  // 48 * 48 pixels and their strips, about 220 MB; here the computer is said
  // to have 100 MB.
  PhysMemBytes_ForTest(100000000ull);
  x = Lancia(kLavori[kAvgCorr], cfg, j.AvgCorr());
  PhysMemBytes_ForTest(0);
  EXPECT_EQ(x.r, -2);
  EXPECT_EQ(x.msg.find(cfg + " - The maps of 120*144 cells of 48*48 pixels and the images of "
                             "168*192 and 240*240 pixels need "),
            0u)
      << x.msg;
  EXPECT_NE(x.msg.find(" MB, more than the 100 MB of memory of this computer"), std::string::npos)
      << x.msg;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

// ------------------------------------------------- outputs, results, lines

// Line n (1-based) of a job text replaced by value.
std::string ConRiga(const std::string &testo, int n, const std::string &value) {
  size_t inizio = 0;
  for (int k = 1; k < n; k++) inizio = testo.find('\n', inizio) + 1;
  const size_t fine = testo.find('\n', inizio);
  return testo.substr(0, inizio) + value + testo.substr(fine);
}

// The value line that follows "<value>, <name>" in a job text replaced.
std::string ConValore(const std::string &testo, const std::string &nome, const std::string &v) {
  const size_t fine = testo.find(", " + nome + "\n"), inizio = testo.rfind('\n', fine) + 1;
  return testo.substr(0, inizio) + v + testo.substr(fine);
}

// Copies of the uniform experiment's image files of the given numbers (both
// cameras, or camera 1 only for solo1) into dir, under digit-digit numbers.
void CopiaImmagini(const std::string &dir, const std::vector<int> &numeri, int digit,
                   const std::vector<int> &solo1 = {}) {
  auto copia = [&](int k, int n) {
    for (const char *x : {"a", "b"}) {
      char da[32], a[48];
      std::snprintf(da, sizeof da, "img%d_%04d%s.b16", k, 1 + (n - 1) % 4, x);
      std::snprintf(a, sizeof a, "img%d_%0*d%s.b16", k, digit, n, x);
      std::filesystem::copy(Uniforme().dir + da, dir + a);
    }
  };
  for (int n : numeri)
    for (int k = 0; k < 2; k++) copia(k, n);
  for (int n : solo1) copia(1, n);
}

// Every output a job writes is checked: on a file system that takes no more
// than 100 bytes per file (the stereo, Soloff and classic jobs' fields and
// statistics, the averaged correlation's cells, all far larger) each job
// stops at its first output, fails through the dispatcher that PIV_Cfg calls
// and names the file with the jobs' "Unable to open the output file" text;
// the earlier output of a run with room is left whole and nothing partial
// is left beside it.
// Per-image fields (WrtFlag 1) come first; without them the statistics, or
// the averaged correlation's cell file, are the first output; the rectified
// images (salvarad 1, or a negative Niter) come before the statistics.
TEST(StereoJobs, AnOutputThatCannotBeWrittenStopsAndFailsTheJob) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    int lavoro, wrt;
    bool raddrizzate;
    const char *file;
  } casi[] = {{0, 1, false, "out_0001.plt"},  {0, 0, false, "out.plt"},
              {0, 0, true, "RADDout_cam0_a0001.b16"},
              {1, 1, false, "out_0001.plt"},  {1, 0, false, "out.plt"},
              {2, 1, false, "out0_0001.plt"}, {2, 0, false, "out.plt"},
              {2, 0, true, "RADDout_cam0_a0001.b16"},
              {kAvgCorr, 0, false, "out.plt"}, {kAvgCorr, 0, true, "RADDout_cam0_a0001.b16"}};
  int k = 0;
  for (const Caso &c : casi) {
    const CasoLavoro &lav = kLavori[c.lavoro];
    SCOPED_TRACE(std::string(lav.nome) + " " + c.file);
    Job j = e.NuovoJob("pieno" + std::to_string(k++));
    j.wrt = c.wrt;
    j.niter = c.raddrizzate && c.lavoro == kAvgCorr ? -1 : 1;
    j.salvarad = c.raddrizzate ? 1 : 0;
    j.last = 2;
    // With room for its files the job succeeds.
    std::string msg;
    ASSERT_EQ(Esegui(j.outDir, "job.cfg", (j.*lav.testo)(), &msg), 0) << msg;
    // The earlier output stays: a failed write must leave it whole.
    const auto prima = FolderSnapshot(j.outDir);
    ASSERT_TRUE(prima.count(c.file));
    int r;
    {
      FileSizeLimit limite(100);
      ASSERT_TRUE(limite.ok());
      r = EseguiMain(j.outDir, j.outDir + "main_job.cfg", &msg);
    }
    EXPECT_EQ(r, 1) << msg;
    EXPECT_NE(msg.find("Unable to open the output file: " + j.outDir + c.file), std::string::npos)
        << msg;
    // The job stopped there: the outputs that come after it (statistics,
    // plane) were not touched.
    const auto dopo = FolderSnapshot(j.outDir);
    ASSERT_TRUE(dopo.count(c.file));
    EXPECT_TRUE(dopo.at(c.file) == prima.at(c.file)) << "the earlier file was cut";
    for (const auto &f : dopo) EXPECT_TRUE(prima.count(f.first)) << f.first << " left behind";
    for (const char *f : {"out.plt", "out.clz"}) {
      if (c.file == std::string(f) || !prima.count(f)) continue;
      ASSERT_TRUE(dopo.count(f)) << f;
      EXPECT_TRUE(dopo.at(f) == prima.at(f)) << f << " was written after the failure";
    }
  }
}

// A job that gives no result over its whole range fails through the
// dispatcher, saying how many numbers it tried and the first cause: a wrong
// image root or extension (no file at all: the first number is tried and
// reported) and a processed part larger than the images (every number tried,
// every one refused). The stereo family has no RisX line.
TEST(StereoJobs, AJobWithoutAnyResultFailsWithTheNumbersTriedAndTheFirstCause) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    const char *nome;
    std::function<std::string(const std::string &)> cambia;
    int tentati;
    std::string causa;  // after the input folder
  } casi[] = {
      {"wrong root", [](const std::string &t) { return ConValore(t, "ImgRoot", "nope"); }, 1,
       "nope0_0001a.b16 - File not found or reading error"},
      {"wrong extension", [](const std::string &t) { return ConValore(t, "InExt", ".tif"); }, 1,
       "img0_0001a.tif - File not found or reading error"},
      {"part larger than the images",
       [](const std::string &t) { return ConValore(t, "row end", "1000"); }, 4,
       "img0_0001a.b16 - Image dimensions incompatibles with data in cfg file"},
  };
  int k = 0;
  for (const CasoLavoro &lav : kLavori) {
    for (const Caso &c : casi) {
      SCOPED_TRACE(std::string(lav.nome) + ", " + c.nome);
      Job j = e.NuovoJob("nulla" + std::to_string(k++));
      j.niter = 1;
      std::string msg;
      EXPECT_EQ(Esegui(j.outDir, "job.cfg", c.cambia((j.*lav.testo)()), &msg), 1) << msg;
      EXPECT_NE(msg.find(j.outDir + "job.cfg - Neanche un campo buono trovato: No result "
                                    "written: " +
                         std::to_string(c.tentati) + " image numbers tried; first cause (number 1): " +
                         e.dir + c.causa),
                std::string::npos)
          << msg;
      EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.plt"));
      EXPECT_FALSE(std::filesystem::exists(j.outDir + "out.clz"));
    }
  }
}

// A number for which only camera 1 has its files is visited and reported
// with camera 0's missing file, in every job; the other numbers run.
TEST(StereoJobs, ANumberWithOnlyCameraOnesFilesIsReported) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir in("stereosolo1");
  CopiaImmagini(in.path(), {1, 2}, 4, {4});
  int k = 0;
  for (const CasoLavoro &lav : kLavori) {
    SCOPED_TRACE(lav.nome);
    Job j = e.NuovoJob("solo1_" + std::to_string(k++));
    j.inDir = in.path();
    j.niter = 1;
    j.statFlag = 1;
    const Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
    EXPECT_EQ(x.r, 0) << x.msg;
    // 3 has no file at all (reported as the start of a gap), 4 only camera 1's.
    EXPECT_EQ(Conta(x.schermo, in.path() + "img0_0004a.b16" + kNonTrovato), 1) << x.schermo;
    EXPECT_EQ(Conta(x.schermo, in.path() + "img0_0003a.b16" + kNonTrovato), 1) << x.schermo;
    EXPECT_EQ(Conta(x.schermo, kNonTrovato), 2) << x.schermo;
  }
}

// The averaged correlation divides its sums by the maps it summed: with the
// two pairs 1 and 2 present, LastImg 2, 3 and 2^31 - 1 give the plane and the
// cell file of [1 2] byte for byte (the numbers without images add nothing,
// and the range sizes nothing, so its widest form runs).
TEST(DisparityAvgCorrJob, MapsAreAveragedOverThePairsSummed) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir in("avgdue");
  CopiaImmagini(in.path(), {1, 2}, 10);
  Job j = e.NuovoJob("avgdue");
  j.inDir = in.path();
  j.digit = 10;
  j.niter = 2;
  std::string piano, celle;
  for (int last : {2, 3, kMax}) {
    SCOPED_TRACE(last);
    j.last = last;
    const Esito x = Lancia(kLavori[kAvgCorr], j.outDir + "job.cfg", j.AvgCorr());
    ASSERT_EQ(x.r, 0) << x.msg;
    EXPECT_EQ(Conta(x.schermo, kNonTrovato), last == 2 ? 0 : 2) << x.schermo;  // 2 passes
    const std::string p = Leggi(j.outDir + "out.clz"), c = Leggi(j.outDir + "out.plt");
    ASSERT_FALSE(p.empty());
    if (last == 2) {
      piano = p;
      celle = c;
      // Two pairs of one displacement: the plane is the sheet at z = 0.
      double abc[3];
      ASSERT_TRUE(LeggiPiano(j.outDir + "out.clz", abc));
      EXPECT_NEAR(abc[0], 0.0, 0.1);
      continue;
    }
    EXPECT_EQ(p, piano);
    EXPECT_TRUE(c == celle);
  }
}

// Number 1 made blank (every pixel 0, both cameras, both exposures): no
// window of it has the contrast to be correlated.
void AnnerisciNumero1(const std::string &dir, int digit) {
  for (int k = 0; k < 2; k++)
    for (const char *x : {"a", "b"}) {
      char nome[48];
      std::snprintf(nome, sizeof nome, "img%d_%0*d%s.b16", k, digit, 1, x);
      std::string b = Leggi(dir + nome);
      ASSERT_GT(b.size(), 12u);
      const size_t inizio = static_cast<unsigned char>(b[8]) | static_cast<unsigned char>(b[9]) << 8 |
                            static_cast<unsigned char>(b[10]) << 16;
      ASSERT_LT(inizio, b.size());
      std::fill(b.begin() + inizio, b.end(), '\0');
      ASSERT_TRUE(WriteWholeFile(dir + nome, b));
    }
}

// A number whose pair gives no field (the classic disparity's PIV finds no
// correct vector) or no correlated window (the averaged correlation) is no
// result: alone in its range it makes the job fail with "No result written"
// and its cause, and beside a good number it changes nothing of the job's
// files (the averaged maps are divided by the pairs that added to them).
TEST(DisparityJobs, ABlankPairIsNoResult) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    int lavoro;
    std::string causa, file;
  } casi[] = {{2, "Not enough correct vectors", "out.clz"},
              {kAvgCorr, "no window of its images could be correlated", "out.clz"}};
  for (const Caso &c : casi) {
    const CasoLavoro &lav = kLavori[c.lavoro];
    SCOPED_TRACE(lav.nome);
    // Alone: the job fails naming number 1 and the cause.
    TempDir solo("bianco1");
    CopiaImmagini(solo.path(), {1}, 4);
    AnnerisciNumero1(solo.path(), 4);
    Job j = e.NuovoJob(std::string("bianco_") + lav.nome);
    j.inDir = solo.path();
    j.first = 1;
    j.last = 1;
    j.niter = 1;
    Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
    EXPECT_LT(x.r, 0) << x.msg;
    EXPECT_NE(x.msg.find("No result written: 1 image numbers tried; first cause (number 1): "),
              std::string::npos) << x.msg;
    EXPECT_NE(x.msg.find(c.causa), std::string::npos) << x.msg;
    EXPECT_FALSE(std::filesystem::exists(j.outDir + c.file));

    // Beside a good number 2: the files of [2 2] alone.
    TempDir due("bianco2");
    CopiaImmagini(due.path(), {1, 2}, 4);
    AnnerisciNumero1(due.path(), 4);
    j.inDir = due.path();
    j.first = 2;
    j.last = 2;
    x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
    ASSERT_EQ(x.r, 0) << x.msg;
    const std::string piano = Leggi(j.outDir + "out.clz"), celle = Leggi(j.outDir + "out.plt");
    j.first = 1;
    x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
    ASSERT_EQ(x.r, 0) << x.msg;
    EXPECT_NE(x.schermo.find(c.causa), std::string::npos) << x.schermo;
    EXPECT_EQ(Leggi(j.outDir + "out.clz"), piano);
    EXPECT_TRUE(Leggi(j.outDir + "out.plt") == celle);
  }
}

// The stereo and Soloff jobs name the pair that gave no field by its two
// files, as the reader named them, not by the last file read.
TEST(StereoJobs, APairWithoutAFieldIsNamedByItsFiles) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  for (int l : {0, 1}) {
    const CasoLavoro &lav = kLavori[l];
    SCOPED_TRACE(lav.nome);
    TempDir in("biancocoppia");
    CopiaImmagini(in.path(), {1}, 4);
    AnnerisciNumero1(in.path(), 4);
    Job j = e.NuovoJob(std::string("coppia_") + lav.nome);
    j.inDir = in.path();
    j.first = j.last = 1;
    j.niter = 1;
    const Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
    EXPECT_LT(x.r, 0) << x.msg;
    EXPECT_NE(x.msg.find("first cause (number 1): "), std::string::npos) << x.msg;
    EXPECT_NE(x.msg.find("Not enough correct vectors"), std::string::npos) << x.msg;
    EXPECT_NE(x.msg.find(in.path() + "img0_0001a.b16 and " + in.path() + "img0_0001b.b16"),
              std::string::npos)
        << x.msg;
  }
}

// The Soloff grid is checked against the memory of the computer before any
// of it is sized: a side of 2^31 - 1 points, and a grid of 1000 x 1000 on a
// computer said to have 10 MB, are refused at the line of the larger side's
// setting with the sizes, never as a memory error.
TEST(SoloffJob, AGridBeyondTheMemoryIsRefusedAtItsLine) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  struct Caso {
    int nx, ny;
    unsigned long long memoria;
    int riga;
    const char *dimensioni;
  } casi[] = {{kMax, 13, 0, 6, "2147483647*13 points (NumVetx 2147483647, NumVety 13)"},
              {15, kMax, 0, 7, "15*2147483647 points (NumVetx 15, NumVety 2147483647)"},
              {1000, 1000, 10000000ull, 6, "1000*1000 points (NumVetx 1000, NumVety 1000)"},
              {kMax, -1, 0, 6, "2147483647*"}};
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.dimensioni);
    Job j = e.NuovoJob("griglia");
    j.numVetx = c.nx;
    j.numVety = c.ny;
    const std::string cfg = j.outDir + "job.cfg";
    PhysMemBytes_ForTest(c.memoria);
    const Esito x = Lancia(kLavori[1], cfg, j.Soloff());
    PhysMemBytes_ForTest(0);
    EXPECT_EQ(x.r, -1) << x.msg;
    EXPECT_EQ(x.msg.find("Error reading line " + std::to_string(c.riga) + " of cfg file " + cfg +
                         ": The Soloff grid of " + c.dimensioni),
              0u)
        << x.msg;
    EXPECT_NE(x.msg.find(" MB of memory of this computer"), std::string::npos) << x.msg;
    EXPECT_EQ(x.msg.find("allocating"), std::string::npos) << x.msg;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
  }
}

// A bad value on a job line names that line, line 8 (the calibration
// reader's memory code) and line 1 (the process reader's) included; a table
// that cannot be allocated is the memory text.
TEST(StereoJobs, ABadValueNamesItsLineAndMemoryIsMemory) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  int k = 0;
  for (const CasoLavoro &lav : kLavori) {
    for (int riga : {1, 7, 8}) {
      SCOPED_TRACE(std::string(lav.nome) + ", line " + std::to_string(riga));
      Job j = e.NuovoJob("riga" + std::to_string(k++));
      const std::string cfg = j.outDir + "job.cfg";
      const Esito x = Lancia(lav, cfg, ConRiga((j.*lav.testo)(), riga, "abc, bad"));
      if (riga == 1) {
        // The tag line: the file's kind is unknown.
        EXPECT_EQ(x.r, -1);
        EXPECT_NE(x.msg.find(cfg), std::string::npos) << x.msg;
        EXPECT_EQ(x.msg.find("allocating"), std::string::npos) << x.msg;
        continue;
      }
      EXPECT_EQ(x.r, -1);
      EXPECT_EQ(x.msg, "Error reading line " + std::to_string(riga) + " of cfg file " + cfg);
    }
    if (&lav == &kLavori[kAvgCorr]) continue;  // reads no process file
    // The calibration file's line 8 (its second constant), its table
    // refused for memory, and a process file whose first line is empty.
    TempDir cal("stereocal");
    const std::vector<std::string> righe = FixtureLines(e.dir + "cam0.cal");
    std::vector<std::string> rotte = righe;
    rotte[7] = "abc, bad";
    ASSERT_TRUE(WriteWholeFile(cal.file("cam0.cal"), JoinLines(rotte)));
    std::filesystem::copy(e.dir + "cam1.cal", cal.file("cam1.cal"));
    std::filesystem::copy(e.dir + "piano.clz", cal.file("piano.clz"));
    Job j = e.NuovoJob("rigacal" + std::to_string(k++));
    std::string testo = ConValore((j.*lav.testo)(), "calibration dir", cal.path());
    Esito x = Lancia(lav, j.outDir + "job.cfg", testo);
    EXPECT_EQ(x.r, -1);
    EXPECT_EQ(x.msg, "Error reading line 8 of cfg file " + cal.file("cam0.cal"));
    ASSERT_TRUE(WriteWholeFile(cal.file("cam0.cal"), JoinLines(righe)));
    StereoFailAllocAfter_ForTest(1);
    x = Lancia(lav, j.outDir + "job.cfg", testo);
    StereoFailAllocAfter_ForTest(0);
    EXPECT_EQ(x.r, -1);
    EXPECT_EQ(x.msg.rfind("Error allocating memory in " + cal.file("cam0.cal"), 0), 0u) << x.msg;
    // An empty process file: its first line cannot be read (the process
    // reader's -1, also its memory code, is a line here).
    ASSERT_TRUE(WriteWholeFile(e.dir + "vuoto.cfg", ""));
    Job v = e.NuovoJob("rigaproc" + std::to_string(k++));
    v.proc = "vuoto.cfg";
    x = Lancia(lav, v.outDir + "job.cfg", (v.*lav.testo)());
    EXPECT_EQ(x.r, -1);
    EXPECT_EQ(x.msg, "Error reading line 1 of cfg file " + e.dir + "vuoto.cfg (the file is empty)");
  }
}

// ------------------------------------------------- common zones and cameras

// The rig's cameras both see x within +-22.83 mm and y within about +-19.8 mm
// of the plane through the processed part of their 512 x 512 images. A zone
// of which they see less than 1 % (a bound mistyped by orders of magnitude:
// -99999 for -99.999 asks the stereo job for 600000 x 168 rectified pixels,
// below the 2^28 limit; 0.8 %; none of it) is refused by every job that
// takes a zone, before anything is sized: the four values, what both cameras
// see and the share, no allocation after the calibration table's, nothing
// written, no image read. The averaged correlation refuses such a zone by
// its corners. A zone of which they see 1.3 % passes the zone's checks: the
// job goes on to its images (here a missing folder).
struct CasoPocoVista {
  const char *nome;
  int lavoro;  // in kLavori
  float xinf, xsup;
  const char *visto;  // the text after "both see ", or null when the zone passes
};
void PrintTo(const CasoPocoVista &c, std::ostream *os) { *os << c.nome; }
class ZonaPocoVistaJob : public ::testing::TestWithParam<CasoPocoVista> {};

TEST_P(ZonaPocoVistaJob, IsRefusedBeforeAnythingIsSized) {
  const CasoPocoVista &c = GetParam();
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob(std::string("pocovista") + c.nome);
  j.xinf = c.xinf;
  j.xsup = c.xsup;
  if (!c.visto) j.inDir = e.dir + "none/";
  const CasoLavoro &lav = kLavori[c.lavoro];
  const std::string cfg = j.outDir + "job.cfg";
  StereoFailAllocAfter_ForTest(2);
  const Esito x = Lancia(lav, cfg, (j.*lav.testo)());
  const int restanti = StereoFailAllocPending_ForTest();
  StereoFailAllocAfter_ForTest(0);
  char zona[120];
  std::snprintf(zona, sizeof zona, "xinfZC %g, yinfZC -14, xsupZC %g, ysupZC 14", c.xinf, c.xsup);
  if (!c.visto) {
    EXPECT_EQ(x.msg.rfind(e.dir + "none/" + kNonTrovato, 0), 0u) << x.msg;
    return;
  }
  EXPECT_EQ(x.r, -2) << x.msg;
  const std::string testa =
      c.lavoro == kAvgCorr
          ? cfg + " - ******** Error at least a vertex of the common region is out of camera 0 "
                  "image: "
          : "Error in the configuration file " + cfg + "\n The common zone " + zona +
                " must be seen by both cameras on at least 1 % of it: both see " + c.visto;
  EXPECT_EQ(x.msg.rfind(testa, 0), 0u) << x.msg;
  EXPECT_EQ(restanti, 1) << "an allocation after the calibration table's";
  EXPECT_EQ(Conta(x.schermo, kNonTrovato), 0) << x.schermo;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ZonaPocoVistaJob,
    ::testing::Values(
        CasoPocoVista{"stereoMistypedBound", 0, -99999, 16, "only x "},
        CasoPocoVista{"soloffMistypedBound", 1, -99999, 16, "only x "},
        CasoPocoVista{"disparityMistypedBound", 2, -99999, 16, "only x "},
        CasoPocoVista{"avgcorrMistypedBound", kAvgCorr, -99999, 16, ""},
        CasoPocoVista{"stereoBelowOnePercent", 0, -4800, 16, "only x "},
        CasoPocoVista{"soloffBelowOnePercent", 1, -4800, 16, "only x "},
        CasoPocoVista{"disparityBelowOnePercent", 2, -4800, 16, "only x "},
        CasoPocoVista{"stereoOutside", 0, 200, 250,
                      "no part of it (camera 0 sees 0 %, camera 1 0 %)"},
        CasoPocoVista{"soloffOutside", 1, -250, -200,
                      "no part of it (camera 0 sees 0 %, camera 1 0 %)"},
        CasoPocoVista{"disparityOutside", 2, 200, 250,
                      "no part of it (camera 0 sees 0 %, camera 1 0 %)"},
        CasoPocoVista{"stereoAboveOnePercent", 0, -3000, 16, nullptr},
        CasoPocoVista{"soloffAboveOnePercent", 1, -3000, 16, nullptr},
        CasoPocoVista{"disparityAboveOnePercent", 2, -3000, 16, nullptr}),
    [](const auto &i) { return std::string(i.param.nome); });

// A zone a fifth wider than what both cameras see (x within +-27.4 mm, the
// view +-22.83) runs in every job that takes a zone, with the corners'
// warning: the stereo and Soloff fields meet the tolerances inside the
// view, the classic disparity places the plane z = 0 of the recording
// within a fifth of the sheet's thickness at the corners of the scene.
class ZonaPiuLargaJob : public ::testing::TestWithParam<int> {};

TEST_P(ZonaPiuLargaJob, RunsWithTheCornersWarning) {
  const CasoLavoro &lav = kLavori[GetParam()];
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob(std::string("largo") + lav.nome);
  j.xinf = -27.4f;
  j.xsup = 27.4f;
  // The disparity of the 1 mm thick sheet needs the four images to place it.
  if (lav.lancio != Disparity) j.last = 1;
  j.niter = 1;
  const Esito x = Lancia(lav, j.outDir + "job.cfg", (j.*lav.testo)());
  ASSERT_EQ(x.r, 0) << x.msg;
  EXPECT_NE(x.schermo.find("Error at least a vertex of the common region is out of camera 0 "
                           "image: (x,y)=(-27.4,-14) "),
            std::string::npos)
      << x.schermo;
  if (lav.lancio == Disparity) {
    double p[3];
    ASSERT_TRUE(LeggiPiano(j.outDir + "out.clz", p));
    for (float xx : {scena::kXinf, scena::kXsup})
      for (float yy : {scena::kYinf, scena::kYsup})
        EXPECT_NEAR(p[0] + p[1] * xx + p[2] * yy, 0, 0.2) << xx << ", " << yy;
    return;
  }
  Tabella t(j.outDir + "out_0001.plt");
  ASSERT_TRUE(t.ok);
  AttesoAccurato(Confronta(t, e, kMargine), "inside the view");
}

INSTANTIATE_TEST_SUITE_P(Jobs, ZonaPiuLargaJob, ::testing::Values(0, 1, 2),
                         [](const auto &i) { return std::string(kLavori[i.param].nome); });

// Bounds from which no rectified grid can be laid, 1e300 (inf in a float) or
// a span beyond a float, are named by every job that takes a zone, where
// they were an empty image of unknown cause.
struct CasoLimiteInutile {
  const char *nome;
  int lavoro;
  const char *bordo, *valore;  // the line changed
  const char *parole;          // after "The common zone "
  float xsup = scena::kXsup;
};
void PrintTo(const CasoLimiteInutile &c, std::ostream *os) { *os << c.nome; }
class LimiteInutileJob : public ::testing::TestWithParam<CasoLimiteInutile> {};

TEST_P(LimiteInutileJob, IsNamed) {
  const CasoLimiteInutile &c = GetParam();
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob(std::string("inutile") + c.nome);
  j.xsup = c.xsup;
  const CasoLavoro &lav = kLavori[c.lavoro];
  const std::string cfg = j.outDir + "job.cfg";
  const Esito x = Lancia(lav, cfg, ConValore((j.*lav.testo)(), c.bordo, c.valore));
  EXPECT_EQ(x.r, -2) << x.msg;
  const std::string attesa =
      "Error in the configuration file " + cfg + "\n The common zone " + c.parole;
  EXPECT_EQ(x.msg, attesa);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

constexpr const char *kXinfInf =
    "xinfZC -inf, yinfZC -14, xsupZC 16, ysupZC 14 cannot be laid as a rectified grid: xinfZC "
    "is -inf, not a finite number (a bound lies within -3.40282e+38 .. 3.40282e+38)";
constexpr const char *kYsupInf =
    "xinfZC -16, yinfZC -14, xsupZC 16, ysupZC inf cannot be laid as a rectified grid: ysupZC "
    "is inf, not a finite number (a bound lies within -3.40282e+38 .. 3.40282e+38)";
constexpr const char *kSpan =
    "xinfZC -3e+38, yinfZC -14, xsupZC 3e+38, ysupZC 14 cannot be laid as a rectified grid: "
    "xsupZC - xinfZC passes the 3.40282e+38 a float holds";

INSTANTIATE_TEST_SUITE_P(
    Jobs, LimiteInutileJob,
    ::testing::Values(
        CasoLimiteInutile{"stereoXinf", 0, "xinfZC", "-1e300", kXinfInf},
        CasoLimiteInutile{"soloffXinf", 1, "xinfZC", "-1e300", kXinfInf},
        CasoLimiteInutile{"disparityXinf", 2, "xinfZC", "-1e300", kXinfInf},
        CasoLimiteInutile{"avgcorrXinf", kAvgCorr, "xinfZC", "-1e300", kXinfInf},
        CasoLimiteInutile{"stereoYsup", 0, "ysupZC", "inf", kYsupInf},
        CasoLimiteInutile{"soloffYsup", 1, "ysupZC", "1e300", kYsupInf},
        CasoLimiteInutile{"disparityYsup", 2, "ysupZC", "1e300", kYsupInf},
        CasoLimiteInutile{"stereoSpan", 0, "xinfZC", "-3e38", kSpan, 3e38f},
        CasoLimiteInutile{"soloffSpan", 1, "xinfZC", "-3e38", kSpan, 3e38f},
        // A bound within a float's range with a span within it too lays a
        // grid: refused as a zone the cameras barely see.
        CasoLimiteInutile{"soloffHugeBound", 1, "xsupZC", "3e38",
                          "xinfZC -16, yinfZC -14, xsupZC 3e+38, ysupZC 14 must be seen by both "
                          "cameras on at least 1 % of it: both see no part of it (camera 0 sees "
                          "0 %, camera 1 0 %)"}),
    [](const auto &i) { return std::string(i.param.nome); });

// The Soloff grid is checked too once it is made: a zone both cameras see
// (x from -30 to 23 mm) with a grid of its four corners only, of which
// camera 0 sees the two at x = 23 (its view reaches 23.36 mm) and camera 1
// none (22.83), gives no vector: refused with each camera's own count,
// nothing written. A zone reaching past the images on one side still runs:
// the points both cameras see meet the tolerances, those beyond the images
// are marked invalid.
TEST(SoloffJob, AGridBothCamerasMissIsRefusedAndAZonePartlyOutsideRuns) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  {
    Job j = e.NuovoJob("angoli");
    j.xinf = -30;
    j.xsup = 23;
    j.numVetx = j.numVety = 2;
    const std::string cfg = j.outDir + "job.cfg";
    const Esito x = Lancia(kLavori[1], cfg, j.Soloff());
    EXPECT_EQ(x.r, -2);
    EXPECT_EQ(x.msg, "Error in the configuration file " + cfg +
                         "\n The common zone xinfZC -30, yinfZC -14, xsupZC 23, ysupZC 14 lies "
                         "outside what the cameras see: none of the 2*2 points of the Soloff "
                         "grid lies inside the processed part of both cameras' images (camera 0 "
                         "sees 2 of them, camera 1 sees 0)");
    EXPECT_EQ(Conta(x.schermo, kNonTrovato), 0) << x.schermo;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
  }
  // x from -16 to 40 mm, a point every 4 mm.
  Job j = e.NuovoJob("parte");
  j.xsup = 40;
  j.last = 1;
  const Esito x = Lancia(kLavori[1], j.outDir + "job.cfg", j.Soloff());
  ASSERT_EQ(x.r, 0) << x.msg;
  Tabella t(j.outDir + "out_0001.plt");
  ASSERT_TRUE(t.ok);
  AttesoAccurato(Confronta(t, e, kMargine), "the points inside");
  int fuori = 0;
  for (int r = 1; r <= t.J; r++)
    for (int c = 1; c <= t.I; c++) {
      if (t.Var("x")[r][c] < 30) continue;
      EXPECT_NE(t.Var("Info")[r][c], 1.0f) << r << "," << c;
      fuori++;
    }
  EXPECT_GT(fuori, 0);
}

// The stereo job (rectifying itself or through the PIV) and the classic
// disparity hold the zone's rectified images to the 2^28 pixels of any
// image the readers take, before anything is allocated. The cameras are of
// one pixel a millimetre (the polynomial model X = 0.5 + x, Y = 0.5 + y), so
// that a zone of 16384 x 16385 mm asks for one row of 16384 pixels more than
// that: refused, naming the four values and the size, with no allocation
// after the calibration table's and nothing written.
struct CasoLimite {
  const char *nome;
  int lavoro;  // in kLavori
  int modo;    // rectification mode of the stereo job
};
void PrintTo(const CasoLimite &c, std::ostream *os) { *os << c.nome; }
class ZonaOltreLimiteJob : public ::testing::TestWithParam<CasoLimite> {};

TEST_P(ZonaOltreLimiteJob, IsRefusedBeforeAnyAllocation) {
  const CasoLimite &c = GetParam();
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir cal("stereolimit");
  const std::vector<double> mm = {0, 1, 1, 1, 0.5, 1, 0, 0, 0.5, 0, 1, 0};
  cal.write("cam0.cal", CalText(1, 12, mm));
  cal.write("cam1.cal", CalText(1, 12, mm));
  std::filesystem::copy(e.dir + "piano.clz", cal.file("piano.clz"));
  Job j = e.NuovoJob(std::string("limite") + c.nome);
  j.modo = c.modo;
  j.xinf = j.yinf = 0;
  j.xsup = 16384;
  j.ysup = 16385;
  const CasoLavoro &lav = kLavori[c.lavoro];
  const std::string cfg = j.outDir + "job.cfg";
  StereoFailAllocAfter_ForTest(2);
  const Esito x = Lancia(lav, cfg, ConValore((j.*lav.testo)(), "calibration dir", cal.path()));
  const int restanti = StereoFailAllocPending_ForTest();
  StereoFailAllocAfter_ForTest(0);
  EXPECT_EQ(x.r, -2) << x.msg;
  EXPECT_EQ(x.msg, "Error in the configuration file " + cfg +
                       "\n The common zone xinfZC 0, yinfZC 0, xsupZC 16384, ysupZC 16385 gives "
                       "rectified images of 16384 x 16385 pixels (width x height), more than "
                       "the 268435456 pixels (2^28) an image may have");
  EXPECT_EQ(restanti, 1) << "an allocation after the calibration table's";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ZonaOltreLimiteJob,
                         ::testing::Values(CasoLimite{"stereoRectifying", 0, 0},
                                           CasoLimite{"stereoThroughThePiv", 0, 1},
                                           CasoLimite{"disparity", 2, 0}),
                         [](const auto &i) { return std::string(i.param.nome); });

// Cameras with a lens distortion like the demo's calibration (the rig's
// pinholes with k2 = -7.1e-7 mm^-4, code 14; within the view less than 0.05
// px from the rig's) map a zone's far corners thousands of pixels away: a
// bound typed -700 for -70 asks the rectifying jobs for 62 rectified pixels
// a mm where the cameras have 6, images of gigabytes, while both cameras see
// 5 % of the zone. The stereo job (rectifying itself or through the PIV)
// and the classic disparity refuse it before anything is sized: the four
// values and both resolutions, no allocation after the calibration
// table's, nothing written, the image folder (a missing one) never looked
// at. At -500 the rectified pixel is 2.3 times the cameras' own: the zone
// passes and the job goes on to its images; the Soloff job, which does not
// rectify, takes -700 too.
struct CasoFine {
  const char *nome;
  int lavoro;  // in kLavori
  int modo;    // rectification mode of the stereo job
  float xinf;
  bool rifiutata;
};
void PrintTo(const CasoFine &c, std::ostream *os) { *os << c.nome; }
class ZonaTroppoFineJob : public ::testing::TestWithParam<CasoFine> {};

TEST_P(ZonaTroppoFineJob, IsRefusedBeforeAnythingIsSized) {
  const CasoFine &c = GetParam();
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir cal("stereofine");
  ASSERT_TRUE(scena::ScriviCal(cal.file("cam0.cal"), 0, false, -7.1e-7) &&
              scena::ScriviCal(cal.file("cam1.cal"), 1, false, -7.1e-7));
  std::filesystem::copy(e.dir + "piano.clz", cal.file("piano.clz"));
  Job j = e.NuovoJob(std::string("fine") + c.nome);
  j.modo = c.modo;
  j.xinf = c.xinf;
  j.inDir = e.dir + "none/";
  const CasoLavoro &lav = kLavori[c.lavoro];
  const std::string cfg = j.outDir + "job.cfg";
  StereoFailAllocAfter_ForTest(2);
  const Esito x = Lancia(lav, cfg, ConValore((j.*lav.testo)(), "calibration dir", cal.path()));
  const int restanti = StereoFailAllocPending_ForTest();
  StereoFailAllocAfter_ForTest(0);
  if (!c.rifiutata) {
    EXPECT_EQ(x.msg.rfind(e.dir + "none/" + kNonTrovato, 0), 0u) << x.msg;
    return;
  }
  EXPECT_EQ(x.r, -2) << x.msg;
  char testa[200];
  std::snprintf(testa, sizeof testa,
                "\n The common zone xinfZC %g, yinfZC -14, xsupZC 16, ysupZC 14 would be "
                "rectified at ",
                c.xinf);
  ASSERT_EQ(x.msg.rfind("Error in the configuration file " + cfg + testa, 0), 0u) << x.msg;
  double rad = 0, cam = 0;
  ASSERT_EQ(std::sscanf(x.msg.c_str() + cfg.size() + std::strlen(testa) + 32,
                        "%lf pixels per unit length, more than 4 times the %lf of the finer "
                        "camera on the part both cameras see (x ",
                        &rad, &cam),
            2)
      << x.msg;
  EXPECT_NEAR(rad, 62.4, 0.5);
  EXPECT_NEAR(cam, 6.07, 0.05);
  EXPECT_EQ(restanti, 1) << "an allocation after the calibration table's";
  EXPECT_EQ(Conta(x.schermo, kNonTrovato), 0) << x.schermo;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ZonaTroppoFineJob,
                         ::testing::Values(CasoFine{"stereoRectifying", 0, 0, -700, true},
                                           CasoFine{"stereoThroughThePiv", 0, 1, -700, true},
                                           CasoFine{"disparity", 2, 0, -700, true},
                                           CasoFine{"stereoWithinFourTimes", 0, 0, -500, false},
                                           CasoFine{"disparityWithinFourTimes", 2, 0, -500,
                                                    false},
                                           CasoFine{"soloffNotRectified", 1, 0, -700, false}),
                         [](const auto &i) { return std::string(i.param.nome); });

// A processed part larger than the images (100000 x 100000 pixels on 512 x
// 512 images) is the image reader's refusal of every pair in every job that
// reads a part, naming both sizes, and the job ends without a field: the
// classic disparity sizes no buffers of the part (40 GB) before a pair has
// been read with it, so nothing is allocated after the calibration table's.
class ParteOltreImmagini : public ::testing::TestWithParam<int> {};

TEST_P(ParteOltreImmagini, IsTheReadersRefusalNamingBothSizes) {
  const CasoLavoro &lav = kLavori[GetParam()];
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  Job j = e.NuovoJob(std::string("parte") + lav.nome);
  j.last = 2;
  j.niter = 1;
  j.rigaFine = j.colonnaFine = scena::kParte0 + 100000;
  const std::string cfg = j.outDir + "job.cfg";
  // The disparity's only allocation before its images is the calibration
  // table (the stereo and Soloff jobs allocate their maps and grids).
  const bool disparity = lav.lancio == Disparity;
  StereoFailAllocAfter_ForTest(disparity ? 2 : 0);
  const Esito x = Lancia(lav, cfg, (j.*lav.testo)());
  const int restanti = StereoFailAllocPending_ForTest();
  StereoFailAllocAfter_ForTest(0);
  EXPECT_EQ(x.r, -5) << x.msg;
  const std::string motivo =
      e.dir + "img0_0001a.b16 - Image dimensions incompatibles with data in cfg file (the region "
      "of 100000 x 100000 pixels (width x height) from row 136, column 136 needs an image of "
      "100136 x 100136; the image is 512 x 512)";
  EXPECT_NE(x.msg.find(motivo), std::string::npos) << x.msg;
  EXPECT_EQ(Conta(x.schermo, "Image dimensions incompatibles"), 2) << x.schermo;
  if (disparity) {
    EXPECT_EQ(restanti, 1) << "an allocation after the calibration table's";
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Jobs, ParteOltreImmagini, ::testing::Values(0, 1, 2),
                         [](const auto &i) { return std::string(kLavori[i.param].nome); });

// A calibration file that opens but cannot be read gives every stereo job,
// the averaged correlation included, one reason: the line where the file
// ends, the tag it holds instead, the model without a mapping function, the
// table that memory cannot hold. Nothing is written. A model line that
// cannot be read on line 8, the line whose number is also the reader's
// memory code, fails before any model or table exists: it is that line.
TEST(StereoJobs, ADamagedCalibrationFileGetsOneReasonInEveryJob) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  const std::vector<std::string> righe = FixtureLines(e.dir + "cam0.cal");
  ASSERT_EQ(righe.size(), 23u);
  ASSERT_EQ(righe[2], "10, Calibration type");
  std::vector<std::string> testo = righe;
  testo[0] = "not a calibration file, text";
  std::vector<std::string> modello = righe;
  modello[2] = "99, Calibration type";
  std::vector<std::string> riga8 = righe;
  riga8[2] = "abc, Calibration type";
  riga8.insert(riga8.begin() + 2, 5, "% comment");
  struct Caso {
    const char *cosa;
    std::string file;
    bool memoria;
    std::string atteso;  // after the file's name
    const char *prima;   // before it
  } casi[] = {
      {"cut after 20 lines", JoinLines(std::vector<std::string>(righe.begin(), righe.begin() + 20)),
       false, " (the file ends there: it has 20 lines)", "Error reading line 21 of cfg file "},
      {"tag line replaced by text", JoinLines(testo), false, " or TAG \"not a ca\" unknown",
       "Error reading TAG of the .cfg file "},
      {"model 99", JoinLines(modello), false, "",
       "Errore funzione di mappatura non prevista: File cfg  "},
      {"table beyond the memory", JoinLines(righe), true, " ", "Error allocating memory in "},
      {"model unreadable on line 8", JoinLines(riga8), false, "",
       "Error reading line 8 of cfg file "},
  };
  int k = 0;
  for (const Caso &c : casi) {
    TempDir cal("stereodamaged");
    cal.write("cam0.cal", c.file);
    std::filesystem::copy(e.dir + "cam1.cal", cal.file("cam1.cal"));
    std::filesystem::copy(e.dir + "piano.clz", cal.file("piano.clz"));
    for (const CasoLavoro &lav : kLavori) {
      SCOPED_TRACE(std::string(lav.nome) + ", " + c.cosa);
      Job j = e.NuovoJob("danno" + std::to_string(k++));
      if (c.memoria) StereoFailAllocAfter_ForTest(1);
      const Esito x = Lancia(lav, j.outDir + "job.cfg",
                             ConValore((j.*lav.testo)(), "calibration dir", cal.path()));
      StereoFailAllocAfter_ForTest(0);
      EXPECT_LT(x.r, 0);
      EXPECT_EQ(x.msg, c.prima + cal.file("cam0.cal") + c.atteso);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(j.outDir), {}), 1);
    }
  }
}

// ------------------------------------------------- camera sequences

// Camera k's images 1 and 2 of the uniform experiment as one camera sequence
// dir + "img<k>_.seq" of 512 x 512 frames: frames 1 to 4 are exposures a and
// b of image 1, then of image 2 (number n reads frames n and n + 1). The
// raw pixels are the values read (gain 2, halved by the reader).
bool SequenzaCamera(const std::string &dir, int k) {
  seqfile::SeqSpec spec;
  spec.width = spec.rows = rig::kLato;
  spec.frames = 4;
  seqfile::Bytes f = seqfile::buildSeq(spec);
  const size_t riquadro = 2ull * spec.width * spec.rows;
  const size_t passo = riquadro + spec.padBetweenFrames;
  int fr = 0;
  for (const char *n : {"0001", "0002"})
    for (const char *x : {"a", "b"}) {
      uint16_t **m = nullptr;
      long w = 0, h = 0;
      const std::string nome = Uniforme().dir + "img" + std::to_string(k) + "_" + n + x + ".b16";
      if (leggiallb16(nome.c_str(), &w, &h, &m) != 0) return false;
      const bool giusta = w == spec.width && h == spec.rows;
      const size_t base = seqfile::blockOffset(spec) + 568 + fr++ * passo;
      for (size_t i = 0; giusta && i < riquadro / 2; i++)
        seqfile::putLE(f, base + 2 * i, m[0][i], 2);
      handmade_aligned_free(m);
      if (!giusta) return false;
    }
  return WriteWholeFile(dir + "img" + std::to_string(k) + "_.seq", std::string(f.begin(), f.end()));
}

// Exposure A alone (FlagImgTau 1) reads nothing of frame B: with camera
// sequences whose frame B would run across frames n and n + 1 (Sfas 200:
// rows 336 to 575 of frames of 512 rows) or lie one row lower in frame
// n + 1 than the region (Sfas 513), both disparity jobs run and write the
// files of the run with Sfas 512, byte for byte.
TEST(DisparityJobs, ExposureAAloneRunsWhereverFrameBLies) {
  Esperimento &e = Uniforme();
  ASSERT_TRUE(e.ok);
  TempDir seq("stereoseq");
  ASSERT_TRUE(SequenzaCamera(seq.path(), 0) && SequenzaCamera(seq.path(), 1));
  for (int l : {2, kAvgCorr}) {
    const CasoLavoro &lav = kLavori[l];
    std::map<std::string, std::string> riferimento;
    // Sfas 1: the experiment's own files "a" and "b".
    for (int sfas : {1, 512, 200, 513}) {
      SCOPED_TRACE(std::string(lav.nome) + ", Sfas " + std::to_string(sfas));
      // Every run writes into one folder (the files carry their path).
      Job j = e.NuovoJob(std::string("seqA") + lav.nome);
      if (sfas != 1) {
        j.inDir = seq.path();
        j.inExt = ".seq";
      }
      j.sfas = sfas;
      j.flagImgTau = 1;
      j.first = j.last = 1;
      j.niter = 1;
      const Esito x = Lancia(lav, e.dir + "seqA" + lav.nome + ".cfg", (j.*lav.testo)());
      ASSERT_EQ(x.r, 0) << x.msg;
      // The classic job's field is exposure A's disparity (-1.2 px, see
      // DisparityExposures).
      if (l == 2) {
        EXPECT_NEAR(DisparitaMedia(j.outDir + "out0_0001.plt"), -1.21, 0.3);
      }
      const std::map<std::string, std::string> file = FolderSnapshot(j.outDir);
      std::filesystem::remove_all(j.outDir);
      if (sfas == 1) {
        riferimento = file;
        ASSERT_TRUE(riferimento.count("out.clz"));
        ASSERT_TRUE(riferimento.count("out.plt"));
        continue;
      }
      EXPECT_TRUE(file == riferimento);
    }
  }
}

}  // namespace
