// Correlation workspace: construction, weighting window, compensation matrix,
// peak-search limits and the accumulator of the re-evaluation.
#include "piv/PivWorkspace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"
#include "kernels/FFT3Tomo.h"

namespace {

// Padded FFT frame; the arguments are width first, then height. When PivAllocShouldFail reports
// true, null comes back without allocating, so the caller's -1 path runs.
float **allocPadded(int W, int H) {
  if (PivAllocShouldFail()) return nullptr;
  return fftw_alloc2D(W, H);
}

// H rows by W columns from AmallocCore, with the same forced-failure check as allocPadded.
float **allocMat(int H, int W) {
  if (PivAllocShouldFail()) return nullptr;
  return static_cast<float **>(AmallocCore(0, sizeof(float), nullptr, 2, H, W));
}

// One extra byte is requested when n is 0, so the allocation is never zero-sized; 64-byte
// alignment.
float *allocVec(size_t n) {
  if (PivAllocShouldFail()) return nullptr;
  return static_cast<float *>(handmade_aligned_malloc(n * sizeof(float) + (n == 0), 64));
}

// Frees and then nulls the pointer, so releasing the same field twice does nothing.
// DeallocDatiCorr relies on this after a partial InitDatiCorr.
template <typename T>
void release(T *&p) {
  if (p) handmade_aligned_free(p);
  p = nullptr;
}

// Signed lag of index i in a circular dimension of n cells, as the
// compensation matrix reads it (i < n/2 positive).
inline int lagOf(int i, int n) { return i < n / 2 ? i : i - n; }

}  // namespace

// Kind <= 0 fills ones without calling WinLoc. Otherwise each cell is the product of the vertical
// profile (rows samples) and the horizontal profile (cols samples).
int SetWindowing(float **m, int rows, int cols, int kind) {
  if (kind <= 0) {
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) m[i][j] = 1.0f;
    return 0;
  }
  float *vy = nullptr, *vx = nullptr;
  int rc = WinLoc(rows, kind, &vy);
  if (rc == 0) rc = WinLoc(cols, kind, &vx);
  if (rc == 0) {
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) m[i][j] = vy[i] * vx[j];
  }
  // Both profiles are released on every path, including when the second WinLoc fails after the
  // first succeeded.
  release(vy);
  release(vx);
  return rc;
}

void InitializeTrovaMax(DatiTrovaMax *t, int W, int H) {
  t->W = W;
  t->H = H;
  const int c = t->MaxDispInCC;
  int lx, ly;
  if (c > 0) {
    // Example with W = 32: c = 40 gives lx = 40, later clamped to 16; c = -4 gives (-32)/(-4) = 8,
    // kept at 8.
    lx = ly = std::max(2, c);
  } else if (c < 0) {
    lx = std::max(2, (-W) / c);
    ly = std::max(2, (-H) / c);
  } else {
    lx = W / 2;
    ly = H / 2;
  }
  // Beyond half the window the search would revisit lags or leave the map.
  t->LimX = std::max(1, std::min(lx, W / 2));
  // The outer max(1, ...) keeps a limit of at least 1 even when H / 2 is 0.
  t->LimY = std::max(1, std::min(ly, H / 2));
}

namespace {

// M / C(dy, dx) of the weighting window correlated with a top-hat of the same
// size, both centred in a doubled zero-padded frame.
int numericCompensation(DatiCorr *dc, float **peso) {
  const int H = dc->HCella, W = dc->WCella;
  // The doubled frame holds the whole linear correlation of two H x W windows, so no lag wraps
  // onto another.
  const int H2 = 2 * H, W2 = 2 * W;
  float **first = allocPadded(W2, H2);
  float **second = allocPadded(W2, H2);
  int rc = -1;
  if (first && second) {
    for (int i = 0; i < H2; ++i) {
      std::memset(first[i], 0, sizeof(float) * W2);
      std::memset(second[i], 0, sizeof(float) * W2);
    }
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        // Both windows start at (H/2, W/2) in the frame, the same offset for each, so lag 0 lands
        // at cell [0][0].
        first[H / 2 + i][W / 2 + j] = dc->Pesi[i][j];
        second[H / 2 + i][W / 2 + j] = 1.0f;
      }
    fftwf_plan p[3] = {nullptr, nullptr, nullptr};
    int made;
    {
      VelixFftPlanLock lock;
      made = PivAllocShouldFail() ? -1
                                  : Cross_CorrConPlan(first, second, H2, W2, &p[0], &p[1], &p[2], 0);
    }
    if (made == 0) {
      // Called with mode 1 between creation (mode 0) and destruction (mode -1); only those two
      // take the planning lock. The map is then read from second.
      Cross_CorrConPlan(first, second, H2, W2, &p[0], &p[1], &p[2], 1);
      {
        VelixFftPlanLock lock;
        Cross_CorrConPlan(first, second, H2, W2, &p[0], &p[1], &p[2], -1);
      }
      // M is the largest value of the map, so the compensation is 1 where the overlap is largest.
      float M = second[0][0];
      for (int i = 0; i < H2; ++i)
        for (int j = 0; j < W2; ++j) M = std::max(M, second[i][j]);
      for (int r = 0; r < H; ++r) {
        const int dy = lagOf(r, H);
        // Negative lags come from the end of the doubled frame. Example with H = 8, r = 6: dy =
        // -2, so rr = 14.
        const int rr = dy < 0 ? H2 + dy : dy;
        for (int c = 0; c < W; ++c) {
          const int dx = lagOf(c, W);
          const float C = second[rr][dx < 0 ? W2 + dx : dx];
          // No weighted overlap left at this lag: a fit there means nothing,
          // and the quotient would be infinite.
          peso[r][c] = C > 0.0f ? M / C : 0.0f;
        }
      }
      rc = 0;
    }
  }
  release(first);
  release(second);
  return rc;
}

}  // namespace

