// The multi-step position archive ("%QVCO001"): input = up to four files of
// the archive "run", read for steps 0 to 250 with its per-step index. The
// first is written under the name the reader gives the file of step 0 (100
// steps per file); each other one under the name its own header (steps per
// file P at byte 8, first step at byte 12) gives it, as the archive's writer
// names them.
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "particles/GestPart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  const std::vector<std::string> parts = FuzzParts(data, size, 4);
  dir.clear();
  for (size_t i = 0; i < parts.size(); i++) {
    int32_t hdr[2] = {100, 0};
    if (i > 0 && parts[i].size() >= 16) std::memcpy(hdr, parts[i].data() + 8, sizeof hdr);
    if (hdr[0] < 1 || hdr[1] < 0 || hdr[1] > 9999) continue;
    char name[64];
    std::snprintf(name, sizeof name, "run_%04d_%d.bin", (int)hdr[1], (int)(hdr[0] - 1));
    if (!dir.write(name, parts[i])) return 0;
  }
  PosPart3D A, B;
  InitPosPart3D(&A);
  InitPosPart3D(&B);
  PartFileIndex index{};
  FuzzTrace("ReadFilePart", ReadFilePart(dir.file("run").c_str(), 0, 250, 4, &A, &B, &index));
  std::free(index.offA);
  std::free(index.offB);
  DeAllocPosPart3D(&A);
  DeAllocPosPart3D(&B);
  return 0;
}
