// Target grid ordering and plane bookkeeping: from three reference points
// (the origin dot, its neighbour along the first target direction and its
// neighbour along the second) the dots of plane piano are walked, lattice
// step by lattice step, into their grid slots; then the user's removals.
//
// Grid: slot k = ci * H[p] + ri, origin at (W[p] / 2, H[p] / 2). World
// coordinates of slot (ci, ri): x = (ci - W/2) * pasX + L * dx,
// y = (ri - H/2) * pasY + L * dy, where L = (p mod Numpiani_PerCam) & 1 is the
// level of a double target (dx = dy = 0 for a single-level one).
// Walk: each next dot is predicted from the last measured step; a found dot
// is accepted when its step differs from the prediction by at most
// tolX = ax + 0.8 ay, tolY = ay + 0.8 ax (ax = PercErrMax |sx| + 2,
// ay = PercErrMax |sy| + 2, from the step the walk started with); an accepted
// step becomes the next prediction; a missing or refused dot leaves state 0
// and the prediction stands in for it.
//
// Codes of posizioneTom: 0; -10 the spot finder could not be prepared; -2995
// the plane's origin was never given (bit 2 of flagPlane); -2992 no dot at
// the origin; -3 more than W/2 dots on one line of the first direction; -4
// more than H/2 along the second; -8 slot matrices not sized for the plane
// (AzzeraPiano first).
// Threads: one plane of one record at a time (the finder's buffers are
// shared). Nothing here prints; slots visited before a failure keep what the
// walk gave them.
#pragma once

#include "calibration/Calib.h"

// Directions, spacings, origin and grid size of plane p from the reference
// points pts = X0, Y0, X1, Y1, X2, Y2 (pixels of the stored image); clears bit
// 2 of flagPlane[p]. The slot matrices must then be resized (AzzeraPiano).
// 0; -1 (nothing changed) for a plane out of range, a spacing below 2 pixels
// or a grid beyond 2^24 slots over all planes.
int calcolaAng(Calib *c, const double pts[6], int p);

// Detects and orders the dots of plane piano (codes above). The slot states
// are not cleared first: callers clear them (AzzeraPiano or
// AzzeraMemoriaPiano).
int posizioneTom(Calib *c);

// Walks row ri of plane piano on both sides of slot (ci, ri), which holds a
// found dot. (*sx, *sy): the step along the first direction; replaced by the
// measured displacement of the first accepted forward neighbour. 0, or -3
// when more than W / 2 dots were accepted (the start dot not counted).
int TrovaRigaCol(Calib *c, int ci, int ri, double *sx, double *sy);

// Gives state 4 to the first found slot of plane piano within a Chebyshev
// distance below (int)((WinW + WinH) / 4 + 0.5) pixels of (X, Y) (offsets
// rounded half up, truncated towards zero). -1 when a dot was removed, 0 when
// none was near, -2 when the half window is below 3 (WinW + WinH < 6).
int RemovePoint(Calib *c, double X, double Y);

// Applies the removal limits of plane piano: a found slot outside becomes
// state 8, a state-8 slot inside becomes 1 again. Column offset i = ci - W/2
// is outside when Le != 0 and -i >= Le, or Ri != 0 and i >= Ri; row offset
// j = ri - H/2 likewise with Do and Up. 0; -1 without plane storage.
int removePointsLimit(Calib *c);

// Runs the finder at (Y, X) and stores the dot in the first slot of plane
// piano whose state is not 1 (state 1 afterwards). 0; the finder's code; -1
// when no slot is free or the finder is not prepared.
int AddPoint(Calib *c, double X, double Y);

// Counts the slots of state 1 over all planes into Npti; returns it.
int NumPunti(Calib *c);
