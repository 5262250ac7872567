// Anisotropic diffusion of one image and the box averages that follow its
// convergence. Contract in preproc/imgPreProc.h.
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/BlockLoop.h"
#include "foundation/OutFun.h"
#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "preproc/imgPreProc.h"

namespace {

// Bounds the half width so that the 2*kMaxSemiLen+1 row pointers of a filter band fit on the
// stack; the checks refuse a larger semiLen.
constexpr int kMaxSemiLen = 20;

// Team of one filter or diffusion region: numThreads (0: the OpenMP default)
// is the most; fewer when the image is small or other processes hold cores.
// A pass is two or three short regions, so on a loaded machine a team larger
// than the free cores waits at every region's end for its descheduled threads.
// Pixels per thread: a diffusion or filter pixel costs a few times a copy.
int teamSize(int rows, int cols, int numThreads) {
  return ParTeamNow(static_cast<long>(rows) * cols, kParPixelsPerThread / 4, numThreads);
}

// Contiguous block of rows [r0, r1) of thread t among T: the first rows % T
// blocks are one row longer.
void rowBlock(int rows, int T, int t, int &r0, int &r1) {
  // Example: rows = 10, T = 4 gives base 2 and rem 2, so the blocks are [0,3), [3,6), [6,8) and
  // [8,10).
  const int base = rows / T, rem = rows % T;
  r0 = t * base + (t < rem ? t : rem);
  r1 = r0 + base + (t < rem ? 1 : 0);
}

// Index k (at most one size outside [0, N)) under the border rule.
inline int mapIndex(int k, int N, bool periodic) {
  // Mirror repeats the edge pixel: k = -1 maps to 0, -2 to 1, and N to N-1. Periodic wraps: -1
  // maps to N-1 and N to 0. The image must be at least as large as the overshoot, which the size
  // checks ensure.
  if (k < 0) return periodic ? k + N : -k - 1;
  if (k >= N) return periodic ? k - N : 2 * N - 1 - k;
  return k;
}

struct FreeDel {
  void operator()(void *p) const { free(p); }
};

int checkFilterArgs(int rows, int cols, int s, int numThreads) {
  if (s < 1 || s > kMaxSemiLen || numThreads < 0) return IMGPRE_ERR_DIFF_PAR;
  if (rows < s || cols < s || rows < 1 || cols < 1) return IMGPRE_ERR_IMG_SIZE;
  return 0;
}

}  // namespace

imgPre_Real periodic_I(int row, int col, int rows, int cols, imgPre_Real **img) {
  return img[mapIndex(row, rows, true)][mapIndex(col, cols, true)];
}

imgPre_Real mirror_I(int row, int col, int rows, int cols, imgPre_Real **img) {
  return img[mapIndex(row, rows, false)][mapIndex(col, cols, false)];
}

// Zeroes every pointer and allocation size, so a later allAniDiff allocates from nothing instead
// of freeing garbage.
int initAniDiff(AniDiff *a) {
  memset(a, 0, sizeof *a);
  return 0;
}

int checkAniDif(const AniDiff *a) {
  // Returns the first failing code in this order. A box is {row0, col0, row1, col1} with row0 <
  // row1 < imgH and col0 < col1 < imgW, which also makes every box area at least one pixel.
  if (a->semiLen > kMaxSemiLen) return IMGPRE_ERR_HALF_WIDTH;
  if (a->numBoxes > NUMBOXMAX) return IMGPRE_ERR_NUM_BOXES;
  for (int b = 0; b < a->numBoxes; b++) {
    const int32_t *x = a->indBoxes[b];
    if (x[0] >= x[2] || x[1] >= x[3] || x[0] < 0 || x[1] < 0 || x[2] >= a->imgH || x[3] >= a->imgW)
      return IMGPRE_ERR_BOXES;
  }
  // The negated comparisons also refuse a NaN K or lam.
  if (a->nIt < 1 || !(a->K > 0) || !std::isfinite(a->K) || !(a->lam >= 0) ||
      !std::isfinite(a->lam) || a->semiLen < 1 || a->numThreads < 0)
    return IMGPRE_ERR_DIFF_PAR;
  // Needed because mapIndex and the filter bands reach at most semiLen pixels past an edge.
  if (a->imgH < a->semiLen || a->imgW < a->semiLen) return IMGPRE_ERR_IMG_SIZE;
  return 0;
}

