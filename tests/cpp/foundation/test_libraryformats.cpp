// Sizing of the image library's formats before their pixels are decoded.
//
// Hostile files: each under 1 KB, announcing the largest image its header
// can, with data that stops early. Every read runs in a child limited to a
// few seconds and 256 MB more address space, so a regression (a loader that
// spins, or allocates the announced image) fails here instead of stalling
// the run: before the checks, the XBM, IFF and SGI files below never
// returned, the WBMP one took 9 s, and the GIF, PNG, JPEG, PCX and
// run-length BMP ones made the library allocate 0.5 to 4 GB.
//
// Valid files: written by the library itself (FreeImage_Save) or byte by byte
// here, some as dense as their coding allows, are read with the right pixels.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/limited_child.h"
#include "support/test_files.h"
#include "support/common_text.h"

namespace {

using Bytes = std::string;

Bytes be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
Bytes be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
Bytes zeros(size_t n) { return Bytes(n, '\0'); }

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

// The answer from a child with 5 s and 256 MB to spare.
std::string limitedAnswer(const std::string &path) {
  const ChildOutcome c = RunLimitedChild([&] { return readAnswer(path); }, 5, 256);
  return c.exited ? c.text : "child " + c.describe();
}

// ------------------------------------------------------------ hostile files

// JPEG pieces: one quantisation table, 1-entry Huffman tables, a frame of
// the given marker and sampling, a scan over its components.
Bytes jpegSegment(int marker, const Bytes &body) {
  return Bytes{'\xff', static_cast<char>(marker)} + be16(body.size() + 2) + body;
}
Bytes jpegFile(int sof, unsigned w, unsigned h, unsigned comps) {
  Bytes frame = Bytes{8} + be16(h) + be16(w) + Bytes{static_cast<char>(comps)};
  for (unsigned i = 0; i < comps; ++i) frame += Bytes{static_cast<char>(i + 1), 0x11, 0};
  Bytes huff = Bytes{1} + zeros(15) + Bytes{0};
  Bytes scan = Bytes{static_cast<char>(comps)};
  for (unsigned i = 0; i < comps; ++i) scan += Bytes{static_cast<char>(i + 1), 0};
  scan += Bytes{0, 0x3f, 0};
  return Bytes{'\xff', '\xd8'} + jpegSegment(0xdb, zeros(1) + Bytes(64, 1)) +
         jpegSegment(sof, frame) + jpegSegment(0xc4, zeros(1) + huff) +
         jpegSegment(0xc4, Bytes{0x10} + huff) + jpegSegment(0xda, scan) + zeros(8) +
         Bytes{'\xff', '\xd9'};
}

uint32_t crc32(const Bytes &b) {
  uint32_t c = 0xffffffffu;
  for (unsigned char byte : b) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}
Bytes pngChunk(const char *type, const Bytes &data) {
  return be32(data.size()) + type + data + be32(crc32(type + data));
}
Bytes pngFile(unsigned w, unsigned h, int depth, int colourType) {
  return Bytes("\x89PNG\r\n\x1a\n", 8) +
         pngChunk("IHDR", be32(w) + be32(h) + Bytes{static_cast<char>(depth),
                                                    static_cast<char>(colourType), 0, 0, 0}) +
         pngChunk("IDAT", Bytes("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + pngChunk("IEND", "");
}

Bytes pcxHeader(int encoding, int bpp, int planes, unsigned w, unsigned h, unsigned perLine) {
  Bytes b = Bytes{10, 5, static_cast<char>(encoding), static_cast<char>(bpp)} + le16(0) +
            le16(0) + le16(w - 1) + le16(h - 1) + le16(72) + le16(72) + zeros(48) + zeros(1) +
            Bytes{static_cast<char>(planes)} + le16(perLine) + le16(1) + zeros(58);
  return b;
}

Bytes sgiHeader(int storage, unsigned dim, unsigned w, unsigned h, unsigned z) {
  Bytes b = be16(474) + Bytes{static_cast<char>(storage), 1} + be16(dim) + be16(w) + be16(h) +
            be16(z) + be32(0) + be32(255) + zeros(4) + zeros(80) + be32(0) + zeros(404);
  return b;
}

Bytes gifFile(unsigned w, unsigned h, const Bytes &lzw) {
  return Bytes("GIF89a") + le16(w) + le16(h) + zeros(3) + Bytes{0x2c} + le16(0) + le16(0) +
         le16(w) + le16(h) + zeros(1) + Bytes{8} + lzw + zeros(1) + Bytes{';'};
}

struct Hostile {
  const char *name;  // also the file name, with its extension
  Bytes bytes;
  std::string answer;  // readAnswer, for a refusal the code and the reason
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.name; }

const char *const kBeyond = " | %s: the header announces more pixels than the file can hold";

std::string beyond(const char *format) {
  char s[160];
  std::snprintf(s, sizeof s, kBeyond, format);
  return "-3" + std::string(s);
}

std::vector<Hostile> HostileFiles() {
  const Bytes ilbm = Bytes("ILBM") + "BMHD" + be32(20) + be16(65535) + be16(65535) + zeros(4) +
                     Bytes{8, 0, 1, 0} + zeros(2) + Bytes{1, 1} + be16(65535) + be16(65535) +
                     "BODY" + be32(8) + Bytes(8, '\x80');
  const Bytes xbm =
      "#define a_width 30000\n#define a_height 30000\nstatic char a_bits[] = {\n0x00,0x";
  return {
      // The five files users sent, made again.
      {"xbm-80-bytes-data-stops.xbm", xbm + Bytes(80 - xbm.size(), ' '),
       "-3 | XBM: files of this format are not read"},
      {"wbmp-18-bytes-65535-square.wbmp", Bytes{0, 0} + "\x83\xff\x7f\x83\xff\x7f" + zeros(10),
       beyond("WBMP")},
      {"gif-29-bytes-30000-square.gif", gifFile(30000, 30000, Bytes{2, 0, 1}), beyond("GIF")},
      {"sgi-522-bytes-60000-square.sgi", sgiHeader(0, 3, 60000, 60000, 1) + zeros(10),
       beyond("SGI")},
      {"iff-ilbm-56-bytes-65535-square.iff", Bytes("FORM") + be32(ilbm.size()) + ilbm,
       "-3 | IFF/LBM: files of this format are not read"},
      // More of the same kind.
      {"wbmp-extension-header-ends.wbmp", Bytes{0, '\x80', '\x80'},
       "-3 | WBMP: the header cannot be read"},
      {"gif-65535-square.gif", gifFile(65535, 65535, Bytes{2, 0, 1}), beyond("GIF")},
      {"gif-data-ends-early.gif", gifFile(300, 300, Bytes{9, 0, 1}),
       "-3 | GIF: the header cannot be read"},
      {"sgi-rle-table-beyond-file.sgi", sgiHeader(1, 3, 60000, 60000, 1) + zeros(100),
       beyond("SGI")},
      {"bmp-rle8-16384-square.bmp",
       Bytes("BM") + le32(64) + le32(0) + le32(62) + le32(40) + le32(16384) + le32(16384) +
           le16(1) + le16(8) + le32(1) + le32(2) + zeros(8) + le32(2) + le32(0) +
           Bytes("\0\0\0\0\xff\xff\xff\0", 8) + Bytes{0, 1},
       "-3 | BMP: run-length coded files are not read"},
      {"png-rgba16-16384-square.png", pngFile(16384, 16384, 16, 6), beyond("PNG")},
      {"png-grey1-16384-square.png", pngFile(16384, 16384, 1, 0), beyond("PNG")},
      {"jpeg-grey-16384-square.jpg", jpegFile(0xc0, 16384, 16384, 1), beyond("JPEG")},
      {"jpeg-progressive-16384-square.jpg", jpegFile(0xc2, 16384, 16384, 1), beyond("JPEG")},
      {"jpeg-rgb-9000-square.jpg", jpegFile(0xc0, 9000, 9000, 3), beyond("JPEG")},
      {"jpeg-arithmetic-64-square.jpg", jpegFile(0xc9, 64, 64, 1),
       "-3 | JPEG: arithmetic-coded files are not read"},
      {"pcx-rle-16384-square.pcx", pcxHeader(1, 8, 1, 16384, 16384, 16384) + Bytes("\xc1\x00", 2),
       beyond("PCX")},
      {"pcx-line-shorter-than-row.pcx", pcxHeader(1, 8, 3, 64, 4, 8) + Bytes(40, '\xc1'),
       "-3 | PCX: the header cannot be read"},
      {"pfm-16384-square.pfm", Bytes("Pf\n16384 16384\n-1.0\n") + zeros(16), beyond("PFM")},
      {"tga-rle-16384-square.tga",
       Bytes{0, 0, 11} + zeros(9) + le16(16384) + le16(16384) + Bytes{8, 0x20} +
           Bytes(400, '\xff'),
       beyond("TGA")},
      {"pgm-16384-square.pgm", Bytes("P5\n16384 16384\n255\n") + zeros(20), beyond("netpbm")},
      {"pgm-20000-square.pgm", Bytes("P5\n20000 20000\n255\n") + zeros(20),
       "-3 | netpbm: the image has more than 2^28 pixels"},
      // The library loads these at one small size whatever the file holds.
      {"koala-short.koa", Bytes{0, 0x60} + zeros(100), "1 320x200 | "},
      {"pcd-short.pcd", zeros(900), "1 768x512 | "},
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
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Every refused format, from the table: a file the library takes for that
// format by its name is refused with the format's name, before the library
// reads a byte of it.
TEST(LibraryFormats, EveryRefusedFormatIsRefusedByName) {
  TempDir d;
  size_t n = 0;
  const imglib::Format *rows = imglib::formatTable(&n);
  int refused = 0;
  for (size_t i = 0; i < n; ++i) {
    const imglib::Format &f = rows[i];
    if (f.sizing != imglib::Sizing::Refused || !FreeImage_FIFSupportsReading(f.fif)) continue;
    std::string ext = FreeImage_GetFIFExtensionList(f.fif);
    ext = ext.substr(0, ext.find(','));
    const std::string p = d.write("refused." + ext, Bytes(600, 'Z'));
    ASSERT_EQ(FreeImageFormatOfName(p.c_str()), f.fif) << p;
    EXPECT_EQ(limitedAnswer(p), "-3 | " + std::string(f.name) + ": files of this format are not read")
        << p;
    ++refused;
  }
  EXPECT_GE(refused, 15);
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
  EXPECT_EQ(text(-16, xbm), xbm + " - File not found or reading error ");
  // The next read forgets the reason; other threads never had it.
  std::string other;
  std::thread([&] { other = text(-3, xbm); }).join();
  EXPECT_EQ(other, xbm + " - File not found or reading error ");
  EXPECT_EQ(QVReadFreeImg(missing.c_str(), &w, &h, &o8, &o16), -3);
  EXPECT_EQ(ImgRefusalDetail(xbm.c_str()), nullptr);
}

// ------------------------------------------------------------ valid files

// An 8-bit grey bitmap with pixel(r, c) at matrix row r.
template <typename F>
FIBITMAP *greyBitmap(int w, int h, F pixel, int bpp = 8) {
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

// Reads path and compares every pixel with expected(r, c).
template <typename F>
void expectPixels(const std::string &path, int w, int h, F expected) {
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
    for (int c = 0; c < w; ++c) wrong += (rc == 1 ? o8[r][c] : o16[r][c]) != expected(r, c);
  EXPECT_EQ(wrong, 0) << path;
  handmade_aligned_free(rc == 1 ? static_cast<void *>(o8) : static_cast<void *>(o16));
}

int ramp(int r, int c) { return (r * 7 + c * 3) & 0xff; }

TEST(LibraryFormats, ValidFilesWrittenByTheLibraryAreRead) {
  TempDir d;
  struct Case {
    const char *name;
    FREE_IMAGE_FORMAT fif;
    int flags, w, h, bpp;
    int (*pixel)(int, int);
  };
  const Case cases[] = {
      {"ramp.bmp", FIF_BMP, 0, 37, 21, 8, ramp},
      {"ramp.png", FIF_PNG, 0, 37, 21, 8, ramp},
      {"ramp.gif", FIF_GIF, 0, 37, 21, 8, ramp},
      {"ramp.tga", FIF_TARGA, 0, 37, 21, 8, ramp},
      {"ramp.pgm", FIF_PGMRAW, 0, 37, 21, 8, ramp},
      {"ramp-ascii.pgm", FIF_PGM, 0, 37, 21, 8, ramp},
      {"dots.wbmp", FIF_WBMP, 0, 37, 21, 1, [](int r, int c) { return (r + c) % 3 == 0 ? 255 : 0; }},
      // As dense as the library codes them: one colour over many pixels.
      {"flat.png", FIF_PNG, PNG_Z_BEST_COMPRESSION, 4096, 4096, 1, [](int, int) { return 0; }},
      {"flat.gif", FIF_GIF, 0, 2048, 2048, 8, [](int, int) { return 77; }},
      {"flat-rle.tga", FIF_TARGA, TARGA_SAVE_RLE, 2048, 2048, 8, [](int, int) { return 5; }},
  };
  for (const Case &c : cases) {
    FIBITMAP *b = greyBitmap(c.w, c.h, c.pixel, c.bpp);
    const std::string p = d.file(c.name);
    ASSERT_TRUE(FreeImage_Save(c.fif, b, p.c_str(), c.flags)) << c.name;
    FreeImage_Unload(b);
    expectPixels(p, c.w, c.h, c.pixel);
  }
}

// JPEG is lossy: the pixels are those of the library's own load.
TEST(LibraryFormats, ValidJpegFilesAreReadAsTheLibraryDecodesThem) {
  TempDir d;
  struct Case {
    const char *name;
    int flags, w, h;
    int (*pixel)(int, int);
  };
  const Case cases[] = {
      {"ramp.jpg", JPEG_QUALITYSUPERB, 40, 24, ramp},
      {"ramp-progressive.jpg", JPEG_QUALITYSUPERB | JPEG_PROGRESSIVE, 40, 24, ramp},
      // Optimised Huffman codes of a flat image: 2 bits a block.
      {"flat.jpg", JPEG_OPTIMIZE, 2048, 2048, [](int, int) { return 90; }},
      {"flat-progressive.jpg", JPEG_OPTIMIZE | JPEG_PROGRESSIVE, 2048, 2048,
       [](int, int) { return 90; }},
  };
  for (const Case &c : cases) {
    FIBITMAP *b = greyBitmap(c.w, c.h, c.pixel);
    const std::string p = d.file(c.name);
    ASSERT_TRUE(FreeImage_Save(FIF_JPEG, b, p.c_str(), c.flags)) << c.name;
    FreeImage_Unload(b);
    FIBITMAP *ref = FreeImage_Load(FIF_JPEG, p.c_str(), 0);
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(FreeImage_GetBPP(ref), 8u);
    expectPixels(p, c.w, c.h,
                 [&](int r, int col) { return FreeImage_GetScanLine(ref, c.h - 1 - r)[col]; });
    FreeImage_Unload(ref);
  }
}

// Formats the library does not write, made byte by byte: PCX (run-length;
// the library misreads uncompressed PCX rows, taking its count of items read
// for a count of bytes), SGI (raw and run-length, rows sharing their data),
// PFM.
TEST(LibraryFormats, ValidFilesMadeHereAreRead) {
  TempDir d;
  const int w = 6, h = 4;
  auto pcxPixel = [](int r, int c) { return 40 * r + c; };
  Bytes rleRows, pal = Bytes{0x0c};
  for (int r = 0; r < h; ++r) {
    // Each row: a run of two, then single bytes (all below 0xc0).
    rleRows += Bytes{'\xc2', static_cast<char>(pcxPixel(r, 0))};
    for (int c = 2; c < w; ++c) rleRows += static_cast<char>(pcxPixel(r, c));
  }
  for (int i = 0; i < 256; ++i) pal += Bytes(3, static_cast<char>(i));
  auto pcxRle = [&](int r, int c) { return c == 1 ? pcxPixel(r, 0) : pcxPixel(r, c); };
  expectPixels(d.write("rle.pcx", pcxHeader(1, 8, 1, w, h, w) + rleRows + pal), w, h, pcxRle);

  // SGI rows are stored bottom row first.
  auto sgiPixel = [](int r, int c) { return 10 * r + c; };
  Bytes sgiRaw;
  for (int r = h - 1; r >= 0; --r)
    for (int c = 0; c < w; ++c) sgiRaw += static_cast<char>(sgiPixel(r, c));
  expectPixels(d.write("raw.sgi", sgiHeader(0, 2, w, h, 1) + sgiRaw), w, h, sgiPixel);
  // Run-length: every row points at one run of 6 copies of 9.
  const uint32_t data = 512 + 8 * h;
  Bytes table;
  for (int r = 0; r < h; ++r) table += be32(data);
  for (int r = 0; r < h; ++r) table += be32(2);
  expectPixels(d.write("rle.sgi", sgiHeader(1, 2, w, h, 1) + table + Bytes{6, 9}), w, h,
               [](int, int) { return 9; });

  // PFM: little-endian floats (negative scale), the first row read as the
  // top one; values in (0, 65535] are kept.
  Bytes pfm = "Pf\n6 4\n-1.0\n";
  auto pfmPixel = [](int r, int c) { return 1000 * r + 10 * c + 1; };
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const float v = static_cast<float>(pfmPixel(r, c));
      pfm += Bytes(reinterpret_cast<const char *>(&v), 4);
    }
  expectPixels(d.write("a.pfm", pfm), w, h, pfmPixel);
}

}  // namespace
