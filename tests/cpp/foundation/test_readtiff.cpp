// TIFF through libtiff: every layout read gives what the image library gives
// for the same file (files generated here with libtiff), other layouts and
// corrupt files give -3, and nothing crashes or asks for gigabytes.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"

namespace {

// One folder for the files of this test program, removed at its end.
struct TempFolder {
  std::string dir;
  TempFolder() {
    char t[] = "/tmp/velix_readtiff_XXXXXX";
    const char *d = mkdtemp(t);
    dir = d ? d : "";
  }
  ~TempFolder() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

std::string TempPath(const std::string &name) {
  static TempFolder folder;
  return folder.dir + "/" + name;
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

}  // namespace
