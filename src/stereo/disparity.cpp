// Steps of the averaged-correlation disparity (contract in disparity.h).
#include "stereo/disparity.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "calibration/LevMarDrivers.h"
#include "camera/MapFun_inv.h"
#include "foundation/GestErr.h"
#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "kernels/distorte.h"
#include "particles/GestPart.h"
#include "stereo/StereoAlloc.h"

namespace {

// Written into z, dPar and dOrt of cells that are not valid, and into DeltaZ when no cell stays
// valid.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Mean-square and mean floors below which a window carries no particles.
constexpr float kMinMeanSquare = 10.0f;
// Passed with kMinMeanSquare to NormalizzaFFT; a window pair it refuses is skipped and not counted
// as an added window.
constexpr float kMinMean = 3.0f;
// Degree of the B-spline that resamples the maps into strips.
constexpr int kGradoSpline = 7;
// Fewest valid cells a plane is fitted through.
constexpr int kMinCelleValide = 10;

// The element size is always sizeof(Tom_Real); T only sets the pointer type handed back. d3 is
// read only for a 4-dimensional block, for example CC as H x W x HCella x WCella. An injected
// failure returns null so that MappeAllocate sees it.
template <typename T>
T *NuovoBlocco(int ndims, int d0, int d1, int d2, int d3 = 0) {
  if (StereoAllocShouldFail()) return nullptr;
  if (ndims == 3) return static_cast<T *>(AmallocCore(1, sizeof(Tom_Real), nullptr, 3, d0, d1, d2));
  return static_cast<T *>(AmallocCore(1, sizeof(Tom_Real), nullptr, 4, d0, d1, d2, d3));
}

// Centre of cell (j, i) on the plane.
void CentroCella(const DispAvgCorr *d, const datiproc *dp, int j, int i, float *x, float *y) {
  *x = (i * d->WGrid + 0.5f * d->WCella) * dp->RisxRadd + dp->xinf;
  *y = (j * d->HGrid + 0.5f * d->HCella) * dp->RisyRadd + dp->yinf;
}

// True only when all 13 maps exist, so that one check after allocating covers a failure of any
// single allocation.
bool MappeAllocate(const DispAvgCorr *d) {
  return d->teta && d->dOrt && d->dPar && d->dParOld && d->widthPar && d->maxCC && d->x && d->y &&
         d->z && d->info && d->tanCsi && d->CC && d->CCrot;
}

// World point of height z that the camera of constants c sees at (X, Y),
// searched from (x0, y0). 0 or -1.
int Inversa(const datiproc *dp, double *c, float x0, float y0, float z, double X, double Y,
            float *x, float *y) {
  // The search starts from the plane point (x0, y0) at height z; Img2Vol leaves its result in P,
  // and only x and y are read back.
  Tom_Real P[3] = {x0, y0, z};
  if (Img2Vol(P, c, dp->IntPar, static_cast<Tom_Real>(X), static_cast<Tom_Real>(Y)) != 0) return -1;
  if (!std::isfinite(P[0]) || !std::isfinite(P[1])) return -1;
  *x = P[0];
  *y = P[1];
  return 0;
}

// A negative return of the mapping function dp->IntPar, or a non-finite image coordinate, becomes
// -1, which every caller treats as a failed step.
int Proietta(const datiproc *dp, double *c, double x, double y, double z, double *X, double *Y) {
  if (dp->IntPar(x, y, z, X, Y, c) < 0 || !std::isfinite(*X) || !std::isfinite(*Y)) return -1;
  return 0;
}

// Buffers and plan set of one thread of CalcCCDisp; released on scope exit
// (plans under the planning lock).
struct LavoroCC {
  // Per-thread windows: camera 1 goes into a and camera 0 into b, and the correlation is read back
  // from b after the plan runs.
  Tom_Real **a = nullptr, **b = nullptr;
  // Cross_CorrConPlan is called with 0 in Prepara to make these, with 1 for each window, and with
  // -1 in the destructor.
  fftwf_plan p1 = nullptr, p2 = nullptr, p3 = nullptr;
  int righe = 0, colonne = 0;
  // Sizes are stored before anything can fail, so that the destructor can hand them to
  // Cross_CorrConPlan even after a partial preparation.
  int Prepara(int rows, int cols) {
    righe = rows;
    colonne = cols;
    if (StereoAllocShouldFail()) return -1;
    a = fftw_alloc2D(cols, rows);
    b = fftw_alloc2D(cols, rows);
    if (!a || !b) return -1;
    // The lock is held only while the plans are made.
    VelixFftPlanLock lock;
    return Cross_CorrConPlan(a, b, rows, cols, &p1, &p2, &p3, 0) == 0 ? 0 : -1;
  }
  // Plans are destroyed only when at least one was made, and under the lock; the buffers are freed
  // after them.
  ~LavoroCC() {
    if (p1 || p2 || p3) {
      VelixFftPlanLock lock;
      Cross_CorrConPlan(a, b, righe, colonne, &p1, &p2, &p3, -1);
    }
    handmade_aligned_free(a);
    handmade_aligned_free(b);
  }
};

// One exposure's correlation of every cell added into CC.
int CorrelaEsposizione(DispAvgCorr *d, Tom_Real **img0, Tom_Real **img1, long long *sommate) {
  // Shared by the team: any thread whose preparation fails sets it to -1 with an atomic write.
  int errore = 0;
  long long finestre = 0;
  const int HC = d->HCella, WC = d->WCella;
  // Each map is divided by NImg so that after the whole range CC holds the mean. With 50 images
  // and both exposures NImg is 100, so each map adds a hundredth; the summing setup uses 1 and
  // leaves plain sums.
  const float divisore = static_cast<float>(d->NImg);
  // Sized as the PIV correlation pass: window pixels per thread, within the
  // OpenMP default and the cores other processes leave free.
  const long pixels = static_cast<long>(d->H) * d->W * HC * WC;
#pragma omp parallel num_threads(ParTeamNow(pixels, kParWindowPixelsPerThread))
  {
    // Each thread owns its buffers and plans, released when the thread leaves the parallel block.
    LavoroCC w;
    if (w.Prepara(HC, WC) != 0) {
#pragma omp atomic write
      errore = -1;
    }
#pragma omp barrier
    int e;
#pragma omp atomic read
    e = errore;
    if (e == 0) {
#pragma omp for schedule(static) reduction(+ : finestre)
      // Static rows: each cell (j, i) is written by a single thread, so CC needs no locking and
      // the sums do not depend on the thread count.
      for (int j = 0; j < d->H; j++) {
        for (int i = 0; i < d->W; i++) {
          // Top-left pixel of the cell's window; CalcCCDispSommate checks beforehand that the last
          // window lies inside the rectified images.
          const int r0 = j * d->HGrid, c0 = i * d->WGrid;
          for (int r = 0; r < HC; r++) {
            std::memcpy(w.a[r], img1[r0 + r] + c0, WC * sizeof(Tom_Real));
            std::memcpy(w.b[r], img0[r0 + r] + c0, WC * sizeof(Tom_Real));
          }
          // A pair that is too dark or too flat in either camera adds nothing and is not counted.
          if (NormalizzaFFT(w.a, w.b, HC, WC, kMinMeanSquare, kMinMean) != 0) continue;
          finestre++;
          // Camera 1's window first: the peak sits at camera 1's shift
          // relative to camera 0.
          Cross_CorrConPlan(w.a, w.b, HC, WC, &w.p1, &w.p2, &w.p3, 1);
          // The correlation row r goes to row (r + ic) mod HC. With HCella 32 (ic 15), row 0 (zero
          // shift) goes to row 15 and row 17 wraps to row 0; columns are moved by jc in the same
          // way.
          Tom_Real **cc = d->CC[j][i];
          for (int r = 0; r < HC; r++) {
            Tom_Real *dst = cc[(r + d->ic) % HC];
            for (int c = 0; c < WC; c++) {
              const float v = w.b[r][c];
              // Non-finite values are skipped; a sum that overflows is set back to 0 rather than
              // left infinite.
              if (!std::isfinite(v)) continue;
              float &s = dst[(c + d->jc) % WC];
              s += v / divisore;
              if (!std::isfinite(s)) s = 0;
            }
          }
        }
      }
    }
  }
  // On failure no count is reported, even if some windows were added before the error was seen.
  if (sommate) *sommate = errore == 0 ? finestre : 0;
  return errore;
}

}  // namespace

