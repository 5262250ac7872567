// Helpers shared by the particle tests: a scratch folder and raw file access.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace particles_test {

// A fresh folder under the scratch root, removed with its files when the
// object dies.
class ScratchDir {
 public:
  // If no fresh folder can be made, the shared root is used instead but not owned, so the
  // destructor never deletes it.
  ScratchDir() {
    path_ = MakeScratchDir("velix_particles_");
    owned_ = !path_.empty();
    if (!owned_) path_ = ScratchRoot();
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::error_code ec;
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// A file that cannot be opened yields an empty vector, the same as an empty file.
inline std::vector<uint8_t> readBytes(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Empty input skips fwrite. The fclose result is checked too, since buffered data may fail to
  // write on close.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Little-endian byte builder for hand-made files.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes &raw(const void *p, size_t n) {
    const uint8_t *q = static_cast<const uint8_t *>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  // Always copies 8 bytes from t, so t must point to at least 8 readable bytes.
  Bytes &tag(const char *t) { return raw(t, 8); }
  Bytes &i32(int32_t v) { return raw(&v, 4); }
  Bytes &f32(float v) { return raw(&v, 4); }
  Bytes &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Grows the buffer with zeros if needed, then overwrites 4 bytes in place.
  void putI32(size_t at, int32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    const uint8_t *q = reinterpret_cast<const uint8_t *>(&v);
    for (int i = 0; i < 4; ++i) b[at + i] = q[i];
  }
};

}  // namespace particles_test
