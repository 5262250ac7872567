// The image library's formats and the checks that size them before a full
// load (LibraryFormats.h).
#include "foundation/LibraryFormats.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"

namespace imglib {

const char *const kBeyondFile = "the header announces more pixels than the file can hold";
const char *const kEndsEarly = "the file ends before its last pixel";
const char *const kEmpty = "the file is empty";
const char *const kTooLarge = "the image has more than 2^28 pixels";
const char *const kBadHeader = "the header cannot be read";
const char *const kNotRead = "files of this format are not read";
const char *const kNoSignature = "the file does not carry the signature of this format";
const char *const kOutOfMemory = "memory ran out";
const char *const kReopenFailed = "the file cannot be opened again";

namespace {

using imgfile::FilePtr;
using imgfile::rangeInFile;
using imgcore::be16;
using imgcore::be32;
using imgcore::le16;
using imgcore::le32;

const char *const kBmpRunLength = "run-length coded files are not read";
const char *const kJpegArithmetic = "arithmetic-coded files are not read";
const char *const kHeaderCut = "the file ends inside its header";
const char *const kSgiTwoBytes = "images of 2 bytes a sample are not read";
const char *const kBadCode = "the compressed data holds a code it has not defined";


// Up to n bytes from the start of the file; the count read.
size_t readHead(const char *path, unsigned char *buf, size_t n) {
  FilePtr f(std::fopen(path, "rb"));
  return f ? std::fread(buf, 1, n, f.get()) : 0;
}

// Bytes the file holds after its first `start` bytes (0 when it is shorter).
uint64_t bytesAfter(const Probe &p, uint64_t start) {
  const uint64_t fs = static_cast<uint64_t>(p.fileSize);
  return fs > start ? fs - start : 0;
}

// A file read front to back through a buffer of its own, for the scans that
// look at every coded byte once. Reads past the first `end` bytes (the
// file's size, or less) give EOF. The file was opened once already to be
// sized; this open may still fail (the file removed in between, no memory):
// each check asks failure() before its first read.
class ByteReader {
 public:
  static constexpr size_t kBuffer = size_t(1) << 16;
  // The buffer first: without it nothing is opened.
  ByteReader(const char *path, uint64_t end)
      : buf_(imgcore::newBuffer<unsigned char>(kBuffer)), f_(open(path)), end_(end) {}
  // nullptr when the file is open and the buffer made; else kOutOfMemory,
  // or kReopenFailed with errno of the open in p->openError.
  const char *failure(Probe *p) const {
    if (!buf_ || (!f_ && openError_ == ENOMEM)) return kOutOfMemory;
    if (f_) return nullptr;
    p->openError = openError_;
    return kReopenFailed;
  }
  uint64_t position() const { return at_; }
  int get() {
    if (pos_ == len_ && !fill()) return EOF;
    ++at_;
    return buf_[pos_++];
  }
  // Skips n bytes; false when the end comes first.
  bool skip(uint64_t n) {
    if (n > end_ - at_) return false;
    const uint64_t inBuffer = len_ - pos_;
    if (n <= inBuffer) {
      pos_ += static_cast<size_t>(n);
    } else {
      if (fseeko(f_.get(), static_cast<off_t>(n - inBuffer), SEEK_CUR) != 0) return false;
      pos_ = len_ = 0;
    }
    at_ += n;
    return true;
  }
  bool read(unsigned char *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int c = get();
      if (c == EOF) return false;
      out[i] = static_cast<unsigned char>(c);
    }
    return true;
  }

 private:
  std::FILE *open(const char *path) {
    if (!buf_) return nullptr;
    if (imgcore::reopenFails()) {
      openError_ = ENOENT;
      return nullptr;
    }
    std::FILE *f = std::fopen(path, "rb");
    // Taken before anything else can touch errno.
    openError_ = f ? 0 : errno;
    return f;
  }
  bool fill() {
    if (!f_ || at_ >= end_) return false;
    const uint64_t want = std::min<uint64_t>(kBuffer, end_ - at_);
    len_ = std::fread(buf_.get(), 1, static_cast<size_t>(want), f_.get());
    pos_ = 0;
    return len_ > 0;
  }
  std::unique_ptr<unsigned char[]> buf_;
  int openError_ = 0;
  FilePtr f_;
  uint64_t end_, at_ = 0;
  size_t pos_ = 0, len_ = 0;
};

// ------------------------------------------------------------ BMP

// Uncompressed rows (BI_RGB, BI_BITFIELDS) must fit in the file after the
// pixel offset (a 55-byte file announcing 3 x 33554432 pixels, found by
// fuzzing, kept the library busy for minutes). Run-length coding exists only
// for its own depth (RLE8 at 8 bits, RLE4 at 4 bits): the library reads
// deeper pixels raw whatever compression the header names (the same 55 bytes
// with the RLE4 code at 24 bits were read as 100 million raw pixels), so
// those are checked as raw rows too, and so are the codes the library does
// not decode at 8 bits or less (it allocates the image before it says so).
// Run-length files themselves have no bound: "end of bitmap" and "delta"
// codes let two bytes stand for any number of pixels, so a 64-byte file
// could make the library allocate and clear 256 MB.
const char *bmpCheck(Probe *p) {
  unsigned char hd[34] = {0};
  const size_t n = readHead(p->path, hd, sizeof hd);
  if (n < 26 || hd[0] != 'B' || hd[1] != 'M') return kBadHeader;
  const uint32_t offset = le32(hd + 10), dib = le32(hd + 14);
  int64_t w, h;
  unsigned bpp;
  uint32_t compression = 0;
  if (dib == 12) {  // core header: 16-bit sizes
    w = le16(hd + 18);
    h = le16(hd + 20);
    bpp = le16(hd + 24);
  } else {
    if (n < 34) return kBadHeader;
    w = static_cast<int32_t>(le32(hd + 18));
    h = static_cast<int32_t>(le32(hd + 22));
    bpp = le16(hd + 28);
    compression = le32(hd + 30);
  }
  if ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) return kBmpRunLength;
  if (h < 0) h = -h;  // top-down rows
  if (w < 0 || bpp == 0 || bpp > 64) return kBadHeader;
  const uint64_t row = (static_cast<uint64_t>(w) * bpp + 31) / 32 * 4;
  return rangeInFile(offset, row * static_cast<uint64_t>(h), p->fileSize) ? nullptr : kBeyondFile;
}

