// Module-level functions that need no interpreter: version banners and the
// size of the working real type.
#pragma once

// Processing modules whose banner Version() returns.
enum Moduli : int {
  MOD_VeLIX = 0,
  MOD_PIV = 1,
  MOD_TrTomo = 2,
  MOD_TrPathOld = 3,
  MOD_TrPath = 4,
  MOD_Disparity = 5,
  MOD_DisparityAvgCorr = 6,
  MOD_StereoPIV = 7,
  MOD_Soloff = 8,
  MOD_TomoPIV = 9,
  MOD_piv3d = 10,
  MOD_SelfCal = 11,
  MOD_TomoPI = 12,
  MOD_RotCalib = 13,
  MOD_ParCorr = 14,
  MOD_Calib = 15
};

// Banner text of a processing module.  Kind 0 gives the product line, kind 1
// the library banner, kind 15 the calibration banner and any other value the
// library banner without its leading "Version ".  The texts are static.
const char *Version(Moduli kind);

// Size in bytes of Tom_Real (4).
int SizeOfReal(void);
