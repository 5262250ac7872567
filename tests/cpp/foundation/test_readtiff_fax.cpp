// The fax codings of TIFF in tiles and in rows of every kind of code: tiles
// whose rows libtiff's 1-D decoder refuses read the source pixels through
// our own decoder, damaged tiles are refused (never read with the rows of
// another tile), and our decoder reads every code of the 1-D codings in
// each of their forms as Pillow's libtiff coded it (the page as a PBM, and
// netpbm's g3topbm agreeing at fixture time). Modified Huffman on 16-bit
// words, which libtiff misreads, is read by our decoder alone, in strips
// and tiles of either fill order; 1-D blocks that libtiff reports anything
// about go to our decoder, which refuses what does not add up. A fax-coded
// page of anything but one 1-bit sample a pixel is refused, its layout
// named, before any decode.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "support/common_text.h"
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

// What libtiff's own decode of one strip or tile says: its first error or
// warning, "" when it says nothing.
std::string LibtiffSays(const std::string &path, uint32_t strile) {
  std::string said;
  auto note = [](TIFF *, void *user, const char *, const char *fmt, va_list ap) {
    auto *to = static_cast<std::string *>(user);
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (to->empty()) *to = text;
    return 1;
  };
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, note, &said);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, note, &said);
  TIFF *t = TIFFOpenExt(path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  if (!t) return "cannot open " + path;
  said.clear();
  const bool tiled = TIFFIsTiled(t);
  Bytes buf(static_cast<size_t>(tiled ? TIFFTileSize(t) : TIFFStripSize(t)), '\0');
  if (tiled) TIFFReadEncodedTile(t, strile, &buf[0], tmsize_t(buf.size()));
  else TIFFReadEncodedStrip(t, strile, &buf[0], tmsize_t(buf.size()));
  TIFFClose(t);
  return said;
}

