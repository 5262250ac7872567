// The 2D PIV batch job: one job configuration file ("%QV10002", or the older
// "%QV00002" without the FlagParallel line) names a numbered image sequence,
// the output files, the region of interest, the orientation of the results and
// the process configuration (piv/PivCfg.h). Every image pair is read, run
// through Process, turned into the output orientation (piv/PivRotate.h),
// added to the sequence statistics and, on request, written as a Tecplot
// field file; the statistics file is written at the end (piv/PivStat.h).
//
// File names are composed without separators: image InDir + ImgRoot + number
// (+ pair suffix, foundation/ImgPair.h) + InExt; field file OutDir + OutRoot +
// number + OutExt; statistics file OutDir + OutRoot + OutExt. The number is
// the image number zero-padded to Digit digits. Relative paths are taken from
// the current directory.
//
// Pairs: the job lists the input folder once and reads the numbers of
// [FirstImg, LastImg] that have a file, plus the first of every stretch of
// numbers without one, whose missing file is reported as a pair that cannot
// be read (foundation/ImgNumeri.h); the numbers between are not tried. An
// input folder that cannot be opened is reported once, naming it, and no
// pair is read (the first number counts as tried, with that cause).
//
// Threads: the sequence runs in one OpenMP region (all threads with
// FlagParallel 1, else one) with one active level of parallelism, so Process
// parallelises internally only when the sequence runs on one thread. The job
// sets the process-wide maximum of active levels for its duration and puts
// the previous value back. Logs are written through foundation/GestErr.h.
#pragma once

#include <cstdio>

#include "foundation/TomTypes.h"
#include "piv/PivRotate.h"

struct PIV_Input;

// Names and output settings of a job.
struct PivJob {
  int FirstImg;
  int LastImg;
  int Digit;               // digits of the image number, 1..9
  char ImgRoot[MAX_CHAR];
  char InDir[MAX_CHAR];
  char InExt[MAX_CHAR];
  char OutRoot[MAX_CHAR];
  char OutDir[MAX_CHAR];
  char OutExt[MAX_CHAR];
  char nomecfgPiv[MAX_CHAR];  // process configuration file
  int OutFlag;             // Tecplot file type: 1 text, 0 binary
  int WrtFlag;             // 1: one field file per pair
  int StatFlag;            // -1: no statistics
};

// Result codes of piv (msg holds one line of text on failure):
//   -5 job cfg cannot be opened; -6 job or process cfg unreadable (tag, open,
//   line); -14 process parameters rejected; -10 job parameters rejected
//   (among them a job that would write nothing, kNienteDaScrivere, and a dt
//   over which the largest displacement overflows a float velocity,
//   kTempoFuoriScala), a
//   camera sequence (".seq") in a two-file pair mode (1..6, -1..-6: every
//   field would be frame n against itself; the text names the pair mode and
//   the frame height to use, read from the file), a camera sequence in a
//   one-file pair mode whose frame A or frame B runs from frame n into frame
//   n + 1 (the rows, the frame height and the region named), or
//   an output file that is one of the job's inputs (kUscitaSuIngresso; in a
//   batch, the main file and the job, process, calibration and plane files
//   of every job it lists count as inputs) or two outputs on one file
//   (kUsciteDoppie);
//   -4013 OutDir not writable (the text adds the system's reason: missing,
//   a path through a file, no permission); -1 no memory, a failed transform
//   or a field
//   file that cannot be written (the sequence stops), the statistics grid
//   refused (InitStat: its sizes beyond an int or the physical memory), or no
//   field produced over the whole range ("No result written: N image numbers
//   tried; first cause (number K): ...", foundation/JobOutcome.h); -11 the
//   statistics file cannot be written. Pairs that cannot be read, restarted
//   or processed are reported on the screen and in the general log and
//   skipped: a job with at least one field still returns 0. Their texts say
//   what was found: the reader's or the system's reason, both depths of a
//   pair of one 8-bit and one 16-bit file, the region, the size it needs
//   and the size of the very file it does not fit (frame B's own; a camera
//   sequence's frames), on the pair's own line, why a restart field cannot
//   be read (missing, not readable, not six variables, another byte order).
//
// Sizes: the statistics are sized when the first pair has been read, so the
// region ImgH x ImgW has been found inside an image first (a region larger
// than the images is refused pair by pair by the reader, before any
// allocation of its size).
int piv(const char *cfgName, char *msg);

// Reads a job file opened by the caller (line 1 the tag) and closes it on
// every path. Sets VersoTrasf 1. 0, -2000 for a missing or unknown tag (the 8
// tag bytes read go to tag when given, 9 bytes, terminated), or minus the
// 1-based file line that could not be read (tag line 1, comments counted).
int LeggiCfgPIV(FILE *f, PivJob *job, PIV_Input *inp, PivOpt *opt, char *tag = nullptr);

