// Correlation peak search and sub-pixel estimators.
#include "piv/PivPeak.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/numerics.h"

namespace {

inline int wrap(int i, int n) {
  i %= n;
  return i < 0 ? i + n : i;
}

// Signed lag of index i of an n-cell circular dimension.
inline int lag(int i, int n) { return i > n / 2 ? i - n : i; }

// Compensated value at (r, c), indices taken periodically.
inline float P(const DatiTrovaMax *t, int r, int c) {
  const int rr = wrap(r, t->H), cc = wrap(c, t->W);
  return t->Corr[rr][cc] * t->PesoCorr[rr][cc];
}

// Raw map value at (r, c), indices taken periodically.
inline float Cw(const DatiTrovaMax *t, int r, int c) {
  return t->Corr[wrap(r, t->H)][wrap(c, t->W)];
}

inline int periodicDistance(int a, int b, int n) {
  int d = a - b;
  if (d < 0) d = -d;
  return d < n - d ? d : n - d;
}

// The 3 x 3 values around (r, c), g[dr+1][dc+1]; moves the peak once to the
// largest neighbour (order: centre, then row by row) and gathers again.
void gather3x3(const DatiTrovaMax *t, int *rig, int *col, float g[3][3]) {
  auto fill = [&](int r, int c) {
    for (int dr = -1; dr <= 1; ++dr)
      for (int dc = -1; dc <= 1; ++dc) g[dr + 1][dc + 1] = P(t, r + dr, c + dc);
  };
  fill(*rig, *col);
  float best = g[1][1];
  int br = 0, bc = 0;
  for (int dr = -1; dr <= 1; ++dr)
    for (int dc = -1; dc <= 1; ++dc) {
      if (dr == 0 && dc == 0) continue;
      if (g[dr + 1][dc + 1] > best) {
        best = g[dr + 1][dc + 1];
        br = dr;
        bc = dc;
      }
    }
  if (br != 0 || bc != 0) {
    *rig += br;
    *col += bc;
    fill(*rig, *col);
  }
}

// Largest of a start value m and the values of runs row[c0..c1) of several
// rows (NaN values ignored): one vector and one scalar maximum carried over
// all runs and reduced once, not per run.
class RunMax {
 public:
  explicit RunMax(float m) : s_(m) {
#if defined(__SSE2__)
    v_ = _mm_set1_ps(m);
#endif
  }
  void add(const float *row, int c0, int c1) {
    int c = c0;
#if defined(__SSE2__)
    // max(x, v) keeps v where x is NaN.
    for (; c + 4 <= c1; c += 4) v_ = _mm_max_ps(_mm_loadu_ps(row + c), v_);
#endif
    for (; c < c1; ++c)
      if (row[c] > s_) s_ = row[c];
  }
  float result() const {
    float m = s_;
#if defined(__SSE2__)
    __m128 v = _mm_max_ps(v_, _mm_movehl_ps(v_, v_));
    v = _mm_max_ss(v, _mm_shuffle_ps(v, v, 0x55));
    const float x = _mm_cvtss_f32(v);
    if (x > m) m = x;
#endif
    return m;
  }

 private:
  float s_;
#if defined(__SSE2__)
  __m128 v_;
#endif
};

// First column of row[c0..c1) holding value, or -1.
inline int runFind(const float *row, int c0, int c1, float value) {
  int c = c0;
#if defined(__SSE2__)
  const __m128 v = _mm_set1_ps(value);
  for (; c + 4 <= c1; c += 4) {
    const int hit = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(row + c), v));
    if (hit) return c + __builtin_ctz(static_cast<unsigned>(hit));
  }
#endif
  for (; c < c1; ++c)
    if (row[c] == value) return c;
  return -1;
}

}  // namespace

void trovamax_TMLim(DatiTrovaMax *t) {
  const int W = t->W, H = t->H, LX = t->LimX, LY = t->LimY;
  // The scan goes column by column (columns 0..LX, then W-LX..W-1; rows
  // 0..LY, then H-LY..H-1 in each) and keeps a cell only when it beats the
  // best so far, starting from cell (0, 0). It therefore ends on the largest
  // value (NaN never beats anything; a NaN start is never beaten) at its first
  // place in that order: the smallest column, then the smallest row, because
  // both sequences only go up. Found here with row-wise vector passes.
  float best = t->Corr[0][0];
  int br = 0, bc = 0;
  if (best == best) {
    const int a1 = LX + 1, b0 = W - LX;  // column runs [0, a1) and [b0, W)
    auto rows = [&](auto &&visit) {
      for (int r = 0; r <= LY; ++r) visit(r);
      for (int r = H - LY; r < H; ++r) visit(r);
    };
    RunMax acc(best);
    rows([&](int r) {
      acc.add(t->Corr[r], 0, a1);
      acc.add(t->Corr[r], b0, W);
    });
    const float top = acc.result();
    int fc = W;
    rows([&](int r) {
      int c = runFind(t->Corr[r], 0, a1 < fc ? a1 : fc, top);
      if (c < 0 && b0 < fc) c = runFind(t->Corr[r], b0, fc, top);
      if (c >= 0 && c < fc) {
        fc = c;
        br = r;
      }
    });
    if (fc < W) {
      bc = fc;
      best = t->Corr[br][bc];
    } else {
      br = 0;
    }
  }
  t->RigMax = br;
  t->ColMax = bc;
  t->Max = best;
}

