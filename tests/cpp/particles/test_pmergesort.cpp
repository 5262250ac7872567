// Merge sort and quick sort against std::stable_sort / std::sort, stability
// across merges, leaf ranges, and the failure paths (scratch, thread start).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "particles/part_faults.h"
#include "particles/pmergesort.h"
#include "particles/qsort.h"

namespace {

// Element of Size bytes: a key, the original index as payload, padding.
template <size_t Size>
struct Elem {
  int key;
  int idx;
  unsigned char pad[Size - 8];
};
template <>
struct Elem<8> {
  int key;
  int idx;
};

template <size_t Size>
int cmpKey(const void *a, const void *b, int axis) {
  EXPECT_EQ(axis, 2);  // the axis is passed through untouched
  const int ka = static_cast<const Elem<Size> *>(a)->key;
  const int kb = static_cast<const Elem<Size> *>(b)->key;
  return (ka > kb) - (ka < kb);
}

enum Pattern { Random, Sorted, Reversed, AllEqual, FewKeys };
const char *patternName(Pattern p) {
  static const char *names[] = {"Random", "Sorted", "Reversed", "AllEqual", "FewKeys"};
  return names[p];
}

std::vector<int> makeKeys(Pattern p, size_t n, std::mt19937 &gen) {
  std::vector<int> k(n);
  std::uniform_int_distribution<int> wide(-1000000, 1000000), few(0, 4);
  for (size_t i = 0; i < n; ++i) {
    switch (p) {
      case Random: k[i] = wide(gen); break;
      case Sorted: k[i] = (int)i / 3; break;
      case Reversed: k[i] = (int)(n - i) / 3; break;
      case AllEqual: k[i] = 7; break;
      case FewKeys: k[i] = few(gen); break;
    }
  }
  return k;
}

// Leaf ranges of the split rule written out independently: halves
// [0, n/2) and [n/2, n) with half the budget while the budget is >= 2.
void leafRanges(size_t first, size_t n, int budget, std::vector<std::pair<size_t, size_t>> &out) {
  if (budget < 2 || n < 2) {
    out.push_back({first, n});
    return;
  }
  leafRanges(first, n / 2, budget / 2, out);
  leafRanges(first + n / 2, n - n / 2, budget / 2, out);
}

struct SortCase {
  Pattern pattern;
  int budget;
  size_t elemSize;
};
void PrintTo(const SortCase &c, std::ostream *os) {
  *os << patternName(c.pattern) << " budget " << c.budget << " element " << c.elemSize << " bytes";
}

class PMergeSortDiff : public ::testing::TestWithParam<SortCase> {};

template <size_t Size>
void checkAgainstStableSort(Pattern pattern, int budget, size_t n, std::mt19937 &gen) {
  const std::vector<int> keys = makeKeys(pattern, n, gen);
  std::vector<Elem<Size>> v(n);
  for (size_t i = 0; i < n; ++i) {
    std::memset(&v[i], 0, sizeof(v[i]));
    v[i].key = keys[i];
    v[i].idx = (int)i;
  }
  std::vector<Elem<Size>> ref = v;
  std::stable_sort(ref.begin(), ref.end(),
                   [](const Elem<Size> &a, const Elem<Size> &b) { return a.key < b.key; });
  ASSERT_EQ(pmergesort(v.data(), n, sizeof(Elem<Size>), cmpKey<Size>, 2, budget), 1);

  std::vector<std::pair<size_t, size_t>> leaves;
  leafRanges(0, n, budget, leaves);
  std::vector<int> leafOf(n);
  for (size_t l = 0; l < leaves.size(); ++l)
    for (size_t i = leaves[l].first; i < leaves[l].first + leaves[l].second; ++i) leafOf[i] = (int)l;

  std::vector<int> seen(n, 0);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(v[i].key, ref[i].key) << "n=" << n << " i=" << i;
    ASSERT_TRUE(v[i].idx >= 0 && (size_t)v[i].idx < n && keys[v[i].idx] == v[i].key);
    ASSERT_EQ(seen[v[i].idx]++, 0) << "element duplicated, n=" << n;
    // Equal keys coming from different leaf ranges keep the ranges' order.
    if (i > 0 && v[i - 1].key == v[i].key) {
      ASSERT_LE(leafOf[v[i - 1].idx], leafOf[v[i].idx]) << "n=" << n << " i=" << i;
    }
  }
}

}  // namespace

