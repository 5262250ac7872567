/*
 * Sizes OpenMP teams from the amount of work, the calling thread's OpenMP settings and an estimate
 * of the cores other processes leave free, and provides a reusable futex barrier. ParTeamNow and
 * ParFreeCoreScope go through ParFreeCoreCap, which keeps one process-wide sample of the
 * /proc/stat counters and of this process's CPU time under a mutex and turns two readings into a
 * core count with ParFreeCores. Every size ParTeamNow and ParTeamJob return passes through
 * noteTeam, which keeps the largest for the test hook. UnLivello and ParFreeCoreScope change
 * OpenMP settings in their constructors and restore them in their destructors.
 */
#include "foundation/ParTeam.h"

#include <linux/futex.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
// Divides every minimum per thread; ParTeamSizeScaleForTest never stores less than 1, so the
// divisions below never divide by zero.
std::atomic<long> gMinDivisor{1};
std::atomic<int> gLargestNow{0};

int noteTeam(int t) {
  int seen = gLargestNow.load(std::memory_order_relaxed);
  // Raises the maximum without a lock: a failed compare_exchange reloads seen, and the loop ends
  // once seen is at least t or the store succeeded.
  while (t > seen && !gLargestNow.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
  }
  return t;
}
}  // namespace

// exchange reads the maximum and resets it to 0 in one step, so a team noted between a read and a
// reset cannot be lost.
int ParTeamNowLargestForTest() { return gLargestNow.exchange(0); }

void ParTeamSizeScaleForTest(long divisor) { gMinDivisor.store(divisor < 1 ? 1 : divisor); }

int ParTeamSize(long work, long minPerThread) {
  const int most = omp_get_max_threads();
  if (most <= 1 || minPerThread <= 0) return most < 1 ? 1 : most;
  const long per = minPerThread / gMinDivisor.load(std::memory_order_relaxed);
  // per is at least 1 even when the divisor exceeds the minimum; e.g. 100000 pixels with 32768 per
  // thread give t = 3, so 3 threads on a default of 8.
  const long t = work / (per < 1 ? 1 : per);
  if (t <= 1) return 1;
  return t < most ? static_cast<int>(t) : most;
}

int ParTeamNow(long work, long minPerThread, int ceiling) {
  // No team can start here; returning before ParFreeCoreCap leaves the counters unread.
  if (omp_get_active_level() >= omp_get_max_active_levels()) return noteTeam(1);
  const int most = ceiling > 0 ? ceiling : omp_get_max_threads();
  if (most <= 1) return noteTeam(1);
  int t = most;
  if (minPerThread > 0) {
    const long per = minPerThread / gMinDivisor.load(std::memory_order_relaxed);
    const long n = work / (per < 1 ? 1 : per);
    if (n <= 1) return noteTeam(1);
    if (n < most) t = static_cast<int>(n);
  }
  return noteTeam(ParFreeCoreCap(t));
}

int ParTeamJob(long images, int ceiling) {
  if (omp_get_active_level() >= omp_get_max_active_levels()) return noteTeam(1);
  const int most = ceiling > 0 ? ceiling : omp_get_max_threads();
  if (most <= 1 || images <= 1) return noteTeam(1);
  return noteTeam(images < most ? static_cast<int>(images) : most);
}

ParFreeCoreScope::ParFreeCoreScope() : before_(omp_get_max_threads()), lowered_(false) {
  if (omp_get_active_level() >= omp_get_max_active_levels() || before_ <= 1) return;
  const int cap = ParFreeCoreCap(before_);
  if (cap < before_) {
    omp_set_num_threads(cap);
    // Recorded so that the destructor restores the default only when this scope changed it.
    lowered_ = true;
  }
}

ParFreeCoreScope::~ParFreeCoreScope() {
  if (lowered_) omp_set_num_threads(before_);
}

namespace {

// Jiffies of the whole machine that were not idle, all of them, the number
// of processors they count and the number of threads runnable right now.
bool machineCounters(unsigned long long *busy, unsigned long long *total, int *cpus,
                     int *running) {
  FILE *f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  char *line = nullptr;
  size_t cap = 0;
  bool ok = false;
  *running = -1;
  *cpus = 0;
  while (getline(&line, &cap, f) > 0) {
    // Lines cpu0, cpu1, ... count processors; the aggregate line has a space after "cpu" and falls
    // to the next branch.
    if (std::strncmp(line, "cpu", 3) == 0 && line[3] >= '0' && line[3] <= '9') {
      ++*cpus;
    } else if (std::strncmp(line, "cpu ", 4) == 0) {
      unsigned long long v[8] = {};
      const int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                                &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]);
      // At least user, nice, system and idle must be read; total sums every field read, up to
      // eight.
      if (n >= 4) {
        *total = 0;
        for (int k = 0; k < n; ++k) *total += v[k];
        *busy = *total - v[3] - (n > 4 ? v[4] : 0);  // minus idle and iowait
        ok = true;
      }
    } else if (std::strncmp(line, "procs_running ", 14) == 0) {
      *running = std::atoi(line + 14);
      // procs_running follows the cpu lines in /proc/stat, so reading stops there.
      break;
    }
  }
  std::free(line);
  std::fclose(f);
  return ok;
}

double processCpuSeconds() {
  timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

struct LoadSampler {
  std::mutex lock;
  bool have = false;
  unsigned long long busy = 0, total = 0;
  double own = 0.0, wall = 0.0;
  int free = 0;  // cores left to us, last estimate (0 before the first)
  int testCap = 0;
};

LoadSampler &sampler() {
  static LoadSampler s;
  return s;
}

// Shortest interval between two readings: the counters tick every 10 ms.
constexpr double kMinInterval = 0.04;
// Readings older than this say nothing about now.
constexpr double kStale = 2.0;

}  // namespace

