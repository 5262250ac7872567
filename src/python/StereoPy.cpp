/*
 * Exposes a stereo PIV pipeline and a disparity pipeline to Python. StereoBase owns one 64-byte
 * aligned datiproc record that holds the calibration table, mapping function and common zone, and
 * DatiProcVect keeps NumPy arrays that view that record's buffers. Stereo runs a PIV on each
 * camera's raw image pair and merges the two vector fields into three components. StereoDisp goes
 * through initAllocDisp, evaldXdY, deWarpAndCalcCC and calcDisparity, in that order. Every entry
 * point first refuses while a run or the PIV part is active, writes its text to BufWraTmp, reports
 * it through VizADI_Err and returns a code.
 */
#include "StereoPy.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <new>
#include <thread>

#include <unistd.h>

#define NO_IMPORT_ARRAY
// With NO_IMPORT_ARRAY set, this unit does not define the NumPy API table; it uses the table
// published under this symbol by the unit that imports NumPy, so the two names must match.
#define PY_ARRAY_UNIQUE_SYMBOL VeLIX_PyArray_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "ErrPy.h"
#include "UtilPy.h"
#include "camera/MapFun.h"
#include "foundation/GestErr.h"
#include "foundation/all_deall.h"
#include "piv/PivCfg.h"
#include "piv/ProcPiv.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/disparity.h"
#include "stereo/mapping.h"
#include "stereo/stereo.h"

namespace {

// Formats fmt, which must take exactly one %s, with what into BufWraTmp and reports a stereo error
// of kind -2. It returns that -2 so callers can write `return refuse(...)`.
int refuse(const char *fmt, const char *what) {
  snprintf(BufWraTmp, sizeof(BufWraTmp), fmt, what);
  VizADI_Err(VIZADI_STEREO, -2, nullptr);
  return -2;
}

// Releases the reference, if any, and nulls the slot, so dropping the same slot twice does
// nothing.
void drop(PyObject *&slot) {
  Py_XDECREF(slot);
  slot = nullptr;
}

// Megabytes of rows x cols x per elements, without int overflow.
double megabytes(double rows, double cols, double per) { return rows * cols * per / 1e6; }

// Sizes set from Python that need more memory than this computer has are
// refused before anything is allocated: the allocations would otherwise
// fill gigabytes before the one that fails. The text (after `what`) gives
// the need and the limit. true when refused (reported).
bool beyondMemory(double needMB, const char *what) {
  // needMB is turned back into bytes for the check; a fit returns false and reports nothing.
  if (!BeyondPhysMem(needMB * 1e6, what, BufWraTmp, sizeof BufWraTmp)) return false;
  VizADI_Err(VIZADI_STEREO, -2, nullptr);
  return true;
}

// The four exposures of a [[A0, B0], [A1, B1]] list, checked as uint16
// images of rows x cols (exposure B first, then A, as selected by sel:
// 0 both, > 0 A only, < 0 B only; both items must be present). On a refusal
// the error is reported (kinds -3 or -1014) and false returned.
bool takeImagePairs(PyObject *images, int rows, int cols, int sel, PyObject *out[2][2]) {
  if (!PyList_Check(images)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return false;
  }
  auto shapeError = [] {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Expected %d couples of images per camera \n", 2);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return false;
  };
  // The outer list must hold exactly two cameras before any item is read.
  if (PyList_GET_SIZE(images) != 2) return shapeError();
  for (int c = 0; c < 2; ++c) {
    PyObject *pair = PyList_GET_ITEM(images, c);
    if (!PyList_Check(pair) || PyList_GET_SIZE(pair) != 2) return shapeError();
    // These are borrowed references into the caller's list; a caller that keeps them past a
    // callback must take its own references, as runChecked does.
    out[c][0] = PyList_GET_ITEM(pair, 0);
    out[c][1] = PyList_GET_ITEM(pair, 1);
  }
  for (int c = 0; c < 2; ++c) {
    // Exposure B (item 1) is checked before exposure A (item 0) of each camera.
    for (int item : {1, 0}) {
      // sel > 0 skips B and sel < 0 skips A. For example, sel = 1 checks only the two A images,
      // and sel = 0 checks all four.
      if ((item == 1 && sel > 0) || (item == 0 && sel < 0)) continue;
      int type = NPY_UINT16;
      // The expected rows and columns go into the check together with the uint16 type.
      long r = rows, k = cols;
      int rc = checkArrayFloatMatrix(out[c][item], 2, &type, &r, &k);
      if (rc != 0) {
        // errCheckArray writes the text for the check's code, and that text is then reported as a
        // stereo error.
        errCheckArray(rc);
        VizADI_Err(VIZADI_STEREO, -2, nullptr);
        return false;
      }
      // The pixels are read as uint16 in place: a misaligned buffer (a
      // view at an odd byte offset) cannot be.
      if (!PyArray_ISALIGNED(reinterpret_cast<PyArrayObject *>(out[c][item]))) {
        snprintf(BufWraTmp, sizeof(BufWraTmp), "expecting an aligned uint16 array");
        VizADI_Err(VIZADI_STEREO, -2, nullptr);
        return false;
      }
    }
  }
  return true;
}

// Runs body on a worker thread and waits for it; inline when no thread can
// be started. Any C++ exception of the body becomes a failure with its text.
template <class Body>
int runJoined(Body body, char *detail, int *type) {
  // Turns any exception of body into a -1 result. detail receives the text and type receives -1
  // for memory exhaustion or -2 for anything else.
  auto guarded = [&]() -> int {
    try {
      return body(detail, type);
    } catch (const std::bad_alloc &) {
      snprintf(detail, MAX_CHAR, "Out of memory in the disparity worker");
      *type = -1;
    } catch (const std::exception &e) {
      snprintf(detail, MAX_CHAR, "Unexpected failure in the disparity worker: %s", e.what());
      *type = -2;
    } catch (...) {
      snprintf(detail, MAX_CHAR, "Unexpected failure in the disparity worker");
      *type = -2;
    }
    return -1;
  };
  // Written by the worker through a reference; the value is read only after join, so the locals
  // stay alive for the whole run.
  int result = 0;
  try {
    // If the thread cannot start, std::system_error is thrown before the body runs, so the body is
    // run exactly once in either case.
    std::thread worker([&] { result = guarded(); });
    worker.join();
  } catch (const std::system_error &) {
    result = guarded();  // no thread could be started: the same work here
  }
  return result;
}

// Copies only the scalar geometry and settings of src, such as sizes, zones, bounds, resolutions,
// dt, camera and flags, and copies no pointer.
void copyExposedDatiproc(datiproc *dst, const datiproc &src) {
  // The model (FlagCal, IntPar, NumCostCalib) belongs with the constant table
  // of dst and stays; buffers and per-camera values stay dst's.
  dst->ImgHRad = src.ImgHRad;
  dst->ImgWRad = src.ImgWRad;
  dst->FlagCoordRad = src.FlagCoordRad;
  dst->RigaPart = src.RigaPart;
  dst->ColPart = src.ColPart;
  dst->Sfas = src.Sfas;
  dst->FlagZonaCom = src.FlagZonaCom;
  dst->xinfZC = src.xinfZC;
  dst->yinfZC = src.yinfZC;
  dst->xsupZC = src.xsupZC;
  dst->ysupZC = src.ysupZC;
  dst->xinf = src.xinf;
  dst->yinf = src.yinf;
  dst->xsup = src.xsup;
  dst->ysup = src.ysup;
  dst->RisxRadd = src.RisxRadd;
  dst->RisyRadd = src.RisyRadd;
  dst->dt = src.dt;
  dst->tipo = src.tipo;
  // Cam selects which camera later de-warping steps of the record act on.
  dst->Cam = src.Cam;
  dst->FlagInt = src.FlagInt;
  dst->NumVetx = src.NumVetx;
  dst->NumVety = src.NumVety;
  dst->ImgW = src.ImgW;
  dst->ImgH = src.ImgH;
  dst->FlagImgProc = src.FlagImgProc;
}

}  // namespace

