// Life cycle of the stereo records: every buffer slot emptied, released once,
// defaults restored; a second release is harmless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "foundation/all_deall.h"
#include "piv/PivCfg.h"
#include "piv/PivStat.h"
#include "stereo/datiproc.h"
#include "stereo_fixture.h"

namespace {

// Allocates a rows x cols matrix of T through AmallocCore (two dimensions). The release functions
// under test must free it, or handmade_aligned_free does where a test keeps the pointers.
template <typename T>
T **Mat(int rows, int cols) {
  return static_cast<T **>(AmallocCore(1, sizeof(T), nullptr, 2, rows, cols));
}

// Fills every buffer slot of the record with a fresh array.
void FillBuffers(datiproc &dp) {
  // cost gets two rows of 28 constants, one row per camera.
  dp.cost = Mat<double>(2, 28);
  for (int k = 0; k < 2; k++) {
    // Each camera k gets both exposures in every image form: 8-bit, 16-bit, float as read, and
    // rectified. It also gets both displacement maps. This way a release that skips any slot
    // leaves a non-null pointer for AllEmpty to find.
    dp.ImgA[k] = Mat<unsigned char>(4, 5);
    dp.ImgB[k] = Mat<unsigned char>(4, 5);
    dp.SImgA[k] = Mat<uint16_t>(4, 5);
    dp.SImgB[k] = Mat<uint16_t>(4, 5);
    dp.ImgAori[k] = Mat<float>(4, 5);
    dp.ImgBori[k] = Mat<float>(4, 5);
    dp.ImgAradd[k] = Mat<float>(3, 6);
    dp.ImgBradd[k] = Mat<float>(3, 6);
    dp.dX[k] = Mat<float>(3, 6);
    dp.dY[k] = Mat<float>(3, 6);
  }
}

// Every pointer slot from cost to dY, as raw addresses.
std::vector<void *> Slots(const datiproc &dp) {
  // cost comes first, then ten slots for each camera: 1 + 2 * 10 = 21 addresses in all.
  std::vector<void *> v{dp.cost};
  for (int k = 0; k < 2; k++)
    for (void *p : {(void *)dp.ImgA[k], (void *)dp.ImgB[k], (void *)dp.SImgA[k],
                    (void *)dp.SImgB[k], (void *)dp.ImgAori[k], (void *)dp.ImgBori[k],
                    (void *)dp.ImgAradd[k], (void *)dp.ImgBradd[k], (void *)dp.dX[k],
                    (void *)dp.dY[k]})
      v.push_back(p);
  return v;
}

// True only when all 21 addresses from Slots are null.
bool AllEmpty(const datiproc &dp) {
  for (void *p : Slots(dp))
    if (p) return false;
  return true;
}

TEST(DatiProc, ReleaseEmptiesEverySlotAndMayBeRepeated) {
  // Value-initialised, so any slot FillBuffers does not touch starts null.
  datiproc dp{};
  FillBuffers(dp);
  dp.FlagCal = 10;
  dp.Cam = 1;
  EXPECT_EQ(dealDatiProc(&dp), 0);
  EXPECT_TRUE(AllEmpty(dp));
  EXPECT_EQ(dp.FlagCal, 10);  // only buffers are touched
  EXPECT_EQ(dp.Cam, 1);
  // The record has already been emptied, so a second release meets only null slots and still
  // reports 0.
  EXPECT_EQ(dealDatiProc(&dp), 0);
  EXPECT_EQ(dealDatiProc(nullptr), -1);
}

TEST(DatiProc, InitEmptiesWithoutReleasing) {
  datiproc dp;
  // The 0x5a bytes make every slot look like a live pointer. initDatiProc must overwrite them
  // without ever freeing them.
  std::memset(&dp, 0x5a, sizeof dp);  // a record never initialised
  EXPECT_EQ(initDatiProc(&dp), 0);
  EXPECT_TRUE(AllEmpty(dp));
  EXPECT_EQ(dp.FlagCoordRad, 0);
  // An int filled with the same byte pattern gives the value that a field init leaves alone must
  // still hold.
  int other;
  std::memset(&other, 0x5a, sizeof other);
  EXPECT_EQ(dp.FlagCal, other);  // other fields left as they were
  EXPECT_EQ(dp.RigaPart, other);

  // held has live buffers. init must only null its slots, so the addresses are saved first and
  // freed by hand afterwards; otherwise they would leak.
  datiproc held{};
  FillBuffers(held);
  const auto before = Slots(held);
  initDatiProc(&held);
  for (void *p : before) handmade_aligned_free(p);  // still ours: not released by init
  EXPECT_EQ(initDatiProc(nullptr), -1);
}

TEST(DatiProc, ImagesAsReadAreReleasedAlone) {
  datiproc dp{};
  FillBuffers(dp);
  // Only the images as read (ImgA, ImgB, SImgA, SImgB) are released. The float originals, the
  // rectified images, the displacement maps and cost remain, and dealDatiProc frees them below.
  EXPECT_EQ(DeallImgDatiproc(&dp), 0);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(dp.ImgA[k], nullptr);
    EXPECT_EQ(dp.ImgB[k], nullptr);
    EXPECT_EQ(dp.SImgA[k], nullptr);
    EXPECT_EQ(dp.SImgB[k], nullptr);
    EXPECT_NE(dp.ImgAori[k], nullptr);
    EXPECT_NE(dp.dY[k], nullptr);
  }
  EXPECT_NE(dp.cost, nullptr);
  dealDatiProc(&dp);
  EXPECT_EQ(DeallImgDatiproc(nullptr), -1);
}

