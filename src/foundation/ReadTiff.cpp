// TIFF files through libtiff (ReadImgCore.h, contract in ReadImg.h).
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"
#include "foundation/numerics.h"

namespace imgcore {
namespace {

using imgfile::FilePtr;
using imgfile::fileSizeOf;
using imgfile::rangeInFile;

// TIFF files go to libtiff (chosen by their byte-order mark, not their name):
// the image library's own TIFF loader crashes or asks for gigabytes on small
// corrupt files. The results are those the image library gives for the same
// layouts (see ReadImg.h).
//
// Nothing is allocated for pixels before the first page has passed these
// checks, in this order (each refusal leaves its reason for
// ImgRefusalDetail): libtiff reads the directory; the image has at most 2^28
// pixels; its layout is one of those read; its compression has a row in
// kTiffCodings; a tile is not far larger than the image; a fax-coded row is
// not wider than kFaxWidestRow; the file has room
// for the offset and the byte count of every strip or tile; every strip or
// tile lies in the file; its byte counts are the file's own, not libtiff's
// guess; and the decoded bytes can be coded at the compression's densest
// coding, both each block (strip or tile) in the bytes its decoder gets and
// all blocks together in the distinct bytes they cover. For JPEG, the frame
// header of every block is found first. Last, what all decodes write
// together (a tile's padding, and decodes held for later blocks, counted)
// must stay within three times the image's bytes and kDecodedSlack.
//
// Blocks may point at the same bytes: a writer may store one blank strip
// once, and a hostile file may point thousands of strips at one blob that
// decodes slowly to little (empty Deflate blocks, LZW Clear codes, JPEG fill
// bytes). So no byte is decoded twice: blocks that start at the same byte
// are decoded once, from the longest of their byte counts, and each takes
// its rows from that decode; any other block's bytes end where the next
// block's begin. The time to read or refuse a file is then bounded by its
// distinct bytes and its pixels, whatever its strips share. A valid file is
// untouched (its blocks do not overlap), and so is one whose writer gave
// compressed strips the byte count of raw rows, running into the strips
// after them: each decoder still gets exactly its own data.
//
// The file-wide bound counts the bytes that blocks share once and every
// block's pixels: a short file cannot claim a large image by pointing all
// its strips at one strip's data, and is answered at once, before any
// decode. The checks do work in proportion to the file and to its strip
// count (which the file bounds): JPEG's search for the frame header walks
// each block's bytes up to the next block's, so each byte once at most.
//
// While a strip or tile is decoded, a warning of its codec (libjpeg's
// "premature end" among them) fails the read like an error: the decoders
// fill what is missing instead of stopping. Only the bilevel fax codings keep
// libtiff's leniency (a row of the wrong length is padded); their data
// ending early is still an error.

// libtiff's largest single allocation; a file that needs more is refused.
constexpr tmsize_t kTiffMaxAlloc = tmsize_t(512) << 20;

// Tiles may reach past the image (a small image in one tile of a standard
// size), but a tile of more than four times the image's pixels and more than
// this many pixels is refused: decoding it would cost far more than the image.
constexpr uint64_t kTileSlackPixels = uint64_t(1) << 22;

// What all decodes of a page may write together: three times the image's
// decoded bytes and this much more (with the image's own matrix, at most 4
// bytes an 8-bit pixel and 256 MB). A strip's rows are the image's, but a
// tile's rows run on past the image's right edge (its rows below the image
// are not decoded): a tile of a few bytes may code millions of padding
// pixels (Group 4 codes a white row in one bit, whatever its width), each
// written at its decode, and a decode shared by several tiles is held until
// the last of them. Valid tiles no wider than the image decode less than
// twice its bytes; a small image in one tile of a standard size stays
// within the slack.
// (ImgTiffDecodedSlack_ForTest lowers the slack.)
constexpr uint64_t kDecodedSlack = uint64_t(256) << 20;
std::atomic<uint64_t> decodedSlack{kDecodedSlack};

// libtiff's fax decoder keeps arrays of runs for the width of one row (of
// a tile, for tiles): 16 bytes a pixel for the 2-D codings, 8 for the 1-D
// ones, from a header of a few bytes. Rows wider than this are refused: no
// scanner makes them (2^20 pixels are 11 m at 2400 dpi).
constexpr uint64_t kFaxWidestRow = uint64_t(1) << 20;

const char *const kTiffDamaged = "the pixel data is damaged";
const char *const kTiffHugeTiles = "its tiles are far larger than the image";
const char *const kTiffGuessedCounts = "its strip byte counts are missing or wrong";
const char *const kTiffJpegProcess = "JPEG data other than sequential Huffman-coded is not read";
const char *const kTiffTooManyBlocks =
    "the header announces more strips or tiles than the file can hold";
const char *const kTiffNoFileSize = "the size of the file cannot be told";
const char *const kTiffWideBand = "a row of its tiles needs more than 512 MiB";
const char *const kTiffPadding = "its tiles decode to far more than the image";
const char *const kTiffWideFaxRows = "its fax-coded rows are wider than 2^20 pixels";

}  // namespace

bool isTiffFile(const char *path) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return false;
  unsigned char m[4];
  if (std::fread(m, 1, 4, f.get()) != 4) return false;
  const bool le = m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0;
  const bool be = m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43);
  return le || be;
}

