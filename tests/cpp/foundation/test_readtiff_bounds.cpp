// The TIFF reader's bounds at their edges: for every coding, a file exactly
// as dense as its densest coding allows passes the bound (and reads, when its
// data is valid), a file one byte, row or block beyond is refused with the
// bound's text; each block in its own bytes, and all blocks of a file in the
// distinct bytes they cover. Files whose strips share bytes are answered at
// once (in a child limited in time and memory), their shared data decoded
// once, beside valid twins that share them too.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "support/case_table.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

// ------------------------------------------------------ bounds at the edge

struct Edge {
  Bytes at;             // as dense as the coding allows
  std::string atAnswer; // read, pixels checked
  PixelCheck atPixels;
  Bytes past;           // one pixel, row or block past the bound
  std::string pastAnswer;
};

// The 8 x 8 blocks of a JPEG strip of W x H pixels, counted as JPEG counts
// the blocks of a scan of each component alone: a component sampled h_c, v_c
// times against the largest factors h, v covers ceil(W h_c / h) columns and
// ceil(H v_c / v) rows, in ceil(. / 8) blocks each way. YCbCr: luma at
// (h, v), both chroma components at (1, 1); otherwise every component full.
uint64_t JpegBlocks(uint64_t W, uint64_t H, uint64_t components, bool ycbcr, uint64_t h,
                    uint64_t v) {
  auto blocks = [](uint64_t cols, uint64_t rows) { return (cols + 7) / 8 * ((rows + 7) / 8); };
  if (!ycbcr) return components * blocks(W, H);
  return blocks(W, H) + 2 * blocks((W + h - 1) / h, (H + v - 1) / v);
}

// The file-wide bound of each coding at its edge: strips that share their
// bytes (all on one blob, decoded once) decode to as much as the distinct
// bytes they cover can code and read, while one strip more (or one byte less
// of the blob) is refused; every strip alone is well within its own bound.
void FileWideEdges(CaseTable<Edge> &t) {
  // n strips of `rows` rows each on the same range of a blob.
  auto shared = [](uint32_t W, uint32_t n, uint32_t rows, uint16_t compression,
                   const Bytes &blob, uint32_t bytes) {
    Handmade m = Grey(W, n * rows, compression, {blob});
    m.rps = rows;
    m.ranges.assign(n, {0, bytes});
    return m;
  };
  auto bilevel = [](Handmade m) {
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    return m;
  };
  const uint32_t blobSize = 32;
  // Uncompressed: 20 strips of 11 bytes, 11 bytes apart, each count of 30
  // running into the strips after it (as a careless writer gives them) but
  // the last: each decoder gets its own 11 bytes and the file reads. The
  // last count one byte short leaves that strip 10.
  t.add("raw_counts_into_the_next_strips", [] {
    Handmade at = Grey(11, 20, COMPRESSION_NONE, {FlatPixels(220, 7)});
    at.rps = 1;
    for (uint32_t i = 0; i < 20; ++i) at.ranges.push_back({11 * i, i < 19 ? 30u : 11u});
    Handmade past = at;
    past.ranges.back().bytes = 10;
    return Edge{Build(at), Size(11, 20), Flat(7), Build(past), kBeyond};
  });
  // PackBits: 16 runs of 128 in 32 bytes, 16 strips of one run each; the
  // blob one byte shorter holds 15 runs (its half rounded down).
  t.add("all_strips_packbits", [&] {
    Bytes runs;
    for (uint32_t k = 0; k < blobSize / 2; ++k) runs += "\x81\x09";
    return Edge{Build(shared(128, blobSize / 2, 1, COMPRESSION_PACKBITS, runs, blobSize)),
                Size(128, blobSize / 2), Flat(9),
                Build(shared(128, blobSize / 2, 1, COMPRESSION_PACKBITS, runs, blobSize - 1)),
                kBeyond};
  });
  // Deflate: one stream of zeros of B bytes, B strips of 1032 bytes each.
  t.add("all_strips_deflate", [&] {
    Variant v = Coded("deflate_blob", COMPRESSION_ADOBE_DEFLATE);
    v.zipQuality = 9;
    const Bytes z = Blocks(v, 103200, 1, FlatPixels(103200, 0)).at(0);
    const uint32_t B = static_cast<uint32_t>(z.size());
    return Edge{Build(shared(1032, B, 1, COMPRESSION_ADOBE_DEFLATE, z, B)), Size(1032, B),
                Flat(0), Build(shared(1032, B + 1, 1, COMPRESSION_ADOBE_DEFLATE, z, B)),
                kBeyond};
  });
  // LZW: 4 strips on the densest stream of 100 bytes decode to as much as
  // the densest stream of 104 bytes (one byte a stream for the Clear codes
  // that joining them would need), found by search.
  t.add("all_strips_lzw", [&] {
    uint64_t one = 0, joined = 0;
    const Bytes blob = LzwDensest(100, true, &one);
    LzwDensest(104, true, &joined);
    const uint32_t rows = static_cast<uint32_t>((joined + 3) / 4);  // 4 strips
    Handmade at = shared(1, 4, rows, COMPRESSION_LZW, blob, 100);
    at.h = static_cast<uint32_t>(joined);
    Handmade past = at;
    past.h += 1;
    return Edge{Build(at), Size(1, joined), Flat(0), Build(past), kBeyond};
  });
  // Two strips of their own, each the densest stream of 6176 bytes, decode
  // to more than one stream of their 12352 bytes could: a valid file that
  // needs the byte a stream. (Rows as wide as the output allows, for fewer
  // of them.) One row more each is beyond their own bound.
  t.add("two_lzw_strips_each_at_its_bound", [] {
    uint64_t one = 0;
    const Bytes s6176 = LzwDensest(6176, true, &one);
    uint32_t W = 1;
    while (W < 1024 && one % (2 * W) == 0) W *= 2;
    const uint32_t stripRows = static_cast<uint32_t>(one / W);
    Handmade two = Grey(W, 2 * stripRows, COMPRESSION_LZW, {s6176, s6176});
    two.rps = stripRows;
    Handmade more = two;
    more.rps += 1;
    more.h += 2;
    return Edge{Build(two), Size(W, 2 * stripRows), Flat(0), Build(more), kBeyond};
  });
  // JPEG: one stream of 64 x 8 pixels (8 blocks, one byte) of B bytes,
  // shared by B strips of 64 x 8.
  t.add("all_strips_jpeg", [&] {
    const Bytes flat = FlatPixels(64 * 8, 80);
    const Bytes j = Blocks(Coded("jpeg_blob", COMPRESSION_JPEG), 64, 8, flat).at(0);
    const auto ref = JpegReference(j);
    const uint32_t B = static_cast<uint32_t>(j.size());
    return Edge{Build(shared(64, B, 8, COMPRESSION_JPEG, j, B)), Size(64, 8 * B),
                Pixels([ref](long i, long k) { return ref.at(i % 8).at(k); }),
                Build(shared(64, B + 1, 8, COMPRESSION_JPEG, j, B)), kBeyond};
  });
  // The fax codings on one blob: Group 4 8 white rows a byte (strips of 8
  // rows), Group 3 2 rows in 3 bytes (the rows have no end-of-line codes:
  // the decode fails), modified Huffman a row of 8 a byte, its word-aligned
  // variant a row in 2 bytes, in strips of 8 rows (the blob one byte shorter
  // holds one row less).
  {
    const Bytes ones(blobSize, '\xff'), rows8(blobSize, '\x98');
    Bytes words;
    for (uint32_t k = 0; k < blobSize / 2; ++k) words += Bytes("\x98\0", 2);
    t.add("all_strips_group4", [&] {
      return Edge{
          Build(bilevel(shared(100, blobSize, 8, COMPRESSION_CCITTFAX4, ones, blobSize))),
          Size(100, 8 * blobSize), Flat(255),
          Build(bilevel(shared(100, blobSize + 1, 8, COMPRESSION_CCITTFAX4, ones, blobSize))),
          kBeyond};
    });
    const Bytes ones30(30, '\xff');
    t.add("all_strips_group3_fails_its_decode", [&] {
      return Edge{Build(bilevel(shared(100, 10, 2, COMPRESSION_CCITTFAX3, ones30, 30))), kDamaged,
                  nullptr, Build(bilevel(shared(100, 11, 2, COMPRESSION_CCITTFAX3, ones30, 30))),
                  kBeyond};
    });
    t.add("all_strips_modified_huffman", [&] {
      return Edge{
          Build(bilevel(shared(8, blobSize / 8, 8, COMPRESSION_CCITTRLE, rows8, blobSize))),
          Size(8, blobSize), Flat(255),
          Build(bilevel(shared(8, blobSize / 8, 8, COMPRESSION_CCITTRLE, rows8, blobSize - 1))),
          kBeyond};
    });
    t.add("all_strips_modified_huffman_words", [&] {
      return Edge{
          Build(bilevel(shared(8, blobSize / 16, 8, COMPRESSION_CCITTRLEW, words, blobSize))),
          Size(8, blobSize / 2), Flat(255),
          Build(bilevel(shared(8, blobSize / 16, 8, COMPRESSION_CCITTRLEW, words, blobSize - 1))),
          kBeyond};
    });
  }
}

