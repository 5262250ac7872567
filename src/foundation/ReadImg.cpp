// Image readers: fim, b16, TIFF through libtiff and the other formats of the
// FreeImage library.
#include "foundation/ReadImg.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImgCore.h"
#include "foundation/RealScan.h"
#include "foundation/all_deall.h"
#include "foundation/numerics.h"

namespace {

// Why the last read of this thread was refused, for the error text of the
// file (ImgRefusalDetail): the path it concerns and the words.
struct Refusal {
  std::string path;
  std::string text;
};
thread_local Refusal lastRefusal;

// strerror_r in either of its forms: the GNU one returns the text (which
// may not be buf), the POSIX one fills buf and returns 0. strerror itself
// may share one buffer between threads.
[[maybe_unused]] const char *errorText(const char *text, const char *) { return text; }
[[maybe_unused]] const char *errorText(int rc, const char *buf) {
  return rc == 0 ? buf : "unknown error";
}

}  // namespace

namespace imgcore {

void forgetRefusal() {
  lastRefusal.path.clear();
  lastRefusal.text.clear();
}

int refuse(const char *path, const char *format, const char *reason) {
  lastRefusal.path = path;
  lastRefusal.text = std::string(format) + ": " + reason;
  return -3;
}

int refuseFolder(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  lastRefusal.path = path;
  lastRefusal.text = "is a folder, not a file";
  return -3;
}

int unopenable(const char *path, int code) { return unopenable(path, code, errno); }

int unopenable(const char *path, int code, int err) {
  char buf[256] = "";
  lastRefusal.path = path;
  lastRefusal.text =
      std::string("cannot be opened: ") + errorText(strerror_r(err, buf, sizeof buf), buf);
  return code;
}

int outOfMemory(const char *path) noexcept {
  forgetRefusal();
  if (!path) return -1;
  try {
    lastRefusal.path = path;
    lastRefusal.text = "out of memory";
  } catch (...) {
    // Not even the reason could be kept: none is left.
    forgetRefusal();
  }
  return -1;
}

namespace {

// max..min stretched onto 0..65535. 65535 / span overflows for a span below
// about 3.6e-304, and max - min for extremes of opposite sign near DBL_MAX:
// then the values are scaled by a power of two first, exactly (a value of
// such a span is at most 2^53 times the span, so 2^1000 times it stays
// finite), so that tiny spans keep their levels apart and huge ones do not
// all fall on 0. Every other span keeps pre = 1, and its image the levels
// it always had.
Uint16Map stretch(double max, double min) {
  Uint16Map m;
  if (!std::isfinite(max - min))
    m.pre = 0.5;
  else if (!std::isfinite(65535.0 / (max - min)))
    m.pre = 0x1p1000;
  m.offset = min * m.pre;
  m.scale = 65535.0 / (max * m.pre - m.offset);
  return m;
}

// Whether fractions between these extremes are stretched: only where the
// mapping already depends on the image's own extremes (some value below 0 or
// above 65535), and their span is so small that rounded to whole counts they
// would keep a handful of levels. Within 0..65535 the values are counts, kept
// as they are, so that an image and its mean background share one scale.
bool stretchedFractions(double max, double min) {
  const double span = max - min;
  return (min < 0.0 || max > 65535.0) && span > 0.0 && span < kNarrowSpan;
}

}  // namespace

Uint16Map uint16Mapping(double max, double min, bool fractional) {
  if (fractional && min >= 0.0 && max <= 1.0) {
    Uint16Map unit;
    unit.scale = 65535.0;
    return unit;
  }
  if (fractional && stretchedFractions(max, min)) return stretch(max, min);
  if (std::floor(max - min + 0.5) <= 65535.0) {
    Uint16Map kept;
    kept.offset = (max <= 65535.0 && min > 0.0) ? 0.0 : min;
    return kept;
  }
  return stretch(max, min);
}

uint16_t mapToUInt16(double v, const Uint16Map &m) {
  const double t = std::floor((v * m.pre - m.offset) * m.scale + 0.5);
  // Only non-finite pixels can land outside the range.
  if (!(t >= 0.0)) return 0;
  if (t >= 65535.0) return 65535;
  return static_cast<uint16_t>(t);
}

}  // namespace imgcore

