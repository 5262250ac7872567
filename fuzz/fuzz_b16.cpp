// b16 images.
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".b16");
  // The static file is reused for every input, so a failed write skips the input rather than
  // reading the last one's file.
  if (!file.write(data, size)) return 0;
  uint16_t **m = nullptr;
  long w = 0, h = 0;
  // The matrix is freed only on a zero return.
  if (leggiallb16(file.path(), &w, &h, &m) == 0) handmade_aligned_free(m);
  return 0;
}
