// Camera sequence file reader.
#include "foundation/ReadSeq.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/ReadImg.h"
#include "foundation/ReadImgCore.h"
#include "foundation/all_deall.h"

namespace {

using imgfile::FilePtr;
using imgfile::fileSizeOf;
using imgfile::rangeInFile;

// Refusals name the format as the image readers do (ImgRefusalDetail).
const char *const kSeq = "seq";
const char *const kEndsEarly = "the file ends before its last pixel";
const char *const kBlockCut = "the file ends inside the frame block's header";

void reverseBytes(unsigned char *p, int n) { std::reverse(p, p + n); }

uint64_t be64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const unsigned char *p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

bool readAt(std::FILE *f, uint64_t offset, void *buf, size_t len, int64_t fsize) {
  if (!rangeInFile(offset, len, fsize)) return false;
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, len, f) == len;
}

// The camera's linearisation constants, applied in single precision.
struct Linear {
  float a, k, c;
  int b;
  uint16_t apply(uint16_t p) const {
    const float d = static_cast<float>(static_cast<int>(p) - b);
    const float den = 1.0f - k * d;
    float r;
    if (den != 0.0f)
      r = d / den;
    else
      r = d > 0.0f ? HUGE_VALF : -HUGE_VALF;  // d == 0 cannot give den == 0
    const float v = (a * r + c) * 0.5f + 0.75f;
    // Truncation toward zero, then the 16-bit range: a pixel below the black
    // level is black, not the brightest value.
    if (!(v >= 1.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(static_cast<int>(v));
  }
};

// Reads one frame of rows x width pixels at offset into rows dst[0..rows-1].
bool readFrame(std::FILE *f, uint64_t offset, int64_t fsize, bool bigEndian, int rows,
               int width, unsigned char *buf, uint16_t **dst, const Linear &lin) {
  const uint64_t frameBytes = 2ull * static_cast<uint64_t>(rows) * static_cast<uint64_t>(width);
  if (!rangeInFile(offset, frameBytes, fsize)) return false;
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  for (int r = 0; r < rows; ++r) {
    if (std::fread(buf, 2, width, f) != static_cast<size_t>(width)) return false;
    uint16_t *row = dst[r];
    if (bigEndian)
      for (int c = 0; c < width; ++c) row[c] = lin.apply(be16(buf + 2 * c));
    else
      for (int c = 0; c < width; ++c) row[c] = lin.apply(le16(buf + 2 * c));
  }
  return true;
}

}  // namespace

uint16_t cvus(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

int16_t cvs(int16_t v) { return static_cast<int16_t>(cvus(static_cast<uint16_t>(v))); }

float cvf(float v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  reverseBytes(b, 4);
  std::memcpy(&v, b, 4);
  return v;
}

uint64_t cvul(uint64_t v) {
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  reverseBytes(b, 8);
  std::memcpy(&v, b, 8);
  return v;
}

int64_t cvl(int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  uint32_t lo = static_cast<uint32_t>(u);
  lo = (lo >> 24) | ((lo >> 8) & 0xff00u) | ((lo << 8) & 0xff0000u) | (lo << 24);
  return static_cast<int64_t>((u & 0xffffffff00000000ull) | lo);
}

double cvd(double v) {
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  reverseBytes(b, 8);
  std::memcpy(&v, b, 8);
  return v;
}

uint64_t CalcCheckSum(const void *block, size_t bytes) {
  const unsigned char *p = static_cast<const unsigned char *>(block);
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    sum ^= w;
  }
  return sum;
}

void CvAgp(void *header) {
  unsigned char *p = static_cast<unsigned char *>(header);
  for (int off : {24, 32, 40, 48, 72, 80, 88}) reverseBytes(p + off, 8);
}

void CvAip(void *entry) {
  unsigned char *p = static_cast<unsigned char *>(entry);
  reverseBytes(p, 2);
  reverseBytes(p + 2, 2);
  for (int off = 8; off <= 56; off += 8) reverseBytes(p + off, 8);
}

void CvAap(void *record) {
  unsigned char *p = static_cast<unsigned char *>(record);
  for (int off : {0, 16, 40, 56}) reverseBytes(p + off, 4);
  for (int off : {8, 24, 28, 48}) reverseBytes(p + off, 4);
  for (int off = 32; off <= 38; off += 2) reverseBytes(p + off, 2);
  for (int off = 64; off <= 102; off += 2) reverseBytes(p + off, 2);
}

namespace {

// What the header, the directory and the first image-data entry say.
struct SeqIndex {
  uint64_t block = 0, stride = 0, frames = 0;
};

// Header and directory of an open file of fsize bytes, checksum included.
// nullptr, or why they are not those of a readable sequence file.
const char *readIndex(std::FILE *f, int64_t fsize, SeqIndex *ix) {
  if (fsize == 0) return "the file is empty";
  unsigned char header[96];
  if (!readAt(f, 0, header, sizeof header, fsize)) return "the header cannot be read";
  // XOR commutes with the byte order, so the words are summed as stored and
  // compared with the checksum as stored.
  uint64_t sum = CalcCheckSum(header, 88);
  uint64_t storedSum;
  std::memcpy(&storedSum, header + 88, 8);
  if (be64(header + 24) != 100) return "the version is not 100";
  const uint64_t dirOffset = be64(header + 32);
  const uint64_t entries = be64(header + 40);
  if (entries == 0) return "the directory holds no entry";
  const char *const dirCut = "the file ends inside its directory";
  // A count the file cannot hold is a lying header; checked by division so
  // that count * 64 is never formed.
  if (dirOffset > static_cast<uint64_t>(fsize) ||
      entries > (static_cast<uint64_t>(fsize) - dirOffset) / 64)
    return dirCut;
  if (fseeko(f, static_cast<off_t>(dirOffset), SEEK_SET) != 0) return dirCut;

  bool haveImage = false;
  for (uint64_t e = 0; e < entries; ++e) {
    unsigned char entry[64];
    if (std::fread(entry, 1, sizeof entry, f) != sizeof entry) return dirCut;
    sum ^= CalcCheckSum(entry, 64);
    if (!haveImage && be16(entry) == 1) {
      haveImage = true;
      ix->block = be64(entry + 24);
      ix->stride = be64(entry + 32);
      ix->frames = be64(entry + 48);
    }
  }
  if (sum != storedSum) return "the checksum does not match the header and the directory";
  return haveImage ? nullptr : "the directory holds no image-data entry";
}

// The frame block's header: byte order, width and rows. nullptr, or why it
// cannot be read.
const char *readFrameHeader(std::FILE *f, int64_t fsize, uint64_t block, bool *bigEndian,
                            int *width, int *rows) {
  unsigned char fh[18];
  if (!readAt(f, block, fh, sizeof fh, fsize)) return kBlockCut;
  if (le16(fh) == 2)
    *bigEndian = false;
  else if (be16(fh) == 2)
    *bigEndian = true;
  else
    return "the frame block does not start with a byte-order mark";
  auto word = [&](int off) { return *bigEndian ? be16(fh + off) : le16(fh + off); };
  if (word(6) != 0 || word(8) != 0 || word(10) != 0 || word(14) != 0)
    return "the frame block's header holds non-zero reserved words";
  *width = word(2);
  *rows = word(16) + 1;
  return *width < 1 ? "the width is 0" : nullptr;
}

// Opens a sequence file and reads its header, directory and frame header;
// 0, or the reader's code with the reason noted for ImgRefusalDetail.
int openSeq(const char *path, FilePtr *f, int64_t *fsize, SeqIndex *ix, bool *bigEndian,
            int *width, int *rows) {
  imgcore::forgetRefusal();
  if (imgcore::refuseFolder(path)) return -3;
  f->reset(std::fopen(path, "rb"));
  if (!*f) return imgcore::unopenable(path, -16);
  if (!fileSizeOf(f->get(), fsize))
    return imgcore::refuse(path, kSeq, "the size of the file cannot be told");
  const char *why = readIndex(f->get(), *fsize, ix);
  if (!why) why = readFrameHeader(f->get(), *fsize, ix->block, bigEndian, width, rows);
  return why ? imgcore::refuse(path, kSeq, why) : 0;
}

}  // namespace

int UltimoNumeroSeq(const char *path, long long *last) {
  int width, rows;
  return FormatoSeq(path, &width, &rows, last);
}

int FormatoSeq(const char *path, int *width, int *rows, long long *last) {
  if (!path || !last || !width || !rows) return -3;
  *last = 0;
  FilePtr f;
  int64_t fsize;
  SeqIndex ix;
  bool bigEndian;
  if (const int rc = openSeq(path, &f, &fsize, &ix, &bigEndian, width, rows)) return rc;
  // Number n reads frames n and n + 1: the second must be announced by the
  // directory and lie inside the file.
  if (ix.frames < 2) return 0;
  uint64_t n = ix.frames - 1;
  const uint64_t frameBytes = 2ull * static_cast<uint64_t>(*rows) * static_cast<uint64_t>(*width);
  const uint64_t size = static_cast<uint64_t>(fsize);
  uint64_t first;
  if (__builtin_add_overflow(ix.block, 568, &first) ||
      __builtin_add_overflow(first, frameBytes, &first) || first > size)
    return 0;
  // Frame n + 1 ends at first + n * stride.
  if (ix.stride > 0) n = std::min(n, (size - first) / ix.stride);
  *last = static_cast<long long>(std::min<uint64_t>(n, static_cast<uint64_t>(INT_MAX)));
  return 0;
}

int ReadImg3000(const char *path, long *w, long *h, uint16_t ***out, int n) {
  if (!path || !out) return -3;
  FilePtr f;
  int64_t fsize;
  SeqIndex ix;
  bool bigEndian;
  int width, rows;
  if (const int rc = openSeq(path, &f, &fsize, &ix, &bigEndian, &width, &rows)) return rc;
  const uint64_t blockOffset = ix.block, stride = ix.stride, frames = ix.frames;
  if (n < 1 || static_cast<uint64_t>(n) >= frames) {
    char why[160];
    if (n < 1)
      std::snprintf(why, sizeof why, "number %d names no frame: frames are numbered from 1", n);
    else
      std::snprintf(why, sizeof why,
                    "number %d reads frames %d and %lld; the directory announces %llu frames", n,
                    n, static_cast<long long>(n) + 1, static_cast<unsigned long long>(frames));
    return imgcore::refuse(path, kSeq, why);
  }

  unsigned char rec[104];
  if (blockOffset > UINT64_MAX - 568 ||
      !readAt(f.get(), blockOffset + 268, rec, sizeof rec, fsize))
    return imgcore::refuse(path, kSeq, kBlockCut);
  if (bigEndian) CvAap(rec);
  Linear lin;
  lin.c = static_cast<float>(static_cast<int64_t>(le64(rec)));
  uint32_t bits = le32(rec + 8);
  std::memcpy(&lin.a, &bits, 4);
  bits = le32(rec + 28);
  std::memcpy(&lin.k, &bits, 4);
  lin.b = static_cast<int16_t>(le16(rec + 38));

  // Frame offsets: block + 568 + (n - 1) * stride and one stride further,
  // each checked for overflow before the file-size check.
  uint64_t offA, offB, skip;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n - 1), stride, &skip) ||
      __builtin_add_overflow(blockOffset + 568, skip, &offA) ||
      __builtin_add_overflow(offA, stride, &offB))
    return imgcore::refuse(path, kSeq, kEndsEarly);
  // Both frames whole: a cut second frame is no pair.
  const uint64_t frameBytes = 2ull * static_cast<uint64_t>(rows) * static_cast<uint64_t>(width);
  if (!rangeInFile(offA, frameBytes, fsize) || !rangeInFile(offB, frameBytes, fsize))
    return imgcore::refuse(path, kSeq, kEndsEarly);

  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[2 * width]);
  if (!buf) return -4;
  uint16_t **m = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 2 * rows, width));
  if (!m) return -4;
  if (!readFrame(f.get(), offA, fsize, bigEndian, rows, width, buf.get(), m, lin) ||
      !readFrame(f.get(), offB, fsize, bigEndian, rows, width, buf.get(), m + rows, lin)) {
    handmade_aligned_free(m);
    // The file was long enough when it was sized: it shrank since.
    return imgcore::refuse(path, kSeq, kEndsEarly);
  }
  *w = width;
  *h = 2 * rows;
  *out = m;
  return 0;
}
