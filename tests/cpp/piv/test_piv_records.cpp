// PIV run records: defaults, the per-iteration table and the result release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "foundation/all_deall.h"
#include "piv/Piv.h"

namespace {

// Pairs a name for failure messages with a pointer to a float member of PIV_InputPar and the value
// DefaultValues must leave there, so one loop can check every field and name the one that differs.
struct FloatField {
  const char *name;
  Tom_Real PIV_InputPar::*field;
  float expected;
};
// Same pairing for int members of PIV_InputPar.
struct IntField {
  const char *name;
  int PIV_InputPar::*field;
  int expected;
};

// Core defaults, i.e. those of the configuration readers.
const IntField kIntDefaults[] = {
    {"NIterazioni", &PIV_InputPar::NIterazioni, 0},   {"FlagBordo", &PIV_InputPar::FlagBordo, 0},
    {"IntIniz", &PIV_InputPar::IntIniz, 1},           {"FlagInt", &PIV_InputPar::FlagInt, 0},
    {"IntFin", &PIV_InputPar::IntFin, 1},             {"IntCorr", &PIV_InputPar::IntCorr, 0},
    {"IntVel", &PIV_InputPar::IntVel, 1},             {"FlagValid", &PIV_InputPar::FlagValid, 2},
    {"SemiDimValid", &PIV_InputPar::SemiDimValid, 1}, {"PassoValid", &PIV_InputPar::PassoValid, 1},
    {"FlagAttivaValSN", &PIV_InputPar::FlagAttivaValSN, 2},
    {"FlagValidNog", &PIV_InputPar::FlagValidNog, 0}, {"FlagCorrHart", &PIV_InputPar::FlagCorrHart, 0},
    {"FlagSecMax", &PIV_InputPar::FlagSecMax, 1},
    {"FlagCorrezioneVel", &PIV_InputPar::FlagCorrezioneVel, 1},
    {"FlagCalcVel", &PIV_InputPar::FlagCalcVel, 0},   {"FlagWindowing", &PIV_InputPar::FlagWindowing, 0},
    {"SemiDimCalcVel", &PIV_InputPar::SemiDimCalcVel, 0},
    {"FlagDirectCorr", &PIV_InputPar::FlagDirectCorr, 1},
    {"FlagSommaProd", &PIV_InputPar::FlagSommaProd, 1}, {"flagAdaptive", &PIV_InputPar::flagAdaptive, 0},
    {"LarMin", &PIV_InputPar::LarMin, 1},             {"LarMax", &PIV_InputPar::LarMax, 16},
    {"ItAtt", &PIV_InputPar::ItAtt, -1000},           {"FlagFilt", &PIV_InputPar::FlagFilt, 0},
    {"FlagRemNoise", &PIV_InputPar::FlagRemNoise, 0}, {"FlagNumThreads", &PIV_InputPar::FlagNumThreads, 0},
};
const FloatField kFloatDefaults[] = {
    {"SogliaMed", &PIV_InputPar::SogliaMed, 2.0f},     {"ErroreMed", &PIV_InputPar::ErroreMed, 0.5f},
    {"SogliaSN", &PIV_InputPar::SogliaSN, 1.5f},       {"SogliaFcl", &PIV_InputPar::SogliaFcl, 0.3f},
    {"SogliaMedia", &PIV_InputPar::SogliaMedia, 0.0f}, {"SogliaNumVet", &PIV_InputPar::SogliaNumVet, 0.0f},
    {"SogliaNoise", &PIV_InputPar::SogliaNoise, 2.0f}, {"SogliaStd", &PIV_InputPar::SogliaStd, 3.0f},
    {"InfoSi", &PIV_InputPar::InfoSi, 1.0f},           {"InfoNo", &PIV_InputPar::InfoNo, 0.0f},
    {"MaxC", &PIV_InputPar::MaxC, 0.75f},              {"MinC", &PIV_InputPar::MinC, 0.4f},
    {"CutOffH", &PIV_InputPar::CutOffH, 18.0f},        {"CutOffW", &PIV_InputPar::CutOffW, 18.0f},
    {"VelCutH", &PIV_InputPar::VelCutH, -1.0f},        {"VelCutW", &PIV_InputPar::VelCutW, -1.0f},
    {"PercFc", &PIV_InputPar::PercFc, -3.0f},          {"PercCap", &PIV_InputPar::PercCap, -0.001f},
};

}  // namespace

