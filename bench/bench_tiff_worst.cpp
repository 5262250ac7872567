// The slowest TIFF files of at most 1 MB we can build, per coding: data that
// decodes slowly to nothing (LZW Clear codes, empty Deflate blocks, JPEG fill
// bytes) alone or shared by thousands of strips, and the densest data of
// each coding, which codes the most pixels a file of its size may claim.
// Tiles far wider than their image (their padding decoded), tall tiles
// that share their data in pairs (their decodes held), fax rows wider than
// any scanner's, 1-D fax pages of pixel noise (the shortest codes) through
// libtiff and through our own decoder (modified Huffman on words always, a
// Group 3 page libtiff warns about after decoding it), and two valid files
// of Deflate tiles and strips (8192 x 8192, 35 and 42 MB, over 1 MB) are
// timed too. The memory of reading
// large valid files is bench_tiff_memory's. Each file is read (or refused) three times; the fastest time is
// printed, then each coding's worst, which must stay within 2 s on a quiet
// machine; images whose decoding is set by their pixels alone (the densest
// data of a coding, near 2^28 pixels of wide samples) may take 2 s and
// 40 ns a pixel.
//   build/bench/bench_tiff_worst [seconds allowed, default 2]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

struct Candidate {
  const char *coding;
  const char *name;
  std::function<Bytes()> make;
  uint64_t pixels = 0;  // nonzero: a valid image whose time is set by its pixels
  bool big = false;     // a valid file over 1 MB, timed all the same
};

constexpr size_t kOneMB = size_t(1) << 20;
Bytes OneStrip(uint32_t W, uint32_t H, uint16_t compression, const Bytes &data, uint16_t bps,
               bool real);
constexpr double kSecondsAPixel = 40e-9;


// n ranges of `each` bytes: in pairs that share one start (i and i + n/2),
// or each on its own.
std::vector<Handmade::Range> Ranges(uint32_t n, uint32_t each, bool pairs) {
  std::vector<Handmade::Range> r(n);
  for (uint32_t i = 0; i < n; ++i) r[i] = {(pairs ? i % (n / 2) : i) * each, each};
  return r;
}

// Group 4 tiles of (2^25 - 64) x 8, 5 bytes each of their own, for a file
// of about `bytes`, over an image of 2^26 pixels or a little more (a tile
// may have four times the image's pixels).
Bytes WideFaxTilesOwn(size_t bytes) {
  const uint32_t n = static_cast<uint32_t>(bytes / 13);
  const uint32_t W = ((1u << 26) + 8 * n - 1) / (8 * n);
  return WhiteFaxTiles(W, 8 * n, (1u << 25) - 64, 8, Bytes(5 * n, '\xff'), Ranges(n, 5, false));
}

