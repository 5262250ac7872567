// Image writers: the TIFF and b16 layouts checked byte by byte against the
// documented layouts, the pictures read back with FreeImage as an
// independent decoder.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "support/library_picture.h"
#include "support/test_files.h"

namespace {

std::vector<unsigned char> slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// True when the path exists, using access with F_OK.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Reads an n-byte little-endian unsigned value at the given offset, with bounds checked by `at`.
uint32_t le(const std::vector<unsigned char> &b, size_t at, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= (uint32_t)b.at(at + k) << (8 * k);
    return v;
}

// Directory entry with tag t: {type, count, value}.
struct Tag {
    uint32_t type, count, value;
};
// Follows the first IFD offset at byte 4 and scans its 12-byte entries. The value is read as 2
// bytes for type 3 (SHORT) and 4 bytes otherwise. A missing tag gives {0, 0, 0}.
Tag tiffTag(const std::vector<unsigned char> &b, uint16_t t) {
    const uint32_t ifd = le(b, 4, 4);
    const uint32_t n = le(b, ifd, 2);
    for (uint32_t e = 0; e < n; ++e) {
        const size_t at = ifd + 2 + 12 * e;
        if (le(b, at, 2) == t) {
            const uint32_t type = le(b, at + 2, 2);
            return {type, le(b, at + 4, 4), le(b, at + 8, type == 3 ? 2 : 4)};
        }
    }
    return {0, 0, 0};
}

template <typename T>
struct Mat {
    // h rows of w elements, allocated as one 2-D block and freed when the Mat goes out of scope.
    T **m;
    int h, w;
    Mat(int hh, int ww) : h(hh), w(ww) { m = (T **)AmallocCore(1, sizeof(T), nullptr, 2, h, w); }
    ~Mat() { handmade_aligned_free(m); }
};

class OutFunImg : public ::testing::Test {
protected:
    TempDir scratch{"velix_outimg"};
    std::string path(const char *n) const { return scratch.file(n); }
};

// Builds the expected 8-bit TIFF byte by byte and compares the whole file. It then decodes the
// picture with FreeImage to show that the layout is valid.
TEST_F(OutFunImg, Tiff8BitsIsByteExactAndReadable) {
    Mat<unsigned char> img(2, 3);
    const unsigned char px[2][3] = {{0, 17, 255}, {128, 3, 9}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) img.m[r][c] = px[r][c];
    const std::string p = path("a.tif");
    ASSERT_EQ(0, WriteTiff(p.c_str(), 3, 2, img.m));

    // The whole file, spelled out from the layout.
    std::vector<unsigned char> want = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    // Each entry has a count of 1. A SHORT value fills the low 2 bytes of the value field and a
    // LONG fills all 4.
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t v) {
        const unsigned char e[12] = {(unsigned char)tag, (unsigned char)(tag >> 8),
                                     (unsigned char)type, 0, 1, 0, 0, 0,
                                     (unsigned char)v, (unsigned char)(v >> 8),
                                     (unsigned char)(type == 4 ? v >> 16 : 0),
                                     (unsigned char)(type == 4 ? v >> 24 : 0)};
        want.insert(want.end(), e, e + 12);
    };
    // The standard tags in ascending order: subfile type, width 3, height 2, 8 bits per sample, no
    // compression, black-is-zero, strip offset, rows per strip, strip byte count, planar
    // configuration.
    entry(255, 3, 1);
    entry(256, 4, 3);
    entry(257, 4, 2);
    entry(258, 3, 8);
    entry(259, 3, 1);
    entry(262, 3, 1);
    // The pixels start at 8 + 2 + 10·12 + 4 = 134, just after the directory and its zero next-IFD
    // offset.
    entry(273, 4, 134);
    entry(278, 3, 2);
    entry(279, 4, 6);
    entry(284, 3, 1);
    // A next-IFD offset of zero: this is the only directory.
    for (int k = 0; k < 4; ++k) want.push_back(0);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) want.push_back(px[r][c]);
    EXPECT_EQ(want, slurp(p));

    const LibraryPicture pic = LoadWithLibrary(p);
    ASSERT_EQ(3, pic.w);
    ASSERT_EQ(2, pic.h);
    EXPECT_EQ(8, pic.bpp);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(px[r][c], pic.px[r][c]);
}