namespace {

// What libtiff says while one file is read. Nothing is printed: outside a
// strip or tile decode its messages are dropped (a failing call fails the
// read; only the first error is kept, to name why a directory could not be
// read), during one they are kept and a codec warning marks the decode as
// failed unless the coding is lenient.
struct TiffReport {
  bool decoding = false;
  bool lenient = false;
  bool warned = false;
  bool guessedCounts = false;  // libtiff replaced the strip byte counts
  std::string message;         // the first message of the current decode
  std::string outsideError;    // the first error outside a decode
};

void noteTiffMessage(std::string *to, const char *fmt, va_list ap) {
  if (!to->empty()) return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  *to = text;
}

int tiffErrorHandler(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  auto *r = static_cast<TiffReport *>(user);
  if (r) noteTiffMessage(r->decoding ? &r->message : &r->outsideError, fmt, ap);
  return 1;
}

int tiffWarningHandler(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *r = static_cast<TiffReport *>(user);
  if (!r) return 1;
  // A strip byte count that is missing, or does not fit the file or the
  // rows, is replaced by libtiff's own guess from the image size: the strip
  // would then be read with whatever bytes follow it.
  if (!r->decoding && std::strstr(fmt, "calculating from imagelength")) r->guessedCounts = true;
  if (!r->decoding) return 1;
  // Streams of libtiff's first LZW coder are announced when their decode
  // starts; they are valid data.
  if (module && std::strcmp(module, "LZWPreDecode") == 0) return 1;
  noteTiffMessage(&r->message, fmt, ap);
  if (!r->lenient) r->warned = true;
  return 1;
}

// Why libtiff could not read the first directory. It makes up the missing
// entries of a strip or tile offset array shorter than the strips the image
// size announces (zeros, which the checks below refuse), but only up to a
// million of them; beyond, it gives up with "Incorrect count". Any other
// failure is a header it cannot read.
const char *tiffOpenFailure(const TiffReport &r) {
  if (r.outsideError.find("Incorrect count for") != std::string::npos) return kTiffTooManyBlocks;
  return imglib::kBadHeader;
}

// Texts by which libtiff's codecs and libjpeg say that the data ran out.
const char *const kTiffEndTexts[] = {"Not enough data", "not terminated with EOI",
                                     "Premature end", "Premature EOF", "Read error",
                                     "ZLib error"};

// The reason for a strip or tile that failed to decode.
const char *tiffDecodeFailure(const TiffReport &r) {
  for (const char *t : kTiffEndTexts)
    if (r.message.find(t) != std::string::npos) return imglib::kEndsEarly;
  return kTiffDamaged;
}

struct TiffCloser {
  void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Layouts read (any other is -3).
enum class TiffKind { Grey, Palette, Rgb };

struct TiffLayout {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 1, fmt = SAMPLEFORMAT_UINT, photometric = 0;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t hsub = 1, vsub = 1;  // chroma subsampling of YCbCr JPEG data
  TiffKind kind = TiffKind::Grey;
  size_t rowBytes = 0;  // one decoded row, packed
};

// ------------------------------------------------- TIFF: densest codings

// One strip or tile as the directory gives it, and where it is decoded
// from.
struct TiffBlock {
  uint64_t offset, bytes;  // where its data lies in the file
  uint64_t decoded;        // the bytes its data must code (a tile whole)
  uint64_t width, rows;    // its pixels across and its rows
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
struct TiffPlan {
  bool tiled = false;
  uint32_t tw = 0, tl = 0;  // tile size
  uint32_t rps = 0;         // rows per strip
  std::vector<TiffBlock> blocks;
};

// A coding's densest form, in units of its own: `need` counts the units a
// block's decoded data takes at the least, `room` the units that a number of
// bytes can hold. A block must fit the bytes its decoder gets; the blocks of
// a file together must fit the distinct bytes they cover, so that blocks
// which share bytes cannot claim more pixels than those bytes code. For a
// valid file, whose blocks do not overlap, those bytes are the sum of the
// byte counts, and every room below but LZW's adds up (room(a) + room(b) <=
// room(a + b), the halves rounded down included): a file whose every block
// fits its bytes fits the file-wide bound too.
using TiffNeed = uint64_t (*)(const TiffLayout &l, const TiffBlock &b);
using TiffRoom = uint64_t (*)(uint64_t bytes);

uint64_t bytesRoom(uint64_t bytes) { return bytes; }
uint64_t halfBytesRoom(uint64_t bytes) { return bytes / 2; }

// No compression: every decoded byte is stored.
uint64_t rawNeed(const TiffLayout &, const TiffBlock &b) { return b.decoded; }

// PackBits: a run of at most 128 equal bytes takes two bytes.
uint64_t packBitsNeed(const TiffLayout &, const TiffBlock &b) { return (b.decoded + 127) / 128; }

// Deflate: a 258-byte match takes at least a 1-bit length and a 1-bit
// distance code, so at most 1032 bytes come out of a byte.
uint64_t deflateNeed(const TiffLayout &, const TiffBlock &b) { return (b.decoded + 1031) / 1032; }

// LZW as libtiff decodes it. Each stream starts with a Clear code; after a
// Clear the k-th code can only name a string of at most k bytes (each new
// entry is the previous string plus one byte), and no string longer than that
// of entry 4095 (3839 bytes: codes have at most 12 bits). Codes are 9 bits
// wide until entry 511 exists, then 10, 11 and 12 bits (the old coder's
// widths, which change one code later than the current one's: the denser
// of the two); the table is full after the 4862nd code, and a Clear (as wide
// as the code it stands for) must follow. The densest stream is therefore
// one Clear, a shorter chain of longest strings and its Clear, then full
// chains, 12-bit Clears between them: checked against a search over every
// split of the bits into chains.
struct LzwBand {
  uint64_t first, last, width;  // codes first..last after a Clear
};
const LzwBand kLzwBands[] = {{1, 255, 9}, {256, 767, 10}, {768, 1791, 11}, {1792, 4862, 12}};
constexpr uint64_t kLzwLongest = 3839, kLzwChain = 4862;

uint64_t lzwWidth(uint64_t k) {
  for (const LzwBand &band : kLzwBands)
    if (k <= band.last) return band.width;
  return 12;
}

// Bits of codes 1..k after a Clear.
uint64_t lzwBits(uint64_t k) {
  uint64_t bits = 0;
  for (const LzwBand &band : kLzwBands)
    if (k >= band.first) bits += (std::min(k, band.last) - band.first + 1) * band.width;
  return bits;
}

// The most codes after a Clear that fit in bits (at most a full chain).
uint64_t lzwCodesIn(uint64_t bits) {
  uint64_t k = 0;
  for (const LzwBand &band : kLzwBands) {
    const uint64_t n = std::min(band.last - band.first + 1, bits / band.width);
    k += n;
    if (n <= band.last - band.first) break;
    bits -= n * band.width;
  }
  return k;
}

// Bytes named by codes 1..k after a Clear.
uint64_t lzwOutput(uint64_t k) {
  const uint64_t m = std::min(k, kLzwLongest);
  return m * (m + 1) / 2 + (k - m) * kLzwLongest;
}

// The most bytes a stream of `bytes` bytes decodes to (bytes lie in the
// file, so they are far below 2^61).
uint64_t lzwMostDecoded(uint64_t bytes) {
  const uint64_t chainBits = lzwBits(kLzwChain);
  uint64_t bits = bytes * 8;
  if (bits < 9) return 0;
  bits -= 9;
  if (bits < chainBits) return lzwOutput(lzwCodesIn(bits));
  const uint64_t full = (bits + 12) / (chainBits + 12);
  const uint64_t rest = bits - full * chainBits - (full - 1) * 12;
  uint64_t k = lzwCodesIn(rest);
  while (k > 0 && lzwBits(k) + lzwWidth(k + 1) > rest) --k;
  return full * lzwOutput(kLzwChain) + lzwOutput(k);
}

// Many streams against one. lzwMostDecoded does not add up: the densest
// streams A of a bytes and B of b bytes may each use all their bits, and one
// stream that holds both must write B's leading Clear at the width in force
// where A ends (up to 12 bits) instead of 9. Write A's codes, then B's with
// that wider Clear: libtiff decodes the first part exactly as A (same start),
// the Clear empties the table as B's start does, and the rest decodes as B.
// That stream has at most 8a + 8b + 3 bits, so it fits a + b + 1 bytes:
// f(a) + f(b) <= f(a + b + 1), f being the densest stream's output
// (lzwMostDecoded, which grows with its bytes). By induction, n streams that
// do not overlap, of b_i bytes, decode to at most f(b_1 + ... + b_n + n - 1)
// <= f(U + n), U the distinct bytes of the file: the file-wide bound adds one
// byte a stream (kTiffCodings' joinSlack). The byte is needed: two strips of
// 6176 bytes, each its densest stream, decode to f(12353), 3839 bytes (one
// longest string) more than f(12352).
uint64_t lzwRoom(uint64_t bytes) { return lzwMostDecoded(bytes); }

// JPEG: only sequential Huffman coding (baseline or extended; arithmetic
// coding codes a block in a fraction of a bit, progressive data is refused
// by libtiff). There every 8 x 8 block of every component takes at least one
// bit. A component subsampled by (h, v) (the chroma of YCbCr data, as
// libtiff requires) has ceil(ceil(width / h) / 8) x ceil(ceil(rows / v) / 8)
// blocks: the count of a scan of that component alone, the fewest. The
// frame header of each block is found first (jpegFrames below).
uint64_t jpegNeed(const TiffLayout &l, const TiffBlock &b) {
  auto blocks = [&b](uint64_t h, uint64_t v) {
    return ((b.width + h - 1) / h + 7) / 8 * (((b.rows + v - 1) / v + 7) / 8);
  };
  const bool ycbcr = l.photometric == PHOTOMETRIC_YCBCR;
  const uint64_t total =
      ycbcr ? blocks(1, 1) + 2 * blocks(l.hsub, l.vsub) : l.spp * blocks(1, 1);
  return (total + 7) / 8;
}

// The fax codings (bilevel). The 2-D ones code a row like the one above it
// in one bit, whatever its width: Group 4 one bit a row; Group 3 also needs
// its end-of-line code (12 bits) before every row; modified Huffman rows
// start on a byte (on a 16-bit word for the word-aligned variant).
uint64_t group4Need(const TiffLayout &, const TiffBlock &b) { return (b.rows + 7) / 8; }
uint64_t group3Need(const TiffLayout &, const TiffBlock &b) { return (b.rows * 12 + 7) / 8; }
uint64_t huffmanNeed(const TiffLayout &, const TiffBlock &b) { return b.rows; }

// ------------------------------------------ JPEG: the frame header of a block
//
// libjpeg reads a block's data as one stream. It must start with SOI (FF D8);
// then, up to the frame header, each marker must follow the segment before
// it directly (FF fill bytes may come between; any other byte is extraneous
// data, a libjpeg warning on which our decode fails), and a second SOI, a
// scan (SOS) or EOI before the frame, or a marker libjpeg does not know, is
// an error. So one walk from marker to marker, by segment length, finds the
// frame marker of a block or the first byte that rules it out, and reads
// nothing else.
//
// Each walk goes through the bytes its block's decoder gets (up to where the
// next block starts, TiffBlock::end), which no other walk reads: the walks
// read each byte of the file once at most.

// Bytes the walks have read from files, per thread (ImgTiffFrameBytes_ForTest).
thread_local uint64_t tiffFrameBytes = 0;

// Reads the file through a window that follows the walks. They move forward,
// in order of their blocks' offsets, but a step looks up to two bytes past
// the end of its block, where the next walk starts, so the window opens a
// little before the byte asked for.
class ByteWindow {
 public:
  ByteWindow(std::FILE *f, uint64_t size) : f_(f), size_(size), buf_(kSize) {}
  // The byte at pos; -1 past the end of the file or when it cannot be read.
  int at(uint64_t pos) {
    if (pos >= size_) return -1;
    if (pos < start_ || pos - start_ >= len_) {
      start_ = pos > kBack ? pos - kBack : 0;
      len_ = 0;
      if (fseeko(f_, static_cast<off_t>(start_), SEEK_SET) != 0) return -1;
      len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
      tiffFrameBytes += len_;
      if (pos - start_ >= len_) return -1;
    }
    return buf_[pos - start_];
  }

