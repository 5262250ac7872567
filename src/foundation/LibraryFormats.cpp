// The image library's formats and the checks that size them before a full
// load (LibraryFormats.h).
#include "foundation/LibraryFormats.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/ReadImg.h"

namespace imglib {

const char *const kBeyondFile = "the header announces more pixels than the file can hold";
const char *const kBadHeader = "the header cannot be read";
const char *const kNotRead = "files of this format are not read";

namespace {

using imgfile::FilePtr;
using imgfile::rangeInFile;

const char *const kBmpRunLength = "run-length coded files are not read";
const char *const kJpegArithmetic = "arithmetic-coded files are not read";

uint32_t le16(const unsigned char *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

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

// ------------------------------------------------------------ TGA

// Uncompressed pixels (types 1..3) must fit in the file after the header,
// identification field and colour map; run-length pixels (types 9..11) at
// least their densest coding (one count byte and one pixel per 128 pixels).
// A 29-byte file announcing 2570 x 2570 run-length pixels, found by fuzzing,
// sent the library's loader into an endless loop.
const char *tgaCheck(Probe *p) {
  unsigned char hd[18];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd) return kBadHeader;
  const unsigned type = hd[2];
  const uint64_t mapBytes = hd[1] == 1 ? uint64_t(le16(hd + 5)) * ((hd[7] + 7u) / 8) : 0;
  const uint64_t start = 18 + uint64_t(hd[0]) + mapBytes;
  const uint64_t pixels = uint64_t(le16(hd + 12)) * le16(hd + 14);
  const uint64_t pixelBytes = (hd[16] + 7u) / 8;
  if (start > static_cast<uint64_t>(p->fileSize)) return kBeyondFile;
  const uint64_t room = bytesAfter(*p, start);
  if (type >= 1 && type <= 3) return pixels * pixelBytes <= room ? nullptr : kBeyondFile;
  if (type >= 9 && type <= 11) return pixels * (1 + pixelBytes) <= 128 * room ? nullptr : kBeyondFile;
  return nullptr;
}

// ------------------------------------------------------------ netpbm

// P1..P6 keep their samples uncompressed: the pixels the library will load
// must fit in the file (a 49-byte file announcing 66 million pixels took
// minutes). The header is read here the way the library reads it, so that
// both agree on where the samples start: before each number every byte that
// is not a digit is skipped, a '#' there skips up to the next '\n'; a number
// ends at the first byte that is not a digit, which is consumed, so
// "16384#16383" is two numbers and not a number and a comment. The width and
// height must be those of the library's header-only load, and the sample
// size is that of the bitmap it made.
const char *netpbmCheck(Probe *p) {
  FilePtr f(std::fopen(p->path, "rb"));
  if (!f) return kBadHeader;
  std::FILE *fp = f.get();
  const int magic = std::getc(fp), id = std::getc(fp);
  if (magic != 'P' || id < '1' || id > '6') return kBadHeader;
  const int kind = id - '0';
  uint64_t v[3] = {0, 0, 1};
  const int count = (kind == 1 || kind == 4) ? 2 : 3;
  for (int k = 0; k < count; ++k) {
    int c = std::getc(fp);
    for (;;) {
      if (c == EOF) return kBadHeader;
      if (c == '#') {
        while (c != '\n' && c != EOF) c = std::getc(fp);
        continue;
      }
      if (c >= '0' && c <= '9') break;
      c = std::getc(fp);
    }
    uint64_t x = 0;
    while (c >= '0' && c <= '9') {
      x = x * 10 + static_cast<uint64_t>(c - '0');
      if (x > static_cast<uint64_t>(INT_MAX)) return kBadHeader;
      c = std::getc(fp);
    }
    if (c == EOF) return kBadHeader;  // the library needs a byte after every number
    v[k] = x;
  }
  const uint64_t w = p->w, h = p->h;
  if (v[0] != w || v[1] != h) return kBadHeader;
  const long at = std::ftell(fp);
  if (at < 0) return kBadHeader;
  uint64_t bytes;
  if (kind == 4)
    bytes = (w + 7) / 8 * h;  // rows of packed bits
  else if (kind >= 5)
    bytes = w * h * (p->bpp / 8);
  else
    bytes = 2 * (w * h * ((kind == 3) ? 3 : 1)) - 1;  // a digit and a blank per sample
  return rangeInFile(static_cast<uint64_t>(at), bytes, p->fileSize) ? nullptr : kBeyondFile;
}

// ------------------------------------------------------------ PNG

// The filtered rows are deflate-coded, and deflate codes at most 258 bytes in
// 2 bits (a 1-bit length code and a 1-bit distance code): at most 1032 bytes
// of rows for each byte of the file. The rows hold at least the pixels' bits
// (interlaced ones more). A 69-byte file announcing 16384 x 16384 16-bit RGBA
// pixels made the library allocate 2 GB.
const char *pngCheck(Probe *p) {
  unsigned char hd[29];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd || std::memcmp(hd + 12, "IHDR", 4) != 0)
    return kBadHeader;
  const uint64_t w = be32(hd + 16), h = be32(hd + 20), depth = hd[24];
  static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const unsigned channels = hd[25] < 7 ? kChannels[hd[25]] : 0;
  if (channels == 0 || w != p->w || h != p->h) return kBadHeader;
  const uint64_t rowBytes = (w * h * depth * channels + 7) / 8;
  return rowBytes <= 1032 * static_cast<uint64_t>(p->fileSize) ? nullptr : kBeyondFile;
}

// ------------------------------------------------------------ JPEG

// libjpeg decodes a short file to the end, filling the missing blocks, so a
// 150-byte file announcing 16384 x 16384 RGB pixels made the library allocate
// and fill 1 GB. The library's header-only load is no help: it starts the
// decompression, which for a progressive file allocates the coefficients of
// the whole image (512 MB for 16384 x 16384 grey) and reads every scan. So
// the size is read here, from the first frame header. In a whole file every 8 x 8 block of every component has its
// DC coefficient coded, at least one bit with Huffman codes (the first scan
// of a progressive file included). Arithmetic coding has no such bound and is
// refused; the other processes are ones the library does not decode.
// The first frame header is found as libjpeg finds markers: bytes before a
// 0xFF are skipped, so are fill bytes 0xFF, and 0xFF 0x00 is no marker.
const char *jpegCheck(Probe *p) {
  FilePtr f(std::fopen(p->path, "rb"));
  if (!f) return kBadHeader;
  std::FILE *fp = f.get();
  if (std::getc(fp) != 0xFF || std::getc(fp) != 0xD8) return kBadHeader;
  for (;;) {
    int c = std::getc(fp);
    while (c != EOF && c != 0xFF) c = std::getc(fp);
    while (c == 0xFF) c = std::getc(fp);
    if (c == EOF) return kBadHeader;
    const int m = c;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no segment
    if (m == 0xD8 || m == 0xD9 || m == 0xDA) return kBadHeader;        // no frame first
    unsigned char len[2];
    if (std::fread(len, 1, 2, fp) != 2 || be16(len) < 2) return kBadHeader;
    const long body = static_cast<long>(be16(len)) - 2;
    if (m == 0xC9 || m == 0xCA) return kJpegArithmetic;
    if (m == 0xC3 || (m >= 0xC5 && m <= 0xC7) || (m >= 0xCB && m <= 0xCF && m != 0xCC))
      return kBadHeader;
    if (m != 0xC0 && m != 0xC1 && m != 0xC2) {
      if (fseeko(fp, body, SEEK_CUR) != 0) return kBadHeader;
      continue;
    }
    unsigned char sof[6 + 3 * 255];
    if (body < 6 || std::fread(sof, 1, 6, fp) != 6) return kBadHeader;
    const uint64_t h = be16(sof + 1), w = be16(sof + 3);
    const unsigned nf = sof[5];
    if (nf == 0 || body < 6 + 3 * static_cast<long>(nf) ||
        std::fread(sof + 6, 3, nf, fp) != nf)
      return kBadHeader;
    p->w = static_cast<unsigned>(w);
    p->h = static_cast<unsigned>(h);
    uint64_t hMax = 0, vMax = 0;
    for (unsigned i = 0; i < nf; ++i) {
      const unsigned hs = sof[7 + 3 * i] >> 4, vs = sof[7 + 3 * i] & 15;
      if (hs == 0 || vs == 0) return kBadHeader;
      hMax = hs > hMax ? hs : hMax;
      vMax = vs > vMax ? vs : vMax;
    }
    uint64_t blocks = 0;
    for (unsigned i = 0; i < nf; ++i) {
      const uint64_t hs = sof[7 + 3 * i] >> 4, vs = sof[7 + 3 * i] & 15;
      blocks += (w * hs + 8 * hMax - 1) / (8 * hMax) * ((h * vs + 8 * vMax - 1) / (8 * vMax));
    }
    return blocks <= 8 * static_cast<uint64_t>(p->fileSize) ? nullptr : kBeyondFile;
  }
}

// ------------------------------------------------------------ PCX

// Rows are raw or run-length coded, a run being a count byte of at most 63
// and the value: at most 63 bytes of rows for every 2 bytes after the
// 128-byte header. A plane's line must hold its pixels, or the library reads
// past the line it decoded.
const char *pcxCheck(Probe *p) {
  unsigned char hd[128];
  if (readHead(p->path, hd, sizeof hd) != sizeof hd || hd[0] != 10) return kBadHeader;
  const uint64_t left = le16(hd + 4), top = le16(hd + 6), right = le16(hd + 8),
                 bottom = le16(hd + 10);
  const uint64_t bpp = hd[3], planes = hd[65], perLine = le16(hd + 66);
  if (left >= right || top >= bottom) return kBadHeader;
  const uint64_t w = right - left + 1, h = bottom - top + 1;
  if (w != p->w || h != p->h || perLine * 8 < w * bpp) return kBadHeader;
  const uint64_t rows = perLine * planes * h, room = bytesAfter(*p, 128);
  const bool runLength = hd[2] == 1;
  return (runLength ? 2 * rows <= 63 * room : rows <= room) ? nullptr : kBeyondFile;
}

// ------------------------------------------------------------ PFM

// Raw 4-byte samples, one or three a pixel, as the header-only bitmap holds.
const char *pfmCheck(Probe *p) {
  const uint64_t bytes = uint64_t(p->w) * p->h * (p->bpp / 8);
  return bytes <= static_cast<uint64_t>(p->fileSize) ? nullptr : kBeyondFile;
}

// ------------------------------------------------------------ GIF

// The most pixels an LZW stream of `bytes` bytes decodes to. Codes are at
// least minCodeSize + 1 bits, and minCodeSize is at least 2 in a valid file;
// the i-th code after a clear stands for at most i pixels (each new string is
// an older one plus one pixel) and no string is longer than the 4096-entry
// table.
uint64_t lzwMostPixels(uint64_t bytes, unsigned minCodeSize) {
  const uint64_t codeBits = minCodeSize < 2 ? 3 : minCodeSize + 1, longest = 4096;
  const uint64_t codes = 8 * bytes / codeBits;
  if (codes <= longest) return codes * (codes + 1) / 2;
  return longest * (longest + 1) / 2 + (codes - longest) * longest;
}

// Skips data sub-blocks; their total length, or -1 when the file ends first.
int64_t subBlocks(std::FILE *fp) {
  int64_t total = 0;
  for (;;) {
    const int len = std::getc(fp);
    if (len == EOF) return -1;
    if (len == 0) return total;
    total += len;
    if (fseeko(fp, len, SEEK_CUR) != 0) return -1;
  }
}

// The library loads the first frame at the frame's own size, allocated whole
// (a 29-byte file announcing 30000 x 30000 took 894 MB): its LZW data must be
// able to decode that many pixels.
const char *gifCheck(Probe *p) {
  FilePtr f(std::fopen(p->path, "rb"));
  if (!f) return kBadHeader;
  std::FILE *fp = f.get();
  unsigned char hd[13];
  if (std::fread(hd, 1, sizeof hd, fp) != sizeof hd ||
      (std::memcmp(hd, "GIF87a", 6) != 0 && std::memcmp(hd, "GIF89a", 6) != 0))
    return kBadHeader;
  if ((hd[10] & 0x80) && fseeko(fp, 3L * (2 << (hd[10] & 7)), SEEK_CUR) != 0) return kBadHeader;
  for (;;) {
    const int block = std::getc(fp);
    if (block == 0x21) {  // extension: label, then sub-blocks
      if (std::getc(fp) == EOF || subBlocks(fp) < 0) return kBadHeader;
      continue;
    }
    if (block != 0x2C) return kBadHeader;  // the trailer or junk before any frame
    unsigned char id[9];
    if (std::fread(id, 1, sizeof id, fp) != sizeof id) return kBadHeader;
    if ((id[8] & 0x80) && fseeko(fp, 3L * (2 << (id[8] & 7)), SEEK_CUR) != 0) return kBadHeader;
    const int minCodeSize = std::getc(fp);
    const int64_t data = minCodeSize == EOF ? -1 : subBlocks(fp);
    if (data < 0) return kBadHeader;
    p->w = le16(id + 4);
    p->h = le16(id + 6);
    const uint64_t pixels = uint64_t(p->w) * p->h;
    return pixels <= lzwMostPixels(static_cast<uint64_t>(data), static_cast<unsigned>(minCodeSize))
               ? nullptr
               : kBeyondFile;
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
  // The library reads only 8-bit samples without colour maps, and refuses
  // the others before it allocates anything.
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
// be there and the rows must fit after it.
const char *wbmpCheck(Probe *p) {
  FilePtr f(std::fopen(p->path, "rb"));
  if (!f) return kBadHeader;
  std::FILE *fp = f.get();
  uint32_t type, w, h;
  if (!multiByte(fp, &type) || static_cast<uint16_t>(type) != 0) return kBadHeader;
  int fixed = std::getc(fp);
  if (fixed == EOF) return kBadHeader;
  for (int more = fixed & 0x80; more;) {
    const int ext = std::getc(fp);
    if (ext == EOF) return kBadHeader;
    more = ext & 0x80;
    if ((ext & 0x60) == 0x00) {
      uint32_t info;
      if (!multiByte(fp, &info)) return kBadHeader;
    } else if ((ext & 0x60) == 0x60) {
      const long skip = ((ext & 0x70) >> 4) + (ext & 0x0F);
      for (long i = 0; i < skip; ++i)
        if (std::getc(fp) == EOF) return kBadHeader;
    }
  }
  if (!multiByte(fp, &w) || !multiByte(fp, &h)) return kBadHeader;
  p->w = static_cast<uint16_t>(w);
  p->h = static_cast<uint16_t>(h);
  const long at = std::ftell(fp);
  if (at < 0) return kBadHeader;
  const uint64_t rows = (uint64_t(p->w) + 7) / 8 * p->h;
  return rangeInFile(static_cast<uint64_t>(at), rows, p->fileSize) ? nullptr : kBeyondFile;
}

// Why each refused format is refused: IFF, XBM and WBMP-like loaders of the
// library never see the end of a short file (IFF and XBM spin for ever);
// the Sun raster loader keeps its run-length state in static variables,
// shared by every file and thread; run-length and block codings of the
// others (ICO, PSD, CUT, XPM, DDS, HDR, EXR, JPEG 2000, PICT, camera RAW,
// WebP, JPEG XR, MNG, JNG) have no bound that a header check can give
// without decoding them.
const Format kFormats[] = {
    {FIF_BMP, Sizing::HeaderLoad, bmpCheck, "BMP"},
    {FIF_ICO, Sizing::Refused, nullptr, "ICO"},
    {FIF_JPEG, Sizing::OwnHeader, jpegCheck, "JPEG"},
    {FIF_JNG, Sizing::Refused, nullptr, "JNG"},
    {FIF_KOALA, Sizing::Fixed, nullptr, "KOALA"},
    {FIF_LBM, Sizing::Refused, nullptr, "IFF/LBM"},
    {FIF_MNG, Sizing::Refused, nullptr, "MNG"},
    {FIF_PBM, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_PBMRAW, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_PCD, Sizing::Fixed, nullptr, "PCD"},
    {FIF_PCX, Sizing::HeaderLoad, pcxCheck, "PCX"},
    {FIF_PGM, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_PGMRAW, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_PNG, Sizing::HeaderLoad, pngCheck, "PNG"},
    {FIF_PPM, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_PPMRAW, Sizing::HeaderLoad, netpbmCheck, "netpbm"},
    {FIF_RAS, Sizing::Refused, nullptr, "Sun raster"},
    {FIF_TARGA, Sizing::HeaderLoad, tgaCheck, "TGA"},
    // Files with a TIFF byte-order mark go to libtiff; one named .tif
    // without it fails the library's header-only load at once.
    {FIF_TIFF, Sizing::HeaderLoad, nullptr, "TIFF"},
    {FIF_WBMP, Sizing::OwnHeader, wbmpCheck, "WBMP"},
    {FIF_PSD, Sizing::Refused, nullptr, "PSD"},
    {FIF_CUT, Sizing::Refused, nullptr, "CUT"},
    {FIF_XBM, Sizing::Refused, nullptr, "XBM"},
    {FIF_XPM, Sizing::Refused, nullptr, "XPM"},
    {FIF_DDS, Sizing::Refused, nullptr, "DDS"},
    {FIF_GIF, Sizing::OwnHeader, gifCheck, "GIF"},
    {FIF_HDR, Sizing::Refused, nullptr, "HDR"},
    {FIF_FAXG3, Sizing::Refused, nullptr, "G3 fax"},
    {FIF_SGI, Sizing::OwnHeader, sgiCheck, "SGI"},
    {FIF_EXR, Sizing::Refused, nullptr, "OpenEXR"},
    {FIF_J2K, Sizing::Refused, nullptr, "JPEG 2000"},
    {FIF_JP2, Sizing::Refused, nullptr, "JPEG 2000"},
    {FIF_PFM, Sizing::HeaderLoad, pfmCheck, "PFM"},
    {FIF_PICT, Sizing::Refused, nullptr, "PICT"},
    {FIF_RAW, Sizing::Refused, nullptr, "camera RAW"},
    {FIF_WEBP, Sizing::Refused, nullptr, "WebP"},
    {FIF_JXR, Sizing::Refused, nullptr, "JPEG XR"},
};

}  // namespace

bool sizeWithinBounds(uint64_t w, uint64_t h) {
  return w >= 1 && h >= 1 && w <= INT_MAX && h <= INT_MAX && w * h <= kMaxPixels;
}

const Format *formatTable(size_t *count) {
  *count = sizeof kFormats / sizeof kFormats[0];
  return kFormats;
}

const Format *formatRow(FREE_IMAGE_FORMAT fif) {
  for (const Format &f : kFormats)
    if (f.fif == fif) return &f;
  return nullptr;
}

}  // namespace imglib
