// Rendering and detection of particles in a voxel volume, on 1 and on N
// threads: times, speed-up, and whether the detections agree bit for bit.
// Usage: bench_particles [side=256] [particles=100000] [threads=8] [repeats=3] [rounds]
// With rounds (> 0), the busy-machine form instead: the volume rendered once,
// then per round `repeats` detections alternately on one thread and on
// `threads`, and one line per round "round r: one <ms> threads <ms>" with the
// medians (bench/busy_machine.py reads them).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "foundation/all_deall.h"
#include "particles/GestPart.h"

namespace {

struct Free {
  void operator()(void *p) const { handmade_aligned_free(p); }
};
using Vol = std::unique_ptr<float **, Free>;

struct List {
  Particles3D l;
  List() { InitParticles3D(&l); }
  ~List() { DeAllocParticles3D(&l); }
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
  double render = 1e30, detect = 1e30;  // best of the repeats, seconds
};

// Best-of-repeats times on nThreads; the last rendered volume and detection
// are left in vol and found.
Run timeRun(int nThreads, int repeats, const Particles3D &truth, int n, float ***vol, List &found, float thr) {
  omp_set_num_threads(nThreads);
  Run r;
  const size_t voxels = static_cast<size_t>(n) * n * n;
  for (int rep = 0; rep < repeats; ++rep) {
    std::memset(vol[0][0], 0, voxels * sizeof(float));
    double t0 = now();
    VolGauss(&truth, vol, n, n, n);
    r.render = std::min(r.render, now() - t0);
    found.l.n = 0;
    t0 = now();
    if (TrovaPart3D(&found.l, vol, n, n, n, thr) != 0) {
      std::fprintf(stderr, "detection failed\n");
      std::exit(1);
    }
    r.detect = std::min(r.detect, now() - t0);
  }
  return r;
}

// Fraction of the true particles with a detection within tol voxels.
double matched(const Particles3D &truth, const Particles3D &found, float tol) {
  auto key = [](long i, long j, long k) { return (i * 4099 + j) * 4099 + k; };
  std::unordered_map<long, std::vector<int>> cells;
  for (int q = 0; q < found.n; ++q) {
    const Part3D &f = found.P[q];
    cells[key(std::lround(f.y), std::lround(f.x), std::lround(f.z))].push_back(q);
  }
  int hits = 0;
  for (int m = 0; m < truth.n; ++m) {
    const Part3D &t = truth.P[m];
    bool hit = false;
    const long ci = std::lround(t.y), cj = std::lround(t.x), ck = std::lround(t.z);
    for (long a = ci - 1; a <= ci + 1 && !hit; ++a)
      for (long b = cj - 1; b <= cj + 1 && !hit; ++b)
        for (long c = ck - 1; c <= ck + 1 && !hit; ++c) {
          auto it = cells.find(key(a, b, c));
          if (it == cells.end()) continue;
          for (int q : it->second) {
            const Part3D &f = found.P[q];
            const float d2 = (f.x - t.x) * (f.x - t.x) + (f.y - t.y) * (f.y - t.y) + (f.z - t.z) * (f.z - t.z);
            if (d2 < tol * tol) hit = true;
          }
        }
    hits += hit;
  }
  return truth.n ? double(hits) / truth.n : 1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Alternating one-thread / N-thread detections of one rendered volume.
int busyRounds(const Particles3D &truth, int n, float ***vol, int threads, int repeats, int rounds, float thr) {
  omp_set_num_threads(threads);
  VolGauss(&truth, vol, n, n, n);
  List found;
  auto detect = [&](int t) {
    omp_set_num_threads(t);
    found.l.n = 0;
    const double t0 = now();
    if (TrovaPart3D(&found.l, vol, n, n, n, thr) != 0) {
      std::fprintf(stderr, "detection failed\n");
      std::exit(1);
    }
    return now() - t0;
  };
  detect(1);  // warm-up: pages of the private lists
  detect(threads);
  for (int r = 1; r <= rounds; ++r) {
    std::vector<double> one, many;
    for (int k = 0; k < repeats; ++k) {
      one.push_back(detect(1));
      many.push_back(detect(threads));
    }
    std::printf("round %d: one %.3f threads %.3f\n", r, 1e3 * median(one), 1e3 * median(many));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 256;
  const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 0;
  if (n < 8 || count < 1 || threads < 1 || repeats < 1 || rounds < 0) {
    std::fprintf(stderr,
                 "usage: bench_particles [side>=8] [particles>=1] [threads>=1] [repeats>=1] [rounds>=0]\n");
    return 2;
  }

  List truth;
  truth.l.nMax = count;
  if (ReAllocParticles3D(&truth.l) != 0) return 1;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(2.0f, n - 3.0f), inten(50.0f, 200.0f), diam(2.5f, 3.5f);
  for (int m = 0; m < count; ++m) truth.l.P[m] = Part3D{pos(rng), pos(rng), pos(rng), inten(rng), diam(rng)};
  truth.l.n = count;

  Vol v1(static_cast<float ***>(AmallocCore(1, sizeof(float), nullptr, 3, n, n, n)));
  Vol vN(static_cast<float ***>(AmallocCore(1, sizeof(float), nullptr, 3, n, n, n)));
  if (!v1 || !vN) return 1;
  const float thr = 5.0f;
  if (rounds > 0) return busyRounds(truth.l, n, v1.get(), threads, repeats, rounds, thr);
  List f1, fN, fN1;
  const Run r1 = timeRun(1, repeats, truth.l, n, v1.get(), f1, thr);
  const Run rN = timeRun(threads, repeats, truth.l, n, vN.get(), fN, thr);

  // Detection on the volume rendered by one thread, now on N threads: the
  // list must be the same bit for bit.
  omp_set_num_threads(threads);
  if (TrovaPart3D(&fN1.l, v1.get(), n, n, n, thr) != 0) return 1;
  const bool identical =
      fN1.l.n == f1.l.n && std::memcmp(fN1.l.P, f1.l.P, static_cast<size_t>(f1.l.n) * sizeof(Part3D)) == 0;
  // Rendered volumes differ only by the order of the atomic additions.
  double worst = 0;
  const size_t voxels = static_cast<size_t>(n) * n * n;
  for (size_t m = 0; m < voxels; ++m) {
    const float a = v1.get()[0][0][m], b = vN.get()[0][0][m];
    if (a != 0) worst = std::max(worst, std::fabs(double(a) - b) / std::fabs(a));
  }

  std::printf("volume %d^3, %d particles (d 2.5-3.5), threshold %g, best of %d\n", n, count, thr, repeats);
  std::printf("%-10s %12s %12s %12s\n", "threads", "render s", "detect s", "total s");
  std::printf("%-10d %12.4f %12.4f %12.4f\n", 1, r1.render, r1.detect, r1.render + r1.detect);
  std::printf("%-10d %12.4f %12.4f %12.4f\n", threads, rN.render, rN.detect, rN.render + rN.detect);
  std::printf("speed-up   %12.2f %12.2f %12.2f\n", r1.render / rN.render, r1.detect / rN.detect,
              (r1.render + r1.detect) / (rN.render + rN.detect));
  std::printf("detected %d (1 thread) %d (%d threads); identical on the same volume: %s\n", f1.l.n, fN.l.n, threads,
              identical ? "yes" : "NO");
  std::printf("largest relative difference of the rendered volumes: %.3g\n", worst);
  std::printf("true particles found within 0.5 voxel: %.2f%%\n", 100.0 * matched(truth.l, f1.l, 0.5f));
  return identical ? 0 : 1;
}
