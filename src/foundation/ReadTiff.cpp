// TIFF files through libtiff (ReadImgCore.h, contract in ReadImg.h): the
// entry point, libtiff's messages, the layout of the first page and the grey
// levels of its decoded pieces. The checks before decoding are in
// ReadTiffPlan.cpp, the decodes in ReadTiffDecode.cpp, our own 1-D fax
// decoder in ReadTiffFax.cpp.
//
// TIFF files go to libtiff (chosen by their byte-order mark, not their name):
// the image library's own TIFF loader crashes or asks for gigabytes on small
// corrupt files. The results are those the image library gives for the same
// layouts (see ReadImg.h).
//
// While a strip or tile is decoded, an error of libtiff fails the read
// whatever its call returns, and so does a warning of its codec (libjpeg's
// "premature end" among them): the decoders fill what is missing instead of
// stopping. Only the 2-D fax codings keep libtiff's leniency (a row of the
// wrong length is padded); their data ending early is still a failure. The
// 1-D fax codings are decoded by our own strict decoder: modified Huffman
// on 16-bit words always, the others when libtiff reports anything.
#include <tiffio.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"
#include "foundation/ReadTiffCore.h"
#include "foundation/RealScan.h"
#include "foundation/numerics.h"

namespace imgcore {
namespace tiff {

const char *const kDamaged = "the pixel data is damaged";
const char *const kHugeTiles = "its tiles are far larger than the image";
const char *const kGuessedCounts = "its strip byte counts are missing or wrong";
const char *const kJpegProcess = "JPEG data other than sequential Huffman-coded is not read";
const char *const kTooManyBlocks =
    "the header announces more strips or tiles than the file can hold";
const char *const kNoFileSize = "the size of the file cannot be told";
const char *const kLargeTile = "one of its tiles needs more than 512 MiB";
const char *const kPadding = "its tiles decode to far more than the image";
const char *const kHeldDecodes = "its strips or tiles share decodes of more than 256 MB at once";
const char *const kWideFaxRows = "its fax-coded rows are wider than 2^20 pixels";

thread_local uint64_t frameBytes = 0;
std::atomic<uint64_t> decodedSlack{kDecodedSlack};
std::atomic<uint64_t> heldMax{kHeldMax};
std::atomic<uint64_t> keptRowsMax{kKeptRowsMax};

namespace {

void noteMessage(std::string *to, const char *fmt, va_list ap) {
  if (!to->empty()) return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, ap);
  *to = text;
}

bool isModule(const char *module, const char *name) {
  return module && std::strcmp(module, name) == 0;
}

}  // namespace

int errorHandler(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  auto *r = static_cast<Report *>(user);
  if (!r) return 1;
  if (!r->decoding) {
    noteMessage(&r->outsideError, fmt, ap);
    return 1;
  }
  r->failed = true;
  noteMessage(&r->message, fmt, ap);
  return 1;
}

int warningHandler(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *r = static_cast<Report *>(user);
  if (!r) return 1;
  // A strip byte count that is missing, or does not fit the file or the
  // rows, is replaced by libtiff's own guess from the image size: the strip
  // would then be read with whatever bytes follow it.
  if (!r->decoding) {
    if (std::strstr(fmt, "calculating from imagelength")) r->guessedCounts = true;
    return 1;
  }
  // Streams of libtiff's first LZW coder are announced when their decode
  // starts; they are valid data.
  if (isModule(module, "LZWPreDecode")) return 1;
  // PackBits drops the rest of a run that reaches past the bytes asked for.
  // A decode cut at the image's last row asks for fewer bytes than the data
  // of a bottom tile or of a last strip shorter than RowsPerStrip codes (its
  // rows below the image), and a run of a writer that codes the tile or
  // strip as one stream may cross that cut: all the image's rows are whole.
  if (isModule(module, "PackBitsDecode") && std::strncmp(fmt, "Discarding", 10) == 0) {
    r->discarded = true;
    if (r->cutAtBottom) return 1;
  }
  // The 2-D fax codings pad a row of the wrong length (a 1-D block fails,
  // and is decoded again by our own decoder).
  if (r->lenient && !std::strstr(fmt, "Premature EOF")) {
    r->shortRows = true;
    return 1;
  }
  r->failed = true;
  noteMessage(&r->message, fmt, ap);
  return 1;
}

namespace {

// Texts by which libtiff's codecs and libjpeg say that the data ran out.
const char *const kEndTexts[] = {"Not enough data", "not terminated with EOI", "Premature end",
                                 "Premature EOF",   "Read error",              "ZLib error"};

}  // namespace

const char *decodeFailure(const Report &r) {
  for (const char *t : kEndTexts)
    if (r.message.find(t) != std::string::npos) return imglib::kEndsEarly;
  return kDamaged;
}

}  // namespace tiff

