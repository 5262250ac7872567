// Process parameter checks and the error texts of the checks and of Process.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/TomTypes.h"
#include "piv/Piv.h"
#include "piv/PivCheck.h"

namespace {

// A parameter set that passes every check, with vectors held by the test.
struct Params {
  // The schedule has two entries: 32 px windows on a 32 px step, then 16 px windows on an 8 px
  // step. With a 32 px first window and a 32 px step, a 64 px side holds windows at 0 and 32, but
  // a 63 px side holds only the one at 0. The two rows around -27 depend on this.
  std::vector<int> hc{32, 16}, wc{32, 16}, hs{32, 8}, ws{32, 8};
  // Negative search limits pass. The search-limit rows show that -1 fails, while 8 passes and 9
  // fails on the last 16 px window. Each per-iteration flag vector has a single 0 entry.
  std::vector<int> maxDisp{-2, -4}, calcVel{0}, windowing{0}, semiDim{0}, directCorr{0};
  // The pointers in this record point into this object's vectors. A change that resizes or clears
  // a vector leaves them stale until bind runs again. A copy of Params would still point at the
  // original's buffers.
  PIV_Input in;

  Params() {
    // Zeroes every byte first, so any field DefaultValues leaves unset is zero rather than
    // indeterminate.
    std::memset(&in, 0, sizeof in);
    // The base row expects the scalars set here to pass every check.
    DefaultValues(&in);
    in.ImgH = in.ImgW = 64;
    // Binding here makes a default-constructed Params a complete record that passes. The test
    // binds again after each change.
    bind();
  }
  void bind() {
    // An empty vector becomes a null pointer with count 0, so the "empty" rows hand the check a
    // null vector. Passing data() of an empty vector would not guarantee that.
    auto set = [](std::vector<int> &v, int **p, int *n) {
      *p = v.empty() ? nullptr : v.data();
      *n = (int)v.size();
    };
    set(hc, &in.HCellaVec, &in.DimHCellaVec);
    set(wc, &in.WCellaVec, &in.DimWCellaVec);
    set(hs, &in.HOverlapVec, &in.DimHOverlapVec);
    set(ws, &in.WOverlapVec, &in.DimWOverlapVec);
    set(maxDisp, &in.MaxDispInCCVec, &in.DimMaxDispInCCVec);
    set(calcVel, &in.FlagCalcVelVec, &in.DimFlagCalcVelVec);
    set(windowing, &in.FlagWindowingVec, &in.DimFlagWindowingVec);
    set(semiDim, &in.SemiDimCalcVelVec, &in.DimSemiDimCalcVelVec);
    set(directCorr, &in.FlagDirectCorrVec, &in.DimFlagDirectCorrVec);
  }
};

// One table row: a named edit of the passing parameter set and the return code expected from it.
struct CheckCase {
  const char *name;
  // The edit may touch the vectors or the record's scalars directly. Vector pointers are refreshed
  // after it runs.
  std::function<void(Params &)> change;
  // The expected return of VerificaInputPivProcess. 0 means every check passed.
  int code;
};

// Quiet NaN, used for the real parameters covered by -25 and -41.
const float kNaN = std::nanf("");

// In check order; rows with code 0 are the boundaries that must pass.
const CheckCase kChecks[] = {
    {"base", [](Params &) {}, 0},
    {"empty_row_steps", [](Params &p) { p.hs.clear(); }, -23},
    {"first_column_step_zero", [](Params &p) { p.ws = {0, 0}; }, -23},
    {"empty_window_widths", [](Params &p) { p.wc.clear(); }, -38},
    {"two_vectors_fit_64", [](Params &p) { p.in.ImgH = 64; }, 0},
    {"one_vector_in_63", [](Params &p) { p.in.ImgH = 63; }, -27},
    {"touching_windows_40px",
     [](Params &p) {
       // Only FlagBordo differs from the next row, so the -27 here comes from FlagBordo alone.
       p.in.ImgH = p.in.ImgW = 40;
       p.hc = p.wc = {16, 8};
       p.hs = p.ws = {16, 8};
       p.in.FlagBordo = 1;
     },
     -27},
    {"same_40px_without_touching",
     [](Params &p) {
       p.in.ImgH = p.in.ImgW = 40;
       p.hc = p.wc = {16, 8};
       p.hs = p.ws = {16, 8};
     },
     0},
    {"IntIniz_14", [](Params &p) { p.in.IntIniz = 14; }, -28},
    {"IntIniz_8", [](Params &p) { p.in.IntIniz = 8; }, -28},
    {"IntIniz_13", [](Params &p) { p.in.IntIniz = 13; }, -28},
    {"IntIniz_51", [](Params &p) { p.in.IntIniz = 51; }, -28},
    {"IntFin_71", [](Params &p) { p.in.IntFin = 71; }, -28},
    {"IntFin_sinc_50", [](Params &p) { p.in.IntFin = 50; }, 0},
    {"IntVel_0", [](Params &p) { p.in.IntVel = 0; }, -16},
    {"IntVel_6", [](Params &p) { p.in.IntVel = 6; }, -16},
    {"IntVel_70", [](Params &p) { p.in.IntVel = 70; }, 0},
    {"IntCorr_6", [](Params &p) { p.in.IntCorr = 6; }, -17},
    {"IntCorr_5", [](Params &p) { p.in.IntCorr = 5; }, 0},
    {"FlagCalcVel_minus1", [](Params &p) { p.in.FlagCalcVel = -1; }, -19},
    {"FlagCalcVelVec_unknown_kind", [](Params &p) { p.calcVel = {0, 11}; }, -19},
    {"FlagCalcVelVec_empty", [](Params &p) { p.calcVel.clear(); }, -19},
    {"FlagCalcVelVec_gaussian", [](Params &p) { p.calcVel = {150, 23}; }, 0},
    {"FlagValid_3", [](Params &p) { p.in.FlagValid = 3; }, -20},
    {"FlagValidNog_2", [](Params &p) { p.in.FlagValidNog = 2; }, -36},
    {"FlagSecMax_minus1", [](Params &p) { p.in.FlagSecMax = -1; }, -37},
    {"FlagSommaProd_2", [](Params &p) { p.in.FlagSommaProd = 2; }, -21},
    {"last_row_step_zero", [](Params &p) { p.hs = {32, 0}; }, -23},
    {"FlagCorrezioneVel_3", [](Params &p) { p.in.FlagCorrezioneVel = 3; }, -24},
    {"cutoff_equal_to_width",
     [](Params &p) {
       // With filtering on, a width cut-off equal to the 64 px image width is refused. The
       // "ignored_without_filter" row shows the same value passes while FlagFilt keeps its
       // default.
       p.in.FlagFilt = 1;
       p.in.CutOffW = 64;
     },
     -25},
    {"cutoff_not_a_number",
     [](Params &p) {
       // A NaN cut-off is expected as -25, not -41: the filter check comes earlier in the table's
       // check order.
       p.in.FlagFilt = 2;
       p.in.CutOffH = kNaN;
     },
     -25},
    {"cutoff_ignored_without_filter", [](Params &p) { p.in.CutOffW = 64; }, 0},
    {"SN_1_with_SN_test",
     [](Params &p) {
       // A threshold of exactly 1 fails with flag 3, since the -29 text asks for a value greater
       // than 1. The next row shows 1.001 passes with flag 1.
       p.in.FlagAttivaValSN = 3;
       p.in.SogliaSN = 1.0f;
     },
     -29},
    {"SN_1001_with_SN_test",
     [](Params &p) {
       p.in.FlagAttivaValSN = 1;
       p.in.SogliaSN = 1.001f;
     },
     0},
    {"SN_minus1_test_off",
     [](Params &p) {
       // With FlagAttivaValSN = 2 the expected result is a pass, even for a threshold of -1.
       p.in.FlagAttivaValSN = 2;
       p.in.SogliaSN = -1.0f;
     },
     0},
    {"Fcl_below_0", [](Params &p) { p.in.SogliaFcl = -0.1f; }, -34},
    {"Fcl_above_1", [](Params &p) { p.in.SogliaFcl = 1.1f; }, -34},
    {"Fcl_0", [](Params &p) { p.in.SogliaFcl = 0.0f; }, 0},
    {"Fcl_1", [](Params &p) { p.in.SogliaFcl = 1.0f; }, 0},
    {"widths_not_ending_smallest", [](Params &p) { p.wc = {32, 8, 16}; }, -30},
    {"heights_64_16_32", [](Params &p) { p.hc = {32, 8, 16}; }, -31},
    {"heights_tie_at_the_end", [](Params &p) { p.hc = {32, 16, 16}; }, 0},
    {"column_steps_not_ending_smallest", [](Params &p) { p.ws = {32, 4, 8}; }, -32},
    {"row_steps_not_ending_smallest", [](Params &p) { p.hs = {32, 4, 8}; }, -33},
    {"median_half_size_6", [](Params &p) { p.in.SemiDimValid = 6; }, -35},
    {"median_half_size_5", [](Params &p) { p.in.SemiDimValid = 5; }, 0},
    {"median_half_size_negative", [](Params &p) { p.in.SemiDimValid = -1; }, -35},
    {"median_stride_0", [](Params &p) { p.in.PassoValid = 0; }, -35},
    {"window_3px", [](Params &p) { p.hc = {32, 3}; }, -38},
    {"window_4px",
     [](Params &p) {
       // Windows and steps of 4 px are the smallest accepted. The window_3px row expects -38.
       p.hc = p.wc = {32, 4};
       p.hs = p.ws = {32, 4};
     },
     0},
    {"search_limit_zero", [](Params &p) { p.maxDisp = {-2, 0}; }, -39},
    {"search_limit_whole_window", [](Params &p) { p.maxDisp = {-1}; }, -39},
    {"search_limit_beyond_half", [](Params &p) { p.maxDisp = {9}; }, -39},
    {"search_limit_half", [](Params &p) { p.maxDisp = {8}; }, 0},
    {"search_limit_empty", [](Params &p) { p.maxDisp.clear(); }, -39},
    {"windowing_unknown_kind", [](Params &p) { p.windowing = {0, 201}; }, -18},
    {"windowing_empty", [](Params &p) { p.windowing.clear(); }, -18},
    {"windowing_top_hat_negative", [](Params &p) { p.windowing = {-3, 100}; }, 0},
    {"correction_half_size_negative", [](Params &p) { p.semiDim = {2, -1}; }, -40},
    {"correction_half_size_empty", [](Params &p) { p.semiDim.clear(); }, -40},
    {"direct_correlation_empty", [](Params &p) { p.directCorr.clear(); }, -22},
    {"median_threshold_nan", [](Params &p) { p.in.SogliaMed = kNaN; }, -41},
    {"cap_nan", [](Params &p) { p.in.PercCap = kNaN; }, -41},
    // Re-correlation sub-windows H - trunc(H/|F|) of every schedule entry.
    {"corr_hart_1", [](Params &p) { p.in.FlagCorrHart = 1; }, -42},
    {"corr_hart_minus_1", [](Params &p) { p.in.FlagCorrHart = -1; }, -42},
    {"corr_hart_2_on_16px", [](Params &p) { p.in.FlagCorrHart = 2; }, 0},
    {"corr_hart_minus_3_on_6px_width",
     [](Params &p) {
       // F = 3 on the heights gives 32 - 10 = 22 and 16 - 5 = 11, and on the first width 32 - 10 =
       // 22. All are at least 4 pixels, so the 6 px width decides the case.
       p.wc = {32, 6};
       p.in.FlagCorrHart = -3;
     },
     0},  // 6 - 2 = 4
    {"corr_hart_2_on_6px_width",
     [](Params &p) {
       // With F = 2 the heights give 16 and 8 and the first width gives 16. Only the 6 px width
       // falls below 4 pixels.
       p.wc = {32, 6};
       p.in.FlagCorrHart = 2;
     },
     -42},  // 6 - 3 = 3
    {"corr_hart_int_min", [](Params &p) { p.in.FlagCorrHart = INT_MIN; }, 0},
    // Two faults: the first in check order is reported.
    {"precedence",
     [](Params &p) {
       // IntIniz 14 (-28), IntVel 0 (-16) and SogliaFcl 2 (-34) are all set. -28 is expected
       // because the interpolation row comes first in the table's check order.
       p.in.IntIniz = 14;
       p.in.IntVel = 0;
       p.in.SogliaFcl = 2.0f;
     },
     -28},
};

// gtest finds this overload by argument-dependent lookup, so failure messages print the row name
// instead of the struct's raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class PivCheckOrder : public ::testing::TestWithParam<CheckCase> {};

// Each row gets a fresh Params, so edits never leak between rows.
TEST_P(PivCheckOrder, FirstFailingCheck) {
  Params p;
  GetParam().change(p);
  // The edit may have cleared or reassigned vectors, so the record's pointers and counts are
  // refreshed before the check.
  p.bind();
  // A copy taken before the call, so the memcmp below can detect any byte the check writes into
  // the record.
  PIV_Input before = p.in;
  EXPECT_EQ(VerificaInputPivProcess(&p.in), GetParam().code);
  EXPECT_EQ(std::memcmp(&before, &p.in, sizeof before), 0) << "the check changed the record";
}

// Row names become test names. They use only letters, digits and underscores and must stay unique
// for gtest to accept them.
INSTANTIATE_TEST_SUITE_P(Cases, PivCheckOrder, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return i.param.name; });

