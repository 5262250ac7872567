/*
 * Copies NumPy arrays into core buffers, builds new NumPy arrays from core rows and vectors, and
 * makes views over core memory that own nothing, or that hold a counted block through a capsule
 * base. It also copies Python values into such views and checks caller arrays, returning codes
 * that errCheckArray turns into text. Every path that makes an array first calls initPy, which
 * loads NumPy once and remembers success in gNumpyReady. A failure clears any pending Python error
 * and leaves its text in BufWraTmp. The exceptions are assignViewSlot, which raises a Python
 * exception, and initPy, which leaves ImportError pending.
 */
#include "UtilPy.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Gives the table of NumPy C entry points that _import_array fills a single name, so one import
// readies it for every user of that name.
#define PY_ARRAY_UNIQUE_SYMBOL VeLIX_PyArray_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "ErrPy.h"
#include "foundation/all_deall.h"

// Extents passed as velix_npy_intp are copied one by one into npy_intp arrays, so equal widths
// mean no extent is truncated.
static_assert(sizeof(velix_npy_intp) == sizeof(npy_intp), "npy_intp width");

namespace {

// Set only after a successful import; while it is true, initPy returns at once.
bool gNumpyReady = false;

// The array slots drop whatever they held before receiving a new array.
void dropSlot(PyObject **slot) {
  Py_XDECREF(*slot);
  *slot = nullptr;
}

PyArrayObject *asArray(PyObject *o) { return reinterpret_cast<PyArrayObject *>(o); }

// The old array is dropped before allocating, so on failure the slot is null, as the header
// promises; the NumPy error is cleared because failures are reported by code.
int makeArray(PyObject **slot, int nd, npy_intp *dims, int typenum) {
  if (initPy() != 0) return -1;
  dropSlot(slot);
  PyObject *a = PyArray_SimpleNew(nd, dims, typenum);
  if (!a) {
    PyErr_Clear();
    return -1;
  }
  *slot = a;
  return 0;
}

template <typename T>
int copyVector(PyObject **slot, const T *v, int n, int typenum) {
  // A negative count gives an empty array rather than a failure: n = -3 makes shape (0,), and the
  // copy below is skipped, so v may then be null.
  npy_intp dims[1] = {n < 0 ? 0 : n};
  if (makeArray(slot, 1, dims, typenum) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: %d; size=%zd\n", n, sizeof(T));
    return -1;
  }
  if (dims[0] > 0) memcpy(PyArray_DATA(asArray(*slot)), v, (size_t)dims[0] * sizeof(T));
  return 0;
}

// With start = 1, row 0 and column 0 of the source are skipped: for nrows = 2 and ncols = 3, the
// output takes rows[1][1..3] and rows[2][1..3], so the source needs nrows+start rows of
// ncols+start values.
int copyFloatMat(PyObject **slot, Tom_Real **rows, int nrows, int ncols, int start) {
  npy_intp dims[2] = {nrows < 0 ? 0 : nrows, ncols < 0 ? 0 : ncols};
  if (makeArray(slot, 2, dims, NPY_FLOAT32) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: %d*%d; size=%zd\n", nrows, ncols,
             sizeof(Tom_Real));
    return -1;
  }
  Tom_Real *dst = static_cast<Tom_Real *>(PyArray_DATA(asArray(*slot)));
  for (npy_intp i = 0; i < dims[0]; ++i)
    memcpy(dst + i * dims[1], rows[i + start] + start, (size_t)dims[1] * sizeof(Tom_Real));
  return 0;
}

// No OWNDATA flag is set, so NumPy never frees data; the contiguous, aligned and writeable flags
// are asserted, not checked, so data must hold a row-major block suitably aligned for typenum.
int makeView(PyObject **slot, int nd, npy_intp *dims, int typenum, void *data) {
  if (initPy() != 0) return -1;
  dropSlot(slot);
  PyObject *a = PyArray_New(&PyArray_Type, nd, dims, typenum, nullptr, data, 0,
                            NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE,
                            nullptr);
  if (!a) {
    PyErr_Clear();
    return -1;
  }
  *slot = a;
  return 0;
}

