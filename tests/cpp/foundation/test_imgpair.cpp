// File names and image-pair reading. Library fixtures are written through
// FreeImage directly, b16 and sequence files byte by byte; the zones are
// compared with the region of the image turned by whole-matrix operations
// (NumPy rot90 / flipud / fliplr / transpose semantics).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "foundation/ImgPair.h"
#include "foundation/all_deall.h"
#include "support/test_files.h"
#include "support/text_shape.h"

namespace {

using Mat = std::vector<std::vector<int>>;
using PixelFn = std::function<int(int, int)>;

Mat makeMat(int rows, int cols, const PixelFn &f) {
  Mat m(rows, std::vector<int>(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[r][c] = f(r, c);
  return m;
}
Mat region(const PixelFn &f, int r0, int c0, int rows, int cols) {
  return makeMat(rows, cols, [&](int r, int c) { return f(r0 + r, c0 + c); });
}
Mat transpose(const Mat &m) {
  return makeMat(static_cast<int>(m[0].size()), static_cast<int>(m.size()),
                 [&](int r, int c) { return m[c][r]; });
}
Mat flipud(Mat m) {
  std::reverse(m.begin(), m.end());
  return m;
}
Mat fliplr(Mat m) {
  for (auto &row : m) std::reverse(row.begin(), row.end());
  return m;
}
Mat oracle(int code, const Mat &reg) {
  switch (code) {
    case 0: return reg;
    case 1: return fliplr(transpose(reg));  // np.rot90(reg, -1)
    case 2: return flipud(fliplr(reg));
    case 3: return flipud(transpose(reg));  // np.rot90(reg, 1)
    case 4: return flipud(reg);
    case 5: return transpose(flipud(fliplr(reg)));
    case 6: return fliplr(reg);
    default: return transpose(reg);
  }
}

template <typename T>
Mat toMat(T **m, int rows, int cols) {
  return makeMat(rows, cols, [&](int r, int c) { return static_cast<int>(m[r][c]); });
}

// A grey TIFF of depth 8 or 16 with pixel(r, c) at row r from the top.
void writeTif(const std::string &path, int depth, int w, int h, const PixelFn &px) {
  FIBITMAP *b = depth == 8 ? FreeImage_Allocate(w, h, 8) : FreeImage_AllocateT(FIT_UINT16, w, h, 16);
  ASSERT_NE(b, nullptr);
  for (int r = 0; r < h; ++r) {
    BYTE *line = FreeImage_GetScanLine(b, h - 1 - r);
    for (int c = 0; c < w; ++c) {
      if (depth == 8)
        line[c] = static_cast<BYTE>(px(r, c));
      else
        reinterpret_cast<uint16_t *>(line)[c] = static_cast<uint16_t>(px(r, c));
    }
  }
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, b, path.c_str(), 0));
  FreeImage_Unload(b);
}

void writeBytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

void writeB16(const std::string &path, int w, int h, const PixelFn &px) {
  std::vector<unsigned char> b(24 + 2 * w * h, 0);
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  std::memcpy(b.data(), "PCO-", 4);
  put32(4, static_cast<uint32_t>(b.size()));
  put32(8, 24);
  put32(12, w);
  put32(16, h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int v = px(r, c);
      b[24 + 2 * (r * w + c)] = static_cast<unsigned char>(v & 0xff);
      b[25 + 2 * (r * w + c)] = static_cast<unsigned char>(v >> 8);
    }
  writeBytes(path, b);
}

// A little-endian sequence file with identity linearisation (a = 2) whose
// frame f (from 1) holds px(r, c) + 100 f.
void writeSeq(const std::string &path, int w, int rows, int frames, const PixelFn &px) {
  const size_t dir = 96, block = 160, stride = 2ull * w * rows;
  std::vector<unsigned char> b(block + 568 + stride * frames, 0);
  auto putBE = [&](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  };
  auto putLE = [&](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  putBE(24, 100, 8);
  putBE(32, dir, 8);
  putBE(40, 1, 8);
  putBE(dir, 1, 2);
  putBE(dir + 24, block, 8);
  putBE(dir + 32, stride, 8);
  putBE(dir + 48, frames, 8);
  uint64_t sum = 0;
  auto getBE = [&](size_t off) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[off + i];
    return v;
  };
  for (size_t i = 0; i < 88; i += 8) sum ^= getBE(i);
  for (size_t i = 0; i < 64; i += 8) sum ^= getBE(dir + i);
  putBE(88, sum, 8);
  putLE(block, 2, 2);
  putLE(block + 2, w, 2);
  putLE(block + 16, rows - 1, 2);
  const float a = 2.f;
  uint32_t abits;
  std::memcpy(&abits, &a, 4);
  putLE(block + 268 + 8, abits, 4);
  for (int f = 1; f <= frames; ++f)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < w; ++c)
        putLE(block + 568 + (f - 1) * stride + 2 * (r * w + c), px(r, c) + 100 * f, 2);
  writeBytes(path, b);
}

// The four outputs, pre-set to recognisable values so that "unchanged" and
// "set to NULL" can be told apart; owns whatever a successful call returns.
struct Outs {
  unsigned char **a8 = reinterpret_cast<unsigned char **>(0x11);
  unsigned char **b8 = reinterpret_cast<unsigned char **>(0x12);
  uint16_t **a16 = reinterpret_cast<uint16_t **>(0x13);
  uint16_t **b16 = reinterpret_cast<uint16_t **>(0x14);
  char name[MAX_CHAR] = "untouched";
  bool owned = false;
  int call(const std::string &dir, const char *root, const char *number, const char *ext,
           int width, int height, int row0, int col0, int pairMode, int orient) {
    const int rc = LeggiEstraiImg(dir.c_str(), root, number, ext, &a8, &b8, &a16, &b16, width,
                                  height, row0, col0, pairMode, orient, name);
    owned = rc > 0;
    return rc;
  }
  bool unchanged() const {
    return a8 == reinterpret_cast<unsigned char **>(0x11) &&
           b8 == reinterpret_cast<unsigned char **>(0x12) &&
           a16 == reinterpret_cast<uint16_t **>(0x13) && b16 == reinterpret_cast<uint16_t **>(0x14);
  }
  ~Outs() {
    if (!owned) return;
    handmade_aligned_free(a8);
    handmade_aligned_free(b8);
    handmade_aligned_free(a16);
    handmade_aligned_free(b16);
  }
};

