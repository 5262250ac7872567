// PCX, decoded by our own code: every layout netpbm's ppmtopcx and Pillow
// write, and shapes they do not (runs across rows and planes, padded lines,
// a window away from the origin, no header palette), read as netpbm's
// pcxtoppm decodes them (tests/data/pcx, made by make_fixtures.py there),
// and exactly as the image library reads the layouts it reads right. Cut
// files are refused, never padded.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/image_reads.h"
#include "support/test_files.h"

namespace {

using Bytes = std::string;

const std::string kDir = std::string(VELIX_TEST_DATA) + "/pcx/";

using Read = ReaderAnswer;
Read readWith(ImageReader reader, const std::string &path) { return ReadImageWith(reader, path); }

// The fixtures' names, without ".pcx".
std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  if (DIR *d = opendir(kDir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pcx") == 0)
        names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned le16(const Bytes &b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// Whether the image library reads a file right: more than one pixel each
// way, and a layout it decodes soundly (1 bit or 8 bits in one plane, 24-bit
// colour, or 16 colours in 4 planes of even width), coded with no run that
// crosses a row or counts 0. It reads 1 bit in one plane as black and
// white, whatever the header palette holds: right where that palette is
// black and white, or gives one colour twice.
bool libraryReadsRight(const std::string &name) {
  static const std::set<std::string> runs = {"hand-run-crosses-rows-4x2", "hand-run-of-0-4x2",
                                             "hand-long-runs-100x2"};
  const Bytes b = ReadWholeFile(kDir + name + ".pcx");
  const unsigned bpp = static_cast<unsigned char>(b[3]), planes = static_cast<unsigned char>(b[65]);
  const unsigned w = le16(b, 8) - le16(b, 4) + 1, h = le16(b, 10) - le16(b, 6) + 1;
  const bool blackWhite = b.compare(16, 6, Bytes("\0\0\0\xff\xff\xff", 6)) == 0 ||
                          b.compare(16, 3, b, 19, 3) == 0;
  const bool layout = (planes == 1 && bpp == 1 && blackWhite) || (planes == 1 && bpp == 8) ||
                      (planes == 3 && bpp == 8) || (planes == 4 && bpp == 1 && w % 2 == 0);
  return w > 1 && h > 1 && layout && !runs.count(name);
}

class PcxFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(PcxFixture, ReadsAsNetpbmAndAsTheLibraryWhereItIsRight) {
  const std::string name = GetParam(), path = kDir + name + ".pcx";
  ReaderAnswer netpbm;
  ASSERT_TRUE(NetpbmGrey(kDir + name + ".ppm", &netpbm)) << name;
  const long w = netpbm.w, h = netpbm.h;
  const std::vector<int> &want = netpbm.px;
  const Read ours = readWith(QVReadFreeImg, path);
  ASSERT_EQ(ours.rc, 1) << ours.why;
  ASSERT_EQ(ours.w, w);
  ASSERT_EQ(ours.h, h);
  long off = 0;
  for (size_t i = 0; i < want.size(); ++i) off += std::abs(ours.px[i] - want[i]) > 1;
  EXPECT_EQ(off, 0) << "pixels more than one level from netpbm's";

  // The library's reading, where it agrees with netpbm, is ours exactly.
  const Read lib = readWith(QVReadFreeImgLibrary, path);
  bool libRight = lib.rc == 1 && lib.w == w && lib.h == h;
  for (size_t i = 0; libRight && i < want.size(); ++i)
    libRight = std::abs(lib.px[i] - want[i]) <= 1;
  if (libRight) {
    EXPECT_EQ(ours.px, lib.px);
  }
  if (libraryReadsRight(name)) {
    EXPECT_TRUE(libRight) << "rc " << lib.rc << " " << lib.why;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PcxFixture, ::testing::ValuesIn(Fixtures()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                           std::string n = i.param;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// All of them are there: every ppmtopcx layout at every size, three of
// them on bands of one colour (runs up to the longest) and four pictures of
// one or two colours in 1 bit, Pillow's four modes, the hand-made shapes.
TEST(ReadPcx, FixturesAreAllThere) {
  const std::vector<std::string> names = Fixtures();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string &n) { return n.rfind("ppmtopcx-", 0) == 0; }),
            67);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string &n) { return n.rfind("pil-", 0) == 0; }),
            12);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string &n) { return n.rfind("hand-", 0) == 0; }),
            17);
}

