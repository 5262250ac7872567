// Predictor extrapolation from the vector grid to every pixel
// (Extrapolate_Vel and its schemes) and the symmetric image deformation of a
// PIV iteration (Distorte_Image), including the rectification of raw stereo
// camera images through the laser plane and the camera's mapping function.
//
// Inputs (PIV_WorkState, piv/Piv.h)
//   Grid: nVettY x nVettX vectors in uGrid/vGrid[1..nVettY][1..nVettX] (a ring
//   of one element around, rows contiguous, row length >= nVettX + 2), window
//   HCellaAtt x WCellaAtt, steps HOverlapAtt, WOverlapAtt. Grid row k stands
//   for pixel row cy(k) = (k-1)*HOverlapAtt + (HCellaAtt-1)/2, column l for
//   cx(l) = (l-1)*WOverlapAtt + (WCellaAtt-1)/2.
//   Dense fields dxPix/dyPix: rows 0..ImgH-1, columns 0..ImgW-1 written
//   (padded FFT matrices: never assume a row stride).
//   The extrapolation consumes the grid fields: scheme 2 writes the ring,
//   scheme 5 leaves shifted-linear coefficients, schemes 52..70 leave packed
//   B-spline coefficients. The caller refills them before reading them again.
//
// VelocityInterpScheme (IntVel), looked up in kVelInterpTable:
//   1 bilinear, continued linearly beyond the outer centres
//   2 quadratic on six-node triangles over a grid padded by one ring
//   3, 4 FFT zero padding (Interp1D_Lin, Interp1D_Prol), rows then columns
//   5 shifted linear, constant beyond the outer (shifted) centres
//   52..70 B-spline of degree code - 50, mirror continuation beyond the
//          centres (positions folded into the grid first; grids shorter than
//          half the spline window are evaluated with full mirror folding, so
//          no pixel falls to the evaluator's 0 region)
//   other: nothing is computed
// A grid with one row (column) is constant along the rows (columns).
//
// ImageInterpScheme (IntAtt): kernels of kernels/distorte.h by
// kImageSchemeTable; 0, 3, 4 and codes without a kernel deform nothing.
//
// Results: 0; -1 when a prefilter, filter, interpolator or kernel fails, or
// when the grid is empty or has a non-positive step along an axis with more
// than one vector (the dense fields are then left as they were, unless the
// failing step was the filter).
//
// Threads: the bilinear and B-spline schemes, the clamp, the rectification
// mapping and most kernels open their own OpenMP regions; everything else runs
// on the calling thread. Concurrent PIV runs each use their own working state.
#pragma once

#include "foundation/TomTypes.h"
#include "piv/Piv.h"

// ------------------------------------------------------------ extrapolation

// IntAtt a window-shifting scheme (0, 3, 4): returns 0 at once. Otherwise the scheme of IntVel, then with
// FlagFilt 1 FilterAD on both dense fields, then with bit 4 of
// FlagAttivaValSN LimitDisplacementExtrapolatedVel.
int Extrapolate_Vel(PIV_WorkState *w);
int Extrapolate_Vel_Bilineare1(PIV_WorkState *w);
int Extrapolate_Vel_Simplessi(PIV_WorkState *w);
// Both components (u then v); the first failure stops.
int Extrapolate_Vel_ZeroPadAD(PIV_WorkState *w);
// One component with Interp1D_Lin (IntVel 3) or Interp1D_Prol (otherwise).
int Extrapolate_Vel_ZeroPadADUnaVar(PIV_WorkState *w, Tom_Real **grid, Tom_Real **dense);
int Extrapolate_Vel_Linear(PIV_WorkState *w);
int Extrapolate_Vel_BSpline2D(PIV_WorkState *w, int degree);
// Clamps dxPix to +-WCellaVec[0]/2 and dyPix to +-HCellaVec[0]/2.
int LimitDisplacementExtrapolatedVel(PIV_WorkState *w);
// Bilinear interpolation of the previous grid (nVettXPrec, ... HOverlapPrec,
// WOverlapPrec) at the centres of the current grid, stored per grid point in
// dxPix[k][l], dyPix[k][l] (1-based). Positions beyond the previous grid's
// ring continue the ring cells linearly.
int Extrapolate_Vel_Bilineare_MovingWindow(PIV_WorkState *w);

