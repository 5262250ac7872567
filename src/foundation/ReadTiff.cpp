// TIFF files through libtiff (ReadImgCore.h, contract in ReadImg.h).
#include <tiffio.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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
// ImgRefusalDetail): the image has at most 2^28 pixels; its layout is one of
// those read; its compression has a row in kTiffCodings; a tile is not far
// larger than the image; and every strip or tile lies in the file and its
// decoded bytes can be coded in its byte count at the compression's densest
// coding. So the strips and tiles of a file decode to at most its size times
// the densest ratio (1032 for Deflate), and a short file is answered at once.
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

const char *const kTiffDamaged = "the pixel data is damaged";
const char *const kTiffHugeTiles = "its tiles are far larger than the image";
const char *const kTiffGuessedCounts = "its strip byte counts are missing or wrong";
const char *const kTiffJpegProcess = "JPEG data other than sequential Huffman-coded is not read";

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
// read), during one they are kept and a codec warning marks the decode as
// failed unless the coding is lenient.
struct TiffReport {
  bool decoding = false;
  bool lenient = false;
  bool warned = false;
  bool guessedCounts = false;  // libtiff replaced the strip byte counts
  std::string message;         // the first message of the current decode
};

void noteTiffMessage(TiffReport *r, const char *fmt, va_list ap) {
  if (!r->message.empty()) return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  r->message = text;
}

int tiffErrorHandler(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  auto *r = static_cast<TiffReport *>(user);
  if (r && r->decoding) noteTiffMessage(r, fmt, ap);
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
  noteTiffMessage(r, fmt, ap);
  if (!r->lenient) r->warned = true;
  return 1;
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

// One strip or tile as its decoder sees it.
struct TiffBlock {
  std::FILE *file;
  uint64_t offset, bytes;  // where its data lies in the file
  uint64_t decoded;        // the bytes its decoder must produce
  uint64_t width, rows;    // its pixels across and its rows
};

// nullptr when the block can be coded in its bytes, else the reason.
using TiffBound = const char *(*)(const TiffLayout &l, const TiffBlock &b);

const char *withinBytes(bool ok) { return ok ? nullptr : imglib::kBeyondFile; }

// No compression: every decoded byte is stored.
const char *rawBound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes(b.decoded <= b.bytes);
}

// PackBits: a run of at most 128 equal bytes takes two bytes.
const char *packBitsBound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes((b.decoded + 127) / 128 <= b.bytes / 2);
}

// Deflate: a 258-byte match takes at least a 1-bit length and a 1-bit
// distance code, so at most 1032 bytes come out of a byte.
const char *deflateBound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes((b.decoded + 1031) / 1032 <= b.bytes);
}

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

const char *lzwBound(const TiffLayout &, const TiffBlock &b) {
  // bytes lie in the file, so they are far below 2^61.
  return withinBytes(b.decoded <= lzwMostDecoded(b.bytes));
}

// The frame marker of a JPEG strip or tile (0xC0..0xCF), found as libjpeg
// finds markers; 0 when its data holds no frame header before a scan.
unsigned jpegFrameMarker(const TiffBlock &b) {
  if (fseeko(b.file, static_cast<off_t>(b.offset), SEEK_SET) != 0) return 0;
  uint64_t pos = 0;
  auto next = [&]() -> int {
    if (pos >= b.bytes) return -1;
    ++pos;
    return std::fgetc(b.file);
  };
  for (;;) {
    int c = next();
    if (c < 0) return 0;
    if (c != 0xFF) continue;
    do c = next();
    while (c == 0xFF);
    if (c < 0) return 0;
    if (c == 0x00 || c == 0x01 || c == 0xD8 || (c >= 0xD0 && c <= 0xD7)) continue;
    if (c == 0xDA || c == 0xD9) return 0;
    if (c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC)
      return static_cast<unsigned>(c);
    const int hi = next(), lo = next();
    if (lo < 0) return 0;
    const uint64_t len = static_cast<uint64_t>(hi) << 8 | static_cast<uint64_t>(lo);
    if (len < 2 || len - 2 > b.bytes - pos) return 0;
    pos += len - 2;
    if (fseeko(b.file, static_cast<off_t>(b.offset + pos), SEEK_SET) != 0) return 0;
  }
}

