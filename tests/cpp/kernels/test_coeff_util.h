// Fixtures shared by the B-spline tests of this folder.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/all_deall.h"
#include "support/oracles.h"

namespace coeff_test {

// The independent references live in tests/cpp/support/oracles.h.
using velix_oracle::betaAtInteger;
using velix_oracle::denseCoefficients;
using velix_oracle::foldIndex;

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
