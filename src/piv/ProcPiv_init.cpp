// Run set-up and release of the working state of one Process call.
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/ParTeam.h"
#include "foundation/WinExtract.h"
#include "foundation/all_deall.h"
#include "kernels/DistExtr.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/distorte.h"
#include "piv/PivCheck.h"
#include "piv/ProcPiv.h"
#include "piv/PivConsole.h"
#include "piv/PivValid.h"

namespace {

// The scheme tables decide; the process checks of a file use the same image
// table, so a file that passes them does not fail every pair.
bool imageSchemeOk(int c) { return ImageSchemeValid(c); }
bool velSchemeOk(int c) { return VelSchemeAcceptedByRun(c); }
bool shiftsWindows(int c) { return ImageSchemeShiftsWindows(c); }

int entry(const int *v, int n, int k) { return v[k < n ? k : n - 1]; }

// Grids are zeroed (their border ring is read by the predictor schemes);
// images that are filled right away are not.
// The set-up writes several megapixel matrices that were just allocated: the
// first write of each page is a page fault, and on one thread the faults
// dominated the set-up. Rows are written on all threads instead (one
// contiguous band per thread), which spreads the faults.
// Teams are sized to the matrix: the vector grids are written on the calling
// thread, where a team would cost more than it saves.
inline int copyTeam(size_t elems) { return ParTeamSize(static_cast<long>(elems), 2 * kParPixelsPerThread); }

void zeroRows(Tom_Real *base, size_t rows, size_t stride) {
#pragma omp parallel for schedule(static) num_threads(copyTeam(rows * stride))
  for (long r = 0; r < static_cast<long>(rows); ++r)
    std::memset(base + static_cast<size_t>(r) * stride, 0, sizeof(Tom_Real) * stride);
}

void copyRows(Tom_Real **dst, Tom_Real **src, int rows, int cols) {
#pragma omp parallel for schedule(static) num_threads(copyTeam(static_cast<size_t>(rows) * cols))
  for (int r = 0; r < rows; ++r) std::memcpy(dst[r], src[r], sizeof(Tom_Real) * cols);
}

// Image-sized working blocks of ended runs, kept for the next run.
//
// Why: the set-up writes several image-sized blocks it has just allocated;
// the first write of every page is a fault serialised on the process's memory
// map, and a freed block of that size goes back to the system. Repeated runs
// of one size (a sequence, a batch, a loop in Python) take the blocks of the
// run before instead. Bounded: blocks under kCacheMin bytes are not kept, and
// at most kCacheBlocks blocks and kCacheBytes bytes stay (the oldest leave
// first). A kept block's contents are whatever the last run left: callers
// zero what must be zero. Concurrent runs share it under its lock. Blocks are
// kept until the process ends (reachable, not leaked).
constexpr size_t kCacheMin = size_t(1) << 20;
constexpr size_t kCacheBlocks = 8;
constexpr size_t kCacheBytes = size_t(512) << 20;

class BlockCache {
 public:
  Tom_Real **take(int rows, int cols, bool padded) {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t k = kept_.size(); k-- > 0;)
      if (kept_[k].rows == rows && kept_[k].cols == cols && kept_[k].padded == padded) {
        Tom_Real **m = kept_[k].m;
        bytes_ -= kept_[k].bytes;
        kept_.erase(kept_.begin() + static_cast<long>(k));
        return m;
      }
    return nullptr;
  }
  // Keeps m (or frees it when it does not fit); m is null afterwards.
  void give(Tom_Real **&m, int rows, int cols, bool padded, size_t bytes) {
    if (!m) return;
    Tom_Real **gone[kCacheBlocks + 1] = {};
    size_t nGone = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      // A block someone else holds (a view) is not reused under them.
      if (bytes >= kCacheMin && bytes <= kCacheBytes && kept_.capacity() >= kCacheBlocks &&
          handmade_aligned_holds(m) == 1) {
        while (!kept_.empty() && (kept_.size() >= kCacheBlocks || bytes_ + bytes > kCacheBytes)) {
          gone[nGone++] = kept_.front().m;
          bytes_ -= kept_.front().bytes;
          kept_.erase(kept_.begin());
        }
        kept_.push_back(Entry{m, rows, cols, padded, bytes});
        bytes_ += bytes;
        m = nullptr;
      }
    }
    for (size_t k = 0; k < nGone; ++k) handmade_aligned_free(gone[k]);
    if (m) handmade_aligned_free(m);
    m = nullptr;
  }
  BlockCache() {
    try {
      kept_.reserve(kCacheBlocks);
    } catch (const std::bad_alloc &) {
      // No room for the list: nothing is kept.
    }
  }

 private:
  struct Entry {
    Tom_Real **m;
    int rows, cols;
    bool padded;
    size_t bytes;
  };
  std::mutex lock_;
  std::vector<Entry> kept_;  // oldest first; capacity reserved up front
  size_t bytes_ = 0;
};