// The library reads only the 12-byte OS/2 1.x and the 40-byte Windows info
// headers; its header-only load refuses the others the format defines (OS/2
// 2.x of 16 to 64 bytes, V2 of 52, V3 of 56, V4 of 108, V5 of 124 bytes,
// ImageMagick's default) without saying why. They are refused here, by
// their size and name, with the way to write a file that is read.
const char *bmpHeaderNotRead(uint64_t dib) {
  static thread_local std::string text;
  const char *name = dib == 52    ? " (V2)"
                     : dib == 56  ? " (V3)"
                     : dib == 108 ? " (V4)"
                     : dib == 124 ? " (V5)"
                                  : " (OS/2 2.x)";
  text = "a " + std::to_string(dib) + "-byte info header" + name +
         " is not read; save the file with the 40-byte one (ImageMagick: -compress none BMP3:)";
  return text.c_str();
}

// The header-only load reads the file header, the info header of the size
// that header names (12 bytes for OS/2 1.x, 16 to 64 for OS/2 2.x, 40 and
// more for Windows), the three or four bit-field masks behind a 40-byte one
// that codes its pixels by masks, and the palette of a file of 8 bits or
// less: its colours used, or 2^bits when it leaves that 0 or gives more (the
// library reads no more), of 3 bytes each behind the OS/2 1.x header and of
// 4 bytes behind the others.
const char *bmpHeader(Probe *p) {
  unsigned char hd[54] = {0};
  const size_t n = readHead(p->path, hd, sizeof hd);
  if (n < 2 || hd[0] != 'B' || hd[1] != 'M') return kBadHeader;
  if (n < 18) return kHeaderCut;
  const uint64_t dib = le32(hd + 14);
  if (dib < 12 || (dib > 12 && dib < 16)) return kBadHeader;
  if (dib != 12 && dib != 40 && (dib <= 64 || dib == 108 || dib == 124))
    return bmpHeaderNotRead(dib);
  if (14 + dib > static_cast<uint64_t>(p->fileSize)) return kHeaderCut;
  unsigned bpp;
  uint64_t masks = 0, colours = 0, entry = 4;
  if (dib == 12) {
    bpp = le16(hd + 24);
    entry = 3;
  } else {
    bpp = le16(hd + 28);
    const uint32_t compression = dib >= 20 ? le32(hd + 30) : 0;
    if (dib >= 36) colours = le32(hd + 46);
    if (dib == 40 && compression == 3) masks = 12;
    if (dib == 40 && compression == 6) masks = 16;
  }
  if (bpp <= 8 && (colours == 0 || colours > uint64_t(1) << bpp)) colours = uint64_t(1) << bpp;
  if (bpp > 8) colours = 0;
  const uint64_t end = 14 + dib + masks + colours * entry;
  return end <= static_cast<uint64_t>(p->fileSize) ? nullptr : kHeaderCut;
}

// ------------------------------------------------------------ TGA

// A TGA file without the format's footer carries no signature, and the
// library knows only some of them by their content: one named .tga is taken
// for TGA when its header is one, an image type the format defines and a
// pixel depth it allows. Its colour-map type is left to the decoder
// (ReadTga.cpp), which names it when it is neither 0 nor 1.
bool tgaSignature(const Probe &p) {
  unsigned char hd[18];
  if (readHead(p.path, hd, sizeof hd) != sizeof hd) return false;
  const unsigned type = hd[2], depth = hd[16];
  const bool defined = type <= 3 || (type >= 9 && type <= 11) || type == 32 || type == 33;
  return defined && (depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32);
}

// A file named .tga is read as TGA, whatever the library finds in its
// content, when its whole header is one our decoder reads.
bool tgaNameFirst(const Probe &p) {
  unsigned char hd[18];
  return readHead(p.path, hd, sizeof hd) == sizeof hd && imgcore::tgaHeaderReadable(hd);
}

}  // namespace

bool tgaVersion2(const Probe &p) {
  static const unsigned char kSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                               'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};
  if (p.fileSize < 18 + 26) return false;
  unsigned char hd[18], tail[18];
  FilePtr f(std::fopen(p.path, "rb"));
  return f && std::fread(hd, 1, sizeof hd, f.get()) == sizeof hd &&
         fseeko(f.get(), static_cast<off_t>(p.fileSize - 18), SEEK_SET) == 0 &&
         std::fread(tail, 1, sizeof tail, f.get()) == sizeof tail &&
         std::memcmp(tail, kSignature, sizeof tail) == 0 && imgcore::tgaHeaderReadable(hd);
}

