// Stereo classes as Python sees them: StereoBase, Stereo (also a PIV: the
// PIV and PIV_Output functions take a Stereo and act on its PIV part),
// StereoDisp and the views of the stereo records (DatiProcVect). The rules of
// the record classes hold: views hold their memory, an embedded record or
// holder read from a façade keeps the façade alive, held slots read None when
// empty.

%{
#include "StereoPy.h"

static SPIVinput *StereoBase_RAZOIn_get(StereoBase *self) { return self->pRAZOIn; }
static void StereoBase_RAZOIn_set(StereoBase *self, SPIVinput *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'StereoBase_RAZOIn_set', argument 2 of type 'SPIVinput *'");
    return;
  }
  if (self && src != self->pRAZOIn) *self->pRAZOIn = *src;  // every member is exposed
}
static datiproc *StereoBase_dataProc_get(StereoBase *self) { return self->pDataProc; }
static void StereoBase_dataProc_set(StereoBase *self, datiproc *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'StereoBase_dataProc_set', argument 2 of type 'datiproc *'");
    return;
  }
  if (self) self->assignDataProc(*src);
}
static DatiProcVect *StereoBase_vect_get(StereoBase *self) { return &self->vect; }
static void StereoBase_vect_set(StereoBase *self, DatiProcVect *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'StereoBase_vect_set', argument 2 of type 'DatiProcVect *'");
    return;
  }
  if (self) self->vect.assignFrom(*src);
}
static ProcessingData *Stereo_PD0_get(Stereo *self) { return &self->PD0; }
static void Stereo_PD0_set(Stereo *self, ProcessingData *src) {
  if (self && src) self->PD0.assignFrom(*src);
}
static ProcessingData *Stereo_PD1_get(Stereo *self) { return &self->PD1; }
static void Stereo_PD1_set(Stereo *self, ProcessingData *src) {
  if (self && src) self->PD1.assignFrom(*src);
}
static DispAvgCorr *StereoDisp_dispAvCo_get(StereoDisp *self) { return self->pDispAvCo; }
// The parameters only: maps and the grid they were made for stay the owner's.
static void StereoDisp_dispAvCo_set(StereoDisp *self, DispAvgCorr *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'StereoDisp_dispAvCo_set', argument 2 of type 'DispAvgCorr *'");
    return;
  }
  if (!self || src == self->pDispAvCo) return;
  DispAvgCorr *d = self->pDispAvCo;
  d->HCella = src->HCella;
  d->WCella = src->WCella;
  d->HGrid = src->HGrid;
  d->WGrid = src->WGrid;
  d->H = src->H;
  d->W = src->W;
  d->ic = src->ic;
  d->jc = src->jc;
  d->NImg = src->NImg;
  d->nIterMaxValid = src->nIterMaxValid;
  d->numStd = src->numStd;
  d->dOrtMean = src->dOrtMean;
  d->dParMean = src->dParMean;
  d->percOutlier = src->percOutlier;
  d->DeltaZ = src->DeltaZ;
  d->ta0Mean = src->ta0Mean;
  d->ta1Mean = src->ta1Mean;
  d->RisxRadd = src->RisxRadd;
  d->RaggioFiltro = src->RaggioFiltro;
  d->SogliaCor = src->SogliaCor;
  d->N_NormEpi = src->N_NormEpi;
  d->minStdDOrt = src->minStdDOrt;
  d->minStdDPar = src->minStdDPar;
  d->minStdMaxCC = src->minStdMaxCC;
}
%}

VELIX_RECORD_SELF(StereoBase)
VELIX_RECORD_SELF(Stereo)
VELIX_RECORD_SELF(StereoDisp)
VELIX_RECORD_SELF(DatiProcVect)

// The records and holders handed out keep their façade alive.
%typemap(ret) SPIVinput *RAZOIn, datiproc *dataProc, DatiProcVect *vect,
    ProcessingData *PD0, ProcessingData *PD1, DispAvgCorr *dispAvCo %{
  if ($result && velixKeepOwner($result, swig_obj[0]) != 0) SWIG_fail;
%}

// Views: held array objects (a reference of their own, None when empty);
// assigning to one that shows the record copies into the record.
%apply PyObject *VelixHeld {
  PyObject *h, PyObject *Xinf, PyObject *Yinf, PyObject *Xsup, PyObject *Ysup,
  PyObject *PianoLaser, PyObject *teta, PyObject *dOrt, PyObject *dPar, PyObject *dParOld,
  PyObject *widthPar, PyObject *maxCC, PyObject *info, PyObject *tanCsi, PyObject *CC,
  PyObject *CCrot };
%typemap(memberin) PyObject *h, PyObject *w, PyObject *x, PyObject *y, PyObject *z,
    PyObject *Xinf, PyObject *Yinf, PyObject *Xsup, PyObject *Ysup, PyObject *PianoLaser,
    PyObject *teta, PyObject *dOrt, PyObject *dPar, PyObject *dParOld, PyObject *widthPar,
    PyObject *maxCC, PyObject *info, PyObject *tanCsi, PyObject *CC, PyObject *CCrot {
  if (arg1 && assignViewSlot(&$1, $input, "$symname") != 0) SWIG_fail;
}

// A constructor that reported a failure leaves no half-made object behind.
%exception StereoBase::StereoBase {
  $action
  if (velixWrapperFailed()) {
    delete result;
    SWIG_fail;
  }
}
%exception Stereo::Stereo {
  $action
  if (velixWrapperFailed()) {
    delete result;
    SWIG_fail;
  }
}
%exception StereoDisp::StereoDisp {
  $action
  if (velixWrapperFailed()) {
    delete result;
    SWIG_fail;
  }
}

// ------------------------------------------------------------ DatiProcVect
class DatiProcVect {
 public:
  PyObject *h;
  PyObject *w;
  PyObject *Xinf;
  PyObject *Yinf;
  PyObject *Xsup;
  PyObject *Ysup;
  PyObject *PianoLaser;
  PyObject *teta;
  PyObject *dOrt;
  PyObject *dPar;
  PyObject *dParOld;
  PyObject *widthPar;
  PyObject *maxCC;
  PyObject *x;
  PyObject *y;
  PyObject *z;
  PyObject *info;
  PyObject *tanCsi;
  PyObject *CC;
  void *init4DArrayRot;
  PyObject *CCrot;
  DatiProcVect();
  ~DatiProcVect();
};

// ------------------------------------------------------------ StereoBase
class StereoBase {
 public:
  %extend {
    SPIVinput RAZOIn;
    datiproc dataProc;
    DatiProcVect vect;
  }
  int flagWorking;
  StereoBase();
  ~StereoBase();
  int evalCommonZone();
  int readCalConst();
  int setCalConst(int flagCal, int n, PyObject *constants);
  int readPlaneConst();
};

// ------------------------------------------------------------ Stereo
class Stereo : public StereoBase, public PIV {
 public:
  %extend {
    ProcessingData PD0;
    ProcessingData PD1;
  }
  Stereo();
  ~Stereo();
  int readAllCfgs(const char *cfgName);
  int initAlloc(fptr_t callback);
  int run(PyObject *images);
};

// ------------------------------------------------------------ StereoDisp
class StereoDisp : public StereoBase {
 public:
  %extend {
    DispAvgCorr dispAvCo;
  }
  StereoDisp();
  ~StereoDisp();
  int readAllCfgs(const char *cfgName);
  int readCfg(const char *cfgName);
  int initAllocDisp();
  int deWarpAndCalcCC(PyObject *images);
  int calcDisparity();
  int evaldXdY();
};
