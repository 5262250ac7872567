// Detection of particles in volumes and rendering of particles into them.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/all_deall.h"
#include "particles/GestPart.h"
#include "particles_test_util.h"
#include "support/full_teams.h"
#include "support/test_files.h"

using particles_test::ScratchDir;

namespace {

struct Free {
  void operator()(void *p) const { handmade_aligned_free(p); }
};
using Vol = std::unique_ptr<float **, Free>;

// ny x nx x nz zero volume, indexed [i][j][k].
Vol volume(int ny, int nx, int nz) {
  return Vol(static_cast<float ***>(AmallocCore(1, sizeof(float), nullptr, 3, ny, nx, nz)));
}

struct List {
  Particles3D l;
  List() { InitParticles3D(&l); }
  ~List() { DeAllocParticles3D(&l); }
  void add(const Part3D &p) {
    if (l.n >= l.nMax) {
      l.nMax = 2 * l.nMax + 4;
      ASSERT_EQ(ReAllocParticles3D(&l), 0);
    }
    l.P[l.n++] = p;
  }
};

// Runs f with OpenMP limited to n threads, restoring the default after.
template <class F>
void withThreads(int n, F f) {
  const int old = omp_get_max_threads();
  omp_set_num_threads(n);
  f();
  omp_set_num_threads(old);
}

// ------------------------------------------------------------------ rendering

// The rendered blob against its closed form: I exp(-8 r^2 / d^2) wherever the
// voxel lies in the cube of half-side L around the nearest voxel and the
// value is at least 1e-5, 0 elsewhere.
TEST(VolGauss, MatchesClosedFormBlob) {
  struct Case {
    float x, y, z, I, d;
  } cases[] = {{5, 5, 5, 1, 2}, {4.3f, 5.6f, 4.8f, 1, 2}, {5.2f, 4.9f, 5.5f, 30, 3.3f}};
  for (const Case &c : cases) {
    const int n = 11;
    auto v = volume(n, n, n);
    List L;
    L.add({c.x, c.y, c.z, c.I, c.d});
    ASSERT_EQ(VolGauss(&L.l, v.get(), n, n, n), 0);
    const double t = 8.0 / (double(c.d) * c.d);
    const int Lh = int(std::floor(std::sqrt(11.512925 / t) + 0.5));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
          const double r2 = (i - c.y) * (i - c.y) + (j - c.x) * (j - c.x) + (k - c.z) * (k - c.z);
          double want = c.I * std::exp(-t * r2);
          const bool inBox = std::abs(i - std::floor(c.y + 0.5)) <= Lh && std::abs(j - std::floor(c.x + 0.5)) <= Lh &&
                             std::abs(k - std::floor(c.z + 0.5)) <= Lh;
          if (!inBox || want < 1e-5) want = 0;
          const float got = v.get()[i][j][k];
          // Values right at the cut may fall on either side of it.
          if (std::fabs(want - 1e-5) < 1e-7) continue;
          ASSERT_NEAR(got, want, 1e-6 * c.I + 1e-5 * want) << i << " " << j << " " << k;
        }
  }
}

