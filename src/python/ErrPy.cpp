#include "ErrPy.h"

#include <cstdio>
#include <cstring>

#include "foundation/GestErr.h"
#include "piv/PivCheck.h"

char BufVizADIErr[MAX_CHAR];
char BufWraTmp[MAX_CHAR];
int flagErrorSetVizADIErr = 0;

namespace {

// Appends `piece` and one line break, cut to the room left in the buffer so
// a message never exceeds MAX_CHAR - 1 characters.
void appendLine(const char *piece) {
  size_t used = strlen(BufVizADIErr);
  if (used + 1 >= sizeof(BufVizADIErr)) return;
  snprintf(BufVizADIErr + used, sizeof(BufVizADIErr) - used, "%s\n", piece);
}

void heading(const char *category) {
  snprintf(BufVizADIErr, sizeof(BufVizADIErr), "\n***  VeLIX   *** \n*** %s ***\n", category);
}

struct KindRow {
  long kind;
  const char *category;
};

const KindRow kKinds[] = {
    {VIZADI_PIV_RUN, "PIV_Run"},
    {VIZADI_SET_VECT, "SetVect"},
    {VIZADI_SET_WINDOWING_VECT, "SetWindowingVect"},
    {VIZADI_SET_IMG, "SetImg"},
    {VIZADI_READ_CFG, "readCfg"},
    {VIZADI_CALIBRATION, "Calibration"},
    {VIZADI_VOVEZ_PIV, "Vovez Piv"},
    {VIZADI_STEREO, "Stereo"},
    {VIZADI_ANI_DIFF, "Anisotropic Diffusion"},
};

// Fixed detail texts of (kind, type) pairs; types -1, -2 and (-1000, 1) are
// composed from the prepared buffers instead.
struct DetailRow {
  long kind;
  long type;
  const char *text;
};

const DetailRow kDetails[] = {
    {VIZADI_CALIBRATION, -5, "Wrong type"},
    {VIZADI_STEREO, -5, "Wrong type"},
    {VIZADI_ANI_DIFF, -5, "Wrong type"},
    {VIZADI_CALIBRATION, -4, "The chosen plane (or camera) is outside the boundaries"},
    {VIZADI_PIV_RUN, 2, "Void images\n"},
    {VIZADI_PIV_RUN, 3, "A run of this PIV is in progress: start another one once it has ended"},
    {VIZADI_SET_VECT, 2, "Expected 2-4 elements in the input list"},
    {VIZADI_SET_WINDOWING_VECT, 2, "Expected 5 elements in the input list"},
    {VIZADI_SET_IMG, 1, "Expected a list of 2 images (2-D float32 arrays of one size)"},
    {VIZADI_SET_IMG, 2, "Expected 2 images in the input list"},
    {VIZADI_CALIBRATION, 2, "Expected 2 images in the input list"},
    {VIZADI_CALIBRATION, 3, "Point not found"},
    {VIZADI_CALIBRATION, 4, "The minimum number of cameras is 1"},
};

bool knowsMemory(long kind) { return kind != VIZADI_READ_CFG; }
bool knowsPrepared(long kind) { return kind != VIZADI_PIV_RUN; }

}  // namespace

int VizADI_Err(long kind, long type, PyObject *exc, int coreCode, const OutputVar *run) {
  PyObject *cls = exc ? exc : PyExc_RuntimeError;
  if (type == -1) cls = PyExc_MemoryError;
  if (type == -3 || type == -5 || kind == VIZADI_GENERAL) cls = PyExc_TypeError;

  if (kind == VIZADI_GENERAL) {
    heading("General Error");
    appendLine("Input should be a list");
  } else {
    const char *category = nullptr;
    for (const KindRow &k : kKinds)
      if (k.kind == kind) category = k.category;
    if (!category) {
      // No operation passes an unlisted kind; say so instead of reusing
      // whatever text an earlier error left behind.
      heading("Error");
      appendLine("Unknown error\n");
    } else {
      heading(category);
      const char *fixed = nullptr;
      for (const DetailRow &d : kDetails)
        if (d.kind == kind && d.type == type) fixed = d.text;
      if (fixed) {
        appendLine(fixed);
      } else if (type == -1 && knowsMemory(kind)) {
        appendLine("Memory allocation\n");
        appendLine(BufWraTmp);
      } else if (type == -2 && knowsPrepared(kind)) {
        appendLine(BufWraTmp);
      } else if (type == 1 && kind == VIZADI_PIV_RUN) {
        appendLine("Error from VeLIX-PIV library\n");
        BufWraTmp[0] = '\0';
        Err_PivProcess(coreCode, BufWraTmp);
        appendLine(BufWraTmp);
        BufWraTmp[0] = '\0';
        Err_PivProcessCause(coreCode, run, BufWraTmp);
        if (BufWraTmp[0]) appendLine(BufWraTmp);
      } else {
        appendLine("Unknown error\n");
      }
    }
  }
  // Messages carry file names and bytes read from files: whatever is not
  // UTF-8 is shown escaped rather than failing the message itself.
  PyObject *text = PyUnicode_DecodeUTF8(BufVizADIErr, (Py_ssize_t)strlen(BufVizADIErr),
                                        "backslashreplace");
  if (text) {
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
  } else {
    PyErr_Clear();
    PyErr_SetString(cls, "Error");
  }
  setErrorSetVizADIErr(1);
  return (int)kind;
}

int isErrorSetVizADIErr(int reset) {
  int was = flagErrorSetVizADIErr ? 1 : 0;
  if (reset) flagErrorSetVizADIErr = 0;
  return was;
}

void setErrorSetVizADIErr(int value) { flagErrorSetVizADIErr = value; }

int errReadingCfg(int code, const char *path, const char *tag) {
  if (!path) path = "";
  if (code == -2000) {
    // The tag read from a file need not be terminated: take at most 8 bytes,
    // printable ASCII as it is and every other byte as \xNN.
    char tag8[8 * 4 + 1] = {0};
    if (tag) {
      size_t k = 0;
      for (int i = 0; i < 8 && tag[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(tag[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
          tag8[k++] = static_cast<char>(c);
        } else {
          snprintf(tag8 + k, sizeof(tag8) - k, "\\x%02x", c);
          k += 4;
        }
      }
    }
    snprintf(BufWraTmp, sizeof(BufWraTmp),
             "Error reading TAG of the .cfg file %s or TAG \"%s\" unknown", path, tag8);
  } else if (code == -1000) {
    char why[300];
    if (MotivoApertura(path, why, sizeof why))
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Error opening the cfg file:%s (%s)", path, why);
    else
      snprintf(BufWraTmp, sizeof(BufWraTmp), "Error opening the cfg file:%s", path);
  } else {
    snprintf(BufWraTmp, sizeof(BufWraTmp), "Error reading line %d of cfg file %s", -code, path);
  }
  return code;
}
