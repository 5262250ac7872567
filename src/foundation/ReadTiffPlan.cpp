// The checks of a TIFF page's strips or tiles before anything is decoded
// (ReadTiffCore.h, contract in ReadImg.h).
//
// Nothing is allocated for pixels before the first page has passed these
// checks, in this order (each refusal leaves its reason for
// ImgRefusalDetail): libtiff reads the directory; the image has at most 2^28
// pixels; its layout is one of those read (a fax-coded one has one 1-bit
// sample a pixel); its compression has a row in kCodings; a tile is not far
// larger than the image; a fax-coded row is not wider than kFaxWidestRow;
// the file has room for the offset and the byte count of every strip or
// tile; every strip or tile lies in the file;
// its byte counts are the file's own, not libtiff's guess; and the decoded
// bytes can be coded at the compression's densest coding, both each block
// (strip or tile) in the bytes its decoder gets and all blocks together in
// the distinct bytes they cover. For JPEG, the frame header of every block
// is found first. Last, what all decodes write together (a tile's padding,
// each shared decode once) must stay within three times the image's bytes,
// its width rounded up to the tiles' where they are ordinary (at most
// kOrdinaryTile wide), and kDecodedSlack; and the shared decodes held at
// once within kHeldMax.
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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadTiffCore.h"

namespace imgcore {
namespace tiff {
namespace {

using imgfile::rangeInFile;

// Tiles may reach past the image (a small image in one tile of a standard
// size), but a tile of more than four times the image's pixels and more than
// this many pixels is refused: decoding it would cost far more than the image.
constexpr uint64_t kTileSlackPixels = uint64_t(1) << 22;

// libtiff's fax decoder keeps arrays of runs for the width of one row (of
// a tile, for tiles): 16 bytes a pixel for the 2-D codings, 8 for the 1-D
// ones, from a header of a few bytes. Rows wider than this are refused: no
// scanner makes them (2^20 pixels are 11 m at 2400 dpi).
constexpr uint64_t kFaxWidestRow = uint64_t(1) << 20;

// ------------------------------------------------------ densest codings

// A coding's densest form, in units of its own: `need` counts the units a
// block's decoded data takes at the least, `room` the units that a number of
// bytes can hold. A block must fit the bytes its decoder gets; the blocks of
// a file together must fit the distinct bytes they cover, so that blocks
// which share bytes cannot claim more pixels than those bytes code. For a
// valid file, whose blocks do not overlap, those bytes are the sum of the
// byte counts, and every room below but LZW's adds up (room(a) + room(b) <=
// room(a + b), the halves rounded down included): a file whose every block
// fits its bytes fits the file-wide bound too.

uint64_t bytesRoom(uint64_t bytes) { return bytes; }
uint64_t halfBytesRoom(uint64_t bytes) { return bytes / 2; }

// No compression: every decoded byte is stored.
uint64_t rawNeed(const Layout &, const Block &b) { return b.decoded; }

// PackBits: a run of at most 128 equal bytes takes two bytes.
uint64_t packBitsNeed(const Layout &, const Block &b) { return (b.decoded + 127) / 128; }

// Deflate: a 258-byte match takes at least a 1-bit length and a 1-bit
// distance code, so at most 1032 bytes come out of a byte.
uint64_t deflateNeed(const Layout &, const Block &b) { return (b.decoded + 1031) / 1032; }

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
// byte a stream (kCodings' joinSlack). The byte is needed: two strips of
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
uint64_t jpegNeed(const Layout &l, const Block &b) {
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
uint64_t group4Need(const Layout &, const Block &b) { return (b.rows + 7) / 8; }
uint64_t group3Need(const Layout &, const Block &b) { return (b.rows * 12 + 7) / 8; }
uint64_t huffmanNeed(const Layout &, const Block &b) { return b.rows; }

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
// next block starts, Block::end), which no other walk reads: the walks
// read each byte of the file once at most.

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
      frameBytes += len_;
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
                                  const std::vector<Block> &blocks) {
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
  if (f.frame == 0) return kDamaged;
  if (f.frame != 0xC0 && f.frame != 0xC1) return kJpegProcess;
  return nullptr;
}


// Every compression libtiff may decode. Those without a bound that a check of
// the strip and tile sizes can prove are refused: their densest codings (a
// run or a long match in a few bits, arithmetic coding) leave no useful limit.
const Coding kCodings[] = {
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

}  // namespace

const Coding *codingOf(uint16_t code) {
  for (const Coding &c : kCodings)
    if (c.code == code) return &c;
  return nullptr;
}

namespace {

uint64_t addCapped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The bytes that the blocks cover, each counted once.
uint64_t distinctBytes(const std::vector<Block> &blocks) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, end)
  ranges.reserve(blocks.size());
  for (const Block &b : blocks)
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

void planDecodes(std::vector<Block> *blocks) {
  std::vector<Block> &bl = *blocks;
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
      const Block &b = bl[order[j]];
      longest = std::max(longest, b.bytes);
      produce = std::max(produce, b.produce);
      if (b.decoded > bl[source].decoded) source = order[j];
    }
    Block &s = bl[source];
    s.produce = produce;
    s.end = s.offset + longest;
    if (j < order.size()) s.end = std::min(s.end, bl[order[j]].offset);
    s.uses = static_cast<uint32_t>(j - i);
    for (size_t k = i; k < j; ++k) bl[order[k]].source = source;
    i = j;
  }
}

// The most bytes of shared decodes held at once when the blocks are
// visited in order: a decode that blocks share is made at the first of
// them and held until the last has taken its rows.
uint64_t mostHeld(const std::vector<Block> &blocks) {
  std::vector<uint32_t> left(blocks.size(), 0);
  uint64_t held = 0, most = 0;
  for (const Block &b : blocks) {
    const Block &s = blocks[b.source];
    if (s.uses < 2) continue;
    uint32_t &l = left[b.source];
    if (l == 0) {
      l = s.uses;
      held += s.produce;
      most = std::max(most, held);
    }
    if (--l == 0) held -= s.produce;
  }
  return most;
}

}  // namespace