// ---------------------------------------------------------------- DatiProcVect

DatiProcVect::DatiProcVect()
    : h(nullptr), w(nullptr), Xinf(nullptr), Yinf(nullptr), Xsup(nullptr), Ysup(nullptr),
      PianoLaser(nullptr), teta(nullptr), dOrt(nullptr), dPar(nullptr), dParOld(nullptr),
      widthPar(nullptr), maxCC(nullptr), x(nullptr), y(nullptr), z(nullptr), info(nullptr),
      tanCsi(nullptr), CC(nullptr), init4DArrayRot(nullptr), CCrot(nullptr) {
  initPy();
}

DatiProcVect::~DatiProcVect() {
  // Releases the seven record-vector slots here; the disparity slots go through
  // dropDispAvgCorrVecs.
  for (PyObject **s : {&h, &w, &Xinf, &Yinf, &Xsup, &Ysup, &PianoLaser}) drop(*s);
  dropDispAvgCorrVecs();
}

// Also called by initAllocDisp before the disparity buffers that these arrays view are rebuilt.
void DatiProcVect::dropDispAvgCorrVecs() {
  for (PyObject **s : {&teta, &dOrt, &dPar, &dParOld, &widthPar, &maxCC, &x, &y, &z, &info,
                       &tanCsi, &CC, &CCrot})
    drop(*s);
}

void DatiProcVect::assignFrom(const DatiProcVect &src) {
  // Assigning an object to itself changes nothing.
  if (&src == this) return;
  PyObject *DatiProcVect::*slots[] = {
      &DatiProcVect::h,        &DatiProcVect::w,      &DatiProcVect::Xinf,   &DatiProcVect::Yinf,
      &DatiProcVect::Xsup,     &DatiProcVect::Ysup,   &DatiProcVect::PianoLaser,
      &DatiProcVect::teta,     &DatiProcVect::dOrt,   &DatiProcVect::dPar,   &DatiProcVect::dParOld,
      &DatiProcVect::widthPar, &DatiProcVect::maxCC,  &DatiProcVect::x,      &DatiProcVect::y,
      &DatiProcVect::z,        &DatiProcVect::info,   &DatiProcVect::tanCsi, &DatiProcVect::CC,
      &DatiProcVect::CCrot};
  // Each slot takes a new reference before dropping the old one, so an object held by both src and
  // this survives the swap.
  for (auto s : slots) {
    PyObject *value = src.*s;
    Py_XINCREF(value);
    Py_XDECREF(this->*s);
    this->*s = value;
  }
  // init4DArrayRot is copied as a plain value, without reference counting.
  init4DArrayRot = src.init4DArrayRot;
}

// Wraps the record's six two-element int vectors as int32 arrays of shape (2) and PianoLaser as a
// float32 array of shape (3), each stored in its slot with block passed along. It returns -1 at
// the first failure, and slots filled before that failure stay filled.
int DatiProcVect::copyVecs(datiproc *r, void *block) {
  struct {
    PyObject **slot;
    int *data;
  } ints[] = {{&h, r->h}, {&w, r->w}, {&Xinf, r->Xinf}, {&Yinf, r->Yinf}, {&Xsup, r->Xsup},
              {&Ysup, r->Ysup}};
  const velix_npy_intp two[1] = {2}, three[1] = {3};
  for (auto &v : ints)
    if (copyPointerArrayHeld(NPY_INT32, v.slot, v.data, 1, two, block) != 0) return -1;
  return copyPointerArrayHeld(NPY_FLOAT32, &PianoLaser, r->PianoLaser, 1, three, block);
}

