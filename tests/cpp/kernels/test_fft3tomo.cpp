// Cross-correlation kernels, padded buffers, window normalisation and the FFT
// planning lock. Oracle: the circular cross-correlation by direct summation
// in double precision, C[y][x] = sum_p,q A[(p+y)%ny][(q+x)%nx] * B[p][q]
// (numpy: irfft2(rfft2(A) * conj(rfft2(B)))).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "support/oracles.h"

namespace {

using Grid = std::vector<double>;  // row-major ny*nx (or nz*ny*nx)

// FftMat owns one padded FFT matrix of ny logical rows by nx logical columns. Copying is deleted,
// so two objects never free the same block.
struct FftMat {
    Tom_Real **m = nullptr;
    int ny = 0, nx = 0;
    // fftw_alloc2D takes the column count first, then the rows. The whole block, row padding
    // included, is zeroed, so padding floats start at 0 rather than as leftover memory.
    FftMat(int ny_, int nx_) : m(fftw_alloc2D(nx_, ny_)), ny(ny_), nx(nx_)
    {
        fftw_zeroMem2D(nx, ny, m);
    }
    ~FftMat() { handmade_aligned_free(m); }
    FftMat(const FftMat &) = delete;
    // Set copies only the nx logical columns of each row and leaves the padding floats alone. The
    // Grid must hold at least ny*nx values, in row-major order.
    void Set(const Grid &g)
    {
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                m[y][x] = static_cast<Tom_Real>(g[y * nx + x]);
    }
    // Get reads the logical ny*nx region back, widening each float to double, so it can be
    // compared directly with the double-precision oracle maps.
    Grid Get() const
    {
        Grid g(static_cast<size_t>(ny) * nx);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                g[y * nx + x] = m[y][x];
        return g;
    }
};

// FftVol is the 3-D form of FftMat: nz planes of ny padded rows, all in one block from
// fftw3_alloc, zeroed at construction and freed once.
struct FftVol {
    Tom_Real ***m = nullptr;
    int nz, ny, nx;
    // The argument order here is planes, rows, columns, unlike fftw_alloc2D, which takes columns
    // first.
    FftVol(int nz_, int ny_, int nx_) : m(fftw3_alloc(nz_, ny_, nx_)), nz(nz_), ny(ny_), nx(nx_)
    {
        fftw3_zeroMem(nz, ny, nx, m);
    }
    ~FftVol() { handmade_aligned_free(m); }
    FftVol(const FftVol &) = delete;
    void Set(const Grid &g)
    {
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    m[z][y][x] = static_cast<Tom_Real>(g[(z * ny + y) * nx + x]);
    }
    Grid Get() const
    {
        Grid g(static_cast<size_t>(nz) * ny * nx);
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    g[(z * ny + y) * nx + x] = m[z][y][x];
        return g;
    }
};

// Direct-sum circular cross-correlation over nz planes (nz = 1 for 2-D,
// nz = ny = 1 for 1-D).
Grid DirectCorr(const Grid &a, const Grid &b, int nz, int ny, int nx)
{
    return velix_oracle::directCircularCorr(a, b, nz, ny, nx);
}

// Values are drawn with a fixed seed, so every test sees the same windows on every run, and two
// grids with different seeds are independent.
Grid RandomGrid(size_t n, unsigned seed, double lo = -1.0, double hi = 1.0)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    Grid g(n);
    for (auto &v : g)
        v = static_cast<float>(d(gen));  // representable exactly in the buffers
    return g;
}

// MaxAbs returns 0 for an empty or all-zero grid. ExpectMapNear then gets a tolerance of 0 and
// requires an exact match.
double MaxAbs(const Grid &g)
{
    double m = 0;
    for (double v : g)
        m = std::max(m, std::fabs(v));
    return m;
}

// The tolerance is one absolute bound, relTol times the largest |want|, for every element. Small
// entries of a map are therefore judged against its peak, not against their own size.
void ExpectMapNear(const Grid &got, const Grid &want, double relTol = 1e-5)
{
    // An ASSERT inside this void helper returns only from the helper. The calling test still
    // continues after a size mismatch or a bad element.
    ASSERT_EQ(got.size(), want.size());
    const double tol = relTol * MaxAbs(want);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol) << "at element " << i;
}

// Gaussian particles (diameter about 2.5 px) at random positions, rendered
// with the whole pattern displaced by (dy, dx). Same seed, same particles.
Grid ParticleImage(int ny, int nx, double dy, double dx, unsigned seed, int count)
{
    // Each particle draws py, px and amp in that order; the comma-separated declarators below are
    // evaluated in sequence. Two calls with the same seed and count therefore place identical
    // particles, and only dy and dx differ.
    std::mt19937 gen(seed);
    // Centres may lie up to 8 px outside the frame, so some particles are only partly visible and
    // the edges carry real content.
    std::uniform_real_distribution<double> py(-8.0, ny + 8.0), px(-8.0, nx + 8.0), amp(0.5, 1.0);
    Grid g(static_cast<size_t>(ny) * nx, 0.0);
    // s2 = 2*sigma^2 with sigma 0.7, that is 0.98.
    const double s2 = 2.0 * 0.7 * 0.7;
    for (int p = 0; p < count; ++p) {
        // The shift is added to the centre before rendering, so the pattern is not moved
        // circularly. Particles near the border enter or leave the frame, as in a real image pair.
        const double cy = py(gen) + dy, cx = px(gen) + dx, a = amp(gen);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const double r2 = (y - cy) * (y - cy) + (x - cx) * (x - cx);
                // Pixels with r2 >= 25 (radius 5 px) are skipped. At that radius exp(-25/0.98) is
                // about 8e-12 of the peak, so the cut changes nothing measurable.
                if (r2 < 25.0)
                    g[y * nx + x] += 200.0 * a * std::exp(-r2 / s2);
            }
    }
    return g;
}

