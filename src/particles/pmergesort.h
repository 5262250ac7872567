// Parallel stable merge sort over POSIX threads.
//
// pmergesort(base, n, size, cmp, axis, threads) sorts n elements of `size`
// bytes ascending by cmp(a, b, axis) (see qsort.h). While the thread budget
// is at least 2 a range is split in halves [first, first + n/2) and
// [first + n/2, first + n), each sorted with half the budget (integer
// division) on its own thread, and the two runs are merged through a scratch
// array of n elements, the left run winning ties; ranges reached with a budget
// below 2 are sorted in place by qsortR. So the result is stable across the
// merges (equal keys from the left half stay before those of the right half)
// but not inside a leaf range.
//
// Result: 1 sorted; 0 when the scratch array could not be allocated ("malloc"
// through perror), the array then left exactly as it was. A budget below 2,
// or n < 2, needs no scratch and always succeeds.
// A thread that cannot be started ("pthread_create" through perror) has its
// range sorted on the calling thread; only started threads are joined, so the
// result is the same.
//
// Ownership: the caller owns base; the scratch array lives for one call.
// Thread safety: no shared state; each thread writes only its own ranges of
// the array and of the scratch array. Large merges are split over the level's
// budget too (each part is an independent stable merge of two sub-runs).
#pragma once

#include <cstddef>

#include "particles/qsort.h"

// Argument record of one range (built by pm_buildparams, owned by the caller
// that starts the range; no allocation).
struct pm_params {
  char *base;       // the array
  char *scratch;    // scratch array of the whole sort (same indexing)
  size_t first;     // first element of the range
  size_t n;         // elements in the range
  size_t size;      // element size in bytes
  qsortR_cmp cmp;
  int axis;
  int threads;      // thread budget of the range
};

void pm_buildparams(pm_params *p, void *base, void *scratch, size_t first, size_t n,
                    size_t size, qsortR_cmp cmp, int axis, int threads);
// Sorts the range of a pm_params; a pthread start routine (returns NULL).
void *mergesort_t(void *args);

int pmergesort(void *base, size_t n, size_t size, qsortR_cmp cmp, int axis, int threads);

// Test hook: called with (first, n) of every range handed to qsortR (NULL
// switches it off). The hook may run on several threads at once.
void pmergesort_SetLeafHook_ForTest(void (*hook)(size_t first, size_t n));