void ParFreeCoreCapForTest(int cap) {
  LoadSampler &s = sampler();
  std::lock_guard<std::mutex> g(s.lock);
  s.testCap = cap;
}

int ParFreeCoreCap(int requested) {
  LoadSampler &s = sampler();
  std::lock_guard<std::mutex> g(s.lock);
  // A test cap answers without reading or changing the sample.
  if (s.testCap > 0) return s.testCap < requested ? s.testCap : (requested < 1 ? 1 : requested);
  // Sampled whatever the request, so that the history is fresh when a larger
  // team is asked for.
  const double now = wallSeconds();
  // Within kMinInterval of the last reading, s.free is returned unchanged.
  if (!s.have || now - s.wall >= kMinInterval) {
    unsigned long long busy = 0, total = 0;
    int cpus = 0, running = -1;
    // On a failed read the sample stays as it was and the request, at least 1, is returned.
    if (!machineCounters(&busy, &total, &cpus, &running) || cpus < 1)
      return requested < 1 ? 1 : requested;
    const double own = processCpuSeconds();
    // The counters cover the whole machine, which may have more processors
    // than this process may use: shares of the machine, of our processors.
    const int cores = omp_get_num_procs();
    if (s.have && now - s.wall < kStale && total > s.total) {
      const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
      const double span = (now - s.wall) * cpus;  // processor-seconds of the interval
      const double ownBusy = own - s.own;
      // Jiffies over ticks per second are processor-seconds of the machine; e.g. 4 cpus over 0.1 s
      // give span 0.4, and 30 busy jiffies at 100 Hz (0.3 s) less 0.1 s of our own leave 0.2, an
      // others' share of 0.5.
      const double othersBusy = static_cast<double>(busy - s.busy) / hz - ownBusy;
      s.free = ParFreeCores(static_cast<double>(busy - s.busy) / static_cast<double>(total - s.total),
                            othersBusy / span, ownBusy / (now - s.wall), cores);
    } else {
      // No recent history: the threads runnable now, less the one asking
      // (this process's idle workers sleep after a few milliseconds).
      const double others = running > 1 ? static_cast<double>(running - 1) / cpus : 0.0;
      s.free = ParFreeCores(0.0, others, 0.0, cores);
    }
    s.have = true;
    s.busy = busy;
    s.total = total;
    s.own = own;
    s.wall = now;
  }
  // The sample is refreshed before this, so a request of 1 still keeps the history current.
  if (requested <= 1) return 1;
  return s.free < requested ? s.free : requested;
}

int ParFreeCores(double busyShare, double othersShare, double ownCores, int cores) {
  // From this share of busy time on, the machine had no room to spare.
  constexpr double kSaturated = 0.95;
  if (cores < 1) return 1;
  const double others = othersShare < 0.0 ? 0.0 : (othersShare > 1.0 ? 1.0 : othersShare);
  // Others' cores are truncated; e.g. 8 cores and a share of 0.3 give 2.4, so 2, and 6 stay free.
  int free = cores - static_cast<int>(others * cores);
  if (busyShare >= kSaturated) {
    // On a saturated machine only our own use, rounded to nearest, is kept when smaller; e.g. 2.6
    // cores give 3.
    const int given = ownCores > 0.0 ? static_cast<int>(ownCores + 0.5) : 0;
    if (given < free) free = given;
  }
  return free < 1 ? 1 : free;
}

void ParAdviseLargePages(void *block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (!block || bytes < 2 * kHuge) return;
  // The start rounds up and the end rounds down to 2 MiB, so only whole huge pages inside the
  // block are advised; e.g. 6 MiB from 1 MiB advise 2 MiB to 6 MiB.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
  // The result is ignored on purpose: a refused hint leaves ordinary pages.
  if (end > first) (void)madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

namespace {

constexpr double kSpinSeconds = 30e-6;

inline void relax() {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

long futexCall(std::atomic<int> *addr, int op, int value) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");
  // The atomic itself is the futex word, which the static_assert requires to be int-sized; the
  // timeout and second address are not used.
  return syscall(SYS_futex, reinterpret_cast<int *>(addr), op, value, nullptr, nullptr, 0);
}

}  // namespace

void ParBarrier::wait() {
  const int n = size_.load(std::memory_order_relaxed);
  if (n <= 1) return;
  // The phase is read before arriving, so a waiter compares with the phase current at its arrival
  // and still sees a release that happens before its first check.
  const int phase = phase_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
    // The count is reset before the phase advances, so threads released into their next wait()
    // count from 0.
    arrived_.store(0, std::memory_order_relaxed);
    phase_.fetch_add(1, std::memory_order_release);
    futexCall(&phase_, FUTEX_WAKE_PRIVATE, INT_MAX);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0;; ++k) {
    if (phase_.load(std::memory_order_acquire) != phase) return;
    relax();
    // The clock is read only every 64 spins, which keeps each spin cheap.
    if ((k & 63) == 63 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kSpinSeconds)
      break;
  }
  // FUTEX_WAIT sleeps only while the word still equals phase, so a wake between the check and the
  // call is not lost; the loop repeats after spurious wakeups.
  while (phase_.load(std::memory_order_acquire) == phase)
    futexCall(&phase_, FUTEX_WAIT_PRIVATE, phase);
}

// vecchio_ keeps the previous process-wide limit for the destructor to restore.
UnLivello::UnLivello() : vecchio_(omp_get_max_active_levels()) { omp_set_max_active_levels(1); }
UnLivello::~UnLivello() { omp_set_max_active_levels(vecchio_); }