// The last argument of WriteTiff16bits decides whether buffer row 0 ends up on top (0) or on the
// bottom (1). The crop writer takes an inclusive rectangle of columns and rows.
TEST_F(OutFunImg, Tiff16BitsRowOrderAndCrop) {
    const int w = 6, h = 3;
    std::vector<uint16_t> buf(w * h);
    for (int k = 0; k < w * h; ++k) buf[k] = (uint16_t)(1000 * k + 7);
    const std::string top = path("t.tif"), bottom = path("b.tif"), crop = path("c.tif");
    ASSERT_EQ(0, WriteTiff16bits(top.c_str(), w, h, buf.data(), 0));
    ASSERT_EQ(0, WriteTiff16bits(bottom.c_str(), w, h, buf.data(), 1));
    // The height argument is 12345 while the buffer has 3 rows. The crop still comes out as
    // columns 2..4 of row 1.
    ASSERT_EQ(0, WriteTiff16bitsCrop(crop.c_str(), w, 12345, buf.data(), 2, 1, 4, 1));

    const LibraryPicture a = LoadWithLibrary(top), b = LoadWithLibrary(bottom), c = LoadWithLibrary(crop);
    ASSERT_EQ(16, a.bpp);
    ASSERT_EQ(h, b.h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(buf[r * w + x], a.px[r][x]);
            EXPECT_EQ(buf[(h - 1 - r) * w + x], b.px[r][x]);
        }
    ASSERT_EQ(3, c.w);
    ASSERT_EQ(1, c.h);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(buf[1 * w + 2 + x], c.px[0][x]);
    const auto cb = slurp(crop);
    // 134 header bytes plus 3 pixels of 2 bytes each.
    EXPECT_EQ(134u + 6u, cb.size());
    EXPECT_EQ(6u, tiffTag(cb, 279).value);

    // Rectangles that leave the buffer's rows, or are empty, are refused.
    const std::string bad = path("bad.tif");
    // Refused: columns 4..6 reach past width 6, columns 3..2 are reversed, and column -1 is
    // negative. Each gives -16 and no file.
    EXPECT_EQ(-16, WriteTiff16bitsCrop(bad.c_str(), w, 0, buf.data(), 4, 0, 6, 0));
    EXPECT_EQ(-16, WriteTiff16bitsCrop(bad.c_str(), w, 0, buf.data(), 3, 0, 2, 0));
    EXPECT_EQ(-16, WriteTiff16bitsCrop(bad.c_str(), w, 0, buf.data(), -1, 0, 2, 0));
    EXPECT_FALSE(exists(bad));
}

// 70000 rows do not fit in a SHORT, so RowsPerStrip must be written as a LONG (type 4). The byte
// count is 2 · 70000.
TEST_F(OutFunImg, TallPicturesStateRowsPerStripAsLong) {
    const long h = 70000;
    std::vector<uint16_t> buf(h, 5);
    const std::string p = path("tall.tif");
    ASSERT_EQ(0, WriteTiff16bits(p.c_str(), 1, h, buf.data(), 0));
    const auto b = slurp(p);
    const Tag rows = tiffTag(b, 278);
    EXPECT_EQ(4u, rows.type);
    EXPECT_EQ((uint32_t)h, rows.value);
    EXPECT_EQ((uint32_t)(2 * h), tiffTag(b, 279).value);
}

