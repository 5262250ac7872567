// kd-tree records, geometric helpers, item lists and debugging output.
//
// Item: a point's coordinates (dims floats, not owned by the tree) and the
// caller's data pointer; 16 bytes. Item lists made by kdAllocList /
// kdReAllocList are 64-byte aligned blocks whose items own one coordinate
// array each (malloc); kdDeAllocList releases both. Lists built by the
// caller in other ways (items pointing into the caller's own coordinates)
// are fine for kd_buildTree, which copies what it keeps.
//
// Node: a copy of its location, the minimum and maximum corners of its cell
// (copies, dims floats each), its split axis, the number of dimensions, the
// data pointer (leaves only) and its children. Every point ends in exactly
// one leaf; an inner node holds its median point's location as split value.
// All nodes of one tree, and their coordinates, live in one block owned by
// the root (see kdtree_cartesian.h for creation and release).
//
// Thread safety: the helpers are re-entrant; a list is used by one thread.
#pragma once

#include <cstddef>

struct pqueue;

struct kd_item {
  float *location;  // dims coordinates
  void *data;       // caller's data
};

struct kd_node {
  float *location;  // dims floats: the point (leaf) or the split value (inner)
  float *min;       // cell minimum corner, dims floats
  float *max;       // cell maximum corner, dims floats
  int axis;         // split axis (depth mod dims)
  int dims;         // coordinates per point
  void *data;       // leaf: the item's data (or its copy); inner: NULL
  kd_node *left, *right;
};

// Squared Euclidean distance in single precision; 0 for dims <= 0. Callers
// never pass NULL (asserted); a release build answers +infinity for NULL,
// which no radius test accepts.
float kd_dist_sq(const float *a, const float *b, int dims);
float kd_min(float a, float b);

// All limits inclusive. 0 for a NULL node, 1 for dims <= 0.
// Node location inside the box.
int kd_isPointInRect(const kd_node *node, const float *min, const float *max, int dims);
// Node cell entirely inside the box.
int kd_isRectInRect(const kd_node *node, const float *min, const float *max, int dims);
// Node cell and box share at least a point.
int kd_rectOverlapsRect(const kd_node *node, const float *min, const float *max, int dims);

// Adds every leaf below node (itself when a leaf) to q with key -1; 1, or 0
// when the queue could not grow (what was added stays queued).
int kd_insertResTree(const kd_node *node, pqueue *q);

// Debugging output on stdout, min(dims, 2) coordinates per point:
//   "Node %p at (%f, %f)\n", "Split axis: %d\n", "Corners: (%f, %f)\t(%f, %f)\n",
//   "Children: %p\t%p\n", then printData(data) or "Data: %p\n", then "\n".
// A NULL node writes "Node is empty.\n" on stderr.
void kd_printNode(const kd_node *node, void (*printData)(const void *data) = nullptr);
// "%f\t%f\n" per leaf, left to right.
void kd_printTree(const kd_node *root);

// n items (n >= 0) with NULL data and a coordinate array of dims floats each
// (zeroed). 0, or -1 when memory is short or n, dims are negative / dims 0
// (*list NULL, nothing left allocated).
int kdAllocList(kd_item **list, int n, int dims);
// Grows a list of n items to 2n: the first n kept, the new ones get
// coordinate arrays. 2n; -2n when the list block cannot grow (the list as it
// was); -1 when a coordinate array fails (the whole list released, *list
// NULL). An empty list (n = 0) becomes a list of one item (result 1).
int kdReAllocList(kd_item **list, int n, int dims);
// Releases the coordinate arrays of the first n items and the list; 0.
int kdDeAllocList(kd_item *list, int n);
// Copies dims coordinates into item i's own array and sets its data.
void kdInsert(kd_item *list, int i, const float *coords, void *data, int dims);
void kdInsert3(kd_item *list, int i, const float *coords, void *data);

// Comparator of the build: coordinate [axis] of two kd_items; 1 when a's is
// greater, 0 when equal, -1 otherwise, a NaN ordered after every number (and
// equal to another NaN) so that the order stays total.
int _compPoints(const void *a, const void *b, int axis);
