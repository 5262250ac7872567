// Records of the stereo jobs and their life cycle.
//
//   SPIVinput    job description read from a stereo configuration file (file
//                names, image range, output and statistics flags).
//   datiproc     stereo processing record: geometry of the rectified plane,
//                laser-plane constants, both cameras' calibration constants
//                and mapping function, per-camera image buffers and
//                rectification maps. The PIV image deformation reads it
//                (FlagRad 1) to rectify raw camera images on the fly: it uses
//                RigaPart, ColPart, PianoLaser, cost, xinf, yinf, RisxRadd,
//                RisyRadd, Cam and IntPar.
//   DispAvgCorr  parameters, cell grid, maps and results of the
//                averaged-correlation disparity.
//
// Ownership
//   A job (or the Python facade) owns one record of each kind for its whole
//   run. datiproc owns every buffer from cost to dY: each is an AmallocArray
//   (foundation/all_deall.h, row 0 at the top) released with
//   handmade_aligned_free. DispAvgCorr owns every map (AmallocArray of
//   Tom_Real). The records start empty (initDatiProc / InitDisparityAvgCor /
//   InitTuttoDisparity / InitTuttoSoloff), are filled by the readers
//   (stereo/StereoCfg.h, stereo/StereoCost.h) and the allocation steps of the
//   jobs, and are emptied by the matching release on every exit. A release
//   leaves every slot empty, so releasing twice is harmless.
//   The message buffer PIV_Input::NomeFile of a stereo job is a C-allocator
//   block (malloc, MAX_CHAR bytes) owned by the job; DeallocaTutto* free it.
//
// Thread safety: the records carry no lock. Concurrent image loops work on
// private copies of datiproc (buffer slots of their own) and share the
// constant table cost read-only.
#pragma once

#include <cstdint>

#include "camera/MapFun.h"  // fptrMapp
#include "foundation/TomTypes.h"

struct PIV_Input;
struct StatVar;

// Job description. Strings are zero-terminated MAX_CHAR buffers; Tag holds the
// 8 bytes of the tag line of the last file read through this record (not
// terminated).
struct SPIVinput {
  char Tag[8];
  char nomecfgPiv[MAX_CHAR];      // PIV process configuration file
  char nomecal[MAX_CHAR];         // root of the two ".cal" files (camera number appended)
  char NomeCostPiano[MAX_CHAR];   // root of the laser-plane file (".clz" appended)
  char percorsocal[MAX_CHAR];     // directory (prefix) of the ".cal" and ".clz" files
  char ImgRoot[MAX_CHAR];         // root of the input image names
  char InDir[MAX_CHAR];           // input image directory (prefix)
  char InExt[MAX_CHAR];           // input image extension
  char OutRoot[MAX_CHAR];         // root of the output names
  char OutDir[MAX_CHAR];          // output directory (prefix)
  char OutExt[MAX_CHAR];          // extension of the Tecplot output files
  char NomeFileAttuale[MAX_CHAR]; // name of the image file read last
  int FirstImg;                   // first and last image number, both processed
  int LastImg;
  int Digit;                      // digits of the zero-padded image number
  int OutFlag;                    // Tecplot file kind (0 or 1)
  int WrtFlag;                    // bits: 1 result field per image, 2 both 2D fields,
                                  // 4 single image (set by the checks); averaged
                                  // correlation: nonzero writes images and maps
  int StatFlag;                   // 1 every vector summed, 0 valid ones, -1 none
  int salvarad;                   // 1: write the rectified images (b16)
  int FlagRotImg;                 // rotation/mirroring code of the image reader; the
                                  // jobs cut the part in the camera's frame
  int FlagImgTau;                 // exposure processed: 0 both, 1 A, 2 B
  int Niter;                      // passes of the disparity jobs
  int FlagParallel;               // 1: the image loop runs on all threads
  int FlagRis;                    // 1: results in rectified pixels, 0 physical units
  Tom_Real dt;                    // time between the exposures
  int RigaPart;                   // first row and column of the processed part
  int ColPart;
  int Sfas;                       // exposure-naming mode of the image reader
};

// Stereo processing record (fields in this order).
struct datiproc {
  int ImgHRad;                // rows and columns of the rectified images
  int ImgWRad;
  int FlagCoordRad;           // rectified pixel: 0 finer direction, 1 x, other y resolution
  int RigaPart;               // camera-image row at which the processed part starts
  int ColPart;                // camera-image column at which it starts
  int Sfas;                   // copy of SPIVinput::Sfas
  int h[2], w[2];             // per camera: pixels spanned by the common zone
  int Xinf[2], Yinf[2];       // per camera: image point of corner (xinf, yinf)
  int Xsup[2], Ysup[2];       // per camera: image point of corner (xsup, ysup)
  Tom_Real PianoLaser[3];     // laser plane z = a + b*x + c*y (world units)
  double **cost;              // 2 x nCostAll calibration constants, one row per camera
  unsigned char **ImgA[2];    // per camera: 8-bit exposures as read
  unsigned char **ImgB[2];
  uint16_t **SImgA[2];        // per camera: 16-bit exposures as read
  uint16_t **SImgB[2];
  Tom_Real **ImgAori[2];      // per camera: exposures as float, ImgH x ImgW
  Tom_Real **ImgBori[2];
  Tom_Real **ImgAradd[2];     // per camera: rectified exposures, ImgHRad x ImgWRad
  Tom_Real **ImgBradd[2];
  Tom_Real **dX[2];           // per camera: rectification maps, ImgHRad x ImgWRad
  Tom_Real **dY[2];
  int FlagZonaCom;            // 0: common zone = configured rectangle; else keep xinf..ysup
  Tom_Real xinfZC, yinfZC;    // configured common zone (world units)
  Tom_Real xsupZC, ysupZC;
  Tom_Real xinf;              // world x of the corner of the rectified grid
  Tom_Real yinf;              // world y of that corner
  Tom_Real xsup, ysup;        // opposite corner of the common zone in use
  Tom_Real RisxRadd;          // world size of one rectified pixel along x
  Tom_Real RisyRadd;          // world size of one rectified pixel along y
  Tom_Real dt;                // time between exposures (Soloff reconstruction)
  int tipo;                   // pixel type of the images read: 1 8-bit, else 16-bit
  int Cam;                    // camera of this run (0 or 1): the row of cost used
  int FlagInt;                // resampling kernel of the rectification
  int NumVetx, NumVety;       // grid of the Soloff reconstruction
  int ImgW, ImgH;             // columns and rows of the processed image part
  int FlagCal;                // camera model code, the same for both cameras
  fptrMapp IntPar;            // mapping function of that model
  int NumCostCalib;           // constants read per camera
  int FlagImgProc;            // exposures rectified: 0 both, > 0 A only, < 0 B only
};

