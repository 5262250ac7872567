#include "piv/PivBatch.h"

#include <omp.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/GestErr.h"
#include "foundation/ImgNumeri.h"
#include "foundation/IngressiJob.h"
#include "foundation/ImgPair.h"
#include "foundation/JobOutcome.h"
#include "foundation/Leggicfg.h"
#include "foundation/OutFun.h"
#include "foundation/OutFunText.h"
#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/PivCfg.h"
#include "piv/PivCheck.h"
#include "piv/PivConsole.h"
#include "piv/PivStat.h"
#include "piv/ProcPiv.h"

namespace {

// Longest pair suffix that the image-name composer puts before the extension.
constexpr size_t kMaxSuffisso = 3;

bool Componi(char *dst, const char *a, const char *b, const char *c, const char *d) {
  const int n = snprintf(dst, MAX_CHAR, "%s%s%s%s", a, b, c, d);
  return n >= 0 && n < MAX_CHAR;
}

void Copia(char *dst, const char *src) {
  if (!dst) return;
  snprintf(dst, MAX_CHAR, "%s", src);
}

const char *TestoVerifica(int code) {
  switch (code) {
    case -1: return "Error cfg %s par#1-2:First image number>Last image number, or first image number <0";
    case -2: return "Error cfg %s par#3:Number of final digits is not compatible with the last image number, or <1, or >9";
    case -3: return "Error cfg %s par#11:pairing mode 0 (a single frame) gives no image pair for 2D PIV";
    case -4: return "Error cfg %s par#26:unexpected value of the Tecplot file type flag (0 binary, 1 ASCII)";
    case -5: return "Error cfg %s par#27:unexpected value of the flag for writing the field files";
    case -6: return "Error cfg %s par#4-9:the composed image or output file names are too long";
    // Completed with the file the job would write and the input it is.
    case kUscitaSuIngresso:
      return "Error cfg %s par#7-8-9:unexpected output file name or extension (the output %s is "
             "the input %s)";
    case kUsciteDoppie:
      return "Error cfg %s par#7-8-9:unexpected output file name or extension (two outputs of "
             "the job are one file: %s and %s)";
    case -10: return "Error cfg %s par#20:unidentified rotation of the images";
    case -11: return "Error cfg %s par#21:unidentified rotation of the velocity field";
    case -12: return "Error cfg %s par#22:unidentified type of mirroring";
    case -13: return "Error cfg %s par#23:unidentified shift sign of the velocity";
    case kNienteDaScrivere:
      return "Error cfg %s par#25-27:Nothing would be written: WrtFlag 0 asks for no field file "
             "(1 writes the field of every pair), and StatFlag -1 asks for no statistics";
    // Completed with dt, the side, its pixels, the resolution and its value,
    // and what overflows: the velocity, or its square in the statistics.
    case kTempoFuoriScala:
      return "Error cfg %s par#12-14:dt is %g, too small: the largest displacement the job can "
             "measure, the %d pixels of the region's %s, along which %s is measured, at %s %g "
             "pixels per unit, over dt %s (%sabove %g)";
    default: return nullptr;
  }
}

void ScambiaInt(int &a, int &b) {
  const int t = a;
  a = b;
  b = t;
}
void ScambiaPtr(int *&a, int *&b) {
  int *t = a;
  a = b;
  b = t;
}

}  // namespace

int Err_PIV(char *dst, int code, ...) {
  char txt[MAX_CHAR];
  va_list ap;
  va_start(ap, code);
  int ret = 0;
  switch (code) {
    case -4013: {
      const char *dir = va_arg(ap, const char *);
      char why[300];
      // The folder probe's reason, asked again: missing, a file in the
      // path, no permission.
      if (MotivoCartella(dir ? dir : "", why, sizeof why))
        snprintf(txt, sizeof txt, "Error opening output file %s (%s)", dir ? dir : "", why);
      else
        snprintf(txt, sizeof txt, "Error opening output file %s", dir ? dir : "");
      break;
    }
    case -2012:
      snprintf(txt, sizeof txt, "It is not possible to open the input Tecplot file %s",
               va_arg(ap, const char *));
      break;
    case -2010: {
      const int f = va_arg(ap, int);
      const char *cfg = va_arg(ap, const char *);
      const char *fmt = TestoVerifica(f);
      if (fmt && f == kTempoFuoriScala) {
        const double dt = va_arg(ap, double);
        const int lato = va_arg(ap, int);
        const char *nomeLato = va_arg(ap, const char *);
        const char *nomeRis = va_arg(ap, const char *);
        const double ris = va_arg(ap, double);
        const bool quadrato = va_arg(ap, int) != 0;
        const bool v = nomeRis && strcmp(nomeRis, "RisY") == 0;
        snprintf(txt, sizeof txt, fmt, cfg ? cfg : "", dt, lato, nomeLato ? nomeLato : "",
                 v ? "v" : "u", nomeRis ? nomeRis : "", ris,
                 quadrato ? "gives a velocity whose square overflows the float second moments "
                            "of the statistics"
                          : "overflows a float velocity",
                 quadrato ? "a velocity " : "",
                 quadrato ? std::sqrt(static_cast<double>(FLT_MAX)) : static_cast<double>(FLT_MAX));
      } else if (fmt && (f == kUscitaSuIngresso || f == kUsciteDoppie)) {
        const char *uscita = va_arg(ap, const char *);
        const char *ingresso = va_arg(ap, const char *);
        snprintf(txt, sizeof txt, fmt, cfg ? cfg : "", uscita ? uscita : "",
                 ingresso ? ingresso : "");
      } else if (fmt)
        snprintf(txt, sizeof txt, fmt, cfg ? cfg : "");
      else
        snprintf(txt, sizeof txt, "Error cfg %s: unexpected value (code %d)", cfg ? cfg : "", f);
      break;
    }
    case -11:
      // The file the job could not write, and why (asked again).
      Err_ComuniScrittura(txt, &ap);
      break;
    case -14: case -13: case -8: case -7: case -6: case -5: case -1:
      Err_Comuni(txt, code, &ap);
      break;
    default:
      ret = -1;
      break;
  }
  va_end(ap);
  if (ret == 0 && dst) Copia(dst, txt);
  return ret;
}

