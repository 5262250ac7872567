// Image readers: fim and b16 fixtures are written byte by byte here, library
// fixtures through FreeImage directly, all in a temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/OutFunImg.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/common_text.h"
#include "support/test_files.h"

namespace {

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

void put32(std::vector<unsigned char> &b, size_t off, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(u >> (8 * i));
}

uint16_t b16Pixel(int r, int c) { return static_cast<uint16_t>(r * 1009 + c * 7 + 40000); }

// A b16 file: "PCO-", file size, header length, width, height, 0, then the
// pixels little-endian from headerLen. pixelBytes < 0 writes all of them.
std::vector<unsigned char> b16Bytes(int32_t w, int32_t h, int32_t headerLen = 24,
                                    long pixelBytes = -1) {
  const long all = 2L * w * h;
  const long n = pixelBytes < 0 ? all : pixelBytes;
  std::vector<unsigned char> b(std::max<long>(headerLen, 24) + n, 0);
  std::memcpy(b.data(), "PCO-", 4);
  put32(b, 4, static_cast<int32_t>(24 + all));
  put32(b, 8, headerLen);
  put32(b, 12, w);
  put32(b, 16, h);
  for (long i = 0; i < n / 2; ++i) {
    const uint16_t v = b16Pixel(static_cast<int>(i / w), static_cast<int>(i % w));
    b[headerLen + 2 * i] = static_cast<unsigned char>(v & 0xff);
    b[headerLen + 2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return b;
}

unsigned char fimPixel(long r, long c) { return static_cast<unsigned char>((r * 31 + c * 3) & 0xff); }

// A fim file with the given 20 header characters; cols bytes a row, rows rows.
std::vector<unsigned char> fimBytes(const char *header20, long cols, long rows,
                                    long dropBytes = 0) {
  std::vector<unsigned char> b(128 + cols * rows, ' ');
  std::memcpy(b.data(), header20, 20);
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c) b[128 + r * cols + c] = fimPixel(r, c);
  b.resize(b.size() - dropBytes);
  return b;
}

template <typename T>
struct Owned {
  T **m = nullptr;
  ~Owned() { handmade_aligned_free(m); }
};

// Writes a library image of type t with pixel(r, c) at matrix row r (row 0 the
// top of the picture, i.e. the last scan line).
template <typename T, typename F>
void writeTyped(const std::string &path, FREE_IMAGE_TYPE t, int bpp, int w, int h, F pixel,
                FREE_IMAGE_FORMAT fif = FIF_TIFF) {
  FIBITMAP *b = FreeImage_AllocateT(t, w, h, bpp);
  ASSERT_NE(b, nullptr);
  for (int r = 0; r < h; ++r) {
    BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
    for (int c = 0; c < w; ++c) {
      const T v = static_cast<T>(pixel(r, c));
      std::memcpy(line + c * sizeof(T), &v, sizeof(T));
    }
  }
  ASSERT_TRUE(FreeImage_Save(fif, b, path.c_str(), 0));
  FreeImage_Unload(b);
}

// --------------------------------------------------------------------- fim

TEST(ReadImgFim, HeaderFieldsGiveRowsAndWidthPlusOneColumns) {
  TempDir d;
  const std::string p = d.file("a.fim");
  writeBytes(p, fimBytes("xyzC0001000202000100", 513, 256));
  Owned<unsigned char> o;
  long w = 0, h = 0;
  ASSERT_EQ(ReadFIM(p.c_str(), &w, &h, &o.m), 0);
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 256);
  // The matrix has 513 columns: the last one is pixel 512 of each row.
  for (long r : {0L, 100L, 255L})
    for (long c : {0L, 511L, 512L}) EXPECT_EQ(o.m[r][c], fimPixel(r, c)) << r << "," << c;
  EXPECT_EQ(o.m[1] - o.m[0], 513);
}

TEST(ReadImgFim, BlanksBeforeNumbersAreSkipped) {
  TempDir d;
  const std::string p = d.file("b.fim");
  writeBytes(p, fimBytes("abcC   1   2   3   2", 4, 2));
  Owned<unsigned char> o;
  long w = 0, h = 0;
  ASSERT_EQ(ReadFIM(p.c_str(), &w, &h, &o.m), 0);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(o.m[1][3], fimPixel(1, 3));
}

// A file each reader refuses (-3), and the reason it leaves for
// ImgRefusalDetail.
struct BadFile {
  const char *what;
  std::vector<unsigned char> bytes;
  const char *reason;
};

const char *const kEndsEarly = "the file ends before its last pixel";

TEST(ReadImgFim, UntrustedHeadersAndShortFilesAreRefusedWithTheirReason) {
  const std::vector<BadFile> cases = {
      {"no C at byte 3", fimBytes("xyzD0001000200030002", 4, 2), "fim: the fourth byte is not 'C'"},
      {"missing number", fimBytes("xyzC000100020003    ", 4, 2),
       "fim: the header does not hold four hexadecimal numbers"},
      {"letter that is no hex digit", fimBytes("xyzC0001000200G30002", 4, 2),
       "fim: the header does not hold four hexadecimal numbers"},
      {"65535 x 65535 promised by a tiny file", fimBytes("xyzC00010002FFFFFFFF", 4, 2),
       "fim: the file ends before its last pixel"},
      {"one pixel byte missing", fimBytes("xyzC0001000200030002", 4, 2, 1),
       "fim: the file ends before its last pixel"},
      {"pixels missing, header whole", fimBytes("xyzC0001000200030002", 0, 0),
       "fim: the file ends before its last pixel"},
      {"zero width", fimBytes("xyzC0001000200000002", 1, 2), "fim: the width or the height is 0"},
      {"zero height", fimBytes("xyzC0001000200030000", 4, 0), "fim: the width or the height is 0"},
      {"shorter than the header", std::vector<unsigned char>{'x', 'y', 'z', 'C', '0'},
       "fim: the header cannot be read"},
      {"one byte", std::vector<unsigned char>{'x'}, "fim: the header cannot be read"},
      // Short of its fourth byte too: not told by what memory held there.
      {"one zero byte", std::vector<unsigned char>{0}, "fim: the header cannot be read"},
      {"empty file", {}, "fim: the file is empty"},
  };
  TempDir d;
  const std::string p = d.file("bad.fim");
  for (const auto &c : cases) {
    writeBytes(p, c.bytes);
    unsigned char **out = reinterpret_cast<unsigned char **>(0x10);
    long w = -7, h = -7;
    EXPECT_EQ(ReadFIM(p.c_str(), &w, &h, &out), -3) << c.what;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << c.what;
    EXPECT_EQ(out, reinterpret_cast<unsigned char **>(0x10)) << c.what;
    EXPECT_EQ(w, -7) << c.what;
    // Through the dispatcher too, reason and all.
    EXPECT_EQ(LeggiImg(p.c_str(), &out, nullptr, &w, &h), -3) << c.what;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << c.what;
  }
  // A folder opens but holds no header: it is refused as a folder.
  const std::string folder = d.file("folder.fim");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  unsigned char **out = nullptr;
  long w, h;
  EXPECT_EQ(ReadFIM(folder.c_str(), &w, &h, &out), -3);
  EXPECT_STREQ(ImgRefusalDetail(folder.c_str()), "is a folder, not a file");
  // A file that cannot be opened keeps its own code (its reason: below).
  EXPECT_EQ(ReadFIM(d.file("missing.fim").c_str(), &w, &h, &out), -16);
  EXPECT_EQ(out, nullptr);
}

// --------------------------------------------------------------------- b16

TEST(ReadImgB16, ReadsPixelsFromTheHeaderLengthOffset) {
  TempDir d;
  for (int32_t headerLen : {24, 1000}) {
    const std::string p = d.file("x.b16");
    writeBytes(p, b16Bytes(13, 5, headerLen));
    Owned<uint16_t> o;
    long w = 0, h = 0;
    ASSERT_EQ(leggiallb16(p.c_str(), &w, &h, &o.m), 0) << headerLen;
    EXPECT_EQ(w, 13);
    EXPECT_EQ(h, 5);
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 13; ++c) ASSERT_EQ(o.m[r][c], b16Pixel(r, c)) << r << "," << c;
  }
}

