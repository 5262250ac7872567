// Grid walk over the dots of a target image and the per-plane removals.
#include "calibration/PosizioneTom.h"

#include <cmath>
#include <initializer_list>
#include <cstdlib>

#include "calibration/CalibAlloc.h"
#include "calibration/TrovaPunto.h"

namespace {

// Pixel position or step in image coordinates: x is the column, y the row.
struct Vec2 {
  double x, y;
};

// One walk along a line of the lattice: the current position, the step and
// the tolerance pair fixed when the walk starts.
struct LineWalk {
  Calib *c;
  int p;
  Vec2 cur, step;
  double tolX, tolY;
  int accepted = 0;

  // Tolerances grow with the step and mix both axes. With PercErrMax 0.1 and step (20, 0): ax = 4,
  // ay = 2, so tolX = 5.6 and tolY = 5.2.
  LineWalk(Calib *cal, Vec2 start, Vec2 s) : c(cal), p(cal->piano), cur(start), step(s) {
    const double ax = c->PercErrMax * std::fabs(s.x) + 2, ay = c->PercErrMax * std::fabs(s.y) + 2;
    tolX = ax + 0.8 * ay;
    tolY = ay + 0.8 * ax;
  }

  enum Result { Stop, Skipped, Missing, Accepted };

  // Visits slot k: predicted position, search, acceptance.
  Result visit(int k) {
    // Predicted slot position: the last position plus the current step.
    const Vec2 P{cur.x + step.x, cur.y + step.y};
    // A prediction past the image bottom ends this direction; one past the
    // other borders skips the slot (the position does not move, so the rest
    // of the direction finds nothing either). Positions truncate towards zero.
    if (!(P.y < (double)c->ImgH)) return Stop;
    if (!(P.x < (double)c->ImgW) || !(P.y > -1.0) || !(P.x > -1.0)) return Skipped;
    const long row = (long)P.y, col = (long)P.x;
    double X, Y;
    // trovaPunto takes (row, column). A miss, or a dot too far from the step, advances along the
    // prediction with the step unchanged, so later slots are still predicted on the lattice.
    if (c->trovaPunto(c, (int)row, (int)col, &X, &Y) != 0) {
      c->flag[p][k] = 0;
      cur = P;
      return Missing;
    }
    const Vec2 d{X - cur.x, Y - cur.y};
    if (std::fabs(step.x - d.x) > tolX || std::fabs(step.y - d.y) > tolY) {
      c->flag[p][k] = 0;
      cur = P;
      return Missing;
    }
    // An accepted dot becomes the new position, and the measured displacement becomes the step, so
    // the walk follows lattice curvature.
    c->X[p][k] = X;
    c->Y[p][k] = Y;
    c->flag[p][k] = 1;
    ++accepted;
    cur = Vec2{X, Y};
    step = d;
    return Accepted;
  }
};

// Slots are indexed ci * H + ri up to W * H - 1, so the plane's grid must fit in DimMat entries of
// every per-plane array.
bool planeReady(const Calib *c) {
  const int p = c->piano;
  return p >= 0 && p < c->Numpiani && c->flagPlane && c->W && c->H && c->flag && c->X &&
         c->Y && c->x && c->y && c->W[p] > 0 && c->H[p] > 0 &&
         (long long)c->W[p] * c->H[p] <= (long long)c->DimMat;
}

}  // namespace

int calcolaAng(Calib *c, const double pts[6], int p) {
  if (!c || !pts || p < 0 || p >= c->Numpiani || !c->angCol || !c->W) return -1;
  const double d1 = std::hypot(pts[2] - pts[0], pts[3] - pts[1]);
  const double d2 = std::hypot(pts[4] - pts[0], pts[5] - pts[1]);
  // Reference points under 2 pixels apart give no spacing to size a grid by.
  if (!(d1 >= 2 && d2 >= 2) || d1 > 1e9 || d2 > 1e9) return -1;
  // Spacings are truncated to whole pixels. They also size the grid: a 640 x 480 image has
  // diagonal D = 800, and dc = 20 gives w = 40 and W = 91 slots, the diagonal on each side of the
  // centre plus a margin.
  const int dc = (int)d1, dr = (int)d2;
  const double D = std::sqrt((double)c->ImgW * c->ImgW + (double)c->ImgH * c->ImgH);
  const double w = D / dc, h = D / dr;
  if (w > (double)CALIB_MAX_SLOTS || h > (double)CALIB_MAX_SLOTS) return -1;
  const long long W = 2 * (long long)w + 11, H = 2 * (long long)h + 11;
  if (W * H * c->Numpiani > CALIB_MAX_SLOTS) return -1;
  c->angCol[p] = std::atan2(pts[3] - pts[1], pts[2] - pts[0]);
  c->angRow[p] = std::atan2(pts[5] - pts[1], pts[4] - pts[0]);
  c->dColPix[p] = dc;
  c->dRigPix[p] = dr;
  c->XOr[p] = pts[0];
  c->YOr[p] = pts[1];
  // Clearing bit 2 marks the origin as given; posizioneTom refuses a plane while it is set.
  c->flagPlane[p] &= ~2;
  c->W[p] = (int)W;
  c->H[p] = (int)H;
  return 0;
}

