// Resampling kernels: every entry of the scheme table against the identity,
// polynomials they must reproduce, SciPy's map_coordinates, band-limited
// patterns that the Fourier patch reproduces exactly, and a direct sinc sum.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kernels/distorte.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/coeff.h"
#include "test_distorte_util.h"

using distorte_test::Mat;

namespace {

// Reference values generated with SciPy 1.17 / NumPy 2.4:
//   import numpy as np
//   from scipy.ndimage import map_coordinates
//   H, W = 12, 14
//   r, c = np.mgrid[0:H, 0:W].astype(np.float64)
//   src = (np.sin(0.7*c + 0.3)*np.cos(0.5*r) + 0.05*r*c/10).astype(np.float32)
//   dx = (1.3*np.sin(0.4*r + 0.2*c)).astype(np.float32)
//   dy = (0.9*np.cos(0.3*c - 0.25*r)).astype(np.float32)
//   y = r + dy.astype(np.float64); x = c + dx.astype(np.float64)
//   lin = map_coordinates(src.astype(np.float64), [y, x], order=1, mode='grid-constant', cval=0.25)
//   b3 = map_coordinates(src.astype(np.float64), [y, x], order=3, mode='mirror')
//   b5 = map_coordinates(src.astype(np.float64), [y, x], order=5, mode='mirror')
// ('grid-constant' is the rule of the kernels: every sample outside is the
// fill, interpolated like any other; 'mirror' is whole-sample symmetry.)
const double kRefBiLin[12][14] = {
0.26296107, 0.793019059, 0.765279867, 0.206222278, -0.537080862, -0.959205941, -0.565885018, 0.0147118523, 0.324975212, 0.36876813, 0.324116657, 0.29232559, 0.221558166, 0.224246586,
0.33842587, 0.563139927, 0.439859447, 0.022553493, -0.443473849, -0.703304354, -0.599599561, -0.142841916, 0.407515765, 0.840739925, 0.961554336, 0.76689355, 0.386842695, 0.0769138331,
0.149339596, 0.151495333, 0.111347345, 0.039091574, -0.085353374, -0.219254428, -0.257350292, -0.106653877, 0.221422755, 0.554713306, 0.780442877, 0.832461063, 0.645799075, 0.268991708,
-0.196050822, -0.248894054, -0.111894031, 0.130911775, 0.318432274, 0.353760123, 0.250390787, 0.136285404, 0.115675406, 0.215689224, 0.392983475, 0.51775588, 0.526658802, 0.390801667,
-0.505697661, -0.565072935, -0.334963226, 0.0929004997, 0.521283065, 0.752967287, 0.764725692, 0.61123448, 0.360519207, 0.138172984, 0.0444980335, 0.0643526376, 0.137830051, 0.192074181,
-0.711382556, -0.821335475, -0.586368727, -0.133572202, 0.366731681, 0.807925843, 1.06936229, 1.02191506, 0.779959238, 0.401536787, -0.0186136844, -0.273267561, -0.298315911, -0.129570285,
-0.737902017, -0.863418695, -0.739963949, -0.424014231, 0.0499351868, 0.53285, 0.910239781, 1.11976752, 1.07035997, 0.678380371, 0.118635807, -0.378162219, -0.560677744, -0.329238362,
-0.489074657, -0.745086995, -0.745175528, -0.498499762, -0.159269352, 0.229028942, 0.619576508, 0.877903023, 0.925600301, 0.701958495, 0.223415486, -0.32586951, -0.553691418, -0.249476829,
-0.188461563, -0.426796416, -0.472315185, -0.345643157, -0.119995671, 0.131686267, 0.331709084, 0.47775179, 0.5570902, 0.511063738, 0.283642657, -0.0520106629, -0.169636932, 0.175903331,
0.0859366106, -0.13705379, -0.159136845, -0.0242729491, 0.138494246, 0.205089566, 0.151198988, 0.0811035993, 0.133096518, 0.320741731, 0.490161502, 0.500722579, 0.446548113, 0.552840178,
0.245612953, 0.0388401615, 0.136574529, 0.341735209, 0.435228192, 0.293830966, -0.0373807018, -0.29599579, -0.135018988, 0.389368969, 0.925371633, 1.11479459, 0.891260255, 0.499054503,
0.25, 0.15960546, 0.37676658, 0.670145422, 0.660949818, 0.250915254, 0.0378599588, 0.0899324416, 0.215051794, 0.291195377, 0.368499217, 0.479173096, 0.503614042, 0.294526808};
// Degree-3 reference, read by BSplineMatchesMapCoordinatesMirror. Both the plain and the A variant
// of the B-spline kernel must match it to within 1e-4. Rows and columns are output pixels, as in
// kRefBiLin.
const double kRefBSpline3[12][14] = {
0.266092339, 0.870873908, 0.825451852, 0.225610137, -0.562345345, -0.988483263, -0.797732642, -0.168983531, 0.501438719, 0.890969422, 0.926606145, 0.616255116, 0.0865221434, 0.407549402,
0.301651338, 0.607100711, 0.454883282, 0.0197583609, -0.481194419, -0.758799232, -0.631605322, -0.15476566, 0.432610772, 0.864734976, 0.992052311, 0.847453637, 0.307600124, 0.0661102467,
0.152959923, 0.156495186, 0.115338528, 0.0363489682, -0.100231359, -0.244014989, -0.275388133, -0.108240676, 0.227480815, 0.599290209, 0.840248459, 0.882567953, 0.675502195, 0.189904058,
-0.216589019, -0.265024956, -0.121868989, 0.135762785, 0.330825446, 0.362360284, 0.258974746, 0.138668439, 0.115109165, 0.223451673, 0.404766973, 0.544081552, 0.568253306, 0.378168127,
-0.570316775, -0.605645314, -0.354818169, 0.0947310243, 0.533689899, 0.798339781, 0.821761344, 0.641121381, 0.369132917, 0.1380343, 0.0325091319, 0.0559688106, 0.134919912, 0.190967802,
-0.780695904, -0.857398988, -0.622387355, -0.156532412, 0.386570395, 0.845020398, 1.10379661, 1.09672779, 0.833293877, 0.407679569, -0.023760309, -0.301778533, -0.335327621, -0.176528404,
-0.736682841, -0.960089084, -0.810172607, -0.454282114, 0.0437665987, 0.554837034, 0.968184439, 1.17995508, 1.09946021, 0.706833117, 0.116777318, -0.425223216, -0.625761076, -0.408174939,
-0.429529446, -0.805783196, -0.787157872, -0.550981443, -0.185552266, 0.236784997, 0.627371465, 0.90791121, 0.976855995, 0.740951757, 0.220768685, -0.357041133, -0.599084709, -0.271434029,
-0.236059115, -0.40910037, -0.528139454, -0.369620839, -0.125939536, 0.128606717, 0.337304896, 0.491104735, 0.575111864, 0.524772783, 0.281557743, -0.0597556973, -0.201495955, 0.225731455,
-0.241614848, -0.120051319, -0.161782431, -0.0343714214, 0.127811604, 0.202938464, 0.151662325, 0.0781823721, 0.132186201, 0.3232688, 0.48431921, 0.487193845, 0.428869744, 0.570509011,
-0.0227968958, 0.00398506722, 0.119811344, 0.359029984, 0.482478429, 0.319549413, -0.0784886519, -0.345232928, -0.17922921, 0.386531973, 0.997705429, 1.2094048, 0.927351213, 0.720095856,
0.426866469, 0.180291345, 0.401060533, 0.775663077, 0.685002011, 0.246800476, -0.117149346, -0.117138875, 0.16705192, 0.532276395, 0.838569382, 0.978993576, 0.754716597, 1.00406743};
// Degree-5 counterpart of the table above. The same loop checks it with the same tolerance, after
// the coefficient image has been rebuilt for degree 5.
const double kRefBSpline5[12][14] = {
0.266101479, 0.883487726, 0.814753021, 0.229526061, -0.563165208, -0.989007168, -0.797243441, -0.171689287, 0.505742171, 0.883671947, 0.934361557, 0.613894121, 0.0838459877, 0.397659848,
0.295334169, 0.614483689, 0.453907133, 0.0192344138, -0.47994507, -0.759406518, -0.630689234, -0.157105471, 0.435081375, 0.862859571, 0.986298745, 0.864410063, 0.296484777, 0.0612874864,
0.152454299, 0.155865171, 0.115999802, 0.0356454086, -0.100384427, -0.245127133, -0.275621033, -0.108362963, 0.227196782, 0.605576555, 0.832464502, 0.890711189, 0.679521989, 0.182969643,
-0.219377163, -0.262031212, -0.123938112, 0.136845529, 0.330745957, 0.362789427, 0.259552645, 0.138907005, 0.114710162, 0.223580093, 0.404681464, 0.538630322, 0.57619714, 0.374326993,
-0.579252795, -0.59890995, -0.357836281, 0.0952718406, 0.53425344, 0.797452736, 0.822729306, 0.640401641, 0.368776362, 0.139425087, 0.0310112586, 0.0571995694, 0.135158292, 0.191092514,
-0.789731075, -0.856209229, -0.619873441, -0.161537808, 0.389978556, 0.844510455, 1.10415538, 1.09919953, 0.832701306, 0.409105873, -0.0239508535, -0.304194053, -0.329589634, -0.185059224,
-0.732182875, -0.973014129, -0.797810909, -0.457541603, 0.0427933271, 0.556961381, 0.966501774, 1.17982416, 1.09820697, 0.705683658, 0.119748237, -0.432210054, -0.616095517, -0.421530693,
-0.419815815, -0.815404036, -0.793022513, -0.54747695, -0.191577907, 0.238523021, 0.628074423, 0.909346181, 0.980526984, 0.741507015, 0.223217561, -0.362860287, -0.590906967, -0.27049144,
-0.236400759, -0.404141134, -0.535569306, -0.360701451, -0.121735604, 0.128913422, 0.336592099, 0.488916882, 0.572318678, 0.521931008, 0.28459935, -0.0562898702, -0.208245594, 0.232729812,
-0.234192344, -0.116609428, -0.160480093, -0.039528487, 0.1202233, 0.201228261, 0.153056056, 0.0809319712, 0.1345174, 0.324665244, 0.479832384, 0.478419486, 0.42083638, 0.571443206,
-0.028138251, 0.00102877031, 0.113247526, 0.362823502, 0.4816472, 0.323504873, -0.0812185537, -0.346956464, -0.179408997, 0.384684049, 1.00416589, 1.21207958, 0.92837546, 0.717801841,
0.435542589, 0.17795152, 0.399029413, 0.78757488, 0.681770837, 0.247213916, -0.120055223, -0.121901071, 0.166080673, 0.532544098, 0.839760817, 0.989303256, 0.751960245, 1.00430443};

// Must equal H and W of the generating script, because the three tables are declared with these
// extents and RefImage sizes its matrices from them.
constexpr int kRefH = 12, kRefW = 14;

// Same expressions as src, dx and dy in the script, evaluated in double at integer row r and
// column c. RefImage writes them into its matrices, so changing any of them makes all three
// reference tables wrong.
double refSrc(int r, int c) { return std::sin(0.7 * c + 0.3) * std::cos(0.5 * r) + 0.05 * r * c / 10; }
double refDx(int r, int c) { return 1.3 * std::sin(0.4 * r + 0.2 * c); }
double refDy(int r, int c) { return 0.9 * std::cos(0.3 * c - 0.25 * r); }

// Calls a table entry for one code, preparing the coefficient image when the
// entry reads one.
int runEntry(int code, int rows, int cols, Mat &out, const Mat &src, float fill, float scale,
             const Mat &dx, const Mat &dy, Tom_Real **dx0 = nullptr, Tom_Real **dy0 = nullptr,
             fptrOut progress = nullptr) {
    // A null entry gives -100, which is kept apart from any status a kernel returns itself, so a
    // failing ASSERT_EQ(0, ...) shows whether the code had no kernel at all.
    const ImageSchemeEntry *e = FindDistKernel(code);
    if (!e) return -100;
    // Allocated at the source size on every call, even for entries that never read it; it lives
    // only for this call, so the kernel must finish with it before returning.
    Mat coeff(src.rows(), src.cols());
    Tom_Real **in = src.get();
    // Entries with a prepare step, such as the B-spline and linear-coefficient schemes, receive
    // the prepared coefficient image in place of the raw source. A preparation failure becomes
    // -200.
    if (e->prepare) {
        if (ImageSchemePrepare(code, src.rows(), src.cols(), coeff.get(), src.get()) != 0) return -200;
        in = coeff.get();
    }
    // The trailing kernel argument is the code's offset from extraBase. For example, code 22 maps
    // to Dist_SincFo2 with 2, and code 52 to Dist_BSpline with 2, as the dispatch test pins down.
    // Entries without a base get 0.
    const int extra = e->extraBase ? code - e->extraBase : 0;
    // Output rows and columns are passed apart from the source size, which lets DistorteSizes read
    // a larger source into a smaller grid.
    return e->function(rows, cols, out.get(), in, src.rows(), src.cols(), fill, scale, dx.get(),
                       dy.get(), dx0, dy0, progress, extra);
}

// Codes to exercise for every entry: the ends of its range and one inside.
std::vector<int> tableCodes() {
    // Each entry with a function contributes its first code, its last code when the range is wider
    // than one, and the midpoint only when at least one code lies strictly between them. A range
    // 22..40 gives 22, 31 and 40; a two-code range gives both ends without a duplicate midpoint.
    std::vector<int> codes;
    for (int k = 0; k < kImageSchemeCount; ++k) {
        const ImageSchemeEntry &e = kImageSchemeTable[k];
        // Entries without a function are skipped, so every code returned here has a kernel to run.
        if (!e.function) continue;
        codes.push_back(e.codeFirst);
        if (e.codeLast > e.codeFirst + 1) codes.push_back((e.codeFirst + e.codeLast) / 2);
        if (e.codeLast > e.codeFirst) codes.push_back(e.codeLast);
    }
    return codes;
}

// Test names look like "Dist_SincFo2_31". The numeric suffix keeps the three codes drawn from one
// entry distinct, as gtest requires.
std::string codeName(const testing::TestParamInfo<int> &info) {
    return std::string(FindDistKernel(info.param)->name) + "_" + std::to_string(info.param);
}

// Smooth, non-polynomial test image in [0, 1].
double smoothImage(int i, int j) {
    // The three terms span at most 0.5 ± 0.3 ± 0.1, i.e. [0.1, 0.9]. The image is neither constant
    // nor a low-degree polynomial, so an identity check really exercises the weights.
    return 0.5 + 0.3 * std::sin(0.37 * j + 0.2) * std::cos(0.29 * i - 0.4) + 0.1 * std::cos(0.11 * (i + 2 * j));
}

// Parameterised by a scheme code from tableCodes; every TEST_P below runs once per code.
class DistorteTable : public testing::TestWithParam<int> {};

// Single-precision B-splines of high degree lose digits in the prefilter
// (measured on this image: 2.3e-6 at degree 15, 7.3e-5 at degree 20).
double identityTolerance(int code) { return (code >= 65) ? 1e-4 : 1e-6; }

// dx and dy are left unfilled and act as the zero field. Every sample then falls on a pixel
// centre, where an interpolating or prefiltered kernel must return the pixel itself.
TEST_P(DistorteTable, ZeroDisplacementIsIdentity) {
    const int code = GetParam();
    const double tol = identityTolerance(code);
    const int H = 19, W = 23;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill(smoothImage);
    // Any scale, negative included, times a zero field is still zero. A kernel that let the fill
    // 0.7 or the scale sign leak into the result would fail here.
    for (float scale : {0.5f, -0.5f, 1.0f}) {
        ASSERT_EQ(0, runEntry(code, H, W, out, src, 0.7f, scale, dx, dy));
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j)
                ASSERT_NEAR(src[i][j], out[i][j], tol) << "code " << code << " at " << i << "," << j;
    }
}