int LimitiDisparityAvgCor(const datiproc *dp, const DispAvgCorr *d, const SPIVinput *s,
                          char *text) {
  // Computed in long long so that the difference cannot overflow int: FirstImg INT_MIN and LastImg
  // INT_MAX give 2^32 numbers, which is above the limit.
  const long long images = static_cast<long long>(s->LastImg) - s->FirstImg + 1;
  if (images > kMaxImmaginiDisp) {
    std::snprintf(text, MAX_CHAR, "LastImg - FirstImg + 1 is %lld images, above the limit of %d",
                  images, kMaxImmaginiDisp);
    return -2;
  }
  return LimitiMappeDisparityAvgCor(dp, d, text);
}

int LimitiMappeDisparityAvgCor(const datiproc *dp, const DispAvgCorr *d, char *text) {
  // The grid as InitAllocDisparityAvgCor sizes it (a grid of no cell is its
  // own refusal there), its maps, and per camera two images of each size and
  // two maps. Sizes in doubles: no product can overflow.
  if (d->WGrid < 1 || d->HGrid < 1) return 0;
  const long long W = (static_cast<long long>(dp->ImgWRad) - d->WCella) / d->WGrid;
  const long long H = (static_cast<long long>(dp->ImgHRad) - d->HCella) / d->HGrid;
  // A grid without cells sizes nothing here; Alloca refuses it later.
  if (H <= 0 || W <= 0) return 0;
  // Per cell: the CC map, the strip of 2 N_NormEpi + 1 rows, and 12 values for the ten H x W maps
  // and the two tanCsi entries. For 32 x 32 cells with N_NormEpi 5 this gives 1024 + 352 + 12 =
  // 1388 values.
  const double perCell = static_cast<double>(d->HCella) * d->WCella +
                         (2.0 * d->N_NormEpi + 1) * d->WCella + 12.0;
  // In Tom_Real units: 8 rectified planes (two images and two maps per camera) and 4 raw images
  // (two per camera).
  const double need = static_cast<double>(H) * W * perCell * sizeof(Tom_Real) +
                      static_cast<double>(dp->ImgHRad) * dp->ImgWRad * 8.0 * sizeof(Tom_Real) +
                      static_cast<double>(dp->ImgH) * dp->ImgW * 4.0 * sizeof(Tom_Real);
  char what[200];
  std::snprintf(what, sizeof what,
                "The maps of %lld*%lld cells of %d*%d pixels and the images of %d*%d and %d*%d "
                "pixels",
                H, W, d->HCella, d->WCella, dp->ImgHRad, dp->ImgWRad, dp->ImgH, dp->ImgW);
  // BeyondPhysMem writes the refusal text; the result is then -2.
  return BeyondPhysMem(need, what, text, MAX_CHAR) ? -2 : 0;
}

