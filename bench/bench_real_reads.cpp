// Speed of reading real-valued (float and double) images through
// QVReadFreeImg: TIFF strips and PFM of 8-bit camera counts saved as reals
// (whole values of a span below 256, where a search for a fraction must not
// cost a pass of its own), a mean background (counts with fractions over a
// span below 256), a 0..1 fractional image and a wide span of fractions. Each file is read `repeats` times in a child process of its
// own (so that no read finds another's memory warm); the best time is
// printed with a hash of the image read, so that two builds' reads of the
// same file can be compared for speed and for sameness.
//
//   bench_real_reads [repeats]            make the files in a scratch folder,
//                                         time them, remove them
//   bench_real_reads make DIR             make the files in DIR
//   bench_real_reads time DIR [repeats]   time the files in DIR
//
// make and time let two builds read the very same files in turn, the one
// after the other and again (bench/compare_real_reads.sh does that).
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/scratch_dir.h"

namespace {

enum class Kind { Float, Double, Pfm };

struct File {
  const char *name;  // also the file's name in the folder
  Kind kind;
  long w, h;
  double lo, hi;  // values spread over lo..hi
  bool whole;     // whole values (camera counts), else fractions
};

const File kFiles[] = {
    {"f32_4096_0-255.tif", Kind::Float, 4096, 4096, 0, 255, true},
    {"f32_8192_0-255.tif", Kind::Float, 8192, 8192, 0, 255, true},
    {"f64_4096_0-255.tif", Kind::Double, 4096, 4096, 0, 255, true},
    {"pfm_8192_0-200.pfm", Kind::Pfm, 8192, 8192, 0, 200, true},
    {"f32_4096_20-100.tif", Kind::Float, 4096, 4096, 20.37, 100.37, false},
    {"f32_4096_0-1.tif", Kind::Float, 4096, 4096, 0, 1, false},
    {"f32_4096_wide.tif", Kind::Float, 4096, 4096, -1000, 250000, false},
};

// Pixel k of a file: a xorshift sequence spread over lo..hi (rounded for
// whole values), so that no branch on a value can be predicted.
struct Values {
  uint64_t x = 88172645463325252ull;
  double next(const File &f) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double u = static_cast<double>(x >> 11) / 9007199254740992.0;
    const double v = f.lo + u * (f.hi - f.lo + (f.whole ? 1 : 0));
    return f.whole ? std::min(f.hi, std::floor(v)) : v;
  }
};

bool WriteTiff(const std::string &path, const File &f) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  const int bytes = f.kind == Kind::Double ? 8 : 4;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(f.w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(f.h));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8 * bytes);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<unsigned char> row(static_cast<size_t>(f.w) * bytes);
  Values v;
  bool ok = true;
  for (long i = 0; ok && i < f.h; ++i) {
    for (long j = 0; j < f.w; ++j) {
      const double d = v.next(f);
      if (bytes == 8) {
        std::memcpy(&row[size_t(j) * 8], &d, 8);
      } else {
        const float s = static_cast<float>(d);
        std::memcpy(&row[size_t(j) * 4], &s, 4);
      }
    }
    ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(i), 0) >= 0;
  }
  ok = ok && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

bool WritePfm(const std::string &path, const File &f) {
  FILE *out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "Pf\n%ld %ld\n-1.0\n", f.w, f.h);
  std::vector<float> row(static_cast<size_t>(f.w));
  Values v;
  bool ok = true;
  for (long i = 0; ok && i < f.h; ++i) {
    for (float &s : row) s = static_cast<float>(v.next(f));
    ok = std::fwrite(row.data(), 4, row.size(), out) == row.size();
  }
  return std::fclose(out) == 0 && ok;
}

// FNV-1a of the pixels of a 16-bit image.
uint64_t Hash(uint16_t **m, long w, long h) {
  uint64_t x = 1469598103934665603ull;
  for (long i = 0; i < h; ++i)
    for (long j = 0; j < w; ++j) {
      x = (x ^ (m[i][j] & 0xFF)) * 1099511628211ull;
      x = (x ^ (m[i][j] >> 8)) * 1099511628211ull;
    }
  return x;
}

struct Timing {
  double seconds = 0;
  int rc = 0;
  uint64_t hash = 0;
};

// Reads path `repeats` times in a child: the best time, the last result
// and the hash of its image.
bool Measure(const std::string &path, int repeats, Timing *t) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    Timing r;
    r.seconds = 1e30;
    for (int k = 0; k < repeats; ++k) {
      unsigned char **o8 = nullptr;
      uint16_t **o16 = nullptr;
      long w = 0, h = 0;
      const auto t0 = std::chrono::steady_clock::now();
      r.rc = QVReadFreeImg(path.c_str(), &w, &h, &o8, &o16);
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      r.seconds = std::min(r.seconds, s);
      if (o16) r.hash = Hash(o16, w, h);
      handmade_aligned_free(o8);
      handmade_aligned_free(o16);
    }
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  const bool got = read(fds[0], t, sizeof *t) == static_cast<ssize_t>(sizeof *t);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each file made in a child of its own: the memory its values took is never
// the reading process's.
bool Make(const std::string &dir) {
  for (const File &f : kFiles) {
    const std::string path = dir + "/" + f.name;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit((f.kind == Kind::Pfm ? WritePfm(path, f) : WriteTiff(path, f)) ? 0 : 1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

// One line a file: name, best seconds, result, hash of the image.
int Time(const std::string &dir, int repeats) {
  int failed = 0;
  for (const File &f : kFiles) {
    Timing t;
    const std::string path = dir + "/" + f.name;
    if (!Measure(path, repeats, &t) || t.rc != 2) {
      std::printf("%-22s failed (%d)\n", f.name, t.rc);
      ++failed;
      continue;
    }
    std::printf("%-22s %8.4f %2d %016llx\n", f.name, t.seconds, t.rc,
                static_cast<unsigned long long>(t.hash));
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]) ? 0 : 1;
  if (argc >= 3 && std::strcmp(argv[1], "time") == 0)
    return Time(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = MakeScratchDir("bench_real_reads_");
  if (dir.empty()) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  int rc = Make(dir) ? Time(dir, repeats) : 1;
  for (const File &f : kFiles) std::remove((dir + "/" + f.name).c_str());
  rmdir(dir.c_str());
  return rc;
}
