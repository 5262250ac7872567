// A fixed set of mutants of an image file, made in memory from the file
// alone, for replay_readers --mutants: the same set on every run and every
// machine, whatever a fuzz run happened to grow. Three kinds:
//   - header fields at their extremes: every 1-, 2- and 4-byte field that
//     starts in the first kHeaderBytes bytes set to 0, all ones, and 0x7F..
//     and 0x80.. in both byte orders; in a TIFF, whose header is 8 bytes and
//     then a directory anywhere in the file, those 8 bytes and the first
//     directory's entry count and its entries' counts and values;
//   - cuts at every length up to kCutBytes, and a few near the end;
//   - broken metadata segments: JPEG APPn and comment segments right after
//     the start of image (empty, lengths past the end, EXIF whose first
//     directory is at offset 0 or counts 0xFFFF entries, XMP, ICC and IPTC
//     headers with nothing after them), PNG text chunks after the image
//     header (empty, without their separators, compressed text that does not
//     inflate, a length past the end), GIF comment and application
//     extensions after the screen descriptor (empty, cut, a sub-block past
//     the end), and, for a TGA, a TGA 2.0 extension area whose postage
//     stamp, colour-correction or scan-line table runs past the end.
// A mutant equal to its seed, or to an earlier mutant, is left out. The
// image library's harness input may start with a line "%ext:<letters>"
// naming its extension; that line is kept and only the file after it is
// mutated.
// Each mutant has a name that can be a file name ("cut-17", "u16be@4=8000",
// "jpeg-exif-ifd-at-0"): the log names it beside its seed, and
// replay_readers --write-mutants writes it under "<seed>~<name>", so that a
// report reads again from that one file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mutants {

using Bytes = std::vector<uint8_t>;
using Sink = std::function<void(const std::string &name, const Bytes &bytes)>;

// Where the header fields are looked for, and how far every length is cut:
// the headers of the formats read here fit (a BMP's info header and masks, a
// TGA's header and ID, a PCX's 128-byte header up to its 16-colour palette's
// start, a PNG's image header, a JPEG's first segments, a GIF's screen
// descriptor) and valgrind reads the whole set in minutes.
constexpr size_t kHeaderBytes = 64;
constexpr size_t kCutBytes = 256;

inline size_t prefixLength(const Bytes &in) {
  static const char kTag[] = "%ext:";
  if (in.size() < sizeof kTag || std::memcmp(in.data(), kTag, sizeof kTag - 1) != 0) return 0;
  for (size_t i = sizeof kTag - 1; i < in.size() && i < 16; ++i)
    if (in[i] == '\n') return i + 1;
  return 0;
}

inline uint32_t crc32(const uint8_t *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put16le(Bytes *b, size_t at, uint32_t v) {
  (*b)[at] = v & 0xFF;
  (*b)[at + 1] = (v >> 8) & 0xFF;
}
inline void put32le(Bytes *b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*b)[at + k] = (v >> (8 * k)) & 0xFF;
}
inline void append(Bytes *b, const std::string &s) { b->insert(b->end(), s.begin(), s.end()); }

