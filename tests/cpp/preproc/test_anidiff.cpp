// Anisotropic diffusion against an independent reference: NumPy data made by
// gen_anidiff_ref.py (7 x 11, every shape, border and half-width) and the
// brute-force port of the same recipe in anidiff_ref.h for larger images and
// thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "preproc/anidiff_ref.h"
#include "preproc/imgPreProc.h"
#include "support/full_teams.h"
#include "support/test_files.h"

namespace {

// A record that releases its matrices however the test ends.
struct Rec {
  AniDiff a;
  Rec() { initAniDiff(&a); }
  ~Rec() { deallocAniDiff(&a); }
  // Copying is refused so that two records never hand the same matrices to deallocAniDiff; each
  // test builds its record in place and lets the destructor release it even when an ASSERT returns
  // early.
  Rec(const Rec &) = delete;
  Rec &operator=(const Rec &) = delete;
};

// An h x w matrix of doubles addressed as m[i][j], released with handmade_aligned_free at scope
// end, so a failing ASSERT does not leak it.
struct Mat {
  double **m;
  Mat(int h, int w) : m((double **)AmallocCore(1, sizeof(double), nullptr, 2, h, w)) {}
  ~Mat() { handmade_aligned_free(m); }
};

void fill(double **dst, const RefImg &r) {
  for (int i = 0; i < r.h; i++)
    for (int j = 0; j < r.w; j++) dst[i][j] = r.at(i, j);
}

// Largest relative difference (relative to max(1, |ref|)).
double maxRel(double **got, const RefImg &ref) {
  // The divisor is max(1, |ref|): got 1002 against ref 1000 gives 0.002, while got 0.6 against ref
  // 0.5 gives 0.1, an absolute difference below one grey level.
  double e = 0;
  for (int i = 0; i < ref.h; i++)
    for (int j = 0; j < ref.w; j++)
      e = std::max(e, std::fabs(got[i][j] - ref.at(i, j)) / std::max(1.0, std::fabs(ref.at(i, j))));
  return e;
}

// Only the neighbourhood shape changes between the two filters; periodic becomes the 1/0 border
// flag, and the library's return code is passed through (0 is success).
int runFilter(bool square, double **src, double **dst, int h, int w, int s, bool periodic, int nt) {
  return square ? aniDiffFilterSquare(src, dst, h, w, s, periodic ? 1 : 0, nt)
                : aniDiffFilterDiamond(src, dst, h, w, s, periodic ? 1 : 0, nt);
}

// Every diffusion record below sets nIt = kSteps + 1: the box averages hold one column for the
// input and one per step, while RefDiffuse is given kSteps steps.
const double kK = 150.0, kLam = 0.2;
const int kSteps = 5;

// ---------------------------------------------------------------- NumPy data

struct NumpyCase {
  bool square, periodic;
  int s;
};

// The order (square before diamond, mirror before periodic, s = 1, 2, 5) must be the order of the
// records in the data file: 12 cases, so index 3 is square, periodic, s = 1.
std::vector<NumpyCase> numpyCases() {
  std::vector<NumpyCase> c;
  for (int square : {1, 0})
    for (int periodic : {0, 1})
      for (int s : {1, 2, 5}) c.push_back({square != 0, periodic != 0, s});
  return c;
}

TEST(AniDiffNumpy, FilterPassesAndBoxesMatchTheNumpyReference) {
  // Each case record is 2 * 77 + 12 = 166 doubles: the local mean image, the diffused image, then
  // the averages of 2 boxes over 6 passes, so the file is read as 12 * 166 = 1992 doubles.
  const int H = 7, W = 11, nPix = H * W, nBoxVals = 2 * (kSteps + 1);
  const std::string path = std::string(VELIX_TEST_DATA) + "/preproc/anidiff_ref_7x11.bin";
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  const auto cases = numpyCases();
  std::vector<double> data(cases.size() * (2 * nPix + nBoxVals));
  const size_t got = fread(data.data(), sizeof(double), data.size(), f);
  fclose(f);
  // A short file fails here rather than leaving zeros to compare against.
  ASSERT_EQ(got, data.size());
  const RefImg img0 = RefTestImage(H, W);
  for (size_t c = 0; c < cases.size(); c++) {
    const NumpyCase &k = cases[c];
    const double *base = data.data() + c * (2 * nPix + nBoxVals);
    RefImg npMean(H, W), npDiff(H, W);
    std::copy(base, base + nPix, npMean.v.begin());
    std::copy(base + nPix, base + 2 * nPix, npDiff.v.begin());
    // Box averages are stored box by box: box b, pass p is at b * (kSteps + 1) + p.
    const double *npBox = base + 2 * nPix;
    SCOPED_TRACE(testing::Message() << (k.square ? "square" : "diamond") << (k.periodic ? " periodic" : " mirror")
                                    << " s=" << k.s);
    // The port used by the other tests agrees with NumPy.
    {
      // Validates the brute-force port against NumPy first, since the later tests trust it for
      // sizes the file does not hold.
      const RefImg m = RefLocalMean(img0, k.s, k.square, k.periodic);
      for (int i = 0; i < nPix; i++) ASSERT_NEAR(m.v[i], npMean.v[i], 1e-9 * std::max(1.0, std::fabs(npMean.v[i])));
    }
    // Every pixel is made by one thread from the previous pass alone: the
    // same bits on any team.
    FullTeams teams;
    // Rows of the one-thread result; every larger team must reproduce them bit for bit with
    // memcmp, not only within tolerance.
    std::vector<double> oneThread;
    // The one-thread run must come first, because it fills oneThread for the runs that follow.
    for (int nt : {1, 3, 8}) {
      Mat src(H, W), dst(H, W);
      fill(src.m, img0);
      ASSERT_EQ(0, runFilter(k.square, src.m, dst.m, H, W, k.s, k.periodic, nt));
      EXPECT_LT(maxRel(dst.m, npMean), 1e-9) << nt << " threads";
      // After each call ParTeamNowLargestForTest must report nt.
      ASSERT_EQ(nt, ParTeamNowLargestForTest());

      Rec r;
      r.a.nIt = kSteps + 1;
      r.a.K = kK;
      r.a.lam = kLam;
      r.a.semiLen = k.s;
      r.a.flagFilter = k.square;
      r.a.flagBC = k.periodic;
      r.a.numThreads = nt;
      r.a.imgH = H;
      r.a.imgW = W;
      r.a.numBoxes = 2;
      // Boxes are {xMin, yMin, xMax, yMax} with x a row index and the maxima excluded: box 0
      // covers rows 1..4 and columns 2..7.
      const int32_t boxes[2][4] = {{1, 2, 5, 8}, {0, 0, 3, 4}};
      memcpy(r.a.indBoxes, boxes, sizeof boxes);
      // The record is checked before allAniDiff makes its matrices, and img is filled only after
      // allocation.
      ASSERT_EQ(0, checkAniDif(&r.a));
      ASSERT_EQ(0, allAniDiff(&r.a));
      fill(r.a.img, img0);
      ASSERT_EQ(0, aniDiff(&r.a));
      ASSERT_EQ(nt, ParTeamNowLargestForTest());
      EXPECT_LT(maxRel(r.a.img, npDiff), 1e-9) << nt << " threads";
      for (int i = 0; i < H; i++) {
        if (nt == 1)
          oneThread.insert(oneThread.end(), r.a.img[i], r.a.img[i] + W);
        else
          ASSERT_EQ(0, memcmp(oneThread.data() + i * W, r.a.img[i], sizeof(double) * W)) << nt << " threads";
      }
      // The tolerance is relative to the NumPy value.
      for (int b = 0; b < 2; b++)
        for (int p = 0; p <= kSteps; p++)
          EXPECT_NEAR(r.a.boxAverage[b][p], npBox[b * (kSteps + 1) + p], 1e-9 * std::fabs(npBox[b * (kSteps + 1) + p]))
              << "box " << b << " pass " << p;
    }
  }
}

// ---------------------------------------------------------------- the port, larger images

using Shape = std::tuple<bool /*square*/, bool /*periodic*/, int /*s*/, int /*H*/, int /*W*/, int /*threads*/>;

class AniDiffVsPort : public testing::TestWithParam<Shape> {};

TEST_P(AniDiffVsPort, FilterFivePassesAndSixteenBitResult) {
  // Each instance is one combination of shape, border, half-width, size and thread count.
  const auto [square, periodic, s, H, W, nt] = GetParam();
  FullTeams teams;
  const RefImg img0 = RefTestImage(H, W);
  Mat src(H, W), dst(H, W);
  fill(src.m, img0);
  ASSERT_EQ(0, runFilter(square, src.m, dst.m, H, W, s, periodic, nt));
  ASSERT_EQ(nt, ParTeamNowLargestForTest());
  EXPECT_LT(maxRel(dst.m, RefLocalMean(img0, s, square, periodic)), 1e-9);

  // The reference for the whole run: kSteps explicit steps, each from the local mean of the
  // previous image.
  const RefImg ref = RefDiffuse(img0, kSteps, s, square, periodic, kLam, kK);
  Rec r;
  r.a = AniDiff{};
  r.a.nIt = kSteps + 1;
  r.a.K = kK;
  r.a.lam = kLam;
  r.a.semiLen = s;
  r.a.flagFilter = square;
  r.a.flagBC = periodic;
  r.a.numThreads = nt;
  r.a.imgH = H;
  r.a.imgW = W;
  // The test image's values (0..996) fit in 16 bits unchanged.
  std::vector<uint16_t> pix((size_t)H * W);
  std::vector<uint16_t *> rows(H);
  for (int i = 0; i < H; i++) {
    rows[i] = pix.data() + (size_t)i * W;
    for (int j = 0; j < W; j++) rows[i][j] = (uint16_t)img0.at(i, j);
  }
  // aniDiffAndCopy diffuses and writes the result back into the 16-bit rows; the loop below
  // expects each pixel to become |original - rounded diffused value|.
  ASSERT_EQ(0, aniDiffAndCopy(&r.a, rows.data()));
  EXPECT_LT(maxRel(r.a.img, ref), 1e-9);
  int ties = 0;
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) {
      const double d = ref.at(i, j);
      // Pixels whose diffused value lies within 1e-9 of a half (say 412.5) are skipped, since
      // either rounding is correct there.
      if (std::fabs(d - std::floor(d) - 0.5) < 1e-9) {
        ties++;
        continue;
      }
      // For example, an original 300 with a diffused 310.4 rounds to 310 and gives 10.
      const long want = std::labs((long)img0.at(i, j) - (long)std::floor(d + 0.5));
      ASSERT_EQ(want, rows[i][j]) << i << "," << j;
      // The step never changes border pixels, so their diffused value is the original and the
      // difference must be exactly 0.
      if (i == 0 || j == 0 || i == H - 1 || j == W - 1) {
        ASSERT_EQ(0, rows[i][j]);
      }
    }
  // More than two skipped ties would leave too few pixels checked to trust the comparison.
  EXPECT_LT(ties, 3);
}

