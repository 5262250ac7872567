// Common zone and rectification of the stereo cameras (contract in mapping.h).
#include "stereo/mapping.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/ReadImg.h"
#include "foundation/OutFunImg.h"
#include "foundation/ParTeam.h"
#include "foundation/WinExtract.h"
#include "kernels/distorte.h"
#include "stereo/StereoAlloc.h"

namespace {

// Offset of a point the camera model cannot map: far beyond the 1e8-pixel
// limit of the kernels, so such a pixel takes the fill.
constexpr double kFuori = -1.0e30;

bool CamValida(const datiproc *dp, int k) {
  return dp && (k == 0 || k == 1) && dp->cost && dp->cost[k] && dp->IntPar;
}

// Whole number of pixels covering q (>= 0). The quotients come from float
// ratios of the zone: a size that is a whole number of pixels must not lose
// one to the rounding of the resolution (60 / (60 / 240) giving 239.99998).
// Returns -1 when q is not finite or too large for an image side.
int Troncatura(double q) {
  if (!std::isfinite(q) || q < 0.0 || q > 1.0e9) return -1;
  return static_cast<int>(q * (1.0 + 1.0e-6));
}

// Pixel count spanned between two image coordinates; -1 when either is not a
// usable coordinate (a corner the model could not map).
int Estensione(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b) || std::fabs(a) > 1.0e9 || std::fabs(b) > 1.0e9)
    return -1;
  return std::abs(static_cast<int>(b) - static_cast<int>(a));
}

int TroncaInt(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1.0e9) return INT_MIN;
  return static_cast<int>(v);
}

// Appends formatted text within the space left in a MAX_CHAR buffer. The
// compiler checks every call's format against its arguments (clang also
// flags a format that is not a literal), so no outside text can act as one.
__attribute__((format(printf, 2, 3))) void Accoda(char *text, const char *fmt, ...) {
  const size_t len = std::strlen(text);
  if (len + 1 >= MAX_CHAR) return;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text + len, MAX_CHAR - len, fmt, args);
  va_end(args);
}

struct LiberaAllineato {
  void operator()(Tom_Real **p) const { handmade_aligned_free(p); }
};

// One exposure through the kernel entry: source (or its coefficients) into
// target with camera k's maps.
int RadUna(const datiproc *dp, const ImageSchemeEntry *e, int kind, Tom_Real **src,
           Tom_Real **dst, int k) {
  if (!src || !dst || !dp->dX[k] || !dp->dY[k]) return -1;
  ParFreeCoreScope teams;
  const int extra = e->extraBase ? kind - e->extraBase : 0;
  Tom_Real **in = src;
  std::unique_ptr<Tom_Real *, LiberaAllineato> coeff;
  if (e->prepare != nullptr) {
    coeff.reset(StereoNuovaMat<Tom_Real>(dp->ImgH, dp->ImgW));
    if (!coeff) return -1;
    const int r = e->extraBase ? InitDist_BSpline(dp->ImgH, dp->ImgW, coeff.get(), src, extra)
                               : InitDist_Linear(dp->ImgH, dp->ImgW, coeff.get(), src);
    if (r != 0) return -1;
    in = coeff.get();
  }
  const int r = e->function(dp->ImgHRad, dp->ImgWRad, dst, in, dp->ImgH, dp->ImgW, 0.0f, 1.0f,
                            dp->dX[k], dp->dY[k], nullptr, nullptr, nullptr, extra);
  return r == 0 ? 0 : -1;
}

// The point (x, y) of the plane through one camera's constants: 0 inside the
// processed part, 1 when X is outside (or the model failed: X, Y NaN), 2 when
// Y alone is.
int PuntoNellaParte(const datiproc *dp, double *X, double *Y, double *constants, float x,
                    float y) {
  const float z = dp->PianoLaser[0] + dp->PianoLaser[1] * x + dp->PianoLaser[2] * y;
  *X = *Y = std::numeric_limits<double>::quiet_NaN();
  double Xi, Yi;
  if (dp->IntPar(x, y, z, &Xi, &Yi, constants) < 0 || !std::isfinite(Xi) || !std::isfinite(Yi))
    return 1;
  *X = Xi;
  *Y = Yi;
  if (Xi < dp->ColPart || Xi >= static_cast<double>(dp->ColPart) + dp->ImgW) return 1;
  if (Yi < dp->RigaPart || Yi >= static_cast<double>(dp->RigaPart) + dp->ImgH) return 2;
  return 0;
}