namespace {

using imgcore::MatrixPtr;
using imgcore::newMatrix;
using imgcore::forgetRefusal;
using imgcore::refuse;
using imgcore::unopenable;
using imgcore::outOfMemory;
using imgcore::refuseFolder;
using imgcore::uint16Mapping;
using imgcore::mapToUInt16;
using imgcore::isTiffFile;
using imgcore::readTiff;
using imgcore::le32;

using imgfile::FilePtr;
using imgfile::fileSizeOf;
using imgfile::rangeInFile;

struct BitmapDeleter {
  void operator()(FIBITMAP *b) const { FreeImage_Unload(b); }
};
using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// The extension after the last '/', lower-cased, on a copy: the caller's path
// is opened exactly as given. -22 when there is none, with the reason noted:
// the name alone chooses between the readers, so nothing is opened.
int extensionOf(const char *path, std::string *ext) {
  forgetRefusal();
  if (!path) return -22;
  const char *slash = std::strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  const char *dot = std::strrchr(base, '.');
  if (!dot) {
    lastRefusal.path = path;
    lastRefusal.text = "the file name has no extension";
    return -22;
  }
  std::string e(dot);
  strlwrQV(&e[0]);
  *ext = e;
  return 0;
}

// Reasons shared by the module's own readers and the library loads.
const char *const kNoFileSize = "the size of the file cannot be told";
const char *const kUnreadable = "the file cannot be read";

// ----------------------------------------------------------------- fim

const char *const kFim = "fim";

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex numbers of at most four digits in bytes 4..19, blanks before each
// skipped; false when one is missing.
bool parseFimHeader(const unsigned char *hdr, long *w, long *h) {
  long values[4];
  int pos = 4;
  for (long &v : values) {
    while (pos < 20 && std::isspace(hdr[pos])) ++pos;
    int digits = 0;
    v = 0;
    while (pos < 20 && digits < 4 && hexValue(hdr[pos]) >= 0) {
      v = v * 16 + hexValue(hdr[pos]);
      ++pos;
      ++digits;
    }
    if (digits == 0) return false;
  }
  *w = values[2];
  *h = values[3];
  return true;
}

// ----------------------------------------------------------------- b16

const char *const kB16 = "b16";

// Reads a b16 file into a new matrix; expectW/expectH > 0 demand that size
// (-20 otherwise, checked before any pixel is read). Every -3 leaves its
// reason.
int readB16(const char *path, long expectW, long expectH, long *w, long *h,
            MatrixPtr<uint16_t> *out) {
  if (refuseFolder(path)) return -3;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -16);
  unsigned char hdr[20];
  const size_t got = std::fread(hdr, 1, sizeof hdr, f.get());
  if (got == 0 && !std::ferror(f.get())) return refuse(path, kB16, imglib::kEmpty);
  if (got < 4 || std::memcmp(hdr, "PCO-", 4) != 0)
    return refuse(path, kB16, "the file does not start with \"PCO-\"");
  if (got != sizeof hdr) return refuse(path, kB16, imglib::kBadHeader);
  const int32_t headerLen = static_cast<int32_t>(le32(hdr + 8));
  const int32_t width = static_cast<int32_t>(le32(hdr + 12));
  const int32_t height = static_cast<int32_t>(le32(hdr + 16));
  if (width < 1 || width > 6000 || height < 1 || height > 6000)
    return refuse(path, kB16, "the width or the height is outside 1 to 6000");
  // The pixels cannot start inside the 24-byte header.
  if (headerLen < 24)
    return refuse(path, kB16, "the header length puts the first pixel inside the header");
  if (expectW > 0 && (width != expectW || height != expectH)) return -20;
  int64_t fsize;
  if (!fileSizeOf(f.get(), &fsize)) return refuse(path, kB16, kNoFileSize);
  const uint64_t bytes = 2ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (!rangeInFile(static_cast<uint64_t>(headerLen), bytes, fsize))
    return refuse(path, kB16, imglib::kEndsEarly);
  if (fseeko(f.get(), headerLen, SEEK_SET) != 0) return refuse(path, kB16, kUnreadable);

  MatrixPtr<uint16_t> m = newMatrix<uint16_t>(height, width);
  if (!m) return -1;
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[2 * width]);
  if (!row) return -1;
  for (int r = 0; r < height; ++r) {
    // The file was long enough when it was sized: it shrank since.
    if (std::fread(row.get(), 2, width, f.get()) != static_cast<size_t>(width))
      return refuse(path, kB16, imglib::kEndsEarly);
    uint16_t *dst = m.get()[r];
    for (int c = 0; c < width; ++c)
      dst[c] = static_cast<uint16_t>(row[2 * c] | row[2 * c + 1] << 8);
  }
  *w = width;
  *h = height;
  *out = std::move(m);
  return 0;
}



// ----------------------------------------------------------- image library

// Debian's image library asks its TIFF library for EXIF tags that library no
// longer knows, and the TIFF library prints one "Internal error, unknown tag"
// line per tag on every load. Those lines say nothing about the image; every
// other TIFF error is printed as the TIFF library itself would.
void quietTiffError(const char *module, const char *fmt, va_list ap) {
  if (module && std::strcmp(module, "TIFFFieldWithTag") == 0) return;
  if (module) std::fprintf(stderr, "%s: ", module);
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, ".\n");
}

void installQuietTiffErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    typedef void (*Handler)(const char *, const char *, va_list);
    typedef Handler (*SetHandler)(Handler);
    // Looked up at run time: the TIFF library comes in with the image library.
    if (auto set = reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "TIFFSetErrorHandler")))
      set(quietTiffError);
  });
}

// What the library's decoders report while this thread loads a file. The
// library has one report callback for the whole process; it runs on the
// thread that loads, so each thread keeps the first report of its own load,
// and only while one of our loads is under way.
struct DecoderReport {
  bool listening = false;
  bool heard = false;
  std::string text;
};
thread_local DecoderReport decoderReport;

void noteDecoderReport(FREE_IMAGE_FORMAT, const char *msg) {
  DecoderReport &r = decoderReport;
  if (!r.listening || r.heard) return;
  r.heard = true;
  r.text = msg ? msg : "";
}

// Listens to the decoders for the scope of one full load.
class DecoderReports {
 public:
  DecoderReports() {
    static std::once_flag once;
    std::call_once(once, [] { FreeImage_SetOutputMessage(noteDecoderReport); });
    decoderReport.listening = true;
    decoderReport.heard = false;
    decoderReport.text.clear();
  }
  ~DecoderReports() { decoderReport.listening = false; }
  DecoderReports(const DecoderReports &) = delete;
  DecoderReports &operator=(const DecoderReports &) = delete;
  // nullptr when the decoder said nothing, else the reason it gives.
  const char *reason() {
    if (!decoderReport.heard) return nullptr;
    // libjpeg's "Premature end of JPEG file" and "premature end of data
    // segment": the data stops before the last block. (The other formats'
    // short data is refused before the load.)
    if (decoderReport.text.find("remature end") != std::string::npos) return imglib::kEndsEarly;
    reason_ = "the decoder reports \"" + decoderReport.text + "\"";
    return reason_.c_str();
  }