TEST(ReadImgB16, WidthLimitIs6000) {
  TempDir d;
  const std::string p = d.file("wide.b16");
  writeBytes(p, b16Bytes(6000, 2));
  Owned<uint16_t> o;
  long w = 0, h = 0;
  ASSERT_EQ(leggiallb16(p.c_str(), &w, &h, &o.m), 0);
  EXPECT_EQ(w, 6000);
  EXPECT_EQ(o.m[1][5999], b16Pixel(1, 5999));

  writeBytes(p, b16Bytes(6001, 2));
  uint16_t **none = nullptr;
  EXPECT_EQ(leggiallb16(p.c_str(), &w, &h, &none), -3);
  EXPECT_EQ(none, nullptr);
}

TEST(ReadImgB16, UntrustedHeadersAndShortFilesAreRefusedWithTheirReason) {
  const char *const sizes = "b16: the width or the height is outside 1 to 6000";
  const char *const inHeader = "b16: the header length puts the first pixel inside the header";
  const char *const cut = "b16: the file ends before its last pixel";
  std::vector<BadFile> cases = {
      {"height 0", b16Bytes(4, 0), sizes},
      {"negative width", b16Bytes(4, 2), sizes},
      {"height 6001", b16Bytes(4, 2), sizes},
      {"header length inside the header", b16Bytes(4, 2, 24), inHeader},
      {"header length 23", b16Bytes(4, 2, 24), inHeader},
      {"header length past the end", b16Bytes(4, 2, 24), cut},
      {"negative header length", b16Bytes(4, 2, 24), inHeader},
      {"last pixel byte missing", b16Bytes(4, 2, 24, 15), cut},
      {"no pixels at all", b16Bytes(4, 2, 24, 0), cut},
      {"pixels beyond a long header cut", b16Bytes(4, 2, 100, 15), cut},
      {"wrong signature", b16Bytes(4, 2), "b16: the file does not start with \"PCO-\""},
      {"three bytes", std::vector<unsigned char>{'P', 'C', 'O'},
       "b16: the file does not start with \"PCO-\""},
      {"empty file", {}, "b16: the file is empty"},
      {"shorter than the header", std::vector<unsigned char>{'P', 'C', 'O', '-', 1, 2},
       "b16: the header cannot be read"},
  };
  put32(cases[1].bytes, 12, -4);
  put32(cases[2].bytes, 16, 6001);
  put32(cases[3].bytes, 8, 10);
  put32(cases[4].bytes, 8, 23);
  put32(cases[5].bytes, 8, 1 << 30);
  put32(cases[6].bytes, 8, -100);
  cases[10].bytes[3] = '_';
  TempDir d;
  const std::string p = d.file("bad.b16");
  for (const auto &c : cases) {
    writeBytes(p, c.bytes);
    uint16_t **out = reinterpret_cast<uint16_t **>(0x10);
    long w = -7, h = -7;
    EXPECT_EQ(leggiallb16(p.c_str(), &w, &h, &out), -3) << c.what;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << c.what;
    EXPECT_EQ(out, reinterpret_cast<uint16_t **>(0x10)) << c.what;
    EXPECT_EQ(w, -7) << c.what;
    EXPECT_EQ(LeggiImg(p.c_str(), nullptr, &out, &w, &h), -3) << c.what;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << c.what;
    // The preallocated reader, with a matrix of 4 x 2 or none.
    for (bool given : {true, false}) {
      Owned<uint16_t> m;
      if (given) m.m = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 2, 4));
      uint16_t **before = m.m;
      w = 4;
      h = 2;
      EXPECT_EQ(leggiallb16Preallocated(p.c_str(), &w, &h, &m.m), -3) << c.what;
      EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << c.what;
      EXPECT_EQ(m.m, before);
    }
  }
  uint16_t **out = nullptr;
  long w, h;
  EXPECT_EQ(leggiallb16(d.file("missing.b16").c_str(), &w, &h, &out), -16);
  EXPECT_EQ(out, nullptr);
  // A folder named x.b16, by each b16 entry point: refused as a folder.
  const std::string folder = d.file("x.b16");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(leggiallb16(folder.c_str(), &w, &h, &out), -3);
  EXPECT_STREQ(ImgRefusalDetail(folder.c_str()), "is a folder, not a file");
  w = 4;
  h = 2;
  EXPECT_EQ(leggiallb16Preallocated(folder.c_str(), &w, &h, &out), -3);
  EXPECT_STREQ(ImgRefusalDetail(folder.c_str()), "is a folder, not a file");
  EXPECT_EQ(LeggiImg(folder.c_str(), nullptr, &out, &w, &h), -3);
  EXPECT_STREQ(ImgRefusalDetail(folder.c_str()), "is a folder, not a file");
  EXPECT_EQ(out, nullptr);
}

// The readers' entry points, each given only a path (a 2 x 4 matrix for the
// preallocated reader), as the refusal tests below call them.
struct EntryPoint {
  const char *name;
  int (*read)(const char *path);
};
const EntryPoint kEntryPoints[] = {
    {"LeggiImg",
     [](const char *p) {
       unsigned char **o8 = nullptr;
       uint16_t **o16 = nullptr;
       long w, h;
       return LeggiImg(p, &o8, &o16, &w, &h);
     }},
    {"LeggiImguShort",
     [](const char *p) {
       uint16_t **o16 = nullptr;
       long w, h;
       return LeggiImguShort(p, &o16, &w, &h);
     }},
    {"LeggiImguShortPreallocated into a matrix",
     [](const char *p) {
       Owned<uint16_t> m;
       m.m = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 2, 4));
       long w = 4, h = 2;
       return LeggiImguShortPreallocated(p, &m.m, &w, &h);
     }},
    {"QVReadFreeImg",
     [](const char *p) {
       unsigned char **o8 = nullptr;
       uint16_t **o16 = nullptr;
       long w, h;
       return QVReadFreeImg(p, &w, &h, &o8, &o16);
     }},
};

// A file that cannot be opened, by every entry point and whatever format its
// name gives: the code it always had (-16 for the module's own formats, -3
// for the others) and the system's reason, for the jobs to name.
TEST(ReadImgRefusal, FileThatCannotBeOpenedLeavesTheSystemsReason) {
  TempDir d;
  const std::string plain = d.write("plain", "a file, not a folder");
  // The code for a file of the module's own formats and for the others.
  const int kOwn = -16, kLibrary = -3;
  struct Where {
    const char *what;
    std::string path;
    int err;
  };
  const Where kWhere[] = {
      {"missing", d.file("missing"), ENOENT},
      {"under a file", plain + "/x", ENOTDIR},
      {"name too long", d.file(std::string(300, 'n')), ENAMETOOLONG},
  };
  for (const EntryPoint &r : kEntryPoints)
    for (const Where &w : kWhere)
      for (const char *ext : {".fim", ".b16", ".tif", ".png", ".xyz"}) {
        if (std::strcmp(r.name, "QVReadFreeImg") == 0) continue;  // reads no own format
        const bool own = std::strcmp(ext, ".b16") == 0 ||
                         (std::strcmp(ext, ".fim") == 0 && std::strcmp(r.name, "LeggiImg") == 0);
        if (std::strcmp(ext, ".fim") == 0 && !own) continue;  // no 16-bit fim reader
        const std::string p = w.path + ext;
        SCOPED_TRACE(std::string(r.name) + ", " + w.what + ", " + ext);
        EXPECT_EQ(r.read(p.c_str()), own ? kOwn : kLibrary);
        const std::string why = std::string("cannot be opened: ") + std::strerror(w.err);
        EXPECT_STREQ(ImgRefusalDetail(p.c_str()), why.c_str());
        // The jobs' -8 text carries it under either code.
        EXPECT_EQ(CommonText(-8, own ? -16 : -3, p.c_str()),
                  p + " - File not found or reading error (" + why + ")");
      }
}

