// Laser-plane self-calibration by averaged correlation: the steps that the
// batch job DisparityAvgCorr ("%SP10005", "%SP10006") and the Python disparity
// facade run one by one.
//
// Geometry
//   Cell (j, i), 0 <= j < H, 0 <= i < W, covers the rectified pixels of rows
//   j HGrid .. j HGrid + HCella - 1 and columns i WGrid .. i WGrid + WCella - 1;
//   its centre on the plane is x = (i WGrid + 0.5 WCella) RisxRadd + xinf,
//   y = (j HGrid + 0.5 HCella) RisyRadd + yinf.
//   CC[j][i] (HCella x WCella): averaged normalised correlation of camera 0's
//   window against camera 1's, zero shift at row ic, column jc; a peak at
//   (ic + dy, jc + dx) means camera 1's rectified view is camera 0's moved by
//   (dy, dx) pixels.
//   CCrot[j][i] ((2 N_NormEpi + 1) x WCella): that map resampled along the
//   epipolar direction teta (radians, x component of the direction never
//   negative): strip column m lies (m - jc) pixels along it, strip row
//   k + N_NormEpi k pixels across it (rotated by +90 degrees).
//   dPar, dOrt: the peak's offset along and across the line, in rectified
//   pixels; tanCsi[j][i][k]: camera k's shift along the line per unit of z
//   (world units); a sheet at height dz above the plane gives
//   dPar = dz (tanCsi[0] - tanCsi[1]) / RisxRadd.
//
// Cell states (info): 0 valid; 1 map not finite or flat; 2 peak across the
// line too wide; 3 peak across the line on the strip border; 4 strip maximum
// negative; 6 Gaussian fit correlates with the data below SogliaCor; 7, 8, 9
// rejected as outliers of dOrt, maxCC, dPar. Cells that are not valid carry
// NaN in z, dPar and dOrt after TrovaPianoLaserEpipolar.
//
// Ownership: every map lives in the DispAvgCorr (datiproc.h); the steps
// allocate only work space, released on every path.
//
// Threads: CalcCCDisp and checkCC open OpenMP regions over cell rows; each
// thread has its own FFT buffers and plan set, created and destroyed under
// the module's FFT planning lock (kernels/FFT3Tomo.h). Threads add into
// distinct cells only, so the sums do not depend on the thread count. Not
// reentrant on one record.
#pragma once

#include <climits>

#include "stereo/datiproc.h"

// Version text printed after the job's banner.
#define DISPARITY_AVG_VERSION "1.0.0"

// Batch job of an averaged-correlation disparity file. Reads and checks the
// configuration, the ".cal" files and (when present) the start plane
// percorsocal + OutRoot + ".clz": a plane that is not there starts from z =
// 0 without a word; one that is there but cannot be read (no permission, a
// folder, an empty file, a foreign tag, a line that is no number) also
// starts from z = 0, with the warning " warning: plane file <name> not
// readable (<reason>), starting from z = 0" on the console and in the trial
// log. It then rectifies and correlates every image number
// on Niter passes, fitting a new plane after each from the correlation maps
// averaged over the maps actually summed (numbers without images add nothing;
// the range may reach any int), and writes
// OutDir + OutRoot + ".plt" (cells) and OutDir + OutRoot + ".clz" (plane).
// With WrtFlag set (negative Niter in the file) also the rectified images and
// the mosaics OutRoot_CC_It_<pass>.tif and OutRoot_CC_Rot_It_<pass>.tif, the
// passes numbered from 0.
// Returns 0, or a negative code with its text in msg (MAX_CHAR bytes):
//   -1 the file cannot be read (text -13, -5 or -6 with the line), or the
//      input folder cannot be read (text -8 naming the folder);
//   -2 the configuration is refused by its check (text -4018), a corner of
//      the common zone lies outside a camera's image (ErrorZonaComune), or
//      LimitiMappeDisparityAvgCor refuses the sizes (its text); these
//      two texts follow the configuration's name and " - "; or a file the
//      job would write (rectified images, mosaics and their Tecplot copies,
//      the cells of a mosaic written one by one, ".plt", ".clz") is one of
//      its inputs (images of the numbers visited, ".cal", the start plane,
//      the job file), checked before anything is written (text -4018 of
//      check kUscitaSuIngressoStereo, naming both). The result plane may
//      replace the start plane (a rerun refines the plane it found), no other
//      input;
//   -4012 (or the reader's code) a ".cal" file cannot be read: the text
//      -4012 for a file that cannot be opened or is empty, otherwise the
//      reader's reason as the other stereo jobs give it (the line that
//      cannot be read, the tag, the model without a mapping function, the
//      memory);
//   -4013 OutDir is not writable; -4014 the common zone is empty;
//   -4020 the grid is too small or fewer than 10 cells stay valid;
//   -4016 an inverse mapping fails; -11 an output (".plt", ".clz", images,
//   mosaics) cannot be written: the job stops there, the text names it;
//   -5 no image number of a pass gave its maps (the text says how many were
//   tried and the first one's cause);
//   -4 or -1 memory; the code of a failing correlation or evaluation step.
// Images that cannot be read or rectified are logged and skipped.
int DisparityAvgCorr(const char *cfg, char *msg);

