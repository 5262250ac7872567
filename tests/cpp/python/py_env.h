// Embedded interpreter for the bridge tests: started once for the whole
// test program, with NumPy's C interface made ready.
#pragma once
#include <Python.h>

// Runs `code` in __main__ and returns the object bound to `name` there (new
// reference), or null with the Python error printed.
PyObject *pyEval(const char *code, const char *name);

// Element size of an array, through its Python attribute.
long PyArray_ITEMSIZE_of(PyObject *array);
// Data pointer of a C-contiguous array, through the buffer protocol.
void *PyArray_DATA_of(PyObject *array);
