// The dispatcher's main file: input = the main file, then up to three job
// files written next to it as job1.cfg .. job3.cfg (any name the main file
// gives is tried). The jobs themselves are replaced by one that only notes
// the call: their files have harnesses of their own, and a real job would
// write results wherever the fuzzed paths say.
#include <cstring>

#include "fuzz_file.h"
#include "piv/Vezo.h"

namespace {

int Nota(const char *cfg, char *msg) {
  // Jobs whose tag ends in an even digit fail, so that the failure summary is
  // composed too.
  if (msg[7] & 1) return 0;
  std::snprintf(msg, MAX_CHAR, "job %s failed", cfg);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzPixelCap();
  FuzzQuiet();
  for (int k = VEZO_JOB_PIV; k < VEZO_JOB_COUNT; k++) VezoSetJob(k, Nota);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  static const char *kNames[] = {"main.cfg", "job1.cfg", "job2.cfg", "job3.cfg"};
  const std::vector<std::string> parts = FuzzParts(data, size, 4);
  dir.clear();
  for (size_t i = 0; i < parts.size(); i++)
    if (!dir.write(kNames[i], parts[i])) return 0;
  char a0[] = "", a1[] = "main.cfg", a2[] = "gen.log", a3[] = "prove.log";
  char *argv[] = {a0, a1, a2, a3, nullptr};
  InDir in(dir);
  FuzzTrace("VEZO", VEZO(4, argv));
  return 0;
}