TEST(VolGauss, UnitBlobValuesAndSkippedParticles) {
  const int n = 9;
  auto v = volume(n, n, n);
  List L;
  L.add({4, 4, 4, 1, 2});             // drawn
  L.add({2, 2, 2, 1, 0.005f});        // too small
  L.add({NAN, 4, 4, 1, 2});           // no position
  L.add({4, INFINITY, 4, 1, 2});
  L.add({4, 4, 4, 1, NAN});           // no diameter
  L.add({4, 4, 4, 1, INFINITY});
  L.add({1e30f, 4, 4, 1, 2});         // far outside: clipped away
  L.add({-50, -50, -50, 1, 2});
  ASSERT_EQ(VolGauss(&L.l, v.get(), n, n, n), 0);
  float ***a = v.get();
  EXPECT_FLOAT_EQ(a[4][4][4], 1.0f);
  const float e2 = std::exp(-2.0f);
  EXPECT_FLOAT_EQ(a[3][4][4], e2);
  EXPECT_FLOAT_EQ(a[4][5][4], e2);
  EXPECT_FLOAT_EQ(a[4][4][3], e2);
  EXPECT_FLOAT_EQ(a[5][5][4], std::exp(-4.0f));
  EXPECT_EQ(a[2][2][2], 0.0f);
  double sum = 0;
  for (int i = 0; i < n * n * n; ++i) sum += a[0][0][i];
  // Sum of exp(-2 r^2) over the 5^3 cube around the centre, cut below 1e-5:
  //   g = np.exp(-2 * np.arange(-2, 3) ** 2); w = np.einsum('i,j,k', g, g, g)
  //   w[w >= 1e-5].sum()  ->  1.7580... (numpy)
  double want = 0;
  for (int di = -2; di <= 2; ++di)
    for (int dj = -2; dj <= 2; ++dj)
      for (int dk = -2; dk <= 2; ++dk) {
        const double w = std::exp(-2.0 * (di * di + dj * dj + dk * dk));
        if (w >= 1e-5) want += w;
      }
  EXPECT_NEAR(sum, want, 1e-5);
}

TEST(VolGauss, BlobClippedAtTheBorder) {
  auto v = volume(6, 7, 8);
  List L;
  L.add({0.2f, 5.9f, 7.4f, 10, 4});  // near j = 0, i = 5 (last) and k = 7 (last)
  ASSERT_EQ(VolGauss(&L.l, v.get(), 7, 6, 8), 0);
  EXPECT_NEAR(v.get()[5][0][7], 10 * std::exp(-0.5 * (0.04 + 0.81 + 0.16)), 1e-4);
}

// Set records: position from the Dati_TR record, weight on plain particles,
// diameter limits. Each case against VolGauss of the equivalent particle.
TEST(VolGaussFlagWeight, WeightsFlagsAndDiameterLimits) {
  struct Case {
    const char *name;
    int flag;
    float d, weight, dMin, dMax;
    float wantI, wantD;  // wantD 0: nothing drawn
  } cases[] = {
      {"plainWeightZero", -1, 3, 0, 0, 10, 0, 0},
      {"plainWeighted", -1, 3, 2.5f, 0, 10, 25, 3},
      {"popOwnIntensity", -10, 3, 0, 0, 10, 10, 3},
      {"newPopOwnIntensity", -9, 3, 2.5f, 0, 10, 10, 3},
      {"limitedToMax", -10, 6, 1, 0, 2.5f, 10, 2.5f},
      {"raisedToMin", -10, 1, 1, 2.0f, 10, 10, 2.0f},
      {"belowNegativeMinSkipped", -10, 1, 1, -2.0f, 10, 0, 0},
      {"aboveNegativeMinKept", -10, 3, 1, -2.0f, 10, 10, 3},
  };
  for (const Case &c : cases) {
    const int n = 13;
    ParticlesTR s;
    Init_ParticlesTR(&s);
    ASSERT_EQ(ReAlloc_ParticlesTRNum(&s, 1), 0);
    s.Part.n = 1;
    s.Part.P[0] = Part3D{1, 1, 1, 10, c.d};  // the particle's own position is not used
    s.Dati.D[0] = Dati_TR{-1, -1, c.flag, -1, -1, 6.3f, 5.8f, 6.1f};
    auto got = volume(n, n, n), want = volume(n, n, n);
    ASSERT_EQ(VolGaussFlagWeight(&s.Part, got.get(), n, n, n, c.weight, c.dMin, c.dMax), 0) << c.name;
    List ref;
    if (c.wantD > 0) ref.add({6.3f, 5.8f, 6.1f, c.wantI, c.wantD});
    ASSERT_EQ(VolGauss(&ref.l, want.get(), n, n, n), 0);
    EXPECT_EQ(std::memcmp(got.get()[0][0], want.get()[0][0], n * n * n * sizeof(float)), 0) << c.name;
    DeAlloc_ParticlesTR(&s);
  }
}

