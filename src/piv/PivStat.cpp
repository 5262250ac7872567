/*
 * Collects per-point statistics over a sequence of vector fields and writes fields and statistics
 * as Tecplot files. InitStat sizes the grid from the job input, then allocates float matrices and
 * one double plane per sum in acc. SumStat adds one field into the double sums and copies them,
 * rounded, into the float matrices. CalcStat turns the sums into means and central moments and,
 * unless sumAll is 1, fills points without samples from their neighbours. Every matrix is indexed
 * from 1 and shares the nx, ny set by InitStat.
 */
#include "piv/PivStat.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/OutFun.h"
#include "foundation/all_deall.h"
#include "piv/Piv.h"

namespace {

// Rows 0..ny and columns 0..nx, so callers index from 1 up to ny and nx inclusive.
float **NuovaMat(int ny, int nx) {
  return (float **)AmallocCore(0, sizeof(float), nullptr, 2, ny + 1, nx + 1);
}

// The float matrix of each accumulator plane.
float **MatPiano(StatVar *s, int p) {
  // A plane whose matrix was not allocated for the current flags yields null, and callers skip it;
  // every value not matched above, ACC_UW included, maps to uwp.
  switch (p) {
    case ACC_U: return s->u;
    case ACC_V: return s->v;
    case ACC_UU: return s->uup;
    case ACC_VV: return s->vvp;
    case ACC_UV: return s->uvp;
    case ACC_W: return s->w;
    case ACC_WW: return s->wwp;
    case ACC_VW: return s->vwp;
    default: return s->uwp;
  }
}

void Azzera(float **m, int ny, int nx) {
  // Clears the whole block from m[0], so it relies on the rows being one contiguous run of
  // (ny+1)*(nx+1) floats; a null matrix is skipped.
  if (m) memset(m[0], 0, sizeof(float) * (size_t)(ny + 1) * (nx + 1));
}

}  // namespace

