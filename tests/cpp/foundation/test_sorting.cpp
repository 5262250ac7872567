// Medians and sorts against std::sort, networks by the 0-1 principle.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/sorting.h"

namespace {

// Takes v by value, so the caller's order is kept. An odd count gives the middle element; an even
// count gives the mean of the two middle ones, e.g. {1,2,3,4}: n=4, (v[1]+v[2])*0.5 = 2.5. Callers
// pass at least one value.
float sortedMedian(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// One median routine under test. run receives a buffer it may reorder and the count, and returns
// the median; name becomes the test's name.
struct MedianRoutine {
  std::string name;
  int minN, maxN;
  std::function<float(float *, int)> run;
};
// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const MedianRoutine &c, std::ostream *os) { *os << c.name; }

// Wraps every routine in the one float(float*, int) signature, so the parameterized tests and the
// NaN test run the same list.
std::vector<MedianRoutine> medianRoutines() {
  return {
      {"medianTom", 1, 100000, [](float *v, int n) { return medianTom(v, n); }},
      {"median_small", 1, 100000, [](float *v, int n) { return median_small(v, n); }},
      {"heapMedian3", 1, 100000, [](float *v, int n) { return heapMedian3(v, n); }},
      {"heapMedianTom", 1, 100000,
       [](float *v, int n) {
         // heapMedianTom needs a caller-supplied scratch buffer; a fresh one of n+1 floats is made
         // on each call.
         std::vector<float> heaps(n + 1);
         return heapMedianTom(v, n, heaps.data(), 0, 0.0f);
       }},
      {"heapMedianTomPivot", 1, 100000,
       [](float *v, int n) {
         std::vector<float> heaps(n + 1);
         // The same routine with its pivot option on (x = 500) must still give the same median.
         return heapMedianTom(v, n, heaps.data(), 1, 500.0f);
       }},
      {"quick_select_median", 1, 100000, [](float *v, int n) { return quick_select_median(v, n); }},
      {"qSortMedian", 1, 100000, [](float *v, int n) { return qSortMedian(v, n); }},
  };
}

// Parameterized over MedianRoutine, one instance per entry of medianRoutines().
class SortingMedian : public ::testing::TestWithParam<MedianRoutine> {};

}  // namespace

// Each of the 4000 small sets is checked against sortedMedian, which is computed first because the
// routine may reorder v. The values are multiples of 0.25 near zero, so the mean of two middle
// values is exact in float and ASSERT_EQ can ask for bit equality.
TEST_P(SortingMedian, EqualsSortedMedianOnRandomSets) {
  const MedianRoutine &r = GetParam();
  std::mt19937 gen(1234);
  for (int n = 1; n <= 200; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      // Few distinct values on some trials, so duplicates straddle the middle.
      std::uniform_int_distribution<int> d(0, trial % 2 ? 5 : 100000);
      std::vector<float> v(n);
      for (float &x : v) x = static_cast<float>(d(gen)) * 0.25f - 7.0f;
      const float want = sortedMedian(v);
      ASSERT_EQ(r.run(v.data(), n), want) << r.name << " n " << n << " trial " << trial;
    }
  }
  // Larger sets reach the quickselect path and the rank fallback of the heaps.
  for (int n : {500, 1001, 4096}) {
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    const float want = sortedMedian(v);
    ASSERT_EQ(r.run(v.data(), n), want) << r.name << " n " << n;
  }
}

// Hand-checked answers, e.g. {4,3,2,1}: middle ranks 2 and 3 give 2.5; {5,5,5,1,9}: the middle of
// the duplicates gives 5.
TEST_P(SortingMedian, DocumentedSmallSets) {
  const MedianRoutine &r = GetParam();
  struct Case {
    std::vector<float> v;
    float want;
  } cases[] = {{{4}, 4}, {{1, 2}, 1.5f}, {{1, 2, 3, 4}, 2.5f}, {{5, 5, 5, 1, 9}, 5}, {{4, 3, 2, 1}, 2.5f},
               {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5f}};
  // Case is taken by value, so each call reorders its own copy of the values.
  for (Case c : cases) EXPECT_EQ(r.run(c.v.data(), static_cast<int>(c.v.size())), c.want) << r.name;
}

