// The calibration record: everything one camera calibration works on, from the
// target images and the dot search settings to the detected dots, the camera
// model and its constants. Spot detection, grid ordering, the calibration
// files, the calibration drivers and the Python calibration façade all read
// and write this one record.
//
// Planes. A plane is one photograph of the target by one camera, numbered
// p = j + c * Numpiani_PerCam (j the target position, c the camera), so
// Numpiani = NCam * Numpiani_PerCam. Per-plane vectors hold Numpiani + 1
// entries (the last one spare).
// Grid slots. The dots of plane p sit in a W[p] x H[p] lattice around the
// origin dot; slot k = ci * H[p] + ri (ci along the first target direction,
// ri along the second); the origin is at (W[p] / 2, H[p] / 2). Every plane has
// DimMat + 1 slots in the point matrices (DimMat >= max W * max H).
// Image coordinates X (column), Y (row) are pixels of the stored image part;
// absolute coordinates add ColPart, RigaPart. World coordinates are in mm.
//
// Plane state bits (flagPlane): 1 dots must be (re)detected; 2 origin not yet
// given; 4 the spot finder must be (re)initialised. 0 = detected, up to date.
// Slot states (flag): 0 no dot; 1 dot found; 4 removed by the user; 8 outside
// the removal limits. Only state 1 counts in flattening, statistics, files.
// Spot search kinds (FlagPos, > 0 bright dots, < 0 dark dots): 1 correlation
// with the image's autocorrelation, 2 extremum pixel with sub-pixel fit,
// 3 weighted centroid, 4 hard disc, 5 soft disc, 6 Gaussian correlation.
// TipoCal bits: 0-3 procedure (0 per-camera DLT and pinhole fit, 1 planes
// positioned by the fit, 2 plane poses only, 3 camera behind a cylindrical
// wall, 10 cylinder self-calibration); 4-7 cylinder sub-mode; 8-11 kept in the
// model file only on writing; 12 F_Ph; 13 F_Pl (refit the plane poses); 14 F_Sa.
//
// Ownership. The record owns every array member and DeallocaTuttoCalib
// releases all of them:
//   aligned (handmade_aligned_malloc / AmallocCore, handmade_aligned_free):
//     the per-plane vectors, PuTrovaCC, costPlanes, the point matrices
//     X .. flag, cost, maskCC, the img table and the row tables it holds,
//     the scratch block, ccWin and ccTempl (fftw_alloc2D);
//   C heap (malloc / free): cam (the cfg vector reader makes it), the imgRoot
//     table and its strings, the five flattened vectors.
// The row-pointer tables in img are handed over by the façade; the pixels
// they point into stay with their owner.
// ccPlan: created by the correlation spot finder, destroyed by
// DeallocaTuttoCalib (and by the finder before it creates a new set).
//
// Order of use: zero the record; InitCalibVett; InitParOptOrvEn; scalars (or
// LeggiCfg); AllocaCalibOr; per-plane values; InitMappFunction; AllocaCalibPos;
// images, ImgW, ImgH; InitCalib; per plane the reference points and detection;
// AllVect; calibration; DeallocaTuttoCalib. Changing Numpiani, NCam, FlagCal or
// a grid size requires the allocation steps again.
//
// Codes: 0 success; -1 null record or failure of AllocaCalibOr / AllVect; -8
// failure of the point matrices, the position set or the templates. A failed
// allocation leaves the set it manages empty (null pointers), never half built.
//
// Threads: one calibration per record; nothing here locks. The release
// functions may run at any time and leave the record ready for new
// allocations.
#pragma once

#include <cstdint>

#include "camera/MapFun.h"
#include "foundation/TomTypes.h"
#include "kernels/FFT3Tomo.h"

// An image point in double precision.
struct _Punto {
  double x;
  double y;
};

// Optimiser settings of the calibration (defaults by InitParOptOrvEn).
struct ParOpt {
  double DtOut;           // seconds between progress outputs (0.25)
  int NItPowell;          // Powell iterations; also the final LM fits (2000)
  double TolMin;          // tolerance of the refinements and final fits (1e-20)
  int NRepPraxis;         // PRAXIS repetitions (100)
  double DeltaErrPraxis;  // repetitions stop below this change (1e-5)
  double TolMinPiani;     // plane calibration: initial tolerance (1e-10)
  double DeltaErrPiani;   // plane calibration: convergence of the loops (1e-7)
  int NCicliEst;          // plane calibration: external cycles (200)
  int NCicliInt;          // plane calibration: internal cycles (100)
  double TolAcc;          // convergence acceleration: target factor (0.8)
  double DeltaErrAcc;     // convergence acceleration: maximum delta (0.3)
};

