// Camera models: the mapping-function types shared by every model.
//
// A mapping function takes a world point (x, y, z), in the length unit of the
// calibration, and writes the image point (X, Y) of one camera in pixels. It
// only reads its constant array and writes its two outputs, so one constant
// array may serve any number of threads at once; the initialisers that fill
// the derived entries of an array must finish before any thread maps with it.
//
// Result: 0 (or a positive path code of the cylinder model) when the point was
// mapped, negative when the model failed. Every mapping function writes X and
// Y on every call.
//
// The models themselves:
//   camera/MapFun_poly.h     polynomial, rational and tensor-product models
//   camera/MapFun_pinhole.h  pinhole with distortion, Scheimpflug sensor,
//                            rotation matrices
//   camera/MapFun_cyl.h      pinhole behind a refracting cylindrical wall
//   camera/MapFun_spline.h   B-spline camera model
//   camera/MapFun_inv.h      image-to-world inversion, viewing-angle tangents
//   camera/Triangulate.h     multi-camera triangulation, Brent's minimiser
//   camera/svd.h             singular-value decomposition and least squares
//
// Dispatch (MapFun.cpp): one const table turns a model code FlagCal into its
// mapping function, its constant counts and its preparation step.
//   1 polynomial | 2 rational | 3 tensor-product polynomial | 10..14 pinhole
//   with distortion | 20..24 Scheimpflug | 30..38, 40..45 cylinder wall |
//   100..108 B-spline; every other code is unknown.
// Calling order for one camera: InitMappFunction (counts preset by the caller
// for codes 1, 2, 3 and 100..108), allocate NumCostCalib_All elements and fill
// the stored ones, InitCostMappFunction (may swap in a faster function), map.
// Repeat InitCostMappFunction (or the FunInitCostMappFunction initialiser)
// after changing a stored constant.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/TomTypes.h"

typedef int (*fptrMapp)(double x, double y, double z, double *X, double *Y, double *constants);
typedef int (*fptrMapp_Tom_Real)(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                                 Tom_Real *constants);

// Writes *fn and the counts and returns 0; -1 with nothing written for an
// unknown code. For codes 1, 2, 3 and 100..108 *numCostCalib is an input (the
// caller's stored count) and *numCostCalibAll = *numCostCalib + 2; for the
// other families both counts come from the table.
int InitMappFunction(int flagCal, fptrMapp *fn, int *numCostCalib, int *numCostCalibAll);
int FInitMappFunction(int flagCal, fptrMapp_Tom_Real *fn, int *numCostCalib,
                      int *numCostCalibAll);
// Writes the derived entries of one camera's array and, for codes 1, 2, 3 and
// 100..108, the function to use afterwards. Returns 0; -1 for codes 20..24
// (nothing to prepare, not an error) and unknown codes, with nothing changed.
int InitCostMappFunction(int flagCal, double *constants, fptrMapp *fn);
int FInitCostMappFunction(int flagCal, Tom_Real *constants, fptrMapp_Tom_Real *fn);
// Many points at once: X[i], Y[i] exactly as the one-point function gives for
// (x[i], y[i], z[i]); for mappings evaluated over whole images. The output
// rows must overlap neither the input rows nor the constants.
typedef void (*fptrMappRow)(int n, const double *x, const double *y, const double *z, double *X,
                            double *Y, const double *constants);
// The many-point form of the one-point mapping fn, or null when it has none
// (call fn point by point then).
fptrMappRow MappRowFunction(fptrMapp fn);
// The initialiser a calibration re-runs after changing a stored constant:
// codes 10..14 and 30..38, 40..45 only (0); -1 and nothing written otherwise.
int FunInitCostMappFunction(int flagCal, int (**init)(double *constants));

// Most stored constants a camera's table may hold when the count comes from
// its file or its caller (codes 1..3 and 100..108): every reader refuses a
// larger count before allocating anything for it.
constexpr int MAPP_MAX_NUM_COST = 100000;

// What does not fit in a camera's table: the stored constant at fault
// (-1: the count itself) and a short text of the reason, without the file or
// the camera (the caller adds those).
struct CostLayoutFault {
  int constant = -1;
  char text[200] = "";
};

// The count of stored constants a reader is about to allocate for model
// flagCal: 0, or -1 (fault filled when given) when a model sized by its file
// declares fewer than 1 or more than MAPP_MAX_NUM_COST constants; -2 for an
// unknown code. The fixed-size models ignore the count a file states.
int CheckCostCount(int flagCal, int numCostCalib, CostLayoutFault *fault);
// One camera's stored constants (numCostCalib of them, read or set) against
// the layout its model describes; run it before InitCostMappFunction or any
// mapping function touches the table. Polynomial models (1..3): the degrees
// in constants 1..3 are whole numbers from 0 to 1000 and fix the count
// exactly (2N+4, 3N+3, 2M+4). B-spline models (100..108): the inverse header
// and its four blocks (10 + 4L), the forward table's header and its two
// blocks (F + 12 + 2L') lie inside the table, the entries read as both
// precisions' mapping functions read them. Fixed-size models: their own
// count. Returns 0 when the table fits, -1 when it does not (fault filled when
// given), -2 for an unknown code. Only reads the constants it needs, never
// past numCostCalib.
int CheckCostLayout(int flagCal, const double *constants, int numCostCalib,
                    CostLayoutFault *fault);

// One row of the dispatch table. numCostCalib < 0: the count comes from the
// caller. init / finit null: nothing to prepare (prepared says whether
// InitCostMappFunction still reports 0); after / fafter null: the function
// stays as installed.
struct MappFunEntry {
  int codeFirst, codeLast;
  fptrMapp fn;
  fptrMapp_Tom_Real ffn;
  int numCostCalib;
  int numCostCalibAll;
  int (*init)(double *);
  int (*finit)(Tom_Real *);
  int prepared;
  fptrMapp after;
  fptrMapp_Tom_Real fafter;
  const char *name;
  // Layout of a table sized by its caller (null: the fixed count is all).
  int (*layout)(const double *constants, int numCostCalib, CostLayoutFault *fault);
};
// The table, for tests and diagnostics; *count gets its length.
const MappFunEntry *MappFunTable(int *count);

// Failed iterative mappings and inversions of every model, in both precisions:
// process-wide, incremented atomically from any thread, never reset by the
// module itself.
extern std::atomic<std::int64_t> FlagInvMapping;
void ZeroFlagInvMapping(void);
std::int64_t GetFlagInvMapping(void);

#include "camera/MapFun_cyl.h"
#include "camera/MapFun_pinhole.h"
#include "camera/MapFun_poly.h"
#include "camera/MapFun_spline.h"