int allAniDiff(AniDiff *a) {
  if (a->imgH <= 0 || a->imgW <= 0) return -1;
  // Buffers of the current size are reused across images. A failure in the middle leaves allocH at
  // 0, so the next call frees and retries.
  if (a->imgH != a->allocH || a->imgW != a->allocW || !a->img || !a->imgMean) {
    handmade_aligned_free(a->imgMean);
    handmade_aligned_free(a->img);
    a->imgMean = a->img = nullptr;
    a->allocH = a->allocW = 0;
    a->imgMean = (imgPre_Real **)AmallocCore(0, sizeof(imgPre_Real), nullptr, 2, a->imgH, a->imgW);
    if (!a->imgMean) return -1;
    a->img = (imgPre_Real **)AmallocCore(0, sizeof(imgPre_Real), nullptr, 2, a->imgH, a->imgW);
    if (!a->img) return -1;
    a->allocH = a->imgH;
    a->allocW = a->imgW;
  }
  // The box table has numBoxes rows and nIt columns (one per pass). It is left untouched when
  // there are no boxes or no passes.
  if (a->numBoxes > 0 && a->nIt > 0 &&
      (a->numBoxes != a->allocNumBoxes || a->nIt != a->allocNIt || !a->boxAverage)) {
    handmade_aligned_free(a->boxAverage);
    a->boxAverage = nullptr;
    a->allocNumBoxes = a->allocNIt = 0;
    a->boxAverage = (double **)AmallocCore(0, sizeof(double), nullptr, 2, a->numBoxes, a->nIt);
    if (!a->boxAverage) return -1;
    a->allocNumBoxes = a->numBoxes;
    a->allocNIt = a->nIt;
  }
  return 0;
}

// Zeroing the sizes makes the next allAniDiff allocate anew.
int deallocAniDiff(AniDiff *a) {
  handmade_aligned_free(a->imgMean);
  handmade_aligned_free(a->img);
  handmade_aligned_free(a->boxAverage);
  a->imgMean = a->img = nullptr;
  a->boxAverage = nullptr;
  a->allocNIt = a->allocH = a->allocW = a->allocNumBoxes = 0;
  return 0;
}

namespace {

// c[k] += p[k] for k < n, two lanes at a time: the scratch row c is never an
// image row.
void addRow(double *__restrict c, const double *__restrict p, int n) {
  ForEachInBlocks<2>(n, [=](int k) __attribute__((always_inline)) { c[k] += p[k]; });
}

}  // namespace

