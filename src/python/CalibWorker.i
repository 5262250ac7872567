// The calibration message receiver as Python sees it, the function that
// turns a receiver into the message function calibrate takes, and the
// guards of a Cal whose calibration runs (CalibWorker.h).

%{
#include "CalibWorker.h"

// A method of a Cal whose calibration prepares or runs: only reading (and
// the ignored writing) of flagWorking and the destruction, which waits for
// the worker, go through. The refusal is raised here; the bridge's flag is
// cleared so that it cannot leak into a later call.
static int velixCalBusy(const CalibJob &job, const char *symname) {
  if (!job.working()) return 0;
  if (strcmp(symname, "Cal_flagWorking_get") == 0 || strcmp(symname, "Cal_flagWorking_set") == 0 ||
      strcmp(symname, "delete_Cal") == 0)
    return 0;
  snprintf(BufWraTmp, sizeof BufWraTmp,
           "A calibration is running on this object: wait until flagWorking reads 0\n");
  VizADI_Err(VIZADI_CALIBRATION, -2, NULL);
  isErrorSetVizADIErr(1);
  return 1;
}

// The record that a running calibration works on is not Python's to touch.
static int velixCalibRecordBusy(const Calib *rec, const char *symname) {
  if (!rec || !CalibJob::busyRecord(rec) || strncmp(symname, "delete_", 7) == 0) return 0;
  snprintf(BufWraTmp, sizeof BufWraTmp,
           "A calibration is running on this record: wait until flagWorking reads 0\n");
  VizADI_Err(VIZADI_CALIBRATION, -2, NULL);
  isErrorSetVizADIErr(1);
  return 1;
}

// The receiver stays alive while it is installed: the module holds a
// reference to its Python object until the next getPyFunCalib.
static fptrOutCalib velixGetPyFunCalib(PyFunOutCalib *obj) {
  PyObject *self = NULL;
  if (Swig::Director *d = dynamic_cast<Swig::Director *>(obj)) self = d->swig_get_self();
  return getPyFunCalib(obj, self);
}
%}

typedef int (*fptrOutCalib)(int code, char *msg);

// Argument 1 of Cal's functions, after the record rules: refused while its
// calibration runs (velixCalBusy). Applied by CalibClasses.i right after
// VELIX_RECORD_SELF(Cal).
%define VELIX_CAL_RUN_GUARD
%typemap(check) Cal *self %{
  if (!$1 && !velixAcceptsNone("$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument 1 of type '" "$1_type" "'");
  }
  if ($1 && velixCalBusy($1->job_, "$symname")) SWIG_fail;
%}
%enddef

// Argument 1 of the Calib record's functions: the record of a running
// calibration is refused (velixCalibRecordBusy). Applied by RecordClasses.i
// right after VELIX_RECORD_SELF(Calib).
%define VELIX_CALIB_RUN_GUARD
%typemap(check) Calib *self %{
  if (!$1 && !velixAcceptsNone("$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument 1 of type '" "$1_type" "'");
  }
  if (velixCalibRecordBusy($1, "$symname")) SWIG_fail;
%}
%enddef

// The Python object of the Cal, kept alive by the worker for the run.
// (Set once the arguments are unpacked.)
%typemap(in, numinputs=0) PyObject *velixOwner "$1 = NULL;"
%typemap(check) PyObject *velixOwner "$1 = swig_obj[0];"

// getPyFunCalib takes a receiver, nothing else (None included).
%typemap(check) PyFunOutCalib *obj %{
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument 1 of type 'PyFunOutCalib *'");
  }
%}

%feature("director") PyFunOutCalib;
class PyFunOutCalib {
 public:
  virtual int funOutCalib(int code, char *text) = 0;
  virtual ~PyFunOutCalib();
};

%rename(getPyFunCalib) velixGetPyFunCalib;
fptrOutCalib velixGetPyFunCalib(PyFunOutCalib *obj);
