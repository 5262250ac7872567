// netpbm (PBM, PGM, PPM, plain and raw) and PFM files, decoded here once
// the image library has found the format by its signature: its own loaders
// do not see them (its netpbm loader read the raster two bytes early after a
// comment that ends the header, and wrapped samples above the maxval).
//
// Header: the magic, then unsigned decimal numbers as netpbm reads them.
// Before a number, blanks (space, tab, CR, LF) and comments are skipped; a
// comment runs from '#' to the next CR or LF. A number ends at the first
// byte that is not a digit, and that byte is consumed: when it is a '#', so
// is the comment it starts (the raster of a raw file begins after the line
// end of "255#c\n"). Plain rasters are read with the same numbers (comments
// among them too); plain PBM takes its digits 0 and 1 with or without blanks
// between them.
//
// Grey levels, as the image library gives them for these files: PBM 0 white
// (255), 1 black (0); maxval up to 255 an 8-bit image of v * 255 / maxval;
// above 255 a 16-bit image of 65535 v / maxval, truncated; PPM the Rec. 709
// luma of those levels, rounded to 8 bits, truncated to 16 bits.
//
// Memory: samples go from the file straight into the output matrix (raw
// rows through a piece of 64 KB, plain ones number by number), so a file
// costs its output matrix and a fixed few hundred KB, whatever its width.
//
// PFM: "Pf\n" (grey) or "PF\n" (colour), the width and the height read as
// netpbm numbers, then a line holding the scale: positive for big-endian
// floats, negative for little-endian; 0, -0 and NaN are refused, naming the
// scale. Rows run from the bottom of the picture up. Grey images follow the
// 16-bit mapping of real images (ReadImgCore.h), so their values are held
// (4 bytes a pixel) until their extremes are known; colour ones have no
// 16-bit grey form and are refused.
//
// A failed allocation returns -1 with nothing made; no exception leaves
// either decoder.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"
#include "foundation/RealScan.h"
#include "foundation/numerics.h"

namespace imgcore {
namespace {

using imgfile::FilePtr;

const char *const kNetpbm = "netpbm";
const char *const kPfm = "PFM";

// A file read front to back through a buffer, one byte at a time.
class Bytes {
 public:
  explicit Bytes(std::FILE *f) : f_(f) {}
  int get() {
    if (pos_ == len_) {
      len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
      pos_ = 0;
      if (len_ == 0) return EOF;
    }
    ++at_;
    return buf_[pos_++];
  }
  // Up to n bytes into out; the count read.
  size_t read(unsigned char *out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        // Large reads go straight to the caller's buffer.
        if (n - done >= buf_.size()) {
          const size_t got = std::fread(out + done, 1, n - done, f_);
          done += got;
          at_ += got;
          return done;
        }
        len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
        pos_ = 0;
        if (len_ == 0) return done;
      }
      const size_t k = std::min(n - done, len_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, k);
      pos_ += k;
      done += k;
      at_ += k;
    }
    return done;
  }
  // Bytes taken so far.
  uint64_t position() const { return at_; }

