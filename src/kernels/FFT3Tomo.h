// FFT cross-correlation of interrogation windows on caller-held plans, the
// padded buffers the transforms run in, the window normalisations, and the one
// lock that serialises FFTW planning in the whole module.
//
// Padded FFT matrix (fftw_alloc2D(nx, ny))
//   ny rows of 2*(nx/2)+2 Tom_Real each, contiguous behind a table of ny row
//   pointers in one block (release with handmade_aligned_free). Row y holds the
//   nx samples of that row in elements 0..nx-1; after a forward r2c transform in
//   place it holds nx/2+1 complex values. The block start is 64-byte aligned,
//   the data follows the table at once (8-byte aligned only; 64-byte aligned
//   when ny is a multiple of 8). The 3-D form (fftw3_alloc) is nz planes of ny
//   such rows. Content is unset: callers fill or zero it.
//
// Plan sets and modes
//   A kernel does not own its plans: the caller keeps the fftwf_plan handles
//   (NULL while absent) and passes their addresses. mode 0 creates the plans
//   for the given buffers (and transforms a fixed operand once), mode 1 runs
//   one correlation on the same buffers, mode -1 destroys every non-NULL handle
//   and sets it to NULL. Results: 0; -1 when a plan cannot be made (every
//   handle of the set is then destroyed and NULL) or the mode is unknown.
//   A run (mode 1) on a set whose handles are missing does nothing and
//   returns -1. All plans are in place, FFTW_ESTIMATE.
//   After a run the map holds C[y][x] = sum_p,q A0[(p+y)%ny][(q+x)%nx]*B0[p][q]
//   (A0, B0 the windows before the run): zero shift at [0][0], an index above
//   n/2 is the negative shift index-n. If A0 is B0 moved by (dy, dx) the peak
//   sits at [dy mod ny][dx mod nx]. The PIV pass therefore passes the second
//   frame's window as A. Each run overwrites the transformed operands: refill
//   the windows before every run.
//
// FFT planning lock
//   FFTW's planner (plan creation and destruction) is not re-entrant; execution
//   of distinct plans is. Every FFTW planner call of the module, in every
//   kernel (correlation, Fourier-patch resampling, FFT interpolation, filters)
//   and in the PIV workers, goes through VelixFftPlanLock (RAII) or
//   FftPlanLock()/FftPlanUnlock(). Do not use "#pragma omp critical" for FFT
//   planning: it would not exclude the other planners. The lock is recursive,
//   so a caller may hold it around a larger section (allocating its workspace
//   and creating its sets) while the kernels below take it again for their own
//   planning. Never execute plans while holding it.
//
// Thread safety: the kernels keep no state. Each thread needs its own plan set
// and its own buffers; a fixed operand shared by several sets is only read.
#pragma once

#include <fftw3.h>

#include "foundation/TomTypes.h"

// ------------------------------------------------------------ planning lock

// Takes / releases the process-wide FFT planning lock (recursive mutex).
void FftPlanLock();
void FftPlanUnlock();

// Scope guard of the planning lock.
class VelixFftPlanLock {
public:
    VelixFftPlanLock() { FftPlanLock(); }
    ~VelixFftPlanLock() { FftPlanUnlock(); }
    VelixFftPlanLock(const VelixFftPlanLock &) = delete;
    VelixFftPlanLock &operator=(const VelixFftPlanLock &) = delete;
};

// Destroys *plan under the lock when it is not NULL and sets it to NULL.
void VelixFftDestroyPlan(fftwf_plan *plan);

// ------------------------------------------------------------ buffers

// AmallocArray-shaped block of nDims (1..6) dimensions, d0 outermost, further
// dimensions as int arguments, with the data right after the last pointer
// table (no padding). Every element gets a copy of the elemSize bytes at
// initValue when it is not NULL, else the data is unset. NULL when nDims is
// outside 1..6, elemSize < 1, a dimension is negative, the size does not fit
// in memory arithmetic, or memory runs out. Release with handmade_aligned_free.
void *amallocFFTTomo(int elemSize, const void *initValue, int nDims, int d0, ...);

// Padded FFT matrix of ny rows for rows of nx samples (see above); NULL when
// memory runs out or a size is negative.
Tom_Real **fftw_alloc2D(int nx, int ny);
// Clears all ny*(2*(nx/2)+2) elements.
void fftw_zeroMem2D(int nx, int ny, Tom_Real **m);
// nz planes of ny padded rows of nx samples.
Tom_Real ***fftw3_alloc(int nz, int ny, int nx);
// Clears all nz*ny*(2*(nx/2)+2) elements.
void fftw3_zeroMem(int nz, int ny, int nx, Tom_Real ***m);

// ------------------------------------------------------------ correlation
// The three plan handles of one correlation set, kept by the caller of the
// kernels below (NULL while absent) and passed to them by address.
struct CorrPlanSet {
    fftwf_plan p1;
    fftwf_plan p2;
    fftwf_plan p3;
};

