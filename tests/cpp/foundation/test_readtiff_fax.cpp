// The fax codings of TIFF in tiles and in rows of every kind of code: tiles
// whose rows libtiff's 1-D decoder refuses read the source pixels through
// our own decoder, damaged tiles are refused (never read with the rows of
// another tile), and our decoder reads every code of the 1-D codings in
// each of their forms as Pillow's libtiff coded it (the page as a PBM, and
// netpbm's g3topbm agreeing at fixture time).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

// ------------------------------------------------------------- fax tiles

// Where the row that libtiff's 1-D decoder refuses lies: a one-pixel
// checkerboard starting with a 1 sample (a white run of none, then a run
// a pixel), over the tiles of a 2 x 2 layout.
enum class Stripe { FirstTile, LaterTileOfTheBand, LaterBand };

struct FaxTiles {
  const char *name;
  uint16_t compression;
  uint32_t tile;
  Stripe stripe;
};

void PrintTo(const FaxTiles &c, std::ostream *os) { *os << c.name; }

const FaxTiles kFaxTiles[] = {
    {"g3_1d_32_first_tile", COMPRESSION_CCITTFAX3, 32, Stripe::FirstTile},
    {"g3_1d_32_second_tile", COMPRESSION_CCITTFAX3, 32, Stripe::LaterTileOfTheBand},
    {"g3_1d_32_second_band", COMPRESSION_CCITTFAX3, 32, Stripe::LaterBand},
    {"g3_1d_64_first_tile", COMPRESSION_CCITTFAX3, 64, Stripe::FirstTile},
    {"g3_1d_64_second_band", COMPRESSION_CCITTFAX3, 64, Stripe::LaterBand},
    {"g3_1d_256_first_tile", COMPRESSION_CCITTFAX3, 256, Stripe::FirstTile},
    {"g3_1d_256_second_tile", COMPRESSION_CCITTFAX3, 256, Stripe::LaterTileOfTheBand},
    {"mh_32_first_tile", COMPRESSION_CCITTRLE, 32, Stripe::FirstTile},
    {"mh_32_second_tile", COMPRESSION_CCITTRLE, 32, Stripe::LaterTileOfTheBand},
    {"mh_32_second_band", COMPRESSION_CCITTRLE, 32, Stripe::LaterBand},
    {"mh_64_second_tile", COMPRESSION_CCITTRLE, 64, Stripe::LaterTileOfTheBand},
    {"mh_64_second_band", COMPRESSION_CCITTRLE, 64, Stripe::LaterBand},
    {"mh_256_first_tile", COMPRESSION_CCITTRLE, 256, Stripe::FirstTile},
    {"mh_256_second_band", COMPRESSION_CCITTRLE, 256, Stripe::LaterBand},
};

// A bilevel page of W x H (rows packed, a 1 bit a "black" run of the
// coders) of random runs, seeded: rows far from changing colour at every
// pixel.
Bytes RandomRuns(uint32_t W, uint32_t H, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t rowBytes = (W + 7) / 8;
  Bytes px(rowBytes * H, '\0');
  for (uint32_t i = 0; i < H; ++i) {
    bool black = rng() % 2;
    for (uint32_t j = 0; j < W;) {
      const uint32_t run = 1 + rng() % 24;
      for (uint32_t k = j; black && k < j + run && k < W; ++k) {
        char &byte = px[i * rowBytes + k / 8];
        byte = static_cast<char>(byte | (0x80 >> (k % 8)));
      }
      j += run;
      black = !black;
    }
  }
  return px;
}

