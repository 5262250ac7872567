// Polynomial camera models: the degree-limited polynomial (FlagCal 1), the
// rational polynomial with a common denominator (FlagCal 2) and the full
// tensor-product polynomial (FlagCal 3), in double precision and as
// single-precision twins (prefix F) on a Tom_Real copy of the constants.
//
// Degrees dx, dy, dz are stored as reals in constants 1, 2, 3; D is the largest.
// Monomials x^i y^j z^k of models 1 and 2: i <= dx, j <= dy, k <= dz and
// i + j + k <= D, walked with k outermost (0..dz), then j (0..min(dy, D-k)),
// then i innermost (0..min(dx, D-k-j)); monomial 0 is the constant 1. N counts
// them: (1,1,1) -> 4 (1, x, y, z); (2,2,1) -> 9 (1, x, x2, y, xy, y2, z, xz, yz).
//
// Constants, FlagCal 1 (2N+6 elements):
//   0 N (derived) | 1..3 dx dy dz | 4..N+3 X coefficients |
//   N+4..2N+3 Y coefficients | 2N+4 D (derived) | 2N+5 spare
// Constants, FlagCal 2 (3N+5 elements):
//   0 N (derived) | 1..3 dx dy dz | 4..N+3 numerator of X |
//   N+4..2N+3 numerator of Y | 2N+4..3N+2 denominator of monomials 1..N-1
//   (monomial 0 has the fixed coefficient 1) | 3N+3 D (derived) | 3N+4 spare
// Constants, FlagCal 3 (2M+6 elements, M = (dx+1)(dy+1)(dz+1), every
// x^i y^j z^k with i <= dx, j <= dy, k <= dz, k outermost, i innermost):
//   0 not read | 1..3 dx dy dz | 4..M+3 X coefficients | M+4..2M+3 Y coefficients
//
// Degrees: the double-precision functions truncate the stored degrees to
// integers, the single-precision ones round them to the nearest integer (the
// two only differ for non-integral stored degrees, which a calibration never
// writes). A negative dz gives no monomial at all: the models map to (0, 0).
//
// Every evaluator has the fptrMapp / fptrMapp_Tom_Real form, returns 0, only
// reads its constants and is safe to call from many threads on one array.
// PGen and RGen recount the monomials on every call; PGenFast and RGenFast
// read N and D from the derived entries and are valid only after InitPGen /
// InitRGen on that array (they then give bit-identical results). The Init
// functions write the array: run them before, never concurrently with, mapping.
// The caller owns every array and must size it for the degrees it stores.
#pragma once

#include "foundation/TomTypes.h"

// N for the degrees in constants 1..3 (truncated); writes D. dz < 0 gives 0.
int NumCoefPGen(const double *constants, int *largestDegree);
// The same on a single-precision array, degrees rounded to the nearest integer.
int FNumCoefPGen(const Tom_Real *constants, int *largestDegree);
// The same count from three integer degrees.
int NumCoefPGenabc(int dx, int dy, int dz);

int PGen(double x, double y, double z, double *X, double *Y, double *constants);
int RGen(double x, double y, double z, double *X, double *Y, double *constants);
int TriPGen(double x, double y, double z, double *X, double *Y, double *constants);
int PGenFast(double x, double y, double z, double *X, double *Y, double *constants);
int RGenFast(double x, double y, double z, double *X, double *Y, double *constants);

int FPGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants);
int FRGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants);
int FTriPGen(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants);
int FPGenFast(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants);
int FRGenFast(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y, Tom_Real *constants);

// Store N in constant 0 and D in constant 2N+4 (InitPGen) or 3N+3 (InitRGen).
// Return 0. Not thread-safe on the same array.
int InitPGen(double *constants);
int InitRGen(double *constants);
int FInitPGen(Tom_Real *constants);
int FInitRGen(Tom_Real *constants);

// Layout of a stored table of numCostCalib constants (CheckCostLayout,
// MapFun.h): whole degrees from 0 to 1000 in constants 1..3 and exactly the
// count they fix, 2N+4 (PGen), 3N+3 (RGen) or 2M+4 (TriPGen). Reads nothing
// past numCostCalib. 0, or -1 with the fault filled.
struct CostLayoutFault;
int PGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault);
int RGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault);
int TriPGenLayout(const double *constants, int numCostCalib, CostLayoutFault *fault);
// Design matrix of the tensor-product model: row p of mat (n rows of M
// columns, caller-owned) gets the M monomials of point (x[p], y[p], z[p]) in
// the order of the constants above; degrees from constants 1..3, rounded.
// Returns M (0 when a degree is negative; mat is then untouched).
int CalcMatFTriGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                   const Tom_Real *constants, Tom_Real **mat);
