// Min-max heap; see pqueue.h for the contract.
#include "particles/pqueue.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

inline float key(const pqueue *q, uint32_t i) { return q->d[i]->dist_sq; }
inline void swapSlots(pqueue *q, uint32_t a, uint32_t b) {
  resItem *t = q->d[a];
  q->d[a] = q->d[b];
  q->d[b] = t;
}
// The entries start after `size` slot pointers, so this offset depends on the size the block was
// laid out with; reallocPq calls it with both the old and the new size.
inline resItem *entries(resItem **block, uint32_t size) {
  return reinterpret_cast<resItem *>(reinterpret_cast<char *>(block) + (size_t)size * sizeof(resItem *));
}

void bubble_up_min(pqueue *q, uint32_t i) {
  // i > 3 keeps a grandparent in range: slots 1 to 3 have none, since i / 4 would be 0.
  while (i > 3 && key(q, i / 4) > key(q, i)) {
    swapSlots(q, i, i / 4);
    i /= 4;
  }
}

void bubble_up_max(pqueue *q, uint32_t i) {
  while (i > 3 && key(q, i / 4) < key(q, i)) {
    swapSlots(q, i, i / 4);
    i /= 4;
  }
}

void bubble_up(pqueue *q, uint32_t i) {
  // A max-level slot's parent is on a min level, so an entry smaller than that parent swaps with
  // it and keeps climbing among min-level grandparents.
  if (is_max_level(i) == 1) {
    if (key(q, i / 2) > key(q, i)) {
      swapSlots(q, i, i / 2);
      bubble_up_min(q, i / 2);
    } else {
      bubble_up_max(q, i);
    }
  } else {
    // Slot 1 has no parent, and bubble_up_min stops at once for it.
    if (i > 1 && key(q, i / 2) < key(q, i)) {
      swapSlots(q, i, i / 2);
      bubble_up_max(q, i / 2);
    } else {
      bubble_up_min(q, i);
    }
  }
}

// Smallest (largest when wantMax) among the children and grandchildren of i
// that exist; the earlier slot on ties. 0 when i has no child.
uint32_t pq_get_extreme_child_index(const pqueue *q, uint32_t i, bool wantMax) {
  const uint32_t n = q->count;
  // count is the next free slot, so slot 2i exists only when 2i < count; the 64-bit product keeps
  // a large i from wrapping.
  if ((uint64_t)2 * i >= n) return 0;
  uint32_t best = 2 * i;
  const uint64_t cand[6] = {2ull * i + 1, 4ull * i, 4ull * i + 1, 4ull * i + 2, 4ull * i + 3, 0};
  for (int c = 0; c < 5; ++c) {
    // Candidates rise in slot order, so the first one past the end ends the scan.
    if (cand[c] >= n) break;
    const uint32_t s = (uint32_t)cand[c];
    if (wantMax ? key(q, s) > key(q, best) : key(q, s) < key(q, best)) best = s;
  }
  return best;
}

void trickle_down_dir(pqueue *q, uint32_t i, bool isMax) {
  for (;;) {
    const uint32_t m = pq_get_extreme_child_index(q, i, isMax);
    if (m == 0) return;
    const bool better = isMax ? key(q, m) > key(q, i) : key(q, m) < key(q, i);
    // A child was picked, so no grandchild beat it: at most one swap, and the descent ends.
    if (m < 4 * (uint64_t)i) {  // a child: one swap settles it
      if (better) swapSlots(q, m, i);
      return;
    }
    if (!better) return;
    swapSlots(q, m, i);
    // The entry that came down may belong on the other kind of level.
    if (isMax ? key(q, m) < key(q, m / 2) : key(q, m) > key(q, m / 2)) swapSlots(q, m, m / 2);
    i = m;
  }
}

void trickle_down(pqueue *q, uint32_t i) { trickle_down_dir(q, i, is_max_level(i) == 1); }

// Takes slot i out: its entry moves just past the new end.
resItem *removeAt(pqueue *q, uint32_t i) {
  resItem *e = q->d[i];
  // Example: with count 5 (slots 1 to 4 used), removing slot 1 makes count 4, moves slot 4's entry
  // into slot 1, and parks the removed entry in slot 4 until a later push reuses it.
  q->count--;
  q->d[i] = q->d[q->count];
  q->d[q->count] = e;
  // When i was the last used slot, nothing moved into it, so the heap needs no repair.
  if (i < q->count) trickle_down(q, i);
  return e;
}

}  // namespace

int floorLog2(uint32_t v) {
  if (v == 0) return -1;
  int r = 0;
  while (v >>= 1) ++r;
  return r;
}

int is_max_level(uint32_t i) {
  if (i == 0) return -1;
  // Example: slots 4 to 7 have floor(log2) 2, an even level, so the result is 0 (min level).
  return floorLog2(i) & 1;
}

uint32_t get_max_index(const pqueue *q) {
  if (!q || q->count < 2) return 0;
  // Count 2 means one entry, in slot 1; count 3 means entries in slots 1 and 2, and slot 2 is the
  // only max-level slot in use.
  if (q->count == 2) return 1;
  if (q->count == 3) return 2;
  return key(q, 2) > key(q, 3) ? 2 : 3;
}

