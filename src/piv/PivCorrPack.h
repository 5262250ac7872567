// Packed correlation kernels of the classic correlation pass (private to
// PivCorrPass*.cpp; the packing itself is explained in PivCorrPass.cpp).
//
// Kernel family CorrPack, three steps per window pair or pair of pairs:
//   pack     z = (B - mB) f + i (A - mA) f, H x W complex values interleaved
//   combine  q = s (P1 + i P2) from the transforms z1, z2 (z2 null: P2 = 0);
//            scratch holds 6 (W + 1) floats
//   unpack   the real part of q into m1, the imaginary part into m2 (if any)
// Variants: CorrPack_Generic (SSE2 or scalar), CorrPack_AVX2 (eight columns
// at a time, needs AVX2). Every value goes through the same operations in the
// same order in both, so they give the same bits. kCorrPackTable lists them,
// best first; CorrPackFor picks the first whose needs the processor meets
// (the foundation's feature flag, which tests can force). Thread safety: the
// kernels touch only their arguments.
#pragma once

#include "piv/PivCorrSums.h"

struct CorrPackKernels {
  void (*pack)(const CorrWindow &A, const CorrWindow &B, float mA, float mB, float f, float *z,
               int H, int W);
  void (*combine)(const float *z1, const float *z2, float *q, int H, int W, float s,
                  float *scratch);
  void (*unpack)(const float *q, float **m1, float **m2, int H, int W);
};

extern const CorrPackKernels CorrPack_Generic;
extern const CorrPackKernels CorrPack_AVX2;

struct CorrPackEntry {
  const CorrPackKernels *kernels;
  int isaNeeds;  // FLAG_* bits of foundation/all_deall.h
  const char *name;
};
extern const CorrPackEntry kCorrPackTable[];
extern const int kCorrPackCount;

// First entry of the table the running processor can run.
const CorrPackKernels &CorrPackFor();