int InitializeWinDatiCorr(DatiCorr *dc) {
  DatiTrovaMax *t = dc->TrovaMax;
  const int H = dc->HCella, W = dc->WCella;
  // The previous matrix is freed first. On failure PesoCorr stays null, not stale.
  release(t->PesoCorr);
  float **peso = allocMat(H, W);
  if (!peso) return -1;
  if (dc->FlagPesoCorr == 0) {
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) peso[r][c] = 1.0f;
  } else if (dc->FlagWindowing <= 0) {
    for (int r = 0; r < H; ++r) {
      // Top-hat overlap fraction. Example with H = 8: r = 5 gives dy = 3, fy = 0.625, so that
      // row's factor is 1.6; r = 4 gives dy = 4, fy = 0.5.
      const int dy = r < H / 2 ? r : H - r;
      const float fy = 1.0f - static_cast<float>(dy) / H;
      for (int c = 0; c < W; ++c) {
        const int dx = c < W / 2 ? c : W - c;
        const float fx = 1.0f - static_cast<float>(dx) / W;
        peso[r][c] = 1.0f / (fy * fx);
      }
    }
  } else if (numericCompensation(dc, peso) != 0) {
    handmade_aligned_free(peso);
    return -1;
  }
  t->PesoCorr = peso;
  return 0;
}

int InitDatiCorr(PIV_WorkState *w, DatiCorr *dc, int H, int W) {
  // Every pointer is nulled before the first early return, so DeallocDatiCorr frees exactly what
  // was allocated, whichever step failed.
  dc->UltCol = dc->UltFine = dc->UltRiga = 2147483647;
  dc->FlagWindowing = w->FlagWindowing;
  dc->HCella = H;
  dc->WCella = W;
  dc->MatA = dc->MatB = dc->MatA2 = dc->MatB2 = dc->MatAW = dc->MatBW = nullptr;
  dc->Pesi = dc->PesiFFT = dc->MatAcc = nullptr;
  for (float *&s : dc->SommeCol) s = nullptr;
  dc->ProfY = dc->ProfX = nullptr;
  dc->TrovaMax = nullptr;
  dc->NAcc = 0;
  // The size and MaxDispInCC checks come before any allocation.
  if (H < 4 || W < 4 || w->MaxDispInCC == 0) return -2;

  if (!PivAllocShouldFail()) dc->TrovaMax = static_cast<DatiTrovaMax *>(std::calloc(1, sizeof(DatiTrovaMax)));
  if (!dc->TrovaMax) return -1;

  float ***pad[] = {&dc->MatA, &dc->MatB, &dc->MatA2, &dc->MatB2, &dc->MatAW, &dc->MatBW, &dc->PesiFFT};
  // Seven padded buffers; the loop stops at the first failed allocation.
  for (float ***p : pad)
    if (!(*p = allocPadded(W, H))) return -1;
  if (!(dc->Pesi = allocMat(H, W))) return -1;
  if (!(dc->MatAcc = allocPadded(W, H))) return -1;

  float *block = allocVec(static_cast<size_t>(26) * W);
  if (!block) return -1;
  // The 26 arrays are consecutive slices of one block; only SommeCol[0] owns it.
  for (int k = 0; k < 26; ++k) dc->SommeCol[k] = block + static_cast<size_t>(k) * W;
  if (!(dc->ProfY = allocVec(H))) return -1;
  if (!(dc->ProfX = allocVec(W))) return -1;

  if (SetWindowing(dc->Pesi, H, W, dc->FlagWindowing) != 0) return -1;
  // The weight at the window centre divides the direct-correlation profiles.
  if (!(dc->Pesi[H / 2][W / 2] > 0.0f)) return -2;

  // The sum is kept in double; MediaPesi is the mean weight.
  double sum = 0.0;
  for (int i = 0; i < H; ++i)
    for (int j = 0; j < W; ++j) {
      dc->PesiFFT[i][j] = dc->Pesi[i][j];
      sum += dc->Pesi[i][j];
    }
  dc->MediaPesi = static_cast<float>(sum / (static_cast<double>(H) * W));

  DatiTrovaMax *t = dc->TrovaMax;
  t->MaxDispInCC = w->MaxDispInCC;
  // The calloc has already zeroed this field; the release at the top of InitializeWinDatiCorr
  // finds nothing to free.
  t->PesoCorr = nullptr;
  t->Corr = dc->MatA;
  dc->OffH = dc->OffW = 0;
  // FlagPesoCorr and MaxDispInCC must be set before the two calls below read them.
  dc->FlagPesoCorr = w->FlagPesoCorr;

  InitializeTrovaMax(t, W, H);
  return InitializeWinDatiCorr(dc) == 0 ? 0 : -1;
}