namespace {

// ------------------------------------------------------------ PNG

// The filtered rows are deflate-coded, and deflate codes at most 258 bytes in
// 2 bits (a 1-bit length code and a 1-bit distance code): at most 1032 bytes
// of rows for each byte of the file. The rows hold at least the pixels' bits
// (interlaced ones more). A 69-byte file announcing 16384 x 16384 16-bit RGBA
// pixels made the library allocate 2 GB. The chunks must run whole up to the
// end chunk (IEND): a file cut short is refused as such, not for whatever the
// library makes of its last bytes.
const char *pngCheck(Probe *p) {
  unsigned char hd[29];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd || std::memcmp(hd + 12, "IHDR", 4) != 0)
    return kBadHeader;
  const uint64_t w = be32(hd + 16), h = be32(hd + 20), depth = hd[24];
  static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const unsigned channels = hd[25] < 7 ? kChannels[hd[25]] : 0;
  if (channels == 0 || w != p->w || h != p->h) return kBadHeader;
  const uint64_t rowBytes = (w * h * depth * channels + 7) / 8;
  if (rowBytes > 1032 * static_cast<uint64_t>(p->fileSize)) return kBeyondFile;
  ByteReader in(p->path, static_cast<uint64_t>(p->fileSize));
  if (const char *why = in.failure(p)) return why;
  if (!in.skip(8)) return kBadHeader;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(chunk, sizeof chunk)) return kEndsEarly;
    if (!in.skip(uint64_t(be32(chunk)) + 4)) return kEndsEarly;
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return nullptr;
  }
}

// The header-only load reads the signature, the image header chunk (IHDR,
// 13 bytes of data and its CRC) and every chunk up to the first IDAT, each
// of which libpng allocates at the length it announces before it reads it:
// a 97-byte file whose palette-suggestion chunk announced 2 GB made it
// allocate 2 GB and read that much of the zeros past the end of the file.
// So each of those chunks must be whole in the file first.
const char *pngHeader(Probe *p) {
  unsigned char hd[16];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd || std::memcmp(hd + 12, "IHDR", 4) != 0)
    return kBadHeader;
  if (p->fileSize < 33) return kHeaderCut;
  ByteReader in(p->path, static_cast<uint64_t>(p->fileSize));
  if (const char *why = in.failure(p)) return why;
  if (!in.skip(8)) return kBadHeader;
  for (;;) {
    unsigned char chunk[8];
    if (!in.read(chunk, sizeof chunk)) return kBadHeader;
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0)
      return nullptr;
    if (!in.skip(uint64_t(be32(chunk)) + 4)) return kHeaderCut;
  }
}

// ------------------------------------------------------------ JPEG

// libjpeg's marker reader knows every marker but the reserved ones (0xFF02
// to 0xFFBF), the two of the hierarchical process (DHP 0xFFDE, EXP 0xFFDF)
// and the extensions (JPGn, 0xFFF0 to 0xFFFD). It calls such a marker an
// error, and the library lets it go on right after the marker's code: the
// length and body that follow are stray bytes to libjpeg, and any marker
// among them is read as one, an EXIF segment included, which the library's
// parser is then handed; every walk of ours skips that body by its length.
// A 135-byte file whose reserved marker held an EXIF segment killed the
// process so. Such a marker is refused before the library sees the file,
// named with the offset of its 0xFF byte (at: the offset just past its
// code); nullptr for any other marker. libjpeg's report of it refused the
// file after the load before, so no file that read is refused now.
const char *unknownJpegMarker(int m, uint64_t at) {
  static const struct {
    int first, last;
    const char *kind;
  } kUnknown[] = {{0x02, 0xBF, "reserved JPEG marker"},
                  {0xDE, 0xDF, "hierarchical JPEG marker"},
                  {0xF0, 0xFD, "JPEG extension marker"}};
  for (const auto &u : kUnknown) {
    if (m < u.first || m > u.last) continue;
    // A fixed buffer: the walks allocate nothing they could not report.
    static thread_local char text[80];
    std::snprintf(text, sizeof text, "%s 0xFF%02X at byte %llu", u.kind,
                  static_cast<unsigned>(m), static_cast<unsigned long long>(at - 2));
    return text;
  }
  return nullptr;
}

