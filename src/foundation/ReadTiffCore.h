// What the parts of the TIFF reader share (private to ReadTiff*.cpp): the
// layout of the first page, the plan of its strips or tiles, the report of
// libtiff's messages, the codings read and the pieces of decoded rows.
//
//   ReadTiff.cpp        entry point, layout, grey levels from the pieces
//   ReadTiffPlan.cpp    the checks of every strip or tile before decoding
//   ReadTiffDecode.cpp  the decodes, in pieces, through libtiff or libdeflate
//   ReadTiffFax.cpp     our own decoder of the 1-D fax codings
//
// Thread safety: the counters are per thread, the bounds set by the test
// hooks are process-wide atomics; nothing else here keeps state.
#pragma once

#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace imgcore {
namespace tiff {

// libtiff's largest single allocation, and the most one tile's decoded rows
// may take; a file that needs more is refused.
constexpr tmsize_t kMaxAlloc = tmsize_t(512) << 20;

// Refusal texts of the TIFF reader (after "TIFF: ").
extern const char *const kDamaged;
extern const char *const kHugeTiles;
extern const char *const kGuessedCounts;
extern const char *const kJpegProcess;
extern const char *const kTooManyBlocks;
extern const char *const kNoFileSize;
extern const char *const kLargeTile;
extern const char *const kPadding;
extern const char *const kHeldDecodes;
extern const char *const kWideFaxRows;

// What libtiff says while one file is read. Nothing is printed: outside a
// strip or tile decode its messages are dropped (a failing call fails the
// read; only the first error is kept, to name why a directory could not be
// read); during one, an error fails the decode whatever the call returns
// (libtiff's tile reader takes a fax decoder's -1 for a count), and so does
// a codec warning, unless the coding is lenient (the 2-D fax codings: rows
// of the wrong length are padded, noted in shortRows; their data ending
// early still fails) or the warning is PackBits' last run crossing the cut
// of a decode stopped at the image's last row (cutAtBottom). A 1-D fax
// block that fails so is decoded again by our own decoder (FaxPath).
struct Report {
  bool decoding = false;
  bool lenient = false;
  bool cutAtBottom = false;
  bool failed = false;
  bool discarded = false;      // PackBits dropped the rest of a run at the end
  bool shortRows = false;      // a fax row of the wrong length was padded
  bool guessedCounts = false;  // libtiff replaced the strip byte counts
  std::string message;         // the first failing message of the decode
  std::string outsideError;    // the first error outside a decode
  // Forgets what the last decode said, as the next one starts.
  void startDecode(bool cut) {
    cutAtBottom = cut;
    failed = discarded = shortRows = false;
    message.clear();
    decoding = true;
  }
};

// libtiff's handlers, with the Report as their user data.
int errorHandler(TIFF *, void *user, const char *module, const char *fmt, va_list ap);
int warningHandler(TIFF *, void *user, const char *module, const char *fmt, va_list ap);
// The reason for a block that failed to decode.
const char *decodeFailure(const Report &r);

// Layouts read (any other is -3).
enum class Kind { Grey, Palette, Rgb };

struct Layout {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, photometric = 0;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t hsub = 1, vsub = 1;  // chroma subsampling of YCbCr JPEG data
  Kind kind = Kind::Grey;
  size_t rowBytes = 0;  // one decoded row of the image, packed
};

// One strip or tile as the directory gives it, and where it is decoded
// from.
struct Block {
  uint64_t offset, bytes;  // where its data lies in the file
  uint64_t decoded;        // the bytes its data must code (a tile whole)
  uint64_t width, rows;    // its pixels across and its rows
  uint64_t top = 0;        // its first row in the image
  // The bytes of its rows that lie in the image, as its decoder writes them
  // (a tile's rows below the image are not decoded). A source block's is
  // the most of the blocks that take their rows from it: what its decode
  // writes.
  uint64_t produce = 0;
  // The block whose decode this one's rows come from: of the blocks that
  // start at this one's offset, the one that decodes the most (the first
  // such). Only that block has the two fields after it: the end of the bytes
  // its decoder gets (the longest byte count of its start, cut where the next
  // start lies) and how many blocks take their rows from its decode.
  size_t source = 0;
  uint64_t end = 0;
  uint32_t uses = 0;
};

// The strips or tiles of the first page.
struct Plan {
  bool tiled = false;
  uint32_t tw = 0, tl = 0;  // tile size
  uint32_t rps = 0;         // rows per strip, at most the image's height
  // The rows a strip's data may code: the directory's RowsPerStrip, which
  // may reach below the image in its last strip (its default, 2^32 - 1,
  // is the image's height).
  uint32_t codedRps = 0;
  uint32_t across = 1;      // tiles across the image (1 for strips)
  std::vector<Block> blocks;
};

// A coding's densest form (ReadTiffPlan.cpp): `need` counts the units a
// block's decoded data takes at the least, `room` the units that a number
// of bytes can hold.
using Need = uint64_t (*)(const Layout &l, const Block &b);
using Room = uint64_t (*)(uint64_t bytes);

struct Coding {
  uint16_t code;
  Need need;           // nullptr: the compression is refused
  Room room;
  uint64_t joinSlack;  // bytes a stream may need more when joined to others
  bool frames;         // each block's JPEG frame header is checked
  bool fax;            // a bilevel fax coding: its rows' width is bounded,
                       // and its blocks are decoded as FaxPath says
  const char *name;    // as the refusal texts name it
};

const Coding *codingOf(uint16_t code);

// Checks every strip or tile of the first page and fills *plan: the blocks
// and where each is decoded from (ReadTiffPlan.cpp). nullptr, or the
// reason for refusing the file.
const char *checkBlocks(TIFF *t, const Layout &l, const Coding &c, std::FILE *f,
                        int64_t fileSize, bool guessedCounts, Plan *plan);

// ---------------------------------------------------- the 1-D fax codings

enum class FaxEnd { Done, Damaged, Early };

// Our own decoder of the 1-D fax codings (ReadTiffFax.cpp), a row at a
// time: modified Huffman rows from a byte (`align` 8) or a 16-bit word (16)
// of the data, counted from its start, Group 3 rows each after an
// end-of-line code (`align` 0; only fill, zeros, may come before it). Strict:
// every row must add up to its width; a code that is none of the colour's
// is damage, data that ends inside a row ends early. The data stays the
// caller's while this lives.
class FaxRows {
 public:
  FaxRows(const unsigned char *data, size_t bytes, bool lsbFirst, unsigned align, uint64_t width);
  // The next row of `width` pixels into row ((width + 7) / 8 bytes, packed,
  // black runs as 1 bits as libtiff writes them), whose bits must all be 0:
  // only the black runs are set.
  FaxEnd next(unsigned char *row);

