// 3-D Tecplot files, line averages, Surfer grids and record dumps: layouts
// parsed here from their documented form, 3-D round trips through the reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/OutFun3D.h"
#include "foundation/all_deall.h"
#include "support/test_files.h"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, so later
// size checks fail instead of crashing.
std::vector<unsigned char> slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}
// Overwrites the file with exactly these bytes. The corrupt-file test uses it to make each
// truncated prefix of a good file.
void spit(const std::string &p, const std::vector<unsigned char> &b) {
    std::ofstream out(p, std::ios::binary);
    out.write((const char *)b.data(), (std::streamsize)b.size());
}

// Reads little-endian values from the byte vector in order, moving `at` past each one. Every byte
// goes through `b.at`, so a numeric read past the end throws and fails the test.
struct Cursor {
    const std::vector<unsigned char> &b;
    size_t at = 0;
    // Assembles n bytes with the lowest first. For example, the bytes 03 00 00 00 read with n = 4
    // give 3.
    uint64_t u(int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v |= (uint64_t)b.at(at + k) << (8 * k);
        at += n;
        return v;
    }
    int32_t i32() { return (int32_t)u(4); }
    int16_t i16() { return (int16_t)u(2); }
    // Copies the 32 bits into a float with memcpy. Comparisons are then bit-exact, with no
    // rounding through text.
    float f32() {
        uint32_t v = (uint32_t)u(4);
        float f;
        memcpy(&f, &v, 4);
        return f;
    }
    double f64() {
        uint64_t v = u(8);
        double d;
        memcpy(&d, &v, 8);
        return d;
    }
    // A string is stored as one int32 per character, ended by a zero int32. So "t" takes 8 bytes
    // and "Zona3" takes 24.
    std::string str() {
        std::string s;
        for (int32_t c; (c = i32()) != 0;) s += (char)c;
        return s;
    }
    std::string raw(size_t n) {
        std::string s(b.begin() + at, b.begin() + at + n);
        at += n;
        return s;
    }
};

// nVar arrays [J][I][K] from 0, value a distinct function of (v, j, i, k).
struct Field3 {
    int nVar, I, J, K;
    std::vector<Tom_Real ***> m;
    // Distinct for every index below 10. Odd variables are negated and scaled by 0.37, and 0.125
    // keeps values off whole numbers. For example, value(1, 2, 0, 3) = 1203 * -0.37 + 0.125 ≈
    // -444.985.
    static float value(int v, int j, int i, int k) {
        return (float)(v * 1000 + j * 100 + i * 10 + k) * (v % 2 ? -0.37f : 1.0f) + 0.125f;
    }
    // Each variable gets its own 3-D block of extents J, I, K, filled so that m[v][a][b][c] equals
    // value(v, a, b, c).
    Field3(int nv, int i, int j, int k) : nVar(nv), I(i), J(j), K(k) {
        for (int v = 0; v < nv; ++v) {
            m.push_back((Tom_Real ***)AmallocCore(1, 4, nullptr, 3, J, I, K));
            for (int a = 0; a < J; ++a)
                for (int b = 0; b < I; ++b)
                    for (int c = 0; c < K; ++c) m[v][a][b][c] = value(v, a, b, c);
        }
    }
    // Frees every block allocated in the constructor, one per variable.
    ~Field3() {
        for (auto p : m) handmade_aligned_free(p);
    }
    // Casts the vector's storage of Tom_Real*** to the read-only pointer chain that the writers
    // take, without copying.
    const Tom_Real *const *const *const *data() const {
        return (const Tom_Real *const *const *const *)m.data();
    }
};

// Runs the reader in its constructor. The extents start at -7 so a test can prove that a refused
// file left them untouched. The destructor frees the reader's arrays only when it returned 0.
struct Read3D {
    char **names = nullptr;
    Tom_Real ****f = nullptr;
    // rc holds Tecinput3D's result; 0 means success and negative values are the refusal codes
    // tested below.
    int I = -7, J = -7, K = -7, nVar = -7, rc;
    explicit Read3D(const std::string &p) { rc = Tecinput3D(p.c_str(), &names, &I, &J, &K, &f, &nVar); }
    ~Read3D() {
        if (rc == 0) DeallocTecinput3D(names, f, nVar);
    }
};

