// Readers of the stereo job configuration files and the wrappers that read a
// whole job description (job file, camera constants, laser plane, PIV process
// file).
#include "stereo/StereoCfg.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/GestErr.h"
#include "foundation/IngressiJob.h"
#include "piv/Piv.h"
#include "piv/PivCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoLines.h"

using stereo_detail::FileAperto;
using stereo_detail::Righe;
using stereo_detail::ValoreTag;

namespace {

// Opens path and reads its tag into s->Tag. Returns the index of the tag in
// tags, -1000 when the file cannot be opened, -2000 for another tag.
int Apri(const char *path, SPIVinput *s, FileAperto &f, std::initializer_list<const char *> tags) {
  if (!path) return -1000;
  f.reset(ApriCfg(path));
  if (!f) return -1000;
  // The tag read, or none: a file without one is not named by the tag of
  // the file read before it.
  uint64_t t = 0;
  const int rt = LeggiCfgTag(f.get(), &t);
  std::memcpy(s->Tag, &t, sizeof s->Tag);
  if (rt != 0) return -2000;
  int i = 0;
  for (const char *tag : tags) {
    if (t == ValoreTag(tag)) return i;
    i++;
  }
  return -2000;
}

// Sums and differences kept inside the int range (a nonsense size is then
// refused by the checks instead of overflowing).
int Satura(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
int Differenza(int end, int start) { return Satura(static_cast<long long>(end) - start); }
int Somma(int a, int b) { return Satura(static_cast<long long>(a) + b); }

// Room the jobs add to a directory, root and extension: camera and exposure
// labels, image numbers, "RADD", "_CC_Rot_It_<pass>" and their own extensions
// (the longest, a rectified image's name, adds 31 characters).
constexpr size_t kCodaNomi = 40;

// Refuses the line just read when the names the jobs compose from dir, root
// and ext would not fit a name buffer, so that no job works on a cut name.
void NomiEntrano(Righe &L, const char *dir, const char *root, const char *ext) {
  if (L.Ok() && std::strlen(dir) + std::strlen(root) + std::strlen(ext) + kCodaNomi >= MAX_CHAR)
    L.Rifiuta();
}

// The row and column where the processed part ends, stored as its size.
void LeggiFine(Righe &L, const SPIVinput *s, datiproc *dp) {
  int fine = Somma(dp->ImgH, s->RigaPart);  // a blank value keeps ImgH
  if (L.Int(&fine)) dp->ImgH = Differenza(fine, s->RigaPart);
  fine = Somma(dp->ImgW, s->ColPart);
  if (L.Int(&fine)) dp->ImgW = Differenza(fine, s->ColPart);
}

void LeggiZonaCom(Righe &L, datiproc *dp) {
  L.Real(&dp->xinfZC);
  L.Real(&dp->yinfZC);
  L.Real(&dp->xsupZC);
  L.Real(&dp->ysupZC);
}

// The image sequence, outputs, processed part and common zone, in the order
// the classic-disparity and stereo job files share.
void LeggiSequenzaZona(Righe &L, SPIVinput *s, datiproc *dp) {
  L.Int(&s->FirstImg);
  L.Int(&s->LastImg);
  L.Int(&s->Digit);
  L.Str(s->ImgRoot);
  L.Str(s->InDir);
  L.Str(s->InExt);
  NomiEntrano(L, s->InDir, s->ImgRoot, s->InExt);
  L.Str(s->OutRoot);
  L.Str(s->OutDir);
  L.Str(s->OutExt);
  NomiEntrano(L, s->OutDir, s->OutRoot, s->OutExt);
  L.Int(&s->OutFlag);
  L.Int(&s->WrtFlag);
  L.Int(&s->RigaPart);
  L.Int(&s->ColPart);
  LeggiFine(L, s, dp);
  L.Int(&dp->FlagZonaCom);
  LeggiZonaCom(L, dp);
}

// Stereo and Soloff files share everything but the lines after FlagParallel.
int LeggiStereoSoloff(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, bool soloff) {
  if (!s || !inp || !dp) return -1000;
  FileAperto f;
  const int v = soloff ? Apri(path, s, f, {"%SP10009", "%SP00009"})
                       : Apri(path, s, f, {"%SP10008", "%SP00008"});
  if (v < 0) return v;
  Righe L(f.get());
  L.Str(s->nomecal);
  L.Str(s->NomeCostPiano);
  L.Str(s->percorsocal);
  if (v == 0)
    L.Int(&s->FlagParallel);
  else if (L.Ok())
    s->FlagParallel = 0;
  if (soloff) {
    L.Int(&dp->NumVetx);
    L.Int(&dp->NumVety);
  } else {
    L.Int(&dp->FlagInt);
    int modo = dp->FlagCoordRad * 2 + inp->FlagRad;
    if (L.Int(&modo)) {
      dp->FlagCoordRad = modo / 2;
      inp->FlagRad = modo % 2;
    }
    L.Int(&s->salvarad);
  }
  LeggiSequenzaZona(L, s, dp);
  L.Int(&s->FlagRis);
  L.Real(&s->dt);
  L.Int(&s->Sfas);
  L.Int(&s->FlagRotImg);
  L.Long(&inp->FlagLog);
  L.Int(&s->StatFlag);
  L.Str(s->nomecfgPiv);
  return L.Esito();
}

void Copia(char *dst, const char *src) {
  if (dst) std::snprintf(dst, MAX_CHAR, "%s", src ? src : "");
}

// The steps shared by the three job wrappers.
int LeggiJob(int letto, const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
             char **tag, bool piano) {
  char locale[MAX_CHAR];
  char *nome = name ? name : locale;
  if (tag) *tag = s ? s->Tag : nullptr;
  if (letto != 0) {
    Copia(nome, path);
    return letto;
  }
  int r = LeggiCostCalib(nome, s, dp);
  if (CalibSenzaMemoria(r, dp)) return kLetturaSenzaMemoria;
  if (r != 0) return r;
  if (piano && (r = LeggiCostPiano(nome, dp, s)) != 0) return r;
  r = LeggiCfgPIVProc(s->nomecfgPiv, inp);
  if (r != 0) {
    Copia(nome, s->nomecfgPiv);
    if (tag) *tag = inp->TagProc;
    // The process reader's -1 is an empty file (its first line cannot be
    // read) or memory: a file with something in it is the latter.
    if (r == -1) {
      FileAperto p(ApriCfg(s->nomecfgPiv));
      if (p && std::fgetc(p.get()) != EOF) return kLetturaSenzaMemoria;
    }
  }
  return r;
}

}  // namespace

bool CalibSenzaMemoria(int r, const datiproc *dp) {
  // A line-8 failure comes before the model is chosen or after the table.
  return r == -8 && dp && !dp->cost && dp->IntPar;
}

int LeggiCfgDisparityMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp) {
  if (!s || !inp || !dp) return -1000;
  FileAperto f;
  const int v = Apri(path, s, f, {"%SP00005"});
  if (v < 0) return v;
  Righe L(f.get());
  L.Str(s->nomecal);
  L.Str(s->percorsocal);
  L.Int(&dp->FlagInt);
  L.Int(&s->salvarad);
  LeggiSequenzaZona(L, s, dp);
  L.Int(&s->Sfas);
  L.Int(&s->FlagRotImg);
  L.Int(&s->FlagImgTau);
  L.Long(&inp->FlagLog);
  L.Int(&s->StatFlag);
  if (L.Int(&s->Niter) && s->Niter > kMaxPassateDisparity) L.Rifiuta();
  L.Str(s->nomecfgPiv);
  return L.Esito();
}

