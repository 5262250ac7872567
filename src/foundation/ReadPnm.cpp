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
// PFM: "Pf\n" (grey) or "PF\n" (colour), the width and the height read as
// netpbm numbers, then a line holding the scale: positive for big-endian
// floats, else little-endian. Rows run from the bottom of the picture up.
// Grey images follow the 16-bit mapping of real images (ReadImgCore.h);
// colour ones have no 16-bit grey form and are refused.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"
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

}  // namespace

int readNetpbm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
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
  MatrixPtr<unsigned char> out8;
  MatrixPtr<uint16_t> out16;
  if (wide)
    out16 = newMatrix<uint16_t>(th, tw);
  else
    out8 = newMatrix<unsigned char>(th, tw);
  if (!out8 && !out16) return -1;

  // One row of raw bytes, or of plain samples as numbers.
  const size_t rowBytes = kind == 4 ? (cols + 7) / 8 : cols * channels * (wide ? 2 : 1);
  std::vector<unsigned char> raw(plain ? 0 : rowBytes);
  std::vector<unsigned> line(cols * channels);
  for (long r = 0; r < th; ++r) {
    if (kind == 1) {
      for (long c = 0; c < tw; ++c) {
        const int b = firstAfterBlanks(in);
        if (b == EOF) return refuse(path, kNetpbm, imglib::kEndsEarly);
        if (b != '0' && b != '1')
          return refuse(path, kNetpbm,
                        ("the pixel at row " + std::to_string(r) + ", column " +
                         std::to_string(c) + " is neither 0 nor 1")
                            .c_str());
        line[c] = b == '1';
      }
    } else if (plain) {
      for (size_t k = 0; k < line.size(); ++k) {
        uint64_t s;
        const Number n = readNumber(in, &s);
        const long c = static_cast<long>(k / channels);
        if (n == Number::End) return refuse(path, kNetpbm, imglib::kEndsEarly);
        if (n == Number::NotDigit) return notSample(path, r, c);
        if (s > maxval) return aboveMaxval(path, r, c, maxval);
        line[k] = static_cast<unsigned>(s);
      }
    } else {
      // The file was long enough when it was sized: a short read means it shrank.
      if (in.read(raw.data(), rowBytes) != rowBytes)
        return refuse(path, kNetpbm, imglib::kEndsEarly);
      if (kind == 4) {
        for (long c = 0; c < tw; ++c) line[c] = (raw[c / 8] >> (7 - c % 8)) & 1;
      } else {
        for (size_t k = 0; k < line.size(); ++k) {
          const unsigned s = wide ? unsigned(raw[2 * k]) << 8 | raw[2 * k + 1] : raw[k];
          if (s > maxval) return aboveMaxval(path, r, static_cast<long>(k / channels), maxval);
          line[k] = s;
        }
      }
    }
    if (bits) {
      unsigned char *dst = out8.get()[r];
      for (long c = 0; c < tw; ++c) dst[c] = line[c] ? 0 : 255;
    } else if (!wide) {
      unsigned char *dst = out8.get()[r];
      auto level = [maxval](unsigned s) { return s * 255u / maxval; };
      for (long c = 0; c < tw; ++c) {
        const unsigned *px = &line[c * channels];
        dst[c] = static_cast<unsigned char>(
            channels == 1 ? level(px[0]) : luma8(level(px[0]), level(px[1]), level(px[2])));
      }
    } else {
      uint16_t *dst = out16.get()[r];
      auto level = [maxval](unsigned s) {
        return static_cast<unsigned>(65535 * static_cast<double>(s) / maxval);
      };
      for (long c = 0; c < tw; ++c) {
        const unsigned *px = &line[c * channels];
        dst[c] = static_cast<uint16_t>(
            channels == 1 ? level(px[0]) : luma16(level(px[0]), level(px[1]), level(px[2])));
      }
    }
  }
  *w = tw;
  *h = th;
  if (wide) {
    *m16 = std::move(out16);
    return 2;
  }
  *m8 = std::move(out8);
  return 1;
}

int readPfm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *,
            MatrixPtr<uint16_t> *m16) {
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
  char *end = nullptr;
  const float scale = std::strtof(scaleLine.c_str(), &end);
  if (end == scaleLine.c_str()) return refuse(path, kPfm, imglib::kBadHeader);
  if (v[0] == 0 || v[1] == 0) return refuse(path, kPfm, imglib::kBadHeader);
  if (!imglib::sizeWithinBounds(v[0], v[1])) return refuse(path, kPfm, imglib::kTooLarge);
  const uint64_t channels = colour ? 3 : 1;
  if (!imgfile::rangeInFile(in.position(), 4 * v[0] * v[1] * channels, fileSize))
    return refuse(path, kPfm, imglib::kBeyondFile);
  if (colour) return refuse(path, kPfm, "images of this pixel type are not read");

  const long tw = static_cast<long>(v[0]), th = static_cast<long>(v[1]);
  const bool bigEndian = scale > 0;
  std::vector<float> px;
  std::vector<const float *> rowAt(static_cast<size_t>(th));
  try {
    px.resize(static_cast<size_t>(tw) * static_cast<size_t>(th));
  } catch (const std::bad_alloc &) {
    return -1;
  }
  std::vector<unsigned char> raw(4 * static_cast<size_t>(tw));
  // Stored bottom row first: picture row r is the (th - 1 - r)-th stored.
  for (long r = th - 1; r >= 0; --r) {
    if (in.read(raw.data(), raw.size()) != raw.size())
      return refuse(path, kPfm, imglib::kEndsEarly);
    float *dst = &px[static_cast<size_t>(r) * static_cast<size_t>(tw)];
    for (long c = 0; c < tw; ++c) {
      unsigned char b[4];
      std::memcpy(b, &raw[4 * c], 4);
      const uint32_t u = bigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 |
                                         uint32_t(b[2]) << 8 | b[3]
                                   : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 |
                                         uint32_t(b[1]) << 8 | b[0];
      std::memcpy(&dst[c], &u, 4);
    }
    rowAt[static_cast<size_t>(r)] = dst;
  }
  long badRow = 0, badCol = 0;
  bool nan = false;
  if (PrimoNonFinito(rowAt.data(), th, tw, &badRow, &badCol, &nan)) {
    char text[160];
    TestoNonFinito(text, sizeof text, "the image", badRow, badCol, nan);
    return refuse(path, kPfm, text);
  }
  // Every value is finite: the extremes start where the library's do.
  double max = FLT_MIN, min = FLT_MAX;
  for (float x : px) {
    max = std::max<double>(max, x);
    min = std::min<double>(min, x);
  }
  double offset, scaleBy;
  uint16Mapping(max, min, &offset, &scaleBy);
  MatrixPtr<uint16_t> out = newMatrix<uint16_t>(th, tw);
  if (!out) return -1;
  for (long r = 0; r < th; ++r)
    for (long c = 0; c < tw; ++c) out.get()[r][c] = mapToUInt16(rowAt[r][c], offset, scaleBy);
  *w = tw;
  *h = th;
  *m16 = std::move(out);
  return 2;
}

}  // namespace imgcore