// Steps 1-3 of the input copies: array, 1-D/2-D contiguous, element type.
int checkInput(PyObject *array, int nd, int typenum) {
  if (!array || !PyArray_Check(array)) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Expecting NumPy array");
    return -11;
  }
  PyArrayObject *a = asArray(array);
  if (PyArray_NDIM(a) != nd || !PyArray_IS_C_CONTIGUOUS(a)) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Expecting %dD CONTIGUOS array", nd);
    return -10;
  }
  // A byte-swapped array yields -1 here and fails as a wrong element type; -9 carries no text, so
  // each caller writes its own type message.
  if (nativeElementType(array) != typenum) return -9;
  return 0;
}

int copyIntVector(PyObject *array, int **vec, int *n, bool aligned) {
  int rc = checkInput(array, 1, NPY_INT32);
  if (rc == -9) snprintf(BufWraTmp, sizeof(BufWraTmp), "Expecting an int array ");
  if (rc) return rc;
  PyArrayObject *a = asArray(array);
  npy_intp len = PyArray_DIM(a, 0);
  // *n is an int, so a longer array is refused, with the memory text.
  if (len > INT32_MAX) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Memory allocation");
    return -1;
  }
  *n = (int)len;
  // The old vector is released with the deallocator matching how it was made, then nulled; on a
  // failed allocation *vec stays null while *n already holds the new length.
  if (aligned) handmade_aligned_free(*vec);
  else free(*vec);
  *vec = nullptr;
  // At least one element so that a null pointer always means "no memory".
  size_t bytes = (size_t)(len > 0 ? len : 1) * sizeof(int);
  int *buf = aligned ? static_cast<int *>(handmade_aligned_malloc(bytes, 64))
                     : static_cast<int *>(malloc(bytes));
  if (!buf) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Memory allocation");
    return -1;
  }
  if (len > 0) memcpy(buf, PyArray_DATA(a), (size_t)len * sizeof(int));
  *vec = buf;
  return 0;
}

// "<expected>, got <dtype of array>" into BufWraTmp.
void wrongTypeText(PyObject *array, const char *expected) {
  // Gives, for example, "Expecting a float32 array, got float64".
  PyObject *name = PyObject_Str(reinterpret_cast<PyObject *>(PyArray_DESCR(asArray(array))));
  const char *text = name ? PyUnicode_AsUTF8(name) : nullptr;
  if (!text) PyErr_Clear();
  snprintf(BufWraTmp, sizeof(BufWraTmp), "%s, got %s", expected, text ? text : "another type");
  Py_XDECREF(name);
}

template <typename T>
int copyMatrix(PyObject *array, T ***mat, int *H, int *W, int typenum, const char *typeText) {
  int rc = checkInput(array, 2, typenum);
  if (rc == -9) wrongTypeText(array, typeText);
  if (rc) return rc;
  PyArrayObject *a = asArray(array);
  npy_intp h = PyArray_DIM(a, 0), w = PyArray_DIM(a, 1);
  if (h > INT32_MAX || w > INT32_MAX) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Memory allocation");
    return -1;
  }
  *H = (int)h;
  *W = (int)w;
  // The old matrix is released before the new one is made, so after a failure *mat is null while
  // *H and *W hold the new extents.
  handmade_aligned_free(*mat);
  *mat = nullptr;
  // The single memcpy below fills all h*w values from m[0], so it relies on the rows of this table
  // lying back to back.
  T **m = static_cast<T **>(AmallocCore(0, (int)sizeof(T), nullptr, 2, (int)h, (int)w));
  if (!m) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Memory allocation");
    return -1;
  }
  if (h > 0 && w > 0) memcpy(m[0], PyArray_DATA(a), (size_t)h * (size_t)w * sizeof(T));
  *mat = m;
  return 0;
}

// Truncation toward zero, saturated to the int64 range, low 16 bits kept.
inline unsigned short toUint16Low(double v) {
  // NaN gives 0. For example, 70000.9 truncates to 70000, and 70000 & 0xFFFF = 4464; -1.5
  // truncates to -1, whose low bits give 65535.
  if (std::isnan(v)) return 0;
  int64_t i;
  // The bound is 2^63 as a double; converting a value at or beyond it to int64 would be undefined,
  // hence the saturation.
  if (v >= 9.2233720368547758e18) i = INT64_MAX;
  else if (v <= -9.2233720368547758e18) i = INT64_MIN;
  else i = (int64_t)v;
  return (unsigned short)((uint64_t)i & 0xFFFFu);
}

}  // namespace

