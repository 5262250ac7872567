// Single-precision least-squares fit engine for polynomial maps.
#include "calibration/FitPGen.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "camera/MapFun_poly.h"
#include "camera/svd.h"
#include "foundation/all_deall.h"

namespace {

// Degrees rounded to the nearest integer, as the single-precision evaluators
// read them; negative or NaN means "none"; huge values capped.
int roundDegree(Tom_Real v) {
  // NaN and values of -1 or below mean none. For example, 2.6 rounds to 3, and -0.6 rounds to -1,
  // which also means none.
  if (!(v > -1.0f)) return -1;
  if (v > 1000.0f) v = 1000.0f;
  return (int)std::lround(v);
}

// Walks the monomials of the model in order, calling f(i, j, k).
template <class F>
void walk(const Tom_Real *cost, bool tensor, F f) {
  // cost[1..3] hold the degrees in x, y and z. Any degree of none yields no monomial.
  const int dx = roundDegree(cost[1]), dy = roundDegree(cost[2]), dz = roundDegree(cost[3]);
  if (dx < 0 || dy < 0 || dz < 0) return;
  // In tensor mode the bound D is the sum of the degrees, so the min limits never bind and every
  // product term appears. Otherwise D caps the total degree. For example, dx = dy = 2 and dz = 0
  // give 6 terms, or 9 in tensor mode. i varies fastest, then j, then k.
  const int D = tensor ? dx + dy + dz : std::max(dx, std::max(dy, dz));
  for (int k = 0; k <= dz; k++)
    for (int j = 0; j <= std::min(dy, D - k); j++)
      for (int i = 0; i <= std::min(dx, D - k - j); i++) f(i, j, k);
}

// Counts the terms first, then writes for each point the monomials of its scaled coordinates, in
// walk's order, into that point's row. Returns the count, which FitPGen compares with the number
// of coefficients.
int fillRows(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
             const Tom_Real *cost, Tom_Real **mat, Tom_Real scale, bool tensor) {
  int count = 0;
  walk(cost, tensor, [&](int, int, int) { count++; });
  if (count == 0) return 0;
  // With FitPGen's scale of 4 times the largest absolute coordinate, every scaled coordinate lies
  // within ±0.25.
  const Tom_Real inv = 1.0f / scale;
  for (int p = 0; p < n; p++) {
    const Tom_Real xs = x[p] * inv, ys = y[p] * inv, zs = z[p] * inv;
    Tom_Real *row = mat[p];
    int t = 0;
    walk(cost, tensor, [&](int i, int j, int k) {
      Tom_Real v = 1;
      for (int a = 0; a < i; a++) v *= xs;
      for (int a = 0; a < j; a++) v *= ys;
      for (int a = 0; a < k; a++) v *= zs;
      row[t++] = v;
    });
  }
  return count;
}

// Takes the address of a pointer, so the pointer itself can be set to null after it is freed.
void freeAndNull(void *pp) {
  void **p = (void **)pp;
  handmade_aligned_free(*p);
  *p = nullptr;
}

}  // namespace

// kind 3 counts the full tensor product; for example, degrees 3, 3 and 1 give 32. maxDeg is
// written even when a degree is none, and a product above 2^24 gives 0.
int NumCoefFitPGen(const Tom_Real *cost, int kind, int *maxDeg) {
  if (kind != 3) return FNumCoefPGen(cost, maxDeg);
  const int dx = roundDegree(cost[1]), dy = roundDegree(cost[2]), dz = roundDegree(cost[3]);
  *maxDeg = std::max(dx, std::max(dy, dz));
  if (dx < 0 || dy < 0 || dz < 0) return 0;
  const long m = (long)(dx + 1) * (dy + 1) * (dz + 1);
  return m > (1L << 24) ? 0 : (int)m;
}

// Sizes: coef is R×N, mat is n×N, w is N, v is N×N and rhsW is R×n. The allocated counts are kept
// so that command 1 can reuse the buffers. Any failure frees every buffer.
int AllFPGen(FitPGenState *s) {
  const int n = s->nMax, N = s->nCoef, R = s->nRhs;
  s->coef = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R, N);
  s->mat = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, n, N);
  s->w = (Tom_Real *)AmallocCore(1, sizeof(Tom_Real), nullptr, 1, N);
  s->v = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, N, N);
  s->rhsW = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R, n);
  if (!s->coef || !s->mat || !s->w || !s->v || !s->rhsW) {
    DeAllFPGen(s);
    return -1;
  }
  s->nCoefAlloc = N;
  s->nRhsAlloc = R;
  return 0;
}

