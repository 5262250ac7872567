// Runs a piece of code in a forked child with a time limit (alarm) and, where
// the build allows it, a limit on how far the child's address space may grow
// (RLIMIT_AS beyond what it has at the fork): code that hangs or allocates
// what a hostile file announces fails its test instead of stalling or
// swapping the machine. Sanitizer builds reserve terabytes of address space,
// so there only the time limit applies.
#pragma once

#include <functional>
#include <string>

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
