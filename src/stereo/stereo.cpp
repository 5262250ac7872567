// Three-component reconstruction from rectified views (contract in stereo.h).
#include "stereo/stereo.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "camera/MapFun_inv.h"
#include "camera/svd.h"
#include "piv/Piv.h"
#include "stereo/StereoAlloc.h"

namespace {

// True only when the grid has positive size and every matrix Calcolo3C reads or writes (u, v, sn,
// FCl, Info, x, y) exists; a null field gives false.
bool CampoCompleto(const OutputVar *f) {
  return f && f->NRigVet > 0 && f->NColVet > 0 && f->u && f->v && f->sn && f->FCl && f->Info &&
         f->x && f->y;
}

// Same grid: same size and, point by point, the same vector positions.
bool StessaGriglia(const OutputVar *a, const OutputVar *b) {
  if (a->NRigVet != b->NRigVet || a->NColVet != b->NColVet) return false;
  // Matrices are 1-based, so rows and columns run 1..N; the negated test also treats a NaN
  // position as a mismatch.
  for (int r = 1; r <= a->NRigVet; r++)
    for (int c = 1; c <= a->NColVet; c++)
      if (!(std::fabs(a->x[r][c] - b->x[r][c]) <= 1e-3f) ||
          !(std::fabs(a->y[r][c] - b->y[r][c]) <= 1e-3f))
        return false;
  return true;
}

// The solver's buffers for three unknowns, released on every path.
struct Risolutore {
  // w, V and work belong to the solver; this struct only holds them for apri and the destructor.
  double *w = nullptr, *work = nullptr;
  double **V = nullptr;
  // The last argument selects the action: 1 here obtains buffers for a 4 x 3 system, -1 in the
  // destructor gives them back; any nonzero result from apri makes Calcolo3C return -1.
  int apri() { return linearSystemPseudoSolve(nullptr, 4, 3, &w, &V, nullptr, 0, nullptr, &work, 1); }
  ~Risolutore() { linearSystemPseudoSolve(nullptr, 4, 3, &w, &V, nullptr, 0, nullptr, &work, -1); }
};

// Deleter that sends the 4 x 3 matrix back through handmade_aligned_free on every return.
struct LiberaAllineato {
  void operator()(double **p) const { handmade_aligned_free(p); }
};

}  // namespace

