// TGA files, decoded here (ReadImgCore.h, contract in ReadImg.h).
//
// The image library's TGA loader sizes its buffers from fields it never
// checks against each other: a colour map on a true-colour image, a 15-bit
// colour map, run-length packets that cross rows or a postage stamp larger
// than the file made it write past its bitmaps, free twice or decode from an
// empty buffer. The format is small and fully specified, so it is read here,
// where the sanitizers and the fuzzers see it; no byte of a TGA file reaches
// the library.
//
// Layout: an 18-byte header, the image ID field (its length in byte 0), the
// colour map (byte 1 says whether one is there; bytes 3..7 give its first
// entry index, its length and its entry size), then the pixels, rows of
// pixels from the bottom or the top of the picture (descriptor bit 5), raw
// (types 1 to 3) or in run-length packets (9 to 11). A packet is a count
// byte (n - 1 in its low 7 bits) and one pixel repeated n times (high bit
// set) or n pixels; packets run on from one row to the next, so the pixels
// are decoded as one sequence. What follows the last pixel (developer area,
// extension area, postage stamp, footer) is never needed and never read.
//
// Rows whose pixels are stored right to left (descriptor bit 4) are
// mirrored, as the format says and as the image library and Pillow read
// them (netpbm's tgatoppm ignores the bit). Decisions taken from tgatoppm
// where the format leaves room: the interleaving of descriptor bits 6 and 7
// is undone as tgatoppm undoes it; a last packet that runs past the last
// pixel has its excess ignored (and need not be in the file), as tgatoppm
// does; 8-bit colour-map entries are grey levels, as tgatoppm reads them
// (pamtotga -cmap writes them for grey pictures). 16-bit grey pixels are a
// grey byte and an alpha byte, as Pillow writes and reads its LA files. A
// file that ends before its last pixel is refused, never padded; so is a
// colour index outside the map, which tgatoppm reads as black and the image
// library as the index's own grey level.
//
// Grey levels are those the image library's readers give (ReadImg.h): 8-bit
// grey stays; colours, colour-map entries included, become their Rec. 709
// luma, rounded, computed in float as the library computes it; 15- and
// 16-bit pixels spread their 5-bit channels over 0..255 in float, and 15-
// and 16-bit map entries in integers (v * 255 / 31), as the library does for
// each; alpha is ignored.
//
// Speed: the pixels are converted a block at a time straight from the
// read buffer (raw rows, raw packets) or set as one run (run packets), and
// the grey level of every 15-bit colour is taken from a table made once, so
// that every kind of file reads at least as fast as through the library.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"

namespace imgcore {
namespace {

using imgfile::FilePtr;
using imgfile::fileSizeOf;

const char *const kTga = "TGA";

const char *const kHeaderCut = "the file ends inside its header";
const char *const kMapType = "the colour-map type is neither 0 nor 1";
const char *const kType = "image types other than 1 to 3 and 9 to 11 are not read";
const char *const kNoMap = "a colour-mapped image without its colour map";
const char *const kDepth = "this image type is not read at this pixel depth";
const char *const kMapDepth =
    "colour maps of other than 8-, 15-, 16-, 24- or 32-bit entries are not read";
const char *const kNoPixels = "the width or the height is 0";
const char *const kOutsideMap = "a pixel's colour index lies outside the colour map";

// The file read front to back through a buffer: at most `end` bytes.
class Bytes {
 public:
  static constexpr size_t kBuffer = size_t(1) << 16;
  Bytes(std::FILE *f, uint64_t end) : f_(f), left_(end), buf_(newBuffer<unsigned char>(kBuffer)) {}
  // False when the buffer could not be made.
  bool ok() const { return buf_ != nullptr; }
  // n bytes into out; false when the file ends first.
  bool read(unsigned char *out, size_t n) {
    size_t got = 0;
    const unsigned char *p = take(n, &got);
    if (got > 0) std::memcpy(out, p, got);
    return got == n;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      size_t got = 0;
      take(static_cast<size_t>(std::min<uint64_t>(n, kBuffer)), &got);
      if (got == 0) return false;
      n -= got;
    }
    return true;
  }
  // The next byte, or -1 at the end of the file.
  int get() {
    if (pos_ == len_ && !refill(1)) return -1;
    return buf_[pos_++];
  }
  // Up to n (at most kBuffer) bytes, contiguous at the pointer returned;
  // *got is n but at the end of the file.
  const unsigned char *take(size_t n, size_t *got) {
    if (len_ - pos_ < n) refill(n);
    *got = std::min(n, len_ - pos_);
    const unsigned char *p = buf_.get() + pos_;
    pos_ += *got;
    return p;
  }

