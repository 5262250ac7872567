// Independent references of the kernel tests, written from their
// definitions and computed in higher precision than the code under test:
// the circular cross-correlation by direct summation, and B-spline
// interpolation coefficients from the dense knot matrix of a mirror-continued
// line (Cox-de Boor B-spline values, Gaussian elimination).
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace velix_oracle {

// c[s] = sum_n a[n + s] b[n] over nz planes of ny x nx, indices circular
// (nz = 1 for 2-D, nz = ny = 1 for 1-D); row-major, in double.
inline std::vector<double> directCircularCorr(const std::vector<double> &a,
                                              const std::vector<double> &b, int nz, int ny,
                                              int nx) {
  std::vector<double> c(a.size(), 0.0);
  for (int sz = 0; sz < nz; ++sz)
    for (int sy = 0; sy < ny; ++sy)
      for (int sx = 0; sx < nx; ++sx) {
        double acc = 0;
        for (int z = 0; z < nz; ++z)
          for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
              acc += a[(((z + sz) % nz) * ny + (y + sy) % ny) * nx + (x + sx) % nx] *
                     b[(z * ny + y) * nx + x];
        c[(sz * ny + sy) * nx + sx] = acc;
      }
  return c;
}

// Centred B-spline of degree n at an integer d, by the Cox-de Boor recursion in
// long double (uniform B-spline on [0, n+1] at d + (n+1)/2).
inline long double betaAtInteger(int n, int d) {
  // Uniform spline values B_n(u + j) for the fractional part u of the point.
  const long double x = d + (n + 1) / 2.0L;
  const long double u = x - std::floor(x);
  const long j0 = static_cast<long>(std::floor(x));
  std::vector<long double> b(1, 1.0L);
  for (int dd = 1; dd <= n; ++dd) {
      std::vector<long double> nb(dd + 1, 0.0L);
      for (int j = 0; j <= dd; ++j) {
      const long double left = (j < dd) ? (u + j) * b[j] : 0.0L;
      const long double right = (j >= 1) ? (dd + 1 - u - j) * b[j - 1] : 0.0L;
      nb[j] = (left + right) / dd;
      }
      b.swap(nb);
  }
  if (j0 < 0 || j0 > n) return 0.0L;
  return b[j0];
}

inline long foldIndex(long i, long N) {
  if (N == 1) return 0;
  const long p = 2 * N - 2;
  i %= p;
  if (i < 0) i += p;
  return i >= N ? p - i : i;
}

// Coefficients of one mirror-continued line: solves the dense knot matrix
// A[i][fold(k)] += beta(i - k) by Gaussian elimination with partial pivoting.
inline std::vector<double> denseCoefficients(const std::vector<double> &s, int n) {
  const long N = static_cast<long>(s.size());
  const int h = n / 2 + 1;
  std::vector<long double> A(N * N, 0.0L), rhs(s.begin(), s.end());
  for (long i = 0; i < N; ++i)
      for (long k = i - h; k <= i + h; ++k) A[i * N + foldIndex(k, N)] += betaAtInteger(n, static_cast<int>(i - k));
  for (long c = 0; c < N; ++c) {
      long piv = c;
      for (long r = c + 1; r < N; ++r)
      if (std::fabs(A[r * N + c]) > std::fabs(A[piv * N + c])) piv = r;
      for (long k = 0; k < N; ++k) std::swap(A[c * N + k], A[piv * N + k]);
      std::swap(rhs[c], rhs[piv]);
      for (long r = c + 1; r < N; ++r) {
      const long double f = A[r * N + c] / A[c * N + c];
      for (long k = c; k < N; ++k) A[r * N + k] -= f * A[c * N + k];
      rhs[r] -= f * rhs[c];
      }
  }
  std::vector<double> x(N);
  for (long r = N - 1; r >= 0; --r) {
      long double v = rhs[r];
      for (long k = r + 1; k < N; ++k) v -= A[r * N + k] * x[k];
      x[r] = static_cast<double>(v / A[r * N + r]);
  }
  return x;
}

}  // namespace velix_oracle
