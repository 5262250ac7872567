// Low-pass filter of the grid field (see PivFilt.h).
#include "piv/PivFilt.h"

#include "kernels/FFT3Tomo_interp.h"

// Filters the grid fields u, then v, only when FlagFilt is 2 (otherwise returns 0); returns -1
// when the state or a field is missing.
int FiltraGriglia(PIV_WorkState *w) {
  if (!w) return -1;
  if (w->FlagFilt != 2) return 0;
  if (!w->u || !w->v) return -1;
  // Cut-offs are expressed in grid steps, e.g. CutOffH 32 with PassoH 16 gives 2.
  const float ch = w->CutOffH / static_cast<float>(w->PassoH);
  const float cw = w->CutOffW / static_cast<float>(w->PassoW);
  int r = FilterADStart1(w->u, w->NRigGriglia, w->NColGriglia, ch, cw, w->VelCutH, w->VelCutW);
  // v is filtered even when u's call returned nonzero; a nonzero v result makes the return -1.
  if (FilterADStart1(w->v, w->NRigGriglia, w->NColGriglia, ch, cw, w->VelCutH, w->VelCutW) != 0)
    r = -1;
  return r;
}
