// Records of the calibration, stereo and pre-processing cores as Python
// sees them (the exposed members only, in record order), and the
// anisotropic-diffusion façade AniDif.

%{
#include <type_traits>
#include <unordered_set>

#include "calibration/Calib.h"
#include "stereo/datiproc.h"
#include "preproc/imgPreProc.h"
#include "AniDifPy.h"

// Python works on these records by plain copies and zero fills.
static_assert(std::is_trivially_copyable<Calib>::value, "Calib is copied by bytes");
static_assert(std::is_trivially_copyable<SPIVinput>::value, "SPIVinput is copied by bytes");
static_assert(std::is_trivially_copyable<DispAvgCorr>::value, "DispAvgCorr is copied by bytes");
static_assert(std::is_trivially_copyable<datiproc>::value, "datiproc is copied by bytes");
static_assert(std::is_trivially_copyable<AniDiff>::value, "AniDiff is copied by bytes");

// Type text of argument 1 of an accessor, from its name (class prefix).
static const char *velixSelfTypeText(const char *symname) {
  static const char *const kClasses[][2] = {
      {"Calib_", "Calib *"},         {"_Punto_", "_Punto *"},   {"SPIVinput_", "SPIVinput *"},
      {"DispAvgCorr_", "DispAvgCorr *"}, {"datiproc_", "datiproc *"}, {"AniDiff_", "AniDiff *"},
      {"AniDif_", "AniDif *"},       {"Cal_", "Cal *"},         {"CalibVect_", "CalibVect *"},
      {"MappingFunction_", "MappingFunction *"}};
  for (const auto &c : kClasses)
    if (strncmp(symname, c[0], strlen(c[0])) == 0) return c[1];
  return "void *";
}

static void velixSetArg1Error(const char *symname) {
  PyErr_Format(PyExc_TypeError, "in method '%s', argument 1 of type '%s'", symname,
               velixSelfTypeText(symname));
}

// Box tables that a wrapped 'int (*)[4]' may still address: those of the
// AniDiff records alive now (records made from Python and the façades' own).
// A pointer read from a record released since then is refused, never read.
static std::unordered_set<const void *> &velixLiveBoxTables() {
  static std::unordered_set<const void *> live;
  return live;
}
%}


VELIX_RECORD_SELF(Calib)
VELIX_CALIB_RUN_GUARD
VELIX_RECORD_SELF(_Punto)
VELIX_RECORD_SELF(SPIVinput)
VELIX_RECORD_SELF(DispAvgCorr)
VELIX_RECORD_SELF(datiproc)
VELIX_RECORD_SELF(AniDiff)
VELIX_RECORD_SELF(AniDif)

// Character arrays and box tables cannot be written into no record: a None
// record is refused like in every getter.
%typemap(memberin) char [ANY] {
  if (!arg1) {
    velixSetArg1Error("$symname");
    SWIG_fail;
  }
  // The core would read the text only up to an embedded NUL.
  if (velixRefuseNul(swig_obj[1]) != 0) SWIG_fail;
  memcpy($1, $input, $1_dim0 * sizeof(char));
}

%typemap(memberin) int [ANY][ANY] {
  if (!arg1) {
    velixSetArg1Error("$symname");
    SWIG_fail;
  }
  if (!$input) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in variable 'indBoxes' of type 'int [NUMBOXMAX][4]'");
  }
  if (!velixLiveBoxTables().count($input)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument 2 of type 'int [NUMBOXMAX][4]': the record it was read from no longer exists");
  }
  memmove($1, $input, sizeof(int) * NUMBOXMAX * 4);
}

// Pre-processing reals: the same conversion and rounding through single
// precision as Tom_Real, stored widened.
typedef double imgPre_Real;
%typemap(in) imgPre_Real {
  double d = PyFloat_AsDouble($input);
  if (d == -1.0 && PyErr_Occurred()) SWIG_fail;
  $1 = (imgPre_Real)velixToReal(d);
}
%typemap(out) imgPre_Real "$result = PyFloat_FromDouble((double)$1);"

// ------------------------------------------------------------ _Punto
struct _Punto {
  double x;
  double y;
  %extend {
    _Punto() { return new _Punto(); }
    ~_Punto() { delete $self; }
    _Punto build(double x, double y) {
      (void)$self;
      _Punto p;
      p.x = x;
      p.y = y;
      return p;
    }
  }
};

// ------------------------------------------------------------ Calib
%define VELIX_ZEROED_RECORD(TYPE)
%extend TYPE {
  TYPE() {
    TYPE *p = new TYPE();
    memset((void *)p, 0, sizeof *p);
    return p;
  }
  ~TYPE() { delete $self; }
}
%enddef

VELIX_ZEROED_RECORD(Calib)
struct Calib {
  char percorsoOut[MAX_CHAR];
  char NomeFileOut[MAX_CHAR];
  char EstensioneIn[8];
  char percorso[MAX_CHAR];
  int NCam;
  double PercErrMax;
  int raggioInizialeRicerca;
  int TipoTarget;
  double dx;
  double dy;
  double dz;
  int FlagCam;
  long ColPart;
  long RigaPart;
  long TipoCal;
  int FlagCal;
  int NumCostCalib;
  int NumCostCalib_All;
  int Numpiani_PerCam;
  int Numpiani;
  double pasX;
  double pasY;
  long ImgW;
  long ImgH;
  int WinH;
  int WinW;
  double Threshold;
  int FlagPos;
  int piano;
  int DimMat;
  int Npti;
  int NptiCorr;
  int NptiNew;
  int jMax;
  int kMax;
  double xMax;
  double yMax;
  double zMax;
  double XMax;
  double YMax;
  double Errrms;
  double ErrMax;
  int DimWinCC;
};