// seed with body (the file after the prefix) replaced.
inline Bytes withBody(const Bytes &seed, size_t prefix, const Bytes &body) {
  Bytes out(seed.begin(), seed.begin() + static_cast<long>(prefix));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// body with text inserted at offset at.
inline Bytes inserted(const Bytes &body, size_t at, const std::string &text) {
  Bytes out(body.begin(), body.begin() + static_cast<long>(at));
  append(&out, text);
  out.insert(out.end(), body.begin() + static_cast<long>(at), body.end());
  return out;
}

inline std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
inline std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// A JPEG segment: marker, then a length that counts itself and the payload.
inline std::string jpegSegment(unsigned marker, const std::string &payload) {
  return std::string("\xFF") + char(marker) + be16(static_cast<unsigned>(payload.size() + 2)) +
         payload;
}

// The fields that start in the first bytes bytes of the body from offset
// from.
inline void headerFields(const Bytes &seed, size_t prefix, size_t from, size_t bytes,
                         const char *where, const Sink &sink) {
  struct Value {
    int width;
    uint32_t v;
    bool big;
    const char *hex;
  };
  static const Value kValues[] = {
      {1, 0x00, false, "00"},         {1, 0xFF, false, "ff"},
      {1, 0x7F, false, "7f"},         {1, 0x80, false, "80"},
      {2, 0x0000, false, "0000"},     {2, 0xFFFF, false, "ffff"},
      {2, 0x7FFF, false, "7fff"},     {2, 0x7FFF, true, "7fff"},
      {2, 0x8000, false, "8000"},     {2, 0x8000, true, "8000"},
      {4, 0, false, "00000000"},      {4, 0xFFFFFFFFu, false, "ffffffff"},
      {4, 0x7FFFFFFF, false, "7fffffff"}, {4, 0x7FFFFFFF, true, "7fffffff"},
      {4, 0x80000000u, false, "80000000"}, {4, 0x80000000u, true, "80000000"},
  };
  for (const Value &v : kValues) {
    for (size_t at = prefix + from; at < prefix + from + bytes && at + v.width <= seed.size();
         ++at) {
      Bytes m = seed;
      for (int k = 0; k < v.width; ++k) {
        const int shift = 8 * (v.big ? v.width - 1 - k : k);
        m[at + k] = (v.v >> shift) & 0xFF;
      }
      // Symmetric values carry no byte order in their name.
      const bool symmetric = v.v == 0 || v.v == 0xFF || v.v == 0xFFFF || v.v == 0xFFFFFFFFu;
      const char *order = v.width == 1 || symmetric ? "" : v.big ? "be" : "le";
      char name[64];
      std::snprintf(name, sizeof name, "%su%d%s@%zu=%s", where, 8 * v.width, order, at - prefix,
                    v.hex);
      sink(name, m);
    }
  }
}

inline void cuts(const Bytes &seed, size_t prefix, const Sink &sink) {
  const size_t n = seed.size() - prefix;
  std::vector<size_t> lengths;
  for (size_t len = 0; len < n && len <= kCutBytes; ++len) lengths.push_back(len);
  for (size_t back : {n / 2, n - 1, n - 2, n - 3, n - 4, n - 8, n - 16, n - 64})
    if (back > kCutBytes && back < n &&
        std::find(lengths.begin(), lengths.end(), back) == lengths.end())
      lengths.push_back(back);
  for (size_t len : lengths)
    sink("cut-" + std::to_string(len),
         Bytes(seed.begin(), seed.begin() + static_cast<long>(prefix + len)));
}

inline void jpegSegments(const Bytes &seed, size_t prefix, const Bytes &body, const Sink &sink) {
  // TIFF structures of an EXIF segment, little-endian: the header with the
  // first directory's offset, then that directory.
  const std::string exif = std::string("Exif\0\0", 6);
  const std::string ii = std::string("II*\0", 4);
  const std::string ifdAt0 = exif + ii + std::string("\0\0\0\0", 4);
  const std::string entriesFFFF = exif + ii + std::string("\x08\0\0\0\xFF\xFF", 6);
  // One entry (ImageDescription, ASCII) whose 4096 characters lie past the end.
  const std::string valuePast = exif + ii + std::string("\x08\0\0\0\x01\0\x0E\x01\x02\0", 10) +
                                std::string("\0\x10\0\0\x1A\0\0\0", 8) + std::string(4, '\0');
  // A directory that names itself as the next one.
  const std::string ifdLoop =
      exif + ii + std::string("\x08\0\0\0\0\0\x08\0\0\0", 10);
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14);
  const std::string iptc = std::string("Photoshop 3.0\0" "8BIM\x04\x04\0\0\xFF\xFF\xFF\xF0", 26);
  struct Case {
    const char *name;
    std::string segment;
  };
  const Case cases[] = {
      {"jpeg-app0-empty", jpegSegment(0xE0, "")},
      {"jpeg-app1-empty", jpegSegment(0xE1, "")},
      {"jpeg-app1-length-0", "\xFF\xE1" + be16(0)},
      {"jpeg-app1-length-past-end", "\xFF\xE1" + be16(0xFFF0) + exif + ii + "\x08"},
      {"jpeg-exif-header-only", jpegSegment(0xE1, exif)},
      {"jpeg-exif-tiff-header-cut", jpegSegment(0xE1, exif + "II*")},
      {"jpeg-exif-ifd-at-0", jpegSegment(0xE1, ifdAt0)},
      {"jpeg-exif-ffff-entries", jpegSegment(0xE1, entriesFFFF)},
      {"jpeg-exif-value-past-end", jpegSegment(0xE1, valuePast)},
      {"jpeg-exif-ifd-loop", jpegSegment(0xE1, ifdLoop)},
      {"jpeg-exif-ifd-past-end", jpegSegment(0xE1, exif + ii + std::string("\xF0\xFF\0\0", 4))},
      {"jpeg-xmp-empty", jpegSegment(0xE1, xmp)},
      {"jpeg-app2-empty", jpegSegment(0xE2, "")},
      {"jpeg-icc-empty", jpegSegment(0xE2, icc)},
      {"jpeg-app13-empty", jpegSegment(0xED, "")},
      {"jpeg-iptc-length-past-end", jpegSegment(0xED, iptc)},
      {"jpeg-comment-empty", jpegSegment(0xFE, "")},
      {"jpeg-comment-length-past-end", "\xFF\xFE" + be16(0xFFF0) + "comment"},
  };
  for (const Case &c : cases) sink(c.name, withBody(seed, prefix, inserted(body, 2, c.segment)));
}

