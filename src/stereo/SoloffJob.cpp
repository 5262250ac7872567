// The Soloff batch job (contract in StereoJobs.h).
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
#include "stereo/StereoCfg.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/StereoJobs.h"
#include "stereo/mapping.h"
#include "stereo/soloff.h"
#include "stereo/stereo.h"

using namespace stereo_job;

namespace {

constexpr int kFlag3C = STAT_UV | STAT_Z | STAT_UVW;

// The job's records and the grid on the plane (released before the records).
struct Lavoro : Registri<InitTuttoSoloff, DeallocaTuttoSoloff> {
  OutputVar griglia;
  Lavoro() { InitOutVar(&griglia); }
  ~Lavoro() { DeallocaVar(&griglia); }
};

struct Comune {
  SPIVinput *s;
  long long immagini;  // image numbers visited
  const datiproc *dp;
  const PIV_Input *inp;
  StatVar *st;
  bool conStat;
  double t0;
  std::atomic<int> corse{0};
  std::atomic<int> sommati{0};
  std::atomic<int> fermo{0};
};

// A thread's own copies for one image number, released when it ends.
struct Immagine {
  datiproc d;
  PIV_Input rec;
  OutputVar f[2];
  Immagine(const datiproc *dp, const PIV_Input *inp, char *buffer) : rec(*inp) {
    d = *dp;
    for (int k = 0; k < 2; k++) {
      d.ImgA[k] = d.ImgB[k] = nullptr;
      d.SImgA[k] = d.SImgB[k] = nullptr;
    }
    rec.DatiRad = &d;
    rec.FlagRad = 0;
    rec.NomeFile = buffer;
    InitOutVar(&f[0]);
    InitOutVar(&f[1]);
  }
  ~Immagine() {
    RilasciaLetteCamera(&d, 0);
    RilasciaLetteCamera(&d, 1);
    FreeOutVarStereo(&f[0], &f[1]);
  }
};

void UnaImmagine(Comune &C, int n, char *buffer, OutputVar *mia) {
  SPIVinput *s = C.s;
  const bool zero = omp_get_thread_num() == 0;
  char numero[16], ext[MAX_CHAR], nome[MAX_CHAR] = "", txt[MAX_CHAR];
  if (CreaNumero(n, s->Digit, numero) != 0) {
    Err_Disparity(txt, -7, s->Digit, s->ImgRoot);
    Video_e_LogProveOut(txt);
    return;
  }
  std::snprintf(ext, sizeof ext, "%s", s->InExt);
  Immagine I(C.dp, C.inp, buffer);
  PIV_Input &rec = I.rec;
  datiproc &d = I.d;

  for (int k = 0; k < 2; k++) {
    int tipo;
#pragma omp critical(SoloffLettura)
    tipo = LeggiCamera(s, &d, k, numero, ext, nome);
    if (tipo <= 0) {
      Err_Disparity(txt, -8, tipo, nome);
      Video_e_LogProveOut(txt);
      return;
    }
    rec.TipoImg = tipo;
    rec.ucImgA = d.ImgA[k];
    rec.ucImgB = d.ImgB[k];
    rec.usImgA = d.SImgA[k];
    rec.usImgB = d.SImgB[k];
    if (zero) LogNome(rec.FlagLog, nome);
    std::snprintf(rec.NomeFile, MAX_CHAR, "%s", nome);
    const int e = Process(&rec, &I.f[k]);
    RilasciaLetteCamera(&d, k);
    if (e != 0) {
      char testo[MAX_CHAR] = "";
      Err_PivProcess(e, testo);
      Err_Disparity(txt, -14, testo, nome, e);
      Video_e_LogProveOut(txt);
      return;
    }
    if ((s->WrtFlag & 2) && ScriviCampo(s, &I.f[k], k, n, STAT_UV) != 0) return;
    C.corse.fetch_add(1);
  }
  FlushErr();

  int r;
#pragma omp critical(SoloffStat)
  {
    r = Calcolo3CSoloff(&d, I.f, mia, &rec);
    if (r == 0 && C.conStat) SumStat(mia, C.st, rec.InfoSi);
  }
  if (r != 0) {
    Err_Disparity(txt, -1, "Calcolo3CSoloff");
    Video_e_LogProveOut(txt);
    return;
  }
  C.sommati.fetch_add(1);
  if (s->WrtFlag & 1) {
    // The thread's own grid values: this image's, whatever the others do.
    ScriviCampo(s, mia, -1, n, kFlag3C);
  } else if (zero) {
    Avanzamento(C.t0, 2 * C.immagini, C.corse.load());
  }
}

}  // namespace

