// Process configuration readers: every version of the file into PIV_Input,
// the failing-line codes, the common expansion and the window schedule of the
// oldest version.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "piv/Piv.h"
#include "piv/PivCfg.h"
#include "piv/PivCheck.h"
#include "support/scratch_dir.h"

namespace {

// Each fixture name below is appended to this folder, which sits under the test-data root given to
// the build as VELIX_TEST_DATA.
const std::string kDir = std::string(VELIX_TEST_DATA) + "/cfg/proc/";

// A record that releases the vectors it was given, also when a test fails.
struct Record {
  PIV_Input in;
  // The record is zeroed before DefaultValues, so any field DefaultValues leaves alone, the nine
  // vector pointers included, starts at zero rather than as stack garbage that DeallocaVecsIvar
  // would later be handed.
  Record() {
    std::memset(&in, 0, sizeof in);
    DefaultValues(&in);
  }
  ~Record() { DeallocaVecsIvar(&in); }
  // The vectors of an earlier read are released first, so one record can read file after file. The
  // reader itself puts the scalars back to their defaults, as MissingFileKeepsTheDefaults shows.
  // e1 and e2 are optional; ExtraLinesOfTheOldestFormat shows they receive the two extra integers
  // after an oldest-format file. The return value is 0 or one of the negative codes tabled in
  // kBroken.
  int read(const std::string &path, int *e1 = nullptr, int *e2 = nullptr) {
    DeallocaVecsIvar(&in);
    return LeggiCfgPIVProc(path.c_str(), &in, e1, e2);
  }
};

using IntMember = int PIV_InputPar::*;
using RealMember = Tom_Real PIV_InputPar::*;

// Every scalar field a process file can set (besides the vectors).
const std::map<std::string, IntMember> kInts = {
    {"NIterazioni", &PIV_InputPar::NIterazioni},   {"FlagBordo", &PIV_InputPar::FlagBordo},
    {"IntIniz", &PIV_InputPar::IntIniz},           {"FlagInt", &PIV_InputPar::FlagInt},
    {"IntFin", &PIV_InputPar::IntFin},             {"IntCorr", &PIV_InputPar::IntCorr},
    {"IntVel", &PIV_InputPar::IntVel},             {"FlagValid", &PIV_InputPar::FlagValid},
    {"SemiDimValid", &PIV_InputPar::SemiDimValid}, {"PassoValid", &PIV_InputPar::PassoValid},
    {"FlagAttivaValSN", &PIV_InputPar::FlagAttivaValSN},
    {"FlagValidNog", &PIV_InputPar::FlagValidNog}, {"FlagCorrHart", &PIV_InputPar::FlagCorrHart},
    {"FlagSecMax", &PIV_InputPar::FlagSecMax},     {"FlagCorrezioneVel", &PIV_InputPar::FlagCorrezioneVel},
    {"FlagCalcVel", &PIV_InputPar::FlagCalcVel},   {"FlagWindowing", &PIV_InputPar::FlagWindowing},
    {"SemiDimCalcVel", &PIV_InputPar::SemiDimCalcVel},
    {"FlagDirectCorr", &PIV_InputPar::FlagDirectCorr},
    {"FlagSommaProd", &PIV_InputPar::FlagSommaProd}, {"flagAdaptive", &PIV_InputPar::flagAdaptive},
    {"LarMin", &PIV_InputPar::LarMin},             {"LarMax", &PIV_InputPar::LarMax},
    {"ItAtt", &PIV_InputPar::ItAtt},               {"FlagFilt", &PIV_InputPar::FlagFilt},
    {"FlagRemNoise", &PIV_InputPar::FlagRemNoise}, {"numInitIt", &PIV_InputPar::numInitIt},
};
// Real fields are looked up by the same names the expectation tables use. A name missing from the
// map is never compared, so a new field of PIV_InputPar needs an entry here as well.
const std::map<std::string, RealMember> kReals = {
    {"SogliaMed", &PIV_InputPar::SogliaMed},       {"ErroreMed", &PIV_InputPar::ErroreMed},
    {"SogliaSN", &PIV_InputPar::SogliaSN},         {"SogliaFcl", &PIV_InputPar::SogliaFcl},
    {"SogliaMedia", &PIV_InputPar::SogliaMedia},   {"SogliaNumVet", &PIV_InputPar::SogliaNumVet},
    {"SogliaNoise", &PIV_InputPar::SogliaNoise},   {"SogliaStd", &PIV_InputPar::SogliaStd},
    {"InfoSi", &PIV_InputPar::InfoSi},             {"InfoNo", &PIV_InputPar::InfoNo},
    {"MaxC", &PIV_InputPar::MaxC},                 {"MinC", &PIV_InputPar::MinC},
    {"CutOffH", &PIV_InputPar::CutOffH},           {"CutOffW", &PIV_InputPar::CutOffW},
    {"VelCutH", &PIV_InputPar::VelCutH},           {"VelCutW", &PIV_InputPar::VelCutW},
    {"PercFc", &PIV_InputPar::PercFc},             {"PercCap", &PIV_InputPar::PercCap},
};

// Pairs the member holding a vector's elements with the member holding its length, so vecOf can
// copy any of the nine vectors by name.
struct VecMember {
  int *PIV_InputPar::*ptr;
  int PIV_InputPar::*dim;
};
// All nine vectors a process file fills. ExpectRecord requires every case to list each one, and
// the broken-file test requires each one to be null after a failure.
const std::map<std::string, VecMember> kVecs = {
    {"HCellaVec", {&PIV_InputPar::HCellaVec, &PIV_InputPar::DimHCellaVec}},
    {"WCellaVec", {&PIV_InputPar::WCellaVec, &PIV_InputPar::DimWCellaVec}},
    {"HOverlapVec", {&PIV_InputPar::HOverlapVec, &PIV_InputPar::DimHOverlapVec}},
    {"WOverlapVec", {&PIV_InputPar::WOverlapVec, &PIV_InputPar::DimWOverlapVec}},
    {"MaxDispInCCVec", {&PIV_InputPar::MaxDispInCCVec, &PIV_InputPar::DimMaxDispInCCVec}},
    {"FlagCalcVelVec", {&PIV_InputPar::FlagCalcVelVec, &PIV_InputPar::DimFlagCalcVelVec}},
    {"FlagWindowingVec", {&PIV_InputPar::FlagWindowingVec, &PIV_InputPar::DimFlagWindowingVec}},
    {"SemiDimCalcVelVec", {&PIV_InputPar::SemiDimCalcVelVec, &PIV_InputPar::DimSemiDimCalcVelVec}},
    {"FlagDirectCorrVec", {&PIV_InputPar::FlagDirectCorrVec, &PIV_InputPar::DimFlagDirectCorrVec}},
};

// A null pointer yields an empty vector whatever the length member says. DeallocaVecsIvar nulls
// the pointer but keeps the length (see InitForgetsAndDeallocaReleases), so a released vector
// still compares equal to {}.
std::vector<int> vecOf(const PIV_Input &in, const VecMember &m) {
  const int *p = in.*(m.ptr);
  int n = in.*(m.dim);
  return p ? std::vector<int>(p, p + n) : std::vector<int>();
}

// Expected content of a record: every field not listed keeps the reader
// defaults, and all nine vectors are listed.
struct Expected {
  // Only the names that differ from the reader defaults appear. Any other scalar is expected to
  // equal the value DefaultValues gives.
  std::map<std::string, int> ints;
  std::map<std::string, double> reals;
  std::map<std::string, std::vector<int>> vecs;
};

// A fresh record is built the same way Record builds one and serves as the source of every
// unlisted expected value. Each scalar in kInts and kReals is then checked, followed by every
// vector in kVecs.
void ExpectRecord(const PIV_Input &got, const Expected &ex) {
  PIV_Input def;
  std::memset(&def, 0, sizeof def);
  DefaultValues(&def);
  for (const auto &kv : kInts) {
    auto it = ex.ints.find(kv.first);
    // numInitIt has to be given explicitly in every case because it is derived from the vectors'
    // lengths. The ASSERT returns from ExpectRecord at once when it is missing.
    if (kv.first == "numInitIt") {
      ASSERT_NE(it, ex.ints.end());
    }
    int want = it != ex.ints.end() ? it->second : def.*(kv.second);
    EXPECT_EQ(got.*(kv.second), want) << kv.first;
  }
  for (const auto &kv : kReals) {
    auto it = ex.reals.find(kv.first);
    // Expected doubles such as 0.75 are narrowed to float, and the read value is compared with
    // them within a few float ULPs, not exactly.
    float want = it != ex.reals.end() ? (float)it->second : def.*(kv.second);
    EXPECT_FLOAT_EQ(got.*(kv.second), want) << kv.first;
  }
  for (const auto &kv : kVecs) {
    auto it = ex.vecs.find(kv.first);
    // A case that leaves a vector out fails here and ends the comparison. Vectors are never
    // allowed to default silently.
    ASSERT_NE(it, ex.vecs.end()) << kv.first;
    EXPECT_EQ(vecOf(got, kv.second), it->second) << kv.first;
  }
}

// tag is the eight-character version header that the reader must copy into TagProc. ex is the
// complete content expected from the file.
struct ValidCase {
  const char *file;
  const char *tag;
  Expected ex;
};

// These are the window sizes and steps shared by most fixtures: 64, 32, 16 with steps of half
// each.
const std::vector<int> k643216 = {64, 32, 16}, k32168 = {32, 16, 8};

// There is one row per valid fixture, covering the formats N5, D3, I3, N3 and the oldest QV3. In
// each row numInitIt equals the length of the longest listed vector: for n5_full that is
// FlagDirectCorrVec with 5 entries, for qv3_oldest it is FlagWindowingVec with 5, yet the expected
// value there is 4.
const ValidCase kValid[] = {
    {"n5_full.cfg",
     "%QV000N5",
     {{{"FlagBordo", 1},       {"NIterazioni", 3},      {"IntIniz", 5},        {"FlagInt", 2},
       {"IntFin", 53},         {"IntCorr", 2},          {"IntVel", 52},        {"FlagValid", 1},
       {"SemiDimValid", 3},    {"PassoValid", 2},       {"FlagAttivaValSN", 1}, {"FlagValidNog", 1},
       {"FlagCorrHart", 2},    {"FlagSecMax", 0},       {"FlagCorrezioneVel", 2},
       {"FlagSommaProd", 0},   {"flagAdaptive", 2},     {"LarMin", 2},         {"LarMax", 12},
       {"ItAtt", -1000},       {"FlagFilt", 1},         {"FlagRemNoise", 1},
       // The longest of the nine vectors sets the schedule length.
       {"numInitIt", 5}},
      {{"SogliaMed", 2.5},  {"ErroreMed", 0.75}, {"SogliaSN", 1.25},  {"SogliaFcl", 0.4},
       {"SogliaMedia", 0.5}, {"SogliaNumVet", 7}, {"SogliaNoise", 4},  {"SogliaStd", 5},
       {"InfoSi", 2},       {"InfoNo", 0.5},     {"MaxC", 0.6},       {"MinC", 0.2},
       {"CutOffH", 10},     {"VelCutH", 2},      {"CutOffW", 20},     {"VelCutW", 4},
       {"PercFc", 0.02},    {"PercCap", -0.5}},
      {{"HCellaVec", k643216},
       {"WCellaVec", {48, 24, 12}},
       {"HOverlapVec", k32168},
       {"WOverlapVec", {24, 12, 6}},
       {"FlagCalcVelVec", {0, 2, 2}},
       {"FlagWindowingVec", {0, 0, 3, 3}},
       {"SemiDimCalcVelVec", {4, 3}},
       {"FlagDirectCorrVec", {0, 0, 0, 0, 1}},
       {"MaxDispInCCVec", {-2, -4, 6}}}}},
    // Plain integers in place of the vectors select the fallbacks.
    {"n5_scalars.cfg",
     "%QV000N5",
     {{{"FlagBordo", 1},    {"NIterazioni", 3},    {"IntIniz", 5},        {"FlagInt", 0},
       {"IntFin", 5},       {"IntCorr", 2},        {"IntVel", 52},        {"FlagValid", 0},
       {"SemiDimValid", 0}, {"FlagAttivaValSN", 0}, {"FlagValidNog", 0},  {"FlagCorrHart", 2},
       {"FlagSecMax", 0},   {"FlagCorrezioneVel", 2}, {"FlagSommaProd", 0}, {"flagAdaptive", 0},
       {"LarMin", 16},      {"LarMax", 16},        {"FlagFilt", 0},       {"FlagRemNoise", 0},
       {"numInitIt", 5}},
      {{"SogliaMed", 0},   {"ErroreMed", 0}, {"SogliaSN", 0},     {"SogliaFcl", 0},
       {"SogliaMedia", 0}, {"SogliaNumVet", 0}, {"SogliaNoise", 4}, {"SogliaStd", 5},
       {"InfoSi", 2},      {"InfoNo", 0.5},  {"MaxC", 0},         {"MinC", 0},
       {"CutOffH", 0},     {"VelCutH", 0},   {"CutOffW", 0},      {"VelCutW", 0},
       {"PercFc", 0},      {"PercCap", -1.05}},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"FlagCalcVelVec", {0, 2, 2}},
       {"FlagWindowingVec", {0, 0, 3, 3}},
       {"SemiDimCalcVelVec", {4, 3}},
       {"FlagDirectCorrVec", {0, 0, 0, 0, 1}},
       {"MaxDispInCCVec", {-2, -4, 6}}}}},
    // Preset 5: the negative half-size becomes the adaptive count.
    {"d3_preset5.cfg",
     "%QV000D3",
     {{{"IntIniz", 57},
       {"IntFin", 57},
       {"IntVel", 53},
       {"NIterazioni", 20},
       {"FlagCalcVel", 2},
       {"FlagWindowing", 2},
       {"SemiDimCalcVel", 5},
       {"flagAdaptive", 5},
       {"numInitIt", 3}},
      {},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {2}},
       {"FlagWindowingVec", {2}},
       {"SemiDimCalcVelVec", {5}},
       {"FlagDirectCorrVec", {0, 0, 1}}}}},
    {"i3_simple.cfg",
     "%QV000I3",
     {{{"FlagBordo", 1},       {"IntIniz", 7},        {"IntFin", 57},         {"FlagInt", 2},
       {"IntCorr", 1},         {"IntVel", 53},        {"FlagDirectCorr", 2},  {"NIterazioni", 4},
       {"FlagValid", 1},       {"SemiDimValid", 2},   {"FlagAttivaValSN", 1}, {"FlagSecMax", 0},
       {"FlagCorrezioneVel", 2}, {"FlagCalcVel", 2},  {"FlagWindowing", -3},  {"SemiDimCalcVel", 4},
       {"flagAdaptive", 4},    {"numInitIt", 3}},
      {{"SogliaMed", 3.5},
       {"ErroreMed", 0.25},
       {"SogliaSN", 1.75},
       {"SogliaFcl", 0.2},
       {"SogliaNoise", 6},
       {"SogliaStd", 7}},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {2}},
       // Direct correlation from entry 2 + 3 - 2 on; windowing after the
       // numInitIt initial passes.
       {"FlagWindowingVec", {0, 0, 0, 3}},
       {"SemiDimCalcVelVec", {4}},
       {"FlagDirectCorrVec", {0, 0, 0, 1}}}}},
    // Switched-off blocks are skipped line by line; their fields keep the
    // defaults whatever the skipped lines hold.
    {"i3_blocks_off.cfg",
     "%QV000I3",
     {{{"FlagBordo", 1},
       {"IntIniz", 7},
       {"IntFin", 57},
       {"FlagInt", 2},
       {"IntCorr", 1},
       {"IntVel", 53},
       {"FlagDirectCorr", 2},
       {"NIterazioni", 4},
       {"numInitIt", 3}},
      {},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {0}},
       {"FlagWindowingVec", {0}},
       {"SemiDimCalcVelVec", {0}},
       {"FlagDirectCorrVec", {0, 0, 0, 1}}}}},
    {"n3_complete.cfg",
     "%QV000N3",
     {{{"FlagBordo", 1},      {"IntIniz", 7},         {"IntFin", 57},          {"FlagInt", 2},
       {"IntCorr", 1},        {"IntVel", 53},         {"FlagDirectCorr", 2},   {"NIterazioni", 4},
       {"FlagValid", 1},      {"SemiDimValid", 2},    {"FlagAttivaValSN", 1},  {"FlagSecMax", 0},
       {"FlagCorrezioneVel", 2}, {"FlagValidNog", 1}, {"FlagCorrHart", 2},     {"FlagCalcVel", 2},
       {"FlagWindowing", 3},  {"SemiDimCalcVel", 4},  {"LarMin", 2},           {"LarMax", 9},
       {"FlagSommaProd", 0},  {"ItAtt", -1000},       {"FlagFilt", 2},         {"FlagRemNoise", -2},
       {"numInitIt", 3}},
      {{"SogliaMed", 3.5},   {"ErroreMed", 0.25}, {"SogliaSN", 1.75},     {"SogliaFcl", 0.2},
       {"SogliaNoise", 6},   {"SogliaStd", 7},    {"SogliaMedia", 0.125}, {"SogliaNumVet", 9},
       {"InfoSi", 3},        {"InfoNo", -1},      {"MaxC", 0.5},          {"MinC", 0.25},
       {"CutOffH", 12},      {"VelCutH", 3},      {"CutOffW", 14},        {"VelCutW", 5},
       {"PercFc", 0.05},     {"PercCap", 0.75}},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {2}},
       {"FlagWindowingVec", {3}},
       {"SemiDimCalcVelVec", {4}},
       {"FlagDirectCorrVec", {0, 0, 0, 1}}}}},
    {"n3_blocks_off.cfg",
     "%QV000N3",
     {{{"FlagBordo", 1},
       {"IntIniz", 7},
       {"IntFin", 57},
       {"FlagInt", 2},
       {"IntCorr", 1},
       {"IntVel", 53},
       {"FlagDirectCorr", 2},
       {"NIterazioni", 4},
       {"numInitIt", 3}},
      {},
      {{"HCellaVec", k643216},
       {"WCellaVec", k643216},
       {"HOverlapVec", k32168},
       {"WOverlapVec", k32168},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {0}},
       {"FlagWindowingVec", {0}},
       {"SemiDimCalcVelVec", {0}},
       {"FlagDirectCorrVec", {0, 0, 0, 1}}}}},
    // Windows 64 -> 16 in two halvings plus one final pass at the final steps;
    // validation code 9 = neighbourhood test with half-size 2.
    {"qv3_oldest.cfg",
     "%QV00003",
     {{{"SemiDimValid", 2},   {"FlagValidNog", 1},  {"FlagValid", 0},      {"FlagAttivaValSN", 1},
       {"FlagCorrHart", 2},   {"FlagCorrezioneVel", 2}, {"IntIniz", 57},   {"IntFin", 53},
       {"FlagInt", 1},        {"IntCorr", 2},       {"IntVel", 53},        {"SemiDimCalcVel", 3},
       {"flagAdaptive", 3},   {"LarMin", 2},        {"LarMax", 10},        {"FlagCalcVel", 2},
       {"FlagWindowing", -1}, {"FlagSommaProd", 1}, {"FlagDirectCorr", 0}, {"NIterazioni", 1},
       {"ItAtt", -1000},      {"FlagFilt", 1},      {"FlagRemNoise", 0},   {"numInitIt", 4}},
      {{"SogliaSN", 1.3},   {"SogliaMed", 2.5}, {"ErroreMed", 0.75}, {"SogliaMedia", 0.5},
       {"SogliaNumVet", 4}, {"SogliaNoise", 6}, {"SogliaStd", 7},    {"InfoSi", 1},
       {"InfoNo", 0},       {"MaxC", 0.7},      {"MinC", 0.3},       {"CutOffH", 20},
       {"VelCutH", 2},      {"CutOffW", 22},    {"VelCutW", 3},      {"PercFc", 0.5},
       {"PercCap", -0.5}},
      {{"HCellaVec", {64, 32, 16, 16}},
       {"WCellaVec", {64, 32, 16, 16}},
       {"HOverlapVec", {8, 8, 8, 8}},
       {"WOverlapVec", {8, 8, 8, 8}},
       {"MaxDispInCCVec", {-2, -4}},
       {"FlagCalcVelVec", {2}},
       {"FlagWindowingVec", {0, 0, 0, 0, 1}},
       {"SemiDimCalcVelVec", {3}},
       {"FlagDirectCorrVec", {0}}}}},
};