// Most image numbers of a range of the Python disparity object, which
// divides the correlation sums by the exposures of its range, counted in an
// int (twice the images when both exposures are correlated). The batch job
// divides by the maps it summed and has no such bound.
constexpr int kMaxImmaginiDisp = INT_MAX / 2;

// The limits of a run, checked before anything is allocated by the batch job
// and by the Python disparity facade alike: at most kMaxImmaginiDisp numbers
// in [FirstImg, LastImg] of s, and the cell maps (the W x H cells that
// InitAllocDisparityAvgCor sizes from the rectified size of dp), the
// rectified images and maps and the raw images of both cameras within the
// physical memory of the computer (PhysMemBytes). 0, or -2 with the refusal
// in text (MAX_CHAR bytes): "LastImg - FirstImg + 1 is <n> images, above the
// limit of <max>" or "The maps of <H>*<W> cells of <HCella>*<WCella> pixels
// and the images of <ImgHRad>*<ImgWRad> and <ImgH>*<ImgW> pixels need <m> MB,
// more than the <M> MB of memory of this computer".
int LimitiDisparityAvgCor(const datiproc *dp, const DispAvgCorr *d, const SPIVinput *s,
                          char *text);

// The sizes part of LimitiDisparityAvgCor alone, for a caller whose range
// does not size anything (the batch job averages over the maps it summed).
int LimitiMappeDisparityAvgCor(const datiproc *dp, const DispAvgCorr *d, char *text);

// Copies RigaPart, ColPart, Sfas of s into dp; sets dp->FlagImgProc (1 when
// Sfas is 0 or FlagImgTau is 1, -1 when FlagImgTau is 2, else 0 with
// FlagImgTau set to 0), the grid (W, H, ic, jc), NImg (doubled when both
// exposures are correlated) and RisxRadd of d, and allocates every map zeroed
// (maps held before are released). Returns 0; -1 memory (maps then released);
// -4020 when the grid has fewer than 3 cells a side or at most 9 cells, or a
// cell, grid step or strip height is not positive, or LastImg < FirstImg, or
// the range holds more than kMaxImmaginiDisp numbers (LimitiDisparityAvgCor
// words that refusal for the callers).
int InitAllocDisparityAvgCor(datiproc *dp, DispAvgCorr *d, SPIVinput *s);
// As InitAllocDisparityAvgCor, for a caller that averages the maps itself:
// NImg is 1, so that CalcCCDisp leaves in CC the plain sums of the maps, and
// the range is not bounded (nothing is sized or divided by it). After the
// maps of a pass are summed, MediaCC divides them by the number summed.
int InitAllocDisparityAvgCorSomme(datiproc *dp, DispAvgCorr *d, SPIVinput *s);
// Divides every value of CC by mappe (the correlation maps summed into it).
// 0; -1 for a missing record or map, or mappe < 1.
int MediaCC(DispAvgCorr *d, long long mappe);

// teta and tanCsi of every cell from the plane held in dp. 0; -1 when an
// inverse mapping fails (or a record, map or mapping is missing).
int CalcAngEpipolar(DispAvgCorr *d, datiproc *dp);