// Checks the offset fields against the identity.
TEST_P(DistorteTable, OffsetFieldIsAddedUnscaled) {
    // dx0/dy0 = -scale*dx, -scale*dy cancel the scaled field: identity again.
    const int code = GetParam();
    const int H = 13, W = 17;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W), dx0(H, W), dy0(H, W);
    src.fill(smoothImage);
    dx.fill([](int i, int j) { return 0.75 * std::sin(0.3 * i + j); });
    dy.fill([](int i, int j) { return -0.5 * std::cos(0.2 * j - i); });
    // With scale 0.5 the sample column is j + 0.5*dx + dx0 = j. If a kernel also scaled dx0, it
    // would sample at j + 0.25*dx and miss the identity.
    dx0.fill([&](int i, int j) { return -0.5f * dx[i][j]; });
    dy0.fill([&](int i, int j) { return -0.5f * dy[i][j]; });
    ASSERT_EQ(0, runEntry(code, H, W, out, src, 0.0f, 0.5f, dx, dy, dx0.get(), dy0.get()));
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) ASSERT_NEAR(src[i][j], out[i][j], identityTolerance(code)) << i << "," << j;
}

// A bad displacement must give a defined value rather than garbage or a crash.
TEST_P(DistorteTable, NonFiniteOrHugeDisplacementTakesTheFill) {
    const int code = GetParam();
    const ImageSchemeEntry *e = FindDistKernel(code);
    const int H = 25, W = 25;  // the degree-20 window fits with one reflection
    const float fill = 0.3f;
    // Entries that read a prepared coefficient image give 0 for a rejected sample; the others give
    // the fill.
    const float expected = e->prepare ? 0.0f : fill;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill(smoothImage);
    // The last two are finite but far beyond the image, and beyond the range of an int, so they
    // test the size guard rather than the finiteness check.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3.0e9f, -1.0e30f};
    // dx is spoiled on the diagonal starting at (2,3) and dy one column to the right, starting at
    // (2,4). The two sets never share a pixel, so each failure message names which field caused
    // it.
    for (int k = 0; k < 5; ++k) dx[k + 2][k + 3] = bad[k];
    for (int k = 0; k < 5; ++k) dy[k + 2][k + 4] = bad[k];
    ASSERT_EQ(0, runEntry(code, H, W, out, src, fill, 1.0f, dx, dy));
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(expected, out[k + 2][k + 3]) << "dx " << bad[k];
        EXPECT_EQ(expected, out[k + 2][k + 4]) << "dy " << bad[k];
    }
    // Pixel (0,0) has zero displacement, so it must still equal the source within the identity
    // tolerance.
    EXPECT_NEAR(src[0][0], out[0][0], identityTolerance(code));  // untouched pixels stay exact
}

