// Pairing between time steps, reordering and path bookkeeping; see
// tracking.h.
#include "particles/tracking.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "particles/kdtree_cartesian.h"
#include "particles/part_faults.h"

namespace {

// A set whose arrays hold its count (the invariant of the containers).
bool setOk(const ParticlesTR *s) {
  if (!s || s->Part.n < 0) return false;
  if (s->Part.n == 0) return true;
  return s->Part.P && s->Dati.D && s->Part.n <= s->Part.nMax && s->Part.n <= s->Dati.nMax;
}

inline int32_t &link(Dati_TR &d, bool fwd) { return fwd ? d.linkDx : d.linkSx; }

// The tree cell: the caller's box, or an empty one that the build widens to
// the points.
void cellOf(const float *box, float mn[3], float mx[3]) {
  for (int d = 0; d < 3; ++d) {
    mn[d] = box ? box[d] : std::numeric_limits<float>::infinity();
    mx[d] = box ? box[3 + d] : -std::numeric_limits<float>::infinity();
  }
}

// A tree over count positions spaced `stride` bytes apart from first, each
// item's data its index. NULL with *listFailed set when the item list cannot
// be allocated.
kd_node *treeOver(const float *first, size_t stride, int count, const float *box, bool *listFailed) {
  *listFailed = false;
  kd_item *items = static_cast<kd_item *>(handmade_aligned_malloc((size_t)count * sizeof(kd_item), 64));
  if (!items) {
    *listFailed = true;
    return nullptr;
  }
  const char *base = reinterpret_cast<const char *>(first);
  for (int i = 0; i < count; ++i)
    items[i] = {const_cast<float *>(reinterpret_cast<const float *>(base + (size_t)i * stride)),
                reinterpret_cast<void *>((intptr_t)i)};
  float mn[3], mx[3];
  cellOf(box, mn, mx);
  kd_node *root = kd_buildTree(items, count, nullptr, nullptr, mn, mx, 3, kd_buildBudget(count));
  handmade_aligned_free(items);
  return root;
}

inline int indexOf(const void *leafData) { return (int)reinterpret_cast<intptr_t>(leafData); }

void writeErrPair(char *buf, size_t len, int matches, double sum, float maxd) {
  if (matches > 0)
    std::snprintf(buf, len, "MeanErr=%g   MaxErr=%g   ", std::sqrt(sum / matches), std::sqrt((double)maxd));
  else
    std::snprintf(buf, len, "MeanErr=n/a   MaxErr=n/a   ");
}

// Work record of one detection in the corrector.
struct DetWork {
  int cand[2];     // predictions within r, nearest first
  float dist[2];
  int nc;          // number of candidates
  int assigned;    // prediction held, -1 none, -3 rejected as a duplicate
  float adist;     // squared distance to the prediction held
};

int pushPath(Percorso *p, int firstStep, int firstIndex, int lastStep, int lastIndex) {
  if (PartShouldFail(PartFault_PathPush)) {
    DeAlloc_Percorso(p);
    return -1;
  }
  return Push_Percorso(p, firstStep, firstIndex, lastStep, lastIndex);
}

int newParts(ParticlesTR *s, Percorso *paths, int step, bool reverse) {
  if (!setOk(s) || !paths) return ERR_TR_ARGS;
  const int from = std::max(0, s->nCont);
  for (int i = from; i < s->Part.n; ++i) {
    const int idx = reverse ? pushPath(paths, -1, -1, step, i) : pushPath(paths, step, i, -1, -1);
    if (idx < 0) {
      // The list is gone: no particle may keep an index into it.
      for (int k = 0; k < s->Part.n; ++k) s->Dati.D[k].path = -1;
      return ERR_PERCORSO_MEM;
    }
    s->Dati.D[i].path = idx;
  }
  return 0;
}

int endParts(ParticlesTR *s, Percorso *paths, int step, int force, bool reverse) {
  if (!setOk(s) || !paths) return ERR_TR_ARGS;
  int rc = 0;
  const int nc = std::min(s->nCont, s->Part.n);
  for (int i = 0; i < nc; ++i) {
    const Dati_TR &d = s->Dati.D[i];
    if (force != 1 && (reverse ? d.linkSx : d.linkDx) >= 0) continue;
    if (d.path < 0) continue;  // ghosts and particles whose path could not be made
    if (d.path >= paths->n) {
      std::printf("particle #%d: path %d beyond the %d paths\n", i, d.path, paths->n);
      rc = ERR_TR_INCONSISTENT;
      continue;
    }
    PathRec &p = paths->P[d.path];
    if (reverse) {
      p.firstStep = step;
      p.firstIndex = i;
    } else {
      p.lastStep = step;
      p.lastIndex = i;
    }
  }
  return rc;
}

// OrdinaBwd / OrdinaB: fwd selects A's link into B; strictB adds OrdinaB's
// ghost test and growth.
int ordina(ParticlesTR *A, ParticlesTR *B, bool fwd, bool copyPaths, bool strictB) {
  if (!setOk(A) || !setOk(B)) return ERR_TR_ARGS;
  const int nA = A->Part.n, nB = B->Part.n;
  int rc = 0;
  // Reverse links, with every link checked first.
  for (int j = 0; j < nA; ++j) {
    int32_t &c = link(A->Dati.D[j], fwd);
    if (c < 0) continue;
    if (c >= nB) {
      std::printf("particle #%d: link %d beyond the %d particles of the next set\n", j, c, nB);
      c = -1;
      rc = ERR_TR_INCONSISTENT;
      continue;
    }
    if (strictB && j >= A->nTrue) {
      std::printf("Qualcosa non funziona\n");
      c = -1;
      rc = ERR_TR_INCONSISTENT;
      continue;
    }
    link(B->Dati.D[c], !fwd) = j;
  }
  // A particle of B claimed twice keeps its last claimant only.
  for (int j = 0; j < nA; ++j) {
    int32_t &c = link(A->Dati.D[j], fwd);
    if (c >= 0 && link(B->Dati.D[c], !fwd) != j) {
      std::printf("particle #%d: particle %d of the next set is linked twice\n", j, c);
      c = -1;
      rc = ERR_TR_INCONSISTENT;
    }
  }
  int front = 0;
  for (int j = 0; j < nA; ++j) {
    int32_t &c = link(A->Dati.D[j], fwd);
    if (c < 0) continue;
    if (strictB && (front >= B->Part.nMax || front >= B->Dati.nMax)) {
      if (ReAlloc_ParticlesTRNum(B, front) != 0) return ERR_TR_ORDINA_GROW;
    }
    if (c != front) {
      // The particle now at the front may be linked from a later A particle.
      const int jj = link(B->Dati.D[front], !fwd);
      ScambiaPa(B, c, front);
      if (jj >= 0 && jj < nA && link(A->Dati.D[jj], fwd) == front) link(A->Dati.D[jj], fwd) = c;
    }
    c = front;
    if (copyPaths) B->Dati.D[front].path = A->Dati.D[j].path;
    ++front;
  }
  B->nCont = front;
  return rc;
}

int moveGhosts(ParticlesTR *s, int a, bool fwdTest) {
  if (!setOk(s)) return ERR_TR_ARGS;
  const int n = s->Part.n;
  if (a < 0) a = 0;
  if (a >= n) return a;
  Dati_TR *D = s->Dati.D;
  auto ghost = [&](int i) { return D[i].linkDx < 0 && D[i].linkSx < 0; };
  for (int i = a; i < n; ++i)
    if (ghost(i)) D[i].path = -1;
  int i = a, e = n - 1;
  for (;;) {
    while (i <= e && !ghost(i)) ++i;
    while (e > i && ghost(e)) --e;
    if (i >= e) break;
    ScambiaPa(s, i, e);
    ++i;
    --e;
  }
  // i is now the first ghost (or n): particles a .. i-1 are kept in front.
  if (i == a) return a;
  const int last = i - 1;
  return last + ((fwdTest ? D[last].linkDx : D[last].linkSx) >= 0 ? 1 : 0);
}

}  // namespace

