// kd-tree and merge-sort throughput on 10^6 / 10^7 points.
//
// 1. Builds the kd-tree over N random 3-D points (budget: processors) and
//    answers the 8 nearest neighbours of N random query points from an
//    OpenMP loop (one reused queue per thread). Writes points, queries and
//    the squared neighbour distances (ascending, float32) into the output
//    folder for bench_kdtree.py, which runs scipy's cKDTree on the same data.
// 2. Sorts 10^7 kd items by coordinate 0 with pmergesort (budget 8) and with
//    std::sort on one thread (inlined lambda), same points, checks that both
//    orders have the same keys.
// Prints "kd_build <s>", "kd_query <s>", "pmergesort <s>", "std_sort <s>".
// Usage: bench_kdtree <output folder> [N] [sortN]
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "particles/kdtree_cartesian.h"
#include "particles/pmergesort.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<float> randomPoints(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> p(3 * n);
  for (float &v : p) v = u(gen);
  return p;
}

bool writeFile(const std::string &path, const void *data, size_t bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_kdtree <output folder> [N] [sortN]\n");
    return 2;
  }
  const std::string out = argv[1];
  const size_t N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  const size_t SN = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000000;
  const int procs = omp_get_num_procs();
  const int K = 8;

  std::vector<float> pts = randomPoints(N, 1), qry = randomPoints(N, 2);
  std::vector<kd_item> items(N);
  for (size_t i = 0; i < N; ++i) items[i] = {&pts[3 * i], reinterpret_cast<void *>(i)};
  const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};

  double t0 = now();
  kd_node *root = kd_buildTree(items.data(), (int)N, nullptr, nullptr, lo, hi, 3, procs);
  const double tBuild = now() - t0;
  if (!root) {
    std::fprintf(stderr, "build failed\n");
    return 1;
  }
  std::vector<float> dist(K * N, -1.0f);
  int failures = 0;
  t0 = now();
#pragma omp parallel reduction(+ : failures)
  {
    pqueue *q = nullptr;
#pragma omp for schedule(dynamic, 1024)
    for (long i = 0; i < (long)N; ++i) {
      float r2 = FLT_MAX;
      pqueue *r = kd_qnearest(root, &qry[3 * i], &r2, K, 3, q);
      if (!r) {
        ++failures;
        continue;
      }
      q = r;
      resItem *e;
      int m = 0;
      while (pqremove_min(q, &e)) dist[K * i + m++] = e->dist_sq;
    }
    pqfree(&q);
  }
  const double tQuery = now() - t0;
  kd_destroyTree(root, nullptr, procs);
  std::printf("threads %d\nkd_build %.4f\nkd_query %.4f\nquery_failures %d\n", procs, tBuild, tQuery, failures);

  if (!writeFile(out + "/points.f32", pts.data(), pts.size() * 4) ||
      !writeFile(out + "/queries.f32", qry.data(), qry.size() * 4) ||
      !writeFile(out + "/dist8.f32", dist.data(), dist.size() * 4)) {
    std::fprintf(stderr, "cannot write into %s\n", out.c_str());
    return 1;
  }
  pts.clear();
  pts.shrink_to_fit();
  qry.clear();
  qry.shrink_to_fit();

  // Sorting 10^7 items by one coordinate through the item's pointer.
  std::vector<float> sp = randomPoints(SN, 3);
  std::vector<kd_item> a(SN);
  for (size_t i = 0; i < SN; ++i) a[i] = {&sp[3 * i], nullptr};
  std::vector<kd_item> b = a;
  t0 = now();
  const int ok = pmergesort(a.data(), SN, sizeof(kd_item), _compPoints, 0, 8);
  const double tMerge = now() - t0;
  const int axis = 0;
  t0 = now();
  std::sort(b.begin(), b.end(),
            [axis](const kd_item &x, const kd_item &y) { return x.location[axis] < y.location[axis]; });
  const double tStd = now() - t0;
  size_t mismatch = 0;
  for (size_t i = 0; i < SN; ++i) mismatch += a[i].location[0] != b[i].location[0];
  std::printf("pmergesort %.4f\nstd_sort %.4f\nsort_ok %d\nsort_mismatch %zu\n", tMerge, tStd, ok, mismatch);
  return ok && mismatch == 0 && failures == 0 ? 0 : 1;
}
