// 2-D Tecplot field files: writers checked byte by byte against a parser of
// the documented layout written here, the reader against hand-made files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/OutFun.h"
#include "foundation/OutFun3D.h"
#include "foundation/all_deall.h"
#include "support/test_files.h"

namespace {

// Reads the whole file as raw bytes, so writer output can be compared byte for byte or turned into
// a string.
std::vector<unsigned char> slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}
// Writes the bytes verbatim, replacing any earlier file at the same path; several tests reuse one
// path per case.
void spit(const std::string &p, const std::vector<unsigned char> &b) {
    std::ofstream out(p, std::ios::binary);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}
// Opens in binary mode so the text reaches the disk exactly as given, with no newline translation.
void spitText(const std::string &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Little-endian cursor over a file image.
struct Cursor {
    // Holds a reference, so the vector must outlive the cursor. Every byte goes through at(),
    // which throws std::out_of_range past the end, so reading beyond the image fails the test.
    const std::vector<unsigned char> &b;
    size_t at = 0;
    // Assembles four bytes low byte first, whatever the host order: the bytes 01 00 00 00 give 1.
    int32_t i32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= (uint32_t)b.at(at + k) << (8 * k);
        at += 4;
        return (int32_t)v;
    }
    // Reinterprets the 32-bit pattern, so writer floats can be compared exactly with EXPECT_EQ.
    float f32() {
        int32_t v = i32();
        float f;
        memcpy(&f, &v, 4);
        return f;
    }
    double f64() {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= (uint64_t)b.at(at + k) << (8 * k);
        at += 8;
        double d;
        memcpy(&d, &v, 8);
        return d;
    }
    // A string is one int32 per character, ended by an int32 zero: "x" takes 8 bytes, "Campo" 24.
    std::string str() {
        std::string s;
        for (int32_t c; (c = i32()) != 0;) s += (char)c;
        return s;
    }
    // Takes n bytes as they are; used for the 8-byte magic at the start of the file.
    std::string raw(size_t n) {
        std::string s(b.begin() + at, b.begin() + at + n);
        at += n;
        return s;
    }
};

