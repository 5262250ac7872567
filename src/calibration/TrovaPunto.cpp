// Spot finders of the calibration target.
#include "calibration/TrovaPunto.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/CalibAlloc.h"
#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"

namespace {

// Finder table: one row per search kind.
enum class Prep { None, Correlation };
// One row of the finder table: flagPos is the FlagPos value that selects the row, fn is the finder
// that InitTrovaPunto installs directly, and prep tells whether a template must be built first by
// InitTrovaPuntoCC.
struct FinderEntry {
  int flagPos;
  fptrTrovaPunto fn;
  Prep prep;
  const char *name;
};
// Every flagPos key appears once. For the correlation rows, fn is not installed from the table;
// InitTrovaPuntoCC sets TrovaPuntoCCe itself after the template and plans are ready.
const FinderEntry kFinders[] = {
    {2, TrovaPuntoWhite, Prep::None, "bright extremum"},
    {-2, TrovaPuntoBlack, Prep::None, "dark extremum"},
    {3, TrovaPuntoWhiteGeom, Prep::None, "bright centroid"},
    {-3, TrovaPuntoBlackGeom, Prep::None, "dark centroid"},
    {1, TrovaPuntoCCe, Prep::Correlation, "bright autocorrelation"},
    {-1, TrovaPuntoCCe, Prep::Correlation, "dark autocorrelation"},
    {4, TrovaPuntoCCe, Prep::Correlation, "bright hard disc"},
    {-4, TrovaPuntoCCe, Prep::Correlation, "dark hard disc"},
    {5, TrovaPuntoCCe, Prep::Correlation, "bright soft disc"},
    {-5, TrovaPuntoCCe, Prep::Correlation, "dark soft disc"},
    {6, TrovaPuntoCCe, Prep::Correlation, "bright Gaussian"},
    {-6, TrovaPuntoCCe, Prep::Correlation, "dark Gaussian"},
};

// This is a linear scan over the table. It returns null for any FlagPos that is not a kind, such
// as 0 or 7, and VerificaTrovaPunto and InitTrovaPunto refuse the settings on that null.
const FinderEntry *findKind(int flagPos) {
  for (const FinderEntry &e : kFinders)
    if (e.flagPos == flagPos) return &e;
  return nullptr;
}

// The image of plane piano, or null when the record has none.
uint16_t **planeImage(const Calib *c) {
  // This also returns null while the image size is unset (ImgW or ImgH below 1), so no finder
  // reads rows of an empty image.
  if (!c->img || c->piano < 0 || c->piano >= c->Numpiani || c->ImgW < 1 || c->ImgH < 1)
    return nullptr;
  return c->img[c->piano];
}

// C++ % truncates towards zero, so -3 % 10 is -3; adding n turns it into 7. The result lies in 0
// .. n - 1 only when n > 0.
inline long posMod(long v, long n) {
  long r = v % n;
  return r < 0 ? r + n : r;
}

// Dot centres are accepted only 8 pixels or more inside the image.
inline bool insideBorder(const Calib *c, double X, double Y) {
  // X is accepted from 8 up to, but not including, ImgW - 8. With ImgW = 100, X = 91.9 is accepted
  // and X = 92 is refused.
  return X >= 8 && X < c->ImgW - 8 && Y >= 8 && Y < c->ImgH - 8;
}

// These are inclusive bounds: rows r0 .. r1 and columns c0 .. c1.
struct Window {
  long r0, r1, c0, c1;
  double mean;
};

// The clipped search window of the extremum and centroid finders and its
// mean; false when it holds no pixel.
bool clippedWindow(const Calib *c, uint16_t **img, int row, int col, Window *w) {
  // Clipping keeps the window inside the image. With row = 5, WinH = 10 and ImgH = 480, the rows
  // run from 0 to 15. The window is empty only when (row, col) lies more than a half window
  // outside the image.
  w->r0 = std::max<long>(row - (long)c->WinH, 0);
  w->r1 = std::min<long>(row + (long)c->WinH, c->ImgH - 1);
  w->c0 = std::max<long>(col - (long)c->WinW, 0);
  w->c1 = std::min<long>(col + (long)c->WinW, c->ImgW - 1);
  if (w->r0 > w->r1 || w->c0 > w->c1) return false;
  double sum = 0;
  for (long r = w->r0; r <= w->r1; ++r)
    for (long k = w->c0; k <= w->c1; ++k) sum += img[r][k];
  w->mean = sum / (double)((w->r1 - w->r0 + 1) * (w->c1 - w->c0 + 1));
  return true;
}

template <bool Bright>
int extremum(Calib *c, int row, int col, double *X, double *Y) {
  uint16_t **img = planeImage(c);
  if (!img) return -1;
  Window w;
  if (!clippedWindow(c, img, row, col, &w)) return -2;
  // The search starts at the window corner. Because the comparison is strict, the first extreme
  // pixel in row-major order wins a tie.
  long br = w.r0, bc = w.c0;
  int best = img[br][bc];
  for (long r = w.r0; r <= w.r1; ++r)
    for (long k = w.c0; k <= w.c1; ++k) {
      const int v = img[r][k];
      if (Bright ? v > best : v < best) {
        best = v;
        br = r;
        bc = k;
      }
    }
  // The pixel bound is the same 8-pixel border as insideBorder. It also guarantees that the
  // neighbours at ±1 read by the fit exist.
  if (!(br > 7 && br < c->ImgH - 8 && bc > 7 && bc < c->ImgW - 8)) return -2;
  // This is a contrast test against the window mean. For example, with a mean of 200, a peak of
  // 350 and Threshold 1.5, the ratio is 1.75 and a bright dot is accepted. An all-zero window
  // gives 0/0 = NaN, which fails both comparisons, so the finder returns -2.
  const double ratio = best / w.mean;
  if (!(Bright ? ratio > c->Threshold : c->Threshold > ratio)) return -2;
  // The row and the column are refined separately, each from the three samples through the
  // extremum along that axis.
  double (*fit)(double, double, double) = Bright ? MaxPar : MinPar;
  *Y = br + fit(img[br - 1][bc], img[br][bc], img[br + 1][bc]);
  *X = bc + fit(img[br][bc - 1], img[br][bc], img[br][bc + 1]);
  return 0;
}

template <bool Bright>
int centroid(Calib *c, int row, int col, double *X, double *Y) {
  uint16_t **img = planeImage(c);
  if (!img) return -1;
  Window w;
  if (!clippedWindow(c, img, row, col, &w)) return -2;
  const double cut = c->Threshold * w.mean;
  double sw = 0, sx = 0, sy = 0, sabs = 0;
  int n = 0;
  for (long r = w.r0; r <= w.r1; ++r)
    for (long k = w.c0; k <= w.c1; ++k) {
      const double u = img[r][k];
      if (Bright ? u > cut : u < cut) {
        // The weight is measured from the mean, not from the cut, so a pixel just past the cut
        // still counts by its full distance from the background.
        const double wt = Bright ? u - w.mean : w.mean - u;
        sw += wt;
        sabs += std::fabs(wt);
        sx += k * wt;
        sy += r * wt;
        ++n;
      }
    }
  // With Threshold below 1 pixels between Threshold * mean and mean weigh
  // negatively; a total that is not positive (beyond rounding) has no centre.
  if (n == 0 || !(sw > 1e-12 * sabs)) return -2;
  // k is the column and r the row, so cx is X and cy is Y, matching the extremum finders.
  const double cx = sx / sw, cy = sy / sw;
  if (!insideBorder(c, cx, cy)) return -2;
  *X = cx;
  *Y = cy;
  return 0;
}

// Template of the synthetic kinds into t (d x d, row pointers) with sign s.
void syntheticTemplate(const Calib *c, int k, float **t, int d) {
  // The template centre sits at index half = d / 2, truncated; for d = 32 it is index 16. The
  // correlation finder uses the same half, so a peak at zero lag means a dot centred on (row,
  // col).
  const int half = (int)(d * 0.5);
  // Kind 6 is a separable Gaussian with D = 2 (WinW + WinH) / 5. With WinW = WinH = 10, D is 8,
  // and at 4 pixels from the centre each axis factor is exp(-2), about 0.135.
  if (k == 6) {
    const float s = c->FlagPos >= 1 ? 1.0f : -1.0f;
    const float D = 2.0f * (float)(c->WinW + c->WinH) / 5.0f;
    for (int i = 0; i < d; ++i) {
      const float fi = std::exp(-8.0f * (float)((i - half) * (i - half)) / (D * D));
      for (int j = 0; j < d; ++j) {
        const float fj = std::exp(-8.0f * (float)((j - half) * (j - half)) / (D * D));
        t[i][j] = s * fi * fj;
      }
    }
    return;
  }
  const double s = c->FlagPos > 0 ? 1.0 : -1.0;
  // Kinds 4 and 5 are a flat disc of radius R = D / 2 whose rim falls off with width e. With WinW
  // = WinH = 10, D = 4 and R = 2. For kind 4, e = 0.4, so one pixel beyond the rim the value is
  // exp(-50), practically 0. For kind 5, e = 2, so the same point keeps exp(-2), about 0.135.
  const double D = (double)(c->WinW + c->WinH) / 5.0, R = D / 2;
  const double e = k == 5 ? R : 0.1 * D;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      const double r2 = (double)(i - half) * (i - half) + (double)(j - half) * (j - half);
      if (r2 < R * R) {
        t[i][j] = (float)s;
      } else {
        const double r = std::sqrt(r2);
        t[i][j] = (float)(s * std::exp(-8.0 * (r - R) * (r - R) / (e * e)));
      }
    }
}

