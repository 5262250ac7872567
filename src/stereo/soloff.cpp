// Soloff reconstruction grid and solver (contract in soloff.h).
#include "stereo/soloff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/numerics.h"
#include "piv/Piv.h"
#include "piv/PivStat.h"
#include "stereo/StereoAlloc.h"
#include "stereo/mapping.h"

namespace {

// Step of the central differences in world units: each derivative comes from the images of the
// points one step before and one step after along an axis.
constexpr double kPasso = 1e-4;

// A grid of W columns by H rows whose neighbouring points lie dx apart along x and dy apart along
// y, in world units.
struct Griglia {
  int W, H;
  float dx, dy;
};

// Whole part of a positive quotient of float zone sizes, without losing a
// point to the rounding of the spacing (40 / 5 must give 8).
int Intero(double q) {
  // Non-finite quotients, quotients below 1 and quotients above 1e9 give 0, which Dimensioni
  // refuses. The factor lifts a float quotient such as 7.9999997 to about 8.0000077, so truncation
  // gives 8, while a true fraction such as 8.4 still gives 8.
  if (!std::isfinite(q) || q < 1.0 || q > 1.0e9) return 0;
  return static_cast<int>(q * (1.0 + 1.0e-6));
}

// The grid of the first three rows of the table, as laid: 0 (a side may
// still be below 1), 1 for the last row (the PIV grid), -1 for a count of 1.
int Tabella(const datiproc *dp, Griglia *g) {
  // The sides are float differences of the bounds, so a zone with its bounds swapped gives
  // negative spacings.
  const float lx = dp->xsup - dp->xinf, ly = dp->ysup - dp->yinf;
  const int nx = dp->NumVetx, ny = dp->NumVety;
  // A count of 0 in either direction matches none of the three rows and falls through to the PIV
  // grid. Example: NumVetx 21, NumVety -1 on a zone 50 by 2 gives d = 2.5 and H = Intero(0.8) = 0,
  // still returned as 0.
  if (nx >= 1 && ny >= 1) {
    if (nx < 2 || ny < 2) return -1;
    *g = {nx, ny, lx / (nx - 1), ly / (ny - 1)};
  } else if (nx >= 1 && ny < 0) {
    if (nx < 2) return -1;
    const float d = lx / (nx - 1);
    *g = {nx, Intero(static_cast<double>(ly) / d), d, d};
  } else if (nx < 0 && ny >= 1) {
    if (ny < 2) return -1;
    const float d = ly / (ny - 1);
    *g = {Intero(static_cast<double>(lx) / d), ny, d, d};
  } else {
    return 1;
  }
  return 0;
}

// The grid of the table. For the last row (usaPiv) the caller supplies the
// PIV grid through PivGriglia. 0, or -1 when refused.
int Dimensioni(const datiproc *dp, Griglia *g, bool *usaPiv) {
  // In the PIV-grid row g is left unset; the caller must fill it through PivGriglia before using
  // it.
  const int t = Tabella(dp, g);
  *usaPiv = t == 1;
  if (t != 0) return t == 1 ? 0 : -1;
  // Catches the side 0 that Intero gives for a zone too narrow, and spacings that became infinite
  // or NaN from non-finite bounds.
  if (g->W < 1 || g->H < 1 || !std::isfinite(g->dx) || !std::isfinite(g->dy)) return -1;
  return 0;
}

// The PIV grid's size with the zone's spacing; -1 for a side without spacing.
int PivGriglia(const datiproc *dp, int nx, int ny, Griglia *g) {
  // The spacing comes from the zone, so the first and last points of each side fall on its bounds
  // whatever the PIV vectors' own positions.
  if (nx < 2 || ny < 2) return -1;
  *g = {nx, ny, (dp->xsup - dp->xinf) / (nx - 1), (dp->ysup - dp->yinf) / (ny - 1)};
  return 0;
}

// The per-copy result arrays of a grid record.
Tom_Real **OutputVar::*const kProprie[] = {&OutputVar::u, &OutputVar::v, &OutputVar::w,
                                           &OutputVar::sn, &OutputVar::Info};
// All nine slots, FCl included, so DeallocaVar releases whatever the record holds; kProprie lists
// only the arrays a thread copy owns.
Tom_Real **OutputVar::*const kTutte[] = {&OutputVar::x, &OutputVar::y,  &OutputVar::z,
                                         &OutputVar::u, &OutputVar::v,  &OutputVar::w,
                                         &OutputVar::sn, &OutputVar::Info, &OutputVar::FCl};

// Zeroed matrices with a one-cell border around the 1-based points. On failure the arrays already
// allocated stay in the record for the caller's release.
bool AllocaProprie(OutputVar *g, int W, int H) {
  for (auto m : kProprie)
    if (!(g->*m = StereoNuovaMat<Tom_Real>(H + 2, W + 2, true))) return false;
  return true;
}

// asse 0, 1, 2 selects x, y or z. A failure at either displaced point gives NaN and -1, which
// Calcolo3CSoloff treats as an unmappable point.
int Differenza(double *dX, double *dY, fptrMapp fn, double *C, double x, double y, double z,
               int asse) {
  double p[3] = {x, y, z}, m[3] = {x, y, z};
  p[asse] += kPasso;
  m[asse] -= kPasso;
  double Xp, Yp, Xm, Ym;
  if (fn(p[0], p[1], p[2], &Xp, &Yp, C) < 0 || fn(m[0], m[1], m[2], &Xm, &Ym, C) < 0) {
    *dX = *dY = std::numeric_limits<double>::quiet_NaN();
    return -1;
  }
  *dX = (Xp - Xm) / (2 * kPasso);
  *dY = (Yp - Ym) / (2 * kPasso);
  return 0;
}

// Two vectors per direction make Interpola's clamp range 1 .. n - 1 non-empty and give each cell
// its neighbours e + 1 and f + 1.
bool CampoUsabile(const OutputVar &f) {
  return f.NColVet >= 2 && f.NRigVet >= 2 && f.u && f.v && f.sn && f.Info && f.x && f.y;
}

// Image displacement of camera k at image point (X, Y), its cell (f, e) and
// the validity of the lookup (false: more than one vector step outside).
bool Interpola(const OutputVar &F, const datiproc *dp, double X, double Y, int sx, int sy,
               double *U, double *V, int *fOut, int *eOut) {
  // The first vector's camera index position follows the convention ColPart + x - 0.5. Example: X
  // = x0 + 2.5 sx gives gx 2.5 and the cell e = 3, between vectors 3 and 4.
  const double x0 = dp->ColPart + F.x[1][1] - 0.5, y0 = dp->RigaPart + F.y[1][1] - 0.5;
  const double gx = (X - x0) / sx, gy = (Y - y0) / sy;  // grid units from the first vector
  // One step beyond either end is accepted, since the last vector lies at gx = NColVet - 1. The
  // negated test also rejects NaN.
  if (!(gx >= -1.0 && gx <= F.NColVet && gy >= -1.0 && gy <= F.NRigVet)) return false;
  // Outside the vector span the edge cell is used and p or q leaves [0, 1], so the bilinear form
  // extrapolates. Example: gx -0.5 gives e = 1 and p = -0.5.
  const int e = std::clamp(static_cast<int>(std::floor(gx)) + 1, 1, F.NColVet - 1);
  const int f = std::clamp(static_cast<int>(std::floor(gy)) + 1, 1, F.NRigVet - 1);
  const double p = (X - (dp->ColPart + F.x[f][e] - 0.5)) / sx;
  const double q = (Y - (dp->RigaPart + F.y[f][e] - 0.5)) / sy;
  *U = F.u[f][e] * (1 - p) * (1 - q) + F.u[f][e + 1] * p * (1 - q) + F.u[f + 1][e] * (1 - p) * q +
       F.u[f + 1][e + 1] * p * q;
  *V = F.v[f][e] * (1 - p) * (1 - q) + F.v[f][e + 1] * p * (1 - q) + F.v[f + 1][e] * (1 - p) * q +
       F.v[f + 1][e + 1] * p * q;
  *fOut = f;
  *eOut = e;
  return true;
}

}  // namespace

