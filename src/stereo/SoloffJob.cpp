// The Soloff batch job (contract in StereoJobs.h).
#include <omp.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
#include "foundation/all_deall.h"
#include "foundation/ParTeam.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"
#include "piv/PivStat.h"
#include "piv/ProcPiv.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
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
  EsitoJob esito;            // numbers tried, grids made, first cause of a skip
  FermoJob scrittura;        // the first output that could not be written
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

// Why the grid of image numero holds no valid vector, from the fate of its
// points, into txt (MAX_CHAR).
void TestoNessunValido(const ContoSoloff &c, const OutputVar *griglia, const char *numero,
                       char *txt) {
  std::snprintf(txt, MAX_CHAR,
                "Image %s: no valid vector in the Soloff grid of %d*%d points: %lld lie outside "
                "a camera's field or cannot be mapped there, %lld give a singular system (the "
                "cameras' mapping derivatives determine no three components there: check the "
                "calibration constants), %lld meet a camera vector that is not valid, %lld give a "
                "velocity that is not a finite float",
                numero, griglia->NColVet, griglia->NRigVet, c.fuori, c.singolari, c.nonValidi,
                c.nonFiniti);
}

void UnaImmagine(Comune &C, int n, char *buffer, OutputVar *mia) {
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

  for (int k = 0; k < 2; k++) {
    int tipo;
#pragma omp critical(SoloffLettura)
    tipo = LeggiCamera(s, &d, k, numero, ext, nome);
    if (tipo <= 0) {
      Err_Disparity(txt, -8, tipo, nome);
      salta();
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
      TestoSenzaCampo(s, k, numero, nome, e, txt);
      salta();
      return;
    }
    // Behind the set-up's check of dt: no velocity that is not finite is
    // a valid vector of a camera's field.
    SegnaNonFiniti(&I.f[k], STAT_UV, rec.InfoNo);
    // An output that cannot be written stops the job.
    if ((s->WrtFlag & 2) && ScriviCampo(s, &I.f[k], k, n, STAT_UV, txt) != 0) {
      C.scrittura.Segna(n, -11, txt);
      return;
    }
    C.corse.fetch_add(1);
  }
  FlushErr();

  int r;
  ContoSoloff conto;
#pragma omp critical(SoloffStat)
  {
    r = Calcolo3CSoloff(&d, I.f, mia, &rec, &conto);
    // A grid without one valid vector is no result of this image.
    if (r == 0 && conto.validi > 0 && C.conStat) SumStat(mia, C.st, rec.InfoSi);
  }
  if (r != 0) {
    Err_Disparity(txt, -1, "Calcolo3CSoloff");
    salta();
    return;
  }
  if (conto.validi == 0) {
    TestoNessunValido(conto, mia, numero, txt);
    salta();
    return;
  }
  if (s->WrtFlag & 1) {
    // The thread's own grid values: this image's, whatever the others do.
    if (ScriviCampo(s, mia, -1, n, kFlag3C, txt) != 0) {
      C.scrittura.Segna(n, -11, txt);
      return;
    }
  } else if (zero) {
    Avanzamento(C.t0, 2 * C.immagini, C.corse.load());
  }
  C.sommati.fetch_add(1);
  C.esito.Scritto();
}

// Arrays of one grid point: the grid record (x, y, z, u, v, w, sn, Info,
// FCl), each thread's copy of the five result arrays, and the statistics'
// sums and moments of three components (a generous count of their layers).
constexpr double kStratiGriglia = 9, kStratiCopia = 5, kStratiStat = 20;

// The grid on the plane as NumVetx and NumVety give it, checked before
// anything is sized from it: a side the arrays cannot index, or a grid whose
// arrays the memory of this computer cannot hold, is refused at the line of
// the larger side's setting, with the sizes. A grid from the PIV grid (both
// settings below 1 or 0) follows the images and is not checked here; a side
// of 1 is the check's own refusal. 0, or -1 with msg filled.
int LimiteGriglia(const datiproc *dp, const char *cfg, int threads, char *msg) {
  const int nx = dp->NumVetx, ny = dp->NumVety;
  const double lx = static_cast<double>(dp->xsup) - dp->xinf;
  const double ly = static_cast<double>(dp->ysup) - dp->yinf;
  double W, H;
  if (nx >= 2 && ny >= 2) {
    W = nx;
    H = ny;
  } else if (nx >= 2 && ny < 0) {
    W = nx;
    H = std::trunc(std::fabs(ly / (lx / (nx - 1))));
  } else if (nx < 0 && ny >= 2) {
    H = ny;
    W = std::trunc(std::fabs(lx / (ly / (ny - 1))));
  } else {
    return 0;
  }
  if (!(W >= 1) || !(H >= 1)) return 0;
  int rigaX = 0, rigaY = 0;
  if (RigheGrigliaSoloff(cfg, &rigaX, &rigaY) != 0) rigaX = rigaY = 0;
  const bool colpaX = nx >= 2 && (W >= H || ny < 2);
  char what[200], txt[MAX_CHAR];
  std::snprintf(what, sizeof what, "The Soloff grid of %.0f*%.0f points (NumVetx %d, NumVety %d)",
                W, H, nx, ny);
  const double lato = static_cast<double>(INT_MAX) - 2;
  const double byte = (W + 2) * (H + 2) * sizeof(Tom_Real) *
                     (kStratiGriglia + kStratiCopia * threads + kStratiStat);
  bool rifiuto = BeyondPhysMem(byte, what, txt, sizeof txt);
  // A computer that says nothing of its memory still cannot index the side.
  if (!rifiuto && (W > lato || H > lato)) {
    std::snprintf(txt, sizeof txt, "%.190s has more than %.0f points a side", what, lato);
    rifiuto = true;
  }
  if (!rifiuto) return 0;
  char testa[MAX_CHAR];
  Err_Disparity(testa, -6, colpaX ? rigaX : rigaY, cfg);
  std::snprintf(msg, MAX_CHAR, "%.400s: %.600s", testa, txt);
  return -1;
}