// libjpeg decodes a short file to the end, filling the missing blocks, so a
// 150-byte file announcing 16384 x 16384 RGB pixels made the library allocate
// and fill 1 GB. The library's header-only load is no help: it starts the
// decompression, which for a progressive file allocates the coefficients of
// the whole image (512 MB for 16384 x 16384 grey) and reads every scan. So
// the size is read here, from the frame header, and bounded by the scans'
// entropy-coded bytes: in a whole file every 8 x 8 block of every component
// has its DC coefficient coded, at least one bit with Huffman codes (the
// first scan of a progressive file included). Only those bytes count: a
// comment or application segment codes no pixel, and a 1000-byte file
// padded by its comment was read with flat grey blocks. A stuffed 0xFF 0x00
// pair is one coded byte, restart markers and fill bytes none. Arithmetic
// coding has no such bound and is refused; the other processes are ones the
// library does not decode. Markers are found as libjpeg finds them: bytes
// before a 0xFF are skipped, so are fill bytes 0xFF, and 0xFF 0x00 is no
// marker; reading ends at the end of the image (EOI), as libjpeg's does.
const char *jpegCheck(Probe *p) {
  ByteReader in(p->path, static_cast<uint64_t>(p->fileSize));
  if (const char *why = in.failure(p)) return why;
  if (in.get() != 0xFF || in.get() != 0xD8) return kBadHeader;
  uint64_t blocks = 0, coded = 0;
  bool frame = false;
  int pending = EOF;  // a marker the entropy-coded data ended at
  for (;;) {
    int m = pending;
    pending = EOF;
    if (m == EOF) {
      int c = in.get();
      while (c != EOF && c != 0xFF) c = in.get();
      while (c == 0xFF) c = in.get();
      if (c == EOF) break;
      m = c;
    }
    if (const char *why = unknownJpegMarker(m, in.position())) return why;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no segment
    if (m == 0xD9) break;                                               // end of image
    if (m == 0xD8 || (m == 0xDA && !frame)) return kBadHeader;
    unsigned char len[2];
    if (!in.read(len, 2) || be16(len) < 2) {
      if (frame) break;
      return kBadHeader;
    }
    const uint64_t body = be16(len) - 2u;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (m == 0xC9 || m == 0xCA) return kJpegArithmetic;
    if (sof && m != 0xC0 && m != 0xC1 && m != 0xC2) return kBadHeader;
    if (sof) {
      if (frame) return kBadHeader;  // libjpeg reads one frame
      unsigned char sofBody[6 + 3 * 255];
      if (body < 6 || !in.read(sofBody, 6)) return kBadHeader;
      const uint64_t h = be16(sofBody + 1), w = be16(sofBody + 3);
      const unsigned nf = sofBody[5];
      if (nf == 0 || body < 6 + 3 * uint64_t(nf) || !in.read(sofBody + 6, 3 * nf))
        return kBadHeader;
      p->w = static_cast<unsigned>(w);
      p->h = static_cast<unsigned>(h);
      uint64_t hMax = 0, vMax = 0;
      for (unsigned i = 0; i < nf; ++i) {
        const unsigned hs = sofBody[7 + 3 * i] >> 4, vs = sofBody[7 + 3 * i] & 15;
        if (hs == 0 || vs == 0) return kBadHeader;
        hMax = hs > hMax ? hs : hMax;
        vMax = vs > vMax ? vs : vMax;
      }
      for (unsigned i = 0; i < nf; ++i) {
        const uint64_t hs = sofBody[7 + 3 * i] >> 4, vs = sofBody[7 + 3 * i] & 15;
        blocks += (w * hs + 8 * hMax - 1) / (8 * hMax) * ((h * vs + 8 * vMax - 1) / (8 * vMax));
      }
      frame = true;
      if (!in.skip(body - 6 - 3 * uint64_t(nf))) break;
      continue;
    }
    if (!in.skip(body)) break;
    if (m != 0xDA) continue;
    // The scan's entropy-coded bytes, up to the next marker.
    for (;;) {
      int c = in.get();
      if (c == EOF) break;
      if (c != 0xFF) {
        ++coded;
        continue;
      }
      do c = in.get();
      while (c == 0xFF);
      if (c == EOF) break;
      if (c == 0x00) {
        ++coded;
      } else if (c < 0xD0 || c > 0xD7) {
        pending = c;
        break;
      }
    }
    if (pending == EOF) break;  // the file ends inside the scan
  }
  if (!frame) return kBadHeader;
  return blocks <= 8 * coded ? nullptr : kBeyondFile;
}

// libjpeg itself reads two application segments, JFIF (APP0) and Adobe
// (APP14), which choose the colour conversion; every other application
// segment and the comments are read only by the image library's metadata
// parsers (EXIF and XMP in APP1, ICC profiles in APP2, IPTC in APP13), which
// do not bound what they read: an EXIF directory at offset 0 or of 0xFFFF
// entries crashed the full load, an empty APP1 made it compare bytes that
// nothing wrote. So the library is handed the file without them: what is
// left is what libjpeg decodes, byte for byte, and gives the same pixels.
// An APP0 or APP14 segment stays only when libjpeg takes it for what it is
// (the whole JFIF or Adobe header, its identifier first): libjpeg ignores
// any other, and the library read an empty APP0 as if it held one.
// The markers are found as jpegCheck finds them, and one libjpeg does not
// know is refused (unknownJpegMarker). A segment dropped goes with the fill
// bytes before its marker; one whose length field is cut is kept, with the
// rest of the file, for libjpeg to refuse. A length below 2 is no error to
// libjpeg in an application segment, a comment or a DNL segment: it takes
// the two bytes of the field and reads on for the next marker, so the copy
// does too (it used to keep the rest of the file whole, and an EXIF segment
// after such a comment reached the library's parser and killed the
// process). In every other segment such a length ends libjpeg's decode
// before the library parses any metadata that follows, and the rest is kept.
//
// A segment that lies inside entropy-coded data (what follows it is no
// marker but data, a stuffed 0xFF 0x00 or a restart marker) is not dropped:
// libjpeg stops the scan at its marker and finds the data after it out of
// place, and without it would decode the two halves of the scan as one and
// call the file whole. It stays where it is, of the same length, as a
// comment: libjpeg reads both alike, and the library's comment reader only
// copies the bytes (a progressive file's scans, and any segment among them,
// are read before the library parses its metadata).
bool metadataSegment(int m) { return m == 0xFE || (m >= 0xE1 && m <= 0xEF && m != 0xEE); }

// Whether libjpeg acts on an APP0 or APP14 segment of these bytes (after
// its length field): the JFIF header (identifier and 9 bytes) or the Adobe
// one (identifier and 7 bytes).
bool colourSegment(int m, const std::vector<unsigned char> &body) {
  auto starts = [&](const char *id, size_t whole) {
    return body.size() >= whole && std::memcmp(body.data(), id, std::strlen(id) + 1) == 0;
  };
  if (m == 0xE0) return starts("JFIF", 14);
  return body.size() >= 12 && std::memcmp(body.data(), "Adobe", 5) == 0;
}