// The reference reader loads through the image library, never through our
// decoder: on a file the library reads wrong it gives the library's answer.
TEST(ReadPcx, ReferenceReaderIsTheLibrarysOwn) {
  for (const char *name : {"hand-run-of-0-4x2", "ppmtopcx-1bit-red-blue-37x23"}) {
    SCOPED_TRACE(name);
    const std::string path = kDir + name + ".pcx";
    const Read ours = readWith(QVReadFreeImg, path), lib = readWith(QVReadFreeImgLibrary, path);
    ASSERT_EQ(ours.rc, 1) << ours.why;
    EXPECT_TRUE(lib.rc != 1 || lib.px != ours.px) << "the library read the file as we do";
  }
}

// A failed allocation anywhere in a read is "out of memory" (-1), with no
// reason left and nothing made; every allocation of the read is made to
// fail in turn, then the read succeeds with the same pixels.
TEST(ReadPcx, EachFailedAllocationIsOutOfMemory) {
  for (const char *name : {"ppmtopcx-8bit-37x23", "ppmtopcx-24bit-5x3", "ppmtopcx-planes-4-1x40",
                           "ppmtopcx-1bit-greys-64-191-37x23"}) {
    SCOPED_TRACE(name);
    const std::string path = kDir + name + ".pcx";
    const Read whole = readWith(QVReadFreeImg, path);
    ASSERT_EQ(whole.rc, 1) << whole.why;
    const int failed = ExpectEachFailedAllocationIsOutOfMemory(QVReadFreeImg, path, whole);
    EXPECT_GE(failed, 3);  // the matrix, a line and the read buffer at least
  }
}