// A folder opens for reading on this system and fails its first read: every
// reader, whatever format the folder's name gives, refuses it as a folder
// (not as a damaged header or a missing signature), and the jobs' -8 text
// says so.
TEST(ReadImgRefusal, FolderIsRefusedAsAFolderByEveryReader) {
  TempDir d;
  const char *const kFolder = "is a folder, not a file";
  for (const char *name : {"x.fim", "x.b16", "x.tif", "x.tiff", "x.png", "x.tga", "x.pcx",
                           "x.jpg", "x.xyz"}) {
    const std::string p = d.file(name);
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << name;
    for (const EntryPoint &r : kEntryPoints) {
      if (std::strcmp(name, "x.fim") == 0 && std::strncmp(r.name, "LeggiImguShort", 14) == 0)
        continue;  // no 16-bit fim reader
      SCOPED_TRACE(std::string(r.name) + ", " + name);
      EXPECT_EQ(r.read(p.c_str()), -3);
      EXPECT_STREQ(ImgRefusalDetail(p.c_str()), kFolder);
      EXPECT_EQ(CommonText(-8, -3, p.c_str()),
                p + " - File not found or reading error (" + kFolder + ")");
    }
  }
}

// A name without an extension (-22) chooses no reader: nothing is opened,
// and the reason says why, also for a file that exists.
TEST(ReadImgRefusal, NameWithoutExtensionLeavesItsReason) {
  TempDir d;
  const std::string plain = d.write("img0001a", "whatever the bytes");
  const std::string dotted = d.file("dir.v2");
  ASSERT_EQ(mkdir(dotted.c_str(), 0700), 0);
  const std::string under = dotted + "/noext";
  for (const std::string &p : {plain, under, d.file("missing")}) {
    SCOPED_TRACE(p);
    unsigned char **o8 = nullptr;
    uint16_t **o16 = nullptr;
    long w = 4, h = 2;
    EXPECT_EQ(LeggiImg(p.c_str(), &o8, &o16, &w, &h), -22);
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "the file name has no extension");
    EXPECT_EQ(LeggiImguShort(p.c_str(), &o16, &w, &h), -22);
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "the file name has no extension");
    EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &o16, &w, &h), -22);
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "the file name has no extension");
    EXPECT_EQ(CommonText(-8, -22, p.c_str()),
              p + " - File not found or reading error (the file name has no extension)");
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(o16, nullptr);
  }
  // The next read of a name with an extension forgets it.
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  EXPECT_EQ(LeggiImg(plain.c_str(), &o8, &o16, &w, &h), -22);
  const std::string tif = plain + ".tif";
  EXPECT_EQ(LeggiImg(tif.c_str(), &o8, &o16, &w, &h), -3);
  EXPECT_EQ(ImgRefusalDetail(plain.c_str()), nullptr);
}

// A reason belongs to the read that left it: the next read of the same path
// starts without it, whatever it returns.
TEST(ReadImgRefusal, NextReadOfTheSamePathForgetsTheReason) {
  TempDir d;
  const std::string fim = d.file("a.fim"), b16 = d.file("a.b16");
  long w = 4, h = 2;
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  auto refusedNow = [&](const std::string &p) { return ImgRefusalDetail(p.c_str()) != nullptr; };

  writeBytes(fim, fimBytes("xyzD0001000200030002", 4, 2));
  ASSERT_EQ(ReadFIM(fim.c_str(), &w, &h, &o8), -3);
  ASSERT_TRUE(refusedNow(fim));
  writeBytes(fim, fimBytes("xyzC0001000200030002", 4, 2));
  ASSERT_EQ(ReadFIM(fim.c_str(), &w, &h, &o8), 0);
  EXPECT_FALSE(refusedNow(fim));
  handmade_aligned_free(o8);
  o8 = nullptr;
  writeBytes(fim, fimBytes("xyzD0001000200030002", 4, 2));
  ASSERT_EQ(ReadFIM(fim.c_str(), &w, &h, &o8), -3);
  ASSERT_EQ(unlink(fim.c_str()), 0);
  EXPECT_EQ(ReadFIM(fim.c_str(), &w, &h, &o8), -16);
  const std::string gone = std::string("cannot be opened: ") + std::strerror(ENOENT);
  EXPECT_STREQ(ImgRefusalDetail(fim.c_str()), gone.c_str());

  // Each of the b16 readers: after a success, a -20 and a -16.
  writeBytes(b16, b16Bytes(4, 0));
  ASSERT_EQ(leggiallb16(b16.c_str(), &w, &h, &o16), -3);
  writeBytes(b16, b16Bytes(4, 2));
  ASSERT_EQ(leggiallb16(b16.c_str(), &w, &h, &o16), 0);
  EXPECT_FALSE(refusedNow(b16));
  writeBytes(b16, b16Bytes(4, 0));
  ASSERT_EQ(leggiallb16(b16.c_str(), &w, &h, &o16), -3);
  writeBytes(b16, b16Bytes(4, 2));
  w = 5;
  h = 2;
  EXPECT_EQ(leggiallb16Preallocated(b16.c_str(), &w, &h, &o16), -20);
  EXPECT_FALSE(refusedNow(b16));
  writeBytes(b16, b16Bytes(4, 0));
  ASSERT_EQ(leggiallb16(b16.c_str(), &w, &h, &o16), -3);
  EXPECT_EQ(leggiallb16Preallocated(b16.c_str(), &w, &h, nullptr), -20);
  EXPECT_FALSE(refusedNow(b16));
  ASSERT_EQ(leggiallb16(b16.c_str(), &w, &h, &o16), -3);
  ASSERT_EQ(unlink(b16.c_str()), 0);
  uint16_t **none = nullptr;
  EXPECT_EQ(leggiallb16Preallocated(b16.c_str(), &w, &h, &none), -16);
  EXPECT_STREQ(ImgRefusalDetail(b16.c_str()), gone.c_str());
  handmade_aligned_free(o16);
}

// The jobs' -8 text of a refused fim or b16 file carries its reason.
TEST(ReadImgRefusal, ReasonJoinsTheReadingErrorText) {
  TempDir d;
  const std::string fim = d.file("a.fim"), b16 = d.file("a.b16");
  writeBytes(fim, fimBytes("xyzC00010002FFFFFFFF", 4, 2));
  writeBytes(b16, b16Bytes(6001, 2, 24, 0));
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  ASSERT_EQ(LeggiImg(fim.c_str(), &o8, &o16, &w, &h), -3);
  EXPECT_EQ(CommonText(-8, -3, fim.c_str()),
            fim + " - File not found or reading error (fim: the file ends before its last pixel)");
  ASSERT_EQ(LeggiImg(b16.c_str(), &o8, &o16, &w, &h), -3);
  EXPECT_EQ(CommonText(-8, -3, b16.c_str()),
            b16 + " - File not found or reading error (b16: the width or the height is outside "
                  "1 to 6000)");
}

TEST(ReadImgB16, PreallocatedMatrixMustMatchAndStaysUntouchedOnFailure) {
  TempDir d;
  const std::string p = d.file("p.b16");
  writeBytes(p, b16Bytes(6, 4));
  const uint16_t fill = 0xABCD;
  Owned<uint16_t> m;
  m.m = static_cast<uint16_t **>(AmallocCore(1, 2, &fill, 2, 4, 6));
  ASSERT_NE(m.m, nullptr);
  uint16_t **given = m.m;
  auto untouched = [&] {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 6; ++c)
        if (m.m[r][c] != fill) return false;
    return true;
  };

  long w = 5, h = 4;  // wrong width
  EXPECT_EQ(leggiallb16Preallocated(p.c_str(), &w, &h, &m.m), -20);
  EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &m.m, &w, &h), -20);
  EXPECT_TRUE(untouched());

  // A truncated file of the right size must not leave half an image behind.
  const std::string t = d.file("t.b16");
  writeBytes(t, b16Bytes(6, 4, 24, 30));
  w = 6;
  h = 4;
  EXPECT_EQ(leggiallb16Preallocated(t.c_str(), &w, &h, &m.m), -3);
  EXPECT_TRUE(untouched());

  EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &m.m, &w, &h), 0);
  EXPECT_EQ(m.m, given);
  EXPECT_EQ(m.m[3][5], b16Pixel(3, 5));

  Owned<uint16_t> fresh;
  EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &fresh.m, &w, &h), 0);
  ASSERT_NE(fresh.m, nullptr);
  EXPECT_EQ(fresh.m[2][1], b16Pixel(2, 1));
}

