/*
 * Builds particle sets for the tests: fillSet copies given positions into a set with blank
 * tracking records, fillDistinctSet gives every field its own value, and separatedPoints with
 * knownMotion make a seeded point cloud and its displaced copy.
 */
#include "support/tracking_sets.h"

#include <cmath>
#include <random>

bool fillSet(ParticlesTR *set, const std::vector<float> &xyz, const std::vector<int> *ids) {
  // Integer division drops a partial triple: 7 floats give 2 particles.
  const int n = (int)xyz.size() / 3;
  if (ReAlloc_ParticlesTRNum(set, n) != 0) return false;
  set->Part.n = n;
  set->nCont = 0;
  set->nTrue = n;
  for (int i = 0; i < n; ++i) {
    Part3D &p = set->Part.P[i];
    p.x = xyz[3 * i];
    p.y = xyz[3 * i + 1];
    p.z = xyz[3 * i + 2];
    // When given, ids must hold at least n entries.
    p.I = ids ? (float)(*ids)[i] : (float)i;
    p.d = 2.0f;
    Dati_TR &d = set->Dati.D[i];
    d.linkDx = d.linkSx = -1;
    d.flagPop = -1;
    d.path = -1;
    d.err = -1.0f;
    d.x = p.x;
    d.y = p.y;
    d.z = p.z;
  }
  return true;
}

std::vector<float> separatedPoints(int n, float side, float minDist, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, side);
  std::vector<float> pts;
  // Comparing squared distances avoids a square root per pair.
  const float m2 = minDist * minDist;
  // Bounded: a density that cannot be reached ends with fewer points (the
  // caller's size checks then fail) instead of looping for ever.
  for (long tries = 0; (int)pts.size() < 3 * n && tries < 2000L * n; ++tries) {
    const float c[3] = {u(gen), u(gen), u(gen)};
    bool ok = true;
    // Each candidate is checked against every accepted point.
    for (size_t k = 0; ok && k < pts.size(); k += 3) {
      const float dx = pts[k] - c[0], dy = pts[k + 1] - c[1], dz = pts[k + 2] - c[2];
      ok = dx * dx + dy * dy + dz * dz >= m2;
    }
    if (ok) pts.insert(pts.end(), c, c + 3);
  }
  return pts;
}

void knownMotion(const float *p, float *moved) {
  // Example: the point (0, 0, 0) moves to (0, 1, 0.8), since sin 0 is 0 and cos 0 is 1.
  moved[0] = p[0] + 1.5f * std::sin(p[1] / 9.0f);
  moved[1] = p[1] + 1.0f * std::cos(p[0] / 7.0f);
  moved[2] = p[2] + 0.8f;
}

bool fillDistinctSet(ParticlesTR *set, int n) {
  if (ReAlloc_ParticlesTRNum(set, n) != 0) return false;
  set->Part.n = n;
  for (int i = 0; i < n; ++i) {
    set->Part.P[i] = Part3D{1.25f * i, 2.5f + i, -3.0f * i, 100.0f + i, 2.0f + 0.1f * i};
    set->Dati.D[i] = Dati_TR{i + 1, i - 1, -1 - (i % 10), 3 * i, 0.01f * i, 0.5f * i, 1.5f * i, 2.5f * i};
  }
  // For n = 10 this gives nCont 5 and nTrue 9.
  set->nCont = n / 2;
  set->nTrue = n - 1;
  set->info = 7;
  return true;
}
