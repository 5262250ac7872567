// Team sizes, the free-core cap and the engine's barrier.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <vector>

#include "foundation/ParTeam.h"

namespace {

TEST(ParTeam, SizeFollowsTheWorkWithinTheThreadCount) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  struct Case { long work, per; int expected; };
  const Case cases[] = {
      {0, 100, 1},    {99, 100, 1},  {100, 100, 1}, {250, 100, 2},
      {600, 100, 6},  {10000, 100, 6}, {5, 0, 6},    {-5, 100, 1},
  };
  for (const Case &c : cases) EXPECT_EQ(ParTeamSize(c.work, c.per), c.expected) << c.work << "/" << c.per;
  ParTeamSizeScaleForTest(100);
  EXPECT_EQ(ParTeamSize(3, 100), 3);
  ParTeamSizeScaleForTest(1);
  omp_set_num_threads(1);
  EXPECT_EQ(ParTeamSize(1000000, 1), 1);
  omp_set_num_threads(saved);
}

TEST(ParTeam, FreeCoreCapStaysWithinTheRequest) {
  for (int requested : {1, 2, 3, 8, 64}) {
    const int cap = ParFreeCoreCap(requested);
    EXPECT_GE(cap, 1) << requested;
    EXPECT_LE(cap, requested) << requested;
  }
  ParFreeCoreCapForTest(3);
  EXPECT_EQ(ParFreeCoreCap(8), 3);
  EXPECT_EQ(ParFreeCoreCap(2), 2);
  EXPECT_EQ(ParFreeCoreCap(1), 1);
  ParFreeCoreCapForTest(0);
}

// A team rule asked from inside a region of two threads without nesting
// answers 1, whatever is asked (checked when the region really had two).
template <class Rule>
void ExpectOneInsideARegion(Rule rule) {
  const int levels = omp_get_max_active_levels();
  omp_set_max_active_levels(1);
  int inside = 0, team = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    {
      team = omp_get_num_threads();
      inside = rule();
    }
  }
  omp_set_max_active_levels(levels);
  if (team == 2) {
    EXPECT_EQ(inside, 1);
  }
}

// Outside a run: the work rule, the caller's count (or the default) as the
// most, the free cores below that, 1 where no team can start.
TEST(ParTeam, TeamNowTakesWorkCeilingAndFreeCores) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  ParFreeCoreCapForTest(4);
  struct Case { long work, per; int ceiling, expected; };
  const Case cases[] = {
      {10000, 100, 0, 4},  // default 6, four cores free
      {10000, 100, 3, 3},  // the caller's count below the free cores
      {10000, 100, 16, 4}, // a count above the cores
      {250, 100, 0, 2},    // the work
      {99, 100, 8, 1},     {10000, 100, 1, 1}, {5, 0, 0, 4}, {-5, 100, 0, 1},
  };
  for (const Case &c : cases) {
    ParTeamNowLargestForTest();
    EXPECT_EQ(ParTeamNow(c.work, c.per, c.ceiling), c.expected) << c.work << "/" << c.per << " at most " << c.ceiling;
    EXPECT_EQ(ParTeamNowLargestForTest(), c.expected);
  }
  ParFreeCoreCapForTest(64);
  EXPECT_EQ(ParTeamNow(10000, 100), 6);
  // Inside a region without nesting: 1, whatever is asked.
  ExpectOneInsideARegion([] { return ParTeamNow(10000, 1, 8); });
  ParFreeCoreCapForTest(0);
  omp_set_num_threads(saved);
}

// A job's loop over images: one image per thread, the caller's count (or the
// default) as the most, whatever the free cores; 1 where no team can start.
// The team hook sees it.
TEST(ParTeam, JobLoopTakesImagesAndCeilingNotTheFreeCores) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  ParFreeCoreCapForTest(1);
  struct Case { long images; int ceiling, expected; };
  const Case cases[] = {
      {100, 0, 6}, {4, 0, 4}, {100, 3, 3}, {100, 16, 16}, {1, 0, 1}, {0, 8, 1}, {-3, 0, 1}, {100, 1, 1},
  };
  for (const Case &c : cases) {
    ParTeamNowLargestForTest();
    EXPECT_EQ(ParTeamJob(c.images, c.ceiling), c.expected) << c.images << " images, at most " << c.ceiling;
    EXPECT_EQ(ParTeamNowLargestForTest(), c.expected);
  }
  ExpectOneInsideARegion([] { return ParTeamJob(100, 8); });
  ParFreeCoreCapForTest(0);
  omp_set_num_threads(saved);
}