// The generator names each instance after its routine, so a failure shows which one.
INSTANTIATE_TEST_SUITE_P(Sorting, SortingMedian, ::testing::ValuesIn(medianRoutines()),
                         [](const ::testing::TestParamInfo<MedianRoutine> &i) { return i.param.name; });

// Every permutation for n <= 8 (with a duplicate pair too): the median and
// where the networks leave the ranks.
TEST(SortingNetwork, AllPermutationsUpToEight) {
  // Every permutation of n distinct ranks, and once more with ranks 1 and 2 made equal, e.g. n=4
  // gives {0,1,1,3}. base starts sorted, so next_permutation visits each distinct arrangement
  // exactly once.
  for (int n = 1; n <= 8; ++n) {
    for (int dup = 0; dup < 2; ++dup) {
      std::vector<float> base(n);
      for (int i = 0; i < n; ++i) base[i] = static_cast<float>(i);
      if (dup && n >= 3) base[2] = base[1];
      std::vector<float> ranked = base;  // base is sorted: ranked[r] is rank r
      const float want = sortedMedian(base);
      std::vector<float> perm = base;
      do {
        std::vector<float> v = perm;
        ASSERT_EQ(medianTom(v.data(), n), want) << n;
        // Three contracts on what the array holds afterwards: n <= 2 untouched, n from 3 to 6
        // fully sorted, n of 7 or 8 only partly placed.
        if (n <= 2) {
          ASSERT_EQ(v, perm);
        } else if (n <= 6) {
          ASSERT_EQ(v, ranked) << n;
        } else {
          // Selection networks: ranks 0, 3, 4 (and 7) in place, the pairs
          // (1, 2) and (5, 6) as sets.
          for (int i : {0, 3, 4}) ASSERT_EQ(v[i], ranked[i]) << n;
          if (n == 8) {
            ASSERT_EQ(v[7], ranked[7]);
          }
          ASSERT_EQ(std::min(v[1], v[2]), ranked[1]);
          ASSERT_EQ(std::max(v[1], v[2]), ranked[2]);
          ASSERT_EQ(std::min(v[5], v[6]), ranked[5]);
          ASSERT_EQ(std::max(v[5], v[6]), ranked[6]);
        }
      } while (std::next_permutation(perm.begin(), perm.end()));
    }
  }
}

// Nine distinct values 0..8: the median is 4 and ranks 0 to 4 must end at their own index.
TEST(SortingNetwork, NineValuesPlaceLowerHalf) {
  std::vector<float> perm(9);
  std::iota(perm.begin(), perm.end(), 0.0f);
  int count = 0;
  do {
    // Skips unless count is a multiple of 7, so 362880/7 = 51840 permutations are checked.
    if (++count % 7) continue;  // every 7th of the 362880 permutations
    std::vector<float> v = perm;
    ASSERT_EQ(medianTom(v.data(), 9), 4.0f);
    for (int i = 0; i <= 4; ++i) ASSERT_EQ(v[i], static_cast<float>(i));
  } while (std::next_permutation(perm.begin(), perm.end()));
}

