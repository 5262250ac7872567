// Window schedule and the steps of one pass of the iterative engine.
#include <omp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/ParTeam.h"
#include "kernels/DistExtr.h"
#include "kernels/distorte.h"
#include "piv/PivCorrPass.h"
#include "piv/PivFilt.h"
#include "piv/PivNoise.h"
#include "piv/PivProgress.h"
#include "piv/PivValid.h"
#include "piv/PivVelCorr.h"
#include "piv/ProcPiv.h"

namespace {

int entry(const int *v, int n, int k) { return v[k < n ? k : n - 1]; }

bool shiftsWindows(int c) { return ImageSchemeShiftsWindows(c); }

// Settings of schedule entry k.
void takeEntry(PIV_WorkState *w, int k) {
  w->MaxDispInCC = entry(w->MaxDispInCCVec, w->DimMaxDispInCCVec, k);
  w->SemiDimCalcVel = entry(w->SemiDimCalcVelVec, w->DimSemiDimCalcVelVec, k);
  w->FlagCalcVel = entry(w->FlagCalcVelVec, w->DimFlagCalcVelVec, k);
  w->FlagDirectCorr = entry(w->FlagDirectCorrVec, w->DimFlagDirectCorrVec, k);
  w->FlagWindowing = entry(w->FlagWindowingVec, w->DimFlagWindowingVec, k);
  w->PassoH = entry(w->HOverlapVec, w->DimHOverlapVec, k);
  w->PassoW = entry(w->WOverlapVec, w->DimWOverlapVec, k);
  w->HCellaIt = entry(w->HCellaVec, w->DimHCellaVec, k);
  w->WCellaIt = entry(w->WCellaVec, w->DimWCellaVec, k);
}

// Correlation kind, re-correlation slot, placing window and grid of the pass.
void placeGrid(PIV_WorkState *w) {
  w->FlagDoCo = (w->FlagDirectCorr != 0 || w->FlagWindowing != 0) ? 1 : 0;
  PivSetCorrHartSlot(w);
  if (w->FlagBordo) {
    w->HCellaGriglia = 2 * w->PassoH - (w->HCellaIt % 2);
    w->WCellaGriglia = 2 * w->PassoW - (w->WCellaIt % 2);
  } else {
    w->HCellaGriglia = w->HCellaIt;
    w->WCellaGriglia = w->WCellaIt;
  }
  PivGridSize(w->ImgH, w->ImgW, w->HCellaGriglia, w->WCellaGriglia, w->PassoH, w->PassoW,
              &w->NRigGriglia, &w->NColGriglia);
}

void keepAsOld(PIV_WorkState *w) {
  w->NColGrigliaOld = w->NColGriglia;
  w->NRigGrigliaOld = w->NRigGriglia;
  w->HCellaGrigliaOld = w->HCellaGriglia;
  w->WCellaGrigliaOld = w->WCellaGriglia;
  w->PassoHOld = w->PassoH;
  w->PassoWOld = w->PassoW;
}

float gridMean(Tom_Real **m, int rows, int cols) {
  if (rows < 1 || cols < 1) return 0.0f;
  double s = 0.0;
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= cols; ++j) s += m[i][j];
  return static_cast<float>(s / (static_cast<double>(rows) * cols));
}

// Too few valid vectors after a pass: -6 when most of the grid could not even
// be computed, else -5.
int validVectorTest(const PIV_WorkState *w) {
  const double n = static_cast<double>(w->NColGriglia) * w->NRigGriglia;
  if (n <= 0.0 || w->NVect / n < 0.01)
    return (n > 0.0 && w->NVectNonCalc / n > 0.75) ? kPivErrLowSignal : kPivErrFewVectors;
  return 0;
}

// Integer window shift (kinds 3 and 4): the per-vector predictor of this
// pass's grid, from the previous field, for the window extraction and the
// velocity correction.
int fillGridPredictor(PIV_WorkState *w) {
  if (!w->UPred || !w->VPred) return kPivErrMemory;
  return Extrapolate_Vel_Bilineare_MovingWindow(w);
}

// A pass that correlated nothing must end the run: -1 stays memory, a
// refused window setting is reported as an unusable schedule.
int passResult(int rc) { return rc == -2 ? kPivErrSchedule : rc; }