namespace {

// somme selects the summing setup: the range is not bounded and NImg is 1.
int Alloca(datiproc *dp, DispAvgCorr *d, SPIVinput *s, bool somme) {
  if (!dp || !d || !s) return -1;
  dp->RigaPart = s->RigaPart;
  dp->ColPart = s->ColPart;
  dp->Sfas = s->Sfas;
  // Only one exposure is correlated when Sfas is 0 or FlagImgTau is 1 or 2; any other FlagImgTau
  // is set to 0, which CalcCCDispSommate reads as both exposures.
  if (s->Sfas == 0 || s->FlagImgTau == 1) {
    dp->FlagImgProc = 1;
  } else if (s->FlagImgTau == 2) {
    dp->FlagImgProc = -1;
  } else {
    dp->FlagImgProc = 0;
    s->FlagImgTau = 0;
  }
  d->RisxRadd = dp->RisxRadd;
  // Sizes that would divide by zero or leave no strip are refused before any
  // arithmetic on them.
  const long long immagini = static_cast<long long>(s->LastImg) - s->FirstImg + 1;
  // All divisors and strip sizes are checked before any of the divisions below.
  if (d->HCella < 1 || d->WCella < 1 || d->HGrid < 1 || d->WGrid < 1 || d->N_NormEpi < 1 ||
      immagini < 1 || (!somme && immagini > kMaxImmaginiDisp))
    return -4020;
  // For example, ImgWRad 1000, WCella 32 and WGrid 16 give W = 968 / 16 = 60, and the last window
  // ends at column 59 * 16 + 31 = 975.
  d->W = (dp->ImgWRad - d->WCella) / d->WGrid;
  d->H = (dp->ImgHRad - d->HCella) / d->HGrid;
  // Zero-shift row and column of CC: HCella 32 or 31 both give ic 15.
  d->ic = (d->HCella - 1) / 2;
  d->jc = (d->WCella - 1) / 2;
  // Summing callers divide by the maps they summed themselves (MediaCC).
  d->NImg = somme ? 1 : static_cast<int>(immagini);
  // At least 3 cells a side and more than 9 cells in all, so 3 x 3 is refused and 3 x 4 accepted.
  if (d->W <= 2 || d->H <= 2 || static_cast<long long>(d->H) * d->W <= 9) return -4020;
  // With both exposures each image number adds two maps, so the divisor is doubled.
  if (dp->FlagImgProc == 0 && !somme) d->NImg *= 2;

  // Maps held from a previous setup are released before the new sizes are allocated.
  deallocaStructDispAvgCorr(d);
  const int H = d->H, W = d->W;
  Tom_Real ***mappe[] = {&d->teta, &d->dOrt,  &d->dPar, &d->dParOld, &d->widthPar,
                         &d->maxCC, &d->x,    &d->y,    &d->z,       &d->info};
  // CC must start at zero because CorrelaEsposizione only adds into it.
  for (Tom_Real ***m : mappe) *m = StereoNuovaMat<Tom_Real>(H, W, true);
  d->tanCsi = NuovoBlocco<Tom_Real **>(3, H, W, 2);
  d->CC = NuovoBlocco<Tom_Real ***>(4, H, W, d->HCella, d->WCella);
  d->CCrot = NuovoBlocco<Tom_Real ***>(4, H, W, 2 * d->N_NormEpi + 1, d->WCella);
  // A single failed allocation releases the ones that succeeded, leaving the record without maps.
  if (!MappeAllocate(d)) {
    deallocaStructDispAvgCorr(d);
    return -1;
  }
  return 0;
}

}  // namespace

int InitAllocDisparityAvgCor(datiproc *dp, DispAvgCorr *d, SPIVinput *s) {
  return Alloca(dp, d, s, false);
}

int InitAllocDisparityAvgCorSomme(datiproc *dp, DispAvgCorr *d, SPIVinput *s) {
  return Alloca(dp, d, s, true);
}

