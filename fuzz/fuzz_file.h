// Shared part of the reader harnesses: the readers take file names, so each
// input is written to a file of this process in /dev/shm (memory, no disk
// wear) under the extension the reader dispatches on.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class FuzzFile {
 public:
  explicit FuzzFile(const char *ext) {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = std::string(dir) + "/velix-fuzz-" + std::to_string(getpid()) + ext;
  }
  ~FuzzFile() { std::remove(path_.c_str()); }
  // The input as the whole file; false when it cannot be written.
  bool write(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};