 private:
  // Keeps what is left of the buffer and reads behind it until it holds
  // `want` bytes or the file ends; false when nothing is left.
  bool refill(size_t want) {
    const size_t kept = len_ - pos_;
    if (kept > 0 && pos_ > 0) std::memmove(buf_.get(), buf_.get() + pos_, kept);
    pos_ = 0;
    len_ = kept;
    while (len_ < want && left_ > 0) {
      const size_t ask = static_cast<size_t>(std::min<uint64_t>(kBuffer - len_, left_));
      const size_t got = std::fread(buf_.get() + len_, 1, ask, f_);
      if (got == 0) {
        left_ = 0;
        break;
      }
      len_ += got;
      left_ -= got;
    }
    return len_ > 0;
  }
  std::FILE *f_;
  uint64_t left_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t pos_ = 0, len_ = 0;
};

// The 5-bit channels of a 15- or 16-bit colour (x RRRRR GGGGG BBBBB).
unsigned red5(unsigned v) { return (v >> 10) & 31; }
unsigned green5(unsigned v) { return (v >> 5) & 31; }
unsigned blue5(unsigned v) { return v & 31; }

// The grey level of every 15-bit colour, its channels spread in float (the
// attribute bit of 16-bit pixels is not part of the colour). Made once,
// then only read.
const unsigned char *grey555Table() {
  static const std::array<unsigned char, 32768> table = [] {
    std::array<unsigned char, 32768> t{};
    for (unsigned v = 0; v < t.size(); ++v)
      t[v] = libraryGrey(red5(v) * 255.f / 31, green5(v) * 255.f / 31, blue5(v) * 255.f / 31);
    return t;
  }();
  return table.data();
}

// The header fields the decoder uses.
struct Header {
  unsigned idLength, mapType, type, mapFirst, mapLength, mapBits, w, h, depth, descriptor;
  bool mapped() const { return type == 1 || type == 9; }
  bool runLength() const { return type >= 9; }
  unsigned pixelBytes() const { return (depth + 7) / 8; }
  uint64_t mapBytes() const { return mapType == 1 ? uint64_t(mapLength) * ((mapBits + 7) / 8) : 0; }
};

Header headerOf(const unsigned char *hd) {
  return Header{hd[0],         hd[1],         hd[2], le16(hd + 3), le16(hd + 5), hd[7],
                le16(hd + 12), le16(hd + 14), hd[16], hd[17]};
}

// Why the header cannot be decoded, or nullptr.
const char *headerFault(const Header &t) {
  if (t.mapType > 1) return kMapType;
  const bool known = (t.type >= 1 && t.type <= 3) || (t.type >= 9 && t.type <= 11);
  if (!known) return kType;
  if (t.mapped() && (t.mapType != 1 || t.mapLength == 0)) return kNoMap;
  const unsigned kind = t.type & 7;  // 1 mapped, 2 true colour, 3 grey
  const bool depthFits = kind == 1   ? t.depth == 8 || t.depth == 16
                         : kind == 2 ? t.depth == 15 || t.depth == 16 || t.depth == 24 ||
                                           t.depth == 32
                                     : t.depth == 8 || t.depth == 16;
  if (!depthFits) return kDepth;
  if (t.mapped() && t.mapBits != 8 && t.mapBits != 15 && t.mapBits != 16 && t.mapBits != 24 &&
      t.mapBits != 32)
    return kMapDepth;
  return nullptr;
}

// The grey level of each colour-map entry, read from the file into
// grey[0 .. mapLength).
bool readMap(Bytes &in, const Header &t, unsigned char *grey) {
  const unsigned entry = (t.mapBits + 7) / 8;
  for (unsigned i = 0; i < t.mapLength; ++i) {
    size_t got = 0;
    const unsigned char *e = in.take(entry, &got);
    if (got != entry) return false;
    if (entry == 1) {
      grey[i] = e[0];
    } else if (entry == 2) {
      const unsigned v = le16(e);
      grey[i] = libraryGrey(red5(v) * 255 / 31, green5(v) * 255 / 31, blue5(v) * 255 / 31);
    } else {
      grey[i] = libraryGrey(e[2], e[1], e[0]);
    }
  }
  return true;
}

// Turns stored pixels into grey levels, one kind of pixel a decoder.
class Pixels {
 public:
  Pixels(const Header &t, const unsigned char *map)
      : bytes_(t.pixelBytes()), map_(map), first_(t.mapFirst), mapLength_(t.mapLength) {
    if (t.mapped()) {
      kind_ = bytes_ == 1 ? Kind::Index8 : Kind::Index16;
      // Every 8-bit index's grey level, or kOutside: no branch a pixel.
      for (unsigned i = 0; i < 256; ++i) {
        const unsigned k = i - first_;
        byIndex_[i] = k < mapLength_ ? map_[k] : kOutside;
      }
    }
    else if (bytes_ == 1)
      kind_ = Kind::Grey8;
    else if (bytes_ == 2)
      kind_ = (t.type & 7) == 3 ? Kind::GreyAlpha : Kind::Rgb555;
    else
      kind_ = Kind::Bgr;
  }
  unsigned bytes() const { return bytes_; }
  // n pixels from src into dst; false at a colour index outside the map
  // (the pixels before it written).
  bool convert(const unsigned char *src, size_t n, unsigned char *dst) const {
    switch (kind_) {
      case Kind::Grey8: std::memcpy(dst, src, n); return true;
      case Kind::GreyAlpha:
        for (size_t i = 0; i < n; ++i) dst[i] = src[2 * i];
        return true;
      case Kind::Rgb555: {
        const unsigned char *lut = grey555Table();
        for (size_t i = 0; i < n; ++i) dst[i] = lut[le16(src + 2 * i) & 0x7FFF];
        return true;
      }
      case Kind::Bgr:
        for (size_t i = 0; i < n; ++i, src += bytes_) dst[i] = libraryGrey(src[2], src[1], src[0]);
        return true;
      case Kind::Index8: {
        unsigned outside = 0;
        for (size_t i = 0; i < n; ++i) {
          const uint16_t g = byIndex_[src[i]];
          outside |= g;
          dst[i] = static_cast<unsigned char>(g);
        }
        return !(outside & kOutside);
      }
      case Kind::Index16:
        for (size_t i = 0; i < n; ++i) {
          const unsigned k = le16(src + 2 * i) - first_;  // below the first entry: far beyond
          if (k >= mapLength_) return false;
          dst[i] = map_[k];
        }
        return true;
    }
    return false;
  }

