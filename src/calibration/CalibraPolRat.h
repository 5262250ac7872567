// Calibration driver of the polynomial camera models (FlagCal 1 degree-limited
// polynomial, 2 rational, 3 tensor-product polynomial) for ONE camera: the
// calibration entry calls it once per camera with that camera's dots and
// constant row (declared with the other procedure drivers in CalibCtx.h):
//
//   int CalibraPol_Rat(x, y, z, X, Y, n, cost, flagCal, nCost, par, mapFun,
//                      cb, userArg);
//
//   FlagCal 1 and 3: one linear least-squares fit (CalibraPGen /
//     CalibraTriPGen), no optimiser, no progress output, no use of CS.
//   FlagCal 2: CalibraPol_Rat_NonLin below.
//   x, y, z world and X, Y image coordinates of the n dots; cost the camera's
//   constant row (degrees in 1..3 read, coefficients written), nCost its
//   width (NumCostCalib_All); mapFun is not used: the rational fit always
//   evaluates with the plain RGen, which recounts the monomials of the degree
//   being fitted (the fast evaluator would read derived entries of another
//   degree).
//
// Results (calibration codes, texts by Err_Calib(buf, -3017, code)):
//   0                        done, or stopped by the user through the callback
//                            (CS.esitoOut < 0 then): the constants reached
//                            are stored;
//   CAL_ERR_TOO_FEW_POINTS   fewer dots than CalibraPol_Rat_MinDots, or dots
//                            whose coordinates are all zero or not finite;
//   CAL_ERR_MEMORY           a work buffer could not be allocated;
//   CAL_ERR_NONFINITE        the rational fit met a non-finite value;
//   CAL_ERR_UNKNOWN_MODEL    a constant row too short for the degrees it
//                            holds, a model without monomials, or a
//                            decomposition that did not converge;
//   -1                       flagCal is not 1, 2 or 3.
// On any error the constants are left unchanged.
//
// Threads: the rational fit uses the process-wide context CS (one
// calibration at a time); its error sums run in OpenMP loops.
#pragma once

#include "calibration/CalibCtx.h"

// Non-linear fit of the rational model, degree by degree:
//  1. Candidate A: the algebraic fit at degrees (1, 1, 1); candidate B: the
//     algebraic fit at degrees min(2, given) (A again for target degree 1);
//     the better of the two, or the given constants when they are better
//     still.
//  2. From degree 2 (or straight at the target degree D when the given
//     constants won) up to D: the start is carried into the layout of degree
//     k and all its 3N - 1 coefficients are refined by Levenberg-Marquardt
//     (tolerance 1e-10 below D, ParOpt.TolMin at D, ParOpt.NItPowell
//     iterations); progress lines show k as the outer iteration. A stop asked
//     through the callback ends the loop.
//  3. The set reached, carried into the target layout, is stored unless the
//     given constants reproduce the dots better (so a target degree of 0 or
//     1, a stop or a fit that could not improve never loses the better set).
// Results as CalibraPol_Rat.
int CalibraPol_Rat_NonLin(double *x, double *y, double *z, double *X, double *Y, double *cost,
                          int n, int flagCal, int nCost, ParOpt *par, fptrMapp mapFun,
                          fptrCalibMsg cb, void *userArg);

// Fewest dots of one camera for the model whose degrees the constant row
// holds: the number of monomials for FlagCal 1 and 3; for the rational model
// enough for its 3N - 1 coefficients (two measurements per dot), at least N.
// 0 for a model without monomials; -1 for another flagCal.
int CalibraPol_Rat_MinDots(int flagCal, const double *cost);