// Wraps each H x W map of d as a float32 matrix, using its first row as data and its row-pointer
// table. A null map or a failed wrap returns -1, and slots filled earlier stay filled.
int DatiProcVect::copyDispAvgCorrVecs(DispAvgCorr *d) {
  struct {
    PyObject **slot;
    Tom_Real **map;
  } maps[] = {{&teta, d->teta}, {&dOrt, d->dOrt},         {&dPar, d->dPar},   {&dParOld, d->dParOld},
              {&widthPar, d->widthPar}, {&maxCC, d->maxCC}, {&x, d->x},       {&y, d->y},
              {&z, d->z},       {&info, d->info}};
  for (auto &m : maps)
    if (!m.map || copyPointerMatHeld(NPY_FLOAT32, m.slot, m.map[0], d->H, d->W, m.map) != 0)
      return -1;
  // tanCsi holds two values per grid point, so its shape is H x W x 2.
  const velix_npy_intp dt[3] = {d->H, d->W, 2};
  if (!d->tanCsi || copyPointerArrayHeld(NPY_FLOAT32, &tanCsi, d->tanCsi[0][0], 3, dt, d->tanCsi))
    return -1;
  const velix_npy_intp dc[4] = {d->H, d->W, d->HCella, d->WCella};
  if (!d->CC || copyPointerArrayHeld(NPY_FLOAT32, &CC, d->CC[0][0][0], 4, dc, d->CC)) return -1;
  // The rotated maps keep 2*N_NormEpi+1 rows per cell; N_NormEpi = 3 gives 7 rows.
  const velix_npy_intp dr[4] = {d->H, d->W, 2 * d->N_NormEpi + 1, d->WCella};
  if (!d->CCrot || copyPointerArrayHeld(NPY_FLOAT32, &CCrot, d->CCrot[0][0][0], 4, dr, d->CCrot))
    return -1;
  return 0;
}

// ---------------------------------------------------------------- StereoBase

StereoBase::StereoBase() : pDataProc(nullptr), pRAZOIn(&RAZOIn), flagWorking(0), costWidth_(0) {
  // Zeroed before anything else so the cfg block starts with null and zero fields even when
  // initialisation stops early.
  memset(static_cast<void *>(&RAZOIn), 0, sizeof RAZOIn);
  // Process-wide: numbers in cfg files are then parsed with '.' as the decimal point.
  setlocale(LC_NUMERIC, "C");
  if (initPy() != 0) return;  // ImportError pending: the wrapper raises it
  // Aligned to 64 bytes and released with handmade_aligned_free in the destructor.
  pDataProc = static_cast<datiproc *>(handmade_aligned_malloc(sizeof(datiproc), 64));
  if (!pDataProc) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Stereo record of %zu bytes\n", sizeof(datiproc));
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return;
  }
  // The zeroed record starts with null cost and IntPar, which haveConstants and readCalConst test.
  memset(static_cast<void *>(pDataProc), 0, sizeof(datiproc));
  // The NumPy views are made over the zeroed record, with the record itself as block.
  if (vect.copyVecs(pDataProc, pDataProc) != 0) VizADI_Err(VIZADI_STEREO, -1, nullptr);
}

StereoBase::~StereoBase() {
  // The record is null when initPy or the allocation failed in the constructor.
  if (!pDataProc) return;
  dealDatiProc(pDataProc);
  handmade_aligned_free(pDataProc);  // views of the per-camera values may still hold it
  pDataProc = nullptr;
}

bool StereoBase::busy(const char *method) {
  // A PIV_Run of a Stereo's PIV part reads the record (de-warping) too.
  if (!busy_ && !(pivRunning_ && *pivRunning_) && pDataProc) return false;
  refuse(pDataProc ? "%s is refused while a run of this object is in progress"
                   : "%s: the object holds no stereo record",
         method);
  return true;
}

// Dereferences pDataProc without a test, so every caller runs busy first, which refuses a null
// record.
bool StereoBase::haveConstants(const char *method) {
  datiproc *dp = pDataProc;
  // Both the constant table and the mapping function must be set.
  if (dp->cost && dp->IntPar) return true;
  refuse("%s needs both cameras' calibration constants: call readCalConst, setCalConst or "
         "readAllCfgs first",
         method);
  return false;
}

void StereoBase::assignDataProc(const datiproc &src) {
  if (!pDataProc || &src == pDataProc) return;
  copyExposedDatiproc(pDataProc, src);
}

int StereoBase::evalCommonZone() {
  if (busy("evalCommonZone") || !haveConstants("evalCommonZone")) return -2;
  datiproc *dp = pDataProc;
  // The rectified grid runs from the lower bounds up: a swapped or empty
  // zone is refused before the record's geometry changes.
  if (ZonaComRovesciata(dp, BufWraTmp)) {
    VizADI_Err(VIZADI_STEREO, -2, PyExc_ValueError);
    return -2;
  }
  // Nor may it size images that initAlloc would then allocate by gigabytes.
  if (ZonaComOltreLimite(dp, BufWraTmp)) {
    VizADI_Err(VIZADI_STEREO, -2, PyExc_ValueError);
    return -2;
  }
  // Nor a zone both cameras barely see, named with what they see of it, nor
  // one whose rectified pixel would be far finer than theirs.
  if (ZonaComNonRaddrizzabile(dp, BufWraTmp) != kZonaVistaBene) {
    VizADI_Err(VIZADI_STEREO, -2, PyExc_ValueError);
    return -2;
  }
  // ZonaCom returns 0 on success, kErrZonaComVuota for an empty zone, and a negative code for
  // other failures; any other value is a mask that ZonaComAngoliFuori turns into text.
  int mask = ZonaCom(dp);
  if (mask == 0) return 0;
  if (mask == kErrZonaComVuota) {
    Err_Disparity(BufWraTmp, kErrZonaComVuota, "evalCommonZone");
    VizADI_Err(VIZADI_STEREO, -2, PyExc_ValueError);
    return -2;
  }
  if (mask < 0) return refuse("%s: the common zone cannot be computed", "evalCommonZone");
  ZonaComAngoliFuori(dp, mask, BufWraTmp);
  VizADI_Err(VIZADI_STEREO, -2, PyExc_ValueError);
  return -2;
}