BlockCache &blockCache() {
  static BlockCache *cache = new BlockCache;  // never destroyed: runs may end at exit
  return *cache;
}

size_t paddedLen(int nx) { return static_cast<size_t>(2 * (nx / 2) + 2); }

// zero: every element 0, written by zeroRows rather than by the allocator.
Tom_Real **allocMat(int rows, int cols, bool zero = true) {
  if (PivAllocShouldFail()) return nullptr;
  Tom_Real **m = rows > 0 && cols > 0 ? blockCache().take(rows, cols, false) : nullptr;
  if (!m) {
    m = static_cast<Tom_Real **>(AmallocCore(0, sizeof(Tom_Real), nullptr, 2, rows, cols));
    if (m && rows > 0 && cols > 0)
      ParAdviseLargePages(m[0], sizeof(Tom_Real) * static_cast<size_t>(rows) * cols);
  }
  if (m && zero && rows > 0 && cols > 0)
    zeroRows(m[0], static_cast<size_t>(rows), static_cast<size_t>(cols));
  return m;
}

Tom_Real **allocPadded(int nx, int ny) {
  if (PivAllocShouldFail()) return nullptr;
  Tom_Real **m = nx >= 0 && ny > 0 ? blockCache().take(ny, nx, true) : nullptr;
  if (!m) {
    m = fftw_alloc2D(nx, ny);
    if (m && ny > 0) ParAdviseLargePages(m[0], sizeof(Tom_Real) * static_cast<size_t>(ny) * paddedLen(nx));
  }
  // The rows of fftw_alloc2D are contiguous, each of the padded length.
  if (m && ny > 0) zeroRows(m[0], static_cast<size_t>(ny), paddedLen(nx));
  return m;
}

// An image-sized block of the run back to the cache (freed when it does not
// fit there); null afterwards.
void park(Tom_Real **&m, int rows, int cols) {
  blockCache().give(m, rows, cols, false, sizeof(Tom_Real) * static_cast<size_t>(rows) * cols);
}
void parkPadded(Tom_Real **&m, int nx, int ny) {
  blockCache().give(m, ny, nx, true, sizeof(Tom_Real) * static_cast<size_t>(ny) * paddedLen(nx));
}

// Row table over a caller's contiguous rows x cols block, which stays the
// caller's (release() frees only the table).
Tom_Real **rowsOver(Tom_Real *data, int rows, int cols) {
  if (PivAllocShouldFail() || !data) return nullptr;
  const int64_t dims[2] = {rows, cols};
  return static_cast<Tom_Real **>(allocPointersFromBufferCore(data, sizeof(Tom_Real), 2, dims));
}

void release(Tom_Real **&m) {
  if (m) handmade_aligned_free(m);
  m = nullptr;
}

// Interpolation settings of the run, in the order of their codes' precedence.
int checkSchemes(const PIV_Input *in) {
  if (in->IntVel == 0 && !shiftsWindows(in->IntIniz)) return kPivErrVelScheme;
  if (in->FlagRad == 1 && (shiftsWindows(in->IntIniz) || shiftsWindows(in->IntFin)))
    return kPivErrRadScheme;
  if (in->FlagRad != 0 && in->FlagRad != 1) return kPivErrRadScheme;
  if (!velSchemeOk(in->IntVel)) return kPivErrVelScheme;
  if (!imageSchemeOk(in->IntIniz) || !imageSchemeOk(in->IntFin)) return kPivErrImgScheme;
  // The predictor of a deforming final kind comes from the velocity scheme.
  if (in->IntVel == 0 && !shiftsWindows(in->IntFin)) return kPivErrVelScheme;
  // One vector per pixel hands over the per-pixel predictor, which only the
  // deforming kinds compute.
  if (in->NIterazioni < 0 && (!FindDistKernel(in->IntIniz) || !FindDistKernel(in->IntFin)))
    return kPivErrDense;
  return 0;
}

static bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Settings read by the validation and peak steps, with values those steps
// have no branch for (a caller other than the batch does not run its checks).
int checkSettings(const PIV_Input *in) {
  if (!inRange(in->IntCorr, 0, 5)) return kPivErrIntCorr;
  if (!inRange(in->FlagValid, 0, 2)) return kPivErrFlagValid;
  if (!inRange(in->SemiDimValid, 0, 5) || in->PassoValid < 1) return kPivErrValidKernel;
  return 0;
}

// Passes of the run in 64-bit arithmetic (the int fields may hold anything).
int checkPasses(const PIV_Input *in) {
  if (in->NIterazioni == INT_MIN) return kPivErrPasses;
  long long passes = std::llabs(static_cast<long long>(in->NIterazioni)) + in->numInitIt;
  if (in->ItAtt != -1000) passes += std::llabs(static_cast<long long>(in->ItAtt));
  return passes > kPivMaxPasses ? kPivErrPasses : 0;
}

bool realOk(Tom_Real r) { return std::isfinite(r) && r != 0.0f; }

// The schedule as every pass will read it: vectors present, sizes positive,
// windows never growing, every grid at least one vector inside the image.
// rowsMax, colsMax receive the largest grid over all entries.
int checkSchedule(const PIV_Input *in, int *rowsMax, int *colsMax) {
  const int *vec[] = {in->HCellaVec, in->WCellaVec, in->HOverlapVec, in->WOverlapVec,
                      in->MaxDispInCCVec, in->FlagCalcVelVec, in->FlagWindowingVec,
                      in->SemiDimCalcVelVec, in->FlagDirectCorrVec};
  const int dim[] = {in->DimHCellaVec, in->DimWCellaVec, in->DimHOverlapVec, in->DimWOverlapVec,
                     in->DimMaxDispInCCVec, in->DimFlagCalcVelVec, in->DimFlagWindowingVec,
                     in->DimSemiDimCalcVelVec, in->DimFlagDirectCorrVec};
  int entries = in->numInitIt;
  for (int k = 0; k < 9; ++k) {
    if (!vec[k] || dim[k] <= 0) return kPivErrSchedule;
    if (dim[k] > entries) entries = dim[k];
  }
  if (in->numInitIt < 0 || in->ImgH < 1 || in->ImgW < 1) return kPivErrSchedule;
  *rowsMax = *colsMax = 0;
  for (int k = 0; k < entries; ++k) {
    const int h = entry(in->HCellaVec, in->DimHCellaVec, k);
    const int wd = entry(in->WCellaVec, in->DimWCellaVec, k);
    const int sh = entry(in->HOverlapVec, in->DimHOverlapVec, k);
    const int sw = entry(in->WOverlapVec, in->DimWOverlapVec, k);
    if (h < 4 || wd < 4 || sh < 1 || sw < 1) return kPivErrSchedule;
    if (k > 0 && (h > entry(in->HCellaVec, in->DimHCellaVec, k - 1) ||
                  wd > entry(in->WCellaVec, in->DimWCellaVec, k - 1)))
      return kPivErrGrowingWindows;
    if (entry(in->MaxDispInCCVec, in->DimMaxDispInCCVec, k) == 0) return kPivErrSchedule;
    if (entry(in->SemiDimCalcVelVec, in->DimSemiDimCalcVelVec, k) < 0) return kPivErrSchedule;
    if (!PivCorrHartFits(in->FlagCorrHart, h, wd)) return kPivErrCorrHart;
    const int ch = in->FlagBordo ? 2 * sh - (h % 2) : h;
    const int cw = in->FlagBordo ? 2 * sw - (wd % 2) : wd;
    if (ch > in->ImgH || cw > in->ImgW) return kPivErrSchedule;
    int r, c;
    PivGridSize(in->ImgH, in->ImgW, ch, cw, sh, sw, &r, &c);
    if (r > *rowsMax) *rowsMax = r;
    if (c > *colsMax) *colsMax = c;
  }
  return 0;
}

// Input images of the kind named by TipoImg, present for the source size.
bool imagesPresent(const PIV_Input *in) {
  switch (in->TipoImg) {
    case 1: return in->ucImgA && in->ucImgB;
    case 2:
    case 19690205: return in->usImgA && in->usImgB;
    default: return in->rImgA && in->rImgB && in->rImgA[0] && in->rImgB[0];
  }
}

bool realImages(const PIV_Input *in) {
  return in->TipoImg != 1 && in->TipoImg != 2 && in->TipoImg != 19690205;
}

