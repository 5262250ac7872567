// The iterative PIV engine for one image pair: Process and the pieces it is
// made of (run set-up and release, restart from a given field, hand-over of
// the result, window schedule, first pass and later iterations).
//
// A run: AllocaAndInit builds a private PIV_WorkState from the caller's
// PIV_Input; the first correlation pass (or a restart field) gives the first
// field; every later iteration extrapolates the field to the pixels, deforms
// both images symmetrically along it (or shifts the windows for image kinds 3
// and 4), correlates, adds the predictor back, validates and replaces, and
// records its ProcData row; the progress callback runs after each pass and a
// non-zero result stops the run. CopiaDati hands the final field over to the
// OutputVar in physical units without copying.
//
// Units: velocities leave as displacement * 1e6 / (100 * dt * RisX) (RisY in
// y); positions are pixels / RisX (RisY).
//
// Diagnosis: out->Rejected keeps how many windows of the last pass the window
// thresholds (SogliaNoise, SogliaStd) refused, on success and failure alike,
// so that a run ending with too few vectors can name that cause
// (Err_PivProcessCause); it is zero when the run stops before its first pass.
//
// Ownership: the working state belongs to one Process call and is released
// exactly once on every path; on success the result matrices (x, y, u, v, sn,
// FCl, Info) belong to the OutputVar (FreeOutVar), on failure the OutputVar
// holds no matrix but keeps the ProcData rows written so far. The caller's
// PIV_Input is only read, except that DxRad and DyRad are set to null when the
// run ends. Real input images (rImgA, rImgB) are read in place, not copied:
// they must stay allocated and unchanged until Process returns. The
// image-sized working blocks a run releases (deformed images, coefficients,
// predictor, noise copies) are kept for the next run of the same size, up to
// a bound (ProcPiv_init.cpp), instead of going back to the system.
//
// Threads: Process runs in the caller's thread; the correlation pass, the
// velocity correction, the deformation and the validation open their own
// OpenMP regions. Every vector is computed by one thread with the same code,
// so a run gives the same field whatever the thread count. Several Process
// calls may run at once on separate records.
#pragma once

#include "piv/Piv.h"

// Result codes of Process beyond those of its steps. Their texts come from
// Err_PivProcess (piv/PivCheck.h).
enum PivProcessCode {
  kPivErrMemory = -1,
  kPivErrFewVectors = -5,      // under 1 % valid vectors after a pass
  kPivErrLowSignal = -6,       // the same with over 75 % not computed
  kPivErrRestart = -7,         // restart field missing or larger than the final grid
  kPivErrImgScheme = -10,      // IntIniz / IntFin not an image scheme
  kPivErrVelScheme = -11,      // IntVel not a velocity scheme
  kPivErrGrowingWindows = -12, // a window larger than the one before it
  kPivErrRadScheme = -13,      // FlagRad 1 with a non-deforming image scheme
  kPivErrImages = -15,         // input images of the kind TipoImg names are missing
  kPivErrSchedule = -50,       // empty or unusable window schedule (also the
                               // correlation workspace refusing its settings)
  kPivErrScale = -51,          // RisX, RisY or dt zero or not finite
  kPivErrDense = -52,          // one vector per pixel without a deforming scheme
  kPivErrIntCorr = -53,        // IntCorr not in 0..5
  kPivErrFlagValid = -54,      // FlagValid not in 0..2
  kPivErrValidKernel = -55,    // SemiDimValid not in 0..5 or PassoValid < 1
  kPivErrCorrHart = -56,       // FlagCorrHart leaves a re-correlation sub-window
                               // below 4 px in some pass
  kPivErrPasses = -57,         // more passes than kPivMaxPasses
  kPivErrStop = -1000          // the progress callback asked to stop
};

// Largest number of passes of one run: |NIterazioni| + numInitIt, plus |ItAtt|
// on a restart. A run beyond it (or with NIterazioni = INT_MIN, whose
// magnitude is no int) is refused with kPivErrPasses before anything is
// allocated: the per-pass tables would not fit in memory long before the run
// could end.
constexpr long long kPivMaxPasses = 10000;

// Largest OpenMP team a run asks for: FlagNumThreads above
// kPivThreadsPerProcessor x the processor count is clamped to it (a huge
// team exhausts the runtime's thread stacks).
constexpr int kPivThreadsPerProcessor = 4;

// One image pair. 0 on success (also after a confirmed quit key), else a
// negative code: those of PivProcessCode, or one passed up from a step. inp
// and out must not be null (-1 otherwise). A fresh run (ItAtt -1000) needs
// nothing in out; a restart (any other ItAtt) takes its first field from out
// (x, y, u, v in physical units, NColVet x NRigVet) and releases those
// matrices.
int Process(PIV_Input *inp, OutputVar *out);

// Run set-up. *pw receives the working state (null on failure). Returns 0, or
// -1, -10 .. -13, -15, -50 .. -52; on failure nothing stays allocated.
// Grids are sized for the largest grid of the schedule.
int AllocaAndInit(PIV_WorkState **pw, PIV_Input *inp);

// Release. DeAllocaMem frees everything that is not handed over to the
// OutputVar (the pair of displacement fields not handed over included) and the
// record; DeAllocaTutto frees the hand-over matrices first, then calls
// DeAllocaMem. Null matrices are skipped. Both return -1 (the set-up passes
// that on when it gives up).
int DeAllocaMem(PIV_WorkState *w);
int DeAllocaTutto(PIV_WorkState *w);

// Restart field: positions and steps come from the last schedule entry,
// velocities are converted back to pixels with dt, RisX and RisY. 0, or -7
// when out holds no field or a field larger than the final grid. The field's
// seven matrices (x, y, u, v, sn, FCl, Info) of out are released and nulled in
// every case.
int InserisciDati(PIV_WorkState *w, OutputVar *out);

// Hand-over of the result to out in physical units. Returns 0.
int CopiaDati(PIV_WorkState *w, OutputVar *out);

// Schedule of a pass: flag 0 sets up the first pass, 1 advances to the next
// iteration (ItAtt and IndIt + 1, new window, step, grid and per-iteration
// settings; switches to IntFin and rebuilds the coefficients when due).
// 0, or -1 when the coefficients cannot be rebuilt.
int Refine2(PIV_WorkState *w, int flag);

// The first pass (no predictor, no deformation) and one later iteration.
// 0 or a negative code; they never release the working state.
int PrimoCicloProcess(PIV_WorkState *w, OutputVar *out);
int CicloProcess(PIV_WorkState *w, OutputVar *out);

// Rebuilds CoefA, CoefB for an image scheme that reads coefficients (10,
// 52..70); other schemes: nothing. 0, or -1 when they are missing or fail.
int PivRebuildCoefficients(PIV_WorkState *w, int scheme);

// Pearson correlation coefficient of two rows x cols images (sums in double).
// NaN for a constant image.
float FattCorr(Tom_Real **A, Tom_Real **B, int rows, int cols);

// Grid size of a window placing h x w with steps sh, sw on an imgH x imgW
// image: (img - cell) / step + 1 along each axis (integer division).
void PivGridSize(int imgH, int imgW, int h, int w, int sh, int sw, int *rows, int *cols);
