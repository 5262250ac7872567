// Feature flag, fill/copy variants and the aligned arrays.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "support/full_teams.h"

namespace {

// Restores the real flag after a test forced it.
struct FlagGuard {
  // Clearing first matters: a set flag is final, so setFlagAVXSSE alone would keep the forced
  // value. After the clear it probes the CPU again.
  ~FlagGuard() { setFlagAVXSSE_ForTest(0); setFlagAVXSSE(); }
};

// The address as an integer, so alignment can be tested with %.
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

// ------------------------------------------------------------------ flag

TEST(AllDeallFlag, ProbeIsFinalAndConsistent) {
  // Clear, then probe, so the flag comes from the real CPU whatever ran before.
  setFlagAVXSSE_ForTest(0);
  setFlagAVXSSE();
  const int f = flagAVXSSE;
  ASSERT_NE(f, 0);
  // FLAG_NONE stands alone: when it is set no other bit is.
  if (f & FLAG_NONE) {
    EXPECT_EQ(f, FLAG_NONE);
  }
  // A second probe on a set flag changes nothing.
  setFlagAVXSSE();
  EXPECT_EQ(flagAVXSSE, f);
  // x86-64 always has SSE2; the old getter asks the CPU directly.
  EXPECT_EQ(getCPUInfo_SSE2_Old(), 1);
  EXPECT_NE(getCPUInfo_SSE2(), 0);
  // The usable-AVX2 bit may only be narrower than the raw CPUID bit.
  if (getCPUInfo_AVX2()) {
    EXPECT_EQ(getCPUInfo_AVX2_Old(), 1);
  }
  // The new getters return the flag bit itself (0x04 for SSE4 in the table below), not 1, hence
  // the !! before comparing with the old getters' 1.
  EXPECT_EQ(!!getCPUInfo_SSE4(), getCPUInfo_SSE4_Old() == 1);
  EXPECT_EQ(!!getCPUInfo_AVX512F(), getCPUInfo_AVX512F_Old() == 1);
}

TEST(AllDeallFlag, GettersFollowForcedFlag) {
  FlagGuard g;
  // Each row gives a forced flag and what each getter must then answer. The single getters return
  // their own bit. AVX2ANDFMA3 answers 0x11 only when both 0x01 and 0x10 are set, and 0 for 0x10
  // alone. 0x80 gets nothing from any getter.
  struct Case {
    int flag, sse2, sse4, avx2, avx512, avx2fma;
  } cases[] = {
      {0x80, 0, 0, 0, 0, 0},          {0x02, 0x02, 0, 0, 0, 0},    {0x01, 0, 0, 0x01, 0, 0},
      {0x10, 0, 0, 0, 0, 0},          {0x11, 0, 0, 0x01, 0, 0x11}, {0x1f, 0x02, 0x04, 0x01, 0x08, 0x11},
      {0x06, 0x02, 0x04, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    setFlagAVXSSE_ForTest(c.flag);
    EXPECT_EQ(getCPUInfo_SSE2(), c.sse2);
    EXPECT_EQ(getCPUInfo_SSE4(), c.sse4);
    EXPECT_EQ(getCPUInfo_AVX2(), c.avx2);
    EXPECT_EQ(getCPUInfo_AVX512F(), c.avx512);
    EXPECT_EQ(getCPUInfo_AVX2ANDFMA3(), c.avx2fma);
    // A set flag is final: a probe must not overwrite it.
    setFlagAVXSSE();
    EXPECT_EQ(flagAVXSSE, c.flag);
  }
}

TEST(AllDeallFlag, ConcurrentFirstQueryAgrees) {
  FlagGuard g;
  // Cleared again after reading the expected value, so the eight threads race to make the first
  // probe.
  setFlagAVXSSE_ForTest(0);
  setFlagAVXSSE();
  const int expect = flagAVXSSE;
  setFlagAVXSSE_ForTest(0);
  std::vector<int> seen(16, -1);
#pragma omp parallel for num_threads(8)
  // The three getters return disjoint bits, so their OR is the flag masked to those bits.
  for (int i = 0; i < 16; ++i) seen[i] = getCPUInfo_SSE2() | getCPUInfo_AVX2() | getCPUInfo_SSE4();
  for (int s : seen) EXPECT_EQ(s, expect & (FLAG_SSE2 | FLAG_AVX2 | FLAG_SSE41));
}

// ------------------------------------------------------------ fill / copy

namespace {

struct FillVariant {
  std::string name;
  int forcedFlag;  // 0: leave the real flag
  bool needsAvx2;
  std::function<void(void *, int, size_t)> fill;
  std::function<void(void *, const void *, size_t)> copy;
};
// Lets gtest print the variant's name in failure messages.
void PrintTo(const FillVariant &c, std::ostream *os) { *os << c.name; }

std::vector<FillVariant> fillVariants() {
  // The dispatchers run under three flags (the real one, SSE2|SSE41 only and FLAG_NONE), so each
  // dispatch branch runs on any machine. ParallelZero ignores the fill byte and always zeroes.
  return {
      {"SSE", 0, false, [](void *p, int f, size_t n) { MemSet_SSE(p, f, n); },
       [](void *d, const void *s, size_t n) { MemCpy_SSE(d, s, n); }},
      {"AVX", 0, true, [](void *p, int f, size_t n) { MemSet_AVX(p, f, n); },
       [](void *d, const void *s, size_t n) { MemCpy_AVX(d, s, n); }},
      {"DispatchReal", 0, false, [](void *p, int f, size_t n) { MemSet_AVXSSE(p, f, n); },
       [](void *d, const void *s, size_t n) { MemCpy_AVXSSE(d, s, n); }},
      {"DispatchSSEOnly", FLAG_SSE2 | FLAG_SSE41, false,
       [](void *p, int f, size_t n) { MemSet_AVXSSE(p, f, n); },
       [](void *d, const void *s, size_t n) { MemCpy_AVXSSE(d, s, n); }},
      {"DispatchNoSIMD", FLAG_NONE, false, [](void *p, int f, size_t n) { MemSet_AVXSSE(p, f, n); },
       [](void *d, const void *s, size_t n) { MemCpy_AVXSSE(d, s, n); }},
      {"ParallelZero", 0, false, [](void *p, int, size_t n) { QVMemSetZero_Par_Internal(p, 0, n); },
       [](void *d, const void *s, size_t n) { QVMemMemcpy_Par_Internal(d, s, n); }},
  };
}

class AllDeallFillCopy : public ::testing::TestWithParam<FillVariant> {};

// Differs from the fill byte 0x5C and from zero, so written and untouched bytes are told apart.
constexpr unsigned char kCanary = 0xA5;

}  // namespace

// Every start offset 0..63 and every length 0..200 (plus a few long ones that
// reach the non-temporal body): exactly n bytes written, nothing around them.
TEST_P(AllDeallFillCopy, WritesExactlyNBytes) {
  const FillVariant &v = GetParam();
  FlagGuard g;
  // Cleared before the AVX2 check, so the skip follows the real CPU and not a flag an earlier
  // variant forced. The guard restores the real flag on exit.
  setFlagAVXSSE_ForTest(0);
  if (v.needsAvx2 && !getCPUInfo_AVX2()) GTEST_SKIP() << "no usable AVX2 here";
  if (v.forcedFlag) setFlagAVXSSE_ForTest(v.forcedFlag);
  const bool zeroOnly = v.name == "ParallelZero";

  std::vector<size_t> lengths;
  if (zeroOnly) {
    // One OpenMP region per call: a sample of lengths keeps the run short on
    // a busy machine; n below, at and above the thread count and the vector widths.
    lengths = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 200, 1000, 4099};
  } else {
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    lengths.push_back(1000);
    lengths.push_back(4099);
  }
  // Largest offset 63 plus largest length 4099, plus 128 spare bytes. An overrun lands in canary
  // bytes inside the block, and the source read at soff + n also fits.
  const size_t cap = 64 + 4099 + 128;
  unsigned char *buf = static_cast<unsigned char *>(handmade_aligned_malloc(cap, 64));
  unsigned char *src = static_cast<unsigned char *>(handmade_aligned_malloc(cap, 64));
  ASSERT_TRUE(buf && src);
  // i*7+1 changes from byte to byte, so a shifted or misplaced copy shows.
  for (size_t i = 0; i < cap; ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);

  for (size_t off = 0; off < 64; ++off) {
    for (size_t n : lengths) {
      const int fill = zeroOnly ? 0 : 0x5C;
      std::memset(buf, kCanary, cap);
      v.fill(buf + off, fill, n);
      // The fill check asserts zero, so the copy check below starts its count from zero.
      size_t bad = 0;
      for (size_t i = 0; i < cap; ++i) {
        const bool inside = i >= off && i < off + n;
        const unsigned char want = inside ? static_cast<unsigned char>(fill) : kCanary;
        bad += buf[i] != want;
      }
      ASSERT_EQ(bad, 0u) << "fill offset " << off << " n " << n;

      // Source misaligned differently from the destination.
      const size_t soff = (off * 5 + 3) % 64;
      std::memset(buf, kCanary, cap);
      v.copy(buf + off, src + soff, n);
      for (size_t i = 0; i < cap; ++i) {
        const bool inside = i >= off && i < off + n;
        // Destination byte i must hold source byte soff + (i - off).
        const unsigned char want = inside ? src[soff + i - off] : kCanary;
        bad += buf[i] != want;
      }
      ASSERT_EQ(bad, 0u) << "copy offset " << off << " n " << n;
    }
  }
  handmade_aligned_free(buf);
  handmade_aligned_free(src);
}

// The name generator makes each instance's name the variant's name.
INSTANTIATE_TEST_SUITE_P(AllDeall, AllDeallFillCopy, ::testing::ValuesIn(fillVariants()),
                         [](const ::testing::TestParamInfo<FillVariant> &i) { return i.param.name; });

TEST(AllDeallFill, DispatcherReturnsPointerAndZeroLengthWritesNothing) {
  unsigned char b[8];
  std::memset(b, kCanary, sizeof b);
  // At zero length the dispatchers return the destination and write nothing.
  EXPECT_EQ(MemSet_AVXSSE(b + 3, 0, 0), b + 3);
  EXPECT_EQ(MemCpy_AVXSSE(b + 3, b, 0), b + 3);
  for (unsigned char c : b) EXPECT_EQ(c, kCanary);
  EXPECT_EQ(MemSet_SSE(b, 0, 0), 0);
}

// Full teams of 3 and 8: fewer bytes than threads, and a remainder.
TEST(AllDeallFill, ParallelZeroWithFewerBytesThanThreads) {
  FullTeams teams;
  unsigned char b[32];
  for (int threads : {3, 8}) {
    omp_set_num_threads(threads);
    for (size_t n : {1u, 3u, 7u, 26u}) {
      std::memset(b, kCanary, sizeof b);
      // The first call resets the largest-team mark; the second returns the largest team seen
      // since.
      ParTeamNowLargestForTest();
      // The fill byte 77 is ignored: the bytes come out 0 and the destination is returned.
      EXPECT_EQ(QVMemSetZero_Par_Internal(b + 2, 77, n), b + 2);
      // The team is capped by the byte count: with 8 threads and 3 bytes, 3 threads work.
      EXPECT_EQ(std::min<int>(threads, static_cast<int>(n)), ParTeamNowLargestForTest());
      for (size_t i = 0; i < sizeof b; ++i)
        EXPECT_EQ(b[i], (i >= 2 && i < 2 + n) ? 0 : kCanary) << n << " " << i << " on " << threads;
    }
  }
}

TEST(AllDeallFill, ZeroPlanesAndCopyPlanes) {
  const int P = 5, R = 3, C = 7;
  FullTeams teams;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    // Element size 4, no initial value, three dimensions P, R, C. a[0][0] is the start of P*R*C
    // contiguous floats, which the loops index flat.
    float ***a = static_cast<float ***>(AmallocCore(0, 4, nullptr, 3, P, R, C));
    float ***b = static_cast<float ***>(AmallocCore(0, 4, nullptr, 3, P, R, C));
    ASSERT_TRUE(a && b);
    for (int i = 0; i < P * R * C; ++i) a[0][0][i] = static_cast<float>(i + 1);
    ParTeamNowLargestForTest();
    CopiaArr3D(reinterpret_cast<void ***>(b), reinterpret_cast<void ***>(a), P, R, C, 4);
    // The copy runs on the whole team that was set.
    EXPECT_EQ(threads, ParTeamNowLargestForTest());
    for (int i = 0; i < P * R * C; ++i) EXPECT_EQ(b[0][0][i], static_cast<float>(i + 1)) << threads;
    QVMemSetZero3D(a, P, R, C);
    for (int i = 0; i < P * R * C; ++i) EXPECT_EQ(a[0][0][i], 0.0f) << threads;
    // The whole array goes through its top pointer.
    handmade_aligned_free(a);
    handmade_aligned_free(b);
  }
}

