// Target spot detection: the centre of one dot of the calibration target near
// a given image position, to sub-pixel accuracy, in the 16-bit image of the
// current plane (img[piano], ImgH rows of ImgW pixels).
//
// Kinds (FlagPos; > 0 bright dots, < 0 dark dots), one row each of the finder
// table in TrovaPunto.cpp:
//   +-2  extremum pixel, three-point fit per axis  (TrovaPuntoWhite / Black)
//   +-3  weighted centroid beyond Threshold * mean (TrovaPuntoWhiteGeom / BlackGeom)
//   +-1, +-4, +-5, +-6  normalised FFT correlation with a template
//        (TrovaPuntoCCe): 1 the image's own autocorrelation, 4 hard disc,
//        5 soft disc, 6 Gaussian.
//
// Finder contract (fptrTrovaPunto): (record, row, col, &X, &Y); the search
// window is centred on (row, col); X is the refined column, Y the refined row.
// 0 when a dot is accepted (X, Y written), negative otherwise. A dot is never
// accepted within 8 pixels of the image border.
//   Extremum and centroid: window rows max(row - WinH, 0) .. min(row + WinH,
//   ImgH - 1), columns likewise with WinW (clipped at the border).
//   Correlation: a DimWinCC square centred on (row, col) that wraps around
//   the image edges (every index taken modulo the image size).
// Codes: -1 flat or zero-mean window (correlation), missing image, or
// settings out of range (VerificaTrovaPunto: FlagPos, WinW, WinH, DimWinCC);
// -2 no acceptable dot (extremum, centroid); -3 dot too close to the border
// (correlation); -6 no memory for the correlation buffers or plans; -7
// correlation peak below Threshold (outputs untouched).
//
// State: the correlation finder uses the record's ccWin, ccTempl, ccPlan
// (template transform held fixed in the plans) and writes maskCC[piano], the
// display template. InitTrovaPunto prepares the finder of plane piano; it
// rebuilds whenever bit 4 of that plane's flagPlane is set or the finder was
// prepared for another plane, kind or half window, and the correlation
// finder also for another DimWinCC (its buffers keep the side they were made
// with, finderDimWinCC, which is what a search reads). Buffers and plans are
// released by DeallocaTuttoCalib.
// Threads: the finders share the record's buffers and plans: one plane is
// searched at a time, by one thread. No finder prints or allocates; plan
// creation takes the FFT planning lock.
// Method: the three-point Gaussian (log-parabola) peak fit of
// Willert & Gharib, Exp. Fluids 10 (1991) 181-193.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calibration/Calib.h"

// Chooses and prepares the finder of plane piano (see above). 0; -1 for
// settings that VerificaTrovaPunto refuses (trovaPunto unchanged), a missing
// image or a refused (flat) template; -6 memory. Bit 4 of the plane is
// cleared once the finder is ready.
int InitTrovaPunto(Calib *c);

// Limits of the finder settings. A half window (WinW, WinH) runs from
// kFinderWinMin to the largest one whose whole window (2 * half + 1) fits in
// the image (kFinderWinMax before any image); DimWinCC is one of the sides
// allocaCCMask chooses (kCCSides).
constexpr int kFinderWinMin = 3;
constexpr int kFinderWinMax = 1 << 20;
// Checks FlagPos, WinW, WinH (against ImgW, ImgH once an image is set) and
// DimWinCC. 0 when all hold; else -1 with the first field out of range, its
// value and its allowed range written into msg (n bytes; msg may be null).
int VerificaTrovaPunto(const Calib *c, char *msg, size_t n);
// Builds the correlation template of plane piano, the buffers and the plans;
// sets trovaPunto = TrovaPuntoCCe. 0, -1 or -6 as above.
int InitTrovaPuntoCC(Calib *c);

int TrovaPuntoWhite(Calib *c, int row, int col, double *X, double *Y);
int TrovaPuntoBlack(Calib *c, int row, int col, double *X, double *Y);
int TrovaPuntoWhiteGeom(Calib *c, int row, int col, double *X, double *Y);
int TrovaPuntoBlackGeom(Calib *c, int row, int col, double *X, double *Y);
int TrovaPuntoCCe(Calib *c, int row, int col, double *X, double *Y);

// Sub-pixel offset of the extremum from the samples at -1, 0, +1: MaxPar
// fits a parabola to the logarithms when all three are positive (a Gaussian
// peak), else to the values; MinPar fits the values 4096 - a, 4096 - b,
// 4096 - c. 0 when the triple is flat or not curved towards an extremum.
double MaxPar(double a, double b, double c);
double MinPar(double a, double b, double c);

// In place: zero mean and unit energy. -1 (matrix unchanged) when the mean
// is below 1e-6 in magnitude or the window is flat (squared deviations at
// most 1e-10 * n * mean^2); else 0.
int NormalizzaUnaCC(float **m, int rows, int cols);

// Largest pixel of an image (0 for an empty one).
int TrovaMaxImg(uint16_t **img, int rows, int cols);