bool isTiffFile(const char *path) {
  imgfile::FilePtr f(std::fopen(path, "rb"));
  if (!f) return false;
  unsigned char m[4];
  if (std::fread(m, 1, 4, f.get()) != 4) return false;
  const bool le = m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0;
  const bool be = m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43);
  return le || be;
}

namespace {

using namespace tiff;

// Why libtiff could not read the first directory. It makes up the missing
// entries of a strip or tile offset array shorter than the strips the image
// size announces (zeros, which the checks refuse), but only up to a million
// of them; beyond, it gives up with "Incorrect count". Any other failure is
// a header it cannot read.
const char *openFailure(const Report &r) {
  if (r.outsideError.find("Incorrect count for") != std::string::npos) return kTooManyBlocks;
  return imglib::kBadHeader;
}

struct TiffCloser {
  void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Names of the photometric interpretations that are not read.
const struct {
  uint16_t code;
  const char *name;
} kPhotometricNames[] = {
    {PHOTOMETRIC_MASK, "transparency-mask"}, {PHOTOMETRIC_SEPARATED, "CMYK (separated)"},
    {PHOTOMETRIC_CIELAB, "CIE L*a*b*"},       {PHOTOMETRIC_ICCLAB, "ICC L*a*b*"},
    {PHOTOMETRIC_ITULAB, "ITU L*a*b*"},       {PHOTOMETRIC_CFA, "colour filter array"},
    {PHOTOMETRIC_LOGL, "LogL"},               {PHOTOMETRIC_LOGLUV, "LogLuv"},
};

std::string photometricNotRead(uint16_t photometric) {
  for (const auto &p : kPhotometricNames)
    if (p.code == photometric) return std::string(p.name) + " images are not read";
  return "images of photometric interpretation " + std::to_string(photometric) + " are not read";
}

// "<kind> images of 2-bit unsigned integer samples are not read".
std::string samplesNotRead(const char *kind, const Layout &l) {
  const char *fmt = l.fmt == SAMPLEFORMAT_UINT            ? "unsigned integer"
                    : l.fmt == SAMPLEFORMAT_INT           ? "signed integer"
                    : l.fmt == SAMPLEFORMAT_IEEEFP        ? "real"
                    : l.fmt == SAMPLEFORMAT_VOID          ? "untyped"
                    : l.fmt == SAMPLEFORMAT_COMPLEXINT    ? "complex integer"
                    : l.fmt == SAMPLEFORMAT_COMPLEXIEEEFP ? "complex real"
                                                          : nullptr;
  return std::string(kind) + " images of " + std::to_string(l.bps) + "-bit " +
         (fmt ? fmt : "format " + std::to_string(l.fmt)) + " samples are not read";
}

// "<kind> images of 2 samples a pixel are not read".
std::string sppNotRead(const char *kind, const Layout &l) {
  return std::string(kind) + " images of " + std::to_string(l.spp) +
         " samples a pixel are not read";
}

// The layout of the first page; -3 with the reason in *why for a size or a
// layout that is not read.
int layoutOf(TIFF *t, Layout *l, std::string *why) {
  *why = imglib::kBadHeader;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l->w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l->h))
    return -3;
  if (l->w < 1 || l->h < 1) return *why = "the image has no pixels", -3;
  if (!imglib::sizeWithinBounds(l->w, l->h)) return *why = imglib::kTooLarge, -3;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l->spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l->bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l->fmt);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l->photometric))
    return *why = "its photometric interpretation is missing", -3;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &l->compression);
  // The fax codings code bilevel rows, one 1-bit sample a pixel, which
  // libtiff's decoders and ours write as packed bits: in any other layout
  // those bits would be taken for its samples and read as a picture.
  if (const Coding *c = codingOf(l->compression); c && c->fax) {
    const std::string kind = std::string(c->name) + "-compressed";
    if (l->bps != 1 || l->fmt != SAMPLEFORMAT_UINT)
      return *why = samplesNotRead(kind.c_str(), *l), -3;
    if (l->spp != 1) return *why = sppNotRead(kind.c_str(), *l), -3;
  }
  if (planar != PLANARCONFIG_CONTIG && l->spp > 1)
    return *why = "images with their samples in separate planes are not read", -3;
  const bool uintFmt = l->fmt == SAMPLEFORMAT_UINT;
  switch (l->photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: {
      if (l->spp != 1)
        return *why = "grey images with extra samples (such as alpha) are not read", -3;
      const bool ok = (uintFmt && (l->bps == 1 || l->bps == 4 || l->bps == 8 || l->bps == 16 ||
                                   l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_INT && (l->bps == 16 || l->bps == 32)) ||
                      (l->fmt == SAMPLEFORMAT_IEEEFP && (l->bps == 32 || l->bps == 64));
      if (!ok) return *why = samplesNotRead("grey", *l), -3;
      l->kind = Kind::Grey;
      break;
    }
    case PHOTOMETRIC_PALETTE:
      if (l->spp != 1) return *why = sppNotRead("palette", *l), -3;
      if (!uintFmt || (l->bps != 1 && l->bps != 4 && l->bps != 8))
        return *why = samplesNotRead("palette", *l), -3;
      l->kind = Kind::Palette;
      break;
    case PHOTOMETRIC_RGB:
      if (l->spp != 3 && l->spp != 4) return *why = sppNotRead("RGB", *l), -3;
      if (!uintFmt || (l->bps != 8 && l->bps != 16))
        return *why = samplesNotRead("RGB", *l), -3;
      l->kind = Kind::Rgb;
      break;
    case PHOTOMETRIC_YCBCR:
      // Only as JPEG data, which libjpeg turns into RGB rows.
      if (l->compression != COMPRESSION_JPEG)
        return *why = "YCbCr images other than JPEG-compressed are not read", -3;
      if (l->spp != 3) return *why = sppNotRead("YCbCr", *l), -3;
      if (!uintFmt || l->bps != 8) return *why = samplesNotRead("YCbCr", *l), -3;
      if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        return *why = kDamaged, -3;
      TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &l->hsub, &l->vsub);
      if (l->hsub < 1 || l->vsub < 1) return *why = "its chroma subsampling is not valid", -3;
      l->kind = Kind::Rgb;
      break;
    default: return *why = photometricNotRead(l->photometric), -3;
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

// Failures of the conversions below: a failed decode (the report says
// why), or a reason of their own.
struct Outcome {
  int rc = 0;
  std::string why;  // empty: the decode's reason
};

// 8-bit grey: 1-, 4- and 8-bit grey, palettes, 8-bit RGB(A), each piece
// put in place as it is decoded. A palette image without its colour map is
// refused.
Outcome tiffTo8(TIFF *t, const Layout &l, Decoder &blocks, unsigned char **out) {
  unsigned char lut[256] = {0};
  const unsigned levels = 1u << (l.kind == Kind::Rgb ? 8 : l.bps);
  if (l.kind == Kind::Grey) {
    for (unsigned v = 0; v < levels; ++v) {
      const unsigned g = v * 255u / (levels - 1);
      lut[v] = static_cast<unsigned char>(l.photometric == PHOTOMETRIC_MINISWHITE ? 255 - g : g);
    }
  } else if (l.kind == Kind::Palette) {
    uint16_t *r, *g, *b;
    if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b)) return {-3, "its colour map is missing"};
    // 8-bit colour maps written as 16-bit values are taken as they are.
    bool wide = false;
    for (unsigned v = 0; v < levels; ++v) wide = wide || r[v] > 255 || g[v] > 255 || b[v] > 255;
    auto cvt = [wide](uint16_t x) { return wide ? x * 255u / 65535u : x; };
    for (unsigned v = 0; v < levels; ++v) lut[v] = libraryGrey(cvt(r[v]), cvt(g[v]), cvt(b[v]));
  }
  // 1- and 4-bit samples go a byte at a time: each byte's 8 or 2 levels
  // from a table (a white fax page of 2^28 pixels is mostly this).
  const unsigned bps = l.bps, spp = l.spp, per = bps < 8 ? 8 / bps : 1;
  const bool rgb = l.kind == Kind::Rgb;
  std::vector<unsigned char> bytes(per > 1 ? 256 * size_t(per) : 0);
  for (unsigned b = 0; per > 1 && b < 256; ++b) {
    const unsigned char byte = static_cast<unsigned char>(b);
    for (unsigned k = 0; k < per; ++k) bytes[b * per + k] = lut[smallSample(&byte, k, bps)];
  }
  const bool ok = blocks.visit([&](const Piece &p) {
    for (uint32_t i = 0; i < p.rows; ++i) {
      const unsigned char *src = p.data + i * p.stride;
      unsigned char *dst = out[p.y0 + i] + p.x0;
      const uint32_t cols = p.cols;
      if (rgb) {
        for (uint32_t j = 0; j < cols; ++j) {
          const unsigned char *px = src + static_cast<size_t>(j) * spp;
          dst[j] = libraryGrey(px[0], px[1], px[2]);
        }
      } else if (per == 1) {
        for (uint32_t j = 0; j < cols; ++j) dst[j] = lut[src[j]];
      } else {
        const uint32_t whole = cols / per;
        for (uint32_t k = 0; k < whole; ++k)
          std::memcpy(dst + size_t(k) * per, &bytes[src[k] * size_t(per)], per);
        for (uint32_t j = whole * per; j < cols; ++j) dst[j] = lut[smallSample(src, j, bps)];
      }
    }
    return true;
  });
  return {ok ? 0 : -3, ""};
}

