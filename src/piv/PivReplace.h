// Outlier replacement: every invalid vector (|Info| <= 0.001) of the grid gets
// a displacement interpolated from the vectors around it, so the next
// iteration's predictor and the result field have no holes. The three variants
// fill the working-state slot fnCorreggiVettori (see PivSelectCorreggiVettori
// in piv/PivValid.h):
//   CorreggiVettori0  FlagCorrezioneVel 0: mean of the valid vectors in the
//                     smallest square (half-size k = 1, 2, ...) around the
//                     vector that holds any.
//   CorreggiVettori1  FlagCorrezioneVel 1: the same square, each valid vector
//                     weighted by its grid distance g from the replaced one
//                     (the weight grows with g: a diagonal neighbour counts
//                     sqrt(2) times an edge one; kept for agreement with
//                     stored results).
//   CorreggiVettori2  other values: up to 15 in-place sweeps of 3 x 3 means
//                     over the invalid vectors, until a sweep's total change is
//                     at most 0.001 per grid vector. The means include the
//                     vector itself and the other invalid vectors, so a cluster
//                     of outliers converges slowly towards its valid border.
//
// Grid: vectors at [1..NRigGriglia][1..NColGriglia]; squares are clipped to it.
// Only u and v of invalid vectors change; Info stays 0, so under 0 and 1 a
// replaced vector never feeds another replacement; NVect is not touched.
// Order: rows, then columns ascending, results written at once.
// Cost of 0/1: the smallest square is found by bisection on a summed-area
// table of the valid vectors, and only the valid vectors inside it are
// visited (per row, through a next-valid-column table), in the order rows
// then columns ascending, so the float sums are those of summing each square
// whole; a vector d grid steps from the nearest valid one costs O(d + log d)
// plus its valid neighbours, not O(d^3). Two int tables of the grid's size
// are allocated per call; without them the squares are scanned whole (same
// results).
// Returns: 0; CorreggiVettori0/1 return -5 and change nothing when the grid has
// invalid vectors but no valid one. CorreggiVettori2 always returns 0.
// Thread safety: single-threaded, on the caller's working state.
#pragma once

#include "piv/Piv.h"

int CorreggiVettori0(PIV_WorkState *w);
int CorreggiVettori1(PIV_WorkState *w);
int CorreggiVettori2(PIV_WorkState *w);
