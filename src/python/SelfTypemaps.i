// Argument 1 of the classes' functions, shared by every class of the module.

%{
// Release through delete_X: only an object that owns its record releases
// it, and it gives the record up for good (its pointer is cleared, so later
// accesses through it see no record). Other objects release nothing.
static void *velixTakeOwned(PyObject *obj, swig_type_info *ty, int *res) {
  void *p = NULL;
  *res = SWIG_ConvertPtr(obj, &p, ty, 0);
  if (!SWIG_IsOK(*res) || !p) return NULL;
  SwigPyObject *sobj = SWIG_Python_GetSwigThis(obj);
  if (!sobj || !(sobj->own & SWIG_POINTER_OWN)) return NULL;
  sobj->own = 0;
  sobj->ptr = NULL;
  return p;
}

%}

// Argument 1 resolved with the release rule of velixTakeOwned in delete_X.
%define VELIX_SELF_RELEASE(TYPE)
%typemap(in) TYPE *self (void *argp = 0, int res = 0) {
  if (strncmp("$symname", "delete_", 7) == 0) {
    $1 = reinterpret_cast<TYPE *>(velixTakeOwned($input, $descriptor(TYPE *), &res));
  } else {
    res = SWIG_ConvertPtr($input, &argp, $descriptor(TYPE *), 0);
    $1 = reinterpret_cast<TYPE *>(argp);
  }
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument 1 of type '" "$1_type" "'");
  }
}
%enddef

// Argument 1 of the records' functions: the release rule above, and None
// accepted only where velixAcceptsNone says so.
%define VELIX_RECORD_SELF(TYPE)
VELIX_SELF_RELEASE(TYPE)
%typemap(check) TYPE *self %{
  if (!$1 && !velixAcceptsNone("$symname")) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument 1 of type '" "$1_type" "'");
  }
%}
%enddef

// The PIV classes keep their own None checks (PIVTypemaps.i).
VELIX_SELF_RELEASE(PIV_Input)
VELIX_SELF_RELEASE(PIV_Output)
VELIX_SELF_RELEASE(ProcessingData)
VELIX_SELF_RELEASE(PIV)
VELIX_SELF_RELEASE(DataFromPIV)
