// A scratch directory for tests that write files: created empty under /tmp,
// removed with everything in it when the object goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
 public:
  explicit TempDir(const char *prefix = "velix") {
    std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
    if (const char *d = mkdtemp(tmpl.data())) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  // The directory with a trailing '/', usable as a name prefix.
  std::string dir() const { return path_ + "/"; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes text (exactly, no line end added) into name; returns its path.
  std::string write(const std::string &name, const std::string &text) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