 private:
  static constexpr size_t kSize = size_t(1) << 16;
  static constexpr uint64_t kBack = 16;
  std::FILE *f_;
  uint64_t size_;
  std::vector<unsigned char> buf_;
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// What a walk found: the frame marker (0xC0..0xCF) and its position, or
// nothing (frame 0): the data is damaged.
struct JpegFrame {
  unsigned frame = 0;
  uint64_t at = 0;
};

// Where a walk stands: 2 pos when the FF of a marker is due at pos, 2 pos + 1
// when the byte at pos follows an FF (the marker code, or one more FF).
constexpr uint64_t jpegKey(uint64_t pos, bool inMarker) { return 2 * pos + (inMarker ? 1 : 0); }

// Markers before the frame header that carry a segment (DHT, DAC, DQT,
// DNL, DRI, APPn, COM), and frame markers (SOF0..SOF15; 0xC8 is a frame
// marker libjpeg refuses).
bool jpegSegmentMarker(int c) {
  return c == 0xC4 || c == 0xCC || (c >= 0xDB && c <= 0xDD) || (c >= 0xE0 && c <= 0xEF) ||
         c == 0xFE;
}
bool jpegFrameMarker(int c) { return c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xCC; }

// One step of a walk at key: true with the next key, or false with the
// outcome in *found (left as damaged unless a frame marker is found).
bool jpegStep(ByteWindow &w, uint64_t key, uint64_t *next, JpegFrame *found) {
  const uint64_t pos = key / 2;
  const int c = w.at(pos);
  if (key % 2 == 0) {
    if (c != 0xFF) return false;
    *next = jpegKey(pos + 1, true);
    return true;
  }
  if (c == 0xFF) {
    *next = jpegKey(pos + 1, true);
    return true;
  }
  if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {  // TEM, RSTn: no segment
    *next = jpegKey(pos + 1, false);
    return true;
  }
  if (jpegFrameMarker(c)) {
    found->frame = static_cast<unsigned>(c);
    found->at = pos;
    return false;
  }
  if (!jpegSegmentMarker(c)) return false;  // FF 00, SOI, SOS, EOI, unknown, or the end
  const int hi = w.at(pos + 1), lo = w.at(pos + 2);
  if (hi < 0 || lo < 0) return false;
  const uint64_t len = static_cast<uint64_t>(hi) << 8 | static_cast<uint64_t>(lo);
  if (len < 2) return false;
  *next = jpegKey(pos + 1 + len, false);
  return true;
}

// The frame header of the bytes [from, end): they must start with SOI, and
// the frame marker must lie before end.
JpegFrame jpegFrameIn(ByteWindow &w, uint64_t from, uint64_t end) {
  JpegFrame found;
  if (end - from < 2 || w.at(from) != 0xFF || w.at(from + 1) != 0xD8) return found;
  uint64_t key = jpegKey(from + 2, false), next = 0;
  while (key / 2 < end && jpegStep(w, key, &next, &found)) key = next;
  return found;
}

// The frame of every block (in the order of blocks): the one found in the
// bytes of its source block's decode.
std::vector<JpegFrame> jpegFrames(std::FILE *f, uint64_t fileSize,
                                  const std::vector<TiffBlock> &blocks) {
  ByteWindow win(f, fileSize);
  std::vector<size_t> sources;
  for (size_t k = 0; k < blocks.size(); ++k)
    if (blocks[k].source == k) sources.push_back(k);
  std::sort(sources.begin(), sources.end(), [&blocks](size_t a, size_t b) {
    return blocks[a].offset < blocks[b].offset;
  });
  std::vector<JpegFrame> frames(blocks.size());
  for (size_t k : sources) frames[k] = jpegFrameIn(win, blocks[k].offset, blocks[k].end);
  for (size_t k = 0; k < blocks.size(); ++k) frames[k] = frames[blocks[k].source];
  return frames;
}

// A JPEG block's frame must be a sequential Huffman-coded one.
const char *jpegCheck(const JpegFrame &f) {
  if (f.frame == 0) return kTiffDamaged;
  if (f.frame != 0xC0 && f.frame != 0xC1) return kTiffJpegProcess;
  return nullptr;
}

struct TiffCoding {
  uint16_t code;
  TiffNeed need;       // nullptr: the compression is refused
  TiffRoom room;
  uint64_t joinSlack;  // bytes a stream may need more when joined to others
  bool frames;         // each block's JPEG frame header is checked
  bool fax;            // a bilevel fax coding: codec warnings are not
                       // failures, and its rows' width is bounded
  const char *name;    // as the refusal texts name it
};

// Every compression libtiff may decode. Those without a bound that a check of
// the strip and tile sizes can prove are refused: their densest codings (a
// run or a long match in a few bits, arithmetic coding) leave no useful limit.
const TiffCoding kTiffCodings[] = {
    {COMPRESSION_NONE, rawNeed, bytesRoom, 0, false, false, "uncompressed"},
    {COMPRESSION_PACKBITS, packBitsNeed, halfBytesRoom, 0, false, false, "PackBits"},
    {COMPRESSION_LZW, rawNeed, lzwRoom, 1, false, false, "LZW"},
    {COMPRESSION_ADOBE_DEFLATE, deflateNeed, bytesRoom, 0, false, false, "Deflate"},
    {COMPRESSION_DEFLATE, deflateNeed, bytesRoom, 0, false, false, "Deflate"},
    {COMPRESSION_JPEG, jpegNeed, bytesRoom, 0, true, false, "JPEG"},
    {COMPRESSION_CCITTRLE, huffmanNeed, bytesRoom, 0, false, true, "CCITT modified Huffman"},
    {COMPRESSION_CCITTRLEW, huffmanNeed, halfBytesRoom, 0, false, true,
     "CCITT modified Huffman"},
    {COMPRESSION_CCITTFAX3, group3Need, bytesRoom, 0, false, true, "CCITT Group 3 fax"},
    {COMPRESSION_CCITTFAX4, group4Need, bytesRoom, 0, false, true, "CCITT Group 4 fax"},
    {COMPRESSION_OJPEG, nullptr, nullptr, 0, false, false, "old-style JPEG"},
    {COMPRESSION_NEXT, nullptr, nullptr, 0, false, false, "NeXT"},
    {COMPRESSION_THUNDERSCAN, nullptr, nullptr, 0, false, false, "ThunderScan"},
    {COMPRESSION_PIXARLOG, nullptr, nullptr, 0, false, false, "PixarLog"},
    {COMPRESSION_JBIG, nullptr, nullptr, 0, false, false, "JBIG"},
    {COMPRESSION_SGILOG, nullptr, nullptr, 0, false, false, "SGI LogLuv"},
    {COMPRESSION_SGILOG24, nullptr, nullptr, 0, false, false, "SGI LogLuv"},
    {COMPRESSION_LERC, nullptr, nullptr, 0, false, false, "LERC"},
    {COMPRESSION_LZMA, nullptr, nullptr, 0, false, false, "LZMA"},
    {COMPRESSION_ZSTD, nullptr, nullptr, 0, false, false, "ZSTD"},
    {COMPRESSION_WEBP, nullptr, nullptr, 0, false, false, "WebP"},
    {COMPRESSION_JXL, nullptr, nullptr, 0, false, false, "JPEG XL"},
};

const TiffCoding *tiffCodingOf(uint16_t code) {
  for (const TiffCoding &c : kTiffCodings)
    if (c.code == code) return &c;
  return nullptr;
}

uint64_t addCapped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The bytes that the blocks cover, each counted once.
uint64_t distinctBytes(const std::vector<TiffBlock> &blocks) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, end)
  ranges.reserve(blocks.size());
  for (const TiffBlock &b : blocks)
    if (b.bytes > 0) ranges.push_back({b.offset, b.offset + b.bytes});
  std::sort(ranges.begin(), ranges.end());
  uint64_t total = 0, end = 0;
  for (const auto &r : ranges) {
    const uint64_t from = std::max(r.first, end);
    if (r.second > from) total += r.second - from;
    end = std::max(end, r.second);
  }
  return total;
}

// Gives each block its source block and each source the bytes its decoder
// gets and the bytes it writes. Blocks without bytes are their own sources (the checks refuse them:
// no coding codes a row in no bytes) and cut no other block short.
void planDecodes(std::vector<TiffBlock> *blocks) {
  std::vector<TiffBlock> &bl = *blocks;
  std::vector<size_t> order;
  order.reserve(bl.size());
  for (size_t k = 0; k < bl.size(); ++k) {
    bl[k].source = k;
    bl[k].end = bl[k].offset + bl[k].bytes;
    bl[k].uses = 1;
    if (bl[k].bytes > 0) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&bl](size_t a, size_t b) { return bl[a].offset < bl[b].offset; });
  for (size_t i = 0; i < order.size();) {
    size_t j = i, source = order[i];
    uint64_t longest = 0, produce = 0;
    for (; j < order.size() && bl[order[j]].offset == bl[order[i]].offset; ++j) {
      const TiffBlock &b = bl[order[j]];
      longest = std::max(longest, b.bytes);
      produce = std::max(produce, b.produce);
      if (b.decoded > bl[source].decoded) source = order[j];
    }
    TiffBlock &s = bl[source];
    s.produce = produce;
    s.end = s.offset + longest;
    if (j < order.size()) s.end = std::min(s.end, bl[order[j]].offset);
    s.uses = static_cast<uint32_t>(j - i);
    for (size_t k = i; k < j; ++k) bl[order[k]].source = source;
    i = j;
  }
}

// Every strip or tile of the page must lie in the file and be codable in the
// bytes its decoder gets, and all of them in the distinct bytes they cover.
// Fills *plan: the blocks and where each is decoded from. nullptr, or the
// reason for refusing the file. Its work and memory are in proportion to the
// file's size (the blocks are bounded by it first).
const char *tiffBlocksCheck(TIFF *t, const TiffLayout &l, const TiffCoding &c, std::FILE *f,
                            int64_t fileSize, bool guessedCounts, TiffPlan *plan) {
  plan->tiled = TIFFIsTiled(t) != 0;
  uint64_t blockW = l.w, rowBytes = l.rowBytes, count = 0;
  if (plan->tiled) {
    uint32_t tw = 0, tl = 0;
    if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &tl) ||
        tw < 1 || tl < 1)
      return kTiffDamaged;
    const uint64_t tilePixels = static_cast<uint64_t>(tw) * tl;
    if (tilePixels > kTileSlackPixels && tilePixels / 4 > static_cast<uint64_t>(l.w) * l.h)
      return kTiffHugeTiles;
    if (c.fax && tw > kFaxWidestRow) return kTiffWideFaxRows;
    plan->tw = tw;
    plan->tl = tl;
    blockW = tw;
    rowBytes = (static_cast<uint64_t>(tw) * l.spp * l.bps + 7) / 8;
    count = static_cast<uint64_t>((l.w + tw - 1) / tw) * ((l.h + tl - 1) / tl);
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps < 1 || rps > l.h) rps = l.h;
    plan->rps = rps;
    count = (static_cast<uint64_t>(l.h) + rps - 1) / rps;
    if (c.fax && l.w > kFaxWidestRow) return kTiffWideFaxRows;
  }
  // Each block has an offset and a byte count in the file, of 2 bytes each
  // at the least, unless a single one is held in its directory entries:
  // nothing below is made for more blocks than the file can describe.
  if (count > 1 && count > static_cast<uint64_t>(fileSize) / 4) return kTiffTooManyBlocks;
  if ((plan->tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t)) < count) return kTiffDamaged;
  std::vector<TiffBlock> &blocks = plan->blocks;
  blocks.assign(static_cast<size_t>(count), TiffBlock());
  for (uint64_t i = 0; i < count; ++i) {
    int err = 0;
    TiffBlock &b = blocks[i];
    b.offset = TIFFGetStrileOffsetWithErr(t, static_cast<uint32_t>(i), &err);
    b.bytes = TIFFGetStrileByteCountWithErr(t, static_cast<uint32_t>(i), &err);
    if (err) return kTiffDamaged;
    if (!rangeInFile(b.offset, b.bytes, fileSize)) return imglib::kEndsEarly;
    b.width = blockW;
    b.rows = plan->tiled ? plan->tl : std::min<uint64_t>(plan->rps, l.h - i * plan->rps);
    b.decoded = b.rows * rowBytes;
    // A tile's band starts at row tl * (i / tiles across); none lies below
    // the image.
    const uint64_t top = plan->tiled ? i / ((l.w + plan->tw - 1) / plan->tw) * plan->tl : 0;
    b.produce = std::min<uint64_t>(b.rows, l.h - top) * rowBytes;
  }
  // libtiff's guess lies in the file (else the file ends early, above), but
  // the bytes it takes are not known to be the block's.
  if (guessedCounts) return kTiffGuessedCounts;
  planDecodes(&blocks);
  std::vector<JpegFrame> frames;
  if (c.frames) frames = jpegFrames(f, static_cast<uint64_t>(fileSize), blocks);
  // need: what all blocks must code. A block takes its rows from its
  // source's decode, whose bytes must code them.
  uint64_t need = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (c.frames)
      if (const char *why = jpegCheck(frames[i])) return why;
    const TiffBlock &s = blocks[blocks[i].source];
    const uint64_t n = c.need(l, blocks[i]);
    if (n > c.room(s.end - s.offset)) return imglib::kBeyondFile;
    need = addCapped(need, n);
  }
  const uint64_t shared = addCapped(distinctBytes(blocks), c.joinSlack * count);
  if (need > c.room(shared)) return imglib::kBeyondFile;
  // What the decodes write together, each source once (those held for
  // later tiles included): bounded by the image, whatever its tiles'
  // padding.
  uint64_t written = 0;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].source == i) written = addCapped(written, blocks[i].produce);
  const uint64_t image = static_cast<uint64_t>(l.h) * l.rowBytes;
  return written > 3 * image + decodedSlack.load(std::memory_order_relaxed) ? kTiffPadding
                                                                             : nullptr;
}

