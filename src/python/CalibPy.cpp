/*
 * Bridges Python and the calibration core in three classes. CalibVect shows a Calib record's
 * arrays as NumPy views, and each view holds the counted block it reads. Cal owns one record and
 * drives its set-up (DefaultValues, readCfg or allocAndinit steps 0, 1 and 2), attaches images
 * (setImgs), finds dots and plane origins, removes points and saves files. Before each operation
 * Cal compares the counters Python can write with the sizes it allocated. MappingFunction reads
 * one ".cal" constants file per camera and maps world points to image points and back, in float64
 * or float32. Faults are raised through VizADI_Err with their text in BufWraTmp, and the methods
 * return negative codes.
 */
#include "CalibPy.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define NO_IMPORT_ARRAY
// This file uses the NumPy C-API table that another unit imports under this shared symbol;
// NO_IMPORT_ARRAY keeps this file from defining the table.
#define PY_ARRAY_UNIQUE_SYMBOL VeLIX_PyArray_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "ErrPy.h"
#include "UtilPy.h"
#include "calibration/CalibAlloc.h"
#include "calibration/CalibFiles.h"
#include "calibration/Calibrazione.h"
#include "calibration/PosizioneTom.h"
#include "calibration/TrovaPunto.h"
#include "camera/MapFun_inv.h"
#include "camera/MapFun_poly.h"
#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
#include "foundation/all_deall.h"

namespace {

// Every calibration fault in this file is raised under this kind unless a call names another.
constexpr long kCal = VIZADI_CALIBRATION;

// posizioneTom's code for a plane whose spot finder could not be made.
constexpr int kFinderNotReady = -10;

// Writes the detail and raises (kind, -2); returns -2.
int refuse(long kind, PyObject *exc, const char *fmt, ...) {
  // The detail is formatted into the shared buffer BufWraTmp, and vsnprintf truncates it to the
  // buffer's size, before the error is raised with the exception the caller picks.
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(BufWraTmp, sizeof(BufWraTmp), fmt, ap);
  va_end(ap);
  VizADI_Err(kind, -2, exc);
  return -2;
}

// Same as refuse, but always under kCal and with the default exception (nullptr).
int refuseCal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(BufWraTmp, sizeof(BufWraTmp), fmt, ap);
  va_end(ap);
  VizADI_Err(kCal, -2, nullptr);
  return -2;
}

// Raised under the general kind; the -3 is returned so callers can pass it straight up.
int notAList() {
  VizADI_Err(VIZADI_GENERAL, -3, nullptr);
  return -3;
}

// The detail is copied through "%s", so a '%' in it is never read as a format directive.
int memoryError(const char *detail) {
  snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", detail);
  VizADI_Err(kCal, -1, nullptr);
  return -1;
}

int outOfRange() {
  VizADI_Err(kCal, -4, nullptr);
  return -4;
}

// Finder settings out of range are refused before the finder allocates
// anything; the text names the field, its value and its range.
int refuseFinderSettings(const Calib &c) {
  char msg[512];
  // A zero return means the finder settings are in range; otherwise msg holds the text, which is
  // again passed through "%s".
  if (VerificaTrovaPunto(&c, msg, sizeof msg) == 0) return 0;
  return refuseCal("%s", msg);
}

// A finder that valid settings could not prepare: -6 is a memory failure;
// otherwise the image gave no template (a flat image under the
// autocorrelation kind).
int finderFailure(const Calib &c, int r, const char *where) {
  // Both -6 and -8 are treated as memory failures; every other nonzero code is reported as a flat
  // image.
  if (r == -6 || r == -8) return memoryError(where);
  return refuseCal("The image of plane %d is flat (no contrast where the template of FlagPos %d "
                   "is taken): it gives no correlation template\n",
                   c.piano, c.FlagPos);
}

// Item i of a list or tuple converted to a double; false with the pending
// error cleared when it does not convert.
bool itemDouble(PyObject *seq, Py_ssize_t i, double *v) {
  // PySequence_Fast_GET_ITEM only reads lists and tuples, so callers check the type first; the
  // item is a borrowed reference.
  PyObject *o = PySequence_Fast_GET_ITEM(seq, i);
  double d = PyFloat_AsDouble(o);
  // PyFloat_AsDouble signals failure with -1.0 and a pending error; a real -1.0 leaves no error
  // pending and is kept.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  *v = d;
  return true;
}

// The n doubles of a list into v; false with the error reported (not a list,
// another length, an item that is not a number).
bool listOfDoubles(PyObject *list, Py_ssize_t n, double *v) {
  // Checks run in order: the type, then the length, then each item. The first that fails reports
  // and stops.
  if (!PyList_Check(list)) {
    notAList();
    return false;
  }
  const Py_ssize_t got = PyList_GET_SIZE(list);
  if (got != n) {
    refuseCal("Expected %d elements but the input elements are %ld\n", (int)n, (long)got);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!itemDouble(list, i, &v[i])) {
      // Kind -5 marks an item that is not a number.
      VizADI_Err(kCal, -5, nullptr);
      return false;
    }
  return true;
}

// A double truncated toward zero to an int; false when it has none.
bool truncInt(double d, int *out) {
  // The comparisons are false for NaN, so NaN is refused, as are both infinities. Any value in
  // (INT_MIN-1, INT_MAX+1) truncates into an int: 2147483647.9 gives 2147483647, and -2147483648.5
  // gives -2147483648.
  if (!(d > (double)INT_MIN - 1.0 && d < (double)INT_MAX + 1.0)) return false;
  *out = (int)d;
  return true;
}

// Point methods return this NaN pair when they fail; the error is already raised.
_Punto nanPoint() { return _Punto{NAN, NAN}; }

}  // namespace

// ================================================================ CalibVect

CalibVect::CalibVect() : nMat(0), nPlanes(0) {
  // initPy runs first, then all 27 view slots start null so that dropAll and operator= have
  // nothing to release.
  initPy();
  int n = 0;
  PyObject **m = members(&n);
  for (int i = 0; i < n; ++i) m[i] = nullptr;
}

CalibVect::~CalibVect() { dropAll(); }

// The slots are nulled before the assignment so that operator= finds nothing to release.
CalibVect::CalibVect(const CalibVect &o) : nMat(0), nPlanes(0) {
  int n = 0;
  PyObject **m = members(&n);
  for (int i = 0; i < n; ++i) m[i] = nullptr;
  *this = o;
}

CalibVect &CalibVect::operator=(const CalibVect &o) {
  // Self-assignment is skipped. Otherwise the views are shared and not copied: both objects then
  // refer to the same NumPy arrays.
  if (this == &o) return *this;
  int n = 0;
  PyObject **m = members(&n);
  // members() is not const, but here it only yields the source's slot address; the source is not
  // changed.
  PyObject **src = const_cast<CalibVect &>(o).members(&n);
  for (int i = 0; i < n; ++i) {
    // The source's view is counted before the old one is released, so a slot that already holds
    // that same object keeps it alive.
    Py_XINCREF(src[i]);
    Py_XDECREF(m[i]);
    m[i] = src[i];
  }
  nMat = o.nMat;
  nPlanes = o.nPlanes;
  return *this;
}

PyObject **CalibVect::members(int *n) {
  // The 27 members are declared together and in this order.
  static_assert(offsetof(CalibVect, cost) - offsetof(CalibVect, cam) == 26 * sizeof(PyObject *),
                "view members are contiguous");
  *n = 27;
  return &cam;
}

void CalibVect::dropAll() {
  int n = 0;
  PyObject **m = members(&n);
  // Each reference is released and its slot nulled, so a second dropAll does nothing.
  for (int i = 0; i < n; ++i) {
    Py_XDECREF(m[i]);
    m[i] = nullptr;
  }
}

namespace {

// A 1-D or 2-D view over a counted block, or no view when the array is absent.
int heldView(PyObject **slot, int typenum, void *data, int rows, int cols, void *block) {
  // An absent array or a negative size is not an error: the old view is released, the slot stays
  // null and 0 is returned.
  if (!data || rows < 0 || cols < 0) {
    Py_XDECREF(*slot);
    *slot = nullptr;
    return 0;
  }
  // cols 0 asks for a 1-D view of rows elements; any other value gives a rows x cols matrix. Both
  // views keep block alive.
  if (cols == 0) {
    velix_npy_intp d[1] = {rows};
    return copyPointerArrayHeld(typenum, slot, data, 1, d, block);
  }
  return copyPointerMatHeld(typenum, slot, data, rows, cols, block);
}

}  // namespace

int CalibVect::copyVecs(Calib *c) {
  // The per-plane vectors are shown with one element more than there are planes: 3 planes give
  // 4-element views.
  const int n1 = c->Numpiani + 1;
  int rc = 0;
  // The codes are ORed, so every view is still attempted after one fails; any failure makes the
  // result -1.
  auto d1 = [&](PyObject **slot, double *v) {
    rc |= heldView(slot, NPY_FLOAT64, v, n1, 0, v);
  };
  auto i1 = [&](PyObject **slot, int *v) { rc |= heldView(slot, NPY_INT32, v, n1, 0, v); };
  d1(&XOr, c->XOr);
  d1(&YOr, c->YOr);
  d1(&z, c->z);
  d1(&angCol, c->angCol);
  d1(&angRow, c->angRow);
  i1(&xOrShift, c->xOrShift);
  i1(&yOrShift, c->yOrShift);
  i1(&remPointsUp, c->remPointsUp);
  i1(&remPointsDo, c->remPointsDo);
  i1(&remPointsLe, c->remPointsLe);
  i1(&remPointsRi, c->remPointsRi);
  i1(&W, c->W);
  i1(&H, c->H);
  i1(&dColPix, c->dColPix);
  i1(&dRigPix, c->dRigPix);
  i1(&nPointsPlane, c->nPointsPlane);
  i1(&flagPlane, c->flagPlane);
  // The constants are shown as NCam rows of 2*NumCostCalib_All doubles, read as one block from the
  // first row; the row table c->cost is the block the view holds.
  rc |= heldView(&cost, NPY_FLOAT64, c->cost ? c->cost[0] : nullptr, c->NCam,
                 2 * c->NumCostCalib_All, c->cost);
  // Six values for each plane, one row per plane.
  rc |= heldView(&costPlanes, NPY_FLOAT64, c->costPlanes, c->Numpiani, 6, c->costPlanes);
  rc |= heldView(&cam, NPY_INT32, c->cam, c->NCam, 0, c->cam);
  return rc ? -1 : 0;
}