// 2-D: ny rows (FFTW's first dimension), nx samples per row. 3-D: nz planes.

// Handles: forward A, forward B, inverse (bound to A, B, B).
// Run: B = circular cross-correlation; A = its own spectrum.
int Cross_CorrConPlan(Tom_Real **A, Tom_Real **B, int ny, int nx,
                      fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode);

// Run of a set made by Cross_CorrConPlan (mode 0) on other arrays A, B of the
// same shape whose fftwf_alignment_of equals that of the arrays the set was
// made on (new-array execution: several threads may run one set at once,
// each on its own arrays). Same results as a run of a set made on A, B.
// 0; -1 when a handle is null.
int Cross_CorrConPlanOn(Tom_Real **A, Tom_Real **B, int ny, int nx, fftwf_plan pA, fftwf_plan pB,
                        fftwf_plan pInv);

// Fixed operand B, transformed once at create and never again: do not refill
// it while the set lives. Handles: forward A, forward B, inverse (A, B, A).
// Run: A = circular cross-correlation of A with the fixed B.
int Cross_CorrConPlanUnaFissa(Tom_Real **A, Tom_Real **B, int ny, int nx,
                              fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode);

// Locally normalised correlation. A: one frame's mean-free window; B: the
// other's mean-free window times the weighting; C: squares of A; D: the
// weighting, filled before the create, transformed once there and then only
// read (it may be shared by several sets). Handles: forward A, forward B,
// inverse B, forward C, forward D, inverse C (A, B, B, C, D, C).
// Run: C = corr(C, D); B = corr(A, B) / sqrt(C) where C > 0, 0 elsewhere
// (the local energy vanishes or rounds negative there; 0 keeps the map finite).
int Cross_DoppiaCorrConPlan(Tom_Real **A, Tom_Real **B, Tom_Real **C, Tom_Real **D,
                            int ny, int nx,
                            fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInvB,
                            fftwf_plan *pC, fftwf_plan *pD, fftwf_plan *pInvC, int mode);

// Vectors of 2*(n/2)+2 Tom_Real. Handles: forward a, forward b, inverse (a, b, b).
// Run: b = circular cross-correlation.
int Cross_CorrConPlan1D(Tom_Real *a, Tom_Real *b, int n,
                        fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode);

// Fixed b, transformed once at create. Handles: forward a, inverse (a, a).
// Run: a = circular cross-correlation of a with the fixed b.
int Cross_CorrConPlan1DPreeCalcIn2(Tom_Real *a, Tom_Real *b, int n,
                                   fftwf_plan *pA, fftwf_plan *pInv, int mode);

// 3-D arrays from fftw3_alloc. Handles: forward A, forward B, inverse (A, B, B).
// Run: B = circular cross-correlation.
int Cross_CorrConPlan3D(Tom_Real ***A, Tom_Real ***B, int nz, int ny, int nx,
                        fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode);

// 3-D locally normalised correlation, D fixed (transformed at create).
// Handles: forward A, forward B, inverse B, forward D, forward C, inverse C
// (A, B, B, D, C, C). Run: C = corr(C, D) (the energy of C seen by the
// weighting D at each shift, as in the 2-D form); B = corr(A, B)/sqrt(C) where
// C > 0, else 0.
int Cross_CorrConPlan3D_Filt(Tom_Real ***A, Tom_Real ***B, Tom_Real ***C, Tom_Real ***D,
                             int nz, int ny, int nx,
                             fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInvB,
                             fftwf_plan *pD, fftwf_plan *pC, fftwf_plan *pInvC, int mode);

// ------------------------------------------------------------ normalisation
// Sums in double precision over all rows and the first nx elements of each.

// Normalises two windows together: both lose their mean and get the factor
// (VA*VB)^(-1/4) (V = sum of squared deviations), so their zero-shift
// correlation is the correlation coefficient and the map lies in -1..1.
// Returns -10, both windows untouched, when minMeanSquare > |mean square| or
// minMean > mean of either window (tested A, B; mean square first), or when a
// window's variance is not positive (constant, empty or not finite).
int NormalizzaFFT(Tom_Real **A, Tom_Real **B, int ny, int nx,
                  float minMeanSquare, float minMean);

// One window to zero mean and unit energy. 0; -10 with the window untouched
// when its variance is not positive (constant or not finite).
int normalizzSingleVectForFFT(Tom_Real *v, int n);
int normalizzSingleMatForFFT(Tom_Real **m, int ny, int nx);
// Writes the normalised src into dst (same shape); src is not changed.
int normalizzSingleMatForFFTOutOfPlace(Tom_Real **src, Tom_Real **dst, int ny, int nx);
int dNormalizzSingleMatForFFT(double **m, int ny, int nx);
