// What the checks of the image-library formats make of a file's content
// beyond its size: BMP palettes and info headers, the JPEG metadata segments
// that reach the library and those that stay, PNG chunks, PCX palettes, the
// format a file's content or name gives, and PFM rows and pixels.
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
#include "support/common_text.h"
#include "support/format_files.h"
#include "support/limited_child.h"
#include "support/test_files.h"


namespace {

using namespace libfmt;

// ------------------------------------------------------------ BMP palettes

// Pixels (r + c) % 16: palette indices of a grey palette whose entry i is
// the grey i, or grey levels of 24- and 32-bit pixels.
int sixteen(int r, int c) { return (r + c) % 16; }

// A BMP of w x h pixels of `sixteen` at bpp bits (4, 8, 24 or 32), rows
// from the bottom up: an info header of `dib` bytes (12: OS/2 1.x, with
// 3-byte palette entries; 16 and up: 32-bit sizes, its compression, its
// colours-used field `used` where the header holds it, and for 124 bytes
// the four bit-field masks inside it), then `after` (bit-field masks),
// `entries` palette entries and the pixels, which the pixel offset points
// at.
Bytes bmpShaped(unsigned dib, int w, int h, int bpp, uint32_t used, unsigned entries,
                uint32_t compression = 0, const Bytes &after = "") {
  const unsigned entry = dib == 12 ? 3 : 4;
  const uint32_t offset = 14 + dib + static_cast<uint32_t>(after.size()) + entries * entry;
  const uint32_t row = (static_cast<uint32_t>(w) * bpp + 31) / 32 * 4;
  Bytes info;
  if (dib == 12) {
    info = le16(w) + le16(h) + le16(1) + le16(bpp);
  } else {
    info = le32(w) + le32(h) + le16(1) + le16(bpp) + le32(compression) + le32(row * h) +
           le32(2835) + le32(2835) + le32(used) + le32(0);
    if (dib == 124) info += le32(0xff0000) + le32(0xff00) + le32(0xff) + le32(0xff000000);
  }
  info = info.substr(0, dib - 4);
  info += zeros(dib - 4 - info.size());
  Bytes b = Bytes("BM") + le32(offset + row * h) + le32(0) + le32(offset) + le32(dib) + info +
            after;
  for (unsigned i = 0; i < entries; ++i) b += Bytes(3, static_cast<char>(i)) + zeros(entry - 3);
  for (int r = h - 1; r >= 0; --r) {
    Bytes line;
    for (int c = 0; c < w; ++c) {
      const char v = static_cast<char>(sixteen(r, c));
      if (bpp == 4)
        line += c % 2 ? Bytes() : byte(v << 4 | (c + 1 < w ? sixteen(r, c + 1) : 0));
      else
        line += bpp == 8 ? Bytes(1, v) : Bytes(3, v) + (bpp == 32 ? zeros(1) : Bytes());
    }
    b += line + zeros(row - line.size());
  }
  return b;
}

// An 8-bit 1 x 1 BMP behind a palette of 256 entries that says it uses
// `used` colours, its row starting at the palette's last byte (entry 255's
// fourth, 0) and the file ending 3 bytes after the palette: the pixel is
// index 0.
Bytes rowInPalette(uint32_t used) {
  Bytes b = bmpShaped(40, 1, 1, 8, used, 256);
  const uint32_t offset = 14 + 40 + 4 * 256 - 1;
  return b.replace(10, 4, le32(offset)).substr(0, offset + 4);
}

// The refusal of a BMP whose info header the library does not read.
std::string headerNotRead(unsigned dib, const char *name) {
  return refused("BMP", ("a " + std::to_string(dib) + "-byte info header (" + name +
                         ") is not read; save the file with the 40-byte one (ImageMagick: "
                         "-compress none BMP3:)")
                            .c_str());
}

struct BmpCase {
  const char *name;
  Bytes bytes;
  std::string answer;  // readAs(1, w, h): read with the pixels of `sixteen`
  int w = 4, h = 4;
};

void PrintTo(const BmpCase &c, std::ostream *os) { *os << c.name; }

// The palette the library reads: the colours used, or 2^bpp when that is 0
// or more than 2^bpp, of 3 bytes an entry behind an OS/2 1.x header; no
// palette above 8 bits whatever the colours-used field says. A file that
// has room for that palette and its pixels is read; one that ends inside it
// is refused before the library reads a byte past the end.
std::vector<BmpCase> BmpPalettes() {
  const std::string read = readAs(1, 4, 4);
  const std::string cut = refused("BMP", kHeaderCut);
  const std::string unreadable = refused("BMP", kUnreadHeader);
  const Bytes masks = le32(0xff0000) + le32(0xff00) + le32(0xff) + le32(0xff000000);
  return {
      {"8-bit-16-colours.bmp", bmpShaped(40, 4, 4, 8, 16, 16), read},
      {"8-bit-colours-used-1000.bmp", bmpShaped(40, 4, 4, 8, 1000, 256), read},
      {"8-bit-colours-used-2-to-the-32-less-1.bmp", bmpShaped(40, 4, 4, 8, 0xffffffff, 256),
       read},
      {"4-bit-colours-used-65535.bmp", bmpShaped(40, 4, 4, 4, 0xffff, 16), read},
      {"os2-1-8-bit-3-byte-entries.bmp", bmpShaped(12, 4, 4, 8, 0, 256), read},
      {"24-bit-colours-used-1000.bmp", bmpShaped(40, 4, 4, 24, 1000, 0), read},
      // Colours used 0 means 256 at 8 bits: 16 entries are not the palette.
      {"8-bit-colours-used-0-16-entries.bmp", bmpShaped(40, 4, 4, 8, 0, 16), cut},
      // Cut where the palette ends: its pixels are missing, not its header.
      {"8-bit-cut-where-its-palette-ends.bmp", bmpShaped(40, 4, 4, 8, 16, 16).substr(0, 54 + 64),
       beyond("BMP")},
      // Cut at 16 bytes: the size of its info header is not whole (its
      // first two bytes, 0, would make it too small to read).
      {"cut-at-16-bytes.bmp", Bytes("BM", 2) + le32(70000) + le32(0) + le32(65600) + zeros(2),
       cut},
      {"24-bit-cut-at-54-bytes.bmp", bmpShaped(40, 4, 4, 24, 0, 0).substr(0, 54), beyond("BMP")},
      {"8-bit-cut-at-54-bytes.bmp", bmpShaped(40, 4, 4, 8, 0, 256).substr(0, 54), cut},
      // Colours used past 2^bpp: the library reads 2^bpp entries. Behind a
      // palette of 256 entries, pixels of 16 bytes, or a 1 x 1 image whose
      // row starts at the last byte of the palette (the file then ends 3
      // bytes after it, 1 short of a 257th entry); Pillow reads each the
      // same.
      {"8-bit-colours-used-257.bmp", bmpShaped(40, 4, 4, 8, 257, 256), read},
      {"8-bit-colours-used-300.bmp", bmpShaped(40, 4, 4, 8, 300, 256), read},
      {"8-bit-colours-used-512.bmp", bmpShaped(40, 4, 4, 8, 512, 256), read},
      {"8-bit-colours-used-256-row-in-the-palette.bmp", rowInPalette(256), readAs(1, 1, 1), 1,
       1},
      {"8-bit-colours-used-257-row-in-the-palette.bmp", rowInPalette(257), readAs(1, 1, 1), 1,
       1},
      {"8-bit-colours-used-300-row-in-the-palette.bmp", rowInPalette(300), readAs(1, 1, 1), 1,
       1},
      {"8-bit-colours-used-512-row-in-the-palette.bmp", rowInPalette(512), readAs(1, 1, 1), 1,
       1},
      // The library reads only the 12-byte OS/2 1.x and the 40-byte Windows
      // info headers: the others the format defines are refused by their
      // size and name, whole or cut, with the way to write a file that is
      // read; one of a size the format does not define reaches the
      // library's header-only load, which cannot read it.
      {"36-byte-info-header-16-colours.bmp", bmpShaped(36, 4, 4, 8, 16, 16),
       headerNotRead(36, "OS/2 2.x")},
      {"16-byte-info-header.bmp", bmpShaped(16, 4, 4, 24, 0, 0), headerNotRead(16, "OS/2 2.x")},
      {"64-byte-info-header.bmp", bmpShaped(64, 4, 4, 24, 0, 0), headerNotRead(64, "OS/2 2.x")},
      {"v2-24-bit.bmp", bmpShaped(52, 4, 4, 24, 0, 0), headerNotRead(52, "V2")},
      {"v3-24-bit.bmp", bmpShaped(56, 4, 4, 24, 0, 0), headerNotRead(56, "V3")},
      {"v5-bit-fields-1-pixel.bmp", bmpShaped(124, 1, 1, 32, 0, 0, 3), headerNotRead(124, "V5")},
      {"v4-24-bit.bmp", bmpShaped(108, 4, 4, 24, 0, 0), headerNotRead(108, "V4")},
      {"v5-8-bit.bmp", bmpShaped(124, 4, 4, 8, 0, 256), headerNotRead(124, "V5")},
      {"v5-cut-in-its-header.bmp", bmpShaped(124, 4, 4, 8, 0, 256).substr(0, 60),
       headerNotRead(124, "V5")},
      {"128-byte-info-header.bmp", bmpShaped(128, 4, 4, 24, 0, 0), unreadable},
      // Four masks follow a 40-byte header with alpha bit fields.
      {"alpha-masks-cut.bmp", bmpShaped(40, 1, 1, 32, 0, 0, 6, masks).substr(0, 14 + 40 + 12),
       cut},
  };
}

class BmpPalette : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpPalette, IsCountedAsTheLibraryCountsIt) {
  const BmpCase &c = GetParam();
  TempDir d;
  const std::string path = d.write(c.name, c.bytes);
  const std::string answer = limitedAnswer(path);
  EXPECT_EQ(answer, c.answer);
  if (answer == c.answer && c.answer.compare(0, 2, "1 ") == 0)
    expectPixels(path, c.w, c.h, sixteen);
}