int InitStat(StatVar *s, const PIV_Input *inp, int swap, char *text) {
  if (!s || !inp) return -1;
  // The sizes come from a job file: computed in 64 bits, so that no value of
  // an int overflows before the grid is refused.
  long long nx, ny;
  if (inp->NIterazioni < 0) {
    nx = inp->ImgW;
    ny = inp->ImgH;
  } else {
    if (!inp->HCellaVec || !inp->WCellaVec || !inp->HOverlapVec || !inp->WOverlapVec ||
        inp->DimHCellaVec < 1 || inp->DimWCellaVec < 1 || inp->DimHOverlapVec < 1 ||
        inp->DimWOverlapVec < 1)
      return -1;
    const long long hc = inp->HCellaVec[inp->DimHCellaVec - 1];
    const long long wc = inp->WCellaVec[inp->DimWCellaVec - 1];
    const long long hs = inp->HOverlapVec[inp->DimHOverlapVec - 1];
    const long long ws = inp->WOverlapVec[inp->DimWOverlapVec - 1];
    if (hs <= 0 || ws <= 0) return -1;
    if (inp->FlagBordo) {
      // With FlagBordo the window is 2*step minus the parity of the cell size, e.g. ImgH 1024, hc
      // 33, hs 32: window 63, (1024-63)/32+1 = 31 rows.
      ny = (inp->ImgH - (2 * hs - (hc % 2))) / hs + 1;
      nx = (inp->ImgW - (2 * ws - (wc % 2))) / ws + 1;
    } else {
      // Without FlagBordo, e.g. ImgH 1024, hc 64, hs 32: (1024-64)/32+1 = 31 rows.
      ny = (inp->ImgH - hc) / hs + 1;
      nx = (inp->ImgW - wc) / ws + 1;
    }
  }
  if (swap & 1) {
    const long long t = nx;
    nx = ny;
    ny = t;
  }
  // Every pointer and size is reset before any check, so each early return leaves s in a state
  // ZeroStat and DeallocStat can handle.
  s->x = s->y = s->u = s->v = s->uup = s->vvp = s->uvp = s->NumVet = nullptr;
  s->w = s->wwp = s->vwp = s->uwp = s->z = nullptr;
  s->acc = nullptr;
  s->nx = 0;
  s->ny = 0;
  s->count = 0;
  if (nx < 1 || ny < 1) return -1;
  // The flag-4 path needs z, which is allocated only under STAT_Z.
  if ((s->flags & STAT_UVW) && !(s->flags & STAT_Z)) return -1;

  // Every matrix has a border row and column; the sums are ACC_NUM planes of
  // doubles beside the float matrices.
  const int nMat = 5 + ((s->flags & STAT_UV) ? 3 : 0) + ((s->flags & STAT_Z) ? 1 : 0) +
                   ((s->flags & STAT_UVW) ? 4 : 0);
  // Done in double so the byte count of a huge grid neither overflows nor wraps before
  // BeyondPhysMem sees it.
  const double punti = (double)(nx + 1) * (double)(ny + 1);
  const double bytes = punti * (nMat * (double)sizeof(float) + ACC_NUM * (double)sizeof(double));
  char cosa[160];
  snprintf(cosa, sizeof cosa, "The statistics of a grid of %lld x %lld vectors", nx, ny);
  char rifiuto[MAX_CHAR];
  // s->nx and s->ny are int and the allocations use nx+1, so a side of INT_MAX or more could not
  // be stored.
  if (nx >= INT_MAX || ny >= INT_MAX) {
    snprintf(rifiuto, sizeof rifiuto, "%s: more rows or columns than a matrix can hold", cosa);
    if (text) snprintf(text, MAX_CHAR, "%s", rifiuto);
    return -1;
  }
  if (BeyondPhysMem(bytes, cosa, rifiuto, sizeof rifiuto)) {
    if (text) snprintf(text, MAX_CHAR, "%s", rifiuto);
    return -1;
  }
  s->nx = (int)nx;
  s->ny = (int)ny;

  // The chain stops at the first failed allocation; DeallocStat then releases whatever was already
  // obtained and nulls it.
  bool ok = (s->x = NuovaMat(s->ny, s->nx)) && (s->y = NuovaMat(s->ny, s->nx)) &&
            (s->u = NuovaMat(s->ny, s->nx)) && (s->v = NuovaMat(s->ny, s->nx)) &&
            (s->NumVet = NuovaMat(s->ny, s->nx));
  if (ok && (s->flags & STAT_UV))
    ok = (s->uup = NuovaMat(s->ny, s->nx)) && (s->vvp = NuovaMat(s->ny, s->nx)) &&
         (s->uvp = NuovaMat(s->ny, s->nx));
  if (ok && (s->flags & STAT_Z)) ok = (s->z = NuovaMat(s->ny, s->nx)) != nullptr;
  if (ok && (s->flags & STAT_UVW))
    ok = (s->w = NuovaMat(s->ny, s->nx)) && (s->wwp = NuovaMat(s->ny, s->nx)) &&
         (s->vwp = NuovaMat(s->ny, s->nx)) && (s->uwp = NuovaMat(s->ny, s->nx));
  if (ok)
    ok = (s->acc = (double ***)AmallocCore(0, sizeof(double), nullptr, 3, (int)ACC_NUM, s->ny + 1,
                                           s->nx + 1)) != nullptr;
  if (!ok) {
    DeallocStat(s);
    return -1;
  }
  ZeroStat(s);
  return 0;
}

int ZeroStat(StatVar *s) {
  if (!s) return 0;
  float **tutte[] = {s->x, s->y, s->u, s->v, s->uup, s->vvp, s->uvp,
                     s->NumVet, s->w, s->wwp, s->vwp, s->uwp, s->z};
  // Unallocated matrices are null in this list and are skipped by Azzera.
  for (float **m : tutte) Azzera(m, s->ny, s->nx);
  if (s->acc)
    memset(s->acc[0][0], 0, sizeof(double) * (size_t)ACC_NUM * (s->ny + 1) * (s->nx + 1));
  s->count = 0;
  return 0;
}

long long SegnaNonFiniti(OutputVar *f, int flags, float infoNo) {
  if (!f || !f->u || !f->v || !f->Info) return 0;
  // w is checked only when flag 4 is asked for and the field actually carries a w matrix.
  const bool uvw = (flags & STAT_UVW) && f->w;
  long long n = 0;
  for (int i = 1; i <= f->NRigVet; i++)
    for (int j = 1; j <= f->NColVet; j++) {
      const bool finito = std::isfinite(f->u[i][j]) && std::isfinite(f->v[i][j]) &&
                          (!uvw || std::isfinite(f->w[i][j]));
      if (finito) continue;
      f->u[i][j] = f->v[i][j] = 0.f;
      if (uvw) f->w[i][j] = 0.f;
      f->Info[i][j] = infoNo;
      n++;
    }
  return n;
}