// Every sample lands about 500 columns right of an 8 x 10 image, so no kernel window touches a
// real pixel.
TEST_P(DistorteTable, FarOutsideGivesTheOutsideValue) {
    // Interpolating kernels: the fill; B-spline: 0 beyond one reflection;
    // shifted linear: the clamped edge coefficients continue the border.
    const int code = GetParam();
    const int H = 8, W = 10;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill([](int, int) { return 2.0; });
    dx.fill([](int, int) { return 500.0; });
    ASSERT_EQ(0, runEntry(code, H, W, out, src, -1.5f, 1.0f, dx, dy));
    // The three outcomes: code 10 continues the constant image at 2.0, the B-spline codes from 52
    // give 0, and every other code, the sinc families included, gives the fill -1.5.
    const float expected = code == 10 ? 2.0f : (code >= 52 ? 0.0f : -1.5f);
    for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) ASSERT_NEAR(expected, out[i][j], 1e-5);
}

// State shared by recordProgress and the tests that reset it before each run. The counters are
// atomic so that a callback made from a worker thread is still counted correctly and shows up in
// gBad.
std::atomic<int> gCalls{0};
std::atomic<int> gBad{0};
std::thread::id gCaller;
// A call counts as bad if any of the following holds: the code is not 1, the state pointer is not
// null, the value is outside [0, 1), or the call comes from a thread other than the one that
// started the kernel. A NaN value fails the negated range test, so it also counts as bad.
int recordProgress(Tom_Real value, int code, void *state) {
    ++gCalls;
    if (code != 1 || state != nullptr || !(value >= 0.0f && value < 1.0f) ||
        std::this_thread::get_id() != gCaller)
        ++gBad;
    return 1;  // ignored by the kernels
}