// JPEG: only sequential Huffman coding (baseline or extended; arithmetic
// coding codes a block in a fraction of a bit, progressive data is refused
// by libtiff). There every 8 x 8 block of every component takes at least one
// bit. A component subsampled by (h, v) (the chroma of YCbCr data, as
// libtiff requires) has ceil(ceil(width / h) / 8) x ceil(ceil(rows / v) / 8)
// blocks: the count of a scan of that component alone, the fewest.
const char *jpegBound(const TiffLayout &l, const TiffBlock &b) {
  const unsigned marker = jpegFrameMarker(b);
  if (marker == 0) return kTiffDamaged;
  if (marker != 0xC0 && marker != 0xC1) return kTiffJpegProcess;
  auto blocks = [&b](uint64_t h, uint64_t v) {
    return ((b.width + h - 1) / h + 7) / 8 * (((b.rows + v - 1) / v + 7) / 8);
  };
  const bool ycbcr = l.photometric == PHOTOMETRIC_YCBCR;
  const uint64_t total =
      ycbcr ? blocks(1, 1) + 2 * blocks(l.hsub, l.vsub) : l.spp * blocks(1, 1);
  return withinBytes((total + 7) / 8 <= b.bytes);
}

// The fax codings (bilevel). The 2-D ones code a row like the one above it
// in one bit, whatever its width: Group 4 one bit a row; Group 3 also needs
// its end-of-line code (12 bits) before every row; modified Huffman rows
// start on a byte (on a 16-bit word for the word-aligned variant).
const char *group4Bound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes((b.rows + 7) / 8 <= b.bytes);
}
const char *group3Bound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes((b.rows * 12 + 7) / 8 <= b.bytes);
}
const char *huffmanRowsBound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes(b.rows <= b.bytes);
}
const char *huffmanWordsBound(const TiffLayout &, const TiffBlock &b) {
  return withinBytes(b.rows <= b.bytes / 2);
}

struct TiffCoding {
  uint16_t code;
  TiffBound codable;  // nullptr: the compression is refused
  bool lenient;       // codec warnings are not failures
  const char *name;   // as the refusal texts name it
};

// Every compression libtiff may decode. Those without a bound that a check of
// the strip and tile sizes can prove are refused: their densest codings (a
// run or a long match in a few bits, arithmetic coding) leave no useful limit.
const TiffCoding kTiffCodings[] = {
    {COMPRESSION_NONE, rawBound, false, "uncompressed"},
    {COMPRESSION_PACKBITS, packBitsBound, false, "PackBits"},
    {COMPRESSION_LZW, lzwBound, false, "LZW"},
    {COMPRESSION_ADOBE_DEFLATE, deflateBound, false, "Deflate"},
    {COMPRESSION_DEFLATE, deflateBound, false, "Deflate"},
    {COMPRESSION_JPEG, jpegBound, false, "JPEG"},
    {COMPRESSION_CCITTRLE, huffmanRowsBound, true, "CCITT modified Huffman"},
    {COMPRESSION_CCITTRLEW, huffmanWordsBound, true, "CCITT modified Huffman"},
    {COMPRESSION_CCITTFAX3, group3Bound, true, "CCITT Group 3 fax"},
    {COMPRESSION_CCITTFAX4, group4Bound, true, "CCITT Group 4 fax"},
    {COMPRESSION_OJPEG, nullptr, false, "old-style JPEG"},
    {COMPRESSION_NEXT, nullptr, false, "NeXT"},
    {COMPRESSION_THUNDERSCAN, nullptr, false, "ThunderScan"},
    {COMPRESSION_PIXARLOG, nullptr, false, "PixarLog"},
    {COMPRESSION_JBIG, nullptr, false, "JBIG"},
    {COMPRESSION_SGILOG, nullptr, false, "SGI LogLuv"},
    {COMPRESSION_SGILOG24, nullptr, false, "SGI LogLuv"},
    {COMPRESSION_LERC, nullptr, false, "LERC"},
    {COMPRESSION_LZMA, nullptr, false, "LZMA"},
    {COMPRESSION_ZSTD, nullptr, false, "ZSTD"},
    {COMPRESSION_WEBP, nullptr, false, "WebP"},
    {COMPRESSION_JXL, nullptr, false, "JPEG XL"},
};

const TiffCoding *tiffCodingOf(uint16_t code) {
  for (const TiffCoding &c : kTiffCodings)
    if (c.code == code) return &c;
  return nullptr;
}

