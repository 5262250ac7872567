// FFT line interpolation and low-pass filters. Oracles, all in double
// precision inside the test: the trigonometric interpolant of the detrended
// line evaluated by direct summation (Interp1D_Lin), the cubic bridge solved
// as a 4x4 linear system plus the direct trigonometric sum (Interp1D_Prol),
// and a hand-written DFT with the bin weights applied (Filter1D).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/FFT3Tomo_interp.h"

namespace {

using Line = std::vector<double>;
using cd = std::complex<double>;
const double kPi = 3.14159265358979323846;

Line RandomLine(int n, unsigned seed, double lo = -1.0, double hi = 1.0)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    // Each value is rounded to float before it is stored, so the double-precision oracles see
    // exactly the samples the kernels receive.
    Line l(n);
    for (auto &v : l)
        v = static_cast<float>(d(gen));
    return l;
}

// Direct O(n^2) forward DFT using the e^(-2πi·k·i/n) sign and no scaling; TrigEval and the inverse
// loop in FilterOracle divide by n.
std::vector<cd> Dft(const Line &x)
{
    const int n = static_cast<int>(x.size());
    std::vector<cd> X(n);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < n; ++i)
            X[k] += x[i] * std::polar(1.0, -2.0 * kPi * k * i / n);
    return X;
}

// Band-limited periodic interpolant through bins 0..kMax of x, at position t.
double TrigEval(const std::vector<cd> &X, int n, int kMax, double t)
{
    // A real line's bins k and n-k are conjugates, so together they add 2·Re(X[k]·e^(2πikt/n)).
    // Only bins 0..kMax are read. The callers keep kMax below n/2, so an even line's Nyquist bin
    // is never doubled.
    double v = X[0].real();
    for (int k = 1; k <= kMax; ++k)
        v += 2.0 * (X[k] * std::polar(1.0, 2.0 * kPi * k * t / n)).real();
    return v / n;
}

// One interpolator or filter instance; destroyed in any case.
struct LineInst {
    // Filled by the create call (mode 0) and reset to null by the destroy call (mode -1).
    Tom_Real *in = nullptr, *out = nullptr;
    fftwf_plan fw = nullptr, inv = nullptr;
};

using InterpFn = int (*)(Tom_Real **, Tom_Real **, int, int, int, int, int, int, fftwf_plan *,
                         fftwf_plan *);

// Runs create, one run, destroy; returns the first `len` output values.
Line Interpolate(InterpFn f, const Line &x, int step, int flag, int lead, int trail, int &created)
{
    const int n = static_cast<int>(x.size());
    LineInst li;
    // The eighth argument selects the mode: 0 creates and returns the output length, or a negative
    // value on bad sizes; 1 runs; -1 destroys. The checks below require destroy to null all four
    // pointers.
    created = f(&li.in, &li.out, n, step, flag, lead, trail, 0, &li.fw, &li.inv);
    if (created < 0)
        return {};
    for (int i = 0; i < n; ++i)
        li.in[i] = static_cast<Tom_Real>(x[i]);
    EXPECT_EQ(f(&li.in, &li.out, n, step, flag, lead, trail, 1, &li.fw, &li.inv), 0);
    // Only the `created` values reported at create are copied.
    Line out(li.out, li.out + created);
    EXPECT_EQ(f(&li.in, &li.out, n, step, flag, lead, trail, -1, &li.fw, &li.inv), 0);
    EXPECT_EQ(li.in, nullptr);
    EXPECT_EQ(li.out, nullptr);
    EXPECT_EQ(li.fw, nullptr);
    EXPECT_EQ(li.inv, nullptr);
    return out;
}

// Expected output of either interpolator from the value of the interpolated
// line at input position t.
template <typename F>
Line ExpectedLine(const Line &x, int step, int flag, int lead, int trail, F lineAt)
{
    const int n = static_cast<int>(x.size());
    // Any positive flag acts as 1, which shifts every sample half a step; zero or negative flags
    // act as 0.
    const int F_ = flag <= 0 ? 0 : 1;
    Line e;
    for (int i = 0; i < lead; ++i)
        e.push_back(x[0]);
    // Example for n=5, step 4. With flag 0, j=0..16 gives 17 points at t=0, 0.25, ..., 4. With
    // flag 1, j=0..15 gives 16 points at t=0.125, ..., 3.875. Adding lead 2 and trail 3 gives 22
    // and 21.
    for (int j = 0; j <= step * (n - 1) - F_; ++j)
        e.push_back(lineAt((j + 0.5 * F_) / step));
    for (int i = 0; i < trail; ++i)
        e.push_back(x[n - 1]);
    return e;
}