int initPy(void) {
  if (gNumpyReady) return 0;
  // Allows use before the interpreter has been started.
  if (!Py_IsInitialized()) Py_Initialize();
  // _import_array loads numpy._core._multiarray_umath (numpy.core... on 1.x)
  // and checks the ABI version and byte order.
  if (_import_array() < 0 || PyArray_GetNDArrayCFeatureVersion() < 16) {
    // The import's own error is printed first, then replaced by the ImportError text that callers
    // expect.
    if (PyErr_Occurred()) PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
  }
  gNumpyReady = true;
  return 0;
}

// Calls the same function, so readying through either name readies the one table.
int pivInitPy(void) { return initPy(); }

int AllCopiaNumpyVect(PyObject *array, int **vec, int *n) {
  return copyIntVector(array, vec, n, false);
}

int AllCopiaNumpyVectAligned(PyObject *array, int **vec, int *n) {
  return copyIntVector(array, vec, n, true);
}

int AllCopiaNumpyMatAlligned(PyObject *array, Tom_Real ***mat, int *H, int *W) {
  return copyMatrix(array, mat, H, W, NPY_FLOAT32, "Expecting a float32 array");
}

int AllCopiaNumpyMatAllignedUShort(PyObject *array, unsigned short ***mat, int *H, int *W) {
  return copyMatrix(array, mat, H, W, NPY_UINT16, "Expecting an unsigned short (uint16) array");
}

int CopySingleFloatMatStartFrom1(PyObject **slot, Tom_Real **rows, int nrows, int ncols) {
  return copyFloatMat(slot, rows, nrows, ncols, 1);
}

int CopySingleFloatMat(PyObject **slot, Tom_Real **rows, int nrows, int ncols) {
  return copyFloatMat(slot, rows, nrows, ncols, 0);
}

int CopySingleVectorInt32(PyObject **slot, const int *v, int n) {
  return copyVector(slot, v, n, NPY_INT32);
}

int CopySingleVectorInt(PyObject **slot, const int *v, int n) {
  return copyVector(slot, v, n, NPY_INT32);
}

int CopySingleVectorTomReal(PyObject **slot, const Tom_Real *v, int n) {
  return copyVector(slot, v, n, NPY_FLOAT32);
}

int CopySingleVectorDouble(PyObject **slot, const double *v, int n) {
  return copyVector(slot, v, n, NPY_FLOAT64);
}

// Unlike the copies, extents are not clamped, so NumPy refuses negative ones (-1). The new array's
// contents are uninitialized until a caller fills them, for example with copyDoubleMat.
int allocNumPyMat(PyObject **slot, int nrows, int ncols, int typenum) {
  npy_intp dims[2] = {nrows, ncols};
  if (makeArray(slot, 2, dims, typenum) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: %d*%d; type=%d\n", nrows, ncols, typenum);
    return -1;
  }
  return 0;
}

int allocNumPyArray(PyObject **slot, int nd, const velix_npy_intp *dims, int typenum) {
  npy_intp d[NPY_MAXDIMS];
  bool ok = nd >= 0 && nd <= NPY_MAXDIMS && (nd == 0 || dims);
  for (int i = 0; ok && i < nd; ++i) d[i] = dims[i];
  if (!ok || makeArray(slot, nd, d, typenum) != 0) {
    if (!ok) dropSlot(slot);
    // On bad arguments the slot is still emptied, so it is null on every failure; the text lists
    // the extents joined by '*', e.g. {2,3,4} gives "Dimensions: 2*3*4".
    size_t used = (size_t)snprintf(BufWraTmp, sizeof(BufWraTmp), "Dimensions: ");
    // snprintf returns the length it wanted, so used can exceed the buffer; the checks on used
    // stop further writes and keep BufWraTmp + used in bounds.
    for (int i = 0; dims && i < nd && i < NPY_MAXDIMS && used < sizeof(BufWraTmp); ++i)
      used += (size_t)snprintf(BufWraTmp + used, sizeof(BufWraTmp) - used, i ? "*%ld" : "%ld",
                               (long)dims[i]);
    if (used < sizeof(BufWraTmp))
      snprintf(BufWraTmp + used, sizeof(BufWraTmp) - used, "; size=%d\n", typenum);
    return -1;
  }
  return 0;
}

int copyPointerVet(int typenum, PyObject **slot, void *data, int n) {
  npy_intp dims[1] = {n};
  if (makeView(slot, 1, dims, typenum, data) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Error copyPointerVet, dimension: %d; size=%zd\n", n,
             (size_t)8);
    return -1;
  }
  return 0;
}