// Peak of a map; index above n/2 unwrapped to a negative shift.
void FindPeak(const Grid &c, int ny, int nx, int &py, int &px)
{
    // The scan keeps the first maximum: on ties the lowest flat index wins.
    size_t best = 0;
    for (size_t i = 1; i < c.size(); ++i)
        if (c[i] > c[best])
            best = i;
    // py and px come back as raw indices in 0..ny-1 and 0..nx-1. Callers unwrap them to signed
    // shifts themselves, as the sub-pixel test does.
    py = static_cast<int>(best) / nx;
    px = static_cast<int>(best) % nx;
}

// GaussFit fits a parabola through the logarithms of three neighbouring samples and returns the
// vertex offset from the middle sample, roughly within -0.5..0.5. All three values must be
// positive, or the logs are not finite.
double GaussFit(double cm, double c0, double cp)
{
    const double lm = std::log(cm), l0 = std::log(c0), lp = std::log(cp);
    // Worked example: ln cm = -1, ln c0 = 0, ln cp = -0.5 gives (-1 + 0.5) / (2 * (-1.5)) =
    // +0.167, a shift toward the larger right-hand neighbour. Equal neighbours give 0.
    return (lm - lp) / (2.0 * (lm - 2.0 * l0 + lp));
}

// Plan triple of the two-operand kernels, destroyed in any case.
struct Plans3 {
    // All three handles start as nullptr, which the kernels treat as "no plan". Mode -1 sets them
    // back to nullptr.
    fftwf_plan a = nullptr, b = nullptr, inv = nullptr;
};

}  // namespace

// ------------------------------------------------------------ buffers

TEST(FFT3TomoBuffers, PaddedLayoutOfOddRowLength)
{
    // The arguments are 5 columns and 3 rows. The padded row length is 2*(5/2)+2 = 6 floats, room
    // for the 3 complex values of a real-to-complex transform of 5 points.
    Tom_Real **m = fftw_alloc2D(5, 3);
    ASSERT_NE(m, nullptr);
    const char *block = reinterpret_cast<const char *>(m);
    // 24-byte row table, then 3 contiguous rows of 6 floats (72 bytes).
    EXPECT_EQ(reinterpret_cast<const char *>(m[0]) - block, 24);
    EXPECT_EQ(m[1] - m[0], 6);
    EXPECT_EQ(m[2] - m[0], 12);
    // The block start, where the row table lies, is 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    // All 18 floats, padding included, are dirtied so the next check proves that fftw_zeroMem2D
    // clears the padding too, not just the 5 logical columns.
    for (int i = 0; i < 18; ++i)
        m[0][i] = 7.0f;
    fftw_zeroMem2D(5, 3, m);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(m[0][i], 0.0f);
    handmade_aligned_free(m);
}

TEST(FFT3TomoBuffers, ThreeDimensionalLayout)
{
    // The arguments are planes, rows, columns here. The rows are 2*(4/2)+2 = 6 floats, so one
    // plane is 3*6 = 18 floats and the whole volume 36.
    Tom_Real ***v = fftw3_alloc(2, 3, 4);
    ASSERT_NE(v, nullptr);
    // nz planes of ny rows of 2*(4/2)+2 = 6 floats, all contiguous.
    EXPECT_EQ(v[0][1] - v[0][0], 6);
    // Planes follow one another with no gap. v[1][2] is 18 + 2*6 = 30 floats from the start.
    EXPECT_EQ(v[1][0] - v[0][0], 18);
    EXPECT_EQ(v[1][2] - v[0][0], 30);
    for (int i = 0; i < 36; ++i)
        v[0][0][i] = 1.0f;
    fftw3_zeroMem(2, 3, 4, v);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(v[0][0][i], 0.0f);
    handmade_aligned_free(v);
}

TEST(FFT3TomoBuffers, AmallocRefusesBadDimensionsAndOverflow)
{
    // amallocFFTTomo takes the element size, an optional initial value, the number of dimensions,
    // then the extents. Zero dimensions, seven dimensions and a negative extent are each refused
    // with nullptr.
    EXPECT_EQ(amallocFFTTomo(4, nullptr, 0, 3), nullptr);
    EXPECT_EQ(amallocFFTTomo(4, nullptr, 7, 1, 1, 1, 1, 1, 1, 1), nullptr);
    EXPECT_EQ(amallocFFTTomo(4, nullptr, 2, -1, 4), nullptr);
    // 2^31 * 2^31 * 2^31 elements: a 32-bit size would wrap into a small block.
    EXPECT_EQ(amallocFFTTomo(8, nullptr, 3, 1 << 30, 1 << 30, 1 << 30), nullptr);
    // 2^16 x 2^16 floats = 16 GiB: 2^34 wraps to 0 in 32 bits; must not come
    // back as a tiny block. (The allocator may or may not grant it.)
    void *big = amallocFFTTomo(4, nullptr, 2, 1 << 16, 1 << 16);
    // A null result is accepted here because the real request may fail. The check only matters
    // when memory is granted.
    if (big) {
        float **rows = static_cast<float **>(big);
        // The last row must start 65535*65536 floats after the first. That only holds if the row
        // offsets are computed in 64 bits.
        EXPECT_EQ(rows[(1 << 16) - 1] - rows[0], int64_t(65535) * 65536);
        handmade_aligned_free(big);
    }
}

