// Static kd-tree over points in `dims` dimensions, built on POSIX threads,
// with nearest, k-nearest, radius and box queries.
//
// Build (kd_buildTree): the split axis of a node at depth d is d mod dims;
// its items are ordered along it and the node takes the location of item
// n/2 (integer division) as split value; items 0 .. n/2-1 go left with the
// cell maximum cut at the split value, items n/2 .. n-1 (the median included)
// right with the cell minimum cut there. Nodes reached with a budget of 2 or
// more order their items with pmergesort (a failed sort falls back to qsortR)
// and build their left subtree on a new thread, the right one on the calling
// thread, each with half the budget; below 2 the median is selected in place
// and both subtrees are built in turn. Points level along the axis are
// ordered by their data pointer, then by their coordinate pointer, so the
// median selection and every sort give the same item sets: the tree is the
// same, node for node, whatever the budget. A thread that cannot start has
// its subtree built by the calling thread. The root cell is the given
// cell widened to every point (a cell that misses points would let the
// queries prune them away). The item array is permuted; the coordinates are
// copied, so items and their coordinate arrays may be released afterwards.
// Coordinates that are NaN sort after every number; such points never match
// a query.
//
// Ownership: the root owns one block holding every node and its coordinates;
// release it with kd_destroyTree or kd_destroyTreeLinux only (which also hand
// every node's data pointer, NULL for inner nodes, to the free function).
//
// Queries are read-only: any number of threads may query one tree at once,
// each with its own queue. A queue passed in is reused (emptied) when large
// enough; on failure a queue created by the query is released and NULL
// returned, a queue passed in stays the caller's. Queue entries hold the leaf
// node in `item` and the squared distance (-1 for box queries) as key.
// Distances are single-precision sums of squares (kd_dist_sq).
#pragma once

#include "particles/kdtree_common.h"
#include "particles/pqueue.h"

struct PosPart3D;

typedef void *(*kd_copyFn)(void *data);
typedef void (*kd_freeFn)(void *data);

// Root, or NULL when n < 1, dims < 1, items or the cell are NULL, an item has
// no coordinates, or memory is short ("kd_allocNode (node): " via perror).
// copy (optional) is applied to each leaf's data; free is accepted for the
// callers' symmetry and not needed (nothing fails once leaves get their data).
kd_node *kd_buildTree(kd_item *items, int n, kd_copyFn copy, kd_freeFn free, const float *cellMin,
                      const float *cellMax, int dims, int threads);
// Thread budget of a build over n points by the engine's team rule: at most
// `ceiling` threads (0 or less: the calling thread's OpenMP default), one per
// several thousand points, lowered to the cores other processes leave free;
// 1 (the calling thread alone, no thread started) for small builds and inside
// an active parallel region. Noted by the team hook of foundation/ParTeam.h.
int kd_buildBudget(long n, int ceiling = 0);
// Hands each node's data (NULL for inner nodes) to free (when given), then
// releases the tree. threads is ignored. NULL root: nothing.
void kd_destroyTree(kd_node *root, kd_freeFn free, int threads);
// The same with the two subtrees walked on two threads while the budget is
// at least 2.
void kd_destroyTreeLinux(kd_node *root, kd_freeFn free, int threads);

// Nearest leaf to pos among those that can beat *bestSq (in: the search
// radius squared; out: the smallest squared distance met); the caller checks
// the leaf's distance against its radius. NULL for an empty tree.
kd_node *kd_nearest_Lib(kd_node *root, const float *pos, float *bestSq, int dims);
// At most k leaves strictly nearer than sqrt(*radiusSq); *radiusSq shrinks to
// the farthest kept key once more than k were met. NULL on failure or k < 1.
pqueue *kd_qnearest(kd_node *root, const float *pos, float *radiusSq, int k, int dims, pqueue *q);
// Every leaf strictly nearer than sqrt(radiusSq); flag ignored.
pqueue *kd_range(kd_node *root, const float *pos, float radiusSq, int dims, int flag, pqueue *q);
// Every leaf inside [min, max] (limits included), key -1.
pqueue *kd_ortRangeSearch(kd_node *root, const float *min, const float *max, int dims, pqueue *q);

// A tree (dims 3, budget kd_buildBudget(end - start)) over positions start .. end-1,
// the position's address as data, the cell its bounding box. 0; -1 no
// memory; -2 build failed; -3 NULL arguments, start < 0, end beyond the list
// or an empty range. *root is NULL unless 0 is returned.
int BuildTree_File(kd_node **root, PosPart3D *positions, int start, int end);
