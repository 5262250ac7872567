// Interface of the _VeLIX_PIV extension module.  SWIG turns it into the flat
// function table of _VeLIX_PIV and the proxy module VeLIX_PIV.py.
%module VeLIX_PIV

%{
#include "UtilPy.h"
%}

%include "UtilPy.h"

// Buffer-format letters of the element types that the module accepts.
%constant const char *IDEN_INT = "i";
%constant const char *IDEN_DOUBLE = "d";
%constant const char *IDEN_FLOAT = "f";
%constant const char *IDEN_LONG = "l";
