// Neighbourhood validation by region growing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "foundation/all_deall.h"
#include "piv/PivRegion.h"
#include "piv/PivReplace.h"

namespace {

struct RegionGrid {
  PIV_WorkState w;
  RegionGrid(int R, int C, float u0, float v0) {
    std::memset(&w, 0, sizeof(w));
    w.NRigGriglia = R;
    w.NColGriglia = C;
    for (Tom_Real ***m : {&w.u, &w.v, &w.Info})
      *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R + 2, C + 2));
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        w.u[i][j] = u0;
        w.v[i][j] = v0;
        w.Info[i][j] = 1.0f;
      }
    w.SogliaMedia = 0.1f;
    w.SogliaNumVet = 0.1f;
    w.fnCorreggiVettori = CorreggiVettori0;
  }
  ~RegionGrid() {
    for (Tom_Real ***m : {&w.u, &w.v, &w.Info}) handmade_aligned_free(*m);
  }
  RegionGrid(const RegionGrid &) = delete;
  RegionGrid &operator=(const RegionGrid &) = delete;
  int countInfo(float value) const {
    int n = 0;
    for (int i = 1; i <= w.NRigGriglia; ++i)
      for (int j = 1; j <= w.NColGriglia; ++j) n += std::fabs(w.Info[i][j] - value) < 1e-3f;
    return n;
  }
};

}  // namespace

// A uniform non-zero field: the seed is (1, 1) and one region covers the grid.
TEST(PivRegion, UniformFieldIsOneValidRegion) {
  RegionGrid g(6, 7, 1.2f, -1.6f);
  DatiValidNogPunto punti[42];
  DatiValidNog s{};
  s.Punti = punti;
  s.Libero = 0;
  s.Regione = 1;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 7; ++j) g.w.Info[i][j] = 0.0f;
  ASSERT_EQ(Step1ValidNog(&g.w, &s), 0);
  EXPECT_EQ(punti[0].r, 1);
  EXPECT_EQ(punti[0].c, 1);

  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 7; ++j) g.w.Info[i][j] = (i + j) % 5 ? 1.0f : 0.0f;
  EXPECT_EQ(ValidazioneNog(&g.w), 0);
  EXPECT_EQ(g.countInfo(1.0f), 42);
  EXPECT_EQ(g.w.NVect, 42);
  EXPECT_EQ(g.w.NVectNonCalc, 8);  // the zeros counted on entry
}

// A stagnant flow is coherent: with a usable threshold it is one valid region
// (not a wholesale rejection); with SogliaMedia 0 nothing grows and the
// replacement has no valid vector left.
TEST(PivRegion, ZeroField) {
  {
    RegionGrid g(5, 5, 0.0f, 0.0f);
    EXPECT_EQ(ValidazioneNog(&g.w), 0);
    EXPECT_EQ(g.w.NVect, 25);
    EXPECT_EQ(g.countInfo(1.0f), 25);
  }
  for (int corr : {0, 1}) {
    RegionGrid g(5, 5, 0.0f, 0.0f);
    g.w.SogliaMedia = 0.0f;
    g.w.fnCorreggiVettori = corr == 0 ? CorreggiVettori0 : CorreggiVettori1;
    EXPECT_EQ(ValidazioneNog(&g.w), -5);
    EXPECT_EQ(g.w.NVect, 0);
    EXPECT_EQ(g.countInfo(0.0f), 25);
  }
}

// A 20 x 20 field of |d| = 2 with a 3 x 3 block of |d| = 5: the block forms a
// small region (L = 40) and is invalid and replaced; the rest is one region.
TEST(PivRegion, SmallBlockIsRejectedAndReplaced) {
  RegionGrid g(20, 20, 1.2f, 1.6f);
  for (int i = 9; i <= 11; ++i)
    for (int j = 5; j <= 7; ++j) {
      g.w.u[i][j] = 3.0f;
      g.w.v[i][j] = 4.0f;
    }
  EXPECT_EQ(ValidazioneNog(&g.w), 0);
  EXPECT_EQ(g.w.NVect, 391);
  for (int i = 1; i <= 20; ++i)
    for (int j = 1; j <= 20; ++j) {
      const bool block = i >= 9 && i <= 11 && j >= 5 && j <= 7;
      EXPECT_FLOAT_EQ(g.w.Info[i][j], block ? 0.0f : 1.0f) << i << "," << j;
      EXPECT_NEAR(g.w.u[i][j], 1.2f, 1e-6) << i << "," << j;
      EXPECT_NEAR(g.w.v[i][j], 1.6f, 1e-6) << i << "," << j;
    }
}

