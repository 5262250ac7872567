// Direct correlation at five lags from sliding column sums.
#include "piv/PivDirectCorr.h"

#include <cmath>
#include <cstring>

#include "foundation/numerics.h"
#include "kernels/distorte.h"
#include "piv/PivCorrPass.h"
#include "piv/PivValid.h"

namespace {

// Which arrays a pass over window columns adds to.
enum : unsigned {
  kAllSums = 1u,    // every array of the variant
  kRightEdge = 2u,  // 22, 23 only (the right neighbour changed)
  kLeftEdge = 4u,   // 24, 25 only (the left neighbour changed)
};

// Window position of one vector.
struct WinPos {
  int x0;      // unshifted first image column
  int yA, xA;  // origin of window A
  int yB, xB;  // origin of window B
  int sy, sx;  // integer shift (kind 3: half the displacement per window)
};

WinPos windowOf(const PIV_WorkState *w, const DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  WinPos p;
  const int y0 = row * w->PassoH + dc->OffH + (w->HCellaGriglia - H) / 2;
  p.x0 = col * w->PassoW + dc->OffW + (w->WCellaGriglia - W) / 2;
  p.yA = p.yB = y0;
  p.xA = p.xB = p.x0;
  p.sy = p.sx = 0;
  if (ImageSchemeIntegerShift(w->IntImgIt)) {
    const WindowShift s = ImageSchemeWindowShift(FindImageScheme(w->IntImgIt)->windows,
                                                 w->UPred[row + 1][col + 1],
                                                 w->VPred[row + 1][col + 1]);
    p.sx = s.bx;
    p.sy = s.by;
    p.yA += s.ay; p.xA += s.ax;
    p.yB += s.by; p.xB += s.bx;
  }
  return p;
}

// Pixel reads with (Checked) or without the image bounds test.
template <bool Checked>
inline float pix(Tom_Real **img, int H, int W, int y, int x, float fill) {
  if (Checked && (y < 0 || y >= H || x < 0 || x >= W)) return fill;
  return img[y][x];
}

// Adds the products of window columns xFrom .. xTo-1 (window coordinates of
// the window at p) into ring slots slotFrom, slotFrom + 1, ... (mod W).
// Wrap: neighbours wrap inside the window (integer-shift variant), else they
// are the image pixels just outside it. Rows outer, columns inner, so every
// slot receives its rows in top-to-bottom order whether it is summed fresh or
// on entering: sliding and fresh sums are the same floats.
template <bool Wrap, bool Checked>
void addColumns(const PIV_WorkState *w, DatiCorr *dc, const WinPos &p, int xFrom, int xTo,
                int slotFrom, unsigned what) {
  const int H = dc->HCella, W = dc->WCella;
  const int iH = w->ImgH, iW = w->ImgW;
  Tom_Real **A = w->ImgDefA, **B = w->ImgDefB;
  const float fA = w->FillA, fB = w->FillB;
  float *const *S = dc->SommeCol;
  for (int y = 0; y < H; ++y) {
    const float wy = dc->ProfY[y];
    const int yu = Wrap ? (y == 0 ? H - 1 : y - 1) : y - 1;
    const int yd = Wrap ? (y == H - 1 ? 0 : y + 1) : y + 1;
    int s = slotFrom;
    for (int x = xFrom; x < xTo; ++x, s = (s + 1 == W ? 0 : s + 1)) {
      const int xl = Wrap ? (x == 0 ? W - 1 : x - 1) : x - 1;
      const int xr = Wrap ? (x == W - 1 ? 0 : x + 1) : x + 1;
      const float a = pix<Checked>(A, iH, iW, p.yA + y, p.xA + x, fA);
      const float b = pix<Checked>(B, iH, iW, p.yB + y, p.xB + x, fB);
      const float wa = wy * a, wb = wy * b;
      if (what & (kAllSums | kRightEdge)) {
        const float ar = pix<Checked>(A, iH, iW, p.yA + y, p.xA + xr, fA);
        const float br = pix<Checked>(B, iH, iW, p.yB + y, p.xB + xr, fB);
        S[22][s] += wa * br;
        S[23][s] += wb * ar;
      }
      if (what & (kAllSums | kLeftEdge)) {
        const float al = pix<Checked>(A, iH, iW, p.yA + y, p.xA + xl, fA);
        const float bl = pix<Checked>(B, iH, iW, p.yB + y, p.xB + xl, fB);
        S[24][s] += wa * bl;
        S[25][s] += wb * al;
      }
      if (!(what & kAllSums)) continue;
      const float au = pix<Checked>(A, iH, iW, p.yA + yu, p.xA + x, fA);
      const float bu = pix<Checked>(B, iH, iW, p.yB + yu, p.xB + x, fB);
      const float ad = pix<Checked>(A, iH, iW, p.yA + yd, p.xA + x, fA);
      const float bd = pix<Checked>(B, iH, iW, p.yB + yd, p.xB + x, fB);
      if (!Wrap) {
        S[0][s] += a * a;
        S[1][s] += b * b;
        S[2][s] += a * b;
      }
      S[3][s] += a;
      S[4][s] += b;
      S[5][s] += wa;
      S[6][s] += wb;
      S[7][s] += wa * a;
      S[8][s] += wb * b;
      S[9][s] += wa * b;
      S[10][s] += wy * au;
      S[11][s] += wy * bu;
      S[12][s] += wy * au * au;
      S[13][s] += wy * bu * bu;
      S[14][s] += wa * bu;
      S[15][s] += wb * au;
      S[16][s] += wy * ad;
      S[17][s] += wy * bd;
      S[18][s] += wy * ad * ad;
      S[19][s] += wy * bd * bd;
      S[20][s] += wa * bd;
      S[21][s] += wb * ad;
    }
  }
}

// True when both windows, widened by `margin` pixels on every side, lie inside
// their images, so no read needs the bounds test.
bool insideImages(const PIV_WorkState *w, const DatiCorr *dc, const WinPos &p, int margin) {
  const int H = dc->HCella, W = dc->WCella;
  auto in = [&](int y, int x) {
    return y - margin >= 0 && x - margin >= 0 && y + H + margin <= w->ImgH &&
           x + W + margin <= w->ImgW;
  };
  return in(p.yA, p.xA) && in(p.yB, p.xB);
}

template <bool Wrap>
void addColumnsAuto(const PIV_WorkState *w, DatiCorr *dc, const WinPos &p, int xFrom, int xTo,
                    int slotFrom, unsigned what) {
  if (insideImages(w, dc, p, Wrap ? 0 : 1))
    addColumns<Wrap, false>(w, dc, p, xFrom, xTo, slotFrom, what);
  else
    addColumns<Wrap, true>(w, dc, p, xFrom, xTo, slotFrom, what);
}

void clearSlot(DatiCorr *dc, int s, int first, int last) {
  for (int k = first; k <= last; ++k) dc->SommeCol[k][s] = 0.0f;
}

// Profiles of the separable weighting window: ProfY[y] ProfX[x] = Pesi[y][x].
void setProfiles(DatiCorr *dc) {
  const int H = dc->HCella, W = dc->WCella;
  const double c = dc->Pesi[H / 2][W / 2];
  const float f = static_cast<float>(1.0 / std::sqrt(c));
  float sy = 0.0f, sx = 0.0f;
  for (int y = 0; y < H; ++y) sy += dc->ProfY[y] = dc->Pesi[y][W / 2] * f;
  for (int x = 0; x < W; ++x) sx += dc->ProfX[x] = dc->Pesi[H / 2][x] * f;
  dc->SommaProfY = sy;
  dc->SommaProfX = sx;
}

template <bool Wrap>
int initSums(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int W = dc->WCella;
  const WinPos p = windowOf(w, dc, row, col);
  std::memset(dc->SommeCol[0], 0, sizeof(float) * 26 * static_cast<size_t>(W));
  setProfiles(dc);
  addColumnsAuto<Wrap>(w, dc, p, 0, W, 0, kAllSums);
  return 0;
}

template <bool Wrap>
int readSums(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int W = dc->WCella;
  const WinPos p = windowOf(w, dc, row, col);
  const int x1 = p.x0 + W;
  bool fresh = row != dc->UltRiga || col < dc->UltCol || p.x0 >= dc->UltFine ||
               p.x0 < dc->UltOrig;
  if (!fresh && Wrap) {
    // Kept columns were summed at the shift of the vector they entered with;
    // mixing two shifts in one window gives wrong coefficients.
    const WinPos last = windowOf(w, dc, dc->UltRiga, dc->UltCol);
    fresh = last.sx != p.sx || last.sy != p.sy;
  }
  if (fresh) {
    dc->InizioRing = 0;
    dc->UltRiga = row;
    dc->UltOrig = p.x0;
    dc->UltCol = col;
    dc->UltFine = x1;
    return initSums<Wrap>(w, dc, row, col);
  }
  const int n = p.x0 - dc->UltOrig;
  const int ring = dc->InizioRing;
  for (int i = 0; i < n; ++i) clearSlot(dc, (ring + i) % W, 0, 25);
  if (Wrap && n > 0) {
    // The new first column's left neighbour is now the new last column, and
    // the old last column's right neighbour the first entering column.
    const int firstSlot = (ring + n) % W, oldLastSlot = (ring - 1 + W) % W;
    clearSlot(dc, firstSlot, 24, 25);
    clearSlot(dc, oldLastSlot, 22, 23);
    addColumnsAuto<Wrap>(w, dc, p, 0, 1, firstSlot, kLeftEdge);
    addColumnsAuto<Wrap>(w, dc, p, W - n - 1, W - n, oldLastSlot, kRightEdge);
  }
  if (n > 0) addColumnsAuto<Wrap>(w, dc, p, W - n, W, ring, kAllSums);
  dc->InizioRing = (ring + n) % W;
  dc->UltCol = col;
  dc->UltFine = x1;
  dc->UltRiga = row;
  dc->UltOrig = p.x0;
  return W - dc->InizioRing;
}

// Weighted centred moments of the five lags, summed over the ring.
struct Moments {
  double N, mA, mB;
  double S0, S1, S2, S3, S4;  // plain sums (arrays 0..4)
  double M7, M8;              // weighted mean squares
  double VA, VB, C0;
  double VAu, VAd, VBu, VBd, VAl, VAr, VBl, VBr;
  double Fd, Fu, Ku, Kd, Fr, Fl, Kl, Kr;
};

Moments moments(const DatiCorr *dc, int k) {
  const int H = dc->HCella, W = dc->WCella;
  float *const *S = dc->SommeCol;
  Moments m;
  std::memset(&m, 0, sizeof(m));
  m.N = static_cast<double>(H) * W;
  for (int s = 0; s < W; ++s) {
    m.S0 += S[0][s]; m.S1 += S[1][s]; m.S2 += S[2][s];
    m.S3 += S[3][s]; m.S4 += S[4][s];
  }
  const double mA = m.mA = m.S3 / m.N, mB = m.mB = m.S4 / m.N;
  const double SY = dc->SommaProfY;
  const double AA = mA * mA * SY, BB = mB * mB * SY, AB = mA * mB * SY;
  auto va = [&](int s) { return S[7][s] - 2.0 * mA * S[5][s] + AA; };
  auto vb = [&](int s) { return S[8][s] - 2.0 * mB * S[6][s] + BB; };
  for (int s = 0; s < W; ++s) {
    const double wx = dc->ProfX[(s + k) % W];
    const int sl = s == 0 ? W - 1 : s - 1, sr = s == W - 1 ? 0 : s + 1;
    m.M7 += wx * S[7][s];
    m.M8 += wx * S[8][s];
    m.VA += wx * va(s);
    m.VB += wx * vb(s);
    m.C0 += wx * (S[9][s] - mB * S[5][s] - mA * S[6][s] + AB);
    m.VAu += wx * (S[12][s] - 2.0 * mA * S[10][s] + AA);
    m.VAd += wx * (S[18][s] - 2.0 * mA * S[16][s] + AA);
    m.VBu += wx * (S[13][s] - 2.0 * mB * S[11][s] + BB);
    m.VBd += wx * (S[19][s] - 2.0 * mB * S[17][s] + BB);
    m.VAl += wx * va(sl);
    m.VAr += wx * va(sr);
    m.VBl += wx * vb(sl);
    m.VBr += wx * vb(sr);
    m.Fd += wx * (S[20][s] - mA * S[17][s] - mB * S[5][s] + AB);
    m.Fu += wx * (S[14][s] - mA * S[11][s] - mB * S[5][s] + AB);
    m.Ku += wx * (S[15][s] - mB * S[10][s] - mA * S[6][s] + AB);
    m.Kd += wx * (S[21][s] - mB * S[16][s] - mA * S[6][s] + AB);
    m.Fr += wx * (S[22][s] - mA * S[6][sr] - mB * S[5][s] + AB);
    m.Fl += wx * (S[24][s] - mA * S[6][sl] - mB * S[5][s] + AB);
    m.Kl += wx * (S[25][s] - mB * S[5][sl] - mA * S[6][s] + AB);
    m.Kr += wx * (S[23][s] - mB * S[5][sr] - mA * S[6][s] + AB);
  }
  return m;
}

// Forward and backward coefficients of one lag combined; a negative product
// gives NaN, which fails every comparison.
float combine(int flagSommaProd, double fwd, double bwd) {
  return static_cast<float>(flagSommaProd != 0 ? (fwd + bwd) * 0.5 : std::sqrt(fwd * bwd));
}

// The five coefficients: rho0, then rows (+1, -1) and columns (+1, -1).
struct Lags {
  float rho0, rowP, rowM, colP, colM;
};

Lags lagsOf(const Moments &m, int flagSommaProd) {
  const double sA = std::sqrt(m.VA), sB = std::sqrt(m.VB);
  Lags l;
  l.rho0 = static_cast<float>(m.C0 / (sA * sB));
  l.rowP = combine(flagSommaProd, m.Fd / (std::sqrt(m.VBd) * sA), m.Ku / (std::sqrt(m.VAu) * sB));
  l.rowM = combine(flagSommaProd, m.Fu / (std::sqrt(m.VBu) * sA), m.Kd / (std::sqrt(m.VAd) * sB));
  l.colP = combine(flagSommaProd, m.Fr / (std::sqrt(m.VBr) * sA), m.Kl / (std::sqrt(m.VAl) * sB));
  l.colM = combine(flagSommaProd, m.Fl / (std::sqrt(m.VBl) * sA), m.Kr / (std::sqrt(m.VAr) * sB));
  return l;
}

// Steps shared by every variant once the five values are known: zero-lag
// peak test, Gaussian fits, results. checkFinite: the weighted variants reject
// a non-finite fit.
int fitFiveLags(PIV_WorkState *w, DatiCorr *dc, int row, int col, const Lags &l, float fcl,
                bool checkFinite) {
  const int i = row + 1, j = col + 1;
  if (!(l.rho0 > l.rowP && l.rho0 > l.rowM)) {
    dc->NErrDC += 1;
    return -1;
  }
  const float dy = gausint(l.rowM, l.rho0, l.rowP);
  w->v[i][j] = w->vSec[i][j] = dy;
  if (checkFinite && !std::isfinite(dy)) return -10;
  const float dx = gausint(l.colM, l.rho0, l.colP);
  w->u[i][j] = w->uSec[i][j] = dx;
  // The column peak test comes before the finiteness test: a side lag without
  // a value (NaN) is a missing zero-lag peak and goes to the FFT, as it does
  // for the rows, instead of discarding the vector.
  if (!(l.rho0 > l.colP && l.rho0 > l.colM)) {
    dc->NErrDC += 1;
    return -1;
  }
  if (checkFinite && !std::isfinite(dx)) return -10;
  w->sn[i][j] = w->SogliaSN + 2.0f;
  w->FCl[i][j] = fcl;
  return 0;
}

// Contrast and noise tests on the same quantities as the FFT double
// correlation: weighted variance over the mean weight against SogliaStd^2
// (the working state holds SogliaStd squared already) and the plain means.
// A refusal by either threshold is counted in the pass's workspace.
bool rejected(const PIV_WorkState *w, DatiCorr *dc, const Moments &m) {
  const double den = m.N * dc->MediaPesi;
  const float soglia = w->SogliaStd * w->SogliaStd;
  const bool contrast = soglia > std::fabs(m.VA / den) || soglia > std::fabs(m.VB / den);
  const bool noise = m.mA < w->SogliaNoise || m.mB < w->SogliaNoise;
  if (contrast || noise) {
    PivCountRefusal(dc, noise, contrast);
    return true;
  }
  // A flat window passes a zero threshold but has no coefficient.
  return !(m.VA > 0.0) || !(m.VB > 0.0);
}

// Plain correlation coefficient of the part of the window inside the image.
float inImageCoefficient(const PIV_WorkState *w, const DatiCorr *dc, const Moments &m, int row,
                         int col) {
  const int H = dc->HCella, W = dc->WCella;
  const int y0 = row * w->PassoH + dc->OffH + (w->HCellaGriglia - H) / 2;
  const int x0 = col * w->PassoW + dc->OffW + (w->WCellaGriglia - W) / 2;
  const int g = W - (x0 < 0 ? -x0 : 0) - (x0 + W > w->ImgW ? x0 + W - w->ImgW : 0);
  const int h = H - (y0 < 0 ? -y0 : 0) - (y0 + H > w->ImgH ? y0 + H - w->ImgH : 0);
  if (g <= 0 || h <= 0) return 0.0f;
  const double n = static_cast<double>(g) * h;
  const double a = m.S3 / n, b = m.S4 / n;
  const double den = (m.S0 - a * a * n) * (m.S1 - b * b * n);
  if (!(den > 0.0)) return 0.0f;
  return static_cast<float>((m.S2 - a * b * n) / std::sqrt(den));
}

}  // namespace

