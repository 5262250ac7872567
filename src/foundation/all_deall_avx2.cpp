// AVX2 fill and copy. Compiled with -mavx2: call only when getCPUInfo_AVX2()
// is non-zero (MemSet_AVXSSE / MemCpy_AVXSSE make that choice). Kept free of
// inline library templates so no AVX code can be merged into generic callers.
#include "foundation/all_deall.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELIX_X86 1
#endif

int MemSet_AVX(void *p, int fill, size_t n) {
  unsigned char *b = static_cast<unsigned char *>(p);
  const unsigned char v = static_cast<unsigned char>(fill);
#ifdef VELIX_X86
  const size_t head = (32 - (reinterpret_cast<uintptr_t>(b) & 31)) & 31;
  if (n <= head) {
    if (n) std::memset(b, v, n);
    return 0;
  }
  if (head) std::memset(b, v, head);
  b += head;
  n -= head;
  const size_t blocks = n / 32;
  if (blocks) {
    const __m256i x = _mm256_set1_epi8(static_cast<char>(v));
    __m256i *q = reinterpret_cast<__m256i *>(b);
    for (size_t i = 0; i < blocks; ++i) _mm256_stream_si256(q + i, x);
    // Non-temporal stores are weakly ordered: fence before anyone reads them.
    _mm_sfence();
  }
  if (n % 32) std::memset(b + blocks * 32, v, n % 32);
#else
  if (n) std::memset(b, v, n);
#endif
  return 0;
}

int MemCpy_AVX(void *dst, const void *src, size_t n) {
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
#ifdef VELIX_X86
  const size_t head = (32 - (reinterpret_cast<uintptr_t>(d) & 31)) & 31;
  if (n <= head) {
    if (n) std::memcpy(d, s, n);
    return 0;
  }
  if (head) std::memcpy(d, s, head);
  d += head;
  s += head;
  n -= head;
  const size_t blocks = n / 32;
  if (blocks) {
    __m256i *q = reinterpret_cast<__m256i *>(d);
    const __m256i *r = reinterpret_cast<const __m256i *>(s);
    for (size_t i = 0; i < blocks; ++i) _mm256_stream_si256(q + i, _mm256_loadu_si256(r + i));
    _mm_sfence();
  }
  if (n % 32) std::memcpy(d + blocks * 32, s + blocks * 32, n % 32);
#else
  if (n) std::memcpy(d, s, n);
#endif
  return 0;
}
