// TIFF through libtiff: every layout read gives what the image library gives
// for the same file (files generated here with libtiff), whole valid files of
// every accepted variant give the pixels written (libjpeg's own decode for
// JPEG), other layouts and corrupt files give -3 with their reason, and
// nothing crashes or asks for more than a file's size can code.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

// One folder for the files of this test program, removed at its end.
std::string TempPath(const std::string &name) {
  static TempDir folder("velix_readtiff");
  return folder.file(name);
}

struct Layout {
  const char *name;
  uint16_t photometric, spp, bps, fmt;
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  bool wideColormap = false;  // 16-bit colour map values (else 0..255)
  int pages = 1;
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

// Writes a W x H file of the layout with pseudo-random samples (reals spread
// over a range that needs the 16-bit mapping); a second page, when asked,
// holds other values.
bool WriteTiff(const std::string &path, const Layout &l, uint32_t W, uint32_t H) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  std::mt19937 rng(1234);
  for (int page = 0; page < l.pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bps);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.fmt);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    if (l.spp == 4) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (l.pages > 1) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    if (l.photometric == PHOTOMETRIC_PALETTE) {
      const size_t n = size_t(1) << l.bps;
      std::vector<uint16_t> r(n), g(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        const uint16_t top = l.wideColormap ? 65535 : 255;
        r[i] = rng() % (top + 1u);
        g[i] = rng() % (top + 1u);
        b[i] = rng() % (top + 1u);
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const size_t rowBytes = (size_t(W) * l.spp * l.bps + 7) / 8;
    std::vector<unsigned char> img(rowBytes * H);
    const size_t samples = size_t(W) * l.spp * H;
    for (size_t k = 0; k < samples; ++k) {
      if (l.fmt == SAMPLEFORMAT_IEEEFP && l.bps >= 32) {
        const double v = std::uniform_real_distribution<double>(-3000.0, 250000.0)(rng);
        if (l.bps == 32) {
          const float f = static_cast<float>(v);
          std::memcpy(&img[k * 4], &f, 4);
        } else {
          std::memcpy(&img[k * 8], &v, 8);
        }
      } else if (l.bps >= 8) {
        for (int b = 0; b < l.bps / 8; ++b) img[k * (l.bps / 8) + b] = static_cast<unsigned char>(rng());
      }
    }
    if (l.bps < 8)
      for (auto &c : img) c = static_cast<unsigned char>(rng());
    if (page > 0)
      for (auto &c : img) c = static_cast<unsigned char>(~c);
    if (l.tiled) {
      const uint32_t tw = 16, tl = 16;
      TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
      TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
      std::vector<unsigned char> tile(TIFFTileSize(t));
      const size_t tileRow = (size_t(tw) * l.spp * l.bps + 7) / 8;
      for (uint32_t y = 0; y < H; y += tl)
        for (uint32_t x = 0; x < W; x += tw) {
          std::fill(tile.begin(), tile.end(), 0);
          const size_t at = size_t(x) * l.spp * l.bps / 8;
          for (uint32_t k = 0; k < tl && y + k < H; ++k)
            std::memcpy(&tile[k * tileRow], &img[(y + k) * rowBytes + at],
                        std::min(tileRow, rowBytes - at));
          if (TIFFWriteTile(t, tile.data(), x, y, 0, 0) < 0) return TIFFClose(t), false;
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5u);
      for (uint32_t y = 0; y < H; ++y)
        if (TIFFWriteScanline(t, &img[y * rowBytes], y, 0) < 0) return TIFFClose(t), false;
    }
    if (!TIFFWriteDirectory(t)) return TIFFClose(t), false;
  }
  TIFFClose(t);
  return true;
}

struct Read {
  int rc = 0;
  long w = 0, h = 0;
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  ~Read() {
    if (m8) handmade_aligned_free(m8);
    if (m16) handmade_aligned_free(m16);
  }
};

const uint16_t U = SAMPLEFORMAT_UINT, I = SAMPLEFORMAT_INT, F = SAMPLEFORMAT_IEEEFP;
const uint16_t MB = PHOTOMETRIC_MINISBLACK, MW = PHOTOMETRIC_MINISWHITE, PAL = PHOTOMETRIC_PALETTE,
               RGB = PHOTOMETRIC_RGB;

const Layout kLayouts[] = {
    {"grey8", MB, 1, 8, U},
    {"grey8_white", MW, 1, 8, U},
    {"grey16", MB, 1, 16, U},
    {"grey16_white", MW, 1, 16, U},
    {"grey1", MB, 1, 1, U},
    {"grey4", MB, 1, 4, U},
    {"grey1_white", MW, 1, 1, U},
    {"palette1", PAL, 1, 1, U},
    {"palette4", PAL, 1, 4, U},
    {"palette8", PAL, 1, 8, U},
    {"palette8_wide_map", PAL, 1, 8, U, COMPRESSION_NONE, false, true},
    {"rgb8", RGB, 3, 8, U},
    {"rgba8", RGB, 4, 8, U},
    {"rgb16", RGB, 3, 16, U},
    {"rgba16", RGB, 4, 16, U},
    {"int16", MB, 1, 16, I},
    {"uint32", MB, 1, 32, U},
    {"int32", MB, 1, 32, I},
    {"float", MB, 1, 32, F},
    {"double", MB, 1, 64, F},
    {"grey8_lzw", MB, 1, 8, U, COMPRESSION_LZW},
    {"grey16_deflate", MB, 1, 16, U, COMPRESSION_ADOBE_DEFLATE},
    {"grey8_packbits", MB, 1, 8, U, COMPRESSION_PACKBITS},
    {"rgb8_lzw", RGB, 3, 8, U, COMPRESSION_LZW},
    {"grey8_tiled", MB, 1, 8, U, COMPRESSION_NONE, true},
    {"grey16_tiled_lzw", MB, 1, 16, U, COMPRESSION_LZW, true},
    {"float_tiled_deflate", MB, 1, 32, F, COMPRESSION_ADOBE_DEFLATE, true},
    {"palette4_tiled", PAL, 1, 4, U, COMPRESSION_NONE, true},
    {"grey8_two_pages", MB, 1, 8, U, COMPRESSION_NONE, false, false, 2},
    {"rgb16_two_pages_packbits", RGB, 3, 16, U, COMPRESSION_PACKBITS, false, false, 2},
};

class ReadTiffLayouts : public ::testing::TestWithParam<Layout> {};

