/*
 * Implements the small numerics declared in numerics.h. Both peak fits share one clamped parabola
 * formula. One full-pivoting Gauss-Jordan template serves two entry points that differ only in how
 * the right-hand side is laid out. Gaussian smoothing runs a horizontal pass into a temporary
 * image and a vertical pass back. The file also holds brute-force maxima, a lag-4
 * multiply-with-carry generator and a scan for the first non-finite pixel. Only the generator
 * keeps state between calls, all of it in xXdUmDum, and BRandom yields only zeros until RandomInit
 * has run.
 */
#include "foundation/numerics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "foundation/all_deall.h"

// ------------------------------------------------------------ peak fits

namespace {

inline float clampFit(float l, float c, float r) {
  const float den = 2.0f * c - l - r;
  if (den <= 0.0f) return 0.0f;
  const float x = (r - l) / (2.0f * den);
  if (x > 0.55f) return 0.55f;
  if (x < -0.55f) return -0.55f;
  return x;
}

}  // namespace

float gausint(float l, float c, float r) {
  if (c <= 0.0f) return 0.0f;
  // Logarithms are taken only when all three values are positive, since the log of a non-positive
  // value is undefined; otherwise the raw values go to the same parabola fit.
  if (l > 0.0f && r > 0.0f) {
    l = std::log(l);
    c = std::log(c);
    r = std::log(r);
  }
  return clampFit(l, c, r);
}

float parabInt(float l, float c, float r) { return clampFit(l, c, r); }

// ------------------------------------------------------------ Gauss-Jordan