// gtest calls this to name a failing parameter, so messages show the fixture file instead of a
// byte dump of the struct.
void PrintTo(const ValidCase &c, std::ostream *os) { *os << c.file; }

class PivCfgValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(PivCfgValid, ReadsEveryField) {
  const ValidCase &c = GetParam();
  Record r;
  ASSERT_EQ(r.read(kDir + c.file), 0);
  // Exactly eight bytes of TagProc are taken, so the tag need not be followed by a terminating
  // zero.
  EXPECT_EQ(std::string(r.in.TagProc, 8), c.tag);
  // Every scalar and vector is checked, not only those the fixture sets, so a stray write to an
  // unrelated field also fails.
  ExpectRecord(r.in, c.ex);
}

// Every valid fixture is a process that the parameter checks accept on a
// 512 x 512 image.
TEST_P(PivCfgValid, PassesTheParameterChecks) {
  Record r;
  ASSERT_EQ(r.read(kDir + GetParam().file), 0);
  // The image size is set by hand because the checks are run on an image of 512 x 512; every
  // fixture's largest window of 64 fits in it.
  r.in.ImgH = r.in.ImgW = 512;
  EXPECT_EQ(VerificaInputPivProcess(&r.in), 0);
}

// Test names come from the file name up to the first dot, e.g. n5_full.cfg gives n5_full. Fixture
// names must therefore use only characters that gtest accepts in a name.
INSTANTIATE_TEST_SUITE_P(Fixtures, PivCfgValid, ::testing::ValuesIn(kValid),
                         [](const ::testing::TestParamInfo<ValidCase> &i) {
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

// code is the reader's return value for the file: 0 is never expected here.
struct BrokenCase {
  const char *file;
  int code;
};

const BrokenCase kBroken[] = {
    {"bad_n5_line11_two.cfg", -12},          // item 11 is file line 12
    {"bad_n5_line11_two_comment.cfg", -13},  // a comment line before it counts
    {"bad_n5_truncated.cfg", -22},           // the missing line after the last one
    {"bad_n5_vector_element.cfg", -2},       // [64 x 16]
    {"bad_n5_scalar_not_allowed.cfg", -4},   // row steps must be a vector
    {"bad_n5_line7_count.cfg", -8},          // two schemes instead of three
    {"bad_n5_no_comma.cfg", -7},
    {"bad_d3_preset.cfg", -7},               // preset 6 does not exist
    {"bad_i3_value.cfg", -18},               // SogliaMed 'abc' inside block A
    {"bad_i3_directcorr.cfg", -12},          // -5 + 3 - 1 entries: no schedule
    {"bad_n3_skip_eof.cfg", -37},            // file ends inside the skipped block B
    {"bad_qv3_growing.cfg", -2},             // H0 8 below Hf 16
    {"bad_qv3_zero_final.cfg", -5},          // Wf 0
    {"bad_qv3_last_index.cfg", -13},         // nLast 50 leaves no schedule entry
    {"bad_tag.cfg", -2000},
    {"empty.cfg", -1},
    {"does_not_exist.cfg", -1000},
};

void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.file; }

class PivCfgBroken : public ::testing::TestWithParam<BrokenCase> {};

// Whatever line fails, every vector pointer must be null afterwards. Only the pointers are
// checked; the length members may keep stale values.
TEST_P(PivCfgBroken, FailsWithTheLineAndReleasesTheVectors) {
  const BrokenCase &c = GetParam();
  Record r;
  EXPECT_EQ(r.read(kDir + c.file), c.code);
  for (const auto &kv : kVecs) EXPECT_EQ(r.in.*(kv.second.ptr), nullptr) << kv.first;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PivCfgBroken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase> &i) {
                           std::string n = i.param.file;
                           return n.substr(0, n.find('.'));
                         });