// Oracle of Interp1D_Lin for odd n (all bins of the detrended line kept).
Line LinOracle(const Line &x, int step, int flag, int lead, int trail)
{
    const int n = static_cast<int>(x.size());
    // ext extrapolates one sample past the end. The ramp runs from x[0] at i=0 to ext at i=n, so
    // it removes the jump between the last sample and the periodic repeat. For 1,3,5,7,9, ext=11,
    // the ramp is 1+2i and d is all zero.
    const double first = x[0], ext = 2 * x[n - 1] - x[n - 2];
    Line d(n);
    for (int i = 0; i < n; ++i)
        d[i] = x[i] - (first + (ext - first) * i / n);
    const auto X = Dft(d);
    return ExpectedLine(x, step, flag, lead, trail, [&](double t) {
        // For odd n, (n+1)/2-1 = (n-1)/2 keeps every non-DC bin pair; for n=5 that is bins 1 and
        // 2. The ramp is added back at the same position t.
        return TrigEval(X, n, (n + 1) / 2 - 1, t) + first + (ext - first) * t / n;
    });
}

// Cubic through (-1, beforeLast), (0, last), (m, first), (m+1, second).
Line ProlExtension(const Line &x, int L)
{
    const int n = static_cast<int>(x.size());
    // m is the gap between the last sample (placed at 0) and the repeated first sample (at m). The
    // bridge fills w=1..m-1, so the line grows to exactly L. For n=5, L=8: m=4, adding 3 values.
    const double m = L - n + 1;
    const double ws[4] = {-1, 0, m, m + 1};
    const double vs[4] = {x[n - 2], x[n - 1], x[0], x[1]};
    // Augmented Vandermonde system: row r is [1, w, w^2, w^3 | value] for the four anchor points.
    double M[4][5];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            M[r][c] = std::pow(ws[r], c);
        M[r][4] = vs[r];
    }
    for (int c = 0; c < 4; ++c) {  // Gauss-Jordan with partial pivoting
        int piv = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(M[r][c]) > std::fabs(M[piv][c]))
                piv = r;
        for (int k = 0; k < 5; ++k)
            std::swap(M[c][k], M[piv][k]);
        // Column c is eliminated from every other row, leaving a diagonal matrix; coefficient c is
        // then M[c][4]/M[c][c], as used below.
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                const double f = M[r][c] / M[c][c];
                for (int k = 0; k < 5; ++k)
                    M[r][k] -= f * M[c][k];
            }
    }
    Line e = x;
    // Only interior gap points are appended; w=0 and w=m are the existing samples.
    for (int w = 1; w < m; ++w) {
        double v = 0;
        for (int c = 0; c < 4; ++c)
            v += M[c][4] / M[c][c] * std::pow(double(w), c);
        e.push_back(v);
    }
    return e;
}

