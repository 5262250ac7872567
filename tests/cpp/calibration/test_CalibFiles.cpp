// The calibration configuration, constants and optimiser-settings files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "calibration/CalibFiles.h"
#include "calibration/calib_test_util.h"
#include "support/test_files.h"

namespace {

const std::string kData = std::string(VELIX_TEST_DATA) + "/calibration/";

struct FailOff {
  ~FailOff() { CalibFailAllocAfter_ForTest(0); }
};

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
std::string JoinLines(const std::vector<std::string> &lines) {
  std::string s;
  for (const auto &l : lines) s += l + "\n";
  return s;
}
// 1-based number of the first line that starts with prefix after skip
// earlier matches; 0 when absent.
int LineOf(const std::vector<std::string> &lines, const std::string &prefix, int skip = 0) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].compare(0, prefix.size(), prefix) == 0 && skip-- == 0) return (int)i + 1;
  return 0;
}

// ------------------------------------------------------------ model file

TEST(CalibCfg, GoldenModelFileReadsIntoTheRecordAndWritesBackByteForByte) {
  CalibHolder h;
  Calib &c = h.c;
  int isModel = -1;
  ASSERT_EQ(LeggiCfg(&c, (kData + "model_2cam_3pos.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 1);
  EXPECT_EQ(std::string(c.Tag, 8), "%ORVEN01");
  EXPECT_STREQ(c.percorso, "/data/calib/");
  EXPECT_STREQ(c.EstensioneIn, ".tif");
  ASSERT_EQ(c.NCam, 2);
  EXPECT_EQ(c.cam[0], 1);
  EXPECT_EQ(c.cam[1], -2);
  EXPECT_STREQ(c.percorsoOut, "/data/out/");
  EXPECT_STREQ(c.NomeFileOut, "run7");
  EXPECT_EQ(c.FlagCam, 0);
  EXPECT_EQ(c.pasX, 12.5);
  EXPECT_EQ(c.pasY, 0.1);
  EXPECT_EQ(c.FlagPos, -4);
  EXPECT_EQ(c.Threshold, 0.55);
  EXPECT_EQ(c.raggioInizialeRicerca, 17);
  EXPECT_EQ(c.TipoCal, 0x3001);
  EXPECT_EQ(c.FlagCal, 10);
  EXPECT_EQ(c.NumCostCalib, 19);
  EXPECT_EQ(c.NumCostCalib_All, 28);
  EXPECT_EQ(c.ImgW, 1280);
  EXPECT_EQ(c.ImgH, 1024);
  EXPECT_EQ(c.ColPart, 100);
  EXPECT_EQ(c.RigaPart, 50);
  EXPECT_EQ(c.TipoTarget, 1);
  EXPECT_EQ(c.dx, 5);
  EXPECT_EQ(c.dy, -2.5);
  EXPECT_EQ(c.dz, 1234.5678);
  ASSERT_EQ(c.Numpiani_PerCam, 3);
  ASSERT_EQ(c.Numpiani, 6);
  for (int cam = 0; cam < 2; ++cam) {
    EXPECT_EQ(c.cost[cam][0], 0.01);
    EXPECT_EQ(c.cost[cam][17], 1.0);
    EXPECT_EQ(c.cost[cam][18], 0.0065);
  }
  const double pose2[6] = {1.5, 2.5, -3.5, 4.5, 5.5, 1234.5678};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(c.costPlanes[12 + k], pose2[k]);
  EXPECT_EQ(c.costPlanes[5 + 6], -5.0);

  // Plane q = position + camera * 3; origins absolute (part offsets added).
  struct Expect {
    int q;
    double X, Y;
    int sx, sy;
    double ac, ar;
    int rect[4], sp[6];
  };
  const Expect e[] = {
      {0, 612.25, 434.5, 0, 0, 0.0123, 1.5832, {0, 0, 0, 0}, {25, 26, 0, 0, 0, 0}},
      {3, 700, 450.75, -1, 2, -0.02, 1.55, {10, 20, 64, 32}, {24, 25, 3, 4, 5, 6}},
      {4, 701.5, 449, 0, -3, -0.021, 1.549, {0, 0, 128, 128}, {24, 24, 0, 2, 0, 0}},
      {2, 610.125, 432.0625, 0, 0, 0.012, 1.583, {5, 6, 7, 8}, {26, 26, 0, 0, 0, 3}},
      {5, 702, 448, 2, 2, -0.0205, 1.5505, {0, 0, 0, 0}, {23, 24, 1, 1, 1, 1}},
  };
  for (const Expect &x : e) {
    SCOPED_TRACE(x.q);
    EXPECT_EQ(c.XOr[x.q], x.X);
    EXPECT_EQ(c.YOr[x.q], x.Y);
    EXPECT_EQ(c.xOrShift[x.q], x.sx);
    EXPECT_EQ(c.yOrShift[x.q], x.sy);
    EXPECT_EQ(c.angCol[x.q], x.ac);
    EXPECT_EQ(c.angRow[x.q], x.ar);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.PuTrovaCC[x.q][k], x.rect[k]);
    const int sp[6] = {c.dColPix[x.q], c.dRigPix[x.q], c.remPointsUp[x.q],
                       c.remPointsDo[x.q], c.remPointsLe[x.q], c.remPointsRi[x.q]};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sp[k], x.sp[k]);
    if (x.q < 3) {
      EXPECT_STREQ(c.imgRoot[x.q], ("pos" + std::to_string(x.q) + "_cam").c_str());
    }
    EXPECT_EQ(c.z[x.q], 0.0);  // poses, not z lines
  }
  // Grids sized from the spacings, then unified: D = hypot(1280, 1024) =
  // 1639.2; the smallest spacings 23 and 24 give 2 * 71 + 11 and 2 * 68 + 11.
  for (int q = 0; q < 6; ++q) {
    EXPECT_EQ(c.W[q], 153);
    EXPECT_EQ(c.H[q], 147);
  }
  EXPECT_EQ(c.DimMat, 153 * 147);
  ASSERT_NE(c.flag, nullptr);
  ASSERT_NE(c.maskCC, nullptr);

  // The façade keeps origins relative to the stored part before writing.
  for (int q = 0; q < 6; ++q) {
    c.XOr[q] -= c.ColPart;
    c.YOr[q] -= c.RigaPart;
  }
  TempDir dir("calcfg");
  ASSERT_EQ(SalvaFileCfg(&c, 0, dir.file("model.cfg").c_str()), 0);
  EXPECT_STREQ(c.nomeFile, dir.file("model_Mod.cfg").c_str());
  EXPECT_EQ(ReadWholeFile(dir.file("model_Mod.cfg")), ReadWholeFile(kData + "model_2cam_3pos.cfg"));
}

// Values that "%g" would round (z = 1234.5678 and 1/3, 1.333333 in the model
// vector) come back exactly; 0.55 stays "0.55".
TEST(CalibCfg, ModelFileRoundTripKeepsEveryRealExactly) {
  TempDir dir("calrt");
  const int cams[] = {7};
  CalibHolder a;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 2, 33, 0), 0);
  Calib &c = a.c;
  c.ImgW = 640;
  c.ImgH = 480;
  c.pasX = 1.0 / 3.0;
  c.pasY = 2.0 / 7.0;
  c.Threshold = 0.55;
  c.TipoTarget = 1;
  c.dx = 0.1 + 0.2;
  c.dy = 1e-300;
  c.dz = -4.9e-324;
  strcpy(c.imgRoot[0], "a");
  strcpy(c.imgRoot[1], "b");
  c.z[0] = 1234.5678;
  c.z[1] = -1.0 / 3.0;
  const double origin[2][2] = {{320.123456789012, 240.98765432101}, {1.0 / 7.0, 1e6 / 3.0}};
  for (int p = 0; p < 2; ++p) {
    c.XOr[p] = origin[p][0];
    c.YOr[p] = origin[p][1];
    c.angCol[p] = 0.1 * (p + 1);
    c.angRow[p] = 3.141592653589793 / 2 + 1e-15;
    c.dColPix[p] = 20;
    c.dRigPix[p] = 21;
  }
  double *k = c.cost[0];
  k[26] = 1.333333;
  k[27] = 0.00645;
  k[21] = 100.0 / 3.0;
  k[22] = 5.5;
  k[23] = 1.333333333333333;
  ASSERT_EQ(SalvaFileCfg(&c, 0, dir.file("rt.cfg").c_str()), 0);
  const std::string text = ReadWholeFile(dir.file("rt_Mod.cfg"));
  EXPECT_NE(text.find("0.55,       Threshold"), std::string::npos);
  EXPECT_NE(text.find("1234.5678,    z coordinate"), std::string::npos);

  CalibHolder b;
  ASSERT_EQ(LeggiCfg(b.get(), dir.file("rt_Mod.cfg").c_str(), nullptr), 0);
  EXPECT_EQ(b->pasX, c.pasX);
  EXPECT_EQ(b->pasY, c.pasY);
  EXPECT_EQ(b->Threshold, 0.55);
  EXPECT_EQ(b->dx, c.dx);
  EXPECT_EQ(b->dy, c.dy);
  EXPECT_EQ(b->dz, c.dz);
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(b->z[p], c.z[p]);
    EXPECT_EQ(b->XOr[p], c.XOr[p]);
    EXPECT_EQ(b->YOr[p], c.YOr[p]);
    EXPECT_EQ(b->angCol[p], c.angCol[p]);
    EXPECT_EQ(b->angRow[p], c.angRow[p]);
  }
  EXPECT_EQ(b->FlagCal, 33);
  for (int i : {21, 22, 23, 26, 27}) EXPECT_EQ(b->cost[0][i], k[i]) << i;
  // Five or more values without the four cylinder-frame ones: those are 0.
  for (int i = 17; i <= 20; ++i) EXPECT_EQ(b->cost[0][i], 0.0);
}