 private:
  std::string reason_;
};

// The library's reads of a file, as its own reads of a named file do, except
// that what a read asks past the end of the file comes back as zeros (the
// count read says how much the file gave, as before). The library's
// signature checks and several of its header loads read a fixed number of
// bytes without looking at that count, and then branch on bytes that nobody
// wrote: an empty file, or a 1-byte one named .tga, was told by what the
// stack held before.
unsigned DLL_CALLCONV readZeroFilled(void *buffer, unsigned size, unsigned count, fi_handle h) {
  const size_t want = static_cast<size_t>(size) * count;
  const size_t got = std::fread(buffer, 1, want, static_cast<std::FILE *>(h));
  std::memset(static_cast<unsigned char *>(buffer) + got, 0, want - got);
  return size == 0 ? 0 : static_cast<unsigned>(got / size);
}
unsigned DLL_CALLCONV writeFile(void *buffer, unsigned size, unsigned count, fi_handle h) {
  return static_cast<unsigned>(std::fwrite(buffer, size, count, static_cast<std::FILE *>(h)));
}
int DLL_CALLCONV seekFile(fi_handle h, long offset, int origin) {
  return std::fseek(static_cast<std::FILE *>(h), offset, origin);
}
long DLL_CALLCONV tellFile(fi_handle h) { return std::ftell(static_cast<std::FILE *>(h)); }

FreeImageIO zeroFilledIO() {
  FreeImageIO io;
  io.read_proc = readZeroFilled;
  io.write_proc = writeFile;
  io.seek_proc = seekFile;
  io.tell_proc = tellFile;
  return io;
}

// Camera RAW files are refused, so the library's camera-RAW plugin is
// switched off before its first look at a file's content or name: its check
// of the content runs LibRaw's header parsers over every file no other
// format claims, building a decoder for it, and some of them branch on
// stack bytes nobody wrote (a Rollei "DSC-Image" header). A RAW file is then
// known by its name, and refused as camera RAW.
void libraryReady() {
  static std::once_flag once;
  std::call_once(once, [] { FreeImage_SetPluginEnabled(FIF_RAW, FALSE); });
}

// The format the library finds in the file's content (FIF_UNKNOWN when none
// or when the file cannot be opened).
FREE_IMAGE_FORMAT formatOfContent(const char *path) {
  libraryReady();
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return FIF_UNKNOWN;
  FreeImageIO io = zeroFilledIO();
  return FreeImage_GetFileTypeFromHandle(&io, f.get(), 0);
}

// The library's load of a file (nullptr when it cannot be opened or loaded).
FIBITMAP *libraryLoad(FREE_IMAGE_FORMAT fif, const char *path, int flags) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return nullptr;
  FreeImageIO io = zeroFilledIO();
  return FreeImage_LoadFromHandle(fif, &io, f.get(), flags);
}

// Bytes in memory read as readZeroFilled reads a file.
struct MemoryFile {
  const unsigned char *data;
  size_t size, at;
};
unsigned DLL_CALLCONV readMemory(void *buffer, unsigned size, unsigned count, fi_handle h) {
  MemoryFile &m = *static_cast<MemoryFile *>(h);
  const size_t want = static_cast<size_t>(size) * count;
  const size_t got = std::min(want, m.at < m.size ? m.size - m.at : 0);
  if (got > 0) std::memcpy(buffer, m.data + m.at, got);
  std::memset(static_cast<unsigned char *>(buffer) + got, 0, want - got);
  m.at += got;
  return size == 0 ? 0 : static_cast<unsigned>(got / size);
}
unsigned DLL_CALLCONV writeNothing(void *, unsigned, unsigned, fi_handle) { return 0; }
int DLL_CALLCONV seekMemory(fi_handle h, long offset, int origin) {
  MemoryFile &m = *static_cast<MemoryFile *>(h);
  const long base = origin == SEEK_SET   ? 0
                    : origin == SEEK_CUR ? static_cast<long>(m.at)
                                         : static_cast<long>(m.size);
  if (offset < -base) return -1;
  m.at = static_cast<size_t>(base + offset);
  return 0;
}
long DLL_CALLCONV tellMemory(fi_handle h) {
  return static_cast<long>(static_cast<MemoryFile *>(h)->at);
}

// The library's full load of a file into *out (nullptr when the library
// cannot load it). A JPEG file is handed over without the segments only its
// metadata parsers read (imglib::jpegWithoutMetadata), except for the
// reference reader (asIs), which loads every file as it is; the copy's
// failure (kOutOfMemory, kReopenFailed) or refusal is returned, else
// nullptr.
const char *fullLoad(FREE_IMAGE_FORMAT fif, imglib::Probe *probe, bool asIs, BitmapPtr *out) {
  if (fif != FIF_JPEG || asIs) {
    out->reset(libraryLoad(fif, probe->path, 0));
    return nullptr;
  }
  std::vector<unsigned char> bytes;
  if (const char *why = imglib::jpegWithoutMetadata(probe, &bytes)) return why;
  MemoryFile m{bytes.data(), bytes.size(), 0};
  FreeImageIO io;
  io.read_proc = readMemory;
  io.write_proc = writeNothing;
  io.seek_proc = seekMemory;
  io.tell_proc = tellMemory;
  out->reset(FreeImage_LoadFromHandle(fif, &io, &m, 0));
  return nullptr;
}

