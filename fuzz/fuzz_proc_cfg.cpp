// Process configuration files (every version the reader knows).
#include "fuzz_file.h"
#include "piv/Piv.h"
#include "piv/PivCfg.h"
#include "piv/PivCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".cfg");
  if (!file.write(data, size)) return 0;
  PIV_Input in{};
  int extra1 = 0, extra2 = 0;
  if (LeggiCfgPIVProc(file.path(), &in, &extra1, &extra2) == 0) {
    // What a file can hold must also pass through the checks safely.
    in.ImgH = in.ImgW = 512;
    VerificaInputPivProcess(&in);
  }
  DeallocaVecsIvar(&in);
  return 0;
}
