/*
 * Medians and sorts over float arrays. medianTom chooses by count: sorting or selection networks
 * for 1 to 27 values, a two-heap selection up to 64, and an in-place quickselect beyond. The
 * networks use hand-listed comparator tables for 3 to 9 and Batcher's merge-exchange, built at
 * compile time, for 10 to 27. The network and quickselect paths reorder v, while heapMedian3 and
 * the rank fallback only read it. Two quicksorts, an insertion sort, a heapsort and a binary
 * search returning the first matching element complete the file.
 */
#include "foundation/sorting.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <cstdint>

namespace {

// ------------------------------------------------------------ networks

constexpr int kMaxNetSteps = 160;

// A comparator list: step s orders the pair (a[s], b[s]) so that a receives the smaller value.
// Every Net here is a constexpr initialiser, so a network longer than kMaxNetSteps would stop
// compilation rather than overflow the arrays.
struct Net {
  int count = 0;
  unsigned char a[kMaxNetSteps] = {};
  unsigned char b[kMaxNetSteps] = {};
  constexpr void add(int i, int j) {
    a[count] = static_cast<unsigned char>(i);
    b[count] = static_cast<unsigned char>(j);
    ++count;
  }
};

template <size_t K>
constexpr Net listed(const int (&pairs)[K][2]) {
  Net net;
  for (size_t s = 0; s < K; ++s) net.add(pairs[s][0], pairs[s][1]);
  return net;
}

// Each pair {i, j} with i < j is one comparator, run in the listed order. For three values the
// three steps sort fully: {3, 1, 2} becomes {1, 3, 2}, then {1, 2, 3}, then stays {1, 2, 3}.
constexpr int kNet3[][2] = {{0, 1}, {1, 2}, {0, 1}};
constexpr int kNet4[][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}};
constexpr int kNet5[][2] = {{0, 3}, {0, 2}, {1, 4}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}};
constexpr int kNet6[][2] = {{0, 1}, {2, 3}, {0, 2}, {4, 5}, {1, 4}, {1, 2}, {0, 1},
                            {3, 5}, {3, 4}, {2, 3}, {1, 2}, {4, 5}, {3, 4}, {2, 3}};
// 7, 8 and 9 are selection networks: they place the middle ranks only.
constexpr int kNet7[][2] = {{0, 1}, {2, 3}, {0, 2}, {4, 5}, {4, 6}, {0, 4}, {1, 3}, {1, 5},
                            {2, 6}, {1, 2}, {4, 5}, {2, 4}, {3, 6}, {3, 5}, {3, 4}};
constexpr int kNet8[][2] = {{0, 1}, {2, 3}, {0, 2}, {4, 5}, {6, 7}, {4, 6}, {0, 4}, {1, 3}, {1, 2},
                            {5, 7}, {5, 6}, {1, 5}, {2, 6}, {2, 4}, {3, 7}, {3, 5}, {3, 4}};
constexpr int kNet9[][2] = {{0, 1}, {2, 3}, {0, 2}, {4, 5}, {6, 7}, {4, 6}, {0, 4}, {0, 8},
                            {1, 3}, {1, 2}, {5, 7}, {5, 6}, {1, 5}, {2, 6}, {2, 4}, {1, 2},
                            {1, 8}, {2, 8}, {3, 7}, {3, 5}, {3, 4}, {3, 8}, {4, 8}, {5, 6}};

// Batcher's merge-exchange for exactly n inputs.
constexpr Net batcher(int n) {
  // t = ceil(log2 n); for each p from 2^(t-1) down to 1, the inner loop emits comparators (i, i +
  // d) for the indices with (i & p) == r. For n = 3 it yields (0, 2), then (0, 1) and (1, 2),
  // which sort three values. It needs n >= 2 and is only instantiated for 10 to 27.
  Net net;
  int t = 0;
  while ((1 << t) < n) ++t;
  for (int p = 1 << (t - 1); p > 0; p >>= 1) {
    int q = 1 << (t - 1), r = 0, d = p;
    for (;;) {
      for (int i = 0; i < n - d; ++i)
        if ((i & p) == r) net.add(i, i + d);
      if (q == p) break;
      d = q - p;
      q >>= 1;
      r = p;
    }
  }
  return net;
}