// Builds names such as square_periodic_s2_33x40_t8 from the parameters.
std::string shapeName(const testing::TestParamInfo<Shape> &i) {
  const auto [square, periodic, s, H, W, nt] = i.param;
  return std::string(square ? "square" : "diamond") + (periodic ? "_periodic" : "_mirror") + "_s" +
         std::to_string(s) + "_" + std::to_string(H) + "x" + std::to_string(W) + "_t" + std::to_string(nt);
}

// 2 * 2 * 3 * 2 * 2 * 3 = 144 instances.
INSTANTIATE_TEST_SUITE_P(Shapes, AniDiffVsPort,
                         testing::Combine(testing::Bool(), testing::Bool(), testing::Values(1, 2, 5),
                                          testing::Values(7, 33), testing::Values(11, 40),
                                          testing::Values(1, 3, 8)),
                         shapeName);

// ---------------------------------------------------------------- closed forms and edges

TEST(AniDiffFilter, MirrorCornerAndPeriodicWrapClosedForms) {
  // Pixels are 1 + 10i + j*j, so every neighbour in the corner sums below has a distinct value.
  const int H = 4, W = 5;
  Mat src(H, W), dst(H, W);
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) src.m[i][j] = 1.0 + i * 10 + j * j;
  ASSERT_EQ(0, aniDiffFilterSquare(src.m, dst.m, H, W, 1, 0, 1));
  const double I00 = src.m[0][0], I01 = src.m[0][1], I10 = src.m[1][0], I11 = src.m[1][1];
  // With mirror borders, row -1 and column -1 reflect onto 0, so (0,0) sees itself three times,
  // (0,1) and (1,0) twice and (1,1) once among its 8 neighbours: (3 + 4 + 22 + 12) / 8 = 5.125
  // here.
  EXPECT_DOUBLE_EQ(dst.m[0][0], (3 * I00 + 2 * I01 + 2 * I10 + I11) / 8);
  // Periodic diamond s = 1: the neighbour above row 0 is the last row, left of column 0 the last column.
  ASSERT_EQ(0, aniDiffFilterDiamond(src.m, dst.m, H, W, 1, 1, 2));
  // Two threads run on a four-row image.
  EXPECT_DOUBLE_EQ(dst.m[0][0], (src.m[H - 1][0] + src.m[1][0] + src.m[0][W - 1] + src.m[0][1]) / 4);
  // Row -1 mirrors to 0 and column W to W - 1, while periodically row H wraps to 0 and column -1
  // to W - 1: both land on (0, W-1).
  EXPECT_DOUBLE_EQ(mirror_I(-1, W, H, W, src.m), src.m[0][W - 1]);
  EXPECT_DOUBLE_EQ(periodic_I(H, -1, H, W, src.m), src.m[0][W - 1]);
}

