// netpbm and PFM files, decoded by our own code (ReadPnm.cpp).
//
// Oracles: netpbm's own decoding of each fixture (tests/data/pnm, made by
// make_fixtures.sh there: every raw file written by netpbm has its plain
// twin written by netpbm, every hand-made one its "<name>.plain"), and the
// image library's load through the reference reader (QVReadFreeImgLibrary)
// wherever the library reads the file right: the grey levels must be its
// own, pixel for pixel. Wide rows and real values are made here, the truth
// being the samples and values written (netpbm's levels, the 16-bit mapping
// of real images); large images are read in a child with limited memory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/image_reads.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

using Bytes = std::string;

const std::string kDir = std::string(VELIX_TEST_DATA) + "/pnm/";

// What a reader gives for a file: its code, size and pixels (row 0 at the
// top), or its refusal.
struct Read {
  int rc = 0;
  long w = 0, h = 0;
  std::vector<unsigned> px;
  std::string why;
};

Read readFile(const std::string &path, bool library = false) {
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  Read r;
  r.rc = library ? QVReadFreeImgLibrary(path.c_str(), &r.w, &r.h, &o8, &o16)
                 : QVReadFreeImg(path.c_str(), &r.w, &r.h, &o8, &o16);
  if (r.rc > 0) {
    for (long i = 0; i < r.h; ++i)
      for (long j = 0; j < r.w; ++j) r.px.push_back(r.rc == 1 ? o8[i][j] : o16[i][j]);
  } else {
    const char *why = ImgRefusalDetail(path.c_str());
    r.why = why ? why : "";
  }
  handmade_aligned_free(o8);
  handmade_aligned_free(o16);
  return r;
}

// A plain netpbm file as netpbm writes it: the magic, the width, the height,
// the maxval (not for P1), then the samples as decimal numbers between
// blanks (P1: digits, with or without blanks).
struct Plain {
  int kind = 0;
  long w = 0, h = 0;
  unsigned maxval = 1;
  std::vector<unsigned> samples;
};

Plain parsePlain(const Bytes &text) {
  std::istringstream in(text);
  Plain p;
  std::string magic;
  in >> magic >> p.w >> p.h;
  p.kind = magic.size() == 2 ? magic[1] - '0' : 0;
  if (p.kind != 1) in >> p.maxval;
  if (p.kind == 1) {
    for (char ch; in >> ch;) p.samples.push_back(ch == '1');
  } else {
    for (unsigned v; in >> v;) p.samples.push_back(v);
  }
  return p;
}

// The grey levels of netpbm's samples: PBM 1 black and 0 white; a maxval
// up to 255 gives 8-bit levels v * 255 / maxval, above 16-bit ones 65535 v /
// maxval (truncated); colours their Rec. 709 luma, rounded to 8 bits,
// truncated to 16 (computed here in double: within one level of the
// library's arithmetic in float).
struct Expected {
  int rc;
  std::vector<double> px;
  double tolerance;
};

Expected fromNetpbm(const Plain &p) {
  Expected e{p.maxval > 255 ? 2 : 1, {}, 0};
  const bool colour = p.kind == 3;
  const size_t pixels = static_cast<size_t>(p.w * p.h);
  for (size_t i = 0; i < pixels; ++i) {
    if (p.kind == 1) {
      e.px.push_back(p.samples[i] ? 0 : 255);
      continue;
    }
    auto level = [&](unsigned v) {
      return p.maxval > 255 ? std::floor(65535.0 * v / p.maxval) : std::floor(255.0 * v / p.maxval);
    };
    if (!colour) {
      e.px.push_back(level(p.samples[i]));
      continue;
    }
    const double y = 0.2126 * level(p.samples[3 * i]) + 0.7152 * level(p.samples[3 * i + 1]) +
                     0.0722 * level(p.samples[3 * i + 2]);
    e.px.push_back(p.maxval > 255 ? std::floor(y) : std::floor(y + 0.5));
    e.tolerance = 1;
  }
  return e;
}

