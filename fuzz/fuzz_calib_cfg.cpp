// Calibration configuration files (model and planes flavours, older tags)
// with the starting constants they name: input = the cfg, then up to three
// ".cal" files written as cam1.cal, cam2.cal, cam3.cal next to it (the seeds
// name them with the image path "./", the output root "cam" and cameras 1, 2).
// Constants read are set up and mapped as the calibration would start from
// them.
#include <cstring>

#include "calibration/Calib.h"
#include "calibration/CalibFiles.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzQuiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  static const char *kCal[] = {"cam1.cal", "cam2.cal", "cam3.cal"};
  const std::vector<std::string> parts = FuzzParts(data, size, 4);
  dir.clear();
  if (!dir.write("calib.cfg", parts[0])) return 0;
  for (size_t i = 1; i < parts.size(); i++)
    if (!dir.write(kCal[i - 1], parts[i])) return 0;

  Calib c;
  std::memset(&c, 0, sizeof c);
  InitCalibVett(&c);
  InitParOptOrvEn(&c.ParOpt);
  int isModel = 0;
  int r;
  {
    InDir in(dir);
    r = FuzzTrace("LeggiCfg", LeggiCfg(&c, "calib.cfg", &isModel));
  }
  if (r == 0 && (c.TipoCal & 0xE) && c.cost) {
    for (int k = 0; k < c.NCam; k++) {
      fptrMapp fn = c.mapFun;
      InitCostMappFunction(c.FlagCal, c.cost[k], &fn);
      double X = 0, Y = 0;
      if (fn) {
        fn(0, 0, 0, &X, &Y, c.cost[k]);
        fn(10, -5, 1, &X, &Y, c.cost[k]);
      }
    }
  }
  DeallocaTuttoCalib(&c);
  return 0;
}