TEST_P(PMergeSortDiff, AgreesWithStableSortAndKeepsLeftHalfFirst) {
  const SortCase c = GetParam();
  std::mt19937 gen(99 + c.budget);
  // Every size up to 40 (all split shapes of 8 leaves), then a spread of
  // sizes (odd, powers of two and their neighbours) up to 1000. The wider
  // elements take a sparser list: they share the control flow and differ in
  // the element moves only.
  const size_t denseTo = c.elemSize == 8 ? 40 : 12, step = c.elemSize == 8 ? 37 : 97;
  for (size_t n = 0; n <= 1000; ++n) {
    if (n > denseTo && n % step != 0 && n != 63 && n != 64 && n != 65 && n != 127 && n != 128 &&
        n != 129 && n != 511 && n != 512 && n != 513 && n != 999 && n != 1000)
      continue;
    switch (c.elemSize) {
      case 8: checkAgainstStableSort<8>(c.pattern, c.budget, n, gen); break;
      case 16: checkAgainstStableSort<16>(c.pattern, c.budget, n, gen); break;
      default: checkAgainstStableSort<20>(c.pattern, c.budget, n, gen); break;
    }
    if (HasFatalFailure()) return;
  }
  // Large enough for the top merge to be split over the budget: the split
  // points between parts must keep ties in left-half-first order too.
  if (c.elemSize == 8) checkAgainstStableSort<8>(c.pattern, c.budget, 40000, gen);
}

std::vector<SortCase> sortCases() {
  std::vector<SortCase> cs;
  for (Pattern p : {Random, Sorted, Reversed, AllEqual, FewKeys})
    for (int b : {1, 2, 4, 8})
      for (size_t s : {8, 16, 20}) cs.push_back({p, b, s});
  return cs;
}

INSTANTIATE_TEST_SUITE_P(Table, PMergeSortDiff, ::testing::ValuesIn(sortCases()),
                         [](const ::testing::TestParamInfo<SortCase> &i) {
                           return std::string(patternName(i.param.pattern)) + "_b" +
                                  std::to_string(i.param.budget) + "_s" +
                                  std::to_string(i.param.elemSize);
                         });

namespace {
std::vector<std::pair<size_t, size_t>> gLeaves;
std::mutex *gLeavesMutex = new std::mutex;
void recordLeaf(size_t first, size_t n) {
  std::lock_guard<std::mutex> lock(*gLeavesMutex);
  gLeaves.push_back({first, n});
}
}  // namespace

TEST(PMergeSort, BudgetFourOnTenSortsLeavesOfTwoThreeTwoThree) {
  std::vector<Elem<8>> v(10);
  for (int i = 0; i < 10; ++i) v[i] = {10 - i, i};
  gLeaves.clear();
  pmergesort_SetLeafHook_ForTest(recordLeaf);
  ASSERT_EQ(pmergesort(v.data(), v.size(), sizeof(v[0]), cmpKey<8>, 2, 4), 1);
  pmergesort_SetLeafHook_ForTest(nullptr);
  std::sort(gLeaves.begin(), gLeaves.end());
  const std::vector<std::pair<size_t, size_t>> want = {{0, 2}, {2, 3}, {5, 2}, {7, 3}};
  EXPECT_EQ(gLeaves, want);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i].key, i + 1);
}