void expectNetpbm(const std::string &path, const Plain &oracle) {
  const Read r = readFile(path);
  const Expected e = fromNetpbm(oracle);
  ASSERT_EQ(r.rc, e.rc) << r.why;
  ASSERT_EQ(r.w, oracle.w);
  ASSERT_EQ(r.h, oracle.h);
  ASSERT_EQ(r.px.size(), e.px.size());
  long wrong = 0, first = -1;
  for (size_t i = 0; i < e.px.size(); ++i)
    if (std::fabs(r.px[i] - e.px[i]) > e.tolerance) {
      if (first < 0) first = static_cast<long>(i);
      ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "first at row " << first / oracle.w << ", column " << first % oracle.w;
}

// ------------------------------------------------------------ written by netpbm

// Each raw file and its plain twin read as netpbm reads them, and as the
// library reads them, pixel for pixel (the library reads a plain PBM only
// with blanks between its digits, which netpbm does not write: those, also
// the plain twin netpbm writes of a PGM of maxval 1, are compared with
// netpbm alone).
class NetpbmWritten : public ::testing::TestWithParam<const char *> {};

TEST_P(NetpbmWritten, ReadsAsNetpbmAndAsTheLibrary) {
  const std::string name = GetParam();
  const Plain oracle = parsePlain(ReadWholeFile(kDir + "plain-" + name));
  ASSERT_GT(oracle.samples.size(), 0u);
  for (const std::string &file : {kDir + name, kDir + "plain-" + name}) {
    SCOPED_TRACE(file);
    expectNetpbm(file, oracle);
    if (ReadWholeFile(file).compare(0, 2, "P1") == 0) continue;
    const Read own = readFile(file), library = readFile(file, true);
    EXPECT_EQ(own.rc, library.rc) << library.why;
    EXPECT_EQ(own.w, library.w);
    EXPECT_EQ(own.h, library.h);
    EXPECT_TRUE(own.px == library.px);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NetpbmWritten,
    ::testing::Values("pbm-1x40.pbm", "pbm-5x3.pbm", "pbm-37x23.pbm", "pgm-1x40.pgm", "pgm-5x3.pgm",
                      "pgm-37x23-maxval-1.pgm", "pgm-37x23-maxval-15.pgm",
                      "pgm-37x23-maxval-255.pgm", "pgm-37x23-maxval-4095.pgm",
                      "pgm-37x23-maxval-65535.pgm", "ppm-5x3.ppm", "ppm-1x40-maxval-1000.ppm",
                      "ppm-17x9-maxval-15.ppm", "ppm-17x9-maxval-255.ppm",
                      "ppm-17x9-maxval-4095.ppm", "ppm-17x9-maxval-65535.ppm"),
    [](const ::testing::TestParamInfo<const char *> &i) {
      std::string n = i.param;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ------------------------------------------------------------ made by hand

// Comments in every place the format allows one, the one right before the
// raster's single blank included (the library read that raster from the
// comment's line end, one or two bytes early); plain bits without blanks;
// plain samples between comments and other ends netpbm accepts. Each reads
// as netpbm read it.
TEST(ReadPnm, HandMadeHeadersAndRastersReadAsNetpbmReadsThem) {
  for (const char *name :
       {"hand-pgm-comments-everywhere.pgm", "hand-pgm-comment-before-raster.pgm",
        "hand-pgm-comment-before-raster-cr.pgm", "hand-pbm-comments-everywhere.pbm",
        "hand-ppm-comments-everywhere.ppm", "hand-pbm-plain-bits-without-blanks.pbm",
        "hand-pgm-plain-comments-between-samples.pgm"}) {
    SCOPED_TRACE(name);
    const Plain oracle = parsePlain(ReadWholeFile(kDir + name + ".plain"));
    ASSERT_GT(oracle.samples.size(), 0u);
    expectNetpbm(kDir + name, oracle);
  }
}

// ------------------------------------------------------------ the library's levels

// Every level of every maxval kind gives the library's grey level: raw and
// plain grey at maxvals from 1 to 65535 (each level 0 to maxval once), and
// colour at 8 and 16 bits over a grid of levels of each channel.
TEST(ReadPnm, EveryLevelGivesTheLibrarysGrey) {
  TempDir d;
  for (unsigned maxval : {1u, 2u, 15u, 100u, 254u, 255u, 256u, 1000u, 4095u, 65534u, 65535u}) {
    for (int kind : {2, 5}) {
      Bytes b = "P" + std::to_string(kind) + "\n" + std::to_string(maxval + 1) + " 1\n" +
                std::to_string(maxval) + "\n";
      for (unsigned v = 0; v <= maxval; ++v) {
        if (kind == 2)
          b += std::to_string(v) + (v % 16 == 15 ? "\n" : " ");
        else if (maxval > 255)
          b += Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
        else
          b += static_cast<char>(v);
      }
      if (kind == 2) b += "\n";
      const std::string p = d.write("levels-" + std::to_string(kind) + ".pnm", b);
      SCOPED_TRACE("P" + std::to_string(kind) + " maxval " + std::to_string(maxval));
      const Read own = readFile(p), library = readFile(p, true);
      ASSERT_EQ(own.rc, maxval > 255 ? 2 : 1) << own.why;
      EXPECT_EQ(library.rc, own.rc);
      EXPECT_TRUE(own.px == library.px);
    }
  }
  for (unsigned maxval : {255u, 200u, 65535u, 4095u}) {
    const unsigned step = maxval / 15;
    Bytes b = "P6\n16 256\n" + std::to_string(maxval) + "\n";
    for (unsigned r = 0; r < 16; ++r)
      for (unsigned g = 0; g < 16; ++g)
        for (unsigned bl = 0; bl < 16; ++bl)
          for (unsigned v :
               {r * step, g * step - (g & 1), bl * step + (bl == 15 ? maxval % 15 : 0)}) {
            if (maxval > 255) b += static_cast<char>(v >> 8);
            b += static_cast<char>(v & 0xff);
          }
    const std::string p = d.write("colours.ppm", b);
    SCOPED_TRACE("P6 maxval " + std::to_string(maxval));
    const Read own = readFile(p), library = readFile(p, true);
    ASSERT_EQ(own.rc, maxval > 255 ? 2 : 1) << own.why;
    EXPECT_EQ(library.rc, own.rc);
    EXPECT_TRUE(own.px == library.px);
  }
}

// ------------------------------------------------------------ PFM

// Grey PFM in both byte orders (the sign of the scale gives it), rows from
// the bottom of the picture up: value 1000 r + 10 c + 1 at row r, column c,
// kept as it lies in (0, 65535] (Pillow reads the same values, checked as the
// fixtures were made); as the library's load gives them.
TEST(ReadPnm, GreyPfmOfEitherByteOrderIsReadInItsRowOrder) {
  for (const char *name : {"pfm-grey-little-endian.pfm", "pfm-grey-big-endian.pfm"}) {
    SCOPED_TRACE(name);
    const Read own = readFile(kDir + name);
    ASSERT_EQ(own.rc, 2) << own.why;
    ASSERT_EQ(own.w, 5);
    ASSERT_EQ(own.h, 3);
    for (long r = 0; r < 3; ++r)
      for (long c = 0; c < 5; ++c) EXPECT_EQ(own.px[r * 5 + c], 1000 * r + 10 * c + 1);
    const Read library = readFile(kDir + name, true);
    EXPECT_EQ(library.rc, 2);
    EXPECT_TRUE(own.px == library.px);
  }
}

// A grey PFM of the given values (row 0 at the top), stored bottom row first
// in the byte order the scale's sign gives.
Bytes pfmFile(long w, long h, const std::vector<float> &v, const std::string &scale) {
  const bool big = scale[0] != '-';
  Bytes b = "Pf\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + scale + "\n";
  for (long r = h - 1; r >= 0; --r)
    for (long c = 0; c < w; ++c) {
      uint32_t u;
      std::memcpy(&u, &v[static_cast<size_t>(r * w + c)], 4);
      for (int k = 0; k < 4; ++k)
        b += static_cast<char>(big ? u >> (24 - 8 * k) : u >> (8 * k));
    }
  return b;
}

// The 16-bit levels of real values: their extremes, the largest starting at
// the smallest positive normal float (so the range of values that are all
// negative runs up to 0); kept when they lie in (0, 65535], shifted to
// start at 0 when their span fits, else stretched onto 0..65535; rounded.
std::vector<unsigned> realLevels(const std::vector<float> &v) {
  double max = FLT_MIN, min = FLT_MAX;
  for (float x : v) {
    max = std::max<double>(max, x);
    min = std::min<double>(min, x);
  }
  double offset = min, scale = 1;
  if (std::floor(max - min + 0.5) > 65535)
    scale = 65535 / (max - min);
  else if (max <= 65535 && min > 0)
    offset = 0;
  std::vector<unsigned> out;
  for (float x : v) out.push_back(static_cast<unsigned>(std::floor((x - offset) * scale + 0.5)));
  return out;
}

struct PfmCase {
  const char *name;
  long w, h;
  std::function<float(long r, long c)> value;
  std::string scale;
  // The library's own load reads the file (it refuses scale lines longer
  // than netpbm writes them).
  bool libraryReads = true;
};

void PrintTo(const PfmCase &c, std::ostream *os) { *os << c.name; }

class PfmValues : public ::testing::TestWithParam<PfmCase> {};

// Values that are all negative, spanning more than 65535 or less (their
// range reaches 0 all the same: -100000..-99000 reads 0..655), and scale
// lines as long as netpbm writes them or as long as the reader takes (256
// characters): each gives the levels of the values, as the library's load
// gives them too where it reads the file.
TEST_P(PfmValues, ReadAsTheLevelsOfItsValues) {
  const PfmCase &c = GetParam();
  std::vector<float> v;
  for (long r = 0; r < c.h; ++r)
    for (long col = 0; col < c.w; ++col) v.push_back(c.value(r, col));
  TempDir d;
  const std::string p = d.write("values.pfm", pfmFile(c.w, c.h, v, c.scale));
  const Read own = readFile(p);
  ASSERT_EQ(own.rc, 2) << own.why;
  ASSERT_EQ(own.w, c.w);
  ASSERT_EQ(own.h, c.h);
  EXPECT_TRUE(own.px == realLevels(v));
  if (!c.libraryReads) return;
  const Read library = readFile(p, true);
  EXPECT_EQ(library.rc, 2) << library.why;
  EXPECT_TRUE(own.px == library.px);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PfmValues,
    ::testing::Values(
        PfmCase{"all-negative-span-70000", 7, 5,
                [](long r, long c) { return -70000.0f + 2000.0f * (5 * c + r) + 1; }, "-1.0"},
        PfmCase{"all-negative-span-over-65535-big-endian", 6, 4,
                [](long r, long c) { return -300000.0f + 11111.5f * (4 * c + r); }, "1.0"},
        PfmCase{"all-negative-span-1000", 5, 3,
                [](long r, long c) { return -100000.0f + 1000.0f * (c + r) / 6; }, "-1.0"},
        PfmCase{"scale-line-15-characters", 5, 3,
                [](long r, long c) { return 1000.0f * r + 10.0f * c + 1; }, "-1.000000000000"},
        PfmCase{"scale-line-256-characters", 5, 3,
                [](long r, long c) { return 1000.0f * r + 10.0f * c + 1; },
                "1." + std::string(254, '0'), false},
        PfmCase{"scale-line-256-characters-little-endian", 5, 3,
                [](long r, long c) { return 1000.0f * r + 10.0f * c + 1; },
                "-1." + std::string(253, '5'), false},
        // A scale too small for a float keeps the sign it is written with
        // (Pillow reads it so; netpbm refuses it as 0).
        PfmCase{"scale-1e-50-big-endian", 5, 3,
                [](long r, long c) { return 1000.0f * r + 10.0f * c + 1; }, "1e-50", false}),
    [](const ::testing::TestParamInfo<PfmCase> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ------------------------------------------------------------ wide rows

// The samples of a netpbm file of w x h pixels of the given kind: each a
// value from a xorshift generator, at most maxval (plain P1 and raw P4:
// bits).
std::vector<unsigned> wideSamples(int kind, long w, long h, unsigned maxval) {
  const size_t n = static_cast<size_t>(w * h) * (kind % 3 == 0 ? 3 : 1);
  std::vector<unsigned> v(n);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = (kind == 1 || kind == 4) ? (x >> 7) & 1 : x % (maxval + 1);
  }
  return v;
}

// The file of those samples, raw or plain as kind says.
Bytes netpbmFile(int kind, long w, long h, unsigned maxval, const std::vector<unsigned> &v) {
  Bytes b = "P" + std::to_string(kind) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  if (kind != 1 && kind != 4) b += std::to_string(maxval) + "\n";
  if (kind == 4) {
    for (long r = 0; r < h; ++r)
      for (long c = 0; c < w; c += 8) {
        unsigned byte = 0;
        for (long k = 0; k < 8; ++k)
          byte |= (c + k < w ? v[static_cast<size_t>(r * w + c + k)] : 0) << (7 - k);
        b += static_cast<char>(byte);
      }
  } else if (kind <= 3) {
    for (size_t i = 0; i < v.size(); ++i) b += std::to_string(v[i]) + (i % 20 == 19 ? "\n" : " ");
  } else {
    for (unsigned s : v) {
      if (maxval > 255) b += static_cast<char>(s >> 8);
      b += static_cast<char>(s & 0xff);
    }
  }
  return b;
}

struct WideCase {
  const char *name;
  int kind;
  long w, h;
  unsigned maxval;
};

void PrintTo(const WideCase &c, std::ostream *os) { *os << c.name; }

class WideRow : public ::testing::TestWithParam<WideCase> {};

// Rows wider than 64 KB of samples, of every kind and sample width, read
// exactly: as netpbm's levels give them and, but for plain PBM, as the
// library reads them, every pixel of every row.
TEST_P(WideRow, ReadsExactly) {
  const WideCase &c = GetParam();
  const std::vector<unsigned> samples = wideSamples(c.kind, c.w, c.h, c.maxval);
  TempDir d;
  const std::string p = d.write("wide.pnm", netpbmFile(c.kind, c.w, c.h, c.maxval, samples));
  Plain oracle;
  oracle.kind = c.kind > 3 ? c.kind - 3 : c.kind;
  oracle.w = c.w;
  oracle.h = c.h;
  oracle.maxval = c.maxval;
  oracle.samples = samples;
  expectNetpbm(p, oracle);
  if (c.kind == 1) return;
  const Read own = readFile(p), library = readFile(p, true);
  EXPECT_EQ(library.rc, own.rc) << library.why;
  EXPECT_TRUE(own.px == library.px);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WideRow,
    ::testing::Values(WideCase{"pbm-raw-600001-wide", 4, 600001, 2, 1},
                      WideCase{"pbm-plain-70001-wide", 1, 70001, 2, 1},
                      WideCase{"pgm-raw-70001-wide-maxval-255", 5, 70001, 2, 255},
                      WideCase{"pgm-raw-70001-wide-maxval-200", 5, 70001, 2, 200},
                      WideCase{"pgm-raw-40001-wide-maxval-65535", 5, 40001, 2, 65535},
                      WideCase{"pgm-plain-70001-wide-maxval-1000", 2, 70001, 2, 1000},
                      WideCase{"ppm-raw-30001-wide-maxval-255", 6, 30001, 2, 255},
                      WideCase{"ppm-raw-15001-wide-maxval-4095", 6, 15001, 2, 4095},
                      WideCase{"ppm-plain-30001-wide-maxval-255", 3, 30001, 2, 255}),
    [](const ::testing::TestParamInfo<WideCase> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Raw PBM rows of every width from 1 to 17 pixels (every count of bits in
// a row's last byte, twice), 38 rows each, read exactly: the piece a row's
// bytes are read into holds its last, partial byte too.
TEST(ReadPnm, RawBitRowsOfEveryNarrowWidthReadExactly) {
  TempDir d;
  for (long w = 1; w <= 17; ++w) {
    SCOPED_TRACE("width " + std::to_string(w));
    Plain oracle;
    oracle.kind = 1;
    oracle.w = w;
    oracle.h = 38;
    oracle.samples = wideSamples(4, w, oracle.h, 1);
    expectNetpbm(d.write("narrow.pbm", netpbmFile(4, w, oracle.h, 1, oracle.samples)), oracle);
  }
}

// No decode writes past a row's width: every fixture, and raw PBM rows of
// every narrow width, read into matrices whose rows carry 16 guard columns
// (ImgRowGuard_ForTest) give the same answer and pixels as without them,
// and leave every guard byte as it was. With rows packed back to back, a
// write past a row lands in the next row, which its own decode then
// overwrites: the pixels alone cannot show it (a PBM row's last byte was
// spread over 8 pixels whatever the width).
TEST(ReadPnm, NothingIsWrittenPastARowsWidth) {
  TempDir d;
  std::vector<std::string> files;
  if (DIR *dir = opendir(kDir.c_str())) {
    while (dirent *e = readdir(dir)) {
      const std::string n = e->d_name;
      const size_t dot = n.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string ext = n.substr(dot);
      if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm" || ext == ".pfm")
        files.push_back(kDir + n);
    }
    closedir(dir);
  }
  ASSERT_GT(files.size(), 40u);
  for (long w = 1; w <= 17; ++w)
    files.push_back(d.write("narrow-" + std::to_string(w) + ".pbm",
                            netpbmFile(4, w, 5, 1, wideSamples(4, w, 5, 1))));
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    long touched = 0;
    const ReaderAnswer plain = ReadImageWith(QVReadFreeImg, f);
    const ReaderAnswer guarded = ReadImageGuarded(QVReadFreeImg, f, 16, &touched);
    EXPECT_EQ(guarded.rc, plain.rc) << guarded.why;
    EXPECT_TRUE(guarded.px == plain.px);
    EXPECT_EQ(touched, 0);
  }
}

// A sample above the maxval far into a wide row is named by its own row and
// column, whichever piece of the row it lies in.
TEST(ReadPnm, SampleAboveMaxvalFarIntoAWideRowIsNamedByItsPixel) {
  struct {
    int kind;
    long w;
    unsigned maxval;
    long row, col;
  } cases[] = {{6, 30001, 100, 1, 25000}, {5, 40001, 4095, 1, 39999}, {5, 70001, 200, 0, 70000},
               {3, 30001, 100, 1, 29999}};
  for (const auto &c : cases) {
    std::vector<unsigned> v = wideSamples(c.kind, c.w, 2, c.maxval);
    const size_t at = static_cast<size_t>(c.row * c.w + c.col) * (c.kind % 3 == 0 ? 3 : 1);
    v[at + (c.kind % 3 == 0 ? 2 : 0)] = c.maxval + 1;
    TempDir d;
    const Read r = readFile(d.write("above.pnm", netpbmFile(c.kind, c.w, 2, c.maxval, v)));
    EXPECT_EQ(r.rc, -3);
    EXPECT_EQ(r.why, "netpbm: the sample at row " + std::to_string(c.row) + ", column " +
                         std::to_string(c.col) + " is above the maxval " +
                         std::to_string(c.maxval));
  }
}

// ------------------------------------------------------------ memory

// A file of `header` followed by `zeros` zero bytes, sparse (no disk taken).
std::string sparseFile(const TempDir &d, const std::string &name, const Bytes &header,
                       uint64_t zeros) {
  const std::string p = d.write(name, header);
  if (truncate(p.c_str(), static_cast<off_t>(header.size() + zeros)) != 0) return "";
  return p;
}

struct LimitCase {
  const char *name;
  Bytes header;
  uint64_t zeros;
  unsigned extraMB;
  const char *answer;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class UnderMemoryLimit : public ::testing::TestWithParam<LimitCase> {};

// Large valid images read in a child whose address space may grow by a
// given amount: each is read, or refused with -1 (out of memory) and
// nothing made; a failed allocation never ends the process. With every row
// held as 4 bytes a sample beside the output matrix, the 32 MB PBM of one
// row needed 1.3 GB, and its failed allocation aborted the child, as did
// the PFM's table of row pointers.
TEST_P(UnderMemoryLimit, IsReadOrOutOfMemoryNeverAborts) {
  const LimitCase &c = GetParam();
  if (!ChildMemoryLimited()) GTEST_SKIP() << "no address-space limit in this build";
  TempDir d;
  const std::string p = sparseFile(d, c.name, c.header, c.zeros);
  ASSERT_FALSE(p.empty());
  const ChildOutcome o = RunLimitedChild(
      [&] {
        unsigned char **o8 = nullptr;
        uint16_t **o16 = nullptr;
        long w = 0, h = 0;
        const int rc = QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16);
        std::string s = std::to_string(rc);
        if (rc > 0) {
          // Zeros are white bits and the level 0 of every other kind.
          const int expected = c.header[1] == '4' ? 255 : 0;
          uint64_t wrong = 0;
          for (long r = 0; r < h; ++r)
            for (long col = 0; col < w; ++col)
              wrong += (rc == 1 ? o8[r][col] : o16[r][col]) != expected;
          s += " " + std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(wrong) +
               " wrong";
        }
        if (rc <= 0 && (o8 || o16)) s += ", a matrix made";
        handmade_aligned_free(o8);
        handmade_aligned_free(o16);
        return s;
      },
      30, c.extraMB);
  EXPECT_TRUE(o.exited) << o.describe();
  EXPECT_EQ(o.text, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnderMemoryLimit,
    ::testing::Values(
        // 256 MB of output and nothing more than a piece of the row.
        LimitCase{"pbm-one-row-of-2-to-the-28.pbm", "P4\n268435456 1\n", uint64_t(1) << 25,
                  1024, "1 268435456x1, 0 wrong"},
        LimitCase{"pgm-one-row-of-2-to-the-27.pgm", "P5\n134217728 1\n255\n", uint64_t(1) << 27,
                  512, "1 134217728x1, 0 wrong"},
        // The output matrix cannot be made.
        LimitCase{"ppm-one-row-of-2-to-the-28.ppm", "P6\n268435456 1\n255\n",
                  3 * (uint64_t(1) << 28), 200, "-1"},
        LimitCase{"pfm-one-column-of-2-to-the-28.pfm", "Pf\n1 268435456\n-1.0\n",
                  uint64_t(1) << 30, 1024, "-1"},
        // The output matrix (32 MB) can be made, the values held until their
        // extremes are known (64 MB) cannot.
        LimitCase{"pfm-4096-square.pfm", "Pf\n4096 4096\n-1.0\n", uint64_t(1) << 26, 64,
                  "-1"}),
    [](const ::testing::TestParamInfo<LimitCase> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// ------------------------------------------------------------ refusals

struct Refusal {
  const char *name;
  Bytes bytes;  // empty: the fixture of that name
  const char *answer;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class PnmRefusal : public ::testing::TestWithParam<Refusal> {};

// Each refused with its reason (netpbm refuses each too), nothing made.
TEST_P(PnmRefusal, IsRefusedWithItsReason) {
  const Refusal &c = GetParam();
  TempDir d;
  const std::string p = c.bytes.empty() ? kDir + c.name : d.write(c.name, c.bytes);
  const Read r = readFile(p);
  EXPECT_EQ(r.rc, -3);
  EXPECT_EQ(r.why, c.answer);
}

const Bytes k16 = Bytes(16, '\x07');

INSTANTIATE_TEST_SUITE_P(
    Files, PnmRefusal,
    ::testing::Values(
        // A sample above the maxval, named by its pixel (the library wrapped
        // 5000 at maxval 4095 to 14482).
        Refusal{"bad-pgm-sample-above-maxval.pgm", "",
                "netpbm: the sample at row 0, column 2 is above the maxval 4095"},
        Refusal{"bad-pgm-plain-sample-above-maxval.pgm", "",
                "netpbm: the sample at row 1, column 1 is above the maxval 15"},
        Refusal{"bad-ppm-sample-above-maxval.ppm", "",
                "netpbm: the sample at row 0, column 1 is above the maxval 100"},
        Refusal{"pgm-plain-number-past-int-max.pgm", "P2\n2 1\n255\n1 99999999999\n",
                "netpbm: the sample at row 0, column 1 is above the maxval 255"},
        // Cut in the raster: short of its densest coding, or ending inside
        // its last plain sample (a number needs the byte that ends it).
        Refusal{"bad-pgm-cut-by-one-byte.pgm", "",
                "netpbm: the header announces more pixels than the file can hold"},
        Refusal{"bad-pbm-cut.pbm", "",
                "netpbm: the header announces more pixels than the file can hold"},
        Refusal{"bad-pgm-plain-last-sample-unended.pgm", "",
                "netpbm: the file ends before its last pixel"},
        Refusal{"pbm-plain-one-bit-short.pbm", "P1\n3 1\n1 0",
                "netpbm: the file ends before its last pixel"},
        Refusal{"pbm-plain-bits-are-one-a-byte.pbm", "P1\n3 2\n10101",
                "netpbm: the header announces more pixels than the file can hold"},
        // What is no sample, where one must be.
        Refusal{"pgm-plain-letter.pgm", "P2\n2 1\n255\n1 x\n",
                "netpbm: the sample at row 0, column 1 is not a number"},
        Refusal{"pbm-plain-digit-2.pbm", "P1\n3 2\n1012\n10",
                "netpbm: the pixel at row 1, column 0 is neither 0 nor 1"},
        // Headers: a PGM as wide as INT_MAX is too large, one wider cannot
        // be read; no width, no maxval, a maxval of 0 or past 65535; a sign;
        // a form feed, which netpbm takes for no blank; a comment that holds
        // the height.
        Refusal{"pgm-int-max-wide.pgm", "P5\n2147483647 1\n255\n" + k16,
                "netpbm: the image has more than 2^28 pixels"},
        Refusal{"pgm-past-int-max-wide.pgm", "P5\n2147483648 1\n255\n" + k16,
                "netpbm: the header cannot be read"},
        Refusal{"pgm-width-0.pgm", "P5\n0 3\n255\n" + k16, "netpbm: the header cannot be read"},
        Refusal{"pgm-maxval-0.pgm", "P5\n3 1\n0\n" + k16, "netpbm: the header cannot be read"},
        Refusal{"pgm-maxval-65536.pgm", "P5\n3 1\n65536\n" + k16,
                "netpbm: the header cannot be read"},
        Refusal{"pgm-no-byte-after-maxval.pgm", "P5\n1 1\n255",
                "netpbm: the header cannot be read"},
        Refusal{"pgm-plus-sign.pgm", "P5\n3 1\n+255\n" + k16, "netpbm: the header cannot be read"},
        Refusal{"pgm-form-feed.pgm", "P5\f3 1\n255\n" + k16, "netpbm: the header cannot be read"},
        Refusal{"pgm-comment-holds-height.pgm", "P5 4#3 255\n" + k16,
                "netpbm: the header cannot be read"},
        // PFM: the magic's line must end right after it ("Pf 4 2" is no
        // header); a scale that is no number; colour has no grey form.
        Refusal{"pfm-space-after-magic.pfm", "Pf 4 2\n-1.0\n" + Bytes(32, '\0'),
                "PFM: the header cannot be read"},
        Refusal{"pfm-scale-not-a-number.pfm", "Pf\n2 1\nabc\n" + Bytes(8, '\0'),
                "PFM: the header cannot be read"},
        Refusal{"pfm-width-0.pfm", "Pf\n0 1\n-1.0\n" + Bytes(8, '\0'),
                "PFM: the header cannot be read"},
        Refusal{"pfm-cut.pfm", "Pf\n2 1\n-1.0\n" + Bytes(7, '\0'),
                "PFM: the header announces more pixels than the file can hold"},
        Refusal{"pfm-colour.pfm", "", "PFM: images of this pixel type are not read"},
        // A scale of 0, -0 or NaN gives no byte order: netpbm and Pillow
        // refuse each (make_fixtures.sh prints their answers); the scale is
        // named as it was read.
        Refusal{"pfm-scale-0.pfm", "",
                "PFM: the scale \"0\" is 0: its sign must give the byte order"},
        Refusal{"pfm-scale-minus-0.pfm", "",
                "PFM: the scale \"-0.0\" is 0: its sign must give the byte order"},
        Refusal{"pfm-scale-nan.pfm", "",
                "PFM: the scale \"nan\" is not a number: its sign must give the byte order"},
        Refusal{"pfm-scale-minus-nan-blanks.pfm", "Pf\n2 1\n  -NaN \n" + Bytes(8, '\0'),
                "PFM: the scale \"-NaN\" is not a number: its sign must give the byte order"},
        Refusal{"pfm-scale-0e7.pfm", "Pf\n2 1\n0e7\n" + Bytes(8, '\0'),
                "PFM: the scale \"0e7\" is 0: its sign must give the byte order"}),
    [](const ::testing::TestParamInfo<Refusal> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
