// Fault injection and thread start for the particle-tracking sources.
//
// The sort, the kd-tree and the pairing each have failure paths (scratch
// memory, node memory, a thread that does not start, a path list that cannot
// grow) that a healthy machine never takes. Tests switch one of them on with
// PartFailAfter_ForTest(kind, n): the n-th event of that kind from then on
// fails, once (n <= 0 switches the kind off). Not for production use.
//
// partStartThread starts a joinable POSIX thread through the hook; on any
// failure it returns non-zero and no thread exists, so the caller runs the work
// itself and joins only threads that started. Every thread that started is
// counted, so that a test can tell a build or sort that stayed on the calling
// thread from one that only looked as if it did.
//
// Thread safety: the counters are atomic; any thread may call.
#pragma once

#include <pthread.h>

enum PartFaultKind {
  PartFault_SortScratch = 0,  // pmergesort's scratch array
  PartFault_Thread = 1,       // every thread start (sort, kd-tree build, destroy)
  PartFault_KdAlloc = 2,      // kd-tree nodes, their corners, build arguments
  PartFault_PathPush = 3,     // path-list growth in the pairing bookkeeping
  PartFault_Count
};

void PartFailAfter_ForTest(int kind, int n);
// True when the event of this kind about to happen must fail.
bool PartShouldFail(int kind);

// pthread_create through the thread hook; 0 when the thread runs.
int partStartThread(pthread_t *t, void *(*fn)(void *), void *arg);

// Test hook: the threads partStartThread started since the last call (which
// starts the count again).
long PartThreadsStarted_ForTest();
