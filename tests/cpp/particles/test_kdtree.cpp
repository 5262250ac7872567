// kd-tree against brute force on random points with duplicates, the split
// rule on a small fixture, failure paths, release and the helpers.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/ParTeam.h"
#include "particles/GestPart.h"
#include "particles/kdtree_cartesian.h"
#include "particles/part_faults.h"

namespace {

// Same single-precision sum as the tree, so distances compare exactly.
float dist2(const float *a, const float *b) {
  float s = 0.0f;
  for (int d = 0; d < 3; ++d) {
    const float t = a[d] - b[d];
    s += t * t;
  }
  return s;
}

struct Cloud {
  std::vector<float> xyz;  // 3 per point
  std::vector<kd_item> items;
  int n() const { return (int)xyz.size() / 3; }
  const float *p(int i) const { return &xyz[3 * i]; }
};

// 2000 points in [0, 10)^3: most random, a tenth exact duplicates of others,
// some on a coarse lattice so that coordinates tie along every axis.
Cloud makeCloud(unsigned seed) {
  Cloud c;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  std::uniform_int_distribution<int> lat(0, 9);
  for (int i = 0; i < 2000; ++i) {
    if (i >= 100 && i % 10 == 0) {
      const int j = (int)(gen() % (unsigned)i);
      for (int d = 0; d < 3; ++d) c.xyz.push_back(c.xyz[3 * j + d]);
    } else if (i % 7 == 0) {
      for (int d = 0; d < 3; ++d) c.xyz.push_back((float)lat(gen));
    } else {
      for (int d = 0; d < 3; ++d) c.xyz.push_back(u(gen));
    }
  }
  c.items.resize(c.n());
  for (int i = 0; i < c.n(); ++i) c.items[i] = {&c.xyz[3 * i], reinterpret_cast<void *>((intptr_t)i + 1)};
  return c;
}

int idOf(const resItem *e) {
  return (int)reinterpret_cast<intptr_t>(static_cast<kd_node *>(e->item)->data) - 1;
}

std::vector<resItem> drain(pqueue *q) {
  std::vector<resItem> out;
  resItem *e;
  while (pqremove_min(q, &e)) out.push_back(*e);
  return out;
}

void countLeaves(const kd_node *n, std::vector<int> &ids) {
  if (!n) return;
  if (!n->left && !n->right) {
    ids.push_back((int)reinterpret_cast<intptr_t>(n->data) - 1);
    return;
  }
  EXPECT_EQ(n->data, nullptr);
  countLeaves(n->left, ids);
  countLeaves(n->right, ids);
}

// Checks every query kind of a tree over c against brute force.
void checkQueries(kd_node *root, const Cloud &c, unsigned seed) {
  std::vector<int> ids;
  countLeaves(root, ids);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ((int)ids.size(), c.n());
  for (int i = 0; i < c.n(); ++i) ASSERT_EQ(ids[i], i);  // each point in exactly one leaf

  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 11.0f);
  pqueue *q = nullptr;  // one queue reused by every query, as a worker thread does
  for (int t = 0; t < 150; ++t) {
    float qp[3];
    if (t % 3 == 0) {
      const int j = (int)(gen() % (unsigned)c.n());
      std::copy(c.p(j), c.p(j) + 3, qp);  // at a stored (possibly duplicated) point
    } else {
      for (float &v : qp) v = u(gen);
    }
    std::vector<float> d(c.n());
    for (int i = 0; i < c.n(); ++i) d[i] = dist2(c.p(i), qp);
    std::vector<float> sorted = d;
    std::sort(sorted.begin(), sorted.end());

    // Nearest, unbounded and within a radius.
    float best = FLT_MAX;
    kd_node *nn = kd_nearest_Lib(root, qp, &best, 3);
    ASSERT_NE(nn, nullptr);
    ASSERT_EQ(dist2(nn->location, qp), sorted[0]) << "t=" << t;
    ASSERT_EQ(best, sorted[0]);
    const float r2 = 0.6f;
    best = 1.00001f * r2;
    nn = kd_nearest_Lib(root, qp, &best, 3);
    if (sorted[0] < r2) {
      ASSERT_EQ(dist2(nn->location, qp), sorted[0]);
    }

    // k nearest, k = 1..5, unbounded and within radius r2.
    for (int k = 1; k <= 5; ++k) {
      for (float rad : {FLT_MAX, r2}) {
        float r = rad;
        q = kd_qnearest(root, qp, &r, k, 3, q);
        ASSERT_NE(q, nullptr);
        const std::vector<resItem> got = drain(q);
        std::vector<float> want;
        for (float v : sorted)
          if (v < rad && (int)want.size() < k) want.push_back(v);
        ASSERT_EQ(got.size(), want.size()) << "k=" << k << " t=" << t;
        std::set<int> distinct;
        for (size_t m = 0; m < got.size(); ++m) {
          ASSERT_EQ(got[m].dist_sq, want[m]);
          ASSERT_EQ(got[m].dist_sq, d[idOf(&got[m])]);  // key is that leaf's distance
          distinct.insert(idOf(&got[m]));
        }
        ASSERT_EQ(distinct.size(), got.size());
      }
    }

    // Radius: exactly the points strictly inside.
    q = kd_range(root, qp, r2, 3, 0, q);
    ASSERT_NE(q, nullptr);
    std::multiset<int> gotR, wantR;
    for (const resItem &e : drain(q)) {
      gotR.insert(idOf(&e));
      ASSERT_EQ(e.dist_sq, d[idOf(&e)]);
    }
    for (int i = 0; i < c.n(); ++i)
      if (d[i] < r2) wantR.insert(i);
    ASSERT_EQ(gotR, wantR) << "t=" << t;

    // Box around the query, limits included (a limit through a stored point
    // on the lattice queries).
    const float h = 0.5f + 0.1f * (float)(t % 5);
    const float mn[3] = {qp[0] - h, qp[1] - h, std::floor(qp[2])};
    const float mx[3] = {qp[0] + h, qp[1] + 2 * h, std::floor(qp[2]) + 1.0f};
    q = kd_ortRangeSearch(root, mn, mx, 3, q);
    ASSERT_NE(q, nullptr);
    std::multiset<int> gotB, wantB;
    for (const resItem &e : drain(q)) {
      gotB.insert(idOf(&e));
      ASSERT_EQ(e.dist_sq, -1.0f);
    }
    for (int i = 0; i < c.n(); ++i) {
      bool in = true;
      for (int a = 0; a < 3; ++a) in = in && c.p(i)[a] >= mn[a] && c.p(i)[a] <= mx[a];
      if (in) wantB.insert(i);
    }
    ASSERT_EQ(gotB, wantB) << "t=" << t;
  }
  pqfree(&q);
}

