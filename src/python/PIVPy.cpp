#include "PIVPy.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "ErrPy.h"
#include "UtilPy.h"
#include "foundation/GestErr.h"
#include "foundation/all_deall.h"
#include "piv/PivCfg.h"
#include "piv/ProcPiv.h"
#include "piv/Vezo.h"

namespace {

// The receiver chosen by the last GetPyFunction, and the forwarding target of
// the run in progress. Process-wide, as the module runs one PIV at a time
// (the interpreter lock is held for the whole run).
PyFunOutPIV *FunOut_ptr = nullptr;
fptr_t PyOutGlobal = nullptr;

// State of the run in progress, read by the forwarder.
bool gRunActive = false;
std::thread::id gRunThread;
bool gCallbackFailed = false;

int FunOut_helper(double t, int code, DataFromPIV *data) {
  if (!FunOut_ptr) return 0;
  try {
    int r = FunOut_ptr->FunOut(t, code, data);
    if (PyErr_Occurred()) {
      gCallbackFailed = true;
      return 1;
    }
    return r;
  } catch (...) {
    // A raising or ill-typed Python FunOut: stop the run; its exception stays
    // pending and PIV_Run raises it once Process has returned.
    gCallbackFailed = true;
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError, "Error detected when calling 'PyFunOutPIV.FunOut'");
    return 1;
  }
}

// The core's progress slot when a Python callback is given.
int PyForwardOut(Tom_Real value, int code, void *state) {
  if (gCallbackFailed) return 1;  // nothing more reaches Python; stop at the next report
  if (!gRunActive || std::this_thread::get_id() != gRunThread || !PyGILState_Check())
    return 0;  // worker-thread reports cannot take the interpreter lock
  if (!PyOutGlobal) return 0;
  return PyOutGlobal((double)value, code, static_cast<DataFromPIV *>(state));
}

// The core's progress slot when no callback is given.
int Out1(Tom_Real, int, void *) { return 0; }

void dropSlot(PyObject *&slot) {
  Py_XDECREF(slot);
  slot = nullptr;
}

int *copyInts(const int *src, int n) {
  size_t count = n > 0 ? (size_t)n : 1;
  int *dst = static_cast<int *>(malloc(count * sizeof(int)));
  if (dst && src && n > 0) memcpy(dst, src, (size_t)n * sizeof(int));
  return dst;
}

Tom_Real **copyImage(Tom_Real **src, int H, int W) {
  if (H < 0 || W < 0) return nullptr;
  Tom_Real **dst = static_cast<Tom_Real **>(AmallocCore(0, (int)sizeof(Tom_Real), nullptr, 2, H, W));
  if (dst && H > 0 && W > 0) memcpy(dst[0], src[0], (size_t)H * (size_t)W * sizeof(Tom_Real));
  return dst;
}

// The nine schedule vectors of a record with their length fields, in the
// order the façade releases them.
struct VecRef {
  int *PIV_InputPar::*vec;
  int PIV_InputPar::*dim;
};
const VecRef kVecs[] = {
    {&PIV_InputPar::HCellaVec, &PIV_InputPar::DimHCellaVec},
    {&PIV_InputPar::HOverlapVec, &PIV_InputPar::DimHOverlapVec},
    {&PIV_InputPar::WCellaVec, &PIV_InputPar::DimWCellaVec},
    {&PIV_InputPar::WOverlapVec, &PIV_InputPar::DimWOverlapVec},
    {&PIV_InputPar::MaxDispInCCVec, &PIV_InputPar::DimMaxDispInCCVec},
    {&PIV_InputPar::FlagCalcVelVec, &PIV_InputPar::DimFlagCalcVelVec},
    {&PIV_InputPar::FlagWindowingVec, &PIV_InputPar::DimFlagWindowingVec},
    {&PIV_InputPar::SemiDimCalcVelVec, &PIV_InputPar::DimSemiDimCalcVelVec},
    {&PIV_InputPar::FlagDirectCorrVec, &PIV_InputPar::DimFlagDirectCorrVec},
};

// Copies the list's int32 arrays into the given vectors; element index per
// destination in `from`. -2 at the first refused element (text in BufWraTmp).
int copyListInto(PIV_Input *inp, PyObject *list, const VecRef *dst, const int *from, int n) {
  for (int i = 0; i < n; ++i) {
    PyObject *item = PyList_GetItem(list, from[i]);
    if (AllCopiaNumpyVect(item, &(inp->*(dst[i].vec)), &(inp->*(dst[i].dim))) != 0) return -2;
  }
  return 0;
}