int SumStat(const OutputVar *f, StatVar *s, float validInfo) {
  if (!f || !s || !s->acc) return 0;
  const bool uvw = s->flags & STAT_UVW;
  // Only the first field after InitStat or ZeroStat supplies the coordinates; a missing x, y or z
  // matrix in that field gives zeros.
  if (s->count == 0) {
    for (int i = 1; i <= s->ny; i++)
      for (int j = 1; j <= s->nx; j++) {
        s->x[i][j] = f->x ? f->x[i][j] : 0.f;
        s->y[i][j] = f->y ? f->y[i][j] : 0.f;
        if (uvw && s->z) s->z[i][j] = f->z ? f->z[i][j] : 0.f;
      }
  }
  double ***a = s->acc;
  for (int i = 1; i <= s->ny; i++) {
    for (int j = 1; j <= s->nx; j++) {
      // Info is a float code, so equality is tested with a 0.001 tolerance.
      const bool valido = std::fabs(f->Info[i][j] - validInfo) < 0.001f;
      // With sumAll 1 an invalid point still enters the sums, but NumVet below counts only valid
      // points.
      if (!valido && s->sumAll != 1) continue;
      const double u = f->u[i][j], v = f->v[i][j];
      a[ACC_U][i][j] += u;
      a[ACC_V][i][j] += v;
      if (s->flags & STAT_UV) {
        a[ACC_UU][i][j] += u * u;
        a[ACC_VV][i][j] += v * v;
        a[ACC_UV][i][j] += u * v;
      }
      if (uvw) {
        const double w = f->w ? f->w[i][j] : 0.0;
        a[ACC_W][i][j] += w;
        a[ACC_WW][i][j] += w * w;
        a[ACC_VW][i][j] += v * w;
        a[ACC_UW][i][j] += u * w;
      }
      if (valido) s->NumVet[i][j] += 1.f;
      // Refreshes every allocated float plane from its double sum, so the matrices hold running
      // sums between calls.
      for (int p = 0; p < ACC_NUM; p++) {
        float **m = MatPiano(s, p);
        if (m) m[i][j] = (float)a[p][i][j];
      }
    }
  }
  s->count++;
  return 0;
}

int CalcStat(StatVar *s) {
  if (!s || s->ny <= 0 || !s->acc) return 0;
  double ***a = s->acc;
  const bool uv = s->flags & STAT_UV, uvw = s->flags & STAT_UVW;
  for (int i = 1; i <= s->ny; i++) {
    for (int j = 1; j <= s->nx; j++) {
      // With sumAll 1 every point divides by the number of fields; otherwise by its own valid
      // count. E.g. u samples 1 and 3: mean 2, Suu/n = 5, uup = 5 - 4 = 1.
      double n = s->sumAll == 1 ? (double)s->count : (double)(int)s->NumVet[i][j];
      // Points never sampled keep their float sums (zero) and are left to the hole filling below.
      if (n <= 0) continue;
      const double mu = a[ACC_U][i][j] / n, mv = a[ACC_V][i][j] / n;
      if (uv) {
        s->uup[i][j] = (float)(a[ACC_UU][i][j] / n - mu * mu);
        s->vvp[i][j] = (float)(a[ACC_VV][i][j] / n - mv * mv);
        s->uvp[i][j] = (float)(a[ACC_UV][i][j] / n - mu * mv);
      }
      if (uvw) {
        const double mw = a[ACC_W][i][j] / n;
        s->wwp[i][j] = (float)(a[ACC_WW][i][j] / n - mw * mw);
        s->vwp[i][j] = (float)(a[ACC_VW][i][j] / n - mv * mw);
        s->uwp[i][j] = (float)(a[ACC_UW][i][j] / n - mu * mw);
        s->w[i][j] = (float)mw;
      }
      s->u[i][j] = (float)mu;
      s->v[i][j] = (float)mv;
    }
  }
  // With sumAll 1 every point has count samples, so no hole filling is needed.
  if (s->sumAll == 1) return 0;

  // Holes take the mean of the neighbours that carry data: measured points
  // and holes already filled. Counting empty neighbours as zeros would drag
  // every filled value towards 0.
  float **mats[] = {s->u, s->v, s->uup, s->vvp, s->uvp, s->w, s->wwp, s->vwp, s->uwp};
  for (int i = 1; i <= s->ny; i++) {
    for (int j = 1; j <= s->nx; j++) {
      // Filling runs row-major and sets NumVet to 1 afterwards, so a hole filled earlier counts as
      // a neighbour of later holes; after this pass NumVet 1 no longer means one sample.
      if ((int)s->NumVet[i][j] != 0) continue;
      int n = 0;
      // One running sum per entry of mats; null entries for planes not allocated are skipped both
      // here and when writing back.
      double somma[9] = {};
      for (int ii = i - 1; ii <= i + 1; ii++) {
        if (ii < 1 || ii > s->ny) continue;
        for (int jj = j - 1; jj <= j + 1; jj++) {
          if (jj < 1 || jj > s->nx || (int)s->NumVet[ii][jj] == 0) continue;
          n++;
          for (int k = 0; k < 9; k++)
            if (mats[k]) somma[k] += mats[k][ii][jj];
        }
      }
      if (n == 0) continue;
      for (int k = 0; k < 9; k++)
        if (mats[k]) mats[k][i][j] = (float)(somma[k] / n);
      s->NumVet[i][j] = 1.f;
    }
  }
  return 0;
}

