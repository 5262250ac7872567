// The mutants replay_readers reads under valgrind (fuzz/mutants.h). A mutant
// that the decoder drops before its parser (a PNG chunk with a wrong
// checksum, a segment put where no reader looks) or that is not the mutation
// it names would make the check pass without reading what it claims; the
// image library and libtiff tell here what each mutant holds.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "mutants.h"
#include "support/test_files.h"

namespace {

mutants::Bytes Seed(const char *reader, const char *name) {
  const std::string s =
      ReadWholeFile(std::string(VELIX_TEST_DATA) + "/../../fuzz/corpus/" + reader + "/" + name);
  return mutants::Bytes(s.begin(), s.end());
}

std::map<std::string, mutants::Bytes> All(const std::string &name, const mutants::Bytes &seed) {
  std::map<std::string, mutants::Bytes> out;
  mutants::forEach(name, seed, [&](const std::string &n, const mutants::Bytes &m) {
    EXPECT_TRUE(out.emplace(n, m).second) << "two mutants named " << n;
  });
  return out;
}

FIBITMAP *Load(const mutants::Bytes &b, FREE_IMAGE_FORMAT fif) {
  FIMEMORY *mem = FreeImage_OpenMemory(const_cast<BYTE *>(b.data()), static_cast<DWORD>(b.size()));
  FIBITMAP *bm = FreeImage_LoadFromMemory(fif, mem, 0);
  FreeImage_CloseMemory(mem);
  return bm;
}

}  // namespace

// Cuts keep the "%ext:" line that names the extension and cut the file after
// it, at every length up to 256 and a few near the end; header fields hold
// the value their name gives at the offset it gives, in its byte order, and
// nothing else changes; no mutant is the seed.
TEST(Mutants, CutsAndHeaderFieldsAreWhatTheirNamesSay) {
  const mutants::Bytes seed = Seed("image_library", "grey-12x8-rle.tga");
  const mutants::Bytes named = Seed("image_library", "one-zero-byte-named-tga.tga");
  ASSERT_GT(seed.size(), 600u);
  const auto all = All("grey-12x8-rle.tga", seed);
  const size_t n = seed.size();
  for (size_t len : {size_t(0), size_t(1), size_t(17), size_t(256), n - 1, n / 2}) {
    const auto it = all.find("cut-" + std::to_string(len));
    ASSERT_NE(it, all.end()) << len;
    EXPECT_EQ(it->second, mutants::Bytes(seed.begin(), seed.begin() + static_cast<long>(len)));
  }
  EXPECT_EQ(all.count("cut-257"), 0u);
  const auto cutNamed = All("x.tga", named).at("cut-0");
  EXPECT_EQ(std::string(cutNamed.begin(), cutNamed.end()), "%ext:tga\n");

  struct Field {
    const char *name;
    size_t at;
    std::string bytes;
  };
  const Field fields[] = {{"u8@2=80", 2, "\x80"},
                          {"u16le@12=8000", 12, std::string("\0\x80", 2)},
                          {"u16be@13=7fff", 13, "\x7F\xFF"},
                          {"u32@60=ffffffff", 60, "\xFF\xFF\xFF\xFF"},
                          {"u32le@5=7fffffff", 5, "\xFF\xFF\xFF\x7F"}};
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    mutants::Bytes want = seed;
    std::copy(f.bytes.begin(), f.bytes.end(), want.begin() + static_cast<long>(f.at));
    ASSERT_EQ(all.count(f.name), 1u);
    EXPECT_EQ(all.at(f.name), want);
  }
  EXPECT_EQ(all.count("u8@64=00"), 0u) << "fields start in the first 64 bytes only";
  for (const auto &m : all) EXPECT_NE(m.second, seed) << m.first;
}

