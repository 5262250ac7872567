// B-spline evaluator throughput: every entry of the 2-D and 3-D dispatch
// tables that this processor can run, on a deformation-like scan (one
// evaluation per pixel at a smoothly displaced position), per image size.
// Prints points per second and the largest difference to the generic
// evaluator. Usage: bench_coeff [repeats]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/coeff_3d.h"

namespace {

// Seconds on the steady clock as a double; only differences between two calls mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    // Bitmask of the instruction sets this processor offers; it is matched against each table
    // entry's needs below.
    const int features = BSplineDispatchFeatures();
    struct Size {
        long W, H;
    };
    const Size sizes[] = {{256, 256}, {1024, 1024}, {2560, 2160}};
    std::printf("2-D evaluators (points/s, max |diff| to generic)\n");
    for (const Size &s : sizes) {
        std::vector<float> samples(s.W * s.H), c;
        for (long i = 0; i < s.W * s.H; ++i) samples[i] = static_cast<float>(std::sin(0.37 * i) * 100.0);
        for (int k = 0; k < kBSplineEval2DCount; ++k) {
            const BSplineEval2DEntry &e = kBSplineEval2DTable[k];
            // An entry runs only when every bit it needs is in features; the others are left out
            // of the output.
            if ((e.isaNeeds & features) != e.isaNeeds) continue;
            // A zero degree in the table means the evaluator is run at degree 3.
            const long n = e.degree ? e.degree : 3;
            // c is refilled from the raw samples before each conversion, so every entry starts
            // from the same data.
            c = samples;
            SamplesToCoefficients(c.data(), s.W, s.H, n);
            // Displacements tabulated outside the timed loop.
            std::vector<float> dx(s.H), dy(s.W);
            for (long y = 0; y < s.H; ++y) dx[y] = 1.7f * std::sin(0.01f * y);
            for (long x = 0; x < s.W; ++x) dy[x] = 1.3f * std::cos(0.013f * x);
            double best = 1e30, diff = 0, sink = 0;
            for (int r = 0; r < repeats; ++r) {
                const double t0 = now();
                for (long y = 0; y < s.H; ++y)
                    for (long x = 0; x < s.W; ++x) {
                        // The x shift follows the row and the y shift follows the column (up to
                        // 1.7 and 1.3 px), so every point lands between grid nodes.
                        const float px = x + dx[y], py = y + dy[x];
                        const float v = e.function(c.data(), s.W, s.H, n, px, py);
                        sink += v;
                        // Only the first repeat checks against the generic evaluator, and only
                        // where x and y agree in their low six bits (one pixel in 64). Those
                        // reference calls fall inside that repeat's timing, so with a single
                        // repeat the rate includes them.
                        if (r == 0 && ((x ^ y) & 63) == 0)
                            diff = std::fmax(diff, std::fabs(v - InterpolatedValue_2D(c.data(), s.W, s.H, n, px, py)));
                    }
                best = std::fmin(best, now() - t0);
            }
            // Points per second is W*H over the best time. sink*0 prints the running sum so the
            // evaluations cannot be dropped as unused.
            std::printf("%5ldx%-5ld %-34s %10.3g  %.3g  (%g)\n", s.W, s.H, e.name, s.W * s.H / best, diff, sink * 0);
        }
    }
    std::printf("3-D evaluators\n");
    const long W = 96, H = 80, D = 64;
    float ***v = static_cast<float ***>(AmallocCore(1, 4, nullptr, 3, static_cast<int>(H), static_cast<int>(W),
                                                    static_cast<int>(D)));
    if (v == nullptr) return 1;
    for (int k = 0; k < kBSplineEval3DCount; ++k) {
        const BSplineEval3DEntry &e = kBSplineEval3DTable[k];
        if ((e.isaNeeds & features) != e.isaNeeds) continue;
        const long n = e.degree ? e.degree : 3;
        // Treats v[0][0] as one contiguous block of W*H*D floats. It is refilled for each entry
        // because the conversion below rewrites it.
        for (long i = 0; i < W * H * D; ++i) v[0][0][i] = static_cast<float>(std::cos(0.11 * i));
        SamplesToCoefficients_3D(v, nullptr, W, H, D, n);
        double best = 1e30, sink = 0;
        for (int r = 0; r < repeats; ++r) {
            const double t0 = now();
            for (long y = 0; y < H; ++y)
                for (long x = 0; x < W; ++x)
                    for (long z = 0; z < D; ++z) sink += e.function(v, W, H, D, n, x + 0.3f, y - 0.6f, z + 0.45f);
            best = std::fmin(best, now() - t0);
        }
        // Each repeat makes 96*80*64 = 491520 evaluations.
        std::printf("%ldx%ldx%ld %-34s %10.3g  (%g)\n", W, H, D, e.name, W * H * D / best, sink * 0);
    }
    handmade_aligned_free(v);
    return 0;
}