// Little-endian builder for hand-made files.
struct Builder {
    // The bytes built so far, in the order the calls were made; tests hand them to spit.
    std::vector<unsigned char> b;
    void raw(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
    void i32(int32_t v) {
        // Low byte first, the mirror of Cursor::i32, so anything built here reads back through
        // Cursor unchanged.
        for (int k = 0; k < 4; ++k) b.push_back((unsigned char)((uint32_t)v >> (8 * k)));
    }
    void f32(float f) {
        int32_t v;
        memcpy(&v, &f, 4);
        i32(v);
    }
    void f64(double d) {
        uint64_t v;
        memcpy(&v, &d, 8);
        for (int k = 0; k < 8; ++k) b.push_back((unsigned char)(v >> (8 * k)));
    }
    void str(const std::string &s) {
        // Goes through signed char so each character becomes one int32 of its own code, ended by
        // the zero that Cursor::str stops on.
        for (char c : s) i32((signed char)c);
        i32(0);
    }
    // Header of a version 7.1 file up to the value formats.
    void header(const std::vector<std::string> &names, int zf, int I, int J, int K,
                const std::vector<int> &formats) {
        // names holds the title, then the variables, then the zone name, so {"t","a","b","z"}
        // gives nVar = 2.
        const int nVar = (int)names.size() - 2;
        // Same field order that BinaryLayoutAndRoundTripAreExact expects from the writer: magic,
        // 1, title, count, names, marker 299, zone name, zone format, -1, I, J, K, marker 357,
        // marker 299, 0, then one format per variable. The caller appends the values point by
        // point.
        raw("#!TDV71 ");
        i32(1);
        str(names[0]);
        i32(nVar);
        for (int v = 1; v <= nVar; ++v) str(names[v]);
        f32(299.f);
        str(names[nVar + 1]);
        i32(zf);
        i32(-1);
        i32(I);
        i32(J);
        i32(K);
        f32(357.f);
        f32(299.f);
        i32(0);
        for (int f : formats) i32(f);
    }
};

// A 1-based field set of nVar matrices of J x I with a border ring.
struct Field1 {
    int nVar, I, J;
    std::vector<Tom_Real **> m;
    Field1(int nv, int i, int j) : nVar(nv), I(i), J(j) {
        for (int v = 0; v < nv; ++v) {
            // Each variable has J+2 rows and I+2 columns, so rows 0 and J+1 and columns 0 and I+1
            // exist as the ring; only 1..J by 1..I is filled.
            m.push_back((Tom_Real **)AmallocCore(1, 4, nullptr, 2, J + 2, I + 2));
            // Value (v+1)*100 + r*10 + c gives each point a value of its own, e.g. v=0, r=2, c=3
            // is 123. Variable 1 is scaled by -0.013 so negative non-integer values occur: v=1,
            // r=c=1 gives 211 * -0.013 = -2.743.
            for (int r = 1; r <= J; ++r)
                for (int c = 1; c <= I; ++c)
                    m[v][r][c] = (Tom_Real)((v + 1) * 100 + r * 10 + c) * (v == 1 ? -0.013f : 1.0f);
        }
    }
    // Each matrix is released with handmade_aligned_free, the same call the tests use after
    // AmallocCore.
    ~Field1() {
        for (auto p : m) handmade_aligned_free(p);
    }
    // Views the vector of row tables as the const triple pointer the writers take. It stays valid
    // only while m is neither resized nor destroyed.
    const Tom_Real *const *const *data() const { return (const Tom_Real *const *const *)m.data(); }
};

// Owns Tecinput's outputs for one file. The -7 and null starting values let a test see that a
// failed read left its out-parameters untouched.
struct Read2D {
    char **names = nullptr;
    Tom_Real ***f = nullptr;
    int I = -7, J = -7, nVar = -7;
    int rc = 0;
    // rc is 0 on success and a negative code on failure; tests compare it with the TEC_ERR_*
    // values.
    explicit Read2D(const std::string &p) { rc = Tecinput(p.c_str(), &names, &I, &J, &f, &nVar); }
    ~Read2D() {
        // Frees only after success, since a failed read hands back nothing to free.
        if (rc == 0) DeallocTecinput(names, f, nVar);
    }
};

// Every test gets its own scratch directory, and path() names a file inside it.
class OutFunTecplot : public ::testing::Test {
protected:
    TempDir scratch{"velix_outfun"};
    std::string path(const char *n) const { return scratch.file(n); }
};

// Title first, three variable names, zone name last: the order both writers and the reader use.
const char *kNames[] = {"Campo", "x", "u", "w", "Zona"};

TEST_F(OutFunTecplot, BinaryLayoutAndRoundTripAreExact) {
    Field1 fld(3, 4, 3);
    const std::string p = path("f.plt");
    // The last argument 0 asks for the binary form; 1 asks for text (see the .dat tests).
    ASSERT_EQ(0, Tecoutput(p.c_str(), kNames, 4, 3, fld.data(), 3, 0));

    const auto b = slurp(p);
    Cursor c{b};
    EXPECT_EQ("#!TDV71 ", c.raw(8));
    EXPECT_EQ(1, c.i32());
    EXPECT_EQ("Campo", c.str());
    EXPECT_EQ(3, c.i32());
    EXPECT_EQ("x", c.str());
    EXPECT_EQ("u", c.str());
    EXPECT_EQ("w", c.str());
    EXPECT_EQ(299.f, c.f32());
    EXPECT_EQ("Zona", c.str());
    EXPECT_EQ(1, c.i32());   // point order
    EXPECT_EQ(-1, c.i32());  // colour
    EXPECT_EQ(4, c.i32());
    EXPECT_EQ(3, c.i32());
    // K is written as 1 for a 2-D zone.
    EXPECT_EQ(1, c.i32());
    EXPECT_EQ(357.f, c.f32());
    EXPECT_EQ(299.f, c.f32());
    EXPECT_EQ(0, c.i32());
    // Format 1 for every variable: each value is a float32.
    for (int v = 0; v < 3; ++v) EXPECT_EQ(1, c.i32());
    // Values are interleaved by point: for each j, then each i, every variable in turn. Exact
    // equality shows the writer stores each float unrounded.
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 4; ++i)
            for (int v = 0; v < 3; ++v) EXPECT_EQ(fld.m[v][j][i], c.f32()) << j << "," << i << "," << v;
    // The cursor ending exactly at the size proves there are no trailing bytes.
    EXPECT_EQ(b.size(), c.at);

    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(3, r.nVar);
    EXPECT_EQ(4, r.I);
    EXPECT_EQ(3, r.J);
    for (int e = 0; e < 5; ++e) EXPECT_STREQ(kNames[e], r.names[e]);
    // The loops include the ring indices 0 and J+1 / I+1, which must read back as 0: the reader
    // returns 1-based arrays with a zeroed border.
    for (int v = 0; v < 3; ++v)
        for (int j = 0; j <= 4; ++j)
            for (int i = 0; i <= 5; ++i) {
                const bool in = j >= 1 && j <= 3 && i >= 1 && i <= 4;
                EXPECT_EQ(in ? fld.m[v][j][i] : 0.0f, r.f[v][j][i]);
            }
}

