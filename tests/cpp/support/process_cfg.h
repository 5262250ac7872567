// Text of a small "%QV000N5" process file for the batch tests: square
// windows, the given schedule, final iterations and image scheme, bilinear
// predictor; no validation, filter, noise removal, second peak or velocity
// correction.
#pragma once

#include <string>

// windows, steps: the per-pass vectors as written in the file ("[64 32]");
// scheme: the scheme line without its line break ("53, image scheme ...").
inline std::string ProcessCfgText(const std::string &windows, const std::string &steps,
                                  int nIterazioni, const std::string &scheme) {
  return "%QV000N5\n" + windows + ", window heights\n" + "0, widths as heights\n" + steps +
         ", steps in rows\n"
         "0, steps as rows\n"
         "0, FlagBordo\n" +
         std::to_string(nIterazioni) + ", NIterazioni\n" + scheme + "\n" +
         "0, IntCorr\n"
         "1, IntVel\n"
         "0, no median test\n"
         "0, no S/N test\n"
         "0, no neighbourhood test\n"
         "[0 0], SogliaNoise SogliaStd\n"
         "0, FlagCorrHart\n"
         "0, FlagSecMax\n"
         "0, FlagCorrezioneVel\n"
         "[1 0], InfoSi InfoNo\n"
         "[0], FlagCalcVelVec\n"
         "[0], FlagWindowingVec\n"
         "[0], SemiDimCalcVelVec\n"
         "[0], FlagDirectCorrVec\n"
         "[-2 -4], MaxDispInCCVec\n"
         "0, FlagSommaProd\n"
         "0, no adaptive correction\n"
         "0, ItAtt\n"
         "0, no filter\n"
         "0, no noise removal\n"
         "0, default cap\n";
}