TEST_P(DistorteTable, ProgressOnlyFromTheCallingThread) {
    const int code = GetParam();
    // 21 rows and only 7 columns, so that a callback per row (21 calls) cannot be confused with a
    // single call.
    const int H = 21, W = 7;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill(smoothImage);
    gCalls = 0;
    gBad = 0;
    gCaller = std::this_thread::get_id();
    ASSERT_EQ(0, runEntry(code, H, W, out, src, 0.0f, 0.5f, dx, dy, nullptr, nullptr, recordProgress));
    EXPECT_EQ(0, gBad.load());
    const std::string name = FindDistKernel(code)->name;
    // Expected call counts by kernel name. The row-wise kernels report once per row.
    // Dist_BiCubicMatLab reports once before its loop and then again from rows done on the calling
    // thread, so only a lower bound holds. Every other kernel reports exactly once.
    if (name == "Dist_BiQuad" || name == "Dist_Sinc2" || name == "Dist_SincFo2")
        EXPECT_EQ(H, gCalls.load());  // one per row
    else if (name == "Dist_BiCubicMatLab")
        EXPECT_GE(gCalls.load(), 2);  // before the loop and rows of the calling thread
    else
        EXPECT_EQ(1, gCalls.load());
}

TEST_P(DistorteTable, EmptyOutputWritesNothing) {
    const int code = GetParam();
    Mat src(4, 4), out(4, 4), dx(4, 4), dy(4, 4);
    src.fill(smoothImage);
    // Filled with 9 so that any write into the output would show at (0,0).
    out.fill([](int, int) { return 9.0; });
    gCalls = 0;
    gBad = 0;
    gCaller = std::this_thread::get_id();
    // Zero rows and then zero columns; each call must succeed, write nothing and make no progress
    // call.
    EXPECT_EQ(0, runEntry(code, 0, 4, out, src, 0.0f, 1.0f, dx, dy, nullptr, nullptr, recordProgress));
    EXPECT_EQ(0, runEntry(code, 4, 0, out, src, 0.0f, 1.0f, dx, dy, nullptr, nullptr, recordProgress));
    EXPECT_EQ(9.0f, out[0][0]);
    EXPECT_EQ(0, gCalls.load());
}

// tableCodes is evaluated when the suite is instantiated, so adding a table entry adds its codes
// here without editing the test.
INSTANTIATE_TEST_SUITE_P(DistorteAllCodes, DistorteTable, testing::ValuesIn(tableCodes()), codeName);

// ------------------------------------------------------------ scheme table