TEST_F(OutFunTecplot, TextLayoutIsExactAndReadsBackToPercentG) {
    Field1 fld(3, 4, 3);
    // These two values force "%g" to round to six digits and, for the first, to use an exponent:
    // 1.23456789e-7 prints as 1.23457e-07.
    fld.m[2][2][3] = 1.23456789e-7f;
    fld.m[0][1][1] = 98765.4321f;
    const std::string p = path("f.dat");
    ASSERT_EQ(0, Tecoutput(p.c_str(), kNames, 4, 3, fld.data(), 3, 1));

    std::string want = "TITLE=\"Campo\"\nVARIABLES=\"x\",\"u\",\"w\"\nZONE T=\"Zona\", I=4, J=3\n";
    char buf[128];
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 4; ++i) {
            for (int v = 0; v < 3; ++v) {
                // Each value is followed by one blank, and each line ends with " \n", so every
                // line closes with two spaces.
                snprintf(buf, sizeof buf, "%g ", (double)fld.m[v][j][i]);
                want += buf;
            }
            want += " \n";
        }
    const auto got = slurp(p);
    EXPECT_EQ(want, std::string(got.begin(), got.end()));

    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(3, r.nVar);
    EXPECT_EQ(4, r.I);
    EXPECT_EQ(3, r.J);
    for (int e = 0; e < 5; ++e) EXPECT_STREQ(kNames[e], r.names[e]);
    for (int v = 0; v < 3; ++v)
        for (int j = 1; j <= 3; ++j)
            for (int i = 1; i <= 4; ++i) {
                const double x = fld.m[v][j][i];
                // "%g" keeps six significant digits, so the relative error stays within 5e-6. A
                // zero value gets zero tolerance and must read back exactly.
                EXPECT_NEAR(x, r.f[v][j][i], 5e-6 * std::fabs(x)) << v << j << i;
            }
}

TEST_F(OutFunTecplot, ZeroBasedWritersFloatAndDouble) {
    const int I = 3, J = 2;
    double **d = (double **)AmallocCore(0, 8, nullptr, 2, J, I);
    float **fl = (float **)AmallocCore(0, 4, nullptr, 2, J, I);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < I; ++i) fl[j][i] = (float)(d[j][i] = 1.0 / 3.0 + j * I + i);
    const char *names[] = {"t", "a", "z"};
    const std::string pd = path("d.plt"), pf = path("f.plt");
    const double *const *dd = d;
    const float *const *ff = fl;
    // Only double fields are passed, with nullptr where float fields would go; the call at the end
    // of this test passes neither and is refused.
    ASSERT_EQ(0, Tecoutput2DFloatDouble(pd.c_str(), names, I, J, nullptr, &dd, 1, 0));
    ASSERT_EQ(0, Tecoutput2D(pf.c_str(), names, I, J, &ff, 1, 0));

    const auto b = slurp(pd);
    Cursor c{b};
    // The header is skipped without checks: magic, version, title, count, one name, zone marker,
    // zone name, five ints (format, colour, I, J, K), two markers and the 0.
    c.raw(8);
    c.i32();
    c.str();
    c.i32();
    c.str();
    c.f32();
    c.str();
    for (int k = 0; k < 5; ++k) c.i32();
    c.f32();
    c.f32();
    c.i32();
    EXPECT_EQ(2, c.i32());  // float64 values
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < I; ++i) EXPECT_EQ(d[j][i], c.f64());
    EXPECT_EQ(b.size(), c.at);
    // The float file is the same header with format 1 and 4 bytes per value.
    EXPECT_EQ(b.size() - (size_t)I * J * 4, slurp(pf).size());

    Read2D r(pd);
    ASSERT_EQ(0, r.rc);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < I; ++i) EXPECT_EQ((float)d[j][i], r.f[0][j + 1][i + 1]);

    // Text from doubles goes through the same "%g" lines.
    const std::string pt = path("d.dat");
    ASSERT_EQ(0, Tecoutput2DFloatDouble(pt.c_str(), names, I, J, nullptr, &dd, 1, 1));
    const auto t = slurp(pt);
    // One variable per line: "%g " then " \n", so 1/3 prints as "0.333333" followed by two blanks.
    EXPECT_EQ(std::string("TITLE=\"t\"\nVARIABLES=\"a\"\nZONE T=\"z\", I=3, J=2\n0.333333  \n1.33333  \n"
                          "2.33333  \n3.33333  \n4.33333  \n5.33333  \n"),
              std::string(t.begin(), t.end()));
    // No fields at all is refused before anything is created.
    const std::string pn = path("n.plt");
    EXPECT_EQ(-1, Tecoutput2DFloatDouble(pn.c_str(), names, I, J, nullptr, nullptr, 1, 0));
    // A nonzero answer from access means the refused call left no file behind.
    EXPECT_NE(0, access(pn.c_str(), F_OK));
    handmade_aligned_free(d);
    handmade_aligned_free(fl);
}