// Reference filter: detrend, DFT, weight the bins, inverse DFT, restore.
Line FilterOracle(const Line &x, double cut, double steep)
{
    const int n = static_cast<int>(x.size());
    // One sample has no x[n-2] to extrapolate from, so it passes unchanged.
    if (n == 1)
        return x;
    const double x0 = x[0], ext = 2 * x[n - 1] - x[n - 2];
    Line d(n);
    for (int i = 0; i < n; ++i)
        d[i] = x[i] - x0 - (ext - x0) * i / n;
    auto X = Dft(d);
    // u is the highest bin kept at full weight; n/2 keeps all.
    int u = n / 2;
    // Only a positive cut with n/cut below n/2 lowers u. A cut of 2 or less, zero, negative or NaN
    // (the comparison is false) keeps every bin. A tiny cut like 1e-30 also fails the test, so the
    // huge quotient is never cast to int. Example: n=64, cut 16 gives u=4; cut 100 gives u=0, the
    // mean only.
    if (cut > 0 && n / cut < n / 2)
        u = static_cast<int>(n / cut);
    for (int k = 1; k <= n / 2; ++k) {
        double w = 1.0;
        if (k > u) {
            // `!(steep >= 0)` sends both negative and NaN steepness to zero weight. Zero steepness
            // gives exp(0)=1, passing all bins. Example: n=64, cut 8, steep 1.5: u=8, and k=16
            // gives w=exp(-2.25/3)≈0.47.
            if (u == 0 || !(steep >= 0))
                w = 0.0;
            else
                w = std::exp(-std::pow((k - u) * steep / u, 2) / 3.0);
        }
        X[k] *= w;
        // For even n, bin n/2 is its own mirror and must be weighted only once.
        if (n - k != k)
            X[n - k] *= w;  // mirror bin of the real line
    }
    Line y(n);
    for (int i = 0; i < n; ++i) {
        cd acc = 0;
        for (int k = 0; k < n; ++k)
            acc += X[k] * std::polar(1.0, 2.0 * kPi * k * i / n);
        // Inverse DFT with 1/n scaling; the real part is taken and the same ramp restored.
        y[i] = acc.real() / n + x0 + (ext - x0) * i / n;
    }
    return y;
}

Line RunFilter(const Line &x, float cut, float steep)
{
    const int n = static_cast<int>(x.size());
    LineInst li;
    // The fourth argument is the mode here: 0 create, 1 run, -1 destroy.
    EXPECT_EQ(Filter1D(&li.in, &li.out, n, 0, &li.fw, &li.inv, cut, steep), 0);
    for (int i = 0; i < n; ++i)
        li.in[i] = static_cast<Tom_Real>(x[i]);
    EXPECT_EQ(Filter1D(&li.in, &li.out, n, 1, &li.fw, &li.inv, cut, steep), 0);
    // The run must leave the input buffer exactly as written.
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(li.in[i], static_cast<Tom_Real>(x[i])) << "input modified at " << i;
    Line y(li.out, li.out + n);
    EXPECT_EQ(Filter1D(&li.in, &li.out, n, -1, &li.fw, &li.inv, cut, steep), 0);
    return y;
}

// A failed ASSERT returns only from this helper; the calling test still continues.
void ExpectLinesNear(const Line &got, const Line &want, double tol)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << "at " << i;
        ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
    }
}

}  // namespace

// ------------------------------------------------------------ Interp1D_Lin

struct FlagCase {
    int flag;
    // Output length the create call must report.
    int expectedUseful;
    double firstInterp;  // first interpolated value
};
// Names the test instance and failure output by its flag only.
void PrintTo(const FlagCase &c, std::ostream *os) { *os << "flag " << c.flag; }

class FFT3TomoInterpLinFlag : public ::testing::TestWithParam<FlagCase> {};

// A straight line is reproduced exactly (hand-computed): 1,3,5,7,9 with step
// 4, lead 2, trail 3.
TEST_P(FFT3TomoInterpLinFlag, StraightLineWorkedExample)
{
    const FlagCase c = GetParam();
    int created = 0;
    // Worked example: slope 2 per sample, so with step 4 each output point rises by 0.5. With flag
    // 1 the first point is at t=0.125, giving 1.25.
    const Line out = Interpolate(Interp1D_Lin, {1, 3, 5, 7, 9}, 4, c.flag, 2, 3, created);
    ASSERT_EQ(created, c.expectedUseful);
    // The two lead values repeat x[0].
    Line want = {1, 1};
    const int count = c.expectedUseful - 5;  // 17 without the shift, 16 with it
    for (int j = 0; j < count; ++j)
        want.push_back(c.firstInterp + 0.5 * j);
    // The three trail values repeat x[4].
    want.insert(want.end(), {9, 9, 9});
    ExpectLinesNear(out, want, 2e-5);
}

// Flags above 1 act as 1, negative ones as 0.
INSTANTIATE_TEST_SUITE_P(Flags, FFT3TomoInterpLinFlag,
                         ::testing::Values(FlagCase{0, 22, 1.0}, FlagCase{1, 21, 1.25},
                                           FlagCase{5, 21, 1.25}, FlagCase{-3, 22, 1.0}));