int copyPointerMat(int typenum, PyObject **slot, void *data, int nrows, int ncols) {
  npy_intp dims[2] = {nrows, ncols};
  if (makeView(slot, 2, dims, typenum, data) != 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Error copyPointerMat, dimensions: %d*%d; size=%zd\n", nrows, ncols, (size_t)8);
    return -1;
  }
  return 0;
}

namespace {

const char *const kHeldBlock = "velix.held_block";

void dropHeldBlock(PyObject *capsule) {
  handmade_aligned_free(PyCapsule_GetPointer(capsule, kHeldBlock));
}

}  // namespace

// Without a block this is a plain view. With one, a capsule becomes the view's base, so the memory
// stays alive until the view's last reference goes. On any failure the slot is left null.
int copyPointerMatHeld(int typenum, PyObject **slot, void *data, int nrows, int ncols,
                       void *block) {
  if (copyPointerMat(typenum, slot, data, nrows, ncols) != 0) return -1;
  if (!block) return 0;
  PyObject *owner = PyCapsule_New(block, kHeldBlock, dropHeldBlock);
  if (owner) {
    // The hold is taken only once the capsule exists, so each capsule matches exactly one hold,
    // which its destructor releases. If setting the base fails, the stolen capsule is dropped,
    // releasing that hold before the view itself is dropped.
    handmade_aligned_retain(block);
    // The base reference is stolen, also on failure.
    if (PyArray_SetBaseObject(asArray(*slot), owner) == 0) return 0;
  }
  PyErr_Clear();
  dropSlot(slot);
  snprintf(BufWraTmp, sizeof(BufWraTmp), "Error copyPointerMat, dimensions: %d*%d; size=%zd\n",
           nrows, ncols, (size_t)8);
  return -1;
}

int copyPointerArrayHeld(int typenum, PyObject **slot, void *data, int nd,
                         const velix_npy_intp *dims, void *block) {
  if (copyPointerArray(typenum, slot, data, nd, dims) != 0) return -1;
  if (!block) return 0;
  PyObject *owner = PyCapsule_New(block, kHeldBlock, dropHeldBlock);
  if (owner) {
    handmade_aligned_retain(block);
    if (PyArray_SetBaseObject(asArray(*slot), owner) == 0) return 0;
  }
  PyErr_Clear();
  dropSlot(slot);
  snprintf(BufWraTmp, sizeof(BufWraTmp), "Error copyPointerArray: type=%d nd=%d; ", typenum, nd);
  return -1;
}

// nd = 0 is accepted and gives a zero-dimensional view of one element at data.
int copyPointerArray(int typenum, PyObject **slot, void *data, int nd, const velix_npy_intp *dims) {
  npy_intp d[NPY_MAXDIMS];
  bool ok = nd >= 0 && nd <= NPY_MAXDIMS && (nd == 0 || dims);
  for (int i = 0; ok && i < nd; ++i) d[i] = dims[i];
  if (!ok || makeView(slot, nd, d, typenum, data) != 0) {
    if (!ok) dropSlot(slot);
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Error copyPointerArray: type=%d nd=%d; ", typenum, nd);
    return -1;
  }
  return 0;
}

namespace {

// A view of core memory: an array that does not own its data and whose
// base is none or a held block of the core (the NumPy views of Python
// memory all have a Python base).
bool isCoreView(PyObject *o) {
  if (!o || !PyArray_Check(o)) return false;
  PyArrayObject *a = asArray(o);
  // Views made by copyPointer* lack OWNDATA and have either no base or a held-block capsule;
  // arrays stored from Python own their data or have a Python base, so they count as replaceable
  // objects.
  if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) return false;
  PyObject *base = PyArray_BASE(a);
  return !base || PyCapsule_IsValid(base, kHeldBlock);
}

std::string shapeText(PyArrayObject *a) {
  std::string t = "(";
  for (int i = 0; i < PyArray_NDIM(a); ++i) {
    if (i) t += ", ";
    t += std::to_string((long long)PyArray_DIM(a, i));
  }
  // Matches Python's tuple text: "(5,)" for 1-D, "(3, 4)" for 2-D, "()" for 0-D.
  return t + (PyArray_NDIM(a) == 1 ? ",)" : ")");
}