// Every strip or tile of the page must lie in the file and be codable in its
// bytes; nullptr, or the reason for refusing the file.
const char *tiffBlocksCheck(TIFF *t, const TiffLayout &l, const TiffCoding &c, std::FILE *f,
                            int64_t fileSize) {
  const bool tiled = TIFFIsTiled(t) != 0;
  uint64_t blockW = l.w, blockRows = 0, rowBytes = l.rowBytes, count = 0;
  uint32_t rps = 0;
  if (tiled) {
    uint32_t tw = 0, tl = 0;
    if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &tl) ||
        tw < 1 || tl < 1)
      return kTiffDamaged;
    const uint64_t tilePixels = static_cast<uint64_t>(tw) * tl;
    if (tilePixels > kTileSlackPixels && tilePixels / 4 > static_cast<uint64_t>(l.w) * l.h)
      return kTiffHugeTiles;
    blockW = tw;
    blockRows = tl;
    rowBytes = (static_cast<uint64_t>(tw) * l.spp * l.bps + 7) / 8;
    count = static_cast<uint64_t>((l.w + tw - 1) / tw) * ((l.h + tl - 1) / tl);
    if (TIFFNumberOfTiles(t) < count) return kTiffDamaged;
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps < 1 || rps > l.h) rps = l.h;
    count = (static_cast<uint64_t>(l.h) + rps - 1) / rps;
    if (TIFFNumberOfStrips(t) < count) return kTiffDamaged;
  }
  for (uint64_t i = 0; i < count; ++i) {
    int err = 0;
    TiffBlock b;
    b.file = f;
    b.offset = TIFFGetStrileOffsetWithErr(t, static_cast<uint32_t>(i), &err);
    b.bytes = TIFFGetStrileByteCountWithErr(t, static_cast<uint32_t>(i), &err);
    if (err) return kTiffDamaged;
    if (!rangeInFile(b.offset, b.bytes, fileSize)) return imglib::kEndsEarly;
    b.width = blockW;
    b.rows = tiled ? blockRows : std::min<uint64_t>(rps, l.h - i * rps);
    b.decoded = b.rows * rowBytes;
    if (const char *why = c.codable(l, b)) return why;
  }
  return nullptr;
}

// ---------------------------------------------------- TIFF: rows and pixels

// Decoded rows in order (stripped or tiled), row 0 first; restartable. A
// decode that fails, or that its codec warned about, gives a null row and
// leaves the report's message.
class TiffRows {
 public:
  TiffRows(TIFF *t, const TiffLayout &l, TiffReport *report) : t_(t), l_(l), report_(report) {}
  int init() {
    tiled_ = TIFFIsTiled(t_) != 0;
    if (!tiled_) return buf_.assign(l_.rowBytes, 0), 0;
    if (!TIFFGetField(t_, TIFFTAG_TILEWIDTH, &tw_) || !TIFFGetField(t_, TIFFTAG_TILELENGTH, &tl_) ||
        tw_ < 1 || tl_ < 1)
      return -3;
    const tmsize_t tile = TIFFTileSize(t_);
    const uint64_t tileRow = (static_cast<uint64_t>(tw_) * l_.spp * l_.bps + 7) / 8;
    if (tile <= 0 || static_cast<uint64_t>(tile) < tileRow * tl_) return -3;
    // One band of tiles, cut to the image.
    const uint64_t bandRows = std::min(tl_, l_.h);
    if (bandRows * l_.rowBytes > static_cast<uint64_t>(kTiffMaxAlloc)) return -3;
    try {
      tileBuf_.assign(static_cast<size_t>(tile), 0);
      buf_.assign(static_cast<size_t>(bandRows) * l_.rowBytes, 0);
    } catch (...) {
      return -1;
    }
    band_ = UINT32_MAX;
    return 0;
  }
  // Row r (0-based, increasing from 0 after each restart); null on a failure.
  const unsigned char *row(uint32_t r) {
    if (!tiled_) {
      report_->decoding = true;
      const int rc = TIFFReadScanline(t_, buf_.data(), r, 0);
      report_->decoding = false;
      if (rc < 0 || report_->warned) return nullptr;
      return buf_.data();
    }
    const uint32_t band = r / tl_;
    if (band != band_ && readBand(band) != 0) return nullptr;
    band_ = band;
    return buf_.data() + static_cast<size_t>(r - band * tl_) * l_.rowBytes;
  }

