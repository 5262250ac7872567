// Rendering and detection of particles in a voxel volume, on 1 and on N
// threads: times, speed-up, and whether the detections agree bit for bit.
// Usage: bench_particles [side=256] [particles=100000] [threads=8] [repeats=3] [rounds]
// With rounds (> 0), the busy-machine form instead: the volume rendered once,
// then per round `repeats` detections alternately on one thread and on
// `threads`, and one line per round "round r: one <ms> threads <ms>" with the
// medians (bench/busy_machine.py reads them).
// Tracking form: bench_particles track [particles=100000] [threads=8]
// [repeats=5] [rounds=3]: a kd-tree over the particles (BuildTree_File) and a
// corrector pairing (TrovaCoppieCorrector: its tree and its queries) of a
// cloud moved by a known motion, each timed per round in pairs of one thread
// and `threads` in ABBA order; per round "build round r: one <ms> threads
// <ms>" and "corrector round r: one <ms> threads <ms>" with the medians, then
// whether the pairings on both counts were the same and all true.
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
#include "particles/kdtree_cartesian.h"
#include "particles/tracking.h"
#include "support/tracking_sets.h"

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

// ------------------------------------------------------------------ tracking

// A cloud of `count` particles on a jittered lattice of spacing 4 (at least 3
// apart), moved by the tests' known motion; the predictions miss the moved
// positions by less than 0.3, well inside the pairing radius 1.5.
struct Cloud {
  std::vector<float> now, next, pred;
  std::vector<int> order;  // next[3 k ..] is particle order[k]
  float box[6];
  explicit Cloud(int count) {
    int side = 1;
    while (side * side * side < count) ++side;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> jit(-0.5f, 0.5f), err(-0.17f, 0.17f);
    for (int m = 0; m < count; ++m) {
      const int a = m % side, b = m / side % side, c = m / side / side;
      now.insert(now.end(), {4.0f * a + jit(rng), 4.0f * b + jit(rng), 4.0f * c + jit(rng)});
    }
    order.resize(count);
    for (int k = 0; k < count; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), rng);
    next.resize(3 * static_cast<size_t>(count));
    pred.resize(3 * static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) knownMotion(&now[3 * static_cast<size_t>(order[k])], &next[3 * static_cast<size_t>(k)]);
    for (int q = 0; q < count; ++q) {
      knownMotion(&now[3 * static_cast<size_t>(q)], &pred[3 * static_cast<size_t>(q)]);
      for (int d = 0; d < 3; ++d) pred[3 * static_cast<size_t>(q) + d] += err(rng);
    }
    for (int d = 0; d < 3; ++d) {
      box[d] = -3.0f;
      box[3 + d] = 4.0f * side + 3.0f;
    }
  }
};

// One corrector call on fresh sets; its time, and whether every detection
// joined its own particle's path (links into `links`).
double corrector(const Cloud &c, std::vector<int> &links, bool *allTrue) {
  const int n = static_cast<int>(c.now.size() / 3);
  TrSet P, N, D;
  if (!fillSet(P.get(), c.now) || !fillSet(N.get(), c.pred) || !fillSet(D.get(), c.next, &c.order)) {
    std::fprintf(stderr, "no memory for the sets\n");
    std::exit(1);
  }
  for (int i = 0; i < n; ++i) {
    P.d(i).path = i;
    N.d(i).linkSx = i;
  }
  char msg[1024];
  const double t0 = now();
  if (TrovaCoppieCorrector(N.get(), P.get(), D.get(), msg, c.box, 1, 1.5f) != 0) {
    std::fprintf(stderr, "corrector failed\n");
    std::exit(1);
  }
  const double t = now() - t0;
  links.assign(static_cast<size_t>(N->Part.n), -1);
  *allTrue = N->Part.n == n && N->nCont == n;
  for (int i = 0; i < N->Part.n; ++i) {
    links[i] = N.d(i).linkSx;
    *allTrue = *allTrue && static_cast<int>(N.p(i).I) == N.d(i).linkSx;
  }
  return t;
}

double treeBuild(PosPart3D *pos) {
  kd_node *root = nullptr;
  const double t0 = now();
  if (BuildTree_File(&root, pos, 0, pos->n) != 0) {
    std::fprintf(stderr, "tree build failed\n");
    std::exit(1);
  }
  const double t = now() - t0;
  kd_destroyTree(root, nullptr, 1);
  return t;
}

int trackRounds(int count, int threads, int repeats, int rounds) {
  const Cloud c(count);
  PosPart3D pos;
  InitPosPart3D(&pos);
  pos.nMax = count;
  if (ReAllocPosPart3D(&pos) != 0) return 1;
  pos.n = count;
  for (int i = 0; i < count; ++i)
    for (int d = 0; d < 3; ++d) pos.P[i][d] = c.next[3 * static_cast<size_t>(i) + d];
  std::vector<int> links1, linksN;
  bool true1 = false, trueN = false;
  // Warm-up: pages, the runtime's threads.
  omp_set_num_threads(1);
  treeBuild(&pos);
  corrector(c, links1, &true1);
  omp_set_num_threads(threads);
  treeBuild(&pos);
  corrector(c, linksN, &trueN);
  bool same = links1 == linksN;
  for (int r = 1; r <= rounds; ++r) {
    std::vector<double> b1, bN, c1, cN;
    for (int k = 0; k < repeats; ++k) {
      // ABBA: one, all, all, one, ... so that a change of the outside load
      // weighs on both alike.
      for (int t : (k % 2 == 0 ? std::vector<int>{1, threads} : std::vector<int>{threads, 1})) {
        omp_set_num_threads(t);
        (t == 1 ? b1 : bN).push_back(treeBuild(&pos));
        std::vector<int> &links = t == 1 ? links1 : linksN;
        (t == 1 ? c1 : cN).push_back(corrector(c, links, t == 1 ? &true1 : &trueN));
      }
      same = same && links1 == linksN;
    }
    std::printf("build round %d: one %.3f threads %.3f\n", r, 1e3 * median(b1), 1e3 * median(bN));
    std::printf("corrector round %d: one %.3f threads %.3f\n", r, 1e3 * median(c1), 1e3 * median(cN));
    std::fflush(stdout);
  }
  DeAllocPosPart3D(&pos);
  std::printf("pairings on 1 and %d threads: %s; every particle on its own path: %s\n", threads,
              same ? "same" : "DIFFERENT", true1 && trueN ? "yes" : "NO");
  return same && true1 && trueN ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "track") == 0) {
    const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
    if (count < 2 || count > 50000000 || threads < 1 || repeats < 1 || rounds < 1) {
      std::fprintf(stderr, "usage: bench_particles track [particles 2..5e7] [threads>=1] [repeats>=1] [rounds>=1]\n");
      return 2;
    }
    return trackRounds(count, threads, repeats, rounds);
  }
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