// For example, 40 summed maps: every value of every cell is divided by 40.
int MediaCC(DispAvgCorr *d, long long mappe) {
  if (!d || !d->CC || mappe < 1) return -1;
  const float n = static_cast<float>(mappe);
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++) {
      Tom_Real **cc = d->CC[j][i];
      for (int r = 0; r < d->HCella; r++)
        for (int c = 0; c < d->WCella; c++) cc[r][c] /= n;
    }
  return 0;
}

// The first failing mapping returns -1, leaving teta and tanCsi of the earlier cells filled.
int CalcAngEpipolar(DispAvgCorr *d, datiproc *dp) {
  if (!d || !dp || !dp->cost || !dp->IntPar || !d->teta || !d->tanCsi) return -1;
  const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  double *c0 = dp->cost[0], *c1 = dp->cost[1];
  for (int j = 0; j < d->H; j++) {
    for (int i = 0; i < d->W; i++) {
      float x, y;
      CentroCella(d, dp, j, i, &x, &y);
      // The plane height at the cell centre.
      const float z = a + b * x + c * y;
      double X0, Y0;
      if (Proietta(dp, c0, x, y, z, &X0, &Y0)) return -1;
      // Camera 0's line of sight through the centre, one unit above and below.
      float xp, yp, xm, ym;
      // The two points of camera 0's ray through the centre at z + 1 and z - 1, found from camera
      // 0's image point of the centre.
      if (Inversa(dp, c0, x, y, z + 1, X0, Y0, &xp, &yp)) return -1;
      if (Inversa(dp, c0, x, y, z - 1, X0, Y0, &xm, &ym)) return -1;
      // ... seen by camera 1 and brought back to the plane: the epipolar line.
      double X1p, Y1p, X1m, Y1m;
      // Seen by camera 1, these points are then brought back to the plane height z; the segment
      // between them gives the epipolar direction on the plane.
      if (Proietta(dp, c1, xp, yp, z + 1, &X1p, &Y1p)) return -1;
      if (Proietta(dp, c1, xm, ym, z - 1, &X1m, &Y1m)) return -1;
      float rxp, ryp, rxm, rym;
      if (Inversa(dp, c1, x, y, z, X1p, Y1p, &rxp, &ryp)) return -1;
      if (Inversa(dp, c1, x, y, z, X1m, Y1m, &rxm, &rym)) return -1;
      float dx = rxp - rxm, dy = ryp - rym;
      // The direction is flipped so that its x component is never negative, which keeps teta
      // within [-pi/2, pi/2].
      if (dx < 0) {
        dx = -dx;
        dy = -dy;
      }
      const float teta = std::atan2(dy, dx);
      d->teta[j][i] = teta;
      const float ct = std::cos(teta), st = std::sin(teta);
      // Each camera's shift along the line per unit of height.
      for (int k = 1; k >= 0; k--) {
        double *ck = dp->cost[k];
        double X, Y;
        // The image point of a spot 0.05 below the plane, taken back to 0.05 above it, moves by
        // the camera's shift over a height of 0.1. Its component along the line, divided by 0.1,
        // is the shift per unit of z: a move of 0.02 along the line gives 0.2.
        if (Proietta(dp, ck, x, y, z - 0.05f, &X, &Y)) return -1;
        float xs, ys;
        if (Inversa(dp, ck, x, y, z + 0.05f, X, Y, &xs, &ys)) return -1;
        d->tanCsi[j][i][k] = ((xs - x) * ct + (ys - y) * st) / 0.1f;
      }
    }
  }
  return 0;
}

int CalcCCDisp(DispAvgCorr *d, datiproc *dp, SPIVinput *s, int image) {
  return CalcCCDispSommate(d, dp, s, image, nullptr);
}

int CalcCCDispSommate(DispAvgCorr *d, datiproc *dp, SPIVinput *s, int image, int *esposizioni) {
  (void)image;
  // Reset first, so that every refusal reports 0 exposures.
  if (esposizioni) *esposizioni = 0;
  // An exposure other than A and B names no image.
  if (!d || !dp || !s || !d->CC || s->FlagImgTau < 0 || s->FlagImgTau > 2) return -1;
  // Two passes only when Sfas is nonzero and FlagImgTau is 0; otherwise one.
  const int quanti = s->Sfas == 0 ? 1 : (s->FlagImgTau == 0 ? 2 : 1);
  int primo = 0;
  for (int f = 0; f < quanti; f++) {
    // With a single exposure chosen by FlagImgTau, that exposure is used; otherwise the pass index
    // gives A, then B.
    const int esp = (s->FlagImgTau && s->Sfas) ? s->FlagImgTau - 1 : f;
    Tom_Real **i0 = esp == 0 ? dp->ImgAradd[0] : dp->ImgBradd[0];
    Tom_Real **i1 = esp == 0 ? dp->ImgAradd[1] : dp->ImgBradd[1];
    int r = -1;
    long long finestre = 0;
    // Missing images, or a grid that does not fit inside the rectified size, leave r at -1 without
    // correlating.
    if (i0 && i1 && (d->H - 1) * d->HGrid + d->HCella <= dp->ImgHRad &&
        (d->W - 1) * d->WGrid + d->WCella <= dp->ImgWRad)
      r = CorrelaEsposizione(d, i0, i1, &finestre);
    // The first failing exposure's code is kept, and the later exposures are still tried.
    if (r != 0 && primo == 0) primo = r;
    // Only exposures that added at least one window count as maps to average.
    if (r == 0 && finestre > 0 && esposizioni) ++*esposizioni;
  }
  return primo;
}