// The scope lowers the calling thread's default to the free cores and puts it
// back; with enough cores it leaves it alone.
TEST(ParTeam, FreeCoreScopeLowersAndRestoresTheDefault) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(6);
  ParFreeCoreCapForTest(2);
  {
    ParFreeCoreScope scope;
    EXPECT_EQ(omp_get_max_threads(), 2);
    EXPECT_EQ(ParTeamSize(1000000, 1), 2);
  }
  EXPECT_EQ(omp_get_max_threads(), 6);
  ParFreeCoreCapForTest(64);
  {
    ParFreeCoreScope scope;
    EXPECT_EQ(omp_get_max_threads(), 6);
  }
  EXPECT_EQ(omp_get_max_threads(), 6);
  ParFreeCoreCapForTest(0);
  omp_set_num_threads(saved);
}

// Free cores from one interval of counters. With idle time left, what others
// used is what they want; on a saturated machine every runnable thread gets a
// slice, so eight busy loops beside our one or two threads show as only 85 %
// of the machine, and only the cores we were given are worth taking (`own`,
// in processors' worth of time).
TEST(ParTeam, FreeCoresSeeThroughASaturatedMachine) {
  struct Case {
    double busy, others, own;
    int cores, expected;
  };
  const Case cases[] = {
      {0.10, 0.00, 0.8, 8, 8},    // quiet, one thread of ours
      {0.50, 0.25, 2.0, 8, 6},    // room to spare: use is demand
      {0.60, 0.30, 2.4, 8, 6},    // a core others use only in part still serves
      {0.99, 0.02, 7.8, 8, 8},    // our eight threads fill a quiet machine
      {1.00, 0.85, 1.0, 8, 1},    // eight loops beside our one or two threads
      {1.00, 0.80, 1.6, 8, 2},    // ... that got us two cores
      {1.00, 0.33, 5.4, 8, 5},    // four loops beside our eight: the cores we got
      {0.97, -0.02, 8.2, 8, 8},   // rounding of the counters
      {0.90, 0.99, 0.1, 8, 1},    // never fewer than one
      {0.00, 1.50, 0.0, 8, 1},
      {1.00, 0.50, 3.0, 0, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ParFreeCores(c.busy, c.others, c.own, c.cores), c.expected)
        << c.busy << " " << c.others << " " << c.own << " " << c.cores;
}

// Every thread writes its slot of a phase, meets the others, then checks that
// every slot of that phase was written: a thread let through early sees a
// missing slot. Hundreds of phases with sleeps and spins mixed (odd phases
// make one thread late enough to pass the spin and sleep in the kernel).
TEST(ParTeam, BarrierHoldsEveryThreadUntilAllArrive) {
  for (int team : {1, 2, 3, 8}) {
    const int phases = 300;
    std::vector<std::atomic<int>> mark(static_cast<size_t>(team));
    for (auto &m : mark) m.store(-1);
    std::atomic<int> early{0};
    ParBarrier bar;
#pragma omp parallel num_threads(team)
    {
      const int n = omp_get_num_threads(), t = omp_get_thread_num();
      bar.join(n);
      for (int p = 0; p < phases; ++p) {
        if (p % 7 == 3 && t == p % n) {
          volatile double x = 0;
          for (int k = 0; k < 200000; ++k) x += k;  // well past the spin
        }
        mark[static_cast<size_t>(t)].store(p);
        bar.wait();
        for (int k = 0; k < n; ++k)
          if (mark[static_cast<size_t>(k)].load() < p) early.fetch_add(1);
        bar.wait();  // nobody starts the next phase while others still check
      }
    }
    EXPECT_EQ(early.load(), 0) << team;
  }
}

}  // namespace
