// Neighbourhood validation by region growing.
#include "piv/PivRegion.h"

#include <cmath>
#include <new>

namespace {

// Info holds labels as floats, so a label matches when it lies within this distance of the
// integer.
const float kTol = 0.001f;
// Growth stops when Regione reaches this value, so at most 19 regions are grown.
const int kRegioni = 20;

inline bool inside(const PIV_WorkState *w, int r, int c) {
  return r >= 1 && r <= w->NRigGriglia && c >= 1 && c <= w->NColGriglia;
}
inline bool hasLabel(const PIV_WorkState *w, int r, int c, int label) {
  return std::fabs(w->Info[r][c] - static_cast<float>(label)) < kTol;
}
inline float mag(const PIV_WorkState *w, int r, int c) {
  const float u = w->u[r][c], v = w->v[r][c];
  return std::sqrt(u * u + v * v);
}

// |x - ref| / |ref|, with 0 / 0 read as no deviation.
float relDev(float x, float ref) {
  const float d = std::fabs(x - ref);
  if (d == 0.0f) return 0.0f;
  // A zero reference with a nonzero deviation gives infinity, which no threshold exceeds.
  return d / std::fabs(ref);
}

void append(PIV_WorkState *w, DatiValidNog *s, int r, int c) {
  w->Info[r][c] = static_cast<float>(s->Regione);
  s->Punti[s->NPunti].r = r;
  s->Punti[s->NPunti].c = c;
  ++s->NPunti;
}

}  // namespace

// The seed is the unassigned vector whose in-grid neighbours, whatever their label, agree best: q
// = sum of |neighbour - vector| over sum of neighbour magnitudes. Example: vector (1, 0) with
// neighbours (1, 0) and (2, 0) gives D = 1, M = 3, q = 0.33. D > 0 with M = 0 gives infinity.
int Step1ValidNog(PIV_WorkState *w, DatiValidNog *s) {
  double best = 1e20;
  int br = 0, bc = 0;
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j) {
      if (!hasLabel(w, i, j, s->Libero)) continue;
      const float u0 = w->u[i][j], v0 = w->v[i][j];
      float D = 0.0f, M = 0.0f;
      int k = 0;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b) {
          if ((a == 0 && b == 0) || !inside(w, i + a, j + b)) continue;
          const float du = w->u[i + a][j + b] - u0, dv = w->v[i + a][j + b] - v0;
          D += std::sqrt(du * du + dv * dv);
          M += mag(w, i + a, j + b);
          ++k;
        }
      if (k == 0) continue;
      // A stagnant neighbourhood is perfectly coherent, not undefined.
      const double q = (D == 0.0f && M == 0.0f) ? 0.0 : static_cast<double>(D) / M;
      if (q < best) {  // NaN never wins; ties keep the earlier vector
        best = q;
        br = i;
        bc = j;
      }
    }
  if (best >= 1e19) return -1;
  // Corrente equals NPunti here (the previous queue is exhausted), so the seed lands at the next
  // free entry of Punti.
  s->Punti[s->Corrente].r = br;
  s->Punti[s->Corrente].c = bc;
  return 0;
}

int Step2ValidNog(PIV_WorkState *w, DatiValidNog *s) {
  const DatiValidNogPunto seed = s->Punti[s->Corrente];
  w->Info[seed.r][seed.c] = static_cast<float>(s->Regione);
  ++s->NPunti;
  // Punti doubles as a FIFO queue. A vector is appended only while it carries the Libero label and
  // is relabelled at once, so Punti never exceeds rows*cols entries.
  while (s->Corrente != s->NPunti) {
    ControllaViciniValidNog(w, s);
    ++s->Corrente;
  }
  return 1;
}

int ControllaViciniValidNog(PIV_WorkState *w, DatiValidNog *s) {
  const int r = s->Punti[s->Corrente].r, c = s->Punti[s->Corrente].c;
  ControllaViciniValidNogExt(w, s, r, c, r + 1, c);
  ControllaViciniValidNogExt(w, s, r, c, r - 1, c);
  ControllaViciniValidNogExt(w, s, r, c, r, c - 1);
  ControllaViciniValidNogExt(w, s, r, c, r, c + 1);
  ControllaViciniValidNogAver(w, s, r + 1, c + 1);
  ControllaViciniValidNogAver(w, s, r - 1, c + 1);
  ControllaViciniValidNogAver(w, s, r - 1, c - 1);
  ControllaViciniValidNogAver(w, s, r + 1, c - 1);
  return 1;
}