// nullptr, or why the copy could not be made (kOutOfMemory, kReopenFailed)
// or the file is refused (a marker libjpeg does not know). The copy grows
// in a vector: it may throw std::bad_alloc.
const char *copyWithoutMetadata(Probe *p, std::vector<unsigned char> *out) {
  const uint64_t fileSize = static_cast<uint64_t>(p->fileSize);
  ByteReader in(p->path, fileSize);
  if (const char *why = in.failure(p)) return why;
  out->clear();
  // Metadata may make up most of a file: what is kept grows as it comes.
  out->reserve(static_cast<size_t>(std::min<uint64_t>(fileSize, uint64_t(1) << 24)));
  auto copy = [&](uint64_t n) {
    for (; n > 0; --n) {
      const int c = in.get();
      if (c == EOF) return false;
      out->push_back(static_cast<unsigned char>(c));
    }
    return true;
  };
  auto copyRest = [&] {
    for (int c = in.get(); c != EOF; c = in.get()) out->push_back(static_cast<unsigned char>(c));
  };
  // A segment as it is handed over: its fill bytes, marker, length, body.
  auto emit = [&](size_t fillBytes, int m, const unsigned char *len,
                  const std::vector<unsigned char> &body) {
    out->insert(out->end(), fillBytes, 0xFF);
    out->push_back(static_cast<unsigned char>(m));
    out->insert(out->end(), len, len + 2);
    out->insert(out->end(), body.begin(), body.end());
  };
  if (!copy(2)) return nullptr;  // SOI
  int pending = EOF;             // a marker the entropy-coded data ended at
  size_t fills = 0;              // its 0xFF bytes
  for (;;) {
    int m = pending;
    pending = EOF;
    if (m == EOF) {
      int c = in.get();
      while (c != EOF && c != 0xFF) {
        out->push_back(static_cast<unsigned char>(c));
        c = in.get();
      }
      for (fills = 0; c == 0xFF; c = in.get()) ++fills;
      if (c == EOF) {
        out->insert(out->end(), fills, 0xFF);
        return nullptr;
      }
      m = c;
    }
    if (const char *why = unknownJpegMarker(m, in.position())) return why;
    const bool colourKind = m == 0xE0 || m == 0xEE;
    if (colourKind || metadataSegment(m)) {
      unsigned char len[2];
      if (!in.read(len, 2)) return nullptr;  // the file ends in its length
      std::vector<unsigned char> body(be16(len) < 2 ? 0u : be16(len) - 2u);
      if (!in.read(body.data(), body.size())) return nullptr;  // the file ends in its body
      if (colourKind && colourSegment(m, body)) {
        emit(fills, m, len, body);
        continue;
      }
      // What follows the segment: a marker (after fill bytes) or the end
      // of the file, and the segment goes; anything else, and it stays.
      const size_t segmentFills = fills;
      int c = in.get();
      size_t after = 0;
      for (; c == 0xFF; c = in.get()) ++after;
      const bool marker = c != EOF && c != 0x00 && (c < 0xD0 || c > 0xD7) && after > 0;
      if (c == EOF || marker) {
        if (c == EOF) {
          out->insert(out->end(), after, 0xFF);
          return nullptr;
        }
        pending = c;
        fills = after;
        continue;
      }
      emit(segmentFills, 0xFE, len, body);
      out->insert(out->end(), after, 0xFF);
      out->push_back(static_cast<unsigned char>(c));
      continue;
    }
    out->insert(out->end(), fills, 0xFF);
    out->push_back(static_cast<unsigned char>(m));
    if (m == 0xD9) return nullptr;  // end of image: libjpeg reads no further
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;  // no segment
    unsigned char len[2];
    if (!in.read(len, 2)) return nullptr;
    out->insert(out->end(), len, len + 2);
    if (be16(len) < 2) {
      if (m == 0xDC) continue;  // DNL
      copyRest();
      return nullptr;
    }
    if (!copy(be16(len) - 2u)) return nullptr;
    if (m != 0xDA) continue;
    // The scan's entropy-coded bytes, up to the next marker.
    for (;;) {
      int c = in.get();
      if (c == EOF) return nullptr;
      if (c != 0xFF) {
        out->push_back(static_cast<unsigned char>(c));
        continue;
      }
      for (fills = 0; c == 0xFF; c = in.get()) ++fills;
      if (c == EOF) {
        out->insert(out->end(), fills, 0xFF);
        return nullptr;
      }
      if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) {
        out->insert(out->end(), fills, 0xFF);
        out->push_back(static_cast<unsigned char>(c));
        continue;
      }
      pending = c;
      break;
    }
  }
}

// ------------------------------------------------------------ PCX

// PCX files are decoded by our own code (ReadPcx.cpp). The library knows
// one by its content only when its pixels have 1 or 8 bits a plane: one of
// 2 or 4 bits (netpbm's "ppmtopcx -packed") named .pcx is taken for PCX when
// its whole header is there with the format's marker, a version up to 5,
// run-length or no coding, 1, 2, 4 or 8 bits a plane and 1 to 4 planes; so
// is one whose header the library takes for a TGA one.
bool pcxSignature(const Probe &p) {
  unsigned char hd[128];
  if (readHead(p.path, hd, sizeof hd) != sizeof hd) return false;
  const unsigned bpp = hd[3], planes = hd[65];
  return hd[0] == 10 && hd[1] <= 5 && hd[2] <= 1 &&
         (bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8) && planes >= 1 && planes <= 4;
}

// ------------------------------------------------------------ GIF

// Skips data sub-blocks; false when the file ends first.
bool skipSubBlocks(ByteReader &in) {
  for (;;) {
    const int len = in.get();
    if (len == EOF) return false;
    if (len == 0) return true;
    if (!in.skip(static_cast<uint64_t>(len))) return false;
  }
}

// The bytes of a run of data sub-blocks, one after the other; EOF after the
// terminating empty block or at the end of the file.
class SubBlockBytes {
 public:
  explicit SubBlockBytes(ByteReader &in) : in_(in) {}
  int get() {
    while (left_ == 0) {
      if (done_) return EOF;
      const int len = in_.get();
      if (len == EOF || len == 0) {
        done_ = true;
        return EOF;
      }
      left_ = len;
    }
    --left_;
    return in_.get();
  }