TEST_F(OutFunTecplot, EachVariableIsReadInItsOwnFormat) {
    // Variable "a" stored as float32, "b" as float64: a reader that lets the
    // last format decide for all would misread "a".
    Builder bb;
    // Point order, I=2, J=1, K=1, formats {1,2}; each point then takes 4 + 8 bytes, 24 bytes for
    // both points.
    bb.header({"t", "a", "b", "z"}, 1, 2, 1, 1, {1, 2});
    bb.f32(1.5f);
    bb.f64(-2.25);
    bb.f32(3.0f);
    bb.f64(1e10);
    const std::string p = path("mixed.plt");
    spit(p, bb.b);
    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(2, r.nVar);
    EXPECT_EQ(1.5f, r.f[0][1][1]);
    EXPECT_EQ(-2.25f, r.f[1][1][1]);
    EXPECT_EQ(3.0f, r.f[0][1][2]);
    // The float64 1e10 is narrowed to float on reading, so it is compared with 1e10f.
    EXPECT_EQ(1e10f, r.f[1][1][2]);
}

TEST_F(OutFunTecplot, CorruptBinaryHeadersGiveTheirCodes) {
    const std::vector<std::string> names = {"t", "a", "b", "z"};
    // swapOne writes version 1 with its bytes reversed; badZone, badEoh and badData each spoil one
    // marker; nVarOverride replaces the declared count while only two names are still written.
    struct Case {
        const char *what;
        int zf, I, J, K;
        std::vector<int> formats;
        int swapOne, badZone, badEoh, badData, nVarOverride;
        int want;
    };
    // Each row changes one thing from "valid". "huge I, empty J" is refused even though I*J is
    // zero.
    const Case cases[] = {
        {"valid", 1, 2, 2, 1, {1, 1}, 0, 0, 0, 0, -1, 0},
        {"other byte order", 1, 2, 2, 1, {1, 1}, 1, 0, 0, 0, -1, TEC_ERR_BYTEORDER},
        {"K = 2", 1, 2, 2, 2, {1, 1}, 0, 0, 0, 0, -1, TEC_ERR_KMAX},
        {"zone marker 299.5", 1, 2, 2, 1, {1, 1}, 0, 1, 0, 0, -1, TEC_ERR_MARKER},
        {"end-of-header marker", 1, 2, 2, 1, {1, 1}, 0, 0, 1, 0, -1, TEC_ERR_MARKER},
        {"data-section marker", 1, 2, 2, 1, {1, 1}, 0, 0, 0, 1, -1, TEC_ERR_MARKER},
        {"block order", 0, 2, 2, 1, {1, 1}, 0, 0, 0, 0, -1, TEC_ERR_LAYOUT},
        {"value format 3", 1, 2, 2, 1, {1, 3}, 0, 0, 0, 0, -1, TEC_ERR_LAYOUT},
        {"huge I and J", 1, 2000000000, 2000000000, 1, {1, 1}, 0, 0, 0, 0, -1, TEC_ERR_CORRUPT},
        {"huge I, empty J", 1, 2147483000, 0, 1, {1, 1}, 0, 0, 0, 0, -1, TEC_ERR_CORRUPT},
        {"negative J", 1, 2, -3, 1, {1, 1}, 0, 0, 0, 0, -1, TEC_ERR_CORRUPT},
        {"huge nVar", 1, 2, 2, 1, {1, 1}, 0, 0, 0, 0, 100000000, TEC_ERR_CORRUPT},
        {"negative nVar", 1, 2, 2, 1, {1, 1}, 0, 0, 0, 0, -5, TEC_ERR_CORRUPT},
    };
    for (const Case &cs : cases) {
        Builder bb;
        bb.raw("#!TDV71 ");
        // 16777216 is 1 << 24: the bytes 00 00 00 01, i.e. version 1 stored high byte first.
        bb.i32(cs.swapOne ? 16777216 : 1);
        bb.str(names[0]);
        // -1 keeps the true count of 2; any other value from -100 up, here 100000000 or -5, is
        // written as the count.
        bb.i32(cs.nVarOverride >= -100 && cs.nVarOverride != -1 ? cs.nVarOverride : 2);
        bb.str(names[1]);
        bb.str(names[2]);
        bb.f32(cs.badZone ? 299.5f : 299.f);
        bb.str(names[3]);
        bb.i32(cs.zf);
        bb.i32(-1);
        bb.i32(cs.I);
        bb.i32(cs.J);
        bb.i32(cs.K);
        bb.f32(cs.badEoh ? 356.f : 357.f);
        bb.f32(cs.badData ? 0.f : 299.f);
        bb.i32(0);
        for (int f : cs.formats) bb.i32(f);
        // Always eight float32 values 0..7, enough for two variables at 2 x 2 points, whatever the
        // case declares.
        for (int k = 0; k < 2 * 2 * 2; ++k) bb.f32((float)k);
        const std::string p = path("c.plt");
        spit(p, bb.b);
        Read2D r(p);
        EXPECT_EQ(cs.want, r.rc) << cs.what;
        if (cs.want == 0) {
            // Point (j=2, i=2) is the fourth point, index 3, and variable 1 comes second, so its
            // value is 3*2 + 1 = 7.
            EXPECT_EQ(7.0f, r.f[1][2][2]);
        } else {
            // Out-parameters stay untouched on failure.
            EXPECT_EQ(-7, r.I) << cs.what;
            EXPECT_EQ(nullptr, r.names) << cs.what;
        }
    }
}

