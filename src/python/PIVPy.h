// PIV façade of the Python module: the result holders PIV_Output and
// ProcessingData, the PIV class that runs the engine on one image pair, and
// the progress-callback bridge (PyFunOutPIV, GetPyFunction).
//
// Ownership: result slots own one reference each (UtilPy.h). A PIV owns the
// nine schedule vectors (malloc) of its embedded record and its name text
// (malloc); the core result is emptied at the end of every PIV_Run.
// Images made by the façade are counted blocks (see "image blocks" below):
// every record that points at one holds one reference, and so does every
// Python handle of it, so an image lives as long as anything can reach it.
//
// Threads: every operation runs with the interpreter lock held, a whole
// PIV_Run included. Progress reports from threads other than the one that
// called PIV_Run are dropped (they could not take the interpreter lock).
// The callback state (receiver, failure, stop) belongs to the run and the
// receiver chosen by GetPyFunction to the calling thread: runs in several
// Python threads never see each other's reports, errors or stop requests.
#pragma once

#include <Python.h>

#include "piv/Piv.h"

// Python-side progress function type.
typedef int (*fptr_t)(double t, int code, DataFromPIV *data);

class PIV_Output {
 public:
  PyObject *u, *v, *sn, *FCl, *Info, *x, *y;
  PyObject *spare;  // slot without an attribute; nothing fills it
  PyObject *w, *z;
  int flagStereo;

  PIV_Output();
  ~PIV_Output();
  PIV_Output(const PIV_Output &) = delete;
  PIV_Output &operator=(const PIV_Output &) = delete;
  // Float32 copies of the 1-based result matrices (w, z too when flagStereo
  // and the result has them). -1 at the first failure with the text in BufWraTmp.
  int CopyVectors(OutputVar *out);
};

class ProcessingData {
 public:
  int NitTot;
  PyObject *It, *WCella, *HCella, *W, *H, *NVect, *ContErorreDc, *ContRemNoise, *ContCap,
      *FlagWindowing, *FlagDirectCorr;
  PyObject *spare;  // slot without an attribute; nothing fills it
  PyObject *Fc, *FcMedia;

  ProcessingData();
  ~ProcessingData();
  ProcessingData(const ProcessingData &) = delete;
  ProcessingData &operator=(const ProcessingData &) = delete;
  // Copies of the columns of pd (one entry per row). -1 at the first failure.
  int initFromOutVar(ProcData *pd);
  // Copies NitTot and every slot of src (taking references); self-safe.
  void assignFrom(const ProcessingData &src);
};

class PIV : public PIV_Output {
 public:
  PIV_Input Inp;
  PIV_Input *pInp;  // every method and the core reach the parameters through it
  ProcessingData PD;
  OutputVar OutVar;

  PIV();
  ~PIV();
  int DefaultValues();
  int readCfgProc(const char *path);
  int PIV_Cfg(const char *path);
  int SetVect(PyObject *list);
  int SetWindowingVect(PyObject *list);
  int SetImg(PyObject *list);
  PyObject *GetVect();
  PyObject *GetWindowingVect();
  int PIV_Run(fptr_t callback);
  int PIV_Run();

  // Inp assignment: deep copy of src (vectors, name; images shared by
  // reference, see CopyInpDeep); self-safe. -1 when memory ran out.
  int assignInp(const PIV_Input *src);
  // True while PIV_Run of this object is in progress (a callback is running).
  bool running() const { return running_; }

 private:
  int run(fptr_t callback, bool withCallback);
  int runChecked(fptr_t callback, bool withCallback);
  int takeImage(PyObject *array, const char *name, Tom_Real ***img, int *H, int *W);

 protected:
  bool running_ = false;  // a run of this PIV (or of the stereo façade over it) is under way
};

// The record a run works on: the caller's parameters with its own copies of
// the nine schedule vectors and the name, and its own references to the two
// images, so that nothing a callback does to the façade (new vectors, another
// record assigned, images replaced) frees memory the run reads.
class PIVRunRecord {
 public:
  PIV_Input rec;
  explicit PIVRunRecord(const PIV_Input &src);
  ~PIVRunRecord();
  PIVRunRecord(const PIVRunRecord &) = delete;
  PIVRunRecord &operator=(const PIVRunRecord &) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

// Abstract progress receiver; Python subclasses override FunOut.
class PyFunOutPIV {
 public:
  virtual int FunOut(double t, int code, DataFromPIV *data) = 0;
  virtual ~PyFunOutPIV();
};

// Makes obj the receiver of the reports of every later run started from the
// calling thread and returns the forwarding function (the same for every
// call). With pyObj (the receiver's Python object) the module holds a
// reference to it until the thread installs another receiver; a run holds its
// own reference for its whole duration.
fptr_t GetPyFunction(PyFunOutPIV *obj);
fptr_t GetPyFunction(PyFunOutPIV *obj, PyObject *pyObj);

// Image blocks: images made by the façade (SetImg, record copies), H x W
// reals in one AmallocArray block, counted. All under the interpreter lock.
// New block with one reference (the caller's); null when memory ran out.
Tom_Real **NewImageBlock(int H, int W);
// True when img is a live block of the façade; H, W receive its extents.
bool ImageBlockSize(Tom_Real **img, int *H, int *W);
// One more reference to a block (nothing for null or a foreign image).
void RetainImage(Tom_Real **img);
// Drops one reference; the last one frees the block. A foreign image (not a
// block of the façade: made by a C++ caller) is freed with
// handmade_aligned_free when freeForeign is set, else left alone.
void ReleaseImage(Tom_Real **img, bool freeForeign);

// Release of the nine vectors and the two images of a record (the order of
// the façade's destructor); the lengths keep their values. Images go through
// ReleaseImage(img, true).
void Deall_Inp(PIV_Input *inp);
// Copy of a record into dst: vectors and name copied, dst's vectors and name
// released first. Images that are blocks of the façade are shared (one more
// reference each); a foreign image is copied into a new block over the
// record's image size. dst's previous images are not released (the caller
// holds them). Self-assignment does nothing. -1 when memory ran out (dst
// unchanged).
int CopyInpDeep(PIV_Input *dst, const PIV_Input *src);

// Name text of a record: malloc'ed copy (null for none), the old one freed.
void SetNomeFile(PIV_Input *inp, const char *text);

// The calibration message hook toPython and its callback slot live with the
// calibration worker.
#include "CalibWorker.h"

// The receiver GetPyFunction installed for the calling thread (null when
// none); *held receives its Python object (borrowed, may be null).
PyFunOutPIV *CurrentPyReceiver(PyObject **held);
// Process(in, out) for a façade: with forward, the reports the core makes on
// the calling thread go through forward to receiver (the run holds its own
// reference to held meanwhile); reports of other threads are dropped.
// Without forward the run is silent. in->Out is set here. *callbackFailed
// tells that a raising FunOut stopped the run (its exception is pending).
int ProcessWithReceiver(PIV_Input *in, OutputVar *out, fptr_t forward, PyFunOutPIV *receiver,
                        PyObject *held, bool *callbackFailed);

// Reports of the calling thread's current run that reached Python and failed
// (a raising FunOut): the run was stopped and the exception is pending.
bool PyCallbackFailed();
