// Min-max priority queue of (data pointer, float key) entries.
//
// A min-max heap (M. D. Atkinson, J.-R. Sack, N. Santoro, T. Strothotte,
// "Min-max heaps and generalized priority queues", CACM 29(10), 1986): slots
// from 1, children of i at 2i and 2i + 1; slots whose floor(log2 i) is even
// are min levels (key not above anything below them), the others max levels.
// The smallest entry sits in slot 1, the largest in slot 1, 2 or 3; peeks are
// O(1), insertion and removal O(log n). The kd-tree queries collect their
// results here and drop the farthest candidate cheaply.
//
// Storage: one malloc block holding `size` slot pointers followed by `size`
// entries; slot k points at some entry (at first entry k). Swaps exchange
// slot pointers only, so an entry never moves while it is queued, and a
// removed entry stays readable, in the slot just past the end, until the next
// insertion or growth.
//
// Ownership: pqinit creates (or reuses) the record, pqfree releases record
// and block; entries belong to the queue.
//
// Thread safety: none inside a queue; different queues are independent.
#pragma once

#include <cstdint>

struct resItem {
  void *item;     // data pointer (kd-tree queries: the leaf node)
  float dist_sq;  // key: squared distance, or -1 for box queries
};

struct pqueue {
  uint32_t count;  // next free slot; 1 when empty (slot 0 is never used)
  uint32_t size;   // slots allocated
  float factor;    // growth factor (2 unless set); <= 0 grows by -factor
  resItem **d;     // block: size slot pointers, then size entries
};

// A queue with a nonzero size of at least n is emptied and returned. Otherwise
// the record (created here for NULL) gets factor 2 when it was 0 and storage
// of n slots (100 for n = 0), emptied. NULL when memory ran out; a record
// created here is then released, a given one keeps its old storage.
pqueue *pqinit(pqueue *q, uint32_t n);

// Copies *entry into the queue and, on success only, releases entry with
// free() (callers allocate it with malloc). 1 inserted; 0 when q or entry is
// NULL or the queue cannot grow: nothing changed and the entry is still the
// caller's to free.
int pqinsert(pqueue *q, resItem *entry);

// *out = the smallest / largest entry, removed; returns out, or NULL (out
// unchanged) when the queue is empty or NULL. Equal keys leave in no set order.
resItem **pqremove_min(pqueue *q, resItem **out);
resItem **pqremove_max(pqueue *q, resItem **out);
// The same without removing.
resItem **pqpeek_min(pqueue *q, resItem **out);
resItem **pqpeek_max(pqueue *q, resItem **out);

// Releases block and record; *q = NULL. Returns NULL. NULL or *q NULL is fine.
void *pqfree(pqueue **q);

// Resizes the storage: to n slots when n is above the size, else to
// count * factor + 1 (factor > 0) or count - factor, never below count + 1.
// Entries and the slot order are kept. 0, -1 out of memory (queue unchanged),
// -2 NULL queue.
int reallocPq(pqueue *q, uint32_t n);

// Insertion without the caller's malloc'ed entry (the kd-tree's own queries):
// same result as pqinsert of {item, key}.
int pq_push(pqueue *q, void *item, float key);

// floor(log2 v); -1 for 0.
int floorLog2(uint32_t v);
// 1 when slot i lies on a max level, 0 on a min level, -1 for i = 0.
int is_max_level(uint32_t i);
// Slot of the largest entry (1 with a single entry); 0 for an empty queue.
uint32_t get_max_index(const pqueue *q);
