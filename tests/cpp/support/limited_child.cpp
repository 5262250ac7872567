#include "support/limited_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
  ChildOutcome out;
  int fds[2];
  if (pipe(fds) != 0) return out;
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
      rl.rlim_cur = rl.rlim_max =
          static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
          (static_cast<rlim_t>(extraMB) << 20);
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
