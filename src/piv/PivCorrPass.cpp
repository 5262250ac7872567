// Correlation pass over the vector grid of one iteration.
#include "piv/PivCorrPass.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/distorte.h"
#include "piv/PivCorrPack.h"
#include "piv/PivCorrPack_impl.h"
#include "piv/PivCorrSums.h"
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

typedef int (*fptrWindow)(PIV_WorkState *w, DatiCorr *dc, int row, int col);

}  // namespace

namespace {

// Origins of the window pair of vector (row, col) in ImgDefA and ImgDefB.
void windowOrigins(const PIV_WorkState *w, const DatiCorr *dc, int row, int col, int *yA, int *xA,
                   int *yB, int *xB) {
  const int H = dc->HCella, W = dc->WCella;
  const int y0 = row * w->PassoH + dc->OffH + (w->HCellaGriglia - H) / 2;
  const int x0 = col * w->PassoW + dc->OffW + (w->WCellaGriglia - W) / 2;
  *yA = *yB = y0;
  *xA = *xB = x0;
  if (ImageSchemeIntegerShift(w->IntImgIt)) {
    const WindowShift s = ImageSchemeWindowShift(FindImageScheme(w->IntImgIt)->windows,
                                                 w->UPred[row + 1][col + 1],
                                                 w->VPred[row + 1][col + 1]);
    *yA = y0 + s.ay; *xA = x0 + s.ax;
    *yB = y0 + s.by; *xB = x0 + s.bx;
  }
}

}  // namespace

int ExtractMat2D(PIV_WorkState *w, DatiCorr *dc, int row, int col, float **A, float **B) {
  const int H = dc->HCella, W = dc->WCella;
  int yA, xA, yB, xB;
  windowOrigins(w, dc, row, col, &yA, &xA, &yB, &xB);
  cutWindow(A, w->ImgDefA, w->ImgH, w->ImgW, yA, xA, H, W, w->FillA);
  cutWindow(B, w->ImgDefB, w->ImgH, w->ImgW, yB, xB, H, W, w->FillB);
  return 0;
}

