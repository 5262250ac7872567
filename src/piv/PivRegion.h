// Neighbourhood validation by region growing (fnValidazione when FlagValid is
// 0, FlagAttivaValSN is 0 and FlagValidNog is 1): the grid is partitioned into
// regions of coherent displacement magnitude grown breadth first from seeds;
// regions holding more than L = max(1, trunc(rows*cols*SogliaNumVet)) vectors
// are valid, every other vector invalid and replaced by fnCorreggiVettori.
//
// Growth: from each labelled point, the extrapolation test along its four edge
// directions (magnitude extrapolated linearly, t = 2h - e, accepted when
// |o - t| / |t| < SogliaMedia) and the averaging test on its edge and diagonal
// neighbours (accepted when |a - m| / a < SogliaMedia, a the mean magnitude of
// the labelled neighbours). Relative deviations of 0 over 0 (zero
// displacements) count as 0, so a stagnant flow grows regions like any other;
// its seed quality is q = 0 when both D and M are 0.
// Configuration pitfall: SogliaMedia 0 (the default) accepts nothing by either
// relative test, so every region is a single seed and nothing is valid.
//
// While it runs Info holds region labels (0 unassigned, k for region k); at
// the end Info holds 1 (valid region) or 0, NVect the vectors of valid regions
// and NVectNonCalc the count of Info 0 taken on entry. At most 19 regions are
// grown; vectors no region reaches end invalid.
// Grid positions 1-based. Single-threaded.
#pragma once

#include "piv/Piv.h"

struct DatiValidNogPunto {
  int r;
  int c;
};

// Growth state of one call.
struct DatiValidNog {
  DatiValidNogPunto *Punti;  // assigned vectors in order of assignment; the queue
  int *FineRegione;          // FineRegione[k-1]: length of Punti when region k was done
  int MaxRegioni;            // 20 at the start; at the end the number of regions
  int Corrente;              // index in Punti of the point being examined
  int NPunti;                // entries of Punti
  int Regione;               // label of the region being grown (from 1)
  int Libero;                // label of unassigned vectors (0)
  float SogliaMedia;
  float SogliaNumVet;
};

// -1 when Punti or FineRegione cannot be allocated (Info untouched, no
// replacement); otherwise the result of fnCorreggiVettori (0, or -5).
int ValidazioneNog(PIV_WorkState *w);
// Seed of the next region at Punti[Corrente]: 0, or -1 when none qualifies.
int Step1ValidNog(PIV_WorkState *w, DatiValidNog *s);
// Labels the seed and grows the region until the queue is empty; 1.
int Step2ValidNog(PIV_WorkState *w, DatiValidNog *s);
// Examines the eight neighbours of Punti[Corrente]; 1.
int ControllaViciniValidNog(PIV_WorkState *w, DatiValidNog *s);
// Extrapolation test along (r, c) -> (r2, c2) -> (2r2 - r, 2c2 - c), then the
// averaging test on (r2, c2); 0.
int ControllaViciniValidNogExt(PIV_WorkState *w, DatiValidNog *s, int r, int c, int r2, int c2);
// Averaging test on an unassigned (r, c); 0.
int ControllaViciniValidNogAver(PIV_WorkState *w, DatiValidNog *s, int r, int c);
