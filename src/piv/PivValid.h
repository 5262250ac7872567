// Vector validation of one correlation pass: the signal-to-noise and
// peak-height tests, the median test (threshold from the local standard
// deviation) and the normalised median test (Westerweel & Scarano 2005,
// "Universal outlier detection for PIV data", Exp. Fluids 39), swept over the
// grid up to four times with the outlier replacement after every sweep; and the
// selection of the validation, replacement and re-correlation slots of a
// working state.
//
// Grids: every matrix of the working state is indexed [row][col] with the
// vectors at rows 1..NRigGriglia, columns 1..NColGriglia. A vector is valid
// when |Info| > 0.001 (codes 1, 1/3 second peak taken, 2/3 re-correlated) and
// invalid when |Info| <= 0.001.
//
// Neighbourhood of the median tests at (i, j): d = SemiDimValid * PassoValid;
// rows max(1, i-d) .. min(rows, i+d) and, in each, columns max(1, j-d) ..
// min(cols, j+d), both in steps of PassoValid. Every sampled cell counts
// whatever its Info, so vectors the pass could not compute (zeros) and vectors
// rejected earlier take part: in the first pass such zeros pull the medians
// towards 0. A PassoValid below 1 is taken as 1, a negative SemiDimValid as 0.
// The sample buffers are sized from the clamped neighbourhood, so any
// SemiDimValid is safe.
//
// Determinism: a median sweep works in place in the reference order (rows,
// then columns ascending; a test sees the replacements made earlier in the
// sweep). The sweep runs on the calling thread, so its result does not depend
// on the OpenMP thread count.
//
// Thread safety: every function works on the given working state only; one
// working state must not be validated from two threads at once.
#pragma once

#include "piv/Piv.h"

// Default content of fnValidazione: InitValidFlag(1, 0); NVectNonCalc and
// NVect; S/N test (bit 1 of FlagAttivaValSN, skipped when the iteration's
// FlagDirectCorr is non-zero); peak-height test (bit 2); then with FlagValid
// non-zero up to four median sweeps, each followed by fnCorreggiVettori,
// stopping after a sweep that rejected nothing, or rejected under 2 % of NVect,
// or left NVect at 0; with FlagValid 0 the replacement runs only when some
// vector is invalid.
// Returns 0; -1 when the re-correlation workspace or the sample buffer cannot
// be made; otherwise the non-zero result of fnCorreggiVettori (-5: no valid
// vector left), unchanged.
int ValidazioneMedSN(PIV_WorkState *w);

// S/N and peak-height tests over the grid: a valid vector with sn < SogliaSN
// (FCl < SogliaFcl) gets Info 0 and NVect drops by one; equality stays valid.
// Return 0.
int ValidazioneSN(PIV_WorkState *w);
int ValidazioneMaxCor(PIV_WorkState *w);

// One median sweep (ValMediana for FlagValid 1, else ValMedianaScaWes) over the
// valid vectors. A vector that fails but whose second peak passes takes it
// (FlagSecMax 1: u, v = uSec, vSec, Info 1/3; otherwise Info 0); one whose
// second peak fails too gets Info 0 and, with FlagCorrHart non-zero and the
// slot fnCorrHart set, is re-correlated: when the new vector passes the test
// Info becomes 2/3, otherwise u and v are put back (sn and FCl keep the
// re-correlation's values). Every rejected vector lowers NVect by one.
// Returns the number of rejected vectors (>= 0), or -1 when the re-correlation
// workspace (fnCorrHart mode 0) or the sample buffer cannot be made.
int ValidazioneMed(PIV_WorkState *w);

// Tests of the vector at the 1-based grid position (row, col); read only.
// 0 valid; -4 the vector fails but its second peak passes; -2 both fail;
// -1 when the sample buffer cannot be allocated (SemiDimValid above 5 only).
// ValMediana: medians mu, mv and sample standard deviations su, sv of the
//   neighbourhood; thresholds max(SogliaMed * s, ErroreMed) per component
//   (ErroreMed when the deviation is undefined); valid when both residuals are
//   within them.
// ValMedianaScaWes: residual scales ru, rv = medians of |u_k - mu|, |v_k - mv|;
//   r^2 = ((mu - u)/(ru + ErroreMed))^2 + ((mv - v)/(rv + ErroreMed))^2; valid
//   when r^2 <= SogliaMed^2. A component with zero residual over a zero scale
//   (uniform neighbourhood, ErroreMed 0) counts 0, not 0/0.
int ValMediana(PIV_WorkState *w, int row, int col);
int ValMedianaScaWes(PIV_WorkState *w, int row, int col);

// Info of every grid vector = value.
void InitValid(PIV_WorkState *w, float value);
// Every Info farther than 0.001 from no becomes yes, every other no.
void InitValidFlag(PIV_WorkState *w, float yes, float no);
// row, col 0-based (the pass's loop indices): u, v, uSec, vSec, FCl, sn and
// Info at [row+1][col+1] become 0. Called from the pass's threads, each on its
// own vector.
void SetWrongVector(PIV_WorkState *w, int row, int col);

// Sum of m[1..rows][1..cols] in float over rows*cols (0 for an empty grid).
float Evaluate_Avg1(float **m, int rows, int cols);
// Mean (and extremes, both starting from the first element) of rows*cols
// consecutive floats from m[0][0] (0 for an empty block).
float Evaluate_Avg(float **m, int rows, int cols);
float Evaluate_Avg_Max_Min(float **m, int rows, int cols, float *max, float *min);

// ------------------------------------------------------------ slot selection
//
// Tables of the run-time variants; the selectors look codes up here, and
// PivSetValidationSlots / PivSetCorrHartSlot are the one place that fills the
// slots of a working state.

struct PivValidazioneKind {
  int code;               // 0 median/S-N tests, 1 neighbourhood validation
  fptrValidazione fn;
  const char *name;
};
struct PivCorreggiKind {
  int code;               // FlagCorrezioneVel; the last entry takes every other value
  fptrCorreggiVettori fn;
  const char *name;
};
struct PivCorrHartKind {
  int code;               // FlagDoCo: 0 classic, 1 double correlation
  fptrCorrHart fn;
  const char *name;
};

extern const PivValidazioneKind kPivValidazioneKinds[2];
extern const PivCorreggiKind kPivCorreggiKinds[3];
extern const PivCorrHartKind kPivCorrHartKinds[2];

// ValidazioneNog when FlagValid is 0, FlagAttivaValSN is 0 and FlagValidNog is
// 1, otherwise ValidazioneMedSN.
fptrValidazione PivSelectValidazione(int FlagValid, int FlagAttivaValSN, int FlagValidNog);
// CorreggiVettori0 for 0, CorreggiVettori1 for 1, CorreggiVettori2 otherwise.
fptrCorreggiVettori PivSelectCorreggiVettori(int FlagCorrezioneVel);
// CorrHart_DoCo when FlagDoCo is 1, CorrHart_Cla otherwise.
fptrCorrHart PivSelectCorrHart(int FlagDoCo);

// Run set-up (once per Process call, after the parameters are copied): fills
// fnValidazione and fnCorreggiVettori from FlagValid, FlagAttivaValSN,
// FlagValidNog and FlagCorrezioneVel of w.
void PivSetValidationSlots(PIV_WorkState *w);
// Per iteration, after FlagDoCo is set: fills fnCorrHart.
void PivSetCorrHartSlot(PIV_WorkState *w);
