// From the image back to the world: inversion of any camera model at a given
// depth, viewing-angle tangents of a line of sight, the line of sight between
// two depths (refracted through the wall for the cylinder model), clipping of
// a segment to a depth range and a local resolution estimate.
//
// Inversion (Img2Vol, Img2VolDouble, FImg2Vol): Newton's method on (x, y) at
// the fixed depth z, with a backward-difference Jacobian (step 0.1, factor 10)
// frozen for up to 4 steps; the world point holds the start values on entry
// and the last iterate on return. Result 0 when the last squared step is below
// 1e-4, -1 otherwise. A singular Jacobian (|det| < 1e-21) returns -1 at once
// and adds one to FlagInvMapping; non-convergence is not counted. Budgets:
//   Img2Vol        float point, model in double, Newton in float; 4 x 4 steps,
//                  at most 28 model evaluations.
//   Img2VolDouble  everything in double; 4 x 4 steps, at most 28 evaluations.
//   FImg2Vol       float model and constants; 5 x 4 steps, at most 35
//                  evaluations; a step longer than the one before ends the
//                  inner loop so the next Jacobian is taken at once; also
//                  rejects a det that is not a normal float or whose inverse
//                  is below 1e-21.
// The B-spline model (calbSplinePh / fCalbSplinePh) is inverted directly by
// its inverse map: Img2Vol then always returns 0, the other two return the
// inverse map's result.
//
// The routines use the image point a mapping function writes and ignore its
// result code. Thread safety: reentrant, each caller owns its world point; the
// only shared write is the atomic FlagInvMapping.
#pragma once

#include "camera/MapFun.h"

int Img2Vol(Tom_Real P[3], double *constants, fptrMapp fn, Tom_Real X, Tom_Real Y);
int Img2VolDouble(double P[3], double *constants, fptrMapp fn, double X, double Y);
int FImg2Vol(Tom_Real P[3], Tom_Real *constants, fptrMapp_Tom_Real fn, Tom_Real X, Tom_Real Y);

// dx/dz and dy/dz of the line of sight through (x, y, z), from central
// differences (h = 1e-4, six model evaluations). No failure result: a model
// independent of the coordinate in the fallback denominator gives inf or NaN.
double CalcoloTanAlfa1(double *constants, fptrMapp fn, double x, double y, double z);
double CalcoloTanBeta1(double *constants, fptrMapp fn, double x, double y, double z);

// Line of sight of the image point (X, Y) between the depths of P1 and P2
// (their x, y are start values); both points are overwritten. For the
// cylinder model (TsaiHeiCylMatRot / FTsaiHeiCylMatRot) the ray is refracted
// through the wall and P1, P2 become its entry and exit on the cylinder of
// radius inner - s * thickness. Returns 0, or -1 on a failed inversion, a
// missed intersection, a failed refraction or a ray parallel to the depth
// planes (the points then hold whatever the steps before wrote).
int MaxMinImg2Vol(Tom_Real P1[3], Tom_Real P2[3], double *constants, fptrMapp fn, Tom_Real X,
                  Tom_Real Y, Tom_Real s);
int FMaxMinImg2Vol(Tom_Real P1[3], Tom_Real P2[3], Tom_Real *constants, fptrMapp_Tom_Real fn,
                   Tom_Real X, Tom_Real Y, Tom_Real s);

// Orders the segment by z and moves its ends onto [zMin, zMax] where they lie
// outside. Returns 0, or -1 (nothing changed) when both points have the same z.
// A segment wholly outside the range is not detected.
int MaxMinImg2VolFroLineofSight(double P1[3], double P2[3], double zMin, double zMax);
int FMaxMinImg2VolFromLineofSight(Tom_Real P1[3], Tom_Real P2[3], Tom_Real zMin, Tom_Real zMax);

// Image pixels per world unit across the line of sight at (x, y, z), in the
// x-z plane; -703 when the inversion fails.
Tom_Real CalcRis(double *constants, fptrMapp fn, Tom_Real x, Tom_Real y, Tom_Real z);
Tom_Real FCalcRis(Tom_Real *constants, fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y, Tom_Real z);
// Mean of CalcRis over n cameras (constants[i] per camera); the first
// negative value is returned at once; -1 when n < 1.
Tom_Real CalcMeanRis(int n, double **constants, fptrMapp fn, Tom_Real x, Tom_Real y, Tom_Real z);
Tom_Real FCalcMeanRis(int n, Tom_Real **constants, fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y,
                      Tom_Real z);
