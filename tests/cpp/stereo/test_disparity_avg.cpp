// Steps of the averaged-correlation disparity: the cell grid, the epipolar
// geometry on the symmetric rig, the averaged correlation of rectified cells,
// the peak measures on synthetic maps with their rejection codes, and the
// plane fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "stereo/disparity.h"
#include "stereo_fixture.h"
#include "stereo_rig.h"
#include "support/full_teams.h"
#include "support/synth_particles.h"
#include <filesystem>

namespace {

// A quiet NaN planted in a map; a cell whose map holds one is rejected with state 1.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Records of one averaged-correlation run, released on destruction.
struct Avg {
  SPIVinput s;
  datiproc dp;
  DispAvgCorr d;
  // The records are zeroed, then InitDisparityAvgCor sets its defaults. The run covers image 1
  // only, both exposures, 64-pixel cells on 32-pixel steps, and N_NormEpi 8, which gives strips of
  // 2 * 8 + 1 = 17 rows.
  Avg() {
    std::memset(&s, 0, sizeof s);
    std::memset(&dp, 0, sizeof dp);
    std::memset(&d, 0, sizeof d);
    InitDisparityAvgCor(&dp, &d);
    s.FirstImg = 1;
    s.LastImg = 1;
    s.Sfas = 1;
    d.HCella = d.WCella = 64;
    d.HGrid = d.WGrid = 32;
    d.N_NormEpi = 8;
    d.RaggioFiltro = 2;
    d.SogliaCor = 0.3f;
  }
  // Frees the maps and the rectified images that Immagini allocates. Any cost table copied in from
  // a rig is left for the rig to release.
  ~Avg() {
    deallocaStructDispAvgCorr(&d);
    for (int k = 0; k < 2; k++) {
      handmade_aligned_free(dp.ImgAradd[k]);
      handmade_aligned_free(dp.ImgBradd[k]);
      dp.ImgAradd[k] = dp.ImgBradd[k] = nullptr;
    }
  }
  Avg(const Avg &) = delete;
  Avg &operator=(const Avg &) = delete;
  // The rectified plane is rows x cols pixels of 0.1 mm. The result is the library's code: 0,
  // -4020 for a grid it refuses, or -1 on memory failure.
  int Init(int rows, int cols) {
    dp.ImgHRad = rows;
    dp.ImgWRad = cols;
    dp.RisxRadd = dp.RisyRadd = 0.1f;
    return InitAllocDisparityAvgCor(&dp, &d, &s);
  }
};

// ------------------------------------------------------------------ grid

struct CasoGriglia {
  const char *nome;
  int lato, cella, passo;
  int atteso, W;
};
void PrintTo(const CasoGriglia &c, std::ostream *os) { *os << c.nome; }

class Griglia : public testing::TestWithParam<CasoGriglia> {};

TEST_P(Griglia, CellCountsAndRefusals) {
  const CasoGriglia &c = GetParam();
  Avg a;
  a.d.HCella = a.d.WCella = c.cella;
  a.d.HGrid = a.d.WGrid = c.passo;
  ASSERT_EQ(a.Init(c.lato, c.lato), c.atteso);
  if (c.atteso != 0) {
    EXPECT_EQ(a.d.CC, nullptr);
    return;
  }
  EXPECT_EQ(a.d.W, c.W);
  EXPECT_EQ(a.d.H, c.W);
  // ic and jc are the centre of a cell's map: (64 - 1) / 2 = 31 for 64-pixel cells.
  EXPECT_EQ(a.d.ic, (c.cella - 1) / 2);
  EXPECT_EQ(a.d.jc, (c.cella - 1) / 2);
  // Every map exists, zeroed, at its size: the last element of the last cell
  // is writable (ASan checks the extent).
  const int n = 2 * a.d.N_NormEpi + 1;
  EXPECT_EQ(a.d.CC[c.W - 1][c.W - 1][c.cella - 1][c.cella - 1], 0.0f);
  EXPECT_EQ(a.d.CCrot[c.W - 1][c.W - 1][n - 1][c.cella - 1], 0.0f);
  EXPECT_EQ(a.d.tanCsi[c.W - 1][c.W - 1][1], 0.0f);
  EXPECT_EQ(a.d.info[c.W - 1][c.W - 1], 0.0f);
}

// The cases fit floor((side - cell) / step) cells a side, with at least 4 needed. For example,
// (512 - 64) / 32 = 14 and (192 - 64) / 32 = 4 are accepted, while 96 / 32 = 3 (nine cells), 95 /
// 32 = 2 and 416 / 200 = 2 give -4020, as do a zero step or a zero cell.
INSTANTIATE_TEST_SUITE_P(
    Casi, Griglia,
    testing::Values(CasoGriglia{"cells64_steps32", 512, 64, 32, 0, 14},
                    CasoGriglia{"cells96_steps200", 512, 96, 200, -4020, 0},
                    CasoGriglia{"nine_cells", 160, 64, 32, -4020, 0},
                    CasoGriglia{"four_a_side", 192, 64, 32, 0, 4},
                    CasoGriglia{"two_a_side", 159, 64, 32, -4020, 0},
                    CasoGriglia{"zero_step", 512, 64, 0, -4020, 0},
                    CasoGriglia{"zero_cell", 512, 0, 32, -4020, 0}),
    [](const testing::TestParamInfo<CasoGriglia> &i) { return std::string(i.param.nome); });

struct CasoEsposizioni {
  const char *nome;
  int Sfas, FlagImgTau, first, last;
  int flagImgProc, tauDopo, NImg;
};
void PrintTo(const CasoEsposizioni &c, std::ostream *os) { *os << c.nome; }

class Esposizioni : public testing::TestWithParam<CasoEsposizioni> {};

TEST_P(Esposizioni, SelectorAndDivisor) {
  const CasoEsposizioni &c = GetParam();
  Avg a;
  a.s.Sfas = c.Sfas;
  a.s.FlagImgTau = c.FlagImgTau;
  a.s.FirstImg = c.first;
  a.s.LastImg = c.last;
  a.s.RigaPart = 7;
  a.s.ColPart = 9;
  const int r = a.Init(512, 512);
  // A negative NImg in the table marks a case the allocation must refuse with -4020.
  ASSERT_EQ(r, c.NImg < 0 ? -4020 : 0);
  if (r) return;
  EXPECT_EQ(a.dp.FlagImgProc, c.flagImgProc);
  EXPECT_EQ(a.s.FlagImgTau, c.tauDopo);
  EXPECT_EQ(a.d.NImg, c.NImg);
  EXPECT_EQ(a.dp.RigaPart, 7);
  EXPECT_EQ(a.dp.ColPart, 9);
  EXPECT_EQ(a.dp.Sfas, c.Sfas);
  EXPECT_EQ(a.d.RisxRadd, a.dp.RisxRadd);
}

// With Sfas 0 each image gives one map (NImg 10 for images 1..10). With both exposures it gives
// two (20). FlagImgTau 1 selects A (FlagImgProc 1) and 2 selects B (-1), one map each. An unknown
// 5 falls back to both and is reset to 0: 2 * 2 = 4 maps for images 3..4. An empty range is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Casi, Esposizioni,
    testing::Values(CasoEsposizioni{"one_frame", 0, 0, 1, 10, 1, 0, 10},
                    CasoEsposizioni{"both_exposures", 1, 0, 1, 10, 0, 0, 20},
                    CasoEsposizioni{"unknown_exposure_means_both", 1, 5, 3, 4, 0, 0, 4},
                    CasoEsposizioni{"exposure_a", 1, 1, 1, 10, 1, 1, 10},
                    CasoEsposizioni{"exposure_b", 1, 2, 1, 10, -1, 2, 10},
                    CasoEsposizioni{"empty_range", 1, 0, 5, 4, 0, 0, -1}),
    [](const testing::TestParamInfo<CasoEsposizioni> &i) { return std::string(i.param.nome); });