// The metadata mutants reach the parsers: the PNG text chunk carries a right
// checksum (the library keeps its text), the GIF and JPEG segments sit where
// the decoders read on (the pixels stay those of the seed), and the TGA
// extension area is the file's.
TEST(Mutants, MetadataSegmentsReachTheParsers) {
  const auto png = All("grey.png", Seed("image_library", "grey.png"));
  FIBITMAP *text = Load(png.at("png-text-valid"), FIF_PNG);
  ASSERT_NE(text, nullptr);
  FITAG *tag = nullptr;
  ASSERT_TRUE(FreeImage_GetMetadata(FIMD_COMMENTS, text, "Comment", &tag));
  EXPECT_STREQ(static_cast<const char *>(FreeImage_GetTagValue(tag)), "hello");
  FreeImage_Unload(text);
  for (const char *name : {"png-text-empty", "png-ztxt-bad-deflate", "png-itxt-empty",
                           "png-text-length-past-end"})
    EXPECT_EQ(png.count(name), 1u) << name;

  struct Same {
    const char *reader, *seed, *mutant;
    FREE_IMAGE_FORMAT fif;
  };
  const char *jpg = "grey-12x8-progressive.jpg";
  const Same same[] = {{"image_library", "grey-12x8.gif", "gif-comment-empty", FIF_GIF},
                       {"image_library", "grey-12x8.gif", "gif-graphic-control-empty", FIF_GIF},
                       {"image_library", jpg, "jpeg-comment-empty", FIF_JPEG},
                       {"image_library", jpg, "jpeg-app1-empty", FIF_JPEG}};
  for (const Same &s : same) {
    SCOPED_TRACE(std::string(s.seed) + "~" + s.mutant);
    const mutants::Bytes seed = Seed(s.reader, s.seed);
    FIBITMAP *a = Load(seed, s.fif), *b = Load(All(s.seed, seed).at(s.mutant), s.fif);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(FreeImage_GetWidth(a), FreeImage_GetWidth(b));
    ASSERT_EQ(FreeImage_GetHeight(a), FreeImage_GetHeight(b));
    for (unsigned y = 0; y < FreeImage_GetHeight(a); ++y)
      EXPECT_EQ(0, std::memcmp(FreeImage_GetScanLine(a, y), FreeImage_GetScanLine(b, y),
                               FreeImage_GetLine(a)));
    FreeImage_Unload(a);
    FreeImage_Unload(b);
  }

  // The footer names the extension area, which starts right after the seed;
  // the stamp announced is 200 x 200 with 2 bytes of it in the file.
  const mutants::Bytes tga = Seed("image_library", "grey-12x8-rle.tga");
  const mutants::Bytes m = All("grey-12x8-rle.tga", tga).at("tga-stamp-larger-than-the-rest");
  ASSERT_EQ(m.size(), tga.size() + 495 + 4 + 26);
  const size_t footer = m.size() - 26;
  EXPECT_EQ(std::string(m.begin() + static_cast<long>(footer) + 8, m.end()),
            std::string("TRUEVISION-XFILE.\0", 18));
  auto le32 = [&m](size_t at) {
    return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | uint32_t(m[at + 3]) << 24;
  };
  const uint32_t area = le32(footer);
  EXPECT_EQ(area, tga.size());
  EXPECT_EQ(m[area] | m[area + 1] << 8, 495);
  const uint32_t stamp = le32(area + 486);
  EXPECT_EQ(stamp, area + 495);
  EXPECT_EQ(m[stamp], 200);
  EXPECT_EQ(m[stamp + 1], 200);
}

// A TIFF's first directory is mutated entry by entry wherever it lies:
// libtiff reads the value the mutant's name gives in the entry it names.
TEST(Mutants, TiffDirectoryEntriesAreMutatedWhereTheyLie) {
  const mutants::Bytes seed = Seed("tiff", "grey8.tif");
  ASSERT_GT(seed.size(), 100u);
  const auto all = All("grey8.tif", seed);
  TempDir dir("mutants");
  ASSERT_TRUE(dir.ok());
  size_t seen = 0;
  for (const auto &m : all) {
    // ImageWidth, a SHORT or LONG value.
    const size_t tag = m.first.find("-tag256-value=");
    if (tag == std::string::npos) continue;
    ++seen;
    const uint32_t want = static_cast<uint32_t>(std::stoul(m.first.substr(tag + 14), nullptr, 16));
    const std::string path = dir.file("m.tif");
    ASSERT_TRUE(WriteWholeFile(path, std::string(m.second.begin(), m.second.end())));
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    uint32_t width = 0;
    if (want == 0) {
      // libtiff refuses a zero width, which is the point of it.
      if (t) {
        EXPECT_TRUE(!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || width == 0);
      }
    } else {
      ASSERT_NE(t, nullptr) << m.first;
      ASSERT_TRUE(TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width)) << m.first;
      EXPECT_EQ(width, want) << m.first;
    }
    if (t) TIFFClose(t);
  }
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(all.count("ifd-entries=ffff"), 1u);
}
