// Reprojection check and point lists: statistics against a known camera,
// residual and point files, posed and unposed points, the user's removals.
#include <gtest/gtest.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/Calibrazione.h"
#include "support/synth_calib_pipeline.h"
#include "support/synth_camera.h"
#include "support/test_files.h"

namespace {

std::vector<std::string> Lines(const std::string &path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

std::vector<double> Fields(const std::string &line) {
  std::vector<double> v;
  std::stringstream ss(line);
  for (std::string t; std::getline(ss, t, ',');) v.push_back(std::stod(t));
  return v;
}

// One camera numbered camNo at the positions zs, its constants the truth,
// 5 x 5 exact dots.
void TrueRecord(CalibHolder &h, int camNo, const std::vector<double> &zs, long tipoCal) {
  const SynthPinhole cam = DistortedCamera();
  const std::vector<double> row = cam.Row();
  ASSERT_EQ(0, SetUpRecord(h.get(), &camNo, 1, static_cast<int>(zs.size()), 14, tipoCal));
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, zs, {row}));
  memcpy(h->cost[0], row.data(), 28 * sizeof(double));
}

}  // namespace

TEST(Stat, StatisticsAndResidualFileOfOneMovedDot) {
  TempDir dir("stat");
  CalibHolder h;
  const int camNo = -3;  // file names use its absolute value
  ASSERT_EQ(0, SetUpRecord(h.get(), &camNo, 1, 2, 14, 0));
  h->xOrShift[1] = 1;
  h->yOrShift[1] = -2;
  const std::vector<double> row = DistortedCamera().Row();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 5}, {row}));
  memcpy(h->cost[0], row.data(), 28 * sizeof(double));
  h->flag[0][3] = 4;  // removed dots take no part
  h->flag[1][0] = 8;
  const int kMoved = 7;  // plane 1, slot 7: ci 1, ri 2
  h->X[1][kMoved] += 0.5;
  strcpy(h->percorsoOut, dir.path().c_str());
  strcpy(h->NomeFileOut, "run");
  ASSERT_EQ(0, Stat(h.get(), 1));
  EXPECT_EQ(48, h->Npti);
  EXPECT_NEAR(h->Errrms, std::sqrt(0.25 / 48), 1e-12);
  EXPECT_NEAR(h->ErrMax, 0.5, 1e-12);
  EXPECT_EQ(kMoved, h->jMax);
  EXPECT_EQ(1, h->kMax);
  EXPECT_EQ(-10.0, h->xMax);  // grid values: no shift
  EXPECT_EQ(0.0, h->yMax);
  EXPECT_EQ(5.0, h->zMax);
  EXPECT_EQ(h->X[1][kMoved], h->XMax);
  EXPECT_EQ(h->Y[1][kMoved], h->YMax);
  const std::vector<std::string> lines = Lines(dir.file("Residual_run_cam3.csv"));
  ASSERT_EQ(48u, lines.size());
  // Plane 1's slot 7 is its 7th written dot (slot 0 is outside the limits):
  // target point shifted by (1 * 10, -2 * 10); Xc - X = -0.5, Yc - Y = 0.
  char want[512];
  snprintf(want, sizeof want, "%.15g,%.15g,%.15g,%.15g,%.15g,%g,%g,%g", -20.0, 20.0, 5.0,
           h->X[1][kMoved], h->Y[1][kMoved], -0.5, 0.0, 0.5);
  EXPECT_EQ(want, lines[24 + 6]);
  const std::vector<double> first = Fields(lines[0]);
  ASSERT_EQ(8u, first.size());
  EXPECT_EQ(-20.0, first[0]);
  EXPECT_EQ(-20.0, first[1]);
  EXPECT_EQ(-5.0, first[2]);
  EXPECT_NEAR(first[7], 0.0, 1e-9);
}

