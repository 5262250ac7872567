// Mapping-function dispatch: model code -> function, constant counts and
// preparation step; the shared failure counter of the iterative models.
#include "camera/MapFun.h"

#include <cstdio>

#include "foundation/all_deall.h"

namespace {

// Each row lists, in field order: the code range, both mapping functions, the stored and total
// constant counts, both initialisers, the prepared flag, the replacement functions, the name and
// the layout check. Rows without a layout get null. find takes the first row whose range holds the
// code, so ranges must not overlap; 30..38 and 40..45 are two rows sharing one set of functions. A
// stored count of -1 means the caller gives it, and the 2 is then the derived extra (10 stored, 12
// in all). The pinhole row fixes 19 stored and 28 in all.
const MappFunEntry kTable[] = {
    {1, 1, PGen, FPGen, -1, 2, InitPGen, FInitPGen, 1, PGenFast, FPGenFast, "polynomial",
     PGenLayout},
    {2, 2, RGen, FRGen, -1, 2, InitRGen, FInitRGen, 1, RGenFast, FRGenFast, "rational",
     RGenLayout},
    {3, 3, TriPGen, FTriPGen, -1, 2, nullptr, nullptr, 1, TriPGen, FTriPGen, "tensor polynomial",
     TriPGenLayout},
    {10, 14, TsaiHeiMatRot, FTsaiHeiMatRot, 19, 28, InitTsaiHeiMatRot, FInitTsaiHeiMatRot, 1,
     nullptr, nullptr, "pinhole"},
    {20, 24, TsaiModScheimfplug, FTsaiModScheimfplug, 19, 19, nullptr, nullptr, 0, nullptr,
     nullptr, "Scheimpflug"},
    {30, 38, TsaiHeiCylMatRot, FTsaiHeiCylMatRot, 28, 89, InitTsaiHeiCylMatRot,
     FInitTsaiHeiCylMatRot, 1, nullptr, nullptr, "cylinder wall"},
    {40, 45, TsaiHeiCylMatRot, FTsaiHeiCylMatRot, 28, 89, InitTsaiHeiCylMatRot,
     FInitTsaiHeiCylMatRot, 1, nullptr, nullptr, "cylinder wall"},
    {100, 108, calbSplinePh, fCalbSplinePh, -1, 2, nullptr, nullptr, 1, calbSplinePh,
     fCalbSplinePh, "B-spline", calbSplineLayout},
};
constexpr int kTableSize = sizeof(kTable) / sizeof(kTable[0]);

// This is a linear scan with inclusive bounds. Codes between the ranges, such as 4..9 or 15..19,
// give null.
const MappFunEntry *find(int flagCal) {
  for (const MappFunEntry &e : kTable)
    if (flagCal >= e.codeFirst && flagCal <= e.codeLast) return &e;
  return nullptr;
}

// Caller-sized rows add the table's extra to the count already in *numCostCalib. Fixed rows
// overwrite both outputs.
void counts(const MappFunEntry &e, int *numCostCalib, int *numCostCalibAll) {
  if (e.numCostCalib < 0) {
    *numCostCalibAll = *numCostCalib + e.numCostCalibAll;
  } else {
    *numCostCalib = e.numCostCalib;
    *numCostCalibAll = e.numCostCalibAll;
  }
}

}  // namespace

std::atomic<std::int64_t> FlagInvMapping{0};

void ZeroFlagInvMapping(void) { FlagInvMapping.store(0); }
std::int64_t GetFlagInvMapping(void) { return FlagInvMapping.load(); }

const MappFunEntry *MappFunTable(int *count) {
  if (count) *count = kTableSize;
  return kTable;
}

int InitMappFunction(int flagCal, fptrMapp *fn, int *numCostCalib, int *numCostCalibAll) {
  const MappFunEntry *e = find(flagCal);
  if (!e) return -1;
  *fn = e->fn;
  counts(*e, numCostCalib, numCostCalibAll);
  return 0;
}

