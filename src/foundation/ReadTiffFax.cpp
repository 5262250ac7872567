// Our own decoder of the 1-D fax codings of TIFF (ReadTiffCore.h).
//
// libtiff 4.5.0 sizes its array of runs for a 1-D coded row (modified
// Huffman, Group 3 without 2-D rows) one run too short when the width is a
// multiple of 32: a row that changes colour at every pixel and starts
// black (a zero white run, then one run a pixel) fails as "Buffer overflow",
// though it is valid (a one-pixel checkerboard). A block that fails so is
// decoded here instead, by the codes of ITU-T T.4, strictly: every row must
// add up to its width.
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

// The codes of one colour by length and value: run + 1, or 0 for none.
class FaxTable {
 public:
  explicit FaxTable(const FaxCode *codes, size_t n) : runs_(size_t(2) << kFaxLongestCode, 0) {
    auto add = [this](const FaxCode &c) {
      const size_t len = std::strlen(c.bits);
      size_t v = 0;
      for (size_t k = 0; k < len; ++k) v = v * 2 + (c.bits[k] == '1');
      runs_[(size_t(1) << len) + v] = static_cast<uint16_t>(c.run + 1);
    };
    for (size_t k = 0; k < n; ++k) add(codes[k]);
    for (const FaxCode &c : kFaxExtended) add(c);
  }
  // The run of the code of len bits of value v; -1 for none.
  int run(unsigned len, size_t v) const { return runs_[(size_t(1) << len) + v] - 1; }

 private:
  std::vector<uint16_t> runs_;
};

// Bits of a block's data, first bit first in the file's fill order.
class FaxBits {
 public:
  FaxBits(const unsigned char *data, size_t bytes, bool lsbFirst)
      : d_(data), bits_(uint64_t(bytes) * 8), lsb_(lsbFirst) {}
  // The next bit; -1 past the end.
  int next() {
    if (pos_ >= bits_) return -1;
    const unsigned char byte = d_[pos_ / 8];
    const unsigned bit = static_cast<unsigned>(pos_ % 8);
    ++pos_;
    return (lsb_ ? byte >> bit : byte >> (7 - bit)) & 1;
  }
  // On to the next multiple of `bits` from the data's start.
  void align(uint64_t bits) { pos_ = (pos_ + bits - 1) / bits * bits; }

 private:
  const unsigned char *d_;
  uint64_t bits_;
  bool lsb_;
  uint64_t pos_ = 0;
};

// Sets the bits [from, to) of a packed row (a black run).
void setBits(unsigned char *row, uint64_t from, uint64_t to) {
  for (; from < to && from % 8; ++from)
    row[from / 8] = static_cast<unsigned char>(row[from / 8] | 0x80u >> (from % 8));
  const uint64_t whole = (to - std::min(from, to)) / 8;
  std::memset(row + from / 8, 0xFF, static_cast<size_t>(whole));
  for (from += 8 * whole; from < to; ++from)
    row[from / 8] = static_cast<unsigned char>(row[from / 8] | 0x80u >> (from % 8));
}

// One run of a colour: makeup codes, then a terminating one (< 64).
FaxEnd faxRun(FaxBits &bits, const FaxTable &table, uint64_t *run) {
  *run = 0;
  for (;;) {
    size_t v = 0;
    int r = -1;
    for (unsigned len = 1; len <= kFaxLongestCode && r < 0; ++len) {
      const int b = bits.next();
      if (b < 0) return FaxEnd::Early;
      v = v * 2 + static_cast<size_t>(b);
      r = table.run(len, v);
    }
    if (r < 0) return FaxEnd::Damaged;
    *run += static_cast<uint64_t>(r);
    if (r < 64) return FaxEnd::Done;
  }
}

}  // namespace

FaxEnd faxDecode1D(const unsigned char *data, size_t bytes, bool lsbFirst, unsigned align,
                   uint64_t width, uint64_t rows, unsigned char *out) {
  static const FaxTable white(kFaxWhite, sizeof kFaxWhite / sizeof *kFaxWhite);
  static const FaxTable black(kFaxBlack, sizeof kFaxBlack / sizeof *kFaxBlack);
  FaxBits bits(data, bytes, lsbFirst);
  const uint64_t rowBytes = (width + 7) / 8;
  std::memset(out, 0, static_cast<size_t>(rows * rowBytes));
  for (uint64_t r = 0; r < rows; ++r) {
    if (align == 0) {  // an end-of-line code: 11 zeros or more, then a one
      for (unsigned zeros = 0;;) {
        const int b = bits.next();
        if (b < 0) return FaxEnd::Early;
        if (b == 1 && zeros >= 11) break;
        zeros = b == 0 ? zeros + 1 : 0;
      }
    }
    unsigned char *row = out + r * rowBytes;
    uint64_t x = 0;
    for (bool isWhite = true; x < width; isWhite = !isWhite) {
      uint64_t run = 0;
      const FaxEnd e = faxRun(bits, isWhite ? white : black, &run);
      if (e != FaxEnd::Done) return e;
      if (run > width - x) return FaxEnd::Damaged;
      if (!isWhite) setBits(row, x, x + run);
      x += run;
    }
    if (align) bits.align(align);
  }
  return FaxEnd::Done;
}

}  // namespace tiff
}  // namespace imgcore