TEST(DistorteDispatch, CodesWithoutKernel) {
    // Gaps inside and around the valid ranges, including 0, 3 and 4, which are valid schemes that
    // only move windows and so have no kernel.
    for (int code : {-5, -1, 0, 3, 4, 8, 9, 11, 15, 21, 51, 71, 100}) EXPECT_EQ(nullptr, FindDistKernel(code)) << code;
    // Each case gives the kernel name and the expected offset. From these, SincFo2 has base 20,
    // Sinc2 base 40 and BSpline base 50, since 22→2, 41→1 and 52→2.
    struct { int code; const char *name; int extra; } cases[] = {
        {1, "Dist_Quad4Simplessi", 0}, {2, "Dist_BiQuad", 0}, {5, "Dist_BiLin", 0},
        {6, "Dist_BiCubicMatLab", 0}, {7, "Dist_BiCubic", 0}, {10, "Dist_Linear", 0},
        {22, "Dist_SincFo2", 2}, {40, "Dist_SincFo2", 20}, {41, "Dist_Sinc2", 1},
        {50, "Dist_Sinc2", 10}, {52, "Dist_BSpline", 2}, {70, "Dist_BSpline", 20}};
    for (const auto &c : cases) {
        const ImageSchemeEntry *e = FindDistKernel(c.code);
        ASSERT_NE(nullptr, e) << c.code;
        EXPECT_STREQ(c.name, e->name);
        EXPECT_EQ(c.extra, e->extraBase ? c.code - e->extraBase : 0);
    }
}

// Every code from -2 to 75 against the image schemes a run accepts: 0..7, 10,
// 22..50, 52..70; 0, 3, 4 move (or keep) the windows instead of deforming,
// 3 and 4 by whole pixels; 10 and 52..70 read coefficient images.
TEST(DistorteDispatch, ImageSchemeTraits) {
    auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
    // Covers -2 through 75, so both ends of every range and the codes just outside them are
    // checked against all five predicates.
    for (int code = -2; code <= 75; ++code) {
        const bool valid = in(code, 0, 7) || code == 10 || in(code, 22, 50) || in(code, 52, 70);
        const bool shifts = code == 0 || code == 3 || code == 4;
        EXPECT_EQ(valid, ImageSchemeValid(code)) << code;
        EXPECT_EQ(shifts, ImageSchemeShiftsWindows(code)) << code;
        EXPECT_EQ(code == 3 || code == 4, ImageSchemeIntegerShift(code)) << code;
        EXPECT_EQ(code == 10 || in(code, 52, 70), ImageSchemeReadsCoeff(code)) << code;
        // A kernel exists exactly for the valid codes that deform the image, i.e. valid and not
        // window-shifting.
        EXPECT_EQ(valid && !shifts, FindDistKernel(code) != nullptr) << code;
    }
}

