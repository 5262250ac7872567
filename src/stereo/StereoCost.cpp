// Both cameras' ".cal" constants and the ".clz" laser-plane constants.
#include "stereo/StereoCost.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "camera/MapFun.h"
#include "foundation/SafeWrite.h"
#include "foundation/all_deall.h"
#include "stereo/StereoLines.h"

using stereo_detail::FileAperto;
using stereo_detail::Righe;
using stereo_detail::ValoreTag;

namespace {

// Models whose count of constants follows the fitted polynomial degrees: the
// count line of the file is the only source of the row length.
bool ConteggioDalFile(int flagCal) {
  return (flagCal >= 1 && flagCal <= 3) || (flagCal >= 100 && flagCal <= 108);
}

// Composes a name into path (MAX_CHAR bytes); false when it does not fit.
template <typename... A>
bool ComponiNome(char *path, const char *fmt, A... args) {
  const int n = std::snprintf(path, MAX_CHAR, fmt, args...);
  return n >= 0 && n < MAX_CHAR;
}

}  // namespace

bool NomeFileCal(const SPIVinput *s, int k, char *path) {
  return ComponiNome(path, "%s%s%d.cal", s->percorsocal, s->nomecal, k);
}

bool NomeFileClz(const SPIVinput *s, char *path) {
  return ComponiNome(path, "%s%s.clz", s->percorsocal, s->NomeCostPiano);
}

namespace {

// One camera file: open, tag, model and count lines, constants.
int LeggiCamera(int k, char *path, SPIVinput *s, datiproc *dp, int *nCostAll) {
  if (!NomeFileCal(s, k, path)) return -1000;
  FileAperto f(ApriCfg(path));
  if (!f) return -1000;
  // The tag read, or none: a file without one is not named by the tag of
  // the file read before it.
  uint64_t t = 0;
  const int rt = LeggiCfgTag(f.get(), &t);
  std::memcpy(s->Tag, &t, sizeof s->Tag);
  if (rt != 0) return -2000;
  if (t != ValoreTag("%SP00015")) return -2000;

  Righe L(f.get());
  int modello = 0, conteggio = 0;
  if (!L.Int(&modello)) return L.Esito();
  if (k == 1 && modello != dp->FlagCal) return 2;
  if (!L.Int(&conteggio)) return L.Esito();
  const int rigaConteggio = L.Lette() + 1;
  // A count beyond what any table may hold is refused before the allocation.
  if (conteggio <= 0 || CheckCostCount(modello, conteggio, nullptr) == -1) {
    L.Rifiuta();
    return L.Esito();
  }
  if (k == 0) {
    dp->FlagCal = modello;
    dp->NumCostCalib = conteggio;
    *nCostAll = conteggio;
    fptrMapp fn = nullptr;
    if (InitMappFunction(modello, &fn, &dp->NumCostCalib, nCostAll) != 0) return -4015;
    dp->IntPar = fn;
    handmade_aligned_free(dp->cost);
    dp->cost = nullptr;
    if (StereoAllocShouldFail()) return -8;
    // Zero-filled so that entries a model leaves underived are never garbage.
    dp->cost = static_cast<double **>(AmallocCore(1, sizeof(double), nullptr, 2, 2, *nCostAll));
    if (!dp->cost) return -8;
  } else if (ConteggioDalFile(modello) && conteggio != dp->NumCostCalib) {
    return 2;
  }

  double *riga = dp->cost[k];
  std::vector<int> righe(static_cast<size_t>(dp->NumCostCalib));
  for (int i = 0; i < dp->NumCostCalib; i++) {
    if (!L.Dbl(&riga[i])) return L.Esito();
    righe[i] = L.Lette() + 1;
  }
  f.reset();
  // A table that does not fit its model is refused at the line of the value
  // that breaks it (the count line when the count itself is wrong).
  CostLayoutFault guasto;
  if (CheckCostLayout(dp->FlagCal, riga, dp->NumCostCalib, &guasto) != 0)
    return guasto.constant < 0 ? -rigaConteggio : -righe[guasto.constant];

  int (*init)(double *) = nullptr;
  if (FunInitCostMappFunction(dp->FlagCal, &init) == 0 && init) init(riga);
  return 0;
}

}  // namespace

int LeggiCostCalib(char *path, SPIVinput *s, datiproc *dp) {
  if (!path || !s || !dp) return -1000;
  int nCostAll = 0;
  for (int k = 0; k < 2; k++) {
    const int r = LeggiCamera(k, path, s, dp, &nCostAll);
    if (r != 0) return r;
  }
  return 0;
}

int ScriviCostPiano(const char *path, float a, float b, float c, float RisxRadd) {
  if (!path) return -11;
  // Written beside the file it replaces and renamed over it only when
  // complete: a full disk leaves the earlier plane constants as they were.
  ReplaceFile out;
  if (!out.Open(path)) return -11;
  FILE *f = out.fp();
  std::fprintf(f, "%cSP00007\n", '%');
  std::fprintf(f, "%c Used resolution=%gpix/mm", '%', 1.0 / static_cast<double>(RisxRadd));
  std::fprintf(f, "%c Laser plane constants\n", '%');
  std::fprintf(f, "%.14e,\n", static_cast<double>(a));
  std::fprintf(f, "%.14e,\n", static_cast<double>(b));
  std::fprintf(f, "%.14e,\n", static_cast<double>(c));
  // The stream's error flag holds every failed write; the close and the
  // rename are checked too.
  return out.Commit() == 0 ? 0 : -11;
}

int LeggiCostPiano(char *path, datiproc *dp, SPIVinput *s) {
  if (!path || !dp || !s) return -1000;
  if (!NomeFileClz(s, path)) return -1000;
  FileAperto f(ApriCfg(path));
  if (!f) return -1000;
  // The tag read, or none: a file without one is not named by the tag of
  // the file read before it.
  uint64_t t = 0;
  const int rt = LeggiCfgTag(f.get(), &t);
  std::memcpy(s->Tag, &t, sizeof s->Tag);
  if (rt != 0) return -2000;
  if (t != ValoreTag("%SP00007")) return -2000;
  Righe L(f.get());
  double abc[3] = {dp->PianoLaser[0], dp->PianoLaser[1], dp->PianoLaser[2]};
  for (double &v : abc)
    if (!L.Dbl(&v)) return L.Esito();
  for (int i = 0; i < 3; i++) dp->PianoLaser[i] = static_cast<Tom_Real>(abc[i]);
  return 0;
}
