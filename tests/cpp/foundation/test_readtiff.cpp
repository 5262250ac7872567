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
#include "support/case_table.h"
#include "support/test_files.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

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
        for (int b = 0; b < l.bps / 8; ++b)
          img[k * (l.bps / 8) + b] = static_cast<unsigned char>(rng());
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
      if (a != b && diffs++ < 5)
        ADD_FAILURE() << "pixel (" << i << ", " << j << "): " << a << " vs " << b;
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

// Every refusal of a file with a TIFF mark names its reason, and nothing is
// made: layouts not read (each named), a directory libtiff cannot read,
// strip counts the file cannot hold (libtiff makes up the entries of a
// one-entry array up to a million strips, and fails beyond), a strip cut
// short whose count libtiff replaced by its guess, a tile too large for
// memory.
TEST(ReadTiff, EveryRefusalNamesItsReason) {
  struct Case {
    std::string name;
    Bytes file;
    std::string answer;
  };
  std::vector<Case> cases;
  const std::string notRead = " are not read";
  // Written by libtiff.
  const struct {
    Layout l;
    const char *answer;
  } written[] = {
      {{"grey2", MB, 1, 2, U}, "grey images of 2-bit unsigned integer samples"},
      {{"grey_alpha", MB, 2, 8, U}, "grey images with extra samples (such as alpha)"},
      {{"rgb4", RGB, 3, 4, U}, "RGB images of 4-bit unsigned integer samples"},
      {{"cmyk", PHOTOMETRIC_SEPARATED, 4, 8, U}, "CMYK (separated) images"},
      {{"grey_float16", MB, 1, 16, F}, "grey images of 16-bit real samples"},
      {{"grey_int8", MB, 1, 8, I}, "grey images of 8-bit signed integer samples"},
      {{"grey_complex", MB, 1, 64, SAMPLEFORMAT_COMPLEXIEEEFP},
       "grey images of 64-bit complex real samples"},
      {{"palette2", PAL, 1, 2, U}, "palette images of 2-bit unsigned integer samples"},
      {{"rgb_two_samples", RGB, 2, 8, U}, "RGB images of 2 samples a pixel"},
      {{"cielab", PHOTOMETRIC_CIELAB, 3, 8, U}, "CIE L*a*b* images"},
  };
  for (const auto &w : written) {
    const std::string path = TempPath(std::string("layout_") + w.l.name + ".tif");
    EXPECT_TRUE(WriteTiff(path, w.l, 16, 8)) << w.l.name;
    cases.push_back({w.l.name, ReadWholeFile(path), "-3 | TIFF: " + (w.answer + notRead)});
  }
  // Made by hand.
  const Bytes flat = FlatPixels(256, 9);
  Handmade planar = Grey(16, 16, COMPRESSION_NONE, {flat, flat, flat});
  planar.spp = 3;
  planar.photometric = PHOTOMETRIC_RGB;
  planar.extra = {Shorts(284, {PLANARCONFIG_SEPARATE})};
  cases.push_back({"planes", Build(planar),
                   "-3 | TIFF: images with their samples in separate planes are not read"});
  Handmade ycc = Grey(16, 16, COMPRESSION_NONE, {FlatPixels(768, 9)});
  ycc.spp = 3;
  ycc.photometric = PHOTOMETRIC_YCBCR;
  cases.push_back({"ycbcr_uncompressed", Build(ycc),
                   "-3 | TIFF: YCbCr images other than JPEG-compressed are not read"});
  Handmade odd = Grey(16, 16, COMPRESSION_NONE, {flat});
  odd.photometric = 7;
  cases.push_back({"photometric_7", Build(odd),
                   "-3 | TIFF: images of photometric interpretation 7 are not read"});
  Bytes noPhotometric = Build(Grey(16, 16, COMPRESSION_NONE, {flat}));
  const size_t tag262 = noPhotometric.find(le16(262) + le16(3) + le32(1));
  noPhotometric.replace(tag262, 2, le16(65000));  // a private tag instead
  cases.push_back({"photometric_missing", noPhotometric,
                   "-3 | TIFF: its photometric interpretation is missing"});
  cases.push_back({"no_width", Build(Grey(0, 16, COMPRESSION_NONE, {flat})), kBadHeader});
  cases.push_back({"directory_past_the_end", Bytes("II*\0", 4) + le32(4000) + Bytes(64, '\0'),
                   kBadHeader});
  for (uint32_t strips : {1u << 19, 1u << 20, 1u << 28}) {
    Handmade many = Grey(1, strips, COMPRESSION_NONE, {FlatPixels(1, 1)});
    many.rps = 1;
    cases.push_back({"strips_" + std::to_string(strips), Build(many), kTooManyBlocks});
  }
  // One uncompressed strip, the directory first, cut 10 bytes short: libtiff
  // takes the count for wrong and guesses the strip's size from the rows.
  Handmade whole = Grey(16, 16, COMPRESSION_NONE, {flat});
  whole.dataLast = true;
  const Bytes full = Build(whole);
  cases.push_back({"single_strip_cut_short", full.substr(0, full.size() - 10), kCutShort});
  // One tile of 8192 x 8193 doubles: 537 MB decoded. Its Deflate data
  // (zeros, never decoded) is just long enough for the coding's bound.
  const uint64_t tileBytes = uint64_t(8192) * 8193 * 8;
  Handmade wide = Grey(8192, 8193, COMPRESSION_ADOBE_DEFLATE,
                       {Bytes(static_cast<size_t>((tileBytes + 1031) / 1032), '\0')});
  wide.bps = 64;
  wide.extra = {Shorts(339, {SAMPLEFORMAT_IEEEFP})};
  wide.tileW = 8192;
  wide.tileL = 8193;
  cases.push_back({"tile_over_512_MiB", Build(wide),
                   "-3 | TIFF: one of its tiles needs more than 512 MiB"});
  for (const Case &c : cases) {
    const std::string path = TempPath("refused_" + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(path, c.file)) << c.name;
    EXPECT_EQ(LimitedAnswer(path), c.answer) << c.name;
    Read r;
    EXPECT_EQ(LeggiImguShort(path.c_str(), &r.m16, &r.w, &r.h), -3) << c.name;
    EXPECT_EQ(r.m16, nullptr) << c.name;
    if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR"))
      if (c.file.size() <= 4096)
        WriteBytes(std::string(dir) + "/refused_" + c.name + ".tif", c.file);
  }
}