// ---------------------------------------------------- TIFF: rows and pixels

// Copies the first n bits of src into dst from bit `at` on, most significant
// bit first as TIFF packs samples of less than a byte. The bits of dst before
// `at` are kept; those after the copy in its last byte are not.
void putBits(unsigned char *dst, uint64_t at, const unsigned char *src, uint64_t n) {
  if (n == 0) return;
  unsigned char *d = dst + at / 8;
  const unsigned s = static_cast<unsigned>(at % 8);
  const uint64_t srcBytes = (n + 7) / 8;
  if (s == 0) {
    std::memcpy(d, src, static_cast<size_t>(srcBytes));
    return;
  }
  const uint64_t dstBytes = (s + n + 7) / 8;
  d[0] = static_cast<unsigned char>((d[0] & (0xFF00u >> s)) | (src[0] >> s));
  for (uint64_t k = 1; k < dstBytes; ++k) {
    unsigned v = (static_cast<unsigned>(src[k - 1]) << (8 - s)) & 0xFFu;
    if (k < srcBytes) v |= static_cast<unsigned>(src[k]) >> s;
    d[k] = static_cast<unsigned char>(v);
  }
}

// ------------------------------------------ the 1-D fax codings, in full
//
// libtiff 4.5.0 sizes its array of runs for a 1-D coded row (modified
// Huffman, Group 3 without 2-D rows) one run too short when the width is a
// multiple of 32: a row that changes colour at every pixel and starts
// black (a zero white run, then one run a pixel) fails as "Buffer overflow",
// though it is valid (a one-pixel checkerboard). A block that fails so is
// decoded here instead, by the codes of ITU-T T.4, strictly: every row must
// add up to its width.

// The run-length codes of one colour: code bits (as '0'/'1' text) and run.
struct FaxCode {
  const char *bits;
  uint16_t run;
};

const FaxCode kFaxWhite[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},
    {"1011", 4},         {"1100", 5},         {"1110", 6},         {"1111", 7},
    {"10011", 8},        {"10100", 9},        {"00111", 10},       {"01000", 11},
    {"001000", 12},      {"000011", 13},      {"110100", 14},      {"110101", 15},
    {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},
    {"0101000", 24},     {"0101011", 25},     {"0010011", 26},     {"0100100", 27},
    {"0011000", 28},     {"00000010", 29},    {"00000011", 30},    {"00011010", 31},
    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},    {"00010100", 35},
    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},
    {"00101101", 44},    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},
    {"00001011", 48},    {"01010010", 49},    {"01010011", 50},    {"01010100", 51},
    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},    {"01011000", 55},
    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

