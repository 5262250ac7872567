// Particle records and containers: growth, aliasing, copies, links, grids.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "particles/GestPart.h"

namespace {

// A set of n particles with recognisable contents (particle i has x = i,
// record i has linkDx = i), built through the public growth functions.
struct Set {
  ParticlesTR s;
  explicit Set(int n) {
    Init_ParticlesTR(&s);
    s.Part.nMax = n;
    EXPECT_EQ(ReAlloc_ParticlesTR(&s), 0);
    s.Part.n = n;
    for (int i = 0; i < n; ++i) fill(i);
  }
  ~Set() { DeAlloc_ParticlesTR(&s); }
  void fill(int i) {
    s.Part.P[i] = Part3D{float(i), 10.0f + i, 20.0f + i, 100.0f + i, 3.0f};
    s.Dati.D[i] = Dati_TR{i, -i, -1, 7 * i, -1.0f, 0.5f + i, 10.5f + i, 20.5f + i};
  }
  void expectFilled(int n) const {
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(s.Part.P[i].x, float(i)) << i;
      EXPECT_EQ(s.Part.P[i].I, 100.0f + i) << i;
      EXPECT_EQ(s.Dati.D[i].linkDx, i) << i;
      EXPECT_EQ(s.Dati.D[i].z, 20.5f + i) << i;
    }
  }
};

bool isZeroSet(const ParticlesTR &s) {
  return s.Part.P == nullptr && s.Dati.D == nullptr && s.Part.DatiTR == nullptr && s.Part.n == 0 &&
         s.Part.nMax == 0 && s.Dati.nMax == 0 && s.nCont == 0 && s.nTrue == 0;
}

TEST(Percorso, PushGrowsTo50000ThenDoublesKeepingRecords) {
  Percorso p;
  Init_Percorso(&p);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(Push_Percorso(&p, i, i + 1, -1, -1), i);
    if (i == 0) {
      EXPECT_EQ(p.nMax, 50000);
    }
  }
  EXPECT_EQ(p.nMax, 50000);
  EXPECT_EQ(Push_Percorso(&p, 7, 8, 9, 10), 50000);
  EXPECT_EQ(p.nMax, 100000);
  EXPECT_EQ(p.n, 50001);
  // Arguments are (firstStep, firstIndex, lastStep, lastIndex); the record is
  // stored as {firstStep, lastStep, firstIndex, lastIndex}.
  EXPECT_EQ(p.P[50000].firstStep, 7);
  EXPECT_EQ(p.P[50000].firstIndex, 8);
  EXPECT_EQ(p.P[50000].lastStep, 9);
  EXPECT_EQ(p.P[50000].lastIndex, 10);
  for (int i : {0, 1, 49999}) {
    EXPECT_EQ(p.P[i].firstStep, i);
    EXPECT_EQ(p.P[i].firstIndex, i + 1);
    EXPECT_EQ(p.P[i].lastStep, -1);
  }
  DeAlloc_Percorso(&p);
  EXPECT_EQ(p.P, nullptr);
  EXPECT_EQ(p.n, 0);
}

TEST(Percorso, FailedGrowthReleasesAndReturnsMinusOne) {
  Percorso p;
  Init_Percorso(&p);
  ASSERT_EQ(Push_Percorso(&p, 0, 0, -1, -1), 0);
  // A capacity that cannot be doubled in 32 bits stands for a failed
  // allocation: the list is released, nothing leaks (checked under ASan).
  p.nMax = p.n = INT32_MAX / 2 + 1;
  EXPECT_EQ(Push_Percorso(&p, 1, 1, -1, -1), -1);
  EXPECT_EQ(p.P, nullptr);
  EXPECT_EQ(p.n, 0);
  EXPECT_EQ(p.nMax, 0);
  p.nMax = -5;
  EXPECT_EQ(ReAlloc_Percorso(&p), ERR_PERCORSO_MEM);
  EXPECT_EQ(p.nMax, 0);
}

