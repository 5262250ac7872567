// The one pass the image readers make over a real-valued (float or double)
// image before they map it to 16 bits (ReadImgCore.h, uint16Mapping): its
// extremes, and whether it holds a fraction, taken together so that the
// search for a fraction costs nothing beside the extremes.
//
// Kernels (one per sample type and instruction set, table below)
//   run(samples, n, s): n samples (float for a 32-bit entry, double for a
//   64-bit one, native byte order) from `samples`, at any alignment. When
//   every one is finite, folds them into *s and returns true: s->max and
//   s->min become the largest and the smallest of their start values and
//   the samples, s->fraction is set when a sample is not a whole number
//   and never cleared. When any is NaN or infinite, returns
//   false and leaves *s as it was: the caller locates the pixel (the readers
//   refuse such an image, naming it). n = 0 returns true and changes
//   nothing. Whether -0 or +0 becomes the extreme when both occur is not
//   fixed (they compare equal). Every entry gives the generic one's answer
//   and state exactly (parity tests); no entry reads outside its n samples.
//   Strict IEEE arithmetic only (the build has no -ffast-math): a whole
//   number is one that truncation leaves unchanged.
//
// Dispatch: RealScanFor picks, at each call, the first entry of the table
// for the sample size whose instruction-set needs the processor meets, from
// the processor-feature flag (all_deall.h; setFlagAVXSSE_ForTest forces a
// path). The kernels themselves never read the flag.
//
// Thread safety: kernels keep no state; any number of threads may run them
// on their own RealScan records.
#pragma once

#include <cstddef>

struct RealScan {
  double max, min;  // running extremes of the finite samples
  bool fraction;    // some sample folded in is not a whole number
};

using RealScanRun = bool (*)(const void *samples, size_t n, RealScan *s);

struct RealScanEntry {
  int sampleBits;  // 32: float samples, 64: double samples
  RealScanRun run;
  int isaNeeds;  // FLAG_* bits of foundation/all_deall.h
  const char *name;
};
// Scanned in order; the last entry of each sample size is the generic one.
extern const RealScanEntry kRealScanTable[];
extern const int kRealScanCount;

// The kernel for samples of sampleBits (32 or 64) on this processor; null
// for any other size.
RealScanRun RealScanFor(int sampleBits);

// The variants (the table's functions). The SSE4.1 ones need getCPUInfo_SSE4,
// the AVX2 ones getCPUInfo_AVX2.
bool RealScan32(const void *samples, size_t n, RealScan *s);
bool RealScan64(const void *samples, size_t n, RealScan *s);
bool RealScan32_SSE4(const void *samples, size_t n, RealScan *s);
bool RealScan64_SSE4(const void *samples, size_t n, RealScan *s);
bool RealScan32_AVX2(const void *samples, size_t n, RealScan *s);
bool RealScan64_AVX2(const void *samples, size_t n, RealScan *s);