TEST(FFT3TomoInterpLin, OddLineMatchesTrigonometricInterpolant)
{
    struct Case {
        int n, step, flag, lead, trail;
    } cases[] = {{5, 4, 0, 2, 3}, {9, 3, 1, 0, 0}, {15, 8, 0, 1, 7}, {7, 2, 1, 3, 0}, {3, 5, 1, 0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " step=" << c.step << " flag=" << c.flag);
        // Seed depends on n, so each case gets its own reproducible line.
        const Line x = RandomLine(c.n, 400 + c.n);
        int created = 0;
        const Line out = Interpolate(Interp1D_Lin, x, c.step, c.flag, c.lead, c.trail, created);
        // For {15,8,0,1,7} this gives 1+7+8·14+1-0 = 121.
        ASSERT_EQ(created, c.lead + c.trail + c.step * (c.n - 1) + 1 - c.flag);
        ExpectLinesNear(out, LinOracle(x, c.step, c.flag, c.lead, c.trail), 2e-5);
        if (c.flag == 0) {  // the interpolant passes through the samples
            // With flag 0, output index lead+k·step sits at t=k, an original sample.
            for (int k = 0; k < c.n; ++k)
                EXPECT_NEAR(out[c.lead + k * c.step], x[k], 2e-5);
        }
    }
}

// ------------------------------------------------------------ Interp1D_Prol

TEST(FFT3TomoInterpProl, ForwardLengthTable)
{
    // Each pair in this table is the smallest power of two that is at least 1.5·n. For example, 6
    // needs 9, so the result is 16; 5 needs 7.5, so the result is 8.
    const int cases[][2] = {{1, 2}, {2, 4}, {4, 8}, {5, 8}, {6, 16}, {8, 16}, {10, 16}, {11, 32}, {20, 32}, {40, 64}};
    for (const auto &c : cases)
        EXPECT_EQ(Interp1D_ProlLength(c[0]), c[1]) << "n=" << c[0];
    // n=0 has no valid length.
    EXPECT_EQ(Interp1D_ProlLength(0), -1);
}

TEST(FFT3TomoInterpProl, MatchesBridgeAndTrigonometricInterpolant)
{
    struct Case {
        int n, step, flag, lead, trail;
    } cases[] = {{5, 4, 0, 2, 3}, {10, 3, 1, 0, 0}, {11, 8, 0, 1, 7}, {7, 2, 1, 3, 0}, {2, 4, 0, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "n=" << c.n << " step=" << c.step << " flag=" << c.flag);
        Line x(c.n);
        for (int i = 0; i < c.n; ++i)  // smooth, with different ends
            x[i] = static_cast<float>(1.0 + 0.3 * i + std::sin(0.9 * i));
        const int L = Interp1D_ProlLength(c.n);
        // The bridged line starts with x itself, so positions t index the same samples.
        const Line ext = ProlExtension(x, L);
        const auto X = Dft(ext);
        int created = 0;
        const Line out = Interpolate(Interp1D_Prol, x, c.step, c.flag, c.lead, c.trail, created);
        ASSERT_EQ(created, c.lead + c.trail + c.step * (c.n - 1) + 1 - c.flag);
        // Bins up to L/2-1 of the L-point periodic extension; the Nyquist bin is left out.
        const Line want = ExpectedLine(x, c.step, c.flag, c.lead, c.trail,
                                       [&](double t) { return TrigEval(X, L, L / 2 - 1, t); });
        ExpectLinesNear(out, want, 5e-5);
    }
}

TEST(FFT3TomoInterpProl, ConstantLineStaysConstant)
{
    for (int n : {2, 5, 11}) {
        int created = 0;
        // A constant line has a constant bridge and only a DC bin, so every value, lead and trail
        // included, stays 4.25.
        const Line out = Interpolate(Interp1D_Prol, Line(n, 4.25), 3, 1, 2, 2, created);
        ASSERT_GT(created, 0);
        ExpectLinesNear(out, Line(created, 4.25), 1e-5);
    }
}

// ------------------------------------------------------------ line routine edges

