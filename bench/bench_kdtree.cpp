// kd-tree and merge-sort times on 10^6 / 10^7 points, each at stated thread
// counts so that bench_kdtree.py compares like with like.
//
// 1. Builds the kd-tree over N random 3-D points on one thread (what
//    cKDTree does) and, for information, with every processor; answers the
//    8 nearest neighbours of N random query points from an OpenMP loop (one
//    reused queue per thread) on one thread and on every processor. Writes
//    points, queries and the squared neighbour distances (ascending, float32)
//    into the output folder for bench_kdtree.py, which runs scipy's cKDTree
//    on the same data.
// 2. Sorts 10^7 kd items by coordinate 0 with pmergesort on one thread and on
//    every processor, and with std::sort on one thread; both sorts compare
//    through the same plain function (_compPoints, a call into the library),
//    and the orders must have the same keys.
// Every measurement is repeated `rounds` times on fresh data copies; each
// prints one line "<name> <s> <s> ...": kd_build_1, kd_build_all,
// kd_query_1, kd_query_all, pmergesort_1, pmergesort_all, std_sort.
// Usage: bench_kdtree <output folder> [N] [sortN] [rounds]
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

void printTimes(const char *name, const std::vector<double> &t) {
  std::printf("%s", name);
  for (double v : t) std::printf(" %.4f", v);
  std::printf("\n");
}

// The 8 nearest neighbours of every query on `threads` threads; squared
// distances into dist. Returns the number of failed queries.
int queryAll(kd_node *root, const std::vector<float> &qry, std::vector<float> &dist, int K,
             int threads) {
  const long N = (long)(qry.size() / 3);
  int failures = 0;
#pragma omp parallel num_threads(threads) reduction(+ : failures)
  {
    pqueue *q = nullptr;
#pragma omp for schedule(dynamic, 1024)
    for (long i = 0; i < N; ++i) {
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
  return failures;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_kdtree <output folder> [N] [sortN] [rounds]\n");
    return 2;
  }
  const std::string out = argv[1];
  const size_t N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000000;
  const size_t SN = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const int procs = omp_get_num_procs();
  const int K = 8;
  std::printf("threads %d\n", procs);

  std::vector<float> pts = randomPoints(N, 1), qry = randomPoints(N, 2);
  const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  std::vector<float> dist(K * N, -1.0f), dist1(K * N, -1.0f);
  std::vector<double> build1, buildAll, query1, queryAllT;
  int failures = 0;
  bool sameAnswers = true;
  for (int r = 0; r < rounds; ++r) {
    kd_node *roots[2] = {nullptr, nullptr};
    for (int which = 0; which < 2; ++which) {
      std::vector<kd_item> items(N);
      for (size_t i = 0; i < N; ++i) items[i] = {&pts[3 * i], reinterpret_cast<void *>(i)};
      const double t0 = now();
      roots[which] = kd_buildTree(items.data(), (int)N, nullptr, nullptr, lo, hi, 3,
                                  which == 0 ? 1 : procs);
      (which == 0 ? build1 : buildAll).push_back(now() - t0);
      if (!roots[which]) {
        std::fprintf(stderr, "build failed\n");
        return 1;
      }
    }
    double t0 = now();
    failures += queryAll(roots[0], qry, dist1, K, 1);
    query1.push_back(now() - t0);
    t0 = now();
    failures += queryAll(roots[1], qry, dist, K, procs);
    queryAllT.push_back(now() - t0);
    sameAnswers = sameAnswers && dist == dist1;
    kd_destroyTree(roots[0], nullptr, 1);
    kd_destroyTree(roots[1], nullptr, 1);
  }
  printTimes("kd_build_1", build1);
  printTimes("kd_build_all", buildAll);
  printTimes("kd_query_1", query1);
  printTimes("kd_query_all", queryAllT);
  std::printf("query_failures %d\nquery_threads_agree %d\n", failures, sameAnswers ? 1 : 0);

  if (!writeFile(out + "/points.f32", pts.data(), pts.size() * 4) ||
      !writeFile(out + "/queries.f32", qry.data(), qry.size() * 4) ||
      !writeFile(out + "/dist8.f32", dist.data(), dist.size() * 4)) {
    std::fprintf(stderr, "cannot write into %s\n", out.c_str());
    return 1;
  }
  pts = std::vector<float>();
  qry = std::vector<float>();
  dist = std::vector<float>();
  dist1 = std::vector<float>();

  // Sorting 10^7 items by one coordinate through the item's pointer, every
  // sort through the same comparator function.
  std::vector<float> sp = randomPoints(SN, 3);
  std::vector<kd_item> orig(SN);
  for (size_t i = 0; i < SN; ++i) orig[i] = {&sp[3 * i], nullptr};
  const qsortR_cmp cmp = _compPoints;
  std::vector<double> merge1, mergeAll, stdSort;
  int ok = 1;
  size_t mismatch = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<kd_item> ref = orig;
    double t0 = now();
    std::sort(ref.begin(), ref.end(),
              [cmp](const kd_item &x, const kd_item &y) { return cmp(&x, &y, 0) < 0; });
    stdSort.push_back(now() - t0);
    for (int which = 0; which < 2; ++which) {
      std::vector<kd_item> a = orig;
      t0 = now();
      ok &= pmergesort(a.data(), SN, sizeof(kd_item), cmp, 0, which == 0 ? 1 : procs);
      (which == 0 ? merge1 : mergeAll).push_back(now() - t0);
      for (size_t i = 0; i < SN; ++i) mismatch += a[i].location[0] != ref[i].location[0];
    }
  }
  printTimes("pmergesort_1", merge1);
  printTimes("pmergesort_all", mergeAll);
  printTimes("std_sort", stdSort);
  std::printf("sort_ok %d\nsort_mismatch %zu\n", ok, mismatch);
  return ok && mismatch == 0 && failures == 0 && sameAnswers ? 0 : 1;
}