TEST(Stat, PosedPointsUnderProcedureOneUnposedUnderZero) {
  TempDir dir("stat");
  CalibHolder h;
  TrueRecord(h, 1, {0}, 1);
  const double pose[6] = {5, -3, 10, 1, 2, 3};
  memcpy(h->costPlanes, pose, sizeof pose);
  // Measured points: the camera's view of the posed target.
  const double d = 3.141592653589793 / 180;
  const double a[3] = {pose[0] * d, pose[1] * d, pose[2] * d};
  double R[9];
  MatRot(R, a);
  std::vector<double> posed0(3);
  for (int k = 0; k < 25; ++k) {
    const double t[3] = {h->x[0][k], h->y[0][k], h->z[0]};
    double w[3];
    for (int i = 0; i < 3; ++i) w[i] = R[3 * i] * t[0] + R[3 * i + 1] * t[1] + R[3 * i + 2] * t[2] + pose[3 + i];
    if (k == 0) posed0.assign(w, w + 3);
    TsaiHeiMatRot(w[0], w[1], w[2], &h->X[0][k], &h->Y[0][k], h->cost[0]);
  }
  strcpy(h->percorsoOut, dir.path().c_str());
  strcpy(h->NomeFileOut, "p");
  ASSERT_EQ(0, Stat(h.get(), 1));
  EXPECT_LT(h->Errrms, 1e-9);
  std::vector<double> f = Fields(Lines(dir.file("Residual_p_cam1.csv"))[0]);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i], posed0[i], 1e-12);

  h->TipoCal = 2;  // poses only: posed too, and its own file name
  ASSERT_EQ(0, Stat(h.get(), 1));
  EXPECT_LT(h->Errrms, 1e-9);
  EXPECT_EQ(25u, Lines(dir.file("Plane_Residual_p_cam1.csv")).size());

  h->TipoCal = 0;  // the stored pose is not applied
  ASSERT_EQ(0, Stat(h.get(), 1));
  EXPECT_GT(h->Errrms, 1.0);
  f = Fields(Lines(dir.file("Residual_p_cam1.csv"))[0]);
  EXPECT_EQ(-20.0, f[0]);
  EXPECT_EQ(-20.0, f[1]);
  EXPECT_EQ(0.0, f[2]);
}

// Dots measured inside a processed part of the image (column 100, row 50:
// the stored coordinates are relative to it) are checked in full-frame
// coordinates: exact dots give 0 px, the residual file holds the camera's
// own projections, and the one moved dot is the worst.
TEST(Stat, DotsOfAProcessedPartAreCheckedInFullFrame) {
  TempDir dir("stat");
  CalibHolder h;
  const int camNo = 1;
  ASSERT_EQ(0, SetUpRecord(h.get(), &camNo, 1, 2, 14, 0));
  h->ColPart = 100;
  h->RigaPart = 50;
  const std::vector<double> row = DistortedCamera().Row();
  ASSERT_EQ(0, FillExactPlanes(h.get(), 5, 5, {-5, 5}, {row}));
  memcpy(h->cost[0], row.data(), 28 * sizeof(double));
  strcpy(h->percorsoOut, dir.path().c_str());
  strcpy(h->NomeFileOut, "part");
  ASSERT_EQ(0, Stat(h.get(), 1));
  EXPECT_EQ(50, h->Npti);
  EXPECT_LT(h->Errrms, 1e-9);
  EXPECT_LT(h->ErrMax, 1e-9);
  const std::vector<std::string> lines = Lines(dir.file("Residual_part_cam1.csv"));
  ASSERT_EQ(50u, lines.size());
  for (int p = 0, i = 0; p < 2; ++p)
    for (int k = 0; k < 25; ++k, ++i) {
      const std::vector<double> f = Fields(lines[i]);
      ASSERT_EQ(8u, f.size());
      double X, Y;  // the camera's view of the target point, full frame
      TsaiHeiMatRot(f[0], f[1], f[2], &X, &Y, h->cost[0]);
      EXPECT_NEAR(f[3], X, 1e-9) << i;
      EXPECT_NEAR(f[4], Y, 1e-9) << i;
      EXPECT_NEAR(f[3], h->X[p][k] + 100, 1e-9) << i;
      EXPECT_NEAR(f[4], h->Y[p][k] + 50, 1e-9) << i;
      EXPECT_NEAR(f[7], 0.0, 1e-9) << i;
    }
  h->Y[1][12] += 0.25;
  ASSERT_EQ(0, Stat(h.get(), 0));
  EXPECT_NEAR(h->ErrMax, 0.25, 1e-9);
  EXPECT_EQ(12, h->jMax);
  EXPECT_EQ(1, h->kMax);
}

TEST(Stat, NoDotsGiveZeroStatisticsAndAnUnopenableFileMinusTwo) {
  CalibHolder h;
  TrueRecord(h, 1, {-5, 5}, 0);
  h->X[0][4] += 3;
  strcpy(h->percorsoOut, "/nonexistent_dir_of_velix/");
  EXPECT_EQ(-2, Stat(h.get(), 1));
  EXPECT_EQ(50, h->Npti);  // the statistics are complete all the same
  EXPECT_NEAR(h->ErrMax, 3.0, 1e-9);
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < h->DimMat; ++k) h->flag[p][k] = 4;
  EXPECT_EQ(0, Stat(h.get(), 0));
  EXPECT_EQ(0, h->Npti);
  EXPECT_EQ(0.0, h->Errrms);
  EXPECT_EQ(0.0, h->ErrMax);
}

