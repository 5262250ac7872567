// Texts of the pre-processing codes. Formatted straight into the caller's
// buffer: the batch job's threads report at once, so no shared scratch.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/GestErr.h"
#include "foundation/ReadImg.h"
#include "preproc/imgPreProc.h"

namespace {

const char *cfgText(int code) {
  switch (code) {
    case -501: return "Error in %s: missing '|' or bracket in input root";
    case -502:
      return "Error in %s:\nThe Output root should compatible with a double exposure ('{a|b}') or a "
             "pure time resolved sequence ('{}')";
    case -503: return "Error in %s: in output only separate images(per exposure) can be used";
    case -504: return "Error in %s: double image but the input root is not time resolved";
    case -505:
      return "Error in %s: Input root, the number of open brackets is not the same of the closed one";
    case -506:
      return "Error in %s: Output root, the number of open brackets is not the same of the closed one";
    case -601: return "Error in %s:\nThe half width is to large)";
    case -602:
      return "Error in %s:\nThe indexes of the boxes should be ordered [xMin,yMin,xMax, yMax] and "
             "should be smaller than the image dimension";
    case -604: return "Error in %s:\nImage dimensions incompatibles with data in cfg file ";
    case -605:
      return "Error in %s:\nThe diffusion parameters are not valid: passes >= 1, K > 0, lam >= 0, "
             "half width >= 1 and threads >= 0 are needed";
    default: return nullptr;
  }
}

}  // namespace

char *errImgPreProc(char *buf, int code, ...) {
  if (!buf) return nullptr;
  va_list ap;
  va_start(ap, code);
  char *ret = buf;
  if (const char *fmt = cfgText(code)) {
    const char *cfg = va_arg(ap, const char *);
    snprintf(buf, MAX_CHAR, fmt, cfg ? cfg : "");
  } else {
    switch (code) {
      case -603: {
        const char *cfg = va_arg(ap, const char *);
        snprintf(buf, MAX_CHAR, "Error in %s:\nThe maximum number of the boxes is %d", cfg ? cfg : "",
                 NUMBOXMAX);
        break;
      }
      case -510:
      case -511: {
        const char *path = va_arg(ap, const char *);
        int sub = va_arg(ap, int);
        // A file the reader refused by its format or size (-3) or its name
        // (-22), or could not open (-3, or -16 for fim and b16), leaves its
        // reason in the reading thread until that thread reads again: the
        // job formats this text right after the read.
        const bool told = code == -510 && (sub == -3 || sub == -16 || sub == -22) && path;
        const char *why = told ? ImgRefusalDetail(path) : nullptr;
        const char *fmt = code == -510 ? "Error (%d) reading img:%s" : "Error (%d) writing img:%s";
        const int n = snprintf(buf, MAX_CHAR, fmt, sub, path ? path : "");
        if (why && n > 0 && n < MAX_CHAR) snprintf(buf + n, MAX_CHAR - n, " (%s)", why);
        break;
      }
      case -512: {
        // The file the job would write, and the input it is.
        const char *cfg = va_arg(ap, const char *);
        const char *out = va_arg(ap, const char *);
        const char *in = va_arg(ap, const char *);
        snprintf(buf, MAX_CHAR,
                 "Error in %s:\nThe output %s is the input %s: write the results to another folder, root "
                 "or extension",
                 cfg ? cfg : "", out ? out : "", in ? in : "");
        break;
      }
      case -513: {
        // One file named by two outputs, each with what it holds.
        const char *cfg = va_arg(ap, const char *);
        const char *a = va_arg(ap, const char *);
        const char *whatA = va_arg(ap, const char *);
        const char *b = va_arg(ap, const char *);
        const char *whatB = va_arg(ap, const char *);
        snprintf(buf, MAX_CHAR, "Error in %s:\nTwo outputs of the job are one file: %s (%s) and %s (%s)",
                 cfg ? cfg : "", a ? a : "", whatA ? whatA : "", b ? b : "", whatB ? whatB : "");
        break;
      }
      case -514: {
        // An output whose extension no image writer makes, and what can be
        // written.
        const char *cfg = va_arg(ap, const char *);
        const char *out = va_arg(ap, const char *);
        const char *formats = va_arg(ap, const char *);
        out = out ? out : "";
        const char *slash = strrchr(out, '/');
        const char *dot = strrchr(slash ? slash : out, '.');
        if (dot)
          snprintf(buf, MAX_CHAR,
                   "Error in %s:\nNo image format is written under the extension \"%s\" of the output "
                   "%s; the formats that can be written are %s",
                   cfg ? cfg : "", dot, out, formats ? formats : "");
        else
          snprintf(buf, MAX_CHAR,
                   "Error in %s:\nThe output %s has no extension to choose its image format; the "
                   "formats that can be written are %s",
                   cfg ? cfg : "", out, formats ? formats : "");
        break;
      }
      case -4013:
        TestoCartellaUscita(buf, MAX_CHAR, va_arg(ap, const char *));
        break;
      case -11:
        // The box-average file the job could not write, and why.
        Err_ComuniScrittura(buf, &ap);
        break;
      case -1: case -5: case -6: case -7: case -8: case -13: case -14:
        Err_Comuni(buf, code, &ap);
        break;
      default:
        ret = nullptr;
        break;
    }
  }
  va_end(ap);
  return ret;
}