TEST_F(OutFunTecplot, TruncatedFilesAreRefusedAtEveryLength) {
    Field1 fld(2, 3, 2);
    const char *names[] = {"t", "a", "b", "z"};
    const std::string full = path("full.plt"), text = path("full.dat");
    ASSERT_EQ(0, Tecoutput(full.c_str(), names, 3, 2, fld.data(), 2, 0));
    ASSERT_EQ(0, Tecoutput(text.c_str(), names, 3, 2, fld.data(), 2, 1));
    for (const std::string &src : {full, text}) {
        const auto b = slurp(src);
        const std::string p = path("cut");
        // A text cut inside the last line can still leave a readable number;
        // any cut before that line starts loses a whole point.
        size_t last = b.size();
        // For text, the last line is excluded: from before the final newline, walk back to the
        // previous newline. The bound then lets the longest cut drop the whole last line.
        if (src == text) {
            last = b.size() - 1;
            while (last > 0 && b[last - 1] != '\n') --last;
            ++last;
        }
        // Every length from 0, the empty file, up to the bound is tried, each written over the
        // same path.
        for (size_t n = 0; n < last; ++n) {
            spit(p, std::vector<unsigned char>(b.begin(), b.begin() + n));
            Read2D r(p);
            // Every cut must give a negative code; a read that succeeds on a shortened file fails
            // here.
            EXPECT_LT(r.rc, 0) << src << " cut at " << n;
        }
    }
}

TEST_F(OutFunTecplot, LongBinaryStringsAreCutAndReadingGoesOn) {
    // 3000 characters, far more than the reader keeps of a name.
    const std::string longName(3000, 'Q');
    Builder bb;
    bb.header({longName, "a", "z"}, 1, 1, 1, 1, {1});
    bb.f32(42.f);
    const std::string p = path("long.plt");
    spit(p, bb.b);
    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    // The reader keeps 1023 characters, the rest of a 1024-byte buffer holding the terminator, and
    // still consumes the rest of the string. That is why the next name and the value below stay
    // aligned.
    EXPECT_EQ(std::string(1023, 'Q'), r.names[0]);
    EXPECT_STREQ("a", r.names[1]);
    EXPECT_EQ(42.f, r.f[0][1][1]);
}

