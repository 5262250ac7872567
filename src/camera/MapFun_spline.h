// B-spline camera model (FlagCal 100..108). The primary table is an inverse
// map: at every image point (X, Y) the line of sight is world x = A0 + z A1,
// y = B0 + z B1, with A0, A1, B0, B1 interpolated over the image by a 2D
// B-spline. A secondary forward 3D B-spline from world to image only gives the
// first guess that calbSplinePh refines by Newton's method on the inverse map,
// so that its image point is consistent with the inverse map.
//
// Integer entries are stored as reals and rounded half up (floor(v + 0.5)).
// Inverse table, at the start of the array:
//   0 not read | 1 offset F of the forward table | 2 block length L |
//   3 degree n (2..20) | 4, 5 coefficient counts NX, NY | 6, 7 grid origin
//   X0, Y0 | 8, 9 spacing dX, dY (px) | 10.. four blocks of L coefficients
//   A0, A1, B0, B1, each row-major with X fastest (row length NX).
// Forward table, from element F:
//   0 not read | 1 block length L' | 2 degree n' | 3..5 counts nx, ny, nz |
//   6..8 grid origin | 9..11 spacing | 12.. X coefficients (index
//   i + nx (j + ny k)) | 12 + L'.. Y coefficients.
//
// Cells along one axis (coordinate p, origin p0, spacing d, count m, degree n):
// t = (p - p0) / d, c = max(n, min(floor(t), m - 1)); the weights of degree n
// at the fraction t - c (dCalcolaPesi / CalcolaPesi) multiply the coefficients
// c - n .. c. Points outside the grid use the edge cell with a fraction
// outside [0, 1). The fraction is taken in [0, 1) for every degree, as stored
// calibrations expect: for odd degrees the map is the B-spline series with
// coefficient j centred at j + ceil(n/2) grid steps; for even degrees each
// cell continues its own polynomial pieces and the map jumps at cell
// boundaries.
//
// Invalid tables (degree outside 2..20, fewer coefficients than degree + 1
// along an axis, more cells than the block length holds, a non-finite cell
// position): the table functions write 0 and return -1 without reading
// coefficients; the mapping functions then return -1.
//
// Thread safety: only reads the constants, no allocation, no state; the
// Newton refinement's singular Jacobians count into FlagInvMapping atomically.
#pragma once

#include "foundation/TomTypes.h"

// Inverse map: reads z from world[2], writes world x, y into world[0], world[1].
// Returns 0, or -1 (both written 0) for an invalid table.
int calbSplinePhInv(double world[3], const double *constants, double X, double Y);
int fCalbSplinePhInv(Tom_Real world[3], const Tom_Real *constants, Tom_Real X, Tom_Real Y);

// Forward table starting at `forward` (= constants + F). Returns 0, or -1 with
// both outputs 0 for an invalid table.
int calbSpline(double *X, double *Y, const double *forward, double x, double y, double z);
int fCalbSpline(Tom_Real *X, Tom_Real *Y, const Tom_Real *forward, Tom_Real x, Tom_Real y,
                Tom_Real z);

// Layout of a stored table of numCostCalib constants (CheckCostLayout,
// MapFun.h): the inverse header and its four blocks (10 + 4L constants), the
// forward table's header at F and its two blocks (F + 12 + 2L') lie inside
// the table, with F, L and L' rounded as both precisions round them. Reads
// nothing past numCostCalib. 0, or -1 with the fault filled.
struct CostLayoutFault;
int calbSplineLayout(const double *constants, int numCostCalib, CostLayoutFault *fault);
// Mapping function: forward guess, then up to 8 Jacobians with two Newton
// steps each on the inverse map. 0 when the last squared step is below 0.01,
// else -1. A singular Jacobian returns -1 with the forward guess and adds one
// to FlagInvMapping. In single precision a final squared step >= 0.01 writes
// (-100, -100); in double precision the last estimate stays.
int calbSplinePh(double x, double y, double z, double *X, double *Y, double *constants);
int fCalbSplinePh(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                  Tom_Real *constants);
