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
#include "support/common_text.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

using Bytes = std::string;

Bytes be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
Bytes zeros(size_t n) { return Bytes(n, '\0'); }
Bytes byte(int v) { return Bytes(1, static_cast<char>(v)); }
Bytes cutHalf(const Bytes &b) { return b.substr(0, b.size() / 2); }
Bytes cutLast(const Bytes &b) { return b.substr(0, b.size() - 1); }
Bytes floatBytes(float v) { return Bytes(reinterpret_cast<const char *>(&v), 4); }

// What QVReadFreeImg answers for a file: "rc WxH | detail" (the size when
// it read the file).
std::string readAnswer(const std::string &path) {
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w = 0, h = 0;
  const int rc = QVReadFreeImg(path.c_str(), &w, &h, &o8, &o16);
  std::string s = std::to_string(rc);
  if (rc > 0) s += " " + std::to_string(w) + "x" + std::to_string(h);
  handmade_aligned_free(o8);
  handmade_aligned_free(o16);
  const char *why = ImgRefusalDetail(path.c_str());
  return s + " | " + (why ? why : "");
}

// The answer from a child with 5 s and 100 MB to spare.
std::string limitedAnswer(const std::string &path) {
  const ChildOutcome c = RunLimitedChild([&] { return readAnswer(path); }, 5, 100);
  return c.exited ? c.text : "child " + c.describe();
}

std::string refused(const char *format, const char *reason) {
  return "-3 | " + std::string(format) + ": " + reason;
}
std::string beyond(const char *format) {
  return refused(format, "the header announces more pixels than the file can hold");
}
std::string endsEarly(const char *format) {
  return refused(format, "the file ends before its last pixel");
}
std::string notRead(const char *format) {
  return refused(format, "files of this format are not read");
}
std::string noSignature(const char *format) {
  return refused(format, "the file does not carry the signature of this format");
}

