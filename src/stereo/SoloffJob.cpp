// The Soloff batch job (contract in StereoJobs.h).
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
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

struct Lavoro {
  SPIVinput s;
  datiproc dp;
  PIV_Input inp;
  StatVar st;
  OutputVar griglia;
  Lavoro() {
    std::memset(&s, 0, sizeof s);
    std::memset(&dp, 0, sizeof dp);
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    std::memset(&st, 0, sizeof st);
    InitOutVar(&griglia);
    InitTuttoSoloff(&dp, &inp, &st);
  }
  ~Lavoro() {
    DeallocaVar(&griglia);
    DeallocaTuttoSoloff(&dp, &inp, &st);
  }
  Lavoro(const Lavoro &) = delete;
  Lavoro &operator=(const Lavoro &) = delete;
};

struct Comune {
  SPIVinput *s;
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
  char numero[16], ext[MAX_CHAR], nome[MAX_CHAR] = "", txt[MAX_CHAR], path[MAX_CHAR];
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
    if (s->WrtFlag & 2) {
      const int m = std::snprintf(path, sizeof path, "%s%s%d_%04d%s", s->OutDir, s->OutRoot, k, n,
                                  s->OutExt);
      if (m < 0 || m >= static_cast<int>(sizeof path) ||
          WTecoutVar(&I.f[k], path, STAT_UV, s->OutFlag) != 0) {
        Err_Disparity(txt, -11, path);
        Video_e_LogProveOut(txt);
        return;
      }
    }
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
    const int m =
        std::snprintf(path, sizeof path, "%s%s_%04d%s", s->OutDir, s->OutRoot, n, s->OutExt);
    if (m < 0 || m >= static_cast<int>(sizeof path) ||
        WTecoutVar(mia, path, kFlag3C, s->OutFlag) != 0) {
      Err_Disparity(txt, -11, path);
      Video_e_LogProveOut(txt);
    }
  } else if (zero) {
    Avanzamento(C.t0, 2 * (s->LastImg - s->FirstImg + 1), C.corse.load());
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
  if (checkDir(L.s.OutDir) != 0) {
    Err_Disparity(msg, -4013, L.s.OutDir);
    return -4013;
  }
  L.dp.RigaPart = L.s.RigaPart;
  L.dp.ColPart = L.s.ColPart;
  L.dp.Sfas = L.s.Sfas;
  r = ZonaCom(&L.dp);
  if (r < 0) {
    if (r == kErrZonaComVuota)
      Err_Disparity(msg, kErrZonaComVuota, cfg);
    else
      Err_Disparity(msg, -1, cfg);
    return -2;
  }
  if (r > 0) {
    ErrorZonaComune(&L.dp, r, txt);
    VideoOut(txt);
  }

  // The PIV works on the raw processed part, in pixels.
  L.inp.ImgH = L.dp.ImgH;
  L.inp.ImgW = L.dp.ImgW;
  L.dp.dt = L.s.dt;
  L.st.sumAll = L.s.StatFlag;
  r = VerificaInputPivProcess(&L.inp);
  if (r != 0) {
    char testo[MAX_CHAR] = "";
    Err_VerificaInputPivProcess(r, testo);
    Err_Disparity(msg, -14, testo, L.s.nomecfgPiv, r);
    return -3;
  }
  L.inp.RisX = L.inp.RisY = 1;
  L.inp.dt = 10000;
  L.inp.Out = nullptr;
  L.inp.fnVideoOut = VideoOut;
  L.inp.fnLogOut = LogProveOut;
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
  {
    UnLivello livelli;
    const int nThr = L.s.FlagParallel == 1 ? omp_get_max_threads() : 1;
#pragma omp parallel num_threads(nThr)
    {
      char *buffer = static_cast<char *>(std::calloc(MAX_CHAR, 1));
      OutputVar mia;
      InitOutVar(&mia);
      if (!buffer || AllocaVar3dCopia(&mia, &L.griglia) != 0) C.fermo.store(1);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
      for (int n = L.s.FirstImg; n <= L.s.LastImg; n++) {
        if (C.fermo.load()) continue;
        UnaImmagine(C, n, buffer, &mia);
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
    const int m = std::snprintf(txt, sizeof txt, "%s%s%s", L.s.OutDir, L.s.OutRoot, L.s.OutExt);
    if (m < 0 || m >= static_cast<int>(sizeof txt) ||
        WTecoutStat(&L.st, txt, L.st.flags, L.s.OutFlag) != 0) {
      char riga[MAX_CHAR];
      Err_Disparity(riga, -11, txt);
      Video_e_LogProveOut(riga);
    }
  }
  std::snprintf(txt, sizeof txt, "\nTempo totale=%g\n", omp_get_wtime() - t0);
  VideoOut(txt);
  return 0;
}