// Whole-pixel shifts of the two integer-shift kinds, halves and rounding of
// negative and half-way predictors included.
TEST(DistorteDispatch, IntegerWindowShifts) {
    // Fields of WindowShift, as the cases show: a and b shifts per axis, with u acting on x and v
    // on y.
    struct Case { ImageSchemeWindows kind; double pu, pv; WindowShift s; };
    const Case cases[] = {
        {kWindowsShiftHalves, 2.6, -2.6, {-1, 1, 1, -1}},   // halves 1.3 / -1.3
        {kWindowsShiftHalves, 3.0, -3.0, {-2, 1, 2, -1}},   // 1.5 -> 2, -1.5 -> -1
        {kWindowsShiftHalves, 0.9, -0.9, {0, 0, 0, 0}},
        {kWindowsShiftB, 2.6, -2.5, {0, 0, 3, -2}},
        {kWindowsShiftB, 0.49, -0.51, {0, 0, 0, -1}},
        {kWindowsFixed, 7.0, 7.0, {0, 0, 0, 0}},
        {kWindowsDeform, 7.0, 7.0, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const WindowShift s = ImageSchemeWindowShift(c.kind, c.pu, c.pv);
        EXPECT_EQ(c.s.ax, s.ax) << c.kind << " " << c.pu;
        EXPECT_EQ(c.s.ay, s.ay) << c.kind << " " << c.pv;
        EXPECT_EQ(c.s.bx, s.bx) << c.kind << " " << c.pu;
        EXPECT_EQ(c.s.by, s.by) << c.kind << " " << c.pv;
    }
}

// ------------------------------------------------------------ polynomials

// Each local kernel reproduces polynomials up to its order exactly (away from
// the fill): a smooth field warps the polynomial image onto the polynomial at
// the displaced positions.
struct PolyCase {
    // Scheme code, as passed to runEntry.
    int code;
    // Selects the terms of poly. 0 is a plane, 1 adds the bilinear xy term, 2 the squares and 3
    // the cubic terms.
    int degree;
    int margin;  // pixels left out at the border (fill, prefilter start-up)
};
// Used by gtest to print the parameter in failure messages.
void PrintTo(const PolyCase &c, std::ostream *os) {
  *os << "scheme " << c.code << " degree " << c.degree;
}
class DistortePoly : public testing::TestWithParam<PolyCase> {};

// Even degree 0 keeps the linear part 0.4 + 0.03x - 0.02y. So code 10 with degree 0 must reproduce
// a tilted plane, not only a constant.
double poly(int degree, double x, double y) {
    double v = 0.4 + 0.03 * x - 0.02 * y;
    if (degree >= 1) v += 0.001 * x * y;  // bilinear term
    if (degree >= 2) v += 0.0015 * x * x - 0.001 * y * y;
    if (degree >= 3) v += 2e-5 * x * x * x - 3e-5 * x * x * y + 1e-5 * y * y * y + 1e-5 * x * y * y;
    return v;
}

TEST_P(DistortePoly, ReproducesPolynomialsUnderASmoothWarp) {
    const PolyCase pc = GetParam();
    // A margin of 4 covers the largest displacement, about 1.04 columns and 0.76 rows at scale
    // 0.5, plus the cubic half-width. Code 10 uses 10, so that the coefficient prefilter has
    // settled.
    const int H = 30, W = 32, margin = pc.margin;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill([&](int i, int j) { return poly(pc.degree, j, i); });
    dx.fill([](int i, int j) { return 1.7 * std::sin(0.3 * i + 0.1 * j) + 0.37; });
    dy.fill([](int i, int j) { return -1.3 * std::cos(0.2 * i - 0.25 * j) - 0.21; });
    const float scale = 0.5f;
    ASSERT_EQ(0, runEntry(pc.code, H, W, out, src, 0.0f, scale, dx, dy));
    for (int i = margin; i < H - margin; ++i)
        for (int j = margin; j < W - margin; ++j) {
            // The offset is multiplied in float and only then widened, so the expected position
            // carries the same rounded product that a float computation of scale*dx gives.
            const double x = j + static_cast<double>(scale * dx[i][j]);
            const double y = i + static_cast<double>(scale * dy[i][j]);
            ASSERT_NEAR(poly(pc.degree, x, y), out[i][j], 2e-5) << i << "," << j;
        }
}

// Degrees chosen per kernel: quadratic for codes 1, 2 and 6, bilinear for BiLin, cubic for
// BiCubic, and a plane for the linear-coefficient scheme.
INSTANTIATE_TEST_SUITE_P(DistorteLocalKernels, DistortePoly,
                         testing::Values(PolyCase{1, 2, 4}, PolyCase{2, 2, 4}, PolyCase{5, 1, 4},
                                         PolyCase{6, 2, 4}, PolyCase{7, 3, 4}, PolyCase{10, 0, 10}),
                         [](const testing::TestParamInfo<PolyCase> &i) {
                             return std::string(FindDistKernel(i.param.code)->name);
                         });

// ------------------------------------------------------------ SciPy

struct RefImage {
    // Built fresh in every test, so the output of one test never feeds another.
    Mat src{kRefH, kRefW}, dx{kRefH, kRefW}, dy{kRefH, kRefW}, out{kRefH, kRefW};
    RefImage() {
        src.fill(refSrc);
        dx.fill(refDx);
        dy.fill(refDy);
    }
};

// Dist_BiLin is called directly rather than through runEntry, with the script's cval 0.25 as fill
// and a scale of 1. As a traced example, at (11,0) y ≈ 11.9 and x ≈ -1.24, so all four neighbours
// are outside and the table gives exactly 0.25.
TEST(DistorteScipy, BilinearMatchesMapCoordinatesOrder1) {
    RefImage f;
    ASSERT_EQ(0, Dist_BiLin(kRefH, kRefW, f.out.get(), f.src.get(), kRefH, kRefW, 0.25f, 1.0f, f.dx.get(),
                            f.dy.get(), nullptr, nullptr, nullptr));
    for (int i = 0; i < kRefH; ++i)
        for (int j = 0; j < kRefW; ++j) ASSERT_NEAR(kRefBiLin[i][j], f.out[i][j], 1e-5) << i << "," << j;
}

TEST(DistorteScipy, BSplineMatchesMapCoordinatesMirror) {
    RefImage f;
    Mat coeff(kRefH, kRefW);
    struct { int degree; const double (*ref)[kRefW]; } cases[] = {{3, kRefBSpline3}, {5, kRefBSpline5}};
    for (const auto &c : cases) {
        // The coefficient image for the current degree is computed once and shared by both
        // variants. Both kernels read coefficients, never the raw image.
        ASSERT_EQ(0, InitDist_BSpline(kRefH, kRefW, coeff.get(), f.src.get(), c.degree));
        for (int variant = 0; variant < 2; ++variant) {
            auto fn = variant ? Dist_BSplineA : Dist_BSpline;
            ASSERT_EQ(0, fn(kRefH, kRefW, f.out.get(), coeff.get(), kRefH, kRefW, 1.0f, f.dx.get(), f.dy.get(),
                            nullptr, nullptr, nullptr, c.degree));
            for (int i = 0; i < kRefH; ++i)
                for (int j = 0; j < kRefW; ++j)
                    ASSERT_NEAR(c.ref[i][j], f.out[i][j], 1e-4)
                        << "degree " << c.degree << " variant " << variant << " at " << i << "," << j;
        }
    }
}

TEST(DistorteScipy, InitDistRejectsBadInput) {
    Mat img(4, 5), coeff(4, 5);
    img.fill(smoothImage);
    // Degrees 1 and 21 lie just outside the range 2..20 that codes 52..70 use. They are rejected
    // with -2, distinct from the -1 returned for a null matrix.
    EXPECT_EQ(-2, InitDist_BSpline(4, 5, coeff.get(), img.get(), 1));
    EXPECT_EQ(-2, InitDist_BSpline(4, 5, coeff.get(), img.get(), 21));
    EXPECT_EQ(-1, InitDist_BSpline(4, 5, nullptr, img.get(), 3));
    EXPECT_EQ(-1, InitDist_Linear(4, 5, coeff.get(), nullptr));
}

// ------------------------------------------------------------ hand checks

TEST(DistorteHand, BilinearOnePixelShiftAndHandValue) {
    const int H = 5, W = 6;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    // 10i + j^2 is quadratic in the column, so a bilinear result equals the source only where the
    // sample lands on a whole column.
    src.fill([](int i, int j) { return 10 * i + j * j; });
    dx.fill([](int, int) { return 2.0; });
    // A displacement of 2 at scale 0.5 is an exact one-column shift, so each output pixel is
    // copied from its right-hand neighbour. The last column reads column W, which is outside, with
    // weight 1 and so gives the fill -3. dy stays at its initial zero.
    ASSERT_EQ(0, Dist_BiLin(H, W, out.get(), src.get(), H, W, -3.0f, 0.5f, dx.get(), dy.get(), nullptr, nullptr, nullptr));
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j + 1 < W; ++j) EXPECT_EQ(src[i][j + 1], out[i][j]);
        EXPECT_EQ(-3.0f, out[i][W - 1]);
    }
    // Position (row 1.25, column 2.5) by hand: rows 1, 2 and columns 2, 3 of
    // 10i + j^2: (1-.25)*((14+19)/2) + .25*((24+29)/2) = 12.375 + 6.625.
    dx.fill([](int, int) { return 0.5; });
    // From here on scale is 1, so every pixel samples 0.5 column and 0.25 row away from itself.
    dy.fill([](int, int) { return 0.25; });
    ASSERT_EQ(0, Dist_BiLin(H, W, out.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr));
    EXPECT_FLOAT_EQ(19.0f, out[1][2]);
    // Last row and column: half of the 2x2 neighbourhood is the fill 0.
    // (row 4.25, column 5.5): only v(4, 5) = 65 is inside, weight 0.5 * 0.75.
    EXPECT_FLOAT_EQ(24.375f, out[4][5]);
}