void trovamax_TMLim1(DatiTrovaMax *t) {
  const int W = t->W, H = t->H;
  float best = 0.0f;
  int br = 0, bc = 0;
  // The excluded columns (periodic distance <= 3 from ColMax) split each row
  // into at most two runs [0, a) and [b, e) scanned in the same order as
  // cell-by-cell, so ties resolve the same way. Runs are set up for a peak
  // column inside the map; any other falls back to the per-cell test.
  const int cm = t->ColMax;
  int a = 0, b = 0, e = 0;  // runs [0, a) and [b, e)
  const bool runs = cm >= 0 && cm < W;
  if (runs && W > 7) {
    const int lo = cm - 3, hi = cm + 3;  // excluded lo..hi (periodically)
    if (lo < 0) {
      a = 0; b = hi + 1; e = W + lo;
    } else if (hi >= W) {
      a = 0; b = hi - W + 1; e = lo;
    } else {
      a = lo; b = hi + 1; e = W;
    }
  }
  if (runs) {
    // The cell the scan keeps is the first one, in scan order, holding the
    // largest value above 0 (later equal values and NaN never pass the test).
    // So the largest value is found first, four cells at a time, and then
    // the first cell that equals it.
    RunMax acc(0.0f);
    for (int r = 0; r < H; ++r) {
      if (periodicDistance(r, t->RigMax, H) <= 3) continue;
      acc.add(t->Corr[r], 0, a);
      acc.add(t->Corr[r], b, e);
    }
    const float top = acc.result();
    if (top > 0.0f) {
      for (int r = 0; r < H; ++r) {
        if (periodicDistance(r, t->RigMax, H) <= 3) continue;
        const float *row = t->Corr[r];
        int c = runFind(row, 0, a, top);
        if (c < 0) c = runFind(row, b, e, top);
        if (c >= 0) {
          best = row[c];
          br = r;
          bc = c;
          break;
        }
      }
    }
    t->RigMax2 = br;
    t->ColMax2 = bc;
    t->Max2 = best;
    return;
  }
  for (int r = 0; r < H; ++r) {
    if (periodicDistance(r, t->RigMax, H) <= 3) continue;
    const float *row = t->Corr[r];
    for (int c = 0; c < W; ++c) {
      if (periodicDistance(c, cm, W) <= 3) continue;
      if (row[c] > best) { best = row[c]; br = r; bc = c; }
    }
  }
  t->RigMax2 = br;
  t->ColMax2 = bc;
  t->Max2 = best;
}

void trovamax1(DatiTrovaMax *t) {
  trovamax_TMLim(t);
  trovamax_TMLim1(t);
  t->SN = std::fabs(t->Max2) > 1e-21f ? t->Max / t->Max2 : 1e7f;
}

void GaussIntNew(DatiTrovaMax *t, float *fx, float *fy) {
  const int W = t->W, H = t->H;
  int r = t->RigMax, c = t->ColMax;
  float L = P(t, r, c - 1), C = P(t, r, c), R = P(t, r, c + 1);
  float cl, cc, cr;
  if (L > C) {
    c = wrap(c - 1, W);
    cl = P(t, r, c - 1); cc = L; cr = C;
  } else if (R > C) {
    c = wrap(c + 1, W);
    cl = C; cc = R; cr = P(t, r, c + 1);
  } else {
    cl = L; cc = C; cr = R;
  }
  const float M = cc;
  const float U = P(t, r - 1, c), D = P(t, r + 1, c);
  float ru, rc, rd;
  if (U > M) {
    r = wrap(r - 1, H);
    ru = P(t, r - 1, c); rc = U; rd = M;
    cl = P(t, r, c - 1); cc = U; cr = P(t, r, c + 1);
  } else if (D > M) {
    r = wrap(r + 1, H);
    ru = M; rc = D; rd = P(t, r + 1, c);
    cl = P(t, r, c - 1); cc = D; cr = P(t, r, c + 1);
  } else {
    ru = U; rc = M; rd = D;
  }
  t->RigMax = r;
  t->ColMax = c;
  *fx = gausint(cl, cc, cr);
  *fy = gausint(ru, rc, rd);
}

