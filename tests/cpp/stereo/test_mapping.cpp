// Common zone and rectification: the resolution table on cameras that span
// known pixel extents, corner masks and their text, refused zones, the rig
// camera against NumPy, rectified dot positions against the known plane
// points, the zero-map identity of every kernel, the image selector, failure
// paths (injected allocation failures, kinds without kernel) and the b16
// output names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/MapFun.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "kernels/distorte.h"
#include "stereo/StereoCfg.h"
#include "stereo/mapping.h"
#include "stereo_fixture.h"
#include "stereo_rig.h"

namespace {

// A test camera with exactly known pixel extents:
//   X = c[0] + c[1] x + c[2] x y,  Y = c[3] + c[4] y;
// with c[5] != 0 the model fails (-1) for x > c[5].
int MappaLineare(double x, double y, double, double *X, double *Y, double *c) {
  *X = c[0] + c[1] * x + c[2] * x * y;
  *Y = c[3] + c[4] * y;
  if (c[5] != 0 && x > c[5]) return -1;
  return 0;
}

struct Lineare {
  datiproc dp;
  explicit Lineare(std::vector<double> c0, std::vector<double> c1, int lato = 1000) {
    std::memset(&dp, 0, sizeof dp);
    dp.cost = static_cast<double **>(AmallocCore(1, sizeof(double), nullptr, 2, 2, 6));
    for (int j = 0; j < 6; j++) {
      dp.cost[0][j] = j < (int)c0.size() ? c0[j] : 0;
      dp.cost[1][j] = j < (int)c1.size() ? c1[j] : 0;
    }
    dp.IntPar = MappaLineare;
    dp.ImgW = dp.ImgH = lato;
  }
  void Zona(float x0, float y0, float x1, float y1) {
    dp.xinfZC = x0, dp.yinfZC = y0, dp.xsupZC = x1, dp.ysupZC = y1;
  }
  ~Lineare() { dealDatiProc(&dp); }
};

// ------------------------------------------------------------ common zone

struct ZonaCase {
  const char *name;
  double w0, h0, w1, h1;  // pixels the 100 x 60 zone spans in each camera
  int flagCoordRad;
  int W, H;
  float risx, risy;
};
void PrintTo(const ZonaCase &c, std::ostream *os) { *os << c.name; }
class ZonaComTable : public ::testing::TestWithParam<ZonaCase> {};

TEST_P(ZonaComTable, ResolutionFollowsTheFinerDirection) {
  const ZonaCase &p = GetParam();
  // Offsets of half a pixel keep the corner images away from whole numbers.
  Lineare L({10.5, p.w0 / 100, 0, 10.5, p.h0 / 60}, {10.5, p.w1 / 100, 0, 10.5, p.h1 / 60});
  L.Zona(0, 0, 100, 60);
  L.dp.FlagCoordRad = p.flagCoordRad;
  ASSERT_EQ(ZonaCom(&L.dp), 0);
  EXPECT_EQ(L.dp.ImgWRad, p.W);
  EXPECT_EQ(L.dp.ImgHRad, p.H);
  EXPECT_FLOAT_EQ(L.dp.RisxRadd, p.risx);
  EXPECT_FLOAT_EQ(L.dp.RisyRadd, p.risy);
  EXPECT_EQ(L.dp.w[0], (int)p.w0);
  EXPECT_EQ(L.dp.h[1], (int)p.h1);
  EXPECT_EQ(L.dp.Xinf[0], 10);
  EXPECT_EQ(L.dp.Xsup[1], (int)(10.5 + p.w1));
  EXPECT_EQ(L.dp.xsup, 100.0f);
  EXPECT_EQ(L.dp.ysup, 60.0f);
  // The zone is covered by a whole number of pixels.
  EXPECT_NEAR(L.dp.ImgWRad * L.dp.RisxRadd, 100.0, 1e-4);
  EXPECT_NEAR(L.dp.ImgHRad * L.dp.RisyRadd, 60.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaComTable,
    ::testing::Values(ZonaCase{"FinerAlongY", 400, 300, 380, 320, 0, 533, 320, 100.0f / 533, 0.1875f},
                      ZonaCase{"XChosen", 400, 300, 380, 320, 1, 400, 240, 0.25f, 0.25f},
                      ZonaCase{"FinerAlongX", 400, 200, 400, 200, 0, 400, 240, 0.25f, 0.25f},
                      ZonaCase{"YChosen", 400, 200, 400, 200, 2, 333, 200, 100.0f / 333, 0.3f}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ZonaCom, KeepsTheHeldZoneWhenAsked) {
  Lineare L({10.5, 4, 0, 10.5, 4}, {10.5, 4, 0, 10.5, 4});
  L.Zona(0, 0, 100, 60);
  L.dp.FlagZonaCom = 1;
  L.dp.xinf = 10, L.dp.yinf = 10, L.dp.xsup = 60, L.dp.ysup = 35;
  ASSERT_EQ(ZonaCom(&L.dp), 0);
  EXPECT_EQ(L.dp.xinf, 10.0f);
  EXPECT_EQ(L.dp.ImgWRad, 200);
  EXPECT_EQ(L.dp.ImgHRad, 100);
}

TEST(ZonaCom, OneCornerOutsideCameraOneGivesMask0x80AndItsText) {
  // The cross term moves only corner (xsup, ysup) of camera 1 past column 500.
  Lineare L({10.5, 4, 0, 10.5, 5}, {10.5, 3.8, 0.02, 10.5, 5}, 500);
  L.Zona(0, 0, 100, 60);
  ASSERT_EQ(ZonaCom(&L.dp), 0x80);
  std::vector<char> t(MAX_CHAR, 'Z');
  ASSERT_EQ(ErrorZonaComune(&L.dp, 0x80, t.data()), 0);
  EXPECT_EQ(std::string(t.data()),
            "******** Error at least a vertex of the common region is out of camera 1 image: "
            "(x,y)=(100,60)  *****\n");
  ASSERT_EQ(ErrorZonaComune(&L.dp, 0, t.data()), 0);
  EXPECT_EQ(std::string(t.data()), "");
}

TEST(ZonaCom, TextListsEveryFlaggedCornerOfBothCamerasWithinTheBuffer) {
  Lineare L({0, 1, 0, 0, 1}, {0, 1, 0, 0, 1});
  L.dp.xinf = -1.5f, L.dp.yinf = 2, L.dp.xsup = 3, L.dp.ysup = 4.25f;
  std::vector<char> t(MAX_CHAR, 'Z');
  ASSERT_EQ(ErrorZonaComune(&L.dp, 0x96, t.data()), 0);  // camera 0: 1, 2; camera 1: 0, 3
  const std::string h = "******** Error at least a vertex of the common region is out of camera ";
  EXPECT_EQ(std::string(t.data()), h + "0 image: (x,y)=(-1.5,4.25) (x,y)=(3,2)  *****\n" + h +
                                       "1 image: (x,y)=(-1.5,2) (x,y)=(3,4.25)  *****\n");
  // Every corner of both cameras: still terminated inside the buffer.
  L.dp.xinf = -1.234567e30f;
  ASSERT_EQ(ErrorZonaComune(&L.dp, 0xFF, t.data()), 0);
  EXPECT_LT(std::string(t.data()).size(), static_cast<size_t>(MAX_CHAR));
}

struct PuntoCase {
  const char *name;
  float x, y;
  int want;
};
void PrintTo(const PuntoCase &c, std::ostream *os) { *os << c.name; }
class CheckPoint : public ::testing::TestWithParam<PuntoCase> {};

// The processed part starts at column 20, row 30 and is 100 x 50: the test is
// against that part, the one the maps sample.
TEST_P(CheckPoint, InsideOutsideOfTheProcessedPart) {
  Lineare L({0, 1, 0, 0, 1, 500}, {0, 1, 0, 0, 1});
  L.dp.ColPart = 20, L.dp.RigaPart = 30, L.dp.ImgW = 100, L.dp.ImgH = 50;
  L.dp.PianoLaser[0] = 7;
  double X = 0, Y = 0;
  EXPECT_EQ(checkPointZonaComune(&L.dp, &X, &Y, L.dp.cost[0], GetParam().x, GetParam().y),
            GetParam().want);
  if (GetParam().x <= 500) {
    EXPECT_EQ(X, GetParam().x);
    EXPECT_EQ(Y, GetParam().y);
  } else {
    EXPECT_TRUE(std::isnan(X));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckPoint,
                         ::testing::Values(PuntoCase{"Inside", 20, 30, 0},
                                           PuntoCase{"LastPixel", 119.9f, 79.9f, 0},
                                           PuntoCase{"LeftOfPart", 19.9f, 40, 1},
                                           PuntoCase{"RightOfPart", 120, 40, 1},
                                           PuntoCase{"XAndYOutside", 120, 10, 1},
                                           PuntoCase{"AbovePart", 50, 29.9f, 2},
                                           PuntoCase{"BelowPart", 50, 80, 2},
                                           PuntoCase{"ModelFails", 600, 40, 1}),
                         [](const auto &i) { return std::string(i.param.name); });

struct VuotaCase {
  const char *name;
  std::vector<double> c0, c1;
  float x0, y0, x1, y1;
};
void PrintTo(const VuotaCase &c, std::ostream *os) { *os << c.name; }
class ZonaComVuota : public ::testing::TestWithParam<VuotaCase> {};

TEST_P(ZonaComVuota, IsRefusedWithItsOwnCodeAndNoGeometry) {
  const VuotaCase &p = GetParam();
  Lineare L(p.c0, p.c1);
  L.Zona(p.x0, p.y0, p.x1, p.y1);
  L.dp.ImgWRad = 77, L.dp.ImgHRad = 66, L.dp.RisxRadd = 0.5f, L.dp.xinf = -3;
  EXPECT_EQ(ZonaCom(&L.dp), kErrZonaComVuota);
  EXPECT_EQ(L.dp.ImgWRad, 77);
  EXPECT_EQ(L.dp.ImgHRad, 66);
  EXPECT_EQ(L.dp.RisxRadd, 0.5f);
  EXPECT_EQ(L.dp.xinf, -3.0f);
  char t[MAX_CHAR];
  ASSERT_EQ(Err_Disparity(t, kErrZonaComVuota, "run.cfg"), 0);
  EXPECT_NE(std::string(t).find("empty rectified image"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaComVuota,
    ::testing::Values(
        VuotaCase{"ZeroWidth", {10.5, 4, 0, 10.5, 4}, {10.5, 4, 0, 10.5, 4}, 5, 0, 5, 60},
        VuotaCase{"BelowOnePixel", {10.5, 4, 0, 10.5, 4}, {10.5, 4, 0, 10.5, 4}, 0, 0, 0.1f, 0.1f},
        VuotaCase{"EqualCornerImages", {10.5, 0, 0, 10.5, 0}, {10.5, 0, 0, 10.5, 0}, 0, 0, 50, 50},
        VuotaCase{"DiagonalUnmappable", {10.5, 4, 0, 10.5, 4, 40}, {10.5, 4, 0, 10.5, 4, 40}, 0, 0,
                  50, 50}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ZonaCom, AnUnmappableCornerOfOneCameraLeavesTheSizeToTheOther) {
  Lineare L({10.5, 4, 0, 10.5, 4, 40}, {10.5, 4, 0, 10.5, 4});
  L.Zona(0, 0, 50, 50);
  EXPECT_EQ(ZonaCom(&L.dp), 0x0C);  // corners (xsup, *) of camera 0
  EXPECT_EQ(L.dp.ImgWRad, 200);
  EXPECT_EQ(L.dp.ImgHRad, 200);
  EXPECT_EQ(ZonaCom(nullptr), -1);
}

// A zone whose lower bound is not below its upper one, judged on the zone
// ZonaCom takes: the configured bounds with FlagZonaCom 0, the held ones
// otherwise, whatever the other set holds (each bound of the other set is
// swapped against the one judged, so that reading any one of them refuses).
struct RovesciataCase {
  const char *name;
  int flagZonaCom;
  float configurata[4], tenuta[4];  // xinf, yinf, xsup, ysup
  const char *parole;               // the text, or null when accepted
};
void PrintTo(const RovesciataCase &c, std::ostream *os) { *os << c.name; }
class ZonaRovesciata : public ::testing::TestWithParam<RovesciataCase> {};

TEST_P(ZonaRovesciata, JudgesTheZoneZonaComTakes) {
  const RovesciataCase &p = GetParam();
  Lineare L({0, 1, 0, 0, 1}, {0, 1, 0, 0, 1});
  const float *c = p.configurata, *t = p.tenuta;
  L.Zona(c[0], c[1], c[2], c[3]);
  L.dp.xinf = t[0], L.dp.yinf = t[1], L.dp.xsup = t[2], L.dp.ysup = t[3];
  L.dp.FlagZonaCom = p.flagZonaCom;
  std::vector<char> testo(MAX_CHAR, 'Z');
  testo.back() = '\0';
  const bool rifiutata = ZonaComRovesciata(&L.dp, testo.data());
  if (!p.parole) {
    EXPECT_FALSE(rifiutata) << testo.data();
    EXPECT_EQ(testo[0], 'Z');  // untouched
    // ZonaCom takes the same zone and sizes it.
    EXPECT_GE(ZonaCom(&L.dp), 0);
    EXPECT_GT(L.dp.ImgWRad, 0);
    return;
  }
  EXPECT_TRUE(rifiutata);
  EXPECT_EQ(std::string(testo.data()), p.parole);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaRovesciata,
    ::testing::Values(
        RovesciataCase{"ConfiguredInOrder", 0, {0, 20, 10, 30}, {20, 40, -5, 15}, nullptr},
        RovesciataCase{"HeldInOrder", 1, {20, 40, -5, 15}, {0, 20, 10, 30}, nullptr},
        RovesciataCase{"HeldInOrderWhateverTheFlag", -1, {20, 40, -5, 15}, {0, 20, 10, 30},
                       nullptr},
        RovesciataCase{"YBoundsEqual", 0, {0, 5, 10, 5}, {0, 0, 10, 10},
                       "The common zone needs each lower bound below its upper one: xinfZC 0, "
                       "yinfZC 5, xsupZC 10, ysupZC 5 (yinfZC is not below ysupZC)"},
        RovesciataCase{"XinfNotANumber", 0, {kNaN, 0, 10, 10}, {0, 0, 10, 10},
                       "The common zone needs each lower bound below its upper one: xinfZC nan, "
                       "yinfZC 0, xsupZC 10, ysupZC 10 (xinfZC is not below xsupZC)"},
        RovesciataCase{"YsupNotANumber", 0, {0, 0, 10, kNaN}, {0, 0, 10, 10},
                       "The common zone needs each lower bound below its upper one: xinfZC 0, "
                       "yinfZC 0, xsupZC 10, ysupZC nan (yinfZC is not below ysupZC)"},
        // Bounds in order from which no grid can be laid: named, where ZonaCom
        // itself only finds an empty image. A float of 1e300 reads as inf.
        RovesciataCase{"XinfMinusInfinity", 0, {-kInf, 0, 10, 10}, {0, 0, 10, 10},
                       "The common zone xinfZC -inf, yinfZC 0, xsupZC 10, ysupZC 10 cannot be "
                       "laid as a rectified grid: xinfZC is -inf, not a finite number (a bound "
                       "lies within -3.40282e+38 .. 3.40282e+38)"},
        RovesciataCase{"HeldYsupAndXsupInfinite", 1, {0, 0, 10, 10}, {0, 0, kInf, kInf},
                       "The common zone xinf 0, yinf 0, xsup inf, ysup inf cannot be laid as a "
                       "rectified grid: xsup is inf, ysup is inf, not a finite number (a bound "
                       "lies within -3.40282e+38 .. 3.40282e+38)"},
        RovesciataCase{"SpanBeyondAFloat", 0, {-3e38f, 0, 3e38f, 10}, {0, 0, 10, 10},
                       "The common zone xinfZC -3e+38, yinfZC 0, xsupZC 3e+38, ysupZC 10 cannot "
                       "be laid as a rectified grid: xsupZC - xinfZC passes the 3.40282e+38 a "
                       "float holds"},
        // An infinite lower bound is above its upper one: said as such.
        RovesciataCase{"XinfPlusInfinity", 0, {kInf, 0, 10, 10}, {0, 0, 10, 10},
                       "The common zone needs each lower bound below its upper one: xinfZC inf, "
                       "yinfZC 0, xsupZC 10, ysupZC 10 (xinfZC is not below xsupZC)"},
        RovesciataCase{"HeldSwappedInXAndY", 1, {0, 20, 10, 30}, {10, 30, 0, 20},
                       "The common zone needs each lower bound below its upper one: xinf 10, "
                       "yinf 30, xsup 0, ysup 20 (xinf is not below xsup, yinf is not below "
                       "ysup)"}),
    [](const auto &i) { return std::string(i.param.name); });

// The rectified images of a zone may hold at most the 2^28 pixels of any
// image the readers take. Camera model X = 0.5 + x, Y = 0.5 + y (one pixel a
// world unit, so the images are as large as the zone) on processed parts
// large enough for every corner: 16384 x 16384 is the limit itself, one row
// more passes it. A zone far beyond the sizes of an int (2^24 wide, seen
// 2048 pixels wide and 128 high, rectified at 1/128 a pixel) is named with
// its size too, where ZonaCom itself only finds no image. The sizes are
// those ZonaCom sets; nothing of the record changes.
struct LimiteCase {
  const char *name;
  std::vector<double> cam;
  float x1, y1;  // the zone from (0, 0)
  int flagZonaCom;
  const char *parole;  // start of the text, or null when accepted
  const char *fine;    // its end
};
void PrintTo(const LimiteCase &c, std::ostream *os) { *os << c.name; }
class ZonaOltreLimite : public ::testing::TestWithParam<LimiteCase> {};

TEST_P(ZonaOltreLimite, RefusesRectifiedImagesBeyondTheReadersPixels) {
  const LimiteCase &p = GetParam();
  Lineare L(p.cam, p.cam, 1 << 30);
  L.dp.FlagZonaCom = p.flagZonaCom;
  L.Zona(0, 0, p.x1, p.y1);
  L.dp.xinf = 0, L.dp.yinf = 0, L.dp.xsup = p.x1, L.dp.ysup = p.y1;
  L.dp.ImgWRad = 77, L.dp.ImgHRad = 66;
  std::vector<char> testo(MAX_CHAR, 'Z');
  testo.back() = '\0';
  const bool rifiutata = ZonaComOltreLimite(&L.dp, testo.data());
  EXPECT_EQ(L.dp.ImgWRad, 77);
  EXPECT_EQ(L.dp.ImgHRad, 66);
  const int r = ZonaCom(&L.dp);
  const long long pixel = static_cast<long long>(L.dp.ImgWRad) * L.dp.ImgHRad;
  if (!p.parole) {
    EXPECT_FALSE(rifiutata) << testo.data();
    EXPECT_EQ(testo[0], 'Z');
    ASSERT_EQ(r, 0);
    EXPECT_EQ(pixel, 1LL << 28);
    return;
  }
  ASSERT_TRUE(rifiutata);
  const std::string t = testo.data();
  EXPECT_EQ(t.rfind(p.parole, 0), 0u) << t;
  ASSERT_GE(t.size(), std::strlen(p.fine));
  EXPECT_EQ(t.substr(t.size() - std::strlen(p.fine)), p.fine) << t;
  if (r == 0) {
    EXPECT_GT(pixel, 1LL << 28);
    const std::string dimensioni = " gives rectified images of " + std::to_string(L.dp.ImgWRad) +
                                   " x " + std::to_string(L.dp.ImgHRad) + " pixels";
    EXPECT_NE(t.find(dimensioni), std::string::npos) << t;
  } else {
    EXPECT_EQ(r, kErrZonaComVuota);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaOltreLimite,
    ::testing::Values(
        LimiteCase{"AtTheLimit", {0.5, 1, 0, 0.5, 1}, 16384, 16384, 0, nullptr, nullptr},
        LimiteCase{"OneRowOver", {0.5, 1, 0, 0.5, 1}, 16384, 16385, 0,
                   "The common zone xinfZC 0, yinfZC 0, xsupZC 16384, ysupZC 16385 gives "
                   "rectified images of 16384 x 16385 pixels (width x height), more than the "
                   "268435456 pixels (2^28) an image may have",
                   ""},
        LimiteCase{"HeldZoneOneColumnOver", {0.5, 1, 0, 0.5, 1}, 16385, 16384, 1,
                   "The common zone xinf 0, yinf 0, xsup 16385, ysup 16384 gives rectified images "
                   "of 16385 x 16384 pixels",
                   ""},
        LimiteCase{"BeyondAnInt", {0.5, 1.0 / 8192, 0, 0.5, 128}, 16777216, 1, 0,
                   "The common zone xinfZC 0, yinfZC 0, xsupZC 1.67772e+07, ysupZC 1 gives "
                   "rectified images of 21474",
                   " x 128 pixels (width x height), more than the 268435456 pixels (2^28) an "
                   "image may have"},
        // Cameras X = 0.5 + x, Y = 0.5 + 0.5 y: the zone spans 8192 x 16385 pixels,
        // so the rows follow x's resolution, 8192.3 / 8192 = 1.0000366, and
        // 32770.171875 / that = 32768.97: the whole number of pixels covering it
        // is 32769 (ZonaCom's rounding), one row above the limit.
        LimiteCase{"RowsRoundedUpPassTheLimit", {0.5, 1, 0, 0.5, 0.5}, 8192.3f, 32770.171875f, 0,
                   "The common zone xinfZC 0, yinfZC 0, xsupZC 8192.3, ysupZC 32770.2 gives "
                   "rectified images of 8192 x 32769 pixels (width x height), more than the "
                   "268435456 pixels (2^28) an image may have",
                   ""},
        // 8192 columns (those the cameras span) by 32768 rows: exactly 2^28.
        LimiteCase{"ColumnsOfTheCamerasAtTheLimit", {0.5, 1, 0, 0.5, 0.5}, 8192, 32768, 0,
                   nullptr, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ZonaCom, ThePixelLimitNeedsBothCamerasConstants) {
  Lineare L({0.5, 1, 0, 0.5, 1}, {0.5, 1, 0, 0.5, 1});
  L.Zona(0, 0, 1e6f, 1e6f);
  char t[MAX_CHAR] = "untouched";
  // A table without either camera's row (the other row alone maps the zone
  // far beyond the limit): nothing is mapped through the missing one.
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    double *riga = L.dp.cost[k];
    L.dp.cost[k] = nullptr;
    EXPECT_FALSE(ZonaComOltreLimite(&L.dp, t));
    EXPECT_FALSE(ZonaComPocoVista(&L.dp, t));
    EXPECT_EQ(ZonaCom(&L.dp), -1);
    L.dp.cost[k] = riga;
  }
  L.dp.IntPar = nullptr;
  EXPECT_FALSE(ZonaComOltreLimite(&L.dp, t));
  EXPECT_FALSE(ZonaComOltreLimite(nullptr, t));
  EXPECT_FALSE(ZonaComPocoVista(&L.dp, t));
  EXPECT_FALSE(ZonaComPocoVista(nullptr, t));
  EXPECT_STREQ(t, "untouched");
}

// Each camera's corner images come from the zone's own diagonal: (xinf,
// yinf) and (xsup, ysup). With X = 0.5 + x + 0.01 x y the corner (100, 100)
// falls at column 200.5 and (100, 0) at 100.5.
TEST(ZonaCom, TheUpperCornerIsTheDiagonalOne) {
  Lineare L({0.5, 1, 0.01, 0.5, 1}, {0.5, 1, 0.01, 0.5, 1});
  L.Zona(0, 0, 100, 100);
  ASSERT_EQ(ZonaCom(&L.dp), 0);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(L.dp.Xinf[k], 0);
    EXPECT_EQ(L.dp.Xsup[k], 200);
    EXPECT_EQ(L.dp.Ysup[k], 100);
    EXPECT_EQ(L.dp.w[k], 200);
  }
}

// ------------------------------------------------------------ share seen

// What both rig cameras see of a zone on the plane z = 0 through the
// processed part [136, 376) of their images, sampled with the test's own
// projection (stereo_rig.h) at a spacing of 0.05 mm or finer inside the
// 80 x 80 mm box that holds every view: the share of the zone each camera and
// both see (percent) and the extent of what both see.
struct Vista {
  double quota = 0, cam[2] = {0, 0};
  double xmin = 1e30, xmax = -1e30, ymin = 1e30, ymax = -1e30;
};
constexpr int kParte0 = 136, kParte1 = 376;

Vista VistaDelRig(const float z[4]) {
  const double x0 = std::max(std::min(z[0], z[2]), -40.0f);
  const double x1 = std::min(std::max(z[0], z[2]), 40.0f);
  const double y0 = std::max(std::min(z[1], z[3]), -40.0f);
  const double y1 = std::min(std::max(z[1], z[3]), 40.0f);
  Vista v;
  if (!(x1 > x0) || !(y1 > y0)) return v;
  const double h = std::min(0.05, std::min(x1 - x0, y1 - y0) / 200);
  double n[3] = {0, 0, 0};
  for (double y = y0 + h / 2; y < y1; y += h)
    for (double x = x0 + h / 2; x < x1; x += h) {
      bool dentro[2];
      for (int k = 0; k < 2; k++) {
        const double P[3] = {x, y, 0};
        double X, Y;
        rig::Camera(k).Proietta(P, &X, &Y);
        dentro[k] = X >= kParte0 && X < kParte1 && Y >= kParte0 && Y < kParte1;
        n[k] += dentro[k];
      }
      if (!dentro[0] || !dentro[1]) continue;
      n[2]++;
      v.xmin = std::min(v.xmin, x), v.xmax = std::max(v.xmax, x);
      v.ymin = std::min(v.ymin, y), v.ymax = std::max(v.ymax, y);
    }
  const double zona = std::fabs((double(z[2]) - z[0]) * (double(z[3]) - z[1]));
  v.cam[0] = 100 * n[0] * h * h / zona;
  v.cam[1] = 100 * n[1] * h * h / zona;
  v.quota = 100 * n[2] * h * h / zona;
  return v;
}

// The rig cameras both see x within +-22.83 mm and y within about +-19.8 mm
// of the plane through the scene's processed part. A zone of which both see
// 1 % or more is taken, whatever lies outside; one of which they see less is
// refused with the share and the extent both see, within half a cell of the
// check's grid (about 160000 cells over the zone) of the rig's own figures.
struct PocoVistaCase {
  const char *name;
  int flagZonaCom;
  float z[4];  // xinf, yinf, xsup, ysup of the zone taken
  bool rifiutata;
};
void PrintTo(const PocoVistaCase &c, std::ostream *os) { *os << c.name; }
class ZonaPocoVista : public ::testing::TestWithParam<PocoVistaCase> {};

TEST_P(ZonaPocoVista, RefusesAZoneBothCamerasSeeLessThanOnePercentOf) {
  const PocoVistaCase &p = GetParam();
  const Vista v = VistaDelRig(p.z);
  // The case is on the side of 1 % it claims, by the rig's own projection.
  if (p.rifiutata)
    ASSERT_LE(v.quota, 0.9);
  else
    ASSERT_GE(v.quota, 1.1);
  rig::Rig R;
  R.dp.ColPart = R.dp.RigaPart = kParte0;
  R.dp.ImgW = R.dp.ImgH = kParte1 - kParte0;
  R.dp.FlagZonaCom = p.flagZonaCom;
  float *campi[2][4] = {{&R.dp.xinfZC, &R.dp.yinfZC, &R.dp.xsupZC, &R.dp.ysupZC},
                        {&R.dp.xinf, &R.dp.yinf, &R.dp.xsup, &R.dp.ysup}};
  for (int i = 0; i < 4; i++) {
    *campi[p.flagZonaCom != 0][i] = p.z[i];
    *campi[p.flagZonaCom == 0][i] = 5;  // the zone not taken
  }
  std::vector<unsigned char> prima(sizeof R.dp);
  std::memcpy(prima.data(), &R.dp, sizeof R.dp);
  std::vector<char> testo(MAX_CHAR, 'Z');
  testo.back() = '\0';
  const bool rifiutata = ZonaComPocoVista(&R.dp, testo.data());
  EXPECT_EQ(std::memcmp(prima.data(), &R.dp, sizeof R.dp), 0) << "the record changed";
  if (!p.rifiutata) {
    EXPECT_FALSE(rifiutata) << testo.data();
    EXPECT_EQ(testo[0], 'Z');
    return;
  }
  ASSERT_TRUE(rifiutata);
  const std::string t = testo.data();
  char zona[200];
  const char *const nomi[2][4] = {{"xinfZC", "yinfZC", "xsupZC", "ysupZC"},
                                  {"xinf", "yinf", "xsup", "ysup"}};
  const auto *n = nomi[p.flagZonaCom != 0];
  std::snprintf(zona, sizeof zona, "%s %g, %s %g, %s %g, %s %g", n[0], p.z[0], n[1], p.z[1], n[2],
                p.z[2], n[3], p.z[3]);
  const std::string testa = std::string("The common zone ") + zona +
                            " must be seen by both cameras on at least 1 % of it: both see ";
  ASSERT_EQ(t.rfind(testa, 0), 0u) << t;
  // Half a cell of the check's grid (the part both see is told by the cells
  // whose centres they see), and the spacing of the rig's samples.
  const double margine =
      0.5 * std::sqrt(std::fabs((double(p.z[2]) - p.z[0]) * (double(p.z[3]) - p.z[1])) / 160000) +
      0.1;
  auto vicino = [](double a, double b) { return std::fabs(a - b) <= 0.15 * b + 1e-3; };
  double c0 = -1, c1 = -1;
  if (v.quota > 0) {
    double x0, x1, y0, y1, q;
    ASSERT_EQ(std::sscanf(t.c_str() + testa.size(),
                          "only x %lf .. %lf, y %lf .. %lf, %lf %% of the zone (camera 0 sees %lf "
                          "%%, camera 1 %lf %%)",
                          &x0, &x1, &y0, &y1, &q, &c0, &c1),
              7)
        << t;
    EXPECT_NEAR(x0, v.xmin, margine);
    EXPECT_NEAR(x1, v.xmax, margine);
    EXPECT_NEAR(y0, v.ymin, margine);
    EXPECT_NEAR(y1, v.ymax, margine);
    EXPECT_TRUE(vicino(q, v.quota)) << q << " % against " << v.quota;
    EXPECT_LT(q, 1.0);
  } else {
    ASSERT_EQ(std::sscanf(t.c_str() + testa.size(),
                          "no part of it (camera 0 sees %lf %%, camera 1 %lf %%)", &c0, &c1),
              2)
        << t;
  }
  EXPECT_EQ(t.back(), ')') << t;
  EXPECT_TRUE(vicino(c0, v.cam[0])) << c0 << " % against " << v.cam[0];
  EXPECT_TRUE(vicino(c1, v.cam[1])) << c1 << " % against " << v.cam[1];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaPocoVista,
    ::testing::Values(
        PocoVistaCase{"InsideTheView", 0, {-16, -14, 16, 14}, false},
        PocoVistaCase{"AFifthWiderThanTheView", 0, {-27.4f, -14, 27.4f, 14}, false},
        PocoVistaCase{"AFifthWiderAndTaller", 0, {-27.4f, -24, 27.4f, 24}, false},
        PocoVistaCase{"JustAboveOnePercent", 0, {-3000, -14, 16, 14}, false},
        PocoVistaCase{"UpperBoundFirstInTheView", 0, {16, 14, -16, -14}, false},
        PocoVistaCase{"JustBelowOnePercent", 0, {-4800, -14, 16, 14}, true},
        PocoVistaCase{"MistypedBound", 0, {-99999, -14, 16, 14}, true},
        PocoVistaCase{"MistypedHeldBound", 1, {-16, -14, 16, 99999}, true},
        PocoVistaCase{"MistypedUpperBoundFirst", 0, {16, -14, -99999, 14}, true},
        PocoVistaCase{"WhollyOutside", 0, {200, -14, 250, 14}, true},
        // Camera 0 alone sees x up to 23.36 mm, camera 1 up to 22.83.
        PocoVistaCase{"SeenByCameraZeroAlone", 0, {22.9f, -14, 24, 14}, true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ZonaPocoVista, BoundsWithoutAGridAreNamedAndAZoneWithoutExtentLeftToZonaCom) {
  rig::Rig R;
  char t[MAX_CHAR];
  // Either order of the bounds is taken here: the text names what lays no grid.
  R.dp.xinfZC = 16, R.dp.yinfZC = -14, R.dp.xsupZC = -kInf, R.dp.ysupZC = 14;
  ASSERT_TRUE(ZonaComPocoVista(&R.dp, t));
  EXPECT_STREQ(t,
               "The common zone xinfZC 16, yinfZC -14, xsupZC -inf, ysupZC 14 cannot be laid as "
               "a rectified grid: xsupZC is -inf, not a finite number (a bound lies within "
               "-3.40282e+38 .. 3.40282e+38)");
  R.dp.xsupZC = -16, R.dp.ysupZC = kNaN;
  ASSERT_TRUE(ZonaComPocoVista(&R.dp, t));
  EXPECT_NE(std::string(t).find(": ysupZC is nan, not a finite number"), std::string::npos) << t;
  R.dp.yinfZC = 3e38f, R.dp.ysupZC = -3e38f;
  ASSERT_TRUE(ZonaComPocoVista(&R.dp, t));
  EXPECT_NE(std::string(t).find(": ysupZC - yinfZC passes the 3.40282e+38 a float holds"),
            std::string::npos)
      << t;
  // No extent: ZonaCom's own refusal says so.
  std::strcpy(t, "untouched");
  R.dp.yinfZC = R.dp.ysupZC = 5;
  EXPECT_FALSE(ZonaComPocoVista(&R.dp, t));
  EXPECT_STREQ(t, "untouched");
  EXPECT_EQ(ZonaCom(&R.dp), kErrZonaComVuota);
  EXPECT_FALSE(ZonaComPocoVista(&R.dp, nullptr));
}

// The share on its threshold: a 400 x 400 zone is laid as 400 x 400 cells of
// one unit, and cameras X = x, Y = y whose part is 40 x 40 pixels see the
// 40 x 40 cell centres 0.5 .. 39.5: exactly 1 % of the zone, which is enough.
// Camera 1 one unit to the left (X = x - 1) leaves both 39 x 40 of them.
TEST(ZonaPocoVista, ExactlyOnePercentIsEnough) {
  {
    Lineare L({0, 1, 0, 0, 1}, {0, 1, 0, 0, 1}, 40);
    L.Zona(0, 0, 400, 400);
    char t[MAX_CHAR] = "untouched";
    EXPECT_FALSE(ZonaComPocoVista(&L.dp, t)) << t;
  }
  Lineare L({0, 1, 0, 0, 1}, {-1, 1, 0, 0, 1}, 40);
  L.Zona(0, 0, 400, 400);
  char t[MAX_CHAR];
  ASSERT_TRUE(ZonaComPocoVista(&L.dp, t));
  EXPECT_STREQ(t,
               "The common zone xinfZC 0, yinfZC 0, xsupZC 400, ysupZC 400 must be seen by both "
               "cameras on at least 1 % of it: both see only x 1 .. 40, y 0 .. 40, 0.975 % of "
               "the zone (camera 0 sees 1 %, camera 1 1 %)");
}

// What both cameras see told exactly: cameras X = x, Y = y on 40 x 40 pixel
// parts over a 400 x 400 zone of 400 x 400 unit cells, camera 1 shifted so
// that both see only the column of cells at x 39 .. 40 (the first cell both
// see is the extreme of the extent), rows 1 .. 40: 39 cells of 160000, a
// share of 0.024375 %, cut to three digits; or only the cell at (39 .. 40,
// 39 .. 40), 0.000625 %, still named. Each camera alone sees 1 %. The
// rectifying jobs' check says the same in its one pass.
struct TestoVistaCase {
  const char *name;
  std::vector<double> cam1;
  const char *visto;  // after "both see "
};
void PrintTo(const TestoVistaCase &c, std::ostream *os) { *os << c.name; }
class ZonaVistaTesto : public ::testing::TestWithParam<TestoVistaCase> {};

TEST_P(ZonaVistaTesto, NamesWhatBothSeeAndTheShareToThreeDigits) {
  Lineare L({0, 1, 0, 0, 1}, GetParam().cam1, 40);
  L.Zona(0, 0, 400, 400);
  const std::string atteso =
      std::string("The common zone xinfZC 0, yinfZC 0, xsupZC 400, ysupZC 400 must be seen by "
                  "both cameras on at least 1 % of it: both see ") +
      GetParam().visto + " (camera 0 sees 1 %, camera 1 1 %)";
  char t[MAX_CHAR];
  ASSERT_TRUE(ZonaComPocoVista(&L.dp, t));
  EXPECT_EQ(std::string(t), atteso);
  char r[MAX_CHAR];
  EXPECT_EQ(ZonaComNonRaddrizzabile(&L.dp, r), kZonaPocoVista);
  EXPECT_EQ(std::string(r), atteso);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaVistaTesto,
    ::testing::Values(
        TestoVistaCase{"OneColumnAtTheEdge", {-39, 1, 0, -1, 1},
                       "only x 39 .. 40, y 1 .. 40, 0.0243 % of the zone"},
        TestoVistaCase{"OneCell", {-39, 1, 0, -39, 1},
                       "only x 39 .. 40, y 39 .. 40, 0.000625 % of the zone"},
        TestoVistaCase{"NoCell", {-40, 1, 0, 0, 1}, "no part of it"}),
    [](const auto &i) { return std::string(i.param.name); });

// A zone without height is ZonaCom's refusal (an empty rectified image),
// whether it lies inside the view or outside it, not a zone barely seen.
TEST(ZonaPocoVista, AZoneWithoutHeightIsLeftToZonaComInsideAndOutsideTheView) {
  for (float x0 : {-16.0f, 200.0f}) {
    SCOPED_TRACE(x0);
    rig::Rig R;
    R.dp.xinfZC = x0, R.dp.xsupZC = x0 + 32, R.dp.yinfZC = R.dp.ysupZC = 5;
    char t[MAX_CHAR] = "untouched";
    EXPECT_FALSE(ZonaComPocoVista(&R.dp, t));
    EXPECT_EQ(ZonaComNonRaddrizzabile(&R.dp, t), kZonaVistaBene);
    EXPECT_STREQ(t, "untouched");
    EXPECT_EQ(ZonaCom(&R.dp), kErrZonaComVuota);
  }
}

// ------------------------------------------------------------ rectified pixel

// A zone the cameras see in part, whose far corners a camera maps much
// farther apart than its pixel where it sees the zone, is refused by the
// rectifying jobs' check when the rectified pixel would be more than 4
// times finer than the finer camera's on the part both see. Cameras
// X = c0 + c1 x + c2 x y, Y = c3 + c4 y on 100 x 100 pixel parts, the zone
// (0, 0) .. (100, Y1):
// - X = x + 0.01 x y, Y = y: both see y < 100; along x the camera has
//   1 + 0.01 y pixels a unit, up to 2 at the top of the view (1.996 at the
//   last row of cells), along y |(0.01 x, 1)|, at most sqrt(2). The
//   corner (100, Y1) falls at column 100 + Y1, row Y1: ZonaCom sets pixels
//   square at x's 1 + 0.01 Y1 a unit. Y1 690 gives 7.9 (below 4 x 1.996),
//   710 gives 8.1 (above); with FlagCoordRad 2 the pixel is y's, 1 a unit.
// - Y = 3 y on a 300 pixel part: along y |(0.01 x, 3)|, up to 3.16 at
//   x = 100, is the finest, and 8 a unit at Y1 700 is within 4 times it
//   (not within 4 times x's 2).
// - Camera 1 X = 2 x, Y = 2 y, which sees x, y < 50: the finer camera has 2
//   a unit there (camera 0 at most 1.5), and 7.5 a unit at Y1 650 is within
//   4 times that.
// Nothing of the record changes; the extent named is what both see.
struct FineCase {
  const char *name;
  std::vector<double> cam0, cam1;
  int lato;
  float y1;
  int flagCoordRad;
  double raddrizzato;  // pixels a unit ZonaCom sets, by hand as above
  double camera;       // the finer camera's finest, by hand as above
  bool rifiutata;
};
void PrintTo(const FineCase &c, std::ostream *os) { *os << c.name; }
class ZonaTroppoFine : public ::testing::TestWithParam<FineCase> {};

TEST_P(ZonaTroppoFine, RefusesARectifiedPixelMoreThanFourTimesFinerThanTheCameras) {
  const FineCase &p = GetParam();
  ASSERT_EQ(p.raddrizzato > 4 * p.camera * 0.998, p.rifiutata) << "the case's own side of 4";
  Lineare L(p.cam0, p.cam1, p.lato);
  L.Zona(0, 0, 100, p.y1);
  L.dp.FlagCoordRad = p.flagCoordRad;
  std::vector<unsigned char> prima(sizeof L.dp);
  std::memcpy(prima.data(), &L.dp, sizeof L.dp);
  std::vector<char> testo(MAX_CHAR, 'Z');
  testo.back() = '\0';
  const int r = ZonaComNonRaddrizzabile(&L.dp, testo.data());
  EXPECT_EQ(std::memcmp(prima.data(), &L.dp, sizeof L.dp), 0) << "the record changed";
  // The share alone takes the zone, and ZonaCom's pixel is the table's.
  EXPECT_FALSE(ZonaComPocoVista(&L.dp, testo.data()));
  ASSERT_GE(ZonaCom(&L.dp), 0);
  EXPECT_NEAR(1.0 / std::min(L.dp.RisxRadd, L.dp.RisyRadd), p.raddrizzato, 1e-3 * p.raddrizzato);
  if (!p.rifiutata) {
    EXPECT_EQ(r, kZonaVistaBene) << testo.data();
    EXPECT_EQ(testo[0], 'Z');
    return;
  }
  ASSERT_EQ(r, kZonaTroppoFine);
  const std::string t = testo.data();
  char testa[160];
  std::snprintf(testa, sizeof testa,
                "The common zone xinfZC 0, yinfZC 0, xsupZC 100, ysupZC %g would be rectified at ",
                p.y1);
  ASSERT_EQ(t.rfind(testa, 0), 0u) << t;
  double rad, cam, x0, x1, y0, y1;
  char fine = 0;
  ASSERT_EQ(std::sscanf(t.c_str() + std::strlen(testa),
                        "%lf pixels per unit length, more than 4 times the %lf of the finer "
                        "camera on the part both cameras see (x %lf .. %lf, y %lf .. %lf%c",
                        &rad, &cam, &x0, &x1, &y0, &y1, &fine),
            7)
      << t;
  EXPECT_EQ(fine, ')');
  EXPECT_EQ(t.back(), ')');
  EXPECT_NEAR(rad, p.raddrizzato, 1e-3 * p.raddrizzato);
  // The cells' centres reach within a cell (100 x Y1 / 160000 units square)
  // of the top of the view.
  const double cella = std::sqrt(100.0 * p.y1 / 160000);
  EXPECT_NEAR(cam, p.camera, 0.01 * cella * 2) << t;
  EXPECT_NEAR(x0, 0, 1e-6);
  EXPECT_NEAR(x1, 100, cella);
  EXPECT_NEAR(y0, 0, 1e-6);
  EXPECT_NEAR(y1, 100, cella);
}

const std::vector<double> kCurva = {0, 1, 0.01, 0, 1};
INSTANTIATE_TEST_SUITE_P(
    Cases, ZonaTroppoFine,
    ::testing::Values(FineCase{"WithinFourTimes", kCurva, kCurva, 100, 690, 0, 7.9, 2, false},
                      FineCase{"BeyondFourTimes", kCurva, kCurva, 100, 710, 0, 8.1, 2, true},
                      FineCase{"XsPixelChosenBeyondFourTimes", kCurva, kCurva, 100, 710, 1, 8.1,
                               2, true},
                      FineCase{"YsPixelChosen", kCurva, kCurva, 100, 710, 2, 1, 2, false},
                      FineCase{"FinestAlongY", {0, 1, 0.01, 0, 3}, {0, 1, 0.01, 0, 3}, 300, 700,
                               0, 8, 3.16, false},
                      FineCase{"FinerSecondCamera", kCurva, {0, 2, 0, 0, 2}, 100, 650, 0, 7.5, 2,
                               false}),
    [](const auto &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ rig camera

TEST(StereoRig, TestModelAndLibraryMatchNumPy) {
  // Worked example: angles 0, T (0, 0, 1000), f 50, pixel 0.01: (1, 2, 0) -> (5, 10).
  const rig::Pinhole ex(0, 0, 0, 0, 0, 1000, 50, 0, 0, 0.01);
  const double p0[3] = {1, 2, 0};
  double X, Y;
  ex.Proietta(p0, &X, &Y);
  EXPECT_NEAR(X, 5.0, 1e-12);
  EXPECT_NEAR(Y, 10.0, 1e-12);
  // proj(P, (0, +-pi/6, 0), (0, 0, 1000), 60, 256, 256, 0.01) from the NumPy
  // model in stereo_rig.h.
  struct {
    int cam;
    double P[3], X, Y;
  } ref[] = {{0, {10, -5, 0}, 307.7030091811605, 226.1492537313433},
             {0, {-20, 15, 3}, 142.23487072919937, 346.67114087458333},
             {0, {25, 30, -4}, 396.6330644874058, 434.38810322617996},
             {1, {10, -5, 0}, 308.222637414137, 225.84924623115577},
             {1, {-20, 15, 3}, 162.25792139632708, 344.8802794656059},
             {1, {25, 30, -4}, 375.8165745387806, 438.9201559571569}};
  rig::Rig R;
  for (const auto &r : ref) {
    rig::Camera(r.cam).Proietta(r.P, &X, &Y);
    EXPECT_NEAR(X, r.X, 1e-9);
    EXPECT_NEAR(Y, r.Y, 1e-9);
    ASSERT_EQ(R.dp.IntPar(r.P[0], r.P[1], r.P[2], &X, &Y, R.dp.cost[r.cam]), 0);
    EXPECT_NEAR(X, r.X, 1e-9);
    EXPECT_NEAR(Y, r.Y, 1e-9);
  }
  double C[3];
  rig::Camera(0).Centro(C);
  EXPECT_NEAR(C[0], -500.0, 1e-9);
  EXPECT_NEAR(C[2], -866.0254037844386, 1e-9);
}

// ------------------------------------------------------------ rectification

// 16-bit camera image of Gaussian dots (sigma 1.2 px, peak 20000) centred at
// the images of the given plane points.
std::vector<std::vector<double>> DotsOnPlane(const float piano[3]) {
  std::vector<std::vector<double>> P;
  for (double y : {-14.63, -6.63, 1.37, 9.37})
    for (double x : {-15.21, -7.21, 0.79, 8.79, 16.79})
      P.push_back({x, y, piano[0] + piano[1] * x + piano[2] * y});
  return P;
}

uint16_t **ImmagineDots(int cam, const std::vector<std::vector<double>> &P) {
  const int n = rig::kLato;
  std::vector<double> acc(n * n, 0.0);
  const rig::Pinhole m = rig::Camera(cam);
  for (const auto &p : P) {
    double X, Y;
    m.Proietta(p.data(), &X, &Y);
    for (int r = (int)Y - 8; r <= (int)Y + 8; r++)
      for (int c = (int)X - 8; c <= (int)X + 8; c++)
        acc[r * n + c] += 20000.0 * std::exp(-((c - X) * (c - X) + (r - Y) * (r - Y)) / (2 * 1.44));
  }
  auto img = static_cast<uint16_t **>(AmallocCore(1, sizeof(uint16_t), nullptr, 2, n, n));
  for (int i = 0; i < n * n; i++) img[0][i] = static_cast<uint16_t>(std::lround(acc[i]));
  return img;
}

struct RadCase {
  int kind;
  float a, b, c;
};
void PrintTo(const RadCase &c, std::ostream *os) {
  *os << "kind " << c.kind << " plane " << c.a << "," << c.b << "," << c.c;
}
class RectifiedDots : public ::testing::TestWithParam<RadCase> {};

TEST_P(RectifiedDots, CentroidsSitAtTheKnownPlanePoints) {
  const RadCase &p = GetParam();
  rig::Rig R(p.a, p.b, p.c);
  datiproc &dp = R.dp;
  dp.xinfZC = -22, dp.xsupZC = 22, dp.yinfZC = -20, dp.ysupZC = 18;
  ASSERT_EQ(ZonaCom(&dp), 0);
  dp.FlagInt = p.kind;
  dp.tipo = 2;
  const auto P = DotsOnPlane(dp.PianoLaser);
  for (int k = 0; k < 2; k++) {
    dp.SImgA[k] = ImmagineDots(k, P);
    dp.SImgB[k] = ImmagineDots(k, P);
    ASSERT_EQ(raddrizzaSingolaCam(&dp, 0, k), 0);
    EXPECT_EQ(dp.ImgAori[k], nullptr);  // float images and maps released,
    EXPECT_EQ(dp.dX[k], nullptr);       // rectified images kept
    ASSERT_NE(dp.ImgAradd[k], nullptr);
    for (const auto &pt : P) {
      const double ex = (pt[0] - dp.xinf) / dp.RisxRadd - 0.5;
      const double ey = (pt[1] - dp.yinf) / dp.RisyRadd - 0.5;
      double s = 0, sx = 0, sy = 0;
      for (int r = (int)std::lround(ey) - 6; r <= (int)std::lround(ey) + 6; r++)
        for (int c = (int)std::lround(ex) - 6; c <= (int)std::lround(ex) + 6; c++) {
          const double v = dp.ImgAradd[k][r][c];
          s += v, sx += v * c, sy += v * r;
          ASSERT_EQ(v, dp.ImgBradd[k][r][c]);
        }
      EXPECT_NEAR(sx / s, ex, 0.05) << "camera " << k << " x " << pt[0] << " y " << pt[1];
      EXPECT_NEAR(sy / s, ey, 0.05) << "camera " << k << " x " << pt[0] << " y " << pt[1];
    }
  }
  DeallImgRad(&dp, -1, 0);
  DeallImgDatiproc(&dp);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RectifiedDots,
                         ::testing::Values(RadCase{5, 0, 0, 0}, RadCase{10, 0, 0, 0},
                                           RadCase{53, 0, 0, 0}, RadCase{53, 2, 0.1f, -0.05f},
                                           RadCase{5, 2, 0.1f, -0.05f}));

// The stereo job rectifies on several threads at once, each on its own copy
// of the record sharing the constants and the images read: every copy must
// get the serial result.
TEST(RaddrizzaSingolaCam, ThreadCopiesGiveTheSerialResult) {
  rig::Rig R(1, 0.05f, 0.02f);
  datiproc &dp = R.dp;
  dp.xinfZC = -12, dp.xsupZC = 12, dp.yinfZC = -10, dp.ysupZC = 10;
  ASSERT_EQ(ZonaCom(&dp), 0);
  dp.FlagInt = 53;
  dp.tipo = 2;
  const auto P = DotsOnPlane(dp.PianoLaser);
  for (int k = 0; k < 2; k++) dp.SImgA[k] = ImmagineDots(k, P);
  std::vector<std::vector<float>> ref(2);
  for (int k = 0; k < 2; k++) {
    datiproc c = dp;
    ASSERT_EQ(raddrizzaSingolaCam(&c, 1, k), 0);
    ref[k].assign(c.ImgAradd[k][0], c.ImgAradd[k][0] + dp.ImgHRad * dp.ImgWRad);
    DeallImgRad(&c, -1, 1);
  }
  const int nThr = 6;
  std::vector<int> diverse(nThr, -1);
  std::vector<std::thread> th;
  for (int t = 0; t < nThr; t++)
    th.emplace_back([&, t] {
      datiproc c = dp;  // shares cost, IntPar and the images read
      const int k = t % 2;
      int d = 0;
      for (int rep = 0; rep < 3; rep++) {
        if (raddrizzaSingolaCam(&c, 1, k) != 0) {
          d = -2;
          break;
        }
        for (int i = 0; i < dp.ImgHRad * dp.ImgWRad; i++) d += c.ImgAradd[k][0][i] != ref[k][i];
        DeallImgRad(&c, -1, 1);
      }
      diverse[t] = d;
    });
  for (auto &x : th) x.join();
  for (int t = 0; t < nThr; t++) EXPECT_EQ(diverse[t], 0) << "thread " << t;
  DeallImgDatiproc(&dp);
}

// A small record with float images and maps of its own (no camera needed).
struct Piccolo {
  datiproc dp;
  explicit Piccolo(int sel, int H = 24, int W = 28) {
    std::memset(&dp, 0, sizeof dp);
    dp.ImgH = dp.ImgHRad = H;
    dp.ImgW = dp.ImgWRad = W;
    EXPECT_EQ(allocImgsDatiProc(&dp, sel), 0);
  }
  ~Piccolo() { dealDatiProc(&dp); }
};

void Riempi(Tom_Real **m, int H, int W, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++) m[i][j] = u(g);
}

std::vector<int> CodiciConKernel() {
  std::vector<int> v;
  for (int e = 0; e < kImageSchemeCount; e++)
    if (kImageSchemeTable[e].function)
      for (int c = kImageSchemeTable[e].codeFirst; c <= kImageSchemeTable[e].codeLast; c++)
      v.push_back(c);
  return v;
}

class ZeroMaps : public ::testing::TestWithParam<int> {};

// B-splines above degree 11 lose the 1e-4 bound in single precision
// whatever the caller does (the float prefilter's error grows about 2.3 times
// per degree: 0.012 % of the range at degree 12, 12 % at 20, the same in the
// interior as at the border). For them the rectification must hand the
// kernel exactly the degree of the code: its output equals the kernel's own.
bool BSplineOltreLimite(int code) { return code >= 62 && code <= 70; }

// 64 x 64: the widest B-spline (degree 20) then needs one mirror fold only.
TEST_P(ZeroMaps, EveryKernelReturnsTheSource) {
  const int code = GetParam();
  Piccolo S(0, 64, 64);
  datiproc &dp = S.dp;
  for (int k = 0; k < 2; k++) {
    Riempi(dp.ImgAori[k], dp.ImgH, dp.ImgW, 11 + k);
    Riempi(dp.ImgBori[k], dp.ImgH, dp.ImgW, 21 + k);
    for (int i = 0; i < dp.ImgHRad; i++)
      for (int j = 0; j < dp.ImgWRad; j++) dp.dX[k][i][j] = dp.dY[k][i][j] = 0.0f;
  }
  ASSERT_EQ(RadImg(&dp, code, 0, 1), 0);
  if (BSplineOltreLimite(code)) {
    Tom_Real **c = static_cast<Tom_Real **>(AmallocCore(0, 4, nullptr, 2, 64, 64));
    Tom_Real **o = static_cast<Tom_Real **>(AmallocCore(0, 4, nullptr, 2, 64, 64));
    ASSERT_EQ(InitDist_BSpline(64, 64, c, dp.ImgAori[1], code - 50), 0);
    Dist_BSpline(64, 64, o, c, 64, 64, 1.0f, dp.dX[1], dp.dY[1], nullptr, nullptr, nullptr,
                 code - 50);
    for (int i = 0; i < 64; i++)
      for (int j = 0; j < 64; j++) ASSERT_EQ(dp.ImgAradd[1][i][j], o[i][j]) << i << "," << j;
    handmade_aligned_free(c);
    handmade_aligned_free(o);
    return;
  }
  for (int i = 0; i < dp.ImgH; i++)
    for (int j = 0; j < dp.ImgW; j++) {
      ASSERT_NEAR(dp.ImgAradd[1][i][j], dp.ImgAori[1][i][j], 0.1f) << i << "," << j;
      ASSERT_NEAR(dp.ImgBradd[1][i][j], dp.ImgBori[1][i][j], 0.1f) << i << "," << j;
    }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, ZeroMaps, ::testing::ValuesIn(CodiciConKernel()));

struct SelCase {
  int entry;
  int selector;
};
void PrintTo(const SelCase &c, std::ostream *os) {
  *os << kImageSchemeTable[c.entry].name << " selector " << c.selector;
}
class Selector : public ::testing::TestWithParam<SelCase> {};

// Only the exposure of the selector exists: the kernel reads and writes it
// alone, every family included.
TEST_P(Selector, TouchesOnlyTheChosenExposure) {
  const int sel = GetParam().selector;
  Piccolo S(sel);
  datiproc &dp = S.dp;
  Tom_Real **ori = sel > 0 ? dp.ImgAori[0] : dp.ImgBori[0];
  Tom_Real **rad = sel > 0 ? dp.ImgAradd[0] : dp.ImgBradd[0];
  ASSERT_NE(ori, nullptr);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(sel > 0 ? dp.ImgBori[k] : dp.ImgAori[k], nullptr);
    EXPECT_EQ(sel > 0 ? dp.ImgBradd[k] : dp.ImgAradd[k], nullptr);
    EXPECT_NE(dp.dX[k], nullptr);
  }
  Riempi(ori, dp.ImgH, dp.ImgW, 5);
  for (int i = 0; i < dp.ImgHRad; i++)
    for (int j = 0; j < dp.ImgWRad; j++) {
      dp.dX[0][i][j] = 0.3f;
      dp.dY[0][i][j] = -0.2f;
      rad[i][j] = std::numeric_limits<float>::quiet_NaN();
    }
  const ImageSchemeEntry &e = kImageSchemeTable[GetParam().entry];
  ASSERT_EQ(RadImg(&dp, e.codeFirst == e.codeLast ? e.codeFirst : e.codeFirst + 1, sel, 0), 0);
  for (int i = 0; i < dp.ImgHRad; i++)
    for (int j = 0; j < dp.ImgWRad; j++) ASSERT_TRUE(std::isfinite(rad[i][j])) << i << "," << j;
  EXPECT_EQ(sel > 0 ? dp.ImgBradd[0] : dp.ImgAradd[0], nullptr);
}

std::vector<SelCase> SelCases() {
  std::vector<SelCase> v;
  for (int e = 0; e < kImageSchemeCount; e++)
    if (kImageSchemeTable[e].function) v.push_back({e, 1}), v.push_back({e, -1});
  return v;
}
INSTANTIATE_TEST_SUITE_P(EveryFamily, Selector, ::testing::ValuesIn(SelCases()));

TEST(RadImg, KindsWithoutKernelAreErrorsAndLeaveTheTarget) {
  Piccolo S(0);
  datiproc &dp = S.dp;
  for (int i = 0; i < dp.ImgHRad; i++)
    for (int j = 0; j < dp.ImgWRad; j++) dp.ImgAradd[0][i][j] = dp.ImgBradd[0][i][j] = -7.0f;
  for (int kind : {0, 3, 4, 8, 11, 21, 51, 71, -5}) {
    EXPECT_EQ(RadImg(&dp, kind, 0, 0), -1) << kind;
    EXPECT_EQ(dp.ImgAradd[0][3][4], -7.0f) << kind;
    EXPECT_EQ(dp.ImgBradd[0][5][6], -7.0f) << kind;
  }
  EXPECT_EQ(RadImg(&dp, 5, 0, 2), -1);
  dp.FlagInt = 3;
  EXPECT_EQ(raddrizza(&dp, 0), -1);  // no images read either
}

TEST(RadImg, UnmappablePixelsTakeTheFill) {
  Lineare L({0, 1, 0, 0, 1, 9.0}, {0, 1, 0, 0, 1});
  datiproc &dp = L.dp;
  dp.ImgH = dp.ImgW = 16;
  dp.ImgHRad = dp.ImgWRad = 16;
  dp.RisxRadd = dp.RisyRadd = 1;
  ASSERT_EQ(allocImgsDatiProc(&dp, 1), 0);
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) dp.ImgAori[0][i][j] = 100.0f + i + j;
  ASSERT_EQ(calcolodXdY(&dp, 0), 0);
  for (int kind : {5, 10, 53}) {
    ASSERT_EQ(RadImg(&dp, kind, 1, 0), 0);
    // Pixel (4, 3) stands for (3.5, 4.5): the ramp there is 100 + 4.5 + 3.5.
    EXPECT_NEAR(dp.ImgAradd[0][4][3], 108.0f, 1e-2) << kind;
    EXPECT_EQ(dp.ImgAradd[0][4][10], 0.0f) << kind;           // x = 10.5 > 9: the model fails
  }
}

// Every allocation of the single-camera chain, the temporary coefficient
// image of the B-spline included, fails in turn: the step reports it and keeps
// nothing (the sanitizer build checks for leaks).
TEST(RaddrizzaSingolaCam, EveryAllocationFailureIsReportedAndReleased) {
  rig::Rig R;
  datiproc &dp = R.dp;
  dp.xinfZC = -10, dp.xsupZC = 10, dp.yinfZC = -8, dp.ysupZC = 8;
  ASSERT_EQ(ZonaCom(&dp), 0);
  dp.FlagInt = 53;
  dp.tipo = 1;
  for (int k = 0; k < 2; k++) {
    dp.ImgA[k] = static_cast<unsigned char **>(AmallocCore(1, 1, nullptr, 2, dp.ImgH, dp.ImgW));
    dp.ImgB[k] = static_cast<unsigned char **>(AmallocCore(1, 1, nullptr, 2, dp.ImgH, dp.ImgW));
    dp.ImgA[k][256][256] = 200;
  }
  int n = 1;
  for (; n < 40; n++) {
    StereoFailAllocAfter_ForTest(n);
    const int r = raddrizzaSingolaCam(&dp, 0, 1);
    StereoFailAllocAfter_ForTest(0);
    if (r == 0) break;
    EXPECT_EQ(r, -1) << n;
    for (int k = 0; k < 2; k++) {
      EXPECT_EQ(dp.ImgAori[k], nullptr) << n;
      EXPECT_EQ(dp.ImgBradd[k], nullptr) << n;
      EXPECT_EQ(dp.dY[k], nullptr) << n;
    }
  }
  EXPECT_EQ(n, 9);  // six buffers and two coefficient images before success
  ASSERT_NE(dp.ImgAradd[1], nullptr);
  EXPECT_EQ(dp.ImgAradd[0], nullptr);
  // The 8-bit path converted the bright pixel: it appears in the rectified image.
  float mx = 0;
  for (int i = 0; i < dp.ImgHRad; i++)
    for (int j = 0; j < dp.ImgWRad; j++) mx = std::max(mx, dp.ImgAradd[1][i][j]);
  EXPECT_GT(mx, 20.0f);
  DeallImgRad(&dp, -1, 0);
  DeallImgDatiproc(&dp);
}

TEST(AllocImgsDatiProc, FailureAndReallocation) {
  datiproc dp;
  std::memset(&dp, 0, sizeof dp);
  dp.ImgH = dp.ImgW = 8;
  dp.ImgHRad = dp.ImgWRad = 6;
  ASSERT_EQ(allocImgsDatiProc(&dp, 0), 0);
  ASSERT_EQ(allocImgsDatiProc(&dp, 0), 0);  // a second call replaces, never leaks
  StereoFailAllocAfter_ForTest(5);
  EXPECT_EQ(allocImgsDatiProc(&dp, -1), -1);
  StereoFailAllocAfter_ForTest(0);
  dealDatiProc(&dp);
  dp.ImgHRad = 0;  // no zone yet
  EXPECT_EQ(allocImgsDatiProc(&dp, 1), -1);
  dealDatiProc(&dp);
  EXPECT_EQ(DeallImgRad(nullptr, 0, 0), -1);
}

// ------------------------------------------------------------ b16 output

struct NomeCase {
  const char *name;
  int sfas, imgProc;
  std::vector<std::string> files;
};
void PrintTo(const NomeCase &c, std::ostream *os) { *os << c.name; }
class ScriviRad : public ::testing::TestWithParam<NomeCase> {};

TEST_P(ScriviRad, NamesAndPaddingWithTheMinimum) {
  TempDir td;
  ASSERT_TRUE(td.ok());
  std::filesystem::create_directory(td.file("out"));
  Piccolo S(0, 5, 13);  // 13 columns: three padding pixels per row
  datiproc &dp = S.dp;
  dp.FlagImgProc = GetParam().imgProc;
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 5; i++)
      for (int j = 0; j < 13; j++) {
        dp.ImgAradd[k][i][j] = 300.0f + 10 * i + j + k;
        dp.ImgBradd[k][i][j] = 500.0f + 10 * i + j + k;
      }
  SPIVinput s;
  std::memset(&s, 0, sizeof s);
  PutText(s.OutDir, (td.path() + "out/").c_str());
  PutText(s.OutRoot, "run");
  s.salvarad = 1;
  s.Sfas = GetParam().sfas;
  ASSERT_EQ(ScriviImgRad(&s, &dp, "0007"), 0);
  std::vector<std::string> got;
  for (const auto &e : std::filesystem::directory_iterator(td.file("out")))
    got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, GetParam().files);
  // cam1, first exposure written: read back through the b16 reader.
  const std::string f = td.file("out/" + GetParam().files.back());
  uint16_t **img = nullptr;
  long w = 0, h = 0;
  ASSERT_EQ(LeggiImguShortPreallocated(f.c_str(), &img, &w, &h), 0);
  EXPECT_EQ(w, 16);  // rows padded to a multiple of 8 pixels
  EXPECT_EQ(h, 5);
  const int base = GetParam().imgProc <= 0 ? 500 : 300;
  EXPECT_EQ(img[2][7], base + 27 + 1);
  for (int r : {0, 4})
    for (int c : {13, 14, 15}) EXPECT_EQ(img[r][c], base + 1) << r << "," << c;  // the minimum
  handmade_aligned_free(img);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriviRad,
    ::testing::Values(
        NomeCase{"Letters", 1, 0,
                 {"RADDrun_cam0_a0007.b16", "RADDrun_cam0_b0007.b16", "RADDrun_cam1_a0007.b16",
                  "RADDrun_cam1_b0007.b16"}},
        NomeCase{"NumberedExposures", -2, 0,
                 {"RADDrun_cam0__10007.b16", "RADDrun_cam0__20007.b16", "RADDrun_cam1__10007.b16",
                  "RADDrun_cam1__20007.b16"}},
        NomeCase{"OnlyA", 2, 1, {"RADDrun_cam0__10007.b16", "RADDrun_cam1__10007.b16"}},
        NomeCase{"OnlyB", 1, -1, {"RADDrun_cam0_b0007.b16", "RADDrun_cam1_b0007.b16"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(ScriviImgRad, OffOrOverlongNamesWriteNothing) {
  TempDir td;
  ASSERT_TRUE(td.ok());
  Piccolo S(0, 4, 4);
  SPIVinput s;
  std::memset(&s, 0, sizeof s);
  PutText(s.OutDir, td.path().c_str());
  s.salvarad = 0;
  EXPECT_EQ(ScriviImgRad(&s, &S.dp, "1"), 0);
  s.salvarad = 1;
  PutText(s.OutRoot, std::string(MAX_CHAR - 1 - td.path().size(), 'r').c_str());
  EXPECT_EQ(ScriviImgRad(&s, &S.dp, "1"), -11);
  EXPECT_TRUE(std::filesystem::is_empty(td.path()));
  float m;
  min1(&m, S.dp.ImgAori[0], 0, 0);
  EXPECT_EQ(m, std::numeric_limits<float>::infinity());
}

}  // namespace