// Each wrapper fixes the axis of Differenza: x here, y and z below.
int dxfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z) {
  return Differenza(dX, dY, fn, constants, x, y, z, 0);
}
int dyfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z) {
  return Differenza(dX, dY, fn, constants, x, y, z, 1);
}
int dzfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z) {
  return Differenza(dX, dY, fn, constants, x, y, z, 2);
}

// Only Tabella is applied, without Dimensioni's checks, so a derived side of 0 reaches the caller.
bool LatiGrigliaSoloff(const datiproc *dp, int *W, int *H, float *dx, float *dy) {
  Griglia g;
  if (!dp || Tabella(dp, &g) != 0) return false;
  *W = g.W;
  *H = g.H;
  *dx = g.dx;
  *dy = g.dy;
  return true;
}

int InitStatSoloff(datiproc *dp, StatVar *st, PIV_Input *inp, int flags) {
  if (!dp || !st || !inp) return -1;
  Griglia g;
  bool usaPiv;
  if (Dimensioni(dp, &g, &usaPiv) != 0) return -1;
  if (usaPiv) {
    if (InitStat(st, inp, flags & 1) != 0) return -1;
    // A PIV grid without spacing (one vector along a side) cannot be a grid.
    if (st->nx < 2 || st->ny < 2) {
      DeallocStat(st);
      return -1;
    }
    return 0;
  }
  // InitStat sizes a one-vector-per-pixel run by its image: a private copy of
  // the input with that size gives the statistics exactly W x H.
  PIV_Input tmp = *inp;
  tmp.NIterazioni = -1;
  tmp.ImgW = g.W;
  tmp.ImgH = g.H;
  return InitStat(st, &tmp, flags & 1) == 0 ? 0 : -1;
}