TEST(GrigliaMemoria, EveryFailedMapAllocationReleasesTheOthers) {
  // The allocation makes 13 maps: ten 2-D maps, tanCsi, CC and CCrot. Failing each one in turn
  // checks that every partial allocation is undone, and StereoFailAllocAfter_ForTest(0) restores
  // normal allocation.
  for (int n = 1; n <= 13; n++) {
    Avg a;
    StereoFailAllocAfter_ForTest(n);
    const int r = a.Init(512, 512);
    StereoFailAllocAfter_ForTest(0);
    EXPECT_EQ(r, -1) << "allocation " << n;
    EXPECT_EQ(a.d.CC, nullptr);
    EXPECT_EQ(a.d.teta, nullptr);
  }
}

// ------------------------------------------------------------------ epipolar geometry

// The rig's rectified plane: 400 x 400 pixels of 0.1 mm from (-20, -20).
void PianoRettificato(Avg &a, rig::Rig &R) {
  a.dp = R.dp;  // shares the rig's table; the rig releases it
  // With the origin at (-20, -20), the 400 pixels of 0.1 mm cover -20 to 20 mm on both axes.
  a.dp.xinf = a.dp.yinf = -20;
}

// Both cameras rotate about y, so the epipolar lines are horizontal (teta 0). tanCsi is the slope
// (x - Cx) / (z - Cz) from the camera centre. Camera 0's centre is -1000 * (sin 30, 0, cos 30) =
// (-500, 0, -866), so at (0, 0, 0) the slope is 500 / 866 = 0.577; camera 1 gives -0.577.
TEST(Epipolare, SymmetricRigGivesHorizontalLinesAndTheCentreSlopes) {
  const float piani[][3] = {{0, 0, 0}, {1.0f, 0.01f, -0.008f}};
  for (const auto &p : piani) {
    rig::Rig R(p[0], p[1], p[2]);
    Avg a;
    PianoRettificato(a, R);
    ASSERT_EQ(a.Init(400, 400), 0);
    ASSERT_EQ(CalcAngEpipolar(&a.d, &a.dp), 0);
    double C[2][3];
    rig::Camera(0).Centro(C[0]);
    rig::Camera(1).Centro(C[1]);
    for (int j = 0; j < a.d.H; j++)
      for (int i = 0; i < a.d.W; i++) {
        // The centre of cell (i, j) in world mm; for example, i = 0 gives 3.2 - 20 = -16.8.
        const double x = (i * 32 + 32) * 0.1 - 20, y = (j * 32 + 32) * 0.1 - 20;
        const double z = p[0] + p[1] * x + p[2] * y;
        EXPECT_NEAR(a.d.teta[j][i], 0.0, 1e-4) << j << "," << i;
        for (int k = 0; k < 2; k++)
          EXPECT_NEAR(a.d.tanCsi[j][i][k], (x - C[k][0]) / (z - C[k][2]), 1e-3)
              << "camera " << k << " cell " << j << "," << i;
      }
    a.dp.cost = nullptr;
  }
}

