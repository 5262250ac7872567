// Calibration classes as Python sees them: the Cal façade, the NumPy views
// of its record (CalibVect) and the mapping of points through ".cal" files
// (MappingFunction). The rules of the record classes hold: views hold their
// memory, an embedded record or holder read from a Cal keeps the Cal alive,
// held slots read None when empty.

%{
#include "CalibPy.h"

static Calib *Cal_data_get(Cal *self) { return &self->data; }
static void Cal_data_set(Cal *self, Calib *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'Cal_data_set', argument 2 of type 'Calib *'");
    return;
  }
  if (self) self->assignData(*src);
}
// flagWorking shows the worker state; a write is accepted and ignored (the
// guards never depend on it).
static int Cal_flagWorking_get(Cal *self) { return self->job_.working(); }
static void Cal_flagWorking_set(Cal *, int) {}
static CalibVect *Cal_vect_get(Cal *self) { return &self->vect; }
static void Cal_vect_set(Cal *self, CalibVect *src) {
  if (!src) {
    PyErr_SetString(PyExc_TypeError, "in method 'Cal_vect_set', argument 2 of type 'CalibVect *'");
    return;
  }
  if (self) self->vect = *src;
}
%}

VELIX_RECORD_SELF(Cal)
VELIX_CAL_RUN_GUARD
VELIX_RECORD_SELF(CalibVect)
VELIX_RECORD_SELF(MappingFunction)

// The record and the holder handed out keep their Cal alive.
%typemap(ret) Calib *data, CalibVect *vect %{
  if ($result && velixKeepOwner($result, swig_obj[0]) != 0) SWIG_fail;
%}

// Views: held array objects (a reference of their own, None when empty);
// assigning to one that shows the record copies into the record.
%apply PyObject *VelixHeld {
  PyObject *cam, PyObject *XOr, PyObject *YOr, PyObject *z, PyObject *angCol,
  PyObject *angRow, PyObject *xOrShift, PyObject *yOrShift, PyObject *remPointsUp,
  PyObject *remPointsDo, PyObject *remPointsLe, PyObject *remPointsRi, PyObject *W,
  PyObject *H, PyObject *dColPix, PyObject *dRigPix, PyObject *nPointsPlane,
  PyObject *flagPlane, PyObject *costPlanes, PyObject *X, PyObject *Y, PyObject *Xc,
  PyObject *Yc, PyObject *x, PyObject *y, PyObject *flag, PyObject *cost };
%typemap(memberin) PyObject *cam, PyObject *XOr, PyObject *YOr, PyObject *z,
    PyObject *angCol, PyObject *angRow, PyObject *xOrShift, PyObject *yOrShift,
    PyObject *remPointsUp, PyObject *remPointsDo, PyObject *remPointsLe, PyObject *remPointsRi,
    PyObject *W, PyObject *H, PyObject *dColPix, PyObject *dRigPix, PyObject *nPointsPlane,
    PyObject *flagPlane, PyObject *costPlanes, PyObject *X, PyObject *Y, PyObject *Xc,
    PyObject *Yc, PyObject *x, PyObject *y, PyObject *flag, PyObject *cost {
  if (arg1 && assignViewSlot(&$1, $input, "$symname") != 0) SWIG_fail;
}

// File names of the Cal methods: a str (its UTF-8 bytes); None and embedded
// NULs are refused.
%typemap(in) const char *cfgName (char *buf = 0, int alloc = 0) {
  if ($input == Py_None || !SWIG_IsOK(SWIG_AsCharPtrAndSize($input, &buf, NULL, &alloc))) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type 'char *'");
  }
  if (velixRefuseNul($input) != 0) SWIG_fail;
  $1 = buf;
}
%typemap(freearg) const char *cfgName "if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;";

// A point by value: None is a null reference (ValueError).
%typemap(in) _Punto p (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor(_Punto *), 0);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '_Punto'");
  }
  if (!argp) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '" "$symname" "', argument " "$argnum" " of type '_Punto'");
  }
  $1 = *reinterpret_cast<_Punto *>(argp);
}

