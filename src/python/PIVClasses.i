// Classes of the PIV interface as Python sees them.

// ------------------------------------------------------------ DataFromPIV
struct DataFromPIV {
  double a;
  int b;
  int (*Out)(double, int, void *);
};

// ------------------------------------------------------------ PIV_Input
%{
#define VELIX_INTVEC_ACCESSORS(name)                                              \
  static VelixIntVec PIV_Input_##name##_get(PIV_Input *self) {                   \
    VelixIntVec v = {self->name, self->Dim##name};                               \
    return v;                                                                     \
  }                                                                               \
  static void PIV_Input_##name##_set(PIV_Input *self, VelixIntVec v) {           \
    if (!self) {                                                                  \
      free(v.data);                                                               \
      return;                                                                     \
    }                                                                             \
    free(self->name);                                                             \
    self->name = v.data;                                                          \
    self->Dim##name = v.n;                                                        \
  }
VELIX_INTVEC_ACCESSORS(HCellaVec)
VELIX_INTVEC_ACCESSORS(WCellaVec)
VELIX_INTVEC_ACCESSORS(HOverlapVec)
VELIX_INTVEC_ACCESSORS(WOverlapVec)
VELIX_INTVEC_ACCESSORS(MaxDispInCCVec)
VELIX_INTVEC_ACCESSORS(FlagCalcVelVec)
VELIX_INTVEC_ACCESSORS(FlagWindowingVec)
VELIX_INTVEC_ACCESSORS(SemiDimCalcVelVec)
VELIX_INTVEC_ACCESSORS(FlagDirectCorrVec)

// Image handles: a Python handle holds one reference to the image block it
// names, so the image outlives the record it came from; a record given a
// handle takes a reference of its own.
static VelixImage PIV_Input_rImgA_get(PIV_Input *self) { return VelixImage{self->rImgA}; }
static VelixImage PIV_Input_rImgB_get(PIV_Input *self) { return VelixImage{self->rImgB}; }
static void velixSetImage(Tom_Real **&slot, Tom_Real **img) {
  RetainImage(img);
  ReleaseImage(slot, false);
  slot = img;
}
static void PIV_Input_rImgA_set(PIV_Input *self, VelixImage img) {
  if (self) velixSetImage(self->rImgA, img.img);
}
static void PIV_Input_rImgB_set(PIV_Input *self, VelixImage img) {
  if (self) velixSetImage(self->rImgB, img.img);
}

static char *PIV_Input_NomeFile_get(PIV_Input *self) { return self->NomeFile; }
static void PIV_Input_NomeFile_set(PIV_Input *self, char *text) {
  if (self) SetNomeFile(self, text);
}

// A record made from Python owns the vectors and the name its setters copied.
static void velixDeletePIV_Input(PIV_Input *p) {
  if (!p) return;
  free(p->HCellaVec);
  free(p->WCellaVec);
  free(p->HOverlapVec);
  free(p->WOverlapVec);
  free(p->MaxDispInCCVec);
  free(p->FlagCalcVelVec);
  free(p->FlagWindowingVec);
  free(p->SemiDimCalcVelVec);
  free(p->FlagDirectCorrVec);
  free(p->NomeFile);
  ReleaseImage(p->rImgA, false);
  ReleaseImage(p->rImgB, false);
  delete p;
}
%}

struct PIV_Input {
  Tom_Real RisX;
  Tom_Real RisY;
  Tom_Real dt;
  int ImgH;
  int ImgW;
  long FlagLog;
  %extend {
    VelixIntVec HCellaVec;
    VelixIntVec WCellaVec;
    VelixIntVec HOverlapVec;
    VelixIntVec WOverlapVec;
    VelixIntVec MaxDispInCCVec;
    VelixIntVec FlagCalcVelVec;
    VelixIntVec FlagWindowingVec;
    VelixIntVec SemiDimCalcVelVec;
    VelixIntVec FlagDirectCorrVec;
  }
  int NIterazioni;
  int FlagBordo;
  int IntIniz;
  int FlagInt;
  int IntFin;
  int IntCorr;
  int IntVel;
  int FlagValid;
  int SemiDimValid;
  Tom_Real SogliaMed;
  Tom_Real ErroreMed;
  int FlagAttivaValSN;
  Tom_Real SogliaSN;
  Tom_Real SogliaFcl;
  int FlagValidNog;
  Tom_Real SogliaMedia;
  Tom_Real SogliaNumVet;
  Tom_Real SogliaNoise;
  Tom_Real SogliaStd;
  int FlagCorrHart;
  int FlagSecMax;
  int FlagCorrezioneVel;
  Tom_Real InfoSi;
  Tom_Real InfoNo;
  int FlagCalcVel;
  int FlagWindowing;
  int SemiDimCalcVel;
  int FlagDirectCorr;
  int FlagSommaProd;
  int flagAdaptive;
  Tom_Real MaxC;
  Tom_Real MinC;
  int LarMin;
  int LarMax;
  int ItAtt;
  int FlagFilt;
  Tom_Real CutOffH;
  Tom_Real CutOffW;
  Tom_Real VelCutH;
  Tom_Real VelCutW;
  int FlagRemNoise;
  Tom_Real PercCap;
  Tom_Real PercFc;
  int numInitIt;
  %extend {
    char *NomeFile;
  }
  int FlagNumThreads;
  int (*Out)(Tom_Real, int, void *);
  int FlagRad;
  %extend {
    VelixImage rImgA;
    VelixImage rImgB;
  }
  %extend {
    ~PIV_Input() { velixDeletePIV_Input($self); }
  }
};

