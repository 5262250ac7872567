// Stereo façades of the Python module: StereoBase (common zone, calibration
// and laser-plane constants of two cameras), Stereo (three-component PIV on
// raw image pairs through the PIV engine), StereoDisp (laser-plane
// self-calibration by averaged correlation) and DatiProcVect (NumPy views of
// the stereo records).
//
// Ownership
//   StereoBase owns its stereo record (a counted aligned block, so that a
//   view of its per-camera values keeps it alive after the façade is gone),
//   every buffer the record points to (released by the destructor, also for
//   a StereoBase made on its own) and every view of `vect`. StereoDisp owns
//   the maps of its DispAvgCorr; a view of a map holds the map's block.
//   Stereo owns its two raw image buffers (image blocks of the PIV façade,
//   PIVPy.h) and a strong reference to the progress receiver given to
//   initAlloc.
//
// Sizes: every method that works on buffers re-checks the record's counters
// against the sizes recorded when the buffers were made (attribute writes in
// between are refused with kind -1014, never read or written past an end).
//
// Threads: every method runs on the calling Python thread with the
// interpreter lock held. deWarpAndCalcCC and calcDisparity run their core
// work on one joined worker thread (inline when no thread can be started);
// the worker makes no interpreter call. Progress reports of a stereo run
// reach Python only from the thread that called run.
#pragma once

#include <Python.h>

#include "PIVPy.h"
#include "stereo/datiproc.h"

class DatiProcVect {
 public:
  PyObject *h, *w, *Xinf, *Yinf, *Xsup, *Ysup, *PianoLaser;
  PyObject *teta, *dOrt, *dPar, *dParOld, *widthPar, *maxCC, *x, *y, *z, *info, *tanCsi, *CC;
  void *init4DArrayRot;  // untyped slot kept for Python; nothing reads it
  PyObject *CCrot;

  DatiProcVect();
  ~DatiProcVect();
  DatiProcVect(const DatiProcVect &) = delete;
  DatiProcVect &operator=(const DatiProcVect &) = delete;
  // Views of the per-camera values and the plane of record; block is the
  // counted block that holds record (each view takes a hold on it).
  // 0, or -1 with the builder's text in BufWraTmp (views made stay).
  int copyVecs(datiproc *record, void *block);
  // Views of the maps of record (allocated). 0, or -1 as above.
  int copyDispAvgCorrVecs(DispAvgCorr *record);
  // Drops the views of the maps (they read None afterwards).
  void dropDispAvgCorrVecs();
  // Copies every slot of src (new references), self-safe.
  void assignFrom(const DatiProcVect &src);
};

class StereoBase {
 public:
  SPIVinput RAZOIn;
  datiproc *pDataProc;  // counted block, never null after a successful construction
  SPIVinput *pRAZOIn;
  DatiProcVect vect;
  int flagWorking;

  StereoBase();
  ~StereoBase();
  StereoBase(const StereoBase &) = delete;
  StereoBase &operator=(const StereoBase &) = delete;

  int evalCommonZone();
  int readCalConst();
  int setCalConst(int flagCal, int n, PyObject *constants);
  int readPlaneConst();

  // Exposed members of src copied into the record (buffers, table, mapping
  // function and sizes stay this object's).
  void assignDataProc(const datiproc &src);

 protected:
  // True when the record holds both cameras' constants and a mapping
  // function; otherwise reports kind -1014 naming what (method) needs them.
  bool haveConstants(const char *method);
  // True (and a -1014 refusal reported) while a run or worker step of this
  // object is under way (a progress callback calling back into it) or when
  // the object has no record.
  bool busy(const char *method);
  bool busy_ = false;
  const bool *pivRunning_ = nullptr;  // a Stereo's PIV part: its PIV_Run is under way
  int costWidth_;  // doubles per camera row of cost (0 when no table)
};

class Stereo : public StereoBase, public PIV {
 public:
  ProcessingData PD0, PD1;
  OutputVar Out0, Out1;

  Stereo();
  ~Stereo();
  int readCfg(const char *path);
  int readAllCfgs(const char *path);
  int initAlloc(fptr_t callback);
  int run(PyObject *images);

 private:
  int runChecked(PyObject *images);
  bool allocated_ = false;
  int rawH_ = 0, rawW_ = 0, radH_ = 0, radW_ = 0;
  Tom_Real **bufA_ = nullptr, **bufB_ = nullptr;  // the buffers made by initAlloc
  fptr_t forward_ = nullptr;
  PyFunOutPIV *receiver_ = nullptr;
  PyObject *held_ = nullptr;  // strong reference to the receiver's Python object
};

class StereoDisp : public StereoBase {
 public:
  DispAvgCorr dispAvCo;
  DispAvgCorr *pDispAvCo;

  StereoDisp();
  ~StereoDisp();
  int readCfg(const char *path);
  int readAllCfgs(const char *path);
  int initAllocDisp();
  int evaldXdY();
  int deWarpAndCalcCC(PyObject *images);
  int calcDisparity();
  int allocImgs();

  // Worker bodies (no interpreter call): 0, or a failure code with its text
  // in detail (MAX_CHAR bytes) and its error type in *type.
  int deWarpAndCalcCCInternal(char *detail, int *type);
  int calcDisparityInternal(char *detail, int *type);

 private:
  // -1014 refusal unless initAllocDisp succeeded and the record still has
  // the sizes it had then.
  bool ready(const char *method);
  bool allocated_ = false;
  bool mapsReady_ = false;  // evaldXdY ran since the last initAllocDisp
  int H_ = 0, W_ = 0, HC_ = 0, WC_ = 0, NE_ = 0, imgProc_ = 0;
  int rawH_ = 0, rawW_ = 0, radH_ = 0, radW_ = 0;
  PyObject *imgs_[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};  // checked exposures of the
                                                                    // call under way (borrowed)
};
