// NumPy bridge: input copies, checks, result slots and views, driven through
// an embedded interpreter with real NumPy arrays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "ErrPy.h"
#include "UtilPy.h"
#include "foundation/all_deall.h"
#include "py_env.h"

namespace {

// Evaluates `expr` with numpy imported as np; new reference.
PyObject *np(const std::string &expr) {
  // The expression is bound to _r and read back by pyEval.
  std::string code = "import numpy as np\n_r = " + expr + "\n";
  PyObject *o = pyEval(code.c_str(), "_r");
  // A failed evaluation fails the test but still returns null, so callers release it with
  // Py_XDECREF.
  EXPECT_NE(o, nullptr) << expr;
  return o;
}

// code is the expected return value, text the expected BufWraTmp on a refusal, and n the expected
// length on success.
struct VectCase {
  const char *expr;
  int code;
  const char *text;
  int n;
};

void PrintTo(const VectCase &c, std::ostream *os) { *os << c.expr; }

class UtilPyVect : public ::testing::TestWithParam<VectCase> {};

TEST_P(UtilPyVect, CopyIntoCoreVector) {
  const VectCase &c = GetParam();
  PyObject *a = np(c.expr);
  // A one-int vector holding 77, with n set to -5, lets a refusal be checked to leave both
  // untouched.
  int *old = static_cast<int *>(malloc(sizeof(int)));
  old[0] = 77;
  int *vec = old;
  int n = -5;
  // Cleared so that the text checked on a refusal can only have come from this call.
  BufWraTmp[0] = '\0';
  EXPECT_EQ(AllCopiaNumpyVect(a, &vec, &n), c.code);
  if (c.code == 0) {
    ASSERT_NE(vec, nullptr);  // also for an empty array
    EXPECT_EQ(n, c.n);
    // Each array holds 10, 20, 30…, so element i is 10*(i+1); for example i=2 gives 30.
    for (int i = 0; i < n; ++i) EXPECT_EQ(vec[i], 10 * (i + 1));
  } else {
    EXPECT_EQ(vec, old);  // the old vector stays
    EXPECT_EQ(vec[0], 77);
    EXPECT_EQ(n, -5);
    EXPECT_STREQ(BufWraTmp, c.text);
  }
  // Releases with free whatever vector vec holds after the call.
  free(vec);
  Py_XDECREF(a);
}

// A byte-swapped int32 ('S') is refused with -9, like a wrong width; a strided slice is refused
// with -10 even though it is 1-D; a list is not an array (-11).
INSTANTIATE_TEST_SUITE_P(
    Table, UtilPyVect,
    ::testing::Values(VectCase{"np.array([10,20,30,40], dtype=np.int32)", 0, "", 4},
                      VectCase{"np.zeros(0, dtype=np.int32)", 0, "", 0},
                      // Byte order: only the machine's own, however it is spelt.
                      VectCase{"np.array([10,20,30], dtype='=i4')", 0, "", 3},
                      VectCase{"np.array([10,20,30], dtype=np.dtype(np.int32).newbyteorder('S'))",
                               -9, "Expecting an int array ", 0},
                      VectCase{"np.array([10,20], dtype=np.int64)", -9, "Expecting an int array ", 0},
                      VectCase{"np.zeros((2,2), dtype=np.int32)", -10, "Expecting 1D CONTIGUOS array", 0},
                      VectCase{"np.arange(0, 8, dtype=np.int32)[::2]", -10,
                               "Expecting 1D CONTIGUOS array", 0},
                      VectCase{"[10, 20]", -11, "Expecting NumPy array", 0}));

struct MatCase {
  const char *expr;
  int code;
  const char *text;
};

void PrintTo(const MatCase &c, std::ostream *os) { *os << c.expr; }

class UtilPyMat : public ::testing::TestWithParam<MatCase> {};

TEST_P(UtilPyMat, RefusesWrongArrays) {
  const MatCase &c = GetParam();
  PyObject *a = np(c.expr);
  Tom_Real **mat = nullptr;
  int H = -1, W = -1;
  // On a refusal mat stays null and H keeps -1, and the text names the dtype that was found.
  EXPECT_EQ(AllCopiaNumpyMatAlligned(a, &mat, &H, &W), c.code);
  EXPECT_STREQ(BufWraTmp, c.text);
  EXPECT_EQ(mat, nullptr);
  EXPECT_EQ(H, -1);
  Py_XDECREF(a);
}

// A big-endian float32 is refused and reported as >f4; a transposed array is not C-contiguous, so
// it gets -10, the same as a 3-D array.
INSTANTIATE_TEST_SUITE_P(
    Table, UtilPyMat,
    ::testing::Values(MatCase{"np.zeros((4,5))", -9, "Expecting a float32 array, got float64"},
                      MatCase{"np.zeros((4,5), dtype='>f4')", -9, "Expecting a float32 array, got >f4"},
                      MatCase{"np.zeros((4,5), dtype=np.uint8)", -9, "Expecting a float32 array, got uint8"},
                      MatCase{"np.zeros((4,5), dtype=np.int32)", -9, "Expecting a float32 array, got int32"},
                      MatCase{"np.zeros((4,5), dtype=np.float32).T", -10, "Expecting 2D CONTIGUOS array"},
                      MatCase{"np.zeros((2,4,5), dtype=np.float32)", -10, "Expecting 2D CONTIGUOS array"},
                      MatCase{"3.0", -11, "Expecting NumPy array"}));

TEST(UtilPyMatCopy, ImageArrivesWhole) {
  // Element (i,j) holds i*640+j; for example (37,53) holds 23733, exact as float32 because every
  // value is below 2^24.
  PyObject *a = np("np.arange(480*640, dtype=np.float32).reshape(480, 640)");
  Tom_Real **mat = nullptr;
  int H = 0, W = 0;
  ASSERT_EQ(AllCopiaNumpyMatAlligned(a, &mat, &H, &W), 0);
  EXPECT_EQ(H, 480);
  EXPECT_EQ(W, 640);
  // Row 0 must start on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mat[0]) % 64, 0u);
  for (int i = 0; i < H; i += 37)
    for (int j = 0; j < W; j += 53) ASSERT_EQ(mat[i][j], (float)(i * 640 + j));
  // a second copy replaces (and releases) the first matrix
  ASSERT_EQ(AllCopiaNumpyMatAlligned(a, &mat, &H, &W), 0);
  // Only the matrix from the second copy is freed here.
  handmade_aligned_free(mat);
  Py_DECREF(a);

  PyObject *u = np("np.arange(12, dtype=np.uint16).reshape(3, 4)");
  unsigned short **um = nullptr;
  ASSERT_EQ(AllCopiaNumpyMatAllignedUShort(u, &um, &H, &W), 0);
  // In the 3x4 arange, element (2,3) is 2*4+3 = 11.
  EXPECT_EQ(um[2][3], 11);
  handmade_aligned_free(um);
  Py_DECREF(u);
}

// type, rows and cols are the inputs; a zero extent is read from the array and a nonzero one is
// checked against it. The *Out fields are checked only when code is 0.
struct CheckCase {
  const char *expr;
  int type, rows, cols;
  int code, typeOut, rowsOut, colsOut;
};

void PrintTo(const CheckCase &c, std::ostream *os) {
  *os << c.expr << " type " << c.type << " rows " << c.rows << " cols " << c.cols;
}

class UtilPyCheckMatrix : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UtilPyCheckMatrix, Codes) {
  const CheckCase &c = GetParam();
  PyObject *a = np(c.expr);
  int type = c.type;
  long rows = c.rows, cols = c.cols;
  EXPECT_EQ(checkArrayFloatMatrix(a, 2, &type, &rows, &cols), c.code);
  if (c.code == 0) {
    EXPECT_EQ(type, c.typeOut);
    EXPECT_EQ(rows, c.rowsOut);
    EXPECT_EQ(cols, c.colsOut);
  }
  Py_XDECREF(a);
}