TEST(FFT3TomoLineRoutines, RunWithoutCreateUnknownModeAndSizeMismatch)
{
    const InterpFn fns[] = {Interp1D_Lin, Interp1D_Prol};
    for (InterpFn f : fns) {
        LineInst li;
        // No create yet: nothing happens.
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, 0, 0, 1, &li.fw, &li.inv), 0);
        EXPECT_EQ(li.out, nullptr);
        // Mode 7 is unknown: the call returns 0 and allocates nothing.
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, 0, 0, 7, &li.fw, &li.inv), 0);
        EXPECT_EQ(li.in, nullptr);
        // Invalid create sizes: n=0, step 0 and a negative lead each fail with -1 and leave the
        // pointers null.
        EXPECT_EQ(f(&li.in, &li.out, 0, 2, 0, 0, 0, 0, &li.fw, &li.inv), -1);
        EXPECT_EQ(f(&li.in, &li.out, 5, 0, 0, 0, 0, 0, &li.fw, &li.inv), -1);
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, -1, 0, 0, &li.fw, &li.inv), -1);
        EXPECT_EQ(li.in, nullptr);
        ASSERT_GT(f(&li.in, &li.out, 5, 2, 0, 1, 1, 0, &li.fw, &li.inv), 0);
        for (int i = 0; i < 5; ++i)
            li.in[i] = 1.0f;
        // Sentinel shows whether a later call writes output.
        li.out[0] = -99.0f;
        // A run with other sizes than its create would overrun the buffers.
        EXPECT_EQ(f(&li.in, &li.out, 9, 2, 0, 1, 1, 1, &li.fw, &li.inv), -1);
        // An unknown mode after create still does nothing.
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, 1, 1, 7, &li.fw, &li.inv), 0);
        EXPECT_EQ(li.out[0], -99.0f);
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, 1, 1, -1, &li.fw, &li.inv), 0);
        EXPECT_EQ(f(&li.in, &li.out, 5, 2, 0, 1, 1, -1, &li.fw, &li.inv), 0);  // twice: harmless
    }
    LineInst li;
    // The filter follows the same pattern: run before create and an unknown mode return 0 and
    // allocate nothing.
    EXPECT_EQ(Filter1D(&li.in, &li.out, 8, 1, &li.fw, &li.inv, 4.0f, 1.0f), 0);
    EXPECT_EQ(Filter1D(&li.in, &li.out, 8, 7, &li.fw, &li.inv, 4.0f, 1.0f), 0);
    EXPECT_EQ(li.in, nullptr);
    EXPECT_EQ(Filter1D(&li.in, &li.out, 0, 0, &li.fw, &li.inv, 4.0f, 1.0f), -1);
    ASSERT_EQ(Filter1D(&li.in, &li.out, 8, 0, &li.fw, &li.inv, 4.0f, 1.0f), 0);
    // Running with a length other than the created 8 is refused.
    EXPECT_EQ(Filter1D(&li.in, &li.out, 16, 1, &li.fw, &li.inv, 4.0f, 1.0f), -1);
    EXPECT_EQ(Filter1D(&li.in, &li.out, 8, -1, &li.fw, &li.inv, 4.0f, 1.0f), 0);
}

TEST(FFT3TomoLineRoutines, OneSampleLinesAreConstant)
{
    for (InterpFn f : {Interp1D_Lin, Interp1D_Prol}) {
        int created = 0;
        // Created length is 2+3+4·0+1 = 6; every value must equal the single sample exactly.
        const Line out = Interpolate(f, {3.5}, 4, 0, 2, 3, created);
        ASSERT_EQ(created, 6);
        ExpectLinesNear(out, Line(6, 3.5), 0.0);
    }
    // One-sample filter input is returned bit for bit.
    ExpectLinesNear(RunFilter({-2.0}, 4.0f, 1.0f), {-2.0}, 0.0);
}

// ------------------------------------------------------------ Filter1D

struct FilterCase {
    const char *what;
    int n;
    float cut, steep;
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.what; }

