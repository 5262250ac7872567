// The averaged-correlation disparity batch job (contract in disparity.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/disparity.h"
#include "stereo/mapping.h"

using namespace stereo_job;

namespace {

// The job's records, released on every exit.
struct LavoroAvg {
  SPIVinput s;
  datiproc dp;
  DispAvgCorr d;
  LavoroAvg() {
    std::memset(&s, 0, sizeof s);
    std::memset(&dp, 0, sizeof dp);
    std::memset(&d, 0, sizeof d);
    InitDisparityAvgCor(&dp, &d);
  }
  ~LavoroAvg() {
    DeallImgDatiproc(&dp);
    DeallocaDisparityAvgCor(&dp, &d);
  }
  LavoroAvg(const LavoroAvg &) = delete;
  LavoroAvg &operator=(const LavoroAvg &) = delete;
};

void AzzeraPassata(DispAvgCorr *d) {
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++) {
      std::memset(d->CC[j][i][0], 0, sizeof(Tom_Real) * d->HCella * d->WCella);
      d->info[j][i] = 0;
    }
}

// A refusal text under the job's heading: "<cfg> - <text>", without the
// text's closing line break.
void Rifiuto(char *msg, const char *cfg, const char *text) {
  // A long path may cut the text, never the buffer.
  const int m = std::snprintf(msg, MAX_CHAR, "%s - %s", cfg, text);
  size_t n = m < 0 ? 0 : std::min<size_t>(static_cast<size_t>(m), MAX_CHAR - 1);
  msg[n] = '\0';
  for (; n > 0 && msg[n - 1] == '\n'; n--) msg[n - 1] = '\0';
}

// "%.3g" of v, or "n/a" when there is no value to show.
void Valore(char *out, size_t cap, double v, bool valido) {
  if (valido && std::isfinite(v))
    std::snprintf(out, cap, "%.3g", v);
  else
    std::snprintf(out, cap, "n/a");
}

// The cell file OutDir OutRoot ".plt" into path (MAX_CHAR); false when it
// does not fit.
bool NomeCelle(const SPIVinput &s, char *path) {
  const int m = std::snprintf(path, MAX_CHAR, "%s%s.plt", s.OutDir, s.OutRoot);
  return m >= 0 && m < MAX_CHAR;
}

// The pass, row and column of a cell file's name end (three decimal numbers
// among other characters), false for any other text.
bool NumeriCella(const char *coda, long long v[3]) {
  int n = 0;
  for (const char *c = coda; *c;) {
    if (*c < '0' || *c > '9') {
      c++;
      continue;
    }
    if (n == 3) return false;
    long long x = 0;
    for (int cifre = 0; *c >= '0' && *c <= '9'; c++) {
      if (++cifre > 10) return false;
      x = 10 * x + (*c - '0');
    }
    v[n++] = x;
  }
  return n == 3;
}