// ------------------------------------------------------------ stereo records
VELIX_ZEROED_RECORD(SPIVinput)
struct SPIVinput {
  char Tag[8];
  char nomecfgPiv[MAX_CHAR];
  char nomecal[MAX_CHAR];
  char NomeCostPiano[MAX_CHAR];
  char percorsocal[MAX_CHAR];
  char ImgRoot[MAX_CHAR];
  char InDir[MAX_CHAR];
  char InExt[MAX_CHAR];
  char OutRoot[MAX_CHAR];
  char OutDir[MAX_CHAR];
  char OutExt[MAX_CHAR];
  char NomeFileAttuale[MAX_CHAR];
  int FirstImg;
  int LastImg;
  int Digit;
  int OutFlag;
  int WrtFlag;
  int StatFlag;
  int salvarad;
  int FlagRotImg;
  int FlagImgTau;
  int Niter;
  int FlagParallel;
  int FlagRis;
  Tom_Real dt;
  int RigaPart;
  int ColPart;
  int Sfas;
};

VELIX_ZEROED_RECORD(DispAvgCorr)
struct DispAvgCorr {
  int HCella;
  int WCella;
  int HGrid;
  int WGrid;
  int H;
  int W;
  int ic;
  int jc;
  int NImg;
  int nIterMaxValid;
  Tom_Real numStd;
  Tom_Real dOrtMean;
  Tom_Real dParMean;
  Tom_Real percOutlier;
  Tom_Real DeltaZ;
  Tom_Real ta0Mean;
  Tom_Real ta1Mean;
  Tom_Real RisxRadd;
  int RaggioFiltro;
  Tom_Real SogliaCor;
  int N_NormEpi;
  Tom_Real minStdDOrt;
  Tom_Real minStdDPar;
  Tom_Real minStdMaxCC;
};

VELIX_ZEROED_RECORD(datiproc)
struct datiproc {
  int ImgHRad;
  int ImgWRad;
  int FlagCoordRad;
  int RigaPart;
  int ColPart;
  int Sfas;
  int FlagZonaCom;
  Tom_Real xinfZC;
  Tom_Real yinfZC;
  Tom_Real xsupZC;
  Tom_Real ysupZC;
  Tom_Real xinf;
  Tom_Real yinf;
  Tom_Real xsup;
  Tom_Real ysup;
  Tom_Real RisxRadd;
  Tom_Real RisyRadd;
  Tom_Real dt;
  int tipo;
  int Cam;
  int FlagInt;
  int NumVetx;
  int NumVety;
  int ImgW;
  int ImgH;
  int FlagCal;
  int (*IntPar)(double, double, double, double *, double *, double *);
  int NumCostCalib;
  int FlagImgProc;
};

// ------------------------------------------------------------ AniDiff
%extend AniDiff {
  AniDiff() {
    AniDiff *p = new AniDiff();
    memset((void *)p, 0, sizeof *p);
    velixLiveBoxTables().insert(p->indBoxes);
    return p;
  }
  ~AniDiff() {
    // The record's own storage only: matrices are never made for a record
    // that Python created (assignments copy parameters, not matrices).
    if (!$self) return;  // an object that owns no record releases nothing
    velixLiveBoxTables().erase($self->indBoxes);
    delete $self;
  }
}
struct AniDiff {
  int nIt;
  imgPre_Real K;
  imgPre_Real lam;
  int semiLen;
  int flagFilter;
  int flagBC;
  int numThreads;
  int numBoxes;
  int indBoxes[NUMBOXMAX][4];
};

// ------------------------------------------------------------ AniDif
%{
static AniDiff *AniDif_data_get(AniDif *self) { return self->pData; }
static void AniDif_data_set(AniDif *self, AniDiff *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'AniDif_data_set', argument 2 of type 'AniDiff *'");
    return;
  }
  if (self) self->assignData(*src);
}
static AniDif *velixNewAniDif() {
  AniDif *a = new AniDif();
  if (a->pData) velixLiveBoxTables().insert(a->pData->indBoxes);
  return a;
}
static void velixDeleteAniDif(AniDif *a) {
  if (!a) return;
  if (a->pData) velixLiveBoxTables().erase(a->pData->indBoxes);
  delete a;
}
%}

// The record handed out for data keeps its AniDif alive.
%typemap(ret) AniDiff *data %{
  if ($result && velixKeepOwner($result, swig_obj[0]) != 0) SWIG_fail;
%}

%apply PyObject *VelixHeld { PyObject *indBoxes, PyObject *boxAverage };
%typemap(memberin) PyObject *indBoxes, PyObject *boxAverage {
  if (arg1 && assignViewSlot(&$1, $input, "$symname") != 0) SWIG_fail;
}

// A constructor that reported a failure leaves no half-made object behind.
%exception AniDif::AniDif {
  $action
  if (velixWrapperFailed()) {
    velixDeleteAniDif(result);
    SWIG_fail;
  }
}

class AniDif {
 public:
  %extend {
    AniDiff data;
    AniDif() { return velixNewAniDif(); }
    ~AniDif() { velixDeleteAniDif($self); }
  }
  PyObject *indBoxes;
  PyObject *boxAverage;
  int SizeOfReal();
  int initAll(PyObject *image);
  int run(PyObject *image);
};
