// Consistency checks of the stereo job descriptions and the texts of every
// stereo error code.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/GestErr.h"
#include "piv/Piv.h"
#include "stereo/StereoCfg.h"

namespace {

// Returned by every Verifica function when one of its record pointers is null; TestoVerifica gives
// -19 the text about a missing record.
constexpr int kRecordMancante = -19;

// Resampling kinds the rectification has a kernel for: 1..70 except those
// that would leave the rectified images unwritten.
bool KernelRaddrizzamento(int k) {
  // Only kinds 1..70 can have a kernel; 0, negative values and 71 or more are refused at once.
  if (k < 1 || k > 70) return false;
  if (k == 3 || k == 4 || k == 8 || k == 9 || k == 51) return false;
  // The whole band 11..21 is refused. For example, 10 and 22 pass while 11 and 21 do not.
  if (k >= 11 && k <= 21) return false;
  return true;
}

// Checks shared by every job, in their order after -2: -3, -4.
int ControllaImmagini(const SPIVinput *s) {
  // Equal numbers are accepted: a one-image job then gets bit 4 of WrtFlag from
  // SegnaImmagineSingola.
  if (s->LastImg < s->FirstImg) return -3;
  // Only the upper bound is checked here; a Digit below 1 is refused later as -12 by
  // PartiNegative.
  if (s->Digit > 10) return -4;
  return 0;
}

// One code, -12, covers all four conditions. The message for -12 therefore names every field at
// once, not the one that failed.
bool PartiNegative(const SPIVinput *s) {
  return s->RigaPart < 0 || s->ColPart < 0 || s->FirstImg < 0 || s->Digit < 1;
}

// A zero size is refused just like a negative one, so both give -7.
bool DimensioniNulle(const datiproc *dp) { return dp->ImgW <= 0 || dp->ImgH <= 0; }

// The time between the exposures divides every velocity: a finite time
// above 0 (inf would give zero velocities, NaN none).
bool TempoValido(Tom_Real dt) { return std::isfinite(dt) && dt > 0; }

// The exposures FlagImgTau can name: 0 both, 1 A, 2 B.
bool EsposizioneNota(int flagImgTau) { return flagImgTau >= 0 && flagImgTau <= 2; }

// Bit 4 is the single-image mark that ScriveStatistiche reads to skip statistics. It is set only
// after every other check of the job has passed, so a refused job keeps WrtFlag as read.
void SegnaImmagineSingola(SPIVinput *s) {
  if (s->FirstImg == s->LastImg) s->WrtFlag |= 4;
}

// Returns the printf format for a check code. The first %s is always the configuration file. The
// two file codes take two more names, the zone and grid codes take one prepared sentence, and
// every other code takes nothing more. Err_Disparity's -4018 case passes exactly these argument
// counts.
const char *TestoVerifica(int code) {
  switch (code) {
    case kUscitaSuIngressoStereo:
      return "Error in the configuration file %s\n The output file %s is an input of the job: %s";
    case kUsciteDoppieStereo:
      return "Error in the configuration file %s\n Two output files of the job are one file: %s "
             "and %s";
    case kZonaComRovesciataStereo:
    case kZonaComOltreLimiteStereo:
    case kZonaNonVistaSoloff:
    case kGrigliaVuotaSoloff:
    case kZonaComTroppoFineStereo:
      return "Error in the configuration file %s\n %s";
    // Equals kRecordMancante.
    case -19:
      return "Error in the configuration file %s\n A record of the job is missing";
    case -18:
      return "Error in the configuration file %s\n A batch job has no earlier common zone: "
             "the common-zone flag must be 0";
    case -17:
      return "Error in the configuration file %s\n Cell sizes, grid steps and the epipolar half "
             "height must be at least 1, the filter radius at least 0 and below half the cell "
             "width";
    case -16:
      return "Error in the configuration file %s\n The Soloff grid cannot have a single vector "
             "in a direction";
    case -15:
      return "Error in the configuration file %s\n The number of passes must be at least 1";
    case -14:
      return "Error in the configuration file %s\n The rectification mode cannot be negative";
    case -13:
      return "Error in the configuration file %s\n The time between the exposures must be "
             "larger than 0";
    case -12:
      return "Error in the configuration file %s\n The first row, first column and first image "
             "cannot be negative and the number of digits must be at least 1";
    case -11:
      return "Errore nel file di configurazione %s\n Lo sfasamento non puo' essere uguale a 0";
    case -10:
      return "Errore nel file di configurazione %s\n La risoluzione in pixel non ha senso in "
             "questo tipo di processo";
    case -9:
      return "Errore nel file di configurazione %s\n Il Flag per le statistiche deve essere 0 o 1";
    case -8:
      return "Errore nel file di configurazione %s\n Il Flag per l'immagine da processare deve "
             "essere 0, 1 o 2";
    case -7:
      return "Errore nel file di configurazione %s\n Le dimensioni dell'immagine da elaborare "
             "risultano essere negative";
    case -6:
      return "Errore nel file di configurazione %s\n Il Flag per scrivere l'output deve essere 0 "
             "o 1";
    case -5:
      return "Errore nel file di configurazione %s\n Il Flag per il tipo di file di output deve "
             "essere 0 o 1";
    case -4:
      return "Errore nel file di configurazione %s\n Il Numero di cifre nel nome delle immagini "
             "deve essere max 10";
    case -3:
      return "Errore nel file di configurazione %s\n Il Numero dell'ultima immagine da "
             "processare deve essere maggiore del numero della prima!!!!";
    case -2:
      return "Errore nel file di configurazione %s\n La modalita' salvataggio immagini "
             "raddrizzate puo' essere 1 o 2";
    case -1:
      return "Errore nel file di configurazione %s\n Il valore per il metodo di raddrizzamento "
             "non e' corretto";
    default:
      return "Errore Sconosciuto %s\n ";
  }
}

// Turns a null string into an empty one, so no %s conversion below ever receives a null pointer.
const char *OrVuoto(const char *s) { return s ? s : ""; }

}  // namespace

