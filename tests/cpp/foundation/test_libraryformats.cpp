// Sizing of the image library's formats before their pixels are decoded.
//
// Hostile files: announcing more than their data codes (far more, or one
// pixel more), cut short, or of a format or coding that is refused. Each is
// read in a child limited to a few seconds and 100 MB more address space,
// so a regression (a loader that spins, or allocates the announced image)
// fails here instead of stalling the run: before the checks, the XBM, IFF
// and SGI files below never returned, the WBMP one took 9 s, the GIF, PNG,
// JPEG, PCX and run-length BMP ones made the library allocate 0.5 to 4 GB,
// and cut JPEG, GIF, TGA and PCX files were read with invented pixels.
// Most sit beside their valid twin, which is read with the right pixels.
//
// Each bound is also tested at its edge: a file as dense as its coding
// allows, or coding exactly its last pixel, is read; one pixel more (or a
// byte less) is refused with the bound's own reason.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/case_table.h"
#include "support/common_text.h"
#include "support/format_files.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

using namespace libfmt;

// ------------------------------------------------------------ hostile files

struct Hostile {
  const char *name;  // also the file name, with its extension
  Bytes bytes;
  std::string answer;  // readAnswer, for a refusal the code and the reason
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.name; }

// Small headers that announce far more than their data: each under 1 KB.
std::vector<Hostile> HostileFiles() {
  const Bytes ilbm = Bytes("ILBM") + "BMHD" + be32(20) + be16(65535) + be16(65535) + zeros(4) +
                     Bytes{8, 0, 1, 0} + zeros(2) + Bytes{1, 1} + be16(65535) + be16(65535) +
                     "BODY" + be32(8) + Bytes(8, '\x80');
  const Bytes xbm =
      "#define a_width 30000\n#define a_height 30000\nstatic char a_bits[] = {\n0x00,0x";
  const std::string bmpRunLength = refused("BMP", "run-length coded files are not read");
  auto bmpRle = [](int bpp, int code) {
    return Bytes("BM") + le32(64) + le32(0) + le32(62) + le32(40) + le32(16384) + le32(16384) +
           le16(1) + le16(bpp) + le32(code) + le32(2) + zeros(8) + le32(2) + le32(0) +
           Bytes("\0\0\0\0\xff\xff\xff\0", 8) + Bytes{0, 1};
  };
  return {
      // The five files users sent, made again.
      {"xbm-80-bytes-data-stops.xbm", xbm + Bytes(80 - xbm.size(), ' '), notRead("XBM")},
      {"wbmp-18-bytes-65535-square.wbmp", Bytes{0, 0} + "\x83\xff\x7f\x83\xff\x7f" + zeros(10),
       noSignature("WBMP")},
      {"gif-29-bytes-30000-square.gif", gifFile(30000, 30000, Bytes{2, 0, 1}),
       refused("GIF", "the image has more than 2^28 pixels")},
      {"sgi-522-bytes-60000-square.sgi", sgiHeader(0, 3, 60000, 60000, 1) + zeros(10),
       beyond("SGI")},
      {"iff-ilbm-56-bytes-65535-square.iff", Bytes("FORM") + be32(ilbm.size()) + ilbm,
       notRead("IFF/LBM")},
      // More of the same kind.
      {"wbmp-extension-header-ends.wbmp", Bytes{0, '\x80', '\x80'}, noSignature("WBMP")},
      {"gif-1696-square-data-for-a-few-rows.gif", gifLiteral(1696, 1696, ramp, 100),
       endsEarly("GIF")},
      {"gif-data-ends-early.gif", gifFile(300, 300, Bytes{9, 0, 1}), endsEarly("GIF")},
      // After a clear and one literal the next entry is 258: 300 is no code.
      {"gif-undefined-code.gif", gifFile(16, 16, lzw9({256, 5, 300, 257})),
       refused("GIF", "the compressed data holds a code it has not defined")},
      {"sgi-rle-table-beyond-file.sgi", sgiHeader(1, 3, 60000, 60000, 1) + zeros(100),
       beyond("SGI")},
      {"bmp-rle8-16384-square.bmp", bmpRle(8, 1), bmpRunLength},
      {"bmp-rle4-16384-square.bmp", bmpRle(4, 2), bmpRunLength},
      {"png-rgba16-16384-square.png", pngFile(16384, 16384, 16, 6), beyond("PNG")},
      {"png-grey1-16384-square.png", pngFile(16384, 16384, 1, 0), beyond("PNG")},
      {"jpeg-grey-16384-square.jpg", jpegFile(0xc0, 16384, 16384, 1), beyond("JPEG")},
      {"jpeg-progressive-16384-square.jpg", jpegFile(0xc2, 16384, 16384, 1), beyond("JPEG")},
      {"jpeg-rgb-9000-square.jpg", jpegFile(0xc0, 9000, 9000, 3), beyond("JPEG")},
      {"jpeg-arithmetic-64-square.jpg", jpegFile(0xc9, 64, 64, 1),
       refused("JPEG", "arithmetic-coded files are not read")},
      {"pcx-rle-16384-square.pcx", pcxHeader(1, 8, 1, 16384, 16384, 16384) + Bytes("\xc1\x00", 2),
       endsEarly("PCX")},
      {"pcx-line-shorter-than-row.pcx", pcxHeader(1, 8, 3, 64, 4, 8) + Bytes(40, '\xc1'),
       refused("PCX", "the header cannot be read")},
      {"pfm-16384-square.pfm", Bytes("Pf\n16384 16384\n-1.0\n") + zeros(16), beyond("PFM")},
      {"tga-rle-16384-square.tga",
       tgaFile(11, 16384, 16384, Bytes(400, '\xff')), endsEarly("TGA")},
      {"pgm-16384-square.pgm", Bytes("P5\n16384 16384\n255\n") + zeros(20), beyond("netpbm")},
      {"pgm-20000-square.pgm", Bytes("P5\n20000 20000\n255\n") + zeros(20),
       refused("netpbm", "the image has more than 2^28 pixels")},
      {"sun-raster-rle-16384-square.ras",
       be32(0x59a66a95) + be32(16384) + be32(16384) + be32(8) + be32(0) + be32(2) + be32(0) +
           be32(0) + Bytes("\x80\xff\x07", 3),
       notRead("Sun raster")},
      // The library would load these at one small size whatever they hold.
      {"koala-short.koa", Bytes{0, 0x60} + zeros(100), notRead("KOALA")},
      {"pcd-short.pcd", zeros(900), notRead("PCD")},
  };
}

