// Sorting and median selection of single-precision values.
//
// medianTom is the one entry point the vector validation uses; it picks a
// method by the count: compare-exchange networks (n <= 27: the listed small
// networks for 3..9, Batcher's merge-exchange network for 10..27, see
// D. E. Knuth, TAOCP vol. 3, 5.2.2, Algorithm M), a two-heap selection
// (28..64) and quickselect (65 and more).
// Median: odd n the value of rank (n-1)/2; even n (lower + upper) * 0.5 in
// single precision. All orderings are ascending by float '<'. NaN values are
// not given any order: callers must not pass them (the validation feeds only
// finite displacements).
//
// What each median routine leaves in the caller's array:
//   medianTom, median_small*: n 1-2 untouched; 3..27 permuted by the network
//     (n 3..6 and 10..27 sorted; 7 and 8: ranks 0, 3, 4 (and 7) in place,
//     9: ranks 0..4 in place); 28..64 untouched; larger as quick_select_median
//   heapMedian3: untouched           quick_select_median: partly partitioned
//   qSortMedian: sorted              heapMedianTom: untouched but for the
//                                    optional pivot exchange with element 0
// Counts below 1 give 0 and touch nothing. No routine allocates memory.
//
// Thread safety: every routine is re-entrant (caller's arrays, stack only).
#pragma once

#include <cstddef>

// ------------------------------------------------------------ medians
float medianTom(float *v, int n);
// Networks for n = 1..9; other counts go on to median_small1019.
float median_small(float *v, int n);
// Networks for n = 10..19; other counts go on to median_small2027.
float median_small1019(float *v, int n);
// Networks for n = 20..27; other counts go on to quick_select_median.
float median_small2027(float *v, int n);
// Two heaps on the stack around the pivot v[0]; reads v only. The heaps hold
// 59 values each, which covers 4 <= n <= 119; other counts are answered by an
// exact rank selection that also only reads v (quadratic, no allocation).
float heapMedian3(const float *v, int n);
// The same selection with the heaps in heaps[0 .. 2*(n/2)-1] (caller's
// buffer). pickPivot != 0: the element nearest to x (first on ties) is first
// exchanged with v[0]. n < 4 or heaps == NULL: exact rank selection instead.
float heapMedianTom(float *v, int n, float *heaps, int pickPivot, float x);
// Quickselect with median-of-three pivots; permutes v.
float quick_select_median(float *v, int n);
// Sorts v with q_sortMS and reads the middle.
float qSortMedian(float *v, int n);

// ------------------------------------------------------------ sorts (in place, ascending)
// Non-recursive quicksort, pending ranges on a fixed stack (the larger part
// is deferred, so log2(n) < 30 entries suffice), ranges of <= 8 by selection.
void q_sortMS(float *v, int n);
void q_sortMS3D(float *v, int n);
// Quicksort of v[left..right] (inclusive) with a median-of-three pivot; it
// recurses on the smaller part and loops on the larger, so the stack depth is
// at most log2(n) whatever the input order.
void q_sort(float *v, int left, int right);
// Insertion sort for n <= 8 (stable), q_sort above.
void TomSort(float *v, int n);
// Heapsort of v[1..n], one-based: v[0] is neither read nor written, so
// pass a - 1 for values in a[0..n-1].
void hpsort(float *v, int n);

// ------------------------------------------------------------ search
// First (lowest-index) element of the sorted base[0..count-1] (elements of
// size bytes) for which compare(key, element) == 0, or NULL. compare returns
// < 0 when the key sorts before the element, > 0 after it. NULL without any
// call when key, base or compare is NULL or count == 0.
const void *binSearch(const void *key, const void *base, size_t count, size_t size,
                      int (*compare)(const void *key, const void *element));