class OutFun3D : public ::testing::Test {
protected:
    // Each test's files live in this scratch directory. path() names a file inside it.
    TempDir scratch{"velix_outfun3d"};
    std::string path(const char *n) const { return scratch.file(n); }
};

// Title, then the two variable names, then the zone name. The reader returns all four in this
// order.
const char *kNames[] = {"Volume", "Vx", "Vy", "Zona3"};

using Writer = int (*)(const char *, const char *const *, int, int, int,
                       const Tom_Real *const *const *const *, int, int);

// Writes one 2-variable field with each writer and form and reads it back with Tecinput3D. This
// checks extents, names and every value, including the border the reader adds.
TEST_F(OutFun3D, EveryWriterRoundTripsThroughTheReader) {
    // The 11.2 writer is not read back (the reader takes text and 7.1); its
    // text form is.
    struct Case {
        const char *what;
        Writer w;
        int ascii;
    };
    const Case cases[] = {
        {"7.1 point, binary", Tecoutput3DNew71Point, 0},
        {"7.1 point, text", Tecoutput3DNew71Point, 1},
        {"7.1 block, binary", Tecoutput3DNew71, 0},
        {"7.1 block, text", Tecoutput3DNew71, 1},
        {"11.2, text", Tecoutput3DNew, 1},
    };
    // The extents all differ, so a writer or reader that swapped two axes would fail the extent
    // checks.
    const int I = 3, J = 4, K = 5;
    Field3 fld(2, I, J, K);
    for (const Case &cs : cases) {
        // The same path is reused for each case, and each write replaces the previous file.
        const std::string p = path("v.plt");
        ASSERT_EQ(0, cs.w(p.c_str(), kNames, I, J, K, fld.data(), 2, cs.ascii)) << cs.what;
        Read3D r(p);
        ASSERT_EQ(0, r.rc) << cs.what;
        ASSERT_EQ(2, r.nVar);
        EXPECT_EQ(I, r.I) << cs.what;
        EXPECT_EQ(J, r.J) << cs.what;
        EXPECT_EQ(K, r.K) << cs.what;
        for (int e = 0; e < 4; ++e) EXPECT_STREQ(kNames[e], r.names[e]);
        // The reader's arrays run from 0 to extent+1 on each axis. Data sits at 1..extent and the
        // one-cell border must read as 0.
        for (int v = 0; v < 2; ++v)
            for (int j = 0; j < J + 2; ++j)
                for (int i = 0; i < I + 2; ++i)
                    for (int k = 0; k < K + 2; ++k) {
                        const bool in = j >= 1 && j <= J && i >= 1 && i <= I && k >= 1 && k <= K;
                        const float want = in ? Field3::value(v, j - 1, i - 1, k - 1) : 0.f;
                        // The text form loses precision, so it gets a relative tolerance of 5e-6.
                        // Binary must match exactly, border zeros included.
                        if (cs.ascii)
                            ASSERT_NEAR(want, r.f[v][j][i][k], 5e-6 * std::fabs(want)) << cs.what;
                        else
                            ASSERT_EQ(want, r.f[v][j][i][k]) << cs.what << " " << v << j << i << k;
                    }
    }
}

