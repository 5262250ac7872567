// Predictor extrapolation (every VelocityInterpScheme) and the symmetric
// deformation of both images, with and without the camera mapping.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/MapFun.h"
#include "camera/MapFun_pinhole.h"
#include "kernels/DistExtr.h"
#include "kernels/distorte.h"
#include "stereo/datiproc.h"
#include "support/camera_constants.h"
#include "support/full_teams.h"
#include "test_distorte_util.h"

using distorte_test::Mat;

namespace {

// Reference values generated with SciPy 1.17 / NumPy 2.4 (the grid of
// DistExtrBSpline below: 5 x 6 vectors, windows 16, steps 8):
//   import numpy as np
//   from scipy.ndimage import map_coordinates
//   NY, NX, S, Wn = 5, 6, 8, 16
//   k, l = np.mgrid[1:NY+1, 1:NX+1].astype(np.float64)
//   u = (np.sin(0.9*l) + 0.3*k*k/5).astype(np.float32)
//   rows = [0, 5, 13, 20, 27, 34, 41, 47]; cols = [0, 6, 13, 20, 27, 34, 41, 48, 55]
//   cc = (Wn - 1) * 0.5
//   for n in (2, 3, 4, 5):
//       yy, xx = np.meshgrid([(i - cc)/S for i in rows], [(j - cc)/S for j in cols], indexing='ij')
//       map_coordinates(u.astype(np.float64), [yy, xx], order=n, mode='mirror')
const double kRefVelBSpline[4][8][9] = {
{{1.20196008, 1.02223161, 1.17769541, 0.969812117, 0.273980744, -0.450056323, -0.751407229, -0.550870019, -0.757282194},
{1.06058144, 0.880852972, 1.03631678, 0.828433469, 0.132602079, -0.591434997, -0.892785912, -0.692248701, -0.898660876},
{1.13938656, 0.959658086, 1.1151219, 0.9072386, 0.211407217, -0.512629851, -0.81398076, -0.613443551, -0.819855724},
{1.37771371, 1.19798532, 1.35344907, 1.14556577, 0.44973443, -0.274302649, -0.575653562, -0.375116335, -0.581528528},
{1.67418432, 1.49445593, 1.64991968, 1.44203638, 0.746205029, 0.0221679328, -0.279182975, -0.0786457384, -0.285057942},
{2.14063657, 1.96090809, 2.1163719, 1.90848861, 1.21265721, 0.488620119, 0.187269241, 0.387806459, 0.181394273},
{2.45058139, 2.27085292, 2.42631673, 2.21843344, 1.52260204, 0.798564955, 0.497214089, 0.697751297, 0.491339122},
{1.97556304, 1.79583457, 1.95129838, 1.74341509, 1.04758369, 0.323546598, 0.0221957114, 0.222732935, 0.0163207439}},
{{1.19728448, 1.02498042, 1.1605319, 0.982154182, 0.26958322, -0.464723763, -0.741042254, -0.552766882, -0.754942013},
{1.0576012, 0.885297143, 1.02084863, 0.842470896, 0.129899916, -0.604407076, -0.880725575, -0.692450202, -0.894625334},
{1.1313163, 0.959012238, 1.09456372, 0.916186004, 0.203615031, -0.530691954, -0.807010447, -0.618735076, -0.820910206},
{1.3805615, 1.20825751, 1.34380894, 1.16543122, 0.452860296, -0.281446703, -0.557765197, -0.36948981, -0.571664959},
{1.65917481, 1.48687082, 1.62242225, 1.44404453, 0.73147359, -0.00283342787, -0.279151916, -0.090876519, -0.29305168},
{2.15504119, 1.98273712, 2.11828861, 1.9399109, 1.22733991, 0.493032904, 0.216714442, 0.404989821, 0.20281468},
{2.44337263, 2.27106858, 2.40662006, 2.22824235, 1.51567136, 0.781364362, 0.505045911, 0.693321281, 0.491146149},
{1.97622144, 1.80391738, 1.93946886, 1.76109115, 1.04852017, 0.314213158, 0.0378946887, 0.226170073, 0.0239949258}},
{{1.1955086, 1.02099876, 1.15711834, 0.989299629, 0.268105704, -0.471256299, -0.74005134, -0.553056951, -0.754790476},
{1.05476099, 0.880251153, 1.01637074, 0.848552007, 0.127358064, -0.612003947, -0.880798997, -0.693804608, -0.895538132},
{1.12770137, 0.953191531, 1.08931112, 0.921492399, 0.200298463, -0.539063541, -0.807858585, -0.620864198, -0.822597721},
{1.38718421, 1.21267446, 1.34879399, 1.18097526, 0.459781382, -0.279580641, -0.548375682, -0.361381279, -0.563114821},
{1.64807933, 1.47356958, 1.6096891, 1.44187038, 0.720676484, -0.0186855603, -0.287480597, -0.100486183, -0.302219737},
{2.15806649, 1.98355665, 2.11967623, 1.95185753, 1.23066357, 0.491301546, 0.222506536, 0.40950093, 0.207767396},
{2.44583547, 2.27132564, 2.40744521, 2.23962651, 1.51843255, 0.779070537, 0.510275537, 0.697269922, 0.495536398},
{1.97653474, 1.80202491, 1.93814449, 1.77032578, 1.04913183, 0.309769804, 0.0409747857, 0.227969186, 0.0262356459}},
{{1.19417669, 1.02042229, 1.15376264, 0.991611797, 0.267394369, -0.474654863, -0.738621163, -0.553726623, -0.754731163},
{1.05324055, 0.87948615, 1.0128265, 0.850675643, 0.126458196, -0.615591044, -0.879557352, -0.694662812, -0.895667352},
{1.12496307, 0.951208664, 1.08454901, 0.922398171, 0.19818073, -0.543868503, -0.807834805, -0.622940267, -0.823944805},
{1.39116656, 1.21741224, 1.35075253, 1.18860167, 0.4643843, -0.277664955, -0.541631253, -0.356736699, -0.557741256},
{1.64182609, 1.46807178, 1.60141207, 1.43926121, 0.715043819, -0.0270054591, -0.290971752, -0.106077187, -0.307081757},
{2.16091753, 1.98716313, 2.12050347, 1.95835265, 1.23413519, 0.492085932, 0.228119664, 0.413014209, 0.21200966},
{2.44527755, 2.27152316, 2.4048635, 2.24271267, 1.51849521, 0.776445967, 0.512479708, 0.697374245, 0.496369705},
{1.97682415, 1.80306976, 1.9364101, 1.77425927, 1.05004182, 0.307992558, 0.0440262816, 0.228920833, 0.0279162778}},
};
// Pixel rows and columns where the SciPy reference was sampled. They include the first and last
// pixel of the 48 x 56 image, so values beyond the outer window centres are checked too.
const int kRefRows[8] = {0, 5, 13, 20, 27, 34, 41, 47};
const int kRefCols[9] = {0, 6, 13, 20, 27, 34, 41, 48, 55};

// A working state with its own grids and dense fields.
struct Work {
    // A zeroed state with only the grid and image geometry set. Every flag left at zero (filter,
    // clamp, camera mapping) stays off unless a test sets it.
    PIV_WorkState w;
    // The matrices are owned here and their row pointers are lent to w. The grids are larger than
    // NY x NX, and the dense fields carry one extra row and column beyond the image, which
    // UniformFieldEverywhere checks stay 0.
    std::unique_ptr<Mat> u, v, dx, dy;
    // One-entry window arrays for HCellaVec and WCellaVec. Their halves are the limits the clamp
    // in ClampOnlyWithBitFour expects.
    int hcella0 = 0, wcella0 = 0;

