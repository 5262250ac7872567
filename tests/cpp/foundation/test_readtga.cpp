// TGA files through our own decoder (ReadTga.cpp).
//
// Oracles: netpbm's decoding of every fixture in tests/data/tga (tgatoppm's
// output, checked in beside it by make_fixtures.py; Pillow's for its LA
// files, which tgatoppm does not read), turned into grey here by the
// Rec. 709 luma, within one grey level; and, exactly, the image library's
// own reading (QVReadFreeImgLibrary) of the files it reads right: the
// fixtures it agrees with netpbm on, and files written here that give every
// 15- and 16-bit colour and many 24- and 32-bit ones, which fix the
// library's arithmetic bit for bit.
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

Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes byte(int v) { return Bytes(1, static_cast<char>(v)); }

// An 18-byte TGA header.
Bytes tgaHeader(int type, unsigned w, unsigned h, int depth, int descriptor = 0x20,
                int mapType = 0, unsigned mapFirst = 0, unsigned mapLength = 0, int mapBits = 0,
                int idLength = 0) {
  return byte(idLength) + byte(mapType) + byte(type) + le16(mapFirst) + le16(mapLength) +
         byte(mapBits) + le16(0) + le16(0) + le16(w) + le16(h) + byte(depth) + byte(descriptor);
}

using Grey = ReaderAnswer;

Grey ours(const std::string &path) { return ReadImageWith(QVReadFreeImg, path); }
Grey library(const std::string &path) { return ReadImageWith(QVReadFreeImgLibrary, path); }

const std::string kFixtures = std::string(VELIX_TEST_DATA) + "/tga/";

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const char *form : {"cmap", "cmap16", "rgb", "mono", "cmap-grey"})
    for (const char *rle : {"", "-norle"})
      for (const char *size : {"1x40", "5x3", "37x23", "64x16", "301x7"})
        names.push_back(std::string("pamtotga-") + form + rle + "-" + size);
  for (const char *shape :
       {"type10-24-unused-map-1x96", "type10-24-unused-map-1x3", "type2-24-unused-map-7x5",
        "type3-grey-with-map-9x4", "type11-grey-with-map-9x4",
        "tga2-postage-stamp-beyond-file-12x8", "rle-4x4-one-run", "rle-16x64-solid-50-bytes",
        "rle-1x512-grey-26-bytes", "origin-bottom-left-6x5", "origin-top-left-6x5",
        "mapped-16-bit-index-13x5", "right-to-left-bit-5x4", "interleaved-two-way-5x4",
        "rle-last-run-past-last-pixel-5x3", "rle-raw-packet-past-last-pixel-cut-5x3",
        "frame-id-map-first-1-7x5", "frame-id-map-first-8-7x5", "frame-id-map-first-264-7x5",
        "pil-la-1x40", "pil-la-37x23", "pil-la-rle-1x40", "pil-la-rle-37x23"})
    names.push_back(shape);
  for (const char *bits : {"8", "15", "16", "24", "32"}) {
    names.push_back(std::string("mapped-first-5-map-") + bits + "-11x6");
    names.push_back(std::string("mapped-rle-first-5-map-") + bits + "-11x6");
  }
  for (const char *depth : {"15", "16", "32"}) {
    names.push_back(std::string("rgb-") + depth + "-bit-id-10x7");
    names.push_back(std::string("rgb-rle-") + depth + "-bit-10x7");
  }
  return names;
}

// The fixtures the image library reads as netpbm does: the forms of
// pamtotga but -cmap16 and -cmap of grey pictures, 15-, 16- and 32-bit
// pixels, both origins. It reads the others wrong or not at all, or writes
// past its bitmap: 8- and 15-bit colour maps, maps whose first entry is not
// 0, unused maps, runs that cross rows or run past the last pixel,
// interleaving, 16-bit indices, a postage stamp beyond the file, 16-bit
// grey. Rows stored right to left it mirrors, as the format says (and
// Pillow does); tgatoppm ignores that bit, so its rows are mirrored here
// before they are compared.
bool libraryReadsRight(const std::string &name) {
  const bool pamtotga = name.rfind("pamtotga-", 0) == 0;
  return (pamtotga && name.find("cmap16") == std::string::npos &&
          name.find("cmap-grey") == std::string::npos) ||
         name.rfind("rgb-", 0) == 0 || name.rfind("origin-", 0) == 0 ||
         name.rfind("right-to-left", 0) == 0;
}