TEST(DistorteHand, QuadraticNearestRuleAtHalves) {
    // Ones with fill 0: at column 0 the weights that fall outside reveal the
    // centre the rule picked.
    const int H = 3, W = 6;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill([](int, int) { return 1.0; });
    struct { float d; int col; float expected; } cases[] = {
        {-0.5f, 0, 0.625f},   // whole part 0: centre on column 0, column -1 outside
        {-1.5f, 1, 0.375f},   // whole part -2: centre on column -1
        {0.5f, W - 2, 1.125f} // whole part 1: centre on the last column
    };
    // Each expected value is the sum of the in-image weights among 0.375, 0.75 and -0.125, the
    // three-point quadratic weights half a pixel from the centre. 1.125 is above 1 because the
    // dropped weight is the negative one.
    for (const auto &c : cases) {
        dx.fill([&](int, int) { return c.d; });
        ASSERT_EQ(0, Dist_BiQuad(H, W, out.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr));
        EXPECT_FLOAT_EQ(c.expected, out[1][c.col]) << c.d;
    }
}

TEST(DistorteHand, BiCubicWholeNegativeShift) {
    const int H = 6, W = 7;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill(smoothImage);
    dx.fill([](int, int) { return -1.0; });
    // A whole shift of -1 puts every sample on the pixel to the left. A cubic kernel then
    // reproduces it up to rounding, and column 0 samples column -1, which gives the fill 7.5.
    ASSERT_EQ(0, Dist_BiCubic(H, W, out.get(), src.get(), H, W, 7.5f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr));
    for (int i = 0; i < H; ++i) {
        EXPECT_FLOAT_EQ(7.5f, out[i][0]);
        for (int j = 1; j < W; ++j) EXPECT_NEAR(src[i][j - 1], out[i][j], 1e-6);
    }
}

// ------------------------------------------------------------ sinc

// Direct normalised sinc sum in double on 2n taps.
double sincOracle(const Mat &src, double fill, int n, double y, double x) {
    // r and c are the floor of the position; the taps run from 1-n to n around them, so n = 1 uses
    // only r and r+1.
    const long r = static_cast<long>(std::floor(y)), c = static_cast<long>(std::floor(x));
    // The 1e-12 cut replaces 0/0 at a tap that lies exactly on the position with the limit 1.
    auto sinc = [](double t) { return std::fabs(t) < 1e-12 ? 1.0 : std::sin(M_PI * t) / (M_PI * t); };
    double num = 0, den = 0;
    for (int a = 1 - n; a <= n; ++a)
        for (int b = 1 - n; b <= n; ++b) {
            const double w = sinc(a - (y - r)) * sinc(b - (x - c));
            const long rr = r + a, cc = c + b;
            // Taps outside the image contribute the fill with their full weight, as in the
            // kernel's own rule.
            const double v = (rr >= 0 && rr < src.rows() && cc >= 0 && cc < src.cols()) ? src[rr][cc] : fill;
            num += w * v;
            den += w;
        }
    // Dividing by the sum of weights normalises the truncated sinc, so a constant image gives back
    // that constant for every n.
    return num / den;
}

TEST(DistorteSinc, MatchesDirectSincSum) {
    const int H = 16, W = 18;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill(smoothImage);
    dx.fill([](int i, int j) { return 1.6 * std::sin(0.5 * i + 0.3 * j); });
    dy.fill([](int i, int j) { return -1.1 * std::cos(0.4 * j - 0.2 * i); });
    // Displacements up to 1.6 columns push border windows over the edge, so the fill 0.2 is also
    // compared against the oracle. n = 10 is the upper end of the Sinc2 range.
    for (int n : {1, 2, 4, 10}) {
        ASSERT_EQ(0, Dist_Sinc2(H, W, out.get(), src.get(), H, W, 0.2f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr, n));
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j)
                ASSERT_NEAR(sincOracle(src, 0.2, n, i + static_cast<double>(dy[i][j]), j + static_cast<double>(dx[i][j])),
                            out[i][j], 1e-4)
                    << "n " << n << " at " << i << "," << j;
    }
}

// ------------------------------------------------------------ Fourier patch