// ------------------------------------------------------------ result holders
%apply PyObject *VelixHeld {
  PyObject *u, PyObject *v, PyObject *sn, PyObject *FCl, PyObject *Info, PyObject *x,
  PyObject *y, PyObject *w, PyObject *z,
  PyObject *It, PyObject *WCella, PyObject *HCella, PyObject *W, PyObject *H, PyObject *NVect,
  PyObject *ContErorreDc, PyObject *ContRemNoise, PyObject *ContCap, PyObject *FlagWindowing,
  PyObject *FlagDirectCorr, PyObject *Fc, PyObject *FcMedia
};
// arg1 is the holder: a None holder converts the value and stores nothing.
%typemap(memberin) PyObject *VelixHeld {
  if (arg1) {
    Py_XINCREF($input);
    Py_XDECREF($1);
    $1 = $input;
  }
}
%apply PyObject *VelixHeld {
  PyObject *u, PyObject *v, PyObject *sn, PyObject *FCl, PyObject *Info, PyObject *x,
  PyObject *y, PyObject *w, PyObject *z,
  PyObject *It, PyObject *WCella, PyObject *HCella, PyObject *W, PyObject *H, PyObject *NVect,
  PyObject *ContErorreDc, PyObject *ContRemNoise, PyObject *ContCap, PyObject *FlagWindowing,
  PyObject *FlagDirectCorr, PyObject *Fc, PyObject *FcMedia
};

class PIV_Output {
 public:
  PyObject *u, *v, *sn, *FCl, *Info, *x, *y;
  PyObject *w, *z;
  int flagStereo;
  PIV_Output();
  ~PIV_Output();
};

class ProcessingData {
 public:
  int NitTot;
  PyObject *It, *WCella, *HCella, *W, *H, *NVect, *ContErorreDc, *ContRemNoise, *ContCap,
      *FlagWindowing, *FlagDirectCorr;
  PyObject *Fc, *FcMedia;
  ProcessingData();
  ~ProcessingData();
};

// ------------------------------------------------------------ PIV
%{
static PIV_Input *PIV_Inp_get(PIV *self) { return self->pInp; }
static void PIV_Inp_set(PIV *self, PIV_Input *src) {
  if (self && self->assignInp(src) != 0)
    PyErr_SetString(PyExc_MemoryError, "Memory allocation");
}
static ProcessingData *PIV_PD_get(PIV *self) { return &self->PD; }
static void PIV_PD_set(PIV *self, ProcessingData *src) {
  if (self) self->PD.assignFrom(*src);
}
%}

// A record member handed to Python keeps its PIV alive: the proxy holds a
// reference to the PIV it was read from.
%typemap(ret) PIV_Input *Inp, ProcessingData *PD %{
  if ($result && velixKeepOwner($result, swig_obj[0]) != 0) SWIG_fail;
%}

class PIV : public PIV_Output {
 public:
  %extend {
    PIV_Input Inp;
    ProcessingData PD;
  }
  PIV();
  ~PIV();
  int DefaultValues();
  int readCfgProc(char *path);
  int PIV_Cfg(char *path);
  int SetVect(PyObject *list);
  int SetWindowingVect(PyObject *list);
  int SetImg(PyObject *list);
  PyObject *GetVect();
  PyObject *GetWindowingVect();
  int PIV_Run(fptr_t callback);
  int PIV_Run();
};

// ------------------------------------------------------------ callbacks
%feature("director") PyFunOutPIV;
class PyFunOutPIV {
 public:
  virtual int FunOut(double t, int code, DataFromPIV *data) = 0;
  virtual ~PyFunOutPIV();
};

%{
// The receiver installed by GetPyFunction stays alive while it is installed:
// the module holds a reference to its Python object until the calling thread
// installs another one.
static fptr_t velixGetPyFunction(PyFunOutPIV *obj) {
  PyObject *self = NULL;
  if (Swig::Director *d = dynamic_cast<Swig::Director *>(obj)) self = d->swig_get_self();
  return GetPyFunction(obj, self);
}
%}
%rename(GetPyFunction) velixGetPyFunction;
fptr_t velixGetPyFunction(PyFunOutPIV *obj);