// The format of a file for the library readers (-3 with the reason noted
// when there is none it reads): the one the library finds in the content;
// when it finds none, the one the name gives, for a format the library
// cannot know by its content and whose signature check the file passes. A
// name that gives TGA or PCX wins over the content when the file's header
// is one of that format (LibraryFormats.h).
// probe->path and probe->fileSize are filled.
int chooseFormat(const char *path, imglib::Probe *probe, FREE_IMAGE_FORMAT *fifOut,
                 const imglib::Format **rowOut, const char **nameOut) {
  installQuietTiffErrors();
  probe->path = path;
  {
    // A file that cannot be opened is only that, whatever its name: the
    // system's reason, no format's.
    FilePtr f(std::fopen(path, "rb"));
    if (!f) return unopenable(path, -3);
    if (!fileSizeOf(f.get(), &probe->fileSize)) return refuse(path, "image library", kNoFileSize);
  }
  // The format the name gives, from our own table; the library's lookup
  // only when the content gives none and the table knows no such name.
  const FREE_IMAGE_FORMAT named = imglib::formatOfName(path);
  auto byNameAlone = [&] { return named != FIF_UNKNOWN ? named : FreeImageFormatOfName(path); };
  // An empty file has no content to tell its format: the format its name
  // gives is named (TIFF, TGA, PCX and netpbm never reach the library), or
  // none when the name gives none.
  if (probe->fileSize == 0) {
    const imglib::Format *namedRow = imglib::formatRow(byNameAlone());
    if (namedRow) return refuse(path, namedRow->name, imglib::kEmpty);
    lastRefusal.path = path;
    lastRefusal.text = imglib::kEmpty;
    return -3;
  }
  FREE_IMAGE_FORMAT fif = formatOfContent(path);
  // A format without a strong signature goes by its name first (TGA, PCX),
  // but TGA 2.0's footer outweighs a name and PCX's one-byte marker.
  const imglib::Format *namedRow = imglib::formatRow(named);
  if ((fif == FIF_TARGA || fif == FIF_PCX) && imglib::tgaVersion2(*probe))
    fif = FIF_TARGA;
  else if (fif != FIF_UNKNOWN && fif != named && namedRow && namedRow->nameFirst &&
           namedRow->nameFirst(*probe))
    fif = named;
  const bool byName = fif == FIF_UNKNOWN;
  if (byName) fif = byNameAlone();
  if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif))
    return refuse(path, "image library",
                  "neither the content nor the name gives a format it reads");
  const imglib::Format *row = imglib::formatRow(fif);
  const char *name = row ? row->name : FreeImage_GetFormatFromFIF(fif);
  if (!row || row->sizing == imglib::Sizing::Refused) return refuse(path, name, imglib::kNotRead);
  if (byName && !(row->signature && row->signature(*probe)))
    return refuse(path, name, imglib::kNoSignature);
  *fifOut = fif;
  *rowOut = row;
  *nameOut = name;
  return 0;
}

// What a check's or the copy's answer why (not nullptr) means for the
// read: -1 when memory ran out, the system's reason when the file could not
// be opened again, else the format's refusal.
int checkFailed(const char *path, const char *format, const char *why,
                const imglib::Probe &probe) {
  if (why == imglib::kOutOfMemory) return outOfMemory(path);
  if (why == imglib::kReopenFailed) return unopenable(path, -3, probe.openError);
  return refuse(path, format, why);
}

// Loads a file of a format chosen by chooseFormat through the library once
// its size is known to be within the bounds and codable in the file
// (LibraryFormats.h); -3 with the reason noted otherwise (-1 when memory
// runs out). asIs: the whole file reaches the library (fullLoad).
int loadLibraryBitmap(const char *path, imglib::Probe probe, FREE_IMAGE_FORMAT fif,
                      const imglib::Format *row, const char *name, BitmapPtr *out, long *w,
                      long *h, bool asIs) {
  if (row->sizing == imglib::Sizing::HeaderLoad) {
    if (row->header) {
      if (const char *why = row->header(&probe)) return checkFailed(path, name, why, probe);
    }
    BitmapPtr head(libraryLoad(fif, path, FIF_LOAD_NOPIXELS));
    if (!head) return refuse(path, name, imglib::kBadHeader);
    probe.w = FreeImage_GetWidth(head.get());
    probe.h = FreeImage_GetHeight(head.get());
    probe.bpp = FreeImage_GetBPP(head.get());
    if (!imglib::sizeWithinBounds(probe.w, probe.h)) return refuse(path, name, imglib::kTooLarge);
  }
  if (row->check) {
    if (const char *why = row->check(&probe)) return checkFailed(path, name, why, probe);
  }
  if (row->sizing == imglib::Sizing::OwnHeader && !imglib::sizeWithinBounds(probe.w, probe.h))
    return refuse(path, name, imglib::kTooLarge);
  // A report of the decoder fails the load even when it returns a bitmap:
  // libjpeg reports a file that ends early and fills the missing blocks.
  DecoderReports reports;
  BitmapPtr b;
  if (const char *why = fullLoad(fif, &probe, asIs, &b))
    return checkFailed(path, name, why, probe);
  if (const char *why = reports.reason()) return refuse(path, name, why);
  if (!b || !FreeImage_HasPixels(b.get()))
    return refuse(path, name, "the image library cannot decode the file");
  const unsigned bw = FreeImage_GetWidth(b.get()), bh = FreeImage_GetHeight(b.get());
  if (!imglib::sizeWithinBounds(bw, bh)) return refuse(path, name, imglib::kTooLarge);
  // The full load must be the image that was sized.
  if (bw != probe.w || bh != probe.h)
    return refuse(path, name, "the image loaded is not the size its header announced");
  if (row->rowsUpsideDown && !FreeImage_FlipVertical(b.get()))
    return refuse(path, name, "the rows cannot be put in order");
  *w = bw;
  *h = bh;
  *out = std::move(b);
  return 0;
}