PyObject *vectorTuple(const PIV_Input *inp, const VecRef *refs, int n) {
  PyObject *tuple = PyTuple_New(n);
  if (!tuple) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject *slot = nullptr;
    if (CopySingleVectorInt32(&slot, inp->*(refs[i].vec), inp->*(refs[i].dim)) != 0) {
      Py_DECREF(tuple);
      PyErr_SetString(PyExc_MemoryError, BufWraTmp);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, slot);  // steals the slot's reference
  }
  return tuple;
}

}  // namespace

bool PyCallbackFailed() { return gCallbackFailed; }

fptrOutCalib dummyToPython = nullptr;

int toPython(int code, char *msg, void *, void *) {
  if (!dummyToPython) {
    fputs(msg ? msg : "", stdout);
    fflush(stdout);
    return 0;
  }
  // The caller is a worker thread while the interpreter runs other Python code.
  PyGILState_STATE state = PyGILState_Ensure();
  int r = dummyToPython(code, msg);
  PyGILState_Release(state);
  return r;
}

PyFunOutPIV::~PyFunOutPIV() {
  if (FunOut_ptr == this) FunOut_ptr = nullptr;
}

fptr_t GetPyFunction(PyFunOutPIV *obj) {
  FunOut_ptr = obj;
  return FunOut_helper;
}

// ---------------------------------------------------------------- PIV_Output

PIV_Output::PIV_Output()
    : u(nullptr), v(nullptr), sn(nullptr), FCl(nullptr), Info(nullptr), x(nullptr), y(nullptr),
      spare(nullptr), w(nullptr), z(nullptr), flagStereo(0) {
  if (initPy() == 0) pivInitPy();
}

PIV_Output::~PIV_Output() {
  for (PyObject **s : {&u, &v, &sn, &FCl, &Info, &x, &y, &spare, &w, &z}) dropSlot(*s);
}