int checkCC(DispAvgCorr *d, Tom_Real ****maps, int rows) {
  const int cols = d->WCella;
  const long pixels = static_cast<long>(d->H) * d->W * rows * cols;
#pragma omp parallel for schedule(static) num_threads(ParTeamNow(pixels, kParPixelsPerThread))
  for (int j = 0; j < d->H; j++) {
    for (int i = 0; i < d->W; i++) {
      Tom_Real **m = maps[j][i];
      float mx = -std::numeric_limits<float>::infinity();
      float mn = std::numeric_limits<float>::infinity();
      bool finito = true;
      // The scan stops at the first non-finite value, so maxCC is the largest value before it.
      for (int r = 0; r < rows && finito; r++)
        for (int c = 0; c < cols; c++) {
          const float v = m[r][c];
          if (!std::isfinite(v)) {
            finito = false;
            break;
          }
          mx = std::max(mx, v);
          mn = std::min(mn, v);
        }
      // A map that is cut before its first value keeps a finite maxCC.
      d->maxCC[j][i] = std::isfinite(mx) ? mx : 0.0f;
      // A flat map (no value differs from the minimum) is also state 1.
      d->info[j][i] = (!finito || !(mn < mx)) ? 1.0f : 0.0f;
    }
  }
  return 0;
}

int RoutaCC(DispAvgCorr *d) {
  if (!d || !d->CC || !d->CCrot || !d->teta) return -1;
  const int R2 = 2 * d->N_NormEpi + 1, HC = d->HCella, WC = d->WCella;
  Tom_Real **dx = StereoNuovaMat<Tom_Real>(R2, WC);
  Tom_Real **dy = StereoNuovaMat<Tom_Real>(R2, WC);
  Tom_Real **coeff = StereoNuovaMat<Tom_Real>(HC, WC);
  int ret = (dx && dy && coeff) ? 0 : -1;
  // Kept open for the whole loop, around the resampling kernels' thread teams.
  ParFreeCoreScope teams;  // the resampling kernels' teams
  for (int j = 0; j < d->H && ret == 0; j++) {
    for (int i = 0; i < d->W; i++) {
      const float s = std::sin(d->teta[j][i]), c = std::cos(d->teta[j][i]);
      for (int r = 0; r < R2; r++) {
        const int k = r - d->N_NormEpi;
        for (int m = 0; m < WC; m++) {
          // Offsets from strip point (r, m) to its source point in CC: row ic + (m - jc) sin + k
          // cos, column jc + (m - jc) cos - k sin. With teta 0 every row offset is ic - N_NormEpi,
          // so strip row N_NormEpi reads CC row ic.
          dy[r][m] = d->ic + (m - d->jc) * s + k * c - r;
          dx[r][m] = d->jc + (m - d->jc) * c - k * s - m;
        }
      }
      // A failed preparation is an error of the job, not an empty strip.
      if (InitDist_BSpline(HC, WC, coeff, d->CC[j][i], kGradoSpline) != 0) {
        ret = -1;
        break;
      }
      Dist_BSpline(R2, WC, d->CCrot[j][i], coeff, HC, WC, 1.0f, dx, dy, nullptr, nullptr, nullptr,
                   kGradoSpline);
    }
  }
  // Freed on every path, including when an allocation failed.
  handmade_aligned_free(dx);
  handmade_aligned_free(dy);
  handmade_aligned_free(coeff);
  return ret;
}