int pxA(int r, int c) { return 300 + 40 * r + c; }
int pxB(int r, int c) { return 9000 + 50 * r + 3 * c; }
int pxA8(int r, int c) { return (7 * r + 3 * c) & 0xff; }
int pxB8(int r, int c) { return (11 * r + 5 * c + 1) & 0xff; }

// ---------------------------------------------------------------- names

TEST(ImgPairNames, EveryNamingMode) {
  struct Case {
    int mode;
    const char *number, *want;
  };
  const std::vector<Case> cases = {
      {0, "0012", "d/img0012.tif"},     {1, "0012", "d/img0012a.tif"},
      {2, "0012", "d/img0012b.tif"},    {3, "0012", "d/img0012_1.tif"},
      {4, "0012", "d/img0012_2.tif"},   {5, "0012", "d/imga0012.tif"},
      {6, "0012", "d/imgb0012.tif"},    {7, "0012", "d/img0012.LA.tif"},
      {8, "0012", "d/img0012.LB.tif"},  {9, "0012", "d/img0012.RA.tif"},
      {10, "0012", "d/img0012.RB.tif"}, {11, "0012", "d/img0012.tif"},
      {12, "0012", "d/img0013.tif"},    {13, "0012", "d/img0012.tif"},
      {-1, "0012", "d/img0012.tif"},    {12, "0099", "d/img0100.tif"},
      {12, "99", "d/img100.tif"},       {12, "9", "d/img10.tif"},
      {11, "", "d/img0_.tif"},          {12, "", "d/img1_.tif"},
      {0, "", "d/img.tif"},             {1, "", "d/imga.tif"},
      {4, "", "d/img_2.tif"},           {6, "", "d/imgb.tif"},
      {10, "", "d/img.RB.tif"},
  };
  for (const Case &c : cases) {
    char number[16];
    std::strcpy(number, c.number);
    char name[MAX_CHAR];
    EXPECT_EQ(CreaNome("d/", "img", number, ".tif", c.mode, name), 0) << c.mode;
    EXPECT_STREQ(name, c.want) << "mode " << c.mode << " number '" << c.number << "'";
    EXPECT_STREQ(number, c.number);  // the number text is never rewritten
  }
}

TEST(ImgPairNames, ANameThatDoesNotFitIsReported) {
  const std::string dir(1000, 'd');
  const std::string root(30, 'r');
  char name[MAX_CHAR + 16];
  std::memset(name, 'X', sizeof name);
  EXPECT_EQ(CreaNome(dir.c_str(), root.c_str(), "0001", ".tif", 1, name), -16);
  EXPECT_LT(std::strlen(name), size_t(MAX_CHAR));
  EXPECT_EQ(name[MAX_CHAR], 'X');  // nothing written past the buffer
  const std::string longNumber(2000, '7');
  EXPECT_EQ(CreaNome("d/", "img", longNumber.c_str(), ".tif", 12, name), -16);
  // Exactly MAX_CHAR - 1 characters still fit.
  const std::string fits(MAX_CHAR - 1 - 4, 'f');
  EXPECT_EQ(CreaNome(fits.c_str(), "", "", ".tif", 0, name), 0);
  EXPECT_EQ(std::strlen(name), size_t(MAX_CHAR - 1));
}

// The files a pair reads, named for a report as the reader names them: both
// frames of the two-file modes (references aside), the one file of the
// single-file modes, the sequence file for ".seq".
TEST(ImgPairNames, FilesOfAPairAsTheReaderNamesThem) {
  const struct {
    int pairMode;
    const char *ext, *names;
  } cases[] = {
      {1, ".tif", "d/img0012a.tif and d/img0012b.tif"},
      {-1, ".tif", "d/img0012a.tif and d/img0012b.tif"},
      {2, ".tif", "d/img0012_1.tif and d/img0012_2.tif"},
      {3, ".tif", "d/imga0012.tif and d/imgb0012.tif"},
      {4, ".tif", "d/img0012.LA.tif and d/img0012.LB.tif"},
      {5, ".tif", "d/img0012.RA.tif and d/img0012.RB.tif"},
      {6, ".tif", "d/img0012.tif and d/img0013.tif"},
      {0, ".tif", "d/img0012.tif"},
      {7, ".tif", "d/img0012.tif"},
      {256, ".tif", "d/img0012.tif"},
      {-7, ".tif", "d/img0012.tif"},
      {1, ".SEQ", "d/img.SEQ"},
  };
  for (const auto &c : cases) {
    char names[MAX_CHAR];
    EXPECT_EQ(NomiCoppia("d/", "img", "0012", c.ext, c.pairMode, names), 0) << c.pairMode;
    EXPECT_STREQ(names, c.names) << c.pairMode;
  }
  // Names that do not fit together are reported, not cut.
  const std::string dir(600, 'd');
  char names[MAX_CHAR];
  EXPECT_EQ(NomiCoppia(dir.c_str(), "img", "0012", ".tif", 1, names), -16);
  EXPECT_STREQ(names, "");
  EXPECT_EQ(NomiCoppia(dir.c_str(), "img", "0012", ".tif", 0, names), 0);
}