class FFT3TomoFilter1D : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FFT3TomoFilter1D, MatchesWeightedDft)
{
    const FilterCase c = GetParam();
    // Values lie in 0..3, plus a small ramp, so the ends differ.
    Line x = RandomLine(c.n, 500 + c.n, 0.0, 3.0);
    for (int i = 0; i < c.n; ++i)
        x[i] = static_cast<float>(x[i] + 0.05 * i);
    const Line y = RunFilter(x, c.cut, c.steep);
    // Tolerance grows with the amplitude (3) and with n, since float error accumulates over more
    // bins.
    ExpectLinesNear(y, FilterOracle(x, c.cut, c.steep), 2e-5 * 3.0 * c.n / 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FFT3TomoFilter1D,
    ::testing::Values(FilterCase{"cut 2 keeps every bin", 64, 2.0f, 1.0f},
                      FilterCase{"cut 16, negative steepness: bins 0..4", 64, 16.0f, -1.0f},
                      FilterCase{"Gaussian roll-off", 64, 8.0f, 1.5f},
                      FilterCase{"Gaussian roll-off, odd line", 33, 5.0f, 0.7f},
                      FilterCase{"zero steepness passes all", 40, 10.0f, 0.0f},
                      FilterCase{"cut beyond the line: mean only", 64, 100.0f, 1.0f},
                      FilterCase{"cut beyond the line, zero steepness", 64, 100.0f, 0.0f},
                      FilterCase{"non-positive cut keeps every bin", 20, 0.0f, 1.0f},
                      FilterCase{"negative cut keeps every bin", 20, -3.0f, 1.0f},
                      FilterCase{"tiny cut does not overflow", 20, 1e-30f, 1.0f},
                      FilterCase{"NaN steepness removes", 32, 4.0f,
                                 std::numeric_limits<float>::quiet_NaN()},
                      FilterCase{"two samples", 2, 4.0f, 1.0f}));

TEST(FFT3TomoFilter, CutTwoReturnsLineAndStraightLinePasses)
{
    const Line x = RandomLine(64, 77);
    // Cut 2 gives n/cut = n/2, which is not below n/2, so every bin passes and the output equals
    // the input.
    ExpectLinesNear(RunFilter(x, 2.0f, 1.0f), x, 1e-5);
    Line straight(50);
    for (int i = 0; i < 50; ++i)
        straight[i] = -3.0 + 0.25 * i;
    // A straight line detrends to all zeros, so no cut or steepness can change it.
    for (float cut : {3.0f, 20.0f, 500.0f})
        for (float steep : {-1.0f, 0.0f, 2.0f})
            ExpectLinesNear(RunFilter(straight, cut, steep), straight, 1e-5);
    // NaN cut-off: finite output, every bin kept.
    ExpectLinesNear(RunFilter(x, std::numeric_limits<float>::quiet_NaN(), 1.0f), x, 1e-5);
}

TEST(FFT3TomoFilter, NegativeSteepnessLeavesOnlyPassBand)
{
    // Bins of the detrended line above u = 64/16 = 4 vanish: the detrended
    // output has no energy there.
    const int n = 64;
    const Line x = RandomLine(n, 88);
    const Line y = RunFilter(x, 16.0f, -1.0f);
    // The filter removes and restores the input's straight line.
    const double ext = 2 * x[n - 1] - x[n - 2];
    Line d(n);
    for (int i = 0; i < n; ++i)
        d[i] = y[i] - x[0] - (ext - x[0]) * i / n;
    const auto Y = Dft(d);
    // Bins 5..32 must be empty; bins 1..4 are left unchecked.
    for (int k = 5; k <= n / 2; ++k)
        EXPECT_LT(std::abs(Y[k]), 1e-4) << "bin " << k;
}

// ------------------------------------------------------------ matrix filters

TEST(FFT3TomoFilter, MatrixDriversRowsThenColumns)
{
    const int ny = 9, nx = 12;
    // Width and height get different settings, so swapping the axes would fail the check.
    const float cutH = 4.0f, cutW = 3.0f, steepH = 1.0f, steepW = -1.0f;
    std::vector<Line> rows(ny);
    for (int i = 0; i < ny; ++i)
        rows[i] = RandomLine(nx, 600 + i);
    // Oracle: rows with (cutW, steepW), then columns with (cutH, steepH).
    std::vector<Line> want(ny);
    for (int i = 0; i < ny; ++i)
        want[i] = FilterOracle(rows[i], cutW, steepW);
    for (int j = 0; j < nx; ++j) {
        Line col(ny);
        // Row results are rounded to float before the column pass, matching a matrix that stores
        // floats between passes.
        for (int i = 0; i < ny; ++i)
            col[i] = static_cast<float>(want[i][j]);
        col = FilterOracle(col, cutH, steepH);
        for (int i = 0; i < ny; ++i)
            want[i][j] = col[i];
    }

    // Used as an ny by nx float matrix and released with handmade_aligned_free.
    float **m = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, ny, nx));
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j)
            m[i][j] = static_cast<float>(rows[i][j]);
    // Arguments give height settings before width settings. The oracle above filters rows with the
    // width settings first, then columns with the height settings.
    ASSERT_EQ(FilterAD(m, ny, nx, cutH, cutW, steepH, steepW), 0);
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j)
            ASSERT_NEAR(m[i][j], want[i][j], 1e-4) << i << "," << j;
    handmade_aligned_free(m);

    // Grid with a ring: interior 1..ny, 1..nx; the ring keeps its sentinel.
    const float sentinel = -777.0f;
    // The ring cells are never written by the test, so they must still hold the value given at
    // allocation.
    float **g = static_cast<float **>(AmallocCore(1, 4, &sentinel, 2, ny + 2, nx + 2));
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j)
            g[i + 1][j + 1] = static_cast<float>(rows[i][j]);
    ASSERT_EQ(FilterADStart1(g, ny, nx, cutH, cutW, steepH, steepW), 0);
    for (int i = 0; i < ny + 2; ++i)
        for (int j = 0; j < nx + 2; ++j) {
            const bool ring = i == 0 || j == 0 || i == ny + 1 || j == nx + 1;
            if (ring)
                ASSERT_EQ(g[i][j], sentinel) << i << "," << j;
            else
                ASSERT_NEAR(g[i][j], want[i - 1][j - 1], 1e-4) << i << "," << j;
        }
    handmade_aligned_free(g);

    float one = 5.0f, *single[1] = {&one};
    // A 1x1 matrix comes back unchanged.
    EXPECT_EQ(FilterAD(single, 1, 1, 2.0f, 2.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(one, 5.0f);
    // Zero rows with a null matrix returns 0.
    EXPECT_EQ(FilterAD(nullptr, 0, 4, 2.0f, 2.0f, 1.0f, 1.0f), 0);
}

// ------------------------------------------------------------ concurrency

TEST(FFT3TomoLineRoutines, ConcurrentInstancesKeepTheirConfigurations)
{
    // Two threads each run their own interpolators and filter with different
    // sizes at once, 100 times; every result must equal the single-thread one.
    struct Job {
        int n, step, flag, lead, trail;
        Line x, lin, prol, filt;
    };
    // The two jobs differ in length, step, flag, lead and trail.
    std::vector<Job> jobs = {{9, 4, 1, 2, 3, {}, {}, {}, {}}, {14, 3, 0, 0, 5, {}, {}, {}, {}}};
    auto runJob = [](const Job &j, Line &lin, Line &prol, Line &filt) {
        int c = 0;
        lin = Interpolate(Interp1D_Lin, j.x, j.step, j.flag, j.lead, j.trail, c);
        prol = Interpolate(Interp1D_Prol, j.x, j.step, j.flag, j.lead, j.trail, c);
        filt = RunFilter(j.x, 3.0f, 1.0f);
    };
    // Reference results come from one thread before any concurrency.
    for (size_t k = 0; k < jobs.size(); ++k) {
        jobs[k].x = RandomLine(jobs[k].n, 700 + k);
        runJob(jobs[k], jobs[k].lin, jobs[k].prol, jobs[k].filt);
    }
    // Atomic, since both threads may increment it at once.
    std::atomic<int> mismatches{0};
    auto work = [&](int t) {
        for (int it = 0; it < 100; ++it) {
            // The threads start on different jobs and alternate, so different configurations run
            // at the same time.
            const Job &j = jobs[(t + it) % 2];
            Line lin, prol, filt;
            runJob(j, lin, prol, filt);
            // Exact equality: each run must match the single-thread result bit for bit, not merely
            // within a tolerance.
            if (lin != j.lin || prol != j.prol || filt != j.filt)
                ++mismatches;
        }
    };
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(mismatches.load(), 0);
}