// Template of kind 1: the autocorrelation of an image window. 0, -1 (flat
// window, image too small), -6 memory.
int autocorrelationTemplate(Calib *c, uint16_t **img, float **t, int d) {
  const int half = (int)(d * 0.5);
  // The window asked for, clipped to the image; none left means automatic.
  const int *rect = c->PuTrovaCC ? c->PuTrovaCC[c->piano] : nullptr;
  long r0 = 0, c0 = 0, h = 0, w = 0;
  if (rect && rect[2] > 0 && rect[3] > 0) {
    r0 = std::max<long>(rect[0], 0);
    c0 = std::max<long>(rect[1], 0);
    const long r1 = std::min<long>((long)rect[0] + rect[2], c->ImgH);
    const long c1 = std::min<long>((long)rect[1] + rect[3], c->ImgW);
    h = r1 - r0;
    w = c1 - c0;
  }
  // The fallback is a centred power-of-two window. With ImgH = 1000, h becomes 512 and r0 becomes
  // 244. An image under 3 pixels on a side still yields under 3 and is refused.
  if (h < 3 || w < 3) {
    h = 1L << (int)std::floor(std::log2((double)c->ImgH));
    w = 1L << (int)std::floor(std::log2((double)c->ImgW));
    r0 = (c->ImgH - h) / 2;
    c0 = (c->ImgW - w) / 2;
    if (h < 3 || w < 3) return -1;
  }
  float **a = calFftwAlloc2D((int)w, (int)h);
  // b is allocated only after a succeeds, and a is released on the failure path, so neither buffer
  // is left behind.
  float **b = a ? calFftwAlloc2D((int)w, (int)h) : nullptr;
  if (!b) {
    handmade_aligned_free(a);
    return -6;
  }
  for (long i = 0; i < h; ++i)
    for (long j = 0; j < w; ++j) a[i][j] = b[i][j] = img[r0 + i][c0 + j];
  int r = NormalizzaUnaCC(a, (int)h, (int)w) == 0 && NormalizzaUnaCC(b, (int)h, (int)w) == 0 ? 0 : -1;
  if (r == 0) {
    CorrPlanSet p{nullptr, nullptr, nullptr};
    // Cross_CorrConPlan is called with flags 0, 1 and -1 in that order. A failure of the first
    // call is reported as -6, and the result is read from b below.
    if (Cross_CorrConPlan(a, b, (int)h, (int)w, &p.p1, &p.p2, &p.p3, 0) != 0) {
      r = -6;
    } else {
      Cross_CorrConPlan(a, b, (int)h, (int)w, &p.p1, &p.p2, &p.p3, 1);
      Cross_CorrConPlan(a, b, (int)h, (int)w, &p.p1, &p.p2, &p.p3, -1);
      // The zero lag carries the noise: replace it by the extrapolation of
      // the first two lags.
      const double c1 = (b[1][0] + b[0][1]) / 2.0, c2 = (b[2][0] + b[0][2]) / 2.0;
      // A parabola that is even in the lag and passes through c1 at lag 1 and c2 at lag 2 has the
      // value (4 c1 - c2) / 3 at lag 0. For example, c1 = 0.9 and c2 = 0.7 give P = 0.9667. A P
      // that is not between c1 and 1 is replaced by 1.
      double P = (4 * c1 - c2) / 3;
      if (P >= 1 || P <= c1) P = 1;
      for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) {
          // The index h - half + i, taken modulo h, moves lag 0 to template position (half, half).
          // FlagPos is ±1 here and sets the sign; dividing by P scales the extrapolated peak to 1,
          // and the result is clipped to [-1, 1].
          const double v = c->FlagPos * b[posMod(h - half + i, h)][posMod(w - half + j, w)] / P;
          t[i][j] = (float)std::min(1.0, std::max(-1.0, v));
        }
    }
  }
  handmade_aligned_free(a);
  handmade_aligned_free(b);
  return r;
}

}  // namespace