// The job's outputs against its inputs and against each other, before
// anything is written: the rectified images (WrtFlag), the cell file, the
// correlation mosaics of every pass with their Tecplot copies and, when a
// mosaic cannot be written, its cells one file each (a family matched
// through the output folder), and the plane. The plane file the job starts
// from is read under the name of the plane it writes (percorsocal + OutRoot
// + ".clz"): with percorsocal equal to OutDir a rerun refines the plane the
// last run found, so the plane may replace that input, and that input only
// (by identity: a job file at the same name stays the job file). 0, -2
// (refusal naming both files) or -4 (memory).
int UsciteSuIngressiAvg(const SPIVinput &s, const datiproc &dp, const DispAvgCorr &d,
                        const NumeriImg &numeri, const char *cfg, char *msg) {
  IngressiJob in;
  char piano[MAX_CHAR], plt[MAX_CHAR], pianoUscita[MAX_CHAR];
  const bool conPiano = NomeFileClz(&s, piano);
  IngressiStereo(&s, cfg, false, conPiano ? piano : nullptr, true, &numeri, &in);
  UsciteJob u;
  u.raddrizzate = s.WrtFlag != 0;
  u.selettore = dp.FlagImgProc;
  u.altre[0] = NomeCelle(s, plt) ? plt : nullptr;
  u.piano = NomePianoUscita(&s, pianoUscita) ? pianoUscita : nullptr;

  char prefisso[MAX_CHAR];
  const int q = std::snprintf(prefisso, sizeof prefisso, "%s%s", s.OutDir, s.OutRoot);
  const bool conFamiglia = s.WrtFlag && q >= 0 && q < MAX_CHAR;
  // A cell's file: its pass, row and column, named again by NomeCC.
  auto cella = [&](const char *coda) {
    long long v[3];
    if (!NumeriCella(coda, v) || v[0] >= s.Niter || v[1] >= d.H || v[2] >= d.W) return false;
    char nome[MAX_CHAR];
    for (int kind = 1; kind <= 2; kind++)
      if (NomeCC(&s, kind, static_cast<int>(v[0]), static_cast<int>(v[1]),
                 static_cast<int>(v[2]), "", nome) &&
          std::strcmp(nome + q, coda) == 0)
        return true;
    return false;
  };
  // The outputs listed one by one; a mosaic goes with its Tecplot copy (its
  // name + ".plt").
  const GiroUsciteStereo giro = [&](const VisitaUscita &f) {
    if (PerOgniUscita(&s, numeri, u, f) || !s.WrtFlag) return;
    char uscita[MAX_CHAR];
    for (int p = 0; p < s.Niter; p++)
      for (int kind = 1; kind <= 2; kind++) {
        if (!NomeCC(&s, kind, p, -1, -1, "", uscita)) continue;
        if (f(uscita, IngressiJob::Genere::Risultato)) return;
        const size_t n = std::strlen(uscita);
        if (n + 4 < MAX_CHAR) {
          std::memcpy(uscita + n, ".plt", 5);
          if (f(uscita, IngressiJob::Genere::Risultato)) return;
        }
      }
  };
  int r = ControllaUscite(giro, &in, cfg, msg);
  if (r != 0) return r;
  char uscita[MAX_CHAR], ingresso[MAX_CHAR];
  if (conFamiglia && in.Famiglia(prefisso, cella, uscita, ingresso))
    return RifiutoUscita(cfg, uscita, ingresso, msg);
  if (in.SenzaMemoria()) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  // The cells' files that exist already meet the other outputs as well: a
  // link there to another output would take that output's place.
  return ControllaDoppie(
      [&](const VisitaUscita &f) {
        bool fermo = false;
        giro([&](const char *nome, IngressiJob::Genere g) { return fermo = f(nome, g); });
        if (!fermo && conFamiglia)
          MembriFamiglia(prefisso, cella,
                         [&](const char *nome) { return f(nome, IngressiJob::Genere::Risultato); });
      },
      cfg, msg);
}

// Why the start plane path could not be read (LeggiCostPiano's code r, the
// tag it read in tag), into why (MAX_CHAR bytes); false for a plane that is
// simply not there (no name at all, nor its folder), the one case without a
// word. A symbolic link whose target is gone is a name that is there.
bool MotivoPianoIniziale(const char *path, int r, const char *tag, char *why) {
  struct stat st;
  const bool nome = r == -1000 && lstat(path, &st) == 0;
  if (r == -1000 && !nome && errno == ENOENT) return false;
  char sys[300];
  const char *t = nullptr;
  struct stat bersaglio;
  if (nome && S_ISLNK(st.st_mode) && stat(path, &bersaglio) != 0 && errno == ENOENT) {
    char link[256];
    const ssize_t n = readlink(path, link, sizeof link - 1);
    link[n > 0 ? n : 0] = '\0';
    std::snprintf(sys, sizeof sys, "a symbolic link to %s, which does not exist", link);
    t = sys;
  } else if (r == -1000) {
    t = MotivoApertura(path, sys, sizeof sys);
    if (!t) t = "cannot be opened";
  } else if (r == -2000) {
    t = MotivoVuoto(path, sys, sizeof sys);
    if (!t) {
      std::snprintf(sys, sizeof sys, "its tag \"%.8s\" is not %%SP00007", tag);
      t = sys;
    }
  } else {
    std::snprintf(sys, sizeof sys, "line %d cannot be read", -r);
    t = sys;
  }
  std::snprintf(why, MAX_CHAR, "%s", t);
  return true;
}

}  // namespace