struct Calib;

// Spot finder: refines the integer position (row, col) to the centre of the
// dot near it; X is the column, Y the row. 0 when a dot was accepted, a
// negative code otherwise.
typedef int (*fptrTrovaPunto)(Calib *c, int row, int col, double *X, double *Y);

struct Calib {
  int *cam;                         // [NCam] camera numbers (heap)
  double *XOr, *YOr;                // [Numpiani+1] origin dot of each plane
  double *z;                        // [Numpiani+1] z of each plane (mm)
  double *angCol, *angRow;          // [Numpiani+1] directions (rad)
  int *xOrShift, *yOrShift;         // [Numpiani+1] origin shift in steps
  int *remPointsUp, *remPointsDo;   // [Numpiani+1] removal limits (0 none)
  int *remPointsLe, *remPointsRi;
  int *W, *H;                       // [Numpiani+1] grid columns and rows
  int *dColPix, *dRigPix;           // [Numpiani+1] dot spacing (pixels)
  int *nPointsPlane;                // [Numpiani+1] prefix counts of dots
  int *flagPlane;                   // [Numpiani+1] plane state bits
  int (*PuTrovaCC)[4];              // [Numpiani+1] {row0, col0, rows, cols}
  double *costPlanes;               // [6*Numpiani+1] beta alpha gamma (deg) xc yc zc
  char **imgRoot;                   // [Numpiani] strings of MAX_CHAR (heap)
  double **X, **Y;                  // [Numpiani][DimMat+1] measured image position
  double **Xc, **Yc;                // same shape: position from the calibration
  double **x, **y;                  // same shape: world position before shift/pose
  int **flag;                       // same shape: slot state
  uint16_t ***img;                  // [Numpiani+1] row tables of the images
  double **cost;                    // [NCam][2*NumCostCalib_All] constants
  float **ccWin, **ccTempl;         // [DimWinCC][DimWinCC] correlation finder
  float ***maskCC;                  // [Numpiani][DimWinCC][DimWinCC] display templates
  CorrPlanSet ccPlan;               // plans of the correlation finder
  struct ParOpt ParOpt;             // optimiser settings
  double *XVect, *YVect;            // [DimMat*Numpiani+1] flattened image coords (heap)
  double *xVect, *yVect, *zVect;    // same: world coordinates after shift (heap)
  double *scratch;                  // 12 doubles of work space of the fits
  char Tag[8];                      // tag of the last cfg file read
  char percorsoOut[MAX_CHAR];       // output directory (ends with a separator)
  char NomeFileOut[MAX_CHAR];       // root of the output names
  char EstensioneIn[8];             // extension of the input images, with the dot
  char percorso[MAX_CHAR];          // directory of the images and starting .cal
  char nomeFile[MAX_CHAR];          // last file name built
  int NCam;                         // cameras
  double PercErrMax;                // relative tolerance of the grid walk
  int raggioInizialeRicerca;        // initial search half-window (pixels)
  int TipoTarget;                   // 0 single-level, 1 double-level target
  double dx, dy, dz;                // offset of the second target level (mm)
  int FlagCam;                      // kept for the application and the cfg file
  long ColPart, RigaPart;           // first column and row of the stored part
  long TipoCal;                     // procedure bits
  int FlagCal;                      // camera model code
  fptrMapp mapFun;                  // mapping function of FlagCal
  int NumCostCalib;                 // constants of the model
  int NumCostCalib_All;             // constants including the derived ones
  int Numpiani_PerCam;              // target positions per camera
  int Numpiani;                     // planes in all
  int NpianiTempl, NpianiRoot, NpianiImg;  // plane counts of the last allocations
  double pasX, pasY;                // dot pitch (mm)
  long ImgW, ImgH;                  // image size (pixels)
  int WinH, WinW;                   // search half-height and half-width
  fptrTrovaPunto trovaPunto;        // spot finder of the current plane
  double Threshold;                 // finder threshold
  int FlagPos;                      // spot search kind
  int piano;                        // current plane
  int DimMat;                       // slot capacity of a plane
  int Npti;                         // dots found (flattening, statistics)
  int NptiCorr, NptiNew;            // kept for the application
  int jMax, kMax;                   // slot and plane of the largest error
  double xMax, yMax, zMax;          // world position of that dot (grid values)
  double XMax, YMax;                // its measured image position
  double Errrms, ErrMax;            // RMS and largest reprojection error (pixels)
  int DimWinCC;                     // side of the correlation window and template
  // What the spot finder was last prepared for: plane, kind and half window
  // (FlagPos 0 = never). A template built for another plane's image, another
  // kind or window size is never used.
  int finderPiano, finderFlagPos, finderWinW, finderWinH;
  // Sides the correlation buffers were allocated with: ccWin, ccTempl and
  // ccPlan (0 = none), and maskCC. DimWinCC is writable from Python; the
  // searches index only what was allocated.
  int finderDimWinCC, maskDimWinCC;
};