 private:
  enum class Kind { Grey8, GreyAlpha, Rgb555, Bgr, Index8, Index16 };
  static constexpr uint16_t kOutside = 0x100;
  Kind kind_;
  unsigned bytes_;
  const unsigned char *map_;
  unsigned first_, mapLength_;
  uint16_t byIndex_[256];
};

// Where stored row s lands in the picture (row 0 at the top): rows are
// stored top down or bottom up, and interleaved files store every second
// (or fourth) row first, as tgatoppm undoes it.
class RowOrder {
 public:
  explicit RowOrder(const Header &t) : h_(t.h), topDown_(t.descriptor & 0x20) {
    const unsigned interleave = t.descriptor >> 6;
    step_ = interleave == 1 ? 2 : interleave == 2 ? 4 : 1;
  }
  // The picture row of the next stored row.
  unsigned next() {
    const unsigned row = true_;
    true_ += step_;
    if (true_ >= h_) true_ = ++base_;
    return topDown_ ? row : h_ - 1 - row;
  }

 private:
  unsigned h_;
  bool topDown_;
  unsigned step_, true_ = 0, base_ = 0;
};

// The decoded pixels' way into the matrix, stored row after stored row.
class Rows {
 public:
  Rows(const Header &t, unsigned char **m) : m_(m), order_(t), w_(t.w), rowsLeft_(t.h) {
    row_ = m_[order_.next()];
  }
  // The pixels left in the current row, and where the next one goes.
  unsigned room() const { return w_ - col_; }
  unsigned char *at() const { return row_ + col_; }
  // k (at most room()) pixels were written: the next stored row starts when
  // the current one is full and one is left.
  void advance(unsigned k) {
    col_ += k;
    if (col_ == w_ && --rowsLeft_ > 0) {
      row_ = m_[order_.next()];
      col_ = 0;
    }
  }

