// The 2D batch job on a region read turned or mirrored (FlagRotImg) that is
// not square: 128 rows by 64 columns, and 64 by 128, of pairs moved by a
// known uniform shift. The field is laid on the turned region and carries
// the shift as the turn shows it; turned back by FlagRotVel it is the field
// of the unturned region.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "piv/PivBatch.h"
#include "support/piv_job_cfg.h"
#include "support/process_cfg.h"
#include "support/synth_particles.h"
#include "support/test_files.h"

namespace {

constexpr int kLato = 128;
constexpr double kDx = 3.25, kDy = 1.5;  // pixels; velocity = 10 x shift (dt 1000)
constexpr int kFinestra = 32, kPasso = 16;

// The orientation table of the window extraction (foundation/WinExtract.h):
// output pixel (r, k) shows input pixel (Y, X), Y and X moving with r and k
// by these factors (the offsets do not move a displacement).
struct Lineare {
  int yr, yk, xr, xk;
};
const Lineare kTabella[8] = {{1, 0, 0, 1},  {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0},
                             {-1, 0, 0, 1}, {0, -1, -1, 0}, {1, 0, 0, -1}, {0, 1, 1, 0}};

// The input shift (dx, dy) as the turned region shows it: (dk, dr) from the
// transpose of the table's matrix (its inverse: every code is a quarter
// turn, a half turn or a mirror).
void Girato(int o, double dx, double dy, double *u, double *v) {
  const Lineare &m = kTabella[o];
  *v = m.yr * dy + m.xr * dx;
  *u = m.yk * dy + m.xk * dx;
}

struct Regione {
  const char *nome;
  int H, W, riga, colonna;
};
// Both cover the images' full extent along their long side; the grids of
// windows 32 every 16 pixels fit them exactly, so a turned region is cut into
// the windows of the unturned one.
const Regione kAlta{"taller128x64", kLato, 64, 0, 32};
const Regione kLarga{"wider64x128", 64, kLato, 32, 0};

// Pair 1 of kLato x kLato images, B = A moved by (kDx, kDy), and the process
// file; each run writes its field and the statistics of its valid vectors.
struct Cartella {
  TempDir dir{"pivrot"};
  std::string d = dir.path();
  Cartella() {
    SynthParams p;
    p.H = p.W = kLato;
    p.seed = 29;
    p.ppp = 0.06;
    p.background = 5;
    std::vector<float> a, b;
    SynthPairUniform(p, kDx, kDy, a, b);
    ok = WriteTiff8(d + "img0001a.tif", a, kLato, kLato) == 0 &&
         WriteTiff8(d + "img0001b.tif", b, kLato, kLato) == 0 &&
         WriteWholeFile(d + "proc.cfg", ProcessCfgText("[32 32]", "[16 16]", 2,
                                                       "53, image scheme (cubic B-spline)"));
  }
  bool ok = false;
  // Runs the job on the region with the given orientations into out<tag>/,
  // which it returns ("" when the job fails).
  std::string Esegui(const Regione &r, int rotImg, int rotVel, const std::string &tag,
                     std::string *msg) const {
    const std::string out = d + "out" + tag + "/";
    mkdir(out.c_str(), 0755);
    PivJobCfg j;
    j.first = j.last = 1;
    j.inDir = d;
    j.outDir = out;
    j.proc = d + "proc.cfg";
    j.stat = 0;
    j.H = r.H;
    j.W = r.W;
    j.riga = r.riga;
    j.col = r.colonna;
    j.rotImg = rotImg;
    j.rotVel = rotVel;
    WriteWholeFile(out + "job.cfg", j.Testo());
    char m[MAX_CHAR] = "";
    const int e = piv((out + "job.cfg").c_str(), m);
    *msg = m;
    return e == 0 ? out : "";
  }
};
Cartella &Dati() {
  static Cartella c;
  return c;
}

struct CasoRegione {
  Regione r;
  int rot;
};
void PrintTo(const CasoRegione &c, std::ostream *os) {
  *os << "a region " << c.r.nome << " read with orientation " << c.rot;
}

class PivBatchRegioneGirata : public ::testing::TestWithParam<CasoRegione> {};

// The field has the turned region's grid and every vector the shift as the
// turn shows it; the statistics of the one pair are laid on the same grid
// and hold the same vectors.
TEST_P(PivBatchRegioneGirata, MeasuresTheShiftAsTheTurnShowsIt) {
  const CasoRegione &c = GetParam();
  ASSERT_TRUE(Dati().ok);
  std::string msg;
  const std::string out =
      Dati().Esegui(c.r, c.rot, 0, std::string(c.r.nome) + std::to_string(c.rot), &msg);
  ASSERT_FALSE(out.empty()) << msg;
  TecplotField t(out + "fld0001.plt");
  ASSERT_EQ(t.rc, 0);
  const bool dispari = c.rot & 1;
  const int righe = dispari ? c.r.W : c.r.H, colonne = dispari ? c.r.H : c.r.W;
  EXPECT_EQ(t.J, (righe - kFinestra) / kPasso + 1);
  EXPECT_EQ(t.I, (colonne - kFinestra) / kPasso + 1);
  double u, v;
  Girato(c.rot, kDx, kDy, &u, &v);
  // Within 0.05 px (8-bit images of 32-pixel windows); a component taken
  // from the wrong axis or with the wrong sign is pixels off.
  for (int j = 1; j <= t.J; j++)
    for (int i = 1; i <= t.I; i++) {
      EXPECT_NEAR(t.m[2][j][i], 10 * u, 0.5) << j << "," << i;
      EXPECT_NEAR(t.m[3][j][i], 10 * v, 0.5) << j << "," << i;
    }
  TecplotField s(out + "fld.plt");
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.I, t.I);
  ASSERT_EQ(s.J, t.J);
  for (int j = 1; j <= t.J; j++)
    for (int i = 1; i <= t.I; i++) {
      EXPECT_FLOAT_EQ(s.m[2][j][i], t.m[2][j][i]) << j << "," << i;
      EXPECT_FLOAT_EQ(s.m[3][j][i], t.m[3][j][i]) << j << "," << i;
    }
}

