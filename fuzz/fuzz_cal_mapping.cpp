// ".cal" constants files through the mapping functions: input = camera 0's
// file, then optionally camera 1's (else the same file serves both). The pair
// is read as a stereo job reads it, each camera's table is set up in double
// and in single precision as the mapping façade does, and a few points are
// mapped world -> image and back.
#include <cstring>
#include <memory>
#include <vector>

#include "camera/MapFun.h"
#include "camera/MapFun_inv.h"
#include "fuzz_file.h"
#include "stereo/StereoCost.h"
#include "stereo/datiproc.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzQuiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  const std::vector<std::string> parts = FuzzParts(data, size, 2);
  dir.clear();
  if (!dir.write("cal0.cal", parts[0]) || !dir.write("cal1.cal", parts.back())) return 0;

  std::unique_ptr<SPIVinput> s(new SPIVinput());
  std::unique_ptr<datiproc> dp(new datiproc());
  initDatiProc(dp.get());
  std::snprintf(s->percorsocal, MAX_CHAR, "%s/", dir.path().c_str());
  std::snprintf(s->nomecal, MAX_CHAR, "cal");
  char name[MAX_CHAR] = "";
  if (FuzzTrace("LeggiCostCalib", LeggiCostCalib(name, s.get(), dp.get())) == 0 && dp->cost) {
    int n = dp->NumCostCalib, nAll = 0;
    fptrMapp_Tom_Real ffn = nullptr;
    const bool single = FInitMappFunction(dp->FlagCal, &ffn, &n, &nAll) == 0 && nAll >= n;
    static const double kPts[][3] = {{0, 0, 0}, {1.5, -2, 0.5}, {-20, 30, -3}};
    for (int k = 0; k < 2; k++) {
      double *row = dp->cost[k];
      fptrMapp fn = dp->IntPar;
      InitCostMappFunction(dp->FlagCal, row, &fn);
      std::vector<Tom_Real> frow;
      if (single) {
        frow.assign(nAll, 0);
        for (int i = 0; i < n && i < dp->NumCostCalib; i++) frow[i] = (Tom_Real)row[i];
        FInitCostMappFunction(dp->FlagCal, frow.data(), &ffn);
      }
      for (const auto &p : kPts) {
        double X = 0, Y = 0;
        if (!fn) break;
        fn(p[0], p[1], p[2], &X, &Y, row);
        double P[3] = {0, 0, p[2]};
        Img2VolDouble(P, row, fn, X, Y);
        if (single && ffn) {
          Tom_Real fX = 0, fY = 0;
          ffn((Tom_Real)p[0], (Tom_Real)p[1], (Tom_Real)p[2], &fX, &fY, frow.data());
          Tom_Real Q[3] = {0, 0, (Tom_Real)p[2]};
          FImg2Vol(Q, frow.data(), ffn, fX, fY);
        }
      }
    }
  }
  dealDatiProc(dp.get());
  return 0;
}
