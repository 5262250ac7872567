// Stereo job configuration files, their consistency checks and the error
// texts of every stereo job.
//
// Files (foundation/Leggicfg.h syntax): line 1 the tag, then one value per
// line before the first comma; lines starting with '%' are comments, skipped
// but counted. Strings are kept exactly as written up to the comma (blanks
// included); directories are plain prefixes.
//   "%SP00005"            classic disparity
//   "%SP10005", "%SP10006" averaged-correlation disparity (the older one
//                         without the numStd and nIterMaxValid lines)
//   "%SP10008", "%SP00008" stereo PIV (the older one without FlagParallel)
//   "%SP10009", "%SP00009" Soloff reconstruction (the same)
// The row and column where the processed part ends are stored as
// datiproc::ImgH = row end - RigaPart and ImgW = column end - ColPart.
//
// Results of the readers: 0; -1000 the file cannot be opened (or a record is
// missing); -2000 the tag is missing or not one of the reader's; otherwise
// minus the 1-based line (tag line 1, comments counted) whose value was
// missing or could not be converted. Fields read before that line keep their
// new values. The tag read goes to SPIVinput::Tag.
//
// Threads: the line readers keep their buffers per thread; one record is
// filled by one thread. Err_Disparity is reentrant.
#pragma once

#include "stereo/datiproc.h"

struct PIV_Input;

// Most passes of the classic disparity. A pass reads, rectifies and runs the
// PIV on every image number of the range (seconds per image), then refits the
// plane, which the next pass starts from; the plane settles within a few
// passes (the usual set-ups run 2 to 5). 100 passes is far beyond any use,
// while the values a line can hold (10^9 passes over even four images) would
// run for years.
constexpr int kMaxPassateDisparity = 100;

// A Niter above kMaxPassateDisparity is refused at its line (the
// value stays in SPIVinput::Niter, so the job can state the bound).
int LeggiCfgDisparityMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp);
// Line 19 (Niter): a negative n is stored as -n with WrtFlag 1, otherwise
// WrtFlag 0; more than kMaxPassateDisparity passes either way are refused at
// that line (the value stays in SPIVinput::Niter, as for the classic job). When HCella < 4 N_NormEpi, N_NormEpi becomes HCella / 4 and a
// warning line goes to the console. "%SP10005" stores numStd 3, nIterMaxValid 5.
int LeggiCfgDisparityAvgCorr(const char *path, SPIVinput *s, datiproc *dp, DispAvgCorr *d);
// Rectification mode v: datiproc::FlagCoordRad = v / 2, PIV_Input::FlagRad =
// v % 2 (C division). "%SP00008" sets FlagParallel 0.
int LeggiCfgStereoMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp);
// As the stereo file, with datiproc::NumVetx, NumVety in place of the
// rectification-mode and salvarad lines.
int LeggiCfgSoloffMain(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp);

// The whole-job readers' answer when memory ran out (the calibration table or
// the PIV process file's vectors): positive, so that it can never be read as
// a file line (minus the line number; line 8 is -8, line 1 is -1).
constexpr int kLetturaSenzaMemoria = 3;

// Whether LeggiCostCalib's answer r on dp is a constant table it could not
// allocate: the reader answers -8 for that and for its line 8, and only the
// former leaves the model chosen and no table.
bool CalibSenzaMemoria(int r, const datiproc *dp);

// Whole job descriptions: the main reader, the two ".cal" files
// (LeggiCostCalib), for stereo and Soloff the ".clz" file (LeggiCostPiano),
// then the PIV process file nomecfgPiv (LeggiCfgPIVProc). The first nonzero
// result is returned (a memory failure of the ".cal" or process reader as
// kLetturaSenzaMemoria); name (MAX_CHAR bytes) then holds the file that failed
// and *tag points at the tag read from it (SPIVinput::Tag, or
// PIV_Input::TagProc for the process file; 8 bytes, not terminated).
int LeggiCfgDisparity(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                      char **tag);
int LeggiCfgStereo(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                   char **tag);
int LeggiCfgSoloff(const char *path, SPIVinput *s, PIV_Input *inp, datiproc *dp, char *name,
                   char **tag);