int PIV_Output::CopyVectors(OutputVar *out) {
  struct {
    PyObject **slot;
    Tom_Real **mat;
  } rows[] = {{&u, out->u}, {&v, out->v}, {&sn, out->sn}, {&FCl, out->FCl},
              {&Info, out->Info}, {&x, out->x}, {&y, out->y}, {&w, out->w}, {&z, out->z}};
  int n = flagStereo ? 9 : 7;
  for (int i = 0; i < n; ++i) {
    // Only a stereo reconstruction makes w and z; a plain run with flagStereo
    // set has none to copy, which is no failure.
    if (!rows[i].mat && i >= 7) continue;
    if (!rows[i].mat) {
      dropSlot(*rows[i].slot);
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: %d*%d; size=%zd\n", out->NRigVet,
               out->NColVet, sizeof(Tom_Real));
      return -1;
    }
    if (CopySingleFloatMatStartFrom1(rows[i].slot, rows[i].mat, out->NRigVet, out->NColVet) != 0)
      return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- ProcessingData

ProcessingData::ProcessingData()
    : NitTot(0), It(nullptr), WCella(nullptr), HCella(nullptr), W(nullptr), H(nullptr),
      NVect(nullptr), ContErorreDc(nullptr), ContRemNoise(nullptr), ContCap(nullptr),
      FlagWindowing(nullptr), FlagDirectCorr(nullptr), spare(nullptr), Fc(nullptr),
      FcMedia(nullptr) {
  initPy();
}

ProcessingData::~ProcessingData() {
  for (PyObject **s : {&It, &WCella, &HCella, &W, &H, &NVect, &ContErorreDc, &ContRemNoise,
                       &ContCap, &FlagWindowing, &FlagDirectCorr, &spare, &Fc, &FcMedia})
    dropSlot(*s);
}

int ProcessingData::initFromOutVar(ProcData *pd) {
  int n = pd->NitTot;
  struct {
    PyObject **slot;
    int *col;
  } ints[] = {{&It, pd->It},
              {&WCella, pd->WCella},
              {&HCella, pd->HCella},
              {&W, pd->W},
              {&H, pd->H},
              {&NVect, pd->NVect},
              {&ContErorreDc, pd->ContErorreDc},
              {&ContRemNoise, pd->ContRemNoise},
              {&ContCap, pd->ContCap},
              {&FlagWindowing, pd->FlagWindowing},
              {&FlagDirectCorr, pd->FlagDirectCorr}};
  for (auto &c : ints) {
    if (n > 0 && !c.col) return -1;
    if (CopySingleVectorInt32(c.slot, c.col, n) != 0) return -1;
  }
  if ((n > 0 && (!pd->Fc || !pd->FcMedia)) || CopySingleVectorTomReal(&Fc, pd->Fc, n) != 0 ||
      CopySingleVectorTomReal(&FcMedia, pd->FcMedia, n) != 0)
    return -1;
  return 0;
}

void ProcessingData::assignFrom(const ProcessingData &src) {
  NitTot = src.NitTot;
  PyObject *ProcessingData::*slots[] = {
      &ProcessingData::It,           &ProcessingData::WCella,       &ProcessingData::HCella,
      &ProcessingData::W,            &ProcessingData::H,            &ProcessingData::NVect,
      &ProcessingData::ContErorreDc, &ProcessingData::ContRemNoise, &ProcessingData::ContCap,
      &ProcessingData::FlagWindowing, &ProcessingData::FlagDirectCorr, &ProcessingData::spare,
      &ProcessingData::Fc,           &ProcessingData::FcMedia};
  for (auto s : slots) {
    PyObject *value = src.*s;
    Py_XINCREF(value);  // before the release: src may be this object
    Py_XDECREF(this->*s);
    this->*s = value;
  }
}

// ---------------------------------------------------------------- records

void Deall_Inp(PIV_Input *inp) {
  for (const VecRef &r : kVecs) {
    free(inp->*(r.vec));
    inp->*(r.vec) = nullptr;
  }
  handmade_aligned_free(inp->rImgA);
  inp->rImgA = nullptr;
  handmade_aligned_free(inp->rImgB);
  inp->rImgB = nullptr;
}

void SetNomeFile(PIV_Input *inp, const char *text) {
  char *copy = text ? strdup(text) : nullptr;
  free(inp->NomeFile);
  inp->NomeFile = copy;
}

int CopyInpDeep(PIV_Input *dst, const PIV_Input *src) {
  if (dst == src) return 0;
  int *vecs[9] = {nullptr};
  char *name = nullptr;
  Tom_Real **imgA = nullptr, **imgB = nullptr;
  bool ok = true;
  for (int i = 0; i < 9; ++i) {
    const int *v = src->*(kVecs[i].vec);
    if (v && !(vecs[i] = copyInts(v, src->*(kVecs[i].dim)))) ok = false;
  }
  if (src->NomeFile && !(name = strdup(src->NomeFile))) ok = false;
  int H = src->FlagRad ? src->ImgHIn : src->ImgH;
  int W = src->FlagRad ? src->ImgWIn : src->ImgW;
  if (src->rImgA && !(imgA = copyImage(src->rImgA, H, W))) ok = false;
  if (src->rImgB && !(imgB = copyImage(src->rImgB, H, W))) ok = false;
  if (!ok) {
    for (int *v : vecs) free(v);
    free(name);
    handmade_aligned_free(imgA);
    handmade_aligned_free(imgB);
    return -1;
  }
  for (const VecRef &r : kVecs) free(dst->*(r.vec));
  free(dst->NomeFile);
  *dst = *src;
  for (int i = 0; i < 9; ++i) dst->*(kVecs[i].vec) = vecs[i];
  dst->NomeFile = name;
  dst->rImgA = imgA;
  dst->rImgB = imgB;
  return 0;
}

// ---------------------------------------------------------------- PIV

PIV::PIV() : pInp(&Inp) {
  setlocale(LC_NUMERIC, "C");
  memset(static_cast<void *>(&Inp), 0, sizeof(Inp));
  memset(static_cast<void *>(&OutVar), 0, sizeof(OutVar));
  InitOutVar(&OutVar);
}

PIV::~PIV() {
  // Release the images this object made, not a handle that was assigned.
  pInp->rImgA = ownImgA;
  pInp->rImgB = ownImgB;
  Deall_Inp(pInp);
  free(pInp->NomeFile);
  pInp->NomeFile = nullptr;
  FreeOutVar(&OutVar);
}

int PIV::DefaultValues() {
  PIV_Input *p = pInp;
  p->RisX = 1;
  p->RisY = 1;
  p->dt = 1000;
  p->FlagLog = 1;
  p->NIterazioni = 1;
  p->FlagBordo = 0;
  p->IntIniz = 1;
  p->FlagInt = 0;
  p->IntFin = 53;
  p->IntCorr = 1;
  p->IntVel = 53;
  p->FlagValid = 2;
  p->SemiDimValid = 1;
  p->PassoValid = 1;
  p->SogliaMed = 2.0f;
  p->ErroreMed = 0.5f;
  p->FlagAttivaValSN = 2;
  p->SogliaSN = 1.5f;
  p->SogliaFcl = 0.3f;
  p->FlagValidNog = 0;
  p->SogliaMedia = 0;
  p->SogliaNumVet = 0;
  p->SogliaNoise = 2.0f;
  p->SogliaStd = 3.0f;
  p->FlagCorrHart = 0;
  p->FlagSecMax = 1;
  p->FlagCorrezioneVel = 1;
  p->InfoSi = 1.0f;
  p->InfoNo = 0;
  p->FlagCalcVel = 0;
  p->FlagWindowing = 0;
  p->SemiDimCalcVel = 0;
  p->FlagDirectCorr = 1;
  p->FlagSommaProd = 1;
  p->flagAdaptive = 0;
  p->MaxC = 0.4f;
  p->MinC = 0.1f;
  p->LarMin = 1;
  p->LarMax = 16;
  p->ItAtt = -1000;
  p->FlagFilt = 0;
  p->CutOffH = 18.0f;
  p->CutOffW = 18.0f;
  p->VelCutH = -1.0f;
  p->VelCutW = -1.0f;
  p->FlagRemNoise = 0;
  p->PercFc = 0.01f;
  p->PercCap = -1.05f;
  SetNomeFile(p, nullptr);
  p->TipoImg = 3;
  p->Out = nullptr;
  p->fnVideoOut = VideoOut;
  p->fnLogOut = LogProveOut;
  p->DatiRad = nullptr;
  p->FlagRad = 0;
  p->ucImgA = p->ucImgB = nullptr;
  p->usImgA = p->usImgB = nullptr;
  return 0;
}

int PIV::readCfgProc(const char *path) {
  if (!path) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "No cfg file name given");
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  for (const VecRef &r : kVecs) {
    free(pInp->*(r.vec));
    pInp->*(r.vec) = nullptr;
    pInp->*(r.dim) = 0;
  }
  int rc = LeggiCfgPIVProc(path, pInp);
  if (rc != 0) {
    errReadingCfg(rc, path, pInp->TagProc);
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  return 0;
}

int PIV::PIV_Cfg(const char *path) {
  if (!path) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "No cfg file name given");
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
    return -2;
  }
  char msg[MAX_CHAR] = "";
  int rc = VEZO_Run(path, msg);
  if (rc < 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "%s", msg[0] ? msg : "Batch run failed");
    VizADI_Err(VIZADI_READ_CFG, -2, nullptr);
  }
  return rc;
}