 private:
  ByteReader &in_;
  int left_ = 0;
  bool done_ = false;
};

// Whether an LZW stream codes at least `pixels` pixels, decoded as the
// library decodes it but by length only: a clear code empties the table and
// resets the code width to minCodeSize + 1; every other code after the first
// adds an entry one pixel longer than the previous code's string; the width
// grows by one bit when the next entry's code needs it, up to 12 bits, and a
// full table (4096 entries) stays full until the next clear. A code the table
// does not yet hold ends the decode, as does the end code or the end of the
// data.
const char *lzwCodesPixels(SubBlockBytes &data, unsigned minCodeSize, uint64_t pixels) {
  if (minCodeSize < 1 || minCodeSize > 11) return kBadHeader;
  const uint32_t clear = 1u << minCodeSize, end = clear + 1, kTable = 4096;
  const std::unique_ptr<uint32_t[]> length = imgcore::newBuffer<uint32_t>(kTable);
  if (!length) return kOutOfMemory;
  std::fill(length.get(), length.get() + kTable, 1u);
  uint32_t next = end + 1, width = minCodeSize + 1, bits = 0, nbits = 0;
  int64_t previous = -1;
  uint64_t coded = 0;
  for (;;) {
    while (nbits < width) {
      const int c = data.get();
      if (c == EOF) return kEndsEarly;
      bits |= static_cast<uint32_t>(c) << nbits;
      nbits += 8;
    }
    const uint32_t code = bits & ((1u << width) - 1);
    bits >>= width;
    nbits -= width;
    if (code == clear) {
      next = end + 1;
      width = minCodeSize + 1;
      previous = -1;
      continue;
    }
    if (code == end) return kEndsEarly;
    uint64_t n;
    if (code < clear || (code > end && code < next))
      n = length[code];
    else if (code == next && previous >= 0)
      n = uint64_t(length[previous]) + 1;
    else
      return kBadCode;
    coded += n;
    if (coded >= pixels) return nullptr;
    if (previous >= 0 && next < kTable) {
      length[next] = length[previous] + 1;
      if (++next == (1u << width) && width < 12) ++width;
    }
    previous = code;
  }
}

// The library loads the first frame at the frame's own size, allocated whole
// (a 29-byte file announcing 30000 x 30000 took 894 MB), and fills the
// pixels its LZW data does not code (a 936-byte file announcing 1696 x 1696
// was read with 88 % fill): the data must code every pixel of the frame.
const char *gifCheck(Probe *p) {
  ByteReader in(p->path, static_cast<uint64_t>(p->fileSize));
  if (const char *why = in.failure(p)) return why;
  unsigned char hd[13];
  if (!in.read(hd, sizeof hd) ||
      (std::memcmp(hd, "GIF87a", 6) != 0 && std::memcmp(hd, "GIF89a", 6) != 0))
    return kBadHeader;
  if ((hd[10] & 0x80) && !in.skip(3u * (2u << (hd[10] & 7)))) return kBadHeader;
  for (;;) {
    const int block = in.get();
    if (block == 0x21) {  // extension: label, then sub-blocks
      if (in.get() == EOF || !skipSubBlocks(in)) return kBadHeader;
      continue;
    }
    if (block != 0x2C) return kBadHeader;  // the trailer or junk before any frame
    unsigned char id[9];
    if (!in.read(id, sizeof id)) return kBadHeader;
    if ((id[8] & 0x80) && !in.skip(3u * (2u << (id[8] & 7)))) return kBadHeader;
    const int minCodeSize = in.get();
    if (minCodeSize == EOF) return kBadHeader;
    p->w = le16(id + 4);
    p->h = le16(id + 6);
    if (p->w == 0 || p->h == 0) return kBadHeader;
    // Sizes beyond the bounds are refused by the caller without a decode.
    if (!sizeWithinBounds(p->w, p->h)) return nullptr;
    SubBlockBytes data(in);
    return lzwCodesPixels(data, static_cast<unsigned>(minCodeSize), uint64_t(p->w) * p->h);
  }
}

// ------------------------------------------------------------ SGI

// After the 512-byte header: raw rows (one byte a sample), or run-length rows
// behind a table of a 4-byte start and a 4-byte length per row and channel,
// a run being a count byte of at most 127 and the value. Rows may share
// their data, so each needs only the densest coding of one row somewhere in
// the file. The library reads a short raw file byte by byte to the announced
// end (522 bytes announcing 60000 x 60000: 66 s and 3.5 GB).
const char *sgiCheck(Probe *p) {
  unsigned char hd[512];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd || be16(hd) != 474) return kBadHeader;
  // The library reads only 1-byte samples without colour maps, and refuses
  // the others before it allocates anything. Samples are 1 or 2 bytes.
  if (hd[3] == 2) return kSgiTwoBytes;
  if (hd[3] != 1 || be32(hd + 104) != 0) return kBadHeader;
  const unsigned dim = be16(hd + 4);
  const uint64_t w = be16(hd + 6), h = dim < 2 ? 1 : be16(hd + 8), z = dim < 3 ? 1 : be16(hd + 10);
  if (z < 1 || z > 4) return kBadHeader;
  p->w = static_cast<unsigned>(w);
  p->h = static_cast<unsigned>(h);
  const uint64_t room = bytesAfter(*p, 512);
  if (hd[2] != 1) return w * h * z <= room ? nullptr : kBeyondFile;
  const uint64_t table = 8 * h * z;
  if (table > room) return kBeyondFile;
  return 2 * ((w + 126) / 127) <= room - table ? nullptr : kBeyondFile;
}

// ------------------------------------------------------------ WBMP