 private:
  int readBand(uint32_t band) {
    const uint64_t bitsPerPixel = static_cast<uint64_t>(l_.spp) * l_.bps;
    const uint64_t tileRowBytes = (tw_ * bitsPerPixel + 7) / 8;
    const uint32_t y0 = band * tl_;
    const uint32_t rows = std::min<uint32_t>(tl_, l_.h - y0);
    for (uint32_t x0 = 0; x0 < l_.w; x0 += tw_) {
      report_->decoding = true;
      const tmsize_t rc = TIFFReadTile(t_, tileBuf_.data(), x0, y0, 0, 0);
      report_->decoding = false;
      if (rc < 0 || report_->warned) return -3;
      // Tile widths are multiples of 16 pixels, so x0 starts on a byte.
      const uint64_t at = x0 * bitsPerPixel / 8;
      const uint64_t n = std::min<uint64_t>(tileRowBytes, l_.rowBytes - at);
      for (uint32_t k = 0; k < rows; ++k)
        std::memcpy(buf_.data() + k * l_.rowBytes + at, tileBuf_.data() + k * tileRowBytes, n);
      if (x0 > UINT32_MAX - tw_) break;
    }
    return 0;
  }
  TIFF *t_;
  const TiffLayout &l_;
  TiffReport *report_;
  bool tiled_ = false;
  uint32_t tw_ = 0, tl_ = 0, band_ = UINT32_MAX;
  std::vector<unsigned char> buf_, tileBuf_;
};