// 99 and 9.0 are overwritten with 1 and 1.5 although the file cannot be opened. This shows the
// defaults are applied before the open is attempted.
TEST(PivCfgDispatch, MissingFileKeepsTheDefaults) {
  Record r;
  r.in.IntIniz = 99;
  r.in.SogliaSN = 9.0f;
  ASSERT_EQ(r.read(kDir + "does_not_exist.cfg"), -1000);
  EXPECT_EQ(r.in.IntIniz, 1);
  EXPECT_FLOAT_EQ(r.in.SogliaSN, 1.5f);
}

// The unreadable tag stays in the record so that the caller can report it with the -2000 code.
TEST(PivCfgDispatch, UnknownTagIsKeptForTheMessage) {
  Record r;
  ASSERT_EQ(r.read(kDir + "bad_tag.cfg"), -2000);
  EXPECT_EQ(std::string(r.in.TagProc, 8), "%QV999X9");
}

// A failure keeps the scalars read before it (documented: only the vectors
// are dropped).
TEST(PivCfgDispatch, FailureKeepsScalarsReadBefore) {
  // IntFin 53 and PassoValid 2 are the n5_full values of items before item 11. Reading stops at
  // the failing line, but what it had already stored stays.
  Record r;
  ASSERT_EQ(r.read(kDir + "bad_n5_line11_two.cfg"), -12);
  EXPECT_EQ(r.in.IntFin, 53);
  EXPECT_EQ(r.in.PassoValid, 2);
}

