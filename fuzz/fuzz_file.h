// Shared part of the reader harnesses: the readers take file names, so each
// input is written to a file of this process under the extension the reader
// dispatches on, in $TMPDIR when it is set, else in /dev/shm (memory, no
// disk wear) when it can be written, else in /tmp
// (tests/cpp/support/scratch_dir.h).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ReadImg.h"
#include "support/scratch_dir.h"

// The pixel cap of the image readers in every harness that can reach one
// (ImgMaxPixels_ForTest): 2^22 pixels instead of 2^28. A valid file of a few
// hundred bytes may code a page near 2^28 pixels (a white Group 4 fax page
// of 589924 x 258 is 170 bytes); the release build reads it in 0.3 s, the
// instrumented one in over 20 s, beyond the run's 10 s per input, and a
// timeout ends that target's run. Two reads of an accepted image of 2^22
// pixels (the TIFF harness reads each input twice) stay within a few
// seconds when every target runs at once (fuzz/README.md). Images above the
// cap are refused as those above 2^28 are, before any pixel buffer is made,
// so the checks that size an image are fuzzed all the same.
constexpr uint64_t kFuzzMaxPixels = uint64_t(1) << 22;
inline void FuzzPixelCap() { ImgMaxPixels_ForTest(kFuzzMaxPixels); }

class FuzzFile {
 public:
  explicit FuzzFile(const char *ext) {
    path_ = ScratchRoot(true) + "/velix-fuzz-" + std::to_string(getpid()) + ext;
  }
  ~FuzzFile() { std::remove(path_.c_str()); }
  // The input as the whole file; false when it cannot be written.
  bool write(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path_.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Readers that take a job file and the other files it names (constants,
// plane, process parameters) get one input holding all of them, separated by
// lines "%--8<--"; the harness writes each part under the name a job expects
// into a folder of its own and reads from inside that folder (the seeds name
// their files relative to it).
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

inline std::vector<std::string> FuzzParts(const uint8_t *data, size_t size, size_t maxParts) {
  static const std::string kSep = "\n%--8<--\n";
  const std::string all(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> parts;
  size_t from = 0;
  while (parts.size() + 1 < maxParts) {
    const size_t at = all.find(kSep, from);
    if (at == std::string::npos) break;
    parts.push_back(all.substr(from, at - from + 1));  // the part keeps its last line end
    from = at + kSep.size();
  }
  parts.push_back(all.substr(from));
  return parts;
}

class FuzzDir {
 public:
  FuzzDir() {
    path_ = ScratchRoot(true) + "/velix-fuzz-" + std::to_string(getpid()) + "-dir";
    mkdir(path_.c_str(), 0700);
  }
  ~FuzzDir() {
    clear();
    rmdir(path_.c_str());
  }
  // Writes name (no folder part) with text; false on failure.
  bool write(const char *name, const std::string &text) {
    FILE *f = std::fopen(file(name).c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
  }
  // Empties the folder: the files written and whatever the code under test
  // left there (the dispatcher's logs, say), which would otherwise outlive
  // the run in shared memory.
  void clear() {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const auto &e : entries) std::filesystem::remove_all(e, ec);
  }
  std::string file(const char *name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Working directory changed for one reader call and restored after it. The
// fuzzer's own paths (corpus, artifacts) must then be absolute, as the run
// script gives them.
class InDir {
 public:
  explicit InDir(const FuzzDir &d) : back_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (back_ < 0 || chdir(d.path().c_str()) != 0) std::abort();
  }
  ~InDir() {
    if (fchdir(back_) != 0) std::abort();
    close(back_);
  }
  InDir(const InDir &) = delete;
  InDir &operator=(const InDir &) = delete;

 private:
  int back_;
};

// The readers and jobs print progress and warnings on standard output; at
// thousands of inputs a second that would only fill the run's log (libFuzzer
// reports on standard error).
inline void FuzzQuiet() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// With VELIX_FUZZ_TRACE set, the harnesses print the result of each step on
// standard error: a quick look at how deep the seeds reach.
inline int FuzzTrace(const char *step, int r) {
  static const bool on = std::getenv("VELIX_FUZZ_TRACE") != nullptr;
  if (on) std::fprintf(stderr, "%s: %d\n", step, r);
  return r;
}