// The first pixel of a float or double bitmap that is NaN or infinite, rows
// counted from the top of the picture; false when there is none.
template <typename T>
bool firstNonFinite(FIBITMAP *b, long *row, long *col, bool *nan) {
  const long bw = FreeImage_GetWidth(b), bh = FreeImage_GetHeight(b);
  std::vector<const T *> rows(static_cast<size_t>(bh));
  for (long r = 0; r < bh; ++r)
    rows[static_cast<size_t>(r)] =
        reinterpret_cast<const T *>(FreeImage_GetScanLine(b, static_cast<int>(bh - 1 - r)));
  return PrimoNonFinito(rows.data(), bh, bw, row, col, nan);
}

bool hasNonFinite(FIBITMAP *b, long *row, long *col, bool *nan) {
  switch (FreeImage_GetImageType(b)) {
    case FIT_FLOAT: return firstNonFinite<float>(b, row, col, nan);
    case FIT_DOUBLE: return firstNonFinite<double>(b, row, col, nan);
    default: return false;
  }
}

// A real-valued image with a NaN or infinite pixel is refused with its first
// position: one such pixel would spoil the 16-bit mapping of every other
// pixel, and a float image is read to measure it. -3 with the reason noted,
// else 0.
int refuseNonFinite(const char *path, const char *format, FIBITMAP *b) {
  long row = 0, col = 0;
  bool nan = false;
  if (!hasNonFinite(b, &row, &col, &nan)) return 0;
  char text[160];
  TestoNonFinito(text, sizeof text, "the image", row, col, nan);
  return refuse(path, format, text);
}

// Replaces a bitmap of type FIT_BITMAP by its 8-bit grey form when it is not
// one already. Grey bitmaps of 1 or 4 bits are expanded to 8 bits first, so
// that a scan line is never read past its end.
int toGrey8(BitmapPtr *b) {
  FIBITMAP *src = b->get();
  FIBITMAP *conv = nullptr;
  if (FreeImage_GetColorType(src) != FIC_MINISBLACK)
    conv = FreeImage_ConvertToGreyscale(src);
  else if (FreeImage_GetBPP(src) != 8)
    conv = FreeImage_ConvertTo8Bits(src);
  else
    return 0;
  if (!conv) return -3;
  b->reset(conv);
  if (FreeImage_GetBPP(conv) != 8) return -3;
  return 0;
}

// Makes a bitmap of any non-bitmap type readable as FIT_UINT16 or leaves it of
// type 3..7 for QVCopyToUInt16FreeImg.
int toUInt16Ready(BitmapPtr *b) {
  const FREE_IMAGE_TYPE t = FreeImage_GetImageType(b->get());
  if (t == FIT_UINT16 || (t >= FIT_INT16 && t <= FIT_DOUBLE)) return 0;
  FIBITMAP *conv = FreeImage_ConvertToUINT16(b->get());
  if (!conv) return -3;
  b->reset(conv);
  if (FreeImage_GetImageType(conv) != FIT_UINT16) return -3;
  return 0;
}

// Writes a prepared bitmap into a 16-bit matrix of its size, row 0 at the top.
void fillUInt16(FIBITMAP *b, uint16_t **dst) {
  const unsigned bw = FreeImage_GetWidth(b), bh = FreeImage_GetHeight(b);
  const FREE_IMAGE_TYPE t = FreeImage_GetImageType(b);
  if (t == FIT_BITMAP) {
    for (unsigned i = 0; i < bh; ++i) {
      const BYTE *line = FreeImage_GetScanLine(b, static_cast<int>(i));
      uint16_t *row = dst[bh - 1 - i];
      for (unsigned j = 0; j < bw; ++j) row[j] = line[j];
    }
  } else if (t == FIT_UINT16) {
    for (unsigned i = 0; i < bh; ++i)
      std::memcpy(dst[bh - 1 - i], FreeImage_GetScanLine(b, static_cast<int>(i)),
                  2 * static_cast<size_t>(bw));
  } else {
    QVCopyToUInt16FreeImg(b, dst);
  }
}

// Hands a matrix that one of our own decoders made (rc 1: 8-bit in m8, 2:
// 16-bit in m16, tw x th) to the caller as the library readers do: 8-bit
// images widened when asked, into the caller's matrix when prealloc and
// *out16 holds one (-20 when its size differs, nothing written).
int handOutOwn(int rc, long tw, long th, MatrixPtr<unsigned char> *m8,
               MatrixPtr<uint16_t> *m16, long *w, long *h, unsigned char ***out8,
               uint16_t ***out16, bool widen, bool prealloc) {
  if (rc == 1 && !widen) {
    *w = tw;
    *h = th;
    *out8 = m8->release();
    return 1;
  }
  if (prealloc && *out16 && (tw != *w || th != *h)) return -20;
  uint16_t **dst = prealloc && *out16 ? *out16 : nullptr;
  MatrixPtr<uint16_t> wide;
  if (!dst) {
    if (rc == 2) {
      *w = tw;
      *h = th;
      *out16 = m16->release();
      return 2;
    }
    wide = newMatrix<uint16_t>(th, tw);
    if (!wide) return -1;
    dst = wide.get();
  }
  for (long i = 0; i < th; ++i) {
    if (rc == 2) {
      std::memcpy(dst[i], m16->get()[i], 2 * static_cast<size_t>(tw));
    } else {
      for (long j = 0; j < tw; ++j) dst[i][j] = m8->get()[i][j];
    }
  }
  if (wide) {
    *w = tw;
    *h = th;
    *out16 = wide.release();
  }
  return 2;
}