// Averaged-correlation disparity record (fields in this order). Maps are
// H x W AmallocArrays of Tom_Real; tanCsi is H x W x 2, CC is
// H x W x HCella x WCella, CCrot is H x W x (2 N_NormEpi + 1) x WCella.
struct DispAvgCorr {
  int HCella, WCella;         // size of one correlation cell
  int HGrid, WGrid;           // grid step between cells
  int H, W;                   // cell rows and columns
  int ic, jc;                 // cell centre: (HCella-1)/2, (WCella-1)/2
  int NImg;                   // maps summed per pass
  int nIterMaxValid;          // outlier-rejection rounds (default 5)
  Tom_Real numStd;            // rejection threshold in standard deviations (3.0)
  Tom_Real **teta;            // direction of the epipolar line (radians)
  Tom_Real **dOrt;            // disparity across the line
  Tom_Real **dPar;            // disparity along the line (Gaussian fit)
  Tom_Real **dParOld;         // disparity along the line (centroid)
  Tom_Real **widthPar;        // width of the fitted peak
  Tom_Real **maxCC;           // maximum of the averaged map
  Tom_Real **x, **y, **z;     // world position of the cell centre, plane height
  Tom_Real **info;            // 0 valid, else the rejection code
  Tom_Real ***tanCsi;         // per camera shift along the line per unit of z
  Tom_Real ****CC;            // averaged correlation map of every cell
  Tom_Real ****CCrot;         // map resampled into the epipolar strip
  Tom_Real dOrtMean, dParMean, percOutlier, DeltaZ, ta0Mean, ta1Mean;  // pass results
  Tom_Real RisxRadd;          // copy of the rectified pixel size
  int RaggioFiltro;           // half width of the centroid's moving average
  Tom_Real SogliaCor;         // minimum accepted correlation peak
  int N_NormEpi;              // half height of the epipolar strip
  Tom_Real minStdDOrt, minStdDPar, minStdMaxCC;  // rejection floors (0.2 each)
};

// Empties every buffer slot from cost to dY without releasing and sets
// FlagCoordRad to 0; other fields stay. 0, or -1 for a null record.
int initDatiProc(datiproc *dp);
// Releases every held buffer from cost to dY and empties its slot. 0, or -1
// for a null record.
int dealDatiProc(datiproc *dp);
// Releases the images as read (ImgA, ImgB, SImgA, SImgB of both cameras) and
// empties their slots. 0, or -1 for a null record.
int DeallImgDatiproc(datiproc *dp);

// initDatiProc (when dp is given), then zeroes the whole DispAvgCorr and sets
// its defaults (nIterMaxValid 5, numStd 3, the three floors 0.2). Maps are
// forgotten, not released. 0, or -1 for a null DispAvgCorr.
int InitDisparityAvgCor(datiproc *dp, DispAvgCorr *d);
// Releases every map and empties its slot. 0, or -1 for a null record.
int deallocaStructDispAvgCorr(DispAvgCorr *d);
// dealDatiProc, deallocaStructDispAvgCorr, then InitDisparityAvgCor. 0.
int DeallocaDisparityAvgCor(datiproc *dp, DispAvgCorr *d);

// Empties the message-buffer slot of inp (no release), stores dp in inp for
// the PIV's own rectification, empties the schedule vectors (initVecsIvar),
// initDatiProc, and empties the matrix slots of st. 0, or -1 when a record is
// null.
int InitTuttoDisparity(datiproc *dp, PIV_Input *inp, StatVar *st);
// dealDatiProc, DeallocStat, frees the message buffer, DeallocaVecsIvar.
// Null records are skipped. Returns 0.
int DeallocaTuttoDisparity(datiproc *dp, PIV_Input *inp, StatVar *st);
// As InitTuttoDisparity, but only the cost slot and the slots of the images as
// read are emptied (the other buffer slots and the schedule vectors are left).
int InitTuttoSoloff(datiproc *dp, PIV_Input *inp, StatVar *st);
// Releases cost, the message buffer, the images as read, the statistics and
// the schedule vectors. Null records are skipped. Returns 0.
int DeallocaTuttoSoloff(datiproc *dp, PIV_Input *inp, StatVar *st);

// Test hook: the n-th allocation made by the stereo records and readers from
// now on fails (n <= 0 switches the injection off), so that tests can walk
// every failure path. Not for production.
void StereoFailAllocAfter_ForTest(int n);
// Allocations left before the injected failure (0: it has happened or none
// is armed), so that a test walking the failure paths knows when a run no
// longer reaches it.
int StereoFailAllocPending_ForTest();
// True when the allocation about to be made must fail (used by this folder's
// allocation sites only; thread-safe).
bool StereoAllocShouldFail();