// Sources of the integer kinds, converted to reals (real images are read in
// place, see AllocaAndInit).
void fillSources(PIV_WorkState *w, const PIV_Input *in) {
  const int H = w->ImgHIn, W = w->ImgWIn;
  switch (in->TipoImg) {
    case 2:
      ExtractMatSChar(in->usImgA, w->ImgOrA, H, W, 0, 0);
      ExtractMatSChar(in->usImgB, w->ImgOrB, H, W, 0, 0);
      break;
    case 19690205:
      ExtractMatSChar(in->usImgA, w->ImgOrA, H, W, in->ImgOffH, in->ImgOffW);
      ExtractMatSChar(in->usImgB, w->ImgOrB, H, W, in->ImgOffH, in->ImgOffW);
      break;
    case 1:
      ExtractMatUChar(in->ucImgA, w->ImgOrA, H, W, 0, 0);
      ExtractMatUChar(in->ucImgB, w->ImgOrB, H, W, 0, 0);
      break;
    default:
      break;
  }
}

int buildCoefficients(PIV_WorkState *w, int scheme) {
  if (ImageSchemePrepare(scheme, w->ImgHIn, w->ImgWIn, w->CoefA, w->ImgOrA) != 0) return -1;
  if (ImageSchemePrepare(scheme, w->ImgHIn, w->ImgWIn, w->CoefB, w->ImgOrB) != 0) return -1;
  return 0;
}

bool needsCoefficients(int c) { return ImageSchemeReadsCoeff(c); }

}  // namespace

void PivGridSize(int imgH, int imgW, int h, int w, int sh, int sw, int *rows, int *cols) {
  *rows = (imgH - h) / sh + 1;
  *cols = (imgW - w) / sw + 1;
}

int AllocaAndInit(PIV_WorkState **pw, PIV_Input *in) {
  if (!pw) return kPivErrMemory;
  *pw = nullptr;
  if (!in) return kPivErrMemory;
  int rc = checkPasses(in);
  if (rc != 0) return rc;
  rc = checkSchemes(in);
  if (rc != 0) return rc;
  rc = checkSettings(in);
  if (rc != 0) return rc;
  int NRf = 0, NCf = 0;
  rc = checkSchedule(in, &NRf, &NCf);
  if (rc != 0) return rc;
  if (!realOk(in->RisX) || !realOk(in->RisY) || !realOk(in->dt)) return kPivErrScale;
  if (in->FlagRad != 0 && (in->ImgHIn < 1 || in->ImgWIn < 1 || !in->DatiRad))
    return kPivErrRadScheme;
  if (!imagesPresent(in)) return kPivErrImages;

  PIV_WorkState *w = PivAllocShouldFail() ? nullptr : new (std::nothrow) PIV_WorkState;
  if (!w) return kPivErrMemory;
  std::memset(static_cast<void *>(w), 0, sizeof(*w));
  static_cast<PIV_InputPar &>(*w) = static_cast<const PIV_InputPar &>(*in);
  w->IntImgIt = w->IntIniz;
  if (w->NIterazioni < 0) {
    w->FlagDenso = 1;
    w->NIterazioni = -w->NIterazioni;
  }
  const int H = w->ImgH, W = w->ImgW;
  auto fail = [&]() { return DeAllocaTutto(w); };

  if (w->IntIniz != 0 || w->IntFin != 0) {
    w->UPred = allocPadded(W + 2, H + 2);
    w->VPred = allocPadded(W + 2, H + 2);
    if (!w->UPred || !w->VPred) return fail();
  }
  if (w->FlagRad != 0) {
    w->ImgHIn = in->ImgHIn;
    w->ImgWIn = in->ImgWIn;
  } else {
    w->ImgHIn = H;
    w->ImgWIn = W;
  }
  if (realImages(in)) {
    // The engine never writes its sources: real images are read in place
    // through row tables instead of being copied (two image-sized blocks and
    // their first-write faults less per run). The caller holds the images,
    // unchanged, for the whole call.
    w->ImgOrA = rowsOver(in->rImgA[0], w->ImgHIn, w->ImgWIn);
    w->ImgOrB = rowsOver(in->rImgB[0], w->ImgHIn, w->ImgWIn);
  } else {
    w->ImgOrA = allocMat(w->ImgHIn, w->ImgWIn, false);
    w->ImgOrB = allocMat(w->ImgHIn, w->ImgWIn, false);
  }
  w->ImgDefA = allocMat(H, W, false);
  w->ImgDefB = allocMat(H, W, false);
  if (!w->ImgOrA || !w->ImgOrB || !w->ImgDefA || !w->ImgDefB) return fail();
  if (w->PercCap > 0 || w->FlagRemNoise == 1 || w->FlagRemNoise < 0) {
    w->ImgNoiseA = allocMat(H, W);
    w->ImgNoiseB = allocMat(H, W);
    if (!w->ImgNoiseA || !w->ImgNoiseB) return fail();
  }
  fillSources(w, in);

  w->FillA = w->FillB = 0.0f;
  // The correlation pass reads the window thresholds process-wide; concurrent
  // runs of one job write the same values.
  SOGLIANOISE = in->SogliaNoise;
  w->SogliaStd = in->SogliaStd * in->SogliaStd;
  SOGLIASTD = w->SogliaStd * w->SogliaStd;

  if (needsCoefficients(w->IntIniz) || needsCoefficients(w->IntFin)) {
    // Built right away when the first scheme reads them (every element is
    // written); zeroed when a later scheme builds them.
    const bool builtNow = needsCoefficients(w->IntIniz);
    w->CoefA = allocMat(w->ImgHIn, w->ImgWIn, !builtNow);
    w->CoefB = allocMat(w->ImgHIn, w->ImgWIn, !builtNow);
    if (!w->CoefA || !w->CoefB) return fail();
    if (buildCoefficients(w, w->IntIniz) != 0) return fail();
  }

  if (w->FlagRad != 0) {
    fftw_zeroMem2D(W + 2, H + 2, w->UPred);
    fftw_zeroMem2D(W + 2, H + 2, w->VPred);
    w->DxRad = allocMat(H, W);
    w->DyRad = allocMat(H, W);
    if (!w->DxRad || !w->DyRad) return fail();
    // Straightening with a zero predictor; a failure leaves the sources
    // unusable, so it ends the set-up.
    if (Distorte_Image(w, w->IntImgIt) != 0) return fail();
  } else {
    copyRows(w->ImgDefA, w->ImgOrA, H, W);
    copyRows(w->ImgDefB, w->ImgOrB, H, W);
  }

  Tom_Real ***grids[] = {&w->u, &w->v, &w->uSec, &w->vSec, &w->LarWin};
  for (Tom_Real ***g : grids) {
    *g = allocMat(NRf + 2, NCf + 2);
    if (!*g) return fail();
  }
  const int rr = w->FlagDenso ? H + 2 : NRf + 2;
  const int cc = w->FlagDenso ? W + 2 : NCf + 2;
  Tom_Real ***res[] = {&w->sn, &w->FCl, &w->Info, &w->x, &w->y};
  for (Tom_Real ***g : res) {
    *g = allocMat(rr, cc);
    if (!*g) return fail();
  }

  PivSetValidationSlots(w);
  // Without a callback the run listens to the console keys.
  if (!w->Out) w->Out = Out;
  w->FlagPesoCorr = 1;
  if (w->IntCorr > 2) {
    w->IntCorr -= 3;
    w->FlagPesoCorr = 0;
  }
  w->ContRemNoise = w->ContCap = w->ItIniz = w->FlagTempi = w->FlagEsci = 0;
  *pw = w;
  return 0;
}