double MaxPar(double a, double b, double c) {
  if (a > 0 && b > 0 && c > 0) {
    a = std::log(a);
    b = std::log(b);
    c = std::log(c);
  }
  // d is the curvature and (c - a) / (2 d) is the vertex of the parabola. For log values 1, 3 and
  // 2, d is 3 and the offset is +1/6, towards c. When b is a strict extremum, |c - a| < d, so the
  // offset stays within ±0.5.
  const double d = 2 * b - a - c;
  return d <= 0 ? 0.0 : (c - a) / (2 * d);
}

double MinPar(double a, double b, double c) {
  // Reflecting the samples about 4096 turns a dip into a peak, so the same vertex formula applies
  // to dark dots.
  a = 4096 - a;
  b = 4096 - b;
  c = 4096 - c;
  const double d = 2 * b - a - c;
  return d <= 0 ? 0.0 : (c - a) / (2 * d);
}

int NormalizzaUnaCC(float **m, int rows, int cols) {
  if (!m || rows < 1 || cols < 1) return -1;
  double sum = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) sum += m[i][j];
  const double n = (double)rows * cols;
  // The mean is accumulated in double but rounded to float, the type the matrix holds.
  const float mean = (float)(sum / n);
  if (std::fabs(mean) < 1e-6f) return -1;
  double ss = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const double dv = (double)m[i][j] - mean;
      ss += dv * dv;
    }
  // A constant window sums to a tiny non-zero value in float: treat it as flat.
  if (ss <= 1e-10 * n * (double)mean * mean) return -1;
  const float inv = (float)(1.0 / std::sqrt(ss));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = (m[i][j] - mean) * inv;
  return 0;
}

