// Defaults, allocation and release of the PIV run records.
#include "piv/Piv.h"

#include <atomic>
#include <cstring>

#include "foundation/all_deall.h"

// Matches the SogliaNoise default below.
float SOGLIANOISE = 2.0f;
// SogliaStd^4 for the default SogliaStd of 3 (3^4 = 81).
float SOGLIASTD = 81.0f;

namespace {
// Allocations left before the injected failure; 0 or less means no failure.
std::atomic<int> gFailCountdown{0};
}

void PivFailAllocAfter_ForTest(int n) { gFailCountdown.store(n); }

// A failed compare_exchange_weak reloads c and the loop retries, so concurrent callers each take
// their own value. Only the call that moves the count from 1 to 0 fails: after store(3) the third
// call fails, and later calls do not, since the count stays at 0.
bool PivAllocShouldFail() {
  int c = gFailCountdown.load();
  while (c > 0) {
    if (gFailCountdown.compare_exchange_weak(c, c - 1)) return c == 1;
  }
  return false;
}

int DefaultValues(PIV_Input *in) {
  if (!in) return -1;
  // Forgotten, not freed: the vectors belong to whoever filled them.
  in->HCellaVec = nullptr;
  in->WCellaVec = nullptr;
  in->HOverlapVec = nullptr;
  in->WOverlapVec = nullptr;
  in->MaxDispInCCVec = nullptr;
  in->FlagCalcVelVec = nullptr;
  in->FlagWindowingVec = nullptr;
  in->SemiDimCalcVelVec = nullptr;
  in->FlagDirectCorrVec = nullptr;

  in->NIterazioni = 0;
  in->FlagBordo = 0;
  in->IntIniz = 1;
  in->FlagInt = 0;
  in->IntFin = 1;
  in->IntCorr = 0;
  in->IntVel = 1;
  in->FlagValid = 2;
  in->SemiDimValid = 1;
  in->PassoValid = 1;
  in->SogliaMed = 2.0f;
  in->ErroreMed = 0.5f;
  in->FlagAttivaValSN = 2;
  in->SogliaSN = 1.5f;
  in->SogliaFcl = 0.3f;
  in->FlagValidNog = 0;
  in->SogliaMedia = 0.0f;
  in->SogliaNumVet = 0.0f;
  in->SogliaNoise = 2.0f;
  in->SogliaStd = 3.0f;
  in->FlagCorrHart = 0;
  in->FlagSecMax = 1;
  in->FlagCorrezioneVel = 1;
  in->InfoSi = 1.0f;
  in->InfoNo = 0.0f;
  in->FlagCalcVel = 0;
  in->FlagWindowing = 0;
  in->SemiDimCalcVel = 0;
  in->FlagDirectCorr = 1;
  in->FlagSommaProd = 1;
  in->flagAdaptive = 0;
  in->MaxC = 0.75f;
  in->MinC = 0.4f;
  in->LarMin = 1;
  in->LarMax = 16;
  // -1000 asks Process for a fresh run rather than a restart.
  in->ItAtt = -1000;
  in->FlagFilt = 0;
  in->CutOffH = 18.0f;
  in->CutOffW = 18.0f;
  in->VelCutH = -1.0f;
  in->VelCutW = -1.0f;
  in->FlagRemNoise = 0;
  in->PercFc = -3.0f;
  in->PercCap = -0.001f;
  in->FlagNumThreads = 0;
  return 0;
}

int InitOutVar(OutputVar *out) {
  if (!out) return -1;
  // Also empties DatiIt and Rejected, since both are held by value.
  std::memset(out, 0, sizeof(*out));
  return 0;
}

int FreeOutVarVect(OutputVar *out) {
  if (!out) return -1;
  // Addresses of the fields, so that each one can be freed and nulled in place.
  Tom_Real ***m[] = {&out->x, &out->y, &out->u, &out->v, &out->sn,
                     &out->FCl, &out->Info, &out->z, &out->w};
  for (Tom_Real ***p : m) {
    if (*p) handmade_aligned_free(*p);
    *p = nullptr;
  }
  return 0;
}

int FreeOutVar(OutputVar *out) {
  if (!out) return -1;
  FreeOutVarVect(out);
  // Must come before InitOutVar, which zeroes the column pointers and would leak them.
  DeAllocaProcessingData(&out->DatiIt);
  InitOutVar(out);
  return 0;
}

int InitProcessingData(ProcData *d) {
  if (!d) return -1;
  std::memset(d, 0, sizeof(*d));
  return 0;
}

namespace {
// The thirteen columns in table order; every column holds 4-byte elements.
void **columnSlot(ProcData *d, int k) {
  // Rebuilt on each call from the fields of d; k must lie in 0..kColumns-1.
  void **slots[] = {
      reinterpret_cast<void **>(&d->It),           reinterpret_cast<void **>(&d->WCella),
      reinterpret_cast<void **>(&d->HCella),       reinterpret_cast<void **>(&d->W),
      reinterpret_cast<void **>(&d->H),            reinterpret_cast<void **>(&d->NVect),
      reinterpret_cast<void **>(&d->ContErorreDc), reinterpret_cast<void **>(&d->ContRemNoise),
      reinterpret_cast<void **>(&d->ContCap),      reinterpret_cast<void **>(&d->FlagWindowing),
      reinterpret_cast<void **>(&d->FlagDirectCorr), reinterpret_cast<void **>(&d->Fc),
      reinterpret_cast<void **>(&d->FcMedia)};
  return slots[k];
}
constexpr int kColumns = 13;
// Each column's size is n * 4 bytes, which is only right for 4-byte elements.
static_assert(sizeof(int) == 4 && sizeof(float) == 4, "ProcData columns hold 4-byte rows");
}  // namespace

int DeAllocaProcessingData(ProcData *d) {
  if (!d) return -1;
  for (int k = 0; k < kColumns; ++k) {
    void **slot = columnSlot(d, k);
    if (*slot) handmade_aligned_free(*slot);
    *slot = nullptr;
  }
  return 0;
}

int AllocProcessingData(ProcData *d, int n) {
  if (!d || n < 0) return -1;
  // Set first; a failure below resets it to 0 along with the columns.
  d->NitTot = n;
  for (int k = 0; k < kColumns; ++k) {
    void **slot = columnSlot(d, k);
    // At least one byte, so that an empty table still has valid columns.
    *slot = PivAllocShouldFail() ? nullptr
                                 : handmade_aligned_malloc(static_cast<size_t>(n) * 4 + (n == 0), 64);
    if (!*slot) {
      DeAllocaProcessingData(d);
      d->NitTot = 0;
      return -1;
    }
  }
  return 0;
}

int ReAllocProcessingData(ProcData *d, int n) {
  if (!d || n < 0 || d->NitTot < 0) return -1;
  // With NitTot 10 and n 5, every column becomes 15 rows (60 bytes).
  const int total = d->NitTot + n;
  for (int k = 0; k < kColumns; ++k) {
    void **slot = columnSlot(d, k);
    void *grown = PivAllocShouldFail()
                      ? nullptr
                      : handmade_aligned_realloc(*slot, static_cast<size_t>(total) * 4 + (total == 0), 64);
    if (!grown) {
      // The old block stays valid on a failed resize; release everything so the
      // record is consistent: no columns, no rows.
      DeAllocaProcessingData(d);
      d->NitTot = 0;
      return -1;
    }
    *slot = grown;
  }
  // Updated only after every column has grown, so a failure never leaves a larger NitTot.
  d->NitTot = total;
  return 0;
}
