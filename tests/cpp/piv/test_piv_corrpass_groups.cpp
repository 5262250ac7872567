// The classic correlation pass takes the vectors of a grid row four (or two)
// at a time, reads the windows in place and correlates two window pairs with
// three complex transforms (packed). Every vector must still be the one the
// single-window routine Process_ClaFo gives on its cut windows with its own
// real transforms, up to rounding: the oracle is Process_ClaFo called vector
// by vector on a second, identical working state. Rejections must agree
// exactly; positions to 1e-4 px, peak heights and ratios to 1e-4 relative
// (float transforms of 16..32 px windows differ by a few 1e-7).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"
#include "piv/PivCorrPass.h"
#include "piv/PivPeak.h"
#include "piv/PivValid.h"
#include "support/synth_particles.h"

namespace {

struct GroupCase {
  const char *name;
  int win;       // HCellaIt (rows); the width is win + widthExtra
  int widthExtra;
  int gridWin;   // HCellaGriglia, WCellaGriglia (windows larger than it reach out of the image)
  int step;
  int nRig, nCol;
  int margin;    // pixels left around the grid (negative: the last windows reach beyond the image)
  int intImgIt;  // 1, or 3 / 4: windows shifted by a predictor
  int intCorr;
  bool darkBand; // a band of zero pixels: rejected vectors inside groups of four
  float fillA, fillB;
};
void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

// One working state as the iteration schedule leaves it for a classic pass.
struct State {
  PIV_WorkState w;
  std::vector<float **> grids;
  int H, W;

  State(const GroupCase &k, const std::vector<float> &A, const std::vector<float> &B, int H_, int W_,
        const std::vector<float> &pu, const std::vector<float> &pv)
      : H(H_), W(W_) {
    std::memset(&w, 0, sizeof(w));
    w.ImgH = H;
    w.ImgW = W;
    w.ImgDefA = SynthToMatrix(A, H, W);
    w.ImgDefB = SynthToMatrix(B, H, W);
    w.HCellaIt = k.win;
    w.WCellaIt = k.win + k.widthExtra;
    w.HCellaGriglia = w.WCellaGriglia = k.gridWin;
    w.PassoH = w.PassoW = k.step;
    w.NRigGriglia = k.nRig;
    w.NColGriglia = k.nCol;
    w.IntImgIt = k.intImgIt;
    w.IntCorr = k.intCorr;
    w.FlagSommaProd = 1;
    w.FlagPesoCorr = 1;
    w.MaxDispInCC = -2;
    w.FillA = k.fillA;
    w.FillB = k.fillB;
    Tom_Real ***g[] = {&w.u, &w.v, &w.uSec, &w.vSec, &w.sn, &w.FCl, &w.Info, &w.LarWin};
    for (auto p : g) {
      *p = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, k.nRig + 2, k.nCol + 2));
      grids.push_back(*p);
      for (int i = 0; i < k.nRig + 2; ++i)
        for (int j = 0; j < k.nCol + 2; ++j) (*p)[i][j] = -7.0f;
    }
    w.UPred = fftw_alloc2D(W + 2, H + 2);
    w.VPred = fftw_alloc2D(W + 2, H + 2);
    fftw_zeroMem2D(W + 2, H + 2, w.UPred);
    fftw_zeroMem2D(W + 2, H + 2, w.VPred);
    for (int i = 0; i < k.nRig; ++i)
      for (int j = 0; j < k.nCol; ++j) {
        w.UPred[i + 1][j + 1] = pu[i * k.nCol + j];
        w.VPred[i + 1][j + 1] = pv[i * k.nCol + j];
      }
  }
  ~State() {
    for (auto p : grids) handmade_aligned_free(p);
    handmade_aligned_free(w.ImgDefA);
    handmade_aligned_free(w.ImgDefB);
    handmade_aligned_free(w.UPred);
    handmade_aligned_free(w.VPred);
  }
};

// The documented single-window path: the pass's set-up, one workspace with
// its own plan set, Process_ClaFo for every vector in grid order.
void perWindow(PIV_WorkState *w) {
  InitValid(w, 1.0f);
  w->ContErorreDc = 0;
  w->fnSommaProd = SommaDoubleCorr;
  w->fnSpostamenti = w->IntCorr == 1 ? spostamenti1 : (w->IntCorr == 2 ? spostamenti2 : spostamenti);
  w->fnExtractMat = ExtractMat2D;
  DatiCorr dc;
  std::memset(&dc, 0, sizeof(dc));
  ASSERT_EQ(InitDatiCorr(w, &dc, w->HCellaIt, w->WCellaIt), 0);
  fftwf_plan *p = dc.Piani1;
  {
    VelixFftPlanLock lock;
    ASSERT_EQ(Cross_CorrConPlan(dc.MatB, dc.MatA, dc.HCella, dc.WCella, &p[0], &p[1], &p[2], 0), 0);
  }
  for (int r = 0; r < w->NRigGriglia; ++r)
    for (int c = 0; c < w->NColGriglia; ++c) Process_ClaFo(w, &dc, r, c);
  {
    VelixFftPlanLock lock;
    Cross_CorrConPlan(dc.MatB, dc.MatA, dc.HCella, dc.WCella, &p[0], &p[1], &p[2], -1);
  }
  DeallocDatiCorr(&dc);
}

std::string bitsOf(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.9g (0x%08x)", static_cast<double>(v), u);
  return buf;
}

class PivCorrPassGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PivCorrPassGroups, GroupedPassMatchesProcessClaFoPerVector) {
  const GroupCase k = GetParam();
  const int Wc = k.win + k.widthExtra;
  // Image just large enough for the grid (which starts at the top left
  // corner) plus twice the margin at the right and bottom.
  const int H = (k.nRig - 1) * k.step + k.gridWin + 2 * k.margin;
  const int W = (k.nCol - 1) * k.step + k.gridWin + 2 * k.margin;
  ASSERT_GT(H, 8);
  ASSERT_GT(W, 8);
  SynthParams sp;
  sp.H = H;
  sp.W = W;
  sp.ppp = 0.06;
  sp.background = 4.0;
  sp.seed = 31 + static_cast<uint32_t>(k.win * 7 + k.nCol);
  std::vector<float> A, B;
  SynthPair(sp, [](double x, double y, double &dx, double &dy) {
    dx = 1.3 + 0.02 * y;
    dy = -0.7 + 0.015 * x;
  }, A, B);
  if (k.darkBand) {
    // Columns covering the windows of vectors 1 and 2 of every row (the
    // first group of four then holds rejected and good vectors).
    const int x0 = 1 * k.step + (k.gridWin - Wc) / 2;
    for (int i = 0; i < H; ++i)
      for (int j = std::max(x0, 0); j < x0 + k.step + Wc && j < W; ++j) A[i * W + j] = B[i * W + j] = 0.0f;
  }
  // Predictor: whole and half pixels of both signs, larger towards the
  // borders, so that some shifted windows of a row leave the image while
  // their neighbours stay inside.
  std::vector<float> pu(k.nRig * k.nCol), pv(k.nRig * k.nCol);
  for (int i = 0; i < k.nRig; ++i)
    for (int j = 0; j < k.nCol; ++j) {
      pu[i * k.nCol + j] = static_cast<float>(((i * 5 + j * 3) % 11 - 5) * 0.75);
      pv[i * k.nCol + j] = static_cast<float>(((i * 3 + j * 7) % 9 - 4) * 1.25);
    }

  State grouped(k, A, B, H, W, pu, pv), single(k, A, B, H, W, pu, pv);
  SOGLIANOISE = 2.0f;  // core defaults: SogliaNoise 2, SogliaStd 3
  SOGLIASTD = 81.0f;
  ASSERT_EQ(Process_Cla_DoCo(&grouped.w), 0);
  perWindow(&single.w);
  if (HasFatalFailure()) return;

  const char *names[] = {"u", "v", "uSec", "vSec", "sn", "FCl", "Info"};
  float **g[] = {grouped.w.u, grouped.w.v, grouped.w.uSec, grouped.w.vSec, grouped.w.sn, grouped.w.FCl, grouped.w.Info};
  float **s[] = {single.w.u, single.w.v, single.w.uSec, single.w.vSec, single.w.sn, single.w.FCl, single.w.Info};
  // Absolute tolerance for positions (u, v, uSec, vSec), relative for the
  // ratio and the peak height, exact for Info.
  const auto close = [](int f, float a, float b) {
    if (f == 6) return std::memcmp(&a, &b, 4) == 0;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    const float tol = f < 4 ? 1e-4f : 1e-4f * std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= tol;
  };
  int reported = 0, good = 0, wrong = 0;
  for (int i = 1; i <= k.nRig; ++i)
    for (int j = 1; j <= k.nCol; ++j) {
      (single.w.Info[i][j] != 0.0f ? good : wrong)++;
      for (int f = 0; f < 7; ++f)
        if (!close(f, g[f][i][j], s[f][i][j]) && reported++ < 8) {
          ADD_FAILURE() << k.name << ": " << names[f] << " of vector (" << i - 1 << ", " << j - 1
                        << ") grouped " << bitsOf(g[f][i][j]) << ", per window " << bitsOf(s[f][i][j]);
        }
    }
  // The case exercises what it is meant to: correlated vectors, and the
  // rejected ones of the dark band.
  EXPECT_GT(good, k.nRig * k.nCol / 2) << k.name;
  if (k.darkBand) {
    EXPECT_GT(wrong, 0) << k.name;
  }
}

// Window origins are margin + col*step + (gridWin - win)/2: windows wider
// than the grid cell and a negative margin put the first and last windows of
// every row across the image border; rows of 5, 6, 7, 9, 11 and 13 vectors
// leave tails of 1, 2 and 3 after the groups of four.
const GroupCase kCases[] = {
    // name             win +W grid step rig col margin it corr dark fillA fillB
    {"InsideOnly13", 24, 0, 24, 10, 4, 13, 0, 1, 0, false, 0.0f, 0.0f},
    {"WideWindows10", 32, 0, 16, 8, 5, 10, 0, 1, 0, false, 3.0f, 5.0f},
    {"ReachBeyondEnd7", 16, 8, 16, 10, 4, 7, -4, 1, 1, false, 2.0f, 0.0f},
    {"DarkBandTail11", 16, 0, 16, 12, 3, 11, 2, 1, 2, true, 0.0f, 0.0f},
    {"PredictorB9", 16, 0, 16, 10, 4, 9, 3, 4, 0, false, 1.0f, 6.0f},
    {"PredictorAB6", 20, 4, 20, 9, 5, 6, 2, 3, 1, false, 4.0f, 4.0f},
    {"PredictorDark5", 16, 0, 16, 14, 3, 5, 1, 4, 2, true, 0.0f, 9.0f},
};

INSTANTIATE_TEST_SUITE_P(PivCorrPassGroups, PivCorrPassGroups, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GroupCase> &i) { return std::string(i.param.name); });

}  // namespace
