// Direct linear transformation (DLT) of one camera and its conversion into
// the constants of the pinhole model (camera/MapFun_pinhole.h layout).
//
// DLT coefficients L[0..10]:
//   X = (L0 x + L1 y + L2 z + L3) / (L8 x + L9 y + L10 z + 1)
//   Y = (L4 x + L5 y + L6 z + L7) / (L8 x + L9 y + L10 z + 1)
// fitted by linear least squares (normal equations of the 2n x 11 system,
// raw units, solved by GaussJordanTomSing). The same L array carries the
// right-hand side first and then the solution.
// Normal matrix M: 11 x 11 row pointers; the caller may pass one to reuse
// (it is overwritten), or NULL (a matrix is made and released here).
//
// Degenerate point sets: the DLT needs world points that span space. Before
// the system is built the centred n x 3 point cloud is decomposed; when its
// smallest singular value is below 1e-9 of the largest (all points on one
// plane, whatever its tilt), or n < 6, the result is -2 and L is not a
// solution. A singular normal matrix also gives -2.
//
// Camera constants: c is the address of ELEMENT 2 of a constant row, so
// c[k - 2] is element k. Read: 9, 10 principal point, 13..16 distortion,
// 17, 18 x scale and pixel size (26, 27 in the cylinder-wall layout).
//
// Thread safety: reentrant; no state outside the arguments.
#pragma once

// 0; -1 when M is NULL and no matrix can be made; -2 degenerate or singular.
int CalDLT(const double *x, const double *y, const double *z, const double *X, const double *Y,
           double *L, int n, double **M);

// As CalDLT on image points freed of the lens distortion of the constants c
// (element-2 address): each point is undistorted by Newton's method on the
// pinhole model's distortion (at most 20 steps until the residual is at
// most 1e-8 normalised units, then one polishing step; a point that does not
// converge keeps its last iterate). The affine
// terms b1, b2 are not removed. layout 1 reads x scale and pixel size from
// elements 26, 27, any other value from 17, 18.
int CalDLTDist(const double *x, const double *y, const double *z, const double *X,
               const double *Y, double *L, const double *c, int layout, int n, double **M);

// Undistorts one image point (X, Y) with the constants c (element-2 address),
// as CalDLTDist does. Exposed for the tests and the calibration drivers.
void UndistortPoint(double X, double Y, const double *c, int layout, double *Xu, double *Yu);

// Pinhole constants from the 11 DLT coefficients (L is overwritten with
// intermediate values): angles 2..4, translation 5..7, focal length 8,
// principal point 9, 10, affine terms 11, 12; 13..16 set to 0 unless flags
// bit 1 (value 2) is set. Flags bit 0 (value 1): x scale and pixel size from
// 26, 27 instead of 17, 18. Exact for an x scale of 1 (the in-plane 2 x 2
// block is made symmetric before the x scale is divided out).
// Returns +1, or -1 when the DLT matrix had a negative determinant and its z
// column was negated (the caller stores the sign in element 1: the model then
// negates world z).
int DLT_To_Tsai(double *L, double *c, int flags);

// Rational model coefficients from a DLT (degree 1 and 2 layouts): cx, cy
// receive 7 (R11) or 19 (R22) values. Return 0. Not used by the module.
int DLT_To_R11(const double *L, double *cx, double *cy);
int DLT_To_R22(const double *L, double *cx, double *cy);