TEST(PMergeSort, FailedScratchLeavesArrayUntouchedAndReportsZero) {
  std::vector<Elem<8>> v(50);
  for (int i = 0; i < 50; ++i) v[i] = {(i * 37) % 50, i};
  const std::vector<Elem<8>> before = v;
  PartFailAfter_ForTest(PartFault_SortScratch, 1);
  EXPECT_EQ(pmergesort(v.data(), v.size(), sizeof(v[0]), cmpKey<8>, 2, 4), 0);
  PartFailAfter_ForTest(PartFault_SortScratch, 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(v[i].idx, before[i].idx);
}

// A thread that does not start hands its range to the calling thread: the
// output equals that of an undisturbed run element for element (same leaf
// ranges, same merges), whichever start fails.
TEST(PMergeSort, ThreadStartFailureStillGivesTheSameOrder) {
  std::mt19937 gen(5);
  const std::vector<int> keys = makeKeys(FewKeys, 40000, gen);  // above the parallel-merge size
  std::vector<Elem<8>> ref(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) ref[i] = {keys[i], (int)i};
  std::vector<Elem<8>> in = ref;
  ASSERT_EQ(pmergesort(ref.data(), ref.size(), sizeof(ref[0]), cmpKey<8>, 2, 8), 1);
  for (int failAt : {1, 2, 5, 13}) {
    std::vector<Elem<8>> v = in;
    PartFailAfter_ForTest(PartFault_Thread, failAt);
    ASSERT_EQ(pmergesort(v.data(), v.size(), sizeof(v[0]), cmpKey<8>, 2, 8), 1);
    PartFailAfter_ForTest(PartFault_Thread, 0);
    for (size_t i = 0; i < v.size(); ++i)
      ASSERT_EQ(v[i].idx, ref[i].idx) << "failAt=" << failAt << " i=" << i;
  }
}

// qsortR alone, every element-size path (fixed sizes and the byte-wise one),
// including n = 2 and 3 where the minimum scan must stay inside the array
// (exact-size heap copies, so ASan sees any read past the end).
TEST(QSortR, SortsLikeStdSortForEverySizePathAndShortArrays) {
  std::mt19937 gen(17);
  for (size_t es : {4, 8, 12, 16, 24, 32, 40}) {
    for (size_t n = 0; n <= 300; n += (n < 40 ? 1 : 29)) {
      for (int few = 0; few < 2; ++few) {
        std::uniform_int_distribution<int> d(0, few ? 3 : 1000000);
        std::vector<int> keys(n);
        for (auto &k : keys) k = d(gen);
        unsigned char *buf = new unsigned char[n * es + (n == 0)];
        for (size_t i = 0; i < n; ++i) {
          std::memset(buf + i * es, 0xA5, es);
          std::memcpy(buf + i * es, &keys[i], 4);
        }
        qsortR(buf, n, es,
               [](const void *a, const void *b, int) {
                 int ka, kb;
                 std::memcpy(&ka, a, 4);
                 std::memcpy(&kb, b, 4);
                 return (ka > kb) - (ka < kb);
               },
               0);
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < n; ++i) {
          int k;
          std::memcpy(&k, buf + i * es, 4);
          ASSERT_EQ(k, keys[i]) << "es=" << es << " n=" << n << " i=" << i;
          for (size_t b = 4; b < es; ++b) ASSERT_EQ(buf[i * es + b], 0xA5) << "payload torn";
        }
        delete[] buf;
      }
    }
  }
}

// A budget below 2 sorts on the calling thread: no thread start is even
// attempted (the armed failure is still pending afterwards).
TEST(PMergeSort, BudgetOneStartsNoThread) {
  std::vector<Elem<8>> v(5000);
  for (int i = 0; i < 5000; ++i) v[i] = {(i * 7919) % 5000, i};
  PartFailAfter_ForTest(PartFault_Thread, 1);
  ASSERT_EQ(pmergesort(v.data(), v.size(), sizeof(v[0]), cmpKey<8>, 2, 1), 1);
  EXPECT_TRUE(PartShouldFail(PartFault_Thread));
  PartFailAfter_ForTest(PartFault_Thread, 0);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(v[i].key, i);
}
