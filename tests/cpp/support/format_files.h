// Image files of the image-library formats made byte by byte for the
// readers' tests (the format checks, the metadata segments, palettes and
// chunks), and what the readers answer for a file.
#pragma once

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace libfmt {

using Bytes = std::string;

inline Bytes be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline Bytes be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
inline Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline Bytes zeros(size_t n) { return Bytes(n, '\0'); }
inline Bytes byte(int v) { return Bytes(1, static_cast<char>(v)); }
inline Bytes cutHalf(const Bytes &b) { return b.substr(0, b.size() / 2); }
inline Bytes cutLast(const Bytes &b) { return b.substr(0, b.size() - 1); }
inline Bytes floatBytes(float v) { return Bytes(reinterpret_cast<const char *>(&v), 4); }

// What QVReadFreeImg answers for a file: "rc WxH | detail" (the size when
// it read the file).
inline std::string readAnswer(const std::string &path) {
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
inline std::string limitedAnswer(const std::string &path) {
  const ChildOutcome c = RunLimitedChild([&] { return readAnswer(path); }, 5, 100);
  return c.exited ? c.text : "child " + c.describe();
}

inline std::string refused(const char *format, const char *reason) {
  return "-3 | " + std::string(format) + ": " + reason;
}
inline std::string beyond(const char *format) {
  return refused(format, "the header announces more pixels than the file can hold");
}
inline std::string endsEarly(const char *format) {
  return refused(format, "the file ends before its last pixel");
}
inline std::string notRead(const char *format) {
  return refused(format, "files of this format are not read");
}
inline std::string noSignature(const char *format) {
  return refused(format, "the file does not carry the signature of this format");
}

// Test names from file names.
inline std::string testName(const char *name) {
  std::string n = name;
  for (char &ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// ------------------------------------------------------------ pictures

inline int ramp(int r, int c) { return (r * 7 + c * 3) & 0xff; }
// Smooth, for the lossy JPEG: its errors stay within a few grey levels.
inline int slope(int r, int c) { return 60 + r + c; }
inline int ramp16(int r, int c) { return 20000 * (r % 3) + 157 * c + r; }
inline int flat(int, int) { return 128; }

// An 8-bit grey bitmap with pixel(r, c) at picture row r (or a 1-bit one,
// white where pixel is not 0).
inline FIBITMAP *greyBitmap(int w, int h, int (*pixel)(int, int), int bpp = 8) {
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

inline FIBITMAP *grey16Bitmap(int w, int h, int (*pixel)(int, int)) {
  FIBITMAP *b = FreeImage_AllocateT(FIT_UINT16, w, h);
  for (int r = 0; r < h; ++r) {
    auto *line = reinterpret_cast<uint16_t *>(FreeImage_GetScanLine(b, h - 1 - r));
    for (int c = 0; c < w; ++c) line[c] = static_cast<uint16_t>(pixel(r, c));
  }
  return b;
}

// The 24-bit RGB form of a bitmap; the bitmap is released.
inline FIBITMAP *rgb(FIBITMAP *b) {
  FIBITMAP *c = FreeImage_ConvertTo24Bits(b);
  FreeImage_Unload(b);
  return c;
}

// The bytes of a bitmap saved by the library; the bitmap is released.
inline Bytes saved(FREE_IMAGE_FORMAT fif, FIBITMAP *b, int flags = 0) {
  TempDir d;
  const std::string p = d.file("saved");
  const bool ok = FreeImage_Save(fif, b, p.c_str(), flags) != 0;
  FreeImage_Unload(b);
  return ok ? ReadWholeFile(p) : Bytes();
}

// Reads path and compares every pixel with expected(r, c), within tolerance.
inline void expectPixels(const std::string &path, int w, int h, int (*expected)(int, int),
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
inline Bytes jpegSegment(int marker, const Bytes &body) {
  return Bytes{'\xff', static_cast<char>(marker)} + be16(body.size() + 2) + body;
}
// `sampling` holds each component's sampling factors (horizontal << 4 |
// vertical); the scan interleaves them all.
inline Bytes jpegSampledFile(int sof, unsigned w, unsigned h, const std::vector<int> &sampling,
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
inline Bytes jpegFile(int sof, unsigned w, unsigned h, unsigned comps, size_t coded = 8,
                      size_t comment = 0, const Bytes &scanData = "") {
  return jpegSampledFile(sof, w, h, std::vector<int>(comps, 0x11), coded, comment, scanData);
}

inline uint32_t crc32(const Bytes &b) {
  uint32_t c = 0xffffffffu;
  for (unsigned char x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}
inline Bytes pngChunk(const char *type, const Bytes &data) {
  return be32(data.size()) + type + data + be32(crc32(type + data));
}
// A PNG header with one tiny IDAT (a palette of 2^depth greys for colour
// type 3, and a text chunk of `text` bytes, 8 at least, when text > 0).
inline Bytes pngFile(unsigned w, unsigned h, int depth, int colourType, int interlace = 0,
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

inline Bytes pcxHeader(int encoding, int bpp, int planes, unsigned w, unsigned h,
                       unsigned perLine) {
  return Bytes{10, 5, static_cast<char>(encoding), static_cast<char>(bpp)} + le16(0) + le16(0) +
         le16(w - 1) + le16(h - 1) + le16(72) + le16(72) + zeros(48) + zeros(1) + byte(planes) +
         le16(perLine) + le16(1) + zeros(58);
}
inline Bytes greyPalette(Bytes marker) {
  for (int i = 0; i < 256; ++i) marker += Bytes(3, static_cast<char>(i));
  return marker;
}
// A PCX of pixel(r, c): 8 bits a sample, in one plane (with the 256-grey
// palette after the rows) or three equal ones (RGB); each row one line of
// every plane (even length, padded with 0), run-length coded one byte at a
// time (a count of 1 before values that look like counts), or raw.
inline Bytes pcxFile(int w, int h, int (*pixel)(int, int), bool runLength = true, int planes = 1) {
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
inline Bytes tgaFile(int type, unsigned w, unsigned h, const Bytes &data, int depth = 8) {
  const bool mapped = type == 1 || type == 9;
  Bytes b = Bytes{0, static_cast<char>(mapped ? 1 : 0), static_cast<char>(type)} +
            (mapped ? le16(0) + le16(256) + byte(24) : zeros(5)) + le16(0) + le16(0) + le16(w) +
            le16(h) + byte(depth) + byte(0x20);
  if (mapped) b += greyPalette(Bytes());
  return b + data;
}
// Run-length packets of pixel(r, c): raw packets of up to 128 pixels.
inline Bytes tgaRawPackets(int w, int h, int (*pixel)(int, int)) {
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
inline Bytes tgaRuns(int runs, int v) {
  Bytes out;
  for (int i = 0; i < runs; ++i) out += Bytes{'\xff', static_cast<char>(v)};
  return out;
}
const Bytes kTgaFooter = zeros(8) + Bytes("TRUEVISION-XFILE.", 17) + zeros(1);

inline Bytes sgiHeader(int storage, unsigned dim, unsigned w, unsigned h, unsigned z) {
  return be16(474) + Bytes{static_cast<char>(storage), 1} + be16(dim) + be16(w) + be16(h) +
         be16(z) + be32(0) + be32(255) + zeros(4) + zeros(80) + be32(0) + zeros(404);
}
// SGI rows are stored bottom row first.
inline Bytes sgiRaw(int w, int h, int (*pixel)(int, int)) {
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
inline Bytes gifLiteral(unsigned w, unsigned h, int (*pixel)(int, int), unsigned coded,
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
inline Bytes lzw9(std::initializer_list<uint32_t> codes) {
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
inline Bytes gifFile(unsigned w, unsigned h, const Bytes &lzw) {
  return Bytes("GIF89a") + le16(w) + le16(h) + zeros(3) + Bytes{0x2c} + le16(0) + le16(0) +
         le16(w) + le16(h) + zeros(1) + Bytes{8} + byte(static_cast<int>(lzw.size())) + lzw +
         zeros(1) + Bytes{';'};
}

// PFM: "Pf" (grey) or "PF" (colour: each pixel's value three times),
// little-endian floats (negative scale), rows stored from the bottom of the
// picture up, as the format has them.
inline Bytes pfmFile(int w, int h, float (*pixel)(int, int), bool colour = false) {
  Bytes b = (colour ? "PF\n" : "Pf\n") + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c)
      for (int k = 0; k < (colour ? 3 : 1); ++k) b += floatBytes(pixel(r, c));
  return b;
}

// A grey PFM of the row-major values px (row 0 at the top of the picture).
inline Bytes pfmFile(int w, int h, const std::vector<float> &px) {
  Bytes b = "Pf\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c) b += floatBytes(px[static_cast<size_t>(r) * w + c]);
  return b;
}

// WBMP type 0: two zero bytes, width and height (one byte each below 128),
// 1-bit rows of whole bytes.
inline Bytes wbmpFile(int w, int h, int (*pixel)(int, int)) {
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
inline int dots(int r, int c) { return (r + c) % 3 == 0 ? 255 : 0; }


// Valid files of each format, from the pictures above.
inline Bytes png8() { return saved(FIF_PNG, greyBitmap(37, 21, ramp)); }
inline Bytes png8Large() { return saved(FIF_PNG, greyBitmap(128, 64, ramp)); }
inline Bytes png16() { return saved(FIF_PNG, grey16Bitmap(37, 21, ramp16)); }
inline Bytes bmp8() { return saved(FIF_BMP, greyBitmap(37, 21, ramp)); }
inline Bytes pgmRaw() { return saved(FIF_PGMRAW, greyBitmap(37, 21, ramp)); }
inline Bytes pgmAscii() { return saved(FIF_PGM, greyBitmap(37, 21, ramp)); }
inline Bytes tgaRaw() { return saved(FIF_TARGA, greyBitmap(37, 21, ramp)); }
inline Bytes tgaRle() { return saved(FIF_TARGA, greyBitmap(64, 48, ramp), TARGA_SAVE_RLE); }
inline Bytes tgaRleMapped() { return tgaFile(9, 64, 48, tgaRawPackets(64, 48, ramp)); }
inline Bytes pcxRle() { return pcxFile(37, 21, ramp); }
inline Bytes pcxRle24() { return pcxFile(37, 21, ramp, true, 3); }
inline Bytes tgaRle24() {
  return saved(FIF_TARGA, rgb(greyBitmap(64, 48, ramp)), TARGA_SAVE_RLE);
}
inline Bytes gif() { return saved(FIF_GIF, greyBitmap(64, 48, ramp)); }
// Large enough that half of each file lies in its scans.
inline Bytes jpegGrey() { return saved(FIF_JPEG, greyBitmap(128, 64, slope), JPEG_QUALITYSUPERB); }
inline Bytes jpegBaseline() {
  return saved(FIF_JPEG, rgb(greyBitmap(128, 64, slope)), JPEG_QUALITYSUPERB);
}
inline Bytes jpegProgressive() {
  return saved(FIF_JPEG, rgb(greyBitmap(128, 64, slope)),
               JPEG_QUALITYSUPERB | JPEG_PROGRESSIVE);
}
inline Bytes sgi() { return sgiRaw(37, 21, ramp); }
// 6400 codes without a clear: the table fills at the 3839th.
inline Bytes gifNoClear() { return gifLiteral(80, 80, ramp, 6400, true, false); }
inline Bytes wbmp() { return wbmpFile(37, 21, dots); }

const char *const kHeaderCut = "the file ends inside its header";
const char *const kUnreadHeader = "the header cannot be read";

inline std::string readAs(int rc, unsigned w, unsigned h) {
  return std::to_string(rc) + " " + std::to_string(w) + "x" + std::to_string(h) + " | ";
}

}  // namespace libfmt