int AllocaAndInitVar3d(OutputVar *grid, datiproc *dp, StatVar *st) {
  if (!grid || !dp) return -1;
  // The record is emptied first, so a failed allocation below releases only what this call set.
  InitOutVar(grid);
  Griglia g;
  bool usaPiv;
  if (Dimensioni(dp, &g, &usaPiv) != 0) return -1;
  // In the PIV-grid row the size is known only from the statistics, so a null st is refused.
  if (usaPiv && (!st || PivGriglia(dp, st->nx, st->ny, &g) != 0)) return -1;
  const int W = g.W, H = g.H;
  bool ok = AllocaProprie(grid, W, H);
  // The && stops allocating after the first failure.
  for (auto m : {&OutputVar::x, &OutputVar::y, &OutputVar::z})
    ok = ok && (grid->*m = StereoNuovaMat<Tom_Real>(H + 2, W + 2, true)) != nullptr;
  if (!ok) {
    DeallocaVar(grid);
    return -1;
  }
  grid->NColVet = W;
  grid->NRigVet = H;
  const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  for (int r = 1; r <= H; r++)
    for (int col = 1; col <= W; col++) {
      // Float arithmetic, matching the float spacings of Tabella. Example: xinf -25, dx 2.5, col 3
      // gives x = -20.
      const float x = dp->xinf + (col - 1) * g.dx;
      const float y = dp->yinf + (r - 1) * g.dy;
      grid->x[r][col] = x;
      grid->y[r][col] = y;
      grid->z[r][col] = a + b * x + c * y;
    }
  return 0;
}

int DeallocaVar(OutputVar *grid) {
  if (!grid) return 0;
  // Nine places are enough, since kTutte has nine entries. The search skips an array already
  // released when two slots alias it.
  Tom_Real **rilasciati[sizeof kTutte / sizeof kTutte[0]];
  int n = 0;
  for (auto m : kTutte) {
    Tom_Real **p = grid->*m;
    if (p && std::find(rilasciati, rilasciati + n, p) == rilasciati + n) {
      handmade_aligned_free(p);
      rilasciati[n++] = p;
    }
    grid->*m = nullptr;
  }
  InitOutVar(grid);
  return 0;
}

