// Oracles and fixtures shared by the B-spline tests of this folder.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/all_deall.h"

namespace coeff_test {

// Centred B-spline of degree n at an integer d, by the Cox-de Boor recursion in
// long double (uniform B-spline on [0, n+1] at d + (n+1)/2).
inline long double betaAtInteger(int n, int d) {
    // Uniform spline values B_n(u + j) for the fractional part u of the point.
    const long double x = d + (n + 1) / 2.0L;
    const long double u = x - std::floor(x);
    const long j0 = static_cast<long>(std::floor(x));
    std::vector<long double> b(1, 1.0L);
    for (int dd = 1; dd <= n; ++dd) {
        std::vector<long double> nb(dd + 1, 0.0L);
        for (int j = 0; j <= dd; ++j) {
            const long double left = (j < dd) ? (u + j) * b[j] : 0.0L;
            const long double right = (j >= 1) ? (dd + 1 - u - j) * b[j - 1] : 0.0L;
            nb[j] = (left + right) / dd;
        }
        b.swap(nb);
    }
    if (j0 < 0 || j0 > n) return 0.0L;
    return b[j0];
}

inline long foldIndex(long i, long N) {
    if (N == 1) return 0;
    const long p = 2 * N - 2;
    i %= p;
    if (i < 0) i += p;
    return i >= N ? p - i : i;
}

// Coefficients of one mirror-continued line: solves the dense knot matrix
// A[i][fold(k)] += beta(i - k) by Gaussian elimination with partial pivoting.
inline std::vector<double> denseCoefficients(const std::vector<double> &s, int n) {
    const long N = static_cast<long>(s.size());
    const int h = n / 2 + 1;
    std::vector<long double> A(N * N, 0.0L), rhs(s.begin(), s.end());
    for (long i = 0; i < N; ++i)
        for (long k = i - h; k <= i + h; ++k) A[i * N + foldIndex(k, N)] += betaAtInteger(n, static_cast<int>(i - k));
    for (long c = 0; c < N; ++c) {
        long piv = c;
        for (long r = c + 1; r < N; ++r)
            if (std::fabs(A[r * N + c]) > std::fabs(A[piv * N + c])) piv = r;
        for (long k = 0; k < N; ++k) std::swap(A[c * N + k], A[piv * N + k]);
        std::swap(rhs[c], rhs[piv]);
        for (long r = c + 1; r < N; ++r) {
            const long double f = A[r * N + c] / A[c * N + c];
            for (long k = c; k < N; ++k) A[r * N + k] -= f * A[c * N + k];
            rhs[r] -= f * rhs[c];
        }
    }
    std::vector<double> x(N);
    for (long r = N - 1; r >= 0; --r) {
        long double v = rhs[r];
        for (long k = r + 1; k < N; ++k) v -= A[r * N + k] * x[k];
        x[r] = static_cast<double>(v / A[r * N + r]);
    }
    return x;
}

// Deterministic pseudo-random values in [-1, 1).
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
    }
    float uniform(float lo, float hi) { return lo + static_cast<float>((next() + 1.0) * 0.5) * (hi - lo); }
};

// Forces the processor-feature flag for one scope; the next query after the
// scope probes the real processor again.
struct ForcedFeatures {
    explicit ForcedFeatures(int flag) { setFlagAVXSSE_ForTest(flag); }
    ~ForcedFeatures() { setFlagAVXSSE_ForTest(0); }
};

// Volume v[y][x][z] (extents H, W, D) as an AmallocArray, released on scope exit.
struct Volume {
    float ***v = nullptr;
    long W, H, D;
    Volume(long W_, long H_, long D_) : W(W_), H(H_), D(D_) {
        v = static_cast<float ***>(AmallocCore(1, 4, nullptr, 3, static_cast<int>(H), static_cast<int>(W),
                                               static_cast<int>(D)));
    }
    ~Volume() { handmade_aligned_free(v); }
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;
    float *data() const { return v[0][0]; }
    long size() const { return W * H * D; }
};

}  // namespace coeff_test
