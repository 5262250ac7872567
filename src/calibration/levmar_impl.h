// Private to the Levenberg-Marquardt family (lm.cpp, misc.cpp, Axb.cpp): the
// precision traits, the one allocator every routine of the family goes
// through (so the test hook can fail any of them), and the LU factorisation
// and substitution shared by the linear solver and the covariance inverse.
#pragma once

#include <cfloat>
#include <cstddef>

namespace lmimpl {

template <class T>
struct Traits;

template <>
struct Traits<double> {
  static constexpr double kEps = DBL_EPSILON;  // 2.220446049250313e-16
  static constexpr double kMax = DBL_MAX;
  static constexpr char kPrefix = 'd';
};

template <>
struct Traits<float> {
  static constexpr float kEps = FLT_EPSILON;  // 1.1920928955078125e-07
  static constexpr float kMax = FLT_MAX;
  static constexpr char kPrefix = 's';
};

// malloc/free through the test hook's counter; NULL only on failure.
void *Alloc(size_t bytes);
void Free(void *ptr);

// Scratch of an m x m LU factorisation inside one block: a (m*m), scale (m),
// then m ints.
template <class T>
struct LUScratch {
  T *a;
  T *scale;
  int *idx;
  static size_t bytes(int m) {
    return ((size_t)m * (size_t)m + (size_t)m) * sizeof(T) + (size_t)m * sizeof(int);
  }
  LUScratch(void *block, int m)
      : a(static_cast<T *>(block)),
        scale(static_cast<T *>(block) + (size_t)m * m),
        idx(reinterpret_cast<int *>(static_cast<T *>(block) + (size_t)m * m + m)) {}
};

// Factorises s.a (already holding the matrix) in place with implicit row
// scaling and partial pivoting. 1 done; 0 singular: a zero row (found before
// any elimination) or a pivot column with no candidate at all (NaN). The
// singular message names `who`.
template <class T>
int LUFactor(LUScratch<T> &s, int m, const char *who);

// Solves with a factorisation: x holds the right-hand side in, the solution
// out.
template <class T>
void LUSubstitute(const LUScratch<T> &s, T *x, int m);

}  // namespace lmimpl