// Parses the 7.1 binary header field by field. This shows that the point writer states its extents
// as I, J, K and the block writer states them as K, I, J.
TEST_F(OutFun3D, PointAndBlockHeadersStateTheirAxes) {
    const int I = 2, J = 3, K = 4;
    Field3 fld(1, I, J, K);
    const char *names[] = {"t", "a", "z"};
    struct Case {
        Writer w;
        int zf, imax, jmax, kmax;
    };
    // Zone format 1 with extents 2, 3, 4 for point. Zone format 0 with 4, 2, 3 for block, the
    // order of its fastest-to-slowest axes.
    const Case cases[] = {{Tecoutput3DNew71Point, 1, 2, 3, 4}, {Tecoutput3DNew71, 0, 4, 2, 3}};
    for (const Case &cs : cases) {
        const std::string p = path("h.plt");
        ASSERT_EQ(0, cs.w(p.c_str(), names, I, J, K, fld.data(), 1, 0));
        const auto b = slurp(p);
        Cursor c{b};
        EXPECT_EQ("#!TDV71 ", c.raw(8));
        EXPECT_EQ(1, c.i32());
        EXPECT_EQ("t", c.str());
        EXPECT_EQ(1, c.i32());
        EXPECT_EQ("a", c.str());
        EXPECT_EQ(299.f, c.f32());
        EXPECT_EQ("z", c.str());
        EXPECT_EQ(cs.zf, c.i32());
        EXPECT_EQ(-1, c.i32());
        EXPECT_EQ(cs.imax, c.i32());
        EXPECT_EQ(cs.jmax, c.i32());
        EXPECT_EQ(cs.kmax, c.i32());
        EXPECT_EQ(357.f, c.f32());
        EXPECT_EQ(299.f, c.f32());
        EXPECT_EQ(0, c.i32());
        EXPECT_EQ(1, c.i32());
        // Point order: I fastest then J then K; block: K fastest, then I, J.
        for (int n = 0; n < I * J * K; ++n) {
            int i, j, k;
            // Point with I = 2, J = 3: n = 5 gives i = 1, j = 2, k = 0.
            if (cs.zf == 1) {
                i = n % I, j = (n / I) % J, k = n / (I * J);
            } else {
                // Block with K = 4, I = 2: n = 5 gives k = 1, i = 1, j = 0.
                k = n % K, i = (n / K) % I, j = n / (K * I);
            }
            EXPECT_EQ(Field3::value(0, j, i, k), c.f32()) << cs.zf << " " << n;
        }
        // The data must end exactly at the end of the file, with no trailing bytes.
        EXPECT_EQ(b.size(), c.at);

        // The text form of the same writer now replaces the binary file. Its first three lines are
        // the title, the variables and the zone with I, J, K.
        ASSERT_EQ(0, cs.w(p.c_str(), names, I, J, K, fld.data(), 1, 1));
        std::ifstream in(p);
        std::string l1, l2, l3, l4;
        std::getline(in, l1);
        std::getline(in, l2);
        std::getline(in, l3);
        std::getline(in, l4);
        EXPECT_EQ("TITLE=\"t\"", l1);
        EXPECT_EQ("VARIABLES=\"a\"", l2);
        EXPECT_EQ("ZONE T=\"z\", I=2, J=3, K=4", l3);
        char want[64];
        // Each value is printed with %g followed by two spaces, one value per line.
        snprintf(want, sizeof want, "%g  ", (double)Field3::value(0, 0, 0, 0));
        EXPECT_EQ(want, l4);
    }
}

