// Runs a piece of code in a forked child with a time limit (alarm) and, where
// the build allows it, a limit on how far the child's address space may grow
// (RLIMIT_AS beyond what it has at the fork): code that hangs or allocates
// what a hostile file announces fails its test instead of stalling or
// swapping the machine. Sanitizer builds reserve terabytes of address space,
// so there only the time limit applies.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ChildOutcome {
  bool exited = false;  // the body returned and the child exited normally
  int signal = 0;       // the signal that ended it (SIGALRM: out of time)
  std::string text;     // what the body returned
  std::string describe() const;
};

// True when the address-space limit is applied in this build.
bool ChildMemoryLimited();

// Runs body in a child limited to `seconds` and `extraMB` megabytes of
// address space beyond its size at the fork; its result string comes back
// through a pipe.
ChildOutcome RunLimitedChild(const std::function<std::string()> &body, unsigned seconds,
                             unsigned extraMB);
// The same with the limit in kilobytes, for a sweep over limits that fall
// between one allocation and the next.
ChildOutcome RunLimitedChildKB(const std::function<std::string()> &body, unsigned seconds,
                               unsigned extraKB);

// Whether the running test is the only one this process runs, as CTest runs
// each test. A test whose answers depend on the state of the process's heap
// calls it first, such as a sweep over memory limits: memory the allocator
// holds free costs a child nothing against its limit, and the arenas that
// other tests' threads left behind give a child whose own arena is full
// all the memory they hold. When other tests share the process, it runs the
// test again alone, in a new process of the same binary, reports a failure
// of that run as its own, and returns false (the caller then returns).
bool RunTestAlone();

// Holds, for its scope, the free memory the main arena of the heap already
// has (its free blocks and the room at its top), so that a child forked
// meanwhile meets its address-space limit at the same allocation however the
// test came to where it is. Meant for a process that runs one test
// (RunTestAlone): other threads' arenas are not looked at.
class HeapSlackHeld {
 public:
  HeapSlackHeld();
  ~HeapSlackHeld();
  HeapSlackHeld(const HeapSlackHeld &) = delete;
  HeapSlackHeld &operator=(const HeapSlackHeld &) = delete;

 private:
  std::vector<void *> held_;
};
