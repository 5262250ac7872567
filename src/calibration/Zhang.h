// Plane poses from several views of a planar target by Zhang's closed-form
// method (Z. Zhang, "A flexible new technique for camera calibration", IEEE
// PAMI 22(11), 2000): one homography per view, the intrinsic matrix from the
// homographies, then the pose of every view. Used to start the calibration in
// which the target positions are found together with the cameras.
//
// Point arrays: x, y the dot in its plane's own frame (z = 0), X, Y its image
// position (pixels); the points of plane i are idx[i] .. idx[i+1]-1.
// Plane pose row: 12 doubles, the rotation row by row (0..8) then the
// translation (9..11); world point = rotation * plane point + translation.
//
// Numerics: the homographies come from the unnormalised 9 x 9 normal matrix
// A^T A, so noise-free poses are exact to about 1e-7, not to rounding.
//
// Codes (all functions reentrant, nothing process-wide):
//   0    done;
//   -1   memory short; fewer than three planes (the 2n x 6 system is refused
//        by svdcmp); a plane with fewer than four points or a degenerate
//        homography (points on a line, non-finite values, H[8] = 0); views
//        that do not fix the intrinsics (parallel target positions: all
//        homographies share h1, h2 up to scale); intrinsics that are not
//        real and finite (B11 <= 0, B11 B22 - B12^2 <= 0, lambda / B11 <= 0).
// On any failure no pose row is written.
#pragma once

#include "camera/MapFun.h"

// Fills planes[1..n-1] (12 doubles each) from planes[0], the known pose of
// plane 0, and the homographies of the n planes.
int Zhang(int n, const int *idx, const double *x, const double *y, const double *X,
          const double *Y, double **planes);

// Homography of one plane from its count points (H[8] = 1) into Hrow[0]
// (9 values) and its two constraint rows (c12 and c11 - c22, 6 values each)
// into vrow[0], vrow[1]. 0; -1 (memory, count < 4, degenerate homography);
// otherwise the result of svdcmp.
int Zhang_MatB(const double *x, const double *y, const double *X, const double *Y, double **vrow,
               double **Hrow, int count);

// Pose of a plane from its homography H and the intrinsics (alpha, beta focal
// lengths in pixels, gamma skew, uc, vc principal point), composed with the
// reference pose (Rp, tp): R = Rp^T Rh, t = Rp^T (th - tp), where (Rh, th) is
// the plane-to-camera pose of H (rotation orthogonalised by SVD). R: 3 row
// pointers; Vwork 3 x 3 and wwork (3) are scratch. 0 or the result of svdcmp.
int ZhangR_t(const double *H, double **Rp, const double *tp, double **R, double *t,
             double **Vwork, double alpha, double beta, double gamma, double uc, double vc,
             double *wwork);

// Residual summary of any mapping function: maps the n world points with
// map(consts) and writes rms = sqrt(sum d^2 / n), maxErr = max d, d the
// distance to the measured image point. n < 1 gives rms = maxErr = 0.
// Returns 0.
int ErrCalib(const double *x, const double *y, const double *z, const double *X, const double *Y,
             double *consts, int n, double *rms, double *maxErr, fptrMapp map);