 private:
  unsigned char **m_;
  RowOrder order_;
  unsigned w_, rowsLeft_;
  unsigned char *row_;
  unsigned col_ = 0;
};

// n stored pixels from the file into the rows (raw rows, or a raw packet);
// nullptr or the reason.
const char *copyPixels(Bytes &in, const Pixels &px, uint64_t n, Rows &rows) {
  const size_t perTake = Bytes::kBuffer / px.bytes();
  while (n > 0) {
    const unsigned k =
        static_cast<unsigned>(std::min<uint64_t>({n, rows.room(), uint64_t(perTake)}));
    size_t got = 0;
    const unsigned char *src = in.take(size_t(k) * px.bytes(), &got);
    const size_t whole = got / px.bytes();
    if (!px.convert(src, whole, rows.at())) return kOutsideMap;
    if (whole < k) return imglib::kEndsEarly;
    rows.advance(k);
    n -= k;
  }
  return nullptr;
}

// Decodes the pixels into m (h x w); nullptr or the reason.
const char *decodePixels(Bytes &in, const Header &t, const unsigned char *map,
                         unsigned char **m) {
  const Pixels px(t, map);
  const uint64_t pixels = uint64_t(t.w) * t.h;
  Rows rows(t, m);
  if (!t.runLength()) return copyPixels(in, px, pixels, rows);
  for (uint64_t done = 0; done < pixels;) {
    const int count = in.get();
    if (count < 0) return imglib::kEndsEarly;
    // The excess of a packet that runs past the last pixel is ignored.
    const uint64_t n = std::min<uint64_t>((count & 0x7F) + 1u, pixels - done);
    if (count & 0x80) {
      size_t got = 0;
      const unsigned char *src = in.take(px.bytes(), &got);
      if (got < px.bytes()) return imglib::kEndsEarly;
      unsigned char grey;
      if (!px.convert(src, 1, &grey)) return kOutsideMap;
      for (uint64_t left = n; left > 0;) {
        const unsigned k = static_cast<unsigned>(std::min<uint64_t>(left, rows.room()));
        std::memset(rows.at(), grey, k);
        rows.advance(k);
        left -= k;
      }
    } else if (const char *why = copyPixels(in, px, n, rows)) {
      return why;
    }
    done += n;
  }
  return nullptr;
}

int decodeTga(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -3);
  int64_t fileSize;
  if (!fileSizeOf(f.get(), &fileSize))
    return refuse(path, kTga, "the size of the file cannot be told");
  if (fileSize == 0) return refuse(path, kTga, imglib::kEmpty);
  const uint64_t fs = static_cast<uint64_t>(fileSize);
  Bytes in(f.get(), fs);
  if (!in.ok()) return -1;
  unsigned char hd[18];
  if (!in.read(hd, sizeof hd)) return refuse(path, kTga, kHeaderCut);
  const Header t = headerOf(hd);
  if (const char *why = headerFault(t)) return refuse(path, kTga, why);
  // The ID field and the colour map (read, or skipped when the image does
  // not use it) belong to the header.
  const uint64_t start = 18 + uint64_t(t.idLength) + t.mapBytes();
  if (start > fs) return refuse(path, kTga, kHeaderCut);
  if (t.w == 0 || t.h == 0) return refuse(path, kTga, kNoPixels);
  if (!imglib::sizeWithinBounds(t.w, t.h)) return refuse(path, kTga, imglib::kTooLarge);
  // Nothing is allocated before the file is known to hold the pixels at
  // their densest coding: raw, every pixel; run-length, a count byte and
  // one pixel for every 128 pixels.
  const uint64_t pixels = uint64_t(t.w) * t.h, room = fs - start;
  if (!t.runLength() && pixels * t.pixelBytes() > room)
    return refuse(path, kTga, imglib::kBeyondFile);
  if (t.runLength() && (pixels + 127) / 128 * (1 + t.pixelBytes()) > room)
    return refuse(path, kTga, imglib::kEndsEarly);
  // The file was long enough when it was sized: a short read means it shrank.
  if (!in.skip(t.idLength)) return refuse(path, kTga, kHeaderCut);
  std::unique_ptr<unsigned char[]> map;
  if (t.mapped()) {
    map = newBuffer<unsigned char>(t.mapLength);
    if (!map) return -1;
    if (!readMap(in, t, map.get())) return refuse(path, kTga, kHeaderCut);
  } else if (!in.skip(t.mapBytes())) {
    return refuse(path, kTga, kHeaderCut);
  }
  MatrixPtr<unsigned char> m = newDecoderMatrix<unsigned char>(t.h, t.w);
  if (!m) return -1;
  if (const char *why = decodePixels(in, t, map.get(), m.get()))
    return refuse(path, kTga, why);
  if (t.descriptor & 0x10)
    for (unsigned r = 0; r < t.h; ++r) std::reverse(m.get()[r], m.get()[r] + t.w);
  *w = t.w;
  *h = t.h;
  *m8 = std::move(m);
  return 1;
}

}  // namespace

bool tgaHeaderReadable(const unsigned char *hd) {
  const Header t = headerOf(hd);
  return !headerFault(t) && t.w > 0 && t.h > 0;
}

int readTga(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *) {
  // Every buffer here is made without exceptions; what is left (the
  // refusal's text) can only run out of memory.
  try {
    return decodeTga(path, w, h, m8);
  } catch (...) {
    return -1;
  }
}

}  // namespace imgcore
