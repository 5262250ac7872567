#include "PIVPy.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <unordered_map>

#include "ErrPy.h"
#include "UtilPy.h"
#include "foundation/GestErr.h"
#include "foundation/all_deall.h"
#include "foundation/numerics.h"
#include "piv/PivCfg.h"
#include "piv/ProcPiv.h"
#include "piv/Vezo.h"

namespace {

// The receiver installed by GetPyFunction, per calling thread, with the
// reference the module holds to its Python object (null for a C++ receiver).
// Under the interpreter lock. Entries of ended threads keep their receiver
// until the process ends or the thread id is reused.
struct Installed {
  PyFunOutPIV *receiver = nullptr;
  PyObject *held = nullptr;
};
std::unordered_map<std::thread::id, Installed> &installedReceivers() {
  static auto *table = new std::unordered_map<std::thread::id, Installed>;
  return *table;
}

// State of one run with a callback. A run installs it for its own thread
// (the thread that called PIV_Run, the only one whose reports reach Python)
// and restores the outer run's state when it ends, so a run started from a
// callback leaves the outer run's reports, failure and stop request intact.
struct RunState {
  PyFunOutPIV *receiver = nullptr;
  PyObject *held = nullptr;  // the run's own reference to the receiver object
  fptr_t forward = nullptr;
  bool failed = false;
  RunState *outer = nullptr;
};
thread_local RunState *tRun = nullptr;

int FunOut_helper(double t, int code, DataFromPIV *data) {
  RunState *run = tRun;
  if (!run || !run->receiver) return 0;
  try {
    int r = run->receiver->FunOut(t, code, data);
    if (PyErr_Occurred()) {
      run->failed = true;
      return 1;
    }
    return r;
  } catch (...) {
    // A raising or ill-typed Python FunOut: stop the run; its exception stays
    // pending and PIV_Run raises it once Process has returned.
    run->failed = true;
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_RuntimeError, "Error detected when calling 'PyFunOutPIV.FunOut'");
    return 1;
  }
}