// A camera that sees every point at one image point: no world point can be
// recovered from the image.
int CameraCieca(double, double, double, double *X, double *Y, double *) {
  *X = 100;
  *Y = 100;
  // The mapping reports success, so the -1 expected below must come from the unrecoverable
  // geometry and not from a failed call.
  return 0;
}

TEST(Epipolare, FailingInverseMappingIsReported) {
  rig::Rig R;
  Avg a;
  PianoRettificato(a, R);
  ASSERT_EQ(a.Init(400, 400), 0);
  // The mapping is swapped only after Init, so the grid exists. Both the epipolar step and the
  // plane fit must then report -1.
  a.dp.IntPar = CameraCieca;
  EXPECT_EQ(CalcAngEpipolar(&a.d, &a.dp), -1);
  EXPECT_EQ(TrovaPianoLaserEpipolar(&a.d, &a.dp), -1);
  a.dp.cost = nullptr;
}

// ------------------------------------------------------------------ averaged correlation

// Rectified exposures of both cameras filled by the caller.
struct Immagini {
  Avg &a;
  explicit Immagini(Avg &av) : a(av) {
    for (int k = 0; k < 2; k++) {
      // A 256 x 256 float exposure for each camera (element size 4), freed by ~Avg.
      a.dp.ImgAradd[k] = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 256, 256));
      a.dp.ImgBradd[k] = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 256, 256));
    }
  }
  static void Metti(float **dst, const std::vector<float> &img) {
    // Copies the whole row-major image through dst[0] as one block holding all 256 rows.
    std::memcpy(dst[0], img.data(), img.size() * sizeof(float));
  }
};

// Position of the largest value of one cell's map.
void Picco(float **m, int rows, int cols, int *r, int *c, float *v) {
  *v = -1e30f;
  // A row-major scan with a strict > keeps the first of equal maxima. Because v starts at -1e30, a
  // map of zeros still reports position (0, 0).
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++)
      if (m[i][j] > *v) {
        *v = m[i][j];
        *r = i;
        *c = j;
      }
}

struct CasoCC {
  const char *nome;
  int Sfas, FlagImgTau;
  double dxA, dyA;      // camera 1's shift of exposure A (pixels)
  double dxB, dyB;      // of exposure B
  double fondo;         // background of camera 0's exposure A
  double picco;         // particle peak of camera 0's exposure A
  bool bVuota;          // exposure B of both cameras left black
  float valore;         // expected value of the map's peak after one image
  int righePicco, colPicco;  // expected peak offset from (ic, jc)
};
void PrintTo(const CasoCC &c, std::ostream *os) { *os << c.nome; }

class Correlazione : public testing::TestWithParam<CasoCC> {};

TEST_P(Correlazione, PeakAtTheShiftWithTheDivisorOfTheExposures) {
  const CasoCC &c = GetParam();
  Avg a;
  a.s.Sfas = c.Sfas;
  a.s.FlagImgTau = c.FlagImgTau;
  // A 256-pixel side gives (256 - 64) / 32 = 6 cells a side.
  ASSERT_EQ(a.Init(256, 256), 0);
  Immagini im(a);
  SynthParams p;
  p.H = p.W = 256;
  p.ppp = 0.04;
  p.background = c.fondo;
  p.peak = c.picco;
  std::vector<float> A0, A1, B0, B1;
  SynthPairUniform(p, c.dxA, c.dyA, A0, A1);
  Immagini::Metti(a.dp.ImgAradd[0], A0);
  Immagini::Metti(a.dp.ImgAradd[1], A1);
  if (!c.bVuota) {
    // Exposure B gets its own particles (seed 7) with no background, so its peak is independent of
    // A's.
    p.seed = 7;
    p.background = 0;
    p.peak = 200;
    SynthPairUniform(p, c.dxB, c.dyB, B0, B1);
    Immagini::Metti(a.dp.ImgBradd[0], B0);
    Immagini::Metti(a.dp.ImgBradd[1], B1);
  }
  ASSERT_EQ(CalcCCDisp(&a.d, &a.dp, &a.s, 1), 0);
  for (int j = 0; j < a.d.H; j++)
    for (int i = 0; i < a.d.W; i++) {
      int r = 0, q = 0;
      float v = 0;
      // The peak offset is measured from (ic, jc) = (31, 31). The row offset follows the y shift
      // and the column offset follows the x shift: (2, -3) for a shift of (-3, 2).
      Picco(a.d.CC[j][i], 64, 64, &r, &q, &v);
      EXPECT_NEAR(v, c.valore, 0.2) << "cell " << j << "," << i;
      if (c.valore > 0) {
        EXPECT_EQ(r - a.d.ic, c.righePicco) << "cell " << j << "," << i;
        EXPECT_EQ(q - a.d.jc, c.colPicco) << "cell " << j << "," << i;
      }
    }
}

