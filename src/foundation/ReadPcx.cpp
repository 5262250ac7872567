// PCX files, decoded here (ReadImgCore.h, contract in ReadImg.h).
//
// The image library's PCX loader reads a 4-plane 16-colour image of odd
// width with its last column wrong, refuses images one pixel wide or high,
// reads 2- and 4-bit packed pixels and 1-bit images of 2 or 3 planes not at
// all, and reads a run count of 0 as a run to the end of the row. The
// format is small, so it is read here, as netpbm's pcxtoppm reads it, with
// the grey levels the library gives the files it reads right.
//
// Layout: a 128-byte header, then the rows from the top. Each row holds one
// line of bytesPerLine bytes for each plane (a line may hold more bits than
// the width needs). The rows are run-length coded as one stream: a byte with
// its two high bits set is a count (0 to 63) of the byte after it, any other
// byte stands for itself; a run may go on into the next plane or row, and
// what the last one holds past the last row is dropped. Pixels are
//   - indices of 1, 2, 4 or 8 bits packed in one plane (most significant
//     bits first), or of 1 bit in 2 to 4 planes (plane k gives bit k);
//   - 8 bits in 3 planes (red, green, blue) or 4 (the fourth, alpha, is not
//     used: RGBA images of every format read as their colours).
// Colours: an 8-bit index into the 256 colours after the marker 12 in the
// last 769 bytes of the file (the library looks for them only there); an
// index of at most 4 bits into the 16 colours of the header, or, when all
// 48 bytes of those are zero (no palette written, as in version 3 files),
// into the standard palette netpbm takes then; a 1-bit one-plane image takes
// the first two colours of the header when they differ, as netpbm and
// ppmtopcx (which writes an image of one or two colours so) have it, and is
// black and white when they are the same (all zero, or Pillow's 8 black
// entries and 8 white ones; the library ignores that palette altogether).
// Grey levels are the library's: the Rec. 709 luma of the colour, rounded.
//
// Bounds: before anything is allocated for pixels, the image must have at
// most the pixel cap, and the coded data must be long enough to code every
// byte of every line at the densest coding (2 bytes for every 63 bytes of
// lines, in runs of 63); the rows are then decoded as they come, and data
// that ends before the last byte of the last line is refused, never padded.
// Time and memory grow with the file and the image only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"

namespace imgcore {
namespace {

using imgfile::FilePtr;
using imgfile::fileSizeOf;

const char *const kPcx = "PCX";
const char *const kHeaderCut = "the file ends inside its header";
const char *const kRaw = "uncompressed files are not read";
const char *const kPalette = "the 256-colour palette that ends the file is missing or cut short";
const char *const kUnreadable = "the file cannot be read";
const char *const kNoFileSize = "the size of the file cannot be told";

constexpr unsigned kHeaderBytes = 128;
constexpr unsigned kPaletteBytes = 769;  // the marker 12 and 256 colours
constexpr unsigned kLongestRun = 63;

// The colours netpbm gives an image of at most 16 colours whose header
// palette is all zero.
const unsigned char kStandardPalette[16][3] = {
    {0, 0, 0},      {255, 255, 255}, {0, 170, 0},    {0, 170, 170},
    {170, 0, 0},    {170, 0, 170},   {170, 170, 0},  {170, 170, 170},
    {85, 85, 85},   {85, 85, 255},   {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};

// The coded rows, read front to back through a buffer, up to `end`.
class CodedBytes {
 public:
  static constexpr size_t kBuffer = size_t(1) << 16;
  // buf: kBuffer bytes of the caller's.
  CodedBytes(std::FILE *f, uint64_t left, unsigned char *buf) : f_(f), left_(left), buf_(buf) {}
  // The next byte, or -1 at the end of the coded data.
  int get() {
    if (pos_ == len_) {
      if (left_ == 0) return -1;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBuffer, left_));
      len_ = std::fread(buf_, 1, want, f_);
      pos_ = 0;
      if (len_ == 0) return -1;
      left_ -= len_;
    }
    return buf_[pos_++];
  }