// Runs the checks in a fixed order and returns the code of the first that fails, or 0. Here
// StatFlag -1 is refused, unlike the stereo and Soloff checks, which accept it.
int VerificaDatiDisparity(SPIVinput *s, const datiproc *dp) {
  if (!s || !dp) return kRecordMancante;
  if (!KernelRaddrizzamento(dp->FlagInt)) return -1;
  // Only values above 1 are refused here.
  if (s->salvarad > 1) return -2;
  if (int r = ControllaImmagini(s)) return r;
  if (s->OutFlag > 1) return -5;
  if (s->WrtFlag > 1) return -6;
  if (DimensioniNulle(dp)) return -7;
  if (!EsposizioneNota(s->FlagImgTau)) return -8;
  if (s->StatFlag < 0 || s->StatFlag > 1) return -9;
  if (PartiNegative(s)) return -12;
  if (s->Niter < 1) return -15;
  // Any nonzero common-zone flag is refused, because these jobs have no earlier common zone to
  // reuse.
  if (dp->FlagZonaCom != 0) return -18;
  return 0;
}

// The rectification kernel is checked only when FlagRad is 0. Sfas 0 is refused, and dt is checked
// only when FlagRis is 0; with FlagRis 1 the PIV uses its own fixed time.
int VerificaDatiStereo(SPIVinput *s, const datiproc *dp, const PIV_Input *inp) {
  if (!s || !dp || !inp) return kRecordMancante;
  // In odd modes the PIV de-warps the raw images with its own kernels; only
  // the job's own rectification needs a kernel of its table.
  if (inp->FlagRad == 0 && !KernelRaddrizzamento(dp->FlagInt)) return -1;
  if (s->salvarad > 1) return -2;
  if (int r = ControllaImmagini(s)) return r;
  if (s->OutFlag > 1) return -5;
  if (DimensioniNulle(dp)) return -7;
  if (s->StatFlag < -1 || s->StatFlag > 1) return -9;
  if (s->Sfas == 0) return -11;
  if (PartiNegative(s)) return -12;
  if (s->FlagRis == 0 && !TempoValido(s->dt)) return -13;
  // A negative value in either rectification flag gives the same -14.
  if (inp->FlagRad < 0 || dp->FlagCoordRad < 0) return -14;
  if (dp->FlagZonaCom != 0) return -18;
  SegnaImmagineSingola(s);
  return 0;
}

