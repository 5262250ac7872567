// Correlation peak location: the highest peak within the search half-widths,
// the second peak outside a band around it, their ratio, and three sub-pixel
// estimators (the working-state slot fnSpostamenti):
//   spostamenti   IntCorr 0  separable three-point Gaussian fits after a
//                            one-cell climb (Willert & Gharib 1991 estimator)
//   spostamenti1  IntCorr 1  iterated fit of a biquadratic surface to the
//                            logarithms of the 3 x 3 neighbourhood (2-D Gauss)
//   spostamenti2  IntCorr 2  extremum of the least-squares quadratic surface
//                            of the 3 x 3 neighbourhood (biased, unbounded)
//
// Input: the peak record of a workspace (piv/PivWorkspace.h) with Corr, W, H,
// LimX, LimY and PesoCorr set. The highest-peak fits use Corr * PesoCorr.
// Border rule: the map is circular; every neighbour look-up wraps, also after a
// peak moved to index -1 or n. The signed lag of index i is i - n when
// i > n/2, else i.
// Results: the five destinations (x, y in columns and rows, second-peak x, y,
// peak ratio SN) are always written; return 0. A flat neighbourhood makes
// spostamenti2 non-finite, which the correlation pass marks as a wrong vector.
// Thread safety: touches only the given record.
#pragma once

#include "piv/PivWorkspace.h"

int spostamenti(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn);
int spostamenti1(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn);
int spostamenti2(DatiTrovaMax *t, float *x, float *y, float *x2, float *y2, float *sn);

// Highest peak within lags -LimY..LimY x -LimX..LimX (first visited wins on
// ties; columns are the outer loop), then the second peak.
void trovamax1(DatiTrovaMax *t);
void trovamax_TMLim(DatiTrovaMax *t);
// Largest positive value whose rows and columns both lie more than 3 cells
// (periodically) from the highest peak; 0 at cell (0, 0) when there is none.
void trovamax_TMLim1(DatiTrovaMax *t);

// Offsets of the highest peak after at most one climb per direction; may move
// RigMax, ColMax (kept within the map).
void GaussIntNew(DatiTrovaMax *t, float *fx, float *fy);
// Offsets of the peak at (*rig, *col) after at most one move to the largest
// neighbour; the move is written back unwrapped (-1 and n are possible).
void IntSimpl(DatiTrovaMax *t, float *fx, float *fy, int *rig, int *col);
void intgaustm(DatiTrovaMax *t, float *fx, float *fy, int *rig, int *col);
