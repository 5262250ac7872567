// The stereo PIV batch job (contract in StereoJobs.h).
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
#include "foundation/ParTeam.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"
#include "piv/PivStat.h"
#include "piv/ProcPiv.h"
#include "stereo/StereoAlloc.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/StereoJobs.h"
#include "stereo/mapping.h"
#include "stereo/stereo.h"

using namespace stereo_job;

namespace {

constexpr int kFlag3C = STAT_UV | STAT_Z | STAT_UVW;

using Lavoro = Registri<InitTuttoDisparity, DeallocaTuttoDisparity>;

struct Comune {
  SPIVinput *s;
  long long immagini;  // image numbers visited
  const datiproc *dp;
  const PIV_Input *inp;
  StatVar *st;
  bool conStat;
  double t0;
  std::atomic<int> corse{0};     // camera runs completed
  std::atomic<int> sommati{0};   // three-component fields completed
  std::atomic<int> senzaBuffer{0};
  EsitoJob esito;         // numbers tried, fields made, first cause of a skip
  FermoJob fermo;         // the first output that could not be written
};

// One image number of one thread: its own copies of the records, its images
// and fields, all released when it ends.
struct Immagine {
  datiproc d;
  PIV_Input rec;
  OutputVar f[2];
  Immagine(const datiproc *dp, const PIV_Input *inp, char *buffer) : rec(*inp) {
    d = *dp;
    // The buffers of this image are the thread's own; the maps (mode 0) and
    // the constants stay the job's, read-only.
    for (int k = 0; k < 2; k++) {
      d.ImgA[k] = d.ImgB[k] = nullptr;
      d.SImgA[k] = d.SImgB[k] = nullptr;
      d.ImgAori[k] = d.ImgBori[k] = nullptr;
      d.ImgAradd[k] = d.ImgBradd[k] = nullptr;
    }
    d.FlagImgProc = 0;
    rec.DatiRad = &d;
    rec.NomeFile = buffer;
    InitOutVar(&f[0]);
    InitOutVar(&f[1]);
  }
  ~Immagine() {
    for (int k = 0; k < 2; k++) {
      RilasciaLetteCamera(&d, k);
      RilasciaRaddrizzate(k);
    }
    FreeOutVarStereo(&f[0], &f[1]);
  }
  void RilasciaRaddrizzate(int k) {
    StereoRilascia(d.ImgAori[k]);
    StereoRilascia(d.ImgBori[k]);
    StereoRilascia(d.ImgAradd[k]);
    StereoRilascia(d.ImgBradd[k]);
  }
  // Camera k's exposures onto the common grid with the job's maps.
  bool Raddrizza(int k) {
    d.ImgAori[k] = StereoNuovaMat<Tom_Real>(d.ImgH, d.ImgW);
    d.ImgBori[k] = StereoNuovaMat<Tom_Real>(d.ImgH, d.ImgW);
    d.ImgAradd[k] = StereoNuovaMat<Tom_Real>(d.ImgHRad, d.ImgWRad);
    d.ImgBradd[k] = StereoNuovaMat<Tom_Real>(d.ImgHRad, d.ImgWRad);
    const bool ok = d.ImgAori[k] && d.ImgBori[k] && d.ImgAradd[k] && d.ImgBradd[k] &&
                    copyImgsDatiProc(&d, 0, k) == 0 && RadImg(&d, d.FlagInt, 0, k) == 0;
    StereoRilascia(d.ImgAori[k]);
    StereoRilascia(d.ImgBori[k]);
    if (!ok) RilasciaRaddrizzate(k);
    return ok;
  }
};

void UnaImmagine(Comune &C, int n, char *buffer) {
  SPIVinput *s = C.s;
  const bool zero = omp_get_thread_num() == 0;
  char numero[16], ext[MAX_CHAR], nome[MAX_CHAR] = "", txt[MAX_CHAR];
  C.esito.Tentato();
  // Every skip is logged and kept as the cause of a job without results.
  auto salta = [&]() {
    Video_e_LogProveOut(txt);
    C.esito.Saltato(n, txt);
  };
  if (CreaNumero(n, s->Digit, numero) != 0) {
    Err_Disparity(txt, -7, s->Digit, s->ImgRoot);
    salta();
    return;
  }
  std::snprintf(ext, sizeof ext, "%s", s->InExt);
  Immagine I(C.dp, C.inp, buffer);
  PIV_Input &rec = I.rec;
  datiproc &d = I.d;
  const bool rad = rec.FlagRad == 1;

  for (int k = 0; k < 2; k++) {
    d.Cam = k;
    const int tipo = LeggiCamera(s, &d, k, numero, ext, nome);
    if (tipo <= 0) {
      Err_Disparity(txt, -8, tipo, nome);
      salta();
      return;
    }
    if (rad) {
      // The PIV de-warps the raw part itself with this camera's constants.
      rec.TipoImg = tipo;
      rec.ImgHIn = d.ImgH;
      rec.ImgWIn = d.ImgW;
      rec.ucImgA = d.ImgA[k];
      rec.ucImgB = d.ImgB[k];
      rec.usImgA = d.SImgA[k];
      rec.usImgB = d.SImgB[k];
    } else {
      if (!I.Raddrizza(k)) {
        Err_Disparity(txt, -1, nome);
        salta();
        return;
      }
      RilasciaLetteCamera(&d, k);
      CreaImgPiv(&rec, &d, k);
      rec.TipoImg = 3;
    }
    if (zero) LogNome(rec.FlagLog, nome);
    std::snprintf(rec.NomeFile, MAX_CHAR, "%s", nome);
    const int e = Process(&rec, &I.f[k]);
    if (rad) RilasciaLetteCamera(&d, k);
    if (e != 0) {
      TestoSenzaCampo(s, k, numero, nome, e, txt);
      salta();
      return;
    }
    // Behind the set-up's check of dt: no velocity that is not finite is
    // a valid vector of a camera's field.
    SegnaNonFiniti(&I.f[k], STAT_UV, rec.InfoNo);
    // An output that cannot be written stops the job.
    if ((s->WrtFlag & 2) && ScriviCampo(s, &I.f[k], k, n, STAT_UV, txt) != 0) {
      C.fermo.Segna(n, -11, txt);
      return;
    }
    C.corse.fetch_add(1);
  }

  if (!rad && s->salvarad == 1) {
    // The writer leaves the name of a file it could not write in the record:
    // this thread's own copy, the output folder when no file was begun.
    SPIVinput mio = *s;
    std::snprintf(mio.NomeFileAttuale, MAX_CHAR, "%s", s->OutDir);
    if (ScriviImgRad(&mio, &d, numero) != 0) {
      Err_Disparity(txt, -11, mio.NomeFileAttuale);
      Video_e_LogProveOut(txt);
      C.fermo.Segna(n, -11, txt);
      return;
    }
  }
  for (int k = 0; k < 2; k++) I.RilasciaRaddrizzate(k);
  FlushErr();

  // Without three components the field must not reach the statistics or
  // the three-component file.
  if (Calcolo3C(&d, &I.f[0], &I.f[1], s->FlagRis, rec.InfoNo) != 0) {
    Err_Disparity(txt, -1, "Calcolo3C");
    salta();
    return;
  }
  // Nor of the three components: a point whose reconstruction is not a
  // finite float is not valid, and a field with none finite is no result.
  const long long nonFiniti = SegnaNonFiniti(&I.f[0], kFlag3C, rec.InfoNo);
  if (nonFiniti > 0 && nonFiniti == static_cast<long long>(I.f[0].NRigVet) * I.f[0].NColVet) {
    std::snprintf(txt, sizeof txt,
                  "Image %s: no finite velocity: all %lld points of the three-component field "
                  "are inf or NaN (dt %g)",
                  numero, nonFiniti, static_cast<double>(rec.dt));
    salta();
    return;
  }
  if (C.conStat) {
#pragma omp critical(StereoPIVStat)
    SumStat(&I.f[0], C.st, rec.InfoSi);
  }
  if ((s->WrtFlag & 1) && ScriviCampo(s, &I.f[0], -1, n, kFlag3C, txt) != 0) {
    C.fermo.Segna(n, -11, txt);
    return;
  }
  C.sommati.fetch_add(1);
  C.esito.Scritto();
  if (zero) Avanzamento(C.t0, 2 * C.immagini, C.corse.load());
}

}  // namespace