// A null record gets the same code as a zero grid step.
TEST(PivCheckNull, NoRecordIsRejected) { EXPECT_EQ(VerificaInputPivProcess(nullptr), -23); }

// The predicate shared with the run set-up: the codes that have a resampling
// kernel, none more.
TEST(PivCheckImageScheme, AcceptsExactlyTheKernels) {
  // Scans a range wider than every expected code, so stray accepted codes below 0 or above 70
  // would show up in the comparison.
  std::vector<int> accepted;
  for (int c = -5; c <= 80; ++c)
    if (ImageInterpSchemeValid(c)) accepted.push_back(c);
  // Accepted: 0 to 7 and 10. Rejected: 8, 9 and 11 to 21.
  std::vector<int> want = {0, 1, 2, 3, 4, 5, 6, 7, 10};
  for (int c = 22; c <= 50; ++c) want.push_back(c);
  // 51 is skipped, so it is the one rejected code between 22 and 70.
  for (int c = 52; c <= 70; ++c) want.push_back(c);
  EXPECT_EQ(accepted, want);
}

// An error code and the exact text its formatter must write.
struct TextCase {
  int code;
  const char *text;
};

// Every check code from -16 to -42, including -26, which no row of kChecks expects.
const TextCase kCheckTexts[] = {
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

// Process codes with a text. The gaps (-2 to -4, -8, -9, -14, -16) are checked below to leave the
// buffer alone.
const TextCase kProcessTexts[] = {
    {-1, "Not enough memory"},
    {-5, "Not enough correct vectors: check the validation criteria"},
    {-6, "Too low signal (more than 75% of the vectors are not calculated): check the validation criteria"},
    {-7, "Uncompatible plt input file: a restart (ItAtt other than -1000) needs a velocity field no larger than the final grid, and none was given or it does not fit"},
    {-10, "Unidentified type of image interpolation scheme - par#6-7 of the process cfg file"},
    {-11, "Unidentified type of velocity interpolation scheme - par#10 of the process cfg file"},
    {-12, "The final dimensions of the interrogation spot can not be larger than the initial ones - par#1-2 of the process cfg file"},
    {-13, "Straightening of the image is not compatible with the interpolation scheme"},
    {-51, "The resolution (RisX, RisY) and the time between the images (dt) have to be finite non-zero numbers (not 0, NaN or inf)"},
    {-53, "Unidentified interpolation scheme for the correlation peak: IntCorr has to be in 0..5 - par#9 of the process cfg file"},
    {-54, "Unidentified validation flag: FlagValid has to be 0, 1 or 2 - par#15 of the process cfg file"},
    {-55, "The median validation kernel is out of range: SemiDimValid has to be in 0..5 and PassoValid at least 1 - par#16 of the process cfg file"},
    {-56, "FlagCorrHart gives re-correlation sub-windows below 4 pixels: with |FlagCorrHart| = F every interrogation spot H*W needs H-H/F and W-W/F of at least 4 pixels (F = 1 never does) - par#22 of the process cfg file"},
    {-57, "Too many passes: |NIterazioni| + numInitIt (+ |ItAtt| on a restart) has to be at most 10000"},
    {-1000, "Error in Out function "},
};

TEST(PivCheckTexts, EveryCheckCodeHasItsText) {
  for (const TextCase &t : kCheckTexts) {
    char buf[MAX_CHAR];
    // Filling with 'x' makes a partial write or a missing terminator fail the string comparison.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Err_VerificaInputPivProcess(t.code, buf), 0);
    EXPECT_STREQ(buf, t.text) << t.code;
    // Every check text must also stay under 240 characters.
    EXPECT_LT(std::strlen(buf), 240u) << t.code;
  }
}

TEST(PivCheckTexts, EveryProcessCodeHasItsText) {
  for (const TextCase &t : kProcessTexts) {
    char buf[MAX_CHAR];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(Err_PivProcess(t.code, buf), 0);
    EXPECT_STREQ(buf, t.text) << t.code;
  }
}

// Every code a check can return has a text.
TEST(PivCheckTexts, EveryReturnedCodeIsFormatted) {
  // Ties the two tables together: a nonzero code expected in kChecks with no text in the formatter
  // fails here.
  for (const CheckCase &c : kChecks) {
    if (c.code == 0) continue;
    char buf[MAX_CHAR] = "";
    Err_VerificaInputPivProcess(c.code, buf);
    EXPECT_STRNE(buf, "") << c.name;
  }
}

TEST(PivCheckTexts, CodesWithoutTextLeaveTheBuffer) {
  // Codes outside the text table return 0 and leave the buffer unchanged, whether they are just
  // outside the check range (-15, -43), positive or far off.
  for (int code : {0, 1, -15, -43, -100}) {
    char buf[MAX_CHAR] = "untouched";
    EXPECT_EQ(Err_VerificaInputPivProcess(code, buf), 0);
    EXPECT_STREQ(buf, "untouched") << code;
  }
  // -16 has a text as a check code but none as a Process code. The two formatters keep separate
  // tables.
  for (int code : {0, 3, -2, -3, -4, -8, -9, -14, -16, -999, -1001}) {
    char buf[MAX_CHAR] = "untouched";
    EXPECT_EQ(Err_PivProcess(code, buf), 0);
    EXPECT_STREQ(buf, "untouched") << code;
  }
  // A null buffer is accepted and still returns 0.
  EXPECT_EQ(Err_PivProcess(-1, nullptr), 0);
  EXPECT_EQ(Err_VerificaInputPivProcess(-16, nullptr), 0);
}

// The cause line of a run with too few vectors, from the window-threshold
// counts the run kept: only for -5 and -6, only when a window was refused.
struct CauseCase {
  const char *name;
  int code;
  // Read from the expected texts: total windows, windows refused for low mean, windows refused for
  // low contrast, then SogliaNoise and SogliaStd. For example, {961, 0, 730, 0.5, 1.25} reads "0
  // of 961 ... 730 of 961".
  PivWindowRejections rejected;
  // Null means the formatter must leave "untouched" in place.
  const char *text;  // null: the buffer stays as it was
};

// A cause line appears only for -5 or -6 with at least one refused window. The -5 row with no
// refusals, and the -1 and 0 rows with refusals, all leave the buffer as it was.
const CauseCase kCauses[] = {
    {"few_vectors_both", -5, {49, 49, 49, 2.0f, 3.0f},
     "The window thresholds refused windows of the last pass: 49 of 49 for a mean intensity below "
     "SogliaNoise = 2, 49 of 49 for a contrast below SogliaStd = 3. Both are in image counts "
     "(grey levels): scale the images to counts, or lower SogliaNoise in proportion to the images' "
     "scale and SogliaStd to its square root"},
    {"low_signal_contrast_only", -6, {961, 0, 730, 0.5f, 1.25f},
     "The window thresholds refused windows of the last pass: 0 of 961 for a mean intensity below "
     "SogliaNoise = 0.5, 730 of 961 for a contrast below SogliaStd = 1.25. Both are in image "
     "counts (grey levels): scale the images to counts, or lower SogliaNoise in proportion to the "
     "images' scale and SogliaStd to its square root"},
    {"nothing_refused", -5, {49, 0, 0, 2.0f, 3.0f}, nullptr},
    {"other_failure", -1, {49, 49, 49, 2.0f, 3.0f}, nullptr},
    {"success", 0, {49, 49, 49, 2.0f, 3.0f}, nullptr},
};

TEST(PivCheckTexts, CauseLineOfTooFewVectors) {
  for (const CauseCase &c : kCauses) {
    OutputVar out;
    // Initialise the output record first, so only the rejection counts differ from the defaults.
    InitOutVar(&out);
    out.Rejected = c.rejected;
    char buf[MAX_CHAR] = "untouched";
    EXPECT_EQ(Err_PivProcessCause(c.code, &out, buf), 0);
    EXPECT_STREQ(buf, c.text ? c.text : "untouched") << c.name;
  }
  char buf[MAX_CHAR] = "untouched";
  // A null output record leaves the buffer as it was.
  EXPECT_EQ(Err_PivProcessCause(-5, nullptr, buf), 0);
  EXPECT_STREQ(buf, "untouched");
  OutputVar out;
  InitOutVar(&out);
  // A null buffer is accepted and still returns 0.
  EXPECT_EQ(Err_PivProcessCause(-5, &out, nullptr), 0);
}

}  // namespace