// A file cut anywhere in its rows is refused as ending before its last
// pixel, before the library or a pixel buffer sees it; one cut inside its
// header has no signature when only its name tells it (2- and 4-bit
// pixels, or fewer than the 4 bytes the library's look at the content
// needs), else is cut inside its header. An 8-bit one-plane file cut in
// its palette has whole rows: the palette is what it lacks.
TEST(ReadPcx, EveryCutIsRefusedWithItsReason) {
  const std::string endsEarly = "PCX: the file ends before its last pixel";
  const std::string palette =
      "PCX: the 256-colour palette that ends the file is missing or cut short";
  for (const char *layout : {"default-2", "default-16", "planes-2", "planes-3", "packed-4",
                             "packed-16", "8bit", "24bit"}) {
    const std::string name = std::string("ppmtopcx-") + layout + "-37x23";
    SCOPED_TRACE(name);
    const Bytes whole = ReadWholeFile(kDir + name + ".pcx");
    ASSERT_GT(whole.size(), 128u);
    const bool byName =
        std::strcmp(layout, "packed-4") == 0 || std::strcmp(layout, "packed-16") == 0;
    const bool eightBit = std::strcmp(layout, "8bit") == 0;
    const size_t rowsEnd = eightBit ? whole.size() - 769 : whole.size();
    TempDir d;
    long wrong = 0;
    for (size_t cut = 1; cut < whole.size(); ++cut) {
      // Every cut around the header's edges, the end of the rows and the end
      // of the file; every 17th elsewhere.
      const bool near = cut < 8 || (cut > 120 && cut < 140) || cut + 4 > whole.size() ||
                        (cut + 4 > rowsEnd && cut < rowsEnd + 4);
      if (!near && cut % 17 != 0) continue;
      const std::string p = d.write("cut.pcx", whole.substr(0, cut));
      const Read r = readWith(QVReadFreeImg, p);
      std::string want = cut < rowsEnd ? endsEarly : palette;
      if (cut < 128)
        want = byName || cut < 4 ? "PCX: the file does not carry the signature of this format"
                      : "PCX: the file ends inside its header";
      // A row byte of 12 where the palette's marker would be: the rows end there.
      else if (eightBit && cut >= 128 + 769 && whole[cut - 769] == 12)
        want = endsEarly;
      wrong += r.rc != -3 || r.why != want;
      if (r.rc != -3 || r.why != want) ADD_FAILURE() << "cut at " << cut << ": " << r.why;
      if (wrong > 3) break;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A 1-bit one-plane image takes the first two colours of its header when
// they differ (as netpbm does, and as ppmtopcx writes a picture of one or
// two colours), else it is black and white (netpbm, there, takes its
// standard palette when the two are zero, and the two colours otherwise;
// the library always reads black and white). The fourth plane of an 8-bit
// 4-plane image, alpha, is not used (as in every RGBA format; netpbm would
// darken the colours by it).
Bytes header(int bpp, int planes, unsigned w, unsigned h, unsigned perLine, const Bytes &pal) {
  auto le = [](unsigned v) { return Bytes{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  Bytes b = Bytes{10, 5, 1, static_cast<char>(bpp)} + le(0) + le(0) + le(w - 1) + le(h - 1) +
            le(72) + le(72) + pal + Bytes(48 - pal.size(), '\0') + Bytes(1, '\0') +
            Bytes(1, static_cast<char>(planes)) + le(perLine) + le(1) + Bytes(58, '\0');
  return b;
}

int grey(int r, int g, int b) {
  return static_cast<int>(std::lround(0.2126 * r + 0.7152 * g + 0.0722 * b));
}

TEST(ReadPcx, OneBitTakesItsTwoHeaderColoursWhenTheyDifferAndAlphaIsNotUsed) {
  TempDir d;
  const Bytes pillow = Bytes(24, '\0') + Bytes(24, '\xff');  // 8 black, 8 white
  const struct {
    const char *name;
    Bytes palette;
    int zero, one;  // the grey levels of bits 0 and 1
  } cases[] = {
      {"red-blue", Bytes("\xff\0\0\0\0\xff", 6), grey(255, 0, 0), grey(0, 0, 255)},
      {"white-black", Bytes("\xff\xff\xff\0\0\0", 6), 255, 0},
      {"black-then-almost-black", Bytes("\0\0\0\x05\0\0", 6), 0, grey(5, 0, 0)},
      // The blue of the second colour alone tells them apart.
      {"grey-128-then-blue-1", Bytes("\x80\x80\x80\x80\x80\x81", 6), 128, grey(128, 128, 129)},
      {"all-zero", Bytes(), 0, 255},
      {"pillow", pillow, 0, 255},
      {"red-twice", Bytes("\xff\0\0\xff\0\0\x01\x02\x03", 9), 0, 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 3 x 2, 1 bit: rows 101 and 010.
    const std::string mono = d.write(std::string(c.name) + ".pcx",
                                     header(1, 1, 3, 2, 2, c.palette) + Bytes("\xa0\x00\x40\x00", 4));
    const Read r = readWith(QVReadFreeImg, mono);
    ASSERT_EQ(r.rc, 1) << r.why;
    EXPECT_EQ(r.px, (std::vector<int>{c.one, c.zero, c.one, c.zero, c.one, c.zero}));
    // Black and white as the library reads it.
    if (c.zero == 0 && c.one == 255) {
      EXPECT_EQ(readWith(QVReadFreeImgLibrary, mono).px, r.px);
    }
  }

  // 2 x 2, 4 planes of 8 bits: red, green, blue, alpha lines.
  const Bytes lines("\x0a\x14\x1e\x28\x32\x3c\x00\x00"
                    "\x50\x5a\x64\x6e\x78\x82\x7f\x7f",
                    16);
  const std::string rgba = d.write("rgba.pcx", header(8, 4, 2, 2, 2, "") + lines);
  const Read c = readWith(QVReadFreeImg, rgba);
  ASSERT_EQ(c.rc, 1) << c.why;
  auto at = [&](int i) { return static_cast<unsigned char>(lines[i]); };
  std::vector<int> want;
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 2; ++x)
      want.push_back(grey(at(8 * row + x), at(8 * row + 2 + x), at(8 * row + 4 + x)));
  EXPECT_EQ(c.px, want);
}

}  // namespace