int Soloff(const char *cfg, char *msg) {
  char txt[MAX_CHAR], scarto[MAX_CHAR];
  if (!msg) msg = scarto;
  if (!cfg) cfg = "";
  std::snprintf(txt, sizeof txt, "RAZO - StereoPIV Soloff - Version %s", STEREO_JOBS_VERSION);
  Video_e_LogProveOut(txt);
  const double t0 = omp_get_wtime();

  Lavoro L;
  char nome[MAX_CHAR] = "";
  char *tag = nullptr;
  int r = LeggiCfgSoloff(cfg, &L.s, &L.inp, &L.dp, nome, &tag);
  if (r < 0 || r == 2) {
    TestoLettura(msg, r, nome, tag);
    return -1;
  }
  r = VerificaDatiSoloff(&L.s, &L.dp);
  if (r != 0) {
    Err_Disparity(msg, -4018, r, cfg);
    return -2;
  }
  r = PreparaZona(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  NumeriImg numeri;
  r = NumeriDaVisitare(&L.s, &numeri, cfg, msg);
  if (r != 0) return r;

  // The PIV works on the raw processed part, in pixels.
  L.dp.dt = L.s.dt;
  L.st.sumAll = L.s.StatFlag;
  r = PreparaPiv(&L.inp, L.dp.ImgH, L.dp.ImgW, 10000, L.s.nomecfgPiv, msg);
  if (r != 0) return r;
  L.inp.FlagRad = 0;

  const bool conStat = L.s.StatFlag != -1;
  if (conStat) {
    L.st.flags = kFlag3C;
    if (InitStatSoloff(&L.dp, &L.st, &L.inp, 0) != 0) {
      Err_Disparity(msg, -1, cfg);
      return -4;
    }
    r = AllocaAndInitVar3d(&L.griglia, &L.dp, &L.st);
  } else {
    // The grid may follow the PIV grid: size it without keeping sums.
    StatVar misura;
    std::memset(&misura, 0, sizeof misura);
    misura.flags = STAT_UV;
    r = InitStatSoloff(&L.dp, &misura, &L.inp, 0);
    if (r == 0) r = AllocaAndInitVar3d(&L.griglia, &L.dp, &misura);
    DeallocStat(&misura);
  }
  if (r != 0) {
    Err_Disparity(msg, -1, cfg);
    return -1;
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
      OutputVar mia;
      InitOutVar(&mia);
      if (!buffer || AllocaVar3dCopia(&mia, &L.griglia) != 0) C.fermo.store(1);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
      for (long long i = 0; i < numeri.quanti; i++) {
        if (C.fermo.load()) continue;
        UnaImmagine(C, numeri.Numero(i), buffer, &mia);
      }
      DeallocaVar3dCopia(&mia);
      std::free(buffer);
    }
  }
  DeallocaVar(&L.griglia);
  if (C.fermo.load()) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  if (C.sommati.load() == 0) {
    Err_Disparity(msg, -4019, cfg);
    return -5;
  }
  if (conStat && !(L.s.WrtFlag & 4)) {
    CalcStat(&L.st);
    ScriviStatistiche(&L.s, &L.st);
  }
  std::snprintf(txt, sizeof txt, "\nTempo totale=%g\n", omp_get_wtime() - t0);
  VideoOut(txt);
  return 0;
}
