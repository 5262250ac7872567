// Element-wise loops that the compiler vectorises without being asked.
//
// At -O2 GCC vectorises only a loop whose vector code replaces the scalar
// code entirely, that is one whose count is a known multiple of the lanes, and
// a vectorisation request (omp simd) cannot be honoured in the sanitized
// builds, whose checks on every access leave no loop vectorisable.
// ForEachInBlocks runs body(k) for k = 0 .. n-1 in blocks of L consecutive
// indexes, an inner loop of known count L that becomes vector instructions of
// L lanes, and then the last n % L indexes one by one.
//
// Contract: every k runs exactly once, in the scalar arithmetic of a plain
// loop, so the results equal a plain loop's bit for bit whatever L is. Within
// a block the indexes run together: body(k) must not read what body(k') writes
// for k' != k, and the compiler must be able to see it, through __restrict
// pointers or distinct element types. The body is a lambda marked
// __attribute__((always_inline)) (a large body is otherwise called, not
// vectorised). n < 1 runs nothing. Header only; as thread-safe as the body.
#pragma once

template <int L, class Body>
__attribute__((always_inline)) inline void ForEachInBlocks(int n, Body body) {
  static_assert(L > 0, "a block holds at least one index");
  int k = 0;
  for (; n - k >= L; k += L)  // never overflows: 0 <= k <= max(n, 0)
    for (int l = 0; l < L; ++l) body(k + l);
  for (; k < n; ++k) body(k);
}