// A reused record starts from the defaults: nothing of an earlier file stays.
TEST(PivCfgDispatch, SecondReadStartsFromDefaults) {
  // The three fields checked hold 2, 0.125 and 1 after n3_complete. After i3_blocks_off, whose
  // skipped blocks leave them unset, they must be back to the defaults 0, 0 and 2.
  Record r;
  ASSERT_EQ(r.read(kDir + "n3_complete.cfg"), 0);
  ASSERT_EQ(r.read(kDir + "i3_blocks_off.cfg"), 0);
  EXPECT_EQ(r.in.FlagFilt, 0);
  EXPECT_FLOAT_EQ(r.in.SogliaMedia, 0.0f);
  EXPECT_EQ(r.in.FlagValid, 2);
}

// Two extra integer lines are appended to a copy of the oldest fixture, with a comment line
// between them. The comment must be skipped, and the extras land in e1 and e2.
TEST(PivCfgDispatch, ExtraLinesOfTheOldestFormat) {
  const std::string path = MakeScratchFile("pivcfg_extra");
  ASSERT_FALSE(path.empty());
  std::ifstream src(kDir + "qv3_oldest.cfg");
  std::stringstream ss;
  ss << src.rdbuf() << "11, first extra\n% comment\n22, second extra\n";
  std::ofstream(path) << ss.str();
  Record r;
  int e1 = 0, e2 = 0;
  EXPECT_EQ(r.read(path, &e1, &e2), 0);
  EXPECT_EQ(e1, 11);
  EXPECT_EQ(e2, 22);
  // Asked for but missing: the line after the end.
  int e3 = 0;
  Record r2;
  // On the untouched fixture the first extra value is sought on the line past its end, and the
  // reader fails with minus that line's number.
  EXPECT_EQ(r2.read(kDir + "qv3_oldest.cfg", &e1, &e3), -50);
  // The scratch file is removed only here. The EXPECTs above do not return early, so a failing
  // check still reaches this line.
  unlink(path.c_str());
}