 private:
  std::FILE *f_;
  uint64_t left_;
  unsigned char *buf_;
  size_t pos_ = 0, len_ = 0;
};

// Fills line[0..n) from the run-length stream; a run left over goes on into
// the next call. False when the data ends first.
class RunDecoder {
 public:
  explicit RunDecoder(CodedBytes &in) : in_(in) {}
  bool fill(unsigned char *line, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (count_ > 0) {
        const size_t k = std::min<size_t>(count_, n - i);
        std::memset(line + i, value_, k);
        i += k;
        count_ -= static_cast<unsigned>(k);
        continue;
      }
      const int c = in_.get();
      if (c < 0) return false;
      if ((c & 0xC0) != 0xC0) {
        line[i++] = static_cast<unsigned char>(c);
        continue;
      }
      const int v = in_.get();
      if (v < 0) return false;
      count_ = static_cast<unsigned>(c & 0x3F);
      value_ = static_cast<unsigned char>(v);
    }
    return true;
  }

 private:
  CodedBytes &in_;
  unsigned count_ = 0;
  unsigned char value_ = 0;
};

// The layouts read: packed indices in one plane, 1-bit planes, 8-bit colour
// planes.
bool layoutRead(unsigned bpp, unsigned planes) {
  if (planes == 0) return false;
  if (planes == 1) return bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8;
  if (bpp == 1) return planes <= 4;
  return bpp == 8 && (planes == 3 || planes == 4);
}

}  // namespace

namespace {

int decodePcx(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -3);
  int64_t fileSize;
  if (!fileSizeOf(f.get(), &fileSize)) return refuse(path, kPcx, kNoFileSize);
  if (fileSize == 0) return refuse(path, kPcx, imglib::kEmpty);
  unsigned char hd[kHeaderBytes];
  const size_t got = std::fread(hd, 1, sizeof hd, f.get());
  if (got < 1 || hd[0] != 10) return refuse(path, kPcx, imglib::kBadHeader);
  if (got != sizeof hd) return refuse(path, kPcx, kHeaderCut);
  if (hd[2] == 0) return refuse(path, kPcx, kRaw);
  if (hd[2] != 1) return refuse(path, kPcx, imglib::kBadHeader);
  const unsigned bpp = hd[3], planes = hd[65], perLine = le16(hd + 66);
  if (!layoutRead(bpp, planes)) {
    const std::string why = "images of " + std::to_string(bpp) + "-bit pixels in " +
                            std::to_string(planes) + " planes are not read";
    return refuse(path, kPcx, why.c_str());
  }
  const unsigned left = le16(hd + 4), top = le16(hd + 6), right = le16(hd + 8),
                 bottom = le16(hd + 10);
  if (right < left || bottom < top) return refuse(path, kPcx, imglib::kBadHeader);
  const uint64_t width = uint64_t(right) - left + 1, height = uint64_t(bottom) - top + 1;
  // A plane's line must hold its pixels.
  if (uint64_t(perLine) * 8 < width * bpp) return refuse(path, kPcx, imglib::kBadHeader);
  if (!imglib::sizeWithinBounds(width, height)) return refuse(path, kPcx, imglib::kTooLarge);

