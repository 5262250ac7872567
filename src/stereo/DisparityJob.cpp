// The classic disparity batch job and its laser-plane fit (contract in
// StereoJobs.h).
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/MapFun_inv.h"
#include "foundation/GestErr.h"
#include "foundation/Leggicfg.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"
#include "piv/PivStat.h"
#include "piv/ProcPiv.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/StereoJobs.h"
#include "stereo/mapping.h"

using namespace stereo_job;

namespace {

using Lavoro = Registri<InitTuttoDisparity, DeallocaTuttoDisparity>;

// World position of a statistics grid point (rectified pixels to the plane).
inline double Xw(const datiproc *dp, float x) { return (double)x * dp->RisxRadd + dp->xinf; }
inline double Yw(const datiproc *dp, float y) { return (double)y * dp->RisyRadd + dp->yinf; }

// Fields of one image number: exposure A only when Sfas is 0, both when
// FlagImgTau is 0, else the one FlagImgTau names.
int Esposizioni(const SPIVinput *s) { return s->Sfas == 0 ? 1 : (s->FlagImgTau == 0 ? 2 : 1); }

}  // namespace

int CreaImgPivSPO(PIV_Input *inp, datiproc *dp, int exposure) {
  if (!inp || !dp) return -1;
  if (exposure == 0) {
    inp->rImgA = dp->ImgAradd[0];
    inp->rImgB = dp->ImgAradd[1];
  } else {
    inp->rImgA = dp->ImgBradd[0];
    inp->rImgB = dp->ImgBradd[1];
  }
  inp->TipoImg = 3;
  return 0;
}

int DisparityHeart(PIV_Input *inp, datiproc *dp, SPIVinput *s, StatVar *st, int image,
                   int lastPass) {
  // An exposure other than A and B names no image (the checks refuse it).
  if (!inp || !dp || !s || !st || s->FlagImgTau < 0 || s->FlagImgTau > 2) return -1;
  const int quante = Esposizioni(s);
  char txt[MAX_CHAR];
  for (int e = 0; e < quante; e++) {
    const int esposizione = (s->FlagImgTau != 0 && s->Sfas != 0) ? s->FlagImgTau - 1 : e;
    if (inp->NomeFile) {
      const int m = std::snprintf(inp->NomeFile, MAX_CHAR, "%s__%s%d__%d", s->ImgRoot, "T",
                                  esposizione, image);
      if (m < 0 || m >= MAX_CHAR) {
        // The job file's reader refuses roots this long; never run on a cut name.
        std::snprintf(s->NomeFileAttuale, MAX_CHAR, "%s", inp->NomeFile);
        return -11;
      }
      LogNome(inp->FlagLog, inp->NomeFile);
    }
    CreaImgPivSPO(inp, dp, esposizione);
    OutputVar campo;
    InitOutVar(&campo);
    const int r = Process(inp, &campo);
    if (r != 0) {
      FreeOutVar(&campo);
      return r;
    }
    SumStat(&campo, st, inp->InfoSi);
    if (s->WrtFlag == 1 && lastPass) {
      const bool composto = NomeCampo(s, e, image, txt);
      std::snprintf(s->NomeFileAttuale, MAX_CHAR, "%s", txt);
      if (!composto || WTecoutVar(&campo, txt, st->flags, s->OutFlag) != 0) {
        FreeOutVar(&campo);
        return -11;
      }
    }
    FreeOutVar(&campo);
  }
  return 0;
}