TEST(FFT3TomoBuffers, AmallocInitialValueAndTables)
{
    const float v = 1.5f;
    // Each of the 30 elements must hold the value pointed to by the second argument.
    float ***a = static_cast<float ***>(amallocFFTTomo(4, &v, 3, 2, 3, 5));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(a[i][j][k], 1.5f);
    // Data right behind the 2 + 6 table entries.
    EXPECT_EQ(reinterpret_cast<char *>(a[0][0]) - reinterpret_cast<char *>(a), 8 * 8);
    // The table is 2 plane pointers plus 2*3 row pointers, 8 entries of 8 bytes, so the data
    // starts 64 bytes in. One plane is 3*5 = 15 floats, with no padding in this allocator.
    EXPECT_EQ(a[1][0] - a[0][0], 15);
    handmade_aligned_free(a);

    // With one dimension the result is a plain float array with no pointer table, so it is cast to
    // float* directly.
    float *one = static_cast<float *>(amallocFFTTomo(4, &v, 1, 7));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one[6], 1.5f);
    handmade_aligned_free(one);
}

// ------------------------------------------------------------ 2-D correlation

struct CorrSize {
    int ny, nx;
};
// gtest uses PrintTo to show the parameter as "ny x nx" in test names and failure messages instead
// of raw bytes.
void PrintTo(const CorrSize &c, std::ostream *os) { *os << c.ny << "x" << c.nx; }

class FFT3TomoCorr2D : public ::testing::TestWithParam<CorrSize> {};

TEST_P(FFT3TomoCorr2D, MatchesDirectSum)
{
    const auto [ny, nx] = GetParam();
    const Grid a0 = RandomGrid(size_t(ny) * nx, 11), b0 = RandomGrid(size_t(ny) * nx, 12);
    FftMat A(ny, nx), B(ny, nx);
    Plans3 p;
    // Mode 0 creates the plans on the A and B buffers. The windows are written only after
    // planning, so whatever planning does to the buffers cannot spoil the input.
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 0), 0);
    A.Set(a0);
    B.Set(b0);
    // Mode 1 executes the saved plans: both windows go forward, the spectra are combined, and the
    // inverse leaves the correlation map in B.
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 1), 0);
    ExpectMapNear(B.Get(), DirectCorr(a0, b0, 1, ny, nx));
    // The same set again with new windows: plans are reused, not re-made.
    const Grid a1 = RandomGrid(size_t(ny) * nx, 13);
    A.Set(a1);
    // B is written again because the previous run replaced it with the map.
    B.Set(b0);
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 1), 0);
    ExpectMapNear(B.Get(), DirectCorr(a1, b0, 1, ny, nx));
    // Mode -1 destroys all three plans and resets each handle to nullptr.
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, -1), 0);
    EXPECT_EQ(p.a, nullptr);
    EXPECT_EQ(p.b, nullptr);
    EXPECT_EQ(p.inv, nullptr);
}

// Even and odd row lengths (odd: 6-float rows, result in 0..4), non-square.
INSTANTIATE_TEST_SUITE_P(Sizes, FFT3TomoCorr2D,
                         ::testing::Values(CorrSize{8, 8}, CorrSize{3, 5}, CorrSize{7, 5},
                                           CorrSize{6, 9}, CorrSize{16, 12}, CorrSize{1, 6}));

TEST(FFT3TomoCorr, IntegerShiftPeaksAtShift)
{
    const int n = 64;
    // Circular shift: the second frame is the first moved by (+2, -3).
    const Grid first = ParticleImage(n, n, 0, 0, 5, 60);
    Grid second(first.size());
    // Trace: the pixel (0,0) of first lands at (2, 61) of second, since (0-3+64)%64 = 61.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            second[((y + 2) % n) * n + (x - 3 + n) % n] = first[y * n + x];
    FftMat A(n, n), B(n, n);
    Plans3 p;
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 0), 0);
    A.Set(second);  // PIV order: second frame as A
    B.Set(first);
    // A minMeanSquare of 0 and a minMean of -1e30 disable both rejection thresholds. Only the
    // normalisation to zero mean and unit energy acts, which makes the peak a correlation
    // coefficient.
    ASSERT_EQ(NormalizzaFFT(A.m, B.m, n, n, 0.0f, -1e30f), 0);
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 1), 0);
    const Grid c = B.Get();
    int py, px;
    FindPeak(c, n, n, py, px);
    // With A as second, C[y][x] sums second[p+y][q+x]*first[p][q], which matches exactly at y = +2
    // and x = -3, stored wrapped as n-3 = 61.
    EXPECT_EQ(py, 2);
    EXPECT_EQ(px, n - 3);
    // A pattern against its exact circular copy: correlation coefficient 1.
    EXPECT_NEAR(c[py * n + px], 1.0, 1e-5);
    Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1);
}