struct NumCase {
  int capP, capD, n;
  int want;  // resulting capacity of both arrays; -1: unchanged
};
void PrintTo(const NumCase &c, std::ostream *os) {
  *os << "capacities " << c.capP << " and " << c.capD << " n " << c.n;
}

class TRNum : public ::testing::TestWithParam<NumCase> {};

TEST_P(TRNum, GrowsBothArraysEquallyAndKeepsAliasAndData) {
  const NumCase c = GetParam();
  ParticlesTR s;
  Init_ParticlesTR(&s);
  s.Part.nMax = c.capP;
  ASSERT_EQ(ReAllocParticles3D(&s.Part), 0);
  s.Dati.nMax = c.capD;
  ASSERT_EQ(ReAlloc_Dati_TR(&s.Dati), 0);
  s.Part.DatiTR = s.Dati.D;
  const int keep = c.capP < c.capD ? c.capP : c.capD;
  for (int i = 0; i < keep; ++i) {
    s.Part.P[i].x = float(i);
    s.Dati.D[i].path = i;
  }
  const Part3D *oldP = s.Part.P;
  ASSERT_EQ(ReAlloc_ParticlesTRNum(&s, c.n), 0);
  if (c.want < 0) {
    EXPECT_EQ(s.Part.nMax, c.capP);
    EXPECT_EQ(s.Dati.nMax, c.capD);
    EXPECT_EQ(s.Part.P, oldP);
  } else {
    EXPECT_EQ(s.Part.nMax, c.want);
    EXPECT_EQ(s.Dati.nMax, c.want);
    EXPECT_GT(s.Part.nMax, c.n);  // slot n exists
  }
  EXPECT_EQ(s.Part.DatiTR, s.Dati.D);
  for (int i = 0; i < keep; ++i) {
    EXPECT_EQ(s.Part.P[i].x, float(i));
    EXPECT_EQ(s.Dati.D[i].path, i);
  }
  DeAlloc_ParticlesTR(&s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TRNum,
                         ::testing::Values(NumCase{10, 10, 5, -1},    // below both: nothing
                                           NumCase{10, 10, 10, 20},   // equal is not below
                                           NumCase{10, 4, 3, -1},     // below the smaller one too
                                           NumCase{10, 4, 7, 20},     // not below the Dati_TR capacity
                                           NumCase{4, 10, 30, 60},    // n is the largest
                                           NumCase{0, 0, 0, 1}));     // empty set asked for slot 0

TEST(ParticlesTR, ReallocEqualisesCapacitiesAndRefreshesAlias) {
  Set a(6);
  a.s.Part.nMax = 40;
  ASSERT_EQ(ReAllocParticles3D(&a.s.Part), 0);
  a.s.Part.DatiTR = nullptr;  // stale on purpose
  ASSERT_EQ(ReAlloc_Dati_ParticlesTR(&a.s), 0);
  EXPECT_EQ(a.s.Dati.nMax, 40);
  EXPECT_EQ(a.s.Part.DatiTR, a.s.Dati.D);
  a.expectFilled(6);

  a.s.Dati.nMax = 90;
  a.s.Part.DatiTR = nullptr;
  ASSERT_EQ(ReAlloc_ParticlesTR(&a.s), 0);
  EXPECT_EQ(a.s.Part.nMax, 90);
  EXPECT_EQ(a.s.Dati.nMax, 90);
  EXPECT_EQ(a.s.Part.DatiTR, a.s.Dati.D);
  a.expectFilled(6);
}

TEST(ParticlesTR, FailedGrowthReleasesTheWholeSet) {
  {
    Set a(5);
    EXPECT_EQ(ReAlloc_ParticlesTRNum(&a.s, INT32_MAX), -1);
    EXPECT_TRUE(isZeroSet(a.s));
  }
  {
    Set a(5);
    a.s.Part.nMax = -1;
    EXPECT_EQ(ReAlloc_ParticlesTR(&a.s), 0);  // the larger capacity (5) wins
    a.s.Dati.nMax = -3;
    a.s.Part.nMax = -3;
    EXPECT_EQ(ReAlloc_ParticlesTR(&a.s), -1);
    EXPECT_TRUE(isZeroSet(a.s));
  }
  {
    Particles3D p;
    InitParticles3D(&p);
    p.nMax = -2;
    EXPECT_EQ(ReAllocParticles3D(&p), -1);
    EXPECT_EQ(p.P, nullptr);
    PosPart3D q;
    InitPosPart3D(&q);
    q.nMax = 3;
    ASSERT_EQ(ReAllocPosPart3D(&q), 0);
    q.P[2][2] = 1.5f;
    q.nMax = -1;
    EXPECT_EQ(ReAllocPosPart3D(&q), -1);
    EXPECT_EQ(q.P, nullptr);
    EXPECT_EQ(q.nMax, 0);
  }
}

TEST(ParticlesTR, ResetKeepsStorage) {
  Set a(4);
  a.s.nCont = 3;
  Part3D *p = a.s.Part.P;
  Reset_ParticlesTR(&a.s);
  EXPECT_EQ(a.s.nCont, 0);
  EXPECT_EQ(a.s.Part.n, 0);
  EXPECT_EQ(a.s.Part.P, p);
  EXPECT_EQ(a.s.Part.nMax, 4);
}

TEST(Copies, CopiaPartRaisesCapacityAndCopies) {
  Set a(8);
  Particles3D d;
  InitParticles3D(&d);
  ASSERT_EQ(CopiaPart(&d, &a.s.Part), 0);
  EXPECT_EQ(d.n, 8);
  EXPECT_EQ(d.nMax, 9);
  EXPECT_EQ(std::memcmp(d.P, a.s.Part.P, 8 * sizeof(Part3D)), 0);
  // A smaller copy into a larger list keeps the capacity.
  Set b(2);
  ASSERT_EQ(CopiaPart(&d, &b.s.Part), 0);
  EXPECT_EQ(d.n, 2);
  EXPECT_EQ(d.nMax, 9);
  EXPECT_EQ(d.P[1].x, 1.0f);
  // An empty source gives an empty, valid list.
  Particles3D e;
  InitParticles3D(&e);
  Particles3D f;
  InitParticles3D(&f);
  ASSERT_EQ(CopiaPart(&f, &e), 0);
  EXPECT_EQ(f.n, 0);
  DeAllocParticles3D(&d);
  DeAllocParticles3D(&f);
}

TEST(Copies, SwapAndCopyMoveParticleWithItsRecord) {
  Set a(5), b(3);
  ScambiaPa(&a.s, 1, 4);
  EXPECT_EQ(a.s.Part.P[1].x, 4.0f);
  EXPECT_EQ(a.s.Dati.D[1].linkDx, 4);
  EXPECT_EQ(a.s.Part.P[4].x, 1.0f);
  EXPECT_EQ(a.s.Dati.D[4].linkDx, 1);
  ScambiaPa(&a.s, 2, 2);
  EXPECT_EQ(a.s.Part.P[2].x, 2.0f);
  CopiaPaDa(&b.s, 0, &a.s, 3);
  EXPECT_EQ(b.s.Part.P[0].x, 3.0f);
  EXPECT_EQ(b.s.Dati.D[0].linkDx, 3);
  EXPECT_EQ(b.s.Dati.D[0].path, 21);
}

TEST(Links, DirectionSelectsTheLink) {
  Set a(3);
  // dx non-zero: forward link; 0: backward link.
  for (int dx : {1, 2, -1}) {
    EXPECT_EQ(getFwdBwdPointer(a.s.Dati.D, 2, dx), &a.s.Dati.D[2].linkDx) << dx;
  }
  EXPECT_EQ(getFwdBwdPointer(a.s.Dati.D, 2, 0), &a.s.Dati.D[2].linkSx);
  setFwdBwdIndex(a.s.Dati.D, 1, 42, 1);
  setFwdBwdIndex(a.s.Dati.D, 1, 43, 0);
  EXPECT_EQ(a.s.Dati.D[1].linkDx, 42);
  EXPECT_EQ(a.s.Dati.D[1].linkSx, 43);
  resetAllFwdBwdIndex(&a.s, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.s.Dati.D[i].linkSx, -1);
  }
  EXPECT_EQ(a.s.Dati.D[1].linkDx, 42);  // the other link is untouched
  resetAllFwdBwdIndex(&a.s, 1);
  EXPECT_EQ(a.s.Dati.D[1].linkDx, -1);
}