INSTANTIATE_TEST_SUITE_P(Files, BmpPalette, ::testing::ValuesIn(BmpPalettes()),
                         [](const ::testing::TestParamInfo<BmpCase> &i) {
                           return testName(i.param.name);
                         });

// ------------------------------------------------------------ JPEG metadata

// What a reader answers for a file, pixels included: "rc WxH | detail |
// digest" (an FNV-1a digest of every pixel, row by row).
std::string pixelAnswer(const std::string &path, bool library = false) {
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w = 0, h = 0;
  const int rc = library ? QVReadFreeImgLibrary(path.c_str(), &w, &h, &o8, &o16)
                         : QVReadFreeImg(path.c_str(), &w, &h, &o8, &o16);
  std::string s = std::to_string(rc);
  uint64_t digest = 1469598103934665603ull;
  if (rc > 0) {
    s += " " + std::to_string(w) + "x" + std::to_string(h);
    for (long r = 0; r < h; ++r)
      for (long c = 0; c < w; ++c)
        digest = (digest ^ static_cast<uint64_t>(rc == 1 ? o8[r][c] : o16[r][c])) *
                 1099511628211ull;
  }
  handmade_aligned_free(o8);
  handmade_aligned_free(o16);
  const char *why = ImgRefusalDetail(path.c_str());
  return s + " | " + (why ? why : "") + " | " + std::to_string(digest);
}

