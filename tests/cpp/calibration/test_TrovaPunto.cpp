// Spot finders of the calibration target against dots with known centres.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/TrovaPunto.h"
#include "calibration/calib_test_util.h"
#include "foundation/all_deall.h"
#include "support/synth_target.h"

namespace {

// A one- or two-plane record over synthetic images (the images outlive it).
struct FinderRig {
  CalibHolder h;
  std::vector<std::vector<uint16_t>> pixels;
  FinderRig(int H, int W, int planes) {
    const int cams[] = {0};
    EXPECT_EQ(SetUpRecord(h.get(), cams, 1, planes, 10, 0), 0);
    h->ImgH = H;
    h->ImgW = W;
    pixels.resize(planes);
  }
  void setImage(int p, std::vector<uint16_t> img) {
    pixels[p] = std::move(img);
    handmade_aligned_free(h->img[p]);
    h->img[p] = SynthTargetRows(pixels[p], (int)h->ImgH, (int)h->ImgW);
  }
  Calib *c() { return h.get(); }
};

// Dots of a 4 x 4 lattice (spacing 50 from 50) with sub-pixel offsets.
std::vector<SynthParticle> LatticeDots(double peak) {
  std::vector<SynthParticle> d;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const int k = 4 * i + j;
      d.push_back({50.0 + 50 * j + 0.37 * std::sin(1.7 * k + 0.3),
                   50.0 + 50 * i + 0.41 * std::cos(2.3 * k + 1.1), peak});
    }
  return d;
}

struct KindCase {
  int flagPos;
  double threshold;
  double rmsMax;
};
void PrintTo(const KindCase &c, std::ostream *os) {
  *os << "flagPos " << c.flagPos << " threshold " << c.threshold;
}
class FinderAccuracy : public ::testing::TestWithParam<KindCase> {};

// Settings of the kinds: the centroid kinds need a threshold that keeps only
// the dot (bright 1.5 * mean, dark 0.7 * mean); the rest use 0.55.
TEST_P(FinderAccuracy, CentresWithinTolerance) {
  const KindCase k = GetParam();
  SynthTargetParams sp;
  sp.dark = k.flagPos < 0;
  const std::vector<SynthParticle> dots = LatticeDots(sp.peak);
  FinderRig rig(sp.H, sp.W, 1);
  rig.setImage(0, SynthTargetImage(sp, dots));
  Calib *c = rig.c();
  c->FlagPos = k.flagPos;
  c->Threshold = k.threshold;
  c->WinW = c->WinH = 15;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  ASSERT_NE(c->trovaPunto, nullptr);
  EXPECT_EQ(c->flagPlane[0] & 4, 0);
  double s2 = 0;
  for (const SynthParticle &d : dots) {
    double X = -1, Y = -1;
    // Start a few pixels off the dot, as a click or a grid prediction does.
    ASSERT_EQ(c->trovaPunto(c, (int)(d.y + 2.6), (int)(d.x - 2.2), &X, &Y), 0) << d.x << "," << d.y;
    s2 += (X - d.x) * (X - d.x) + (Y - d.y) * (Y - d.y);
  }
  const double rms = std::sqrt(s2 / (2.0 * dots.size()));
  EXPECT_LE(rms, k.rmsMax);
  RecordProperty("rms", std::to_string(rms));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FinderAccuracy,
    ::testing::Values(KindCase{1, 0.55, 0.05}, KindCase{-1, 0.55, 0.05}, KindCase{4, 0.55, 0.05},
                      KindCase{-4, 0.55, 0.05}, KindCase{5, 0.55, 0.05}, KindCase{-5, 0.55, 0.05},
                      KindCase{6, 0.55, 0.05}, KindCase{-6, 0.55, 0.05}, KindCase{2, 0.55, 0.1},
                      KindCase{-2, 0.55, 0.1}, KindCase{3, 1.5, 0.1}, KindCase{-3, 0.7, 0.1}),
    [](const ::testing::TestParamInfo<KindCase> &i) {
      return std::string(i.param.flagPos < 0 ? "Dark" : "Bright") +
             std::to_string(std::abs(i.param.flagPos));
    });