int LeggiCfgPIV(FILE *f, PivJob *job, PIV_Input *inp, PivOpt *opt, char *tag) {
  if (!f) return -2000;
  uint64_t t = 0;
  const int rt = LeggiCfgTag(f, &t);
  if (tag) {
    memcpy(tag, &t, 8);
    tag[8] = 0;
  }
  uint64_t t10002, t00002;
  memcpy(&t10002, "%QV10002", 8);
  memcpy(&t00002, "%QV00002", 8);
  if (rt != 0 || (t != t10002 && t != t00002)) {
    fclose(f);
    return -2000;
  }
  const bool nuovo = t == t10002;
  int tot = 0, r;
#define LEGGI(call)              \
  if ((r = (call)) < 0) {        \
    fclose(f);                   \
    return r - tot - 1;          \
  }                              \
  tot += r;
  LEGGI(LeggiCfgInt(f, &job->FirstImg));
  LEGGI(LeggiCfgInt(f, &job->LastImg));
  LEGGI(LeggiCfgInt(f, &job->Digit));
  LEGGI(LeggiCfgStringa(f, job->ImgRoot));
  LEGGI(LeggiCfgStringa(f, job->InDir));
  LEGGI(LeggiCfgStringa(f, job->InExt));
  LEGGI(LeggiCfgStringa(f, job->OutRoot));
  LEGGI(LeggiCfgStringa(f, job->OutDir));
  LEGGI(LeggiCfgStringa(f, job->OutExt));
  opt->FlagParallel = 0;
  if (nuovo) {
    LEGGI(LeggiCfgInt(f, &opt->FlagParallel));
  }
  LEGGI(LeggiCfgInt(f, &opt->ModoImg));
  LEGGI(LeggiCfg_Tom_Real(f, &inp->RisX));
  LEGGI(LeggiCfg_Tom_Real(f, &inp->RisY));
  LEGGI(LeggiCfg_Tom_Real(f, &inp->dt));
  LEGGI(LeggiCfgInt(f, &inp->ImgH));
  LEGGI(LeggiCfgInt(f, &inp->ImgW));
  int riga = 0, col = 0;
  // A negative first row or column counts from the other side; INT_MIN has
  // no positive counterpart in an int, so its line is refused as unreadable.
  LEGGI(LeggiCfgInt(f, &riga));
  if (riga == INT_MIN) {
    fclose(f);
    return -(tot + 1);
  }
  LEGGI(LeggiCfgInt(f, &col));
  if (col == INT_MIN) {
    fclose(f);
    return -(tot + 1);
  }
  opt->FlagAddRiga = riga < 0 ? 1 : 0;
  opt->RigaPart = riga < 0 ? -riga : riga;
  opt->FlagAddCol = col < 0 ? 1 : 0;
  opt->ColPart = col < 0 ? -col : col;
  LEGGI(LeggiCfgStringa(f, job->nomecfgPiv));
  LEGGI(LeggiCfgInt(f, &opt->FlagRotImg));
  LEGGI(LeggiCfgInt(f, &opt->FlagRotVel));
  LEGGI(LeggiCfgInt(f, &opt->FlagSpecchio));
  LEGGI(LeggiCfgInt(f, &opt->FlagSegno));
  int flagLog = 0;
  LEGGI(LeggiCfgInt(f, &flagLog));
  inp->FlagLog = flagLog;
  LEGGI(LeggiCfgInt(f, &job->StatFlag));
  LEGGI(LeggiCfgInt(f, &job->OutFlag));
  LEGGI(LeggiCfgInt(f, &job->WrtFlag));
#undef LEGGI
  opt->VersoTrasf = 1;
  fclose(f);
  return 0;
}

