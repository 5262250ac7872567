// kd-tree build, release and queries; see kdtree_cartesian.h.
#include "particles/kdtree_cartesian.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "foundation/ParTeam.h"
#include "particles/GestPart.h"
#include "particles/part_faults.h"
#include "particles/pmergesort.h"
#include "particles/qsort.h"

namespace {

// ------------------------------------------------------------------ build
// The tree of n points has exactly 2n - 1 nodes. They are laid out in one
// block in depth-first order: a node at index i with m points has its left
// subtree (m/2 points, 2(m/2) - 1 nodes) from i + 1 and its right subtree
// from i + 2(m/2). Each builder writes only its own index range, so threads
// need no lock; the coordinates of node i (location, min, max) follow all
// nodes at 3 * dims * i floats.
struct BuildCtx {
  kd_node *nodes;
  float *floats;
  int dims;
  kd_copyFn copy;
};

struct BuildArg {
  const BuildCtx *ctx;
  kd_item *items;
  size_t n;
  size_t idx;
  int depth;
  int budget;
};

inline void attachCoords(const BuildCtx *c, size_t idx) {
  kd_node *nd = &c->nodes[idx];
  float *f = c->floats + idx * 3 * (size_t)c->dims;
  nd->location = f;
  nd->min = f + c->dims;
  nd->max = f + 2 * c->dims;
}

// The build's order: the coordinate along the axis as _compPoints orders it
// (NaN after every number), then, between points level on that axis, the
// caller's data pointer and the item's coordinate pointer. So no two distinct
// items compare equal, and a node's item sets are the same whether they come
// from a full sort, from its threads' ranges or from a median selection: the
// tree does not depend on the thread budget, which follows the machine's load.
inline int itemOrder(const kd_item &a, const kd_item &b, int axis) {
  const float x = a.location[axis], y = b.location[axis];
  if (x > y) return 1;
  if (x < y) return -1;
  if (x != y) {  // a NaN: after every number, equal to another NaN
    const int c = (int)std::isnan(x) - (int)std::isnan(y);
    if (c != 0) return c;
  }
  const uintptr_t da = reinterpret_cast<uintptr_t>(a.data), db = reinterpret_cast<uintptr_t>(b.data);
  if (da != db) return da < db ? -1 : 1;
  const uintptr_t la = reinterpret_cast<uintptr_t>(a.location), lb = reinterpret_cast<uintptr_t>(b.location);
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int compItems(const void *a, const void *b, int axis) {
  return itemOrder(*static_cast<const kd_item *>(a), *static_cast<const kd_item *>(b), axis);
}

struct ItemLess {
  int axis;
  bool operator()(const kd_item &a, const kd_item &b) const { return itemOrder(a, b, axis) < 0; }
};

// A thread of a build per this many points. A threaded node sorts all its
// items where a lone thread only selects their median, so threads pay off
// late: 64 000 points took 15.6 ms on one thread, 12.2 ms on two and 14.5 ms
// on four; 16 000 points 3.1 ms on one or two. And on a loaded machine a
// helper thread that another process deschedules holds its parent for
// milliseconds.
constexpr long kKdPointsPerThread = 32768;

void build(const BuildArg &a);

void *buildThread(void *p) {
  build(*static_cast<const BuildArg *>(p));
  return nullptr;
}

void build(const BuildArg &a) {
  const BuildCtx *c = a.ctx;
  const int dims = c->dims;
  const size_t bytes = (size_t)dims * sizeof(float);
  kd_node *node = &c->nodes[a.idx];
  const int axis = a.depth % dims;
  node->axis = axis;
  node->dims = dims;
  if (a.n == 1) {
    std::memcpy(node->location, a.items[0].location, bytes);
    node->data = c->copy ? c->copy(a.items[0].data) : a.items[0].data;
    node->left = node->right = nullptr;
    return;
  }
  const size_t h = a.n / 2;
  if (a.budget >= 2) {
    if (!pmergesort(a.items, a.n, sizeof(kd_item), compItems, axis, a.budget))
      qsortR(a.items, a.n, sizeof(kd_item), compItems, axis);
  } else {
    std::nth_element(a.items, a.items + h, a.items + a.n, ItemLess{axis});
  }
  std::memcpy(node->location, a.items[h].location, bytes);
  node->data = nullptr;
  const float split = node->location[axis];

  const size_t li = a.idx + 1, ri = a.idx + 2 * h;
  attachCoords(c, li);
  attachCoords(c, ri);
  kd_node *L = &c->nodes[li], *R = &c->nodes[ri];
  std::memcpy(L->min, node->min, bytes);
  std::memcpy(L->max, node->max, bytes);
  L->max[axis] = split;
  std::memcpy(R->min, node->min, bytes);
  std::memcpy(R->max, node->max, bytes);
  R->min[axis] = split;
  node->left = L;
  node->right = R;

  const BuildArg la{c, a.items, h, li, a.depth + 1, a.budget / 2};
  const BuildArg ra{c, a.items + h, a.n - h, ri, a.depth + 1, a.budget / 2};
  if (a.budget < 2) {
    build(la);
    build(ra);
    return;
  }
  pthread_t tid;
  const bool started = partStartThread(&tid, buildThread, const_cast<BuildArg *>(&la)) == 0;
  if (!started) perror("pthread_create");
  build(ra);
  if (started) pthread_join(tid, nullptr);
  else build(la);
}

// ------------------------------------------------------------------ release
void walkFree(kd_node *n, kd_freeFn f) {
  while (n) {
    f(n->data);
    walkFree(n->left, f);
    n = n->right;
  }
}

struct FreeArg {
  kd_node *n;
  kd_freeFn f;
  int budget;
};

void *walkFreeThreaded(void *p) {
  const FreeArg *a = static_cast<const FreeArg *>(p);
  if (!a->n) return nullptr;
  if (a->budget < 2) {
    walkFree(a->n, a->f);
    return nullptr;
  }
  a->f(a->n->data);
  FreeArg l{a->n->left, a->f, a->budget / 2}, r{a->n->right, a->f, a->budget / 2};
  pthread_t tid;
  const bool started = partStartThread(&tid, walkFreeThreaded, &l) == 0;
  if (!started) perror("pthread_create");
  walkFreeThreaded(&r);
  if (started) pthread_join(tid, nullptr);
  else walkFreeThreaded(&l);
  return nullptr;
}

// ------------------------------------------------------------------ queries
inline bool isLeaf(const kd_node *n) { return !n->left && !n->right; }

// Near child, far child and the squared gap from pos to the far cell along
// the split axis.
inline void sides(const kd_node *n, const float *pos, const kd_node *&nearC, const kd_node *&farC, float &gapSq) {
  const int ax = n->axis;
  if (n->location[ax] > pos[ax]) {
    nearC = n->left;
    farC = n->right;
  } else {
    nearC = n->right;
    farC = n->left;
  }
  gapSq = 0.0f;
  if (farC) {
    const float g = kd_min(std::fabs(pos[ax] - farC->min[ax]), std::fabs(pos[ax] - farC->max[ax]));
    gapSq = g * g;
  }
}

const kd_node *nearest(const kd_node *n, const float *pos, float *best, float *dOut, int dims) {
  const kd_node *nearC, *farC;
  float gapSq;
  sides(n, pos, nearC, farC, gapSq);
  const kd_node *cand;
  float a;
  if (nearC) {
    cand = nearest(nearC, pos, best, &a, dims);
  } else {
    cand = n;
    a = kd_dist_sq(n->location, pos, dims);
  }
  *best = kd_min(*best, a);
  if (farC && *best > gapSq) {
    float b;
    const kd_node *r = nearest(farC, pos, best, &b, dims);
    if (b < a) {
      cand = r;
      a = b;
    }
  }
  *dOut = a;
  return cand;
}

struct Search {
  pqueue *q;
  const float *pos;
  float *radius;
  int k;       // 0: radius search (the radius does not shrink)
  int dims;
  bool failed;
};

void radiusSearch(const kd_node *n, Search &s) {
  if (isLeaf(n)) {
    const float d = kd_dist_sq(n->location, s.pos, s.dims);
    if (!(d < *s.radius)) return;
    if (!pq_push(s.q, const_cast<kd_node *>(n), d)) {
      s.failed = true;
      return;
    }
    if (s.k > 0 && s.q->count - 1 > (uint32_t)s.k) {
      resItem *o;
      pqremove_max(s.q, &o);
      *s.radius = pqpeek_max(s.q, &o) ? o->dist_sq : 0.0f;
    }
    return;
  }
  const kd_node *nearC, *farC;
  float gapSq;
  sides(n, s.pos, nearC, farC, gapSq);
  if (nearC) radiusSearch(nearC, s);
  if (!s.failed && farC && *s.radius > gapSq) radiusSearch(farC, s);
}

bool boxSearch(const kd_node *n, const float *mn, const float *mx, int dims, pqueue *q) {
  if (isLeaf(n)) {
    if (kd_isPointInRect(n, mn, mx, dims)) return pq_push(q, const_cast<kd_node *>(n), -1.0f) != 0;
    return true;
  }
  for (const kd_node *ch : {n->left, n->right}) {
    if (!ch) continue;
    if (kd_isRectInRect(ch, mn, mx, dims)) {
      if (!kd_insertResTree(ch, q)) return false;
    } else if (kd_rectOverlapsRect(ch, mn, mx, dims)) {
      if (!boxSearch(ch, mn, mx, dims, q)) return false;
    }
  }
  return true;
}

// A queue for a query: the caller's (reused) or a new one.
pqueue *queueFor(pqueue *given, uint32_t slots) { return pqinit(given, slots); }

pqueue *failQuery(pqueue *q, pqueue *given) {
  if (q && q != given) pqfree(&q);
  return nullptr;
}

}  // namespace

int kd_buildBudget(long n, int ceiling) { return ParTeamNow(n, kKdPointsPerThread, ceiling); }

kd_node *kd_buildTree(kd_item *items, int n, kd_copyFn copy, kd_freeFn freeFn, const float *cellMin,
                      const float *cellMax, int dims, int threads) {
  (void)freeFn;  // nothing can fail once the leaves receive their data
  if (!items || n < 1 || dims < 1 || !cellMin || !cellMax) return nullptr;
  for (int i = 0; i < n; ++i)
    if (!items[i].location) {
      std::fprintf(stderr, "kd_buildTree: item %d has no coordinates\n", i);
      return nullptr;
    }
  const size_t nodes = 2 * (size_t)n - 1;
  const size_t perNode = sizeof(kd_node) + 3 * (size_t)dims * sizeof(float);
  kd_node *pool = nullptr;
  if (nodes <= ((size_t)-1) / perNode && !PartShouldFail(PartFault_KdAlloc))
    pool = static_cast<kd_node *>(std::malloc(nodes * perNode));
  if (!pool) {
    perror("kd_allocNode (node): ");
    return nullptr;
  }
  const BuildCtx ctx{pool, reinterpret_cast<float *>(pool + nodes), dims, copy};
  attachCoords(&ctx, 0);
  // Root cell: the given cell widened to every point.
  for (int d = 0; d < dims; ++d) {
    float lo = cellMin[d], hi = cellMax[d];
    for (int i = 0; i < n; ++i) {
      const float v = items[i].location[d];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    pool->min[d] = lo;
    pool->max[d] = hi;
  }
  build(BuildArg{&ctx, items, (size_t)n, 0, 0, threads});
  return pool;
}

void kd_destroyTree(kd_node *root, kd_freeFn f, int threads) {
  (void)threads;
  if (!root) return;
  if (f) walkFree(root, f);
  std::free(root);
}

void kd_destroyTreeLinux(kd_node *root, kd_freeFn f, int threads) {
  if (!root) return;
  if (f) {
    FreeArg a{root, f, threads};
    walkFreeThreaded(&a);
  }
  std::free(root);
}

kd_node *kd_nearest_Lib(kd_node *root, const float *pos, float *bestSq, int dims) {
  (void)dims;  // the nodes know their dimension
  if (!root || !pos || !bestSq) return nullptr;
  float d;
  return const_cast<kd_node *>(nearest(root, pos, bestSq, &d, root->dims));
}

pqueue *kd_qnearest(kd_node *root, const float *pos, float *radiusSq, int k, int dims, pqueue *q) {
  (void)dims;
  if (k < 1 || !pos || !radiusSq) return nullptr;
  pqueue *r = queueFor(q, (uint32_t)k + 2);  // k + 1 entries, slot 0 unused
  if (!r) return nullptr;
  if (!root) return r;
  Search s{r, pos, radiusSq, k, root->dims, false};
  radiusSearch(root, s);
  return s.failed ? failQuery(r, q) : r;
}

pqueue *kd_range(kd_node *root, const float *pos, float radiusSq, int dims, int flag, pqueue *q) {
  (void)dims;
  (void)flag;
  if (!pos) return nullptr;
  pqueue *r = queueFor(q, 0);
  if (!r) return nullptr;
  if (!root) return r;
  Search s{r, pos, &radiusSq, 0, root->dims, false};
  radiusSearch(root, s);
  return s.failed ? failQuery(r, q) : r;
}

pqueue *kd_ortRangeSearch(kd_node *root, const float *min, const float *max, int dims, pqueue *q) {
  (void)dims;
  if (!min || !max) return nullptr;
  pqueue *r = queueFor(q, 0);
  if (!r) return nullptr;
  if (!root) return r;
  return boxSearch(root, min, max, root->dims, r) ? r : failQuery(r, q);
}

int BuildTree_File(kd_node **root, PosPart3D *pos, int start, int end) {
  if (!root) return -3;
  *root = nullptr;
  if (!pos || start < 0 || end > pos->n || end <= start || !pos->P) return -3;
  const int n = end - start;
  float mn[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  float mx[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  for (int i = start; i < end; ++i)
    for (int d = 0; d < 3; ++d) {
      mn[d] = std::min(mn[d], pos->P[i][d]);
      mx[d] = std::max(mx[d], pos->P[i][d]);
    }
  kd_item *items = nullptr;
  if (kdAllocList(&items, n, 3) != 0) return -1;
  for (int i = 0; i < n; ++i) kdInsert3(items, i, pos->P[start + i], pos->P[start + i]);
  *root = kd_buildTree(items, n, nullptr, nullptr, mn, mx, 3, kd_buildBudget(n));
  kdDeAllocList(items, n);
  return *root ? 0 : -2;
}