int calcParamCC(DispAvgCorr *d, int j, int i, float *work, int *kr, float *w) {
  Tom_Real **strip = d->CCrot[j][i];
  const int N = d->N_NormEpi, R2 = 2 * N + 1, C = d->WCella, r = d->RaggioFiltro;
  float mx = -std::numeric_limits<float>::infinity(), mn = std::numeric_limits<float>::infinity();
  int kmax = 0;
  // Mean of each strip row: the profile across the epipolar line.
  for (int k = 0; k < R2; k++) {
    double s = 0;
    for (int c = 0; c < C; c++) s += strip[k][c];
    work[k] = static_cast<float>(s / C);
    if (work[k] > mx) {
      mx = work[k];
      kmax = k;
    }
    mn = std::min(mn, work[k]);
  }
  // The peak on the first or last row has no neighbour on one side for the three-point fit.
  if (kmax == 0 || kmax == R2 - 1) return 3;
  const float su = mx - mn;
  float peak = 0, larg = 0;
  // The three samples around the peak are raised by the profile's range max - min before the fit;
  // off is the sub-row offset.
  const float off = gausintVal(&peak, &larg, work[kmax - 1] + su, work[kmax] + su, work[kmax + 1] + su);
  // Example: N_NormEpi 5, kmax 7 and off 0.2 give dOrt 2.2.
  d->dOrt[j][i] = kmax - (R2 - 1) / 2 + off;
  *w = std::sqrt(larg);
  if (*w > (R2 - 1) / 2) return 2;
  *kr = static_cast<int>(std::floor(N + d->dOrt[j][i] + 0.5f));
  *kr = std::min(std::max(*kr, 0), R2 - 1);

  // Moving average of the chosen row over 2 r + 1 columns.
  const float *riga = strip[*kr];
  float cmax = -std::numeric_limits<float>::infinity(), amin = std::numeric_limits<float>::infinity();
  int cArg = r;
  // Only columns with a full window of 2 r + 1 values are averaged; the following loops read only
  // that same range of work.
  for (int c = r; c < C - r; c++) {
    double s = 0;
    for (int q = c - r; q <= c + r; q++) s += riga[q];
    work[c] = static_cast<float>(s / (2 * r + 1));
    if (work[c] > cmax) {
      cmax = work[c];
      cArg = c;
    }
    amin = std::min(amin, work[c]);
  }
  // Also catches a NaN maximum, and strips too narrow for any window (cmax stays at -infinity).
  if (!(cmax >= 0)) return 4;
  // Centroid of the averaged columns above SogliaCor times the maximum; the argmax is used when no
  // column is above it.
  const float soglia = d->SogliaCor * cmax;
  double sc = 0, ss = 0;
  for (int c = r; c < C - r; c++)
    if (work[c] > soglia) {
      sc += static_cast<double>(c) * work[c];
      ss += work[c];
    }
  const double centroide = ss > 0 ? sc / ss : cArg;
  // Measured from strip column (C - 1) / 2 in integer division: 15 for C 32.
  d->dParOld[j][i] = static_cast<float>(centroide - (C - 1) / 2);
  return 0;
}

int calcFitGaussian(DispAvgCorr *d, int j, int i, int kr, float w, double *y, double *xv) {
  const int C = d->WCella;
  const float *riga = d->CCrot[j][i][kr];
  int cArg = 0;
  double mx = riga[0], mn = riga[0];
  for (int c = 0; c < C; c++) {
    y[c] = riga[c];
    if (y[c] > mx) {
      mx = y[c];
      cArg = c;
    }
    mn = std::min(mn, y[c]);
  }
  // Start values: the argmax position, the range, the minimum, 1, C / 10 and C; the fit and the
  // normalisations use the first five.
  double p[6] = {static_cast<double>(cArg), mx - mn, mn, 1.0, C / 10.0, static_cast<double>(C)};
  double scala[5], pDeNorm[6];
  LevMar_NormCost(p, scala, 5);
  std::memcpy(pDeNorm, p, sizeof pDeNorm);
  LevMarDemoData dati{xv, dGaussianScalin, scala, pDeNorm, 1};
  CalllevmarQV(p, y, 5, C, -1, &dati, 1e-10, LevMar_Demo, nullptr);
  LevMar_DeNormCost(p, scala, 5);
  bool finito = true;
  for (double v : p) finito = finito && std::isfinite(v);
  // The quality is only computed for a finite result; a non-finite one is state 6 anyway.
  const double q = finito ? LevMarCC_Demo(p, y, 5, C, &dati) : 0.0;
  // Example: C 32 and a fitted position of 18.4 give dPar 3.4.
  d->dPar[j][i] = static_cast<float>(p[0] - (C - 1) / 2);
  d->widthPar[j][i] = static_cast<float>(2 * std::fabs(p[3]) + p[4] - 0.5 * w);
  return (!finito || d->SogliaCor > q) ? 6 : 0;
}

int evalMeanStdCond(DispAvgCorr *d, Tom_Real **map, double *mean, double *std) {
  double s = 0, s2 = 0;
  int n = 0;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++)
      if (d->info[j][i] == 0) {
        s += map[j][i];
        s2 += static_cast<double>(map[j][i]) * map[j][i];
        n++;
      }
  *mean = n ? s / n : 0;
  *std = n ? std::sqrt(std::max(0.0, s2 / n - *mean * *mean)) : 0;
  return n;
}

int removeSoStdInternal(DispAvgCorr *d, Tom_Real **map, double mean, double threshold,
                        float numStd, int code) {
  int tolti = 0;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++)
      if (d->info[j][i] == 0 && std::fabs(map[j][i] - mean) > numStd * threshold) {
        d->info[j][i] = static_cast<float>(code);
        tolti++;
      }
  return tolti;
}

int validateDisp(DispAvgCorr *d, float numStd) {
  double m, s;
  int tolti = 0;
  evalMeanStdCond(d, d->dOrt, &m, &s);
  // Each map's statistics are taken after the previous map's rejections; the floors keep the
  // threshold from collapsing when the spread is tiny.
  tolti += removeSoStdInternal(d, d->dOrt, m, std::max<double>(d->minStdDOrt, s), numStd, 7);
  evalMeanStdCond(d, d->maxCC, &m, &s);
  // The maxCC floor scales with the absolute mean of maxCC.
  tolti += removeSoStdInternal(d, d->maxCC, m, std::max<double>(std::fabs(m) * d->minStdMaxCC, s),
                               numStd, 8);
  evalMeanStdCond(d, d->dPar, &m, &s);
  // The floor is the expected spread of dPar for a height spread of
  // minStdDPar; its size does not depend on which camera is on which side.
  const double pavimento =
      std::fabs(d->ta0Mean - d->ta1Mean) * d->minStdDPar / (d->RisxRadd != 0 ? d->RisxRadd : 1);
  tolti += removeSoStdInternal(d, d->dPar, m, std::max(pavimento, s), numStd, 9);
  return tolti;
}

