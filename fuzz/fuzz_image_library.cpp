// The image library's formats other than TIFF (BMP, PNG, PGM, JPEG, GIF, ...):
// the format comes from the content, or, for an input that starts with a
// line "%ext:<letters>", from that extension (the library knows WBMP, PCD,
// CUT and content it cannot tell only by the name). Inputs that start like a
// TIFF go to libtiff and are left to fuzz_tiff.
#include <cstring>
#include <string>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"

namespace {

// The extension an input names ("" for none) and where its file starts.
std::string namedExtension(const uint8_t *data, size_t size, size_t *start) {
  static const char kTag[] = "%ext:";
  *start = 0;
  if (size < sizeof kTag || std::memcmp(data, kTag, sizeof kTag - 1) != 0) return "";
  std::string ext = ".";
  for (size_t i = sizeof kTag - 1; i < size && i < sizeof kTag + 8; ++i) {
    if (data[i] == '\n') {
      *start = i + 1;
      return ext.size() > 1 ? ext : "";
    }
    const char c = static_cast<char>(data[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
    ext += c;
  }
  return "";
}

// Writes the file and reads it.
int readAs(FuzzFile &file, const uint8_t *data, size_t size) {
  if (!file.write(data, size)) return 0;
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  if (QVReadFreeImg(file.path(), &w, &h, &m8, &m16) > 0) {
    if (m8) handmade_aligned_free(m8);
    if (m16) handmade_aligned_free(m16);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzPixelCap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t start = 0;
  const std::string ext = namedExtension(data, size, &start);
  data += start;
  size -= start;
  if (size >= 2 && (std::memcmp(data, "II", 2) == 0 || std::memcmp(data, "MM", 2) == 0)) return 0;
  if (ext.empty()) {
    static FuzzFile byContent(".img");
    return readAs(byContent, data, size);
  }
  FuzzFile byName(ext.c_str());
  return readAs(byName, data, size);
}