// Test names from file names.
std::string testName(const char *name) {
  std::string n = name;
  for (char &ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// ------------------------------------------------------------ pictures

int ramp(int r, int c) { return (r * 7 + c * 3) & 0xff; }
// Smooth, for the lossy JPEG: its errors stay within a few grey levels.
int slope(int r, int c) { return 60 + r + c; }
int ramp16(int r, int c) { return 20000 * (r % 3) + 157 * c + r; }
int flat(int, int) { return 128; }

// An 8-bit grey bitmap with pixel(r, c) at picture row r (or a 1-bit one,
// white where pixel is not 0).
FIBITMAP *greyBitmap(int w, int h, int (*pixel)(int, int), int bpp = 8) {
  FIBITMAP *b = FreeImage_Allocate(w, h, bpp);
  RGBQUAD *pal = FreeImage_GetPalette(b);
  const int colours = 1 << bpp;
  for (int i = 0; i < colours; ++i)
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i * 255 / (colours - 1));
  for (int r = 0; r < h; ++r) {
    BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
    for (int c = 0; c < w; ++c) {
      const int v = pixel(r, c);
      if (bpp == 8)
        line[c] = static_cast<BYTE>(v);
      else if (v)
        line[c / 8] |= static_cast<BYTE>(0x80 >> (c % 8));
    }
  }
  return b;
}

FIBITMAP *grey16Bitmap(int w, int h, int (*pixel)(int, int)) {
  FIBITMAP *b = FreeImage_AllocateT(FIT_UINT16, w, h);
  for (int r = 0; r < h; ++r) {
    auto *line = reinterpret_cast<uint16_t *>(FreeImage_GetScanLine(b, h - 1 - r));
    for (int c = 0; c < w; ++c) line[c] = static_cast<uint16_t>(pixel(r, c));
  }
  return b;
}

// The 24-bit RGB form of a bitmap; the bitmap is released.
FIBITMAP *rgb(FIBITMAP *b) {
  FIBITMAP *c = FreeImage_ConvertTo24Bits(b);
  FreeImage_Unload(b);
  return c;
}

// The bytes of a bitmap saved by the library; the bitmap is released.
Bytes saved(FREE_IMAGE_FORMAT fif, FIBITMAP *b, int flags = 0) {
  TempDir d;
  const std::string p = d.file("saved");
  const bool ok = FreeImage_Save(fif, b, p.c_str(), flags) != 0;
  FreeImage_Unload(b);
  return ok ? ReadWholeFile(p) : Bytes();
}

// Reads path and compares every pixel with expected(r, c), within tolerance.
void expectPixels(const std::string &path, int w, int h, int (*expected)(int, int),
                  int tolerance = 0) {
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long rw = 0, rh = 0;
  const int rc = QVReadFreeImg(path.c_str(), &rw, &rh, &o8, &o16);
  const char *why = ImgRefusalDetail(path.c_str());
  ASSERT_GT(rc, 0) << path << ": " << (why ? why : "");
  ASSERT_EQ(rw, w) << path;
  ASSERT_EQ(rh, h) << path;
  long wrong = 0;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      wrong += std::abs((rc == 1 ? o8[r][c] : o16[r][c]) - expected(r, c)) > tolerance;
  EXPECT_EQ(wrong, 0) << path;
  handmade_aligned_free(rc == 1 ? static_cast<void *>(o8) : static_cast<void *>(o16));
}

// ------------------------------------------------------------ file makers

// JPEG pieces: one quantisation table, 1-entry Huffman tables (a 1-bit code
// for DC difference 0 and for the end of block), a frame of the given
// marker, one scan over its components of `coded` zero bytes: at 1 bit a
// block (a DC-only progressive scan) or 2 (a baseline scan) they code that
// many flat blocks.
Bytes jpegSegment(int marker, const Bytes &body) {
  return Bytes{'\xff', static_cast<char>(marker)} + be16(body.size() + 2) + body;
}
// `sampling` holds each component's sampling factors (horizontal << 4 |
// vertical); the scan interleaves them all.
Bytes jpegSampledFile(int sof, unsigned w, unsigned h, const std::vector<int> &sampling,
                      size_t coded = 8, size_t comment = 0, const Bytes &scanData = "") {
  const size_t comps = sampling.size();
  Bytes frame = Bytes{8} + be16(h) + be16(w) + byte(static_cast<int>(comps));
  for (size_t i = 0; i < comps; ++i)
    frame += Bytes{static_cast<char>(i + 1), static_cast<char>(sampling[i]), 0};
  Bytes huff = Bytes{1} + zeros(15) + Bytes{0};
  Bytes scan = byte(static_cast<int>(comps));
  for (size_t i = 0; i < comps; ++i) scan += Bytes{static_cast<char>(i + 1), 0};
  scan += Bytes{0, static_cast<char>(sof == 0xc2 ? 0 : 0x3f), 0};
  return Bytes{'\xff', '\xd8'} + jpegSegment(0xdb, zeros(1) + Bytes(64, 1)) +
         jpegSegment(sof, frame) + jpegSegment(0xc4, zeros(1) + huff) +
         jpegSegment(0xc4, Bytes{0x10} + huff) +
         (comment ? jpegSegment(0xfe, Bytes(comment, 'x')) : Bytes()) + jpegSegment(0xda, scan) +
         (scanData.empty() ? zeros(coded) : scanData) + Bytes{'\xff', '\xd9'};
}
Bytes jpegFile(int sof, unsigned w, unsigned h, unsigned comps, size_t coded = 8,
               size_t comment = 0, const Bytes &scanData = "") {
  return jpegSampledFile(sof, w, h, std::vector<int>(comps, 0x11), coded, comment, scanData);
}

uint32_t crc32(const Bytes &b) {
  uint32_t c = 0xffffffffu;
  for (unsigned char x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}
Bytes pngChunk(const char *type, const Bytes &data) {
  return be32(data.size()) + type + data + be32(crc32(type + data));
}
// A PNG header with one tiny IDAT (a palette of 2^depth greys for colour
// type 3, and a text chunk of `text` bytes, 8 at least, when text > 0).
Bytes pngFile(unsigned w, unsigned h, int depth, int colourType, int interlace = 0,
              size_t text = 0) {
  Bytes palette;
  if (colourType == 3)
    for (int i = 0; i < (1 << std::min(depth, 8)); ++i) palette += Bytes(3, static_cast<char>(i));
  return Bytes("\x89PNG\r\n\x1a\n", 8) +
         pngChunk("IHDR", be32(w) + be32(h) +
                              Bytes{static_cast<char>(depth), static_cast<char>(colourType), 0,
                                    0, static_cast<char>(interlace)}) +
         (text ? pngChunk("tEXt", Bytes("Comment", 8) + Bytes(text - 8, 'x')) : Bytes()) +
         (palette.empty() ? Bytes() : pngChunk("PLTE", palette)) +
         pngChunk("IDAT", Bytes("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + pngChunk("IEND", "");
}

Bytes pcxHeader(int encoding, int bpp, int planes, unsigned w, unsigned h, unsigned perLine) {
  return Bytes{10, 5, static_cast<char>(encoding), static_cast<char>(bpp)} + le16(0) + le16(0) +
         le16(w - 1) + le16(h - 1) + le16(72) + le16(72) + zeros(48) + zeros(1) + byte(planes) +
         le16(perLine) + le16(1) + zeros(58);
}
Bytes greyPalette(Bytes marker) {
  for (int i = 0; i < 256; ++i) marker += Bytes(3, static_cast<char>(i));
  return marker;
}
// A PCX of pixel(r, c): 8 bits a sample, in one plane (with the 256-grey
// palette after the rows) or three equal ones (RGB); each row one line of
// every plane (even length, padded with 0), run-length coded one byte at a
// time (a count of 1 before values that look like counts), or raw.
Bytes pcxFile(int w, int h, int (*pixel)(int, int), bool runLength = true, int planes = 1) {
  const int perLine = (w + 1) / 2 * 2;
  Bytes rows;
  for (int r = 0; r < h; ++r)
    for (int k = 0; k < planes; ++k)
      for (int c = 0; c < perLine; ++c) {
        const int v = c < w ? pixel(r, c) : 0;
        if (runLength && v >= 0xc0) rows += '\xc1';
        rows += static_cast<char>(v);
      }
  return pcxHeader(runLength ? 1 : 0, 8, planes, w, h, perLine) + rows +
         (planes == 1 ? greyPalette(Bytes{0x0c}) : Bytes());
}

// TGA: header, identification field empty, a 256-grey colour map for the
// mapped types (1, 9), then the pixel data as given; rows top-down.
Bytes tgaFile(int type, unsigned w, unsigned h, const Bytes &data, int depth = 8) {
  const bool mapped = type == 1 || type == 9;
  Bytes b = Bytes{0, static_cast<char>(mapped ? 1 : 0), static_cast<char>(type)} +
            (mapped ? le16(0) + le16(256) + byte(24) : zeros(5)) + le16(0) + le16(0) + le16(w) +
            le16(h) + byte(depth) + byte(0x20);
  if (mapped) b += greyPalette(Bytes());
  return b + data;
}
// Run-length packets of pixel(r, c): raw packets of up to 128 pixels.
Bytes tgaRawPackets(int w, int h, int (*pixel)(int, int)) {
  Bytes out;
  const int n = w * h;
  for (int i = 0; i < n; i += 128) {
    const int k = std::min(128, n - i);
    out += byte(k - 1);
    for (int j = i; j < i + k; ++j) out += static_cast<char>(pixel(j / w, j % w));
  }
  return out;
}
// `runs` run packets of 128 pixels of value v: the densest coding.
Bytes tgaRuns(int runs, int v) {
  Bytes out;
  for (int i = 0; i < runs; ++i) out += Bytes{'\xff', static_cast<char>(v)};
  return out;
}
const Bytes kTgaFooter = zeros(8) + Bytes("TRUEVISION-XFILE.", 17) + zeros(1);

Bytes sgiHeader(int storage, unsigned dim, unsigned w, unsigned h, unsigned z) {
  return be16(474) + Bytes{static_cast<char>(storage), 1} + be16(dim) + be16(w) + be16(h) +
         be16(z) + be32(0) + be32(255) + zeros(4) + zeros(80) + be32(0) + zeros(404);
}
// SGI rows are stored bottom row first.
Bytes sgiRaw(int w, int h, int (*pixel)(int, int)) {
  Bytes b = sgiHeader(0, 2, w, h, 1);
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c) b += static_cast<char>(pixel(r, c));
  return b;
}

// A GIF of 8-bit codes written without compression: a clear code, one
// literal code a pixel and the end code. The decoder still adds a table
// entry for every code after the first, and widens the codes as the table
// grows: with a clear every 254 codes they stay 9 bits wide; without, they
// grow to 12 bits and the table fills (4096 entries) and stays full. It
// codes the `coded` first pixels of pixel(r, c) row by row, whatever size it
// announces.
Bytes gifLiteral(unsigned w, unsigned h, int (*pixel)(int, int), unsigned coded,
                 bool endCode = true, bool clears = true) {
  Bytes data;
  uint32_t acc = 0, nbits = 0, width = 9, next = 258;
  bool first = true;
  auto put = [&](uint32_t code) {
    acc |= code << nbits;
    for (nbits += width; nbits >= 8; nbits -= 8, acc >>= 8) data += static_cast<char>(acc & 0xff);
  };
  auto clear = [&] {
    put(256);
    width = 9;
    next = 258;
    first = true;
  };
  clear();
  for (unsigned i = 0; i < coded; ++i) {
    if (clears && i > 0 && i % 254 == 0) clear();
    put(static_cast<uint32_t>(pixel(static_cast<int>(i / w), static_cast<int>(i % w))));
    if (!first && next < 4096 && ++next == (1u << width) && width < 12) ++width;
    first = false;
  }
  if (endCode) put(257);
  if (nbits) data += static_cast<char>(acc & 0xff);
  Bytes blocks;
  for (size_t i = 0; i < data.size(); i += 255) {
    const Bytes part = data.substr(i, 255);
    blocks += byte(static_cast<int>(part.size())) + part;
  }
  return Bytes("GIF89a") + le16(w) + le16(h) + Bytes{'\xf7', 0, 0} + greyPalette(Bytes()) +
         Bytes{0x2c} + le16(0) + le16(0) + le16(w) + le16(h) + zeros(1) + Bytes{8} + blocks +
         zeros(1) + Bytes{';'};
}
// 9-bit LZW codes, packed as GIF packs them (low bits first).
Bytes lzw9(std::initializer_list<uint32_t> codes) {
  Bytes out;
  uint32_t acc = 0, nbits = 0;
  for (uint32_t code : codes) {
    acc |= code << nbits;
    for (nbits += 9; nbits >= 8; nbits -= 8, acc >>= 8) out += static_cast<char>(acc & 0xff);
  }
  if (nbits) out += static_cast<char>(acc & 0xff);
  return out;
}

// A GIF whose first frame's LZW data is the bytes given, in one sub-block.
Bytes gifFile(unsigned w, unsigned h, const Bytes &lzw) {
  return Bytes("GIF89a") + le16(w) + le16(h) + zeros(3) + Bytes{0x2c} + le16(0) + le16(0) +
         le16(w) + le16(h) + zeros(1) + Bytes{8} + byte(static_cast<int>(lzw.size())) + lzw +
         zeros(1) + Bytes{';'};
}

// PFM: "Pf" (grey) or "PF" (colour: each pixel's value three times),
// little-endian floats (negative scale), rows stored from the bottom of the
// picture up, as the format has them.
Bytes pfmFile(int w, int h, float (*pixel)(int, int), bool colour = false) {
  Bytes b = (colour ? "PF\n" : "Pf\n") + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c)
      for (int k = 0; k < (colour ? 3 : 1); ++k) b += floatBytes(pixel(r, c));
  return b;
}

// WBMP type 0: two zero bytes, width and height (one byte each below 128),
// 1-bit rows of whole bytes.
Bytes wbmpFile(int w, int h, int (*pixel)(int, int)) {
  Bytes b = Bytes{0, 0} + byte(w) + byte(h);
  for (int r = 0; r < h; ++r)
    for (int c0 = 0; c0 < w; c0 += 8) {
      int v = 0;
      for (int c = c0; c < c0 + 8 && c < w; ++c)
        if (pixel(r, c)) v |= 0x80 >> (c - c0);
      b += byte(v);
    }
  return b;
}
int dots(int r, int c) { return (r + c) % 3 == 0 ? 255 : 0; }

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

Bytes png8() { return saved(FIF_PNG, greyBitmap(37, 21, ramp)); }
Bytes png8Large() { return saved(FIF_PNG, greyBitmap(128, 64, ramp)); }
Bytes png16() { return saved(FIF_PNG, grey16Bitmap(37, 21, ramp16)); }
Bytes bmp8() { return saved(FIF_BMP, greyBitmap(37, 21, ramp)); }
Bytes pgmRaw() { return saved(FIF_PGMRAW, greyBitmap(37, 21, ramp)); }
Bytes pgmAscii() { return saved(FIF_PGM, greyBitmap(37, 21, ramp)); }
Bytes tgaRaw() { return saved(FIF_TARGA, greyBitmap(37, 21, ramp)); }
Bytes tgaRle() { return saved(FIF_TARGA, greyBitmap(64, 48, ramp), TARGA_SAVE_RLE); }
Bytes tgaRleMapped() { return tgaFile(9, 64, 48, tgaRawPackets(64, 48, ramp)); }
Bytes pcxRle() { return pcxFile(37, 21, ramp); }
Bytes pcxRle24() { return pcxFile(37, 21, ramp, true, 3); }
Bytes tgaRle24() {
  return saved(FIF_TARGA, rgb(greyBitmap(64, 48, ramp)), TARGA_SAVE_RLE);
}
Bytes gif() { return saved(FIF_GIF, greyBitmap(64, 48, ramp)); }
// Large enough that half of each file lies in its scans.
Bytes jpegGrey() { return saved(FIF_JPEG, greyBitmap(128, 64, slope), JPEG_QUALITYSUPERB); }
Bytes jpegBaseline() {
  return saved(FIF_JPEG, rgb(greyBitmap(128, 64, slope)), JPEG_QUALITYSUPERB);
}
Bytes jpegProgressive() {
  return saved(FIF_JPEG, rgb(greyBitmap(128, 64, slope)),
               JPEG_QUALITYSUPERB | JPEG_PROGRESSIVE);
}
Bytes sgi() { return sgiRaw(37, 21, ramp); }
// 6400 codes without a clear: the table fills at the 3839th.
Bytes gifNoClear() { return gifLiteral(80, 80, ramp, 6400, true, false); }
Bytes wbmp() { return wbmpFile(37, 21, dots); }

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

void PrintTo(const ShortHeader &c, std::ostream *os) { *os << c.name; }

const char *const kHeaderCut = "the file ends inside its header";
const char *const kUnreadHeader = "the header cannot be read";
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

std::vector<ShortHeader> ShortHeaders() {
  const Bytes raw = tgaRaw();
  std::vector<ShortHeader> cases;
  // Empty: the format the name gives is named (TIFF, TGA, PCX, PFM and
  // netpbm are never the library's), or none when it gives none.
  const struct {
    const char *name, *format;
  } empties[] = {{"empty.png", "PNG"},  {"empty.tga", "TGA"},     {"empty.wbmp", "WBMP"},
                 {"empty.wbm", "WBMP"}, {"empty.pcx", "PCX"},     {"empty.pfm", "PFM"},
                 {"empty.pgm", "netpbm"}, {"empty.tif", "TIFF"},  {"empty.img", nullptr},
                 {"empty", nullptr}};
  for (const auto &e : empties)
    cases.push_back({e.name, "",
                     e.format ? refused(e.format, "the file is empty") : "-3 | the file is empty"});
  const std::vector<ShortHeader> rest = {
      {"one-zero-byte.tga", zeros(1), noSignature("TGA")},
      {"one-zero-byte.wbm", zeros(1), noSignature("WBMP")},
      // Colour-mapped TGA: type 9 with a colour-map type of 0x60 (89 bytes
      // with a footer, found by fuzzing), without a map, with an empty map,
      // a map cut short.
      {"tga-mapped-map-type-0x60.tga",
       byte(1) + tgaMapHead(0x60, 9, 0).substr(1) + "x" + tgaRuns(22, 7) + tgaFooter(0),
       refused("TGA", kTgaMapType)},
      {"tga-mapped-no-map.tga", tgaMapHead(0, 9, 0) + tgaRuns(1, 7), refused("TGA", kTgaNoMap)},
      {"tga-mapped-empty-map.tga", tgaMapHead(1, 1, 0) + zeros(96), refused("TGA", kTgaNoMap)},
      {"tga-map-cut.tga", tgaMapHead(1, 1, 256) + zeros(3 * 256 - 1), refused("TGA", kHeaderCut)},
      // A 15-bit map takes 2 bytes an entry: 256 entries cut by one byte;
      // a map on a grey image is skipped, but must be whole too.
      {"tga-map-15-bit-cut.tga", tgaMapHead(1, 1, 256, 15) + zeros(2 * 256 - 1),
       refused("TGA", kHeaderCut)},
      {"tga-map-15-bit-whole.tga", tgaMapHead(1, 1, 256, 15) + zeros(2 * 256) + zeros(96),
       "1 12x8 | "},
      // Whole, before pixels one byte short: the bound counts the map and
      // the ID field before it.
      {"tga-map-15-bit-pixels-cut.tga", tgaMapHead(1, 1, 256, 15) + zeros(2 * 256) + zeros(95),
       beyond("TGA")},
      {"tga-id-field-pixels-cut.tga", byte(255) + tgaMapHead(0, 3, 0).substr(1) + zeros(255 + 95),
       beyond("TGA")},
      {"tga-unused-map-cut.tga", tgaMapHead(1, 3, 300, 15) + zeros(2 * 300 - 1),
       refused("TGA", kHeaderCut)},
      // An ID field of 255 bytes, cut by one byte (no pixels after it), or
      // whole before a map cut by one byte.
      {"tga-id-field-cut.tga", byte(255) + tgaMapHead(0, 3, 0).substr(1) + zeros(254),
       refused("TGA", kHeaderCut)},
      {"tga-id-field-then-map-cut.tga",
       byte(255) + tgaMapHead(1, 1, 4, 15).substr(1) + zeros(255) + zeros(7),
       refused("TGA", kHeaderCut)},
      // Named .tga, with no footer: a colour-map type of 2 reaches its own
      // reason, not that of a missing signature.
      {"tga-map-type-2.tga", tgaMapHead(2, 3, 0) + zeros(96), refused("TGA", kTgaMapType)},
      {"tga-header-17-bytes.tga", tgaMapHead(0, 3, 0).substr(0, 17), noSignature("TGA")},
      // Pixel depths an image type does not have (1-bit grey among them,
      // as netpbm refuses it), map entries of 12 bits; 16-bit grey (grey
      // and alpha) and 8-bit map entries (grey levels) are read.
      {"tga-grey-16-bit.tga", tgaMapHead(0, 3, 0, 0, 16) + zeros(192), "1 12x8 | "},
      {"tga-grey-1-bit.tga", tgaMapHead(0, 3, 0, 0, 1) + zeros(12), noSignature("TGA")},
      {"tga-grey-1-bit-footer.tga", tgaMapHead(0, 3, 0, 0, 1) + zeros(12) + tgaFooter(0),
       refused("TGA", kTgaDepth)},
      {"tga-rgb-8-bit.tga", tgaMapHead(0, 2, 0, 0, 8) + zeros(96), refused("TGA", kTgaDepth)},
      {"tga-mapped-map-8-bit.tga", tgaMapHead(1, 1, 4, 8) + zeros(4) + zeros(96), "1 12x8 | "},
      {"tga-mapped-map-12-bit.tga", tgaMapHead(1, 1, 4, 12) + zeros(8) + zeros(96),
       refused("TGA",
               "colour maps of other than 8-, 15-, 16-, 24- or 32-bit entries are not read")},
      // An index past the end of the map, or below its first entry (here 2).
      {"tga-index-past-map.tga", tgaMapHead(1, 1, 4) + zeros(12) + zeros(95) + byte(4),
       refused("TGA", "a pixel's colour index lies outside the colour map")},
      {"tga-index-below-first-entry.tga",
       tgaMapHead(1, 1, 4).replace(3, 2, Bytes{2, 0}) + zeros(12) + Bytes(95, 2) + byte(1),
       refused("TGA", "a pixel's colour index lies outside the colour map")},
      {"tga-width-0.tga", tgaMapHead(0, 3, 0).replace(12, 2, zeros(2)) + zeros(8),
       refused("TGA", "the width or the height is 0")},
      // Raw pixels one byte short; run-length data that stops inside a raw
      // packet, or after a run that ends a row, before the last pixel.
      {"tga-raw-cut.tga", tgaMapHead(0, 3, 0) + zeros(95), beyond("TGA")},
      {"tga-rle-cut-in-raw-packet.tga", tgaMapHead(0, 11, 0) + Bytes{0x5f} + zeros(95),
       endsEarly("TGA")},
      {"tga-rle-cut-after-a-row.tga",
       tgaMapHead(0, 11, 0) + Bytes{'\x8b', 9} + Bytes(12, '\0') + zeros(84), endsEarly("TGA")},
      // A footer where the file has no room for it after the header: 24
      // bytes (found by fuzzing; the library asked for some 4 GB), and 40.
      // The footer is never read: each is refused for its header.
      {"tga-footer-24-bytes.tga", Bytes{0, '\x96', 3, 0, 0, 0} + Bytes("TRUEVISION-XFILE.", 18),
       refused("TGA", kTgaMapType)},
      {"tga-footer-24-bytes-no-map.tga", Bytes{0, 0, 3, 0, 0, 0} + Bytes("TRUEVISION-XFILE.", 18),
       refused("TGA", kTgaDepth)},
      {"tga-footer-only-20-bytes.tga", zeros(2) + Bytes("TRUEVISION-XFILE.", 18),
       refused("TGA", kTgaType)},
      {"tga-footer-over-header.tga", tgaMapHead(0, 3, 0).substr(0, 14) + tgaFooter(0),
       refused("TGA", kTgaDepth)},
      {"tga-footer-40-bytes-map-type-5.tga",
       Bytes("\x00\x05\x00\x01\x00\xfa\x00\x00\x08\x18\x00\x00\x0c\x00\x08\x00\x08\x09"
             "\x00\x00\x00\x00",
             22) + Bytes("TRUEVISION-XFILE.", 18),
       refused("TGA", kTgaMapType)},
      // A PCX header of 8-bit one-plane rows with nothing after it (two such
      // 128-byte files were read with a palette marker memory held).
      {"pcx-header-only.pcx", pcxHeader(1, 8, 1, 12, 12, 12), endsEarly("PCX")},
      {"pcx-header-and-rows.pcx", pcxFile(12, 12, ramp).substr(0, 128 + 2 * 12 * 12),
       refused("PCX", "the 256-colour palette that ends the file is missing or cut short")},
      // PCX is decoded by our own code: known by its content (1 or 8 bits a
      // plane) or, at 2 or 4 bits, by its name and whole header.
      {"pcx-header-cut.pcx", pcxHeader(1, 8, 1, 12, 12, 12).substr(0, 127),
       refused("PCX", kHeaderCut)},
      {"pcx-2-bit-header-cut.pcx", pcxHeader(1, 2, 1, 12, 12, 4).substr(0, 127),
       noSignature("PCX")},
      {"pcx-encoding-2.pcx", pcxHeader(2, 8, 1, 12, 12, 12) + zeros(200), noSignature("PCX")},
      {"pcx-2-bit-raw.pcx", pcxHeader(0, 2, 1, 12, 12, 4) + zeros(48),
       refused("PCX", "uncompressed files are not read")},
      {"pcx-2-bit-cut-in-rows.pcx", pcxHeader(1, 2, 1, 12, 12, 4) + zeros(47),
       endsEarly("PCX")},
      {"pcx-4-bit-in-2-planes.pcx", pcxHeader(1, 4, 2, 12, 12, 6) + zeros(200),
       refused("PCX", "images of 4-bit pixels in 2 planes are not read")},
      {"pcx-8-bit-in-2-planes.pcx", pcxHeader(1, 8, 2, 12, 12, 12) + zeros(400),
       refused("PCX", "images of 8-bit pixels in 2 planes are not read")},
      {"pcx-1-bit-in-0-planes.pcx", pcxHeader(1, 1, 0, 12, 12, 2) + zeros(200),
       refused("PCX", "images of 1-bit pixels in 0 planes are not read")},
      {"pcx-1-bit-in-5-planes.pcx", pcxHeader(1, 1, 5, 12, 12, 2) + zeros(200),
       refused("PCX", "images of 1-bit pixels in 5 planes are not read")},
      {"pcx-window-inverted.pcx", byte(10) + pcxHeader(1, 8, 1, 4, 4, 4).substr(1, 3) + le16(10) +
                                      pcxHeader(1, 8, 1, 4, 4, 4).substr(6) + zeros(16) +
                                      greyPalette(Bytes{0x0c}),
       refused("PCX", kUnreadHeader)},
      {"pcx-65536-square.pcx", pcxHeader(1, 1, 1, 65536, 65536, 8192) + zeros(400),
       refused("PCX", "the image has more than 2^28 pixels")},
      // 128 MB of lines announced in 400 bytes: refused before any buffer.
      {"pcx-4-planes-16384-square.pcx", pcxHeader(1, 1, 4, 16384, 16384, 2048) + Bytes(400, '\xff'),
       endsEarly("PCX")},
      // The last run's value is missing.
      {"pcx-run-value-missing.pcx", pcxHeader(1, 1, 1, 8, 2, 1) + Bytes("\x00\xc1", 2),
       endsEarly("PCX")},
      {"bmp-file-header-only.bmp", bmp8().substr(0, 16), refused("BMP", kHeaderCut)},
      {"bmp-info-header-cut.bmp", bmp8().substr(0, 14 + 39), refused("BMP", kHeaderCut)},
      {"bmp-palette-cut.bmp", bmp8().substr(0, 14 + 40 + 4 * 256 - 1),
       refused("BMP", kHeaderCut)},
      {"png-image-header-cut.png", png8().substr(0, 32), refused("PNG", kHeaderCut)},
      {"pfm-scale-line-cut.pfm", Bytes("PF\n12 8\n-1.0"), refused("PFM", kUnreadHeader)},
      {"pfm-magic-only.pfm", Bytes("Pf\n"), refused("PFM", kUnreadHeader)},
      {"pgm-no-byte-after-maxval.pgm", Bytes("P5\n12 8\n255"), refused("netpbm", kUnreadHeader)},
      // Sixteen-bit SGI is refused by its depth, not as unreadable.
      {"sgi-16-bit.sgi", sgi16(), refused("SGI", "images of 2 bytes a sample are not read")},
  };
  cases.insert(cases.end(), rest.begin(), rest.end());
  return cases;
}

class ShortHeaderFile : public ::testing::TestWithParam<ShortHeader> {};

TEST_P(ShortHeaderFile, IsRefusedBeforeTheLibraryReadsIt) {
  const ShortHeader &c = GetParam();
  TempDir d;
  EXPECT_EQ(limitedAnswer(d.write(c.name, c.bytes)), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Files, ShortHeaderFile, ::testing::ValuesIn(ShortHeaders()),
                         [](const ::testing::TestParamInfo<ShortHeader> &i) {
                           return testName(i.param.name);
                         });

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

// ------------------------------------------------------------ PNG chunks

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
    ASSERT_EQ(FreeImageFormatOfName(p.c_str()), f.fif) << p;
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