// Patterns with frequencies below N/2 per axis are reproduced exactly by the
// Fourier interpolation of any N x N patch that lies inside the image.
TEST(DistorteFourierPatch, ReproducesBandLimitedPatterns) {
    const int H = 48, W = 50;
    for (int N : {2, 3, 4, 5, 6, 8, 11, 20}) {
        // N = 2 leaves m = 0 and only the constant. N = 3 allows frequency 1, N = 8 frequency 3
        // and N = 20 frequency 9.
        const int m = (N - 1) / 2;  // highest frequency strictly below N/2
        const double k = 2 * M_PI / N;
        // Three terms: frequency 1 along x, frequency m along y, and a diagonal frequency-1 term,
        // so both axes and their mix are tested at once.
        auto f = [&](double y, double x) {
            return 1.0 + (m >= 1 ? 0.5 * std::cos(k * x + 0.3) + 0.3 * std::sin(k * m * y + 0.7) +
                                       0.2 * std::cos(k * (x - y))
                                 : 0.0);
        };
        Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
        src.fill([&](int i, int j) { return f(i, j); });
        dx.fill([](int i, int j) { return 1.4 * std::sin(0.3 * i + 0.2 * j); });
        dy.fill([](int i, int j) { return 0.8 * std::cos(0.25 * j - 0.3 * i) - 0.5; });
        ASSERT_EQ(0, Dist_SincFo2(H, W, out.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr,
                                  nullptr, N));
        // N + 3 keeps every patch, moved by up to 1.4 columns and 1.3 rows, clear of the fill.
        const int margin = N + 3;
        for (int i = margin; i < H - margin; ++i)
            for (int j = margin; j < W - margin; ++j)
                ASSERT_NEAR(f(i + static_cast<double>(dy[i][j]), j + static_cast<double>(dx[i][j])), out[i][j], 1e-4)
                    << "N " << N << " at " << i << "," << j;
    }
}

TEST(DistorteFourierPatch, OddPatchCentresOnTheNearestPixel) {
    // N = 3 at a displacement of +0.4 column: the patch is columns j-1..j+1.
    // At the last column it reaches the fill once; at +0.6 it is centred on
    // the next column and reaches it with a whole column more.
    // A patch that reaches the fill 0 no longer returns the constant 1, so
    // the value at the border columns shows where the patch was centred.
    const int H = 7, W = 9;
    Mat src(H, W), out(H, W), dx(H, W), dy(H, W);
    src.fill([](int, int) { return 1.0; });
    struct { float d; int col; bool inside; } cases[] = {
        {0.4f, W - 2, true},    // nearest pixel W-2: columns W-3..W-1
        {0.6f, W - 2, false},   // nearest pixel W-1: reaches column W
        {-0.4f, 1, true},       // nearest pixel 1: columns 0..2
        {-0.6f, 1, false},      // nearest pixel 0: reaches column -1
        {-0.5f, 1, true},       // -0.5 rounds to 0
    };
    // Row 3 is the middle row of seven, so the row direction stays inside for N = 3 and only the
    // columns decide the outcome.
    for (const auto &c : cases) {
        dx.fill([&](int, int) { return c.d; });
        ASSERT_EQ(0, Dist_SincFo2(H, W, out.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr, 3));
        if (c.inside)
            EXPECT_NEAR(1.0, out[3][c.col], 1e-6) << c.d;
        else
            EXPECT_GT(std::fabs(out[3][c.col] - 1.0), 1e-3) << c.d;
    }
}

TEST(DistorteFourierPatch, BadPatchSizeFailsAndFills) {
    Mat src(4, 4), out(4, 4), dx(4, 4), dy(4, 4);
    src.fill(smoothImage);
    // 1 and 21 lie just outside the patch sizes 2..20 that codes 22..40 give.
    for (int N : {1, 21}) {
        EXPECT_EQ(-1, Dist_SincFo2(4, 4, out.get(), src.get(), 4, 4, 0.5f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr, N));
        // Pixel (2,3) is a sample point: a rejected size must still leave the output at the fill,
        // not at stale memory.
        EXPECT_EQ(0.5f, out[2][3]);
    }
}

TEST(DistorteFourierPatch, ConcurrentCallsAgree) {
    // Plans are made under the planning lock; every thread has its own.
    const int H = 12, W = 12;
    Mat src(H, W), dx(H, W), dy(H, W), ref(H, W);
    src.fill(smoothImage);
    dx.fill([](int i, int j) { return 0.3 * std::sin(i + 0.5 * j); });
    // A reference computed on this thread before any worker starts. The workers then compare with
    // exact equality, so any shared or racing plan would show up as a differing bit.
    ASSERT_EQ(0, Dist_SincFo2(H, W, ref.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr, 7));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Four threads, three repetitions each, each with its own output matrix; mismatches counts
    // differing pixels over all runs.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            Mat out(H, W);
            for (int rep = 0; rep < 3; ++rep) {
                Dist_SincFo2(H, W, out.get(), src.get(), H, W, 0.0f, 1.0f, dx.get(), dy.get(), nullptr, nullptr, nullptr, 7);
                for (int i = 0; i < H; ++i)
                    for (int j = 0; j < W; ++j)
                        if (out[i][j] != ref[i][j]) ++mismatches;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, mismatches.load());
}

// ------------------------------------------------------------ sizes

TEST(DistorteSizes, SourceOfAnotherSizeAndPaddedFields) {
    // Rectification reads a larger camera image into a smaller grid; the
    // displacement fields may be padded FFT matrices.
    const int H = 6, W = 5, inH = 11, inW = 13;
    // The third argument marks the displacement matrices as padded, per the comment above.
    Mat src(inH, inW), out(H, W), dx(H, W, true), dy(H, W, true);
    src.fill([](int i, int j) { return 3.0 * i - 2.0 * j; });
    dx.fill([](int, int) { return 4.5; });
    dy.fill([](int, int) { return 2.25; });
    // The largest sample point, row 7.25 and column 8.5, leaves a cubic window within the 11 x 13
    // source. The fill never enters, and each kernel must reproduce the plane exactly.
    for (int code : {1, 2, 5, 6, 7}) {
        ASSERT_EQ(0, runEntry(code, H, W, out, src, 0.0f, 1.0f, dx, dy));
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j) ASSERT_NEAR(3.0 * (i + 2.25) - 2.0 * (j + 4.5), out[i][j], 1e-4) << code;
    }
}

}  // namespace