// ------------------------------------------------------------ arrays

TEST(AllDeallArray, LayoutTwoDimFloats) {
  // 3 x 5 floats: T = 24 -> 64, D = 60 -> 64, row i at 64 + 20 i.
  float **a = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 3, 5));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a) % 64, 0u);
  const char *base = reinterpret_cast<const char *>(a);
  // Rows are 20 bytes apart: 5 floats of 4 bytes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reinterpret_cast<const char *>(a[i]) - base, 64 + 20 * i);
  // Zero over the padded data area, 64 bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a[0][i], 0.0f);
  handmade_aligned_free(a);
}

TEST(AllDeallArray, LayoutThreeDimShorts) {
  // 2 x 3 x 4 uint16: table 0 (2 entries) -> table 1 at +0 and +24 bytes;
  // table 1 (6 entries, right after table 0) -> data + 8 j; T = 64.
  uint16_t ***a = static_cast<uint16_t ***>(AmallocCore(1, 2, nullptr, 3, 2, 3, 4));
  ASSERT_NE(a, nullptr);
  const char *base = reinterpret_cast<const char *>(a);
  // Table 1 starts after table 0's two 8-byte pointers. a[1] lies 24 bytes further on, past three
  // pointers, and data starts at (2 + 6) * 8 = 64.
  const char *table1 = base + 2 * 8;
  EXPECT_EQ(reinterpret_cast<const char *>(a[0]), table1);
  EXPECT_EQ(reinterpret_cast<const char *>(a[1]), table1 + 24);
  const char *data = base + 64;
  for (int j = 0; j < 6; ++j)
    EXPECT_EQ(reinterpret_cast<const char *>(reinterpret_cast<void **>(const_cast<char *>(table1))[j]),
              data + 8 * j);
  // Flat offset 1*12 + 2*4 + 3 = 23.
  EXPECT_EQ(&a[1][2][3] - &a[0][0][0], 23);
  handmade_aligned_free(a);
}