// The same from a child with 5 s and 100 MB to spare: a crash of the
// library's parsers fails the case instead of the run.
std::string limitedPixelAnswer(const std::string &path) {
  const ChildOutcome c = RunLimitedChild([&] { return pixelAnswer(path); }, 5, 100);
  return c.exited ? c.text : "child " + c.describe();
}

const std::string kJpegData = std::string(VELIX_TEST_DATA) + "/jpeg-metadata/";

// Valid files as common programs write them (made by Pillow, recipe in
// tests/data/jpeg-metadata), each alone and with EXIF, XMP, an ICC profile,
// IPTC and a comment: both read exactly as the library reads the files as
// they are. The Adobe segment of the RGB and CMYK files decides how libjpeg
// converts their colours, so it has to reach the library.
TEST(LibraryFormats, JpegReadsAsTheLibraryReadsItWithItsMetadataLeftOut) {
  for (const char *name :
       {"grey", "ycc-420", "ycc-444", "progressive", "rgb-adobe", "cmyk-adobe"}) {
    SCOPED_TRACE(name);
    const std::string plain = kJpegData + name + ".jpg";
    const std::string tagged = kJpegData + name + "-metadata.jpg";
    const std::string reference = pixelAnswer(plain, true);
    ASSERT_EQ(reference.compare(0, 8, "1 19x13 "), 0) << reference;
    EXPECT_EQ(pixelAnswer(tagged, true), reference);
    EXPECT_EQ(pixelAnswer(plain), reference);
    EXPECT_EQ(pixelAnswer(tagged), reference);
  }
}

// A JPEG segment of marker m holding body.
Bytes app(int m, const Bytes &body) { return jpegSegment(m, body); }
// The valid file with `segments` put after its start of image and its JFIF
// segment (or right after the start of image: before).
Bytes jpegWith(const Bytes &segments, bool beforeJfif = false) {
  const Bytes base = ReadWholeFile(kJpegData + "grey.jpg");
  const size_t at = beforeJfif ? 2 : 4 + (static_cast<unsigned char>(base[4]) << 8 |
                                          static_cast<unsigned char>(base[5]));
  return base.substr(0, at) + segments + base.substr(at);
}
const Bytes kExif("Exif\0\0", 6);
// A little-endian TIFF header whose first directory is at `ifd`.
Bytes tiffHead(uint32_t ifd) { return Bytes("II*\0", 4) + le32(ifd); }
// A directory entry: tag, type, count, value or offset.
Bytes ifdEntry(unsigned tag, unsigned type, uint32_t count, uint32_t value) {
  return le16(tag) + le16(type) + le32(count) + le32(value);
}
const Bytes kIcc("ICC_PROFILE\0", 12);
const Bytes kPhotoshop("Photoshop 3.0\0", 14);

struct BrokenSegment {
  const char *name;
  Bytes segments;
  bool beforeJfif;
};

void PrintTo(const BrokenSegment &c, std::ostream *os) { *os << c.name; }

// Broken or empty metadata segments: before they were left out, the EXIF
// directory at offset 0 and the one of 0xFFFF entries crashed the library's
// full load, and the empty APP1 made it compare bytes that nothing wrote.
std::vector<BrokenSegment> BrokenSegments() {
  Bytes everyEmpty;
  for (int m = 0xe1; m <= 0xef; ++m)
    if (m != 0xee) everyEmpty += app(m, "");
  return {
      {"exif-first-directory-at-offset-0", app(0xe1, kExif + tiffHead(0) + zeros(16)), false},
      {"exif-0xffff-entries", app(0xe1, kExif + tiffHead(8) + le16(0xffff) + zeros(12)), false},
      {"exif-0xffff-entries-big-endian",
       app(0xe1, kExif + Bytes("MM\0*\0\0\0\x08", 8) + Bytes("\xff\xff", 2) + zeros(12)), false},
      {"exif-0xffff-entries-before-jfif",
       app(0xe1, kExif + tiffHead(8) + le16(0xffff) + zeros(12)), true},
      {"app1-empty", app(0xe1, ""), false},
      {"app1-cut-in-the-exif-signature", app(0xe1, "Exif"), false},
      {"exif-cut-in-its-tiff-header", app(0xe1, kExif + "II*"), false},
      {"exif-directory-beyond-its-segment", app(0xe1, kExif + tiffHead(0x7ffffff0)), false},
      {"exif-value-beyond-its-segment",
       app(0xe1, kExif + tiffHead(8) + le16(1) + ifdEntry(0x010f, 2, 4000, 0x10000) + le32(0)),
       false},
      {"exif-sub-directory-pointing-at-itself",
       app(0xe1, kExif + tiffHead(8) + le16(1) + ifdEntry(0x8769, 4, 1, 8) + le32(0)), false},
      {"xmp-signature-cut", app(0xe1, "http://ns.adobe.com/xap/"), false},
      {"icc-signature-only", app(0xe2, kIcc), false},
      {"icc-chunk-0-of-0", app(0xe2, kIcc + Bytes("\0\0", 2) + "data"), false},
      {"icc-chunk-2-of-1", app(0xe2, kIcc + "\x02\x01" + "data"), false},
      {"icc-chunk-1-of-2-twice",
       app(0xe2, kIcc + "\x01\x02" + "data") + app(0xe2, kIcc + "\x01\x02" + "data"), false},
      {"icc-chunk-1-of-2-alone", app(0xe2, kIcc + "\x01\x02" + zeros(128)), false},
      {"app13-empty", app(0xed, ""), false},
      {"app13-resource-beyond-its-segment",
       app(0xed, kPhotoshop + "8BIM" + Bytes("\x04\x04\0\0", 4) + be32(0x7fffffff) + "\x1c\x02"),
       false},
      {"comment-empty", app(0xfe, ""), false},
      // APP0 and APP14 reach libjpeg only as the whole JFIF or Adobe header
      // it acts on: the library read an empty APP0 as if it held one.
      {"app0-empty", app(0xe0, ""), false},
      {"app0-empty-before-jfif", app(0xe0, ""), true},
      {"app0-jfif-cut", app(0xe0, Bytes("JFIF\0\x01", 6)), false},
      {"app0-jfxx-thumbnail-cut", app(0xe0, Bytes("JFXX\0\x10", 6)), false},
      {"app14-empty", app(0xee, ""), false},
      {"app14-adobe-cut", app(0xee, "Adobe"), false},
      {"every-other-application-segment-empty", everyEmpty, false},
  };
}