TEST(VolGaussFlagWeight, NullRecordsRefused) {
  auto v = volume(4, 4, 4);
  List L;
  L.add({1, 1, 1, 1, 2});
  EXPECT_EQ(VolGaussFlagWeight(&L.l, v.get(), 4, 4, 4, 1, 0, 10), -2);
  EXPECT_EQ(v.get()[1][1][1], 0.0f);
}

// ------------------------------------------------------------------ detection

// Two equal voxels side by side, in each of the 26 directions, inside the
// volume and on its faces and corners: exactly one particle, at the later
// voxel in scan order, refined towards the earlier one.
TEST(TrovaPart3D, EqualNeighboursGiveOneParticle) {
  const int n = 6;
  const int centres[][3] = {{2, 2, 2}, {0, 0, 0}, {5, 5, 5}, {0, 3, 5}, {5, 0, 2}, {2, 5, 0}};
  int tried = 0;
  for (const auto &c : centres)
    for (int di = -1; di <= 1; ++di)
      for (int dj = -1; dj <= 1; ++dj)
        for (int dk = -1; dk <= 1; ++dk) {
          if (!di && !dj && !dk) continue;
          const int a[3] = {c[0], c[1], c[2]}, b[3] = {c[0] + di, c[1] + dj, c[2] + dk};
          if (b[0] < 0 || b[0] >= n || b[1] < 0 || b[1] >= n || b[2] < 0 || b[2] >= n) continue;
          auto v = volume(n, n, n);
          v.get()[a[0]][a[1]][a[2]] = 50;
          v.get()[b[0]][b[1]][b[2]] = 50;
          List L;
          ASSERT_EQ(TrovaPart3D(&L.l, v.get(), n, n, n, 1.0f), 0);
          ASSERT_EQ(L.l.n, 1) << "centre " << a[0] << a[1] << a[2] << " dir " << di << dj << dk;
          // The later voxel in i, j, k order.
          const bool bLater = std::make_tuple(b[0], b[1], b[2]) > std::make_tuple(a[0], a[1], a[2]);
          const int *w = bLater ? b : a;
          EXPECT_NEAR(L.l.P[0].y, w[0], 0.5f + 1e-6f);
          EXPECT_NEAR(L.l.P[0].x, w[1], 0.5f + 1e-6f);
          EXPECT_NEAR(L.l.P[0].z, w[2], 0.5f + 1e-6f);
          ++tried;
        }
  EXPECT_GT(tried, 26 * 2);
}

// Equal pair along k in the interior: one particle, at the later voxel,
// refined half-way back (the parabola through (v, v, 0)).
TEST(TrovaPart3D, EqualPairAlongKRefinedBetween) {
  auto v = volume(7, 7, 7);
  v.get()[3][3][3] = v.get()[3][3][4] = 80;
  List L;
  ASSERT_EQ(TrovaPart3D(&L.l, v.get(), 7, 7, 7, 1.0f), 0);
  ASSERT_EQ(L.l.n, 1);
  EXPECT_FLOAT_EQ(L.l.P[0].z, 3.5f);
  EXPECT_FLOAT_EQ(L.l.P[0].x, 3.0f);
  EXPECT_FLOAT_EQ(L.l.P[0].y, 3.0f);
}