// One grey sample of a 16-, 32- or 64-bit row as a double.
double wideSample(const Layout &l, const unsigned char *row, uint32_t j) {
  switch (l.fmt) {
    case SAMPLEFORMAT_INT:
      return l.bps == 16 ? sampleAt<int16_t>(row, j) : sampleAt<int32_t>(row, j);
    case SAMPLEFORMAT_IEEEFP:
      return l.bps == 32 ? sampleAt<float>(row, j) : sampleAt<double>(row, j);
    default:
      return l.bps == 16 ? sampleAt<uint16_t>(row, j) : sampleAt<uint32_t>(row, j);
  }
}

// The rows of a piece through the 16-bit mapping.
void mapPiece(const Layout &l, const Piece &p, const Uint16Map &m, uint16_t **out) {
  for (uint32_t i = 0; i < p.rows; ++i) {
    const unsigned char *src = p.data + i * p.stride;
    uint16_t *dst = out[p.y0 + i] + p.x0;
    for (uint32_t j = 0; j < p.cols; ++j)
      dst[j] = mapToUInt16(wideSample(l, src, j), m);
  }
}

// 16-bit grey: 16-bit grey and RGB(A) pieces put in place as they are
// decoded; signed 16-bit, 32-bit integers and reals through the 16-bit
// mapping. A real image that holds NaN or an infinity is refused, the first
// such pixel (in the order of rows) named: no mapping gives it a
// meaningful grey level.
Outcome tiffTo16(const Layout &l, Decoder &blocks, uint16_t **out) {
  if (l.kind == Kind::Rgb || (l.fmt == SAMPLEFORMAT_UINT && l.bps == 16)) {
    const bool ok = blocks.visit([&](const Piece &p) {
      for (uint32_t i = 0; i < p.rows; ++i) {
        const unsigned char *src = p.data + i * p.stride;
        uint16_t *dst = out[p.y0 + i] + p.x0;
        if (l.kind != Kind::Rgb) {
          std::memcpy(dst, src, 2 * static_cast<size_t>(p.cols));
          continue;
        }
        for (uint32_t j = 0; j < p.cols; ++j) {
          const size_t k = static_cast<size_t>(j) * l.spp;
          const float y = 0.2126f * sampleAt<uint16_t>(src, k) +
                          0.7152f * sampleAt<uint16_t>(src, k + 1) +
                          0.0722f * sampleAt<uint16_t>(src, k + 2);
          dst[j] = static_cast<uint16_t>(y);
        }
      }
      return true;
    });
    return {ok ? 0 : -3, ""};
  }
  // The extremes of the mapping: the type's range for signed 16-bit
  // samples, the image's own extremes for 32-bit integers and reals (a first
  // pass over the pieces, whose rows are kept so that no block is decoded
  // twice, unless they would take more than keptRowsMax: then the second
  // pass decodes them again, a cost in proportion to the pixels).
  // Counts of a camera saved as 32-bit integers fill a sliver of the type's
  // range: mapped by it they would all fall on one or two grey levels. A
  // real image's largest value starts at the smallest positive normal, as
  // the image library's mapping does; an integer image's is its own, even
  // when every value is negative. A real image is searched for a fraction
  // in the same pass, row by row with its extremes (RealScan.h): the search
  // costs no pass of its own, and a page whose rows are not kept is still
  // decoded twice only.
  double max, min;
  bool fractional = false;  // a real value that is not a whole number
  std::vector<unsigned char> kept;
  if (l.fmt == SAMPLEFORMAT_INT && l.bps == 16) {
    max = 32767.0;
    min = -32768.0;
  } else {
    const uint64_t raw = static_cast<uint64_t>(l.h) * l.rowBytes;
    const bool keep = raw <= keptRowsMax.load(std::memory_order_relaxed);
    if (keep) {
      kept.resize(static_cast<size_t>(raw));
      holdBuffer(raw);
    }
    const bool real = l.fmt == SAMPLEFORMAT_IEEEFP;
    const RealScanRun scanRow = real ? RealScanFor(l.bps) : nullptr;
    RealScan reals{l.bps == 32 ? FLT_MIN : DBL_MIN, l.bps == 32 ? FLT_MAX : DBL_MAX, false};
    max = -DBL_MAX;
    min = DBL_MAX;
    const size_t pixelBytes = l.bps / 8;
    // The first value that is not finite, in the order of rows; pieces of
    // tiles come band by band, so none after a band that holds one can
    // hold an earlier one.
    uint64_t badRow = UINT64_MAX, badCol = 0;
    bool badNan = false;
    const bool ok = blocks.visit(
        [&](const Piece &p) {
          if (p.y0 > badRow) return false;
          for (uint32_t i = 0; i < p.rows; ++i) {
            const unsigned char *src = p.data + i * p.stride;
            if (keep) {
              unsigned char *to = kept.data() + size_t(p.y0 + i) * l.rowBytes + p.x0 * pixelBytes;
              if (to != src) std::memcpy(to, src, p.cols * pixelBytes);
            }
            // A row of reals that holds no NaN and no infinity goes whole;
            // one that does (the image is then refused) pixel by pixel
            // below, so that the first such pixel is named.
            if (scanRow && scanRow(src, p.cols, &reals)) continue;
            for (uint32_t j = 0; j < p.cols; ++j) {
              const double d = wideSample(l, src, j);
              if (!std::isfinite(d)) {
                const uint64_t row = p.y0 + i, col = p.x0 + j;
                if (row < badRow || (row == badRow && col < badCol)) {
                  badRow = row;
                  badCol = col;
                  badNan = std::isnan(d);
                }
                continue;
              }
              if (d > max) max = d;
              if (d < min) min = d;
            }
          }
          return true;
        },
        keep ? kept.data() : nullptr);
    if (!ok) return {-3, ""};
    if (badRow != UINT64_MAX) {
      char text[160];
      return {-3, TestoNonFinito(text, sizeof text, "the image", static_cast<long>(badRow),
                                 static_cast<long>(badCol), badNan)};
    }
    if (real) {
      max = reals.max;
      min = reals.min;
      fractional = reals.fraction;
    }
  }
  const Uint16Map m = uint16Mapping(max, min, fractional);
  if (kept.empty()) {
    const bool ok = blocks.visit([&](const Piece &p) {
      mapPiece(l, p, m, out);
      return true;
    });
    return {ok ? 0 : -3, ""};
  }
  Piece all{kept.data(), l.rowBytes, 0, 0, l.w, l.h};
  mapPiece(l, all, m, out);
  releaseBuffer(kept.size());
  return {0, ""};
}

}  // namespace