TEST(FFT3TomoCorr, IdenticalSinglePixelWindowsPeakAtOrigin)
{
    const int n = 16;
    // A single 3.0 sample makes every shift except zero multiply it with 0, so the raw map has 3*3
    // = 9 at the origin and 0 elsewhere.
    Grid w(n * n, 0.0);
    w[5 * n + 9] = 3.0;
    FftMat A(n, n), B(n, n);
    Plans3 p;
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 0), 0);
    A.Set(w);
    B.Set(w);
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 1), 0);
    int py, px;
    FindPeak(B.Get(), n, n, py, px);
    EXPECT_EQ(py, 0);
    EXPECT_EQ(px, 0);
    EXPECT_NEAR(B.m[0][0], 9.0f, 1e-5f);
    Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1);
}

TEST(FFT3TomoCorr, SubPixelShiftRecoveredByGaussianFit)
{
    const int n = 64;
    const double dy = 2.3, dx = -1.7;
    const Grid first = ParticleImage(n, n, 0, 0, 21, 90);
    const Grid second = ParticleImage(n, n, dy, dx, 21, 90);
    FftMat A(n, n), B(n, n);
    Plans3 p;
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 0), 0);
    A.Set(second);
    B.Set(first);
    ASSERT_EQ(NormalizzaFFT(A.m, B.m, n, n, 0.0f, -1e30f), 0);
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 1), 0);
    const Grid c = B.Get();
    int py, px;
    FindPeak(c, n, n, py, px);
    // The at lambda wraps neighbour indices circularly, so a peak on row 0 or column 0 still has
    // its -1 neighbour on the opposite edge.
    auto at = [&](int y, int x) { return c[((y + n) % n) * n + (x + n) % n]; };
    // Indices above n/2 = 32 are unwrapped to negative shifts. For example, a peak at column 62 is
    // read as -2, and the Gaussian offset of about +0.3 then brings it to about -1.7.
    const double sy = (py > n / 2 ? py - n : py) + GaussFit(at(py - 1, px), at(py, px), at(py + 1, px));
    const double sx = (px > n / 2 ? px - n : px) + GaussFit(at(py, px - 1), at(py, px), at(py, px + 1));
    EXPECT_NEAR(sy, dy, 0.05);
    EXPECT_NEAR(sx, dx, 0.05);
    Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1);
}

TEST(FFT3TomoCorr, UnaFissaKeepsFixedSpectrum)
{
    const int ny = 12, nx = 10;
    const Grid a0 = RandomGrid(ny * nx, 31), b0 = RandomGrid(ny * nx, 32);
    FftMat A(ny, nx), B(ny, nx);
    Plans3 p;
    B.Set(b0);  // the fixed operand is transformed by the create
    // In the UnaFissa form B is the fixed operand, and its spectrum is computed once by the
    // create. The map lands in A, which must be refilled before every run.
    ASSERT_EQ(Cross_CorrConPlanUnaFissa(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 0), 0);
    const Grid want = DirectCorr(a0, b0, 1, ny, nx);
    Grid firstRun;
    for (int run = 0; run < 2; ++run) {
        A.Set(a0);
        ASSERT_EQ(Cross_CorrConPlanUnaFissa(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 1), 0);
        const Grid got = A.Get();
        ExpectMapNear(got, want);
        // Exact equality between the two runs shows that the second run used the same stored
        // spectrum of B, now that B no longer holds plain samples.
        if (run == 0)
            firstRun = got;
        else
            EXPECT_EQ(got, firstRun);  // B was not transformed again
    }
    EXPECT_EQ(Cross_CorrConPlanUnaFissa(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, -1), 0);
}