void FileLottoPiv(const char *cfgName, FileLotto *lotto) {
  PivJob job;
  memset(&job, 0, sizeof job);
  PivOpt opt;
  memset(&opt, 0, sizeof opt);
  PIV_Input inp;
  memset(&inp, 0, sizeof inp);
  FILE *f = cfgName ? ApriCfg(cfgName) : nullptr;
  if (f && LeggiCfgPIV(f, &job, &inp, &opt, nullptr) == 0) lotto->File(job.nomecfgPiv);
}

int VerificaInput(const PivJob *job, const PivOpt *opt) {
  if (job->FirstImg > job->LastImg || job->FirstImg < 0) return -1;
  if (job->Digit < 1 || job->Digit > 9) return -2;
  long long limite = 1;
  for (int i = 0; i < job->Digit; i++) limite *= 10;
  if (job->LastImg >= limite) return -2;
  if (opt->ModoImg == 0) return -3;
  if (job->OutFlag != 0 && job->OutFlag != 1) return -4;
  if (job->WrtFlag != 0 && job->WrtFlag != 1) return -5;
  const size_t lin = strlen(job->InDir) + strlen(job->ImgRoot) + job->Digit + kMaxSuffisso +
                     strlen(job->InExt);
  const size_t lout =
      strlen(job->OutDir) + strlen(job->OutRoot) + job->Digit + strlen(job->OutExt);
  if (lin >= MAX_CHAR || lout >= MAX_CHAR) return -6;
  if (opt->FlagRotImg < 0 || opt->FlagRotImg > 7) return -10;
  if (opt->FlagRotVel < 0 || opt->FlagRotVel > 3) return -11;
  if (opt->FlagSpecchio < 0 || opt->FlagSpecchio > 3) return -12;
  if (opt->FlagSegno < 0 || opt->FlagSegno > 3) return -13;
  // A single pair still makes statistics (one field): only both switched off
  // leave the job nothing to write.
  if (job->WrtFlag == 0 && job->StatFlag == -1) return kNienteDaScrivere;
  return 0;
}

namespace {

// The velocity of a displacement of pixel pixels, as Process makes it
// (CopiaDati: pixels x 1e6 / ((dt x resolution) x 100), in float), is a
// finite float; with quadrato its square, which bounds the second moments the
// statistics write as floats, too.
bool VelocitaMassimaFinita(Tom_Real dt, Tom_Real ris, int pixel, bool quadrato) {
  const float f = 1e6f / ((dt * ris) * 100.0f);
  const float v = f * static_cast<float>(pixel);
  return std::isfinite(f) && std::isfinite(v) && (!quadrato || std::isfinite(v * v));
}

}  // namespace

int VerificaTempo(const PIV_Input *inp, const PivOpt *opt, bool statistiche, int *asse,
                  int *pixel, bool *quadrato) {
  if (asse) *asse = 0;
  if (pixel) *pixel = 0;
  if (quadrato) *quadrato = false;
  const auto buono = [](Tom_Real x) { return std::isfinite(x) && x != 0; };
  // A zero, NaN or inf scale is Process's own refusal (-51), pair by pair.
  if (!buono(inp->dt) || !buono(inp->RisX) || !buono(inp->RisY)) return 0;
  // The odd orientations hand the region over turned: its height becomes
  // the width the velocity u is measured along.
  const bool turno = (opt->FlagRotImg & 1) != 0;
  const int largo = turno ? inp->ImgH : inp->ImgW, alto = turno ? inp->ImgW : inp->ImgH;
  const bool u = VelocitaMassimaFinita(inp->dt, inp->RisX, largo, statistiche);
  if (u && VelocitaMassimaFinita(inp->dt, inp->RisY, alto, statistiche)) return 0;
  if (asse) *asse = u ? 1 : 0;
  if (pixel) *pixel = u ? alto : largo;
  if (quadrato)
    *quadrato = VelocitaMassimaFinita(inp->dt, u ? inp->RisY : inp->RisX, u ? alto : largo, false);
  return kTempoFuoriScala;
}

int ReadImg(PIV_Input *inp, const PivJob *job, const char *number, const PivOpt *opt,
            char *name) {
  const int r = LeggiEstraiImg(job->InDir, job->ImgRoot, number, job->InExt, &inp->ucImgA,
                               &inp->ucImgB, &inp->usImgA, &inp->usImgB, inp->ImgW, inp->ImgH,
                               opt->RigaPart, opt->ColPart, opt->ModoImg, opt->FlagRotImg, name);
  if (r > 0) {
    inp->TipoImg = r;
    // The image reader hands the zone over turned by the orientation; the
    // codes that exchange rows and columns need the record exchanged too.
    if (opt->FlagRotImg & 1) {
      ScambiaInt(inp->ImgH, inp->ImgW);
      ScambiaPtr(inp->HCellaVec, inp->WCellaVec);
      ScambiaInt(inp->DimHCellaVec, inp->DimWCellaVec);
      ScambiaPtr(inp->HOverlapVec, inp->WOverlapVec);
      ScambiaInt(inp->DimHOverlapVec, inp->DimWOverlapVec);
    }
  }
  return r;
}