// Reads the first page of a TIFF file: an 8-bit grey matrix (1) or a 16-bit
// one (2) in *m8 / *m16, or a negative code with nothing made (every -3
// leaves its reason).
int readTiff(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
             MatrixPtr<uint16_t> *m16) {
  heldPeak = 0;
  bufferBytes = bufferPeak = 0;
  int64_t fsize;
  imgfile::FilePtr f(std::fopen(path, "rb"));
  if (!f) return -16;
  if (!imgfile::fileSizeOf(f.get(), &fsize)) return refuse(path, "TIFF", kNoFileSize);
  Report report;
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return -1;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, errorHandler, &report);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, warningHandler, &report);
  TiffFile file(f.get(), fsize);
  TiffPtr t(file.open(path, opts));
  TIFFOpenOptionsFree(opts);
  if (!t) return refuse(path, "TIFF", openFailure(report));
  Layout l;
  std::string layoutWhy;
  int rc = layoutOf(t.get(), &l, &layoutWhy);
  if (rc < 0) return refuse(path, "TIFF", layoutWhy.c_str());
  const Coding *coding = codingOf(l.compression);
  if (!coding || !coding->need) {
    const std::string text = coding ? std::string(coding->name) + "-compressed files are not read"
                                    : "files compressed with scheme " +
                                          std::to_string(l.compression) + " are not read";
    return refuse(path, "TIFF", text.c_str());
  }
  const char *why = nullptr;
  Plan plan;
  try {
    why = checkBlocks(t.get(), l, *coding, f.get(), fsize, report.guessedCounts, &plan);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (why) return refuse(path, "TIFF", why);
  const bool eight = l.kind != Kind::Rgb ? (l.kind == Kind::Palette || l.bps <= 8) : l.bps == 8;
  Outcome out;
  try {
    Decoder blocks(t.get(), l, plan, &report, &file);
    rc = blocks.init(&why);
    if (rc == -3) return refuse(path, "TIFF", why);
    if (rc < 0) return rc;
    if (eight) {
      MatrixPtr<unsigned char> m = newMatrix<unsigned char>(l.h, l.w);
      if (!m) return -1;
      out = tiffTo8(t.get(), l, blocks, m.get());
      if (out.rc == 0) *m8 = std::move(m);
    } else {
      MatrixPtr<uint16_t> m = newMatrix<uint16_t>(l.h, l.w);
      if (!m) return -1;
      out = tiffTo16(l, blocks, m.get());
      if (out.rc == 0) *m16 = std::move(m);
    }
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (out.rc < 0) {
    if (!out.why.empty()) return refuse(path, "TIFF", out.why.c_str());
    return refuse(path, "TIFF", decodeFailure(report));
  }
  *w = l.w;
  *h = l.h;
  return eight ? 1 : 2;
}

}  // namespace imgcore

