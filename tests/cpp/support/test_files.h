// Files for the tests: a temporary folder removed with its contents, whole-file
// reads and writes, a scoped change of directory, an 8-bit TIFF writer for synthetic images and a Tecplot
// field reader that releases what it read.
#pragma once

#include <string>
#include <vector>

#include "foundation/TomTypes.h"

// A fresh folder <prefix>_XXXXXX under the scratch root ($TMPDIR, else
// /tmp: support/scratch_dir.h), removed with everything in it when the
// object goes (keep() leaves it for inspection). path() ends with '/', so
// names may be appended to it; ok() is false when it could not be created.
class TempDir {
 public:
  explicit TempDir(const char *prefix = "velix");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + name; }
  // Writes text exactly (no line end added) into name; returns its path.
  std::string write(const std::string &name, const std::string &text) const;
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool ok_ = false;
  bool keep_ = false;
};

// The bytes of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string &path);
// Writes text as bytes, replacing the file; false when it cannot be written.
bool WriteWholeFile(const std::string &path, const std::string &text);
bool FileExists(const std::string &path);

// Runs in dir for the scope (for writers that use the current directory).
class TestChdir {
 public:
  explicit TestChdir(const std::string &dir);
  ~TestChdir();
  TestChdir(const TestChdir &) = delete;
  TestChdir &operator=(const TestChdir &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// Row-major float image written as an 8-bit TIFF (values rounded and clipped
// to 0..255). Returns the writer's code (0 on success).
int WriteTiff8(const std::string &path, const std::vector<float> &img, int H, int W);

// A Tecplot field read with Tecinput: variable k (0..n-1) is m[k][1..J][1..I]
// and is named names[k + 1].
struct TecplotField {
  char **names = nullptr;
  Tom_Real ***m = nullptr;
  int I = 0, J = 0, n = 0;
  int rc;
  explicit TecplotField(const std::string &path);
  ~TecplotField();
  TecplotField(const TecplotField &) = delete;
  TecplotField &operator=(const TecplotField &) = delete;
};