// Ten 2-D maps of 3 x 4, plus tanCsi (3 x 4 x 2), CC (3 x 4 cells of 8 x 8) and CCrot (3 x 4 cells
// of 5 x 8). Every map pointer of the record is set.
void FillMaps(DispAvgCorr &d) {
  const int H = 3, W = 4;
  for (Tom_Real ***m : {&d.teta, &d.dOrt, &d.dPar, &d.dParOld, &d.widthPar, &d.maxCC, &d.x, &d.y,
                        &d.z, &d.info})
    *m = Mat<float>(H, W);
  d.tanCsi = static_cast<Tom_Real ***>(AmallocCore(1, sizeof(float), nullptr, 3, H, W, 2));
  d.CC = static_cast<Tom_Real ****>(AmallocCore(1, sizeof(float), nullptr, 4, H, W, 8, 8));
  d.CCrot = static_cast<Tom_Real ****>(AmallocCore(1, sizeof(float), nullptr, 4, H, W, 5, 8));
}

TEST(DispAvgCorrRecord, DefaultsAndFullRelease) {
  datiproc dp{};
  DispAvgCorr d;
  // The 0x33 fill checks that init writes every byte. memcmp against want also compares padding,
  // so init must clear the whole record and not just each field.
  std::memset(&d, 0x33, sizeof d);
  ASSERT_EQ(InitDisparityAvgCor(&dp, &d), 0);
  // want is all zero except for the defaults init must set: nIterMaxValid 5, numStd 3 and the
  // three minStd floors of 0.2.
  DispAvgCorr want;
  std::memset(&want, 0, sizeof want);
  want.nIterMaxValid = 5;
  want.numStd = 3.0f;
  want.minStdDOrt = want.minStdDPar = want.minStdMaxCC = 0.2f;
  EXPECT_EQ(0, std::memcmp(&d, &want, sizeof d));

  FillBuffers(dp);
  FillMaps(d);
  // Changing HCella and nIterMaxValid before the release shows that DeallocaDisparityAvgCor
  // restores the defaults as well as freeing the maps.
  d.HCella = 32;
  d.nIterMaxValid = 9;
  EXPECT_EQ(DeallocaDisparityAvgCor(&dp, &d), 0);
  EXPECT_TRUE(AllEmpty(dp));
  EXPECT_EQ(0, std::memcmp(&d, &want, sizeof d));  // defaults back, maps released
  EXPECT_EQ(DeallocaDisparityAvgCor(&dp, &d), 0);  // second release: nothing left

  FillMaps(d);
  // deallocaStructDispAvgCorr frees the maps alone; here it gets no datiproc.
  EXPECT_EQ(deallocaStructDispAvgCorr(&d), 0);
  EXPECT_EQ(d.CC, nullptr);
  EXPECT_EQ(d.teta, nullptr);
  EXPECT_EQ(deallocaStructDispAvgCorr(nullptr), -1);
  EXPECT_EQ(InitDisparityAvgCor(&dp, nullptr), -1);
}

// A job's whole set: PIV input with schedule vectors and message buffer,
// statistics matrices and the stereo buffers.
struct JobSet {
  datiproc dp{};
  PIV_Input inp;
  StatVar st;
  // The 0x44 fill checks that each Init sets every slot it owns. The same pattern lets the Soloff
  // test spot the fields an Init leaves untouched.
  JobSet() {
    std::memset(static_cast<void *>(&inp), 0x44, sizeof inp);
    std::memset(&st, 0x44, sizeof st);
    std::memset(&dp, 0x44, sizeof dp);
  }
  // Gives every owned pointer a live allocation, so each Dealloca must free all of them; st.acc is
  // 2 x 3 x 3 doubles.
  void Fill() {
    FillBuffers(dp);
    inp.NomeFile = static_cast<char *>(std::malloc(MAX_CHAR));
    inp.HCellaVec = static_cast<int *>(std::malloc(3 * sizeof(int)));
    inp.FlagDirectCorrVec = static_cast<int *>(std::malloc(3 * sizeof(int)));
    st.u = Mat<float>(3, 3);
    st.z = Mat<float>(3, 3);
    st.acc = static_cast<double ***>(AmallocCore(1, sizeof(double), nullptr, 3, 2, 3, 3));
  }
};