    // Arguments: grid counts NY, NX; window sizes HW, WW; steps SH, SW; image size H, W.
    Work(int NY, int NX, int HW, int WW, int SH, int SW, int H, int W) {
        // Zeroing the whole state first ensures that every field the constructor does not set
        // starts at 0.
        std::memset(&w, 0, sizeof w);
        w.nVettY = NY;
        w.nVettX = NX;
        w.HCellaAtt = HW;
        w.WCellaAtt = WW;
        w.HOverlapAtt = SH;
        w.WOverlapAtt = SW;
        w.ImgH = H;
        w.ImgW = W;
        w.ImgHOri = H;
        w.ImgWOri = W;
        // Grids larger than the current one, as in a run whose final grid is finer.
        u.reset(new Mat(NY + 4, NX + 5));
        v.reset(new Mat(NY + 4, NX + 5));
        dx.reset(new Mat(H + 2, W + 2, true));
        dy.reset(new Mat(H + 2, W + 2, true));
        w.uGrid = u->get();
        w.vGrid = v->get();
        w.dxPix = dx->get();
        w.dyPix = dy->get();
        hcella0 = HW;
        wcella0 = WW;
        w.HCellaVec = &hcella0;
        w.WCellaVec = &wcella0;
        // IntAtt 0, 3 and 4 make Extrapolate_Vel compute nothing (see
        // NoDeformationComputesNothing); 5 lets the extrapolation run.
        w.IntAtt = 5;
    }
    // Fills the 1-based grid entries 1..nVettY by 1..nVettX, rounding through Tom_Real, so tests
    // can pass analytic functions of (k, l).
    template <class FU, class FV> void setGrid(FU fu, FV fv) {
        for (int k = 1; k <= w.nVettY; ++k)
            for (int l = 1; l <= w.nVettX; ++l) {
                w.uGrid[k][l] = static_cast<Tom_Real>(fu(k, l));
                w.vGrid[k][l] = static_cast<Tom_Real>(fv(k, l));
            }
    }
    // Fills only the image area. Tests use odd values here so that any pixel the code under test
    // leaves unwritten shows up.
    void setDense(float a, float b) {
        for (int i = 0; i < w.ImgH; ++i)
            for (int j = 0; j < w.ImgW; ++j) {
                w.dxPix[i][j] = a;
                w.dyPix[i][j] = b;
            }
    }
    // Grid coordinate (1-based) of pixel row i and column j.
    double K(int i) const { return (i - (w.HCellaAtt - 1) * 0.5) / w.HOverlapAtt + 1; }
    // For example, WW = 16 and SW = 8 put column 7.5 at L = 1, the first window centre, and column
    // 0 at L = 0.0625.
    double L(int j) const { return (j - (w.WCellaAtt - 1) * 0.5) / w.WOverlapAtt + 1; }
};

// ------------------------------------------------------------ every scheme

struct VelCase {
    // code is the IntVel scheme number; NY and NX are the grid size.
    int code;
    int NY, NX;  // 1 gives a degenerate axis
};
void PrintTo(const VelCase &c, std::ostream *os) {
  *os << "scheme " << c.code << " grid " << c.NY << "x" << c.NX;
}
class DistExtrScheme : public testing::TestWithParam<VelCase> {};

// Every scheme must turn a uniform grid into the same uniform dense field. The dense field is
// preset to 99, so a pixel left unwritten fails.
TEST_P(DistExtrScheme, UniformFieldEverywhere) {
    const VelCase c = GetParam();
    // With 32-pixel windows and step 16, 6 rows of vectors cover 112 pixel rows, so H = 120 leaves
    // 8 rows beyond the last window. 15 columns cover the 256 columns exactly.
    const int H = c.NY == 1 ? 40 : 120, W = c.NX == 1 ? 37 : 256;
    const int NY = c.NY == 1 ? 1 : 6, NX = c.NX == 1 ? 1 : 15;
    Work f(NY, NX, 32, 32, 16, 16, H, W);
    f.w.IntVel = c.code;
    f.setGrid([](int, int) { return 2.5; }, [](int, int) { return -1.0; });
    f.setDense(99.0f, 99.0f);
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            ASSERT_NEAR(2.5, f.w.dxPix[i][j], 1e-4) << i << "," << j;
            ASSERT_NEAR(-1.0, f.w.dyPix[i][j], 1e-4) << i << "," << j;
        }
    // Nothing beyond the image is written (padded columns, extra rows).
    EXPECT_EQ(0.0f, f.w.dxPix[H][0]);
    EXPECT_EQ(0.0f, f.w.dxPix[0][W]);
}

class DistExtrDegenerate : public testing::TestWithParam<VelCase> {};

