// Sequence statistics and the field and statistics files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>

#include "foundation/OutFun.h"
#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/PivStat.h"
#include "stereo/datiproc.h"
#include "stereo/soloff.h"
#include "support/test_files.h"

namespace {

Tom_Real **Mat(int rows, int cols, float val) {
  auto m = (Tom_Real **)AmallocCore(0, sizeof(Tom_Real), nullptr, 2, rows, cols);
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++) m[i][j] = val;
  return m;
}

// A field of nx x ny points, every vector valid (Info 1) with u, v given.
struct Campo {
  OutputVar o;
  Campo(int nx, int ny, float u = 0, float v = 0) {
    InitOutVar(&o);
    o.NColVet = nx;
    o.NRigVet = ny;
    o.u = Mat(ny + 2, nx + 2, u);
    o.v = Mat(ny + 2, nx + 2, v);
    o.sn = Mat(ny + 2, nx + 2, 2.5f);
    o.FCl = Mat(ny + 2, nx + 2, 0.5f);
    o.Info = Mat(ny + 2, nx + 2, 1.f);
    o.x = Mat(ny + 2, nx + 2, 0);
    o.y = Mat(ny + 2, nx + 2, 0);
    for (int i = 0; i < ny + 2; i++)
      for (int j = 0; j < nx + 2; j++) {
        o.x[i][j] = 16.f * j;
        o.y[i][j] = 16.f * i;
      }
  }
  ~Campo() { FreeOutVar(&o); }
};

// A statistics record of nx x ny sized through a dense-mode input record.
struct Stat {
  StatVar s{};
  Stat(int nx, int ny, int flags = STAT_UV, int sumAll = 0) {
    PIV_Input in{};
    in.NIterazioni = -1;
    in.ImgW = nx;
    in.ImgH = ny;
    s.flags = flags;
    s.sumAll = sumAll;
    EXPECT_EQ(InitStat(&s, &in, 0), 0);
  }
  ~Stat() { DeallocStat(&s); }
};


}  // namespace

TEST(PivStatMoments, TwoFieldsMeanAndVariance) {
  Stat st(3, 3);
  Campo a(3, 3, 1.f, 10.f), b(3, 3, 3.f, 14.f);
  a.o.Info[2][3] = 0.f;  // rejected in the first field
  SumStat(&a.o, &st.s, 1.f);
  SumStat(&b.o, &st.s, 1.f);
  EXPECT_EQ(st.s.count, 2);
  EXPECT_FLOAT_EQ(st.s.u[2][3], 3.f);  // sum before CalcStat, one sample only
  CalcStat(&st.s);
  EXPECT_FLOAT_EQ(st.s.u[1][1], 2.f);
  EXPECT_FLOAT_EQ(st.s.v[1][1], 12.f);
  EXPECT_FLOAT_EQ(st.s.uup[1][1], 1.f);
  EXPECT_FLOAT_EQ(st.s.vvp[1][1], 4.f);
  EXPECT_FLOAT_EQ(st.s.uvp[1][1], 2.f);
  EXPECT_FLOAT_EQ(st.s.NumVet[1][1], 2.f);
  EXPECT_FLOAT_EQ(st.s.NumVet[2][3], 1.f);
  EXPECT_FLOAT_EQ(st.s.u[2][3], 3.f);
  EXPECT_FLOAT_EQ(st.s.uup[2][3], 0.f);
  EXPECT_FLOAT_EQ(st.s.x[2][3], 48.f);
  EXPECT_FLOAT_EQ(st.s.y[2][3], 32.f);
}

TEST(PivStatMoments, SumAllDividesByFieldCountAndFillsNothing) {
  Stat st(3, 3, STAT_UV, 1);
  Campo a(3, 3, 1.f, 0.f), b(3, 3, 3.f, 0.f);
  a.o.Info[2][2] = 0.f;
  b.o.Info[2][2] = 0.f;  // never valid, still summed
  SumStat(&a.o, &st.s, 1.f);
  SumStat(&b.o, &st.s, 1.f);
  CalcStat(&st.s);
  EXPECT_FLOAT_EQ(st.s.u[2][2], 2.f);
  EXPECT_FLOAT_EQ(st.s.NumVet[2][2], 0.f);
}

