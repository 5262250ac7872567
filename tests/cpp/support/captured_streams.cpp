// GoogleTest's capture of the standard streams (testing::internal::
// CaptureStdout, CaptureStderr and their GetCaptured...), taken over at
// link time (CMake wraps these four symbols in every test binary).
//
// Why: GoogleTest 1.12 (Debian 12's) captures into a file it makes under
// /tmp whatever TMPDIR says, and removes it only when the capture is read:
// a test killed in between (at its time limit) leaves it there, outside the
// run's scratch folder, and a TMPDIR pointing elsewhere (a small or shared
// /tmp) is not heeded. Here the file is made under the scratch root
// (support/scratch_dir.h) and its name removed at once: the descriptors
// alone hold it, so nothing is left anywhere whatever ends the process.
//
// Same contract as GoogleTest's: one capture of each stream at a time,
// read once; what the process wrote to the stream meanwhile (stdio buffers
// flushed first, forked children included) comes back whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

struct Capture {
  int saved = -1;  // the stream as it was
  int file = -1;   // what was written meanwhile (a file without a name)
  bool on = false;
};

Capture g_out, g_err;

void Start(int fd, Capture *c, const char *name) {
  if (c->on) {
    ADD_FAILURE() << "only one capture of " << name << " at a time";
    return;
  }
  std::fflush(nullptr);
  const std::string t = ScratchRoot() + "/velix_captured_" + name + "_XXXXXX";
  std::vector<char> path(t.begin(), t.end());
  path.push_back('\0');
  const int file = mkstemp(path.data());
  if (file < 0) {
    ADD_FAILURE() << name << " cannot be captured: no file can be made under "
                  << ScratchRoot() << " (" << std::strerror(errno) << ")";
    return;
  }
  unlink(path.data());
  const int saved = dup(fd);
  if (saved < 0 || dup2(file, fd) < 0) {
    ADD_FAILURE() << name << " cannot be captured (" << std::strerror(errno) << ")";
    if (saved >= 0) close(saved);
    close(file);
    return;
  }
  c->saved = saved;
  c->file = file;
  c->on = true;
}

std::string Take(int fd, Capture *c, const char *name) {
  if (!c->on) {
    ADD_FAILURE() << name << " is read without being captured";
    return std::string();
  }
  std::fflush(nullptr);
  dup2(c->saved, fd);
  close(c->saved);
  std::string text;
  char buf[1 << 14];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(c->file, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(c->file);
  *c = Capture();
  return text;
}

}  // namespace

// The wrapped symbols' own names (GNU ld's --wrap=SYMBOL sends every call
// of SYMBOL to __wrap_SYMBOL): GoogleTest's declarations, mangled.
void VelixCaptureStdout() __asm__("__wrap__ZN7testing8internal13CaptureStdoutEv");
void VelixCaptureStderr() __asm__("__wrap__ZN7testing8internal13CaptureStderrEv");
std::string VelixGetCapturedStdout() __asm__("__wrap__ZN7testing8internal17GetCapturedStdoutB5cxx11Ev");
std::string VelixGetCapturedStderr() __asm__("__wrap__ZN7testing8internal17GetCapturedStderrB5cxx11Ev");

void VelixCaptureStdout() { Start(STDOUT_FILENO, &g_out, "stdout"); }
void VelixCaptureStderr() { Start(STDERR_FILENO, &g_err, "stderr"); }
std::string VelixGetCapturedStdout() { return Take(STDOUT_FILENO, &g_out, "stdout"); }
std::string VelixGetCapturedStderr() { return Take(STDERR_FILENO, &g_err, "stderr"); }
