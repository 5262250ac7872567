// The image readers' fuzz inputs read again outside libFuzzer, each through
// the harness that fuzzes it (fuzz_image_library.cpp, fuzz_tiff.cpp, linked
// in here under other entry names), by a build without sanitizers: valgrind
// runs it over whole corpora (make valgrind-readers) and sees what the
// sanitizers do not, a branch on memory that nothing ever wrote, in our code
// or in the libraries the readers hand a file to.
//   replay_readers [--write-mutants <folder>]
//                  --image_library [--mutants] <file or folder>...
//                  [--tiff [--mutants] <file or folder>...]
// A folder stands for the files in it (not its subfolders), in name order.
// After --mutants, up to the next harness option, each file is read and then
// its mutants (mutants.h), made in memory: a fixed set that no fuzz run's
// luck changes. With --write-mutants they are written to the folder as
// "<file name>~<mutation>" instead, and nothing is read: a mutant that a log
// names reads again alone from there.
// Prints how many files and mutants each harness read, and under valgrind
// each file or mutant ("<file>~<mutation>") after whose read it counted new
// errors (its report is in the log before that line; valgrind prints one
// report for errors it saw before, but counts them); a crash names the input
// it happened in. Exit status 0 when every path could be read and there was
// at least one file, 2 otherwise (valgrind's --error-exitcode judges the
// reports).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mutants.h"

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
  size_t mutants = 0;
};

// The input being read, for the crash handler: a fault that ends the
// process (a segmentation fault in the library, say) names it, since no
// line after the read will.
char crashNote[1024];
size_t crashNoteLength = 0;

void noteInput(const std::string &label, const char *harness) {
  crashNoteLength = static_cast<size_t>(
      std::snprintf(crashNote, sizeof crashNote, "replay_readers: %s (%s): crashed\n",
                    label.c_str(), harness));
  if (crashNoteLength >= sizeof crashNote) crashNoteLength = sizeof crashNote - 1;
}

// The actions the signals had before (the sanitizers' reports in a
// sanitized build, valgrind's or the default otherwise).
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction previous[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void onCrash(int sig, siginfo_t *info, void *) {
  if (write(STDERR_FILENO, crashNote, crashNoteLength) < 0) {
    // Nothing more can be said.
  }
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    if (kCrashSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
  // A fault comes again when the handler returns, to the previous action,
  // which then reports it where it happened; a signal sent (abort, kill) is
  // sent again.
  if (sig == SIGABRT || info->si_code <= 0) raise(sig);
}

void nameCrashes() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onCrash;
  sa.sa_flags = SA_SIGINFO;
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    sigaction(kCrashSignals[i], &sa, &previous[i]);
}

// Reads one input through the harness and says whether valgrind counted
// errors during the read.
bool readOne(Harness *h, const std::string &label, const std::vector<uint8_t> &bytes) {
  // libFuzzer hands an empty input as a valid pointer too.
  static const uint8_t kNone = 0;
  noteInput(label, h->name);
  const unsigned long before = REPLAY_ERRORS();
  h->one(bytes.empty() ? &kNone : bytes.data(), bytes.size());
  if (const unsigned long errors = REPLAY_ERRORS() - before) {
    std::fprintf(stderr, "replay_readers: %s (%s): %lu errors\n", label.c_str(), h->name, errors);
    return true;
  }
  return false;
}

std::string baseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
  nameCrashes();
  Harness *current = nullptr;
  bool withMutants = false;
  const char *writeTo = nullptr;
  bool ok = true;
  std::vector<uint8_t> bytes;
  size_t reported = 0, written = 0;
  for (int i = 1; i < argc; ++i) {
    Harness *named = nullptr;
    for (Harness &h : harnesses)
      if (std::strncmp(argv[i], "--", 2) == 0 && std::strcmp(argv[i] + 2, h.name) == 0) named = &h;
    if (named) {
      current = named;
      withMutants = false;
      continue;
    }
    if (std::strcmp(argv[i], "--write-mutants") == 0 && i + 1 < argc) {
      writeTo = argv[++i];
      continue;
    }
    if (!current) {
      std::fprintf(stderr, "replay_readers: name a harness (--image_library, --tiff) before %s\n",
                   argv[i]);
      return 2;
    }
    if (std::strcmp(argv[i], "--mutants") == 0) {
      withMutants = true;
      continue;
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
      if (writeTo) {
        if (!withMutants) continue;
        mutants::forEach(baseName(f), bytes, [&](const std::string &name, const mutants::Bytes &m) {
          const std::string out = std::string(writeTo) + "/" + baseName(f) + "~" + name;
          std::FILE *o = std::fopen(out.c_str(), "wb");
          const bool done = o && std::fwrite(m.data(), 1, m.size(), o) == m.size();
          if (!(o && std::fclose(o) == 0 && done)) {
            std::fprintf(stderr, "replay_readers: %s cannot be written\n", out.c_str());
            ok = false;
          }
          ++written;
        });
        continue;
      }
      reported += readOne(current, f, bytes);
      ++current->files;
      if (!withMutants) continue;
      mutants::forEach(baseName(f), bytes, [&](const std::string &name, const mutants::Bytes &m) {
        reported += readOne(current, f + "~" + name, m);
        ++current->mutants;
      });
    }
  }
  size_t total = 0;
  if (writeTo) {
    std::printf("mutants written: %zu\n", written);
    total = written;
  }
  for (const Harness &h : harnesses) {
    if (writeTo) break;
    if (h.mutants)
      std::printf("%s: %zu files, %zu mutants\n", h.name, h.files, h.mutants);
    else
      std::printf("%s: %zu files\n", h.name, h.files);
    total += h.files;
  }
  if (reported) std::printf("files with errors: %zu\n", reported);
  if (total == 0) std::fprintf(stderr, "replay_readers: no files read\n");
  return ok && total > 0 ? 0 : 2;
}