// Reads one multi-byte integer as the library does (7 bits a byte, the high
// bit set on all but the last); false when the file ends inside it.
bool multiByte(std::FILE *fp, uint32_t *out) {
  uint32_t v = 0;
  for (;;) {
    const int c = std::getc(fp);
    if (c == EOF) return false;
    v += static_cast<uint32_t>(c & 0x7F);
    if (!(c & 0x80)) break;
    v <<= 7;
  }
  *out = v;
  return true;
}

// Type 0 (the only one read): a header of multi-byte fields, then 1-bit rows
// of whole bytes. The library reads the rows byte by byte to the announced
// end (18 bytes announcing 65535 x 65535: 9 s and 515 MB) and loops for ever
// when the file ends inside the extension headers, so every header byte must
// be there. Sets the size and where the rows start; false when the header
// cannot be read.
bool wbmpHeader(Probe *p, uint64_t *rowsAt) {
  FilePtr f(std::fopen(p->path, "rb"));
  if (!f) return false;
  std::FILE *fp = f.get();
  uint32_t type, w, h;
  if (!multiByte(fp, &type) || static_cast<uint16_t>(type) != 0) return false;
  int fixed = std::getc(fp);
  if (fixed == EOF) return false;
  for (int more = fixed & 0x80; more;) {
    const int ext = std::getc(fp);
    if (ext == EOF) return false;
    more = ext & 0x80;
    if ((ext & 0x60) == 0x00) {
      uint32_t info;
      if (!multiByte(fp, &info)) return false;
    } else if ((ext & 0x60) == 0x60) {
      const long skip = ((ext & 0x70) >> 4) + (ext & 0x0F);
      for (long i = 0; i < skip; ++i)
        if (std::getc(fp) == EOF) return false;
    }
  }
  if (!multiByte(fp, &w) || !multiByte(fp, &h)) return false;
  p->w = static_cast<uint16_t>(w);
  p->h = static_cast<uint16_t>(h);
  const long at = std::ftell(fp);
  if (at < 0) return false;
  *rowsAt = static_cast<uint64_t>(at);
  return true;
}

uint64_t wbmpRowBytes(const Probe &p) { return (uint64_t(p.w) + 7) / 8 * p.h; }

// The rows must fit after the header.
const char *wbmpCheck(Probe *p) {
  uint64_t at;
  if (!wbmpHeader(p, &at)) return kBadHeader;
  return rangeInFile(at, wbmpRowBytes(*p), p->fileSize) ? nullptr : kBeyondFile;
}

// WBMP has no signature; the library knows it by its name only. A file so
// named is read when its header reads whole and its rows end exactly where
// the file does: a size a check can trust.
bool wbmpSignature(const Probe &p) {
  Probe q = p;
  uint64_t at;
  return wbmpHeader(&q, &at) && q.w > 0 && q.h > 0 &&
         at + wbmpRowBytes(q) == static_cast<uint64_t>(p.fileSize);
}