// A planes file of one plane stores the dot diameter: 25 -> 10 -> 25; its
// "Type 2" asks for the starting constants that salvacost wrote.
TEST(CalibCfg, PlanesFileRoundTripWithStartingConstants) {
  TempDir dir("calpl");
  const int cams[] = {2, -5};
  CalibHolder a;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 2, 1, 10, 0x3001), 0);
  Calib &c = a.c;
  c.raggioInizialeRicerca = 25;
  c.ImgW = c.ImgH = 256;
  strcpy(c.percorso, dir.path().c_str());
  strcpy(c.percorsoOut, dir.path().c_str());
  strcpy(c.NomeFileOut, "cam");
  strcpy(c.EstensioneIn, ".png");
  strcpy(c.imgRoot[0], "img_a");
  const double pose[6] = {1, 2, 3, 4, 5, 6};
  memcpy(c.costPlanes, pose, sizeof pose);
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 19; ++i) c.cost[cam][i] = 0.5 * i + cam;
  c.cost[0][17] = 1;
  c.cost[0][18] = 0.01;
  ASSERT_EQ(salvacost(&c), 0);
  ASSERT_EQ(SalvaFileCfg(&c, 1, dir.file("p.cfg").c_str()), 0);

  CalibHolder b;
  int isModel = -1;
  ASSERT_EQ(LeggiCfg(b.get(), dir.file("p_Piano.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 0);
  EXPECT_EQ(b->raggioInizialeRicerca, 25);
  EXPECT_EQ(b->TipoCal, 0x3002);
  EXPECT_EQ(b->TipoTarget, 0);
  EXPECT_EQ(b->Numpiani, 2);
  for (int q = 0; q < 2; ++q) {
    EXPECT_STREQ(b->imgRoot[q], "img_a");
    EXPECT_EQ(b->W[q], 1);
    EXPECT_EQ(b->H[q], 1);
  }
  for (int k = 0; k < 6; ++k) EXPECT_EQ(b->costPlanes[k], pose[k]);
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 19; ++i) EXPECT_EQ(b->cost[cam][i], c.cost[cam][i]) << cam << " " << i;
  EXPECT_STREQ(b->nomeFile, (dir.path() + "cam5.cal").c_str());
}

// ------------------------------------------------------------ older tags

// An old planes ("%SP00016") or model ("%SP00018") file: no extension and
// camera lines, no type vector; the target type codes the procedure.
// Tags "%SP00021" / "%SP00022" add the extension and camera lines (cams:
// a vector or a single number).
std::string OldFile(const std::string &tag, const std::string &dir, int targetType,
                    int positions, bool poses, bool model, const char *cams = nullptr,
                    int ncam = 1) {
  std::ostringstream s;
  s << tag << " old file\n"
    << dir << ", path\n";
  if (cams) s << ".tif, ext\n" << cams << ", cameras\n";
  s << dir << ", out\n"
    << "old, root\n"
    << "-1, flag cam\n"
    << "10, pasX\n10, pasY\n2, FlagPos\n0.7, threshold\n"
    << "8, diameter or radius\n"
    << "[10 1 0.0065], model\n"
    << "512, W\n512, H\n0, col\n0, row\n"
    << targetType << ", target type\n"
    << "1, dx\n2, dy\n3, dz\n"
    << positions << ", planes\n";
  for (int i = 0; i < positions; ++i) {
    s << "%Plane\nroot" << i << ", root\n";
    if (poses)
      s << "[0 0 0 0 0 " << i << "], pose\n";
    else
      s << 10 * i << ", z\n";
    if (model)
      for (int c = 0; c < ncam; ++c) s << "[100 100 0 0], o\n[0 1.5708], a\n[20 20], s\n";
  }
  return s.str();
}

struct OldCase {
  int targetType;
  long tipoCal;
};
void PrintTo(const OldCase &c, std::ostream *os) {
  *os << "target type " << c.targetType << " tipoCal hex " << std::hex << c.tipoCal << std::dec;
}
class OldTargetTypes : public ::testing::TestWithParam<OldCase> {};

TEST_P(OldTargetTypes, PlanesTagDecodesTheProcedure) {
  const OldCase oc = GetParam();
  TempDir dir("calold");
  // Procedures 2 and above read the starting constants of camera 1.
  {
    CalibHolder w;
    const int cams[] = {-1};
    ASSERT_EQ(SetUpRecord(w.get(), cams, 1, 1, 10, 0), 0);
    strcpy(w->percorsoOut, dir.path().c_str());
    strcpy(w->NomeFileOut, "old");
    ASSERT_EQ(salvacost(w.get()), 0);
  }
  const bool poses = (oc.tipoCal & 0xF) != 0;
  ASSERT_TRUE(WriteWholeFile(dir.file("old.cfg"), OldFile("%SP00016", dir.path(), oc.targetType, 1, poses, false)));
  CalibHolder h;
  int isModel = -1;
  ASSERT_EQ(LeggiCfg(h.get(), dir.file("old.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 0);
  EXPECT_EQ(h->TipoCal, oc.tipoCal);
  EXPECT_EQ(h->TipoTarget, oc.targetType < 0 ? 0 : oc.targetType);
  EXPECT_EQ(h->NCam, 1);
  EXPECT_EQ(h->cam[0], -1);
  EXPECT_STREQ(h->EstensioneIn, ".b16");
  EXPECT_EQ(h->FlagCam, -1);
  EXPECT_EQ(h->raggioInizialeRicerca, 20);  // max(10, (int)(8 * 2.5))
}

INSTANTIATE_TEST_SUITE_P(
    Table, OldTargetTypes,
    ::testing::Values(OldCase{-1, 0x3001}, OldCase{-2, 2}, OldCase{-3, 0x2003}, OldCase{-4, 3},
                      OldCase{-5, 0x3003}, OldCase{-6, 0x1003}, OldCase{-7, 0x6003},
                      OldCase{-8, 0x4003}, OldCase{-9, 0x2003}, OldCase{-10, 3},
                      OldCase{0, 0}, OldCase{2, 0}));

TEST(CalibCfg, OldTagsDiameterRadiusAndDoubledTarget) {
  TempDir dir("caldbl");
  // Planes family, double target: each written position becomes a pair, the
  // second at z + dz; a small diameter still searches 10 pixels.
  std::string text = OldFile("%SP00016", dir.path(), 1, 2, false, false);
  text.replace(text.find("8, diameter"), 1, "3");
  ASSERT_TRUE(WriteWholeFile(dir.file("d.cfg"), text));
  CalibHolder h;
  ASSERT_EQ(LeggiCfg(h.get(), dir.file("d.cfg").c_str(), nullptr), 0);
  EXPECT_EQ(h->raggioInizialeRicerca, 10);
  EXPECT_EQ(h->TipoTarget, 1);
  ASSERT_EQ(h->Numpiani_PerCam, 4);
  const double z[4] = {0, 3, 10, 13};
  const char *roots[4] = {"root0", "root0", "root1", "root1"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(h->z[i], z[i]) << i;
    EXPECT_STREQ(h->imgRoot[i], roots[i]) << i;
  }
  EXPECT_EQ(h->dz, 3);

  // Model family: the radius as written, origins and spacings per plane.
  ASSERT_TRUE(WriteWholeFile(dir.file("m.cfg"), OldFile("%SP00018", dir.path(), 1, 2, false, true)));
  CalibHolder m;
  int isModel = 0;
  ASSERT_EQ(LeggiCfg(m.get(), dir.file("m.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 1);
  EXPECT_EQ(m->raggioInizialeRicerca, 8);
  EXPECT_EQ(m->Numpiani_PerCam, 2);  // not doubled in the model family
  EXPECT_EQ(m->dx, 1);
  EXPECT_EQ(m->cam[0], -1);
  EXPECT_EQ(m->dColPix[1], 20);
  EXPECT_EQ(m->W[1], 2 * (int)(std::sqrt(2.0) * 512 / 20) + 11);
}

// The newer old tags carry the extension and the cameras (a vector, or one
// number on the same line) but still code the procedure in the target type.
TEST(CalibCfg, OldTagsWithCameraLines) {
  TempDir dir("calold2");
  ASSERT_TRUE(WriteWholeFile(dir.file("m.cfg"),
                             OldFile("%SP00022", dir.path(), -1, 2, true, true, "[3 4]", 2)));
  CalibHolder m;
  int isModel = 0;
  ASSERT_EQ(LeggiCfg(m.get(), dir.file("m.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 1);
  EXPECT_STREQ(m->EstensioneIn, ".tif");
  ASSERT_EQ(m->NCam, 2);
  EXPECT_EQ(m->cam[1], 4);
  EXPECT_EQ(m->FlagCam, -1);  // as the file says
  EXPECT_EQ(m->TipoCal, 0x3001);
  EXPECT_EQ(m->Numpiani, 4);
  EXPECT_EQ(m->costPlanes[6 + 5], 1.0);  // pose of position 1
  EXPECT_EQ(m->XOr[3], 100.0);

  ASSERT_TRUE(WriteWholeFile(dir.file("p.cfg"),
                             OldFile("%SP00021", dir.path(), 0, 1, false, false, "7")));
  CalibHolder p;
  ASSERT_EQ(LeggiCfg(p.get(), dir.file("p.cfg").c_str(), &isModel), 0);
  EXPECT_EQ(isModel, 0);
  ASSERT_EQ(p->NCam, 1);
  EXPECT_EQ(p->cam[0], 7);
  EXPECT_EQ(p->TipoCal, 0);
  EXPECT_EQ(p->raggioInizialeRicerca, 20);
}

// ------------------------------------------------------------ reader errors

// Cases built from the golden model file by replacing one line (found by its
// prefix, skipping earlier matches). Expected: a fixed code, or minus the line
// of codeAt (the replaced line when codeAt is null).
constexpr int kLine = 123456;
struct ErrCase {
  const char *name;
  const char *prefix;
  int skip;
  const char *replacement;
  int code;
  const char *codeAt;
};
void PrintTo(const ErrCase &c, std::ostream *os) { *os << c.name; }
class CfgErrors : public ::testing::TestWithParam<ErrCase> {};

TEST_P(CfgErrors, CodeNamesTheLine) {
  const ErrCase e = GetParam();
  TempDir dir("calerr");
  std::vector<std::string> lines = SplitLines(ReadWholeFile(kData + "model_2cam_3pos.cfg"));
  const int at = LineOf(lines, e.prefix, e.skip);
  ASSERT_GT(at, 0) << e.prefix;
  const int codeLine = e.codeAt ? LineOf(lines, e.codeAt) : at;
  ASSERT_GT(codeLine, 0);
  lines[at - 1] = e.replacement;
  ASSERT_TRUE(WriteWholeFile(dir.file("e.cfg"), JoinLines(lines)));
  CalibHolder h;
  EXPECT_EQ(LeggiCfg(h.get(), dir.file("e.cfg").c_str(), nullptr), e.code == kLine ? -codeLine : e.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CfgErrors,
    ::testing::Values(
        ErrCase{"UnknownTag", "%ORVEN01", 0, "%ORVEN02 x", -2000, nullptr},
        ErrCase{"BadStep", "12.5,", 0, "abc,  step", kLine, nullptr},
        ErrCase{"MissingComma", "/data/out/,", 0, "/data/out/  no comma", kLine, nullptr},
        ErrCase{"EightCharExtension", ".tif,", 0, ".abcdefg, ext", kLine, nullptr},
        ErrCase{"SevenCharExtensionIsFine", ".tif,", 0, ".abcdef, ext", 0, nullptr},
        ErrCase{"NoCamera", "[1 -2 ]", 0, "[], cams", kLine, nullptr},
        ErrCase{"ZeroPlanes", "3,    Number", 0, "0, planes", kLine, nullptr},
        ErrCase{"NegativePlanes", "3,    Number", 0, "-2, planes", kLine, nullptr},
        // Two cameras: 32768 positions are 65536 planes, one more is refused
        // before a root name is allocated (the file then ends early).
        ErrCase{"PlanesBeyondCap", "3,    Number", 0, "32769, planes", kLine, nullptr},
        ErrCase{"SpacingBelowTwo", "[24 25 3 4 5 6]", 0, "[1 25 3 4 5 6], s", kLine, nullptr},
        ErrCase{"NegativeSpacing", "[25 26 0", 0, "[25 -26 0 0 0 0], s", kLine, nullptr},
        ErrCase{"GridBeyondSlotCap", "1280,", 0, "100000000, W", kLine, "[25 26 0 0 0 0]"},
        ErrCase{"ShortTypeVector", "[1 1 1 0 0 0 ]", 0, "[1 1 1 0 0], t", kLine, nullptr},
        ErrCase{"ProcedureOutOfRange", "[1 1 1 0 0 0 ]", 0, "[16 1 1 0 0 0], t", kLine, nullptr},
        ErrCase{"FivePoseValues", "[0.00000000000000e+00", 0, "[0 0 0 0 0], pose", kLine, nullptr},
        ErrCase{"ShortOrigin", "[601.5", 0, "[601.5], o", kLine, nullptr},
        ErrCase{"BadElement", "[-0.02 1.55", 0, "[-0.02 x 10 20 64 32], a", kLine, nullptr},
        ErrCase{"EmptyModelVector", "[10 1 0.0065", 0, "[], model", kLine, nullptr},
        ErrCase{"ShortPolynomial", "[10 1 0.0065", 0, "[1 2 2], model", kLine, nullptr},
        ErrCase{"DegreeOutOfRange", "[10 1 0.0065", 0, "[1 2 2 99], model", kLine, nullptr},
        ErrCase{"ModelVectorTooShort", "[10 1 0.0065", 0, "[10 1], model", -2994, nullptr},
        ErrCase{"NoMappingFunction", "[10 1 0.0065", 0, "[7 1 0.0065], model", 2, nullptr},
        ErrCase{"BlankRootLine", "%Plane 3", 0, "", kLine, nullptr}),
    [](const ::testing::TestParamInfo<ErrCase> &i) { return std::string(i.param.name); });

TEST(CalibCfg, OpenTagAndAllocationFailures) {
  FailOff off;
  TempDir dir("calerr2");
  CalibHolder h;
  EXPECT_EQ(LeggiCfg(h.get(), dir.file("missing.cfg").c_str(), nullptr), -1000);
  ASSERT_TRUE(WriteWholeFile(dir.file("empty.cfg"), ""));
  EXPECT_EQ(LeggiCfg(h.get(), dir.file("empty.cfg").c_str(), nullptr), -2000);
  // A file cut before its last line fails as if the missing line were read.
  std::vector<std::string> lines = SplitLines(ReadWholeFile(kData + "model_2cam_3pos.cfg"));
  const int n = (int)lines.size();
  lines.pop_back();
  ASSERT_TRUE(WriteWholeFile(dir.file("cut.cfg"), JoinLines(lines)));
  EXPECT_EQ(LeggiCfg(h.get(), dir.file("cut.cfg").c_str(), nullptr), -n);
  // Any allocation of the read failing gives 1 and leaves nothing leaking.
  const std::string golden = kData + "model_2cam_3pos.cfg";
  int ones = 0;
  for (int n = 1; n <= 80; ++n) {
    CalibHolder r;
    CalibFailAllocAfter_ForTest(n);
    const int code = LeggiCfg(r.get(), golden.c_str(), nullptr);
    CalibFailAllocAfter_ForTest(0);
    if (code == 0) break;
    EXPECT_EQ(code, 1) << n;
    ++ones;
  }
  EXPECT_GT(ones, 30);
}

// A B-spline model keeps the short row of its own count: the pixel and wall
// values of the model vector, which the cylinder models keep in constants
// 17..27, are not written past it (procedures 1 and 3).
TEST(CalibCfg, SplineModelVectorWritesNothingPastTheRow) {
  TempDir dir("calspline");
  std::string text = ReadWholeFile(kData + "model_2cam_3pos.cfg");
  auto swap = [&](const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  swap("[10 1 0.0065  ]", "[100 1 0.0065 2 3 4 ]");
  swap("/data/calib/,", dir.path() + ",");
  ASSERT_TRUE(WriteWholeFile(dir.file("s1.cfg"), text));
  CalibHolder a;
  ASSERT_EQ(LeggiCfg(a.get(), dir.file("s1.cfg").c_str(), nullptr), 0);
  ASSERT_EQ(a->FlagCal, 100);
  ASSERT_LT(2 * a->NumCostCalib_All, 27);
  EXPECT_EQ(a->cost[1][0], 0.01);

  // Procedure 3 reads the starting constants, then the model vector again.
  swap("[1 1 1 0 0 0 ]", "[3 1 1 0 0 0 ]");
  ASSERT_TRUE(WriteWholeFile(dir.file("s3.cfg"), text));
  for (int cam : {1, 2}) {
    std::string cal = "%SP00015\n100, Calibration type\n" + std::to_string(a->NumCostCalib) +
                      ", # of parameters\n";
    for (int i = 0; i < a->NumCostCalib; ++i) cal += "0.5, Parameter\n";
    ASSERT_TRUE(WriteWholeFile(dir.file("run7" + std::to_string(cam) + ".cal"), cal));
  }
  // The configuration gives a B-spline camera no constants of its own, and a
  // table of none cannot hold the model's headers: the starting constants are
  // refused before anything maps with them or writes into the short row.
  CalibHolder b;
  EXPECT_EQ(LeggiCfg(b.get(), dir.file("s3.cfg").c_str(), nullptr), -2997);
}

// ------------------------------------------------------------ .cal files

// A pinhole camera calibrated with its plane poses (procedure 1).
void FillPinholeProc1(Calib &c) {
  const double k[19] = {1,    0,     0.1,  -0.2,  3.0,   10.5,   -20.25, 700,  35.5, 640.123,
                        512.987, 1e-4, -2e-5, 0.01, -0.002, 3e-6, -4e-7, 1,    0.0065};
  memcpy(c.cost[0], k, sizeof k);
  const double poses[12] = {0.5, -1.25, 90, 10, -20, 0, 0, 0, 0, 0, 0, -5};
  memcpy(c.costPlanes, poses, sizeof poses);
  c.Npti = 240;
  c.Errrms = 0.0123456;
  c.ErrMax = 0.098765;
  c.xMax = 10;
  c.yMax = -20;
  c.zMax = 5;
  c.XMax = 512.5;
  c.YMax = 384.25;
}

TEST(CalFile, PinholeProcedureOneMatchesTheGoldenAndReadsBack) {
  TempDir dir("calcal");
  const int cams[] = {-3};
  CalibHolder a;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 2, 10, 1), 0);
  strcpy(a->percorsoOut, dir.path().c_str());
  strcpy(a->NomeFileOut, "pinhole_proc1_cam");
  FillPinholeProc1(a.c);
  ASSERT_EQ(salvacost(a.get()), 0);
  EXPECT_STREQ(a->nomeFile, dir.file("pinhole_proc1_cam3.cal").c_str());
  EXPECT_EQ(ReadWholeFile(dir.file("pinhole_proc1_cam3.cal")),
            ReadWholeFile(kData + "pinhole_proc1_cam3.cal"));

  // Read back as the starting constants of a procedure-2 model file that
  // names it, with awkward values so that every digit written matters.
  const double awkward[19] = {-1, 1e-300, 3.141592653589793, -2.718281828459045, 1.0 / 3,
                              123456.789012345678, -9.87654321e-5, 7.0e12, 1.0 / 7, 2.0 / 3,
                              -0.1, 5e-310, 0, -1e300, 6.02214076e23, 1.602176634e-19,
                              0.3, 1.0000000000000002, 0.0065};
  memcpy(a->cost[0], awkward, sizeof awkward);
  a->TipoCal = 2;
  strcpy(a->percorso, dir.path().c_str());
  ASSERT_EQ(salvacost(a.get()), 0);
  ASSERT_EQ(SalvaFileCfg(a.get(), 0, dir.file("proc2.cfg").c_str()), 0);
  CalibHolder b;
  ASSERT_EQ(LeggiCfg(b.get(), dir.file("proc2_Mod.cfg").c_str(), nullptr), 0);
  for (int i = 0; i < 19; ++i) {
    const double w = awkward[i], r = b->cost[0][i];
    EXPECT_TRUE(std::fabs(r - w) <= 1e-13 * std::fabs(w) || std::fabs(r - w) <= 1e-300)
        << i << ": " << r << " vs " << w;
  }
}

// Errors of the starting constants: the file of camera 3 is edited line by
// line (tag = line 1 is not counted in the -3000 - k codes).
struct CalErr {
  const char *name;
  int line;  // 1-based line of the golden .cal replaced; 0: file removed
  const char *replacement;  // null: the file ends before that line
  int code;
};
void PrintTo(const CalErr &c, std::ostream *os) { *os << c.name; }
class CalFileErrors : public ::testing::TestWithParam<CalErr> {};

TEST_P(CalFileErrors, StartingConstants) {
  const CalErr e = GetParam();
  TempDir dir("calcalerr");
  std::vector<std::string> lines = SplitLines(ReadWholeFile(kData + "pinhole_proc1_cam3.cal"));
  if (e.line > 0) {
    if (e.replacement)
      lines[e.line - 1] = e.replacement;
    else
      lines.resize(e.line - 1);
    ASSERT_TRUE(WriteWholeFile(dir.file("c3.cal"), JoinLines(lines)));
  }
  const int cams[] = {3};
  CalibHolder a;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 1, 10, 2), 0);
  strcpy(a->percorso, dir.path().c_str());
  strcpy(a->NomeFileOut, "c");
  a->cost[0][17] = 1;
  a->cost[0][18] = 0.01;
  ASSERT_EQ(SalvaFileCfg(a.get(), 0, dir.file("x.cfg").c_str()), 0);
  CalibHolder b;
  EXPECT_EQ(LeggiCfg(b.get(), dir.file("x_Mod.cfg").c_str(), nullptr), e.code);
  if (e.code == -2999 || e.code <= -3000) {
    EXPECT_STREQ(b->nomeFile, dir.file("c3.cal").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalFileErrors,
    ::testing::Values(CalErr{"Missing", 0, "", -2999},
                      CalErr{"WrongTag", 1, "%SP00014 x", -2998},
                      CalErr{"OtherModel", 12, "14, Calibration type", -2997},
                      CalErr{"OtherCount", 13, "18, # of parameters", -2997},
                      CalErr{"BadType", 12, "x, Calibration type", -3011},
                      CalErr{"BadCount", 13, "x", -3012},
                      CalErr{"BadConstant", 20, "zz, Parameter 5", -3019},
                      CalErr{"ConstantsCut", 24, nullptr, -3023}),
    [](const ::testing::TestParamInfo<CalErr> &i) { return std::string(i.param.name); });

TEST(CalFile, PolynomialDegreesMustMatchTheModelVector) {
  TempDir dir("calpoly");
  const int cams[] = {1};
  CalibHolder a;
  // Degrees (2, 2, 1), 2 N + 4 constants.
  const int count = 2 * NumCoefPGenabc(2, 2, 1) + 4;
  a->NumCostCalib = count;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 1, 1, 2), 0);
  a->cost[0][1] = 2;
  a->cost[0][2] = 2;
  a->cost[0][3] = 1;
  strcpy(a->percorso, dir.path().c_str());
  strcpy(a->percorsoOut, dir.path().c_str());
  strcpy(a->NomeFileOut, "p");
  ASSERT_EQ(salvacost(a.get()), 0);
  ASSERT_EQ(SalvaFileCfg(a.get(), 0, dir.file("poly.cfg").c_str()), 0);
  CalibHolder b;
  ASSERT_EQ(LeggiCfg(b.get(), dir.file("poly_Mod.cfg").c_str(), nullptr), 0);
  EXPECT_EQ(b->NumCostCalib, count);

  // Same count, other degrees in the .cal: (1, 2, 2) has as many monomials.
  ASSERT_EQ(NumCoefPGenabc(1, 2, 2), NumCoefPGenabc(2, 2, 1));
  a->cost[0][1] = 1;
  a->cost[0][3] = 2;
  ASSERT_EQ(salvacost(a.get()), 0);
  EXPECT_EQ(LeggiCfg(b.get(), dir.file("poly_Mod.cfg").c_str(), nullptr), -2997);

  // Degrees no integer can hold are a mismatch too, not a conversion fault.
  for (double bad : {1e80, -1e80, std::nan("")}) {
    a->cost[0][1] = bad;
    a->cost[0][3] = 1;
    ASSERT_EQ(salvacost(a.get()), 0);
    EXPECT_EQ(LeggiCfg(b.get(), dir.file("poly_Mod.cfg").c_str(), nullptr), -2997) << bad;
  }
}

// Starting constants must also fit the layout of their own model: a B-spline
// table whose forward table or inverse blocks lie past its end, or a
// polynomial one whose degree is no whole number (the configuration, written
// with the same degrees, still sizes it), is refused like a type mismatch.
TEST(CalFile, StartingConstantsMustFitTheirModel) {
  const int n = 22;
  std::vector<double> spline(n, 0.0), offset, blocks;
  spline[1] = n - 12;  // forward table of empty blocks at the end
  spline[3] = 3;
  offset = blocks = spline;
  offset[1] = n;  // past the end
  blocks[2] = 4;  // four inverse blocks of 4 need 26 values
  std::vector<double> poly(2 * NumCoefPGenabc(2, 2, 1) + 4, 0.25), half;
  poly[1] = 2;
  poly[2] = 2;
  poly[3] = 1;
  half = poly;
  half[1] = 2.5;
  struct Case {
    const char *what;
    int flagCal;
    std::vector<double> c;
    int code;
  } cases[] = {
      {"spline that fits", 100, spline, 0},
      {"spline offset past its end", 100, offset, -2997},
      {"spline blocks past its end", 104, blocks, -2997},
      {"polynomial that fits", 1, poly, 0},
      {"polynomial half degree", 1, half, -2997},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir("calfit");
    const int cams[] = {2};
    CalibHolder a;
    a->NumCostCalib = (int)k.c.size();
    ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 1, k.flagCal, 2), 0);
    std::copy(k.c.begin(), k.c.end(), a->cost[0]);
    strcpy(a->percorso, dir.path().c_str());
    strcpy(a->percorsoOut, dir.path().c_str());
    strcpy(a->NomeFileOut, "s");
    ASSERT_EQ(salvacost(a.get()), 0);
    ASSERT_EQ(SalvaFileCfg(a.get(), 0, dir.file("s.cfg").c_str()), 0);
    CalibHolder b;
    b->NumCostCalib = (int)k.c.size();  // the spline models keep the caller's count
    EXPECT_EQ(LeggiCfg(b.get(), dir.file("s_Mod.cfg").c_str(), nullptr), k.code);
    if (k.code == 0) {
      for (size_t i = 1; i < k.c.size(); ++i) EXPECT_EQ(b->cost[0][i], k.c[i]) << i;
    } else {
      EXPECT_STREQ(b->nomeFile, dir.file("s2.cal").c_str());
    }
  }
}

TEST(CalFile, NamesThatDoNotFitAreOpenFailures) {
  const int cams[] = {1};
  CalibHolder a;
  ASSERT_EQ(SetUpRecord(a.get(), cams, 1, 1, 10, 2), 0);
  memset(a->percorsoOut, 'd', MAX_CHAR - 1);
  a->percorsoOut[MAX_CHAR - 1] = '\0';
  memset(a->NomeFileOut, 'n', MAX_CHAR - 1);
  a->NomeFileOut[MAX_CHAR - 1] = '\0';
  EXPECT_EQ(salvacost(a.get()), -2);
  std::string longName(MAX_CHAR + 10, 'x');
  EXPECT_EQ(SalvaFileCfg(a.get(), 0, longName.c_str()), -2);
  EXPECT_EQ(SalvaFileCfg(a.get(), 0, "/no/such/dir/x.cfg"), -2);
}

// ------------------------------------------------------------ optimiser settings

TEST(ParOptFile, DefaultsMatchTheGoldenAndValuesRoundTrip) {
  TempDir dir("calopt");
  TestChdir cd(dir.path());
  ASSERT_TRUE(cd.ok());
  struct ParOpt o;
  InitParOptOrvEn(&o);
  ASSERT_EQ(ScriviCfgParOptOrvEn(&o), 0);
  EXPECT_EQ(ReadWholeFile("OrvEn_Opt.cfg"), ReadWholeFile(kData + "OrvEn_Opt_defaults.cfg"));

  struct ParOpt w = {1.0 / 3, 17, 2.5e-19, 3, 0.55, 1e-11, 1.0 / 7, 9, 8, 0.85, 1e-300};
  ASSERT_EQ(ScriviCfgParOptOrvEn(&w), 0);
  struct ParOpt r;
  memset(&r, 0, sizeof r);
  ASSERT_EQ(LeggiCfgParOptOrvEn(&r), 0);
  EXPECT_EQ(r.DtOut, w.DtOut);
  EXPECT_EQ(r.NItPowell, w.NItPowell);
  EXPECT_EQ(r.TolMin, w.TolMin);
  EXPECT_EQ(r.NRepPraxis, w.NRepPraxis);
  EXPECT_EQ(r.DeltaErrPraxis, w.DeltaErrPraxis);
  EXPECT_EQ(r.TolMinPiani, w.TolMinPiani);
  EXPECT_EQ(r.DeltaErrPiani, w.DeltaErrPiani);
  EXPECT_EQ(r.NCicliEst, w.NCicliEst);
  EXPECT_EQ(r.NCicliInt, w.NCicliInt);
  EXPECT_EQ(r.TolAcc, w.TolAcc);
  EXPECT_EQ(r.DeltaErrAcc, w.DeltaErrAcc);
}

TEST(ParOptFile, ReaderErrors) {
  TempDir dir("caloptr");
  TestChdir cd(dir.path());
  ASSERT_TRUE(cd.ok());
  struct ParOpt o;
  InitParOptOrvEn(&o);
  EXPECT_EQ(LeggiCfgParOptOrvEn(&o), -1000);
  std::vector<std::string> lines = SplitLines(ReadWholeFile(kData + "OrvEn_Opt_defaults.cfg"));
  auto withLine = [&](int n, const char *text) {
    std::vector<std::string> l = lines;
    l[n - 1] = text;
    return JoinLines(l);
  };
  ASSERT_TRUE(WriteWholeFile("OrvEn_Opt.cfg", withLine(1, "%OrVEn02")));
  EXPECT_EQ(LeggiCfgParOptOrvEn(&o), -2000);
  ASSERT_TRUE(WriteWholeFile("OrvEn_Opt.cfg", withLine(11, "x, delta")));
  EXPECT_EQ(LeggiCfgParOptOrvEn(&o), -11);
  ASSERT_TRUE(WriteWholeFile("OrvEn_Opt.cfg", withLine(12, " nine, cycles")));
  EXPECT_EQ(LeggiCfgParOptOrvEn(&o), -12);
}

}  // namespace