// ----------------------------------------------- tiles of any width

// Sample i of a row of 1- or 4-bit samples, most significant bits first,
// and its setter.
unsigned GetSample(const Bytes &row, size_t at, size_t i, unsigned bps) {
  const size_t bit = i * bps;
  return (static_cast<unsigned char>(row[at + bit / 8]) >> (8 - bps - bit % 8)) & ((1u << bps) - 1);
}
void SetSample(Bytes *row, size_t at, size_t i, unsigned bps, unsigned v) {
  const size_t bit = i * bps;
  (*row)[at + bit / 8] = static_cast<char>((*row)[at + bit / 8] | (v << (8 - bps - bit % 8)));
}

struct OddTiles {
  const char *name;
  uint16_t bps;
  bool palette;
  uint32_t tileW, tileL;
};

void PrintTo(const OddTiles &t, std::ostream *os) { *os << t.name; }

// TIFF asks for tiles whose sides are multiples of 16, libtiff only warns:
// widths whose tiles start inside a byte, and any height.
const OddTiles kOddTiles[] = {
    {"grey1_20x16", 1, false, 20, 16},   {"grey1_12x16", 1, false, 12, 16},
    {"grey1_13x7", 1, false, 13, 7},     {"grey1_16x5", 1, false, 16, 5},
    {"grey1_8x3", 1, false, 8, 3},       {"grey4_20x16", 4, false, 20, 16},
    {"grey4_13x3", 4, false, 13, 3},     {"grey4_6x1", 4, false, 6, 1},
    {"palette1_20x16", 1, true, 20, 16}, {"palette1_11x9", 1, true, 11, 9},
    {"palette4_12x16", 4, true, 12, 16}, {"palette4_7x5", 4, true, 7, 5},
};

class ReadTiffOddTiles : public ::testing::TestWithParam<OddTiles> {};