int DeallocaImgIvar(PIV_Input *inp) {
  if (inp->TipoImg == 1) {
    handmade_aligned_free(inp->ucImgA);
    handmade_aligned_free(inp->ucImgB);
  } else if (inp->TipoImg == 2) {
    handmade_aligned_free(inp->usImgA);
    handmade_aligned_free(inp->usImgB);
  } else {
    handmade_aligned_free(inp->rImgA);
    handmade_aligned_free(inp->rImgB);
  }
  return 0;
}

namespace {

// Why a stored field could not be a restart: the reader's code (Tecinput)
// in words, the system's reason when the file cannot be opened, into why
// (MAX_CHAR bytes).
void MotivoRipartenza(const char *path, int rc, char *why) {
  char sys[300];
  const char *t = nullptr;
  switch (rc) {
    case TEC_ERR_OPEN: t = MotivoApertura(path, sys, sizeof sys); break;
    case TEC_ERR_MEMORY: t = "no memory to read it"; break;
    case TEC_ERR_BYTEORDER: t = "a binary field of the other byte order"; break;
    case TEC_ERR_MARKER: t = "a binary field with a wrong zone or header marker"; break;
    case TEC_ERR_KMAX: t = "its zone has K other than 1, not a 2-D field"; break;
    case TEC_ERR_LAYOUT:
      t = "a layout not read here (zone in block order, or values neither float nor double)";
      break;
    default: break;
  }
  // What the file is when its content failed: a folder, or nothing in it.
  if (!t) t = MotivoVuoto(path, sys, sizeof sys);
  if (!t && rc == TEC_ERR_OPEN) t = "cannot be opened";
  if (!t) t = "not a Tecplot field file: cut short or malformed";
  Copia(why, t);
}

// Restart field: a stored result brought back into the processing
// orientation. 0, or -2012 when the file is missing or not a six-variable
// field (why, MAX_CHAR bytes, says which), -1 when the transform runs out of
// memory.
int CaricaRipartenza(const char *path, const PivOpt *opt, OutputVar *out, char *why) {
  char **nomi = nullptr;
  Tom_Real ***campi = nullptr;
  int I = 0, J = 0, nVar = 0;
  const int rc = Tecinput(path, &nomi, &I, &J, &campi, &nVar);
  if (rc != 0) {
    MotivoRipartenza(path, rc, why);
    return -2012;
  }
  if (nVar != 6) {
    DeallocTecinput(nomi, campi, nVar);
    snprintf(why, MAX_CHAR, "it holds %d variables; a restart field holds 6: x, y, u, v, sn, Info",
             nVar);
    return -2012;
  }
  out->x = campi[0];
  out->y = campi[1];
  out->u = campi[2];
  out->v = campi[3];
  out->sn = campi[4];
  out->Info = campi[5];
  out->NColVet = I;
  out->NRigVet = J;
  free(campi);
  DeallocTecinputStrighe(nomi, nVar);
  PivOpt inv = *opt;
  inv.VersoTrasf = -1;
  if (RotateMirrorSignVel(out, &inv) != 0) {
    FreeOutVarVect(out);
    return -1;
  }
  return 0;
}

struct LavoroComune {
  const PivJob *job;
  const PivOpt *opt;
  const PIV_Input *base;
  StatVar *stat;
  int conStat;
  int scambia;      // the statistics grid has the axes exchanged
  bool statPronta = false;  // sized, under omp critical(PivBatchStat)
  EsitoJob esito;   // numbers tried, fields produced, first cause of a skip
  float infoValido;
  double t0;
  long long nImg;
  std::atomic<int> fatti{0};
  std::atomic<int> stop{0};
  char motivo[MAX_CHAR] = "";  // first reason for stopping, under omp critical
  const char *cfg = nullptr;   // the job file, for the texts
};

void FermaCon(LavoroComune &L, const char *txt) {
#pragma omp critical(PivBatchMotivo)
  {
    if (!L.motivo[0]) Copia(L.motivo, txt);
  }
  L.stop.store(1);
}

// A composed name that does not fit its buffer: the set-up check of the
// name lengths let through a name it should have refused, so the job stops
// with that check's text rather than using a cut name.
void FermaNomeLungo(LavoroComune &L) {
  char txt[MAX_CHAR];
  Err_PIV(txt, -2010, -6, L.cfg);
  Video_e_LogProveOut(txt);
  FermaCon(L, txt);
}

// Sizes the statistics on the first pair read: the region the job file asks
// for has then been found inside an image, so a size that no image has never
// reaches the allocation. false (the job stops, its text kept) on a refusal
// or no memory.
bool PreparaStat(LavoroComune &L) {
  bool ok = true;
#pragma omp critical(PivBatchStat)
  {
    if (!L.statPronta) {
      char rifiuto[MAX_CHAR] = "", txt[MAX_CHAR];
      if (InitStat(L.stat, L.base, L.scambia, rifiuto) != 0) {
        ok = false;
        if (rifiuto[0]) {
          snprintf(txt, sizeof txt, "Error cfg %s par#15-16: %s", L.cfg, rifiuto);
        } else {
          char nome[MAX_CHAR];
          if (!Componi(nome, L.job->InDir, L.job->ImgRoot, L.job->InExt, ""))
            Copia(nome, L.job->ImgRoot);
          Err_PIV(txt, -1, nome);
        }
        Video_e_LogProveOut(txt);
        FermaCon(L, txt);
      } else {
        L.statPronta = true;
      }
    }
  }
  return ok;
}

void UnaCoppia(LavoroComune &L, int k, char *nomeFile) {
  const PivJob *job = L.job;
  const PivOpt *opt = L.opt;
  const bool zero = omp_get_thread_num() == 0;
  char numero[16], nomeImg[MAX_CHAR], txt[MAX_CHAR], path[MAX_CHAR], nomeIn[MAX_CHAR];
  CreaNumero(k, job->Digit, numero);
  if (!Componi(nomeFile, job->OutRoot, numero, "", "") ||
      !Componi(nomeIn, job->InDir, job->ImgRoot, numero, job->InExt)) {
    FermaNomeLungo(L);
    return;
  }
  L.esito.Tentato();

  PIV_Input rec = *L.base;  // shallow: the schedule vectors are shared
  rec.NomeFile = nomeFile;
  if (zero && (rec.FlagLog & 3)) {
    char riga[MAX_CHAR + 16];
    snprintf(riga, sizeof riga, "Img Name: %s", nomeIn + strlen(job->InDir));
    if (rec.FlagLog & 1) {
      VideoOut("");
      VideoOut(riga);
    }
    if (rec.FlagLog & 2) LogProveOut(riga);
  }

  const int tipo = ReadImg(&rec, job, numero, opt, nomeImg);
  if (tipo < 0) {
    // The line names what the reader found (for a region that does not fit,
    // the size it needs and the file's), also when other pairs succeed.
    Err_PIV(txt, -8, tipo, nomeImg);
    Video_e_LogGenOut(txt);
    L.esito.Saltato(k, txt);
    return;
  }
  if (L.conStat && !PreparaStat(L)) {
    DeallocaImgIvar(&rec);
    return;
  }
  rec.Out = nullptr;
  rec.fnVideoOut = VideoOut;
  rec.fnLogOut = LogProveOut;
  rec.FlagRad = 0;
  OutputVar out;
  InitOutVar(&out);

  if (rec.ItAtt != -1000) {
    if (!Componi(path, job->OutDir, job->OutRoot, numero, job->OutExt)) {
      FermaNomeLungo(L);
      DeallocaImgIvar(&rec);
      return;
    }
    char why[MAX_CHAR] = "";
    const int r = CaricaRipartenza(path, opt, &out, why);
    if (r != 0) {
      if (r == -1) {
        Err_PIV(txt, -1, "RotateMirrorSignVel");
        Video_e_LogProveOut(txt);
        FermaCon(L, txt);
      } else {
        // A missing field and one that cannot be read are told apart.
        Err_PIV(txt, -2012, path);
        const size_t n = strlen(txt);
        if (why[0]) snprintf(txt + n, sizeof txt - n, " (%s)", why);
        Video_e_LogProveOut(txt);
        L.esito.Saltato(k, txt);
      }
      DeallocaImgIvar(&rec);
      FreeOutVar(&out);
      return;
    }
  }

  const int e = Process(&rec, &out);
  // A pair that gives no field: logged, counted as skipped, released.
  char riga[2 * MAX_CHAR];
  auto saltata = [&] {
    Video_e_LogGenOut(riga);
    L.esito.Saltato(k, riga);
    FreeOutVar(&out);
    DeallocaImgIvar(&rec);
    FlushErr();
  };
  if (e != 0) {
    char testo[MAX_CHAR] = "";
    Err_PivProcess(e, testo);
    // The pair's files as the reader named them (frames a and b, or the one
    // file of both exposures).
    char coppia[MAX_CHAR];
    if (NomiCoppia(job->InDir, job->ImgRoot, numero, job->InExt, opt->ModoImg, coppia) != 0)
      Copia(coppia, nomeIn);
    snprintf(riga, sizeof riga, "%s %s", testo, coppia);
    saltata();
    return;
  }
  // Behind the set-up's check of dt: a velocity that is not a finite float
  // is no vector, and a field without one finite velocity is no result.
  const long long nonFiniti = SegnaNonFiniti(&out, STAT_UV, rec.InfoNo);
  if (nonFiniti > 0 && nonFiniti == static_cast<long long>(out.NRigVet) * out.NColVet) {
    snprintf(riga, sizeof riga,
             "No finite velocity: all %lld vectors are inf or NaN (dt %g, RisX %g, RisY %g) %s",
             nonFiniti, static_cast<double>(rec.dt), static_cast<double>(rec.RisX),
             static_cast<double>(rec.RisY), nomeIn);
    saltata();
    return;
  }
  FlushErr();
  const int fatti = L.fatti.fetch_add(1) + 1;

  if (zero && (rec.FlagLog & 7)) {
    const double T = out.tTot > 0 ? out.tTot : 1.0;
    const double pi = 100.0 * out.tDistorte / T, pc = 100.0 * out.tProc / T,
                 pv = 100.0 * out.tValid / T, pe = 100.0 * out.tExtrVel / T,
                 pn = 100.0 * out.tInit / T, pr = 100.0 * out.tRemNoise / T;
    const double trascorso = omp_get_wtime() - L.t0;
    char dt[32], manca[32];
    DoubleSecToTime(dt, trascorso);
    DoubleSecToTime(manca, (double)(L.nImg - fatti) * trascorso / fatti);
    snprintf(txt, sizeof txt,
             "Int=%.2f, cor=%.2f, Val=%.2f, Ext=%.2f, Init=%.2f, Noi=%.2f, Other=%.2f\n"
             "dt=%s,ttot=,Time to end=%s",
             pi, pc, pv, pe, pn, pr, 100.0 - (pi + pc + pv + pe + pn + pr), dt, manca);
    if (rec.FlagLog & 1) VideoOut(txt);
    if (rec.FlagLog & 6) LogProveOut(txt);
  }

  DeallocaImgIvar(&rec);

  if (RotateMirrorSignVel(&out, opt) != 0) {
    Err_PIV(txt, -1, "RotateMirrorSignVel");
    Video_e_LogProveOut(txt);
    FermaCon(L, txt);
    FreeOutVar(&out);
    return;
  }
  if (L.conStat) {
#pragma omp critical(PivBatchStat)
    SumStat(&out, L.stat, L.infoValido);
  }
  if (job->WrtFlag == 1) {
    if (!Componi(path, job->OutDir, job->OutRoot, numero, job->OutExt)) {
      FermaNomeLungo(L);
      FreeOutVar(&out);
      return;
    }
    if (WTecoutVar(&out, path, STAT_UV, job->OutFlag) != 0) {
      Err_PIV(txt, -11, path);
      Video_e_LogProveOut(txt);
      FermaCon(L, txt);
      FreeOutVar(&out);
      return;
    }
  }
  L.esito.Scritto();
  FreeOutVar(&out);
}

// Calls f with every file the job will write (the field of every number
// visited, then the statistics) until f returns true.
void PerOgniUscita(const PivJob &job, const NumeriImg &numeri,
                   const std::function<bool(const char *)> &f) {
  char uscita[MAX_CHAR], numero[16];
  if (job.WrtFlag == 1)
    for (long long i = 0; i < numeri.quanti; i++)
      if (CreaNumero(numeri.Numero(i), job.Digit, numero) == 0 &&
          Componi(uscita, job.OutDir, job.OutRoot, numero, job.OutExt) && f(uscita))
        return;
  if (job.StatFlag != -1 && Componi(uscita, job.OutDir, job.OutRoot, "", job.OutExt)) f(uscita);
}

// The files the job will write against the files it reads and against each
// other, before anything is written: a field or statistics file named like
// one of its images (the output extension "a.tif" beside frames "a.tif", or
// the image extension in a one-file pair mode), its job or process file, a
// file of its batch (FileLotto), or another of its outputs would be replaced
// for good. Every output of every number visited is checked against every
// input of every number, since pair modes such as n, n + 1 read other
// numbers' files. The restart field (ItAtt) is read and rewritten under one
// name by design and is no input here. 0; -10 with the refusal naming both
// files; -1 when memory runs out.
int UsciteSuIngressi(const PivJob &job, const PivOpt &opt, const NumeriImg &numeri,
                     const char *cfgName, char *msg) {
  IngressiJob in;
  in.File(cfgName);
  in.File(job.nomecfgPiv);
  in.Serie(SerieImg{job.InDir, job.ImgRoot, job.InExt, opt.ModoImg}, job.Digit, &numeri);
  char uscita[MAX_CHAR], ingresso[MAX_CHAR];
  bool preso = false;
  PerOgniUscita(job, numeri, [&](const char *nome) {
    if (in.SenzaMemoria()) return true;
    if (!in.Uscita(nome, ingresso)) return false;
    Copia(uscita, nome);
    preso = true;
    return true;
  });
  bool senzaMemoria = in.SenzaMemoria();
  if (!preso && !senzaMemoria &&
      UsciteDoppie([&](const std::function<bool(const char *)> &f) { PerOgniUscita(job, numeri, f); },
                   uscita, ingresso, &senzaMemoria)) {
    Err_PIV(msg, -2010, kUsciteDoppie, cfgName, uscita, ingresso);
    return -10;
  }
  if (senzaMemoria) {
    Err_PIV(msg, -1, cfgName);
    return -1;
  }
  if (preso) {
    Err_PIV(msg, -2010, kUscitaSuIngresso, cfgName, uscita, ingresso);
    return -10;
  }
  return 0;
}

// A camera sequence in a two-file pair mode: both frames of every pair
// would be cut from frame n of the one stacked image (the sequence file has
// no "a" and "b" files), so every field would be frame n against itself,
// u = v = 0, reported as success. Refused with the frame height the pair
// mode must be, read from the file (frames FirstImg and FirstImg + 1).
// true with the text in msg.
bool RifiutoSeqDueFile(const PivJob &job, const PivOpt &opt, const char *cfgName, char *msg) {
  if (!CoppiaSeqDueFile(job.InExt, opt.ModoImg)) return false;
  char seq[MAX_CHAR], motivo[MAX_CHAR];
  if (!Componi(seq, job.InDir, job.ImgRoot, job.InExt, "")) Copia(seq, job.ImgRoot);
  MotivoSeqDueFile(seq, job.FirstImg, "the pair mode", motivo, sizeof motivo);
  snprintf(msg, MAX_CHAR,
           "Error cfg %.300s par#11:pair mode %d reads each pair from two files, but %.600s",
           cfgName, opt.ModoImg, motivo);
  return true;
}

// A camera sequence in a one-file pair mode whose frame A or frame B runs
// from frame n into frame n + 1 (pair mode 100 on frames of 128 rows): every
// field would be measured on the foot of one frame joined to the head of the
// next, and reported as success. Refused with the rows, the frame height and
// the region (CoppiaSeqTraFotogrammi); true with the text in msg.
bool RifiutoSeqTraFotogrammi(const PivJob &job, const PivOpt &opt, const PIV_Input &inp,
                             const char *cfgName, char *msg) {
  if (!EstensioneSeq(job.InExt)) return false;
  char seq[MAX_CHAR], motivo[MAX_CHAR];
  if (!Componi(seq, job.InDir, job.ImgRoot, job.InExt, "")) return false;
  if (!CoppiaSeqTraFotogrammi(seq, opt.ModoImg, opt.RigaPart, inp.ImgH, "the pair mode", motivo,
                              sizeof motivo))
    return false;
  snprintf(msg, MAX_CHAR, "Error cfg %.300s par#11:pair mode %d %.650s", cfgName, opt.ModoImg,
           motivo);
  return true;
}

}  // namespace