// 37 x 23: odd sizes, a width that is no multiple of the tiles (16) nor of a
// byte of 1- and 4-bit samples.
TEST_P(ReadTiffLayouts, SameResultAsTheImageLibrary) {
  const Layout &l = GetParam();
  const std::string path = TempPath(std::string(l.name) + ".tif");
  ASSERT_TRUE(WriteTiff(path, l, 37, 23));
  Read ours, lib;
  ours.rc = LeggiImg(path.c_str(), &ours.m8, &ours.m16, &ours.w, &ours.h);
  lib.rc = QVReadFreeImgLibrary(path.c_str(), &lib.w, &lib.h, &lib.m8, &lib.m16);
  ASSERT_GT(lib.rc, 0) << "the image library cannot read the generated file";
  ASSERT_EQ(ours.rc, lib.rc);
  ASSERT_EQ(ours.w, 37);
  ASSERT_EQ(ours.h, 23);
  ASSERT_EQ(lib.w, 37);
  ASSERT_EQ(lib.h, 23);
  int diffs = 0;
  for (long i = 0; i < 23; ++i)
    for (long j = 0; j < 37; ++j) {
      const int a = ours.rc == 1 ? ours.m8[i][j] : ours.m16[i][j];
      const int b = lib.rc == 1 ? lib.m8[i][j] : lib.m16[i][j];
      if (a != b && diffs++ < 5) ADD_FAILURE() << "pixel (" << i << ", " << j << "): " << a << " vs " << b;
    }
  EXPECT_EQ(diffs, 0);

  // The 16-bit readers widen what the 8-bit reader gives, also into a
  // caller's matrix of the right size.
  Read wide;
  wide.rc = LeggiImguShort(path.c_str(), &wide.m16, &wide.w, &wide.h);
  ASSERT_EQ(wide.rc, 2);
  uint16_t **pre = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 23, 37));
  long pw = 37, ph = 23;
  ASSERT_EQ(LeggiImguShortPreallocated(path.c_str(), &pre, &pw, &ph), 2);
  for (long i = 0; i < 23; ++i)
    for (long j = 0; j < 37; ++j) {
      const int a = ours.rc == 1 ? ours.m8[i][j] : ours.m16[i][j];
      ASSERT_EQ(wide.m16[i][j], a);
      ASSERT_EQ(pre[i][j], a);
    }
  pw = 36;
  EXPECT_EQ(LeggiImguShortPreallocated(path.c_str(), &pre, &pw, &ph), -20);
  handmade_aligned_free(pre);
}

INSTANTIATE_TEST_SUITE_P(Generated, ReadTiffLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &i) { return i.param.name; });

// A TIFF is recognised by its content: the same bytes under another name.
TEST(ReadTiff, ChosenByContentNotName) {
  const Layout l{"grey8", MB, 1, 8, U};
  const std::string path = TempPath("grey8_named.png");
  ASSERT_TRUE(WriteTiff(path, l, 20, 10));
  Read r;
  r.rc = LeggiImg(path.c_str(), &r.m8, &r.m16, &r.w, &r.h);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.w, 20);
}

// Layouts outside the list give -3, with nothing made.
TEST(ReadTiff, OtherLayoutsAreRefused) {
  const Layout others[] = {
      {"grey2", MB, 1, 2, U},
      {"grey_alpha", MB, 2, 8, U},
      {"rgb4", RGB, 3, 4, U},
      {"cmyk", PHOTOMETRIC_SEPARATED, 4, 8, U},
      {"grey_float16", MB, 1, 16, F},
  };
  for (const Layout &l : others) {
    const std::string path = TempPath(std::string("other_") + l.name + ".tif");
    ASSERT_TRUE(WriteTiff(path, l, 16, 8)) << l.name;
    Read r;
    r.rc = LeggiImg(path.c_str(), &r.m8, &r.m16, &r.w, &r.h);
    EXPECT_EQ(r.rc, -3) << l.name;
    EXPECT_EQ(r.m8, nullptr);
    EXPECT_EQ(r.m16, nullptr);
  }
}

// Every truncation of a small file, and a header that announces more pixels
// than the file holds or than the bound allows: -3, never a crash.
TEST(ReadTiff, TruncatedAndLyingFilesAreRefused) {
  const Layout l{"grey16_lzw", MB, 1, 16, U, COMPRESSION_LZW};
  const std::string path = TempPath("whole.tif");
  ASSERT_TRUE(WriteTiff(path, l, 40, 30));
  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> bytes(1 << 16);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  const std::string cut = TempPath("cut.tif");
  for (size_t n = 0; n < bytes.size(); n += 7) {
    FILE *o = std::fopen(cut.c_str(), "wb");
    std::fwrite(bytes.data(), 1, n, o);
    std::fclose(o);
    Read r;
    r.rc = LeggiImg(cut.c_str(), &r.m8, &r.m16, &r.w, &r.h);
    EXPECT_LT(r.rc, 0) << n;
  }
  // Uncompressed 60000 x 60000 in a small file: more than the file holds and
  // beyond 2^28 pixels.
  TIFF *t = TIFFOpen(TempPath("huge.tif").c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 60000u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 60000u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, MB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 60000u);
  std::vector<unsigned char> row(60000, 7);
  TIFFWriteScanline(t, row.data(), 0, 0);
  TIFFClose(t);
  Read r;
  r.rc = LeggiImg(TempPath("huge.tif").c_str(), &r.m8, &r.m16, &r.w, &r.h);
  EXPECT_EQ(r.rc, -3);
}

// Files found by fuzzing that crash the image library's TIFF loader or make
// it allocate 7.7 GB.
class ReadTiffBadInput : public ::testing::TestWithParam<const char *> {};