TEST(Flags, StateCodes) {
  struct {
    int code, nop, pop, oldNew;
  } cases[] = {{0, 0, 0, 0},  {-1, 1, 0, 0}, {-2, 0, 0, 0},  {-8, 0, 0, 0},
               {-9, 0, 0, 1}, {-10, 0, 1, 1}, {-11, 0, 0, 1}, {INT_MIN, 0, 0, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(isNop(c.code), c.nop) << c.code;
    EXPECT_EQ(isPop(c.code), c.pop) << c.code;
    EXPECT_EQ(isOldOrNewPop(c.code), c.oldNew) << c.code;
  }
}

TEST(Flags, InsideBoxIncludesLimits) {
  const float box[6] = {0, 1, 2, 10, 11, 12};
  struct {
    Part3D p;
    int in;
  } cases[] = {
      {{0, 1, 2, 0, 0}, 1},     {{10, 11, 12, 0, 0}, 1}, {{5, 5, 5, 0, 0}, 1},
      {{-0.01f, 5, 5, 0, 0}, 0}, {{5, 11.01f, 5, 0, 0}, 0}, {{5, 5, 12.5f, 0, 0}, 0},
      {{5, 5, 1.9f, 0, 0}, 0},   {{NAN, 5, 5, 0, 0}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isPartInsideBox(&c.p, box), c.in) << c.p.x << " " << c.p.y << " " << c.p.z;
  }
}

TEST(Grids, ConvertiPartShiftAndScale) {
  Set a(4);
  a.s.Part.x0 = 1.0f, a.s.Part.y0 = -2.0f, a.s.Part.z0 = 0.5f, a.s.Part.res = 2.5f;
  // Origin moved by +1 physical unit on every axis, same resolution: every
  // coordinate (particle and record) moves by -res voxels.
  ASSERT_EQ(ConvertiPart(&a.s, 2.0f, -1.0f, 1.5f, 2.5f), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(a.s.Part.P[i].x, i - 2.5f, 1e-5f);
    EXPECT_NEAR(a.s.Part.P[i].y, 10.0f + i - 2.5f, 1e-5f);
    EXPECT_NEAR(a.s.Part.P[i].z, 20.0f + i - 2.5f, 1e-5f);
    EXPECT_NEAR(a.s.Dati.D[i].x, 0.5f + i - 2.5f, 1e-5f);
    EXPECT_NEAR(a.s.Dati.D[i].z, 20.5f + i - 2.5f, 1e-5f);
    EXPECT_EQ(a.s.Part.P[i].I, 100.0f + i);  // only positions move
  }
  EXPECT_EQ(a.s.Part.x0, 1.0f);  // the geometry is the caller's to update

  // Same origin, resolution doubled: voxel centres map to (0.5 + c) * 2 - 0.5.
  Set b(2);
  b.s.Part.res = 1.0f;
  ASSERT_EQ(ConvertiPart(&b.s, 0, 0, 0, 2.0f), 0);
  EXPECT_NEAR(b.s.Part.P[1].x, 2.5f, 1e-6f);
  EXPECT_NEAR(b.s.Part.P[1].y, 22.5f, 1e-6f);

  // Same geometry: nothing moves; a non-positive resolution is refused.
  Set c(2);
  c.s.Part.res = 1.0f;
  ASSERT_EQ(ConvertiPart(&c.s, 0, 0, 0, 1.0f), 0);
  c.expectFilled(2);
  EXPECT_EQ(ConvertiPart(&c.s, 0, 0, 0, 0.0f), -1);
  c.expectFilled(2);
}

}  // namespace