struct KdCase {
  int budget;
  bool narrowCell;  // build cell smaller than the points' extent
};
void PrintTo(const KdCase &c, std::ostream *os) {
  *os << "budget " << c.budget << (c.narrowCell ? " narrow cell" : " wide cell");
}

class KdTreeBrute : public ::testing::TestWithParam<KdCase> {};

}  // namespace

TEST_P(KdTreeBrute, QueriesEqualBruteForce) {
  const KdCase kc = GetParam();
  Cloud c = makeCloud(11);
  const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
  const float nlo[3] = {3, 3, 3}, nhi[3] = {6, 6, 6};
  kd_node *root = kd_buildTree(c.items.data(), c.n(), nullptr, nullptr, kc.narrowCell ? nlo : lo,
                               kc.narrowCell ? nhi : hi, 3, kc.budget);
  ASSERT_NE(root, nullptr);
  checkQueries(root, c, 23 + kc.budget);
  kd_destroyTree(root, nullptr, 1);
}

INSTANTIATE_TEST_SUITE_P(Budgets, KdTreeBrute,
                         ::testing::Values(KdCase{1, false}, KdCase{2, false}, KdCase{8, false},
                                           KdCase{8, true}, KdCase{1, true}),
                         [](const ::testing::TestParamInfo<KdCase> &i) {
                           return "b" + std::to_string(i.param.budget) + (i.param.narrowCell ? "_narrowCell" : "");
                         });

// Injected failures: a failed sort falls back to the quick sort and a thread
// that does not start has its subtree built by its parent; both give a tree
// that answers like brute force. A failed node block gives NULL and leaks
// nothing (LSan in the sanitizer build).
TEST(KdTree, InjectedFailuresFallBackOrReturnNull) {
  const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
  struct Inject {
    int kind, at;
  };
  for (Inject in : {Inject{PartFault_SortScratch, 1}, Inject{PartFault_SortScratch, 3},
                    Inject{PartFault_Thread, 1}, Inject{PartFault_Thread, 4}, Inject{PartFault_Thread, 9}}) {
    Cloud c = makeCloud(31);
    PartFailAfter_ForTest(in.kind, in.at);
    kd_node *root = kd_buildTree(c.items.data(), c.n(), nullptr, nullptr, lo, hi, 3, 8);
    PartFailAfter_ForTest(in.kind, 0);
    ASSERT_NE(root, nullptr) << "kind " << in.kind << " at " << in.at;
    checkQueries(root, c, 5);
    kd_destroyTree(root, nullptr, 8);
  }
  Cloud c = makeCloud(32);
  PartFailAfter_ForTest(PartFault_KdAlloc, 1);
  EXPECT_EQ(kd_buildTree(c.items.data(), c.n(), nullptr, nullptr, lo, hi, 3, 8), nullptr);
  PartFailAfter_ForTest(PartFault_KdAlloc, 0);
}