struct ParCase {
  double a, b, c, max, min;
};

// Offsets of the three-point fits: closed forms of the parabola through
// (ln a, ln b, ln c) or (a, b, c), or of 4096 - value for the minimum.
TEST(PeakFit, MaxParAndMinParTable) {
  const double ln2 = std::log(2.0), ln4 = std::log(4.0);
  const ParCase cases[] = {
      {1, 2, 1, 0.0, 0.0},                          // symmetric
      {1, 4, 2, ln2 / (2 * (2 * ln4 - ln2)), 0.0},  // Gaussian fit towards c
      {-1, 4, 2, 3.0 / 14, 0.0},                    // non-positive sample: plain parabola
      {3, 3, 3, 0.0, 0.0},                          // flat
      {10, 5, 10, 0.0, 0.0},                        // a minimum: no maximum offset
      {10, 5, 8, 0.0, 0.125},                       // towards the darker neighbour
  };
  for (const ParCase &p : cases) {
    EXPECT_NEAR(MaxPar(p.a, p.b, p.c), p.max, 1e-15) << p.a << " " << p.b << " " << p.c;
    EXPECT_NEAR(MinPar(p.a, p.b, p.c), p.min, 1e-15) << p.a << " " << p.b << " " << p.c;
  }
  EXPECT_NEAR(MaxPar(1, 4, 2), 1.0 / 6, 1e-15);
}

TEST(PeakFit, NormalizzaUnaCCRefusesFlatAndZeroMeanWindows) {
  float **m = static_cast<float **>(AmallocCore(1, sizeof(float), nullptr, 2, 25, 25));
  ASSERT_NE(m, nullptr);
  for (float v : {1000.0f, 0.37f, 65535.0f}) {
    for (int i = 0; i < 25; ++i)
      for (int j = 0; j < 25; ++j) m[i][j] = v;
    EXPECT_EQ(NormalizzaUnaCC(m, 25, 25), -1) << v;
    EXPECT_EQ(m[7][3], v);
  }
  for (int i = 0; i < 25; ++i)
    for (int j = 0; j < 25; ++j) m[i][j] = (float)((i + j) % 2 ? 1 : -1);
  EXPECT_EQ(NormalizzaUnaCC(m, 24, 24), -1);  // zero mean
  for (int i = 0; i < 25; ++i)
    for (int j = 0; j < 25; ++j) m[i][j] = (float)(1000 + 3 * i - j + (i * j) % 7);
  ASSERT_EQ(NormalizzaUnaCC(m, 25, 25), 0);
  double s = 0, e = 0;
  for (int i = 0; i < 25; ++i)
    for (int j = 0; j < 25; ++j) {
      s += m[i][j];
      e += (double)m[i][j] * m[i][j];
    }
  EXPECT_NEAR(s, 0.0, 1e-4);
  EXPECT_NEAR(e, 1.0, 1e-5);
  handmade_aligned_free(m);
}

// ------------------------------------------------------------ borders and errors

struct EdgeRig : FinderRig {
  EdgeRig() : FinderRig(128, 160, 2) {
    SynthTargetParams sp;
    sp.H = 128;
    sp.W = 160;
    // One dot 5 pixels from the left edge, one in the middle.
    setImage(0, SynthTargetImage(sp, {{5.2, 60.3, sp.peak}, {80.4, 64.6, sp.peak}}));
    // A constant plane.
    setImage(1, std::vector<uint16_t>(128 * 160, 1234));
  }
};