int CalibVect::copyMats(Calib *c) {
  // The plane count and slot count are kept in the object, and each plane row has DimMat+1 slots:
  // DimMat 120 gives 121 columns.
  nMat = c->DimMat;
  nPlanes = c->Numpiani;
  const int cols = nMat + 1;
  int rc = 0;
  auto dm = [&](PyObject **slot, double **m) {
    // When DimMat is -1, as after allocStepA, cols is 0 and the data pointer passed is null, so
    // every matrix view is dropped instead of made.
    rc |= heldView(slot, NPY_FLOAT64, m && cols > 0 ? m[0] : nullptr, nPlanes, cols, m);
  };
  dm(&X, c->X);
  dm(&Y, c->Y);
  dm(&Xc, c->Xc);
  dm(&Yc, c->Yc);
  dm(&x, c->x);
  dm(&y, c->y);
  // The slot flags use the same planes x (DimMat+1) shape as the coordinate matrices, as int32.
  rc |= heldView(&flag, NPY_INT32, c->flag && cols > 0 ? c->flag[0] : nullptr, nPlanes, cols,
                 c->flag);
  return rc ? -1 : 0;
}

// ================================================================ Cal

Cal::Cal() : pCalib(&data), flagCalibrated(0) {
  // The "C" numeric locale makes the C library's number reading and writing use '.' as the decimal
  // point.
  setlocale(LC_NUMERIC, "C");
  // The record is zeroed so that every pointer in it starts null before InitCalibVett runs.
  memset(static_cast<void *>(&data), 0, sizeof data);
  InitCalibVett(&data);
  if (initPy() != 0) return;  // ImportError pending
  // When DefaultValues fails and isErrorSetVizADIErr reports nothing raised, a memory error under
  // kCal is raised so the failure is not silent.
  if (DefaultValues() < 0) {
    if (!isErrorSetVizADIErr(0)) VizADI_Err(kCal, -1, nullptr);
  }
}

Cal::~Cal() {
  job_.wait();  // the worker uses the record until it ends
  releaseRecord();
  vect.dropAll();
}

// The camera numbers in a counted block of the façade (views may hold it).
void Cal::adoptCam() {
  // Does nothing when there are no camera numbers or when they already sit in the façade's block.
  // The block has at least one element when NCam is not positive.
  if (!data.cam || data.cam == camBlock_) return;
  const int n = data.NCam > 0 ? data.NCam : 1;
  int *b = static_cast<int *>(handmade_aligned_malloc(sizeof(int) * (size_t)n, 64));
  if (!b) return;  // the record keeps its own vector; no view of it is made
  // The numbers are copied into the 64-byte aligned block and the malloc'ed vector is freed; after
  // this, data.cam and camBlock_ name the same block.
  memcpy(b, data.cam, sizeof(int) * (size_t)n);
  free(data.cam);
  data.cam = camBlock_ = b;
}

// Before the core releases the record: it frees cam with free().
void Cal::releaseCam() {
  // data.cam is detached first, so the core's free() is never handed the aligned block; the block
  // is then released by its own allocator.
  if (camBlock_ && data.cam == camBlock_) data.cam = nullptr;
  handmade_aligned_free(camBlock_);
  camBlock_ = nullptr;
}

void Cal::dropImages() {
  // images_ holds one reference for each attached array. Clearing it, with imgW_ and imgH_, turns
  // off the image-size check in checkRecord.
  for (PyObject *o : images_) Py_XDECREF(o);
  images_.clear();
  imgW_ = imgH_ = 0;
}

void Cal::releaseRecord() {
  // The camera block goes before DeallocaTuttoCalib. InitCalibVett then clears the pointers, so
  // checkRecord sees an unallocated record and refuses, and the size snapshot is reset.
  releaseCam();
  DeallocaTuttoCalib(&data);
  InitCalibVett(&data);
  dropImages();
  posReady_ = false;
  alloc_ = Sizes();
}

// The model the constants are now laid out for.
void Cal::recordModel() {
  // The model snapshot that checkModel compares against.
  model_.flagCal = data.FlagCal;
  model_.numCost = data.NumCostCalib;
}

// FlagCal and NumCostCalib are writable from Python, but the constants were
// made, fitted and sized for the model set up: any other would run, check
// and save them as a model they do not belong to.
int Cal::checkModel() {
  // For example, a record set up with FlagCal 14 whose FlagCal Python then sets to 3 is refused
  // until one of the set-up calls runs again.
  if (data.FlagCal == model_.flagCal && data.NumCostCalib == model_.numCost) return 0;
  return refuseCal("FlagCal, NumCostCalib changed since the record was allocated (%d, %d; now "
                   "%d, %d): call DefaultValues, readCfg or allocAndinit to set the model up "
                   "again\n",
                   model_.flagCal, model_.numCost, data.FlagCal, data.NumCostCalib);
}

// Every camera's constants against the layout of the model, before a ".cal"
// file is written: a table its reader would refuse is not saved.
int Cal::checkConstantsFit() {
  if (!data.cost) return 0;  // salvacost refuses a record without constants
  for (int c = 0; c < data.NCam; ++c) {
    CostLayoutFault fault;
    // CheckCostLayout gives -1 when a camera's table breaks the model's layout; fault.text names
    // what breaks it.
    if (CheckCostLayout(data.FlagCal, data.cost[c], data.NumCostCalib, &fault) == -1)
      return refuseCal("The constants of camera %d do not fit calibration type %d, %s: no "
                       "constants file written\n",
                       c, data.FlagCal, fault.text);
  }
  return 0;
}

// The allocation sizes that checkRecord compares the record's counters with.
void Cal::recordSizes() {
  alloc_.nCam = data.NCam;
  alloc_.perCam = data.Numpiani_PerCam;
  alloc_.planes = data.Numpiani;
  alloc_.costAll = data.NumCostCalib_All;
  alloc_.dimMat = data.DimMat;
}

int Cal::refreshVecs() {
  // Before the vector views are rebuilt, the camera numbers are moved into the counted block so
  // that the cam view can hold it.
  adoptCam();
  vect.copyVecs(&data);
  return 0;
}

int Cal::refreshMats() {
  vect.copyMats(&data);
  return 0;
}

// The record's counters must still be those it was allocated with: the
// arrays are sized by them.
int Cal::checkRecord(bool needPos) {
  // The checks run in order: allocated, counters unchanged, image size unchanged, then, when
  // needPos is set, model set up and unchanged.
  if (!data.XOr || !data.flagPlane || alloc_.planes < 1)
    return refuseCal("The calibration record is not allocated: call DefaultValues, readCfg or "
                     "allocAndinit\n");
  if (data.NCam != alloc_.nCam || data.Numpiani != alloc_.planes ||
      data.Numpiani_PerCam != alloc_.perCam || data.DimMat != alloc_.dimMat ||
      data.NumCostCalib_All != alloc_.costAll)
    return refuseCal(
        "NCam, Numpiani, Numpiani_PerCam, DimMat or NumCostCalib_All changed since the record "
        "was allocated (%d, %d, %d, %d, %d): call DefaultValues, readCfg or allocAndinit\n",
        alloc_.nCam, alloc_.planes, alloc_.perCam, alloc_.dimMat, alloc_.costAll);
  // The image size is compared only while images are attached.
  if (!images_.empty() && (data.ImgW != imgW_ || data.ImgH != imgH_))
    return refuseCal("ImgW, ImgH changed since setImgs (%ld x %ld): call setImgs again\n", imgW_,
                     imgH_);
  if (needPos && !posReady_)
    return refuseCal("The model is not set up: run allocAndinit steps 1 and 2 first\n");
  // Once the model is set up its rows hold the constants of that model (and
  // NumCostCalib_All of them: a larger count would reach past them).
  if (needPos) return checkModel();
  return 0;
}

int Cal::checkPlane(int plane) {
  // Valid planes are 0 to Numpiani-1.
  if (plane < 0 || plane >= data.Numpiani) return outOfRange();
  return 0;
}

int Cal::DefaultValues() {
  // Pending step-0 parameters are discarded and the whole record released before the defaults are
  // filled in: one camera numbered 0, one plane, model 14.
  flagCalibrated = 0;
  discardPending();
  releaseRecord();
  InitParOptOrvEn(&data.ParOpt);
  data.NCam = 1;
  // The camera numbers are malloc'ed because the core frees cam with free(); refreshVecs later
  // moves them into the counted block.
  data.cam = static_cast<int *>(malloc(sizeof(int)));
  if (!data.cam) return memoryError("camera numbers\n");
  data.cam[0] = 0;
  data.TipoTarget = 0;
  data.PercErrMax = 0.1;
  data.dx = data.dy = data.dz = 5.0;
  data.ColPart = data.RigaPart = 0;
  data.TipoCal = 0;
  data.FlagCal = 14;
  data.Numpiani_PerCam = 1;
  data.Numpiani = 1;
  data.pasX = data.pasY = 10.0;
  data.WinH = data.WinW = 15;
  data.Threshold = 0.55;
  data.FlagPos = -1;
  data.piano = 0;
  // -1 is returned here without raising; the constructor raises a memory error for it.
  if (AllocaCalibOr(&data) != 0) return -1;
  for (int i = 0; i < data.Numpiani_PerCam; ++i) {
    // Flag 7 includes bit value 2, so the plane's origin counts as not found (see originKnown).
    // The grid starts at 2 x 2 and the search window at zero.
    data.flagPlane[i] = 7;
    data.W[i] = data.H[i] = 2;
    for (int k = 0; k < 4; ++k) data.PuTrovaCC[i][k] = 0;
    // The grid size of plane i is copied to plane i + c*Numpiani_PerCam of every other camera;
    // with NCam 1 this loop never runs.
    for (int c = 1; c < data.NCam; ++c) {
      data.W[i + c * data.Numpiani_PerCam] = data.W[i];
      data.H[i + c * data.Numpiani_PerCam] = data.H[i];
    }
  }
  // Sets mapFun and both constant counts for model 14; a failure returns -2 and AllocaCalibPos
  // failing returns -3.
  if (InitMappFunction(data.FlagCal, &data.mapFun, &data.NumCostCalib,
                       &data.NumCostCalib_All) < 0)
    return -2;
  if (AllocaCalibPos(&data) < 0) return -3;
  // Both position arrays and the model now exist, so the size snapshot, model snapshot and views
  // are taken last.
  posReady_ = true;
  recordSizes();
  recordModel();
  refreshVecs();
  return 0;
}

