// kd-tree helpers, item lists and printing; see kdtree_common.h.
#include "particles/kdtree_common.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/all_deall.h"
#include "particles/pqueue.h"

float kd_dist_sq(const float *a, const float *b, int dims) {
  assert(a && b);
  if (!a || !b) return std::numeric_limits<float>::infinity();
  float s = 0.0f;
  for (int i = 0; i < dims; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

float kd_min(float a, float b) { return a < b ? a : b; }

int kd_isPointInRect(const kd_node *node, const float *min, const float *max, int dims) {
  if (!node) return 0;
  for (int i = 0; i < dims; ++i)
    if (!(node->location[i] >= min[i] && node->location[i] <= max[i])) return 0;
  return 1;
}

int kd_isRectInRect(const kd_node *node, const float *min, const float *max, int dims) {
  if (!node) return 0;
  for (int i = 0; i < dims; ++i)
    if (!(node->min[i] >= min[i] && node->max[i] <= max[i])) return 0;
  return 1;
}

int kd_rectOverlapsRect(const kd_node *node, const float *min, const float *max, int dims) {
  if (!node) return 0;
  for (int i = 0; i < dims; ++i)
    if (!(node->min[i] <= max[i] && node->max[i] >= min[i])) return 0;
  return 1;
}

int kd_insertResTree(const kd_node *node, pqueue *q) {
  if (!node) return 1;
  // && stops at the first failed push, so nothing more is queued after the queue cannot grow.
  if (!node->left && !node->right) return pq_push(q, const_cast<kd_node *>(node), -1.0f);
  return kd_insertResTree(node->left, q) && kd_insertResTree(node->right, q);
}

namespace {
void printPoint(const float *p, int dims) {
  // Only the first two coordinates are printed: a 3-d point at (1, 2, 3) shows as (1.000000,
  // 2.000000).
  if (dims >= 2) std::printf("(%f, %f)", p[0], p[1]);
  else if (dims == 1) std::printf("(%f)", p[0]);
  else std::printf("()");
}
}  // namespace

void kd_printNode(const kd_node *node, void (*printData)(const void *)) {
  if (!node) {
    std::fprintf(stderr, "Node is empty.\n");
    return;
  }
  std::printf("Node %p at ", (const void *)node);
  printPoint(node->location, node->dims);
  std::printf("\nSplit axis: %d\nCorners: ", node->axis);
  printPoint(node->min, node->dims);
  std::printf("\t");
  printPoint(node->max, node->dims);
  std::printf("\nChildren: %p\t%p\n", (const void *)node->left, (const void *)node->right);
  if (printData) printData(node->data);
  else std::printf("Data: %p\n", node->data);
  std::printf("\n");
}

void kd_printTree(const kd_node *root) {
  if (!root) return;
  // Inner nodes print nothing; leaves come out in depth-first order, left before right.
  if (!root->left && !root->right) {
    if (root->dims >= 2) std::printf("%f\t%f\n", root->location[0], root->location[1]);
    else if (root->dims == 1) std::printf("%f\n", root->location[0]);
    return;
  }
  kd_printTree(root->left);
  kd_printTree(root->right);
}

int kdAllocList(kd_item **list, int n, int dims) {
  if (!list) return -1;
  *list = nullptr;
  if (n < 0 || dims < 1) return -1;
  // An empty list still gets a one-item block, so success always leaves a non-NULL *list.
  kd_item *l = static_cast<kd_item *>(handmade_aligned_malloc((size_t)(n ? n : 1) * sizeof(kd_item), 64));
  if (!l) return -1;
  for (int i = 0; i < n; ++i) {
    l[i].data = nullptr;
    l[i].location = static_cast<float *>(std::calloc((size_t)dims, sizeof(float)));
    if (!l[i].location) {
      // Releases the i arrays made so far; *list stays NULL.
      kdDeAllocList(l, i);
      return -1;
    }
  }
  *list = l;
  return 0;
}

int kdReAllocList(kd_item **list, int n, int dims) {
  if (!list || n < 0 || dims < 1) return -1;
  // Doubling: 5 items become 10; an empty list becomes 1.
  const long long grown = n ? 2ll * n : 1;
  // Beyond int range the list is untouched and -2n is returned.
  if (grown > 0x7FFFFFFF) return -2 * n;
  kd_item *l = static_cast<kd_item *>(handmade_aligned_realloc(*list, (size_t)grown * sizeof(kd_item), 64));
  // For n = 0 the result is -1, since -2n would be 0.
  if (!l) return n ? -2 * n : -1;
  *list = l;
  for (long long i = n; i < grown; ++i) {
    l[i].data = nullptr;
    l[i].location = static_cast<float *>(std::calloc((size_t)dims, sizeof(float)));
    if (!l[i].location) {
      // Releases every array, the kept ones included, and the block.
      kdDeAllocList(l, (int)i);
      *list = nullptr;
      return -1;
    }
  }
  return (int)grown;
}

int kdDeAllocList(kd_item *list, int n) {
  if (!list) return 0;
  // Only the first n coordinate arrays are freed, so n must not exceed the items that have arrays.
  for (int i = 0; i < n; ++i) std::free(list[i].location);
  handmade_aligned_free(list);
  return 0;
}

void kdInsert(kd_item *list, int i, const float *coords, void *data, int dims) {
  // Item i must already own dims floats; the coordinates are copied, not referenced.
  std::memcpy(list[i].location, coords, (size_t)dims * sizeof(float));
  list[i].data = data;
}

void kdInsert3(kd_item *list, int i, const float *coords, void *data) { kdInsert(list, i, coords, data, 3); }

int _compPoints(const void *a, const void *b, int axis) {
  const float x = static_cast<const kd_item *>(a)->location[axis];
  const float y = static_cast<const kd_item *>(b)->location[axis];
  if (x > y) return 1;
  if (x < y) return -1;
  if (x == y) return 0;
  // At least one NaN: NaN after numbers, NaNs equal.
  const bool nx = std::isnan(x), ny = std::isnan(y);
  // Example: x NaN, y 1 gives 1 - 0 = 1, a after; both NaN give 0.
  return (int)nx - (int)ny;
}