// A whole-pixel shift correlates to about 1 at that lag; an exposure that is
// correlated adds its map divided by the number of maps of the pass.
INSTANTIATE_TEST_SUITE_P(
    Casi, Correlazione,
    testing::Values(
        CasoCC{"shift_exposure_a_only", 0, 0, -3, 2, 5, 5, 0, 200, false, 1.0f, 2, -3},
        CasoCC{"both_exposures_halved", 1, 0, 4, -1, 4, -1, 0, 200, false, 1.0f, -1, 4},
        CasoCC{"exposure_b_only", 1, 2, 0, 0, 1, 3, 0, 200, false, 1.0f, 3, 1},
        CasoCC{"b_black_adds_nothing", 1, 0, 2, 2, 0, 0, 0, 200, true, 0.5f, 2, 2},
        CasoCC{"dark_windows_add_nothing", 0, 0, 1, 1, 0, 0, 0, 0.5, true, 0.0f, 0, 0}),
    [](const testing::TestParamInfo<CasoCC> &i) { return std::string(i.param.nome); });

TEST(Correlazione, ThreadCountDoesNotChangeTheSums) {
  // Each cell is summed by one thread: the same bits on any team.
  FullTeams teams;
  std::vector<float> primo;
  for (int threads : {1, 3, 8}) {
    Avg a;
    ASSERT_EQ(a.Init(256, 256), 0);
    Immagini im(a);
    SynthParams p;
    p.H = p.W = 256;
    std::vector<float> A0, A1;
    SynthPairUniform(p, 1.3, -0.4, A0, A1);
    Immagini::Metti(a.dp.ImgAradd[0], A0);
    Immagini::Metti(a.dp.ImgAradd[1], A1);
    // Exposure B swaps the cameras' images, so its shift is (-1.3, 0.4) and the sum holds two
    // peaks.
    Immagini::Metti(a.dp.ImgBradd[0], A1);
    Immagini::Metti(a.dp.ImgBradd[1], A0);
    const int prima = omp_get_max_threads();
    omp_set_num_threads(threads);
    ParTeamNowLargestForTest();
    const int r = CalcCCDisp(&a.d, &a.dp, &a.s, 1);
    // The thread count is restored before the assertions, so a failure cannot leave later tests on
    // another team size.
    omp_set_num_threads(prima);
    ASSERT_EQ(r, 0);
    // This confirms that the team really had that many threads, so the comparison is not between
    // three single-thread runs.
    ASSERT_EQ(threads, ParTeamNowLargestForTest());
    const size_t n = static_cast<size_t>(a.d.H) * a.d.W * 64 * 64;
    // CC is read as one block from CC[0][0][0] (H * W * 64 * 64 floats) and compared bit for bit.
    std::vector<float> v(a.d.CC[0][0][0], a.d.CC[0][0][0] + n);
    if (primo.empty())
      primo = v;
    else
      EXPECT_EQ(0, std::memcmp(primo.data(), v.data(), n * sizeof(float)));
  }
}

TEST(Correlazione, MissingImagesAreAnError) {
  Avg a;
  ASSERT_EQ(a.Init(256, 256), 0);
  EXPECT_EQ(CalcCCDisp(&a.d, &a.dp, &a.s, 1), -1);
  // Exposure A fails, exposure B succeeds: the error of A is not lost.
  Immagini im(a);
  // Only A's rectified images are removed; B's remain.
  for (int k = 0; k < 2; k++) {
    handmade_aligned_free(a.dp.ImgAradd[k]);
    a.dp.ImgAradd[k] = nullptr;
  }
  EXPECT_EQ(CalcCCDisp(&a.d, &a.dp, &a.s, 1), -1);
}

// An exposure other than both (0), A (1) and B (2) names no image: nothing
// is added, even with both exposures there (a negative code once took B).
TEST(Correlazione, AnExposureItDoesNotKnowAddsNothing) {
  Avg a;
  a.s.Sfas = 1;
  ASSERT_EQ(a.Init(256, 256), 0);
  Immagini im(a);
  SynthParams p;
  p.H = p.W = 256;
  std::vector<float> A0, A1;
  SynthPairUniform(p, 1.0, 0.0, A0, A1);
  for (int k = 0; k < 2; k++) {
    Immagini::Metti(a.dp.ImgAradd[k], k == 0 ? A0 : A1);
    Immagini::Metti(a.dp.ImgBradd[k], k == 0 ? A0 : A1);
  }
  const size_t n = static_cast<size_t>(a.d.H) * a.d.W * 64 * 64;
  // -2147483647 - 1 is INT_MIN written without an int literal that overflows. For each code the
  // call returns -1, counts 0 exposures and leaves CC all zero.
  for (int tau : {-1, 3, -2147483647 - 1}) {
    SCOPED_TRACE(tau);
    a.s.FlagImgTau = tau;
    int esposizioni = -1;
    EXPECT_EQ(CalcCCDispSommate(&a.d, &a.dp, &a.s, 1, &esposizioni), -1);
    EXPECT_EQ(esposizioni, 0);
    const float *cc = a.d.CC[0][0][0];
    EXPECT_TRUE(std::all_of(cc, cc + n, [](float x) { return x == 0.0f; }));
  }
}

