#include "AniDifPy.h"

#include <algorithm>
#include <clocale>
#include <climits>
#include <cstdio>
#include <cstring>

#define NO_IMPORT_ARRAY
#define PY_ARRAY_UNIQUE_SYMBOL VeLIX_PyArray_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <omp.h>

#include "ErrPy.h"
#include "UtilPy.h"
#include "foundation/all_deall.h"
#include "piv/ProcPiv.h"

namespace {

int reportMemory() {
  VizADI_Err(VIZADI_ANI_DIFF, -1, nullptr);
  return -1;
}

}  // namespace

AniDif::AniDif() : pData(nullptr), indBoxes(nullptr), boxAverage(nullptr) {
  setlocale(LC_NUMERIC, "C");
  if (initPy() != 0) return;  // ImportError pending: the wrapper raises it
  pData = static_cast<AniDiff *>(handmade_aligned_malloc(sizeof(AniDiff), 64));
  if (!pData) {
    BufWraTmp[0] = '\0';
    reportMemory();
    return;
  }
  initAniDiff(pData);
  pData->nIt = 300;
  pData->K = 2.0;
  pData->lam = 0.2;
  pData->semiLen = 2;
  pData->imgH = pData->imgW = 300;
  if (copyPointerMatHeld(NPY_INT32, &indBoxes, pData->indBoxes, NUMBOXMAX, 4, pData) != 0)
    reportMemory();
}

AniDif::~AniDif() {
  Py_XDECREF(boxAverage);
  boxAverage = nullptr;
  Py_XDECREF(indBoxes);
  indBoxes = nullptr;
  if (pData) {
    deallocAniDiff(pData);
    handmade_aligned_free(pData);  // a view may still hold the record
    pData = nullptr;
  }
}

void AniDif::assignData(const AniDiff &src) {
  if (!pData || &src == pData) return;
  pData->nIt = src.nIt;
  pData->K = src.K;
  pData->lam = src.lam;
  pData->semiLen = src.semiLen;
  pData->flagFilter = src.flagFilter;
  pData->flagBC = src.flagBC;
  pData->numThreads = src.numThreads;
  pData->numBoxes = src.numBoxes;
  memmove(pData->indBoxes, src.indBoxes, sizeof pData->indBoxes);
}

int AniDif::refuse(const char *detail) {
  snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", detail);
  VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
  return -2;
}

// The array checks of initAll (any size) and of run (the allocated size,
// writeable and aligned as well). On a refusal the text is reported.
int AniDif::checkImage(PyObject *image, bool forRun, long *rows, long *cols) {
  int type = NPY_UINT16;
  *rows = forRun ? allocH_ : 0;
  *cols = forRun ? allocW_ : 0;
  int rc = checkArrayFloatMatrix(image, 2, &type, rows, cols);
  if (rc != 0) {
    errCheckArray(rc);
    VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
    return -2;
  }
  PyArrayObject *a = reinterpret_cast<PyArrayObject *>(image);
  if (!PyArray_ISALIGNED(a)) return refuse("expecting an aligned uint16 array");
  if (forRun && !PyArray_ISWRITEABLE(a)) return refuse("expecting a writeable uint16 array");
  if (*rows < 1 || *cols < 1 || *rows > INT_MAX || *cols > INT_MAX)
    return refuse("expecting an image with 1 to 2147483647 rows and columns");
  return 0;
}

// The record's checks for the current imgH, imgW, then the façade's own: an
// image needs semiLen + 1 rows and columns (its neighbourhood then wraps or
// reflects once at most) and nIt has an upper bound. 0, or -2 reported.
int AniDif::checkParameters() {
  const int c = checkAniDif(pData);
  if (c != 0 && c != IMGPRE_ERR_IMG_SIZE) {
    errImgPreProc(BufWraTmp, c, "");
    VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
    return -2;
  }
  const int s = pData->semiLen;
  if (c != 0 || pData->imgH <= s || pData->imgW <= s) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "The image of %d rows and %d columns is too small for semiLen %d: at least %lld "
             "rows and columns are needed",
             pData->imgH, pData->imgW, s, (long long)s + 1);
    VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
    return -2;
  }
  // The run holds the interpreter lock until its last pass and cannot be
  // stopped: a count beyond any real use is refused before it starts.
  if (pData->nIt > ANIDIFF_MAX_PASSES) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "nIt is %d, above the limit of %d passes", pData->nIt,
             ANIDIFF_MAX_PASSES);
    VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
    return -2;
  }
  return 0;
}

