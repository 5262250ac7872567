// Correlation pass over the vector grid of one iteration.
#include "piv/PivCorrPass.h"

#include <omp.h>

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kernels/FFT3Tomo.h"
#include "piv/PivDirectCorr.h"
#include "piv/PivPeak.h"
#include "piv/PivValid.h"

namespace {

// Copies the H x W window with origin (y0, x0) out of an ImgH x ImgW image;
// pixels outside it take fill.
void cutWindow(float **dst, Tom_Real **img, int imgH, int imgW, int y0, int x0, int H, int W,
               float fill) {
  if (y0 >= 0 && x0 >= 0 && y0 + H <= imgH && x0 + W <= imgW) {
    for (int r = 0; r < H; ++r) std::memcpy(dst[r], img[y0 + r] + x0, sizeof(float) * W);
    return;
  }
  for (int r = 0; r < H; ++r) {
    const int y = y0 + r;
    if (y < 0 || y >= imgH) {
      for (int c = 0; c < W; ++c) dst[r][c] = fill;
      continue;
    }
    for (int c = 0; c < W; ++c) {
      const int x = x0 + c;
      dst[r][c] = (x >= 0 && x < imgW) ? img[y][x] : fill;
    }
  }
}

// Peak fit of the map in MatA and the finiteness check of the result.
void locatePeak(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int i = row + 1, j = col + 1;
  w->fnSpostamenti(dc->TrovaMax, &w->u[i][j], &w->v[i][j], &w->uSec[i][j], &w->vSec[i][j],
                   &w->sn[i][j]);
  w->FCl[i][j] = dc->TrovaMax->Max;
  if (!std::isfinite(w->u[i][j]) || !std::isfinite(w->v[i][j])) SetWrongVector(w, row, col);
}

// Creates (mode 0) or destroys (mode -1) the plans of a thread's workspace.
int thePlans(PIV_WorkState *w, DatiCorr *dc, int mode) {
  const int H = dc->HCella, W = dc->WCella;
  fftwf_plan *p = dc->Piani1, *q = dc->Piani2;
  if (mode == 0 && PivAllocShouldFail()) return -1;
  if (w->FlagDoCo == 1) {
    int rc = Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0],
                                     &p[1], &p[2], &p[3], &p[4], &p[5], mode);
    // The second set gets MatB2 as its fixed operand so that the spectrum of
    // the weighting window in PesiFFT is made exactly once.
    if (rc == 0)
      rc = Cross_DoppiaCorrConPlan(dc->MatA, dc->MatBW, dc->MatA2, dc->MatB2, H, W, &q[0], &q[1],
                                   &q[2], &q[3], &q[4], &q[5], mode);
    if (rc != 0 && mode == 0)
      Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0], &p[1],
                              &p[2], &p[3], &p[4], &p[5], -1);
    return rc;
  }
  return Cross_CorrConPlan(dc->MatB, dc->MatA, H, W, &p[0], &p[1], &p[2], mode);
}

typedef int (*fptrWindow)(PIV_WorkState *w, DatiCorr *dc, int row, int col);

}  // namespace

int ExtractMat2D(PIV_WorkState *w, DatiCorr *dc, int row, int col, float **A, float **B) {
  const int H = dc->HCella, W = dc->WCella;
  const int y0 = row * w->PassoH + dc->OffH + (w->HCellaGriglia - H) / 2;
  const int x0 = col * w->PassoW + dc->OffW + (w->WCellaGriglia - W) / 2;
  int yA = y0, xA = x0, yB = y0, xB = x0;
  if (w->IntImgIt == 3 || w->IntImgIt == 4) {
    const double pu = w->UPred[row + 1][col + 1];
    const double pv = w->VPred[row + 1][col + 1];
    if (w->IntImgIt == 3) {
      const int sx = static_cast<int>(std::floor(pu / 2.0 + 0.5));
      const int sy = static_cast<int>(std::floor(pv / 2.0 + 0.5));
      yA = y0 - sy; xA = x0 - sx;
      yB = y0 + sy; xB = x0 + sx;
    } else {
      const int sx = static_cast<int>(std::floor(pu + 0.5));
      const int sy = static_cast<int>(std::floor(pv + 0.5));
      yB = y0 + sy; xB = x0 + sx;
    }
  }
  cutWindow(A, w->ImgDefA, w->ImgH, w->ImgW, yA, xA, H, W, w->FillA);
  cutWindow(B, w->ImgDefB, w->ImgH, w->ImgW, yB, xB, H, W, w->FillB);
  return 0;
}