// value as a C-contiguous array of typenum (a new reference), or null.
PyArrayObject *asCArray(PyObject *value, int typenum) {
  // FORCECAST allows conversions NumPy would call unsafe; the range checks that follow run on the
  // converted values.
  return asArray(PyArray_FromAny(value, PyArray_DescrFromType(typenum), 0, 0,
                                 NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST, nullptr));
}

}  // namespace

std::string dtypeText(PyObject *array) {
  PyObject *s = PyObject_Str(reinterpret_cast<PyObject *>(PyArray_DESCR(asArray(array))));
  const char *t = s ? PyUnicode_AsUTF8(s) : nullptr;
  std::string out = t ? t : "another type";
  if (!t) PyErr_Clear();
  Py_XDECREF(s);
  return out;
}

// If the slot holds no core view, value replaces the stored object. The new reference is taken
// before the old one is dropped, so storing the same object again is harmless.
int assignViewSlot(PyObject **slot, PyObject *value, const char *setter) {
  if (!isCoreView(*slot)) {
    PyObject *held = value == Py_None ? nullptr : value;
    Py_XINCREF(held);
    Py_XDECREF(*slot);
    *slot = held;
    return 0;
  }
  // Assigning a view to itself writes nothing.
  if (value == *slot) return 0;
  PyArrayObject *view = asArray(*slot);
  const int vt = PyArray_TYPE(view);
  const std::string expected = "in method '" + std::string(setter) +
                               "', argument 2: expected an array of shape " + shapeText(view) +
                               " and dtype " + dtypeText(reinterpret_cast<PyObject *>(view)) + ", got ";
  auto refuse = [&](PyObject *exc, const std::string &got) {
    PyErr_SetString(exc, (expected + got).c_str());
    return -1;
  };
  if (value == Py_None) return refuse(PyExc_TypeError, "None");
  // Lists, scalars and arrays are all accepted here; the result is a new reference that each path
  // below must drop.
  PyArrayObject *src = asArray(PyArray_FromAny(value, nullptr, 0, 0, 0, nullptr));
  if (!src) {
    PyErr_Clear();
    return refuse(PyExc_TypeError, "an object that is not an array of numbers");
  }
  const std::string given = "shape " + shapeText(src) + " and dtype " + dtypeText(reinterpret_cast<PyObject *>(src));
  bool sameShape = PyArray_NDIM(src) == PyArray_NDIM(view);
  for (int i = 0; sameShape && i < PyArray_NDIM(view); ++i)
    sameShape = PyArray_DIM(src, i) == PyArray_DIM(view, i);
  // Kinds: 'b' bool, 'i' signed, 'u' unsigned, 'f' real. An int32 view takes only the first three,
  // a real view all four; anything else, such as complex, is a TypeError.
  const char kind = PyArray_DESCR(src)->kind;
  const bool isInt = kind == 'b' || kind == 'i' || kind == 'u';
  const bool intView = vt == NPY_INT32;
  const bool realView = vt == NPY_FLOAT32 || vt == NPY_FLOAT64;
  int rc = 0;
  if (!sameShape) rc = refuse(PyExc_ValueError, given);
  else if (!(intView && isInt) && !(realView && (isInt || kind == 'f')))
    rc = refuse(PyExc_TypeError, given);
  if (rc) {
    Py_DECREF(src);
    return rc;
  }
  const npy_intp n = PyArray_SIZE(view);
  // The numbers are converted completely before the first one is written.
  if (intView) {
    // Unsigned input widens to uint64 so large values are not wrapped negative before the range
    // test.
    const bool unsig = kind == 'u';
    PyArrayObject *wide = asCArray(reinterpret_cast<PyObject *>(src), unsig ? NPY_UINT64 : NPY_INT64);
    Py_DECREF(src);
    if (!wide) return -1;
    // All values are converted into this buffer before the view is touched, so a refusal leaves
    // the view unchanged.
    std::vector<int32_t> vals((size_t)n);
    bool fits = true;
    for (npy_intp i = 0; i < n && fits; ++i) {
      if (unsig) {
        const uint64_t u = static_cast<const uint64_t *>(PyArray_DATA(wide))[i];
        fits = u <= (uint64_t)INT32_MAX;
        vals[(size_t)i] = (int32_t)u;
      } else {
        const int64_t x = static_cast<const int64_t *>(PyArray_DATA(wide))[i];
        fits = x >= INT32_MIN && x <= INT32_MAX;
        vals[(size_t)i] = (int32_t)x;
      }
    }
    Py_DECREF(wide);
    // For example, [1, 2, 3000000000] given to an int32 view of shape (3,) converts to int64,
    // fails the range test at the third value, and raises ValueError with nothing written.
    if (!fits) return refuse(PyExc_ValueError, given + " holding a value outside the int32 range");
    if (n > 0) memcpy(PyArray_DATA(view), vals.data(), (size_t)n * sizeof(int32_t));
    return 0;
  }
  PyArrayObject *reals = asCArray(reinterpret_cast<PyObject *>(src), NPY_FLOAT64);
  Py_DECREF(src);
  if (!reals) return -1;
  const double *in = static_cast<const double *>(PyArray_DATA(reals));
  if (vt == NPY_FLOAT64) {
    // The conversion may hand back the same array object when value already is C-contiguous
    // float64, which could lie over the view's own memory; memmove copes with such overlap.
    if (n > 0) memmove(PyArray_DATA(view), in, (size_t)n * sizeof(double));
  } else {
    float *out = static_cast<float *>(PyArray_DATA(view));
    for (npy_intp i = 0; i < n; ++i) {
      const double d = in[i];
      // Converting a double outside the float range is undefined, so such values become ±infinity;
      // for example, 1e39 stores inf. NaN fails both tests and passes through the cast.
      out[i] = d > FLT_MAX ? INFINITY : d < -FLT_MAX ? -INFINITY : (float)d;
    }
  }
  Py_DECREF(reals);
  return 0;
}