int AllocaVar3dCopia(OutputVar *copy, const OutputVar *grid) {
  if (!copy || !grid || grid->NColVet < 1 || grid->NRigVet < 1) return -1;
  InitOutVar(copy);
  if (!AllocaProprie(copy, grid->NColVet, grid->NRigVet)) {
    DeallocaVar3dCopia(copy);
    return -1;
  }
  // Borrowed pointers: DeallocaVar3dCopia leaves them alone, while DeallocaVar on a copy would
  // release the grid's own arrays.
  copy->x = grid->x;
  copy->y = grid->y;
  copy->z = grid->z;
  copy->NColVet = grid->NColVet;
  copy->NRigVet = grid->NRigVet;
  return 0;
}

int DeallocaVar3dCopia(OutputVar *copy) {
  if (!copy) return 0;
  for (auto m : kProprie) StereoRilascia(copy->*m);
  InitOutVar(copy);
  return 0;
}

bool GrigliaVistaDaEntrambe(datiproc *dp, const OutputVar *grid, long long visti[2]) {
  long long n[2] = {0, 0};
  // The counts are zeroed first, so they stay 0 on the early returns, including the true return at
  // the first point both cameras see.
  if (visti) visti[0] = visti[1] = 0;
  if (!dp || !grid || !grid->x || !grid->y || !dp->IntPar || !dp->cost || !dp->cost[0] ||
      !dp->cost[1])
    return false;
  for (int r = 1; r <= grid->NRigVet; r++)
    for (int c = 1; c <= grid->NColVet; c++) {
      bool dentro[2];
      for (int k = 0; k < 2; k++) {
        double X, Y;
        dentro[k] = checkPointZonaComune(dp, &X, &Y, dp->cost[k], grid->x[r][c], grid->y[r][c]) == 0;
        n[k] += dentro[k];
      }
      if (dentro[0] && dentro[1]) return true;
    }
  if (visti) {
    visti[0] = n[0];
    visti[1] = n[1];
  }
  return false;
}