void EdgeFiles(CaseTable<Edge> &t) {
  // Uncompressed: the byte count holds every decoded byte.
  // (Two strips: libtiff replaces the byte count of a single one that does
  // not fit its rows.)
  t.add("raw", [] {
    Handmade at = Grey(256, 2, COMPRESSION_NONE, {FlatPixels(256, 7), FlatPixels(256, 7)});
    at.rps = 1;
    Handmade past = at;
    past.w = 257;
    return Edge{Build(at), Size(256, 2), Flat(7), Build(past), kBeyond};
  });
  // PackBits: runs of 128 in two bytes, in a strip of an odd byte count (a
  // last no-op byte): its half is rounded down.
  t.add("packbits", [] {
    Bytes runs;
    for (int k = 0; k < 8; ++k) runs += "\x81\x09";
    runs += "\x80";
    return Edge{Build(Grey(1024, 1, COMPRESSION_PACKBITS, {runs})), Size(1024, 1), Flat(9),
                Build(Grey(1025, 1, COMPRESSION_PACKBITS, {runs})), kBeyond};
  });
  // LZW: 8000 bytes hold more than one table's worth of codes, so the
  // chain passes every code width and a second Clear. The current coder's
  // densest stream reads too.
  t.add("lzw_old_coder", [] {
    uint64_t most = 0;
    const Bytes old = LzwDensest(8000, true, &most);
    return Edge{Build(Grey(most, 1, COMPRESSION_LZW, {old})), Size(most, 1), Flat(0),
                Build(Grey(most + 1, 1, COMPRESSION_LZW, {old})), kBeyond};
  });
  t.add("lzw_current_coder", [] {
    uint64_t most = 0, current = 0;
    LzwDensest(8000, true, &most);
    const Bytes now = LzwDensest(8000, false, &current);
    return Edge{Build(Grey(current, 1, COMPRESSION_LZW, {now})), Size(current, 1), Flat(0),
                Build(Grey(most + 1, 1, COMPRESSION_LZW, {now})), kBeyond};
  });
  // A short stream: one code width only.
  t.add("lzw_100_bytes", [] {
    uint64_t most = 0;
    const Bytes shortOld = LzwDensest(100, true, &most);
    return Edge{Build(Grey(most, 1, COMPRESSION_LZW, {shortOld})), Size(most, 1), Flat(0),
                Build(Grey(most + 1, 1, COMPRESSION_LZW, {shortOld})), kBeyond};
  });
  // Deflate: zeros through zlib's best level, and the same stream for one
  // pixel more than 1032 a byte.
  t.add("deflate", [] {
    Variant v = Coded("deflate_zeros", COMPRESSION_ADOBE_DEFLATE);
    v.zipQuality = 9;
    const uint32_t W = 1 << 22;
    const std::vector<Bytes> z = Blocks(v, W, 1, FlatPixels(W, 0));
    const uint64_t past = 1032 * uint64_t(z.at(0).size()) + 1;
    return Edge{Build(Grey(W, 1, COMPRESSION_ADOBE_DEFLATE, z)), Size(W, 1), Flat(0),
                Build(Grey(past, 1, COMPRESSION_ADOBE_DEFLATE, z)), kBeyond};
  });
  // JPEG: a flat image as dense as libjpeg codes it reads; a stream of B
  // bytes under a header of 8 B + 1 blocks (8 columns) is refused, one of
  // 8 B blocks passes the bound and fails at its decode. YCbCr 2 x 2 counts
  // four luma and two chroma blocks a 16 x 16 cell.
  {
    // A flat 16 x 16 stream of libtiff's.
    auto small = [] {
      return Blocks(Coded("jpeg_small", COMPRESSION_JPEG), 16, 16, FlatPixels(256, 96));
    };
    t.add("jpeg_grey", [&] {
      const uint32_t W = 2048;
      const Variant v = Coded("jpeg_flat", COMPRESSION_JPEG);
      const std::vector<Bytes> flat = Blocks(v, W, W, FlatPixels(size_t(W) * W, 96));
      const auto ref = JpegReference(flat.at(0));
      const std::vector<Bytes> s = small();
      const uint64_t B = s.at(0).size();
      return Edge{Build(Grey(W, W, COMPRESSION_JPEG, flat)), Size(W, W),
                  Pixels([ref](long i, long j) { return ref.at(i).at(j); }),
                  Build(Grey(8, 8 * (8 * B + 1), COMPRESSION_JPEG, s)), kBeyond};
    });
    t.add("jpeg_grey_at_the_bound_fails_its_decode", [&] {
      const std::vector<Bytes> s = small();
      const uint64_t B = s.at(0).size();
      return Edge{Build(Grey(8, 8 * 8 * B, COMPRESSION_JPEG, s)), kDamaged, nullptr,
                  Build(Grey(8, 8 * (8 * B + 1), COMPRESSION_JPEG, s)), kBeyond};
    });
    t.add("jpeg_ycbcr_at_the_bound_fails_its_decode", [&] {
      const std::vector<Bytes> s = small();
      const uint64_t B = s.at(0).size();
      Handmade ycc = Grey(16, 16, COMPRESSION_JPEG, s);
      ycc.spp = 3;
      ycc.photometric = PHOTOMETRIC_YCBCR;
      ycc.extra = {Shorts(530, {2, 2})};
      const uint64_t cells = 8 * B / 6;  // 6 blocks a 16 x 16 cell
      Handmade at = ycc, past = ycc;
      at.h = static_cast<uint32_t>(16 * cells);
      past.h = static_cast<uint32_t>(16 * (cells + 1));
      return Edge{Build(at), kDamaged, nullptr, Build(past), kBeyond};
    });
    // Each factor of the count at its edge: the strip holds exactly one
    // bit a block (a stream padded with zeros: libjpeg fails it on its
    // size), one byte less is refused. Sizes one pixel past a multiple of
    // 8 (16 where subsampled) and block counts no multiple of 8, so that
    // dropping a rounding or a factor changes the bytes needed.
    const struct {
      const char *name;
      uint32_t W, H;
      uint16_t spp, photometric, hsub, vsub;
    } factors[] = {
        {"jpeg_width_and_rows_round_up_to_blocks", 801, 801, 1, kMB, 1, 1},
        {"jpeg_every_component_counts", 481, 481, 3, PHOTOMETRIC_RGB, 1, 1},
        {"jpeg_ycbcr_2x1", 641, 401, 3, PHOTOMETRIC_YCBCR, 2, 1},
        {"jpeg_ycbcr_1x2", 401, 641, 3, PHOTOMETRIC_YCBCR, 1, 2},
    };
    for (const auto &f : factors)
      t.add(f.name, [&] {
        const uint64_t bits = JpegBlocks(f.W, f.H, f.spp, f.photometric == PHOTOMETRIC_YCBCR,
                                         f.hsub, f.vsub);
        const uint64_t need = (bits + 7) / 8;
        Handmade m = Grey(f.W, f.H, COMPRESSION_JPEG, {small().at(0)});
        m.blocks[0].resize(need, '\0');
        m.spp = f.spp;
        m.photometric = f.photometric;
        if (f.photometric == PHOTOMETRIC_YCBCR) m.extra = {Shorts(530, {f.hsub, f.vsub})};
        Handmade shorter = m;
        shorter.blocks[0].pop_back();
        return Edge{Build(m), kDamaged, nullptr, Build(shorter), kBeyond};
      });
  }
  // Group 4: a row like the one above in one bit (0xFF: every row white).
  t.add("group4", [] {
    Handmade at = Grey(100, 8 * 64, COMPRESSION_CCITTFAX4, {Bytes(64, '\xff')});
    at.bps = 1;
    at.photometric = PHOTOMETRIC_MINISWHITE;
    Handmade past = at;
    past.h += 1;
    return Edge{Build(at), Size(100, 8 * 64), Flat(255), Build(past), kBeyond};
  });
  // Group 3: 12 bits of end-of-line code a row, 41 rows in 61.5 bytes
  // rounded up; rows that fit the bound but have no end-of-line codes fail
  // at the decode. One byte less is refused.
  t.add("group3_at_the_bound_fails_its_decode", [] {
    Handmade at = Grey(100, 41, COMPRESSION_CCITTFAX3, {Bytes(62, '\xff')});
    at.bps = 1;
    at.photometric = PHOTOMETRIC_MINISWHITE;
    Handmade past = at;
    past.blocks[0].pop_back();
    return Edge{Build(at), kDamaged, nullptr, Build(past), kBeyond};
  });
  // Modified Huffman: a row of 8 white pixels is one code (10011) padded to
  // a byte, 0x98; the word-aligned variant pads it to 16 bits. Its strip of
  // an odd byte count holds as many rows as the even count below it.
  {
    Handmade mh = Grey(8, 64, COMPRESSION_CCITTRLE, {Bytes(64, '\x98')});
    mh.bps = 1;
    mh.photometric = PHOTOMETRIC_MINISWHITE;
    t.add("modified_huffman", [&] {
      Handmade past = mh;
      past.h += 1;
      return Edge{Build(mh), Size(8, 64), Flat(255), Build(past), kBeyond};
    });
    t.add("modified_huffman_words", [&] {
      Bytes words;
      for (int k = 0; k < 32; ++k) words += Bytes("\x98\0", 2);
      Handmade at = mh;
      at.compression = COMPRESSION_CCITTRLEW;
      at.h = 32;
      at.blocks = {words + "\x98"};
      Handmade past = at;
      past.h += 1;
      return Edge{Build(at), Size(8, 32), Flat(255), Build(past), kBeyond};
    });
  }
  // Tiles past the image: up to 2^22 pixels, or four times the image.
  t.add("tile_of_2_22_pixels", [] {
    Variant v = Coded("tile2048", COMPRESSION_ADOBE_DEFLATE, 2048);
    v.zipQuality = 9;
    Handmade at = Grey(16, 16, COMPRESSION_ADOBE_DEFLATE, Blocks(v, 16, 16, FlatPixels(256, 3)));
    at.tileW = at.tileL = 2048;
    Handmade past = at;
    past.tileL = 2064;
    return Edge{Build(at), Size(16, 16), Flat(3), Build(past), kHugeTiles};
  });
  t.add("tile_of_4_times_the_image", [] {
    Variant v4 = Coded("tile4096", COMPRESSION_ADOBE_DEFLATE, 4096);
    v4.zipQuality = 9;
    Handmade at4 = Grey(2048, 1024, COMPRESSION_ADOBE_DEFLATE,
                        Blocks(v4, 2048, 1024, FlatPixels(2048 * 1024, 4)));
    at4.tileW = 4096;
    at4.tileL = 2048;
    Handmade past4 = at4;
    past4.tileL = 2064;
    return Edge{Build(at4), Size(2048, 1024), Flat(4), Build(past4), kHugeTiles};
  });
  // The 2^28-pixel cap (the image at the cap is read in its own test).
  t.add("pixel_cap", [] {
    return Edge{Build(Grey(16, 16, COMPRESSION_NONE, {FlatPixels(256, 1)})), Size(16, 16),
                Flat(1), Build(Grey(16385, 16384, COMPRESSION_CCITTFAX4, {Bytes(4096, '\xff')})),
                kTooLarge};
  });
  // The strip count: each strip needs 4 bytes of the file at least (an
  // offset and a byte count), unless there is a single one. 1000 one-row
  // strips whose arrays have one entry each (libtiff makes up the others as
  // zeros) in a file of exactly 4000 bytes pass the count and are refused by
  // the next check; in 3999 bytes they are refused by the count.
  t.add("strip_count", [] {
    Handmade at = Grey(1, 1000, COMPRESSION_NONE, {FlatPixels(1, 5)});
    at.rps = 1;
    at.padTo = 4000;
    Handmade past = at;
    past.padTo = 3999;
    return Edge{Build(at), kBeyond, nullptr, Build(past), kTooManyBlocks};
  });
  FileWideEdges(t);
}

