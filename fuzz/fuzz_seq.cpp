// Image sequences (.seq): the first byte picks the frame asked for.
#include "foundation/ReadSeq.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".seq");
  if (size < 1 || !file.write(data + 1, size - 1)) return 0;
  uint16_t **m = nullptr;
  long w = 0, h = 0;
  if (ReadImg3000(file.path(), &w, &h, &m, data[0] % 4) == 0) handmade_aligned_free(m);
  return 0;
}
