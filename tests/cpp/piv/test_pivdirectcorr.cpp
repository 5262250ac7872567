// Direct correlation at five lags: the column sums against brute-force double
// sums, sliding against fresh sums, the five coefficients against a direct
// evaluation of their definitions, the fallback to the FFT and the engine on a
// synthetic pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "foundation/numerics.h"
#include "piv/PivCorrPass.h"
#include "piv/PivDirectCorr.h"
#include "piv/PivWorkspace.h"
#include "procpiv_fixture.h"
#include "support/synth_particles.h"

namespace {

float **NewGrid(int rows, int cols, float value) {
  float **g = static_cast<float **>(AmallocCore(0, sizeof(float), nullptr, 2, rows + 2, cols + 2));
  for (int i = 0; i < rows + 2; ++i)
    for (int j = 0; j < cols + 2; ++j) g[i][j] = value;
  return g;
}

enum Variant { kInteger, kUniversal };
const char *Name(Variant v) { return v == kInteger ? "integer" : "universal"; }

// A working state with its images, grids and one workspace for H x W windows.
struct Bench {
  PIV_WorkState w;
  DatiCorr dc;
  int rcInit;
  std::vector<float **> owned;

  Bench(const std::vector<float> &a, const std::vector<float> &b, int imgH, int imgW, int H, int W,
        int stepH, int stepW, int kind, int windowing, int pesoCorr = 0) {
    std::memset(static_cast<void *>(&w), 0, sizeof(w));
    std::memset(static_cast<void *>(&dc), 0, sizeof(dc));
    w.ImgH = imgH;
    w.ImgW = imgW;
    w.ImgDefA = Own(SynthToMatrix(a, imgH, imgW));
    w.ImgDefB = Own(SynthToMatrix(b, imgH, imgW));
    w.HCellaIt = w.HCellaGriglia = H;
    w.WCellaIt = w.WCellaGriglia = W;
    w.PassoH = stepH;
    w.PassoW = stepW;
    w.NRigGriglia = std::max(1, (imgH - H) / stepH + 1);
    w.NColGriglia = std::max(1, (imgW - W) / stepW + 1);
    w.IntImgIt = kind;
    w.FlagWindowing = windowing;
    w.FlagPesoCorr = pesoCorr;
    w.MaxDispInCC = -2;
    w.FlagSommaProd = 1;
    w.SogliaSN = 1.5f;
    const int R = w.NRigGriglia + 4, C = w.NColGriglia + 4;  // room for edge vectors
    for (Tom_Real ***g : {&w.u, &w.v, &w.uSec, &w.vSec, &w.sn, &w.FCl, &w.UPred, &w.VPred})
      *g = Own(NewGrid(R, C, 0.0f));
    w.Info = Own(NewGrid(R, C, 1.0f));
    rcInit = InitDatiCorr(&w, &dc, H, W);
  }
  ~Bench() {
    DeallocDatiCorr(&dc);
    for (float **m : owned) handmade_aligned_free(m);
  }
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;
  float **Own(float **m) {
    owned.push_back(m);
    return m;
  }
  void SetPredictor(float pu, float pv) {
    for (int i = 0; i < w.NRigGriglia + 6; ++i)
      for (int j = 0; j < w.NColGriglia + 6; ++j) w.UPred[i][j] = pu, w.VPred[i][j] = pv;
  }
  int Read(Variant v, int row, int col) {
    return v == kInteger ? Process_DoCoDC_Read(&w, &dc, row, col)
                         : Process_DoCoDC_Univ_Read(&w, &dc, row, col);
  }
  int Init(Variant v, int row, int col) {
    return v == kInteger ? Process_DoCoDC_Init(&w, &dc, row, col)
                         : Process_DoCoDC_Univ_Init(&w, &dc, row, col);
  }
  int Direct(Variant v, int row, int col) {
    return v == kInteger ? Process_DoCoDC(&w, &dc, row, col) : Process_DoCoDC_Univ(&w, &dc, row, col);
  }
};

// Window position, independent of the code under test.
struct Origins {
  int yA, xA, yB, xB, x0, y0;
};
Origins OriginsOf(const Bench &b, int row, int col) {
  const PIV_WorkState &w = b.w;
  const int H = b.dc.HCella, W = b.dc.WCella;
  Origins o;
  o.y0 = row * w.PassoH + (w.HCellaGriglia - H) / 2;
  o.x0 = col * w.PassoW + (w.WCellaGriglia - W) / 2;
  o.yA = o.yB = o.y0;
  o.xA = o.xB = o.x0;
  const double pu = w.UPred[row + 1][col + 1], pv = w.VPred[row + 1][col + 1];
  if (w.IntImgIt == 3) {
    const int sx = (int)std::floor(pu / 2 + 0.5), sy = (int)std::floor(pv / 2 + 0.5);
    o.xA -= sx; o.yA -= sy; o.xB += sx; o.yB += sy;
  } else if (w.IntImgIt == 4) {
    o.xB += (int)std::floor(pu + 0.5);
    o.yB += (int)std::floor(pv + 0.5);
  }
  return o;
}

// Window values at window coordinates (y, x), which may lie outside the
// window: wrapped into it (integer-shift variant) or read from the image
// (universal variant), fill outside the image.
struct WindowView {
  const Bench &b;
  Origins o;
  bool wrap;
  int H, W;
  WindowView(const Bench &bench, int row, int col, bool wrapInside)
      : b(bench), o(OriginsOf(bench, row, col)), wrap(wrapInside), H(bench.dc.HCella),
        W(bench.dc.WCella) {}
  static double Img(Tom_Real **m, int ih, int iw, int y, int x, double fill) {
    return (y < 0 || x < 0 || y >= ih || x >= iw) ? fill : m[y][x];
  }
  double A(int y, int x) const {
    if (wrap) y = (y + H) % H, x = (x + W) % W;
    return Img(b.w.ImgDefA, b.w.ImgH, b.w.ImgW, o.yA + y, o.xA + x, b.w.FillA);
  }
  double B(int y, int x) const {
    if (wrap) y = (y + H) % H, x = (x + W) % W;
    return Img(b.w.ImgDefB, b.w.ImgH, b.w.ImgW, o.yB + y, o.xB + x, b.w.FillB);
  }
  // Wrapped inside the window whatever the variant.
  double Aw(int y, int x) const {
    return Img(b.w.ImgDefA, b.w.ImgH, b.w.ImgW, o.yA + (y + H) % H, o.xA + (x + W) % W, b.w.FillA);
  }
  double Bw(int y, int x) const {
    return Img(b.w.ImgDefB, b.w.ImgH, b.w.ImgW, o.yB + (y + H) % H, o.xB + (x + W) % W, b.w.FillB);
  }
  // Weighting profiles straight from the weighting window.
  double Wy(int y) const {
    return b.dc.Pesi[y][W / 2] / std::sqrt((double)b.dc.Pesi[H / 2][W / 2]);
  }
  double Wx(int x) const {
    return b.dc.Pesi[H / 2][x] / std::sqrt((double)b.dc.Pesi[H / 2][W / 2]);
  }
};

// The 26 column sums of window column x by their definitions.
std::vector<double> BruteSums(const WindowView &v, int x) {
  std::vector<double> s(26, 0.0);
  for (int y = 0; y < v.H; ++y) {
    const double wy = v.Wy(y), a = v.A(y, x), b = v.B(y, x);
    const double au = v.A(y - 1, x), bu = v.B(y - 1, x), ad = v.A(y + 1, x), bd = v.B(y + 1, x);
    const double al = v.A(y, x - 1), bl = v.B(y, x - 1), ar = v.A(y, x + 1), br = v.B(y, x + 1);
    if (!v.wrap) s[0] += a * a, s[1] += b * b, s[2] += a * b;
    s[3] += a; s[4] += b;
    s[5] += wy * a; s[6] += wy * b; s[7] += wy * a * a; s[8] += wy * b * b; s[9] += wy * a * b;
    s[10] += wy * au; s[11] += wy * bu; s[12] += wy * au * au; s[13] += wy * bu * bu;
    s[14] += wy * a * bu; s[15] += wy * b * au;
    s[16] += wy * ad; s[17] += wy * bd; s[18] += wy * ad * ad; s[19] += wy * bd * bd;
    s[20] += wy * a * bd; s[21] += wy * b * ad;
    s[22] += wy * a * br; s[23] += wy * b * ar; s[24] += wy * a * bl; s[25] += wy * b * al;
  }
  return s;
}

// The five coefficients by direct double sums over the window: rho0 and the
// forward / backward values of the lags row +1, row -1, column +1, column -1.
// Products with a moved window take its pixels as the variant defines them
// (image just outside the window, or wrapped); the mean corrections and
// energies of a column-moved window wrap inside it in both variants.
struct FiveLags {
  double rho0, fwd[4], bwd[4];
};
FiveLags BruteLags(const WindowView &v) {
  const int H = v.H, W = v.W;
  double mA = 0, mB = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) mA += v.A(y, x), mB += v.B(y, x);
  mA /= H * W;
  mB /= H * W;
  auto P = [&](int y, int x) { return v.Wy(y) * v.Wx(x); };
  double VA = 0, VB = 0, C0 = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double a = v.A(y, x) - mA, b = v.B(y, x) - mB;
      VA += P(y, x) * a * a; VB += P(y, x) * b * b; C0 += P(y, x) * a * b;
    }
  FiveLags r;
  r.rho0 = C0 / std::sqrt(VA * VB);
  const int dys[4] = {1, -1, 0, 0}, dxs[4] = {0, 0, 1, -1};
  for (int l = 0; l < 4; ++l) {
    const int dy = dys[l], dx = dxs[l];
    double F = 0, K = 0, VBn = 0, VAn = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double p = P(y, x), a = v.A(y, x), b = v.B(y, x);
        const double bProd = v.B(y + dy, x + dx), aProd = v.A(y - dy, x - dx);
        const double bMom = dx ? v.Bw(y, x + dx) : bProd, aMom = dx ? v.Aw(y, x - dx) : aProd;
        F += p * (a * bProd - mA * bMom - mB * a + mA * mB);
        K += p * (b * aProd - mB * aMom - mA * b + mA * mB);
        VBn += p * (bMom - mB) * (bMom - mB);
        VAn += p * (aMom - mA) * (aMom - mA);
      }
    r.fwd[l] = F / (std::sqrt(VBn) * std::sqrt(VA));
    r.bwd[l] = K / (std::sqrt(VAn) * std::sqrt(VB));
  }
  return r;
}