// Variants of a fixture built by replacing one item line (item 1 is the
// line after the tag).
class PivCfgLine : public ::testing::Test {
 protected:
  // Each test gets its own scratch path. An empty path means no file could be made, and the test
  // stops before writing to it.
  void SetUp() override {
    path_ = MakeScratchFile("pivcfg_line");
    ASSERT_FALSE(path_.empty());
  }
  // TearDown runs even after a failed ASSERT, so the scratch file never outlives its test.
  void TearDown() override { unlink(path_.c_str()); }
  // Index 0 of the line list is the tag, so item n is file line n+1. A refused item therefore
  // reads back as -(n+1). An item beyond the file's last line makes at() throw std::out_of_range,
  // which gtest reports as a failure.
  int readWith(const char *base, int item, const std::string &text) {
    std::ifstream src(kDir + base);
    std::vector<std::string> l;
    std::string line;
    while (std::getline(src, line)) l.push_back(line);
    l.at(item) = text;
    std::ofstream out(path_);
    for (auto &s : l) out << s << "\n";
    out.close();
    // The result lands in r_, so callers inspect r_.in right after the call. Each call starts
    // again from the untouched fixture, never from an earlier variant.
    return r_.read(path_);
  }
  Record r_;
  std::string path_;
};

class PivCfgN5Line : public PivCfgLine {
 protected:
  // Binds the base file to n5_full.cfg so that only the item and its text vary.
  int readWith(int item, const std::string &text) { return PivCfgLine::readWith("n5_full.cfg", item, text); }
};

