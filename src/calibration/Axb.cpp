// LU solution of the damped normal equations of the Levenberg-Marquardt
// solvers (Crout's method, implicit row scaling, partial pivoting), and the
// allocator of the whole family.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calibration/levmar.h"
#include "calibration/levmar_impl.h"

namespace {
std::atomic<int> gFailCountdown{0};

bool AllocShouldFail() {
  int c = gFailCountdown.load();
  while (c > 0) {
    if (gFailCountdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}
}  // namespace

void LevMarFailAllocAfter_ForTest(int n) { gFailCountdown.store(n > 0 ? n : 0); }

namespace lmimpl {

void *Alloc(size_t bytes) {
  if (AllocShouldFail()) return nullptr;
  // An empty block (no parameters) is still a successful allocation.
  return std::malloc(bytes ? bytes : 1);
}

void Free(void *ptr) { std::free(ptr); }

template <class T>
int LUFactor(LUScratch<T> &s, int m, const char *who) {
  T *a = s.a;
  // Row scales first: a row of zeros is the only singularity reported before
  // the elimination (a NaN element does not raise the maximum).
  for (int i = 0; i < m; i++) {
    T big = 0;
    const T *row = a + (size_t)i * m;
    for (int j = 0; j < m; j++) {
      T t = std::fabs(row[j]);
      if (t > big) big = t;
    }
    if (big == T(0)) {
      std::fprintf(stderr, "Singular matrix A in %s()!\n", who);
      return 0;
    }
    s.scale[i] = T(1) / big;
  }
  for (int j = 0; j < m; j++) {
    for (int i = 0; i < j; i++) {
      T sum = a[(size_t)i * m + j];
      for (int k = 0; k < i; k++) sum -= a[(size_t)i * m + k] * a[(size_t)k * m + j];
      a[(size_t)i * m + j] = sum;
    }
    T best = 0;
    int piv = -1;
    for (int i = j; i < m; i++) {
      T sum = a[(size_t)i * m + j];
      for (int k = 0; k < j; k++) sum -= a[(size_t)i * m + k] * a[(size_t)k * m + j];
      a[(size_t)i * m + j] = sum;
      T t = s.scale[i] * std::fabs(sum);
      if (t >= best) {  // ties go to the later row
        best = t;
        piv = i;
      }
    }
    if (piv < 0) {
      // Every candidate is NaN: no row can be chosen, and exchanging with an
      // unset index would write outside the matrix. Report it as singular so
      // the caller rejects the step instead of trusting garbage.
      s.idx[j] = j;
      std::fprintf(stderr, "Singular matrix A in %s()!\n", who);
      return 0;
    }
    if (piv != j) {
      T *rp = a + (size_t)piv * m;
      T *rj = a + (size_t)j * m;
      for (int k = 0; k < m; k++) {
        T t = rp[k];
        rp[k] = rj[k];
        rj[k] = t;
      }
      s.scale[piv] = s.scale[j];
    }
    s.idx[j] = piv;
    if (a[(size_t)j * m + j] == T(0)) a[(size_t)j * m + j] = Traits<T>::kEps;
    if (j != m - 1) {
      T r = T(1) / a[(size_t)j * m + j];
      for (int i = j + 1; i < m; i++) a[(size_t)i * m + j] *= r;
    }
  }
  return 1;
}

template <class T>
void LUSubstitute(const LUScratch<T> &s, T *x, int m) {
  const T *a = s.a;
  // Forward substitution with the row exchanges; leading zeros of the
  // permuted right-hand side are skipped.
  int first = -1;
  for (int i = 0; i < m; i++) {
    int r = s.idx[i];
    T sum = x[r];
    x[r] = x[i];
    if (first >= 0) {
      for (int j = first; j < i; j++) sum -= a[(size_t)i * m + j] * x[j];
    } else if (sum != T(0)) {
      first = i;
    }
    x[i] = sum;
  }
  for (int i = m - 1; i >= 0; i--) {
    T sum = x[i];
    for (int j = i + 1; j < m; j++) sum -= a[(size_t)i * m + j] * x[j];
    x[i] = sum / a[(size_t)i * m + i];
  }
}

template int LUFactor<double>(LUScratch<double> &, int, const char *);
template int LUFactor<float>(LUScratch<float> &, int, const char *);
template void LUSubstitute<double>(const LUScratch<double> &, double *, int);
template void LUSubstitute<float>(const LUScratch<float> &, float *, int);

}  // namespace lmimpl

namespace {

template <class T>
int AxbLU(const T *A, const T *B, T *x, int m, void *work, const char *who) {
  if (!A) return 1;
  if (m <= 0) return 1;
  void *block = work;
  if (!block) {
    block = lmimpl::Alloc(lmimpl::LUScratch<T>::bytes(m));
    if (!block) {
      // Result 0 makes the caller treat the system as unsolved; the process
      // goes on.
      std::fprintf(stderr, "memory allocation in %s() failed!\n", who);
      return 0;
    }
  }
  lmimpl::LUScratch<T> s(block, m);
  std::memcpy(s.a, A, sizeof(T) * (size_t)m * m);
  std::memcpy(x, B, sizeof(T) * (size_t)m);
  int ok = lmimpl::LUFactor(s, m, who);
  if (ok) lmimpl::LUSubstitute(s, x, m);
  if (!work) lmimpl::Free(block);
  return ok;
}

}  // namespace

size_t dAx_eq_b_LU_scratchBytes(int m) { return lmimpl::LUScratch<double>::bytes(m > 0 ? m : 0); }
size_t sAx_eq_b_LU_scratchBytes(int m) { return lmimpl::LUScratch<float>::bytes(m > 0 ? m : 0); }

int dAx_eq_b_LU_noLapack(const double *A, const double *B, double *x, int m, void *work) {
  return AxbLU(A, B, x, m, work, "dAx_eq_b_LU_noLapack");
}

int sAx_eq_b_LU_noLapack(const float *A, const float *B, float *x, int m, void *work) {
  return AxbLU(A, B, x, m, work, "sAx_eq_b_LU_noLapack");
}