TEST(AllDeallArray, OneDimIsTheDataZeroOverPadding) {
  // One dimension has no table: the pointer is the data, and its 12 bytes of floats are padded
  // with zeros to 64.
  float *a = static_cast<float *>(AmallocCore(1, 4, nullptr, 1, 3));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a) % 64, 0u);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(a);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  handmade_aligned_free(a);
}

TEST(AllDeallArray, RefusedShapes) {
  // Five dimensions of 2^16 make 2^80 elements, past 64 bits before the element size is applied.
  const int big = 1 << 16;
  struct Case {
    const char *what;
    void *p;
  } cases[] = {
      {"nDims 0", AmallocCore(1, 4, nullptr, 0, 3)},
      {"nDims 7", AmallocCore(1, 4, nullptr, 7, 1, 1, 1, 1, 1, 1, 1)},
      {"negative outer", AmallocCore(1, 4, nullptr, 2, -3, 5)},
      {"negative inner", AmallocCore(1, 4, nullptr, 3, 2, 3, -1)},
      {"element size 0", AmallocCore(1, 0, nullptr, 2, 3, 5)},
      {"64-bit overflow", AmallocCore(0, 8, nullptr, 5, big, big, big, big, big)},
  };
  // Each refused shape gives null; 1..6 dimensions are accepted, as the six-dimension case shows.
  for (const Case &c : cases) EXPECT_EQ(c.p, nullptr) << c.what;
}

