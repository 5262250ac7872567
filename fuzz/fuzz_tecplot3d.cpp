// 3-D Tecplot field files (text and "#!TDV71 ", point or block order).
#include "foundation/OutFun3D.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".plt");
  if (!file.write(data, size)) return 0;
  char **names = nullptr;
  Tom_Real ****fields = nullptr;
  int I = 0, J = 0, K = 0, n = 0;
  if (Tecinput3D(file.path(), &names, &I, &J, &K, &fields, &n) == 0)
    DeallocTecinput3D(names, fields, n);
  return 0;
}
