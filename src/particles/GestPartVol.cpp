// Particle detection in voxel volumes and rendering of particles into them.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "particles/GestPart.h"

namespace {

// ------------------------------------------------------------------ detection

constexpr int32_t kPrivateCapacity = 250000;

// Scan-order maximum test: neighbours before (i, j, k) in i, j, k order may
// equal v, those after must be below it. The same rule inside and on the
// border, so equal neighbours in any direction give exactly one maximum.
inline bool isMaximum(float ***v, int i, int j, int k, int nx, int ny, int nz, float c) {
  const int i0 = i > 0 ? i - 1 : 0, i1 = i < ny - 1 ? i + 1 : ny - 1;
  const int j0 = j > 0 ? j - 1 : 0, j1 = j < nx - 1 ? j + 1 : nx - 1;
  const int k0 = k > 0 ? k - 1 : 0, k1 = k < nz - 1 ? k + 1 : nz - 1;
  for (int a = i0; a <= i1; ++a) {
    for (int b = j0; b <= j1; ++b) {
      const float *row = v[a][b];
      for (int e = k0; e <= k1; ++e) {
        const bool later = a != i ? a > i : (b != j ? b > j : e > k);
        const float n = row[e];
        if (later ? !(n < c) : !(n <= c)) {
          if (a == i && b == j && e == k) continue;
          return false;
        }
      }
    }
  }
  return true;
}

// Fast reject for interior voxels: the two neighbours along k decide most
// voxels of a volume before the full neighbourhood is looked at.
inline bool quickReject(const float *row, int k, int nz, float c) {
  return (k > 0 && row[k - 1] > c) || (k < nz - 1 && row[k + 1] >= c);
}

Part3D refine(float ***v, int i, int j, int k, int nx, int ny, int nz, float c) {
  Part3D p;
  const bool inI = i > 0 && i < ny - 1, inJ = j > 0 && j < nx - 1, inK = k > 0 && k < nz - 1;
  if (inI && inJ && inK) {
    float oj, oi, ok, d;
    p.I = GaussInt3DFloat(v, &oj, &oi, &ok, i, j, k, &d);
    p.x = j + oj;
    p.y = i + oi;
    p.z = k + ok;
    p.d = d;
    return p;
  }
  // Border: fit only along the axes that have both neighbours.
  float off[3] = {0, 0, 0}, ratio = 1.0f, widths = 0.0f;
  int fitted = 0;
  auto fit = [&](int axis, float a, float b) {
    float peak, width;
    off[axis] = gausintVal(&peak, &width, a, c, b);
    ratio *= c != 0.0f ? peak / c : 0.0f;
    widths += width;
    ++fitted;
  };
  if (inJ) fit(0, v[i][j - 1][k], v[i][j + 1][k]);
  if (inI) fit(1, v[i - 1][j][k], v[i + 1][j][k]);
  if (inK) fit(2, v[i][j][k - 1], v[i][j][k + 1]);
  p.x = j + off[0];
  p.y = i + off[1];
  p.z = k + off[2];
  p.I = c * ratio;
  p.d = fitted ? std::sqrt(widths / fitted) : 2.0f;
  return p;
}

struct ListGuard {
  Particles3D l;
  ListGuard() { InitParticles3D(&l); }
  ~ListGuard() { DeAllocParticles3D(&l); }
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;
};

// One thread's share: a contiguous block of i, in thread order, so that
// concatenating the private lists by thread number gives i, j, k order.
void scanBlock(Particles3D &L, float ***vol, int nx, int ny, int nz, float threshold, int t, int nThreads,
               std::atomic<int> &err) {
  const int iBeg = static_cast<int>(static_cast<int64_t>(ny) * t / nThreads);
  const int iEnd = static_cast<int>(static_cast<int64_t>(ny) * (t + 1) / nThreads);
  // A block cannot hold more maxima than voxels: small volumes take less.
  const int64_t blockVoxels = static_cast<int64_t>(iEnd - iBeg) * nx * nz;
  L.nMax = static_cast<int32_t>(std::min<int64_t>(kPrivateCapacity, std::max<int64_t>(blockVoxels, 1)));
  if (ReAllocParticles3D(&L) != 0) {
    err.store(-1);
    return;
  }
  for (int i = iBeg; i < iEnd; ++i) {
    const bool bi = i == 0 || i == ny - 1;
    for (int j = 0; j < nx; ++j) {
      // Another thread's failure ends everyone's scan.
      if (err.load(std::memory_order_relaxed) != 0) return;
      const bool bij = bi || j == 0 || j == nx - 1;
      const float *row = vol[i][j];
      for (int k = 0; k < nz; ++k) {
        const float c = row[k];
        if (!(c > threshold)) continue;
        if (!bij && quickReject(row, k, nz, c)) continue;
        if (!isMaximum(vol, i, j, k, nx, ny, nz, c)) continue;
        if (L.n >= L.nMax) {
          const int64_t cap = 2 * static_cast<int64_t>(L.nMax);
          L.nMax = cap > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cap);
          if (L.n >= L.nMax || ReAllocParticles3D(&L) != 0) {
            err.store(-1);
            return;
          }
        }
        L.P[L.n++] = refine(vol, i, j, k, nx, ny, nz, c);
      }
    }
  }
}