// Reads a file with one of our own decoders and hands it out.
int readOwn(imgcore::OwnDecoder decode, const char *path, long *w, long *h,
            unsigned char ***out8, uint16_t ***out16, bool widen, bool prealloc) {
  MatrixPtr<unsigned char> m8;
  MatrixPtr<uint16_t> m16;
  long tw = 0, th = 0;
  const int rc = decode(path, &tw, &th, &m8, &m16);
  if (rc < 0) return rc;
  return handOutOwn(rc, tw, th, &m8, &m16, w, h, out8, out16, widen, prealloc);
}

// The library readers share these steps. widen: bitmaps become 16-bit too.
// prealloc: *out16 may hold the caller's matrix of (*w x *h). libraryOnly:
// every format through the library, even those our own decoders read (the
// reference the tests compare them with).
int readLibrary(const char *path, long *w, long *h, unsigned char ***out8,
                uint16_t ***out16, bool widen, bool prealloc, bool libraryOnly = false) {
  forgetRefusal();
  if (refuseFolder(path)) return -3;
  if (!libraryOnly && isTiffFile(path))
    return readOwn(readTiff, path, w, h, out8, out16, widen, prealloc);
  imglib::Probe probe;
  FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
  const imglib::Format *row = nullptr;
  const char *format = nullptr;
  int rc = chooseFormat(path, &probe, &fif, &row, &format);
  if (rc < 0) return rc;
  if (row->own && !libraryOnly)
    return readOwn(row->own, path, w, h, out8, out16, widen, prealloc);
  BitmapPtr b;
  long bw = 0, bh = 0;
  rc = loadLibraryBitmap(path, probe, fif, row, format, &b, &bw, &bh, libraryOnly);
  if (rc < 0) return rc;
  if ((rc = refuseNonFinite(path, format, b.get())) < 0) return rc;
  const bool isBitmap = FreeImage_GetImageType(b.get()) == FIT_BITMAP;
  if (isBitmap ? toGrey8(&b) < 0 : toUInt16Ready(&b) < 0)
    return refuse(path, format,
                  isBitmap ? "the image cannot be converted to grey levels"
                           : "images of this pixel type are not read");

  if (isBitmap && !widen) {
    MatrixPtr<unsigned char> m = newMatrix<unsigned char>(bh, bw);
    if (!m) return -1;
    for (long i = 0; i < bh; ++i)
      std::memcpy(m.get()[bh - 1 - i], FreeImage_GetScanLine(b.get(), static_cast<int>(i)),
                  static_cast<size_t>(bw));
    *w = bw;
    *h = bh;
    *out8 = m.release();
    return 1;
  }
  if (prealloc && *out16) {
    if (bw != *w || bh != *h) return -20;
    fillUInt16(b.get(), *out16);
    return 2;
  }
  MatrixPtr<uint16_t> m = newMatrix<uint16_t>(bh, bw);
  if (!m) return -1;
  fillUInt16(b.get(), m.get());
  *w = bw;
  *h = bh;
  *out16 = m.release();
  return 2;
}

// Calls f with every pixel of a bitmap of T samples, as a double, scan line
// by scan line, until f returns false.
template <typename T, typename F>
void visitPixels(FIBITMAP *b, F f) {
  const unsigned bw = FreeImage_GetWidth(b), bh = FreeImage_GetHeight(b);
  for (unsigned i = 0; i < bh; ++i) {
    const BYTE *line = FreeImage_GetScanLine(b, static_cast<int>(i));
    for (unsigned j = 0; j < bw; ++j) {
      T v;
      std::memcpy(&v, line + j * sizeof(T), sizeof(T));
      if (!f(static_cast<double>(v))) return;
    }
  }
}

// The extremes of the pixels, the largest starting at maxStart and the
// smallest at minStart; 0.
template <typename T>
int scanExtremes(FIBITMAP *b, double maxStart, double minStart, double *max, double *min) {
  *max = maxStart;
  *min = minStart;
  visitPixels<T>(b, [&](double d) {
    // A NaN or infinite pixel would spoil the range for every other pixel.
    if (!std::isfinite(d)) return true;
    if (d > *max) *max = d;
    if (d < *min) *min = d;
    return true;
  });
  return 0;
}

// The extremes of a real-valued bitmap and whether it holds a fraction, in
// one pass (RealScan.h), from the start values QVGetMaxMinFreeImg gives its
// type; false when a pixel is NaN or infinite.
bool scanReals(FIBITMAP *b, int sampleBits, RealScan *s) {
  const RealScanRun run = RealScanFor(sampleBits);
  const unsigned bw = FreeImage_GetWidth(b), bh = FreeImage_GetHeight(b);
  for (unsigned i = 0; i < bh; ++i)
    if (!run(FreeImage_GetScanLine(b, static_cast<int>(i)), bw, s)) return false;
  return true;
}

template <typename T>
void convertLines(FIBITMAP *b, uint16_t **out, const imgcore::Uint16Map &m) {
  const unsigned bw = FreeImage_GetWidth(b), bh = FreeImage_GetHeight(b);
  for (unsigned i = 0; i < bh; ++i) {
    const BYTE *line = FreeImage_GetScanLine(b, static_cast<int>(i));
    uint16_t *row = out[bh - 1 - i];
    for (unsigned j = 0; j < bw; ++j) {
      T v;
      std::memcpy(&v, line + j * sizeof(T), sizeof(T));
      row[j] = mapToUInt16(static_cast<double>(v), m);
    }
  }
}

// Runs one read of path by a public entry point: no exception leaves it,
// and every -1 leaves the reason "out of memory". The exceptions a read can
// meet are all allocation failures: std::bad_alloc of the strings and
// containers here, and of the image library's own C++ code (its look at a
// file's content builds a camera-raw decoder for files nothing else
// claims, whose construction allocates), or LibRaw's own exception for a
// failed allocation. Whatever was made is released on the way out (every
// matrix, buffer, bitmap and file is held by its owner).
template <typename Read>
int noThrowRead(const char *path, Read read) noexcept {
  int rc;
  try {
    rc = read();
  } catch (...) {
    rc = -1;
  }
  return rc == -1 ? outOfMemory(path) : rc;
}

}  // namespace

