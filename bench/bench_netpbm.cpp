// Speed and memory of the netpbm and PFM decoders (src/foundation/ReadPnm.cpp)
// through QVReadFreeImg: raw, packed and plain rasters of each kind, a PFM,
// and one row of 2^24 colour pixels. Each file is read `repeats` times in a
// child process of its own; the best time is printed, and the child's peak
// resident memory beyond what it held when the reads began (the output
// matrix included: an 8-bit image of W x H pixels takes W x H bytes and its
// row table 8 bytes a row), beside the figures of the build before the
// decoders wrote samples straight into the output rows. That build held
// every row as 4 bytes a sample beside its raw bytes: the row of 2^24 RGB
// pixels took 257 MB beyond the process (263 MB in all) for a 16 MB image,
// where the image library's own loader, two builds before, took 71 MB.
//   build/bench/bench_netpbm [repeats, default 3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/scratch_dir.h"

namespace {

using Bytes = std::string;

// Bytes of a xorshift generator: pixels that no branch can predict.
Bytes Noise(size_t n, uint64_t seed) {
  Bytes b(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<char>(x >> 24);
  }
  return b;
}

Bytes Raw(int kind, long w, long h, unsigned maxval) {
  const size_t samples = static_cast<size_t>(w) * h * (kind == 6 ? 3 : 1);
  Bytes head = "P" + std::to_string(kind) + "\n" + std::to_string(w) + " " + std::to_string(h) +
               "\n";
  if (kind == 4) return head + Noise(static_cast<size_t>((w + 7) / 8) * h, 7);
  head += std::to_string(maxval) + "\n";
  Bytes px = Noise(samples * (maxval > 255 ? 2 : 1), 11);
  // Samples of maxval 1023: the high byte at most 3.
  if (maxval > 255 && maxval < 65535)
    for (size_t i = 0; i < px.size(); i += 2) px[i] = static_cast<char>(px[i] & 3);
  return head + px;
}

Bytes PlainGrey(long w, long h) {
  const Bytes px = Noise(static_cast<size_t>(w) * h, 13);
  Bytes b = "P2\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  b.reserve(b.size() + 4 * px.size());
  for (size_t i = 0; i < px.size(); ++i)
    b += std::to_string(static_cast<unsigned char>(px[i])) + ((i + 1) % 16 ? " " : "\n");
  return b;
}

Bytes Pfm(long w, long h) {
  Bytes b = "Pf\n" + std::to_string(w) + " " + std::to_string(h) + "\n-1.0\n";
  const Bytes noise = Noise(static_cast<size_t>(w) * h, 17);
  for (char c : noise) {
    const float v = static_cast<float>(static_cast<unsigned char>(c)) * 3.5f - 100.0f;
    b.append(reinterpret_cast<const char *>(&v), 4);
  }
  return b;
}

struct Row {
  const char *name;
  std::function<Bytes()> make;
  // The build before, on the machine the benchmarks were first run on
  // (shared with other builds: times vary by some 20 %): the best of three
  // runs of 3 reads (s), and the peak memory (MB).
  double prevSeconds, prevMB;
};

// The child's resident memory, in kB, from /proc/self/status (field
// "VmRSS:" or "VmHWM:"); -1 when it cannot be read.
long StatusKB(const char *field) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Reads path `repeats` times in a child: its best time (s) and its peak
// memory beyond its size at the start (MB); rc the reader's last result.
bool Measure(const std::string &path, int repeats, double *seconds, double *mb, int *rc) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    // The peak starts again from the memory the child holds now.
    if (FILE *c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);
      std::fclose(c);
    }
    const long start = StatusKB("VmRSS:");
    double best = 1e30;
    int last = 0;
    for (int k = 0; k < repeats; ++k) {
      unsigned char **o8 = nullptr;
      uint16_t **o16 = nullptr;
      long w = 0, h = 0;
      const auto t0 = std::chrono::steady_clock::now();
      last = QVReadFreeImg(path.c_str(), &w, &h, &o8, &o16);
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      handmade_aligned_free(o8);
      handmade_aligned_free(o16);
      if (s < best) best = s;
    }
    const double out[3] = {best, (StatusKB("VmHWM:") - start) / 1024.0, double(last)};
    if (write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  double in[3];
  const bool got = read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *seconds = in[0];
  *mb = in[1];
  *rc = static_cast<int>(in[2]);
  return true;
}

// Makes a file in a child of its own: the memory its bytes took is never
// the parent's, so no child that reads the file finds it already resident.
bool WriteInChild(const std::string &path, const std::function<Bytes()> &make) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const Bytes b = make();
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f && std::fclose(f) != 0) _exit(1);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Row rows[] = {
      {"P6 16777216 x 1 (one row, 48 MB)", [] { return Raw(6, 1 << 24, 1, 255); }, 0.314, 257.3},
      {"P6 4096 x 4096, maxval 255", [] { return Raw(6, 4096, 4096, 255); }, 0.118, 17.5},
      {"P6 2048 x 2048, maxval 65535", [] { return Raw(6, 2048, 2048, 65535); }, 0.030, 9.4},
      {"P5 4096 x 4096, maxval 255", [] { return Raw(5, 4096, 4096, 255); }, 0.039, 17.4},
      {"P5 4096 x 4096, maxval 1023", [] { return Raw(5, 4096, 4096, 1023); }, 0.044, 33.3},
      {"P4 16384 x 16384", [] { return Raw(4, 16384, 16384, 1); }, 0.420, 257.5},
      {"P2 2048 x 2048 (plain), maxval 255", [] { return PlainGrey(2048, 2048); }, 0.051, 5.4},
      {"PFM 4096 x 4096 grey", [] { return Pfm(4096, 4096); }, 0.177, 97.4},
  };
  const std::string dir = MakeScratchDir("bench_netpbm_");
  if (dir.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  std::printf("%-38s %10s %10s %10s %10s\n", "file", "s", "before", "MB", "before");
  int failed = 0;
  for (const Row &r : rows) {
    const std::string path = dir + "/bench" + (r.name[0] == 'P' && r.name[1] == 'F' ? ".pfm"
                                                                                 : ".pnm");
    if (!WriteInChild(path, r.make)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    double s = 0, mb = 0;
    int rc = 0;
    if (!Measure(path, repeats, &s, &mb, &rc) || rc <= 0) {
      std::printf("%-38s failed (%d)\n", r.name, rc);
      ++failed;
    } else {
      std::printf("%-38s %10.3f %10.3f %10.1f %10.1f\n", r.name, s, r.prevSeconds, mb, r.prevMB);
    }
    std::remove(path.c_str());
  }
  rmdir(dir.c_str());
  return failed ? 1 : 0;
}