// 0-1 principle: a comparator network sorts every input iff it sorts every
// 0/1 input, so all 2^n patterns prove the merge-exchange networks for n <= 20.
TEST(SortingNetwork, MergeExchangeSortsEveryZeroOneInput) {
  // For n from 10 to 20 every 0/1 pattern is tried, 2^20 = 1048576 at n=20. Sorted, the ones
  // occupy the last popcount positions, e.g. n=10, bits=0b101: ones=2, so only indices 8 and 9
  // hold 1.
  for (int n = 10; n <= 20; ++n) {
    std::vector<float> v(n);
    for (uint32_t bits = 0; bits < (1u << n); ++bits) {
      for (int i = 0; i < n; ++i) v[i] = static_cast<float>((bits >> i) & 1);
      medianTom(v.data(), n);
      const int ones = __builtin_popcount(bits);
      for (int i = 0; i < n; ++i) ASSERT_EQ(v[i], i >= n - ones ? 1.0f : 0.0f) << "n " << n << " bits " << bits;
    }
  }
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> d(0, 30);
  // Above 20, exhaustive patterns get too many; 20000 random inputs drawn from 31 values per n are
  // compared with std::sort instead.
  for (int n = 21; n <= 27; ++n)
    for (int trial = 0; trial < 20000; ++trial) {
      std::vector<float> v(n);
      for (float &x : v) x = static_cast<float>(d(gen));
      std::vector<float> s = v;
      std::sort(s.begin(), s.end());
      medianTom(v.data(), n);
      ASSERT_EQ(v, s) << n;
    }
}

// Checks what each routine leaves in the array. heapMedian3 and heapMedianTom without pivot leave
// it as given, medianTom for n from 28 to 64 too, the pivot option swaps only two elements, and
// qSortMedian leaves it sorted.
TEST(SortingMedianContract, WhatIsLeftInTheArray) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(0, 100);
  for (int n : {4, 28, 40, 64, 119}) {
    std::vector<float> v(n);
    for (float &x : v) x = d(gen);
    const std::vector<float> keep = v;
    heapMedian3(v.data(), n);
    EXPECT_EQ(v, keep) << n;
    if (n <= 64 && n >= 28) {
      medianTom(v.data(), n);
      EXPECT_EQ(v, keep) << n;
    }
    std::vector<float> heaps(n);
    heapMedianTom(v.data(), n, heaps.data(), 0, 0);
    EXPECT_EQ(v, keep);
    // Pivot option: only element 0 and the nearest one to x change places.
    const float x = 50.0f;
    int nearest = 0;
    // Strict < keeps the first index among values equally near x.
    for (int i = 1; i < n; ++i)
      if (std::fabs(v[i] - x) < std::fabs(v[nearest] - x)) nearest = i;
    heapMedianTom(v.data(), n, heaps.data(), 1, x);
    std::vector<float> expect = keep;
    std::swap(expect[0], expect[nearest]);
    EXPECT_EQ(v, expect);
    // Restores the input, which the pivot call reordered, before qSortMedian runs.
    v = keep;
    qSortMedian(v.data(), n);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  }
  std::vector<float> sorted(101);
  std::iota(sorted.begin(), sorted.end(), 0.0f);
  // Already sorted input: 0..100 gives 50; 0..99 gives (49+50)/2 = 49.5.
  EXPECT_EQ(quick_select_median(sorted.data(), 101), 50.0f);
  std::vector<float> sortedEven(100);
  std::iota(sortedEven.begin(), sortedEven.end(), 0.0f);
  EXPECT_EQ(quick_select_median(sortedEven.data(), 100), 49.5f);
  float one = 3;
  // A count of 0 returns 0 without reading or writing the value.
  EXPECT_EQ(medianTom(&one, 0), 0.0f);  // a count below 1 touches nothing
  EXPECT_EQ(one, 3.0f);
}

// ------------------------------------------------------------ sorts

namespace {

struct SortRoutine {
  std::string name;
  std::function<void(float *, int)> run;
};
void PrintTo(const SortRoutine &c, std::ostream *os) { *os << c.name; }

// q_sort takes inclusive bounds (0, n-1). hpsort is passed v-1 and so addresses elements 1..n; the
// guard before v keeps that pointer inside the buffer in these tests.
std::vector<SortRoutine> sortRoutines() {
  return {
      {"q_sortMS", [](float *v, int n) { q_sortMS(v, n); }},
      {"q_sortMS3D", [](float *v, int n) { q_sortMS3D(v, n); }},
      {"q_sort", [](float *v, int n) { q_sort(v, 0, n - 1); }},
      {"TomSort", [](float *v, int n) { TomSort(v, n); }},
      {"hpsort", [](float *v, int n) { hpsort(v - 1, n); }},
  };
}

class SortingSort : public ::testing::TestWithParam<SortRoutine> {};

}  // namespace