// The core's progress slot when a Python callback is given. Worker-thread
// reports find no run state of their own (they could not take the
// interpreter lock) and are dropped.
int PyForwardOut(Tom_Real value, int code, void *state) {
  RunState *run = tRun;
  if (!run) return 0;
  if (run->failed) return 1;  // nothing more reaches Python; stop at the next report
  if (!PyGILState_Check() || !run->forward) return 0;
  return run->forward((double)value, code, static_cast<DataFromPIV *>(state));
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

// Image blocks of the façade and their reference counts (interpreter lock).
struct ImageBlock {
  int refs;
  int H, W;
};
std::unordered_map<Tom_Real **, ImageBlock> &imageBlocks() {
  static auto *table = new std::unordered_map<Tom_Real **, ImageBlock>;
  return *table;
}

Tom_Real **copyImage(Tom_Real **src, int H, int W) {
  if (H < 0 || W < 0) return nullptr;
  Tom_Real **dst = NewImageBlock(H, W);
  if (dst && H > 0 && W > 0) memcpy(dst[0], src[0], (size_t)H * (size_t)W * sizeof(Tom_Real));
  return dst;
}

// The image of a copied record: a block is shared, a foreign image copied.
Tom_Real **shareImage(Tom_Real **src, int H, int W) {
  if (ImageBlockSize(src, nullptr, nullptr)) {
    RetainImage(src);
    return src;
  }
  return copyImage(src, H, W);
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

bool PyCallbackFailed() { return tRun && tRun->failed; }

Tom_Real **NewImageBlock(int H, int W) {
  if (H < 0 || W < 0) return nullptr;
  Tom_Real **img = static_cast<Tom_Real **>(AmallocCore(0, (int)sizeof(Tom_Real), nullptr, 2, H, W));
  if (!img) return nullptr;
  try {
    imageBlocks()[img] = ImageBlock{1, H, W};
  } catch (...) {
    handmade_aligned_free(img);
    return nullptr;
  }
  return img;
}

bool ImageBlockSize(Tom_Real **img, int *H, int *W) {
  if (!img) return false;
  auto it = imageBlocks().find(img);
  if (it == imageBlocks().end()) return false;
  if (H) *H = it->second.H;
  if (W) *W = it->second.W;
  return true;
}

void RetainImage(Tom_Real **img) {
  if (!img) return;
  auto it = imageBlocks().find(img);
  if (it != imageBlocks().end()) ++it->second.refs;
}

void ReleaseImage(Tom_Real **img, bool freeForeign) {
  if (!img) return;
  auto it = imageBlocks().find(img);
  if (it == imageBlocks().end()) {
    if (freeForeign) handmade_aligned_free(img);
    return;
  }
  if (--it->second.refs > 0) return;
  imageBlocks().erase(it);
  handmade_aligned_free(img);
}

PyFunOutPIV::~PyFunOutPIV() {
  // A C++ receiver may go while installed; a Python one only once nothing
  // holds it any more.
  for (auto &entry : installedReceivers())
    if (entry.second.receiver == this) entry.second.receiver = nullptr;
  for (RunState *r = tRun; r; r = r->outer)
    if (r->receiver == this) r->receiver = nullptr;
}

fptr_t GetPyFunction(PyFunOutPIV *obj) { return GetPyFunction(obj, nullptr); }

fptr_t GetPyFunction(PyFunOutPIV *obj, PyObject *pyObj) {
  Installed &slot = installedReceivers()[std::this_thread::get_id()];
  Py_XINCREF(pyObj);
  PyObject *old = slot.held;
  slot.receiver = obj;
  slot.held = pyObj;
  Py_XDECREF(old);  // may destroy the previous receiver, after the switch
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
  ReleaseImage(inp->rImgA, true);
  inp->rImgA = nullptr;
  ReleaseImage(inp->rImgB, true);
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
  if (src->rImgA && !(imgA = shareImage(src->rImgA, H, W))) ok = false;
  if (src->rImgB && !(imgB = shareImage(src->rImgB, H, W))) ok = false;
  if (!ok) {
    for (int *v : vecs) free(v);
    free(name);
    ReleaseImage(imgA, false);
    ReleaseImage(imgB, false);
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
  if (running_) {
    // The reader resets the whole record, the run's own fields included.
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "A run of this PIV is in progress: its process cfg file can be read once it ends");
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
  // Both images are copied and checked before either replaces the record's,
  // so that a refused pair leaves the previous pair, and its size, in place.
  // The names are those of the README's quick start for the first and the
  // second image of the list.
  Tom_Real **img[2] = {nullptr, nullptr};
  int H[2] = {pInp->ImgH, pInp->ImgH}, W[2] = {pInp->ImgW, pInp->ImgW};
  for (int k = 0; k < 2; ++k) {
    if (takeImage(PyList_GetItem(list, k), k == 0 ? "img_a" : "img_b", &img[k], &H[k], &W[k]) !=
        0) {
      ReleaseImage(img[0], true);
      VizADI_Err(VIZADI_SET_IMG, -2, nullptr);
      return -2;
    }
  }
  if (H[1] != H[0] || W[1] != W[0]) {
    // A run reads both images over one size: refuse a pair that differs.
    ReleaseImage(img[0], true);
    ReleaseImage(img[1], true);
    snprintf(BufWraTmp, sizeof(BufWraTmp), "The two images have different sizes: %d*%d and %d*%d",
             H[0], W[0], H[1], W[1]);
    VizADI_Err(VIZADI_SET_IMG, -2, nullptr);
    return -2;
  }
  ReleaseImage(pInp->rImgA, true);
  ReleaseImage(pInp->rImgB, true);
  pInp->rImgA = img[0];
  pInp->rImgB = img[1];
  pInp->ImgH = H[0];
  pInp->ImgW = W[0];
  return 0;
}

// Copies one array into a new counted image block (*img), H x W. A NaN or an
// infinite pixel is refused with its position: one such pixel spreads
// through every correlation, deformation and filter that reads it, and the
// run would fail on the validation far from the cause. The check reads the
// copy, the engine's own reals. On a refusal *img stays null and the text
// is in BufWraTmp.
int PIV::takeImage(PyObject *array, const char *name, Tom_Real ***img, int *H, int *W) {
  Tom_Real **copy = nullptr;
  int rc = AllCopiaNumpyMatAlligned(array, &copy, H, W);
  if (rc != 0) return rc;
  // The copy is an AmallocArray block of H x W: make it a counted block.
  try {
    imageBlocks()[copy] = ImageBlock{1, *H, *W};
  } catch (...) {
    handmade_aligned_free(copy);
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Memory allocation");
    return -1;
  }
  long row = 0, col = 0;
  bool nan = false;
  if (PrimoNonFinito(copy, *H, *W, &row, &col, &nan)) {
    ReleaseImage(copy, true);
    TestoNonFinito(BufWraTmp, sizeof(BufWraTmp), name, row, col, nan);
    return -3;
  }
  *img = copy;
  return 0;
}

int PIV::assignInp(const PIV_Input *src) {
  if (src == pInp) return 0;
  Tom_Real **oldA = pInp->rImgA, **oldB = pInp->rImgB;
  if (CopyInpDeep(pInp, src) != 0) return -1;
  // After the copy: src may have referred to these very blocks.
  ReleaseImage(oldA, true);
  ReleaseImage(oldB, true);
  return 0;
}

PyObject *PIV::GetVect() { return vectorTuple(pInp, kVecs, 4); }

PyObject *PIV::GetWindowingVect() { return vectorTuple(pInp, kVecs + 4, 5); }

PIVRunRecord::PIVRunRecord(const PIV_Input &src) : rec(src) {
  for (const VecRef &r : kVecs) rec.*(r.vec) = nullptr;
  rec.NomeFile = nullptr;
  rec.rImgA = rec.rImgB = nullptr;
  for (const VecRef &r : kVecs) {
    const int *v = src.*(r.vec);
    if (v && !(rec.*(r.vec) = copyInts(v, src.*(r.dim)))) ok_ = false;
  }
  if (src.NomeFile && !(rec.NomeFile = strdup(src.NomeFile))) ok_ = false;
  RetainImage(src.rImgA);
  RetainImage(src.rImgB);
  rec.rImgA = src.rImgA;
  rec.rImgB = src.rImgB;
}

PIVRunRecord::~PIVRunRecord() {
  for (const VecRef &r : kVecs) free(rec.*(r.vec));
  free(rec.NomeFile);
  ReleaseImage(rec.rImgA, false);
  ReleaseImage(rec.rImgB, false);
}

PyFunOutPIV *CurrentPyReceiver(PyObject **held) {
  auto it = installedReceivers().find(std::this_thread::get_id());
  if (it == installedReceivers().end()) {
    if (held) *held = nullptr;
    return nullptr;
  }
  if (held) *held = it->second.held;
  return it->second.receiver;
}

int ProcessWithReceiver(PIV_Input *in, OutputVar *out, fptr_t forward, PyFunOutPIV *receiver,
                        PyObject *held, bool *callbackFailed) {
  RunState state;
  if (forward) {
    state.receiver = receiver;
    state.held = held;
    Py_XINCREF(state.held);  // the receiver outlives a GetPyFunction made by its own FunOut
    state.forward = forward;
    in->Out = PyForwardOut;
  } else {
    in->Out = Out1;
  }
  state.outer = tRun;
  tRun = &state;
  int rc = Process(in, out);
  tRun = state.outer;
  Py_XDECREF(state.held);
  if (callbackFailed) *callbackFailed = state.failed;
  return rc;
}

int PIV::PIV_Run(fptr_t callback) { return run(callback, true); }

int PIV::PIV_Run() { return run(nullptr, false); }

namespace {

// True when an image block is smaller than the H x W a run would read.
bool imageTooSmall(Tom_Real **img, int H, int W) {
  int h, w;
  return ImageBlockSize(img, &h, &w) && (H > h || W > w);
}

}  // namespace

int PIV::run(fptr_t callback, bool withCallback) {
  if (running_) {
    // A second run would share the result slots and the working record.
    VizADI_Err(VIZADI_PIV_RUN, 3, nullptr);
    return 3;
  }
  running_ = true;
  int result = runChecked(callback, withCallback);
  running_ = false;
  return result;
}

int PIV::runChecked(fptr_t callback, bool withCallback) {
  int result;
  // ImgH and ImgW are plain attributes: a run must not read past its images
  // (every image reachable from Python is a block that knows its size).
  const int H = pInp->FlagRad ? pInp->ImgHIn : pInp->ImgH;
  const int W = pInp->FlagRad ? pInp->ImgWIn : pInp->ImgW;
  if (!pInp->rImgA || !pInp->rImgB) {
    VizADI_Err(VIZADI_PIV_RUN, 2, nullptr);
    result = 2;
  } else if (imageTooSmall(pInp->rImgA, H, W) || imageTooSmall(pInp->rImgB, H, W)) {
    VizADI_Err(VIZADI_PIV_RUN, 1, nullptr, kPivErrImages);
    result = 1;
  } else {
    PIVRunRecord runRec(*pInp);
    if (!runRec.ok()) {
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Copy of the run parameters");
      VizADI_Err(VIZADI_PIV_RUN, -1, nullptr);
      FreeOutVar(&OutVar);
      return -1;
    }
    PIV_Input *in = &runRec.rec;
    PyFunOutPIV *receiver = nullptr;
    PyObject *held = nullptr;
    if (withCallback && callback) receiver = CurrentPyReceiver(&held);
    bool failed = false;
    int rc = ProcessWithReceiver(in, &OutVar, withCallback ? callback : nullptr, receiver, held,
                                 &failed);
    if (failed && PyErr_Occurred()) {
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
      VizADI_Err(VIZADI_PIV_RUN, 1, nullptr, rc, &OutVar);
      result = 1;
    }
  }
  FreeOutVar(&OutVar);
  return result;
}
