// Records of one 2D PIV run: the parameters and images handed to Process
// (PIV_Input), the working record of one Process call (PIV_WorkState), the
// result (OutputVar) with its per-iteration table (ProcData), and the small
// functions that default, allocate and release them.
//
// Ownership
//   PIV_Input: filled by its caller (DefaultValues, then a configuration file or
//     attribute assignments); the nine schedule vectors belong to whoever filled
//     them and the input images to the caller. Process only reads the record,
//     apart from setting DxRad and DyRad to null at the end of a run.
//   OutputVar: zeroed with InitOutVar, filled by Process (its result matrices are
//     handed over from the working state without copying), emptied with
//     FreeOutVar. Every result matrix is an AmallocArray of Tom_Real indexed from
//     1 with one border row and column on each side.
//   ProcData: thirteen columns of NitTot elements, each a 64-byte-aligned block
//     (handmade_aligned_malloc), released with DeAllocaProcessingData.
//   PIV_WorkState: belongs to one Process call; the deformation and predictor
//     kernels and every step of an iteration read and write it directly.
//
// Names shared with the deformation kernels
//   Several working fields are known to the resampling and extrapolation kernels
//   under a second name (ImgASrc for ImgOrA, uGrid for u, dxPix for UPred, ...).
//   Both names are members of one anonymous union, so there is one storage cell
//   and one definition of the record.
//
// Thread safety: the records carry no lock. One PIV_WorkState serves one run;
// several runs may proceed at once on separate records. SOGLIANOISE and
// SOGLIASTD are process-wide and written by every run set-up (concurrent runs of
// one job write the same values).
#pragma once

#include "foundation/GestErr.h"  // fptrOutLine, the line writers
#include "foundation/TomTypes.h"  // Tom_Real, fptrOut

struct datiproc;       // stereo processing record (camera mapping of raw images)
struct DatiCorr;       // per-thread correlation workspace (piv/PivWorkspace.h)
struct DatiTrovaMax;   // peak record of a workspace (piv/PivWorkspace.h)
struct PIV_WorkState;

// The progress callback fptrOut (foundation/TomTypes.h) is part of this
// interface: Out(value, code, state), see there for the codes.

// Third argument of a Python progress report; Python can create and edit it.
struct DataFromPIV {
  double a;
  int b;
  int (*Out)(double value, int code, void *state);
};

// A field known under two names (the engine's and the deformation kernels'):
// one storage cell. The wrapper generator sees the first name only.
#ifdef SWIG
#define PIV_ALIAS(type, name, alias) type name
#else
#define PIV_ALIAS(type, name, alias) union { type name; type alias; }
#endif

// Run-time slots of the working state.
typedef int (*fptrCorreggiVettori)(PIV_WorkState *w);
typedef int (*fptrValidazione)(PIV_WorkState *w);
// Peak record -> displacement x, y, second-peak x, y, peak ratio.
typedef int (*fptrSpostamenti)(DatiTrovaMax *tm, float *x, float *y, float *x2,
                               float *y2, float *sn);
// Re-correlation of one vector: (w, row, col, mode 0 start / 1 run / -1 end, dc).
typedef int (*fptrCorrHart)(PIV_WorkState *w, int row, int col, int mode, DatiCorr *dc);
// Combination of the two maps of the double correlation into out.
typedef void (*fptrSommaProd)(float **m1, float **m2, float **out, int H, int W);
// Cuts the window pair of grid vector (row, col) into A and B.
typedef int (*fptrExtractMat)(PIV_WorkState *w, DatiCorr *dc, int row, int col,
                              float **A, float **B);

// Parameters of a run from ImgOffH to FlagRad. PIV_Input and PIV_WorkState both
// start with this part, so that the working state is a field-for-field copy of
// the caller's parameters (the same names reach every step and kernel).
struct PIV_InputPar {
  int ImgOffH;          // first source row of the 16-bit images (TipoImg 19690205)
  int ImgOffW;          // first source column in the same case
  Tom_Real RisX;        // pixels per unit of length, horizontally
  Tom_Real RisY;        // pixels per unit of length, vertically
  Tom_Real dt;          // time between the exposures
  int ImgH;             // image rows
  int ImgW;             // image columns
  long FlagLog;         // 1 table on screen, 2 table in the trial log, 4 CSV rows

  // Schedule vectors (owned by whoever filled them) and their lengths.
  int *HCellaVec;
  int *WCellaVec;
  int *HOverlapVec;
  int *WOverlapVec;
  int *MaxDispInCCVec;
  int *FlagCalcVelVec;
  int *FlagWindowingVec;
  int *SemiDimCalcVelVec;
  int *FlagDirectCorrVec;
  int DimHCellaVec;
  int DimWCellaVec;
  int DimHOverlapVec;
  int DimWOverlapVec;
  int DimMaxDispInCCVec;
  int DimFlagCalcVelVec;
  int DimFlagWindowingVec;
  int DimSemiDimCalcVelVec;
  int DimFlagDirectCorrVec;

