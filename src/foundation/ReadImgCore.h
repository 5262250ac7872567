// What the image readers share (private to ReadImg.cpp, ReadTiff.cpp, the
// image-library checks and the sequence reader): matrices held until they
// are handed out, the refusal reason of this thread's last read, and the
// 16-bit mapping of wide and real-valued images.
//
// Thread safety: the refusal reason is kept per thread; nothing else here
// keeps state.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/all_deall.h"

namespace imgcore {

// An AmallocArray matrix held until it is handed to the caller.
template <typename T>
struct MatrixDeleter {
  void operator()(T **m) const { handmade_aligned_free(m); }
};
template <typename T>
using MatrixPtr = std::unique_ptr<T *, MatrixDeleter<T>>;

// The columns ImgRowGuard_ForTest (ReadImg.h) adds to this thread's
// matrices (0: none), and the byte they and every pixel start as.
int rowGuardColumns();
constexpr unsigned char kRowGuardByte = 0xA5;

template <typename T>
MatrixPtr<T> newMatrix(long rows, long cols) {
  if (rows < 0 || cols < 0 || rows > INT_MAX || cols > INT_MAX) return MatrixPtr<T>();
  const long guard = rowGuardColumns();
  if (guard > INT_MAX - cols) return MatrixPtr<T>();
  MatrixPtr<T> m(static_cast<T **>(AmallocCore(0, static_cast<int>(sizeof(T)), nullptr, 2,
                                               static_cast<int>(rows),
                                               static_cast<int>(cols + guard))));
  if (m && guard > 0 && rows > 0)
    std::memset(m.get()[0], kRowGuardByte,
                sizeof(T) * static_cast<size_t>(rows) * static_cast<size_t>(cols + guard));
  return m;
}

// The allocations of our TGA and PCX decoders and the buffers of the
// image-library checks' scans: nullptr when memory runs out, never an
// exception; ImgFailAllocAfter_ForTest (ReadImg.h) makes one of them fail on
// purpose.
bool decoderAllocFails();
// Whether this open of a file again by the image-library checks' scans is
// to fail as if the file had been removed (ImgFailReopenAfter_ForTest).
bool reopenFails();
template <typename T>
std::unique_ptr<T[]> newBuffer(size_t n) {
  if (decoderAllocFails()) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}
template <typename T>
MatrixPtr<T> newDecoderMatrix(long rows, long cols) {
  if (decoderAllocFails()) return MatrixPtr<T>();
  return newMatrix<T>(rows, cols);
}

// Notes why path was refused ("<format>: <reason>", for ImgRefusalDetail)
// and returns -3.
int refuse(const char *path, const char *format, const char *reason);
// Notes why path cannot be opened, from errno as fopen left it ("cannot be
// opened: No such file or directory", for ImgRefusalDetail), and returns
// code: the format is unknown then, so the reason carries no format name.
int unopenable(const char *path, int code);
// The same from the errno err an earlier open left.
int unopenable(const char *path, int code, int err);
// Notes that path could not be read for want of memory ("out of memory",
// no format named) and returns -1. Throws nothing: when even the note
// cannot be made, no reason is left.
int outOfMemory(const char *path) noexcept;
// Notes that path is a folder and returns -3 when it is one, else 0 with
// nothing noted. A folder opens for reading on this system and then fails
// its first read, which every reader would take for a damaged header.
int refuseFolder(const char *path);
// Drops this thread's last reason: called as each read starts.
void forgetRefusal();

// The 16-bit mapping of an image (ReadImg.h): a value v reads
// floor((v * pre - offset) * scale + 0.5), clamped to 0..65535.
struct Uint16Map {
  double pre = 1.0;     // a power of two: 1 but for spans at the ends of the doubles
  double offset = 0.0;  // in units of v * pre
  double scale = 1.0;
};
// The mapping for the extremes max, min of an image: kept when they lie in
// (0, 65535], shifted to start at 0 when their span fits in 16 bits, else
// stretched onto 0..65535 by them. A real-valued image that holds fractions
// (`fractional`: some value is not a whole number) and lies within 0..1
// reads round(v * 65535) whatever its extremes: one fixed map, the inverse
// of Python code's counts / 65535, so that the frames of a sequence, their
// reference and every pre-processing input share one scale. One that lies
// within 0..65535 but not within 0..1 holds counts, fractions or not (a mean
// background of its frames): kept, rounded, whatever its span, on its
// frames' scale. Only one with a value below 0 or above 65535, whose mapping
// depends on its extremes anyway, is stretched onto 0..65535 by them when it
// holds fractions over a span below kNarrowSpan: rounded to whole counts, one
// in -0.5..0.5 would keep two grey levels. Whole counts stay as they are, so
// a float image of camera counts reads exactly. A stretch never overflows: a
// span too small for 65535 / span (below about 3.6e-304) or too large for
// max - min is first scaled by a power of two (pre), which keeps every
// value's place.
constexpr double kNarrowSpan = 256.0;
Uint16Map uint16Mapping(double max, double min, bool fractional);
// One value under that mapping, rounded and clamped to 0..65535.
uint16_t mapToUInt16(double v, const Uint16Map &m);

// Integers of file headers, little- and big-endian.
inline uint32_t le16(const unsigned char *p) { return p[0] | static_cast<uint32_t>(p[1]) << 8; }
inline uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
inline uint32_t be16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }

// A decoder of our own for one format, used instead of the image library's
// (TIFF, and the formats of LibraryFormats.h whose row names one): reads the
// file into an 8-bit grey matrix (1) in *m8 or a 16-bit one (2) in *m16, with
// the grey levels the library's readers give a valid file, or returns a
// negative code with nothing made; every -3 of a file that could be opened
// leaves its reason. The format was chosen before it is called (by its
// content, or by its name and its row's signature check).
using OwnDecoder = int (*)(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
                           MatrixPtr<uint16_t> *m16);

// The image library's grey level of a colour: its Rec. 709 luma, computed
// in float and rounded, as its grey conversion computes it.
inline unsigned char libraryGrey(float r, float g, float b) {
  return static_cast<unsigned char>(0.2126f * r + 0.7152f * g + 0.0722f * b + 0.5f);
}

// TGA files (ReadTga.cpp), an OwnDecoder: an 8-bit grey matrix (1) in *m8.
int readTga(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *m16);

// Whether an 18-byte TGA header is one readTga decodes: a colour-map type,
// image type, pixel depth and map entry size it reads, and a width and a
// height.
bool tgaHeaderReadable(const unsigned char *hd);

// PCX files (ReadPcx.cpp), an OwnDecoder: 8-bit grey matrices only.
int readPcx(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *m16);

// TIFF files (ReadTiff.cpp). True when the file starts with a TIFF or
// BigTIFF byte-order mark.
bool isTiffFile(const char *path);
// Reads the first page: an 8-bit grey matrix (1) in *m8 or a 16-bit one (2)
// in *m16, or a negative code with nothing made; every -3 of a file that
// could be opened leaves its reason.
int readTiff(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
             MatrixPtr<uint16_t> *m16);

// netpbm files, P1 to P6 (ReadPnm.cpp), and PFM files, grey ("Pf") and
// colour ("PF", refused), as OwnDecoder.
int readNetpbm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
               MatrixPtr<uint16_t> *m16);
int readPfm(const char *path, long *w, long *h, MatrixPtr<unsigned char> *m8,
            MatrixPtr<uint16_t> *m16);

}  // namespace imgcore