class ReadTiffBounds : public ::testing::TestWithParam<CaseName> {};

// A file at a bound reads (with the right pixels), a file just past it is
// refused with the reason the bound gives: a bound loosened even slightly,
// or tightened, fails here.
TEST_P(ReadTiffBounds, AtTheBoundReadsJustPastItIsRefused) {
  const std::string &name = GetParam().name;
  const Edge c = MakeCase(EdgeFiles, GetParam());
  const std::string at = TempPath("edge_at_" + name + ".tif");
  const std::string past = TempPath("edge_past_" + name + ".tif");
  ASSERT_TRUE(WriteBytes(at, c.at));
  ASSERT_TRUE(WriteBytes(past, c.past));
  EXPECT_EQ(LimitedAnswer(at, c.atPixels, 20, 400), c.atAnswer);
  EXPECT_EQ(LimitedAnswer(past, nullptr, 5, 100), c.pastAnswer);
  if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR"))
    if (c.past.size() < 4096) WriteBytes(std::string(dir) + "/edge_" + name + ".tif", c.past);
}

INSTANTIATE_TEST_SUITE_P(Codings, ReadTiffBounds, ::testing::ValuesIn(CaseNames(EdgeFiles)),
                         NameOfCase);

// The file-wide bound counts the bytes that ranges share once, nested ones
// too: 128 pixels a row in PackBits, the first strip on [0, 4096), the
// others in pairs at 2i of 256 and 1024 bytes, all inside the first. 4096
// distinct bytes code 2048 rows: 2047 strips read, 2201 are refused.
TEST(ReadTiffBounds, NestedRangesAreCountedOnce) {
  Bytes runs;
  for (int k = 0; k < 2048; ++k) runs += Bytes("\x81\x09", 2);  // 128 bytes of 9
  for (uint32_t rows : {2047u, 2201u}) {
    Handmade m = Grey(128, rows, COMPRESSION_PACKBITS, {runs});
    m.rps = 1;
    m.ranges = {{0, 4096}};
    for (uint32_t i = 1; 2 * i < rows; ++i) {
      m.ranges.push_back({2 * i, 256});
      m.ranges.push_back({2 * i, 1024});
    }
    ASSERT_EQ(m.ranges.size(), rows);
    const std::string p = TempPath("nested_" + std::to_string(rows) + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    EXPECT_EQ(ReadAnswer(p, Flat(9)), rows <= 2048 ? Size(128, rows) : std::string(kBeyond))
        << rows << " rows";
  }
}

// ------------------------------------------------- strips that share bytes

// A file whose strips share their bytes, with its answer, and a small file
// of the same kind for the fuzz corpus (answered the same).
struct Shared {
  Bytes file;
  std::string answer;
  PixelCheck pixels;
  Bytes seed;
};

// A blob of `bytes` bytes: `start`, then noise without any FF byte (or
// FF fill bytes), then a frame marker (FF C0) as its last two bytes. A
// search for markers byte by byte goes through all of it to the frame.
Bytes Blob(const Bytes &start, size_t bytes, bool fill = false) {
  Bytes b = start;
  std::mt19937 rng(5);
  while (b.size() + 2 < bytes) b += fill ? '\xff' : static_cast<char>(rng() % 255);
  return b + "\xff\xc0";
}

// A JPEG header that walks through `segments` comment segments, each of
// whose 6 bytes of comment are a JPEG start of their own (SOI, then an empty
// comment that ends where the next segment starts), then the rest of the
// stream j: a walk from every comment reaches the frame of j. *starts
// receives the offsets of the comments.
Bytes CommentChain(const Bytes &j, uint32_t segments, std::vector<uint32_t> *starts) {
  Bytes b("\xff\xd8", 2);
  for (uint32_t k = 0; k < segments; ++k) {
    starts->push_back(static_cast<uint32_t>(b.size() + 4));
    b += Bytes("\xff\xfe\x00\x08\xff\xd8\xff\xfe\x00\x02", 10);
  }
  return b + j.substr(2);
}

// Strips of `rows` rows of W pixels, one from each start to the end of the
// chain.
Bytes FromEachComment(uint32_t W, uint32_t rows, const Bytes &chain,
                      const std::vector<uint32_t> &starts) {
  Handmade m = Grey(W, rows * static_cast<uint32_t>(starts.size()), COMPRESSION_JPEG, {chain});
  m.rps = rows;
  for (uint32_t at : starts) m.ranges.push_back({at, static_cast<uint32_t>(chain.size()) - at});
  return Build(m);
}

// The pixels of a row repeated down the image.
PixelCheck RowAgain(const Bytes &row) {
  return Pixels([row](long, long k) { return static_cast<unsigned char>(row[k]); });
}

Bytes SomeRow(size_t n) {
  Bytes row;
  for (size_t k = 0; k < n; ++k) row += static_cast<char>(11 + 7 * k % 230);
  return row;
}

void SharedFiles(CaseTable<Shared> &t) {
  const Bytes soi("\xff\xd8", 2);
  // JPEG strips on one blob: a walk of each strip's markers over the blob
  // once per strip would be strips x bytes (a minute for the 1 MB files).
  {
    // The blob is no JPEG stream (it does not start with SOI).
    t.add("jpeg_32768_strips_on_one_blob", [] {
      return Shared{OnOneBlob(64, 32768, COMPRESSION_JPEG, Blob("", 256 << 10)), kDamaged,
                    nullptr, OnOneBlob(64, 2048, COMPRESSION_JPEG, Blob("", 16 << 10))};
    });
    // SOI, then a byte that is no marker.
    t.add("jpeg_65536_strips_on_a_blob_that_starts_with_soi", [&] {
      return Shared{OnOneBlob(64, 65536, COMPRESSION_JPEG, Blob(soi, 512 << 10)), kDamaged,
                    nullptr, OnOneBlob(64, 2048, COMPRESSION_JPEG, Blob(soi, 16 << 10))};
    });
    // SOI, fill bytes, the frame marker and the end of the data: the walk
    // and libjpeg each go through the fill once, and the stream ends at its
    // frame marker.
    t.add("jpeg_32768_strips_on_soi_then_fill", [&] {
      return Shared{OnOneBlob(64, 32768, COMPRESSION_JPEG, Blob(soi, 256 << 10, true)),
                    kCutShort, nullptr,
                    OnOneBlob(64, 2048, COMPRESSION_JPEG, Blob(soi, 16 << 10, true))};
    });
    // A whole stream of 64 x 1 pixels behind 256 KB of fill bytes, shared
    // by 16384 strips: valid, read once (each strip decoding it would read
    // 4 GB to write 1 MB).
    t.add("jpeg_16384_strips_on_a_stream_behind_fill", [&] {
      const Bytes j1 =
          Blocks(Coded("jpeg64x1", COMPRESSION_JPEG), 64, 1, FlatPixels(64, 90)).at(0);
      const auto ref1 = JpegReference(j1);
      const PixelCheck row1 = Pixels([ref1](long, long k) { return ref1.at(0).at(k); });
      return Shared{
          OnOneBlob(64, 16384, COMPRESSION_JPEG, soi + Bytes(256 << 10, '\xff') + j1.substr(2)),
          Size(64, 16384), row1,
          OnOneBlob(64, 2048, COMPRESSION_JPEG, soi + Bytes(16 << 10, '\xff') + j1.substr(2))};
    });
    // Strips staggered into one chain of 32768 comment segments: each
    // strip's bytes end where the next one's begin, inside the chain, before
    // any frame header.
    t.add("jpeg_32768_strips_staggered_into_one_chain", [] {
      const Bytes j16 =
          Blocks(Coded("jpeg16x16", COMPRESSION_JPEG), 16, 16, NoisePixels(256)).at(0);
      std::vector<uint32_t> starts, seedStarts;
      const Bytes chain = CommentChain(j16, 32768, &starts);
      const Bytes seedChain = CommentChain(j16, 2048, &seedStarts);
      return Shared{FromEachComment(8192, 1, chain, starts), kDamaged, nullptr,
                    FromEachComment(8192, 1, seedChain, seedStarts)};
    });
  }
  // 110 Deflate strips on one blob of 440 bytes of zeros, each as wide as
  // the blob can code alone (47 MB in all): beyond what the blob can code
  // for all of them.
  t.add("deflate_110_strips_on_one_blob", [] {
    Variant v = Coded("deflate_440", COMPRESSION_ADOBE_DEFLATE);
    v.zipQuality = 9;
    const Bytes z = Blocks(v, 450000, 1, FlatPixels(450000, 0)).at(0);
    const uint32_t W = 1032 * static_cast<uint32_t>(z.size());
    const Bytes bad = OnOneBlob(W, 110, COMPRESSION_ADOBE_DEFLATE, z);
    return Shared{bad, kBeyond, nullptr, bad};
  });
  // Uncompressed strips of 100 bytes staggered by a byte: each gets one.
  t.add("raw_strips_staggered_by_a_byte", [] {
    Handmade bad = Grey(100, 100, COMPRESSION_NONE, {FlatPixels(10000, 3)});
    bad.rps = 1;
    for (uint32_t i = 0; i < 100; ++i) bad.ranges.push_back({i, 100});
    return Shared{Build(bad), kBeyond, nullptr, Build(bad)};
  });
  // Data that decodes slowly to nothing before one row, shared by every
  // strip (the shapes at a size for a test): each is read, once.
  {
    const Bytes row = SomeRow(200);
    for (bool dynamic : {false, true})
      t.add(dynamic ? "deflate_4096_strips_on_20000_empty_blocks_of_their_own_codes"
                    : "deflate_4096_strips_on_20000_empty_blocks",
            [&] {
              return Shared{OnOneBlob(200, 4096, COMPRESSION_ADOBE_DEFLATE,
                                      DeflateEmptyBlocksThenRow(20000, row, dynamic)),
                            Size(200, 4096), RowAgain(row),
                            OnOneBlob(200, 256, COMPRESSION_ADOBE_DEFLATE,
                                      DeflateEmptyBlocksThenRow(2000, row, dynamic))};
            });
    for (bool old : {true, false}) {
      t.add(old ? "old_lzw_4096_strips_on_20000_clears" : "lzw_4096_strips_on_20000_clears",
            [&] {
              return Shared{
                  OnOneBlob(200, 4096, COMPRESSION_LZW, LzwClearsThenRow(20000, row, old)),
                  Size(200, 4096), RowAgain(row),
                  OnOneBlob(200, 256, COMPRESSION_LZW, LzwClearsThenRow(2000, row, old))};
            });
    }
    // Strips that start together and end a byte apart: decoded once, from
    // the longest count.
    t.add("old_lzw_4096_strips_that_end_a_byte_apart", [&] {
      const Bytes lzw = LzwClearsThenRow(20000, row, true);
      Handmade apart = Grey(200, 4096, COMPRESSION_LZW, {lzw + Bytes(4096, '\0')});
      apart.rps = 1;
      for (uint32_t i = 0; i < 4096; ++i)
        apart.ranges.push_back({0, static_cast<uint32_t>(lzw.size()) + i});
      Handmade seed = apart;
      seed.h = 256;
      seed.ranges.resize(256);
      return Shared{Build(apart), Size(200, 4096), RowAgain(row), Build(seed)};
    });
    // Tiles of 16 x 8 on one blob of Clear codes, then the tile's 128 bytes.
    t.add("old_lzw_2048_tiles_on_20000_clears", [] {
      const Bytes tile = SomeRow(128);
      auto tiles = [&tile](uint32_t side, size_t clears) {
        Handmade m = Grey(side, side, COMPRESSION_LZW, {LzwClearsThenRow(clears, tile, true)});
        m.tileW = 16;
        m.tileL = 8;
        m.ranges.assign(size_t(side / 16) * (side / 8),
                        {0, static_cast<uint32_t>(m.blocks[0].size())});
        return Build(m);
      };
      return Shared{tiles(512, 20000), Size(512, 512), Pixels([tile](long i, long k) {
                      return static_cast<unsigned char>(tile[i % 8 * 16 + k % 16]);
                    }),
                    tiles(128, 2000)};
    });
  }
}

class ReadTiffShared : public ::testing::TestWithParam<CaseName> {};

// Each file is answered with its reason within the child's limits (a guard
// against work of strips x bytes: 5 s for files of about 1 MB), reads
// exactly when it is valid, and decodes no strip's data twice: every strip
// of these files starts on one blob, which is decoded once (refused files
// decode nothing, or that once).
TEST_P(ReadTiffShared, AnsweredAtOnceItsSharedDataDecodedOnce) {
  const std::string &name = GetParam().name;
  const Shared c = MakeCase(SharedFiles, GetParam());
  const std::string file = TempPath("shared_" + name + ".tif");
  ASSERT_TRUE(WriteBytes(file, c.file));
  EXPECT_LE(c.file.size(), (size_t(1) << 20) + 4096);
  EXPECT_EQ(LimitedAnswer(file, c.pixels), c.answer);
  const uint64_t before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(file, c.pixels), c.answer);
  EXPECT_LE(ImgTiffDecodes_ForTest() - before, 1u);
  const std::string seed = TempPath("shared_seed_" + name + ".tif");
  ASSERT_TRUE(WriteBytes(seed, c.seed));
  EXPECT_LE(c.seed.size(), size_t(64) << 10);
  const std::string seedAnswer = LimitedAnswer(seed);
  if (c.answer[0] == '-')
    EXPECT_EQ(seedAnswer, c.answer);
  else
    EXPECT_EQ(seedAnswer.substr(0, 2), "1 ") << seedAnswer;
  if (const char *dir = std::getenv("VELIX_TIFF_SEED_DIR"))
    WriteBytes(std::string(dir) + "/" + name + ".tif", c.seed);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadTiffShared, ::testing::ValuesIn(CaseNames(SharedFiles)),
                         NameOfCase);

