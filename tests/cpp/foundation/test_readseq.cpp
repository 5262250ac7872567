// Camera sequence reader: files are composed byte by byte here, in either
// byte order of the frame block, with the checksum computed over big-endian
// values (the reader sums the words as stored).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ReadImg.h"
#include "foundation/ReadSeq.h"
#include "foundation/all_deall.h"
#include "support/common_text.h"
#include "support/limited_child.h"
#include "support/seq_file.h"
#include "support/test_files.h"

namespace {

using namespace seqfile;

void writeBytes(const std::string &path, const Bytes &bytes) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
  }
  std::fclose(fp);
}

struct Result {
  int rc;
  long w = -1, h = -1;
  std::vector<std::vector<uint16_t>> m;
};

Result readSeq(const std::string &path, int n) {
  Result r;
  uint16_t **out = reinterpret_cast<uint16_t **>(0x10);
  r.rc = ReadImg3000(path.c_str(), &r.w, &r.h, &out, n);
  if (r.rc == 0) {
    for (long i = 0; i < r.h; ++i) r.m.emplace_back(out[i], out[i] + r.w);
    handmade_aligned_free(out);
  } else {
    EXPECT_EQ(out, reinterpret_cast<uint16_t **>(0x10)) << "output written on failure";
    EXPECT_EQ(r.w, -1);
    EXPECT_EQ(r.h, -1);
  }
  return r;
}

Result readSpec(const SeqSpec &s, int n) {
  TempDir d;
  const std::string p = d.file("rec.seq");
  writeBytes(p, buildSeq(s));
  return readSeq(p, n);
}

// With a = 2, c = 0, k = 0, b = 0 the linearisation is the identity
// (v = p + 0.75, truncated).
TEST(ReadSeq, BothByteOrdersGiveTheStackedFramesUnchanged) {
  for (int n : {1, 4, 9}) {
    SeqSpec le, be;
    be.bigEndian = true;
    const Result a = readSpec(le, n), b = readSpec(be, n);
    ASSERT_EQ(a.rc, 0) << n;
    ASSERT_EQ(b.rc, 0) << n;
    EXPECT_EQ(a.w, 5);
    EXPECT_EQ(a.h, 6);
    EXPECT_EQ(a.m, b.m);
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 5; ++col) {
        EXPECT_EQ(a.m[r][col], le.pixel(n, r, col));
        EXPECT_EQ(a.m[3 + r][col], le.pixel(n + 1, r, col));
      }
  }
}

TEST(ReadSeq, FrameNumberMustLeaveRoomForTheSecondFrame) {
  SeqSpec s;
  EXPECT_EQ(readSpec(s, 9).rc, 0);
  EXPECT_EQ(readSpec(s, 10).rc, -3);
  EXPECT_EQ(readSpec(s, 0).rc, -3);
  EXPECT_EQ(readSpec(s, -5).rc, -3);
}

struct LinCase {
  const char *what;
  float a, k;
  int32_t c;
  int16_t b;
  uint16_t p, want;
};
void PrintTo(const LinCase &c, std::ostream *os) { *os << c.what; }

class ReadSeqLinear : public ::testing::TestWithParam<LinCase> {};

// Values worked by hand from v = (a * (d / (1 - k d)) + c) * 0.5 + 0.75, d = p - b.
TEST_P(ReadSeqLinear, PixelIsLinearisedAndClamped) {
  const LinCase &lc = GetParam();
  for (bool big : {false, true}) {
    SeqSpec s;
    s.bigEndian = big;
    s.a = lc.a;
    s.k = lc.k;
    s.c = lc.c;
    s.b = lc.b;
    s.frames = 2;
    s.width = 1;
    s.rows = 1;
    static uint16_t raw;
    raw = lc.p;
    s.pixel = [](int, int, int) { return raw; };
    const Result r = readSpec(s, 1);
    ASSERT_EQ(r.rc, 0) << lc.what;
    EXPECT_EQ(r.m[0][0], lc.want) << lc.what << (big ? " big-endian" : " little-endian");
    EXPECT_EQ(r.m[1][0], lc.want) << lc.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadSeqLinear,
    ::testing::Values(
        LinCase{"identity", 2.f, 0.f, 0, 0, 1234, 1234},
        LinCase{"identity at the top", 2.f, 0.f, 0, 0, 65535, 65535},
        LinCase{"non-linearity 500 -> 1000", 2.f, 0.001f, 0, 0, 500, 1000},
        LinCase{"offset c", 1.f, 0.f, 100, 0, 50, 75},  // (50 + 100) * 0.5 + 0.75
        LinCase{"at the black level", 2.f, 0.f, 0, 100, 100, 0},
        LinCase{"one below the black level", 2.f, 0.f, 0, 100, 99, 0},
        LinCase{"two below: clamped, not wrapped", 2.f, 0.f, 0, 100, 98, 0},
        LinCase{"far below", 2.f, 0.f, 0, 30000, 0, 0},
        LinCase{"above the range clamps", 4.f, 0.f, 0, 0, 60000, 65535},
        LinCase{"zero divisor saturates", 1.f, 0.5f, 0, 0, 2, 65535},  // 1 - 0.5 * 2 = 0
        LinCase{"past the pole", 1.f, 0.5f, 0, 0, 3, 0}));              // r = -6

TEST(ReadSeq, FirstImageEntryWinsAndAllEntriesAreChecked) {
  SeqSpec s;
  s.kinds = {0, 1, 0, 1};  // the fourth points past the end of the file
  EXPECT_EQ(readSpec(s, 2).rc, 0);
  s.kinds = {0, 0};
  TempDir d;
  const std::string p = d.file("none.seq");
  writeBytes(p, buildSeq(s));
  EXPECT_EQ(readSeq(p, 1).rc, -3);
  EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "seq: the directory holds no image-data entry");
}

