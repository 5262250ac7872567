// Allocation, initialisation and release of the calibration record.
#include "calibration/Calib.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "calibration/CalibAlloc.h"
#include "foundation/all_deall.h"

namespace {
// Test hook for the allocation wrappers below. Storing n > 0 makes the n-th following wrapped
// allocation return null; for example, with 2 stored, the first call moves it to 1 and succeeds,
// and the second moves it to 0 and fails. A stored value of zero or less makes no allocation fail.
std::atomic<int> gFailCountdown{0};

template <typename T>
void alignedRelease(T *&p) {
  handmade_aligned_free(p);
  p = nullptr;
}
}  // namespace

void CalibFailAllocAfter_ForTest(int n) { gFailCountdown.store(n); }

// A failed compare_exchange_weak reloads c, so calls from several threads each use up exactly one
// count. Only the call that takes the count from 1 to 0 reports a failure.
bool CalibAllocShouldFail() {
  int c = gFailCountdown.load();
  while (c > 0) {
    if (gFailCountdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

// A request for zero bytes still asks for one byte, so success stays non-null, but the memset
// clears only n bytes. Blocks are 64-byte aligned and must be released with handmade_aligned_free.
void *calAlignedZero(size_t n) {
  if (CalibAllocShouldFail()) return nullptr;
  void *p = handmade_aligned_malloc(n ? n : 1, 64);
  if (p) memset(p, 0, n);
  return p;
}

void *calAmalloc2D(int elemSize, int d0, int d1) {
  if (CalibAllocShouldFail()) return nullptr;
  return AmallocCore(1, elemSize, nullptr, 2, d0, d1);
}

void *calAmalloc3D(int elemSize, int d0, int d1, int d2) {
  if (CalibAllocShouldFail()) return nullptr;
  return AmallocCore(1, elemSize, nullptr, 3, d0, d1, d2);
}

// A zero count becomes one element, so an empty request is not read as a failure.
void *calCalloc(size_t count, size_t size) {
  if (CalibAllocShouldFail()) return nullptr;
  return calloc(count ? count : 1, size);
}

float **calFftwAlloc2D(int nx, int ny) {
  if (CalibAllocShouldFail()) return nullptr;
  return fftw_alloc2D(nx, ny);
}

// Sets to null the pointers that the release functions test or free, and zeroes the finder and
// mask sizes, so a new record can go straight to Allocazione or release. The plane counts
// NpianiRoot, NpianiImg and NpianiTempl are not touched here.
int InitCalibVett(Calib *c) {
  if (!c) return -1;
  c->cam = nullptr;
  c->XOr = c->YOr = c->z = c->angCol = c->angRow = nullptr;
  c->xOrShift = c->yOrShift = nullptr;
  c->remPointsUp = c->remPointsDo = c->remPointsLe = c->remPointsRi = nullptr;
  c->W = c->H = c->dColPix = c->dRigPix = c->nPointsPlane = c->flagPlane = nullptr;
  c->PuTrovaCC = nullptr;
  c->costPlanes = nullptr;
  c->imgRoot = nullptr;
  c->X = c->Y = c->Xc = c->Yc = c->x = c->y = nullptr;
  c->flag = nullptr;
  c->img = nullptr;
  c->cost = nullptr;
  c->ccWin = c->ccTempl = nullptr;
  c->maskCC = nullptr;
  c->ccPlan.p1 = c->ccPlan.p2 = c->ccPlan.p3 = nullptr;
  c->XVect = c->YVect = c->xVect = c->yVect = c->zVect = nullptr;
  c->scratch = nullptr;
  c->trovaPunto = nullptr;
  c->finderPiano = c->finderFlagPos = c->finderWinW = c->finderWinH = 0;
  c->finderDimWinCC = c->maskDimWinCC = 0;
  return 0;
}

int InitParOptOrvEn(struct ParOpt *o) {
  if (!o) return -1;
  o->DtOut = 0.25;
  o->NItPowell = 2000;
  o->TolMin = 1e-20;
  o->NRepPraxis = 100;
  o->DeltaErrPraxis = 1e-5;
  o->TolMinPiani = 1e-10;
  o->DeltaErrPiani = 1e-7;
  o->NCicliEst = 200;
  o->NCicliInt = 100;
  o->TolAcc = 0.8;
  o->DeltaErrAcc = 0.3;
  return 0;
}

// ------------------------------------------------------------ per-plane set

namespace {
// Returns the address of the i-th member, so one loop can both free and assign it; i runs from 0
// to 4.
double **doublePlaneVectors(Calib *c, int i) {
  double **v[] = {&c->XOr, &c->YOr, &c->z, &c->angCol, &c->angRow};
  return v[i];
}
// Same scheme as above; i runs from 0 to 11, and the loops use these counts.
int **intPlaneVectors(Calib *c, int i) {
  int **v[] = {&c->xOrShift,    &c->yOrShift,    &c->remPointsUp, &c->remPointsDo,
               &c->remPointsLe, &c->remPointsRi, &c->W,           &c->H,
               &c->dColPix,     &c->dRigPix,     &c->nPointsPlane, &c->flagPlane};
  return v[i];
}
}  // namespace

// The imgRoot strings are freed up to NpianiRoot, the count recorded when the table was made.
// NpianiRoot is then reset to Numpiani.
int deAllocaCalibOr(Calib *c) {
  if (!c) return -1;
  alignedRelease(c->PuTrovaCC);
  alignedRelease(c->costPlanes);
  if (c->imgRoot) {
    for (int i = 0; i < c->NpianiRoot; ++i) free(c->imgRoot[i]);
    free(c->imgRoot);
    c->imgRoot = nullptr;
  }
  for (int i = 0; i < 5; ++i) alignedRelease(*doublePlaneVectors(c, i));
  for (int i = 0; i < 12; ++i) alignedRelease(*intPlaneVectors(c, i));
  c->NpianiRoot = c->Numpiani;
  return 0;
}

int AllocaCalibOr(Calib *c) {
  if (!c) return -1;
  deAllocaCalibOr(c);
  const int n = c->Numpiani;
  if (n < 1) return -1;
  // Each per-plane vector holds one entry more than there are planes. costPlanes holds 6*n1-5 =
  // 6n+1 doubles; for example, 3 planes give n1 = 4 and 19 doubles.
  const size_t n1 = static_cast<size_t>(n) + 1;
  bool ok = true;
  c->PuTrovaCC = static_cast<int(*)[4]>(calAlignedZero(n1 * sizeof(int[4])));
  ok = ok && c->PuTrovaCC;
  // Once ok is false, every later step is skipped, and the single release below undoes whatever
  // was made.
  c->costPlanes = ok ? static_cast<double *>(calAlignedZero((6 * n1 - 5) * sizeof(double))) : nullptr;
  ok = ok && c->costPlanes;
  if (ok) {
    // The release walks NpianiRoot entries, so the table is made whole (null
    // entries) before any string is added.
    c->imgRoot = static_cast<char **>(calCalloc(n, sizeof(char *)));
    ok = c->imgRoot != nullptr;
    // A null table records a count of 0. Entries not yet allocated stay null from calloc, so a
    // release after a partial failure frees only what exists.
    c->NpianiRoot = ok ? n : 0;
    for (int i = 0; ok && i < n; ++i) {
      c->imgRoot[i] = static_cast<char *>(calCalloc(MAX_CHAR, 1));
      ok = c->imgRoot[i] != nullptr;
    }
  }
  for (int i = 0; ok && i < 5; ++i) {
    *doublePlaneVectors(c, i) = static_cast<double *>(calAlignedZero(n1 * sizeof(double)));
    ok = *doublePlaneVectors(c, i) != nullptr;
  }
  for (int i = 0; ok && i < 12; ++i) {
    *intPlaneVectors(c, i) = static_cast<int *>(calAlignedZero(n1 * sizeof(int)));
    ok = *intPlaneVectors(c, i) != nullptr;
  }
  if (!ok) {
    deAllocaCalibOr(c);
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ point matrices

int DeAllocaMat(Calib *c) {
  if (!c) return -1;
  alignedRelease(c->X);
  alignedRelease(c->Y);
  alignedRelease(c->Xc);
  alignedRelease(c->Yc);
  alignedRelease(c->x);
  alignedRelease(c->y);
  alignedRelease(c->flag);
  return 0;
}

int AllocaMat(Calib *c) {
  if (!c) return -1;
  DeAllocaMat(c);
  // DimMat may be 0. Every matrix gets DimMat+1 columns, one more than the slots used per plane.
  if (c->Numpiani < 1 || c->DimMat < 0) return -8;
  const int rows = c->Numpiani, cols = c->DimMat + 1;
  double ***d[] = {&c->X, &c->Y, &c->Xc, &c->Yc, &c->x, &c->y};
  bool ok = true;
  for (double ***m : d) {
    *m = static_cast<double **>(calAmalloc2D(sizeof(double), rows, cols));
    if (!*m) {
      ok = false;
      break;
    }
  }
  if (ok) {
    c->flag = static_cast<int **>(calAmalloc2D(sizeof(int), rows, cols));
    ok = c->flag != nullptr;
  }
  if (!ok) {
    DeAllocaMat(c);
    return -8;
  }
  return 0;
}

int AzzeraMemoriaPiano(Calib *c) {
  if (!c) return -1;
  const int p = c->piano;
  if (p < 0 || p >= c->Numpiani) return -1;
  if (c->flagPlane) c->flagPlane[p] |= 1;
  // Sets bit 1 in the plane's flags and clears that plane's first DimMat flags; the extra column
  // is left as it is.
  if (c->flag && c->DimMat > 0) memset(c->flag[p], 0, sizeof(int) * static_cast<size_t>(c->DimMat));
  return 0;
}

int AzzeraMemoriaTuttiPiani(Calib *c) {
  if (!c) return -1;
  if (c->flagPlane)
    for (int p = 0; p < c->Numpiani; ++p) c->flagPlane[p] |= 1;
  // One memset from flag[0] covers Numpiani rows of DimMat+1 ints, the full size AllocaMat
  // requested.
  if (c->flag && c->Numpiani > 0 && c->DimMat >= 0)
    memset(c->flag[0], 0,
           sizeof(int) * static_cast<size_t>(c->Numpiani) * (static_cast<size_t>(c->DimMat) + 1));
  return 0;
}

// Sizes every plane to the largest W and H. For example, with W = {4,6} and H = {5,3}, maxW = 6,
// maxH = 5 and needed = 30. If DimMat is already at least 30 and flag exists, only the current
// plane is cleared. Otherwise DimMat becomes 30, the matrices are rebuilt with 31 columns, all
// flags are cleared, and every plane becomes 6 by 5.
int AzzeraPiano(Calib *c) {
  if (!c) return -1;
  if (!c->W || !c->H || c->Numpiani < 1) return -8;
  int maxW = c->W[0], maxH = c->H[0];
  for (int p = 1; p < c->Numpiani; ++p) {
    if (c->H[p] > maxH) maxH = c->H[p];
    if (c->W[p] > maxW) maxW = c->W[p];
  }
  // A grid that no allocation can hold is refused before it is sized.
  if (maxW < 1 || maxH < 1) return -8;
  // The product and its multiple by the plane count are formed in 64 bits, so they cannot wrap
  // before the comparison with CALIB_MAX_SLOTS.
  const long long needed = static_cast<long long>(maxW) * maxH;
  if (needed * c->Numpiani > CALIB_MAX_SLOTS) return -8;
  if (c->DimMat >= needed && c->flag) return AzzeraMemoriaPiano(c) == 0 ? 0 : -8;
  c->DimMat = static_cast<int>(needed);
  if (AllocaMat(c) != 0) return -8;
  AzzeraMemoriaTuttiPiani(c);
  for (int p = 0; p < c->Numpiani; ++p) {
    c->W[p] = maxW;
    c->H[p] = maxH;
  }
  return 0;
}

// ------------------------------------------------------------ position set

int deAllocaCalibPos(Calib *c) {
  if (!c) return -1;
  if (c->img) {
    // The image pointers are freed up to NpianiImg, the count recorded at allocation.
    for (int p = 0; p < c->NpianiImg; ++p) handmade_aligned_free(c->img[p]);
    alignedRelease(c->img);
  }
  alignedRelease(c->cost);
  alignedRelease(c->scratch);
  c->NpianiImg = c->Numpiani;
  return 0;
}

int AllocaCalibPos(Calib *c) {
  if (!c) return -1;
  deAllocaCalibPos(c);
  // Since needed is at least 1, a DimMat of -1 forces AzzeraPiano down the path that rebuilds the
  // matrices.
  c->DimMat = -1;
  if (AzzeraPiano(c) != 0) {
    deAllocaCalibPos(c);
    DeAllocaMat(c);
    return -8;
  }
  const size_t n1 = static_cast<size_t>(c->Numpiani) + 1;
  // Only the table of n1 null image pointers is made here. The cost matrix needs NCam and
  // NumCostCalib_All both positive; otherwise cost and scratch stay null and the call returns -8.
  c->img = static_cast<uint16_t ***>(calAlignedZero(n1 * sizeof(uint16_t **)));
  c->NpianiImg = c->Numpiani;
  if (c->img && c->NCam > 0 && c->NumCostCalib_All > 0)
    c->cost = static_cast<double **>(calAmalloc2D(sizeof(double), c->NCam, 2 * c->NumCostCalib_All));
  if (c->cost) c->scratch = static_cast<double *>(calAlignedZero(12 * sizeof(double)));
  // The matrices were made by this call too: a failure releases them with the
  // position set, so that the call leaves nothing half built.
  if (!c->scratch || allocaCCMask(c) != 0) {
    deAllocaCalibPos(c);
    DeAllocaMat(c);
    return -8;
  }
  return 0;
}

// ------------------------------------------------------------ templates

int allocaCCMask(Calib *c) {
  if (!c) return -1;
  // In 64 bits: a half window written from Python may be any int.
  const long long s = 2LL * std::min(c->WinW, c->WinH);
  int d = 125;
  for (const CCSideRow &row : kCCSides) {
    if (s <= row.upTo) {
      d = row.side;
      break;
    }
  }
  // Nothing is rebuilt while the side, the mask and the plane count all still match.
  if (d == c->DimWinCC && d == c->maskDimWinCC && c->maskCC && c->NpianiTempl == c->Numpiani)
    return 0;
  alignedRelease(c->maskCC);
  // maskDimWinCC is zeroed before the new allocation, so a failure here cannot pass the
  // early-return test on the next call.
  c->maskDimWinCC = 0;
  c->DimWinCC = d;
  // Bit 4 in every plane's flags records that the correlation window changed.
  if (c->flagPlane)
    for (int p = 0; p < c->Numpiani; ++p) c->flagPlane[p] |= 4;
  if (c->Numpiani < 1) return -8;
  c->maskCC = static_cast<float ***>(calAmalloc3D(sizeof(float), c->Numpiani, d, d));
  if (!c->maskCC) return -8;
  c->maskDimWinCC = d;
  c->NpianiTempl = c->Numpiani;
  return 0;
}

// ------------------------------------------------------------ flattened vectors

void DeallocaVect(double **XVect, double **YVect, double **xVect, double **yVect,
                  double **zVect) {
  // Null arguments are skipped. The vectors come from calCalloc, so they are released with free.
  for (double **v : {XVect, YVect, xVect, yVect, zVect}) {
    if (v) {
      free(*v);
      *v = nullptr;
    }
  }
}

int AllVect(Calib *c) {
  if (!c) return -1;
  DeallocaVect(&c->XVect, &c->YVect, &c->xVect, &c->yVect, &c->zVect);
  if (c->DimMat < 0 || c->Numpiani < 1) return -1;
  // One extra double follows the DimMat slots of every plane; for example, DimMat 30 with 2 planes
  // gives 61.
  const size_t n = static_cast<size_t>(c->DimMat) * static_cast<size_t>(c->Numpiani) + 1;
  for (double **v : {&c->XVect, &c->YVect, &c->xVect, &c->yVect, &c->zVect}) {
    *v = static_cast<double *>(calCalloc(n, sizeof(double)));
    if (!*v) {
      DeallocaVect(&c->XVect, &c->YVect, &c->xVect, &c->yVect, &c->zVect);
      return -1;
    }
  }
  return 0;
}

// ------------------------------------------------------------ whole record

int DeallocaCalib(Calib *c) {
  if (!c) return -1;
  free(c->cam);
  c->cam = nullptr;
  // The matrices, the position set and the per-plane set are released, but the flattened vectors
  // and correlation buffers are kept; DeallocaTuttoCalib releases those as well.
  DeAllocaMat(c);
  deAllocaCalibPos(c);
  deAllocaCalibOr(c);
  return 0;
}

int DeallocaTuttoCalib(Calib *c) {
  if (!c) return -1;
  DeallocaCalib(c);
  DeallocaVect(&c->XVect, &c->YVect, &c->xVect, &c->yVect, &c->zVect);
  alignedRelease(c->ccWin);
  alignedRelease(c->ccTempl);
  alignedRelease(c->maskCC);
  c->finderDimWinCC = c->maskDimWinCC = 0;
  // The plan is handed to Cross_CorrConPlanUnaFissa, with null data and -1 as the last argument,
  // only when one of its three parts is set. Its pointers are cleared afterwards in every case.
  if (c->ccPlan.p1 || c->ccPlan.p2 || c->ccPlan.p3)
    Cross_CorrConPlanUnaFissa(nullptr, nullptr, 0, 0, &c->ccPlan.p1, &c->ccPlan.p2, &c->ccPlan.p3, -1);
  c->ccPlan.p1 = c->ccPlan.p2 = c->ccPlan.p3 = nullptr;
  return 0;
}