void mirrorRows(Grey *g) {
  for (long r = 0; r < g->h; ++r)
    std::reverse(g->px.begin() + r * g->w, g->px.begin() + (r + 1) * g->w);
}

class TgaFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(TgaFixture, ReadsAsNetpbmAndAsTheLibraryWhereItReadsRight) {
  const std::string name = GetParam();
  Grey want;
  ASSERT_TRUE(NetpbmGrey(kFixtures + name + ".ppm", &want)) << name;
  if (name.rfind("right-to-left", 0) == 0) mirrorRows(&want);
  const std::string tga = kFixtures + name + ".tga";
  const Grey got = ours(tga);
  const char *why = ImgRefusalDetail(tga.c_str());
  ASSERT_EQ(got.rc, 1) << (why ? why : "");
  ASSERT_EQ(got.w, want.w);
  ASSERT_EQ(got.h, want.h);
  long off = 0;
  for (size_t i = 0; i < got.px.size(); ++i) off += std::abs(got.px[i] - want.px[i]) > 1;
  EXPECT_EQ(off, 0) << "pixels more than one grey level from netpbm's";
  if (!libraryReadsRight(name)) return;
  const Grey ref = library(tga);
  ASSERT_EQ(ref.rc, 1);
  EXPECT_EQ(got.px, ref.px) << "differs from the image library's reading";
}

