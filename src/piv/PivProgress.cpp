// Per-pass progress rows and their printed forms.
#include "piv/PivProgress.h"

#include <omp.h>

#include <cstdio>
#include <cstring>

#include "piv/PivConsole.h"

int WriteInfoInternal(const char *label, const ProcData *d, int row, int header, long bits,
                      fptrOutLine video, fptrOutLine log) {
  // Only the low 32 bits of FlagLog are used; with none of them set nothing is printed and -1 is
  // returned.
  const unsigned b = static_cast<unsigned>(bits & 0xffffffffL);
  if (!d || row < 0 || row >= d->NitTot || b == 0) return -1;
  const int N = d->W[row] * d->H[row];
  // Scale for percentages of the grid points; an empty grid gives 0 for every percentage instead
  // of a division by zero.
  const double p = N != 0 ? 100.0 / N : 0.0;
  const int We = d->FlagDirectCorr[row];  // the columns hold each other's namesake
  const int DC = d->FlagWindowing[row];
  // The 2C column is 1 when either of the two flags is non-zero.
  const int C2 = (We != 0 || DC != 0) ? 1 : 0;
  char line[MAX_CHAR];
  // Bits 1 and 2 share the same formatted line; each bit only chooses whether it goes to the
  // screen, the log or both.
  if (b & 3) {
    if (header) {
      snprintf(line, sizeof(line),
               "It    Wi      #Wi        #Vet/#Tot      %%     FC     FCMedia   cc%%   NR%% Cap%%  We DC 2C");
      if ((b & 1) && video) video(line);
      if ((b & 2) && log) log(line);
    }
    snprintf(line, sizeof(line),
             "%3d %3dx%-3d %4dx%-4d %7d/%-7d %5.1f %7.6f %7.6f %4.1f %4.1f %4.1f  %2d %2d %2d",
             d->It[row], d->WCella[row], d->HCella[row], d->W[row], d->H[row], d->NVect[row], N,
             d->NVect[row] * p, d->Fc[row], d->FcMedia[row], d->ContErorreDc[row] * p,
             d->ContRemNoise[row] * p, d->ContCap[row] * p, We, DC, C2);
    if ((b & 1) && video) video(line);
    if ((b & 2) && log) log(line);
  }
  // The CSV form is written only to the log writer, with the same values as the table line.
  if ((b & 4) && log) {
    if (label)
      snprintf(line, sizeof(line), "%s,%d,%d,%d,%d,%d,%d,%d,%g,%g,%g,%g,%g,%g,%2d,%2d,%2d", label,
               d->It[row], d->WCella[row], d->HCella[row], d->W[row], d->H[row], d->NVect[row], N,
               d->NVect[row] * p, d->Fc[row], d->FcMedia[row], d->ContErorreDc[row] * p,
               d->ContRemNoise[row] * p, d->ContCap[row] * p, We, DC, C2);
    else
      snprintf(line, sizeof(line), "%d,%d,%d,%d,%d,%d,%d,%g,%g,%g,%g,%g,%g,%2d,%2d,%2d",
               d->It[row], d->WCella[row], d->HCella[row], d->W[row], d->H[row], d->NVect[row], N,
               d->NVect[row] * p, d->Fc[row], d->FcMedia[row], d->ContErorreDc[row] * p,
               d->ContRemNoise[row] * p, d->ContCap[row] * p, We, DC, C2);
    log(line);
  }
  return 0;
}

void WriteInfo(PIV_WorkState *w, OutputVar *out, int header) {
  if (!w || !out) return;
  ProcData *d = &out->DatiIt;
  // Row of the table for this pass, e.g. ItAtt 0 with numInitIt 2 gives row 1; rows outside
  // 0..NitTot-1 are dropped.
  const int c = w->ItAtt + w->numInitIt - 1;
  if (c < 0 || c >= d->NitTot || !d->It) return;
  d->It[c] = w->ItAtt;
  d->WCella[c] = w->WCellaIt;
  d->HCella[c] = w->HCellaIt;
  d->W[c] = w->NColGriglia;
  d->H[c] = w->NRigGriglia;
  d->NVect[c] = w->NVect;
  d->Fc[c] = w->FC;
  d->FcMedia[c] = w->FcMedia;
  d->ContErorreDc[c] = w->ContErorreDc;
  d->ContRemNoise[c] = w->ContRemNoise;
  d->ContCap[c] = w->ContCap;
  // Stored crosswise, matching the crosswise read in WriteInfoInternal, so the printed We column
  // shows w->FlagWindowing and DC shows w->FlagDirectCorr.
  d->FlagWindowing[c] = w->FlagDirectCorr;
  d->FlagDirectCorr[c] = w->FlagWindowing;
  // Every thread stores its row, but only OpenMP thread 0 prints.
  if (omp_get_thread_num() != 0) return;
  if (w->fnLogOut && w->fnVideoOut)
    WriteInfoInternal(w->NomeFile, d, c, header, w->FlagLog, w->fnVideoOut, w->fnLogOut);
  if (w->FlagTempi == 1 && w->fnVideoOut) {
    char head[MAX_CHAR], row[MAX_CHAR];
    if (FormatTempi(w, out, head, row) == 0) {
      // The writer ends the line itself.
      const size_t n = std::strlen(row);
      // The trailing newline is stripped because fnVideoOut ends each line itself.
      if (n > 0 && row[n - 1] == '\n') row[n - 1] = '\0';
      w->fnVideoOut(head);
      w->fnVideoOut(row);
    }
  }
}