TEST(TrovaPart3D, SpikesThresholdAndOrder) {
  auto v = volume(7, 8, 9);
  float ***a = v.get();
  a[3][2][4] = 90;  // interior spike
  a[1][6][1] = 40;  // interior spike, earlier in i
  a[5][5][5] = 10;  // exactly at the threshold: not a particle
  a[6][0][8] = 70;  // corner: nothing can be fitted
  List L;
  L.add({-1, -1, -1, -1, -1});  // detection appends
  ASSERT_EQ(TrovaPart3D(&L.l, a, 8, 7, 9, 10.0f), 0);
  ASSERT_EQ(L.l.n, 4);
  EXPECT_EQ(L.l.P[0].x, -1.0f);
  const Part3D want[] = {{6, 1, 1, 40, 2}, {2, 3, 4, 90, 2}, {0, 6, 8, 70, 2}};
  for (int m = 0; m < 3; ++m) {
    const Part3D &p = L.l.P[m + 1];
    EXPECT_FLOAT_EQ(p.x, want[m].x) << m;
    EXPECT_FLOAT_EQ(p.y, want[m].y) << m;
    EXPECT_FLOAT_EQ(p.z, want[m].z) << m;
    EXPECT_FLOAT_EQ(p.I, want[m].I) << m;
    EXPECT_FLOAT_EQ(p.d, want[m].d) << m;
  }
}

// A blob centred on a face voxel: the axis across the face is not fitted
// (offset 0), the two others are, and intensity and diameter come from them.
TEST(TrovaPart3D, BorderBlobFitsInPlaneAxes) {
  auto v = volume(10, 20, 20);
  List in, out;
  in.add({8.3f, 0.0f, 11.6f, 120.0f, 3.0f});
  ASSERT_EQ(VolGauss(&in.l, v.get(), 20, 10, 20), 0);
  ASSERT_EQ(TrovaPart3D(&out.l, v.get(), 20, 10, 20, 1.0f), 0);
  ASSERT_EQ(out.l.n, 1);
  const Part3D &p = out.l.P[0];
  EXPECT_NEAR(p.x, 8.3f, 1e-3f);
  EXPECT_EQ(p.y, 0.0f);
  EXPECT_NEAR(p.z, 11.6f, 1e-3f);
  EXPECT_NEAR(p.I, 120.0f, 0.1f);
  EXPECT_NEAR(p.d, 3.0f, 3e-3f);
}

TEST(TrovaPart3D, SingleVoxelVolumeAndBadArguments) {
  auto v = volume(1, 1, 1);
  v.get()[0][0][0] = 5;
  List L;
  ASSERT_EQ(TrovaPart3D(&L.l, v.get(), 1, 1, 1, 0.0f), 0);
  ASSERT_EQ(L.l.n, 1);
  EXPECT_EQ(L.l.P[0].d, 2.0f);
  EXPECT_EQ(L.l.P[0].I, 5.0f);
  EXPECT_EQ(TrovaPart3D(&L.l, nullptr, 1, 1, 1, 0.0f), -2);
  EXPECT_EQ(TrovaPart3D(&L.l, v.get(), 0, 1, 1, 0.0f), 0);
  EXPECT_EQ(L.l.n, 1);
}

// The rows of a volume split over the team in blocks: 23 rows, with a maximum
// in every row (alternating columns, so that no two are neighbours), leave a
// remainder on 3 and on 8 threads. Every row's maximum is found on full teams
// of 1, 3 and 8, in row order, at its voxel.
TEST(TrovaPart3D, EveryRowScannedWhenTheTeamDoesNotDivideTheRows) {
  const int ny = 23, nx = 7, nz = 5;
  Vol v = volume(ny, nx, nz);
  auto colOf = [](int i) { return 1 + 4 * (i % 2); };
  for (int i = 0; i < ny; ++i) v.get()[i][colOf(i)][2] = 10.0f + i;
  FullTeams teams;
  for (int threads : {1, 3, 8}) {
    List found;
    withThreads(threads, [&] {
      ParTeamNowLargestForTest();
      ASSERT_EQ(TrovaPart3D(&found.l, v.get(), nx, ny, nz, 1.0f), 0);
      ASSERT_EQ(threads, ParTeamNowLargestForTest());
    });
    ASSERT_EQ(found.l.n, ny) << threads << " threads";
    for (int i = 0; i < ny; ++i) {
      const Part3D &p = found.l.P[i];
      EXPECT_NEAR(p.y, i, 1e-4f) << threads << " threads";
      EXPECT_NEAR(p.x, colOf(i), 1e-4f) << "row " << i << " on " << threads;
      EXPECT_NEAR(p.z, 2.0f, 1e-4f) << "row " << i << " on " << threads;
    }
  }
}