TEST(FFT3TomoCorr, DoppiaMatchesLocallyNormalisedDirectSum)
{
    const int ny = 8, nx = 10;
    // A positive everywhere and a positive weighting: the local energy is
    // positive at every shift.
    const Grid a0 = RandomGrid(ny * nx, 41, 0.5, 2.0);
    const Grid b0 = RandomGrid(ny * nx, 42);
    Grid c0(a0.size()), d0(a0.size());
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            // C receives the squared samples of A, so correlating C with the weighting D gives the
            // weighted local energy of A at each shift.
            c0[y * nx + x] = static_cast<float>(a0[y * nx + x] * a0[y * nx + x]);
            d0[y * nx + x] = static_cast<float>(0.2 + 0.1 * x + 0.05 * y);  // asymmetric
        }
    FftMat A(ny, nx), B(ny, nx), C(ny, nx), D(ny, nx);
    // The six handles are passed as plan pointers in a fixed order. Zero-initialising the array
    // marks every one as not yet made.
    fftwf_plan h[6] = {};
    // D is the fixed weighting and must hold its values before the create call, as B does for
    // UnaFissa.
    D.Set(d0);
    ASSERT_EQ(Cross_DoppiaCorrConPlan(A.m, B.m, C.m, D.m, ny, nx, &h[0], &h[1], &h[2], &h[3], &h[4],
                                      &h[5], 0),
              0);
    A.Set(a0);
    B.Set(b0);
    C.Set(c0);
    ASSERT_EQ(Cross_DoppiaCorrConPlan(A.m, B.m, C.m, D.m, ny, nx, &h[0], &h[1], &h[2], &h[3], &h[4],
                                      &h[5], 1),
              0);
    // After a run, C holds corr(C, D), the energy map, and B holds corr(A, B) divided by the
    // square root of that energy at the same shift.
    const Grid energy = DirectCorr(c0, d0, 1, ny, nx);
    const Grid corr = DirectCorr(a0, b0, 1, ny, nx);
    ExpectMapNear(C.Get(), energy);
    Grid want(corr.size());
    for (size_t i = 0; i < corr.size(); ++i)
        want[i] = corr[i] / std::sqrt(energy[i]);
    // The tolerance is looser here because the division by sqrt(energy) adds single-precision
    // error on top of the two transforms.
    ExpectMapNear(B.Get(), want, 2e-5);

    // A window of zeros has no local energy anywhere: the map stays finite (0).
    A.Set(Grid(a0.size(), 0.0));
    // With A and C both zero, every energy value is 0. The check below expects 0 in B rather than
    // the NaN or infinity a plain 0/0 division would give.
    B.Set(b0);
    C.Set(Grid(a0.size(), 0.0));
    ASSERT_EQ(Cross_DoppiaCorrConPlan(A.m, B.m, C.m, D.m, ny, nx, &h[0], &h[1], &h[2], &h[3], &h[4],
                                      &h[5], 1),
              0);
    for (double v : B.Get())
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(Cross_DoppiaCorrConPlan(A.m, B.m, C.m, D.m, ny, nx, &h[0], &h[1], &h[2], &h[3], &h[4],
                                      &h[5], -1),
              0);
    for (auto &x : h)
        EXPECT_EQ(x, nullptr);
}

// ------------------------------------------------------------ 1-D and 3-D

TEST(FFT3TomoCorr, OneDimensionalFormsMatchDirectSum)
{
    for (int n : {1, 2, 7, 16, 33}) {
        SCOPED_TRACE(n);
        const Grid a0 = RandomGrid(n, 51 + n), b0 = RandomGrid(n, 61 + n);
        const Grid want = DirectCorr(a0, b0, 1, 1, n);
        // The 1-D buffers need the same padding as a row: 2*(n/2)+2 floats. For n = 1 that is 2
        // floats, for n = 33 it is 34.
        std::vector<Tom_Real> a(2 * (n / 2) + 2), b(a.size());
        {
            fftwf_plan pa = nullptr, pb = nullptr, pi = nullptr;
            // The plans are made before filling, as in 2-D. In this three-plan form the map lands
            // in b.
            ASSERT_EQ(Cross_CorrConPlan1D(a.data(), b.data(), n, &pa, &pb, &pi, 0), 0);
            for (int i = 0; i < n; ++i) {
                a[i] = static_cast<Tom_Real>(a0[i]);
                b[i] = static_cast<Tom_Real>(b0[i]);
            }
            ASSERT_EQ(Cross_CorrConPlan1D(a.data(), b.data(), n, &pa, &pb, &pi, 1), 0);
            ExpectMapNear(Grid(b.begin(), b.begin() + n), want);
            EXPECT_EQ(Cross_CorrConPlan1D(a.data(), b.data(), n, &pa, &pb, &pi, -1), 0);
        }
        {
            fftwf_plan pa = nullptr, pi = nullptr;
            // b is refilled because the first block overwrote it with its map.
            for (int i = 0; i < n; ++i)
                b[i] = static_cast<Tom_Real>(b0[i]);
            // This two-plan form transforms b once at create time and writes the map into a. Both
            // runs must therefore match the same oracle without touching b.
            ASSERT_EQ(Cross_CorrConPlan1DPreeCalcIn2(a.data(), b.data(), n, &pa, &pi, 0), 0);
            for (int run = 0; run < 2; ++run) {
                for (int i = 0; i < n; ++i)
                    a[i] = static_cast<Tom_Real>(a0[i]);
                ASSERT_EQ(Cross_CorrConPlan1DPreeCalcIn2(a.data(), b.data(), n, &pa, &pi, 1), 0);
                ExpectMapNear(Grid(a.begin(), a.begin() + n), want);
            }
            EXPECT_EQ(Cross_CorrConPlan1DPreeCalcIn2(a.data(), b.data(), n, &pa, &pi, -1), 0);
            EXPECT_EQ(pa, nullptr);
            EXPECT_EQ(pi, nullptr);
        }
    }
}

TEST(FFT3TomoCorr, ThreeDimensionalMatchesDirectSum)
{
    const int nz = 3, ny = 4, nx = 5;
    const size_t N = size_t(nz) * ny * nx;
    const Grid a0 = RandomGrid(N, 71), b0 = RandomGrid(N, 72);
    FftVol A(nz, ny, nx), B(nz, ny, nx);
    Plans3 p;
    // The 3-D form uses the same mode codes and the same plan triple. The oracle wraps shifts over
    // all three axes.
    ASSERT_EQ(Cross_CorrConPlan3D(A.m, B.m, nz, ny, nx, &p.a, &p.b, &p.inv, 0), 0);
    A.Set(a0);
    B.Set(b0);
    ASSERT_EQ(Cross_CorrConPlan3D(A.m, B.m, nz, ny, nx, &p.a, &p.b, &p.inv, 1), 0);
    ExpectMapNear(B.Get(), DirectCorr(a0, b0, nz, ny, nx));
    EXPECT_EQ(Cross_CorrConPlan3D(A.m, B.m, nz, ny, nx, &p.a, &p.b, &p.inv, -1), 0);
}