TEST(PivStatMoments, LargeMeanSmallFluctuationKeepsItsVariance) {
  // 4000 fields of u = 1000 +- 0.01: variance 1e-4. In single-precision
  // sums of u^2 (~4e9, float spacing 512) the variance is lost entirely.
  Stat st(1, 1);
  Campo f(1, 1);
  for (int k = 0; k < 4000; k++) {
    f.o.u[1][1] = (k & 1) ? 1000.01f : 999.99f;
    SumStat(&f.o, &st.s, 1.f);
  }
  CalcStat(&st.s);
  const double d = (double)1000.01f - 1000.0;  // the float values actually added
  EXPECT_NEAR(st.s.u[1][1], 1000.0, 1e-3);
  EXPECT_NEAR(st.s.uup[1][1], d * d, 1e-6);
}

// A velocity that is not a finite float is no vector: SegnaNonFiniti gives
// the point zero components and the Info of a vector that is not valid, and
// touches nothing else; w counts only with the three-component flag. The
// statistics then neither count the point as valid nor carry inf or NaN,
// even when every point is summed.
struct NonFinitoCase {
  const char *name;
  int flags;
  int r, c;     // the point spoiled (0: none)
  int which;    // 0 u, 1 v, 2 w
  float value;
  long long marked;
};
void PrintTo(const NonFinitoCase &c, std::ostream *os) { *os << c.name; }
class PivStatNonFinite : public ::testing::TestWithParam<NonFinitoCase> {};