int piv(const char *cfgName, char *msg) {
  char txt[MAX_CHAR];
  const double tInizio = omp_get_wtime();
  if (!cfgName) cfgName = "";
  snprintf(txt, sizeof txt, "Piv 2D - Version %s", PivVersionText());
  Video_e_LogProveOut(txt);
  LogProveOut(cfgName);

  PivJob job;
  memset(&job, 0, sizeof job);
  PivOpt opt;
  memset(&opt, 0, sizeof opt);
  PIV_Input inp;
  memset(&inp, 0, sizeof inp);

  FILE *f = ApriCfg(cfgName);
  if (!f) {
    Err_PIV(msg, -5, cfgName);
    return -5;
  }
  char tag[9] = "";
  int r = LeggiCfgPIV(f, &job, &inp, &opt, tag);
  if (r == -2000) {
    Err_PIV(msg, -13, cfgName, tag);
    return -6;
  }
  if (r < 0) {
    Err_PIV(msg, -6, -r, cfgName);
    return -6;
  }

  r = LeggiCfgPIVProc(job.nomecfgPiv, &inp);
  if (r != 0) {
    if (r == -2000) {
      char t[9];
      memcpy(t, inp.TagProc, 8);
      t[8] = 0;
      Err_PIV(msg, -13, job.nomecfgPiv, t);
    } else if (r == -1000) {
      Err_PIV(msg, -5, job.nomecfgPiv);
    } else {
      Err_PIV(msg, -6, -r, job.nomecfgPiv);
    }
    DeallocaVecsIvar(&inp);
    return -6;
  }
  // The batch job owns the orientation and the region; the record is the
  // one every pair starts from.
  r = VerificaInputPivProcess(&inp);
  if (r != 0) {
    char testo[MAX_CHAR] = "";
    Err_VerificaInputPivProcess(r, testo);
    Err_PIV(msg, -14, testo, cfgName, r);
    DeallocaVecsIvar(&inp);
    return -14;
  }
  r = VerificaInput(&job, &opt);
  if (r != 0) {
    Err_PIV(msg, -2010, r, cfgName);
    DeallocaVecsIvar(&inp);
    return -10;
  }
  {
    int asse = 0, pixel = 0;
    bool quadrato = false;
    if (VerificaTempo(&inp, &opt, job.StatFlag != -1, &asse, &pixel, &quadrato) != 0) {
      // The side of the region as the job file gives it: the odd
      // orientations measure u along its height.
      const bool lungoAltezza = (asse == 0) == ((opt.FlagRotImg & 1) != 0);
      Err_PIV(msg, -2010, kTempoFuoriScala, cfgName, static_cast<double>(inp.dt), pixel,
              lungoAltezza ? "height" : "width", asse == 0 ? "RisX" : "RisY",
              static_cast<double>(asse == 0 ? inp.RisX : inp.RisY), quadrato ? 1 : 0);
      DeallocaVecsIvar(&inp);
      return -10;
    }
  }
  if (RifiutoSeqDueFile(job, opt, cfgName, msg) ||
      RifiutoSeqTraFotogrammi(job, opt, inp, cfgName, msg)) {
    DeallocaVecsIvar(&inp);
    return -10;
  }
  if (checkDir(job.OutDir) != 0) {
    Err_PIV(msg, -4013, job.OutDir);
    DeallocaVecsIvar(&inp);
    return -4013;
  }
  // The pairs present (and the first of every stretch of missing ones, which
  // is reported as before): the input folder is listed once instead of
  // trying every number of the range.
  NumeriImg numeri;
  bool nessunaCartella = false;
  char testoCartella[MAX_CHAR] = "";
  {
    const SerieImg serie{job.InDir, job.ImgRoot, job.InExt, opt.ModoImg};
    char cartella[MAX_CHAR];
    r = TrovaNumeriImg(&serie, 1, job.Digit, job.FirstImg, job.LastImg, &numeri, cartella);
    if (r == -3) {
      // No pair can be read: reported once, for the folder, as a pair would be.
      Err_PIV(txt, -8, -16, cartella);
      Video_e_LogGenOut(txt);
      nessunaCartella = true;
      Copia(testoCartella, txt);
    } else if (r != 0) {
      if (!Componi(txt, job.InDir, job.ImgRoot, job.InExt, "")) Copia(txt, job.ImgRoot);
      Err_PIV(msg, -1, txt);
      DeallocaVecsIvar(&inp);
      return -1;
    }
  }
  r = UsciteSuIngressi(job, opt, numeri, cfgName, msg);
  if (r != 0) {
    DeallocaVecsIvar(&inp);
    return r;
  }

  // The statistics are sized when the first pair has been read (PreparaStat),
  // with the axes of the fields that will be added.
  StatVar stat;
  memset(&stat, 0, sizeof stat);
  stat.flags = STAT_UV;
  stat.sumAll = 0;
  const int conStat = job.StatFlag != -1;

  LavoroComune L;
  L.job = &job;
  L.opt = &opt;
  L.base = &inp;
  L.stat = &stat;
  L.conStat = conStat;
  L.scambia = ((opt.FlagRotImg & 1) != 0) != ((opt.FlagRotVel & 1) != 0);
  if (nessunaCartella) {
    // The first number was looked for in a folder that is not there.
    L.esito.Tentato();
    L.esito.Saltato(job.FirstImg, testoCartella);
  }
  L.infoValido = inp.InfoSi + inp.InfoNo;
  L.t0 = omp_get_wtime();
  L.nImg = numeri.quanti;
  L.cfg = cfgName;
  {
    UnLivello livelli;
    // At most one image per thread and the caller's thread count, whatever
    // the cores other processes leave free (the rule of job loops).
    const int nThr = opt.FlagParallel == 1 ? ParTeamJob(L.nImg) : 1;
#pragma omp parallel num_threads(nThr)
    {
      char nomeFile[MAX_CHAR];
#pragma omp for schedule(dynamic, 1)
      for (long long i = 0; i < numeri.quanti; i++) {
        if (L.stop.load()) continue;
        UnaCoppia(L, numeri.Numero(i), nomeFile);
      }
    }
  }

  int ris = 0;
  if (L.stop.load()) {
    Copia(msg, L.motivo);
    ris = -1;
  } else if ((ris = L.esito.Concludi(msg, -1)) != 0) {
    // No field over the whole range: the job did not do its work (the
    // dispatcher shows the text).
  } else if (conStat && stat.count > 0) {
    CalcStat(&stat);
    if (!Componi(txt, job.OutDir, job.OutRoot, "", job.OutExt) ||
        WTecoutStat(&stat, txt, stat.flags, job.OutFlag) != 0) {
      char path[MAX_CHAR];
      Copia(path, txt);
      Err_PIV(msg, -11, path);
      Video_e_LogProveOut(msg);
      ris = -11;
    }
  }
  DeallocStat(&stat);
  DeallocaVecsIvar(&inp);
  if (ris == 0) {
    snprintf(txt, sizeof txt, "Tempo totale=%g\n", omp_get_wtime() - tInizio);
    VideoOut(txt);
  }
  return ris;
}
