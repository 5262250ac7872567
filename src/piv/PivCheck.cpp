/*
 * Checks a PIV_Input record before a run and turns result codes into one-line texts.
 * VerificaInputPivProcess runs its tests in a fixed order and returns the code of the first one
 * that fails, so a record with several faults reports only one. Per-pass vectors are treated as
 * schedules whose last element repeats past their end. The two code tables are searched by
 * writeText, which copies the matching text into a caller buffer of MAX_CHAR bytes.
 * Err_PivProcessCause adds a line built from the rejection counts kept in OutputVar. Nothing is
 * stored between calls.
 */
#include "piv/PivCheck.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "foundation/TomTypes.h"
#include "kernels/DistExtr.h"
#include "kernels/distorte.h"
#include "piv/Piv.h"

namespace {

struct CodeText {
  int code;
  const char *text;
};

// Texts for the codes VerificaInputPivProcess returns; -19 also appears in kProcessTexts with the
// same text, so either lookup explains it.
const CodeText kCheckTexts[] = {
    {-16, "Unidentified interpolation scheme for the velocity field - par#10 of the process cfg file"},
    {-17, "Unidentified interpolation scheme for the correlation peak - par#9 of the process cfg file"},
    {-18, "Unidentified type of windowing - par#26 of the process cfg file"},
    {-19, "Unidentified type of windowing for the calculation of the velocity - par#27 of the process cfg file"},
    {-20, "Unidentified validation flag - par#15 of the process cfg file"},
    {-21, "Unidentified flag Prod or sum of the correlations"},
    {-22, "Error Flag direct correlation on the final iterations - par#11 of the process cfg file"},
    {-23, "Uncorrect grid distance: it has to be >0 - par#3-4 of the process cfg file"},
    {-24, "Unidentified Flag for the correction of outliers - par#23 of the process cfg file"},
    {-25, "Uncompatible parameter for filtering - par#26 of the process cfg file"},
    {-26, "Initial and final dimensions of the interrogation spots are not compatible - par#1-2 of the process cfg file"},
    {-27, "It's not possible to create at least 2*2 vectors - check the dimension of the region of interest and of the interrogations spots"},
    {-28, "Unidentified interpolation scheme - par#6-7 of the process cfg file"},
    {-29, "S/N threshold has to be greater than 1 - par#20 of the process cfg file"},
    {-30, "The final width of the image has to be the smallest one of the sequence - par#2 of the process cfg file"},
    {-31, "The final height of the image has to be the smallest one of the sequence - par#1 of the process cfg file"},
    {-32, "The final grid distance along the x direction has to be has to be the smallest one of the sequence - par#4 of the process cfg file"},
    {-33, "The final grid distance along the y direction has to be has to be the smallest one of the sequence - par#3 of the process cfg file"},
    {-34, "Threshold of the correlation factor should be inside [0 1]- par#21 of the process cfg file"},
    {-35, "The dimension of the median validation kernel  should be inside [1 5]- par#16 of the process cfg file"},
    {-36, "Unidentified validation flag - par#38 of the process cfg file"},
    {-37, "Unidentified validation flag - par#34 of the process cfg file"},
    {-38, "The interrogation spots have to be at least 4 pixels high and wide - par#1-2 of the process cfg file"},
    {-39, "The limit of the peak search has to be non-zero and at most half the interrogation spot"},
    {-40, "The half-size of the window for the calculation of the velocity has to be >= 0"},
    {-41, "A real parameter of the process cfg file is not a number"},
    {-42, "FlagCorrHart gives re-correlation sub-windows below 4 pixels: with |FlagCorrHart| = F every interrogation spot H*W needs H-H/F and W-W/F of at least 4 pixels (F = 1 never does) - par#22 of the process cfg file"},
};

// Texts for run result codes. The lookup is by exact code, so a code absent here, such as -2, gets
// no text.
const CodeText kProcessTexts[] = {
    {-1, "Not enough memory"},
    {-5, "Not enough correct vectors: check the validation criteria"},
    {-6, "Too low signal (more than 75% of the vectors are not calculated): check the validation criteria"},
    {-7, "Uncompatible plt input file: a restart (ItAtt other than -1000) needs a velocity field no larger than the final grid, and none was given or it does not fit"},
    {-10, "Unidentified type of image interpolation scheme - par#6-7 of the process cfg file"},
    {-11, "Unidentified type of velocity interpolation scheme - par#10 of the process cfg file"},
    {-12, "The final dimensions of the interrogation spot can not be larger than the initial ones - par#1-2 of the process cfg file"},
    {-13, "Straightening of the image is not compatible with the interpolation scheme"},
    {-15, "The input images are missing"},
    {-19, "Unidentified type of windowing for the calculation of the velocity - par#27 of the process cfg file"},
    {-50, "Unusable sequence of interrogation spots: a vector of the process parameters is empty, a spot is smaller than 4 pixels or larger than the image, a grid distance is not positive or the peak search or windowing can not be used"},
    {-51, "The resolution (RisX, RisY) and the time between the images (dt) have to be finite non-zero numbers (not 0, NaN or inf)"},
    {-52, "One vector per pixel needs a deforming image interpolation scheme"},
    {-53, "Unidentified interpolation scheme for the correlation peak: IntCorr has to be in 0..5 - par#9 of the process cfg file"},
    {-54, "Unidentified validation flag: FlagValid has to be 0, 1 or 2 - par#15 of the process cfg file"},
    {-55, "The median validation kernel is out of range: SemiDimValid has to be in 0..5 and PassoValid at least 1 - par#16 of the process cfg file"},
    {-56, "FlagCorrHart gives re-correlation sub-windows below 4 pixels: with |FlagCorrHart| = F every interrogation spot H*W needs H-H/F and W-W/F of at least 4 pixels (F = 1 never does) - par#22 of the process cfg file"},
    {-57, "Too many passes: |NIterazioni| + numInitIt (+ |ItAtt| on a restart) has to be at most 10000"},
    {-1000, "Error in Out function "},
};

// Linear search: the first row with the code wins and snprintf truncates to MAX_CHAR - 1
// characters plus the terminator. The result is 0 whether or not a row matched, and with no match
// buf keeps whatever it held before.
template <size_t N>
int writeText(const CodeText (&table)[N], int code, char *buf) {
  if (!buf) return 0;
  for (const CodeText &row : table) {
    if (row.code == code) {
      snprintf(buf, MAX_CHAR, "%s", row.text);
      break;
    }
  }
  return 0;
}

}  // namespace

