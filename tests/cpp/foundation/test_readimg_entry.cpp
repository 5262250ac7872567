// The readers' entry: what a read answers when memory runs out, in our code
// or in the image library's or in an open of the file, or when the file
// goes between two of its opens; the format a file's name gives, an empty
// one's included; the TGA 2.0 footer against a name.
//
// Oracles: the image library's own lookup by name for every name it knows;
// the colour map written into a TGA for its pixels.
#include <gtest/gtest.h>

#include <FreeImage.h>
#include <malloc.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "foundation/all_deall.h"
#include "support/common_text.h"
#include "support/failing_open.h"
#include "support/format_files.h"
#include "support/image_reads.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

using namespace libfmt;

// LeggiImg, the entry the batch jobs read through, under the signature of
// the library readers.
int leggiImg(const char *path, long *w, long *h, unsigned char ***o8, uint16_t ***o16) {
  return LeggiImg(path, o8, o16, w, h);
}

struct Reader {
  const char *name;
  ImageReader read;
};
const Reader kReaders[] = {{"LeggiImg", leggiImg}, {"QVReadFreeImg", QVReadFreeImg}};

// Files whose format checks scan them through a buffer of their own: a PNG
// (its header's chunks, then all its chunks), a JPEG (its scans, then the
// copy without metadata the library loads), a GIF (its LZW data, with a
// table of code lengths).
struct Scanned {
  const char *name;
  Bytes (*bytes)();
  int buffers;  // the allocations ImgFailAllocAfter_ForTest reaches
  int opens;    // the opens again that ImgFailReopenAfter_ForTest reaches
};
const Scanned kScanned[] = {
    {"scanned.png", png8, 2, 2},
    {"scanned.jpg", jpegBaseline, 2, 2},
    {"scanned.gif", gif, 2, 1},
};

// Calls check with each scanned file, written, read by each reader, and
// the answer of its whole read.
template <typename Check>
void forEachScannedRead(const TempDir &d, Check check) {
  for (const Scanned &s : kScanned)
    for (const Reader &r : kReaders) {
      SCOPED_TRACE(std::string(s.name) + " by " + r.name);
      const std::string p = d.write(s.name, s.bytes());
      const ReaderAnswer whole = ReadImageWith(r.read, p);
      ASSERT_EQ(whole.rc, 1) << whole.why;
      check(s, r, p, whole);
    }
}

// Each buffer of the scans failing in turn is "out of memory" (-1), never
// an exception out of the reader (their 64 KB buffers were vectors, whose
// std::bad_alloc ended the process); then the file reads whole.
TEST(ReadImgEntry, EachFailedScanBufferIsOutOfMemory) {
  TempDir d;
  forEachScannedRead(d, [](const Scanned &s, const Reader &r, const std::string &p,
                           const ReaderAnswer &whole) {
    EXPECT_EQ(ExpectEachFailedAllocationIsOutOfMemory(r.read, p, whole), s.buffers);
  });
}

