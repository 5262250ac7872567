// Feature flag, fill/copy dispatch, aligned blocks and AmallocArray builders.
//
// This file is compiled for the generic x86-64 target. The SSE2 fill and copy
// live here on purpose: SSE2 is part of the x86-64 baseline, and building them
// with -msse4.1 would let the compiler slip SSE4.1 instructions into a path
// that is chosen on the SSE2 bit alone. The AVX2 variants are in
// all_deall_avx2.cpp; nothing here uses AVX.
#include "foundation/all_deall.h"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/ParTeam.h"

#if defined(__x86_64__) || defined(__i386__)
#define VELIX_X86 1
#include <cpuid.h>
#include <emmintrin.h>
#endif

int flagAVXSSE = 0;

// ------------------------------------------------------------------ features

namespace {

inline int loadFlag() { return __atomic_load_n(&flagAVXSSE, __ATOMIC_ACQUIRE); }

inline void storeFlag(int v) { __atomic_store_n(&flagAVXSSE, v, __ATOMIC_RELEASE); }

struct CpuRegs {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

// CPUID of leaf/sub-leaf, all zero when the leaf is beyond the processor's range.
CpuRegs cpuidLeaf(unsigned leaf) {
  CpuRegs r;
#ifdef VELIX_X86
  if (__get_cpuid_max(0, nullptr) >= leaf) __cpuid_count(leaf, 0, r.a, r.b, r.c, r.d);
#else
  (void)leaf;
#endif
  return r;
}

// XCR0 low word; only valid to execute when CPUID reports OSXSAVE.
unsigned long long readXcr0() {
#ifdef VELIX_X86
  unsigned lo = 0, hi = 0;
  // Encoded by hand so that this generic file needs no -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
#else
  return 0;
#endif
}

int probeFeatures() {
  const CpuRegs l1 = cpuidLeaf(1);
  const CpuRegs l7 = cpuidLeaf(7);
  int bits = 0;
  if (l1.d & (1u << 26)) bits |= FLAG_SSE2;
  if (l1.c & (1u << 19)) bits |= FLAG_SSE41;
  if (l1.c & (1u << 12)) bits |= FLAG_FMA;
  const bool osxsave = (l1.c & (1u << 27)) != 0;
  const bool avx = (l1.c & (1u << 28)) != 0;
  // The OS must save both XMM (bit 1) and YMM (bit 2) state, or the first AVX
  // instruction faults even though CPUID advertises it.
  if (osxsave && avx && (readXcr0() & 0x6) == 0x6 && (l7.b & (1u << 5))) bits |= FLAG_AVX2;
  if (l7.b & (1u << 16)) bits |= FLAG_AVX512F;
  return bits ? bits : FLAG_NONE;
}

inline int currentFlag() {
  int f = loadFlag();
  if (f == 0) {
    setFlagAVXSSE();
    f = loadFlag();
  }
  return f;
}

}  // namespace

void setFlagAVXSSE() {
  if (loadFlag() != 0) return;
  // Accumulated locally and published with one store: a concurrent reader sees
  // 0 (and probes itself, computing the same bits) or the final value.
  storeFlag(probeFeatures());
}

void setFlagAVXSSE_ForTest(int value) { storeFlag(value); }

int getCPUInfo_SSE2() { return currentFlag() & FLAG_SSE2; }
int getCPUInfo_SSE4() { return currentFlag() & FLAG_SSE41; }
int getCPUInfo_AVX2() { return currentFlag() & FLAG_AVX2; }
int getCPUInfo_AVX512F() { return currentFlag() & FLAG_AVX512F; }
int getCPUInfo_AVX2ANDFMA3() {
  const int both = FLAG_AVX2 | FLAG_FMA;
  return (currentFlag() & both) == both ? both : 0;
}

int getCPUInfo_SSE4_Old() { return (cpuidLeaf(1).c >> 19) & 1; }
int getCPUInfo_AVX2_Old() { return (cpuidLeaf(7).b >> 5) & 1; }
int getCPUInfo_AVX512F_Old() { return (cpuidLeaf(7).b >> 16) & 1; }
int getCPUInfo_SSE2_Old() { return (cpuidLeaf(1).d >> 26) & 1; }

// ------------------------------------------------------------ fill and copy

int MemSet_SSE(void *p, int fill, size_t n) {
  unsigned char *b = static_cast<unsigned char *>(p);
  const unsigned char v = static_cast<unsigned char>(fill);
#ifdef VELIX_X86
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(b) & 15)) & 15;
  if (n <= head) {
    if (n) std::memset(b, v, n);
    return 0;
  }
  if (head) std::memset(b, v, head);
  b += head;
  n -= head;
  const size_t blocks = n / 16;
  if (blocks) {
    const __m128i x = _mm_set1_epi8(static_cast<char>(v));
    __m128i *q = reinterpret_cast<__m128i *>(b);
    for (size_t i = 0; i < blocks; ++i) _mm_stream_si128(q + i, x);
    // Non-temporal stores are weakly ordered: fence so that the fill is
    // visible to whichever thread reads the block next.
    _mm_sfence();
  }
  if (n % 16) std::memset(b + blocks * 16, v, n % 16);