// What ZonaCom finds for the zone it takes, before anything is stored.
struct ZonaTrovata {
  float xinf, yinf, xsup, ysup;
  int mask = 0;
  int h[2], w[2], Xi[2], Yi[2], Xs[2], Ys[2];
  // Rows and columns of the rectified images, whole numbers in double, so
  // that a zone far beyond the images still says how large it would be (0
  // when the corners give no size).
  double righe = 0, colonne = 0;
  int H = 0, W = 0;
  float risx = 0, risy = 0;
};

// The zone ZonaCom takes: the configured one with FlagZonaCom 0, the one held
// otherwise; its four values and their names.
void ZonaPresa(const datiproc *dp, float z[4], const char *nomi[4]) {
  const bool configurata = dp->FlagZonaCom == 0;
  const float v[4] = {configurata ? dp->xinfZC : dp->xinf, configurata ? dp->yinfZC : dp->yinf,
                      configurata ? dp->xsupZC : dp->xsup, configurata ? dp->ysupZC : dp->ysup};
  const char *const n[4] = {configurata ? "xinfZC" : "xinf", configurata ? "yinfZC" : "yinf",
                            configurata ? "xsupZC" : "xsup", configurata ? "ysupZC" : "ysup"};
  for (int i = 0; i < 4; i++) {
    z[i] = v[i];
    nomi[i] = n[i];
  }
}

// The whole part of a side's quotient, in double (Troncatura's rounding).
double Lato(double q) { return std::isfinite(q) && q >= 0.0 ? std::floor(q * (1.0 + 1.0e-6)) : 0.0; }

// ZonaCom's computation on the record, which it does not change. 0 with z
// filled, or kErrZonaComVuota (z->righe, z->colonne set when the corners gave
// a size).
int TrovaZona(const datiproc *dp, ZonaTrovata *z) {
  float v[4];
  const char *nomi[4];
  ZonaPresa(dp, v, nomi);
  z->xinf = v[0];
  z->yinf = v[1];
  z->xsup = v[2];
  z->ysup = v[3];
  const float cx[4] = {z->xinf, z->xinf, z->xsup, z->xsup};
  const float cy[4] = {z->yinf, z->ysup, z->yinf, z->ysup};
  for (int k = 0; k < 2; k++) {
    double X[4], Y[4];
    for (int n = 0; n < 4; n++)
      if (PuntoNellaParte(dp, &X[n], &Y[n], dp->cost[k], cx[n], cy[n]) != 0)
        z->mask |= 1 << (n + 4 * k);
    z->Xi[k] = TroncaInt(X[0]);
    z->Yi[k] = TroncaInt(Y[0]);
    z->Xs[k] = TroncaInt(X[3]);
    z->Ys[k] = TroncaInt(Y[3]);
    // A diagonal corner the model cannot map says nothing about the size:
    // that camera then leaves the choice to the other one.
    z->h[k] = std::max(Estensione(Y[0], Y[3]), 0);
    z->w[k] = std::max(Estensione(X[0], X[3]), 0);
  }
  int H = std::max(z->h[0], z->h[1]), W = std::max(z->w[0], z->w[1]);
  if (H <= 0 || W <= 0) return kErrZonaComVuota;
  const float dx = z->xsup - z->xinf, dy = z->ysup - z->yinf;
  float risx = std::fabs(dx / W), risy = std::fabs(dy / H);
  if (!(risx > 0.0f) || !(risy > 0.0f) || !std::isfinite(risx) || !std::isfinite(risy))
    return kErrZonaComVuota;
  if ((risy > risx && dp->FlagCoordRad == 0) || dp->FlagCoordRad == 1) {
    const double q = std::fabs(static_cast<double>(dy) / risx);
    z->righe = Lato(q);
    z->colonne = W;
    H = Troncatura(q);
    if (H <= 0) return kErrZonaComVuota;
    risy = std::fabs(dy / H);
  } else {
    const double q = std::fabs(static_cast<double>(dx) / risy);
    z->righe = H;
    z->colonne = Lato(q);
    W = Troncatura(q);
    if (W <= 0) return kErrZonaComVuota;
    risx = std::fabs(dx / W);
  }
  z->H = H;
  z->W = W;
  z->risx = risx;
  z->risy = risy;
  return 0;
}