 private:
  std::FILE *f_;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(size_t(1) << 16);
  size_t pos_ = 0, len_ = 0;
  uint64_t at_ = 0;
};

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next byte, a comment standing for the CR or LF that ends it (EOF when
// the file ends inside it).
int getSkippingComment(Bytes &in) {
  int c = in.get();
  if (c == '#') {
    do c = in.get();
    while (c != '\n' && c != '\r' && c != EOF);
  }
  return c;
}

// The next byte that is neither a blank nor in a comment.
int firstAfterBlanks(Bytes &in) {
  int c;
  do c = getSkippingComment(in);
  while (isBlank(c));
  return c;
}

enum class Number { Read, End, NotDigit };

// One unsigned number, and the byte after it consumed. Values above
// INT_MAX come back as INT_MAX + 1. End: the file ends before the number or
// inside it (a number needs the byte that ends it).
Number readNumber(Bytes &in, uint64_t *out) {
  int c = firstAfterBlanks(in);
  if (c == EOF) return Number::End;
  if (c < '0' || c > '9') return Number::NotDigit;
  uint64_t x = 0;
  for (; c >= '0' && c <= '9'; c = in.get())
    x = std::min<uint64_t>(x * 10 + static_cast<uint64_t>(c - '0'), uint64_t(INT_MAX) + 1);
  if (c == '#') {
    do c = in.get();
    while (c != '\n' && c != '\r' && c != EOF);
  }
  if (c == EOF) return Number::End;
  *out = x;
  return Number::Read;
}

// The header's numbers: false (with the reason noted by the caller as
// unreadable) when one is missing, is not a number or passes INT_MAX.
bool headerNumbers(Bytes &in, int count, uint64_t *v) {
  for (int k = 0; k < count; ++k)
    if (readNumber(in, &v[k]) != Number::Read || v[k] > uint64_t(INT_MAX)) return false;
  return true;
}

// Rec. 709 luma as the image library computes it, in float: rounded for
// 8-bit levels, truncated for 16-bit ones.
unsigned char luma8(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>(0.2126f * r + 0.7152f * g + 0.0722f * b + 0.5f);
}
uint16_t luma16(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint16_t>(0.2126f * r + 0.7152f * g + 0.0722f * b);
}

int aboveMaxval(const char *path, long row, long col, unsigned maxval) {
  const std::string why = "the sample at row " + std::to_string(row) + ", column " +
                          std::to_string(col) + " is above the maxval " + std::to_string(maxval);
  return refuse(path, kNetpbm, why.c_str());
}

int notSample(const char *path, long row, long col) {
  const std::string why = "the sample at row " + std::to_string(row) + ", column " +
                          std::to_string(col) + " is not a number";
  return refuse(path, kNetpbm, why.c_str());
}

// Raw rows are read and converted in pieces of at most this many bytes, so
// that no row is ever held whole beside the output matrix: a row of 2^24
// colour pixels is 48 MB of samples.
constexpr size_t kPiece = size_t(1) << 16;

// The grey level of a sample value 0..maxval, as the image library gives
// it: v * 255 / maxval for 8-bit images, 65535 v / maxval truncated (in
// double) for 16-bit ones. Tabled when the image has more samples than the
// table has entries; a small image of a large maxval computes each.
class Levels {
 public:
  Levels(unsigned maxval, uint64_t samples) : maxval_(maxval) {
    if (samples <= maxval) return;
    table_.resize(size_t(maxval) + 1);
    for (unsigned v = 0; v <= maxval; ++v) table_[v] = level(v);
  }
  unsigned maxval() const { return maxval_; }
  unsigned operator[](unsigned v) const { return table_.empty() ? level(v) : table_[v]; }

 private:
  uint16_t level(unsigned v) const {
    return maxval_ > 255 ? static_cast<uint16_t>(65535 * static_cast<double>(v) / maxval_)
                         : static_cast<uint16_t>(v * 255u / maxval_);
  }
  unsigned maxval_;
  std::vector<uint16_t> table_;
};

// Writes pixel c of an output row from its samples (s[0], or s[0..2] for
// colour), already known to be within the maxval.
template <typename T>
void putPixel(T *dst, long c, const unsigned *s, unsigned channels, const Levels &lv) {
  if (channels == 1)
    dst[c] = static_cast<T>(lv[s[0]]);
  else if constexpr (sizeof(T) == 1)
    dst[c] = luma8(lv[s[0]], lv[s[1]], lv[s[2]]);
  else
    dst[c] = luma16(lv[s[0]], lv[s[1]], lv[s[2]]);
}

// One raw row of samples (P5, P6) into dst, piece by piece (piece holds
// kPiece bytes, or the whole row when it is shorter); -3 with the reason
// noted on a sample above the maxval or a short read, else 0.
template <typename T>
int rawRow(Bytes &in, const char *path, long r, long tw, unsigned channels, const Levels &lv,
           unsigned char *piece, T *dst) {
  const bool wide = lv.maxval() > 255;
  const size_t pixelBytes = channels * (wide ? 2 : 1);
  const long perPiece = static_cast<long>(kPiece / pixelBytes);
  // 8-bit grey of maxval 255 is its own level: read straight into the row.
  if constexpr (sizeof(T) == 1) {
    if (channels == 1 && lv.maxval() == 255) {
      if (in.read(dst, static_cast<size_t>(tw)) != static_cast<size_t>(tw))
        return refuse(path, kNetpbm, imglib::kEndsEarly);
      return 0;
    }
  }
  for (long c0 = 0; c0 < tw; c0 += perPiece) {
    const long n = std::min(perPiece, tw - c0);
    const size_t bytes = static_cast<size_t>(n) * pixelBytes;
    // The file was long enough when it was sized: a short read means it shrank.
    if (in.read(piece, bytes) != bytes) return refuse(path, kNetpbm, imglib::kEndsEarly);
    const unsigned char *p = piece;
    for (long c = c0; c < c0 + n; ++c) {
      unsigned s[3];
      for (unsigned k = 0; k < channels; ++k, p += wide ? 2 : 1) {
        s[k] = wide ? unsigned(p[0]) << 8 | p[1] : p[0];
        if (s[k] > lv.maxval()) return aboveMaxval(path, r, c, lv.maxval());
      }
      putPixel(dst, c, s, channels, lv);
    }
  }
  return 0;
}

// One plain row of samples (P2, P3) into dst.
template <typename T>
int plainRow(Bytes &in, const char *path, long r, long tw, unsigned channels, const Levels &lv,
             T *dst) {
  for (long c = 0; c < tw; ++c) {
    unsigned s[3];
    for (unsigned k = 0; k < channels; ++k) {
      uint64_t v;
      const Number n = readNumber(in, &v);
      if (n == Number::End) return refuse(path, kNetpbm, imglib::kEndsEarly);
      if (n == Number::NotDigit) return notSample(path, r, c);
      if (v > lv.maxval()) return aboveMaxval(path, r, c, lv.maxval());
      s[k] = static_cast<unsigned>(v);
    }
    putPixel(dst, c, s, channels, lv);
  }
  return 0;
}

// One packed row of bits (P4) into dst: 1 black (0), 0 white (255).
int packedRow(Bytes &in, const char *path, long tw, unsigned char *piece, unsigned char *dst) {
  static const struct Spread {
    unsigned char px[256][8];
    Spread() {
      for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k) px[b][k] = (b >> (7 - k)) & 1 ? 0 : 255;
    }
  } spread;
  const size_t rowBytes = (static_cast<size_t>(tw) + 7) / 8;
  for (size_t b0 = 0; b0 < rowBytes; b0 += kPiece) {
    const size_t n = std::min(kPiece, rowBytes - b0);
    if (in.read(piece, n) != n) return refuse(path, kNetpbm, imglib::kEndsEarly);
    for (size_t k = 0; k < n; ++k) {
      const size_t c = 8 * (b0 + k);
      const size_t take = std::min<size_t>(8, static_cast<size_t>(tw) - c);
      std::memcpy(dst + c, spread.px[piece[k]], take);
    }
  }
  return 0;
}

