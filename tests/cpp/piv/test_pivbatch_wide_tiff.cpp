// The 2D batch job on particle pairs saved as 32-bit integer TIFF files,
// signed and unsigned, with and without values outside 0..65535: mapped by
// their own extremes they become the counts of their 16-bit twin again, and
// the job gives that twin's field exactly. (Mapped by the range of their type
// their particles all fell on one or two grey levels.) The same pair saved
// as floats in 0..1, as Python code saves images, gives the known
// displacement too (rounded to whole counts, it was two grey levels), and so
// do float frames with their float background taken off (pair mode -1): all
// are read on one scale. Frames of camera counts minus a mean background
// saved as floats (counts with fractions) give the known displacement on
// nearly every vector: the mean reads as counts, on its frames' scale.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/batch_run.h"
#include "support/process_cfg.h"
#include "support/synth_particles.h"
#include "support/test_files.h"

namespace {

constexpr int kH = 128, kW = 128;
constexpr double kDx = 2.75, kDy = -1.25;  // pixels; velocity = 10 x shift (dt 1000)

const std::string kProcCfg =
    ProcessCfgText("[64 32]", "[32 16]", 2, "53, image scheme (cubic B-spline)");

std::string JobText(const std::string &dir, int pairMode = 1) {
  std::ostringstream s;
  s << "%QV10002\n1, first\n1, last\n4, digits\nimg, root\n"
    << dir << ", in dir\n.tif, in ext\nfld, out root\n"
    << dir << "out/, out dir\n.plt, out ext\n"
    << "0, FlagParallel\n" << pairMode << ", ModoImg\n1, RisX\n1, RisY\n1000, dt\n"
    << kH << ", ImgH\n" << kW << ", ImgW\n0, row origin\n0, column origin\n"
    << dir << "proc.cfg, process cfg\n"
    << "0, FlagRotImg\n0, FlagRotVel\n0, FlagSpecchio\n0, FlagSegno\n0, FlagLog\n"
    << "0, StatFlag\n1, OutFlag\n1, WrtFlag\n";
  return s.str();
}

// One grey page of 16- or 32-bit samples (fmt: SAMPLEFORMAT_UINT, _INT or
// _IEEEFP), in strips of 8 rows.
bool WriteGrey(const std::string &path, const std::vector<double> &v, uint16_t bps,
               uint16_t fmt) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, fmt);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<unsigned char> row(size_t(kW) * bps / 8);
  bool ok = true;
  for (int i = 0; ok && i < kH; ++i) {
    for (int j = 0; j < kW; ++j) {
      const double x = v[size_t(i) * kW + j];
      if (fmt == SAMPLEFORMAT_IEEEFP) {
        const float s = static_cast<float>(x);
        std::memcpy(&row[size_t(j) * 4], &s, 4);
      } else if (bps == 16) {
        const uint16_t s = static_cast<uint16_t>(x);
        std::memcpy(&row[size_t(j) * 2], &s, 2);
      } else if (fmt == SAMPLEFORMAT_INT) {
        const int32_t s = static_cast<int32_t>(x);
        std::memcpy(&row[size_t(j) * 4], &s, 4);
      } else {
        const uint32_t s = static_cast<uint32_t>(x);
        std::memcpy(&row[size_t(j) * 4], &s, 4);
      }
    }
    ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(i), 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

// The pair as camera counts: particles of a few thousand counts on a black
// background, so that the 16-bit range is needed and the darkest pixel is 0.
void Counts(std::vector<int64_t> *a, std::vector<int64_t> *b) {
  SynthParams p;
  p.H = kH;
  p.W = kW;
  p.seed = 23;
  p.ppp = 0.06;
  p.peak = 3000;
  std::vector<float> fa, fb;
  SynthPairUniform(p, kDx, kDy, fa, fb);
  for (float x : fa) a->push_back(std::lround(x));
  for (float x : fb) b->push_back(std::lround(x));
}

struct Field {
  std::vector<std::string> names;
  std::vector<double> values;
  int I = 0, J = 0;
};

// The job's field of the pair with counts shifted by `shift` and multiplied
// by `scale`, saved with bps and fmt, in a folder of its own.
Field JobField(const std::vector<int64_t> &a, const std::vector<int64_t> &b, uint16_t bps,
               uint16_t fmt, int64_t shift, double scale = 1) {
  TempDir dir("pivwide");
  const std::string d = dir.path();
  mkdir((d + "out/").c_str(), 0755);
  std::vector<double> sa, sb;
  for (int64_t x : a) sa.push_back(double(x + shift) * scale);
  for (int64_t x : b) sb.push_back(double(x + shift) * scale);
  EXPECT_TRUE(WriteGrey(d + "img0001a.tif", sa, bps, fmt));
  EXPECT_TRUE(WriteGrey(d + "img0001b.tif", sb, bps, fmt));
  WriteWholeFile(d + "proc.cfg", kProcCfg);
  WriteWholeFile(d + "job.cfg", JobText(d));
  WriteWholeFile(d + "main.cfg", "%SP00001\n1, jobs\n" + d + "job.cfg, piv\n");
  const BatchRun run = RunBatch(d + "main.cfg", d);
  EXPECT_EQ(run.result, 0) << run.genLog;
  Field f;
  TecplotField t(d + "out/fld0001.plt");
  EXPECT_EQ(t.rc, 0) << run.genLog;
  if (t.rc != 0) return f;
  f.I = t.I;
  f.J = t.J;
  for (int k = 0; k < t.n; ++k) {
    f.names.push_back(t.names[k + 1]);
    for (int i = 1; i <= t.J; ++i)
      for (int j = 1; j <= t.I; ++j) f.values.push_back(t.m[k][i][j]);
  }
  return f;
}

// A field of the job is the known displacement inside the border.
void ExpectKnownDisplacement(const Field &f, const char *what) {
  ASSERT_EQ(f.I, (kW - 32) / 16 + 1) << what;
  ASSERT_EQ(f.J, (kH - 32) / 16 + 1) << what;
  ASSERT_GE(f.names.size(), 4u) << what;
  const size_t nodes = size_t(f.I) * f.J;
  for (int i = 1; i < f.J - 1; ++i)
    for (int j = 1; j < f.I - 1; ++j) {
      const size_t at = size_t(i) * f.I + j;
      EXPECT_NEAR(f.values[2 * nodes + at], 10 * kDx, 0.2) << what << " " << i << "," << j;
      EXPECT_NEAR(f.values[3 * nodes + at], 10 * kDy, 0.2) << what << " " << i << "," << j;
    }
}

TEST(PivBatchWideTiff, ThirtyTwoBitPairsGiveTheFieldOfTheirSixteenBitTwin) {
  std::vector<int64_t> a, b;
  Counts(&a, &b);
  ASSERT_EQ(*std::min_element(a.begin(), a.end()), 0);
  ASSERT_EQ(*std::min_element(b.begin(), b.end()), 0);
  ASSERT_GT(*std::max_element(a.begin(), a.end()), 1000);
  ASSERT_LE(*std::max_element(a.begin(), a.end()), 65535);

  const Field twin = JobField(a, b, 16, SAMPLEFORMAT_UINT, 0);
  ExpectKnownDisplacement(twin, "16-bit twin");

  const struct {
    const char *name;
    uint16_t fmt;
    int64_t shift;
  } cases[] = {
      {"int32", SAMPLEFORMAT_INT, 0},
      {"int32 with negative values", SAMPLEFORMAT_INT, -30000},
      {"uint32", SAMPLEFORMAT_UINT, 0},
      {"uint32 above 65535", SAMPLEFORMAT_UINT, 100000},
  };
  for (const auto &c : cases) {
    const Field f = JobField(a, b, 32, c.fmt, c.shift);
    EXPECT_EQ(f.names, twin.names) << c.name;
    ASSERT_EQ(f.values.size(), twin.values.size()) << c.name;
    size_t differ = 0;
    for (size_t k = 0; k < f.values.size(); ++k)
      if (std::memcmp(&f.values[k], &twin.values[k], sizeof(double)) != 0) ++differ;
    EXPECT_EQ(differ, 0u) << c.name;
  }
}

// Floats in 0..1 (each image divided by the brighter one's largest count,
// so that the two are not the same picture stretched alike) are read over
// the whole 16-bit range and measured like counts; a frame paired with
// itself measures no motion.
TEST(PivBatchWideTiff, FloatPairsInZeroToOneGiveTheKnownDisplacement) {
  std::vector<int64_t> a, b;
  Counts(&a, &b);
  const int64_t top = std::max(*std::max_element(a.begin(), a.end()),
                               *std::max_element(b.begin(), b.end()));
  ExpectKnownDisplacement(JobField(a, b, 32, SAMPLEFORMAT_IEEEFP, 0, 1.0 / double(top)),
                          "floats in 0..1");
  ExpectKnownDisplacement(JobField(a, b, 32, SAMPLEFORMAT_IEEEFP, 1000, 0.5 / double(top)),
                          "floats in 0.1..0.4 or so");
  // A frame paired with itself: no motion anywhere.
  const Field still = JobField(a, a, 32, SAMPLEFORMAT_IEEEFP, 0, 1.0 / double(top));
  ASSERT_GE(still.names.size(), 4u);
  const size_t nodes = size_t(still.I) * still.J;
  ASSERT_GT(nodes, 0u);
  for (size_t at = 0; at < nodes; ++at) {
    EXPECT_EQ(still.values[2 * nodes + at], 0.0) << at;
    EXPECT_EQ(still.values[3 * nodes + at], 0.0) << at;
  }
}

// Float frames and their background reference (pair mode -1: each frame
// minus imga / imgb), as a Python pipeline saves them: the frames a ramp
// 0.1..0.3 across the picture with particles up to 0.97 on it, the reference
// the ramp alone. Frames and reference read on one scale, whatever each one's
// extremes, so that taking the ramp off leaves the particles and every
// vector, the border's included, is valid and measures the known shift.
// (Stretched by its own extremes, each image had a scale of its own: 0.3
// read 65535 in the reference and about a quarter of that in a frame, and
// the right-hand windows, taken off more than their frames held, went black.)
TEST(PivBatchWideTiff, FloatFramesMinusTheirFloatBackgroundGiveTheKnownDisplacement) {
  std::vector<int64_t> a, b;
  Counts(&a, &b);
  const int64_t top = std::max(*std::max_element(a.begin(), a.end()),
                               *std::max_element(b.begin(), b.end()));
  std::vector<double> ramp(size_t(kW) * kH), fa(ramp.size()), fb(ramp.size());
  for (int i = 0; i < kH; ++i)
    for (int j = 0; j < kW; ++j) {
      const size_t k = size_t(i) * kW + j;
      ramp[k] = 0.1 + 0.2 * j / (kW - 1);
      fa[k] = ramp[k] + 0.67 * double(a[k]) / double(top);
      fb[k] = ramp[k] + 0.67 * double(b[k]) / double(top);
    }
  TempDir dir("pivbackground");
  const std::string d = dir.path();
  mkdir((d + "out/").c_str(), 0755);
  ASSERT_TRUE(WriteGrey(d + "img0001a.tif", fa, 32, SAMPLEFORMAT_IEEEFP));
  ASSERT_TRUE(WriteGrey(d + "img0001b.tif", fb, 32, SAMPLEFORMAT_IEEEFP));
  ASSERT_TRUE(WriteGrey(d + "imga.tif", ramp, 32, SAMPLEFORMAT_IEEEFP));
  ASSERT_TRUE(WriteGrey(d + "imgb.tif", ramp, 32, SAMPLEFORMAT_IEEEFP));
  WriteWholeFile(d + "proc.cfg", kProcCfg);
  WriteWholeFile(d + "job.cfg", JobText(d, -1));
  WriteWholeFile(d + "main.cfg", "%SP00001\n1, jobs\n" + d + "job.cfg, piv\n");
  const BatchRun run = RunBatch(d + "main.cfg", d);
  ASSERT_EQ(run.result, 0) << run.genLog;
  TecplotField t(d + "out/fld0001.plt");
  ASSERT_EQ(t.rc, 0) << run.genLog;
  ASSERT_EQ(t.n, 6);
  ASSERT_STREQ(t.names[6], "Info");
  ASSERT_EQ(t.I, (kW - 32) / 16 + 1);
  ASSERT_EQ(t.J, (kH - 32) / 16 + 1);
  // Windows at the border lose particles across the edge: 0.035 px there,
  // 0.02 px inside.
  for (int i = 1; i <= t.J; ++i)
    for (int j = 1; j <= t.I; ++j) {
      const bool border = i == 1 || j == 1 || i == t.J || j == t.I;
      const double tol = border ? 0.35 : 0.2;
      EXPECT_EQ(t.m[5][i][j], 1.0f) << "vector " << i << "," << j << " not valid";
      EXPECT_NEAR(t.m[2][i][j], 10 * kDx, tol) << "vector " << i << "," << j;
      EXPECT_NEAR(t.m[3][i][j], 10 * kDy, tol) << "vector " << i << "," << j;
    }
}

// Frames of camera counts minus their background (pair mode -1), the
// background being the mean of the camera's frames without particles as
// Python makes it (np.mean(frames, axis=0), saved as float32): a ramp of
// 20..100 counts across the picture whose level flickers by a count from
// frame to frame, so that the mean runs 20.4..100.4. The pair's particles
// move (2.5, -1.5) px between its exposures. The mean holds fractions over
// a span below 256, and must read as the counts it holds, on its frames'
// scale, whether the frames are 16-bit TIFFs or float TIFFs of whole
// counts. (Stretched over 0..65535 by its own extremes it lay above every
// frame, so that each frame minus it was black and the job found no vector
// at all.)
TEST(PivBatchWideTiff, CountFramesMinusTheirMeanBackgroundGiveTheKnownDisplacement) {
  constexpr double dx = 2.5, dy = -1.5;
  std::vector<double> ramp(size_t(kW) * kH);
  for (int i = 0; i < kH; ++i)
    for (int j = 0; j < kW; ++j) ramp[size_t(i) * kW + j] = std::floor(20.5 + 80.0 * j / (kW - 1));
  SynthParams p;
  p.H = kH;
  p.W = kW;
  p.seed = 41;
  p.ppp = 0.06;
  p.peak = 120;
  std::vector<float> pa, pb;
  SynthPairUniform(p, dx, dy, pa, pb);
  std::vector<double> frameA(ramp.size()), frameB(ramp.size());
  for (size_t n = 0; n < ramp.size(); ++n) {
    frameA[n] = std::floor(ramp[n] + pa[n] + 0.5);
    frameB[n] = std::floor(ramp[n] + pb[n] + 0.5);
  }
  // The mean of five frames of the ramp alone, the second and the fourth a
  // count brighter, in float32.
  std::vector<double> mean(ramp.size());
  for (size_t n = 0; n < ramp.size(); ++n) {
    double sum = 0;
    for (int flicker : {0, 1, 0, 1, 0}) sum += ramp[n] + flicker;
    mean[n] = static_cast<float>(sum / 5);
  }
  const auto mm = std::minmax_element(mean.begin(), mean.end());
  ASSERT_EQ(*mm.first, static_cast<double>(20.4f));
  ASSERT_EQ(*mm.second, static_cast<double>(100.4f));

  const struct {
    const char *name;
    uint16_t bps, fmt;
  } forms[] = {{"16-bit frames", 16, SAMPLEFORMAT_UINT},
               {"float frames of counts", 32, SAMPLEFORMAT_IEEEFP}};
  for (const auto &form : forms) {
    TempDir dir("pivmeanbackground");
    const std::string d = dir.path();
    mkdir((d + "out/").c_str(), 0755);
    ASSERT_TRUE(WriteGrey(d + "img0001a.tif", frameA, form.bps, form.fmt)) << form.name;
    ASSERT_TRUE(WriteGrey(d + "img0001b.tif", frameB, form.bps, form.fmt)) << form.name;
    ASSERT_TRUE(WriteGrey(d + "imga.tif", mean, 32, SAMPLEFORMAT_IEEEFP));
    ASSERT_TRUE(WriteGrey(d + "imgb.tif", mean, 32, SAMPLEFORMAT_IEEEFP));
    WriteWholeFile(d + "proc.cfg", ProcessCfgText("[32 16]", "[16 8]", 2,
                                                  "53, image scheme (cubic B-spline)"));
    WriteWholeFile(d + "job.cfg", JobText(d, -1));
    WriteWholeFile(d + "main.cfg", "%SP00001\n1, jobs\n" + d + "job.cfg, piv\n");
    const BatchRun run = RunBatch(d + "main.cfg", d);
    EXPECT_EQ(run.result, 0) << form.name << "\n" << run.genLog;
    TecplotField t(d + "out/fld0001.plt");
    ASSERT_EQ(t.rc, 0) << form.name << "\n" << run.genLog;
    ASSERT_EQ(t.n, 6) << form.name;
    ASSERT_STREQ(t.names[6], "Info") << form.name;
    ASSERT_EQ(t.I, 15) << form.name;
    ASSERT_EQ(t.J, 15) << form.name;
    // Velocities are 10 times the shift in pixels (dt 1000).
    int good = 0, valid = 0;
    double su = 0, sv = 0;
    for (int i = 1; i <= t.J; ++i)
      for (int j = 1; j <= t.I; ++j) {
        if (t.m[5][i][j] != 1.0f) continue;
        ++valid;
        const double u = t.m[2][i][j] / 10, v = t.m[3][i][j] / 10;
        su += u;
        sv += v;
        good += std::fabs(u - dx) < 0.1 && std::fabs(v - dy) < 0.1;
      }
    EXPECT_GE(good, 214) << form.name << ": " << valid << " valid of 225";
    ASSERT_GT(valid, 0) << form.name;
    EXPECT_NEAR(su / valid, dx, 0.02) << form.name;
    EXPECT_NEAR(sv / valid, dy, 0.02) << form.name;
  }
}

}  // namespace