// A PNG chunk with its CRC, so that the decoder hands it to its parser
// instead of dropping it for a bad checksum.
inline std::string pngChunk(const char *type, const std::string &data) {
  std::string typed = std::string(type, 4) + data;
  const uint32_t crc = crc32(reinterpret_cast<const uint8_t *>(typed.data()), typed.size());
  return be32(static_cast<uint32_t>(data.size())) + typed + be32(crc);
}

inline void pngChunks(const Bytes &seed, size_t prefix, const Bytes &body, const Sink &sink) {
  // After the signature (8) and the image header chunk (25), when whole.
  const size_t at = 8 + 25;
  if (body.size() < at) return;
  // A zlib stream header then bytes that do not inflate.
  const std::string badDeflate = std::string("\x78\x9C\xFF\xFF\xFF\xFF", 6);
  struct Case {
    const char *name;
    std::string chunk;
  };
  const Case cases[] = {
      {"png-text-empty", pngChunk("tEXt", "")},
      {"png-text-valid", pngChunk("tEXt", std::string("Comment\0hello", 13))},
      {"png-text-no-separator", pngChunk("tEXt", "Comment")},
      {"png-text-keyword-only", pngChunk("tEXt", std::string("Comment\0", 8))},
      {"png-ztxt-empty", pngChunk("zTXt", "")},
      {"png-ztxt-no-data", pngChunk("zTXt", std::string("Comment\0\0", 9))},
      {"png-ztxt-bad-deflate", pngChunk("zTXt", std::string("Comment\0\0", 9) + badDeflate)},
      {"png-itxt-empty", pngChunk("iTXt", "")},
      {"png-itxt-keyword-only", pngChunk("iTXt", std::string("Comment\0", 8))},
      {"png-itxt-no-language", pngChunk("iTXt", std::string("Comment\0\0\0", 10))},
      {"png-itxt-bad-deflate",
       pngChunk("iTXt", std::string("Comment\0\x01\0\0\0", 12) + badDeflate)},
      {"png-exif-ifd-at-0", pngChunk("eXIf", std::string("II*\0\0\0\0\0", 8))},
      {"png-text-length-past-end", be32(0x7FFFFF00) + "tEXtComment"},
  };
  for (const Case &c : cases) sink(c.name, withBody(seed, prefix, inserted(body, at, c.chunk)));
}