// ---------------------------------------------------------------- dispatch

TEST(ReadImgDispatch, ExtensionIsMatchedWithoutChangingThePath) {
  TempDir d;
  const std::string fim = d.file("a.FIM");
  writeBytes(fim, fimBytes("xyzC0001000200030002", 4, 2));
  std::string path = fim;
  Owned<unsigned char> o8;
  Owned<uint16_t> o16;
  long w = 0, h = 0;
  EXPECT_EQ(LeggiImg(&path[0], &o8.m, &o16.m, &w, &h), 1);
  EXPECT_EQ(path, fim);
  ASSERT_NE(o8.m, nullptr);
  EXPECT_EQ(o16.m, nullptr);
  EXPECT_EQ(o8.m[1][2], fimPixel(1, 2));

  const std::string tif = d.file("X.TIF");
  writeTyped<uint16_t>(tif, FIT_UINT16, 16, 3, 2, [](int r, int c) { return 100 * r + c; });
  path = tif;
  Owned<unsigned char> t8;
  Owned<uint16_t> t16;
  EXPECT_EQ(LeggiImg(&path[0], &t8.m, &t16.m, &w, &h), 2);
  EXPECT_EQ(path, tif);
  ASSERT_NE(t16.m, nullptr);
  EXPECT_EQ(t16.m[1][2], 102);

  // The ".B16" upper-case file goes to the b16 reader too.
  const std::string b16 = d.file("Y.B16");
  writeBytes(b16, b16Bytes(2, 2));
  Owned<uint16_t> b;
  EXPECT_EQ(LeggiImguShort(b16.c_str(), &b.m, &w, &h), 2);
}

TEST(ReadImgDispatch, CodesForNamesAndMissingOutputs) {
  TempDir d;
  const std::string dotted = d.file("dir.v2");
  ASSERT_EQ(mkdir(dotted.c_str(), 0700), 0);
  writeBytes(d.file("a.fim"), fimBytes("xyzC0001000200030002", 4, 2));
  writeBytes(d.file("a.b16"), b16Bytes(2, 2));
  // Only the file name's extension counts: a '.' in a directory is not one.
  writeBytes(dotted + "/noext", b16Bytes(2, 2));
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  struct Case {
    std::string path;
    bool give8, give16;
    int code;
  };
  const std::vector<Case> cases = {
      {"plainname", true, true, -22},
      {dotted + "/noext", true, true, -22},
      {d.file("a.fim"), false, true, -20},
      {d.file("a.b16"), true, false, -20},
      {d.file("a.png"), true, false, -20},
      {d.file("missing.fim"), true, true, -16},
      {d.file("missing.b16"), true, true, -16},
      {d.file("missing.tif"), true, true, -3},
  };
  for (const auto &c : cases) {
    std::string p = c.path;
    EXPECT_EQ(LeggiImg(&p[0], c.give8 ? &o8 : nullptr, c.give16 ? &o16 : nullptr, &w, &h),
              c.code)
        << c.path;
    EXPECT_EQ(p, c.path);
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(o16, nullptr);
  }
  // ".b16x" is not ".b16": the library does not know the b16 bytes.
  const std::string b16x = d.file("a.b16x");
  writeBytes(b16x, b16Bytes(2, 2));
  EXPECT_EQ(LeggiImg(b16x.c_str(), &o8, &o16, &w, &h), -3);
}

TEST(ReadImgDispatch, StrlwrChangesOnlyAsciiCapitals) {
  char s[] = "AbC.TIF-9_z\xC9";
  EXPECT_EQ(strlwrQV(s), s);
  EXPECT_STREQ(s, "abc.tif-9_z\xC9");
}

// ------------------------------------------------------- library formats

struct TypedCase {
  const char *what;
  FREE_IMAGE_TYPE type;
  std::vector<double> in;      // one row
  std::vector<uint16_t> want;  // after the 16-bit mapping
};
void PrintTo(const TypedCase &c, std::ostream *os) { *os << c.what; }

class ReadImgLibrary : public ::testing::TestWithParam<TypedCase> {};

// The expected values follow from the mapping rules by hand:
// float/double within (0, 65535]: rounded as they are; a span that fits: minus
// the minimum; values that are not all whole within 0..1: v * 65535, rounded;
// a larger span, or one below 256 of values that are not all whole outside
// 0..1: (v - min) * 65535 / span, rounded; int16 by its
// type's range (+ 32768); 32-bit integers by their own extremes, as reals.
TEST_P(ReadImgLibrary, IntegerAndFloatImagesMapTo16Bits) {
  const TypedCase &c = GetParam();
  TempDir d;
  const std::string p = d.file("t.tif");
  const int w = static_cast<int>(c.in.size()), h = 2;
  // Row 1 is row 0 reversed, so that a flipped or mirrored read shows.
  auto px = [&](int r, int col) { return c.in[r == 0 ? col : w - 1 - col]; };
  switch (c.type) {
    case FIT_INT16: writeTyped<int16_t>(p, c.type, 16, w, h, px); break;
    case FIT_UINT32: writeTyped<uint32_t>(p, c.type, 32, w, h, px); break;
    case FIT_INT32: writeTyped<int32_t>(p, c.type, 32, w, h, px); break;
    case FIT_FLOAT: writeTyped<float>(p, c.type, 32, w, h, px); break;
    case FIT_DOUBLE: writeTyped<double>(p, c.type, 64, w, h, px); break;
    default: FAIL();
  }
  Owned<unsigned char> o8;
  Owned<uint16_t> o16;
  long rw = 0, rh = 0;
  ASSERT_EQ(QVReadFreeImg(p.c_str(), &rw, &rh, &o8.m, &o16.m), 2) << c.what;
  EXPECT_EQ(o8.m, nullptr);
  ASSERT_EQ(rw, w);
  ASSERT_EQ(rh, h);
  for (int col = 0; col < w; ++col) {
    EXPECT_EQ(o16.m[0][col], c.want[col]) << c.what << " col " << col;
    EXPECT_EQ(o16.m[1][w - 1 - col], c.want[col]) << c.what << " col " << col;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReadImgLibrary,
    ::testing::Values(
        TypedCase{"float 0.25..0.75 fractions within 0..1 times 65535", FIT_FLOAT,
                  {0.25, 0.5, 0.75}, {16384, 32768, 49151}},
        TypedCase{"float -10..10 whole values shifted", FIT_FLOAT, {-10, -2, 0, 10}, {0, 8, 10, 20}},
        TypedCase{"float -10..10 with a fraction stretched", FIT_FLOAT, {-10, -2.5, 0, 10},
                  {0, 24576, 32768, 65535}},
        TypedCase{"float whole counts 3..200 kept", FIT_FLOAT, {3, 17, 200}, {3, 17, 200}},
        TypedCase{"double fractions over 256 or more kept", FIT_DOUBLE, {1.25, 100.5, 257.5},
                  {1, 101, 258}},
        TypedCase{"float 0..1e5 stretched", FIT_FLOAT, {0, 50000, 100000}, {0, 32768, 65535}},
        TypedCase{"double 1..60000 kept", FIT_DOUBLE, {1, 2.4, 60000}, {1, 2, 60000}},
        TypedCase{"int16 by type range", FIT_INT16, {-32768, -1, 0, 5, 32767}, {0, 32767, 32768, 32773, 65535}},
        TypedCase{"uint32 over the type's range stretched", FIT_UINT32, {0, 65537, 4294967295.0},
                  {0, 1, 65535}},
        TypedCase{"int32 over the type's range stretched", FIT_INT32,
                  {-2147483648.0, 0, 2147483647.0}, {0, 32768, 65535}}));

// Reals whose span exceeds 65535 are stretched onto 0..65535 from their own
// extremes: v -> round((v - min) * 65535 / (max - min)). Each extreme must
// count wherever it lies, the first pixel the scan meets included: the same
// six values are read in every rotation over a 3 x 2 PFM, the smallest and
// the largest taking each position in turn, and so is the row 70000, 135000,
// 200000 (its first pixel the smallest). The PFM is written here byte by
// byte: rows from the bottom of the picture up, little-endian floats.
TEST(ReadImgLibraryFormats, RealsAreStretchedFromTheirExtremesWhereverTheyLie) {
  const std::vector<float> values = {70000, 101000, 135000, 166000, 180000, 200000};
  struct Image {
    int w, h;
    std::vector<float> px;  // row-major, row 0 at the top
  };
  std::vector<Image> images = {{3, 1, {70000, 135000, 200000}}};
  for (size_t k = 0; k < values.size(); ++k) {
    Image im{3, 2, {}};
    for (size_t i = 0; i < values.size(); ++i) im.px.push_back(values[(i + k) % values.size()]);
    images.push_back(im);
  }
  TempDir d;
  const std::string p = d.file("reals.pfm");
  for (const Image &im : images) {
    std::string file = "Pf\n" + std::to_string(im.w) + " " + std::to_string(im.h) + "\n-1.0\n";
    for (int r = im.h - 1; r >= 0; --r)
      file.append(reinterpret_cast<const char *>(&im.px[r * im.w]), 4 * im.w);
    ASSERT_TRUE(WriteWholeFile(p, file));
    const double lo = *std::min_element(im.px.begin(), im.px.end());
    const double hi = *std::max_element(im.px.begin(), im.px.end());
    ASSERT_GT(hi - lo, 65535.0);
    Owned<uint16_t> o16;
    long w = 0, h = 0;
    ASSERT_EQ(QVReadFreeImguShort(p.c_str(), &w, &h, &o16.m), 2);
    ASSERT_EQ(w, im.w);
    ASSERT_EQ(h, im.h);
    std::string got, want;
    for (int r = 0; r < im.h; ++r)
      for (int c = 0; c < im.w; ++c) {
        const double v = im.px[r * im.w + c];
        got += std::to_string(o16.m[r][c]) + " ";
        const double stretched = std::floor((v - lo) * 65535.0 / (hi - lo) + 0.5);
        want += std::to_string(static_cast<long>(stretched)) + " ";
      }
    EXPECT_EQ(got, want) << "first value " << im.px[0] << ", " << im.w << " x " << im.h;
  }
}

TEST(ReadImgLibraryFormats, SixteenBitGreyIsCopied) {
  TempDir d;
  const std::string p = d.file("g16.png");
  writeTyped<uint16_t>(p, FIT_UINT16, 16, 7, 3, [](int r, int c) { return 20000 * r + c; },
                       FIF_PNG);
  Owned<unsigned char> o8;
  Owned<uint16_t> o16;
  long w = 0, h = 0;
  ASSERT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8.m, &o16.m), 2);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(o16.m[0][0], 0);
  EXPECT_EQ(o16.m[2][6], 40006);
}