 private:
  void fill();
  void skip(unsigned k) {  // k <= n_
    acc_ <<= k;
    n_ -= k;
  }
  FaxEnd findEol();
  void alignTo(unsigned bits);  // 8 or 16

  const unsigned char *data_, *p_, *end_;
  bool lsb_;
  unsigned align_;
  uint64_t width_;
  const uint16_t *white_, *black_;  // each colour's codes by their first 13 bits
  uint64_t acc_ = 0;  // the next bits of the data, the first one highest
  unsigned n_ = 0;    // how many bits of acc_ are the data's (at most 56)
};

// Who decodes a page's blocks of a fax coding (ReadTiffDecode.cpp).
enum class FaxPath {
  None,       // not a fax coding
  Library,    // libtiff, leniently: Group 3 with 2-D rows, Group 4
  OnMessage,  // libtiff, then ours when libtiff reports any warning or
              // error for the block: modified Huffman, Group 3 1-D
  Ours,       // ours alone: modified Huffman on 16-bit words
};

// ------------------------------------------------------------- the file

// The file as libtiff and our decodes read it (ReadTiffDecode.cpp): one
// descriptor and one mapping of its bytes, shared. The pages of the
// mapping that the decodes have read are let go every kDropEvery bytes of
// data decoded, so that a large file does not stay in the process's memory
// beside its image (the pages stay in the system's file cache).
class TiffFile {
 public:
  // f stays open while this lives; size is its size.
  TiffFile(std::FILE *f, int64_t size) : f_(f), size_(size) {}
  ~TiffFile();
  TiffFile(const TiffFile &) = delete;
  TiffFile &operator=(const TiffFile &) = delete;
  // libtiff's handle on the file (its reads and its mapping are this
  // object's), or null.
  TIFF *open(const char *name, TIFFOpenOptions *opts);
  int64_t size() const { return size_; }
  std::FILE *stream() const { return f_; }
  // The bytes [offset, offset + n) of the mapping, or null (the file could
  // not be mapped, or the range is not in it).
  const unsigned char *at(uint64_t offset, uint64_t n);
  // Notes that a decode read n bytes of the mapping.
  void decoded(uint64_t n);

  static constexpr uint64_t kDropEvery = uint64_t(32) << 20;