// A grid laid from one count and the other side's spacing (NumVetx or
// NumVety negative) on a zone narrower than one step has no row (or no
// column): refused like a count of 1, naming the grid and the sizes, before
// anything is sized from it. 0, or -2 with msg filled.
int RifiutoGrigliaVuota(const datiproc *dp, const char *cfg, char *msg) {
  int W = 0, H = 0;
  float dx = 0, dy = 0;
  if (!LatiGrigliaSoloff(dp, &W, &H, &dx, &dy) || (W >= 1 && H >= 1)) return 0;
  const bool righe = H < 1;
  const double lato = righe ? static_cast<double>(dp->ysup) - dp->yinf
                            : static_cast<double>(dp->xsup) - dp->xinf;
  const double passo = righe ? dx : dy;
  // A side the quotient makes too large to lay is LimiteGriglia's.
  if (lato / passo >= 1) return 0;
  const double altro = righe ? static_cast<double>(dp->xsup) - dp->xinf
                             : static_cast<double>(dp->ysup) - dp->yinf;
  char parole[MAX_CHAR];
  std::snprintf(parole, sizeof parole,
                "The Soloff grid of %d*%d points (NumVetx %d, NumVety %d) has no %s: the zone's "
                "%s, %g (%s from %g to %g), is less than one step of %g, the zone's %s, %g, "
                "over %s - 1 = %d steps",
                W, H, dp->NumVetx, dp->NumVety, righe ? "row" : "column",
                righe ? "height" : "width", lato, righe ? "y" : "x",
                static_cast<double>(righe ? dp->yinf : dp->xinf),
                static_cast<double>(righe ? dp->ysup : dp->xsup), passo,
                righe ? "width" : "height", altro, righe ? "NumVetx" : "NumVety",
                (righe ? dp->NumVetx : dp->NumVety) - 1);
  Err_Disparity(msg, -4018, kGrigliaVuotaSoloff, cfg, parole);
  return -2;
}

// A grid none of whose points both cameras see gives no vector: every point
// would be InfoNo, and written as a result. Refused, naming the zone, before
// any image is read or anything written. 0, or -2 with msg filled.
int RifiutoZonaNonVista(datiproc *dp, const OutputVar *griglia, const char *cfg, char *msg) {
  long long visti[2];
  if (GrigliaVistaDaEntrambe(dp, griglia, visti)) return 0;
  char zona[MAX_CHAR], parole[MAX_CHAR];
  TestoZonaCom(dp, zona);
  std::snprintf(parole, sizeof parole,
                "The common zone %.300s lies outside what the cameras see: none of the %d*%d "
                "points of the Soloff grid lies inside the processed part of both cameras' images "
                "(camera 0 sees %lld of them, camera 1 sees %lld)",
                zona, griglia->NColVet, griglia->NRigVet, visti[0], visti[1]);
  Err_Disparity(msg, -4018, kZonaNonVistaSoloff, cfg, parole);
  return -2;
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
  if (r != 0) {
    TestoLettura(msg, r, nome, tag);
    return -1;
  }
  const int wrtFile = L.s.WrtFlag;
  r = VerificaDatiSoloff(&L.s, &L.dp);
  if (r != 0) {
    Err_VerificaStereo(msg, r, cfg, &L.s);
    return -2;
  }
  r = RifiutoNienteDaScrivere(&L.s, wrtFile, false, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqDueFile(&L.s, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqTraFotogrammi(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  r = PreparaZona(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoGrigliaVuota(&L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoTempo(&L.s, &L.dp, true, cfg, msg);
  if (r != 0) return r;
  NumeriImg numeri;
  r = NumeriDaVisitare(&L.s, &numeri, cfg, msg);
  if (r != 0) return r;
  r = UsciteSuIngressiCampi(&L.s, numeri, false, cfg, msg);
  if (r != 0) return r;
  // At most one image per thread and the caller's thread count. Not lowered
  // to the cores other processes leave free: an image is a long task taken
  // by whichever thread is free, so a thread another process deschedules
  // only takes fewer images and nobody waits for it before the end.
  const int nThr = L.s.FlagParallel == 1 ? ParTeamJob(numeri.quanti) : 1;
  if (LimiteGriglia(&L.dp, cfg, nThr, msg) != 0) return -1;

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
  r = RifiutoZonaNonVista(&L.dp, &L.griglia, cfg, msg);
  if (r != 0) return r;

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
#pragma omp parallel num_threads(nThr)
    {
      char *buffer = static_cast<char *>(std::calloc(MAX_CHAR, 1));
      OutputVar mia;
      InitOutVar(&mia);
      if (!buffer || AllocaVar3dCopia(&mia, &L.griglia) != 0) C.fermo.store(1);
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
      for (long long i = 0; i < numeri.quanti; i++) {
        if (C.fermo.load() || C.scrittura.Fermo()) continue;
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
  r = C.scrittura.Esito(msg);
  if (r != 0) return r;
  r = NessunRisultato(C.esito, cfg, msg);
  if (r != 0) return r;
  if (conStat && !(L.s.WrtFlag & 4)) {
    CalcStat(&L.st);
    r = ScriviStatistiche(&L.s, &L.st, msg);
    if (r != 0) return r;
  }
  std::snprintf(txt, sizeof txt, "\nTempo totale=%g\n", omp_get_wtime() - t0);
  VideoOut(txt);
  return 0;
}
