// The decodes of a TIFF page's strips and tiles, in pieces (ReadTiffCore.h).
//
// Memory: a page's decodes hold at once one strip's rows (a strip whose rows
// take more than wholeStripMax is decoded a row at a time), or one tile's
// rows in the image, beside the shared decodes the plan bounded
// (kHeldMax); a real or 32-bit image may keep its rows (kKeptRowsMax), into
// which its strips are then decoded directly. Tiles are never put together
// into bands of rows: each tile's piece goes to the output as it is.
//
// Deflate: libtiff decodes a whole strip or tile through libdeflate, but
// takes its answer that the data decodes to more than the block for
// success, leaving the block's end unwritten (zeros, or the rows of the
// block before). So whole Deflate blocks are inflated here, by libdeflate,
// from the file's bytes: a block that fits is kept (then its predictor
// undone and its samples put in this machine's order, as libtiff would);
// one whose data codes more, or that fails, is decoded again through
// libtiff's zlib coder, which gives the first bytes of longer data (as
// Pillow reads it) and names why a damaged one fails.
//
// Fax (FaxPath): modified Huffman on 16-bit words is decoded by our own
// decoder only (libtiff 4.5 misreads it, ReadTiffFax.cpp). A block of
// modified Huffman or of Group 3 without 2-D rows goes to libtiff first,
// and to our strict decoder whenever libtiff reports any warning or error
// for it (a row of the wrong length, data that ends early, its array of
// runs one run short); when ours rejects it too, the block is refused with
// our decoder's reason. Group 3 with 2-D rows and Group 4 stay with
// libtiff, leniently: its tile reader takes a fax decoder's -1 for a count,
// and its Group 4 decoder stops at an end-of-block code before the last
// row without a failure; both leave the block's later rows unwritten. The
// report fails a decode on any error and on data that ends early; when a
// row of the wrong length was padded, the block's last row is checked to
// have been written (decoded again over other bytes when it came out
// blank).
//
// PackBits: a decode that stops at the image's last row before the rows
// its data may code (a tile reaching below the image, a last strip shorter
// than RowsPerStrip) may cut a run that crosses into those rows; libtiff
// drops the run's rest with a warning, which is then no failure.
#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "foundation/ReadImg.h"
#include "foundation/ReadTiffCore.h"

namespace imgcore {
namespace tiff {

thread_local uint64_t decodes = 0;
thread_local uint64_t decodedBytes = 0;
thread_local uint64_t inflated = 0;
thread_local uint64_t heldPeak = 0;
thread_local uint64_t bufferBytes = 0;
thread_local uint64_t bufferPeak = 0;
std::atomic<uint64_t> tileMax{static_cast<uint64_t>(kMaxAlloc)};
std::atomic<uint64_t> wholeStripMax{kWholeStripMax};

namespace {

// Decoded bytes whose capacity is counted in bufferBytes.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() { release(); }
  // n bytes (their values kept up to the old size); throws bad_alloc.
  unsigned char *resize(size_t n) {
    v_.resize(n);
    recount();
    return v_.data();
  }
  unsigned char *data() { return v_.data(); }
  void release() {
    std::vector<unsigned char>().swap(v_);
    recount();
  }
  void swap(Buffer &o) {
    v_.swap(o.v_);
    std::swap(counted_, o.counted_);
  }