  // The colours, as grey levels.
  unsigned char grey[256];
  uint64_t end = static_cast<uint64_t>(fileSize);
  bool missingPalette = false;
  const bool rgb = planes >= 3 && bpp == 8;
  if (bpp == 8 && planes == 1) {
    unsigned char pal[kPaletteBytes];
    missingPalette = end < kHeaderBytes + kPaletteBytes ||
                     fseeko(f.get(), static_cast<off_t>(end - kPaletteBytes), SEEK_SET) != 0 ||
                     std::fread(pal, 1, sizeof pal, f.get()) != sizeof pal || pal[0] != 12;
    if (!missingPalette) {
      end -= kPaletteBytes;
      for (unsigned i = 0; i < 256; ++i)
        grey[i] = libraryGrey(pal[1 + 3 * i], pal[2 + 3 * i], pal[3 + 3 * i]);
    }
    if (fseeko(f.get(), kHeaderBytes, SEEK_SET) != 0) return refuse(path, kPcx, kUnreadable);
  } else if (bpp == 1 && planes == 1) {
    const unsigned char *pal = hd + 16;
    const bool twoColours = std::memcmp(pal, pal + 3, 3) != 0;
    grey[0] = twoColours ? libraryGrey(pal[0], pal[1], pal[2]) : 0;
    grey[1] = twoColours ? libraryGrey(pal[3], pal[4], pal[5]) : 255;
  } else if (!rgb) {
    const unsigned char *pal = hd + 16;
    bool none = true;
    for (unsigned i = 0; i < 48; ++i) none = none && pal[i] == 0;
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned char *c = none ? kStandardPalette[i] : pal + 3 * i;
      grey[i] = libraryGrey(c[0], c[1], c[2]);
    }
  }

  // Every line's bytes, coded at the densest: 2 bytes a run of 63 (a single
  // byte costs one).
  const uint64_t lineBytes = uint64_t(perLine) * planes;
  const uint64_t decoded = lineBytes * height;
  const uint64_t coded = end - kHeaderBytes;
  if ((2 * decoded + kLongestRun - 1) / kLongestRun > coded)
    return refuse(path, kPcx, imglib::kEndsEarly);

  const long cols = static_cast<long>(width), rows = static_cast<long>(height);
  MatrixPtr<unsigned char> m = newDecoderMatrix<unsigned char>(rows, cols);
  if (!m) return -1;
  std::unique_ptr<unsigned char[]> line = newBuffer<unsigned char>(lineBytes);
  if (!line) return -1;
  std::unique_ptr<unsigned char[]> buffer = newBuffer<unsigned char>(CodedBytes::kBuffer);
  if (!buffer) return -1;
  CodedBytes in(f.get(), coded, buffer.get());
  RunDecoder runs(in);
  for (long r = 0; r < rows; ++r) {
    if (!runs.fill(line.get(), lineBytes)) return refuse(path, kPcx, imglib::kEndsEarly);
    unsigned char *dst = m.get()[r];
    const unsigned char *src = line.get();
    if (rgb) {
      for (long c = 0; c < cols; ++c)
        dst[c] = libraryGrey(src[c], src[perLine + c], src[2 * perLine + c]);
    } else if (bpp == 8) {
      for (long c = 0; c < cols; ++c) dst[c] = src[c];
    } else if (planes == 1) {
      const unsigned perByte = 8 / bpp, mask = (1u << bpp) - 1;
      for (long c = 0; c < cols; ++c) {
        const unsigned shift = 8 - bpp * (1 + static_cast<unsigned>(c) % perByte);
        dst[c] = static_cast<unsigned char>(src[c / perByte] >> shift & mask);
      }
    } else {
      for (long c = 0; c < cols; ++c) {
        unsigned index = 0;
        for (unsigned k = 0; k < planes; ++k)
          index |= (src[k * perLine + c / 8] >> (7 - c % 8) & 1u) << k;
        dst[c] = static_cast<unsigned char>(index);
      }
    }
    if (!rgb && !missingPalette)
      for (long c = 0; c < cols; ++c) dst[c] = grey[dst[c]];
  }
  // Whole rows without the palette after them: the rows cut short said so first.
  if (missingPalette) return refuse(path, kPcx, kPalette);
  *w = cols;
  *h = rows;
  *m8 = std::move(m);
  return 1;
}

}  // namespace

int readPcx(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *) {
  // Every buffer here is made without exceptions; what is left (the
  // refusal's text) can only run out of memory.
  try {
    return decodePcx(path, w, h, m8);
  } catch (...) {
    return -1;
  }
}

}  // namespace imgcore
