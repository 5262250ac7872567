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
//
// Markers: every marker code against libjpeg's own marker reader, which
// says which ones it does not know (the library then lets it read on inside
// what our walks take for the marker's segment): those are refused by name;
// the markers next to them, and length fields below 2, read as libjpeg
// reads them, with whatever EXIF segment follows left out.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <csetjmp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// After <cstdio>: libjpeg's header uses FILE and size_t without including
// them.
#include <jpeglib.h>
#include <jerror.h>

#include "foundation/LibraryFormats.h"
#include "foundation/ReadImg.h"
#include "support/common_text.h"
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
  Bytes lead = {};  // put before it, and always handed over
};

void PrintTo(const Handed &c, std::ostream *os) { *os << c.name; }

// A segment of marker m with this body: 0xFF, m, its length, the body.
Bytes seg(int m, const Bytes &body) {
  const size_t n = body.size() + 2;
  return Bytes{'\xff', static_cast<char>(m), static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

const Bytes kJfif("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
// An EXIF segment whose first directory counts 0xFFFF entries in a few
// bytes: the library's parser, handed it, read far past it and killed the
// process.
const Bytes kExifFFFF = seg(0xE1, Bytes("Exif\0\0II*\0\x08\0\0\0\xff\xff", 16) + Bytes(12, '\0'));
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
      // A length field below 2 in an application segment, a comment or a
      // DNL segment: libjpeg takes the field's two bytes and reads on for
      // the next marker, and so does the copy (the rest of the file went to
      // the library whole, and the EXIF segment after it reached its
      // parser). Between scans, where the size check has counted a scan.
      {"comment-of-length-0-then-app1", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xfe\0\0", 4) + kExifFFFF, "", Fate::Dropped},
      {"app1-of-length-1-then-app1", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xe1\0\x01", 4) + kExifFFFF, "", Fate::Dropped},
      {"app0-of-length-0-then-app1", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xe0\0\0", 4) + kExifFFFF, "", Fate::Dropped},
      {"app1-after-a-dnl-of-length-0", "progressive.jpg", Where::BetweenScans, kExifFFFF, "",
       Fate::Dropped, Bytes("\xff\xdc\0\0", 4)},
      {"comment-of-length-0-in-scan", "grey.jpg", Where::InScan, Bytes("\xff\xfe\0\0", 4), "",
       Fate::Kept},
      {"app1-of-length-0-in-scan", "grey.jpg", Where::InScan, Bytes("\xff\xe1\0\0", 4), "",
       Fate::AsComment},
      // Markers without a segment outside a scan: the next marker is
      // libjpeg's as it is the copy's.
      {"app1-after-a-tem-marker", "progressive.jpg", Where::BetweenScans, kExifFFFF, "",
       Fate::Dropped, Bytes("\xff\x01", 2)},
      {"app1-after-a-restart-marker-between-scans", "progressive.jpg", Where::BetweenScans,
       kExifFFFF, "", Fate::Dropped, Bytes("\xff\xd5", 2)},
      // A DNL segment is skipped by its length, by libjpeg too: what it
      // holds is no marker.
      {"dnl-holding-an-app1", "progressive.jpg", Where::BetweenScans, seg(0xDC, kExifFFFF), "",
       Fate::Kept},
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
      base.substr(0, at) + c.lead +
      (c.fate == Fate::Dropped ? Bytes() : c.fate == Fate::Kept ? c.segment : asComment) +
      c.follow + tail;
  TempDir d;
  const std::string path =
      d.write("put.jpg", base.substr(0, at) + c.lead + c.segment + c.follow + tail);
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

// ------------------------------------------------------------ markers

// libjpeg's own verdict on a marker: whether its marker reader calls it
// unknown (JERR_UNKNOWN_MARKER), met right after the start of image. The
// image library lets libjpeg go on past such a marker, inside what our
// walks take for the marker's segment. libjpeg is the library's own decoder,
// already in this process; its functions are looked up at run time.
class LibjpegMarkers {
 public:
  LibjpegMarkers() {
    find(&stdError_, "jpeg_std_error");
    find(&create_, "jpeg_CreateDecompress");
    find(&memSrc_, "jpeg_mem_src");
    find(&readHeader_, "jpeg_read_header");
    find(&destroy_, "jpeg_destroy_decompress");
  }
  bool ok() const { return stdError_ && create_ && memSrc_ && readHeader_ && destroy_; }

  bool unknown(int m) const {
    const Bytes b = Bytes("\xff\xd8\xff", 3) + static_cast<char>(m) + Bytes("\0\x04" "ab", 4) +
                    ReadWholeFile(kDir + "grey.jpg").substr(2);
    Error err;
    jpeg_decompress_struct cinfo{};
    cinfo.err = stdError_(&err.pub);
    err.pub.error_exit = [](j_common_ptr c) {
      Error *e = reinterpret_cast<Error *>(c->err);
      e->code = e->pub.msg_code;
      longjmp(e->jump, 1);
    };
    err.pub.emit_message = [](j_common_ptr, int) {};
    if (setjmp(err.jump) == 0) {
      create_(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
      memSrc_(&cinfo, reinterpret_cast<const unsigned char *>(b.data()),
              static_cast<unsigned long>(b.size()));
      readHeader_(&cinfo, TRUE);
    }
    destroy_(&cinfo);
    return err.code == JERR_UNKNOWN_MARKER;
  }

 private:
  struct Error {
    jpeg_error_mgr pub;
    jmp_buf jump;
    volatile int code = -1;  // written between setjmp and longjmp
  };
  template <typename F>
  static void find(F *f, const char *name) {
    *f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  }
  jpeg_error_mgr *(*stdError_)(jpeg_error_mgr *) = nullptr;
  void (*create_)(j_decompress_ptr, int, size_t) = nullptr;
  void (*memSrc_)(j_decompress_ptr, const unsigned char *, unsigned long) = nullptr;
  int (*readHeader_)(j_decompress_ptr, boolean) = nullptr;
  void (*destroy_)(j_decompress_ptr) = nullptr;
};

// "0xFF2C at byte 16", the end of a refusal that names a marker.
std::string markerAt(int m, size_t at) {
  char code[8];
  std::snprintf(code, sizeof code, "0xFF%02X", static_cast<unsigned>(m));
  return std::string(code) + " at byte " + std::to_string(at);
}

// The copy handed to the library names, and refuses, exactly the markers
// libjpeg does not know, every marker code in turn, and no other. Each sits
// between two scans of a progressive file behind a comment whose length
// field is 0: libjpeg reads on right after that field, the copy too, while
// the size check stops looking there.
TEST(JpegMarkers, CopyRefusesExactlyTheMarkersLibjpegDoesNotKnow) {
  const LibjpegMarkers libjpeg;
  ASSERT_TRUE(libjpeg.ok()) << "libjpeg's functions are not in this process";
  const Bytes base = ReadWholeFile(kDir + "progressive.jpg");
  const size_t at = offsetIn(base, Where::BetweenScans);
  const Bytes bogus("\xff\xfe\0\0", 4);
  TempDir d;
  int unknown = 0;
  for (int m = 0x01; m <= 0xFE; ++m) {
    SCOPED_TRACE(m);
    const std::string path =
        d.write("m.jpg", base.substr(0, at) + bogus + "\xff" + static_cast<char>(m) +
                             Bytes("\0\x04" "ab", 4) + base.substr(at));
    std::vector<unsigned char> out;
    imglib::Probe probe;
    probe.path = path.c_str();
    probe.fileSize = static_cast<int64_t>(ReadWholeFile(path).size());
    const char *why = imglib::jpegWithoutMetadata(&probe, &out);
    if (libjpeg.unknown(m)) {
      ++unknown;
      ASSERT_NE(why, nullptr);
      const std::string text = why, tail = markerAt(m, at + bogus.size());
      EXPECT_TRUE(text.size() > tail.size() &&
                  text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
          << text;
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(why, nullptr) << why;
    }
  }
  // 0x02..0xBF, 0xDE, 0xDF, 0xF0..0xFD: libjpeg has not changed its mind.
  EXPECT_EQ(unknown, 190 + 2 + 14);
}

// What a marker does to a read, in a child (a crash fails the case), by
// QVReadFreeImg as a batch job's read does.
struct MarkerRead {
  const char *name;
  const char *fixture;
  Where where;
  Bytes put;
  // A marker libjpeg does not know: the refusal's name of it and where its
  // 0xFF byte is in `put`. Else nullptr and the answer: "" for a read with
  // the pixels of the fixture as the library reads it.
  const char *named;
  size_t markerIn;
  std::string answer;
};

void PrintTo(const MarkerRead &c, std::ostream *os) { *os << c.name; }

std::vector<MarkerRead> MarkerReads() {
  const Bytes ab("\0\x04" "ab", 4);
  return {
      // The marker's declared length hid an EXIF segment from our walks but
      // not from libjpeg, and the library's parser crashed on it.
      {"reserved-marker-holding-an-exif-segment", "progressive.jpg", Where::BetweenScans,
       seg(0x2C, kExifFFFF), "reserved JPEG marker 0xFF2C", 0, ""},
      {"reserved-marker-right-after-the-start-of-image", "grey.jpg", Where::AfterSoi,
       Bytes("\xff\x02\xff\xff", 4), "reserved JPEG marker 0xFF02", 0, ""},
      {"reserved-marker-after-fill-bytes", "grey.jpg", Where::AfterJfif,
       Bytes("\xff\xff\xff\xbf", 4) + ab, "reserved JPEG marker 0xFFBF", 2, ""},
      {"reserved-marker-amid-scan-data", "grey.jpg", Where::InScan, Bytes("\xff\x40", 2) + ab,
       "reserved JPEG marker 0xFF40", 0, ""},
      {"dhp-marker", "grey.jpg", Where::AfterJfif, Bytes("\xff\xde", 2) + ab,
       "hierarchical JPEG marker 0xFFDE", 0, ""},
      {"exp-marker", "grey.jpg", Where::AfterJfif, Bytes("\xff\xdf", 2) + ab,
       "hierarchical JPEG marker 0xFFDF", 0, ""},
      {"jpg0-marker", "grey.jpg", Where::AfterJfif, Bytes("\xff\xf0", 2) + ab,
       "JPEG extension marker 0xFFF0", 0, ""},
      {"jpg13-marker", "grey.jpg", Where::AfterJfif, Bytes("\xff\xfd", 2) + ab,
       "JPEG extension marker 0xFFFD", 0, ""},
      // The markers next to those ranges are read as before.
      {"tem-marker", "grey.jpg", Where::AfterJfif, Bytes("\xff\x01", 2), nullptr, 0, ""},
      {"second-frame-header", "grey.jpg", Where::AfterJfif,
       seg(0xC0, Bytes("\x08\0\x0d\0\x13\x01\x01\x11\0", 9)), nullptr, 0,
       "-3 | JPEG: the header cannot be read"},
      {"dri-of-no-interval", "grey.jpg", Where::AfterJfif, seg(0xDD, Bytes(2, '\0')), nullptr, 0,
       ""},
      {"app0-not-jfif", "grey.jpg", Where::AfterJfif, seg(0xE0, "ab"), nullptr, 0, ""},
      {"app15", "grey.jpg", Where::AfterJfif, seg(0xEF, "ab"), nullptr, 0, ""},
      {"comment", "grey.jpg", Where::AfterJfif, seg(0xFE, "ab"), nullptr, 0, ""},
      // libjpeg's own refusal, before it reads anything after the marker.
      {"jpg-marker", "grey.jpg", Where::AfterJfif, seg(0xC8, "ab"), nullptr, 0,
       "-3 | JPEG: the decoder reports \"Unsupported JPEG process: SOF type 0xc8\""},
      // Read as libjpeg reads them, the EXIF segment after them left out:
      // a length field below 2 (each of these killed the process), markers
      // without a segment, a DNL segment holding one.
      {"comment-of-length-0-then-exif", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xfe\0\0", 4) + kExifFFFF, nullptr, 0, ""},
      {"app1-of-length-1-then-exif", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xe1\0\x01", 4) + kExifFFFF, nullptr, 0, ""},
      {"dnl-of-length-0-then-exif", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xdc\0\0", 4) + kExifFFFF, nullptr, 0, ""},
      {"tem-then-exif", "progressive.jpg", Where::BetweenScans, Bytes("\xff\x01", 2) + kExifFFFF,
       nullptr, 0, ""},
      {"restart-marker-then-exif", "progressive.jpg", Where::BetweenScans,
       Bytes("\xff\xd5", 2) + kExifFFFF, nullptr, 0, ""},
      {"dnl-holding-exif", "progressive.jpg", Where::BetweenScans, seg(0xDC, kExifFFFF), nullptr,
       0, ""},
  };
}

class JpegMarker : public ::testing::TestWithParam<MarkerRead> {};

TEST_P(JpegMarker, ReadsAsLibjpegTakesIt) {
  const MarkerRead &c = GetParam();
  const Bytes base = ReadWholeFile(kDir + c.fixture);
  const size_t at = offsetIn(base, c.where);
  TempDir d;
  const std::string path = d.write("marker.jpg", base.substr(0, at) + c.put + base.substr(at));
  const ChildOutcome o = RunLimitedChild([&] { return answer(path); }, 10, 100);
  ASSERT_TRUE(o.exited) << o.describe();
  if (c.named) {
    EXPECT_EQ(o.text, "-3 | JPEG: " + std::string(c.named) + " at byte " +
                          std::to_string(at + c.markerIn));
    return;
  }
  if (!c.answer.empty()) {
    EXPECT_EQ(o.text, c.answer);
    return;
  }
  EXPECT_EQ(o.text, "1 19x13 | ");
  const ReaderAnswer own = ReadImageWith(QVReadFreeImg, path);
  const ReaderAnswer library = ReadImageWith(QVReadFreeImgLibrary, kDir + c.fixture);
  ASSERT_EQ(library.rc, 1) << library.why;
  EXPECT_TRUE(own.px == library.px);
}

INSTANTIATE_TEST_SUITE_P(Files, JpegMarker, ::testing::ValuesIn(MarkerReads()),
                         [](const ::testing::TestParamInfo<MarkerRead> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The 135-byte file that killed the process inside the library's EXIF
// parser: a reserved marker right after the frame header, whose declared
// length hid an EXIF segment that libjpeg found. Refused by name, by the
// reader, in the text a job logs for it, and by the copy alone.
TEST(JpegMarkers, ReservedMarkerThatKilledTheProcessIsRefusedByName) {
  const std::string path = kDir + "reserved-marker-hides-exif.jpg";
  const std::string refusal = "reserved JPEG marker 0xFF2C at byte 16";
  const ChildOutcome o = RunLimitedChild(
      [&] {
        const std::string read = answer(path);
        return read + "\n" + CommonText(-8, -3, path.c_str());
      },
      10, 100);
  EXPECT_TRUE(o.exited) << o.describe();
  EXPECT_EQ(o.text, "-3 | JPEG: " + refusal + "\n" + path +
                        " - File not found or reading error (JPEG: " + refusal + ")");
  std::vector<unsigned char> out;
  imglib::Probe probe;
  probe.path = path.c_str();
  probe.fileSize = static_cast<int64_t>(ReadWholeFile(path).size());
  ASSERT_EQ(probe.fileSize, 135);
  const char *why = imglib::jpegWithoutMetadata(&probe, &out);
  EXPECT_STREQ(why, refusal.c_str());
  EXPECT_TRUE(out.empty());
}

}  // namespace