// The same random samples in tiles and in one strip read to the same pixels,
// which for grey are the samples' own levels (1 bit: 0 or 255, 4 bits: 17
// apart): 40 x 16 as in the report of tiled particle images, and 37 x 23.
TEST_P(ReadTiffOddTiles, ReadLikeTheirStripTwin) {
  const OddTiles &t = GetParam();
  std::mt19937 rng(17);
  for (uint32_t W : {40u, 37u}) {
    const uint32_t H = W == 40 ? 16 : 23;
    const size_t rowBytes = (size_t(W) * t.bps + 7) / 8;
    const size_t tileRow = (size_t(t.tileW) * t.bps + 7) / 8;
    Bytes rows(rowBytes * H, '\0');
    std::vector<unsigned> level(size_t(W) * H);
    for (uint32_t i = 0; i < H; ++i)
      for (uint32_t j = 0; j < W; ++j) {
        level[i * W + j] = rng() % (1u << t.bps);
        SetSample(&rows, i * rowBytes, j, t.bps, level[i * W + j]);
      }
    std::vector<Bytes> tiles;
    for (uint32_t y = 0; y < H; y += t.tileL)
      for (uint32_t x = 0; x < W; x += t.tileW) {
        Bytes tile(tileRow * t.tileL, '\0');
        for (uint32_t k = 0; k < t.tileL && y + k < H; ++k)
          for (uint32_t c = 0; c < t.tileW && x + c < W; ++c)
            SetSample(&tile, k * tileRow, c, t.bps,
                      GetSample(rows, (y + k) * rowBytes, x + c, t.bps));
        tiles.push_back(tile);
      }
    Handmade strip = Grey(W, H, COMPRESSION_NONE, {rows});
    strip.bps = t.bps;
    if (t.palette) {
      std::vector<uint16_t> map;
      for (unsigned k = 0; k < 3u << t.bps; ++k) map.push_back(static_cast<uint16_t>(rng() % 256));
      strip.photometric = PHOTOMETRIC_PALETTE;
      strip.extra = {Shorts(320, map)};
    }
    Handmade tiled = strip;
    tiled.blocks = tiles;
    tiled.tileW = t.tileW;
    tiled.tileL = t.tileL;
    const std::string sp = TempPath(std::string("odd_strip_") + t.name + ".tif");
    const std::string tp = TempPath(std::string("odd_tiles_") + t.name + ".tif");
    ASSERT_TRUE(WriteBytes(sp, Build(strip)));
    ASSERT_TRUE(WriteBytes(tp, Build(tiled)));
    Read twin;
    twin.rc = LeggiImg(sp.c_str(), &twin.m8, &twin.m16, &twin.w, &twin.h);
    ASSERT_EQ(twin.rc, 1) << W;
    if (!t.palette) {
      const unsigned step = 255 / ((1u << t.bps) - 1);
      const PixelCheck levels =
          Pixels([&](long i, long j) { return int(level[i * W + j] * step); });
      EXPECT_EQ(ReadAnswer(sp, levels), Size(W, H));
    }
    const PixelCheck likeTwin = Pixels([&](long i, long j) { return int(twin.m8[i][j]); });
    EXPECT_EQ(ReadAnswer(tp, likeTwin), Size(W, H)) << W;
    if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR"))
      if (W == 40) WriteBytes(std::string(dir) + "/tiles_" + t.name + ".tif", Build(tiled));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadTiffOddTiles, ::testing::ValuesIn(kOddTiles),
                         [](const ::testing::TestParamInfo<OddTiles> &i) { return i.param.name; });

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

// Bilevel pages written by Pillow's libtiff writer (tests/data/tiff-fax,
// with their recipe) in the three fax codings of one strip each: a
// one-pixel checkerboard, whose rows change colour at every pixel (libtiff
// 4.5.0's 1-D decoder refuses such a row of a multiple of 32 pixels that
// starts with a 1 sample), read exactly as the checkerboard, beside random
// twins (the pixels Pillow wrote as a PBM) and striped ones; and a page
// whose first row is such a row, its others long runs (makeup codes of
// every kind).
TEST(ReadTiff, PillowFaxPagesReadExactly) {
  const std::string dir = std::string(VELIX_TEST_DATA) + "/tiff-fax/";
  // The random page as Pillow wrote it: P4, a 1 bit black.
  const auto pbm = PnmPixels;
  const PixelCheck checker = Pixels([](long i, long j) { return (i + j) % 2 ? 255 : 0; });
  const PixelCheck stripes = Pixels([](long i, long) { return i % 2 ? 255 : 0; });
  for (const char *size : {"32x8", "64x64", "1728x16"}) {
    const std::string dims = size;
    const long w = std::stol(dims), h = std::stol(dims.substr(dims.find('x') + 1));
    const struct {
      const char *name;
      PixelCheck pixels;
    } images[] = {{"checker", checker},
                  {"random", pbm(dir + "random_" + dims + ".pbm")},
                  {"stripes", stripes}};
    for (const auto &image : images)
      for (const char *coding : {"group3", "group4", "tiff_ccitt"}) {
        const std::string file = dir + image.name + "_" + dims + "_" + coding + ".tif";
        EXPECT_EQ(ReadAnswer(file, image.pixels), Size(w, h)) << file;
      }
  }
  for (const char *coding : {"group3", "tiff_ccitt"}) {
    const std::string file = dir + "long_runs_2048x8_" + coding + ".tif";
    EXPECT_EQ(ReadAnswer(file, pbm(dir + "long_runs_2048x8.pbm")), Size(2048, 8)) << file;
  }
}

// The rows libtiff's 1-D decoder refuses, decoded by our own: in either bit
// order, and with their data cut short or damaged refused for that reason.
TEST(ReadTiff, FaxRowsOfAPixelARunInEveryCase) {
  const std::string dir = std::string(VELIX_TEST_DATA) + "/tiff-fax/";
  const PixelCheck checker = Pixels([](long i, long j) { return (i + j) % 2 ? 255 : 0; });
  for (uint16_t compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3}) {
    const bool mh = compression == COMPRESSION_CCITTRLE;
    const Bytes data =
        RawBlocks(dir + "checker_32x8_" + (mh ? "tiff_ccitt" : "group3") + ".tif").at(0);
    auto page = [compression](const Bytes &d, bool lsbFirst) {
      Handmade m = Grey(32, 8, compression, {d});
      m.bps = 1;
      m.photometric = PHOTOMETRIC_MINISBLACK;  // as Pillow writes it
      if (lsbFirst) m.extra.push_back(Shorts(TIFFTAG_FILLORDER, {FILLORDER_LSB2MSB}));
      return Build(m);
    };
    Bytes reversed = data;
    for (char &c : reversed) {
      unsigned v = static_cast<unsigned char>(c), r = 0;
      for (int k = 0; k < 8; ++k) r |= ((v >> k) & 1) << (7 - k);
      c = static_cast<char>(r);
    }
    // Twelve zeros where row 2 starts (no code has more than seven in MH
    // rows; in Group 3 they make an end-of-line code inside the row).
    Bytes damaged = data;
    damaged[data.size() / 4] = '\0';
    damaged[data.size() / 4 + 1] = '\0';
    const struct {
      const char *name;
      Bytes file;
      std::string answer;
    } cases[] = {
        {"msb_first", page(data, false), Size(32, 8)},
        {"lsb_first", page(reversed, true), Size(32, 8)},
        {"cut_short", page(data.substr(0, data.size() / 2), false), kCutShort},
        {"damaged", page(damaged, false), kDamaged},
    };
    for (const auto &c : cases) {
      const std::string p = TempPath(std::string("fax1d_") + c.name + ".tif");
      ASSERT_TRUE(WriteBytes(p, c.file));
      EXPECT_EQ(ReadAnswer(p, checker), c.answer) << c.name << (mh ? " MH" : " G3");
    }
  }
}