int StereoPIV(const char *cfg, char *msg) {
  char txt[MAX_CHAR], scarto[MAX_CHAR];
  if (!msg) msg = scarto;
  if (!cfg) cfg = "";
  std::snprintf(txt, sizeof txt, "RAZO StereoPIV Version %s", STEREO_JOBS_VERSION);
  Video_e_LogProveOut(txt);
  const double t0 = omp_get_wtime();

  Lavoro L;
  char nome[MAX_CHAR] = "";
  char *tag = nullptr;
  int r = LeggiCfgStereo(cfg, &L.s, &L.inp, &L.dp, nome, &tag);
  if (r != 0) {
    TestoLettura(msg, r, nome, tag);
    return -1;
  }
  const int wrtFile = L.s.WrtFlag;
  r = VerificaDatiStereo(&L.s, &L.dp, &L.inp);
  if (r != 0) {
    Err_VerificaStereo(msg, r, cfg, &L.s);
    return -2;
  }
  r = RifiutoNienteDaScrivere(&L.s, wrtFile, L.s.salvarad == 1 && L.inp.FlagRad != 1, cfg, msg);
  if (r != 0) return r;
  r = RifiutoZonaRovesciata(&L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoZonaOltreLimite(&L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqDueFile(&L.s, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqTraFotogrammi(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  r = PreparaZonaRaddrizzata(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoTempo(&L.s, &L.dp, false, cfg, msg);
  if (r != 0) return r;
  NumeriImg numeri;
  r = NumeriDaVisitare(&L.s, &numeri, cfg, msg);
  if (r != 0) return r;
  r = UsciteSuIngressiCampi(&L.s, numeri, L.s.salvarad == 1 && L.inp.FlagRad != 1, cfg, msg);
  if (r != 0) return r;

  L.st.sumAll = L.s.StatFlag;
  if (L.s.FlagRis == 1) L.s.dt = 10000;
  r = PreparaPiv(&L.inp, L.dp.ImgHRad, L.dp.ImgWRad, L.s.dt, L.s.nomecfgPiv, msg);
  if (r != 0) return r;

  const bool conStat = L.s.StatFlag != -1;
  if (conStat) {
    L.st.flags = kFlag3C;
    if (InitStat(&L.st, &L.inp, 0) != 0) {
      Err_Disparity(msg, -1, cfg);
      return -4;
    }
  }
  L.dp.FlagImgProc = 0;
  if (L.inp.FlagRad != 1) {
    // The maps depend only on the plane and the constants: made once and
    // read by every thread.
    for (int k = 0; k < 2; k++) {
      StereoRilascia(L.dp.dX[k]);
      StereoRilascia(L.dp.dY[k]);
      L.dp.dX[k] = StereoNuovaMat<Tom_Real>(L.dp.ImgHRad, L.dp.ImgWRad);
      L.dp.dY[k] = StereoNuovaMat<Tom_Real>(L.dp.ImgHRad, L.dp.ImgWRad);
      if (!L.dp.dX[k] || !L.dp.dY[k] || calcolodXdY(&L.dp, k) != 0) {
        Err_Disparity(msg, -1, cfg);
        return -4;
      }
    }
  }

  Comune C;
  C.s = &L.s;
  C.dp = &L.dp;
  C.inp = &L.inp;
  C.st = &L.st;
  C.conStat = conStat;
  C.t0 = t0;
  C.immagini = numeri.quanti;
  {
    UnLivello livelli;
    // At most one image per thread and the caller's thread count. Not lowered
    // to the cores other processes leave free: an image is a long task taken
    // by whichever thread is free, so a thread another process deschedules
    // only takes fewer images and nobody waits for it before the end.
    const int nThr = L.s.FlagParallel == 1 ? ParTeamJob(numeri.quanti) : 1;
#pragma omp parallel num_threads(nThr)
    {
      char *buffer = static_cast<char *>(std::calloc(MAX_CHAR, 1));
      if (!buffer) C.senzaBuffer.store(1);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
      for (long long i = 0; i < numeri.quanti; i++) {
        if (C.senzaBuffer.load() || C.fermo.Fermo()) continue;
        UnaImmagine(C, numeri.Numero(i), buffer);
      }
      std::free(buffer);
    }
  }
  if (C.senzaBuffer.load()) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  r = C.fermo.Esito(msg);
  if (r != 0) return r;
  r = NessunRisultato(C.esito, cfg, msg);
  if (r != 0) return r;
  if (conStat && !(L.s.WrtFlag & 4)) {
    CalcStat(&L.st);
    r = ScriviStatistiche(&L.s, &L.st, msg);
    if (r != 0) return r;
  }
  std::snprintf(txt, sizeof txt, "Used resolution=%gpix/mm", 1.0 / L.dp.RisxRadd);
  Video_e_LogProveOut(txt);
  std::snprintf(txt, sizeof txt, "\nTempo totale=%g\n", omp_get_wtime() - t0);
  VideoOut(txt);
  return 0;
}
