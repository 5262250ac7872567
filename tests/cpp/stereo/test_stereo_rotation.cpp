// The stereo batch jobs on a processed part that is read turned or mirrored
// (FlagRotImg) and is not square: 512 rows by 300 columns, and 300 by 512.
// The cameras' constants map the world into the cameras' own files, where
// RigaPart and ColPart place the part, so a turned part holds the pixels of
// the part as the camera saw it: every job must give the files of the run
// that reads the part unturned, value for value, and those must hold the
// known displacement of the recording (stereo_scene.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/ImgPair.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobUtil.h"
#include "stereo_fixture.h"
#include "stereo_scene.h"
#include "support/batch_run.h"
#include "support/test_files.h"

namespace {

// ------------------------------------------------------------ reading

// Images of 16 rows by 7 columns whose pixels tell their place (and the
// file): frame A v = 10 r + c + 1, frame B 255 - v (8-bit TIFF) or
// 300 v and 60000 - 300 v (16-bit b16).
constexpr int kRighe = 16, kColonne = 7;
int Valore(int depth, bool b, int r, int c) {
  const int v = 10 * r + c + 1;
  if (depth == 1) return b ? 255 - v : v;
  return b ? 60000 - 300 * v : 300 * v;
}

bool ScriviFotogramma(const std::string &path, int depth, bool b) {
  std::vector<float> img(kRighe * kColonne);
  for (int r = 0; r < kRighe; r++)
    for (int c = 0; c < kColonne; c++) img[r * kColonne + c] = Valore(depth, b, r, c);
  if (depth == 1) return WriteTiff8(path, img, kRighe, kColonne) == 0;
  float **m = static_cast<float **>(AmallocCore(1, sizeof(float), nullptr, 2, kRighe, kColonne));
  if (!m) return false;
  for (int r = 0; r < kRighe; r++)
    for (int c = 0; c < kColonne; c++) m[r][c] = img[r * kColonne + c];
  const int e = scrivib16(path.c_str(), kColonne, kRighe, m, 0);
  handmade_aligned_free(m);
  return e == 0;
}

struct CasoLettura {
  int depth;  // 1: 8-bit TIFF, 2: 16-bit b16
  int sfas;   // 1: frames A and B in two files, 7: in one, B 7 rows below A
  int rot;
};
void PrintTo(const CasoLettura &c, std::ostream *os) {
  *os << (c.depth == 1 ? "8-bit" : "16-bit") << (c.sfas == 1 ? " two files" : " one file")
      << " read with orientation " << c.rot;
}

class LetturaCamera : public ::testing::TestWithParam<CasoLettura> {};

// Camera 1's part of 5 rows by 3 columns from row 2, column 1, in any
// orientation, is handed on in the camera's frame, 5 x 3, frame A and frame
// B alike, as the constants of that camera address it.
TEST_P(LetturaCamera, HandsThePartOnInTheCamerasFrame) {
  const CasoLettura &c = GetParam();
  TempDir tmp("stereorotread");
  const std::string ext = c.depth == 1 ? ".tif" : ".b16";
  if (c.sfas == 1) {
    ASSERT_TRUE(ScriviFotogramma(tmp.file("img1_0003a" + ext), c.depth, false));
    ASSERT_TRUE(ScriviFotogramma(tmp.file("img1_0003b" + ext), c.depth, true));
  } else {
    ASSERT_TRUE(ScriviFotogramma(tmp.file("img1_0003" + ext), c.depth, false));
  }
  StereoRecords R;
  PutText(R.s.InDir, tmp.path().c_str());
  PutText(R.s.ImgRoot, "img");
  PutText(R.s.InExt, ext.c_str());
  R.s.Sfas = c.sfas;
  R.s.FlagRotImg = c.rot;
  R.s.RigaPart = 2;
  R.s.ColPart = 1;
  R.dp.ImgH = 5;
  R.dp.ImgW = 3;
  char estensione[MAX_CHAR], nome[MAX_CHAR];
  PutText(estensione, ext.c_str());
  ASSERT_EQ(stereo_job::LeggiCamera(&R.s, &R.dp, 1, "0003", estensione, nome), c.depth) << nome;
  EXPECT_EQ(R.dp.tipo, c.depth);
  for (int e = 0; e < 2; e++) {
    // In one file frame B is frame A's image 7 rows lower.
    const bool b = e == 1 && c.sfas == 1;
    const int riga0 = e == 1 && c.sfas == 7 ? 9 : 2;
    unsigned char **m8 = e == 0 ? R.dp.ImgA[1] : R.dp.ImgB[1];
    uint16_t **m16 = e == 0 ? R.dp.SImgA[1] : R.dp.SImgB[1];
    ASSERT_EQ(m8 != nullptr, c.depth == 1) << e;
    ASSERT_EQ(m16 != nullptr, c.depth == 2) << e;
    for (int r = 0; r < 5; r++)
      for (int k = 0; k < 3; k++) {
        const int atteso = Valore(c.depth, b, riga0 + r, 1 + k);
        EXPECT_EQ(c.depth == 1 ? m8[r][k] : m16[r][k], atteso)
            << "frame " << e << " at " << r << "," << k;
      }
  }
  stereo_job::RilasciaLetteCamera(&R.dp, 1);
}

std::vector<CasoLettura> CasiLettura() {
  std::vector<CasoLettura> v;
  for (int depth : {1, 2})
    for (int sfas : {1, 7})
      for (int rot = 0; rot < 8; rot++) v.push_back({depth, sfas, rot});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Orientations, LetturaCamera, ::testing::ValuesIn(CasiLettura()));

// A code that names no orientation is no part of the camera's frame either:
// the reader refuses it with its words, and no image is kept.
TEST(LetturaCameraCodice, ACodeOutsideZeroToSevenIsRefusedByTheReader) {
  TempDir tmp("stereorotread");
  ASSERT_TRUE(ScriviFotogramma(tmp.file("img0_0001a.b16"), 2, false));
  ASSERT_TRUE(ScriviFotogramma(tmp.file("img0_0001b.b16"), 2, true));
  for (int rot : {-1, 8, -2147483647 - 1}) {
    SCOPED_TRACE(rot);
    StereoRecords R;
    PutText(R.s.InDir, tmp.path().c_str());
    PutText(R.s.ImgRoot, "img");
    R.s.Sfas = 1;
    R.s.FlagRotImg = rot;
    R.dp.ImgH = 5;
    R.dp.ImgW = 3;
    char ext[MAX_CHAR] = ".b16", nome[MAX_CHAR];
    EXPECT_EQ(stereo_job::LeggiCamera(&R.s, &R.dp, 0, "0001", ext, nome), -101);
    const char *motivo = MotivoZona(nome);
    ASSERT_NE(motivo, nullptr);
    EXPECT_NE(std::string(motivo).find("orientation " + std::to_string(rot)), std::string::npos)
        << motivo;
    EXPECT_EQ(R.dp.SImgA[0], nullptr);
    EXPECT_EQ(R.dp.SImgB[0], nullptr);
  }
}

// ------------------------------------------------------------ jobs

using scena::Job;
using scena::Tabella;

// Size of a rectified pixel of the zone (28 mm over 168 pixels), the unit of
// the tolerances.
constexpr double kPx = 28.0 / 168.0;
constexpr int kImmagini = 2;

// The uniform truth on the sheet z = 0, two image numbers, the rig's
// calibration and the plane file; made once for the whole program.
struct Registrazione {
  TempDir tmp{"stereorot"};
  std::string dir = tmp.path();
  bool ok = false;
  Registrazione() {
    const float piano[3] = {0, 0, 0};
    ok = scena::ScriviCal(dir + "cam0.cal", 0) && scena::ScriviCal(dir + "cam1.cal", 1) &&
         scena::ScriviImmagini(dir, 1, kImmagini, scena::Uniforme, piano) &&
         ScriviCostPiano((dir + "piano.clz").c_str(), 0, 0, 0, kPx) == 0;
    tmp.write("proc.cfg", scena::Processo());
  }
};
Registrazione &Dati() {
  static Registrazione r;
  return r;
}

enum class Tipo { kStereoRettifica, kStereoNelPiv, kSoloff, kDisparita, kMediaCorr };

struct Parte {
  const char *nome;
  int riga0, colonna0, rigaFine, colonnaFine;
};
// Both hold the zone in both cameras' views.
const Parte kAlta{"taller512x300", 0, 136, 512, 436};
const Parte kLarga{"wider300x512", 136, 0, 436, 512};

struct CasoRotazione {
  const char *lavoro;
  Tipo tipo;
  Parte parte;
  int rot;
};
void PrintTo(const CasoRotazione &c, std::ostream *os) {
  *os << c.lavoro << " on a part " << c.parte.nome << " read with orientation " << c.rot;
}

// The job file of the case with the given orientation, writing into out.
std::string TestoJob(const CasoRotazione &c, int rot, const std::string &out) {
  Job j;
  j.dir = Dati().dir;
  j.outDir = out;
  j.last = kImmagini;
  j.rigaInizio = c.parte.riga0;
  j.colonnaInizio = c.parte.colonna0;
  j.rigaFine = c.parte.rigaFine;
  j.colonnaFine = c.parte.colonnaFine;
  j.rotImg = rot;
  j.niter = 1;
  j.statFlag = 1;
  switch (c.tipo) {
    case Tipo::kStereoRettifica:
    case Tipo::kStereoNelPiv:
      // Both cameras' two-component fields too.
      j.wrt = 3;
      j.modo = c.tipo == Tipo::kStereoNelPiv ? 1 : 0;
      return j.Stereo();
    case Tipo::kSoloff:
      j.wrt = 3;
      return j.Soloff();
    case Tipo::kDisparita:
      return j.Disparity();
    case Tipo::kMediaCorr:
      return j.AvgCorr();
  }
  return "";
}

struct Corsa {
  std::string out;  // the output folder
  BatchRun b;
};

// Runs the case's job with orientation rot through the dispatcher.
Corsa Esegui(const CasoRotazione &c, int rot) {
  Corsa r;
  r.out = Dati().dir + c.lavoro + "_" + c.parte.nome + "_rot" + std::to_string(rot) + "/";
  std::filesystem::remove_all(r.out);
  std::filesystem::create_directories(r.out);
  WriteWholeFile(r.out + "job.cfg", TestoJob(c, rot, r.out));
  WriteWholeFile(r.out + "main.cfg", "%SP00001\n1, jobs\n" + r.out + "job.cfg, job\n");
  r.b = RunBatch(r.out + "main.cfg", r.out);
  return r;
}

// The run of the case's job that reads the part unturned, made once.
const Corsa &Riferimento(const CasoRotazione &c) {
  static std::map<std::string, Corsa> fatte;
  const std::string chiave = std::string(c.lavoro) + c.parte.nome;
  auto it = fatte.find(chiave);
  if (it == fatte.end()) it = fatte.emplace(chiave, Esegui(c, 0)).first;
  return it->second;
}

std::vector<std::string> FileDiCampo(const std::string &out) {
  std::vector<std::string> v;
  for (const auto &f : std::filesystem::directory_iterator(out)) {
    const std::string e = f.path().extension().string();
    if (e == ".plt" || e == ".clz") v.push_back(f.path().filename().string());
  }
  return v;
}

// The plane of a ".clz" file.
bool Piano(const std::string &path, float p[3]) {
  StereoRecords R;
  const std::filesystem::path fp(path);
  PutText(R.s.percorsocal, (fp.parent_path().string() + "/").c_str());
  PutText(R.s.NomeCostPiano, fp.stem().string().c_str());
  char nome[MAX_CHAR];
  if (LeggiCostPiano(nome, &R.dp, &R.s) != 0) return false;
  for (int i = 0; i < 3; i++) p[i] = R.dp.PianoLaser[i];
  return true;
}

// Same variables, same grid, the same value everywhere (the field files carry
// their own path as title, so they are compared by value).
void CampiUguali(const std::string &a, const std::string &b) {
  SCOPED_TRACE(b);
  Tabella ta(a), tb(b);
  ASSERT_TRUE(ta.ok);
  ASSERT_TRUE(tb.ok);
  ASSERT_EQ(ta.I, tb.I);
  ASSERT_EQ(ta.J, tb.J);
  ASSERT_EQ(ta.nVar, tb.nVar);
  int diversi = 0;
  for (int v = 0; v < ta.nVar; v++) {
    EXPECT_STREQ(ta.nomi[v + 1], tb.nomi[v + 1]);
    for (int j = 1; j <= ta.J; j++)
      for (int i = 1; i <= ta.I; i++) {
        const float x = ta.campi[v][j][i], y = tb.campi[v][j][i];
        if (!(x == y || (std::isnan(x) && std::isnan(y))) && diversi++ < 5)
          ADD_FAILURE() << ta.nomi[v + 1] << " at " << j << "," << i << ": " << x << " vs " << y;
      }
  }
  EXPECT_EQ(diversi, 0);
}

// The three components of an image number's field against the uniform truth
// (0.55, -0.40, 0.35 mm at dt 1000), over the valid points at least two final
// windows inside the zone.
void CampoVero(const std::string &path) {
  SCOPED_TRACE(path);
  Tabella t(path);
  ASSERT_TRUE(t.ok);
  Tom_Real **x = t.Var("x"), **y = t.Var("y"), **info = t.Var("Info");
  Tom_Real **c[3] = {t.Var("u"), t.Var("v"), t.Var("w")};
  ASSERT_TRUE(x && y && info && c[0] && c[1] && c[2]);
  double D[3];
  scena::Uniforme(0, 0, D);
  const double margine = 2 * scena::kPassoFinale * kPx;
  int interni = 0, validi = 0;
  double rms[3] = {0, 0, 0};
  for (int j = 1; j <= t.J; j++)
    for (int i = 1; i <= t.I; i++) {
      if (x[j][i] < scena::kXinf + margine || x[j][i] > scena::kXsup - margine ||
          y[j][i] < scena::kYinf + margine || y[j][i] > scena::kYsup - margine)
        continue;
      interni++;
      if (std::fabs(info[j][i] - 1.0f) > 1e-3f) continue;
      validi++;
      for (int k = 0; k < 3; k++) rms[k] += std::pow((c[k][j][i] - D[k]) / kPx, 2);
    }
  ASSERT_GT(validi, 20);
  EXPECT_GE(validi, 0.95 * interni);
  EXPECT_LE(std::sqrt(rms[0] / validi), 0.1);
  EXPECT_LE(std::sqrt(rms[1] / validi), 0.1);
  EXPECT_LE(std::sqrt(rms[2] / validi), 0.2);
}

class StereoRotazione : public ::testing::TestWithParam<CasoRotazione> {};

TEST_P(StereoRotazione, GivesTheUnturnedRunsFiles) {
  const CasoRotazione &c = GetParam();
  ASSERT_TRUE(Dati().ok);
  const Corsa &rif = Riferimento(c);
  ASSERT_EQ(rif.b.result, 0) << rif.b.screen << rif.b.genLog;
  const Corsa r = Esegui(c, c.rot);
  ASSERT_EQ(r.b.result, 0) << r.b.screen << r.b.genLog;

  const std::vector<std::string> nomi = FileDiCampo(rif.out);
  ASSERT_FALSE(nomi.empty());
  for (const std::string &f : nomi) {
    ASSERT_TRUE(std::filesystem::exists(r.out + f)) << f;
    if (f.size() > 4 && f.substr(f.size() - 4) == ".clz") {
      float a[3], b[3];
      ASSERT_TRUE(Piano(rif.out + f, a));
      ASSERT_TRUE(Piano(r.out + f, b));
      for (int i = 0; i < 3; i++) EXPECT_EQ(a[i], b[i]) << f;
      // The sheet lies on z = 0 (exposures 0.175 mm either side of it); the
      // zone is centred on x = y = 0, where the plane is a.
      EXPECT_NEAR(b[0], 0.0, 0.1) << f << " " << b[1] << " " << b[2];
    } else {
      CampiUguali(rif.out + f, r.out + f);
    }
  }
  EXPECT_EQ(FileDiCampo(r.out).size(), nomi.size());
  if (c.tipo != Tipo::kDisparita && c.tipo != Tipo::kMediaCorr)
    for (int n = 1; n <= kImmagini; n++) {
      char nome[32];
      std::snprintf(nome, sizeof nome, "out_%04d.plt", n);
      CampoVero(r.out + nome);
    }
}

std::vector<CasoRotazione> Casi() {
  struct L {
    const char *nome;
    Tipo tipo;
  };
  const L lavori[] = {{"stereoRectified", Tipo::kStereoRettifica},
                      {"stereoDewarpedInThePiv", Tipo::kStereoNelPiv},
                      {"soloff", Tipo::kSoloff},
                      {"classicDisparity", Tipo::kDisparita}};
  std::vector<CasoRotazione> v;
  for (const L &l : lavori)
    for (const Parte &p : {kAlta, kLarga})
      for (int rot : {1, 3}) v.push_back({l.nome, l.tipo, p, rot});
  // Every other code on the taller part, through the PIV's own de-warping
  // (the demo's mode).
  for (int rot : {2, 4, 5, 6, 7})
    v.push_back({"stereoDewarpedInThePiv", Tipo::kStereoNelPiv, kAlta, rot});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Parts, StereoRotazione, ::testing::ValuesIn(Casi()));

// The averaged-correlation file has no orientation line (its parts are read
// unturned): on parts taller and wider than the zone it finds the sheet.
class MediaCorrParte : public ::testing::TestWithParam<Parte> {};
void PrintTo(const Parte &p, std::ostream *os) { *os << p.nome; }

TEST_P(MediaCorrParte, FindsTheSheet) {
  ASSERT_TRUE(Dati().ok);
  const CasoRotazione c{"averagedCorrelation", Tipo::kMediaCorr, GetParam(), 0};
  const Corsa &r = Riferimento(c);
  ASSERT_EQ(r.b.result, 0) << r.b.screen << r.b.genLog;
  float p[3];
  ASSERT_TRUE(Piano(r.out + "out.clz", p));
  for (float xz : {scena::kXinf, scena::kXsup})
    for (float yz : {scena::kYinf, scena::kYsup})
      EXPECT_NEAR(p[0] + p[1] * xz + p[2] * yz, 0.0, 0.1) << xz << "," << yz;
}

INSTANTIATE_TEST_SUITE_P(Parts, MediaCorrParte, ::testing::Values(kAlta, kLarga));

}  // namespace
