// Team sizes of the engine's parallel regions and the engine's own barrier.
//
// Why: the engine runs many short parallel phases per image pair. On a busy
// machine a thread of a big team is often descheduled, and every other
// thread then waits for it at the next synchronisation; the runtime's own
// waiting spins for milliseconds before it sleeps and burns the cores the
// working threads need. So a phase asks for a team no larger than its work
// warrants (ParTeamSize), the run caps its teams to the cores other processes
// leave free (ParFreeCoreCap, measured from the machine's CPU counters between
// passes), and the phases of one region meet at ParBarrier, which spins for a
// few tens of microseconds and then sleeps in the kernel.
//
// Results never depend on the team: every caller divides its work so that
// the value of each output does not depend on which thread makes it.
//
// Thread safety: ParTeamSize reads only the calling thread's OpenMP settings;
// ParFreeCoreCap keeps one process-wide sample of the counters under a mutex;
// a ParBarrier serves the one team of the region that owns it.
#pragma once

#include <atomic>
#include <cstddef>

// Work per thread below which a phase does not take another thread: pixels
// of a per-pixel image phase, window pixels of a correlation pass, vectors
// of a grid phase.
constexpr long kParPixelsPerThread = 32768;
constexpr long kParWindowPixelsPerThread = 65536;
constexpr long kParVectorsPerThread = 1024;

// Threads for `work` units when each thread should have at least
// `minPerThread` units: between 1 and omp_get_max_threads() of the calling
// thread (1 inside an active parallel region when nesting is off).
int ParTeamSize(long work, long minPerThread);

// Test hook: every minimum divided by `divisor` (1 restores them), so that
// small test cases run on full teams.
void ParTeamSizeScaleForTest(long divisor);

// Team of a parallel region that runs outside a PIV run (calibration,
// stereo, pre-processing, particles): the rule of
// ParTeamSize with `ceiling` as the most (the caller's thread count; 0 or less:
// the calling thread's OpenMP default), lowered to ParFreeCoreCap, which a PIV
// run applies once per pass instead. 1 where no team can start (inside an
// active region with nesting off), without touching the counters.
int ParTeamNow(long work, long minPerThread, int ceiling = 0);

// Team of a job's loop over its images, one image per thread: at most
// `images` and `ceiling` (0 or less: the calling thread's OpenMP default); 1
// where no team can start. Not lowered to ParFreeCoreCap: an image is a long
// task taken by whichever thread is free, so a thread another process
// deschedules only takes fewer images and nobody waits for it before the end.
int ParTeamJob(long images, int ceiling = 0);

// Test hook: the largest team ParTeamNow or ParTeamJob returned since the
// last call (which starts the count again), so that a test knows its team
// really was that size.
int ParTeamNowLargestForTest();

// Outside a PIV run, a call into the kernels (which size their teams with
// ParTeamSize) runs inside this scope: it lowers the calling thread's OpenMP
// default to ParFreeCoreCap of that default, as a PIV run does before every
// pass, and restores the default at its end. Changes nothing where no team
// can start.
class ParFreeCoreScope {
 public:
  ParFreeCoreScope();
  ~ParFreeCoreScope();
  ParFreeCoreScope(const ParFreeCoreScope &) = delete;
  ParFreeCoreScope &operator=(const ParFreeCoreScope &) = delete;

 private:
  int before_;
  bool lowered_;
};

// Largest team worth running now: the cores not busy with other processes
// over the recent past (at least 1, at most `requested`). The counters are
// read at most every few tens of milliseconds; between two readings the last
// estimate is returned. Where the counters cannot be read, `requested`.
int ParFreeCoreCap(int requested);

// Test hook: the cap applied instead of the measured one (0 restores the
// measurement).
void ParFreeCoreCapForTest(int cap);

// The estimate behind ParFreeCoreCap, from one interval of the machine's
// counters: `busyShare` of the machine's time was not idle, `othersShare` of
// it went to other processes, and this process ran on `ownCores` processors'
// worth of time. Returns the cores of `cores` (the processors this process
// may use) worth taking, at least 1. While some time is idle, what others
// used is what they want, and a core they use only in part still serves us.
// On a saturated machine their use no longer shows their demand (every
// runnable thread gets a slice, so beside our one thread eight busy loops
// show as seven cores): we keep the cores we were given, no more.
int ParFreeCores(double busyShare, double othersShare, double ownCores, int cores);

// Large working blocks whose pages are first written by a parallel phase ask
// the kernel for huge pages over the block's 2 MiB-aligned interior: the first
// write of every 4 KiB page is a fault, serialised on the process's memory
// map, and at 4096 x 4096 those faults took a third of a run's set-up and
// kept it from scaling. Only a hint: where the kernel does not support or
// allow it nothing changes. Blocks under a few huge pages are left alone.
// Call it before the block is first written.
void ParAdviseLargePages(void *block, size_t bytes);

// Barrier of one parallel region: wait() returns in every thread once all
// threads of the team called it. Spins for a bounded time, then sleeps on a
// futex. Reusable: consecutive waits form consecutive phases. Every thread of
// the team must call join() once before its first wait() (it records the
// team size seen inside the region, which may be smaller than asked for).
class ParBarrier {
 public:
  ParBarrier() = default;
  ParBarrier(const ParBarrier &) = delete;
  ParBarrier &operator=(const ParBarrier &) = delete;
  void join(int teamSize) { size_.store(teamSize, std::memory_order_relaxed); }
  void wait();

 private:
  std::atomic<int> size_{1};
  std::atomic<int> arrived_{0};
  std::atomic<int> phase_{0};
};

// A job's loop over images runs one image per thread: while it runs, the
// process-wide limit of active parallel levels is 1 (the engine's regions
// inside an image run on that image's thread), and the previous limit is put
// back at the end.
class UnLivello {
 public:
  UnLivello();
  ~UnLivello();
  UnLivello(const UnLivello &) = delete;
  UnLivello &operator=(const UnLivello &) = delete;

 private:
  int vecchio_;
};