int Process_DoCoDC_Init(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  return initSums<true>(w, dc, row, col);
}

int Process_DoCoDC_Univ_Init(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  return initSums<false>(w, dc, row, col);
}

int Process_DoCoDC_Read(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  return readSums<true>(w, dc, row, col);
}

int Process_DoCoDC_Univ_Read(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  return readSums<false>(w, dc, row, col);
}

int Process_DoCoDC(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  const int k = Process_DoCoDC_Read(w, dc, row, col);
  const Moments m = moments(dc, k);
  if (rejected(w, dc, m)) return -10;
  Lags l = lagsOf(m, w->FlagSommaProd);
  float **pc = dc->TrovaMax->PesoCorr;
  l.rowP *= pc[1][0];
  l.rowM *= pc[H - 1][0];
  l.colP *= pc[0][1];
  l.colM *= pc[0][W - 1];
  return fitFiveLags(w, dc, row, col, l, l.rho0, true);
}

int Process_DoCoDC_Univ(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int k = Process_DoCoDC_Univ_Read(w, dc, row, col);
  const Moments m = moments(dc, k);
  if (rejected(w, dc, m)) return -10;
  const Lags l = lagsOf(m, w->FlagSommaProd);
  // Fit first: the in-image coefficient is only needed for a measured vector.
  const int rc = fitFiveLags(w, dc, row, col, l, 0.0f, true);
  if (rc == 0) w->FCl[row + 1][col + 1] = inImageCoefficient(w, dc, m, row, col);
  return rc;
}

