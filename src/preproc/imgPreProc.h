// Image pre-processing: background removal by anisotropic diffusion (the
// AniDiff record), the error texts of the whole pre-processing subsystem and
// the batch pre-processing job (ImgPreProc, "%IMPR001" files).
//
// Anisotropic diffusion
//   A copy of the image is diffused with an explicit step whose conductance
//   follows each pixel's ratio of local mean M to value I:
//     h = (M / I, or 1e8 when I <= 1e-8) / K
//     I' = I + lam * (((fW + fE) + fN) + fS),  f = d / (1 + (h d)^2),
//   d the difference neighbour - I (west, east, north, south). Small bright
//   particles have M/I << 1, so they barely diffuse, while the slowly varying
//   background does; |unfiltered - diffused| keeps the particles and loses the
//   background (the scheme of Perona & Malik with a local-mean edge measure).
//   Only interior pixels change: the outermost rows and columns keep their
//   values and serve as neighbours.
//   Local mean M: the neighbour mean of half-width s = semiLen, centre
//   excluded, over a square (|a|, |b| <= s, n = (2s+1)^2 - 1) or a diamond
//   (|a| + |b| <= s, n = 2s(s+1)). Neighbours outside the image are read
//   through the border rule, row and column independently: mirror (index -1
//   reads 0, N reads N-1: the edge pixel repeated) or periodic (one wrap).
//   K is in grey levels of the image handed in: K 50..200 suits 16-bit
//   particle images (counts in the hundreds or more); a small K such as 2
//   (the default of the Python class) suits only images of a few grey levels,
//   on ordinary particle images the particles stay in the diffused image and
//   vanish from the result. lam above 0.25 is accepted but the explicit step
//   may then overshoot; the 16-bit result is still defined (clamped).
//
// Ownership
//   The AniDiff record itself is storage of its caller (a member of the
//   Python class, of a batch job's thread data, or a local). Its three
//   matrices imgMean, img and boxAverage are AmallocArray blocks owned by the
//   record: only allAniDiff creates them, only deallocAniDiff releases them
//   (each exactly once; a record copied by value must have its matrix
//   pointers cleared and allocation sizes zeroed, or be handed to
//   initAniDiff, before its own allAniDiff, so that two records never own
//   the same block). Callers may fill img and read img and boxAverage, never
//   free or replace them.
//
// Threads
//   A record is used by one caller at a time. The filters and the step run
//   OpenMP regions of numThreads threads (0: the default maximum) over
//   contiguous blocks of rows; the step computes into imgMean in one region
//   and copies back in a second, so every pixel sees the previous pass.
//   errImgPreProc and the name-template functions are reentrant.
#pragma once

#include <cstdint>

#include "foundation/TomTypes.h"

constexpr int NUMBOXMAX = 8;

// Most passes (nIt) a caller may ask: the box table is numBoxes x nIt
// doubles and a run cannot be stopped, so a count beyond any real use is
// refused before it sizes memory or work (by the Python class and at the
// nIt line of a job file).
constexpr int ANIDIFF_MAX_PASSES = 100000;

// Version of the pre-processing job, printed in its banner.
#define IMGPREPROC_VERSION "1.0.0"


// Pre-processing result codes beyond the common ones (-1..-14 as Err_Comuni).
constexpr int IMGPRE_ERR_INROOT_BAR = -501;     // '|' outside a bracket pair in inRoot
constexpr int IMGPRE_ERR_OUTROOT_KIND = -502;   // output root incompatible with the input
constexpr int IMGPRE_ERR_OUT_SEPARATE = -503;   // both frames in one file need naming mode 0
constexpr int IMGPRE_ERR_NOT_TR = -504;         // both frames in one file, input "{a|b}"
constexpr int IMGPRE_ERR_INROOT_BRACKETS = -505;
constexpr int IMGPRE_ERR_OUTROOT_BRACKETS = -506;
constexpr int IMGPRE_ERR_READ_IMG = -510;       // (path, reader code)
constexpr int IMGPRE_ERR_WRITE_IMG = -511;      // (path, writer code)
constexpr int IMGPRE_ERR_IN_PLACE = -512;       // an output is an input (output, input)
constexpr int IMGPRE_ERR_SAME_OUTPUT = -513;    // two outputs are one file (each with what it holds)
constexpr int IMGPRE_ERR_OUT_FORMAT = -514;     // no writer makes the output's format (output, formats)
constexpr int IMGPRE_ERR_HALF_WIDTH = -601;
constexpr int IMGPRE_ERR_BOXES = -602;
constexpr int IMGPRE_ERR_NUM_BOXES = -603;
constexpr int IMGPRE_ERR_IMG_SIZE = -604;
constexpr int IMGPRE_ERR_DIFF_PAR = -605;       // nIt, K, lam, semiLen or numThreads invalid
constexpr int IMGPRE_ERR_OUTDIR = -4013;        // (directory)

