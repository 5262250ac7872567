// What reading a large valid TIFF costs in memory and time: the largest
// strips (one strip of 2^28 floats, the densest LZW strip of doubles) and
// narrow, tall images in ordinary tiles. Each file is written here (by
// libtiff), then read three times by this program started afresh, whose
// peak resident memory (the system's count, which includes the pages of
// the file read through its mapping) is compared with what a read may hold:
// its output matrix, one tile's decoded rows where it is tiled, and 256 MB.
// The figures of earlier builds stand beside each row.
//   build/bench/bench_tiff_memory
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/tiff_fixtures.h"

namespace {

using namespace tifftest;

constexpr uint64_t kMiB = uint64_t(1) << 20;

struct Row {
  const char *name;
  const char *before;  // the earlier builds' figures
  std::function<bool(const std::string &)> write;
  uint64_t matrixBytes, tileBytes;
};

// A grey image of W x H samples of bps bits (reals when real), written by
// libtiff a row or a tile at a time: sample(i, j, to) gives each.
bool WriteImage(const std::string &path, uint32_t W, uint32_t H, uint16_t bps, bool real,
                uint16_t compression, uint32_t tile, uint32_t rps,
                const std::function<void(uint32_t, uint32_t, unsigned char *)> &sample) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, real ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  const size_t bytes = bps / 8;
  bool ok = true;
  if (tile) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<unsigned char> buf(size_t(tile) * tile * bytes);
    for (uint32_t y = 0; ok && y < H; y += tile)
      for (uint32_t x = 0; ok && x < W; x += tile) {
        std::fill(buf.begin(), buf.end(), 0);
        for (uint32_t i = 0; i < tile && y + i < H; ++i)
          for (uint32_t j = 0; j < tile && x + j < W; ++j)
            sample(y + i, x + j, &buf[(size_t(i) * tile + j) * bytes]);
        ok = TIFFWriteTile(t, buf.data(), x, y, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
    std::vector<unsigned char> row(size_t(W) * bytes);
    for (uint32_t i = 0; ok && i < H; ++i) {
      for (uint32_t j = 0; j < W; ++j) sample(i, j, &row[size_t(j) * bytes]);
      ok = TIFFWriteScanline(t, row.data(), i, 0) >= 0;
    }
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

void Zero(uint32_t, uint32_t, unsigned char *) {}

// Seeded reals spread over 0 to 1000 (or 16-bit counts), by position.
template <typename T>
void Noise(uint32_t i, uint32_t j, unsigned char *to) {
  uint64_t x = (uint64_t(i) << 20 ^ j) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  const T v = sizeof(T) == 2 ? static_cast<T>(x & 0xFFFF) : static_cast<T>((x % 1000000) / 1000.0);
  std::memcpy(to, &v, sizeof(T));
}

std::vector<Row> Rows() {
  return {
      {"float 16384 x 16384 zeros, one LZW strip",
       "two builds ago 520 MB; last build 1544 MB",
       [](const std::string &p) {
         return WriteImage(p, 16384, 16384, 32, true, COMPRESSION_LZW, 0, 16384, Zero);
       },
       uint64_t(16384) * 16384 * 2, 0},
      {"double 16384 x 12909, the densest LZW strip of 1 MB",
       "two builds ago 412 MB; last build 2026 MB",
       [](const std::string &p) {
         uint64_t decoded = 0;
         const Bytes s = LzwDensest(kMiB - 8192, true, &decoded);
         Handmade m = Grey(16384, static_cast<uint32_t>(decoded / 8 / 16384), COMPRESSION_LZW, {s});
         m.bps = 64;
         m.extra.push_back(Shorts(TIFFTAG_SAMPLEFORMAT, {SAMPLEFORMAT_IEEEFP}));
         return WriteBytes(p, Build(m));
       },
       uint64_t(16384) * 12909 * 2, 0},
      {"double 1 x 3,000,000 in Deflate tiles of 16",
       "last build refused; two builds ago read (0.6-5.3 s, 105-482 MB for these three)",
       [](const std::string &p) {
         return WriteImage(p, 1, 3000000, 64, true, COMPRESSION_ADOBE_DEFLATE, 16, 0,
                           Noise<double>);
       },
       uint64_t(3000000) * 2, 16 * 16 * 8},
      {"float 100 x 400,000 in Deflate tiles of 512", "last build refused",
       [](const std::string &p) {
         return WriteImage(p, 100, 400000, 32, true, COMPRESSION_ADOBE_DEFLATE, 512, 0,
                           Noise<float>);
       },
       uint64_t(400000) * 100 * 2, 512 * 512 * 4},
      {"uint16 100 x 1,200,000 in Deflate tiles of 512", "last build refused",
       [](const std::string &p) {
         return WriteImage(p, 100, 1200000, 16, false, COMPRESSION_ADOBE_DEFLATE, 512, 0,
                           Noise<uint16_t>);
       },
       uint64_t(1200000) * 100 * 2, 512 * 512 * 2},
  };
}

// The child: reads the file three times, prints the answer and the best
// time.
int ReadThrice(const char *path) {
  std::string answer;
  const double best = FastestReadAnswer(path, 3, &answer);
  std::printf("%.3f %s\n", best, answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return ReadThrice(argv[2]);
  const std::string path = TempPath("bench_memory.tif");
  std::printf("%-52s %9s %8s %9s %9s  %-16s %s\n", "file", "MB", "seconds", "peak MB",
              "bound MB", "answer", "earlier builds");
  bool ok = true;
  for (const Row &r : Rows()) {
    if (!r.write(path)) {
      std::printf("%-52s  (cannot be written)\n", r.name);
      ok = false;
      continue;
    }
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const double fileMB = static_cast<double>(std::ftell(f)) / kMiB;
    std::fclose(f);
    // A fresh process, so that its peak is the read's alone.
    int fds[2];
    if (pipe(fds) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      execl("/proc/self/exe", argv[0], "--read", path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char out[512] = {0};
    const ssize_t n = read(fds[0], out, sizeof out - 1);
    close(fds[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    double seconds = 0;
    char answer[400] = {0};
    if (n <= 0 || std::sscanf(out, "%lf %399[^\n]", &seconds, answer) != 2) {
      std::printf("%-52s  (the read failed)\n", r.name);
      ok = false;
      continue;
    }
    const double peak = static_cast<double>(ru.ru_maxrss) / 1024;
    const double bound = static_cast<double>(r.matrixBytes + r.tileBytes + 256 * kMiB) / kMiB;
    std::printf("%-52s %9.1f %8.3f %9.0f %9.0f  %-16s %s%s\n", r.name, fileMB, seconds, peak,
                bound, answer, r.before, peak > bound ? "  OVER" : "");
    std::fflush(stdout);
    ok = ok && peak <= bound && answer[0] != '-';
  }
  std::remove(path.c_str());
  return ok ? 0 : 1;
}
