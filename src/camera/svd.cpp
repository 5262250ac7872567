// Singular-value decomposition (Golub-Reinsch) and least squares.
#include "camera/svd.h"

#include <cmath>
#include <cstdlib>

#include "foundation/all_deall.h"

namespace {

template <class R>
R hypotenuse(R a, R b) {
  const R p = std::fabs(a), q = std::fabs(b);
  if (p > q) {
    const R r = b / a;
    return p * std::sqrt(1 + r * r);
  }
  if (q == 0) return 0;
  const R r = a / b;
  return q * std::sqrt(1 + r * r);
}

// Magnitude of g carrying the sign of f (zero counts as positive).
template <class R>
R withSignOf(R g, R f) {
  return (f >= 0) ? std::fabs(g) : -std::fabs(g);
}

// Plane rotation of columns p and q of rows 0..rows-1:
// col_p <- c col_p + s col_q, col_q <- c col_q - s col_p.
template <class R, class I>
void rotateColumns(R **t, I rows, I p, I q, R c, R s) {
  for (I r = 0; r < rows; r++) {
    const R vp = t[r][p], vq = t[r][q];
    t[r][p] = vp * c + vq * s;
    t[r][q] = vq * c - vp * s;
  }
}

// Householder reduction of A to upper bidiagonal form. On return w holds the
// diagonal, e the superdiagonal (e[i] couples w[i-1] and w[i], e[0] = 0), the
// columns of A below the diagonal the left reflectors and its rows right of
// the superdiagonal the right reflectors, each scaled back by its column or
// row scale. Returns the norm estimate max |w[i]| + |e[i]| of the bidiagonal.
template <class R, class I>
R bidiagonalise(R **a, I m, I n, R *w, R *e) {
  R g = 0, scale = 0, anorm = 0;
  for (I i = 0; i < n; i++) {
    const I l = i + 1;
    e[i] = scale * g;
    g = scale = 0;
    if (i < m) {
      for (I k = i; k < m; k++) scale += std::fabs(a[k][i]);
      if (scale != 0) {
        // Scaling by the column's absolute sum keeps the squares in range.
        R s = 0;
        for (I k = i; k < m; k++) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        const R f = a[i][i];
        g = -withSignOf((R)std::sqrt(s), f);
        const R h = f * g - s;  // -(v^T v)/2 of the reflector v = x - g e_i
        a[i][i] = f - g;
        for (I j = l; j < n; j++) {
          R dot = 0;
          for (I k = i; k < m; k++) dot += a[k][i] * a[k][j];
          const R fac = dot / h;
          for (I k = i; k < m; k++) a[k][j] += fac * a[k][i];
        }
        for (I k = i; k < m; k++) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;

    g = scale = 0;
    if (i < m && i != n - 1) {
      for (I k = l; k < n; k++) scale += std::fabs(a[i][k]);
      if (scale != 0) {
        R s = 0;
        for (I k = l; k < n; k++) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const R f = a[i][l];
        g = -withSignOf((R)std::sqrt(s), f);
        const R h = f * g - s;
        a[i][l] = f - g;
        // e[l..] is free until the next step stores the superdiagonal there.
        for (I k = l; k < n; k++) e[k] = a[i][k] / h;
        for (I j = l; j < m; j++) {
          R dot = 0;
          for (I k = l; k < n; k++) dot += a[j][k] * a[i][k];
          for (I k = l; k < n; k++) a[j][k] += dot * e[k];
        }
        for (I k = l; k < n; k++) a[i][k] *= scale;
      }
    }
    const R t = std::fabs(w[i]) + std::fabs(e[i]);
    if (t > anorm) anorm = t;
  }
  return anorm;
}

// V = P_0 P_1 ... from the right reflectors stored in the rows of A, built
// from the last one backwards. Reflector i is I + r r^T / (r_l e[i+1]) with r
// the stored row; dividing by r_l first keeps the quotient in range.
template <class R, class I>
void accumulateRight(R **a, I n, const R *e, R **v) {
  for (I i = n - 1; i >= 0; i--) {
    const I l = i + 1;
    if (i < n - 1) {
      const R sup = e[i + 1];
      if (sup != 0) {
        for (I j = l; j < n; j++) v[j][i] = (a[i][j] / a[i][l]) / sup;
        for (I j = l; j < n; j++) {
          R dot = 0;
          for (I k = l; k < n; k++) dot += a[i][k] * v[k][j];
          for (I k = l; k < n; k++) v[k][j] += dot * v[k][i];
        }
      }
      for (I j = l; j < n; j++) v[i][j] = v[j][i] = 0;
    }
    v[i][i] = 1;
  }
}

// U = H_0 H_1 ... [I; 0] in place of A from the left reflectors, backwards.
// Reflector i is I + c c^T / (c_i w[i]) with c the stored column.
template <class R, class I>
void accumulateLeft(R **a, I m, I n, const R *w) {
  const I mn = (m < n) ? m : n;
  for (I i = mn - 1; i >= 0; i--) {
    const I l = i + 1;
    for (I j = l; j < n; j++) a[i][j] = 0;
    if (w[i] != 0) {
      const R inv = 1 / w[i];
      for (I j = l; j < n; j++) {
        R dot = 0;
        for (I k = l; k < m; k++) dot += a[k][i] * a[k][j];
        const R fac = (dot / a[i][i]) * inv;
        for (I k = i; k < m; k++) a[k][j] += fac * a[k][i];
      }
      for (I k = i; k < m; k++) a[k][i] *= inv;
    } else {
      for (I k = i; k < m; k++) a[k][i] = 0;
    }
    a[i][i] += 1;
  }
}

// Implicit-shift QR sweeps on the bidiagonal (w, e), applying every rotation
// to U (columns of A) and V. A value is negligible when adding it to anorm
// changes nothing. Returns -1 only when reportFailure is set and a singular
// value is still coupled at its 30th splitting test.
template <class R, class I>
int diagonalise(R **a, I m, I n, R *w, R *e, R **v, R anorm, bool reportFailure) {
  for (I k = n - 1; k >= 0; k--) {
    for (int sweep = 1; sweep <= 30; sweep++) {
      // Splitting test: find the top l of the unreduced block ending at k.
      bool cancel = true;
      I l = k;
      for (; l >= 0; l--) {
        // e[0] is structurally zero; testing l = 0 explicitly also ends the
        // search when NaN input has poisoned anorm.
        if (l == 0 || std::fabs(e[l]) + anorm == anorm) {
          cancel = false;
          break;
        }
        if (std::fabs(w[l - 1]) + anorm == anorm) break;
      }
      if (cancel) {
        // w[l-1] is negligible: chase e[l] down the block with rotations of
        // rows l-1 and i, which only touch U.
        const I above = l - 1;
        R c = 0, s = 1;
        for (I i = l; i <= k; i++) {
          const R f = s * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) + anorm == anorm) break;
          const R g = w[i];
          R h = hypotenuse(f, g);
          w[i] = h;
          h = 1 / h;
          c = g * h;
          s = -f * h;
          rotateColumns(a, m, above, i, c, s);
        }
      }
      const R zk = w[k];
      if (l == k) {
        if (zk < 0) {
          w[k] = -zk;
          for (I j = 0; j < n; j++) v[j][k] = -v[j][k];
        }
        break;
      }
      if (reportFailure && sweep == 30) return -1;

      // Wilkinson-type shift from the trailing 2 x 2 block of B^T B.
      const I km = k - 1;
      R x = w[l];
      R y = w[km];
      R g = e[km];
      R h = e[k];
      R f = ((y - zk) * (y + zk) + (g - h) * (g + h)) / (2 * h * y);
      g = hypotenuse(f, (R)1);
      f = ((x - zk) * (x + zk) + h * ((y / (f + withSignOf(g, f))) - h)) / x;

      // Chase the bulge from l to k: a right rotation (columns j, j+1 of V)
      // then a left rotation (columns j, j+1 of U) per step.
      R c = 1, s = 1;
      for (I j = l; j <= km; j++) {
        const I i = j + 1;
        g = e[i];
        y = w[i];
        h = s * g;
        g = c * g;
        R z = hypotenuse(f, h);
        e[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        rotateColumns(v, n, j, i, c, s);
        z = hypotenuse(f, h);
        w[j] = z;
        if (z != 0) {
          z = 1 / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotateColumns(a, m, j, i, c, s);
      }
      e[l] = 0;
      e[k] = f;
      w[k] = x;
    }
  }
  return 0;
}

template <class R, class I>
int golubReinsch(R **a, I m, I n, R *w, R **v, R *e, bool reportFailure) {
  const R anorm = bidiagonalise(a, m, n, w, e);
  accumulateRight(a, n, e, v);
  accumulateLeft(a, m, n, w);
  return diagonalise(a, m, n, w, e, v, anorm, reportFailure);
}

template <class R, class I>
void backSubstitute(R **u, I m, I n, const R *w, R **v, const R *b, R *x, R *t) {
  for (I j = 0; j < n; j++) {
    R s = 0;
    if (w[j] != 0) {
      for (I i = 0; i < m; i++) s += u[i][j] * b[i];
      s /= w[j];
    }
    t[j] = s;
  }
  for (I j = 0; j < n; j++) {
    R s = 0;
    for (I k = 0; k < n; k++) s += v[j][k] * t[k];
    x[j] = s;
  }
}

template <class R>
R *allocWork(long long n) {
  return (R *)std::malloc(sizeof(R) * (size_t)(n > 0 ? n : 1));
}

}  // namespace

double pythag(double a, double b) { return hypotenuse(a, b); }

Tom_Real pythag_Tom_Real(Tom_Real a, Tom_Real b) { return hypotenuse(a, b); }

int svdcmpTom(double **a, int m, int n, double w[], double **v, double work[]) {
  if (m < n) return -1;
  golubReinsch(a, m, n, w, v, work, false);
  return 0;
}

int svdcmp(double **a, int m, int n, double w[], double **v) {
  if (m < n) return -1;
  double *work = allocWork<double>(n);
  if (!work) return -2;
  const int r = svdcmpTom(a, m, n, w, v, work);
  std::free(work);
  return r;
}

int svdcmpNRC(double **a, int m, int n, double w[], double **v) {
  if (n < 0) n = 0;
  double *work = allocWork<double>(n);
  if (!work) return -2;
  const int r = golubReinsch(a, m, n, w, v, work, true);
  std::free(work);
  return r;
}

int svbksbTom(double **u, int m, int n, const double w[], double **v, const double b[], double x[],
              double work[]) {
  backSubstitute(u, m, n, w, v, b, x, work);
  return 0;
}

int svbksb(double **u, int m, int n, const double w[], double **v, const double b[], double x[]) {
  double *work = allocWork<double>(n);
  if (!work) return -2;
  backSubstitute(u, m, n, w, v, b, x, work);
  std::free(work);
  return 0;
}

int svdcmpTom_Tom_Real(Tom_Real **a, int64_t m, int64_t n, Tom_Real w[], Tom_Real **v,
                       Tom_Real work[]) {
  if (n < 0) n = 0;
  if (m < n) return -301;
  golubReinsch(a, m, n, w, v, work, false);
  return 0;
}

int svdcmp_Tom_Real(Tom_Real **a, int64_t m, int64_t n, Tom_Real w[], Tom_Real **v) {
  if (n < 0) n = 0;
  if (m < n) return -301;
  Tom_Real *work = allocWork<Tom_Real>(n);
  if (!work) return -2;
  const int r = svdcmpTom_Tom_Real(a, m, n, w, v, work);
  std::free(work);
  return r;
}

int svbksbTom_Tom_Real(Tom_Real **u, int64_t m, int64_t n, const Tom_Real w[], Tom_Real **v,
                       const Tom_Real b[], Tom_Real x[], Tom_Real work[]) {
  if (n < 0) n = 0;
  backSubstitute(u, m, n, w, v, b, x, work);
  return 0;
}

int svbksb_Tom_Real(Tom_Real **u, int64_t m, int64_t n, const Tom_Real w[], Tom_Real **v,
                    const Tom_Real b[], Tom_Real x[]) {
  if (n < 0) n = 0;
  Tom_Real *work = allocWork<Tom_Real>(n);
  if (!work) return -2;
  backSubstitute(u, m, n, w, v, b, x, work);
  std::free(work);
  return 0;
}

namespace {

void releaseSlots(double **w, double ***v, double **work) {
  if (*w) {
    handmade_aligned_free(*w);
    *w = nullptr;
  }
  if (*v) {
    handmade_aligned_free(*v);
    *v = nullptr;
  }
  if (*work) {
    handmade_aligned_free(*work);
    *work = nullptr;
  }
}

}  // namespace

int linearSystemPseudoSolve(double **a, int m, int n, double **w, double ***v, const double b[],
                            double tol, double x[], double **work, int mode) {
  if (mode == 1) {
    const size_t bytes = sizeof(double) * (size_t)(n > 0 ? n : 0);
    *w = (double *)handmade_aligned_malloc(bytes, 64);
    *v = (double **)AmallocCore(0, sizeof(double), nullptr, 2, n > 0 ? n : 0, n > 0 ? n : 0);
    *work = (double *)handmade_aligned_malloc(bytes, 64);
    if (!*w || !*v || !*work) {
      releaseSlots(w, v, work);
      return -2;
    }
    return 0;
  }
  if (mode == -1) {
    releaseSlots(w, v, work);
    return 0;
  }
  // Solving needs the buffers of an earlier mode 1 call.
  if (!*w || !*v || !*work) return -2;
  const int r = svdcmpTom(a, m, n, *w, *v, *work);
  if (r != 0) return r;
  double wmax = 0;
  for (int j = 0; j < n; j++)
    if ((*w)[j] > wmax) wmax = (*w)[j];
  const double thresh = wmax * tol;
  for (int j = 0; j < n; j++)
    if ((*w)[j] < thresh) (*w)[j] = 0;
  return svbksbTom(a, m, n, *w, *v, b, x, *work);
}