// Odd widths make FreeImage pad every scan line: the copy must use the width,
// not the pitch, and turn the bottom-up scan lines into top-down rows.
TEST(ReadImgLibraryFormats, EightBitGreyPaletteAndRgbImages) {
  TempDir d;
  const int w = 13, h = 3;
  auto grey = [](int r, int c) { return static_cast<unsigned char>(r * 60 + c * 5); };

  const std::string g = d.file("g8.tif");
  writeTyped<unsigned char>(g, FIT_BITMAP, 8, w, h, grey);

  // Palette of greys in scrambled order, plus a red entry: a palette image.
  const std::string pal = d.file("pal.bmp");
  {
    FIBITMAP *b = FreeImage_Allocate(w, h, 8);
    RGBQUAD *q = FreeImage_GetPalette(b);
    for (int i = 0; i < 256; ++i) {
      const BYTE v = static_cast<BYTE>((i * 7 + 3) % 256);
      q[i].rgbRed = q[i].rgbGreen = q[i].rgbBlue = v;
    }
    q[255].rgbRed = 255;
    q[255].rgbGreen = q[255].rgbBlue = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) FreeImage_GetScanLine(b, h - 1 - r)[c] = static_cast<BYTE>(r * 10 + c);
    FreeImage_GetScanLine(b, h - 1)[w - 1] = 255;  // top-right pixel is red
    ASSERT_EQ(FreeImage_GetColorType(b), FIC_PALETTE);
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, b, pal.c_str(), 0));
    FreeImage_Unload(b);
  }

  const std::string rgb = d.file("rgb.png");
  {
    FIBITMAP *b = FreeImage_Allocate(w, h, 24);
    for (int r = 0; r < h; ++r) {
      BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
      for (int c = 0; c < w; ++c) line[3 * c] = line[3 * c + 1] = line[3 * c + 2] = grey(r, c);
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, b, rgb.c_str(), 0));
    FreeImage_Unload(b);
  }

  for (const std::string &p : {g, rgb}) {
    Owned<unsigned char> o8;
    Owned<uint16_t> o16;
    long rw = 0, rh = 0;
    ASSERT_EQ(QVReadFreeImg(p.c_str(), &rw, &rh, &o8.m, &o16.m), 1) << p;
    EXPECT_EQ(o16.m, nullptr);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) ASSERT_EQ(o8.m[r][c], grey(r, c)) << p << " " << r << "," << c;
  }

  Owned<unsigned char> o8;
  Owned<uint16_t> o16;
  long rw = 0, rh = 0;
  ASSERT_EQ(QVReadFreeImg(pal.c_str(), &rw, &rh, &o8.m, &o16.m), 1);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      if (r == 0 && c == w - 1) continue;
      ASSERT_EQ(o8.m[r][c], (7 * (r * 10 + c) + 3) % 256) << r << "," << c;
    }
  // Pure red is a dark grey by luminance, not its palette index 255.
  EXPECT_GT(o8.m[0][w - 1], 40);
  EXPECT_LT(o8.m[0][w - 1], 90);

  // The 16-bit-only reader widens the same grey values.
  Owned<uint16_t> wide;
  ASSERT_EQ(QVReadFreeImguShort(g.c_str(), &rw, &rh, &wide.m), 2);
  EXPECT_EQ(wide.m[2][12], grey(2, 12));
}

// 1- and 4-bit grey bitmaps: each pixel must come from its own bits, never
// from bytes beyond the packed scan line.
TEST(ReadImgLibraryFormats, OneAndFourBitGreyAreExpandedPerPixel) {
  TempDir d;
  const int w = 37, h = 3;
  auto bit = [](int r, int c) { return (r * 3 + c) % 5 == 0; };
  auto level = [](int r, int c) { return (r * 5 + c) % 16; };
  const std::string p1 = d.file("one.png"), p4 = d.file("four.png");
  {
    FIBITMAP *b = FreeImage_Allocate(w, h, 1);
    RGBQUAD *q = FreeImage_GetPalette(b);
    q[0].rgbRed = q[0].rgbGreen = q[0].rgbBlue = 0;
    q[1].rgbRed = q[1].rgbGreen = q[1].rgbBlue = 255;
    ASSERT_EQ(FreeImage_GetColorType(b), FIC_MINISBLACK);
    for (int r = 0; r < h; ++r) {
      BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
      std::memset(line, 0, FreeImage_GetPitch(b));
      for (int c = 0; c < w; ++c)
        if (bit(r, c)) line[c >> 3] |= static_cast<BYTE>(0x80 >> (c & 7));
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, b, p1.c_str(), 0));
    FreeImage_Unload(b);
  }
  {
    FIBITMAP *b = FreeImage_Allocate(w, h, 4);
    RGBQUAD *q = FreeImage_GetPalette(b);
    for (int i = 0; i < 16; ++i) q[i].rgbRed = q[i].rgbGreen = q[i].rgbBlue = static_cast<BYTE>(i);
    ASSERT_EQ(FreeImage_GetColorType(b), FIC_MINISBLACK);
    for (int r = 0; r < h; ++r) {
      BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
      std::memset(line, 0, FreeImage_GetPitch(b));
      for (int c = 0; c < w; ++c)
        line[c >> 1] |= static_cast<BYTE>(level(r, c) << ((c & 1) ? 0 : 4));
    }
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, b, p4.c_str(), 0));
    FreeImage_Unload(b);
  }
  Owned<unsigned char> o1, o4;
  Owned<uint16_t> n1, n4;
  long rw, rh;
  ASSERT_EQ(QVReadFreeImg(p1.c_str(), &rw, &rh, &o1.m, &n1.m), 1);
  ASSERT_EQ(rw, w);
  ASSERT_EQ(QVReadFreeImg(p4.c_str(), &rw, &rh, &o4.m, &n4.m), 1);
  // The 4-bit levels come back either as levels or scaled by 17: either way
  // one consistent factor for the whole image.
  const int f = o4.m[0][1] == level(0, 1) ? 1 : 17;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      ASSERT_EQ(o1.m[r][c], bit(r, c) ? 255 : 0) << r << "," << c;
      ASSERT_EQ(o4.m[r][c], f * level(r, c)) << r << "," << c;
    }
}