// Each output pixel is the mean of the (2s+1)^2 square around it, centre excluded. For every row,
// the column sums of its band are padded by the border rule, then a window of 2s+1 sums slides
// along the row.
int aniDiffFilterSquare(imgPre_Real **src, imgPre_Real **dst, int rows, int cols, int s,
                        int flagBC, int numThreads) {
  if (int r = checkFilterArgs(rows, cols, s, numThreads)) return r;
  const bool periodic = flagBC != 0;
  const int T = teamSize(rows, cols, numThreads);
  const int span = 2 * s + 1;
  // s = 1 gives 1/8 and s = 2 gives 1/24: the square minus its centre.
  const double inv = 1.0 / (double)(span * span - 1);
  const size_t csLen = (size_t)cols + 2 * (size_t)s;
  // Per thread: the column sums of the current row's band, columns -s .. cols+s-1.
  std::unique_ptr<double, FreeDel> buf((double *)malloc(sizeof(double) * csLen * (size_t)T));
  if (!buf) return -1;
#pragma omp parallel num_threads(T)
  {
    // The runtime may grant fewer threads than T, so blocks are cut by the real team size and
    // every row is still covered.
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    int r0, r1;
    rowBlock(rows, nt, t, r0, r1);
    double *cs = buf.get() + csLen * (size_t)t;
    const imgPre_Real *band[2 * kMaxSemiLen + 1];
    for (int i = r0; i < r1; i++) {
      for (int a = -s; a <= s; a++) band[a + s] = src[mapIndex(i + a, rows, periodic)];
      double *c = cs + s;  // c[k] for k in -s .. cols+s-1
      std::memcpy(c, band[0], sizeof(double) * (size_t)cols);
      for (int r = 1; r < span; r++) {
        const imgPre_Real *p = band[r];
        addRow(c, p, cols);
      }
      // The padding copies sums already computed. Because cols >= s, every mapped index lands in
      // [0, cols).
      for (int k = -s; k < 0; k++) c[k] = c[mapIndex(k, cols, periodic)];
      for (int k = cols; k < cols + s; k++) c[k] = c[mapIndex(k, cols, periodic)];
      double sum = 0.0;
      // Pre-loads 2s sums, so that adding c[j+s] completes the window c[j-s..j+s].
      for (int k = -s; k < s; k++) sum += c[k];
      const imgPre_Real *ctr = src[i];
      imgPre_Real *out = dst[i];
      for (int j = 0; j < cols; j++) {
        sum += c[j + s];
        // Other threads' bands read src rows, so dst must be a different matrix from src.
        out[j] = (sum - ctr[j]) * inv;
        sum -= c[j - s];
      }
    }
  }
  return 0;
}

// Each output pixel is the mean of the pixels with |row offset| + |column offset| <= s, centre
// excluded. The two tips add one pixel each. Every row strictly between them keeps a running sum
// over its own half width.
int aniDiffFilterDiamond(imgPre_Real **src, imgPre_Real **dst, int rows, int cols, int s,
                         int flagBC, int numThreads) {
  if (int r = checkFilterArgs(rows, cols, s, numThreads)) return r;
  const bool periodic = flagBC != 0;
  const int T = teamSize(rows, cols, numThreads);
  // The diamond holds 2s(s+1) neighbours: 4 for s = 1 and 12 for s = 2.
  const double inv = 1.0 / (2.0 * s * (s + 1));
  // Column map for k in -s .. cols+s-1, shared read-only by the threads.
  std::unique_ptr<int, FreeDel> cmBuf((int *)malloc(sizeof(int) * ((size_t)cols + 2 * (size_t)s)));
  if (!cmBuf) return -1;
  // Mapped once for all rows, so the inner loops index cm without any border test.
  int *cm = cmBuf.get() + s;
  for (int k = -s; k < cols + s; k++) cm[k] = mapIndex(k, cols, periodic);
#pragma omp parallel num_threads(T)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    int r0, r1;
    rowBlock(rows, nt, t, r0, r1);
    const imgPre_Real *band[2 * kMaxSemiLen + 1];
    for (int i = r0; i < r1; i++) {
      for (int a = -s; a <= s; a++) band[a + s] = src[mapIndex(i + a, rows, periodic)];
      const imgPre_Real *top = band[0], *bottom = band[2 * s];
      // Rows strictly between the tips; row offset a has half-width s - |a|.
      double sum = 0.0;
      // Before column 0, row a holds columns -w..w-1. Adding j+w and, after the output, removing
      // j-w keeps this invariant for j+1.
      for (int a = -(s - 1); a <= s - 1; a++) {
        const int w = s - (a < 0 ? -a : a);
        const imgPre_Real *p = band[a + s];
        for (int b = -w; b < w; b++) sum += p[cm[b]];
      }
      const imgPre_Real *ctr = src[i];
      imgPre_Real *out = dst[i];
      for (int j = 0; j < cols; j++) {
        for (int a = -(s - 1); a <= s - 1; a++) {
          const int w = s - (a < 0 ? -a : a);
          sum += band[a + s][cm[j + w]];
        }
        // The middle row (a = 0) includes the centre, which is subtracted here.
        out[j] = (top[j] + bottom[j] + sum - ctr[j]) * inv;
        for (int a = -(s - 1); a <= s - 1; a++) {
          const int w = s - (a < 0 ? -a : a);
          sum -= band[a + s][cm[j - w]];
        }
      }
    }
  }
  return 0;
}

