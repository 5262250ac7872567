// How the TIFF reader decodes: files of other writers read as their oracles
// (tifffile's PackBits tiles whose runs cross the image's last row, Deflate
// data coding more than its block read as zlib gives it, predictors undone
// as libtiff undoes them), PackBits last strips whose runs cross the
// image's last row, Deflate blocks inflated here answering as libtiff
// would, tiles of an ordinary width over narrow images within the decode
// bound, strips larger than the bound of one decode read a row at a time,
// and what one read holds in memory.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/test_files.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

// The pixels another file reads to (with the same depth): a twin whose
// layout does not go through the code under test.
PixelCheck SameAs(const std::string &twin) {
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImg(twin.c_str(), &m8, &m16, &w, &h);
  std::vector<int> px;
  for (long i = 0; rc > 0 && i < h; ++i)
    for (long j = 0; j < w; ++j) px.push_back(rc == 1 ? m8[i][j] : m16[i][j]);
  handmade_aligned_free(m8);
  handmade_aligned_free(m16);
  return [px, rc, w, h, twin](unsigned char **m8, uint16_t **m16, long mw,
                               long mh) -> std::string {
    if (rc <= 0 || mw != w || mh != h) return "unlike the twin " + twin;
    if ((m8 != nullptr) != (rc == 1)) return "of another depth than the twin";
    const PixelCheck same = Pixels([&](long i, long j) { return px[i * w + j]; });
    const std::string wrong = same(m8, m16, mw, mh);
    return wrong.empty() ? "" : wrong + " in the twin";
  };
}

// ------------------------------------------------- files of other writers

// Each file of tests/data/tiff (see its make_fixtures.py) reads to its
// oracle: tifffile's reading, Pillow's, the pixels written, or the
// uncompressed twin tifffile wrote beside a predicted file; and the Deflate
// blocks that fit go through libdeflate, those whose data codes more
// through zlib. Before, tifffile's PackBits tiles were refused as damaged
// (a run crossing the image's last row), and Deflate blocks coding more
// read as success with their pixels 0.
TEST(ReadTiffWriters, FilesReadAsTheirOracles) {
  // The 300 x 300 frame: 8 x 8 blocks, black from column 280 on.
  const std::string blocks = DataFile("tiff", "packbits_8bit_300x300_margin_tiles256_blocks.pgm");
  const std::string b = ReadWholeFile(blocks);
  const std::string grid = b.substr(b.size() - 38 * 38);
  const PixelCheck frame = Pixels([grid](long i, long j) {
    return j >= 280 ? 0 : static_cast<unsigned char>(grid[i / 8 * 38 + j / 8]);
  });
  auto oracle = [](const char *name) { return PnmPixels(DataFile("tiff", name)); };
  auto twin = [](const char *name) { return SameAs(DataFile("tiff", name)); };
  const struct {
    const char *file;
    PixelCheck pixels;
    std::string answer;
    uint64_t inflated;  // Deflate blocks through libdeflate
  } cases[] = {
      {"packbits_1bit_17x17_tiles16.tif", oracle("packbits_1bit_17x17_tiles16.pbm"),
       Size(17, 17), 0},
      {"packbits_1bit_33x33_tiles32.tif", oracle("packbits_1bit_33x33_tiles32.pbm"),
       Size(33, 33), 0},
      {"packbits_1bit_65x65_tiles64.tif", oracle("packbits_1bit_65x65_tiles64.pbm"),
       Size(65, 65), 0},
      {"packbits_8bit_300x300_margin_tiles256.tif", frame, Size(300, 300), 0},
      // Its top tile's stream is whole; the bottom one is cut at the row.
      {"deflate_16x17_last_tile_one_row.tif", oracle("deflate_16x17_last_tile_one_row.pgm"),
       Size(16, 17), 1},
      {"deflate_64x8_rows_one_byte_more.tif", oracle("deflate_64x8_rows_one_byte_more.pgm"),
       Size(64, 8), 0},
      {"deflate_64x8_rows_stored_one_byte_more.tif",
       oracle("deflate_64x8_rows_stored_one_byte_more.pgm"), Size(64, 8), 0},
      {"deflate_32x32_tiles16_one_byte_more.tif",
       oracle("deflate_32x32_tiles16_one_byte_more.pgm"), Size(32, 32), 0},
      {"predictor_float32_be_p3_one_byte_more.tif", twin("predictor_float32_be_p3_strips_raw.tif"),
       Size(37, 23, 2), 0},
      // 37 x 23 in strips of 5 rows (5 strips) or tiles of 16 (the 3 of
      // the first band whole; the bottom band's are cut).
      {"predictor_uint8_le_p2_strips.tif", twin("predictor_uint8_le_p2_strips_raw.tif"),
       Size(37, 23), 5},
      {"predictor_uint16_be_p2_tiles.tif", twin("predictor_uint16_be_p2_tiles_raw.tif"),
       Size(37, 23, 2), 3},
      {"predictor_uint16_le_p2_strips.tif", twin("predictor_uint16_le_p2_strips_raw.tif"),
       Size(37, 23, 2), 5},
      {"predictor_int32_be_p2_strips.tif", twin("predictor_int32_be_p2_strips_raw.tif"),
       Size(37, 23, 2), 5},
      {"predictor_int32_le_p2_tiles.tif", twin("predictor_int32_le_p2_tiles_raw.tif"),
       Size(37, 23, 2), 3},
      {"predictor_float32_be_p3_strips.tif", twin("predictor_float32_be_p3_strips_raw.tif"),
       Size(37, 23, 2), 5},
      {"predictor_float32_le_p3_tiles.tif", twin("predictor_float32_le_p3_tiles_raw.tif"),
       Size(37, 23, 2), 3},
      {"predictor_float64_be_p3_tiles.tif", twin("predictor_float64_be_p3_tiles_raw.tif"),
       Size(37, 23, 2), 3},
      {"predictor_float64_le_p3_strips.tif", twin("predictor_float64_le_p3_strips_raw.tif"),
       Size(37, 23, 2), 5},
      {"predictor_rgb8_le_p2_strips.tif", twin("predictor_rgb8_le_p2_strips_raw.tif"),
       Size(37, 23), 5},
      {"predictor_rgb16_be_p2_strips.tif", twin("predictor_rgb16_be_p2_strips_raw.tif"),
       Size(37, 23, 2), 5},
  };
  for (const auto &c : cases) {
    const uint64_t before = ImgTiffInflated_ForTest();
    EXPECT_EQ(ReadAnswer(DataFile("tiff", c.file), c.pixels), c.answer) << c.file;
    EXPECT_EQ(ImgTiffInflated_ForTest() - before, c.inflated) << c.file;
  }
}