// ------------------------------------------------------------------ peak measures

// Averaged maps holding a Gaussian peak displaced by dPar along and dOrt
// across the epipolar direction teta, on a grid of 5 x 5 cells.
struct Mappe {
  Avg a;
  explicit Mappe(float teta) {
    // nIterMaxValid 0 means no rejection rounds unless a case sets them; numStd 3 is the outlier
    // width in standard deviations.
    a.d.nIterMaxValid = 0;
    a.d.numStd = 3;
    // 64 + 5 * 32 = 224 pixels a side gives (224 - 64) / 32 = 5 cells a side.
    EXPECT_EQ(a.Init(64 + 5 * 32, 64 + 5 * 32), 0);
    EXPECT_EQ(a.d.H, 5);
    for (int j = 0; j < 5; j++)
      for (int i = 0; i < 5; i++) {
        a.d.teta[j][i] = teta;
        a.d.tanCsi[j][i][0] = 0.3f;
        a.d.tanCsi[j][i][1] = -0.3f;
        Metti(j, i, 0, 0, 1.0f);
      }
  }
  void Metti(int j, int i, double par, double ort, float amp, double sigma = 1.0) {
    const double t = a.d.teta[j][i];
    // par runs along (cos t, sin t) and ort across it along (-sin t, cos t), both from (jc, ic).
    // For example, t = 0 and par 3.4 put the centre at column 34.4, row 31.
    const double cx = a.d.jc + par * std::cos(t) - ort * std::sin(t);
    const double cy = a.d.ic + par * std::sin(t) + ort * std::cos(t);
    for (int r = 0; r < 64; r++)
      for (int c = 0; c < 64; c++) {
        const double q = ((c - cx) * (c - cx) + (r - cy) * (r - cy)) / (2 * sigma * sigma);
        // The 0.02 floor keeps the map positive away from the peak.
        a.d.CC[j][i][r][c] = static_cast<float>(amp * (std::exp(-q) + 0.02));
      }
  }
  int Valuta() {
    // RoutaCC builds the strips in CCrot and EvalDisp measures them; the first non-zero code is
    // returned.
    const int r = RoutaCC(&a.d);
    return r ? r : EvalDisp(&a.d);
  }
};

struct CasoPicco {
  const char *nome;
  float teta;
  double par, ort;
};
void PrintTo(const CasoPicco &c, std::ostream *os) { *os << c.nome; }

class Picchi : public testing::TestWithParam<CasoPicco> {};

TEST_P(Picchi, DisparityAlongAndAcrossTheLine) {
  const CasoPicco &c = GetParam();
  Mappe m(c.teta);
  for (int j = 0; j < 5; j++)
    for (int i = 0; i < 5; i++) m.Metti(j, i, c.par, c.ort, 1.0f);
  ASSERT_EQ(m.Valuta(), 0);
  for (int j = 0; j < 5; j++)
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(m.a.d.info[j][i], 0.0f) << j << "," << i;
      EXPECT_NEAR(m.a.d.dPar[j][i], c.par, 0.05) << j << "," << i;
      EXPECT_NEAR(m.a.d.dOrt[j][i], c.ort, 0.05) << j << "," << i;
      // dParOld is a coarser measure, so it only has to land within 0.6 px.
      EXPECT_NEAR(m.a.d.dParOld[j][i], c.par, 0.6) << j << "," << i;
      EXPECT_GT(m.a.d.maxCC[j][i], 0.5);
    }
  // The mean tangents are the cells' tangents 0.3 and -0.3.
  EXPECT_NEAR(m.a.d.ta0Mean, 0.3, 1e-6);
  EXPECT_NEAR(m.a.d.ta1Mean, -0.3, 1e-6);
  EXPECT_TRUE(std::isfinite(m.a.d.DeltaZ));
}

INSTANTIATE_TEST_SUITE_P(
    Casi, Picchi,
    testing::Values(CasoPicco{"centre", 0.0f, 0.0, 0.0},
                    CasoPicco{"along_only", 0.0f, 3.4, 0.0},
                    CasoPicco{"along_negative_across", 0.0f, -5.25, 0.3},
                    CasoPicco{"tilted_line", 0.35f, 2.7, -0.4},
                    CasoPicco{"tilted_back", -0.5f, -1.6, 1.2}),
    [](const testing::TestParamInfo<CasoPicco> &i) { return std::string(i.param.nome); });

struct CasoCodice {
  const char *nome;
  std::function<void(Mappe &)> prepara;
  int nIter;
  float codice;  // expected state of cell (2, 2)
  int altriValidi;  // expected number of valid cells among the other 24
};
void PrintTo(const CasoCodice &c, std::ostream *os) { *os << c.nome; }

class Codici : public testing::TestWithParam<CasoCodice> {};