TEST_P(ReadTiffBadInput, ClearCodeThroughEveryReader) {
  const std::string path = std::string(VELIX_TEST_DATA) + "/bad-input/" + GetParam();
  Read r;
  EXPECT_EQ(LeggiImg(path.c_str(), &r.m8, &r.m16, &r.w, &r.h), -3);
  EXPECT_EQ(LeggiImguShort(path.c_str(), &r.m16, &r.w, &r.h), -3);
  EXPECT_EQ(r.m8, nullptr);
  EXPECT_EQ(r.m16, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadTiffBadInput,
                         ::testing::Values("tiff-crashes-image-library.tif", "tiff-asks-7GB.tif"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                           return i.index == 0 ? std::string("crashes_library")
                                               : std::string("asks_7GB");
                         });

// ------------------------------------------------------------ answers

using Bytes = std::string;

// "" when the pixels of a read are right, else what is wrong.
using PixelCheck = std::function<std::string(unsigned char **, uint16_t **, long, long)>;

// What LeggiImg answers for a file: "rc WxH" (then what a pixel check found
// wrong, if anything) when it read the file, "rc | reason" when it refused it.
std::string ReadAnswer(const std::string &path, const PixelCheck &check = nullptr) {
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImg(path.c_str(), &m8, &m16, &w, &h);
  std::string s = std::to_string(rc);
  if (rc > 0) {
    s += " " + std::to_string(w) + "x" + std::to_string(h);
    const std::string wrong = check ? check(m8, m16, w, h) : "";
    if (!wrong.empty()) s += " " + wrong;
  } else {
    const char *why = ImgRefusalDetail(path.c_str());
    s += " | " + std::string(why ? why : "");
  }
  handmade_aligned_free(m8);
  handmade_aligned_free(m16);
  return s;
}

// The answer from a child limited in time and in address space: a file that
// makes the reader spin or allocate what a header announces fails here.
std::string LimitedAnswer(const std::string &path, const PixelCheck &check = nullptr,
                          unsigned seconds = 5, unsigned extraMB = 100) {
  const ChildOutcome c = RunLimitedChild([&] { return ReadAnswer(path, check); }, seconds, extraMB);
  return c.exited ? c.text : "child " + c.describe();
}

int PixelAt(unsigned char **m8, uint16_t **m16, long i, long j) {
  return m8 ? m8[i][j] : m16[i][j];
}

// Every pixel equals want(i, j).
PixelCheck Pixels(std::function<int(long, long)> want) {
  return [want](unsigned char **m8, uint16_t **m16, long w, long h) -> std::string {
    for (long i = 0; i < h; ++i)
      for (long j = 0; j < w; ++j)
        if (PixelAt(m8, m16, i, j) != want(i, j))
          return "pixel (" + std::to_string(i) + ", " + std::to_string(j) + ") is " +
                 std::to_string(PixelAt(m8, m16, i, j)) + ", not " + std::to_string(want(i, j));
    return "";
  };
}
PixelCheck Flat(int v) {
  return Pixels([v](long, long) { return v; });
}

const char *const kBeyond = "-3 | TIFF: the header announces more pixels than the file can hold";
const char *const kCutShort = "-3 | TIFF: the file ends before its last pixel";
const char *const kDamaged = "-3 | TIFF: the pixel data is damaged";
const char *const kTooLarge = "-3 | TIFF: the image has more than 2^28 pixels";
const char *const kHugeTiles = "-3 | TIFF: its tiles are far larger than the image";
const char *const kJpegProcess =
    "-3 | TIFF: JPEG data other than sequential Huffman-coded is not read";

bool WriteBytes(const std::string &path, const Bytes &b) { return WriteWholeFile(path, b); }

// ------------------------------------------------------ hand-made files

Bytes le16(unsigned v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
Bytes le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

struct Tag {
  uint16_t tag, type;  // 3 SHORT, 4 LONG, 7 UNDEFINED
  uint32_t count;
  Bytes value;
};
Tag Shorts(uint16_t tag, std::vector<uint16_t> v) {
  Bytes b;
  for (uint16_t x : v) b += le16(x);
  return {tag, 3, static_cast<uint32_t>(v.size()), b};
}
Tag Longs(uint16_t tag, std::vector<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) b += le32(x);
  return {tag, 4, static_cast<uint32_t>(v.size()), b};
}

// A little-endian TIFF of one page whose strips or tiles hold the given
// bytes, each byte count as long as its data unless told otherwise.
struct Handmade {
  uint32_t w = 16, h = 16;
  uint16_t bps = 8, spp = 1, photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint32_t rps = 0;               // rows per strip (0: the whole image)
  uint32_t tileW = 0, tileL = 0;  // tiled when nonzero
  std::vector<Bytes> blocks;
  int64_t lastCountExtra = 0;  // added to the last byte count
  std::vector<Tag> extra;
};

Bytes Build(const Handmade &m) {
  Bytes data;
  std::vector<uint32_t> offsets, counts;
  for (const Bytes &b : m.blocks) {
    offsets.push_back(static_cast<uint32_t>(8 + data.size()));
    counts.push_back(static_cast<uint32_t>(b.size()));
    data += b;
  }
  if (!counts.empty()) counts.back() = static_cast<uint32_t>(counts.back() + m.lastCountExtra);
  if (data.size() % 2) data += '\0';
  std::vector<Tag> tags = {Longs(256, {m.w}),
                           Longs(257, {m.h}),
                           Shorts(258, std::vector<uint16_t>(m.spp, m.bps)),
                           Shorts(259, {m.compression}),
                           Shorts(262, {m.photometric}),
                           Shorts(277, {m.spp})};
  if (m.tileW) {
    tags.push_back(Longs(322, {m.tileW}));
    tags.push_back(Longs(323, {m.tileL}));
    tags.push_back(Longs(324, offsets));
    tags.push_back(Longs(325, counts));
  } else {
    tags.push_back(Longs(273, offsets));
    tags.push_back(Longs(278, {m.rps ? m.rps : m.h}));
    tags.push_back(Longs(279, counts));
  }
  for (const Tag &t : m.extra) tags.push_back(t);
  std::sort(tags.begin(), tags.end(), [](const Tag &a, const Tag &b) { return a.tag < b.tag; });
  const uint32_t ifd = static_cast<uint32_t>(8 + data.size());
  uint32_t outside = ifd + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  Bytes entries, values;
  for (const Tag &t : tags) {
    entries += le16(t.tag) + le16(t.type) + le32(t.count);
    if (t.value.size() <= 4) {
      entries += t.value + Bytes(4 - t.value.size(), '\0');
    } else {
      entries += le32(outside + static_cast<uint32_t>(values.size()));
      values += t.value;
      if (values.size() % 2) values += '\0';
    }
  }
  return Bytes("II*\0", 4) + le32(ifd) + data + le16(static_cast<unsigned>(tags.size())) +
         entries + le32(0) + values;
}

// ------------------------------------------------- files written by libtiff

struct Variant {
  const char *name;
  uint16_t photometric, spp, bps, fmt, compression;
  uint32_t tile = 0;  // tile side (0: strips of rps rows)
  uint32_t rps = 5;
  uint16_t predictor = PREDICTOR_NONE;
  uint32_t group3 = 0;    // Group 3 options (1: 2-D coding)
  uint16_t ycbcr = 0;     // YCbCr JPEG with this subsampling both ways
  int zipQuality = -1;    // Deflate level (-1: libtiff's)
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

// Writes W x H pixels (rows packed, samples in the machine's order) with
// libtiff. JPEG data is written one strip (or tile) per complete JPEG
// stream, so that libjpeg alone can decode it.
bool WriteVariant(const std::string &path, const Variant &v, uint32_t W, uint32_t H,
                  const Bytes &pixels) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, v.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, v.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, v.fmt);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, v.compression);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, v.ycbcr ? PHOTOMETRIC_YCBCR : v.photometric);
  if (v.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, v.predictor);
  if (v.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, v.group3);
  if (v.zipQuality >= 0) TIFFSetField(t, TIFFTAG_ZIPQUALITY, v.zipQuality);
  if (v.compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    TIFFSetField(t, TIFFTAG_JPEGTABLESMODE, 0);
    if (v.ycbcr) {
      TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, v.ycbcr, v.ycbcr);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
  }
  const size_t rowBytes = (size_t(W) * v.spp * v.bps + 7) / 8;
  bool ok = true;
  if (v.tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, v.tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, v.tile);
    std::vector<unsigned char> tile(TIFFTileSize(t));
    const size_t tileRow = (size_t(v.tile) * v.spp * v.bps + 7) / 8;
    for (uint32_t y = 0; ok && y < H; y += v.tile)
      for (uint32_t x = 0; ok && x < W; x += v.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        const size_t at = size_t(x) * v.spp * v.bps / 8;
        for (uint32_t k = 0; k < v.tile && y + k < H; ++k)
          std::memcpy(&tile[k * tileRow], &pixels[(y + k) * rowBytes + at],
                      std::min(tileRow, rowBytes - at));
        ok = TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, v.compression == COMPRESSION_JPEG ? H : v.rps);
    for (uint32_t y = 0; ok && y < H; ++y)
      ok = TIFFWriteScanline(t, const_cast<char *>(&pixels[y * rowBytes]), y, 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

// The stored bytes of every strip or tile of a file's first page.
std::vector<Bytes> RawBlocks(const std::string &path) {
  std::vector<Bytes> out;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  const bool tiled = TIFFIsTiled(t);
  const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t size = TIFFGetStrileByteCount(t, i);
    Bytes b(size, '\0');
    const tmsize_t got = tiled ? TIFFReadRawTile(t, i, &b[0], size) : TIFFReadRawStrip(t, i, &b[0], size);
    if (got != static_cast<tmsize_t>(size)) return {};
    out.push_back(b);
  }
  TIFFClose(t);
  return out;
}

