// Pinhole camera behind a refracting cylindrical wall (FlagCal 30..38, 40..45):
// constants, the frame aligned with the cylinder, the ray tracer through both
// wall surfaces, the apparent-point search and the mapping function.
// Single-precision twins carry the prefix F and work on a Tom_Real copy.
//
// Constants (28 stored, 89 in the array):
//   0..16 as the pinhole model (1 orientation sign, 2..4 angles, 5..7 T, 8 f,
//   9, 10 principal point, 11, 12 affine, 13, 14 radial, 15, 16 tangential) |
//   17, 18 y and z of the axis point (0, y, z) | 19, 20 axis angles alpha,
//   beta: axis direction (cos a cos b, cos a sin b, -sin a) | 21 radius r |
//   22 signed wall thickness w (the wall fills min(r, r+w)..max(r, r+w)) |
//   23 refractive-index ratio rho = n(outside) / n(wall); inside and outside
//   are the same medium | 24, 25 not read | 26 horizontal scale sx |
//   27 pixel size (units of f per pixel) |
//   derived by InitTsaiHeiCylMatRot: 28..36 camera rotation R (row-major) |
//   37 axial coordinate of the projection centre | 38..46 cylinder-frame
//   rotation Q stored column by column (row 1, the axis, at 38, 41, 44; row 2
//   at 39, 42, 45; row 3 at 40, 43, 46) | 47, 48, 49 projection centre in
//   cylinder coordinates, stored as (0, 0, h) | 50..88 unused.
//
// Cylinder coordinates (c1, c2, c3): c1 along the axis, (c2, c3) across it,
// c3 is the depth seen from the camera; the surfaces are c2^2 + c3^2 = radius^2.
// Known limitation kept for stored calibrations: elements 47 and 48 are 0 even
// when the frame is built with sigma = -1 (projection centre with q3 >= 0), where
// the true centre has c2 != 0; rays are then traced from (0, 0, h).
//
// Path codes of CylDefRays (bit 0x20 marks a failure):
//   16 the line of sight does not reach the outer surface (output P) |
//   9 P in the wall beside the inside | 10 the ray crosses the wall only and
//   leaves it | 1 P in the near wall | 3 P inside the cylinder | 5 P in the far
//   wall | 6 P beyond the cylinder | 32 total reflection at the inner surface,
//   a missing intersection, a ray parallel to the depth planes or total
//   reflection entering the near wall (output P) | 34, 36, 40 total reflection
//   entering the far wall, leaving it, leaving the near wall |
//   0 an exit point that must exist was not found (also a failure).
//
// Results of ImplicitCylDist: >= 0 converged (the path code of the last trace;
// output the apparent point in world coordinates) | 2 P lies in the wall
// (output P itself) | -1 singular Jacobian, no convergence or a NaN residual |
// -2 five halvings of a step still failed | -3 a Jacobian trace failed after the
// restart. -1 and -2 add one to FlagInvMapping.
//
// Thread safety: everything here only reads its constants (the Init functions
// excepted, which write 28..49 and must finish before mapping) and keeps its
// state on the stack; the only shared write is the atomic FlagInvMapping.
#pragma once

#include "foundation/TomTypes.h"

// Write constants 28..49. Return 0.
int InitTsaiHeiCylMatRot(double *constants);
// Trigonometry and pi/2 in single precision.
int FInitTsaiHeiCylMatRot(Tom_Real *constants);
// Older layout: R into 28..36, cos and sin of constant 19 into 37, 38. Returns 0.
int InitTsaiHeiCylMatRotOldToDel(double *constants);

// toCylinder != 0: world -> cylinder coordinates; 0: cylinder -> world. Returns 0.
int ConvertToCylCoord(double world[3], double cyl[3], const double *constants, int toCylinder);
int FConvertToCylCoord(Tom_Real world[3], Tom_Real cyl[3], const Tom_Real *constants,
                       int toCylinder);

