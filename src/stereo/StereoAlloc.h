// Private to the stereo folder: the matrix allocation every stereo step uses,
// so that the test hook StereoFailAllocAfter_ForTest (datiproc.h) reaches each
// allocation site.
#pragma once

#include "foundation/all_deall.h"
#include "stereo/datiproc.h"

// rows x cols AmallocArray of T (row 0 at the top, data contiguous), zeroed
// when zero is true; NULL when a size is not positive, memory is short or the
// test hook fails this allocation. Released with handmade_aligned_free.
template <typename T>
T **StereoNuovaMat(int rows, int cols, bool zero = false) {
  if (rows <= 0 || cols <= 0 || StereoAllocShouldFail()) return nullptr;
  return static_cast<T **>(AmallocCore(zero ? 1 : 0, sizeof(T), nullptr, 2, rows, cols));
}

// Releases a slot once and empties it.
template <typename T>
void StereoRilascia(T *&slot) {
  handmade_aligned_free(slot);
  slot = nullptr;
}