int Normalizza(float **A, float **B, int H, int W) {
  const double N = static_cast<double>(H) * W;
  double SA = 0, SA2 = 0, SB = 0, SB2 = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const double a = A[r][c], b = B[r][c];
      SA += a; SA2 += a * a;
      SB += b; SB2 += b * b;
    }
  // Contrast is judged on the mean square of the raw intensities, as stored
  // results were produced; a bright flat window is caught by the factor below.
  if (SOGLIASTD > std::fabs(SA2 / N) || SOGLIASTD > std::fabs(SB2 / N) ||
      SOGLIANOISE > SA / N || SOGLIANOISE > SB / N)
    return -10;
  const float f = static_cast<float>(std::pow(1.0 / ((SA2 - SA * SA / N) * (SB2 - SB * SB / N)), 0.25));
  if (!std::isfinite(f)) return -10;
  const float mA = static_cast<float>(SA / N), mB = static_cast<float>(SB / N);
  for (int r = 0; r < H; ++r) {
    float *a = A[r], *b = B[r];
    int c = 0;
#if defined(__SSE2__)
    // The same subtraction and product per sample, four at a time.
    const __m128 vmA = _mm_set1_ps(mA), vmB = _mm_set1_ps(mB), vf = _mm_set1_ps(f);
    for (; c + 4 <= W; c += 4) {
      _mm_storeu_ps(a + c, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(a + c), vmA), vf));
      _mm_storeu_ps(b + c, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(b + c), vmB), vf));
    }
#endif
    for (; c < W; ++c) {
      a[c] = (a[c] - mA) * f;
      b[c] = (b[c] - mB) * f;
    }
  }
  return 0;
}

int NormalizzaDoppiaCorr(float **A, float **B, float **A2, float **B2, float **AW, float **BW,
                         float mediaPesi, int H, int W, float **pesi) {
  const double N = static_cast<double>(H) * W;
  double SA = 0, SB = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      SA += A[r][c];
      SB += B[r][c];
    }
  if (SOGLIANOISE > SA / N || SOGLIANOISE > SB / N) return -10;
  const float mA = static_cast<float>(SA / N), mB = static_cast<float>(SB / N);
  double EA = 0, EB = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float a = A[r][c] - mA, b = B[r][c] - mB, p = pesi[r][c];
      A[r][c] = a;
      B[r][c] = b;
      AW[r][c] = a * p;
      BW[r][c] = b * p;
      A2[r][c] = a * a;
      B2[r][c] = b * b;
      EA += static_cast<double>(p) * a * a;
      EB += static_cast<double>(p) * b * b;
    }
  const double den = N * mediaPesi;
  if (SOGLIASTD > std::fabs(EA / den) || SOGLIASTD > std::fabs(EB / den)) return -10;
  // A flat window passes a zero contrast threshold; its scale would be infinite.
  if (!(EA > 0.0) || !(EB > 0.0)) return -10;
  const float fa = static_cast<float>(1.0 / std::sqrt(EA));
  const float fb = static_cast<float>(1.0 / std::sqrt(EB));
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      AW[r][c] *= fa;
      BW[r][c] *= fb;
    }
  return 0;
}

void FlipCros(float **src, float **dst, int H, int W) {
  for (int r = 0; r < H; ++r) {
    const int rs = (H - r) % H;
    for (int c = 0; c < W; ++c) dst[r][c] = src[rs][(W - c) % W];
  }
}

void SommaDoubleCorr(float **m1, float **m2, float **out, int H, int W) {
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) out[r][c] = (m1[r][c] + m2[r][c]) * 0.5f;
}

void ProdDoubleCorr(float **m1, float **m2, float **out, int H, int W) {
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float a = m1[r][c], b = m2[r][c];
      const float s = (a < 0.0f || b < 0.0f) ? -1.0f : 1.0f;
      out[r][c] = s * std::sqrt(std::fabs(a * b));
    }
}

int Process_ClaFo(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  w->fnExtractMat(w, dc, row, col, dc->MatA, dc->MatB);
  if (Normalizza(dc->MatA, dc->MatB, H, W) != 0) {
    SetWrongVector(w, row, col);
    return -10;
  }
  // New-array run: the set may be the team's, made on another thread's
  // workspace (see Process_Cla_DoCo).
  const fftwf_plan *p = dc->Piani1;
  Cross_CorrConPlanOn(dc->MatB, dc->MatA, H, W, p[0], p[1], p[2]);
  locatePeak(w, dc, row, col);
  return 0;
}

int Process_DoCoFo(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  w->fnExtractMat(w, dc, row, col, dc->MatA, dc->MatB);
  if (NormalizzaDoppiaCorr(dc->MatA, dc->MatB, dc->MatA2, dc->MatB2, dc->MatAW, dc->MatBW,
                           dc->MediaPesi, H, W, dc->Pesi) != 0) {
    SetWrongVector(w, row, col);
    return -10;
  }
  fftwf_plan *p = dc->Piani1, *q = dc->Piani2;
  Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0], &p[1], &p[2],
                          &p[3], &p[4], &p[5], 1);
  Cross_DoppiaCorrConPlan(dc->MatA, dc->MatBW, dc->MatA2, dc->PesiFFT, H, W, &q[0], &q[1], &q[2],
                          &q[3], &q[4], &q[5], 1);
  FlipCros(dc->MatBW, dc->MatB, H, W);
  w->fnSommaProd(dc->MatAW, dc->MatB, dc->MatA, H, W);
  locatePeak(w, dc, row, col);
  return 0;
}