TEST(ReadImgLibraryFormats, PreallocatedLibraryReadChecksSizeFirst) {
  TempDir d;
  const std::string p = d.file("s.tif");
  writeTyped<uint16_t>(p, FIT_UINT16, 16, 4, 3, [](int r, int c) { return 10 * r + c + 1; });
  const uint16_t fill = 9;
  Owned<uint16_t> m;
  m.m = static_cast<uint16_t **>(AmallocCore(1, 2, &fill, 2, 3, 4));
  long w = 4, h = 2;
  EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &m.m, &w, &h), -20);
  EXPECT_EQ(m.m[0][0], 9);
  EXPECT_EQ(m.m[2][3], 9);
  h = 3;
  EXPECT_EQ(LeggiImguShortPreallocated(p.c_str(), &m.m, &w, &h), 2);
  EXPECT_EQ(m.m[2][3], 24);
}

TEST(ReadImgLibraryFormats, ExtremesAndConversionRefuseOtherTypes) {
  FIBITMAP *b = FreeImage_Allocate(2, 2, 8);
  double mx = 1, mn = 2;
  EXPECT_EQ(QVGetMaxMinFreeImg(b, &mx, &mn), -1);
  uint16_t row0[2] = {7, 7}, row1[2] = {7, 7};
  uint16_t *rows[2] = {row0, row1};
  EXPECT_EQ(QVCopyToUInt16FreeImg(b, rows), -1);
  EXPECT_EQ(row0[0], 7);
  FreeImage_Unload(b);

  // A float image whose pixels are all below the smallest normal float keeps
  // that value as its maximum.
  FIBITMAP *f = FreeImage_AllocateT(FIT_FLOAT, 2, 1);
  float *line = reinterpret_cast<float *>(FreeImage_GetScanLine(f, 0));
  line[0] = -4.f;
  line[1] = -1.f;
  ASSERT_EQ(QVGetMaxMinFreeImg(f, &mx, &mn), 0);
  EXPECT_EQ(mx, static_cast<double>(std::numeric_limits<float>::min()));
  EXPECT_EQ(mn, -4.0);
  FreeImage_Unload(f);
}

// 32-bit integer bitmaps map by their own extremes, as real-valued ones do:
// kept when every value lies in 0..65535, shifted to start at 0 when the
// span fits in 16 bits, stretched onto 0..65535 otherwise. The expected
// values are worked out by hand from those rules; the extremes are the
// image's own. Two rows of an odd width: row 0 of the matrix is the last
// scan line, and row 1 is row 0 reversed, so a flip or a mirror shows.
struct Wide32Case {
  const char *what;
  FREE_IMAGE_TYPE type;
  std::vector<double> in;
  std::vector<uint16_t> want;
};
void PrintTo(const Wide32Case &c, std::ostream *os) { *os << c.what; }

class ReadImgWide32 : public ::testing::TestWithParam<Wide32Case> {};

template <typename T>
FIBITMAP *wide32Bitmap(const std::vector<double> &row, FREE_IMAGE_TYPE type) {
  const int w = static_cast<int>(row.size());
  FIBITMAP *b = FreeImage_AllocateT(type, w, 2);
  for (int r = 0; r < 2; ++r) {
    T *line = reinterpret_cast<T *>(FreeImage_GetScanLine(b, 1 - r));
    for (int c = 0; c < w; ++c) line[c] = static_cast<T>(row[r == 0 ? c : w - 1 - c]);
  }
  return b;
}

TEST_P(ReadImgWide32, ExtremesAndSixteenBitsByTheImagesOwnRange) {
  const Wide32Case &c = GetParam();
  FIBITMAP *b = c.type == FIT_INT32    ? wide32Bitmap<int32_t>(c.in, c.type)
                : c.type == FIT_FLOAT  ? wide32Bitmap<float>(c.in, c.type)
                : c.type == FIT_DOUBLE ? wide32Bitmap<double>(c.in, c.type)
                                       : wide32Bitmap<uint32_t>(c.in, c.type);
  ASSERT_NE(b, nullptr);
  const int w = static_cast<int>(c.in.size());
  double mx = -1, mn = -1;
  ASSERT_EQ(QVGetMaxMinFreeImg(b, &mx, &mn), 0);
  EXPECT_EQ(mx, *std::max_element(c.in.begin(), c.in.end())) << c.what;
  EXPECT_EQ(mn, *std::min_element(c.in.begin(), c.in.end())) << c.what;
  Owned<uint16_t> out;
  out.m = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 2, w));
  ASSERT_NE(out.m, nullptr);
  ASSERT_EQ(QVCopyToUInt16FreeImg(b, out.m), 0);
  FreeImage_Unload(b);
  for (int col = 0; col < w; ++col) {
    EXPECT_EQ(out.m[0][col], c.want[col]) << c.what << " col " << col;
    EXPECT_EQ(out.m[1][w - 1 - col], c.want[col]) << c.what << " col " << col;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReadImgWide32,
    ::testing::Values(
        Wide32Case{"uint32 within 0..65535 kept", FIT_UINT32, {0, 7, 40000, 65535, 3},
                   {0, 7, 40000, 65535, 3}},
        Wide32Case{"int32 within 1..65535 kept", FIT_INT32, {1, 65535, 2, 300, 4},
                   {1, 65535, 2, 300, 4}},
        // Spans of 65535: shifted by the minimum, nothing scaled.
        Wide32Case{"uint32 above 65535 shifted", FIT_UINT32,
                   {70000, 100000, 135535, 70001, 99999}, {0, 30000, 65535, 1, 29999}},
        Wide32Case{"int32 with negatives shifted", FIT_INT32, {-1000, 0, 500, 64535, -999},
                   {0, 1000, 1500, 65535, 1}},
        // Spans of 131070: halved, (v - min) / 2 rounded half up.
        Wide32Case{"uint32 span over 65535 stretched", FIT_UINT32,
                   {1000, 1003, 66535, 132070, 1001}, {0, 2, 32768, 65535, 1}},
        Wide32Case{"int32 span over 65535 stretched", FIT_INT32, {-65535, 0, 65535, -65532, 3},
                   {0, 32768, 65535, 2, 32769}},
        // Scale 65535 / 4294967295 = 1 / 65537.
        Wide32Case{"int32 whole range stretched", FIT_INT32,
                   {-2147483648.0, 2147483647.0, 0, -2147418111.0, 1000000},
                   {0, 65535, 32768, 1, 32783}},
        // One value: a span of 0, kept within 1..65535, else put at 0.
        Wide32Case{"uint32 constant within 16 bits", FIT_UINT32, {9, 9, 9}, {9, 9, 9}},
        Wide32Case{"uint32 constant above 16 bits", FIT_UINT32,
                   {4000000000.0, 4000000000.0, 4000000000.0}, {0, 0, 0}},
        Wide32Case{"int32 constant", FIT_INT32, {123456, 123456, 123456}, {0, 0, 0}},
        // All negative: the range ends at the largest value, not at 0.
        Wide32Case{"int32 all negative stretched", FIT_INT32, {-131080, -10, -65545, -131079, -11},
                   {0, 65535, 32768, 1, 65535}},
        Wide32Case{"int32 all negative shifted", FIT_INT32, {-70000, -4465, -69999, -5000},
                   {0, 65535, 1, 65000}},
        // Reals converted from a bitmap, as from a file: fractions within
        // 0..1 times 65535, other values within 0..65535 kept as counts,
        // rounded, whatever their span; fractions over a span below 256
        // with a value below 0 stretched by their extremes.
        Wide32Case{"float fractions within 0..1 times 65535", FIT_FLOAT,
                   {0.25, 0.5, 0.75, 0.375, 0.25}, {16384, 32768, 49151, 24576, 16384}},
        Wide32Case{"float fractions of a narrow span past 1 read as counts", FIT_FLOAT,
                   {0.25, 0.5, 1.25, 0.375, 0.25}, {0, 1, 1, 0, 0}},
        Wide32Case{"double fractions of a span below 256 read as counts", FIT_DOUBLE,
                   {10, 10.5, 265.5, 137}, {10, 11, 266, 137}},
        Wide32Case{"double fractions of a span below 256 from below 0 stretched", FIT_DOUBLE,
                   {-10, -9.5, 245.5, 117}, {0, 128, 65535, 32575}},
        Wide32Case{"float whole values of a narrow span kept", FIT_FLOAT, {3, 17, 200, 4},
                   {3, 17, 200, 4}},
        Wide32Case{"double fractions over 256 kept", FIT_DOUBLE, {1.25, 100.5, 257.5, 2.5},
                   {1, 101, 258, 3}}),
    [](const ::testing::TestParamInfo<Wide32Case> &i) {
      std::string n = i.param.what;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ReadImgLibraryFormats, UnreadableFilesGiveMinusThree) {
  TempDir d;
  const std::string junk = d.file("junk.tif");
  writeBytes(junk, {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f});
  const std::string cut = d.file("cut.png");
  writeTyped<uint16_t>(cut, FIT_UINT16, 16, 64, 64, [](int r, int c) { return r * c; }, FIF_PNG);
  truncate(cut.c_str(), 60);
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  for (const std::string &p : {junk, cut, d.file("none.unknownext")}) {
    EXPECT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16), -3) << p;
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(o16, nullptr);
  }
}