 private:
  void recount() {
    const size_t c = v_.capacity();
    if (c > counted_) holdBuffer(c - counted_);
    else releaseBuffer(counted_ - c);
    counted_ = c;
  }
  std::vector<unsigned char> v_;
  size_t counted_ = 0;
};

struct DecompressorFree {
  void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

bool littleEndianMachine() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

// What libtiff does to a Deflate block's inflated bytes: its predictor
// undone (none, 2: differences of samples, 3: differences of the bytes of
// reals laid out byte plane by byte plane), the samples put in this
// machine's order.
struct DeflateForm {
  uint16_t predictor = PREDICTOR_NONE;
  unsigned bytes = 1;   // of a sample
  unsigned stride = 1;  // samples a pixel
  bool swab = false;    // the file's byte order is not this machine's
};

// The form of the page's Deflate blocks when this reader can finish them
// as libtiff does (the predictors and sample sizes libtiff undoes, the
// file's bits in their usual order); false leaves them to libtiff.
bool deflateFormOf(TIFF *t, const Layout &l, DeflateForm *f) {
  uint16_t fill = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
  if (fill != FILLORDER_MSB2LSB || !littleEndianMachine()) return false;
  f->predictor = predictor;
  f->bytes = std::max(1, l.bps / 8);
  f->stride = l.spp;
  f->swab = TIFFIsByteSwapped(t) != 0;
  const bool whole = l.bps % 8 == 0 && l.bps >= 8 && l.bps <= 64;
  switch (predictor) {
    case PREDICTOR_NONE: return l.bps < 8 || whole;
    case PREDICTOR_HORIZONTAL:
      return l.bps == 8 || l.bps == 16 || l.bps == 32 || l.bps == 64;
    case PREDICTOR_FLOATINGPOINT:
      return l.fmt == SAMPLEFORMAT_IEEEFP && (l.bps == 32 || l.bps == 64);
    default: return false;
  }
}

void swabSamples(unsigned char *p, size_t n, unsigned bytes) {
  for (size_t k = 0; k < n; ++k, p += bytes) std::reverse(p, p + bytes);
}

template <typename T>
void addSamples(unsigned char *row, size_t samples, size_t stride) {
  for (size_t i = stride; i < samples; ++i) {
    T a, b;
    std::memcpy(&a, row + (i - stride) * sizeof(T), sizeof(T));
    std::memcpy(&b, row + i * sizeof(T), sizeof(T));
    b = static_cast<T>(b + a);
    std::memcpy(row + i * sizeof(T), &b, sizeof(T));
  }
}

// Finishes `rows` inflated rows of rowBytes as libtiff's Deflate codec
// would (tmp: scratch of a row for predictor 3).
void finishDeflate(const DeflateForm &f, unsigned char *data, size_t rows, size_t rowBytes,
                   Buffer *tmp) {
  const size_t samples = rowBytes / f.bytes;
  if (f.predictor == PREDICTOR_FLOATINGPOINT) {
    unsigned char *scratch = tmp->resize(rowBytes);
    for (size_t r = 0; r < rows; ++r) {
      unsigned char *row = data + r * rowBytes;
      for (size_t i = f.stride; i < rowBytes; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - f.stride]);
      std::memcpy(scratch, row, rowBytes);
      // Byte plane b holds byte b of every sample, the most significant
      // first.
      for (size_t c = 0; c < samples; ++c)
        for (unsigned b = 0; b < f.bytes; ++b)
          row[f.bytes * c + b] = scratch[(f.bytes - b - 1) * samples + c];
    }
    return;
  }
  if (f.swab && f.bytes > 1) swabSamples(data, rows * samples, f.bytes);
  if (f.predictor != PREDICTOR_HORIZONTAL) return;
  for (size_t r = 0; r < rows; ++r) {
    unsigned char *row = data + r * rowBytes;
    switch (f.bytes) {
      case 1: addSamples<uint8_t>(row, samples, f.stride); break;
      case 2: addSamples<uint16_t>(row, samples, f.stride); break;
      case 4: addSamples<uint32_t>(row, samples, f.stride); break;
      default: addSamples<uint64_t>(row, samples, f.stride); break;
    }
  }
}

// Who decodes the page's fax blocks, and how our decoder reads their rows.
// Group 3 whose options allow the uncompressed mode codes plain 1-D rows
// while it does not use it; its escape code, when used, is no code of ours
// (damage).
FaxPath faxPathOf(TIFF *t, const Layout &l, unsigned *align, bool *lsbFirst) {
  uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
  *lsbFirst = fill == FILLORDER_LSB2MSB;
  uint32_t options = 0;
  switch (l.compression) {
    case COMPRESSION_CCITTRLEW: *align = 16; return FaxPath::Ours;
    case COMPRESSION_CCITTRLE: *align = 8; return FaxPath::OnMessage;
    case COMPRESSION_CCITTFAX3:
      *align = 0;
      if (TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &options) && (options & GROUP3OPT_2DENCODING))
        return FaxPath::Library;
      return FaxPath::OnMessage;
    case COMPRESSION_CCITTFAX4: return FaxPath::Library;
    default: return FaxPath::None;
  }
}

// True when the first `bits` bits of a packed row are all 0.
bool blankBits(const unsigned char *row, uint64_t bits) {
  for (uint64_t k = 0; k < bits / 8; ++k)
    if (row[k]) return false;
  return bits % 8 == 0 || (row[bits / 8] & (0xFF00u >> (bits % 8))) == 0;
}

}  // namespace