// The stored blocks of a W x H 8-bit grey image written by libtiff.
std::vector<Bytes> Blocks(const Variant &v, uint32_t W, uint32_t H, const Bytes &pixels) {
  const std::string p = TempPath(std::string("blocks_") + v.name + ".tif");
  if (!WriteVariant(p, v, W, H, pixels)) return {};
  return RawBlocks(p);
}

Bytes FlatPixels(size_t n, char v) { return Bytes(n, v); }
Bytes NoisePixels(size_t n) {
  std::mt19937 rng(99);
  Bytes b(n, '\0');
  for (char &c : b) c = static_cast<char>(rng());
  return b;
}

// libjpeg's decode of one complete JPEG stream (through the image library,
// with libjpeg's default accurate transform and upsampling), as 8-bit grey
// rows top first (colour by the image library's luma).
std::vector<std::vector<int>> JpegReference(const Bytes &jpeg) {
  std::vector<std::vector<int>> rows;
  FIMEMORY *mem = FreeImage_OpenMemory(reinterpret_cast<BYTE *>(const_cast<char *>(jpeg.data())),
                                       static_cast<DWORD>(jpeg.size()));
  FIBITMAP *b = FreeImage_LoadFromMemory(FIF_JPEG, mem, JPEG_ACCURATE);
  FreeImage_CloseMemory(mem);
  if (!b) return rows;
  if (FreeImage_GetBPP(b) != 8) {
    FIBITMAP *g = FreeImage_ConvertToGreyscale(b);
    FreeImage_Unload(b);
    b = g;
  }
  const unsigned w = FreeImage_GetWidth(b), h = FreeImage_GetHeight(b);
  for (unsigned i = 0; i < h; ++i) {
    const BYTE *line = FreeImage_GetScanLine(b, static_cast<int>(h - 1 - i));
    rows.emplace_back(line, line + w);
  }
  FreeImage_Unload(b);
  return rows;
}

// ------------------------------------------- every accepted variant, whole

const uint16_t kU = SAMPLEFORMAT_UINT, kF = SAMPLEFORMAT_IEEEFP;
const uint16_t kMB = PHOTOMETRIC_MINISBLACK, kMW = PHOTOMETRIC_MINISWHITE;

const Variant kVariants[] = {
    {"grey8_none", kMB, 1, 8, kU, COMPRESSION_NONE},
    {"grey8_lzw", kMB, 1, 8, kU, COMPRESSION_LZW},
    {"grey8_packbits", kMB, 1, 8, kU, COMPRESSION_PACKBITS},
    {"grey8_deflate", kMB, 1, 8, kU, COMPRESSION_ADOBE_DEFLATE},
    {"grey8_zip", kMB, 1, 8, kU, COMPRESSION_DEFLATE},
    {"grey16_none", kMB, 1, 16, kU, COMPRESSION_NONE},
    {"grey16_lzw_predictor", kMB, 1, 16, kU, COMPRESSION_LZW, 0, 5, PREDICTOR_HORIZONTAL},
    {"grey8_tiled_deflate", kMB, 1, 8, kU, COMPRESSION_ADOBE_DEFLATE, 16},
    {"grey16_tiled_packbits", kMB, 1, 16, kU, COMPRESSION_PACKBITS, 32},
    {"float_none", kMB, 1, 32, kF, COMPRESSION_NONE},
    {"float_tiled_lzw", kMB, 1, 32, kF, COMPRESSION_LZW, 16},
    {"double_deflate_predictor", kMB, 1, 64, kF, COMPRESSION_ADOBE_DEFLATE, 0, 7,
     PREDICTOR_FLOATINGPOINT},
    {"bilevel_g3_1d", kMW, 1, 1, kU, COMPRESSION_CCITTFAX3, 0, 9, PREDICTOR_NONE, 0},
    {"bilevel_g3_2d", kMW, 1, 1, kU, COMPRESSION_CCITTFAX3, 0, 9, PREDICTOR_NONE, 1},
    {"bilevel_g4", kMW, 1, 1, kU, COMPRESSION_CCITTFAX4, 0, 9},
    {"bilevel_modified_huffman", kMW, 1, 1, kU, COMPRESSION_CCITTRLE, 0, 9},
    {"jpeg_grey", kMB, 1, 8, kU, COMPRESSION_JPEG},
    {"jpeg_grey_tiled", kMB, 1, 8, kU, COMPRESSION_JPEG, 16},
    {"jpeg_ycbcr_2x2", PHOTOMETRIC_RGB, 3, 8, kU, COMPRESSION_JPEG, 0, 0, PREDICTOR_NONE, 0, 2},
    {"jpeg_ycbcr_1x1", PHOTOMETRIC_RGB, 3, 8, kU, COMPRESSION_JPEG, 0, 0, PREDICTOR_NONE, 0, 1},
};