TEST(ReadSeq, ChangedHeaderOrEntryBytesBreakTheChecksum) {
  SeqSpec s;
  const Bytes good = buildSeq(s);
  TempDir d;
  const std::string p = d.file("t.seq");
  // Unused words too: every byte of header 0..87 and of every entry counts.
  std::vector<size_t> offsets = {0, 5, 23, 50, 56, 60, 71, 72, 85, 88, 95};
  for (size_t e = 0; e < s.kinds.size(); ++e)
    for (size_t i : {0, 3, 4, 9, 40, 56, 63}) offsets.push_back(kDirOffset + 64 * e + i);
  for (size_t off : offsets) {
    Bytes f = good;
    f[off] ^= 0x01;
    writeBytes(p, f);
    EXPECT_EQ(readSeq(p, 1).rc, -3) << "byte " << off;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()),
                 "seq: the checksum does not match the header and the directory")
        << "byte " << off;
  }
  // Bytes outside the header and the directory are not covered.
  Bytes f = good;
  f[kDirOffset + 64 * s.kinds.size() + 3] ^= 0xff;
  writeBytes(p, f);
  EXPECT_EQ(readSeq(p, 1).rc, 0);
}

// Headers that lie, each resealed with a valid checksum so that the lie itself
// is what the reader must catch; each refusal with its reason, as the image
// readers give theirs (the jobs' error texts carry it).
TEST(ReadSeq, LyingHeadersAndTruncatedFilesAreRefusedWithTheirReason) {
  SeqSpec s;
  const Bytes good = buildSeq(s);
  const size_t block = blockOffset(s), entry1 = kDirOffset + 64;
  const char *const dirCut = "seq: the file ends inside its directory";
  const char *const blockCut = "seq: the file ends inside the frame block's header";
  const char *const cut = "seq: the file ends before its last pixel";
  const char *const noMark = "seq: the frame block does not start with a byte-order mark";
  const char *const reserved = "seq: the frame block's header holds non-zero reserved words";
  struct Lie {
    const char *what;
    size_t off;
    uint64_t value;
    int bytes;  // big-endian field size, 0: little-endian 16-bit in the block
    const char *reason;
  };
  const std::vector<Lie> lies = {
      {"version 99", 24, 99, 8, "seq: the version is not 100"},
      {"no entries", 40, 0, 8, "seq: the directory holds no entry"},
      {"entry count * 64 wraps to 0", 40, 1ull << 58, 8, dirCut},
      {"entry count past the end", 40, 1000, 8, dirCut},
      {"entry count all ones", 40, ~0ull, 8, dirCut},
      {"directory past the end", 32, 1ull << 40, 8, dirCut},
      {"directory offset all ones", 32, ~0ull, 8, dirCut},
      // 100 bytes before the end: its first word is a pixel, not a mark.
      {"frame block past the end", entry1 + 24, good.size() - 100, 8, noMark},
      {"frame block offset all ones", entry1 + 24, ~0ull, 8, blockCut},
      {"stride overflows", entry1 + 32, 1ull << 63, 8, cut},
      {"stride past the end", entry1 + 32, 1ull << 20, 8, cut},
      {"more frames than the file holds", entry1 + 48, 11, 8, cut},
      {"byte-order mark 3", block, 3, 0, noMark},
      {"non-zero word 6", block + 6, 1, 0, reserved},
      {"non-zero word 10", block + 10, 1, 0, reserved},
      {"non-zero word 14", block + 14, 1, 0, reserved},
      {"zero width", block + 2, 0, 0, "seq: the width is 0"},
      {"too many rows", block + 16, 60000, 0, cut},
      {"too wide", block + 2, 60000, 0, cut},
  };
  TempDir d;
  const std::string p = d.file("lie.seq");
  for (const Lie &l : lies) {
    Bytes f = good;
    if (l.bytes)
      putBE(f, l.off, l.value, l.bytes);
    else
      putLE(f, l.off, l.value, 2);
    reseal(f);
    writeBytes(p, f);
    const int n = l.off == entry1 + 48 ? 10 : 1;
    EXPECT_EQ(readSeq(p, n).rc, -3) << l.what;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), l.reason) << l.what;
  }
  // Cut anywhere: in the header, the directory, the frame block's header or
  // its acquisition record, the first frame, the last byte of frame 10.
  const struct {
    size_t len;
    const char *reason;
  } cuts[] = {{0, "seq: the file is empty"},
              {1, "seq: the header cannot be read"},
              {95, "seq: the header cannot be read"},
              {kDirOffset + 70, dirCut},
              {block + 10, blockCut},
              {block + 300, blockCut},
              {block + 600, cut},
              {good.size() - 1, cut}};
  for (const auto &c : cuts) {
    writeBytes(p, Bytes(good.begin(), good.begin() + c.len));
    EXPECT_EQ(readSeq(p, 9).rc, -3) << "truncated to " << c.len;
    EXPECT_STREQ(ImgRefusalDetail(p.c_str()), c.reason) << "truncated to " << c.len;
  }
  // Numbers outside the directory's frames.
  writeBytes(p, good);
  EXPECT_EQ(readSeq(p, 10).rc, -3);
  EXPECT_STREQ(ImgRefusalDetail(p.c_str()),
               "seq: number 10 reads frames 10 and 11; the directory announces 10 frames");
  EXPECT_EQ(readSeq(p, 0).rc, -3);
  EXPECT_STREQ(ImgRefusalDetail(p.c_str()),
               "seq: number 0 names no frame: frames are numbered from 1");
  // The next read forgets the reason.
  EXPECT_EQ(readSeq(p, 9).rc, 0);
  EXPECT_EQ(ImgRefusalDetail(p.c_str()), nullptr);

  const std::string missing = d.file("missing.seq");
  EXPECT_EQ(readSeq(missing, 1).rc, -16);
  const std::string gone = std::string("cannot be opened: ") + std::strerror(ENOENT);
  EXPECT_STREQ(ImgRefusalDetail(missing.c_str()), gone.c_str());
  const std::string folder = d.file("folder.seq");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(readSeq(folder, 1).rc, -3);
  EXPECT_STREQ(ImgRefusalDetail(folder.c_str()), "is a folder, not a file");
  // The jobs' -8 text carries the reason under either code.
  EXPECT_EQ(CommonText(-8, -16, missing.c_str()),
            missing + " - File not found or reading error (" + gone + ")");
  writeBytes(p, Bytes(good.begin(), good.end() - 1));
  EXPECT_EQ(readSeq(p, 9).rc, -3);
  EXPECT_EQ(CommonText(-8, -3, p.c_str()),
            p + " - File not found or reading error (seq: the file ends before its last pixel)");
}

