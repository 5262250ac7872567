// Re-evaluation of single vectors from four corner sub-windows.
#include "piv/PivReeval.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/all_deall.h"
#include "foundation/winweight.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/distorte.h"
#include "piv/PivCorrPass.h"

namespace {

// kCla correlates the normalized pair directly; kDoCo uses the double-correlation kernels with
// weights.
enum Variant { kCla, kDoCo };

// Correlates the sub-window at the workspace's current offsets into MatA.
// 0, or -10 when the pair is rejected.
int correlateSub(PIV_WorkState *w, DatiCorr *dc, Variant var, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  w->fnExtractMat(w, dc, row, col, dc->MatA, dc->MatB);
  fftwf_plan *p = dc->Piani1, *q = dc->Piani2;
  if (var == kCla) {
    if (Normalizza(dc->MatA, dc->MatB, H, W) != 0) return -10;
    Cross_CorrConPlan(dc->MatB, dc->MatA, H, W, &p[0], &p[1], &p[2], 1);
    return 0;
  }
  if (NormalizzaDoppiaCorr(dc->MatA, dc->MatB, dc->MatA2, dc->MatB2, dc->MatAW, dc->MatBW,
                           dc->MediaPesi, H, W, dc->Pesi) != 0)
    return -10;
  Cross_DoppiaCorrConPlan(dc->MatB, dc->MatAW, dc->MatB2, dc->PesiFFT, H, W, &p[0], &p[1], &p[2],
                          &p[3], &p[4], &p[5], 1);
  Cross_DoppiaCorrConPlan(dc->MatA, dc->MatBW, dc->MatA2, dc->PesiFFT, H, W, &q[0], &q[1], &q[2],
                          &q[3], &q[4], &q[5], 1);
  FlipCros(dc->MatBW, dc->MatB, H, W);
  w->fnSommaProd(dc->MatAW, dc->MatB, dc->MatA, H, W);
  return 0;
}

int start(PIV_WorkState *w, DatiCorr *dc, Variant var) {
  // The sub-window is the cell shrunk by 1/|FlagCorrHart|: HCellaIt 32 with F 4 gives 32 - 8 = 24;
  // F 0 is rejected before the division.
  const long F = std::labs(static_cast<long>(w->FlagCorrHart));
  if (F == 0) return -1;
  const int H = w->HCellaIt - static_cast<int>(w->HCellaIt / F);
  const int W = w->WCellaIt - static_cast<int>(w->WCellaIt / F);
  // The lock is held until start returns, so allocation and FFT planning run under the planning
  // lock.
  VelixFftPlanLock lock;
  if (InitDatiCorr(w, dc, H, W) != 0) {
    DeallocDatiCorr(dc);
    return -1;
  }
  // Handles are zeroed before deallocation so that none left behind by the kernels is run or
  // destroyed again.
  if (DatiCorrPlans(dc, var == kDoCo, 0) != 0) {
    // The kernels destroyed whatever they made; no handle may be run.
    std::memset(dc->Piani1, 0, sizeof(dc->Piani1));
    std::memset(dc->Piani2, 0, sizeof(dc->Piani2));
    DeallocDatiCorr(dc);
    return -1;
  }
  return 0;
}

int finish(DatiCorr *dc, Variant var) {
  VelixFftPlanLock lock;
  // Plans are destroyed only when MatA is set; finish always returns 0.
  if (dc->MatA) DatiCorrPlans(dc, var == kDoCo, -1);
  DeallocDatiCorr(dc);
  return 0;
}

int evaluate(PIV_WorkState *w, int row, int col, DatiCorr *dc, Variant var) {
  if (!dc->MatA || !w->fnExtractMat || !w->fnSpostamenti || (var == kDoCo && !w->fnSommaProd))
    return -1;
  // The velocity grids are 1-based with a border, so grid cell (row, col) lives at [row + 1][col +
  // 1].
  const int i = row + 1, j = col + 1;
  // The sign of FlagCorrHart picks the codes passed to OpDatiCorr: 0 for the first corner, acc for
  // the next two, fin for the last.
  const int acc = w->FlagCorrHart > 0 ? 1 : 2;
  const int fin = w->FlagCorrHart > 0 ? -1 : -2;
  // dH, dW are negative when the sub-window is smaller; dH = dW = -8 gives offsets (-4,-4),
  // (4,-4), (4,4), (-4,4), the four corners.
  const int dH = dc->HCella - w->HCellaIt, dW = dc->WCella - w->WCellaIt;
  const int offH[4] = {dH / 2, -dH / 2, -dH / 2, dH / 2};
  const int offW[4] = {dW / 2, dW / 2, -dW / 2, -dW / 2};
  const int ops[4] = {0, acc, acc, fin};
  for (int k = 0; k < 4; ++k) {
    dc->OffH = offH[k];
    dc->OffW = offW[k];
    // A rejected corner returns before u, v, sn or FCl are touched.
    if (correlateSub(w, dc, var, row, col) != 0) return -1;
    OpDatiCorr(dc, ops[k]);
  }

  // Saved so that a failed estimate or correction restores the vector exactly.
  const float su = w->u[i][j], sv = w->v[i][j], ssn = w->sn[i][j], sfc = w->FCl[i][j];
  float x2 = 0.0f, y2 = 0.0f;
  // The estimator writes u, v and sn in place; the second-peak position is discarded.
  w->fnSpostamenti(dc->TrovaMax, &w->u[i][j], &w->v[i][j], &x2, &y2, &w->sn[i][j]);
  int rc = 0;
  if (!std::isfinite(w->u[i][j]) || !std::isfinite(w->v[i][j]))
    rc = -1;
  else if (CorrHartCorrectVelocity(w, row, col) != 0)
    rc = -1;
  if (rc != 0) {
    // A half-made vector (residual without predictor) must not reach the test.
    w->u[i][j] = su;
    w->v[i][j] = sv;
    w->sn[i][j] = ssn;
    w->FCl[i][j] = sfc;
    return -1;
  }
  w->FCl[i][j] = dc->TrovaMax->Max;
  return 0;
}

// Mode 0 prepares the workspace, 1 re-evaluates one vector, -1 releases it; any other mode does
// nothing and returns 0.
int dispatch(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc, Variant var) {
  switch (mode) {
    case 0: return start(w, dc, var);
    case 1: return evaluate(w, row, col, dc, var);
    case -1: return finish(dc, var);
    default: return 0;
  }
}

// Weighted (or plain) mean of the per-pixel predictor over the window; adds
// it to u, v. Returns 0, or -1 when a weighting window cannot be made.
int addWindowMean(PIV_WorkState *w, int row, int col, int bh, int bw, bool weighted) {
  // Window height drops one pixel for odd cells: bh 16 gives 32 for HCellaIt 32 and 31 for
  // HCellaIt 31.
  const int h = 2 * bh - (w->HCellaIt % 2), g = 2 * bw - (w->WCellaIt % 2);
  if (h <= 0 || g <= 0) return 0;
  float *wr = nullptr, *wc = nullptr;
  if (weighted) {
    if (WinLoc(h, w->FlagCalcVel, &wr) != 0 || WinLoc(g, w->FlagCalcVel, &wc) != 0) {
      handmade_aligned_free(wr);
      handmade_aligned_free(wc);
      return -1;
    }
  }
  // er, ec are exclusive ends of the window [er - h, er) around the cell centre; clipping to the
  // image keeps the weight index r - rs aligned.
  const int er = row * w->PassoH + w->HCellaGriglia / 2 + bh;
  const int ec = col * w->PassoW + w->WCellaGriglia / 2 + bw;
  const int rs = er - h, cs = ec - g;
  const int r0 = rs < 0 ? 0 : rs, r1 = er > w->ImgH ? w->ImgH : er;
  const int c0 = cs < 0 ? 0 : cs, c1 = ec > w->ImgW ? w->ImgW : ec;
  double su = 0.0, sv = 0.0, sw = 0.0;
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c) {
      const double q = weighted ? static_cast<double>(wr[r - rs]) * wc[c - cs] : 1.0;
      su += q * w->UPred[r][c];
      sv += q * w->VPred[r][c];
      sw += q;
    }
  handmade_aligned_free(wr);
  handmade_aligned_free(wc);
  // A window wholly outside the image leaves u, v unchanged and still returns 0.
  if (sw != 0.0) {
    w->u[row + 1][col + 1] += static_cast<float>(su / sw);
    w->v[row + 1][col + 1] += static_cast<float>(sv / sw);
  }
  return 0;
}

}  // namespace