// Walks row ri right, then left, from the dot in column ci0. Only the step measured at the right
// neighbour is written back to *sx, *sy, so the caller's column step follows the lattice from row
// to row. Returns -3 when more than W / 2 dots are accepted on the row, else 0.
int TrovaRigaCol(Calib *c, int ci0, int ri, double *sx, double *sy) {
  const int p = c->piano, H = c->H[p], W = c->W[p];
  const int k0 = ci0 * H + ri;
  const Vec2 start{c->X[p][k0], c->Y[p][k0]};
  const Vec2 s0{*sx, *sy};
  int accepted = 0;
  {
    LineWalk walk(c, start, s0);
    for (int ci = ci0 + 1; ci < W; ++ci) {
      const LineWalk::Result r = walk.visit(ci * H + ri);
      if (r == LineWalk::Stop) break;
      if (r == LineWalk::Accepted && ci == ci0 + 1) {
        *sx = walk.step.x;
        *sy = walk.step.y;
      }
    }
    accepted += walk.accepted;
  }
  {
    LineWalk walk(c, start, Vec2{-s0.x, -s0.y});
    for (int ci = ci0 - 1; ci >= 0; --ci)
      if (walk.visit(ci * H + ri) == LineWalk::Stop) break;
    accepted += walk.accepted;
  }
  return accepted > W / 2 ? -3 : 0;
}

int posizioneTom(Calib *c) {
  if (!c || !planeReady(c)) return -8;
  const int p = c->piano;
  // An origin that was never given holds no position to start from.
  if (c->flagPlane[p] & 2) return -2995;
  // Expected column and row steps in pixels, each component truncated toward zero.
  const Vec2 sc0{(double)(int)(std::cos(c->angCol[p]) * c->dColPix[p]),
                 (double)(int)(std::sin(c->angCol[p]) * c->dColPix[p])};
  const Vec2 sr{(double)(int)(std::cos(c->angRow[p]) * c->dRigPix[p]),
                (double)(int)(std::sin(c->angRow[p]) * c->dRigPix[p])};
  if (InitTrovaPunto(c) != 0 || !c->trovaPunto) return -10;

  const int W = c->W[p], H = c->H[p];
  const int ci0 = W / 2, ri0 = H / 2, k0 = ci0 * H + ri0;
  double X, Y;
  // The given origin is snapped to the nearest dot and stored in the centre slot, which becomes
  // lattice position (0, 0).
  if (!(std::fabs(c->XOr[p]) < 1e9 && std::fabs(c->YOr[p]) < 1e9) ||
      c->trovaPunto(c, (int)c->YOr[p], (int)c->XOr[p], &X, &Y) < 0)
    return -2992;
  c->XOr[p] = X;
  c->YOr[p] = Y;
  c->X[p][k0] = X;
  c->Y[p][k0] = Y;
  c->flag[p][k0] = 1;

  // World coordinates; the odd positions of a double target are its second
  // level. A single-level target has no second level, whatever dx and dy hold.
  const int level =
      c->TipoTarget == 1 && c->Numpiani_PerCam > 0 ? (p % c->Numpiani_PerCam) & 1 : 0;
  for (int ci = 0; ci < W; ++ci)
    for (int ri = 0; ri < H; ++ri) {
      // Second-level slots are shifted by (dx, dy) on top of the pasX, pasY pitch.
      c->x[p][ci * H + ri] = (ci - ci0) * c->pasX + level * c->dx;
      c->y[p][ci * H + ri] = (ri - ri0) * c->pasY + level * c->dy;
    }

  // The centre row is walked first. Then the centre column is walked up and down, and every dot
  // accepted on it starts a row walk. sc restarts from sc0 in each direction and carries the
  // refined column step from one row to the next.
  Vec2 sc = sc0;
  int r = TrovaRigaCol(c, ci0, ri0, &sc.x, &sc.y);
  if (r < 0) return r;
  int count = 1;
  for (int dir : {1, -1}) {
    sc = sc0;
    LineWalk walk(c, Vec2{c->XOr[p], c->YOr[p]}, Vec2{dir * sr.x, dir * sr.y});
    for (int ri = ri0 + dir; ri >= 0 && ri < H; ri += dir) {
      const LineWalk::Result res = walk.visit(ci0 * H + ri);
      if (res == LineWalk::Stop) break;
      if (res == LineWalk::Accepted && (r = TrovaRigaCol(c, ci0, ri, &sc.x, &sc.y)) < 0) return r;
    }
    count += walk.accepted;
  }
  return count > H / 2 ? -4 : 0;
}