int TrovaMaxImg(uint16_t **img, int rows, int cols) {
  // The maximum starts at 0, so a null image or one with no rows gives 0.
  int m = 0;
  if (!img) return 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m = std::max<int>(m, img[i][j]);
  return m;
}

int TrovaPuntoWhite(Calib *c, int row, int col, double *X, double *Y) {
  return extremum<true>(c, row, col, X, Y);
}
int TrovaPuntoBlack(Calib *c, int row, int col, double *X, double *Y) {
  return extremum<false>(c, row, col, X, Y);
}
int TrovaPuntoWhiteGeom(Calib *c, int row, int col, double *X, double *Y) {
  return centroid<true>(c, row, col, X, Y);
}
int TrovaPuntoBlackGeom(Calib *c, int row, int col, double *X, double *Y) {
  return centroid<false>(c, row, col, X, Y);
}

int InitTrovaPuntoCC(Calib *c) {
  uint16_t **img = planeImage(c);
  if (!img) return -1;
  const int k = std::abs(c->FlagPos);
  // The synthetic templates scale with the half window: below 3 pixels they
  // have no size (and would divide by zero).
  if (k != 1 && c->WinW + c->WinH < 6) return -1;
  // The return code of allocaCCMask is checked only after the buffers are remade, so a failure
  // there still leaves buffers of the new side.
  const int rm = allocaCCMask(c);
  const int d = c->DimWinCC;
  // The old plans are released before their buffers are freed. Setting finderDimWinCC to 0 makes
  // TrovaPuntoCCe refuse (-6) until the new buffers exist.
  Cross_CorrConPlanUnaFissa(c->ccWin, c->ccTempl, d, d, &c->ccPlan.p1, &c->ccPlan.p2,
                            &c->ccPlan.p3, -1);
  handmade_aligned_free(c->ccWin);
  handmade_aligned_free(c->ccTempl);
  c->finderDimWinCC = 0;
  c->ccWin = calFftwAlloc2D(d, d);
  c->ccTempl = c->ccWin ? calFftwAlloc2D(d, d) : nullptr;
  if (!c->ccWin || !c->ccTempl || rm != 0) return -6;
  c->finderDimWinCC = d;
  // M, the brightest pixel, scales the display template into the image's range.
  const int M = TrovaMaxImg(img, (int)c->ImgH, (int)c->ImgW);

  float **t = c->ccTempl;
  if (k == 1) {
    const int r = autocorrelationTemplate(c, img, t, d);
    if (r) return r;
  } else {
    syntheticTemplate(c, k, t, d);
  }
  float **mask = c->maskCC[c->piano];
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) {
      // For bright kinds the mask is t times M. Dark templates run from -1 to 0, so t + 1 maps the
      // dark centre to 0 and the background to M. Negative values are clipped to 0.
      const float v = c->FlagPos > 0 ? t[i][j] * M : (t[i][j] + 1) * M;
      mask[i][j] = v < 0 ? 0.0f : v;
    }
  // The template is normalised only after the mask is written, so the mask keeps the unnormalised
  // shape.
  if (NormalizzaUnaCC(t, d, d) != 0) return -1;
  // With flag 0, the plans are made around ccTempl, which each search then holds fixed.
  if (Cross_CorrConPlanUnaFissa(c->ccWin, c->ccTempl, d, d, &c->ccPlan.p1, &c->ccPlan.p2,
                                &c->ccPlan.p3, 0) != 0)
    return -6;
  c->trovaPunto = TrovaPuntoCCe;
  return 0;
}

