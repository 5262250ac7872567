// Quick sort with insertion finish; see qsort.h for the contract.
#include "particles/qsort.h"

#include <cstring>

namespace {

// Ranges below kThresh elements are left to the insertion pass; from kMThresh
// elements the pivot is the median of first, middle and last.
constexpr size_t kThresh = 4;
constexpr size_t kMThresh = 6;

// Element mover for a fixed size S (0: run-time size, byte-wise).
template <size_t S>
struct Mover {
  size_t sz;
  size_t size() const { return S ? S : sz; }
  void swap(char *a, char *b) const {
    if (a == b) return;
    if (S) {
      unsigned char t[S ? S : 1];
      std::memcpy(t, a, S);
      std::memcpy(a, b, S);
      std::memcpy(b, t, S);
    } else {
      for (size_t k = 0; k < sz; ++k) {
        const char t = a[k];
        a[k] = b[k];
        b[k] = t;
      }
    }
  }
};

template <size_t S>
struct Sorter {
  Mover<S> mv;
  qsortR_cmp cmp;
  int axis;

  int c(const char *a, const char *b) const { return cmp(a, b, axis); }

  // Partitions and recurses over [lo, lo + n * size); ranges shorter than
  // kThresh stay as they are.
  void qst(char *lo, size_t n) const {
    const size_t es = mv.size();
    while (n >= kThresh) {
      char *hi = lo + (n - 1) * es;
      char *m = lo + (n / 2) * es;
      if (n >= kMThresh) {
        // Median of three into the middle slot.
        char *med;
        if (c(lo, m) <= 0) {
          if (c(m, hi) <= 0) med = m;
          else med = c(lo, hi) <= 0 ? hi : lo;
        } else {
          if (c(lo, hi) <= 0) med = lo;
          else med = c(m, hi) <= 0 ? hi : m;
        }
        mv.swap(med, m);
      }
      // Invariant: [lo, i) <= pivot, (j, hi] >= pivot, pivot at m, i <= m <= j.
      char *i = lo, *j = hi;
      for (;;) {
        while (i < m && c(i, m) <= 0) i += es;
        while (j > m && c(m, j) <= 0) j -= es;
        if (i == m && j == m) break;
        if (i < m && j > m) {
          mv.swap(i, j);
          i += es;
          j -= es;
        } else if (i == m) {
          // Only the right side holds a smaller element: it takes the pivot's
          // slot and the pivot moves to where it was.
          mv.swap(m, j);
          i = m + es;
          m = j;
        } else {
          mv.swap(i, m);
          j = m - es;
          m = i;
        }
      }
      const size_t nl = (size_t)(m - lo) / es;
      const size_t nr = n - nl - 1;
      if (nl <= nr) {
        if (nl >= kThresh) qst(lo, nl);
        lo = m + es;
        n = nr;
      } else {
        if (nr >= kThresh) qst(m + es, nr);
        n = nl;
      }
    }
  }

  void run(char *base, size_t n) const {
    const size_t es = mv.size();
    if (n >= kThresh) qst(base, n);
    // The minimum lies among the first kThresh elements (or the whole array
    // when it is shorter): the range left unsorted at the front is shorter
    // than kThresh and holds nothing larger than what follows it.
    const size_t scan = n < kThresh ? n : kThresh;
    char *mn = base;
    for (size_t k = 1; k < scan; ++k)
      if (c(base + k * es, mn) < 0) mn = base + k * es;
    mv.swap(mn, base);
    // Straight insertion; the sentinel at the front stops every scan (the
    // bound is kept for comparators that are not a strict weak order).
    char *end = base + n * es;
    for (char *p = base + es; p < end; p += es) {
      char *q = p;
      while (q > base && c(q - es, p) > 0) q -= es;
      if (q == p) continue;
      if (S) {
        unsigned char t[S ? S : 1];
        std::memcpy(t, p, S);
        std::memmove(q + es, q, (size_t)(p - q));
        std::memcpy(q, t, S);
      } else {
        for (char *r = p; r > q; r -= es) mv.swap(r - es, r);
      }
    }
  }
};

template <size_t S>
void sortAs(void *base, size_t n, size_t size, qsortR_cmp cmp, int axis) {
  Sorter<S> s{Mover<S>{size}, cmp, axis};
  s.run(static_cast<char *>(base), n);
}

}  // namespace

void qsortR(void *base, size_t n, size_t size, qsortR_cmp cmp, int axis) {
  if (!base || !cmp || size == 0 || n < 2) return;
  switch (size) {
    case 4: sortAs<4>(base, n, size, cmp, axis); break;
    case 8: sortAs<8>(base, n, size, cmp, axis); break;
    case 16: sortAs<16>(base, n, size, cmp, axis); break;
    case 24: sortAs<24>(base, n, size, cmp, axis); break;
    case 32: sortAs<32>(base, n, size, cmp, axis); break;
    default: sortAs<0>(base, n, size, cmp, axis); break;
  }
}