// Type 0 accepts float32 (11 back) or float64 (12); type 4 accepts only native uint16 (4). A 3-D
// slice has the wrong number of dimensions (-2), a transpose is not contiguous (-4), and a wrong
// row count gives -101 while 9 rows with 4 columns gives -102.
INSTANTIATE_TEST_SUITE_P(
    Table, UtilPyCheckMatrix,
    ::testing::Values(CheckCase{"np.zeros((3,4), dtype=np.float32)", 0, 0, 0, 0, 11, 3, 4},
                      CheckCase{"np.zeros((3,4))", 0, 0, 0, 0, 12, 3, 4},
                      CheckCase{"np.zeros((3,4), dtype=np.uint16)", 4, 3, 4, 0, 4, 3, 4},
                      CheckCase{"np.zeros((3,4), dtype=np.float32)", 4, 0, 0, -3},
                      CheckCase{"np.zeros((3,4), dtype='>u2')", 4, 0, 0, -3},
                      CheckCase{"np.zeros((3,4), dtype='>f4')", 0, 0, 0, -3},
                      CheckCase{"np.zeros((3,4), dtype='>f8')", 0, 0, 0, -3},
                      CheckCase{"np.zeros((3,4), dtype='=u2')", 4, 0, 0, 0, 4, 3, 4},
                      CheckCase{"np.zeros((3,4), dtype=np.int32)", 0, 0, 0, -3},
                      CheckCase{"np.zeros((3,4,2), dtype=np.float32)[:, ::2]", 0, 0, 0, -2},
                      CheckCase{"np.zeros((4,3), dtype=np.float32).T", 0, 0, 0, -4},
                      CheckCase{"np.zeros((3,4), dtype=np.float32)", 0, 9, 9, -101},
                      CheckCase{"np.zeros((3,4), dtype=np.float32)", 0, 9, 4, -102},
                      CheckCase{"None", 0, 0, 0, -1}));

