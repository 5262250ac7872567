// The TIFF reader's bounds at their edges: for every coding, a file exactly
// as dense as its densest coding allows passes the bound (and reads, when its
// data is valid), a file one byte, row or block beyond is refused with the
// bound's text; each block in its own bytes, and all blocks of a file in the
// distinct bytes they cover. Files whose strips share bytes are answered at
// once (in a child limited in time and memory) beside valid twins that share
// them too.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiff_fixtures.h"

namespace {

using namespace tifftest;

// ------------------------------------------------------ bounds at the edge

struct Edge {
  const char *name;
  Bytes at;             // as dense as the coding allows
  std::string atAnswer; // read, pixels checked
  PixelCheck atPixels;
  Bytes past;           // one pixel, row or block past the bound
  std::string pastAnswer;
};

void PrintTo(const Edge &c, std::ostream *os) { *os << c.name; }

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

}  // namespace
