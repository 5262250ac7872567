// The image readers' fuzz inputs read again outside libFuzzer, each through
// the harness that fuzzes it (fuzz_image_library.cpp, fuzz_tiff.cpp, linked
// in here under other entry names), by a build without sanitizers: valgrind
// runs it over whole corpora (make valgrind-readers) and sees what the
// sanitizers do not, a branch on memory that nothing ever wrote, in our code
// or in the libraries the readers hand a file to.
//   replay_readers --image_library <file or folder>... [--tiff <file or folder>...]
// A folder stands for the files in it (not its subfolders), in name order.
// Prints how many files each harness read, and under valgrind each file after
// whose read it counted new errors (its report is in the log before that
// line; valgrind prints one report for errors it saw before, but counts them);
// exit status 0 when every path could be read and there was at least one
// file, 2 otherwise (valgrind's --error-exitcode judges the reports).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The error count of the memcheck tool; 0 outside valgrind or where its
// headers are not installed.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define REPLAY_ERRORS() static_cast<unsigned long>(VALGRIND_COUNT_ERRORS)
#else
#define REPLAY_ERRORS() 0ul
#endif

extern "C" int ReplayImageLibraryInit(int *argc, char ***argv);
extern "C" int ReplayImageLibraryOne(const uint8_t *data, size_t size);
extern "C" int ReplayTiffInit(int *argc, char ***argv);
extern "C" int ReplayTiffOne(const uint8_t *data, size_t size);

namespace {

struct Harness {
  const char *name;
  int (*one)(const uint8_t *, size_t);
  size_t files = 0;
};

bool readFile(const std::string &path, std::vector<uint8_t> *bytes) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The files a path stands for; false when it is neither a file nor a folder
// that can be listed.
bool filesOf(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return true;
  }
  DIR *d = opendir(path.c_str());
  if (!d) return false;
  std::vector<std::string> found;
  while (const dirent *e = readdir(d)) {
    const std::string p = path + "/" + e->d_name;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(p);
  }
  closedir(d);
  std::sort(found.begin(), found.end());
  files->insert(files->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Harness harnesses[] = {{"image_library", ReplayImageLibraryOne}, {"tiff", ReplayTiffOne}};
  ReplayImageLibraryInit(&argc, &argv);
  ReplayTiffInit(&argc, &argv);
  Harness *current = nullptr;
  bool ok = true;
  std::vector<uint8_t> bytes;
  size_t reported = 0;
  for (int i = 1; i < argc; ++i) {
    Harness *named = nullptr;
    for (Harness &h : harnesses)
      if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i] + 2, h.name) == 0) named = &h;
    if (named) {
      current = named;
      continue;
    }
    if (!current) {
      std::fprintf(stderr, "replay_readers: name a harness (--image_library, --tiff) before %s\n",
                   argv[i]);
      return 2;
    }
    std::vector<std::string> files;
    if (!filesOf(argv[i], &files)) {
      std::fprintf(stderr, "replay_readers: %s cannot be read\n", argv[i]);
      ok = false;
      continue;
    }
    for (const std::string &f : files) {
      if (!readFile(f, &bytes)) {
        std::fprintf(stderr, "replay_readers: %s cannot be read\n", f.c_str());
        ok = false;
        continue;
      }
      // libFuzzer hands an empty input as a valid pointer too.
      static const uint8_t kNone = 0;
      const unsigned long before = REPLAY_ERRORS();
      current->one(bytes.empty() ? &kNone : bytes.data(), bytes.size());
      ++current->files;
      if (const unsigned long errors = REPLAY_ERRORS() - before) {
        std::fprintf(stderr, "replay_readers: %s (%s): %lu errors\n", f.c_str(), current->name,
                     errors);
        ++reported;
      }
    }
  }
  size_t total = 0;
  for (const Harness &h : harnesses) {
    std::printf("%s: %zu files\n", h.name, h.files);
    total += h.files;
  }
  if (reported) std::printf("files with errors: %zu\n", reported);
  if (total == 0) std::fprintf(stderr, "replay_readers: no files read\n");
  return ok && total > 0 ? 0 : 2;
}
