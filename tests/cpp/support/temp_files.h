// Temporary folders and whole-file helpers of the file-format tests.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// A fresh folder under /tmp, removed with its files (one level) at the end
// of the scope. path() ends with '/', so names may be concatenated to it.
class TestTempDir {
 public:
  explicit TestTempDir(const char *tag = "velix") {
    std::string t = std::string("/tmp/") + tag + "_XXXXXX";
    const char *d = mkdtemp(&t[0]);
    if (d) path_ = std::string(d) + "/";
  }
  ~TestTempDir() {
    if (path_.empty()) return;
    if (DIR *dir = opendir(path_.c_str())) {
      while (dirent *e = readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") unlink((path_ + n).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  TestTempDir(const TestTempDir &) = delete;
  TestTempDir &operator=(const TestTempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + name; }

 private:
  std::string path_;
};

// The bytes of a file ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteWholeFile(const std::string &name, const std::string &text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Runs in dir for the scope (for writers that use the current directory).
class TestChdir {
 public:
  explicit TestChdir(const std::string &dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~TestChdir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) {
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};