int FInitMappFunction(int flagCal, fptrMapp_Tom_Real *fn, int *numCostCalib,
                      int *numCostCalibAll) {
  const MappFunEntry *e = find(flagCal);
  if (!e) return -1;
  *fn = e->ffn;
  counts(*e, numCostCalib, numCostCalibAll);
  return 0;
}

// A row with prepared = 0 (Scheimpflug) is refused before anything is touched. prepared = 1 with a
// null init (codes 3 and 100..108) still succeeds and may only swap the function. Pinhole and
// cylinder rows have no replacement, so *fn keeps what the caller installed.
int InitCostMappFunction(int flagCal, double *constants, fptrMapp *fn) {
  const MappFunEntry *e = find(flagCal);
  if (!e || !e->prepared) return -1;
  if (e->init) e->init(constants);
  if (e->after) *fn = e->after;
  return 0;
}

int FInitCostMappFunction(int flagCal, Tom_Real *constants, fptrMapp_Tom_Real *fn) {
  const MappFunEntry *e = find(flagCal);
  if (!e || !e->prepared) return -1;
  if (e->finit) e->finit(constants);
  if (e->fafter) *fn = e->fafter;
  return 0;
}

int CheckCostCount(int flagCal, int numCostCalib, CostLayoutFault *fault) {
  const MappFunEntry *e = find(flagCal);
  if (!e) return -2;
  // Fixed-size rows pass any count here; CheckCostLayout compares them exactly.
  if (e->numCostCalib >= 0 || (numCostCalib >= 1 && numCostCalib <= MAPP_MAX_NUM_COST)) return 0;
  if (fault) {
    fault->constant = -1;
    std::snprintf(fault->text, sizeof fault->text,
                  "a count of %d constants is outside 1 to %d", numCostCalib, MAPP_MAX_NUM_COST);
  }
  return -1;
}

int CheckCostLayout(int flagCal, const double *constants, int numCostCalib,
                    CostLayoutFault *fault) {
  const MappFunEntry *e = find(flagCal);
  if (!e) return -2;
  if (e->numCostCalib >= 0) {
    if (numCostCalib == e->numCostCalib) return 0;
    if (fault) {
      fault->constant = -1;
      std::snprintf(fault->text, sizeof fault->text, "model %d holds %d constants, not %d",
                    flagCal, e->numCostCalib, numCostCalib);
    }
    return -1;
  }
  // The range check runs first, so the layout function never sees a count outside
  // 1..MAPP_MAX_NUM_COST.
  if (int r = CheckCostCount(flagCal, numCostCalib, fault)) return r;
  // This gives the layout function somewhere to write its reason when the caller passed no fault.
  CostLayoutFault local;
  if (e->layout && e->layout(constants, numCostCalib, fault ? fault : &local) != 0) return -1;
  return 0;
}

fptrMappRow MappRowFunction(fptrMapp fn) {
  // The models with a many-point form: each gives, point for point, exactly
  // what its one-point function gives.
  static const struct {
    fptrMapp one;
    fptrMappRow row, rowAvx2;
  } kRows[] = {{TsaiHeiMatRot, TsaiHeiMatRotRow, TsaiHeiMatRotRowAvx2}};
  // The match is by pointer identity against TsaiHeiMatRot only, and a null fn matches nothing.
  // The AVX2 form is picked by a CPU query on each call.
  for (const auto &r : kRows)
    if (fn && r.one == fn) return getCPUInfo_AVX2() ? r.rowAvx2 : r.row;
  return nullptr;
}

int FunInitCostMappFunction(int flagCal, int (**init)(double *constants)) {
  const MappFunEntry *e = find(flagCal);
  // Only the physical models have an initialiser worth re-running; the
  // polynomial ones derive just the monomial count, which a fit never changes.
  if (!e || (e->init != InitTsaiHeiMatRot && e->init != InitTsaiHeiCylMatRot)) return -1;
  *init = e->init;
  return 0;
}
