// One-dimensional window weights for interrogation windows and correction
// samples. A 2-D weight is separable: row weight i times column weight j.
//
// Kinds (h = (n-1)/2 the centre, c = |h - i| / n in single precision):
//   0        top-hat, all ones
//   1        (1 - 2c)^2
//   2        Blackman over n + 2 points without its zero end points
//   3        1 where c <= 0.25, else 0 (central box of half the window)
//   4        ones with zero first and last sample (n == 1 gives 0)
//   5 .. 10  four-term cosine sums a0 - a1 cos(2 pi x) + a2 cos(4 pi x)
//            - a3 cos(6 pi x), x = i/(n-1): 5 Blackman, 6 exact Blackman,
//            7 and 8 three-term and 9 and 10 four-term Blackman-Harris
//            (F. J. Harris, Proc. IEEE 66(1), 1978). n == 1 gives the weight 1.
//   21       blend of (1 - 2c)^2 and a cosine series in c, 1 at the centre
//   22       triangle, Bartlett over n + 2 points without its zero end points
//   23       Hann over n + 2 points without its zero end points
//   100..200 Gaussian of standard deviation 5n/(kind - 100) samples
//            (kind 100: all ones)
// No kind is normalised to a unit sum.
//
// Thread safety: re-entrant, no shared state.
#pragma once

#include "foundation/TomTypes.h"

// Allocates n weights (one 64-byte-aligned block from handmade_aligned_malloc,
// owned by the caller, released with handmade_aligned_free), stores its address
// in *w and fills it with window `kind`.
// Returns 0 on success (n == 0 gives an empty block and 0);
//   -1 when w is NULL, n < 0 or the block cannot be allocated (*w = NULL);
//   -2 when kind is not one of the kinds above: the block is released and
//      *w = NULL, so nothing is left for the caller to free.
int WinLoc(int n, int kind, float **w);