// Pixels are read straight from offset 134, where the one-row picture's data starts.
TEST_F(OutFunImg, GreyScalingToEightBits) {
    // (value, expected grey) for lo = 0, hi = 255, and for 16 bits lo = 100,
    // hi = 355.
    const float fv[] = {100.7f, -5.f, 300.f, 0.f, 255.f, NAN};
    // Float to grey truncates and clamps: 100.7 gives 100, -5 gives 0, 300 gives 255, and NaN
    // gives 0.
    const unsigned fw[] = {100, 0, 255, 0, 255, 0};
    const uint16_t uv[] = {100, 50, 227, 1000, 355, 101};
    // With lo = 100 and hi = 355, (227 − 100) · 255 / 255 = 127. 101 gives 1, and values below or
    // above the limits clamp to 0 and 255.
    const unsigned uw[] = {0, 0, 127, 255, 255, 1};
    const int n = 6;
    Mat<Tom_Real> f(1, n);
    Mat<unsigned short> u(1, n);
    for (int k = 0; k < n; ++k) {
        f.m[0][k] = fv[k];
        u.m[0][k] = uv[k];
    }
    const std::string pf = path("f.tif"), pu = path("u.tif"), pz = path("z.tif");
    ASSERT_EQ(0, WriteTiffTom_Real(pf.c_str(), n, 1, f.m, 0.f, 255.f));
    ASSERT_EQ(0, WriteTiffUS(pu.c_str(), n, 1, u.m, 100, 355));
    const auto bf = slurp(pf), bu = slurp(pu);
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(fw[k], bf.at(134 + k)) << "float " << fv[k];
        EXPECT_EQ(uw[k], bu.at(134 + k)) << "16-bit " << uv[k];
    }
    // A zero span must not divide by zero: everything comes out black.
    ASSERT_EQ(0, WriteTiffTom_Real(pz.c_str(), n, 1, f.m, 7.f, 7.f));
    const auto bz = slurp(pz);
    for (int k = 0; k < n; ++k) EXPECT_EQ(0, bz.at(134 + k));
}

// Each TIFF writer gives -16 for an unopenable path, a zero width or a full device. A zero width
// creates no file.
TEST_F(OutFunImg, TiffFailuresGiveTheirCodes) {
    Mat<unsigned char> img(2, 2);
    Mat<unsigned short> u(2, 2);
    EXPECT_EQ(-16, WriteTiff(path("no/dir.tif").c_str(), 2, 2, img.m));
    EXPECT_EQ(-16, WriteTiff(path("empty.tif").c_str(), 0, 2, img.m));
    EXPECT_FALSE(exists(path("empty.tif")));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-16, WriteTiffUS(path("no/dir.tif").c_str(), 2, 2, u.m, 0, 10));
    // WriteTiffUS also prints this message to stdout, without a newline.
    EXPECT_EQ("Errore Write tif", testing::internal::GetCapturedStdout());
    if (access("/dev/full", W_OK) == 0) {
        Mat<unsigned char> big(512, 512);
        EXPECT_EQ(-16, WriteTiff("/dev/full", 512, 512, big.m));
    }
}

// The five int32 header fields at offsets 4..20, the 16-bit pixels after the header, and whether
// the stated size equals the file length.
struct B16 {
    int32_t size, headLen, w, h, ext;
    std::vector<uint16_t> px;
    bool ok = false;
};
// Reads a b16 file by its documented layout.
B16 readB16(const std::string &p) {
    B16 r{};
    const auto b = slurp(p);
    // A file shorter than 24 bytes, or one without the "PCO-" magic, gives ok = false.
    if (b.size() < 24 || memcmp(b.data(), "PCO-", 4) != 0) return r;
    r.size = (int32_t)le(b, 4, 4);
    r.headLen = (int32_t)le(b, 8, 4);
    r.w = (int32_t)le(b, 12, 4);
    r.h = (int32_t)le(b, 16, 4);
    r.ext = (int32_t)le(b, 20, 4);
    // Pixels are read from headLen to the end of the file; a trailing odd byte is dropped.
    for (size_t at = (size_t)r.headLen; at + 1 < b.size(); at += 2) r.px.push_back((uint16_t)le(b, at, 2));
    r.ok = (size_t)r.size == b.size();
    return r;
}