int Cal::readCfg(const char *path) {
  flagCalibrated = 0;
  discardPending();
  // The reader releases the record first; it must not free the counted cam.
  releaseCam();
  dropImages();
  posReady_ = false;
  int isModel = 0;
  // isModel is set by the reader and returned on success.
  const int r = LeggiCfg(&data, path, &isModel);
  if (r != 0) {
    // The 8-byte tag may have no terminator, so it is copied into a 9-byte buffer and ended by
    // hand.
    char tag[9];
    memcpy(tag, data.Tag, 8);
    tag[8] = '\0';
    char detail[MAX_CHAR] = "";
    // Code 1 is a memory failure; 2 names the path through Err_Calib -3015. Reader codes -2994,
    // -2997 to -2999 and -3000 to -3999 go through -3017, which names the path given only for
    // -2994 and data.nomeFile for the rest. Any other code is described by errReadingCfg with the
    // tag.
    if (r == 1) {
      snprintf(detail, sizeof detail, "reading %s\n", path);
    } else if (r == 2) {
      Err_Calib(detail, -3015, path);
    } else if (r == -2994 || (r <= -2997 && r >= -2999) || (r <= -3000 && r > -4000)) {
      if (r <= -3001) {
        Err_Calib(detail, -3017, r, data.nomeFile);
      } else {
        Err_Calib(detail, -3017, r, r == -2994 ? path : data.nomeFile);
      }
    } else {
      errReadingCfg(r, path, tag);
      snprintf(detail, sizeof detail, "%s", BufWraTmp);
    }
    // A fallback text, used when no branch above wrote one.
    if (!detail[0]) snprintf(detail, sizeof detail, "Error reading %s (code %d)", path, r);
    // The object stays usable: back to the defaults, then the error.
    DefaultValues();
    snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", detail);
    // The memory case raises under kCal with -1; every other read failure raises under
    // VIZADI_READ_CFG with -2.
    if (r == 1) {
      VizADI_Err(kCal, -1, nullptr);
      return -1;
    }
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  // Each plane origin is shifted by the partition offset: XOr 512 with ColPart 100 becomes 412.
  for (int p = 0; p < data.Numpiani; ++p) {
    data.XOr[p] -= (double)data.ColPart;
    data.YOr[p] -= (double)data.RigaPart;
  }
  // The model counts as set up only when the reader left both an image table and constants.
  posReady_ = data.img && data.cost;
  recordSizes();
  recordModel();
  refreshVecs();
  return isModel;
}

namespace {
// The failure text comes from Err_Calib code -11 applied to data.nomeFile, then -2 is raised.
int fileFailure(Calib *c) {
  Err_Calib(BufWraTmp, -11, c->nomeFile);
  VizADI_Err(kCal, -2, nullptr);
  return -2;
}
}  // namespace

int Cal::saveCfg(int flag, const char *name) {
  // The record only has to be allocated; the model is checked only once it has been set up.
  if (int rc = checkRecord(false)) return rc;
  // Both flavours write the model and its parameters from the constants.
  if (posReady_)
    if (int rc = checkModel()) return rc;
  if (SalvaFileCfg(&data, flag, name) != 0) return fileFailure(&data);
  return 0;
}

int Cal::saveConst() {
  // The constants are checked against the model's layout for every camera before salvacost writes
  // anything.
  if (int rc = checkRecord(true)) return rc;
  if (int rc = checkConstantsFit()) return rc;
  if (salvacost(&data) != 0) return fileFailure(&data);
  return 0;
}

int Cal::savePoints() {
  // Dot detection needs the model set up, the finder settings in range and an image for every
  // plane.
  if (int rc = checkRecord(true)) return rc;
  // Every plane is detected again with the finder settings in force: those
  // out of range are named before anything is detected or written.
  if (int rc = refuseFinderSettings(data)) return rc;
  // A plane list written over another one would be lost without a word.
  if (checkPointFiles(&data)) return refuseCal("%s", data.nomeFile);
  for (int p = 0; p < data.Numpiani; ++p)
    if (p >= (int)images_.size() || !images_[p]) return refuseCal("No image for plane %d: call setImgs first\n", p);
  flagCalibrated = 0;
  // Grids given since the slot matrices were made (new reference points,
  // no detection yet) are made room for first, as a detection does: every
  // plane is detected again below.
  long long need = 0;
  {
    // The largest W and the largest H over all planes, possibly from different planes. Grids of
    // 41x31 and 35x45 give 41*45 = 1845 slots, and the matrices are remade when DimMat is smaller.
    int maxW = 0, maxH = 0;
    for (int p = 0; p < data.Numpiani; ++p) {
      maxW = std::max(maxW, data.W[p]);
      maxH = std::max(maxH, data.H[p]);
    }
    need = (long long)maxW * maxH;
  }
  if (!data.flag || need > data.DimMat) {
    // The snapshot and views are refreshed even when AzzeraPiano fails, since it may already have
    // changed DimMat.
    const int r = AzzeraPiano(&data);
    recordSizes();
    refreshMats();
    if (r != 0)
      return refuseCal("The point matrices cannot be made for the grids of the planes\n");
  }
  // writePoints may also resize the matrices, hence the second refresh.
  const int r = writePoints(&data);
  recordSizes();
  refreshMats();
  if (r == kFinderNotReady) {
    // The plane piano whose finder could not be made: why (its image gives
    // no template, or memory); nothing was written.
    if (int f = InitTrovaPunto(&data)) return finderFailure(data, f, "InitTrovaPunto\n");
  }
  if (r != 0) return fileFailure(&data);
  return 0;
}

// ------------------------------------------------------------ images

int Cal::setImgs(PyObject *images) {
  // Every item is validated first, then the finder settings are checked for the new size, then the
  // row tables are built; only when all of these succeed does the record change.
  if (!PyList_Check(images)) return notAList();
  // Images may come before the model's steps 1 and 2 (they give its size).
  if (int rc = checkRecord(false)) return rc;
  if (!data.img) return refuseCal("The model is not set up: run allocAndinit first\n");
  const Py_ssize_t n = PyList_GET_SIZE(images);
  if (n != data.Numpiani)
    return refuseCal("Expected %d images but the input elements are %d\n", data.Numpiani, (int)n);
  // Every item is checked before anything changes.
  long rows0 = 0, cols0 = 0;
  for (Py_ssize_t p = 0; p < n; ++p) {
    PyObject *o = PyList_GET_ITEM(images, p);
    // An item that is not an array is reported through memoryError.
    if (!PyArray_Check(o)) return memoryError("Expecting NumPy array");
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    // The pixel type first: any other type (of whatever element size, or
    // uint16 in the other byte order) is named as such, not as a layout.
    if (nativeElementType(o) != NPY_UINT16) {
      // The wrong pixel type is raised as a MemoryError under kind -2, and -1 is returned.
      snprintf(BufWraTmp, sizeof BufWraTmp, "expecting a uint16 array, got %s",
               dtypeText(o).c_str());
      VizADI_Err(kCal, -2, PyExc_MemoryError);
      return -1;
    }
    if (PyArray_NDIM(a) != 2 || !PyArray_IS_C_CONTIGUOUS(a))
      return memoryError("Expecting 2D CONTIGUOS array with the size of the element:2");
    if (!PyArray_ISALIGNED(a)) return refuseCal("Image %d is not an aligned uint16 array", (int)p);
    // Texts give width x height: a 480-row, 640-column image reads "640×480".
    const long r = (long)PyArray_DIM(a, 0), c = (long)PyArray_DIM(a, 1);
    if (r < 1 || c < 1 || r > INT_MAX || c > INT_MAX)
      return refuseCal("Image %d has %ld×%ld pixels: expecting 1 to 2147483647 rows and columns",
                       (int)p, c, r);
    // The first image fixes the size that every other image must match.
    if (p == 0) {
      rows0 = r;
      cols0 = c;
    } else if (r != rows0 || c != cols0) {
      return refuseCal("Image %d has %ld×%ld pixels, image 0 has %ld×%ld", (int)p, c, r, cols0,
                       rows0);
    }
  }
  {
    // The finder is prepared for the new images with the search radius in
    // force: its settings are checked before anything changes.
    const long rMax = (std::min(rows0, cols0) - 1) / 2;
    const int radius = data.raggioInizialeRicerca;
    if (radius >= 3 && radius > rMax)
      return refuseCal("raggioInizialeRicerca %d is outside the allowed range 3 to %ld (setImgs "
                       "makes it the search half window WinW and WinH, whose whole window must "
                       "fit in the %ld x %ld images)\n",
                       radius, rMax, cols0, rows0);
    // probe is a copy of the record struct (its pointers are shared with the record), used only to
    // check the finder settings at the new size and window.
    Calib probe = data;
    probe.ImgW = cols0;
    probe.ImgH = rows0;
    if (probe.raggioInizialeRicerca >= 3) probe.WinW = probe.WinH = probe.raggioInizialeRicerca;
    if (int rc = refuseFinderSettings(probe)) return rc;
  }
  std::vector<uint16_t **> tables((size_t)n, nullptr);
  for (Py_ssize_t p = 0; p < n; ++p) {
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(PyList_GET_ITEM(images, p));
    const int64_t dims[2] = {rows0, cols0};
    // Each row table is built from the array's own data pointer; the reference held in images_
    // below keeps each array alive while its table is in use.
    tables[p] = static_cast<uint16_t **>(allocPointersFromBufferCore(PyArray_DATA(a), 2, 2, dims));
    if (!tables[p]) {
      // On a failed table, every table made so far (and the null entries) is released, and the
      // record is untouched.
      for (auto *t : tables) handmade_aligned_free(t);
      return memoryError("row tables of the images\n");
    }
  }
  images_.resize((size_t)n, nullptr);
  for (Py_ssize_t p = 0; p < n; ++p) {
    // The plane's old row table is freed and replaced. The new array is counted before the old one
    // is released, so passing the same array again keeps it alive.
    handmade_aligned_free(data.img[p]);
    data.img[p] = tables[p];
    PyObject *o = PyList_GET_ITEM(images, p);
    Py_INCREF(o);
    Py_XDECREF(images_[p]);
    images_[p] = o;
  }
  // The size goes into the record and into the snapshot checked by checkRecord; the plane is reset
  // to 0 and InitCalib prepares the finder. On failure the images stay attached.
  data.ImgH = imgH_ = rows0;
  data.ImgW = imgW_ = cols0;
  data.piano = 0;
  flagCalibrated = 0;
  if (int r = InitCalib(&data)) return finderFailure(data, r, "InitCalib\n");
  return 0;
}

// The finder of plane piano, prepared (or rebuilt) for the current settings.
int Cal::prepareFinder() {
  // Works on plane data.piano: it needs an image, settings in range, and a successful
  // InitTrovaPunto.
  const int p = data.piano;
  if (p >= (int)images_.size() || !images_[p])
    return refuseCal("No image set yet for plane %d: call setImgs first\n", p);
  if (int rc = refuseFinderSettings(data)) return rc;
  if (int r = InitTrovaPunto(&data)) return finderFailure(data, r, "InitTrovaPunto\n");
  return 0;
}

// The argument is not used; the plane is always data.piano.
int Cal::initFindPoint(int) {
  if (int rc = checkRecord(true)) return rc;
  if (int rc = checkPlane(data.piano)) return rc;
  return prepareFinder();
}

PyObject *Cal::getMask() {
  if (checkRecord(true)) return nullptr;
  // The plane is always reset to 0 here.
  data.piano = 0;
  // std::abs(INT_MIN) has no int result, which is why INT_MIN is mapped to 0.
  const int k = data.FlagPos == INT_MIN ? 0 : std::abs(data.FlagPos);  // no kind has INT_MIN
  // Only FlagPos kinds 1, 4, 5 and 6, taken by absolute value, return the templates; every other
  // kind gets an empty 0 x 0 float32 matrix.
  if (k == 1 || k == 4 || k == 5 || k == 6) {
    PyObject *view = nullptr;
    if (prepareFinder() != 0) return nullptr;
    // DimWinCC is writable from Python: the templates are (re)made for the
    // current window first, so the view has the size they were made with.
    if (allocaCCMask(&data) != 0 || InitTrovaPunto(&data) != 0 || !data.maskCC) {
      memoryError("InitTrovaPunto\n");
      return nullptr;
    }
    // One DimWinCC x DimWinCC float32 template per plane; the view holds the maskCC table block.
    velix_npy_intp dims[3] = {data.Numpiani, data.DimWinCC, data.DimWinCC};
    if (copyPointerArrayHeld(NPY_FLOAT32, &view, data.maskCC[0][0], 3, dims, data.maskCC) != 0) {
      VizADI_Err(kCal, -1, nullptr);
      return nullptr;
    }
    return view;
  }
  PyObject *empty = nullptr;
  if (allocNumPyMat(&empty, 0, 0, NPY_FLOAT32) != 0) {
    VizADI_Err(kCal, -1, nullptr);
    return nullptr;
  }
  return empty;
}

_Punto Cal::findPoint(_Punto p) {
  if (checkRecord(true)) return nanPoint();
  if (checkPlane(data.piano)) return nanPoint();
  // The finder is rebuilt when its plane or settings changed since it was made.
  if (prepareFinder() != 0) return nanPoint();
  // Rounds to the nearest pixel, halves upward: 10.5 gives 11 and -2.5 gives -2. The column comes
  // from x and the row from y.
  const double cx = std::floor(p.x + 0.5), cy = std::floor(p.y + 0.5);
  int col = 0, row = 0;
  double X = 0, Y = 0;
  // A coordinate with no int, or a failed search, raises ValueError with code 3.
  if (!truncInt(cx, &col) || !truncInt(cy, &row) || data.trovaPunto(&data, row, col, &X, &Y) != 0) {
    VizADI_Err(kCal, 3, PyExc_ValueError);
    return nanPoint();
  }
  return _Punto{X, Y};
}

namespace {
int checkFourItems(PyObject *r) {
  // Lists and tuples are accepted, with exactly four items.
  if (!PyList_Check(r) && !PyTuple_Check(r)) return notAList();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
  if (n != 4) return refuseCal("Expected %d elements but the input elements are %d\n", 4, (int)n);
  return 0;
}
}  // namespace

int Cal::setPuTrovaCC(PyObject *r, int plane) {
  if (int rc = checkFourItems(r)) return rc;
  if (int rc = checkRecord(false)) return rc;
  if (plane < 0 || plane >= data.Numpiani)
    return refuseCal("the plane %d is larger than the total number of planes; %d\n", plane,
                     data.Numpiani);
  int v[4];
  for (int i = 0; i < 4; ++i) {
    double d = 0;
    if (!itemDouble(r, i, &d)) {
      VizADI_Err(kCal, -5, nullptr);
      return -5;
    }
    // A number that has no int (NaN, an infinity, beyond the int range) is
    // a value fault of one item: say which.
    if (!truncInt(d, &v[i])) {
      snprintf(BufWraTmp, sizeof(BufWraTmp),
               "Item %d of the window is %g: a finite number within the int range is needed\n",
               i, d);
      VizADI_Err(kCal, -2, PyExc_ValueError);
      return -2;
    }
  }
  // Python order (first column, first row, columns, rows); record order
  // {row0, col0, rows, cols}.
  data.PuTrovaCC[plane][1] = v[0];
  data.PuTrovaCC[plane][0] = v[1];
  data.PuTrovaCC[plane][3] = v[2];
  data.PuTrovaCC[plane][2] = v[3];
  return 0;
}

PyObject *Cal::getPuTrovaCC(int plane) {
  if (checkRecord(false) || checkPlane(plane)) return nullptr;
  const int *q = data.PuTrovaCC[plane];
  // The inverse reordering of setPuTrovaCC, returned as floats.
  return Py_BuildValue("(dddd)", (double)q[1], (double)q[0], (double)q[3], (double)q[2]);
}

// ------------------------------------------------------------ planes

int Cal::copyAngles(int plane) {
  // The plane takes its dot spacing, grid size and angles from the plane before it, and becomes
  // the current plane. evalAngles calls it only with plane 1 or above.
  data.dColPix[plane] = data.dColPix[plane - 1];
  data.dRigPix[plane] = data.dRigPix[plane - 1];
  data.W[plane] = data.W[plane - 1];
  data.H[plane] = data.H[plane - 1];
  data.angCol[plane] = data.angCol[plane - 1];
  data.angRow[plane] = data.angRow[plane - 1];
  data.piano = plane;
  return 0;
}

namespace {
// Bit value 2 clear means the plane's origin is known; the default flag 7 has it set.
bool originKnown(const Calib &c, int p) { return (c.flagPlane[p] & 2) == 0; }
}  // namespace

// Kind 0 finds the grid angles from three points. Kind 1 sets plane 1's origin from a point. Kind
// 2 extrapolates the origin in z. Kind 3 guesses it from the planes before. Other kinds, given at
// least one point, do nothing and return 0.
int Cal::evalAngles(int plane, int kind, const _Punto *pts, int n) {
  if (int rc = checkRecord(false)) return rc;
  if (kind == 0) {
    if (n < 3) return refuseCal("Expected at least 3 points  but the input elements are %d\n", n);
    if (int rc = checkPlane(plane)) return rc;
    // The three points go in as x0, y0, x1, y1, x2, y2.
    const double xy[6] = {pts[0].x, pts[0].y, pts[1].x, pts[1].y, pts[2].x, pts[2].y};
    if (calcolaAng(&data, xy, plane) != 0)
      return refuseCal("The reference points of plane %d give no usable grid (dot spacing below "
                       "2 pixels or too many slots)\n", plane);
    data.piano = plane;
    flagCalibrated = 0;
    return 0;
  }
  // Kinds 1 to 3 need at least one point, even though kinds 2 and 3 do not read it.
  if (n < 1) return refuseCal("Expected at least 1 point but the input elements are %d\n", n);
  if (kind < 1 || kind > 3) return 0;
  if (int rc = checkPlane(plane)) return rc;
  const int i = plane;
  double *X = data.XOr, *Y = data.YOr, *z = data.z;
  if (kind == 1) {
    if (i != 1) return refuseCal("The selected plane should be the second (1) instead of  %d\n", i);
    if (!originKnown(data, 0))
      return refuseCal("The origin of the first plane should have been already found\n");
    X[1] = pts[0].x;
    Y[1] = pts[0].y;
  } else if (kind == 2) {
    if (i < 2) return refuseCal("The selected plane should larger than 1 instead of %d\n", i);
    if (!originKnown(data, i - 1))
      return refuseCal("The origin of the %d plane should have been already found\n", i - 1);
    // Written as !(... >= 1e-8) so that a NaN height is refused too.
    if (!(std::fabs(z[i - 2] - z[i - 1]) >= 1e-8))
      return refuseCal("The coordinate z[%d] is practically equal to z[%d]\n", i - 2, i - 1);
    // Linear in z through the two planes before. X[i-2] 100, X[i-1] 110, with z 0, 5 and 10, gives
    // 110 + 5*(100-110)/(0-5) = 120.
    X[i] = X[i - 1] + (z[i] - z[i - 1]) * (X[i - 2] - X[i - 1]) / (z[i - 2] - z[i - 1]);
    Y[i] = Y[i - 1] + (z[i] - z[i - 1]) * (Y[i - 2] - Y[i - 1]) / (z[i - 2] - z[i - 1]);
  } else {
    if (i < 1) return refuseCal("The selected plane should  larger than 0 instead of %d \n", i);
    if (!originKnown(data, i - 1)) {
      if (i == 1) return refuseCal("The origin of the first plane should have been already found\n");
      return refuseCal("The origin of the %d plane should have been already found\n", i - 1);
    }
    if (i == 1) {
      const double dC = data.dColPix[0], dR = data.dRigPix[0], a = data.angCol[0],
                   b = data.angRow[0];
      // Half of the column step plus the row step. dC = dR = 20, with angles 0 and pi/2, moves the
      // origin by +10 in X and +10 in Y.
      X[1] = X[0] + 0.5 * (std::cos(a) * dC + std::cos(b) * dR);
      Y[1] = Y[0] + 0.5 * (std::sin(a) * dC + std::sin(b) * dR);
    } else if (i == 2) {
      if (!(std::fabs(z[0] - z[1]) >= 1e-8))
        return refuseCal("The coordinate z[%d] is practically equal to z[%d]\n", 0, 1);
      if (!(data.pasX > 0) || !(data.pasY > 0))
        return refuseCal("The dot pitch pasX, pasY must be positive (%g, %g)\n", data.pasX,
                         data.pasY);
      const double dC = data.dColPix[1], dR = data.dRigPix[1], a = data.angCol[1],
                   b = data.angRow[1];
      // The pixel offset is truncated and scaled by dx/pasX: an offset of 20.7, with dx 5 and pasX
      // 10, gives X1 = X[1] - 10. X1 and plane 0 are then extrapolated in z to plane 2.
      const double X1 = X[1] - std::trunc(std::cos(a) * dC + std::cos(b) * dR) * (data.dx / data.pasX);
      const double Y1 = Y[1] - std::trunc(std::sin(a) * dC + std::sin(b) * dR) * (data.dy / data.pasY);
      X[2] = X1 + (z[2] - z[1]) * (X[0] - X1) / (z[0] - z[1]);
      Y[2] = Y1 + (z[2] - z[1]) * (Y[0] - Y1) / (z[0] - z[1]);
    } else {
      if (!(std::fabs(z[i - 3] - z[i - 1]) >= 1e-8))
        return refuseCal("The coordinate z[%d] is practically equal to z[%d]\n", i - 3, i - 1);
      // Planes from 3 on take the slope between planes i-3 and i-1 and apply it from plane i-2.
      X[i] = X[i - 2] + (X[i - 3] - X[i - 1]) * (z[i] - z[i - 2]) / (z[i - 3] - z[i - 1]);
      Y[i] = Y[i - 2] + (Y[i - 3] - Y[i - 1]) * (z[i] - z[i - 2]) / (z[i - 3] - z[i - 1]);
    }
  }
  // Origins guessed by kinds 2 and 3 must fall in [0, ImgW) x [0, ImgH), and NaN fails this; the
  // origin that kind 1 sets is not checked.
  if (kind >= 2 && !(X[i] >= 0 && X[i] < (double)data.ImgW && Y[i] >= 0 && Y[i] < (double)data.ImgH))
    return refuse(kCal, PyExc_ValueError,
                  "Error guessing the coordinates of the origin (check the z coordinates).\n");
  // Once the origin is set, the grid copies from the plane before and the plane counts as found.
  // Any earlier calibration result is invalidated.
  copyAngles(i);
  data.flagPlane[i] &= ~2;
  flagCalibrated = 0;
  return 0;
}

int Cal::cleanPlanes() {
  if (int rc = checkRecord(true)) return rc;
  if (int rc = checkPlane(data.piano)) return rc;
  // A negative AzzeraPiano result raises a memory error; every result, including a positive one,
  // is returned as it is.
  const int r = AzzeraPiano(&data);
  recordSizes();
  refreshMats();
  if (r < 0) {
    VizADI_Err(kCal, -1, nullptr);
    return r;
  }
  return r;
}

int Cal::findPlane(int plane) {
  if (int rc = checkRecord(true)) return rc;
  if (int rc = checkPlane(plane)) return rc;
  if (plane >= (int)images_.size() || !images_[plane])
    return refuseCal("No image for plane %d: call setImgs first\n", plane);
  if (int rc = refuseFinderSettings(data)) return rc;
  // The plane becomes the current one before its finder is prepared.
  data.piano = plane;
  // The finder is made first, so that an image that gives none is told as
  // such (the walk would only say that no finder could be made), and the
  // plane's dots stay as they were.
  if (int rc = prepareFinder()) return rc;
  flagCalibrated = 0;
  // The slot matrices are remade for the grids before the dots are searched; the views follow even
  // when this fails.
  if (AzzeraPiano(&data) != 0) {
    recordSizes();
    refreshMats();
    return refuseCal("The point matrices cannot be made for the grids of the planes (W x H "
                     "of plane %d: %d x %d)\n", plane, data.W[plane], data.H[plane]);
  }
  recordSizes();
  const int c = posizioneTom(&data);
  if (c != 0) {
    refreshMats();
    // The plane's image root name, or "" when it has none, goes into the Err_Calib -3017 text,
    // with a fallback when that text comes out empty.
    const char *root = data.imgRoot && data.imgRoot[plane] ? data.imgRoot[plane] : "";
    BufWraTmp[0] = '\0';
    Err_Calib(BufWraTmp, -3017, c, root);
    if (!BufWraTmp[0])
      snprintf(BufWraTmp, sizeof(BufWraTmp), "The dots of plane %d could not be found (code %d)\n",
               plane, c);
    VizADI_Err(kCal, -2, nullptr);
    return -2;
  }
  // Edge rows and columns are removed only when a removal count is set for this plane.
  if (data.remPointsLe[plane] || data.remPointsRi[plane] || data.remPointsUp[plane] ||
      data.remPointsDo[plane])
    removePointsLimit(&data);
  refreshMats();
  return 0;
}

int Cal::setAllFlagPlane(PyObject *flags) {
  if (!PyList_Check(flags)) return notAList();
  if (int rc = checkRecord(false)) return rc;
  const Py_ssize_t n = PyList_GET_SIZE(flags);
  if (n != data.Numpiani)
    return refuseCal("Expected %d elements but the input elements are %d\n", data.Numpiani, (int)n);
  std::vector<int> v((size_t)n);
  // Every item is converted before any flag is stored, so one bad item leaves all flags as they
  // were. The INT range check matters where long is wider than int.
  for (Py_ssize_t p = 0; p < n; ++p) {
    int overflow = 0;
    long x = PyLong_AsLongAndOverflow(PyList_GET_ITEM(flags, p), &overflow);
    if ((x == -1 && PyErr_Occurred()) || overflow || x < INT_MIN || x > INT_MAX) {
      PyErr_Clear();
      VizADI_Err(kCal, -5, nullptr);
      return -5;
    }
    v[p] = (int)x;
  }
  for (Py_ssize_t p = 0; p < n; ++p) data.flagPlane[p] = v[p];
  return 0;
}

int Cal::setFlagPlane(int plane, int value) {
  if (int rc = checkRecord(false)) return rc;
  if (plane < 0 || plane >= data.Numpiani)
    return refuseCal("flagPlane has %d elements but the input element is %d  \n", data.Numpiani,
                     plane);
  // The value is stored without checking it.
  data.flagPlane[plane] = value;
  return 0;
}

int Cal::setOriginFound(int plane, int found) {
  if (int rc = checkRecord(false)) return rc;
  if (plane < 0 || plane >= data.Numpiani)
    return refuseCal("flagPlane has %d elements but the input element is munber  %d  \n",
                     data.Numpiani, plane);
  // Found clears bit value 2. Not found sets bit values 1 and 2.
  if (found) data.flagPlane[plane] &= ~2;
  else data.flagPlane[plane] |= 3;
  return 0;
}

int Cal::originFound(int plane) {
  if (int rc = checkRecord(false)) return rc;
  if (plane < 0 || plane >= data.Numpiani)
    return refuseCal("flagPlane has %d elements but the input element is number  %d  \n",
                     data.Numpiani, plane);
  // 1 when the origin is known, 0 when not; a negative result is a refusal.
  return (data.flagPlane[plane] & 2) ? 0 : 1;
}

const char *Cal::getImgRoot(int plane) {
  if (checkRecord(false) || checkPlane(plane)) return nullptr;
  // Returns the record's own buffer, not a copy, or "" when no name table exists.
  if (!data.imgRoot || !data.imgRoot[plane]) return "";
  return data.imgRoot[plane];
}

int Cal::setImgRoot(int plane, const char *name) {
  if (int rc = checkRecord(false)) return rc;
  if (int rc = checkPlane(plane)) return rc;
  if (!data.imgRoot || !data.imgRoot[plane]) return memoryError("image root names\n");
  // At most MAX_CHAR bytes, terminator included, are written; a longer name is truncated.
  snprintf(data.imgRoot[plane], MAX_CHAR, "%s", name);
  return 0;
}

PyObject *Cal::getCams() {
  if (checkRecord(false)) return nullptr;
  // One int per camera, 0 when there are no camera numbers; if an item cannot be made, the list is
  // released. PyList_SET_ITEM takes the item's reference.
  PyObject *l = PyList_New(data.NCam);
  if (!l) return nullptr;
  for (int c = 0; c < data.NCam; ++c) {
    PyObject *v = PyLong_FromLong(data.cam ? data.cam[c] : 0);
    if (!v) {
      Py_DECREF(l);
      return nullptr;
    }
    PyList_SET_ITEM(l, c, v);
  }
  return l;
}

int Cal::indFromCoord(int i, int j, int plane) {
  if (int rc = checkRecord(false)) return rc;
  if (int rc = checkPlane(plane)) return rc;
  const long long W = data.W[plane], H = data.H[plane];
  // Column-major slot index on a grid centred at (0, 0). With W 5 and H 3, (i, j) = (0, 0) gives
  // (0+2)*3 + (0+1) = 7. Computed in long long so that overflow of an int is caught.
  const long long k = ((long long)j + W / 2) * H + ((long long)i + H / 2);
  if (k < INT_MIN || k > INT_MAX) return refuseCal("Grid position (%d, %d) is outside plane %d\n", i, j, plane);
  return (int)k;
}

// ------------------------------------------------------------ removal

int Cal::removePoint(_Punto p) {
  if (int rc = checkRecord(true)) return rc;
  if (int rc = checkPlane(data.piano)) return rc;
  // With no slot matrices, nothing is removed and 0 is returned.
  if (data.DimMat < 0 || !data.flag) return 0;
  RemovePoint(&data, p.x, p.y);
  // The statistics are recomputed only when a calibration result exists.
  if (flagCalibrated == 1) Stat(&data, 1);
  return 0;
}

int Cal::removeMaxErrPoint() {
  if (int rc = checkRecord(true)) return rc;
  if (flagCalibrated == 1) {
    const int k = data.kMax, j = data.jMax;
    // jMax may equal DimMat, since each plane row has DimMat+1 slots; flag 4 marks the removed
    // slot.
    if (k < 0 || k >= data.Numpiani || j < 0 || j > data.DimMat || !data.flag)
      return refuseCal("The largest error points to slot %d of plane %d, outside the record\n", j,
                       k);
    data.flag[k][j] = 4;
    Stat(&data, 1);
  }
  // The plane of the largest error is returned even when there is no calibration and nothing was
  // removed.
  return data.kMax;
}

int Cal::removeBulk() {
  if (int rc = checkRecord(true)) return rc;
  if (data.DimMat < 0 || !data.flag) return 0;
  // Each plane is made current in turn, because removePointsLimit works on data.piano; the current
  // plane is restored afterwards.
  const int keep = data.piano;
  for (int p = 0; p < data.Numpiani; ++p) {
    data.piano = p;
    removePointsLimit(&data);
  }
  data.piano = keep;
  return 0;
}

// ------------------------------------------------------------ mapping

_Punto Cal::pointFromCalib(PyObject *xyz, int camera) {
  if (!PyList_Check(xyz)) {
    notAList();
    return nanPoint();
  }
  if (checkRecord(true)) return nanPoint();
  const Py_ssize_t n = PyList_GET_SIZE(xyz);
  if (n != 3) {
    refuseCal("Expected %d elements but the input elements are %ld\n", 3, (long)n);
    return nanPoint();
  }
  if (camera < 0 || camera >= data.NCam) {
    outOfRange();
    return nanPoint();
  }
  double v[3];
  for (int i = 0; i < 3; ++i)
    if (!itemDouble(xyz, i, &v[i])) {
      VizADI_Err(kCal, -5, nullptr);
      return nanPoint();
    }
  if (!data.mapFun || !data.cost) {
    refuseCal("The camera model is not set up\n");
    return nanPoint();
  }
  double X = 0, Y = 0;
  // The record's own mapping and camera constants are used; when mapFun fails, the NaN point is
  // returned without raising here.
  if (data.mapFun(v[0], v[1], v[2], &X, &Y, data.cost[camera]) < 0) return nanPoint();
  return _Punto{X, Y};
}

// ------------------------------------------------------------ model set-up

void Cal::discardPending() {
  // Forgets the step-0 parameter vector and the step-1 mark, so step 2 then needs step 0 again.
  pending_.clear();
  hasPending_ = false;
  pendingStepB_ = false;
}

int Cal::allocAndinit(PyObject *parameters, int steps) {
  if (data.NCam < 1) {
    discardPending();
    VizADI_Err(kCal, 4, nullptr);
    return 4;
  }
  int rc = 0;
  // Steps 0 runs step A with parameters. Otherwise bit 1 runs step B and bit 2 runs step C, B
  // first: steps 3 runs both, C only if B succeeded. Steps 4 does nothing.
  if (steps == 0) {
    rc = allocStepA(parameters);
  } else {
    if (!(steps & 3)) return 0;
    if (steps & 1) rc = allocStepB();
    if (rc == 0 && (steps & 2)) rc = allocStepC();
  }
  // Any failure discards the pending parameters.
  if (rc != 0) discardPending();
  return rc;
}

int Cal::allocStepA(PyObject *parameters) {
  if (!PyList_Check(parameters) && !PyTuple_Check(parameters)) return notAList();
  const Py_ssize_t m = PySequence_Fast_GET_SIZE(parameters);
  std::vector<double> par((size_t)m);
  for (Py_ssize_t i = 0; i < m; ++i)
    if (!itemDouble(parameters, i, &par[i])) {
      VizADI_Err(kCal, -5, nullptr);
      return -5;
    }
  if (m < 1) return refuseCal("Expected %d elements but the input elements are %d\n", 1, 0);
  // The range check refuses NaN and keeps the int conversion in range; the code is rounded, so
  // 14.4 gives model 14.
  if (!(par[0] > -1e6 && par[0] < 1e6))
    return refuseCal("The camera model code %g is not valid\n", par[0]);
  const int flagCal = (int)(par[0] + 0.5);
  int numCost = data.NumCostCalib;
  if (flagCal >= 1 && flagCal <= 3) {
    if (m < 4) return refuseCal("Expected %d elements but the input elements are %d\n", 4, (int)m);
    for (int k = 1; k <= 3; ++k)
      if (!(par[k] >= 0 && par[k] <= 30))
        return refuseCal("The polynomial degree %g is outside 0 .. 30\n", par[k]);
    if (flagCal == 3) {
      // Three degrees 2, 2 and 1 give 2*(3*3*2)+4 = 40 constants. Models other than 1 to 3 keep
      // the record's NumCostCalib.
      numCost = 2 * (int)((par[1] + 1) * (par[2] + 1) * (par[3] + 1) + 0.5) + 4;
    } else {
      int maxDeg = 0;
      const int N = NumCoefPGen(par.data(), &maxDeg);
      numCost = flagCal == 1 ? 2 * N + 4 : 3 * N + 3;
    }
  }
  // NCam 2 with 3 planes per camera needs Numpiani 6; the product is taken in long long and capped
  // at 100000.
  const long long planes = (long long)data.NCam * data.Numpiani_PerCam;
  if (data.Numpiani_PerCam < 1 || planes != data.Numpiani || planes > 100000)
    return refuseCal("Numpiani (%d) must be NCam (%d) x Numpiani_PerCam (%d), at least 1\n",
                     data.Numpiani, data.NCam, data.Numpiani_PerCam);
  // New per-plane and position sets: the old images and arrays go.
  flagCalibrated = 0;
  // Images, position arrays and matrices are released; DimMat -1 makes copyMats drop the matrix
  // views.
  releaseCam();
  dropImages();
  deAllocaCalibPos(&data);
  DeAllocaMat(&data);
  data.DimMat = -1;
  posReady_ = false;
  data.FlagCal = flagCal;
  data.NumCostCalib = numCost;
  // Numbered 0 to NCam-1 and malloc'ed, because the core frees cam with free().
  int *cam = static_cast<int *>(malloc(sizeof(int) * (size_t)data.NCam));
  if (!cam) return memoryError("camera numbers\n");
  for (int c = 0; c < data.NCam; ++c) cam[c] = c;
  data.cam = cam;
  if (AllocaCalibOr(&data) != 0) {
    // The snapshot and views are refreshed to show what remains before the memory error is raised.
    recordSizes();
    refreshVecs();
    return memoryError("per-plane vectors\n");
  }
  for (int p = 0; p < data.Numpiani; ++p) {
    // Each plane starts with its origin not found and a 2 x 2 grid.
    data.flagPlane[p] = 7;
    data.W[p] = data.H[p] = 2;
  }
  // An image table of the new size, so that setImgs can come before step B.
  data.img = static_cast<uint16_t ***>(
      handmade_aligned_malloc(sizeof(uint16_t **) * ((size_t)data.Numpiani + 1), 64));
  if (!data.img) return memoryError("image table\n");
  memset(data.img, 0, sizeof(uint16_t **) * ((size_t)data.Numpiani + 1));
  data.NpianiImg = data.Numpiani;
  // No constants exist until step 1 sizes them.
  data.NumCostCalib_All = 0;
  recordSizes();
  refreshVecs();
  refreshMats();
  // The parameters wait for step 2, and step 1 has not yet run for them.
  pending_ = par;
  hasPending_ = true;
  pendingStepB_ = false;
  return 0;
}

int Cal::allocStepB() {
  if (!data.XOr || !data.cam || alloc_.planes < 1) return refuseCal("Run allocAndinit step 0 first\n");
  if (int rc = checkRecord(false)) return rc;
  // The models of a free count take it from the record: it sizes the rows.
  if (CheckCostCount(data.FlagCal, data.NumCostCalib == 0 ? 1 : data.NumCostCalib, nullptr) == -1)
    return refuseCal("NumCostCalib is %d, outside 0 to %d for model %d\n", data.NumCostCalib,
                     MAPP_MAX_NUM_COST, data.FlagCal);
  if (InitMappFunction(data.FlagCal, &data.mapFun, &data.NumCostCalib, &data.NumCostCalib_All) < 0) {
    char name[32];
    snprintf(name, sizeof name, "(model %d)", data.FlagCal);
    Err_Calib(BufWraTmp, -3015, name);
    VizADI_Err(kCal, -2, nullptr);
    return -2;
  }
  // The image diagonal sets the grid size. 1024 x 768 gives D 1280; with dColPix 20, W = 2*64+11 =
  // 139.
  const double D = std::sqrt((double)data.ImgW * data.ImgW + (double)data.ImgH * data.ImgH);
  for (int p = 0; p < data.Numpiani; ++p) {
    // A spacing of at least 1 keeps the divisions below finite.
    if (data.dColPix[p] < 1 || data.dRigPix[p] < 1)
      return refuseCal("The dot spacing of plane %d (dColPix %d, dRigPix %d) must be at least 1 "
                       "pixel\n", p, data.dColPix[p], data.dRigPix[p]);
    const double w = 2.0 * std::trunc(D / data.dColPix[p]) + 11;
    const double h = 2.0 * std::trunc(D / data.dRigPix[p]) + 11;
    // The product over all planes is taken in double and capped at CALIB_MAX_SLOTS before any int
    // is assigned.
    if (w * h * data.Numpiani > (double)CALIB_MAX_SLOTS)
      return refuseCal("The grid of plane %d (%g x %g slots) is too large\n", p, w, h);
  }
  for (int p = 0; p < data.Numpiani; ++p) {
    data.W[p] = 2 * (int)std::trunc(D / data.dColPix[p]) + 11;
    data.H[p] = 2 * (int)std::trunc(D / data.dRigPix[p]) + 11;
  }
  // AllocaCalibPos makes a fresh image table: the row tables handed over by
  // setImgs move to it.
  std::vector<uint16_t **> rowsOf((size_t)data.Numpiani, nullptr);
  if (data.img)
    for (int p = 0; p < data.Numpiani && p < data.NpianiImg; ++p) {
      rowsOf[p] = data.img[p];
      data.img[p] = nullptr;
    }
  const int r = AllocaCalibPos(&data);
  if (r < 0) {
    // When AllocaCalibPos fails, the moved row tables are freed and the images dropped, so no
    // table is left without its array.
    for (auto *t : rowsOf) handmade_aligned_free(t);
    dropImages();
    recordSizes();
    refreshVecs();
    refreshMats();
    VizADI_Err(kCal, -1, nullptr);
    return -1;
  }
  // Each plane's row table goes back into the fresh image table.
  for (int p = 0; p < data.Numpiani; ++p) data.img[p] = rowsOf[p];
  posReady_ = true;
  recordModel();
  flagCalibrated = 0;
  recordSizes();
  refreshVecs();
  refreshMats();
  // Every camera's NumCostCalib_All constants start at zero.
  for (int c = 0; c < data.NCam; ++c)
    for (int k = 0; k < data.NumCostCalib_All; ++k) data.cost[c][k] = 0.0;
  // Step 2 may now run for this parameter vector.
  pendingStepB_ = true;
  return r;
}

int Cal::allocStepC() {
  if (!hasPending_)
    return refuseCal("No parameter vector: run allocAndinit step 0 first\n");
  if (!pendingStepB_ || !posReady_ || !data.cost)
    return refuseCal("Run allocAndinit step 1 for this parameter vector before step 2\n");
  if (int rc = checkRecord(true)) return rc;
  const std::vector<double> &par = pending_;
  const size_t m = par.size();
  const int fc = data.FlagCal;
  // One more than the highest constant index written below for the model: k[27] for 30 and above,
  // k[18] for 10 to 29, k[3] otherwise.
  const int need = fc >= 30 ? 28 : (fc >= 10 ? 19 : 4);
  if (data.NumCostCalib_All < need)
    return refuseCal("The model %d has %d constants, fewer than its parameters need\n", fc,
                     data.NumCostCalib_All);
  for (int c = 0; c < data.NCam; ++c) {
    double *k = data.cost[c];
    // Every camera starts with k[0] = 0.01.
    k[0] = 0.01;
    if (fc >= 1 && fc <= 3) {
      // The polynomial models take their three degrees as constants 1 to 3.
      k[1] = par[1];
      k[2] = par[2];
      k[3] = par[3];
      continue;
    }
    // The other models need at least three parameters; fewer raises the -2994 text.
    if (m < 3) {
      Err_Calib(BufWraTmp, -3017, -2994);
      VizADI_Err(kCal, -2, nullptr);
      return -2;
    }
    // Models below 30 take parameters 1 and 2 into k[17] and k[18].
    if (fc < 30) {
      k[17] = par[1];
      k[18] = par[2];
    } else {
      k[26] = par[1];
      k[27] = par[2];
      // With more than five parameters, 3 to 5 go into k[21] to k[23], and k[17] to k[20] take
      // parameters 6 to 9 only when there are exactly ten (zero otherwise). With three to five
      // parameters, k[21] to k[23] become 10, 10 and 1.
      if (m > 5) {
        k[21] = par[3];
        k[22] = par[4];
        k[23] = par[5];
        for (int i = 0; i < 4; ++i) k[17 + i] = m == 10 ? par[6 + i] : 0.0;
      } else {
        k[21] = 10;
        k[22] = 10;
        k[23] = 1;
      }
    }
  }
  // Success also consumes the vector, so another step 2 needs step 0 again.
  discardPending();
  return 0;
}

void Cal::assignData(const Calib &s) {
  // Only the name strings and scalar fields are copied, never arrays or pointers. When the copied
  // NCam, Numpiani or DimMat differ from the allocation, checkRecord refuses until the record is
  // set up again.
  if (&s == &data) return;
  memcpy(data.percorsoOut, s.percorsoOut, sizeof data.percorsoOut);
  memcpy(data.NomeFileOut, s.NomeFileOut, sizeof data.NomeFileOut);
  memcpy(data.EstensioneIn, s.EstensioneIn, sizeof data.EstensioneIn);
  memcpy(data.percorso, s.percorso, sizeof data.percorso);
#define VELIX_COPY(m) data.m = s.m
  VELIX_COPY(NCam); VELIX_COPY(PercErrMax); VELIX_COPY(raggioInizialeRicerca);
  VELIX_COPY(TipoTarget); VELIX_COPY(dx); VELIX_COPY(dy); VELIX_COPY(dz); VELIX_COPY(FlagCam);
  VELIX_COPY(ColPart); VELIX_COPY(RigaPart); VELIX_COPY(TipoCal); VELIX_COPY(FlagCal);
  VELIX_COPY(NumCostCalib); VELIX_COPY(NumCostCalib_All); VELIX_COPY(Numpiani_PerCam);
  VELIX_COPY(Numpiani); VELIX_COPY(pasX); VELIX_COPY(pasY); VELIX_COPY(ImgW); VELIX_COPY(ImgH);
  VELIX_COPY(WinH); VELIX_COPY(WinW); VELIX_COPY(Threshold); VELIX_COPY(FlagPos);
  VELIX_COPY(piano); VELIX_COPY(DimMat); VELIX_COPY(Npti); VELIX_COPY(NptiCorr);
  VELIX_COPY(NptiNew); VELIX_COPY(jMax); VELIX_COPY(kMax); VELIX_COPY(xMax); VELIX_COPY(yMax);
  VELIX_COPY(zMax); VELIX_COPY(XMax); VELIX_COPY(YMax); VELIX_COPY(Errrms); VELIX_COPY(ErrMax);
  VELIX_COPY(DimWinCC);
#undef VELIX_COPY
}

// ================================================================ MappingFunction

MappingFunction::MappingFunction()
    : nCam(-1), numCostCalib(0), flagCal(0), mapFun(nullptr), fMapFun(nullptr),
      costFloat(nullptr), costDouble(nullptr), numCostAll(0), costView(nullptr) {
  // The "C" numeric locale for reading the ".cal" numbers, then NumPy set-up and empty state.
  setlocale(LC_NUMERIC, "C");
  initPy();
  init();
}

MappingFunction::~MappingFunction() { deaAll(); }

void MappingFunction::init() {
  // Pointers are forgotten without being released; here only the constructor calls it.
  costView = nullptr;
  nCam = -1;
  costFloat = nullptr;
  costDouble = nullptr;
  loadedNCam_ = -1;
}

void MappingFunction::deaAll() {
  // Both constant tables and the view are released; loadedNCam_ -1 makes checkLoaded refuse until
  // readCal succeeds again.
  handmade_aligned_free(costFloat);
  handmade_aligned_free(costDouble);
  costFloat = nullptr;
  costDouble = nullptr;
  Py_XDECREF(costView);
  costView = nullptr;
  nCam = -1;
  loadedNCam_ = -1;
}

namespace {

// Line bookkeeping of a ".cal" file: the tag is line 1; each read adds the
// lines it consumed, a failed one gives minus its line.
struct CalLines {
  FILE *f;
  int tot = 1;
  int done(int r) {
    // A failure returns minus the line it failed on: with tot 3, a reader result of -1 gives -4.
    if (r < 0) return r - tot;
    tot += r;
    return 0;
  }
};

}  // namespace

// Returns -1000 for open, -2000 for tag, -3000 for another model, -3015 for an unknown mapping,
// -4000 for memory, or minus a line number.
int MappingFunction::readAllCalFile(const char *path, int camera) {
  layoutFault_[0] = '\0';
  FILE *f = fopen(path, "r");
  if (!f) return -1000;
  // Closes the file on every return path.
  struct Closer {
    FILE *f;
    ~Closer() { fclose(f); }
  } closer{f};
  uint64_t tag = 0;
  // The first 8 bytes must equal "%SP00015".
  if (LeggiCfgTag(f, &tag) != 0 || memcmp(&tag, "%SP00015", 8) != 0) return -2000;
  CalLines L{f};
  int model = 0, count = 0;
  if (int r = L.done(LeggiCfgInt(f, &model))) return r;
  // Camera 0 fixes the model; every later file must name the same one.
  if (camera == 0) {
    flagCal = model;
  } else if (model != flagCal) {
    return -3000;
  }
  if (int r = L.done(LeggiCfgInt(f, &count))) return r;
  const int countLine = L.tot;
  // Only camera 0's count sizes the read and allocates the tables for nCam cameras; later count
  // lines are read but not used.
  if (camera == 0) {
    numCostCalib = count;
    if (CheckCostCount(model, count, nullptr) == -1) return -countLine;
    if (InitMappFunction(flagCal, &mapFun, &numCostCalib, &numCostAll) < 0 ||
        FInitMappFunction(flagCal, &fMapFun, &numCostCalib, &numCostAll) < 0)
      return -3015;
    if (numCostCalib < 1 || numCostAll < numCostCalib) return -countLine;
    // Each camera row gets 2*numCostAll entries, in double and in float.
    costDouble = static_cast<double **>(
        AmallocCore(1, sizeof(double), nullptr, 2, nCam, 2 * numCostAll));
    costFloat = static_cast<Tom_Real **>(
        AmallocCore(1, sizeof(Tom_Real), nullptr, 2, nCam, 2 * numCostAll));
    if (!costDouble || !costFloat) return -4000;
  }
  std::vector<int> lines(static_cast<size_t>(numCostCalib));
  for (int i = 0; i < numCostCalib; ++i) {
    double v = 0;
    if (int r = L.done(LeggiCfgDouble(f, &v))) return r;
    costDouble[camera][i] = v;
    costFloat[camera][i] = (Tom_Real)v;
    // The line of each constant, so that a layout failure can point at it.
    lines[i] = L.tot;
  }
  // A table that does not fit its model fails at the line of the value that
  // breaks it (the count line when the count is wrong); readCal tells why.
  CostLayoutFault fault;
  if (CheckCostLayout(flagCal, costDouble[camera], numCostCalib, &fault) != 0) {
    snprintf(layoutFault_, sizeof layoutFault_, "%s", fault.text);
    // A fault with no constant index is reported at the count line.
    return fault.constant < 0 ? -countLine : -lines[fault.constant];
  }
  return 0;
}

int MappingFunction::readCal(PyObject *names) {
  if (!PyList_Check(names) && !PyTuple_Check(names)) return notAList();
  // Everything from an earlier load goes first, so any failure below leaves nothing loaded.
  deaAll();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(names);
  if (n > 10000) return refuseCal("Too many calibration files (%ld)\n", (long)n);
  nCam = (int)n;
  // An empty list raises code 4.
  if (nCam == 0) {
    VizADI_Err(kCal, 4, nullptr);
    return 4;
  }
  for (int c = 0; c < nCam; ++c) {
    PyObject *bytes = nullptr;
    // PyUnicode_FSConverter gives the file name as bytes. On failure its text goes into BufWraTmp
    // and the fetched exception is released.
    if (!PyUnicode_FSConverter(PySequence_Fast_GET_ITEM(names, c), &bytes)) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyObject *s = value ? PyObject_Str(value) : nullptr;
      const char *t = s ? PyUnicode_AsUTF8(s) : nullptr;
      snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", t ? t : "file name cannot be encoded");
      // An embedded NUL is a ValueError, as for every other file name.
      const bool nul = type && PyErr_GivenExceptionMatches(type, PyExc_ValueError);
      PyErr_Clear();
      Py_XDECREF(s);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      deaAll();
      VizADI_Err(kCal, -2, nul ? PyExc_ValueError : nullptr);
      return -2;
    }
    const char *name = PyBytes_AS_STRING(bytes);
    const int r = readAllCalFile(name, c);
    if (r != 0) {
      // The name lives in bytes, so it is copied before bytes is released.
      std::string shown(name);
      Py_DECREF(bytes);
      deaAll();
      if (r == -4000) {
        snprintf(BufWraTmp, sizeof(BufWraTmp), "constants of %d cameras\n", (int)n);
        VizADI_Err(kCal, -1, nullptr);
        return -1;
      }
      if (r == -2000) return refuseCal("Error reading TAG of the .cal file:%s ", shown.c_str());
      if (r == -1000) {
        char why[300];
        if (MotivoApertura(shown.c_str(), why, sizeof why))
          return refuseCal("Error opening the cfg file:%s (%s)", shown.c_str(), why);
        return refuseCal("Error opening the cfg file:%s", shown.c_str());
      }
      if (r == -3000) return refuseCal("Error Wrong calibration type for camera:%d", c);
      if (r == -3015) return refuseCal("Error unknown mapping function in file: %s", shown.c_str());
      if (layoutFault_[0])
        return refuseCal("Error reading line %d of cfg file %s: the constants of camera %d do "
                         "not fit calibration type %d, %s", -r, shown.c_str(), c, flagCal,
                         layoutFault_);
      return refuseCal("Error reading line %d of cfg file %s", -r, shown.c_str());
    }
    Py_DECREF(bytes);
    // The camera's float and double mappings are prepared from its own constants.
    FInitCostMappFunction(flagCal, costFloat[c], &fMapFun);
    InitCostMappFunction(flagCal, costDouble[c], &mapFun);
  }
  // One float64 view of all cameras' constants, nCam x 2*numCostAll, holding the double table.
  if (copyPointerMatHeld(NPY_FLOAT64, &costView, costDouble[0], nCam, 2 * numCostAll,
                         costDouble) != 0) {
    deaAll();
    VizADI_Err(kCal, -1, nullptr);
    return -1;
  }
  // The snapshot that checkLoaded compares with.
  loadedNCam_ = nCam;
  loadedNumCost_ = numCostCalib;
  loadedFlagCal_ = flagCal;
  return 0;
}