int AniDif::initAll(PyObject *image) {
  if (!pData) return reportMemory();
  long rows = 0, cols = 0;
  if (int rc = checkImage(image, false, &rows, &cols)) return rc;
  pData->imgH = (int)rows;
  pData->imgW = (int)cols;
  if (int rc = checkParameters()) return rc;
  ready_ = false;
  if (allAniDiff(pData) != 0) {
    BufWraTmp[0] = '\0';
    return reportMemory();
  }
  if (pData->numBoxes > 0) {
    if (copyPointerMatHeld(NPY_FLOAT64, &boxAverage, pData->boxAverage[0], pData->numBoxes,
                           pData->nIt, pData->boxAverage) != 0)
      return reportMemory();
  } else {
    // A view of boxes that no longer exist would only mislead.
    Py_XDECREF(boxAverage);
    boxAverage = nullptr;
  }
  allocH_ = pData->imgH;
  allocW_ = pData->imgW;
  allocNIt_ = pData->nIt;
  allocNumBoxes_ = pData->numBoxes > 0 ? pData->numBoxes : 0;
  ready_ = true;
  return 0;
}

int AniDif::run(PyObject *image) {
  if (!pData) return reportMemory();
  if (!ready_) return refuse("initAll has not prepared the diffusion: call initAll first");
  long rows = 0, cols = 0;
  if (int rc = checkImage(image, true, &rows, &cols)) return rc;
  // The parameters may have been changed since initAll: check them again
  // against the sizes that were allocated.
  pData->imgH = allocH_;
  pData->imgW = allocW_;
  if (int rc = checkParameters()) return rc;
  const int numBoxes = pData->numBoxes > 0 ? pData->numBoxes : 0;
  if (pData->nIt != allocNIt_ || numBoxes != allocNumBoxes_) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "nIt (%d) or numBoxes (%d) changed after initAll (%d, %d): call initAll again",
             pData->nIt, numBoxes, allocNIt_, allocNumBoxes_);
    VizADI_Err(VIZADI_ANI_DIFF, -2, nullptr);
    return -2;
  }
  const int64_t dims[2] = {rows, cols};
  uint16_t **rowsOf = static_cast<uint16_t **>(allocPointersFromBufferCore(
      PyArray_DATA(reinterpret_cast<PyArrayObject *>(image)), 2, 2, dims));
  if (!rowsOf) {
    BufWraTmp[0] = '\0';
    return reportMemory();
  }
  copyNumPyImgToFloatDouble(image, nullptr, pData->img, allocH_, allocW_);
  // numThreads is capped for the run as a PIV run caps its thread count (a
  // huge team exhausts the runtime); the record keeps the caller's value.
  const int askedThreads = pData->numThreads;
  const int maxThreads = kPivThreadsPerProcessor * std::max(1, omp_get_num_procs());
  if (askedThreads > maxThreads) pData->numThreads = maxThreads;
  int c = aniDiff(pData);
  pData->numThreads = askedThreads;
  if (c == 0) aniDiffCopyImg2ushort(rowsOf, pData->img, allocH_, allocW_);
  handmade_aligned_free(rowsOf);
  if (c != 0) {
    if (!errImgPreProc(BufWraTmp, c, ""))
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Anisotropic diffusion failed (code %d)", c);
    VizADI_Err(VIZADI_ANI_DIFF, c == -1 ? -1 : -2, nullptr);
    return c == -1 ? -1 : -2;
  }
  return 0;
}