// Why each refused format is refused: IFF, XBM and WBMP-like loaders of the
// library never see the end of a short file (IFF and XBM spin for ever);
// the Sun raster loader keeps its run-length state in static variables,
// shared by every file and thread; run-length and block codings of the
// others (ICO, PSD, CUT, XPM, DDS, HDR, EXR, JPEG 2000, PICT, camera RAW,
// WebP, JPEG XR, MNG, JNG) have no bound that a header check can give
// without decoding them. KOALA and PCD have neither a signature nor a size
// a check could trust, and the library loads them at one fixed size
// whatever the file holds: any file starting with the bytes 00 60 is a
// 320 x 200 KOALA image to it, and an empty .pcd file 768 x 512 pixels of
// memory it never wrote.
const Format kFormats[] = {
    // fif, the names that give it, sizing, header check, size check, check
    // of a file known by its name, name, rows upside down
    {FIF_BMP, "bmp", Sizing::HeaderLoad, bmpHeader, bmpCheck, nullptr, "BMP", false},
    {FIF_ICO, "ico", Sizing::Refused, nullptr, nullptr, nullptr, "ICO", false},
    {FIF_JPEG, "jpeg,jpg,jif,jpe", Sizing::OwnHeader, nullptr, jpegCheck, nullptr, "JPEG", false},
    {FIF_JNG, "jng", Sizing::Refused, nullptr, nullptr, nullptr, "JNG", false},
    {FIF_KOALA, "koala,koa", Sizing::Refused, nullptr, nullptr, nullptr, "KOALA", false},
    {FIF_LBM, "iff,lbm", Sizing::Refused, nullptr, nullptr, nullptr, "IFF/LBM", false},
    {FIF_MNG, "mng", Sizing::Refused, nullptr, nullptr, nullptr, "MNG", false},
    // netpbm and PFM are decoded by our own code (ReadPnm.cpp); the library
    // loads them only for the reference reader of the tests.
    {FIF_PBM, "pbm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_PBMRAW, "pbmraw,pbm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_PCD, "pcd", Sizing::Refused, nullptr, nullptr, nullptr, "PCD", false},
    // Read by our own decoder; only the reference reader of the tests loads
    // them through the library (HeaderLoad, unchecked, as TIFF).
    {FIF_PCX, "pcx", Sizing::HeaderLoad, nullptr, nullptr, pcxSignature, "PCX", false,
     imgcore::readPcx, pcxSignature},
    {FIF_PGM, "pgm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_PGMRAW, "pgmraw,pgm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_PNG, "png", Sizing::HeaderLoad, pngHeader, pngCheck, nullptr, "PNG", false},
    {FIF_PPM, "ppm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_PPMRAW, "ppmraw,ppm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "netpbm", false,
     imgcore::readNetpbm},
    {FIF_RAS, "ras", Sizing::Refused, nullptr, nullptr, nullptr, "Sun raster", false},
    // Decoded by our own code (ReadTga.cpp); only the reference reader of
    // the tests loads TGA through the library.
    {FIF_TARGA, "targa,tga", Sizing::HeaderLoad, nullptr, nullptr, tgaSignature, "TGA", false,
     imgcore::readTga, tgaNameFirst},
    // Files with a TIFF byte-order mark go to libtiff; only the reference
    // reader of the tests loads them through the library.
    {FIF_TIFF, "tiff,tif", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "TIFF", false},
    {FIF_WBMP, "wbmp,wap,wbm", Sizing::OwnHeader, nullptr, wbmpCheck, wbmpSignature, "WBMP", false},
    {FIF_PSD, "psd,psb", Sizing::Refused, nullptr, nullptr, nullptr, "PSD", false},
    {FIF_CUT, "cut", Sizing::Refused, nullptr, nullptr, nullptr, "CUT", false},
    {FIF_XBM, "xbm", Sizing::Refused, nullptr, nullptr, nullptr, "XBM", false},
    {FIF_XPM, "xpm", Sizing::Refused, nullptr, nullptr, nullptr, "XPM", false},
    {FIF_DDS, "dds", Sizing::Refused, nullptr, nullptr, nullptr, "DDS", false},
    {FIF_GIF, "gif", Sizing::OwnHeader, nullptr, gifCheck, nullptr, "GIF", false},
    {FIF_HDR, "hdr", Sizing::Refused, nullptr, nullptr, nullptr, "HDR", false},
    {FIF_FAXG3, "g3", Sizing::Refused, nullptr, nullptr, nullptr, "G3 fax", false},
    {FIF_SGI, "sgi,rgb,rgba,bw", Sizing::OwnHeader, nullptr, sgiCheck, nullptr, "SGI", false},
    {FIF_EXR, "exr", Sizing::Refused, nullptr, nullptr, nullptr, "OpenEXR", false},
    {FIF_J2K, "j2k,j2c", Sizing::Refused, nullptr, nullptr, nullptr, "JPEG 2000", false},
    {FIF_JP2, "jp2", Sizing::Refused, nullptr, nullptr, nullptr, "JPEG 2000", false},
    {FIF_PFM, "pfm", Sizing::HeaderLoad, nullptr, nullptr, nullptr, "PFM", true, imgcore::readPfm},
    {FIF_PICT, "pict,pct,pic", Sizing::Refused, nullptr, nullptr, nullptr, "PICT", false},
    {FIF_RAW,
     "raw,3fr,arw,bay,bmq,cap,cine,cr2,crw,cs1,dc2,dcr,drf,dsc,dng,erf,fff,ia,iiq,k25,kc2,kdc,"
     "mdc,mef,mos,mrw,nef,nrw,orf,pef,ptx,pxn,qtk,raf,rdc,rw2,rwl,rwz,sr2,srf,srw,sti,x3f",
     Sizing::Refused, nullptr, nullptr, nullptr, "camera RAW", false},
    {FIF_WEBP, "webp", Sizing::Refused, nullptr, nullptr, nullptr, "WebP", false},
    {FIF_JXR, "jpeg-xr,jxr,wdp,hdp", Sizing::Refused, nullptr, nullptr, nullptr, "JPEG XR", false},
};

}  // namespace

namespace {
// Set once by a harness before its first read; atomic so that readers on
// other threads see one value or the other.
std::atomic<uint64_t> pixelCap{kMaxPixels};
}  // namespace

uint64_t maxPixels() { return pixelCap.load(std::memory_order_relaxed); }

uint64_t setMaxPixels(uint64_t pixels) {
  const uint64_t cap = pixels == 0 || pixels > kMaxPixels ? kMaxPixels : pixels;
  return pixelCap.exchange(cap, std::memory_order_relaxed);
}

bool sizeWithinBounds(uint64_t w, uint64_t h) {
  return w >= 1 && h >= 1 && w <= INT_MAX && h <= INT_MAX && w * h <= maxPixels();
}

const Format *formatTable(size_t *count) {
  *count = sizeof kFormats / sizeof kFormats[0];
  return kFormats;
}

const char *jpegWithoutMetadata(Probe *p, std::vector<unsigned char> *out) {
  const char *why;
  try {
    why = copyWithoutMetadata(p, out);
  } catch (const std::bad_alloc &) {
    why = kOutOfMemory;
  }
  if (why) std::vector<unsigned char>().swap(*out);
  return why;
}

const Format *formatRow(FREE_IMAGE_FORMAT fif) {
  for (const Format &f : kFormats)
    if (f.fif == fif) return &f;
  return nullptr;
}

namespace {
// Whether the n bytes at a and b are the same letters, ASCII capitals taken
// for small ones.
bool sameIgnoringCase(const char *a, const char *b, size_t n) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace

FREE_IMAGE_FORMAT formatOfName(const char *path) {
  if (!path) return FIF_UNKNOWN;
  const char *dot = std::strrchr(path, '.');
  const char *ext = dot ? dot + 1 : path;
  const size_t n = std::strlen(ext);
  FREE_IMAGE_FORMAT found = FIF_UNKNOWN;
  for (const Format &f : kFormats) {
    if (n == 0 || (found != FIF_UNKNOWN && f.fif >= found)) continue;
    for (const char *e = f.extensions; *e;) {
      const char *comma = std::strchr(e, ',');
      const size_t len = comma ? static_cast<size_t>(comma - e) : std::strlen(e);
      if (len == n && sameIgnoringCase(e, ext, n)) {
        found = f.fif;
        break;
      }
      e += comma ? len + 1 : len;
    }
  }
  return found;
}

}  // namespace imglib