// A valid 8192 x 8192 8-bit Deflate file (a ramp with some noise), written
// by libtiff in tiles of 256 x 256 or strips of 32 rows.
Bytes ValidDeflate(bool tiled) {
  const uint32_t side = 8192;
  Bytes pixels(size_t(side) * side, '\0');
  const Bytes noise = NoisePixels(pixels.size());
  for (size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = static_cast<char>((k % side / 7 + k / side / 5 + (noise[k] & 3)) & 0xFF);
  Variant v = Coded("valid_deflate", COMPRESSION_ADOBE_DEFLATE, tiled ? 256 : 0);
  v.rps = 32;
  const std::string path = TempPath("bench_valid.tif");
  if (!WriteVariant(path, v, side, side, pixels)) return Bytes();
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The densest LZW stream of about 1 MB as an image of real samples of that
// many bits, 16384 wide, as high as it codes (at most 2^28 pixels).
Candidate DensestLzwReals(uint16_t bits) {
  const uint64_t bytesAPixel = bits / 8;
  uint64_t decoded = 0;
  LzwDensest(kOneMB - 8192, true, &decoded);
  const uint64_t rows = std::min<uint64_t>(decoded / bytesAPixel / 16384, (1u << 28) / 16384);
  Candidate c{"LZW", bits == 32 ? "densest stream, float 16384 wide, near 2^28 pixels"
                                : "densest stream, double 16384 wide, as high as it codes",
              [bits, rows] {
                uint64_t d = 0;
                const Bytes s = LzwDensest(kOneMB - 8192, true, &d);
                return OneStrip(16384, static_cast<uint32_t>(rows), COMPRESSION_LZW, s, bits,
                                true);
              }};
  c.pixels = rows * 16384;
  return c;
}

Bytes Row(size_t n) {
  Bytes row;
  for (size_t k = 0; k < n; ++k) row += static_cast<char>(k * 13 % 251);
  return row;
}

// A grey image of W x H in one strip holding `data`.
Bytes OneStrip(uint32_t W, uint32_t H, uint16_t compression, const Bytes &data, uint16_t bps = 8,
               bool real = false) {
  Handmade m = Grey(W, H, compression, {data});
  m.bps = bps;
  if (real) m.extra.push_back(Shorts(TIFFTAG_SAMPLEFORMAT, {SAMPLEFORMAT_IEEEFP}));
  return Build(m);
}

Bytes Bilevel(uint32_t W, uint32_t H, uint16_t compression, const Bytes &data) {
  Handmade m = Grey(W, H, compression, {data});
  m.bps = 1;
  m.photometric = PHOTOMETRIC_MINISWHITE;
  return Build(m);
}

// W x H pixels of noise (half of them 1 samples: runs of one or two
// pixels, the shortest codes) coded by libtiff in one strip of a 1-D fax
// coding (Group 3 without 2-D rows when 3).
Bytes FaxNoise(uint32_t W, uint32_t H, uint16_t compression) {
  const Variant v{"fax_noise", kMW, 1, 1, kU, compression, 0, H};
  return Blocks(v, W, H, NoisePixels(size_t(W + 7) / 8 * H)).at(0);
}

// The densest Deflate data of n zero bytes (zlib at level 9).
Bytes DeflateZeros(uint32_t W, uint32_t H) {
  Variant v = Coded("zeros", COMPRESSION_ADOBE_DEFLATE);
  v.zipQuality = 9;
  v.rps = H;
  return Blocks(v, W, H, FlatPixels(size_t(W) * H, 0)).at(0);
}

std::vector<Candidate> Candidates() {
  const Bytes row1024 = Row(1024), row200 = Row(200);
  // LZW: about 1 MB of Clear codes (9 bits each), less the 32 KB of the
  // directory's arrays when 4096 strips share them.
  const size_t clears = (kOneMB - 4096) * 8 / 9, sharedClears = (kOneMB - 40960) * 8 / 9;
  const size_t empty = (kOneMB - 40960) * 8 / 10;
  return {
      {"none", "8-bit 1024 x 1024", [] { return OneStrip(1024, 1024, 1, FlatPixels(kOneMB, 7)); }},
      {"none", "float 512 x 512",
       [] { return OneStrip(512, 512, 1, FlatPixels(kOneMB, 7), 32, true); }},
      {"PackBits", "8-bit 8192 x 8192 of runs",
       [] {
         Bytes runs;
         for (size_t k = 0; k < 8192 * 8192 / 128; ++k) runs += Bytes("\x81\x05", 2);
         return OneStrip(8192, 8192, COMPRESSION_PACKBITS, runs);
       }},
      {"PackBits", "float 4096 x 4096 of runs",
       [] {
         Bytes runs;
         for (size_t k = 0; k < 4096 * 4096 * 4 / 128; ++k) runs += Bytes("\x81\x00", 2);
         return OneStrip(4096, 4096, COMPRESSION_PACKBITS, runs, 32, true);
       }},
      {"LZW", "old order: one strip of 1 MB of Clear codes, then a row",
       [=] { return OneStrip(200, 1, COMPRESSION_LZW, LzwClearsThenRow(clears, row200, true)); }},
      {"LZW", "old order: 4096 strips on 1 MB of Clear codes, then a row",
       [=] {
         return OnOneBlob(200, 4096, COMPRESSION_LZW, LzwClearsThenRow(sharedClears, row200, true));
       }},
      {"LZW", "4096 strips on 1 MB of Clear codes, then a row",
       [=] {
         return OnOneBlob(200, 4096, COMPRESSION_LZW, LzwClearsThenRow(sharedClears, row200, false));
       }},
      {"LZW", "densest stream, 8-bit 16384 wide, as high as it codes",
       [] {
         uint64_t decoded = 0;
         const Bytes s = LzwDensest(110000, true, &decoded);
         return OneStrip(16384, static_cast<uint32_t>(decoded / 16384), COMPRESSION_LZW, s);
       }},
      {"Deflate", "4096 strips on 1 MB of empty blocks, then a row",
       [=] {
         return OnOneBlob(200, 4096, COMPRESSION_ADOBE_DEFLATE,
                          DeflateEmptyBlocksThenRow(empty, row200));
       }},
      {"Deflate", "one strip of 1 MB of empty blocks, then a row",
       [=] {
         return OneStrip(1024, 1, COMPRESSION_ADOBE_DEFLATE,
                         DeflateEmptyBlocksThenRow(empty, row1024));
       }},
      {"Deflate", "4096 strips on 1 MB of empty blocks of their own codes, then a row",
       [=] {
         return OnOneBlob(200, 4096, COMPRESSION_ADOBE_DEFLATE,
                          DeflateEmptyBlocksThenRow(empty * 10 / 92, row200, true));
       }},
      {"Deflate", "one strip of 1 MB of empty blocks of their own codes, then a row",
       [=] {
         return OneStrip(1024, 1, COMPRESSION_ADOBE_DEFLATE,
                         DeflateEmptyBlocksThenRow(empty * 10 / 92, row1024, true));
       }},
      {"Deflate", "densest zeros, 8-bit 16384 x 16384",
       [] { return OneStrip(16384, 16384, COMPRESSION_ADOBE_DEFLATE, DeflateZeros(16384, 16384)); }},
      {"Deflate", "densest zeros, float 8192 x 8192",
       [] {
         return OneStrip(8192, 8192, COMPRESSION_ADOBE_DEFLATE, DeflateZeros(8192 * 4, 8192), 32,
                         true);
       }},
      {"JPEG", "4096 strips on a stream behind 1 MB of fill bytes",
       [] {
         const Bytes j =
             Blocks(Coded("j64", COMPRESSION_JPEG), 64, 1, FlatPixels(64, 90)).at(0);
         const Bytes soi("\xff\xd8", 2);
         return OnOneBlob(64, 4096, COMPRESSION_JPEG, soi + Bytes(kOneMB - 64 * 1024, '\xff') +
                                                          j.substr(2));
       }},
      {"JPEG", "flat grey 16384 x 12288",
       [] {
         Variant v = Coded("jflat", COMPRESSION_JPEG);
         v.rps = 12288;
         const Bytes j = Blocks(v, 16384, 12288, FlatPixels(size_t(16384) * 12288, 90)).at(0);
         return OneStrip(16384, 12288, COMPRESSION_JPEG, j);
       }},
      {"CCITT Group 4", "white 16384 x 16384",
       [] { return Bilevel(16384, 16384, COMPRESSION_CCITTFAX4, Bytes(2048, '\xff')); }},
      {"CCITT Group 4", "tiles of (2^25-64) x 8 over 65536 x 1024, pairs on one start",
       [] {
         return WhiteFaxTiles(65536, 1024, (1u << 25) - 64, 8, Bytes(128, '\xff'), Ranges(128, 2, true));
       }},
      {"CCITT Group 4", "tiles of (2^25-64) x 8 over 16384 x 4096, pairs on one start",
       [] {
         return WhiteFaxTiles(16384, 4096, (1u << 25) - 64, 8, Bytes(512, '\xff'), Ranges(512, 2, true));
       }},
      {"CCITT Group 4", "tiles of 2^22 x 1 over 1 x 12000, pairs on one start",
       [] { return WhiteFaxTiles(1, 12000, 1u << 22, 1, Bytes(6000, '\xff'), Ranges(12000, 1, true)); }},
      {"CCITT Group 4", "tiles of (2^25-64) x 8, 5 bytes each, 10 KB",
       [] { return WideFaxTilesOwn(10 << 10); }},
      {"CCITT Group 4", "tiles of (2^25-64) x 8, 5 bytes each, 100 KB",
       [] { return WideFaxTilesOwn(100 << 10); }},
      {"CCITT Group 4", "tiles of (2^25-64) x 8, 5 bytes each, 1 MB",
       [] { return WideFaxTilesOwn(kOneMB - 8192); }},
      {"CCITT Group 4", "tiles of 2^20 x 8 (the widest read) over 320 x 8n, 2 bytes each, 1 MB",
       [] {
         const uint32_t n = 100000;
         return WhiteFaxTiles(320, 8 * n, 1u << 20, 8, Bytes(2 * n, '\xff'), Ranges(n, 2, false));
       }},
      {"CCITT Group 4", "one row of 2^25 pixels",
       [] { return Bilevel(1u << 25, 1, COMPRESSION_CCITTFAX4, Bytes(1, '\xff')); }},
      {"CCITT Group 4", "white 2^20 x 256 (the widest rows read)",
       [] { return Bilevel(1u << 20, 256, COMPRESSION_CCITTFAX4, Bytes(32, '\xff')); }},
      {"Deflate", "zeros in tiles of 16 x 2^18 over 1 x 2^26, pairs on one start",
       [] {
         Variant v = Coded("zeros_tile", COMPRESSION_ADOBE_DEFLATE);
         v.zipQuality = 9;
         v.rps = 1u << 18;
         const Bytes z = Blocks(v, 16, 1u << 18, FlatPixels(size_t(16) << 18, 0)).at(0);
         const uint32_t n = 256, each = 2 * static_cast<uint32_t>(z.size());
         Bytes blob;
         for (uint32_t i = 0; i < n / 2; ++i) blob += z + z;
         Handmade m = Grey(1, n << 18, COMPRESSION_ADOBE_DEFLATE, {blob});
         m.tileW = 16;
         m.tileL = 1u << 18;
         m.ranges = Ranges(n, each, true);
         return Build(m);
       }},
      DensestLzwReals(32),
      DensestLzwReals(64),
      {"Deflate (valid)", "8-bit 8192 x 8192 in tiles of 256 x 256", [] { return ValidDeflate(true); },
       0, true},
      {"Deflate (valid)", "8-bit 8192 x 8192 in strips of 32 rows", [] { return ValidDeflate(false); },
       0, true},
      {"CCITT Group 3", "1 MB of fill bits before its rows' end-of-line codes",
       [] { return Bilevel(1024, 1, COMPRESSION_CCITTFAX3, Bytes(kOneMB, '\0')); }},
      {"CCITT modified Huffman", "8-bit rows of 8, 1 MB",
       [] { return Bilevel(8, kOneMB, COMPRESSION_CCITTRLE, Bytes(kOneMB, '\x98')); }},
      // Our own decoder: word-aligned rows always, 1-D blocks that libtiff
      // reports anything about (here data that ends a row early, after
      // libtiff decoded the rest).
      {"CCITT modified Huffman", "noise 1728 wide, 1 MB", [] {
         return Bilevel(1728, 2000, COMPRESSION_CCITTRLE, FaxNoise(1728, 2000, COMPRESSION_CCITTRLE));
       }},
      {"CCITT modified Huffman", "on words: 16-bit rows of 8, 1 MB",
       [] {
         Bytes words;
         for (size_t k = 0; k < kOneMB / 2; ++k) words += Bytes("\x98\0", 2);
         return Bilevel(8, kOneMB / 2, COMPRESSION_CCITTRLEW, words);
       }},
      {"CCITT modified Huffman", "on words: noise 1728 wide, 1 MB", [] {
         return Bilevel(1728, 2000, COMPRESSION_CCITTRLEW,
                        FaxNoise(1728, 2000, COMPRESSION_CCITTRLEW));
       }},
      {"CCITT Group 3", "1-D noise 1728 wide, 1 MB, its last row missing", [] {
         return Bilevel(1728, 1901, COMPRESSION_CCITTFAX3, FaxNoise(1728, 1900, COMPRESSION_CCITTFAX3));
       }},
  };
}

}  // namespace

int main(int argc, char **argv) {
  const double allowed = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string path = TempPath("bench_worst.tif");
  std::vector<std::pair<std::string, double>> worst;  // per coding
  bool byPixelsOk = true;
  std::printf("%-24s %-60s %9s %8s  %s\n", "coding", "file", "bytes", "seconds", "answer");
  for (const Candidate &c : Candidates()) {
    const Bytes file = c.make();
    if (file.size() > kOneMB + 8192 && !c.big) {
      std::printf("%-24s %-60s %9zu  (over 1 MB, skipped)\n", c.coding, c.name, file.size());
      continue;
    }
    WriteBytes(path, file);
    std::string answer;
    const double best = FastestReadAnswer(path, 3, &answer);
    std::printf("%-24s %-60s %9zu %8.3f  %s\n", c.coding, c.name, file.size(), best,
                answer.c_str());
    std::fflush(stdout);
    if (c.pixels > 0) {
      // Set by its pixels: checked alone, against its own bound.
      const double limit = allowed + static_cast<double>(c.pixels) * kSecondsAPixel;
      if (best > limit) {
        std::printf("  OVER its bound of %.1f s for %llu pixels\n", limit,
                    static_cast<unsigned long long>(c.pixels));
        byPixelsOk = false;
      }
      continue;
    }
    auto at = std::find_if(worst.begin(), worst.end(),
                           [&c](const auto &w) { return w.first == c.coding; });
    if (at == worst.end())
      worst.push_back({c.coding, best});
    else
      at->second = std::max(at->second, best);
  }
  std::printf("\nworst per coding (allowed %.1f s):\n", allowed);
  bool ok = byPixelsOk;
  for (const auto &w : worst) {
    std::printf("  %-24s %8.3f s%s\n", w.first.c_str(), w.second,
                w.second > allowed ? "  OVER" : "");
    ok = ok && w.second <= allowed;
  }
  return ok ? 0 : 1;
}