// The samples of a W x H image of the variant (smooth for JPEG, so that it
// stays close to the input; reals within (0, 65535], which keep their values
// rounded) and the grey levels a reader must give for them, or nothing when
// the reference comes from libjpeg.
Bytes VariantPixels(const Variant &v, uint32_t W, uint32_t H, std::vector<int> *want) {
  const size_t rowBytes = (size_t(W) * v.spp * v.bps + 7) / 8;
  Bytes b(rowBytes * H, '\0');
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < H; ++i)
    for (uint32_t j = 0; j < W; ++j) {
      char *row = &b[i * rowBytes];
      if (v.bps == 1) {
        const bool black = (rng() % 5) == 0;
        if (black) row[j / 8] = static_cast<char>(row[j / 8] | (0x80 >> (j % 8)));
        want->push_back(black ? 0 : 255);
      } else if (v.compression == COMPRESSION_JPEG) {
        for (int s = 0; s < v.spp; ++s)
          row[j * v.spp + s] = static_cast<char>(40 + (i * 3 + j * 5 + s * 60) % 150);
      } else if (v.fmt == kF) {
        const double x = 1 + (i * 977 + j * 131) % 60000 + 0.25 + (rng() % 2) * 0.5;
        if (v.bps == 32) {
          const float f = static_cast<float>(x);
          std::memcpy(row + j * 4, &f, 4);
        } else {
          std::memcpy(row + j * 8, &x, 8);
        }
        want->push_back(static_cast<int>(std::floor(x + 0.5)));
      } else if (v.bps == 16) {
        const uint16_t x = static_cast<uint16_t>(rng());
        std::memcpy(row + j * 2, &x, 2);
        want->push_back(x);
      } else {
        const unsigned char x = static_cast<unsigned char>(rng() % 7 == 0 ? rng() : i + j);
        row[j] = static_cast<char>(x);
        want->push_back(x);
      }
    }
  return b;
}

class ReadTiffVariants : public ::testing::TestWithParam<Variant> {};

// 45 x 37: no multiple of the tiles, the strips, JPEG blocks or bytes of
// bits.
TEST_P(ReadTiffVariants, WholeFilesGiveThePixelsWritten) {
  const Variant &v = GetParam();
  const uint32_t W = 45, H = 37;
  std::vector<int> want;
  const Bytes pixels = VariantPixels(v, W, H, &want);
  const std::string path = TempPath(std::string("variant_") + v.name + ".tif");
  ASSERT_TRUE(WriteVariant(path, v, W, H, pixels));
  if (v.compression == COMPRESSION_JPEG) {
    // Each strip or tile is a complete JPEG stream: libjpeg decodes it alone.
    const std::vector<Bytes> blocks = RawBlocks(path);
    const uint32_t side = v.tile ? v.tile : W, rows = v.tile ? v.tile : H;
    const uint32_t across = (W + side - 1) / side;
    std::vector<int> ref(size_t(W) * H, -1);
    for (size_t k = 0; k < blocks.size(); ++k) {
      const auto dec = JpegReference(blocks[k]);
      ASSERT_FALSE(dec.empty()) << "libjpeg cannot decode block " << k;
      const uint32_t x0 = (k % across) * side, y0 = (k / across) * rows;
      for (uint32_t i = 0; i < rows && y0 + i < H; ++i)
        for (uint32_t j = 0; j < side && x0 + j < W; ++j) ref[(y0 + i) * W + x0 + j] = dec[i][j];
    }
    want = ref;
  }
  ASSERT_EQ(want.size(), size_t(W) * H);
  const int depth = v.bps > 8 ? 2 : 1;
  EXPECT_EQ(ReadAnswer(path, Pixels([&](long i, long j) { return want[i * W + j]; })),
            std::to_string(depth) + " 45x37");
}

INSTANTIATE_TEST_SUITE_P(Accepted, ReadTiffVariants, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &i) { return i.param.name; });

// ------------------------------------------------------- hostile files

// A hostile file and its valid twin, each with the answer it must get.
struct Hostile {
  const char *name;
  Bytes bad;
  std::string badAnswer;
  Bytes twin;
  std::string twinAnswer;  // with the twin's pixels checked to be flat
  int twinValue;
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.name; }

const Variant kGrey8{"grey8", kMB, 1, 8, kU, COMPRESSION_NONE};

Variant Coded(const char *name, uint16_t compression, uint32_t tile = 0) {
  Variant v = kGrey8;
  v.name = name;
  v.compression = compression;
  v.tile = tile;
  v.rps = 1 << 20;
  return v;
}

// A W x H grey file of the blocks written for it by libtiff, as hand-made.
Handmade Grey(uint32_t W, uint32_t H, uint16_t compression, std::vector<Bytes> blocks) {
  Handmade m;
  m.w = W;
  m.h = H;
  m.compression = compression;
  m.blocks = std::move(blocks);
  return m;
}

// The JPEG stream up to its scan, ended there.
Bytes WithoutScan(const Bytes &jpeg) {
  const size_t sos = jpeg.find("\xff\xda");
  return jpeg.substr(0, sos) + "\xff\xd9";
}