// ----------------------------------------------------------- PackBits

// Tiles coded as one PackBits stream each, as tifffile codes them: n x n
// images in tiles of (n - 1), 1-bit and 8-bit, whose last row ends in a run
// of zeros that the tile's padding continues. The decode of a bottom tile
// stops at the image's last row, where libtiff drops the rest of that run
// and warns: no damage, every row in the image is whole. A stream that
// codes one byte more than its whole tile (a last run reaching past it)
// reads in a bottom tile whose decode is cut, and stays refused in a tile
// decoded whole (the first tile, or a bottom tile of an image that ends
// with its tiles).
TEST(ReadTiffPackBits, TilesWhoseRunsCrossTheImagesLastRowRead) {
  enum Extra { None, BottomTile, FirstTile };
  const struct {
    uint32_t n, tile, bps;
    Extra extra;
    bool reads;
  } cases[] = {
      {17, 16, 1, None, true},         {33, 32, 1, None, true},
      {65, 64, 1, None, true},         {129, 128, 1, None, true},
      {257, 256, 1, None, true},       {513, 512, 1, None, true},
      {1025, 1024, 1, None, true},     {17, 16, 8, None, true},
      {257, 256, 8, None, true},       {1025, 1024, 8, None, true},
      {33, 32, 8, BottomTile, true},   {33, 32, 1, BottomTile, true},
      {33, 32, 8, FirstTile, false},   {32, 16, 8, BottomTile, false},
      {32, 16, 1, BottomTile, false},
  };
  for (const auto &c : cases) {
    const uint32_t n = c.n, tile = c.tile;
    const uint32_t tileRow = (tile * c.bps + 7) / 8;
    // Sample (i, j) of the image: seeded noise with runs of zeros; the last
    // row zeros but its first sample, so that its run of zeros starts a
    // byte in and crosses the row's end whatever the tile's width.
    std::mt19937 rng(n + c.bps);
    std::vector<unsigned> v(size_t(n) * n, 0);
    for (uint32_t k = 0; k + n < v.size(); ++k) v[k] = rng() % 3 ? rng() % (1u << c.bps) : 0;
    v[size_t(n - 1) * n] = 1;
    Handmade m = Grey(n, n, COMPRESSION_PACKBITS, {});
    m.bps = static_cast<uint16_t>(c.bps);
    m.photometric = PHOTOMETRIC_MINISWHITE;
    m.tileW = m.tileL = tile;
    for (uint32_t y = 0; y < n; y += tile)
      for (uint32_t x = 0; x < n; x += tile) {
        Bytes t(size_t(tileRow) * tile, '\0');
        for (uint32_t i = 0; i < tile && y + i < n; ++i)
          for (uint32_t j = 0; j < tile && x + j < n; ++j) {
            const unsigned s = v[size_t(y + i) * n + x + j];
            if (c.bps == 8) t[i * tileRow + j] = static_cast<char>(s);
            else if (s) t[i * tileRow + j / 8] |= static_cast<char>(0x80 >> (j % 8));
          }
        const bool bottom = y + tile >= n, first = x == 0 && y == 0;
        if ((c.extra == BottomTile && bottom) || (c.extra == FirstTile && first)) t += t.back();
        m.blocks.push_back(PackBitsStream(t));
      }
    const PixelCheck pixels = Pixels([&v, n, &c](long i, long j) {
      const unsigned s = v[size_t(i) * n + j];  // min-is-white
      return c.bps == 8 ? 255 - static_cast<int>(s) : (s ? 0 : 255);
    });
    const std::string name = std::to_string(n) + "_in_" + std::to_string(tile) + "_bits" +
                             std::to_string(c.bps) + "_extra" + std::to_string(c.extra);
    const std::string p = TempPath("packbits_tiles_" + name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, pixels), c.reads ? Size(n, n) : std::string(kDamaged)) << name;
  }
}

