// Typemaps of the PIV records' attributes.

%{
// Accessors of the records treat a None object as "no object": setters
// convert their value and store nothing, every other entry refuses it.
static inline bool velixIsSetter(const char *name) {
  size_t n = strlen(name);
  return n > 4 && strcmp(name + n - 4, "_set") == 0;
}
static inline bool velixIsAccessor(const char *name) {
  size_t n = strlen(name);
  return n > 4 && (strcmp(name + n - 4, "_set") == 0 || strcmp(name + n - 4, "_get") == 0);
}
static inline bool velixAcceptsNone(const char *name) {
  return velixIsSetter(name) || strncmp(name, "delete_", 7) == 0;
}

// Rounds a double to the nearest float; values beyond the float range become
// infinities (the conversion itself would be undefined).
static inline Tom_Real velixToReal(double d) {
  if (d > FLT_MAX) return INFINITY;
  if (d < -FLT_MAX) return -INFINITY;
  return (Tom_Real)d;
}

// Image handle of a record: the block pointer (null for none).
struct VelixImage {
  Tom_Real **img;
};
static const char *const kVelixImageCapsule = "Tom_Real **";

static void velixImageCapsuleGone(PyObject *capsule) {
  ReleaseImage(static_cast<Tom_Real **>(PyCapsule_GetPointer(capsule, kVelixImageCapsule)), false);
}

// Proxy `result` of a record member keeps `owner` alive; its class refuses
// new attributes, so the instance dictionary is written directly.
static int velixKeepOwner(PyObject *result, PyObject *owner) {
  if (result == Py_None || !owner) return 0;
  PyObject *name = PyUnicode_InternFromString("_velix_owner");
  if (!name) return -1;
  int rc = PyObject_GenericSetAttr(result, name, owner);
  Py_DECREF(name);
  return rc;
}

// A text given to the core: Python's own file functions refuse an embedded
// NUL rather than cut the text at it.
static int velixRefuseNul(PyObject *input) {
  if (!PyUnicode_Check(input)) return 0;
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(input, &n);
  if (!s) return -1;
  if ((Py_ssize_t)strlen(s) != n) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return -1;
  }
  return 0;
}

// An int vector given to a record: a fresh copy and its length.
struct VelixIntVec {
  int *data;
  int n;
};
%}

%typemap(check) PIV_Input *self, PIV_Output *self, ProcessingData *self, PIV *self,
                DataFromPIV *self, PyFunOutPIV *self %{
  if (!$1 && !velixAcceptsNone("$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument 1 of type '" "$1_type" "'");
  }
%}

// Real attributes: Python's float conversion, nearest float.
%typemap(in) Tom_Real {
  double d = PyFloat_AsDouble($input);
  if (d == -1.0 && PyErr_Occurred()) SWIG_fail;
  $1 = velixToReal(d);
}
%typemap(out) Tom_Real "$result = PyFloat_FromDouble((double)$1);"

// Int vectors: any contiguous buffer of format "i", copied.
%typemap(in) VelixIntVec {
  Py_buffer view;
  if (PyObject_GetBuffer($input, &view, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT) != 0) SWIG_fail;
  if (!view.format || strcmp(view.format, "i") != 0) {
    PyBuffer_Release(&view);
    PyErr_SetString(PyExc_TypeError, "Expected an array of int");
    SWIG_fail;
  }
  printf("Input vettore%p\n", view.buf);
  fflush(stdout);
  Py_ssize_t count = view.len / 4;
  if (count > INT32_MAX) count = -1;
  $1.n = (int)count;
  $1.data = count >= 0 ? (int *)malloc((size_t)(count > 0 ? count : 1) * sizeof(int)) : NULL;
  if ($1.data && count > 0) memcpy($1.data, view.buf, (size_t)count * sizeof(int));
  PyBuffer_Release(&view);
  if (!$1.data) {
    PyErr_SetString(PyExc_MemoryError, "Memory allocation");
    SWIG_fail;
  }
}
%typemap(out) VelixIntVec {
  $result = $1.data ? SWIG_NewPointerObj(SWIG_as_voidptr($1.data), $descriptor(int *), 0)
                    : SWIG_Py_Void();
}

// Image handles: a capsule holding one reference to its image block.
%typemap(in) VelixImage {
  if ($input == Py_None) {
    $1.img = NULL;
  } else if (PyCapsule_IsValid($input, kVelixImageCapsule)) {
    $1.img = static_cast<Tom_Real **>(PyCapsule_GetPointer($input, kVelixImageCapsule));
  } else {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type 'Tom_Real **'");
  }
}
%typemap(out) VelixImage {
  if (!$1.img) {
    $result = SWIG_Py_Void();
  } else {
    $result = PyCapsule_New($1.img, kVelixImageCapsule, velixImageCapsuleGone);
    if (!$result) SWIG_fail;
    RetainImage($1.img);
  }
}

// Texts: an embedded NUL is refused (ValueError), never cut.
%typemap(check) char *path, char *NomeFile %{
  if (velixRefuseNul(swig_obj[1]) != 0) SWIG_fail;
%}
// Text arguments of methods (file names): None is no text and is refused.
%typemap(check) char *path %{
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type 'char *'");
  }
  if (velixRefuseNul(swig_obj[1]) != 0) SWIG_fail;
%}

// Value returned by a Python FunOut: any integer that converts exactly to
// an int (Python int or bool, NumPy integers); other types and values beyond
// int refused as before.
%typemap(directorout) int {
  PyObject *velix_idx = PyNumber_Index($input);
  if (!velix_idx) {
    PyErr_Clear();
    Swig::DirectorTypeMismatchException::raise(SWIG_ErrorType(SWIG_TypeError), "in output value of type '" "int" "'");
  }
  long velix_val = PyLong_AsLong(velix_idx);
  Py_DECREF(velix_idx);
  if ((velix_val == -1 && PyErr_Occurred()) || velix_val < INT_MIN || velix_val > INT_MAX) {
    PyErr_Clear();
    Swig::DirectorTypeMismatchException::raise(SWIG_ErrorType(SWIG_OverflowError), "in output value of type '" "int" "'");
  }
  $result = static_cast<int>(velix_val);
}

// Array objects held by the result holders: a reference of their own.
%typemap(in) PyObject *VelixHeld "$1 = $input;"
%typemap(out) PyObject *VelixHeld {
  $result = $1 ? $1 : Py_None;
  Py_INCREF($result);
}

// The run's state reaches Python as an opaque handle (its fields must not be
// written from a callback), None for null.
%typemap(directorin) DataFromPIV *data {
  $input = $1 ? SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor(void *), 0) : SWIG_Py_Void();
}

// FunOut called from Python takes a DataFromPIV or the run's handle, so that
// a subclass without its own FunOut reaches the pure-virtual error during a
// run rather than a type error on the handle.
%typemap(in) DataFromPIV *data (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor(DataFromPIV *), 0);
  if (!SWIG_IsOK(res)) res = SWIG_ConvertPtr($input, &argp, $descriptor(void *), 0);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
  $1 = reinterpret_cast<DataFromPIV *>(argp);
}

// Record members of PIV: a source is required.
%typemap(check) PIV_Input *Inp %{
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument 2 of type 'PIV_Input *'");
%}
%typemap(check) ProcessingData *PD %{
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument 2 of type 'ProcessingData *'");
%}

// Paths of the PIV methods: None is refused by the methods themselves.