// Runs one explicit diffusion step on the interior pixels. The result is written into mean, then
// copied back into img. The first and last rows and columns of img are never changed.
int aniDiffDiffusion(imgPre_Real **img, imgPre_Real **mean, int rows, int cols, int numThreads,
                     double lam, double K) {
  // With no interior pixel, nothing changes.
  if (rows <= 2 || cols <= 2) return 0;
  const int T = teamSize(rows, cols, numThreads);
  const int inner = rows - 2;
#pragma omp parallel num_threads(T)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    int r0, r1;
    rowBlock(inner, nt, t, r0, r1);
    for (int i = r0 + 1; i < r1 + 1; i++) {
      const imgPre_Real *up = img[i - 1], *row = img[i], *down = img[i + 1];
      imgPre_Real *m = mean[i];
      // mean and img are distinct matrices; each m[j] is read before it is written.
      for (int j = 1; j < cols - 1; j++) {
        const double I = row[j];
        // h scales by the ratio of the filtered mean to the pixel. A pixel at or below 1e-8 takes
        // the ratio 1e8, so its differences are strongly damped.
        const double h = (I > 1e-8 ? m[j] / I : 1e8) / K;
        const double dw = row[j - 1] - I, de = row[j + 1] - I;
        const double dn = up[j] - I, ds = down[j] - I;
        // Each flux is d/(1+(h d)^2). Example: I = 100, mean = 50, K = 10 gives h = 0.05, so d =
        // 20 gives h d = 1 and a flux of 10.
        const double fw = dw / (1.0 + (h * dw) * (h * dw));
        const double fe = de / (1.0 + (h * de) * (h * de));
        const double fn = dn / (1.0 + (h * dn) * (h * dn));
        const double fs = ds / (1.0 + (h * ds) * (h * ds));
        m[j] = I + lam * (((fw + fe) + fn) + fs);
      }
    }
  }
  // Second region: nobody reads a value already updated in this pass.
#pragma omp parallel num_threads(ParTeamNow(static_cast<long>(inner) * cols, 2 * kParPixelsPerThread, T))
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    int r0, r1;
    rowBlock(inner, nt, t, r0, r1);
    for (int i = r0 + 1; i < r1 + 1; i++)
      memcpy(img[i] + 1, mean[i] + 1, sizeof(imgPre_Real) * (size_t)(cols - 2));
  }
  return 0;
}

// Averages img over the half-open rows [x0,x2) and columns [x1,x3). Example: box {0,0,2,3}
// averages 6 pixels. Returns -1 when the table has no column p or too few rows.
int aniDiffAverageOnBoxes(AniDiff *a, int p) {
  if (!a->boxAverage || p < 0 || p >= a->allocNIt || a->numBoxes > a->allocNumBoxes) return -1;
  for (int b = 0; b < a->numBoxes; b++) {
    const int32_t *x = a->indBoxes[b];
    double sum = 0.0;
    for (int i = x[0]; i < x[2]; i++)
      for (int j = x[1]; j < x[3]; j++) sum += a->img[i][j];
    const long area = (long)(x[2] - x[0]) * (long)(x[3] - x[1]);
    a->boxAverage[b][p] = sum / (double)area;
  }
  return 0;
}