// frows is used when non-null, otherwise drows; the slot must already hold a C-contiguous uint16
// array of at least nrows*ncols values, row i starting at i*ncols.
int copyRealMatToUint16NpArray(PyObject **slot, const float **frows, const double **drows,
                               int nrows, int ncols) {
  unsigned short *dst = static_cast<unsigned short *>(PyArray_DATA(asArray(*slot)));
  for (int i = 0; i < nrows; ++i) {
    unsigned short *out = dst + (size_t)i * (size_t)ncols;
    if (frows) {
      for (int j = 0; j < ncols; ++j) out[j] = toUint16Low(frows[i][j]);
    } else {
      for (int j = 0; j < ncols; ++j) out[j] = toUint16Low(drows[i][j]);
    }
  }
  return 0;
}

// Same layout rule as above: a C-contiguous double array of at least nrows*ncols values.
int copyDoubleMat(PyObject **slot, const double **rows, int nrows, int ncols) {
  double *dst = static_cast<double *>(PyArray_DATA(asArray(*slot)));
  for (int i = 0; i < nrows; ++i)
    memcpy(dst + (size_t)i * (size_t)ncols, rows[i], (size_t)ncols * sizeof(double));
  return 0;
}

int copyInt32Mat(PyObject **slot, const int **rows, int nrows, int ncols) {
  int *dst = static_cast<int *>(PyArray_DATA(asArray(*slot)));
  for (int i = 0; i < nrows; ++i)
    memcpy(dst + (size_t)i * (size_t)ncols, rows[i], (size_t)ncols * sizeof(int));
  return 0;
}

// No data are copied. The returned table points into the array's own buffer, so the array must
// outlive the table and must not be resized while it is in use.
void *AllPointerCopiaNumpy(PyObject *array, int elsize, int nd, long **dims) {
  if (!array || !PyArray_Check(array)) {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Expecting NumPy array");
    return nullptr;
  }
  PyArrayObject *a = asArray(array);
  // The data are read in place: numbers in the other byte order would be
  // other numbers.
  if (PyArray_NDIM(a) != nd || !PyArray_IS_C_CONTIGUOUS(a) || PyArray_ITEMSIZE(a) != elsize ||
      nativeElementType(array) < 0) {
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Expecting %dD CONTIGUOS array with the size of the element:%d", nd, elsize);
    return nullptr;
  }
  // ext holds six extents, hence the limit; these argument failures return null without writing
  // any text.
  if (nd < 1 || nd > 6 || !dims) return nullptr;
  if (!*dims) {
    *dims = static_cast<long *>(malloc(sizeof(long) * (size_t)nd));
    if (!*dims) return nullptr;
  }
  int64_t ext[6];
  for (int i = 0; i < nd; ++i) {
    ext[i] = (int64_t)PyArray_DIM(a, i);
    (*dims)[i] = (long)ext[i];
  }
  return allocPointersFromBufferCore(PyArray_DATA(a), elsize, nd, ext);
}