TEST_F(OutFunTecplot, AnyOtherMagicIsReadAsText) {
    // A 11.2 header is not the binary form this reader takes: the file is read
    // as text, here one whose first line happens to begin with that magic.
    const std::string p = path("t.dat");
    // The title is taken from the first line even with the magic in front of it; the two value
    // lines are "1.5" and "-2", one per point, since I=2 and J=1.
    spitText(p, "#!TDV112TITLE=\"tt\"\nVARIABLES=\"a\"\nZONE T=\"zz\", I=2, J=1\n1.5  \n-2 \n");
    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    EXPECT_STREQ("tt", r.names[0]);
    EXPECT_EQ(1, r.nVar);
    EXPECT_EQ(1.5f, r.f[0][1][1]);
    EXPECT_EQ(-2.f, r.f[0][1][2]);
}

TEST_F(OutFunTecplot, NoVariablesRoundTrips) {
    const char *names[] = {"titolo", "zona"};
    const std::string p = path("none.dat");
    // With no variables the fields pointer is nullptr and the count 0; the text still gets one
    // line, " \n", for each of the 2 x 2 points.
    ASSERT_EQ(0, Tecoutput(p.c_str(), names, 2, 2, nullptr, 0, 1));
    const auto b = slurp(p);
    EXPECT_EQ(std::string("TITLE=\"titolo\"\nVARIABLES=\nZONE T=\"zona\", I=2, J=2\n \n \n \n \n"),
              std::string(b.begin(), b.end()));
    Read2D r(p);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(0, r.nVar);
    EXPECT_STREQ("titolo", r.names[0]);
    // With nVar = 0 the zone name sits at index nVar+1 = 1, right after the title.
    EXPECT_STREQ("zona", r.names[1]);
    EXPECT_EQ(2, r.I);
    EXPECT_EQ(2, r.J);
}

// A binary zone without variables stores nothing per point: the reader does
// not walk the 3276804 x 65283 points it announces (found by fuzzing; it
// took minutes). The file is a valid empty zone.
TEST_F(OutFunTecplot, BinaryZoneWithoutVariablesIsNotWalked) {
    Read2D r(std::string(VELIX_TEST_DATA) + "/bad-input/tecplot-no-variables-huge-zone.plt");
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(0, r.nVar);
    EXPECT_EQ(3276804, r.I);
    EXPECT_EQ(65283, r.J);
}

// A binary file of empty names: nVar names of 4 bytes and nVar value formats
// in the file, each name a 1024-byte buffer in memory. The names are a hole
// of zeros (empty strings), so a file of millions of them costs no disk.
std::string fileOfEmptyNames(const std::string &p, int nVar, int I, int J) {
    // The file is written in three pieces: head up to the count, a gap of nVar*4 bytes, then tail.
    // The gap reads back as zeros, and each zero int32 is an empty name.
    Builder head;
    head.raw("#!TDV71 ");
    head.i32(1);
    head.str("t");
    head.i32(nVar);
    Builder tail;
    tail.f32(299.f);
    tail.str("z");
    tail.i32(1);
    tail.i32(-1);
    tail.i32(I);
    tail.i32(J);
    tail.i32(1);
    tail.f32(357.f);
    tail.f32(299.f);
    tail.i32(0);
    // One format per variable, all float32: with 2,000,000 variables that is 8 MB more, on top of
    // 8 MB of gap.
    for (int v = 0; v < nVar; ++v) tail.i32(1);
    // Values run 0, 1, 2, ... in point order, so point p, variable v holds p*nVar + v: with 3000
    // variables, point 1, variable 1 holds 3001.
    for (int k = 0; k < I * J * nVar; ++k) tail.f32((float)k);
    FILE *f = fopen(p.c_str(), "wb");
    // An empty path tells the caller that creating the file failed; callers assert it is not
    // empty.
    if (!f) return "";
    bool ok = fwrite(head.b.data(), 1, head.b.size(), f) == head.b.size();
    // The count is widened to long before multiplying, and seeking past the written bytes leaves
    // the gap unwritten.
    ok = ok && fseek(f, (long)nVar * 4, SEEK_CUR) == 0;
    ok = ok && fwrite(tail.b.data(), 1, tail.b.size(), f) == tail.b.size();
    // fclose runs even after an earlier failure, and its result counts too, so a failed final
    // flush is reported.
    ok = fclose(f) == 0 && ok;
    return ok ? p : "";
}

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, and Clang with
// __has_feature(address_sanitizer).
#define VELIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELIX_TEST_ASAN 1
#endif
#endif

