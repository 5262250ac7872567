// Our own decoder of the 1-D fax codings of TIFF (ReadTiffCore.h), by the
// codes of ITU-T T.4, strictly: every row must add up to its width.
//
// libtiff 4.5.0 fails these codings in two ways. It misreads modified
// Huffman on 16-bit words (compression 32771): after each row it drops the
// bits it holds modulo 16, a byte it had already loaded among them, so
// every later row starts 8 bits late; it says so at most as a warning
// about a row's length, and some pages it misreads without a word. And it
// sizes its array of runs for a 1-D coded row (modified Huffman, Group 3
// without 2-D rows) one run too short when the width is a multiple of 32:
// a row that changes colour at every pixel and starts black (a zero white
// run, then one run a pixel) fails as "Buffer overflow", though it is
// valid (a one-pixel checkerboard). So word-aligned data is decoded here
// only, and a block of the other two that libtiff reports any warning or
// error for is decoded here again (ReadTiffDecode.cpp).
//
// Speed: each code is one look-up of the next 13 bits (the longest code)
// in a table of its colour, from a 64-bit buffer of the data's bits; the
// end-of-line codes of Group 3 are found by counting zeros a word at a
// time, and runs of zero bytes (fill) are skipped 32 bytes at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/ReadTiffCore.h"

namespace imgcore {
namespace tiff {
namespace {

// The run-length codes of one colour: code bits (as '0'/'1' text) and run.
struct FaxCode {
  const char *bits;
  uint16_t run;
};

const FaxCode kFaxWhite[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},
    {"1011", 4},         {"1100", 5},         {"1110", 6},         {"1111", 7},
    {"10011", 8},        {"10100", 9},        {"00111", 10},       {"01000", 11},
    {"001000", 12},      {"000011", 13},      {"110100", 14},      {"110101", 15},
    {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},
    {"0101000", 24},     {"0101011", 25},     {"0010011", 26},     {"0100100", 27},
    {"0011000", 28},     {"00000010", 29},    {"00000011", 30},    {"00011010", 31},
    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},    {"00010100", 35},
    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},
    {"00101101", 44},    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},
    {"00001011", 48},    {"01010010", 49},    {"01010011", 50},    {"01010100", 51},
    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},    {"01011000", 55},
    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

const FaxCode kFaxBlack[] = {
    {"0000110111", 0},     {"010", 1},            {"11", 2},             {"10", 3},
    {"011", 4},            {"0011", 5},           {"0010", 6},           {"00011", 7},
    {"000101", 8},         {"000100", 9},         {"0000100", 10},       {"0000101", 11},
    {"0000111", 12},       {"00000100", 13},      {"00000111", 14},      {"000011000", 15},
    {"0000010111", 16},    {"0000011000", 17},    {"0000001000", 18},    {"00001100111", 19},
    {"00001101000", 20},   {"00001101100", 21},   {"00000110111", 22},   {"00000101000", 23},
    {"00000010111", 24},   {"00000011000", 25},   {"000011001010", 26},  {"000011001011", 27},
    {"000011001100", 28},  {"000011001101", 29},  {"000001101000", 30},  {"000001101001", 31},
    {"000001101010", 32},  {"000001101011", 33},  {"000011010010", 34},  {"000011010011", 35},
    {"000011010100", 36},  {"000011010101", 37},  {"000011010110", 38},  {"000011010111", 39},
    {"000001101100", 40},  {"000001101101", 41},  {"000011011010", 42},  {"000011011011", 43},
    {"000001010100", 44},  {"000001010101", 45},  {"000001010110", 46},  {"000001010111", 47},
    {"000001100100", 48},  {"000001100101", 49},  {"000001010010", 50},  {"000001010011", 51},
    {"000000100100", 52},  {"000000110111", 53},  {"000000111000", 54},  {"000000100111", 55},
    {"000000101000", 56},  {"000001011000", 57},  {"000001011001", 58},  {"000000101011", 59},
    {"000000101100", 60},  {"000001011010", 61},  {"000001100110", 62},  {"000001100111", 63},
    {"0000001111", 64},    {"000011001000", 128}, {"000011001001", 192}, {"000001011011", 256},
    {"000000110011", 320}, {"000000110100", 384}, {"000000110101", 448}, {"0000001101100", 512},
    {"0000001101101", 576},  {"0000001001010", 640},  {"0000001001011", 704},
    {"0000001001100", 768},  {"0000001001101", 832},  {"0000001110010", 896},
    {"0000001110011", 960},  {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472},
    {"0000001011010", 1536}, {"0000001011011", 1600}, {"0000001100100", 1664},
    {"0000001100101", 1728},
};