template <int N>
struct NetFor;
template <>
struct NetFor<3> { static constexpr Net net = listed(kNet3); };
template <>
struct NetFor<4> { static constexpr Net net = listed(kNet4); };
template <>
struct NetFor<5> { static constexpr Net net = listed(kNet5); };
template <>
struct NetFor<6> { static constexpr Net net = listed(kNet6); };
template <>
struct NetFor<7> { static constexpr Net net = listed(kNet7); };
template <>
struct NetFor<8> { static constexpr Net net = listed(kNet8); };
template <>
struct NetFor<9> { static constexpr Net net = listed(kNet9); };
// Sizes without a listed table fall back to the merge-exchange network; the explicit
// specialisations above take precedence for 3 to 9.
template <int N>
struct NetFor { static constexpr Net net = batcher(N); };

// Reads every value once, runs the fixed comparator sequence on registers
// (min/max, no data-dependent branch) and writes every value back once.
template <int N>
float networkMedian(float *v) {
  constexpr const Net &net = NetFor<N>::net;
  float t[N];
  for (int i = 0; i < N; ++i) t[i] = v[i];
  // minss(y, x) is exactly y < x ? y : x and maxss(x, y) is x > y ? x : y,
  // NaN and signed zeros included; written out, the compiler keeps the
  // ternaries as branches, which mispredict on every other comparator.
#pragma GCC unroll 160
  for (int s = 0; s < net.count; ++s) {
#if defined(__SSE2__)
    const __m128 x = _mm_set_ss(t[net.a[s]]), y = _mm_set_ss(t[net.b[s]]);
    t[net.a[s]] = _mm_cvtss_f32(_mm_min_ss(y, x));
    t[net.b[s]] = _mm_cvtss_f32(_mm_max_ss(x, y));
#else
    const float x = t[net.a[s]], y = t[net.b[s]];
    t[net.a[s]] = y < x ? y : x;
    t[net.b[s]] = y < x ? x : y;
#endif
  }
  // After the call v holds its values partly ordered, with at least the middle ranks in place.
  for (int i = 0; i < N; ++i) v[i] = t[i];
  // Odd N returns the middle rank; even N returns the mean of ranks N/2 - 1 and N/2, so the
  // selection network for 8 must place both.
  if (N % 2) return t[(N - 1) / 2];
  return (t[N / 2 - 1] + t[N / 2]) * 0.5f;
}

// Exact value of rank r among v[0..n-1] without touching v (n small or rare).
float rankSelect(const float *v, int n, int r) {
  // v[i] has rank r when fewer than r + 1 values are smaller and at least r + 1 are smaller or
  // equal. In {5, 2, 5} with r = 1, v[0] = 5 gives less = 1 and equal = 2, and 1 <= 1 < 3 returns
  // 5. The cost is quadratic in n.
  for (int i = 0; i < n; ++i) {
    int less = 0, equal = 0;
    for (int j = 0; j < n; ++j) {
      less += v[j] < v[i];
      equal += v[j] == v[i];
    }
    if (less <= r && r < less + equal) return v[i];
  }
  return v[0];  // only reached with NaN among the values
}

float rankMedian(const float *v, int n) {
  if (n % 2) return rankSelect(v, n, (n - 1) / 2);
  return (rankSelect(v, n, n / 2 - 1) + rankSelect(v, n, n / 2)) * 0.5f;
}

// ------------------------------------------------------------ heaps

void pushMax(float *h, int &n, float x) {
  // Sift-up in a max-heap h[0..n-1], growing n by one. Stopping on !(h[p] < x) leaves x below an
  // equal parent.
  int i = n++;
  while (i > 0) {
    const int p = (i - 1) / 2;
    if (!(h[p] < x)) break;
    h[i] = h[p];
    i = p;
  }
  h[i] = x;
}

void pushMin(float *h, int &n, float x) {
  int i = n++;
  while (i > 0) {
    const int p = (i - 1) / 2;
    if (!(x < h[p])) break;
    h[i] = h[p];
    i = p;
  }
  h[i] = x;
}

// Replace the root of a heap of n values with x and restore the order.
void replaceMax(float *h, int n, float x) {
  // Sift-down from the root: the larger child moves up while it exceeds x, and the heap size stays
  // n.
  int i = 0;
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && h[c] < h[c + 1]) ++c;
    if (!(x < h[c])) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = x;
}