// Five points on a line along x: the root splits at the third (sorted index
// 2), its right subtree holds three points including that one; a query at a
// stored point is at distance 0 and its two nearest are itself and the next.
TEST(KdTree, FiveCollinearPointsSplitAtTheThird) {
  float pts[5][3] = {{4, 0, 0}, {0, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2.5f, 0, 0}};
  kd_item items[5];
  for (int i = 0; i < 5; ++i) items[i] = {pts[i], reinterpret_cast<void *>((intptr_t)i + 1)};
  const float lo[3] = {0, 0, 0}, hi[3] = {4, 0, 0};
  kd_node *root = kd_buildTree(items, 5, nullptr, nullptr, lo, hi, 3, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->axis, 0);
  EXPECT_EQ(root->location[0], 2.5f);
  std::vector<int> l, r;
  countLeaves(root->left, l);
  countLeaves(root->right, r);
  EXPECT_EQ(l.size(), 2u);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(std::find(r.begin(), r.end(), 4), r.end());  // the median point itself
  EXPECT_EQ(root->left->max[0], 2.5f);
  EXPECT_EQ(root->right->min[0], 2.5f);
  EXPECT_EQ(root->left->axis, 1);

  float best = FLT_MAX;
  const float at[3] = {3, 0, 0};
  kd_node *nn = kd_nearest_Lib(root, at, &best, 3);
  ASSERT_NE(nn, nullptr);
  EXPECT_EQ(best, 0.0f);
  EXPECT_EQ(nn->data, reinterpret_cast<void *>(3));
  float r2 = FLT_MAX;
  pqueue *q = kd_qnearest(root, at, &r2, 2, 3, nullptr);
  ASSERT_NE(q, nullptr);
  std::vector<resItem> got = drain(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(idOf(&got[0]), 2);
  EXPECT_EQ(got[0].dist_sq, 0.0f);
  EXPECT_EQ(idOf(&got[1]), 4);  // 2.5 is nearer than 4
  EXPECT_EQ(got[1].dist_sq, 0.25f);
  pqfree(&q);
  kd_destroyTree(root, nullptr, 1);
}

TEST(KdTree, RefusesEmptyAndMalformedInput) {
  float p[3] = {1, 2, 3};
  kd_item it{p, nullptr};
  kd_item bad{nullptr, nullptr};
  const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  EXPECT_EQ(kd_buildTree(&it, 0, nullptr, nullptr, lo, hi, 3, 1), nullptr);
  EXPECT_EQ(kd_buildTree(&it, 1, nullptr, nullptr, lo, hi, 0, 1), nullptr);
  EXPECT_EQ(kd_buildTree(&bad, 1, nullptr, nullptr, lo, hi, 3, 1), nullptr);
  EXPECT_EQ(kd_buildTree(nullptr, 1, nullptr, nullptr, lo, hi, 3, 1), nullptr);
  float r2 = 1.0f;
  EXPECT_EQ(kd_qnearest(nullptr, p, &r2, 0, 3, nullptr), nullptr);  // k < 1
  // An empty tree answers with an empty queue.
  pqueue *q = kd_qnearest(nullptr, p, &r2, 2, 3, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->count, 1u);
  pqfree(&q);
  float best = 1.0f;
  EXPECT_EQ(kd_nearest_Lib(nullptr, p, &best, 3), nullptr);
  EXPECT_EQ(kd_dist_sq(p, p, 0), 0.0f);
  EXPECT_EQ(kd_dist_sq(p, lo, -1), 0.0f);
}

// NaN coordinates neither crash the build nor match any query.
TEST(KdTree, NaNPointsAreKeptButNeverMatch) {
  std::vector<float> xyz;
  for (int i = 0; i < 200; ++i)
    for (int d = 0; d < 3; ++d) xyz.push_back(i % 9 == 0 && d == i % 3 ? NAN : (float)((i * 7 + d * 3) % 20));
  std::vector<kd_item> items(200);
  for (int i = 0; i < 200; ++i) items[i] = {&xyz[3 * i], reinterpret_cast<void *>((intptr_t)i + 1)};
  const float lo[3] = {0, 0, 0}, hi[3] = {20, 20, 20};
  for (int budget : {1, 4}) {
    std::vector<kd_item> its = items;
    kd_node *root = kd_buildTree(its.data(), 200, nullptr, nullptr, lo, hi, 3, budget);
    ASSERT_NE(root, nullptr);
    std::vector<int> ids;
    countLeaves(root, ids);
    EXPECT_EQ(ids.size(), 200u);
    const float qp[3] = {5, 5, 5};
    pqueue *q = kd_range(root, qp, 1e9f, 3, 0, nullptr);
    ASSERT_NE(q, nullptr);
    for (const resItem &e : drain(q)) {
      const float *p = &xyz[3 * idOf(&e)];
      EXPECT_FALSE(std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]));
    }
    pqfree(&q);
    kd_destroyTree(root, nullptr, 1);
  }
}