#else
  if (n) std::memset(b, v, n);
#endif
  return 0;
}

int MemCpy_SSE(void *dst, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
#ifdef VELIX_X86
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  if (n <= head) {
    if (n) std::memcpy(d, s, n);
    return 0;
  }
  if (head) std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  const size_t blocks = n / 16;
  if (blocks) {
    __m128i *q = reinterpret_cast<__m128i *>(d);
    const __m128i *r = reinterpret_cast<const __m128i *>(s);
    for (size_t i = 0; i < blocks; ++i) _mm_stream_si128(q + i, _mm_loadu_si128(r + i));
    _mm_sfence();
  }
  if (n % 16) std::memcpy(d + blocks * 16, s + blocks * 16, n % 16);
#else
  if (n) std::memcpy(d, s, n);
#endif
  return 0;
}

void *MemSet_AVXSSE(void *p, int fill, size_t n) {
  setFlagAVXSSE();
  if (n == 0) return p;
  if (getCPUInfo_AVX2())
    MemSet_AVX(p, fill, n);
  else if (getCPUInfo_SSE2())
    MemSet_SSE(p, fill, n);
  else
    std::memset(p, fill, n);
  return p;
}

void *MemCpy_AVXSSE(void *dst, const void *src, size_t n) {
  setFlagAVXSSE();
  if (n == 0) return dst;
  if (getCPUInfo_AVX2())
    MemCpy_AVX(dst, src, n);
  else if (getCPUInfo_SSE2())
    MemCpy_SSE(dst, src, n);
  else
    std::memcpy(dst, src, n);
  return dst;
}

namespace {

// Team of a parallel fill or copy of `bytes`: a thread per quarter MiB at
// most (memory bandwidth, not arithmetic, sets the pace), within the OpenMP
// default and the cores other processes leave free.
int fillTeam(size_t bytes) {
  const size_t most = static_cast<size_t>(LONG_MAX);
  return ParTeamNow(static_cast<long>(bytes < most ? bytes : most),
                    static_cast<long>(2 * sizeof(float)) * kParPixelsPerThread);
}

}  // namespace

void QVMemSetZero3D(float ***a, int planes, int rows, int cols) {
  if (!a || planes <= 0 || rows <= 0 || cols <= 0) return;
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(float);
#pragma omp parallel for schedule(static) num_threads(fillTeam(bytes * static_cast<size_t>(planes)))
  for (int i = 0; i < planes; ++i) std::memset(a[i][0], 0, bytes);
}

void *QVMemSetZero_Par_Internal(void *p, int /*value*/, size_t n) {
  if (!p || n == 0) return p;
  unsigned char *b = static_cast<unsigned char *>(p);
#pragma omp parallel num_threads(fillTeam(n))
  {
    const size_t T = static_cast<size_t>(omp_get_num_threads());
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t chunk = n / T;
    const size_t start = t * chunk;
    const size_t len = (t == T - 1) ? n - start : chunk;
    if (len) std::memset(b + start, 0, len);
  }
  return p;
}

void *QVMemMemcpy_Par_Internal(void *dst, const void *src, size_t n) {
  if (n) std::memcpy(dst, src, n);
  return dst;
}

// ------------------------------------------------------------ physical memory

namespace {
std::atomic<uint64_t> physMemForTest{0};
}  // namespace