std::vector<Hostile> HostileFiles() {
  std::vector<Hostile> cases;
  const Bytes flat = FlatPixels(16 * 16, 90), noise = NoisePixels(32 * 32);
  auto add = [&](const char *name, const Handmade &bad, const std::string &badAnswer,
                 const Handmade &twin, const char *twinAnswer, int twinValue) {
    cases.push_back({name, Build(bad), badAnswer, Build(twin), twinAnswer, twinValue});
  };

  // 16 x 16 pixels in one tile of 65536 x 32768: libtiff would allocate the
  // whole tile (2 GB) before decoding it. The twin's tile is 256 x 256.
  {
    Handmade twin = Grey(16, 16, COMPRESSION_ADOBE_DEFLATE,
                         Blocks(Coded("tile256", COMPRESSION_ADOBE_DEFLATE, 256), 16, 16, flat));
    twin.tileW = twin.tileL = 256;
    Handmade bad = twin;
    bad.tileW = 65536;
    bad.tileL = 32768;
    add("tiles_far_larger_than_the_image", bad, kHugeTiles, twin, "1 16x16", 90);
  }
  // JPEG: a header of 16384 x 16384 without scan data, which libjpeg would
  // decode as flat grey; the same stream cut inside its scan; an arithmetic-
  // coded frame.
  {
    const std::vector<Bytes> j16 = Blocks(Coded("jpeg16", COMPRESSION_JPEG), 16, 16, flat);
    const Handmade twin = Grey(16, 16, COMPRESSION_JPEG, j16);
    Handmade bad = Grey(16384, 16384, COMPRESSION_JPEG, {WithoutScan(j16.at(0))});
    add("jpeg_16384_without_scan", bad, kBeyond, twin, "1 16x16", 90);
    Bytes arith = j16.at(0);
    arith[arith.find("\xff\xc0") + 1] = '\xc9';
    add("jpeg_arithmetic_coded", Grey(16, 16, COMPRESSION_JPEG, {arith}), kJpegProcess, twin,
        "1 16x16", 90);
    const std::vector<Bytes> j64 = Blocks(Coded("jpeg32", COMPRESSION_JPEG), 32, 32, noise);
    add("jpeg_cut_in_its_scan",
        Grey(32, 32, COMPRESSION_JPEG, {j64.at(0).substr(0, j64.at(0).size() / 2)}), kCutShort,
        twin, "1 16x16", 90);
  }
  // Strips of noise cut in half (their byte counts too): the bounds pass,
  // the decoders run out of data.
  for (uint16_t c : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
    const char *name = c == COMPRESSION_LZW ? "lzw_strip_cut_in_half"
                       : c == COMPRESSION_PACKBITS ? "packbits_strip_cut_in_half"
                                                   : "deflate_strip_cut_in_half";
    const std::vector<Bytes> whole = Blocks(Coded(name, c), 32, 32, noise);
    Handmade bad = Grey(32, 32, c, {whole.at(0).substr(0, whole.at(0).size() / 2)});
    const Handmade twin =
        Grey(16, 16, c, Blocks(Coded(name, c), 16, 16, flat));
    add(name, bad, kCutShort, twin, "1 16x16", 90);
    // 16384 x 16384 in a strip whose byte count runs a gigabyte past the end
    // of the file: such a count would pass any bound of its coding.
    if (c == COMPRESSION_ADOBE_DEFLATE) {
      Handmade huge = twin;
      huge.w = huge.h = 16384;
      huge.lastCountExtra = int64_t(1) << 30;
      add("byte_count_a_gigabyte_past_the_end", huge, kCutShort, twin, "1 16x16", 90);
    }
  }
  // Uncompressed in two strips: a byte count past the end of the file; a
  // strip one byte short of its rows. In one strip, libtiff replaces a count
  // that does not fit by its guess, which would read the bytes after it.
  {
    Handmade twin = Grey(16, 16, COMPRESSION_NONE, {flat.substr(128), flat.substr(128)});
    twin.rps = 8;
    Handmade bad = twin;
    bad.lastCountExtra = 1000;
    add("strip_past_the_end_of_the_file", bad, kCutShort, twin, "1 16x16", 90);
    bad = twin;
    bad.blocks[1].pop_back();
    add("raw_strip_one_byte_short", bad, kBeyond, twin, "1 16x16", 90);
    add("single_raw_strip_one_byte_short", Grey(16, 16, COMPRESSION_NONE, {flat.substr(1)}),
        "-3 | TIFF: its strip byte counts are missing or wrong", twin, "1 16x16", 90);
    add("more_than_2_28_pixels", Grey(16385, 16384, COMPRESSION_NONE, {flat}), kTooLarge, twin,
        "1 16x16", 90);
    add("lzma_compressed", Grey(16, 16, COMPRESSION_LZMA, {flat}),
        "-3 | TIFF: LZMA-compressed files are not read", twin, "1 16x16", 90);
  }
  return cases;
}

class ReadTiffHostile : public ::testing::TestWithParam<Hostile> {};

// Each hostile file is under 1 KB and is answered within the child's limits
// (5 s, 100 MB) with its reason; its twin reads.
TEST_P(ReadTiffHostile, RefusedWithTheReasonBesideItsTwin) {
  const Hostile &c = GetParam();
  const std::string bad = TempPath(std::string("hostile_") + c.name + ".tif");
  const std::string twin = TempPath(std::string("twin_") + c.name + ".tif");
  ASSERT_TRUE(WriteBytes(bad, c.bad));
  ASSERT_TRUE(WriteBytes(twin, c.twin));
  EXPECT_LT(c.bad.size(), 1024u);
  EXPECT_EQ(LimitedAnswer(bad), c.badAnswer);
  EXPECT_EQ(LimitedAnswer(twin, Flat(c.twinValue)), c.twinAnswer);
  // Seeds for the fuzz harness of this reader.
  if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR")) {
    WriteBytes(std::string(dir) + "/" + c.name + ".tif", c.bad);
    WriteBytes(std::string(dir) + "/" + c.name + "_twin.tif", c.twin);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadTiffHostile, ::testing::ValuesIn(HostileFiles()),
                         [](const ::testing::TestParamInfo<Hostile> &i) { return i.param.name; });

// Compressions without a bound are refused by name, before any decode.
TEST(ReadTiff, CompressionsWithoutABoundAreRefusedByName) {
  const struct {
    uint16_t code;
    const char *answer;
  } cases[] = {
      {COMPRESSION_LZMA, "-3 | TIFF: LZMA-compressed files are not read"},
      {COMPRESSION_ZSTD, "-3 | TIFF: ZSTD-compressed files are not read"},
      {COMPRESSION_WEBP, "-3 | TIFF: WebP-compressed files are not read"},
      {COMPRESSION_JBIG, "-3 | TIFF: JBIG-compressed files are not read"},
      {COMPRESSION_PIXARLOG, "-3 | TIFF: PixarLog-compressed files are not read"},
      {COMPRESSION_LERC, "-3 | TIFF: LERC-compressed files are not read"},
      {COMPRESSION_NEXT, "-3 | TIFF: NeXT-compressed files are not read"},
      {COMPRESSION_THUNDERSCAN, "-3 | TIFF: ThunderScan-compressed files are not read"},
      {12345, "-3 | TIFF: files compressed with scheme 12345 are not read"},
  };
  for (const auto &c : cases) {
    const std::string p = TempPath("coding_" + std::to_string(c.code) + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(Grey(16, 16, c.code, {FlatPixels(256, 1)}))));
    EXPECT_EQ(LimitedAnswer(p), c.answer) << c.code;
  }
}

// ------------------------------------------------------ bounds at the edge

// LZW streams of libtiff's decoder, made of chains: after a Clear, a 0 and
// the newest entry again and again (each string one byte longer, up to entry
// 4095; 4862 codes fill the table), then a Clear. The old coder's streams
// (codes stored from the low bit, widths growing one code later) are the
// denser. Chain(first) writes a first chain of `first` codes, then full
// chains while codes fit, and gives the zeros it decodes to.
struct LzwWriter {
  bool oldStyle;
  size_t bytes;
  std::vector<unsigned char> out;
  uint64_t bitPos = 0;
  bool dry = false;  // count only
  bool put(unsigned code, unsigned width) {
    if (bitPos + width > uint64_t(bytes) * 8) return false;
    for (unsigned k = 0; !dry && k < width; ++k) {
      const unsigned bit = oldStyle ? (code >> k) & 1 : (code >> (width - 1 - k)) & 1;
      const uint64_t at = bitPos + k;
      if (bit) out[at / 8] |= oldStyle ? (1u << (at % 8)) : (0x80u >> (at % 8));
    }
    bitPos += width;
    return true;
  }
  // The width of the k-th code after a Clear: it grows once the next free
  // entry (256 + k) passes 2^n - 2 (the old coder: 2^n - 1).
  unsigned width(uint64_t k) const {
    const uint64_t free = 256 + k, shift = oldStyle ? 1 : 0;
    return free < 511 + shift ? 9 : free < 1023 + shift ? 10 : free < 2047 + shift ? 11 : 12;
  }
  uint64_t Chain(uint64_t first) {
    if (!dry) out.assign(bytes, 0);
    bitPos = 0;
    uint64_t total = 0, limit = first;
    unsigned clearWidth = 9;
    for (;;) {
      if (!put(256, clearWidth)) break;
      uint64_t k = 0, len = 0;
      for (; k < limit; ++k) {
        const unsigned w = width(k + 1);
        const unsigned code = k == 0 ? 0 : std::min<unsigned>(256 + k + 1, 4095);
        if (!put(code, w)) break;
        len = k == 0 ? 1 : (code == 256 + k + 1 ? len + 1 : len);
        total += len;
      }
      if (k < limit) break;
      clearWidth = width(k + 1);
      limit = 4862;
    }
    return total;
  }
};