TEST(FFT3TomoCorr, ThreeDimensionalFilteredUsesEnergyAtSameShift)
{
    const int nz = 4, ny = 3, nx = 6;
    const size_t N = size_t(nz) * ny * nx;
    const Grid a0 = RandomGrid(N, 81, 0.5, 2.0), b0 = RandomGrid(N, 82);
    Grid c0(N), d0(N);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const size_t i = (size_t(z) * ny + y) * nx + x;
                c0[i] = static_cast<float>(a0[i] * a0[i]);
                // Strongly asymmetric weighting: a mirrored-shift energy
                // would differ clearly from the right one.
                d0[i] = static_cast<float>(0.1 + 0.3 * x + 0.2 * z * z + 0.05 * y);
            }
    FftVol A(nz, ny, nx), B(nz, ny, nx), C(nz, ny, nx), D(nz, ny, nx);
    fftwf_plan h[6] = {};
    D.Set(d0);
    // As in the 2-D form, D is written before the create and is treated as the fixed weighting.
    ASSERT_EQ(Cross_CorrConPlan3D_Filt(A.m, B.m, C.m, D.m, nz, ny, nx, &h[0], &h[1], &h[2], &h[3],
                                       &h[4], &h[5], 0),
              0);
    A.Set(a0);
    B.Set(b0);
    C.Set(c0);
    ASSERT_EQ(Cross_CorrConPlan3D_Filt(A.m, B.m, C.m, D.m, nz, ny, nx, &h[0], &h[1], &h[2], &h[3],
                                       &h[4], &h[5], 1),
              0);
    const Grid energy = DirectCorr(c0, d0, nz, ny, nx);
    const Grid corr = DirectCorr(a0, b0, nz, ny, nx);
    ExpectMapNear(C.Get(), energy);
    Grid want(N);
    for (size_t i = 0; i < N; ++i)
        want[i] = corr[i] / std::sqrt(energy[i]);
    // Each element is divided by the energy at the same (z, y, x) shift. The asymmetric weighting
    // makes any mix-up of shift directions fail this check.
    ExpectMapNear(B.Get(), want, 2e-5);
    Cross_CorrConPlan3D_Filt(A.m, B.m, C.m, D.m, nz, ny, nx, &h[0], &h[1], &h[2], &h[3], &h[4],
                             &h[5], -1);
}

// ------------------------------------------------------------ plan lifecycle

TEST(FFT3TomoPlans, ModesAndFailedCreate)
{
    const int n = 8;
    FftMat A(n, n), B(n, n);
    Plans3 p;
    // Unknown mode: -1, nothing made.
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 2), -1);
    // A refused mode leaves the handles untouched, so nothing needs destroying.
    EXPECT_EQ(p.a, nullptr);
    // A run without plans refuses instead of executing NULL plans.
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 1), -1);
    EXPECT_EQ(Cross_CorrConPlanUnaFissa(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 1), -1);
    // FFTW makes no plan for an empty size: the whole set comes back empty.
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, 0, n, &p.a, &p.b, &p.inv, 0), -1);
    // A create with ny = 0 fails as a whole. Any plan already made is not left behind, so all
    // three handles read nullptr.
    EXPECT_EQ(p.a, nullptr);
    EXPECT_EQ(p.b, nullptr);
    EXPECT_EQ(p.inv, nullptr);
    std::vector<Tom_Real> a(10), b(10);
    fftwf_plan pa = nullptr, pi = nullptr;
    EXPECT_EQ(Cross_CorrConPlan1DPreeCalcIn2(a.data(), b.data(), 0, &pa, &pi, 0), -1);
    EXPECT_EQ(pa, nullptr);
    EXPECT_EQ(pi, nullptr);
    // Destroying an empty set, or a set twice, is harmless.
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1), 0);
    // After an empty destroy, a normal create still works on the same handles, and a second
    // destroy of the same set also returns 0.
    ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 0), 0);
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1), 0);
    EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1), 0);
    EXPECT_EQ(p.a, nullptr);
}

// ------------------------------------------------------------ normalisation

