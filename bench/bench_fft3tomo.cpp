// Correlations per second of one thread with a reused plan set: window
// normalisation plus Cross_CorrConPlan, as one PIV correlation pass does it
// for every window. Usage: bench_fft3tomo [seconds per size]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"

namespace {

struct Size {
    int ny, nx;
};

// Uniform values in [0, 255). A0 and then B0 draw from one generator seeded with 1, so they differ
// but repeat from run to run.
void Fill(Tom_Real **m, int ny, int nx, std::mt19937 &gen)
{
    std::uniform_real_distribution<float> d(0.0f, 255.0f);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            m[y][x] = d(gen);
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const Size sizes[] = {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
    std::printf("%-10s %14s %14s\n", "window", "corr/s", "with norm/s");
    for (const Size &s : sizes) {
        Tom_Real **A = fftw_alloc2D(s.nx, s.ny), **B = fftw_alloc2D(s.nx, s.ny);
        Tom_Real **A0 = fftw_alloc2D(s.nx, s.ny), **B0 = fftw_alloc2D(s.nx, s.ny);
        if (!A || !B || !A0 || !B0)
            return 1;
        std::mt19937 gen(1);
        Fill(A0, s.ny, s.nx, gen);
        Fill(B0, s.ny, s.nx, gen);
        fftwf_plan pa = nullptr, pb = nullptr, pi = nullptr;
        // The calls follow a fixed order: flag 0 here sets up the plans pa, pb and pi on A and B,
        // flag 1 in the loop runs them, and flag -1 after the loop releases them.
        if (Cross_CorrConPlan(A, B, s.ny, s.nx, &pa, &pb, &pi, 0) != 0)
            return 1;
        // Each row is padded to 2*(nx/2)+2 floats (50 for nx = 48). All ny rows are copied as one
        // block starting at A0[0], so the rows must be contiguous.
        const size_t bytes = sizeof(Tom_Real) * s.ny * (2 * (s.nx / 2) + 2);
        double rate[2];
        for (int withNorm = 0; withNorm < 2; ++withNorm) {
            long count = 0;
            const auto t0 = std::chrono::steady_clock::now();
            double elapsed = 0;
            float sink = 0;
            while (elapsed < seconds) {
                // Correlations run in batches of 256, so the clock is read once per batch and the
                // last batch can overrun the time limit.
                for (int k = 0; k < 256; ++k) {
                    // A and B are restored before every pass, because the pass works on them in
                    // place and its result is read from B.
                    std::memcpy(A[0], A0[0], bytes);
                    std::memcpy(B[0], B0[0], bytes);
                    if (withNorm)
                        NormalizzaFFT(A, B, s.ny, s.nx, 0.0f, 0.0f);
                    Cross_CorrConPlan(A, B, s.ny, s.nx, &pa, &pb, &pi, 1);
                    // The sum and the improbable comparison below keep the correlation results in
                    // use, so the work cannot be optimised away.
                    sink += B[0][0];
                }
                count += 256;
                elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            // The rates include the two copies, and in the second column the normalisation as
            // well.
            rate[withNorm] = count / elapsed;
            if (sink == 12345.0f)
                std::printf(" ");
        }
        std::printf("%4dx%-5d %14.0f %14.0f\n", s.ny, s.nx, rate[0], rate[1]);
        Cross_CorrConPlan(A, B, s.ny, s.nx, &pa, &pb, &pi, -1);
        handmade_aligned_free(A);
        handmade_aligned_free(B);
        handmade_aligned_free(A0);
        handmade_aligned_free(B0);
    }
    return 0;
}
