// TIFF files (libtiff) through the 8/16-bit reader and the 16-bit one.
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzPixelCap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".tif");
  if (!file.write(data, size)) return 0;
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  // Either matrix may be filled, so each is freed only when set after a positive return.
  if (LeggiImg(file.path(), &m8, &m16, &w, &h) > 0) {
    if (m8) handmade_aligned_free(m8);
    if (m16) handmade_aligned_free(m16);
  }
  // The second reader starts from null, and the buffer freed above is never freed twice.
  m16 = nullptr;
  if (LeggiImguShort(file.path(), &m16, &w, &h) > 0) handmade_aligned_free(m16);
  return 0;
}