class BrokenJpegMetadata : public ::testing::TestWithParam<BrokenSegment> {};

TEST_P(BrokenJpegMetadata, ReadsAsItsTwinWithoutTheSegment) {
  const BrokenSegment &c = GetParam();
  TempDir d;
  const std::string twin = d.write("twin.jpg", jpegWith(""));
  const std::string reference = pixelAnswer(twin, true);
  ASSERT_EQ(reference.compare(0, 8, "1 19x13 "), 0) << reference;
  EXPECT_EQ(limitedPixelAnswer(d.write("broken.jpg", jpegWith(c.segments, c.beforeJfif))),
            reference);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenJpegMetadata, ::testing::ValuesIn(BrokenSegments()),
                         [](const ::testing::TestParamInfo<BrokenSegment> &i) {
                           return testName(i.param.name);
                         });

// What is left out is only the metadata: a segment length below 2 still
// reaches libjpeg, which refuses it, and a file whose last metadata segment
// runs past its end is still cut short.
TEST(LibraryFormats, JpegWithoutItsMetadataKeepsItsFaults) {
  TempDir d;
  const Bytes twin = jpegWith("");
  const std::string badLength = d.write("length-1.jpg", jpegWith(Bytes("\xff\xe1\x00\x01", 4)));
  EXPECT_EQ(readAnswer(badLength).compare(0, 11, "-3 | JPEG: "), 0) << readAnswer(badLength);
  const Bytes tail = twin.substr(0, twin.size() - 2) + "\xff\xe1" + be16(200) + "Exif";
  EXPECT_EQ(readAnswer(d.write("tail-cut.jpg", tail)), endsEarly("JPEG"));
  // Fill bytes before a dropped segment go with it; the pixels stay.
  EXPECT_EQ(pixelAnswer(d.write("fill.jpg", jpegWith(Bytes("\xff\xff", 2) + app(0xe1, "")))),
            pixelAnswer(d.write("plain.jpg", twin), true));
}

// A PNG must run chunk by chunk to its end chunk: cut at any chunk's edge,
// or inside a later IDAT, it is refused as cut short (the library would
// read the IDATs it has and call a missing IEND a success).
TEST(LibraryFormats, PngCutAtAChunkEdgeOrInItsSecondIdatIsRefused) {
  FIBITMAP *b = FreeImage_Allocate(128, 128, 8);
  uint32_t x = 1;
  for (int r = 0; r < 128; ++r) {
    BYTE *line = FreeImage_GetScanLine(b, r);
    for (int c = 0; c < 128; ++c) line[c] = static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 24);
  }
  RGBQUAD *pal = FreeImage_GetPalette(b);
  for (int i = 0; i < 256; ++i)
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
  const Bytes whole = saved(FIF_PNG, b);
  // Where each chunk starts, the end chunk's start last.
  std::vector<size_t> starts;
  std::vector<size_t> idats;
  for (size_t at = 8; at + 8 <= whole.size();) {
    starts.push_back(at);
    if (whole.compare(at + 4, 4, "IDAT") == 0) idats.push_back(at);
    at += 12 + (static_cast<size_t>(static_cast<unsigned char>(whole[at])) << 24 |
                static_cast<size_t>(static_cast<unsigned char>(whole[at + 1])) << 16 |
                static_cast<size_t>(static_cast<unsigned char>(whole[at + 2])) << 8 |
                static_cast<unsigned char>(whole[at + 3]));
  }
  ASSERT_GE(idats.size(), 2u);
  ASSERT_EQ(whole.compare(starts.back() + 4, 4, "IEND"), 0);
  TempDir d;
  EXPECT_EQ(limitedAnswer(d.write("whole.png", whole)), readAs(1, 128, 128));
  // At every chunk's edge after the first IDAT, inside the second IDAT's
  // length and its data, inside IEND's CRC.
  std::vector<size_t> cuts;
  for (size_t at : starts)
    if (at > idats[0]) cuts.push_back(at);
  cuts.insert(cuts.end(), {idats[1] + 2, idats[1] + 8 + 100, whole.size() - 1});
  for (size_t cut : cuts) {
    TempDir e;
    EXPECT_EQ(limitedAnswer(e.write("cut.png", whole.substr(0, cut))), endsEarly("PNG"))
        << "cut at " << cut << " of " << whole.size();
  }
  // Without an IDAT the library's header-only load fails already.
  for (size_t at : starts) {
    if (at > idats[0] || at == starts[0]) continue;
    TempDir e;
    EXPECT_EQ(limitedAnswer(e.write("cut.png", whole.substr(0, at))),
              refused("PNG", "the header cannot be read"))
        << "cut at " << at;
  }
  // A chunk before the first IDAT that announces more bytes than the file
  // holds is refused before the library's header-only load, which allocated
  // and read the whole announced length (2 GB here) in a child given 100 MB.
  const size_t afterHeader = starts[1];
  Bytes big = whole.substr(0, afterHeader) + be32(0x7fff0000) + "sPLT" + Bytes(4, 'x') +
              whole.substr(afterHeader);
  TempDir e;
  EXPECT_EQ(limitedAnswer(e.write("long-chunk.png", big)),
            refused("PNG", "the file ends inside its header"));
}

