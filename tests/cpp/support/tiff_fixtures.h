// Files and answers for the TIFF reader's tests (test_readtiff*.cpp): TIFF
// files made here, by hand (any directory a test needs, hostile ones too) or
// by libtiff (real coded strips and tiles), and the reader's answer for a
// file as one line of text, read in this process or in a child limited in
// time and memory.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tifftest {

using Bytes = std::string;

// A file of that name in the folder of the test that is running, made at
// the test's first call and removed with its files when the test ends
// (outside gtest's tests, as in a benchmark, one folder removed at exit).
// Only a test makes files: a call from a table of cases or an initialiser
// of a test program aborts it, naming the file.
std::string TempPath(const std::string &name);
bool WriteBytes(const std::string &path, const Bytes &b);

// ------------------------------------------------------------ answers

// "" when the pixels of a read are right, else what is wrong.
using PixelCheck = std::function<std::string(unsigned char **, uint16_t **, long, long)>;

// What LeggiImg answers for a file: "rc WxH" (then what a pixel check found
// wrong, if anything) when it read the file, "rc | reason" when it refused it.
std::string ReadAnswer(const std::string &path, const PixelCheck &check = nullptr);

// The fastest of `runs` reads of path, in seconds, with the last read's
// answer in *answer (the benchmarks' timing).
double FastestReadAnswer(const std::string &path, int runs, std::string *answer);

// The answer from a child limited in time and in address space: a file that
// makes the reader spin or allocate what a header announces fails here. The
// time limit is a guard against hangs, not a measure of speed.
std::string LimitedAnswer(const std::string &path, const PixelCheck &check = nullptr,
                          unsigned seconds = 5, unsigned extraMB = 100);

int PixelAt(unsigned char **m8, uint16_t **m16, long i, long j);
// Every pixel equals want(i, j).
PixelCheck Pixels(std::function<int(long, long)> want);
PixelCheck Flat(int v);

// "depth WxH", the answer for a file read.
std::string Size(uint64_t w, uint64_t h, int depth = 1);

extern const char *const kBeyond;
extern const char *const kCutShort;
extern const char *const kDamaged;
extern const char *const kTooLarge;
extern const char *const kHugeTiles;
extern const char *const kPadding;
extern const char *const kHeldDecodes;
extern const char *const kWideFaxRows;
extern const char *const kJpegProcess;
extern const char *const kTooManyBlocks;
extern const char *const kGuessedCounts;
extern const char *const kBadHeader;

// ------------------------------------------------------ hand-made files

Bytes le16(unsigned v);
Bytes le32(uint32_t v);

struct Tag {
  uint16_t tag, type;  // 3 SHORT, 4 LONG, 7 UNDEFINED
  uint32_t count;
  Bytes value;
};
Tag Shorts(uint16_t tag, std::vector<uint16_t> v);
Tag Longs(uint16_t tag, std::vector<uint32_t> v);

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
  // When not empty, the strips or tiles are these ranges of the data (the
  // blocks laid end to end): offset from its start and byte count. Blocks
  // may so share bytes.
  struct Range {
    uint32_t at, bytes;
  };
  std::vector<Range> ranges;
  bool dataLast = false;  // the directory first, the data at the end
  uint32_t padTo = 0;     // zeros appended up to this file size
};

Bytes Build(const Handmade &m);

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

void PrintTo(const Variant &v, std::ostream *os);

const uint16_t kU = SAMPLEFORMAT_UINT, kI = SAMPLEFORMAT_INT, kF = SAMPLEFORMAT_IEEEFP;
const uint16_t kMB = PHOTOMETRIC_MINISBLACK, kMW = PHOTOMETRIC_MINISWHITE;

// Writes W x H pixels (rows packed, samples in the machine's order) with
// libtiff. JPEG data is written one strip (or tile) per complete JPEG
// stream, so that libjpeg alone can decode it.
bool WriteVariant(const std::string &path, const Variant &v, uint32_t W, uint32_t H,
                  const Bytes &pixels);