int Err_VerificaInputPivProcess(int code, char *buf) { return writeText(kCheckTexts, code, buf); }

int Err_PivProcess(int code, char *buf) { return writeText(kProcessTexts, code, buf); }

int Err_PivProcessCause(int code, const OutputVar *out, char *buf) {
  // Only the too-few-vectors codes can be traced to the window thresholds; every other code leaves
  // buf untouched.
  if (!buf || !out || (code != -5 && code != -6)) return 0;
  const PivWindowRejections &r = out->Rejected;
  // When neither threshold refused a window, the thresholds are not the cause and no line is
  // written.
  if (r.noise <= 0 && r.contrast <= 0) return 0;
  // Example: windows 400, noise 300, SogliaNoise 5 gives "300 of 400 for a mean intensity below
  // SogliaNoise = 5"; the casts match %g whatever type Tom_Real is.
  snprintf(buf, MAX_CHAR,
           "The window thresholds refused windows of the last pass: %d of %d for a mean intensity "
           "below SogliaNoise = %g, %d of %d for a contrast below SogliaStd = %g. Both are in image "
           "counts (grey levels): scale the images to counts, or lower SogliaNoise in "
           "proportion to the images' scale and SogliaStd to its square root",
           r.noise, r.windows, static_cast<double>(r.SogliaNoise), r.contrast, r.windows,
           static_cast<double>(r.SogliaStd));
  return 0;
}

// ---------------------------------------------------------------------------
// Parameter checks