// Item 10 is [FlagValid SemiDimValid x x PassoValid]. A missing, zero or negative stride gives 1.
// Each element is rounded to the nearest integer, halves away from zero: 1.6 gives 2, 2.5 gives 3,
// 2.49 gives 2, -0.6 gives -1.
TEST_F(PivCfgN5Line, ValidationStrideAndRounding) {
  struct Row {
    const char *text;
    int flagValid, semiDim, passo;
  } rows[] = {
      {"[1 2 2 0.5], four elements", 1, 2, 1},
      {"[1 2 2 0.5 0], stride 0", 1, 2, 1},
      {"[1 2 2 0.5 3], stride 3", 1, 2, 3},
      {"[1.6 2.5 2 0.5 2.49], rounded", 2, 3, 2},
      {"[0.4 -0.6 2 0.5 -4], rounded", 0, -1, 1},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(readWith(10, row.text), 0) << row.text;
    EXPECT_EQ(r_.in.FlagValid, row.flagValid) << row.text;
    EXPECT_EQ(r_.in.SemiDimValid, row.semiDim) << row.text;
    EXPECT_EQ(r_.in.PassoValid, row.passo) << row.text;
  }
  EXPECT_EQ(readWith(10, "[1 2 2], three"), -11);
  EXPECT_EQ(readWith(10, "[1 2 2 0.5 3 4], six"), -11);
  EXPECT_EQ(readWith(10, "[1e300 2 2 0.5], no int"), -11);
}

// The rows fit this rule: with the flag on, PercCap keeps the value as written ([1 0.5] gives 0.5,
// [2 -0.5] gives -0.5); with it off it becomes minus its size ([0 0.5] gives -0.5). A plain 0
// gives -1.05, as in n5_scalars.
TEST_F(PivCfgN5Line, CapSignFollowsItsFlag) {
  struct Row {
    const char *text;
    float cap;
  } rows[] = {{"[0 0.5], off", -0.5f}, {"[1 0.5], on", 0.5f}, {"[0 -0.5], off", -0.5f},
              {"[2 -0.5], on", -0.5f}, {"0, scalar", -1.05f}};
  for (const Row &row : rows) {
    ASSERT_EQ(readWith(28, row.text), 0) << row.text;
    EXPECT_FLOAT_EQ(r_.in.PercCap, row.cap) << row.text;
  }
}

TEST_F(PivCfgN5Line, ScalarOnlyWhereAllowed) {
  // Vector-only items refuse the plain form with their line number.
  for (int item : {1, 3, 13, 17, 18, 19, 20, 21, 22})
    EXPECT_EQ(readWith(item, "7, plain"), -(item + 1)) << item;
  // A scalar that does not parse is refused as well.
  EXPECT_EQ(readWith(2, "x, plain"), -3);
  // Restart request kept as written; 0 means a fresh run.
  ASSERT_EQ(readWith(25, "3, restart"), 0);
  // ItAtt takes the plain number exactly, whereas n5_full holds -1000 there.
  EXPECT_EQ(r_.in.ItAtt, 3);
  // Vectors with a blank element list are empty.
  ASSERT_EQ(readWith(20, "[], none"), 0);
  // An empty list stores no array and a length of 0, rather than a zero-length allocation.
  EXPECT_EQ(r_.in.SemiDimCalcVelVec, nullptr);
  EXPECT_EQ(r_.in.DimSemiDimCalcVelVec, 0);
}

// numInitIt is the length of the longest of the nine vectors. Lengthening MaxDispInCCVec to 7
// entries raises it from 5 to 7.
TEST_F(PivCfgN5Line, ScheduleLengthCountsEveryVector) {
  ASSERT_EQ(readWith(22, "[-2 -4 6 6 6 6 6], long"), 0);
  EXPECT_EQ(r_.in.numInitIt, 7);
  ASSERT_EQ(readWith(21, "[0], short"), 0);
  // Cutting item 21 to one entry (the five-entry FlagDirectCorrVec, as numInitIt drops to 4)
  // leaves FlagWindowingVec {0, 0, 3, 3} as the longest, hence 4.
  EXPECT_EQ(r_.in.numInitIt, 4);  // FlagWindowingVec
}