namespace {
std::atomic<int> gFreedNull{0}, gFreedData{0};
void countFree(void *p) {
  if (p) {
    gFreedData++;
    delete static_cast<int *>(p);
  } else {
    gFreedNull++;
  }
}
void *copyInt(void *p) { return new int(*static_cast<int *>(p)); }
}  // namespace

// Leaves hold the copy function's results; both release forms hand every
// node's data to the free function once (NULL for the n - 1 inner nodes).
TEST(KdTree, CopyAndReleaseEveryNodeOnce) {
  Cloud c = makeCloud(3);
  std::vector<int> payload(c.n());
  for (int i = 0; i < c.n(); ++i) {
    payload[i] = i;
    c.items[i].data = &payload[i];
  }
  const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
  for (int variant = 0; variant < 2; ++variant) {
    std::vector<kd_item> its = c.items;
    kd_node *root = kd_buildTree(its.data(), c.n(), copyInt, countFree, lo, hi, 3, 4);
    ASSERT_NE(root, nullptr);
    float best = FLT_MAX;
    kd_node *nn = kd_nearest_Lib(root, c.p(77), &best, 3);
    ASSERT_NE(nn->data, nullptr);
    EXPECT_NE(nn->data, (void *)&payload[77]);  // a copy, not the caller's object
    EXPECT_EQ(best, 0.0f);
    gFreedNull = 0;
    gFreedData = 0;
    if (variant == 0) kd_destroyTree(root, countFree, 4);
    else kd_destroyTreeLinux(root, countFree, 4);
    EXPECT_EQ(gFreedData.load(), c.n());
    EXPECT_EQ(gFreedNull.load(), c.n() - 1);
  }
}

TEST(KdTree, PrintHelpersShowAtMostTwoCoordinates) {
  float p1[1] = {1.5f}, p2[1] = {-2.0f};
  kd_item it[2] = {{p1, nullptr}, {p2, nullptr}};
  const float lo[1] = {-3}, hi[1] = {3};
  kd_node *root = kd_buildTree(it, 2, nullptr, nullptr, lo, hi, 1, 1);
  ASSERT_NE(root, nullptr);
  testing::internal::CaptureStdout();
  kd_printTree(root);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-2.000000\n1.500000\n");
  testing::internal::CaptureStdout();
  kd_printNode(root);
  const std::string s = testing::internal::GetCapturedStdout();
  EXPECT_NE(s.find(" at (1.500000)\nSplit axis: 0\nCorners: (-3.000000)\t(3.000000)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Data: "), std::string::npos);
  kd_destroyTree(root, nullptr, 1);
  testing::internal::CaptureStderr();
  kd_printNode(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Node is empty.\n");

  float q[2][3] = {{1, 2, 3}, {4, 5, 6}};
  kd_item it3[2] = {{q[0], nullptr}, {q[1], nullptr}};
  const float lo3[3] = {0, 0, 0}, hi3[3] = {9, 9, 9};
  root = kd_buildTree(it3, 2, nullptr, nullptr, lo3, hi3, 3, 1);
  testing::internal::CaptureStdout();
  kd_printTree(root);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.000000\t2.000000\n4.000000\t5.000000\n");
  kd_destroyTree(root, nullptr, 1);
}

TEST(KdTree, ItemListsGrowAndKeepTheirItems) {
  kd_item *list = nullptr;
  ASSERT_EQ(kdAllocList(&list, 3, 3), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].data, nullptr);
    const float c[3] = {(float)i, 2.0f * i, 3.0f * i};
    kdInsert3(list, i, c, &list[i]);
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 64, 0u);
  void *d1 = list[1].data;
  ASSERT_EQ(kdReAllocList(&list, 3, 3), 6);
  EXPECT_EQ(list[1].data, d1);
  EXPECT_EQ(list[2].location[1], 4.0f);
  EXPECT_EQ(list[5].data, nullptr);
  EXPECT_EQ(list[5].location[2], 0.0f);
  EXPECT_EQ(kdDeAllocList(list, 6), 0);
  EXPECT_EQ(kdAllocList(&list, -1, 3), -1);
  EXPECT_EQ(list, nullptr);
}