inline void gifExtensions(const Bytes &seed, size_t prefix, const Bytes &body, const Sink &sink) {
  // After the header (6), the screen descriptor (7) and the global colour
  // table its flags announce.
  if (body.size() < 13) return;
  size_t at = 13;
  if (body[10] & 0x80) at += 3u << ((body[10] & 7) + 1);
  if (body.size() < at) return;
  const std::string netscape = "\x21\xFF\x0B" "NETSCAPE2.0";
  struct Case {
    const char *name;
    std::string ext;
  };
  const Case cases[] = {
      {"gif-comment-empty", std::string("\x21\xFE\0", 3)},
      {"gif-comment-unterminated", "\x21\xFE\x05" "abcde"},
      {"gif-comment-sub-block-past-end", "\x21\xFE\xFF" "abc"},
      {"gif-application-empty", std::string("\x21\xFF\0", 3)},
      {"gif-application-short-id", std::string("\x21\xFF\x03" "NET\0", 7)},
      {"gif-netscape-no-data", netscape + std::string("\0", 1)},
      {"gif-netscape-loop-cut", netscape + std::string("\x01\x01\0", 3)},
      {"gif-netscape-sub-block-past-end", netscape + "\xFF\x01"},
      {"gif-graphic-control-empty", std::string("\x21\xF9\0", 3)},
      {"gif-graphic-control-short", std::string("\x21\xF9\x02\0\0\0", 6)},
  };
  for (const Case &c : cases) sink(c.name, withBody(seed, prefix, inserted(body, at, c.ext)));
}

// A TGA 2.0 extension area (495 bytes) and footer after the image, with the
// offsets of the area's tables; the file's own footer and extension, if any,
// are kept before them (the library reads the last footer).
inline void tgaExtensions(const Bytes &seed, size_t prefix, const Bytes &body, const Sink &sink) {
  enum Table { kNone, kStampShort, kStampSizeOnly, kStampPast, kColourPast, kScanPast };
  struct Case {
    const char *name;
    Table table;
    uint16_t size;
  };
  static const Case kCases[] = {
      {"tga-stamp-larger-than-the-rest", kStampShort, 495},
      {"tga-stamp-size-only", kStampSizeOnly, 495},
      {"tga-stamp-offset-past-end", kStampPast, 495},
      {"tga-colour-table-past-end", kColourPast, 495},
      {"tga-scan-table-past-end", kScanPast, 495},
      {"tga-extension-size-0", kNone, 0},
      {"tga-extension-size-ffff", kNone, 0xFFFF},
  };
  for (const Case &c : kCases) {
    Bytes m = body;
    const size_t area = m.size();
    m.resize(area + 495, 0);
    put16le(&m, area, c.size);
    const uint32_t end = static_cast<uint32_t>(area + 495), past = end + 0x100000;
    // The offsets of the colour-correction table, the postage stamp and the
    // scan-line table.
    if (c.table == kColourPast) put32le(&m, area + 482, past);
    if (c.table == kStampPast) put32le(&m, area + 486, past);
    if (c.table == kScanPast) put32le(&m, area + 490, past);
    if (c.table == kStampShort || c.table == kStampSizeOnly) {
      // A stamp of 200 x 200 pixels right after the area, with 2 bytes of
      // pixels or none.
      put32le(&m, area + 486, end);
      m.push_back(200);
      m.push_back(200);
      if (c.table == kStampShort) m.insert(m.end(), 2, 0x80);
    }
    const size_t footer = m.size();
    m.resize(footer + 8, 0);
    put32le(&m, footer, static_cast<uint32_t>(area));
    append(&m, std::string("TRUEVISION-XFILE.\0", 18));
    sink(c.name, withBody(seed, prefix, m));
  }
}