TEST(AllDeallArray, SixDimensionsIndexContiguously) {
  // 2*3*1*4*2*3 = 144 ints. The walk in row-major order must meet data + k at each step.
  int ******a = static_cast<int ******>(AmallocCore(0, 4, nullptr, 6, 2, 3, 1, 4, 2, 3));
  ASSERT_NE(a, nullptr);
  int *data = a[0][0][0][0][0];
  EXPECT_EQ(addr(data) % 64, 0u);
  int k = 0;
  for (int i0 = 0; i0 < 2; ++i0)
    for (int i1 = 0; i1 < 3; ++i1)
      for (int i2 = 0; i2 < 1; ++i2)
        for (int i3 = 0; i3 < 4; ++i3)
          for (int i4 = 0; i4 < 2; ++i4)
            for (int i5 = 0; i5 < 3; ++i5) EXPECT_EQ(&a[i0][i1][i2][i3][i4][i5], data + k++);
  handmade_aligned_free(a);
}

TEST(AllDeallArray, ZeroDimensionBuildsAndFrees) {
  // With an inner size of 0 the rows are 0 bytes apart, so every row pointer equals a[0]. Empty
  // shapes still return a block, so they are freed the same way.
  float **a = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, 4, 0));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], a[0]);
  handmade_aligned_free(a);
  void *b = AmallocCore(1, 4, nullptr, 3, 0, 5, 5);
  ASSERT_NE(b, nullptr);
  handmade_aligned_free(b);
  void *c = AmallocCore(1, 8, nullptr, 1, 0);
  ASSERT_NE(c, nullptr);
  handmade_aligned_free(c);
}

