/*
 * Implements the test-file helpers: a scratch directory that a depth-first walk deletes on
 * destruction, whole-file byte reads and writes, and a scoped change of directory. It also
 * provides an 8-bit TIFF writer that rounds and clips a float image into a temporary byte matrix,
 * and a Tecplot reader wrapper that frees only what a successful read allocated.
 */
#include "support/test_files.h"

#include <ftw.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "support/scratch_dir.h"

namespace {
// nftw callback: removes each entry, and because of FTW_DEPTH, children are removed before their
// directory.
int removeEntry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
}  // namespace

TempDir::TempDir(const char *prefix) {
  const std::string d = MakeScratchDir(std::string(prefix) + "_");
  ok_ = !d.empty();
  // On failure path_ falls back to the scratch root.
  path_ = (ok_ ? d : ScratchRoot()) + "/";
  if (!ok_) keep_ = true;  // never remove the scratch root itself
}

TempDir::~TempDir() {
  // FTW_PHYS keeps the walk from following symbolic links; at most 16 descriptors are open at
  // once.
  if (!keep_) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string &name, const std::string &text) const {
  const std::string p = file(name);
  WriteWholeFile(p, text);
  return p;
}

std::string ReadWholeFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool WriteWholeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TestChdir::TestChdir(const std::string &dir) {
  char buf[4096];
  if (getcwd(buf, sizeof buf)) old_ = buf;
  ok_ = chdir(dir.c_str()) == 0;
}

TestChdir::~TestChdir() {
  // A failed return to the old directory is ignored, since a destructor cannot report it.
  if (!old_.empty() && chdir(old_.c_str()) != 0) {
  }
}

int WriteTiff8(const std::string &path, const std::vector<float> &img, int H, int W) {
  auto m = static_cast<unsigned char **>(AmallocCore(0, 1, nullptr, 2, H, W));
  if (!m) return -1;
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) {
      const float v = std::round(img[static_cast<size_t>(i) * W + j]);
      // Clipping comes after rounding: 255.6 becomes 256, then 255; -0.4 gives 0.
      m[i][j] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  const int rc = WriteTiff(path.c_str(), W, H, m);
  handmade_aligned_free(m);
  return rc;
}

TecplotField::TecplotField(const std::string &path) {
  // rc decides in the destructor whether names and m are released.
  rc = Tecinput(path.c_str(), &names, &I, &J, &m, &n);
}

TecplotField::~TecplotField() {
  if (rc == 0) DeallocTecinput(names, m, n);
}