TEST(KdTree, BuildTreeFileOverARangeOfPositions) {
  PosPart3D pos;
  InitPosPart3D(&pos);
  pos.nMax = 10;
  ASSERT_EQ(ReAllocPosPart3D(&pos), 0);
  pos.n = 10;
  for (int i = 0; i < 10; ++i) {
    pos.P[i][0] = (float)i;
    pos.P[i][1] = (float)(i * i % 7);
    pos.P[i][2] = -(float)i;
  }
  kd_node *root = reinterpret_cast<kd_node *>(0x1);
  struct Bad {
    int s, e;
  };
  for (Bad b : {Bad{-1, 5}, Bad{0, 11}, Bad{4, 4}, Bad{6, 3}}) {
    EXPECT_EQ(BuildTree_File(&root, &pos, b.s, b.e), -3);
    EXPECT_EQ(root, nullptr);
  }
  ASSERT_EQ(BuildTree_File(&root, &pos, 2, 9), 0);
  float best = FLT_MAX;
  kd_node *nn = kd_nearest_Lib(root, pos.P[5], &best, 3);
  EXPECT_EQ(nn->data, (void *)pos.P[5]);
  best = FLT_MAX;
  nn = kd_nearest_Lib(root, pos.P[0], &best, 3);
  // From (0, 0, 0): P[1] = (1, 1, -1) is outside the range; of the rest
  // P[3] = (3, 2, -3) at 22 beats P[2] = (2, 4, -2) at 24.
  EXPECT_EQ(nn->data, (void *)pos.P[3]);
  EXPECT_EQ(best, 22.0f);
  kd_destroyTree(root, nullptr, 1);
  DeAllocPosPart3D(&pos);
}

TEST(KdTree, BudgetOneBuildsOnTheCallingThread) {
  Cloud c = makeCloud(41);
  const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
  PartFailAfter_ForTest(PartFault_Thread, 1);
  kd_node *root = kd_buildTree(c.items.data(), c.n(), nullptr, nullptr, lo, hi, 3, 1);
  EXPECT_TRUE(PartShouldFail(PartFault_Thread));  // no start was attempted
  PartFailAfter_ForTest(PartFault_Thread, 0);
  ASSERT_NE(root, nullptr);
  kd_destroyTree(root, nullptr, 1);
}

namespace {

// Two trees node for node: the same shape, split axes, locations, cells and
// data at every node.
void expectSameTree(const kd_node *a, const kd_node *b, int dims, const std::string &path = "root") {
  ASSERT_EQ(a == nullptr, b == nullptr) << path;
  if (!a) return;
  ASSERT_EQ(a->axis, b->axis) << path;
  ASSERT_EQ(a->data, b->data) << path;
  for (int d = 0; d < dims; ++d) {
    ASSERT_EQ(a->location[d], b->location[d]) << path << " coordinate " << d;
    ASSERT_EQ(a->min[d], b->min[d]) << path << " cell min " << d;
    ASSERT_EQ(a->max[d], b->max[d]) << path << " cell max " << d;
  }
  expectSameTree(a->left, b->left, dims, path + "L");
  expectSameTree(a->right, b->right, dims, path + "R");
}

// OpenMP default and free-core estimate of one case, restored at the end.
struct Machine {
  int before = omp_get_max_threads();
  Machine(int threads, int freeCores) {
    omp_set_num_threads(threads);
    ParFreeCoreCapForTest(freeCores);
  }
  ~Machine() {
    ParFreeCoreCapForTest(0);
    omp_set_num_threads(before);
  }
};

}  // namespace

