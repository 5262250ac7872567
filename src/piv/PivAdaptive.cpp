// Adaptive velocity correction (see PivAdaptive.h).
#include "foundation/ParTeam.h"
#include "piv/PivAdaptive.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"

namespace {

// Half-width of a LarWin entry: rounded half up, at least 1. A value that is
// not a number counts as the smallest window; an absurdly large one is held
// to what the image can contain (the clipped window is the whole image then).
int halfWidthOf(Tom_Real lw, int cap) {
  const double r = std::floor(static_cast<double>(lw) + 0.5);
  if (!(r >= 1.0)) return 1;
  if (r > cap) return cap;
  return static_cast<int>(r);
}

int widthCap(const PIV_WorkState *w) { return std::max(w->ImgH, w->ImgW) + 1; }

// WinLoc result -> code of this unit.
int winLocError(int rc) { return rc == -2 ? kPivErrCalcVelKind : -1; }

// Row and column weights of one correction window, owned.
struct WinPair {
  float *wr = nullptr;
  float *wc = nullptr;
  WinPair() = default;
  WinPair(const WinPair &) = delete;
  WinPair &operator=(const WinPair &) = delete;
  WinPair(WinPair &&o) noexcept : wr(o.wr), wc(o.wc) { o.wr = o.wc = nullptr; }
  ~WinPair() {
    handmade_aligned_free(wr);
    handmade_aligned_free(wc);
  }
  // 0, -1 (memory) or kPivErrCalcVelKind; nothing held on failure.
  int make(int h, int g, int kind) {
    if (PivAllocShouldFail()) return -1;
    int rc = WinLoc(h, kind, &wr);
    if (rc == 0) rc = WinLoc(g, kind, &wc);
    if (rc != 0) {
      handmade_aligned_free(wr);
      handmade_aligned_free(wc);
      wr = wc = nullptr;
      return winLocError(rc);
    }
    return 0;
  }
};

// Weighted mean of the predictor over the window of half-width b around grid
// vector (row, col), added to the vector and its second peak.
void correctOne(PIV_WorkState *w, int row, int col, int b, const float *wr, const float *wc) {
  const int h = 2 * b - (w->HCellaIt % 2);
  const int g = 2 * b - (w->WCellaIt % 2);
  const int er = row * w->PassoH + w->HCellaGriglia / 2 + b;
  const int ec = col * w->PassoW + w->WCellaGriglia / 2 + b;
  const int r0 = er - h, c0 = ec - g;
  const int rs = std::max(r0, 0), re = std::min(er, w->ImgH);
  const int cs = std::max(c0, 0), ce = std::min(ec, w->ImgW);
  double su = 0.0, sv = 0.0, sw = 0.0;
  for (int r = rs; r < re; ++r) {
    const double wrr = wr[r - r0];
    const Tom_Real *pu = w->UPred[r];
    const Tom_Real *pv = w->VPred[r];
    double ru = 0.0, rv = 0.0, rw = 0.0;
    for (int c = cs; c < ce; ++c) {
      const double wt = wc[c - c0];
      ru += wt * pu[c];
      rv += wt * pv[c];
      rw += wt;
    }
    su += wrr * ru;
    sv += wrr * rv;
    sw += wrr * rw;
  }
  if (!(sw != 0.0)) return;
  const float du = static_cast<float>(su / sw);
  const float dv = static_cast<float>(sv / sw);
  const int i = row + 1, j = col + 1;
  w->u[i][j] += du;
  w->v[i][j] += dv;
  if (w->uSec) w->uSec[i][j] += du;
  if (w->vSec) w->vSec[i][j] += dv;
}

bool predictorReady(const PIV_WorkState *w) {
  return w && w->UPred && w->VPred && w->u && w->v && w->LarWin;
}

}  // namespace

int GuessLarWinCorVel(int LarMin, int LarMax, float x, float MaxC, float MinC) {
  const float t = (MaxC - x) / (MaxC - MinC) * static_cast<float>(LarMax - LarMin - 1) + 1.0f;
  const float f = static_cast<float>(LarMin) + t;
  // Compared before truncating: an integer bound gives the same decision on
  // the float as on its truncation, and no out-of-range cast can happen.
  if (!(f >= static_cast<float>(LarMin))) return LarMin;
  if (f >= static_cast<float>(LarMax)) return LarMax;
  return static_cast<int>(f);
}

int AdaptiveCorrectionActive(const PIV_WorkState *w) {
  if (!w) return 0;
  return (w->flagAdaptive > 0 && w->NIterazioni - w->ItAtt < w->flagAdaptive) ? 1 : 0;
}

int CorrectionWindowSize(const PIV_WorkState *w, int *h, int *g, int *fh, int *fw) {
  if (!w || !h || !g || !fh || !fw) return -1;
  int bh, bw;
  const int oh = w->HCellaIt % 2, ow = w->WCellaIt % 2;
  if (w->flagAdaptive > 0 && w->ItAtt >= 0) {
    bh = bw = std::max(w->LarMin, 1);
    *h = 2 * bh - oh;
    *g = 2 * bw - ow;
  } else if (w->SemiDimCalcVel != 0) {
    bh = bw = std::max(w->SemiDimCalcVel, 1);
    *h = 2 * bh - oh;
    *g = 2 * bw - ow;
  } else {
    // A degenerate window size below 1 still gets a one-pixel correction
    // window rather than none.
    bh = std::max((w->HCellaIt + 1) / 2, 1);
    bw = std::max((w->WCellaIt + 1) / 2, 1);
    *h = std::max(w->HCellaIt, 1);
    *g = std::max(w->WCellaIt, 1);
  }
  *fh = bh;
  *fw = bw;
  return 0;
}