// Sets every pointer member (cam, per-plane vectors, matrices, buffers, plans,
// flattened vectors) to null without releasing anything. -1 for null.
int InitCalibVett(Calib *c);
// Writes the ParOpt defaults. -1 for null.
int InitParOptOrvEn(struct ParOpt *o);

// Per-plane set for Numpiani planes: PuTrovaCC, costPlanes, imgRoot, the five
// double and the twelve int per-plane vectors (all zero-filled). Releases the
// old set first. -1 (set released) on failure or Numpiani < 1.
int AllocaCalibOr(Calib *c);
// Releases the per-plane set and sets NpianiRoot = Numpiani. -1 for null.
int deAllocaCalibOr(Calib *c);

// Position set: DimMat = -1 and AzzeraPiano (point matrices), the img table
// (entries null), cost (NCam x 2 * NumCostCalib_All, zeroed), the scratch
// block, then allocaCCMask. -8 on an allocation failure (position set and
// point matrices released).
int AllocaCalibPos(Calib *c);
// Releases the img row tables (NpianiImg of them), the img table, cost and the
// scratch block; sets NpianiImg = Numpiani. -1 for null.
int deAllocaCalibPos(Calib *c);

// Point matrices X, Y, Xc, Yc, x, y (double) and flag (int), Numpiani rows of
// DimMat + 1, zero-filled; releases the old ones first. -8 (all released).
int AllocaMat(Calib *c);
int DeAllocaMat(Calib *c);

// Sizes the point matrices for the largest W and H of all planes. When they
// already fit, clears the slot states of plane piano only; otherwise
// reallocates, clears every plane and gives every plane the largest W and H.
// -8 when the matrices cannot be made (also for a non-positive grid or one
// beyond 2^24 slots over all planes).
int AzzeraPiano(Calib *c);
// Sets bit 1 of flagPlane[piano] and zeroes the DimMat slot states of piano.
int AzzeraMemoriaPiano(Calib *c);
// Sets bit 1 of every plane and zeroes the whole flag array.
int AzzeraMemoriaTuttiPiani(Calib *c);

// Sides of the correlation window and template: the first row whose upTo
// holds s = 2 * min(WinW, WinH) gives the side (the last row any larger s).
struct CCSideRow {
  int upTo, side;
};
constexpr CCSideRow kCCSides[] = {{14, 9},  {20, 15}, {24, 21},   {34, 25},
                                  {44, 35}, {62, 45}, {74, 63},   {80, 75},
                                  {104, 81}, {124, 105}, {1 << 30, 125}};
constexpr int kCCSideCount = (int)(sizeof kCCSides / sizeof kCCSides[0]);

// Side of the correlation window from s = 2 * min(WinW, WinH) (kCCSides: 9
// for s <= 14 up to 125 for s > 124) and maskCC [Numpiani][d][d]. Unchanged
// (0) when d, the plane count and the templates are as before; otherwise
// sets bit 4 of every plane. -8 on failure.
int allocaCCMask(Calib *c);

// The five flattened vectors, DimMat * Numpiani + 1 doubles each (heap). -1
// on failure (all five released).
int AllVect(Calib *c);
// Releases the five vectors of a flattened group and nulls them.
void DeallocaVect(double **XVect, double **YVect, double **xVect, double **yVect,
                  double **zVect);

// Releases cam, the point matrices, the position set and the per-plane set.
int DeallocaCalib(Calib *c);
// DeallocaCalib, the flattened vectors, ccWin, ccTempl, maskCC and the plans.
// Harmless on an initialised record. -1 for null.
int DeallocaTuttoCalib(Calib *c);

// Prepares detection once the images are in place: every flagPlane = 7,
// piano = 0, WinW = WinH = raggioInizialeRicerca when that radius is at least
// 3 (a smaller one would collapse the search window; the sizes are then kept),
// then returns InitTrovaPunto's result.
int InitCalib(Calib *c);

// Test hook: the n-th allocation made by the calibration record functions
// from now on fails (n <= 0 switches it off). Not for production.
void CalibFailAllocAfter_ForTest(int n);