 private:
  static tmsize_t readProc(thandle_t h, void *buf, tmsize_t n);
  static tmsize_t writeProc(thandle_t, void *, tmsize_t);
  static toff_t seekProc(thandle_t h, toff_t off, int whence);
  static int closeProc(thandle_t);
  static toff_t sizeProc(thandle_t h);
  static int mapProc(thandle_t h, void **base, toff_t *size);
  static void unmapProc(thandle_t, void *, toff_t);
  bool map();

  std::FILE *f_;
  int64_t size_;
  uint64_t pos_ = 0;
  unsigned char *base_ = nullptr;
  bool mapTried_ = false;
  uint64_t sinceDrop_ = 0;
};

// -------------------------------------------------------- decoded pieces

// Decoded samples of the image: `rows` rows of `cols` pixels whose first
// one is pixel (y0, x0), each row packed from the first bit of its first
// byte, rows `stride` bytes apart. A piece of a strip spans the image's
// width; a piece of a tile stops at the image's right edge.
struct Piece {
  const unsigned char *data;
  size_t stride;
  uint32_t x0, y0, cols, rows;
};

// The decodes of one page, in pieces (ReadTiffDecode.cpp). Each source
// block is decoded once a pass, from the bytes the plan gives it, and held
// while blocks that take their rows from it are still to come. A strip
// whose decode would take more than the bound of whole strips is decoded a
// row at a time.
class Decoder {
 public:
  Decoder(TIFF *t, const Layout &l, const Plan &plan, Report *report, TiffFile *file);
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
  // 0, -1 (memory) or -3 with the reason in *why.
  int init(const char **why);
  // Hands every piece of the image to visit, the image's rows top to bottom
  // (tiles band by band, left to right), each block decoded again. When
  // rawImage is given (the image's decoded rows, l.rowBytes each), strips
  // that no other strip shares are decoded straight into their rows there
  // (their pieces point into it). Returns false at the first decode that
  // fails (the report says why), true when all were visited or visit
  // returned false to stop.
  bool visit(const std::function<bool(const Piece &)> &visit, unsigned char *rawImage = nullptr);

 private:
  struct Impl;
  Impl *impl_;
};

// ----------------------------------------------- counters and test bounds

// Decodes of strips or tiles and the bytes they wrote, per thread
// (ImgTiffDecodes_ForTest, ImgTiffDecodedBytes_ForTest).
extern thread_local uint64_t decodes;
extern thread_local uint64_t decodedBytes;
// Of those, the Deflate blocks inflated whole by libdeflate
// (ImgTiffInflated_ForTest).
extern thread_local uint64_t inflated;
// The most shared decodes held at once in this thread's last read.
extern thread_local uint64_t heldPeak;
// The most bytes of decode buffers (strip or tile decodes, held decodes,
// kept rows) this thread's last read held at once.
extern thread_local uint64_t bufferBytes, bufferPeak;
// Bytes the JPEG frame-header search read from files, per thread.
extern thread_local uint64_t frameBytes;
// Notes n more (or, with release, fewer) bytes of decode buffers.
inline void holdBuffer(uint64_t n) {
  bufferBytes += n;
  if (bufferBytes > bufferPeak) bufferPeak = bufferBytes;
}
inline void releaseBuffer(uint64_t n) { bufferBytes -= n < bufferBytes ? n : bufferBytes; }

// What all decodes of a page may write beyond three times its image (its
// width rounded up to the tiles' where they are at most kOrdinaryTile wide).
constexpr uint64_t kDecodedSlack = uint64_t(256) << 20;
extern std::atomic<uint64_t> decodedSlack;
// Tiles up to this wide pad their rows freely.
constexpr uint64_t kOrdinaryTile = 1024;
// The most bytes of shared decodes a page may hold at once.
constexpr uint64_t kHeldMax = uint64_t(256) << 20;
extern std::atomic<uint64_t> heldMax;
// The most bytes of decoded rows a real or 32-bit image keeps between its
// two passes.
constexpr uint64_t kKeptRowsMax = uint64_t(256) << 20;
extern std::atomic<uint64_t> keptRowsMax;
// The most bytes one tile's decoded rows may take.
extern std::atomic<uint64_t> tileMax;
// Strips whose decode takes more bytes than this are decoded a row at a
// time.
constexpr uint64_t kWholeStripMax = uint64_t(256) << 20;
extern std::atomic<uint64_t> wholeStripMax;

}  // namespace tiff
}  // namespace imgcore
