// Consistency checks of the tracking records (debugging aids); see
// tracking.h. They only read the sets and write on stdout; every index they
// follow is range-checked, since corrupted bookkeeping is what they are for.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "particles/tracking.h"

// Counts only the first n records: nSxDx counts a record with either link, nPoP one on a path,
// nOldPop flagPop -10, and nFlagSx is every flagPop below -8 except -10 (such as -9). The three
// error marks compare these counts with nCont, nTrue and nOldPop.
int printCountParticlesNumPart(const ParticlesTR *s, int direction, int n) {
  if (!s || (s->Part.n > 0 && !s->Dati.D)) return ERR_TR_ARGS;
  // Clamped to the set: n = 50 on 30 particles reads 30, and a negative n reads none.
  n = std::max(0, std::min(n, s->Part.n));
  int nSx = 0, nDx = 0, nSxDx = 0, nPoP = 0, n10 = 0, nBelow8 = 0;
  for (int i = 0; i < n; ++i) {
    const Dati_TR &d = s->Dati.D[i];
    nSx += d.linkSx >= 0;
    nDx += d.linkDx >= 0;
    nSxDx += d.linkSx >= 0 || d.linkDx >= 0;
    nPoP += d.path >= 0;
    n10 += d.flagPop == -10;
    nBelow8 += d.flagPop < -8;
  }
  std::printf("nSx=%d nDx=%d nSxDx=%d nPoP=%d nOldPop=%d nFlagSx=%d   nTrueBwd=%d nTrueTot=%d nTot=%d -- ", nSx, nDx,
              nSxDx, nPoP, n10, nBelow8 - n10, s->nCont, s->nTrue, n);
  // Forward (direction 1) the back link is linkSx, so nCont must equal the particles with a
  // linkSx; in reverse, those with a linkDx.
  if (s->nCont != (direction == 1 ? nSx : nDx)) std::printf("** Err Bwd  ");
  if (s->nTrue != nSxDx) std::printf("** Err DxSx  ");
  if (nPoP < n10) std::printf("** Err Flag Sx");
  std::printf("\n");
  return 0;
}

int printCountParticles(const ParticlesTR *s, int direction) {
  if (!s) return ERR_TR_ARGS;
  return printCountParticlesNumPart(s, direction, s->Part.n);
}

int controllaPercorsi(const ParticlesTR *ring, const Percorso *paths, int s, int L) {
  if (!ring || !paths || L < 1 || s < 0) return ERR_TR_ARGS;
  // Maps an absolute step to its ring slot, e.g. step 7 with L = 5 is ring[2]; s >= 0 keeps the
  // modulo non-negative.
  auto slot = [&](int step) -> const ParticlesTR & { return ring[step % L]; };
  const ParticlesTR &cur = slot(s);
  if (cur.Part.n > 0 && !cur.Dati.D) return ERR_TR_ARGS;
  int errors = 0;
  for (int i = 0; i < cur.Part.n; ++i) {
    const Dati_TR &d = cur.Dati.D[i];
    // Only particles linked both ways are followed.
    if (d.linkSx < 0 || d.linkDx < 0) continue;
    const int p = d.path;
    if (p < 0 || p >= paths->n || !paths->P) {
      std::printf("error in particle #%d path=%d\n", i, p);
      ++errors;
      continue;
    }
    const PathRec &pr = paths->P[p];
    // A path record with neither end set belongs to no path, so the particle's index is unusable.
    if (pr.firstStep == -1 && pr.lastStep == -1) {
      std::printf("error in particle #%d path=%d\n", i, p);
      ++errors;
      continue;
    }
    // Start at the path's first step and index when the ring still holds it,
    // else at this step with this particle.
    int j = s, c = i;
    // With s = 7 and L = 5, a first step of 3 (7 - 3 = 4 < 5) is still in the ring and the walk
    // starts there; a first step of 2 lies in a slot already reused, so the walk starts at s with
    // particle i.
    if (pr.firstStep >= 0 && pr.firstStep <= s && s - pr.firstStep < L) {
      j = pr.firstStep;
      c = pr.firstIndex;
    }
    // The end is exclusive: each step from start to end - 1 must have a forward link, and the last
    // step's own forward link is not tested.
    const int end = pr.lastStep == -1 ? s : std::min(pr.lastStep, s);
    const int start = j;
    int prev = -1;
    for (; j < end; ++j) {
      const ParticlesTR &st = slot(j);
      if (c < 0 || c >= st.Part.n || !st.Dati.D) {
        std::printf("error in particle #%d path=%d it=%d\n", i, p, j);
        ++errors;
        // An index outside the step cannot be followed, so the walk stops after one error line.
        break;  // nothing left to follow
      }
      const Dati_TR &w = st.Dati.D[c];
      // The first step visited has no predecessor, so its back link is not compared.
      if (w.linkDx < 0 || w.path != p || (j > start && w.linkSx != prev)) {
        std::printf("error in particle #%d path=%d it=%d\n", i, p, j);
        ++errors;
      }
      prev = c;
      c = w.linkDx;
    }
  }
  return errors;
}

int RivalutaErroreBuone(const ParticlesTR *set, const ParticlesTR *other) {
  if (!set || !other) return ERR_TR_ARGS;
  if ((set->Part.n > 0 && (!set->Dati.D || !set->Part.P)) || (other->Part.n > 0 && (!other->Dati.D || !other->Part.P)))
    return ERR_TR_ARGS;
  int linked = 0, skipped = 0;
  double sum = 0.0;
  for (int i = 0; i < set->Part.n; ++i) {
    const int j = set->Dati.D[i].linkDx;
    if (j < 0) continue;
    if (j >= other->Part.n) {
      ++skipped;
      continue;
    }
    const Part3D &a = set->Part.P[i], &b = other->Part.P[j];
    const Dati_TR &bd = other->Dati.D[j];
    // Predicted position 2*b minus the other record's stored x, y, z: with b.x = 10 and that x = 8
    // the prediction is 12, so a.x = 13 gives ex = 1.
    const double ex = a.x - (2.0 * b.x - bd.x), ey = a.y - (2.0 * b.y - bd.y), ez = a.z - (2.0 * b.z - bd.z);
    sum += ex * ex + ey * ey + ez * ez;
    ++linked;
  }
  if (linked > 0)
    std::printf("All=%d  true=%d ErrMedio=%g\n", set->Part.n, linked, std::sqrt(sum / linked));
  else
    std::printf("All=%d  true=%d ErrMedio=n/a\n", set->Part.n, linked);
  if (skipped) std::printf("%d links beyond the %d particles of the other set skipped\n", skipped, other->Part.n);
  // The count of skipped links is returned, not the number of matches.
  return skipped;
}

int dumCountPath(const ParticlesTR *set, const Percorso *paths) {
  if (!set || !paths || (set->Part.n > 0 && (!set->Dati.D || !set->Part.P))) return ERR_TR_ARGS;
  int count = 0;
  for (int i = 0; i < set->Part.n; ++i) {
    const int p = set->Dati.D[i].path;
    if (p < 0 || p >= paths->n) continue;
    const PathRec &r = paths->P[p];
    // Spans count both ends: first step 2 and last step 6 make 5 steps, which counts.
    if (r.lastStep - r.firstStep + 1 > 4 && set->Part.P[i].x > 98.0f * set->Part.res) ++count;
  }
  return count;
}
