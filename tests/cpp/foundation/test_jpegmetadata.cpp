// What the readers hand the image library of a JPEG file
// (imglib::jpegWithoutMetadata), and how files with segments among or
// inside their scans then read.
//
// The bytes handed over are compared with the file as it was before a
// segment was put into it (made here, from where the segment was put, not
// from a walk over the markers): a segment only the library's metadata
// parsers read is gone, one libjpeg reads is there, and one that lies inside
// entropy-coded data is there too, as a comment. Every other metadata test
// reads in a forked child of this big process, where an over-read of the
// library's parsers lands in mapped memory and passes: these bytes are what
// decides whether such a segment reaches them at all.
//
// Oracles of the reads: libjpeg's own warnings for each fixture with a
// segment inside a scan, as ImageMagick prints them
// (tests/data/jpeg-metadata/make_fixtures.py), the first of which is the
// reason the readers give; and the library's load of each valid file as it
// is.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "support/image_reads.h"
#include "support/limited_child.h"
#include "support/test_files.h"

namespace {

using Bytes = std::string;

const std::string kDir = std::string(VELIX_TEST_DATA) + "/jpeg-metadata/";

// Where the first scan's entropy-coded data starts and where it ends (at
// the first marker other than a restart marker).
void firstScan(const Bytes &b, size_t *start, size_t *end) {
  const size_t sos = b.find("\xff\xda");
  *start = sos + 2 + (static_cast<unsigned char>(b[sos + 2]) << 8 |
                      static_cast<unsigned char>(b[sos + 3]));
  size_t at = *start;
  for (;; ++at) {
    const unsigned char c = static_cast<unsigned char>(b[at]),
                        n = static_cast<unsigned char>(b[at + 1]);
    if (c == 0xFF && n != 0 && (n < 0xD0 || n > 0xD7)) break;
  }
  *end = at;
}

enum class Where {
  AfterSoi,       // right after the start of image
  AfterJfif,      // after the JFIF segment that follows it
  BetweenScans,   // where the first scan's data ends, before the next marker
  InScan,         // amid the first scan's data, not next to an 0xFF byte
  BeforeRestart,  // right before the first scan's second restart marker
  BeforeEoi,      // right before the end of image
  AtEnd,          // after the end of image's place, the file cut there
};

size_t offsetIn(const Bytes &b, Where where) {
  size_t start = 0, end = 0;
  switch (where) {
    case Where::AfterSoi: return 2;
    case Where::AfterJfif:
      return 4 + (static_cast<unsigned char>(b[4]) << 8 | static_cast<unsigned char>(b[5]));
    case Where::BetweenScans: firstScan(b, &start, &end); return end;
    case Where::InScan: {
      firstScan(b, &start, &end);
      size_t at = (start + end) / 2;
      while (b[at - 1] == '\xff' || b[at] == '\xff') ++at;
      return at;
    }
    case Where::BeforeRestart: return b.find("\xff\xd1");
    case Where::BeforeEoi:
    case Where::AtEnd: return b.size() - 2;
  }
  return 0;
}

enum class Fate { Dropped, Kept, AsComment };

struct Handed {
  const char *name;
  const char *fixture;
  Where where;
  Bytes segment;  // put into the file (fill bytes before its marker included)
  Bytes follow;   // put after it, and always handed over
  Fate fate;
};

void PrintTo(const Handed &c, std::ostream *os) { *os << c.name; }

// A segment of marker m with this body: 0xFF, m, its length, the body.
Bytes seg(int m, const Bytes &body) {
  const size_t n = body.size() + 2;
  return Bytes{'\xff', static_cast<char>(m), static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

const Bytes kJfif("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
const Bytes kAdobe("Adobe\0\x64\0\0\0\0\x01", 12);
const Bytes kComment = Bytes("\xff\xfe\x00\x04" "AB", 6);

std::vector<Handed> HandedCases() {
  std::vector<Handed> cases;
  // Every application segment but JFIF's and Adobe's, and the comment, is
  // read only by the library's metadata parsers.
  static const char *const kApp[] = {"app1",  "app2",  "app3",  "app4",  "app5",
                                     "app6",  "app7",  "app8",  "app9",  "app10",
                                     "app11", "app12", "app13", "app14", "app15"};
  for (int m = 0xE1; m <= 0xEF; ++m)
    if (m != 0xEE)
      cases.push_back({kApp[m - 0xE1], "grey.jpg", Where::AfterJfif,
                       seg(m, Bytes("Exif\0\0xyz", 9)), "", Fate::Dropped});
  const std::vector<Handed> rest = {
      {"comment", "grey.jpg", Where::AfterJfif, kComment, "", Fate::Dropped},
      {"app1-before-jfif", "grey.jpg", Where::AfterSoi, seg(0xE1, "Exif"), "", Fate::Dropped},
      {"app1-empty", "grey.jpg", Where::AfterJfif, seg(0xE1, ""), "", Fate::Dropped},
      {"app1-with-fill-bytes", "grey.jpg", Where::AfterJfif,
       Bytes("\xff\xff\xff", 3) + seg(0xE1, "Exif"), "", Fate::Dropped},
      {"app1-at-the-end-of-the-scan", "grey.jpg", Where::BeforeEoi, seg(0xE1, "Exif"), "",
       Fate::Dropped},
      {"comment-between-scans", "progressive.jpg", Where::BetweenScans, kComment, "",
       Fate::Dropped},
      {"app2-between-scans", "progressive.jpg", Where::BetweenScans, seg(0xE2, "ICC_PROFILE"),
       "", Fate::Dropped},
      // JFIF (APP0) and Adobe (APP14) reach libjpeg only whole: it ignores
      // any other, and the library read an empty APP0 as if it held one.
      {"app0-whole-jfif", "grey.jpg", Where::AfterJfif, seg(0xE0, kJfif), "", Fate::Kept},
      {"app0-jfif-one-byte-short", "grey.jpg", Where::AfterJfif,
       seg(0xE0, kJfif.substr(0, 13)), "", Fate::Dropped},
      {"app0-jfxx", "grey.jpg", Where::AfterJfif, seg(0xE0, Bytes("JFXX\0\x10\0\0", 8)), "",
       Fate::Dropped},
      {"app0-empty", "grey.jpg", Where::AfterSoi, seg(0xE0, ""), "", Fate::Dropped},
      {"app14-whole-adobe", "grey.jpg", Where::AfterJfif, seg(0xEE, kAdobe), "", Fate::Kept},
      {"app14-adobe-one-byte-short", "grey.jpg", Where::AfterJfif,
       seg(0xEE, kAdobe.substr(0, 11)), "", Fate::Dropped},
      {"app14-empty", "grey.jpg", Where::AfterJfif, seg(0xEE, ""), "", Fate::Dropped},
      // Inside entropy-coded data: followed by data, a stuffed 0xFF 0x00 or
      // a restart marker, it stays where it is, as a comment.
      {"comment-in-scan", "grey.jpg", Where::InScan, kComment, "", Fate::Kept},
      {"comment-in-progressive-scan", "progressive.jpg", Where::InScan, kComment, "",
       Fate::Kept},
      {"app1-in-scan", "ycc-420.jpg", Where::InScan, seg(0xE1, Bytes("Exif\0\0II*\0", 10)), "",
       Fate::AsComment},
      {"app1-in-scan-with-fill-bytes", "grey.jpg", Where::InScan,
       Bytes("\xff\xff", 2) + seg(0xE1, "Exif"), "", Fate::AsComment},
      {"app0-empty-in-scan", "grey.jpg", Where::InScan, seg(0xE0, ""), "", Fate::AsComment},
      {"app14-cut-in-scan", "grey.jpg", Where::InScan, seg(0xEE, "Ado"), "", Fate::AsComment},
      {"comment-before-a-stuffed-byte", "grey.jpg", Where::InScan, kComment,
       Bytes("\xff\x00", 2), Fate::Kept},
      {"app13-before-a-stuffed-byte-after-fill-bytes", "grey.jpg", Where::InScan,
       seg(0xED, "Photoshop 3.0"), Bytes("\xff\xff\x00", 3), Fate::AsComment},
      {"comment-before-a-restart-marker", "grey-restart.jpg", Where::BeforeRestart, kComment,
       "", Fate::Kept},
      {"app2-before-a-restart-marker", "grey-restart.jpg", Where::BeforeRestart,
       seg(0xE2, "ICC_PROFILE"), "", Fate::AsComment},
      // The file ends after it: nothing follows to decode.
      {"app1-last-in-a-file-without-its-end", "grey.jpg", Where::AtEnd, seg(0xE1, "Exif"), "",
       Fate::Dropped},
  };
  cases.insert(cases.end(), rest.begin(), rest.end());
  return cases;
}

class JpegHandedOver : public ::testing::TestWithParam<Handed> {};

TEST_P(JpegHandedOver, HoldsWhatLibjpegReadsWhereItReadsIt) {
  const Handed &c = GetParam();
  const Bytes base = ReadWholeFile(kDir + c.fixture);
  ASSERT_GT(base.size(), 100u);
  const size_t at = offsetIn(base, c.where);
  ASSERT_LT(at, base.size());
  // The file ends where AtEnd puts the segment: its end-of-image marker is
  // gone, so nothing follows the segment.
  const Bytes tail = c.where == Where::AtEnd ? Bytes() : base.substr(at);
  Bytes asComment = c.segment;
  asComment[asComment.find_first_not_of('\xff')] = '\xfe';  // its marker
  const Bytes expected =
      base.substr(0, at) +
      (c.fate == Fate::Dropped ? Bytes() : c.fate == Fate::Kept ? c.segment : asComment) +
      c.follow + tail;
  TempDir d;
  const std::string path = d.write("put.jpg", base.substr(0, at) + c.segment + c.follow + tail);
  std::vector<unsigned char> out;
  imglib::Probe probe;
  probe.path = path.c_str();
  probe.fileSize = static_cast<int64_t>(ReadWholeFile(path).size());
  ASSERT_EQ(imglib::jpegWithoutMetadata(&probe, &out), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegHandedOver, ::testing::ValuesIn(HandedCases()),
                         [](const ::testing::TestParamInfo<Handed> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// What QVReadFreeImg answers for a file: "rc WxH | reason".
std::string answer(const std::string &path) {
  const ReaderAnswer a = ReadImageWith(QVReadFreeImg, path);
  return std::to_string(a.rc) + (a.rc > 0 ? " " + std::to_string(a.w) + "x" +
                                                std::to_string(a.h)
                                          : "") +
         " | " + a.why;
}

// A segment inside a scan's entropy-coded data: libjpeg stops the scan at
// its marker and warns, and so the file is refused as libjpeg answers the
// whole file, with its first warning (a premature end of the data, or a
// marker found where a restart marker should be). Before, the segment was
// left out and the two halves of the scan read as one, with the pixels of
// the file without it. Each read in a child: the EXIF directory of 0xFFFF
// entries inside a progressive scan must not reach the library's parsers.
TEST(JpegMetadata, SegmentInsideAScanIsRefusedAsLibjpegRefusesTheFile) {
  const std::string endsEarly = "-3 | JPEG: the file ends before its last pixel";
  const struct {
    const char *name;
    std::string answer;
  } cases[] = {
      {"grey-comment-in-scan.jpg", endsEarly},
      {"progressive-comment-in-scan.jpg", endsEarly},
      {"ycc-420-exif-in-scan.jpg", endsEarly},
      {"progressive-exif-0xffff-entries-in-scan.jpg", endsEarly},
      {"grey-restart-comment-before-restart-marker.jpg",
       "-3 | JPEG: the decoder reports \"Corrupt JPEG data: found marker 0xfe instead of RST1\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ChildOutcome o = RunLimitedChild([&] { return answer(kDir + c.name); }, 10, 100);
    EXPECT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.text, c.answer);
  }
}

// Files that libjpeg reads without a warning read with the library's pixels
// of the file as it is: a comment between two scans of a progressive file,
// restart markers.
TEST(JpegMetadata, SegmentBetweenScansAndRestartMarkersReadAsTheLibraryReadsThem) {
  for (const char *name : {"progressive-comment-between-scans.jpg", "grey-restart.jpg"}) {
    SCOPED_TRACE(name);
    const ReaderAnswer own = ReadImageWith(QVReadFreeImg, kDir + name);
    const ReaderAnswer library = ReadImageWith(QVReadFreeImgLibrary, kDir + name);
    ASSERT_EQ(library.rc, 1) << library.why;
    EXPECT_EQ(own.rc, 1) << own.why;
    EXPECT_EQ(own.w, 19);
    EXPECT_EQ(own.h, 13);
    EXPECT_TRUE(own.px == library.px);
  }
}

}  // namespace