// The last number a file holds, against the reader itself: the largest n it
// reads (n from 1 up to past the end). Files that hold all they announce,
// files cut short (the last frames missing), a stride of 0 (every frame the
// same bytes), a directory announcing 2^40 frames in a file of ten.
TEST(ReadSeq, LastNumberIsTheLargestTheReaderReads) {
  struct Caso {
    const char *what;
    int frames, cut;        // cut: bytes removed from the end
    uint64_t announced;     // frames the directory claims (0: as built)
    int64_t stride;         // -1: as built (a frame of 30 bytes and 6 more)
    int last;               // by hand: frame n + 1 must end inside the file
  } casi[] = {{"ten frames", 10, 0, 0, -1, 9},
              {"two frames", 2, 0, 0, -1, 1},
              {"one frame", 1, 0, 0, -1, 0},
              {"last frame cut by a byte", 10, 1, 0, -1, 8},
              {"three strides cut", 10, 3 * 36, 0, -1, 6},
              {"2^40 frames announced", 10, 0, 1ull << 40, -1, 9},
              {"stride 0", 4, 0, 0, 0, 3}};
  TempDir d;
  const std::string p = d.file("n.seq");
  for (const Caso &c : casi) {
    SeqSpec s;
    s.frames = c.frames;
    Bytes f = buildSeq(s);
    const size_t entry1 = kDirOffset + 64;
    if (c.announced) putBE(f, entry1 + 48, c.announced, 8);
    if (c.stride >= 0) putBE(f, entry1 + 32, static_cast<uint64_t>(c.stride), 8);
    reseal(f);
    f.resize(f.size() - c.cut);
    writeBytes(p, f);
    int atteso = 0;
    for (int n = 1; n <= 40; ++n)
      if (readSeq(p, n).rc == 0) atteso = n;
    long long ultimo = -1;
    ASSERT_EQ(UltimoNumeroSeq(p.c_str(), &ultimo), 0) << c.what;
    EXPECT_EQ(ultimo, atteso) << c.what;
    EXPECT_EQ(atteso, c.last) << c.what;
  }
  long long ultimo = 7;
  const std::string missing = d.file("missing.seq");
  EXPECT_EQ(UltimoNumeroSeq(missing.c_str(), &ultimo), -16);
  EXPECT_STREQ(ImgRefusalDetail(missing.c_str()),
               (std::string("cannot be opened: ") + std::strerror(ENOENT)).c_str());
  writeBytes(p, Bytes(200, 0x11));
  EXPECT_EQ(UltimoNumeroSeq(p.c_str(), &ultimo), -3);
  EXPECT_EQ(ultimo, 0);
  EXPECT_STREQ(ImgRefusalDetail(p.c_str()), "seq: the version is not 100");
}