  int NIterazioni;      // iterations after the numInitIt passes; <0: one vector per pixel
  int FlagBordo;        // 1: windows 2*step-(size mod 2) so neighbours touch
  int IntIniz;          // image scheme of the early iterations
  int FlagInt;          // number of final iterations that use IntFin
  int IntFin;           // image scheme of the final iterations
  int IntCorr;          // sub-pixel estimator 0..2; 3..5 the same without compensation
  int IntVel;           // predictor interpolation scheme
  int FlagValid;        // median-test kind
  int SemiDimValid;     // half-size of the median-test neighbourhood
  int PassoValid;       // stride of that neighbourhood
  Tom_Real SogliaMed;   // median-test threshold factor
  Tom_Real ErroreMed;   // median-test minimum threshold
  int FlagAttivaValSN;  // bits: 1 S/N test, 2 peak-height test, 4 predictor limitation
  Tom_Real SogliaSN;    // S/N threshold
  Tom_Real SogliaFcl;   // peak-height threshold
  int FlagValidNog;     // 1: neighbourhood validation
  Tom_Real SogliaMedia; // threshold of the neighbourhood validation
  Tom_Real SogliaNumVet;// region-size threshold of the neighbourhood validation
  Tom_Real SogliaNoise; // window-noise threshold (mean intensity)
  Tom_Real SogliaStd;   // window-contrast threshold (squared in the working state)
  int FlagCorrHart;     // non-zero: re-correlation of rejected vectors
  int FlagSecMax;       // 1: a rejected vector may take its second peak
  int FlagCorrezioneVel;// outlier replacement kind
  Tom_Real InfoSi;      // factor applied to every Info of the result
  Tom_Real InfoNo;      // offset added to every Info of the result
  int FlagCalcVel;      // velocity-correction kind of the current iteration
  int FlagWindowing;    // weighting-window kind of the current iteration
  int SemiDimCalcVel;   // velocity-correction half-size of the current iteration
  int FlagDirectCorr;   // direct-correlation flag of the current iteration
  int FlagSommaProd;    // 1: the double-correlation maps are added, else multiplied
  int flagAdaptive;     // final iterations with adaptive velocity correction
  Tom_Real MaxC;        // upper indicator bound of the adaptive correction
  Tom_Real MinC;        // lower indicator bound
  int LarMin;           // smallest adaptive half-width
  int LarMax;           // largest adaptive half-width
  int ItAtt;            // current iteration; -1000 on input asks for a fresh run
  int FlagFilt;         // 1 predictor low-pass, 2 field low-pass after validation
  Tom_Real CutOffH;     // filter cut-off in rows (pixels)
  Tom_Real CutOffW;     // filter cut-off in columns
  Tom_Real VelCutH;     // roll-off in rows
  Tom_Real VelCutW;     // roll-off in columns
  int FlagRemNoise;     // image noise removal: 1 every iteration, -k the last k
  Tom_Real PercFc;      // noise-removal parameter
  Tom_Real PercCap;     // noise-removal parameter; >0 noise removal every iteration
  int numInitIt;        // number of schedule entries
  char TagProc[8];      // tag of the process configuration read into the record
  char *NomeFile;       // text put before every CSV progress row; null for none
  long TipoImg;         // 1 ucImg, 2 usImg, 19690205 usImg from (ImgOffH, ImgOffW), else rImg
  int FlagNumThreads;   // >0: OpenMP threads of the run (at most 4 x the processors)
  fptrOut Out;          // progress callback; null selects the console key handler
  fptrOutLine fnVideoOut; // screen writer
  fptrOutLine fnLogOut;   // trial-log writer
  PIV_ALIAS(datiproc *, DatiRad, pDatiProc);  // stereo record straightening raw images
  int FlagRad;          // 1: raw camera images ImgHIn x ImgWIn straightened in the deformation
};

struct PIV_Input : PIV_InputPar {
  PIV_ALIAS(Tom_Real **, DxRad, dxRad);  // work fields of the working state
  PIV_ALIAS(Tom_Real **, DyRad, dyRad);
  PIV_ALIAS(int, ImgHIn, ImgHOri);             // raw image rows when FlagRad is 1
  PIV_ALIAS(int, ImgWIn, ImgWOri);             // raw image columns
  unsigned char **ucImgA;   // 8-bit input images (TipoImg 1)
  unsigned char **ucImgB;
  unsigned short **usImgA;  // 16-bit input images (TipoImg 2, 19690205)
  unsigned short **usImgB;
  Tom_Real **rImgA;         // real input images, one contiguous block each
  Tom_Real **rImgB;
};