// The anisotropic-diffusion record. Rows are the first index everywhere:
// xMin/xMax are rows, yMin/yMax columns; box ends are exclusive.
struct AniDiff {
  int32_t nIt;          // passes counted from the initial state (nIt - 1 steps); columns of boxAverage
  double K;             // conductance threshold, grey levels
  double lam;           // explicit step size
  int32_t semiLen;      // half-width s of the local mean, 1..20
  int32_t flagFilter;   // 0 diamond, other square
  int32_t flagBC;       // 0 mirror, other periodic
  int32_t numThreads;   // threads of each region, 0 the OpenMP default maximum
  int32_t imgH;         // rows
  int32_t imgW;         // columns
  imgPre_Real **imgMean;  // imgH x imgW: local means, then the new interior values
  imgPre_Real **img;      // imgH x imgW: the image being diffused
  double **boxAverage;    // numBoxes x nIt: mean of img in each box after each pass
  int32_t numBoxes;       // 0..NUMBOXMAX (negative counts as none)
  int32_t indBoxes[NUMBOXMAX][4];  // xMin, yMin, xMax, yMax
  int32_t allocNIt;     // columns of the boxAverage allocated (0 none)
  int32_t allocH, allocW;  // size of imgMean and img allocated (0 none)
  int32_t allocNumBoxes;   // rows of the boxAverage allocated (0 none)
};

// Zeroes the whole record (no matrix is released: use on fresh storage). 0.
int initAniDiff(AniDiff *a);
// Checks parameters, sizes and boxes; changes nothing. In this order:
//   -601 semiLen > 20; -603 numBoxes > NUMBOXMAX; -602 a box with xMin >= xMax,
//   yMin >= yMax, xMin < 0, yMin < 0, xMax >= imgH or yMax >= imgW (a box
//   never reaches the last row or column); -605 nIt < 1, K <= 0 or not
//   finite, lam < 0 or not finite, semiLen < 1, numThreads < 0; -604 an image
//   with fewer than semiLen rows or columns (one reflection or wrap must
//   reach every neighbour). 0 when all pass.
int checkAniDif(const AniDiff *a);
// (Re)allocates the matrices for the current sizes: imgMean and img when
// (imgH, imgW) differs from (allocH, allocW); boxAverage when numBoxes > 0 and
// (numBoxes, nIt) differs from (allocNumBoxes, allocNIt). New contents are
// undefined. 0, or -1 when memory is short or a size is not positive (a
// matrix already created stays in the record; sizes are recorded only when
// their matrices exist).
int allAniDiff(AniDiff *a);
// Runs the passes in place on img: with boxes, column 0 of boxAverage gets
// the averages of the untouched image, then pass p = 1 .. nIt-1 computes the
// local mean, one diffusion step and (with boxes) column p. 0; the code of
// checkAniDif when it fails; -1 when the matrices do not fit the record's
// sizes (allAniDiff not called or failed). Nothing changes on failure.
int aniDiff(AniDiff *a);
// Releases the matrices and zeroes the allocation sizes; parameters stay. 0.
int deallocAniDiff(AniDiff *a);
// allAniDiff, copies img16 (imgH x imgW) into img, aniDiff, then overwrites
// img16 with |img16 - round(diffused)| (aniDiffCopyImg2ushort). 0, or the
// failing step's code with img16 unchanged.
int aniDiffAndCopy(AniDiff *a, uint16_t **img16);
// dst[i][j] = src[i][j] for rows x cols pixels. 0.
int aniDiffCopyImg(imgPre_Real **dst, uint16_t **src, int rows, int cols);
// img16 = |img16 - r|, r the diffused value clamped to [0, 65535] and rounded
// as the integer part of (value + 0.5). 0.
int aniDiffCopyImg2ushort(uint16_t **img16, imgPre_Real **diffused, int rows, int cols);
// Writes boxAverage as one binary Tecplot zone: title and zone name the path,
// one double variable "Average", I = nIt (pass index fastest), J = numBoxes.
// 0; -11 when the file cannot be written; -1 when the record holds no box
// averages (numBoxes <= 0 or none allocated for (numBoxes, nIt)).
int aniDiffSaveVectors(const AniDiff *a, const char *path);
// Local neighbour mean of every pixel of src into dst (distinct matrices),
// square or diamond neighbourhood of half-width s >= 1, flagBC 0 mirror else
// periodic; the image needs at least s rows and columns. Running sums: O(s)
// per pixel. 0, or -605 for s < 1 or numThreads < 0, -604 for a too small
// image (nothing written).
int aniDiffFilterSquare(imgPre_Real **src, imgPre_Real **dst, int rows, int cols, int s,
                        int flagBC, int numThreads);
