// 2-D Tecplot field files (text and "#!TDV71 "), as a restart reads them.
#include "foundation/OutFun.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".plt");
  if (!file.write(data, size)) return 0;
  char **names = nullptr;
  Tom_Real ***fields = nullptr;
  int I = 0, J = 0, n = 0;
  if (Tecinput(file.path(), &names, &I, &J, &fields, &n) == 0) DeallocTecinput(names, fields, n);
  return 0;
}