uint64_t PhysMemBytes() {
  if (const uint64_t t = physMemForTest.load(std::memory_order_relaxed)) return t;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

void PhysMemBytes_ForTest(uint64_t bytes) { physMemForTest.store(bytes, std::memory_order_relaxed); }

bool BeyondPhysMem(double needBytes, const char *what, char *text, size_t cap) {
  const double have = static_cast<double>(PhysMemBytes());
  if (have <= 0 || needBytes <= have) return false;
  snprintf(text, cap, "%s need %g MB, more than the %g MB of memory of this computer", what,
           needBytes / 1e6, have / 1e6);
  return true;
}

// ------------------------------------------------------------ aligned block

namespace {

// Block header, just before the aligned start p:
//   p - 24  size_t   bytes requested for the block
//   p - 16  int64_t  holds (1 after allocation; see handmade_aligned_retain)
//   p - 8   void *   raw pointer from the C allocator
constexpr size_t kHeader = 24;

inline void *readRaw(const void *p) {
  void *raw;
  std::memcpy(&raw, static_cast<const char *>(p) - 8, sizeof raw);
  return raw;
}

inline size_t readSize(const void *p) {
  size_t n;
  std::memcpy(&n, static_cast<const char *>(p) - 24, sizeof n);
  return n;
}

// The hold count is 8-byte aligned (the start is a multiple of 8, see
// effectiveAlign), so it can be updated atomically: views released on one
// thread and core releases on another never lose a hold.
inline int64_t *holdsOf(const void *p) {
  return reinterpret_cast<int64_t *>(const_cast<char *>(static_cast<const char *>(p)) - 16);
}

inline void writeHeader(char *p, void *raw, size_t size, int64_t holds) {
  std::memcpy(p - 8, &raw, sizeof raw);
  std::memcpy(p - 24, &size, sizeof size);
  __atomic_store_n(holdsOf(p), holds, __ATOMIC_RELEASE);
}

// The start is a multiple of align and of 8 (their least common multiple).
inline size_t effectiveAlign(int align) {
  size_t a = static_cast<size_t>(align);
  size_t g = a, b = 8;
  while (b) {
    const size_t t = g % b;
    g = b;
    b = t;
  }
  return a / g * 8;
}

// First multiple of align at or past raw + kHeader: raw + 24 <= r < raw + 24 + align.
inline char *alignedStart(void *raw, size_t align) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(raw) + kHeader;
  const uintptr_t r = (a + align - 1) / align * align;
  return static_cast<char *>(raw) + (r - reinterpret_cast<uintptr_t>(raw));
}

inline bool rawSize(size_t size, size_t align, size_t *total) {
  return !__builtin_add_overflow(size, align + kHeader, total);
}

}  // namespace

void *handmade_aligned_malloc(size_t size, int align) {
  if (align <= 0) return nullptr;
  const size_t A = effectiveAlign(align);
  size_t total;
  if (!rawSize(size, A, &total)) return nullptr;
  void *raw = std::malloc(total);
  if (!raw) return nullptr;
  char *r = alignedStart(raw, A);
  writeHeader(r, raw, size, 1);
  return r;
}

void *handmade_aligned_realloc(void *p, size_t size, int align) {
  if (align <= 8) return nullptr;
  if (!p) return handmade_aligned_malloc(size, align);
  const size_t A = effectiveAlign(align);
  size_t total;
  if (!rawSize(size, A, &total)) return nullptr;
  const size_t oldSize = readSize(p);
  if (__atomic_load_n(holdsOf(p), __ATOMIC_ACQUIRE) > 1) {
    // Someone else holds the block (a view shows it): leave it where it is
    // for them, move the caller to a fresh block and drop the caller's hold.
    char *r = static_cast<char *>(handmade_aligned_malloc(size, align));
    if (!r) return nullptr;
    std::memcpy(r, p, oldSize < size ? oldSize : size);
    handmade_aligned_free(p);
    return r;
  }
  void *raw = readRaw(p);
  const size_t off = static_cast<size_t>(static_cast<char *>(p) - static_cast<char *>(raw));
  void *nraw = std::realloc(raw, total);
  if (!nraw) return nullptr;
  char *r = alignedStart(nraw, A);
  char *old = static_cast<char *>(nraw) + off;
  if (r != old) {
    // The allocator moved the block to a start with another distance to the
    // next boundary: slide the contents to the new aligned start. Never read
    // past the new allocation even if the caller changed the alignment.
    const size_t avail = off < total ? total - off : 0;
    size_t keep = size < avail ? size : avail;
    if (keep > oldSize) keep = oldSize;
    if (keep) std::memmove(r, old, keep);
  }
  writeHeader(r, nraw, size, 1);
  return r;
}

void *handmade_aligned_retain(void *p) {
  if (p) __atomic_add_fetch(holdsOf(p), 1, __ATOMIC_RELAXED);
  return p;
}

long handmade_aligned_holds(const void *p) {
  return p ? static_cast<long>(__atomic_load_n(holdsOf(p), __ATOMIC_ACQUIRE)) : 0;
}

void handmade_aligned_free(void *p) {
  if (!p) return;
  if (__atomic_sub_fetch(holdsOf(p), 1, __ATOMIC_ACQ_REL) == 0) std::free(readRaw(p));
}

// ------------------------------------------------------------ arrays