int MappingFunction::checkLoaded() {
  if (loadedNCam_ < 1 || !costDouble) return refuseCal("The Calibration constants are not set");
  // Any change to nCam, numCostCalib or flagCal since readCal is refused until the files are read
  // again.
  if (nCam != loadedNCam_ || numCostCalib != loadedNumCost_ || flagCal != loadedFlagCal_)
    return refuseCal("nCam, numCostCalib or flagCal changed since readCal (%d, %d, %d): call "
                     "readCal again\n", loadedNCam_, loadedNumCost_, loadedFlagCal_);
  return 0;
}

int MappingFunction::checkCamera(int camera) {
  if (camera < 0 || camera >= nCam)
    return refuseCal("The camera number should be in the interval [0,%d]\n", nCam - 1);
  return 0;
}

namespace {

PyArrayObject *arr(PyObject *o) { return reinterpret_cast<PyArrayObject *>(o); }

// A result array: the caller's when it has the wanted shape, type and is
// writeable, else a new one (raised MemoryError on failure).
PyObject *resultArray(PyObject *given, int nd, const npy_intp *dims, int type) {
  // The caller's array is used only when its dims, native type, C order, alignment and
  // writeability all match. Either path returns a new reference.
  if (given && PyArray_Check(given)) {
    PyArrayObject *a = arr(given);
    bool ok = PyArray_NDIM(a) == nd && nativeElementType(given) == type &&
              PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a) && PyArray_ISWRITEABLE(a);
    for (int i = 0; ok && i < nd; ++i) ok = PyArray_DIM(a, i) == dims[i];
    if (ok) {
      Py_INCREF(given);
      return given;
    }
  }
  PyObject *r = nullptr;
  velix_npy_intp d[3] = {0, 0, 0};
  for (int i = 0; i < nd; ++i) d[i] = dims[i];
  if (allocNumPyArray(&r, nd, d, type) != 0) {
    VizADI_Err(kCal, -1, nullptr);
    return nullptr;
  }
  return r;
}