float DirectCorClassic(float **A, float **B, int H, int W, int dy, int dx) {
  double s = 0.0;
  for (int i = 0; i < H; ++i) {
    const float *b = B[((i + dy) % H + H) % H];
    for (int k = 0; k < W; ++k) s += static_cast<double>(A[i][k]) * b[((k + dx) % W + W) % W];
  }
  return static_cast<float>(s);
}

int Process_ClaDC_Old(PIV_WorkState *w, DatiCorr *dc, int row, int col) {
  const int H = dc->HCella, W = dc->WCella;
  w->fnExtractMat(w, dc, row, col, dc->MatA, dc->MatB);
  if (Normalizza(dc->MatA, dc->MatB, H, W, dc) != 0) {
    SetWrongVector(w, row, col);
    return -10;
  }
  float **pc = dc->TrovaMax->PesoCorr;
  Lags l;
  l.rho0 = DirectCorClassic(dc->MatA, dc->MatB, H, W, 0, 0) * pc[0][0];
  l.rowP = DirectCorClassic(dc->MatA, dc->MatB, H, W, 1, 0) * pc[1][0];
  l.rowM = DirectCorClassic(dc->MatA, dc->MatB, H, W, -1, 0) * pc[H - 1][0];
  l.colP = DirectCorClassic(dc->MatA, dc->MatB, H, W, 0, 1) * pc[0][1];
  l.colM = DirectCorClassic(dc->MatA, dc->MatB, H, W, 0, -1) * pc[0][W - 1];
  return fitFiveLags(w, dc, row, col, l, l.rho0, false);
}