TEST_P(PivStatNonFinite, MarkedNotValidWithZeroComponents) {
  const NonFinitoCase &p = GetParam();
  Campo f(3, 2, 1.5f, -2.5f);
  f.o.w = Mat(4, 5, 0.75f);
  if (p.r > 0) {
    Tom_Real **m = p.which == 0 ? f.o.u : p.which == 1 ? f.o.v : f.o.w;
    m[p.r][p.c] = p.value;
  }
  EXPECT_EQ(SegnaNonFiniti(&f.o, p.flags, -7.f), p.marked);
  for (int i = 1; i <= 2; i++)
    for (int j = 1; j <= 3; j++) {
      const bool guasto = i == p.r && j == p.c, segnato = guasto && p.marked > 0;
      // A component left as spoiled (a finite one, or w of a two-component
      // field) keeps the value put there.
      const float atteso[3] = {1.5f, -2.5f, 0.75f};
      Tom_Real **m[3] = {f.o.u, f.o.v, f.o.w};
      for (int k = 0; k < 3; k++) {
        if (guasto && !segnato && k == p.which) continue;
        // w belongs to the vector only in a three-component field.
        const bool azzerato = segnato && (k < 2 || (p.flags & STAT_UVW));
        EXPECT_EQ(m[k][i][j], azzerato ? 0.f : atteso[k]) << k << ": " << i << "," << j;
      }
      EXPECT_EQ(f.o.Info[i][j], segnato ? -7.f : 1.f) << i << "," << j;
      EXPECT_EQ(f.o.sn[i][j], 2.5f);
    }
  // Every point summed (sumAll 1): the mean stays finite; the marked point
  // is no valid sample.
  Stat st(3, 2, STAT_UV | STAT_Z | STAT_UVW, 1);
  SumStat(&f.o, &st.s, 1.f);
  CalcStat(&st.s);
  for (int i = 1; i <= 2; i++)
    for (int j = 1; j <= 3; j++) {
      const bool segnato = p.marked > 0 && i == p.r && j == p.c;
      EXPECT_EQ(st.s.NumVet[i][j], segnato ? 0.f : 1.f);
      if (p.marked > 0 || p.r == 0) {
        EXPECT_TRUE(std::isfinite(st.s.u[i][j]) && std::isfinite(st.s.v[i][j]) &&
                    std::isfinite(st.s.w[i][j]) && std::isfinite(st.s.uup[i][j]));
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivStatNonFinite,
    ::testing::Values(NonFinitoCase{"AllFinite", STAT_UV, 0, 0, 0, 0, 0},
                      NonFinitoCase{"InfInU", STAT_UV, 2, 2, 0, HUGE_VALF, 1},
                      NonFinitoCase{"MinusInfInV", STAT_UV, 1, 3, 1, -HUGE_VALF, 1},
                      NonFinitoCase{"NaNInU", STAT_UV, 1, 1, 0, NAN, 1},
                      NonFinitoCase{"NaNInWThreeComponents", STAT_UV | STAT_UVW, 2, 3, 2, NAN, 1},
                      NonFinitoCase{"NaNInWTwoComponentsIgnored", STAT_UV, 2, 3, 2, NAN, 0},
                      NonFinitoCase{"LargestFloatIsFinite", STAT_UV | STAT_UVW, 2, 1, 0, 3.4e38f,
                                    0}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(PivStatNonFinite, EmptyOrMissingFieldMarksNothing) {
  EXPECT_EQ(SegnaNonFiniti(nullptr, STAT_UV, 0.f), 0);
  OutputVar vuoto;
  InitOutVar(&vuoto);
  EXPECT_EQ(SegnaNonFiniti(&vuoto, STAT_UV, 0.f), 0);
}

TEST(PivStatHoles, FilledFromPointsWithDataOnly) {
  struct Caso {
    const char *nome;
    int i, j;      // the hole
    float atteso;  // its value after filling
  };
  // 4 x 3 grid, u = column index at valid points.
  const Caso casi[] = {
      {"interior", 2, 2, (1 + 2 + 3 + 1 + 3 + 1 + 2 + 3) / 8.f},
      {"corner", 1, 1, (2 + 1 + 2) / 3.f},
      {"edge", 3, 4, (3 + 4 + 3) / 3.f},
  };
  for (const Caso &c : casi) {
    Stat st(4, 3);
    Campo f(4, 3);
    for (int i = 1; i <= 3; i++)
      for (int j = 1; j <= 4; j++) f.o.u[i][j] = (float)j;
    f.o.Info[c.i][c.j] = 0.f;
    SumStat(&f.o, &st.s, 1.f);
    CalcStat(&st.s);
    EXPECT_FLOAT_EQ(st.s.u[c.i][c.j], c.atteso) << c.nome;
    EXPECT_FLOAT_EQ(st.s.NumVet[c.i][c.j], 1.f) << c.nome;
  }
}

TEST(PivStatHoles, HoleSurroundedByOnesBecomesOne) {
  Stat st(3, 3);
  Campo f(3, 3, 1.f, 1.f);
  f.o.Info[2][2] = 0.f;
  SumStat(&f.o, &st.s, 1.f);
  CalcStat(&st.s);
  EXPECT_FLOAT_EQ(st.s.u[2][2], 1.f);
  EXPECT_FLOAT_EQ(st.s.v[2][2], 1.f);
}

TEST(PivStatHoles, ChainOfHolesUsesFilledNeighboursAndLeavesIsolatedEmpty) {
  // Row 1 valid (u = 4), rows 2 and 3 holes: row 2 fills from row 1, row 3
  // from the filled row 2. A grid with no valid point fills nothing.
  Stat st(3, 3);
  Campo f(3, 3, 4.f, 0.f);
  for (int i = 2; i <= 3; i++)
    for (int j = 1; j <= 3; j++) f.o.Info[i][j] = 0.f;
  SumStat(&f.o, &st.s, 1.f);
  CalcStat(&st.s);
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 3; j++) EXPECT_FLOAT_EQ(st.s.u[i][j], 4.f) << i << j;

  Stat vuota(2, 2);
  Campo g(2, 2, 4.f, 0.f);
  for (int i = 1; i <= 2; i++)
    for (int j = 1; j <= 2; j++) g.o.Info[i][j] = 0.f;
  SumStat(&g.o, &vuota.s, 1.f);
  CalcStat(&vuota.s);
  EXPECT_FLOAT_EQ(vuota.s.u[1][1], 0.f);
  EXPECT_FLOAT_EQ(vuota.s.NumVet[1][1], 0.f);
}

TEST(PivStatInit, GridSizes) {
  int h[1] = {33}, w[1] = {32}, s[1] = {16};
  PIV_Input in{};
  in.ImgH = 256;
  in.ImgW = 200;
  in.HCellaVec = h;
  in.WCellaVec = w;
  in.HOverlapVec = s;
  in.WOverlapVec = s;
  in.DimHCellaVec = in.DimWCellaVec = in.DimHOverlapVec = in.DimWOverlapVec = 1;
  struct Caso {
    int bordo, nIter, swap, nx, ny;
  } casi[] = {
      {1, 2, 0, (200 - 32) / 16 + 1, (256 - 31) / 16 + 1},  // ny 15
      {0, 2, 0, (200 - 32) / 16 + 1, (256 - 33) / 16 + 1},
      {0, 2, 1, (256 - 33) / 16 + 1, (200 - 32) / 16 + 1},
      {0, -1, 0, 200, 256},  // one vector per pixel: the image, no border ring
  };
  for (const Caso &c : casi) {
    in.FlagBordo = c.bordo;
    in.NIterazioni = c.nIter;
    StatVar st{};
    st.flags = STAT_UV;
    ASSERT_EQ(InitStat(&st, &in, c.swap), 0);
    EXPECT_EQ(st.nx, c.nx);
    EXPECT_EQ(st.ny, c.ny);
    EXPECT_NE(st.uup, nullptr);
    EXPECT_EQ(st.w, nullptr);
    EXPECT_FLOAT_EQ(st.u[st.ny][st.nx], 0.f);
    DeallocStat(&st);
  }
  EXPECT_EQ(casi[0].ny, 15);
}

TEST(PivStatInit, ThreeComponentsNeedZ) {
  PIV_Input in{};
  in.NIterazioni = -1;
  in.ImgW = in.ImgH = 4;
  StatVar st{};
  st.flags = STAT_UVW;
  EXPECT_EQ(InitStat(&st, &in, 0), -1);
  EXPECT_EQ(st.u, nullptr);
  st.flags = STAT_UVW | STAT_Z;
  ASSERT_EQ(InitStat(&st, &in, 0), 0);
  EXPECT_NE(st.w, nullptr);
  EXPECT_NE(st.z, nullptr);
  EXPECT_EQ(st.uup, nullptr);
  DeallocStat(&st);
  EXPECT_EQ(st.w, nullptr);
}

// Sizes from a job file that no matrix can hold, or that the memory cannot:
// refused before any allocation, with a text naming the grid, and no signed
// overflow on the way (the sanitizer build checks that part).
TEST(PivStatInit, HugeGridsAreRefusedWithTheirSizes) {
  const int M = 2147483647;
  int h[1] = {32}, w[1] = {32}, big[1] = {M}, s16[1] = {16};
  struct Caso {
    const char *nome;
    int nIter, bordo, H, W, swap;
    int *step;
    unsigned long long mem;  // PhysMemBytes for the case, 0 the system's
    const char *testo;       // expected in the refusal, nullptr: no text
  } casi[] = {
      {"pixel grid of 2^31-1", -1, 0, M, M, 0, s16, 0,
       "grid of 2147483647 x 2147483647 vectors: more rows or columns than a matrix can hold"},
      {"one side 2^31-1, swapped", -1, 0, 4, M, 1, s16, 0, "grid of 4 x 2147483647 vectors"},
      // (2^31 - 1 - 32) / 16 + 1 rows of 3 columns, computed in 64 bits.
      {"windows on an image of 2^31-1 rows", 2, 1, M, 64, 0, s16, 1000000ull,
       "grid of 3 x 134217726 vectors need"},
      {"beyond the physical memory", -1, 0, 300, 200, 0, s16, 1000000ull,
       "The statistics of a grid of 200 x 300 vectors need"},
      {"windowed grid beyond the memory", 2, 0, 4096, 4096, 0, s16, 1000000ull,
       "grid of 255 x 255 vectors need"},
      {"step of 2^31-1 with borders: empty grid", 2, 1, 256, 256, 0, big, 0, nullptr},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    PIV_Input in{};
    in.NIterazioni = c.nIter;
    in.FlagBordo = c.bordo;
    in.ImgH = c.H;
    in.ImgW = c.W;
    in.HCellaVec = h;
    in.WCellaVec = w;
    in.HOverlapVec = c.step;
    in.WOverlapVec = c.step;
    in.DimHCellaVec = in.DimWCellaVec = in.DimHOverlapVec = in.DimWOverlapVec = 1;
    PhysMemBytes_ForTest(c.mem);
    StatVar st{};
    st.flags = STAT_UV;
    char txt[MAX_CHAR] = "";
    const int r = InitStat(&st, &in, c.swap, txt);
    PhysMemBytes_ForTest(0);
    EXPECT_EQ(r, -1);
    if (c.testo)
      EXPECT_NE(std::string(txt).find(c.testo), std::string::npos) << txt;
    else
      EXPECT_STREQ(txt, "");
    EXPECT_EQ(std::string(txt).find("Error allocating memory"), std::string::npos);
    for (float **m : {st.x, st.y, st.u, st.v, st.uup, st.vvp, st.uvp, st.NumVet})
      EXPECT_EQ(m, nullptr);
    EXPECT_EQ(st.acc, nullptr);
    DeallocStat(&st);
  }
  // The same sizes with the memory large enough are accepted.
  PIV_Input in{};
  in.NIterazioni = -1;
  in.ImgH = 300;
  in.ImgW = 200;
  StatVar st{};
  st.flags = STAT_UV;
  ASSERT_EQ(InitStat(&st, &in, 0), 0);
  EXPECT_EQ(st.nx, 200);
  EXPECT_EQ(st.ny, 300);
  DeallocStat(&st);
}

// A step of 2^31 - 1 along one axis and 16 along the other, on a 256 x 256
// image. With borders the first window needs 2 * step - (size mod 2) lines,
// far beyond the image: the axis holds (256 - 2^32 + 2) / step + 1 = -1 lines
// of vectors (0 with an odd window) and the grid is refused. Without borders
// one window fits: one line. The doubled step passes 2^31, so in int
// arithmetic it wraps to a small negative number and the refused grid turns
// into one line of 15 vectors.
TEST(PivStatInit, StepOfIntMaxAlongOneAxis) {
  const int M = 2147483647;
  struct Caso {
    const char *nome;
    bool rows;  // the huge step is the row step (else the column step)
    int bordo, window, swap;
    int nx, ny;  // 0: refused
  } casi[] = {
      {"row step, borders, even window", true, 1, 32, 0, 0, 0},
      {"row step, borders, odd window", true, 1, 33, 0, 0, 0},
      {"row step, no borders", true, 0, 32, 0, 15, 1},
      {"row step, no borders, swapped", true, 0, 33, 1, 1, 15},
      {"column step, borders, even window", false, 1, 32, 0, 0, 0},
      {"column step, borders, odd window", false, 1, 33, 0, 0, 0},
      {"column step, no borders", false, 0, 32, 0, 1, 15},
      {"column step, borders, swapped", false, 1, 32, 1, 0, 0},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.nome);
    int big[1] = {M}, s16[1] = {16}, win[1] = {c.window}, w32[1] = {32};
    PIV_Input in{};
    in.NIterazioni = 2;
    in.FlagBordo = c.bordo;
    in.ImgH = in.ImgW = 256;
    in.HCellaVec = c.rows ? win : w32;
    in.WCellaVec = c.rows ? w32 : win;
    in.HOverlapVec = c.rows ? big : s16;
    in.WOverlapVec = c.rows ? s16 : big;
    in.DimHCellaVec = in.DimWCellaVec = in.DimHOverlapVec = in.DimWOverlapVec = 1;
    StatVar st{};
    st.flags = STAT_UV;
    char txt[MAX_CHAR] = "";
    const int r = InitStat(&st, &in, c.swap, txt);
    if (c.nx == 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(st.nx, 0);
      EXPECT_EQ(st.ny, 0);
      EXPECT_EQ(st.u, nullptr);
      EXPECT_EQ(st.acc, nullptr);
    } else {
      ASSERT_EQ(r, 0) << txt;
      EXPECT_EQ(st.nx, c.nx);
      EXPECT_EQ(st.ny, c.ny);
      EXPECT_FLOAT_EQ(st.u[st.ny][st.nx], 0.f);
    }
    EXPECT_STREQ(txt, "");
    DeallocStat(&st);
  }
}

// The Soloff statistics go through InitStat: a count of 2^31 - 1 vectors or a
// grid beyond the memory is refused, not allocated.
TEST(PivStatInit, SoloffGridOfIntMaxOrBeyondMemoryIsRefused) {
  int hc[1] = {32}, hs[1] = {16};
  PIV_Input in{};
  in.ImgW = 224;
  in.ImgH = 128;
  in.HCellaVec = in.WCellaVec = hc;
  in.HOverlapVec = in.WOverlapVec = hs;
  in.DimHCellaVec = in.DimWCellaVec = in.DimHOverlapVec = in.DimWOverlapVec = 1;
  in.NIterazioni = 1;
  struct Caso {
    int nvx, nvy;
    unsigned long long mem;
    int atteso;
  } casi[] = {
      {2147483647, 5, 0, -1},
      {5, 2147483647, 0, -1},
      {2000, 2000, 1000000ull, -1},  // 2000 x 2000 x 13 planes: far beyond 1 MB
      {20, 20, 1000000ull, 0},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE(std::to_string(c.nvx) + " x " + std::to_string(c.nvy));
    datiproc dp;
    std::memset(&dp, 0, sizeof dp);
    dp.xsup = 100;
    dp.ysup = 40;
    dp.NumVetx = c.nvx;
    dp.NumVety = c.nvy;
    StatVar st{};
    st.flags = STAT_UV | STAT_Z | STAT_UVW;
    PhysMemBytes_ForTest(c.mem);
    EXPECT_EQ(InitStatSoloff(&dp, &st, &in, 0), c.atteso);
    PhysMemBytes_ForTest(0);
    EXPECT_EQ(st.x != nullptr, c.atteso == 0);
    DeallocStat(&st);
  }
}

TEST(PivStatFiles, FieldFileReadsBackInBothFormats) {
  TempDir tmp("pivstat");
  const std::string dir = tmp.path();
  Campo f(4, 3);
  for (int i = 1; i <= 3; i++)
    for (int j = 1; j <= 4; j++) {
      f.o.u[i][j] = 0.25f * i - j;
      f.o.v[i][j] = 1e-3f * i * j;
      f.o.Info[i][j] = (i + j) % 2;
    }
  for (int ascii = 0; ascii <= 1; ascii++) {
    const std::string p = dir + "campo" + std::to_string(ascii) + ".plt";
    ASSERT_EQ(WTecoutVar(&f.o, p.c_str(), STAT_UV, ascii), 0);
    TecplotField t(p);
    ASSERT_EQ(t.rc, 0);
    ASSERT_EQ(t.n, 6);
    EXPECT_EQ(t.I, 4);
    EXPECT_EQ(t.J, 3);
    EXPECT_STREQ(t.names[1], "x");
    EXPECT_STREQ(t.names[5], "SN");
    EXPECT_STREQ(t.names[6], "Info");
    Tom_Real **src[6] = {f.o.x, f.o.y, f.o.u, f.o.v, f.o.sn, f.o.Info};
    for (int k = 0; k < 6; k++)
      for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 4; j++)
          EXPECT_FLOAT_EQ(t.m[k][i][j], src[k][i][j]) << "ascii " << ascii << " var " << k;
  }
}

TEST(PivStatFiles, StatisticsFileLayoutsAndFailures) {
  TempDir tmp("pivstat");
  const std::string dir = tmp.path();
  Stat st(2, 2);
  Campo f(2, 2, 1.f, 2.f);
  SumStat(&f.o, &st.s, 1.f);
  CalcStat(&st.s);
  const std::string p = dir + "stat.plt";
  ASSERT_EQ(WTecoutStat(&st.s, p.c_str(), STAT_UV, 1), 0);
  {
    TecplotField t(p);
    ASSERT_EQ(t.rc, 0);
    ASSERT_EQ(t.n, 8);
    EXPECT_STREQ(t.names[8], "NumVet");
    EXPECT_FLOAT_EQ(t.m[7][2][2], 1.f);
    EXPECT_FLOAT_EQ(t.m[3][1][2], 2.f);
  }

  const std::string q = dir + "nessuno.plt";
  EXPECT_EQ(WTecoutStat(&st.s, q.c_str(), 0, 1), -11);
  EXPECT_NE(access(q.c_str(), F_OK), 0);
  EXPECT_EQ(WTecoutStat(&st.s, (dir + "no/such/dir/s.plt").c_str(), STAT_UV, 1), -11);
  EXPECT_EQ(WTecoutVar(&f.o, (dir + "no/such/dir/f.plt").c_str(), STAT_UV, 0), -11);
}