TEST_F(OutFun3D, Version112LayoutWithRanges) {
    const int I = 2, J = 3, K = 2;
    Field3 fld(1, I, J, K);
    // A minimum and maximum planted outside the 0.125..211.125 span of value(0, ...). This lets
    // the range fields be told apart from ordinary data.
    fld.m[0][1][1][0] = -77.f;
    fld.m[0][2][0][1] = 5000.f;
    const char *names[] = {"t", "a", "z"};
    const std::string p = path("v112.plt");
    ASSERT_EQ(0, Tecoutput3DNew(p.c_str(), names, I, J, K, fld.data(), 1, 0));
    const auto b = slurp(p);
    Cursor c{b};
    EXPECT_EQ("#!TDV112", c.raw(8));
    EXPECT_EQ(1, c.i32());
    EXPECT_EQ(0, c.i32());
    EXPECT_EQ("t", c.str());
    EXPECT_EQ(1, c.i32());
    EXPECT_EQ("a", c.str());
    EXPECT_EQ(299.f, c.f32());
    EXPECT_EQ("z", c.str());
    EXPECT_EQ(-1, c.i32());
    EXPECT_EQ(-1, c.i32());
    EXPECT_EQ(0.0, c.f64());
    EXPECT_EQ(-1, c.i32());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(0, c.i32());
    // The 11.2 writer states its extents as K, I, J.
    EXPECT_EQ(K, c.i32());
    EXPECT_EQ(I, c.i32());
    EXPECT_EQ(J, c.i32());
    EXPECT_EQ(0, c.i32());
    EXPECT_EQ(357.f, c.f32());
    EXPECT_EQ(299.f, c.f32());
    EXPECT_EQ(1, c.i32());
    EXPECT_EQ(0, c.i32());
    EXPECT_EQ(0, c.i32());
    EXPECT_EQ(-1, c.i32());
    // The per-variable range comes as two doubles, the minimum and then the maximum, before the
    // data.
    EXPECT_EQ(-77.0, c.f64());
    EXPECT_EQ(5000.0, c.f64());
    // The data are float32 with K fastest, then I, then J.
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < I; ++i)
            for (int k = 0; k < K; ++k) EXPECT_EQ(fld.m[0][j][i][k], c.f32());
    EXPECT_EQ(b.size(), c.at);

    // No variable: the file ends after the sharing fields, no range, no data.
    const char *none[] = {"t", "z"};
    // With no variable, names holds only the title and the zone, and the data pointer is null.
    ASSERT_EQ(0, Tecoutput3DNew(p.c_str(), none, I, J, K, nullptr, 0, 0));
    // magic, byte order, file type, title "t", nVar, marker, zone "z", parent
    // and strand, solution time, five zone ints, dims, aux, two markers, the
    // three sharing fields.
    const size_t header = 8 + 4 + 4 + 8 + 4 + 4 + 8 + 8 + 8 + 20 + 12 + 4 + 8 + 12;
    EXPECT_EQ(header, slurp(p).size());
    // An empty zone has a range of 0, 0 and no data, and reads nothing.
    Field3 empty(1, 0, 0, 0);
    ASSERT_EQ(0, Tecoutput3DNew(p.c_str(), names, 0, 0, 0, empty.data(), 1, 0));
    // One empty variable adds its name "a" (two int32s, 8 bytes), 4 more bytes, and 16 bytes for
    // the 0, 0 range as two doubles.
    EXPECT_EQ(header + 8 + 4 + 16, slurp(p).size());
}

TEST_F(OutFun3D, CorruptFilesAreRefused) {
    Field3 fld(2, 3, 2, 2);
    for (Writer w : {(Writer)Tecoutput3DNew71Point, (Writer)Tecoutput3DNew71}) {
        const std::string full = path("full.plt");
        ASSERT_EQ(0, w(full.c_str(), kNames, 3, 2, 2, fld.data(), 2, 0));
        const auto b = slurp(full);
        const std::string p = path("cut.plt");
        for (size_t n = 0; n < b.size(); ++n) {
            spit(p, std::vector<unsigned char>(b.begin(), b.begin() + n));
            Read3D r(p);
            EXPECT_LT(r.rc, 0) << "cut at " << n;
            EXPECT_EQ(-7, r.I);
        }
        // Huge extents in a small file: refused before anything is allocated.
        auto big = b;
        // Offset of the three extents in the 7.1 header. It comes to 104: the magic, two ints,
        // "Volume" in 7 ints, "Vx" and "Vy" in 3 each, the float after the names, "Zona3" in 6,
        // and the two zone ints.
        const size_t dims = 8 + 4 + 4 * 7 + 4 + 4 * 3 + 4 * 3 + 4 + 4 * 6 + 4 + 4;
        for (int d = 0; d < 3; ++d) {
            // Each extent becomes the little-endian 0x1fffffff. Their product far exceeds what the
            // small file could hold, so the reader must answer -6.
            big[dims + 4 * d] = 0xff;
            big[dims + 4 * d + 1] = 0xff;
            big[dims + 4 * d + 2] = 0xff;
            big[dims + 4 * d + 3] = 0x1f;
        }
        spit(p, big);
        Read3D r(p);
        EXPECT_EQ(-6, r.rc);
    }
    // A file that does not exist gives -3.
    Read3D missing(path("none.plt"));
    EXPECT_EQ(-3, missing.rc);
}