namespace imgfile {
bool fileSizeOf(std::FILE *f, int64_t *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool rangeInFile(uint64_t offset, uint64_t len, int64_t fileSize) {
  if (fileSize < 0) return false;
  const uint64_t fs = static_cast<uint64_t>(fileSize);
  return offset <= fs && len <= fs - offset;
}
}  // namespace imgfile

const char *ImgRefusalDetail(const char *path) {
  if (!path || lastRefusal.path.empty() || lastRefusal.path != path) return nullptr;
  return lastRefusal.text.c_str();
}

uint64_t ImgMaxPixels_ForTest(uint64_t pixels) { return imglib::setMaxPixels(pixels); }

namespace {
// Allocations of this thread's decodes and scans, and opens again of its
// scans, left before the one that fails (0: none fails); the columns added
// to its matrices.
thread_local int allocFailCountdown = 0;
thread_local int reopenFailCountdown = 0;
thread_local int rowGuard = 0;

// Counts one event down; true for the one that is to fail.
bool failsNow(int *countdown) { return *countdown > 0 && --*countdown == 0; }
// Sets a countdown (n <= 0: none); how many were still to come.
int setCountdown(int *countdown, int n) {
  const int left = *countdown;
  *countdown = n > 0 ? n : 0;
  return left;
}
}  // namespace

bool imgcore::decoderAllocFails() { return failsNow(&allocFailCountdown); }
bool imgcore::reopenFails() { return failsNow(&reopenFailCountdown); }
int imgcore::rowGuardColumns() { return rowGuard; }

int ImgFailAllocAfter_ForTest(int n) { return setCountdown(&allocFailCountdown, n); }
int ImgFailReopenAfter_ForTest(int n) { return setCountdown(&reopenFailCountdown, n); }

int ImgRowGuard_ForTest(int columns) {
  const int before = rowGuard;
  rowGuard = columns > 0 ? columns : 0;
  return before;
}

char *strlwrQV(char *s) {
  if (!s) return s;
  for (char *p = s; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return s;
}

void QVReadFreeInit_DeInit(int) {}

int QVGetMaxMinFreeImg(FIBITMAP *bitmap, double *max, double *min) {
  if (!bitmap) return -1;
  switch (FreeImage_GetImageType(bitmap)) {
    // Signed 16-bit images map by the range of their type; 32-bit integer
    // images by their own extremes, as reals do: camera counts saved as
    // 32-bit integers would otherwise all fall on one or two grey levels.
    case FIT_INT16: *max = 32767.0; *min = -32768.0; return 0;
    // Their largest value is the image's own, even when every value is
    // negative (the reals' start at the smallest positive normal would
    // stretch such an image as if it reached 0).
    case FIT_UINT32: return scanExtremes<uint32_t>(bitmap, -DBL_MAX, DBL_MAX, max, min);
    case FIT_INT32: return scanExtremes<int32_t>(bitmap, -DBL_MAX, DBL_MAX, max, min);
    case FIT_FLOAT: return scanExtremes<float>(bitmap, FLT_MIN, FLT_MAX, max, min);
    case FIT_DOUBLE: return scanExtremes<double>(bitmap, DBL_MIN, DBL_MAX, max, min);
    default: return -1;
  }
}

int QVCopyToUInt16FreeImg(FIBITMAP *bitmap, uint16_t **out) {
  if (!bitmap) return -1;
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap);
  double max, min;
  bool fractional = false;
  if (type == FIT_FLOAT || type == FIT_DOUBLE) {
    // The extremes and the search for a fraction in one pass; a NaN or
    // infinite pixel fails the conversion (-1): no mapping gives it a
    // meaningful grey level.
    RealScan s = type == FIT_FLOAT ? RealScan{FLT_MIN, FLT_MAX, false}
                                   : RealScan{DBL_MIN, DBL_MAX, false};
    if (!scanReals(bitmap, type == FIT_FLOAT ? 32 : 64, &s)) return -1;
    max = s.max;
    min = s.min;
    fractional = s.fraction;
  } else if (QVGetMaxMinFreeImg(bitmap, &max, &min) < 0) {
    return -1;
  }
  const imgcore::Uint16Map m = uint16Mapping(max, min, fractional);
  switch (type) {
    case FIT_INT16: convertLines<int16_t>(bitmap, out, m); break;
    case FIT_UINT32: convertLines<uint32_t>(bitmap, out, m); break;
    case FIT_INT32: convertLines<int32_t>(bitmap, out, m); break;
    case FIT_FLOAT: convertLines<float>(bitmap, out, m); break;
    case FIT_DOUBLE: convertLines<double>(bitmap, out, m); break;
    default: return -1;
  }
  return 0;
}

int QVReadFreeImg(const char *path, long *w, long *h, unsigned char ***out8,
                  uint16_t ***out16) {
  if (!out8 || !out16) return -20;
  return noThrowRead(path, [&] { return readLibrary(path, w, h, out8, out16, false, false); });
}

int QVReadFreeImguShort(const char *path, long *w, long *h, uint16_t ***out16) {
  if (!out16) return -20;
  return noThrowRead(path, [&] { return readLibrary(path, w, h, nullptr, out16, true, false); });
}

void ImageLibraryReady() {
  libraryReady();
  installQuietTiffErrors();
}

FREE_IMAGE_FORMAT FreeImageFormatOfName(const char *path) {
  libraryReady();
  static std::mutex lookup;
  std::lock_guard<std::mutex> hold(lookup);
  return FreeImage_GetFIFFromFilename(path);
}

int QVReadFreeImguShortPreallocated(const char *path, long *w, long *h, uint16_t ***img) {
  if (!img) return -20;
  return noThrowRead(path, [&] { return readLibrary(path, w, h, nullptr, img, true, true); });
}

int QVReadFreeImgLibrary(const char *path, long *w, long *h, unsigned char ***out8,
                         uint16_t ***out16) {
  if (!out8 || !out16) return -20;
  return noThrowRead(path,
                     [&] { return readLibrary(path, w, h, out8, out16, false, false, true); });
}

namespace {
int readFim(const char *path, long *w, long *h, unsigned char ***out) {
  forgetRefusal();
  if (refuseFolder(path)) return -3;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) return unopenable(path, -16);
  unsigned char hdr[20];
  const size_t got = std::fread(hdr, 1, sizeof hdr, f.get());
  if (got == 0 && !std::ferror(f.get())) return refuse(path, kFim, imglib::kEmpty);
  if (got != sizeof hdr) return refuse(path, kFim, imglib::kBadHeader);
  if (hdr[3] != 'C') return refuse(path, kFim, "the fourth byte is not 'C'");
  long fw, fh;
  if (!parseFimHeader(hdr, &fw, &fh))
    return refuse(path, kFim, "the header does not hold four hexadecimal numbers");
  if (fw < 1 || fh < 1) return refuse(path, kFim, "the width or the height is 0");
  const long cols = fw + 1;
  int64_t fsize;
  if (!fileSizeOf(f.get(), &fsize)) return refuse(path, kFim, kNoFileSize);
  if (!rangeInFile(128, static_cast<uint64_t>(cols) * static_cast<uint64_t>(fh), fsize))
    return refuse(path, kFim, imglib::kEndsEarly);
  if (fseeko(f.get(), 128, SEEK_SET) != 0) return refuse(path, kFim, kUnreadable);
  MatrixPtr<unsigned char> m = newMatrix<unsigned char>(fh, cols);
  if (!m) return -1;
  // The file was long enough when it was sized: a short read means it shrank.
  for (long r = 0; r < fh; ++r)
    if (std::fread(m.get()[r], 1, cols, f.get()) != static_cast<size_t>(cols))
      return refuse(path, kFim, imglib::kEndsEarly);
  *w = fw;
  *h = fh;
  *out = m.release();
  return 0;
}

int readB16Whole(const char *path, long *w, long *h, uint16_t ***out) {
  forgetRefusal();
  MatrixPtr<uint16_t> m;
  long bw, bh;
  const int rc = readB16(path, 0, 0, &bw, &bh, &m);
  if (rc < 0) return rc;
  *w = bw;
  *h = bh;
  *out = m.release();
  return 0;
}

int readB16Into(const char *path, long *w, long *h, uint16_t ***out) {
  forgetRefusal();
  if (!out) return -20;
  if (!*out) return readB16Whole(path, w, h, out);
  // A caller's matrix is required to match; a size that no b16 file can have
  // can never match.
  if (*w < 1 || *h < 1) return -20;
  MatrixPtr<uint16_t> m;
  long bw, bh;
  const int rc = readB16(path, *w, *h, &bw, &bh, &m);
  if (rc < 0) return rc;
  // Read whole before the caller's matrix is touched, so a failed read leaves
  // it as it was.
  for (long r = 0; r < bh; ++r)
    std::memcpy((*out)[r], m.get()[r], 2 * static_cast<size_t>(bw));
  return 0;
}
}  // namespace