// ------------------------------------------------------------------ rendering

constexpr float kMinDiameter = 0.01f;
constexpr float kCut = 1e-5f;
constexpr float kLn1e5 = 11.512925f;  // -ln(1e-5)

inline void atomicAdd(float *dst, float x) {
#pragma omp atomic update
  *dst += x;
}

// One Gaussian blob; x, y, z along j, i, k.
void renderOne(float ***vol, int nx, int ny, int nz, float x, float y, float z, float I, float d) {
  if (!(d >= kMinDiameter) || !std::isfinite(d)) return;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
  const float t = 8.0f / (d * d);
  const double L = std::floor(std::sqrt(kLn1e5 / t) + 0.5);
  // Box in double: a position or a radius far outside the volume must not
  // reach an int conversion.
  auto range = [&](float c, int n, int &lo, int &hi) {
    const double C = std::floor(static_cast<double>(c) + 0.5);
    const double a = std::max(C - L, 0.0), b = std::min(C + L, static_cast<double>(n - 1));
    if (a > b) return false;
    lo = static_cast<int>(a);
    hi = static_cast<int>(b);
    return true;
  };
  int i0, i1, j0, j1, k0, k1;
  if (!range(y, ny, i0, i1) || !range(x, nx, j0, j1) || !range(z, nz, k0, k1)) return;
  for (int i = i0; i <= i1; ++i) {
    const float gy = I * std::exp(-(i - y) * (i - y) * t);
    if (gy < kCut) continue;
    for (int j = j0; j <= j1; ++j) {
      const float gxy = gy * std::exp(-(j - x) * (j - x) * t);
      if (gxy < kCut) continue;
      float *row = vol[i][j];
      for (int k = k0; k <= k1; ++k) {
        const float g = gxy * std::exp(-(k - z) * (k - z) * t);
        if (g >= kCut) atomicAdd(&row[k], g);
      }
    }
  }
}

constexpr int64_t kMaxVoxels = int64_t(1) << 36;

// Teams: a thread per slab of this many voxels (most are one comparison with
// the threshold), a thread per this many particles to render (a blob is a few
// hundred voxels), at most the OpenMP default and the cores other processes
// leave free. A team larger than the free cores waits at its end for the
// threads another process deschedules.
constexpr long kScanVoxelsPerThread = 4 * kParPixelsPerThread;
constexpr long kBlobsPerThread = 32;

int scanTeam(int nx, int ny, int nz) {
  return ParTeamNow(static_cast<long>(std::min<int64_t>(static_cast<int64_t>(nx) * ny * nz, LONG_MAX)),
                    kScanVoxelsPerThread);
}

bool sizesOk(int nx, int ny, int nz) { return nx > 0 && ny > 0 && nz > 0; }

}  // namespace

int TrovaPart3D(Particles3D *p, float ***vol, int nx, int ny, int nz, float threshold) {
  if (!p || !vol) return -2;
  if (!sizesOk(nx, ny, nz)) return 0;
  std::atomic<int> err{0};
  std::unique_ptr<ListGuard[]> lists;
  int nThreads = 1;
#pragma omp parallel num_threads(scanTeam(nx, ny, nz))
  {
#pragma omp single
    {
      nThreads = omp_get_num_threads();
      lists.reset(new (std::nothrow) ListGuard[static_cast<size_t>(nThreads)]);
      if (!lists) err.store(-1);
    }  // implicit barrier: the lists exist for everyone
    if (lists) {
      const int t = omp_get_thread_num();
      scanBlock(lists[t].l, vol, nx, ny, nz, threshold, t, nThreads, err);
    }
  }
  if (err.load() != 0) return -1;
  int64_t total = 0;
  for (int t = 0; t < nThreads; ++t) total += lists[t].l.n;
  if (total == 0) return 0;
  const int64_t need = static_cast<int64_t>(p->n) + total + 1;
  if (need > INT32_MAX) {
    DeAllocParticles3D(p);
    return -1;
  }
  if (p->nMax < need) {
    p->nMax = static_cast<int32_t>(need);
    if (ReAllocParticles3D(p) != 0) return -1;
  }
  for (int t = 0; t < nThreads; ++t) {
    const ListGuard &g = lists[t];
    if (g.l.n > 0) std::memcpy(p->P + p->n, g.l.P, static_cast<size_t>(g.l.n) * sizeof(Part3D));
    p->n += g.l.n;
  }
  return 0;
}