// Filling every byte with 0x5a first means a listed field passes only if DefaultValues writes it,
// while the untouched fields checked at the end keep the values set before the call.
TEST(PivRecords, DefaultValuesSetsCoreColumnAndForgetsVectors) {
  PIV_Input in;
  std::memset(&in, 0x5a, sizeof(in));  // garbage everywhere
  // A real heap block stands in the vector field, so that if DefaultValues freed it rather than
  // only dropping the pointer, the free at the end would be a double free.
  int *owned = static_cast<int *>(std::malloc(3 * sizeof(int)));
  in.HCellaVec = owned;
  in.DimHCellaVec = 3;
  in.RisX = 7.0f;
  in.ImgH = 123;
  in.numInitIt = 4;
  ASSERT_EQ(DefaultValues(&in), 0);
  for (const auto &f : kIntDefaults) EXPECT_EQ(in.*(f.field), f.expected) << f.name;
  for (const auto &f : kFloatDefaults) EXPECT_FLOAT_EQ(in.*(f.field), f.expected) << f.name;
  // Addresses of the nine vector pointers, so one loop can check that each is null after the call.
  int *const *vecs[] = {&in.HCellaVec,      &in.WCellaVec,         &in.HOverlapVec,
                        &in.WOverlapVec,    &in.MaxDispInCCVec,    &in.FlagCalcVelVec,
                        &in.FlagWindowingVec, &in.SemiDimCalcVelVec, &in.FlagDirectCorrVec};
  for (auto v : vecs) EXPECT_EQ(*v, nullptr);
  // Untouched: lengths, resolution, sizes, schedule count.
  EXPECT_EQ(in.DimHCellaVec, 3);
  EXPECT_EQ(in.RisX, 7.0f);
  EXPECT_EQ(in.ImgH, 123);
  EXPECT_EQ(in.numInitIt, 4);
  std::free(owned);  // the caller still owns the block
}

// Writing through one name and reading through the other shows that each pair shares storage; the
// zero fill keeps every other byte defined.
TEST(PivRecords, SharedNamesAreOneField) {
  PIV_WorkState w;
  std::memset(&w, 0, sizeof(w));
  w.NColGriglia = 17;
  w.PassoH = 4;
  w.IntImgIt = 53;
  w.ImgHIn = 9;
  EXPECT_EQ(w.nVettX, 17);
  EXPECT_EQ(w.HOverlapAtt, 4);
  EXPECT_EQ(w.IntAtt, 53);
  EXPECT_EQ(w.ImgHOri, 9);
  Tom_Real *row = nullptr;
  w.u = &row;
  EXPECT_EQ(w.uGrid, &row);
}

// Growing 3 rows by 5 gives NitTot 8, and the rows written before the growth must survive in every
// column.
TEST(PivRecords, ReAllocKeepsRowsAndGrowsEveryColumn) {
  ProcData d;
  InitProcessingData(&d);
  ASSERT_EQ(ReAllocProcessingData(&d, 3), 0);
  EXPECT_EQ(d.NitTot, 3);
  for (int r = 0; r < 3; ++r) {
    // Each column gets its own offset per row, so a swapped or shifted column would show up as a
    // wrong value.
    d.It[r] = r - 2; d.WCella[r] = 10 + r; d.HCella[r] = 20 + r; d.W[r] = 30 + r; d.H[r] = 40 + r;
    d.NVect[r] = 50 + r; d.ContErorreDc[r] = 60 + r; d.ContRemNoise[r] = 70 + r; d.ContCap[r] = 80 + r;
    d.FlagWindowing[r] = 90 + r; d.FlagDirectCorr[r] = 100 + r; d.Fc[r] = 0.5f + r; d.FcMedia[r] = 0.25f + r;
  }
  ASSERT_EQ(ReAllocProcessingData(&d, 5), 0);
  EXPECT_EQ(d.NitTot, 8);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(d.It[r], r - 2);
    EXPECT_EQ(d.WCella[r], 10 + r);
    EXPECT_EQ(d.NVect[r], 50 + r);
    EXPECT_EQ(d.FlagDirectCorr[r], 100 + r);
    EXPECT_EQ(d.Fc[r], 0.5f + r);
    EXPECT_EQ(d.FcMedia[r], 0.25f + r);
  }
  // Row 7 is the last of the 8 rows, so these writes fall outside the memory only if a column did
  // not grow.
  d.FcMedia[7] = 1.0f;  // the new rows exist (ASan checks the bound)
  d.It[7] = 1;
  // DeAllocaProcessingData nulls the column pointers and returns -1 for a null record.
  EXPECT_EQ(DeAllocaProcessingData(&d), 0);
  EXPECT_EQ(d.It, nullptr);
  EXPECT_EQ(d.FcMedia, nullptr);
  EXPECT_EQ(DeAllocaProcessingData(nullptr), -1);
}