// Both walks over a PNG's chunks stop at its end chunk (IEND), as libpng
// does: what follows is never read, not even a chunk cut short that
// announces 2 GB. An end chunk right after the image header leaves the
// header-only load no image to find; one after the image data ends a file
// that is read (Pillow reads it too).
TEST(LibraryFormats, PngChunksAfterTheEndChunkAreNotRead) {
  const Bytes whole = png8();
  ASSERT_EQ(whole.compare(12, 4, "IHDR"), 0);
  ASSERT_EQ(whole.compare(whole.size() - 8, 4, "IEND"), 0);
  const Bytes cutText = be32(0x7fffffff) + "tEXtabc";
  TempDir d;
  const std::string after = d.write("iend-then-cut-text.png", whole + cutText);
  EXPECT_EQ(limitedAnswer(after), readAs(1, 37, 21));
  expectPixels(after, 37, 21, ramp);
  EXPECT_EQ(limitedAnswer(d.write("ihdr-iend-then-cut-text.png",
                                  whole.substr(0, 33) + pngChunk("IEND", "") + cutText)),
            refused("PNG", kUnreadHeader));
}

// ------------------------------------------------------------ PCX palette

// An 8-bit one-plane PCX takes its colours from the 769 bytes that end it:
// the marker 12 and 768 bytes. Whole, it is read through that palette
// (Rec. 709 luma of each colour, computed in float and rounded, as the
// library turns palettes into grey); without its whole palette it is
// refused (the library would take a grey ramp instead and read nearly every
// pixel wrong), and cut in its rows it is refused as cut short.
BYTE pcxIndex(int r, int c) {
  const int v = (r * 7 + c * 3) & 0xff;
  return static_cast<BYTE>(v == 12 ? 13 : v);  // no row byte can pass for the marker
}
RGBQUAD pcxColour(int i) {
  RGBQUAD q;
  q.rgbRed = static_cast<BYTE>(i);
  q.rgbGreen = static_cast<BYTE>(255 - i);
  q.rgbBlue = static_cast<BYTE>(i * 37);
  q.rgbReserved = 0;
  return q;
}

TEST(LibraryFormats, PcxIsReadThroughItsWholePaletteOnly) {
  const int w = 64, h = 64;
  Bytes rows;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      if (pcxIndex(r, c) >= 0xc0) rows += '\xc1';
      rows += static_cast<char>(pcxIndex(r, c));
    }
  Bytes palette = byte(12);
  for (int i = 0; i < 256; ++i) {
    const RGBQUAD q = pcxColour(i);
    palette += Bytes{static_cast<char>(q.rgbRed), static_cast<char>(q.rgbGreen),
                     static_cast<char>(q.rgbBlue)};
  }
  const Bytes whole = pcxHeader(1, 8, 1, w, h, w) + rows + palette;
  TempDir d;
  const std::string p = d.write("palette.pcx", whole);
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long rw = 0, rh = 0;
  ASSERT_EQ(QVReadFreeImg(p.c_str(), &rw, &rh, &o8, &o16), 1) << ImgRefusalDetail(p.c_str());
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);
  long wrong = 0, identity = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const RGBQUAD q = pcxColour(pcxIndex(r, c));
      const BYTE grey = static_cast<BYTE>(0.2126F * q.rgbRed + 0.7152F * q.rgbGreen +
                                          0.0722F * q.rgbBlue + 0.5F);
      wrong += o8[r][c] != grey;
      identity += o8[r][c] == pcxIndex(r, c);
    }
  EXPECT_EQ(wrong, 0);
  // Read through a grey ramp instead, almost every pixel would differ.
  EXPECT_LT(identity, w * h / 8);
  handmade_aligned_free(o8);

  const std::string missing =
      refused("PCX", "the 256-colour palette that ends the file is missing or cut short");
  const struct {
    size_t cut;  // bytes missing at the end
    std::string answer;
  } cases[] = {
      {1, missing},   {2, missing},       {384, missing},
      {768, missing},  // the marker alone is left
      {769, missing},  // the rows end the file
      {769 + 1, endsEarly("PCX")},
      {769 + rows.size() / 2, endsEarly("PCX")},
  };
  for (const auto &c : cases) {
    TempDir e;
    EXPECT_EQ(limitedAnswer(e.write("cut.pcx", whole.substr(0, whole.size() - c.cut))), c.answer)
        << c.cut << " bytes missing";
  }
  // A palette behind any other marker is none.
  Bytes marked = whole;
  marked[marked.size() - 769] = 11;
  EXPECT_EQ(limitedAnswer(d.write("marker-11.pcx", marked)), missing);
}