// A read that ran out of memory is named so in the jobs' -8 text, as any
// other refusal of the reader is; with no reason left, the text stays bare.
TEST(ReadImgEntry, JobsNameAReadThatRanOutOfMemory) {
  TempDir d;
  const std::string p = d.write("scanned.png", png8());
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w = 0, h = 0;
  ImgFailAllocAfter_ForTest(1);
  const int rc = LeggiImg(p.c_str(), &o8, &o16, &w, &h);
  ImgFailAllocAfter_ForTest(0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(o8, nullptr);
  EXPECT_EQ(o16, nullptr);
  EXPECT_EQ(CommonText(-8, -1, p.c_str()),
            p + " - File not found or reading error (out of memory)");
  EXPECT_EQ(CommonText(-8, -1, d.file("other.png").c_str()),
            d.file("other.png") + " - File not found or reading error ");
}

// A file removed after it was sized and before a scan opens it again: the
// read refuses it as a file that cannot be opened, with the system's
// reason (the PNG scans went on with no file and crashed in fseeko).
TEST(ReadImgEntry, FileGoneBeforeItsScanLeavesTheSystemsReason) {
  TempDir d;
  const std::string gone = std::string("cannot be opened: ") + std::strerror(ENOENT);
  forEachScannedRead(d, [&](const Scanned &s, const Reader &r, const std::string &p,
                            const ReaderAnswer &whole) {
    EXPECT_EQ(ExpectEachFailureInTurn(ImgFailReopenAfter_ForTest, -3, gone, r.read, p, whole),
              s.opens);
  });
}

// The open of each scan failing for want of memory (ENOMEM, from the C
// library's fopen itself): -1, "out of memory", where the same open
// failing with ENOENT leaves the system's reason as the file gone does
// (the want of memory was taken for a file that could not be opened:
// "cannot be opened: Cannot allocate memory"). Which fopen of the read is
// the k-th scan's is counted with the readers' own hook, which fails that
// scan's open before it is made.
TEST(ReadImgEntry, ScanThatFindsNoMemoryToOpenTheFileAgainIsOutOfMemory) {
  TempDir d;
  const std::string gone = std::string("cannot be opened: ") + std::strerror(ENOENT);
  forEachScannedRead(d, [&](const Scanned &s, const Reader &r, const std::string &p,
                            const ReaderAnswer &) {
    for (int k = 1; k <= s.opens; ++k) {
      SCOPED_TRACE("scan " + std::to_string(k));
      const int kUncounted = 1000;
      ImgFailReopenAfter_ForTest(k);
      FailOpenAfter(kUncounted, 0);
      ReadImageWith(r.read, p);
      const int opensBefore = kUncounted - FailOpenAfter(0, 0);
      ASSERT_EQ(ImgFailReopenAfter_ForTest(0), 0);
      for (const int err : {ENOENT, ENOMEM}) {
        FailOpenAfter(opensBefore + 1, err);
        const ReaderAnswer a = ReadImageWith(r.read, p);
        EXPECT_EQ(FailOpenAfter(0, 0), 0);
        EXPECT_EQ(a.rc, err == ENOMEM ? -1 : -3) << "fopen " << opensBefore + 1;
        EXPECT_EQ(a.why, err == ENOMEM ? "out of memory" : gone);
      }
    }
  });
}

// What reading path through LeggiImg answers: "rc | reason".
std::string leggiImgAnswer(const std::string &path) {
  unsigned char **o8 = nullptr;
  uint16_t **o16 = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImg(path.c_str(), &o8, &o16, &w, &h);
  handmade_aligned_free(o8);
  handmade_aligned_free(o16);
  const char *why = ImgRefusalDetail(path.c_str());
  return std::to_string(rc) + " | " + (why ? why : "");
}

const char *const kOutOfMemory = "-1 | out of memory";

// The same in a child whose address space may grow by `kb` kilobytes. A
// read that runs out of memory is read sixteen times more, and the heap may
// hold no more after the last eight than before them: nothing is kept on
// that path (the first eight fill the allocator's caches of freed blocks,
// which count as in use). The child's own texts may find no memory either:
// it answers "no room" then.
std::string limitedLeggiImgAnswer(const std::string &path, unsigned kb) {
  const ChildOutcome c = RunLimitedChildKB(
      [&]() -> std::string {
        try {
          const std::string answer = leggiImgAnswer(path);
          if (answer != kOutOfMemory) return answer;
          auto inUse = [] {
            const struct mallinfo2 m = mallinfo2();
            return static_cast<long long>(m.uordblks + m.hblkhd);
          };
          long long before = 0;
          for (int k = 0; k < 16; ++k) {
            if (k == 8) before = inUse();
            if (leggiImgAnswer(path) != kOutOfMemory) return answer + ", then another answer";
          }
          const long long kept = inUse() - before;
          return kept == 0 ? answer : answer + ", " + std::to_string(kept) + " bytes kept";
        } catch (const std::bad_alloc &) {
          return "no room";
        }
      },
      10, kb);
  return c.exited ? c.text : "child " + c.describe();
}

// Under every limit of the address space from none to 2 MB beyond what the
// process holds, a read answers as it does without one, or with -1 and
// "out of memory"; it never ends the process, and keeps nothing. A JPEG's
// check threw std::bad_alloc through the reader for its scan buffer, and a
// file nothing identifies made the image library's look at its content
// build a camera-RAW decoder, whose construction threw it too: that plugin
// is off now, so such a file is answered whole under every limit, while
// the JPEG and the PNG run out of memory at some limit. (GIF is not among
// them: the library's GIF loader itself uses an allocation that failed, at
// limits between about 150 and 250 KB.)
TEST(ReadImgEntry, UnderEveryMemoryLimitAReadAnswersOrRunsOutOfMemory) {
  if (!ChildMemoryLimited()) GTEST_SKIP() << "no address-space limit in this build";
  if (!RunTestAlone()) return;
  TempDir d;
  const struct {
    const char *name;
    Bytes bytes;
    bool runsOut;  // some limit makes the read run out of memory
  } files[] = {{"unknown.xyz", Bytes(200, 'Z'), false},
               {"sweep.jpg", jpegBaseline(), true},
               {"sweep.png", png8(), true}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.name);
    const std::string p = d.write(f.name, f.bytes);
    const std::string whole = leggiImgAnswer(p);
    std::set<std::string> seen;
    {
      const HeapSlackHeld held;
      for (unsigned kb = 0; kb <= 2048; kb += 16) {
        const std::string got = limitedLeggiImgAnswer(p, kb);
        if (seen.insert(got).second) {
          EXPECT_TRUE(got == whole || got == kOutOfMemory || got == "no room")
              << kb << " KB: " << got;
        }
      }
    }
    EXPECT_EQ(seen.count(whole), 1u);
    EXPECT_EQ(seen.count(kOutOfMemory), f.runsOut ? 1u : 0u);
  }
}