int CalcLarWinAdaptive(PIV_WorkState *w) {
  if (!w || !w->UPred || !w->VPred || !w->LarWin || !w->FCl) return -1;
  const int R = w->NRigGriglia, C = w->NColGriglia;
  const int H = w->HCellaIt, W = w->WCellaIt;
  const int fh = (H + 1) / 2, fw = (W + 1) / 2;

#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(w->ImgH) * w->ImgW, kParPixelsPerThread))
  for (int j = 1; j <= C; ++j) {
    const int ec = (j - 1) * w->PassoW + w->WCellaGriglia / 2 + fw;
    const int cs = std::max(ec - W, 0), ce = std::min(ec, w->ImgW);
    const int cm = (cs + ce - 1) / 2;
    for (int i = 1; i <= R; ++i) {
      const int er = (i - 1) * w->PassoH + w->HCellaGriglia / 2 + fh;
      const int rs = std::max(er - H, 0), re = std::min(er, w->ImgH);
      const int rm = (rs + re - 1) / 2;
      float su = 0.0f, su2 = 0.0f, sv = 0.0f, sv2 = 0.0f;
      int n = 0;
      for (int l = rs; l <= rm && l < re; ++l) {
        const int lr = rs + re - 1 - l;
        for (int c = cs; c <= cm && c < ce; ++c) {
          const int cr = cs + ce - 1 - c;
          const float a = (w->UPred[l][c] + w->UPred[lr][cr]) * 0.5f;
          const float b = (w->VPred[l][c] + w->VPred[lr][cr]) * 0.5f;
          su += a;
          su2 += a * a;
          sv += b;
          sv2 += b * b;
          ++n;
        }
      }
      float x = NAN;
      if (n > 0) {
        const float fn = static_cast<float>(n);
        float cv = (su2 - su * su / fn) / (fn - 1.0f) + (sv2 - sv * sv / fn) / (fn - 1.0f);
        // A smooth predictor leaves a rounding residue that may fall below 0;
        // its eighth root would be NaN and pick the narrowest window for the
        // most regular field of all.
        if (cv < 0.0f) cv = 0.0f;
        x = std::sqrt(std::sqrt(std::sqrt(cv))) * w->FCl[i][j];
      }
      w->LarWin[i][j] =
          static_cast<Tom_Real>(GuessLarWinCorVel(w->LarMin, w->LarMax, x, w->MaxC, w->MinC));
    }
  }
  return 0;
}

int correctVelocityInternalAdaptive(PIV_WorkState *w, int row, int col) {
  if (!predictorReady(w)) return -1;
  if (row < 0 || col < 0 || row >= w->NRigGriglia || col >= w->NColGriglia) return 0;
  const int b = halfWidthOf(w->LarWin[row + 1][col + 1], widthCap(w));
  WinPair wp;
  const int rc = wp.make(2 * b - (w->HCellaIt % 2), 2 * b - (w->WCellaIt % 2), w->FlagCalcVel);
  if (rc != 0) return rc;
  correctOne(w, row, col, b, wp.wr, wp.wc);
  return 0;
}

int CorrectVelocityAdaptive(PIV_WorkState *w) {
  if (!predictorReady(w)) return -1;
  int rc = CalcLarWinAdaptive(w);
  if (rc != 0) return rc;

  const int R = w->NRigGriglia, C = w->NColGriglia;
  if (R < 1 || C < 1) return 0;
  // One pair of weighting windows per half-width in use, made here once
  // rather than per vector inside the parallel loop.
  const int cap = widthCap(w);
  int bmin = cap, bmax = 1;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      const int b = halfWidthOf(w->LarWin[i][j], cap);
      bmin = std::min(bmin, b);
      bmax = std::max(bmax, b);
    }
  bmin = std::min(bmin, bmax);
  std::vector<char> used(static_cast<size_t>(bmax - bmin + 1), 0);
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) used[halfWidthOf(w->LarWin[i][j], cap) - bmin] = 1;
  std::vector<WinPair> cache(used.size());
  for (size_t k = 0; k < used.size(); ++k) {
    if (!used[k]) continue;
    const int b = bmin + static_cast<int>(k);
    rc = cache[k].make(2 * b - (w->HCellaIt % 2), 2 * b - (w->WCellaIt % 2), w->FlagCalcVel);
    if (rc != 0) return rc;
  }

#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(w->ImgH) * w->ImgW, kParPixelsPerThread))
  for (int j = 0; j < C; ++j)
    for (int i = 0; i < R; ++i) {
      const int b = halfWidthOf(w->LarWin[i + 1][j + 1], cap);
      const WinPair &wp = cache[b - bmin];
      correctOne(w, i, j, b, wp.wr, wp.wc);
    }
  return 0;
}