// One plain row of bits (P1) into dst.
int plainBitRow(Bytes &in, const char *path, long r, long tw, unsigned char *dst) {
  for (long c = 0; c < tw; ++c) {
    const int b = firstAfterBlanks(in);
    if (b == EOF) return refuse(path, kNetpbm, imglib::kEndsEarly);
    if (b != '0' && b != '1')
      return refuse(path, kNetpbm,
                    ("the pixel at row " + std::to_string(r) + ", column " + std::to_string(c) +
                     " is neither 0 nor 1")
                        .c_str());
    dst[c] = b == '1' ? 0 : 255;
  }
  return 0;
}

// The rows of a sized PBM file (P1, P4) into m, straight from the file.
int bitRows(Bytes &in, const char *path, int kind, long tw, long th, unsigned char **m) {
  const std::unique_ptr<unsigned char[]> piece(
      new unsigned char[kind == 4 ? std::min(kPiece, (static_cast<size_t>(tw) + 7) / 8) : 0]);
  for (long r = 0; r < th; ++r) {
    const int rc = kind == 1 ? plainBitRow(in, path, r, tw, m[r])
                             : packedRow(in, path, tw, piece.get(), m[r]);
    if (rc < 0) return rc;
  }
  return 0;
}

// The rows of a sized PGM or PPM file (P2, P3, P5, P6) into m, straight from
// the file.
template <typename T>
int sampleRows(Bytes &in, const char *path, int kind, long tw, long th, unsigned maxval, T **m) {
  const bool plain = kind <= 3;
  const unsigned channels = (kind == 3 || kind == 6) ? 3 : 1;
  const size_t rowBytes = static_cast<size_t>(tw) * channels * (maxval > 255 ? 2 : 1);
  const std::unique_ptr<unsigned char[]> piece(
      new unsigned char[plain ? 0 : std::min(kPiece, rowBytes)]);
  const Levels lv(maxval, uint64_t(tw) * uint64_t(th) * channels);
  for (long r = 0; r < th; ++r) {
    const int rc = plain ? plainRow(in, path, r, tw, channels, lv, m[r])
                         : rawRow(in, path, r, tw, channels, lv, piece.get(), m[r]);
    if (rc < 0) return rc;
  }
  return 0;
}