int VolGauss(const Particles3D *p, float ***vol, int nx, int ny, int nz) {
  if (!p || !vol) return -2;
  if (!sizesOk(nx, ny, nz) || p->n <= 0) return 0;
  const Part3D *P = p->P;
#pragma omp parallel for schedule(static) num_threads(ParTeamNow(p->n, kBlobsPerThread))
  for (int n = 0; n < p->n; ++n) {
    const Part3D &q = P[n];
    renderOne(vol, nx, ny, nz, q.x, q.y, q.z, q.I, q.d);
  }
  return 0;
}

int VolGaussFlagWeight(const Particles3D *p, float ***vol, int nx, int ny, int nz, float weight, float dMin,
                       float dMax) {
  if (!p || !vol || (p->n > 0 && !p->DatiTR)) return -2;
  if (!sizesOk(nx, ny, nz) || p->n <= 0) return 0;
  const Part3D *P = p->P;
  const Dati_TR *D = p->DatiTR;
  const float absMin = std::fabs(dMin);
#pragma omp parallel for schedule(static) num_threads(ParTeamNow(p->n, kBlobsPerThread))
  for (int n = 0; n < p->n; ++n) {
    float I = P[n].I;
    if (isNop(D[n].flagPop)) {
      if (weight == 0.0f) continue;
      I *= weight;
    }
    float d = std::min(P[n].d, dMax);
    if (d < absMin) d = dMin > 0.0f ? dMin : 0.0f;
    renderOne(vol, nx, ny, nz, D[n].x, D[n].y, D[n].z, I, d);
  }
  return 0;
}

namespace {

// True, with the refusal written to the console and the trial log, when a
// zero-filled volume of ny x nx x nz floats (with its row tables) needs more
// than the physical memory.
bool volumeBeyondMemory(const char *path, int ny, int nx, int nz) {
  const double have = static_cast<double>(PhysMemBytes());
  const double rows = static_cast<double>(ny) * nx;
  const double need = rows * nz * sizeof(float) + (rows + ny) * sizeof(float *);
  if (have <= 0 || need <= have) return false;
  char txt[2 * MAX_CHAR];
  snprintf(txt, sizeof txt,
           "The volume of the particle file %s, %d x %d x %d voxels, needs %g MB, more than the %g MB "
           "of memory of this computer",
           path, ny, nx, nz, need / 1e6, have / 1e6);
  Video_e_LogProveOut(txt);
  return true;
}

}  // namespace

int CreaVolDaFilePart3D(const char *path, float ****vol, int *ny, int *nx, int *nz) {
  ListGuard g;
  int h[3];
  float f[4];
  if (ReadFilePart3D(path, &g.l, &h[0], &h[1], &h[2], &f[0], &f[1], &f[2], &f[3]) != 0) return -1;
  if (h[0] < 1 || h[1] < 1 || h[2] < 1) return -1;
  // Sizes come from the file: a volume no machine can hold is refused before
  // any allocation is tried.
  if (static_cast<int64_t>(h[0]) * h[1] > kMaxVoxels / h[2]) return -602;
  if (*vol) {
    if (*ny != h[0] || *nx != h[1] || *nz != h[2]) return -2;
    QVMemSetZero3D(*vol, h[0], h[1], h[2]);
  } else {
    // Nor one larger than this computer's memory: a file of a few bytes
    // would otherwise have gigabytes zero-filled before the failure.
    if (volumeBeyondMemory(path, h[0], h[1], h[2])) return -602;
    float ***v = static_cast<float ***>(AmallocCore(1, sizeof(float), nullptr, 3, h[0], h[1], h[2]));
    if (!v) return -602;
    *vol = v;
    *ny = h[0];
    *nx = h[1];
    *nz = h[2];
  }
  VolGauss(&g.l, *vol, h[1], h[0], h[2]);
  return 0;
}

int BERTCompTr(int ny, int nx, int nz, const Particles3D *p, float ****vol, int d) {
  if (d < 1 || !p || !vol) return -1;
  const int my = ny / d, mx = nx / d, mz = nz / d;
  if (my < 1 || mx < 1 || mz < 1) return -1;
  *vol = nullptr;
  ListGuard g;
  if (CopiaPart(&g.l, p) != 0) return -302;
  const float inv = static_cast<float>(d);
  for (int n = 0; n < g.l.n; ++n) {
    g.l.P[n].x /= inv;
    g.l.P[n].y /= inv;
    g.l.P[n].z /= inv;
  }
  float ***v = static_cast<float ***>(AmallocCore(1, sizeof(float), nullptr, 3, my, mx, mz));
  if (!v) return -302;
  VolGauss(&g.l, v, mx, my, mz);
  *vol = v;
  return 0;
}
