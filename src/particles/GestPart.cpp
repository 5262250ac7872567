// Particle records and their growable containers.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "particles/GestPart.h"

namespace {

// realloc that never loses the old block: on failure it is released here, so
// the container can be zeroed by the caller with nothing leaked. A capacity of
// 0 releases the block and gives NULL as a success.
template <class T>
bool growArray(T *&p, int32_t cap) {
  if (cap < 0) {
    std::free(p);
    p = nullptr;
    return false;
  }
  if (cap == 0) {
    std::free(p);
    p = nullptr;
    return true;
  }
  void *q = std::realloc(p, static_cast<size_t>(cap) * sizeof(T));
  if (!q) {
    std::free(p);
    p = nullptr;
    return false;
  }
  p = static_cast<T *>(q);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ init / release

int InitParticles3D(Particles3D *p) {
  std::memset(p, 0, sizeof *p);
  return 0;
}

int Init_Dati_TR(Dati_TR_Vect *d) {
  std::memset(d, 0, sizeof *d);
  return 0;
}

int Init_ParticlesTR(ParticlesTR *s) {
  s->nCont = s->nTrue = s->info = 0;
  InitParticles3D(&s->Part);
  Init_Dati_TR(&s->Dati);
  return 0;
}

int Init_Percorso(Percorso *p) {
  std::memset(p, 0, sizeof *p);
  return 0;
}

int InitPosPart3D(PosPart3D *p) {
  std::memset(p, 0, sizeof *p);
  return 0;
}

int Reset_ParticlesTR(ParticlesTR *s) {
  s->nCont = 0;
  s->Part.n = 0;
  return 0;
}

int DeAllocParticles3D(Particles3D *p) {
  std::free(p->P);
  return InitParticles3D(p);
}

int DeAlloc_Dati_TR(Dati_TR_Vect *d) {
  std::free(d->D);
  return Init_Dati_TR(d);
}

int DeAlloc_ParticlesTR(ParticlesTR *s) {
  // The alias in Part is not owned: only Dati.D is released.
  s->Part.DatiTR = nullptr;
  DeAllocParticles3D(&s->Part);
  DeAlloc_Dati_TR(&s->Dati);
  return Init_ParticlesTR(s);
}

int DeAlloc_Percorso(Percorso *p) {
  std::free(p->P);
  return Init_Percorso(p);
}

int DeAllocPosPart3D(PosPart3D *p) {
  std::free(p->P);
  return InitPosPart3D(p);
}

// ------------------------------------------------------------------ growth

int ReAllocParticles3D(Particles3D *p) {
  if (!growArray(p->P, p->nMax)) {
    DeAllocParticles3D(p);
    return -1;
  }
  return 0;
}

int ReAlloc_Dati_TR(Dati_TR_Vect *d) {
  if (!growArray(d->D, d->nMax)) {
    DeAlloc_Dati_TR(d);
    return -1;
  }
  return 0;
}

int ReAlloc_Percorso(Percorso *p) {
  if (!growArray(p->P, p->nMax)) {
    DeAlloc_Percorso(p);
    return ERR_PERCORSO_MEM;
  }
  return 0;
}

int ReAllocPosPart3D(PosPart3D *p) {
  if (!growArray(p->P, p->nMax)) {
    DeAllocPosPart3D(p);
    return -1;
  }
  return 0;
}

namespace {

// Both arrays of a set to capacity cap; the alias follows. On failure the
// whole set is released, so that the two arrays never disagree.
int resizeSet(ParticlesTR *s, int32_t cap) {
  s->Part.nMax = cap;
  s->Dati.nMax = cap;
  if (!growArray(s->Part.P, cap) || !growArray(s->Dati.D, cap)) {
    DeAlloc_ParticlesTR(s);
    return -1;
  }
  s->Part.DatiTR = s->Dati.D;
  return 0;
}

}  // namespace

int ReAlloc_Dati_ParticlesTR(ParticlesTR *s) {
  if (s->Dati.nMax < s->Part.nMax) {
    s->Dati.nMax = s->Part.nMax;
    if (!growArray(s->Dati.D, s->Dati.nMax)) {
      DeAlloc_ParticlesTR(s);
      return -1;
    }
  }
  s->Part.DatiTR = s->Dati.D;
  return 0;
}

int ReAlloc_ParticlesTR(ParticlesTR *s) {
  const int32_t cap = s->Part.nMax > s->Dati.nMax ? s->Part.nMax : s->Dati.nMax;
  return resizeSet(s, cap);
}

int ReAlloc_ParticlesTRNum(ParticlesTR *s, int n) {
  if (n < s->Part.nMax && n < s->Dati.nMax) return 0;
  int64_t big = s->Part.nMax;
  if (s->Dati.nMax > big) big = s->Dati.nMax;
  if (n > big) big = n;
  big *= 2;
  // An empty set asked for slot 0 would otherwise stay at capacity 0.
  if (big <= n) big = static_cast<int64_t>(n) + 1;
  if (big > INT32_MAX || big < 0) {
    DeAlloc_ParticlesTR(s);
    return -1;
  }
  return resizeSet(s, static_cast<int32_t>(big));
}

int Push_Percorso(Percorso *p, int firstStep, int firstIndex, int lastStep, int lastIndex) {
  if (p->n >= p->nMax) {
    const int64_t cap = p->nMax == 0 ? kPercorsoChunk : 2 * static_cast<int64_t>(p->nMax);
    if (cap > INT32_MAX) {
      DeAlloc_Percorso(p);
      return -1;
    }
    p->nMax = static_cast<int32_t>(cap);
    if (ReAlloc_Percorso(p) != 0) return -1;
  }
  PathRec &r = p->P[p->n];
  r.firstStep = firstStep;
  r.lastStep = lastStep;
  r.firstIndex = firstIndex;
  r.lastIndex = lastIndex;
  return p->n++;
}

// ------------------------------------------------------------------ copies

int CopiaPart(Particles3D *dst, const Particles3D *src) {
  dst->n = src->n;
  if (dst->n >= dst->nMax) {
    if (dst->n == INT32_MAX) {
      DeAllocParticles3D(dst);
      return -1;
    }
    dst->nMax = dst->n + 1;
    if (ReAllocParticles3D(dst) != 0) return -1;
  }
  if (src->n > 0) std::memcpy(dst->P, src->P, static_cast<size_t>(src->n) * sizeof(Part3D));
  return 0;
}

int CopiaPaDa(ParticlesTR *dst, int di, const ParticlesTR *src, int si) {
  dst->Part.P[di] = src->Part.P[si];
  dst->Dati.D[di] = src->Dati.D[si];
  return 0;
}

int ScambiaPa(ParticlesTR *s, int a, int b) {
  const Part3D p = s->Part.P[a];
  s->Part.P[a] = s->Part.P[b];
  s->Part.P[b] = p;
  const Dati_TR d = s->Dati.D[a];
  s->Dati.D[a] = s->Dati.D[b];
  s->Dati.D[b] = d;
  return 0;
}

// ------------------------------------------------------------------ links and flags

int32_t *getFwdBwdPointer(Dati_TR *d, int i, int dx) { return dx ? &d[i].linkDx : &d[i].linkSx; }

void setFwdBwdIndex(Dati_TR *d, int i, int value, int dx) { *getFwdBwdPointer(d, i, dx) = value; }

int resetAllFwdBwdIndex(ParticlesTR *s, int dx) {
  for (int i = 0; i < s->Part.n; ++i) setFwdBwdIndex(s->Dati.D, i, -1, dx);
  return 0;
}

int isNop(int code) { return code == -1; }
int isPop(int code) { return code == -10; }
int isOldOrNewPop(int code) { return code < -8; }

int isPartInsideBox(const Part3D *p, const float box[6]) {
  return p->x >= box[0] && p->y >= box[1] && p->z >= box[2] && p->x <= box[3] && p->y <= box[4] &&
         p->z <= box[5];
}

// ------------------------------------------------------------------ grids

int ConvertiPart(ParticlesTR *s, float x0n, float y0n, float z0n, float resn) {
  const Particles3D &g = s->Part;
  if (x0n == g.x0 && y0n == g.y0 && z0n == g.z0 && resn == g.res) return 0;
  if (g.n <= 0) return 0;
  if (!(g.res > 0.0f) || !(resn > 0.0f)) return -1;
  // Voxel centre -> physical position in the old volume -> new voxel index.
  // Double precision keeps a pure shift of the origin exact to float rounding.
  const double r = g.res, rn = resn;
  auto move = [&](float &c, double o, double on) {
    c = static_cast<float>(((0.5 + c) / r + o - on) * rn - 0.5);
  };
  for (int i = 0; i < g.n; ++i) {
    Part3D &p = s->Part.P[i];
    move(p.x, g.x0, x0n);
    move(p.y, g.y0, y0n);
    move(p.z, g.z0, z0n);
    if (s->Dati.D && i < s->Dati.nMax) {
      Dati_TR &d = s->Dati.D[i];
      move(d.x, g.x0, x0n);
      move(d.y, g.y0, y0n);
      move(d.z, g.z0, z0n);
    }
  }
  return 0;
}