TEST_F(OutFun3D, TwoDimensionalTextReadsWithKOne) {
    const std::string p = path("2d.dat");
    std::ofstream(p) << "TITLE=\"t\"\nVARIABLES=\"a\"\nZONE T=\"z\", I=2, J=1\n1  \n2  \n";
    Read3D r(p);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(1, r.K);
    EXPECT_EQ(1.f, r.f[0][1][1][1]);
    EXPECT_EQ(2.f, r.f[0][1][2][1]);
}

TEST_F(OutFun3D, LineAveragesOverInnerRowsOrColumns) {
    const int I = 5, J = 5;
    // Two J-by-I arrays, indexed [j][i].
    Tom_Real **a = (Tom_Real **)AmallocCore(0, 4, nullptr, 2, J, I);
    Tom_Real **b = (Tom_Real **)AmallocCore(0, 4, nullptr, 2, J, I);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < I; ++i) {
            // a = 10j + i and b = j² − i, so each row mean and each column mean is easy to work
            // out by hand.
            a[j][i] = (float)(j * 10 + i);
            b[j][i] = (float)(j * j - i);
        }
    // The writer takes one 2-D array per variable.
    Tom_Real **f[] = {a, b};
    const Tom_Real *const *const *ff = f;
    const char *names[] = {"t", "A", "B", "z"};
    const std::string p = path("avg.txt");
    // Mode 1: one line per column 2..4, means over rows 2..4.
    ASSERT_EQ(0, GraOutAvg(p.c_str(), names, I, J, ff, 2, 1));
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    // The header joins the variable names names[1..nVar] with commas, followed by a space.
    EXPECT_EQ("A,B, ", line);
    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE((bool)std::getline(in, line));
        std::istringstream ls(line);
        double ma, mb;
        ls >> ma >> mb;
        // For column 3: a gives 30 + 3 = 33, and b gives 29/3 − 3 ≈ 6.667.
        EXPECT_NEAR((20 + 30 + 40) / 3.0 + i, ma, 1e-4);
        EXPECT_NEAR((4 + 9 + 16) / 3.0 - i, mb, 1e-4);
    }
    EXPECT_FALSE((bool)std::getline(in, line));
    // Other modes: one line per row 2..4, means over columns 2..4; no header.
    ASSERT_EQ(0, GraOutAvg(p.c_str(), nullptr, I, J, ff, 2, 0));
    std::ifstream in2(p);
    for (int j = 2; j <= 4; ++j) {
        ASSERT_TRUE((bool)std::getline(in2, line));
        std::istringstream ls(line);
        double ma, mb;
        ls >> ma >> mb;
        // For row 2: a is the mean of 22, 23 and 24, which is 23.
        EXPECT_NEAR(j * 10 + 3.0, ma, 1e-4);
        EXPECT_NEAR(j * j - 3.0, mb, 1e-4);
    }
    EXPECT_FALSE((bool)std::getline(in2, line));
    // Nothing to average over: header only, no division by zero.
    ASSERT_EQ(0, GraOutAvg(p.c_str(), names, I, 2, ff, 2, 1));
    const auto hb = slurp(p);
    EXPECT_EQ(std::string("A,B, \n"), std::string(hb.begin(), hb.end()));
    handmade_aligned_free(a);
    handmade_aligned_free(b);
}