// ------------------------------------------- every accepted variant, whole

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
  Bytes bad;
  std::string badAnswer;
  Bytes twin;
  std::string twinAnswer;  // with the twin's pixels checked to be flat
  int twinValue;
};

void HostileFiles(CaseTable<Hostile> &t) {
  const Bytes flat = FlatPixels(16 * 16, 90), noise = NoisePixels(32 * 32);
  auto hostile = [](const Handmade &bad, const std::string &badAnswer, const Handmade &twin,
                    const char *twinAnswer, int twinValue) {
    return Hostile{Build(bad), badAnswer, Build(twin), twinAnswer, twinValue};
  };

  // 16 x 16 pixels in one tile of 65536 x 32768: libtiff would allocate the
  // whole tile (2 GB) before decoding it. The twin's tile is 256 x 256.
  t.add("tiles_far_larger_than_the_image", [&] {
    Handmade twin = Grey(16, 16, COMPRESSION_ADOBE_DEFLATE,
                         Blocks(Coded("tile256", COMPRESSION_ADOBE_DEFLATE, 256), 16, 16, flat));
    twin.tileW = twin.tileL = 256;
    Handmade bad = twin;
    bad.tileW = 65536;
    bad.tileL = 32768;
    return hostile(bad, kHugeTiles, twin, "1 16x16", 90);
  });
  // JPEG: a header of 16384 x 16384 without scan data, which libjpeg would
  // decode as flat grey; the same stream cut inside its scan; an arithmetic-
  // coded frame. Each beside the 16 x 16 file of libtiff's stream j16.
  {
    using FromJ16 = std::function<Handmade(const std::vector<Bytes> &j16)>;
    auto jpeg = [&](const char *name, const std::string &badAnswer, const FromJ16 &bad) {
      t.add(name, [&] {
        const std::vector<Bytes> j16 = Blocks(Coded("jpeg16", COMPRESSION_JPEG), 16, 16, flat);
        return hostile(bad(j16), badAnswer, Grey(16, 16, COMPRESSION_JPEG, j16), "1 16x16", 90);
      });
    };
    jpeg("jpeg_16384_without_scan", kBeyond, [](const std::vector<Bytes> &j16) {
      return Grey(16384, 16384, COMPRESSION_JPEG, {WithoutScan(j16.at(0))});
    });
    jpeg("jpeg_arithmetic_coded", kJpegProcess, [](const std::vector<Bytes> &j16) {
      Bytes arith = j16.at(0);
      arith[arith.find("\xff\xc0") + 1] = '\xc9';
      return Grey(16, 16, COMPRESSION_JPEG, {arith});
    });
    jpeg("jpeg_cut_in_its_scan", kCutShort, [&noise](const std::vector<Bytes> &) {
      const std::vector<Bytes> j64 = Blocks(Coded("jpeg32", COMPRESSION_JPEG), 32, 32, noise);
      return Grey(32, 32, COMPRESSION_JPEG, {j64.at(0).substr(0, j64.at(0).size() / 2)});
    });
    // Headers of 16384 x 16384 that libjpeg refuses before their frame: the
    // search for the frame rules them out (damaged) instead of bounding
    // their blocks (more pixels than the file holds). Without SOI; a byte
    // that is no marker (libjpeg warns of extraneous data); a second SOI;
    // EOI; a marker libjpeg does not know (RES, 0x02); the strip's bytes
    // ending before its frame marker (the file goes on). (The unknown
    // marker has a length that a walk skipping it would follow.)
    const struct {
      const char *name;
      Bytes (*data)(const Bytes &head);  // from j16's header without its scan
      bool endsBeforeItsFrame;           // the strip's byte count stops there
    } before[] = {
        {"jpeg_without_soi", [](const Bytes &head) { return Bytes(2, '\0') + head.substr(2); }},
        {"jpeg_extraneous_byte_before_a_marker",
         [](const Bytes &head) { return head.substr(0, 2) + "\x07" + head.substr(2); }},
        {"jpeg_second_soi", [](const Bytes &head) { return head.substr(0, 2) + head; }},
        {"jpeg_eoi_before_the_frame",
         [](const Bytes &head) { return head.substr(0, 2) + "\xff\xd9" + head.substr(2); }},
        {"jpeg_unknown_marker",
         [](const Bytes &head) {
           return head.substr(0, 2) + Bytes("\xff\x02\x00\x02", 4) + head.substr(2);
         }},
        {"jpeg_strip_ends_before_its_frame", [](const Bytes &head) { return head; }, true},
    };
    for (const auto &b : before)
      jpeg(b.name, kDamaged, [&b](const std::vector<Bytes> &j16) {
        const Bytes head = WithoutScan(j16.at(0));
        Handmade m = Grey(16384, 16384, COMPRESSION_JPEG, {b.data(head)});
        if (b.endsBeforeItsFrame)
          m.ranges = {{0, static_cast<uint32_t>(head.find("\xff\xc0") + 1)}};
        return m;
      });
    // The same header with fill bytes before its markers and RST and TEM
    // markers without a segment is read up to its frame: its blocks are
    // bounded.
    jpeg("jpeg_fill_and_markers_without_segments_before_the_frame", kBeyond,
         [](const std::vector<Bytes> &j16) {
           const Bytes head = WithoutScan(j16.at(0));
           const size_t sof = head.find("\xff\xc0");
           const Bytes padded = head.substr(0, 2) + "\xff\xff\xff\xd0\xff\x01" +
                                head.substr(2, sof - 2) + "\xff\xff" + head.substr(sof);
           return Grey(16384, 16384, COMPRESSION_JPEG, {padded});
         });
  }
  // Strips of noise cut in half (their byte counts too): the bounds pass,
  // the decoders run out of data.
  for (uint16_t c : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS}) {
    const char *name = c == COMPRESSION_LZW ? "lzw_strip_cut_in_half"
                       : c == COMPRESSION_PACKBITS ? "packbits_strip_cut_in_half"
                                                   : "deflate_strip_cut_in_half";
    auto twin = [&] { return Grey(16, 16, c, Blocks(Coded(name, c), 16, 16, flat)); };
    t.add(name, [&] {
      const std::vector<Bytes> whole = Blocks(Coded(name, c), 32, 32, noise);
      Handmade bad = Grey(32, 32, c, {whole.at(0).substr(0, whole.at(0).size() / 2)});
      return hostile(bad, kCutShort, twin(), "1 16x16", 90);
    });
    // 16384 x 16384 in a strip whose byte count runs a gigabyte past the end
    // of the file: such a count would pass any bound of its coding.
    if (c == COMPRESSION_ADOBE_DEFLATE)
      t.add("byte_count_a_gigabyte_past_the_end", [&] {
        const Handmade small = twin();
        Handmade huge = small;
        huge.w = huge.h = 16384;
        huge.lastCountExtra = int64_t(1) << 30;
        return hostile(huge, kCutShort, small, "1 16x16", 90);
      });
  }
  // Uncompressed in two strips: a byte count past the end of the file; a
  // strip one byte short of its rows. In one strip, libtiff replaces a count
  // that does not fit by its guess, which would read the bytes after it.
  {
    Handmade twin = Grey(16, 16, COMPRESSION_NONE, {flat.substr(128), flat.substr(128)});
    twin.rps = 8;
    t.add("strip_past_the_end_of_the_file", [&] {
      Handmade bad = twin;
      bad.lastCountExtra = 1000;
      return hostile(bad, kCutShort, twin, "1 16x16", 90);
    });
    t.add("raw_strip_one_byte_short", [&] {
      Handmade bad = twin;
      bad.blocks[1].pop_back();
      return hostile(bad, kBeyond, twin, "1 16x16", 90);
    });
    t.add("single_raw_strip_one_byte_short", [&] {
      return hostile(Grey(16, 16, COMPRESSION_NONE, {flat.substr(1)}),
                     "-3 | TIFF: its strip byte counts are missing or wrong", twin, "1 16x16", 90);
    });
    t.add("more_than_2_28_pixels", [&] {
      return hostile(Grey(16385, 16384, COMPRESSION_NONE, {flat}), kTooLarge, twin, "1 16x16",
                     90);
    });
    t.add("lzma_compressed", [&] {
      return hostile(Grey(16, 16, COMPRESSION_LZMA, {flat}),
                     "-3 | TIFF: LZMA-compressed files are not read", twin, "1 16x16", 90);
    });
  }
}