TEST(FinderBorders, DotNearTheEdgeIsRejectedByEveryKind) {
  const struct {
    int flagPos, code;
  } kinds[] = {{2, -2}, {3, -2}, {1, -3}, {4, -3}, {5, -3}, {6, -3}};
  for (const auto &k : kinds) {
    EdgeRig rig;
    Calib *c = rig.c();
    c->FlagPos = k.flagPos;
    c->Threshold = k.flagPos == 3 ? 1.5 : 0.55;
    ASSERT_EQ(InitTrovaPunto(c), 0) << k.flagPos;
    double X = -7, Y = -7;
    EXPECT_EQ(c->trovaPunto(c, 60, 6, &X, &Y), k.code) << k.flagPos;
    if (std::abs(k.flagPos) == 3 || std::abs(k.flagPos) == 2) {
      EXPECT_EQ(X, -7);  // nothing written on failure
    }
    // The same kinds accept the middle dot.
    EXPECT_EQ(c->trovaPunto(c, 65, 79, &X, &Y), 0) << k.flagPos;
    EXPECT_NEAR(X, 80.4, 0.15);
    EXPECT_NEAR(Y, 64.6, 0.15);
  }
}

// Windows across every edge and corner, and far outside the image: the
// extremum and centroid windows are clipped, the correlation window wraps.
TEST(FinderBorders, WindowsAcrossTheEdgesStayInsideTheImage) {
  const int positions[][2] = {{0, 0},     {-3, -4},    {127, 159}, {130, 170},
                              {-1000, 5}, {60, -2000}, {64, 158},  {1, 80}};
  for (int kind : {2, -2, 3, -3, 1, -1, 4, -5, 6}) {
    EdgeRig rig;
    Calib *c = rig.c();
    c->FlagPos = kind;
    ASSERT_EQ(InitTrovaPunto(c), 0) << kind;
    for (const auto &p : positions) {
      double X = 0, Y = 0;
      const int r = c->trovaPunto(c, p[0], p[1], &X, &Y);
      // Noise may pass a loose threshold; an accepted centre still keeps
      // 8 pixels from every border.
      if (r == 0) {
        EXPECT_TRUE(X >= 8 && X < 160 - 8 && Y >= 8 && Y < 128 - 8)
            << kind << " at " << p[0] << "," << p[1] << ": " << X << "," << Y;
      }
    }
  }
}

TEST(FinderErrors, FlatWindowLowPeakAndInvalidKind) {
  EdgeRig rig;
  Calib *c = rig.c();
  c->FlagPos = 6;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  double X = -7, Y = -7;
  // A peak below the threshold leaves the outputs untouched.
  c->Threshold = 0.999;
  EXPECT_EQ(c->trovaPunto(c, 65, 79, &X, &Y), -7);
  EXPECT_EQ(X, -7);
  EXPECT_EQ(Y, -7);
  // A constant window.
  c->piano = 1;
  EXPECT_EQ(InitTrovaPunto(c), 0);
  EXPECT_EQ(c->trovaPunto(c, 64, 80, &X, &Y), -1);
  // Kind 7: refused, the finder stays.
  fptrTrovaPunto before = c->trovaPunto;
  c->FlagPos = 7;
  EXPECT_EQ(InitTrovaPunto(c), -1);
  EXPECT_EQ(c->trovaPunto, before);
  c->FlagPos = 0;
  EXPECT_EQ(InitTrovaPunto(c), -1);
  // Synthetic templates need a half window of at least 3.
  c->FlagPos = 4;
  c->WinW = c->WinH = 2;
  EXPECT_EQ(InitTrovaPunto(c), -1);
  c->WinW = c->WinH = 0;
  c->FlagPos = -6;
  EXPECT_EQ(InitTrovaPunto(c), -1);
}

// With a threshold below 1 the centroid weights may sum to zero: no centre.
TEST(FinderErrors, CentroidWithoutPositiveWeightWritesNothing) {
  EdgeRig rig;
  Calib *c = rig.c();
  c->FlagPos = 3;
  c->Threshold = 0.0;  // every pixel counts, weights u - mean sum to zero
  ASSERT_EQ(InitTrovaPunto(c), 0);
  double X = -7, Y = -7;
  EXPECT_EQ(c->trovaPunto(c, 65, 79, &X, &Y), -2);
  EXPECT_EQ(X, -7);
  EXPECT_EQ(Y, -7);
}