namespace {

// Both bounds are inclusive.
bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Kinds that the one-dimensional weighting profiles know (foundation/winweight.h);
// an unknown kind makes every correlation pass or velocity correction fail.
bool isWeightingKind(int k) { return inRange(k, 0, 10) || inRange(k, 21, 23) || inRange(k, 100, 200); }

// A null pointer or a non-positive count both count as empty.
bool hasElements(const int *v, int n) { return v != nullptr && n > 0; }

// Element of schedule entry k: past the end the last element repeats.
int entry(const int *v, int n, int k) { return v[k < n ? k : n - 1]; }

// True when some earlier element is smaller than the last, so the last must be the minimum: {32,
// 16, 24} fails because 16 < 24. For n of 0 or 1 the loop never runs and no element is read.
bool anyBelowLast(const int *v, int n) {
  for (int i = 0; i < n - 1; ++i)
    if (v[i] < v[n - 1]) return true;
  return false;
}

bool anyOf(const int *v, int n, bool (*bad)(int)) {
  for (int i = 0; i < n; ++i)
    if (bad(v[i])) return true;
  return false;
}

// Half-widths of the peak search as the correlation workspace derives them;
// beyond half the window the search would wrap onto the opposite lags.
bool searchLimitTooWide(int c, int h, int w) {
  // Zero gives no half-width and is refused outright.
  if (c == 0) return true;
  long long limX, limY;
  // A positive limit is an absolute half-width raised to at least 2: 1 becomes 2.
  if (c > 0) {
    limX = limY = c < 2 ? 2 : c;
  } else {
    // A negative limit divides the window: c = -4 on a 16 x 32 window gives limY 4 and limX 8,
    // both within half the window. The widening to long long keeps the negation from overflowing.
    limX = -(long long)w / c;
    limY = -(long long)h / c;
    if (limX < 2) limX = 2;
    if (limY < 2) limY = 2;
  }
  // With a 4-pixel window, half is 2, so the floor of 2 still fits, but c = 3 gives 3 > 2 and is
  // too wide.
  return limX > w / 2 || limY > h / 2;
}

// Pairs the limit, height and width of the same schedule entry up to the longest of the three
// vectors; the window vectors are known to be non-empty because the -38 test runs before this.
int checkSearchLimits(const PIV_Input *in) {
  if (!hasElements(in->MaxDispInCCVec, in->DimMaxDispInCCVec)) return -39;
  int n = in->DimMaxDispInCCVec;
  if (in->DimHCellaVec > n) n = in->DimHCellaVec;
  if (in->DimWCellaVec > n) n = in->DimWCellaVec;
  for (int k = 0; k < n; ++k) {
    if (searchLimitTooWide(entry(in->MaxDispInCCVec, in->DimMaxDispInCCVec, k),
                           entry(in->HCellaVec, in->DimHCellaVec, k),
                           entry(in->WCellaVec, in->DimWCellaVec, k)))
      return -39;
  }
  return 0;
}

// Only NaN is caught; infinities pass this test.
bool anyRealIsNaN(const PIV_Input *in) {
  const Tom_Real values[] = {in->SogliaMed,   in->ErroreMed, in->SogliaSN,   in->SogliaFcl,
                             in->SogliaMedia, in->SogliaNumVet, in->SogliaNoise, in->SogliaStd,
                             in->InfoSi,      in->InfoNo,    in->MaxC,       in->MinC,
                             in->CutOffH,     in->CutOffW,   in->VelCutH,    in->VelCutW,
                             in->PercFc,      in->PercCap};
  for (Tom_Real x : values)
    if (std::isnan(x)) return true;
  return false;
}

}  // namespace

// F = 0 means no re-correlation. llabs on a long long keeps the most negative int from
// overflowing. Example: H = 8, F = 2 gives 8 - 4 = 4 and fits; H = 6 gives 3 and fails; F = 1
// gives H - H = 0 and always fails.
bool PivCorrHartFits(int F, int H, int W) {
  if (F == 0) return true;
  const long long f = std::llabs(static_cast<long long>(F));
  return H - H / f >= 4 && W - W / f >= 4;
}

bool ImageInterpSchemeValid(int code) { return ImageSchemeValid(code); }

