// Steps shared by the stereo batch jobs (contract in StereoJobUtil.h).
#include "stereo/StereoJobUtil.h"

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>

#include "foundation/GestErr.h"
#include "foundation/ImgPair.h"
#include "foundation/OutFunText.h"
#include "foundation/all_deall.h"
#include "foundation/Leggicfg.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"
#include "piv/PivStat.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/mapping.h"

namespace stereo_job {

// Example: Sfas 4 gives mode 4 for camera 0 and mode 5 for camera 1, and Sfas -4 gives -4 and -5.
// Every other Sfas gives both cameras the same mode.
int ModoCamera(int sfas, int k) {
  // 4 pairs ".LA"/".LB" (camera 0) with 5 ".RA"/".RB" (camera 1); -4 is the
  // same with reference images, and its camera-1 twin is -5, not -3.
  if (sfas == 4) return 4 + k;
  if (sfas == -4) return -4 - k;
  return sfas;
}

// With Sfas 4 or -4, both cameras use ImgRoot unchanged and their modes' extensions tell the files
// apart. Otherwise the camera index is added, for example "img" with k 1 gives "img1_". Returns
// false when the name would be truncated.
bool RadiceCamera(const SPIVinput *s, int k, char *root) {
  const int n = (s->Sfas == 4 || s->Sfas == -4)
                    ? std::snprintf(root, MAX_CHAR, "%s", s->ImgRoot)
                    : std::snprintf(root, MAX_CHAR, "%s%d_", s->ImgRoot, k);
  return n >= 0 && n < MAX_CHAR;
}

// Builds one image series per camera whose root fits and asks TrovaNumeriImg which numbers from
// FirstImg to LastImg exist. Its -3 becomes a message naming the folder and returns -1; any other
// failure returns -4.
int NumeriDaVisitare(const SPIVinput *s, NumeriImg *num, const char *cfg, char *msg) {
  char radici[2][MAX_CHAR];
  SerieImg serie[2];
  int n = 0;
  for (int k = 0; k < 2; k++) {
    // A root that does not fit names no file: its reading reports it.
    if (!RadiceCamera(s, k, radici[k])) continue;
    // n counts only the roots that fit, so the series stay packed from index 0.
    serie[n++] = SerieImg{s->InDir, radici[k], s->InExt, ModoCamera(s->Sfas, k)};
  }
  char cartella[MAX_CHAR];
  const int r = TrovaNumeriImg(serie, n, s->Digit, s->FirstImg, s->LastImg, num, cartella);
  if (r == -3) {
    Err_Disparity(msg, -8, -16, cartella);
    return -1;
  }
  if (r != 0) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  return 0;
}

// Returns the reader's result. A positive value is the image type, stored in dp->tipo; 0 or less
// is a failure, and tipo is left as it was. A root that does not fit returns -16 with a shortened
// name.
int LeggiCamera(const SPIVinput *s, datiproc *dp, int k, const char *numero, char *ext, char *name) {
  char root[MAX_CHAR];
  const int modo = ModoCamera(s->Sfas, k);
  if (!RadiceCamera(s, k, root)) {
    std::snprintf(name, MAX_CHAR, "%.200s...", s->ImgRoot);
    return -16;
  }
  // The four slots are cleared before the read, so after the read they hold only what this read
  // set.
  dp->ImgA[k] = dp->ImgB[k] = nullptr;
  dp->SImgA[k] = dp->SImgB[k] = nullptr;
  // The constants map world points into the camera's own files, where
  // RigaPart and ColPart place the part, and every step after this one (the
  // rectification maps, the PIV's own de-warping, the Soloff grid) finds a
  // point of the part at (Y - RigaPart, X - ColPart) of an ImgH x ImgW image.
  // A part turned or mirrored as FlagRotImg says (ImgW rows by ImgH columns
  // for the odd codes) would hold its pixels where the constants do not put
  // them: the part is cut in the camera's frame whatever the code, which is
  // the same region of the file. A code outside 0..7 still goes to the
  // reader, which refuses it with its words.
  const int o = s->FlagRotImg >= 0 && s->FlagRotImg <= 7 ? 0 : s->FlagRotImg;
  const int r = LeggiEstraiImg(s->InDir, root, numero, ext, &dp->ImgA[k], &dp->ImgB[k],
                               &dp->SImgA[k], &dp->SImgB[k], dp->ImgW, dp->ImgH, s->RigaPart,
                               s->ColPart, modo, o, name);
  if (r <= 0) return r;
  dp->tipo = r;
  return r;
}

// Writes the names of the pair of images for camera k, or the fallback when the root does not fit
// or NomiCoppia fails.
void NomiCoppiaCamera(const SPIVinput *s, int k, const char *numero, const char *fallback,
                      char *names) {
  char root[MAX_CHAR];
  if (!RadiceCamera(s, k, root) ||
      NomiCoppia(s->InDir, root, numero, s->InExt, ModoCamera(s->Sfas, k), names) != 0)
    std::snprintf(names, MAX_CHAR, "%s", fallback ? fallback : "");
}

// Combines the PIV's text for error e with the pair's file names into the -14 message.
void TestoSenzaCampo(const SPIVinput *s, int k, const char *numero, const char *fallback, int e,
                     char *txt) {
  char testo[MAX_CHAR] = "", coppia[MAX_CHAR];
  Err_PivProcess(e, testo);
  NomiCoppiaCamera(s, k, numero, fallback, coppia);
  Err_Disparity(txt, -14, testo, coppia, e);
}

// Releases camera k's four images and clears the slots, so nothing is left pointing at freed
// memory.
void RilasciaLetteCamera(datiproc *dp, int k) {
  handmade_aligned_free(dp->ImgA[k]);
  handmade_aligned_free(dp->ImgB[k]);
  handmade_aligned_free(dp->SImgA[k]);
  handmade_aligned_free(dp->SImgB[k]);
  dp->ImgA[k] = dp->ImgB[k] = nullptr;
  dp->SImgA[k] = dp->SImgB[k] = nullptr;
}

void TestoLettura(char *msg, int r, const char *name, const char *tag) {
  if (r == -2000)
    Err_Disparity(msg, -13, name, tag);
  else if (r == -1000)
    Err_Disparity(msg, -5, name);
  else if (r == 2 || r == -4015)
    Err_Disparity(msg, -4015, name);
  else if (r == kLetturaSenzaMemoria)
    Err_Disparity(msg, -1, name);
  else
    Err_Disparity(msg, -6, r < 0 ? -r : r, name);
}

// Appends only when Niter is above the limit; otherwise msg is left as it is.
void TestoLimitePassate(char *msg, int niter) {
  if (niter <= kMaxPassateDisparity) return;
  const size_t n = std::strlen(msg);
  std::snprintf(msg + n, MAX_CHAR - n, ": Niter is %d, above the limit of %d passes", niter,
                kMaxPassateDisparity);
}

// Estimates the remaining time as (total - done) times the elapsed time over done. For example, 10
// s for 5 of 20 items gives 30 s. done 0 or less returns at once so the division never sees zero.
void Avanzamento(double t0, long long total, int done) {
  if (done <= 0) return;
  const double trascorso = omp_get_wtime() - t0;
  char a[32], b[32], txt[96];
  DoubleSecToTime(a, trascorso);
  DoubleSecToTime(b, (double)(total - done) * trascorso / done);
  std::snprintf(txt, sizeof txt, "ttot=%s,Manca=%s", a, b);
  VideoOut(txt);
}

// Bit 1 of flagLog also sends the text to the log; otherwise it only goes to the screen.
void LogNome(long flagLog, const char *text) {
  if (flagLog & 1)
    Video_e_LogProveOut(text);
  else
    VideoOut(text);
}

// For each camera whose mode with this extension reads each pair from two files, builds the
// sequence name (a shortened root when the name does not fit) and refuses the job with -2 and the
// reason. The first camera that matches ends the check.
int RifiutoSeqDueFile(const SPIVinput *s, const char *cfg, char *msg) {
  for (int k = 0; k < 2; k++) {
    if (!CoppiaSeqDueFile(s->InExt, ModoCamera(s->Sfas, k))) continue;
    char root[MAX_CHAR], seq[MAX_CHAR], motivo[MAX_CHAR];
    if (!RadiceCamera(s, k, root) ||
        std::snprintf(seq, sizeof seq, "%s%s%s", s->InDir, root, s->InExt) >= MAX_CHAR)
      std::snprintf(seq, sizeof seq, "%.300s...", s->ImgRoot);
    MotivoSeqDueFile(seq, s->FirstImg, "Sfas", motivo, sizeof motivo);
    std::snprintf(msg, MAX_CHAR, "%.300s - Sfas %d reads each pair from two files, but %.600s",
                  cfg, s->Sfas, motivo);
    return -2;
  }
  return 0;
}

// Applies only to the sequence extension. A camera whose name does not fit is skipped here,
// because its reading will report it. The first camera whose pair spans frames refuses the job
// with -2.
int RifiutoSeqTraFotogrammi(const SPIVinput *s, const datiproc *dp, const char *cfg,
                            char *msg, int esposizioni) {
  if (!EstensioneSeq(s->InExt)) return 0;
  for (int k = 0; k < 2; k++) {
    char root[MAX_CHAR], seq[MAX_CHAR], motivo[MAX_CHAR];
    // A name that does not fit names no file: its reading reports it.
    if (!RadiceCamera(s, k, root) ||
        std::snprintf(seq, sizeof seq, "%s%s%s", s->InDir, root, s->InExt) >= MAX_CHAR)
      continue;
    const int modo = ModoCamera(s->Sfas, k);
    if (!CoppiaSeqTraFotogrammi(seq, modo, s->RigaPart, dp->ImgH, "Sfas", motivo, sizeof motivo,
                                esposizioni))
      continue;
    std::snprintf(msg, MAX_CHAR, "%.300s - Sfas %d %.650s", cfg, s->Sfas, motivo);
    return -2;
  }
  return 0;
}

// No statistics when StatFlag is -1 or the single-image bit 4 is set.
bool ScriveStatistiche(const SPIVinput *s) { return s->StatFlag != -1 && !(s->WrtFlag & 4); }

// Refuses a job that would write no field (WrtFlag bits 1 and 2 clear), no rectified images and no
// statistics. The reason is chosen in this order: a single image, then StatFlag -1, and otherwise
// bit 4 as given by the file.
int RifiutoNienteDaScrivere(const SPIVinput *s, int wrtFile, bool raddrizzate, const char *cfg,
                            char *msg) {
  const bool statistiche = ScriveStatistiche(s);
  if ((s->WrtFlag & 3) != 0 || raddrizzate || statistiche) return 0;
  const bool una = s->FirstImg == s->LastImg;
  char perche[160];
  if (una)
    std::snprintf(perche, sizeof perche, "one image (FirstImg = LastImg = %d) makes no statistics",
                  s->FirstImg);
  else if (s->StatFlag == -1)
    std::snprintf(perche, sizeof perche, "StatFlag -1 asks for no statistics");
  else
    std::snprintf(perche, sizeof perche, "WrtFlag bit 4 asks for no statistics");
  // The value the file gave: the single-image bit is the checks' own.
  std::snprintf(msg, MAX_CHAR,
                "%.600s - Nothing would be written: WrtFlag %d asks for no field (1 writes the "
                "three-component field of every image, 2 both cameras' fields), and %s",
                cfg, wrtFile, perche);
  return -2;
}

// The largest displacement the job can measure is a whole image width or height. Its velocity must
// be a finite float, and, with statistics, so must its square. Returns -2 with the -13 text on the
// first side that fails.
int RifiutoTempo(const SPIVinput *s, const datiproc *dp, bool soloff, const char *cfg,
                 char *msg) {
  struct Lato {
    int pixel;
    float ris;
    const char *nome;
  };
  // The Soloff job measures the raw processed part, the stereo job the
  // rectified images; both in the zone's pixels of RisxRadd x RisyRadd.
  const Lato lati[2] = {
      {soloff ? dp->ImgW : dp->ImgWRad, dp->RisxRadd, "width"},
      {soloff ? dp->ImgH : dp->ImgHRad, dp->RisyRadd, "height"}};
  // The statistics write second moments as floats: with statistics the
  // square of the largest velocity must be a finite float too.
  const bool statistiche = ScriveStatistiche(s);
  for (const Lato &l : lati) {
    float v;
    bool finita;
    if (soloff) {
      // The PIV gives pixels (dt 10000); the reconstruction the world
      // displacement times 1000 / dt, in double, stored as float.
      const double d = static_cast<double>(l.pixel) * l.ris;
      // Example: 1000 pixels at 0.1 mm give 100 mm, so dt 1 gives 1e5. A dt small enough to push
      // this above FLT_MAX is refused.
      v = static_cast<float>(d * (1000.0 / static_cast<double>(s->dt)));
      finita = std::isfinite(v);
    } else {
      // The PIV's velocity in rectified pixels (resolution 1, dt of the job;
      // 10000 with FlagRis 1), in float, then scaled by 0.1 RisxRadd.
      const Tom_Real dtPiv = s->FlagRis == 1 ? 10000 : s->dt;
      // With FlagRis 1, dt is 10000, so 1e6 / (10000 * 100) is 1 and the velocity equals the pixel
      // count.
      const float piv = (1e6f / ((dtPiv * 1.0f) * 100.0f)) * static_cast<float>(l.pixel);
      const double scala = s->FlagRis == 1 ? 1.0 : 0.1 * static_cast<double>(l.ris);
      v = static_cast<float>(piv * scala);
      finita = std::isfinite(piv) && std::isfinite(v);
    }
    // The square check applies only to a finite velocity with statistics on: a velocity above
    // about sqrt(FLT_MAX), roughly 1.8e19, is refused.
    const bool quadrato = finita && statistiche && !std::isfinite(v * v);
    if (finita && !quadrato) continue;
    char perche[400];
    std::snprintf(perche, sizeof perche,
                  "too small: the largest displacement the job can measure, the %d pixels of "
                  "the %s images' %s at %g mm a pixel (%g mm), over dt %s (%sabove %g)",
                  l.pixel, soloff ? "processed" : "rectified", l.nome,
                  static_cast<double>(l.ris), static_cast<double>(l.pixel) * l.ris,
                  quadrato ? "gives a velocity whose square overflows the float second "
                             "moments of the statistics"
                           : "overflows a float velocity",
                  quadrato ? "a velocity " : "",
                  quadrato ? std::sqrt(static_cast<double>(FLT_MAX))
                           : static_cast<double>(FLT_MAX));
    Err_VerificaStereo(msg, -13, cfg, s, perche);
    return -2;
  }
  return 0;
}

// Returns 1 when Sfas is 0 or FlagImgTau is 1, -1 when FlagImgTau is 2, and 0 otherwise. The
// result is passed as the exposures argument of RifiutoSeqTraFotogrammi.
int EsposizioniDisparity(const SPIVinput *s) {
  if (s->Sfas == 0 || s->FlagImgTau == 1) return 1;
  return s->FlagImgTau == 2 ? -1 : 0;
}

// Returns -2 with the zone's own sentence when the common zone is inverted, and 0 otherwise.
int RifiutoZonaRovesciata(const datiproc *dp, const char *cfg, char *msg) {
  char parole[MAX_CHAR];
  if (!ZonaComRovesciata(dp, parole)) return 0;
  Err_Disparity(msg, -4018, kZonaComRovesciataStereo, cfg, parole);
  return -2;
}

int RifiutoZonaOltreLimite(const datiproc *dp, const char *cfg, char *msg) {
  char parole[MAX_CHAR];
  if (!ZonaComOltreLimite(dp, parole)) return 0;
  Err_Disparity(msg, -4018, kZonaComOltreLimiteStereo, cfg, parole);
  return -2;
}

namespace {

// PreparaZona; raddrizzata: the zone is rectified, and its pixel is checked
// against the cameras' in the same pass as the share.
int Zona(const SPIVinput *s, datiproc *dp, const char *cfg, char *msg, bool raddrizzata) {
  // The output folder is checked first, so a job that could write nothing stops before any zone
  // work.
  if (checkDir(s->OutDir) != 0) {
    Err_Disparity(msg, -4013, s->OutDir);
    return -4013;
  }
  // The part offsets and Sfas are copied into dp because the zone functions below read them from
  // there.
  dp->RigaPart = s->RigaPart;
  dp->ColPart = s->ColPart;
  dp->Sfas = s->Sfas;
  // A zone the cameras barely see would still size rectified images (and
  // their PIV) for all of it: refused before anything is sized.
  char parole[MAX_CHAR];
  // The rectified job gets a kind of failure back and uses it to choose between the too-fine and
  // not-seen texts; the other job gets only a yes or no.
  const int vista = raddrizzata ? ZonaComNonRaddrizzabile(dp, parole)
                                : (ZonaComPocoVista(dp, parole) ? kZonaPocoVista : kZonaVistaBene);
  if (vista != kZonaVistaBene) {
    Err_Disparity(msg, -4018,
                  vista == kZonaTroppoFine ? kZonaComTroppoFineStereo : kZonaNonVistaSoloff, cfg,
                  parole);
    return -2;
  }
  // A negative result refuses the job. A positive one is only a warning shown on screen, and the
  // job goes on.
  const int r = ZonaCom(dp);
  if (r < 0) {
    if (r == kErrZonaComVuota)
      Err_Disparity(msg, kErrZonaComVuota, cfg);
    else
      Err_Disparity(msg, -1, cfg);
    return -2;
  }
  if (r > 0) {
    char txt[MAX_CHAR];
    ErrorZonaComune(dp, r, txt);
    VideoOut(txt);
  }
  return 0;
}

}  // namespace

int PreparaZona(const SPIVinput *s, datiproc *dp, const char *cfg, char *msg) {
  return Zona(s, dp, cfg, msg, false);
}

int PreparaZonaRaddrizzata(const SPIVinput *s, datiproc *dp, const char *cfg, char *msg) {
  return Zona(s, dp, cfg, msg, true);
}

// The size is stored before the verification, which then sees the PIV record's own resolution and
// dt. Those are overwritten only after it passes.
int PreparaPiv(PIV_Input *inp, int h, int w, Tom_Real dt, const char *cfgPiv, char *msg) {
  inp->ImgH = h;
  inp->ImgW = w;
  const int r = VerificaInputPivProcess(inp);
  if (r != 0) {
    char testo[MAX_CHAR] = "";
    Err_VerificaInputPivProcess(r, testo);
    Err_Disparity(msg, -14, testo, cfgPiv, r);
    return -3;
  }
  // Resolution 1 keeps the PIV's output in pixels; the job scales it afterwards.
  inp->RisX = inp->RisY = 1;
  inp->dt = dt;
  inp->Out = nullptr;
  inp->fnVideoOut = VideoOut;
  inp->fnLogOut = LogProveOut;
  return 0;
}

// Example: camera 0, image 7 gives OutDir + OutRoot + "0_0007" + OutExt; k below 0 drops the
// camera digit. %04d only pads, so numbers above 9999 get longer names.
bool NomeCampo(const SPIVinput *s, int k, int n, char *path) {
  const int m = k >= 0 ? std::snprintf(path, MAX_CHAR, "%s%s%d_%04d%s", s->OutDir, s->OutRoot,
                                       k, n, s->OutExt)
                       : std::snprintf(path, MAX_CHAR, "%s%s_%04d%s", s->OutDir, s->OutRoot, n,
                                       s->OutExt);
  return m >= 0 && m < MAX_CHAR;
}

// A name that does not fit and a failed write both give -11, and the message goes to the screen
// and the log.
int ScriviCampo(const SPIVinput *s, const OutputVar *f, int k, int n, int flags, char *txt) {
  char path[MAX_CHAR];
  if (!NomeCampo(s, k, n, path) || WTecoutVar(f, path, flags, s->OutFlag) != 0) {
    Err_Disparity(txt, -11, path);
    Video_e_LogProveOut(txt);
    return -11;
  }
  return 0;
}

// Registers every input of the job: the configuration file, the PIV configuration when there is a
// process, both .cal files, the plane file and each camera's image series. Names that do not fit
// are left out.
void IngressiStereo(const SPIVinput *s, const char *cfg, bool conProcesso, const char *piano,
                    bool pianoIniziale, const NumeriImg *numeri, IngressiJob *in) {
  in->File(cfg);
  if (conProcesso) in->File(s->nomecfgPiv);
  char nome[MAX_CHAR];
  for (int k = 0; k < 2; k++)
    if (NomeFileCal(s, k, nome)) in->File(nome);
  if (piano) in->File(piano, pianoIniziale ? IngressiJob::kPianoIniziale : IngressiJob::kLetto);
  char radici[2][MAX_CHAR];
  for (int k = 0; k < 2; k++)
    if (RadiceCamera(s, k, radici[k]))
      in->Serie(SerieImg{s->InDir, radici[k], s->InExt, ModoCamera(s->Sfas, k)}, s->Digit, numeri);
}

int RifiutoUscita(const char *cfg, const char *uscita, const char *ingresso, char *msg) {
  Err_Disparity(msg, -4018, kUscitaSuIngressoStereo, cfg, uscita, ingresso);
  return -2;
}

// Visits each output name the job would write, in a fixed order: per image, then statistics, the
// extra names and the plane. It stops and returns true at the first visit that returns true.
bool PerOgniUscita(const SPIVinput *s, const NumeriImg &numeri, const UsciteJob &u,
                   const VisitaUscita &f) {
  using G = IngressiJob::Genere;
  char uscita[MAX_CHAR], numero[16];
  for (long long i = 0; i < numeri.quanti; i++) {
    const int n = numeri.Numero(i);
    if (u.campiCamera)
      for (int k = 0; k < 2; k++)
        if (NomeCampo(s, k, n, uscita) && f(uscita, G::Risultato)) return true;
    if (u.campo && NomeCampo(s, -1, n, uscita) && f(uscita, G::Risultato)) return true;
    for (int e = 0; e < u.esposizioni; e++)
      if (NomeCampo(s, e, n, uscita) && f(uscita, G::Risultato)) return true;
    // A failed number string skips only the rectified names of that image.
    if (u.raddrizzate && CreaNumero(n, s->Digit, numero) == 0)
      for (int k = 0; k < 2; k++)
        for (int e = 0; e < 2; e++) {
          // A negative selettore skips exposure 0 and a positive one skips exposure 1; 0 visits
          // both.
          if (e == 0 ? u.selettore < 0 : u.selettore > 0) continue;
          if (NomeImgRad(s, k, e, numero, uscita) && f(uscita, G::Risultato)) return true;
        }
  }
  if (u.statistiche && NomeStatistiche(s, uscita) && f(uscita, G::Risultato)) return true;
  for (const char *altra : u.altre)
    if (altra && f(altra, G::Risultato)) return true;
  return u.piano && f(u.piano, G::Piano);
}

// Stops the walk at the first output that is also an input, or at a memory failure, which takes
// precedence and returns -4.
int ControllaUscite(const GiroUsciteStereo &giro, IngressiJob *in, const char *cfg, char *msg) {
  char uscita[MAX_CHAR], ingresso[MAX_CHAR];
  bool preso = false;
  giro([&](const char *nome, IngressiJob::Genere genere) {
    if (in->SenzaMemoria()) return true;
    if (!in->Uscita(nome, ingresso, genere)) return false;
    // The name is copied because it may live in a buffer the walk reuses for the next output.
    std::snprintf(uscita, sizeof uscita, "%s", nome);
    preso = true;
    return true;
  });
  if (in->SenzaMemoria()) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  return preso ? RifiutoUscita(cfg, uscita, ingresso, msg) : 0;
}

// Adapts the walk to UsciteDoppie's form, dropping the output's kind. Two equal output names give
// -2 with both names.
int ControllaDoppie(const GiroUsciteStereo &giro, const char *cfg, char *msg) {
  char prima[MAX_CHAR], seconda[MAX_CHAR];
  bool senzaMemoria = false;
  const bool doppia = UsciteDoppie(
      [&](const std::function<bool(const char *)> &f) {
        giro([&](const char *nome, IngressiJob::Genere) { return f(nome); });
      },
      prima, seconda, &senzaMemoria);
  if (senzaMemoria) {
    Err_Disparity(msg, -1, cfg);
    return -4;
  }
  if (!doppia) return 0;
  Err_Disparity(msg, -4018, kUsciteDoppieStereo, cfg, prima, seconda);
  return -2;
}

// Checks outputs against inputs first, and then outputs against each other only if the first check
// passed.
int UsciteSuIngressi(const SPIVinput *s, const NumeriImg &numeri, const UsciteJob &u,
                     IngressiJob *in, const char *cfg, char *msg) {
  const GiroUsciteStereo giro = [&](const VisitaUscita &f) { PerOgniUscita(s, numeri, u, f); };
  const int r = ControllaUscite(giro, in, cfg, msg);
  return r != 0 ? r : ControllaDoppie(giro, cfg, msg);
}

// The plane file is registered only when its name fits.
int UsciteSuIngressiCampi(const SPIVinput *s, const NumeriImg &numeri, bool raddrizzate,
                          const char *cfg, char *msg) {
  IngressiJob in;
  char piano[MAX_CHAR];
  IngressiStereo(s, cfg, true, NomeFileClz(s, piano) ? piano : nullptr, false, &numeri, &in);
  UsciteJob u;
  u.campiCamera = (s->WrtFlag & 2) != 0;
  u.campo = (s->WrtFlag & 1) != 0;
  u.raddrizzate = raddrizzate;
  u.statistiche = ScriveStatistiche(s);
  return UsciteSuIngressi(s, numeri, u, &in, cfg, msg);
}

bool NomeStatistiche(const SPIVinput *s, char *path) {
  const int m = std::snprintf(path, MAX_CHAR, "%s%s%s", s->OutDir, s->OutRoot, s->OutExt);
  return m >= 0 && m < MAX_CHAR;
}

bool NomePianoUscita(const SPIVinput *s, char *path) {
  const int m = std::snprintf(path, MAX_CHAR, "%s%s.clz", s->OutDir, s->OutRoot);
  return m >= 0 && m < MAX_CHAR;
}

// A name that does not fit and a failed write both give -11, written to the screen and the log.
int ScriviStatistiche(const SPIVinput *s, const StatVar *st, char *msg) {
  char path[MAX_CHAR];
  if (!NomeStatistiche(s, path) || WTecoutStat(st, path, st->flags, s->OutFlag) != 0) {
    Err_Disparity(msg, -11, path);
    Video_e_LogProveOut(msg);
    return -11;
  }
  return 0;
}

// Acts only when no field was written. The message is the -4019 heading, followed by the summary
// from Concludi when it has one.
int NessunRisultato(const EsitoJob &esito, const char *cfg, char *msg) {
  if (esito.Scritti() > 0) return 0;
  char testa[MAX_CHAR], conto[MAX_CHAR] = "";
  Err_Disparity(testa, -4019, cfg);
  esito.Concludi(conto, -5);
  if (conto[0])
    std::snprintf(msg, MAX_CHAR, "%.300s: %s", testa, conto);
  else
    std::snprintf(msg, MAX_CHAR, "%s", testa);
  return -5;
}

// Builds the number string, then reads camera 0 and then camera 1, stopping at the first failure.
// On failure every image held is released; in all cases NomeFileAttuale gets the last name tried.
bool LeggiCamere(SPIVinput *s, datiproc *dp, int n, bool segnaCam, const char *cfg,
                 char *numero, char *nome, char *txt) {
  char ext[MAX_CHAR];
  if (CreaNumero(n, s->Digit, numero) != 0) {
    Err_Disparity(txt, -7, s->Digit, cfg);
    Video_e_LogProveOut(txt);
    return false;
  }
  std::snprintf(ext, sizeof ext, "%s", s->InExt);
  bool letto = true;
  for (int k = 0; k < 2 && letto; k++) {
    // With segnaCam, dp->Cam names the camera being read when the reader runs.
    if (segnaCam) dp->Cam = k;
    const int t = LeggiCamera(s, dp, k, numero, ext, nome);
    if (t <= 0) {
      Err_Disparity(txt, -8, t, nome);
      Video_e_LogProveOut(txt);
      letto = false;
    }
  }
  std::snprintf(s->NomeFileAttuale, MAX_CHAR, "%s", nome);
  if (!letto) DeallImgDatiproc(dp);
  return letto;
}

// The raw images are released whether or not the rectification succeeded.
bool RaddrizzaLette(datiproc *dp, int selector, const char *nome, char *txt) {
  const int rr = raddrizza(dp, selector);
  DeallImgDatiproc(dp);
  if (rr != 0) {
    Err_Disparity(txt, -1, nome);
    Video_e_LogProveOut(txt);
    return false;
  }
  return true;
}

// The rectification runs only when both cameras were read.
bool LeggiRaddrizza(SPIVinput *s, datiproc *dp, int n, int selector, bool segnaCam,
                    const char *cfg, char *numero, char *nome, char *txt) {
  return LeggiCamere(s, dp, n, segnaCam, cfg, numero, nome, txt) &&
         RaddrizzaLette(dp, selector, nome, txt);
}

}  // namespace stereo_job