// Strips coded as one PackBits stream of RowsPerStrip rows each, as a
// writer that codes whole strips makes them: the last strip of an image
// whose height is no multiple of RowsPerStrip codes padding rows too, and
// its last row ends in a run of zeros that the padding continues. The
// decode of that strip stops at the image's last row, where libtiff drops
// the run's rest and warns: every row of the image is whole, and it reads
// (as libtiff and Pillow read it; refused before), decoded whole or a row
// at a time, 8-bit or 1-bit, also as the one strip of an image shorter than
// RowsPerStrip, and when its stream codes one byte more than its whole
// strip (as a bottom tile's may). A stream that codes one byte more than a
// strip whose rows all lie in the image (a strip before the last, the last
// strip of an image of whole strips, the one strip of the RowsPerStrip
// default, which is the image's height) is still refused.
TEST(ReadTiffPackBits, LastStripsWhoseRunsCrossTheImagesLastRowRead) {
  const uint32_t kAll = UINT32_MAX;  // the default: one strip of the image
  const struct {
    const char *name;
    uint32_t w, h, rps, bps;
    int extraIn;  // the strip whose stream codes one byte more (-1: none)
    bool byRows;
    bool reads;
  } cases[] = {
      {"last_strip_short", 13, 10, 4, 8, -1, false, true},
      {"last_strip_short_by_rows", 13, 10, 4, 8, -1, true, true},
      {"last_strip_short_1bit", 17, 10, 4, 1, -1, false, true},
      {"one_strip_taller_than_the_image", 13, 5, 8, 8, -1, false, true},
      {"last_strip_short_one_byte_more", 13, 10, 4, 8, 2, false, true},
      {"middle_strip_one_byte_more", 13, 10, 4, 8, 1, false, false},
      {"whole_last_strip_one_byte_more", 13, 8, 4, 8, 1, false, false},
      {"default_one_strip_one_byte_more", 13, 5, kAll, 8, 0, false, false},
  };
  for (const auto &c : cases) {
    const uint32_t rowBytes = (c.w * c.bps + 7) / 8;
    const uint32_t rps = std::min(c.rps, c.h), strips = (c.h + rps - 1) / rps;
    // Sample (i, j): seeded noise with runs of zeros; the last row zeros
    // but its first sample, so that its run of zeros crosses its end.
    std::mt19937 rng(c.w + c.h + c.bps);
    std::vector<unsigned> v(size_t(c.w) * c.h, 0);
    for (uint32_t k = 0; k + c.w < v.size(); ++k) v[k] = rng() % 3 ? rng() % (1u << c.bps) : 0;
    v[size_t(c.h - 1) * c.w] = 1;
    Handmade m = Grey(c.w, c.h, COMPRESSION_PACKBITS, {});
    m.bps = static_cast<uint16_t>(c.bps);
    m.rps = c.rps;
    for (uint32_t s = 0; s < strips; ++s) {
      // Every strip codes RowsPerStrip rows (at most the image's height
      // when that is the default), rows below the image zeros.
      const uint32_t coded = c.rps == kAll ? c.h : c.rps;
      Bytes d(size_t(rowBytes) * coded, '\0');
      for (uint32_t i = 0; i < coded && s * rps + i < c.h; ++i)
        for (uint32_t j = 0; j < c.w; ++j) {
          const unsigned x = v[size_t(s * rps + i) * c.w + j];
          if (c.bps == 8) d[size_t(i) * rowBytes + j] = static_cast<char>(x);
          else if (x) d[size_t(i) * rowBytes + j / 8] |= static_cast<char>(0x80 >> (j % 8));
        }
      if (int(s) == c.extraIn) d += d.back();
      m.blocks.push_back(PackBitsStream(d));
    }
    const std::string p = TempPath(std::string("packbits_strips_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const uint64_t whole = ImgTiffWholeStripMax_ForTest(c.byRows ? rowBytes : 0);
    EXPECT_EQ(ReadAnswer(p, Pixels([&v, &c](long i, long j) {
                const unsigned x = v[size_t(i) * c.w + j];
                return c.bps == 8 ? static_cast<int>(x) : (x ? 255 : 0);
              })),
              c.reads ? Size(c.w, c.h) : std::string(kDamaged))
        << c.name;
    ImgTiffWholeStripMax_ForTest(whole);
  }
}

// A strip decoded a row at a time (the bound of a whole strip's decode
// lowered to a row) whose PackBits run crosses from row 1 into row 2 is
// decoded whole after all, and its rows from row 1 on handed out from
// that decode's row 1 (8 x 4, one strip).
TEST(ReadTiffPackBits, AStripReadARowAtATimeGoesOnFromTheRowOfItsCrossingRun) {
  // Row 0 one run of its own; row 1 ends in three 9s and row 2 starts
  // with three more: one run of six across them.
  const Bytes px = Bytes(8, '\x01') +
                   Bytes("\x11\x12\x13\x14\x15\x09\x09\x09", 8) +
                   Bytes("\x09\x09\x09\x24\x25\x26\x27\x28", 8) +
                   Bytes("\x31\x32\x33\x34\x35\x36\x37\x38", 8);
  Handmade m = Grey(8, 4, COMPRESSION_PACKBITS, {PackBitsStream(px)});
  const std::string p = TempPath("packbits_run_from_row_1.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  const uint64_t whole = ImgTiffWholeStripMax_ForTest(8);
  const uint64_t decodes = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(p, Pixels([&px](long i, long j) {
              return static_cast<unsigned char>(px[size_t(i) * 8 + j]);
            })),
            Size(8, 4));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - decodes, 2u);
  ImgTiffWholeStripMax_ForTest(whole);
}

// ------------------------------------------------------------- Deflate

// W x H samples of `bytes` bytes each, little-endian, from a seed: smooth
// enough for the predictors to matter, noisy enough to need codes.
Bytes SomeSamples(uint32_t W, uint32_t H, unsigned bytes, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes px(size_t(W) * H * bytes, '\0');
  for (size_t k = 0; k < size_t(W) * H; ++k) {
    const uint64_t v = (k % W) * 37 + k / W * 11 + rng() % 5;
    for (unsigned b = 0; b < bytes; ++b) px[k * bytes + b] = static_cast<char>(v >> (8 * b));
  }
  return px;
}

// Strips of one row whose streams code the row and one sample more (as
// libtiff codes a row one pixel wider) give their first bytes, as zlib
// does, with or without a predictor (its differences run from the left, so
// the wider row's first samples are the row's), at zlib's default level and
// in stored blocks; the same rows coded exactly go through libdeflate,
// each strip once. Before, libtiff took libdeflate's answer that the data
// codes more for success and left each strip unwritten (zeros).
TEST(ReadTiffDeflate, StripsCodingMoreThanTheirRowsGiveTheirFirstBytes) {
  const uint32_t W = 64, H = 8;
  const struct {
    const char *name;
    uint16_t bps, predictor;
    int level;
  } cases[] = {
      {"grey8", 8, PREDICTOR_NONE, -1},
      {"grey8_stored", 8, PREDICTOR_NONE, 0},
      {"grey8_differences", 8, PREDICTOR_HORIZONTAL, -1},
      {"grey16_differences", 16, PREDICTOR_HORIZONTAL, -1},
      {"grey16_stored", 16, PREDICTOR_NONE, 0},
  };
  for (const auto &c : cases) {
    const unsigned bytes = c.bps / 8;
    const Bytes px = SomeSamples(W + 1, H, bytes, c.bps + c.predictor);
    for (uint32_t extra : {0u, 1u}) {
      Variant v = Coded(c.name, COMPRESSION_ADOBE_DEFLATE);
      v.bps = c.bps;
      v.predictor = c.predictor;
      v.zipQuality = c.level;
      v.rps = 1;
      std::vector<Bytes> strips;
      Bytes rows;
      for (uint32_t i = 0; i < H; ++i) {
        const Bytes row = px.substr(size_t(i) * (W + 1) * bytes, (W + extra) * size_t(bytes));
        strips.push_back(Blocks(v, W + extra, 1, row).at(0));
        rows += row.substr(0, size_t(W) * bytes);
      }
      Handmade m = Grey(W, H, COMPRESSION_ADOBE_DEFLATE, strips);
      m.bps = c.bps;
      m.rps = 1;
      if (c.predictor != PREDICTOR_NONE) m.extra = {Shorts(TIFFTAG_PREDICTOR, {c.predictor})};
      const std::string name = std::string(c.name) + (extra ? "_one_more" : "_exact");
      const std::string p = TempPath("deflate_rows_" + name + ".tif");
      ASSERT_TRUE(WriteBytes(p, Build(m)));
      const PixelCheck pixels = Pixels([&rows, bytes](long i, long j) {
        int v = 0;
        for (unsigned b = 0; b < bytes; ++b)
          v |= static_cast<unsigned char>(rows[(size_t(i) * W + j) * bytes + b]) << (8 * b);
        return v;
      });
      const uint64_t before = ImgTiffInflated_ForTest(), decodes = ImgTiffDecodes_ForTest();
      EXPECT_EQ(ReadAnswer(p, pixels), Size(W, H, bytes)) << name;
      EXPECT_EQ(ImgTiffInflated_ForTest() - before, extra ? 0u : H) << name;
      EXPECT_EQ(ImgTiffDecodes_ForTest() - decodes, H) << name;
    }
  }
}

// Deflate blocks that libdeflate inflates here, not through libtiff, must
// still be what libtiff reads: predictors libtiff refuses for the samples
// (differences of 4-bit samples, byte planes of integers) are refused, not
// undone here; a strip whose stream holds fewer rows than the strip (16 x
// 4, 3 rows coded) ends early, not read with its last row blank. The same
// streams read where they are whole and their predictor fits.
TEST(ReadTiffDeflate, InflatedBlocksAnswerAsLibtiffWould) {
  const struct {
    const char *name;
    uint16_t bps, fmt, predictor;
    uint32_t codedRows;  // of the 4
    std::string answer;
  } cases[] = {
      {"grey4_differences", 4, kU, PREDICTOR_HORIZONTAL, 4, kDamaged},
      {"uint32_byte_planes", 32, kU, PREDICTOR_FLOATINGPOINT, 4, kDamaged},
      {"grey8_three_rows_of_four", 8, kU, PREDICTOR_NONE, 3, kCutShort},
      {"grey4", 4, kU, PREDICTOR_NONE, 4, Size(16, 4)},
      {"uint32", 32, kU, PREDICTOR_NONE, 4, Size(16, 4, 2)},
      {"grey8", 8, kU, PREDICTOR_NONE, 4, Size(16, 4)},
  };
  for (const auto &c : cases) {
    const uint32_t W = 16, rowBytes = W * c.bps / 8;
    // Bytes of a ramp, coded as the rows of an 8-bit image of their size.
    Bytes rows;
    for (uint32_t k = 0; k < rowBytes * c.codedRows; ++k) rows += static_cast<char>(k * 7 + 1);
    const Bytes z = Blocks(Coded(c.name, COMPRESSION_ADOBE_DEFLATE), rowBytes, c.codedRows,
                           rows).at(0);
    Handmade m = Grey(W, 4, COMPRESSION_ADOBE_DEFLATE, {z});
    m.bps = c.bps;
    if (c.predictor != PREDICTOR_NONE) m.extra = {Shorts(TIFFTAG_PREDICTOR, {c.predictor})};
    const std::string p = TempPath(std::string("inflated_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p), c.answer) << c.name;
  }
}

// Strips that start together take their rows from one decode, also into
// the rows a real image keeps for its second pass: a 4 x 4 float image in
// two strips of 2 rows at one offset, of byte counts n and n - 12, reads
// the 2 rows coded twice (only the first strip's count reaches libtiff).
TEST(ReadTiffDeflate, StripsOnOneStartReadIntoKeptRows) {
  Bytes floats;
  for (int k = 1; k <= 8; ++k) {
    const float f = static_cast<float>(k);
    floats += Bytes(reinterpret_cast<const char *>(&f), 4);
  }
  const Bytes z = Blocks(Coded("floats_4x2", COMPRESSION_ADOBE_DEFLATE), 16, 2, floats).at(0);
  const uint32_t n = static_cast<uint32_t>(z.size());
  ASSERT_GT(n, 12u);
  Handmade m = Grey(4, 4, COMPRESSION_ADOBE_DEFLATE, {z});
  m.bps = 32;
  m.rps = 2;
  m.extra = {Shorts(TIFFTAG_SAMPLEFORMAT, {SAMPLEFORMAT_IEEEFP})};
  m.ranges = {{0, n}, {0, n - 12}};
  const std::string p = TempPath("floats_on_one_start.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  EXPECT_EQ(ReadAnswer(p, Pixels([](long i, long j) { return static_cast<int>(i % 2 * 4 + j + 1); })),
            Size(4, 4, 2));
}

// ------------------------------------------- tiles over narrow images

// Tiles of an ordinary width (up to 1024) pad each row of the image to
// their width without counting against the decode bound, however narrow
// the image: with the slack above three times the image lowered to a byte,
// columns of one to a hundred pixels in tiles of 16 to 1024, flat or tall,
// read exactly. Wider tiles may pad a row to three times 1024 pixels: a
// column in tiles of 3072 reads, in tiles of 3073 it is refused before any
// decode. (At full size: 1 x 3,000,000 doubles in tiles of 16, 100 x
// 400,000 floats in tiles of 512, bench_tiff_memory.)
TEST(ReadTiffNarrow, OrdinaryTilesOverNarrowImagesRead) {
  const struct {
    const char *name;
    uint32_t w, h, tw, tl;
    uint16_t bps, fmt, compression;
    bool reads;
  } cases[] = {
      {"double_column_tiles16", 1, 300, 16, 16, 64, kF, COMPRESSION_ADOBE_DEFLATE, true},
      {"float_100_tiles512", 100, 1030, 512, 512, 32, kF, COMPRESSION_ADOBE_DEFLATE, true},
      {"uint16_3_tall_tiles", 3, 2100, 16, 1024, 16, kU, COMPRESSION_LZW, true},
      {"byte_column_tiles1024x16", 1, 64, 1024, 16, 8, kU, COMPRESSION_ADOBE_DEFLATE, true},
      {"byte_column_tiles1024", 1, 1100, 1024, 1024, 8, kU, COMPRESSION_PACKBITS, true},
      {"byte_column_tiles3072x16", 1, 64, 3072, 16, 8, kU, COMPRESSION_ADOBE_DEFLATE, true},
      {"byte_column_tiles3073x16", 1, 64, 3073, 16, 8, kU, COMPRESSION_ADOBE_DEFLATE, false},
  };
  const uint64_t slack = ImgTiffDecodedSlack_ForTest(1);
  for (const auto &c : cases) {
    const unsigned bytes = c.bps / 8;
    // Sample (i, j): integers, or reals with a quarter, within 1..65535 (the
    // 16-bit mapping keeps them, rounded).
    auto value = [&c](long i, long j) {
      return 1 + (i * 131 + j * 7) % (c.bps == 8 ? 254 : 60000);
    };
    auto sample = [&](long i, long j, char *to) {
      const double x = value(i, j) + 0.25;
      if (c.fmt == kF && c.bps == 32) {
        const float f = static_cast<float>(x);
        std::memcpy(to, &f, 4);
      } else if (c.fmt == kF) {
        std::memcpy(to, &x, 8);
      } else {
        const uint64_t v = static_cast<uint64_t>(value(i, j));
        std::memcpy(to, &v, bytes);
      }
    };
    Handmade m = Grey(c.w, c.h, c.compression, {});
    m.bps = c.bps;
    m.tileW = c.tw;
    m.tileL = c.tl;
    if (c.fmt == kF) m.extra = {Shorts(TIFFTAG_SAMPLEFORMAT, {SAMPLEFORMAT_IEEEFP})};
    Variant v = Coded(c.name, c.compression);
    v.bps = c.bps;
    v.fmt = c.fmt;
    v.rps = c.tl;
    for (uint32_t y = 0; y < c.h; y += c.tl)
      for (uint32_t x = 0; x < c.w; x += c.tw) {
        Bytes t(size_t(c.tw) * c.tl * bytes, '\0');
        for (uint32_t i = 0; i < c.tl && y + i < c.h; ++i)
          for (uint32_t j = 0; j < c.tw && x + j < c.w; ++j)
            sample(y + i, x + j, &t[(size_t(i) * c.tw + j) * bytes]);
        m.blocks.push_back(Blocks(v, c.tw, c.tl, t).at(0));
      }
    const std::string p = TempPath(std::string("narrow_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const uint64_t decodes = ImgTiffDecodes_ForTest();
    EXPECT_EQ(LimitedAnswer(p, Pixels([&value](long i, long j) { return int(value(i, j)); }), 20,
                            300),
              c.reads ? Size(c.w, c.h, c.bps > 8 ? 2 : 1) : std::string(kPadding))
        << c.name;
    if (!c.reads) {
      EXPECT_EQ(ReadAnswer(p), kPadding);
      EXPECT_EQ(ImgTiffDecodes_ForTest(), decodes) << c.name;
    }
  }
  ImgTiffDecodedSlack_ForTest(slack);
}

// ------------------------------------------------ strips a row at a time

// With the bound of a strip's decode lowered to one row (256 MB at full
// size: 16384 x 16384 floats in one LZW strip took 1.5 GB beside their
// 512 MB matrix), every coding's strips of 5 rows (JPEG's one strip, grey
// or YCbCr subsampled) read a row at a time, to the same pixels, holding
// one row (modified Huffman on words by our own decoder, a row at a time
// too); real images decode their rows straight
// into the rows they keep for their second pass. A PackBits strip whose
// runs cross rows (a writer that codes the strip as one stream) cannot be
// decoded a row at a time: it is decoded whole after all, and reads.
TEST(ReadTiffRows, StripsOverTheBoundReadARowAtATime) {
  const uint32_t W = 45, H = 37, rps = 5, strips = (H + rps - 1) / rps;
  const struct {
    const char *name;
    uint16_t compression, bps, fmt, predictor;
    uint32_t group3;
    bool byteStream;  // PackBits of the whole strip, runs across rows
    uint16_t ycbcr = 0;  // JPEG: 0 grey, else YCbCr of that subsampling
  } cases[] = {
      {"none", COMPRESSION_NONE, 8, kU, PREDICTOR_NONE, 0, false},
      {"packbits", COMPRESSION_PACKBITS, 8, kU, PREDICTOR_NONE, 0, false},
      {"packbits_runs_across_rows", COMPRESSION_PACKBITS, 8, kU, PREDICTOR_NONE, 0, true},
      {"lzw", COMPRESSION_LZW, 8, kU, PREDICTOR_NONE, 0, false},
      {"lzw_16_differences", COMPRESSION_LZW, 16, kU, PREDICTOR_HORIZONTAL, 0, false},
      {"deflate", COMPRESSION_ADOBE_DEFLATE, 8, kU, PREDICTOR_NONE, 0, false},
      {"deflate_16_differences", COMPRESSION_ADOBE_DEFLATE, 16, kU, PREDICTOR_HORIZONTAL, 0,
       false},
      {"deflate_float_planes", COMPRESSION_ADOBE_DEFLATE, 32, kF, PREDICTOR_FLOATINGPOINT, 0,
       false},
      {"g3_1d", COMPRESSION_CCITTFAX3, 1, kU, PREDICTOR_NONE, 0, false},
      {"g3_2d", COMPRESSION_CCITTFAX3, 1, kU, PREDICTOR_NONE, 1, false},
      {"g4", COMPRESSION_CCITTFAX4, 1, kU, PREDICTOR_NONE, 0, false},
      {"modified_huffman", COMPRESSION_CCITTRLE, 1, kU, PREDICTOR_NONE, 0, false},
      {"modified_huffman_words", COMPRESSION_CCITTRLEW, 1, kU, PREDICTOR_NONE, 0, false},
      {"jpeg_grey", COMPRESSION_JPEG, 8, kU, PREDICTOR_NONE, 0, false},
      {"jpeg_ycbcr_2x2", COMPRESSION_JPEG, 8, kU, PREDICTOR_NONE, 0, false, 2},
  };
  for (const auto &c : cases) {
    const uint16_t spp = c.ycbcr ? 3 : 1;
    const size_t rowBytes = (size_t(W) * spp * c.bps + 7) / 8;
    std::mt19937 rng(c.compression + c.bps);
    Bytes px(rowBytes * H, '\0');
    std::vector<int> want;
    for (uint32_t i = 0; i < H; ++i)
      for (uint32_t j = 0; j < W; ++j) {
        char *row = &px[i * rowBytes];
        if (c.bps == 1) {
          const bool black = rng() % 4 == 0;
          if (black) row[j / 8] = static_cast<char>(row[j / 8] | (0x80 >> (j % 8)));
          want.push_back(black ? 0 : 255);
        } else if (c.fmt == kF) {
          const float f = static_cast<float>(1 + (i * 977 + j * 131) % 60000);
          std::memcpy(row + j * 4, &f, 4);
          want.push_back(static_cast<int>(f));
        } else if (c.bps == 16) {
          const uint16_t v = static_cast<uint16_t>(j * 1000 + i * 3 + rng() % 7);
          std::memcpy(row + j * 2, &v, 2);
          want.push_back(v);
        } else if (c.compression == COMPRESSION_JPEG) {
          for (uint16_t k = 0; k < spp; ++k)  // smooth, as JPEG keeps it
            row[j * spp + k] = static_cast<char>(40 + (i * 3 + j * 5 + k * 60) % 150);
        } else {
          const unsigned char v = static_cast<unsigned char>(j / 4 * 9 + i + (rng() % 5 == 0));
          row[j] = static_cast<char>(v);
          want.push_back(v);
        }
      }
    // A run of four across every row's end (the byte stream's runs cross
    // each row, so each strip's decode a row at a time stops at its first).
    for (uint32_t i = 0; c.byteStream && i + 1 < H; ++i)
      for (const size_t k : {i * rowBytes + W - 2, i * rowBytes + W - 1, (i + 1) * rowBytes,
                             (i + 1) * rowBytes + 1}) {
        px[k] = 7;
        want[k] = 7;
      }
    const uint16_t photometric = c.ycbcr ? PHOTOMETRIC_RGB : c.bps == 1 ? kMW : kMB;
    Variant v{c.name, photometric, spp, c.bps, c.fmt, c.compression, 0, rps, c.predictor,
              c.group3, c.ycbcr};
    const std::string p = TempPath(std::string("rows_") + c.name + ".tif");
    // JPEG is written in one strip, a stream that libjpeg decodes alone: its
    // pixels are libjpeg's.
    const uint32_t stripsOf = c.compression == COMPRESSION_JPEG ? 1 : strips;
    if (c.byteStream) {
      std::vector<Bytes> data;
      for (uint32_t y = 0; y < H; y += rps)
        data.push_back(PackBitsStream(px.substr(y * rowBytes, std::min(rps, H - y) * rowBytes)));
      Handmade m = Grey(W, H, COMPRESSION_PACKBITS, data);
      m.rps = rps;
      ASSERT_TRUE(WriteBytes(p, Build(m)));
    } else {
      ASSERT_TRUE(WriteVariant(p, v, W, H, px));
    }
    if (c.compression == COMPRESSION_JPEG) {
      const auto ref = JpegReference(RawBlocks(p).at(0));
      ASSERT_EQ(ref.size(), H) << c.name;
      for (uint32_t i = 0; i < H; ++i) want.insert(want.end(), ref[i].begin(), ref[i].end());
    }
    const PixelCheck pixels = Pixels([&want](long i, long j) { return want[i * W + j]; });
    const std::string size = Size(W, H, c.bps > 8 ? 2 : 1);
    const uint64_t whole = ImgTiffWholeStripMax_ForTest(rowBytes);
    const uint64_t decodes = ImgTiffDecodes_ForTest();
    EXPECT_EQ(ReadAnswer(p, pixels), size) << c.name;
    // A strip decoded a row at a time counts one decode, as one decoded
    // whole; the strip of runs across rows counts its second start too.
    EXPECT_EQ(ImgTiffDecodes_ForTest() - decodes, c.byteStream ? 2 * strips : stripsOf)
        << c.name;
    const uint64_t held = c.byteStream ? rps * rowBytes : c.fmt == kF ? H * rowBytes : rowBytes;
    EXPECT_EQ(ImgTiffBufferPeak_ForTest(), held) << c.name;
    EXPECT_EQ(ImgTiffWholeStripMax_ForTest(whole), rowBytes);
    // Decoded whole, as they are below the bound.
    EXPECT_EQ(ReadAnswer(p, pixels), size) << c.name;
  }
}

// ------------------------------------------------------ what a read holds

// The decode buffers of one read, at their most: one strip's rows, or one
// tile's (not a band of tiles' rows); a real image's kept rows, into which
// its strips decode directly (nothing beside them), or beside which one
// tile is decoded; when its rows may not be kept, one strip's decode. 37 x
// 23 in strips of 5 rows or tiles of 16 (the last band's tiles hold 7 rows
// of the image).
TEST(ReadTiffMemory, AReadHoldsOneBlockBesideTheRowsItKeeps) {
  const uint32_t W = 37, H = 23;
  const struct {
    const char *name;
    uint16_t bps, fmt;
    uint32_t tile;
    bool keptLowered;  // kept rows bounded below the image's
    uint64_t peak;
  } cases[] = {
      {"grey8_strips", 8, kU, 0, false, 5 * 37},
      {"grey8_tiles", 8, kU, 16, false, 16 * 16},
      {"grey16_tiles", 16, kU, 16, false, 16 * 16 * 2},
      {"float_strips_kept", 32, kF, 0, false, 23 * 37 * 4},
      {"float_tiles_kept", 32, kF, 16, false, 23 * 37 * 4 + 16 * 16 * 4},
      {"float_strips_decoded_twice", 32, kF, 0, true, 5 * 37 * 4},
      {"int32_tiles_decoded_twice", 32, kI, 16, true, 16 * 16 * 4},
  };
  for (const auto &c : cases) {
    const unsigned bytes = c.bps / 8;
    Bytes px(size_t(W) * H * bytes, '\0');
    for (size_t k = 0; k < size_t(W) * H; ++k) {
      if (c.fmt == kF) {
        const float f = static_cast<float>(1 + k * 7 % 50000);
        std::memcpy(&px[k * 4], &f, 4);
      } else {
        const uint32_t v = static_cast<uint32_t>(1 + k * 7 % 50000);
        std::memcpy(&px[k * bytes], &v, bytes);
      }
    }
    Variant v{c.name, kMB, 1, c.bps, c.fmt, COMPRESSION_LZW, c.tile, 5};
    const std::string p = TempPath(std::string("memory_") + c.name + ".tif");
    ASSERT_TRUE(WriteVariant(p, v, W, H, px));
    const uint64_t kept = ImgTiffKeptRows_ForTest(c.keptLowered ? 64 : 0);
    EXPECT_EQ(ReadAnswer(p, Pixels([&c](long i, long j) {
                return static_cast<int>(c.bps == 8 ? (1 + (i * W + j) * 7 % 50000) & 0xFF
                                                   : 1 + (i * W + j) * 7 % 50000);
              })),
              Size(W, H, c.bps > 8 ? 2 : 1))
        << c.name;
    EXPECT_EQ(ImgTiffBufferPeak_ForTest(), c.peak) << c.name;
    ImgTiffKeptRows_ForTest(kept);
  }
}

// Strips that share their data in interleaved pairs (strip k with strip
// k + 8, 16 strips of 128 bytes) hold 8 shared decodes at once, 1 KB: read
// at that bound of held decodes, refused before any decode one byte below.
TEST(ReadTiffMemory, SharedDecodesHeldAtOnceAreBounded) {
  Bytes all;
  std::vector<Handmade::Range> ranges(16);
  for (uint32_t p = 0; p < 8; ++p) {
    const Bytes d = Bytes("\x81", 1) + static_cast<char>(10 + p) + Bytes(4, '\x80');
    ranges[p] = {static_cast<uint32_t>(all.size()), static_cast<uint32_t>(d.size())};
    ranges[p + 8] = ranges[p];
    all += d;
  }
  Handmade m = Grey(128, 16, COMPRESSION_PACKBITS, {all});
  m.rps = 1;
  m.ranges = ranges;
  const std::string p = TempPath("held_interleaved.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  const uint64_t old = ImgTiffHeldMax_ForTest(8 * 128);
  EXPECT_EQ(ReadAnswer(p, Pixels([](long i, long) { return 10 + static_cast<int>(i % 8); })),
            Size(128, 16));
  ImgTiffHeldMax_ForTest(8 * 128 - 1);
  const uint64_t decodes = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(p), kHeldDecodes);
  EXPECT_EQ(ImgTiffDecodes_ForTest(), decodes);
  EXPECT_EQ(ImgTiffHeldMax_ForTest(old), 8u * 128 - 1);
}

}  // namespace