int ControllaViciniValidNogExt(PIV_WorkState *w, DatiValidNog *s, int r, int c, int r2, int c2) {
  if (!inside(w, r2, c2)) return 0;
  if (hasLabel(w, r2, c2, s->Regione)) {
    // (r3, c3) continues the line from (r, c) through (r2, c2) one step further.
    const int r3 = 2 * r2 - r, c3 = 2 * c2 - c;
    if (inside(w, r3, c3) && hasLabel(w, r3, c3, s->Libero)) {
      const float e = mag(w, r, c), h = mag(w, r2, c2), o = mag(w, r3, c3);
      // Linear extrapolation: e = 2, h = 3 give t = 4, and o = 4.2 deviates by 0.05.
      const float t = 2.0f * h - e;
      // The extrapolated magnitude may come out negative: judge the deviation
      // against its size, or a falling magnitude would accept anything.
      const bool tiny = std::fabs(t) <= 1e-21f;
      const bool accept = tiny ? (std::fabs(o - t) <= 1e-21f && s->SogliaMedia > 0.0f)
                               : s->SogliaMedia > std::fabs(o - t) / std::fabs(t);
      if (accept) append(w, s, r3, c3);
    }
  }
  // Runs whatever the extrapolation gave; it returns at once unless (r2, c2) is still unassigned.
  ControllaViciniValidNogAver(w, s, r2, c2);
  return 0;
}

int ControllaViciniValidNogAver(PIV_WorkState *w, DatiValidNog *s, int r, int c) {
  if (!inside(w, r, c) || !hasLabel(w, r, c, s->Libero)) return 0;
  float sum = 0.0f;
  int n = 0;
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b) {
      if ((a == 0 && b == 0) || !inside(w, r + a, c + b)) continue;
      if (!hasLabel(w, r + a, c + b, s->Regione)) continue;
      sum += mag(w, r + a, c + b);
      ++n;
    }
  if (n == 0) return 0;
  const float avg = sum / n;
  // Example: labelled neighbours of magnitude 2 and 4 give avg 3; a vector of 3.3 deviates by 0.1
  // and joins when SogliaMedia exceeds 0.1.
  if (s->SogliaMedia > relDev(mag(w, r, c), avg)) append(w, s, r, c);
  return 0;
}

int ValidazioneNog(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  const int total = R * C;
  int nonCalc = 0;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j)
      if (std::fabs(w->Info[i][j]) < kTol) ++nonCalc;
  w->NVectNonCalc = nonCalc;

  DatiValidNog s;
  s.Punti = new (std::nothrow) DatiValidNogPunto[total > 0 ? total : 1];
  s.FineRegione = new (std::nothrow) int[kRegioni];
  if (!s.Punti || !s.FineRegione || PivAllocShouldFail()) {
    delete[] s.Punti;
    delete[] s.FineRegione;
    return -1;
  }
  s.Regione = 1;
  s.Libero = 0;
  s.Corrente = 0;
  s.NPunti = 0;
  s.MaxRegioni = kRegioni;
  s.SogliaMedia = w->SogliaMedia;
  s.SogliaNumVet = w->SogliaNumVet;

  // Every vector starts unassigned (Libero 0), whatever Info held on entry.
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) w->Info[i][j] = 0.0f;
  w->NVect = 0;

  // Stops after the 19th region, when every vector is assigned, or when no seed remains.
  while (s.Regione != kRegioni && s.NPunti < total) {
    if (Step1ValidNog(w, &s) != 0) break;
    Step2ValidNog(w, &s);
    // Regions occupy consecutive ranges of Punti; this end and the previous one delimit region
    // Regione.
    s.FineRegione[s.Regione - 1] = s.NPunti;
    ++s.Regione;
  }
  s.MaxRegioni = s.Regione - 1;

  // Example: a 10 x 10 grid with SogliaNumVet 0.05 gives L = 5, so a region of 6 is valid and one
  // of 5 is not; below 0.01 L is 1.
  const float fl = static_cast<float>(total) * s.SogliaNumVet;
  // Clamped to the grid first: a huge fraction must not overflow the cast.
  const int L = fl >= static_cast<float>(total) ? total : (fl >= 1.0f ? static_cast<int>(fl) : 1);
  int start = 0;
  for (int k = 0; k < s.MaxRegioni; ++k) {
    const int end = s.FineRegione[k];
    const int n = end - start;
    const float code = n > L ? 1.0f : 0.0f;
    // The region label becomes the validity code; vectors never reached keep 0.
    for (int p = start; p < end; ++p) w->Info[s.Punti[p].r][s.Punti[p].c] = code;
    if (n > L) w->NVect += n;
    start = end;
  }
  delete[] s.Punti;
  delete[] s.FineRegione;
  return w->fnCorreggiVettori(w);
}
