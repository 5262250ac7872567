// Private to the stereo jobs: the steps every stereo batch job shares (image
// reading per camera, the texts of set-up failures, the progress line, the
// nesting limit of the image loops).
#pragma once

#include <cstring>
#include <functional>

#include "foundation/ImgNumeri.h"
#include "foundation/IngressiJob.h"
#include "foundation/JobOutcome.h"
#include "foundation/ParTeam.h"
#include "piv/Piv.h"
#include "piv/PivStat.h"
#include "stereo/datiproc.h"

namespace stereo_job {

// A job's records, zero-filled and prepared by Init (InitTuttoDisparity or
// InitTuttoSoloff), released by Dealloca on every exit once read.
template <int (*Init)(datiproc *, PIV_Input *, StatVar *),
          int (*Dealloca)(datiproc *, PIV_Input *, StatVar *)>
struct Registri {
  SPIVinput s;
  datiproc dp;
  PIV_Input inp;
  StatVar st;
  Registri() {
    std::memset(&s, 0, sizeof s);
    std::memset(&dp, 0, sizeof dp);
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
    std::memset(&st, 0, sizeof st);
    Init(&dp, &inp, &st);
  }
  ~Registri() { Dealloca(&dp, &inp, &st); }
  Registri(const Registri &) = delete;
  Registri &operator=(const Registri &) = delete;
};

// The image reader's pair mode of camera k (0, 1) for the job's Sfas: Sfas
// itself, except that 4 and -4 code the camera in the file suffix and give
// camera 1 the mode 5 or -5 (".RA"/".RB", with references for -5).
int ModoCamera(int sfas, int k);

// Camera k's name root (ImgRoot + k + "_", or ImgRoot when Sfas is 4 or -4)
// into root (MAX_CHAR). false when it does not fit.
bool RadiceCamera(const SPIVinput *s, int k, char *root);

// The image numbers of [FirstImg, LastImg] the job visits
// (foundation/ImgNumeri.h): those with a file of either camera, and the first
// of every stretch without any, whose reading then reports the missing file.
// The input folders are listed once, so the time grows with the files there,
// not with the range. 0; with msg filled, -1 when an input folder cannot be
// read (the image reader's text naming the folder), -4 when memory runs out.
int NumeriDaVisitare(const SPIVinput *s, NumeriImg *num, const char *cfg, char *msg);

// Reads camera k's exposures of the image number text into the slots ImgA[k],
// ImgB[k] (8-bit) or SImgA[k], SImgB[k] (16-bit) of dp: name root ImgRoot + k
// + "_" with naming mode Sfas, or ImgRoot with mode ModoCamera(Sfas, k) when
// Sfas is 4 or -4; processed part ImgW x ImgH of dp at (RigaPart, ColPart) of s. ext is the
// caller's own copy of InExt (the reader lower-cases it); name (MAX_CHAR)
// receives the file read. The part is cut in the camera's own frame, ImgH
// rows by ImgW columns, where the camera's constants address its pixels,
// whatever FlagRotImg says (a code outside 0..7 is refused by the reader).
// Sets dp->tipo. Returns the pixel type (1, 2) or the reader's negative code.
int LeggiCamera(const SPIVinput *s, datiproc *dp, int k, const char *numero, char *ext, char *name);
// The files of camera k's pair of number numero as LeggiCamera names them
// ("A and B", or the one file), for the report of a pair that gives no
// field; fallback (MAX_CHAR bytes, the name the reader left) when they do
// not fit. names holds MAX_CHAR bytes.
void NomiCoppiaCamera(const SPIVinput *s, int k, const char *numero, const char *fallback,
                      char *names);
// The text (txt, MAX_CHAR) of camera k's pair of number numero whose PIV
// gave no field with code e: the PIV's reason and the pair's files
// (NomiCoppiaCamera, fallback as there).
void TestoSenzaCampo(const SPIVinput *s, int k, const char *numero, const char *fallback, int e,
                     char *txt);

// Releases camera k's images as read and empties their slots.
void RilasciaLetteCamera(datiproc *dp, int k);

// Text of a failed job read (LeggiCfgStereo / LeggiCfgSoloff /
// LeggiCfgDisparity / LeggiCfgDisparityAvgCorr result r, file name and tag)
// into msg: a negative r is the file line that failed (-8 is line 8, -1 line
// 1), kLetturaSenzaMemoria the memory text, 2 (or -4015) the mapping text.
void TestoLettura(char *msg, int r, const char *name, const char *tag);
// After a refused read of a disparity job: appends the pass bound to msg when
// the pass count read is above it (only the pass-count line leaves such a
// value behind a refusal).
void TestoLimitePassate(char *msg, int niter);

// The progress line of thread 0: "ttot=<elapsed>,Manca=<remaining>", with
// remaining = (total - done) * elapsed / done.
void Avanzamento(double t0, long long total, int done);

// Logs a line on the screen and in the trial log, or on the screen only when
// bit 0 of flagLog is clear.
void LogNome(long flagLog, const char *text);

// The stereo and Soloff jobs correlate frame A of a camera with its frame
// B: a camera sequence (".seq") read in a two-file pair mode (Sfas 1..6 or
// -1..-6, ModoCamera) would cut both from frame n, and every field would be
// frame n against itself. Returns 0, or -2 with msg naming Sfas, the file
// and the frame height Sfas must be (read from camera 0's file, frames
// FirstImg and FirstImg + 1).
int RifiutoSeqDueFile(const SPIVinput *s, const char *cfg, char *msg);
// Every stereo job reads camera k's frames A and B of a camera sequence
// (".seq") in a one-file Sfas from frames n and n + 1 stacked: a frame that
// would run from frame n into frame n + 1 (Sfas 100 on frames of 128 rows)
// is refused before anything is read (CoppiaSeqTraFotogrammi,
// foundation/ImgPair.h), for each camera's file with its own frame height:
// the processed part from RigaPart of s, ImgH rows of dp. Only the frames
// the job measures are checked: esposizioni as there (0 both, the stereo and
// Soloff jobs; the disparity jobs' EsposizioniDisparity). Returns 0, or -2
// with msg naming Sfas, the rows, the file and its frame height.
int RifiutoSeqTraFotogrammi(const SPIVinput *s, const datiproc *dp, const char *cfg,
                            char *msg, int esposizioni = 0);
// The exposures the disparity jobs correlate, as their rectification
// selector: 1 exposure A alone (Sfas 0, or FlagImgTau 1), -1 exposure B
// alone (FlagImgTau 2), 0 both.
int EsposizioniDisparity(const SPIVinput *s);

// The stereo and Soloff jobs write the fields WrtFlag asks for (bit 1 the
// job's field of every image, bit 2 both cameras' fields), the rectified
// images when raddrizzate (the stereo job's salvarad 1 outside the odd
// modes) and, at the end, the statistics, unless StatFlag is -1 or WrtFlag
// has bit 4 (the checks set it for a single image: one image makes no
// statistics). A job that would write nothing at all is no success: it is
// refused before anything is read, saying why. Run after the checks, with
// wrtFile the WrtFlag the file gave (before the checks set bit 4), which the
// text names. 0, or -2 with msg ("<cfg> - Nothing would be written: WrtFlag
// 0 asks for no field ..., and one image (FirstImg = LastImg = 3) makes no
// statistics").
int RifiutoNienteDaScrivere(const SPIVinput *s, int wrtFile, bool raddrizzate, const char *cfg,
                            char *msg);

// Whether the job writes statistics at its end: StatFlag not -1 and more
// than one image (the checks set WrtFlag bit 4 for a single one).
bool ScriveStatistiche(const SPIVinput *s);

// The velocity of the largest displacement the job can measure, the images'
// width (height) in pixels times the zone's resolution RisxRadd (RisyRadd),
// over dt, as the job computes it: the stereo job's PIV turns rectified
// pixels into pixels x 1e6 / (dt x 100) in float and the reconstruction
// scales that by 0.1 RisxRadd (FlagRis 1: dt 10000, scale 1); the Soloff
// job's PIV gives pixels and its reconstruction the world displacement x
// 1000 / dt in double, stored as float. A dt for which that velocity is not a
// finite float (1e-40) would give inf or NaN at every point, marked valid:
// refused with the check's own code and text (-13, Err_VerificaStereo, its
// reason naming the pixels and the resolution). With statistics (StatFlag
// not -1, more than one image) its square must be a finite float too, as the
// statistics write second moments as floats (a velocity above about 1.8e19
// makes them inf or NaN). Run once the zone is known
// (PreparaZona), before any image is read. soloff picks the job. 0, or -2
// with msg filled.
int RifiutoTempo(const SPIVinput *s, const datiproc *dp, bool soloff, const char *cfg,
                 char *msg);

// The stereo and both disparity jobs lay the rectified grid (and the
// averaged correlation its cells) from the zone's lower bounds upwards: a
// zone whose lower bound is not below its upper one (ZonaComRovesciata,
// stereo/mapping.h) is refused before anything is read or written. 0, or -2
// with msg naming the four values (check kZonaComRovesciataStereo of
// Err_Disparity -4018).
int RifiutoZonaRovesciata(const datiproc *dp, const char *cfg, char *msg);
// The stereo and classic-disparity jobs size their rectified images (and
// the PIV's images) from the zone: a zone whose images would pass the
// readers' 2^28 pixels (ZonaComOltreLimite, stereo/mapping.h) is refused
// before anything is allocated. 0, or -2 with msg naming the four values and
// the size (check kZonaComOltreLimiteStereo of Err_Disparity -4018).
int RifiutoZonaOltreLimite(const datiproc *dp, const char *cfg, char *msg);

// Checks the output folder of s and finds the part both cameras see: copies
// the processed part of s into dp, refuses a zone of which both cameras see
// less than 1 % or whose bounds lay no grid (ZonaComPocoVista,
// stereo/mapping.h; check kZonaNonVistaSoloff of Err_Disparity -4018), runs
// ZonaCom and shows its warning when it trims the part. Nothing is sized
// before. Returns 0, or the job's code with msg filled: -4013 (no output
// folder), -2 (a zone barely seen, no common part).
int PreparaZona(const SPIVinput *s, datiproc *dp, const char *cfg, char *msg);
// PreparaZona for the jobs that rectify the zone (stereo, classic
// disparity): in the same pass as the share, a zone whose rectified pixel
// would be more than 4 times finer than the finer camera's on the part both
// see is refused too (ZonaComNonRaddrizzabile, stereo/mapping.h; check
// kZonaComTroppoFineStereo of Err_Disparity -4018, -2), before anything is
// sized.
int PreparaZonaRaddrizzata(const SPIVinput *s, datiproc *dp, const char *cfg, char *msg);

// Sets the image size h x w of inp, checks its PIV parameters and fills the
// fields every job sets alike: resolution 1, time dt, no output record, the
// screen and log writers. Returns 0, or -3 with msg filled (cfgPiv names the
// PIV parameter file).
int PreparaPiv(PIV_Input *inp, int h, int w, Tom_Real dt, const char *cfgPiv, char *msg);

// The name of field k (camera or exposure; k < 0: the job's own field) of
// image n: OutDir OutRoot [k] _ nnnn OutExt of s (n at least four digits),
// into path (MAX_CHAR); false when it does not fit.
bool NomeCampo(const SPIVinput *s, int k, int n, char *path);

// Writes field f of image n to NomeCampo(s, k, n) with the given flags.
// Returns 0, or -11 with "Unable to open the output file: <name>" in txt
// (MAX_CHAR) and in the log.
int ScriviCampo(const SPIVinput *s, const OutputVar *f, int k, int n, int flags, char *txt);

// The files every stereo job reads, into in: its configuration, the PIV
// process file when conProcesso, both cameras' calibration files, the plane
// file piano when given (the plane the job starts from and replaces when
// pianoIniziale: IngressiJob::kPianoIniziale), and both cameras' images of
// the numbers numeri (kept by address) as LeggiCamera reads them.
void IngressiStereo(const SPIVinput *s, const char *cfg, bool conProcesso, const char *piano,
                    bool pianoIniziale, const NumeriImg *numeri, IngressiJob *in);

// What a stereo job writes, for the checks of its outputs at set-up.
struct UsciteJob {
  bool campiCamera = false;  // NomeCampo(s, k, n), k = 0, 1, of every number
  bool campo = false;        // NomeCampo(s, -1, n) of every number
  int esposizioni = 0;       // NomeCampo(s, e, n), e < esposizioni, of every number
  bool raddrizzate = false;  // NomeImgRad of both cameras, exposures by selettore
  int selettore = 0;         // 0 both exposures, > 0 A only, < 0 B only
  bool statistiche = false;  // OutDir OutRoot OutExt
  const char *altre[4] = {};  // further results written once (cell file), or null
  const char *piano = nullptr;  // the plane the job writes, or null
};

// A visitor of output names with their kind; true stops the walk.
using VisitaUscita = std::function<bool(const char *, IngressiJob::Genere)>;
// A walk over every output of a job, handing each to its visitor.
using GiroUsciteStereo = std::function<void(const VisitaUscita &)>;

// Calls f with every output u asks for, numbers numeri, in a fixed order
// (per number: camera fields, the job's field, exposure fields, rectified
// images; then statistics, the further results, the plane), until f
// returns true; true then. Names that do not fit are left out (the writers
// refuse them).
bool PerOgniUscita(const SPIVinput *s, const NumeriImg &numeri, const UsciteJob &u,
                   const VisitaUscita &f);

// Refuses, before anything is written, a job whose output is one of its
// inputs (in, with the batch's files): every output of the walk against
// every input. 0; -2 with the refusal in msg (check kUscitaSuIngressoStereo
// of Err_Disparity -4018, naming both files); -4 with the memory text when
// memory runs out.
int ControllaUscite(const GiroUsciteStereo &giro, IngressiJob *in, const char *cfg, char *msg);
// Refuses a job two of whose outputs are one file (UsciteDoppie): 0; -2 with
// check kUsciteDoppieStereo naming both outputs; -4 when memory runs out.
int ControllaDoppie(const GiroUsciteStereo &giro, const char *cfg, char *msg);
// Both checks on the outputs of PerOgniUscita(s, numeri, u): inputs first
// (pair modes such as n, n + 1 read other numbers' files, so every output of
// every number visited meets every input), then outputs against each other.
int UsciteSuIngressi(const SPIVinput *s, const NumeriImg &numeri, const UsciteJob &u,
                     IngressiJob *in, const char *cfg, char *msg);
// The check of the stereo and Soloff jobs: job, process, calibration and
// plane files and both cameras' images against the fields their WrtFlag asks
// for, the rectified images when raddrizzate, and the statistics. As
// UsciteSuIngressi.
int UsciteSuIngressiCampi(const SPIVinput *s, const NumeriImg &numeri, bool raddrizzate,
                          const char *cfg, char *msg);
// The refusal text and code of that check for one output and its input.
int RifiutoUscita(const char *cfg, const char *uscita, const char *ingresso, char *msg);

// OutDir OutRoot OutExt of s into path (MAX_CHAR); false when it does not fit.
bool NomeStatistiche(const SPIVinput *s, char *path);
// The plane a disparity job writes, OutDir OutRoot ".clz"; as above.
bool NomePianoUscita(const SPIVinput *s, char *path);

// Writes the statistics st to NomeStatistiche(s) with its flags.
// Returns 0, or -11 with the text naming the file in msg (MAX_CHAR).
int ScriviStatistiche(const SPIVinput *s, const StatVar *st, char *msg);

// The end of a job's image loop: 0 when at least one image gave a result;
// otherwise msg (MAX_CHAR) gets "<cfg> - Neanche un campo buono trovato: No
// result written: N image numbers tried; first cause (number K): <text>" and
// the job's code -5 is returned.
int NessunRisultato(const EsitoJob &esito, const char *cfg, char *msg);

// Reads both cameras' exposures of image n into dp and rectifies them with
// selector, releasing the images read; sets dp->Cam to the camera being read
// when segnaCam. numero (16 chars) receives the image number text, nome
// (MAX_CHAR) the last file read, also copied into s->NomeFileAttuale. Every
// failure is logged (cfg names the job in the number text failure) and its
// text left in txt (MAX_CHAR). Returns true when the rectified images are in dp.
bool LeggiRaddrizza(SPIVinput *s, datiproc *dp, int n, int selector, bool segnaCam,
                    const char *cfg, char *numero, char *nome, char *txt);
// The two halves of LeggiRaddrizza, for a job that sizes its buffers of the
// processed part only once a pair has been read with it (a part larger than
// the images is then the reader's refusal, naming both sizes, not buffers
// of gigabytes): LeggiCamere reads both cameras (true when both are in dp;
// on failure nothing read stays), RaddrizzaLette rectifies what it read and
// releases it (true when the rectified images are in dp). Failures as in
// LeggiRaddrizza.
bool LeggiCamere(SPIVinput *s, datiproc *dp, int n, bool segnaCam, const char *cfg,
                 char *numero, char *nome, char *txt);
bool RaddrizzaLette(datiproc *dp, int selector, const char *nome, char *txt);

}  // namespace stereo_job