// Tecinput's code in a child whose address space may grow by only 256 MB
// beyond what it has: a reader that allocated what the header declares would
// answer -1 there. 1 when the limit cannot be set (sanitizers reserve
// terabytes of address space, so it is not tried under them).
int tecinputWithLittleMemory(const std::string &p) {
#ifdef VELIX_TEST_ASAN
    (void)p;
    return 1;
#else
    // Only the forked child lowers its limit, so the test process keeps its own address space.
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // The first field of /proc/self/statm is the process's total size in pages.
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(101);
        fclose(statm);
        struct rlimit rl;
        // Current size in bytes plus 256u << 20 = 268435456 bytes, as both the soft and the hard
        // limit.
        rl.rlim_cur = rl.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (256u << 20);
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(101);
        char **names;
        Tom_Real ***f;
        int I, J, n;
        const int rc = Tecinput(p.c_str(), &names, &I, &J, &f, &n);
        // The exit status carries -rc for codes from -100 to 0, so -3 exits with 3. Any other
        // value exits with 100, while 101 is kept for a failed setup.
        _exit(rc <= 0 && rc >= -100 ? -rc : 100);
    }
    int status = 0;
    // A failed wait, an abnormal end such as a signal, or a setup failure all give 1, meaning the
    // check was not made.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 101) return 1;
    // Negates the status back into a code: 0 stays 0, 3 becomes -3, 100 becomes -100.
    return -WEXITSTATUS(status);
#endif
}

TEST_F(OutFunTecplot, VariableCountIsCheckedAgainstTheFileSizeFirst) {
    // 16 MB declaring 2,000,000 variables (of an empty zone) asked for 2 GB of
    // name buffers before the first name was read.
    const std::string huge = fileOfEmptyNames(path("names.plt"), 2000000, 0, 0);
    ASSERT_FALSE(huge.empty());
    Read2D r(huge);
    EXPECT_EQ(TEC_ERR_CORRUPT, r.rc);
    EXPECT_EQ(nullptr, r.names);
    char **n3 = nullptr;
    Tom_Real ****f3 = nullptr;
    int I, J, K, nv = -7;
    // The 3-D reader refuses the same file and also leaves the count at its starting -7.
    EXPECT_EQ(TEC_ERR_CORRUPT, Tecinput3D(huge.c_str(), &n3, &I, &J, &K, &f3, &nv));
    EXPECT_EQ(-7, nv);
    // 1 means the limited run could not be made; any other answer must be the same refusal.
    const int limited = tecinputWithLittleMemory(huge);
    if (limited != 1) {
        EXPECT_EQ(TEC_ERR_CORRUPT, limited);
    }

    // Many variables in a file that holds their values are still read.
    const std::string many = fileOfEmptyNames(path("many.plt"), 3000, 2, 1);
    ASSERT_FALSE(many.empty());
    Read2D m(many);
    ASSERT_EQ(0, m.rc);
    ASSERT_EQ(3000, m.nVar);
    // Index 3000 is the last variable name; the zone name "z" sits at 3001.
    EXPECT_STREQ("", m.names[3000]);
    // f[1] is the second variable; point 0 holds 0*3000 + 1 = 1.
    EXPECT_EQ(1.f, m.f[1][1][1]);          // point 0, variable 1
    EXPECT_EQ(3001.f, m.f[1][1][2]);       // point 1, variable 1
    // Point 1, variable 2999: 1*3000 + 2999 = 5999.
    EXPECT_EQ(5999.f, m.f[2999][1][2]);    // point 1, last variable
}