TEST(StereoJobRecords, DisparitySetStartsEmptyAndIsReleasedTwice) {
  JobSet j;
  // The disparity Init nulls the name buffer, the schedule vectors, every buffer slot and the
  // statistics matrices, and it links inp.pDatiProc to dp.
  ASSERT_EQ(InitTuttoDisparity(&j.dp, &j.inp, &j.st), 0);
  EXPECT_EQ(j.inp.NomeFile, nullptr);
  EXPECT_EQ(j.inp.pDatiProc, &j.dp);
  EXPECT_EQ(j.inp.HCellaVec, nullptr);
  EXPECT_EQ(j.inp.SemiDimCalcVelVec, nullptr);
  EXPECT_TRUE(AllEmpty(j.dp));
  EXPECT_EQ(j.st.x, nullptr);
  EXPECT_EQ(j.st.uwp, nullptr);
  EXPECT_EQ(j.st.acc, nullptr);
  j.Fill();
  EXPECT_EQ(DeallocaTuttoDisparity(&j.dp, &j.inp, &j.st), 0);
  EXPECT_TRUE(AllEmpty(j.dp));
  EXPECT_EQ(j.inp.NomeFile, nullptr);
  EXPECT_EQ(j.inp.HCellaVec, nullptr);
  EXPECT_EQ(j.st.u, nullptr);
  EXPECT_EQ(DeallocaTuttoDisparity(&j.dp, &j.inp, &j.st), 0);
  EXPECT_EQ(InitTuttoDisparity(nullptr, &j.inp, &j.st), -1);
}

TEST(StereoJobRecords, SoloffSetTouchesOnlyItsSlots) {
  JobSet j;
  ASSERT_EQ(InitTuttoSoloff(&j.dp, &j.inp, &j.st), 0);
  EXPECT_EQ(j.dp.cost, nullptr);
  EXPECT_EQ(j.dp.ImgA[1], nullptr);
  EXPECT_EQ(j.dp.SImgB[0], nullptr);
  EXPECT_EQ(j.inp.pDatiProc, &j.dp);
  EXPECT_EQ(j.st.acc, nullptr);
  // Untouched: the schedule vectors and the other buffer slots.
  void *garbage;
  // A pointer filled with 0x44 bytes is the value of any slot InitTuttoSoloff leaves as it found
  // it.
  std::memset(&garbage, 0x44, sizeof garbage);
  EXPECT_EQ(static_cast<void *>(j.inp.HCellaVec), garbage);
  EXPECT_EQ(static_cast<void *>(j.dp.dX[0]), garbage);

  // The Soloff job holds only the constants and the images read.
  j.dp.ImgAori[0] = j.dp.ImgAori[1] = j.dp.ImgBori[0] = j.dp.ImgBori[1] = nullptr;
  j.dp.ImgAradd[0] = j.dp.ImgAradd[1] = j.dp.ImgBradd[0] = j.dp.ImgBradd[1] = nullptr;
  j.dp.dX[0] = j.dp.dX[1] = j.dp.dY[0] = j.dp.dY[1] = nullptr;
  initVecsIvar(&j.inp);
  j.dp.cost = Mat<double>(2, 28);
  j.dp.SImgA[0] = Mat<uint16_t>(4, 4);
  j.dp.ImgB[1] = Mat<unsigned char>(4, 4);
  j.inp.NomeFile = static_cast<char *>(std::malloc(MAX_CHAR));
  j.inp.WCellaVec = static_cast<int *>(std::malloc(sizeof(int)));
  j.st.v = Mat<float>(3, 3);
  EXPECT_EQ(DeallocaTuttoSoloff(&j.dp, &j.inp, &j.st), 0);
  EXPECT_TRUE(AllEmpty(j.dp));
  EXPECT_EQ(j.inp.NomeFile, nullptr);
  EXPECT_EQ(j.inp.WCellaVec, nullptr);
  EXPECT_EQ(j.st.v, nullptr);
  EXPECT_EQ(DeallocaTuttoSoloff(&j.dp, &j.inp, &j.st), 0);
  // A null PIV input is refused with -1, as a null datiproc is for the disparity set.
  EXPECT_EQ(InitTuttoSoloff(&j.dp, nullptr, &j.st), -1);
}

}  // namespace