// Export of a detected target: detection runs again, the user's removals
// stay, camera and plane files hold the found dots only.
TEST(WritePoints, ReDetectsKeepsRemovalsAndNamesDoubleTargetPlanes) {
  TempDir dir("points");
  SynthCalibScene scene;
  CalibHolder h;
  ASSERT_EQ(0, SynthCalibDetect(scene, h.get(), 10));
  for (int p = 0; p < 3; ++p) snprintf(h->imgRoot[p], MAX_CHAR, "img%d", p);
  strcpy(h->percorsoOut, dir.path().c_str());
  strcpy(h->NomeFileOut, "run");
  // The user removed the dot of node (1, 1) on plane 1.
  const int k = (h->W[1] / 2 + 1) * h->H[1] + h->H[1] / 2 + 1;
  ASSERT_EQ(1, h->flag[1][k]);
  h->flag[1][k] = 4;
  ASSERT_EQ(0, writePoints(h.get()));
  EXPECT_EQ(4, h->flag[1][k]);
  const int nodes = (2 * scene.half + 1) * (2 * scene.half + 1);
  const std::vector<std::string> cam = Lines(dir.file("Punti_run1.csv"));
  ASSERT_EQ(static_cast<size_t>(1 + 3 * nodes - 1), cam.size());
  EXPECT_EQ("x,y,z,X,Y", cam[0]);
  const std::vector<std::string> pl1 = Lines(dir.file("img1.csv"));
  ASSERT_EQ(static_cast<size_t>(nodes), pl1.size());
  EXPECT_EQ("x,y,z,X,Y", pl1[0]);
  for (size_t i = 1; i < pl1.size(); ++i) {
    const std::vector<double> f = Fields(pl1[i]);
    ASSERT_EQ(5u, f.size());
    EXPECT_FALSE(f[0] == 10.0 && f[1] == 10.0) << "removed dot written again";
    EXPECT_EQ(0.0, f[2]);
    double X, Y;
    scene.Project(static_cast<int>(std::lround(f[0] / 10)), static_cast<int>(std::lround(f[1] / 10)),
                  1, &X, &Y);
    EXPECT_NEAR(f[3], X, 0.1);
    EXPECT_NEAR(f[4], Y, 0.1);
  }
  EXPECT_EQ(static_cast<size_t>(nodes + 1), Lines(dir.file("img0.csv")).size());

  h->TipoTarget = 1;  // two levels: the plane files carry their z
  ASSERT_EQ(0, writePoints(h.get()));
  EXPECT_EQ(static_cast<size_t>(nodes + 1), Lines(dir.file("img0_-5.csv")).size());
  EXPECT_EQ(static_cast<size_t>(nodes), Lines(dir.file("img1_0.csv")).size());
  EXPECT_EQ(static_cast<size_t>(nodes + 1), Lines(dir.file("img2_5.csv")).size());

  strcpy(h->percorsoOut, "/nonexistent_dir_of_velix/");
  EXPECT_EQ(-2, writePoints(h.get()));
  EXPECT_EQ(std::string("Error opening file /nonexistent_dir_of_velix/Punti_run1.csv (cannot be "
                        "written: ") +
                std::strerror(ENOENT) + ")",
            h->nomeFile);
}

