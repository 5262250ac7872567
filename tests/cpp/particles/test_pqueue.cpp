// Min-max queue: the worked example, growth, and a long differential run
// against std::multiset with repeated keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>

#include "particles/pqueue.h"

namespace {

resItem *newEntry(intptr_t id, float key) {
  resItem *e = static_cast<resItem *>(std::malloc(sizeof(resItem)));
  e->item = reinterpret_cast<void *>(id);
  e->dist_sq = key;
  return e;
}

}  // namespace

TEST(PQueue, WorkedExampleEmptyQueueAndFirstGrowth) {
  pqueue *q = pqinit(nullptr, 2);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->size, 2u);
  EXPECT_EQ(q->count, 1u);
  EXPECT_FLOAT_EQ(q->factor, 2.0f);

  resItem sentinel{nullptr, 123.0f};
  resItem *out = &sentinel;
  EXPECT_EQ(pqremove_min(q, &out), nullptr);
  EXPECT_EQ(pqremove_max(q, &out), nullptr);
  EXPECT_EQ(pqpeek_min(q, &out), nullptr);
  EXPECT_EQ(out, &sentinel);  // out untouched on an empty queue

  const float keys[] = {5, 1, 9, 3};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(pqinsert(q, newEntry(i, keys[i])), 1);
    if (i == 1) {
      EXPECT_EQ(q->size, 5u);  // one entry fitted; 2 * 2 + 1 slots
    }
  }
  ASSERT_EQ(pqpeek_min(q, &out), &out);
  EXPECT_EQ(out->dist_sq, 1.0f);
  ASSERT_EQ(pqpeek_max(q, &out), &out);
  EXPECT_EQ(out->dist_sq, 9.0f);
  EXPECT_EQ(reinterpret_cast<intptr_t>(out->item), 2);
  ASSERT_EQ(pqremove_max(q, &out), &out);
  EXPECT_EQ(out->dist_sq, 9.0f);  // readable until the next insertion
  ASSERT_EQ(pqpeek_max(q, &out), &out);
  EXPECT_EQ(out->dist_sq, 5.0f);
  EXPECT_EQ(q->count, 4u);

  // Reuse: a queue large enough is only emptied.
  resItem **block = q->d;
  EXPECT_EQ(pqinit(q, 3), q);
  EXPECT_EQ(q->d, block);
  EXPECT_EQ(q->count, 1u);

  // A NULL queue refuses the entry, which stays the caller's.
  resItem *e = newEntry(7, 1.0f);
  EXPECT_EQ(pqinsert(nullptr, e), 0);
  std::free(e);
  EXPECT_EQ(reallocPq(nullptr, 10), -2);

  EXPECT_EQ(pqfree(&q), nullptr);
  EXPECT_EQ(q, nullptr);
}

TEST(PQueue, LevelHelpers) {
  EXPECT_EQ(floorLog2(0), -1);
  EXPECT_EQ(floorLog2(1), 0);
  EXPECT_EQ(floorLog2(7), 2);
  EXPECT_EQ(floorLog2(8), 3);
  EXPECT_EQ(floorLog2(0xFFFFFFFFu), 31);
  EXPECT_EQ(is_max_level(0), -1);
  EXPECT_EQ(is_max_level(1), 0);
  EXPECT_EQ(is_max_level(3), 1);
  EXPECT_EQ(is_max_level(4), 0);
  EXPECT_EQ(is_max_level(15), 1);
  EXPECT_EQ(is_max_level(16), 0);
  EXPECT_EQ(is_max_level(8), 1);
}

// Growth factors: the default, one between 0 and 1 (must not lose entries),
// exactly 1, and a negative one (fixed increments).
class PQueueDiff : public ::testing::TestWithParam<float> {};

TEST_P(PQueueDiff, AgreesWithMultisetOverMixedOperations) {
  pqueue rec{};
  rec.factor = GetParam();
  pqueue *q = pqinit(&rec, 2);
  ASSERT_EQ(q, &rec);
  std::multiset<std::pair<float, intptr_t>> ref;
  std::mt19937 gen(4242);
  std::uniform_int_distribution<int> op(0, 9), k(0, 40);
  intptr_t nextId = 0;
  for (int step = 0; step < 10000; ++step) {
    const int o = op(gen);
    resItem *out = nullptr;
    if (o < 5) {  // insert (keys repeat often)
      const float key = (float)k(gen) * 0.5f;
      resItem *e = newEntry(nextId, key);
      ASSERT_EQ(pqinsert(q, e), 1);
      ref.insert({key, nextId++});
    } else if (o < 9) {
      const bool wantMax = o >= 7;
      resItem **r = wantMax ? pqremove_max(q, &out) : pqremove_min(q, &out);
      if (ref.empty()) {
        ASSERT_EQ(r, nullptr);
        continue;
      }
      ASSERT_EQ(r, &out);
      const float want = wantMax ? ref.rbegin()->first : ref.begin()->first;
      ASSERT_EQ(out->dist_sq, want) << "step " << step;
      // The entry removed must be one that was queued with that key.
      auto it = ref.find({out->dist_sq, reinterpret_cast<intptr_t>(out->item)});
      ASSERT_NE(it, ref.end()) << "step " << step;
      ref.erase(it);
    } else {
      if (ref.empty()) {
        ASSERT_EQ(pqpeek_min(q, &out), nullptr);
        continue;
      }
      ASSERT_EQ(pqpeek_min(q, &out), &out);
      ASSERT_EQ(out->dist_sq, ref.begin()->first);
      ASSERT_EQ(pqpeek_max(q, &out), &out);
      ASSERT_EQ(out->dist_sq, ref.rbegin()->first);
    }
    ASSERT_EQ(q->count, ref.size() + 1);
    ASSERT_LT(q->count, q->size + 1);
  }
  // Drain by alternating ends.
  resItem *out = nullptr;
  for (bool hi = false; !ref.empty(); hi = !hi) {
    ASSERT_NE(hi ? pqremove_max(q, &out) : pqremove_min(q, &out), nullptr);
    ASSERT_EQ(out->dist_sq, hi ? ref.rbegin()->first : ref.begin()->first);
    ref.erase(hi ? std::prev(ref.end()) : ref.begin());
  }
  EXPECT_EQ(pqremove_min(q, &out), nullptr);
  std::free(rec.d);
}

INSTANTIATE_TEST_SUITE_P(GrowthFactors, PQueueDiff, ::testing::Values(2.0f, 0.5f, 1.0f, -3.0f));