void replaceMin(float *h, int n, float x) {
  int i = 0;
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && h[c + 1] < h[c]) ++c;
    if (!(h[c] < x)) break;
    h[i] = h[c];
    i = c;
  }
  h[i] = x;
}

// Two-heap selection around the pivot v[0]; L and H hold n/2 values each.
float twoHeapMedian(const float *v, int n, float *L, float *H) {
  // Each value from v[1] on goes to L when below c, else to H, until one side holds h = n/2
  // values. Since n - 1 values are available and n - 1 >= 2h - 1, one side always fills. Example v
  // = {4, 1, 7, 3, 9}: 1 goes to L, 7 to H, and 3 fills L; 9 is not below 4, so 4 is returned.
  const int h = n / 2;
  float c = v[0];
  int nl = 0, nh = 0, i = 1;
  while (nl < h && nh < h && i < n) {
    const float x = v[i++];
    if (x < c)
      pushMax(L, nl, x);
    else
      pushMin(H, nh, x);
  }
  if (nl == h) {
    // c has exactly h smaller values among those read; keep it so.
    for (; i < n; ++i) {
      const float x = v[i];
      if (x >= c) continue;
      // A value between L[0] and c becomes the new c, and the old c moves above. A smaller value
      // pushes L[0] up to c and takes its place in L. Either way c keeps exactly h smaller values,
      // so c is rank h and L[0] rank h - 1.
      if (x >= L[0]) {
        c = x;
      } else {
        c = L[0];
        replaceMax(L, h, x);
      }
    }
    if (n % 2) return c;
    return (c + L[0]) * 0.5f;
  }
  // Mirror image: c keeps exactly h values at or above it in H. For odd n c is rank h; for even n
  // it is rank h - 1, with H[0] as rank h.
  for (; i < n; ++i) {
    const float x = v[i];
    if (x <= c) continue;
    if (x <= H[0]) {
      c = x;
    } else {
      c = H[0];
      replaceMin(H, h, x);
    }
  }
  if (n % 2) return c;
  return (c + H[0]) * 0.5f;
}

// The stack heaps in heapMedian3 hold up to 59 values each, so counts of 120 and more fall back to
// rankMedian.
constexpr int kHeapSlots = 59;

inline void swapf(float &a, float &b) {
  const float t = a;
  a = b;
  b = t;
}

}  // namespace

// ------------------------------------------------------------ medians

float median_small(float *v, int n) {
  // Each switch covers one range and defaults to the next, so any n reaches its network. n < 1
  // passes all the way to quick_select_median, which returns 0.
  switch (n) {
    case 1: return v[0];
    case 2: return (v[0] + v[1]) * 0.5f;
    case 3: return networkMedian<3>(v);
    case 4: return networkMedian<4>(v);
    case 5: return networkMedian<5>(v);
    case 6: return networkMedian<6>(v);
    case 7: return networkMedian<7>(v);
    case 8: return networkMedian<8>(v);
    case 9: return networkMedian<9>(v);
    default: return median_small1019(v, n);
  }
}

float median_small1019(float *v, int n) {
  switch (n) {
    case 10: return networkMedian<10>(v);
    case 11: return networkMedian<11>(v);
    case 12: return networkMedian<12>(v);
    case 13: return networkMedian<13>(v);
    case 14: return networkMedian<14>(v);
    case 15: return networkMedian<15>(v);
    case 16: return networkMedian<16>(v);
    case 17: return networkMedian<17>(v);
    case 18: return networkMedian<18>(v);
    case 19: return networkMedian<19>(v);
    default: return median_small2027(v, n);
  }
}

float median_small2027(float *v, int n) {
  switch (n) {
    case 20: return networkMedian<20>(v);
    case 21: return networkMedian<21>(v);
    case 22: return networkMedian<22>(v);
    case 23: return networkMedian<23>(v);
    case 24: return networkMedian<24>(v);
    case 25: return networkMedian<25>(v);
    case 26: return networkMedian<26>(v);
    case 27: return networkMedian<27>(v);
    default: return quick_select_median(v, n);
  }
}

float medianTom(float *v, int n) {
  if (!v || n < 1) return 0.0f;
  if (n <= 9) return median_small(v, n);
  if (n <= 19) return median_small1019(v, n);
  if (n <= 27) return median_small2027(v, n);
  // From 28 to 64 values the two-heap selection leaves v unchanged; larger counts are partly
  // reordered by quickselect.
  if (n <= 64) return heapMedian3(v, n);
  return quick_select_median(v, n);
}