TEST(AniDiffFilter, RefusesWhatItCannotAverage) {
  Mat src(3, 3), dst(3, 3);
  dst.m[1][1] = 42;
  // A zero half-width or a negative thread count gives -605, and a half-width of 4 on a 3 x 3
  // image gives -604; in each case dst keeps its 42, so nothing is written before the check.
  EXPECT_EQ(-605, aniDiffFilterSquare(src.m, dst.m, 3, 3, 0, 0, 1));
  EXPECT_EQ(-605, aniDiffFilterDiamond(src.m, dst.m, 3, 3, 2, 0, -1));
  EXPECT_EQ(-604, aniDiffFilterSquare(src.m, dst.m, 3, 3, 4, 1, 1));
  EXPECT_EQ(42, dst.m[1][1]);
}

TEST(AniDiffRun, OnePassConstantImageAndThinImagesLeaveNothing) {
  // nIt 1: nothing diffused, only column 0 of the boxes, an all-zero result.
  {
    // With nIt 1 no step is taken: the box average is the plain mean of the input and every
    // pixel's difference is 0.
    Rec r;
    r.a.nIt = 1; r.a.K = 100; r.a.lam = 0.2; r.a.semiLen = 2; r.a.flagFilter = 1;
    r.a.imgH = 9; r.a.imgW = 8; r.a.numBoxes = 1;
    // Rows 1..2 and columns 1..3: the 6 pixels summed below.
    const int32_t box[4] = {1, 1, 3, 4};
    memcpy(r.a.indBoxes[0], box, sizeof box);
    std::vector<uint16_t> pix(72);
    std::vector<uint16_t *> rows(9);
    double sum = 0;
    for (int i = 0; i < 72; i++) pix[i] = (uint16_t)(i * 131 % 1000);
    for (int i = 0; i < 9; i++) rows[i] = pix.data() + i * 8;
    for (int i = 1; i < 3; i++)
      for (int j = 1; j < 4; j++) sum += rows[i][j];
    ASSERT_EQ(0, aniDiffAndCopy(&r.a, rows.data()));
    EXPECT_DOUBLE_EQ(r.a.boxAverage[0][0], sum / 6);
    for (uint16_t v : pix) ASSERT_EQ(0, v);
  }
  // A constant image stays constant; so do images with no interior (2 rows, 2 columns).
  for (auto hw : {std::pair<int, int>{12, 10}, {2, 9}, {9, 2}}) {
    Rec r;
    r.a.nIt = 20; r.a.K = 50; r.a.lam = 0.25; r.a.semiLen = 2; r.a.flagFilter = 0;
    r.a.imgH = hw.first; r.a.imgW = hw.second;
    std::vector<uint16_t> pix((size_t)hw.first * hw.second);
    std::vector<uint16_t *> rows(hw.first);
    // Only the 12 x 10 image is constant (777); the thin ones get the varying pattern.
    for (size_t i = 0; i < pix.size(); i++) pix[i] = hw.first == 12 ? 777 : (uint16_t)(i * 977 % 4000);
    const std::vector<uint16_t> before = pix;
    for (int i = 0; i < hw.first; i++) rows[i] = pix.data() + (size_t)i * hw.second;
    ASSERT_EQ(0, aniDiffAndCopy(&r.a, rows.data()));
    for (int i = 0; i < hw.first; i++)
      for (int j = 0; j < hw.second; j++) ASSERT_EQ(r.a.img[i][j], before[(size_t)i * hw.second + j]);
    for (uint16_t v : pix) ASSERT_EQ(0, v);
  }
}