// The six-node quadratic triangles. mode 1: copies the six grid values around
// (r, c) into nodes and returns 0. Other modes: the interpolant of nodes at
// the local position (x columns, y rows from node (r, c)); r, c, grid unused.
float SimplessoSuDx(int r, int c, Tom_Real **grid, float nodes[6], int mode, float x, float y);
float SimplessoSuSx(int r, int c, Tom_Real **grid, float nodes[6], int mode, float x, float y);
float SimplessoGiuDx(int r, int c, Tom_Real **grid, float nodes[6], int mode, float x, float y);
float SimplessoGiuSx(int r, int c, Tom_Real **grid, float nodes[6], int mode, float x, float y);

typedef int (*VelInterpFn)(PIV_WorkState *w, int code);
// One row per VelocityInterpScheme family; the one place that knows the codes.
struct VelInterpEntry {
    int codeFirst;  // VelocityInterpScheme codes codeFirst..codeLast
    int codeLast;
    VelInterpFn function;  // NULL: no predictor is computed (scheme 0)
    const char *name;
    int acceptedByRun;     // Process accepts it (0..5, 52..70)
    int acceptedByChecks;  // the process checks of a file accept it (1..5, 52..70)
};
extern const VelInterpEntry kVelInterpTable[];
extern const int kVelInterpCount;
// Row of a code, NULL for codes that are not velocity schemes.
const VelInterpEntry *FindVelScheme(int code);
// Row of a code that computes a predictor; NULL for every other code.
const VelInterpEntry *FindVelInterp(int code);
bool VelSchemeAcceptedByRun(int code);
bool VelSchemeAcceptedByChecks(int code);

// ------------------------------------------------------------ deformation

// Without FlagRad: image A resampled at -dxPix/2, -dyPix/2 into ImgADef and
// image B at +dxPix/2, +dyPix/2 into ImgBDef. With FlagRad: the same half
// steps mapped through the laser plane and the camera (CalcoloDxDyPIVALL)
// into camera-pixel offsets, applied with scale 1. 0, or -1 when a kernel or
// the rectification set-up fails (the first failure stops).
int Distorte_Image(PIV_WorkState *w, int code);
// The same; where the scheme's table row has a pair kernel (and no FlagRad)
// both images are resampled in one region and, when moments is not NULL
// (5 * ImgH doubles), the pair kernel's row sums of the two deformed images
// are left there and *summed (if not NULL) is set true; else *summed is false.
int Distorte_ImageMoments(PIV_WorkState *w, int code, double *moments, bool *summed);
// One image through the kernel of code (source or coeff by the table), output
// ImgH x ImgW from a source ImgHOri x ImgWOri. 0 for codes without kernel;
// the kernel's result otherwise; -1 for missing matrices.
int Distorte_ImageUnica(PIV_WorkState *w, Tom_Real **source, Tom_Real **out, Tom_Real **coeff,
                        Tom_Real **dx, Tom_Real **dy, float fill, float scale, int code);
// dxRad/dyRad for the half step s: output pixel (i, j) is the rectified cell
// centred at (j + 0.5 + s*dxPix, i + 0.5 + s*dyPix) rectified pixels, mapped
// to world (x, y) on the laser plane and through pDatiProc->IntPar into the
// camera; the offsets are relative to (ColPart + j, RigaPart + i). A pixel the
// camera model cannot map (negative result or non-finite point) gets an
// offset far outside, so every kernel gives it the fill. The mapping runs in
// an OpenMP region (mapping functions only read their constants).
// -1 when pDatiProc, its function or constants, or the work fields are
// missing, or Cam is not 0 or 1.
int CalcoloDxDyPIVALL(PIV_WorkState *w, float s);