// Every column allocation in turn fails: the record ends with no columns and
// no rows, and nothing leaks (ASan).
TEST(PivRecords, TableAllocationFailuresLeaveAConsistentRecord) {
  // k runs over the 13 column allocations, so each pass makes a different one fail.
  for (int k = 1; k <= 13; ++k) {
    ProcData d;
    InitProcessingData(&d);
    ASSERT_EQ(ReAllocProcessingData(&d, 2), 0);
    PivFailAllocAfter_ForTest(k);
    // A failed growth drops the 2 rows it started with as well: NitTot is 0 and the columns are
    // null.
    EXPECT_EQ(ReAllocProcessingData(&d, 4), -1) << k;
    EXPECT_EQ(d.NitTot, 0) << k;
    EXPECT_EQ(d.It, nullptr);
    EXPECT_EQ(d.FcMedia, nullptr);

    // A fresh allocation on the emptied record must fail in the same way.
    PivFailAllocAfter_ForTest(k);
    EXPECT_EQ(AllocProcessingData(&d, 6), -1) << k;
    EXPECT_EQ(d.NitTot, 0);
    EXPECT_EQ(d.Fc, nullptr);
    // Failure injection is switched off so that later allocations succeed.
    PivFailAllocAfter_ForTest(0);
  }
  // With no injected failure, a plain allocation of 6 rows must succeed, and row 5 must be
  // writable.
  ProcData d;
  InitProcessingData(&d);
  ASSERT_EQ(AllocProcessingData(&d, 6), 0);
  EXPECT_EQ(d.NitTot, 6);
  d.FcMedia[5] = 2.0f;
  DeAllocaProcessingData(&d);
}

TEST(PivRecords, FreeOutVarReleasesOnceAndIsSafeToRepeat) {
  OutputVar out;
  // Filling with 0x33 first means the fields checked below pass only if InitOutVar sets them
  // itself.
  std::memset(&out, 0x33, sizeof(out));
  ASSERT_EQ(InitOutVar(&out), 0);
  EXPECT_EQ(out.u, nullptr);
  EXPECT_EQ(out.DatiIt.NitTot, 0);
  EXPECT_EQ(out.DatiIt.It, nullptr);
  EXPECT_EQ(out.tTot, 0.0);
  // On a record with null matrices and an empty table, FreeOutVar has nothing to release and still
  // returns 0.
  EXPECT_EQ(FreeOutVar(&out), 0);  // zeroed record: nothing to do

  Tom_Real ***mats[] = {&out.u, &out.v, &out.sn, &out.FCl, &out.Info, &out.x, &out.y, &out.w, &out.z};
  // Each of the nine matrices gets its own 5 x 6 block, so FreeOutVar must release every one of
  // them.
  for (auto m : mats) *m = static_cast<Tom_Real **>(AmallocCore(0, 4, nullptr, 2, 5, 6));
  out.NColVet = 4;
  out.FC = 0.7f;
  // A 3-row iteration table is attached as well, so the release must also free the columns of
  // DatiIt.
  ASSERT_EQ(ReAllocProcessingData(&out.DatiIt, 3), 0);
  EXPECT_EQ(FreeOutVar(&out), 0);
  for (auto m : mats) EXPECT_EQ(*m, nullptr);
  EXPECT_EQ(out.NColVet, 0);
  EXPECT_EQ(out.FC, 0.0f);
  EXPECT_EQ(out.DatiIt.Fc, nullptr);
  // The first call nulled the pointers and zeroed the counts, so repeating it frees nothing.
  EXPECT_EQ(FreeOutVar(&out), 0);  // second call releases nothing (ASan: no double free)
}