// ------------------------------------------------------------------ pairing

int TrovaCoppieBPos(ParticlesTR *T, ParticlesTR *U, const float box[6], char *msg, float r) {
  if (!T || !U) return ERR_TR_ARGS;
  if (!setOk(T) || !setOk(U)) return ERR_TR_INCONSISTENT;
  const int nT = T->Part.n, nU = U->Part.n;
  kd_node *root = nullptr;
  if (nT > 0 && nU > 0) {
    bool listFailed;
    root = treeOver(&U->Part.P[0].x, sizeof(Part3D), nU, box, &listFailed);
    if (!root) return listFailed ? ERR_TR_PAIR_LIST : ERR_TR_PAIR_TREE;
  }
  for (int j = 0; j < nU; ++j) {
    U->Dati.D[j].linkSx = -1;
    U->Dati.D[j].path = -1;
  }
  const float r2 = r * r;
  for (int i = 0; i < nT; ++i) {
    T->Dati.D[i].linkDx = -1;
    if (!root) continue;
    const float *pos = &T->Dati.D[i].x;
    float best = 1.00001f * r2;
    const kd_node *nn = kd_nearest_Lib(root, pos, &best, 3);
    if (!nn) continue;
    const float d = kd_dist_sq(nn->location, pos, 3);
    const int j = indexOf(nn->data);
    Dati_TR &u = U->Dati.D[j];
    if (d < r2 && (u.linkSx == -1 || u.err > d)) {
      u.linkSx = i;
      u.err = d;
    }
  }
  kd_destroyTree(root, nullptr, 1);
  int matches = 0;
  double sum = 0.0;
  float maxd = 0.0f;
  for (int j = 0; j < nU; ++j) {
    const int i = U->Dati.D[j].linkSx;
    if (i < 0) continue;
    const float d = U->Dati.D[j].err;
    T->Dati.D[i].linkDx = j;
    T->Dati.D[i].err = d;
    ++matches;
    sum += d;
    maxd = std::max(maxd, d);
  }
  if (msg) {
    char tail[128];
    writeErrPair(tail, sizeof tail, matches, sum, maxd);
    std::snprintf(msg, 1024, "  All=%d False=%d TrueLeft=%d Predictor %s", nU, nU - matches, matches, tail);
  }
  return 0;
}

