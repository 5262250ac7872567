// Counters of the injected failures; see part_faults.h.
#include "particles/part_faults.h"

#include <atomic>

namespace {
std::atomic<int> gCountdown[PartFault_Count];
std::atomic<long> gStarted{0};
}

void PartFailAfter_ForTest(int kind, int n) {
  if (kind < 0 || kind >= PartFault_Count) return;
  // A negative n is stored as 0, which switches the kind off.
  gCountdown[kind].store(n > 0 ? n : 0);
}

bool PartShouldFail(int kind) {
  if (kind < 0 || kind >= PartFault_Count) return false;
  int c = gCountdown[kind].load(std::memory_order_relaxed);
  while (c > 0) {
    // A failed exchange reloads c and retries; only the call that takes the counter from 1 to 0
    // fails. With n = 3, the third event fails and later ones pass.
    if (gCountdown[kind].compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

int partStartThread(pthread_t *t, void *(*fn)(void *), void *arg) {
  if (PartShouldFail(PartFault_Thread)) return -1;
  const int rc = pthread_create(t, nullptr, fn, arg);
  // Only threads that actually started are counted.
  if (rc == 0) gStarted.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

// Reads and resets the count in one atomic step.
long PartThreadsStarted_ForTest() { return gStarted.exchange(0); }