int DatiCorrPlans(DatiCorr *dc, int doubleCorr, int mode) {
  const int H = dc->HCella, W = dc->WCella;
  fftwf_plan *p = dc->Piani1, *q = dc->Piani2;
  if (mode == 0 && PivAllocShouldFail()) return -1;
  if (doubleCorr) {
    int rc = Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0],
                                     &p[1], &p[2], &p[3], &p[4], &p[5], mode);
    if (rc == 0)
      rc = Cross_DoppiaCorrConPlan(dc->MatA, dc->MatBW, dc->MatA2, dc->MatB2, H, W, &q[0], &q[1],
                                   &q[2], &q[3], &q[4], &q[5], mode);
    // In creation mode a failure of the second set destroys the first set again.
    if (rc != 0 && mode == 0)
      Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0], &p[1],
                              &p[2], &p[3], &p[4], &p[5], -1);
    return rc;
  }
  // The single correlation uses only Piani1[0..2].
  return Cross_CorrConPlan(dc->MatB, dc->MatA, H, W, &p[0], &p[1], &p[2], mode);
}

int DeallocDatiCorr(DatiCorr *dc) {
  if (!dc) return -1;
  release(dc->MatA);
  release(dc->MatB);
  release(dc->MatA2);
  release(dc->MatB2);
  release(dc->MatAW);
  release(dc->MatBW);
  release(dc->Pesi);
  release(dc->PesiFFT);
  release(dc->MatAcc);
  release(dc->SommeCol[0]);
  // All slices are nulled because SommeCol[1..25] point into the freed block.
  for (float *&s : dc->SommeCol) s = nullptr;
  release(dc->ProfY);
  release(dc->ProfX);
  if (dc->TrovaMax) {
    release(dc->TrovaMax->PesoCorr);
    std::free(dc->TrovaMax);
    dc->TrovaMax = nullptr;
  }
  return -1;
}

void OpDatiCorr(DatiCorr *dc, int op) {
  const int H = dc->HCella, W = dc->WCella;
  float **A = dc->MatA, **S = dc->MatAcc;
  switch (op) {
    case 0:
      for (int i = 0; i < H; ++i) std::memcpy(S[i], A[i], sizeof(float) * W);
      dc->NAcc = 1;
      break;
    case 1:
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) S[i][j] += A[i][j];
      ++dc->NAcc;
      break;
    case 2:
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) S[i][j] *= A[i][j];
      ++dc->NAcc;
      break;
    case -1: {
      // MatA is counted as the latest map, not yet added. Example: ops 0, 1 give NAcc 2, then -1
      // divides the sum of three maps by 3.
      const float k = static_cast<float>(dc->NAcc + 1);
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) A[i][j] = (S[i][j] + A[i][j]) / k;
      dc->NAcc = 1;
      break;
    }
    case -2: {
      const double e = 1.0 / (dc->NAcc + 1);
      for (int i = 0; i < H; ++i)
        for (int j = 0; j < W; ++j) {
          const float p = S[i][j] * A[i][j];
          // Geometric mean: the NAcc+1-th root of the product; non-positive products give 0.
          A[i][j] = p > 0.0f ? static_cast<float>(std::pow(static_cast<double>(p), e)) : 0.0f;
        }
      // MatA now holds one combined map, so the count restarts at 1.
      dc->NAcc = 1;
      break;
    }
    default:
      break;
  }
}