// Ten sizes from 0 to a million times five input shapes, each compared with std::sort. Guard
// elements on both sides catch writes outside [0, n).
TEST_P(SortingSort, MatchesStdSortOnEveryShape) {
  const SortRoutine &r = GetParam();
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> d(-1000, 1000);
  const char *shapes[] = {"random", "sorted", "reversed", "constant", "few values"};
  for (int n : {0, 1, 2, 3, 8, 9, 10, 17, 1000, 1000000}) {
    for (int s = 0; s < 5; ++s) {
      // One guard element on each side: no sort may touch them.
      std::vector<float> buf(n + 2);
      float *v = buf.data() + 1;
      for (int i = 0; i < n; ++i) v[i] = d(gen);
      if (s == 1) std::sort(v, v + n);
      if (s == 2) std::sort(v, v + n, std::greater<float>());
      if (s == 3) std::fill(v, v + n, 2.5f);
      // q_sortMS degrades towards n^2 when few distinct values repeat (the
      // pivot's equals stay in the part being sorted), so that shape stays small.
      if (s == 4 && n > 1000) continue;
      if (s == 4)
        for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i * 7919 % 5);
      // Guards are set after filling and lie outside the data range, so a stray swap with one
      // shows up.
      buf[0] = -12345.0f;
      buf[n + 1] = 12345.0f;
      std::vector<float> want(v, v + n);
      std::sort(want.begin(), want.end());
      r.run(v, n);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), v)) << r.name << " " << shapes[s] << " n " << n;
      ASSERT_EQ(buf[0], -12345.0f);
      ASSERT_EQ(buf[n + 1], 12345.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sorting, SortingSort, ::testing::ValuesIn(sortRoutines()),
                         [](const ::testing::TestParamInfo<SortRoutine> &i) { return i.param.name; });

// Both entries sort values 0..9 with many duplicates to identical arrays, for every n from 0 to
// 40.
TEST(SortingSort, TwoQuicksortEntriesAgree) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> d(0, 9);
  for (int n = 0; n <= 40; ++n) {
    std::vector<float> a(n);
    for (float &x : a) x = static_cast<float>(d(gen));
    std::vector<float> b = a;
    q_sortMS(a.data(), n);
    q_sortMS3D(b.data(), n);
    EXPECT_EQ(a, b) << n;
  }
}

// ------------------------------------------------------------ search

namespace {

// Counts comparator calls, so the refusal checks below can show that the comparator was never
// consulted.
int calls = 0;
// (a > b) - (a < b) yields -1, 0 or 1 without the overflow that a - b could hit.
int cmpInt(const void *k, const void *e) {
  ++calls;
  const int a = *static_cast<const int *>(k), b = *static_cast<const int *>(e);
  return (a > b) - (a < b);
}

}  // namespace

// A duplicate key must find its first occurrence: 2 in {1,2,2,2,3} gives index 1. Keys below,
// above or between the values give null.
TEST(SortingBinSearch, FirstMatchAndRefusals) {
  const int v[] = {1, 2, 2, 2, 3};
  struct Case {
    int key;
    int index;  // -1: not found
  } cases[] = {{2, 1}, {1, 0}, {3, 4}, {0, -1}, {4, -1}, {-5, -1}};
  for (const Case &c : cases) {
    const void *p = binSearch(&c.key, v, 5, sizeof(int), cmpInt);
    if (c.index < 0) {
      EXPECT_EQ(p, nullptr) << c.key;
    } else {
      EXPECT_EQ(p, v + c.index) << c.key;
    }
  }
  const int same[] = {7, 7, 7, 7, 7, 7, 7, 7};
  const int key = 7;
  EXPECT_EQ(binSearch(&key, same, 8, sizeof(int), cmpInt), same);
  // A zero count, null comparator, null key and null array each give null with the call count
  // still 0.
  calls = 0;
  EXPECT_EQ(binSearch(&key, v, 0, sizeof(int), cmpInt), nullptr);
  EXPECT_EQ(binSearch(&key, v, 5, sizeof(int), nullptr), nullptr);
  EXPECT_EQ(binSearch(nullptr, v, 5, sizeof(int), cmpInt), nullptr);
  EXPECT_EQ(binSearch(&key, nullptr, 5, sizeof(int), cmpInt), nullptr);
  EXPECT_EQ(calls, 0);
}

