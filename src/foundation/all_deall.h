// Processor-feature dispatch, SIMD fill and copy, and the aligned
// multi-dimensional arrays every image, field and work matrix lives in.
//
// Feature flag
//   flagAVXSSE holds the processor-feature bits (0x01 AVX2 usable, 0x02 SSE2,
//   0x04 SSE4.1, 0x08 AVX512F, 0x10 FMA, 0x80 probed and none found). 0 means
//   "not probed yet"; the first getter call probes with CPUID and publishes the
//   finished value with one store, so a concurrent reader sees either 0 (and
//   probes itself) or the final bits. AVX2 is reported only when the OS saves
//   the YMM state (OSXSAVE and XCR0 bits 1 and 2), otherwise an AVX kernel
//   would die with SIGILL under a kernel or VM that disabled AVX.
//   Thread safety: safe from any thread, no lock. Kernels never read the flag
//   themselves; their dispatcher does.
//
// Aligned arrays (AmallocArray)
//   One heap block: the row-pointer tables of every level back to back from the
//   block start (their area padded to a multiple of 64 bytes), then the row-major
//   data (padded to a multiple of 64 bytes). Block and data start are 64-byte
//   aligned; rows are not padded individually, so a[0] (2-D) or a[0][0] (3-D)
//   addresses the whole contiguous data. For one dimension the handle is the
//   data itself. Released whole by handmade_aligned_free (after the last hold,
//   see below); nothing else may free it. No element type is recorded. All size arithmetic is 64-bit and checked:
//   negative dimensions or a size that does not fit give NULL.
//   Thread safety: no shared state beyond the C allocator's and flagAVXSSE.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------------ features

// Process-wide feature bits; 0 until the first probe.
extern int flagAVXSSE;

constexpr int FLAG_AVX2 = 0x01;
constexpr int FLAG_SSE2 = 0x02;
constexpr int FLAG_SSE41 = 0x04;
constexpr int FLAG_AVX512F = 0x08;
constexpr int FLAG_FMA = 0x10;
constexpr int FLAG_NONE = 0x80;

// Probes the processor once; later calls do nothing.
void setFlagAVXSSE();
// Test hook: forces the flag to value (0 makes the next query probe again), so
// that the SSE-only and no-SIMD paths run on any machine. Not for production.
void setFlagAVXSSE_ForTest(int value);

// Masked bits of the flag (non-zero when present, not 0/1); probe if needed.
int getCPUInfo_SSE2();
int getCPUInfo_SSE4();
int getCPUInfo_AVX2();
int getCPUInfo_AVX512F();
// 0x11 when both AVX2 and FMA are usable, else 0.
int getCPUInfo_AVX2ANDFMA3();

// Ask the processor on every call, ignoring the flag; return 0 or 1. The AVX2
// one does no operating-system test: use getCPUInfo_AVX2 to pick kernels.
int getCPUInfo_SSE4_Old();
int getCPUInfo_AVX2_Old();
int getCPUInfo_AVX512F_Old();
int getCPUInfo_SSE2_Old();

// ------------------------------------------------------------ fill and copy
// All lengths in bytes. Exactly n bytes from the start are written, nothing
// outside them, for any alignment of the start and any n (0 writes nothing).
// The vector bodies use non-temporal stores followed by a store fence, so the
// result is visible to other threads on return.

// Sets n bytes at p to (unsigned char)fill; AVX2, else SSE2, else memset,
// chosen from the flag at each call. Returns p.
void *MemSet_AVXSSE(void *p, int fill, size_t n);
// Copies n bytes (ranges must not overlap); same choice. Returns dst.
void *MemCpy_AVXSSE(void *dst, const void *src, size_t n);

// The variants themselves; return 0. The AVX ones need getCPUInfo_AVX2().
int MemSet_SSE(void *p, int fill, size_t n);
int MemSet_AVX(void *p, int fill, size_t n);
int MemCpy_SSE(void *dst, const void *src, size_t n);
int MemCpy_AVX(void *dst, const void *src, size_t n);

