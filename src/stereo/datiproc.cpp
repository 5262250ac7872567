// Life cycle of the stereo records: emptying, release and defaults.
#include "stereo/datiproc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/PivCfg.h"
#include "piv/PivStat.h"

namespace {
// Allocations left before the injected failure; 0 means no failure is armed.
std::atomic<int> gFailCountdown{0};

// Emptying the slot right after the free means a later pass over the same record finds nothing
// left to free.
template <typename T>
void Rilascia(T *&slot) {
  handmade_aligned_free(slot);
  slot = nullptr;
}

// Every buffer slot of the record from cost to dY, in one place, so that
// emptying and releasing can never disagree.
template <typename F>
void PerOgniBuffer(datiproc *dp, F f) {
  f(dp->cost);
  for (int k = 0; k < 2; k++) {
    f(dp->ImgA[k]);
    f(dp->ImgB[k]);
    f(dp->SImgA[k]);
    f(dp->SImgB[k]);
    f(dp->ImgAori[k]);
    f(dp->ImgBori[k]);
    f(dp->ImgAradd[k]);
    f(dp->ImgBradd[k]);
    f(dp->dX[k]);
    f(dp->dY[k]);
  }
}

// Every map slot of DispAvgCorr, listed once for the release.
template <typename F>
void PerOgniMappa(DispAvgCorr *d, F f) {
  f(d->teta);
  f(d->dOrt);
  f(d->dPar);
  f(d->dParOld);
  f(d->widthPar);
  f(d->maxCC);
  f(d->x);
  f(d->y);
  f(d->z);
  f(d->info);
  f(d->tanCsi);
  f(d->CC);
  f(d->CCrot);
}

// Forgets the statistics matrices and acc through member pointers without releasing them, so use
// it only on a record that holds none.
void SvuotaStat(StatVar *st) {
  float **StatVar::*mats[] = {&StatVar::x,   &StatVar::y,   &StatVar::u,      &StatVar::v,
                              &StatVar::uup, &StatVar::vvp, &StatVar::uvp,    &StatVar::NumVet,
                              &StatVar::w,   &StatVar::wwp, &StatVar::vwp,    &StatVar::uwp,
                              &StatVar::z};
  for (auto m : mats) st->*m = nullptr;
  st->acc = nullptr;
}

void SvuotaImgLette(datiproc *dp) {
  for (int k = 0; k < 2; k++) {
    dp->ImgA[k] = nullptr;
    dp->ImgB[k] = nullptr;
    dp->SImgA[k] = nullptr;
    dp->SImgB[k] = nullptr;
  }
}
}  // namespace

// A negative or zero n is stored as 0, which disarms the injection.
void StereoFailAllocAfter_ForTest(int n) { gFailCountdown.store(n > 0 ? n : 0); }
int StereoFailAllocPending_ForTest() { return gFailCountdown.load(); }

// With n = 3, the calls take the count 3→2 and 2→1 and return false, then 1→0 and return true, and
// later calls see 0 and return false. A failed compare_exchange reloads c, so concurrent callers
// each take one step and only one of them sees 1.
bool StereoAllocShouldFail() {
  int c = gFailCountdown.load();
  while (c > 0) {
    if (gFailCountdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

// The slots are forgotten, not freed, so call this on a new record or after dealDatiProc, or the
// buffers are lost.
int initDatiProc(datiproc *dp) {
  if (!dp) return -1;
  PerOgniBuffer(dp, [](auto *&slot) { slot = nullptr; });
  dp->FlagCoordRad = 0;
  return 0;
}

int dealDatiProc(datiproc *dp) {
  if (!dp) return -1;
  PerOgniBuffer(dp, [](auto *&slot) { Rilascia(slot); });
  return 0;
}

int DeallImgDatiproc(datiproc *dp) {
  if (!dp) return -1;
  for (int k = 0; k < 2; k++) {
    Rilascia(dp->ImgA[k]);
    Rilascia(dp->ImgB[k]);
    Rilascia(dp->SImgA[k]);
    Rilascia(dp->SImgB[k]);
  }
  return 0;
}

// dp is emptied before d is checked, so it is emptied even when this returns -1.
int InitDisparityAvgCor(datiproc *dp, DispAvgCorr *d) {
  if (dp) initDatiProc(dp);
  if (!d) return -1;
  std::memset(d, 0, sizeof *d);
  d->nIterMaxValid = 5;
  d->numStd = 3.0f;
  d->minStdDOrt = 0.2f;
  d->minStdDPar = 0.2f;
  d->minStdMaxCC = 0.2f;
  return 0;
}

int deallocaStructDispAvgCorr(DispAvgCorr *d) {
  if (!d) return -1;
  PerOgniMappa(d, [](auto *&slot) { Rilascia(slot); });
  return 0;
}

// Releasing must come before InitDisparityAvgCor, which forgets the slots without freeing them.
int DeallocaDisparityAvgCor(datiproc *dp, DispAvgCorr *d) {
  dealDatiProc(dp);
  deallocaStructDispAvgCorr(d);
  InitDisparityAvgCor(dp, d);
  return 0;
}

int InitTuttoDisparity(datiproc *dp, PIV_Input *inp, StatVar *st) {
  if (!dp || !inp || !st) return -1;
  // The buffer pointer is dropped without a free, so this must run before the job allocates the
  // message buffer.
  inp->NomeFile = nullptr;
  inp->pDatiProc = dp;
  initVecsIvar(inp);
  initDatiProc(dp);
  SvuotaStat(st);
  return 0;
}

int DeallocaTuttoDisparity(datiproc *dp, PIV_Input *inp, StatVar *st) {
  dealDatiProc(dp);
  DeallocStat(st);
  if (inp) {
    std::free(inp->NomeFile);
    inp->NomeFile = nullptr;
    DeallocaVecsIvar(inp);
  }
  return 0;
}

int InitTuttoSoloff(datiproc *dp, PIV_Input *inp, StatVar *st) {
  if (!dp || !inp || !st) return -1;
  inp->NomeFile = nullptr;
  inp->pDatiProc = dp;
  dp->cost = nullptr;
  SvuotaImgLette(dp);
  SvuotaStat(st);
  return 0;
}

// Only cost and the images as read are released, the same slots that InitTuttoSoloff empties.
int DeallocaTuttoSoloff(datiproc *dp, PIV_Input *inp, StatVar *st) {
  if (dp) {
    Rilascia(dp->cost);
    DeallImgDatiproc(dp);
  }
  DeallocStat(st);
  if (inp) {
    std::free(inp->NomeFile);
    inp->NomeFile = nullptr;
    DeallocaVecsIvar(inp);
  }
  return 0;
}
