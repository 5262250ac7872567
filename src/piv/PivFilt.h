// Low-pass filter of the grid field after an iteration (FlagFilt 2).
//
// When it runs: once per iteration, after the velocity correction and the
// validation and before the iteration's progress row, on the grid of that
// iteration. With FlagFilt other than 2 it does nothing (FlagFilt 1 filters
// the predictor inside Extrapolate_Vel instead).
//
// What it does: u and then v, each over its 1-based interior
// [1..NRigGriglia][1..NColGriglia], go through FilterADStart1
// (kernels/FFT3Tomo_interp.h) with the cut-offs converted from pixels to grid
// steps, CutOffH/PassoH and CutOffW/PassoW (float divisions), and the
// roll-offs VelCutH, VelCutW. Components with a wavelength of at least the
// cut-off pass; shorter ones are damped by the filter's Gaussian roll-off (or
// removed when the roll-off is negative); a constant or linear field passes
// unchanged. The border rows and columns of the grids are not written. uSec,
// vSec and Info are not touched.
//
// Threads: runs on the caller's thread; the line filters take the FFT
// planning lock only to create and destroy their plans.
#pragma once

#include "piv/Piv.h"

// 0 (also when FlagFilt is not 2); -1 when the filter of v fails, else the
// result of the filter of u (non-zero when its line filter could not be made).
// Both components are filtered even when the first fails. -1 for a null state
// or a missing grid.
int FiltraGriglia(PIV_WorkState *w);