int EvalDisp(DispAvgCorr *d) {
  if (!d || !d->CC || !d->CCrot || !d->info) return -1;
  const int C = d->WCella, R2 = 2 * d->N_NormEpi + 1;
  std::vector<float> work;
  std::vector<double> y, xv;
  // An injected failure returns before any cell state changes.
  if (StereoAllocShouldFail()) return -1;
  try {
    // work serves both the row profile (2 N_NormEpi + 1 values) and the column averages (WCella
    // values).
    work.resize(std::max(C, R2));
    y.resize(C);
    xv.resize(C);
  } catch (...) {
    return -1;
  }
  for (int c = 0; c < C; c++) xv[c] = c;
  // Sets every cell's state; only cells in state 0 are fitted below.
  checkCC(d, d->CC, d->HCella);
  // The fits are tiny (one strip row each): a thread team per model call
  // would cost far more than the model, so they run on this thread alone.
  struct UnThread {
    // The previous OpenMP thread count is put back when this object goes out of scope, on every
    // return.
    int prima = omp_get_max_threads();
    UnThread() { omp_set_num_threads(1); }
    ~UnThread() { omp_set_num_threads(prima); }
  } unThread;
  double t0 = 0, t1 = 0;
  int n = 0;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++) {
      if (d->info[j][i] != 0) continue;
      // Summed before the fits, so the means also include cells that calcParamCC or
      // calcFitGaussian later mark with 2 to 6.
      t0 += d->tanCsi[j][i][0];
      t1 += d->tanCsi[j][i][1];
      n++;
      int kr = 0;
      float w = 0;
      int stato = calcParamCC(d, j, i, work.data(), &kr, &w);
      if (stato == 0) stato = calcFitGaussian(d, j, i, kr, w, y.data(), xv.data());
      d->info[j][i] = static_cast<float>(stato);
    }
  // Means over the cells actually summed, not over the whole grid.
  d->ta0Mean = n ? static_cast<float>(t0 / n) : 0.0f;
  d->ta1Mean = n ? static_cast<float>(t1 / n) : 0.0f;
  // Rounds stop early at the first one that rejects nothing; with nIterMaxValid 0 or less there is
  // no rejection.
  for (int k = 0; k < d->nIterMaxValid; k++)
    if (validateDisp(d, d->numStd) == 0) break;
  double sw = 0;
  int nv = 0;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++)
      if (d->info[j][i] == 0) {
        sw += d->widthPar[j][i];
        nv++;
      }
  // Computed after rejection, from the valid cells only.
  d->DeltaZ = nv ? static_cast<float>(sw / nv) : kNaN;
  return 0;
}

int TrovaPianoLaserEpipolar(DispAvgCorr *d, datiproc *dp) {
  if (!d || !dp) return -1;
  // Reset first, so that any refusal leaves zero pass means.
  d->dOrtMean = d->dParMean = 0;
  // teta and tanCsi are recomputed from the plane held in dp before any height is derived.
  if (CalcAngEpipolar(d, dp) != 0) return -1;
  const double a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  // Normal equations of z = a + b x + c y.
  double A[3][3] = {}, rhs[3] = {}, sOrt = 0, sPar = 0;
  int n = 0;
  bool stessa = false;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++) {
      // The same centre as CentroCella, in double.
      const double x = (i * d->WGrid + 0.5 * d->WCella) * dp->RisxRadd + dp->xinf;
      const double y = (j * d->HGrid + 0.5 * d->HCella) * dp->RisyRadd + dp->yinf;
      d->x[j][i] = static_cast<float>(x);
      d->y[j][i] = static_cast<float>(y);
      // Cells that are not valid still get x and y but take no part in the fit.
      if (d->info[j][i] != 0) {
        d->z[j][i] = d->dPar[j][i] = d->dOrt[j][i] = kNaN;
        continue;
      }
      const double dt = d->tanCsi[j][i][0] - d->tanCsi[j][i][1];
      double z = a + b * x + c * y;
      // Nearly equal tangents would divide by almost zero; the cell then stays on the plane and
      // the warning is printed once at the end.
      if (std::fabs(dt) < 1e-4)
        stessa = true;
      else
        z += d->dPar[j][i] * dp->RisxRadd / dt;
      d->z[j][i] = static_cast<float>(z);
      sOrt += d->dOrt[j][i];
      sPar += std::fabs(d->dPar[j][i]);
      const double v[3] = {1, x, y};
      // Accumulates the least-squares normal equations for [1, x, y].
      for (int r = 0; r < 3; r++) {
        for (int q = 0; q < 3; q++) A[r][q] += v[r] * v[q];
        rhs[r] += v[r] * z;
      }
      n++;
    }
  // Refused with the plane in dp unchanged.
  if (n < kMinCelleValide) return -4020;
  // Cramer's rule on the 3 x 3 system; a degenerate layout of the valid cells
  // (all on one line) is refused rather than written as a plane.
  auto det3 = [](double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double D = det3(A);
  double scala = 0;
  for (auto &r : A)
    for (double v : r) scala = std::max(scala, std::fabs(v));
  // The determinant is compared with the cube of the largest entry, so the test does not depend on
  // the units of x and y; a NaN determinant also fails it.
  if (!(std::fabs(D) > 1e-12 * scala * scala * scala)) return -4020;
  double sol[3];
  for (int k = 0; k < 3; k++) {
    double M[3][3];
    std::memcpy(M, A, sizeof M);
    for (int r = 0; r < 3; r++) M[r][k] = rhs[r];
    sol[k] = det3(M) / D;
  }
  if (!std::isfinite(sol[0]) || !std::isfinite(sol[1]) || !std::isfinite(sol[2])) return -4020;
  for (int k = 0; k < 3; k++) dp->PianoLaser[k] = static_cast<float>(sol[k]);
  d->dOrtMean = static_cast<float>(sOrt / n);
  d->dParMean = static_cast<float>(sPar / n);
  // Fraction of the grid without a valid cell: 80 valid of 100 cells give 0.2.
  d->percOutlier = 1.0f - static_cast<float>(n) / (d->H * d->W);
  if (stessa) VideoOut("Are you using the same camera?");
  return 0;
}