std::vector<CasoRegione> Casi() {
  std::vector<CasoRegione> v;
  for (const Regione &r : {kAlta, kLarga})
    for (int rot = 0; rot < 8; rot++) v.push_back({r, rot});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Regions, PivBatchRegioneGirata, ::testing::ValuesIn(Casi()));

class PivBatchRegioneRiportata : public ::testing::TestWithParam<CasoRegione> {};

// A quarter turn of the images undone by the same quarter turn of the field
// (FlagRotVel 1 after FlagRotImg 1, 3 after 3) gives the field of the
// unturned region: its grid and positions, and its vectors to a hundredth of
// a pixel (the windows are the same pixels; only the arithmetic's order
// changes).
TEST_P(PivBatchRegioneRiportata, IsTheFieldOfTheUnturnedRegion) {
  const CasoRegione &c = GetParam();
  ASSERT_TRUE(Dati().ok);
  std::string msg;
  const std::string nome = std::string("back") + c.r.nome;
  const std::string out0 = Dati().Esegui(c.r, 0, 0, nome + "0", &msg);
  ASSERT_FALSE(out0.empty()) << msg;
  const std::string out = Dati().Esegui(c.r, c.rot, c.rot, nome + std::to_string(c.rot), &msg);
  ASSERT_FALSE(out.empty()) << msg;
  TecplotField a(out0 + "fld0001.plt"), b(out + "fld0001.plt");
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(a.I, b.I);
  ASSERT_EQ(a.J, b.J);
  for (int j = 1; j <= a.J; j++)
    for (int i = 1; i <= a.I; i++) {
      EXPECT_EQ(a.m[0][j][i], b.m[0][j][i]) << j << "," << i;
      EXPECT_EQ(a.m[1][j][i], b.m[1][j][i]) << j << "," << i;
      EXPECT_NEAR(a.m[2][j][i], b.m[2][j][i], 0.1) << j << "," << i;
      EXPECT_NEAR(a.m[3][j][i], b.m[3][j][i], 0.1) << j << "," << i;
      EXPECT_NEAR(b.m[2][j][i], 10 * kDx, 0.5) << j << "," << i;
      EXPECT_NEAR(b.m[3][j][i], 10 * kDy, 0.5) << j << "," << i;
    }
}

INSTANTIATE_TEST_SUITE_P(QuarterTurns, PivBatchRegioneRiportata,
                         ::testing::Values(CasoRegione{kAlta, 1}, CasoRegione{kAlta, 3},
                                           CasoRegione{kLarga, 1}, CasoRegione{kLarga, 3}));

}  // namespace