// The stored bytes of every strip or tile of a file's first page.
std::vector<Bytes> RawBlocks(const std::string &path);
// The stored blocks of a W x H image of the variant written by libtiff.
std::vector<Bytes> Blocks(const Variant &v, uint32_t W, uint32_t H, const Bytes &pixels);

Bytes FlatPixels(size_t n, char v);
Bytes NoisePixels(size_t n);

// libjpeg's decode of one complete JPEG stream (through the image library,
// with libjpeg's default accurate transform and upsampling), as 8-bit grey
// rows top first (colour by the image library's luma).
std::vector<std::vector<int>> JpegReference(const Bytes &jpeg);

// 8-bit grey, uncompressed, one strip: a variant to derive others from.
extern const Variant kGrey8;
// kGrey8 in that compression, in one strip (or tiles of that side).
Variant Coded(const char *name, uint16_t compression, uint32_t tile = 0);
// A W x H grey file of the given blocks, as hand-made.
Handmade Grey(uint32_t W, uint32_t H, uint16_t compression, std::vector<Bytes> blocks);
// The JPEG stream up to its scan, ended there.
Bytes WithoutScan(const Bytes &jpeg);

// LZW streams of libtiff's decoder, made of chains: after a Clear, a 0 and
// the newest entry again and again (each string one byte longer, up to entry
// 4095; 4862 codes fill the table), then a Clear. The old coder's streams
// (codes stored from the low bit, widths growing one code later) are the
// denser. The densest stream of `bytes` bytes found by trying every first
// chain, and the zeros it decodes to in *decoded.
Bytes LzwDensest(size_t bytes, bool oldStyle, uint64_t *decoded);

// Data that decodes slowly to nothing, then one row: an LZW stream of
// `clears` Clear codes (libtiff empties its table for each), then the row as
// literal codes and the end code (the old coder's bit order when oldStyle);
// a zlib stream of `empty` empty Deflate blocks, of fixed codes (10 bits
// each) or of codes of their own (92 bits each, every one a table for zlib
// to build), then the row in a last stored block.
Bytes LzwClearsThenRow(size_t clears, const Bytes &row, bool oldStyle);
Bytes DeflateEmptyBlocksThenRow(size_t empty, const Bytes &row, bool dynamic = false);
// `strips` one-row strips of W pixels (W = row size), all on the whole of
// one blob.
Bytes OnOneBlob(uint32_t W, uint32_t strips, uint16_t compression, const Bytes &blob);
// A white bilevel page of W x H (min-is-white: 0xFF is a row like the one
// above in each bit for Group 4) in tiles of tw x tl whose data are the
// given ranges of blob.
Bytes WhiteFaxTiles(uint32_t W, uint32_t H, uint32_t tw, uint32_t tl, const Bytes &blob,
                    std::vector<Handmade::Range> ranges);
// Floats 1 to 12 as a 4 x 3 image in 3 uncompressed strips of one row.
Handmade FloatsOneToTwelve();

// ------------------------------------------------------------ oracles

#ifdef VELIX_TEST_DATA
// The fixtures of the TIFF tests: VELIX_TEST_DATA/<folder>/<name>.
inline std::string DataFile(const std::string &folder, const std::string &name) {
  return std::string(VELIX_TEST_DATA) + "/" + folder + "/" + name;
}
#endif
// Every pixel as a raw netpbm file (P4: 1 is black, read as 0, and 0 as
// 255; P5 of maxval 255) holds it. A file that is not such a PBM or PGM
// fails every check, naming itself.
PixelCheck PnmPixels(const std::string &path);

// data as one PackBits stream, runs of up to 128 equal bytes and literal
// runs between them, running across rows as a writer that codes a whole
// tile at once makes them (tifffile does).
Bytes PackBitsStream(const Bytes &data);

}  // namespace tifftest