uint64_t ImgTiffDecodes_ForTest() { return imgcore::tiff::decodes; }

uint64_t ImgTiffDecodedBytes_ForTest() { return imgcore::tiff::decodedBytes; }

uint64_t ImgTiffInflated_ForTest() { return imgcore::tiff::inflated; }

uint64_t ImgTiffDecodedSlack_ForTest(uint64_t bytes) {
  return imgcore::tiff::decodedSlack.exchange(bytes == 0 ? imgcore::tiff::kDecodedSlack : bytes,
                                              std::memory_order_relaxed);
}

uint64_t ImgTiffHeldMax_ForTest(uint64_t bytes) {
  return imgcore::tiff::heldMax.exchange(bytes == 0 ? imgcore::tiff::kHeldMax : bytes,
                                         std::memory_order_relaxed);
}

uint64_t ImgTiffHeldPeak_ForTest() { return imgcore::tiff::heldPeak; }

uint64_t ImgTiffBufferPeak_ForTest() { return imgcore::tiff::bufferPeak; }

uint64_t ImgTiffFrameBytes_ForTest() { return imgcore::tiff::frameBytes; }

uint64_t ImgTiffKeptRows_ForTest(uint64_t bytes) {
  return imgcore::tiff::keptRowsMax.exchange(bytes == 0 ? imgcore::tiff::kKeptRowsMax : bytes,
                                             std::memory_order_relaxed);
}

uint64_t ImgTiffTileMax_ForTest(uint64_t bytes) {
  const uint64_t whole = static_cast<uint64_t>(imgcore::tiff::kMaxAlloc);
  return imgcore::tiff::tileMax.exchange(bytes == 0 ? whole : bytes, std::memory_order_relaxed);
}

uint64_t ImgTiffWholeStripMax_ForTest(uint64_t bytes) {
  return imgcore::tiff::wholeStripMax.exchange(
      bytes == 0 ? imgcore::tiff::kWholeStripMax : bytes, std::memory_order_relaxed);
}