int decodeNetpbm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
                 MatrixPtr<uint16_t> *m16) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -3);
  int64_t fileSize;
  if (!imgfile::fileSizeOf(f.get(), &fileSize))
    return refuse(path, kNetpbm, "the size of the file cannot be told");
  Bytes in(f.get());
  const int magic = in.get(), id = in.get();
  if (magic != 'P' || id < '1' || id > '6') return refuse(path, kNetpbm, imglib::kBadHeader);
  const int kind = id - '0';
  const bool bits = kind == 1 || kind == 4, plain = kind <= 3;
  const unsigned channels = (kind == 3 || kind == 6) ? 3 : 1;
  uint64_t v[3] = {0, 0, 1};
  if (!headerNumbers(in, bits ? 2 : 3, v) || v[0] == 0 || v[1] == 0 || v[2] == 0 ||
      v[2] > 65535)
    return refuse(path, kNetpbm, imglib::kBadHeader);
  const uint64_t cols = v[0], rows = v[1];
  const unsigned maxval = static_cast<unsigned>(v[2]);
  if (!imglib::sizeWithinBounds(cols, rows)) return refuse(path, kNetpbm, imglib::kTooLarge);
  // The densest coding of the raster must fit in what follows the header
  // before anything is allocated: raw samples, packed bits, a digit a plain
  // bit, a digit and the byte that ends it a plain sample.
  const bool wide = maxval > 255;
  const uint64_t samples = cols * rows * channels;
  uint64_t need;
  if (kind == 4)
    need = (cols + 7) / 8 * rows;
  else if (kind == 1)
    need = samples;
  else if (plain)
    need = 2 * samples;
  else
    need = samples * (wide ? 2 : 1);
  if (!imgfile::rangeInFile(in.position(), need, fileSize))
    return refuse(path, kNetpbm, imglib::kBeyondFile);

  const long tw = static_cast<long>(cols), th = static_cast<long>(rows);
  if (wide) {
    MatrixPtr<uint16_t> out = newMatrix<uint16_t>(th, tw);
    if (!out) return -1;
    if (const int rc = sampleRows(in, path, kind, tw, th, maxval, out.get())) return rc;
    *m16 = std::move(out);
  } else {
    MatrixPtr<unsigned char> out = newMatrix<unsigned char>(th, tw);
    if (!out) return -1;
    const int rc = bits ? bitRows(in, path, kind, tw, th, out.get())
                        : sampleRows(in, path, kind, tw, th, maxval, out.get());
    if (rc < 0) return rc;
    *m8 = std::move(out);
  }
  *w = tw;
  *h = th;
  return wide ? 2 : 1;
}

// The scale's text as the number was read from it, for the refusal that
// names it.
std::string scaleText(const char *from, const char *end) {
  while (from < end && isBlank(static_cast<unsigned char>(*from))) ++from;
  return std::string(from, end);
}

