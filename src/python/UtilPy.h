// NumPy bridge: moves arrays between Python and the core.
//
// Every function reports by return code and, where it has a text, writes that
// text into BufWraTmp (ErrPy.h); none raises a Python exception itself (except
// initPy, which leaves ImportError pending when NumPy cannot be loaded). The
// caller turns a failure into an exception with VizADI_Err.
//
// Ownership: a result slot (PyObject **) owns one reference to an array or is
// null; each function that fills a slot first drops the array it held. Views
// (copyPointer*) do not own their memory: the owner of that memory re-makes
// the view after every reallocation. Buffers made by the AllCopia* input
// copies belong to the record that receives them.
//
// Thread safety: every function except the pure copies (copyNumPyImgTo*,
// copyRealMatToUint16NpArray, copyDoubleMat, copyInt32Mat) must run in a
// thread holding the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "ModuleInfo.h"
#include "foundation/TomTypes.h"

typedef intptr_t velix_npy_intp;  // same width as npy_intp

// Makes NumPy's C interface ready (once per process; later calls are cheap).
// 0 on success; -1 with ImportError "numpy._core.multiarray failed to import"
// pending when NumPy is missing or incompatible. Callers stop on -1.
int initPy(void);
// The PIV façade's name for the same readiness step (one shared table).
int pivInitPy(void);

// ---- NumPy input copied into core memory (0 on success)
// 1-D C-contiguous int32 -> malloc'ed vector (old one freed with free).
// -11 not an array, -10 not 1-D contiguous, -9 not int32, -1 memory.
// An empty array gives a valid vector of length 0.
int AllCopiaNumpyVect(PyObject *array, int **vec, int *n);
// As above into a 64-byte-aligned buffer (old one freed with the aligned free).
int AllCopiaNumpyVectAligned(PyObject *array, int **vec, int *n);
// 2-D C-contiguous float32 -> new H x W AmallocArray (old one aligned-freed).
int AllCopiaNumpyMatAlligned(PyObject *array, Tom_Real ***mat, int *H, int *W);
// 2-D C-contiguous uint16 -> new H x W AmallocArray of unsigned short.
int AllCopiaNumpyMatAllignedUShort(PyObject *array, unsigned short ***mat, int *H, int *W);

// ---- core data handed back as new NumPy arrays (0, or -1 with slot null)
int CopySingleFloatMatStartFrom1(PyObject **slot, Tom_Real **rows, int nrows, int ncols);
int CopySingleFloatMat(PyObject **slot, Tom_Real **rows, int nrows, int ncols);
int CopySingleVectorInt32(PyObject **slot, const int *v, int n);
int CopySingleVectorInt(PyObject **slot, const int *v, int n);
int CopySingleVectorTomReal(PyObject **slot, const Tom_Real *v, int n);
int CopySingleVectorDouble(PyObject **slot, const double *v, int n);
int allocNumPyMat(PyObject **slot, int nrows, int ncols, int typenum);
int allocNumPyArray(PyObject **slot, int nd, const velix_npy_intp *dims, int typenum);

// ---- views of core memory (0, or -1 with slot null)
int copyPointerVet(int typenum, PyObject **slot, void *data, int n);
int copyPointerMat(int typenum, PyObject **slot, void *data, int nrows, int ncols);
int copyPointerArray(int typenum, PyObject **slot, void *data, int nd, const velix_npy_intp *dims);

// A view whose memory is a counted block of the core (foundation/all_deall.h):
// the view's NumPy base takes one hold on block, so the memory outlives a
// release or reallocation by the core and goes with the view's last
// reference. As copyPointerMat otherwise (same failure text).
int copyPointerMatHeld(int typenum, PyObject **slot, void *data, int nrows, int ncols,
                       void *block);

// The same for an nd-dimensional view (failure text of copyPointerArray).
int copyPointerArrayHeld(int typenum, PyObject **slot, void *data, int nd,
                         const velix_npy_intp *dims, void *block);

// ---- assignment to a view attribute from Python
// When the slot holds a view of core memory (made by the functions above),
// value is copied into that memory, never put in the view's place: value
// must convert to an array of the view's shape whose numbers the view's
// element type holds (booleans and integers within the int32 range for an
// int32 view; booleans, integers and reals for a real view, rounded to the
// nearest float32 for a float32 view, as the real attributes are). An empty
// slot, or one holding an object stored before, takes value itself (None
// empties it). 0, or -1 with a Python exception set and nothing written:
// ValueError for another shape or an integer out of range, TypeError for
// None or numbers of another kind; its text, after "in method '<setter>',
// argument 2: ", names the expected shape and dtype and what was given.
int assignViewSlot(PyObject **slot, PyObject *value, const char *setter);

// The dtype of a NumPy array as NumPy prints it ("uint16"), for messages;
// "another type" when it has no text.
std::string dtypeText(PyObject *array);

// ---- core rows written into the slot's existing array (no checks; 0)
// Values are truncated toward zero (saturated to the int64 range) and their
// low 16 bits stored.
int copyRealMatToUint16NpArray(PyObject **slot, const float **frows, const double **drows,
                               int nrows, int ncols);
int copyDoubleMat(PyObject **slot, const double **rows, int nrows, int ncols);
int copyInt32Mat(PyObject **slot, const int **rows, int nrows, int ncols);

// ---- arrays used in place
// Row-pointer tables over the array's own data (release with
// handmade_aligned_free); extents stored in *dims (malloc'ed when null).
void *AllPointerCopiaNumpy(PyObject *array, int elsize, int nd, long **dims);
// uint16 H x W image -> float rows (frows) or double rows (drows).
void copyNumPyImgToFloatDouble(PyObject *array, float **frows, double **drows, long H, long W);
void copyNumPyImgToTomReal(PyObject *array, Tom_Real **rows, long H, long W);

// ---- checks of caller arrays (codes for errCheckArray)
// The element type number of a NumPy array whose numbers are stored in the
// machine's byte order (or have no byte order: one-byte types); -1, which
// no type number is, for an array in the other byte order, whose numbers
// the core would read as other values. Every check of a caller's array
// compares this, not the bare type number, so such an array is refused with
// the element-type text of the check that met it. The argument must be a
// NumPy array.
int nativeElementType(PyObject *array);
int checkArrayFloatMatrix(PyObject *array, int nd, int *type, long *rows, long *cols);
int checkArrayFloatArray(PyObject *array, int nd, int *type, long *dims);
// Writes the text of a check code into BufWraTmp; returns code unchanged.
int errCheckArray(int code);