// Makeup codes of both colours.
const FaxCode kFaxExtended[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},
    {"000000010010", 1984}, {"000000010011", 2048}, {"000000010100", 2112},
    {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304},
    {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

constexpr unsigned kFaxLongestCode = 13;

// The codes of one colour by their first 13 bits: an entry is the run << 4
// | the code's length, 0 where no code starts with those bits (the codes of
// a colour are a prefix code: at most one starts any 13 bits).
class FaxTable {
 public:
  FaxTable(const FaxCode *codes, size_t n) : entries_(size_t(1) << kFaxLongestCode, 0) {
    auto add = [this](const FaxCode &c) {
      const unsigned len = static_cast<unsigned>(std::strlen(c.bits));
      size_t v = 0;
      for (unsigned k = 0; k < len; ++k) v = v * 2 + (c.bits[k] == '1');
      const unsigned spare = kFaxLongestCode - len;
      const uint16_t e = static_cast<uint16_t>(c.run << 4 | len);
      std::fill(entries_.begin() + static_cast<ptrdiff_t>(v << spare),
                entries_.begin() + static_cast<ptrdiff_t>((v + 1) << spare), e);
    };
    for (size_t k = 0; k < n; ++k) add(codes[k]);
    for (const FaxCode &c : kFaxExtended) add(c);
  }
  const uint16_t *entries() const { return entries_.data(); }

 private:
  std::vector<uint16_t> entries_;
};

const uint16_t *whiteCodes() {
  static const FaxTable t(kFaxWhite, sizeof kFaxWhite / sizeof *kFaxWhite);
  return t.entries();
}
const uint16_t *blackCodes() {
  static const FaxTable t(kFaxBlack, sizeof kFaxBlack / sizeof *kFaxBlack);
  return t.entries();
}

// The bits of each byte in the other order (fill order 2).
struct Reversed {
  unsigned char of[256];
};
constexpr Reversed reversedBytes() {
  Reversed r{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    for (unsigned k = 0; k < 8; ++k) v |= ((b >> k) & 1u) << (7 - k);
    r.of[b] = static_cast<unsigned char>(v);
  }
  return r;
}
constexpr Reversed kReversed = reversedBytes();

// Sets the bits [from, to) of a packed row (a black run), from < to.
inline void setBits(unsigned char *row, uint64_t from, uint64_t to) {
  const uint64_t a = from / 8, b = (to - 1) / 8;
  const unsigned head = 0xFFu >> (from % 8), tail = (0xFF00u >> ((to - 1) % 8 + 1)) & 0xFFu;
  if (a == b) {
    row[a] = static_cast<unsigned char>(row[a] | (head & tail));
    return;
  }
  row[a] = static_cast<unsigned char>(row[a] | head);
  if (b > a + 1) std::memset(row + a + 1, 0xFF, static_cast<size_t>(b - a - 1));
  row[b] = static_cast<unsigned char>(row[b] | tail);
}

// The next 8 bytes of data as one number, the first bit highest (the bits
// of each byte reversed first for fill order 2).
inline uint64_t eightBytes(const unsigned char *p, bool lsbFirst) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if (lsbFirst) {
    v = (v >> 1 & 0x5555555555555555ull) | (v & 0x5555555555555555ull) << 1;
    v = (v >> 2 & 0x3333333333333333ull) | (v & 0x3333333333333333ull) << 2;
    v = (v >> 4 & 0x0F0F0F0F0F0F0F0Full) | (v & 0x0F0F0F0F0F0F0F0Full) << 4;
  }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

FaxRows::FaxRows(const unsigned char *data, size_t bytes, bool lsbFirst, unsigned align,
                 uint64_t width)
    : data_(data),
      p_(data),
      end_(data + bytes),
      lsb_(lsbFirst),
      align_(align),
      width_(width),
      white_(whiteCodes()),
      black_(blackCodes()) {}

// Tops the buffer up to at least 49 bits while the data lasts, whole
// bytes, 8 at a time but near the end. The bits past the ones held are
// zeros.
void FaxRows::fill() {
  if (n_ > 48) return;
  if (end_ - p_ >= 8) {
    const unsigned take = (56 - n_) / 8;
    acc_ |= (eightBytes(p_, lsb_) & ~uint64_t(0) << (64 - 8 * take)) >> n_;
    n_ += 8 * take;
    p_ += take;
    return;
  }
  for (; n_ <= 48 && p_ < end_; ++p_, n_ += 8)
    acc_ |= uint64_t(lsb_ ? kReversed.of[*p_] : *p_) << (56 - n_);
}

FaxEnd FaxRows::findEol() {
  for (unsigned zeros = 0;;) {
    fill();
    if (n_ == 0) return FaxEnd::Early;
    if (acc_ == 0) {
      // Fill: zero bytes, whatever the fill order, skipped 32 at a time.
      const unsigned char *from = p_;
      for (uint64_t w[4]; end_ - p_ >= 32; p_ += 32) {
        std::memcpy(w, p_, 32);
        if (w[0] | w[1] | w[2] | w[3]) break;
      }
      while (p_ < end_ && *p_ == 0) ++p_;
      zeros = static_cast<unsigned>(std::min<uint64_t>(zeros + n_ + 8 * uint64_t(p_ - from), 64));
      n_ = 0;
      continue;
    }
    const unsigned z = static_cast<unsigned>(__builtin_clzll(acc_));  // < n_
    zeros += z;
    skip(z + 1);
    // Only fill (zeros) may come before an end-of-line code.
    return zeros >= 11 ? FaxEnd::Done : FaxEnd::Damaged;
  }
}

void FaxRows::alignTo(unsigned bits) {
  const uint64_t at = uint64_t(p_ - data_) * 8 - n_;
  unsigned drop = static_cast<unsigned>(-at & (bits - 1));
  if (drop <= n_) {
    skip(drop);
    return;
  }
  do {  // past the bits held: only near the data's end
    drop -= n_;
    n_ = 0;
    acc_ = 0;
    fill();
  } while (n_ > 0 && drop > n_);
  if (n_ > 0) skip(drop);
}

FaxEnd FaxRows::next(unsigned char *row) {
  if (align_ == 0) {  // an end-of-line code first
    const FaxEnd e = findEol();
    if (e != FaxEnd::Done) return e;
  }
  uint64_t x = 0;
  for (bool isWhite = true; x < width_; isWhite = !isWhite) {
    const uint16_t *codes = isWhite ? white_ : black_;
    // Makeup codes (runs of 64 or more), then a terminating one.
    uint64_t run = 0;
    for (;;) {
      if (n_ < kFaxLongestCode) fill();
      const unsigned e = codes[static_cast<unsigned>(acc_ >> (64 - kFaxLongestCode))];
      const unsigned len = e & 15;
      // Fewer than 13 bits left: the zeros past them may not complete a code.
      if (len == 0 || len > n_) return n_ < kFaxLongestCode ? FaxEnd::Early : FaxEnd::Damaged;
      skip(len);
      run += e >> 4;
      if ((e >> 4) < 64) break;
    }
    if (run > width_ - x) return FaxEnd::Damaged;
    if (!isWhite && run) setBits(row, x, x + run);
    x += run;
  }
  if (align_) alignTo(align_);
  return FaxEnd::Done;
}

}  // namespace tiff
}  // namespace imgcore