// A pixel resolution (FlagRis 1) is refused with -10, and dt is always checked because the
// reconstruction divides by it.
int VerificaDatiSoloff(SPIVinput *s, const datiproc *dp) {
  if (!s || !dp) return kRecordMancante;
  if (s->FlagRis == 1) return -10;
  if (int r = ControllaImmagini(s)) return r;
  if (s->OutFlag > 1) return -5;
  if (DimensioniNulle(dp)) return -7;
  if (s->StatFlag < -1 || s->StatFlag > 1) return -9;
  if (s->Sfas == 0) return -11;
  if (PartiNegative(s)) return -12;
  if (!TempoValido(s->dt)) return -13;
  // Exactly one vector in x or in y is refused; a count of 0 is not checked here.
  if (dp->NumVetx == 1 || dp->NumVety == 1) return -16;
  if (dp->FlagZonaCom != 0) return -18;
  SegnaImmagineSingola(s);
  return 0;
}

// The record is const, so no single-image mark is set here. Of the pass counts, only 0 gives -15.
int VerificaDatiDisparityAvgCorr(const SPIVinput *s, const datiproc *dp, const DispAvgCorr *d) {
  if (!s || !dp || !d) return kRecordMancante;
  if (!KernelRaddrizzamento(dp->FlagInt)) return -1;
  if (int r = ControllaImmagini(s)) return r;
  if (DimensioniNulle(dp)) return -7;
  if (!EsposizioneNota(s->FlagImgTau)) return -8;
  if (PartiNegative(s)) return -12;
  if (s->Niter == 0) return -15;
  // The filter radius must be below WCella / 2 in integer division. For example, WCella 8 allows
  // radii 0..3, while WCella 1 gives 0 and therefore always fails.
  if (d->HCella < 1 || d->WCella < 1 || d->HGrid < 1 || d->WGrid < 1 || d->N_NormEpi < 1 ||
      d->RaggioFiltro < 0 || d->RaggioFiltro >= d->WCella / 2)
    return -17;
  if (dp->FlagZonaCom != 0) return -18;
  return 0;
}

// Writes the -4018 text for the check, then, when a record is given, appends detail for -8 (the
// FlagImgTau value) and -13 (the dt value). For -13, a given reason replaces the non-finite note.
void Err_VerificaStereo(char *dst, int check, const char *cfg, const SPIVinput *s,
                        const char *perche) {
  if (!dst) return;
  Err_Disparity(dst, -4018, check, cfg);
  if (!s) return;
  // The detail is appended after the text already in dst, using what is left of the MAX_CHAR
  // bytes.
  const size_t n = std::strlen(dst);
  if (check == -8)
    std::snprintf(dst + n, MAX_CHAR - n,
                  ": FlagImgTau is %d (0 processes both exposures, 1 exposure A only, 2 exposure "
                  "B only)",
                  s->FlagImgTau);
  else if (check == -13)
    std::snprintf(dst + n, MAX_CHAR - n, ": dt is %g%s%s", static_cast<double>(s->dt),
                  perche ? ", " : std::isfinite(s->dt) ? "" : ", not a finite number",
                  perche ? perche : "");
}