int VerificaInputPivProcess(const PIV_Input *in) {
  // A null record gets -23, the code of the first test.
  if (!in) return -23;
  // The grid test below divides by the first steps and reads the first and
  // last elements of the four window and step vectors.
  if (!hasElements(in->HOverlapVec, in->DimHOverlapVec) ||
      !hasElements(in->WOverlapVec, in->DimWOverlapVec) || in->HOverlapVec[0] <= 0 ||
      in->WOverlapVec[0] <= 0)
    return -23;
  // The grid test right below reads the first window elements.
  if (!hasElements(in->HCellaVec, in->DimHCellaVec) || !hasElements(in->WCellaVec, in->DimWCellaVec))
    return -38;

  const int *hc = in->HCellaVec, *wc = in->WCellaVec, *hs = in->HOverlapVec, *ws = in->WOverlapVec;
  const int nhc = in->DimHCellaVec, nwc = in->DimWCellaVec, nhs = in->DimHOverlapVec,
            nws = in->DimWOverlapVec;

  // With FlagBordo the first window is taken as twice the first step; long long keeps the doubling
  // from overflowing. Example: ImgH 64, window 32, step 16 gives (64 - 32) / 16 = 2; ImgH 40 gives
  // 8 / 16 = 0 and fails with -27.
  long long winH = in->FlagBordo ? 2LL * hs[0] : hc[0];
  long long winW = in->FlagBordo ? 2LL * ws[0] : wc[0];
  if ((in->ImgH - winH) / hs[0] <= 0 || (in->ImgW - winW) / ws[0] <= 0) return -27;

  if (!ImageInterpSchemeValid(in->IntIniz) || !ImageInterpSchemeValid(in->IntFin)) return -28;
  if (!VelSchemeAcceptedByChecks(in->IntVel)) return -16;
  if (!inRange(in->IntCorr, 0, 5)) return -17;
  // FlagCalcVel of -1 is refused whatever the vector holds.
  if (in->FlagCalcVel == -1 || !hasElements(in->FlagCalcVelVec, in->DimFlagCalcVelVec) ||
      anyOf(in->FlagCalcVelVec, in->DimFlagCalcVelVec, [](int k) { return !isWeightingKind(k); }))
    return -19;
  if (!inRange(in->FlagValid, 0, 2)) return -20;
  if (!inRange(in->FlagValidNog, 0, 1)) return -36;
  if (!inRange(in->FlagSecMax, 0, 1)) return -37;
  if (!inRange(in->FlagSommaProd, 0, 1)) return -21;
  // Only the first and last steps are tested for sign; the -32/-33 tests then require every step
  // to be at least the last, so all of them end up positive.
  if (ws[nws - 1] <= 0 || hs[nhs - 1] <= 0) return -23;
  if (!inRange(in->FlagCorrezioneVel, 0, 2)) return -24;
  // Written as "not below" so that a cut-off that is not a number fails too.
  if (in->FlagFilt != 0 && (!(in->CutOffH < in->ImgH) || !(in->CutOffW < in->ImgW))) return -25;
  // The S/N threshold matters only when the S/N test is on: the oldest file
  // format stores -1 in it to switch the test off.
  if ((in->FlagAttivaValSN & 1) && in->SogliaSN <= 1.0f) return -29;
  // A NaN SogliaFcl passes both comparisons here and is caught by the -41 test further down.
  if (in->SogliaFcl > 1.0f || in->SogliaFcl < 0.0f) return -34;
  // The final window and step must be the smallest of their sequences; for example, {64, 32, 48}
  // fails.
  if (anyBelowLast(wc, nwc)) return -30;
  if (anyBelowLast(hc, nhc)) return -31;
  if (anyBelowLast(ws, nws)) return -32;
  if (anyBelowLast(hs, nhs)) return -33;

  // Checks of settings whose bad values would make every pair fail or run
  // out of its buffers.
  if (!inRange(in->SemiDimValid, 0, 5) || in->PassoValid < 1) return -35;
  auto tooSmall = [](int s) { return s < 4; };
  // Sizes of 4 or more pass, so a 4 x 4 spot is the smallest accepted.
  if (anyOf(hc, nhc, tooSmall) || anyOf(wc, nwc, tooSmall)) return -38;
  // Passes on -39 unchanged.
  if (int r = checkSearchLimits(in)) return r;
  // Zero and negative kinds pass; only a positive kind the profiles do not know fails, so 15 fails
  // and -3 passes.
  if (!hasElements(in->FlagWindowingVec, in->DimFlagWindowingVec) ||
      anyOf(in->FlagWindowingVec, in->DimFlagWindowingVec, [](int k) { return k > 0 && !isWeightingKind(k); }))
    return -18;
  // A half-size of 0 is allowed.
  if (!hasElements(in->SemiDimCalcVelVec, in->DimSemiDimCalcVelVec) ||
      anyOf(in->SemiDimCalcVelVec, in->DimSemiDimCalcVelVec, [](int s) { return s < 0; }))
    return -40;
  // Only emptiness is tested; the values of the elements are not checked.
  if (!hasElements(in->FlagDirectCorrVec, in->DimFlagDirectCorrVec)) return -22;
  // Late in the order on purpose: a NaN SogliaSN makes SogliaSN <= 1 false, so the -29 test passes
  // it and this test catches it.
  if (anyRealIsNaN(in)) return -41;
  // Runs to the longer window vector while the shorter one repeats its last element: hc {32, 16}
  // with wc {32} checks 32 x 32 and 16 x 32.
  for (int k = 0; k < nhc || k < nwc; ++k)
    if (!PivCorrHartFits(in->FlagCorrHart, entry(hc, nhc, k), entry(wc, nwc, k))) return -42;
  return 0;
}