// 30 random, well separated particles rendered into 64^3 are all found, each
// within 0.1 voxel, diameter within 2%; the rendering is an exact Gaussian, so
// the three-point log fit recovers it. On full teams of 1, 3 and 8 threads the
// rendered volumes agree to float rounding (blobs of particles of different
// threads add in any order) and the same volume gives the same list, bit for
// bit.
TEST(TrovaPart3D, FindsRenderedParticlesOnAnyThreadCount) {
  const int n = 64, count = 30;
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> pos(4.0f, n - 5.0f), inten(50.0f, 200.0f);
  List truth;
  while (truth.l.n < count) {
    const Part3D p{pos(rng), pos(rng), pos(rng), inten(rng), 3.0f};
    bool far = true;
    for (int m = 0; m < truth.l.n; ++m) {
      const Part3D &q = truth.l.P[m];
      if ((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z) < 100.0f) far = false;
    }
    if (far) truth.add(p);
  }
  FullTeams teams;
  Vol v1 = volume(n, n, n);
  List f1;
  withThreads(1, [&] {
    ASSERT_EQ(VolGauss(&truth.l, v1.get(), n, n, n), 0);
    ASSERT_EQ(TrovaPart3D(&f1.l, v1.get(), n, n, n, 1.0f), 0);
  });
  for (int threads : {3, 8}) {
    Vol vt = volume(n, n, n);
    List ft, gt;
    withThreads(threads, [&] {
      ParTeamNowLargestForTest();
      ASSERT_EQ(VolGauss(&truth.l, vt.get(), n, n, n), 0);
      ASSERT_EQ(threads, ParTeamNowLargestForTest());
      ASSERT_EQ(TrovaPart3D(&ft.l, vt.get(), n, n, n, 1.0f), 0);
      ASSERT_EQ(threads, ParTeamNowLargestForTest());
      ASSERT_EQ(TrovaPart3D(&gt.l, v1.get(), n, n, n, 1.0f), 0);
    });
    for (int m = 0; m < n * n * n; ++m) {
      const float a = v1.get()[0][0][m], b = vt.get()[0][0][m];
      ASSERT_LE(std::fabs(a - b), 1e-6f * std::fabs(a)) << m << " on " << threads;
    }
    ASSERT_EQ(ft.l.n, count);
    ASSERT_EQ(gt.l.n, f1.l.n);
    EXPECT_EQ(std::memcmp(gt.l.P, f1.l.P, f1.l.n * sizeof(Part3D)), 0) << threads;
  }

  ASSERT_EQ(f1.l.n, count);
  for (int m = 0; m < count; ++m) {
    const Part3D &t = truth.l.P[m];
    int best = -1;
    float bestD = 1e30f;
    for (int q = 0; q < f1.l.n; ++q) {
      const Part3D &f = f1.l.P[q];
      const float d2 = (f.x - t.x) * (f.x - t.x) + (f.y - t.y) * (f.y - t.y) + (f.z - t.z) * (f.z - t.z);
      if (d2 < bestD) bestD = d2, best = q;
    }
    EXPECT_LT(std::sqrt(bestD), 0.1f) << m;
    EXPECT_NEAR(f1.l.P[best].d, t.d, 0.02f * t.d) << m;
    EXPECT_NEAR(f1.l.P[best].I, t.I, 0.01f * t.I) << m;
  }
  // Scan order: i (y), then j (x), then k (z).
  for (int q = 1; q < f1.l.n; ++q) {
    const Part3D &a = f1.l.P[q - 1], &b = f1.l.P[q];
    EXPECT_LE(std::lround(a.y), std::lround(b.y));
  }
}

