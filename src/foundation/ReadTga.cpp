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
// is undone as tgatoppm undoes it; a last packet
// that runs past the last pixel has its excess ignored, as tgatoppm does. A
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
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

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
    "colour maps of other than 15-, 16-, 24- or 32-bit entries are not read";
const char *const kNoPixels = "the width or the height is 0";
const char *const kOutsideMap = "a pixel's colour index lies outside the colour map";

// The file read front to back through a buffer: at most `end` bytes.
class Bytes {
 public:
  Bytes(std::FILE *f, uint64_t end) : f_(f), left_(end) {}
  // n bytes into out; false when the file ends first.
  bool read(unsigned char *out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return true;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
      pos_ += k;
      n -= k;
    }
    return true;
  }

 private:
  bool fill() {
    if (left_ == 0) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), left_));
    len_ = std::fread(buf_.data(), 1, want, f_);
    pos_ = 0;
    left_ -= len_;
    return len_ > 0;
  }
  std::FILE *f_;
  uint64_t left_;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(size_t(1) << 16);
  size_t pos_ = 0, len_ = 0;
};

// The 5-bit channels of a 15- or 16-bit colour (x RRRRR GGGGG BBBBB).
unsigned red5(unsigned v) { return (v >> 10) & 31; }
unsigned green5(unsigned v) { return (v >> 5) & 31; }
unsigned blue5(unsigned v) { return v & 31; }

// The grey level of a 15- or 16-bit pixel: its channels spread in float.
unsigned char grey555(unsigned v) {
  return libraryGrey(red5(v) * 255.f / 31, green5(v) * 255.f / 31, blue5(v) * 255.f / 31);
}

// The grey level of a pixel of `bytes` bytes (little-endian) of a
// true-colour or grey image.
unsigned char greyOfPixel(const unsigned char *p, unsigned bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return grey555(le16(p));
    default: return libraryGrey(p[2], p[1], p[0]);  // B, G, R (, A)
  }
}

// The header fields the decoder uses.
struct Header {
  unsigned idLength, mapType, type, mapFirst, mapLength, mapBits, w, h, depth, descriptor;
  bool mapped() const { return type == 1 || type == 9; }
  bool runLength() const { return type >= 9; }
  unsigned pixelBytes() const { return (depth + 7) / 8; }
  uint64_t mapBytes() const { return mapType == 1 ? uint64_t(mapLength) * ((mapBits + 7) / 8) : 0; }
};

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
                                     : t.depth == 8;
  if (!depthFits) return kDepth;
  if (t.mapped() && t.mapBits != 15 && t.mapBits != 16 && t.mapBits != 24 && t.mapBits != 32)
    return kMapDepth;
  return nullptr;
}

// The grey level of each colour-map entry, read from the file.
bool readMap(Bytes &in, const Header &t, std::vector<unsigned char> *grey) {
  const unsigned entry = (t.mapBits + 7) / 8;
  grey->resize(t.mapLength);
  unsigned char e[4];
  for (unsigned i = 0; i < t.mapLength; ++i) {
    if (!in.read(e, entry)) return false;
    if (entry == 2) {
      const unsigned v = le16(e);
      (*grey)[i] = libraryGrey(red5(v) * 255 / 31, green5(v) * 255 / 31, blue5(v) * 255 / 31);
    } else {
      (*grey)[i] = libraryGrey(e[2], e[1], e[0]);
    }
  }
  return true;
}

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

// Decodes the pixels into m (h x w); nullptr or the reason.
const char *decodePixels(Bytes &in, const Header &t, const std::vector<unsigned char> &map,
                         unsigned char **m) {
  const unsigned bytes = t.pixelBytes();
  const uint64_t pixels = uint64_t(t.w) * t.h;
  RowOrder order(t);
  unsigned char *row = m[order.next()];
  unsigned col = 0;
  unsigned char px[4];
  unsigned char grey = 0;
  auto greyOf = [&](const unsigned char *p, unsigned char *out) {
    if (!t.mapped()) {
      *out = greyOfPixel(p, bytes);
      return true;
    }
    const unsigned index = bytes == 1 ? p[0] : le16(p);
    if (index < t.mapFirst || index - t.mapFirst >= map.size()) return false;
    *out = map[index - t.mapFirst];
    return true;
  };
  for (uint64_t done = 0; done < pixels;) {
    bool run = false;
    uint64_t n = 1;
    if (t.runLength()) {
      unsigned char count;
      if (!in.read(&count, 1)) return imglib::kEndsEarly;
      run = count & 0x80;
      n = (count & 0x7F) + 1u;
    }
    // The excess of a packet that runs past the last pixel is ignored.
    if (n > pixels - done) n = pixels - done;
    for (uint64_t k = 0; k < n; ++k) {
      if (!run || k == 0) {
        if (!in.read(px, bytes)) return imglib::kEndsEarly;
        if (!greyOf(px, &grey)) return kOutsideMap;
      }
      row[col] = grey;
      if (++col == t.w && done + k + 1 < pixels) {
        col = 0;
        row = m[order.next()];
      }
    }
    done += n;
  }
  return nullptr;
}

}  // namespace

int readTga(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -3);
  int64_t fileSize;
  if (!fileSizeOf(f.get(), &fileSize))
    return refuse(path, kTga, "the size of the file cannot be told");
  if (fileSize == 0) return refuse(path, kTga, imglib::kEmpty);
  const uint64_t fs = static_cast<uint64_t>(fileSize);
  Bytes in(f.get(), fs);
  unsigned char hd[18];
  if (!in.read(hd, sizeof hd)) return refuse(path, kTga, kHeaderCut);
  const Header t{hd[0], hd[1], hd[2], le16(hd + 3), le16(hd + 5), hd[7],
                 le16(hd + 12), le16(hd + 14), hd[16], hd[17]};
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
  std::vector<unsigned char> map;
  // The file was long enough when it was sized: a short read means it shrank.
  if (!in.skip(t.idLength)) return refuse(path, kTga, kHeaderCut);
  if (t.mapped()) {
    if (!readMap(in, t, &map)) return refuse(path, kTga, kHeaderCut);
  } else if (!in.skip(t.mapBytes())) {
    return refuse(path, kTga, kHeaderCut);
  }
  MatrixPtr<unsigned char> m = newMatrix<unsigned char>(t.h, t.w);
  if (!m) return -1;
  if (const char *why = decodePixels(in, t, map, m.get())) return refuse(path, kTga, why);
  if (t.descriptor & 0x10)
    for (unsigned r = 0; r < t.h; ++r) std::reverse(m.get()[r], m.get()[r] + t.w);
  *w = t.w;
  *h = t.h;
  *m8 = std::move(m);
  return 1;
}

}  // namespace imgcore