double Combine(int sommaProd, double f, double b) {
  return sommaProd ? (f + b) / 2 : std::sqrt(f * b);
}

void ExpectSumsMatch(const Bench &b, int k, const std::vector<std::vector<double>> &want,
                     const std::string &what) {
  const int W = b.dc.WCella;
  for (int arr = 0; arr < 26; ++arr) {
    double scale = 0;
    for (int x = 0; x < W; ++x) scale = std::max(scale, std::fabs(want[x][arr]));
    for (int s = 0; s < W; ++s) {
      const int x = (s + k) % W;
      ASSERT_NEAR(b.dc.SommeCol[arr][s], want[x][arr], 1e-4 * scale + 1e-6)
          << what << " array " << arr << " column " << x;
    }
  }
}

struct Pair {
  std::vector<float> a, b;
  int H, W;
};
Pair Particles(int H, int W, double dx, double dy, uint32_t seed = 3, double background = 0) {
  SynthParams p;
  p.H = H;
  p.W = W;
  p.seed = seed;
  p.ppp = 0.06;
  p.background = background;
  Pair r{{}, {}, H, W};
  SynthPairUniform(p, dx, dy, r.a, r.b);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- column sums

struct SumsCase {
  Variant variant;
  int windowing;
  int kind;
  float pu, pv;
  int row, col;  // grid position; (W - 16)/2 offsets put edge windows outside
  const char *what;
};
void PrintTo(const SumsCase &c, std::ostream *os) { *os << Name(c.variant) << " " << c.what; }

class PivDirectCorrSums : public ::testing::TestWithParam<SumsCase> {};

// Every array of a fresh window equals its definition, including windows
// hanging over the image edge (fill values) and integer-shifted windows.
TEST_P(PivDirectCorrSums, InitMatchesTheDefinitions) {
  const SumsCase c = GetParam();
  const Pair p = Particles(64, 80, 0.4, -0.3);
  Bench b(p.a, p.b, p.H, p.W, 16, 16, 8, 8, c.kind, c.windowing);
  ASSERT_EQ(b.rcInit, 0);
  b.w.FillA = 3.0f;
  b.w.FillB = 7.0f;
  b.SetPredictor(c.pu, c.pv);
  EXPECT_EQ(b.Init(c.variant, c.row, c.col), 0);
  const WindowView v(b, c.row, c.col, c.variant == kInteger);
  std::vector<std::vector<double>> want;
  for (int x = 0; x < 16; ++x) want.push_back(BruteSums(v, x));
  ExpectSumsMatch(b, 0, want, std::string(Name(c.variant)) + " " + c.what);
  if (c.windowing <= 0) {
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(b.dc.ProfY[i], 1.0f);
      EXPECT_EQ(b.dc.ProfX[i], 1.0f);
    }
    EXPECT_EQ(b.dc.SommaProfY, 16.0f);
    EXPECT_EQ(b.dc.SommaProfX, 16.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PivDirectCorrSums,
    ::testing::Values(SumsCase{kInteger, 0, 3, 0, 0, 2, 3, "interior"},
                      SumsCase{kInteger, 23, 3, 0, 0, 2, 3, "interior hann"},
                      SumsCase{kInteger, 0, 3, 3.0f, -1.0f, 2, 3, "kind 3 shift"},
                      SumsCase{kInteger, 1, 4, -2.6f, 2.4f, 3, 4, "kind 4 shift"},
                      SumsCase{kInteger, 0, 3, 4.0f, 4.0f, 0, 0, "over the top-left edge"},
                      SumsCase{kInteger, 23, 4, 5.0f, 6.0f, 6, 8, "over the bottom-right edge"},
                      SumsCase{kUniversal, 0, 5, 0, 0, 2, 3, "interior"},
                      SumsCase{kUniversal, 23, 5, 0, 0, 2, 3, "interior hann"},
                      SumsCase{kUniversal, 1, 1, 0, 0, 0, 0, "top-left corner"},
                      SumsCase{kUniversal, 0, 5, 0, 0, 6, 8, "bottom-right corner"},
                      SumsCase{kUniversal, 0, 5, 0, 0, 7, 9, "half outside"}),
    [](const ::testing::TestParamInfo<SumsCase> &i) {
      std::string n = std::string(Name(i.param.variant)) + "_" + i.param.what;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n + "_" + std::to_string(i.index);
    });

// Array 24 of the first window column pairs A's first column with B's last
// column (wrapping) in the integer-shift variant and with the image column
// just left of window B in the universal one.
TEST(PivDirectCorrSumsEdge, LeftNeighbourOfTheFirstColumn) {
  const int H = 16, W = 16;
  std::vector<float> a(32 * 48), bimg(32 * 48);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) a[y * 48 + x] = 1.0f + y, bimg[y * 48 + x] = 100.0f + x;
  for (Variant var : {kInteger, kUniversal}) {
    Bench b(a, bimg, 32, 48, H, W, 8, 8, var == kInteger ? 3 : 5, 0);
    ASSERT_EQ(b.rcInit, 0);
    b.Init(var, 1, 2);  // window columns 16..31, rows 8..23
    double want = 0;
    for (int y = 0; y < H; ++y) want += (1.0 + 8 + y) * (var == kInteger ? 100.0 + 31 : 100.0 + 15);
    EXPECT_NEAR(b.dc.SommeCol[24][0], want, 1e-3) << Name(var);
    // At the image edge the universal neighbour is the fill value.
    b.w.FillB = 2.0f;
    b.Init(var, 1, 0);
    want = 0;
    for (int y = 0; y < H; ++y) want += (1.0 + 8 + y) * (var == kInteger ? 100.0 + 15 : 2.0);
    EXPECT_NEAR(b.dc.SommeCol[24][0], want, 1e-3) << Name(var);
  }
}

struct SlideCase {
  Variant variant;
  int W, step;
};
void PrintTo(const SlideCase &c, std::ostream *os) {
  *os << Name(c.variant) << " width " << c.W << " step " << c.step;
}

class PivDirectCorrSlide : public ::testing::TestWithParam<SlideCase> {};

// Along a grid row Read slides; whatever it kept, the sums equal a fresh
// start on the same window, and the ring offset maps slots to columns.
TEST_P(PivDirectCorrSlide, SlidingEqualsFresh) {
  const SlideCase c = GetParam();
  const int H = 16;
  const Pair p = Particles(48, 160, 0.3, 0.2, 11, 5.0);
  for (int windowing : {0, 23}) {
    Bench slide(p.a, p.b, p.H, p.W, H, c.W, 8, c.step, c.variant == kInteger ? 3 : 5, windowing);
    Bench fresh(p.a, p.b, p.H, p.W, H, c.W, 8, c.step, c.variant == kInteger ? 3 : 5, windowing);
    ASSERT_EQ(slide.rcInit, 0);
    ASSERT_EQ(fresh.rcInit, 0);
    // A constant shift along the row keeps the integer-shift variant sliding.
    slide.SetPredictor(2.0f, -2.0f);
    fresh.SetPredictor(2.0f, -2.0f);
    for (int row : {1, 2}) {
      for (int col = 0; col < slide.w.NColGriglia + 1; ++col) {  // the last hangs over the edge
        const int k = slide.Read(c.variant, row, col);
        const int want = c.step >= c.W ? 0 : (c.W - (col * c.step) % c.W);
        EXPECT_EQ(k % c.W, want % c.W) << "col " << col;
        if (col == 1 && c.step == 8 && c.W == 16) {
          EXPECT_EQ(k, 8);
          EXPECT_EQ(slide.dc.InizioRing, 8);
        }
        fresh.Init(c.variant, row, col);
        std::vector<std::vector<double>> want26(c.W, std::vector<double>(26));
        for (int x = 0; x < c.W; ++x)
          for (int arr = 0; arr < 26; ++arr) want26[x][arr] = fresh.dc.SommeCol[arr][x];
        ExpectSumsMatch(slide, k, want26,
                        std::string(Name(c.variant)) + " windowing " + std::to_string(windowing) +
                            " row " + std::to_string(row) + " col " + std::to_string(col));
        if (HasFatalFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PivDirectCorrSlide,
                         ::testing::Values(SlideCase{kInteger, 16, 4}, SlideCase{kInteger, 16, 8},
                                           SlideCase{kInteger, 16, 16}, SlideCase{kInteger, 32, 4},
                                           SlideCase{kInteger, 32, 8}, SlideCase{kInteger, 32, 16},
                                           SlideCase{kUniversal, 16, 4},
                                           SlideCase{kUniversal, 16, 8},
                                           SlideCase{kUniversal, 16, 16},
                                           SlideCase{kUniversal, 32, 4},
                                           SlideCase{kUniversal, 32, 8},
                                           SlideCase{kUniversal, 32, 16}),
                         [](const ::testing::TestParamInfo<SlideCase> &i) {
                           return std::string(Name(i.param.variant)) + "_W" +
                                  std::to_string(i.param.W) + "_step" + std::to_string(i.param.step);
                         });

// Kept columns were summed at the shift of the vector they entered with: when
// the shift changes along the row the sums must restart, not mix two shifts.
TEST(PivDirectCorrSlideShift, ShiftChangeAlongARowRestarts) {
  const Pair p = Particles(64, 160, 0.0, 0.0, 5);
  for (int kind : {3, 4}) {
    Bench slide(p.a, p.b, p.H, p.W, 16, 16, 8, 4, kind, 23);
    Bench fresh(p.a, p.b, p.H, p.W, 16, 16, 8, 4, kind, 23);
    const float pred[] = {0, 0, 0, 4.2f, 4.2f, 4.2f, -3.0f, -3.0f, 1.0f, 1.0f};
    for (int j = 0; j < 10; ++j)
      for (Bench *b : {&slide, &fresh}) b->w.UPred[3][j + 1] = pred[j], b->w.VPred[3][j + 1] = -pred[j];
    for (int col = 0; col < 10; ++col) {
      const int k = slide.Read(kInteger, 2, col);
      const bool changed = col > 0 && (kind == 3 ? std::floor(pred[col] / 2 + 0.5) != std::floor(pred[col - 1] / 2 + 0.5)
                                                 : std::floor(pred[col] + 0.5) != std::floor(pred[col - 1] + 0.5));
      if (changed) {
        EXPECT_EQ(k, 0) << "kind " << kind << " col " << col;
      }
      fresh.Init(kInteger, 2, col);
      std::vector<std::vector<double>> want(16, std::vector<double>(26));
      for (int x = 0; x < 16; ++x)
        for (int arr = 0; arr < 26; ++arr) want[x][arr] = fresh.dc.SommeCol[arr][x];
      ExpectSumsMatch(slide, k, want, "kind " + std::to_string(kind) + " col " + std::to_string(col));
    }
  }
}

// ---------------------------------------------------------------- five lags

struct LagCase {
  Variant variant;
  int windowing;
  int sommaProd;
  int pesoCorr;
};
void PrintTo(const LagCase &c, std::ostream *os) {
  *os << Name(c.variant) << " windowing " << c.windowing << " sommaProd " << c.sommaProd
      << " pesoCorr " << c.pesoCorr;
}

class PivDirectCorrLags : public ::testing::TestWithParam<LagCase> {};

// u, v and FCl follow from the five coefficients evaluated by direct sums
// (Gaussian fits around the zero lag), over a row of windows that slides and
// includes windows hanging over the image edge.
TEST_P(PivDirectCorrLags, MatchBruteForce) {
  const LagCase c = GetParam();
  const Pair p = Particles(64, 96, 0.3, -0.2, 9, 4.0);
  Bench b(p.a, p.b, p.H, p.W, 16, 16, 8, 8, c.variant == kInteger ? 3 : 5, c.windowing, c.pesoCorr);
  ASSERT_EQ(b.rcInit, 0);
  b.w.FlagSommaProd = c.sommaProd;
  b.w.FillA = 2.0f;
  b.w.FillB = 3.0f;
  int measured = 0;
  for (int row : {0, 3}) {
    for (int col = 0; col <= b.w.NColGriglia; ++col) {
      const int rc = b.Direct(c.variant, row, col);
      const WindowView v(b, row, col, c.variant == kInteger);
      const FiveLags l = BruteLags(v);
      double lag[4];
      for (int i = 0; i < 4; ++i) lag[i] = Combine(c.sommaProd, l.fwd[i], l.bwd[i]);
      if (c.variant == kInteger) {
        float **pc = b.dc.TrovaMax->PesoCorr;
        lag[0] *= pc[1][0]; lag[1] *= pc[15][0]; lag[2] *= pc[0][1]; lag[3] *= pc[0][15];
      }
      const bool peakY = l.rho0 > lag[0] && l.rho0 > lag[1];
      const bool peakX = l.rho0 > lag[2] && l.rho0 > lag[3];
      if (!peakY || !peakX) {
        EXPECT_EQ(rc, -1) << row << "," << col;
        continue;
      }
      ASSERT_EQ(rc, 0) << row << "," << col;
      ++measured;
      const float dy = gausint((float)lag[1], (float)l.rho0, (float)lag[0]);
      const float dx = gausint((float)lag[3], (float)l.rho0, (float)lag[2]);
      const int i = row + 1, j = col + 1;
      EXPECT_NEAR(b.w.v[i][j], dy, 2e-3) << row << "," << col;
      EXPECT_NEAR(b.w.u[i][j], dx, 2e-3) << row << "," << col;
      EXPECT_EQ(b.w.vSec[i][j], b.w.v[i][j]);
      EXPECT_EQ(b.w.uSec[i][j], b.w.u[i][j]);
      EXPECT_FLOAT_EQ(b.w.sn[i][j], b.w.SogliaSN + 2.0f);
      if (c.variant == kInteger) {
        EXPECT_NEAR(b.w.FCl[i][j], l.rho0, 1e-4);
      } else {
        // Plain coefficient of the part of the window inside the image.
        const Origins o = OriginsOf(b, row, col);
        double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (int y = o.y0; y < o.y0 + 16; ++y)
          for (int x = o.x0; x < o.x0 + 16; ++x) {
            if (y < 0 || x < 0 || y >= p.H || x >= p.W) continue;
            const double a = b.w.ImgDefA[y][x], bb = b.w.ImgDefB[y][x];
            n += 1; sa += a; sb += bb; saa += a * a; sbb += bb * bb; sab += a * bb;
          }
        // The sums run over the whole window; outside pixels add the fill.
        const double outside = 256 - n;
        sa += outside * b.w.FillA; sb += outside * b.w.FillB;
        saa += outside * b.w.FillA * b.w.FillA; sbb += outside * b.w.FillB * b.w.FillB;
        sab += outside * b.w.FillA * b.w.FillB;
        const double ma = sa / n, mb = sb / n;
        const double want = (sab - ma * mb * n) / std::sqrt((saa - ma * ma * n) * (sbb - mb * mb * n));
        EXPECT_NEAR(b.w.FCl[i][j], want, 1e-4) << row << "," << col;
      }
    }
  }
  EXPECT_GT(measured, 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, PivDirectCorrLags,
                         ::testing::Values(LagCase{kInteger, 0, 1, 0}, LagCase{kInteger, 23, 1, 1},
                                           LagCase{kInteger, 1, 0, 1}, LagCase{kInteger, 0, 0, 1},
                                           LagCase{kUniversal, 0, 1, 0},
                                           LagCase{kUniversal, 23, 1, 1},
                                           LagCase{kUniversal, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<LagCase> &i) {
                           return std::string(Name(i.param.variant)) + "_windowing" +
                                  std::to_string(i.param.windowing) +
                                  (i.param.sommaProd ? "_sum" : "_product") +
                                  (i.param.pesoCorr ? "_compensated" : "_plain");
                         });

// Identical windows: rho0 = 1, both sides of each lag pair equal, no offset.
TEST(PivDirectCorr, IdenticalWindows) {
  const Pair p = Particles(64, 64, 0, 0, 21, 3.0);
  for (Variant var : {kInteger, kUniversal})
    for (int sommaProd : {0, 1}) {
      Bench b(p.a, p.a, p.H, p.W, 16, 16, 8, 8, var == kInteger ? 3 : 5, 23, 1);
      ASSERT_EQ(b.rcInit, 0);
      b.w.FlagSommaProd = sommaProd;
      b.w.SogliaSN = 4.0f;
      for (int col = 0; col < b.w.NColGriglia; ++col) {
        ASSERT_EQ(b.Direct(var, 2, col), 0) << Name(var) << " col " << col;
        EXPECT_EQ(b.w.u[3][col + 1], 0.0f);
        EXPECT_EQ(b.w.v[3][col + 1], 0.0f);
        EXPECT_EQ(b.w.sn[3][col + 1], 6.0f);
        EXPECT_NEAR(b.w.FCl[3][col + 1], 1.0f, 1e-5);
      }
    }
}

// B is A moved 0.3 px to the right: the offset is found around the zero lag.
TEST(PivDirectCorr, SubPixelShift) {
  const Pair p = Particles(96, 96, 0.3, 0.0, 13);
  for (Variant var : {kInteger, kUniversal}) {
    Bench b(p.a, p.b, p.H, p.W, 32, 32, 16, 16, var == kInteger ? 3 : 5, 0);
    ASSERT_EQ(b.rcInit, 0);
    for (int row = 0; row < b.w.NRigGriglia; ++row)
      for (int col = 0; col < b.w.NColGriglia; ++col) {
        ASSERT_EQ(b.Direct(var, row, col), 0) << Name(var);
        EXPECT_GT(b.w.u[row + 1][col + 1], 0.0f);
        EXPECT_LT(b.w.u[row + 1][col + 1], 0.55f);
        EXPECT_NEAR(b.w.u[row + 1][col + 1], 0.3, 0.1) << Name(var);
        EXPECT_LT(std::fabs(b.w.v[row + 1][col + 1]), 0.05f);
      }
  }
}

// A residual of 2 px puts a side lag above the zero lag: -1 and one count.
TEST(PivDirectCorr, TwoPixelResidualIsCounted) {
  const Pair p = Particles(64, 64, 2.0, 0.0, 17);
  for (Variant var : {kInteger, kUniversal}) {
    Bench b(p.a, p.b, p.H, p.W, 16, 16, 8, 8, var == kInteger ? 3 : 5, 0);
    ASSERT_EQ(b.rcInit, 0);
    int n = 0;
    for (int col = 1; col < b.w.NColGriglia - 1; ++col) {
      EXPECT_EQ(b.Direct(var, 2, col), -1) << Name(var) << " col " << col;
      EXPECT_EQ(b.dc.NErrDC, ++n);
    }
  }
}

// Product combination: a lag whose forward and backward coefficients differ
// in sign has no value, so the comparison with it fails (-1), while the sum
// combination measures the same windows.
TEST(PivDirectCorr, ProductOfOppositeSignsFails) {
  std::mt19937 gen(42);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  int found = 0;
  for (int trial = 0; trial < 400 && found < 3; ++trial) {
    std::vector<float> a(24 * 24), bimg(24 * 24);
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = 50.0f + 10.0f * noise(gen);
      bimg[i] = a[i] + 4.0f * noise(gen);
    }
    for (Variant var : {kInteger, kUniversal}) {
      Bench b(a, bimg, 24, 24, 8, 8, 8, 8, var == kInteger ? 3 : 5, 23);
      ASSERT_EQ(b.rcInit, 0);
      const FiveLags l = BruteLags(WindowView(b, 1, 1, var == kInteger));
      bool opposite = false, sumPeak = true;
      for (int i = 0; i < 4; ++i) {
        opposite |= l.fwd[i] * l.bwd[i] < 0;
        sumPeak &= l.rho0 > (l.fwd[i] + l.bwd[i]) / 2 + 1e-3;
      }
      if (!opposite || !sumPeak) continue;
      ++found;
      b.w.FlagSommaProd = 1;
      EXPECT_EQ(b.Direct(var, 1, 1), 0);
      b.w.FlagSommaProd = 0;
      EXPECT_EQ(b.Direct(var, 1, 1), -1);
    }
  }
  EXPECT_GE(found, 3);
}

// The contrast test of the direct path is the one of the FFT double
// correlation it falls back to: both reject the same window pairs.
TEST(PivDirectCorr, ThresholdsAgreeWithTheFftPath) {
  const Pair p = Particles(48, 48, 0.1, 0.1, 23);
  for (Variant var : {kInteger, kUniversal})
    for (int windowing : {0, 23})
      for (float contrast : {0.02f, 0.1f, 0.3f, 1.0f}) {
        std::vector<float> a(p.a), bimg(p.b);
        for (float &x : a) x = 40.0f + contrast * x;
        for (float &x : bimg) x = 40.0f + contrast * x;
        Bench b(a, bimg, p.H, p.W, 16, 16, 8, 8, var == kInteger ? 3 : 5, windowing);
        ASSERT_EQ(b.rcInit, 0);
        b.w.SogliaStd = 3.0f * 3.0f;  // the run squares it
        SOGLIASTD = b.w.SogliaStd * b.w.SogliaStd;
        SOGLIANOISE = b.w.SogliaNoise = 0.0f;
        int rejected = 0;
        for (int col = 0; col < b.w.NColGriglia; ++col) {
          const bool direct = b.Direct(var, 1, col) == -10;
          ExtractMat2D(&b.w, &b.dc, 1, col, b.dc.MatA, b.dc.MatB);
          const bool fft = NormalizzaDoppiaCorr(b.dc.MatA, b.dc.MatB, b.dc.MatA2, b.dc.MatB2,
                                                b.dc.MatAW, b.dc.MatBW, b.dc.MediaPesi, 16, 16,
                                                b.dc.Pesi) == -10;
          EXPECT_EQ(direct, fft) << Name(var) << " windowing " << windowing << " contrast "
                                 << contrast << " col " << col;
          rejected += direct;
        }
        if (contrast == 0.02f) {
          EXPECT_EQ(rejected, b.w.NColGriglia);
        }
        if (contrast == 1.0f) {
          EXPECT_EQ(rejected, 0);
        }
      }
  // A mean below the noise threshold is rejected too.
  Bench b(p.a, p.b, p.H, p.W, 16, 16, 8, 8, 5, 0);
  b.w.SogliaNoise = 1e6f;
  EXPECT_EQ(b.Direct(kUniversal, 1, 1), -10);
  EXPECT_EQ(b.Direct(kInteger, 1, 1), -10);
}

// The classic variant: normalised windows, circular correlation at the five
// lags times the compensation of each lag.
TEST(PivDirectCorr, ClassicVariantMatchesCircularCorrelation) {
  const Pair p = Particles(64, 64, -0.25, 0.35, 29, 2.0);
  Bench b(p.a, p.b, p.H, p.W, 16, 16, 8, 8, 4, 0, 1);
  ASSERT_EQ(b.rcInit, 0);
  b.w.fnExtractMat = ExtractMat2D;
  SOGLIASTD = 0.0f;
  SOGLIANOISE = 0.0f;
  b.SetPredictor(0.4f, -0.3f);  // rounds to no shift
  for (int col = 1; col < b.w.NColGriglia - 1; ++col) {
    const WindowView v(b, 2, col, true);
    double a[16][16], bb[16][16], ma = 0, mb = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ma += a[y][x] = v.A(y, x), mb += bb[y][x] = v.B(y, x);
    ma /= 256; mb /= 256;
    double ea = 0, eb = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ea += (a[y][x] - ma) * (a[y][x] - ma), eb += (bb[y][x] - mb) * (bb[y][x] - mb);
    auto corr = [&](int dy, int dx) {
      double s = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) s += (a[y][x] - ma) * (bb[(y + dy + 16) % 16][(x + dx + 16) % 16] - mb);
      return s / std::sqrt(ea * eb);
    };
    float **pc = b.dc.TrovaMax->PesoCorr;
    const double r0 = corr(0, 0) * pc[0][0];
    const float dy = gausint(float(corr(-1, 0) * pc[15][0]), float(r0), float(corr(1, 0) * pc[1][0]));
    const float dx = gausint(float(corr(0, -1) * pc[0][15]), float(r0), float(corr(0, 1) * pc[0][1]));
    ASSERT_EQ(Process_ClaDC_Old(&b.w, &b.dc, 2, col), 0) << col;
    EXPECT_NEAR(b.w.u[3][col + 1], dx, 2e-3);
    EXPECT_NEAR(b.w.v[3][col + 1], dy, 2e-3);
    EXPECT_NEAR(b.w.FCl[3][col + 1], r0, 1e-4);
    EXPECT_FLOAT_EQ(b.w.sn[3][col + 1], b.w.SogliaSN + 2.0f);
  }
  // A rejected pair is marked wrong.
  SOGLIANOISE = 1e6f;
  EXPECT_EQ(Process_ClaDC_Old(&b.w, &b.dc, 2, 2), -10);
  EXPECT_EQ(b.w.Info[3][3], 0.0f);
  SOGLIANOISE = 0.0f;
}

// ---------------------------------------------------------------- in the pass

// Through the correlation pass: sub-pixel residuals are measured directly, a
// 2 px residual falls back to the FFT, which finds it, and is counted.
TEST(PivDirectCorrPass, FallbackAndCount) {
  struct Case { double dx; int fallbacks; };
  for (const Case &c : {Case{0.3, 0}, Case{2.0, -1}}) {
    const Pair p = Particles(96, 96, c.dx, 0.0, 31);
    Bench b(p.a, p.b, p.H, p.W, 32, 32, 16, 16, 5, 0, 1);
    ASSERT_EQ(b.rcInit, 0);
    b.w.FlagDirectCorr = 1;
    b.w.FlagDoCo = 1;
    b.w.IntCorr = 0;
    b.w.SogliaStd = 0.0f;
    SOGLIASTD = SOGLIANOISE = 0.0f;
    ASSERT_EQ(Process_Cla_DoCo(&b.w), 0);
    const int n = b.w.NRigGriglia * b.w.NColGriglia;
    EXPECT_EQ(b.w.ContErorreDc, c.fallbacks < 0 ? n : 0) << c.dx;
    for (int i = 2; i < b.w.NRigGriglia; ++i)
      for (int j = 2; j < b.w.NColGriglia; ++j) {
        EXPECT_NEAR(b.w.u[i][j], c.dx, 0.1) << c.dx << " " << i << "," << j;
        EXPECT_NEAR(b.w.v[i][j], 0.0, 0.1);
        if (c.fallbacks == 0) {
          EXPECT_FLOAT_EQ(b.w.sn[i][j], b.w.SogliaSN + 2.0f);
        } else {
          EXPECT_NE(b.w.sn[i][j], b.w.SogliaSN + 2.0f);
        }
      }
  }
}

// ---------------------------------------------------------------- engine

// The engine with direct correlation in the last iteration on a 512 x 512
// uniform shift: every interior vector within 0.05 px of the truth (deformed
// images, universal variant). The first iteration of the final window size is
// the third schedule entry, from which on the direct correlation is on.
TEST(PivDirectCorrEngine, UniformShiftWithDirectCorrelationLast) {
  for (int image : {5, 53}) {
    ProcPivRun r;
    r.in.IntIniz = r.in.IntFin = image;
    r.Direct = {0, 0, 1};
    r.Uniform(3.0, -1.0);
    ASSERT_EQ(r.Run(), 0) << image;
    double worst = 0;
    int n = 0;
    for (int i = 2; i < r.out.NRigVet; ++i)
      for (int j = 2; j < r.out.NColVet; ++j) {
        worst = std::max(worst, std::fabs(r.out.u[i][j] / 10.0 - 3.0));
        worst = std::max(worst, std::fabs(r.out.v[i][j] / 10.0 + 1.0));
        ++n;
      }
    EXPECT_GT(n, 3000);
    EXPECT_LE(worst, 0.05) << "image kind " << image;
    const ProcData &d = r.out.DatiIt;
    EXPECT_LT(d.ContErorreDc[d.NitTot - 1], n / 100) << "direct correlation hardly used";
  }
}

// Integer window shift: with top-hat windows the wrapped five-lag coefficients
// are those of the circular double correlation, so the direct field equals
// the FFT field, and the direct correlation really measured it.
TEST(PivDirectCorrEngine, IntegerShiftMatchesTheFftField) {
  for (int image : {3, 4}) {
    ProcPivRun fft, direct;
    fft.in.IntIniz = fft.in.IntFin = direct.in.IntIniz = direct.in.IntFin = image;
    fft.Direct = {0};
    direct.Direct = {0, 0, 1};
    fft.Uniform(4.2, -2.2);
    direct.Uniform(4.2, -2.2);
    ASSERT_EQ(fft.Run(), 0);
    ASSERT_EQ(direct.Run(), 0);
    double worst = 0;
    int n = 0, measured = 0;
    for (int i = 2; i < direct.out.NRigVet; ++i)
      for (int j = 2; j < direct.out.NColVet; ++j) {
        worst = std::max(worst, std::fabs(direct.out.u[i][j] - fft.out.u[i][j]) / 10.0);
        worst = std::max(worst, std::fabs(direct.out.v[i][j] - fft.out.v[i][j]) / 10.0);
        measured += direct.out.sn[i][j] == direct.in.SogliaSN + 2.0f;
        ++n;
      }
    EXPECT_LE(worst, 0.01) << "image kind " << image;
    EXPECT_GT(measured, n * 99 / 100) << "image kind " << image;
  }
}

// Direct correlation in every iteration over a pair of which one exposure is
// dark (mean below SogliaNoise, texture kept, contrast test off): the noise
// test of each window's mean rejects every vector, as the FFT path does, and
// the run ends with -5; both exposures bright give the field.
TEST(PivDirectCorrEngine, DarkExposureIsRejectedAsNoise) {
  struct Caso {
    const char *nome;
    bool scuraA, scuraB;
    int atteso;
  } casi[] = {{"bright", false, false, 0}, {"second dark", false, true, -5},
              {"first dark", true, false, -5}};
  for (const Caso &c : casi) {
    ProcPivRun r(128, 128);
    r.Direct = {1};
    r.in.SogliaStd = 0.0f;
    r.in.SogliaNoise = 2.0f;
    r.Uniform(0.3, -0.2);
    // Scaled to a mean of 0.25: every window below the threshold, the
    // particles still there.
    auto scurisci = [&](float **m) {
      double somma = 0;
      for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) somma += m[i][j];
      const double k = 0.25 * 128.0 * 128.0 / somma;
      for (int i = 0; i < 128; ++i)
        for (int j = 0; j < 128; ++j) m[i][j] = static_cast<float>(m[i][j] * k);
    };
    if (c.scuraA) scurisci(r.A);
    if (c.scuraB) scurisci(r.B);
    EXPECT_EQ(r.Run(), c.atteso) << c.nome;
    if (c.atteso == 0) {
      EXPECT_NEAR(r.out.u[3][3] / 10.0, 0.3, 0.1);
      EXPECT_NEAR(r.out.v[3][3] / 10.0, -0.2, 0.1);
    }
  }
}