// Adds one image number's normalised correlation maps, divided by NImg, into
// CC: exposure A only when Sfas is 0, both when FlagImgTau is 0, else exposure
// FlagImgTau - 1. Windows whose mean is below 3 or whose mean square is below
// 10 (either camera) add nothing. image is not used for anything else than
// the caller's bookkeeping. 0; -1 when work space or a plan cannot be made
// (the first failing exposure's code; nothing of that exposure is added), or
// for a FlagImgTau outside 0..2 (nothing added).
int CalcCCDisp(DispAvgCorr *d, datiproc *dp, SPIVinput *s, int image);
// As CalcCCDisp, also giving in *esposizioni (may be null) the number of
// exposures of which at least one window was added: a pair too dark or too
// flat everywhere adds nothing and is not a map to average.
int CalcCCDispSommate(DispAvgCorr *d, datiproc *dp, SPIVinput *s, int image, int *esposizioni);

// Scans the rows x cols maps of every cell: info 1 with the largest value seen
// before the first non-finite value, or for a flat map; else info 0 and maxCC
// the largest value. Every cell's info is set; 0.
int checkCC(DispAvgCorr *d, Tom_Real ****maps, int rows);

// Resamples every cell's map into its epipolar strip (degree-7 B-spline).
// 0; -1 when work space or a cell's coefficients cannot be made.
int RoutaCC(DispAvgCorr *d);

// checkCC, then per valid cell calcParamCC and calcFitGaussian, the mean
// tangents, outlier rejection (nIterMaxValid rounds at most) and DeltaZ (mean
// widthPar of the valid cells, NaN when none). 0; -1 memory.
int EvalDisp(DispAvgCorr *d);

// Steps of EvalDisp on cell (j, i) (strip CCrot[j][i]). calcParamCC measures
// dOrt and the peak width w across the line, chooses the strip row *kr and
// leaves the centroid estimate in dParOld; returns the cell state (0, 2, 3,
// 4). work holds max(WCella, 2 N_NormEpi + 1) floats.
int calcParamCC(DispAvgCorr *d, int j, int i, float *work, int *kr, float *w);
// Gaussian Levenberg-Marquardt fit of strip row kr: dPar, widthPar; returns 6
// when the fit correlates with the data below SogliaCor, else 0. y and xv hold
// WCella doubles (xv the abscissas 0 .. WCella - 1).
int calcFitGaussian(DispAvgCorr *d, int j, int i, int kr, float w, double *y, double *xv);
// One rejection round on dOrt (code 7), maxCC (8) and dPar (9); returns the
// number of cells rejected.
int validateDisp(DispAvgCorr *d, float numStd);
// Mean and standard deviation of map over the cells with info 0; the count.
int evalMeanStdCond(DispAvgCorr *d, Tom_Real **map, double *mean, double *std);
// Rejects the valid cells with |map - mean| > numStd * threshold (info code);
// returns the number rejected.
int removeSoStdInternal(DispAvgCorr *d, Tom_Real **map, double mean, double threshold,
                        float numStd, int code);

// New plane z = a + b x + c y (dp->PianoLaser) from the valid cells' heights
// dPar RisxRadd / (tanCsi[0] - tanCsi[1]) above the plane held; fills x, y, z
// and the pass results dOrtMean, dParMean, percOutlier. Cells that are not
// valid get NaN in z, dPar, dOrt. Prints "Are you using the same camera?" when
// the two tangents of a valid cell are equal (those cells stay on the plane).
// 0; -4020 (plane unchanged) with fewer than 10 valid cells or a singular
// fit; -1 when the epipolar geometry cannot be computed.
int TrovaPianoLaserEpipolar(DispAvgCorr *d, datiproc *dp);

// Mosaic TIFF of the maps: kind 1 CC ("<OutDir><OutRoot>_CC_It_<pass>.tif"),
// kind 0 CC with text ("..._CC_It_<pass>_<text>.tif"), other kinds the strips
// ("..._CC_Rot_It_<pass>.tif"). When the mosaic cannot be written every cell
// is written on its own ("..._<pass>_<row>_<col>...") and the first error is
// returned. 0; -11 for a name longer than MAX_CHAR - 1; the writer's error.
int ScriviCC(DispAvgCorr *d, SPIVinput *s, const char *text, int kind, int pass);
// The name ScriviCC gives the mosaic (row or col negative) or cell (row, col)
// of kind, pass and text, into name (MAX_CHAR bytes); false when it does not
// fit.
bool NomeCC(const SPIVinput *s, int kind, int pass, int row, int col, const char *text,
            char *name);

// One Tecplot zone of W x H points named name: x, y, z, dOrt, dpar, info.
// fileKind nonzero writes text. 0, -1 memory, -11 when writing fails.
int DisparityAvgCorTecOut(DispAvgCorr *d, const char *name, int fileKind);