const FaxCode kFaxBlack[] = {
    {"0000110111", 0},     {"010", 1},            {"11", 2},             {"10", 3},
    {"011", 4},            {"0011", 5},           {"0010", 6},           {"00011", 7},
    {"000101", 8},         {"000100", 9},         {"0000100", 10},       {"0000101", 11},
    {"0000111", 12},       {"00000100", 13},      {"00000111", 14},      {"000011000", 15},
    {"0000010111", 16},    {"0000011000", 17},    {"0000001000", 18},    {"00001100111", 19},
    {"00001101000", 20},   {"00001101100", 21},   {"00000110111", 22},   {"00000101000", 23},
    {"00000010111", 24},   {"00000011000", 25},   {"000011001010", 26},  {"000011001011", 27},
    {"000011001100", 28},  {"000011001101", 29},  {"000001101000", 30},  {"000001101001", 31},
    {"000001101010", 32},  {"000001101011", 33},  {"000011010010", 34},  {"000011010011", 35},
    {"000011010100", 36},  {"000011010101", 37},  {"000011010110", 38},  {"000011010111", 39},
    {"000001101100", 40},  {"000001101101", 41},  {"000011011010", 42},  {"000011011011", 43},
    {"000001010100", 44},  {"000001010101", 45},  {"000001010110", 46},  {"000001010111", 47},
    {"000001100100", 48},  {"000001100101", 49},  {"000001010010", 50},  {"000001010011", 51},
    {"000000100100", 52},  {"000000110111", 53},  {"000000111000", 54},  {"000000100111", 55},
    {"000000101000", 56},  {"000001011000", 57},  {"000001011001", 58},  {"000000101011", 59},
    {"000000101100", 60},  {"000001011010", 61},  {"000001100110", 62},  {"000001100111", 63},
    {"0000001111", 64},    {"000011001000", 128}, {"000011001001", 192}, {"000001011011", 256},
    {"000000110011", 320}, {"000000110100", 384}, {"000000110101", 448}, {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},
    {"0000001001100", 768},  {"0000001001101", 832},  {"0000001110010", 896},
    {"0000001110011", 960},  {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472},
    {"0000001011010", 1536}, {"0000001011011", 1600}, {"0000001100100", 1664},
    {"0000001100101", 1728},
};