class HostileFile : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFile, IsAnsweredQuicklyWithItsReason) {
  const Hostile &c = GetParam();
  ASSERT_LT(c.bytes.size(), 1024u);
  TempDir d;
  const std::string p = d.write(c.name, c.bytes);
  EXPECT_EQ(limitedAnswer(p), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFile, ::testing::ValuesIn(HostileFiles()),
                         [](const ::testing::TestParamInfo<Hostile> &i) {
                           return testName(i.param.name);
                         });

// ------------------------------------------------------------ twins

// A valid file and a hostile twin made from it (or on its own). The valid
// file is read with its pixels; the hostile one is refused with its reason.
struct Twin {
  const char *name;  // the file name of both, extension included
  Bytes (*valid)();  // nullptr: the format has no readable file
  int w, h;
  int (*pixel)(int, int);
  int tolerance;
  Bytes (*hostile)(const Bytes &valid);
  std::string answer;
};

void PrintTo(const Twin &c, std::ostream *os) { *os << c.name; }

// 18 bytes of TGA header of image type t announcing 65535 x 4096.
template <int t>
Bytes tgaType(const Bytes &) { return tgaFile(t, 65535, 4096, "").substr(0, 18); }

std::vector<Twin> TwinFiles() {
  auto cut = [](const Bytes &b) { return cutHalf(b); };
  auto cutOne = [](const Bytes &b) { return cutLast(b); };
  return {
      {"png-8-bit.png", png8Large, 128, 64, ramp, 0, cut, endsEarly("PNG")},
      {"png-16-bit.png", png16, 37, 21, ramp16, 0,
       [](const Bytes &) { return pngFile(16384, 16384, 16, 0); }, beyond("PNG")},
      {"bmp.bmp", bmp8, 37, 21, ramp, 0, cutOne, beyond("BMP")},
      {"pgm.pgm", pgmRaw, 37, 21, ramp, 0, cutOne, beyond("netpbm")},
      {"pgm-ascii.pgm", pgmAscii, 37, 21, ramp, 0, cut, beyond("netpbm")},
      {"sgi.sgi", sgi, 37, 21, ramp, 0, cutOne, beyond("SGI")},
      {"wbmp.wbmp", wbmp, 37, 21, dots, 0, cutOne, noSignature("WBMP")},
      // TGA: every image type the library does not decode is refused before
      // the library allocates the image it announces.
      {"tga-type-0.tga", tgaRaw, 37, 21, ramp, 0, tgaType<0>,
       refused("TGA", "image types other than 1 to 3 and 9 to 11 are not read")},
      {"tga-type-4.tga", tgaRaw, 37, 21, ramp, 0, tgaType<4>, noSignature("TGA")},
      {"tga-type-32.tga", tgaRaw, 37, 21, ramp, 0, tgaType<32>,
       refused("TGA", "image types other than 1 to 3 and 9 to 11 are not read")},
      {"tga-type-33.tga", tgaRaw, 37, 21, ramp, 0, tgaType<33>,
       refused("TGA", "image types other than 1 to 3 and 9 to 11 are not read")},
      {"tga-type-255.tga", tgaRaw, 37, 21, ramp, 0, tgaType<255>, noSignature("TGA")},
      // With the format's footer the library knows the file by its content.
      {"tga-type-32-footer.tga", tgaRaw, 37, 21, ramp, 0,
       [](const Bytes &) { return tgaType<32>("") + kTgaFooter; },
       refused("TGA", "image types other than 1 to 3 and 9 to 11 are not read")},
      {"tga-rle.tga", tgaRle, 64, 48, ramp, 0, cut, endsEarly("TGA")},
      {"tga-rle-24-bit.tga", tgaRle24, 64, 48, ramp, 1, cut, endsEarly("TGA")},
      {"tga-rle-mapped.tga", tgaRleMapped, 64, 48, ramp, 0, cut, endsEarly("TGA")},
      // 1186 bytes announcing 300 x 300 and coding 25600 pixels.
      {"tga-rle-mapped-1186-bytes.tga", tgaRleMapped, 64, 48, ramp, 0,
       [](const Bytes &) { return tgaFile(9, 300, 300, tgaRuns(200, 1)); }, endsEarly("TGA")},
      {"pcx-rle.pcx", pcxRle, 37, 21, ramp, 0, cut, endsEarly("PCX")},
      {"pcx-rle-24-bit.pcx", pcxRle24, 37, 21, ramp, 1, cut, endsEarly("PCX")},
      // Its rows would be read wrong.
      {"pcx-raw.pcx", pcxRle, 37, 21, ramp, 0,
       [](const Bytes &) { return pcxFile(37, 21, ramp, false); },
       refused("PCX", "uncompressed files are not read")},
      {"gif.gif", gif, 64, 48, ramp, 0, cut, endsEarly("GIF")},
      {"gif-full-table.gif", gifNoClear, 80, 80, ramp, 0,
       [](const Bytes &) { return gifLiteral(80, 80, ramp, 6399, true, false); }, endsEarly("GIF")},
      {"jpeg-grey.jpg", jpegGrey, 128, 64, slope, 3, cut, endsEarly("JPEG")},
      {"jpeg-baseline.jpg", jpegBaseline, 128, 64, slope, 3, cut, endsEarly("JPEG")},
      {"jpeg-progressive.jpg", jpegProgressive, 128, 64, slope, 3, cut, endsEarly("JPEG")},
      // 1000 bytes, 8 of them coding blocks: the comment codes no pixel.
      {"jpeg-comment-padded.jpg", jpegGrey, 128, 64, slope, 3,
       [](const Bytes &) { return jpegFile(0xc0, 700, 700, 1, 8, 848); }, beyond("JPEG")},
      // Bytes 00 60 make any file a KOALA image to the library.
      {"koala-7-bytes.png", png8, 37, 21, ramp, 0,
       [](const Bytes &) { return Bytes{0, 0x60} + "abcde"; }, notRead("KOALA")},
      // Empty whatever its name (the library's look at the content of an
      // empty file read what memory held), refused as such, naming the
      // format the name gives.
      {"pcd-empty.pcd", nullptr, 0, 0, nullptr, 0, [](const Bytes &) { return Bytes(); },
       refused("PCD", "the file is empty")},
  };
}

class TwinFile : public ::testing::TestWithParam<Twin> {};

TEST_P(TwinFile, HostileIsRefusedWithItsReasonAndValidTwinIsRead) {
  const Twin &c = GetParam();
  TempDir d;
  const Bytes valid = c.valid ? c.valid() : Bytes();
  if (c.valid) {
    ASSERT_FALSE(valid.empty());
    TempDir v;
    expectPixels(v.write(c.name, valid), c.w, c.h, c.pixel, c.tolerance);
  }
  EXPECT_EQ(limitedAnswer(d.write(c.name, c.hostile(valid))), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Files, TwinFile, ::testing::ValuesIn(TwinFiles()),
                         [](const ::testing::TestParamInfo<Twin> &i) {
                           return testName(i.param.name);
                         });

// ------------------------------------------------------------ whole headers

// The library's look at a file's content, and its header-only load, read a
// fixed number of bytes without looking at how many they got, and branched
// on what memory held before: valgrind over the fuzz corpus (make
// valgrind-readers) found these shapes, empty and cut files, a TGA footer
// that overlaps its header, colour-mapped TGA without a map (read natively
// as corrupt, under valgrind as a 12 x 8 image), PCX headers without their
// rows. Each is refused for its own reason before the library reads a byte
// of it; valid files of the same shapes are read.
struct ShortHeader {
  const char *name;
  Bytes bytes;
  std::string answer;
};

const char *const kTgaMapType = "the colour-map type is neither 0 nor 1";
const char *const kTgaNoMap = "a colour-mapped image without its colour map";
const char *const kTgaType = "image types other than 1 to 3 and 9 to 11 are not read";
const char *const kTgaDepth = "this image type is not read at this pixel depth";

// A TGA footer pointing at an extension area at `extension` (0: none).
Bytes tgaFooter(uint32_t extension) {
  return le32(extension) + le32(0) + Bytes("TRUEVISION-XFILE.", 17) + zeros(1);
}
// The 495-byte extension area: its own size first, the rest unset.
Bytes tgaExtension() { return le16(495) + zeros(493); }
// 18 bytes of TGA header: colour-map type, image type, map length and entry
// bits (24 by default when there is a map), 12 x 8 pixels of `depth` bits.
Bytes tgaMapHead(int mapType, int type, unsigned mapLength, int mapBits = 24, int depth = 8) {
  return Bytes{0, static_cast<char>(mapType), static_cast<char>(type)} + le16(0) +
         le16(mapLength) + byte(mapLength ? mapBits : 0) + le16(0) + le16(0) + le16(12) +
         le16(8) + byte(depth) + byte(0x20);
}
// A 16-bit SGI of 12 x 8 raw samples: the header says 2 bytes a sample.
Bytes sgi16() {
  Bytes b = sgiHeader(0, 2, 12, 8, 1);
  b[3] = 2;
  return b + zeros(2 * 12 * 8);
}

// The table of the files (support/case_table.h): a file's bytes, some of
// them saved by the library, are made in its own test only.
void ShortHeaders(CaseTable<ShortHeader> &t) {
  struct Row {
    const char *name;
    Bytes (*bytes)();
    std::string answer;
  };
  std::vector<Row> cases;
  // Empty: the format the name gives is named (TIFF, TGA, PCX, PFM and
  // netpbm are never the library's), or none when it gives none.
  const struct {
    const char *name, *format;
  } empties[] = {{"empty.png", "PNG"},  {"empty.tga", "TGA"},     {"empty.wbmp", "WBMP"},
                 {"empty.wbm", "WBMP"}, {"empty.pcx", "PCX"},     {"empty.pfm", "PFM"},
                 {"empty.pgm", "netpbm"}, {"empty.tif", "TIFF"},  {"empty.img", nullptr},
                 {"empty", nullptr}};
  for (const auto &e : empties)
    cases.push_back({e.name, [] { return Bytes(); },
                     e.format ? refused(e.format, "the file is empty") : "-3 | the file is empty"});
  const std::vector<Row> rest = {
      {"one-zero-byte.tga", [] { return zeros(1); }, noSignature("TGA")},
      {"one-zero-byte.wbm", [] { return zeros(1); }, noSignature("WBMP")},
      // Colour-mapped TGA: type 9 with a colour-map type of 0x60 (89 bytes
      // with a footer, found by fuzzing), without a map, with an empty map,
      // a map cut short.
      {"tga-mapped-map-type-0x60.tga",
       [] {
         return byte(1) + tgaMapHead(0x60, 9, 0).substr(1) + "x" + tgaRuns(22, 7) + tgaFooter(0);
       },
       refused("TGA", kTgaMapType)},
      {"tga-mapped-no-map.tga", [] { return tgaMapHead(0, 9, 0) + tgaRuns(1, 7); },
       refused("TGA", kTgaNoMap)},
      {"tga-mapped-empty-map.tga", [] { return tgaMapHead(1, 1, 0) + zeros(96); },
       refused("TGA", kTgaNoMap)},
      {"tga-map-cut.tga", [] { return tgaMapHead(1, 1, 256) + zeros(3 * 256 - 1); },
       refused("TGA", kHeaderCut)},
      // A 15-bit map takes 2 bytes an entry: 256 entries cut by one byte;
      // a map on a grey image is skipped, but must be whole too.
      {"tga-map-15-bit-cut.tga", [] { return tgaMapHead(1, 1, 256, 15) + zeros(2 * 256 - 1); },
       refused("TGA", kHeaderCut)},
      {"tga-map-15-bit-whole.tga",
       [] { return tgaMapHead(1, 1, 256, 15) + zeros(2 * 256) + zeros(96); },
       "1 12x8 | "},
      // Whole, before pixels one byte short: the bound counts the map and
      // the ID field before it.
      {"tga-map-15-bit-pixels-cut.tga",
       [] { return tgaMapHead(1, 1, 256, 15) + zeros(2 * 256) + zeros(95); },
       beyond("TGA")},
      {"tga-id-field-pixels-cut.tga",
       [] { return byte(255) + tgaMapHead(0, 3, 0).substr(1) + zeros(255 + 95); },
       beyond("TGA")},
      {"tga-unused-map-cut.tga", [] { return tgaMapHead(1, 3, 300, 15) + zeros(2 * 300 - 1); },
       refused("TGA", kHeaderCut)},
      // An ID field of 255 bytes, cut by one byte (no pixels after it), or
      // whole before a map cut by one byte.
      {"tga-id-field-cut.tga",
       [] { return byte(255) + tgaMapHead(0, 3, 0).substr(1) + zeros(254); },
       refused("TGA", kHeaderCut)},
      {"tga-id-field-then-map-cut.tga",
       [] { return byte(255) + tgaMapHead(1, 1, 4, 15).substr(1) + zeros(255) + zeros(7); },
       refused("TGA", kHeaderCut)},
      // Named .tga, with no footer: a colour-map type of 2 reaches its own
      // reason, not that of a missing signature.
      {"tga-map-type-2.tga", [] { return tgaMapHead(2, 3, 0) + zeros(96); },
       refused("TGA", kTgaMapType)},
      {"tga-header-17-bytes.tga", [] { return tgaMapHead(0, 3, 0).substr(0, 17); },
       noSignature("TGA")},
      // Pixel depths an image type does not have (1-bit grey among them,
      // as netpbm refuses it), map entries of 12 bits; 16-bit grey (grey
      // and alpha) and 8-bit map entries (grey levels) are read.
      {"tga-grey-16-bit.tga", [] { return tgaMapHead(0, 3, 0, 0, 16) + zeros(192); }, "1 12x8 | "},
      {"tga-grey-1-bit.tga", [] { return tgaMapHead(0, 3, 0, 0, 1) + zeros(12); },
       noSignature("TGA")},
      {"tga-grey-1-bit-footer.tga",
       [] { return tgaMapHead(0, 3, 0, 0, 1) + zeros(12) + tgaFooter(0); },
       refused("TGA", kTgaDepth)},
      {"tga-rgb-8-bit.tga", [] { return tgaMapHead(0, 2, 0, 0, 8) + zeros(96); },
       refused("TGA", kTgaDepth)},
      {"tga-mapped-map-8-bit.tga", [] { return tgaMapHead(1, 1, 4, 8) + zeros(4) + zeros(96); },
       "1 12x8 | "},
      {"tga-mapped-map-12-bit.tga", [] { return tgaMapHead(1, 1, 4, 12) + zeros(8) + zeros(96); },
       refused("TGA",
               "colour maps of other than 8-, 15-, 16-, 24- or 32-bit entries are not read")},
      // An index past the end of the map, or below its first entry (here 2).
      {"tga-index-past-map.tga",
       [] { return tgaMapHead(1, 1, 4) + zeros(12) + zeros(95) + byte(4); },
       refused("TGA", "a pixel's colour index lies outside the colour map")},
      {"tga-index-below-first-entry.tga",
       [] {
         return tgaMapHead(1, 1, 4).replace(3, 2, Bytes{2, 0}) + zeros(12) + Bytes(95, 2) + byte(1);
       },
       refused("TGA", "a pixel's colour index lies outside the colour map")},
      {"tga-width-0.tga", [] { return tgaMapHead(0, 3, 0).replace(12, 2, zeros(2)) + zeros(8); },
       refused("TGA", "the width or the height is 0")},
      // Raw pixels one byte short; run-length data that stops inside a raw
      // packet, or after a run that ends a row, before the last pixel.
      {"tga-raw-cut.tga", [] { return tgaMapHead(0, 3, 0) + zeros(95); }, beyond("TGA")},
      {"tga-rle-cut-in-raw-packet.tga",
       [] { return tgaMapHead(0, 11, 0) + Bytes{0x5f} + zeros(95); },
       endsEarly("TGA")},
      {"tga-rle-cut-after-a-row.tga",
       [] { return tgaMapHead(0, 11, 0) + Bytes{'\x8b', 9} + Bytes(12, '\0') + zeros(84); },
       endsEarly("TGA")},
      // A footer where the file has no room for it after the header: 24
      // bytes (found by fuzzing; the library asked for some 4 GB), and 40.
      // The footer is never read: each is refused for its header.
      {"tga-footer-24-bytes.tga",
       [] { return Bytes{0, '\x96', 3, 0, 0, 0} + Bytes("TRUEVISION-XFILE.", 18); },
       refused("TGA", kTgaMapType)},
      {"tga-footer-24-bytes-no-map.tga",
       [] { return Bytes{0, 0, 3, 0, 0, 0} + Bytes("TRUEVISION-XFILE.", 18); },
       refused("TGA", kTgaDepth)},
      {"tga-footer-only-20-bytes.tga", [] { return zeros(2) + Bytes("TRUEVISION-XFILE.", 18); },
       refused("TGA", kTgaType)},
      {"tga-footer-over-header.tga",
       [] { return tgaMapHead(0, 3, 0).substr(0, 14) + tgaFooter(0); },
       refused("TGA", kTgaDepth)},
      {"tga-footer-40-bytes-map-type-5.tga",
       [] {
         return Bytes("\x00\x05\x00\x01\x00\xfa\x00\x00\x08\x18\x00\x00\x0c\x00\x08\x00\x08\x09"
                      "\x00\x00\x00\x00",
                      22) +
                Bytes("TRUEVISION-XFILE.", 18);
       },
       refused("TGA", kTgaMapType)},
      // A PCX header of 8-bit one-plane rows with nothing after it (two such
      // 128-byte files were read with a palette marker memory held).
      {"pcx-header-only.pcx", [] { return pcxHeader(1, 8, 1, 12, 12, 12); }, endsEarly("PCX")},
      {"pcx-header-and-rows.pcx", [] { return pcxFile(12, 12, ramp).substr(0, 128 + 2 * 12 * 12); },
       refused("PCX", "the 256-colour palette that ends the file is missing or cut short")},
      // PCX is decoded by our own code: known by its content (1 or 8 bits a
      // plane) or, at 2 or 4 bits, by its name and whole header.
      {"pcx-header-cut.pcx", [] { return pcxHeader(1, 8, 1, 12, 12, 12).substr(0, 127); },
       refused("PCX", kHeaderCut)},
      {"pcx-2-bit-header-cut.pcx", [] { return pcxHeader(1, 2, 1, 12, 12, 4).substr(0, 127); },
       noSignature("PCX")},
      {"pcx-encoding-2.pcx", [] { return pcxHeader(2, 8, 1, 12, 12, 12) + zeros(200); },
       noSignature("PCX")},
      {"pcx-2-bit-raw.pcx", [] { return pcxHeader(0, 2, 1, 12, 12, 4) + zeros(48); },
       refused("PCX", "uncompressed files are not read")},
      {"pcx-2-bit-cut-in-rows.pcx", [] { return pcxHeader(1, 2, 1, 12, 12, 4) + zeros(47); },
       endsEarly("PCX")},
      {"pcx-4-bit-in-2-planes.pcx", [] { return pcxHeader(1, 4, 2, 12, 12, 6) + zeros(200); },
       refused("PCX", "images of 4-bit pixels in 2 planes are not read")},
      {"pcx-8-bit-in-2-planes.pcx", [] { return pcxHeader(1, 8, 2, 12, 12, 12) + zeros(400); },
       refused("PCX", "images of 8-bit pixels in 2 planes are not read")},
      {"pcx-1-bit-in-0-planes.pcx", [] { return pcxHeader(1, 1, 0, 12, 12, 2) + zeros(200); },
       refused("PCX", "images of 1-bit pixels in 0 planes are not read")},
      {"pcx-1-bit-in-5-planes.pcx", [] { return pcxHeader(1, 1, 5, 12, 12, 2) + zeros(200); },
       refused("PCX", "images of 1-bit pixels in 5 planes are not read")},
      {"pcx-window-inverted.pcx",
       [] {
         return byte(10) + pcxHeader(1, 8, 1, 4, 4, 4).substr(1, 3) + le16(10) +
                pcxHeader(1, 8, 1, 4, 4, 4).substr(6) + zeros(16) + greyPalette(Bytes{0x0c});
       },
       refused("PCX", kUnreadHeader)},
      {"pcx-65536-square.pcx", [] { return pcxHeader(1, 1, 1, 65536, 65536, 8192) + zeros(400); },
       refused("PCX", "the image has more than 2^28 pixels")},
      // 128 MB of lines announced in 400 bytes: refused before any buffer.
      {"pcx-4-planes-16384-square.pcx",
       [] { return pcxHeader(1, 1, 4, 16384, 16384, 2048) + Bytes(400, '\xff'); },
       endsEarly("PCX")},
      // The last run's value is missing.
      {"pcx-run-value-missing.pcx",
       [] { return pcxHeader(1, 1, 1, 8, 2, 1) + Bytes("\x00\xc1", 2); },
       endsEarly("PCX")},
      {"bmp-file-header-only.bmp", [] { return bmp8().substr(0, 16); }, refused("BMP", kHeaderCut)},
      {"bmp-info-header-cut.bmp", [] { return bmp8().substr(0, 14 + 39); },
       refused("BMP", kHeaderCut)},
      {"bmp-palette-cut.bmp", [] { return bmp8().substr(0, 14 + 40 + 4 * 256 - 1); },
       refused("BMP", kHeaderCut)},
      {"png-image-header-cut.png", [] { return png8().substr(0, 32); }, refused("PNG", kHeaderCut)},
      {"pfm-scale-line-cut.pfm", [] { return Bytes("PF\n12 8\n-1.0"); },
       refused("PFM", kUnreadHeader)},
      {"pfm-magic-only.pfm", [] { return Bytes("Pf\n"); }, refused("PFM", kUnreadHeader)},
      {"pgm-no-byte-after-maxval.pgm", [] { return Bytes("P5\n12 8\n255"); },
       refused("netpbm", kUnreadHeader)},
      // Sixteen-bit SGI is refused by its depth, not as unreadable.
      {"sgi-16-bit.sgi", [] { return sgi16(); },
       refused("SGI", "images of 2 bytes a sample are not read")},
  };
  cases.insert(cases.end(), rest.begin(), rest.end());
  for (const Row &r : cases)
    t.add(testName(r.name), [&r] { return ShortHeader{r.name, r.bytes(), r.answer}; });
}

class ShortHeaderFile : public ::testing::TestWithParam<CaseName> {};

TEST_P(ShortHeaderFile, IsRefusedBeforeTheLibraryReadsIt) {
  const ShortHeader c = MakeCase(ShortHeaders, GetParam());
  TempDir d;
  EXPECT_EQ(limitedAnswer(d.write(c.name, c.bytes)), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Files, ShortHeaderFile, ::testing::ValuesIn(CaseNames(ShortHeaders)),
                         NameOfCase);

// The whole-header checks refuse no valid file: a TGA with its footer and an
// extension area that ends where the footer starts, one with a footer and no
// extension area, colour-mapped files with their map, an 8-bit BMP with its
// whole palette and a 2 x 2 8-bit PCX (the smallest the library reads, with
// its palette).
TEST(LibraryFormats, ValidFilesPassTheWholeHeaderChecks) {
  TempDir d;
  const Bytes raw = tgaRaw();
  expectPixels(d.write("footer-extension.tga",
                       raw + tgaExtension() + tgaFooter(static_cast<uint32_t>(raw.size()))),
               37, 21, ramp);
  expectPixels(d.write("footer.tga", raw + tgaFooter(0)), 37, 21, ramp);
  // The footer and the extension area follow the last pixel and are never
  // read: one cut by a byte, or pointing beyond the file, spoils nothing.
  expectPixels(d.write("extension-cut.tga", raw + tgaExtension().substr(1) +
                                                tgaFooter(static_cast<uint32_t>(raw.size()))),
               37, 21, ramp);
  expectPixels(d.write("extension-beyond.tga", raw + tgaFooter(1u << 30)), 37, 21, ramp);
  expectPixels(d.write("mapped.tga", tgaFile(1, 12, 8, Bytes(96, '\x07'))), 12, 8,
               [](int, int) { return 7; });
  expectPixels(d.write("mapped-rle.tga", tgaRleMapped()), 64, 48, ramp);
  expectPixels(d.write("palette.bmp", bmp8()), 37, 21, ramp);
  expectPixels(d.write("two-pixels-square.pcx", pcxFile(2, 2, ramp)), 2, 2, ramp);
  expectPixels(d.write("ascii.pgm", pgmAscii()), 37, 21, ramp);
  expectPixels(d.write("raw.pgm", pgmRaw()), 37, 21, ramp);
}

// ------------------------------------------------------------ bounds at their edge

// A file at a bound (as dense as the coding allows, or coding exactly its
// last pixel) is read at its size; the same just past it is refused with
// the bound's reason.
struct Edge {
  const char *name;
  Bytes (*at)();  // nullptr: no file at the bound worth reading here
  int rc, w, h;   // what reading it gives
  Bytes (*past)();
  std::string answer;
};

void PrintTo(const Edge &c, std::ostream *os) { *os << c.name; }

// PNG: deflate codes at most 1032 bytes of rows a byte of file. A file of S
// bytes announcing 8-bit rows of 1032 S + 1 bytes.
Bytes pngPastRatio() {
  const size_t s = pngFile(1, 1, 8, 0).size();
  const unsigned h = 8, w = static_cast<unsigned>((1032 * s + 1 + h - 1) / h);
  return pngFile(w, h, 8, 0);
}
Bytes pngFlat() {
  return saved(FIF_PNG, greyBitmap(4096, 4096, [](int, int) { return 0; }, 1),
               PNG_Z_BEST_COMPRESSION);
}

Edge edges[] = {
    {"png-deflate-ratio.png", pngFlat, 1, 4096, 4096, pngPastRatio, beyond("PNG")},
    // A DC-only progressive scan codes a flat block in one bit: 64 bytes
    // code 512 blocks (256 x 128), not 513 (216 x 152).
    {"jpeg-one-bit-a-block.jpg", [] { return jpegFile(0xc2, 256, 128, 1, 64); }, 1, 256, 128,
     [] { return jpegFile(0xc2, 216, 152, 1, 64); }, beyond("JPEG")},
    // Of the scan's bytes, a stuffed 0xFF 0x00 pair is one, fill bytes and
    // restart markers none: 60 + 4 + 1 = 65 bytes, not enough for 521 blocks.
    {"jpeg-stuffing-fill-and-restarts.jpg", nullptr, 0, 0, 0,
     [] {
       return jpegFile(0xc2, 8 * 521, 8, 1, 0, 0,
                       zeros(60) + Bytes("\xff\x00\xff\x00\xff\x00\xff\x00", 8) +
                           Bytes("\xff\xd0\xff\xd1\xff\xff\x00", 7));
     },
     beyond("JPEG")},
    // A baseline scan needs two bits a block (a DC code and an end of block).
    {"jpeg-baseline-two-bits-a-block.jpg", [] { return jpegFile(0xc0, 128, 128, 1, 64); }, 1,
     128, 128, [] { return jpegFile(0xc0, 128, 136, 1, 64); }, endsEarly("JPEG")},
    {"jpeg-flat-optimised.jpg",
     [] { return saved(FIF_JPEG, greyBitmap(2048, 2048, flat), JPEG_OPTIMIZE); }, 1, 2048, 2048,
     nullptr, ""},
    {"jpeg-flat-progressive.jpg",
     [] { return saved(FIF_JPEG, greyBitmap(2048, 2048, flat), JPEG_OPTIMIZE | JPEG_PROGRESSIVE); },
     1, 2048, 2048, nullptr, ""},
    // Run-length TGA: runs of 128 pixels, exactly the image, one pixel more
    // announced, or a last run one pixel longer than the image.
    {"tga-rle-runs.tga", [] { return tgaFile(11, 128, 4, tgaRuns(4, 7)); }, 1, 128, 4,
     [] { return tgaFile(11, 129, 4, tgaRuns(4, 7)); }, endsEarly("TGA")},
    // A last run past the last pixel: its excess is ignored, as netpbm
    // ignores it.
    {"tga-rle-run-past-last-pixel.tga", [] { return tgaFile(11, 127, 4, tgaRuns(4, 7)); }, 1,
     127, 4, nullptr, ""},
    {"tga-rle-mapped-runs.tga", [] { return tgaFile(9, 128, 4, tgaRuns(4, 7)); }, 1, 128, 4,
     [] { return tgaFile(9, 128, 4, tgaRuns(4, 7).substr(0, 7)); }, endsEarly("TGA")},
    {"tga-rle-flat-2048.tga",
     [] { return saved(FIF_TARGA, greyBitmap(2048, 2048, flat), TARGA_SAVE_RLE); }, 1, 2048, 2048,
     nullptr, ""},
    // Run-length PCX: runs of 63, the longest, two to a 126-byte row; the
    // last one's value missing.
    {"pcx-rle-runs.pcx",
     [] { return pcxHeader(1, 8, 1, 126, 3, 126) + Bytes(12, '\xff') + greyPalette(Bytes{0x0c}); },
     1, 126, 3,
     [] { return pcxHeader(1, 8, 1, 126, 3, 126) + Bytes(11, '\xff') + greyPalette(Bytes{0x0c}); },
     endsEarly("PCX")},
    // Runs go on into the next row: 300 bytes in rows of 100 take five runs
    // of 63, and four and a half code too few.
    {"pcx-rle-runs-cross-rows.pcx",
     [] { return pcxHeader(1, 8, 1, 100, 3, 100) + Bytes(10, '\xff') + greyPalette(Bytes{0x0c}); },
     1, 100, 3,
     [] { return pcxHeader(1, 8, 1, 100, 3, 100) + Bytes(9, '\xff') + greyPalette(Bytes{0x0c}); },
     endsEarly("PCX")},
    // GIF: LZW data coding exactly the frame, or one pixel less.
    {"gif-lzw-every-pixel.gif", [] { return gifLiteral(40, 30, ramp, 1200); }, 1, 40, 30,
     [] { return gifLiteral(40, 30, ramp, 1199); }, endsEarly("GIF")},
    {"gif-lzw-no-end-code.gif", [] { return gifLiteral(40, 30, ramp, 1200, false); }, 1, 40, 30,
     [] { return gifLiteral(40, 30, ramp, 1199, false); }, endsEarly("GIF")},
    {"gif-flat-2048.gif", [] { return saved(FIF_GIF, greyBitmap(2048, 2048, flat)); }, 1, 2048,
     2048, nullptr, ""},
    // PFM: the header counts.
    {"pfm-header-and-floats.pfm", [] { return pfmFile(7, 5, [](int, int) { return 9.f; }); }, 2, 7,
     5, [] { return cutLast(pfmFile(7, 5, [](int, int) { return 9.f; })); }, beyond("PFM")},
    {"sgi-raw-rows.sgi", sgi, 1, 37, 21, [] { return cutLast(sgi()); }, beyond("SGI")},
    // 2^28 pixels is the most any reader allocates: a GIF of 16385 x 16384
    // is refused before its data is looked at (reading one of 2^28 pixels
    // here would take 0.5 GB).
    {"gif-over-2-to-the-28.gif", nullptr, 0, 0, 0,
     [] { return gifLiteral(16385, 16384, flat, 300); },
     refused("GIF", "the image has more than 2^28 pixels")},
};

class BoundEdge : public ::testing::TestWithParam<Edge> {};

TEST_P(BoundEdge, FileAtTheBoundIsReadAndOnePastIsRefused) {
  const Edge &c = GetParam();
  TempDir d;
  if (c.at) {
    const std::string p = d.write(c.name, c.at());
    EXPECT_EQ(limitedAnswer(p), std::to_string(c.rc) + " " + std::to_string(c.w) + "x" +
                                    std::to_string(c.h) + " | ");
  }
  if (c.past) {
    TempDir e;
    EXPECT_EQ(limitedAnswer(e.write(c.name, c.past())), c.answer);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BoundEdge, ::testing::ValuesIn(edges),
                         [](const ::testing::TestParamInfo<Edge> &i) {
                           return testName(i.param.name);
                         });

// ------------------------------------------------------------ every factor of every bound

// The answer of the format's own check for a file, given what the readers
// give it (the size of the library's header-only load where the format has
// one): "passes" or its reason. For files whose pixels only the check can
// judge: PNG data as dense as deflate allows cannot be made here.
std::string checkAnswer(const std::string &path) {
  const FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(path.c_str(), 0);
  const imglib::Format *row = imglib::formatRow(fif);
  if (!row || !row->check) return "no check";
  imglib::Probe probe;
  probe.path = path.c_str();
  probe.fileSize = static_cast<int64_t>(ReadWholeFile(path).size());
  if (row->sizing == imglib::Sizing::HeaderLoad) {
    FIBITMAP *head = FreeImage_Load(fif, path.c_str(), FIF_LOAD_NOPIXELS);
    if (!head) return "no header";
    probe.w = FreeImage_GetWidth(head);
    probe.h = FreeImage_GetHeight(head);
    probe.bpp = FreeImage_GetBPP(head);
    FreeImage_Unload(head);
  }
  const char *why = row->check(&probe);
  return why ? why : "passes";
}

std::string readAs(int rc, unsigned w, unsigned h) {
  return std::to_string(rc) + " " + std::to_string(w) + "x" + std::to_string(h) + " | ";
}

// An uncompressed BMP of w x |h| pixels at bpp bits (a grey palette up to 8
// bits), rows top-down when h < 0, padded to 4 bytes, `gap` bytes between
// the palette and the pixels (the pixel offset points past them).
Bytes bmpFile(int w, int h, int bpp, unsigned gap = 0) {
  const unsigned colours = bpp <= 8 ? 1u << bpp : 0;
  const uint32_t offset = 54 + 4 * colours + gap;
  const uint32_t row = (static_cast<uint32_t>(w) * bpp + 31) / 32 * 4;
  const int rows = h < 0 ? -h : h;
  Bytes b = Bytes("BM") + le32(offset + row * rows) + le32(0) + le32(offset) + le32(40) +
            le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) + le16(1) +
            le16(bpp) + le32(0) + le32(row * rows) + le32(2835) + le32(2835) + le32(colours) +
            le32(0);
  for (unsigned i = 0; i < colours; ++i)
    b += Bytes(3, static_cast<char>(i * 255 / (colours - 1))) + zeros(1);
  b += Bytes(gap, 'g');
  for (int r = 0; r < rows; ++r)
    for (uint32_t k = 0; k < row; ++k) b += static_cast<char>(ramp(r, static_cast<int>(k)));
  return b;
}

// TGA header, identification field of idLength bytes and colour map of
// mapLength entries of mapDepth bits (none when mapLength is 0); rows
// top-down.
Bytes tgaHead(int type, unsigned w, unsigned h, int depth, int idLength, unsigned mapLength,
              int mapDepth) {
  return Bytes{static_cast<char>(idLength), static_cast<char>(mapLength ? 1 : 0),
               static_cast<char>(type)} +
         le16(0) + le16(mapLength) + byte(mapDepth) + le16(0) + le16(0) + le16(w) + le16(h) +
         byte(depth) + byte(0x20 | (depth == 32 ? 8 : 0)) + Bytes(idLength, 'i') +
         Bytes(mapLength * ((mapDepth + 7) / 8), 'm');
}
// Raw pixels (types 1 to 3).
Bytes tgaRawFile(int type, unsigned w, unsigned h, int depth, int idLength = 0,
                 unsigned mapLength = 0, int mapDepth = 0) {
  Bytes b = tgaHead(type, w, h, depth, idLength, mapLength, mapDepth);
  for (unsigned i = 0; i < w * h * ((depth + 7) / 8); ++i) b += static_cast<char>(i * 7);
  return b;
}
// Run-length pixels (types 9 to 11): runs of 3 pixels and raw packets of 5 in
// turn, the last packet ending with the image.
Bytes tgaRleFile(int type, unsigned w, unsigned h, int depth, int idLength = 0,
                 unsigned mapLength = 0, int mapDepth = 0) {
  Bytes b = tgaHead(type, w, h, depth, idLength, mapLength, mapDepth);
  const unsigned pixelBytes = (depth + 7) / 8;
  unsigned v = 0;
  bool run = true;
  for (unsigned done = 0; done < w * h; run = !run) {
    const unsigned n = std::min(run ? 3u : 5u, w * h - done);
    b += byte(static_cast<int>((run ? 0x80u : 0u) | (n - 1)));
    for (unsigned k = 0; k < (run ? 1 : n) * pixelBytes; ++k) b += static_cast<char>(++v * 13);
    done += n;
  }
  return b;
}

// A run-length PCX of bpp bits in `planes` planes, lines of perLine bytes,
// each byte coded alone (a count of 1 before values that look like counts),
// the last `missing` bytes of the rows left out; the 256-colour palette
// after the rows of an 8-bit one-plane file.
Bytes pcxPlanesFile(int bpp, int planes, unsigned w, unsigned h, unsigned perLine,
                    unsigned missing = 0) {
  Bytes rows;
  for (unsigned i = 0; i + missing < h * planes * perLine; ++i) {
    const int v = static_cast<int>(i * 37) & 0xff;
    if (v >= 0xc0) rows += '\xc1';
    rows += static_cast<char>(v);
  }
  return pcxHeader(1, bpp, planes, w, h, perLine) + rows +
         (bpp == 8 && planes == 1 ? greyPalette(Bytes{0x0c}) : Bytes());
}

// netpbm of each kind at its densest coding: plain bits as bare digits (P1),
// plain samples of one digit and one blank or line end each (P2, P3), packed
// bits (P4), raw samples of one or two bytes by maxval (P5, P6).
Bytes netpbmFile(int kind, unsigned w, unsigned h, unsigned maxval = 255) {
  Bytes b = "P" + std::to_string(kind) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  if (kind != 1 && kind != 4) b += std::to_string(maxval) + "\n";
  const unsigned samples = w * h * (kind == 3 || kind == 6 ? 3 : 1);
  if (kind == 1) {
    for (unsigned i = 0; i < samples; ++i) b += static_cast<char>('0' + i % 2);
  } else if (kind <= 3) {
    for (unsigned i = 0; i < samples; ++i)
      b += Bytes{static_cast<char>('0' + i % 10), i % 13 == 12 ? '\n' : ' '};
  } else if (kind == 4) {
    b += Bytes((w + 7) / 8 * h, '\x5a');
  } else {
    b += Bytes(samples * (maxval > 255 ? 2 : 1), '\x41');
  }
  return b;
}

// SGI of w x h x z 8-bit samples, the header's dimension count dim: raw,
// or run-length with every row of every channel pointing at one shared row
// of runs of 127 pixels (and the rest).
Bytes sgiFile(bool runLength, unsigned dim, unsigned w, unsigned h, unsigned z) {
  Bytes b = sgiHeader(runLength ? 1 : 0, dim, w, h, z);
  const unsigned rows = (dim < 2 ? 1 : h) * (dim < 3 ? 1 : z);
  if (!runLength) {
    for (unsigned i = 0; i < w * rows; ++i) b += static_cast<char>(i * 11);
    return b;
  }
  Bytes runs;
  for (unsigned left = w; left > 0; left -= std::min(left, 127u))
    runs += byte(static_cast<int>(std::min(left, 127u))) + byte(90);
  for (unsigned i = 0; i < rows; ++i) b += be32(512 + 8 * rows);
  for (unsigned i = 0; i < rows; ++i) b += be32(static_cast<uint32_t>(runs.size()));
  return b + runs;
}

// A PNG whose announced pixel bits are exactly 1032 times its size in bytes
// (8 bits each), deflate's densest coding, in 3 rows; plus columns more. Its
// size is made a multiple of 3 by its text chunk, so that the bound falls on
// whole pixels for every bit depth and channel count.
Bytes pngAtRatio(int depth, int colourType, int interlace, unsigned plus) {
  static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const size_t base = pngFile(1, 1, depth, colourType, interlace, 8).size();
  const size_t text = 8 + (3 - base % 3) % 3;
  const size_t s = base + text - 8;
  const unsigned bits = static_cast<unsigned>(depth) * kChannels[colourType];
  const unsigned w = static_cast<unsigned>(8 * 1032 * s / 3 / bits);
  return pngFile(w + plus, 3, depth, colourType, interlace, text);
}

// JPEG: a DC-only progressive scan of `sampling`'s components, w x h a
// whole number of MCUs, coding each block in one bit of zero bytes, with as
// many bytes as the blocks need, less `missing`.
Bytes jpegAtBlocks(unsigned w, unsigned h, const std::vector<int> &sampling, size_t missing) {
  int hMax = 0, vMax = 0;
  for (int f : sampling) {
    hMax = std::max(hMax, f >> 4);
    vMax = std::max(vMax, f & 15);
  }
  size_t blocks = 0;
  for (int f : sampling)
    blocks += (w / 8) * (f >> 4) / hMax * ((h / 8) * (f & 15) / vMax);
  return jpegSampledFile(0xc2, w, h, sampling, blocks / 8 - missing);
}

struct FactorEdge {
  std::string name;      // the file name, with its extension
  Bytes at;              // at the bound
  std::string atAnswer;  // readAnswer of it; "passes" for a file only its check judges
  Bytes past;            // a byte short of it, or announcing one unit more
  std::string pastAnswer;
};

void PrintTo(const FactorEdge &c, std::ostream *os) { *os << c.name; }

std::vector<FactorEdge> FactorEdges() {
  const std::string badHeader = refused("PCX", "the header cannot be read");
  std::vector<FactorEdge> list;
  // BMP: rows of w * bpp bits padded to 4 bytes, after the pixel offset;
  // |height| rows when they run top-down.
  struct Bmp {
    int w, h, bpp;
    unsigned gap;
  };
  for (const Bmp &c : {Bmp{37, 4, 1, 0}, Bmp{13, 4, 4, 0}, Bmp{37, 4, 8, 0}, Bmp{13, 4, 16, 0},
                       Bmp{5, 4, 24, 0}, Bmp{7, 4, 32, 0}, Bmp{5, -4, 24, 0},
                       Bmp{37, 4, 8, 100}}) {
    const Bytes b = bmpFile(c.w, c.h, c.bpp, c.gap);
    list.push_back({"bmp-" + std::to_string(c.bpp) + "-bit-" + std::to_string(c.w) + "x" +
                        std::to_string(c.h) + "-gap-" + std::to_string(c.gap) + ".bmp",
                    b, readAs(1, c.w, std::abs(c.h)), cutLast(b), beyond("BMP")});
  }
  // TGA: raw pixels of (depth + 7) / 8 bytes after the header, the
  // identification field and the colour map.
  struct Tga {
    const char *what;
    int type, depth, idLength;
    unsigned mapLength;
    int mapDepth;
  };
  for (const Tga &c : {Tga{"grey-8", 3, 8, 7, 0, 0}, Tga{"rgb-16", 2, 16, 0, 0, 0},
                       Tga{"rgb-24", 2, 24, 5, 0, 0}, Tga{"rgba-32", 2, 32, 3, 0, 0},
                       Tga{"mapped-8-map-16", 1, 8, 4, 256, 16},
                       Tga{"mapped-8-map-24", 1, 8, 0, 256, 24},
                       Tga{"mapped-8-map-32", 1, 8, 9, 256, 32}}) {
    const Bytes raw = tgaRawFile(c.type, 13, 5, c.depth, c.idLength, c.mapLength, c.mapDepth);
    list.push_back({std::string("tga-raw-") + c.what + ".tga", raw, readAs(1, 13, 5), cutLast(raw),
                    beyond("TGA")});
    const Bytes rle =
        tgaRleFile(c.type + 8, 13, 5, c.depth, c.idLength, c.mapLength, c.mapDepth);
    list.push_back({std::string("tga-rle-") + c.what + ".tga", rle, readAs(1, 13, 5), cutLast(rle),
                    endsEarly("TGA")});
  }
  // PCX: a plane's line of perLine bytes holds w * bpp bits; each row holds
  // a line of every plane.
  struct Pcx {
    int bpp, planes;
    unsigned w, perLine;
  };
  for (const Pcx &c : {Pcx{1, 1, 16, 2}, Pcx{1, 4, 16, 2}, Pcx{8, 1, 6, 6}, Pcx{8, 3, 6, 6}}) {
    const std::string name = "pcx-" + std::to_string(c.bpp) + "-bit-" +
                              std::to_string(c.planes) + "-planes";
    const Bytes at = pcxPlanesFile(c.bpp, c.planes, c.w, 3, c.perLine);
    list.push_back({name + ".pcx", at, readAs(1, c.w, 3),
                    pcxPlanesFile(c.bpp, c.planes, c.w, 3, c.perLine, 1), endsEarly("PCX")});
    list.push_back({name + "-line-one-pixel-short.pcx", at, readAs(1, c.w, 3),
                    pcxPlanesFile(c.bpp, c.planes, c.w + 1, 3, c.perLine), badHeader});
  }
  // netpbm: a byte a plain bit, two bytes a plain sample (a digit and the
  // byte that ends it), packed rows of bits, raw samples of one or two bytes.
  struct Pnm {
    int kind;
    unsigned maxval;
    int rc;
  };
  for (const Pnm &c : {Pnm{1, 1, 1}, Pnm{2, 255, 1}, Pnm{2, 65535, 2}, Pnm{3, 255, 1},
                       Pnm{4, 1, 1}, Pnm{5, 255, 1}, Pnm{5, 65535, 2}, Pnm{6, 255, 1},
                       Pnm{6, 65535, 2}}) {
    const Bytes b = netpbmFile(c.kind, 13, 5, c.maxval);
    list.push_back({"netpbm-p" + std::to_string(c.kind) + "-maxval-" + std::to_string(c.maxval) +
                        ".pnm",
                    b, readAs(c.rc, 13, 5), cutLast(b), beyond("netpbm")});
  }
  // PFM: 4 bytes a channel, one or three channels (a whole colour one is
  // refused only for having no 16-bit grey form).
  for (bool colour : {false, true}) {
    const Bytes b = pfmFile(7, 5, [](int r, int c) { return 1.f + r + c; }, colour);
    list.push_back({colour ? "pfm-colour.pfm" : "pfm-grey.pfm", b,
                    colour ? refused("PFM", "images of this pixel type are not read")
                           : readAs(2, 7, 5),
                    cutLast(b), beyond("PFM")});
  }
  // SGI: raw, w x h x z bytes after the 512-byte header (h = 1 and z = 1
  // below three dimensions, whatever the header holds there); run-length, a
  // table of 8 bytes a row and channel and 2 bytes a 127 pixels.
  struct Sgi {
    const char *what;
    bool runLength;
    unsigned dim, w, h, z;
  };
  for (const Sgi &c : {Sgi{"raw-1-dim", false, 1, 37, 5, 3}, Sgi{"raw-2-dims", false, 2, 37, 5, 3},
                       Sgi{"raw-3-channels", false, 3, 37, 5, 3},
                       Sgi{"raw-4-channels", false, 3, 37, 5, 4},
                       // 255 pixels take 3 runs of 127 (2 of 128); 381, 3 whole runs.
                       Sgi{"rle-1-channel", true, 3, 255, 5, 1},
                       Sgi{"rle-3-channels", true, 3, 381, 5, 3}}) {
    const Bytes b = sgiFile(c.runLength, c.dim, c.w, c.h, c.z);
    list.push_back({std::string("sgi-") + c.what + ".sgi", b,
                    readAs(1, c.w, c.dim < 2 ? 1 : c.h), cutLast(b), beyond("SGI")});
  }
  // PNG: the pixels' bits, channels times depth, at most 8 x 1032 a byte of
  // file, interlaced or not.
  struct Png {
    const char *what;
    int depth, colourType, interlace;
  };
  for (const Png &c :
       {Png{"grey-1", 1, 0, 0}, Png{"grey-2", 2, 0, 0}, Png{"grey-4", 4, 0, 0},
        Png{"grey-8", 8, 0, 0}, Png{"grey-16", 16, 0, 0}, Png{"grey-alpha-8", 8, 4, 0},
        Png{"grey-alpha-16", 16, 4, 0}, Png{"rgb-8", 8, 2, 0}, Png{"rgb-16", 16, 2, 0},
        Png{"rgba-8", 8, 6, 0}, Png{"rgba-16", 16, 6, 0}, Png{"palette-1", 1, 3, 0},
        Png{"palette-4", 4, 3, 0}, Png{"palette-8", 8, 3, 0}, Png{"interlaced-grey-8", 8, 0, 1},
        Png{"interlaced-rgba-16", 16, 6, 1}})
    list.push_back({std::string("png-") + c.what + ".png",
                    pngAtRatio(c.depth, c.colourType, c.interlace, 0), "passes",
                    pngAtRatio(c.depth, c.colourType, c.interlace, 1), beyond("PNG")});
  // JPEG: one bit a block of every component, its blocks by its sampling
  // factors against the largest ones (the most in a later component too).
  struct Jpeg {
    const char *what;
    unsigned w, h;
    std::vector<int> sampling;
  };
  for (const Jpeg &c : {Jpeg{"grey-2x2", 32, 16, {0x22}},
                        Jpeg{"ycc-444", 32, 16, {0x11, 0x11, 0x11}},
                        Jpeg{"ycc-420", 32, 32, {0x22, 0x11, 0x11}},
                        Jpeg{"ycc-422", 32, 16, {0x21, 0x11, 0x11}},
                        Jpeg{"ycc-440", 16, 32, {0x12, 0x11, 0x11}},
                        Jpeg{"largest-second", 32, 32, {0x11, 0x22, 0x11}}})
    list.push_back({std::string("jpeg-") + c.what + ".jpg", jpegAtBlocks(c.w, c.h, c.sampling, 0),
                    readAs(1, c.w, c.h), jpegAtBlocks(c.w, c.h, c.sampling, 1), beyond("JPEG")});
  return list;
}

class FactorAtItsEdge : public ::testing::TestWithParam<FactorEdge> {};

TEST_P(FactorAtItsEdge, FileAtTheBoundPassesAndOnePastIsRefused) {
  const FactorEdge &c = GetParam();
  TempDir d, e;
  const std::string at = d.write(c.name, c.at);
  if (c.atAnswer == "passes")
    EXPECT_EQ(checkAnswer(at), "passes");
  else
    EXPECT_EQ(limitedAnswer(at), c.atAnswer);
  EXPECT_EQ(limitedAnswer(e.write(c.name, c.past)), c.pastAnswer);
}

INSTANTIATE_TEST_SUITE_P(Files, FactorAtItsEdge, ::testing::ValuesIn(FactorEdges()),
                         [](const ::testing::TestParamInfo<FactorEdge> &i) {
                           return testName(i.param.name.c_str());
                         });

}  // namespace