TEST(UtilPyCheckArray, ExtentsAreReadAndChecked) {
  PyObject *a = np("np.zeros((4,6,3), dtype=np.float32)");
  int type = 0;
  long dims[3] = {0, 5, 0};
  // Extents are read and checked in order and stop at the first mismatch: dims[0] gets 4, dims[1]
  // set to 5 does not match 6 (-102), and dims[2] is never reached, so it stays 0.
  EXPECT_EQ(checkArrayFloatArray(a, 3, &type, dims), -102);
  EXPECT_EQ(dims[0], 4);
  EXPECT_EQ(dims[1], 5);
  EXPECT_EQ(dims[2], 0);
  long ok[3] = {4, 0, 3};
  // Given extents that match, the zero in the middle is filled with 6.
  EXPECT_EQ(checkArrayFloatArray(a, 3, &type, ok), 0);
  EXPECT_EQ(ok[1], 6);
  Py_DECREF(a);
}

TEST(UtilPyCheckArray, ErrorTexts) {
  struct {
    int code;
    const char *text;
  } rows[] = {{-1, "expecting a NumPy array"},
              {-2, "wrong number of dimension in the array"},
              {-3, "expecting a uint16 array"},
              {-4, "expecting a 2D CONTIGUOS array"},
              {-103, "expected the dimension 3 to be different"},
              {-100, "Unkown error"},
              {-107, "Unkown error"}};
  for (auto &r : rows) {
    BufWraTmp[0] = '\0';
    // errCheckArray returns its code unchanged; -100 and -107 are not in the table and get the
    // same fallback text.
    EXPECT_EQ(errCheckArray(r.code), r.code);
    EXPECT_STREQ(BufWraTmp, r.text);
  }
  snprintf(BufWraTmp, sizeof(BufWraTmp), "untouched");
  // A positive code writes no text.
  EXPECT_EQ(errCheckArray(2), 2);
  EXPECT_STREQ(BufWraTmp, "untouched");
}

// Builds a 1-based border matrix (rows 0..n+1, columns 0..m+1) with value
// 100*i + j in the interior.
Tom_Real **borderMatrix(int n, int m) {
  Tom_Real **b = static_cast<Tom_Real **>(AmallocCore(1, 4, nullptr, 2, n + 2, m + 2));
  for (int i = 0; i < n + 2; ++i)
    for (int j = 0; j < m + 2; ++j)
      b[i][j] = (i >= 1 && i <= n && j >= 1 && j <= m) ? (Tom_Real)(100 * i + j) : -1.0f;
  return b;
}