// Makeup codes of both colours.
const FaxCode kFaxExtended[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

constexpr unsigned kFaxLongestCode = 13;

// The codes of one colour by length and value: run + 1, or 0 for none.
class FaxTable {
 public:
  explicit FaxTable(const FaxCode *codes, size_t n) : runs_(size_t(2) << kFaxLongestCode, 0) {
    auto add = [this](const FaxCode &c) {
      const size_t len = std::strlen(c.bits);
      size_t v = 0;
      for (size_t k = 0; k < len; ++k) v = v * 2 + (c.bits[k] == '1');
      runs_[(size_t(1) << len) + v] = static_cast<uint16_t>(c.run + 1);
    };
    for (size_t k = 0; k < n; ++k) add(codes[k]);
    for (const FaxCode &c : kFaxExtended) add(c);
  }
  // The run of the code of len bits of value v; -1 for none.
  int run(unsigned len, size_t v) const { return runs_[(size_t(1) << len) + v] - 1; }

 private:
  std::vector<uint16_t> runs_;
};

// Bits of a block's data, first bit first in the file's fill order.
class FaxBits {
 public:
  FaxBits(const std::vector<unsigned char> &data, bool lsbFirst) : d_(data), lsb_(lsbFirst) {}
  // The next bit; -1 past the end.
  int next() {
    if (pos_ >= d_.size() * 8) return -1;
    const unsigned char byte = d_[pos_ / 8];
    const unsigned bit = static_cast<unsigned>(pos_ % 8);
    ++pos_;
    return (lsb_ ? byte >> bit : byte >> (7 - bit)) & 1;
  }
  // On to the next multiple of `bits` from the data's start.
  void align(uint64_t bits) { pos_ = (pos_ + bits - 1) / bits * bits; }

 private:
  const std::vector<unsigned char> &d_;
  bool lsb_;
  uint64_t pos_ = 0;
};

enum class FaxEnd { Done, Damaged, Early };

// Sets the bits [from, to) of a packed row (a black run).
void setBits(unsigned char *row, uint64_t from, uint64_t to) {
  for (; from < to && from % 8; ++from)
    row[from / 8] = static_cast<unsigned char>(row[from / 8] | 0x80u >> (from % 8));
  const uint64_t whole = (to - std::min(from, to)) / 8;
  std::memset(row + from / 8, 0xFF, static_cast<size_t>(whole));
  for (from += 8 * whole; from < to; ++from)
    row[from / 8] = static_cast<unsigned char>(row[from / 8] | 0x80u >> (from % 8));
}

// One run of a colour: makeup codes, then a terminating one (< 64).
FaxEnd faxRun(FaxBits &bits, const FaxTable &table, uint64_t *run) {
  *run = 0;
  for (;;) {
    size_t v = 0;
    int r = -1;
    for (unsigned len = 1; len <= kFaxLongestCode && r < 0; ++len) {
      const int b = bits.next();
      if (b < 0) return FaxEnd::Early;
      v = v * 2 + static_cast<size_t>(b);
      r = table.run(len, v);
    }
    if (r < 0) return FaxEnd::Damaged;
    *run += static_cast<uint64_t>(r);
    if (r < 64) return FaxEnd::Done;
  }
}

// Decodes `rows` rows of `width` pixels (packed, black runs as 1 bits as
// libtiff writes them) of 1-D fax data into out: modified Huffman rows
// from a byte (`align` 8) or a 16-bit word (16), Group 3 rows each after an
// end-of-line code (`align` 0; fill bits before it are skipped).
FaxEnd faxDecode1D(const std::vector<unsigned char> &data, bool lsbFirst, unsigned align,
                   uint64_t width, uint64_t rows, unsigned char *out) {
  static const FaxTable white(kFaxWhite, sizeof kFaxWhite / sizeof *kFaxWhite);
  static const FaxTable black(kFaxBlack, sizeof kFaxBlack / sizeof *kFaxBlack);
  FaxBits bits(data, lsbFirst);
  const uint64_t rowBytes = (width + 7) / 8;
  std::memset(out, 0, static_cast<size_t>(rows * rowBytes));
  for (uint64_t r = 0; r < rows; ++r) {
    if (align == 0) {  // an end-of-line code: 11 zeros or more, then a one
      for (unsigned zeros = 0;;) {
        const int b = bits.next();
        if (b < 0) return FaxEnd::Early;
        if (b == 1 && zeros >= 11) break;
        zeros = b == 0 ? zeros + 1 : 0;
      }
    }
    unsigned char *row = out + r * rowBytes;
    uint64_t x = 0;
    for (bool isWhite = true; x < width; isWhite = !isWhite) {
      uint64_t run = 0;
      const FaxEnd e = faxRun(bits, isWhite ? white : black, &run);
      if (e != FaxEnd::Done) return e;
      if (run > width - x) return FaxEnd::Damaged;
      if (!isWhite) setBits(row, x, x + run);
      x += run;
    }
    if (align) bits.align(align);
  }
  return FaxEnd::Done;
}

// Decodes and the bytes they wrote, counted for the tests
// (ImgTiffDecodes_ForTest, ImgTiffDecodedBytes_ForTest), per thread.
thread_local uint64_t tiffDecodes = 0;
thread_local uint64_t tiffDecodedBytes = 0;
// The most shared decodes held at once in this thread's last TIFF read
// (ImgTiffHeldPeak_ForTest).
thread_local uint64_t tiffHeldPeak = 0;

// The most bytes of decoded rows that a real or 32-bit image keeps between
// its two passes (ImgTiffKeptRows_ForTest lowers it).
constexpr uint64_t kKeptRowsMax = uint64_t(256) << 20;
std::atomic<uint64_t> keptRowsMax{kKeptRowsMax};

// The most bytes one band of tiles may take: libtiff's largest allocation
// (ImgTiffBandMax_ForTest lowers it).
std::atomic<uint64_t> bandMax{static_cast<uint64_t>(kTiffMaxAlloc)};

// Decoded rows in order (stripped or tiled), row 0 first, one pass. Each
// source block is decoded once, from the bytes the plan gives it, and held
// while blocks that take their rows from it are still to come. A decode that
// fails, or that its codec warned about, gives a null row and leaves the
// report's message.
class TiffRows {
 public:
  TiffRows(TIFF *t, const TiffLayout &l, const TiffPlan &plan, TiffReport *report)
      : t_(t), l_(l), plan_(plan), report_(report) {}
  // 0, -1 (memory) or -3 with the reason in *why.
  int init(const char **why) {
    *why = kTiffDamaged;
    // libtiff reads a strip or tile by the byte count of its directory: the
    // counts of the sources become the bytes the plan gives them, in the
    // array libtiff reads them from (it has no call that sets them in a
    // file open for reading). Blocks that are no source are never decoded.
    uint64_t *counts = nullptr;
    if (!TIFFGetField(t_, plan_.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                      &counts) ||
        !counts)
      return -3;
    for (size_t k = 0; k < plan_.blocks.size(); ++k) {
      const TiffBlock &b = plan_.blocks[k];
      if (b.source != k) continue;
      counts[k] = b.end - b.offset;
      if (TIFFGetStrileByteCount(t_, static_cast<uint32_t>(k)) != b.end - b.offset) return -3;
    }
    if (!plan_.tiled) return 0;
    const tmsize_t tile = TIFFTileSize(t_);
    const uint64_t tileRow = (static_cast<uint64_t>(plan_.tw) * l_.spp * l_.bps + 7) / 8;
    if (tile <= 0 || static_cast<uint64_t>(tile) < tileRow * plan_.tl) return -3;
    // One band of tiles, cut to the image.
    const uint64_t bandRows = std::min(plan_.tl, l_.h);
    if (bandRows * l_.rowBytes > bandMax.load(std::memory_order_relaxed))
      return *why = kTiffWideBand, -3;
    try {
      band_.assign(static_cast<size_t>(bandRows) * l_.rowBytes, 0);
    } catch (...) {
      return -1;
    }
    return 0;
  }
  // Starts again from row 0: every block is decoded again.
  void restart() {
    held_.clear();
    current_ = UINT32_MAX;
    data_ = nullptr;
  }
  // Row r (0-based, each once and in order after each start); null on a
  // failure.
  const unsigned char *row(uint32_t r) {
    if (!plan_.tiled) {
      const uint32_t strip = r / plan_.rps;
      if (strip != current_) {
        data_ = block(strip);
        current_ = strip;
      }
      return data_ ? data_ + static_cast<size_t>(r - strip * plan_.rps) * l_.rowBytes : nullptr;
    }
    const uint32_t band = r / plan_.tl;
    if (band != current_) {
      data_ = readBand(band) == 0 ? band_.data() : nullptr;
      current_ = band;
    }
    return data_ ? data_ + static_cast<size_t>(r - band * plan_.tl) * l_.rowBytes : nullptr;
  }

 private:
  // The decoded bytes of block k (the decode of its source); null on a
  // failure. Valid until the next call.
  const unsigned char *block(size_t k) {
    const size_t source = plan_.blocks[k].source;
    if (plan_.blocks[source].uses == 1) return decode(source, &last_) ? last_.data() : nullptr;
    auto held = held_.find(source);
    if (held == held_.end()) {
      Held h{std::vector<unsigned char>(), plan_.blocks[source].uses};
      if (!decode(source, &h.data)) return nullptr;
      held = held_.emplace(source, std::move(h)).first;
      tiffHeldPeak = std::max<uint64_t>(tiffHeldPeak, held_.size());
    }
    // The last block that needs it takes the decode over.
    if (--held->second.left > 0) return held->second.data.data();
    last_.swap(held->second.data);
    held_.erase(held);
    return last_.data();
  }

  // Decodes source block k into *out (its rows in the image); false on a
  // failure.
  bool decode(size_t k, std::vector<unsigned char> *out) {
    const TiffBlock &b = plan_.blocks[k];
    const tmsize_t bytes = static_cast<tmsize_t>(b.produce);
    out->resize(static_cast<size_t>(bytes));
    ++tiffDecodes;
    tiffDecodedBytes += b.produce;
    // libtiff decodes a whole Deflate strip or tile through libdeflate,
    // several times faster than zlib, unless zlib is asked for. But
    // libdeflate cannot tell data that ends early from damaged data, so a
    // failed decode is done again through zlib, whose answer is kept. It
    // also takes data that decodes to more than its block silently, leaving
    // the end of the block unwritten: the last strip, when shorter than the
    // others, goes to zlib (some writers give it the rows of a whole strip).
    const bool deflate = l_.compression == COMPRESSION_ADOBE_DEFLATE ||
                         l_.compression == COMPRESSION_DEFLATE;
    const bool whole = plan_.tiled || b.rows == plan_.rps;
    bool ok = read(k, out, deflate && whole ? DEFLATE_SUBCODEC_LIBDEFLATE : DEFLATE_SUBCODEC_ZLIB);
    if (!ok && deflate && whole) ok = read(k, out, DEFLATE_SUBCODEC_ZLIB);
    if (!ok && report_->message.find("Buffer overflow") != std::string::npos) ok = runs1D(k, out);
    return ok;
  }

  // A block of 1-D fax rows that libtiff refused for its array of runs
  // (faxDecode1D), decoded by our own decoder; false on a failure, the
  // report's message saying why.
  bool runs1D(size_t k, std::vector<unsigned char> *out) {
    uint32_t options = 0;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(t_, TIFFTAG_FILLORDER, &fillOrder);
    unsigned align = 0;
    if (l_.compression == COMPRESSION_CCITTRLE) align = 8;
    else if (l_.compression == COMPRESSION_CCITTRLEW) align = 16;
    else if (l_.compression != COMPRESSION_CCITTFAX3) return false;
    else if (TIFFGetField(t_, TIFFTAG_GROUP3OPTIONS, &options) &&
             (options & (GROUP3OPT_2DENCODING | GROUP3OPT_UNCOMPRESSED)))
      return false;
    const TiffBlock &b = plan_.blocks[k];
    std::vector<unsigned char> data(static_cast<size_t>(b.end - b.offset));
    const tmsize_t n = static_cast<tmsize_t>(data.size());
    const uint32_t strile = static_cast<uint32_t>(k);
    report_->decoding = true;
    const tmsize_t got = plan_.tiled ? TIFFReadRawTile(t_, strile, data.data(), n)
                                     : TIFFReadRawStrip(t_, strile, data.data(), n);
    report_->decoding = false;
    if (got != n) return false;
    const uint64_t width = plan_.tiled ? plan_.tw : l_.w;
    const FaxEnd e = faxDecode1D(data, fillOrder == FILLORDER_LSB2MSB, align, width,
                                 b.produce / ((width + 7) / 8), out->data());
    report_->message = e == FaxEnd::Early ? "Premature EOF" : "Bad code word";
    return e == FaxEnd::Done;
  }

  // One decode of block k into *out, through that Deflate subcodec when the
  // block is Deflate-coded.
  bool read(size_t k, std::vector<unsigned char> *out, int subcodec) {
    if (l_.compression == COMPRESSION_ADOBE_DEFLATE || l_.compression == COMPRESSION_DEFLATE)
      TIFFSetField(t_, TIFFTAG_DEFLATE_SUBCODEC, subcodec);
    const uint32_t strile = static_cast<uint32_t>(k);
    const tmsize_t bytes = static_cast<tmsize_t>(out->size());
    report_->message.clear();
    report_->warned = false;
    report_->decoding = true;
    const tmsize_t rc = plan_.tiled ? TIFFReadEncodedTile(t_, strile, out->data(), bytes)
                                    : TIFFReadEncodedStrip(t_, strile, out->data(), bytes);
    report_->decoding = false;
    return rc >= 0 && !report_->warned;
  }

  // The rows of one band of tiles, each tile's part of a row put at its bit
  // in the image row: TIFF asks for tiles 16 pixels wide or a multiple, but
  // libtiff only warns, and a tile of 1- or 4-bit samples of another width
  // starts inside a byte of the row.
  int readBand(uint32_t band) {
    const uint64_t bitsPerPixel = static_cast<uint64_t>(l_.spp) * l_.bps;
    const uint64_t tileRowBytes = (plan_.tw * bitsPerPixel + 7) / 8;
    const uint32_t tilesAcross = (l_.w + plan_.tw - 1) / plan_.tw;
    const uint32_t y0 = band * plan_.tl;
    const uint32_t rows = std::min<uint32_t>(plan_.tl, l_.h - y0);
    for (uint32_t i = 0; i < tilesAcross; ++i) {
      const uint64_t x0 = static_cast<uint64_t>(i) * plan_.tw;
      const unsigned char *tile = block(static_cast<size_t>(band) * tilesAcross + i);
      if (!tile) return -3;
      const uint64_t bits = std::min<uint64_t>(plan_.tw, l_.w - x0) * bitsPerPixel;
      for (uint32_t k = 0; k < rows; ++k)
        putBits(band_.data() + static_cast<size_t>(k) * l_.rowBytes, x0 * bitsPerPixel,
                tile + k * tileRowBytes, bits);
    }
    return 0;
  }

  struct Held {
    std::vector<unsigned char> data;
    uint32_t left;  // blocks still to take their rows from it
  };
  TIFF *t_;
  const TiffLayout &l_;
  const TiffPlan &plan_;
  TiffReport *report_;
  uint32_t current_ = UINT32_MAX;  // the strip or band in data_
  const unsigned char *data_ = nullptr;
  std::vector<unsigned char> last_, band_;
  std::unordered_map<size_t, Held> held_;
};

// Names of the photometric interpretations that are not read.
const struct {
  uint16_t code;
  const char *name;
} kTiffPhotometricNames[] = {
    {PHOTOMETRIC_MASK, "transparency-mask"}, {PHOTOMETRIC_SEPARATED, "CMYK (separated)"},
    {PHOTOMETRIC_CIELAB, "CIE L*a*b*"},       {PHOTOMETRIC_ICCLAB, "ICC L*a*b*"},
    {PHOTOMETRIC_ITULAB, "ITU L*a*b*"},       {PHOTOMETRIC_CFA, "colour filter array"},
    {PHOTOMETRIC_LOGL, "LogL"},               {PHOTOMETRIC_LOGLUV, "LogLuv"},
};

std::string tiffPhotometricNotRead(uint16_t photometric) {
  for (const auto &p : kTiffPhotometricNames)
    if (p.code == photometric) return std::string(p.name) + " images are not read";
  return "images of photometric interpretation " + std::to_string(photometric) + " are not read";
}

// "<kind> images of 2-bit unsigned integer samples are not read".
std::string tiffSamplesNotRead(const char *kind, const TiffLayout &l) {
  const char *fmt = l.fmt == SAMPLEFORMAT_UINT            ? "unsigned integer"
                    : l.fmt == SAMPLEFORMAT_INT           ? "signed integer"
                    : l.fmt == SAMPLEFORMAT_IEEEFP        ? "real"
                    : l.fmt == SAMPLEFORMAT_VOID          ? "untyped"
                    : l.fmt == SAMPLEFORMAT_COMPLEXINT    ? "complex integer"
                    : l.fmt == SAMPLEFORMAT_COMPLEXIEEEFP ? "complex real"
                                                          : nullptr;
  return std::string(kind) + " images of " + std::to_string(l.bps) + "-bit " +
         (fmt ? fmt : "format " + std::to_string(l.fmt)) + " samples are not read";
}

// "<kind> images of 2 samples a pixel are not read".
std::string tiffSppNotRead(const char *kind, const TiffLayout &l) {
  return std::string(kind) + " images of " + std::to_string(l.spp) +
         " samples a pixel are not read";
}

// The layout of the first page; -3 with the reason in *why for a size or a
// layout that is not read.
int tiffLayoutOf(TIFF *t, TiffLayout *l, std::string *why) {
  *why = imglib::kBadHeader;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l->w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l->h))
    return -3;
  if (l->w < 1 || l->h < 1) return *why = "the image has no pixels", -3;
  if (!imglib::sizeWithinBounds(l->w, l->h)) return *why = imglib::kTooLarge, -3;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l->spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l->bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l->fmt);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l->photometric))
    return *why = "its photometric interpretation is missing", -3;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l->compression);
  if (planar != PLANARCONFIG_CONTIG && l->spp > 1)
    return *why = "images with their samples in separate planes are not read", -3;
  const bool uintFmt = l->fmt == SAMPLEFORMAT_UINT;
  switch (l->photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      if (l->spp != 1)
        return *why = "grey images with extra samples (such as alpha) are not read", -3;
      const bool ok = (uintFmt && (l->bps == 1 || l->bps == 4 || l->bps == 8 || l->bps == 16 ||
                                   l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_INT && (l->bps == 16 || l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_IEEEFP && (l->bps == 32 || l->bps == 64));
      if (!ok) return *why = tiffSamplesNotRead("grey", *l), -3;
      l->kind = TiffKind::Grey;
      break;
    }
    case PHOTOMETRIC_PALETTE:
      if (l->spp != 1) return *why = tiffSppNotRead("palette", *l), -3;
      if (!uintFmt || (l->bps != 1 && l->bps != 4 && l->bps != 8))
        return *why = tiffSamplesNotRead("palette", *l), -3;
      l->kind = TiffKind::Palette;
      break;
    case PHOTOMETRIC_RGB:
      if (l->spp != 3 && l->spp != 4) return *why = tiffSppNotRead("RGB", *l), -3;
      if (!uintFmt || (l->bps != 8 && l->bps != 16))
        return *why = tiffSamplesNotRead("RGB", *l), -3;
      l->kind = TiffKind::Rgb;
      break;
    case PHOTOMETRIC_YCBCR:
      // Only as JPEG data, which libjpeg turns into RGB rows.
      if (l->compression != COMPRESSION_JPEG)
        return *why = "YCbCr images other than JPEG-compressed are not read", -3;
      if (l->spp != 3) return *why = tiffSppNotRead("YCbCr", *l), -3;
      if (!uintFmt || l->bps != 8) return *why = tiffSamplesNotRead("YCbCr", *l), -3;
      if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        return *why = kTiffDamaged, -3;
      TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &l->hsub, &l->vsub);
      if (l->hsub < 1 || l->vsub < 1) return *why = "its chroma subsampling is not valid", -3;
      l->kind = TiffKind::Rgb;
      break;
    default: return *why = tiffPhotometricNotRead(l->photometric), -3;
  }
  const uint64_t rowBits = static_cast<uint64_t>(l->w) * l->spp * l->bps;
  l->rowBytes = static_cast<size_t>((rowBits + 7) / 8);
  return 0;
}

