// The image library's formats other than TIFF (BMP, PNG, PGM, JPEG, ...):
// the format comes from the content. Inputs that start like a TIFF go to
// libtiff and are left to fuzz_tiff.
#include <cstring>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".img");
  if (size >= 2 && (std::memcmp(data, "II", 2) == 0 || std::memcmp(data, "MM", 2) == 0)) return 0;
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