namespace {

// An H x W window read in place, and the sums of a window pair.
using WinRef = CorrWindow;
using PairSums = CorrPairSums;

void pairSums(const WinRef &A, const WinRef &B, int H, int W, PairSums *s) {
  double SA = 0, SA2 = 0, SB = 0, SB2 = 0;
  for (int r = 0; r < H; ++r) {
    const float *a = A.row(r), *b = B.row(r);
    for (int c = 0; c < W; ++c) {
      const double va = a[c], vb = b[c];
      SA += va; SA2 += va * va;
      SB += vb; SB2 += vb * vb;
    }
  }
  *s = PairSums{SA, SA2, SB, SB2};
}

#if defined(__SSE2__)
// The sums of two window pairs in the two lanes of each accumulator: every
// lane adds its own samples in row order, as pairSums does.
struct TwoPairSums {
  __m128d A = _mm_setzero_pd(), A2 = _mm_setzero_pd(), B = _mm_setzero_pd(),
          B2 = _mm_setzero_pd();
  static void acc(__m128d v, __m128d *s, __m128d *s2) {
    *s = _mm_add_pd(*s, v);
    *s2 = _mm_add_pd(*s2, _mm_mul_pd(v, v));
  }
  // Samples c..c+3 of windows x (lane 0) and y (lane 1).
  void four(const float *ax, const float *ay, const float *bx, const float *by, int c) {
    const __m128 x = _mm_loadu_ps(ax + c), y = _mm_loadu_ps(ay + c);
    const __m128 u = _mm_loadu_ps(bx + c), v = _mm_loadu_ps(by + c);
    // lo = (x0 y0 x1 y1), hi = (x2 y2 x3 y3)
    const __m128 alo = _mm_unpacklo_ps(x, y), ahi = _mm_unpackhi_ps(x, y);
    const __m128 blo = _mm_unpacklo_ps(u, v), bhi = _mm_unpackhi_ps(u, v);
    acc(_mm_cvtps_pd(alo), &A, &A2);
    acc(_mm_cvtps_pd(blo), &B, &B2);
    acc(_mm_cvtps_pd(_mm_movehl_ps(alo, alo)), &A, &A2);
    acc(_mm_cvtps_pd(_mm_movehl_ps(blo, blo)), &B, &B2);
    acc(_mm_cvtps_pd(ahi), &A, &A2);
    acc(_mm_cvtps_pd(bhi), &B, &B2);
    acc(_mm_cvtps_pd(_mm_movehl_ps(ahi, ahi)), &A, &A2);
    acc(_mm_cvtps_pd(_mm_movehl_ps(bhi, bhi)), &B, &B2);
  }
  void one(const float *ax, const float *ay, const float *bx, const float *by, int c) {
    acc(_mm_setr_pd(ax[c], ay[c]), &A, &A2);
    acc(_mm_setr_pd(bx[c], by[c]), &B, &B2);
  }
  static double hi(__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
  void result(PairSums *x, PairSums *y) const {
    *x = PairSums{_mm_cvtsd_f64(A), _mm_cvtsd_f64(A2), _mm_cvtsd_f64(B), _mm_cvtsd_f64(B2)};
    *y = PairSums{hi(A), hi(A2), hi(B), hi(B2)};
  }
};
#endif

// pairSums of two window pairs at once: each sum keeps its own order, but
// the two sets of additions overlap instead of waiting on each other.
void pairSums2(const WinRef &A1, const WinRef &B1, const WinRef &A2, const WinRef &B2, int H,
               int W, PairSums *s1, PairSums *s2) {
#if defined(__SSE2__)
  TwoPairSums t;
  for (int r = 0; r < H; ++r) {
    const float *a1 = A1.row(r), *b1 = B1.row(r), *a2 = A2.row(r), *b2 = B2.row(r);
    int c = 0;
    for (; c + 4 <= W; c += 4) t.four(a1, a2, b1, b2, c);
    for (; c < W; ++c) t.one(a1, a2, b1, b2, c);
  }
  t.result(s1, s2);
#else
  pairSums(A1, B1, H, W, s1);
  pairSums(A2, B2, H, W, s2);
#endif
}

// The decision and the scaling of Normalizza from the sums of the pair: the
// means and the common factor f. -10 for a rejected pair; a refusal by the
// thresholds is counted in count (may be null).
int pairScale(const PairSums &S, int H, int W, float *mA, float *mB, float *f, DatiCorr *count) {
  const double N = static_cast<double>(H) * W;
  const double SA = S.SA, SA2 = S.SA2, SB = S.SB, SB2 = S.SB2;
  // Contrast is judged on the mean square of the raw intensities, as stored
  // results were produced; a bright flat window is caught by the factor below.
  const bool contrast = SOGLIASTD > std::fabs(SA2 / N) || SOGLIASTD > std::fabs(SB2 / N);
  const bool noise = SOGLIANOISE > SA / N || SOGLIANOISE > SB / N;
  if (contrast || noise) {
    PivCountRefusal(count, noise, contrast);
    return -10;
  }
  // (VA VB)^(-1/4) by two square roots: a general power per window cost more
  // than the rest of the decision.
  *f = static_cast<float>(std::sqrt(std::sqrt(1.0 / ((SA2 - SA * SA / N) * (SB2 - SB * SB / N)))));
  if (!std::isfinite(*f)) return -10;
  *mA = static_cast<float>(SA / N);
  *mB = static_cast<float>(SB / N);
  return 0;
}

// Normalizza from the sums of the pair: dA, dB = (src - mean) * f. -10
// (nothing written) for a rejected pair.
int normaliseFromSums(const PairSums &S, const WinRef &A, const WinRef &B, float **dA, float **dB,
                      int H, int W, DatiCorr *count) {
  float mA, mB, f;
  if (pairScale(S, H, W, &mA, &mB, &f, count) != 0) return -10;
  for (int r = 0; r < H; ++r) {
    const float *sa = A.row(r), *sb = B.row(r);
    float *a = dA[r], *b = dB[r];
    int c = 0;
#if defined(__SSE2__)
    // The same subtraction and product per sample, four at a time.
    const __m128 vmA = _mm_set1_ps(mA), vmB = _mm_set1_ps(mB), vf = _mm_set1_ps(f);
    for (; c + 4 <= W; c += 4) {
      _mm_storeu_ps(a + c, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(sa + c), vmA), vf));
      _mm_storeu_ps(b + c, _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(sb + c), vmB), vf));
    }
