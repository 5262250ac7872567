// Image noise removal between the deformation of an iteration and its
// correlation pass: each pixel of the deformed pair is judged against the
// local statistics of its own image.
//
// When it runs
//   The iteration calls RemoveNoiseB after Distorte_Image and before the
//   correlation pass when PercCap > 0, or FlagRemNoise is 1 and ItAtt > 0, or
//   FlagRemNoise < 0 and ItAtt > FlagRemNoise + NIterazioni. It tests nothing
//   of that itself apart from the zeroing switch below.
//
// Rules, for pixel (k, c) with its window rows max(0, k-HCellaIt/2) ..
// min(ImgH-1, k+HCellaIt/2) and columns likewise with WCellaIt/2 (N pixels
// inside the image; border windows count only those), mA, sA the window mean
// and population standard deviation of ImgDefA, dA = A(k, c) - mA (B alike):
//   zeroing (FlagRemNoise 1 and ItAtt > 0, or FlagRemNoise < 0 and
//   FlagRemNoise + NIterazioni < ItAtt), dA*dB < 0 and
//   |dA| + |dB| > PercFc*(|mA| + |mB|): both pixels become 0 and count in
//   ContRemNoise; nothing else happens to them;
//   otherwise, with PercCap > 0: A above mA + PercCap*sA is set to that value,
//   B alike; a position where either was capped counts once in ContCap.
// Statistics come from the images as they were on entry, never from pixels
// already changed. Window sums are float sliding sums along each pixel row; a
// variance that rounding pushes below 0 counts as 0.
//
// Work memory: ImgNoiseA, ImgNoiseB (ImgH x ImgW, made by the run set-up)
// receive the decisions before they are copied back; when they are null the
// call makes its own pair for the duration of the call.
//
// Threads: single-threaded, on the iteration's thread.
#pragma once

#include "piv/Piv.h"

// Filters ImgDefA and ImgDefB in place and sets ContRemNoise and ContCap
// (both counted from 0 in every call). 0; -1 when its work memory cannot be
// allocated or an image is missing: images and counters are then left as they
// were.
int RemoveNoiseB(PIV_WorkState *w);