// The template belongs to the plane, kind and window it was built for.
TEST(FinderTemplate, RebuiltForAnotherPlaneKindOrWindow) {
  EdgeRig rig;
  Calib *c = rig.c();
  SynthTargetParams sp;
  sp.H = 128;
  sp.W = 160;
  sp.sigma = 3.0;
  rig.setImage(1, SynthTargetImage(sp, {{40.5, 40.5, sp.peak}, {100.25, 70.75, sp.peak}}));
  c->FlagPos = 1;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  EXPECT_GT(c->maskCC[0][12][12], 0.0f);
  EXPECT_EQ(c->maskCC[1][12][12], 0.0f);
  // Plane 1 with its bit 4 already clear: its own template is built anyway.
  c->piano = 1;
  c->flagPlane[1] &= ~4;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  EXPECT_GT(c->maskCC[1][12][12], 0.0f);
  double X, Y;
  ASSERT_EQ(c->trovaPunto(c, 72, 99, &X, &Y), 0);
  EXPECT_NEAR(X, 100.25, 0.05);
  EXPECT_NEAR(Y, 70.75, 0.05);
  // A new window size rebuilds too (the side follows the window).
  c->WinW = c->WinH = 8;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  EXPECT_EQ(c->DimWinCC, 15);
  ASSERT_EQ(c->trovaPunto(c, 72, 99, &X, &Y), 0);
  // A new kind on the same plane: the extremum finder.
  c->FlagPos = 2;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  EXPECT_EQ(c->trovaPunto, TrovaPuntoWhite);
}

// DimWinCC written after the finder was made (it is a Python attribute): a
// search never reads past the buffers, and the next preparation rebuilds
// them with the side that follows the window.
TEST(FinderTemplate, RebuiltAfterDimWinCCIsWritten) {
  for (int side : {9, 21, 125}) {
    EdgeRig rig;
    Calib *c = rig.c();
    c->FlagPos = 6;
    ASSERT_EQ(InitTrovaPunto(c), 0);
    ASSERT_EQ(c->DimWinCC, 25);
    c->DimWinCC = side;
    double X = 0, Y = 0;
    ASSERT_EQ(c->trovaPunto(c, 66, 78, &X, &Y), 0) << side;  // the buffers made for 25
    EXPECT_NEAR(X, 80.4, 0.05);
    EXPECT_NEAR(Y, 64.6, 0.05);
    ASSERT_EQ(InitTrovaPunto(c), 0) << side;
    EXPECT_EQ(c->DimWinCC, 25);
    EXPECT_EQ(c->finderDimWinCC, 25);
    ASSERT_EQ(c->trovaPunto(c, 66, 78, &X, &Y), 0) << side;
    EXPECT_NEAR(X, 80.4, 0.05);
    EXPECT_NEAR(Y, 64.6, 0.05);
  }
  // A larger window with DimWinCC written to its side before the templates
  // were remade: the display templates are reallocated for that side too.
  EdgeRig rig;
  Calib *c = rig.c();
  c->FlagPos = 6;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  c->WinW = c->WinH = 60;
  c->DimWinCC = 105;
  ASSERT_EQ(InitTrovaPunto(c), 0);
  EXPECT_EQ(c->maskDimWinCC, 105);
  EXPECT_EQ(c->finderDimWinCC, 105);
}

