// Window sums of the classic correlation pass (private to PivCorrPass*.cpp).
//
// A window is read in place: rows img[y + r] + x, r = 0..H-1, W samples each.
// The sums of a pair (A from the first frame, B from the second) are S = sum
// x, S2 = sum x^2 over the H x W samples, every sample converted to double
// before it is squared and added, so the contrast tests and the factor of
// Normalizza see double sums whatever the image values.
//
// Kernel family PairSums4: the sums of four window pairs of equal size.
//   PairSums4_Generic  SSE2 (or scalar) lanes across pairs, samples in row order
//   PairSums4_AVX2     four consecutive samples per lane set (needs AVX2);
//                      the lanes are added at the end, so the order differs
//                      from the generic kernel by rounding only
// kPairSums4Table lists them, best first; PairSums4For picks the first whose
// needs the processor meets (the foundation's feature flag, which tests can
// force). Thread safety: the kernels only read the images.
#pragma once

#include "foundation/TomTypes.h"

struct CorrWindow {
  Tom_Real **img;
  int y, x;
  const float *row(int r) const { return img[y + r] + x; }
};

struct CorrPairSums {
  double SA, SA2, SB, SB2;
};

typedef void (*PairSums4Fn)(const CorrWindow *A, const CorrWindow *B, int H, int W,
                            CorrPairSums *s);

void PairSums4_Generic(const CorrWindow *A, const CorrWindow *B, int H, int W, CorrPairSums *s);
void PairSums4_AVX2(const CorrWindow *A, const CorrWindow *B, int H, int W, CorrPairSums *s);

struct PairSums4Entry {
  PairSums4Fn function;
  int isaNeeds;  // FLAG_* bits of foundation/all_deall.h
  const char *name;
};
extern const PairSums4Entry kPairSums4Table[];
extern const int kPairSums4Count;

// First entry of the table the running processor can run.
PairSums4Fn PairSums4For();