// A null argument is refused (-3) before the file is opened; the output
// arguments given are not written. A valid file of ten frames, so that
// only the null argument can refuse it. Each call in a child: a write
// through the null pointer fails the case instead of ending the run.
TEST(ReadSeq, FormatWithANullArgumentIsRefused) {
  TempDir d;
  const std::string p = d.file("rec.seq");
  SeqSpec s;
  s.frames = 10;
  writeBytes(p, buildSeq(s));
  // "rc width rows last" of one call, the outputs starting at -7.
  auto call = [&](bool path, bool width, bool rows, bool last) {
    const ChildOutcome o = RunLimitedChild(
        [&] {
          int w = -7, r = -7;
          long long n = -7;
          const int rc = FormatoSeq(path ? p.c_str() : nullptr, width ? &w : nullptr,
                                    rows ? &r : nullptr, last ? &n : nullptr);
          return std::to_string(rc) + " " + std::to_string(w) + " " + std::to_string(r) + " " +
                 std::to_string(n);
        },
        5, 100);
    return o.exited ? o.text : o.describe();
  };
  EXPECT_EQ(call(true, true, true, true),
            "0 " + std::to_string(s.width) + " " + std::to_string(s.rows) + " 9");
  EXPECT_EQ(call(false, true, true, true), "-3 -7 -7 -7");
  EXPECT_EQ(call(true, false, true, true), "-3 -7 -7 -7");
  EXPECT_EQ(call(true, true, false, true), "-3 -7 -7 -7");
  EXPECT_EQ(call(true, true, true, false), "-3 -7 -7 -7");
}

TEST(ReadSeqConverters, ByteOrderHelpers) {
  EXPECT_EQ(cvus(0x1234), 0x3412);
  EXPECT_EQ(cvs(static_cast<int16_t>(0x00FF)), static_cast<int16_t>(0xFF00));
  EXPECT_EQ(cvul(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(cvl(0x1122334455667788ll), 0x1122334488776655ll);
  EXPECT_EQ(cvf(cvf(3.25f)), 3.25f);
  uint32_t u;
  const float swapped = cvf(1.0f);
  std::memcpy(&u, &swapped, 4);
  EXPECT_EQ(u, 0x0000803Fu);
  EXPECT_EQ(cvd(cvd(-2.5)), -2.5);

  const unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(CalcCheckSum(seven, 7), 0u);
  uint64_t words[3] = {0xF0F0, 0x0FF0, 0x1};
  EXPECT_EQ(CalcCheckSum(words, 20), 0xFF00u);  // the partial third word is ignored

  Bytes h(96);
  for (int i = 0; i < 96; ++i) h[i] = static_cast<unsigned char>(i);
  Bytes g = h;
  CvAgp(g.data());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(g[i], h[i]);
  for (int i = 56; i < 72; ++i) EXPECT_EQ(g[i], h[i]);
  EXPECT_EQ(g[24], 31);
  EXPECT_EQ(g[95], 88);

  Bytes e(64);
  for (int i = 0; i < 64; ++i) e[i] = static_cast<unsigned char>(i);
  CvAip(e.data());
  EXPECT_EQ(e[0], 1);
  EXPECT_EQ(e[3], 2);
  EXPECT_EQ(e[4], 4);
  EXPECT_EQ(e[7], 7);
  EXPECT_EQ(e[8], 15);
  EXPECT_EQ(e[63], 56);

  Bytes r(104);
  for (int i = 0; i < 104; ++i) r[i] = static_cast<unsigned char>(i);
  CvAap(r.data());
  EXPECT_EQ(r[0], 3);   // first half of c reversed
  EXPECT_EQ(r[4], 4);   // second half kept
  EXPECT_EQ(r[8], 11);  // a reversed
  EXPECT_EQ(r[12], 12); // left as stored
  EXPECT_EQ(r[38], 39); // b swapped
  EXPECT_EQ(r[52], 52);
  EXPECT_EQ(r[102], 103);
}

}  // namespace
