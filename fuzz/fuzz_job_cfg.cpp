// 2-D PIV job files and their parameter checks.
#include "fuzz_file.h"
#include "piv/Piv.h"
#include "piv/PivBatch.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Lowers the readers' pixel cap so that images a job names stay within the per-input time limit.
  FuzzPixelCap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzFile file(".cfg");
  if (!file.write(data, size)) return 0;
  PivJob job{};
  PIV_Input in{};
  PivOpt opt{};
  char tag[9];
  FILE *f = std::fopen(file.path(), "r");
  // The parameter checks run only on a job the reader accepted; a file that cannot be opened skips
  // both.
  if (f && LeggiCfgPIV(f, &job, &in, &opt, tag) == 0) VerificaInput(&job, &opt);
  return 0;
}
