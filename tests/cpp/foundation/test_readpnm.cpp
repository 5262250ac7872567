// netpbm and PFM files, decoded by our own code (ReadPnm.cpp).
//
// Oracles: netpbm's own decoding of each fixture (tests/data/pnm, made by
// make_fixtures.sh there: every raw file written by netpbm has its plain
// twin written by netpbm, every hand-made one its "<name>.plain"), and the
// image library's load through the reference reader (QVReadFreeImgLibrary)
// wherever the library reads the file right: the grey levels must be its
// own, pixel for pixel.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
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
        Refusal{"pfm-colour.pfm", "", "PFM: images of this pixel type are not read"}),
    [](const ::testing::TestParamInfo<Refusal> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