int DeAllocaMem(PIV_WorkState *w) {
  if (!w) return -1;
  const int H = w->ImgH, W = w->ImgW;
  release(w->ImgOrA);
  release(w->ImgOrB);
  park(w->ImgDefA, H, W);
  park(w->ImgDefB, H, W);
  park(w->CoefA, w->ImgHIn, w->ImgWIn);
  park(w->CoefB, w->ImgHIn, w->ImgWIn);
  park(w->ImgNoiseA, H, W);
  park(w->ImgNoiseB, H, W);
  release(w->uSec);
  release(w->vSec);
  if (w->FlagDenso) {
    release(w->u);
    release(w->v);
  } else {
    parkPadded(w->UPred, W + 2, H + 2);
    parkPadded(w->VPred, W + 2, H + 2);
  }
  release(w->LarWin);
  park(w->DxRad, H, W);
  park(w->DyRad, H, W);
  delete w;
  return -1;
}

int DeAllocaTutto(PIV_WorkState *w) {
  if (!w) return -1;
  release(w->sn);
  release(w->Info);
  release(w->FCl);
  if (w->FlagDenso) {
    release(w->UPred);
    release(w->VPred);
  } else {
    release(w->u);
    release(w->v);
  }
  release(w->x);
  release(w->y);
  return DeAllocaMem(w);
}

int PivRebuildCoefficients(PIV_WorkState *w, int scheme) {
  if (!needsCoefficients(scheme)) return 0;
  if (!w->CoefA || !w->CoefB) return -1;
  return buildCoefficients(w, scheme);
}