// ------------------------------------------------------------ formats

// The refused formats, listed here and not taken from the table: a file
// that carries the format's signature, named with its extension, is refused
// with the format's name whether the library knows it by its content or by
// its name.
TEST(LibraryFormats, RefusedFormatsAreRefusedByContentAndByName) {
  struct Refused {
    FREE_IMAGE_FORMAT fif;
    const char *ext, *name;
    Bytes head;
  };
  const Refused list[] = {
      {FIF_ICO, "ico", "ICO", Bytes{0, 0, 1, 0, 1, 0} + Bytes{0, 0, 0, 0}},
      {FIF_JNG, "jng", "JNG", Bytes("\x8bJNG\r\n\x1a\n", 8)},
      {FIF_KOALA, "koa", "KOALA", Bytes{0, 0x60}},
      {FIF_LBM, "iff", "IFF/LBM", Bytes("FORM") + be32(100) + "ILBM"},
      {FIF_MNG, "mng", "MNG", Bytes("\x8aMNG\r\n\x1a\n", 8)},
      {FIF_PCD, "pcd", "PCD", Bytes()},
      {FIF_RAS, "ras", "Sun raster", be32(0x59a66a95) + be32(64) + be32(64) + be32(8)},
      {FIF_PSD, "psd", "PSD", Bytes("8BPS") + be16(1)},
      {FIF_CUT, "cut", "CUT", le16(64) + le16(64)},
      {FIF_XBM, "xbm", "XBM", Bytes("#define a_width 8\n")},
      {FIF_XPM, "xpm", "XPM", Bytes("/* XPM */\n")},
      {FIF_DDS, "dds", "DDS", Bytes("DDS ") + le32(124)},
      {FIF_HDR, "hdr", "HDR", Bytes("#?RADIANCE\n")},
      {FIF_FAXG3, "g3", "G3 fax", Bytes()},
      {FIF_EXR, "exr", "OpenEXR", Bytes("\x76\x2f\x31\x01", 4)},
      {FIF_J2K, "j2k", "JPEG 2000", Bytes("\xff\x4f\xff\x51", 4)},
      {FIF_JP2, "jp2", "JPEG 2000", Bytes("\0\0\0\x0cjP  \r\n\x87\n", 12)},
      {FIF_PICT, "pct", "PICT", Bytes()},
      {FIF_RAW, "cr2", "camera RAW", Bytes()},
      {FIF_WEBP, "webp", "WebP", Bytes("RIFF") + le32(100) + "WEBPVP8 "},
      {FIF_JXR, "jxr", "JPEG XR", Bytes("II\xbc\x01", 4)},
  };
  TempDir d;
  for (const Refused &f : list) {
    SCOPED_TRACE(f.name);
    const std::string p =
        d.write(std::string("refused.") + f.ext, f.head + Bytes(600 - f.head.size(), 'Z'));
    if (!FreeImage_FIFSupportsReading(f.fif)) continue;
    const FREE_IMAGE_FORMAT byContent = FreeImage_GetFileType(p.c_str(), 0);
    EXPECT_TRUE(byContent == f.fif || byContent == FIF_UNKNOWN) << byContent;
    EXPECT_EQ(limitedAnswer(p), notRead(f.name));
  }
  // Every refused row of the table, too, known by its name.
  size_t n = 0;
  const imglib::Format *rows = imglib::formatTable(&n);
  for (size_t i = 0; i < n; ++i) {
    const imglib::Format &f = rows[i];
    if (f.sizing != imglib::Sizing::Refused || !FreeImage_FIFSupportsReading(f.fif)) continue;
    std::string ext = FreeImage_GetFIFExtensionList(f.fif);
    ext = ext.substr(0, ext.find(','));
    const std::string p = d.write("table." + ext, Bytes(600, 'Z'));
    ASSERT_EQ(imglib::formatOfName(p.c_str()), f.fif) << p;
    EXPECT_EQ(limitedAnswer(p), notRead(f.name)) << p;
  }
}