TEST_P(Codici, StateOfTheOddCell) {
  const CasoCodice &c = GetParam();
  Mappe m(0.0f);
  m.a.d.nIterMaxValid = c.nIter;
  c.prepara(m);
  ASSERT_EQ(m.Valuta(), 0);
  EXPECT_EQ(m.a.d.info[2][2], c.codice);
  int validi = 0;
  for (int j = 0; j < 5; j++)
    for (int i = 0; i < 5; i++)
      if ((j != 2 || i != 2) && m.a.d.info[j][i] == 0) validi++;
  EXPECT_EQ(validi, c.altriValidi);
}

// The codes cover the rejection cases. 1 is a NaN or flat map. 3 is a peak 9 rows across, past the
// strip's ±8, which lands it on an edge row. 2 is a peak too wide across (sigma 9). 4 is a
// negative strip. 7, 8 and 9 are outliers across, in height and along. With no rounds even a bad
// cell stays 0.
INSTANTIATE_TEST_SUITE_P(
    Casi, Codici,
    testing::Values(
        CasoCodice{"nan_in_map", [](Mappe &m) { m.a.d.CC[2][2][10][20] = kNaN; }, 5, 1.0f, 24},
        CasoCodice{"flat_map",
                   [](Mappe &m) {
                     for (int r = 0; r < 64; r++)
                       for (int q = 0; q < 64; q++) m.a.d.CC[2][2][r][q] = 0.25f;
                   },
                   5, 1.0f, 24},
        CasoCodice{"peak_on_first_strip_row", [](Mappe &m) { m.Metti(2, 2, 0, -9, 1.0f); }, 5,
                   3.0f, 24},
        CasoCodice{"peak_on_last_strip_row", [](Mappe &m) { m.Metti(2, 2, 0, 9, 1.0f); }, 5, 3.0f,
                   24},
        CasoCodice{"wide_across", [](Mappe &m) { m.Metti(2, 2, 0, 0, 1.0f, 9.0); }, 5, 2.0f, 24},
        CasoCodice{"negative_strip",
                   [](Mappe &m) {
                     m.Metti(2, 2, 0, 0, 0.3f);
                     for (int r = 0; r < 64; r++)
                       for (int q = 0; q < 64; q++) m.a.d.CC[2][2][r][q] -= 0.5f;
                   },
                   5, 4.0f, 24},
        CasoCodice{"outlier_across", [](Mappe &m) { m.Metti(2, 2, 0, 3, 1.0f); }, 5, 7.0f, 24},
        CasoCodice{"outlier_height", [](Mappe &m) { m.Metti(2, 2, 0, 0, 0.3f); }, 5, 8.0f, 24},
        CasoCodice{"outlier_along", [](Mappe &m) { m.Metti(2, 2, 5, 0, 1.0f); }, 5, 9.0f, 24},
        CasoCodice{"no_rejection_rounds", [](Mappe &m) { m.Metti(2, 2, 5, 3, 0.3f); }, 0, 0.0f,
                   24}),
    [](const testing::TestParamInfo<CasoCodice> &i) { return std::string(i.param.nome); });

TEST(Codici, MeanTangentsCountOnlyTheCellsSummed) {
  Mappe m(0.0f);
  // Ten cells rejected before the sums: their tangents must not dilute the
  // means (they would be divided by 25 otherwise).
  for (int k = 0; k < 10; k++) m.a.d.CC[k / 5][k % 5][0][0] = kNaN;
  ASSERT_EQ(m.Valuta(), 0);
  EXPECT_NEAR(m.a.d.ta0Mean, 0.3, 1e-6);
  EXPECT_NEAR(m.a.d.ta1Mean, -0.3, 1e-6);
}

TEST(Codici, WithoutValidCellsTheWidthIsNotANumber) {
  Mappe m(0.0f);
  for (int j = 0; j < 5; j++)
    for (int i = 0; i < 5; i++) m.a.d.CC[j][i][0][0] = kNaN;
  ASSERT_EQ(m.Valuta(), 0);
  EXPECT_TRUE(std::isnan(m.a.d.DeltaZ));
  EXPECT_EQ(m.a.d.ta0Mean, 0.0f);
}

TEST(Codici, AlongFloorUsesTheTangentGapWhicheverCameraIsLarger) {
  // One cell 0.5 px off along the line: inside the floor of a large tangent
  // gap (0.6 * 0.2 / 0.1 = 1.2 px, times 3), whichever camera has the larger
  // tangent; the floor must not turn negative and vanish.
  for (float segno : {1.0f, -1.0f}) {
    Mappe m(0.0f);
    for (int j = 0; j < 5; j++)
      for (int i = 0; i < 5; i++) {
        // The sign exchanges which camera holds the positive tangent.
        m.a.d.tanCsi[j][i][0] = 0.3f * segno;
        m.a.d.tanCsi[j][i][1] = -0.3f * segno;
      }
    m.Metti(2, 2, 0.5, 0, 1.0f);
    ASSERT_EQ(m.Valuta(), 0);
    EXPECT_EQ(m.a.d.info[2][2], 0.0f) << "sign " << segno;
  }
}