TEST_F(OutFunTecplot, MalformedTextIsRefused) {
    const std::string head = "TITLE=\"t\"\nVARIABLES=\"a\",\"b\"\n";
    struct Case {
        const char *what;
        std::string text;
        int want;
    };
    // The first case shows that single blanks between values are accepted; each case after it
    // breaks one rule and expects its code.
    const Case cases[] = {
        {"valid, single blanks", head + "ZONE T=\"z\", I=1, J=2\n1 2\n3 4\n", 0},
        {"title without quotes", "TITLE=t\nVARIABLES=\"a\",\"b\"\nZONE T=\"z\", I=1, J=1\n1 2\n",
         TEC_ERR_CORRUPT},
        {"zone without quotes", head + "ZONE T=z, I=1, J=1\n1 2\n", TEC_ERR_CORRUPT},
        {"zone without I and J", head + "ZONE T=\"z\"\n1 2\n", TEC_ERR_CORRUPT},
        {"zone with K = 3", head + "ZONE T=\"z\", I=1, J=1, K=3\n1 2\n", TEC_ERR_KMAX},
        {"too few values", head + "ZONE T=\"z\", I=1, J=2\n1 2\n3\n", TEC_ERR_CORRUPT},
        {"comma separated", head + "ZONE T=\"z\", I=1, J=1\n1,2\n", TEC_ERR_CORRUPT},
        {"missing lines", head + "ZONE T=\"z\", I=2, J=2\n1 2\n", TEC_ERR_CORRUPT},
        {"line too long", head + "ZONE T=\"z\", I=1, J=1\n1 " + std::string(2000, '0') + "2\n",
         TEC_ERR_CORRUPT},
        {"huge zone", head + "ZONE T=\"z\", I=2000000000, J=2000000000\n1 2\n", TEC_ERR_CORRUPT},
        {"negative I", head + "ZONE T=\"z\", I=-1, J=2\n1 2\n", TEC_ERR_CORRUPT},
        {"empty file", "", TEC_ERR_CORRUPT},
    };
    for (const Case &cs : cases) {
        const std::string p = path("m.dat");
        // Each case overwrites the same file before it is read.
        spitText(p, cs.text);
        Read2D r(p);
        EXPECT_EQ(cs.want, r.rc) << cs.what;
    }
    Read2D missing(path("does-not-exist.plt"));
    // A missing file gives TEC_ERR_OPEN, a code separate from the ones for damaged content.
    EXPECT_EQ(TEC_ERR_OPEN, missing.rc);
}

TEST_F(OutFunTecplot, WritersReportFilesThatCannotBeWritten) {
    // A single variable of 200 x 200 points: 160,000 bytes of values in the binary form.
    Field1 fld(1, 200, 200);
    const char *names[] = {"t", "a", "z"};
    // The directory does not exist, so opening fails and the writer returns -1.
    EXPECT_EQ(-1, Tecoutput(path("no/such/dir.plt").c_str(), names, 200, 200, fld.data(), 1, 0));
    // On Linux, /dev/full accepts the open but fails every write with ENOSPC, so this part runs
    // only where the device is writable.
    if (access("/dev/full", W_OK) == 0) {
        // The device accepts the open and fails every write: a full disk.
        EXPECT_EQ(-1, Tecoutput("/dev/full", names, 200, 200, fld.data(), 1, 0));
        EXPECT_EQ(-1, Tecoutput("/dev/full", names, 200, 200, fld.data(), 1, 1));
    }
}

TEST_F(OutFunTecplot, ThreadsOnDifferentFilesDoNotMeet) {
    // The batch jobs write and read fields from inside their parallel loops.
    const int T = 8;
    // Each thread writes only its own slot, and the main thread reads them only after join, so no
    // lock is needed.
    std::vector<int> bad(T, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < T; ++t)
        pool.emplace_back([&, t] {
            // Each thread has its own I (16 + t) and its number in the first value, so reading
            // another thread's file would show up.
            Field1 fld(2, 16 + t, 9);
            fld.m[0][1][1] = (float)t;
            const char *names[] = {"t", "a", "b", "z"};
            // Odd threads write text and even threads binary, each to a file of its own.
            const std::string p = scratch.file("thr" + std::to_string(t)) + (t % 2 ? ".dat" : ".plt");
            for (int rep = 0; rep < 20 && !bad[t]; ++rep) {
                // A nonzero writer result is recorded as 1; the read below still runs.
                if (Tecoutput(p.c_str(), names, 16 + t, 9, fld.data(), 2, t % 2)) bad[t] = 1;
                Read2D r(p);
                // A failed read, a wrong size or another thread's number gives 2, and the loop
                // condition then stops this thread.
                if (r.rc || r.I != 16 + t || r.f[0][1][1] != (float)t) {
                    bad[t] = 2;
                    continue;
                }
                // The far corner (J = 9, I = 16 + t) of variable 1 checks that the whole zone
                // arrived. The 1e-5 relative margin covers the rounding of "%g" in the text files.
                const float want = fld.m[1][9][16 + t];
                if (std::fabs(r.f[1][9][16 + t] - want) > 1e-5f * std::fabs(want)) bad[t] = 3;
            }
        });
    for (auto &th : pool) th.join();
    // Joining every thread first makes each bad[t] final before it is checked.
    for (int t = 0; t < T; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

}  // namespace