int TrovaPuntoCCe(Calib *c, int row, int col, double *X, double *Y) {
  uint16_t **img = planeImage(c);
  if (!img) return -1;
  float **win = c->ccWin;
  // The side the buffers and plans were made with, not DimWinCC, which
  // Python may have written since (InitTrovaPunto rebuilds for it).
  const int d = c->finderDimWinCC, half = (int)(d * 0.5);
  if (!win || !c->ccTempl || !c->ccPlan.p1 || d < 3) return -6;
  // Every index wraps modulo the image size, so a window near an edge takes pixels from the
  // opposite side.
  for (int i = 0; i < d; ++i) {
    const uint16_t *src = img[posMod((long)row - half + i, c->ImgH)];
    for (int j = 0; j < d; ++j) win[i][j] = src[posMod((long)col - half + j, c->ImgW)];
  }
  if (NormalizzaUnaCC(win, d, d) != 0) return -1;
  // The correlation is written back into win, which the peak search below reads.
  Cross_CorrConPlanUnaFissa(win, c->ccTempl, d, d, &c->ccPlan.p1, &c->ccPlan.p2, &c->ccPlan.p3, 1);
  int pr = 0, pc = 0;
  float v = win[0][0];
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j)
      if (win[i][j] > v) {
        v = win[i][j];
        pr = i;
        pc = j;
      }
  // The neighbours of the peak wrap around the window, matching the circular lags of the
  // correlation.
  const double fx = MaxPar(win[pr][(pc + d - 1) % d], win[pr][pc], win[pr][(pc + 1) % d]);
  const double fy = MaxPar(win[(pr + d - 1) % d][pc], win[pr][pc], win[(pr + 1) % d][pc]);
  // Indices above d / 2 stand for negative lags. With d = 32, pc = 30 is the lag -2, so the dot
  // lies 2 columns left of col.
  const int lc = pc > d / 2 ? pc - d : pc;
  const int lr = pr > d / 2 ? pr - d : pr;
  // The Threshold is checked before X and Y are written, so a refused peak leaves the outputs
  // untouched.
  if (v < c->Threshold) return -7;
  // The position is summed in float, so it carries float precision, not double.
  const float fX = (float)col + (float)lc + (float)fx;
  const float fY = (float)row + (float)lr + (float)fy;
  *X = fX;
  *Y = fY;
  return insideBorder(c, *X, *Y) ? 0 : -3;
}