TEST(Strisce, MemoryFailureIsAnErrorNotEmptyStrips) {
  Mappe m(0.0f);
  // The first allocation inside RoutaCC fails; it must return -1 and not measure empty strips.
  StereoFailAllocAfter_ForTest(1);
  EXPECT_EQ(RoutaCC(&m.a.d), -1);
  StereoFailAllocAfter_ForTest(0);
}

// ------------------------------------------------------------------ plane fit

// Cells of the rig with dPar set for a sheet at height h(x, y) above the
// plane held, states given by valido(j, i).
struct Piano {
  rig::Rig R;
  Avg a;
  Piano() {
    PianoRettificato(a, R);
    // 400 pixels give (400 - 64) / 32 = 10 cells a side, and the epipolar step fills tanCsi.
    EXPECT_EQ(a.Init(400, 400), 0);
    EXPECT_EQ(CalcAngEpipolar(&a.d, &a.dp), 0);
  }
  // a.dp shares the rig's table, which only the rig's own copy releases.
  ~Piano() { a.dp.cost = nullptr; }
  void Foglio(const std::function<double(double, double)> &h,
              const std::function<bool(int, int)> &valido) {
    for (int j = 0; j < a.d.H; j++)
      for (int i = 0; i < a.d.W; i++) {
        const double x = (i * 32 + 32) * 0.1 - 20, y = (j * 32 + 32) * 0.1 - 20;
        const double dt = a.d.tanCsi[j][i][0] - a.d.tanCsi[j][i][1];
        // The height times the tangent gap is the along disparity in mm, and dividing by 0.1 mm
        // converts it to pixels. Near x = 0, h = 0.5 gives about 0.5 * 1.155 / 0.1 = 5.8 px.
        a.d.dPar[j][i] = static_cast<float>(h(x, y) * dt / 0.1);
        a.d.dOrt[j][i] = 0.25f;
        // Cells that are not valid get state 9.
        a.d.info[j][i] = valido(j, i) ? 0.0f : 9.0f;
      }
  }
};

TEST(PianoLaser, HeightsFromTheAlongDisparityGiveTheSheet) {
  Piano P;
  P.Foglio([](double x, double y) { return 1.0 + 0.01 * x - 0.008 * y; },
           [](int j, int i) { return (j + i) % 4 != 0; });
  ASSERT_EQ(TrovaPianoLaserEpipolar(&P.a.d, &P.a.dp), 0);
  EXPECT_NEAR(P.a.dp.PianoLaser[0], 1.0, 1e-3);
  EXPECT_NEAR(P.a.dp.PianoLaser[1], 0.01, 1e-4);
  EXPECT_NEAR(P.a.dp.PianoLaser[2], -0.008, 1e-4);
  EXPECT_NEAR(P.a.d.dOrtMean, 0.25, 1e-6);
  int validi = 0;
  for (int j = 0; j < P.a.d.H; j++)
    for (int i = 0; i < P.a.d.W; i++) {
      EXPECT_NEAR(P.a.d.x[j][i], (i * 32 + 32) * 0.1 - 20, 1e-4);
      EXPECT_NEAR(P.a.d.y[j][i], (j * 32 + 32) * 0.1 - 20, 1e-4);
      if ((j + i) % 4 != 0) {
        validi++;
        EXPECT_NEAR(P.a.d.z[j][i], 1.0 + 0.01 * P.a.d.x[j][i] - 0.008 * P.a.d.y[j][i], 1e-3);
      } else {
        EXPECT_TRUE(std::isnan(P.a.d.z[j][i]));
        EXPECT_TRUE(std::isnan(P.a.d.dPar[j][i]));
        EXPECT_TRUE(std::isnan(P.a.d.dOrt[j][i]));
      }
    }
  EXPECT_NEAR(P.a.d.percOutlier, 1.0 - double(validi) / (P.a.d.H * P.a.d.W), 1e-6);
}

TEST(PianoLaser, NineValidCellsAreTooFewTenAreEnough) {
  for (int quanti : {9, 10}) {
    Piano P;
    const float prima[3] = {P.a.dp.PianoLaser[0], P.a.dp.PianoLaser[1], P.a.dp.PianoLaser[2]};
    // Cells spread over the grid so that the fit is well posed.
    P.Foglio([](double, double) { return 0.5; },
             [&](int j, int i) { return j < quanti && i == (j * 7) % 10; });
    int n = 0;
    for (int j = 0; j < P.a.d.H; j++)
      for (int i = 0; i < P.a.d.W; i++) n += P.a.d.info[j][i] == 0;
    ASSERT_EQ(n, quanti);
    const int r = TrovaPianoLaserEpipolar(&P.a.d, &P.a.dp);
    if (quanti == 9) {
      // With nine cells the fit is refused and PianoLaser keeps its previous values byte for byte.
      EXPECT_EQ(r, -4020);
      EXPECT_EQ(0, std::memcmp(prima, P.a.dp.PianoLaser, sizeof prima));
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_NEAR(P.a.dp.PianoLaser[0], 0.5, 1e-3);
    }
  }
}