// ------------------------------------------------------------- the file

TiffFile::~TiffFile() {
  if (base_) munmap(base_, static_cast<size_t>(size_));
}

TIFF *TiffFile::open(const char *name, TIFFOpenOptions *opts) {
  return TIFFClientOpenExt(name, "r", this, readProc, writeProc, seekProc, closeProc, sizeProc,
                           mapProc, unmapProc, opts);
}

bool TiffFile::map() {
  if (!mapTried_ && size_ > 0) {
    mapTried_ = true;
    void *p = mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fileno(f_), 0);
    if (p != MAP_FAILED) base_ = static_cast<unsigned char *>(p);
  }
  return base_ != nullptr;
}

const unsigned char *TiffFile::at(uint64_t offset, uint64_t n) {
  return map() && imgfile::rangeInFile(offset, n, size_) ? base_ + offset : nullptr;
}

void TiffFile::decoded(uint64_t n) {
  sinceDrop_ += n;
  if (sinceDrop_ < kDropEvery || !base_) return;
  sinceDrop_ = 0;
  madvise(base_, static_cast<size_t>(size_), MADV_DONTNEED);
}

tmsize_t TiffFile::readProc(thandle_t h, void *buf, tmsize_t n) {
  auto *file = static_cast<TiffFile *>(h);
  if (n < 0) return -1;
  tmsize_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fileno(file->f_), static_cast<char *>(buf) + got,
                            static_cast<size_t>(n - got), static_cast<off_t>(file->pos_));
    if (r <= 0) break;
    got += r;
    file->pos_ += static_cast<uint64_t>(r);
  }
  return got;
}

tmsize_t TiffFile::writeProc(thandle_t, void *, tmsize_t) { return -1; }

toff_t TiffFile::seekProc(thandle_t h, toff_t off, int whence) {
  auto *file = static_cast<TiffFile *>(h);
  if (whence == SEEK_SET) file->pos_ = off;
  else if (whence == SEEK_CUR) file->pos_ += off;
  else if (whence == SEEK_END) file->pos_ = static_cast<uint64_t>(file->size_) + off;
  else return static_cast<toff_t>(-1);
  return file->pos_;
}

int TiffFile::closeProc(thandle_t) { return 0; }

toff_t TiffFile::sizeProc(thandle_t h) {
  return static_cast<toff_t>(static_cast<TiffFile *>(h)->size_);
}

int TiffFile::mapProc(thandle_t h, void **base, toff_t *size) {
  auto *file = static_cast<TiffFile *>(h);
  if (!file->map()) return 0;
  *base = file->base_;
  *size = static_cast<toff_t>(file->size_);
  return 1;
}

void TiffFile::unmapProc(thandle_t, void *, toff_t) {}

// ---------------------------------------------------------- the decodes

struct Decoder::Impl {
  Impl(TIFF *t, const Layout &l, const Plan &plan, Report *report, TiffFile *file)
      : t(t), l(l), plan(plan), report(report), file(file) {}

  TIFF *t;
  const Layout &l;
  const Plan &plan;
  Report *report;
  TiffFile *file;
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater;
  bool deflate = false, fastDeflate = false;
  FaxPath fax = FaxPath::None;
  unsigned faxAlign = 0;  // of our decoder's rows (FaxRows)
  bool faxLsbFirst = false;
  DeflateForm form;
  uint64_t blockRowBytes = 0;  // a row of a strip or tile, packed
  Buffer last, scratch;        // the decode of the block visited; predictor rows
  struct Held {
    Buffer data;
    uint32_t left = 0;  // blocks still to take their rows from it
  };
  std::unordered_map<size_t, Held> held;

  // The rows of block k in the image and the piece they make.
  Piece pieceOf(size_t k, const unsigned char *data) const {
    const Block &b = plan.blocks[k];
    Piece p;
    p.data = data;
    p.stride = static_cast<size_t>(blockRowBytes);
    p.y0 = static_cast<uint32_t>(b.top);
    p.x0 = plan.tiled ? static_cast<uint32_t>(k % plan.across * plan.tw) : 0;
    p.cols = plan.tiled ? std::min<uint32_t>(plan.tw, l.w - p.x0) : l.w;
    p.rows = static_cast<uint32_t>(std::min<uint64_t>(b.rows, l.h - b.top));
    return p;
  }