INSTANTIATE_TEST_SUITE_P(Files, TgaFixture, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                           std::string n = i.param;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Every fixture of the folder is in the table (a new one is not left out).
TEST(TgaFixtures, TableListsEveryFixture) {
  const std::vector<std::string> names = fixtureNames();
  const std::set<std::string> listed(names.begin(), names.end());
  EXPECT_EQ(listed.size(), names.size());
  for (const std::string &n : names) EXPECT_TRUE(FileExists(kFixtures + n + ".tga")) << n;
  std::set<std::string> inFolder;
  if (DIR *d = opendir(kFixtures.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tga") == 0)
        inFolder.insert(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  EXPECT_EQ(inFolder, listed);
}

// The reference reader loads through the image library, never through our
// decoder, or every comparison with it above would compare ours with ours:
// on files the library reads wrong it must give the library's answer.
TEST(TgaFixtures, ReferenceReaderIsTheLibrarysOwn) {
  for (const char *name :
       {"mapped-first-5-map-15-11x6", "pamtotga-cmap-grey-37x23", "frame-id-map-first-8-7x5"}) {
    SCOPED_TRACE(name);
    const std::string tga = kFixtures + name + ".tga";
    const Grey got = ours(tga), ref = library(tga);
    ASSERT_EQ(got.rc, 1) << got.why;
    EXPECT_TRUE(ref.rc != 1 || ref.px != got.px) << "the library read the file as we do";
  }
}

// A failed allocation anywhere in a read is "out of memory" (-1), with no
// reason left and nothing made; every allocation of the read is made to
// fail in turn, then the read succeeds with the same pixels.
TEST(TgaFixtures, EachFailedAllocationIsOutOfMemory) {
  for (const char *name : {"mapped-rle-first-5-map-24-11x6", "pamtotga-cmap-grey-norle-5x3",
                           "rgb-rle-16-bit-10x7"}) {
    SCOPED_TRACE(name);
    const std::string tga = kFixtures + name + ".tga";
    const Grey whole = ours(tga);
    ASSERT_EQ(whole.rc, 1) << whole.why;
    const int failed = ExpectEachFailedAllocationIsOutOfMemory(QVReadFreeImg, tga, whole);
    EXPECT_GE(failed, 2);  // the read buffer and the matrix at least
  }
}

// The image library's grey arithmetic, bit for bit: every 15-bit colour as a
// 16-bit pixel (its attribute bit set in half of them), 24- and 32-bit
// pixels of many colours (alpha varying), and colour maps of 16-, 24- and
// 32-bit entries, each read exactly as the library reads it.
TEST(TgaGreyLevels, EqualTheLibrarysOnEveryFifteenBitColourAndManyOthers) {
  TempDir d;
  uint32_t x = 12345;
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16 & 0xff; };
  struct Case {
    const char *name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    Bytes b = tgaHeader(2, 256, 256, 16, 0x21);
    for (unsigned v = 0; v < 65536; ++v) b += le16(v);
    cases.push_back({"all-16-bit.tga", b});
  }
  for (int depth : {24, 32}) {
    Bytes b = tgaHeader(2, 128, 128, depth, depth == 32 ? 0x28 : 0x20);
    for (int i = 0; i < 128 * 128 * depth / 8; ++i) b += byte(static_cast<int>(next()));
    cases.push_back({depth == 24 ? "random-24.tga" : "random-32.tga", b});
  }
  for (int bits : {16, 24, 32}) {
    Bytes b = tgaHeader(1, 64, 32, 8, 0x20, 1, 0, 256, bits);
    for (int i = 0; i < 256 * bits / 8; ++i) b += byte(static_cast<int>(next()));
    for (int i = 0; i < 64 * 32; ++i) b += byte(static_cast<int>(next()));
    cases.push_back({bits == 16 ? "map-16.tga" : bits == 24 ? "map-24.tga" : "map-32.tga", b});
  }
  for (const Case &c : cases) {
    const std::string p = d.write(c.name, c.bytes);
    const Grey got = ours(p), ref = library(p);
    ASSERT_EQ(got.rc, 1) << c.name;
    ASSERT_EQ(ref.rc, 1) << c.name;
    EXPECT_EQ(got.px, ref.px) << c.name;
  }
}

// Rows are stored from the bottom of the picture up unless descriptor bit 5
// says otherwise; run packets run on across rows; the ID field, an unused
// colour map and whatever follows the last pixel are skipped.
TEST(TgaLayout, OriginsRunsAcrossRowsAndSkippedFields) {
  TempDir d;
  // 3 x 2: stored rows (1 2 3) (4 5 6).
  const Bytes raw = Bytes{1, 2, 3, 4, 5, 6};
  const std::vector<int> topDown{1, 2, 3, 4, 5, 6}, bottomUp{4, 5, 6, 1, 2, 3};
  // One run of 4 and one raw packet of 2 (its first pixel ends row 0).
  const Bytes runs = Bytes{'\x83', 7, 1, 8, 9};
  const std::vector<int> runsTopDown{7, 7, 7, 7, 8, 9};
  const struct {
    const char *name;
    Bytes bytes;
    std::vector<int> px;
  } cases[] = {
      {"top-down.tga", tgaHeader(3, 3, 2, 8, 0x20) + raw, topDown},
      {"bottom-up.tga", tgaHeader(3, 3, 2, 8, 0x00) + raw, bottomUp},
      {"runs-cross-rows.tga", tgaHeader(11, 3, 2, 8, 0x20) + runs, runsTopDown},
      {"runs-cross-rows-bottom-up.tga", tgaHeader(11, 3, 2, 8, 0x00) + runs,
       {7, 8, 9, 7, 7, 7}},
      // ID field of 200 bytes and a map of 3 16-bit entries before grey
      // pixels: skipped, not read as pixels nor applied.
      {"id-and-unused-map.tga",
       tgaHeader(3, 3, 2, 8, 0x20, 1, 0, 3, 16, 200) + Bytes(200, 'i') + Bytes(6, '\x7f') + raw,
       topDown},
      // Bytes after the last pixel: a footer pointing nowhere.
      {"trailing-bytes.tga",
       tgaHeader(3, 3, 2, 8, 0x20) + raw + Bytes(8, '\xff') + Bytes("TRUEVISION-XFILE.", 18),
       topDown},
      // The last run codes 10 pixels more than the image has: the excess is
      // ignored, as netpbm ignores it.
      {"run-past-last-pixel.tga", tgaHeader(11, 3, 2, 8, 0x20) + Bytes{'\x83', 7, '\x8b', 8},
       {7, 7, 7, 7, 8, 8}},
  };
  for (const auto &c : cases) {
    const std::string p = d.write(c.name, c.bytes);
    const Grey g = ours(p);
    ASSERT_EQ(g.rc, 1) << c.name << ": " << ImgRefusalDetail(p.c_str());
    EXPECT_EQ(g.w, 3);
    EXPECT_EQ(g.h, 2);
    EXPECT_EQ(g.px, c.px) << c.name;
  }
}

// A colour index is refused when it lies outside the map: below its first
// entry, or at or past its length (a 16-bit index equal to the map's length
// was read from the byte after the map); one inside gives its entry's grey.
// 8- and 16-bit indices alike, into a map of 4 grey 24-bit entries.
TEST(TgaColourIndex, OutsideTheMapIsRefusedInsideItGivesItsEntry) {
  TempDir d;
  const struct {
    const char *name;
    int depth;
    unsigned first;
    std::vector<unsigned> indices;
    bool inside;
  } cases[] = {
      {"8-bit-last-entry", 8, 0, {0, 3, 3}, true},
      {"8-bit-at-the-length", 8, 0, {0, 3, 4}, false},
      {"16-bit-last-entry", 16, 0, {0, 3, 3}, true},
      {"16-bit-at-the-length", 16, 0, {0, 3, 4}, false},
      {"16-bit-far-past", 16, 0, {0, 3, 65535}, false},
      {"16-bit-first-2-last-entry", 16, 2, {2, 5, 5}, true},
      {"16-bit-first-2-at-the-length", 16, 2, {2, 5, 6}, false},
      {"16-bit-first-2-below-the-first", 16, 2, {2, 1, 5}, false},
  };
  auto grey = [](unsigned entry) { return static_cast<int>(40 + 50 * entry); };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = tgaHeader(1, 3, 1, c.depth, 0x20, 1, c.first, 4, 24);
    for (unsigned e = 0; e < 4; ++e) b += Bytes(3, static_cast<char>(grey(e)));
    for (unsigned i : c.indices) b += c.depth == 8 ? byte(static_cast<int>(i)) : le16(i);
    const Grey g = ours(d.write(std::string(c.name) + ".tga", b));
    if (!c.inside) {
      EXPECT_EQ(g.rc, -3);
      EXPECT_EQ(g.why, "TGA: a pixel's colour index lies outside the colour map");
      continue;
    }
    ASSERT_EQ(g.rc, 1) << g.why;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(g.px[k], grey(c.indices[k] - c.first)) << k;
  }
}

// Raw rows longer than the decoder's 64 KB read buffer (21846 pixels of 3
// bytes, 16385 of 4, 32769 of 2; and one less a row that fills it up to
// the last whole pixel) are read in pieces of whole pixels that fit in it,
// and give the image library's grey levels, pixel for pixel.
TEST(TgaLayout, RowsLongerThanTheReadBufferReadAsTheLibraryReadsThem) {
  TempDir d;
  uint32_t x = 777;
  auto next = [&] { return static_cast<char>((x = x * 1103515245u + 12345u) >> 16); };
  const struct {
    int depth;
    unsigned w;
  } cases[] = {{24, 21846}, {24, 21845}, {32, 16385}, {16, 32769}};
  for (const auto &c : cases) {
    const std::string name = std::to_string(c.depth) + "-bit-" + std::to_string(c.w) + "-wide.tga";
    SCOPED_TRACE(name);
    Bytes b = tgaHeader(2, c.w, 2, c.depth, c.depth == 32 ? 0x28 : 0x20);
    for (size_t i = 0; i < size_t(c.w) * 2 * (c.depth / 8); ++i) b += next();
    const std::string p = d.write(name, b);
    const Grey got = ours(p), ref = library(p);
    ASSERT_EQ(got.rc, 1) << got.why;
    ASSERT_EQ(ref.rc, 1) << ref.why;
    EXPECT_EQ(got.w, static_cast<long>(c.w));
    EXPECT_TRUE(got.px == ref.px);
  }
}

// The pixel cap of the readers holds for TGA, before anything is made.
TEST(TgaBounds, PixelCapRefusesBeforeDecoding) {
  TempDir d;
  const std::string p = d.write("cap.tga", tgaHeader(3, 40, 30, 8) + Bytes(1200, '\x05'));
  EXPECT_EQ(ours(p).rc, 1);
  const uint64_t before = ImgMaxPixels_ForTest(1199);
  const Grey g = ours(p);
  ImgMaxPixels_ForTest(before);
  EXPECT_EQ(g.rc, -3);
  EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "TGA: the image has more than 2^28 pixels");
}

}  // namespace