// Working record of one Process call. Grids are 1-based (rows + 2) x (cols + 2)
// matrices sized for the final grid; values at [1..NRigGriglia][1..NColGriglia].
struct PIV_WorkState : PIV_InputPar {
  PIV_ALIAS(Tom_Real **, DxRad, dxRad);  // per-pixel offsets into the raw image
  PIV_ALIAS(Tom_Real **, DyRad, dyRad);
  PIV_ALIAS(int, ImgHIn, ImgHOri);             // source image rows
  PIV_ALIAS(int, ImgWIn, ImgWOri);             // source image columns
  PIV_ALIAS(Tom_Real **, ImgDefA, ImgADef);  // images the windows are cut from
  PIV_ALIAS(Tom_Real **, ImgDefB, ImgBDef);
  PIV_ALIAS(Tom_Real **, ImgOrA, ImgASrc);   // input images as reals, unchanged
  PIV_ALIAS(Tom_Real **, ImgOrB, ImgBSrc);
  PIV_ALIAS(int, HCellaGriglia, HCellaAtt);    // window size placing the windows
  PIV_ALIAS(int, WCellaGriglia, WCellaAtt);
  int IndIt;                                      // schedule index of the iteration
  float FillA;                                    // value of pixels outside image A
  float FillB;
  PIV_ALIAS(int, NColGriglia, nVettX);         // grid of the iteration
  PIV_ALIAS(int, NRigGriglia, nVettY);
  PIV_ALIAS(int, NColGrigliaOld, nVettXPrec);  // grid of the previous iteration
  PIV_ALIAS(int, NRigGrigliaOld, nVettYPrec);
  PIV_ALIAS(int, HCellaGrigliaOld, HCellaPrec);
  PIV_ALIAS(int, WCellaGrigliaOld, WCellaPrec);
  int HCellaIt;                                   // window size of the schedule entry
  int WCellaIt;
  PIV_ALIAS(int, PassoH, HOverlapAtt);         // grid steps
  PIV_ALIAS(int, PassoW, WOverlapAtt);
  PIV_ALIAS(int, PassoHOld, HOverlapPrec);
  PIV_ALIAS(int, PassoWOld, WOverlapPrec);
  PIV_ALIAS(int, IntImgIt, IntAtt);            // image scheme in force
  PIV_ALIAS(Tom_Real **, u, uGrid);      // displacement in pixels (columns)
  PIV_ALIAS(Tom_Real **, v, vGrid);      // (rows)
  Tom_Real **uSec;                                // second-peak displacement
  Tom_Real **vSec;
  Tom_Real **FCl;                                 // peak height
  Tom_Real **sn;                                  // highest / second peak
  Tom_Real **LarWin;                              // adaptive half-width per vector
  Tom_Real **Info;                                // validity code per vector
  PIV_ALIAS(Tom_Real **, UPred, dxPix);  // per-pixel predictor, FFT-padded
  PIV_ALIAS(Tom_Real **, VPred, dyPix);
  Tom_Real **ImgNoiseA;                           // work copies of the noise removal
  Tom_Real **ImgNoiseB;
  int NVect;                                      // valid vectors after validation
  int FlagPesoCorr;                               // 1: correlation compensation on
  int NVectNonCalc;                               // vectors not computed by the pass
  Tom_Real FC;                                    // global correlation coefficient
  Tom_Real FcMedia;                               // mean peak height
  PIV_ALIAS(Tom_Real **, CoefA, CoeffA); // interpolation coefficients
  PIV_ALIAS(Tom_Real **, CoefB, CoeffB);
  int FlagDoCo;                                   // 1: weighting or direct correlation on
  fptrCorreggiVettori fnCorreggiVettori;
  fptrValidazione fnValidazione;
  fptrCorrHart fnCorrHart;
  Tom_Real **x;                                   // positions, filled at the end
  Tom_Real **y;
  fptrSpostamenti fnSpostamenti;
  fptrSommaProd fnSommaProd;
  fptrExtractMat fnExtractMat;
  int MaxDispInCC;                                // peak-search limit of the iteration
  int ContErorreDc;                               // windows whose direct correlation failed
  int ContRejNoise;                               // windows of the pass refused by SogliaNoise
  int ContRejStd;                                 // windows of the pass refused by SogliaStd
  int ContRemNoise;                               // noise-removal counters
  int ContCap;
  int FlagTempi;                                  // 1 while the timing table is on
  int FlagEsci;                                   // 1 after a confirmed quit key
  int ItIniz;                                     // ItAtt of a restart, 0 for a fresh run
  int NitTot;                                     // NIterazioni + numInitIt
  int FlagDenso;                                  // 1: one result vector per pixel
};