// Names that would lose a plane list (no root, two planes or a plane and a
// camera on one file) are refused before any plane is detected again or any
// file written; the text names the planes and the way out.
TEST(WritePoints, RefusesNamesThatWouldOverwriteAListBeforeWritingAnything) {
  struct Case {
    const char *what;
    int ncam, tipoTarget;
    std::vector<std::string> roots;  // per plane, cameras one after the other
    const char *text;                // expected in nomeFile; nullptr: accepted
    std::vector<int> cams = {4, 5};
  };
  const Case cases[] = {
      {"no root set", 1, 0, {"", "", ""},
       "Planes 0, 1, 2 have no image root to name their point files: give every plane its own "
       "image root with setImgRoot(plane, name)\n"},
      {"one root missing", 1, 0, {"a", "", "c"}, "Plane 1 has no image root to name its point file"},
      {"the same root per position for both cameras", 2, 0, {"a", "b", "c", "a", "b", "c"},
       "Planes 0, 3 would write the same point file "},
      {"three planes on one name", 1, 0, {"a", "a", "a"}, "Planes 0, 1, 2 would write the same"},
      {"one file under two names", 1, 0, {"c", "a", "./a"},
       "Planes 1, 2 would write the same point file "},
      {"a plane on the camera's list", 1, 0, {"a", "b", "Punti_run4"},
       "Plane 2 would write its point file over the one of camera 0, "},
      {"two levels of a double target: the depths tell them apart", 1, 1, {"a", "a", "a"},
       nullptr},
      {"own roots for both cameras", 2, 0, {"a0", "b0", "c0", "a1", "b1", "c1"}, nullptr},
      {"cameras 4 and -4 on one list", 2, 0, {"a0", "b0", "c0", "a1", "b1", "c1"},
       "Cameras 0, 1 would write the same point file ", {4, -4}},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.what);
    TempDir dir("pointnames");
    CalibHolder h;
    ASSERT_EQ(0, SetUpRecord(h.get(), t.cams.data(), t.ncam, 3, 14, 0));
    h->TipoTarget = t.tipoTarget;
    for (int p = 0; p < h->Numpiani; ++p) {
      h->z[p] = 5.0 * (p % 3);
      snprintf(h->imgRoot[p], MAX_CHAR, "%s", t.roots[p].c_str());
    }
    strcpy(h->percorsoOut, dir.path().c_str());
    strcpy(h->NomeFileOut, "run");
    if (!t.text) {
      EXPECT_EQ(0, checkPointFiles(h.get()));
      continue;
    }
    EXPECT_EQ(-1, checkPointFiles(h.get()));
    EXPECT_NE(nullptr, strstr(h->nomeFile, t.text)) << h->nomeFile;
    const std::vector<int> before(h->flagPlane, h->flagPlane + h->Numpiani);
    h->nomeFile[0] = 0;
    EXPECT_EQ(-2, writePoints(h.get()));
    EXPECT_NE(nullptr, strstr(h->nomeFile, t.text)) << h->nomeFile;
    EXPECT_EQ(before, std::vector<int>(h->flagPlane, h->flagPlane + h->Numpiani));
    EXPECT_FALSE(FileExists(dir.file("Punti_run4.csv")));
    for (const std::string &r : t.roots) EXPECT_FALSE(FileExists(dir.file(r + ".csv"))) << r;
  }
}

// Line-of-sight file of a known camera: every pixel's two points lie on the
// extreme plane depths and map back onto that pixel.
TEST(LineOfSight, PointsOnTheExtremeDepthsMapBackToTheirPixel) {
  TempDir dir("los");
  CalibHolder h;
  TrueRecord(h, 2, {-5, 0, 5}, 0);
  h->ImgW = 7;
  h->ImgH = 5;
  h->ColPart = 480;
  h->RigaPart = 360;
  strcpy(h->percorsoOut, dir.path().c_str());
  strcpy(h->NomeFileOut, "los");
  static int messages = 0;
  messages = 0;
  auto cb = [](int code, char *text, void *, void *) -> int {
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, std::string(text).rfind("Writing output file for camera 0: ", 0)) << text;
    ++messages;
    return 0;
  };
  ASSERT_EQ(0, SalvaLineofsight(h.get(), cb, nullptr));
  EXPECT_EQ(5, messages);  // one per row while there are fewer than ten
  FILE *f = fopen(dir.file("los2.bin").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  int64_t dims[2];
  ASSERT_EQ(1u, fread(dims, sizeof dims, 1, f));
  EXPECT_EQ(5, dims[0]);
  EXPECT_EQ(7, dims[1]);
  std::vector<float> v(6 * 35);
  ASSERT_EQ(v.size(), fread(v.data(), sizeof(float), v.size(), f));
  EXPECT_EQ(0u, fread(dims, 1, 1, f));  // nothing more
  fclose(f);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 7; ++c) {
      const float *p = &v[6 * (r * 7 + c)];
      EXPECT_EQ(-5.0f, p[2]);
      EXPECT_EQ(5.0f, p[5]);
      for (int e = 0; e < 2; ++e) {
        double X, Y;
        TsaiHeiMatRot(p[3 * e], p[3 * e + 1], p[3 * e + 2], &X, &Y, h->cost[0]);
        EXPECT_NEAR(X, 480 + c, 0.05) << r << " " << c;
        EXPECT_NEAR(Y, 360 + r, 0.05) << r << " " << c;
      }
    }
  // The silent twin writes the same file.
  ASSERT_EQ(0, SalvaLineofsight1(h.get()));
  strcpy(h->percorsoOut, "/nonexistent_dir_of_velix/");
  EXPECT_EQ(-2, SalvaLineofsight1(h.get()));
}