// Strips on one blob are decoded once whatever their count, and each
// strip's bytes end where the next start is: decodes counted for strips
// that share one start, that start each on their own bytes, and that start
// inside another's bytes.
TEST(ReadTiffShared, EachStartIsDecodedOnceFromItsOwnBytes) {
  const Bytes row = SomeRow(40);
  const Bytes runs = Bytes("\xd9", 1) + Bytes(1, row[0]);  // PackBits: 40 copies of row[0]
  const struct {
    const char *name;
    std::vector<Handmade::Range> ranges;
    uint64_t decodes;
    std::string answer;
  } cases[] = {
      {"one_start", std::vector<Handmade::Range>(8, {0, 16}), 1, Size(40, 8)},
      {"own_starts", {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}, {14, 2}}, 8,
       Size(40, 8)},
      // Counts of raw rows (40 bytes) running over the strips after them.
      {"counts_into_the_next",
       {{0, 40}, {2, 40}, {4, 40}, {6, 40}, {8, 40}, {10, 40}, {12, 40}, {14, 2}}, 8, Size(40, 8)},
      // Two starts, each shared by four strips. (Strips that share bytes
      // need as many in all as the file-wide bound asks: 8 for 8 rows.)
      {"two_starts", {{0, 8}, {8, 8}, {0, 8}, {8, 8}, {0, 8}, {8, 8}, {0, 8}, {8, 8}}, 2,
       Size(40, 8)},
  };
  for (const auto &c : cases) {
    Bytes blob;
    for (int k = 0; k < 8; ++k) blob += runs;
    Handmade m = Grey(40, 8, COMPRESSION_PACKBITS, {blob});
    m.rps = 1;
    m.ranges = c.ranges;
    const std::string p = TempPath(std::string("decodes_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, Build(m)));
    const uint64_t before = ImgTiffDecodes_ForTest();
    EXPECT_EQ(ReadAnswer(p, Flat(static_cast<unsigned char>(row[0]))), c.answer) << c.name;
    EXPECT_EQ(ImgTiffDecodes_ForTest() - before, c.decodes) << c.name;
  }
}

// Strips that start together are decoded once, from the longest of their
// counts; blocks that take their rows from it may have fewer rows (the last
// strip). Real-valued images are mapped after a pass for their extremes:
// their rows are kept, not decoded again, up to a bound of their bytes.
TEST(ReadTiffShared, TheLongestCountOfAStartIsDecodedAndRealsOnce) {
  // 3 strips of 2 rows over 5 rows: the last strip has one row.
  // Three runs of 16 bytes of 0x21 (a row each): the blob codes as many
  // rows as the strips' three share of the file-wide bound.
  Bytes runs;
  for (int k = 0; k < 3; ++k) runs += Bytes("\xf1\x21", 2);
  Handmade m = Grey(16, 5, COMPRESSION_PACKBITS, {runs});
  m.rps = 2;
  m.ranges = {{0, 2}, {0, 6}, {0, 3}};
  const std::string p = TempPath("longest_count.tif");
  ASSERT_TRUE(WriteBytes(p, Build(m)));
  uint64_t before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(p, Flat(0x21)), Size(16, 5));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 1u);

  // Floats 1..12 in 3 strips of one row: mapped as they are (within
  // 0..65535), each strip decoded once.
  Handmade r = FloatsOneToTwelve();
  const std::string q = TempPath("reals_once.tif");
  ASSERT_TRUE(WriteBytes(q, Build(r)));
  const PixelCheck oneToTwelve = Pixels([](long i, long k) { return static_cast<int>(4 * i + k + 1); });
  before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(q, oneToTwelve), Size(4, 3, 2));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 3u);
  // Rows beyond what may be kept (47 of 48 bytes) are decoded again for the
  // second pass, with the same pixels.
  const uint64_t cap = ImgTiffKeptRows_ForTest(47);
  before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(q, oneToTwelve), Size(4, 3, 2));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 6u);
  ImgTiffKeptRows_ForTest(48);
  before = ImgTiffDecodes_ForTest();
  EXPECT_EQ(ReadAnswer(q, oneToTwelve), Size(4, 3, 2));
  EXPECT_EQ(ImgTiffDecodes_ForTest() - before, 3u);
  ImgTiffKeptRows_ForTest(cap);
}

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