int Calcolo3CSoloff(datiproc *dp, OutputVar cams[2], OutputVar *grid, PIV_Input *inp,
                    ContoSoloff *conto) {
  // A local sink lets the counting below run unchanged when no conto is given. The reset on the
  // next line also happens for the -1 returns.
  ContoSoloff scarto;
  ContoSoloff &n = conto ? *conto : scarto;
  n = ContoSoloff();
  if (!dp || !cams || !grid || !inp || !dp->IntPar || !dp->cost || !dp->cost[0] || !dp->cost[1])
    return -1;
  if (!CampoUsabile(cams[0]) || !CampoUsabile(cams[1])) return -1;
  if (!grid->x || !grid->y || !grid->z || !grid->u || !grid->v || !grid->w || !grid->sn ||
      !grid->Info)
    return -1;
  if (!inp->WOverlapVec || !inp->HOverlapVec || inp->DimWOverlapVec < 1 ||
      inp->DimHOverlapVec < 1)
    return -1;
  // The last entries are the final pass's vector steps, which set the spacing of the fields that
  // Interpola assumes.
  const int sx = inp->WOverlapVec[inp->DimWOverlapVec - 1];
  const int sy = inp->HOverlapVec[inp->DimHOverlapVec - 1];
  if (sx <= 0 || sy <= 0 || !(dp->dt > 0)) return -1;
  // Example: dt 50 gives scala 20, so a displacement of 0.1 becomes 2.
  const double scala = 1000.0 / dp->dt;
  const float InfoNo = inp->InfoNo, InfoSi = inp->InfoSi;

  for (int r = 1; r <= grid->NRigVet; r++) {
    for (int c = 1; c <= grid->NColVet; c++) {
      const double x = grid->x[r][c], y = grid->y[r][c], z = grid->z[r][c];
      // N accumulates JᵀJ and t accumulates Jᵀd over two cameras times two image coordinates: four
      // equations in three unknowns.
      double N[3][3] = {}, t[3] = {};
      bool valido = true, infoNo = false;
      // Starting at infinity makes the min below keep the smaller of the two cameras' sn.
      float sn = std::numeric_limits<float>::infinity();
      for (int k = 0; k < 2 && valido; k++) {
        double *C = dp->cost[k];
        double X, Y, U, V;
        int f, e;
        // Non-finite image points are rejected before Interpola can place them in a cell.
        if (dp->IntPar(x, y, z, &X, &Y, C) < 0 || !std::isfinite(X) || !std::isfinite(Y) ||
            !Interpola(cams[k], dp, X, Y, sx, sy, &U, &V, &f, &e)) {
          valido = false;
          break;
        }
        double J[2][3];
        if (dxfunz(&J[0][0], &J[1][0], dp->IntPar, C, x, y, z) != 0 ||
            dyfunz(&J[0][1], &J[1][1], dp->IntPar, C, x, y, z) != 0 ||
            dzfunz(&J[0][2], &J[1][2], dp->IntPar, C, x, y, z) != 0) {
          valido = false;
          break;
        }
        const double d[2] = {U, V};
        for (int q = 0; q < 2; q++)
          for (int i = 0; i < 3; i++) {
            t[i] += J[q][i] * d[q];
            for (int j = 0; j < 3; j++) N[i][j] += J[q][i] * J[q][j];
          }
        // This only flags the point: its velocity is still solved and stored, with Info set to
        // InfoNo.
        if (std::fabs(cams[k].Info[f][e] - InfoNo) < 0.001f) infoNo = true;
        sn = std::min(sn, cams[k].sn[f][e]);
      }
      // Every point is counted here and in exactly one outcome count below.
      n.punti++;
      if (!valido) n.fuori++;
      double s[3] = {0, 0, 0};
      if (valido) {
        // Gauss-Jordan's pivot floor is absolute: a rank-2 matrix of pixel
        // derivatives keeps pivots of rounding size above it, so the
        // conditioning is judged here relative to the matrix.
        const double det = N[0][0] * (N[1][1] * N[2][2] - N[1][2] * N[2][1]) -
                           N[0][1] * (N[1][0] * N[2][2] - N[1][2] * N[2][0]) +
                           N[0][2] * (N[1][0] * N[2][1] - N[1][1] * N[2][0]);
        // Example: with a diagonal product of 1e6, |det| must be at least 1e-4. The negated tests
        // also reject NaN.
        const double diag = N[0][0] * N[1][1] * N[2][2];
        double *righe[3] = {N[0], N[1], N[2]};
        if (!(diag > 0) || !(std::fabs(det) >= 1e-10 * diag) ||
            GaussJordanTomSing(righe, 3, t) != 0) {
          valido = false;
          n.singolari++;
        } else {
          // s receives the solution that GaussJordanTomSing leaves in t.
          for (int i = 0; i < 3; i++) s[i] = t[i];
        }
      }
      Tom_Real vel[3] = {0, 0, 0};
      if (valido) {
        // The cast to Tom_Real can overflow to infinity, which the next check catches.
        for (int i = 0; i < 3; i++) vel[i] = static_cast<Tom_Real>(s[i] * scala);
        // A displacement over a dt so small that it overflows a float is no
        // velocity.
        if (!std::isfinite(vel[0]) || !std::isfinite(vel[1]) || !std::isfinite(vel[2])) {
          valido = false;
          n.nonFiniti++;
        }
      }
      if (!valido) {
        // Rejected points are counted only by fuori, singolari or nonFiniti, never by validi or
        // nonValidi.
        grid->u[r][c] = grid->v[r][c] = grid->w[r][c] = 0;
        grid->sn[r][c] = 0;
        grid->Info[r][c] = InfoNo;
        continue;
      }
      grid->u[r][c] = vel[0];
      grid->v[r][c] = vel[1];
      grid->w[r][c] = vel[2];
      grid->sn[r][c] = sn;
      grid->Info[r][c] = infoNo ? InfoNo : InfoSi;
      if (infoNo)
        n.nonValidi++;
      else
        n.validi++;
    }
  }
  return 0;
}