int TrovaPianoLaser(datiproc *dp, StatVar *st) {
  if (!dp || !st || !st->x || !st->y || !st->u || !dp->cost || !dp->IntPar) return -1;
  const double a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  // Sums of the points, centred on the first one for a well-conditioned fit.
  double n = 0, sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0;
  bool avviso = false;
  double x0 = 0, y0 = 0;
  bool primo = true;
  for (int r = 4; r <= st->ny - 4; r++) {
    for (int k = 4; k <= st->nx - 4; k++) {
      const double x = Xw(dp, st->x[r][k]), y = Yw(dp, st->y[r][k]);
      const double z0 = a + b * x + c * y;
      const double d = (double)dp->RisxRadd * st->u[r][k];
      double z = z0;
      double t0 = CalcoloTanAlfa1(dp->cost[0], dp->IntPar, x, y, z0);
      double t1 = CalcoloTanAlfa1(dp->cost[1], dp->IntPar, x, y, z0);
      if (!(std::fabs(t0 - t1) >= 1e-4)) {
        avviso = true;
      } else {
        z = z0 + d / (t0 - t1);
        for (int it = 0; it < 11; it++) {
          t0 = CalcoloTanAlfa1(dp->cost[0], dp->IntPar, x, y, z);
          t1 = CalcoloTanAlfa1(dp->cost[1], dp->IntPar, x, y, z);
          if (!(std::fabs(t0 - t1) >= 1e-4)) {
            avviso = true;
            break;
          }
          const double zn = z0 + d / (t0 - t1);
          const bool fine = std::fabs(z - zn) <= 1e-5;
          z = zn;
          if (fine) break;
        }
        if (!std::isfinite(z)) {
          avviso = true;
          z = z0;
        }
      }
      if (primo) {
        x0 = x;
        y0 = y;
        primo = false;
      }
      const double X = x - x0, Y = y - y0;
      n += 1;
      sx += X;
      sy += Y;
      sz += z;
      sxx += X * X;
      syy += Y * Y;
      sxy += X * Y;
      sxz += X * z;
      syz += Y * z;
    }
  }
  if (avviso)
    Video_e_LogProveOut(
        " warning: both cameras see some points under the same angle; their height is left on "
        "the plane");
  if (n < 3) return -4020;
  // Centred normal equations: [Cxx Cxy; Cxy Cyy] (b, c) = (Cxz, Cyz).
  const double mx = sx / n, my = sy / n, mz = sz / n;
  const double cxx = sxx - n * mx * mx, cyy = syy - n * my * my, cxy = sxy - n * mx * my;
  const double cxz = sxz - n * mx * mz, cyz = syz - n * my * mz;
  const double det = cxx * cyy - cxy * cxy;
  if (!(cxx > 0) || !(cyy > 0) || !(det > 1e-10 * cxx * cyy)) return -4020;
  const double nb = (cxz * cyy - cyz * cxy) / det;
  const double nc = (cyz * cxx - cxz * cxy) / det;
  const double na = mz - nb * (mx + x0) - nc * (my + y0);
  const float fa = (float)na, fb = (float)nb, fc = (float)nc;
  if (!std::isfinite(fa) || !std::isfinite(fb) || !std::isfinite(fc)) return -4020;
  dp->PianoLaser[0] = fa;
  dp->PianoLaser[1] = fb;
  dp->PianoLaser[2] = fc;
  return 0;
}

int StatZeta(datiproc *dp, StatVar *st) {
  if (!dp || !st || !st->z || !st->x || !st->y) return -1;
  const double a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  for (int r = 1; r <= st->ny; r++)
    for (int k = 1; k <= st->nx; k++)
      st->z[r][k] = (float)(a + b * Xw(dp, st->x[r][k]) + c * Yw(dp, st->y[r][k]));
  return 0;
}