TEST_P(DistExtrDegenerate, SingleRowOrColumnIsConstantAlongIt) {
    // One grid row: every pixel row repeats row 0; one grid column likewise.
    const VelCase c = GetParam();
    const int NY = c.NY == 1 ? 1 : 5, NX = c.NX == 1 ? 1 : 6;
    // 3 rows and 5 columns are left past the last window, so the extrapolated border is included
    // in the comparison.
    const int H = 16 + (NY - 1) * 8 + 3, W = 16 + (NX - 1) * 8 + 5;
    Work f(NY, NX, 16, 16, 8, 8, H, W);
    f.w.IntVel = c.code;
    f.setGrid([](int k, int l) { return std::sin(0.7 * k + 1.1 * l); },
              [](int k, int l) { return std::cos(0.3 * k - 0.9 * l); });
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            // On a degenerate axis every pixel is compared with index 0 of that axis. On a full
            // axis it is compared with itself, which always holds.
            const int i0 = c.NY == 1 ? 0 : i, j0 = c.NX == 1 ? 0 : j;
            ASSERT_NEAR(f.w.dxPix[i0][j0], f.w.dxPix[i][j], 1e-5) << i << "," << j;
            ASSERT_NEAR(f.w.dyPix[i0][j0], f.w.dyPix[i][j], 1e-5) << i << "," << j;
        }
}

// Every scheme of the table (B-spline: ends and a middle degree) on a full
// grid and on grids with a single row or column.
std::vector<VelCase> velCases(bool full) {
    std::vector<VelCase> v;
    std::vector<int> codes;
    // For each table entry that has a function, the codes tried are its first code, its last code
    // if that differs, and 53 if the range spans more than two codes. The entry 52..70 thus gives
    // 52, 53 and 70, and an entry 3..4 gives 3 and 4.
    for (int k = 0; k < kVelInterpCount; ++k) {
        if (!kVelInterpTable[k].function) continue;
        codes.push_back(kVelInterpTable[k].codeFirst);
        if (kVelInterpTable[k].codeLast > kVelInterpTable[k].codeFirst + 1) codes.push_back(53);
        if (kVelInterpTable[k].codeLast > kVelInterpTable[k].codeFirst) codes.push_back(kVelInterpTable[k].codeLast);
    }
    // The full 6 x 15 grid goes only to DistExtrScheme; the single-row and single-column grids go
    // to both suites.
    for (int code : codes) {
        if (full) v.push_back({code, 6, 15});
        v.push_back({code, 1, 15});
        v.push_back({code, 6, 1});
    }
    return v;
}

std::string velName(const testing::TestParamInfo<VelCase> &i) {
    return "code" + std::to_string(i.param.code) + "_" + std::to_string(i.param.NY) + "x" + std::to_string(i.param.NX);
}

INSTANTIATE_TEST_SUITE_P(DistExtrAll, DistExtrScheme, testing::ValuesIn(velCases(true)), velName);
INSTANTIATE_TEST_SUITE_P(DistExtrAll, DistExtrDegenerate, testing::ValuesIn(velCases(false)), velName);

// Codes 3 and 4 share one entry, and 52 and 70 are the two ends of the B-spline range. Codes just
// outside each range (0, 6, 51, 71) and unrelated ones return null.
TEST(DistExtrDispatch, Table) {
    EXPECT_STREQ("Extrapolate_Vel_Bilineare1", FindVelInterp(1)->name);
    EXPECT_STREQ("Extrapolate_Vel_Simplessi", FindVelInterp(2)->name);
    EXPECT_STREQ("Extrapolate_Vel_ZeroPadAD", FindVelInterp(3)->name);
    EXPECT_STREQ("Extrapolate_Vel_ZeroPadAD", FindVelInterp(4)->name);
    EXPECT_STREQ("Extrapolate_Vel_Linear", FindVelInterp(5)->name);
    EXPECT_STREQ("Extrapolate_Vel_BSpline2D", FindVelInterp(52)->name);
    EXPECT_STREQ("Extrapolate_Vel_BSpline2D", FindVelInterp(70)->name);
    for (int code : {-1, 0, 6, 10, 51, 71}) EXPECT_EQ(nullptr, FindVelInterp(code)) << code;
}

// The two acceptance sets: a run takes 0..5 and 52..70 (0 only makes sense
// with window-shifting image schemes, which the run checks separately); the
// checks of a configuration file take 1..5 and 52..70.
TEST(DistExtrDispatch, AcceptanceSets) {
    // The sweep runs past both ends of each range, so every boundary is checked from both sides.
    for (int code = -3; code <= 75; ++code) {
        const bool bspline = code >= 52 && code <= 70;
        EXPECT_EQ((code >= 0 && code <= 5) || bspline, VelSchemeAcceptedByRun(code)) << code;
        EXPECT_EQ((code >= 1 && code <= 5) || bspline, VelSchemeAcceptedByChecks(code)) << code;
    }
}

// ------------------------------------------------------------ linear fields

struct LinCase {
    int code;
    int HW, WW, SH, SW;
};
void PrintTo(const LinCase &c, std::ostream *os) {
  *os << "scheme " << c.code << " window " << c.HW << "x" << c.WW << " step " << c.SH << "x"
      << c.SW;
}
class DistExtrLinear : public testing::TestWithParam<LinCase> {};

// Bilinear and quadratic schemes reproduce a field linear in the grid
// position between and beyond the outer centres; the zero-padding scheme with
// the straight trend removed does so between the centres and holds the end
// values beyond them.
TEST_P(DistExtrLinear, ReproducesLinearField) {
    const LinCase c = GetParam();
    const int NY = 6, NX = 9;
    // The image extends 5 rows and 3 columns beyond the last window, so extrapolation past the
    // outer centres is tested as well as interpolation between them.
    const int H = c.HW + (NY - 1) * c.SH + 5, W = c.WW + (NX - 1) * c.SW + 3;
    Work f(NY, NX, c.HW, c.WW, c.SH, c.SW, H, W);
    f.w.IntVel = c.code;
    // The fields take doubles, so the expected value can be evaluated at the fractional grid
    // position of any pixel.
    auto fu = [](double k, double l) { return 0.5 + 0.25 * l - 0.1 * k; };
    auto fv = [](double k, double l) { return -0.3 + 0.05 * l + 0.2 * k; };
    f.setGrid(fu, fv);
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            // For the zero-padding scheme the position is clamped to [1, NY] by [1, NX], turning
            // the linear prediction into held end values outside the outer centres.
            double K = f.K(i), L = f.L(j);
            if (c.code == 3) {  // ends held beyond the outer centres
                K = std::min(std::max(K, 1.0), double(NY));
                L = std::min(std::max(L, 1.0), double(NX));
            }
            ASSERT_NEAR(fu(K, L), f.w.dxPix[i][j], 2e-5) << i << "," << j;
            ASSERT_NEAR(fv(K, L), f.w.dyPix[i][j], 2e-5) << i << "," << j;
        }
}

