#include "py_env.h"

#include <gtest/gtest.h>

#include "UtilPy.h"

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_Initialize();
    ASSERT_EQ(initPy(), 0) << "NumPy C interface not available";
    ASSERT_EQ(PyRun_SimpleString("import numpy as np"), 0);
  }
  // The interpreter is left running: NumPy does not support re-initialisation
  // and finalising it at exit gains nothing in a test program.
};

const ::testing::Environment *const kEnv =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

PyObject *pyEval(const char *code, const char *name) {
  // Nothing to run in when the interpreter could not be set up (the
  // environment's SetUp failed and every test was skipped).
  if (!Py_IsInitialized()) return nullptr;
  PyObject *main = PyImport_AddModule("__main__");
  if (!main) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject *globals = PyModule_GetDict(main);
  PyObject *r = PyRun_String(code, Py_file_input, globals, globals);
  if (!r) {
    PyErr_Print();
    return nullptr;
  }
  Py_DECREF(r);
  PyObject *o = PyDict_GetItemString(globals, name);
  Py_XINCREF(o);
  return o;
}

long PyArray_ITEMSIZE_of(PyObject *array) {
  PyObject *s = PyObject_GetAttrString(array, "itemsize");
  long v = s ? PyLong_AsLong(s) : -1;
  Py_XDECREF(s);
  return v;
}

void *PyArray_DATA_of(PyObject *array) {
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  void *p = view.buf;
  PyBuffer_Release(&view);  // the array keeps its data alive
  return p;
}
