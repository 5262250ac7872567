// How the TIFF reader plans and holds the decodes of strips and tiles: the
// bytes each decoder gets (up to the next strip's start, from the longest
// count of a shared start, none for a strip of no bytes), a tile that fails
// its decode, a tile's decode cut to the image, a shared decode let go
// after its last use, the JPEG frame search reading each byte once whatever
// the order of the strips, and the test hooks' bounds restored by 0.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

const char *const kLargeTile = "-3 | TIFF: one of its tiles needs more than 512 MiB";

// The pixels of a W-wide 8-bit image, row by row.
PixelCheck Exactly(const Bytes &px, uint32_t W) {
  return Pixels([px, W](long i, long j) { return static_cast<unsigned char>(px[i * W + j]); });
}

// ------------------------------------------------ a tile that fails to decode

// A tile whose decode fails refuses the file with that decode's reason,
// whichever tile of whichever band it is: no row of the image is put
// together from a tile that was not decoded. (Read in a child: a crash is
// an answer too.) The undamaged file reads exactly. Deflate tiles are
// damaged (a cut Deflate stream may read as damaged to a decoder that
// takes the whole tile at once), LZW tiles cut short.
TEST(ReadTiffPlan, ATileThatFailsItsDecodeRefusesTheFile) {
  const uint32_t W = 32, H = 32;
  const Bytes px = NoisePixels(size_t(W) * H);
  const std::vector<Bytes> deflate =
      Blocks(Coded("plan_tiles16_deflate", COMPRESSION_ADOBE_DEFLATE, 16), W, H, px);
  const std::vector<Bytes> lzw = Blocks(Coded("plan_tiles16_lzw", COMPRESSION_LZW, 16), W, H, px);
  ASSERT_EQ(deflate.size(), 4u);
  ASSERT_EQ(lzw.size(), 4u);
  const struct {
    const char *name;
    uint16_t compression;  // Deflate: damaged; LZW: cut short
    uint32_t h;            // 16: the first band only (two tiles)
    size_t tile;           // the tile changed
    const char *answer;
  } cases[] = {
      {"second_tile_of_one_band_damaged", COMPRESSION_ADOBE_DEFLATE, 16, 1, kDamaged},
      {"first_tile_damaged", COMPRESSION_ADOBE_DEFLATE, 16, 0, kDamaged},
      {"last_tile_of_the_second_band_damaged", COMPRESSION_ADOBE_DEFLATE, 32, 3, kDamaged},
      {"second_tile_of_one_band_cut_short", COMPRESSION_LZW, 16, 1, kCutShort},
      {"first_tile_of_the_second_band_cut_short", COMPRESSION_LZW, 32, 2, kCutShort},
  };
  for (const auto &c : cases) {
    const bool isDeflate = c.compression == COMPRESSION_ADOBE_DEFLATE;
    const std::vector<Bytes> &tiles = isDeflate ? deflate : lzw;
    std::vector<Bytes> blocks(tiles.begin(), tiles.begin() + (c.h == 16 ? 2 : 4));
    Handmade m = Grey(W, c.h, c.compression, blocks);
    m.tileW = m.tileL = 16;
    const std::string whole = TempPath(std::string("tile_whole_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(whole, Build(m)));
    EXPECT_EQ(LimitedAnswer(whole, Exactly(px, W)), Size(W, c.h)) << c.name;
    // Deflate: the zlib header kept, then blocks of the reserved type 3.
    // LZW: the first half of the stream.
    Bytes &z = m.blocks[c.tile];
    z = isDeflate ? z.substr(0, 2) + Bytes(z.size() - 2, '\xff') : z.substr(0, z.size() / 2);
    const std::string bad = TempPath(std::string("tile_bad_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(bad, Build(m)));
    EXPECT_EQ(LimitedAnswer(bad), c.answer) << c.name;
  }
}

// ------------------------------------------- the bytes each decoder gets

// 4-pixel PackBits rows, one a strip: the whole row k codes 10k+1..10k+4 in
// two literal runs (6 bytes); a short one codes its first two pixels only
// (3 bytes).
Bytes WholeRow(uint32_t k) {
  const char a = static_cast<char>(10 * k + 1);
  return Bytes("\x01", 1) + a + static_cast<char>(a + 1) + Bytes("\x01", 1) +
         static_cast<char>(a + 2) + static_cast<char>(a + 3);
}
Bytes ShortRow(uint32_t k) { return WholeRow(k).substr(0, 3); }

// A strip's decoder gets the bytes from its start to where the next strip
// starts, however far its byte count runs: a strip whose own bytes code
// only part of its row is refused as data that ends early, never completed
// with the next strip's bytes, wherever it lies among the strips (just
// before the last one included). Every count but the last runs 3 bytes
// into the next strip. With its row whole, the same layout reads exactly.
TEST(ReadTiffPlan, AStripShortOfItsOwnBytesIsNotCompletedByTheNext) {
  const struct {
    uint32_t strips, shortOne;
  } cases[] = {{2, 0}, {3, 1}, {3, 0}, {4, 2}, {4, 0}};
  for (const auto &c : cases) {
    for (bool whole : {false, true}) {
      std::vector<Bytes> rows;
      Bytes px;
      for (uint32_t k = 0; k < c.strips; ++k) {
        rows.push_back(whole || k != c.shortOne ? WholeRow(k) : ShortRow(k));
        for (int j = 1; j <= 4; ++j) px += static_cast<char>(10 * k + j);
      }
      Handmade m = Grey(4, c.strips, COMPRESSION_PACKBITS, rows);
      m.rps = 1;
      uint32_t at = 0;
      for (uint32_t k = 0; k < c.strips; ++k) {
        const uint32_t own = static_cast<uint32_t>(rows[k].size());
        m.ranges.push_back({at, k + 1 < c.strips ? own + 3 : own});
        at += own;
      }
      const std::string name = std::to_string(c.strips) + "_strips_short_" +
                               std::to_string(c.shortOne) + (whole ? "_whole" : "");
      const std::string p = TempPath("own_bytes_" + name + ".tif");
      ASSERT_TRUE(WriteBytes(p, Build(m)));
      EXPECT_EQ(ReadAnswer(p, Exactly(px, 4)), whole ? Size(4, c.strips) : kCutShort) << name;
    }
  }
}

// A strip of byte count 0 has no bytes to code its rows, wherever it
// points: it is refused like any strip whose bytes cannot code its rows,
// also when it starts where another strip's data starts (it is not read as
// a copy of that strip's rows, as a strip with a count there is).
TEST(ReadTiffPlan, AStripOfNoBytesIsRefusedWhereverItPoints) {
  // 16 bytes of 0x21 in two runs of 8, padded with no-op bytes (128) so
  // that the file-wide bound holds both strips: a strip of count 0 that
  // took its rows from this decode would read as 0x21.
  const Bytes run = Bytes("\xf9\x21\xf9\x21", 4);
  const Bytes other = Bytes("\xf9\x42\xf9\x42", 4);
  const struct {
    const char *name;
    std::vector<Handmade::Range> ranges;  // over run + other
    std::string answer;
  } cases[] = {
      {"at_the_start_of_the_strip_before", {{0, 4}, {0, 0}}, kBeyond},
      {"at_the_start_of_the_strip_after", {{4, 4}, {0, 0}, {0, 4}}, kBeyond},
      {"inside_the_strip_before", {{0, 4}, {2, 0}}, kBeyond},
      {"on_bytes_of_its_own", {{0, 4}, {4, 0}}, kBeyond},
      {"first", {{0, 0}, {0, 4}}, kBeyond},
      // Twins with a count: copies of the strip whose start they share.
      {"counted_at_the_start_of_the_strip_before", {{0, 4}, {0, 4}}, Size(16, 2)},
      {"counted_at_the_start_of_the_strip_after", {{4, 4}, {0, 4}, {0, 4}}, Size(16, 3)},
  };
  for (const auto &c : cases) {
    Handmade m = Grey(16, static_cast<uint32_t>(c.ranges.size()), COMPRESSION_PACKBITS,
                      {run + other});
    m.rps = 1;
    m.ranges = c.ranges;
    const std::string p = TempPath(std::string("no_bytes_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const std::vector<Handmade::Range> ranges = c.ranges;
    EXPECT_EQ(ReadAnswer(p, Pixels([ranges](long i, long) {
                return ranges[i].at == 0 ? 0x21 : 0x42;
              })),
              c.answer)
        << c.name;
  }
}

// Strips that start together are decoded once, from the longest of their
// counts, and each one's rows must fit that decode's bytes, not its own
// count: a count of one byte beside the whole stream reads, first, last or
// between, while a start whose every count is one byte is refused.
TEST(ReadTiffPlan, StripsThatStartTogetherHaveTheRoomOfTheirLongestCount) {
  const uint32_t W = 2000;
  Bytes row;
  for (uint32_t j = 0; j < W; ++j) row += static_cast<char>(j % 10 * 25);
  Variant v = Coded("deflate_2000", COMPRESSION_ADOBE_DEFLATE);
  v.zipQuality = 9;
  const Bytes z = Blocks(v, W, 1, row).at(0);
  const uint32_t n = static_cast<uint32_t>(z.size());
  ASSERT_GE(n, 3u);  // two rows of 2000 bytes need 2 bytes each
  const struct {
    const char *name;
    std::vector<uint32_t> counts;
    std::string answer;
  } cases[] = {
      {"whole_then_one_byte", {n, 1}, Size(W, 2)},
      {"one_byte_then_whole", {1, n}, Size(W, 2)},
      {"whole_between_one_byte_counts", {1, n, 1}, Size(W, 3)},
      {"every_count_one_byte", {1, 1}, kBeyond},
  };
  for (const auto &c : cases) {
    Handmade m = Grey(W, static_cast<uint32_t>(c.counts.size()), COMPRESSION_ADOBE_DEFLATE, {z});
    m.rps = 1;
    for (uint32_t count : c.counts) m.ranges.push_back({0, count});
    const std::string p = TempPath(std::string("longest_room_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Pixels([row](long, long j) {
                return static_cast<unsigned char>(row[j]);
              })),
              c.answer)
        << c.name;
  }
}

// ------------------------------------------------ one tile's decode

// A tile's decode is as tall as the image when the tile reaches below it:
// its bound counts the image's rows, not the tile's padding rows. With the
// bound lowered, a 64 x 5 image in 16 x 8 tiles (80 bytes a tile in the
// image, 128 with the padding) reads at 80 bytes and is refused at 79; a
// 64 x 13 image's first tiles are the tiles' height (128 bytes: refused at
// 127). At full size that is a 65536 x 64 image in 65536 x 144 tiles.
TEST(ReadTiffPlan, ATilesDecodeIsCutToTheImagesHeight) {
  const uint32_t W = 64;
  const struct {
    uint32_t h;
    uint64_t bound;
    bool reads;
  } cases[] = {{5, 80, true}, {5, 79, false}, {13, 128, true}, {13, 127, false}};
  for (const auto &c : cases) {
    const Bytes px = NoisePixels(size_t(W) * c.h);
    // Each tile's stream as libtiff writes a 16 x 8 strip (its tiles are
    // square), padding rows zero.
    const Variant v = Coded("plan_tile_16x8", COMPRESSION_ADOBE_DEFLATE);
    Handmade m = Grey(W, c.h, COMPRESSION_ADOBE_DEFLATE, {});
    m.tileW = 16;
    m.tileL = 8;
    for (uint32_t y = 0; y < c.h; y += 8)
      for (uint32_t x = 0; x < W; x += 16) {
        Bytes tile(16 * 8, '\0');
        for (uint32_t k = 0; k < 8 && y + k < c.h; ++k)
          tile.replace(16 * k, 16, px, size_t(y + k) * W + x, 16);
        m.blocks.push_back(Blocks(v, 16, 8, tile).at(0));
      }
    const std::string p = TempPath("tile_cut_" + std::to_string(c.h) + "_" +
                                   std::to_string(c.bound) + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const uint64_t before = ImgTiffTileMax_ForTest(c.bound);
    EXPECT_EQ(ReadAnswer(p, Exactly(px, W)), c.reads ? Size(W, c.h) : std::string(kLargeTile))
        << c.h << " rows, bound " << c.bound;
    EXPECT_EQ(ImgTiffTileMax_ForTest(0), c.bound);
    EXPECT_EQ(before, uint64_t(512) << 20);
  }
}

// ------------------------------------------------------- held decodes

// A decode that strips or tiles share is held only while blocks still to
// come take their rows from it, and let go after the last: strips in
// adjacent pairs, however many, hold one decode at a time, as do tiles in
// pairs across a band and strips that all share one start; pairs that
// interleave (strip k with strip k + 8) hold the 8 decodes they must. Each
// shared decode is made once, and the pixels are exact.
TEST(ReadTiffPlan, ASharedDecodeIsLetGoAfterItsLastUse) {
  // The data of source p: a PackBits run of 128 bytes of 10 + p, padded
  // with no-op bytes (128) to two bytes a block that shares it, so that the
  // file-wide bound holds them.
  auto data = [](uint32_t p, uint32_t uses) {
    return Bytes("\x81", 1) + static_cast<char>(10 + p) + Bytes(2 * uses, '\x80');
  };
  const struct {
    const char *name;
    bool tiled;
    uint32_t blocks;
    uint32_t (*dataOf)(uint32_t block);
    uint64_t decodes, held;
  } cases[] = {
      {"strips_in_adjacent_pairs", false, 16, [](uint32_t k) { return k / 2; }, 8, 1},
      {"strips_in_interleaved_pairs", false, 16, [](uint32_t k) { return k % 8; }, 8, 8},
      {"strips_all_on_one_start", false, 16, [](uint32_t) { return 0u; }, 1, 1},
      {"strips_of_their_own", false, 16, [](uint32_t k) { return k; }, 16, 0},
      // 4 tiles of 128 x 1 across, 4 bands.
      {"tiles_in_pairs_across_a_band", true, 16, [](uint32_t k) { return k / 2; }, 8, 1},
      {"tiles_in_pairs_down_a_column", true, 16, [](uint32_t k) { return k % 4 + k / 8 * 4; },
       8, 4},
  };
  for (const auto &c : cases) {
    std::vector<uint32_t> uses;
    for (uint32_t k = 0; k < c.blocks; ++k) {
      if (c.dataOf(k) >= uses.size()) uses.resize(c.dataOf(k) + 1, 0);
      ++uses[c.dataOf(k)];
    }
    Bytes all;
    std::vector<Handmade::Range> at;
    for (uint32_t p = 0; p < uses.size(); ++p) {
      const Bytes d = data(p, uses[p]);
      at.push_back({static_cast<uint32_t>(all.size()), static_cast<uint32_t>(d.size())});
      all += d;
    }
    Handmade m;
    m.compression = COMPRESSION_PACKBITS;
    m.blocks = {all};
    if (c.tiled) {
      m.w = 4 * 128;
      m.h = c.blocks / 4;
      m.tileW = 128;
      m.tileL = 1;
    } else {
      m.w = 128;
      m.h = c.blocks;
      m.rps = 1;
    }
    for (uint32_t k = 0; k < c.blocks; ++k) m.ranges.push_back(at[c.dataOf(k)]);
    const std::string p = TempPath(std::string("held_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const auto dataOf = c.dataOf;
    const bool tiled = c.tiled;
    const uint64_t before = ImgTiffDecodes_ForTest();
    EXPECT_EQ(ReadAnswer(p, Pixels([dataOf, tiled](long i, long j) {
                return static_cast<int>(10 + dataOf(tiled ? 4 * i + j / 128 : i));
              })),
              Size(m.w, m.h))
        << c.name;
    EXPECT_EQ(ImgTiffDecodes_ForTest() - before, c.decodes) << c.name;
    EXPECT_EQ(ImgTiffHeldPeak_ForTest(), c.held) << c.name;
  }
}

// The plan counts a shared decode as held only until its last block: an
// 8 x 4 PackBits file of one row a strip, strips 0 and 1 on one block and
// strips 2 and 3 on another, holds one decode of 8 bytes at a time, and
// reads under a bound of 8 held bytes.
TEST(ReadTiffPlan, AHeldDecodeCountsUntilItsLastUse) {
  const Bytes a = Bytes("\xf9\x21", 2), b = Bytes("\xf9\x42", 2);  // 8 x 0x21, 8 x 0x42
  Handmade m = Grey(8, 4, COMPRESSION_PACKBITS, {a + Bytes(2, '\x80'), b + Bytes(2, '\x80')});
  m.rps = 1;
  m.ranges = {{0, 4}, {0, 4}, {4, 4}, {4, 4}};
  const std::string p = TempPath("held_pairs_8x4.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  const uint64_t old = ImgTiffHeldMax_ForTest(8);
  EXPECT_EQ(ReadAnswer(p, Pixels([](long i, long) { return i < 2 ? 0x21 : 0x42; })), Size(8, 4));
  EXPECT_EQ(ImgTiffHeldPeak_ForTest(), 1u);
  ImgTiffHeldMax_ForTest(old);
}

// ------------------------------------------------- the JPEG frame search

// The frame header of every JPEG strip is searched in the order the strips'
// data lie in the file, whatever their order in the image: a file whose
// 1024 strips lie in reverse reads no more bytes in that search than its
// twin in order, about the file's size (each byte once, a window of 64 KB
// at a time), and both read exactly.
TEST(ReadTiffPlan, TheJpegFrameSearchReadsTheFileOnceWhateverTheStripOrder) {
  const Bytes j = Blocks(Coded("plan_jpeg16x16", COMPRESSION_JPEG), 16, 16, NoisePixels(256)).at(0);
  const auto ref = JpegReference(j);
  ASSERT_EQ(ref.size(), 16u);
  const uint32_t n = 1024, len = static_cast<uint32_t>(j.size());
  Bytes blob;
  for (uint32_t k = 0; k < n; ++k) blob += j;
  uint64_t walked[2] = {0, 0};
  size_t fileSize = 0;
  for (bool reverse : {false, true}) {
    Handmade m = Grey(16, 16 * n, COMPRESSION_JPEG, {blob});
    m.rps = 16;
    for (uint32_t k = 0; k < n; ++k) m.ranges.push_back({(reverse ? n - 1 - k : k) * len, len});
    const Bytes file = Build(m);
    fileSize = file.size();
    const std::string p = TempPath(reverse ? "frames_reverse.tif" : "frames_forward.tif");
    ASSERT_TRUE(WriteBytes(p, file));
    const uint64_t before = ImgTiffFrameBytes_ForTest();
    EXPECT_EQ(ReadAnswer(p, Pixels([&ref](long i, long k) { return ref.at(i % 16).at(k); })),
              Size(16, 16 * n))
        << (reverse ? "reverse" : "forward");
    walked[reverse] = ImgTiffFrameBytes_ForTest() - before;
  }
  EXPECT_GT(fileSize, size_t(4) << 16);  // several windows
  EXPECT_GT(walked[0], 0u);
  EXPECT_LE(walked[0], fileSize + 1024);
  EXPECT_LE(walked[1], walked[0]);
}

// ----------------------------------------------------------- test hooks

// The bounds of held shared decodes and of a strip decoded whole are 256
// MB by default (the refusal text of held decodes says so), each hook
// restoring it by 0 and returning the bound before.
TEST(ReadTiffPlan, HeldAndWholeStripBoundsDefaultTo256MB) {
  const uint64_t k256MB = uint64_t(256) << 20;
  for (uint64_t (*hook)(uint64_t) : {ImgTiffHeldMax_ForTest, ImgTiffWholeStripMax_ForTest}) {
    const uint64_t before = hook(0);
    EXPECT_EQ(hook(1234), k256MB);
    EXPECT_EQ(hook(before), 1234u);
  }
}

// The bound of kept rows is set by its hook and restored by 0, each call
// returning the bound before it: a float image of 48 bytes decodes each of
// its 3 strips twice under a bound of 47, once again after the restore.
TEST(ReadTiffPlan, KeptRowsBoundIsRestoredByZero) {
  Handmade r = FloatsOneToTwelve();
  const std::string q = TempPath("kept_rows_restored.tif");
  ASSERT_TRUE(WriteBytes(q, Build(r)));
  const PixelCheck oneToTwelve =
      Pixels([](long i, long k) { return static_cast<int>(4 * i + k + 1); });
  const uint64_t k256MB = uint64_t(256) << 20;
  EXPECT_EQ(ImgTiffKeptRows_ForTest(47), k256MB);
  uint64_t before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(q, oneToTwelve), Size(4, 3, 2));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 6u);
  EXPECT_EQ(ImgTiffKeptRows_ForTest(0), 47u);
  before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(q, oneToTwelve), Size(4, 3, 2));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 3u);
  EXPECT_EQ(ImgTiffKeptRows_ForTest(0), k256MB);
}

}  // namespace