// ------------------------------------------------------------ consistency run

namespace {

// Consistency tool: medians of `sets` random sets of 100 values for n = 70..75
// by qSortMedian, quick_select_median and heapMedian3, summed per method
// (sums[6][3]). Values come from a per-set generator, so the sums do not
// depend on the thread interleaving. Returns -1 when the buffer cannot be had.
int permutations_test_all_Median(int sets, double sums[6][3]) {
  const int len = 100;
  // The size_t cast makes sets*len*4 a size_t product, not an int one.
  float *buf = static_cast<float *>(std::malloc(static_cast<size_t>(sets) * len * sizeof(float)));
  if (!buf) return -1;
#pragma omp parallel for schedule(static)
  for (int s = 0; s < sets; ++s) {
    std::minstd_rand g(static_cast<unsigned>(s) + 42u);
    for (int i = 0; i < len; ++i) buf[static_cast<size_t>(s) * len + i] = static_cast<float>(g() % 1000);
  }
  for (int n = 70; n <= 75; ++n) {
    for (int m = 0; m < 3; ++m) {
      double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
      for (int s = 0; s < sets; ++s) {
        // Each set is copied to a private buffer because the routines reorder their input; 100
        // floats holds n up to 75.
        float tmp[100];
        std::memcpy(tmp, buf + static_cast<size_t>(s) * len, n * sizeof(float));
        total += m == 0 ? qSortMedian(tmp, n) : m == 1 ? quick_select_median(tmp, n) : heapMedian3(tmp, n);
      }
      sums[n - 70][m] = total;
    }
  }
  std::free(buf);
  return 0;
}

}  // namespace

// EXPECT_GT guards against sums that are equal because all of them are zero.
TEST(SortingConsistency, ThreeMethodsAgreeOnManySets) {
  double sums[6][3];
  ASSERT_EQ(permutations_test_all_Median(5000, sums), 0);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(sums[k][0], sums[k][1]) << "n " << 70 + k;
    EXPECT_EQ(sums[k][0], sums[k][2]) << "n " << 70 + k;
    EXPECT_GT(sums[k][0], 0.0);
  }
}

// NaN has no order here, but no routine may run past its range on one:
// the partition loops rely on comparisons that NaN makes false.
TEST(SortingNaN, NoRoutineLeavesItsRange) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> d(0, 1);
  for (int n : {3, 7, 9, 16, 27, 40, 65, 300}) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<float> base(n);
      // About one value in five is NaN. The guards of -7 lie outside [0,1), and every median and
      // sort routine is run on its own copy of the same base.
      for (float &x : base) x = d(gen) < 0.2f ? NAN : d(gen);
      std::vector<float> heaps(n);
      for (const MedianRoutine &r : medianRoutines()) {
        std::vector<float> buf(n + 2, -7.0f);
        std::copy(base.begin(), base.end(), buf.begin() + 1);
        r.run(buf.data() + 1, n);
        ASSERT_EQ(buf[0], -7.0f) << r.name;
        ASSERT_EQ(buf[n + 1], -7.0f) << r.name;
      }
      for (const SortRoutine &r : sortRoutines()) {
        std::vector<float> buf(n + 2, -7.0f);
        std::copy(base.begin(), base.end(), buf.begin() + 1);
        r.run(buf.data() + 1, n);
        ASSERT_EQ(buf[0], -7.0f) << r.name;
        ASSERT_EQ(buf[n + 1], -7.0f) << r.name;
      }
    }
  }
}