// The names match the files the reader opens: with frame A missing it names
// frame A, with both present frame B.
TEST(ImgPairNames, FilesOfAPairMatchWhatTheReaderReads) {
  TempDir d;
  writeTif(d.path() + "p0001b.tif", 8, 10, 10, pxB8);
  Outs missing;
  EXPECT_EQ(missing.call(d.path(), "p", "0001", ".tif", 4, 4, 0, 0, 1, 0), -3);
  writeTif(d.path() + "p0001a.tif", 8, 10, 10, pxA8);
  Outs ok;
  EXPECT_EQ(ok.call(d.path(), "p", "0001", ".tif", 4, 4, 0, 0, 1, 0), 1);
  char names[MAX_CHAR];
  ASSERT_EQ(NomiCoppia(d.path().c_str(), "p", "0001", ".tif", 1, names), 0);
  EXPECT_EQ(std::string(names), std::string(missing.name) + " and " + ok.name);
}

// ------------------------------------------------------------ pair modes

TEST(ImgPairRead, ReferencesAreSubtractedFromEachFrame) {
  TempDir d;
  const int W = 9, H = 7;
  auto refA = [](int r, int c) { return 300 + 40 * r + 2 * c - 1; };  // A - ref: 1 - c, clipped
  auto refB = [](int r, int c) { return 8990 + 50 * r + c * 4; };
  writeTif(d.path() + "img0007a.tif", 16, W, H, pxA);
  writeTif(d.path() + "img0007b.tif", 16, W, H, pxB);
  writeTif(d.path() + "imga.tif", 16, W, H, refA);
  writeTif(d.path() + "imgb.tif", 16, W, H, refB);
  Outs o;
  char number[] = "0007";
  ASSERT_EQ(o.call(d.path(), "img", number, ".tif", 4, 3, 2, 1, -1, 0), 2);
  EXPECT_STREQ(number, "0007");
  EXPECT_EQ(o.a8, nullptr);
  EXPECT_EQ(o.b8, nullptr);
  EXPECT_EQ(std::string(o.name), d.path() + "img0007b.tif");
  auto clip = [](const PixelFn &f, const PixelFn &g) {
    return [=](int r, int c) { return std::max(f(r, c) - g(r, c), 0); };
  };
  EXPECT_EQ(toMat(o.a16, 3, 4), region(clip(pxA, refA), 2, 1, 3, 4));
  EXPECT_EQ(toMat(o.b16, 3, 4), region(clip(pxB, refB), 2, 1, 3, 4));
}

TEST(ImgPairRead, ReferenceFailuresNameTheReference) {
  TempDir d;
  const int W = 9, H = 7;
  writeTif(d.path() + "img0007a.tif", 16, W, H, pxA);
  writeTif(d.path() + "img0007b.tif", 16, W, H, pxB);
  {
    Outs o;  // no reference on disk
    EXPECT_EQ(o.call(d.path(), "img", "0007", ".tif", 4, 3, 0, 0, -1, 0), -2000);
    EXPECT_EQ(std::string(o.name), d.path() + "imga.tif");
    EXPECT_TRUE(o.unchanged());
  }
  writeTif(d.path() + "imga.tif", 8, W, H, pxA8);
  {
    Outs o;
    EXPECT_EQ(o.call(d.path(), "img", "0007", ".tif", 4, 3, 0, 0, -1, 0), -103);
    EXPECT_EQ(std::string(o.name), d.path() + "imga.tif");
    EXPECT_TRUE(o.unchanged());
  }
  writeTif(d.path() + "imga.tif", 16, W - 1, H, pxA);
  {
    Outs o;  // a narrower reference would be read past its rows
    EXPECT_EQ(o.call(d.path(), "img", "0007", ".tif", 4, 3, 0, 0, -1, 0), -101);
    EXPECT_TRUE(o.unchanged());
  }
  writeTif(d.path() + "imga.tif", 16, W, H, pxA);
  {
    Outs o;  // frame B's reference missing: frame A's zone must not leak
    EXPECT_EQ(o.call(d.path(), "img", "0007", ".tif", 4, 3, 0, 0, -1, 0), -2000);
    EXPECT_EQ(std::string(o.name), d.path() + "imgb.tif");
    EXPECT_TRUE(o.unchanged());
  }
}

TEST(ImgPairRead, SingleFileModeCutsFrameBBelowFrameA) {
  TempDir d;
  const int W = 8, H = 2048;
  writeB16(d.path() + "tall.b16", W, H, [](int r, int c) { return r * 8 + c; });
  {
    Outs o;
    ASSERT_EQ(o.call(d.path(), "tall", "", ".b16", W, 1000, 48, 0, 1000, 0), 2);
    EXPECT_EQ(o.a16[0][0], 48 * 8);
    EXPECT_EQ(o.b16[0][0], 1048 * 8);
    EXPECT_EQ(o.b16[999][7], 2047 * 8 + 7);
    EXPECT_EQ(o.a8, nullptr);
  }
  {
    Outs o;
    EXPECT_EQ(o.call(d.path(), "tall", "", ".b16", W, 1000, 49, 0, 1000, 0), -101);
    EXPECT_TRUE(o.unchanged());
    EXPECT_EQ(std::string(o.name), d.path() + "tall.b16");
  }
  {
    Outs o;  // pair mode 0: frame A only, both B outputs cleared
    ASSERT_EQ(o.call(d.path(), "tall", "", ".b16", 3, 2, 5, 4, 0, 0), 2);
    EXPECT_EQ(o.b16, nullptr);
    EXPECT_EQ(o.b8, nullptr);
    EXPECT_EQ(o.a8, nullptr);
    EXPECT_EQ(o.a16[1][2], 6 * 8 + 6);
  }
}