// The first-argument checks shared by the two array methods.
int checkPoints(PyObject *points, int nd, int *type) {
  if (!PyArray_Check(points)) return refuseCal("First argument expecting NumPy array");
  PyArrayObject *a = arr(points);
  if (PyArray_NDIM(a) != nd) return refuseCal("First argument expecting a %dD array", nd);
  // Values in the other byte order would be read as other numbers.
  const int t = nativeElementType(points);
  if (t != NPY_FLOAT32 && t != NPY_FLOAT64)
    return refuseCal("First argument expecting a float array");
  // Layout faults return -4 without raising, so each caller writes its own text.
  if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) return -4;
  *type = t;
  return 0;
}

}  // namespace

PyObject *MappingFunction::worldToImg(PyObject *points, int camera, PyObject *out) {
  if (checkLoaded()) return nullptr;
  int type = 0;
  int rc = checkPoints(points, 2, &type);
  if (rc == -4) rc = refuseCal("First argument expecting 2D CONTIGUOS array");
  if (rc) return nullptr;
  PyArrayObject *a = arr(points);
  if (PyArray_DIM(a, 1) != 3) {
    refuseCal("First argument expecting a matrix with exactly 3 columns");
    return nullptr;
  }
  const npy_intp N = PyArray_DIM(a, 0);
  // A camera number outside 0 to nCam-1 maps every camera: an N x 3 input then gives nCam x N x 2,
  // and one camera gives N x 2.
  const bool all = camera < 0 || camera >= nCam;
  npy_intp dims[3] = {nCam, N, 2};
  PyObject *res = all ? resultArray(out, 3, dims, type) : resultArray(out, 2, dims + 1, type);
  if (!res) return nullptr;
  const int c0 = all ? 0 : camera, c1 = all ? nCam : camera + 1;
  for (int c = c0; c < c1; ++c) {
    // Each camera's block in the 3-D result starts N*2 values further on.
    const npy_intp base = all ? (npy_intp)c * N * 2 : 0;
    if (type == NPY_FLOAT64) {
      const double *p = static_cast<const double *>(PyArray_DATA(a));
      double *o = static_cast<double *>(PyArray_DATA(arr(res))) + base;
      for (npy_intp i = 0; i < N; ++i) {
        double X = 0, Y = 0;
        // A point the mapping fails on becomes a NaN pair; the other points are still mapped.
        if (mapFun(p[3 * i], p[3 * i + 1], p[3 * i + 2], &X, &Y, costDouble[c]) < 0) X = Y = NAN;
        o[2 * i] = X;
        o[2 * i + 1] = Y;
      }
    } else {
      const float *p = static_cast<const float *>(PyArray_DATA(a));
      float *o = static_cast<float *>(PyArray_DATA(arr(res))) + base;
      for (npy_intp i = 0; i < N; ++i) {
        Tom_Real X = 0, Y = 0;
        if (fMapFun(p[3 * i], p[3 * i + 1], p[3 * i + 2], &X, &Y, costFloat[c]) < 0) X = Y = NAN;
        o[2 * i] = X;
        o[2 * i + 1] = Y;
      }
    }
  }
  return res;
}