int StereoBase::readCalConst() {
  if (busy("readCalConst")) return -2;
  datiproc *dp = pDataProc;
  // The old table and width are cleared first, so a failed read leaves nothing stale.
  if (dp->cost) {
    handmade_aligned_free(dp->cost);
    dp->cost = nullptr;
  }
  costWidth_ = 0;
  char path[MAX_CHAR] = "";
  // path starts empty and is filled by the reader; it appears only in the error texts below.
  int rc = LeggiCostCalib(path, &RAZOIn, dp);
  if (rc == 0) {
    int n = dp->NumCostCalib, nAll = 0;
    fptrMapp fn = nullptr;
    // Only the full table width nAll is kept, taken from FlagCal and the number of constants just
    // read; fn is discarded.
    InitMappFunction(dp->FlagCal, &fn, &n, &nAll);
    costWidth_ = nAll;
    return 0;
  }
  // No half-read table stays: later steps then refuse instead of mapping
  // through constants that were never read.
  if (dp->cost) handmade_aligned_free(dp->cost);
  dp->cost = nullptr;
  dp->IntPar = nullptr;
  // -8 is reported as a memory failure (kind -1) and names the table.
  if (rc == -8) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Constant table of %s\n", path);
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  // Codes 2 and -4015 get the same calibration message; any other code gets the generic cfg-reader
  // text.
  if (rc == 2 || rc == -4015)
    Err_Disparity(BufWraTmp, -4015, path);
  else
    errReadingCfg(rc, path, RAZOIn.Tag);
  VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
  return -2;
}

int StereoBase::setCalConst(int flagCal, int n, PyObject *constants) {
  if (busy("setCalConst")) return -2;
  if (!PyList_Check(constants)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return -3;
  }
  // Only the first two rows are used, one per camera, and only the first n items of each row.
  const Py_ssize_t len = PyList_GET_SIZE(constants);
  if (len < 2) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Expected at least %d elements but the input elements are %d\n", 2, (int)len);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  PyObject *rows[2];
  for (int c = 0; c < 2; ++c) {
    rows[c] = PyList_GET_ITEM(constants, c);
    if (!PyList_Check(rows[c])) {
      VizADI_Err(VIZADI_GENERAL, -3, nullptr);
      return -3;
    }
    if (PyList_GET_SIZE(rows[c]) < n) {
      snprintf(BufWraTmp, sizeof(BufWraTmp),
               "Expected at least %d calibration constants per camera but the input elements "
               "are %d\n",
               n, (int)PyList_GET_SIZE(rows[c]));
      VizADI_Err(VIZADI_STEREO, -2, nullptr);
      return -2;
    }
  }
  // Everything into locals; the record changes only when all of it worked.
  fptrMapp fn = nullptr;
  // For flagCal 1 to 3 and 100 to 108 the caller sets the count. Any other model passes 0, lets
  // InitMappFunction set num, and then n must equal that num.
  const bool callerCount = (flagCal >= 1 && flagCal <= 3) || (flagCal >= 100 && flagCal <= 108);
  int num = callerCount ? n : 0, nAll = 0;
  if (n < 0 || InitMappFunction(flagCal, &fn, &num, &nAll) != 0 || !fn || nAll <= 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Unknown mapping function: flagCal=%d with %d constants",
             flagCal, n);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  if (num != n) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Error the number of calibration constants is %d while should be %d for flagCal=%d",
             n, num, flagCal);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  if (CheckCostCount(flagCal, n, nullptr) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Error the number of calibration constants is %d while should be from 1 to %d for "
             "flagCal=%d",
             n, MAPP_MAX_NUM_COST, flagCal);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  // A 2 x nAll table of doubles: row c belongs to camera c, and its first n entries come from
  // Python.
  double **table = static_cast<double **>(AmallocCore(1, sizeof(double), nullptr, 2, 2, nAll));
  if (!table) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: %d*%d; size=%zd\n", 2, nAll,
             sizeof(double));
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  for (int c = 0; c < 2; ++c) {
    Py_INCREF(rows[c]);  // a __float__ below may change the outer list
    for (int i = 0; i < n; ++i) {
      PyObject *item = PyList_GetItem(rows[c], i);  // NULL when the row shrank meanwhile
      double v = item ? PyFloat_AsDouble(item) : -1.0;
      // A result of -1.0 means failure only when a Python error is set, so a genuine -1.0 constant
      // is accepted.
      if (v == -1.0 && PyErr_Occurred()) {
        Py_DECREF(rows[c]);
        PyErr_Clear();
        handmade_aligned_free(table);
        VizADI_Err(VIZADI_STEREO, -5, nullptr);
        return -5;
      }
      table[c][i] = v;
    }
    Py_DECREF(rows[c]);
    // The table must fit its model before the initialiser derives anything in
    // it; the initialiser's -1 of the models with nothing to derive is no error.
    CostLayoutFault fault;
    if (CheckCostLayout(flagCal, table[c], num, &fault) != 0) {
      handmade_aligned_free(table);
      snprintf(BufWraTmp, sizeof(BufWraTmp),
               "The constants of camera %d cannot be used with flagCal=%d: %s", c, flagCal,
               fault.text);
      VizADI_Err(VIZADI_STEREO, -2, nullptr);
      return -2;
    }
    // Run once per camera row, after that row passes its layout check.
    InitCostMappFunction(flagCal, table[c], &fn);
  }
  // The record is touched only here, after both rows passed; the old table is freed and replaced.
  datiproc *dp = pDataProc;
  if (dp->cost) handmade_aligned_free(dp->cost);
  dp->cost = table;
  dp->FlagCal = flagCal;
  dp->NumCostCalib = num;
  dp->IntPar = fn;
  costWidth_ = nAll;
  return 0;
}