// A JPEG of 13 MB, all but a few hundred bytes of it application
// segments: the copy the library is handed reserves room for the whole
// file, and under a limit of half that it finds none. The read is -1, "out
// of memory", and keeps nothing (the copy's std::bad_alloc went unreported,
// and the library was handed an empty copy); without the limit it reads.
TEST(ReadImgEntry, JpegWhoseCopyFindsNoMemoryIsOutOfMemory) {
  if (!ChildMemoryLimited()) GTEST_SKIP() << "no address-space limit in this build";
  if (!RunTestAlone()) return;
  TempDir d;
  const Bytes picture = jpegBaseline();
  const Bytes padding = jpegSegment(0xE1, Bytes(65533, 'x'));
  Bytes file = picture.substr(0, 2);
  while (file.size() < (size_t(13) << 20)) file += padding;
  const std::string p = d.write("padded.jpg", file + picture.substr(2));
  const ReaderAnswer whole = ReadImageWith(QVReadFreeImg, p);
  ASSERT_EQ(whole.rc, 1) << whole.why;
  const HeapSlackHeld held;
  EXPECT_EQ(limitedLeggiImgAnswer(p, 13u << 9), kOutOfMemory);
}

// ------------------------------------------------------------ names

// An empty file is refused as empty under the format its name gives, in
// any case, camera RAW included (refused as a format, yet empty first).
TEST(ReadImgEntry, EmptyFileIsEmptyUnderTheFormatItsNameGives) {
  TempDir d;
  const struct {
    const char *name, *format;
  } empties[] = {{"empty.x3f", "camera RAW"}, {"empty.ARW", "camera RAW"},
                 {"empty.Jpg", "JPEG"}, {"empty.GIF", "GIF"}};
  for (const auto &e : empties)
    EXPECT_EQ(readAnswer(d.write(e.name, "")), refused(e.format, "the file is empty")) << e.name;
}

// The same letters with the case of every other one changed.
std::string mixedCase(std::string s, bool upperFirst) {
  for (size_t i = 0; i < s.size(); ++i)
    if ((i % 2 == 0) == upperFirst) s[i] = static_cast<char>(std::toupper(s[i]));
  return s;
}