// The stated width is rounded up to a multiple of 8. The extra columns are filled with the pad
// argument truncated to an integer, so 42.9 becomes 42.
TEST_F(OutFunImg, B16PadsRowsToMultiplesOfEight) {
    // (width, header width)
    const int cases[][2] = {{10, 16}, {8, 8}, {1, 8}, {17, 24}};
    for (const auto &cs : cases) {
        const int w = cs[0], wp = cs[1], h = 3;
        Mat<Tom_Real> img(h, w);
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x) img.m[r][x] = (float)(100 * r + x) + 0.25f;
        // Values chosen to test the conversion: 0.5 rounds to 1, 1.49 to 1, -3 clamps to 0 and
        // 70000 clamps to 65535. Other pixels drop their 0.25.
        img.m[0][0] = 0.5f;
        if (w > 1) img.m[0][1] = 1.49f;
        if (w > 2) img.m[0][2] = -3.f;
        if (w > 3) img.m[0][3] = 70000.f;
        const std::string p = path("a.b16");
        ASSERT_EQ(0, scrivib16(p.c_str(), w, h, img.m, 42.9f));
        const B16 f = readB16(p);
        ASSERT_TRUE(f.ok) << w;
        EXPECT_EQ(24, f.headLen);
        EXPECT_EQ(wp, f.w);
        EXPECT_EQ(h, f.h);
        EXPECT_EQ(0, f.ext);
        // For example, width 10 gives 24 + 2 · 16 · 3 = 120 bytes.
        EXPECT_EQ(24 + 2 * wp * h, f.size);
        ASSERT_EQ((size_t)wp * h, f.px.size());
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < wp; ++x) {
                unsigned want = x >= w ? 42 : (unsigned)(100 * r + x);
                if (r == 0 && x == 0) want = 1;
                if (r == 0 && x == 1 && w > 1) want = 1;
                if (r == 0 && x == 2 && w > 2) want = 0;
                if (r == 0 && x == 3 && w > 3) want = 65535;
                EXPECT_EQ(want, f.px[r * wp + x]) << "w " << w << " at " << r << "," << x;
            }
    }
}

// With lo = 10 and hi = 200, values clamp into that range and round to nearest (150.4 gives 150,
// 10.5 gives 11). Padding uses lo.
TEST_F(OutFunImg, B16WithLimitsClampsAndPadsWithLo) {
    const float v[] = {-1.f, 5.f, 150.4f, 300.f, 10.5f};
    const unsigned want[] = {10, 10, 150, 200, 11};
    Mat<Tom_Real> img(1, 5);
    for (int k = 0; k < 5; ++k) img.m[0][k] = v[k];
    const std::string p = path("l.b16");
    ASSERT_EQ(0, scrivib16Lim(p.c_str(), 5, 1, img.m, 10.f, 200.f));
    const B16 f = readB16(p);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(8u, f.px.size());
    for (int k = 0; k < 5; ++k) EXPECT_EQ(want[k], f.px[k]) << v[k];
    for (int k = 5; k < 8; ++k) EXPECT_EQ(10u, f.px[k]);

    // Both b16 writers give -11 when the file cannot be opened or written.
    EXPECT_EQ(-11, scrivib16(path("no/dir.b16").c_str(), 5, 1, img.m, 0.f));
    EXPECT_EQ(-11, scrivib16Lim(path("no/dir.b16").c_str(), 5, 1, img.m, 0.f, 1.f));
    if (access("/dev/full", W_OK) == 0) {
        Mat<Tom_Real> big(512, 512);
        EXPECT_EQ(-11, scrivib16("/dev/full", 512, 512, big.m, 0.f));
    }
}

// The float-to-16-bit writer maps lo..hi onto 0..4095, and the 8-bit writer maps it onto 0..255.
// Both truncate and clamp. Row 0 must come back as the top row.
TEST_F(OutFunImg, FreeImageWritersScaleAndKeepRowZeroOnTop) {
    const float v[] = {0.5f, 1.f, 1.5f, -0.1f, 0.f, 0.25f};
    // 0.5 · 4095 = 2047.5 gives 2047, and 0.25 · 4095 = 1023.75 gives 1023.
    const unsigned w12[] = {2047, 4095, 4095, 0, 0, 1023};
    // 0.5 · 255 = 127.5 gives 127, and 0.25 · 255 = 63.75 gives 63.
    const unsigned w8[] = {127, 255, 255, 0, 0, 63};
    Mat<Tom_Real> img(2, 6);
    for (int k = 0; k < 6; ++k) {
        img.m[0][k] = v[k];
        img.m[1][k] = 0.f;
    }
    const std::string p16 = path("s.png"), p8 = path("c.png");
    ASSERT_EQ(0, QVWriteFreeImgFloatTouShort(p16.c_str(), 6, 2, img.m, 0.f, 1.f));
    ASSERT_EQ(0, QVWriteFreeImgFloatTouChar(p8.c_str(), 6, 2, img.m, 0.f, 1.f));
    const LibraryPicture a = LoadWithLibrary(p16), b = LoadWithLibrary(p8);
    ASSERT_EQ(6, a.w);
    ASSERT_EQ(2, a.h);
    EXPECT_EQ(FIT_UINT16, a.type);
    EXPECT_EQ(8, b.bpp);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(w12[k], a.px[0][k]) << v[k];
        EXPECT_EQ(w8[k], b.px[0][k]) << v[k];
        EXPECT_EQ(0u, a.px[1][k]);
    }

    Mat<unsigned short> u(3, 4);
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 4; ++x) u.m[r][x] = (unsigned short)(20000 * r + 3 * x + 1);
    const std::string pu = path("u.tif");
    ASSERT_EQ(0, QVWriteFreeImguShort(pu.c_str(), 4, 3, u.m));
    const LibraryPicture c = LoadWithLibrary(pu);
    ASSERT_EQ(3, c.h);
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(u.m[r][x], c.px[r][x]);
}