#endif
    for (; c < W; ++c) {
      a[c] = (sa[c] - mA) * f;
      b[c] = (sb[c] - mB) * f;
    }
  }
  return 0;
}

}  // namespace

// pairSums2 of four window pairs (A[k], B[k]), the two halves interleaved.
void PairSums4_Generic(const CorrWindow *A, const CorrWindow *B, int H, int W, CorrPairSums *s) {
#if defined(__SSE2__)
  TwoPairSums t, u;
  for (int r = 0; r < H; ++r) {
    const float *a0 = A[0].row(r), *b0 = B[0].row(r), *a1 = A[1].row(r), *b1 = B[1].row(r);
    const float *a2 = A[2].row(r), *b2 = B[2].row(r), *a3 = A[3].row(r), *b3 = B[3].row(r);
    int c = 0;
    for (; c + 4 <= W; c += 4) {
      t.four(a0, a1, b0, b1, c);
      u.four(a2, a3, b2, b3, c);
    }
    for (; c < W; ++c) {
      t.one(a0, a1, b0, b1, c);
      u.one(a2, a3, b2, b3, c);
    }
  }
  t.result(&s[0], &s[1]);
  u.result(&s[2], &s[3]);
#else
  for (int k = 0; k < 4; ++k) pairSums(A[k], B[k], H, W, &s[k]);
#endif
}


const PairSums4Entry kPairSums4Table[] = {
    {PairSums4_AVX2, FLAG_AVX2, "PairSums4_AVX2"},
    {PairSums4_Generic, 0, "PairSums4_Generic"},
};
const int kPairSums4Count = sizeof(kPairSums4Table) / sizeof(kPairSums4Table[0]);

const CorrPackKernels CorrPack_Generic = {corrpack::packWindows, corrpack::combineUnit,
                                          corrpack::unpackMaps};

const CorrPackEntry kCorrPackTable[] = {
    {&CorrPack_AVX2, FLAG_AVX2, "CorrPack_AVX2"},
    {&CorrPack_Generic, 0, "CorrPack_Generic"},
};
const int kCorrPackCount = sizeof(kCorrPackTable) / sizeof(kCorrPackTable[0]);

namespace {

// The first entry of a kernel table whose needs the running processor meets.
template <class Entry>
const Entry *firstRunnable(const Entry *table, int n) {
  const int features = getCPUInfo_AVX2() ? FLAG_AVX2 : 0;
  for (int k = 0; k < n; ++k)
    if ((table[k].isaNeeds & features) == table[k].isaNeeds) return &table[k];
  return nullptr;
}

}  // namespace

const CorrPackKernels &CorrPackFor() {
  const CorrPackEntry *e = firstRunnable(kCorrPackTable, kCorrPackCount);
  return e ? *e->kernels : CorrPack_Generic;
}

PairSums4Fn PairSums4For() {
  const PairSums4Entry *e = firstRunnable(kPairSums4Table, kPairSums4Count);
  return e ? e->function : PairSums4_Generic;
}