// The densest stream of `bytes` bytes found by trying every first chain.
Bytes LzwDensest(size_t bytes, bool oldStyle, uint64_t *decoded) {
  LzwWriter w{oldStyle, bytes};
  uint64_t best = 0, bestFirst = 0;
  w.dry = true;
  for (uint64_t first = 1; first <= 4862; ++first) {
    const uint64_t d = w.Chain(first);
    if (d > best) best = d, bestFirst = first;
  }
  w.dry = false;
  *decoded = w.Chain(bestFirst);
  return Bytes(w.out.begin(), w.out.end());
}

struct Edge {
  const char *name;
  Bytes at;             // as dense as the coding allows
  std::string atAnswer; // read, pixels checked
  PixelCheck atPixels;
  Bytes past;           // one pixel, row or block past the bound
  std::string pastAnswer;
};

void PrintTo(const Edge &c, std::ostream *os) { *os << c.name; }

std::string Size(uint64_t w, uint64_t h, int depth = 1) {
  return std::to_string(depth) + " " + std::to_string(w) + "x" + std::to_string(h);
}

std::vector<Edge> EdgeFiles() {
  std::vector<Edge> cases;
  // Uncompressed: the byte count holds every decoded byte.
  // (Two strips: libtiff replaces the byte count of a single one that does
  // not fit its rows.)
  {
    Handmade at = Grey(256, 2, COMPRESSION_NONE, {FlatPixels(256, 7), FlatPixels(256, 7)});
    at.rps = 1;
    Handmade past = at;
    past.w = 257;
    cases.push_back({"raw", Build(at), Size(256, 2), Flat(7), Build(past), kBeyond});
  }
  // PackBits: runs of 128 in two bytes.
  {
    Bytes runs;
    for (int k = 0; k < 8; ++k) runs += "\x81\x09";
    cases.push_back({"packbits", Build(Grey(1024, 1, COMPRESSION_PACKBITS, {runs})), Size(1024, 1),
                     Flat(9), Build(Grey(1025, 1, COMPRESSION_PACKBITS, {runs})), kBeyond});
  }
  // LZW: 8000 bytes hold more than one table's worth of codes, so the
  // chain passes every code width and a second Clear. The current coder's
  // densest stream reads too.
  {
    uint64_t most = 0, current = 0;
    const Bytes old = LzwDensest(8000, true, &most), now = LzwDensest(8000, false, &current);
    cases.push_back({"lzw_old_coder", Build(Grey(most, 1, COMPRESSION_LZW, {old})), Size(most, 1),
                     Flat(0), Build(Grey(most + 1, 1, COMPRESSION_LZW, {old})), kBeyond});
    cases.push_back({"lzw_current_coder", Build(Grey(current, 1, COMPRESSION_LZW, {now})),
                     Size(current, 1), Flat(0), Build(Grey(most + 1, 1, COMPRESSION_LZW, {now})),
                     kBeyond});
    // A short stream: one code width only.
    const Bytes shortOld = LzwDensest(100, true, &most);
    cases.push_back({"lzw_100_bytes", Build(Grey(most, 1, COMPRESSION_LZW, {shortOld})),
                     Size(most, 1), Flat(0),
                     Build(Grey(most + 1, 1, COMPRESSION_LZW, {shortOld})), kBeyond});
  }
  // Deflate: zeros through zlib's best level, and the same stream for one
  // pixel more than 1032 a byte.
  {
    Variant v = Coded("deflate_zeros", COMPRESSION_ADOBE_DEFLATE);
    v.zipQuality = 9;
    const uint32_t W = 1 << 22;
    const std::vector<Bytes> z = Blocks(v, W, 1, FlatPixels(W, 0));
    const uint64_t past = 1032 * uint64_t(z.at(0).size()) + 1;
    cases.push_back({"deflate", Build(Grey(W, 1, COMPRESSION_ADOBE_DEFLATE, z)), Size(W, 1),
                     Flat(0), Build(Grey(past, 1, COMPRESSION_ADOBE_DEFLATE, z)), kBeyond});
  }
  // JPEG: a flat image as dense as libjpeg codes it reads; a stream of B
  // bytes under a header of 8 B + 1 blocks (8 columns) is refused, one of
  // 8 B blocks passes the bound and fails at its decode. YCbCr 2 x 2 counts
  // four luma and two chroma blocks a 16 x 16 cell.
  {
    const uint32_t W = 2048;
    const Variant v = Coded("jpeg_flat", COMPRESSION_JPEG);
    const std::vector<Bytes> flat = Blocks(v, W, W, FlatPixels(size_t(W) * W, 96));
    const auto ref = JpegReference(flat.at(0));
    const std::vector<Bytes> small = Blocks(Coded("jpeg_small", COMPRESSION_JPEG), 16, 16,
                                            FlatPixels(256, 96));
    const uint64_t B = small.at(0).size();
    cases.push_back({"jpeg_grey", Build(Grey(W, W, COMPRESSION_JPEG, flat)), Size(W, W),
                     Pixels([ref](long i, long j) { return ref.at(i).at(j); }),
                     Build(Grey(8, 8 * (8 * B + 1), COMPRESSION_JPEG, small)), kBeyond});
    cases.push_back({"jpeg_grey_at_the_bound_fails_its_decode",
                     Build(Grey(8, 8 * 8 * B, COMPRESSION_JPEG, small)), kDamaged, nullptr,
                     Build(Grey(8, 8 * (8 * B + 1), COMPRESSION_JPEG, small)), kBeyond});
    Handmade ycc = Grey(16, 16, COMPRESSION_JPEG, small);
    ycc.spp = 3;
    ycc.photometric = PHOTOMETRIC_YCBCR;
    ycc.extra = {Shorts(530, {2, 2})};
    const uint64_t cells = 8 * B / 6;  // 6 blocks a 16 x 16 cell
    Handmade at = ycc, past = ycc;
    at.h = static_cast<uint32_t>(16 * cells);
    past.h = static_cast<uint32_t>(16 * (cells + 1));
    cases.push_back({"jpeg_ycbcr_at_the_bound_fails_its_decode", Build(at), kDamaged, nullptr,
                     Build(past), kBeyond});
  }
  // Group 4: a row like the one above in one bit (0xFF: every row white).
  {
    Handmade at = Grey(100, 8 * 64, COMPRESSION_CCITTFAX4, {Bytes(64, '\xff')});
    at.bps = 1;
    at.photometric = PHOTOMETRIC_MINISWHITE;
    Handmade past = at;
    past.h += 1;
    cases.push_back({"group4", Build(at), Size(100, 8 * 64), Flat(255), Build(past), kBeyond});
  }
  // Group 3: 12 bits of end-of-line code a row; rows that fit the bound
  // but have no end-of-line codes fail at the decode.
  {
    Handmade at = Grey(100, 8 * 60 / 12, COMPRESSION_CCITTFAX3, {Bytes(60, '\xff')});
    at.bps = 1;
    at.photometric = PHOTOMETRIC_MINISWHITE;
    Handmade past = at;
    past.h += 1;
    cases.push_back({"group3_at_the_bound_fails_its_decode", Build(at), kDamaged, nullptr,
                     Build(past), kBeyond});
  }
  // Tiles past the image: up to 2^22 pixels, or four times the image.
  {
    Variant v = Coded("tile2048", COMPRESSION_ADOBE_DEFLATE, 2048);
    v.zipQuality = 9;
    Handmade at = Grey(16, 16, COMPRESSION_ADOBE_DEFLATE, Blocks(v, 16, 16, FlatPixels(256, 3)));
    at.tileW = at.tileL = 2048;
    Handmade past = at;
    past.tileL = 2064;
    cases.push_back({"tile_of_2_22_pixels", Build(at), Size(16, 16), Flat(3), Build(past),
                     kHugeTiles});
    Variant v4 = Coded("tile4096", COMPRESSION_ADOBE_DEFLATE, 4096);
    v4.zipQuality = 9;
    Handmade at4 = Grey(2048, 1024, COMPRESSION_ADOBE_DEFLATE,
                        Blocks(v4, 2048, 1024, FlatPixels(2048 * 1024, 4)));
    at4.tileW = 4096;
    at4.tileL = 2048;
    Handmade past4 = at4;
    past4.tileL = 2064;
    cases.push_back({"tile_of_4_times_the_image", Build(at4), Size(2048, 1024), Flat(4),
                     Build(past4), kHugeTiles});
  }
  // The 2^28-pixel cap (the image at the cap is read in its own test).
  cases.push_back({"pixel_cap", Build(Grey(16, 16, COMPRESSION_NONE, {FlatPixels(256, 1)})),
                   Size(16, 16), Flat(1),
                   Build(Grey(16385, 16384, COMPRESSION_CCITTFAX4, {Bytes(4096, '\xff')})),
                   kTooLarge});
  return cases;
}