// Checks of a job read from its file, run in this order; the first failing
// code is returned (texts: Err_Disparity -4018), 0 when accepted:
//   -10 FlagRis 1 (Soloff)
//   -1  FlagInt outside 1..70 or a kind the rectification lacks (3, 4, 8, 9,
//       11..21, 51) (disparity, averaged correlation; stereo when FlagRad 0)
//   -2  salvarad > 1 (disparity, stereo)
//   -3  LastImg < FirstImg
//   -4  Digit > 10
//   -5  OutFlag > 1 (not averaged correlation)
//   -6  WrtFlag > 1 (disparity)
//   -7  ImgW <= 0 or ImgH <= 0
//   -8  FlagImgTau outside 0..2 (disparity, averaged correlation)
//   -9  StatFlag outside 0..1 (disparity), outside -1..1 (stereo, Soloff)
//   -11 Sfas 0 (stereo, Soloff)
//   -12 RigaPart, ColPart or FirstImg negative, or Digit < 1
//   -13 dt not a finite number above 0: 0, negative, NaN or inf (stereo
//       with FlagRis 0, Soloff; one check for both); the jobs give the same
//       code and text, once the zone is known, to a dt over which the
//       largest displacement they can measure overflows a float velocity
//       (RifiutoTempo, StereoJobUtil.h)
//   -14 negative rectification mode: FlagRad or FlagCoordRad < 0 (stereo)
//   -15 Niter < 1 (disparity), Niter 0 (averaged correlation)
//   -16 NumVetx or NumVety equal to 1 (Soloff)
//   -17 averaged-correlation cells: HCella, WCella, HGrid, WGrid or N_NormEpi
//       < 1, RaggioFiltro < 0 or >= WCella / 2
//   -18 FlagZonaCom not 0: a batch job holds no earlier common zone
//   -19 a record is missing
//   -20 (kUscitaSuIngressoStereo) an output file of the job is one of its
//       inputs: not a check of these functions but the jobs' own, made once
//       the image numbers are known and before anything is written; its text
//       names both files
//   -21 (kUsciteDoppieStereo) two output files of the job are one file (the
//       same name, or two names of one file through links): checked with
//       -20; its text names both outputs
//   -22 (kZonaComRovesciataStereo) a common zone whose lower bound is not
//       below its upper one, or with a bound from which no grid can be laid
//       (ZonaComRovesciata, stereo/mapping.h): checked by the stereo and both
//       disparity jobs right after these functions (not by the Soloff job,
//       whose grid steps either way); its text is the words of
//       ZonaComRovesciata
//   -23 (kZonaComOltreLimiteStereo) a common zone whose rectified images
//       would pass the readers' 2^28 pixels (ZonaComOltreLimite,
//       stereo/mapping.h): checked by the stereo and classic-disparity jobs
//       with -22; its text is the words of ZonaComOltreLimite
//   -24 (kZonaNonVistaSoloff) a zone both cameras barely see: less than 1 %
//       of it, or bounds from which no grid can be laid (ZonaComPocoVista,
//       stereo/mapping.h), checked by the stereo, Soloff and classic-disparity
//       jobs before the zone sizes anything, its text the words of
//       ZonaComPocoVista; or a Soloff grid none of whose points lies inside
//       both cameras' processed parts, checked by the Soloff job once its
//       grid is made, its text naming the zone, the grid and what each camera
//       sees of it
//   -25 (kGrigliaVuotaSoloff) a Soloff grid laid from one count and the other
//       side's spacing (NumVetx or NumVety negative) with no row or no
//       column: the zone is narrower than one step. Checked by the Soloff job
//       once the zone is known, like -16 for a count of 1; its text names the
//       grid, the counts, the zone's side and the step
//   -26 (kZonaComTroppoFineStereo) a common zone whose rectified pixel would
//       be more than 4 times finer than the finer camera's pixel on the part
//       both see (ZonaComNonRaddrizzabile, stereo/mapping.h): checked by the
//       stereo and classic-disparity jobs with -24, in the same pass; its
//       text is the words of ZonaComNonRaddrizzabile
// On success the stereo and Soloff checks set bit 4 of WrtFlag when FirstImg
// equals LastImg (single image: no statistics file).
constexpr int kUscitaSuIngressoStereo = -20;
constexpr int kUsciteDoppieStereo = -21;
constexpr int kZonaComRovesciataStereo = -22;
constexpr int kZonaComOltreLimiteStereo = -23;
constexpr int kZonaNonVistaSoloff = -24;
constexpr int kGrigliaVuotaSoloff = -25;
constexpr int kZonaComTroppoFineStereo = -26;
int VerificaDatiDisparity(SPIVinput *s, const datiproc *dp);
int VerificaDatiStereo(SPIVinput *s, const datiproc *dp, const PIV_Input *inp);
int VerificaDatiSoloff(SPIVinput *s, const datiproc *dp);
int VerificaDatiDisparityAvgCorr(const SPIVinput *s, const datiproc *dp, const DispAvgCorr *d);

// The file lines of NumVetx and NumVety in the Soloff file at path (tag line
// 1, comments counted), as LeggiCfgSoloffMain reads them. 0, or the reader's
// code when the file no longer reads that far.
int RigheGrigliaSoloff(const char *path, int *rigaX, int *rigaY);

// The text of a refused check (Err_Disparity -4018 with cfg) into dst
// (MAX_CHAR bytes), followed for -8 and -13 by the value of s found there:
// ": FlagImgTau is -1 (0 processes both exposures, 1 exposure A only, 2
// exposure B only)", ": dt is inf, not a finite number" (": dt is 0" for a
// finite one). Nothing is written when dst is null; s may be null (the
// check's text alone). For -13, perche (when given) says why a finite dt
// above 0 is refused, after ": dt is 1e-40, ": the jobs' check of the
// velocity of the largest displacement they can measure once the zone is
// known (RifiutoTempo, StereoJobUtil.h).
void Err_VerificaStereo(char *dst, int check, const char *cfg, const SPIVinput *s,
                        const char *perche = nullptr);

// Formats the text of a stereo code into dst (MAX_CHAR bytes; nothing is
// written when dst is null). Arguments after code:
//   -4020, -4019, -4015, -4014, -4012 (const char *name)   -4016 none
//   -4013 (const char *dir)   -4018 (int check code, const char *cfg; for
//   kUscitaSuIngressoStereo also const char *output, const char *input, for
//   kUsciteDoppieStereo the two outputs, for kZonaComRovesciataStereo,
//   kZonaComOltreLimiteStereo, kZonaNonVistaSoloff, kGrigliaVuotaSoloff and
//   kZonaComTroppoFineStereo the words of the refusal)
//   -14, -13, -11, -8, -7, -6, -5, -1: as Err_Comuni (foundation/GestErr.h)
// Returns 0, or -1 for a code without a text (dst untouched).
int Err_Disparity(char *dst, int code, ...);