// The array is read as a C-contiguous uint16 H x W image without checks, so callers check it
// first; frows is used when non-null.
void copyNumPyImgToFloatDouble(PyObject *array, float **frows, double **drows, long H, long W) {
  const unsigned short *src = static_cast<const unsigned short *>(PyArray_DATA(asArray(array)));
  for (long i = 0; i < H; ++i) {
    const unsigned short *in = src + (size_t)i * (size_t)W;
    if (frows) {
      float *out = frows[i];
      for (long j = 0; j < W; ++j) out[j] = (float)in[j];
    } else {
      double *out = drows[i];
      for (long j = 0; j < W; ++j) out[j] = (double)in[j];
    }
  }
}

void copyNumPyImgToTomReal(PyObject *array, Tom_Real **rows, long H, long W) {
  copyNumPyImgToFloatDouble(array, rows, nullptr, H, W);
}

// PyArray_ISNOTSWAPPED is true for native byte order and for one-byte types, which have none.
int nativeElementType(PyObject *array) {
  PyArrayObject *a = asArray(array);
  return PyArray_ISNOTSWAPPED(a) ? PyArray_TYPE(a) : -1;
}

namespace {

// Steps 1-4 shared by the two checks.
int checkArrayCommon(PyObject *array, int nd, int *type) {
  if (!array || !PyArray_Check(array)) return -1;
  PyArrayObject *a = asArray(array);
  if (PyArray_NDIM(a) != nd) return -2;
  if (!PyArray_IS_C_CONTIGUOUS(a)) return -4;
  int t = nativeElementType(array);
  // *type is in/out: a positive value demands exactly that type, otherwise float32 or float64 is
  // accepted and the found type is stored; contiguity (-4) is checked before type (-3).
  if (*type > 0) {
    if (t != *type) return -3;
  } else if (t != NPY_FLOAT32 && t != NPY_FLOAT64) {
    return -3;
  }
  *type = t;
  return 0;
}

}  // namespace

// *rows and *cols are in/out: a positive value demands that extent, otherwise it is filled in. For
// example, *rows = 0 and *cols = 640 with a 480x640 array set *rows = 480; columns are checked
// first, so a mismatch in both gives -101.
int checkArrayFloatMatrix(PyObject *array, int nd, int *type, long *rows, long *cols) {
  int rc = checkArrayCommon(array, nd, type);
  if (rc) return rc;
  PyArrayObject *a = asArray(array);
  long c = nd > 1 ? (long)PyArray_DIM(a, 1) : 0;
  long r = nd > 0 ? (long)PyArray_DIM(a, 0) : 0;
  if (*cols > 0 && *cols != c) return -101;
  *cols = c;
  if (*rows > 0 && *rows != r) return -102;
  *rows = r;
  return 0;
}

int checkArrayFloatArray(PyObject *array, int nd, int *type, long *dims) {
  int rc = checkArrayCommon(array, nd, type);
  if (rc) return rc;
  PyArrayObject *a = asArray(array);
  for (int i = 0; i < nd; ++i) {
    long e = (long)(int)PyArray_DIM(a, i);
    // Dimension i mismatching gives -(101+i): dimension 0 gives -101, dimension 2 gives -103.
    if (dims[i] > 0 && dims[i] != e) return -(101 + i);
    dims[i] = e;
  }
  return 0;
}

// Non-negative codes pass through untouched. -101 to -106 name dimensions 1 to 6, e.g. -102 names
// dimension 2; codes not listed get a generic text.
int errCheckArray(int code) {
  if (code >= 0) return code;
  switch (code) {
    case -1: snprintf(BufWraTmp, sizeof(BufWraTmp), "expecting a NumPy array"); break;
    case -2: snprintf(BufWraTmp, sizeof(BufWraTmp), "wrong number of dimension in the array"); break;
    case -3: snprintf(BufWraTmp, sizeof(BufWraTmp), "expecting a uint16 array"); break;
    case -4: snprintf(BufWraTmp, sizeof(BufWraTmp), "expecting a 2D CONTIGUOS array"); break;
    default:
      if (code <= -101 && code >= -106)
        snprintf(BufWraTmp, sizeof(BufWraTmp), "expected the dimension %d to be different",
                 -code - 100);
      else
        snprintf(BufWraTmp, sizeof(BufWraTmp), "Unkown error");
  }
  return code;
}