INSTANTIATE_TEST_SUITE_P(DistExtrAll, DistExtrLinear,
                         testing::Values(LinCase{1, 32, 32, 16, 16}, LinCase{1, 24, 17, 12, 8},
                                         LinCase{2, 32, 32, 16, 16}, LinCase{2, 24, 17, 12, 8},
                                         LinCase{2, 31, 16, 10, 16}, LinCase{3, 16, 17, 8, 8},
                                         LinCase{3, 17, 16, 8, 8}),
                         [](const testing::TestParamInfo<LinCase> &i) {
                             return "code" + std::to_string(i.param.code) + "_" + std::to_string(i.param.HW) + "x" +
                                    std::to_string(i.param.WW);
                         });

TEST(DistExtrLinear, PaperGeometryBandsAndCentres) {
    // 32 x 32 windows, step 16, 256 wide: 15 columns, centres 15.5 .. 239.5;
    // the bilinear form continues linearly to the last column (band 224..255).
    Work f(3, 15, 32, 32, 16, 16, 64, 256);
    f.w.IntVel = 1;
    f.setGrid([](int, int l) { return double(l); }, [](int k, int) { return double(k); });
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    // Centre 15.5 lies between pixels 15 and 16. For a linear field the mean of those two pixels
    // equals the value at the centre, l = 1.
    EXPECT_NEAR(1.0, 0.5 * (f.w.dxPix[0][15] + f.w.dxPix[0][16]), 1e-6);  // centre 15.5
    EXPECT_NEAR(15.0, 0.5 * (f.w.dxPix[0][239] + f.w.dxPix[0][240]), 1e-5);  // centre 239.5
    // Pixel 255 is 15.5 pixels past the last centre at 239.5, so the line continues to 15 +
    // 15.5/16.
    EXPECT_NEAR(15.0 + 15.5 / 16, f.w.dxPix[0][255], 1e-5);
    // Pixel 0 is 15.5 pixels before the first centre, giving 1 - 15.5/16.
    EXPECT_NEAR(1.0 - 15.5 / 16, f.w.dxPix[0][0], 1e-6);
}

TEST(DistExtrShiftedLinear, PassesThroughSamplesAndHoldsBeyond) {
    // Odd windows put the centres on whole pixels.
    const int NY = 5, NX = 7, HW = 17, WW = 21, SH = 8, SW = 10;
    const int H = HW + (NY - 1) * SH + 4, W = WW + (NX - 1) * SW + 6;
    Work f(NY, NX, HW, WW, SH, SW, H, W);
    // Code 5 is the entry named Extrapolate_Vel_Linear in the dispatch table.
    f.w.IntVel = 5;
    auto fu = [](int k, int l) { return std::sin(0.8 * l) + 0.2 * k * k; };
    auto fv = [](int k, int l) { return std::cos(0.5 * k) - 0.1 * l; };
    f.setGrid(fu, fv);
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    // First centres with odd windows: (17 - 1)/2 = 8 and (21 - 1)/2 = 10.
    const int cy1 = (HW - 1) / 2, cx1 = (WW - 1) / 2;
    for (int k = 1; k <= NY; ++k)
        for (int l = 1; l <= NX; ++l) {
            const int i = cy1 + (k - 1) * SH, j = cx1 + (l - 1) * SW;
            EXPECT_NEAR(fu(k, l), f.w.dxPix[i][j], 1e-5) << k << "," << l;
            EXPECT_NEAR(fv(k, l), f.w.dyPix[i][j], 1e-5) << k << "," << l;
        }
    // Constant before the first centre and beyond the last shifted centre
    // (last centre + tau * step).
    const int lastShifted = cy1 + (NY - 1) * SH + static_cast<int>(std::ceil(0.21132487 * SH));
    for (int j = 0; j < W; ++j) {
        // Exact equality: held values must be copies, not values recomputed close to them.
        for (int i = 0; i < cy1; ++i) ASSERT_EQ(f.w.dxPix[cy1][j], f.w.dxPix[i][j]);
        for (int i = lastShifted + 1; i < H; ++i) ASSERT_EQ(f.w.dxPix[lastShifted][j], f.w.dxPix[i][j]) << i;
    }
}

// ------------------------------------------------------------ B-spline

TEST(DistExtrBSpline, MatchesMapCoordinatesOnTheGrid) {
    // IntVel = 50 + degree selects B-spline codes 52..55, which match orders 2..5 of the SciPy
    // reference.
    for (int degree = 2; degree <= 5; ++degree) {
        Work f(5, 6, 16, 16, 8, 8, 48, 56);
        f.w.IntVel = 50 + degree;
        // The cast to float matches the reference's astype(np.float32), so both start from the
        // same rounded grid. Only dx is compared, so v is zero.
        f.setGrid([](int k, int l) { return double(float(std::sin(0.9 * l) + 0.3 * k * k / 5)); },
                  [](int, int) { return 0.0; });
        ASSERT_EQ(0, Extrapolate_Vel(&f.w));
        for (int a = 0; a < 8; ++a)
            for (int b = 0; b < 9; ++b)
                ASSERT_NEAR(kRefVelBSpline[degree - 2][a][b], f.w.dxPix[kRefRows[a]][kRefCols[b]], 1e-4)
                    << "degree " << degree << " at " << kRefRows[a] << "," << kRefCols[b];
    }
}

// Direct calls with degrees 1 and 21, outside 2..20, return -1 and leave the preset dense field
// unchanged.
TEST(DistExtrBSpline, BadDegreeFailsAndKeepsTheDenseFields) {
    Work f(4, 4, 16, 16, 8, 8, 40, 40);
    f.setGrid([](int, int) { return 1.0; }, [](int, int) { return 1.0; });
    f.setDense(7.0f, 7.0f);
    EXPECT_EQ(-1, Extrapolate_Vel_BSpline2D(&f.w, 1));
    EXPECT_EQ(-1, Extrapolate_Vel_BSpline2D(&f.w, 21));
    EXPECT_EQ(7.0f, f.w.dxPix[10][10]);
}

