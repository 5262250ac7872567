// The two band-limited resampling kernels: the windowed normalised sinc
// (Dist_Sinc2) and the Fourier interpolation of a small patch (Dist_SincFo2).
// Both are serial: they are the slow, accurate end of the scheme table.
#include <fftw3.h>

#include <cmath>
#include <cstdlib>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/distorte.h"
#include "kernels/distorte_base.h"

namespace {

constexpr float kPiF = 3.1415927f;
constexpr float kTwoPiF = 6.2831855f;

// Weights of the 2n taps a = 1-n .. n at fraction t: sin(pi (a - t)) /
// (pi (a - t)), with the common sine formed once and its sign alternating.
void sincWeights(int n, float t, float *w) {
    // Since sin(pi (x + 1)) = -sin(pi x), every tap's sine equals one shared value with the sign
    // flipping from tap to tap, so only one sin call is made per axis; a sign common to all
    // weights cancels in the num / den ratio of Dist_Sinc2.
    const float S = static_cast<float>(std::sin(static_cast<double>((n - 1 - t) * kPiF)));
    for (int k = 0; k < 2 * n; ++k) {
        const float d = static_cast<float>(1 - n + k) - t;
        const float num = (k & 1) ? -S : S;
        // Only when t is 0 and k = n - 1 can d be zero (the tap on the base sample); there the
        // weight is the limit 1 instead of a division by zero.
        w[k] = (std::fabs(d) < 1e-21f) ? 1.0f : num / (d * kPiF);
    }
}

void fillAll(int rows, int cols, Tom_Real **out, float fill) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) out[i][j] = fill;
}

}  // namespace

int Dist_Sinc2(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
               float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
               Tom_Real **dy0, fptrOut progress, int n) {
    if (rows <= 0 || cols <= 0 || !out || !in) return 0;
    // At least 2 taps per axis.
    if (n < 1) n = 1;
    const DistSrc v{in, inRows, inCols, fill};
    // One block holds both 2n-entry weight sets: rows first, columns from wc on.
    float *wr = static_cast<float *>(std::malloc(sizeof(float) * 4 * static_cast<size_t>(n)));
    if (!wr) {
        fillAll(rows, cols, out, fill);
        return -1;
    }
    float *wc = wr + 2 * n;
    for (int i = 0; i < rows; ++i) {
        // Reports the fraction of rows finished, before each row.
        if (progress) progress(static_cast<float>(i) / static_cast<float>(rows), 1, nullptr);
        for (int j = 0; j < cols; ++j) {
            float ex, ey, p, q;
            distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
            if (!distDispOK(ex) || !distDispOK(ey)) {
                out[i][j] = fill;
                continue;
            }
            // Floor puts the fraction in [0, 1), so the taps r + 1 - n .. r + n sit n on each side
            // of the point. Example n = 2, ey = -1.25: base -2, q = 0.75, taps on rows i-3..i
            // around i-1.25.
            const long c = j + distBaseF(ex, &p);
            const long r = i + distBaseF(ey, &q);
            sincWeights(n, q, wr);
            sincWeights(n, p, wc);
            float num = 0.0f, den = 0.0f;
            // Separable sum; den collects the same weights over unit samples, so the result is
            // normalised and a constant image comes back unchanged. Samples outside read as fill.
            for (int a = 0; a < 2 * n; ++a) {
                const long rr = r + 1 - n + a;
                float hn = 0.0f, hd = 0.0f;
                for (int b = 0; b < 2 * n; ++b) {
                    hn += wc[b] * v(rr, c + 1 - n + b);
                    hd += wc[b];
                }
                num += wr[a] * hn;
                den += wr[a] * hd;
            }
            out[i][j] = (den != 0.0f) ? num / den : fill;
        }
    }
    std::free(wr);
    return 0;
}

