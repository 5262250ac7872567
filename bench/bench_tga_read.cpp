// TGA files of 4096 x 4096 pixels of every kind our decoder reads, each
// read by our decoder (QVReadFreeImg) and by the image library
// (QVReadFreeImgLibrary, the path every TGA took before the decoder was
// ours), in the same run: the fastest of several reads of each, and whether
// the two gave the same pixels. Our decoder is held to be no slower than
// the library on any kind. The pictures hold runs of 1 to 7 equal pixels,
// so that run-length files have both kinds of packet; packets stop at the
// end of each row, which the library needs to read them right.
//   build/bench/bench_tga_read [size, default 4096] [reads, default 5]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/image_reads.h"
#include "support/test_files.h"

namespace {

using Bytes = std::string;

void put16(Bytes *b, unsigned v) {
  b->push_back(static_cast<char>(v));
  b->push_back(static_cast<char>(v >> 8));
}

Bytes header(int type, unsigned w, unsigned h, int depth, int mapBits, unsigned mapLength) {
  Bytes b;
  b.push_back(0);
  b.push_back(mapBits ? 1 : 0);
  b.push_back(static_cast<char>(type));
  put16(&b, 0);
  put16(&b, mapLength);
  b.push_back(static_cast<char>(mapBits));
  put16(&b, 0);
  put16(&b, 0);
  put16(&b, w);
  put16(&b, h);
  b.push_back(static_cast<char>(depth));
  b.push_back(static_cast<char>(0x20 | (depth == 32 ? 8 : 0)));
  return b;
}

struct Kind {
  const char *name;
  int type, depth, mapBits;
};

const Kind kKinds[] = {
    {"raw 8-bit grey", 3, 8, 0},
    {"raw 8-bit colour-mapped", 1, 8, 24},
    {"raw 15-bit", 2, 15, 0},
    {"raw 16-bit", 2, 16, 0},
    {"raw 24-bit", 2, 24, 0},
    {"raw 32-bit", 2, 32, 0},
    {"run-length 8-bit grey", 11, 8, 0},
    {"run-length 8-bit colour-mapped", 9, 8, 24},
    {"run-length 16-bit", 10, 16, 0},
    {"run-length 24-bit", 10, 24, 0},
};

// One pixel of `bytes` bytes from a seed.
Bytes pixelOf(uint32_t seed, unsigned bytes) {
  Bytes p;
  for (unsigned k = 0; k < bytes; ++k) p.push_back(static_cast<char>(seed >> (8 * (k % 4))));
  return p;
}

Bytes tgaFile(const Kind &k, unsigned n) {
  const unsigned bytes = (k.depth + 7) / 8;
  Bytes b = header(k.type, n, n, k.depth, k.mapBits, k.mapBits ? 256 : 0);
  for (unsigned i = 0; k.mapBits && i < 256 * 3; ++i) b.push_back(static_cast<char>(i * 37));
  uint32_t x = 2463534242u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const bool runLength = k.type >= 9;
  for (unsigned r = 0; r < n; ++r) {
    // The row as runs of equal pixels.
    std::vector<std::pair<Bytes, unsigned>> runs;
    for (unsigned c = 0; c < n;) {
      const unsigned len = std::min(n - c, 1 + next() % 7);
      runs.push_back({pixelOf(next(), bytes), len});
      c += len;
    }
    if (!runLength) {
      for (const auto &run : runs)
        for (unsigned i = 0; i < run.second; ++i) b += run.first;
      continue;
    }
    // Runs of 2 or more as run packets, single pixels gathered into raw
    // packets of up to 128.
    Bytes raw;
    unsigned rawCount = 0;
    auto flush = [&] {
      if (rawCount == 0) return;
      b.push_back(static_cast<char>(rawCount - 1));
      b += raw;
      raw.clear();
      rawCount = 0;
    };
    for (const auto &run : runs) {
      if (run.second == 1) {
        raw += run.first;
        if (++rawCount == 128) flush();
        continue;
      }
      flush();
      b.push_back(static_cast<char>(0x80 | (run.second - 1)));
      b += run.first;
    }
    flush();
  }
  return b;
}

struct Timed {
  double seconds = 1e30;
  int rc = 0;
  std::vector<unsigned char> px;
};

Timed readBest(ImageReader reader, const std::string &path, int reads) {
  Timed t;
  for (int i = 0; i < reads; ++i) {
    unsigned char **o8 = nullptr;
    uint16_t **o16 = nullptr;
    long w = 0, h = 0;
    const auto start = std::chrono::steady_clock::now();
    t.rc = reader(path.c_str(), &w, &h, &o8, &o16);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.seconds = std::min(t.seconds, s);
    if (i == 0 && t.rc == 1)
      for (long r = 0; r < h; ++r) t.px.insert(t.px.end(), o8[r], o8[r] + w);
    handmade_aligned_free(o8);
    handmade_aligned_free(o16);
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4096;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 5;
  TempDir dir("bench_tga");
  std::printf("%-32s %10s %10s %8s  %s\n", "TGA kind", "ours (s)", "library", "ratio",
              "pixels");
  int slower = 0;
  for (const Kind &k : kKinds) {
    const std::string path = dir.write("bench.tga", tgaFile(k, n));
    const Timed ours = readBest(QVReadFreeImg, path, reads);
    const Timed lib = readBest(QVReadFreeImgLibrary, path, reads);
    const char *same = ours.rc != 1 ? "ours refused"
                       : lib.rc != 1 ? "library refused"
                       : ours.px == lib.px ? "same" : "differ";
    std::printf("%-32s %10.4f %10.4f %8.2f  %s\n", k.name, ours.seconds, lib.seconds,
                ours.seconds / lib.seconds, same);
    slower += ours.seconds > lib.seconds;
  }
  std::printf("%d kind(s) read slower than through the library\n", slower);
  return 0;
}