// The format a name gives is the one the library's own lookup gives, for
// every extension and format name the library knows, in any case, where
// the path holds other dots, and for names it knows nothing of (no dot, a
// dot in a folder's name, nothing after the dot, a longer extension).
TEST(ReadImgEntry, NameGivesTheFormatTheLibrarysLookupGives) {
  std::vector<std::string> words;
  for (int k = 0; k < FreeImage_GetFIFCount(); ++k) {
    const FREE_IMAGE_FORMAT fif = static_cast<FREE_IMAGE_FORMAT>(k);
    words.push_back(FreeImage_GetFormatFromFIF(fif));
    const std::string list = FreeImage_GetFIFExtensionList(fif);
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      words.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  std::vector<std::string> names;
  for (const std::string &w : words)
    for (const std::string &v : {w, mixedCase(w, true), mixedCase(w, false)})
      for (const char *p : {"x.", "/a.b/c.d.", "./.", "x.tga."})
        names.push_back(std::string(p) + v);
  for (const std::string w : {"png", "TGA", "jpeg-xr"}) {
    names.push_back(w);
    names.push_back("dir." + w + "/x");
    names.push_back("x." + w + "x");
    names.push_back("x.x" + w);
    names.push_back("x." + w + "/");
  }
  for (const char *n : {"", ".", "x", "x.", "..", "x.p", "x.tg", "x.ppmraw", "x.PBMRAW",
                        "x.g3", "x.raw", "x.jpeg-XR", "x.wbmp", "x. png", "x.png "})
    names.push_back(n);
  // The library's lookup skips a plugin that is off: the camera-RAW one,
  // which the readers switch off, is on for the comparison (no read runs
  // meanwhile: this test is alone in its thread).
  FreeImage_SetPluginEnabled(FIF_RAW, TRUE);
  std::vector<std::string> differ;
  for (const std::string &n : names)
    if (imglib::formatOfName(n.c_str()) != FreeImage_GetFIFFromFilename(n.c_str()))
      differ.push_back(n);
  FreeImage_SetPluginEnabled(FIF_RAW, FALSE);
  EXPECT_TRUE(differ.empty()) << differ.size() << " names differ, the first \"" << differ[0]
                              << '"';
  EXPECT_EQ(imglib::formatOfName(nullptr), FIF_UNKNOWN);
}

// ------------------------------------------------------------ TGA 2.0

// A colour-mapped TGA of 12 x 8 pixels whose 10-byte ID field makes its
// first byte PCX's marker: a map of 4 grey entries from index `first`, pixel
// k the index first + k % 4, rows from the top; then `tail` (the TGA 2.0
// footer, with no extension or developer area, or nothing). It holds a
// whole PCX header (128 bytes); its byte 65, that header's plane count, is
// pixel 25, index first + 1.
Bytes frameTga(unsigned first, const Bytes &tail) {
  Bytes b = Bytes{10, 1, 1} + le16(first) + le16(4) + byte(24) + le16(0) + le16(0) + le16(12) +
            le16(8) + byte(8) + byte(0x20) + Bytes(10, 'i');
  for (int e = 0; e < 4; ++e) b += Bytes(3, static_cast<char>(30 + 60 * e));
  for (unsigned k = 0; k < 96; ++k) b += static_cast<char>(first + k % 4);
  return b + tail;
}

// A TGA 2.0 file is TGA whatever its name: named .pcx, though its header
// passes for a PCX one (the library's look at the content finds the footer,
// and the name-first rule of PCX took it back; the earlier build read it),
// and started by PCX's marker with a map whose first entry is 8, which the
// library's look takes for PCX. Without the footer, the name still decides
// those two formats as before, and so it does when the footer's signature
// ends in anything but its NUL; a PCX whose header is no TGA one stays PCX
// with the footer's bytes at its end.
TEST(ReadImgEntry, TgaFooterWinsOverTheNameAndPcxsMarker) {
  TempDir d;
  const std::string read = "1 12x8 | ";
  Bytes endsInX = kTgaFooter;
  endsInX.back() = 'X';
  const struct {
    const char *name;
    unsigned first;
    Bytes tail;
    FREE_IMAGE_FORMAT content;  // what the library's look at the content finds
    std::string answer;         // "PCX": refused by the PCX decoder
  } cases[] = {
      {"footer-first-2.pcx", 2, kTgaFooter, FIF_TARGA, read},
      {"footer-first-2.tga", 2, kTgaFooter, FIF_TARGA, read},
      {"footer-first-8.pcx", 8, kTgaFooter, FIF_PCX, read},
      {"footer-first-8.img", 8, kTgaFooter, FIF_PCX, read},
      {"footer-first-1.pcx", 1, kTgaFooter, FIF_PCX, read},
      {"no-footer-first-2.pcx", 2, "", FIF_TARGA, "PCX"},
      {"no-footer-first-8.img", 8, "", FIF_PCX, "PCX"},
      {"no-footer-first-8.tga", 8, "", FIF_PCX, read},
      {"footer-ending-in-X-first-2.pcx", 2, endsInX, FIF_TARGA, "PCX"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = d.write(c.name, frameTga(c.first, c.tail));
    EXPECT_EQ(FreeImage_GetFileType(p.c_str(), 0), c.content);
    if (c.answer == "PCX") {
      const std::string got = limitedAnswer(p);
      EXPECT_EQ(got.rfind("-3 | PCX: ", 0), 0u) << got;
      continue;
    }
    ASSERT_EQ(limitedAnswer(p), c.answer);
    // Each pixel is its map entry's grey.
    const ReaderAnswer a = ReadImageWith(QVReadFreeImg, p);
    for (long k = 0; k < 96; ++k) EXPECT_EQ(a.at(k / 12, k % 12), 30 + 60 * (k % 4)) << k;
  }
  // The footer's bytes at the end of a PCX: its header is no TGA one.
  const std::string pcx = d.write("footer.pcx", pcxFile(12, 4, ramp) + kTgaFooter);
  EXPECT_EQ(limitedAnswer(pcx).rfind("-3 | PCX: ", 0), 0u);
}

}  // namespace
