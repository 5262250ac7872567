// Stereo job files as the stereo, Soloff, classic-disparity and
// averaged-correlation jobs set themselves up: input = the job file, then the
// files it names, written next to it as cal0.cal, cal1.cal (camera constants),
// plane.clz (laser plane; the averaged-correlation job names it after its
// OutRoot) and piv.cfg (PIV process file). The job's own reader, its checks,
// the constants and plane readers, then the common zone of both cameras (and
// the averaged correlation's limits).
#include <cstring>
#include <memory>

#include "fuzz_file.h"
#include "stereo/StereoCfg.h"
#include "stereo/StereoCost.h"
#include "stereo/StereoJobUtil.h"
#include "stereo/disparity.h"
#include "stereo/mapping.h"

namespace {

using Disp = stereo_job::Registri<InitTuttoDisparity, DeallocaTuttoDisparity>;
using Solo = stereo_job::Registri<InitTuttoSoloff, DeallocaTuttoSoloff>;

void Zona(const SPIVinput &s, datiproc &dp) {
  dp.RigaPart = s.RigaPart;
  dp.ColPart = s.ColPart;
  dp.Sfas = s.Sfas;
  const int r = FuzzTrace("ZonaCom", ZonaCom(&dp));
  if (r > 0) {
    char txt[MAX_CHAR];
    ErrorZonaComune(&dp, r, txt);
  }
}

void Job(const char *tag) {
  char nome[MAX_CHAR] = "", *t = nullptr;
  const char *cfg = "job.cfg";
  if (!std::memcmp(tag, "%SP00005", 8)) {
    std::unique_ptr<Disp> L(new Disp);
    if (FuzzTrace("LeggiCfgDisparity", LeggiCfgDisparity(cfg, &L->s, &L->inp, &L->dp, nome, &t)) == 0 &&
        FuzzTrace("VerificaDatiDisparity", VerificaDatiDisparity(&L->s, &L->dp)) == 0)
      Zona(L->s, L->dp);
  } else if (!std::memcmp(tag, "%SP10009", 8) || !std::memcmp(tag, "%SP00009", 8)) {
    std::unique_ptr<Solo> L(new Solo);
    if (FuzzTrace("LeggiCfgSoloff", LeggiCfgSoloff(cfg, &L->s, &L->inp, &L->dp, nome, &t)) == 0 &&
        FuzzTrace("VerificaDatiSoloff", VerificaDatiSoloff(&L->s, &L->dp)) == 0)
      Zona(L->s, L->dp);
  } else if (!std::memcmp(tag, "%SP10005", 8) || !std::memcmp(tag, "%SP10006", 8)) {
    struct Avg {
      SPIVinput s;
      datiproc dp;
      DispAvgCorr d;
    };
    std::unique_ptr<Avg> L(new Avg());
    InitDisparityAvgCor(&L->dp, &L->d);
    if (FuzzTrace("LeggiCfgDisparityAvgCorr", LeggiCfgDisparityAvgCorr(cfg, &L->s, &L->dp, &L->d)) == 0 &&
        FuzzTrace("VerificaDatiDisparityAvgCorr", VerificaDatiDisparityAvgCorr(&L->s, &L->dp, &L->d)) == 0 &&
        FuzzTrace("LeggiCostCalib", LeggiCostCalib(nome, &L->s, &L->dp)) == 0) {
      std::snprintf(L->s.NomeCostPiano, MAX_CHAR, "%s", L->s.OutRoot);
      if (FuzzTrace("LeggiCostPiano", LeggiCostPiano(nome, &L->dp, &L->s)) != 0)
        L->dp.PianoLaser[0] = L->dp.PianoLaser[1] = L->dp.PianoLaser[2] = 0;
      Zona(L->s, L->dp);
      // The range and memory limits the job checks before its first allocation.
      char txt[MAX_CHAR];
      FuzzTrace("LimitiDisparityAvgCor", LimitiDisparityAvgCor(&L->dp, &L->d, &L->s, txt));
    }
    DeallocaDisparityAvgCor(&L->dp, &L->d);
  } else {
    std::unique_ptr<Disp> L(new Disp);
    if (FuzzTrace("LeggiCfgStereo", LeggiCfgStereo(cfg, &L->s, &L->inp, &L->dp, nome, &t)) == 0 &&
        FuzzTrace("VerificaDatiStereo", VerificaDatiStereo(&L->s, &L->dp, &L->inp)) == 0)
      Zona(L->s, L->dp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzPixelCap();
  FuzzQuiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FuzzDir dir;
  static const char *kNames[] = {"job.cfg", "cal0.cal", "cal1.cal", "plane.clz", "piv.cfg"};
  const std::vector<std::string> parts = FuzzParts(data, size, 5);
  dir.clear();
  for (size_t i = 0; i < parts.size(); i++)
    if (!dir.write(kNames[i], parts[i])) return 0;
  char tag[8] = {0};
  std::memcpy(tag, parts[0].data(), std::min<size_t>(8, parts[0].size()));
  InDir in(dir);
  Job(tag);
  return 0;
}