int TrovaCoppieCorrector(ParticlesTR *N, ParticlesTR *P, ParticlesTR *D, char *msg, const float box[6],
                         int direction, float r) {
  if (!N || !P || !D) return ERR_TR_ARGS;
  if (!setOk(N) || !setOk(P) || !setOk(D)) return ERR_TR_INCONSISTENT;
  const bool fwd = direction == 1;
  const int nN = N->Part.n, nD = D->Part.n, nP = P->Part.n;

  // Every kept particle stands for a distinct detection, so N needs room for
  // the detections (and keeps room for its predictions).
  if (ReAlloc_ParticlesTRNum(N, std::max(nN, nD)) != 0) return ERR_TR_GROW;
  // N is rebuilt from a copy: writing its front must not overwrite records
  // still to be read.
  Dati_TR *old = static_cast<Dati_TR *>(std::malloc((size_t)std::max(nN, 1) * sizeof(Dati_TR)));
  const size_t claimBytes = (size_t)std::max(nN, 1) * sizeof(int);
  const size_t workBytes = (size_t)std::max(nD, 1) * sizeof(DetWork) + claimBytes + (size_t)std::max(nN, 1);
  char *work = static_cast<char *>(handmade_aligned_malloc(workBytes, 64));
  if (!old || !work) {
    std::free(old);
    handmade_aligned_free(work);
    return ERR_TR_GROW;
  }
  if (nN > 0) std::memcpy(old, N->Dati.D, (size_t)nN * sizeof(Dati_TR));
  DetWork *det = reinterpret_cast<DetWork *>(work);
  int *claim = reinterpret_cast<int *>(work + (size_t)std::max(nD, 1) * sizeof(DetWork));
  for (int j = 0; j < nD; ++j) det[j] = DetWork{{-1, -1}, {0, 0}, 0, -1, 0};
  char *continues = reinterpret_cast<char *>(claim) + claimBytes;  // prediction kept in front
  for (int q = 0; q < nN; ++q) {
    claim[q] = -1;
    continues[q] = 0;
  }

  // Candidates: up to two predictions within r per detection.
  if (nN > 0 && nD > 0) {
    bool listFailed;
    kd_node *root = treeOver(&old[0].x, sizeof(Dati_TR), nN, box, &listFailed);
    if (!root) {
      std::free(old);
      handmade_aligned_free(work);
      return listFailed ? ERR_TR_CORR_LIST : ERR_TR_CORR_TREE;
    }
    std::atomic<int> err{0};
    const float r2 = r * r;
    // A thread per this many queries at most, within the OpenMP default and
    // the cores other processes leave free.
    constexpr long kQueriesPerThread = 1024;
#pragma omp parallel num_threads(ParTeamNow(nD, kQueriesPerThread))
    {
      pqueue *q = nullptr;  // one queue per thread, reused by its queries
#pragma omp for schedule(dynamic, 256)
      for (int j = 0; j < nD; ++j) {
        float rad = r2;
        pqueue *res = kd_qnearest(root, &D->Part.P[j].x, &rad, 2, 3, q);
        if (!res) {
          err.store(ERR_TR_CORR_LIST);
          continue;
        }
        q = res;
        resItem *e;
        DetWork &w = det[j];
        while (w.nc < 2 && pqremove_min(q, &e)) {
          w.cand[w.nc] = indexOf(static_cast<kd_node *>(e->item)->data);
          w.dist[w.nc] = e->dist_sq;
          ++w.nc;
        }
        // Equal distances: the earlier prediction first, whatever the heap did.
        if (w.nc == 2 && w.dist[1] == w.dist[0] && w.cand[1] < w.cand[0]) std::swap(w.cand[0], w.cand[1]);
      }
      pqfree(&q);
    }
    kd_destroyTree(root, nullptr, 1);
    if (err.load() != 0) {
      std::free(old);
      handmade_aligned_free(work);
      return err.load();
    }
  }

  // Assignment, detections in order.
  auto take = [&](int j, int q, float d) {
    det[j].assigned = q;
    det[j].adist = d;
    claim[q] = j;
  };
  // The free candidate of detection j other than the one it holds or wants.
  auto alternative = [&](int j, int notThis, float *d) {
    for (int c = 0; c < det[j].nc; ++c)
      if (det[j].cand[c] != notThis && claim[det[j].cand[c]] == -1) {
        *d = det[j].dist[c];
        return det[j].cand[c];
      }
    return -1;
  };
  int dups = 0;
  for (int j = 0; j < nD; ++j) {
    DetWork &w = det[j];
    if (w.assigned != -1 || w.nc == 0) continue;
    const int q = w.cand[0];
    const float C = w.dist[0];
    const int o = claim[q];
    if (o < 0) {
      take(j, q, C);
      continue;
    }
    const float K = det[o].adist;
    float E = 0, M = 0;
    const int q2 = alternative(j, q, &E);
    const int o2 = alternative(o, q, &M);
    if (q2 >= 0 && o2 >= 0) {
      if (C + M > E + K) {
        take(j, q2, E);
      } else {
        take(o, o2, M);
        take(j, q, C);
      }
    } else if (o2 >= 0) {
      take(o, o2, M);
      take(j, q, C);
    } else if (q2 >= 0) {
      take(j, q2, E);
    } else {
      ++dups;
      if (C < K) {
        det[o].assigned = -3;
        take(j, q, C);
      } else {
        w.assigned = -3;
      }
    }
  }

  // Rebuild N.
  for (int p = 0; p < nP; ++p) link(P->Dati.D[p], fwd) = -1;
  int rc = 0;
  int out = 0;
  for (int q = 0; q < nN; ++q) {
    const int j = claim[q];
    const int p = link(old[q], !fwd);
    if (j < 0 || p < 0) continue;
    if (p >= nP) {
      std::printf("prediction #%d: link %d beyond the %d particles of the previous set\n", q, p, nP);
      rc = ERR_TR_INCONSISTENT;
      continue;
    }
    continues[q] = 1;
    N->Part.P[out] = D->Part.P[j];
    Dati_TR &n = N->Dati.D[out];
    n = old[q];
    n.err = det[j].adist;
    link(n, fwd) = -1;
    link(n, !fwd) = p;
    n.path = P->Dati.D[p].path;
    link(P->Dati.D[p], fwd) = out;
    ++out;
  }
  const int nCont = out;
  for (int q = 0; q < nN; ++q) {
    const int j = claim[q];
    if (j < 0 || continues[q]) continue;
    N->Part.P[out] = D->Part.P[j];
    Dati_TR &n = N->Dati.D[out];
    n = old[q];
    n.err = det[j].adist;
    n.linkDx = n.linkSx = -1;
    n.path = -1;
    ++out;
  }
  for (int j = 0; j < nD; ++j) {
    if (det[j].assigned >= 0) continue;
    const Part3D &pp = D->Part.P[j];
    N->Part.P[out] = pp;
    Dati_TR &n = N->Dati.D[out];
    n.flagPop = out < nN && old[out].flagPop < -8 ? -9 : -1;
    n.linkDx = n.linkSx = -1;
    n.path = -1;
    n.err = -1.0f;
    n.x = pp.x;
    n.y = pp.y;
    n.z = pp.z;
    ++out;
  }
  N->Part.n = out;
  N->nTrue = out;
  N->nCont = nCont;

  int pop10 = 0, oldOld = 0, bwdLong = 0;
  double sum = 0.0;
  float maxd = 0.0f;
  for (int i = 0; i < out; ++i) {
    const int f = N->Dati.D[i].flagPop;
    if (f == -10) ++pop10;
    else if (f < -8) ++oldOld;
    if (i < nCont) {
      if (f < -8) ++bwdLong;
      sum += N->Dati.D[i].err;
      maxd = std::max(maxd, N->Dati.D[i].err);
    }
  }
  if (msg) {
    char tail[128];
    writeErrPair(tail, sizeof tail, nCont, sum, maxd);
    std::snprintf(msg, 1024,
                  "#Part:  Tot=%d NotOnPath=%d OldOldPop=%d LongPath=%d BwdLongPath=%d Dup=%d Predictor %s", out,
                  out - pop10, oldOld, pop10, bwdLong, dups, tail);
  }
  std::free(old);
  handmade_aligned_free(work);
  return rc;
}