TEST_F(OutFun3D, SurferGridLayout) {
    float r0[] = {1.5f, -2.f, 3.f}, r1[] = {4.f, 9.25f, 0.f};
    const float *fr[] = {r0, r1};
    double d0[] = {1.5, -2.0, 3.0}, d1[] = {4.0, 9.25, 0.1};
    const double *dr[] = {d0, d1};
    for (int isDouble : {0, 1}) {
        const std::string p = path("g.grd");
        // The same grid is given as float rows and as double rows. Both are written as float32.
        ASSERT_EQ(0, SurferBin(p.c_str(), 3, 2, isDouble, isDouble ? (const void *)dr : (const void *)fr));
        const auto b = slurp(p);
        Cursor c{b};
        EXPECT_EQ("DSBB", c.raw(4));
        EXPECT_EQ(3, c.i16());
        EXPECT_EQ(2, c.i16());
        // After the int16 column and row counts come x from 1 to 3, y from 1 to 2, then the data
        // minimum -2 and maximum 9.25.
        EXPECT_EQ(1.0, c.f64());
        EXPECT_EQ(3.0, c.f64());
        EXPECT_EQ(1.0, c.f64());
        EXPECT_EQ(2.0, c.f64());
        EXPECT_EQ(-2.0, c.f64());
        EXPECT_EQ(9.25, c.f64());
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(isDouble ? (float)dr[r][x] : fr[r][x], c.f32());
        EXPECT_EQ(b.size(), c.at);
    }
    // Extents the int16 fields cannot hold are refused, nothing is written.
    const std::string big = path("big.grd");
    // 40000 does not fit in int16, and a width of 0 is also refused. Neither call leaves a file
    // behind.
    EXPECT_EQ(-1, SurferBin(big.c_str(), 40000, 1, 0, fr));
    EXPECT_EQ(-1, SurferBin(big.c_str(), 0, 2, 0, fr));
    EXPECT_NE(0, access(big.c_str(), F_OK));
    EXPECT_EQ(-1, SurferBin(path("no/dir.grd").c_str(), 3, 2, 0, fr));
    // Opening /dev/full succeeds but writing fails for lack of space. About 480 KB of data makes
    // the failure show up, and the writer must report it.
    if (access("/dev/full", W_OK) == 0) {
        std::vector<float> row(30000, 1.f);
        std::vector<const float *> rows(4, row.data());
        EXPECT_NE(0, SurferBin("/dev/full", 30000, 4, 0, rows.data()));
    }
}

// WritePart writes the count as 8 bytes, then 7 uint16 values per unit.
TEST_F(OutFun3D, RecordDump) {
    std::vector<uint16_t> rec(7 * 3);
    // k·3001 + 1 stays at or below 60021 for k up to 20, so all 21 values are distinct and none
    // wraps.
    for (size_t k = 0; k < rec.size(); ++k) rec[k] = (uint16_t)(k * 3001 + 1);
    const std::string p = path("part.bin");
    ASSERT_EQ(0, WritePart(p.c_str(), 3, rec.data()));
    const auto b = slurp(p);
    Cursor c{b};
    EXPECT_EQ(3u, c.u(8));
    for (uint16_t v : rec) EXPECT_EQ(v, c.u(2));
    EXPECT_EQ(b.size(), c.at);
    // A missing directory and a full device both give -16.
    EXPECT_EQ(-16, WritePart(path("no/dir.bin").c_str(), 3, rec.data()));
    if (access("/dev/full", W_OK) == 0) {
        std::vector<uint16_t> many(7 * 100000);
        EXPECT_EQ(-16, WritePart("/dev/full", 100000, many.data()));
    }
}

// A 40³ float field is 256000 bytes, large enough for write errors to surface on /dev/full. Every
// writer, in both forms, must return -1.
TEST_F(OutFun3D, WritersReportFailedFiles) {
    Field3 fld(1, 40, 40, 40);
    const char *names[] = {"t", "a", "z"};
    for (Writer w : {(Writer)Tecoutput3DNew71Point, (Writer)Tecoutput3DNew71, (Writer)Tecoutput3DNew})
        for (int ascii : {0, 1}) {
            EXPECT_EQ(-1, w(path("no/dir.plt").c_str(), names, 40, 40, 40, fld.data(), 1, ascii));
            if (access("/dev/full", W_OK) == 0) {
                EXPECT_EQ(-1, w("/dev/full", names, 40, 40, 40, fld.data(), 1, ascii));
            }
        }
}

}  // namespace
