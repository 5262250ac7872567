#include "support/failing_open.h"

#include <dlfcn.h>

#include <cerrno>

// No <cstdio>: its declarations of the two functions defined here carry
// attributes (and, with large-file builds, a different symbol) that these
// definitions need not repeat. FILE stays incomplete.
extern "C" {
typedef struct _IO_FILE FILE;
FILE *fopen(const char *path, const char *mode);
FILE *fopen64(const char *path, const char *mode);
}

namespace {

thread_local int countdown = 0;
thread_local int failWith = 0;

using Open = FILE *(*)(const char *, const char *);

// The next definition after this binary's: the C library's, or a
// sanitizer's interceptor in front of it.
Open next(const char *name) { return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name)); }

FILE *openOrFail(Open real, const char *path, const char *mode) {
  if (countdown > 0 && --countdown == 0) {
    errno = failWith;
    return nullptr;
  }
  if (!real) {
    errno = ENOSYS;
    return nullptr;
  }
  return real(path, mode);
}

}  // namespace

int FailOpenAfter(int n, int err) {
  const int left = countdown;
  countdown = n > 0 ? n : 0;
  failWith = err;
  return left;
}

extern "C" FILE *fopen(const char *path, const char *mode) {
  static const Open real = next("fopen");
  return openOrFail(real, path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode) {
  static const Open real = next("fopen64");
  return openOrFail(real, path, mode);
}