int VerificaTrovaPunto(const Calib *c, char *msg, size_t n) {
  char local[8];
  // When no buffer is given, the message goes into a small local buffer and is cut short there.
  // Only the return code matters in that case.
  if (!msg || n == 0) {
    msg = local;
    n = sizeof local;
  }
  if (!c) return snprintf(msg, n, "No calibration record\n"), -1;
  if (!findKind(c->FlagPos))
    return snprintf(msg, n,
                    "FlagPos %d is not a search kind: allowed -6 to -1 (dark dots) and 1 to 6 "
                    "(bright dots)\n",
                    c->FlagPos),
           -1;
  const struct {
    const char *name, *side;
    int half;
    long size;
  } wins[] = {{"WinW", "width", c->WinW, c->ImgW}, {"WinH", "height", c->WinH, c->ImgH}};
  for (const auto &w : wins) {
    // Without an image only the lower bound is known.
    const long hi = w.size > 0 ? (w.size - 1) / 2 : (long)kFinderWinMax;
    if (w.half < kFinderWinMin || w.half > hi)
      return snprintf(msg, n,
                      "%s %d is outside the allowed range %d to %ld (a search half window whose "
                      "whole window, 2 %s + 1 pixels, fits in the image %s of %ld pixels)\n",
                      w.name, w.half, kFinderWinMin, hi, w.name, w.side, w.size),
             -1;
  }
  int k = 0;
  while (k < kCCSideCount && kCCSides[k].side != c->DimWinCC) ++k;
  if (k == kCCSideCount) {
    char list[128] = "";
    for (int i = 0; i < kCCSideCount; ++i)
      snprintf(list + strlen(list), sizeof list - strlen(list), i ? ", %d" : "%d",
               kCCSides[i].side);
    return snprintf(msg, n,
                    "DimWinCC %d is not a side of the correlation template: allowed %s (the "
                    "side follows WinW and WinH when the finder is prepared)\n",
                    c->DimWinCC, list),
           -1;
  }
  return 0;
}

int InitTrovaPunto(Calib *c) {
  if (!c || !c->flagPlane || c->piano < 0 || c->piano >= c->Numpiani) return -1;
  const int p = c->piano;
  // A correlation finder made for another side (DimWinCC written since) is
  // rebuilt like one made for another plane, kind or window.
  if (!(c->flagPlane[p] & 4) && c->trovaPunto && c->finderFlagPos == c->FlagPos &&
      c->finderPiano == p && c->finderWinW == c->WinW && c->finderWinH == c->WinH &&
      (c->trovaPunto != TrovaPuntoCCe || c->finderDimWinCC == c->DimWinCC))
    return 0;
  // Settings out of range are refused before anything is allocated.
  if (VerificaTrovaPunto(c, nullptr, 0) != 0) return -1;
  const FinderEntry *e = findKind(c->FlagPos);
  // After VerificaTrovaPunto has passed, findKind cannot return null.
  if (!e) return -1;
  if (e->prep == Prep::Correlation) {
    const int r = InitTrovaPuntoCC(c);
    if (r) {
      // Nothing half built may be used by a later search.
      c->finderFlagPos = 0;
      if (c->trovaPunto == TrovaPuntoCCe) c->trovaPunto = nullptr;
      return r;
    }
  } else {
    c->trovaPunto = e->fn;
  }
  // Bit 4 is cleared only on success, so a failed preparation is retried on the next call.
  c->flagPlane[p] &= ~4;
  c->finderPiano = p;
  c->finderFlagPos = c->FlagPos;
  c->finderWinW = c->WinW;
  c->finderWinH = c->WinH;
  return 0;
}

int InitCalib(Calib *c) {
  if (!c || !c->flagPlane) return -1;
  // The value 7 sets bits 1, 2 and 4 of every plane. Bit 4 forces the finder to be rebuilt, and
  // bit 2 marks the origin as not given.
  for (int p = 0; p < c->Numpiani; ++p) c->flagPlane[p] = 7;
  c->piano = 0;
  // A radius below 3 would collapse the search window: keep the sizes then.
  if (c->raggioInizialeRicerca >= 3) c->WinW = c->WinH = c->raggioInizialeRicerca;
  return InitTrovaPunto(c);
}