int CorrHartCorrectVelocity(PIV_WorkState *w, int row, int col) {
  const int i = row + 1, j = col + 1;
  const ImageSchemeEntry *kind = FindImageScheme(w->IntImgIt);
  // Fixed-window schemes or a missing predictor add nothing; the residual stays as the result.
  if ((kind && kind->windows == kWindowsFixed) || !w->UPred || !w->VPred) return 0;
  // Integer-shift schemes add only the difference of the integer window shifts at this node.
  if (ImageSchemeIntegerShift(w->IntImgIt)) {
    const WindowShift s = ImageSchemeWindowShift(kind->windows, w->UPred[i][j], w->VPred[i][j]);
    w->u[i][j] += static_cast<float>(s.bx - s.ax);
    w->v[i][j] += static_cast<float>(s.by - s.ay);
    return 0;
  }
  // True for the last flagAdaptive iterations: NIterazioni 5, flagAdaptive 2 gives true at ItAtt 4
  // (5 - 4 < 2) and false at ItAtt 3.
  const bool adaptiveNow = w->flagAdaptive > 0 && w->NIterazioni - w->ItAtt < w->flagAdaptive;
  if (adaptiveNow && w->LarWin) {
    // LarWin is rounded to the nearest integer and used as half-width in both directions.
    const int b = static_cast<int>(std::floor(static_cast<double>(w->LarWin[i][j]) + 0.5));
    return addWindowMean(w, row, col, b, b, true);
  }
  int bh, bw;
  if (w->flagAdaptive > 0 && w->ItAtt >= 0) {
    bh = bw = w->LarMin;
  } else if (w->SemiDimCalcVel != 0) {
    bh = bw = w->SemiDimCalcVel;
  } else {
    bh = (w->HCellaIt + 1) / 2;
    bw = (w->WCellaIt + 1) / 2;
  }
  const int h = 2 * bh - (w->HCellaIt % 2), g = 2 * bw - (w->WCellaIt % 2);
  // Windows of at most 2 x 2 pixels take the plain mean even when FlagCalcVel asks for weights.
  const bool weighted = w->FlagCalcVel != 0 && !(h <= 2 && g <= 2);
  return addWindowMean(w, row, col, bh, bw, weighted);
}

int CorrHart_Cla(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc) {
  return dispatch(w, row, col, mode, dc, kCla);
}

int CorrHart_DoCo(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc) {
  return dispatch(w, row, col, mode, dc, kDoCo);
}