// A file's format is the one the library finds in its content; the name
// chooses only when the content shows none, and then the file must carry
// that format's signature.
TEST(LibraryFormats, FormatComesFromASignatureTheFileCarries) {
  TempDir d;
  const struct {
    const char *name;
    Bytes bytes;
    std::string answer;
  } cases[] = {
      {"png-named.jpg", png8(), "1 37x21 | "},
      {"bmp-named.png", bmp8(), "1 37x21 | "},
      {"text.png", Bytes(200, 'Z'), noSignature("PNG")},
      {"text.jpg", Bytes(200, 'Z'), noSignature("JPEG")},
      {"text.tif", Bytes(200, 'Z'), noSignature("TIFF")},
      {"text.tga", Bytes(200, 'Z'), noSignature("TGA")},
      // WBMP has no signature: its rows must end where the file does.
      {"whole.wbmp", wbmp(), "1 37x21 | "},
      {"one-byte-more.wbmp", wbmp() + "x", noSignature("WBMP")},
      {"text.xyz", Bytes(200, 'Z'),
       refused("image library", "neither the content nor the name gives a format it reads")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(limitedAnswer(d.write(c.name, c.bytes)), c.answer) << c.name;
  // A file that is missing has the system's reason, whatever format its
  // name gives: no format is named.
  const std::string gone = std::string("-3 | cannot be opened: ") + std::strerror(ENOENT);
  for (const char *name : {"missing.png", "missing.xbm", "missing.xyz", "missing.wbmp"})
    EXPECT_EQ(readAnswer(d.file(name)), gone) << name;
}

// TGA has no signature and PCX's is one byte: a file named .tga or .pcx is
// read as one whenever its header is one, though the library's look at the
// content takes it for the other (a TGA whose 10-byte ID field starts it
// with PCX's marker; a version-0 PCX header that passes for a TGA one);
// where the name gives no format, or the header is not one of the named
// format (a PNG, a PCX of version 5), the content decides.
TEST(LibraryFormats, TgaAndPcxGoByTheirNameUnlessTheirHeaderSaysOtherwise) {
  const std::string data = std::string(VELIX_TEST_DATA);
  const Bytes frameTga = ReadWholeFile(data + "/tga/frame-id-map-first-8-7x5.tga");
  const Bytes version0Pcx = ReadWholeFile(data + "/pcx/hand-version-0-2-bit-palette-24-9x3.pcx");
  // A PCX of version 5 whose header palette starts with 24: its byte 16
  // is a TGA pixel depth, but its colour-map type (the version) is not one.
  Bytes pcx24 = pcxFile(37, 21, ramp);
  pcx24[16] = 24;
  const std::string noMap = refused("TGA", "a colour-mapped image without its colour map");
  TempDir d;
  const struct {
    const char *name;
    Bytes bytes;
    FREE_IMAGE_FORMAT content;  // what the library's look at the content finds
    std::string answer;         // "PCX" or "TGA": refused by that decoder
  } cases[] = {
      {"frame.tga", frameTga, FIF_PCX, "1 7x5 | "},
      {"frame.img", frameTga, FIF_PCX, "PCX"},
      {"version-0.pcx", version0Pcx, FIF_TARGA, "1 9x3 | "},
      {"version-0.img", version0Pcx, FIF_TARGA, noMap},
      {"version-0.tga", version0Pcx, FIF_TARGA, noMap},
      {"png.tga", png8(), FIF_PNG, "1 37x21 | "},
      {"png.pcx", png8(), FIF_PNG, "1 37x21 | "},
      {"tga.pcx", tgaRaw(), FIF_TARGA, "1 37x21 | "},
      {"pcx-palette-24.tga", pcx24, FIF_PCX, "1 37x21 | "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const std::string p = d.write(c.name, c.bytes);
    EXPECT_EQ(FreeImage_GetFileType(p.c_str(), 0), c.content);
    const std::string got = limitedAnswer(p);
    if (c.answer == "PCX" || c.answer == "TGA")
      EXPECT_EQ(got.rfind("-3 | " + c.answer + ": ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.answer);
  }
  // Only these two formats go by their name first.
  size_t n = 0;
  const imglib::Format *rows = imglib::formatTable(&n);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(rows[i].nameFirst != nullptr, rows[i].fif == FIF_TARGA || rows[i].fif == FIF_PCX)
        << rows[i].name;
}

// The table knows every format the library can read, once.
TEST(LibraryFormats, TableCoversEveryReadableFormat) {
  size_t n = 0;
  const imglib::Format *rows = imglib::formatTable(&n);
  for (int k = 0; k < FreeImage_GetFIFCount(); ++k) {
    const FREE_IMAGE_FORMAT fif = static_cast<FREE_IMAGE_FORMAT>(k);
    if (!FreeImage_FIFSupportsReading(fif)) continue;
    int seen = 0;
    for (size_t i = 0; i < n; ++i) seen += rows[i].fif == fif;
    EXPECT_EQ(seen, 1) << FreeImage_GetFormatFromFIF(fif);
    const imglib::Format *row = imglib::formatRow(fif);
    ASSERT_NE(row, nullptr);
    // A header-only load is used only where the library has one.
    if (row->sizing == imglib::Sizing::HeaderLoad) {
      EXPECT_TRUE(FreeImage_FIFSupportsNoPixels(fif)) << row->name;
    }
    if (row->sizing == imglib::Sizing::OwnHeader) {
      EXPECT_NE(row->check, nullptr) << row->name;
    }
    // Read by name only where the library cannot tell the format by content
    // (PCX: of 2 or 4 bits a plane).
    const bool byNameOnly = fif == FIF_TARGA || fif == FIF_WBMP || fif == FIF_PCX;
    EXPECT_EQ(row->signature != nullptr, byNameOnly) << row->name;
  }
}

// The reason reaches the text of the jobs' -8 error, for that file only.
TEST(LibraryFormats, RefusalReasonJoinsTheReadingErrorText) {
  TempDir d;
  const std::string xbm = d.write("a.xbm", "#define a_width 8\n");
  const std::string missing = d.file("b.png");
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  ASSERT_EQ(QVReadFreeImg(xbm.c_str(), &w, &h, &o8, &o16), -3);
  auto text = [](int sub, const std::string &name) { return CommonText(-8, sub, name.c_str()); };
  EXPECT_EQ(text(-3, xbm),
            xbm + " - File not found or reading error (XBM: files of this format are not read)");
  // Another file, or another code, keeps the plain text.
  EXPECT_EQ(text(-3, missing), missing + " - File not found or reading error ");
  EXPECT_EQ(text(-20, xbm), xbm + " - File not found or reading error ");
  // The next read forgets the reason; other threads never had it.
  std::string other;
  std::thread([&] { other = text(-3, xbm); }).join();
  EXPECT_EQ(other, xbm + " - File not found or reading error ");
  EXPECT_EQ(QVReadFreeImg(missing.c_str(), &w, &h, &o8, &o16), -3);
  EXPECT_EQ(ImgRefusalDetail(xbm.c_str()), nullptr);
}

// The decoders' reports go through one callback of the whole process: each
// thread hears only its own loads. Threads reading cut and whole JPEG files
// in turn, at once, each get their own answer, whatever they or the others
// read before; a load the readers did not make (here the library called
// directly) reports to no one.
TEST(LibraryFormats, DecoderReportsStayWithTheirOwnLoad) {
  TempDir d;
  const Bytes whole = jpegGrey();
  const std::string good = d.write("whole.jpg", whole), cut = d.write("cut.jpg", cutHalf(whole));
  FIBITMAP *direct = FreeImage_Load(FIF_JPEG, cut.c_str(), 0);
  ASSERT_NE(direct, nullptr);
  FreeImage_Unload(direct);
  EXPECT_EQ(readAnswer(good), "1 128x64 | ");
  const int kThreads = 6, kRounds = 30;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> team;
  for (int t = 0; t < kThreads; ++t)
    team.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        const bool readsCut = (k + t) % 2 == 1;
        const std::string want = readsCut ? endsEarly("JPEG") : "1 128x64 | ";
        wrong[t] += readAnswer(readsCut ? cut : good) != want;
      }
    });
  for (std::thread &th : team) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ------------------------------------------------------------ PFM

float pfmPixel(int r, int c) { return static_cast<float>(1000 * r + 10 * c + 1); }

// PFM stores its rows from the bottom of the picture up: read, it gives the
// picture the same pixels give in a TIFF file (written by the library, read
// through libtiff), top row first.
TEST(LibraryFormats, PfmIsReadInItsOwnRowOrder) {
  TempDir d;
  const int w = 6, h = 4;
  const std::string pfm = d.write("a.pfm", pfmFile(w, h, pfmPixel));
  FIBITMAP *b = FreeImage_AllocateT(FIT_FLOAT, w, h);
  for (int r = 0; r < h; ++r) {
    auto *line = reinterpret_cast<float *>(FreeImage_GetScanLine(b, h - 1 - r));
    for (int c = 0; c < w; ++c) line[c] = pfmPixel(r, c);
  }
  const std::string tif = d.file("a.tif");
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, b, tif.c_str(), 0));
  FreeImage_Unload(b);
  // Values in (0, 65535] are kept as they are.
  expectPixels(pfm, w, h, [](int r, int c) { return static_cast<int>(pfmPixel(r, c)); });
  expectPixels(tif, w, h, [](int r, int c) { return static_cast<int>(pfmPixel(r, c)); });
}

// A NaN or infinite pixel is refused with its position, rows counted from
// the top of the picture; so is one in a real-valued TIFF loaded by the
// library itself. The 16-bit conversion of such a bitmap writes nothing.
TEST(LibraryFormats, NonFinitePixelsAreRefusedWithTheirPosition) {
  TempDir d;
  const int w = 6, h = 4;
  struct Case {
    const char *name;
    float v;
    std::string answer;
  } cases[] = {
      {"nan.pfm", std::numeric_limits<float>::quiet_NaN(),
       refused("PFM", "the image holds a value that is not a number at row 1, column 2")},
      {"inf.pfm", std::numeric_limits<float>::infinity(),
       refused("PFM", "the image holds an infinite value at row 1, column 2")},
      {"minus-inf.pfm", -std::numeric_limits<float>::infinity(),
       refused("PFM", "the image holds an infinite value at row 1, column 2")},
  };
  for (const Case &c : cases) {
    // Row 1 from the top is the third row stored.
    Bytes b = pfmFile(w, h, pfmPixel);
    const size_t at = b.size() - static_cast<size_t>(w * h * 4) + (2 * w + 2) * 4;
    b.replace(at, 4, floatBytes(c.v));
    // One in a lower row, stored earlier, does not hide it.
    b.replace(b.size() - static_cast<size_t>(w * h * 4), 4,
              floatBytes(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(readAnswer(d.write(c.name, b)), c.answer) << c.name;
  }

  FIBITMAP *f = FreeImage_AllocateT(FIT_DOUBLE, w, h);
  for (int r = 0; r < h; ++r) {
    auto *line = reinterpret_cast<double *>(FreeImage_GetScanLine(f, h - 1 - r));
    for (int c = 0; c < w; ++c) line[c] = r == 3 && c == 5 ? -HUGE_VAL : 1.0;
  }
  const std::string tif = d.file("inf.tif");
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, f, tif.c_str(), 0));
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long rw, rh;
  EXPECT_EQ(QVReadFreeImgLibrary(tif.c_str(), &rw, &rh, &o8, &o16), -3);
  EXPECT_STREQ(ImgRefusalDetail(tif.c_str()),
               "TIFF: the image holds an infinite value at row 3, column 5");
  EXPECT_EQ(o16, nullptr);

  uint16_t **out = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, h, w));
  ASSERT_NE(out, nullptr);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) out[r][c] = 7;
  EXPECT_EQ(QVCopyToUInt16FreeImg(f, out), -1);
  long untouched = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) untouched += out[r][c] == 7;
  EXPECT_EQ(untouched, w * h);
  handmade_aligned_free(out);
  FreeImage_Unload(f);
}

}  // namespace
