// The table of procedure drivers reached from the calibration dispatch.
#include "calibration/CalibCtx.h"

namespace {
const CalibDrivers kBuiltIn = {calibraTsaiCyl_A, calibraTsaiCyl_SelfCal, calibraPerPiani_Internal,
                               Cal_SoloPiano, CalibraPol_Rat};
const CalibDrivers *current = &kBuiltIn;
}  // namespace

const CalibDrivers *CalibGetDrivers() { return current; }
void CalibSetDrivers_ForTest(const CalibDrivers *d) { current = d ? d : &kBuiltIn; }