  // True when the decode of block b stops at the image's last row before
  // the rows its data may code: a tile's reaching below the image (unless
  // a block that shares its data needs them all), the last strip's when
  // it is shorter than RowsPerStrip.
  bool cutAtBottom(const Block &b) const {
    return plan.tiled ? b.produce < b.decoded : b.rows < plan.codedRps;
  }

  // One decode of source block k by libtiff into out (size bytes), through
  // that Deflate subcodec when it is Deflate-coded (-1: not); false on a
  // failure, the report saying why.
  bool libraryDecode(size_t k, unsigned char *out, size_t size, int subcodec) {
    const Block &b = plan.blocks[k];
    if (subcodec >= 0) TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, subcodec);
    const uint32_t strile = static_cast<uint32_t>(k);
    report->startDecode(cutAtBottom(b));
    const tmsize_t rc = plan.tiled ? TIFFReadEncodedTile(t, strile, out, tmsize_t(size))
                                   : TIFFReadEncodedStrip(t, strile, out, tmsize_t(size));
    report->decoding = false;
    return rc >= 0 && !report->failed;
  }

  // A fax block decoded by libtiff, its last row checked to have been
  // written when libtiff padded a row: its decoders leave the rows after an
  // early end of the data (or an end-of-block code) unwritten, some without
  // a failure.
  bool faxDecode(size_t k, unsigned char *out, size_t size) {
    const uint64_t width = plan.tiled ? plan.tw : l.w;
    unsigned char *lastRow = out + size - blockRowBytes;
    std::memset(lastRow, 0, static_cast<size_t>(blockRowBytes));
    if (!libraryDecode(k, out, size, -1)) return false;
    if (!report->shortRows || !blankBits(lastRow, width)) return true;
    std::memset(lastRow, 0xFF, static_cast<size_t>(blockRowBytes));
    if (!libraryDecode(k, out, size, -1)) return false;
    if (blankBits(lastRow, width)) return true;
    report->message = "the rows after a row of the wrong length are missing";
    return false;
  }

  // Source block k decoded whole into out (size bytes: the rows of its
  // decode in the image); false on a failure, the report saying why.
  bool decodeWhole(size_t k, unsigned char *out, size_t size) {
    const Block &b = plan.blocks[k];
    ++decodes;
    decodedBytes += size;
    file->decoded(b.end - b.offset);
    if (deflate) {
      if (fastDeflate && b.produce == b.decoded) {
        if (!inflater) inflater.reset(libdeflate_alloc_decompressor());
        if (!inflater) throw std::bad_alloc();
        if (const unsigned char *raw = file->at(b.offset, b.end - b.offset)) {
          const libdeflate_result r = libdeflate_zlib_decompress(
              inflater.get(), raw, static_cast<size_t>(b.end - b.offset), out, size, nullptr);
          if (r == LIBDEFLATE_SUCCESS) {
            ++inflated;
            finishDeflate(form, out, size / blockRowBytes, static_cast<size_t>(blockRowBytes),
                          &scratch);
            return true;
          }
        }
      }
      return libraryDecode(k, out, size, DEFLATE_SUBCODEC_ZLIB);
    }
    switch (fax) {
      case FaxPath::None: break;
      case FaxPath::Library: return faxDecode(k, out, size);
      case FaxPath::OnMessage: return libraryDecode(k, out, size, -1) || ourFax(k, out, size);
      case FaxPath::Ours: return ourFax(k, out, size);
    }
    return libraryDecode(k, out, size, -1);
  }

  // The bytes the plan gives source block k: in the mapping, or read into
  // *copy; null when they cannot be read.
  const unsigned char *rawBytes(size_t k, Buffer *copy) {
    const Block &b = plan.blocks[k];
    const size_t n = static_cast<size_t>(b.end - b.offset);
    if (const unsigned char *raw = file->at(b.offset, n)) return raw;
    unsigned char *data = copy->resize(n);
    const uint32_t strile = static_cast<uint32_t>(k);
    report->decoding = true;
    const tmsize_t got = plan.tiled ? TIFFReadRawTile(t, strile, data, tmsize_t(n))
                                    : TIFFReadRawStrip(t, strile, data, tmsize_t(n));
    report->decoding = false;
    return got == tmsize_t(n) ? data : nullptr;
  }

  // Our reader of source block k's rows, over raw (its bytes).
  FaxRows faxRows(size_t k, const unsigned char *raw) const {
    const Block &b = plan.blocks[k];
    return FaxRows(raw, static_cast<size_t>(b.end - b.offset), faxLsbFirst, faxAlign,
                   plan.tiled ? plan.tw : l.w);
  }

  // Our decoder's reason for a block it rejects, as libtiff's would say it.
  bool faxOutcome(FaxEnd e) {
    report->message = e == FaxEnd::Early ? "Premature EOF" : "Bad code word";
    return e == FaxEnd::Done;
  }

  // Source block k of 1-D fax rows decoded by our own decoder into out
  // (size bytes: its rows in the image); false on a failure, the report's
  // message saying why.
  bool ourFax(size_t k, unsigned char *out, size_t size) {
    Buffer copy;
    const unsigned char *raw = rawBytes(k, &copy);
    if (!raw) return false;
    FaxRows rows = faxRows(k, raw);
    std::memset(out, 0, size);
    FaxEnd e = FaxEnd::Done;
    for (size_t at = 0; e == FaxEnd::Done && at < size; at += blockRowBytes) e = rows.next(out + at);
    return faxOutcome(e);
  }

  // Strip k's rows from `from` on handed to visit, as byRows does, decoded
  // by our own decoder (its rows before `from` decoded and dropped); false
  // on a failure.
  bool ourFaxRows(size_t k, uint32_t from, unsigned char *rawImage,
                  const std::function<bool(const Piece &)> &visit, bool *stop) {
    Buffer copy;
    const unsigned char *raw = rawBytes(k, &copy);
    if (!raw) return false;
    FaxRows rows = faxRows(k, raw);
    const Piece whole = pieceOf(k, nullptr);
    for (uint32_t i = 0; i < whole.rows; ++i) {
      const uint32_t y = whole.y0 + i;
      unsigned char *row =
          rawImage && i >= from ? rawImage + size_t(y) * l.rowBytes : last.resize(l.rowBytes);
      std::memset(row, 0, l.rowBytes);
      if (!faxOutcome(rows.next(row))) return false;
      if (i >= from && !visit(rowOf(whole, row, y))) return *stop = true;
    }
    return true;
  }

  // Row y of a strip's piece, its data at row.
  static Piece rowOf(const Piece &whole, const unsigned char *row, uint32_t y) {
    Piece p = whole;
    p.data = row;
    p.y0 = y;
    p.rows = 1;
    return p;
  }

  // The decode of block k's source: its own decode into last, or the
  // shared one held for the blocks that take their rows from it; null on a
  // failure. Valid until the next call.
  const unsigned char *shared(size_t k) {
    const size_t s = plan.blocks[k].source;
    const size_t size = static_cast<size_t>(plan.blocks[s].produce);
    if (plan.blocks[s].uses == 1)
      return decodeWhole(s, last.resize(size), size) ? last.data() : nullptr;
    auto h = held.find(s);
    if (h == held.end()) {
      h = held.try_emplace(s).first;
      h->second.left = plan.blocks[s].uses;
      if (!decodeWhole(s, h->second.data.resize(size), size)) return nullptr;
      heldPeak = std::max<uint64_t>(heldPeak, held.size());
    }
    // The last block that needs it takes the decode over.
    if (--h->second.left > 0) return h->second.data.data();
    last.swap(h->second.data);
    held.erase(h);
    return last.data();
  }

  // A strip that no other shares, a row at a time (the rows into rawImage
  // when given, else into last); false on a failure. A PackBits run that
  // crosses a row cannot be decoded a row at a time (libtiff drops its
  // rest): such a strip is decoded whole after all. A 1-D fax strip that
  // libtiff reports anything about is decoded again by our own decoder,
  // a row at a time too.
  bool byRows(size_t k, unsigned char *rawImage,
              const std::function<bool(const Piece &)> &visit, bool *stop) {
    const Piece whole = pieceOf(k, nullptr);
    const Block &b = plan.blocks[k];
    file->decoded(b.end - b.offset);
    ++decodes;
    decodedBytes += uint64_t(whole.rows) * l.rowBytes;
    if (fax == FaxPath::Ours) return ourFaxRows(k, 0, rawImage, visit, stop);
    for (uint32_t i = 0; i < whole.rows; ++i) {
      const uint32_t y = whole.y0 + i;
      unsigned char *row =
          rawImage ? rawImage + size_t(y) * l.rowBytes : last.resize(l.rowBytes);
      // The image's last row of a strip whose data may code more rows.
      report->startDecode(i + 1 == whole.rows && cutAtBottom(b));
      const int rc = TIFFReadScanline(t, row, y, 0);
      report->decoding = false;
      if (rc < 0 || report->failed) {
        if (fax == FaxPath::OnMessage) {  // decoded again from the strip's top
          ++decodes;
          decodedBytes += uint64_t(whole.rows) * l.rowBytes;
          return ourFaxRows(k, i, rawImage, visit, stop);
        }
        if (!report->discarded || l.compression != COMPRESSION_PACKBITS) return false;
        const size_t size = static_cast<size_t>(plan.blocks[k].produce);
        if (!decodeWhole(k, last.resize(size), size)) return false;
        Piece rest = pieceOf(k, last.data() + size_t(i) * l.rowBytes);
        rest.y0 = y;
        rest.rows = whole.rows - i;
        *stop = !visit(rest);
        return true;
      }
      if (!visit(rowOf(whole, row, y))) return *stop = true;
    }
    return true;
  }
};