namespace {

// The averaged-correlation reader; avvisa: the console line of an adjusted
// N_NormEpi (the dispatcher's look at the job's files says nothing).
int LeggiAvgCorr(const char *path, SPIVinput *s, datiproc *dp, DispAvgCorr *d, bool avvisa) {
  if (!s || !dp || !d) return -1000;
  FileAperto f;
  const int v = Apri(path, s, f, {"%SP10005", "%SP10006"});
  if (v < 0) return v;
  Righe L(f.get());
  L.Str(s->nomecal);
  L.Str(s->percorsocal);
  L.Str(s->ImgRoot);
  L.Str(s->InExt);
  L.Str(s->InDir);
  NomiEntrano(L, s->InDir, s->ImgRoot, s->InExt);
  L.Int(&s->FirstImg);
  L.Int(&s->LastImg);
  L.Int(&s->Digit);
  L.Int(&s->RigaPart);
  L.Int(&s->ColPart);
  LeggiFine(L, s, dp);
  L.Int(&s->Sfas);
  L.Int(&s->FlagImgTau);
  L.Str(s->OutRoot);
  L.Str(s->OutDir);
  NomiEntrano(L, s->OutDir, s->OutRoot, "");
  L.Int(&dp->FlagInt);
  L.Int(&dp->FlagZonaCom);
  // A negative pass count asks for the rectified images and maps as well.
  int n = (s->WrtFlag && s->Niter > 0) ? -s->Niter : s->Niter;
  if (L.Int(&n)) {
    if (n == INT_MIN) {
      L.Rifiuta();
    } else {
      s->Niter = n < 0 ? -n : n;
      s->WrtFlag = n < 0 ? 1 : 0;
      if (s->Niter > kMaxPassateDisparity) L.Rifiuta();
    }
  }
  L.Int(&d->HCella);
  L.Int(&d->WCella);
  L.Int(&d->HGrid);
  L.Int(&d->WGrid);
  if (L.Int(&d->N_NormEpi) && d->HCella < 4LL * d->N_NormEpi) {
    // The epipolar strip must fit inside the cell.
    char testo[160];
    std::snprintf(testo, sizeof testo,
                  " warning N_NormEpi automatically adjusted to HCella / 4, from %d to %d ",
                  d->N_NormEpi, d->HCella / 4);
    if (avvisa) VideoOut(testo);
    d->N_NormEpi = d->HCella / 4;
  }
  L.Int(&d->RaggioFiltro);
  L.Real(&d->SogliaCor);
  if (v == 1) {
    L.Real(&d->numStd);
    L.Int(&d->nIterMaxValid);
  } else if (L.Ok()) {
    d->numStd = 3.0f;
    d->nIterMaxValid = 5;
  }
  LeggiZonaCom(L, dp);
  return L.Esito();
}

}  // namespace