// Intersection of the line A + t (B - A) with the surface of that radius
// (cross-section components only). mode 1: larger t; 0: smaller t; -1: smaller
// t only when 0 <= t <= 1. Returns 1 with out written, 0 when there is none
// (also for a line parallel to the axis).
int CylxLine(const double A[3], const double B[3], double out[3], int mode, double radius);
int FCylxLine(const Tom_Real A[3], const Tom_Real B[3], Tom_Real out[3], int mode,
              Tom_Real radius);

// Refraction of the ray A -> B at the surface point B: dir gets the refracted
// unit direction. The normal (0, B2, B3) / signedRadius faces the incoming ray
// for a positive radius when the ray comes from outside, for a negative one
// when it comes from inside. eta = n(incoming side) / n(outgoing side).
// Returns 0, -1 on total reflection, -2 when A and B coincide (dir unwritten).
int SnellCyl(const double A[3], const double B[3], double dir[3], double signedRadius,
             double eta);
int FSnellCyl(const Tom_Real A[3], const Tom_Real B[3], Tom_Real dir[3], Tom_Real signedRadius,
              Tom_Real eta);

// Point of the ray B + lambda dir at P's depth (c3) into out; returns its squared
// distance from the axis, or -1 with out = B when dir3 = 0 (no such point).
double FinalPointCyl(const double P[3], const double B[3], const double dir[3], double out[3]);
Tom_Real F_FinalPointCyl(const Tom_Real P[3], const Tom_Real B[3], const Tom_Real dir[3],
                         Tom_Real out[3]);

// Traces the line of sight from the projection centre towards P (cylinder
// coordinates) through the wall; out gets the traced point. Returns the path
// code (table above).
int CylDefRays(const double P[3], const double *constants, double out[3], double rOuter,
               double rInner);
int FCylDefRays(const Tom_Real P[3], const Tom_Real *constants, Tom_Real out[3],
                Tom_Real rOuter, Tom_Real rInner);

// Apparent point of the world point (x, y, z) (orientation sign already
// applied) into out, world coordinates. Result as in the table above.
int ImplicitCylDist(double out[3], const double *constants, double x, double y, double z);
int FImplicitCylDist(Tom_Real out[3], const Tom_Real *constants, Tom_Real x, Tom_Real y,
                     Tom_Real z);

// Mapping functions of the model: orientation sign, apparent point (skipped
// when |rho - 1| < 1e-5), pinhole on the cylinder constants. Return the search
// result (0 when skipped); on a negative result the image point is that of the
// unrefracted point.
int TsaiHeiCylMatRot(double x, double y, double z, double *X, double *Y, double *constants);
int FTsaiHeiCylMatRot(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                      Tom_Real *constants);
// Pinhole formula on the cylinder constants (R 28..36, sx 26, pixel 27),
// without refraction and without the orientation sign. Returns 0.
int TsaiHeiCylMatRotNoDistCyl(double x, double y, double z, double *X, double *Y,
                              double *constants);
int FTsaiHeiCylMatRotNoDistCyl(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                               Tom_Real *constants);

// Runs InitTsaiHeiCylMatRot on the array (writes it: not thread-safe) and then
// maps with TsaiHeiCylMatRot. Returns 0.
int TsaiHeiCyl(double x, double y, double z, double *X, double *Y, double *constants);
// Maps like FTsaiHeiCylMatRot but uses the apparent point only when the search
// returns 3 (P inside the cylinder). Returns 0.
int FTsaiHeiCylMatRotOnlyInternal(Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *X, Tom_Real *Y,
                                  Tom_Real *constants);

// 1 when fn is FTsaiHeiCylMatRot, else 0.
int Is_FTsaiHeiCylMatRot(int (*fn)(Tom_Real, Tom_Real, Tom_Real, Tom_Real *, Tom_Real *,
                                   Tom_Real *));
