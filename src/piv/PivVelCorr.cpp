// Plain and weighted velocity correction by sliding column sums.
#include "foundation/ParTeam.h"
#include "piv/PivVelCorr.h"

#include <omp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"
#include "kernels/distorte.h"
#include "piv/PivAdaptive.h"

namespace {

// Adds the rounded grid predictor of kinds 3 (symmetric, shift 2*round(p/2))
// and 4 (one-sided, shift round(p)).
void correctIntegerShift(PIV_WorkState *w, ImageSchemeWindows kind) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
#pragma omp parallel for schedule(static) num_threads(ParTeamSize(static_cast<long>(R) * C, kParVectorsPerThread))
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      const WindowShift s = ImageSchemeWindowShift(kind, w->UPred[i][j], w->VPred[i][j]);
      const float du = static_cast<float>(s.bx - s.ax);
      const float dv = static_cast<float>(s.by - s.ay);
      w->u[i][j] += du;
      w->uSec[i][j] += du;
      w->v[i][j] += dv;
      w->vSec[i][j] += dv;
    }
}

struct Window {
  int h, g, fh, fw;
};

// wr, wc: row and column weights (null for the plain mean).
int correctWindowed(PIV_WorkState *w, const Window &win, const float *wr, const float *wc) {
  const int R = w->NRigGriglia, C = w->NColGriglia, H = w->ImgH, W = w->ImgW;
  int failed = 0;
  // The work per vector is a window of pixel columns: sized by pixels.
  ParBarrier bar;
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(H) * W, kParPixelsPerThread))
  {
    bar.join(omp_get_num_threads());
    double *colU = static_cast<double *>(handmade_aligned_malloc(sizeof(double) * W, 64));
    double *colV = static_cast<double *>(handmade_aligned_malloc(sizeof(double) * W, 64));
    if (!colU || !colV) {
#pragma omp atomic write
      failed = 1;
    }
    // No vector is corrected unless every thread has its buffers.
    bar.wait();
    int stop;
#pragma omp atomic read
    stop = failed;
    // Grid rows handed out one at a time: the border rows cover fewer pixel
    // rows, and a descheduled thread must not hold back a fixed share. A row's
    // corrections depend on that row alone.
#pragma omp for schedule(dynamic, 1) nowait
    for (int i0 = 0; i0 < R; ++i0) {
      if (stop) continue;
      const int er = i0 * w->PassoH + w->HCellaGriglia / 2 + win.fh;
      const int rs = er - win.h;
      const int r0 = rs < 0 ? 0 : rs, r1 = er > H ? H : er;  // rows r0 .. r1-1
      if (r0 >= r1) continue;
      double rowWeight = 0.0;
      for (int r = r0; r < r1; ++r) rowWeight += wr ? wr[r - rs] : 1.0;
      // Columns any window of this grid row touches.
      const int ecFirst = w->WCellaGriglia / 2 + win.fw;
      const int ecLast = (C - 1) * w->PassoW + ecFirst;
      const int c0 = ecFirst - win.g < 0 ? 0 : ecFirst - win.g;
      const int c1 = ecLast > W ? W : ecLast;
      for (int c = c0; c < c1; ++c) {
        colU[c] = 0.0;
        colV[c] = 0.0;
      }
      for (int r = r0; r < r1; ++r) {
        const double k = wr ? wr[r - rs] : 1.0;
        const Tom_Real *pu = w->UPred[r], *pv = w->VPred[r];
        int c = c0;
#if defined(__SSE2__)
        // Two columns per step, each with the scalar conversion, product and sum.
        const __m128d vk = _mm_set1_pd(k);
        auto two = [](const Tom_Real *p) {
          const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
          return _mm_cvtps_pd(_mm_castsi128_ps(lo));
        };
        for (; c + 2 <= c1; c += 2) {
          _mm_storeu_pd(colU + c, _mm_add_pd(_mm_loadu_pd(colU + c), _mm_mul_pd(vk, two(pu + c))));
          _mm_storeu_pd(colV + c, _mm_add_pd(_mm_loadu_pd(colV + c), _mm_mul_pd(vk, two(pv + c))));
        }
#endif
        for (; c < c1; ++c) {
          colU[c] += k * pu[c];
          colV[c] += k * pv[c];
        }
      }
      for (int j0 = 0; j0 < C; ++j0) {
        const int ec = j0 * w->PassoW + ecFirst;
        const int cs = ec - win.g;
        const int a = cs < 0 ? 0 : cs, b = ec > W ? W : ec;
        if (a >= b) continue;
        double su = 0.0, sv = 0.0, sw = 0.0;
        for (int c = a; c < b; ++c) {
          const double k = wc ? wc[c - cs] : 1.0;
          su += k * colU[c];
          sv += k * colV[c];
          sw += k;
        }
        sw *= rowWeight;
        if (!(sw != 0.0)) continue;
        const float du = static_cast<float>(su / sw), dv = static_cast<float>(sv / sw);
        Tom_Real &u = w->u[i0 + 1][j0 + 1];
        u += du;
        w->uSec[i0 + 1][j0 + 1] += du;
        w->v[i0 + 1][j0 + 1] += dv;
        w->vSec[i0 + 1][j0 + 1] += dv;
      }
    }
    if (colU) handmade_aligned_free(colU);
    if (colV) handmade_aligned_free(colV);
  }
  return failed ? -1 : 0;
}

}  // namespace

int CorrectVelocity(PIV_WorkState *w) {
  if (!w) return -1;
  if (const ImageSchemeEntry *kind = FindImageScheme(w->IntImgIt)) {
    if (kind->windows == kWindowsFixed) return 0;
    if (ImageSchemeIntegerShift(w->IntImgIt)) {
      if (!w->UPred || !w->VPred) return -1;
      correctIntegerShift(w, kind->windows);
      return 0;
    }
  }
  if (!w->UPred || !w->VPred) return -1;
  if (AdaptiveCorrectionActive(w)) return CorrectVelocityAdaptive(w);
  Window win;
  if (CorrectionWindowSize(w, &win.h, &win.g, &win.fh, &win.fw) != 0) return -1;
  if (win.h < 1 || win.g < 1) return 0;

  if (w->FlagCalcVel == 0 || (win.h <= 2 && win.g <= 2)) return correctWindowed(w, win, nullptr, nullptr);
  float *wr = nullptr, *wc = nullptr;
  int rw = WinLoc(win.h, w->FlagCalcVel, &wr);
  if (rw == 0) rw = WinLoc(win.g, w->FlagCalcVel, &wc);
  if (rw != 0) {
    if (wr) handmade_aligned_free(wr);
    if (wc) handmade_aligned_free(wc);
    return rw == -2 ? kPivErrCalcVelKind : -1;
  }
  const int rc = correctWindowed(w, win, wr, wc);
  handmade_aligned_free(wr);
  handmade_aligned_free(wc);
  return rc;
}
