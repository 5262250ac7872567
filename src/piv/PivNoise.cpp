// Image noise removal (see PivNoise.h).
#include "piv/PivNoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/all_deall.h"

namespace {

// Owns one aligned buffer and frees it when the call returns, so every exit of RemoveNoiseB, the
// early -1 included, releases the buffers the call made for itself.
struct Block {
  void *p = nullptr;
  Block() = default;
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { handmade_aligned_free(p); }
};

// An H x W image of Tom_Real rows from AmallocCore, or null when PivAllocShouldFail returns true.
Tom_Real **newImage(int H, int W) {
  if (PivAllocShouldFail()) return nullptr;
  return static_cast<Tom_Real **>(AmallocCore(0, sizeof(Tom_Real), nullptr, 2, H, W));
}

}  // namespace

int RemoveNoiseB(PIV_WorkState *w) {
  if (!w || !w->ImgDefA || !w->ImgDefB) return -1;
  const int H = w->ImgH, W = w->ImgW;
  // An empty image only resets both counters; the images are left untouched and the call succeeds.
  if (H < 1 || W < 1) {
    w->ContRemNoise = 0;
    w->ContCap = 0;
    return 0;
  }
  const bool zeroing = (w->FlagRemNoise == 1 && w->ItAtt > 0) ||
                       (w->FlagRemNoise < 0 && w->FlagRemNoise + w->NIterazioni < w->ItAtt);
  const bool capping = w->PercCap > 0;
  // Half-widths of the window; a negative cell size is clamped to 0, which leaves a one-pixel
  // window where dA and dB are 0 and nothing changes.
  const int hh = std::max(w->HCellaIt / 2, 0);
  const int hw = std::max(w->WCellaIt / 2, 0);
  const int ring = 2 * hw + 1;

  Block own[2], rings;
  Tom_Real **NA = w->ImgNoiseA, **NB = w->ImgNoiseB;
  if (!NA) {
    NA = newImage(H, W);
    own[0].p = NA;
  }
  if (!NB) {
    NB = newImage(H, W);
    own[1].p = NB;
  }
  if (!PivAllocShouldFail())
    rings.p = handmade_aligned_malloc(sizeof(float) * 4 * static_cast<size_t>(ring), 64);
  // Returning here, before any copy, leaves the images and counters as they were.
  if (!NA || !NB || !rings.p) return -1;
  float *rA = static_cast<float *>(rings.p);
  float *rB = rA + ring, *rAA = rB + ring, *rBB = rAA + ring;

  Tom_Real **A = w->ImgDefA, **B = w->ImgDefB;
  // Decisions go into NA, NB while A, B stay unchanged, so every window statistic is taken from
  // the entry images.
  for (int k = 0; k < H; ++k) {
    std::memcpy(NA[k], A[k], sizeof(Tom_Real) * W);
    std::memcpy(NB[k], B[k], sizeof(Tom_Real) * W);
  }

  const float pf = w->PercFc, pc = w->PercCap;
  int nZero = 0, nCap = 0;
  for (int k = 0; k < H; ++k) {
    const int r0 = std::max(k - hh, 0), r1 = std::min(k + hh, H - 1);
    const int nr = r1 - r0 + 1;
    // Column c of the window rows into its ring slot.
    auto column = [&](int c) {
      float a = 0.0f, b = 0.0f, aa = 0.0f, bb = 0.0f;
      for (int r = r0; r <= r1; ++r) {
        const float x = A[r][c], y = B[r][c];
        a += x;
        b += y;
        aa += x * x;
        bb += y * y;
      }
      const int s = c % ring;
      rA[s] = a;
      rB[s] = b;
      rAA[s] = aa;
      rBB[s] = bb;
    };
    float SA = 0.0f, SB = 0.0f, SAA = 0.0f, SBB = 0.0f;
    // Primes the sums with columns 0..hw, the window of column 0.
    const int cEnd0 = std::min(hw, W - 1);
    for (int c = 0; c <= cEnd0; ++c) {
      column(c);
      const int s = c % ring;
      SA += rA[s];
      SB += rB[s];
      SAA += rAA[s];
      SBB += rBB[s];
    }
    for (int c = 0; c < W; ++c) {
      if (c > 0) {
        // The column leaving and the one entering share a slot (hw 2, ring 5, c 3: out 0 and in 5
        // both use slot 0), so the subtraction must come before column(in) overwrites it.
        const int out = c - hw - 1;
        if (out >= 0) {
          const int s = out % ring;
          SA -= rA[s];
          SB -= rB[s];
          SAA -= rAA[s];
          SBB -= rBB[s];
        }
        const int in = c + hw;
        if (in < W) {
          column(in);
          const int s = in % ring;
          SA += rA[s];
          SB += rB[s];
          SAA += rAA[s];
          SBB += rBB[s];
        }
      }
      // Border windows count only columns inside the image: W 10, hw 2, c 0 gives min(2,9) -
      // max(-2,0) + 1 = 3.
      const int nc = std::min(c + hw, W - 1) - std::max(c - hw, 0) + 1;
      const float n = static_cast<float>(nr * nc);
      const float mA = SA / n, mB = SB / n;
      const float dA = A[k][c] - mA, dB = B[k][c] - mB;
      // Example: mA = mB = 100, PercFc 0.5, dA +70, dB -40: opposite signs and 110 > 100, so both
      // pixels become 0.
      if (zeroing && dA * dB < 0.0f &&
          std::fabs(dA) + std::fabs(dB) > pf * (std::fabs(mA) + std::fabs(mB))) {
        NA[k][c] = 0.0f;
        NB[k][c] = 0.0f;
        ++nZero;
        continue;
      }
      if (capping) {
        // Population variance from the sliding sums; rounding may leave a
        // small negative residue on flat patches, which means 0.
        const float vA = std::max((SAA - SA * mA) / n, 0.0f);
        const float vB = std::max((SBB - SB * mB) / n, 0.0f);
        const float capA = pc * std::sqrt(vA), capB = pc * std::sqrt(vB);
        bool hit = false;
        // Only values above the cap are lowered; values far below the mean are kept.
        if (dA > capA) {
          NA[k][c] = mA + capA;
          hit = true;
        }
        if (dB > capB) {
          NB[k][c] = mB + capB;
          hit = true;
        }
        if (hit) ++nCap;
      }
    }
  }

  for (int k = 0; k < H; ++k) {
    std::memcpy(A[k], NA[k], sizeof(Tom_Real) * W);
    std::memcpy(B[k], NB[k], sizeof(Tom_Real) * W);
  }
  w->ContRemNoise = nZero;
  w->ContCap = nCap;
  return 0;
}