TEST(AllDeallArray, InitialValueFillsEveryElement) {
  const float v = 1.5f;
  // The initial value is copied to every element: 7*9 = 63 floats here, 3*5*7 = 105 doubles below.
  float **a = static_cast<float **>(AmallocCore(1, 4, &v, 2, 7, 9));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(a[0][i], 1.5f);
  handmade_aligned_free(a);
  const double d = -2.25;
  double ***b = static_cast<double ***>(AmallocCore(1, 8, &d, 3, 3, 5, 7));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 105; ++i) EXPECT_EQ(b[0][0][i], -2.25);
  handmade_aligned_free(b);
}

// ------------------------------------------------------------ aligned block

TEST(AllDeallBlock, ReallocGrowKeepsContentsAndAlignment) {
  unsigned char *p = static_cast<unsigned char *>(handmade_aligned_malloc(40, 64));
  ASSERT_NE(p, nullptr);
  // i*13 % 251 + 1 lies in 1..251 and is never 0.
  for (int i = 0; i < 40; ++i) p[i] = static_cast<unsigned char>(i * 13 % 251 + 1);
  size_t have = 40;
  std::vector<void *> noise;
  // Growing with other allocations in between makes the C allocator move
  // the block, usually to a start with another offset to the boundary.
  for (size_t size = 41; size < 300000; size = size * 3 / 2 + 7) {
    // The noise blocks are held until the end, so freed space is not handed back to the same
    // block.
    noise.push_back(std::malloc(size / 3 + 1));
    unsigned char *q = static_cast<unsigned char *>(handmade_aligned_realloc(p, size, 64));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(addr(q) % 64, 0u);
    // Bytes up to the old size must survive the move; the whole new size is then refilled.
    for (size_t i = 0; i < have; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 13 % 251 + 1)) << size;
    for (size_t i = 0; i < size; ++i) q[i] = static_cast<unsigned char>(i * 13 % 251 + 1);
    have = size;
    p = q;
  }
  handmade_aligned_free(p);
  for (void *n : noise) std::free(n);
}

