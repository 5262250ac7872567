// Interface of the _VeLIX_PIV extension module.  SWIG turns it into the flat
// function table of _VeLIX_PIV and the proxy module VeLIX_PIV.py.  Only what
// Python may see is declared here; the records are declared field by field in
// their Python order, the core headers give the real layout.
%module(directors="1") VeLIX_PIV

%{
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ModuleInfo.h"
#include "ErrPy.h"
#include "UtilPy.h"
#include "PIVPy.h"
%}

%include "ModuleInfo.h"

// Buffer-format letters of the element types that the module accepts.
%constant const char *IDEN_INT = "i";
%constant const char *IDEN_DOUBLE = "d";
%constant const char *IDEN_FLOAT = "f";
%constant const char *IDEN_LONG = "l";

%include "typemaps.i"

typedef float Tom_Real;
typedef int (*fptr_t)(double t, int code, DataFromPIV *data);

%include "PIVTypemaps.i"
%include "SelfTypemaps.i"

// Every constructor, destructor and method declared below this point tests
// and clears the error bridge's flag and fails with the pending exception
// when it was set (or when a Python error is pending from another path).
// Attribute accessors leave the flag alone; they fail only on an error of
// their own.
%exception {
  $action
  if (velixIsAccessor("$symname") ? PyErr_Occurred() != NULL : velixWrapperFailed()) SWIG_fail;
}

%include "PIVClasses.i"
%include "CalibWorker.i"
%include "RecordClasses.i"
%include "CalibClasses.i"
%include "StereoClasses.i"