template <typename T>
T sampleAt(const unsigned char *row, size_t i) {
  T v;
  std::memcpy(&v, row + i * sizeof(T), sizeof(T));
  return v;
}

// Sample i of a row of 1-, 4- or 8-bit samples (most significant bits first).
unsigned smallSample(const unsigned char *row, size_t i, unsigned bps) {
  if (bps == 8) return row[i];
  if (bps == 4) return (row[i / 2] >> (i % 2 ? 0 : 4)) & 0x0F;
  return (row[i / 8] >> (7 - i % 8)) & 1;
}

// 8-bit grey rows: 1-, 4- and 8-bit grey, palettes, 8-bit RGB(A).
// A palette image without its colour map is refused (-3, the reason in *why).
int tiffTo8(TIFF *t, const TiffLayout &l, TiffRows &rows, unsigned char **out, std::string *why) {
  unsigned char lut[256] = {0};
  const unsigned levels = 1u << (l.kind == TiffKind::Rgb ? 8 : l.bps);
  if (l.kind == TiffKind::Grey) {
    for (unsigned v = 0; v < levels; ++v) {
      const unsigned g = v * 255u / (levels - 1);
      lut[v] = static_cast<unsigned char>(l.photometric == PHOTOMETRIC_MINISWHITE ? 255 - g : g);
    }
  } else if (l.kind == TiffKind::Palette) {
    uint16_t *r, *g, *b;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b))
      return *why = "its colour map is missing", -3;
    // 8-bit colour maps written as 16-bit values are taken as they are.
    bool wide = false;
    for (unsigned v = 0; v < levels; ++v) wide = wide || r[v] > 255 || g[v] > 255 || b[v] > 255;
    auto cvt = [wide](uint16_t x) { return wide ? x * 255u / 65535u : x; };
    for (unsigned v = 0; v < levels; ++v) lut[v] = libraryGrey(cvt(r[v]), cvt(g[v]), cvt(b[v]));
  }
  for (uint32_t i = 0; i < l.h; ++i) {
    const unsigned char *src = rows.row(i);
    if (!src) return -3;
    unsigned char *dst = out[i];
    if (l.kind == TiffKind::Rgb) {
      for (uint32_t j = 0; j < l.w; ++j) {
        const unsigned char *px = src + static_cast<size_t>(j) * l.spp;
        dst[j] = libraryGrey(px[0], px[1], px[2]);
      }
    } else {
      for (uint32_t j = 0; j < l.w; ++j) dst[j] = lut[smallSample(src, j, l.bps)];
    }
  }
  return 0;
}