// ------------------------------------------------------------------ from files

TEST(CreaVolDaFilePart3D, BuildsRendersAndChecksSizes) {
  ScratchDir dir;
  List L;
  L.add({5.5f, 4.25f, 8.0f, 60.0f, 2.5f});
  L.add({12.0f, 9.0f, 3.0f, 20.0f, 3.0f});
  const std::string path = dir.file("p.p3d");
  ASSERT_EQ(SaveFilePart3D(path.c_str(), &L.l, 12, 16, 14, 0, 0, 0, 0), 0);

  auto ref = volume(12, 16, 14);
  ASSERT_EQ(VolGauss(&L.l, ref.get(), 16, 12, 14), 0);
  const size_t bytes = 12 * 16 * 14 * sizeof(float);

  float ***made = nullptr;
  int ny = 0, nx = 0, nz = 0;
  ASSERT_EQ(CreaVolDaFilePart3D(path.c_str(), &made, &ny, &nx, &nz), 0);
  Vol owned(made);
  EXPECT_EQ(ny, 12);
  EXPECT_EQ(nx, 16);
  EXPECT_EQ(nz, 14);
  EXPECT_EQ(std::memcmp(made[0][0], ref.get()[0][0], bytes), 0);

  // An existing volume of the file's size is cleared, then rendered.
  auto given = volume(12, 16, 14);
  for (size_t m = 0; m < 12 * 16 * 14; ++m) given.get()[0][0][m] = 7.0f;
  float ***g = given.get();
  ASSERT_EQ(CreaVolDaFilePart3D(path.c_str(), &g, &ny, &nx, &nz), 0);
  EXPECT_EQ(std::memcmp(g[0][0], ref.get()[0][0], bytes), 0);

  // Other sizes: -2, the volume untouched.
  auto other = volume(12, 16, 15);
  other.get()[3][3][3] = 4.0f;
  float ***o = other.get();
  int oy = 12, ox = 16, oz = 15;
  EXPECT_EQ(CreaVolDaFilePart3D(path.c_str(), &o, &oy, &ox, &oz), -2);
  EXPECT_EQ(o, other.get());
  EXPECT_EQ(o[3][3][3], 4.0f);
  EXPECT_EQ(o[5][4][8], 0.0f);
}

TEST(CreaVolDaFilePart3D, UnreadableOrNonsenseSizesRefused) {
  ScratchDir dir;
  List L;
  L.add({1, 1, 1, 1, 2});
  struct {
    int h1, h2, h3, want;
  } cases[] = {{0, 4, 4, -1}, {4, -4, 4, -1}, {4, 4, INT32_MIN, -1}, {1 << 20, 1 << 20, 1 << 20, -602}};
  for (const auto &c : cases) {
    const std::string path = dir.file("p.p3d");
    ASSERT_EQ(SaveFilePart3D(path.c_str(), &L.l, c.h1, c.h2, c.h3, 0, 0, 0, 0), 0);
    float ***v = nullptr;
    int ny = 0, nx = 0, nz = 0;
    EXPECT_EQ(CreaVolDaFilePart3D(path.c_str(), &v, &ny, &nx, &nz), c.want) << c.h1 << " " << c.h2 << " " << c.h3;
    EXPECT_EQ(v, nullptr);
  }
  float ***v = nullptr;
  int ny = 0, nx = 0, nz = 0;
  EXPECT_EQ(CreaVolDaFilePart3D(dir.file("none").c_str(), &v, &ny, &nx, &nz), -1);
}