// True when libtiff's own decode of one strip or tile fails for its array
// of runs ("Buffer overflow").
bool LibtiffOverflows(const std::string &path, uint32_t strile) {
  return LibtiffSays(path, strile).find("Buffer overflow") != std::string::npos;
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

// A Group 4 strip of 5 x 64 coding only its first 8 rows, then zeros, is
// refused: libtiff pads the row it stops in and leaves the rows after it
// unwritten, which the check of the last row finds though it has only 5
// bits of its byte in the image (the 3 others are never looked at).
TEST(ReadTiffFax, AGroup4StripOfEightRowsCodedIsRefusedWhateverItsWidth) {
  const uint32_t W = 5, H = 64;
  const Bytes px = RandomRuns(W, H, 17);
  const Variant v{"g4_5x8", kMW, 1, 1, kU, COMPRESSION_CCITTFAX4, 0, 8};
  const Bytes eight = Blocks(v, W, 8, px.substr(0, 8)).at(0);
  Handmade m = Grey(W, H, COMPRESSION_CCITTFAX4, {eight + Bytes(64, '\0')});
  m.bps = 1;
  m.photometric = PHOTOMETRIC_MINISWHITE;
  const std::string p = TempPath("g4_5x64_eight_rows.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  EXPECT_EQ(ReadAnswer(p, Bilevel(px, 1)), kDamaged);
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

// ----------------------------------- modified Huffman on 16-bit words

// Pages that libtiff's encoder wrote through Pillow in modified Huffman on
// 16-bit words (tests/data/tiff-fax, words_*: pixel noise, and bands
// slanting a pixel a row of 1 to 1700 pixels, 23 rows of 1 to 2048 pixels)
// in strips of 7 rows with either fill order, and in tiles of 16 rows put
// together from Pillow's strips (the second band's decode stops at the
// image's last row), read as the picture's PBM (Pillow's, not a decode of
// the TIFF). libtiff 4.5 misreads this coding: each row after the first
// starts 8 bits late. So does Pillow's own page of 100 x 40 noise in one
// strip, which libtiff warns about (the read was refused; earlier, 39 of
// its 40 rows were read wrong as success).
TEST(ReadTiffFaxWords, PillowPagesReadAsTheirPbm) {
  const struct {
    uint32_t w, tile;
    bool lsbTiles;  // tiles of fill order 2 too
  } widths[] = {{1, 16, true},     {15, 16, false},   {16, 16, false},
                {17, 16, true},    {63, 32, false},   {64, 64, false},
                {65, 64, true},    {1728, 256, true}, {2048, 512, false}};
  for (const auto &c : widths)
    for (const char *picture : {"random", "stripes"}) {
      const std::string stem =
          std::string("words_") + picture + "_" + std::to_string(c.w) + "x23";
      const std::string tiles = stem + "_tiles" + std::to_string(c.tile);
      std::vector<std::string> files = {stem + "_strips7.tif", stem + "_strips7_lsb.tif",
                                        tiles + ".tif"};
      if (c.lsbTiles) files.push_back(tiles + "_lsb.tif");
      const PixelCheck page = PnmPixels(DataFile("tiff-fax", stem + ".pbm"));
      for (const std::string &f : files)
        EXPECT_EQ(ReadAnswer(DataFile("tiff-fax", f), page), Size(c.w, 23)) << f;
    }
  const std::string pillow = DataFile("tiff-fax", "words_random_100x40.tif");
  EXPECT_NE(LibtiffSays(pillow, 0), "");
  EXPECT_EQ(ReadAnswer(pillow, PnmPixels(DataFile("tiff-fax", "words_random_100x40.pbm"))),
            Size(100, 40));
}

// libtiff's decode of strip 0 of a bilevel min-is-black file as the 8-bit
// rows the reader would give (1 samples white).
std::vector<std::vector<unsigned char>> LibtiffRows(const std::string &path) {
  std::vector<std::vector<unsigned char>> rows;
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t) return rows;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  const size_t rowBytes = (w + 7) / 8;
  Bytes buf(rowBytes * h, '\0');
  if (TIFFReadEncodedStrip(t, 0, &buf[0], tmsize_t(buf.size())) >= 0)
    for (uint32_t i = 0; i < h; ++i) {
      rows.emplace_back(w);
      for (uint32_t j = 0; j < w; ++j)
        rows[i][j] = (static_cast<unsigned char>(buf[i * rowBytes + j / 8]) >> (7 - j % 8)) & 1
                         ? 255
                         : 0;
    }
  TIFFClose(t);
  return rows;
}

// A page of 35 x 2 that libtiff 4.5 misreads without a word (its second
// row starts 8 bits late and still adds up): this coding never goes to
// libtiff, even when libtiff would report nothing. It reads as its PBM.
TEST(ReadTiffFaxWords, LibtiffsSilentMisreadIsNotTaken) {
  const std::string file = DataFile("tiff-fax", "words_silent_35x2.tif");
  const PixelCheck page = PnmPixels(DataFile("tiff-fax", "words_silent_35x2.pbm"));
  EXPECT_EQ(LibtiffSays(file, 0), "");
  std::vector<std::vector<unsigned char>> rows = LibtiffRows(file);
  ASSERT_EQ(rows.size(), 2u);
  unsigned char *m[2] = {rows[0].data(), rows[1].data()};
  EXPECT_NE(page(m, nullptr, 35, 2), "");  // libtiff's rows are not the page
  EXPECT_EQ(ReadAnswer(file, page), Size(35, 2));
}

Bytes FromHex(const std::string &hex) {
  Bytes b;
  for (size_t k = 0; k + 1 < hex.size(); k += 2)
    b += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
  return b;
}

Bytes ReversedBits(Bytes b) {
  for (char &c : b) {
    unsigned v = static_cast<unsigned char>(c), r = 0;
    for (int k = 0; k < 8; ++k) r |= ((v >> k) & 1u) << (7 - k);
    c = static_cast<char>(r);
  }
  return b;
}

// Pages coded by hand, each in either fill order, read as their codes say
// (the columns of each row's 1 samples, the coders' black runs, by the
// codes of ITU-T T.4): a 2 x 2 checkerboard in one 6-byte strip (read
// before with its second row wrong, as success), 24 x 2 in one strip
// (read before with row 1's runs at 3, 12 and 16, as success), and a column
// of 14 white rows in one 64 x 16 tile, each row a makeup code of 64 and a
// terminating 0 in a word (refused before as data that ends early).
TEST(ReadTiffFaxWords, HandCodedPagesRead) {
  std::string whiteRows;
  for (int k = 0; k < 16; ++k) whiteRows += "d9a8";
  const struct {
    const char *name;
    uint32_t w, h, tileW, tileL;  // tiles when tileW > 0
    std::string hex;
    uint16_t photometric;
    std::vector<std::vector<uint32_t>> ones;  // of each row
  } cases[] = {
      {"checker_2x2", 2, 2, 0, 0, "1d0035438000", kMB, {{1}, {0}}},
      {"checker_2x2_min_is_white", 2, 2, 0, 0, "1d0035438000", kMW, {{1}, {0}}},
      {"rows_24x2", 24, 2, 0, 0, "3551c2c6e9c01d3a853509c0", kMB,
       {{0, 4, 5, 9, 15, 16, 17, 18, 21}, {1, 4, 8, 17, 21}}},
      {"column_1x14_in_a_64x16_tile", 1, 14, 64, 16, whiteRows, kMB,
       std::vector<std::vector<uint32_t>>(14)},
  };
  for (const auto &c : cases)
    for (bool lsb : {false, true}) {
      const Bytes data = lsb ? ReversedBits(FromHex(c.hex)) : FromHex(c.hex);
      Handmade m = Grey(c.w, c.h, COMPRESSION_CCITTRLEW, {data});
      m.bps = 1;
      m.photometric = c.photometric;
      m.tileW = c.tileW;
      m.tileL = c.tileL;
      m.extra = {Shorts(TIFFTAG_FILLORDER, {static_cast<uint16_t>(lsb ? 2 : 1)})};
      const std::string name = std::string(c.name) + (lsb ? "_lsb" : "");
      const std::string p = TempPath("words_" + name + ".tif");
      ASSERT_TRUE(WriteBytes(p, Build(m)));
      const auto ones = c.ones;
      const int one = c.photometric == kMB ? 255 : 0;
      EXPECT_EQ(ReadAnswer(p, Pixels([&ones, one](long i, long j) {
                  const auto &r = ones[i];
                  return std::find(r.begin(), r.end(), uint32_t(j)) != r.end() ? one : 255 - one;
                })),
                Size(c.w, c.h))
          << name;
    }
}

// ------------------------------------- 1-D blocks libtiff warns about

// A strip of modified Huffman or Group 3 1-D that libtiff reports anything
// about goes to our own strict decoder, and is refused with its reason
// when that refuses it too: rows of a 64-wide page coded 65 or 63 pixels
// wide (libtiff warned of the rows' length and cut or padded them, and the
// page read as success), or its data cut in half. The same rows coded 64
// wide read, libtiff saying nothing.
TEST(ReadTiffFax1D, BlocksLibtiffWarnsAboutGoToOurDecoder) {
  const uint32_t W = 64, H = 8;
  enum Damage { None, Cut };
  const struct {
    const char *name;
    uint16_t compression;
    uint32_t codedW;
    Damage damage;
    std::string answer;
  } cases[] = {
      {"mh", COMPRESSION_CCITTRLE, 64, None, Size(W, H)},
      {"mh_rows_65_wide", COMPRESSION_CCITTRLE, 65, None, kDamaged},
      {"mh_rows_63_wide", COMPRESSION_CCITTRLE, 63, None, kDamaged},
      {"mh_cut", COMPRESSION_CCITTRLE, 64, Cut, kCutShort},
      {"g3", COMPRESSION_CCITTFAX3, 64, None, Size(W, H)},
      {"g3_rows_65_wide", COMPRESSION_CCITTFAX3, 65, None, kDamaged},
      {"g3_rows_63_wide", COMPRESSION_CCITTFAX3, 63, None, kDamaged},
      {"g3_cut", COMPRESSION_CCITTFAX3, 64, Cut, kCutShort},
  };
  for (const auto &c : cases) {
    const Bytes px = RandomRuns(c.codedW, H, 11);
    Variant v{c.name, kMW, 1, 1, kU, c.compression, 0, H};
    std::vector<Bytes> strips = Blocks(v, c.codedW, H, px);
    ASSERT_EQ(strips.size(), 1u) << c.name;
    if (c.damage == Cut) strips[0] = strips[0].substr(0, strips[0].size() / 2);
    Handmade m = Grey(W, H, c.compression, strips);
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    const std::string p = TempPath(std::string("fax_1d_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const bool valid = c.codedW == W && c.damage == None;
    EXPECT_EQ(LibtiffSays(p, 0).empty(), valid) << c.name;
    EXPECT_EQ(ReadAnswer(p, Bilevel(px, W / 8)), c.answer) << c.name;
  }
}

// The bytes of a bit string ('0' and '1', first bit highest), zeros after.
Bytes FromBits(const std::string &bits) {
  Bytes b((bits.size() + 7) / 8, '\0');
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k] == '1') b[k / 8] = static_cast<char>(b[k / 8] | (0x80 >> (k % 8)));
  return b;
}

// A Group 3 1-D row starts after an end-of-line code, eleven zeros and a
// one. A row behind ten zeros and a one is damaged: libtiff finds no
// end-of-line code before it and fails the strip, and our decoder, reading
// it again, refuses it too. Eleven zeros or more read, and so does a stray
// one before the code, which libtiff passes over to the code as it should
// (our decoder, stricter, is not asked).
TEST(ReadTiffFax1D, AGroup3RowNeedsAWholeEndOfLineCodeBehindNothingButFill) {
  const std::string eol = "000000000001", white8 = "10011", black8 = "000101";
  const struct {
    const char *name;
    std::string row1;  // how row 1 (all 0 samples) is coded
    std::string answer;
  } cases[] = {
      {"eol", eol + white8, Size(8, 2)},
      {"fill_then_eol", std::string(21, '0') + eol + white8, Size(8, 2)},
      {"ten_zeros_and_a_one", "00000000001" + white8, kDamaged},
      {"a_one_before_the_eol", "0000001" + eol + white8, Size(8, 2)},
  };
  for (const auto &c : cases) {
    // Row 0: a white run of none, then 8 black (all 1 samples).
    const Bytes strip = FromBits(eol + "00110101" + black8 + c.row1);
    Handmade m = Grey(8, 2, COMPRESSION_CCITTFAX3, {strip});
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    const std::string p = TempPath(std::string("g3_eol_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Pixels([](long i, long) { return i == 0 ? 0 : 255; })), c.answer)
        << c.name;
  }
}

// A strip decoded a row at a time (the bound of a whole strip's decode
// lowered to a row) whose row libtiff refuses (a checkerboard row starting
// with a 1 sample, 64 wide) is decoded again by our own decoder from the
// strip's top, a row at a time too, and its rows from the refused one on
// handed out: the page reads exactly, one decode more, holding one row.
TEST(ReadTiffFax1D, AStripReadARowAtATimeFallsBackAtTheRowLibtiffRefuses) {
  const uint32_t W = 64, H = 10, rps = 5, rowBytes = W / 8;
  for (const uint16_t compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3}) {
    Bytes px = RandomRuns(W, H, 13);
    for (uint32_t j = 0; j < W; j += 8) px[7 * rowBytes + j / 8] = '\xaa';  // strip 1, row 2
    const Variant v{"fax_rows_fallback", kMW, 1, 1, kU, compression, 0, rps};
    const std::string p = TempPath("fax_rows_fallback_" + std::to_string(compression) + ".tif");
    ASSERT_TRUE(WriteVariant(p, v, W, H, px));
    EXPECT_TRUE(LibtiffOverflows(p, 1));
    const uint64_t whole = ImgTiffWholeStripMax_ForTest(rowBytes);
    const uint64_t decodes = ImgTiffDecodes_ForTest();
    EXPECT_EQ(ReadAnswer(p, Bilevel(px, rowBytes)), Size(W, H)) << compression;
    EXPECT_EQ(ImgTiffDecodes_ForTest() - decodes, 3u) << compression;
    EXPECT_EQ(ImgTiffBufferPeak_ForTest(), rowBytes) << compression;
    ImgTiffWholeStripMax_ForTest(whole);
  }
}

// The extended makeup code of 1792 (shared by both colours): a 2048 x 2
// modified Huffman page whose row 0 changes colour at every pixel (libtiff
// refuses it, so our decoder reads the strip) and whose row 1 is 1800 0
// samples (makeup 1792, then 8) and 248 1 samples reads exactly.
TEST(ReadTiffFax1D, TheMakeupCodeOf1792Reads) {
  const uint32_t W = 2048, H = 2, rowBytes = W / 8;
  Bytes px(rowBytes * H, '\0');
  for (uint32_t j = 0; j < W; j += 8) px[j / 8] = '\xaa';
  for (uint32_t j = 1800; j < W; ++j)
    px[rowBytes + j / 8] = static_cast<char>(px[rowBytes + j / 8] | (0x80 >> (j % 8)));
  const Variant v{"mh_1792", kMW, 1, 1, kU, COMPRESSION_CCITTRLE, 0, H};
  const std::string p = TempPath("mh_1792.tif");
  ASSERT_TRUE(WriteVariant(p, v, W, H, px));
  EXPECT_TRUE(LibtiffOverflows(p, 0));
  EXPECT_EQ(ReadAnswer(p, Bilevel(px, rowBytes)), Size(W, H));
}

// ----------------------------------------------- the fax codings' samples

// Sets pixel (i, j) of packed bilevel rows (a 1 sample: a "black" run).
void SetOne(Bytes *px, uint32_t rowBytes, uint32_t i, uint32_t j) {
  char &byte = (*px)[i * rowBytes + j / 8];
  byte = static_cast<char>(byte | (0x80 >> (j % 8)));
}

// A 16 x 4 page in modified Huffman on 16-bit words, min-is-white, one
// strip, every row coded white 3, black 5, white 8 (a word a row), whose
// header says BitsPerSample 8: the packed fax bits were read as 8-bit
// samples (every row e0 ff .. ff), as success. It is refused, its depth
// named, and the batch jobs' text for a file they could not read carries
// that reason. The same bytes under BitsPerSample 1 read as coded.
TEST(ReadTiffFaxSamples, APageOf8BitSamplesIsRefusedNamingItsDepth) {
  const Bytes file = FromHex(
      "49492a00100000008398839883988398090000010400010000001000000001010400010000000400"
      "000002010300010000000800000003010300010000000380000006010300010000000000000011010400"
      "010000000800000015010300010000000100000016010400010000000400000017010400010000000800"
      "000000000000");
  ASSERT_EQ(file.size(), 130u);
  const std::string p = TempPath("mh_words_8bit.tif");
  ASSERT_TRUE(WriteBytes(p, file));
  const std::string why =
      "TIFF: CCITT modified Huffman-compressed images of 8-bit unsigned integer samples are "
      "not read";
  const uint64_t decodes = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(p), "-3 | " + why);
  EXPECT_EQ(ImgTiffDecodes_ForTest(), decodes);
  EXPECT_EQ(CommonText(-8, -3, p.c_str()), p + " - File not found or reading error (" + why + ")");

  Bytes oneBit = file;
  const Bytes depth8 = le16(258) + le16(3) + le32(1) + le16(8);
  const size_t at = oneBit.find(depth8);
  ASSERT_NE(at, Bytes::npos);
  oneBit.replace(at + 8, 2, le16(1));
  const std::string q = TempPath("mh_words_1bit.tif");
  ASSERT_TRUE(WriteBytes(q, oneBit));
  EXPECT_EQ(ReadAnswer(q, Pixels([](long, long j) { return j >= 3 && j < 8 ? 0 : 255; })),
            Size(16, 4));
}

// Every fax coding (modified Huffman, also on 16-bit words, Group 3 with
// 1-D and with 2-D rows, Group 4), in strips and in tiles, whose data
// libtiff wrote for a 1-bit page of 32 x 20: read under any other depth or
// sample format, or with more than one sample a pixel, it is refused with
// what is not read named, before any block is decoded (the 1-D codings
// read such pages of 4 to 64-bit samples as success, their fax bits taken
// for samples; Group 4 and Group 3 2-D refused them as damaged data). Under
// one 1-bit sample a pixel the page reads as written, whatever the
// photometric interpretation, and so it does in planes (one sample is one
// plane).
TEST(ReadTiffFaxSamples, OnlyOne1BitSampleAPixelIsRead) {
  const uint32_t W = 32, H = 20, rowBytes = W / 8;
  Bytes px(rowBytes * H, '\0');
  for (uint32_t i = 0; i < H; ++i)
    for (uint32_t j = (i * 7) % 11; j < (i * 7) % 11 + 5 + i % 9; ++j) SetOne(&px, rowBytes, i, j);
  const struct {
    const char *name;
    uint16_t compression;
    uint32_t group3;
    const char *coding;  // as the refusals name it
  } codings[] = {
      {"mh", COMPRESSION_CCITTRLE, 0, "CCITT modified Huffman"},
      {"mh_words", COMPRESSION_CCITTRLEW, 0, "CCITT modified Huffman"},
      {"g3_1d", COMPRESSION_CCITTFAX3, 0, "CCITT Group 3 fax"},
      {"g3_2d", COMPRESSION_CCITTFAX3, 1, "CCITT Group 3 fax"},
      {"g4", COMPRESSION_CCITTFAX4, 0, "CCITT Group 4 fax"},
  };
  const struct {
    const char *name;
    uint16_t photometric, spp, bps, fmt, planar;
    const char *refused;  // what is not read, after "<coding>-compressed images of "
  } samples[] = {
      {"1_bit", kMW, 1, 1, kU, PLANARCONFIG_CONTIG, nullptr},
      {"1_bit_min_is_black", kMB, 1, 1, kU, PLANARCONFIG_CONTIG, nullptr},
      {"1_bit_in_planes", kMW, 1, 1, kU, PLANARCONFIG_SEPARATE, nullptr},
      {"4_bit", kMW, 1, 4, kU, PLANARCONFIG_CONTIG, "4-bit unsigned integer samples"},
      {"8_bit", kMW, 1, 8, kU, PLANARCONFIG_CONTIG, "8-bit unsigned integer samples"},
      {"16_bit", kMW, 1, 16, kU, PLANARCONFIG_CONTIG, "16-bit unsigned integer samples"},
      {"16_bit_signed", kMB, 1, 16, kI, PLANARCONFIG_CONTIG, "16-bit signed integer samples"},
      {"32_bit", kMB, 1, 32, kU, PLANARCONFIG_CONTIG, "32-bit unsigned integer samples"},
      {"32_bit_real", kMB, 1, 32, kF, PLANARCONFIG_CONTIG, "32-bit real samples"},
      {"64_bit_real", kMB, 1, 64, kF, PLANARCONFIG_CONTIG, "64-bit real samples"},
      {"palette_8_bit", PHOTOMETRIC_PALETTE, 1, 8, kU, PLANARCONFIG_CONTIG,
       "8-bit unsigned integer samples"},
      {"rgb_8_bit", PHOTOMETRIC_RGB, 3, 8, kU, PLANARCONFIG_CONTIG,
       "8-bit unsigned integer samples"},
      {"1_bit_signed", kMW, 1, 1, kI, PLANARCONFIG_CONTIG, "1-bit signed integer samples"},
      {"1_bit_untyped", kMW, 1, 1, SAMPLEFORMAT_VOID, PLANARCONFIG_CONTIG,
       "1-bit untyped samples"},
      {"1_bit_two_samples", kMW, 2, 1, kU, PLANARCONFIG_CONTIG, "2 samples a pixel"},
      {"1_bit_two_samples_in_planes", kMW, 2, 1, kU, PLANARCONFIG_SEPARATE,
       "2 samples a pixel"},
      {"rgb_1_bit", PHOTOMETRIC_RGB, 3, 1, kU, PLANARCONFIG_CONTIG, "3 samples a pixel"},
  };
  for (const auto &c : codings)
    for (const uint32_t tile : {0u, 16u}) {
      Variant v{c.name, kMW, 1, 1, kU, c.compression, tile, 8};
      v.group3 = c.group3;
      const std::vector<Bytes> blocks = Blocks(v, W, H, px);
      ASSERT_EQ(blocks.size(), tile ? 4u : 3u) << c.name;
      auto file = [&](uint16_t photometric, uint16_t spp, uint16_t bps, uint16_t fmt,
                      uint16_t planar) {
        Handmade m = Grey(W, H, c.compression, blocks);
        m.photometric = photometric;
        m.spp = spp;
        m.bps = bps;
        m.rps = tile ? 0 : 8;
        m.tileW = m.tileL = tile;
        m.extra = {Shorts(TIFFTAG_SAMPLEFORMAT, std::vector<uint16_t>(spp, fmt)),
                   Shorts(TIFFTAG_PLANARCONFIG, {planar})};
        if (c.compression == COMPRESSION_CCITTFAX3)
          m.extra.push_back(Longs(TIFFTAG_GROUP3OPTIONS, {c.group3}));
        if (photometric == PHOTOMETRIC_PALETTE)
          m.extra.push_back(Tag{TIFFTAG_COLORMAP, 3, 3 * 256u, Bytes(3 * 256 * 2, '\0')});
        return Build(m);
      };
      const std::string where = std::string(c.name) + (tile ? "_tiles" : "_strips");
      for (const auto &s : samples) {
        const std::string name = where + "_" + s.name;
        const std::string p = TempPath(name + ".tif");
        ASSERT_TRUE(WriteBytes(p, file(s.photometric, s.spp, s.bps, s.fmt, s.planar)));
        const uint64_t decodes = ImgTiffDecodes_ForTest();
        if (s.refused) {
          EXPECT_EQ(ReadAnswer(p), std::string("-3 | TIFF: ") + c.coding +
                                       "-compressed images of " + s.refused + " are not read")
              << name;
          EXPECT_EQ(ImgTiffDecodes_ForTest(), decodes) << name;
        } else {
          const int one = s.photometric == kMB ? 255 : 0;
          EXPECT_EQ(ReadAnswer(p, Pixels([&px, rowBytes, one](long i, long j) {
                      const bool set =
                          (static_cast<unsigned char>(px[i * rowBytes + j / 8]) >> (7 - j % 8)) & 1;
                      return set ? one : 255 - one;
                    })),
                    Size(W, H))
              << name;
        }
      }
    }
}

// ------------------------------------------------ inputs that tell apart

// A Group 3 1-D page of 32 x 4, a one-pixel checkerboard whose first row
// starts with a 1 sample (libtiff refuses that row, its array of runs one
// run short, so our decoder reads the strip), with k zero bytes of fill
// before every end-of-line code: the zeros that the bits held and the
// bytes skipped both count towards the code's eleven, and the fill is
// skipped 32 bytes at a time only where all 32 are zeros (30 and 31 bytes
// of fill end in the last quarter of such a stretch, seen from the bits
// first held). Each reads as the checkerboard.
TEST(ReadTiffFax1D, FillOfAnyLengthBeforeTheEndOfLineCodesIsSkipped) {
  const uint32_t W = 32, H = 4;
  const std::string eol = "000000000001", white0 = "00110101", white1 = "000111", black1 = "010";
  for (const unsigned fill : {0u, 1u, 6u, 7u, 24u, 30u, 31u, 32u, 33u, 70u}) {
    std::string bits;
    for (uint32_t i = 0; i < H; ++i) {
      bits += std::string(8 * fill, '0') + eol;
      if (i % 2 == 0) bits += white0;  // the row starts with a 1 sample
      for (uint32_t j = 0; j < W; ++j) bits += (j + i) % 2 ? white1 : black1;
    }
    Handmade m = Grey(W, H, COMPRESSION_CCITTFAX3, {FromBits(bits)});
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    const std::string p = TempPath("g3_fill_" + std::to_string(fill) + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_TRUE(LibtiffOverflows(p, 0)) << fill;
    EXPECT_EQ(ReadAnswer(p, Pixels([](long i, long j) { return (i + j) % 2 ? 255 : 0; })),
              Size(W, H))
        << fill << " bytes of fill";
  }
}

// A black run of none sets no pixel: a 16 x 2 page of modified Huffman on
// 16-bit words (our decoder's alone), each row coded white 8, black 0,
// white 8, reads all white; so does a row of white 0, black 0, white 16.
TEST(ReadTiffFaxWords, ABlackRunOfNoneSetsNoPixel) {
  const std::string white0 = "00110101", white8 = "10011", white16 = "101010",
                    black0 = "0000110111";
  auto word = [](const std::string &bits) {
    return bits + std::string((16 - bits.size() % 16) % 16, '0');
  };
  const struct {
    const char *name;
    std::string row;
  } cases[] = {
      {"white_8_black_0_white_8", white8 + black0 + white8},
      {"white_0_black_0_white_16", white0 + black0 + white16},
  };
  for (const auto &c : cases) {
    Handmade m = Grey(16, 2, COMPRESSION_CCITTRLEW, {FromBits(word(c.row) + word(c.row))});
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    const std::string p = TempPath(std::string("words_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Flat(255)), Size(16, 2)) << c.name;
  }
}

// Group 4 stays with libtiff's lenient decoder whatever libtiff says: a
// 40 x 4 page libtiff coded, read under an ImageLength of 5 (the data ends
// at its end-of-block code before the last row) or a width of 39 (each row
// coded a pixel too wide), reads its rows as coded, the missing row white,
// the column past the width dropped. Our 1-D decoder never sees Group 4
// data, which it would refuse as damaged.
TEST(ReadTiffFax, Group4RowsOfTheWrongCountOrLengthRead) {
  const uint32_t W = 40, H = 4, rowBytes = W / 8;
  Bytes px(rowBytes * H, '\0');
  for (uint32_t i = 0; i < H; ++i)
    for (uint32_t j = 3 * i; j < 3 * i + 10 + 4 * i; ++j) SetOne(&px, rowBytes, i, j);
  const Variant v{"g4_40x4", kMW, 1, 1, kU, COMPRESSION_CCITTFAX4, 0, H};
  const Bytes strip = Blocks(v, W, H, px).at(0);
  const struct {
    const char *name;
    uint32_t w, h;
  } cases[] = {{"as_coded", W, H}, {"one_row_more", W, H + 1}, {"one_column_less", W - 1, H}};
  for (const auto &c : cases) {
    Handmade m = Grey(c.w, c.h, COMPRESSION_CCITTFAX4, {strip});
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    const std::string p = TempPath(std::string("g4_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Pixels([&px, rowBytes, H](long i, long j) {
                if (uint32_t(i) >= H) return 255;
                return (static_cast<unsigned char>(px[i * rowBytes + j / 8]) >> (7 - j % 8)) & 1
                           ? 0
                           : 255;
              })),
              Size(c.w, c.h))
        << c.name << ": libtiff says \"" << LibtiffSays(p, 0) << "\"";
  }
}

}  // namespace
