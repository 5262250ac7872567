// Error bridge of the Python layer: every failure the module reports to
// Python is framed here as one message with the product heading, a category
// line and the detail lines, raised as a Python exception, and recorded in a
// process-wide flag that the generated wrappers test after every
// constructor, destructor and method call.
//
// Thread safety: the buffers and the flag are process-wide and unlocked; call
// only from a thread that holds the interpreter lock (the module never
// releases it).
#pragma once

#include <Python.h>

#include "foundation/TomTypes.h"

struct OutputVar;

// Text of the last exception raised by VizADI_Err.
extern char BufVizADIErr[MAX_CHAR];
// Detail text prepared by the failing operation (NumPy bridge, cfg readers,
// core error formatter).
extern char BufWraTmp[MAX_CHAR];
// 1 after VizADI_Err raised an exception, 0 after a reset.
extern int flagErrorSetVizADIErr;

// Categories (kinds) of the failing operation.
enum {
  VIZADI_GENERAL = -3,
  VIZADI_PIV_RUN = -1000,
  VIZADI_SET_VECT = -1005,
  VIZADI_SET_WINDOWING_VECT = -1006,
  VIZADI_SET_IMG = -1010,
  VIZADI_READ_CFG = -1011,
  VIZADI_CALIBRATION = -1012,
  VIZADI_VOVEZ_PIV = -1013,
  VIZADI_STEREO = -1014,
  VIZADI_ANI_DIFF = -1015
};

// Composes the message of (kind, type) in BufVizADIErr, raises it (MemoryError
// for type -1, TypeError for types -3 and -5 and for kind -3, else `exc` or
// RuntimeError when `exc` is null), sets the flag and returns `kind`.
// `coreCode` is read only for kind -1000 with type 1: the Process result code
// whose text follows "Error from VeLIX-PIV library"; `run`, when given, is the
// result record of that Process call, whose cause line (Err_PivProcessCause)
// follows the text.
int VizADI_Err(long kind, long type, PyObject *exc, int coreCode = 0,
               const OutputVar *run = nullptr);

// 1 when the error flag is set, else 0; a non-zero `reset` also clears it.
int isErrorSetVizADIErr(int reset);
void setErrorSetVizADIErr(int value);

// Writes the text of a configuration-reading failure into BufWraTmp and
// returns `code` (-2000 wrong tag, -1000 not opened, -N bad line N).
int errReadingCfg(int code, const char *path, const char *tag);

// What the generated wrappers test after a façade call: the bridge's flag
// (cleared) or any Python error left pending by another path (e.g. the
// ImportError of a failed NumPy import).
inline int velixWrapperFailed(void) {
  int flagged = isErrorSetVizADIErr(1);
  return flagged || PyErr_Occurred() != nullptr;
}