int ReadFIM(const char *path, long *w, long *h, unsigned char ***out) {
  return noThrowRead(path, [&] { return readFim(path, w, h, out); });
}

int leggiallb16(const char *path, long *w, long *h, uint16_t ***out) {
  return noThrowRead(path, [&] { return readB16Whole(path, w, h, out); });
}

int leggiallb16Preallocated(const char *path, long *w, long *h, uint16_t ***out) {
  return noThrowRead(path, [&] { return readB16Into(path, w, h, out); });
}

int LeggiImg(const char *path, unsigned char ***out8, uint16_t ***out16, long *w, long *h) {
  return noThrowRead(path, [&] {
    std::string ext;
    if (extensionOf(path, &ext) < 0) return -22;
    if (ext == ".fim") {
      if (!out8) return -20;
      const int rc = ReadFIM(path, w, h, out8);
      return rc == 0 ? 1 : rc;
    }
    if (ext == ".b16") {
      if (!out16) return -20;
      const int rc = leggiallb16(path, w, h, out16);
      return rc == 0 ? 2 : rc;
    }
    if (!out8 || !out16) return -20;
    return QVReadFreeImg(path, w, h, out8, out16);
  });
}

int LeggiImguShort(const char *path, uint16_t ***out16, long *w, long *h) {
  return noThrowRead(path, [&] {
    std::string ext;
    if (extensionOf(path, &ext) < 0) return -22;
    if (!out16) return -20;
    if (ext == ".b16") {
      const int rc = leggiallb16(path, w, h, out16);
      return rc == 0 ? 2 : rc;
    }
    return QVReadFreeImguShort(path, w, h, out16);
  });
}

int LeggiImguShortPreallocated(const char *path, uint16_t ***img, long *w, long *h) {
  return noThrowRead(path, [&] {
    std::string ext;
    if (extensionOf(path, &ext) < 0) return -22;
    if (!img) return -20;
    if (ext == ".b16") return leggiallb16Preallocated(path, w, h, img);
    return QVReadFreeImguShortPreallocated(path, w, h, img);
  });
}