TEST(UtilPySlots, StartFrom1CopiesTheInterior) {
  Tom_Real **b = borderMatrix(3, 4);
  PyObject *slot = nullptr;
  // Rows 1..3 and columns 1..4 go into a 3x4 float32 array; for example b[1][1]=101 lands at
  // [0][0] and b[3][4]=304 at [2][3].
  ASSERT_EQ(CopySingleFloatMatStartFrom1(&slot, b, 3, 4), 0);
  PyObject *main = PyImport_AddModule("__main__");
  PyObject_SetAttrString(main, "_slot", slot);
  PyObject *ok = pyEval(
      "_ok = bool((_slot == np.array([[100*i + j for j in range(1,5)] for i in range(1,4)],"
      " dtype=np.float32)).all()) and _slot.dtype == np.float32\n", "_ok");
  EXPECT_EQ(ok, Py_True);
  Py_XDECREF(ok);
  PyObject_DelAttrString(main, "_slot");

  // Zero rows gives an empty (0,4) array, not an error; the slot that already held the first array
  // is reused.
  ASSERT_EQ(CopySingleFloatMatStartFrom1(&slot, b, 0, 4), 0);
  PyObject *shape = PyObject_GetAttrString(slot, "shape");
  PyObject *expected = Py_BuildValue("(ii)", 0, 4);
  EXPECT_EQ(PyObject_RichCompareBool(shape, expected, Py_EQ), 1);
  Py_DECREF(shape);
  Py_DECREF(expected);
  Py_XDECREF(slot);
  handmade_aligned_free(b);
}

TEST(UtilPySlots, RefillDropsThePreviousArrayOnce) {
  int v[3] = {1, 2, 3};
  PyObject *slot = nullptr;
  ASSERT_EQ(CopySingleVectorInt32(&slot, v, 3), 0);
  PyObject *first = slot;
  // Holding a reference of our own keeps the first array alive, so its count can be read after the
  // refill.
  Py_INCREF(first);  // our own reference: the slot holds exactly one more
  Py_ssize_t before = Py_REFCNT(first);
  ASSERT_EQ(CopySingleVectorTomReal(&slot, reinterpret_cast<const Tom_Real *>(v), 3), 0);
  // The refill drops exactly one reference, the slot's own, and puts a new array in the slot.
  EXPECT_EQ(Py_REFCNT(first), before - 1);
  EXPECT_NE(slot, first);
  Py_DECREF(first);
  double d[2] = {1.5, -2.5};
  ASSERT_EQ(CopySingleVectorDouble(&slot, d, 2), 0);
  // The double refill gives 8-byte elements.
  EXPECT_EQ(PyArray_ITEMSIZE_of(slot), 8);
  Py_XDECREF(slot);
}

TEST(UtilPySlots, ViewsShareCoreMemory) {
  float data[6] = {0, 1, 2, 3, 4, 5};
  PyObject *slot = nullptr;
  // The array is a view over data rather than a copy, which the write below proves.
  ASSERT_EQ(copyPointerMat(11, &slot, data, 2, 3), 0);
  PyObject *main = PyImport_AddModule("__main__");
  PyObject_SetAttrString(main, "_view", slot);
  // [1,2] of a 2x3 view is flat index 5, so the sum is 0+1+2+3+4+42 = 52.
  PyObject *r = pyEval("_view[1, 2] = 42.0\n_r = int(_view.sum())\n", "_r");
  EXPECT_EQ(PyLong_AsLong(r), 0 + 1 + 2 + 3 + 4 + 42);
  Py_XDECREF(r);
  EXPECT_EQ(data[5], 42.0f);
  // The view is removed from __main__ and released while the stack array it reads is still in
  // scope.
  PyObject_DelAttrString(main, "_view");
  Py_XDECREF(slot);
}

