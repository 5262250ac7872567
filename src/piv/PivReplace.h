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
// table of the valid vectors. The square of the next smaller half-size holds
// none, so every valid vector of the square lies on its outer ring, and only
// those are visited (next-valid-column and next-valid-row tables), rows then
// columns ascending: the float sums are those of summing the square whole. A
// vector d grid steps from the nearest valid one costs O(log d) plus the
// valid vectors on its ring, not O(d^3). Three int tables of the grid's size
// are allocated per call; without them the squares are scanned whole (same
// results).
// Returns: 0; CorreggiVettori0/1 return -5 and change nothing when the grid has
// invalid vectors but no valid one. CorreggiVettori2 always returns 0.
// Thread safety: on the caller's working state. 0/1 split the grid rows over
// a team (ParTeamSize by the number of invalid vectors): each replacement
// reads only valid vectors, which none writes, so the results do not depend
// on the team. 2 is single-threaded (its sweeps read values replaced before).
#pragma once

#include "piv/Piv.h"

int CorreggiVettori0(PIV_WorkState *w);
int CorreggiVettori1(PIV_WorkState *w);
int CorreggiVettori2(PIV_WorkState *w);