// Every strip or tile of the page must lie in the file and be codable in the
// bytes its decoder gets, and all of them in the distinct bytes they cover.
// Fills *plan: the blocks and where each is decoded from. nullptr, or the
// reason for refusing the file. Its work and memory are in proportion to the
// file's size (the blocks are bounded by it first).
const char *checkBlocks(TIFF *t, const Layout &l, const Coding &c, std::FILE *f,
                        int64_t fileSize, bool guessedCounts, Plan *plan) {
  plan->tiled = TIFFIsTiled(t) != 0;
  uint64_t blockW = l.w, rowBytes = l.rowBytes, count = 0, bands = 1;
  if (plan->tiled) {
    uint32_t tw = 0, tl = 0;
    if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &tl) ||
        tw < 1 || tl < 1)
      return kDamaged;
    const uint64_t tilePixels = static_cast<uint64_t>(tw) * tl;
    if (tilePixels > kTileSlackPixels && tilePixels / 4 > static_cast<uint64_t>(l.w) * l.h)
      return kHugeTiles;
    if (c.fax && tw > kFaxWidestRow) return kWideFaxRows;
    plan->tw = tw;
    plan->tl = tl;
    blockW = tw;
    rowBytes = (static_cast<uint64_t>(tw) * l.spp * l.bps + 7) / 8;
    plan->across = static_cast<uint32_t>((uint64_t(l.w) + tw - 1) / tw);
    bands = (uint64_t(l.h) + tl - 1) / tl;
    count = plan->across * bands;
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    plan->codedRps = rps < 1 || rps == UINT32_MAX ? l.h : rps;
    if (rps < 1 || rps > l.h) rps = l.h;
    plan->rps = rps;
    plan->across = 1;
    count = (static_cast<uint64_t>(l.h) + rps - 1) / rps;
    if (c.fax && l.w > kFaxWidestRow) return kWideFaxRows;
  }
  // Each block has an offset and a byte count in the file, of 2 bytes each
  // at the least, unless a single one is held in its directory entries:
  // nothing below is made for more blocks than the file can describe.
  if (count > 1 && count > static_cast<uint64_t>(fileSize) / 4) return kTooManyBlocks;
  if ((plan->tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t)) < count) return kDamaged;
  std::vector<Block> &blocks = plan->blocks;
  blocks.assign(static_cast<size_t>(count), Block());
  for (uint64_t i = 0; i < count; ++i) {
    int err = 0;
    Block &b = blocks[i];
    b.offset = TIFFGetStrileOffsetWithErr(t, static_cast<uint32_t>(i), &err);
    b.bytes = TIFFGetStrileByteCountWithErr(t, static_cast<uint32_t>(i), &err);
    if (err) return kDamaged;
    if (!rangeInFile(b.offset, b.bytes, fileSize)) return imglib::kEndsEarly;
    b.width = blockW;
    // A tile's band starts at row tl * (i / tiles across); none lies below
    // the image.
    b.top = plan->tiled ? i / plan->across * plan->tl : i * plan->rps;
    b.rows = plan->tiled ? plan->tl : std::min<uint64_t>(plan->rps, l.h - b.top);
    b.decoded = b.rows * rowBytes;
    b.produce = std::min<uint64_t>(b.rows, l.h - b.top) * rowBytes;
  }
  // libtiff's guess lies in the file (else the file ends early, above), but
  // the bytes it takes are not known to be the block's.
  if (guessedCounts) return kGuessedCounts;
  planDecodes(&blocks);
  std::vector<JpegFrame> frames;
  if (c.frames) frames = jpegFrames(f, static_cast<uint64_t>(fileSize), blocks);
  // need: what all blocks must code. A block takes its rows from its
  // source's decode, whose bytes must code them.
  uint64_t need = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (c.frames)
      if (const char *why = jpegCheck(frames[i])) return why;
    const Block &s = blocks[blocks[i].source];
    const uint64_t n = c.need(l, blocks[i]);
    if (n > c.room(s.end - s.offset)) return imglib::kBeyondFile;
    need = addCapped(need, n);
  }
  const uint64_t shared = addCapped(distinctBytes(blocks), c.joinSlack * count);
  if (need > c.room(shared)) return imglib::kBeyondFile;
  // What the decodes write together, each source once: bounded by the
  // image, whatever its tiles' padding. Tiles of an ordinary width pad each
  // row of the image to a multiple of theirs, however narrow the image (a
  // column of one pixel in tiles of 16 decodes 16 times its bytes); wider
  // ones may pad it to a multiple of kOrdinaryTile, not further: a tile of
  // 2^25 pixels a row over a small image decodes mostly padding.
  uint64_t written = 0;
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].source == i) written = addCapped(written, blocks[i].produce);
  uint64_t paddedW = l.w;
  if (plan->tiled) {
    const uint64_t unit = std::min<uint64_t>(plan->tw, kOrdinaryTile);
    paddedW = (paddedW + unit - 1) / unit * unit;
  }
  const uint64_t image = static_cast<uint64_t>(l.h) * ((paddedW * l.spp * l.bps + 7) / 8);
  if (written > 3 * image + decodedSlack.load(std::memory_order_relaxed)) return kPadding;
  // A shared decode is held until the last block that takes its rows from
  // it: blocks that interleave their shares (strip k with strip k + n/2)
  // would hold half the image at once.
  if (mostHeld(blocks) > heldMax.load(std::memory_order_relaxed)) return kHeldDecodes;
  return nullptr;
}

}  // namespace tiff
}  // namespace imgcore