TEST(AllDeallBlock, ReallocShrinkAndNullAndRefusal) {
  // Reallocating null acts as a fresh allocation.
  int *p = static_cast<int *>(handmade_aligned_realloc(nullptr, 100 * sizeof(int), 64));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 64, 0u);
  for (int i = 0; i < 100; ++i) p[i] = i;
  // Alignment 8 on a block made with 64 gives null, and p stays valid and unchanged, as the next
  // line checks.
  EXPECT_EQ(handmade_aligned_realloc(p, 1000, 8), nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);
  int *q = static_cast<int *>(handmade_aligned_realloc(p, 10 * sizeof(int), 64));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], i);
  // An impossible size gives null and leaves q valid.
  EXPECT_EQ(handmade_aligned_realloc(q, SIZE_MAX - 16, 64), nullptr);
  EXPECT_EQ(q[9], 9);
  handmade_aligned_free(q);
  handmade_aligned_free(nullptr);
  EXPECT_EQ(handmade_aligned_malloc(SIZE_MAX - 8, 64), nullptr);
  EXPECT_EQ(handmade_aligned_malloc(16, 0), nullptr);
}

// ------------------------------------------------------------ hold count

// A second holder keeps a block readable after the owner's release; the
// memory goes with the last hold (ASan reports a leak or a use after free
// otherwise).
TEST(AllDeallHolds, LastReleaseFreesAndOthersKeepReading) {
  double **a = static_cast<double **>(AmallocCore(1, 8, nullptr, 2, 3, 4));
  ASSERT_NE(a, nullptr);
  // A fresh block has one hold, and retain returns the same pointer.
  EXPECT_EQ(handmade_aligned_holds(a), 1);
  a[2][3] = 7.5;
  EXPECT_EQ(handmade_aligned_retain(a), a);
  EXPECT_EQ(handmade_aligned_holds(a), 2);
  double *view = a[0];
  handmade_aligned_free(a);  // the owner lets go
  EXPECT_EQ(handmade_aligned_holds(a), 1);
  EXPECT_EQ(view[2 * 4 + 3], 7.5);
  handmade_aligned_free(a);  // the view lets go: freed
  // null has no holds, and retaining it returns null.
  EXPECT_EQ(handmade_aligned_holds(nullptr), 0);
  EXPECT_EQ(handmade_aligned_retain(nullptr), nullptr);
}

// A reallocation of a shared block moves only the caller: the other holder
// keeps the old contents at the old address, the caller gets a copy.
TEST(AllDeallHolds, ReallocOfSharedBlockLeavesItToTheOtherHolder) {
  int *p = static_cast<int *>(handmade_aligned_malloc(8 * sizeof(int), 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 8; ++i) p[i] = i + 1;
  handmade_aligned_retain(p);
  // Shrinking to 4 ints keeps 4, and growing to 64 ints keeps all 8 old ones.
  struct Case { size_t bytes; int kept; } cases[] = {{4 * sizeof(int), 4}, {64 * sizeof(int), 8}};
  for (const Case &c : cases) {
    int *q = static_cast<int *>(handmade_aligned_realloc(p, c.bytes, 64));
    ASSERT_NE(q, nullptr);
    // A shared block is never resized in place: the caller gets a new address even when shrinking.
    ASSERT_NE(q, p);
    EXPECT_EQ(addr(q) % 64, 0u);
    EXPECT_EQ(handmade_aligned_holds(q), 1);
    EXPECT_EQ(handmade_aligned_holds(p), 1);  // the caller's hold was dropped
    for (int i = 0; i < c.kept; ++i) EXPECT_EQ(q[i], i + 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], i + 1);
    // q is a separate copy; writing it leaves p alone.
    q[0] = -1;
    EXPECT_EQ(p[0], 1);
    handmade_aligned_free(q);
    handmade_aligned_retain(p);  // back to two holders for the next case
  }
  // Two holds need two frees.
  handmade_aligned_free(p);
  handmade_aligned_free(p);
}