// Pair mode 6 pairs the numbers n and n + 1 without touching the number text.
TEST(ImgPairRead, ConsecutiveNumbersMode) {
  TempDir d;
  writeTif(d.path() + "img0099.tif", 8, 6, 5, pxA8);
  writeTif(d.path() + "img0100.tif", 8, 6, 5, pxB8);
  Outs o;
  char number[] = "0099";
  ASSERT_EQ(o.call(d.path(), "img", number, ".tif", 6, 5, 0, 0, 6, 0), 1);
  EXPECT_STREQ(number, "0099");
  EXPECT_EQ(o.a16, nullptr);
  EXPECT_EQ(toMat(o.a8, 5, 6), region(pxA8, 0, 0, 5, 6));
  EXPECT_EQ(toMat(o.b8, 5, 6), region(pxB8, 0, 0, 5, 6));
}

// Every code, both depths, a two-file and a single-file mode. The zone is
// 5 wide and 3 high and the image ends exactly where the region read ends,
// so a zone of the wrong shape reads outside the image.
class ImgPairOrient : public ::testing::TestWithParam<int> {};

TEST_P(ImgPairOrient, ZonesMatchTheTurnedRegion) {
  const int code = GetParam();
  const int width = 5, height = 3, row0 = 2, col0 = 4, shift = 7;
  const int W = col0 + width, H = row0 + height;
  const bool odd = code & 1;
  const int zr = odd ? width : height, zc = odd ? height : width;
  TempDir d;
  for (int depth : {8, 16}) {
    const PixelFn fa = depth == 8 ? PixelFn(pxA8) : PixelFn(pxA);
    const PixelFn fb = depth == 8 ? PixelFn(pxB8) : PixelFn(pxB);
    const std::string tag = depth == 8 ? "e" : "s";
    writeTif(d.path() + tag + "1a.tif", depth, W, H, fa);
    writeTif(d.path() + tag + "1b.tif", depth, W, H, fb);
    // One tall image: frame B `shift` rows below frame A.
    writeTif(d.path() + tag + "1.tif", depth, W, H + shift,
             [&](int r, int c) { return r < H ? fa(r, c) : fb(r - shift, c); });
    const Mat wantA = oracle(code, region(fa, row0, col0, height, width));
    const Mat wantB2 = oracle(code, region(fb, row0, col0, height, width));
    const Mat wantB1 = oracle(code, region([&](int r, int c) { return r < H ? fa(r, c) : fb(r - shift, c); },
                                           row0 + shift, col0, height, width));
    ASSERT_EQ(wantA.size(), size_t(zr));
    for (int mode : {1, shift}) {
      Outs o;
      const int rc = o.call(d.path(), tag.c_str(), "1", ".tif", width, height, row0, col0, mode, code);
      ASSERT_EQ(rc, depth / 8) << "depth " << depth << " mode " << mode;
      const Mat gotA = depth == 8 ? toMat(o.a8, zr, zc) : toMat(o.a16, zr, zc);
      const Mat gotB = depth == 8 ? toMat(o.b8, zr, zc) : toMat(o.b16, zr, zc);
      EXPECT_EQ(gotA, wantA) << "depth " << depth << " mode " << mode;
      EXPECT_EQ(gotB, mode == 1 ? wantB2 : wantB1) << "depth " << depth << " mode " << mode;
      // Zones are whole AmallocArray matrices of the documented shape.
      if (depth == 8)
        EXPECT_EQ(o.a8[zr - 1] - o.a8[0], (zr - 1) * zc);
      else
        EXPECT_EQ(o.a16[zr - 1] - o.a16[0], (zr - 1) * zc);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllCodes, ImgPairOrient, ::testing::Range(0, 8));

TEST(ImgPairRead, QuarterTurnGivesWidthRowsInBothModes) {
  TempDir d;
  writeTif(d.path() + "q1a.tif", 16, 80, 40, pxA);
  writeTif(d.path() + "q1b.tif", 16, 80, 40, pxB);
  writeTif(d.path() + "q1.tif", 16, 80, 80, pxA);
  for (int mode : {1, 40}) {
    Outs o;
    ASSERT_EQ(o.call(d.path(), "q", "1", ".tif", 64, 32, 0, 0, mode, 1), 2);
    // 64 rows of 32 columns: the last element of the last row is the
    // region's top-right pixel turned clockwise.
    EXPECT_EQ(o.a16[63][31], pxA(0, 63));
    EXPECT_EQ(o.b16[63] - o.b16[0], 63 * 32);
  }
}

TEST(ImgPairRead, FailuresLeaveOutputsAndReportTheFile) {
  TempDir d;
  writeTif(d.path() + "m1a.tif", 8, 10, 10, pxA8);
  writeTif(d.path() + "m1b.tif", 16, 10, 10, pxB);
  writeTif(d.path() + "ok1a.tif", 8, 10, 10, pxA8);
  writeTif(d.path() + "ok1b.tif", 8, 10, 10, pxB8);
  struct Case {
    const char *what, *root;
    int width, height, row0, col0, pairMode, orient, code;
    const char *file;  // expected in the name buffer
  };
  const std::vector<Case> cases = {
      {"frames of different depth", "m", 4, 4, 0, 0, 1, 0, -103, "m1b.tif"},
      {"negative row", "ok", 4, 4, -1, 0, 1, 0, -101, "ok1a.tif"},
      {"negative column", "ok", 4, 4, 0, -2, 1, 0, -101, "ok1a.tif"},
      {"orientation 8", "ok", 4, 4, 0, 0, 1, 8, -101, "ok1a.tif"},
      {"empty zone", "ok", 0, 4, 0, 0, 1, 0, -101, "ok1a.tif"},
      {"too wide", "ok", 8, 4, 0, 3, 1, 0, -101, "ok1a.tif"},
      {"too high for frame B", "ok1a", 4, 4, 0, 0, 7, 0, -101, "ok1a.tif"},
      {"huge frame-B offset", "ok1a", 4, 4, 0, 0, 2147483647, 0, -101, "ok1a.tif"},
      {"lowest pair mode", "ok1a", 4, 4, 0, 0, -2147483647 - 1, 0, -101, "ok1a.tif"},
      {"frame B missing", "missing", 4, 4, 0, 0, 1, 0, -3, "missing1a.tif"},
  };
  for (const Case &c : cases) {
    Outs o;
    const char *number = std::strncmp(c.root, "ok1a", 4) == 0 ? "" : "1";
    EXPECT_EQ(o.call(d.path(), c.root, number, ".tif", c.width, c.height, c.row0, c.col0,
                     c.pairMode, c.orient),
              c.code)
        << c.what;
    EXPECT_TRUE(o.unchanged()) << c.what;
    EXPECT_EQ(std::string(o.name), d.path() + c.file) << c.what;
  }
}

// A sequence file gives frames n and n + 1 stacked, whatever the case of its
// extension: with the frame height as pair mode the zones come from frame n
// and frame n + 1 at the same place.
TEST(ImgPairRead, SequenceFilesAnyCase) {
  TempDir d;
  const int W = 6, rows = 8;  // pair mode 8: a single-file mode
  auto px = [](int r, int c) { return 10 * r + c; };
  writeSeq(d.path() + "rec.SEQ", W, rows, 5, px);
  Outs o;
  ASSERT_EQ(o.call(d.path(), "rec", "3", ".SEQ", 3, 2, 1, 2, rows, 0), 2);
  EXPECT_EQ(std::string(o.name), d.path() + "rec.SEQ");
  EXPECT_EQ(o.a16[0][0], px(1, 2) + 300);
  EXPECT_EQ(o.b16[1][2], px(2, 4) + 400);

  Outs two;  // a two-file mode cuts both zones from frame n
  ASSERT_EQ(two.call(d.path(), "rec", "3", ".SEQ", 3, 2, 1, 2, 1, 0), 2);
  EXPECT_EQ(two.a16[0][0], px(1, 2) + 300);
  EXPECT_EQ(two.b16[0][0], px(1, 2) + 300);

  Outs bad;
  EXPECT_EQ(bad.call(d.path(), "rec", "5", ".seq", 3, 2, 1, 2, rows, 0), -16);  // no rec.seq
  EXPECT_EQ(bad.call(d.path(), "rec", "5", ".SEQ", 3, 2, 1, 2, rows, 0), -3);   // no frame 6
  EXPECT_TRUE(bad.unchanged());
}

// A pair refused by the pair itself leaves what was found for the reading
// thread: both depths (-103), or the size a zone needs beside the size of
// the very file it does not fit (-101): frame B's own when it is B that is
// too small, frame B's offset in the one-file modes, a sequence's frames in
// the pair mode of their height, a reference smaller than its image. The
// next call forgets it.
TEST(ImgPairRead, RefusalsOfThePairSayWhatWasFound) {
  TempDir d;
  const std::string p = d.path();
  writeTif(p + "m1a.tif", 8, 10, 10, pxA8);
  writeTif(p + "m1b.tif", 16, 10, 10, pxB);
  writeTif(p + "s1a.tif", 16, 12, 9, pxA);
  writeTif(p + "s1b.tif", 16, 11, 6, pxB);  // 11 x 6: shorter than A
  writeTif(p + "r7a.tif", 16, 12, 9, pxA);
  writeTif(p + "r7b.tif", 16, 12, 9, pxB);
  writeTif(p + "ra.tif", 8, 12, 9, pxA8);  // frame A's reference, 8-bit
  writeTif(p + "q7a.tif", 16, 12, 9, pxA);
  writeTif(p + "qa.tif", 16, 10, 9, pxA);  // a reference narrower than its image
  writeSeq(p + "run.seq", 6, 40, 3, [](int r, int c) { return r + c; });
  struct Case {
    const char *what, *root, *number, *ext;
    int height, row0, pairMode, code;
    const char *file;    // the file refused
    const char *motivo;  // MotivoCoppia ("%d" the folder); nullptr none
    const char *zona;    // MotivoZona ("%d" the folder); nullptr none
  } cases[] = {
      {"frames of 8 and 16 bits", "m", "1", ".tif", 4, 0, 1, -103, "m1b.tif",
       "frame B is 16-bit and frame A %dm1a.tif 8-bit: both need one depth", nullptr},
      {"reference of another depth", "r", "7", ".tif", 4, 0, -1, -103, "ra.tif",
       "the reference is 8-bit and its image %dr7a.tif 16-bit: both need one depth", nullptr},
      {"frame B too short", "s", "1", ".tif", 8, 0, 1, -101, "s1b.tif", nullptr,
       "the region of 4 x 8 pixels (width x height) from row 0, column 0 needs an image of 4 x "
       "8; the image is 11 x 6"},
      {"frame A too short", "s", "1", ".tif", 10, 0, 1, -101, "s1a.tif", nullptr,
       "the region of 4 x 10 pixels (width x height) from row 0, column 0 needs an image of 4 x "
       "10; the image is 12 x 9"},
      {"frame B below frame A", "s1a", "", ".tif", 5, 0, 7, -101, "s1a.tif", nullptr,
       "the region of 4 x 5 pixels (width x height) from row 0, column 0, frame B 7 rows lower, "
       "needs an image of 4 x 12; the image is 12 x 9"},
      {"reference narrower than its image", "q", "7", ".tif", 4, 0, -1, -101, "qa.tif", nullptr,
       "the reference is 10 x 9 pixels (width x height) and its image %dq7a.tif 12 x 9: the "
       "zones are cut from both at one place"},
      // Frames n and n + 1 of 40 rows are 80 rows stacked; the region must
      // fit one frame, and the words give the frame's size.
      {"sequence region below its frame", "run", "1", ".seq", 40, 1, 40, -101, "run.seq", nullptr,
       "the region of 4 x 40 pixels (width x height) from row 1, column 0 of each frame needs "
       "frames of 4 x 41; the frames of the sequence are 6 x 40"},
      {"sequence in another one-file mode", "run", "1", ".seq", 40, 1, 50, -101, "run.seq",
       nullptr,
       "the region of 4 x 40 pixels (width x height) from row 1, column 0, frame B 50 rows lower, "
       "needs 4 x 91 of frames n and n + 1 one above the other, which are 6 x 80 (frames of 6 x "
       "40)"},
      {"no region", "s", "1", ".tif", 0, 0, 1, -101, "s1a.tif", nullptr,
       "no region of an image: 4 x 0 pixels (width x height) from row 0, column 0, orientation 0 "
       "(sides of 1 or more, an origin of 0 or more and an orientation of 0 to 7 are needed)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outs o;
    ASSERT_EQ(o.call(p, c.root, c.number, c.ext, 4, c.height, c.row0, 0, c.pairMode, 0), c.code);
    ASSERT_EQ(std::string(o.name), p + c.file);
    const char *m = MotivoCoppia(o.name);
    EXPECT_EQ(c.motivo ? WithFolder(c.motivo, p) : "", m ? m : "");
    const char *z = MotivoZona(o.name);
    EXPECT_EQ(c.zona ? WithFolder(c.zona, p) : "", z ? z : "");
    // Only the file refused is described.
    EXPECT_EQ(nullptr, MotivoCoppia((p + "m1a.tif").c_str()));
    EXPECT_EQ(nullptr, MotivoZona((p + "other.tif").c_str()));
  }
  // A pair that reads forgets the last refusal.
  Outs bad, good, short_, good2;
  ASSERT_EQ(bad.call(p, "m", "1", ".tif", 4, 4, 0, 0, 1, 0), -103);
  ASSERT_EQ(good.call(p, "r", "7", ".tif", 4, 4, 0, 0, 1, 0), 2);
  EXPECT_EQ(nullptr, MotivoCoppia((p + "m1b.tif").c_str()));
  ASSERT_EQ(short_.call(p, "s", "1", ".tif", 4, 8, 0, 0, 1, 0), -101);
  ASSERT_EQ(good2.call(p, "r", "7", ".tif", 4, 4, 0, 0, 1, 0), 2);
  EXPECT_EQ(nullptr, MotivoZona((p + "s1b.tif").c_str()));
}

// A camera sequence in a two-file pair mode cuts both frames from frame n:
// told apart from every other combination, and its refusal names the frame
// height the pair mode must be, read from the file.
TEST(ImgPairRead, SequenceInATwoFileModeIsToldWithItsFrameHeight) {
  for (int mode : {1, 3, 6, -1, -6})
    for (const char *ext : {".seq", ".SEQ"})
      EXPECT_TRUE(CoppiaSeqDueFile(ext, mode)) << ext << mode;
  for (int mode : {0, 7, 8, -7, 64, -2147483647 - 1})
    EXPECT_FALSE(CoppiaSeqDueFile(".seq", mode)) << mode;
  EXPECT_FALSE(CoppiaSeqDueFile(".tif", 1));
  EXPECT_FALSE(CoppiaSeqDueFile(".seq2", 1));

  TempDir d;
  auto px = [](int r, int c) { return r + c; };
  writeSeq(d.path() + "tall.seq", 6, 40, 3, px);
  writeSeq(d.path() + "seven.seq", 6, 7, 3, px);
  writeSeq(d.path() + "low.seq", 6, 6, 3, px);
  writeSeq(d.path() + "single.seq", 6, 40, 1, px);
  const std::string intro = " is a camera sequence: number n reads frames n and n + 1 stacked in "
                            "one image, and both frames would be cut from frame n, measured "
                            "against itself; ";
  const std::string cannot = "the one-file modes start at 7: frames this small cannot be paired";
  struct Case {
    const char *file;
    int number;
    const char *what;
    std::string words;  // after the introduction
  } cases[] = {
      {"tall.seq", 1, "the pair mode", "set the pair mode to the frame height, 40"},
      // The frames of a number past the first pair: the height is the same.
      {"tall.seq", 2, "Sfas", "set Sfas to the frame height, 40"},
      // 7 is the smallest one-file mode, 6 the largest two-file one.
      {"seven.seq", 1, "Sfas", "set Sfas to the frame height, 7"},
      {"low.seq", 1, "the pair mode",
       "the pair mode would have to be the frame height, 6, but " + cannot},
      // A range the frames do not cover is said with the height, which the
      // header holds whatever the frames.
      {"tall.seq", 9, "Sfas",
       "set Sfas to the frame height, 40; and the range does not fit the file: number 9 reads "
       "frames 9 and 10, but the file's numbers run from 1 to 2"},
      {"tall.seq", 0, "the pair mode",
       "set the pair mode to the frame height, 40; and the range does not fit the file: number 0 "
       "reads frames 0 and 1, but the file's numbers run from 1 to 2"},
      {"single.seq", 1, "Sfas",
       "set Sfas to the frame height, 40; and the range does not fit the file: number n reads "
       "frames n and n + 1, but the file holds no two frames"},
      {"none.seq", 1, "the pair mode",
       std::string("set the pair mode to the frame height of the file (it cannot be read: cannot "
                   "be opened: ") +
           std::strerror(ENOENT) + ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.number));
    char out[MAX_CHAR];
    MotivoSeqDueFile((d.path() + c.file).c_str(), c.number, c.what, out, sizeof out);
    EXPECT_EQ(d.path() + c.file + intro + c.words, out);
  }
}

// A camera sequence in a one-file pair mode: frame A (rows row0 ..
// row0 + height - 1 of frames n and n + 1 stacked) and frame B (|mode| rows
// lower) must each lie inside one frame. Frames of 128 rows: rows 0..127 are
// frame n, 128..255 frame n + 1. The frame height, and a mode that splits a
// double exposure inside one frame, pass; a frame across row 128 is refused
// with its rows; rows past frame n + 1 are the pair reader's to refuse. Only
// the frames a job measures count: frame A alone (esposizioni 1) or frame B
// alone (-1).
TEST(ImgPairRead, SequenceFramesMustEachLieInsideOneFrame) {
  TempDir d;
  writeSeq(d.path() + "rec.seq", 4, 128, 3, [](int r, int c) { return r + c; });
  const std::string rec = d.path() + "rec.seq";
  const std::string file = " of frames n and n + 1 one above the other, across both: " + rec +
                           " is a camera sequence of frames of 128 rows (frame n rows 0 to 127, "
                           "frame n + 1 rows 128 to 255), and ";
  const std::string both = "frames A and B must each lie inside one frame";
  const std::string height = "; set the pair mode to the frame height, 128, to pair frame n with "
                             "frame n + 1";
  const std::string onlyB = "frame B, the only frame read, must lie inside one frame";
  const std::string heightB = "; set the pair mode to the frame height, 128, to read frame B from "
                              "frame n + 1 at the region's place";
  const std::string keep = "; keep the region inside one frame";
  struct Case {
    const char *what;
    int mode, row0, height;
    std::string words;  // "" accepted
    int esposizioni = 0;
  } cases[] = {
      {"frame height", 128, 0, 128, ""},
      {"frame height with its reference", -128, 0, 128, ""},
      {"double exposure split at half the height", 64, 0, 64, ""},
      // B ends on the last row of frame n; one row lower it is in n + 1.
      {"split, frame B ending on the frame's last row", 64, 1, 63, ""},
      {"split, frame B one row further", 64, 2, 63,
       "cuts frame B from rows 66 to 128" + file + both +
           " (the region from row 2, 63 rows high, frame B 64 rows lower)" + height},
      {"split, frame B one row taller", 64, 0, 65,
       "cuts frame B from rows 64 to 128" + file + both +
           " (the region from row 0, 65 rows high, frame B 64 rows lower)" + height},
      {"the mode a row short of the frame height", 100, 0, 128,
       "cuts frame B from rows 100 to 227" + file + both +
           " (the region from row 0, 128 rows high, frame B 100 rows lower)" + height},
      {"with a reference", -100, 0, 128,
       "cuts frame B from rows 100 to 227" + file + both +
           " (the region from row 0, 128 rows high, frame B 100 rows lower)" + height},
      {"both frames across", 7, 100, 60,
       "cuts frame A from rows 100 to 159 and frame B from rows 107 to 166" + file + both +
           " (the region from row 100, 60 rows high, frame B 7 rows lower)" + height},
      // Frame A inside frame n, frame B inside frame n + 1 at another place
      // in its frame: every displacement would gain mode - 128 rows.
      {"frame B two rows lower in frame n + 1", 130, 0, 100,
       "pairs frame A from rows 0 to 99 (frame n) with frame B from rows 130 to 229 (rows 2 to "
       "101 of frame n + 1): " + rec + " is a camera sequence of frames of 128 rows, and frame "
       "B would lie 2 rows lower in its frame than frame A, which every displacement would "
       "measure" + height},
      {"frame B higher in frame n + 1", 100, 50, 50,
       "pairs frame A from rows 50 to 99 (frame n) with frame B from rows 150 to 199 (rows 22 "
       "to 71 of frame n + 1): " + rec + " is a camera sequence of frames of 128 rows, and "
       "frame B would lie 28 rows higher in its frame than frame A, which every displacement "
       "would measure" + height},
      {"frame B one row lower than the frame height", 129, 0, 127,
       "pairs frame A from rows 0 to 126 (frame n) with frame B from rows 129 to 255 (rows 1 to "
       "127 of frame n + 1): " + rec + " is a camera sequence of frames of 128 rows, and frame "
       "B would lie 1 row lower in its frame than frame A, which every displacement would "
       "measure" + height},
      {"frame B one row higher than the frame height", 127, 1, 50,
       "pairs frame A from rows 1 to 50 (frame n) with frame B from rows 128 to 177 (rows 0 to "
       "49 of frame n + 1): " + rec + " is a camera sequence of frames of 128 rows, and frame "
       "B would lie 1 row higher in its frame than frame A, which every displacement would "
       "measure" + height},
      // Frame B starting on the first row of frame n + 1 is inside it.
      {"frame B from the first row of frame n + 1", 100, 28, 50,
       "pairs frame A from rows 28 to 77 (frame n) with frame B from rows 128 to 177 (rows 0 to "
       "49 of frame n + 1): " + rec + " is a camera sequence of frames of 128 rows, and frame "
       "B would lie 28 rows higher in its frame than frame A, which every displacement would "
       "measure" + height},
      {"frame height, region ending on frame n's last row", 128, 27, 100, ""},
      {"split of frame n + 1", 10, 130, 50, ""},
      // Mode 0 reads frame A alone.
      {"frame A alone inside frame n + 1", 0, 128, 128, ""},
      {"frame A alone ending on the frame's last row", 0, 64, 64, ""},
      {"frame A alone one row further", 0, 65, 64,
       "cuts frame A from rows 65 to 128" + file +
           "frame A must lie inside one frame (the region from row 65, 64 rows high); keep the "
           "region inside one frame"},
      // Past frame n + 1: the pair reader says what the region needs.
      {"frame A across, frame B ending on the pair's last row", 100, 28, 128,
       "cuts frame A from rows 28 to 155" + file + both +
           " (the region from row 28, 128 rows high, frame B 100 rows lower)" + height},
      {"frame A across, frame B one row past the pair", 100, 29, 128, ""},
      {"frame B below the pair", 100, 0, 160, ""},
      {"frame height, region below its frame", 128, 10, 128, ""},
      {"two-file mode", 1, 100, 128, ""},
      // The largest two-file mode: frame B would run across the frames in
      // a one-file mode 6.
      {"two-file mode 6", 6, 0, 128, ""},
      {"two-file mode -6", -6, 0, 128, ""},
      {"no region", 100, 0, 0, ""},
      // With no rows, frame A would end above frame B inside frame n + 1.
      {"no region, frame B in frame n + 1", 130, 0, 0, ""},
      {"negative row", 100, -5, 128, ""},

      // Frame A alone: frame B's place does not matter, frame A's does.
      {"A alone, frame B across", 100, 0, 128, "", 1},
      {"A alone, frame B two rows lower in frame n + 1", 130, 0, 100, "", 1},
      {"A alone, frame B in frame n + 1 from its first row", 100, 28, 50, "", 1},
      {"A alone, frame A across", 100, 28, 128,
       "cuts frame A from rows 28 to 155" + file +
           "frame A must lie inside one frame (the region from row 28, 128 rows high)" + keep,
       1},
      {"A alone, both across", 7, 100, 60,
       "cuts frame A from rows 100 to 159" + file +
           "frame A must lie inside one frame (the region from row 100, 60 rows high)" + keep,
       1},
      {"A alone, frame B past the pair", 100, 29, 128, "", 1},
      {"A alone, frame height", 128, 0, 128, "", 1},

      // Frame B alone: frame A's place does not matter; frame B's, across
      // both frames or at another place of frame n + 1 than the region
      // (which moves the part measured), does.
      {"B alone, frame B across", 100, 0, 128,
       "cuts frame B from rows 100 to 227" + file + onlyB +
           " (the region from row 0, 128 rows high, frame B 100 rows lower)" + heightB,
       -1},
      {"B alone, both across", 7, 100, 60,
       "cuts frame B from rows 107 to 166" + file + onlyB +
           " (the region from row 100, 60 rows high, frame B 7 rows lower)" + heightB,
       -1},
      {"B alone, frame B two rows lower in frame n + 1", 130, 0, 100,
       "cuts frame B, the only frame read, from rows 130 to 229 (rows 2 to 101 of frame n + 1): " +
           rec + " is a camera sequence of frames of 128 rows, and frame B would lie 2 rows "
           "lower in its frame than the region (from row 0, 100 rows high), which moves the part "
           "of the image measured" + heightB,
       -1},
      // Frame A across does not matter; frame B, 28 rows higher than the
      // region in frame n + 1, does.
      {"B alone, frame A across, frame B higher in frame n + 1", 100, 120, 10,
       "cuts frame B, the only frame read, from rows 220 to 229 (rows 92 to 101 of frame n + 1): " +
           rec + " is a camera sequence of frames of 128 rows, and frame B would lie 28 rows "
           "higher in its frame than the region (from row 120, 10 rows high), which moves the "
           "part of the image measured" + heightB,
       -1},
      {"B alone, frame B one row higher", 127, 1, 50,
       "cuts frame B, the only frame read, from rows 128 to 177 (rows 0 to 49 of frame n + 1): " +
           rec + " is a camera sequence of frames of 128 rows, and frame B would lie 1 row "
           "higher in its frame than the region (from row 1, 50 rows high), which moves the part "
           "of the image measured" + heightB,
       -1},
      {"B alone, frame height", 128, 0, 128, "", -1},
      {"B alone, frame height, region ending on frame n's last row", 128, 27, 100, "", -1},
      {"B alone, double exposure split", 64, 0, 64, "", -1},
      {"B alone, split of frame n + 1", 10, 130, 50, "", -1},
      {"B alone, split of frame n + 1 from its first row", 10, 128, 50, "", -1},
      {"B alone, frame B past the pair", 100, 29, 128, "", -1},
      // Mode 0 has frame A alone whatever the job measures.
      {"B alone in mode 0, frame A inside frame n + 1", 0, 128, 128, "", -1},
      {"B alone in mode 0, frame A across", 0, 65, 64,
       "cuts frame A from rows 65 to 128" + file +
           "frame A must lie inside one frame (the region from row 65, 64 rows high)" + keep,
       -1},
      {"A alone in mode 0, frame A across", 0, 65, 64,
       "cuts frame A from rows 65 to 128" + file +
           "frame A must lie inside one frame (the region from row 65, 64 rows high)" + keep,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char out[MAX_CHAR] = "";
    const bool refused =
        CoppiaSeqTraFotogrammi(rec.c_str(), c.mode, c.row0, c.height, "the pair mode", out,
                               sizeof out, c.esposizioni);
    EXPECT_EQ(!c.words.empty(), refused);
    EXPECT_EQ(c.words, out);
  }
  // A file whose header cannot be read: its pairs say why.
  char out[MAX_CHAR] = "";
  EXPECT_FALSE(CoppiaSeqTraFotogrammi((d.path() + "none.seq").c_str(), 100, 0, 128,
                                      "the pair mode", out, sizeof out));
  EXPECT_STREQ("", out);
}

TEST(ImgPairRecord, AllocateAndRelease) {
  RdIm r;
  RdImInit(&r);
  EXPECT_EQ(AllocaRdIm(&r, 3, 4, 2, 3), 0);
  EXPECT_NE(r.zoneA16, nullptr);
  EXPECT_NE(r.zoneB16, nullptr);
  EXPECT_EQ(r.zoneA8, nullptr);
  EXPECT_EQ(AllocaRdIm(&r, 3, 4, 5, 3), 0);  // unknown depth: nothing
  EXPECT_EQ(r.zoneA8, nullptr);
  EXPECT_EQ(AllocaRdIm(&r, 2, 2, 1, 2), 0);
  EXPECT_NE(r.zoneB8, nullptr);
  r.img16 = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 2, 2));
  EXPECT_EQ(DeallocaRdIm(&r), 0);
  EXPECT_EQ(r.img16, nullptr);
  EXPECT_NE(r.zoneA16, nullptr);
  EXPECT_EQ(DeallocaTuttoRdIm(&r), 0);
  EXPECT_EQ(r.zoneA16, nullptr);
  EXPECT_EQ(r.zoneB8, nullptr);
}

}  // namespace
