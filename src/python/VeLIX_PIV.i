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

// Attribute assignment on the module's own classes: a name the class does
// not have is refused (a misspelt setting would otherwise be stored on the
// Python object and change nothing), and so is a method or another class
// member that is not an attribute. The classes stay open to the class
// statement (class members can still be replaced), and a Python subclass
// that a user writes keeps Python's usual freedom: its instances take any
// attribute. SWIG's own "this" goes through as before. The refusal carries
// the name and the object, from which the interpreter's report adds its
// "Did you mean" hint.
%pythoncode %{
def _velix_class_member(cls, name):
    for klass in cls.__mro__:
        if name in klass.__dict__:
            return True, klass.__dict__[name]
    return False, None


def _velix_setattr(self, name, value):
    cls = type(self)
    if cls in _velix_closed_classes and name != "this":
        found, member = _velix_class_member(cls, name)
        if not found or not hasattr(type(member), "__set__"):
            if found:
                text = "'%s' object attribute '%s' is read-only" % (cls.__name__, name)
            else:
                text = "'%s' object has no attribute '%s'" % (cls.__name__, name)
            err = AttributeError(text)
            err.name = name
            err.obj = self
            raise err
    object.__setattr__(self, name, value)


_velix_closed_classes = frozenset(
    value for value in list(globals().values())
    if isinstance(value, type) and value.__module__ == __name__ and "thisown" in value.__dict__)


# Copies: an object of the module's own classes is a handle on native memory
# (a record, a façade and its buffers, or a view into another object), and
# Python's generic copy would duplicate the handle, not the memory: the copy
# and the original would then change together. copy.copy, copy.deepcopy and
# pickle (which would store an address) are
# therefore refused with a TypeError that names the class; a new object is
# made with the class itself and its attributes set from the first.
def _velix_no_copy(self, *args):
    raise TypeError("cannot copy '%s' object: it is a handle on native memory that a copy "
                    "would share; create a new '%s' and set its attributes"
                    % (type(self).__name__, type(self).__name__))


def _velix_no_pickle(self, *args):
    raise TypeError("cannot pickle '%s' object" % type(self).__name__)


for _velix_class in _velix_closed_classes:
    _velix_class.__setattr__ = _velix_setattr
    _velix_class.__copy__ = _velix_no_copy
    _velix_class.__deepcopy__ = _velix_no_copy
    _velix_class.__reduce_ex__ = _velix_no_pickle
    _velix_class.__reduce__ = _velix_no_pickle
del _velix_class
%}