// Netpbm files: whole files of every kind are read with their samples;
// headers that announce more samples than the file holds are refused before
// the library allocates the image (a 49-byte file announcing 3 x 22222227
// 16-bit samples, found by fuzzing, kept the library busy for minutes).
// Comments and other bytes around the numbers are read as netpbm's tools
// read them (pgmtopgm, pamfile): a comment runs from '#' to the next CR or
// LF, also right after a number, which it ends; where a valid file's samples
// start is where netpbm starts reading them. Where the image library reads
// the file too, its size is the one read here (checked with the library
// directly).
struct NetpbmCase {
  const char *name;
  std::string bytes;
  int rc;           // expected code
  long w, h;        // expected size when read
  int first, last;  // first and last pixel when read
};

void PrintTo(const NetpbmCase &c, std::ostream *os) { *os << c.name; }

class ReadImgNetpbm : public ::testing::TestWithParam<NetpbmCase> {};

TEST_P(ReadImgNetpbm, LayoutMustFitTheFile) {
  const NetpbmCase &c = GetParam();
  TempDir d;
  const std::string p = d.file(std::string(c.name) + ".pnm");
  writeBytes(p, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()));
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w = 0, h = 0;
  ASSERT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16), c.rc);
  if (c.rc < 0) {
    EXPECT_EQ(o8, nullptr);
    EXPECT_EQ(o16, nullptr);
    return;
  }
  EXPECT_EQ(w, c.w);
  EXPECT_EQ(h, c.h);
  FIBITMAP *ref = FreeImage_Load(FreeImage_GetFileType(p.c_str(), 0), p.c_str(), 0);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(FreeImage_GetWidth(ref), static_cast<unsigned>(c.w));
  EXPECT_EQ(FreeImage_GetHeight(ref), static_cast<unsigned>(c.h));
  FreeImage_Unload(ref);
  if (c.rc == 1) {
    EXPECT_EQ(o8[0][0], c.first);
    EXPECT_EQ(o8[h - 1][w - 1], c.last);
    handmade_aligned_free(o8);
  } else {
    EXPECT_EQ(o16[0][0], c.first);
    EXPECT_EQ(o16[h - 1][w - 1], c.last);
    handmade_aligned_free(o16);
  }
}

