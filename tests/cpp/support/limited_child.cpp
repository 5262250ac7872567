/*
 * Forks children that run test code under a time limit and, outside sanitizer builds, an
 * address-space limit, returning the body's text through a pipe. RunTestAlone re-runs the current
 * test in a fresh process of the same binary when others share this one, and HeapSlackHeld takes
 * up the main arena's free memory so a child's limit is met at the same allocation each time.
 */
#include "support/limited_child.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VELIX_CHILD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELIX_CHILD_SANITIZED 1
#endif
#endif

bool ChildMemoryLimited() {
#ifdef VELIX_CHILD_SANITIZED
  return false;
#else
  return true;
#endif
}

std::string ChildOutcome::describe() const {
  if (exited) return "returned \"" + text + "\"";
  if (signal == SIGALRM) return "out of time";
  return "ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

ChildOutcome RunLimitedChild(const std::function<std::string()> &body, unsigned seconds,
                             unsigned extraMB) {
  return RunLimitedChildKB(body, seconds, extraMB * 1024u);
}

ChildOutcome RunLimitedChildKB(const std::function<std::string()> &body, unsigned seconds,
                               unsigned extraKB) {
  ChildOutcome out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  // Flushed before fork so output still buffered is not written by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    if (ChildMemoryLimited()) {
      long pages = 0;
      FILE *statm = std::fopen("/proc/self/statm", "r");
      if (!statm || std::fscanf(statm, "%ld", &pages) != 1) _exit(101);
      std::fclose(statm);
      struct rlimit rl;
      // statm's first field is the process size in pages; e.g. 25000 pages of 4096 bytes plus 512
      // KB gives 102400000 + 524288 bytes.
      rl.rlim_cur = rl.rlim_max =
          static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
          (static_cast<rlim_t>(extraKB) << 10);
      // Codes 101 and 102 are not 0, so the parent sees neither exited nor a signal.
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(101);
    }
    alarm(seconds);
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(102);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // The parent closes its write end, or the read loop would never see end of file after the child
  // exits.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out.exited = true;
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

bool RunTestAlone() {
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 1) return true;
  const ::testing::TestInfo &test = *unit.current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The binary is re-executed with a filter naming only this test, so it runs in a process with
    // no other tests' heap state.
    char self[] = "/proc/self/exe";
    char *argv[] = {self, const_cast<char *>(filter.c_str()), nullptr};
    execv(self, argv);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    ADD_FAILURE() << test.name() << " could not be run alone";
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ADD_FAILURE() << test.name() << " failed when run alone (its report is above)";
  // False in every case past the first return, telling the caller to return.
  return false;
}

HeapSlackHeld::HeapSlackHeld() {
  // Reserved first so push_back never allocates inside the loop and changes the mallinfo2
  // readings.
  held_.reserve(size_t(1) << 16);
  // Blocks of halving sizes, as long as each comes from memory the heap
  // holds free: one that grew the heap (or was mapped apart) goes back, and
  // the room it leaves at the top is taken by the smaller ones. Never much
  // more than the arena had free (a thread on another arena would find its
  // allocations never grow this one).
  const size_t most = mallinfo2().fordblks + (size_t(64) << 20);
  size_t total = 0;
  for (size_t size = size_t(1) << 20; size >= 32; size /= 2) {
    while (held_.size() < held_.capacity() && total + size <= most) {
      const struct mallinfo2 before = mallinfo2();
      if (before.fordblks < size) break;
      void *p = std::malloc(size);
      const struct mallinfo2 after = mallinfo2();
      // A block that grew the arena or the mapped total did not come from free memory, so it is
      // returned and the next smaller size is tried.
      if (!p || after.arena > before.arena || after.hblkhd > before.hblkhd) {
        std::free(p);
        break;
      }
      held_.push_back(p);
      total += size;
    }
  }
  // What the heap grew by for the blocks that went back is free at its top.
  malloc_trim(0);
}

HeapSlackHeld::~HeapSlackHeld() {
  for (void *p : held_) std::free(p);
}