// ------------------------------------------------------------ driver

TEST(DistExtrDriver, NoDeformationComputesNothing) {
    // For IntAtt 0, 3 and 4 the driver returns 0 without writing anything. Clamp bit 4 is set and
    // the grid is large, so a value of 42 also shows that no clamp ran.
    for (int intAtt : {0, 3, 4}) {
        Work f(4, 4, 16, 16, 8, 8, 40, 40);
        f.w.IntAtt = intAtt;
        f.w.IntVel = 1;
        f.w.FlagAttivaValSN = 4;
        f.setGrid([](int, int) { return 50.0; }, [](int, int) { return 50.0; });
        f.setDense(42.0f, -42.0f);
        EXPECT_EQ(0, Extrapolate_Vel(&f.w));
        EXPECT_EQ(42.0f, f.w.dxPix[5][5]);  // not computed, not clamped
        EXPECT_EQ(-42.0f, f.w.dyPix[5][5]);
    }
}

TEST(DistExtrDriver, ClampOnlyWithBitFour) {
    // Flags 6 and 4 have bit 4 set and clamp; 2 and 0 do not. The limits are half the windows:
    // 12/2 = 6 for dx and 16/2 = 8 for dy.
    struct { int flag; bool clamps; } cases[] = {{6, true}, {4, true}, {2, false}, {0, false}};
    for (const auto &c : cases) {
        Work f(4, 4, 16, 12, 8, 6, 40, 34);
        f.w.IntVel = 1;
        f.w.FlagAttivaValSN = c.flag;
        f.setGrid([](int, int) { return 100.0; }, [](int, int) { return -100.0; });
        ASSERT_EQ(0, Extrapolate_Vel(&f.w));
        EXPECT_FLOAT_EQ(c.clamps ? 6.0f : 100.0f, f.w.dxPix[3][7]) << c.flag;   // +-WCellaVec[0]/2
        EXPECT_FLOAT_EQ(c.clamps ? -8.0f : -100.0f, f.w.dyPix[3][7]) << c.flag; // +-HCellaVec[0]/2
    }
}

// With the filter on, a field linear in grid position must survive within 1e-3, checked every 5
// pixels against the same fractional-position formula.
TEST(DistExtrDriver, FilterKeepsSmoothField) {
    Work f(5, 6, 16, 16, 8, 8, 48, 56);
    f.w.IntVel = 1;
    f.w.FlagFilt = 1;
    f.w.CutOffH = f.w.CutOffW = 8.0f;
    f.w.VelCutH = f.w.VelCutW = 2.0f;
    f.setGrid([](int k, int l) { return 0.1 * k + 0.3 * l; }, [](int, int) { return -2.0; });
    ASSERT_EQ(0, Extrapolate_Vel(&f.w));
    for (int i = 0; i < 48; i += 5)
        for (int j = 0; j < 56; j += 5) {
            ASSERT_NEAR(0.1 * f.K(i) + 0.3 * f.L(j), f.w.dxPix[i][j], 1e-3) << i << "," << j;
            ASSERT_NEAR(-2.0, f.w.dyPix[i][j], 1e-4);
        }
}

TEST(DistExtrDriver, BadGridFails) {
    Work f(4, 4, 16, 16, 8, 8, 40, 40);
    f.setDense(3.0f, 3.0f);
    // For every scheme, a zero vector count and a zero step each make the driver return -1. Each
    // value is restored before the next check, so only one fault is present at a time.
    for (int code : {1, 2, 3, 5, 53}) {
        f.w.IntVel = code;
        f.w.nVettY = 0;
        EXPECT_EQ(-1, Extrapolate_Vel(&f.w)) << code;
        f.w.nVettY = 4;
        f.w.HOverlapAtt = 0;
        EXPECT_EQ(-1, Extrapolate_Vel(&f.w)) << code;
        f.w.HOverlapAtt = 8;
    }
    // After all the failed calls the dense field still holds its preset value.
    EXPECT_EQ(3.0f, f.w.dxPix[0][0]);
    EXPECT_EQ(-1, Extrapolate_Vel(nullptr));
}

TEST(DistExtrMovingWindow, LinearFieldAtTheNewCentres) {
    // Previous grid: 6 x 8 vectors of 24-pixel windows, step 12; current grid:
    // 10 x 14 vectors of 16-pixel windows, step 8.
    Work f(10, 14, 16, 16, 8, 8, 100, 120);
    // The moving-window form reads the previous grid's size, windows and steps, which differ from
    // the current ones.
    f.w.nVettYPrec = 6;
    f.w.nVettXPrec = 8;
    f.w.HCellaPrec = f.w.WCellaPrec = 24;
    f.w.HOverlapPrec = f.w.WOverlapPrec = 12;
    auto fx = [](double px) { return 0.2 + 0.01 * px; };
    auto fy = [](double py) { return -1.0 + 0.02 * py; };
    for (int k = 1; k <= 6; ++k)
        for (int l = 1; l <= 8; ++l) {
            // Grid values are the linear fields at the previous centres, (l - 1) * 12 + 11.5, the
            // middle of a 24-pixel window.
            f.w.uGrid[k][l] = static_cast<Tom_Real>(fx((l - 1) * 12 + 11.5) + fy((k - 1) * 12 + 11.5));
            f.w.vGrid[k][l] = static_cast<Tom_Real>(fy((k - 1) * 12 + 11.5));
        }
    ASSERT_EQ(0, Extrapolate_Vel_Bilineare_MovingWindow(&f.w));
    // The result for new vector (k, l) is read at dxPix[k][l] and compared with the linear field
    // at (k - 1) * 8 + 8 pixels. Because the field is linear, the match must hold within 1e-5.
    for (int k = 1; k <= 10; ++k)
        for (int l = 1; l <= 14; ++l) {
            const double py = (k - 1) * 8 + 8.0, px = (l - 1) * 8 + 8.0;
            ASSERT_NEAR(fx(px) + fy(py), f.w.dxPix[k][l], 1e-5) << k << "," << l << " " << f.w.dyPix[k][l];
            ASSERT_NEAR(fy(py), f.w.dyPix[k][l], 1e-5) << k << "," << l;
        }
}