_Punto MappingFunction::worldToImgPoint(PyObject *xyz, int camera) {
  if (checkLoaded() || checkCamera(camera)) return nanPoint();
  double v[3];
  // A list of exactly three numbers is required.
  if (!listOfDoubles(xyz, 3, v)) return nanPoint();
  double X = 0, Y = 0;
  if (mapFun(v[0], v[1], v[2], &X, &Y, costDouble[camera]) < 0) return nanPoint();
  return _Punto{X, Y};
}

PyObject *MappingFunction::imgToWorld(PyObject *points, int camera, PyObject *zOrOut) {
  if (checkLoaded()) return nullptr;
  // With all cameras, the points are nCam x N x 2; with one camera they are N x 2.
  const bool all = camera < 0 || camera >= nCam;
  int type = 0;
  int rc = checkPoints(points, all ? 3 : 2, &type);
  if (rc == -4) rc = refuseCal("First argument expecting a contiguous array");
  if (rc) return nullptr;
  PyArrayObject *a = arr(points);
  if (!all && PyArray_DIM(a, 1) != 2) {
    refuseCal("First argument expecting a matrix with exactly 2 columns");
    return nullptr;
  }
  if (all && (PyArray_DIM(a, 0) != nCam || PyArray_DIM(a, 2) != 2)) {
    refuseCal("First argument expecting a 3D array of dimension(%d,xx,2) ", nCam);
    return nullptr;
  }
  const npy_intp N = PyArray_DIM(a, all ? 1 : 0);
  // zOrOut: the full result (x, y guesses and z in place) or the heights.
  if (!PyArray_Check(zOrOut)) {
    refuseCal("Last argument expecting NumPy array");
    return nullptr;
  }
  PyArrayObject *zo = arr(zOrOut);
  const int znd = PyArray_NDIM(zo);
  // zOrOut is either N heights, with a new result made, or a result of nCam x N x 3 (N x 3 for one
  // camera). The full array's x, y are taken as guesses, and x, y and z are written back into it.
  const bool full = znd == (all ? 3 : 2);
  bool shapeOk = false;
  if (znd == 1) {
    shapeOk = PyArray_DIM(zo, 0) == N;
  } else if (full) {
    shapeOk = all ? (PyArray_DIM(zo, 0) == nCam && PyArray_DIM(zo, 1) == N && PyArray_DIM(zo, 2) == 3)
                  : (PyArray_DIM(zo, 0) == N && PyArray_DIM(zo, 1) == 3);
  }
  if (!shapeOk) {
    refuseCal("Last argument expecting a 1D or 2D or 3D (if cam=-1) array or wrong number of points");
    return nullptr;
  }
  // The last argument must have the same float type as the points.
  if (nativeElementType(zOrOut) != type) {
    refuseCal("Last argument expecting a float array");
    return nullptr;
  }
  if (!PyArray_IS_C_CONTIGUOUS(zo) || !PyArray_ISALIGNED(zo)) {
    refuseCal("Last argument expecting a contiguous array");
    return nullptr;
  }
  if (full && !PyArray_ISWRITEABLE(zo)) {
    refuseCal("Last argument expecting a writeable array");
    return nullptr;
  }
  PyObject *res;
  if (full) {
    Py_INCREF(zOrOut);
    res = zOrOut;
  } else {
    npy_intp dims[3] = {nCam, N, 3};
    res = nullptr;
    velix_npy_intp d[3] = {nCam, N, 3};
    if (allocNumPyArray(&res, all ? 3 : 2, all ? d : d + 1, type) != 0) {
      VizADI_Err(kCal, -1, nullptr);
      return nullptr;
    }
    (void)dims;
  }
  const int c0 = all ? 0 : camera, c1 = all ? nCam : camera + 1;
  for (int c = c0; c < c1; ++c) {
    const npy_intp pb = all ? (npy_intp)c * N * 2 : 0, ob = all ? (npy_intp)c * N * 3 : 0;
    if (type == NPY_FLOAT64) {
      const double *p = static_cast<const double *>(PyArray_DATA(a)) + pb;
      double *o = static_cast<double *>(PyArray_DATA(arr(res))) + ob;
      // Heights are read from the start of zOrOut for every camera, so with all cameras each one
      // uses the same N heights.
      const double *zv = full ? nullptr : static_cast<const double *>(PyArray_DATA(zo));
      double gx = 0, gy = 0;  // last converged point: the next guess
      for (npy_intp i = 0; i < N; ++i) {
        double P[3];
        if (full) {
          P[0] = o[3 * i]; P[1] = o[3 * i + 1]; P[2] = o[3 * i + 2];
        } else {
          P[0] = gx; P[1] = gy; P[2] = zv[i];
        }
        const int r = Img2VolDouble(P, costDouble[c], mapFun, p[2 * i], p[2 * i + 1]);
        // A failed or non-finite point gives NaN x and y but keeps its z, and does not become the
        // next guess.
        const bool ok = r == 0 && std::isfinite(P[0]) && std::isfinite(P[1]);
        if (ok) { gx = P[0]; gy = P[1]; }
        o[3 * i] = ok ? P[0] : NAN;
        o[3 * i + 1] = ok ? P[1] : NAN;
        o[3 * i + 2] = P[2];
      }
    } else {
      const float *p = static_cast<const float *>(PyArray_DATA(a)) + pb;
      float *o = static_cast<float *>(PyArray_DATA(arr(res))) + ob;
      const float *zv = full ? nullptr : static_cast<const float *>(PyArray_DATA(zo));
      float gx = 0, gy = 0;
      for (npy_intp i = 0; i < N; ++i) {
        Tom_Real P[3];
        if (full) {
          P[0] = o[3 * i]; P[1] = o[3 * i + 1]; P[2] = o[3 * i + 2];
        } else {
          P[0] = gx; P[1] = gy; P[2] = zv[i];
        }
        const int r = FImg2Vol(P, costFloat[c], fMapFun, p[2 * i], p[2 * i + 1]);
        const bool ok = r == 0 && std::isfinite(P[0]) && std::isfinite(P[1]);
        if (ok) { gx = P[0]; gy = P[1]; }
        o[3 * i] = ok ? P[0] : NAN;
        o[3 * i + 1] = ok ? P[1] : NAN;
        o[3 * i + 2] = P[2];
      }
    }
  }
  return res;
}

_Punto MappingFunction::imgToWorldPoint(PyObject *XY, double z, int camera) {
  if (checkLoaded() || checkCamera(camera)) return nanPoint();
  double v[2];
  if (!listOfDoubles(XY, 2, v)) return nanPoint();
  // The search starts at x = y = 0 at height z; a failure or a non-finite result gives the NaN
  // point.
  Tom_Real P[3] = {0, 0, (Tom_Real)z};
  if (Img2Vol(P, costDouble[camera], mapFun, (Tom_Real)v[0], (Tom_Real)v[1]) != 0 ||
      !std::isfinite(P[0]) || !std::isfinite(P[1]))
    return nanPoint();
  return _Punto{(double)P[0], (double)P[1]};
}