// Reads its variadic arguments according to the code and formats the text straight into dst. Known
// codes return 0; an unknown code writes nothing and returns -1.
int Err_Disparity(char *dst, int code, ...) {
  va_list ap;
  va_start(ap, code);
  int ret = 0;
  // Every text is formatted straight into the caller's buffer: no shared
  // storage, so concurrent image loops each get their own message.
  char scarto[1];
  // With no destination, each text goes into a one-byte scratch buffer, where snprintf stores only
  // the terminator, so the arguments are still consumed.
  char *out = dst ? dst : scarto;
  const size_t cap = dst ? MAX_CHAR : sizeof scarto;
  switch (code) {
    case -4020:
      std::snprintf(out, cap,
                    "%s - The number of independent points should be larger than 10 and at least "
                    "2 point per direction",
                    OrVuoto(va_arg(ap, const char *)));
      break;
    case -4019:
      std::snprintf(out, cap, "%s - Neanche un campo buono trovato",
                    OrVuoto(va_arg(ap, const char *)));
      break;
    case -4018: {
      // The argument order for -4018 is: the check code, the configuration file, and then whatever
      // extras TestoVerifica's format for that check needs.
      const int check = va_arg(ap, int);
      const char *cfg = OrVuoto(va_arg(ap, const char *));
      // Two-name checks read the output name first, then the input name (or second output).
      if (check == kUscitaSuIngressoStereo || check == kUsciteDoppieStereo) {
        const char *uscita = OrVuoto(va_arg(ap, const char *));
        const char *ingresso = OrVuoto(va_arg(ap, const char *));
        std::snprintf(out, cap, TestoVerifica(check), cfg, uscita, ingresso);
      } else if (check == kZonaComRovesciataStereo || check == kZonaComOltreLimiteStereo ||
                 check == kZonaNonVistaSoloff || check == kGrigliaVuotaSoloff ||
                 check == kZonaComTroppoFineStereo) {
        std::snprintf(out, cap, TestoVerifica(check), cfg, OrVuoto(va_arg(ap, const char *)));
      } else {
        // Every other check, including -19 and the codes -1..-18, formats only the configuration
        // file.
        std::snprintf(out, cap, TestoVerifica(check), cfg);
      }
      break;
    }
    case -4016:
      std::snprintf(out, cap, "Error inverting mapping function ");
      break;
    case -4015:
      std::snprintf(out, cap, "Errore funzione di mappatura non prevista: File cfg  %s",
                    OrVuoto(va_arg(ap, const char *)));
      break;
    case -4014:
      std::snprintf(out, cap,
                    "%s - The common region gives an empty rectified image (zone degenerate or "
                    "smaller than one pixel)",
                    OrVuoto(va_arg(ap, const char *)));
      break;
    case -4013:
      // The probe's reason is asked again: missing, a file in the path, no
      // permission.
      TestoCartellaUscita(out, cap, va_arg(ap, const char *));
      break;
    case -4012: {
      const char *cal = OrVuoto(va_arg(ap, const char *));
      char why[300];
      // Why it gave no constants: it cannot be opened, or holds nothing.
      if (MotivoApertura(cal, why, sizeof why) || MotivoVuoto(cal, why, sizeof why))
        std::snprintf(out, cap, "Error opening calibration file %s (%s)", cal, why);
      else
        std::snprintf(out, cap, "Error opening calibration file %s", cal);
      break;
    }
    case -11:
      // The file the job could not write, and why (asked again).
      Err_ComuniScrittura(dst, &ap);
      break;
    // These codes share their texts with other jobs and are passed on together with the rest of
    // the argument list.
    case -14: case -13: case -8: case -7: case -6: case -5: case -1:
      Err_Comuni(dst, code, &ap);
      break;
    default:
      ret = -1;
      break;
  }
  // Closes the list on every path, including unknown codes.
  va_end(ap);
  return ret;
}