int Calcolo3C(datiproc *dp, OutputVar *cam0, OutputVar *cam1, int FlagRis, float InfoNo) {
  if (!dp || !dp->IntPar || !dp->cost || !dp->cost[0] || !dp->cost[1] || !CampoCompleto(cam0) ||
      !CampoCompleto(cam1))
    return -1;
  if (!StessaGriglia(cam0, cam1)) return -2;
  const int rows = cam0->NRigVet, cols = cam0->NColVet;

  // One 4 x 3 matrix serves every grid point; its rows are written again before each solve.
  std::unique_ptr<double *, LiberaAllineato> A(StereoNuovaMat<double>(4, 3));
  Risolutore sol;
  if (!A || StereoAllocShouldFail() || sol.apri() != 0) return -1;
  // New z and w are made before cam0's old ones are released, so a failure here leaves cam0
  // untouched.
  Tom_Real **z = StereoNuovaMat<Tom_Real>(rows + 2, cols + 2, true);
  Tom_Real **w = StereoNuovaMat<Tom_Real>(rows + 2, cols + 2, true);
  if (!z || !w) {
    handmade_aligned_free(z);
    handmade_aligned_free(w);
    return -1;
  }
  StereoRilascia(cam0->z);
  StereoRilascia(cam0->w);
  cam0->z = z;
  cam0->w = w;

  // With FlagRis 2 and RisxRadd 0.5, sx = 0.05.
  const double sx = FlagRis == 1 ? 1.0 : 0.1 * dp->RisxRadd;
  const double sy = FlagRis == 1 ? 1.0 : 0.1 * dp->RisyRadd;
  const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  for (int r = 1; r <= rows; r++) {
    for (int col = 1; col <= cols; col++) {
      // Rectified pixel to world: x 10, RisxRadd 0.5, xinf -2 gives 3; zp is the laser-plane
      // height at that point.
      const float x = cam0->x[r][col] * dp->RisxRadd + dp->xinf;
      const float y = cam0->y[r][col] * dp->RisyRadd + dp->yinf;
      const float zp = a + b * x + c * y;
      const double tA0 = CalcoloTanAlfa1(dp->cost[0], dp->IntPar, x, y, zp);
      const double tA1 = CalcoloTanAlfa1(dp->cost[1], dp->IntPar, x, y, zp);
      const double tB0 = CalcoloTanBeta1(dp->cost[0], dp->IntPar, x, y, zp);
      const double tB1 = CalcoloTanBeta1(dp->cost[1], dp->IntPar, x, y, zp);
      const double ua = cam0->u[r][col], va = cam0->v[r][col];
      const double ub = cam1->u[r][col], vb = cam1->v[r][col];
      // Each camera's 2-D displacement corrected for the plane slope along its line of sight,
      // before scaling by sx, sy.
      const double ea = (1 - b * tA0) * ua - c * tA0 * va;
      const double fa = (1 - c * tB0) * va - b * tB0 * ua;
      const double eb = (1 - b * tA1) * ub - c * tA1 * vb;
      const double fb = (1 - c * tB1) * vb - b * tB1 * ub;

      double **M = A.get();
      // Rows follow rhs order: camera 0's U and V equations, then camera 1's.
      const double righe[4][3] = {{1, 0, -tA0}, {0, 1, -tB0}, {1, 0, -tA1}, {0, 1, -tB1}};
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++) M[i][j] = righe[i][j];
      const double rhs[4] = {ea * sx, fa * sy, eb * sx, fb * sy};
      double s[3];
      if (linearSystemPseudoSolve(M, 4, 3, &sol.w, &sol.V, rhs, 1e-10, s, &sol.work, 0) != 0) {
        // The decomposition failed: eliminate W along the axis where the two
        // lines of sight differ most.
        if (std::fabs(tA0 - tA1) > std::fabs(tB0 - tB1)) {
          // Subtracting the two U equations removes U and leaves W; U then follows from either,
          // and V averages both cameras' V equations.
          s[2] = (eb - ea) * sx / (tA0 - tA1);
          s[0] = (tA0 * eb - tA1 * ea) * sx / (tA0 - tA1);
          s[1] = 0.5 * (fa + fb) * sy + 0.5 * s[2] * (tB0 + tB1);
        } else {
          s[2] = (fb - fa) * sy / (tB0 - tB1);
          s[1] = (tB0 * fb - tB1 * fa) * sy / (tB0 - tB1);
          s[0] = 0.5 * (ea + eb) * sx + 0.5 * s[2] * (tA0 + tA1);
        }
      }
      // The 3-D result overwrites cam0's 2-D u and v in place.
      cam0->u[r][col] = static_cast<Tom_Real>(s[0]);
      cam0->v[r][col] = static_cast<Tom_Real>(s[1]);
      cam0->w[r][col] = static_cast<Tom_Real>(s[2]);
      cam0->z[r][col] = zp;
      if (FlagRis != 1) {
        cam0->x[r][col] = x;
        cam0->y[r][col] = y;
      }
      // Either camera's marker is enough to mark the combined vector.
      if (std::fabs(cam0->Info[r][col] - InfoNo) < 0.001f ||
          std::fabs(cam1->Info[r][col] - InfoNo) < 0.001f)
        cam0->Info[r][col] = InfoNo;
      // The weaker camera's value is kept.
      cam0->sn[r][col] = std::min(cam0->sn[r][col], cam1->sn[r][col]);
      cam0->FCl[r][col] = std::min(cam0->FCl[r][col], cam1->FCl[r][col]);
    }
  }
  return 0;
}

int CreaImgPiv(PIV_Input *inp, datiproc *dp, int k) {
  // Any k other than 0 or 1 returns before inp is touched.
  if (!inp || !dp || (k != 0 && k != 1)) return -1;
  inp->rImgA = dp->ImgAradd[k];
  inp->rImgB = dp->ImgBradd[k];
  return 0;
}

int FreeOutVarStereo(OutputVar *a, OutputVar *b) {
  if (a) FreeOutVar(a);
  if (b) FreeOutVar(b);
  return 0;
}