// Pass 0 is the unfiltered image. With nIt = 3, two filter-and-diffusion steps run, filling box
// columns 0 to 2. With nIt = 1, only the starting averages are taken.
int aniDiff(AniDiff *a) {
  if (int r = checkAniDif(a)) return r;
  if (!a->img || !a->imgMean || a->allocH != a->imgH || a->allocW != a->imgW) return -1;
  const bool boxes = a->numBoxes > 0;
  // allAniDiff must have sized every buffer for the current parameters. The return values of
  // aniDiffAverageOnBoxes are ignored, because this test already meets their preconditions.
  if (boxes && (!a->boxAverage || a->allocNumBoxes != a->numBoxes || a->allocNIt != a->nIt))
    return -1;
  if (boxes) aniDiffAverageOnBoxes(a, 0);
  for (int p = 1; p < a->nIt; p++) {
    // A nonzero flagFilter selects the square filter and zero selects the diamond.
    int r = a->flagFilter
                ? aniDiffFilterSquare(a->img, a->imgMean, a->imgH, a->imgW, a->semiLen, a->flagBC,
                                      a->numThreads)
                : aniDiffFilterDiamond(a->img, a->imgMean, a->imgH, a->imgW, a->semiLen, a->flagBC,
                                       a->numThreads);
    if (r) return r;  // only a scratch allocation can fail here
    aniDiffDiffusion(a->img, a->imgMean, a->imgH, a->imgW, a->numThreads, a->lam, a->K);
    if (boxes) aniDiffAverageOnBoxes(a, p);
  }
  return 0;
}

int aniDiffCopyImg(imgPre_Real **dst, uint16_t **src, int rows, int cols) {
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++) dst[i][j] = src[i][j];
  return 0;
}

// Overwrites each input pixel with |input - rounded diffused value|. Example: 1000 and 980.4 give
// 20, while 1000 and 1020.6 round to 1021 and give 21. Both terms lie in [0,65535], so the result
// fits in 16 bits.
int aniDiffCopyImg2ushort(uint16_t **img16, imgPre_Real **diffused, int rows, int cols) {
  for (int i = 0; i < rows; i++)
    for (int j = 0; j < cols; j++) {
      double v = diffused[i][j];
      if (!(v >= 0.0)) v = 0.0;  // also NaN
      if (v > 65535.0) v = 65535.0;
      // Rounds half up, which is valid because v is already clamped to be non-negative.
      const int r = (int)(v + 0.5);
      const int d = (int)img16[i][j] - r;
      img16[i][j] = (uint16_t)(d < 0 ? -d : d);
    }
  return 0;
}

// Steps in order: check, allocate (or reuse) at imgH x imgW, widen the input, diffuse, then write
// the difference back into img16. img16 must hold imgH x imgW pixels.
int aniDiffAndCopy(AniDiff *a, uint16_t **img16) {
  if (int r = checkAniDif(a)) return r;
  if (allAniDiff(a)) return -1;
  aniDiffCopyImg(a->img, img16, a->imgH, a->imgW);
  if (int r = aniDiff(a)) return r;
  aniDiffCopyImg2ushort(img16, a->img, a->imgH, a->imgW);
  return 0;
}

// Refuses with -1 unless the box table matches the current numBoxes and nIt.
int aniDiffSaveVectors(const AniDiff *a, const char *path) {
  if (a->numBoxes <= 0 || !a->boxAverage || a->allocNumBoxes != a->numBoxes ||
      a->allocNIt != a->nIt)
    return -1;
  const char *names[3] = {path, "Average", path};
  const double *const *const fd[1] = {a->boxAverage};
  // A failed write answers -11, whose text errImgPreProc formats.
  if (Tecoutput2DFloatDouble(path, names, a->nIt, a->numBoxes, nullptr, fd, 1, 0)) return -11;
  return 0;
}
