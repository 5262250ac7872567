// Generic extremes-and-fraction scan of real samples, its dispatch table and
// the dispatcher (RealScan.h).
#include "foundation/RealScan.h"

#include <cstring>

#include "foundation/RealScan_impl.h"
#include "foundation/all_deall.h"

// scalarRun copies each float out with memcpy, so any alignment works, and widens it to double
// before comparing.
bool RealScan32(const void *samples, size_t n, RealScan *s) {
  return realscan::scalarRun<float>(static_cast<const unsigned char *>(samples), n, s);
}

bool RealScan64(const void *samples, size_t n, RealScan *s) {
  return realscan::scalarRun<double>(static_cast<const unsigned char *>(samples), n, s);
}

// Within each size, entries needing more features come first and the last needs none, so 32 and 64
// always find a kernel.
const RealScanEntry kRealScanTable[] = {
    {32, RealScan32_AVX2, FLAG_AVX2, "RealScan32_AVX2"},
    {32, RealScan32_SSE4, FLAG_SSE41, "RealScan32_SSE4"},
    {32, RealScan32, 0, "RealScan32"},
    {64, RealScan64_AVX2, FLAG_AVX2, "RealScan64_AVX2"},
    {64, RealScan64_SSE4, FLAG_SSE41, "RealScan64_SSE4"},
    {64, RealScan64, 0, "RealScan64"},
};
const int kRealScanCount = sizeof(kRealScanTable) / sizeof(kRealScanTable[0]);

RealScanRun RealScanFor(int sampleBits) {
  int features = 0;
  if (getCPUInfo_SSE4()) features |= FLAG_SSE41;
  if (getCPUInfo_AVX2()) features |= FLAG_AVX2;
  for (int k = 0; k < kRealScanCount; ++k) {
    const RealScanEntry &e = kRealScanTable[k];
    // An entry fits when all its isaNeeds bits are present: SSE4.1 without AVX2 skips the AVX2
    // entry and takes the SSE4 one.
    if (e.sampleBits == sampleBits && (e.isaNeeds & features) == e.isaNeeds) return e.run;
  }
  return nullptr;
}