TEST(FFT3TomoNormalise, RejectsDimOrConstantWindowsUntouched)
{
    const int n = 4;
    FftMat A(n, n), B(n, n);
    const Grid a0 = RandomGrid(n * n, 91, 3.0, 9.0);
    Grid b0(n * n);
    // The mean is (2.4 + 3.4)/2 = 2.9, and the mean square is (5.76 + 11.56)/2 = 8.66. The first
    // two cases are rejected because 2.9 < 3.0 and 8.66 < 100.
    for (int i = 0; i < n * n; ++i)
        b0[i] = static_cast<float>((i % 2) ? 2.4 : 3.4);  // mean 2.9
    // Only the B window changes between cases, so each rejection is caused by a property of B. A
    // is always a non-constant window in 3..9.
    struct Case {
        const char *what;
        Grid b;
        float minMeanSquare, minMean;
    } cases[] = {
        {"mean below minMean", b0, 0.0f, 3.0f},
        {"mean square below the threshold", b0, 100.0f, 0.0f},
        {"constant window", Grid(n * n, 5.0), 0.0f, 0.0f},
        {"empty window", Grid(n * n, 0.0), 0.0f, -1.0f},
        {"not finite", [&] { Grid g = b0; g[3] = std::numeric_limits<double>::quiet_NaN(); return g; }(),
         0.0f, -1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        A.Set(a0);
        B.Set(c.b);
        // Rejection returns -10 and must leave A exactly as written. B must keep every readable
        // sample.
        EXPECT_EQ(NormalizzaFFT(A.m, B.m, n, n, c.minMeanSquare, c.minMean), -10);
        const Grid ga = A.Get(), gb = B.Get();
        EXPECT_EQ(ga, a0);
        for (size_t i = 0; i < gb.size(); ++i) {
            // The NaN entry is skipped because a NaN never compares equal, even to itself.
            if (!std::isnan(c.b[i])) {
                EXPECT_EQ(gb[i], c.b[i]);
            }
        }
    }
    // Just above the mean threshold the pair passes.
    A.Set(a0);
    B.Set(b0);
    // 2.9 is above a minMean of 2.8, so the same pair is now accepted and normalised in place.
    EXPECT_EQ(NormalizzaFFT(A.m, B.m, n, n, 0.0f, 2.8f), 0);
}

TEST(FFT3TomoNormalise, ZeroShiftIsCorrelationCoefficient)
{
    const int ny = 16, nx = 16;
    struct Case {
        const char *what;
        double offset, scale, noiseLo, noiseHi;
    } cases[] = {
        {"8-bit window", 10.0, 1.0, 0.0, 200.0},
        // Bright 16-bit background with a contrast of a few counts: single
        // precision sums cancel to a zero or negative variance here.
        {"bright low-contrast 16-bit window", 60000.0, 1.0, 0.0, 4.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Grid a0 = RandomGrid(ny * nx, 101, c.noiseLo, c.noiseHi);
        // Rounding to whole values imitates integer camera counts on top of the offset.
        for (auto &v : a0)
            v = std::round(v + c.offset);
        Grid b0(a0.size());
        // B is a linear function of A with a positive gain, so after removing mean and scale the
        // two windows are identical and the zero-shift coefficient is 1.
        for (size_t i = 0; i < a0.size(); ++i)
            b0[i] = 2.5 * a0[i] + 7.0;  // same pattern, other gain and offset
        FftMat A(ny, nx), B(ny, nx);
        Plans3 p;
        ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 0), 0);
        A.Set(a0);
        B.Set(b0);
        // Both thresholds are 0, so neither window is rejected on brightness. Only the
        // normalisation itself is under test.
        ASSERT_EQ(NormalizzaFFT(A.m, B.m, ny, nx, 0.0f, 0.0f), 0);
        ASSERT_EQ(Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, 1), 0);
        // In the bright case the samples are near 60000 while their spread is only a few counts. A
        // float sum of squares near 9e11 loses more than the total variance, about 340, so the
        // result is only right if the statistics avoid that cancellation.
        EXPECT_NEAR(B.m[0][0], 1.0f, 1e-4f);
        // Every shift of two zero-mean, unit-energy windows is bounded by 1 in magnitude, since
        // the circular shift keeps the energy the same.
        for (double v : B.Get()) {
            ASSERT_TRUE(std::isfinite(v));
            EXPECT_LE(std::fabs(v), 1.0 + 1e-4);
        }
        Cross_CorrConPlan(A.m, B.m, ny, nx, &p.a, &p.b, &p.inv, -1);
    }
}