// The layout of the first page; -3 with *why set when the size is refused,
// -3 alone for a layout that is not read.
int tiffLayoutOf(TIFF *t, TiffLayout *l, const char **why) {
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l->w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l->h))
    return -3;
  if (l->w < 1 || l->h < 1) return -3;
  if (!imglib::sizeWithinBounds(l->w, l->h)) return *why = imglib::kTooLarge, -3;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l->spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l->bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l->fmt);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l->photometric)) return -3;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l->compression);
  if (planar != PLANARCONFIG_CONTIG && l->spp > 1) return -3;
  const bool uintFmt = l->fmt == SAMPLEFORMAT_UINT;
  switch (l->photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      if (l->spp != 1) return -3;
      const bool ok = (uintFmt && (l->bps == 1 || l->bps == 4 || l->bps == 8 || l->bps == 16 ||
                                   l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_INT && (l->bps == 16 || l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_IEEEFP && (l->bps == 32 || l->bps == 64));
      if (!ok) return -3;
      l->kind = TiffKind::Grey;
      break;
    }
    case PHOTOMETRIC_PALETTE:
      if (l->spp != 1 || !uintFmt || (l->bps != 1 && l->bps != 4 && l->bps != 8)) return -3;
      l->kind = TiffKind::Palette;
      break;
    case PHOTOMETRIC_RGB:
      if ((l->spp != 3 && l->spp != 4) || !uintFmt || (l->bps != 8 && l->bps != 16)) return -3;
      l->kind = TiffKind::Rgb;
      break;
    case PHOTOMETRIC_YCBCR:
      // Only as JPEG data, which libjpeg turns into RGB rows.
      if (l->compression != COMPRESSION_JPEG || l->spp != 3 || !uintFmt || l->bps != 8) return -3;
      if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return -3;
      TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &l->hsub, &l->vsub);
      if (l->hsub < 1 || l->vsub < 1) return -3;
      l->kind = TiffKind::Rgb;
      break;
    default: return -3;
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

// The image library's grey level of a colour (Rec. 709 luma, rounded).
unsigned char greyOf(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>(0.2126f * r + 0.7152f * g + 0.0722f * b + 0.5f);
}

// 8-bit grey rows: 1-, 4- and 8-bit grey, palettes, 8-bit RGB(A).
int tiffTo8(TIFF *t, const TiffLayout &l, TiffRows &rows, unsigned char **out) {
  unsigned char lut[256] = {0};
  const unsigned levels = 1u << (l.kind == TiffKind::Rgb ? 8 : l.bps);
  if (l.kind == TiffKind::Grey) {
    for (unsigned v = 0; v < levels; ++v) {
      const unsigned g = v * 255u / (levels - 1);
      lut[v] = static_cast<unsigned char>(l.photometric == PHOTOMETRIC_MINISWHITE ? 255 - g : g);
    }
  } else if (l.kind == TiffKind::Palette) {
    uint16_t *r, *g, *b;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) return -3;
    // 8-bit colour maps written as 16-bit values are taken as they are.
    bool wide = false;
    for (unsigned v = 0; v < levels; ++v) wide = wide || r[v] > 255 || g[v] > 255 || b[v] > 255;
    auto cvt = [wide](uint16_t x) { return wide ? x * 255u / 65535u : x; };
    for (unsigned v = 0; v < levels; ++v) lut[v] = greyOf(cvt(r[v]), cvt(g[v]), cvt(b[v]));
  }
  for (uint32_t i = 0; i < l.h; ++i) {
    const unsigned char *src = rows.row(i);
    if (!src) return -3;
    unsigned char *dst = out[i];
    if (l.kind == TiffKind::Rgb) {
      for (uint32_t j = 0; j < l.w; ++j) {
        const unsigned char *px = src + static_cast<size_t>(j) * l.spp;
        dst[j] = greyOf(px[0], px[1], px[2]);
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
        const float y = 0.2126f * sampleAt<uint16_t>(src, k) + 0.7152f * sampleAt<uint16_t>(src, k + 1) +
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
  // pass over the rows). Counts of a camera saved as 32-bit integers fill a
  // sliver of the type's range: mapped by it they would all fall on one or
  // two grey levels.
  double max, min;
  if (l.fmt == SAMPLEFORMAT_INT && l.bps == 16) {
    max = 32767.0;
    min = -32768.0;
  } else {
    const bool real = l.fmt == SAMPLEFORMAT_IEEEFP;
    max = real && l.bps == 32 ? FLT_MIN : DBL_MIN;
    min = real && l.bps == 32 ? FLT_MAX : DBL_MAX;
    for (uint32_t i = 0; i < l.h; ++i) {
      const unsigned char *src = rows.row(i);
      if (!src) return -3;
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
  }
  double offset, scale;
  uint16Mapping(max, min, &offset, &scale);
  for (uint32_t i = 0; i < l.h; ++i) {
    const unsigned char *src = rows.row(i);
    if (!src) return -3;
    for (uint32_t j = 0; j < l.w; ++j) out[i][j] = mapToUInt16(wideSample(l, src, j), offset, scale);
  }
  return 0;
}

}  // namespace

// Reads the first page of a TIFF file: an 8-bit grey matrix (1) or a 16-bit
// one (2) in *m8 / *m16, or a negative code with nothing made (a refusal for
// a reason of size, coding, data or value leaves that reason).
int readTiff(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
             MatrixPtr<uint16_t> *m16) {
  int64_t fsize;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return -16;
  if (!fileSizeOf(f.get(), &fsize)) return -3;
  TiffReport report;
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return -1;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kTiffMaxAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffErrorHandler, &report);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarningHandler, &report);
  TiffPtr t(TIFFOpenExt(path, "r", opts));
  TIFFOpenOptionsFree(opts);
  if (!t) return -3;
  TiffLayout l;
  const char *why = nullptr;
  int rc = tiffLayoutOf(t.get(), &l, &why);
  if (rc < 0) return why ? refuse(path, "TIFF", why) : rc;
  if (report.guessedCounts) return refuse(path, "TIFF", kTiffGuessedCounts);
  const TiffCoding *coding = tiffCodingOf(l.compression);
  if (!coding || !coding->codable) {
    const std::string text = coding ? std::string(coding->name) + "-compressed files are not read"
                                    : "files compressed with scheme " +
                                          std::to_string(l.compression) + " are not read";
    return refuse(path, "TIFF", text.c_str());
  }
  if ((why = tiffBlocksCheck(t.get(), l, *coding, f.get(), fsize))) return refuse(path, "TIFF", why);
  f.reset();
  report.lenient = coding->lenient;
  TiffRows rows(t.get(), l, &report);
  try {
    rc = rows.init();
  } catch (...) {
    return -1;
  }
  if (rc < 0) return rc;
  const bool eight = l.kind != TiffKind::Rgb ? (l.kind == TiffKind::Palette || l.bps <= 8)
                                             : l.bps == 8;
  std::string value;
  if (eight) {
    MatrixPtr<unsigned char> m = newMatrix<unsigned char>(l.h, l.w);
    if (!m) return -1;
    rc = tiffTo8(t.get(), l, rows, m.get());
    if (rc == 0) *m8 = std::move(m);
  } else {
    MatrixPtr<uint16_t> m = newMatrix<uint16_t>(l.h, l.w);
    if (!m) return -1;
    rc = tiffTo16(l, rows, m.get(), &value);
    if (rc == 0) *m16 = std::move(m);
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