namespace {

// ------------------------------------------- tile padding and wide fax rows


// n tiles in pairs that share one start: tile i and tile i + n/2 on the
// same `each` bytes.
std::vector<Handmade::Range> PairsSharingAStart(uint32_t n, uint32_t each) {
  std::vector<Handmade::Range> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = {(i % (n / 2)) * each, each};
  return r;
}

// n tiles each on `each` bytes of their own.
std::vector<Handmade::Range> OwnBytes(uint32_t n, uint32_t each) {
  std::vector<Handmade::Range> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = {i * each, each};
  return r;
}

struct Decoded {
  std::string answer;
  uint64_t decodes, bytes;
};

Decoded ReadCounted(const std::string &name, const Bytes &file, const PixelCheck &check) {
  const std::string p = TempPath(name + ".tif");
  EXPECT_TRUE(WriteBytes(p, file));
  const uint64_t decodes = ImgTiffDecodes_ForTest(), bytes = ImgTiffDecodedBytes_ForTest();
  Decoded d;
  d.answer = ReadAnswer(p, check);
  d.decodes = ImgTiffDecodes_ForTest() - decodes;
  d.bytes = ImgTiffDecodedBytes_ForTest() - bytes;
  return d;
}

// A tile's rows below the image are never decoded, and its rows past the
// image's right edge are counted: 100 x 40 pixels in tiles of 4096 x 16
// decode 40 tile rows of 512 bytes, not the 48 of three whole tiles. The
// same in Deflate tiles of 8-bit noise, exact.
TEST(ReadTiffPadding, OnlyTheRowsInTheImageAreDecoded) {
  const Decoded fax = ReadCounted(
      "padding_fax", WhiteFaxTiles(100, 40, 4096, 16, Bytes(6, '\xff'), OwnBytes(3, 2)), Flat(255));
  EXPECT_EQ(fax.answer, Size(100, 40));
  EXPECT_EQ(fax.decodes, 3u);
  EXPECT_EQ(fax.bytes, 40u * 512);

  const Bytes noise = NoisePixels(64 * 64);
  Variant v = Coded("padding_deflate", COMPRESSION_ADOBE_DEFLATE, 64);
  Handmade m = Grey(40, 40, COMPRESSION_ADOBE_DEFLATE, Blocks(v, 64, 64, noise));
  m.tileW = m.tileL = 64;
  const Decoded deflate = ReadCounted("padding_deflate", Build(m), Pixels([&noise](long i, long k) {
                                        return static_cast<unsigned char>(noise[i * 64 + k]);
                                      }));
  EXPECT_EQ(deflate.answer, Size(40, 40));
  EXPECT_EQ(deflate.bytes, 40u * 64);
}

// All decodes of a page together, each shared decode once and every tile's
// padding counted, write at most three times the image's bytes (its width
// rounded up to tiles of an ordinary width, at most 1024) and the slack
// (lowered here), and the shared decodes held at once stay within their
// own bound (lowered too): hostile shapes, scaled down. At a bound the file
// reads, with the decodes counted; one tile pair more, or the bound one
// byte less, is refused before any decode.
TEST(ReadTiffPadding, AllDecodesTogetherAreBoundedByTheImage) {
  // Group 4 tiles of 65536 x 8 (64 KB decoded each) over 1024 x 8n, in
  // pairs that share their 2 bytes: n / 2 decodes, all held until the
  // second half of the page.
  auto pairs = [](uint32_t n) {
    return WhiteFaxTiles(1024, 8 * n, 65536, 8, Bytes(n, '\xff'), PairsSharingAStart(n, 2));
  };
  const uint64_t image = 3 * 128 * 8 * 64;  // three times 64 tiles' rows in the image
  const uint64_t written = 32 * 65536;
  const uint64_t old = ImgTiffDecodedSlack_ForTest(written - image);
  const Decoded at = ReadCounted("padding_pairs_at", pairs(64), Flat(255));
  EXPECT_EQ(at.answer, Size(1024, 8 * 64));
  EXPECT_EQ(at.decodes, 32u);
  EXPECT_EQ(at.bytes, written);
  const Decoded more = ReadCounted("padding_pairs_more", pairs(66), nullptr);
  EXPECT_EQ(more.answer, kPadding);
  EXPECT_EQ(more.decodes, 0u);
  ImgTiffDecodedSlack_ForTest(written - image - 1);
  EXPECT_EQ(ReadCounted("padding_pairs_at_less", pairs(64), nullptr).answer, kPadding);

  // 8-bit Deflate tiles of 16 x 16384 over a 1-pixel-wide image, pairs
  // sharing a start: 16 times the image decoded, as tiles of an ordinary
  // width decode over any column of one pixel, however small the slack.
  // Held until their second halves, the pairs' 32 shared decodes take 8 MB
  // at once: read at that bound of held decodes, refused one byte below.
  Variant v = Coded("padding_thin", COMPRESSION_ADOBE_DEFLATE, 0);
  v.zipQuality = 9;
  v.rps = 16384;
  const Bytes z = Blocks(v, 16, 16384, FlatPixels(16 * 16384, 0)).at(0);
  auto thin = [&z](uint32_t n) {
    Handmade m = Grey(1, 16384 * n, COMPRESSION_ADOBE_DEFLATE, {Bytes()});
    m.blocks.clear();
    for (uint32_t i = 0; i < n / 2; ++i) m.blocks.push_back(z + z);  // room for two
    m.tileW = 16;
    m.tileL = 16384;
    m.ranges = PairsSharingAStart(n, 2 * static_cast<uint32_t>(z.size()));
    return Build(m);
  };
  const uint64_t heldBytes = uint64_t(32) * 16 * 16384;
  ImgTiffDecodedSlack_ForTest(1);
  const uint64_t oldHeld = ImgTiffHeldMax_ForTest(heldBytes);
  const Decoded thinAt = ReadCounted("padding_thin_at", thin(64), Flat(0));
  EXPECT_EQ(thinAt.answer, Size(1, 16384 * 64));
  EXPECT_EQ(thinAt.decodes, 32u);
  EXPECT_EQ(thinAt.bytes, heldBytes);
  ImgTiffHeldMax_ForTest(heldBytes - 1);
  const Decoded thinLess = ReadCounted("padding_thin_less", thin(64), nullptr);
  EXPECT_EQ(thinLess.answer, kHeldDecodes);
  EXPECT_EQ(thinLess.decodes, 0u);
  EXPECT_EQ(ImgTiffHeldMax_ForTest(oldHeld), heldBytes - 1);
  ImgTiffDecodedSlack_ForTest(old);

  // Group 4 tiles of 2^20 x 8 (1 MB decoded each), 2 bytes each of their
  // own, over 32768 x 8n: 32 times the image, beyond the slack for 1000.
  const Decoded own = ReadCounted(
      "padding_own",
      WhiteFaxTiles(32768, 8 * 1000, 1 << 20, 8, Bytes(2000, '\xff'), OwnBytes(1000, 2)), nullptr);
  EXPECT_EQ(own.answer, kPadding);
  EXPECT_EQ(own.decodes, 0u);
}

// libtiff's fax decoder keeps runs for the width of a row (or of a tile):
// rows of up to 2^20 pixels read, wider ones are refused before any decode,
// whatever their coding, strips or tiles. Hostile shapes at full size are
// answered at once, in a child limited in time and memory.
TEST(ReadTiffPadding, FaxRowsWiderThanAnyScannerAreRefused) {
  const uint32_t widest = 1u << 20;
  auto strip = [](uint32_t W, uint32_t H, uint16_t compression, const Bytes &data) {
    Handmade m = Grey(W, H, compression, {data});
    m.bps = 1;
    m.photometric = PHOTOMETRIC_MINISWHITE;
    return Build(m);
  };
  // Modified Huffman: a white run of 2^20 is 409 makeup codes of 2560
  // (000000011111), one of 1536 and a terminating code of 0.
  Bytes mh;
  {
    std::string bits;
    for (int k = 0; k < 409; ++k) bits += "000000011111";
    bits += "010011001" /* white 1536 */ "00110101" /* white 0: 2560 * 409 + 1536 = 2^20 */;
    while (bits.size() % 8) bits += '0';
    for (size_t k = 0; k < bits.size(); k += 8)
      mh += static_cast<char>(std::stoi(bits.substr(k, 8), nullptr, 2));
  }
  const struct {
    const char *name;
    Bytes file;
    std::string answer;
  } cases[] = {
      {"g4_row_at_the_bound", strip(widest, 2, COMPRESSION_CCITTFAX4, "\xff"), Size(widest, 2)},
      {"g4_row_past_it", strip(widest + 1, 2, COMPRESSION_CCITTFAX4, "\xff"), kWideFaxRows},
      {"mh_row_at_the_bound", strip(widest, 1, COMPRESSION_CCITTRLE, mh), Size(widest, 1)},
      {"mh_row_past_it", strip(widest + 1, 1, COMPRESSION_CCITTRLE, mh), kWideFaxRows},
      {"g4_row_of_2^25", strip(1u << 25, 1, COMPRESSION_CCITTFAX4, "\xff"), kWideFaxRows},
      {"g4_tiles_past_it", WhiteFaxTiles(widest + 16, 2, widest + 16, 8, "\xff", OwnBytes(1, 1)),
       kWideFaxRows},
      {"g4_tiles_of_2^25-64_x_8_in_pairs",
       WhiteFaxTiles(65536, 16384 / 4, (1u << 25) - 64, 8, Bytes(512, '\xff'),
                     PairsSharingAStart(512, 2)),
       kWideFaxRows},
  };
  for (const auto &c : cases) {
    const std::string p = TempPath(std::string("fax_width_") + c.name + ".tif");
    ASSERT_TRUE(WriteBytes(p, c.file));
    EXPECT_EQ(LimitedAnswer(p, c.answer[0] == '-' ? nullptr : Flat(255)), c.answer) << c.name;
  }
}

// A last strip shorter than the others whose data codes a whole strip's
// rows (as some writers give it) reads exactly: it is not decoded by
// libdeflate, which would leave its end unwritten; the whole strips before
// it are.
TEST(ReadTiffPadding, ADeflateLastStripOfWholeRowsReadsExactly) {
  const Bytes noise = NoisePixels(64 * 16);
  Variant v = Coded("last_strip_whole", COMPRESSION_ADOBE_DEFLATE);
  v.rps = 8;
  v.zipQuality = 1;
  Handmade m = Grey(64, 12, COMPRESSION_ADOBE_DEFLATE, Blocks(v, 64, 16, noise));
  m.rps = 8;
  const Decoded d = ReadCounted("last_strip_whole", Build(m), Pixels([&noise](long i, long k) {
                                  return static_cast<unsigned char>(noise[i * 64 + k]);
                                }));
  EXPECT_EQ(d.answer, Size(64, 12));
  EXPECT_EQ(d.decodes, 2u);
}

}  // namespace