TEST(FFT3TomoNormalise, SingleWindowForms)
{
    // Trace: the mean is 2, the deviations are -1, 0, 1, and their sum of squares is 2. Each
    // deviation is divided by sqrt(2).
    Tom_Real v[3] = {1, 2, 3};
    ASSERT_EQ(normalizzSingleVectForFFT(v, 3), 0);
    EXPECT_NEAR(v[0], -1.0 / std::sqrt(2.0), 1e-7);
    EXPECT_NEAR(v[1], 0.0, 1e-7);
    EXPECT_NEAR(v[2], 1.0 / std::sqrt(2.0), 1e-7);

    Tom_Real c[4] = {4, 4, 4, 4};
    // A constant vector has zero spread, so it is refused with -10 and left unchanged.
    EXPECT_EQ(normalizzSingleVectForFFT(c, 4), -10);
    EXPECT_EQ(c[0], 4.0f);

    const int ny = 3, nx = 5;
    const Grid g = RandomGrid(ny * nx, 111, 0.0, 50.0);
    FftMat S(ny, nx), D(ny, nx), M(ny, nx);
    S.Set(g);
    M.Set(g);
    // The out-of-place form writes the normalised window into D and leaves S as it was. It must
    // give the same bits as the in-place form on M.
    ASSERT_EQ(normalizzSingleMatForFFTOutOfPlace(S.m, D.m, ny, nx), 0);
    ASSERT_EQ(normalizzSingleMatForFFT(M.m, ny, nx), 0);
    EXPECT_EQ(S.Get(), g);  // source untouched
    EXPECT_EQ(D.Get(), M.Get());
    double s = 0, q = 0;
    for (double x : M.Get()) {
        s += x;
        q += x * x;
    }
    // The normalised window has zero sum and unit sum of squares, not unit variance per sample.
    EXPECT_NEAR(s, 0.0, 1e-5);
    EXPECT_NEAR(q, 1.0, 1e-5);

    double rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    double *dm[2] = {rows[0], rows[1]};
    // This double-precision form takes plain row pointers, with no padded layout, and follows the
    // same rule: subtract the mean, then divide by the root of the sum of squared deviations.
    ASSERT_EQ(dNormalizzSingleMatForFFT(dm, 2, 3), 0);
    // mean 3.5, sum of squared deviations 17.5
    EXPECT_NEAR(rows[0][0], -2.5 / std::sqrt(17.5), 1e-15);
    EXPECT_NEAR(rows[1][2], 2.5 / std::sqrt(17.5), 1e-15);
    double flat[1][3] = {{2, 2, 2}};
    double *fm[1] = {flat[0]};
    // A flat matrix is refused with -10 and left as it was, like the float forms.
    EXPECT_EQ(dNormalizzSingleMatForFFT(fm, 1, 3), -10);
    EXPECT_EQ(flat[0][1], 2.0);
}

// ------------------------------------------------------------ planning lock

TEST(FFT3TomoLock, KernelPlanningWaitsForTheLock)
{
    const int n = 16;
    FftMat A(n, n), B(n, n);
    Plans3 p;
    // The created flag is atomic because it is written by the worker and read by the main thread
    // without other synchronisation.
    std::atomic<bool> created{false};
    std::thread worker;
    {
        // Constructing VelixFftPlanLock takes the planning lock for the rest of this block.
        // Leaving the block releases it and lets the worker's create finish.
        VelixFftPlanLock hold;
        worker = std::thread([&] {
            Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, 0);
            created = true;
        });
        // The sleep gives the worker time to reach its create. If the create were not blocked,
        // created would already be true.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(created.load()) << "a create ran while another thread held the planning lock";
        // The lock is recursive: its holder may plan through the kernels.
        Plans3 own;
        // The same thread plans while already holding the lock. This only returns instead of
        // deadlocking because the lock can be taken again by its holder.
        EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &own.a, &own.b, &own.inv, 0), 0);
        EXPECT_EQ(Cross_CorrConPlan(A.m, B.m, n, n, &own.a, &own.b, &own.inv, -1), 0);
    }
    // The join happens after the lock is released, so the worker's create can finish before the
    // checks below.
    worker.join();
    EXPECT_TRUE(created.load());
    EXPECT_NE(p.a, nullptr);
    Cross_CorrConPlan(A.m, B.m, n, n, &p.a, &p.b, &p.inv, -1);
}

TEST(FFT3TomoLock, ConcurrentPlanLifecyclesGiveSingleThreadResults)
{
    // Each thread repeatedly creates, runs and destroys its own sets of two
    // sizes; without a real planning lock FFTW's planner state is corrupted.
    struct Job {
        int ny, nx;
        Grid a, b, want;
    };
    // Two sizes are used so that the threads plan and destroy different transforms at the same
    // time, not only repeat one plan.
    std::vector<Job> jobs = {{32, 32, {}, {}, {}}, {24, 20, {}, {}, {}}};
    // The reference maps are computed on one thread before any worker starts, so they serve as the
    // single-thread result.
    for (size_t j = 0; j < jobs.size(); ++j) {
        auto &jb = jobs[j];
        jb.a = RandomGrid(size_t(jb.ny) * jb.nx, 200 + j);
        jb.b = RandomGrid(size_t(jb.ny) * jb.nx, 300 + j);
        FftMat A(jb.ny, jb.nx), B(jb.ny, jb.nx);
        Plans3 p;
        Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, 0);
        A.Set(jb.a);
        B.Set(jb.b);
        Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, 1);
        jb.want = B.Get();
        Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, -1);
    }
    std::atomic<int> mismatches{0}, failures{0};
    auto work = [&](int t) {
        for (int it = 0; it < 100; ++it) {
            // (t + it) % 2 makes the two threads take opposite sizes at each step, so concurrent
            // planning always covers both sizes.
            const Job &jb = jobs[(t + it) % jobs.size()];
            FftMat A(jb.ny, jb.nx), B(jb.ny, jb.nx);
            Plans3 p;
            if (Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, 0) != 0) {
                ++failures;
                continue;
            }
            A.Set(jb.a);
            B.Set(jb.b);
            Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, 1);
            // The comparison is exact, not within a tolerance: the same plans on the same input
            // must give the very same map as on one thread.
            if (B.Get() != jb.want)
                ++mismatches;
            Cross_CorrConPlan(A.m, B.m, jb.ny, jb.nx, &p.a, &p.b, &p.inv, -1);
        }
    };
    // Each thread runs 100 full create, run and destroy cycles, and the counters gather failures
    // from both threads.
    std::thread t0(work, 0), t1(work, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}