int Normalizza(float **A, float **B, int H, int W, DatiCorr *count) {
  const WinRef a{A, 0, 0}, b{B, 0, 0};
  PairSums S;
  pairSums(a, b, H, W, &S);
  return normaliseFromSums(S, a, b, A, B, H, W, count);
}

namespace {

// Weighted variance sum_pesi (x - m)^2 of a window, without touching it: the
// contrast of a window the mean test refused, so that a refusal names both
// thresholds it fails.
double weightedVariance(float **X, float m, int H, int W, float **pesi) {
  double e = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      const float d = X[r][c] - m;
      e += static_cast<double>(pesi[r][c]) * d * d;
    }
  return e;
}

}  // namespace

int NormalizzaDoppiaCorr(float **A, float **B, float **A2, float **B2, float **AW, float **BW,
                         float mediaPesi, int H, int W, float **pesi, DatiCorr *count) {
  const double N = static_cast<double>(H) * W;
  double SA = 0, SB = 0;
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      SA += A[r][c];
      SB += B[r][c];
    }
  const double den = N * mediaPesi;
  const auto lowContrast = [den](double EA, double EB) {
    return SOGLIASTD > std::fabs(EA / den) || SOGLIASTD > std::fabs(EB / den);
  };
  const float mA = static_cast<float>(SA / N), mB = static_cast<float>(SB / N);
  if (SOGLIANOISE > SA / N || SOGLIANOISE > SB / N) {
    if (count)
      PivCountRefusal(count, true, lowContrast(weightedVariance(A, mA, H, W, pesi),
                                               weightedVariance(B, mB, H, W, pesi)));
    return -10;
  }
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
  if (lowContrast(EA, EB)) {
    PivCountRefusal(count, false, true);
    return -10;
  }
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
  if (Normalizza(dc->MatA, dc->MatB, H, W, dc) != 0) {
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

namespace {

// The windows of vector (row, col), read in place where they lie inside the
// images, else cut (with the fill) into bufA, bufB: the same samples
// ExtractMat2D gives.
void windowRefs(PIV_WorkState *w, const DatiCorr *dc, int row, int col, float **bufA,
                float **bufB, WinRef *A, WinRef *B) {
  const int H = dc->HCella, W = dc->WCella;
  int yA, xA, yB, xB;
  windowOrigins(w, dc, row, col, &yA, &xA, &yB, &xB);
  const auto inside = [&](int y, int x) { return y >= 0 && x >= 0 && y + H <= w->ImgH && x + W <= w->ImgW; };
  if (inside(yA, xA)) {
    *A = WinRef{w->ImgDefA, yA, xA};
  } else {
    cutWindow(bufA, w->ImgDefA, w->ImgH, w->ImgW, yA, xA, H, W, w->FillA);
    *A = WinRef{bufA, 0, 0};
  }
  if (inside(yB, xB)) {
    *B = WinRef{w->ImgDefB, yB, xB};
  } else {
    cutWindow(bufB, w->ImgDefB, w->ImgH, w->ImgW, yB, xB, H, W, w->FillB);
    *B = WinRef{bufB, 0, 0};
  }
}

// Packed correlation of window pairs. The classic map of a pair is the
// inverse transform of F(b) conj(F(a)) / N (b the normalised frame-B window,
// a the frame-A one, N = H W). Both spectra come from one complex transform
// of z = b + i a, and the maps of two pairs from one inverse transform of
// P1 + i P2: each Pj is Hermitian, so its inverse is real and the two maps
// come back as the real and the imaginary part. Three complex transforms per
// two vectors instead of six real ones; at window sizes FFTW runs complex
// transforms in its vector codelets along both dimensions, while the real
// ones go through scalar row codelets. The values differ from the separate
// real transforms only by rounding.
//
// With X = Z[k], Y = Z[-k] (indices modulo H and W):
//   F(b)[k] = (X + conj Y) / 2,  F(a)[k] = (X - conj Y) / 2i,
//   P[k] = F(b)[k] conj(F(a)[k]) = Im(X Y) / 2 + i (|X|^2 - |Y|^2) / 4.

// The two in-place H x W complex plans of a pass (FFTW_ESTIMATE: the same
// algorithm in every run and process, whatever the machine's load).
struct PackedPlans {
  fftwf_plan fwd = nullptr, bwd = nullptr;
  int alignZ = 0, alignQ = 0;  // fftwf_alignment_of the arrays planned on
};

// One thread's transform buffers for one pass: z[0], z[1] the packed pairs,
// q the combined spectrum and then the two maps. Owned by the thread of the
// correlation region that made it; released when it goes out of scope.
struct PackedWork {
  fftwf_complex *z[2] = {nullptr, nullptr};
  fftwf_complex *q = nullptr;
  float *mirror = nullptr;  // 6 (W + 1) floats, see combineSpectra
  PackedWork() = default;
  PackedWork(const PackedWork &) = delete;
  PackedWork &operator=(const PackedWork &) = delete;
  ~PackedWork() {
    for (fftwf_complex *p : {z[0], z[1], q})
      if (p) fftwf_free(p);
    if (mirror) fftwf_free(mirror);
  }
  // 0, or -1 when memory is short.
  int init(int H, int W) {
    const size_t n = static_cast<size_t>(H) * W;
    for (fftwf_complex **p : {&z[0], &z[1], &q}) {
      if (PivAllocShouldFail()) return -1;
      if (!(*p = fftwf_alloc_complex(n))) return -1;
    }
    if (PivAllocShouldFail()) return -1;
    mirror = fftwf_alloc_real(6 * (static_cast<size_t>(W) + 1));
    return mirror ? 0 : -1;
  }
  bool fits(const PackedPlans &pp) const {
    const auto al = [](fftwf_complex *p) { return fftwf_alignment_of(reinterpret_cast<float *>(p)); };
    return al(z[0]) == pp.alignZ && al(z[1]) == pp.alignZ && al(q) == pp.alignQ;
  }
};

// Plans on the buffers of pw (contents untouched). The caller holds the FFT
// planning lock. 0, or -1 with no plan left.
int makePackedPlans(PackedWork *pw, int H, int W, PackedPlans *pp) {
  if (PivAllocShouldFail()) return -1;
  pp->fwd = fftwf_plan_dft_2d(H, W, pw->z[0], pw->z[0], FFTW_FORWARD, FFTW_ESTIMATE);
  pp->bwd = fftwf_plan_dft_2d(H, W, pw->q, pw->q, FFTW_BACKWARD, FFTW_ESTIMATE);
  if (!pp->fwd || !pp->bwd) {
    if (pp->fwd) fftwf_destroy_plan(pp->fwd);
    if (pp->bwd) fftwf_destroy_plan(pp->bwd);
    pp->fwd = pp->bwd = nullptr;
    return -1;
  }
  pp->alignZ = fftwf_alignment_of(reinterpret_cast<float *>(pw->z[0]));
  pp->alignQ = fftwf_alignment_of(reinterpret_cast<float *>(pw->q));
  return 0;
}

// The caller holds the FFT planning lock.
void destroyPackedPlans(PackedPlans *pp) {
  if (pp->fwd) fftwf_destroy_plan(pp->fwd);
  if (pp->bwd) fftwf_destroy_plan(pp->bwd);
  pp->fwd = pp->bwd = nullptr;
}

// The vectors col .. col+n-1 (n 1 or 2) of a row from their windows A[k],
// B[k] and sums S[k]: rejected pairs are marked wrong, the others correlated
// together (packed) and their peaks located.
void classicPacked(PIV_WorkState *w, DatiCorr *dc, PackedWork *pw, const PackedPlans &pp,
                   const CorrPackKernels &pk, int row, int col, int n, const PairSums *S,
                   const WinRef *A, const WinRef *B) {
  const int H = dc->HCella, W = dc->WCella;
  int live[2], m = 0;
  for (int k = 0; k < n; ++k) {
    float mA, mB, f;
    if (pairScale(S[k], H, W, &mA, &mB, &f, dc) != 0) {
      SetWrongVector(w, row, col + k);
      continue;
    }
    pk.pack(A[k], B[k], mA, mB, f, reinterpret_cast<float *>(pw->z[m]), H, W);
    live[m++] = k;
  }
  if (m == 0) return;
  for (int j = 0; j < m; ++j) fftwf_execute_dft(pp.fwd, pw->z[j], pw->z[j]);
  const float s = 1.0f / static_cast<float>(H * W);
  pk.combine(reinterpret_cast<const float *>(pw->z[0]),
             m == 2 ? reinterpret_cast<const float *>(pw->z[1]) : nullptr,
             reinterpret_cast<float *>(pw->q), H, W, s, pw->mirror);
  fftwf_execute_dft(pp.bwd, pw->q, pw->q);
  // The windows are packed: MatA and MatB take the two maps. The peak record
  // reads MatA; it is pointed at MatB for the second map and back.
  pk.unpack(reinterpret_cast<const float *>(pw->q), dc->MatA, m == 2 ? dc->MatB : nullptr, H, W);
  locatePeak(w, dc, row, col + live[0]);
  if (m == 2) {
    dc->TrovaMax->Corr = dc->MatB;
    locatePeak(w, dc, row, col + live[1]);
    dc->TrovaMax->Corr = dc->MatA;
  }
}

// Vectors col and col + 1 of a row (just col when it is the last): the
// windows are read where they lie, without a copy; border windows are cut
// into MatA, MatB (first) and MatA2, MatB2 (second), free until the maps
// come back.
void classicTwo(PIV_WorkState *w, DatiCorr *dc, PackedWork *pw, const PackedPlans &pp,
                const CorrPackKernels &pk, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  WinRef A[2], B[2];
  PairSums S[2];
  windowRefs(w, dc, row, col, dc->MatA, dc->MatB, &A[0], &B[0]);
  if (col + 1 >= w->NColGriglia) {
    pairSums(A[0], B[0], H, W, &S[0]);
    classicPacked(w, dc, pw, pp, pk, row, col, 1, S, A, B);
    return;
  }
  windowRefs(w, dc, row, col + 1, dc->MatA2, dc->MatB2, &A[1], &B[1]);
  pairSums2(A[0], B[0], A[1], B[1], H, W, &S[0], &S[1]);
  classicPacked(w, dc, pw, pp, pk, row, col, 2, S, A, B);
}

// Vectors col..col+3 of a row. Four vectors whose windows all lie inside the
// images are read in place with their sums formed together; any other group
// (and the end of a row) goes two by two. The pairs are always (col, col+1)
// and (col+2, col+3) with col a multiple of four, whatever thread does the
// row. Returns the number of vectors done.
int classicFour(PIV_WorkState *w, DatiCorr *dc, PackedWork *pw, const PackedPlans &pp,
                PairSums4Fn sums4, const CorrPackKernels &pk, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  if (col + 4 <= w->NColGriglia) {
    WinRef A[4], B[4];
    bool inside = true;
    for (int k = 0; k < 4 && inside; ++k) {
      int yA, xA, yB, xB;
      windowOrigins(w, dc, row, col + k, &yA, &xA, &yB, &xB);
      inside = yA >= 0 && xA >= 0 && yA + H <= w->ImgH && xA + W <= w->ImgW && yB >= 0 &&
               xB >= 0 && yB + H <= w->ImgH && xB + W <= w->ImgW;
      A[k] = WinRef{w->ImgDefA, yA, xA};
      B[k] = WinRef{w->ImgDefB, yB, xB};
    }
    if (inside) {
      PairSums S[4];
      sums4(A, B, H, W, S);
      classicPacked(w, dc, pw, pp, pk, row, col, 2, S, A, B);
      classicPacked(w, dc, pw, pp, pk, row, col + 2, 2, S + 2, A + 2, B + 2);
      return 4;
    }
  }
  classicTwo(w, dc, pw, pp, pk, row, col);
  if (col + 2 < w->NColGriglia) {
    classicTwo(w, dc, pw, pp, pk, row, col + 2);
    return col + 4 <= w->NColGriglia ? 4 : w->NColGriglia - col;
  }
  return col + 1 < w->NColGriglia ? 2 : 1;
}

// The pass's work items: each row in perRow pieces of width columns (the
// last piece of a row may be shorter), items = rows x perRow.
struct RowPieces {
  int perRow, width, items;
};

// A grid of few rows (the first iterations of a run, large windows) gives a
// team only a few rows per thread, and the last rows left a large part of the
// team waiting at the end of the pass. Such rows are cut into pieces, so that
// there are about sixteen items per thread. Pieces start at a multiple of
// four columns: the packed pairs (col, col + 1), col even, and the groups of
// four stay what they are on a whole row, so the vectors do not change.
// Only the packed classic correlation is cut: the direct correlation carries
// its sums along a row.
RowPieces rowPieces(int rows, int cols, int team, bool packed) {
  RowPieces p{1, cols > 0 ? cols : 1, rows > 0 ? rows : 0};
  if (!packed || rows <= 0 || cols <= 0) return p;
  const long want = 16L * (team > 0 ? team : 1);
  if (rows >= want) return p;
  int per = static_cast<int>((want + rows - 1) / rows);
  int width = (cols + per - 1) / per;
  width = (width + 3) / 4 * 4;  // groups of four stay whole
  if (width < 8) width = 8;     // a few vectors per item at least
  if (width >= cols) return p;
  per = (cols + width - 1) / width;
  return RowPieces{per, width, rows * per};
}

}  // namespace

int Process_DoCoFo(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  w->fnExtractMat(w, dc, row, col, dc->MatA, dc->MatB);
  if (NormalizzaDoppiaCorr(dc->MatA, dc->MatB, dc->MatA2, dc->MatB2, dc->MatAW, dc->MatBW,
                           dc->MediaPesi, H, W, dc->Pesi, dc) != 0) {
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
  if (ImageSchemeIntegerShift(w->IntImgIt))
    direct = w->FlagDoCo == 1 ? Process_DoCoDC : Process_ClaDC_Old;
  else
    direct = Process_DoCoDC_Univ;

  InitValid(w, 1.0f);
  w->ContErorreDc = 0;
  w->ContRejNoise = w->ContRejStd = 0;
  w->fnSommaProd = w->FlagSommaProd == 1 ? SommaDoubleCorr : ProdDoubleCorr;
  w->fnSpostamenti = w->IntCorr == 1 ? spostamenti1 : (w->IntCorr == 2 ? spostamenti2 : spostamenti);
  w->fnExtractMat = ExtractMat2D;

  // A failed workspace decides the result before a failed plan set.
  int initResult = 0, planResult = 0;
  // The classic correlation without direct correlation goes in packed pairs
  // on one plan pair for the whole team (new-array runs): planning is
  // serialised by the planning lock, and a set per thread and pass made the
  // set-up of a pass grow with the team. The other kinds keep a set per
  // thread.
  const bool packed = w->FlagDoCo != 1 && w->FlagDirectCorr == 0;
  const PairSums4Fn sums4 = PairSums4For();
  const CorrPackKernels &packK = CorrPackFor();
  PackedPlans team;
  // The team is sized to the pass (windows times window pixels); its phases
  // (workspaces and plans, windows, release of the team's set) meet at the
  // engine's own barrier.
  const long work = static_cast<long>(w->NRigGriglia) * w->NColGriglia * w->HCellaIt * w->WCellaIt;
  const int teamSize = ParTeamSize(work, kParWindowPixelsPerThread);
  const RowPieces sched = rowPieces(w->NRigGriglia, w->NColGriglia, teamSize, packed);
  ParBarrier bar;
#pragma omp parallel num_threads(teamSize)
  {
    bar.join(omp_get_num_threads());
    DatiCorr dc;
    std::memset(&dc, 0, sizeof(dc));
    PackedWork pw;
    PackedPlans own;
    bool planned = false;  // dc's plan sets exist
    // The workspaces are built side by side (InitDatiCorr takes the planning
    // lock itself for its temporary plans).
    int rc = InitDatiCorr(w, &dc, w->HCellaIt, w->WCellaIt);
    if (rc == 0 && packed) rc = pw.init(w->HCellaIt, w->WCellaIt);
    if (rc != 0) {
#pragma omp critical(velix_corr_pass_result)
      if (initResult == 0) initResult = rc;
    }
    // A planning step under the planning lock; its failure is the pass's.
    const auto plannedOk = [&planResult](auto make) {
      int pr;
      {
        VelixFftPlanLock lock;
        pr = make();
      }
      if (pr != 0) {
#pragma omp critical(velix_corr_pass_result)
        if (planResult == 0) planResult = -1;
      }
      return pr == 0;
    };
    const PackedPlans *use = nullptr;
    if (packed) {
      if (omp_get_thread_num() == 0 && rc == 0)
        plannedOk([&] { return makePackedPlans(&pw, w->HCellaIt, w->WCellaIt, &team); });
      bar.wait();  // the team's plans are known to every thread
      if (rc == 0 && team.fwd) {
        if (pw.fits(team)) {
          use = &team;
        } else if (plannedOk([&] { return makePackedPlans(&pw, w->HCellaIt, w->WCellaIt, &own); })) {
          // Buffers of another alignment: own plans (no thread of this
          // build gets here; fftwf_alloc aligns every buffer alike).
          use = &own;
        }
      }
    } else if (rc == 0) {
      planned = plannedOk([&] { return DatiCorrPlans(&dc, w->FlagDoCo == 1, 0); });
    }
    // Every thread learns about a failed workspace or plan before any window
    // is touched, so a failing pass correlates nothing at all.
    bar.wait();
    if (initResult == 0 && planResult == 0) {
      // Pieces of rows are handed out one at a time: a window's result does
      // not depend on the thread that makes it, and rows of rejected (cheap)
      // windows or a thread that the system holds back no longer stall the
      // whole team.
#pragma omp for schedule(dynamic, 1) nowait
      for (int item = 0; item < sched.items; ++item) {
        const int row = item / sched.perRow;
        const int c0 = (item % sched.perRow) * sched.width;
        const int c1 = c0 + sched.width < w->NColGriglia ? c0 + sched.width : w->NColGriglia;
        for (int col = c0; col < c1; ++col) {
          if (packed) {
            col += classicFour(w, &dc, &pw, *use, sums4, packK, row, col) - 1;
            continue;
          }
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
    }
    // The team's plans outlive every thread's last window.
    if (packed) bar.wait();
    {
      VelixFftPlanLock lock;
      if (planned) DatiCorrPlans(&dc, w->FlagDoCo == 1, -1);
      destroyPackedPlans(&own);
      if (omp_get_thread_num() == 0) destroyPackedPlans(&team);
    }
#pragma omp atomic
    w->ContErorreDc += dc.NErrDC;
#pragma omp atomic
    w->ContRejNoise += dc.NRejNoise;
#pragma omp atomic
    w->ContRejStd += dc.NRejStd;
    DeallocDatiCorr(&dc);
  }
  if (w->Out) w->Out(1.0f, 3, w);
  return initResult != 0 ? initResult : planResult;
}