// Oldest format: the coded validation item (half-size in sixes, kind in the
// remainder) and the S/N item (-1 off, above 1 S/N test, else peak height).
TEST_F(PivCfgLine, OldestValidationCode) {
  // The rows fit half-size = code / 6 + 1, with the remainder choosing the test. For example, 14 =
  // 2 * 6 + 2 gives half-size 3 and, like remainder 2, FlagValid 1 with FlagSecMax 1, while 9
  // leaves remainder 3, the neighbourhood test.
  struct Row {
    int code, semiDim, valid, nog, secMax;
  } rows[] = {{0, 1, 0, 0, 1}, {1, 1, 1, 0, 0}, {2, 1, 1, 0, 1}, {3, 1, 0, 1, 1},
              {4, 1, 2, 0, 0}, {5, 1, 2, 0, 1}, {9, 2, 0, 1, 1}, {14, 3, 1, 0, 1}};
  for (const Row &row : rows) {
    ASSERT_EQ(readWith("qv3_oldest.cfg", 13, std::to_string(row.code) + ", code"), 0) << row.code;
    EXPECT_EQ(r_.in.SemiDimValid, row.semiDim) << row.code;
    EXPECT_EQ(r_.in.FlagValid, row.valid) << row.code;
    EXPECT_EQ(r_.in.FlagValidNog, row.nog) << row.code;
    EXPECT_EQ(r_.in.FlagSecMax, row.secMax) << row.code;
  }
}

// Exactly 1 falls on the peak-height side: S/N becomes 1.001 and SogliaFcl takes 1.0. The rows
// with -1 and 1.3 leave SogliaFcl at 0.3, the value qv3_oldest leaves it at.
TEST_F(PivCfgLine, OldestSignalThreshold) {
  struct Row {
    const char *text;
    int flag;
    float sn, fcl;
  } rows[] = {{"-1, tests off", 0, -1.0f, 0.3f},
              {"1.3, S/N test", 1, 1.3f, 0.3f},
              {"0.4, peak height", 2, 1.001f, 0.4f},
              {"1, peak height", 2, 1.001f, 1.0f}};
  for (const Row &row : rows) {
    ASSERT_EQ(readWith("qv3_oldest.cfg", 14, row.text), 0) << row.text;
    EXPECT_EQ(r_.in.FlagAttivaValSN, row.flag) << row.text;
    EXPECT_FLOAT_EQ(r_.in.SogliaSN, row.sn) << row.text;
    EXPECT_FLOAT_EQ(r_.in.SogliaFcl, row.fcl) << row.text;
    // Every form is a process the checks accept (-1 included: S/N test off).
    r_.in.ImgH = r_.in.ImgW = 512;
    EXPECT_EQ(VerificaInputPivProcess(&r_.in), 0) << row.text;
  }
}

// A "%QV000D3" preset table row by row.
TEST_F(PivCfgLine, PresetTable) {
  struct Row {
    int preset, interp, vel, nIt, calcVel, windowing, semiDim, adaptive;
  } rows[] = {{0, 3, 1, 0, 0, 0, 0, 0},    {1, 1, 1, 1, 0, 0, 0, 0},    {2, 53, 52, 2, 0, 0, 0, 0},
              {3, 57, 53, 2, 2, 2, 0, 0},  {4, 57, 53, 20, 2, 2, 3, 0}, {5, 57, 53, 20, 2, 2, 5, 5}};
  for (const Row &row : rows) {
    ASSERT_EQ(readWith("d3_preset5.cfg", 6, std::to_string(row.preset) + ", preset"), 0);
    EXPECT_EQ(r_.in.IntIniz, row.interp) << row.preset;
    EXPECT_EQ(r_.in.IntFin, row.interp) << row.preset;
    EXPECT_EQ(r_.in.IntVel, row.vel) << row.preset;
    EXPECT_EQ(r_.in.NIterazioni, row.nIt) << row.preset;
    EXPECT_EQ(r_.in.FlagCalcVel, row.calcVel) << row.preset;
    EXPECT_EQ(r_.in.FlagWindowing, row.windowing) << row.preset;
    EXPECT_EQ(r_.in.SemiDimCalcVel, row.semiDim) << row.preset;
    EXPECT_EQ(r_.in.flagAdaptive, row.adaptive) << row.preset;
  }
  EXPECT_EQ(readWith("d3_preset5.cfg", 6, "-1, preset"), -7);
}

// Window schedule of the oldest format, computed by hand from the rules:
// passes I from log2 of the ratio, a final pass when the final steps differ
// from the final windows, step mode K, final-pass count nLast, noRefine.
struct ScheduleCase {
  // The fields follow ProgrammaDivisioni's parameter order. J is not an argument: it goes into
  // NIterazioni before the call, and result is the expected return code.
  const char *name;
  int stepH, stepW, stepHf, stepWf, Hf, Wf, H0, W0, nLast, noRefine, K, J;
  int result;
  std::vector<int> h, w, sh, sw;
};