void IntSimpl(DatiTrovaMax *t, float *fx, float *fy, int *rig, int *col) {
  float g[3][3];
  gather3x3(t, rig, col, g);
  // g[dr+1][dc+1]
  const float a = g[0][0] - g[0][2] - g[2][0] + g[2][2];
  const float gy = 2.0f * (g[2][1] - g[0][1]);
  const float gx = 2.0f * (g[1][2] - g[1][0]);
  const float qy = g[0][0] - 2.0f * g[1][0] + g[2][0] + g[0][2] - 2.0f * g[1][2] + g[2][2];
  const float qx = g[0][0] - 2.0f * g[0][1] + g[0][2] + g[2][0] - 2.0f * g[2][1] + g[2][2];
  const float D = 4.0f * qx * qy - a * a;
  *fx = (a * gy - 2.0f * qy * gx) / D;
  *fy = (a * gx - 2.0f * qx * gy) / D;
}

void intgaustm(DatiTrovaMax *t, float *fx, float *fy, int *rig, int *col) {
  float p[3][3], G[3][3];
  gather3x3(t, rig, col, p);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      G[i][j] = p[i][j] > 0.0f ? static_cast<float>(std::log(static_cast<double>(p[i][j]))) : -10.0f;
  // G(dr, dc) = G[dr+1][dc+1]
  float x = parabInt(G[1][0], G[1][1], G[1][2]);
  float y = parabInt(G[0][1], G[1][1], G[2][1]);
  float xn = x, yn = y;
  for (int it = 0; it < 8; ++it) {
    const float wm = x * (x - 1.0f) / 2.0f, w0 = 1.0f - x * x, wp = x * (x + 1.0f) / 2.0f;
    float R[3];
    for (int dr = 0; dr < 3; ++dr) R[dr] = w0 * G[dr][1] + wp * G[dr][2] + wm * G[dr][0];
    yn = parabInt(R[0], R[1], R[2]);
    const float vm = yn * (yn - 1.0f) / 2.0f, v0 = 1.0f - yn * yn, vp = yn * (yn + 1.0f) / 2.0f;
    float Cc[3];
    for (int dc = 0; dc < 3; ++dc) Cc[dc] = v0 * G[1][dc] + vp * G[2][dc] + vm * G[0][dc];
    xn = parabInt(Cc[0], Cc[1], Cc[2]);
    if (std::fabs(xn - x) + std::fabs(yn - y) <= 1e-5f) break;
    x = xn;
    y = yn;
  }
  *fx = xn;
  *fy = yn;
}

int spostamenti(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn) {
  trovamax1(t);
  *sn = t->SN;
  float fx, fy;
  GaussIntNew(t, &fx, &fy);
  *x = fx + lag(t->ColMax, t->W);
  *y = fy + lag(t->RigMax, t->H);
  const int r2 = t->RigMax2, c2 = t->ColMax2;
  const float fx2 = gausint(Cw(t, r2, c2 - 1), Cw(t, r2, c2), Cw(t, r2, c2 + 1));
  const float fy2 = gausint(Cw(t, r2 - 1, c2), Cw(t, r2, c2), Cw(t, r2 + 1, c2));
  *x2 = fx2 + lag(c2, t->W);
  *y2 = fy2 + lag(r2, t->H);
  return 0;
}

namespace {
using Estimator = void (*)(DatiTrovaMax *, float *, float *, int *, int *);

int spostamentiWith(Estimator est, DatiTrovaMax *t, float *x, float *y, float *x2, float *y2,
                    float *sn) {
  trovamax1(t);
  *sn = t->SN;
  float fx, fy;
  est(t, &fx, &fy, &t->RigMax, &t->ColMax);
  *x = fx + lag(t->ColMax, t->W);
  *y = fy + lag(t->RigMax, t->H);
  est(t, &fx, &fy, &t->RigMax2, &t->ColMax2);
  *x2 = fx + lag(t->ColMax2, t->W);
  *y2 = fy + lag(t->RigMax2, t->H);
  return 0;
}
}  // namespace

int spostamenti1(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn) {
  return spostamentiWith(intgaustm, t, x, y, x2, y2, sn);
}

int spostamenti2(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn) {
  return spostamentiWith(IntSimpl, t, x, y, x2, y2, sn);
}