int reallocPq(pqueue *q, uint32_t n) {
  if (!q) return -2;
  uint64_t want;
  if (n > q->size) {
    // A larger explicit n wins; pq_push passes the current size, which is not above it, so its
    // growth follows the factor rule.
    want = n;
  } else if (q->factor > 0) {
    const double w = (double)q->count * q->factor + 1.0;
    // Example: count 100 with factor 2 gives 201 slots; the cap keeps the cast from the double in
    // range before the 32-bit check.
    want = w >= 4294967295.0 ? 4294967295ull : (uint64_t)w;
  } else {
    want = (uint64_t)q->count + (uint64_t)(-(double)q->factor);
  }
  // A factor below 1 (or 0) would otherwise shrink the queue under its
  // entries.
  if (want < (uint64_t)q->count + 1) want = (uint64_t)q->count + 1;
  if (want > 0xFFFFFFFFull) return -1;
  const uint32_t oldSize = q->size, newSize = (uint32_t)want;
  const size_t slot = sizeof(resItem *) + sizeof(resItem);
  if (!q->d || oldSize == 0) {
    resItem **blk = static_cast<resItem **>(std::malloc((size_t)newSize * slot));
    if (!blk) return -1;
    resItem *e = entries(blk, newSize);
    for (uint32_t k = 0; k < newSize; ++k) blk[k] = e + k;
    std::free(q->d);
    q->d = blk;
    q->size = newSize;
    // A count of 0 becomes 1, the empty queue's value.
    q->count = q->count ? q->count : 1;
    return 0;
  }
  // Slot pointers become entry indices before the block moves; they are
  // turned back into pointers into whichever block survives.
  resItem *oldE = entries(q->d, oldSize);
  for (uint32_t k = 0; k < oldSize; ++k) q->d[k] = reinterpret_cast<resItem *>((uintptr_t)(q->d[k] - oldE));
  resItem **blk = nullptr;
  // A block that would not grow is left in place, so the queue never shrinks here and the branch
  // below returns 0.
  if (newSize > oldSize) blk = static_cast<resItem **>(std::realloc(q->d, (size_t)newSize * slot));
  if (!blk) {
    for (uint32_t k = 0; k < oldSize; ++k) q->d[k] = oldE + (uintptr_t)q->d[k];
    return newSize > oldSize ? -1 : 0;
  }
  resItem *newE = entries(blk, newSize);
  // The entries lay right behind the old, shorter pointer table.
  std::memmove(newE, entries(blk, oldSize), (size_t)oldSize * sizeof(resItem));
  for (uint32_t k = 0; k < oldSize; ++k) blk[k] = newE + (uintptr_t)blk[k];
  // The existing slots hold a permutation of entries 0 to oldSize - 1, so the new slots take the
  // fresh entries from oldSize upward.
  for (uint32_t k = oldSize; k < newSize; ++k) blk[k] = newE + k;
  q->d = blk;
  q->size = newSize;
  return 0;
}

pqueue *pqinit(pqueue *q, uint32_t n) {
  if (q && q->size != 0 && q->d && q->size >= n) {
    q->count = 1;
    return q;
  }
  const bool created = !q;
  if (created) {
    q = static_cast<pqueue *>(std::calloc(1, sizeof(pqueue)));
    if (!q) return nullptr;
  }
  if (q->factor == 0) q->factor = 2.0f;
  const uint32_t size = n ? n : 100;
  resItem **blk = static_cast<resItem **>(std::malloc((size_t)size * (sizeof(resItem *) + sizeof(resItem))));
  if (!blk) {
    if (created) std::free(q);
    return nullptr;
  }
  resItem *e = entries(blk, size);
  for (uint32_t k = 0; k < size; ++k) blk[k] = e + k;
  std::free(q->d);
  q->d = blk;
  q->size = size;
  q->count = 1;
  return q;
}

int pq_push(pqueue *q, void *item, float k) {
  if (!q || !q->d) return 0;
  // A full queue (count equal to size) grows before the write into slot count.
  if (q->count >= q->size && reallocPq(q, q->size) != 0) return 0;
  const uint32_t i = q->count++;
  // The entry behind slot i may be one removed earlier; writing it here ends that entry's
  // readability.
  q->d[i]->item = item;
  q->d[i]->dist_sq = k;
  bubble_up(q, i);
  return 1;
}

int pqinsert(pqueue *q, resItem *entry) {
  if (!entry) return 0;
  if (!pq_push(q, entry->item, entry->dist_sq)) return 0;
  std::free(entry);
  return 1;
}

resItem **pqremove_min(pqueue *q, resItem **out) {
  if (!q || !out || q->count < 2) return nullptr;
  *out = removeAt(q, 1);
  return out;
}

resItem **pqremove_max(pqueue *q, resItem **out) {
  if (!q || !out || q->count < 2) return nullptr;
  *out = removeAt(q, get_max_index(q));
  return out;
}

resItem **pqpeek_min(pqueue *q, resItem **out) {
  if (!q || !out || q->count < 2) return nullptr;
  *out = q->d[1];
  return out;
}

resItem **pqpeek_max(pqueue *q, resItem **out) {
  if (!q || !out || q->count < 2) return nullptr;
  *out = q->d[get_max_index(q)];
  return out;
}

void *pqfree(pqueue **q) {
  if (!q || !*q) return nullptr;
  std::free((*q)->d);
  std::free(*q);
  *q = nullptr;
  return nullptr;
}
