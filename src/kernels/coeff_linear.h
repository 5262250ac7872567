// Shifted-linear interpolation: the hat interpolant of coefficients shifted by
// tau = 1/2 - sqrt(3)/6 of a sample, with a one-pole causal prefilter that
// makes it pass through every sample.
// Method: T. Blu, P. Thevenaz, M. Unser, "Linear interpolation revitalized",
// IEEE Trans. Image Processing 13(5), 2004.
//
// Layout as in coeff.h: W x H floats, row-major, stride W.
// Coefficients: c[0] = s[0], c[k] = a*s[k] + b*c[k-1] (a = 1/(1-tau),
// b = -tau/(1-tau)) along rows, then along columns.
// Border rule of the evaluator: indexes clamp to the image, so beyond the
// edges the edge coefficients continue as constants; far positions (floor
// below -2 or above W+2) are moved onto the edge sample first.
// Thread safety: no state; both may run on several threads on different
// images. The prefilter runs on the caller's thread.
#pragma once

#include "foundation/TomTypes.h"

// Shift and prefilter constants (single precision).
extern const Tom_Real kShiftLinearTau;
extern const Tom_Real kShiftLinearA;
extern const Tom_Real kShiftLinearB;

// In place, rows then columns. 0; -1 when the row buffer cannot be allocated
// (image untouched) or the column buffer cannot (rows already filtered).
int SamplesToCoefficientsLinear(Tom_Real *image, long W, long H);

// The shifted-linear interpolant at (x, y); 0 for a null or empty image.
Tom_Real InterpolatedValueLinear(const Tom_Real *coefficients, long W, long H, Tom_Real x, Tom_Real y);
