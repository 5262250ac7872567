// Per-thread correlation workspace (DatiCorr): the window buffers of one window
// size, the weighting window, the per-lag compensation matrix, the peak record
// the peak search works on, the column sums of the direct correlation, an
// accumulator for the re-evaluation of single vectors and two FFT plan sets.
//
// Ownership and lifecycle
//   One workspace per thread, for one correlation pass or one re-evaluation
//   run. The owner zero-initialises the record, calls InitDatiCorr, creates its
//   plan sets (Piani1, Piani2) itself, destroys them before DeallocDatiCorr and
//   always calls DeallocDatiCorr, also after a failed InitDatiCorr: the pointers
//   of everything not obtained are null, so exactly what exists is released.
//
// Thread safety
//   A workspace is confined to its thread. InitDatiCorr creates and destroys
//   temporary FFT plans (numeric compensation) and takes the FFT planning lock
//   for that itself, so several threads may build workspaces at once; owners
//   hold the same (recursive) lock around the creation and destruction of
//   their plan sets.
//
// Geometry
//   The compensation matrix and the correlation map are circular: cell (r, c)
//   stands for lag r (r < H/2) or r - H, and likewise for columns.
//   Windows smaller than 4 x 4, a zero MaxDispInCC and weighting windows that
//   vanish at their centre are refused (InitDatiCorr -2): they would make the
//   peak search leave the map or the compensation and profiles divide by zero.
#pragma once

#include <fftw3.h>

#include "piv/Piv.h"

// Peak record of a workspace; Corr is the workspace's MatA.
struct DatiTrovaMax {
  int W;               // map width (columns)
  int H;               // map height (rows)
  float **Corr;        // circular correlation map, H x W
  float SN;            // highest / second peak
  int RigMax, ColMax;  // highest peak
  int RigMax2, ColMax2;// second peak
  float Max, Max2;     // their heights
  int LimX;            // search half-width in columns, 1..W/2
  int LimY;            // search half-width in rows, 1..H/2
  int MaxDispInCC;     // the iteration's search limit setting
  float **PesoCorr;    // compensation matrix H x W (AmallocArray)
};

struct DatiCorr {
  int WCella;          // window width W
  int HCella;          // window height H
  int OffH;            // offsets added to every window origin (re-evaluation)
  int OffW;
  float MediaPesi;     // mean of Pesi
  float **MatA;        // window A; after a window step the correlation map
  float **MatB;        // window B
  float **MatA2;       // squares of the mean-free window A (double correlation)
  float **MatB2;       // squares of the mean-free window B
  float **MatAW;       // weighted normalised A; forward map after the double corr.
  float **MatBW;       // weighted normalised B; backward map
  float **Pesi;        // weighting window H x W (AmallocArray)
  float **PesiFFT;     // copy of Pesi; its spectrum once the first double set exists
  float **MatAcc;      // accumulator of OpDatiCorr
  float *SommeCol[26]; // column-sum arrays of W floats, all in one block that
                       // starts at SommeCol[0] (26 * W floats)
  float *ProfY;        // vertical profile of the weighting window (H)
  float *ProfX;        // horizontal profile (W)
  float SommaProfY;
  float SommaProfX;
  int FlagWindowing;   // weighting-window kind of the iteration
  int FlagPesoCorr;    // compensation switch
  DatiTrovaMax *TrovaMax;
  // Plan sets, handles in the argument order of the correlation kernels: the
  // single correlation uses Piani1[0..2] (forward A, forward B, inverse); the
  // double correlation Piani1[0..5] and Piani2[0..5].
  fftwf_plan Piani1[6];
  fftwf_plan Piani2[6];
  int UltCol, UltFine, UltRiga, UltOrig, InizioRing;  // direct-correlation sums
  int NErrDC;          // windows whose direct correlation found no peak at lag 0
  int NRejNoise;       // window pairs refused by SogliaNoise (PivCountRefusal)
  int NRejStd;         // window pairs refused by SogliaStd
  int NAcc;            // maps held by MatAcc
};

// Counts a window pair that the window thresholds refused in dc's pass (dc
// null: nothing is counted): noise when a window's mean intensity is below
// SogliaNoise, contrast when its contrast measure is below SogliaStd^4; a pair
// failing both counts in both. Each window of a pass is tested by one thread,
// and the pass adds the workspaces' counts together, so the totals do not
// depend on the team.
inline void PivCountRefusal(DatiCorr *dc, bool noise, bool contrast) {
  if (!dc) return;
  if (noise) ++dc->NRejNoise;
  if (contrast) ++dc->NRejStd;
}

// Builds dc for H x W windows from the iteration's FlagWindowing, FlagPesoCorr
// and MaxDispInCC of w. dc must be zeroed (or released) before. Returns 0; -1
// when memory or an FFT plan is short or the weighting kind is unknown; -2 for
// windows under 4 px, MaxDispInCC 0 or a weighting window that is zero at its
// centre. Plan handles are left null.
int InitDatiCorr(PIV_WorkState *w, DatiCorr *dc, int H, int W);

// Creates (mode 0) or destroys (mode -1) the plan sets of dc for its window
// size: the double correlation (doubleCorr 1) Piani1[0..5] and Piani2[0..5],
// the single correlation Piani1[0..2]. The second double set takes MatB2 as
// its fixed operand, so the spectrum of the weighting window in PesiFFT is
// made once. The caller holds the FFT planning lock. 0; -1 when a plan cannot
// be made (what was made is destroyed again, the handles may be stale: clear
// them before DeallocDatiCorr).
int DatiCorrPlans(DatiCorr *dc, int doubleCorr, int mode);

// Releases every buffer, the compensation matrix and the peak record, nulls
// them; plan handles are not touched (destroy them first). Returns -1.
int DeallocDatiCorr(DatiCorr *dc);

// m (rows x cols) = vertical x horizontal profile of WinLoc kind; kind <= 0
// gives ones. 0, or the WinLoc code (-1 memory, -2 unknown kind).
int SetWindowing(float **m, int rows, int cols, int kind);

// Stores W, H; LimX = max(2, c) (c > 0) or max(2, (-W)/c) (c < 0), likewise
// LimY, then clamped to W/2 and H/2 (at least 1) so the search stays in the map.
// c = 0 is treated as "half the window".
void InitializeTrovaMax(DatiTrovaMax *t, int W, int H);

// (Re)builds PesoCorr: ones (FlagPesoCorr 0), the top-hat overlap inverse
// (FlagWindowing <= 0) or numerically from the weighting window. Lags at which
// the weighted overlap vanishes get 0. 0, or -1 when memory or a plan is short.
// Takes the FFT planning lock for its temporary plans.
int InitializeWinDatiCorr(DatiCorr *dc);

// Accumulator: 0 MatAcc = MatA; 1 MatAcc += MatA; 2 MatAcc *= MatA; -1 MatA =
// arithmetic mean of all maps; -2 MatA = geometric mean (0 where the product
// is not positive); any other op does nothing.
void OpDatiCorr(DatiCorr *dc, int op);
