// Resampling throughput: the image kernels of a PIV iteration on a
// deformation-like field, per image size and thread count. Prints the time
// per megapixel of every table entry given on the command line (default: the
// fast kernels 1, 5, 10, 53). Usage: bench_distorte [repeats] [code ...]
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/distorte.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An H x W matrix of Tom_Real, released with handmade_aligned_free; a null return is treated as
// failure by the caller.
Tom_Real **matrix(int H, int W) {
    return static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, H, W));
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<int> codes;
    for (int a = 2; a < argc; ++a) codes.push_back(std::atoi(argv[a]));
    if (codes.empty()) codes = {1, 5, 10, 53};
    const int sizes[] = {256, 1024};
    // Each kernel is timed on one thread and on the OpenMP maximum. When that maximum is 1, the
    // single-thread run is simply repeated.
    const int threads[] = {1, omp_get_max_threads()};
    std::printf("%-20s %6s %5s %8s %12s\n", "kernel", "code", "size", "threads", "ms/Mpixel");
    for (int n : sizes) {
        Tom_Real **src = matrix(n, n), **coeff = matrix(n, n), **out = matrix(n, n);
        Tom_Real **dx = matrix(n, n), **dy = matrix(n, n);
        if (!src || !coeff || !out || !dx || !dy) return 1;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                src[i][j] = static_cast<Tom_Real>(0.5 + 0.5 * std::sin(0.7 * i) * std::cos(0.9 * j));
                dx[i][j] = static_cast<Tom_Real>(3.0 * std::sin(0.01 * i + 0.02 * j));
                dy[i][j] = static_cast<Tom_Real>(2.0 * std::cos(0.015 * j - 0.01 * i));
            }
        for (int code : codes) {
            // Codes that the table does not know are skipped without a line of output.
            const ImageSchemeEntry *e = FindDistKernel(code);
            if (!e) continue;
            Tom_Real **in = src;
            // Kernels with a prepare step read coefficients built from src into coeff. The step
            // runs once per size and code, outside the timing.
            if (e->prepare) {
                ImageSchemePrepare(code, n, n, coeff, src);
                in = coeff;
            }
            // The kernel's extra argument is the code's offset from the entry's base; for example,
            // base 50 and code 53 give 3.
            const int extra = e->extraBase ? code - e->extraBase : 0;
            for (int t : threads) {
                // Sets the team size for the parallel regions inside the kernel call that follows.
                omp_set_num_threads(t);
                double best = 1e30;
                for (int r = 0; r < repeats; ++r) {
                    const double t0 = now();
                    e->function(n, n, out, in, n, n, 0.0f, 0.5f, dx, dy, nullptr, nullptr, nullptr, extra);
                    best = std::min(best, now() - t0);
                }
                // Milliseconds per megapixel, 1e3*best/(n*n/1e6); a 1024 x 1024 image is 1.048576
                // Mpixel.
                std::printf("%-20s %6d %5d %8d %12.2f\n", e->name, code, n, t,
                            1e3 * best / (static_cast<double>(n) * n / 1e6));
            }
        }
        for (Tom_Real **m : {src, coeff, out, dx, dy}) handmade_aligned_free(m);
    }
    return 0;
}