int PIV::SetVect(PyObject *list) {
  if (!PyList_Check(list)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return -3;
  }
  Py_ssize_t n = PyList_Size(list);
  if (n < 2 || n > 4) {
    VizADI_Err(VIZADI_SET_VECT, 2, nullptr);
    return 2;
  }
  // [H, Hstep] -> W = H, Wstep = Hstep; [H, Hstep, W] -> Wstep = Hstep.
  const int from[4] = {0, 1, n >= 3 ? 2 : 0, n == 4 ? 3 : 1};
  const VecRef dst[4] = {kVecs[0], kVecs[1], kVecs[2], kVecs[3]};
  if (copyListInto(pInp, list, dst, from, 4) != 0) {
    VizADI_Err(VIZADI_SET_VECT, -2, nullptr);
    return -2;
  }
  return 0;
}

int PIV::SetWindowingVect(PyObject *list) {
  if (!PyList_Check(list)) {
    VizADI_Err(VIZADI_GENERAL, -3, nullptr);
    return -3;
  }
  if (PyList_Size(list) != 5) {
    VizADI_Err(VIZADI_SET_WINDOWING_VECT, 2, nullptr);
    return 2;
  }
  const int from[5] = {0, 1, 2, 3, 4};
  if (copyListInto(pInp, list, kVecs + 4, from, 5) != 0) {
    VizADI_Err(VIZADI_SET_WINDOWING_VECT, -2, nullptr);
    return -2;
  }
  return 0;
}

