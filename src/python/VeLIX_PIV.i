// Interface of the _VeLIX_PIV extension module.  SWIG turns it into the flat
// function table of _VeLIX_PIV and the proxy module VeLIX_PIV.py.
%module VeLIX_PIV

%{
#include "ModuleInfo.h"
#include "ErrPy.h"
#include "UtilPy.h"
%}

%include "ModuleInfo.h"

// Buffer-format letters of the element types that the module accepts.
%constant const char *IDEN_INT = "i";
%constant const char *IDEN_DOUBLE = "d";
%constant const char *IDEN_FLOAT = "f";
%constant const char *IDEN_LONG = "l";

// Every constructor, destructor and method declared below this point fails
// with the pending exception when the error bridge raised one (or when a
// Python error is pending from another path). Attribute accessors and the
// module functions above are not wrapped by it.
%exception {
  $action
  if (velixWrapperFailed()) SWIG_fail;
}
