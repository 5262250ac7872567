// Builders of particle-tracking sets for the tests: sets of given particles
// with clean tracking records, and a synthetic moving particle cloud.
#pragma once

#include <vector>

#include "particles/GestPart.h"

// RAII holder of a ParticlesTR.
struct TrSet {
  ParticlesTR s;
  TrSet() { Init_ParticlesTR(&s); }
  ~TrSet() { DeAlloc_ParticlesTR(&s); }
  TrSet(const TrSet &) = delete;
  TrSet &operator=(const TrSet &) = delete;
  ParticlesTR *operator->() { return &s; }
  ParticlesTR *get() { return &s; }
  Dati_TR &d(int i) { return s.Dati.D[i]; }
  Part3D &p(int i) { return s.Part.P[i]; }
};

// Fills set with n particles at xyz (3 per particle), intensity = id[i] (or i),
// diameter 2; records: links -1, path -1, flagPop -1, err -1, x, y, z = the
// particle's position. nCont 0, nTrue n. Returns false when memory is short.
bool fillSet(ParticlesTR *set, const std::vector<float> &xyz, const std::vector<int> *ids = nullptr);

// Fills set (initialised) with n particles whose every field holds a value of
// its own (positions, intensities, diameters and every tracking record), for
// round trips through the particle files; nCont n / 2, nTrue n - 1, info 7.
// Returns false when memory is short.
bool fillDistinctSet(ParticlesTR *set, int n);

// n points in [0, side)^3 at least minDist apart (deterministic for a seed);
// fewer when that density cannot be reached.
std::vector<float> separatedPoints(int n, float side, float minDist, unsigned seed);

// The synthetic motion of the tracking tests: a smooth, known displacement.
void knownMotion(const float *p, float *moved);