int aniDiffFilterDiamond(imgPre_Real **src, imgPre_Real **dst, int rows, int cols, int s,
                         int flagBC, int numThreads);
// One explicit step on the interior (rows and columns 1 .. N-2) of img, with
// the local means in mean (overwritten with the new values, then copied back
// into img). Images of 2 rows or columns or fewer are left unchanged. 0.
int aniDiffDiffusion(imgPre_Real **img, imgPre_Real **mean, int rows, int cols, int numThreads,
                     double lam, double K);
// Fills column p of boxAverage (0 <= p < nIt, boxes allocated). 0, -1 when
// p or the boxes do not fit the matrix.
int aniDiffAverageOnBoxes(AniDiff *a, int p);
// The pixel (row, col) under the border rule; indices at most one image size
// outside.
imgPre_Real periodic_I(int row, int col, int rows, int cols, imgPre_Real **img);
imgPre_Real mirror_I(int row, int col, int rows, int cols, imgPre_Real **img);

// Formats the text of a pre-processing code into buf (MAX_CHAR bytes),
// arguments after the code:
//   -501..-506, -601..-605 (const char *cfgName)
//   -510, -511 (const char *path, int code): "Error (code) reading img:path",
//       for -510 with code -3, -16 or -22 followed by " (<reason>)" when
//       this thread's last read refused path or could not open it
//       (ImgRefusalDetail): format it right after the read, in the thread
//       that read (the job adds the sizes of an image of another size, -20,
//       and the system's reason for an input folder it cannot open)
//   -512 (const char *cfgName, const char *output, const char *input)
//   -513 (const char *cfgName, const char *output1, const char *what1,
//         const char *output2, const char *what2), what as "image of
//         img=3 esp=0 cam=1" or "box averages of ..."
//   -514 (const char *cfgName, const char *output, const char *formats):
//       the output's extension (the text after the last '.' of its file
//       name, or none) and the formats that can be written
//   -4013 (const char *dir)
//   -1, -5, -6, -7, -8, -11, -13, -14: as Err_Comuni (foundation/GestErr.h)
// Returns buf; NULL for any other code, buf left untouched. Reentrant.
char *errImgPreProc(char *buf, int code, ...);

// ------------------------------------------------------------ the batch job

// Job record of one "%IMPR001" configuration. initImgPreProc zeroes it;
// deallocImgPreProc releases minImgs and cams (owned by the record) and
// leaves the rest. diffPar's matrices are never allocated in this record:
// each thread of the job owns a private copy with its own matrices.
struct ImgPreProc {
  char tag[8];
  char inRoot[MAX_CHAR], inDir[MAX_CHAR], inExt[MAX_CHAR];
  char outRoot[MAX_CHAR], outDir[MAX_CHAR], outExt[MAX_CHAR];
  int32_t firstImg, lastImg;
  int32_t winRow0, winCol0;
  int32_t doubleCode;   // v as read; |v| after the checks
  int32_t nCams;
  int32_t namingMode;   // 0 outRoot expanded; 1 input name; 2 as 1 in inDir; 3 as 1 with inExt
  int32_t inKind;       // isTimeResolvedNomeImg(inRoot)
  int32_t inFrames, outFrames;  // frameNomeImg of inRoot, outRoot
  int32_t bothInFile;   // |v| > 6: the second frame |v| rows below the first, same file
  int32_t subtractMin;  // v < 0
  int32_t operation;    // 1 diffusion, 2 threshold, other none
  uint16_t threshold;   // operation 2: pixels below become 0
  int64_t fileH, fileW;
  int64_t winH, winW;   // 0: whole image
  int32_t nExp;
  int32_t espCode[2];
  int32_t step;
  int32_t firstRun;
  uint16_t ****minImgs;  // [nCams][nExp][fileH][fileW], zero where none was read;
                         // both frames of one file use plane 0
  int32_t *cams;         // nCams camera numbers (C allocator)
  AniDiff diffPar;
  int32_t inRootLine, camsLine;  // lines of inRoot and of the cameras in the file (refusals name them)
};