TEST(DistExtrTriangles, NodesAndMidpoints) {
    // Each triangle returns its node values at the node positions.
    Mat g(6, 6);
    // The r * c term makes the field non-planar, so each node value is distinct.
    g.fill([](int r, int c) { return 10 * r + c + 0.5 * r * c; });
    float n[6];
    struct Node { int dr, dc; };
    struct { decltype(&SimplessoSuDx) fn; Node nodes[6]; } cases[] = {
        {SimplessoSuDx, {{0, 0}, {1, 0}, {2, 0}, {1, 1}, {0, 1}, {0, 2}}},
        {SimplessoSuSx, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 1}, {0, -1}}},
        {SimplessoGiuSx, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {1, -1}}},
        {SimplessoGiuDx, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 0}, {1, 2}}},
    };
    // Each function is called twice. The call with the grid and flag 1 returns 0 and leaves six
    // values in n. The call without the grid then evaluates from n at offset (dc, dr) and must
    // return the grid value at that node.
    for (const auto &c : cases) {
        EXPECT_EQ(0.0f, c.fn(2, 2, g.get(), n, 1, 0, 0));
        for (const Node &nd : c.nodes)
            EXPECT_NEAR(g[2 + nd.dr][2 + nd.dc], c.fn(0, 0, nullptr, n, 0, float(nd.dc), float(nd.dr)), 1e-4);
    }
}

// ------------------------------------------------------------ deformation

struct Images {
    // Output images are H x W, while the inputs may be larger: Stereo maps a 10 x 12 output from
    // 30 x 40 inputs.
    Work f;
    Mat A, B, Adef, Bdef, cA, cB;
    Images(int H, int W, int inH, int inW)
        : f(2, 2, 16, 16, 8, 8, H, W), A(inH, inW), B(inH, inW), Adef(H, W), Bdef(H, W), cA(inH, inW),
          cB(inH, inW) {
        f.w.ImgHOri = inH;
        f.w.ImgWOri = inW;
        f.w.ImgASrc = A.get();
        f.w.ImgBSrc = B.get();
        f.w.ImgADef = Adef.get();
        f.w.ImgBDef = Bdef.get();
        f.w.CoeffA = cA.get();
        f.w.CoeffB = cB.get();
    }
    // Code 10 needs linear coefficients, and 52..70 need B-spline coefficients of degree code -
    // 50. The two results are OR'ed, so the return is nonzero if either image fails.
    int prepare(int code) {
        if (code == 10) return InitDist_Linear(A.rows(), A.cols(), cA.get(), A.get()) |
                               InitDist_Linear(B.rows(), B.cols(), cB.get(), B.get());
        if (code >= 52 && code <= 70)
            return InitDist_BSpline(A.rows(), A.cols(), cA.get(), A.get(), code - 50) |
                   InitDist_BSpline(B.rows(), B.cols(), cB.get(), B.get(), code - 50);
        return 0;
    }
};

TEST(DistorteImage, UniformTwoPixelShiftBilinear) {
    const int H = 6, W = 9;
    Images im(H, W, H, W);
    im.A.fill([](int i, int j) { return 1 + i * 10 + j; });
    im.B.fill([](int i, int j) { return 100 + i * 7 - j; });
    im.f.setDense(2.0f, 0.0f);
    // Code 5 moves each image by half the field in opposite directions: A by -1 pixel and B by +1
    // pixel.
    ASSERT_EQ(0, Distorte_Image(&im.f.w, 5));
    for (int i = 0; i < H; ++i) {
        // The first column of A and the last column of B would read outside the input, and they
        // come out 0.
        EXPECT_EQ(0.0f, im.Adef[i][0]);
        EXPECT_EQ(0.0f, im.Bdef[i][W - 1]);
        for (int j = 1; j < W; ++j) EXPECT_EQ(im.A[i][j - 1], im.Adef[i][j]);
        for (int j = 0; j + 1 < W; ++j) EXPECT_EQ(im.B[i][j + 1], im.Bdef[i][j]);
    }
}

// Codes with no kernel return 0 and leave both outputs as they were; the -9 and -8 presets make
// any write visible.
TEST(DistorteImage, CodesWithoutKernelLeaveTheImages) {
    Images im(5, 5, 5, 5);
    im.A.fill([](int, int) { return 1.0; });
    im.f.setDense(0.5f, 0.5f);
    for (int code : {0, 3, 4, 8, 9, 11, 21, 51, 71, -3}) {
        im.Adef.fill([](int, int) { return -9.0; });
        im.Bdef.fill([](int, int) { return -8.0; });
        EXPECT_EQ(0, Distorte_Image(&im.f.w, code));
        EXPECT_EQ(-9.0f, im.Adef[2][2]) << code;
        EXPECT_EQ(-8.0f, im.Bdef[2][2]) << code;
    }
}

class DistorteImageCodes : public testing::TestWithParam<int> {};

// Through the scheme table: the same result as the kernel called directly
// with half the field backwards (A) and forwards (B).
TEST_P(DistorteImageCodes, SameAsKernelWithHalfSteps) {
    const int code = GetParam();
    // extraBase turns the code into the kernel's extra argument (for example code - extraBase),
    // and prepare tells whether the kernel reads coefficients instead of the image.
    const ImageSchemeEntry *e = FindDistKernel(code);
    const int H = 11, W = 13;
    Images im(H, W, H, W);
    im.A.fill([](int i, int j) { return std::sin(0.4 * i + 0.3 * j); });
    im.B.fill([](int i, int j) { return std::cos(0.2 * i - 0.5 * j); });
    ASSERT_EQ(0, im.prepare(code));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            im.f.w.dxPix[i][j] = static_cast<Tom_Real>(0.8 * std::sin(0.3 * i + j));
            im.f.w.dyPix[i][j] = static_cast<Tom_Real>(-0.6 * std::cos(i - 0.2 * j));
        }
    ASSERT_EQ(0, Distorte_Image(&im.f.w, code));
    Mat ra(H, W), rb(H, W);
    const int extra = e->extraBase ? code - e->extraBase : 0;
    Tom_Real **inA = e->prepare ? im.cA.get() : im.A.get();
    Tom_Real **inB = e->prepare ? im.cB.get() : im.B.get();
    // Steps -0.5 for A and +0.5 for B. Bit-equal results show that the driver adds nothing beyond
    // these two kernel calls.
    ASSERT_EQ(0, e->function(H, W, ra.get(), inA, H, W, 0.0f, -0.5f, im.f.w.dxPix, im.f.w.dyPix, nullptr, nullptr,
                             nullptr, extra));
    ASSERT_EQ(0, e->function(H, W, rb.get(), inB, H, W, 0.0f, 0.5f, im.f.w.dxPix, im.f.w.dyPix, nullptr, nullptr,
                             nullptr, extra));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
            ASSERT_EQ(ra[i][j], im.Adef[i][j]) << i << "," << j;
            ASSERT_EQ(rb[i][j], im.Bdef[i][j]) << i << "," << j;
        }
}