// OpenMP helpers over whole buffers (default thread count, static schedule).
// Zeroes rows*cols floats from a[i][0] for every plane i: the planes must be
// contiguous, as in an AmallocArray.
void QVMemSetZero3D(float ***a, int planes, int rows, int cols);
// Zeroes n bytes at p (value is accepted and ignored); thread t of T clears
// n/T bytes from t*(n/T), the last thread up to the end. Returns p.
void *QVMemSetZero_Par_Internal(void *p, int value, size_t n);
// Plain memcpy; returns dst.
void *QVMemMemcpy_Par_Internal(void *dst, const void *src, size_t n);

// ------------------------------------------------------------ physical memory

// Bytes of physical memory of this computer, 0 when the system does not say.
// Sizes that come from a file or a caller and would need more than this are
// refused before the first allocation: the allocations would otherwise fill
// the memory (and be killed for it) before the one that fails. Thread-safe.
uint64_t PhysMemBytes();
// Test hook: PhysMemBytes answers bytes from now on (0 restores the
// system's value), so that a test can show a refusal on small sizes.
void PhysMemBytes_ForTest(uint64_t bytes);
// The refusal of a size read from a file or set by a caller: false when
// needBytes fit in PhysMemBytes (or the system does not say); true with
// "<what> need <n> MB, more than the <m> MB of memory of this computer" in
// text (cap bytes) when they do not.
bool BeyondPhysMem(double needBytes, const char *what, char *text, size_t cap);

// ------------------------------------------------------------ aligned block

// Every block carries a hold count. Allocation gives the caller one hold;
// handmade_aligned_retain adds one for a further holder (a Python view of an
// array the core owns), and handmade_aligned_free drops one and releases the
// memory with the last. A core that releases or reallocates its arrays only
// through these functions thus never pulls memory from under another holder:
// it merely loses its own access. Hold updates are atomic.

// size bytes aligned to align (> 0; every caller uses 64), one hold. The
// header (requested size, holds, raw pointer) is kept in the 24 bytes before
// the returned start. NULL when the allocator fails, align <= 0 or the size
// overflows.
void *handmade_aligned_malloc(size_t size, int align);
// Resizes a block from handmade_aligned_malloc keeping its alignment and its
// first min(old, new) bytes. NULL p acts as handmade_aligned_malloc. A block
// that has other holders is not touched: the result is a new block with the
// contents copied, and the caller's hold on the old one is dropped. Returns
// NULL, leaving the old block valid and owned by the caller, when align <= 8 or
// the allocator fails.
void *handmade_aligned_realloc(void *p, size_t size, int align);
// Adds one hold to a block, an AmallocArray or a table block (by its handle).
// NULL is ignored. Returns p.
void *handmade_aligned_retain(void *p);
// Current holds of a block (0 for NULL).
long handmade_aligned_holds(const void *p);
// Drops one hold of a block, an AmallocArray or a table block from
// allocPointersFromBufferCore, releasing it with the last. NULL is ignored.
void handmade_aligned_free(void *p);

// ------------------------------------------------------------ arrays

// Builds an AmallocArray of nDims (1..6) dimensions, d0 outermost; the sizes of
// dimensions 1..nDims-1 follow as further int arguments. init == 1 initialises
// the data: zeros over the whole data area including padding when initValue is
// NULL, else every element gets a copy of the elemSize bytes at initValue.
// Other init values leave the data as the allocator returned it.
// Returns the handle (table 0, or the data for nDims == 1), or NULL when nDims
// is outside 1..6, elemSize < 1, a dimension is negative, the size overflows or
// the allocation fails; nothing is left allocated on failure.
// A dimension of 0 gives a valid, releasable array without data.
void *AmallocCore(int init, int elemSize, const void *initValue, int nDims, int d0, ...);

// The same pointer tables in a block of their own, the last level pointing into
// data (row-major, elemSize bytes per element), which stays with its owner and
// is never touched by handmade_aligned_free on the tables.
// For nDims == 1 there are no tables: the result is an empty 64-byte-aligned
// block that only serves as a handle to release. It does NOT lead to the data;
// index data itself. NULL when nDims is outside 1..6, elemSize < 1, a dimension
// is negative, the size overflows or the allocation fails.
void *allocPointersFromBufferCore(void *data, int elemSize, int nDims, const int64_t dims[]);

// Copies cols*elemSize bytes from src[i][j] to dst[i][j] for every plane i and
// row j, planes split over the OpenMP threads. Rows need not be contiguous.
void CopiaArr3D(void ***dst, void ***src, int planes, int rows, int cols, int elemSize);