int RemovePoint(Calib *c, double X, double Y) {
  if (!c || !planeReady(c)) return 0;
  if (c->WinW + c->WinH < 6) return -2;
  const int p = c->piano;
  // The capture radius is a quarter of WinW + WinH, rounded: 10 + 10 gives 5. The offsets are
  // shifted by 0.5 and truncated, then compared by their larger component.
  const int lim = (int)((c->WinW + c->WinH) * 0.25 + 0.5);
  for (int k = 0; k < c->DimMat; ++k) {
    if (c->flag[p][k] != 1) continue;
    const double ex = c->X[p][k] - X + 0.5, ey = c->Y[p][k] - Y + 0.5;
    if (!(std::fabs(ex) < 1e9 && std::fabs(ey) < 1e9)) continue;
    const int dx = std::abs((int)ex), dy = std::abs((int)ey);
    if ((dx > dy ? dx : dy) < lim) {
      // Only the first accepted slot in range is marked 4. The -1 result tells the caller that a
      // point was removed.
      c->flag[p][k] = 4;
      return -1;
    }
  }
  return 0;
}

int removePointsLimit(Calib *c) {
  if (!c || !planeReady(c) || !c->remPointsUp) return -1;
  const int p = c->piano, W = c->W[p], H = c->H[p];
  const int up = c->remPointsUp[p], dn = c->remPointsDo[p], le = c->remPointsLe[p],
            ri = c->remPointsRi[p];
  for (int ci = 0; ci < W; ++ci)
    for (int rj = 0; rj < H; ++rj) {
      // Limits count slots from the centre, and 0 disables a side. With W = 11 and le = 3, columns
      // 0 to 2 fall out.
      const int i = ci - W / 2, j = rj - H / 2;
      const bool out = (le != 0 && -i >= le) || (ri != 0 && i >= ri) || (dn != 0 && -j >= dn) ||
                       (up != 0 && j >= up);
      int &f = c->flag[p][ci * H + rj];
      // Flag 8 is reversible: loosening a limit restores those slots to 1, while slots with other
      // flags stay untouched.
      if (f == 1 && out) f = 8;
      else if (f == 8 && !out) f = 1;
    }
  return 0;
}

int AddPoint(Calib *c, double X, double Y) {
  if (!c || !planeReady(c) || !c->trovaPunto) return -1;
  const int p = c->piano;
  // The dot is searched once at (Y, X) truncated and stored in the first slot whose flag is not 1,
  // which can replace a slot flagged 0, 4 or 8.
  for (int k = 0; k < c->DimMat; ++k) {
    if (c->flag[p][k] == 1) continue;
    double fx, fy;
    const int r = c->trovaPunto(c, (int)Y, (int)X, &fx, &fy);
    if (r != 0) return r;
    c->X[p][k] = fx;
    c->Y[p][k] = fy;
    c->flag[p][k] = 1;
    return 0;
  }
  return -1;
}

// Counts accepted slots (flag 1) over all planes and stores the total in Npti as well as returning
// it.
int NumPunti(Calib *c) {
  if (!c) return 0;
  int n = 0;
  if (c->flag && c->DimMat > 0)
    for (int p = 0; p < c->Numpiani; ++p)
      for (int k = 0; k < c->DimMat; ++k) n += c->flag[p][k] == 1;
  c->Npti = n;
  return n;
}