// ------------------------------------------------------------------ reordering

int OrdinaBwd(ParticlesTR *A, ParticlesTR *B, int direction, int copyPaths) {
  return ordina(A, B, direction == 1, copyPaths != 0, false);
}

int OrdinaB(ParticlesTR *A, ParticlesTR *B) { return ordina(A, B, true, true, true); }

int SpostaGhostAllaFine(ParticlesTR *s, int a) { return moveGhosts(s, a, true); }

int SpostaGhostAllaFineReverse(ParticlesTR *s, int a, int direction) {
  return moveGhosts(s, a, direction == 1);
}

// ------------------------------------------------------------------ paths

int Inserisci_New_Part_in_Percorso(ParticlesTR *s, Percorso *paths, int step) {
  return newParts(s, paths, step, false);
}

int Inserisci_New_Part_in_PercorsoReverse(ParticlesTR *s, Percorso *paths, int step) {
  return newParts(s, paths, step, true);
}

int Inserisci_Fine_Percorso(ParticlesTR *s, Percorso *paths, int step, int force) {
  return endParts(s, paths, step, force, false);
}

int Inserisci_Fine_PercorsoReverse(ParticlesTR *s, Percorso *paths, int step, int force) {
  return endParts(s, paths, step, force, true);
}

int Cancella_Dati_Part_Ghost(ParticlesTR *s) {
  if (!setOk(s)) return ERR_TR_ARGS;
  for (int i = std::max(0, s->nTrue); i < s->Part.n; ++i) {
    s->Dati.D[i].path = -1;
    s->Dati.D[i].err = -1.0f;
  }
  return 0;
}