TEST(AniDiffRun, ResultIsClampedNeverWrapped) {
  uint16_t a[4] = {10, 10, 65535, 0};
  uint16_t *rows[1] = {a};
  Mat d(1, 4);
  // The result is |original - clamped diffused value|: 10 against 0 gives 10, 10 against 65535
  // gives 65525, 65535 against 65535 gives 0, and NaN against a zero pixel gives 0.
  d.m[0][0] = -3.7;      // below 0: clamped to 0
  d.m[0][1] = 70000.2;   // above 65535: clamped
  d.m[0][2] = 1e300;
  d.m[0][3] = NAN;
  ASSERT_EQ(0, aniDiffCopyImg2ushort(rows, d.m, 1, 4));
  EXPECT_EQ(10, a[0]);
  EXPECT_EQ(65525, a[1]);
  EXPECT_EQ(0, a[2]);
  EXPECT_EQ(0, a[3]);
}

// ---------------------------------------------------------------- checks and boxes

struct CheckCase {
  const char *name;
  void (*edit)(AniDiff &);
  int code;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class AniDiffCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(AniDiffCheck, Code) {
  AniDiff a{};
  // A record that passes: 20 x 30 image, half-width 2, one box inside it.
  a.nIt = 5; a.K = 100; a.lam = 0.2; a.semiLen = 2; a.imgH = 20; a.imgW = 30; a.numBoxes = 1;
  const int32_t box[4] = {1, 1, 5, 5};
  memcpy(a.indBoxes[0], box, sizeof box);
  GetParam().edit(a);
  EXPECT_EQ(GetParam().code, checkAniDif(&a));
}

// The pairs show the order of the checks and their edges: a half-width of 21 is reported even with
// nine boxes; a maximum equal to the image size is refused; a negative box count means no boxes,
// so its out-of-range box goes unchecked; lam above 0.25 is accepted; two rows suffice for
// half-width 2, one does not.
const CheckCase kChecks[] = {
    {"valid", [](AniDiff &) {}, 0},
    {"semiLen21", [](AniDiff &a) { a.semiLen = 21; }, -601},
    {"semiLen21AndNineBoxes", [](AniDiff &a) { a.semiLen = 21; a.numBoxes = 9; }, -601},
    {"nineBoxes", [](AniDiff &a) { a.numBoxes = 9; }, -603},
    {"xMaxIsImgH", [](AniDiff &a) { a.indBoxes[0][2] = 20; }, -602},
    {"yMaxIsImgW", [](AniDiff &a) { a.indBoxes[0][3] = 30; }, -602},
    {"xMinNotBelowXMax", [](AniDiff &a) { a.indBoxes[0][0] = 5; }, -602},
    {"negativeYMin", [](AniDiff &a) { a.indBoxes[0][1] = -1; }, -602},
    {"negativeBoxCountIsNone", [](AniDiff &a) { a.numBoxes = -1; a.indBoxes[0][2] = 99; }, 0},
    {"nIt0", [](AniDiff &a) { a.nIt = 0; }, -605},
    {"K0", [](AniDiff &a) { a.K = 0; }, -605},
    {"KNaN", [](AniDiff &a) { a.K = NAN; }, -605},
    {"KInf", [](AniDiff &a) { a.K = INFINITY; }, -605},
    {"lamNegative", [](AniDiff &a) { a.lam = -0.1; }, -605},
    {"lamNaN", [](AniDiff &a) { a.lam = NAN; }, -605},
    {"lamAboveQuarterAccepted", [](AniDiff &a) { a.lam = 0.3; }, 0},
    {"semiLen0", [](AniDiff &a) { a.semiLen = 0; }, -605},
    {"negativeThreads", [](AniDiff &a) { a.numThreads = -1; }, -605},
    {"fewerRowsThanSemiLen", [](AniDiff &a) { a.numBoxes = 0; a.imgH = 1; }, -604},
    {"fewerColsThanSemiLen", [](AniDiff &a) { a.numBoxes = 0; a.imgW = 1; a.semiLen = 2; }, -604},
    {"twoRowsSemiLen2", [](AniDiff &a) { a.numBoxes = 0; a.imgH = 2; }, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, AniDiffCheck, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST(AniDiffBoxes, OverlappingBoxesMoreBoxesOnAReusedRecordAndTheSavedFile) {
  Rec r;
  r.a.nIt = 3; r.a.K = 100; r.a.lam = 0.2; r.a.semiLen = 1; r.a.flagFilter = 1;
  r.a.imgH = 10; r.a.imgW = 12; r.a.numBoxes = 1;
  // Four boxes are written but only the first is counted, so the record's first matrices are sized
  // for one box and three passes.
  const int32_t boxes[4][4] = {{0, 0, 4, 4}, {2, 2, 6, 6}, {1, 0, 9, 11}, {5, 7, 6, 8}};
  memcpy(r.a.indBoxes, boxes, sizeof boxes);
  const RefImg img0 = RefTestImage(10, 12);
  ASSERT_EQ(0, allAniDiff(&r.a));
  fill(r.a.img, img0);
  ASSERT_EQ(0, aniDiff(&r.a));
  // More boxes (and more passes) on the same record: without a new matrix
  // aniDiff refuses instead of writing past it, allAniDiff makes one.
  r.a.numBoxes = 4;
  r.a.nIt = 4;
  fill(r.a.img, img0);
  // The record now asks for 4 boxes and 4 passes against matrices made for 1 and 3, and aniDiff
  // returns -1.
  EXPECT_EQ(-1, aniDiff(&r.a));
  ASSERT_EQ(0, allAniDiff(&r.a));
  // allocNumBoxes and allocNIt record the shape the matrices were made for.
  EXPECT_EQ(4, r.a.allocNumBoxes);
  EXPECT_EQ(4, r.a.allocNIt);
  ASSERT_EQ(0, aniDiff(&r.a));
  // Each box reports the mean of its own pixels, pass by pass, against the port.
  RefImg cur = img0;
  // Pass 0 is the input; each later pass takes one port step with the record's half-width 1,
  // square shape, mirror border, lam and K.
  for (int p = 0; p < 4; p++) {
    if (p > 0) cur = RefStep(cur, RefLocalMean(cur, 1, true, false), 0.2, 100);
    for (int b = 0; b < 4; b++) {
      double sum = 0;
      for (int i = boxes[b][0]; i < boxes[b][2]; i++)
        for (int j = boxes[b][1]; j < boxes[b][3]; j++) sum += cur.at(i, j);
      // Box {5, 7, 6, 8} holds a single pixel, while {1, 0, 9, 11} holds 8 * 11 = 88.
      const double want = sum / ((boxes[b][2] - boxes[b][0]) * (boxes[b][3] - boxes[b][1]));
      EXPECT_NEAR(r.a.boxAverage[b][p], want, 1e-9 * want) << b << " " << p;
    }
  }
  // Fewer boxes later: a matrix of the new shape again.
  r.a.numBoxes = 2;
  ASSERT_EQ(0, allAniDiff(&r.a));
  // Shrinking the box count also remakes the matrix, so allocNumBoxes follows it down to 2.
  EXPECT_EQ(2, r.a.allocNumBoxes);

  TempDir tmp("anidiff");
  const std::string dir = tmp.path();
  const std::string plt = dir + "boxes.plt";
  r.a.numBoxes = 4;
  ASSERT_EQ(0, allAniDiff(&r.a));
  fill(r.a.img, img0);
  ASSERT_EQ(0, aniDiff(&r.a));
  ASSERT_EQ(0, aniDiffSaveVectors(&r.a, plt.c_str()));
  char **names = nullptr;
  int I = 0, J = 0, nVar = 0;
  Tom_Real ***fields = nullptr;
  // Read back, the file has I = 4 passes by J = 4 boxes and one variable, whose values sit in
  // fields[0] from index 1.
  ASSERT_EQ(0, Tecinput(plt.c_str(), &names, &I, &J, &fields, &nVar));
  EXPECT_EQ(4, I);
  EXPECT_EQ(4, J);
  ASSERT_EQ(1, nVar);
  EXPECT_STREQ("Average", names[1]);
  for (int j = 0; j < J; j++)
    for (int i = 0; i < I; i++)
      EXPECT_FLOAT_EQ((float)r.a.boxAverage[j][i], fields[0][j + 1][i + 1]) << i << "," << j;
  DeallocTecinput(names, fields, nVar);
  // A path in a missing folder gives -11, and a record with no boxes gives -1.
  EXPECT_EQ(-11, aniDiffSaveVectors(&r.a, (dir + "missing/dir/x.plt").c_str()));
  r.a.numBoxes = 0;
  EXPECT_EQ(-1, aniDiffSaveVectors(&r.a, plt.c_str()));
}

// ---------------------------------------------------------------- a particle image

// Background 100 + 2 * column, a 300-count glare blob (sigma 8 px), particles
// (sigma 1 px, 800..1000 counts) on integer centres, noise sigma 3.
struct ParticleImage {
  int H = 256, W = 256;
  std::vector<uint16_t> pix;
  std::vector<std::tuple<int, int, double>> parts;  // row, column, amplitude
  ParticleImage() : pix((size_t)H * W) {
    // A fixed seed keeps the image, and so the kept fractions, the same from run to run.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> amp(800, 1000);
    std::uniform_int_distribution<int> jit(-3, 3);
    std::normal_distribution<double> noise(0, 3);
    // Particles lie on a 16-pixel grid from 12 to 236, shifted by up to 3 pixels: 15 x 15 = 225 of
    // them.
    for (int r = 12; r < H - 8; r += 16)
      for (int c = 12; c < W - 8; c += 16) parts.emplace_back(r + jit(rng), c + jit(rng), amp(rng));
    for (int i = 0; i < H; i++)
      for (int j = 0; j < W; j++) {
        // The glare term is exp(-d^2 / 128), a Gaussian with sigma 8, peaking at 300 over the ramp
        // at row 90, column 150.
        double v = 100 + 2.0 * j + 300 * std::exp(-((i - 90.0) * (i - 90.0) + (j - 150.0) * (j - 150.0)) / 128.0);
        for (auto &[r, c, a] : parts) {
          const double d2 = (double)(i - r) * (i - r) + (double)(j - c) * (j - c);
          // A particle adds only within d^2 < 50, about 7 pixels, where its sigma-1 Gaussian has
          // fallen below exp(-25).
          if (d2 < 50) v += a * std::exp(-d2 / 2.0);
        }
        v += noise(rng);
        // Rounded and clamped to the 16-bit range before storing.
        pix[(size_t)i * W + j] = (uint16_t)std::clamp(std::lround(v), 0L, 65535L);
      }
  }
  // Removes the background with K and returns the result.
  std::vector<uint16_t> run(double K) const {
    // 61 passes of a square half-width 2 with mirror borders on one thread.
    AniDiff a{};
    a.nIt = 61; a.K = K; a.lam = 0.2; a.semiLen = 2; a.flagFilter = 1; a.flagBC = 0;
    a.imgH = H; a.imgW = W; a.numThreads = 1;
    std::vector<uint16_t> out = pix;
    std::vector<uint16_t *> rows(H);
    for (int i = 0; i < H; i++) rows[i] = out.data() + (size_t)i * W;
    // This member returns a value, so EXPECT is used: ASSERT cannot return from it.
    EXPECT_EQ(0, aniDiffAndCopy(&a, rows.data()));
    deallocAniDiff(&a);
    return out;
  }
  // The result at a particle's centre over its amplitude: 850 left of a 900-count particle gives
  // 0.944.
  double minKeptFraction(const std::vector<uint16_t> &out) const {
    double f = 1e9;
    for (auto &[r, c, a] : parts) f = std::min(f, out[(size_t)r * W + c] / a);
    return f;
  }
  double maxKeptFraction(const std::vector<uint16_t> &out) const {
    double f = 0;
    for (auto &[r, c, a] : parts) f = std::max(f, out[(size_t)r * W + c] / a);
    return f;
  }
};

TEST(AniDiffParticles, BackgroundGoesParticlesStay) {
  const ParticleImage im;
  const std::vector<uint16_t> out = im.run(200);
  // With K = 200 every particle keeps at least 85% of its amplitude after the background is
  // removed.
  EXPECT_GE(im.minKeptFraction(out), 0.85);
  std::vector<uint16_t> free;
  // Interior pixels more than 5 pixels from every particle: what is left there is background.
  for (int i = 1; i < im.H - 1; i++)
    for (int j = 1; j < im.W - 1; j++) {
      bool near = false;
      for (auto &[r, c, a] : im.parts) near |= (i - r) * (i - r) + (j - c) * (j - c) <= 25;
      if (!near) free.push_back(out[(size_t)i * im.W + j]);
    }
  // nth_element sorts only enough to place the median, which must be at most 15 grey levels.
  std::nth_element(free.begin(), free.begin() + free.size() / 2, free.end());
  EXPECT_LE(free[free.size() / 2], 15);
  for (int i = 0; i < im.H; i++)
    for (int j = 0; j < im.W; j++)
      if (i == 0 || j == 0 || i == im.H - 1 || j == im.W - 1) {
        ASSERT_EQ(0, out[(size_t)i * im.W + j]);
      }
}

TEST(AniDiffParticles, TooSmallKLosesTheParticles) {
  // K is in grey levels: with K = 2 the particles hardly diffuse, stay in the
  // diffused image and vanish from the difference.
  const ParticleImage im;
  // With K = 2 no particle keeps even 10% of its amplitude.
  EXPECT_LT(im.maxKeptFraction(im.run(2)), 0.1);
}

// ---------------------------------------------------------------- texts

struct TextCase {
  int code;
  std::string text;
};

TEST(ErrImgPreProc, ExactTextsUnknownCodesAndConcurrentUse) {
  // Full texts for the configuration codes; the first eight are also what each thread checks at
  // the end.
  const std::vector<TextCase> cfgCodes = {
      {-501, "Error in a.cfg: missing '|' or bracket in input root"},
      {-502, "Error in a.cfg:\nThe Output root should compatible with a double exposure ('{a|b}') or a pure time resolved sequence ('{}')"},
      {-503, "Error in a.cfg: in output only separate images(per exposure) can be used"},
      {-504, "Error in a.cfg: double image but the input root is not time resolved"},
      {-505, "Error in a.cfg: Input root, the number of open brackets is not the same of the closed one"},
      {-506, "Error in a.cfg: Output root, the number of open brackets is not the same of the closed one"},
      {-601, "Error in a.cfg:\nThe half width is to large)"},
      {-602, "Error in a.cfg:\nThe indexes of the boxes should be ordered [xMin,yMin,xMax, yMax] and should be smaller than the image dimension"},
      {-603, "Error in a.cfg:\nThe maximum number of the boxes is 8"},
      {-604, "Error in a.cfg:\nImage dimensions incompatibles with data in cfg file "},
  };
  char buf[MAX_CHAR];
  for (const auto &c : cfgCodes) {
    // The function returns the buffer it was given.
    ASSERT_EQ(buf, errImgPreProc(buf, c.code, "a.cfg"));
    EXPECT_EQ(c.text, buf) << c.code;
  }
  ASSERT_EQ(buf, errImgPreProc(buf, -605, "a.cfg"));
  // For -605 only the common prefix is checked.
  EXPECT_EQ(0, strncmp(buf, "Error in a.cfg:\n", 16));
  // The extra arguments depend on the code: here the reader's code, -3, is placed in the text.
  errImgPreProc(buf, -510, "img/x.tif", -3);
  EXPECT_STREQ("Error (-3) reading img:img/x.tif", buf);
  {
    // A file the reader could not open names the system's reason under
    // either code it gives: -16 for b16, -3 for the library's formats.
    TempDir d;
    const std::string why = std::string(" (cannot be opened: ") + std::strerror(ENOENT) + ")";
    for (const char *name : {"x.b16", "x.tif"}) {
      const std::string p = d.file(name);
      uint16_t **m = nullptr;
      long w = 0, h = 0;
      // Reading a file that does not exist gives the reader's own code, which is then formatted
      // with the reason ENOENT.
      const int rc = LeggiImguShort(p.c_str(), &m, &w, &h);
      errImgPreProc(buf, -510, p.c_str(), rc);
      EXPECT_EQ("Error (" + std::to_string(rc) + ") reading img:" + p + why, buf) << name;
    }
  }
  errImgPreProc(buf, -511, "o/y.tif", -2);
  EXPECT_STREQ("Error (-2) writing img:o/y.tif", buf);
  errImgPreProc(buf, -512, "a.cfg", "in/../in/x.tif", "in/x.tif");
  EXPECT_STREQ("Error in a.cfg:\nThe output in/../in/x.tif is the input in/x.tif: write the results to another "
               "folder, root or extension",
               buf);
  errImgPreProc(buf, -513, "a.cfg", "o/x.tif", "image of img=1 esp=0 cam=1", "o/x.tif",
                "image of img=2 esp=0 cam=1");
  EXPECT_STREQ("Error in a.cfg:\nTwo outputs of the job are one file: o/x.tif (image of img=1 esp=0 cam=1) and "
               "o/x.tif (image of img=2 esp=0 cam=1)",
               buf);
  // The output's extension is the text after the last dot of its file
  // name; a dot in a folder gives none, in the first folder or a deeper one.
  const struct {
    const char *out, *ext;  // ext null: none
  } outputs[] = {{"o.d/x.xyz", ".xyz"}, {"o.d/x", nullptr}, {"res/v1.2/img0001", nullptr},
                 {"res/v1.2/img0001.q", ".q"}, {"x.", "."}};
  for (const auto &o : outputs) {
    // "x." yields "." as its extension: the text after the last dot, even when it is empty.
    errImgPreProc(buf, -514, "a.cfg", o.out, ".png, .tif");
    EXPECT_EQ(std::string("Error in a.cfg:\n") +
                  (o.ext ? "No image format is written under the extension \"" + std::string(o.ext) +
                               "\" of the output " + o.out + ";"
                         : "The output " + std::string(o.out) + " has no extension to choose its image format;") +
                  " the formats that can be written are .png, .tif",
              buf)
        << o.out;
  }
  // A folder that is missing is named with the system's reason; one that
  // can be written (the test's own scratch) has none to give.
  errImgPreProc(buf, -4013, "velix_no_such_out/");
  EXPECT_EQ(std::string("Error opening output file in dir:\nvelix_no_such_out/ (cannot be written: ") +
                std::strerror(ENOENT) + ")",
            buf);
  {
    TempDir out("anidiff");
    errImgPreProc(buf, -4013, out.path().c_str());
    EXPECT_EQ("Error opening output file in dir:\n" + out.path(), std::string(buf));
  }
  // For -6 the line number comes before the file name.
  errImgPreProc(buf, -6, 4, "a.cfg");
  EXPECT_STREQ("Error reading line 4 of cfg file a.cfg", buf);
  errImgPreProc(buf, -13, "a.cfg", "%XXXX001");
  EXPECT_STREQ("Error reading TAG of the .cfg file a.cfg or TAG \"%XXXX001\" unknown", buf);
  // Unknown codes, including 0, return null and leave the buffer exactly as it was.
  for (int code : {-507, -508, -509, -515, 0, -600, -2}) {
    strcpy(buf, "untouched");
    EXPECT_EQ(nullptr, errImgPreProc(buf, code, "a.cfg")) << code;
    EXPECT_STREQ("untouched", buf);
  }
  // Threads formatting different codes at once each get their own text.
  std::vector<std::thread> th;
  std::vector<int> bad(8, 0);
  // Eight threads each format one of the first eight codes 2000 times into their own buffer and
  // count every text that differs from the expected one.
  for (int t = 0; t < 8; t++)
    th.emplace_back([t, &bad, &cfgCodes] {
      const TextCase &c = cfgCodes[t];
      char b[MAX_CHAR];
      for (int k = 0; k < 2000; k++) {
        errImgPreProc(b, c.code, "a.cfg");
        if (c.text != b) bad[t]++;
      }
    });
  for (auto &t : th) t.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(0, bad[t]) << t;
}

}  // namespace