// Per-iteration statistics, thirteen columns of NitTot rows. Row r belongs to
// the iteration with ItAtt = r + 1 - numInitIt.
// The two flag columns hold each other's namesake: FlagWindowing receives the
// iteration's FlagDirectCorr and FlagDirectCorr its FlagWindowing. Stored
// tables and the Python holder read them in this order, so it stays.
struct ProcData {
  int NitTot;
  int *It;
  int *WCella;
  int *HCella;
  int *W;
  int *H;
  int *NVect;
  int *ContErorreDc;
  int *ContRemNoise;
  int *ContCap;
  int *FlagWindowing;
  int *FlagDirectCorr;
  float *Fc;
  float *FcMedia;
};

// The window thresholds at work in the last pass of a run: a window pair is
// refused when either window's mean intensity is below SogliaNoise, or its
// contrast (mean square intensity, or weighted variance with weighting or
// direct correlation) below SogliaStd^4. Both thresholds are in the images'
// own grey-level counts, so images scaled to [0, 1] fail both with the
// defaults. A window failing both tests counts in both.
struct PivWindowRejections {
  int windows;           // windows of the pass
  int noise;             // refused by SogliaNoise
  int contrast;          // refused by SogliaStd
  Tom_Real SogliaNoise;  // the run's thresholds, as given
  Tom_Real SogliaStd;
};

// Result of one Process call; matrices 1-based, NRigVet+2 x NColVet+2 at least.
struct OutputVar {
  Tom_Real **u;      // displacement per time, physical units
  Tom_Real **v;
  Tom_Real **sn;     // peak ratio (adaptive half-widths when flagAdaptive > 0)
  Tom_Real **FCl;    // peak height
  Tom_Real **Info;   // validity code, mapped by InfoSi, InfoNo
  Tom_Real **x;      // positions, physical units
  Tom_Real **y;
  Tom_Real **w;      // third component (stereo reconstruction only)
  Tom_Real **z;      // plane coordinate (stereo reconstruction only)
  int NColVet;
  int NRigVet;
  int NVect;         // valid vectors of the last iteration
  int HCella;        // window size of the last iteration
  int WCella;
  double tTot;       // seconds: total, deformation, set-up, validation,
  double tDistorte;  // correlation passes, predictor extrapolation,
  double tInit;      // noise removal
  double tValid;
  double tProc;
  double tExtrVel;
  double tRemNoise;
  Tom_Real FC;       // global correlation coefficient of the last iteration
  ProcData DatiIt;   // per-iteration table
  // Window-threshold counts of the run's last pass, kept on failure too, so
  // that a run with too few vectors can say why (Err_PivProcessCause).
  PivWindowRejections Rejected;
};

// Process-wide window thresholds of the correlation, written by every run
// set-up: SOGLIANOISE = SogliaNoise, SOGLIASTD = SogliaStd^4.
extern float SOGLIANOISE;
extern float SOGLIASTD;

// Core defaults (those of the configuration readers). The nine schedule-vector
// pointers are set to null, NOT released: a caller that owns vectors must free
// them first or it leaks them. Lengths, sizes, resolution and images are left
// as they were. Returns 0.
int DefaultValues(PIV_Input *in);

// Zeroes every field (null matrices, counts, times, FC, empty DatiIt). Use on a
// fresh record only: matrices held are forgotten. Returns 0.
int InitOutVar(OutputVar *out);
// Releases each non-null matrix (x, y, u, v, sn, FCl, Info, z, w) and nulls it.
int FreeOutVarVect(OutputVar *out);
// FreeOutVarVect, DeAllocaProcessingData(DatiIt), InitOutVar. Safe to repeat.
int FreeOutVar(OutputVar *out);

// Zeroes the table (forgets columns). Returns 0.
int InitProcessingData(ProcData *d);
// NitTot = n and thirteen fresh columns; -1 with every column released (and
// NitTot 0) when memory is short, else 0.
int AllocProcessingData(ProcData *d, int n);
// Grows every column by n rows keeping the existing ones; a null column is
// allocated. On failure every column is released, NitTot is 0 and -1 returned.
int ReAllocProcessingData(ProcData *d, int n);
// Releases every non-null column and nulls it (NitTot unchanged); -1 for null.
int DeAllocaProcessingData(ProcData *d);

// Test hook: the n-th allocation made by the PIV records, workspaces and
// correlation pass from now on fails (n <= 0 switches the injection off), so
// that tests can walk every failure path. Not for production.
void PivFailAllocAfter_ForTest(int n);
// True when the allocation about to be made must fail (used by this folder's
// allocation sites only; thread-safe).
bool PivAllocShouldFail();