int DisparityAvgCorr(const char *cfg, char *msg) {
  char txt[MAX_CHAR], scarto[MAX_CHAR], nome[MAX_CHAR] = "";
  if (!msg) msg = scarto;
  msg[0] = '\0';
  if (!cfg) cfg = "";
  std::snprintf(txt, sizeof txt, "RAZO - Disparity - Version %s", DISPARITY_AVG_VERSION);
  Video_e_LogProveOut(txt);

  std::unique_ptr<LavoroAvg> L(new (std::nothrow) LavoroAvg);
  if (!L) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  SPIVinput &s = L->s;
  datiproc &dp = L->dp;
  DispAvgCorr &d = L->d;
  s.salvarad = 1;
  s.FlagRotImg = 0;

  int r = LeggiCfgDisparityAvgCorr(cfg, &s, &dp, &d);
  if (r != 0) {
    TestoLettura(msg, r, cfg, s.Tag);
    TestoLimitePassate(msg, s.Niter);
    return -1;
  }
  // Every value is checked before any work (sizes that would divide by zero,
  // an empty image range, a pass count of zero, a strip without rows).
  r = VerificaDatiDisparityAvgCorr(&s, &dp, &d);
  if (r != 0) {
    Err_VerificaStereo(msg, r, cfg, &s);
    return -2;
  }
  // The cell centres run from xinf, yinf upwards.
  r = RifiutoZonaRovesciata(&dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqTraFotogrammi(&s, &dp, cfg, msg, EsposizioniDisparity(&s));
  if (r != 0) return r;
  r = LeggiCostCalib(nome, &s, &dp);
  if (r != 0) {
    // A file that gives nothing (it cannot be opened, or is empty) is named
    // as such; one that was read is refused with the reader's reason, in the
    // words the other stereo jobs give for the same file.
    char vuoto[64];
    if (r == -1000 || (r == -2000 && MotivoVuoto(nome, vuoto, sizeof vuoto)))
      Err_Disparity(msg, -4012, nome);
    else
      TestoLettura(msg, CalibSenzaMemoria(r, &dp) ? kLetturaSenzaMemoria : r, nome, s.Tag);
    return r == 2 ? -1 : r;
  }
  if (checkDir(s.OutDir) != 0) {
    Err_Disparity(msg, -4013, s.OutDir);
    return -4013;
  }
  NumeriImg numeri;
  r = NumeriDaVisitare(&s, &numeri, cfg, msg);
  if (r != 0) return r;
  std::snprintf(s.NomeCostPiano, MAX_CHAR, "%s", s.OutRoot);
  dp.PianoLaser[0] = dp.PianoLaser[1] = dp.PianoLaser[2] = 0;
  r = LeggiCostPiano(nome, &dp, &s);
  if (r == 0) {
    Video_e_LogProveOut("*** Using plane constants of clz file ***");
  } else {
    // A plane file that exists but cannot be read is named with its reason,
    // so that the start from z = 0 is not mistaken for the file's plane;
    // only a plane that is not there starts from z = 0 without a word.
    char why[MAX_CHAR];
    if (MotivoPianoIniziale(nome, r, s.Tag, why)) {
      std::snprintf(txt, sizeof txt,
                    " warning: plane file %.600s not readable (%.300s), starting from z = 0", nome,
                    why);
      Video_e_LogProveOut(txt);
    }
    dp.PianoLaser[0] = dp.PianoLaser[1] = dp.PianoLaser[2] = 0;
  }

  dp.RigaPart = s.RigaPart;
  dp.ColPart = s.ColPart;
  r = ZonaCom(&dp);
  if (r < 0) {
    Err_Disparity(msg, r == kErrZonaComVuota ? kErrZonaComVuota : -1, cfg);
    return r == kErrZonaComVuota ? r : -1;
  }
  // The zone and the sizes are held to the limits the Python disparity
  // object applies, before the first allocation: a corner outside a camera's
  // image means a rectified image, and cells, far larger than the part the
  // cameras see (a zone of +-1000 mm with a grid step of 1 asked for 14 GB).
  if (r > 0) {
    ErrorZonaComune(&dp, r, txt);
    Rifiuto(msg, cfg, txt);
    return -2;
  }
  // The maps are averaged over those summed, so the range sizes nothing and
  // may reach any int (the numbers visited follow the images present).
  if (LimitiMappeDisparityAvgCor(&dp, &d, txt) != 0) {
    Rifiuto(msg, cfg, txt);
    return -2;
  }
  r = InitAllocDisparityAvgCorSomme(&dp, &d, &s);
  if (r != 0) {
    Err_Disparity(msg, r, cfg);
    return r;
  }
  // The grid and the exposures are known: every output against the inputs.
  r = UsciteSuIngressiAvg(s, dp, d, numeri, cfg, msg);
  if (r != 0) return r;
  r = allocImgsDatiProc(&dp, dp.FlagImgProc);
  if (r != 0) {
    Err_Disparity(msg, -1, cfg);
    return r;
  }
  if (CalcAngEpipolar(&d, &dp) != 0) {
    Err_Disparity(msg, -4016);
    return -4016;
  }

  // The maps of a pass are averaged over the exposures that added to them.
  for (int p = 0; p < s.Niter; p++) {
    AzzeraPassata(&d);
    EsitoJob esito;
    long long mappe = 0;
    if (calcolodXdY(&dp, 0) != 0 || calcolodXdY(&dp, 1) != 0) {
      Err_Disparity(msg, -1, cfg);
      return -1;
    }
    for (long long i = 0; i < numeri.quanti; i++) {
      const int n = numeri.Numero(i);
      char numero[16];
      esito.Tentato();
      if (!LeggiRaddrizza(&s, &dp, n, dp.FlagImgProc, false, cfg, numero, nome, txt)) {
        esito.Saltato(n, txt);
        continue;
      }
      int sommate = 0;
      r = CalcCCDispSommate(&d, &dp, &s, n, &sommate);
      if (r != 0) {
        Err_Disparity(msg, -14, "CalcCCDisp", cfg, r);
        return r;
      }
      if (sommate > 0) {
        mappe += sommate;
        esito.Scritto();
      } else {
        // Nothing of it was summed: it is no map of the average.
        std::snprintf(txt, sizeof txt,
                      "%s: image number %d - no window of its images could be correlated "
                      "(too dark or too flat)",
                      cfg, n);
        Video_e_LogProveOut(txt);
        esito.Saltato(n, txt);
      }
      // An output that cannot be written stops the job.
      // A file that cannot be written leaves its name in NomeFileAttuale.
      std::snprintf(s.NomeFileAttuale, MAX_CHAR, "%s", s.OutDir);
      if (s.WrtFlag && ScriviImgRad(&s, &dp, numero) != 0) {
        Err_Disparity(msg, -11, s.NomeFileAttuale);
        Video_e_LogProveOut(msg);
        return -11;
      }
      FlushErr();
    }
    // Nothing summed: no map to average and no plane to fit.
    r = NessunRisultato(esito, cfg, msg);
    if (r != 0) return r;
    MediaCC(&d, mappe);
    if (s.WrtFlag && ScriviCC(&d, &s, "", 1, p) != 0) {
      Err_Disparity(msg, -11, NomeCC(&s, 1, p, -1, -1, "", nome) ? nome : s.OutDir);
      Video_e_LogProveOut(msg);
      return -11;
    }
    r = RoutaCC(&d);
    if (r == 0) r = EvalDisp(&d);
    if (r != 0) {
      Err_Disparity(msg, -14, "EvalDisp", cfg, r);
      return r;
    }
    if (s.WrtFlag && ScriviCC(&d, &s, "", 2, p) != 0) {
      Err_Disparity(msg, -11, NomeCC(&s, 2, p, -1, -1, "", nome) ? nome : s.OutDir);
      Video_e_LogProveOut(msg);
      return -11;
    }
    r = TrovaPianoLaserEpipolar(&d, &dp);
    if (r == -4020) {
      Err_Disparity(msg, -4020, cfg);
      return -4020;
    }
    if (r != 0) {
      Err_Disparity(msg, -4016);
      return -4016;
    }
    // The width in millimetres needs two distinct viewing angles and a valid
    // cell; without them the line says so instead of printing inf or NaN.
    const double dTan = std::fabs(static_cast<double>(d.ta0Mean) - d.ta1Mean);
    const bool conLarghezza = std::isfinite(d.DeltaZ) && dTan >= 1e-4;
    char dz[32], dzmm[32];
    Valore(dz, sizeof dz, d.DeltaZ, conLarghezza);
    Valore(dzmm, sizeof dzmm, conLarghezza ? d.DeltaZ * d.RisxRadd / dTan : 0, conLarghezza);
    std::snprintf(txt, sizeof txt,
                  "Plane eq %g %g %g, Res=%.3g Res error cal %.3g Corr Width %s (approx %smm) "
                  "%%Outliers=%g",
                  dp.PianoLaser[0], dp.PianoLaser[1], dp.PianoLaser[2], d.dParMean, d.dOrtMean,
                  dz, dzmm, 100.0 * d.percOutlier);
    Video_e_LogProveOut(txt);
  }
  std::snprintf(msg, MAX_CHAR, "Used resolution=%gpix/mm", 1.0 / dp.RisxRadd);
  Video_e_LogProveOut(msg);

  r = NomeCelle(s, nome) ? DisparityAvgCorTecOut(&d, nome, 0) : -11;
  if (r == -1) {
    Err_Disparity(msg, -1, nome);
    return -4;
  }
  if (r != 0) {
    Err_Disparity(msg, -11, nome);
    Video_e_LogProveOut(msg);
    return -11;
  }
  if (!NomePianoUscita(&s, nome) ||
      ScriviCostPiano(nome, dp.PianoLaser[0], dp.PianoLaser[1], dp.PianoLaser[2], dp.RisxRadd) !=
          0) {
    Err_Disparity(msg, -11, nome);
    return -11;
  }
  return 0;
}