namespace {

constexpr int kMaxDims = 6;
constexpr size_t kLine = 64;

inline bool roundUp64(size_t v, size_t *out) {
  if (__builtin_add_overflow(v, kLine - 1, out)) return false;
  *out &= ~(kLine - 1);
  return true;
}

struct Layout {
  size_t P[kMaxDims];  // P[k] = d0*...*dk
  size_t T = 0;        // table area, padded
  size_t D = 0;        // data area, padded
};

// Sizes of an array of nDims dimensions; false on a negative dimension, a bad
// element size or any overflow.
bool computeLayout(int nDims, const int64_t *dims, int elemSize, Layout *L) {
  if (nDims < 1 || nDims > kMaxDims || elemSize < 1) return false;
  size_t prod = 1;
  for (int k = 0; k < nDims; ++k) {
    if (dims[k] < 0) return false;
    if (__builtin_mul_overflow(prod, static_cast<uint64_t>(dims[k]), &prod)) return false;
    L->P[k] = prod;
  }
  size_t entries = 0;
  for (int k = 0; k + 1 < nDims; ++k)
    if (__builtin_add_overflow(entries, L->P[k], &entries)) return false;
  size_t tbytes, dbytes;
  if (__builtin_mul_overflow(entries, sizeof(void *), &tbytes)) return false;
  if (__builtin_mul_overflow(L->P[nDims - 1], static_cast<size_t>(elemSize), &dbytes)) return false;
  if (!roundUp64(tbytes, &L->T) || !roundUp64(dbytes, &L->D)) return false;
  size_t sum;
  if (__builtin_add_overflow(L->T, L->D, &sum)) return false;
  return true;
}

// Fills the level tables at block (levels back to back) over data.
void fillTables(void **block, char *data, int nDims, const int64_t *dims, size_t elemSize,
                const Layout &L) {
  void **table = block;
  for (int k = 0; k + 1 < nDims; ++k) {
    void **next = table + L.P[k];
    const size_t n = L.P[k];
    if (k + 2 < nDims) {
      const size_t step = static_cast<size_t>(dims[k + 1]);
      for (size_t j = 0; j < n; ++j) table[j] = next + j * step;
    } else {
      const size_t row = static_cast<size_t>(dims[k + 1]) * elemSize;
      for (size_t j = 0; j < n; ++j) table[j] = data + j * row;
    }
    table = next;
  }
}

void *buildArray(int init, int elemSize, const void *initValue, int nDims, const int64_t *dims) {
  Layout L;
  if (!computeLayout(nDims, dims, elemSize, &L)) return nullptr;
  char *block = static_cast<char *>(handmade_aligned_malloc(L.T + L.D, static_cast<int>(kLine)));
  if (!block) return nullptr;
  char *data = block + L.T;
  fillTables(reinterpret_cast<void **>(block), data, nDims, dims, static_cast<size_t>(elemSize), L);
  if (init == 1 && L.D) {
    if (!initValue) {
      MemSet_AVXSSE(data, 0, L.D);
    } else {
      const size_t total = L.P[nDims - 1] * static_cast<size_t>(elemSize);
      if (total) {
        // Seed one element, then double the filled prefix: every element is
        // a byte-exact copy of *initValue whatever its type.
        std::memcpy(data, initValue, static_cast<size_t>(elemSize));
        size_t done = static_cast<size_t>(elemSize);
        while (done < total) {
          const size_t chunk = done < total - done ? done : total - done;
          std::memcpy(data + done, data, chunk);
          done += chunk;
        }
      }
    }
  }
  return block;
}

}  // namespace

void *AmallocCore(int init, int elemSize, const void *initValue, int nDims, int d0, ...) {
  if (nDims < 1 || nDims > kMaxDims) return nullptr;
  int64_t dims[kMaxDims];
  dims[0] = d0;
  va_list ap;
  va_start(ap, d0);
  for (int k = 1; k < nDims; ++k) dims[k] = va_arg(ap, int);
  va_end(ap);
  return buildArray(init, elemSize, initValue, nDims, dims);
}

void *allocPointersFromBufferCore(void *data, int elemSize, int nDims, const int64_t dims[]) {
  if (!dims) return nullptr;
  Layout L;
  if (!computeLayout(nDims, dims, elemSize, &L)) return nullptr;
  void *block = handmade_aligned_malloc(L.T, static_cast<int>(kLine));
  if (!block) return nullptr;
  fillTables(static_cast<void **>(block), static_cast<char *>(data), nDims, dims,
             static_cast<size_t>(elemSize), L);
  return block;
}

void CopiaArr3D(void ***dst, void ***src, int planes, int rows, int cols, int elemSize) {
  if (!dst || !src || planes <= 0 || rows <= 0 || cols <= 0 || elemSize <= 0) return;
  const size_t bytes = static_cast<size_t>(cols) * static_cast<size_t>(elemSize);
#pragma omp parallel for schedule(static) num_threads(fillTeam(bytes * static_cast<size_t>(rows) * static_cast<size_t>(planes)))
  for (int i = 0; i < planes; ++i)
    for (int j = 0; j < rows; ++j) std::memcpy(dst[i][j], src[i][j], bytes);
}
