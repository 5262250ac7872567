// Triangulation of one world point seen by several cameras, midpoints of two
// lines of sight, and Brent's one-dimensional minimiser.
//
// Cameras: n constant arrays (double for fptrMapp, float for the F routines)
// sharing one mapping function. Measured image points: 2n floats, X then Y of
// camera 0, then camera 1... Gradient rows: 2n pointers to three floats each;
// row 2i holds (dX/dx, dX/dy, dX/dz) of camera i, row 2i+1 the same for Y.
// Gradients are backward differences with the float step 0.1 times 10, four
// model evaluations per camera. The normal matrix M = sum g g^T is returned
// as its adjugate (nine floats, row-major) and 1/det(M): M^-1 = adj / det.
// A singular M (|det| < 1e-21) gives NaN, leaves the adjugate unwritten and
// adds one to FlagInvMapping.
//
// Risolvix: Gauss-Newton on the reprojection error from the caller's world
// point: up to 11 steps with the gradients passed in (recomputed at the point
// first if they give a singular M), then the gradients are recomputed at the
// result and one final step is taken. Returns 10 minus the number of steps
// that missed the stop test |d|^2 <= 1e-5 (0..10), -1 when 11 steps did not
// converge or M stays singular. The world point holds the last iterate.
//
// Thread safety: reentrant; the only shared write is the atomic
// FlagInvMapping. Nothing is allocated.
#pragma once

#include "camera/MapFun.h"

// Gradients at the fixed point (-20, -40, 20). Returns 0.
int CalcaGrad(int n, Tom_Real **grad, double **constants, fptrMapp fn);
// Gradients at (x, y, z). Returns 0.
int FCalcaGrad(int n, Tom_Real **grad, Tom_Real **constants, fptrMapp_Tom_Real fn, Tom_Real x,
               Tom_Real y, Tom_Real z);
// Adjugate of the normal matrix; returns 1/det, or NaN when singular.
Tom_Real CalcaMatDaGrad(int n, Tom_Real adj[9], Tom_Real **grad);
// Gradients at (x, y, z), then CalcaMatDaGrad.
Tom_Real CalcaGradCompl(int n, Tom_Real adj[9], Tom_Real **grad, double **constants, fptrMapp fn,
                        Tom_Real x, Tom_Real y, Tom_Real z);
Tom_Real FCalcaGradCompl(int n, Tom_Real adj[9], Tom_Real **grad, Tom_Real **constants,
                         fptrMapp_Tom_Real fn, Tom_Real x, Tom_Real y, Tom_Real z);

int Risolvix(int n, const Tom_Real *measured, Tom_Real **grad, Tom_Real P[3], double **constants,
             fptrMapp fn);
int FRisolvix(int n, const Tom_Real *measured, Tom_Real **grad, Tom_Real P[3],
              Tom_Real **constants, fptrMapp_Tom_Real fn);

// Writes each camera's image of P into reprojected (2n floats) and returns
// 4 * (sum of squared residuals) / n.
Tom_Real RisolviCalcErr(int n, const Tom_Real P[3], const Tom_Real *measured,
                        Tom_Real *reprojected, double **constants, fptrMapp fn);
Tom_Real FRisolviCalcErr(int n, const Tom_Real P[3], const Tom_Real *measured,
                         Tom_Real *reprojected, Tom_Real **constants, fptrMapp_Tom_Real fn);

// Lines A1A2 and B1B2: writes u = A2 - A1, v = B2 - B1, w = B1 - A1 and
// returns the squared distance of the lines (NaN for parallel lines).
Tom_Real FRisolviInteresezioneRetteDist(const Tom_Real A1[3], const Tom_Real A2[3],
                                        const Tom_Real B1[3], const Tom_Real B2[3], Tom_Real u[3],
                                        Tom_Real v[3], Tom_Real w[3]);
// Midpoint of the shortest segment between A1 + s u and B1 + q v; returns 0,
// or 1e21 with the midpoint unwritten for parallel lines.
Tom_Real FRisolviInteresezionePos(const Tom_Real A1[3], const Tom_Real B1[3], Tom_Real mid[3],
                                  const Tom_Real u[3], const Tom_Real v[3], const Tom_Real w[3]);
// The same from the four points; 0, or -1 for parallel lines.
int FRisolviInteresezionePosSingleStep(const Tom_Real A1[3], const Tom_Real A2[3],
                                       const Tom_Real B1[3], const Tom_Real B2[3],
                                       Tom_Real mid[3]);
// Midpoint as above; returns the squared line distance, or 1e21 for parallel
// lines (midpoint unwritten).
Tom_Real FRisolviInteresezionerette(const Tom_Real A1[3], const Tom_Real A2[3],
                                    const Tom_Real B1[3], const Tom_Real B2[3], Tom_Real mid[3]);

// Brent's minimiser (golden section with parabolic interpolation) on the
// bracket ax < bx < cx (either order of ax, cx) with f(bx) passed in *fbx
// (not evaluated again). Stops when the bracket is within tol * |x| + 2^-52 of
// the best point or after maxIter function calls, silently. Writes the best
// abscissa to *xmin and its value to *fbx and returns that value; maxIter <= 0
// returns at once with bx. fn(data, x) is the function.
Tom_Real brentStructQV(Tom_Real *fbx, Tom_Real (*fn)(void *data, Tom_Real x), int maxIter,
                       void *data, Tom_Real *xmin, Tom_Real ax, Tom_Real bx, Tom_Real cx,
                       Tom_Real tol);