inline bool endsWith(const std::string &s, const char *tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A TIFF's first directory: its entry count, and in each of its first
// kTiffEntries entries the value count and the value (or its offset) at the
// extremes, in the file's byte order (a SHORT value as 2 bytes, else as 4).
constexpr size_t kTiffEntries = 24;

inline void tiffDirectory(const Bytes &seed, size_t prefix, const Bytes &body, const Sink &sink) {
  const bool big = body[0] == 'M';
  auto get = [&](size_t at, int width) {
    uint32_t v = 0;
    for (int k = 0; k < width; ++k) v |= uint32_t(body[at + k]) << (8 * (big ? width - 1 - k : k));
    return v;
  };
  auto set = [&](size_t at, int width, uint32_t v, const std::string &name) {
    if (at + width > body.size()) return;
    Bytes m = body;
    for (int k = 0; k < width; ++k) m[at + k] = (v >> (8 * (big ? width - 1 - k : k))) & 0xFF;
    char hex[16];
    std::snprintf(hex, sizeof hex, "=%0*x", 2 * width, v);
    sink(name + hex, withBody(seed, prefix, m));
  };
  static const uint32_t k16[] = {0, 0xFFFF, 0x7FFF, 0x8000};
  static const uint32_t k32[] = {0, 0xFFFFFFFFu, 0x7FFFFFFF, 0x80000000u};
  const uint32_t ifd = get(4, 4);
  if (ifd < 8 || ifd + 2 > body.size()) return;
  for (uint32_t v : k16) set(ifd, 2, v, "ifd-entries");
  const size_t entries = std::min<size_t>(get(ifd, 2), kTiffEntries);
  for (size_t e = 0; e < entries && ifd + 2 + 12 * (e + 1) <= body.size(); ++e) {
    const size_t at = ifd + 2 + 12 * e;
    const std::string tag = "ifd-entry" + std::to_string(e) + "-tag" + std::to_string(get(at, 2));
    for (uint32_t v : k32) set(at + 4, 4, v, tag + "-count");
    if (get(at + 2, 2) == 3 && get(at + 4, 4) == 1)
      for (uint32_t v : k16) set(at + 8, 2, v, tag + "-value");
    else
      for (uint32_t v : k32) set(at + 8, 4, v, tag + "-value");
  }
}

// Every mutant of seed (a harness input; name is its file name, which tells
// a TGA, a format without a signature).
inline void forEach(const std::string &name, const Bytes &seed, const Sink &given) {
  // Each content once (a 16-bit zero where one byte was zero already is the
  // 8-bit zero of the other), the seed itself not at all.
  std::set<Bytes> seen{seed};
  const Sink sink = [&](const std::string &n, const Bytes &m) {
    if (seen.insert(m).second) given(n, m);
  };
  const size_t prefix = prefixLength(seed);
  const Bytes body(seed.begin() + static_cast<long>(prefix), seed.end());
  const bool tiff = body.size() >= 8 && (std::memcmp(body.data(), "II*\0", 4) == 0 ||
                                         std::memcmp(body.data(), "MM\0*", 4) == 0);
  // A TIFF's header is its first 8 bytes and then its first directory,
  // wherever that lies (often after the pixels): its entries are mutated
  // one by one.
  headerFields(seed, prefix, 0, tiff ? 8 : kHeaderBytes, "", sink);
  if (tiff) tiffDirectory(seed, prefix, body, sink);
  cuts(seed, prefix, sink);
  if (body.size() >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF)
    jpegSegments(seed, prefix, body, sink);
  if (body.size() >= 8 && std::memcmp(body.data(), "\x89PNG\r\n\x1A\n", 8) == 0)
    pngChunks(seed, prefix, body, sink);
  if (body.size() >= 6 && std::memcmp(body.data(), "GIF8", 4) == 0)
    gifExtensions(seed, prefix, body, sink);
  // TGA has no signature: the extension the input or the seed's name gives.
  const std::string ext =
      prefix ? std::string(seed.begin() + 5, seed.begin() + static_cast<long>(prefix) - 1) : "";
  if (ext == "tga" || (prefix == 0 && endsWith(name, ".tga")))
    tgaExtensions(seed, prefix, body, sink);
}

}  // namespace mutants