// A writer that gives compressed strips the byte count of their raw rows:
// each range runs into the strips after it (the last into the directory and
// the bytes after it), yet every decoder gets its own data, from where its
// strip starts to where the next one starts, and the file reads exactly.
TEST(ReadTiff, ByteCountsOfRawRowsRunningIntoTheNextStripsRead) {
  const uint32_t W = 64, H = 40, rps = 4;
  Bytes px;
  for (uint32_t i = 0; i < H; ++i)
    for (uint32_t j = 0; j < W; ++j) px += static_cast<char>(j / 8 * 9 + i);  // runs of 8
  for (uint16_t c : {COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
    Variant v = Coded("raw_counts", c);
    v.rps = rps;
    const std::vector<Bytes> blocks = Blocks(v, W, H, px);
    Handmade m = Grey(W, H, c, blocks);
    m.rps = rps;
    uint32_t at = 0;
    for (const Bytes &b : blocks) {
      ASSERT_LT(b.size(), W * rps) << "compression " << c;
      m.ranges.push_back({at, W * rps});
      at += static_cast<uint32_t>(b.size());
    }
    m.padTo = 8192;
    const std::string p = TempPath("raw_counts_" + std::to_string(c) + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Pixels([&px](long i, long j) {
                return static_cast<unsigned char>(px[i * W + j]);
              })),
              "1 64x40")
        << "compression " << c;
  }
}