// One grey sample of a 16-, 32- or 64-bit row as a double.
double wideSample(const TiffLayout &l, const unsigned char *row, uint32_t j) {
  switch (l.fmt) {
    case SAMPLEFORMAT_INT:
      return l.bps == 16 ? sampleAt<int16_t>(row, j) : sampleAt<int32_t>(row, j);
    case SAMPLEFORMAT_IEEEFP:
      return l.bps == 32 ? sampleAt<float>(row, j) : sampleAt<double>(row, j);
    default:
      return l.bps == 16 ? sampleAt<uint16_t>(row, j) : sampleAt<uint32_t>(row, j);
  }
}

// 16-bit rows: 16-bit grey and RGB(A), signed 16, 32-bit integers, reals. A
// real image that holds NaN or an infinity is refused (-3, the first such
// pixel's position in *why): no mapping gives it a meaningful grey level.
int tiffTo16(const TiffLayout &l, TiffRows &rows, uint16_t **out, std::string *why) {
  if (l.kind == TiffKind::Rgb) {
    for (uint32_t i = 0; i < l.h; ++i) {
      const unsigned char *src = rows.row(i);
      if (!src) return -3;
      for (uint32_t j = 0; j < l.w; ++j) {
        const size_t k = static_cast<size_t>(j) * l.spp;
        const float y = 0.2126f * sampleAt<uint16_t>(src, k) +
                        0.7152f * sampleAt<uint16_t>(src, k + 1) +
                        0.0722f * sampleAt<uint16_t>(src, k + 2);
        out[i][j] = static_cast<uint16_t>(y);
      }
    }
    return 0;
  }
  if (l.fmt == SAMPLEFORMAT_UINT && l.bps == 16) {
    for (uint32_t i = 0; i < l.h; ++i) {
      const unsigned char *src = rows.row(i);
      if (!src) return -3;
      std::memcpy(out[i], src, 2 * static_cast<size_t>(l.w));
    }
    return 0;
  }
  // The extremes of the mapping: the type's range for signed 16-bit
  // samples, the image's own extremes for 32-bit integers and reals (a first
  // pass over the rows, which are kept so that no block is decoded twice,
  // unless they would take more than keptRowsMax: then the second pass
  // decodes them again, a cost in proportion to the pixels).
  // Counts of a camera saved as 32-bit integers fill a sliver of the type's
  // range: mapped by it they would all fall on one or two grey levels. A
  // real image's largest value starts at the smallest positive normal, as
  // the image library's mapping does; an integer image's is its own, even
  // when every value is negative.
  double max, min;
  std::vector<unsigned char> kept;
  if (l.fmt == SAMPLEFORMAT_INT && l.bps == 16) {
    max = 32767.0;
    min = -32768.0;
  } else {
    const uint64_t raw = static_cast<uint64_t>(l.h) * l.rowBytes;
    const bool keep = raw <= keptRowsMax.load(std::memory_order_relaxed);
    if (keep) kept.resize(static_cast<size_t>(raw));
    const bool real = l.fmt == SAMPLEFORMAT_IEEEFP;
    max = !real ? -DBL_MAX : l.bps == 32 ? FLT_MIN : DBL_MIN;
    min = real && l.bps == 32 ? FLT_MAX : DBL_MAX;
    for (uint32_t i = 0; i < l.h; ++i) {
      const unsigned char *src = rows.row(i);
      if (!src) return -3;
      if (keep) std::memcpy(kept.data() + static_cast<size_t>(i) * l.rowBytes, src, l.rowBytes);
      for (uint32_t j = 0; j < l.w; ++j) {
        const double d = wideSample(l, src, j);
        if (!std::isfinite(d)) {
          char text[160];
          *why = TestoNonFinito(text, sizeof text, "the image", static_cast<long>(i),
                                static_cast<long>(j), std::isnan(d));
          return -3;
        }
        if (d > max) max = d;
        if (d < min) min = d;
      }
    }
    if (!keep) rows.restart();
  }
  double offset, scale;
  uint16Mapping(max, min, &offset, &scale);
  for (uint32_t i = 0; i < l.h; ++i) {
    const unsigned char *src =
        kept.empty() ? rows.row(i) : kept.data() + static_cast<size_t>(i) * l.rowBytes;
    if (!src) return -3;
    for (uint32_t j = 0; j < l.w; ++j)
      out[i][j] = mapToUInt16(wideSample(l, src, j), offset, scale);
  }
  return 0;
}

}  // namespace

// Reads the first page of a TIFF file: an 8-bit grey matrix (1) or a 16-bit
// one (2) in *m8 / *m16, or a negative code with nothing made (every -3
// leaves its reason).
int readTiff(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
             MatrixPtr<uint16_t> *m16) {
  tiffHeldPeak = 0;
  int64_t fsize;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return -16;
  if (!fileSizeOf(f.get(), &fsize)) return refuse(path, "TIFF", kTiffNoFileSize);
  TiffReport report;
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return -1;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kTiffMaxAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, &report);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, &report);
  TiffPtr t(TIFFOpenExt(path, "r", opts));
  TIFFOpenOptionsFree(opts);
  if (!t) return refuse(path, "TIFF", tiffOpenFailure(report));
  TiffLayout l;
  std::string layoutWhy;
  int rc = tiffLayoutOf(t.get(), &l, &layoutWhy);
  if (rc < 0) return refuse(path, "TIFF", layoutWhy.c_str());
  const TiffCoding *coding = tiffCodingOf(l.compression);
  if (!coding || !coding->need) {
    const std::string text = coding ? std::string(coding->name) + "-compressed files are not read"
                                    : "files compressed with scheme " +
                                          std::to_string(l.compression) + " are not read";
    return refuse(path, "TIFF", text.c_str());
  }
  const char *why = nullptr;
  TiffPlan plan;
  try {
    why = tiffBlocksCheck(t.get(), l, *coding, f.get(), fsize, report.guessedCounts, &plan);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (why) return refuse(path, "TIFF", why);
  report.lenient = coding->fax;
  f.reset();
  TiffRows rows(t.get(), l, plan, &report);
  const bool eight = l.kind != TiffKind::Rgb ? (l.kind == TiffKind::Palette || l.bps <= 8)
                                             : l.bps == 8;
  std::string value;
  try {
    rc = rows.init(&why);
    if (rc == -3) return refuse(path, "TIFF", why);
    if (rc < 0) return rc;
    if (eight) {
      MatrixPtr<unsigned char> m = newMatrix<unsigned char>(l.h, l.w);
      if (!m) return -1;
      rc = tiffTo8(t.get(), l, rows, m.get(), &value);
      if (rc == 0) *m8 = std::move(m);
    } else {
      MatrixPtr<uint16_t> m = newMatrix<uint16_t>(l.h, l.w);
      if (!m) return -1;
      rc = tiffTo16(l, rows, m.get(), &value);
      if (rc == 0) *m16 = std::move(m);
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (rc < 0) {
    if (!value.empty()) return refuse(path, "TIFF", value.c_str());
    return refuse(path, "TIFF", tiffDecodeFailure(report));
  }
  *w = l.w;
  *h = l.h;
  return eight ? 1 : 2;
}

}  // namespace imgcore

uint64_t ImgTiffDecodes_ForTest() { return imgcore::tiffDecodes; }

uint64_t ImgTiffDecodedBytes_ForTest() { return imgcore::tiffDecodedBytes; }

uint64_t ImgTiffDecodedSlack_ForTest(uint64_t bytes) {
  return imgcore::decodedSlack.exchange(bytes == 0 ? imgcore::kDecodedSlack : bytes,
                                        std::memory_order_relaxed);
}
uint64_t ImgTiffHeldPeak_ForTest() { return imgcore::tiffHeldPeak; }

uint64_t ImgTiffFrameBytes_ForTest() { return imgcore::tiffFrameBytes; }

uint64_t ImgTiffKeptRows_ForTest(uint64_t bytes) {
  return imgcore::keptRowsMax.exchange(bytes == 0 ? imgcore::kKeptRowsMax : bytes,
                                       std::memory_order_relaxed);
}

uint64_t ImgTiffBandMax_ForTest(uint64_t bytes) {
  return imgcore::bandMax.exchange(bytes == 0 ? static_cast<uint64_t>(imgcore::kTiffMaxAlloc)
                                              : bytes,
                                   std::memory_order_relaxed);
}