TEST(PianoLaser, ValidCellsOnOneLineAreRefused) {
  Piano P;
  // All the valid cells lie on row 3, so the plane is undetermined: the fit gives -4020 and the
  // plane stays at 0.
  P.Foglio([](double, double) { return 0.5; }, [](int j, int) { return j == 3; });
  EXPECT_EQ(TrovaPianoLaserEpipolar(&P.a.d, &P.a.dp), -4020);
  EXPECT_EQ(P.a.dp.PianoLaser[0], 0.0f);
}

TEST(PianoLaser, SameCameraTwiceKeepsThePlaneAndSaysSo) {
  // Both cameras sit at +30 degrees, so their tangents match and the gap is zero. The fit keeps
  // the plane at 0.7, sets every z to 0.7 and prints the warning.
  rig::Rig R(0.7f, 0, 0, true);
  Avg a;
  PianoRettificato(a, R);
  ASSERT_EQ(a.Init(400, 400), 0);
  for (int j = 0; j < a.d.H; j++)
    for (int i = 0; i < a.d.W; i++) a.d.dPar[j][i] = 0.8f;
  testing::internal::CaptureStdout();
  const int r = TrovaPianoLaserEpipolar(&a.d, &a.dp);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r, 0);
  EXPECT_NE(out.find("Are you using the same camera?"), std::string::npos);
  EXPECT_NEAR(a.d.tanCsi[3][3][0], a.d.tanCsi[3][3][1], 1e-6);
  for (int j = 0; j < a.d.H; j++)
    for (int i = 0; i < a.d.W; i++) EXPECT_NEAR(a.d.z[j][i], 0.7, 1e-5);
  EXPECT_NEAR(a.dp.PianoLaser[0], 0.7, 1e-5);
  a.dp.cost = nullptr;
}

// ------------------------------------------------------------------ outputs

TEST(Uscite, CellFieldAndMosaicsReadBack) {
  Mappe m(0.0f);
  ASSERT_EQ(m.Valuta(), 0);
  TempDir tmp("avgcorr");
  PutText(m.a.s.OutDir, tmp.path().c_str());
  PutText(m.a.s.OutRoot, "run");
  // The calls produce run_CC_It_2.tif, run_CC_Rot_It_2.tif and run_CC_It_0_tx.tif.
  ASSERT_EQ(ScriviCC(&m.a.d, &m.a.s, "", 1, 2), 0);
  ASSERT_EQ(ScriviCC(&m.a.d, &m.a.s, "", 2, 2), 0);
  ASSERT_EQ(ScriviCC(&m.a.d, &m.a.s, "tx", 0, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp.file("run_CC_It_2.tif")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("run_CC_Rot_It_2.tif")));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("run_CC_It_0_tx.tif")));
  uint16_t **img = nullptr;
  long w = 0, h = 0;
  std::string nome = tmp.file("run_CC_Rot_It_2.tif");
  ASSERT_GE(LeggiImguShortPreallocated(&nome[0], &img, &w, &h), 0);
  // The mosaic has 5 strips of 64 columns and 5 of 17 rows, with a one-pixel gap between them: 5 *
  // 65 - 1 = 324 by 5 * 18 - 1 = 89.
  EXPECT_EQ(w, 5 * 65 - 1);
  EXPECT_EQ(h, 5 * 18 - 1);
  handmade_aligned_free(img);

  // Cells that are not valid carry NaN; the field lists every cell.
  m.a.d.info[1][3] = 6;
  for (int j = 0; j < 5; j++)
    for (int i = 0; i < 5; i++) m.a.d.x[j][i] = float(i), m.a.d.y[j][i] = float(j);
  m.a.d.z[1][3] = kNaN;
  const std::string plt = tmp.file("run.plt");
  ASSERT_EQ(DisparityAvgCorTecOut(&m.a.d, plt.c_str(), 1), 0);
  const std::string t = ReadWholeFile(plt);
  EXPECT_NE(t.find("\"x\""), std::string::npos);
  EXPECT_NE(t.find("\"dpar\""), std::string::npos);
  EXPECT_NE(t.find("I=5"), std::string::npos) << t.substr(0, 300);
  // The output directory does not exist, so the writer returns -11.
  EXPECT_EQ(DisparityAvgCorTecOut(&m.a.d, tmp.file("missing/dir/run.plt").c_str(), 0), -11);
}

TEST(Uscite, MosaicFailureFallsBackToOneFilePerCell) {
  Mappe m(0.0f);
  TempDir tmp("avgcorr");
  // The nodir folder is never created, so every file under it fails to open.
  PutText(m.a.s.OutDir, tmp.file("nodir/").c_str());
  PutText(m.a.s.OutRoot, "run");
  // Nothing can be written there: every writer fails and the first error
  // comes back.
  EXPECT_NE(ScriviCC(&m.a.d, &m.a.s, "", 1, 0), 0);
  std::string lungo(MAX_CHAR, 'a');
  // A root of MAX_CHAR - 10 characters leaves no room within MAX_CHAR for the directory and
  // suffixes; the writer answers -11.
  PutText(m.a.s.OutRoot, lungo.substr(0, MAX_CHAR - 10).c_str());
  EXPECT_EQ(ScriviCC(&m.a.d, &m.a.s, "", 1, 0), -11);
}

}  // namespace
