// FFT zero-padding interpolation of lines of grid values onto denser lines,
// and FFT low-pass filtering of lines and of vector-field matrices.
//
// Line routines (Interp1D_Lin, Interp1D_Prol, Filter1D) follow the plan-mode
// convention of FFT3Tomo.h: mode 0 creates, 1 runs, -1 destroys; any other
// mode returns 0 and does nothing. Unlike the correlation kernels they
// allocate their own two line buffers (*in, *out; the caller keeps the
// pointers, fills *in before every run and reads *out) and release them in
// mode -1; never free them any other way. Plans are 1-D, in place,
// FFTW_ESTIMATE, made and destroyed under the module's FFT planning lock
// (FFT3Tomo.h), so concurrent runs may call these routines at once.
//
// Configuration: each create records its own sizes (n, step, lead, trail, the
// clipped shift flag and the derived lengths) with the buffers it allocates,
// so every interpolator instance (one pair of buffers and plans) carries its
// own configuration and concurrent PIV runs never see each other's. A run must
// pass the same n, step, lead and trail as its create; a run with other sizes
// does nothing and returns -1, a run without a create (NULL buffers or plans)
// does nothing and returns 0. Lines of one sample are constant lines.
//
// Interpolated output line (n input samples x[0..n-1], step output samples
// per input sample, F = flagDeltax clipped to 0..1):
//   out[0 .. lead-1]                       = x[0]
//   out[lead + j], 0 <= j <= step*(n-1)-F  = the line at input position
//                                            (j + F/2)/step
//   out[lead + step*(n-1)+1-F .. NbUtili-1] = x[n-1]   (trail elements)
//   NbUtili = lead + trail + step*(n-1) + 1 - F; later elements unspecified.
// Thread safety: distinct instances are independent; one instance is used by
// one thread at a time.
#pragma once

#include <fftw3.h>

#include "foundation/TomTypes.h"

// Removes the straight line from x[0] to 2x[n-1]-x[n-2] (the line continued
// one sample) before the transform and restores it at the output positions.
// mode 0: NbUtili, or -1 (bad sizes, no memory, no plan: nothing allocated,
// *in, *out, *forward, *inverse NULL). mode 1: 0. mode -1: 0.
int Interp1D_Lin(Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax,
                 int lead, int trail, int mode, fftwf_plan *forward, fftwf_plan *inverse);

// Extends the line with a cubic bridge (through x[n-2], x[n-1], then x[0],
// x[1] one period later) to Interp1D_ProlLength(n) samples so that its
// periodic continuation is smooth, then zero-pads; no trend removal. The
// Nyquist bin is dropped. Same arguments and results as Interp1D_Lin.
int Interp1D_Prol(Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax,
                  int lead, int trail, int mode, fftwf_plan *forward, fftwf_plan *inverse);

// Forward length of Interp1D_Prol: the smallest power of two above n, doubled
// once more when it exceeds n by less than 60 %. -1 when n < 1 or too large.
int Interp1D_ProlLength(int n);

// Low-pass filter of a line of n samples: components with a wavelength of at
// least cutLength samples pass unchanged (bins 0..u, u = floor(n/cutLength));
// above, bin k is weighted by exp(-((k-u)*steepness/u)^2/3) when steepness
// >= 0 and removed when it is negative or not a number. The straight line from
// x[0] to 2x[n-1]-x[n-2] is removed before and restored after, so it always
// passes. cutLength <= 2, <= 0 or not a number keeps every bin; cutLength > n
// (u = 0) keeps the mean of the detrended line only. *in is not modified.
// mode 0: 0 or -1 (nothing allocated); mode 1: 0 (-1 for a size other than the
// create's); mode -1: 0. The floats are read by runs only.
int Filter1D(Tom_Real **in, Tom_Real **out, int n, int mode, fftwf_plan *forward,
             fftwf_plan *inverse, float cutLength, float steepness);

// Filters m[0..ny-1][0..nx-1] in place: every row with (cutW, steepW), then
// every column with (cutH, steepH). 0; -1 when a line filter cannot be created
// (a failure of the row filter leaves m untouched, of the column filter leaves
// it filtered along the rows). Empty matrices return 0 untouched.
int FilterAD(Tom_Real **m, int ny, int nx, float cutH, float cutW, float steepH, float steepW);

// The same on the 1-based interior m[1..ny][1..nx] of a grid matrix; row 0,
// column 0 and anything beyond ny, nx are never written.
int FilterADStart1(Tom_Real **m, int ny, int nx, float cutH, float cutW, float steepH,
                   float steepW);
