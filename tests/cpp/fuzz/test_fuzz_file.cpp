// The files, folders and input splitting the fuzz harnesses share
// (fuzz/fuzz_file.h). The harnesses are built only in the fuzzing build, so
// these helpers are checked here, in every test run: a harness that leaves
// its files in shared memory, or reads the wrong part of an input, would
// otherwise go unseen until a long fuzzing run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "fuzz_file.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

const uint8_t *Bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The folder the helpers use: $TMPDIR, else shared memory when it can be
// written (the scratch root's own test checks the choice).
std::string Cartella() { return ScratchRoot(true) + "/"; }

fs::path Qui() {
  std::error_code ec;
  return fs::current_path(ec);
}

// A white Group 4 fax page of w x h pixels: a few hundred bytes whatever
// its size.
bool ScriviFax(const std::string &path, uint32_t w, uint32_t h) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<unsigned char> riga((w + 7) / 8, 0);
  bool ok = true;
  for (uint32_t r = 0; r < h && ok; r++) ok = TIFFWriteScanline(t, riga.data(), r, 0) >= 0;
  TIFFClose(t);
  return ok;
}

// The reader's code for path (the image released).
int Leggi(const std::string &path) {
  unsigned char **m8 = nullptr;
  uint16_t **m16 = nullptr;
  long w = 0, h = 0;
  const int r = LeggiImg(path.c_str(), &m8, &m16, &w, &h);
  handmade_aligned_free(m8);
  handmade_aligned_free(m16);
  return r;
}

}  // namespace

// A file of this process under the reader's extension, holding exactly the
// last input written (a shorter input replaces a longer one whole, zero bytes
// included), gone when the object goes.
TEST(FuzzFile, HoldsTheLastInputAndIsRemovedWithTheObject) {
  std::string path;
  {
    FuzzFile f(".tif");
    path = f.path();
    EXPECT_EQ(path, Cartella() + "velix-fuzz-" + std::to_string(getpid()) + ".tif");
    const std::string lungo("II*\0 a longer input", 19), corto("MM\0*", 4);
    ASSERT_TRUE(f.write(Bytes(lungo), lungo.size()));
    EXPECT_EQ(ReadWholeFile(path), lungo);
    ASSERT_TRUE(f.write(Bytes(corto), corto.size()));
    EXPECT_EQ(ReadWholeFile(path), corto);
    ASSERT_TRUE(f.write(Bytes(corto), 0));
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(ReadWholeFile(path), "");
  }
  EXPECT_FALSE(FileExists(path)) << path;
}

// A folder of this process; clear() leaves it empty whatever the code under
// test left in it (files, nested folders, a link out of it, whose target
// stays), and the object's end removes it.
TEST(FuzzDir, ClearEmptiesItAndTheObjectRemovesIt) {
  TempDir fuori("fuzzfile");
  ASSERT_TRUE(fuori.ok());
  const std::string bersaglio = fuori.write("kept.txt", "outside the folder");
  std::string path;
  {
    FuzzDir d;
    path = d.path();
    EXPECT_EQ(path, Cartella() + "velix-fuzz-" + std::to_string(getpid()) + "-dir");
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_EQ(d.file("job.cfg"), path + "/job.cfg");
    for (int giro = 0; giro < 2; giro++) {
      SCOPED_TRACE(giro);
      ASSERT_TRUE(d.write("job.cfg", std::string("%SP00001\n\0x", 11)));
      EXPECT_EQ(ReadWholeFile(d.file("job.cfg")), std::string("%SP00001\n\0x", 11));
      // What a job might leave: logs, an output folder with results in a
      // folder of its own, a hidden file, a link to a file elsewhere.
      ASSERT_TRUE(WriteWholeFile(d.file("gen.log"), "log"));
      ASSERT_TRUE(fs::create_directories(d.file("out/deep/er")));
      ASSERT_TRUE(WriteWholeFile(d.file("out/deep/er/field.plt"), "field"));
      ASSERT_TRUE(WriteWholeFile(d.file("out/.hidden"), "h"));
      ASSERT_EQ(symlink(bersaglio.c_str(), d.file("link").c_str()), 0);
      d.clear();
      EXPECT_TRUE(fs::is_directory(path));
      EXPECT_TRUE(fs::is_empty(path));
      EXPECT_EQ(ReadWholeFile(bersaglio), "outside the folder");
    }
    // Left full: the object's end clears it first.
    ASSERT_TRUE(fs::create_directories(d.file("a/b")));
    ASSERT_TRUE(WriteWholeFile(d.file("a/b/c"), "c"));
  }
  EXPECT_FALSE(fs::exists(path)) << path;
}