// Settings out of range are refused before anything is allocated, with the
// field named; the finder in place stays.
TEST(FinderErrors, SettingsOutOfRangeAreRefusedBeforeAllocation) {
  const struct {
    int flagPos, winW, winH, dim;
    const char *field;
  } cases[] = {{99, 15, 15, 25, "FlagPos 99 "},   {0, 15, 15, 25, "FlagPos 0 "},
               {6, 2, 15, 25, "WinW 2 "},         {6, 80, 15, 25, "WinW 80 "},
               {2, 15, 64, 25, "WinH 64 "},       {6, 15, 1000000, 25, "WinH 1000000 "},
               {6, 15, 15, 22, "DimWinCC 22 "},   {-1, 15, 15, 0, "DimWinCC 0 "}};
  for (const auto &k : cases) {
    EdgeRig rig;
    Calib *c = rig.c();
    c->FlagPos = 2;
    ASSERT_EQ(InitTrovaPunto(c), 0);
    c->FlagPos = k.flagPos;
    c->WinW = k.winW;
    c->WinH = k.winH;
    c->DimWinCC = k.dim;
    c->flagPlane[0] |= 4;
    char msg[512] = "";
    EXPECT_EQ(VerificaTrovaPunto(c, msg, sizeof msg), -1) << k.field;
    EXPECT_EQ(std::string(msg).rfind(k.field, 0), 0u) << msg;
    CalibFailAllocAfter_ForTest(1);  // any allocation would fail
    EXPECT_EQ(InitTrovaPunto(c), -1) << k.field;
    CalibFailAllocAfter_ForTest(0);
    EXPECT_EQ(c->trovaPunto, TrovaPuntoWhite) << k.field;
  }
  // The largest half windows whose whole window fits the 160 x 128 image.
  EdgeRig rig;
  Calib *c = rig.c();
  c->FlagPos = 6;
  c->WinW = 79;
  c->WinH = 63;
  EXPECT_EQ(VerificaTrovaPunto(c, nullptr, 0), 0);
  EXPECT_EQ(InitTrovaPunto(c), 0);
}

TEST(FinderTemplate, InitCalibKeepsTheWindowForASmallRadius) {
  const struct {
    int radius, win;
  } cases[] = {{0, 15}, {2, 15}, {3, 3}, {20, 20}};
  for (const auto &k : cases) {
    EdgeRig rig;
    Calib *c = rig.c();
    c->raggioInizialeRicerca = k.radius;
    c->FlagPos = 2;
    c->piano = 1;
    EXPECT_EQ(InitCalib(c), 0);
    EXPECT_EQ(c->WinW, k.win);
    EXPECT_EQ(c->WinH, k.win);
    EXPECT_EQ(c->piano, 0);
    EXPECT_EQ(c->flagPlane[0], 3);
    EXPECT_EQ(c->flagPlane[1], 7);
  }
}

// The autocorrelation window asked for is clipped to the image; a window
// without overlap (or too small) means the automatic one.
TEST(FinderTemplate, TemplateFromAClippedRectangle) {
  const int rects[][4] = {{40, 60, 500, 40}, {-50, 60, 120, 40}, {400, 400, 10, 10}, {0, 0, 2, 2}};
  for (const auto &r : rects) {
    EdgeRig rig;
    Calib *c = rig.c();
    for (int k = 0; k < 4; ++k) c->PuTrovaCC[0][k] = r[k];
    c->FlagPos = 1;
    ASSERT_EQ(InitTrovaPunto(c), 0) << r[0] << "," << r[1];
    double X, Y;
    ASSERT_EQ(c->trovaPunto(c, 66, 78, &X, &Y), 0) << r[0] << "," << r[1];
    EXPECT_NEAR(X, 80.4, 0.05);
    EXPECT_NEAR(Y, 64.6, 0.05);
  }
}

}  // namespace

namespace {

// Memory shortage while the correlation finder is prepared: -6, the plane
// still marked for preparation, no half-built finder left to search with,
// and the next preparation succeeds.
TEST(FinderTemplate, MemoryShortageLeavesThePlaneToPrepare) {
  for (int kind : {1, 6}) {
    for (int n = 1; n <= 6; ++n) {
      EdgeRig rig;
      Calib *c = rig.c();
      c->FlagPos = kind;
      c->WinW = c->WinH = 20;  // a new side: the display templates are remade too
      CalibFailAllocAfter_ForTest(n);
      const int r = InitTrovaPunto(c);
      CalibFailAllocAfter_ForTest(0);
      if (r == 0) {
        EXPECT_GE(n, kind == 1 ? 6 : 4) << kind;
        continue;
      }
      EXPECT_EQ(r, -6) << kind << " " << n;
      EXPECT_EQ(c->flagPlane[0] & 4, 4);
      EXPECT_EQ(c->trovaPunto, nullptr);
      ASSERT_EQ(InitTrovaPunto(c), 0);
      double X, Y;
      EXPECT_EQ(c->trovaPunto(c, 65, 79, &X, &Y), 0);
    }
  }
}

}  // namespace