// Job parameter checks; 0 or the first failing code (texts in Err_PIV -2010):
//   -1 FirstImg > LastImg or FirstImg < 0; -2 Digit outside 1..9 or LastImg
//   not below 10^Digit; -3 ModoImg 0 (one frame, no pair); -4 OutFlag not 0/1;
//   -5 WrtFlag not 0/1; -6 composed file names longer than MAX_CHAR - 1;
//   -10 FlagRotImg not in 0..7; -11 FlagRotVel, -12 FlagSpecchio, -13
//   FlagSegno not in 0..3; kNienteDaScrivere WrtFlag 0 and StatFlag -1.
int VerificaInput(const PivJob *job, const PivOpt *opt);

// A job without field files (WrtFlag 0) and without statistics (StatFlag
// -1) would process every pair and write nothing: no success. A single pair
// still makes statistics (one field), so only both switches refuse it.
constexpr int kNienteDaScrivere = -16;

// The time between the images against the velocity of the largest
// displacement the job can measure: the region's width in pixels over dt at
// RisX (height, RisY), turned as Process turns pixels into velocities
// (pixels x 1e6 / ((dt x resolution) x 100), in float; the odd FlagRotImg
// codes measure u along the region's height). A dt so small that this
// velocity is not a finite float (1e-40 on a region of 64 pixels at RisX 1)
// would give inf at every vector, marked valid: refused with
// kTempoFuoriScala, axis (0 u, 1 v) and the pixels of that side in asse and
// pixel. With statistiche (StatFlag not -1) the square of that velocity must
// be a finite float too: the statistics write second moments as floats, and
// a velocity above about 1.8e19 would make them inf or NaN; *quadrato then
// says that only the square overflows. A dt, RisX or RisY of 0, NaN or inf is
// left to Process, which refuses it pair by pair (its code -51). 0 or
// kTempoFuoriScala. Err_PIV -2010 takes (kTempoFuoriScala, cfg, double dt,
// int pixels, const char *side ("width", "height"), const char *resolution
// ("RisX", "RisY"), double its value, int quadrato).
constexpr int kTempoFuoriScala = -17;
int VerificaTempo(const PIV_Input *inp, const PivOpt *opt, bool statistiche,
                  int *asse = nullptr, int *pixel = nullptr, bool *quadrato = nullptr);

// The job's own refusal among those texts, made once the image numbers are
// known and before anything is written: a field or statistics file that is
// one of the job's inputs (an image of any number visited, a reference, the
// job or process file), found through links, "." and ".." alike. Its text
// ("par#7-8-9:unexpected output file name or extension") is completed with
// both names: Err_PIV -2010 takes (kUscitaSuIngresso, cfg, output, input).
// The stored field a restart (ItAtt other than -1000) reads is rewritten under
// its own name by design: it is no input here.
constexpr int kUscitaSuIngresso = -7;
// Two outputs of the job that are one file (a field that is a link to the
// statistics file, or to another number's field): the later write would
// replace the earlier. Refused with kUscitaSuIngresso, under the same
// heading, naming both outputs: Err_PIV -2010 takes (kUsciteDoppie, cfg,
// first output, second output).
constexpr int kUsciteDoppie = -15;

// Reads pair `number` (a Digit-digit text) into the image slots of inp with
// the region ImgW x ImgH at (RigaPart, ColPart), pairing mode ModoImg and
// orientation FlagRotImg; name receives the file name (MAX_CHAR bytes). For
// the orientations that exchange rows and columns (odd codes) ImgH/ImgW and
// the window and step vectors of inp are exchanged, so that inp describes the
// pair as it will be processed. TipoImg receives a positive result. Returns
// 1 (8-bit pair), 2 (16-bit pair) or the reader's negative code.
int ReadImg(PIV_Input *inp, const PivJob *job, const char *number, const PivOpt *opt,
            char *name);

// Frees the pair TipoImg selects (1 8-bit, 2 16-bit, else the real pair).
// The pointers are not reset. Returns 0.
int DeallocaImgIvar(PIV_Input *inp);

class FileLotto;
// The file a 2D job file names that its job reads whole, for the batch's
// files that no job may write over (foundation/IngressiJob.h): the process
// file. A job file that cannot be read to its end adds nothing.
void FileLottoPiv(const char *cfgName, FileLotto *lotto);

// Formats the text of a job code into dst (MAX_CHAR bytes, may be null):
//   -4013 (const char *path)   -2012 (const char *path)
//   -2010 (int VerificaInput code, const char *cfg), and for
//         kUscitaSuIngresso (..., const char *output, const char *input),
//         kUsciteDoppie (..., const char *output, const char *output) and
//         kTempoFuoriScala (..., double dt, int pixels, const char *side,
//         const char *resolution, double value, int quadrato) too
//   -14, -13, -11, -8, -7, -6, -5, -1: as Err_Comuni (foundation/GestErr.h)
// Returns 0, or -1 for a code without a text (dst untouched).
int Err_PIV(char *dst, int code, ...);