float heapMedian3(const float *v, int n) {
  if (!v || n < 1) return 0.0f;
  if (n < 4 || n / 2 > kHeapSlots) return rankMedian(v, n);
  float L[kHeapSlots], H[kHeapSlots];
  return twoHeapMedian(v, n, L, H);
}

float heapMedianTom(float *v, int n, float *heaps, int pickPivot, float x) {
  if (!v || n < 1) return 0.0f;
  // The value nearest x is swapped into v[0] to serve as the two-heap pivot. This reorders v even
  // when the rank fallback is then taken.
  if (pickPivot) {
    int best = 0;
    float bestD = v[0] > x ? v[0] - x : x - v[0];
    for (int i = 1; i < n; ++i) {
      const float d = v[i] > x ? v[i] - x : x - v[i];
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    swapf(v[0], v[best]);
  }
  if (n < 4 || !heaps) return rankMedian(v, n);
  // heaps must hold 2 * (n / 2) floats: the max-heap L at heaps and the min-heap H right after it.
  const int h = n / 2;
  return twoHeapMedian(v, n, heaps, heaps + h);
}

float quick_select_median(float *v, int n) {
  if (!v || n < 1) return 0.0f;
  // Rank m and, for even n, rank m + 1 are selected by separate passes over the same array. n = 4
  // gives m = 1 and returns the mean of ranks 1 and 2.
  const int m = (n - 1) / 2;
  const int passes = n % 2 ? 1 : 2;
  float sum = 0.0f;
  for (int k = 0; k < passes; ++k) {
    const int t = m + k;
    int low = 0, high = n - 1;
    for (;;) {
      if (high <= low) break;
      if (high == low + 1) {
        if (v[low] > v[high]) swapf(v[low], v[high]);
        break;
      }
      // The median of three leaves v[low + 1] <= v[low] <= v[high], with v[low] as pivot, so
      // neither scan below can run past the range.
      const int middle = (low + high) / 2;
      if (v[middle] > v[high]) swapf(v[middle], v[high]);
      if (v[low] > v[high]) swapf(v[low], v[high]);
      if (v[middle] > v[low]) swapf(v[middle], v[low]);
      swapf(v[middle], v[low + 1]);
      int ll = low + 1, hh = high;
      for (;;) {
        do ++ll; while (v[low] > v[ll]);
        do --hh; while (v[hh] > v[low]);
        if (hh < ll) break;
        swapf(v[ll], v[hh]);
      }
      swapf(v[low], v[hh]);
      // The pivot now sits at hh, and only the side holding rank t is kept. When hh == t the
      // bounds cross and the loop ends.
      if (hh <= t) low = ll;
      if (hh >= t) high = hh - 1;
    }
    sum += v[t];
  }
  return passes == 1 ? sum : sum * 0.5f;
}

float qSortMedian(float *v, int n) {
  if (!v || n < 1) return 0.0f;
  q_sortMS(v, n);
  if (n % 2 || n <= 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

// ------------------------------------------------------------ sorts

void q_sortMS(float *v, int n) {
  if (!v || n < 2) return;
  // The continued part is never the larger one, so each pending entry at
  // least halves the range: 30 entries cover any int count.
  int loStack[30], hiStack[30];
  int sp = 0;
  int lo = 0, hi = n - 1;
  for (;;) {
    const int size = hi - lo + 1;
    bool haveNext = false;
    // Ranges of at most 8 are finished by selection: the largest remaining value is swapped to the
    // end and the end shrinks by one.
    if (size <= 8) {
      while (hi > lo) {
        int mx = lo;
        for (int p = lo + 1; p <= hi; ++p)
          if (v[p] > v[mx]) mx = p;
        swapf(v[mx], v[hi]);
        --hi;
      }
    } else {
      // The middle element becomes the pivot in v[lo]. loguy stops at a value above it and higuy
      // at one below it, and the pivot finally lands at higuy.
      swapf(v[lo + size / 2], v[lo]);
      int loguy = lo, higuy = hi + 1;
      for (;;) {
        do ++loguy; while (loguy <= hi && v[loguy] <= v[lo]);
        do --higuy; while (higuy > lo && v[higuy] >= v[lo]);
        if (higuy < loguy) break;
        swapf(v[loguy], v[higuy]);
      }
      swapf(v[lo], v[higuy]);
      const int l1 = lo, h1 = higuy - 1, l2 = loguy, h2 = hi;
      const int s1 = h1 - l1 + 1, s2 = h2 - l2 + 1;
      // Defer the larger part (the left one on a tie), go on with the other.
      int dl = l1, dh = h1, cl = l2, ch = h2, ds = s1, cs = s2;
      if (s1 < s2) {
        dl = l2; dh = h2; cl = l1; ch = h1; ds = s2; cs = s1;
      }
      if (ds >= 2) {
        loStack[sp] = dl;
        hiStack[sp] = dh;
        ++sp;
      }
      if (cs >= 2) {
        lo = cl;
        hi = ch;
        haveNext = true;
      }
    }
    if (haveNext) continue;
    if (sp == 0) return;
    --sp;
    lo = loStack[sp];
    hi = hiStack[sp];
  }
}

void q_sortMS3D(float *v, int n) { q_sortMS(v, n); }

void q_sort(float *v, int left, int right) {
  if (!v) return;
  while (left < right) {
    // Median of three as pivot: sorted and reversed runs split evenly.
    const int mid = left + (right - left) / 2;
    if (v[mid] < v[left]) swapf(v[mid], v[left]);
    if (v[right] < v[left]) swapf(v[right], v[left]);
    if (v[right] < v[mid]) swapf(v[right], v[mid]);
    // The median ends in v[left] as the pivot, leaving a hole there for the partition to fill.
    swapf(v[left], v[mid]);
    const float pivot = v[left];
    // Hole partition; strict comparisons let values equal to the pivot
    // fill both sides, so a constant run splits in the middle too.
    int l = left, r = right;
    while (l < r) {
      while (l < r && v[r] > pivot) --r;
      if (l != r) v[l++] = v[r];
      while (l < r && v[l] < pivot) ++l;
      if (l != r) v[r--] = v[l];
    }
    // l == r is the final hole, where the pivot belongs: everything left of it is <= pivot,
    // everything right of it >= pivot.
    v[l] = pivot;
    // Recurse into the smaller part, loop on the larger: depth <= log2(n).
    if (l - left < right - l) {
      q_sort(v, left, l - 1);
      left = l + 1;
    } else {
      q_sort(v, l + 1, right);
      right = l - 1;
    }
  }
}

void TomSort(float *v, int n) {
  if (!v || n < 2) return;
  if (n > 8) {
    q_sort(v, 0, n - 1);
    return;
  }
  // Insertion sort for 8 or fewer values; strict > keeps equal values in their original order.
  for (int i = 1; i < n; ++i) {
    const float x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

void hpsort(float *v, int n) {
  if (!v || n < 2) return;
  // Heapsort on v[1] .. v[n], indexed from 1; v[0] is never read or written. While l > 1 the heap
  // is still being built; after that, each step moves the root to v[ir] and shrinks the heap.
  int l = n / 2 + 1, ir = n;
  for (;;) {
    float x;
    if (l > 1) {
      x = v[--l];
    } else {
      x = v[ir];
      v[ir] = v[1];
      if (--ir == 1) {
        v[1] = x;
        return;
      }
    }
    int i = l, j = 2 * l;
    while (j <= ir) {
      if (j < ir && v[j] < v[j + 1]) ++j;
      if (x < v[j]) {
        v[i] = v[j];
        i = j;
        j = 2 * j;
      } else {
        break;
      }
    }
    v[i] = x;
  }
}

// ------------------------------------------------------------ search

const void *binSearch(const void *key, const void *base, size_t count, size_t size,
                      int (*compare)(const void *key, const void *element)) {
  if (!key || !base || !compare || count == 0) return nullptr;
  const char *b = static_cast<const char *>(base);
  const void *found = nullptr;
  size_t lo = 0, hi = count;  // half-open [lo, hi): no signed underflow
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const void *e = b + mid * size;
    const int c = compare(key, e);
    // On a match the search keeps going left, so the first of several equal elements wins. In {1,
    // 3, 3, 3, 5} with key 3, matches at 2 and then 1 narrow hi to 1, then 1 < 3 moves lo to 1,
    // and index 1 is returned. base must be sorted consistently with compare.
    if (c == 0) {
      found = e;
      hi = mid;
    } else if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}