int Dist_SincFo2(int rows, int cols, Tom_Real **out, Tom_Real **in, int inRows, int inCols,
                 float fill, float scale, Tom_Real **dx, Tom_Real **dy, Tom_Real **dx0,
                 Tom_Real **dy0, fptrOut progress, int N) {
    if (rows <= 0 || cols <= 0 || !out || !in) return 0;
    // The patch is N x N, at most 400 samples.
    if (N < 2 || N > 20) {
        fillAll(rows, cols, out, fill);
        return -1;
    }
    const int G = N / 2 + 1;  // column frequencies of the r2c result
    const bool even = (N % 2) == 0;
    // P is the patch column (and row) left of the point. Even N with rule T puts the point between
    // patch samples P and P + 1; odd N with rule N puts it within half a sample of the centre P.
    const int P = even ? N / 2 - 1 : (N - 1) / 2;
    Tom_Real **buf = fftw_alloc2D(N, N);
    float *tab = static_cast<float *>(std::malloc(sizeof(float) * 2 * G));
    fftwf_plan plan = nullptr;
    if (buf && tab) {
        VelixFftPlanLock lock;
        // Made once and reused for every pixel through fftwf_execute, since buf never moves;
        // planning is not thread-safe in FFTW, so it runs only inside the lock's scope.
        plan = fftwf_plan_dft_r2c_2d(N, N, buf[0], reinterpret_cast<fftwf_complex *>(buf[0]),
                                     FFTW_ESTIMATE);
    }
    if (!plan) {
        std::free(tab);
        handmade_aligned_free(buf);
        fillAll(rows, cols, out, fill);
        return -1;
    }
    float *cosx = tab, *sinx = tab + G;
    const DistSrc v{in, inRows, inCols, fill};
    const float invNN = 1.0f / static_cast<float>(N * N);
    for (int i = 0; i < rows; ++i) {
        if (progress) progress(static_cast<float>(i) / static_cast<float>(rows), 1, nullptr);
        for (int j = 0; j < cols; ++j) {
            float ex, ey, p, q;
            distDisp(i, j, scale, dx, dy, dx0, dy0, &ex, &ey);
            if (!distDispOK(ex) || !distDispOK(ey)) {
                out[i][j] = fill;
                continue;
            }
            const long bx = even ? distBaseT(ex, &p) : distBaseN(ex, &p);
            const long by = even ? distBaseT(ey, &q) : distBaseN(ey, &q);
            const long r0 = i + by - P, c0 = j + bx - P;
            // Fully inside: a direct copy; otherwise each sample goes through v, which gives fill
            // outside.
            if (v.inside(r0, r0 + N - 1, c0, c0 + N - 1)) {
                for (int k = 0; k < N; ++k)
                    for (int l = 0; l < N; ++l) buf[k][l] = in[r0 + k][c0 + l];
            } else {
                for (int k = 0; k < N; ++k)
                    for (int l = 0; l < N; ++l) buf[k][l] = v(r0 + k, c0 + l);
            }
            fftwf_execute(plan);
            // Negated position of the displaced point inside the patch.
            const float mx = (static_cast<float>(bx) - ex) - static_cast<float>(P);
            // Example N = 4, ex = 0.3: bx = 0, P = 1, mx = -1.3, the point at patch column 1.3.
            const float my = (static_cast<float>(by) - ey) - static_cast<float>(P);
            for (int g = 0; g < G; ++g) {
                // Only the G stored column frequencies are evaluated; the rest are conjugates,
                // accounted for by the doubling below.
                const double ang = static_cast<float>(g) * (mx / N) * kTwoPiF;
                cosx[g] = static_cast<float>(std::cos(ang));
                sinx[g] = static_cast<float>(std::sin(ang));
            }
            // The Nyquist frequency has no signed partner, so its sine is dropped and only its
            // real cosine part enters.
            if (even) sinx[N / 2] = 0.0f;
            // Up to 400 terms: a double sum keeps the patch samples exact to
            // single precision (the terms themselves stay single).
            double sum = 0.0;
            for (int f = 0; f < N; ++f) {
                // Row frequencies above N/2 stand for negative ones, so the phase uses the signed
                // frequency.
                const int fs = (f <= N / 2) ? f : f - N;
                const double ang = static_cast<float>(fs) * (my / N) * kTwoPiF;
                const float cy = static_cast<float>(std::cos(ang));
                const float sy = (even && f == N / 2) ? 0.0f : static_cast<float>(std::sin(ang));
                const Tom_Real *X = buf[f];  // interleaved re, im of row frequency f
                for (int g = 0; g < G; ++g) {
                    const float cx = cosx[g], sx = sinx[g];
                    // Re(X e^{-i angle}) with angle the sum of both axis phases: one term of the
                    // inverse DFT at the displaced point.
                    float term = (cx * cy - sx * sy) * X[2 * g] + (cx * sy + sx * cy) * X[2 * g + 1];
                    // Every column frequency except 0 and the even Nyquist stands for itself and
                    // its conjugate.
                    if (!(g == 0 || (even && g == N / 2))) term *= 2.0f;
                    sum += term;
                }
            }
            // FFTW's transforms are unnormalised, hence the 1 / N^2.
            out[i][j] = static_cast<float>(sum * invNN);
        }
    }
    VelixFftDestroyPlan(&plan);
    std::free(tab);
    handmade_aligned_free(buf);
    return 0;
}