// For example, "halvings" has ratio 64 / 16 = 4, hence two halvings (64, 32, 16). Final steps of 8
// differ from final windows of 16, so one more 16 pass follows, giving four entries with steps of
// 8. Error rows expect no vectors at all.
const ScheduleCase kSchedules[] = {
    {"halvings", 8, 8, 8, 8, 16, 16, 64, 64, 0, 0, 0, 1, 0,
     {64, 32, 16, 16}, {64, 32, 16, 16}, {8, 8, 8, 8}, {8, 8, 8, 8}},
    // K 1: steps follow the windows while they shrink; the last |K| entries
    // take the final steps.
    {"step_mode", 32, 32, 8, 8, 16, 16, 64, 64, 0, 0, 1, 2, 0,
     {64, 32, 16, 16, 16, 16}, {64, 32, 16, 16, 16, 16},
     {64, 32, 16, 32, 32, 8}, {64, 32, 16, 32, 32, 8}},
    {"no_refine", 16, 16, 16, 16, 16, 16, 32, 32, 1, 1, 0, 3, 0,
     {32, 32, 32, 32, 32}, {32, 32, 32, 32, 32}, {16, 16, 16, 16, 16}, {16, 16, 16, 16, 16}},
    // Equal initial and final widths shorten the refinement.
    {"equal_widths", 32, 16, 16, 32, 16, 32, 64, 32, 0, 0, 0, 5, 0,
     {64, 16}, {32, 32}, {32, 16}, {16, 32}},
    // Ratio 3: two passes with the shrink factor sqrt(3) (48/1.732 = 27.7).
    {"ratio_three", 8, 8, 8, 8, 16, 16, 48, 48, 0, 0, 0, 0, 0,
     {48, 27, 16, 16}, {48, 27, 16, 16}, {8, 8, 8, 8}, {8, 8, 8, 8}},
    {"zero_H0", 8, 8, 8, 8, 16, 16, 0, 64, 0, 0, 0, 1, -2, {}, {}, {}, {}},
    {"negative_W0", 8, 8, 8, 8, 16, 16, 64, -1, 0, 0, 0, 1, -3, {}, {}, {}, {}},
    {"zero_Hf", 8, 8, 8, 8, 0, 16, 64, 64, 0, 0, 0, 1, -4, {}, {}, {}, {}},
    {"zero_Wf", 8, 8, 8, 8, 16, 0, 64, 64, 0, 0, 0, 1, -5, {}, {}, {}, {}},
    {"growing_H", 8, 8, 8, 8, 32, 16, 16, 64, 0, 0, 0, 1, -2, {}, {}, {}, {}},
    {"growing_W", 8, 8, 8, 8, 16, 32, 64, 16, 0, 0, 0, 1, -3, {}, {}, {}, {}},
    {"nLast_too_large", 8, 8, 8, 8, 16, 16, 64, 64, 50, 0, 0, 1, -13, {}, {}, {}, {}},
    {"K_too_large", 8, 8, 8, 8, 16, 16, 64, 64, 0, 0, -50, 1, -10, {}, {}, {}, {}},
    // More passes than a run may have: refused before the vectors are made.
    {"passes_beyond_bound", 8, 8, 8, 8, 16, 16, 64, 64, 1, 0, 0, 100000000, -13, {}, {}, {}, {}},
    {"step_passes_beyond_bound", 8, 8, 8, 8, 16, 16, 64, 64, 0, 0, 1, 20000, -10, {}, {}, {}, {}},
};

// Names a failing parameter by its case name in gtest output.
void PrintTo(const ScheduleCase &c, std::ostream *os) { *os << c.name; }

class PivCfgSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(PivCfgSchedule, BuildsTheFourVectors) {
  const ScheduleCase &c = GetParam();
  Record r;
  // NIterazioni is the only route by which J reaches the builder, so it must be set before the
  // call.
  r.in.NIterazioni = c.J;
  ASSERT_EQ(ProgrammaDivisioni(&r.in, c.stepH, c.stepW, c.stepHf, c.stepWf, c.Hf, c.Wf, c.H0, c.W0,
                               c.nLast, c.noRefine, c.K),
            c.result);
  // On any failing code the window vector must not have been allocated. Only HCellaVec is checked
  // for that.
  if (c.result != 0) {
    EXPECT_EQ(r.in.HCellaVec, nullptr);
    return;
  }
  EXPECT_EQ(vecOf(r.in, kVecs.at("HCellaVec")), c.h);
  EXPECT_EQ(vecOf(r.in, kVecs.at("WCellaVec")), c.w);
  EXPECT_EQ(vecOf(r.in, kVecs.at("HOverlapVec")), c.sh);
  EXPECT_EQ(vecOf(r.in, kVecs.at("WOverlapVec")), c.sw);
}

// Case names serve directly as test names, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PivCfgSchedule, ::testing::ValuesIn(kSchedules),
                         [](const ::testing::TestParamInfo<ScheduleCase> &i) { return i.param.name; });

// initVecsIvar forgets a pointer without freeing it, while DeallocaVecsIvar frees and nulls it.
// Both keep the length of 2, and both return -1 on a null record.
TEST(PivCfgVecs, InitForgetsAndDeallocaReleases) {
  PIV_Input in;
  std::memset(&in, 0, sizeof in);
  int *a = static_cast<int *>(std::malloc(2 * sizeof(int)));
  in.FlagDirectCorrVec = a;
  in.DimFlagDirectCorrVec = 2;
  EXPECT_EQ(initVecsIvar(&in), 0);
  EXPECT_EQ(in.FlagDirectCorrVec, nullptr);
  EXPECT_EQ(in.DimFlagDirectCorrVec, 2);
  // The pointer forgotten by initVecsIvar is handed back so that DeallocaVecsIvar frees it, since
  // nothing else holds it.
  in.FlagDirectCorrVec = a;
  EXPECT_EQ(DeallocaVecsIvar(&in), 0);  // releases a (the sanitizer build sees a leak otherwise)
  EXPECT_EQ(in.FlagDirectCorrVec, nullptr);
  EXPECT_EQ(in.DimFlagDirectCorrVec, 2);
  EXPECT_EQ(initVecsIvar(nullptr), -1);
  EXPECT_EQ(DeallocaVecsIvar(nullptr), -1);
}

}  // namespace