// A name whose format the library does not write, or does not write with the
// writer's kind of picture, gives -2 and creates nothing: a 16-bit picture
// saved as BMP or TGA came back as other values (16-bit colour), and WebP
// aborted the process. The 8-bit writer keeps the formats of 8-bit grey.
TEST_F(OutFunImg, FreeImageWithoutAFormatForItsPictureReportsIt) {
    Mat<unsigned short> u(4, 6);
    Mat<Tom_Real> f(4, 6);
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 6; ++x) {
            u.m[r][x] = (unsigned short)(10000 * r + 7 * x + 300);
            f.m[r][x] = (float)(40 * r + x);
        }
    struct Case {
        const char *name;
        bool eightBits;  // the 8-bit writer makes it
    } cases[] = {{"x.qqzz", false}, {"noextension", false}, {"x.b16", false}, {"x.raw", false},
                 {"x.webp", false},  {"x.bmp", true},         {"x.TGA", true},  {"x.jpg", true},
                 {"x.gif", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(c.name);
        // Both 16-bit writers refuse every name in the list and must leave no file.
        EXPECT_EQ(-2, QVWriteFreeImguShort(p.c_str(), 6, 4, u.m));
        EXPECT_EQ(-2, QVWriteFreeImgFloatTouShort(p.c_str(), 6, 4, f.m, 0.f, 255.f));
        EXPECT_FALSE(exists(p));
        EXPECT_EQ(c.eightBits ? 0 : -2, QVWriteFreeImgFloatTouChar(p.c_str(), 6, 4, f.m, 0.f, 255.f));
        EXPECT_EQ(c.eightBits, exists(p));
        // JPEG is lossy, so its pixels are not compared.
        if (c.eightBits && std::string(c.name) != "x.jpg") {
            const LibraryPicture pic = LoadWithLibrary(p);
            ASSERT_EQ(6, pic.w);
            ASSERT_EQ(4, pic.h);
            for (int r = 0; r < 4; ++r)
                for (int x = 0; x < 6; ++x) EXPECT_EQ((unsigned)(40 * r + x), pic.px[r][x]);
        }
    }
    // A missing directory also gives -2 from the copying 16-bit writer.
    EXPECT_EQ(-2, QVWriteFreeImguShort(path("no/dir.png").c_str(), 2, 2, u.m));
}

