// Where the tests, the fuzz harnesses and the benchmarks put their scratch
// files: under $TMPDIR when it is set and not empty, as other POSIX tools do
// (a CI runner or a sandbox points it at space of its own, and /tmp may be
// small, shared or not writable there), else under /tmp. Every scratch
// folder or file of tests/cpp, fuzz/ and bench/ is made here, so that none
// of them writes where TMPDIR says not to.
//
// Header only: the fuzz harnesses link the core alone, not the support
// library. Reads the environment on each call; nothing is kept.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The scratch root, without a final '/' ("/" stays "/"). preferMemory: when
// TMPDIR is not set, /dev/shm if it can be written (the fuzz harnesses
// write every input to a file: memory spares the disk), else /tmp.
inline std::string ScratchRoot(bool preferMemory = false) {
  const char *t = std::getenv("TMPDIR");
  if (t && *t) {
    std::string root(t);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  if (preferMemory && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// A fresh folder <root>/<prefix>XXXXXX made by mkdtemp (mode 0700): its
// path without a final '/', or "" when it cannot be made.
inline std::string MakeScratchDir(const std::string &prefix) {
  const std::string t = ScratchRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char *d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// A fresh empty file <root>/<prefix>XXXXXX made by mkstemp and closed: its
// path, or "" when it cannot be made. The caller removes it.
inline std::string MakeScratchFile(const std::string &prefix) {
  const std::string t = ScratchRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return std::string();
  close(fd);
  return std::string(buf.data());
}