// Codes chosen to reach each kernel of the image-scheme table, including the linear and B-spline
// coefficient ones.
INSTANTIATE_TEST_SUITE_P(DistorteImageAll, DistorteImageCodes, testing::Values(1, 2, 5, 6, 7, 10, 22, 31, 41, 50, 52, 53, 58));

TEST(DistorteImage, MissingMatricesFail) {
    Images im(5, 5, 5, 5);
    im.f.w.ImgBDef = nullptr;
    // Without the second output matrix the call fails.
    EXPECT_EQ(-1, Distorte_Image(&im.f.w, 5));
    im.f.w.ImgBDef = im.Bdef.get();
    im.f.w.CoeffA = nullptr;
    // A B-spline code fails when the coefficients of A are missing.
    EXPECT_EQ(-1, Distorte_Image(&im.f.w, 53));
    EXPECT_EQ(0, Distorte_Image(&im.f.w, 7));  // reads the image, not the coefficients
}

// ------------------------------------------------------------ camera mapping

// Affine camera: X = C0 + C1 x + C2 y + C3 z, Y = C4 + C5 x + C6 y + C7 z;
// no image point (-1, and a plausible-looking X, Y) where x > C8.
int affineCamera(double x, double y, double z, double *X, double *Y, double *C) {
    // On failure the function still writes plausible coordinates, so callers must go by the return
    // value, not by X and Y.
    if (x > C[8]) {
        *X = 5.0;
        *Y = 5.0;
        return -1;
    }
    *X = C[0] + C[1] * x + C[2] * y + C[3] * z;
    *Y = C[4] + C[5] * x + C[6] * y + C[7] * z;
    return 0;
}

struct Stereo {
    // With dp.Cam = 1 the mapping uses cam1, the same constants camera() uses for the expected
    // values. C[8] = 1e9 lets every point map.
    double cam0[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1e9};
    double cam1[9] = {10.0, 2.0, 0.3, 1.0, 8.0, 0.2, 2.5, -0.5, 1e9};
    double *cost[2] = {cam0, cam1};
    datiproc dp{};
    // Output is 10 x 12 and inputs are 30 x 40, so the mapped points plus the ColPart/RigaPart
    // offsets fall inside the inputs.
    Images im{10, 12, 30, 40};
    Mat rdx{10, 12}, rdy{10, 12};
    Stereo() {
        dp.RigaPart = 3;
        dp.ColPart = 5;
        dp.PianoLaser[0] = 0.1f;
        dp.PianoLaser[1] = 0.02f;
        dp.PianoLaser[2] = -0.03f;
        dp.cost = cost;
        dp.xinf = -2.0f;
        dp.yinf = 1.0f;
        dp.RisxRadd = 0.5f;
        dp.RisyRadd = 0.4f;
        dp.Cam = 1;
        dp.IntPar = affineCamera;
        im.f.w.FlagRad = 1;
        im.f.w.pDatiProc = &dp;
        im.f.w.dxRad = rdx.get();
        im.f.w.dyRad = rdy.get();
        im.A.fill([](int r, int c) { return 0.3 + 0.01 * c + 0.02 * r; });
        im.B.fill([](int r, int c) { return 1.0 - 0.015 * c + 0.005 * r; });
    }
    // Camera point (column, row) of output pixel (i, j) at half step s.
    void camera(int i, int j, double s, double *X, double *Y) const {
        const PIV_WorkState &w = im.f.w;
        // Pixel centre (j + 0.5, i + 0.5), moved by s times the dense field and scaled into world
        // units. z then comes from the plane PianoLaser.
        const double x = (s * w.dxPix[i][j] + j + 0.5) * dp.RisxRadd + dp.xinf;
        const double y = (s * w.dyPix[i][j] + i + 0.5) * dp.RisyRadd + dp.yinf;
        const double z = dp.PianoLaser[0] + dp.PianoLaser[1] * x + dp.PianoLaser[2] * y;
        *X = cam1[0] + cam1[1] * x + cam1[2] * y + cam1[3] * z;
        *Y = cam1[4] + cam1[5] * x + cam1[6] * y + cam1[7] * z;
    }
};

// A and B are linear in image position, so interpolation is exact. Each value must equal the
// image's formula at the camera point minus the offsets ColPart = 5 and RigaPart = 3, for both a
// zero and a nonzero field.
TEST(DistorteRad, RectifiesThroughPlaneAndCamera) {
    for (double d : {0.0, 1.5}) {
        Stereo st;
        st.im.f.setDense(static_cast<float>(d), static_cast<float>(-0.8 * d));
        ASSERT_EQ(0, Distorte_Image(&st.im.f.w, 5));
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 12; ++j) {
                double X, Y;
                st.camera(i, j, -0.5, &X, &Y);
                ASSERT_NEAR(0.3 + 0.01 * (X - 5) + 0.02 * (Y - 3), st.im.Adef[i][j], 1e-5) << i << "," << j;
                st.camera(i, j, 0.5, &X, &Y);
                ASSERT_NEAR(1.0 - 0.015 * (X - 5) + 0.005 * (Y - 3), st.im.Bdef[i][j], 1e-5) << i << "," << j;
                // The work fields hold the second image's offsets.
                ASSERT_NEAR(X - 5 - j, st.rdx[i][j], 1e-4);
                ASSERT_NEAR(Y - 3 - i, st.rdy[i][j], 1e-4);
            }
    }
}

// With a zero field both images are sampled at the same points; with B equal to A the outputs must
// match bit for bit.
TEST(DistorteRad, ZeroFieldGivesTheSameMapForBothImages) {
    Stereo st;
    st.im.f.setDense(0.0f, 0.0f);
    st.im.B.fill([](int r, int c) { return 0.3 + 0.01 * c + 0.02 * r; });  // B equal to A
    ASSERT_EQ(0, Distorte_Image(&st.im.f.w, 7));
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 12; ++j) ASSERT_EQ(st.im.Adef[i][j], st.im.Bdef[i][j]);
}