// The reference points of evalAngles: a list of _Punto, copied in order.
%typemap(in) (const _Punto *points, int n) (std::vector<_Punto> pts) {
  if (!PyList_Check($input)) {
    SWIG_exception_fail(SWIG_TypeError, "Expected list in Cal_evalAngles");
  }
  const Py_ssize_t velix_n = PyList_GET_SIZE($input);
  for (Py_ssize_t i = 0; i < velix_n; ++i) {
    void *p = 0;
    if (!SWIG_IsOK(SWIG_ConvertPtr(PyList_GET_ITEM($input, i), &p, $descriptor(_Punto *), 0)) || !p) {
      SWIG_exception_fail(SWIG_TypeError, "in method 'Cal_evalAngles', argument 4 of type '_Punto *'");
    }
    pts.push_back(*static_cast<_Punto *>(p));
  }
  $1 = pts.empty() ? NULL : pts.data();
  $2 = (int)velix_n;
}

// A constructor that reported a failure leaves no half-made object behind.
%exception Cal::Cal {
  $action
  if (velixWrapperFailed()) {
    delete result;
    SWIG_fail;
  }
}
%exception MappingFunction::MappingFunction {
  $action
  if (velixWrapperFailed()) {
    delete result;
    SWIG_fail;
  }
}

// ------------------------------------------------------------ CalibVect
class CalibVect {
 public:
  PyObject *cam;
  PyObject *XOr;
  PyObject *YOr;
  PyObject *z;
  PyObject *angCol;
  PyObject *angRow;
  PyObject *xOrShift;
  PyObject *yOrShift;
  PyObject *remPointsUp;
  PyObject *remPointsDo;
  PyObject *remPointsLe;
  PyObject *remPointsRi;
  PyObject *W;
  PyObject *H;
  PyObject *dColPix;
  PyObject *dRigPix;
  PyObject *nPointsPlane;
  PyObject *flagPlane;
  PyObject *costPlanes;
  PyObject *X;
  PyObject *Y;
  PyObject *Xc;
  PyObject *Yc;
  PyObject *x;
  PyObject *y;
  PyObject *flag;
  PyObject *cost;
  CalibVect();
  ~CalibVect();
};

// ------------------------------------------------------------ Cal
class Cal {
 public:
  %extend {
    Calib data;
    CalibVect vect;
  }
  int flagCalibrated;
  %extend {
    int flagWorking;
  }
  Cal();
  ~Cal();
  int DefaultValues();
  int setImgs(PyObject *images);
  _Punto findPoint(_Punto p);
  int initFindPoint(int n);
  PyObject *getMask();
  int cleanPlanes();
  int evalAngles(int plane, int kind, const _Punto *points, int n);
  PyObject *getCams();
  const char *getImgRoot(int plane);
  int setImgRoot(int plane, const char *cfgName);
  int readCfg(const char *cfgName);
  int findPlane(int plane);
  int calibrate(fptrOutCalib cb, PyObject *velixOwner);
  int saveCfg(int flag, const char *cfgName);
  int saveConst();
  _Punto pointFromCalib(PyObject *xyz, int camera);
  int setAllFlagPlane(PyObject *flags);
  int setFlagPlane(int plane, int value);
  int setOriginFound(int plane, int found);
  int originFound(int plane);
  int indFromCoord(int i, int j, int plane);
  int removeMaxErrPoint();
  int removePoint(_Punto p);
  int removeBulk();
  int setPuTrovaCC(PyObject *r, int plane);
  PyObject *getPuTrovaCC(int plane);
  int savePoints();
  int allocAndinit(PyObject *parameters, int steps);
  int checkCalibration();
};

// ------------------------------------------------------------ MappingFunction
class MappingFunction {
 public:
  int nCam;
  int numCostCalib;
  int flagCal;
  MappingFunction();
  ~MappingFunction();
  int readCal(PyObject *names);
  _Punto worldToImgPoint(PyObject *xyz, int camera);
  PyObject *worldToImg(PyObject *points, int camera, PyObject *out);
  _Punto imgToWorldPoint(PyObject *XY, double z, int camera);
  PyObject *imgToWorld(PyObject *points, int camera, PyObject *zOrOut);
};