int DeallocStat(StatVar *s) {
  if (!s) return 0;
  // Nulling each pointer after release keeps ZeroStat and WTecoutStat from touching freed memory;
  // flags, sumAll, count and sizes are not reset.
  float ***tutte[] = {&s->x, &s->y, &s->u, &s->v, &s->uup, &s->vvp, &s->uvp,
                      &s->NumVet, &s->w, &s->wwp, &s->vwp, &s->uwp, &s->z};
  for (float ***m : tutte) {
    handmade_aligned_free(*m);
    *m = nullptr;
  }
  handmade_aligned_free(s->acc);
  s->acc = nullptr;
  return 0;
}

int WTecoutVar(const OutputVar *f, const char *path, int flags, int ascii) {
  if (!f || !path) return -11;
  const Tom_Real *const *mats[8];
  // nomi holds the title at 0, one name per matrix, then the zone title, hence two more slots than
  // matrices.
  const char *nomi[10];
  int n = 0;
  nomi[0] = path;
  auto add = [&](const char *nome, Tom_Real **m) {
    nomi[1 + n] = nome;
    mats[n++] = m;
  };
  if (flags & STAT_UVW) {
    add("x", f->x); add("y", f->y); add("z", f->z); add("u", f->u);
    add("v", f->v); add("w", f->w); add("SN", f->sn); add("Info", f->Info);
  } else {
    add("x", f->x); add("y", f->y); add("u", f->u);
    add("v", f->v); add("SN", f->sn); add("Info", f->Info);
  }
  // Any missing matrix refuses the whole file before Tecoutput is called.
  for (int k = 0; k < n; k++)
    if (!mats[k]) return -11;
  nomi[1 + n] = path;
  // The grid is passed columns first, NColVet then NRigVet, and any negative Tecoutput result
  // becomes -11.
  return Tecoutput(path, nomi, f->NColVet, f->NRigVet, mats, n, ascii) < 0 ? -11 : 0;
}

int WTecoutStat(const StatVar *s, const char *path, int flags, int ascii) {
  if (!s || !path) return -11;
  const Tom_Real *const *mats[13];
  const char *nomi[15];
  int n = 0;
  nomi[0] = path;
  auto add = [&](const char *nome, float **m) {
    nomi[1 + n] = nome;
    mats[n++] = m;
  };
  // Flag 4 takes precedence over flag 1, which takes precedence over flag 2; the flag-4 layout
  // also needs uup, vvp and uvp, which InitStat allocates only with STAT_UV, otherwise the null
  // check returns -11.
  if (flags & STAT_UVW) {
    add("x", s->x); add("y", s->y); add("z", s->z); add("u", s->u); add("v", s->v);
    add("w", s->w); add("uup", s->uup); add("vvp", s->vvp); add("wwp", s->wwp);
    add("uvp", s->uvp); add("uwp", s->uwp); add("vwp", s->vwp); add("NumVet", s->NumVet);
  } else if (flags & STAT_UV) {
    add("x", s->x); add("y", s->y); add("u", s->u); add("v", s->v); add("uup", s->uup);
    add("vvp", s->vvp); add("uvp", s->uvp); add("NumVet", s->NumVet);
  } else if (flags & STAT_Z) {
    add("x", s->x); add("y", s->y); add("z", s->z); add("u", s->u); add("v", s->v);
    add("NumVet", s->NumVet);
  } else {
    return -11;
  }
  for (int k = 0; k < n; k++)
    if (!mats[k]) return -11;
  nomi[1 + n] = path;
  // Statistics files use the grid sizes from InitStat, nx columns by ny rows.
  return Tecoutput(path, nomi, s->nx, s->ny, mats, n, ascii) < 0 ? -11 : 0;
}