int StereoBase::readPlaneConst() {
  if (busy("readPlaneConst")) return -2;
  datiproc *dp = pDataProc;
  // The plane is zeroed first, so a plane file that is missing or unread leaves z = 0; the
  // reader's code is returned unchanged.
  dp->PianoLaser[0] = dp->PianoLaser[1] = dp->PianoLaser[2] = 0;
  char path[MAX_CHAR] = "";
  return LeggiCostPiano(path, dp, &RAZOIn);
}

// ---------------------------------------------------------------- Stereo

Stereo::Stereo() {
  // Zeroed so InitOutVar and the later FreeOutVarStereo calls start from null buffers.
  memset(static_cast<void *>(&Out0), 0, sizeof Out0);
  memset(static_cast<void *>(&Out1), 0, sizeof Out1);
  InitOutVar(&Out0);
  InitOutVar(&Out1);
  flagStereo = 1;
  // Makes busy also refuse while a PIV_Run of this object's PIV part is in progress.
  pivRunning_ = &this->PIV::running_;
  // Without a record the object stays unusable, and busy refuses every later call.
  if (!pDataProc) return;
  SetNomeFile(pInp, nullptr);
  pInp->DatiRad = pDataProc;
  initVecsIvar(pInp);
  initDatiProc(pDataProc);
}

Stereo::~Stereo() {
  FreeOutVarStereo(&Out0, &Out1);
  if (pDataProc) dealDatiProc(pDataProc);
  // Releases the callback receiver taken by initAlloc.
  Py_XDECREF(held_);
  held_ = nullptr;
}

int Stereo::readCfg(const char *path) {
  if (busy("readCfg")) return -2;
  if (!path) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "No cfg file name given");
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  int rc = LeggiCfgStereoMain(path, &RAZOIn, pInp, pDataProc);
  if (rc != 0) {
    errReadingCfg(rc, path, RAZOIn.Tag);
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  return 0;
}

int Stereo::readAllCfgs(const char *path) {
  int rc = readCfg(path);
  if (rc != 0) return rc;
  if ((rc = readCalConst()) != 0) return rc;
  // A missing plane file leaves the plane z = 0 and is no error: the PIV
  // process file is still read, then the plane reader's code returned.
  const int plane = readPlaneConst();
  // nomecfgPiv names the PIV process file that readCfg found in the stereo cfg.
  if (PIV::readCfgProc(RAZOIn.nomecfgPiv) != 0) return -2;
  return plane;
}

int Stereo::initAlloc(fptr_t callback) {
  if (busy("initAlloc") || !haveConstants("initAlloc")) return -2;
  datiproc *dp = pDataProc;
  if (dp->ImgHRad <= 0 || dp->ImgWRad <= 0)
    return refuse("%s needs the common zone: call evalCommonZone first", "initAlloc");
  if (dp->ImgH <= 0 || dp->ImgW <= 0)
    return refuse("%s needs the image size (dataProc.ImgH and dataProc.ImgW)", "initAlloc");
  {
    // A run keeps about six float images of the rectified size and four of
    // the camera size.
    char what[160];
    snprintf(what, sizeof what, "Rectified images of %d*%d pixels from camera images of %d*%d",
             dp->ImgHRad, dp->ImgWRad, dp->ImgH, dp->ImgW);
    if (beyondMemory(megabytes(dp->ImgHRad, dp->ImgWRad, 6.0 * sizeof(Tom_Real)) +
                         megabytes(dp->ImgH, dp->ImgW, 4.0 * sizeof(Tom_Real)),
                     what))
      return -2;
  }
  PIV_Input *in = pInp;
  // The PIV works on the rectified size, while ImgHIn and ImgWIn below give the raw camera size.
  in->ImgH = dp->ImgHRad;
  in->ImgW = dp->ImgWRad;
  // FlagRis == 1 fixes dt at 10000 before it is handed to the PIV input.
  if (RAZOIn.FlagRis == 1) RAZOIn.dt = 10000.0f;
  in->dt = RAZOIn.dt;
  in->RisX = in->RisY = 1.0f;
  in->fnVideoOut = VideoOut;
  in->fnLogOut = LogProveOut;
  in->Out = nullptr;
  in->FlagLog = 0;
  in->ucImgA = in->ucImgB = nullptr;
  in->usImgA = in->usImgB = nullptr;
  dp->RigaPart = RAZOIn.RigaPart;
  dp->ColPart = RAZOIn.ColPart;
  dp->Sfas = RAZOIn.Sfas;
  dp->FlagImgProc = 0;
  in->TipoImg = 3;
  in->ImgHIn = dp->ImgH;
  in->ImgWIn = dp->ImgW;
  // Both new buffers must exist before the old ones are released. On failure the old state stays
  // as it was, but allocated_ is cleared so run refuses.
  Tom_Real **a = NewImageBlock(dp->ImgH, dp->ImgW);
  Tom_Real **b = a ? NewImageBlock(dp->ImgH, dp->ImgW) : nullptr;
  if (!a || !b) {
    ReleaseImage(a, true);
    PyErr_Clear();
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Images of %d*%d pixels: %g MB each\n", dp->ImgH,
             dp->ImgW, megabytes(dp->ImgH, dp->ImgW, sizeof(Tom_Real)));
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    allocated_ = false;
    return -1;
  }
  ReleaseImage(in->rImgA, true);
  ReleaseImage(in->rImgB, true);
  in->rImgA = bufA_ = a;
  in->rImgB = bufB_ = b;
  in->DatiRad = dp;
  // The previous receiver reference is released only after the new one is taken, so an object that
  // is reused stays alive.
  PyObject *oldHeld = held_;
  if (callback) {
    receiver_ = CurrentPyReceiver(&held_);
    Py_XINCREF(held_);
    forward_ = callback;
  } else {
    receiver_ = nullptr;
    held_ = nullptr;
    forward_ = nullptr;
  }
  Py_XDECREF(oldHeld);
  // The sizes are recorded so that runChecked can refuse if any of them changes before the run.
  rawH_ = dp->ImgH;
  rawW_ = dp->ImgW;
  radH_ = dp->ImgHRad;
  radW_ = dp->ImgWRad;
  allocated_ = true;
  return 0;
}