bool NomeCC(const SPIVinput *s, int kind, int pass, int row, int col, const char *text,
            char *name) {
  const char *txt = text ? text : "";
  // A negative row or column names the mosaic; otherwise a single cell.
  const bool mosaico = row < 0 || col < 0;
  int n;
  if (kind == 1 && mosaico)
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_It_%d.tif", s->OutDir, s->OutRoot, pass);
  else if (kind == 1)
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_It_%d_%d_%d.tif", s->OutDir, s->OutRoot, pass, row,
                      col);
  else if (kind == 0 && mosaico)
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_It_%d_%s.tif", s->OutDir, s->OutRoot, pass, txt);
  else if (kind == 0)
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_It_%d_%d_%d_%s.tif", s->OutDir, s->OutRoot, pass,
                      row, col, txt);
  else if (mosaico)
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_Rot_It_%d.tif", s->OutDir, s->OutRoot, pass);
  else
    n = std::snprintf(name, MAX_CHAR, "%s%s_CC_Rot_It_%d_%d_%d.tif", s->OutDir, s->OutRoot, pass,
                      row, col);
  // snprintf returns the length it needed, so n of MAX_CHAR or more means the name was cut.
  return n >= 0 && n < MAX_CHAR;
}

int ScriviCC(DispAvgCorr *d, SPIVinput *s, const char *text, int kind, int pass) {
  // Kinds other than 0 and 1 write the strips.
  const bool strisce = kind != 0 && kind != 1;
  Tom_Real ****maps = strisce ? d->CCrot : d->CC;
  const int R = strisce ? 2 * d->N_NormEpi + 1 : d->HCella;
  char path[MAX_CHAR];
  // The name is checked before the maps, so an overlong name gives -11 even without maps.
  if (!NomeCC(s, kind, pass, -1, -1, text, path)) return -11;
  if (!maps) return -1;
  // Only when the mosaic fails is each cell written on its own.
  if (ComponiMappeScriviImg(path, maps, R, d->WCella, d->H, d->W) == 0) return 0;
  // One picture per cell when the mosaic cannot be made.
  int primo = 0;
  for (int j = 0; j < d->H; j++)
    for (int i = 0; i < d->W; i++) {
      int r;
      if (!NomeCC(s, kind, pass, j, i, text, path)) {
        r = -11;
      } else {
        // Each cell picture is scaled to its own minimum and maximum.
        float lo = maps[j][i][0][0], hi = lo;
        for (int q = 0; q < R; q++)
          for (int c = 0; c < d->WCella; c++) {
            lo = std::min(lo, maps[j][i][q][c]);
            hi = std::max(hi, maps[j][i][q][c]);
          }
        r = WriteTiffTom_Real(path, d->WCella, R, maps[j][i], lo, hi);
      }
      // The first error is kept and the remaining cells are still written.
      if (r != 0 && primo == 0) primo = r;
    }
  return primo;
}

int DisparityAvgCorTecOut(DispAvgCorr *d, const char *name, int fileKind) {
  if (!d || !name) return -11;
  const char *names[] = {name, "x", "y", "z", "dOrt", "dpar", "info", name};
  const float *const *campi[] = {d->x, d->y, d->z, d->dOrt, d->dPar, d->info};
  // Any missing map returns -1 before anything is written.
  for (auto *m : campi)
    if (!m) return -1;
  return Tecoutput2D(name, names, d->W, d->H, campi, 6, fileKind) == 0 ? 0 : -11;
}