int Disparity(const char *cfg, char *msg) {
  char txt[MAX_CHAR], scarto[MAX_CHAR];
  if (!msg) msg = scarto;
  if (!cfg) cfg = "";
  std::snprintf(txt, sizeof txt, "RAZO - Disparity - Version %s", STEREO_JOBS_VERSION);
  Video_e_LogProveOut(txt);
  const double t0 = omp_get_wtime();

  // Zero-filled records: without a plane file the first pass assumes z = 0.
  Lavoro L;
  char nome[MAX_CHAR] = "";
  char *tag = nullptr;
  int r = LeggiCfgDisparity(cfg, &L.s, &L.inp, &L.dp, nome, &tag);
  if (r != 0) {
    TestoLettura(msg, r, nome, tag);
    TestoLimitePassate(msg, L.s.Niter);
    return -1;
  }
  r = VerificaDatiDisparity(&L.s, &L.dp);
  if (r != 0) {
    Err_VerificaStereo(msg, r, cfg, &L.s);
    return -2;
  }
  r = RifiutoZonaRovesciata(&L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoZonaOltreLimite(&L.dp, cfg, msg);
  if (r != 0) return r;
  r = RifiutoSeqTraFotogrammi(&L.s, &L.dp, cfg, msg, EsposizioniDisparity(&L.s));
  if (r != 0) return r;
  r = PreparaZonaRaddrizzata(&L.s, &L.dp, cfg, msg);
  if (r != 0) return r;
  NumeriImg numeri;
  r = NumeriDaVisitare(&L.s, &numeri, cfg, msg);
  if (r != 0) return r;

  L.st.sumAll = L.s.StatFlag;
  r = PreparaPiv(&L.inp, L.dp.ImgHRad, L.dp.ImgWRad, 10000, L.s.nomecfgPiv, msg);
  if (r != 0) return r;
  L.inp.FlagRad = 0;
  L.inp.NomeFile = static_cast<char *>(std::calloc(MAX_CHAR, 1));  // released with the records

  // The checks accept StatFlag 0 and 1 only: the statistics always exist.
  L.st.flags = STAT_Z;
  const int selettore = EsposizioniDisparity(&L.s);
  L.dp.FlagImgProc = selettore;
  {
    IngressiJob in;
    IngressiStereo(&L.s, cfg, true, nullptr, false, &numeri, &in);
    UsciteJob u;
    u.esposizioni = L.s.WrtFlag == 1 ? Esposizioni(&L.s) : 0;
    u.raddrizzate = L.s.salvarad == 1;
    u.selettore = selettore;
    u.statistiche = true;
    char piano[MAX_CHAR];
    u.piano = NomePianoUscita(&L.s, piano) ? piano : nullptr;
    r = UsciteSuIngressi(&L.s, numeri, u, &in, cfg, msg);
    if (r != 0) return r;
  }
  if (!L.inp.NomeFile || InitStat(&L.st, &L.inp, 0) != 0) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }

  // The images of the processed part and the maps are sized once a pair has
  // been read with that part: a part larger than the images is then the
  // reader's refusal of every pair, naming both sizes, as in the stereo job,
  // and not buffers of gigabytes before any image is read.
  bool pronti = false;
  auto mappe = [&L]() { return calcolodXdY(&L.dp, 0) == 0 && calcolodXdY(&L.dp, 1) == 0; };
  UnLivello livelli;
  for (int p = 0; p < L.s.Niter; p++) {
    const bool ultimo = p == L.s.Niter - 1;
    EsitoJob esito;  // the last pass's fields are the job's results
    ZeroStat(&L.st);
    // The maps of this pass's plane.
    if (pronti && !mappe()) {
      Err_Disparity(msg, -1, cfg);
      return -4;
    }
    for (long long i = 0; i < numeri.quanti; i++) {
      const int n = numeri.Numero(i);
      char numero[16];
      esito.Tentato();
      const long long prima = L.st.count;
      if (!LeggiCamere(&L.s, &L.dp, n, true, cfg, numero, nome, txt)) {
        esito.Saltato(n, txt);
        continue;
      }
      if (!pronti) {
        if (allocImgsDatiProc(&L.dp, selettore) != 0 || !mappe()) {
          DeallImgDatiproc(&L.dp);
          Err_Disparity(msg, -1, cfg);
          return -4;
        }
        pronti = true;
      }
      if (!RaddrizzaLette(&L.dp, selettore, nome, txt)) {
        esito.Saltato(n, txt);
        continue;
      }
      const int h = DisparityHeart(&L.inp, &L.dp, &L.s, &L.st, n, ultimo);
      // An output that cannot be written stops the job.
      if (h == -11) {
        Err_Disparity(msg, -11, L.s.NomeFileAttuale);
        Video_e_LogProveOut(msg);
        return -11;
      }
      if (h != 0) {
        char testo[MAX_CHAR] = "";
        Err_PivProcess(h, testo);
        Err_Disparity(txt, -14, testo, cfg, h);
        Video_e_LogProveOut(txt);
        esito.Saltato(n, txt);
      }
      if (L.st.count > prima) esito.Scritto();
      // A file that cannot be written leaves its name in NomeFileAttuale.
      std::snprintf(L.s.NomeFileAttuale, MAX_CHAR, "%s", L.s.OutDir);
      if (ScriviImgRad(&L.s, &L.dp, numero) != 0) {
        Err_Disparity(msg, -11, L.s.NomeFileAttuale);
        Video_e_LogProveOut(msg);
        return -11;
      }
      FlushErr();
    }
    if (L.st.count == 0) {
      if (ultimo) return NessunRisultato(esito, cfg, msg);
      continue;
    }
    CalcStat(&L.st);
    r = TrovaPianoLaser(&L.dp, &L.st);
    if (r != 0) {
      // The plane stays as it was; nothing non-finite reaches a file.
      Err_Disparity(msg, -4020, cfg);
      return -4020;
    }
    std::snprintf(txt, sizeof txt, "Laser plane eq %g %g %g ", L.dp.PianoLaser[0],
                  L.dp.PianoLaser[1], L.dp.PianoLaser[2]);
    Video_e_LogProveOut(txt);
  }
  StatZeta(&L.dp, &L.st);
  std::snprintf(txt, sizeof txt, "Risoluzione=%gpix/mm", 1.0 / L.dp.RisxRadd);
  Video_e_LogProveOut(txt);
  r = ScriviStatistiche(&L.s, &L.st, msg);
  if (r != 0) return r;
  if (!NomePianoUscita(&L.s, txt) ||
      ScriviCostPiano(txt, L.dp.PianoLaser[0], L.dp.PianoLaser[1], L.dp.PianoLaser[2],
                      L.dp.RisxRadd) != 0) {
    Err_Disparity(msg, -11, txt);
    return -1;
  }
  std::snprintf(txt, sizeof txt, "\nTempo totale=%g\n", omp_get_wtime() - t0);
  VideoOut(txt);
  return 0;
}