TEST(DistorteRad, UnmappedPointsTakeTheFill) {
    Stereo st;
    // Pixel columns map to world x = (j + 0.5) * 0.5 - 2, so columns 6 and up (x = 1.25, 1.75,
    // ...) have no image point.
    st.cam1[8] = 1.0;  // no image point for world x > 1
    st.im.f.setDense(0.0f, 0.0f);
    st.im.f.w.FillA = -7.0f;
    st.im.f.w.FillB = -6.0f;
    for (int code : {5, 7, 41, 53}) {
        ASSERT_EQ(0, st.im.prepare(code));
        ASSERT_EQ(0, Distorte_Image(&st.im.f.w, code));
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 12; ++j) {
                const double x = (j + 0.5) * 0.5 - 2.0;
                if (x > 1.0) {
                    // Codes 5, 7 and 41 write FillA and FillB at unmapped points; the B-spline
                    // code writes 0 there.
                    const float outA = code >= 52 ? 0.0f : -7.0f, outB = code >= 52 ? 0.0f : -6.0f;
                    ASSERT_EQ(outA, st.im.Adef[i][j]) << code << " " << i << "," << j;
                    ASSERT_EQ(outB, st.im.Bdef[i][j]) << code << " " << i << "," << j;
                }
            }
    }
}

// The pinhole under another name: a mapping without a many-point form, which
// the rectification therefore calls point by point.
int pinholePointByPoint(double x, double y, double z, double *X, double *Y, double *C) {
    // The same camera under a name MappRowFunction does not know, so CalcoloDxDyPIVALL takes its
    // point-by-point path.
    return TsaiHeiMatRot(x, y, z, X, Y, C);
}

// A pinhole camera is mapped a whole row at a time; the offsets equal those of
// the point-by-point path bit for bit, on any team, odd row lengths included.
// The plane z = x crosses the camera's focal plane (zc = 0) at x = 1.25, the
// centre of column 6 with a zero field: that point has no image point, and
// both paths send it far outside every image.
TEST(DistorteRad, PinholeRowsEqualPointByPoint) {
    const int H = 5, W = 13;
    // Untilted, so that zc = z - 1.25 exactly.
    const PinholeCam cam{0, 0, 0, 0.1, -0.2, -1.25, 50, 6, 5, 1e-3, -2e-4, 1e-4, 2e-4, 1.0, 0.01};
    std::vector<double> k = PinholeConstants(cam);
    double *cost[2] = {k.data(), k.data()};
    datiproc dp{};
    dp.RigaPart = 3;
    dp.ColPart = 5;
    // Only the x coefficient of the plane is set, so z = x. The other plane entries stay at the
    // zero from dp{}.
    dp.PianoLaser[1] = 1.0f;  // z = x
    dp.cost = cost;
    dp.xinf = -2.0f;
    dp.yinf = 1.0f;
    dp.RisxRadd = 0.5f;
    dp.RisyRadd = 0.4f;
    dp.Cam = 1;
    Images im(H, W, 30, 40);
    im.f.w.FlagRad = 1;
    im.f.w.pDatiProc = &dp;
    Mat rowX(H, W), rowY(H, W), ptX(H, W), ptY(H, W);
    FullTeams teams;
    // Every combination of team size, field size and half step is run through both paths into
    // separate output matrices.
    for (int threads : {1, 3})
        for (float d : {0.0f, 1.5f})
            for (float s : {-0.5f, 0.5f}) {
                omp_set_num_threads(threads);
                im.f.setDense(d, -0.8f * d);
                dp.IntPar = TsaiHeiMatRot;
                // The row form must exist for TsaiHeiMatRot, otherwise both runs would take the
                // same path.
                ASSERT_NE(nullptr, MappRowFunction(dp.IntPar));
                im.f.w.dxRad = rowX.get();
                im.f.w.dyRad = rowY.get();
                ASSERT_EQ(0, CalcoloDxDyPIVALL(&im.f.w, s));
                dp.IntPar = pinholePointByPoint;
                im.f.w.dxRad = ptX.get();
                im.f.w.dyRad = ptY.get();
                ASSERT_EQ(0, CalcoloDxDyPIVALL(&im.f.w, s));
                for (int i = 0; i < H; ++i)
                    for (int j = 0; j < W; ++j) {
                        ASSERT_EQ(ptX[i][j], rowX[i][j]) << threads << " " << d << " " << s << " " << i << "," << j;
                        ASSERT_EQ(ptY[i][j], rowY[i][j]) << threads << " " << d << " " << s << " " << i << "," << j;
                        // Only column 6 with a zero field hits the focal plane: x = 6.5 * 0.5 - 2
                        // = 1.25. Every other pixel must map to ordinary coordinates.
                        const bool focal = d == 0.0f && j == 6;
                        ASSERT_EQ(focal, rowX[i][j] < -1e29f && rowY[i][j] < -1e29f) << i << "," << j;
                    }
            }
}

TEST(DistorteRad, IncompleteStereoRecordFails) {
    Stereo st;
    st.im.f.setDense(0.0f, 0.0f);
    // Cam = 2 makes Distorte_Image fail.
    st.dp.Cam = 2;
    EXPECT_EQ(-1, Distorte_Image(&st.im.f.w, 5));
    st.dp.Cam = 0;
    // A missing mapping function, a missing stereo record and a missing dxRad each make
    // CalcoloDxDyPIVALL return -1. Each one is restored before the next, so only one is missing
    // per check.
    st.dp.IntPar = nullptr;
    EXPECT_EQ(-1, CalcoloDxDyPIVALL(&st.im.f.w, 0.5f));
    st.dp.IntPar = affineCamera;
    st.im.f.w.pDatiProc = nullptr;
    EXPECT_EQ(-1, CalcoloDxDyPIVALL(&st.im.f.w, 0.5f));
    st.im.f.w.pDatiProc = &st.dp;
    st.im.f.w.dxRad = nullptr;
    EXPECT_EQ(-1, CalcoloDxDyPIVALL(&st.im.f.w, 0.5f));
}

}  // namespace
