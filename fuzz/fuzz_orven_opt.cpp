// The optimiser-settings file "OrvEn_Opt.cfg", read from the working
// directory.
#include "calibration/Calib.h"
#include "calibration/CalibFiles.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  // Emptied first so that files left by the previous input, or by the reader itself, never reach
  // this one.
  dir.clear();
  if (!dir.write("OrvEn_Opt.cfg", std::string(reinterpret_cast<const char *>(data), size)))
    return 0;
  struct ParOpt o;
  InitParOptOrvEn(&o);
  // The reader takes no path and looks in the working directory, so it runs inside the folder
  // until in is destroyed.
  InDir in(dir);
  FuzzTrace("LeggiCfgParOptOrvEn", LeggiCfgParOptOrvEn(&o));
  return 0;
}
