// Process parameter checks and the texts of the process error codes.
// Stateless: safe on any thread; each call writes only its own buffer.
#pragma once

struct PIV_Input;
struct OutputVar;

// The one test of an image interpolation scheme (ImageInterpScheme): 0 none,
// 1, 2, 5, 6, 7 and 10 resampling kernels, 3 and 4 integer window shift,
// 22..40 Fourier patch, 41..50 sinc, 52..70 B-spline of degree code - 50.
// Shared by the parameter checks and the run set-up, so that a parameter set
// that passes the checks is never refused by Process for its image scheme.
bool ImageInterpSchemeValid(int code);

// 0 when every parameter check passes, else the code of the first failing
// check. Changes nothing. Order and codes:
//   -23  a step vector empty, or its first element <= 0 (read by the grid test)
//   -38  a window vector empty
//   -27  fewer than two vectors along an axis (first windows and steps;
//        with FlagBordo the windows are twice the first steps)
//   -28  IntIniz or IntFin not a valid image scheme (ImageInterpSchemeValid)
//   -16  IntVel not in 1..5 or 52..70
//   -17  IntCorr not in 0..5
//   -19  FlagCalcVel -1, or FlagCalcVelVec empty or holding a kind that the
//        weighting profiles do not know (0..10, 21..23, 100..200)
//   -20  FlagValid not in 0..2;   -36 FlagValidNog not in 0..1
//   -37  FlagSecMax not in 0..1;  -21 FlagSommaProd not in 0..1
//   -23  last step <= 0
//   -24  FlagCorrezioneVel not in 0..2
//   -25  FlagFilt set and a cut-off not below the image size (NaN fails)
//   -29  S/N test on (FlagAttivaValSN bit value 1) and SogliaSN <= 1
//   -34  SogliaFcl outside [0, 1]
//   -30, -31, -32, -33  an element of WCellaVec, HCellaVec, WOverlapVec,
//        HOverlapVec smaller than its last element
//   -35  SemiDimValid not in 0..5 (the median buffers hold 11 x 11 samples)
//        or PassoValid < 1
//   -38  a window element below 4 pixels
//   -39  MaxDispInCCVec empty, an element 0, or a peak-search half-width
//        beyond half the window of some schedule entry
//   -18  FlagWindowingVec empty or holding an unknown positive kind
//   -40  SemiDimCalcVelVec empty or holding a negative half-size
//   -22  FlagDirectCorrVec empty
//   -41  a real parameter is not a number
//   -42  FlagCorrHart non-zero and some schedule entry's window H x W gives
//        a re-correlation sub-window H - trunc(H/|F|) or W - trunc(W/|F|)
//        below 4 pixels (|F| = 1 always does)
// A null record gives -23.
int VerificaInputPivProcess(const PIV_Input *inp);

// The re-correlation sub-windows of an H x W window with FlagCorrHart F are
// at least 4 pixels each way (F = 0, no re-correlation, always fits). Shared
// by the checks and the run set-up.
bool PivCorrHartFits(int F, int H, int W);

// Writes the one-line text of a check code (-42 .. -16) into buf (MAX_CHAR
// bytes) and returns 0; other codes leave buf untouched.
int Err_VerificaInputPivProcess(int code, char *buf);

// Writes the one-line text of a Process result code into buf (MAX_CHAR bytes)
// and returns 0; codes without a text leave buf untouched.
int Err_PivProcess(int code, char *buf);

// The cause of a run that ended with too few vectors (code -5 or -6) when the
// window thresholds refused windows of its last pass: one line naming how
// many windows SogliaNoise and SogliaStd refused, their values, and that they
// are in image counts, written into buf (MAX_CHAR bytes) from out->Rejected
// (Process keeps it). Any other code, a null out or no refused window leave
// buf untouched. Returns 0. Callers print it after the Err_PivProcess text.
int Err_PivProcessCause(int code, const OutputVar *out, char *buf);