TEST(UtilPySlots, FailedCreationLeavesTextAndNullSlot) {
  velix_npy_intp dims[3] = {2, 3, 4};
  PyObject *slot = nullptr;
  // type number 9999 does not exist: creation fails, no error stays pending
  EXPECT_EQ(allocNumPyArray(&slot, 3, dims, 9999), -1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_STREQ(BufWraTmp, "Dimensions: 2*3*4; size=9999\n");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ASSERT_EQ(allocNumPyArray(&slot, 3, dims, 11), 0);
  Py_XDECREF(slot);
}

TEST(UtilPyInPlace, PointerTablesOverArrayData) {
  PyObject *a = np("np.arange(24, dtype=np.float64).reshape(4, 6)");
  long *dims = nullptr;
  // Builds a table of row pointers over the array's own data (element size 8, 2 dimensions), plus
  // an extents vector released with free; rows[3][5] is 3*6+5 = 23.
  double **rows = static_cast<double **>(AllPointerCopiaNumpy(a, 8, 2, &dims));
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(dims[0], 4);
  EXPECT_EQ(dims[1], 6);
  EXPECT_EQ(rows[3][5], 23.0);
  handmade_aligned_free(rows);
  free(dims);
  // An element size of 4 does not match float64, so the call returns null and the text names the
  // size asked for.
  EXPECT_EQ(AllPointerCopiaNumpy(a, 4, 2, &dims), nullptr);
  EXPECT_STREQ(BufWraTmp, "Expecting 2D CONTIGUOS array with the size of the element:4");
  Py_DECREF(a);
  // The data are used in place: the other byte order would give other
  // numbers; one-byte elements have no order.
  PyObject *swapped = np("np.arange(24, dtype='>f8').reshape(4, 6)");
  // A big-endian float64 is refused with the same text, since its bytes would be read in place in
  // the wrong order.
  EXPECT_EQ(AllPointerCopiaNumpy(swapped, 8, 2, &dims), nullptr);
  EXPECT_STREQ(BufWraTmp, "Expecting 2D CONTIGUOS array with the size of the element:8");
  EXPECT_EQ(nativeElementType(swapped), -1);
  Py_DECREF(swapped);
  PyObject *bytes = np("np.arange(24, dtype='>u1').reshape(4, 6)");
  // Reset so that the next call allocates a new extents vector.
  dims = nullptr;  // freed above: a new extents vector
  unsigned char **b = static_cast<unsigned char **>(AllPointerCopiaNumpy(bytes, 1, 2, &dims));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[3][5], 23);
  EXPECT_EQ(nativeElementType(bytes), 2);  // NPY_UINT8
  handmade_aligned_free(b);
  free(dims);
  Py_DECREF(bytes);
}

TEST(UtilPyInPlace, Uint16ConversionsBothWays) {
  PyObject *img = np("np.array([[0, 1, 65535], [300, 7, 9]], dtype=np.uint16)");
  float f0[3], f1[3];
  float *fr[2] = {f0, f1};
  // Every uint16 value converts to float exactly, up to 65535.
  copyNumPyImgToTomReal(img, fr, 2, 3);
  EXPECT_EQ(f0[2], 65535.0f);
  EXPECT_EQ(f1[0], 300.0f);
  Py_DECREF(img);

  PyObject *slot = np("np.zeros((1, 4), dtype=np.uint16)");
  double row[4] = {70000.7, -1.5, 1e30, 12.9};
  const double *dr[1] = {row};
  copyRealMatToUint16NpArray(&slot, nullptr, dr, 1, 4);
  const unsigned short *out = static_cast<const unsigned short *>(
      PyArray_DATA_of(slot));
  // 12.9 gives 12 and -1.5 gives 65535, the low 16 bits of -1, so values are cut toward zero
  // (rounding down would give -2, that is 65534).
  EXPECT_EQ(out[0], 4464);   // 70000 mod 65536
  EXPECT_EQ(out[1], 65535);  // -1 in the low 16 bits
  EXPECT_EQ(out[2], 65535);  // saturated to INT64_MAX, low bits all ones
  EXPECT_EQ(out[3], 12);
  Py_DECREF(slot);
}

}  // namespace