// The extensions offered for 16-bit images are exactly those under which the
// 16-bit writers, the copying one and the scaling one, make a picture that
// the library reads back as written: for every extension of every format
// the library knows, in either case. A format the library lists as writable
// but whose encoder fails in this build, or whose coding is lossy (JPEG
// 2000 under .j2k or .jp2), is not offered, and a refused one creates
// nothing. The list, which the pre-processing job's refusal quotes, names
// each extension once, also those two formats share (the raw and text
// netpbm variants).
TEST_F(OutFunImg, SixteenBitFormatsOfferedAreTheOnesWritten) {
    // The offered list separates extensions with ", ". The loop below splits it into single
    // entries.
    const std::string offered = FreeImageUShortExtensions();
    std::vector<std::string> list;
    for (size_t at = 0; at < offered.size();) {
        size_t end = offered.find(", ", at);
        if (end == std::string::npos) end = offered.size();
        list.push_back(offered.substr(at, end - at));
        at = end + 2;
    }
    // Sorting a copy puts any repeated extension next to its twin, where adjacent_find finds it.
    std::vector<std::string> once = list;
    std::sort(once.begin(), once.end());
    const auto twice = std::adjacent_find(once.begin(), once.end());
    EXPECT_TRUE(twice == once.end()) << (twice == once.end() ? "" : *twice) << " twice in " << offered;
    // The formats the campaigns of the README are written in.
    for (const char *must : {".tif", ".tiff", ".png", ".pgm"})
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), must)) << must << " in " << offered;
    const int W = 64, H = 40;
    Mat<unsigned short> u(H, W);
    // Within 0..4095, so that the scaling writer over 0..4095 keeps them.
    Mat<Tom_Real> f(H, W);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) {
            // The largest value is 1500 · 39 + 13 · 63 + 1 = 59320, which fits in 16 bits.
            u.m[r][x] = (unsigned short)(1500 * r + 13 * x + 1);
            // Whole numbers up to 3974, so scaling over 0..4095 maps each to itself and truncation
            // loses nothing.
            f.m[r][x] = (Tom_Real)(97 * r + 3 * x + 2);
        }
    int files = 0;
    // Tries every extension of every format FreeImage lists. Each is tried in lower case and then
    // in upper case.
    for (int k = 0; k < FreeImage_GetFIFCount(); ++k) {
        const std::string exts = FreeImage_GetFIFExtensionList((FREE_IMAGE_FORMAT)k);
        for (size_t at = 0; at < exts.size();) {
            size_t end = exts.find(',', at);
            if (end == std::string::npos) end = exts.size();
            std::string ext = "." + exts.substr(at, end - at);
            at = end + 1;
            const bool listed = std::find(list.begin(), list.end(), ext) != list.end();
            for (int upper = 0; upper < 2; ++upper) {
                if (upper)
                    for (char &ch : ext) ch = (char)toupper((unsigned char)ch);
                SCOPED_TRACE(ext);
                // The counter gives each attempt its own file names, so a file left by one attempt
                // cannot satisfy another's existence check.
                const std::string p = path(("f" + std::to_string(files) + ext).c_str());
                const std::string ps = path(("s" + std::to_string(files++) + ext).c_str());
                // The query, both writers' results and the files' existence must all agree with
                // the offered list.
                EXPECT_EQ(listed, FreeImageWritesUShort(p.c_str()));
                const int rc = QVWriteFreeImguShort(p.c_str(), W, H, u.m);
                EXPECT_EQ(listed ? 0 : -2, rc);
                EXPECT_EQ(listed, exists(p));
                const int rs = QVWriteFreeImgFloatTouShort(ps.c_str(), W, H, f.m, 0.f, 4095.f);
                EXPECT_EQ(listed ? 0 : -2, rs);
                EXPECT_EQ(listed, exists(ps));
                // A refused extension has nothing to decode.
                if (rc != 0 || rs != 0) continue;
                const LibraryPicture pic = LoadWithLibrary(p), scaled = LoadWithLibrary(ps);
                EXPECT_EQ(FIT_UINT16, pic.type);
                EXPECT_EQ(FIT_UINT16, scaled.type);
                ASSERT_EQ(W, pic.w);
                ASSERT_EQ(H, pic.h);
                ASSERT_EQ(W, scaled.w);
                ASSERT_EQ(H, scaled.h);
                for (int r = 0; r < H; ++r)
                    for (int x = 0; x < W; ++x) {
                        ASSERT_EQ(u.m[r][x], pic.px[r][x]) << r << "," << x;
                        ASSERT_EQ((unsigned)f.m[r][x], scaled.px[r][x]) << r << "," << x;
                    }
            }
        }
    }
}

