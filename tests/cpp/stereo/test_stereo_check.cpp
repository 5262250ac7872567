// Checks of the stereo job descriptions: every code from a one-row case, the
// order of the checks, the rectification kernels accepted, and the single-image
// bit.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "stereo/StereoCfg.h"
#include "stereo_fixture.h"

namespace {

// The four checks under test; Check maps each one to its VerificaDati function, and JobName gives
// the label used in test names and failure messages.
enum class Job { Disparity, AvgCorr, Stereo, Soloff };

// Gives the text that appears in parameterized test names such as "Stereo_11" and in the messages
// printed by the single-image test.
const char *JobName(Job j) {
  switch (j) {
    case Job::Disparity: return "Disparity";
    case Job::AvgCorr: return "AvgCorr";
    case Job::Stereo: return "Stereo";
    case Job::Soloff: return "Soloff";
  }
  // Reached only for a value outside the four enumerators, since each case returns.
  return "";
}

// A description every check accepts.
StereoRecords Valid() {
  // Fields not set here keep the values StereoRecords starts with, and every check must accept
  // those defaults too. Otherwise a row of kOrder that breaks one field would report some other
  // code first.
  StereoRecords R;
  // Kernel 1 lies inside 1..70 and is not among the kernels the variants refuse, so every job
  // accepts it.
  R.dp.FlagInt = 1;
  R.s.FirstImg = 1;
  // FirstImg 1 below LastImg 5 passes the -3 check; rows break it by setting LastImg to 0.
  R.s.LastImg = 5;
  R.s.Digit = 4;
  R.dp.ImgW = 100;
  R.dp.ImgH = 80;
  R.s.Niter = 2;
  R.s.Sfas = 1;
  // A finite, positive dt passes the -13 check of Stereo and Soloff; rows and variants move it to
  // 0, -1, infinity or NaN.
  R.s.dt = 0.5f;
  R.d.HCella = 32;
  R.d.WCella = 32;
  R.d.HGrid = 16;
  R.d.WGrid = 16;
  R.d.N_NormEpi = 4;
  // Radius 2 is at least 0 and below half of WCella 32 (16), so the -17 variants can probe both
  // sides of that bound: 15 passes, 16 fails.
  R.d.RaggioFiltro = 2;
  return R;
}

// Each check receives only the records it reads: Disparity and Soloff take s and dp, AvgCorr adds
// d, and Stereo adds inp. R is passed by reference because a check may write into it, as the
// single-image test shows with WrtFlag.
int Check(Job j, StereoRecords &R) {
  switch (j) {
    case Job::Disparity: return VerificaDatiDisparity(&R.s, &R.dp);
    case Job::AvgCorr: return VerificaDatiDisparityAvgCorr(&R.s, &R.dp, &R.d);
    case Job::Stereo: return VerificaDatiStereo(&R.s, &R.dp, &R.inp);
    case Job::Soloff: return VerificaDatiSoloff(&R.s, &R.dp);
  }
  // Returned only for a Job outside the enum; no case in this file expects 1.
  return 1;
}

// Texts of the check codes, as the job reports them for "job.cfg".
const std::map<int, std::string> kTexts = {
    {-1, "Errore nel file di configurazione job.cfg\n Il valore per il metodo di raddrizzamento "
         "non e' corretto"},
    {-2, "Errore nel file di configurazione job.cfg\n La modalita' salvataggio immagini "
         "raddrizzate puo' essere 1 o 2"},
    {-3, "Errore nel file di configurazione job.cfg\n Il Numero dell'ultima immagine da "
         "processare deve essere maggiore del numero della prima!!!!"},
    {-4, "Errore nel file di configurazione job.cfg\n Il Numero di cifre nel nome delle immagini "
         "deve essere max 10"},
    {-5, "Errore nel file di configurazione job.cfg\n Il Flag per il tipo di file di output deve "
         "essere 0 o 1"},
    {-6, "Errore nel file di configurazione job.cfg\n Il Flag per scrivere l'output deve essere 0 "
         "o 1"},
    {-7, "Errore nel file di configurazione job.cfg\n Le dimensioni dell'immagine da elaborare "
         "risultano essere negative"},
    {-8, "Errore nel file di configurazione job.cfg\n Il Flag per l'immagine da processare deve "
         "essere 0, 1 o 2"},
    {-9, "Errore nel file di configurazione job.cfg\n Il Flag per le statistiche deve essere 0 o "
         "1"},
    {-10, "Errore nel file di configurazione job.cfg\n La risoluzione in pixel non ha senso in "
          "questo tipo di processo"},
    {-11, "Errore nel file di configurazione job.cfg\n Lo sfasamento non puo' essere uguale a 0"},
    {-12, "Error in the configuration file job.cfg\n The first row, first column and first image "
          "cannot be negative and the number of digits must be at least 1"},
    {-13, "Error in the configuration file job.cfg\n The time between the exposures must be "
          "larger than 0"},
    {-14, "Error in the configuration file job.cfg\n The rectification mode cannot be negative"},
    {-15, "Error in the configuration file job.cfg\n The number of passes must be at least 1"},
    {-16, "Error in the configuration file job.cfg\n The Soloff grid cannot have a single vector "
          "in a direction"},
    {-17, "Error in the configuration file job.cfg\n Cell sizes, grid steps and the epipolar half "
          "height must be at least 1, the filter radius at least 0 and below half the cell "
          "width"},
    {-18, "Error in the configuration file job.cfg\n A batch job has no earlier common zone: the "
          "common-zone flag must be 0"},
};

using Mut = std::function<void(StereoRecords &)>;
// One entry of a job's order list. mut breaks one field of a Valid() record, and code is what that
// break alone must produce.
struct Row {
  int code;
  Mut mut;
};

// One row per code, in check order, for each job.
const std::map<Job, std::vector<Row>> kOrder = {
    {Job::Disparity,
     {{-1, [](auto &R) { R.dp.FlagInt = 71; }},
      {-2, [](auto &R) { R.s.salvarad = 2; }},
      {-3, [](auto &R) { R.s.LastImg = 0; }},
      {-4, [](auto &R) { R.s.Digit = 11; }},
      {-5, [](auto &R) { R.s.OutFlag = 2; }},
      {-6, [](auto &R) { R.s.WrtFlag = 2; }},
      {-7, [](auto &R) { R.dp.ImgW = 0; }},
      {-8, [](auto &R) { R.s.FlagImgTau = 3; }},
      {-9, [](auto &R) { R.s.StatFlag = 2; }},
      {-12, [](auto &R) { R.s.RigaPart = -1; }},
      {-15, [](auto &R) { R.s.Niter = 0; }},
      {-18, [](auto &R) { R.dp.FlagZonaCom = 1; }}}},
    {Job::Stereo,
     {{-1, [](auto &R) { R.dp.FlagInt = 0; }},
      {-2, [](auto &R) { R.s.salvarad = 2; }},
      {-3, [](auto &R) { R.s.LastImg = 0; }},
      {-4, [](auto &R) { R.s.Digit = 11; }},
      {-5, [](auto &R) { R.s.OutFlag = 2; }},
      {-7, [](auto &R) { R.dp.ImgH = -3; }},
      {-9, [](auto &R) { R.s.StatFlag = -2; }},
      {-11, [](auto &R) { R.s.Sfas = 0; }},
      {-12, [](auto &R) { R.s.ColPart = -1; }},
      {-13, [](auto &R) { R.s.dt = 0; }},
      {-14, [](auto &R) { R.dp.FlagCoordRad = -1; }},  // mode -2
      {-18, [](auto &R) { R.dp.FlagZonaCom = -1; }}}},
    {Job::Soloff,
     {{-10, [](auto &R) { R.s.FlagRis = 1; }},
      {-3, [](auto &R) { R.s.LastImg = 0; }},
      {-4, [](auto &R) { R.s.Digit = 11; }},
      {-5, [](auto &R) { R.s.OutFlag = 2; }},
      {-7, [](auto &R) { R.dp.ImgW = -1; }},
      {-9, [](auto &R) { R.s.StatFlag = 2; }},
      {-11, [](auto &R) { R.s.Sfas = 0; }},
      {-12, [](auto &R) { R.s.RigaPart = -1; }},
      {-13, [](auto &R) { R.s.dt = -1; }},
      {-16, [](auto &R) { R.dp.NumVety = 1; }},
      {-18, [](auto &R) { R.dp.FlagZonaCom = 2; }}}},
    {Job::AvgCorr,
     {{-1, [](auto &R) { R.dp.FlagInt = 3; }},
      {-3, [](auto &R) { R.s.LastImg = 0; }},
      {-4, [](auto &R) { R.s.Digit = 11; }},
      {-7, [](auto &R) { R.dp.ImgH = 0; }},
      {-8, [](auto &R) { R.s.FlagImgTau = 3; }},
      {-12, [](auto &R) { R.s.Digit = 0; }},
      {-15, [](auto &R) { R.s.Niter = 0; }},
      {-17, [](auto &R) { R.d.HGrid = 0; }},
      {-18, [](auto &R) { R.dp.FlagZonaCom = 1; }}}},
};

// Selects the row-th entry of kOrder.at(job).
struct OrderCase {
  Job job;
  size_t row;
};
// Lets gtest print a failing parameter as "Stereo row 3" rather than as raw bytes.
void PrintTo(const OrderCase &c, std::ostream *os) { *os << JobName(c.job) << " row " << c.row; }
class StereoCheckOrder : public ::testing::TestWithParam<OrderCase> {};

// Row i alone gives its code; with every later row's fault as well it still
// gives its code (the checks run in the order of the rows); its text is the
// one the job reports.
TEST_P(StereoCheckOrder, RowGivesItsCodeBeforeEveryLaterOne) {
  // at() throws for a job missing from kOrder; all four jobs have lists.
  const auto &rows = kOrder.at(GetParam().job);
  const size_t i = GetParam().row;
  StereoRecords alone = Valid();
  rows[i].mut(alone);
  EXPECT_EQ(Check(GetParam().job, alone), rows[i].code);

  // Builds a record that holds row i's fault together with every later row's fault.
  StereoRecords all = Valid();
  // k runs from the last row down to i, so later rows are applied first and row i last. Where two
  // rows touch the same field, row i's value is the one that stands. In AvgCorr, for example, row
  // -4 sets Digit to 11 and the later row -12 sets it to 0; applied backwards, Digit ends at 11,
  // so the -4 fault is still present when it is checked.
  for (size_t k = rows.size(); k-- > i;) rows[k].mut(all);
  // The check must stop at the earliest fault in row order, so the later faults must not change
  // the code.
  EXPECT_EQ(Check(GetParam().job, all), rows[i].code);

  char text[MAX_CHAR];
  // Err_Disparity fills text for the row's code, under the same first argument -4018 used in
  // MissingRecordIsRefused, and must return 0 for every code that appears in a row.
  ASSERT_EQ(Err_Disparity(text, -4018, rows[i].code, "job.cfg"), 0);
  // at() throws if a row's code has no entry in kTexts, so every code used must be listed there.
  EXPECT_EQ(std::string(text), kTexts.at(rows[i].code));
}

// Flattens kOrder into one case per job and row. The map visits jobs in enum order: Disparity,
// AvgCorr, Stereo, Soloff.
std::vector<OrderCase> AllRows() {
  std::vector<OrderCase> v;
  for (const auto &[job, rows] : kOrder)
    for (size_t i = 0; i < rows.size(); i++) v.push_back({job, i});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, StereoCheckOrder, ::testing::ValuesIn(AllRows()),
                         [](const auto &i) {
                           // The name is the job plus the negated code, e.g. "AvgCorr_17" for -17.
                           // Names stay unique because no job lists a code twice.
                           return std::string(JobName(i.param.job)) + "_" +
                                  std::to_string(-kOrder.at(i.param.job)[i.param.row].code);
                         });

// Other values of the same fields: (job, what, mutation, code).
struct Variant {
  // Used as the test name, so it must be unique across kVariants.
  const char *name;
  Job job;
  Mut mut;
  int code;
};
// Prints the variant's name when a parameter is reported.
void PrintTo(const Variant &c, std::ostream *os) { *os << c.name; }
class StereoCheckVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(StereoCheckVariant, GivesItsCode) {
  StereoRecords R = Valid();
  // Exactly one mutation on top of Valid(), so the expected code depends only on the fields it
  // sets.
  GetParam().mut(R);
  EXPECT_EQ(Check(GetParam().job, R), GetParam().code);
}

// Edge values around the limits that kOrder covers with a single row each. Each entry names its
// job because the same field can be judged differently per job; for example, StatFlag -1 gives -9
// for Disparity but 0 for Stereo and Soloff.
const Variant kVariants[] = {
    // Rectification kernels: inside 1..70 and written by the rectification.
    {"DispKernel0", Job::Disparity, [](auto &R) { R.dp.FlagInt = 0; }, -1},
    {"DispKernel3", Job::Disparity, [](auto &R) { R.dp.FlagInt = 3; }, -1},
    {"DispKernel4", Job::Disparity, [](auto &R) { R.dp.FlagInt = 4; }, -1},
    {"DispKernel8", Job::Disparity, [](auto &R) { R.dp.FlagInt = 8; }, -1},
    {"DispKernel9", Job::Disparity, [](auto &R) { R.dp.FlagInt = 9; }, -1},
    {"DispKernel11", Job::Disparity, [](auto &R) { R.dp.FlagInt = 11; }, -1},
    {"DispKernel21", Job::Disparity, [](auto &R) { R.dp.FlagInt = 21; }, -1},
    {"DispKernel51", Job::Disparity, [](auto &R) { R.dp.FlagInt = 51; }, -1},
    {"DispKernel71", Job::Disparity, [](auto &R) { R.dp.FlagInt = 71; }, -1},
    {"DispKernel10", Job::Disparity, [](auto &R) { R.dp.FlagInt = 10; }, 0},
    {"DispKernel22", Job::Disparity, [](auto &R) { R.dp.FlagInt = 22; }, 0},
    {"DispKernel50", Job::Disparity, [](auto &R) { R.dp.FlagInt = 50; }, 0},
    {"DispKernel70", Job::Disparity, [](auto &R) { R.dp.FlagInt = 70; }, 0},
    {"AvgKernel51", Job::AvgCorr, [](auto &R) { R.dp.FlagInt = 51; }, -1},
    {"AvgKernel70", Job::AvgCorr, [](auto &R) { R.dp.FlagInt = 70; }, 0},
    {"StereoEvenKernel3", Job::Stereo, [](auto &R) { R.dp.FlagInt = 3; }, -1},
    {"StereoEvenKernel70", Job::Stereo, [](auto &R) { R.dp.FlagInt = 70; }, 0},
    // Odd modes: the PIV de-warps with its own kernels, the job's is unused.
    {"StereoOddKernel3", Job::Stereo, [](auto &R) { R.inp.FlagRad = 1; R.dp.FlagInt = 3; }, 0},
    {"StereoOddKernel0", Job::Stereo, [](auto &R) { R.inp.FlagRad = 1; R.dp.FlagInt = 0; }, 0},
    {"StereoModeMinus1", Job::Stereo, [](auto &R) { R.inp.FlagRad = -1; R.dp.FlagInt = 0; }, -14},
    // Statistics flag of each job.
    {"DispStatMinus1", Job::Disparity, [](auto &R) { R.s.StatFlag = -1; }, -9},
    {"DispStat1", Job::Disparity, [](auto &R) { R.s.StatFlag = 1; }, 0},
    {"StereoStatMinus1", Job::Stereo, [](auto &R) { R.s.StatFlag = -1; }, 0},
    {"StereoStat2", Job::Stereo, [](auto &R) { R.s.StatFlag = 2; }, -9},
    {"SoloffStatMinus1", Job::Soloff, [](auto &R) { R.s.StatFlag = -1; }, 0},
    {"SoloffStatMinus2", Job::Soloff, [](auto &R) { R.s.StatFlag = -2; }, -9},
    // Negative parts and digits.
    {"DispColPart", Job::Disparity, [](auto &R) { R.s.ColPart = -2; }, -12},
    {"DispFirstImg", Job::Disparity, [](auto &R) { R.s.FirstImg = -1; }, -12},
    {"DispDigit0", Job::Disparity, [](auto &R) { R.s.Digit = 0; }, -12},
    {"DispDigit10", Job::Disparity, [](auto &R) { R.s.Digit = 10; }, 0},
    {"SoloffFirstImg", Job::Soloff, [](auto &R) { R.s.FirstImg = -1; }, -12},
    // Time between exposures where it divides.
    {"StereoPixelsNoDt", Job::Stereo, [](auto &R) { R.s.FlagRis = 1; R.s.dt = 0; }, 0},
    {"StereoNanDt", Job::Stereo, [](auto &R) { R.s.dt = std::numeric_limits<float>::quiet_NaN(); },
     -13},
    {"SoloffZeroDt", Job::Soloff, [](auto &R) { R.s.dt = 0; }, -13},
    // A time that is not finite divides nothing: refused by both jobs alike.
    {"StereoInfDt", Job::Stereo, [](auto &R) { R.s.dt = std::numeric_limits<float>::infinity(); },
     -13},
    {"SoloffInfDt", Job::Soloff, [](auto &R) { R.s.dt = std::numeric_limits<float>::infinity(); },
     -13},
    {"SoloffMinusInfDt", Job::Soloff,
     [](auto &R) { R.s.dt = -std::numeric_limits<float>::infinity(); }, -13},
    {"SoloffNanDt", Job::Soloff, [](auto &R) { R.s.dt = std::numeric_limits<float>::quiet_NaN(); },
     -13},
    {"SoloffLargestDt", Job::Soloff, [](auto &R) { R.s.dt = std::numeric_limits<float>::max(); },
     0},
    {"SoloffSmallestDt", Job::Soloff,
     [](auto &R) { R.s.dt = std::numeric_limits<float>::denorm_min(); }, 0},
    {"StereoPixelsInfDt", Job::Stereo,
     [](auto &R) { R.s.FlagRis = 1; R.s.dt = std::numeric_limits<float>::infinity(); }, 0},
    // The exposure processed: 0 both, 1 A, 2 B, nothing else.
    {"DispTauMinus1", Job::Disparity, [](auto &R) { R.s.FlagImgTau = -1; }, -8},
    {"DispTauIntMin", Job::Disparity,
     [](auto &R) { R.s.FlagImgTau = std::numeric_limits<int>::min(); }, -8},
    {"DispTau2", Job::Disparity, [](auto &R) { R.s.FlagImgTau = 2; }, 0},
    {"AvgTauMinus1", Job::AvgCorr, [](auto &R) { R.s.FlagImgTau = -1; }, -8},
    {"AvgTauIntMax", Job::AvgCorr,
     [](auto &R) { R.s.FlagImgTau = std::numeric_limits<int>::max(); }, -8},
    {"AvgTau2", Job::AvgCorr, [](auto &R) { R.s.FlagImgTau = 2; }, 0},
    // Passes.
    {"DispNiterNegative", Job::Disparity, [](auto &R) { R.s.Niter = -2; }, -15},
    {"AvgNiterNegative", Job::AvgCorr, [](auto &R) { R.s.Niter = -2; }, 0},
    // Soloff grid.
    {"SoloffNumVetx1", Job::Soloff, [](auto &R) { R.dp.NumVetx = 1; }, -16},
    {"SoloffGridFromPiv", Job::Soloff, [](auto &R) { R.dp.NumVetx = 0; R.dp.NumVety = 0; }, 0},
    {"SoloffSquareCells", Job::Soloff, [](auto &R) { R.dp.NumVetx = 21; R.dp.NumVety = -1; }, 0},
    // Averaged-correlation cells and the centroid filter.
    {"AvgHCella0", Job::AvgCorr, [](auto &R) { R.d.HCella = 0; }, -17},
    {"AvgWCella0", Job::AvgCorr, [](auto &R) { R.d.WCella = 0; }, -17},
    {"AvgWGrid0", Job::AvgCorr, [](auto &R) { R.d.WGrid = 0; }, -17},
    {"AvgNNorm0", Job::AvgCorr, [](auto &R) { R.d.N_NormEpi = 0; }, -17},
    {"AvgRadiusNegative", Job::AvgCorr, [](auto &R) { R.d.RaggioFiltro = -1; }, -17},
    {"AvgRadiusHalfCell", Job::AvgCorr, [](auto &R) { R.d.RaggioFiltro = 16; }, -17},
    {"AvgRadiusBelowHalf", Job::AvgCorr, [](auto &R) { R.d.RaggioFiltro = 15; }, 0},
    {"AvgRadiusOddCell", Job::AvgCorr, [](auto &R) { R.d.WCella = 33; R.d.RaggioFiltro = 16; }, -17},
    {"AvgRadius0", Job::AvgCorr, [](auto &R) { R.d.RaggioFiltro = 0; }, 0},
};

INSTANTIATE_TEST_SUITE_P(Values, StereoCheckVariant, ::testing::ValuesIn(kVariants),
                         [](const auto &i) { return std::string(i.param.name); });

// A single image writes no statistics file: the stereo and Soloff checks
// mark it, the classic disparity leaves WrtFlag alone, a refused job too.
TEST(StereoCheck, SingleImageBitOnlyForStereoAndSoloff) {
  // wrt is the WrtFlag before the check and want is the value after it. The stereo and Soloff
  // cases add the value 4 as a bit: 1 becomes 5, 2 becomes 6, and 4 stays 4. Disparity and AvgCorr
  // leave 1 as it is.
  struct Case {
    Job job;
    int wrt;
    int want;
  } cases[] = {{Job::Stereo, 1, 5}, {Job::Soloff, 2, 6}, {Job::Soloff, 4, 4},
               {Job::Disparity, 1, 1}, {Job::AvgCorr, 1, 1}};
  for (const auto &c : cases) {
    StereoRecords R = Valid();
    // Equal first and last image is accepted (Check must return 0), unlike the order rows, where
    // LastImg 0 below FirstImg 1 gives -3.
    R.s.FirstImg = R.s.LastImg = 3;
    R.s.WrtFlag = c.wrt;
    EXPECT_EQ(Check(c.job, R), 0) << JobName(c.job);
    EXPECT_EQ(R.s.WrtFlag, c.want) << JobName(c.job);
  }
  // Sfas 0 makes the stereo check refuse the job with -11, and WrtFlag must then stay at 1: the
  // bit is not added to a refused job.
  StereoRecords R = Valid();
  R.s.FirstImg = R.s.LastImg = 3;
  R.s.Sfas = 0;
  R.s.WrtFlag = 1;
  EXPECT_EQ(Check(Job::Stereo, R), -11);
  EXPECT_EQ(R.s.WrtFlag, 1);
  // With images 1 to 5, the same stereo check returns 0 and leaves WrtFlag at 1.
  StereoRecords M = Valid();
  M.s.WrtFlag = 1;
  EXPECT_EQ(Check(Job::Stereo, M), 0);
  EXPECT_EQ(M.s.WrtFlag, 1);  // several images: unchanged
}

// A refused FlagImgTau or dt is named with the value found, after the
// check's own text; other checks keep their text alone.
TEST(StereoCheck, RefusedValueIsNamed) {
  // check is the code whose text is built, mut sets the offending value, and after is the suffix
  // expected once the record is passed.
  struct Case {
    int check;
    Mut mut;
    std::string after;  // after the text of the check
  } cases[] = {
      {-8, [](auto &R) { R.s.FlagImgTau = -2147483647 - 1; },
       ": FlagImgTau is -2147483648 (0 processes both exposures, 1 exposure A only, 2 exposure B "
       "only)"},
      {-8, [](auto &R) { R.s.FlagImgTau = 3; },
       ": FlagImgTau is 3 (0 processes both exposures, 1 exposure A only, 2 exposure B only)"},
      {-13, [](auto &R) { R.s.dt = std::numeric_limits<float>::infinity(); },
       ": dt is inf, not a finite number"},
      {-13, [](auto &R) { R.s.dt = -std::numeric_limits<float>::infinity(); },
       ": dt is -inf, not a finite number"},
      {-13, [](auto &R) { R.s.dt = std::numeric_limits<float>::quiet_NaN(); },
       ": dt is nan, not a finite number"},
      {-13, [](auto &R) { R.s.dt = -0.25f; }, ": dt is -0.25"},
      {-13, [](auto &R) { R.s.dt = 0; }, ": dt is 0"},
      {-9, [](auto &R) { R.s.StatFlag = 7; }, ""},
  };
  // Each case starts from a fresh Valid() record, so only the value set by mut can appear in the
  // suffix.
  for (const Case &c : cases) {
    StereoRecords R = Valid();
    c.mut(R);
    char text[MAX_CHAR];
    // With the record, the -8 and -13 texts end with the value found. INT_MIN is written as
    // -2147483647 - 1 because the literal 2147483648 does not fit in an int. Non-finite dt prints
    // as inf, -inf or nan, with a note that it is not a finite number.
    Err_VerificaStereo(text, c.check, "job.cfg", &R.s);
    EXPECT_EQ(std::string(text), kTexts.at(c.check) + c.after);
    // Without the record, the check's text alone.
    Err_VerificaStereo(text, c.check, "job.cfg", nullptr);
    EXPECT_EQ(std::string(text), kTexts.at(c.check));
  }
}

// Each check is given a null pointer in place of one of its records and must answer -19.
TEST(StereoCheck, MissingRecordIsRefused) {
  StereoRecords R = Valid();
  // The null pointer is placed differently per check: s for Disparity, inp for Stereo, dp for
  // Soloff, d for AvgCorr.
  EXPECT_EQ(VerificaDatiDisparity(nullptr, &R.dp), -19);
  EXPECT_EQ(VerificaDatiStereo(&R.s, &R.dp, nullptr), -19);
  EXPECT_EQ(VerificaDatiSoloff(&R.s, nullptr), -19);
  EXPECT_EQ(VerificaDatiDisparityAvgCorr(&R.s, &R.dp, nullptr), -19);
  char text[MAX_CHAR];
  // The -19 text has its own entry, outside kTexts, because no row of kOrder produces it.
  ASSERT_EQ(Err_Disparity(text, -4018, -19, "job.cfg"), 0);
  EXPECT_EQ(std::string(text),
            "Error in the configuration file job.cfg\n A record of the job is missing");
}

}  // namespace