int DeAllFPGen(FitPGenState *s) {
  freeAndNull(&s->coef);
  freeAndNull(&s->mat);
  freeAndNull(&s->w);
  freeAndNull(&s->v);
  freeAndNull(&s->rhsW);
  s->nCoefAlloc = s->nRhsAlloc = 0;
  return 0;
}

int CalcMatFPGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                 const Tom_Real *cost, Tom_Real **mat, Tom_Real scale) {
  return fillRows(x, y, z, n, cost, mat, scale, false);
}

int CalcMatFTriPGenFit(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                       const Tom_Real *cost, Tom_Real **mat, Tom_Real scale) {
  return fillRows(x, y, z, n, cost, mat, scale, true);
}

// The largest absolute coordinate over all three axes, or 0 when n is 0.
Tom_Real FevalMax(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n) {
  Tom_Real mx = 0;
  for (int i = 0; i < n; i++) {
    if (std::fabs(x[i]) > mx) mx = std::fabs(x[i]);
    if (std::fabs(y[i]) > mx) mx = std::fabs(y[i]);
    if (std::fabs(z[i]) > mx) mx = std::fabs(z[i]);
  }
  return mx;
}

// Coefficients fitted on scaled coordinates are converted back by dividing each by scale to the
// power of the term's total degree. For example, with scale 8 the x² coefficient is divided by 64.
// kind 3 selects the same walk order as the fill.
void denormFPGen(Tom_Real *coef, const Tom_Real *cost, int kind, Tom_Real scale) {
  int t = 0;
  walk(cost, kind == 3, [&](int i, int j, int k) {
    coef[t++] /= (Tom_Real)std::pow((double)scale, i + j + k);
  });
}

int GaussReuctionFitFPGen(Tom_Real **mat, Tom_Real **rhs, int n, int nCoef, int nRhs) {
  // The products overwrite the rows they are formed from: accumulate them
  // (in double, which also keeps the squared condition from eating every
  // digit of the sums) in scratch first.
  std::vector<double> ata, atb;
  try {
    ata.assign((size_t)nCoef * nCoef, 0.0);
    atb.assign((size_t)nRhs * nCoef, 0.0);
  } catch (const std::bad_alloc &) {
    return -2;
  }
  for (int p = 0; p < n; p++) {
    const Tom_Real *row = mat[p];
    // Only the upper triangle is summed; the copy below mirrors it.
    for (int a = 0; a < nCoef; a++) {
      for (int b = a; b < nCoef; b++) ata[(size_t)a * nCoef + b] += (double)row[a] * row[b];
      for (int r = 0; r < nRhs; r++) atb[(size_t)r * nCoef + a] += (double)row[a] * rhs[r][p];
    }
  }
  // The normal matrix goes into the first nCoef rows of mat and Aᵀb into the first nCoef entries
  // of each rhs row. n ≥ nCoef is required, and FitPGen guarantees it.
  for (int a = 0; a < nCoef; a++)
    for (int b = 0; b < nCoef; b++)
      mat[a][b] = (Tom_Real)(b >= a ? ata[(size_t)a * nCoef + b] : ata[(size_t)b * nCoef + a]);
  for (int r = 0; r < nRhs; r++)
    for (int a = 0; a < nCoef; a++) rhs[r][a] = (Tom_Real)atb[(size_t)r * nCoef + a];
  return 0;
}

// Decomposes either the design rows or the normal matrix. Singular values below 1e-6 of the
// largest are zeroed, so nearly dependent terms get no weight. Each right-hand side is then
// solved. Failures give -2, and any other decomposition error gives -3.
int CalcFitFPGen(FitPGenState *s, int n) {
  const int N = s->nCoef;
  int rows = n;
  if (s->flags & FPGEN_NORMAL_EQUATIONS) {
    if (GaussReuctionFitFPGen(s->mat, s->rhsW, n, N, s->nRhs)) return -2;
    rows = N;
  }
  const int r = svdcmp_Tom_Real(s->mat, rows, N, s->w, s->v);
  if (r == -2) return -2;
  if (r != 0) return -3;
  Tom_Real wmax = 0;
  for (int j = 0; j < N; j++) wmax = std::max(wmax, s->w[j]);
  for (int j = 0; j < N; j++)
    if (s->w[j] < wmax * 1e-6f) s->w[j] = 0;
  for (int q = 0; q < s->nRhs; q++)
    if (svbksb_Tom_Real(s->mat, rows, N, s->w, s->v, s->rhsW[q], s->coef[q]) != 0) return -2;
  return 0;
}

int FitPGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, Tom_Real **rhs, int n,
            int nRhs, const Tom_Real *cost, FitPGenState *s, int command) {
  // Commands: 0 sets up and allocates, 1 fits, 2 only counts coefficients, -1 frees, and any other
  // value returns -4. Fits need strictly more points than coefficients and than right-hand sides.
  switch (command) {
    case 0: {
      s->coef = s->mat = s->v = s->rhsW = nullptr;
      s->w = nullptr;
      s->nCoefAlloc = s->nRhsAlloc = 0;
      s->fill = s->kind == 3 ? CalcMatFTriPGenFit : CalcMatFPGen;
      s->nCoef = NumCoefFitPGen(cost, s->kind, &s->maxDeg);
      s->nRhs = nRhs;
      s->scale = 1;
      if (s->nCoef < 1 || nRhs < 1 || s->nCoef >= n || nRhs >= n) return -2;
      s->nMax = n;
      return AllFPGen(s);
    }
    case 1: {
      int D;
      const int N = NumCoefFitPGen(cost, s->kind, &D);
      if (N < 1 || nRhs < 1 || N >= n || nRhs >= n) return -2;
      if (N != s->nCoefAlloc || nRhs != s->nRhsAlloc || n > s->nMax || !s->mat) {
        DeAllFPGen(s);
        s->nCoef = N;
        s->nRhs = nRhs;
        // Rows are over-allocated to twice n, so later calls with up to 2n points reuse the
        // buffers; above 2^29 rows, exactly n are allocated.
        s->nMax = n > (1 << 29) ? n : 2 * n;
        if (AllFPGen(s)) return -1;
      }
      s->nCoef = N;
      s->nRhs = nRhs;
      s->maxDeg = D;
      s->scale = 1;
      if (s->flags & FPGEN_SCALE) {
        const Tom_Real m = FevalMax(x, y, z, n);
        // Scaling keeps the powers in the design matrix near 1; it is undone by denormFPGen.
        if (m > 0) s->scale = 4 * m;
      }
      if (s->fill(x, y, z, n, cost, s->mat, s->scale) != N) return -2;
      for (int q = 0; q < nRhs; q++)
        for (int p = 0; p < n; p++) s->rhsW[q][p] = rhs[q][p];
      const int r = CalcFitFPGen(s, n);
      if (r) return r;
      if (s->scale != 1)
        for (int q = 0; q < nRhs; q++) denormFPGen(s->coef[q], cost, s->kind, s->scale);
      return 0;
    }
    case 2:
      s->nCoef = NumCoefFitPGen(cost, s->kind, &s->maxDeg);
      return s->nCoef > 0 ? 0 : -2;
    case -1:
      return DeAllFPGen(s);
    default:
      return -4;
  }
}

// Evaluates coefficients in walk's non-tensor order, building each power by successive products.
// Degrees are truncated after adding 0.2; for example, 1.9 gives 2.
Tom_Real EvalFitPGenPol(const Tom_Real *coef, const Tom_Real *cost, Tom_Real x, Tom_Real y,
                        Tom_Real z) {
  int deg[3];
  for (int a = 0; a < 3; a++) {
    const Tom_Real v = cost[a + 1] + 0.2f;
    deg[a] = (v >= 0 && v < 1001.0f) ? (int)v : -1;  // degree 1000 is a degree, as in walk
  }
  if (deg[0] < 0 || deg[1] < 0 || deg[2] < 0) return 0;
  const int D = std::max(deg[0], std::max(deg[1], deg[2]));
  Tom_Real sum = 0;
  int t = 0;
  Tom_Real zk = 1;
  for (int k = 0; k <= deg[2]; k++, zk *= z) {
    Tom_Real zy = zk;
    for (int j = 0; j <= std::min(deg[1], D - k); j++, zy *= y) {
      Tom_Real p = zy;
      for (int i = 0; i <= std::min(deg[0], D - k - j); i++, p *= x) sum += coef[t++] * p;
    }
  }
  return sum;
}