// A volume the computer cannot hold is refused from the file's header alone,
// before anything is allocated, with a line naming the file and the sizes.
// The physical memory is made small for the first cases, so that only the
// bound can refuse sizes that would be allocated without trouble.
TEST(CreaVolDaFilePart3D, VolumeBeyondPhysicalMemoryRefusedBeforeAllocation) {
  ScratchDir dir;
  const std::string gen = dir.file("g.log"), trial = dir.file("t.log");
  ASSERT_EQ(InitGestErr(gen.c_str(), trial.c_str(), ""), 0);
  List L;
  L.add({3, 3, 3, 10, 2});
  const int64_t realMem = static_cast<int64_t>(PhysMemBytes());
  ASSERT_GT(realMem, 0);
  // Twice the memory of this computer in 1024 x 1024 planes (below the
  // absolute voxel bound on any machine of less than 128 GiB).
  const int64_t planes = 2 * realMem / (1024 * 1024 * 4) + 1;
  struct {
    uint64_t mem;  // 0: this computer's
    int h1, h2, h3;
    bool built;
  } cases[] = {
      {1 << 20, 64, 64, 128, false},  // 2 MiB of voxels in 1 MiB
      {1 << 20, 16, 16, 16, true},    // 16 KiB
      {1 << 20, 1, 1, 200000, true},  // 800 KB of voxels and its few row tables
      {1 << 20, 256, 1024, 1, false}, // 1 MiB of voxels and 2 MiB of row pointers
      {0, 1024, 1024, static_cast<int>(std::min<int64_t>(planes, INT32_MAX)), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.h1) + " x " + std::to_string(c.h2) + " x " + std::to_string(c.h3));
    if (c.mem == 0 && static_cast<int64_t>(c.h1) * c.h2 * c.h3 > (int64_t(1) << 36)) continue;
    const std::string path = dir.file("p.p3d");
    ASSERT_EQ(SaveFilePart3D(path.c_str(), &L.l, c.h1, c.h2, c.h3, 0, 0, 0, 0), 0);
    PhysMemBytes_ForTest(c.mem);
    float ***v = nullptr;
    int ny = 0, nx = 0, nz = 0;
    const int rc = CreaVolDaFilePart3D(path.c_str(), &v, &ny, &nx, &nz);
    PhysMemBytes_ForTest(0);
    Vol owned(v);
    FlushErr();
    const std::string log = ReadWholeFile(trial);
    const std::string text = "The volume of the particle file " + path + ", " + std::to_string(c.h1) + " x " +
                             std::to_string(c.h2) + " x " + std::to_string(c.h3) + " voxels, needs ";
    if (c.built) {
      EXPECT_EQ(rc, 0);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(ny, c.h1);
      EXPECT_EQ(nz, c.h3);
      EXPECT_EQ(log.find(text), std::string::npos) << log;
    } else {
      EXPECT_EQ(rc, -602);
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(ny, 0);
      EXPECT_NE(log.find(text), std::string::npos) << log;
      EXPECT_NE(log.find("of memory of this computer"), std::string::npos) << log;
    }
  }
  EndGestErr();
}

TEST(BERTCompTr, BinnedVolumeOfScaledParticles) {
  List L;
  L.add({10.0f, 12.0f, 14.0f, 9.0f, 2.0f});
  float ***v = nullptr;
  ASSERT_EQ(BERTCompTr(25, 21, 31, &L.l, &v, 2), 0);
  Vol owned(v);
  // Sizes 12 x 10 x 15: the binned particle sits at (x, y, z) = (5, 6, 7).
  auto ref = volume(12, 10, 15);
  List S;
  S.add({5.0f, 6.0f, 7.0f, 9.0f, 2.0f});
  ASSERT_EQ(VolGauss(&S.l, ref.get(), 10, 12, 15), 0);
  EXPECT_EQ(std::memcmp(v[0][0], ref.get()[0][0], 12 * 10 * 15 * sizeof(float)), 0);
  EXPECT_FLOAT_EQ(v[6][5][7], 9.0f);
  EXPECT_EQ(L.l.P[0].x, 10.0f);  // the caller's list is not touched

  for (int d : {0, -3}) {
    float ***w = nullptr;
    EXPECT_EQ(BERTCompTr(25, 21, 31, &L.l, &w, d), -1) << d;
    EXPECT_EQ(w, nullptr);
  }
}

}  // namespace