// Points level along an axis (the cloud's lattice points and duplicates) go
// to the same side whatever sorted them: the tree over the same points is the
// same node for node with every budget, and from any starting order of the
// items, so queries answer alike however many threads the machine gave.
TEST(KdTree, SameTreeWhateverTheBudgetAndTheItemOrder) {
  const Cloud c = makeCloud(51);
  const float lo[3] = {0, 0, 0}, hi[3] = {10, 10, 10};
  std::vector<kd_item> its = c.items;
  PartThreadsStarted_ForTest();
  kd_node *ref = kd_buildTree(its.data(), c.n(), nullptr, nullptr, lo, hi, 3, 1);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(PartThreadsStarted_ForTest(), 0);
  std::mt19937 gen(9);
  for (int budget : {1, 2, 3, 8}) {
    for (bool shuffled : {false, true}) {
      its = c.items;
      if (shuffled) std::shuffle(its.begin(), its.end(), gen);
      kd_node *t = kd_buildTree(its.data(), c.n(), nullptr, nullptr, lo, hi, 3, budget);
      ASSERT_NE(t, nullptr);
      if (budget > 1) {
        EXPECT_GT(PartThreadsStarted_ForTest(), 0) << budget;
      }
      SCOPED_TRACE(testing::Message() << "budget " << budget << (shuffled ? ", shuffled" : ""));
      expectSameTree(ref, t, 3);
      kd_destroyTree(t, nullptr, 1);
    }
  }
  kd_destroyTree(ref, nullptr, 1);
}

// The budget of a build by the engine's rule: the caller's thread count as
// the most, a minimum of points per thread (a thousand points never take a
// second thread), the free cores below that; the team hook sees it.
TEST(KdTree, BuildBudgetFollowsTheTeamRule) {
  struct Case {
    int threads, freeCores;
    long n;
    int ceiling, expected;
  };
  const Case cases[] = {
      {1, 64, 1000000, 0, 1},  // one thread asked
      {8, 64, 100, 0, 1},      {8, 64, 1000, 0, 1},  // small builds
      {8, 64, 1000000, 0, 8},  {8, 3, 1000000, 0, 3},  // the free cores
      {8, 64, 1000000, 2, 2},  // the caller's ceiling
      {3, 64, 1000000, 0, 3},
  };
  for (const Case &k : cases) {
    Machine m(k.threads, k.freeCores);
    ParTeamNowLargestForTest();
    EXPECT_EQ(kd_buildBudget(k.n, k.ceiling), k.expected)
        << k.n << " points, " << k.threads << " threads, " << k.freeCores << " free, ceiling " << k.ceiling;
    EXPECT_EQ(ParTeamNowLargestForTest(), k.expected);
  }
}

// BuildTree_File sizes its build by that rule: one thread asked, or a small
// range, starts no thread; a large range with eight threads asked and the
// cores free builds on the team its points warrant, and the tree is the one
// a single thread builds.
TEST(KdTree, BuildTreeFileStartsThreadsOnlyForLargeBuilds) {
  const int n = 80000;
  PosPart3D pos;
  InitPosPart3D(&pos);
  pos.nMax = n;
  ASSERT_EQ(ReAllocPosPart3D(&pos), 0);
  pos.n = n;
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> lat(0, 99);  // coarse: many ties on every axis
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) pos.P[i][d] = 0.5f * (float)lat(gen);
  struct Case {
    int threads, end, team;
    bool starts;
  };
  kd_node *ref = nullptr;
  {
    Machine m(1, 64);
    ASSERT_EQ(BuildTree_File(&ref, &pos, 0, n), 0);
  }
  for (Case k : {Case{1, n, 1, false}, Case{8, 100, 1, false}, Case{8, 1000, 1, false}, Case{8, n, 2, true}}) {
    Machine m(k.threads, 64);
    ParTeamNowLargestForTest();
    PartThreadsStarted_ForTest();
    kd_node *root = nullptr;
    ASSERT_EQ(BuildTree_File(&root, &pos, 0, k.end), 0);
    EXPECT_EQ(ParTeamNowLargestForTest(), k.team) << k.end << " positions on " << k.threads;
    if (k.starts) {
      EXPECT_GT(PartThreadsStarted_ForTest(), 0);
    } else {
      EXPECT_EQ(PartThreadsStarted_ForTest(), 0) << k.end << " positions on " << k.threads;
    }
    if (k.end == n) expectSameTree(ref, root, 3);
    kd_destroyTree(root, nullptr, 1);
  }
  kd_destroyTree(ref, nullptr, 1);
  DeAllocPosPart3D(&pos);
}