int Process_Cla_DoCo(PIV_WorkState *w) {
  const fptrWindow fft = w->FlagDoCo == 1 ? Process_DoCoFo : Process_ClaFo;
  fptrWindow direct;
  if (w->IntImgIt == 3 || w->IntImgIt == 4)
    direct = w->FlagDoCo == 1 ? Process_DoCoDC : Process_ClaDC_Old;
  else
    direct = Process_DoCoDC_Univ;

  InitValid(w, 1.0f);
  w->ContErorreDc = 0;
  w->fnSommaProd = w->FlagSommaProd == 1 ? SommaDoubleCorr : ProdDoubleCorr;
  w->fnSpostamenti = w->IntCorr == 1 ? spostamenti1 : (w->IntCorr == 2 ? spostamenti2 : spostamenti);
  w->fnExtractMat = ExtractMat2D;

  // A failed workspace decides the result before a failed plan set.
  int initResult = 0, planResult = 0;
  // The single correlation runs one plan set for the whole team (new-array
  // runs, see Process_ClaFo): planning is serialised by the planning lock,
  // and a set per thread and pass made the set-up of a pass grow with the
  // team. The other kinds keep a set per thread.
  const bool teamSet = w->FlagDoCo != 1 && w->FlagDirectCorr == 0;
  fftwf_plan team[3] = {nullptr, nullptr, nullptr};
  int teamAlignA = 0, teamAlignB = 0;
  bool teamFailed = false;  // written only by the thread that plans the set
#pragma omp parallel
  {
    DatiCorr dc;
    std::memset(&dc, 0, sizeof(dc));
    bool planned = false;
    // The workspaces are built side by side (InitDatiCorr takes the planning
    // lock itself for its temporary plans).
    const int rc = InitDatiCorr(w, &dc, w->HCellaIt, w->WCellaIt);
    if (rc != 0) {
#pragma omp critical(velix_corr_pass_result)
      if (initResult == 0) initResult = rc;
    }
    if (teamSet) {
#pragma omp single
      if (rc == 0) {
        int pr;
        {
          VelixFftPlanLock lock;
          pr = thePlans(w, &dc, 0);
        }
        if (pr != 0) {
          teamFailed = true;
#pragma omp critical(velix_corr_pass_result)
          if (planResult == 0) planResult = -1;
        } else {
          planned = true;
          for (int k = 0; k < 3; ++k) team[k] = dc.Piani1[k];
          teamAlignA = fftwf_alignment_of(dc.MatB[0]);
          teamAlignB = fftwf_alignment_of(dc.MatA[0]);
        }
      }
      // (implicit barrier: the team's set is known to every thread)
      if (rc == 0 && !planned && team[0] && fftwf_alignment_of(dc.MatB[0]) == teamAlignA &&
          fftwf_alignment_of(dc.MatA[0]) == teamAlignB) {
        for (int k = 0; k < 3; ++k) dc.Piani1[k] = team[k];  // borrowed, not destroyed here
      }
    }
    // Own set: the other kinds, a workspace of another alignment, or no
    // team set because the planning thread's workspace failed.
    if (rc == 0 && !planned && !dc.Piani1[0] && !teamFailed) {
      int pr;
      {
        VelixFftPlanLock lock;
        pr = thePlans(w, &dc, 0);
      }
      if (pr != 0) {
#pragma omp critical(velix_corr_pass_result)
        if (planResult == 0) planResult = -1;
      } else {
        planned = true;
      }
    }
    // Every thread learns about a failed workspace or plan before any window
    // is touched, so a failing pass correlates nothing at all.
#pragma omp barrier
    if (initResult == 0 && planResult == 0) {
      const int T = omp_get_num_threads(), t = omp_get_thread_num();
      const int R = w->NRigGriglia, q = R / T, s = R % T;
      const int first = t < s ? t * (q + 1) : t * q + s;
      const int count = t < s ? q + 1 : q;
      for (int row = first; row < first + count; ++row)
        for (int col = 0; col < w->NColGriglia; ++col) {
          if (w->FlagDirectCorr == 0) {
            fft(w, &dc, row, col);
            continue;
          }
          const int rc = direct(w, &dc, row, col);
          if (rc == -10)
            SetWrongVector(w, row, col);
          else if (rc != 0)
            fft(w, &dc, row, col);
        }
    }
    // The team's set outlives every thread's last window.
    if (teamSet) {
#pragma omp barrier
    }
    if (planned) {
      VelixFftPlanLock lock;
      thePlans(w, &dc, -1);
    }
#pragma omp atomic
    w->ContErorreDc += dc.NErrDC;
    DeallocDatiCorr(&dc);
  }
  if (w->Out) w->Out(1.0f, 3, w);
  return initResult != 0 ? initResult : planResult;
}