// FattCorr from the per-row sums of A, B, A*A, B*B and A*B (5 per row),
// added in row order. A deviation that is rounding residue of the sums (or
// below) reads as none: a constant image gives NaN as in FattCorr.
float fattCorrOfSums(const double *m, int rows, int cols) {
  const double n = static_cast<double>(rows) * cols;
  if (n <= 0.0) return NAN;
  double sA = 0, sB = 0, sAA = 0, sBB = 0, sAB = 0;
  for (int r = 0; r < rows; ++r, m += 5) {
    sA += m[0];
    sB += m[1];
    sAA += m[2];
    sBB += m[3];
    sAB += m[4];
  }
  const double tol = 1e-12;
  const double vA = sAA - sA * sA / n, vB = sBB - sB * sB / n;
  if (vA <= tol * sAA || vB <= tol * sBB) return NAN;
  return static_cast<float>((sAB - sA * sB / n) / std::sqrt(vA * vB));
}

void resetDeformed(PIV_WorkState *w) {
  for (int r = 0; r < w->ImgH; ++r) {
    std::memcpy(w->ImgDefA[r], w->ImgOrA[r], sizeof(Tom_Real) * w->ImgW);
    std::memcpy(w->ImgDefB[r], w->ImgOrB[r], sizeof(Tom_Real) * w->ImgW);
  }
}

}  // namespace

int Refine2(PIV_WorkState *w, int flag) {
  if (flag == 0) {
    w->IndIt = 0;
    w->ItAtt = 1 - w->numInitIt;
    w->NitTot = w->NIterazioni + w->numInitIt;
    takeEntry(w, 0);
    placeGrid(w);
    keepAsOld(w);
    return 0;
  }
  keepAsOld(w);
  w->ItAtt += 1;
  w->IndIt += 1;
  if (w->ItAtt > static_cast<long long>(w->NIterazioni) - w->FlagInt && w->IntFin != w->IntImgIt) {
    w->IntImgIt = w->IntFin;
    if (PivRebuildCoefficients(w, w->IntFin) != 0) return kPivErrMemory;
  }
  takeEntry(w, w->IndIt);
  placeGrid(w);
  return 0;
}

int PrimoCicloProcess(PIV_WorkState *w, OutputVar *out) {
  double t = omp_get_wtime();
  int rc = passResult(Process_Cla_DoCo(w));
  out->tProc += omp_get_wtime() - t;
  if (rc < 0) return rc;
  t = omp_get_wtime();
  rc = w->fnValidazione(w);
  out->tValid += omp_get_wtime() - t;
  if (rc != 0) return rc;
  w->FC = FattCorr(w->ImgDefA, w->ImgDefB, w->ImgH, w->ImgW);
  w->FcMedia = gridMean(w->FCl, w->NRigGriglia, w->NColGriglia);
  WriteInfo(w, out, 1);
  return validVectorTest(w);
}

int CicloProcess(PIV_WorkState *w, OutputVar *out) {
  // The kind of the coming pass decides the predictor: a per-pixel field for
  // the deforming kinds (taken from this pass's grid, before the schedule
  // moves on), a per-vector shift for kinds 3 and 4 (after it, on the new grid).
  const int prevKind = w->IntImgIt;
  const int nextKind = (w->ItAtt + 1LL > static_cast<long long>(w->NIterazioni) - w->FlagInt)
                           ? w->IntFin : w->IntImgIt;
  double t;
  if (!shiftsWindows(nextKind)) {
    t = omp_get_wtime();
    w->IntImgIt = nextKind;
    const int rc = Extrapolate_Vel(w);
    w->IntImgIt = prevKind;
    out->tExtrVel += omp_get_wtime() - t;
    if (rc != 0) return rc;
  }

  int rc = Refine2(w, 1);
  if (rc != 0) return rc;

  // The deformation of both images can leave the sums of the correlation
  // coefficient, unless noise removal changes the images after it.
  const bool noiseRemoval = w->PercCap > 0 || (w->FlagRemNoise == 1 && w->ItAtt > 0) ||
                            (w->FlagRemNoise < 0 && w->ItAtt > w->FlagRemNoise + w->NIterazioni);
  std::vector<double> moments;
  bool summed = false;
  if (!noiseRemoval && !shiftsWindows(w->IntImgIt)) {
    try {
      moments.resize(5 * static_cast<size_t>(w->ImgH));
    } catch (const std::bad_alloc &) {
      moments.clear();  // FattCorr below
    }
  }

  t = omp_get_wtime();
  if (shiftsWindows(w->IntImgIt)) {
    // The windows are cut from the sources again: after a deforming pass the
    // images still hold that pass's deformation.
    if (!shiftsWindows(prevKind)) resetDeformed(w);
    if (ImageSchemeIntegerShift(w->IntImgIt)) rc = fillGridPredictor(w);
  } else {
    rc = Distorte_ImageMoments(w, w->IntImgIt, moments.empty() ? nullptr : moments.data(), &summed);
  }
  out->tDistorte += omp_get_wtime() - t;
  if (rc != 0) return rc;

  if (noiseRemoval) {
    t = omp_get_wtime();
    rc = RemoveNoiseB(w);
    out->tRemNoise += omp_get_wtime() - t;
    if (rc == kPivErrMemory) return rc;
  }

  w->FC = summed ? fattCorrOfSums(moments.data(), w->ImgH, w->ImgW)
                 : FattCorr(w->ImgDefA, w->ImgDefB, w->ImgH, w->ImgW);

  t = omp_get_wtime();
  rc = passResult(Process_Cla_DoCo(w));
  out->tProc += omp_get_wtime() - t;
  if (rc < 0) return rc;

  w->FcMedia = gridMean(w->FCl, w->NRigGriglia, w->NColGriglia);

  t = omp_get_wtime();
  rc = CorrectVelocity(w);
  if (rc == 0) rc = w->fnValidazione(w);
  out->tValid += omp_get_wtime() - t;
  if (rc != 0) return rc;

  const int r = w->FlagFilt == 2 ? FiltraGriglia(w) : 0;

  WriteInfo(w, out, 0);
  rc = validVectorTest(w);
  return rc != 0 ? rc : r;
}

