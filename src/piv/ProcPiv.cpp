// Process: one image pair through the iterative engine, and the hand-over of
// its result.
#include "piv/ProcPiv.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"

namespace {

int lastOf(const int *v, int n) { return v[n - 1]; }

void releaseFieldOf(OutputVar *out) {
  Tom_Real ***m[] = {&out->x, &out->y, &out->u, &out->v, &out->sn, &out->FCl, &out->Info};
  for (Tom_Real ***p : m) {
    if (*p) handmade_aligned_free(*p);
    *p = nullptr;
  }
}

// The table sized for every row the run can write (at least one, so that the
// first pass of a run without iterations has its row), zero-filled.
int prepareTable(OutputVar *out, int rows) {
  InitProcessingData(&out->DatiIt);
  if (rows < 1) rows = 1;
  if (ReAllocProcessingData(&out->DatiIt, rows) != 0) return kPivErrMemory;
  ProcData *d = &out->DatiIt;
  int *ic[] = {d->It, d->WCella, d->HCella, d->W, d->H, d->NVect, d->ContErorreDc,
               d->ContRemNoise, d->ContCap, d->FlagWindowing, d->FlagDirectCorr};
  for (int *c : ic) std::memset(c, 0, sizeof(int) * rows);
  std::memset(d->Fc, 0, sizeof(float) * rows);
  std::memset(d->FcMedia, 0, sizeof(float) * rows);
  return 0;
}

// Thread counts of one run. The caller's count (FlagNumThreads, else its
// OpenMP default) bounds every team; before the set-up and before every pass
// the default is lowered to the cores other processes leave free, and at the
// end it is what the caller set (FlagNumThreads stays in force, as before).
// Inside a parallel region that allows no nested team nothing is changed.
// A huge caller count is clamped to kPivThreadsPerProcessor per processor.
int cappedThreads(int requested) {
  return std::min(requested, kPivThreadsPerProcessor * std::max(1, omp_get_num_procs()));
}

class RunTeams {
 public:
  explicit RunTeams(const PIV_Input *in)
      : nested_(omp_get_active_level() >= omp_get_max_active_levels()),
        after_(in->FlagNumThreads > 0 ? cappedThreads(in->FlagNumThreads) : omp_get_max_threads()),
        requested_(after_) {}
  ~RunTeams() { omp_set_num_threads(after_); }
  RunTeams(const RunTeams &) = delete;
  RunTeams &operator=(const RunTeams &) = delete;
  void pass() const {
    if (!nested_) omp_set_num_threads(ParFreeCoreCap(requested_));
  }

 private:
  bool nested_;
  int after_, requested_;
};

int report(PIV_WorkState *w) { return w->Out ? w->Out(static_cast<Tom_Real>(w->ItAtt), 0, w) : 0; }

// The window-threshold counts of the last pass, with the thresholds as the
// caller gave them (the working state holds SogliaStd squared).
void keepRejections(const PIV_WorkState *w, const PIV_Input *in, OutputVar *out) {
  out->Rejected.windows = w->NRigGriglia * w->NColGriglia;
  out->Rejected.noise = w->ContRejNoise;
  out->Rejected.contrast = w->ContRejStd;
  out->Rejected.SogliaNoise = in->SogliaNoise;
  out->Rejected.SogliaStd = in->SogliaStd;
}

}  // namespace

int Process(PIV_Input *in, OutputVar *out) {
  if (!in || !out) return kPivErrMemory;
  RunTeams teams(in);
  teams.pass();
  const double t0 = omp_get_wtime();
  out->tTot = out->tDistorte = out->tInit = out->tValid = out->tProc = out->tExtrVel =
      out->tRemNoise = 0.0;
  out->Rejected = PivWindowRejections{};

  // A restart needs a field to start from; without one it is refused before
  // anything is built.
  const bool restart = in->ItAtt != -1000;
  if (restart && (!out->u || !out->v || out->NColVet < 1 || out->NRigVet < 1)) {
    releaseFieldOf(out);
    return kPivErrRestart;
  }

  PIV_WorkState *w = nullptr;
  int rc = AllocaAndInit(&w, in);
  if (rc != 0) {
    if (restart) releaseFieldOf(out);
    return rc;
  }

  int h;
  if (!restart) {
    Refine2(w, 0);
    if (prepareTable(out, w->NitTot) != 0) {
      DeAllocaTutto(w);
      in->DxRad = in->DyRad = nullptr;
      return kPivErrMemory;
    }
    out->tInit = omp_get_wtime() - t0;
    teams.pass();
    h = PrimoCicloProcess(w, out);
  } else {
    h = InserisciDati(w, out);
    w->NIterazioni += w->ItAtt;
    // Rows up to the last iteration, ItAtt = NIterazioni.
    w->NitTot = w->NIterazioni + w->numInitIt;
    if (prepareTable(out, w->NitTot) != 0) {
      DeAllocaTutto(w);
      in->DxRad = in->DyRad = nullptr;
      return kPivErrMemory;
    }
    out->tInit = omp_get_wtime() - t0;
  }

  int l = report(w);
  while (h == 0 && l == 0 && w->ItAtt < 0) {
    teams.pass();
    h = CicloProcess(w, out);
    l = report(w);
  }
  // A quit asked for during the initial passes takes effect here.
  while (h == 0 && l == 0 && w->ItAtt < w->NIterazioni && w->FlagEsci == 0) {
    teams.pass();
    h = CicloProcess(w, out);
    l = report(w);
  }

  keepRejections(w, in, out);
  if (h == 0 && l == 0) {
    CopiaDati(w, out);
    DeAllocaMem(w);
    in->DxRad = in->DyRad = nullptr;
    out->tTot = omp_get_wtime() - t0;
    return 0;
  }
  DeAllocaTutto(w);
  in->DxRad = in->DyRad = nullptr;
  return h != 0 ? h : kPivErrStop;
}