Decoder::Decoder(TIFF *t, const Layout &l, const Plan &plan, Report *report, TiffFile *file)
    : impl_(new Impl(t, l, plan, report, file)) {}

Decoder::~Decoder() { delete impl_; }

int Decoder::init(const char **why) {
  Impl &d = *impl_;
  *why = kDamaged;
  // libtiff reads a strip or tile by the byte count of its directory: the
  // counts of the sources become the bytes the plan gives them, in the
  // array libtiff reads them from (it has no call that sets them in a file
  // open for reading). Blocks that are no source are never decoded.
  uint64_t *counts = nullptr;
  if (!TIFFGetField(d.t, d.plan.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                    &counts) ||
      !counts)
    return -3;
  for (size_t k = 0; k < d.plan.blocks.size(); ++k) {
    const Block &b = d.plan.blocks[k];
    if (b.source != k) continue;
    counts[k] = b.end - b.offset;
    if (TIFFGetStrileByteCount(d.t, static_cast<uint32_t>(k)) != b.end - b.offset) return -3;
  }
  d.deflate = d.l.compression == COMPRESSION_ADOBE_DEFLATE ||
              d.l.compression == COMPRESSION_DEFLATE;
  d.fax = faxPathOf(d.t, d.l, &d.faxAlign, &d.faxLsbFirst);
  d.report->lenient = d.fax == FaxPath::Library;
  d.fastDeflate = d.deflate && deflateFormOf(d.t, d.l, &d.form);
  d.blockRowBytes = d.l.rowBytes;
  if (!d.plan.tiled) return 0;
  const tmsize_t tile = TIFFTileSize(d.t);
  d.blockRowBytes = (static_cast<uint64_t>(d.plan.tw) * d.l.spp * d.l.bps + 7) / 8;
  if (tile <= 0 || static_cast<uint64_t>(tile) < d.blockRowBytes * d.plan.tl) return -3;
  // The tiles of the first band decode the most rows.
  if (std::min(d.plan.tl, d.l.h) * d.blockRowBytes > tileMax.load(std::memory_order_relaxed))
    return *why = kLargeTile, -3;
  return 0;
}

bool Decoder::visit(const std::function<bool(const Piece &)> &visit, unsigned char *rawImage) {
  Impl &d = *impl_;
  d.held.clear();
  const std::vector<Block> &blocks = d.plan.blocks;
  const uint64_t wholeMax = wholeStripMax.load(std::memory_order_relaxed);
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block &s = blocks[blocks[k].source];
    if (!d.plan.tiled && s.uses == 1) {
      if (s.produce > wholeMax) {
        bool stop = false;
        if (!d.byRows(k, rawImage, visit, &stop)) return false;
        if (stop) return true;
        continue;
      }
      if (rawImage) {
        unsigned char *rows = rawImage + size_t(blocks[k].top) * d.l.rowBytes;
        if (!d.decodeWhole(k, rows, static_cast<size_t>(s.produce))) return false;
        if (!visit(d.pieceOf(k, rows))) return true;
        continue;
      }
    }
    const unsigned char *data = d.shared(k);
    if (!data) return false;
    if (!visit(d.pieceOf(k, data))) return true;
  }
  return true;
}

}  // namespace tiff
}  // namespace imgcore