// Extrapolation test: the deviation is judged against |t|, so a falling
// magnitude (negative extrapolation) does not accept an arbitrary point.
TEST(PivRegion, ExtrapolationUsesMagnitudeOfT) {
  struct Case {
    float e, h, o;
    bool accepted;
  };
  const Case cases[] = {
      {1.0f, 2.0f, 3.1f, true},     // t = 3, 3 % off
      {1.0f, 2.0f, 3.5f, false},    // 17 % off
      {10.0f, 1.0f, 100.0f, false}, // t = -8: accepted with a signed divisor
      {10.0f, 1.0f, 0.5f, false},   // t = -8, |o - t| / |t| > 1
      {2.0f, 1.0f, 0.0f, true},     // t = 0, o = 0: no deviation
  };
  for (const Case &k : cases) {
    RegionGrid g(1, 3, 0.0f, 0.0f);
    g.w.u[1][1] = k.e;
    g.w.u[1][2] = k.h;
    g.w.u[1][3] = k.o;
    g.w.Info[1][1] = 1.0f;
    g.w.Info[1][2] = 1.0f;
    g.w.Info[1][3] = 0.0f;
    DatiValidNogPunto punti[3] = {{1, 1}, {1, 2}, {0, 0}};
    DatiValidNog s{};
    s.Punti = punti;
    s.NPunti = 2;
    s.Regione = 1;
    s.Libero = 0;
    s.SogliaMedia = 0.1f;
    ControllaViciniValidNogExt(&g.w, &s, 1, 1, 1, 2);
    EXPECT_EQ(s.NPunti, k.accepted ? 3 : 2) << k.e << " " << k.h << " " << k.o;
    EXPECT_FLOAT_EQ(g.w.Info[1][3], k.accepted ? 1.0f : 0.0f);
  }
}

// With SogliaNumVet 0 the size limit is 1: a two-vector region is valid, a
// single vector is not.
TEST(PivRegion, SizeLimitWithZeroFraction) {
  RegionGrid g(1, 4, 0.0f, 0.0f);
  g.w.SogliaNumVet = 0.0f;
  g.w.SogliaMedia = 0.05f;
  const float mags[4] = {1.0f, 1.0f, 9.0f, 30.0f};
  for (int j = 1; j <= 4; ++j) g.w.u[1][j] = mags[j - 1];
  g.w.fnCorreggiVettori = CorreggiVettori2;
  EXPECT_EQ(ValidazioneNog(&g.w), 0);
  EXPECT_FLOAT_EQ(g.w.Info[1][1], 1.0f);
  EXPECT_FLOAT_EQ(g.w.Info[1][2], 1.0f);
  EXPECT_FLOAT_EQ(g.w.Info[1][3], 0.0f);
  EXPECT_FLOAT_EQ(g.w.Info[1][4], 0.0f);
  EXPECT_EQ(g.w.NVect, 2);
}

// A failed allocation leaves Info untouched and runs no replacement.
TEST(PivRegion, AllocationFailure) {
  RegionGrid g(3, 3, 1.0f, 0.0f);
  g.w.Info[2][2] = 0.0f;
  PivFailAllocAfter_ForTest(1);
  const int rc = ValidazioneNog(&g.w);
  PivFailAllocAfter_ForTest(0);
  EXPECT_EQ(rc, -1);
  EXPECT_FLOAT_EQ(g.w.Info[2][2], 0.0f);
  EXPECT_FLOAT_EQ(g.w.Info[1][1], 1.0f);
}
