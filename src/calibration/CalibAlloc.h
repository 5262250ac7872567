// Private allocation helpers of the calibration sources. Each goes through
// the test-only failure counter (CalibFailAllocAfter_ForTest) so that the
// tests can make any one allocation fail; otherwise they are the foundation
// and kernel allocators unchanged.
#pragma once

#include <cstddef>

// True when the allocation about to be made must fail (thread-safe).
bool CalibAllocShouldFail();

// handmade_aligned_malloc(n, 64) with the bytes zeroed; NULL on failure.
void *calAlignedZero(size_t n);
// Zero-filled AmallocArray of 2 or 3 dimensions; NULL on failure.
void *calAmalloc2D(int elemSize, int d0, int d1);
void *calAmalloc3D(int elemSize, int d0, int d1, int d2);
// calloc; NULL on failure.
void *calCalloc(size_t count, size_t size);
// fftw_alloc2D(nx, ny); NULL on failure.
float **calFftwAlloc2D(int nx, int ny);

// Largest number of grid slots over all planes (DimMat * Numpiani) that the
// record accepts: beyond it a grid comes from a wrong spacing, not a target.
constexpr long long CALIB_MAX_SLOTS = 1LL << 24;
// Largest number of planes over all cameras (Numpiani) that a configuration
// file may announce: every plane takes a MAX_CHAR root name before any of its
// lines is read, and more planes than this are a wrong count, not a campaign.
constexpr long long CALIB_MAX_PLANES = 1LL << 16;