// What libtiff's own decode of one strip or tile says: true when it fails
// for its array of runs ("Buffer overflow").
bool LibtiffOverflows(const std::string &path, uint32_t strile) {
  bool overflow = false;
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(
      opts,
      [](TIFF *, void *user, const char *, const char *fmt, va_list) {
        if (std::string(fmt).find("Buffer overflow") != std::string::npos)
          *static_cast<bool *>(user) = true;
        return 1;
      },
      &overflow);
  TIFFOpenOptionsSetWarningHandlerExtR(
      opts, [](TIFF *, void *, const char *, const char *, va_list) { return 1; }, nullptr);
  TIFF *t = TIFFOpenExt(path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return false;
  const bool tiled = TIFFIsTiled(t);
  Bytes buf(static_cast<size_t>(tiled ? TIFFTileSize(t) : TIFFStripSize(t)), '\0');
  if (tiled) TIFFReadEncodedTile(t, strile, &buf[0], tmsize_t(buf.size()));
  else TIFFReadEncodedStrip(t, strile, &buf[0], tmsize_t(buf.size()));
  TIFFClose(t);
  return overflow;
}

// The pixels of packed bilevel rows of a min-is-white page.
PixelCheck Bilevel(const Bytes &px, uint32_t rowBytes) {
  return Pixels([px, rowBytes](long i, long j) {
    return (static_cast<unsigned char>(px[i * rowBytes + j / 8]) >> (7 - j % 8)) & 1 ? 0 : 255;
  });
}

// Tiles of 32, 64 and 256 of the 1-D codings, as libtiff writes them, over a
// page of 2 x 2 tiles whose one row is a checkerboard in one tile, in both
// tiles of the first band or in the second band: libtiff's decoder refuses
// each tile that holds it (its array of runs is one run short), our own
// decodes the tile, and the page reads exactly. Such a tile was read as
// success before (libtiff's tile reader takes the decoder's -1 for a
// count), with the rows of the tile decoded before it.
class ReadTiffFaxTiles : public ::testing::TestWithParam<FaxTiles> {};

TEST_P(ReadTiffFaxTiles, GiveTheSourcePixels) {
  const FaxTiles &c = GetParam();
  const uint32_t W = 2 * c.tile, H = 2 * c.tile, rowBytes = W / 8;
  Bytes px = RandomRuns(W, H, c.tile + static_cast<unsigned>(c.stripe));
  const uint32_t row = c.stripe == Stripe::LaterBand ? c.tile + 5 : 3;
  const uint32_t from = c.stripe == Stripe::LaterTileOfTheBand ? c.tile : 0;
  const uint32_t to = c.stripe == Stripe::FirstTile ? c.tile : W;
  for (uint32_t j = from; j < to; j += 8) px[row * rowBytes + j / 8] = '\xaa';
  const Variant v{c.name, kMW, 1, 1, kU, c.compression, c.tile};
  const std::string p = TempPath(std::string("fax_tiles_") + c.name + ".tif");
  ASSERT_TRUE(WriteVariant(p, v, W, H, px));
  EXPECT_TRUE(LibtiffOverflows(p, row / c.tile * 2 + from / c.tile));
  EXPECT_EQ(ReadAnswer(p, Bilevel(px, rowBytes)), Size(W, H));
}

INSTANTIATE_TEST_SUITE_P(Codings, ReadTiffFaxTiles, ::testing::ValuesIn(kFaxTiles),
                         [](const ::testing::TestParamInfo<FaxTiles> &i) { return i.param.name; });

// One-pixel vertical stripes in Group 3 1-D tiles of 32 x 32, as tiffcp
// writes them (tests/data/tiff-fax): every row of every tile is one that
// libtiff refuses. The page as a PBM is the oracle.
TEST(ReadTiffFax, TiffcpStripedTilesReadAsTheirPbm) {
  const std::string file = DataFile("tiff-fax", "vstripes_64x64_g3_tiles32.tif");
  for (uint32_t tile = 0; tile < 4; ++tile) EXPECT_TRUE(LibtiffOverflows(file, tile)) << tile;
  EXPECT_EQ(ReadAnswer(file, PnmPixels(DataFile("tiff-fax", "vstripes_64x64.pbm"))),
            Size(64, 64));
}

// ------------------------------------------------------ damaged fax tiles

// A damaged tile of a 64 x 64 page in tiles of 32 is refused with its
// reason, whichever tile, never read with other pixels: its data cut in
// half (the data ends early; Group 4's decoder meets a bad code first in
// the bits it pads the end with), its second half zeros (an end-of-line
// code where a row should go on), or the coding of only its first 8 rows,
// then zeros (Group 4's end-of-block code stops its decoder without a
// failure, the rest of the tile unwritten: it held the rows of the tile
// decoded before). The undamaged page reads exactly. The 1-D codings'
// tiles that libtiff warns about go to our own decoder, whose reason
// counts: Group 3's zeros are fill before an end-of-line code that never
// comes (the data ends early), and modified Huffman's zeros are no code
// (libtiff read them as rows with nothing coded, padded white, and the
// page read as success).
TEST(ReadTiffFax, DamagedTilesAreRefused) {
  const uint32_t W = 64, H = 64, rowBytes = W / 8;
  const Bytes px = RandomRuns(W, H, 5);
  enum Damage { Cut, Zeros, EightRows };
  const struct {
    const char *name;
    uint16_t compression;
    uint32_t group3;
    uint32_t tile;
    Damage damage;
    std::string answer;
  } cases[] = {
      {"g4_first_tile_cut", COMPRESSION_CCITTFAX4, 0, 0, Cut, kDamaged},
      {"g4_last_tile_cut", COMPRESSION_CCITTFAX4, 0, 3, Cut, kDamaged},
      {"g4_second_tile_zeros", COMPRESSION_CCITTFAX4, 0, 1, Zeros, kDamaged},
      {"g4_second_tile_eight_rows", COMPRESSION_CCITTFAX4, 0, 1, EightRows, kDamaged},
      {"g4_last_tile_eight_rows", COMPRESSION_CCITTFAX4, 0, 3, EightRows, kDamaged},
      {"g3_2d_second_tile_cut", COMPRESSION_CCITTFAX3, 1, 1, Cut, kCutShort},
      {"g3_2d_second_tile_eight_rows", COMPRESSION_CCITTFAX3, 1, 1, EightRows, kDamaged},
      {"g3_1d_first_tile_cut", COMPRESSION_CCITTFAX3, 0, 0, Cut, kCutShort},
      {"g3_1d_second_tile_eight_rows", COMPRESSION_CCITTFAX3, 0, 1, EightRows, kCutShort},
      {"mh_second_tile_cut", COMPRESSION_CCITTRLE, 0, 1, Cut, kCutShort},
      {"mh_last_tile_cut", COMPRESSION_CCITTRLE, 0, 3, Cut, kCutShort},
      {"mh_second_tile_zeros", COMPRESSION_CCITTRLE, 0, 1, Zeros, kDamaged},
      {"mh_last_tile_eight_rows", COMPRESSION_CCITTRLE, 0, 3, EightRows, kDamaged},
  };
  for (const auto &c : cases) {
    Variant v{c.name, kMW, 1, 1, kU, c.compression, 32};
    v.group3 = c.group3;
    const std::string whole = TempPath(std::string("fax_whole_") + c.name + ".tif");
    ASSERT_TRUE(WriteVariant(whole, v, W, H, px));
    EXPECT_EQ(ReadAnswer(whole, Bilevel(px, rowBytes)), Size(W, H)) << c.name;
    std::vector<Bytes> tiles = RawBlocks(whole);
    ASSERT_EQ(tiles.size(), 4u);
    Bytes &d = tiles[c.tile];
    if (c.damage == Cut) {
      d = d.substr(0, d.size() / 2);
    } else if (c.damage == Zeros) {
      d = d.substr(0, d.size() / 2) + Bytes(d.size() - d.size() / 2, '\0');
    } else {
      // The tile's first 8 rows coded alone, as a strip of 32 x 8.
      Bytes rows;
      const uint32_t x0 = c.tile % 2 * 32, y0 = c.tile / 2 * 32;
      for (uint32_t i = 0; i < 8; ++i) rows += px.substr((y0 + i) * rowBytes + x0 / 8, 4);
      Variant strip = v;
      strip.tile = 0;
      strip.rps = 8;
      const Bytes eight = Blocks(strip, 32, 8, rows).at(0);
      // Zeros after them to the tile's length: fill, as far as the coding
      // of a row goes, and room for the tile's rows at the densest coding.
      d = eight + Bytes(d.size() > eight.size() ? d.size() - eight.size() : 0, '\0');
    }
    Handmade m = Grey(W, H, c.compression, tiles);
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    m.tileW = m.tileL = 32;
    if (c.compression == COMPRESSION_CCITTFAX3)
      m.extra = {Longs(TIFFTAG_GROUP3OPTIONS, {c.group3})};
    const std::string bad = TempPath(std::string("fax_damaged_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(bad, Build(m)));
    EXPECT_EQ(LimitedAnswer(bad, Bilevel(px, rowBytes)), c.answer) << c.name;
  }
}

// ------------------------------------------- our own 1-D fax decoder

// The rich page of tests/data/tiff-fax (2048 x 8: a checkerboard row that
// libtiff refuses, then rows of every kind of makeup code, runs of exactly
// 64, makeup codes of 1664 and 1728 in either colour, runs of two, a row
// all black) in each form of the 1-D codings: modified Huffman, on 16-bit
// words, Group 3 1-D, both with the bits of each byte reversed, and Group
// 3 whose options allow the uncompressed mode it does not use. libtiff
// refuses each strip, so our own decoder reads all of it; the page is its
// PBM.
TEST(ReadTiffFax, OurDecoderReadsEveryCodeOfTheRichPage) {
  const PixelCheck page = PnmPixels(DataFile("tiff-fax", "rich_2048x8.pbm"));
  for (const char *coding :
       {"mh", "mh_words", "g3", "mh_lsb", "g3_lsb", "g3_uncompressed_allowed"}) {
    const std::string file = DataFile("tiff-fax", std::string("rich_2048x8_") + coding + ".tif");
    EXPECT_TRUE(LibtiffOverflows(file, 0)) << coding;
    EXPECT_EQ(ReadAnswer(file, page), Size(2048, 8)) << coding;
  }
}

}  // namespace