// Alignments other than 64 still give an aligned start, and holds updated
// from many threads at once are all counted.
TEST(AllDeallHolds, OddAlignmentsAndConcurrentHolds) {
  // The alignment need not be a power of two: 3, 12 and 40 also give a start that is a multiple of
  // it.
  for (int align : {1, 3, 12, 16, 40, 4096}) {
    char *p = static_cast<char *>(handmade_aligned_malloc(10, align));
    ASSERT_NE(p, nullptr) << align;
    EXPECT_EQ(addr(p) % static_cast<uintptr_t>(align), 0u) << align;
    std::memset(p, 0x5a, 10);
    handmade_aligned_free(p);
  }
  void *b = handmade_aligned_malloc(32, 64);
  ASSERT_NE(b, nullptr);
#pragma omp parallel for num_threads(4)
  // 4000 retains from four threads give 4001 holds, so no update is lost.
  for (int i = 0; i < 4000; ++i) handmade_aligned_retain(b);
  EXPECT_EQ(handmade_aligned_holds(b), 4001);
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 4000; ++i) handmade_aligned_free(b);
  EXPECT_EQ(handmade_aligned_holds(b), 1);
  handmade_aligned_free(b);
}

// ------------------------------------------------------------ foreign buffer

TEST(AllDeallBuffer, TablesOverForeignDoubles) {
  std::vector<double> buf(24);
  for (int i = 0; i < 24; ++i) buf[i] = i * 0.5;
  const int64_t dims[2] = {4, 6};
  // Tables over the caller's doubles, 4×6. Row i starts 48i bytes in, 6 doubles of 8 bytes, and
  // the table itself is 64-aligned.
  double **a = static_cast<double **>(allocPointersFromBufferCore(buf.data(), 8, 2, dims));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a) % 64, 0u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(reinterpret_cast<char *>(a[i]) - reinterpret_cast<char *>(buf.data()), 48 * i);
  EXPECT_EQ(a[3][5], 23 * 0.5);
  // Frees only the table; the caller's buffer keeps its values.
  handmade_aligned_free(a);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(buf[i], i * 0.5);  // untouched; ASan checks the rest
}

TEST(AllDeallBuffer, ThreeDimsAndRefusals) {
  std::vector<float> buf(2 * 3 * 4);
  const int64_t dims[3] = {2, 3, 4};
  float ***a = static_cast<float ***>(allocPointersFromBufferCore(buf.data(), 4, 3, dims));
  ASSERT_NE(a, nullptr);
  // Offset 1*12 + 2*4 + 3 = 23 into the buffer.
  EXPECT_EQ(&a[1][2][3], buf.data() + 23);
  handmade_aligned_free(a);

  const int64_t one[1] = {5};
  // One dimension needs no table: the result is a separate handle, not the buffer, kept only to
  // release.
  void *h = allocPointersFromBufferCore(buf.data(), 4, 1, one);
  ASSERT_NE(h, nullptr);  // only a release handle
  EXPECT_EQ(addr(h) % 64, 0u);
  handmade_aligned_free(h);

  const int64_t neg[2] = {3, -1};
  // 2^40 × 2^40 = 2^80 elements overflow. A negative dimension and 0 or 7 dimensions are refused
  // as well.
  const int64_t huge[2] = {INT64_C(1) << 40, INT64_C(1) << 40};
  EXPECT_EQ(allocPointersFromBufferCore(buf.data(), 4, 2, neg), nullptr);
  EXPECT_EQ(allocPointersFromBufferCore(buf.data(), 4, 0, dims), nullptr);
  EXPECT_EQ(allocPointersFromBufferCore(buf.data(), 4, 7, dims), nullptr);
  EXPECT_EQ(allocPointersFromBufferCore(buf.data(), 4, 2, huge), nullptr);
}