namespace {

// Deleter so that the malloc'd pivot bookkeeping is freed on every return path, including the -2
// exits from inside the loops.
struct IntFree {
  void operator()(int *p) const { std::free(p); }
};

// Shared elimination; b is reached through rowOf(i) as m contiguous doubles.
template <class RowOf>
int gaussJordan(double **a, int n, int m, RowOf rowOf) {
  if (n <= 0) return 0;
  // One block holds three n-int arrays: ipiv counts how often each column has served as pivot, and
  // indxr and indxc record the row and column of pivot i for the final unscrambling.
  std::unique_ptr<int, IntFree> work(static_cast<int *>(std::malloc(3 * static_cast<size_t>(n) * sizeof(int))));
  if (!work) return -1;
  int *ipiv = work.get();
  int *indxr = ipiv + n;
  int *indxc = indxr + n;
  for (int j = 0; j < n; ++j) ipiv[j] = 0;
  const double tiny = 1e-21f;

  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    int irow = -1, icol = -1;
    // Searches every not-yet-pivoted row and column for the largest magnitude. Because big starts
    // at 0 and the test is >=, an all-zero candidate is still picked, so a zero pivot is caught
    // below by the tiny test. A NaN fails every comparison and is never picked.
    for (int j = 0; j < n; ++j) {
      if (ipiv[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (ipiv[k] == 0) {
          const double v = std::fabs(a[j][k]);
          if (v >= big) {
            big = v;
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          return -2;
        }
      }
    }
    if (irow < 0) return -2;  // only NaN candidates left
    ++ipiv[icol];
    // The row swap puts the pivot on the diagonal at (icol, icol); the matching rows of b move
    // with it, so the system stays equivalent.
    if (irow != icol) {
      for (int l = 0; l < n; ++l) std::swap(a[irow][l], a[icol][l]);
      double *br = rowOf(irow), *bc = rowOf(icol);
      for (int l = 0; l < m; ++l) std::swap(br[l], bc[l]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (!(std::fabs(a[icol][icol]) >= tiny)) return -2;
    const double pivinv = 1.0 / a[icol][icol];
    // Writing 1 before the scaling leaves pivinv on the diagonal, which is the entry the in-place
    // inverse needs there.
    a[icol][icol] = 1.0;
    for (int l = 0; l < n; ++l) a[icol][l] *= pivinv;
    double *bp = rowOf(icol);
    for (int l = 0; l < m; ++l) bp[l] *= pivinv;
    for (int ll = 0; ll < n; ++ll) {
      if (ll == icol) continue;
      // Same trick: the pivot column of each other row is zeroed first, so after the subtraction
      // it holds -f * pivinv, the inverse's entry, rather than 0.
      const double f = a[ll][icol];
      a[ll][icol] = 0.0;
      for (int l = 0; l < n; ++l) a[ll][l] -= a[icol][l] * f;
      double *bl = rowOf(ll);
      for (int l = 0; l < m; ++l) bl[l] -= bp[l] * f;
    }
  }
  // Row swaps made during elimination become column swaps of the inverse; undoing them in reverse
  // pivot order restores the original column order.
  for (int l = n - 1; l >= 0; --l) {
    if (indxr[l] != indxc[l])
      for (int k = 0; k < n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
  }
  return 0;
}

}  // namespace

int GaussJordanTom(double **a, int n, double **b, int m) {
  // With m == 0 every loop over b runs zero times, so the pointer rowOf returns is never used;
  // dummy only gives the lambda something valid to return.
  if (m < 0) m = 0;
  static double dummy = 0.0;
  return gaussJordan(a, n, m, [b, m](int r) { return m > 0 ? b[r] : &dummy; });
}

int GaussJordanTomSing(double **a, int n, double *b) {
  // Each right-hand-side row is a single double, so row r is simply b + r.
  return gaussJordan(a, n, 1, [b](int r) { return b + r; });
}

// ------------------------------------------------------------ smoothing

void gauss_h(float **in, float **out, int rows, int cols, const float *k, int n) {
  if (rows <= 0 || cols <= 0 || n <= 0) return;
  const int half = n / 2;
  for (int i = 0; i < rows; ++i) {
    const float *src = in[i];
    float *dst = out[i];
    for (int j = 0; j < cols; ++j) {
      float s = 0.0f;
      for (int t = 0; t < n; ++t) {
        int c = j - half + t;
        // Clamping repeats the border sample. For n = 3 (half = 1) at j = 0, the taps address
        // columns -1, 0 and 1, which read columns 0, 0 and 1.
        c = c < 0 ? 0 : (c >= cols ? cols - 1 : c);
        s += src[c] * k[t];
      }
      dst[j] = s;
    }
  }
}

void gauss_v(float **in, float **out, int rows, int cols, const float *k, int n) {
  if (rows <= 0 || cols <= 0 || n <= 0) return;
  const int half = n / 2;
  for (int i = 0; i < rows; ++i) {
    float *dst = out[i];
    // dst must start at zero because the taps are added into it one source row at a time.
    for (int j = 0; j < cols; ++j) dst[j] = 0.0f;
    // Tap by tap over whole rows keeps the inner loop contiguous; the sum
    // order per pixel is still t = 0 .. n-1.
    for (int t = 0; t < n; ++t) {
      int r = i - half + t;
      r = r < 0 ? 0 : (r >= rows ? rows - 1 : r);
      const float *src = in[r];
      const float kt = k[t];
      for (int j = 0; j < cols; ++j) dst[j] += src[j] * kt;
    }
  }
}

int gauss_2d_ip(float **img, int rows, int cols, float w) {
  // !(w > 0) also rejects NaN. The checks come before any allocation, so a refusal leaves img
  // unchanged.
  if (!(w > 0.0f) || !std::isfinite(w)) return -1;
  if (!img || rows <= 0 || cols <= 0) return 0;
  // Rounds 1.19963 w, the radius where exp(-8 t^2 / w^2) falls to 1e-5. For w = 3: 3 * 2.3992629 *
  // 0.5 + 0.5 = 4.0989, so half = 4 and n = 9 taps, the outermost about 6.6e-7.
  const double halfD = std::floor(static_cast<double>(w * 2.3992629f) * 0.5 + 0.5);
  // Beyond a few image sizes every extra tap reads the clamped border only;
  // refuse diameters whose kernel would not even be addressable.
  if (!(halfD < 1e8)) return -1;
  const int half = static_cast<int>(halfD);
  const int n = 2 * half + 1;
  struct Free {
    void operator()(void *p) const { handmade_aligned_free(p); }
  };
  std::unique_ptr<float, Free> kernel(static_cast<float *>(handmade_aligned_malloc(n * sizeof(float), 64)));
  // tmp receives the horizontal pass, so init 0 is enough: gauss_h overwrites every element. Both
  // buffers are released by their unique_ptr deleters on every return.
  std::unique_ptr<void, Free> tmpBlock(AmallocCore(0, 4, nullptr, 2, rows, cols));
  if (!kernel || !tmpBlock) return -1;
  float **tmp = static_cast<float **>(tmpBlock.get());
  // g = 8 / w^2 gives the centre tap 1 and a tap w/2 away exp(-2); the taps are not normalised to
  // sum 1.
  const float g = 8.0f / (w * w);
  for (int t = 0; t < n; ++t) {
    const float tt = static_cast<float>(t - half);
    kernel.get()[t] = std::exp(-tt * tt * g);
  }
  // The two passes never alias: img goes into tmp, then tmp comes back into img.
  gauss_h(img, tmp, rows, cols, kernel.get(), n);
  gauss_v(tmp, img, rows, cols, kernel.get(), n);
  return 0;
}

// ------------------------------------------------------------ matrices

void righexcolonne(double **A, double **B, double **C, int rowsA, int colsB, int inner) {
  for (int i = 0; i < rowsA; ++i)
    for (int j = 0; j < colsB; ++j) {
      double s = 0.0;
      // Each entry is accumulated in a double and stored once, so C must be distinct from A and B.
      for (int k = 0; k < inner; ++k) s += A[i][k] * B[k][j];
      C[i][j] = s;
    }
}

void trasponi(double **A, double **At, int rows, int cols) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) At[j][i] = A[i][j];
}

// ------------------------------------------------------------ maxima

int maxVetInt(const int *v, int n, int *idx) {
  int best = v[0], at = 0;
  for (int i = 1; i < n; ++i)
    if (v[i] > best) {
      best = v[i];
      at = i;
    }
  if (idx) *idx = at;
  return best;
}

float evalMax2D(float **p, int rows, int cols, int *iRow, int *iCol) {
  float best = p[0][0];
  int br = 0, bc = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      if (p[i][j] > best) {
        best = p[i][j];
        br = i;
        bc = j;
      }
  if (iRow) *iRow = br;
  if (iCol) *iCol = bc;
  return best;
}

namespace {

template <class T>
T max3(T ***p, int planes, int rows, int cols, int *iPlane, int *iRow, int *iCol) {
  // Shared by Max3D and Max3DInt. p[0][0][0] is read even when a dimension is 0, and strict >
  // keeps the earliest position in plane, row, column order.
  T best = p[0][0][0];
  int bp = 0, br = 0, bc = 0;
  for (int k = 0; k < planes; ++k)
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        if (p[k][i][j] > best) {
          best = p[k][i][j];
          bp = k;
          br = i;
          bc = j;
        }
  if (iPlane) *iPlane = bp;
  if (iRow) *iRow = br;
  if (iCol) *iCol = bc;
  return best;
}

}  // namespace

float Max3D(float ***p, int planes, int rows, int cols, int *iPlane, int *iRow, int *iCol) {
  return max3(p, planes, rows, cols, iPlane, iRow, iCol);
}

int Max3DInt(int ***p, int planes, int rows, int cols, int *iPlane, int *iRow, int *iCol) {
  return max3(p, planes, rows, cols, iPlane, iRow, iCol);
}

float crossCorrCentro2D(float **a, float **b, int rows, int cols) {
  double s = 0.0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) s += static_cast<float>(a[i][j] * b[i][j]);
  return static_cast<float>(s);
}

// ------------------------------------------------------------ random numbers

uint32_t xXdUmDum[5] = {0, 0, 0, 0, 0};

// The seed goes through one linear congruential step per word to fill all five state words. Then
// 19 draws are run to mix the state before the caller's first draw.
void RandomInit(int seed) {
  uint32_t s = static_cast<uint32_t>(seed);
  for (int i = 0; i < 5; ++i) {
    s = s * 29943829u - 1u;
    xXdUmDum[i] = s;
  }
  for (int i = 0; i < 19; ++i) BRandom();
}

uint32_t BRandom() {
  uint32_t *x = xXdUmDum;
  // The 64-bit sum cannot overflow: the multipliers total 2111119494 < 2^31, so even with every
  // word at 2^32 - 1 the sum stays below 2^63. The low half becomes the new output word, the high
  // half the carry kept in x[4], and x[1..3] shift to age the lags.
  const uint64_t sum = UINT64_C(2111111111) * x[3] + UINT64_C(1492) * x[2] + UINT64_C(1776) * x[1] +
                       UINT64_C(5115) * x[0] + x[4];
  x[3] = x[2];
  x[2] = x[1];
  x[1] = x[0];
  x[4] = static_cast<uint32_t>(sum >> 32);
  x[0] = static_cast<uint32_t>(sum);
  return x[0];
}

// BRandom's largest value, 2^32 - 1, maps to 1 - 2^-32, so 1.0 itself is never returned.
double Random() { return BRandom() * (1.0 / 4294967296.0); }

// ------------------------------------------------------------ finite images

namespace {

template <typename T>
bool primoNonFinito(const T *const *righe, const T *data, long rows, long cols, long stride,
                    long *row, long *col, bool *nan) {
  for (long i = 0; i < rows; ++i) {
    // Rows come either from a row-pointer table or from a base pointer plus a stride counted in
    // elements; righe decides which one is used.
    const T *r = righe ? righe[i] : data + i * stride;
    for (long j = 0; j < cols; ++j) {
      // isfinite is false for NaN and ±inf alike; isnan then tells the two apart for the caller's
      // message.
      if (std::isfinite(r[j])) continue;
      if (row) *row = i;
      if (col) *col = j;
      if (nan) *nan = std::isnan(r[j]);
      return true;
    }
  }
  return false;
}

}  // namespace

bool PrimoNonFinito(const float *data, long rows, long cols, long stride, long *row, long *col,
                    bool *nan) {
  return primoNonFinito<float>(nullptr, data, rows, cols, stride, row, col, nan);
}
bool PrimoNonFinito(const double *data, long rows, long cols, long stride, long *row, long *col,
                    bool *nan) {
  return primoNonFinito<double>(nullptr, data, rows, cols, stride, row, col, nan);
}
bool PrimoNonFinito(const float *const *img, long rows, long cols, long *row, long *col, bool *nan) {
  return primoNonFinito<float>(img, nullptr, rows, cols, 0, row, col, nan);
}
bool PrimoNonFinito(const double *const *img, long rows, long cols, long *row, long *col,
                    bool *nan) {
  return primoNonFinito<double>(img, nullptr, rows, cols, 0, row, col, nan);
}

char *TestoNonFinito(char *out, unsigned long cap, const char *what, long row, long col, bool nan) {
  // snprintf cuts the text to cap - 1 characters and always terminates it, so a short buffer still
  // yields a valid string. A NULL what reads as "the image".
  if (!out || cap == 0) return out;
  std::snprintf(out, cap, "%s holds %s at row %ld, column %ld", what ? what : "the image",
                nan ? "a value that is not a number" : "an infinite value", row, col);
  return out;
}