// The harnesses' files and folders go under TMPDIR when it is set, else
// in shared memory when it can be written, else in /tmp.
TEST(FuzzFile, FilesAndFoldersGoUnderTmpdir) {
  TempDir t("fuzztmpdir");
  ASSERT_TRUE(t.ok());
  const char *old = std::getenv("TMPDIR");
  const std::string vecchio = old ? old : "";
  const std::string pid = std::to_string(getpid());
  for (bool posto : {true, false}) {
    if (posto)
      setenv("TMPDIR", t.path().c_str(), 1);
    else
      unsetenv("TMPDIR");
    const std::string dove =
        posto ? t.path() : access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    FuzzFile f(".b16");
    ASSERT_TRUE(f.write(Bytes("PCO-"), 4));
    EXPECT_EQ(std::string(f.path()), dove + "velix-fuzz-" + pid + ".b16");
    EXPECT_TRUE(FileExists(dove + "velix-fuzz-" + pid + ".b16"));
    FuzzDir d;
    EXPECT_EQ(d.path(), dove + "velix-fuzz-" + pid + "-dir");
    EXPECT_TRUE(fs::is_directory(dove + "velix-fuzz-" + pid + "-dir"));
  }
  if (old)
    setenv("TMPDIR", vecchio.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// One input, several files: parts end at each line "%--8<--" (the line end
// before it stays with the part), up to maxParts; the last part keeps the
// rest of the input whole, separators included.
struct CasoParti {
  const char *nome;
  std::string input;
  size_t maxParts;
  std::vector<std::string> parti;
};

void PrintTo(const CasoParti &c, std::ostream *os) { *os << c.nome; }

class FuzzParti : public ::testing::TestWithParam<CasoParti> {};

TEST_P(FuzzParti, SplitAtSeparatorLines) {
  const CasoParti &c = GetParam();
  EXPECT_EQ(FuzzParts(Bytes(c.input), c.input.size(), c.maxParts), c.parti);
}

const std::string kSep = "%--8<--\n";

INSTANTIATE_TEST_SUITE_P(
    Casi, FuzzParti,
    ::testing::Values(
        CasoParti{"none", "a\nb\n", 4, {"a\nb\n"}},
        CasoParti{"empty", "", 3, {""}},
        CasoParti{"two", "a\n" + kSep + "b", 4, {"a\n", "b"}},
        CasoParti{"four", "a\n" + kSep + "b\n" + kSep + "\n" + kSep + "d\n", 4,
                  {"a\n", "b\n", "\n", "d\n"}},
        // Past maxParts the separators belong to the last part.
        CasoParti{"over the limit", "a\n" + kSep + "b\n" + kSep + "c\n" + kSep + "d", 2,
                  {"a\n", "b\n" + kSep + "c\n" + kSep + "d"}},
        CasoParti{"one part allowed", "a\n" + kSep + "b", 1, {"a\n" + kSep + "b"}},
        // A separator is a whole line: not at the start of the input, not
        // without its line end, not inside a line.
        CasoParti{"at the start", kSep + "b", 4, {kSep + "b"}},
        CasoParti{"without its line end", "a\n%--8<--", 4, {"a\n%--8<--"}},
        CasoParti{"inside a line", "a %--8<--\nb", 4, {"a %--8<--\nb"}},
        CasoParti{"two in a row", "a\n" + kSep + kSep + "b", 4, {"a\n", kSep + "b"}},
        CasoParti{"zero bytes kept", std::string("\0a\n", 3) + kSep + std::string("b\0", 2), 4,
                  {std::string("\0a\n", 3), std::string("b\0", 2)}}),
    [](const auto &i) { return "case" + std::to_string(i.index); });

// A reader runs inside the folder and the caller's working folder comes back
// afterwards, also when that folder was renamed meanwhile.
TEST(InDir, RunsInTheFolderAndRestoresTheWorkingFolder) {
  TempDir tmp("fuzzfile");
  ASSERT_TRUE(tmp.ok());
  const fs::path prima = Qui();
  FuzzDir d;
  {
    const TestChdir via(tmp.path());
    ASSERT_TRUE(via.ok());
    ASSERT_TRUE(fs::create_directories(tmp.file("here")));
    ASSERT_EQ(chdir(tmp.file("here").c_str()), 0);
    {
      InDir in(d);
      EXPECT_TRUE(fs::equivalent(Qui(), d.path()));
      ASSERT_EQ(rename(tmp.file("here").c_str(), tmp.file("moved").c_str()), 0);
    }
    EXPECT_TRUE(fs::equivalent(Qui(), tmp.file("moved")));
    {
      InDir in(d);
      EXPECT_TRUE(fs::equivalent(Qui(), d.path()));
    }
    EXPECT_TRUE(fs::equivalent(Qui(), tmp.file("moved")));
  }
  EXPECT_EQ(Qui(), prima);
}

// The harnesses' pixel cap: a page of 2^22 pixels is read, one row more is
// refused as too large, and the readers' own cap comes back afterwards.
TEST(FuzzPixelCap, ImagesAboveTheCapAreRefused) {
  TempDir tmp("fuzzfile");
  ASSERT_TRUE(tmp.ok());
  const std::string al = tmp.file("at.tif"), oltre = tmp.file("over.tif");
  ASSERT_TRUE(ScriviFax(al, 16384, 256) && ScriviFax(oltre, 16384, 257));
  ASSERT_EQ(Leggi(oltre), 1);
  FuzzPixelCap();
  EXPECT_EQ(Leggi(al), 1);
  EXPECT_EQ(Leggi(oltre), -3);
  EXPECT_EQ(ImgMaxPixels_ForTest(0), kFuzzMaxPixels);
  EXPECT_EQ(Leggi(oltre), 1);
}