class ReadTiffBounds : public ::testing::TestWithParam<Edge> {};

// A file at a bound reads (with the right pixels), a file just past it is
// refused with the reason the bound gives: a bound loosened even slightly,
// or tightened, fails here.
TEST_P(ReadTiffBounds, AtTheBoundReadsJustPastItIsRefused) {
  const Edge &c = GetParam();
  const std::string at = TempPath(std::string("edge_at_") + c.name + ".tif");
  const std::string past = TempPath(std::string("edge_past_") + c.name + ".tif");
  ASSERT_TRUE(WriteBytes(at, c.at));
  ASSERT_TRUE(WriteBytes(past, c.past));
  EXPECT_EQ(LimitedAnswer(at, c.atPixels, 20, 400), c.atAnswer);
  EXPECT_EQ(LimitedAnswer(past, nullptr, 5, 100), c.pastAnswer);
  if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR"))
    if (c.past.size() < 4096) WriteBytes(std::string(dir) + "/edge_" + c.name + ".tif", c.past);
}

INSTANTIATE_TEST_SUITE_P(Codings, ReadTiffBounds, ::testing::ValuesIn(EdgeFiles()),
                         [](const ::testing::TestParamInfo<Edge> &i) { return i.param.name; });

// An image of exactly 2^28 pixels (a white Group 4 page of 16384 x 16384 in
// 2 KB) reads: its 256 MB matrix is the only large allocation.
TEST(ReadTiff, AnImageAtThePixelCapReads) {
  Handmade m = Grey(16384, 16384, COMPRESSION_CCITTFAX4, {Bytes(2048, '\xff')});
  m.bps = 1;
  m.photometric = PHOTOMETRIC_MINISWHITE;
  const std::string p = TempPath("at_the_cap.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  const PixelCheck corners = [](unsigned char **m8, uint16_t **, long w, long h) -> std::string {
    return m8[0][0] == 255 && m8[h - 1][w - 1] == 255 && m8[h / 2][w / 3] == 255 ? "" : "not white";
  };
  EXPECT_EQ(LimitedAnswer(p, corners, 60, 600), "1 16384x16384");
}

// ---------------------------------------------------------- real values

// Float and double images with NaN or an infinity are refused, naming the
// first such pixel (rows from the top); their finite twins read.
TEST(ReadTiff, NonFiniteRealsAreRefusedNamingThePixel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *name;
    uint16_t bps;
    long row, col;
    double value;
    const char *answer;
  } cases[] = {
      {"float_nan", 32, 2, 5, nan,
       "-3 | TIFF: the image holds a value that is not a number at row 2, column 5"},
      {"float_minus_inf", 32, 0, 0, -inf,
       "-3 | TIFF: the image holds an infinite value at row 0, column 0"},
      {"double_inf", 64, 3, 7, inf,
       "-3 | TIFF: the image holds an infinite value at row 3, column 7"},
      {"double_finite", 64, 3, 7, 12.0, "2 8x4"},
  };
  for (const auto &c : cases) {
    const Variant v{c.name, kMB, 1, c.bps, kF, COMPRESSION_LZW};
    std::vector<int> want;
    Bytes pixels = VariantPixels(v, 8, 4, &want);
    const size_t at = (c.row * 8 + c.col) * (c.bps / 8);
    if (c.bps == 32) {
      const float f = static_cast<float>(c.value);
      std::memcpy(&pixels[at], &f, 4);
    } else {
      std::memcpy(&pixels[at], &c.value, 8);
    }
    // A later non-finite value is not the one named.
    if (c.bps == 32 && c.row < 3) {
      const float f = static_cast<float>(nan);
      std::memcpy(&pixels[(3 * 8 + 7) * 4], &f, 4);
    }
    const std::string p = TempPath(std::string("real_") + c.name + ".tif");
    ASSERT_TRUE(WriteVariant(p, v, 8, 4, pixels));
    EXPECT_EQ(ReadAnswer(p), c.answer) << c.name;
  }
}

}  // namespace