// Runs the job of cfgName. 0, or a negative code with its text in msg
// (MAX_CHAR bytes). Right after the checks of its values, before any image
// is read, an output image whose extension names no format the image
// writer makes (QVWriteFreeImguShort: ".xyz", ".b16", ".bmp", none) is
// refused with -514 naming the extension, the output and the formats that
// can be written. Before anything is written, every file the job would
// write (the image and box averages of every number visited, camera and
// exposure) is compared by identity (links, "." and ".." followed) with
// every file it reads: the job file, the minimum images and every exposure
// of every number visited. An output that is one of them is refused with
// -512 naming both; two outputs that are one file (numbers, cameras or
// exposures that map onto one name, an image and its box averages) with
// -513 naming both and what each holds. Outputs whose names cannot be
// composed are neither written nor checked. An input that cannot be named
// or read is logged and skipped, with why: the template's naming text
// ("(the template cam: No curly bracket found)"), the reader's reason, or,
// for a camera sequence, that this job reads one image a file; a job that
// writes nothing over its range
// fails with "No result written: N image numbers tried; first cause
// (number K): ..." and the code of that cause (-510 an input, -511 an
// output name), each input that did not read logged with its reason. An
// output that cannot be written stops the job: -511 (image) or -11 (box
// averages) naming the lowest number's file and why it cannot be written
// (" (cannot be written: Permission denied)", asked again), after "Written
// N" with the files really written. -604 says, in brackets after its text,
// what does not fit: the two sizes of an input and the minimum images, or
// of two minimum images, the window and the image it does not fit in, or
// the window and the diffusion's half width. -4013 names the output folder
// with the system's reason it cannot be written. A refused line of the file
// is named by its number; an nIt above ANIDIFF_MAX_PASSES also with the
// bound (": nIt is 100001, above the limit of 100000 passes"), a v of
// -2147483648 also with its value (": v is -2147483648, whose size (the rows
// from the first frame to the second) is above the limit of 2147483647"), a
// file that stops before the line with its length (Err_Comuni -6).
// Minimum images beyond the physical memory are refused before they are
// allocated (minus the cameras' line, the sizes in msg).
int imgPreProc(const char *cfgName, char *msg);
// Reads the file into a record zeroed by the caller; the file is closed on
// every path. 0, -1000 cannot be opened, -2000 missing or foreign tag (the
// record's tag holds the 8 bytes read), -603 numBoxes > NUMBOXMAX, or minus
// the 1-based line (tag and comments counted) of a missing or unreadable
// value: a vector of the wrong length, a v of -2147483648 (|v| has no int),
// a negative window start, a window end before its start, nIt above
// ANIDIFF_MAX_PASSES, a threshold outside 0..65535; an input root without an image number ({#i}) over a range of
// more than one number, which would read one image for every number, gives
// minus the root's line.
int leggiCfgImgPreProc(const char *cfgName, ImgPreProc *r);
// Derives the kinds, the sequence and the naming, sizes the diffusion to the
// window and checks; 0 or the first failing code (-501..-506, -601..-605).
int checkAndInitImgPreProc(ImgPreProc *r);
// Reads the minimum images when subtractMin; 0, -510 (text in msg), -604
// (text in msg: a minimum image of another size), -1 memory, or minus the
// cameras' line when cameras x exposures x image size exceed the physical
// memory (refused before the images are allocated, the sizes in msg).
int readMinImgs(ImgPreProc *r, char *msg, const char *cfgName);
int initImgPreProc(ImgPreProc *r);
int deallocImgPreProc(ImgPreProc *r);
