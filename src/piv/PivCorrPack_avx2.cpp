// CorrPack with AVX2: the shared kernels compiled for eight columns at a time.
#include "piv/PivCorrPack.h"

#include "piv/PivCorrPack_impl.h"

const CorrPackKernels CorrPack_AVX2 = {corrpack::packWindows, corrpack::combineUnit,
                                       corrpack::unpackMaps};