std::string Bytes(const std::string &head, size_t n, unsigned char first, unsigned char last) {
  std::string s = head + std::string(n, '\x40');
  s[head.size()] = static_cast<char>(first);
  s[s.size() - 1] = static_cast<char>(last);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadImgNetpbm,
    ::testing::Values(
        NetpbmCase{"p5", Bytes("P5\n4 3\n255\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"p5_comment", Bytes("P5 # made here\n4 3 255\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"p5_16bit", Bytes("P5\n2 2\n65535\n", 8, 1, 7), 2, 2, 2, 256 + 64, 64 * 256 + 7},
        NetpbmCase{"p2", std::string("P2\n3 2\n255\n1 2 3\n4 5 250\n"), 1, 3, 2, 1, 250},
        NetpbmCase{"p5_short_by_one", Bytes("P5\n4 3\n255\n", 11, 9, 200), -3, 0, 0, 0, 0},
        NetpbmCase{"p6_short", Bytes("P6\n4 3\n255\n", 35, 9, 200), -3, 0, 0, 0, 0},
        NetpbmCase{"p4_short", Bytes("P4\n16 3\n", 5, 0, 0), -3, 0, 0, 0, 0},
        NetpbmCase{"p2_short", std::string("P2\n30 20\n255\n1 2 3"), -3, 0, 0, 0, 0},
        NetpbmCase{"p5_huge_width", Bytes("P5\n99999999999 3\n255\n", 12, 0, 0), -3, 0, 0, 0, 0},
        // Comments before, between and inside the blanks around the numbers.
        NetpbmCase{"comment_between", Bytes("P5 4 #x 9 9\n3 # 7\n255\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"comment_in_blanks", Bytes("P5\t4 \t# 9\n \r\n3\n255\n", 12, 9, 200), 1, 4, 3, 9,
                   200},
        // A comment ends at CR too: this header announces 9 x 9 pixels.
        NetpbmCase{"comment_to_cr", Bytes("P5 #c\r9 9 255\n4 3 255\n", 12, 9, 200), -3, 0, 0, 0,
                   0},
        // '#' right after a number ends it and starts a comment: here the
        // comment holds the height, and the raster is no number.
        NetpbmCase{"hash_ends_width", Bytes("P5 4#3 255\n", 12, 9, 200), -3, 0, 0, 0, 0},
        NetpbmCase{"hash_text_ends_width", Bytes("P5 4#abc\n3 255\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"letters_between", Bytes("P5 4x3y255z", 12, 9, 200), 1, 4, 3, 9, 200},
        // The byte after the largest value ends the header; a '#' there starts
        // a comment, and the samples start after its line end (the library
        // started them at the '#''s line end, one byte early).
        NetpbmCase{"hash_ends_maxval", Bytes("P5 4 3 255#\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"hash_ends_width_announces_16384x16383",
                   std::string("P5 16384#16383 255\n0\n0\n"), -3, 0, 0, 0, 0},
        NetpbmCase{"hash_ends_height", Bytes("P5 4 3#\n255\n", 12, 9, 200), 1, 4, 3, 9, 200},
        NetpbmCase{"hash_ends_height_short", Bytes("P5 4 3#\n255\n", 11, 9, 200), -3, 0, 0, 0, 0},
        NetpbmCase{"no_byte_after_maxval", std::string("P5 1 1 255"), -3, 0, 0, 0, 0},
        NetpbmCase{"p6_16bit_short", Bytes("P6 2 2 65535\n", 23, 9, 200), -3, 0, 0, 0, 0},
        NetpbmCase{"p4_hash_ends_width", Bytes("P4 16#3\n", 6, 0xff, 0x00), -3, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<NetpbmCase> &i) { return std::string(i.param.name); });

TEST(ReadImgNetpbm, FuzzedHeaderIsRefused) {
  const std::string p = std::string(VELIX_TEST_DATA) + "/bad-input/pgm-announces-66M-pixels.pgm";
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  EXPECT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16), -3);
}

// Uncompressed BMP files: rows announced beyond the file are refused before
// the library allocates them; whole files (bottom-up and top-down) are read.
std::vector<unsigned char> Bmp24(int32_t w, int32_t h, size_t keepRows, uint32_t compression = 0) {
  const size_t row = (static_cast<size_t>(w) * 24 + 31) / 32 * 4;
  const size_t rows = static_cast<size_t>(h < 0 ? -h : h);
  std::vector<unsigned char> b(54 + row * std::min(rows, keepRows), 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<int32_t>(b.size()));
  put32(b, 10, 54);
  put32(b, 14, 40);
  put32(b, 18, w);
  put32(b, 22, h);
  b[26] = 1;
  b[28] = 24;
  put32(b, 30, static_cast<int32_t>(compression));
  for (size_t r = 0; r < std::min(rows, keepRows); ++r)
    for (int32_t c = 0; c < w; ++c)  // grey pixels: blue = green = red
      std::memset(&b[54 + r * row + 3 * c], static_cast<int>(10 * r + c), 3);
  return b;
}

TEST(ReadImgBmp, LayoutMustFitTheFile) {
  TempDir d;
  struct Case {
    const char *name;
    std::vector<unsigned char> bytes;
    int rc;
  } cases[] = {
      {"whole", Bmp24(5, 4, 4), 1},
      {"whole_top_down", Bmp24(5, -4, 4), 1},
      {"one_row_short", Bmp24(5, 4, 3), -3},
      {"huge_height", Bmp24(3, 33554432, 1), -3},
      {"huge_top_down", Bmp24(3, -33554432, 1), -3},
      // A run-length code at 24 bits: the library reads the rows raw.
      {"rle8_code_whole", Bmp24(5, 4, 4, 1), 1},
      {"rle4_code_whole", Bmp24(5, 4, 4, 2), 1},
      {"rle8_code_huge", Bmp24(3, 33554432, 1, 1), -3},
      {"rle4_code_huge", Bmp24(3, 33554432, 1, 2), -3},
  };
  for (const Case &c : cases) {
    const std::string p = d.file(std::string(c.name) + ".bmp");
    writeBytes(p, c.bytes);
    unsigned char **o8 = nullptr;
    uint16_t **o16 = nullptr;
    long w = 0, h = 0;
    ASSERT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16), c.rc) << c.name;
    if (c.rc != 1) continue;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 4);
    // Stored rows: bottom-up unless the height is negative.
    const bool topDown = std::string(c.name) == "whole_top_down";
    EXPECT_EQ(o8[0][1], topDown ? 1 : 31) << c.name;
    EXPECT_EQ(o8[3][4], topDown ? 34 : 4) << c.name;
    handmade_aligned_free(o8);
  }
  const std::string fuzzed = std::string(VELIX_TEST_DATA) + "/bad-input/bmp-announces-100M-pixels.bmp";
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  EXPECT_EQ(QVReadFreeImg(fuzzed.c_str(), &w, &h, &o8, &o16), -3);
}

// TGA files: pixels announced beyond what the file can hold are refused
// before the library reads them; whole files are read.
std::vector<unsigned char> Tga8(int type, int w, int h, const std::vector<unsigned char> &data) {
  // Sized once and filled: GCC 12 warns (wrongly) about growing an 18-byte
  // vector by insertion.
  std::vector<unsigned char> b(18 + data.size(), 0);
  b[2] = static_cast<unsigned char>(type);
  b[12] = static_cast<unsigned char>(w);
  b[13] = static_cast<unsigned char>(w >> 8);
  b[14] = static_cast<unsigned char>(h);
  b[15] = static_cast<unsigned char>(h >> 8);
  b[16] = 8;
  b[17] = 0x20;  // top-down rows
  std::copy(data.begin(), data.end(), b.begin() + 18);
  return b;
}

TEST(ReadImgTga, LayoutMustFitTheFile) {
  TempDir d;
  const std::vector<unsigned char> grey{1, 2, 3, 4, 5, 6};
  // Run-length: one packet of 6 repeated pixels (count byte 0x80 | 5, value).
  struct Case {
    const char *name;
    std::vector<unsigned char> bytes;
    int rc;
    int first, last;
  } cases[] = {
      {"grey", Tga8(3, 3, 2, grey), 1, 1, 6},
      {"grey_rle", Tga8(11, 3, 2, {0x85, 9}), 1, 9, 9},
      {"grey_short", Tga8(3, 3, 2, {1, 2, 3, 4, 5}), -3, 0, 0},
      {"rle_huge", Tga8(11, 2570, 2570, {0x85, 9}), -3, 0, 0},
  };
  for (const Case &c : cases) {
    const std::string p = d.file(std::string(c.name) + ".tga");
    writeBytes(p, c.bytes);
    unsigned char **o8 = nullptr;
    uint16_t **o16 = nullptr;
    long w = 0, h = 0;
    ASSERT_EQ(QVReadFreeImg(p.c_str(), &w, &h, &o8, &o16), c.rc) << c.name;
    if (c.rc != 1) continue;
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(o8[0][0], c.first) << c.name;
    EXPECT_EQ(o8[1][2], c.last) << c.name;
    handmade_aligned_free(o8);
  }
  const std::string fuzzed = std::string(VELIX_TEST_DATA) + "/bad-input/tga-rle-endless-loop.tga";
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w, h;
  EXPECT_EQ(QVReadFreeImg(fuzzed.c_str(), &w, &h, &o8, &o16), -3);
}

}  // namespace

// Format lookup by name is shared by every reader and writer and is called
// from the batch jobs' threads: many threads at once writing, reading back
// and looking up names must each get their own answer.
TEST(ReadImgLibraryFormats, NameLookupsFromManyThreadsAtOnce) {
  TempDir d;
  struct Case {
    const char *name;
    FREE_IMAGE_FORMAT fif;
  };
  const Case names[] = {{"a.png", FIF_PNG},   {"b.BMP", FIF_BMP},       {"c.pgm", FIF_PGM},
                        {"d.tif", FIF_TIFF},  {"e.nosuch", FIF_UNKNOWN}, {"dir.x/f.jpg", FIF_JPEG}};
  const int kThreads = 8, kRounds = 40;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> team;
  for (int t = 0; t < kThreads; ++t)
    team.emplace_back([&, t] {
      const int W = 9 + t, H = 5;
      std::vector<uint16_t> pix(W * H);
      std::vector<const unsigned short *> rows(H);
      for (int r = 0; r < H; ++r) {
        rows[r] = &pix[r * W];
        for (int c = 0; c < W; ++c) pix[r * W + c] = static_cast<uint16_t>(1000 * t + 37 * r + c);
      }
      for (int k = 0; k < kRounds; ++k) {
        for (const Case &c : names) wrong[t] += FreeImageFormatOfName(c.name) != c.fif;
        static const char *const kExt[] = {".png", ".pgm", ".tif"};
        const std::string p = d.file("t" + std::to_string(t) + kExt[k % 3]);
        if (QVWriteFreeImguShort(p.c_str(), W, H, rows.data()) != 0) {
          ++wrong[t];
          continue;
        }
        Owned<uint16_t> back;
        long w = 0, h = 0;
        if (QVReadFreeImguShort(p.c_str(), &w, &h, &back.m) < 0 || w != W || h != H) {
          ++wrong[t];
          continue;
        }
        for (int r = 0; r < H; ++r)
          for (int c = 0; c < W; ++c) wrong[t] += back.m[r][c] != pix[r * W + c];
      }
    });
  for (std::thread &th : team) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
}
