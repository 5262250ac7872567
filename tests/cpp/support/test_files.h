// Files for the tests: a temporary folder removed with its contents, text
// reads and writes, an 8-bit TIFF writer for synthetic images and a Tecplot
// field reader that releases what it read.
#pragma once

#include <string>
#include <vector>

#include "foundation/TomTypes.h"

// A fresh folder under /tmp named after prefix; removed with everything in it
// when the object goes (keep() leaves it for inspection). path() ends with '/'.
class TempDir {
 public:
  explicit TempDir(const char *prefix = "velix");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + name; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

void WriteTextFile(const std::string &path, const std::string &text);
// Whole file as bytes ("" when it cannot be read).
std::string ReadFileBytes(const std::string &path);
bool FileExists(const std::string &path);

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
