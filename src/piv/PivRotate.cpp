#include "piv/PivRotate.h"

#include "foundation/all_deall.h"
#include "piv/Piv.h"

namespace {

constexpr int kNumMat = 7;

// Index map of the forward transform: the new element (i, j) comes from the
// old element (*r, *c) of the matrix named in *src, times *f.
struct Mappa {
  int code, mirror, nxOld, nyOld;
  float su, sv;
  bool revRows, revCols;  // even codes
  bool aDiritto, bRovescio;  // odd codes

  Mappa(const PivOpt *o, int nxOld_, int nyOld_)
      : code(o->FlagRotVel & 3), mirror(o->FlagSpecchio & 3), nxOld(nxOld_), nyOld(nyOld_) {
    su = (o->FlagSegno & 1) ? -1.f : 1.f;
    sv = (o->FlagSegno & 2) ? -1.f : 1.f;
    const bool half = code == 2, three = code == 3;
    revRows = ((mirror & 1) != 0) != half;
    revCols = ((mirror & 2) != 0) != half;
    aDiritto = ((mirror & 1) != 0) != three;
    bRovescio = ((mirror & 2) != 0) != three;
  }
  bool odd() const { return code & 1; }
  // New (i, j) -> old (r, c).
  void indice(int i, int j, int *r, int *c) const {
    if (!odd()) {
      *r = revRows ? nyOld + 1 - i : i;
      *c = revCols ? nxOld + 1 - j : j;
    } else {
      *r = bRovescio ? nyOld + 1 - j : j;
      *c = aDiritto ? i : nxOld + 1 - i;
    }
  }
};

// Order of the seven matrices in the tables below.
enum { MU, MV, MSN, MFCL, MINFO, MX, MY };

Tom_Real ***Slot(OutputVar *o, int k) {
  switch (k) {
    case MU: return &o->u;
    case MV: return &o->v;
    case MSN: return &o->sn;
    case MFCL: return &o->FCl;
    case MINFO: return &o->Info;
    case MX: return &o->x;
    default: return &o->y;
  }
}

void AggiungiOffset(Tom_Real **m, int rows, int cols, float d) {
  if (!m || d == 0.f) return;
  for (int i = 0; i < rows; i++) {
    Tom_Real *r = m[i];
    for (int j = 0; j < cols; j++) r[j] += d;
  }
}

}  // namespace

int RotateMirrorSignVel(OutputVar *out, const PivOpt *opt) {
  if (!out || !opt) return -1;
  const int nx = out->NColVet, ny = out->NRigVet;
  const bool inversa = opt->VersoTrasf == -1;
  const int dRiga = opt->FlagAddRiga == 1 ? opt->RigaPart : 0;
  const int dCol = opt->FlagAddCol == 1 ? opt->ColPart : 0;
  const bool trasforma = opt->FlagRotVel != 0 || opt->FlagSpecchio != 0 || opt->FlagSegno != 0;

  if (!trasforma) {
    const int s = inversa ? -1 : 1;
    AggiungiOffset(out->y, ny + 2, nx + 2, (float)(s * dRiga));
    AggiungiOffset(out->x, ny + 2, nx + 2, (float)(s * dCol));
    return 0;
  }

  // Sizes of the original (processing) orientation and of the transformed one.
  const bool odd = opt->FlagRotVel & 1;
  const int nxOr = inversa && odd ? ny : nx, nyOr = inversa && odd ? nx : ny;
  const int nxTr = odd ? nyOr : nxOr, nyTr = odd ? nxOr : nyOr;
  const int nxNew = inversa ? nxOr : nxTr, nyNew = inversa ? nyOr : nyTr;

  // (i, j) runs over the transformed layout and (r, c) over the original one;
  // the forward call gathers from the original, the inverse scatters back.
  const Mappa m(opt, nxOr, nyOr);
  float fu, fv;
  if (!odd) {
    fu = m.code == 2 ? -m.su : m.su;
    fv = m.code == 2 ? -m.sv : m.sv;
  } else {
    fu = m.code == 1 ? m.sv : -m.sv;   // new u from old v
    fv = m.code == 1 ? -m.su : m.su;   // new v from old u
  }
  // Matrix of the original layout that feeds each transformed matrix.
  const int sorgente[kNumMat] = {odd ? MV : MU, odd ? MU : MV, MSN, MFCL, MINFO,
                                 odd ? MY : MX, odd ? MX : MY};
  const float fattore[kNumMat] = {fu, fv, 1.f, 1.f, 1.f, 1.f, 1.f};

  // Every new matrix is fed by one old matrix (u and v, x and y trade places
  // for odd codes); a missing source leaves its result missing too.
  Tom_Real **nuove[kNumMat] = {};
  for (int k = 0; k < kNumMat; k++) {
    if (!*Slot(out, sorgente[k])) continue;
    nuove[k] = (Tom_Real **)AmallocCore(0, sizeof(Tom_Real), nullptr, 2, nyNew + 2, nxNew + 2);
    if (!nuove[k]) {
      for (int q = 0; q < k; q++) handmade_aligned_free(nuove[q]);
      return -1;
    }
  }

  if (!inversa) {
    AggiungiOffset(out->y, ny + 2, nx + 2, (float)dRiga);
    AggiungiOffset(out->x, ny + 2, nx + 2, (float)dCol);
  }

  Tom_Real **vecchie[kNumMat];
  for (int k = 0; k < kNumMat; k++) vecchie[k] = *Slot(out, k);

  for (int i = 0; i < nyTr + 2; i++) {
    for (int j = 0; j < nxTr + 2; j++) {
      int r, c;
      m.indice(i, j, &r, &c);
      for (int k = 0; k < kNumMat; k++) {
        const int s = sorgente[k];
        if (k == MX || k == MY) {
          // Coordinates stay in place for even codes and are transposed for
          // odd ones, never mirrored.
          const int ri = odd ? j : i, ci = odd ? i : j;
          if (!inversa) {
            if (nuove[k] && vecchie[s]) nuove[k][i][j] = vecchie[s][ri][ci];
          } else {
            if (nuove[s] && vecchie[k]) nuove[s][ri][ci] = vecchie[k][i][j];
          }
          continue;
        }
        if (!inversa) {
          if (nuove[k] && vecchie[s]) nuove[k][i][j] = fattore[k] * vecchie[s][r][c];
        } else {
          if (nuove[s] && vecchie[k]) nuove[s][r][c] = fattore[k] * vecchie[k][i][j];
        }
      }
    }
  }

  for (int k = 0; k < kNumMat; k++) {
    handmade_aligned_free(vecchie[k]);
    *Slot(out, k) = nuove[k];
  }
  handmade_aligned_free(out->w);
  handmade_aligned_free(out->z);
  out->w = out->z = nullptr;
  out->NColVet = nxNew;
  out->NRigVet = nyNew;

  if (inversa) {
    AggiungiOffset(out->y, nyNew + 2, nxNew + 2, (float)(-dRiga));
    AggiungiOffset(out->x, nyNew + 2, nxNew + 2, (float)(-dCol));
  }
  return 0;
}