int InserisciDati(PIV_WorkState *w, OutputVar *out) {
  if (!out->u || !out->v || out->NColVet < 1 || out->NRigVet < 1) {
    releaseFieldOf(out);
    return kPivErrRestart;
  }
  w->ItIniz = w->ItAtt;
  w->IndIt = 0;
  // The field of a restart lies on the final grid of the schedule.
  w->PassoH = lastOf(w->HOverlapVec, w->DimHOverlapVec);
  w->PassoW = lastOf(w->WOverlapVec, w->DimWOverlapVec);
  w->HCellaIt = lastOf(w->HCellaVec, w->DimHCellaVec);
  w->WCellaIt = lastOf(w->WCellaVec, w->DimWCellaVec);
  if (w->FlagBordo) {
    w->HCellaGriglia = 2 * w->PassoH - (w->HCellaIt % 2);
    w->WCellaGriglia = 2 * w->PassoW - (w->WCellaIt % 2);
  } else {
    w->HCellaGriglia = w->HCellaIt;
    w->WCellaGriglia = w->WCellaIt;
  }
  int NRf, NCf;
  PivGridSize(w->ImgH, w->ImgW, w->HCellaGriglia, w->WCellaGriglia, w->PassoH, w->PassoW, &NRf,
              &NCf);
  int rc = 0;
  if (out->NColVet > NCf || out->NRigVet > NRf) {
    rc = kPivErrRestart;
  } else {
    w->NColGriglia = out->NColVet;
    w->NRigGriglia = out->NRigVet;
    const float ku = static_cast<float>(w->dt * w->RisX * 100.0 * 1e-6);
    const float kv = static_cast<float>(w->dt * w->RisY * 100.0 * 1e-6);
    for (int i = 1; i <= out->NRigVet; ++i)
      for (int j = 1; j <= out->NColVet; ++j) {
        w->u[i][j] = out->u[i][j] * ku;
        w->v[i][j] = out->v[i][j] * kv;
      }
  }
  w->NColGrigliaOld = w->NColGriglia;
  w->NRigGrigliaOld = w->NRigGriglia;
  w->HCellaGrigliaOld = w->HCellaGriglia;
  w->WCellaGrigliaOld = w->WCellaGriglia;
  w->PassoHOld = w->PassoH;
  w->PassoWOld = w->PassoW;
  releaseFieldOf(out);
  return rc;
}

int CopiaDati(PIV_WorkState *w, OutputVar *out) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  out->x = w->x;
  out->y = w->y;
  out->sn = w->sn;
  out->FCl = w->FCl;
  out->Info = w->Info;
  if (w->flagAdaptive > 0)
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) w->sn[i][j] = w->LarWin[i][j];
  out->NVect = w->NVect;
  out->HCella = w->HCellaIt;
  out->WCella = w->WCellaIt;
  out->FC = w->FC;
  if (std::fabs(w->InfoSi - 1.0f) > 0.001f || std::fabs(w->InfoNo) > 0.001f)
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) w->Info[i][j] = w->Info[i][j] * w->InfoSi + w->InfoNo;
  const float fu = 1e6f / ((w->dt * w->RisX) * 100.0f);
  const float fv = 1e6f / ((w->dt * w->RisY) * 100.0f);
  if (w->FlagDenso) {
    out->u = w->UPred;
    out->v = w->VPred;
    out->NColVet = w->ImgW;
    out->NRigVet = w->ImgH;
    // In place: [i+1][j+1] is written after every element it could overwrite
    // has been read.
    for (int i = w->ImgH - 1; i >= 0; --i)
      for (int j = w->ImgW - 1; j >= 0; --j) {
        out->u[i + 1][j + 1] = fu * w->UPred[i][j];
        out->v[i + 1][j + 1] = fv * w->VPred[i][j];
        out->x[i + 1][j + 1] = (j + 0.5f) / w->RisX;
        out->y[i + 1][j + 1] = (i + 0.5f) / w->RisY;
      }
  } else {
    out->u = w->u;
    out->v = w->v;
    out->NColVet = C;
    out->NRigVet = R;
    // The grid of the last pass (the final schedule entry once the schedule
    // has run through).
    const int sc = w->PassoW, sr = w->PassoH;
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j) {
        out->x[i + 1][j + 1] = (j * sc + w->WCellaGriglia * 0.5f) / w->RisX;
        out->y[i + 1][j + 1] = (i * sr + w->HCellaGriglia * 0.5f) / w->RisY;
        out->u[i + 1][j + 1] *= fu;
        out->v[i + 1][j + 1] *= fv;
      }
  }
  return 0;
}