int decodePfm(const char *path, long *w, long *h, MatrixPtr<uint16_t> *m16) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -3);
  int64_t fileSize;
  if (!imgfile::fileSizeOf(f.get(), &fileSize))
    return refuse(path, kPfm, "the size of the file cannot be told");
  Bytes in(f.get());
  unsigned char magic[3];
  // The line end after the magic is required: "Pf 4 2" is no PFM header.
  if (in.read(magic, 3) != 3 || magic[0] != 'P' || (magic[1] != 'f' && magic[1] != 'F') ||
      magic[2] != '\n')
    return refuse(path, kPfm, imglib::kBadHeader);
  const bool colour = magic[1] == 'F';
  uint64_t v[2];
  if (!headerNumbers(in, 2, v)) return refuse(path, kPfm, imglib::kBadHeader);
  std::string scaleLine;
  for (int c = in.get(); c != '\n'; c = in.get()) {
    if (c == EOF || scaleLine.size() > 256) return refuse(path, kPfm, imglib::kBadHeader);
    scaleLine += static_cast<char>(c);
  }
  // The sign of the scale as written gives the byte order (read as a double,
  // so that a tiny scale keeps its sign): 0, -0 and NaN give none, and
  // netpbm and Pillow refuse them.
  char *end = nullptr;
  const double scale = std::strtod(scaleLine.c_str(), &end);
  if (end == scaleLine.c_str()) return refuse(path, kPfm, imglib::kBadHeader);
  if (scale == 0 || std::isnan(scale)) {
    const std::string why = "the scale \"" + scaleText(scaleLine.c_str(), end) + "\" is " +
                            (scale == 0 ? "0" : "not a number") +
                            ": its sign must give the byte order";
    return refuse(path, kPfm, why.c_str());
  }
  if (v[0] == 0 || v[1] == 0) return refuse(path, kPfm, imglib::kBadHeader);
  if (!imglib::sizeWithinBounds(v[0], v[1])) return refuse(path, kPfm, imglib::kTooLarge);
  const uint64_t channels = colour ? 3 : 1;
  if (!imgfile::rangeInFile(in.position(), 4 * v[0] * v[1] * channels, fileSize))
    return refuse(path, kPfm, imglib::kBeyondFile);
  if (colour) return refuse(path, kPfm, "images of this pixel type are not read");

  const long tw = static_cast<long>(v[0]), th = static_cast<long>(v[1]);
  const bool bigEndian = scale > 0;
  MatrixPtr<uint16_t> out = newMatrix<uint16_t>(th, tw);
  if (!out) return -1;
  // The values are mapped by the image's own extremes, so they are all held
  // (in picture order) before the first is mapped.
  const size_t count = static_cast<size_t>(tw) * static_cast<size_t>(th);
  std::unique_ptr<float[]> px(new (std::nothrow) float[count]);
  if (!px) return -1;
  // Stored bottom row first: picture row r is the (th - 1 - r)-th stored.
  for (long r = th - 1; r >= 0; --r) {
    float *row = &px[static_cast<size_t>(r) * static_cast<size_t>(tw)];
    unsigned char *raw = reinterpret_cast<unsigned char *>(row);
    const size_t bytes = 4 * static_cast<size_t>(tw);
    if (in.read(raw, bytes) != bytes) return refuse(path, kPfm, imglib::kEndsEarly);
    // Each value in place, from its 4 bytes in the file's order.
    for (long c = 0; c < tw; ++c) {
      const unsigned char *b = raw + 4 * c;
      const uint32_t u = bigEndian ? be32(b) : le32(b);
      std::memcpy(&row[c], &u, 4);
    }
  }
  // The extremes start where the library's do; the search for a fraction
  // goes in the same pass (RealScan.h). A value that is not finite stops
  // it, and is then found and named.
  RealScan s{FLT_MIN, FLT_MAX, false};
  if (!RealScanFor(32)(px.get(), count, &s)) {
    long badRow = 0, badCol = 0;
    bool nan = false;
    PrimoNonFinito(px.get(), th, tw, tw, &badRow, &badCol, &nan);
    char text[160];
    TestoNonFinito(text, sizeof text, "the image", badRow, badCol, nan);
    return refuse(path, kPfm, text);
  }
  const Uint16Map m = uint16Mapping(s.max, s.min, s.fraction);
  for (long r = 0; r < th; ++r) {
    const float *src = &px[static_cast<size_t>(r) * static_cast<size_t>(tw)];
    uint16_t *dst = out.get()[r];
    for (long c = 0; c < tw; ++c) dst[c] = mapToUInt16(src[c], m);
  }
  *w = tw;
  *h = th;
  *m16 = std::move(out);
  return 2;
}

}  // namespace

// No exception leaves a decoder: only the standard containers and strings
// throw here, and only when memory runs out.
int readNetpbm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
               MatrixPtr<uint16_t> *m16) {
  try {
    return decodeNetpbm(path, w, h, m8, m16);
  } catch (const std::exception &) {
    return -1;
  }
}

int readPfm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *,
            MatrixPtr<uint16_t> *m16) {
  try {
    return decodePfm(path, w, h, m16);
  } catch (const std::exception &) {
    return -1;
  }
}

}  // namespace imgcore