// "xinfZC 25, yinfZC -14, xsupZC -25, ysupZC 14" of the zone ZonaCom takes,
// appended to text.
void AccodaZona(const datiproc *dp, char *text) {
  float z[4];
  const char *nomi[4];
  ZonaPresa(dp, z, nomi);
  Accoda(text, "%s %g, %s %g, %s %g, %s %g", nomi[0], z[0], nomi[1], z[1], nomi[2], z[2], nomi[3],
         z[3]);
}

// Bounds from which no rectified grid can be laid: a bound that is not a
// finite number (a value beyond the float's range, 1e300, reads as inf) or
// a pair whose span, computed in float as ZonaCom computes it, is not one
// (-3e38 .. 3e38). false, or true with their words appended to text.
bool LimitiNonUsabili(const float z[4], const char *nomi[4], char *text) {
  bool trovato = false;
  for (int i = 0; i < 4; i++) {
    if (std::isfinite(z[i])) continue;
    Accoda(text, "%s%s is %g", trovato ? ", " : "", nomi[i], z[i]);
    trovato = true;
  }
  if (trovato) {
    Accoda(text, ", not a finite number (a bound lies within %g .. %g)",
           -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    return true;
  }
  for (int i = 0; i < 2; i++) {
    if (std::isfinite(z[i + 2] - z[i])) continue;
    Accoda(text, "%s%s - %s passes the %g a float holds", trovato ? ", " : "", nomi[i + 2],
           nomi[i], std::numeric_limits<float>::max());
    trovato = true;
  }
  return trovato;
}

// "The common zone xinfZC -inf, ... cannot be laid as a rectified grid: ..."
// into text when the bounds of the zone ZonaCom takes are not usable.
bool ZonaNonUsabile(const datiproc *dp, char *text) {
  float z[4];
  const char *nomi[4];
  ZonaPresa(dp, z, nomi);
  char perche[MAX_CHAR] = "";
  if (!LimitiNonUsabili(z, nomi, perche)) return false;
  text[0] = '\0';
  Accoda(text, "The common zone ");
  AccodaZona(dp, text);
  Accoda(text, " cannot be laid as a rectified grid: %s", perche);
  return true;
}

// Points of the grid that ZonaComPocoVista maps: about this many over the
// zone, on cells (nearly) square in world units, so that a zone thousands of
// times wider than the view (a bound mistyped by orders of magnitude) still
// has columns inside what the cameras see.
constexpr double kPuntiQuota = 160000;
// The share of a zone both cameras must see, in percent.
constexpr long long kPercentoMinimo = 1;

struct QuotaVista {
  long long punti = 0, entrambe = 0, cam[2] = {0, 0};
  // Extent of the cells whose centres both cameras see (world units).
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  // Finest pixels per unit length of each camera between neighbouring cells
  // both cameras see (0 when no two such cells are neighbours); counted
  // only when asked.
  double pixel[2] = {0, 0};
};

// How much finer than the finer camera's pixel on the part both see the
// rectified pixel may be. Within it lie the cameras' own spread across the
// zone (perspective, a zone somewhat beyond the view); beyond it the zone's
// far corners, mapped through a perspective thousands of pixels away, size
// rectified images of gigabytes almost all of whose pixels interpolate
// between the same few camera pixels.
constexpr int kFattoreRisoluzione = 4;

// Both cameras see enough of the zone: kPercentoMinimo % of the points.
bool Basta(const QuotaVista &q) { return q.entrambe * 100 >= kPercentoMinimo * q.punti; }

// Maps the grid of cell centres of zone z (lx, ly its finite, positive
// extents) through both cameras. Counting stops as soon as both cameras see
// enough of it (the counts are then partial): a zone inside the view costs
// a few rows of the grid. With pixel the whole grid is mapped, and each
// camera's pixels per unit length are taken between every two neighbouring
// cells (along x and along y) whose centres both cameras see.
void ContaVisti(const datiproc *dp, const float z[4], double lx, double ly, QuotaVista *q,
                bool pixel = false) {
  const double lato = std::sqrt(kPuntiQuota), r = std::sqrt(lx / ly);
  auto punti = [](double n) {
    return static_cast<long long>(std::min(std::max(std::ceil(n), 1.0), kPuntiQuota));
  };
  const long long nx = punti(lato * r), ny = punti(lato / r);
  // Signed steps: a Soloff zone may run from its upper bound down.
  const double dx = (static_cast<double>(z[2]) - z[0]) / nx;
  const double dy = (static_cast<double>(z[3]) - z[1]) / ny;
  q->punti = nx * ny;
  // The image points of the previous row of cells (X0, Y0, X1, Y1 of each
  // column), NaN where not both cameras see the cell. Without it (no memory)
  // the rows alone tell the pixel, along x.
  std::unique_ptr<double[]> sotto(pixel ? new (std::nothrow) double[4 * nx] : nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (sotto) std::fill(sotto.get(), sotto.get() + 4 * nx, nan);
  for (long long j = 0; j < ny; j++) {
    double prima[4] = {nan, nan, nan, nan};
    for (long long i = 0; i < nx; i++) {
      const float x = static_cast<float>(z[0] + (i + 0.5) * dx);
      const float y = static_cast<float>(z[1] + (j + 0.5) * dy);
      bool dentro[2];
      double P[4];
      for (int k = 0; k < 2; k++) {
        dentro[k] = PuntoNellaParte(dp, &P[2 * k], &P[2 * k + 1], dp->cost[k], x, y) == 0;
        q->cam[k] += dentro[k];
      }
      const bool entrambe = dentro[0] && dentro[1];
      if (pixel) {
        for (int k = 0; k < 2; k++) {
          const double *lati[2] = {prima, sotto ? sotto.get() + 4 * i : nullptr};
          const double passi[2] = {std::fabs(dx), std::fabs(dy)};
          for (int l = 0; l < 2; l++) {
            if (!entrambe || !lati[l] || std::isnan(lati[l][0])) continue;
            const double *v = lati[l] + 2 * k;
            const double d = std::hypot(P[2 * k] - v[0], P[2 * k + 1] - v[1]);
            q->pixel[k] = std::max(q->pixel[k], d / passi[l]);
          }
        }
        for (int c = 0; c < 4; c++) {
          prima[c] = entrambe ? P[c] : nan;
          if (sotto) sotto[4 * i + c] = prima[c];
        }
      }
      if (!entrambe) continue;
      // The part seen is told by the cells whose centres both cameras see.
      const double x0 = x - std::fabs(dx) / 2, x1 = x + std::fabs(dx) / 2;
      const double y0 = y - std::fabs(dy) / 2, y1 = y + std::fabs(dy) / 2;
      if (q->entrambe++ == 0) {
        q->xmin = x0, q->xmax = x1;
        q->ymin = y0, q->ymax = y1;
      } else {
        q->xmin = std::min(q->xmin, x0), q->xmax = std::max(q->xmax, x1);
        q->ymin = std::min(q->ymin, y0), q->ymax = std::max(q->ymax, y1);
      }
      if (!pixel && Basta(*q)) return;
    }
  }
}

// A percentage cut (not rounded) to three significant digits, so that a
// share just below the minimum never reads as the minimum itself.
double Percento(long long parte, long long tutto) {
  const double p = 100.0 * static_cast<double>(parte) / static_cast<double>(tutto);
  if (!(p > 0)) return 0;
  const double scala = std::pow(10.0, 2 - std::floor(std::log10(p)));
  // The product of a share that is a whole number of digits may fall a hair
  // below it.
  return std::floor(p * scala * (1 + 1e-12)) / scala;
}

}  // namespace

int checkPointZonaComune(datiproc *dp, double *X, double *Y, double *constants, float x, float y) {
  return PuntoNellaParte(dp, X, Y, constants, x, y);
}

int ZonaCom(datiproc *dp) {
  if (!CamValida(dp, 0) || !CamValida(dp, 1)) return -1;
  ZonaTrovata z;
  const int r = TrovaZona(dp, &z);
  if (r != 0) return r;
  dp->xinf = z.xinf;
  dp->yinf = z.yinf;
  dp->xsup = z.xsup;
  dp->ysup = z.ysup;
  for (int k = 0; k < 2; k++) {
    dp->h[k] = z.h[k];
    dp->w[k] = z.w[k];
    dp->Xinf[k] = z.Xi[k];
    dp->Yinf[k] = z.Yi[k];
    dp->Xsup[k] = z.Xs[k];
    dp->Ysup[k] = z.Ys[k];
  }
  dp->ImgHRad = z.H;
  dp->ImgWRad = z.W;
  dp->RisxRadd = z.risx;
  dp->RisyRadd = z.risy;
  return z.mask;
}

bool ZonaComRovesciata(const datiproc *dp, char *text) {
  if (!dp || !text) return false;
  float z[4];
  const char *nomi[4];
  ZonaPresa(dp, z, nomi);
  // Written so that a bound that is not a number refuses too.
  const bool inX = !(z[0] < z[2]), inY = !(z[1] < z[3]);
  // Nor can the grid start from -inf or reach +inf.
  if (!inX && !inY) return ZonaNonUsabile(dp, text);
  text[0] = '\0';
  Accoda(text, "The common zone needs each lower bound below its upper one: ");
  AccodaZona(dp, text);
  Accoda(text, " (");
  if (inX) Accoda(text, "%s is not below %s", nomi[0], nomi[2]);
  if (inY) Accoda(text, "%s%s is not below %s", inX ? ", " : "", nomi[1], nomi[3]);
  Accoda(text, ")");
  return true;
}

namespace {

// ZonaComPocoVista, and with pixel ZonaComNonRaddrizzabile: one pass over
// the grid of the share check.
int VistaDellaZona(const datiproc *dp, char *text, bool pixel) {
  if (!text || !CamValida(dp, 0) || !CamValida(dp, 1)) return kZonaVistaBene;
  if (ZonaNonUsabile(dp, text)) return kZonaPocoVista;
  float z[4];
  const char *nomi[4];
  ZonaPresa(dp, z, nomi);
  const double lx = std::fabs(static_cast<double>(z[2]) - z[0]);
  const double ly = std::fabs(static_cast<double>(z[3]) - z[1]);
  // A zone without extent is ZonaCom's own refusal.
  if (!(lx > 0) || !(ly > 0)) return kZonaVistaBene;
  QuotaVista q;
  ContaVisti(dp, z, lx, ly, &q, pixel);
  if (Basta(q)) {
    if (!pixel) return kZonaVistaBene;
    // The rectified pixel against the cameras' own where both see the zone.
    ZonaTrovata t;
    const double camere = std::max(q.pixel[0], q.pixel[1]);
    if (TrovaZona(dp, &t) != 0 || !(camere > 0)) return kZonaVistaBene;
    const double raddrizzato = 1.0 / std::min(t.risx, t.risy);
    if (!(raddrizzato > kFattoreRisoluzione * camere)) return kZonaVistaBene;
    text[0] = '\0';
    Accoda(text, "The common zone ");
    AccodaZona(dp, text);
    Accoda(text,
           " would be rectified at %.4g pixels per unit length, more than %d times the %.4g of "
           "the finer camera on the part both cameras see (x %g .. %g, y %g .. %g)",
           raddrizzato, kFattoreRisoluzione, camere, q.xmin, q.xmax, q.ymin, q.ymax);
    return kZonaTroppoFine;
  }
  text[0] = '\0';
  Accoda(text, "The common zone ");
  AccodaZona(dp, text);
  Accoda(text, " must be seen by both cameras on at least %lld %% of it: ", kPercentoMinimo);
  if (q.entrambe > 0)
    Accoda(text, "both see only x %g .. %g, y %g .. %g, %g %% of the zone", q.xmin, q.xmax,
           q.ymin, q.ymax, Percento(q.entrambe, q.punti));
  else
    Accoda(text, "both see no part of it");
  Accoda(text, " (camera 0 sees %g %%, camera 1 %g %%)", Percento(q.cam[0], q.punti),
         Percento(q.cam[1], q.punti));
  return kZonaPocoVista;
}

}  // namespace

bool ZonaComPocoVista(const datiproc *dp, char *text) {
  return VistaDellaZona(dp, text, false) != kZonaVistaBene;
}

int ZonaComNonRaddrizzabile(const datiproc *dp, char *text) {
  return VistaDellaZona(dp, text, true);
}

void TestoZonaCom(const datiproc *dp, char *text) {
  if (!text) return;
  text[0] = '\0';
  if (dp) AccodaZona(dp, text);
}

bool ZonaComOltreLimite(const datiproc *dp, char *text) {
  if (!text || !CamValida(dp, 0) || !CamValida(dp, 1)) return false;
  ZonaTrovata z;
  TrovaZona(dp, &z);
  const double limite = static_cast<double>(kImgMaxPixels);
  if (!(z.righe * z.colonne > limite)) return false;
  text[0] = '\0';
  Accoda(text, "The common zone ");
  AccodaZona(dp, text);
  Accoda(text,
         " gives rectified images of %.0f x %.0f pixels (width x height), more than the %.0f "
         "pixels (2^28) an image may have",
         z.colonne, z.righe, limite);
  return true;
}

int ErrorZonaComune(datiproc *dp, int mask, char *text) {
  if (!text) return -1;
  text[0] = '\0';
  if (!dp) return 0;
  const float cx[4] = {dp->xinf, dp->xinf, dp->xsup, dp->xsup};
  const float cy[4] = {dp->yinf, dp->ysup, dp->yinf, dp->ysup};
  for (int k = 0; k < 2; k++) {
    const int bits = (mask >> (4 * k)) & 0xF;
    if (!bits) continue;
    Accoda(text, "******** Error at least a vertex of the common region is out of camera %d image: ",
           k);
    for (int n = 0; n < 4; n++)
      if (bits & (1 << n)) Accoda(text, "(x,y)=(%g,%g) ", cx[n], cy[n]);
    Accoda(text, " *****\n");
  }
  return 0;
}

void ZonaComAngoliFuori(const datiproc *dp, int mask, char *text) {
  if (!text) return;
  text[0] = '\0';
  if (!dp || (mask & 0xFF) == 0) return;
  const float cx[4] = {dp->xinf, dp->xinf, dp->xsup, dp->xsup};
  const float cy[4] = {dp->yinf, dp->ysup, dp->yinf, dp->ysup};
  Accoda(text, "The common zone ");
  AccodaZona(dp, text);
  bool primo = true;
  for (int k = 0; k < 2; k++) {
    const int bits = (mask >> (4 * k)) & 0xF;
    if (!bits) continue;
    const bool uno = (bits & (bits - 1)) == 0;
    Accoda(text, "%s %s outside camera %d's image:", primo ? " has" : "; and",
           uno ? "a corner" : "corners", k);
    for (int n = 0; n < 4; n++)
      if (bits & (1 << n)) Accoda(text, " (x,y)=(%g,%g)", cx[n], cy[n]);
    primo = false;
  }
}

int calcolodXdY(datiproc *dp, int k) {
  if (!CamValida(dp, k) || !dp->dX[k] || !dp->dY[k]) return -1;
  double *C = dp->cost[k];
  const fptrMapp map = dp->IntPar;
  const float a = dp->PianoLaser[0], b = dp->PianoLaser[1], c = dp->PianoLaser[2];
  const float colPart = static_cast<float>(dp->ColPart), rowPart = static_cast<float>(dp->RigaPart);
  Tom_Real **dX = dp->dX[k], **dY = dp->dY[k];
  const int H = dp->ImgHRad, W = dp->ImgWRad;
  // A pixel costs one camera-model evaluation, a few times a resampled pixel.
#pragma omp parallel for schedule(static) num_threads(ParTeamNow(static_cast<long>(H) * W, kParPixelsPerThread / 4))
  for (int j = 0; j < H; ++j) {
    for (int i = 0; i < W; ++i) {
      const float x = (static_cast<float>(i) + 0.5f) * dp->RisxRadd + dp->xinf;
      const float y = (static_cast<float>(j) + 0.5f) * dp->RisyRadd + dp->yinf;
      const float z = (a + b * x) + c * y;
      double X = kFuori, Y = kFuori;
      if (map(x, y, z, &X, &Y, C) < 0 || !std::isfinite(X) || !std::isfinite(Y)) X = Y = kFuori;
      dX[j][i] = static_cast<float>(X) - colPart - static_cast<float>(i);
      dY[j][i] = static_cast<float>(Y) - rowPart - static_cast<float>(j);
    }
  }
  return 0;
}

int allocImgsDatiProc(datiproc *dp, int selector) {
  if (!dp) return -1;
  auto rialloca = [](Tom_Real **&slot, int rows, int cols) {
    StereoRilascia(slot);
    slot = StereoNuovaMat<Tom_Real>(rows, cols);
    return slot != nullptr;
  };
  for (int k = 0; k < 2; k++) {
    if (selector <= 0 && (!rialloca(dp->ImgBori[k], dp->ImgH, dp->ImgW) ||
                          !rialloca(dp->ImgBradd[k], dp->ImgHRad, dp->ImgWRad)))
      return -1;
    if (selector >= 0 && (!rialloca(dp->ImgAori[k], dp->ImgH, dp->ImgW) ||
                          !rialloca(dp->ImgAradd[k], dp->ImgHRad, dp->ImgWRad)))
      return -1;
    if (!rialloca(dp->dX[k], dp->ImgHRad, dp->ImgWRad) ||
        !rialloca(dp->dY[k], dp->ImgHRad, dp->ImgWRad))
      return -1;
  }
  return 0;
}

int ImgTomReal(datiproc *dp, int selector, int k) {
  if (!dp || (k != 0 && k != 1)) return -1;
  auto nuova = [](Tom_Real **&slot, int rows, int cols) {
    slot = StereoNuovaMat<Tom_Real>(rows, cols);
    return slot != nullptr;
  };
  if (selector <= 0 && (!nuova(dp->ImgBori[k], dp->ImgH, dp->ImgW) ||
                        !nuova(dp->ImgBradd[k], dp->ImgHRad, dp->ImgWRad)))
    return -1;
  if (selector >= 0 && (!nuova(dp->ImgAori[k], dp->ImgH, dp->ImgW) ||
                        !nuova(dp->ImgAradd[k], dp->ImgHRad, dp->ImgWRad)))
    return -1;
  if (!nuova(dp->dX[k], dp->ImgHRad, dp->ImgWRad) || !nuova(dp->dY[k], dp->ImgHRad, dp->ImgWRad))
    return -1;
  return copyImgsDatiProc(dp, selector, k);
}

int copyImgsDatiProc(datiproc *dp, int selector, int k) {
  if (!dp || (k != 0 && k != 1)) return -1;
  const bool otto = dp->tipo == 1;
  if (selector >= 0) {
    if (!dp->ImgAori[k] || (otto ? !dp->ImgA[k] : !dp->SImgA[k])) return -1;
    if (otto)
      ExtractMatUChar(dp->ImgA[k], dp->ImgAori[k], dp->ImgH, dp->ImgW, 0, 0);
    else
      ExtractMatSChar(dp->SImgA[k], dp->ImgAori[k], dp->ImgH, dp->ImgW, 0, 0);
  }
  if (selector <= 0) {
    if (!dp->ImgBori[k] || (otto ? !dp->ImgB[k] : !dp->SImgB[k])) return -1;
    if (otto)
      ExtractMatUChar(dp->ImgB[k], dp->ImgBori[k], dp->ImgH, dp->ImgW, 0, 0);
    else
      ExtractMatSChar(dp->SImgB[k], dp->ImgBori[k], dp->ImgH, dp->ImgW, 0, 0);
  }
  return 0;
}

int RadImg(datiproc *dp, int kind, int selector, int k) {
  if (!dp || (k != 0 && k != 1)) return -1;
  const ImageSchemeEntry *e = FindDistKernel(kind);
  if (!e) return -1;
  if (selector >= 0 && RadUna(dp, e, kind, dp->ImgAori[k], dp->ImgAradd[k], k) != 0) return -1;
  if (selector <= 0 && RadUna(dp, e, kind, dp->ImgBori[k], dp->ImgBradd[k], k) != 0) return -1;
  return 0;
}

int raddrizza(datiproc *dp, int selector) {
  if (!dp) return -1;
  for (int k = 0; k < 2; k++) {
    if (copyImgsDatiProc(dp, selector, k) != 0) return -1;
    if (RadImg(dp, dp->FlagInt, selector, k) != 0) return -1;
  }
  return 0;
}

int raddrizzaSingolaCam(datiproc *dp, int selector, int k) {
  if (!dp) return -1;
  if (ImgTomReal(dp, selector, k) != 0 || calcolodXdY(dp, k) != 0 ||
      RadImg(dp, dp->FlagInt, selector, k) != 0) {
    DeallImgRad(dp, 0, selector);
    return -1;
  }
  DeallImgRad(dp, 1, selector);
  return 0;
}

int DeallImgRad(datiproc *dp, int stage, int selector) {
  if (!dp) return -1;
  for (int k = 0; k < 2; k++) {
    if (stage >= 0) {
      if (selector >= 0) StereoRilascia(dp->ImgAori[k]);
      if (selector <= 0) StereoRilascia(dp->ImgBori[k]);
      StereoRilascia(dp->dX[k]);
      StereoRilascia(dp->dY[k]);
    }
    if (stage <= 0) {
      if (selector >= 0) StereoRilascia(dp->ImgAradd[k]);
      if (selector <= 0) StereoRilascia(dp->ImgBradd[k]);
    }
  }
  return 0;
}

void min1(float *min, float **img, int cols, int rows) {
  float m = std::numeric_limits<float>::infinity();
  for (int j = 0; j < rows; j++)
    for (int i = 0; i < cols; i++)
      if (img[j][i] < m) m = img[j][i];
  *min = m;
}

bool NomeImgRad(const SPIVinput *s, int k, int e, const char *number, char *name) {
  const bool numerate = s->Sfas == 2 || s->Sfas == -2;
  const char *etichetta = e == 0 ? (numerate ? "_1" : "a") : (numerate ? "_2" : "b");
  const int n = std::snprintf(name, MAX_CHAR, "%sRADD%s_%s%d_%s%s.b16", s->OutDir, s->OutRoot,
                              "cam", k, etichetta, number ? number : "");
  return n >= 0 && n < MAX_CHAR;
}

int ScriviImgRad(SPIVinput *s, datiproc *dp, const char *number) {
  if (!s || !dp) return -11;
  if (s->salvarad != 1) return 0;
  for (int k = 0; k < 2; k++) {
    Tom_Real **img[2] = {dp->ImgAradd[k], dp->ImgBradd[k]};
    for (int e = 0; e < 2; e++) {
      if (e == 0 ? dp->FlagImgProc < 0 : dp->FlagImgProc > 0) continue;
      if (!img[e]) return -11;
      char nome[MAX_CHAR];
      if (!NomeImgRad(s, k, e, number, nome)) return -11;
      float pad;
      min1(&pad, img[e], dp->ImgWRad, dp->ImgHRad);
      const int r = scrivib16(nome, dp->ImgWRad, dp->ImgHRad, img[e], pad);
      if (r != 0) {
        // The jobs name the output that failed.
        std::snprintf(s->NomeFileAttuale, MAX_CHAR, "%s", nome);
        return r;
      }
    }
  }
  return 0;
}