int Stereo::run(PyObject *images) {
  if (busy("run")) return -2;  // also while a PIV_Run of this object is under way
  // Both flags stay set for the whole run and are cleared on every return path of runChecked.
  busy_ = true;
  PIV::running_ = true;  // PIV_Run and readCfgProc on this object wait for the end
  int result = runChecked(images);
  PIV::running_ = false;
  busy_ = false;
  return result;
}

int Stereo::runChecked(PyObject *images) {
  // Both camera fields are released on every way out.
  struct Fields {
    OutputVar *a, *b;
    // The constructor also frees the fields, so the previous run's results are gone before this
    // run starts.
    Fields(OutputVar *x, OutputVar *y) : a(x), b(y) { FreeOutVarStereo(a, b); }
    ~Fields() { FreeOutVarStereo(a, b); }
  } fields(&Out0, &Out1);
  datiproc *dp = pDataProc;
  PIV_Input *in = pInp;
  if (!PyList_Check(images)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return -3;
  }
  if (!allocated_) return refuse("%s needs initAlloc first", "run");
  if (in->FlagRad != 1)
    return refuse("%s works on raw camera images that the PIV de-warps itself: Inp.FlagRad must "
                  "be 1 (an odd rectification mode)",
                  "run");
  int h = 0, w = 0, h2 = 0, w2 = 0;
  // Everything initAlloc fixed must still hold: constants, raw and rectified sizes, the PIV input
  // size, and buffers that are the same ones with the same block size.
  if (!dp->cost || !dp->IntPar || dp->ImgH != rawH_ || dp->ImgW != rawW_ ||
      dp->ImgHRad != radH_ || dp->ImgWRad != radW_ || in->ImgH != radH_ || in->ImgW != radW_ ||
      in->rImgA != bufA_ || in->rImgB != bufB_ || !ImageBlockSize(bufA_, &h, &w) ||
      !ImageBlockSize(bufB_, &h2, &w2) || h != rawH_ || w != rawW_ || h2 != rawH_ || w2 != rawW_)
    return refuse("%s: the constants, image sizes, rectified size or image buffers changed since "
                  "initAlloc: call initAlloc again",
                  "run");
  PyObject *img[2][2];
  // sel 0 requires all four exposures.
  if (!takeImagePairs(images, rawH_, rawW_, 0, img)) return -2;
  // The run keeps the arrays alive whatever its callback does to the list.
  for (auto &pair : img)
    for (PyObject *o : pair) Py_INCREF(o);
  // Releases the references taken just above on every return below.
  struct Held {
    PyObject *(&img)[2][2];
    ~Held() {
      for (auto &pair : img)
        for (PyObject *o : pair) Py_DECREF(o);
    }
  } held{img};
  OutputVar *fieldsOut[2] = {&Out0, &Out1};
  for (int c = 0; c < 2; ++c) {
    dp->Cam = c;
    // Exposure A (index 0) goes into bufA_ and B into bufB_; both are the buffers the PIV input
    // points at.
    copyNumPyImgToTomReal(img[c][0], bufA_, rawH_, rawW_);
    copyNumPyImgToTomReal(img[c][1], bufB_, rawH_, rawW_);
    in->TipoImg = 3;
    in->ImgHIn = rawH_;
    in->ImgWIn = rawW_;
    in->DatiRad = dp;
    // A per-camera copy of the input is made for the PIV; if the copy fails it is reported as a
    // memory failure.
    PIVRunRecord rec(*in);
    if (!rec.ok()) {
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Copy of the run parameters");
      VizADI_Err(VIZADI_STEREO, -1, nullptr);
      return -1;
    }
    bool failed = false;
    int rc = ProcessWithReceiver(&rec.rec, fieldsOut[c], forward_, receiver_, held_, &failed);
    // Python then sees the callback's own exception rather than a new stereo error.
    if (failed && PyErr_Occurred()) {
      setErrorSetVizADIErr(1);  // the callback's own exception is what Python sees
      return 1;
    }
    // -1000 is passed back unchanged to the caller.
    if (rc == -1000) return -1000;
    if (rc != 0) {
      VizADI_Err(VIZADI_PIV_RUN, 1, nullptr, rc);
      return 1;
    }
  }
  // Combines the two camera fields; -2 means the vector grids of the two cameras differ.
  int rc = Calcolo3C(dp, &Out0, &Out1, RAZOIn.FlagRis, in->InfoNo);
  if (rc == -2) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "The vector grids of the two cameras differ (%d*%d and %d*%d)", Out0.NRigVet,
             Out0.NColVet, Out1.NRigVet, Out1.NColVet);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  if (rc != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Three-component reconstruction of %d*%d vectors\n",
             Out0.NRigVet, Out0.NColVet);
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  // The merged vectors and both camera fields are published; a failure in any of them clears the
  // Python error and reports memory kind -1.
  if (CopyVectors(&Out0) != 0 || PD0.initFromOutVar(&Out0.DatiIt) != 0 ||
      PD1.initFromOutVar(&Out1.DatiIt) != 0) {
    PyErr_Clear();
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- StereoDisp

StereoDisp::StereoDisp() : pDispAvCo(&dispAvCo) {
  memset(static_cast<void *>(&dispAvCo), 0, sizeof dispAvCo);
  InitDisparityAvgCor(pDataProc, &dispAvCo);
}

StereoDisp::~StereoDisp() { DeallocaDisparityAvgCor(pDataProc, &dispAvCo); }

int StereoDisp::readCfg(const char *path) {
  if (busy("readCfg")) return -2;
  if (!path) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "No cfg file name given");
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  int rc = LeggiCfgDisparityAvgCorr(path, &RAZOIn, pDataProc, &dispAvCo);
  if (rc != 0) {
    errReadingCfg(rc, path, RAZOIn.Tag);
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  return 0;
}

int StereoDisp::readAllCfgs(const char *path) {
  int rc = readCfg(path);
  if (rc != 0) return rc;
  if ((rc = readCalConst()) != 0) return rc;
  return readPlaneConst();
}

// Returns false after reporting a refusal; the checks are busy, allocation, the sizes recorded by
// initAllocDisp, and FlagImgTau.
bool StereoDisp::ready(const char *method) {
  if (busy(method)) return false;
  const datiproc *dp = pDataProc;
  const DispAvgCorr *d = &dispAvCo;
  if (!allocated_) {
    refuse("%s needs initAllocDisp first", method);
    return false;
  }
  // Each size recorded by initAllocDisp is compared with the record's writable counters, and the
  // correlation buffers must exist.
  if (!dp->cost || !dp->IntPar || d->H != H_ || d->W != W_ || d->HCella != HC_ ||
      d->WCella != WC_ || d->N_NormEpi != NE_ || dp->FlagImgProc != imgProc_ ||
      dp->ImgH != rawH_ || dp->ImgW != rawW_ || dp->ImgHRad != radH_ || dp->ImgWRad != radW_ ||
      !d->CC || !d->CCrot) {
    refuse("%s: the constants, the cell grid, the image sizes or FlagImgProc changed since "
           "initAllocDisp: call initAllocDisp again",
           method);
    return false;
  }
  // initAllocDisp checked it, but the attribute stays writable.
  if (RAZOIn.FlagImgTau < 0 || RAZOIn.FlagImgTau > 2) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "%s: FlagImgTau is %d (0 processes both exposures, 1 exposure A only, 2 exposure B "
             "only)",
             method, RAZOIn.FlagImgTau);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return false;
  }
  return true;
}