TEST_F(OutFunImg, MosaicTilesMapsWithWhiteSeparators) {
    // A 2-by-3 mosaic of 4-by-5 maps. One white pixel separates neighbours, giving 3·5 + 2 = 17
    // columns and 2·4 + 1 = 9 rows.
    const int NR = 2, NC = 3, R = 4, C = 5;
    std::vector<Mat<Tom_Real> *> store;
    std::vector<const Tom_Real *const *> row0(NC), row1(NC);
    const Tom_Real *const *const *maps[NR] = {row0.data(), row1.data()};
    for (int p = 0; p < NR; ++p)
        for (int q = 0; q < NC; ++q) {
            auto *m = new Mat<Tom_Real>(R, C);
            for (int r = 0; r < R; ++r)
                for (int c = 0; c < C; ++c) m->m[r][c] = (float)(p * 1000 + q * 100 + r * 10 + c) - 50.f;
            store.push_back(m);
            (p == 0 ? row0 : row1)[q] = m->m;
        }
    // The smallest value (all indices 0) and the largest value (1000 + 200 + 30 + 4) − 50 = 1184.
    const float lo = -50.f, hi = 1000.f + 200.f + 30.f + 4.f - 50.f;
    const std::string p = path("mappa.tif");
    ASSERT_EQ(0, ComponiMappeScriviImg(p.c_str(), maps, R, C, NR, NC));

    const LibraryPicture pic = LoadWithLibrary(p);
    ASSERT_EQ(17, pic.w);
    ASSERT_EQ(9, pic.h);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 17; ++x) {
            const bool sep = y == 4 || x == 5 || x == 11;
            unsigned want = 255;
            if (!sep) {
                // A tile plus its separator is 5 rows tall and 6 columns wide. So y/5 and x/6 pick
                // the tile, and y%5 and x%6 the cell within it.
                const float v = (float)((y / 5) * 1000 + (x / 6) * 100 + (y % 5) * 10 + x % 6) - 50.f;
                // Scaled over lo..hi with 255/(hi − lo), truncated and capped at 255. For example,
                // pixel (0, 0) holds -50 and gives 0.
                want = (unsigned)std::min(255.f, (v - lo) * (255.f / (hi - lo)));
            }
            EXPECT_EQ(want, pic.px[y][x]) << y << "," << x;
        }

    char **names;
    Tom_Real ***f;
    int I, J, nVar;
    // The writer also leaves a Tecplot copy named after the picture plus ".plt". It is read here
    // with the 2-D reader, whose arrays are padded by one.
    ASSERT_EQ(0, Tecinput((p + ".plt").c_str(), &names, &I, &J, &f, &nVar));
    EXPECT_EQ(17, I);
    EXPECT_EQ(9, J);
    ASSERT_EQ(1, nVar);
    EXPECT_STREQ("aa", names[0]);
    EXPECT_STREQ("CC", names[1]);
    EXPECT_STREQ("bb", names[2]);
    // A separator cell holds the maximum, hi, in the Tecplot copy.
    EXPECT_EQ(hi, f[0][4 + 1][0 + 1]);
    // The bottom-right pixel (8, 16) is the last cell of the last tile.
    EXPECT_EQ(store[1 * NC + 2]->m[3][4], f[0][8 + 1][16 + 1]);
    // Pixel (2, 6) is the first column of tile (0, 1), row 2.
    EXPECT_EQ(store[0 * NC + 1]->m[2][0], f[0][2 + 1][6 + 1]);
    DeallocTecinput(names, f, nVar);

    // Constant maps have no span: black maps, no crash.
    for (auto *m : store)
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c) m->m[r][c] = 3.f;
    const std::string pc = path("flat.tif");
    // With every map at 3, the span is zero. The picture must come out black, and the Tecplot copy
    // is still written.
    ASSERT_EQ(0, ComponiMappeScriviImg(pc.c_str(), maps, R, C, NR, NC));
    const LibraryPicture flat = LoadWithLibrary(pc);
    ASSERT_EQ(9, flat.h);
    EXPECT_EQ(0u, flat.px[0][0]);
    EXPECT_TRUE(exists(pc + ".plt"));

    // Zero tile rows give -1.
    EXPECT_EQ(-1, ComponiMappeScriviImg(pc.c_str(), maps, R, C, 0, NC));
    // The TIFF fails and so does its Tecplot copy beside it.
    EXPECT_EQ(-11, ComponiMappeScriviImg(path("no/dir.tif").c_str(), maps, R, C, NR, NC));
    // The maps were allocated with new and are released here.
    for (auto *m : store) delete m;
}

}  // namespace
