// Camera sequence files composed byte by byte for the tests, in either byte
// order of the frame block, with the checksum computed over big-endian values
// (the reader sums the words as stored). Layout: foundation/ReadSeq.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace seqfile {

using Bytes = std::vector<unsigned char>;

inline void putBE(Bytes &b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}
inline void putLE(Bytes &b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint64_t getBE(const Bytes &b, size_t off) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[off + i];
  return v;
}
inline uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct SeqSpec {
  int width = 5, rows = 3, frames = 10;
  bool bigEndian = false;
  int32_t c = 0;
  float a = 2.f, k = 0.f;
  int16_t b = 0;
  uint64_t version = 100;
  int padBetweenFrames = 6;  // stride larger than a frame
  // Directory: kinds of the entries; every kind-1 entry past the first points
  // to a frame block beyond the end of the file.
  std::vector<uint16_t> kinds{0, 1, 0};
  // Raw pixel of frame f (from 1), row r, column col.
  uint16_t (*pixel)(int f, int r, int col) = [](int f, int r, int col) {
    return static_cast<uint16_t>(1000 * f + 10 * r + col);
  };
};

constexpr size_t kDirOffset = 128;

inline size_t blockOffset(const SeqSpec &s) { return kDirOffset + 64 * s.kinds.size() + 40; }

// XOR of the big-endian values of header bytes 0..87 and of every entry.
inline void reseal(Bytes &f) {
  const uint64_t entries = getBE(f, 40), dir = getBE(f, 32);
  uint64_t sum = 0;
  for (size_t i = 0; i < 88; i += 8) sum ^= getBE(f, i);
  // Only the entries that exist in the file; the offsets may be lies.
  const uint64_t room = dir <= f.size() ? (f.size() - dir) / 64 : 0;
  for (uint64_t e = 0; e < entries && e < room; ++e)
    for (size_t i = 0; i < 64; i += 8) sum ^= getBE(f, dir + 64 * e + i);
  putBE(f, 88, sum, 8);
}

inline Bytes buildSeq(const SeqSpec &s) {
  const size_t frameBytes = 2ull * s.width * s.rows;
  const size_t stride = frameBytes + s.padBetweenFrames;
  const size_t block = blockOffset(s);
  Bytes f(block + 568 + stride * (s.frames - 1) + frameBytes, 0xEE);
  std::memset(f.data(), 0x5A, 96);  // unused header words are summed too
  putBE(f, 24, s.version, 8);
  putBE(f, 32, kDirOffset, 8);
  putBE(f, 40, s.kinds.size(), 8);
  bool first = true;
  for (size_t e = 0; e < s.kinds.size(); ++e) {
    const size_t at = kDirOffset + 64 * e;
    for (int i = 0; i < 64; ++i) f[at + i] = static_cast<unsigned char>(e * 17 + i);
    putBE(f, at, s.kinds[e], 2);
    if (s.kinds[e] == 1) {
      putBE(f, at + 24, first ? block : (1ull << 40), 8);
      first = false;
    } else {
      putBE(f, at + 24, 0, 8);  // would be no frame block at all
    }
    putBE(f, at + 32, stride, 8);
    putBE(f, at + 48, s.frames, 8);
  }
  auto put16 = [&](size_t off, uint16_t v) {
    s.bigEndian ? putBE(f, off, v, 2) : putLE(f, off, v, 2);
  };
  auto put32 = [&](size_t off, uint32_t v) {
    s.bigEndian ? putBE(f, off, v, 4) : putLE(f, off, v, 4);
  };
  std::memset(&f[block], 0, 568);
  put16(block, 2);
  put16(block + 2, static_cast<uint16_t>(s.width));
  put16(block + 4, 0x7777);
  put16(block + 12, 0x3333);
  put16(block + 16, static_cast<uint16_t>(s.rows - 1));
  const size_t rec = block + 268;
  // c: a little-endian 8-byte integer, or a big-endian 4-byte one followed by
  // four zero bytes.
  if (s.bigEndian)
    putBE(f, rec, static_cast<uint32_t>(s.c), 4);
  else
    putLE(f, rec, static_cast<uint64_t>(static_cast<int64_t>(s.c)), 8);
  put32(rec + 8, floatBits(s.a));
  put32(rec + 28, floatBits(s.k));
  put16(rec + 38, static_cast<uint16_t>(s.b));
  for (int fr = 1; fr <= s.frames; ++fr)
    for (int r = 0; r < s.rows; ++r)
      for (int col = 0; col < s.width; ++col)
        put16(block + 568 + (fr - 1) * stride + 2 * (r * s.width + col), s.pixel(fr, r, col));
  reseal(f);
  return f;
}

}  // namespace seqfile
