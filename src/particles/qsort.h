// In-place quick sort with an axis-aware comparator.
//
// qsortR sorts n elements of `size` bytes at base in place, ascending by
// cmp(a, b, axis) (negative: a before b, zero: equal, positive: a after b).
// The comparator's third argument lets one function compare points along any
// coordinate axis (the kd-tree build and the merge sort's leaf ranges).
//
// Method: median-of-three partitioning with a middle pivot leaves every
// range shorter than 4 elements unsorted; the smallest of the first (at most)
// 4 elements is then the array minimum and, moved to the front, serves as a
// sentinel for a closing straight insertion sort. The sort is not stable.
// Elements are moved whole (byte-wise for unusual sizes); no memory is
// allocated; the recursion goes into the smaller side only (depth <= log2 n).
//
// Thread safety: no shared state; several threads may sort disjoint arrays at
// once (the merge sort's threads do).
#pragma once

#include <cstddef>

// Comparator of the particle sorts: <0, 0, >0 as a sorts before, with, after b
// along `axis`.
typedef int (*qsortR_cmp)(const void *a, const void *b, int axis);

// n < 2, a NULL base or comparator, or size 0: nothing is done.
void qsortR(void *base, size_t n, size_t size, qsortR_cmp cmp, int axis);