// The frame processes a strip's JPEG stream may have, and segments before
// its frame: extended sequential Huffman coding (SOF1) and a restart
// interval (DRI) read as the baseline stream does; a progressive frame
// (SOF2), and an arithmetic one after its conditioning segment (DAC), are
// refused for their process, not as damaged data.
TEST(ReadTiff, JpegFrameProcessesAndSegmentsBeforeTheFrame) {
  const Bytes j = Blocks(Coded("jpeg_process", COMPRESSION_JPEG), 16, 16, NoisePixels(256)).at(0);
  const auto ref = JpegReference(j);
  const size_t sof = j.find("\xff\xc0");
  ASSERT_NE(sof, Bytes::npos);
  auto withFrame = [&](char marker, const Bytes &segment) {
    Bytes b = j;
    b[sof + 1] = marker;
    return b.substr(0, 2) + segment + b.substr(2);
  };
  const Bytes dri("\xff\xdd\x00\x04\x00\x00", 6), dac("\xff\xcc\x00\x04\x00\x10", 6);
  const struct {
    const char *name;
    Bytes data;
    std::string answer;
  } cases[] = {
      {"baseline", j, "1 16x16"},
      {"extended_sequential", withFrame('\xc1', ""), "1 16x16"},
      {"restart_interval_before_the_frame", withFrame('\xc0', dri), "1 16x16"},
      {"extended_after_a_restart_interval", withFrame('\xc1', dri), "1 16x16"},
      {"progressive", withFrame('\xc2', ""), kJpegProcess},
      {"arithmetic_after_its_conditioning", withFrame('\xc9', dac), kJpegProcess},
      {"progressive_after_a_restart_interval", withFrame('\xc2', dri), kJpegProcess},
  };
  for (const auto &c : cases) {
    const std::string p = TempPath(std::string("process_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(Grey(16, 16, COMPRESSION_JPEG, {c.data}))));
    EXPECT_EQ(ReadAnswer(p, Pixels([&ref](long i, long k) { return ref.at(i).at(k); })), c.answer)
        << c.name;
  }
}

class ReadTiffHostile : public ::testing::TestWithParam<CaseName> {};

// Each hostile file is under 1 KB and is answered within the child's limits
// (5 s, 100 MB) with its reason; its twin reads.
TEST_P(ReadTiffHostile, RefusedWithTheReasonBesideItsTwin) {
  const std::string &name = GetParam().name;
  const Hostile c = MakeCase(HostileFiles, GetParam());
  const std::string bad = TempPath("hostile_" + name + ".tif");
  const std::string twin = TempPath("twin_" + name + ".tif");
  ASSERT_TRUE(WriteBytes(bad, c.bad));
  ASSERT_TRUE(WriteBytes(twin, c.twin));
  EXPECT_LT(c.bad.size(), 1024u);
  EXPECT_EQ(LimitedAnswer(bad), c.badAnswer);
  EXPECT_EQ(LimitedAnswer(twin, Flat(c.twinValue)), c.twinAnswer);
  // Seeds for the fuzz harness of this reader.
  if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR")) {
    WriteBytes(std::string(dir) + "/" + name + ".tif", c.bad);
    WriteBytes(std::string(dir) + "/" + name + "_twin.tif", c.twin);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadTiffHostile, ::testing::ValuesIn(CaseNames(HostileFiles)),
                         NameOfCase);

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

// ------------------------------------------------------ 32-bit integers

// 32-bit integer images are mapped by their own extremes, each pixel
// computed here from the rule: kept when every value lies in 0..65535,
// shifted so that the minimum becomes 0 when the span fits 16 bits,
// stretched by 65535 / span (rounded half up) otherwise; a constant image
// keeps a value of 1..65535 and gives 0 for any other. Unlike reals, whose
// maximum is never taken below 0, an image of negative values only spans
// from its minimum to its maximum. Signed 16-bit images keep v + 32768
// whatever their values.
TEST(ReadTiff, WideIntegersAreMappedByTheirOwnExtremes) {
  enum Rule { Kept, Shifted, Stretched, Zero };
  const struct {
    const char *name;
    uint16_t bps, fmt;
    double lo, hi;  // the values, spread evenly from lo to hi
    Rule rule;
  } cases[] = {
      {"uint32_kept", 32, kU, 1, 65535, Kept},
      {"int32_kept_from_0", 32, kI, 0, 65535, Kept},
      {"int32_shifted_negatives", 32, kI, -1000, 30000, Shifted},
      {"int32_shifted_all_negative", 32, kI, -30000, -5000, Shifted},
      {"int32_all_negative_span_of_65535_shifted", 32, kI, -70000, -4465, Shifted},
      {"int32_all_negative_stretched", 32, kI, -140000, -4465, Stretched},
      {"uint32_shifted_above_65535", 32, kU, 100000, 165535, Shifted},
      {"int32_stretched", 32, kI, -70000, 70000, Stretched},
      {"int32_stretched_whole_type", 32, kI, -2147483648.0, 2147483647.0, Stretched},
      {"uint32_stretched_whole_type", 32, kU, 0, 4294967295.0, Stretched},
      {"uint32_constant_kept", 32, kU, 7, 7, Kept},
      {"uint32_constant_above_65535", 32, kU, 100000, 100000, Zero},
      {"int32_constant_negative", 32, kI, -5, -5, Zero},
      {"int32_constant_0", 32, kI, 0, 0, Zero},
      {"int16_keeps_v_plus_32768", 16, kI, -32768, 1000, Kept},
  };
  const uint32_t W = 23, H = 7;
  for (const auto &c : cases) {
    std::vector<double> v(size_t(W) * H);
    Bytes pixels(v.size() * c.bps / 8, '\0');
    for (size_t k = 0; k < v.size(); ++k) {
      // Evenly spread, both ends included, in a scrambled order.
      const size_t at = (k * 37) % v.size();
      v[at] = std::floor(c.lo + (c.hi - c.lo) * double(k) / double(v.size() - 1) + 0.5);
      if (c.bps == 16) {
        const int16_t x = static_cast<int16_t>(v[at]);
        std::memcpy(&pixels[at * 2], &x, 2);
      } else if (c.fmt == kI) {
        const int32_t x = static_cast<int32_t>(v[at]);
        std::memcpy(&pixels[at * 4], &x, 4);
      } else {
        const uint32_t x = static_cast<uint32_t>(v[at]);
        std::memcpy(&pixels[at * 4], &x, 4);
      }
    }
    auto want = [&](long i, long j) -> int {
      const double x = v[i * W + j];
      if (c.bps == 16) return static_cast<int>(x) + 32768;
      switch (c.rule) {
        case Kept: return static_cast<int>(x);
        case Shifted: return static_cast<int>(x - c.lo);
        case Stretched: {
          const double span = c.hi - c.lo;
          return static_cast<int>(std::floor((x - c.lo) * 65535.0 / span + 0.5));
        }
        default: return 0;
      }
    };
    const Variant var{c.name, kMB, 1, c.bps, c.fmt, COMPRESSION_NONE};
    const std::string p = TempPath(std::string("wide_") + c.name + ".tif");
    ASSERT_TRUE(WriteVariant(p, var, W, H, pixels));
    EXPECT_EQ(ReadAnswer(p, Pixels(want)), Size(W, H, 2)) << c.name;
  }
}

}  // namespace