int LeggiCfgDisparityAvgCorr(const char *path, SPIVinput *s, datiproc *dp, DispAvgCorr *d) {
  return LeggiAvgCorr(path, s, dp, d, true);
}

int RigheGrigliaSoloff(const char *path, int *rigaX, int *rigaY) {
  SPIVinput s;
  std::memset(&s, 0, sizeof s);
  FileAperto f;
  const int v = Apri(path, &s, f, {"%SP10009", "%SP00009"});
  if (v < 0) return v;
  Righe L(f.get());
  char testo[MAX_CHAR];
  int x = 0;
  for (int i = 0; i < 3; i++) L.Str(testo);
  if (v == 0) L.Int(&x);
  L.Int(&x);
  const int rx = L.Lette() + 1;
  L.Int(&x);
  if (!L.Ok()) return L.Esito();
  if (rigaX) *rigaX = rx;
  if (rigaY) *rigaY = L.Lette() + 1;
  return 0;
}

int LeggiCfgStereoMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp) {
  return LeggiStereoSoloff(path, s, inp, dp, false);
}

int LeggiCfgSoloffMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp) {
  return LeggiStereoSoloff(path, s, inp, dp, true);
}

int LeggiCfgDisparity(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                      char **tag) {
  return LeggiJob(LeggiCfgDisparityMain(path, s, inp, dp), path, s, inp, dp, name, tag, false);
}

int LeggiCfgStereo(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                   char **tag) {
  return LeggiJob(LeggiCfgStereoMain(path, s, inp, dp), path, s, inp, dp, name, tag, true);
}

int LeggiCfgSoloff(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                   char **tag) {
  return LeggiJob(LeggiCfgSoloffMain(path, s, inp, dp), path, s, inp, dp, name, tag, true);
}

namespace {

// A job file's records, zero-filled as the jobs start from them.
struct RecordFile {
  SPIVinput s;
  PIV_Input inp;
  datiproc dp;
  DispAvgCorr d;
  RecordFile() {
    std::memset(&s, 0, sizeof s);
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    std::memset(&dp, 0, sizeof dp);
    std::memset(&d, 0, sizeof d);
  }
};

// The files a stereo job reads whole besides its job file, as the job names
// them: the PIV process file, both cameras' ".cal" files and the ".clz".
void AggiungiFile(const SPIVinput &s, bool processo, bool piano, FileLotto *lotto) {
  if (processo) lotto->File(s.nomecfgPiv);
  char nome[MAX_CHAR];
  for (int k = 0; k < 2; k++)
    if (NomeFileCal(&s, k, nome)) lotto->File(nome);
  if (piano && NomeFileClz(&s, nome)) lotto->File(nome, true);
}

}  // namespace

void FileLottoDisparity(const char *cfg, FileLotto *lotto) {
  RecordFile R;
  if (LeggiCfgDisparityMain(cfg, &R.s, &R.inp, &R.dp) == 0) AggiungiFile(R.s, true, false, lotto);
}

void FileLottoDisparityAvgCorr(const char *cfg, FileLotto *lotto) {
  RecordFile R;
  if (LeggiAvgCorr(cfg, &R.s, &R.dp, &R.d, false) != 0) return;
  // The job starts from the plane under its output root.
  std::snprintf(R.s.NomeCostPiano, MAX_CHAR, "%s", R.s.OutRoot);
  AggiungiFile(R.s, false, true, lotto);
}

void FileLottoStereoPIV(const char *cfg, FileLotto *lotto) {
  RecordFile R;
  if (LeggiCfgStereoMain(cfg, &R.s, &R.inp, &R.dp) == 0) AggiungiFile(R.s, true, true, lotto);
}

void FileLottoSoloff(const char *cfg, FileLotto *lotto) {
  RecordFile R;
  if (LeggiCfgSoloffMain(cfg, &R.s, &R.inp, &R.dp) == 0) AggiungiFile(R.s, true, true, lotto);
}