int StereoDisp::allocImgs() {
  datiproc *dp = pDataProc;
  if (allocImgsDatiProc(dp, dp->FlagImgProc) == 0) return 0;
  const double raw = (double)dp->ImgH * dp->ImgW, rad = (double)dp->ImgHRad * dp->ImgWRad;
  // Names the larger of the raw and rectified images. For example, raw 1000*1000 against rectified
  // 1200*900 (1.08M pixels) reports 1200*900.
  const int rows = rad > raw ? dp->ImgHRad : dp->ImgH, cols = rad > raw ? dp->ImgWRad : dp->ImgW;
  PyErr_Clear();
  snprintf(BufWraTmp, sizeof(BufWraTmp),
           "Error allocating memory in allocImgs, the largest array is %d*%d*sizeof(real)=%gMB",
           rows, cols, megabytes(rows, cols, sizeof(Tom_Real)));
  VizADI_Err(VIZADI_STEREO, -1, nullptr);
  return -1;
}

int StereoDisp::initAllocDisp() {
  if (busy("initAllocDisp") || !haveConstants("initAllocDisp")) return -2;
  datiproc *dp = pDataProc;
  DispAvgCorr *d = &dispAvCo;
  // Cleared first, so any failure below leaves the object refusing until a later initAllocDisp
  // succeeds.
  allocated_ = mapsReady_ = false;
  if (dp->ImgHRad <= 0 || dp->ImgWRad <= 0)
    return refuse("%s needs the common zone: call evalCommonZone first", "initAllocDisp");
  // The job's own check first: a zero grid step or cell would otherwise reach
  // the grid arithmetic. A held common zone is this object's normal state.
  int check = VerificaDatiDisparityAvgCorr(&RAZOIn, dp, d);
  if (check != 0 && check != -18) {
    Err_VerificaStereo(BufWraTmp, check, "(StereoDisp records)", &RAZOIn);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  // The epipolar strip must fit inside the cell (the job's reader holds it
  // to the same limit); a larger one would only size maps of no use.
  if (d->N_NormEpi > d->HCella / 4) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "N_NormEpi is %d, above the limit HCella / 4 = %d",
             d->N_NormEpi, d->HCella / 4);
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  // The range and the sizes, by the limits the batch job applies too.
  if (LimitiDisparityAvgCor(dp, d, &RAZOIn, BufWraTmp) != 0) {
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  // Views of the old disparity buffers are dropped before InitAllocDisparityAvgCor rebuilds them.
  vect.dropDispAvgCorrVecs();
  int rc = InitAllocDisparityAvgCor(dp, d, &RAZOIn);
  // -1 is a memory failure with the largest array named; any other nonzero code gets the generic
  // disparity text.
  if (rc == -1) {
    PyErr_Clear();
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Error allocating memory in InitAllocDisparityAvgCor, the largest array is "
             "%d*%d*%d*%d*sizeof(real)=%gMB",
             d->H, d->W, d->HCella, d->WCella,
             megabytes((double)d->H * d->W, (double)d->HCella * d->WCella, sizeof(Tom_Real)));
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  if (rc != 0) {
    Err_Disparity(BufWraTmp, -4020, "initAllocDisp");
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -1;
  }
  // New views are made over the rebuilt buffers.
  if (vect.copyDispAvgCorrVecs(d) != 0) {
    PyErr_Clear();
    VizADI_Err(VIZADI_STEREO, -1, nullptr);
    return -1;
  }
  if (CalcAngEpipolar(d, dp) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Error inverting mapping function in initAllocDisp ");
    VizADI_Err(VIZADI_STEREO, -2, nullptr);
    return -2;
  }
  // allocImgs reports its own error.
  if (allocImgs() != 0) return -1;
  // These recorded sizes are what ready later compares against.
  H_ = d->H;
  W_ = d->W;
  HC_ = d->HCella;
  WC_ = d->WCella;
  NE_ = d->N_NormEpi;
  imgProc_ = dp->FlagImgProc;
  rawH_ = dp->ImgH;
  rawW_ = dp->ImgW;
  radH_ = dp->ImgHRad;
  radW_ = dp->ImgWRad;
  allocated_ = true;
  return 0;
}

int StereoDisp::evaldXdY() {
  if (!ready("evaldXdY")) return -2;
  // The sizes recorded at initAllocDisp, not the writable counters.
  const size_t n = (size_t)H_ * (size_t)W_ * (size_t)HC_ * (size_t)WC_;
  // For example, H=10, W=20 and 32*32 cells clear 204800 reals.
  memset(dispAvCo.CC[0][0][0], 0, n * sizeof(Tom_Real));
  // Stays false until the maps of both cameras, k = 0 and 1, are computed, so a partial failure
  // blocks deWarpAndCalcCC.
  mapsReady_ = false;
  for (int k = 0; k < 2; ++k)
    if (calcolodXdY(pDataProc, k) != 0)
      return refuse("%s: the resampling maps cannot be computed", "evaldXdY");
  mapsReady_ = true;
  return 0;
}

int StereoDisp::deWarpAndCalcCCInternal(char *detail, int *type) {
  datiproc *dp = pDataProc;
  // s follows the selection used by takeImagePairs: s <= 0 copies exposure B and s >= 0 copies
  // exposure A, so 0 copies both.
  const int s = dp->FlagImgProc;
  for (int c = 0; c < 2; ++c) {
    if (s <= 0) copyNumPyImgToTomReal(imgs_[c][1], dp->ImgBori[c], rawH_, rawW_);
    if (s >= 0) copyNumPyImgToTomReal(imgs_[c][0], dp->ImgAori[c], rawH_, rawW_);
    // Each camera is rectified right after its raw images are copied, using the record's FlagInt
    // kernel.
    if (RadImg(dp, dp->FlagInt, s, c) != 0) {
      snprintf(detail, MAX_CHAR, "Rectification of camera %d failed (resampling kernel %d)", c,
               dp->FlagInt);
      *type = -2;
      return -1;
    }
  }
  // Only the text and type are set here; the caller reports them after the worker ends.
  if (CalcCCDisp(&dispAvCo, dp, &RAZOIn, 2) != 0) {
    snprintf(detail, MAX_CHAR, "Correlation maps of %d*%d: %g MB each", HC_, WC_,
             megabytes(HC_, WC_, sizeof(Tom_Real)));
    *type = -1;
    return -1;
  }
  return 0;
}

int StereoDisp::calcDisparityInternal(char *detail, int *type) {
  DispAvgCorr *d = &dispAvCo;
  // The steps run in order: rotate the maps into epipolar strips, evaluate the disparity, then fit
  // the laser plane.
  if (RoutaCC(d) != 0) {
    snprintf(detail, MAX_CHAR, "Epipolar strips of %d*%d: %g MB each", HC_, WC_,
             megabytes(HC_, WC_, sizeof(Tom_Real)));
    *type = -1;
    return -1;
  }
  if (EvalDisp(d) != 0) {
    snprintf(detail, MAX_CHAR, "Disparity evaluation, rows of %d: %g MB", WC_,
             megabytes(1, WC_, sizeof(Tom_Real)));
    *type = -1;
    return -1;
  }
  int rc = TrovaPianoLaserEpipolar(d, pDataProc);
  // -4020 means too few independent points for the plane fit; any other nonzero code is reported
  // as a mapping inversion failure.
  if (rc == -4020) {
    snprintf(detail, MAX_CHAR, "Error - The number of independent points should be larger than 10");
    *type = -2;
    return -1;
  }
  if (rc != 0) {
    snprintf(detail, MAX_CHAR, "Error inverting mapping function in calcDisparity ");
    *type = -2;
    return -1;
  }
  return 0;
}

// Always returns 0. Refusals and failures are reported only through VizADI_Err, for the wrapper to
// raise.
int StereoDisp::deWarpAndCalcCC(PyObject *images) {
  if (busy("deWarpAndCalcCC")) return 0;
  // flagWorking is 2 while the call lasts, and Idle resets it to 0 on every return.
  flagWorking = 2;
  dispAvCo.RisxRadd = pDataProc->RisxRadd;
  struct Idle {
    int &flag;
    ~Idle() { flag = 0; }
  } idle{flagWorking};
  if (!PyList_Check(images)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return 0;
  }
  if (!ready("deWarpAndCalcCC")) return 0;
  if (!mapsReady_) {
    refuse("%s needs the resampling maps: call evaldXdY first", "deWarpAndCalcCC");
    return 0;
  }
  // imgs_ keeps borrowed references from the list for the worker to read.
  if (!takeImagePairs(images, rawH_, rawW_, pDataProc->FlagImgProc, imgs_)) return 0;
  char detail[MAX_CHAR] = "";
  int type = -2;
  // Set around the worker so that any other call on this object is refused until it ends.
  busy_ = true;
  int rc = runJoined([this](char *t, int *ty) { return deWarpAndCalcCCInternal(t, ty); }, detail,
                     &type);
  busy_ = false;
  if (rc != 0) {
    // The worker's text and kind (-1 memory, -2 other) are what is reported.
    PyErr_Clear();
    snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", detail);
    VizADI_Err(VIZADI_STEREO, type, nullptr);
  }
  return 0;
}

int StereoDisp::calcDisparity() {
  if (busy("calcDisparity")) return 0;
  flagWorking = 2;
  struct Idle {
    int &flag;
    ~Idle() { flag = 0; }
  } idle{flagWorking};
  if (!ready("calcDisparity")) return 0;
  char detail[MAX_CHAR] = "";
  int type = -2;
  busy_ = true;
  // Runs RoutaCC, EvalDisp and the plane fit on a worker thread, or inline when no thread can be
  // started; a failure is reported the same way as in deWarpAndCalcCC.
  int rc = runJoined([this](char *t, int *ty) { return calcDisparityInternal(t, ty); }, detail,
                     &type);
  busy_ = false;
  if (rc != 0) {
    PyErr_Clear();
    snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", detail);
    VizADI_Err(VIZADI_STEREO, type, nullptr);
  }
  return 0;
}