namespace {

// Row sums of A and B in column order for four rows at once, two rows to a
// register: each lane keeps its row's own sequential chain (the additions of
// the row on its own), the rows only hide one another's addition latency.
void rowSums4(Tom_Real **A, Tom_Real **B, int r, int cols, double *part) {
  double *p = part + 3 * static_cast<size_t>(r);
  int c = 0;
#if defined(__SSE2__)
  __m128d s[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  const Tom_Real *rows[4][2] = {{A[r], A[r + 1]}, {A[r + 2], A[r + 3]},
                                {B[r], B[r + 1]}, {B[r + 2], B[r + 3]}};
  for (; c + 4 <= cols; c += 4)
    for (int k = 0; k < 4; ++k) {
      const __m128 x = _mm_loadu_ps(rows[k][0] + c), y = _mm_loadu_ps(rows[k][1] + c);
      const __m128 lo = _mm_unpacklo_ps(x, y), hi = _mm_unpackhi_ps(x, y);
      s[k] = _mm_add_pd(s[k], _mm_cvtps_pd(lo));
      s[k] = _mm_add_pd(s[k], _mm_cvtps_pd(_mm_movehl_ps(lo, lo)));
      s[k] = _mm_add_pd(s[k], _mm_cvtps_pd(hi));
      s[k] = _mm_add_pd(s[k], _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
    }
  double v[4][2];
  for (int k = 0; k < 4; ++k) _mm_storeu_pd(v[k], s[k]);
  double sa[4] = {v[0][0], v[0][1], v[1][0], v[1][1]};
  double sb[4] = {v[2][0], v[2][1], v[3][0], v[3][1]};
#else
  double sa[4] = {}, sb[4] = {};
#endif
  for (; c < cols; ++c)
    for (int k = 0; k < 4; ++k) {
      sa[k] += A[r + k][c];
      sb[k] += B[r + k][c];
    }
  for (int k = 0; k < 4; ++k) {
    p[3 * k] = sa[k];
    p[3 * k + 1] = sb[k];
  }
}

void rowSums1(Tom_Real **A, Tom_Real **B, int r, int cols, double *part) {
  double a = 0, b = 0;
  for (int c = 0; c < cols; ++c) {
    a += A[r][c];
    b += B[r][c];
  }
  part[3 * static_cast<size_t>(r)] = a;
  part[3 * static_cast<size_t>(r) + 1] = b;
}

// The centred moments of two rows at once, the same way.
void rowMoments2(Tom_Real **A, Tom_Real **B, int r, int cols, double mA, double mB, double *part) {
  const Tom_Real *a0 = A[r], *a1 = A[r + 1], *b0 = B[r], *b1 = B[r + 1];
  double *p = part + 3 * static_cast<size_t>(r);
  int c = 0;
#if defined(__SSE2__)
  __m128d aa = _mm_setzero_pd(), bb = _mm_setzero_pd(), ab = _mm_setzero_pd();
  const __m128d vA = _mm_set1_pd(mA), vB = _mm_set1_pd(mB);
  auto step = [&](__m128 xa, __m128 xb) {
    const __m128d a = _mm_sub_pd(_mm_cvtps_pd(xa), vA), b = _mm_sub_pd(_mm_cvtps_pd(xb), vB);
    aa = _mm_add_pd(aa, _mm_mul_pd(a, a));
    bb = _mm_add_pd(bb, _mm_mul_pd(b, b));
    ab = _mm_add_pd(ab, _mm_mul_pd(a, b));
  };
  for (; c + 4 <= cols; c += 4) {
    const __m128 x = _mm_loadu_ps(a0 + c), y = _mm_loadu_ps(a1 + c);
    const __m128 u = _mm_loadu_ps(b0 + c), v = _mm_loadu_ps(b1 + c);
    const __m128 alo = _mm_unpacklo_ps(x, y), ahi = _mm_unpackhi_ps(x, y);
    const __m128 blo = _mm_unpacklo_ps(u, v), bhi = _mm_unpackhi_ps(u, v);
    step(alo, blo);
    step(_mm_movehl_ps(alo, alo), _mm_movehl_ps(blo, blo));
    step(ahi, bhi);
    step(_mm_movehl_ps(ahi, ahi), _mm_movehl_ps(bhi, bhi));
  }
  double t[3][2];
  _mm_storeu_pd(t[0], aa);
  _mm_storeu_pd(t[1], bb);
  _mm_storeu_pd(t[2], ab);
  double aa0 = t[0][0], bb0 = t[1][0], ab0 = t[2][0], aa1 = t[0][1], bb1 = t[1][1], ab1 = t[2][1];
#else
  double aa0 = 0, bb0 = 0, ab0 = 0, aa1 = 0, bb1 = 0, ab1 = 0;
#endif
  for (; c < cols; ++c) {
    const double x0 = a0[c] - mA, y0 = b0[c] - mB;
    const double x1 = a1[c] - mA, y1 = b1[c] - mB;
    aa0 += x0 * x0;
    bb0 += y0 * y0;
    ab0 += x0 * y0;
    aa1 += x1 * x1;
    bb1 += y1 * y1;
    ab1 += x1 * y1;
  }
  p[0] = aa0, p[1] = bb0, p[2] = ab0, p[3] = aa1, p[4] = bb1, p[5] = ab1;
}

void rowMoments1(Tom_Real **A, Tom_Real **B, int r, int cols, double mA, double mB, double *part) {
  double aa = 0, bb = 0, ab = 0;
  for (int c = 0; c < cols; ++c) {
    const double a = A[r][c] - mA, b = B[r][c] - mB;
    aa += a * a;
    bb += b * b;
    ab += a * b;
  }
  double *p = part + 3 * static_cast<size_t>(r);
  p[0] = aa, p[1] = bb, p[2] = ab;
}

constexpr int kFattRows = 4;

}  // namespace

float FattCorr(Tom_Real **A, Tom_Real **B, int rows, int cols) {
  // Double sums: on a megapixel image float sums lose the digits that the
  // coefficient is made of. Rows are summed in parallel into per-row partial
  // sums that are then added in row order, so the result does not depend on
  // the thread count.
  const double n = static_cast<double>(rows) * cols;
  if (n <= 0.0) return NAN;
  std::vector<double> part(static_cast<size_t>(rows) * 3);
  const int groups = (rows + kFattRows - 1) / kFattRows;
  double mA = 0.0, mB = 0.0;
  // One region for both sweeps: the means are formed by the first thread
  // between them, behind the engine's barrier.
  ParBarrier bar;
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(rows) * cols, 2 * kParPixelsPerThread))
  {
    bar.join(omp_get_num_threads());
#pragma omp for schedule(static) nowait
    for (int g = 0; g < groups; ++g) {
      const int r = g * kFattRows;
      if (r + kFattRows <= rows)
        rowSums4(A, B, r, cols, part.data());
      else
        for (int q = r; q < rows; ++q) rowSums1(A, B, q, cols, part.data());
    }
    bar.wait();
    if (omp_get_thread_num() == 0) {
      double sA = 0, sB = 0;
      for (int r = 0; r < rows; ++r) {
        sA += part[3 * r];
        sB += part[3 * r + 1];
      }
      mA = sA / n;
      mB = sB / n;
    }
    bar.wait();
    const double meanA = mA, meanB = mB;
    // The first sweep's partial sums were read; the second overwrites them.
#pragma omp for schedule(static) nowait
    for (int g = 0; g < groups; ++g) {
      const int r = g * kFattRows;
      if (r + kFattRows <= rows) {
        rowMoments2(A, B, r, cols, meanA, meanB, part.data());
        rowMoments2(A, B, r + 2, cols, meanA, meanB, part.data());
      } else {
        for (int q = r; q < rows; ++q) rowMoments1(A, B, q, cols, meanA, meanB, part.data());
      }
    }
  }
  double sAA = 0, sBB = 0, sAB = 0;
  for (int r = 0; r < rows; ++r) {
    sAA += part[3 * r];
    sBB += part[3 * r + 1];
    sAB += part[3 * r + 2];
  }
  return static_cast<float>(sAB / std::sqrt(sAA * sBB));
}