int PIV::SetImg(PyObject *list) {
  if (!PyList_Check(list)) {
    VizADI_Err(VIZADI_SET_IMG, 1, nullptr);
    return 1;
  }
  if (PyList_Size(list) != 2) {
    VizADI_Err(VIZADI_SET_IMG, 2, nullptr);
    return 2;
  }
  int H = pInp->ImgH, W = pInp->ImgW;
  if (takeImage(PyList_GetItem(list, 0), ownImgA, pInp->rImgA, &H, &W) != 0) {
    VizADI_Err(VIZADI_SET_IMG, -2, nullptr);
    return -2;
  }
  pInp->ImgH = ownHA = H;
  pInp->ImgW = ownWA = W;
  int H2 = H, W2 = W;
  if (takeImage(PyList_GetItem(list, 1), ownImgB, pInp->rImgB, &H2, &W2) != 0) {
    VizADI_Err(VIZADI_SET_IMG, -2, nullptr);
    return -2;
  }
  if (H2 != H || W2 != W) {
    // A run reads both images over one size: refuse a pair that differs.
    handmade_aligned_free(ownImgB);
    ownImgB = nullptr;
    pInp->rImgB = nullptr;
    ownHB = ownWB = 0;
    snprintf(BufWraTmp, sizeof(BufWraTmp), "The two images have different sizes: %d*%d and %d*%d",
             H, W, H2, W2);
    VizADI_Err(VIZADI_SET_IMG, -2, nullptr);
    return -2;
  }
  ownHB = H2;
  ownWB = W2;
  return 0;
}

// Copies one image into a block of this object and points the record's slot
// at it; the block it replaces is released, a foreign one only forgotten.
int PIV::takeImage(PyObject *array, Tom_Real **&own, Tom_Real **&slot, int *H, int *W) {
  Tom_Real **old = own;
  int rc = AllCopiaNumpyMatAlligned(array, &own, H, W);
  if (rc == 0) slot = own;
  else if (own != old && slot == old) slot = nullptr;  // the old block went with a memory failure
  return rc;
}

int PIV::assignInp(const PIV_Input *src) {
  if (src == pInp) return 0;
  Tom_Real **oldA = ownImgA, **oldB = ownImgB;
  if (CopyInpDeep(pInp, src) != 0) return -1;
  ownImgA = pInp->rImgA;
  ownImgB = pInp->rImgB;
  ownHA = ownHB = pInp->FlagRad ? pInp->ImgHIn : pInp->ImgH;
  ownWA = ownWB = pInp->FlagRad ? pInp->ImgWIn : pInp->ImgW;
  // After the copy: src may have referred to these very blocks.
  handmade_aligned_free(oldA);
  handmade_aligned_free(oldB);
  return 0;
}

PyObject *PIV::GetVect() { return vectorTuple(pInp, kVecs, 4); }

PyObject *PIV::GetWindowingVect() { return vectorTuple(pInp, kVecs + 4, 5); }

int PIV::PIV_Run(fptr_t callback) { return run(callback, true); }

int PIV::PIV_Run() { return run(nullptr, false); }

int PIV::run(fptr_t callback, bool withCallback) {
  int result;
  // ImgH and ImgW are plain attributes: a run must not read past the images
  // this object made (a handle given through rImgA/rImgB is the caller's).
  bool tooLarge = !pInp->FlagRad &&
                  ((pInp->rImgA == ownImgA && (pInp->ImgH > ownHA || pInp->ImgW > ownWA)) ||
                   (pInp->rImgB == ownImgB && (pInp->ImgH > ownHB || pInp->ImgW > ownWB)));
  if (!pInp->rImgA || !pInp->rImgB) {
    VizADI_Err(VIZADI_PIV_RUN, 2, nullptr);
    result = 2;
  } else if (tooLarge) {
    VizADI_Err(VIZADI_PIV_RUN, 1, nullptr, kPivErrImages);
    result = 1;
  } else {
    if (withCallback && callback) {
      PyOutGlobal = callback;
      pInp->Out = PyForwardOut;
    } else {
      pInp->Out = Out1;
    }
    gCallbackFailed = false;
    gRunThread = std::this_thread::get_id();
    gRunActive = true;
    int rc = Process(pInp, &OutVar);
    gRunActive = false;
    if (gCallbackFailed && PyErr_Occurred()) {
      // The callback raised: its own exception is what Python sees.
      setErrorSetVizADIErr(1);
      result = 1;
    } else if (rc == 0) {
      if (CopyVectors(&OutVar) != 0 || PD.initFromOutVar(&OutVar.DatiIt) != 0) {
        VizADI_Err(VIZADI_PIV_RUN, -1, nullptr);
        result = -1;
      } else {
        result = 0;
      }
    } else if (rc == -1000) {
      result = -1000;
    } else {
      VizADI_Err(VIZADI_PIV_RUN, 1, nullptr, rc);
      result = 1;
    }
    gCallbackFailed = false;
  }
  FreeOutVar(&OutVar);
  return result;
}
