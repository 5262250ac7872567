// Particle, set and path files: byte-exact round trips, the tolerated short
// tails, refusal of malformed files, and the multi-step position archive.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "particles/GestPart.h"
#include "particles_test_util.h"
#include "support/tracking_sets.h"

using particles_test::Bytes;
using particles_test::readBytes;
using particles_test::ScratchDir;
using particles_test::writeBytes;

namespace {

// A set of n particles with distinct values in every field.
void makeSet(ParticlesTR &s, int n) {
  // ASSERT_TRUE inside a void helper returns only from this helper, so a failed fill leaves the
  // caller running with a partly built set; the set is initialised first so that
  // DeAlloc_ParticlesTR can still release it.
  Init_ParticlesTR(&s);
  ASSERT_TRUE(fillDistinctSet(&s, n));
}

// Every field starts at -9, a value no test writes, so a test can tell whether a reader stored its
// header outputs; MalformedFile relies on h1 and f4 still being -9 after a refused read.
struct Hdr {
  int h1 = -9, h2 = -9, h3 = -9;
  float f1 = -9, f2 = -9, f3 = -9, f4 = -9;
};

TEST(ParticleFiles, Part3DRoundTripIsByteExact) {
  ScratchDir dir;
  ParticlesTR s;
  makeSet(s, 37);
  const std::string a = dir.file("a.p3d"), b = dir.file("b.p3d");
  ASSERT_EQ(SaveFilePart3D(a.c_str(), &s.Part, 64, 65, 66, 0.5f, -1.5f, 2.25f, 1e6f), 0);
  // 40 header bytes (8 of tag, 4 of count, three 4-byte ints, four 4-byte floats) plus 20 bytes
  // per particle: 40 + 20 * 37 = 780.
  EXPECT_EQ(readBytes(a).size(), 40u + 20u * 37u);

  Particles3D p;
  InitParticles3D(&p);
  Hdr h;
  ASSERT_EQ(ReadFilePart3D(a.c_str(), &p, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), 0);
  EXPECT_EQ(p.n, 37);
  EXPECT_GE(p.nMax, 37);
  EXPECT_EQ(std::memcmp(p.P, s.Part.P, 37 * sizeof(Part3D)), 0);
  EXPECT_EQ(h.h1, 64);
  EXPECT_EQ(h.h2, 65);
  EXPECT_EQ(h.h3, 66);
  EXPECT_EQ(h.f4, 1e6f);
  // Writing the read-back copy and comparing whole files also covers the header floats f1 to f3,
  // which are not checked one by one.
  ASSERT_EQ(SaveFilePart3D(b.c_str(), &p, h.h1, h.h2, h.h3, h.f1, h.f2, h.f3, h.f4), 0);
  EXPECT_EQ(readBytes(a), readBytes(b));

  // The tag and the count sit where the other tools expect them.
  const auto bytes = readBytes(a);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "%P3D0001");
  // memcpy reads the count from a byte buffer without relying on the buffer's alignment.
  int32_t n;
  std::memcpy(&n, &bytes[8], 4);
  EXPECT_EQ(n, 37);
  DeAllocParticles3D(&p);
  DeAlloc_ParticlesTR(&s);
}

TEST(ParticleFiles, PartTRRoundTripIsByteExact) {
  ScratchDir dir;
  for (int n : {0, 1, 23}) {
    ParticlesTR s;
    makeSet(s, n);
    const std::string a = dir.file("a.ptr"), b = dir.file("b.ptr");
    ASSERT_EQ(SaveFilePartTr(a.c_str(), &s, 1, 2, 3, 4, 5, 6, 7), 0);
    // Each record is a 20-byte Part3D followed by a 32-byte Dati_TR, and a 12-byte tail follows
    // the records, so n = 23 gives 40 + 1196 + 12 = 1248 bytes and n = 0 gives 52.
    EXPECT_EQ(readBytes(a).size(), 40u + 52u * n + 12u) << n;

    ParticlesTR r;
    Init_ParticlesTR(&r);
    Hdr h;
    ASSERT_EQ(ReadFilePartTR(a.c_str(), &r, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), 0);
    EXPECT_EQ(r.Part.n, n);
    // The reader leaves both arrays at one capacity with the particle list's alias pointing at the
    // records, as the growth functions do.
    EXPECT_EQ(r.Part.nMax, r.Dati.nMax);
    EXPECT_EQ(r.Part.DatiTR, r.Dati.D);
    EXPECT_EQ(r.nCont, s.nCont);
    EXPECT_EQ(r.nTrue, s.nTrue);
    EXPECT_EQ(r.info, 7);
    // The comparison is skipped for n = 0 because the arrays may then be null, and memcmp needs
    // valid pointers even for zero bytes.
    if (n > 0) {
      EXPECT_EQ(std::memcmp(r.Part.P, s.Part.P, n * sizeof(Part3D)), 0);
      EXPECT_EQ(std::memcmp(r.Dati.D, s.Dati.D, n * sizeof(Dati_TR)), 0);
    }
    ASSERT_EQ(SaveFilePartTr(b.c_str(), &r, h.h1, h.h2, h.h3, h.f1, h.f2, h.f3, h.f4), 0);
    EXPECT_EQ(readBytes(a), readBytes(b)) << n;

    // The particle reader takes the particles of a set file and nothing else.
    Particles3D p;
    InitParticles3D(&p);
    ASSERT_EQ(ReadFilePart3D(a.c_str(), &p, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), 0);
    EXPECT_EQ(p.n, n);
    if (n > 0) {
      EXPECT_EQ(std::memcmp(p.P, s.Part.P, n * sizeof(Part3D)), 0);
    }
    DeAllocParticles3D(&p);
    DeAlloc_ParticlesTR(&r);
    DeAlloc_ParticlesTR(&s);
  }
}

TEST(ParticleFiles, PartTRShortTailGetsDefaults) {
  ScratchDir dir;
  ParticlesTR s;
  makeSet(s, 5);
  const std::string a = dir.file("a.ptr");
  ASSERT_EQ(SaveFilePartTr(a.c_str(), &s, 1, 2, 3, 4, 5, 6, 7), 0);
  const auto full = readBytes(a);
  struct {
    size_t cut;
    int nCont, nTrue, info;
  } cases[] = {{4, 2, 4, 1}, {8, 2, -1, 1}, {12, 0, -1, 1}};
  for (const auto &c : cases) {
    // The file is rewritten each time from the full copy, shortened by cut bytes at its end.
    ASSERT_TRUE(writeBytes(a, std::vector<uint8_t>(full.begin(), full.end() - c.cut)));
    ParticlesTR r;
    Init_ParticlesTR(&r);
    Hdr h;
    ASSERT_EQ(ReadFilePartTR(a.c_str(), &r, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), 0) << c.cut;
    EXPECT_EQ(r.Part.n, 5);
    EXPECT_EQ(r.nCont, c.nCont) << c.cut;
    EXPECT_EQ(r.nTrue, c.nTrue) << c.cut;
    EXPECT_EQ(r.info, c.info) << c.cut;
    DeAlloc_ParticlesTR(&r);
  }
  DeAlloc_ParticlesTR(&s);
}

TEST(ParticleFiles, PercorsoRoundTripLeavesRoomToAppend) {
  ScratchDir dir;
  Percorso p;
  Init_Percorso(&p);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Push_Percorso(&p, i, 2 * i, i + 5, -1), i);
  const std::string a = dir.file("a.pth"), b = dir.file("b.pth");
  ASSERT_EQ(SaveFilePercorso(a.c_str(), &p), 0);
  // 12 bytes of tag and count, then 16 bytes per record of four 32-bit ints: 12 + 4800 = 4812.
  EXPECT_EQ(readBytes(a).size(), 12u + 16u * 300u);
  Percorso r;
  Init_Percorso(&r);
  ASSERT_EQ(ReadFilePercorso(a.c_str(), &r), 0);
  EXPECT_EQ(r.n, 300);
  // The reader allocates 50000 slots beyond the records read, so the push below fits without
  // growing.
  EXPECT_EQ(r.nMax, 300 + 50000);
  EXPECT_EQ(std::memcmp(r.P, p.P, 300 * sizeof(PathRec)), 0);
  EXPECT_EQ(Push_Percorso(&r, 1, 1, 1, 1), 300);
  // Dropping the pushed record again makes the second file comparable byte for byte with the
  // first.
  r.n = 300;
  ASSERT_EQ(SaveFilePercorso(b.c_str(), &r), 0);
  EXPECT_EQ(readBytes(a), readBytes(b));
  DeAlloc_Percorso(&r);
  DeAlloc_Percorso(&p);
}

TEST(ParticleFiles, WritersReportUncreatableFiles) {
  ScratchDir dir;
  ParticlesTR s;
  makeSet(s, 3);
  Percorso p;
  Init_Percorso(&p);
  const std::string bad = dir.file("missing/dir/x.bin");
  EXPECT_EQ(SaveFilePart3D(bad.c_str(), &s.Part, 0, 0, 0, 0, 0, 0, 0), -16);
  EXPECT_EQ(SaveFilePartTr(bad.c_str(), &s, 0, 0, 0, 0, 0, 0, 0), -16);
  EXPECT_EQ(SaveFilePercorso(bad.c_str(), &p), -16);
  // A full device: every write is checked, not only the open.
  EXPECT_EQ(SaveFilePart3D("/dev/full", &s.Part, 0, 0, 0, 0, 0, 0, 0), -16);
  EXPECT_EQ(SaveFilePartTr("/dev/full", &s, 0, 0, 0, 0, 0, 0, 0), -16);
  EXPECT_EQ(SaveFilePercorso("/dev/full", &p), -16);
  // A set whose records are missing is not written as if they were there.
  Dati_TR *d = s.Dati.D;
  s.Dati.D = nullptr;
  EXPECT_EQ(SaveFilePartTr(dir.file("x.ptr").c_str(), &s, 0, 0, 0, 0, 0, 0, 0), -1);
  // The records are put back so that DeAlloc_ParticlesTR releases them.
  s.Dati.D = d;
  DeAlloc_ParticlesTR(&s);
}

// ------------------------------------------------------------------ malformed

enum class Reader { Part3D, PartTR, Percorso };

struct BadCase {
  const char *name;
  Reader reader;
  // Builds the file's bytes; want is the code the reader must return.
  std::vector<uint8_t> (*make)();
  int want;
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// Writes a 40-byte header with the claimed count n, then records * recBytes zero bytes, so the
// claimed count and the records present can differ.
std::vector<uint8_t> partFile(const char *tag, int32_t n, int records, int recBytes) {
  Bytes b;
  b.tag(tag).i32(n).i32(8).i32(8).i32(8).f32(0).f32(0).f32(0).f32(0);
  b.zeros(static_cast<size_t>(records) * recBytes);
  return b.b;
}
// Tag, claimed count, then records of 16 zero bytes.
std::vector<uint8_t> pathFile(const char *tag, int32_t n, int records) {
  Bytes b;
  b.tag(tag).i32(n).zeros(static_cast<size_t>(records) * 16);
  return b.b;
}

// Each case breaks one rule: a foreign tag, a negative or huge count, fewer records than claimed
// (3 claimed, 40 bytes present for P3D_oneMissing), a header cut short, or set records sized as
// bare particles; every path-file fault gives -615.
const BadCase kBad[] = {
    {"P3D_wrongTag", Reader::Part3D, [] { return partFile("%P3D0003", 2, 2, 20); }, -1},
    {"P3D_negative", Reader::Part3D, [] { return partFile("%P3D0001", -1, 2, 20); }, -1},
    {"P3D_huge", Reader::Part3D, [] { return partFile("%P3D0001", INT32_MAX, 2, 20); }, -1},
    {"P3D_oneMissing", Reader::Part3D, [] { return partFile("%P3D0001", 3, 2, 20); }, -1},
    {"P3D_shortHeader", Reader::Part3D, [] {
       auto b = partFile("%P3D0001", 0, 0, 0);
       // 30 bytes end inside the 40-byte header.
       b.resize(30);
       return b;
     }, -1},
    {"P3D_empty", Reader::Part3D, [] { return std::vector<uint8_t>(); }, -1},
    {"TR_wrongTag", Reader::PartTR, [] { return partFile("%P3D0001", 2, 2, 52); }, -1},
    {"TR_negative", Reader::PartTR, [] { return partFile("%P3D0002", -1, 2, 52); }, -1},
    {"TR_huge", Reader::PartTR, [] { return partFile("%P3D0002", INT32_MAX, 2, 52); }, -1},
    {"TR_recordsMissing", Reader::PartTR, [] { return partFile("%P3D0002", 2, 1, 52); }, -1},
    {"TR_onlyParticles", Reader::PartTR, [] { return partFile("%P3D0002", 2, 2, 20); }, -1},
    {"Path_wrongTag", Reader::Percorso, [] { return pathFile("%P3D0001", 1, 1); }, -615},
    {"Path_negative", Reader::Percorso, [] { return pathFile("%P3D0003", -1, 1); }, -615},
    {"Path_huge", Reader::Percorso, [] { return pathFile("%P3D0003", INT32_MAX, 1); }, -615},
    {"Path_oneMissing", Reader::Percorso, [] { return pathFile("%P3D0003", 4, 3); }, -615},
    {"Path_noCount", Reader::Percorso, [] { return Bytes().tag("%P3D0003").b; }, -615},
};

class MalformedFile : public ::testing::TestWithParam<BadCase> {};

// Refused with the reader's code; the container and the caller's header values
// keep what they held (nothing huge allocated: ASan would report it).
TEST_P(MalformedFile, RefusedAndNothingLost) {
  const BadCase &c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("bad.bin");
  ASSERT_TRUE(writeBytes(path, c.make()));
  Hdr h;
  switch (c.reader) {
    case Reader::Part3D: {
      ParticlesTR s;
      makeSet(s, 4);
      EXPECT_EQ(ReadFilePart3D(path.c_str(), &s.Part, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), c.want);
      EXPECT_EQ(s.Part.n, 4);
      EXPECT_EQ(s.Part.P[3].I, 103.0f);
      DeAlloc_ParticlesTR(&s);
      break;
    }
    case Reader::PartTR: {
      ParticlesTR s;
      makeSet(s, 4);
      EXPECT_EQ(ReadFilePartTR(path.c_str(), &s, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), c.want);
      EXPECT_EQ(s.Part.n, 4);
      EXPECT_EQ(s.Dati.D[3].path, 9);
      EXPECT_EQ(s.info, 1);  // a refused set file still sets the third value
      DeAlloc_ParticlesTR(&s);
      break;
    }
    case Reader::Percorso: {
      Percorso p;
      Init_Percorso(&p);
      // One known record makes it visible afterwards whether the refused read overwrote or freed
      // the list.
      ASSERT_EQ(Push_Percorso(&p, 5, 6, 7, 8), 0);
      EXPECT_EQ(ReadFilePercorso(path.c_str(), &p), c.want);
      EXPECT_EQ(p.n, 1);
      EXPECT_EQ(p.P[0].lastIndex, 8);
      DeAlloc_Percorso(&p);
      break;
    }
  }
  EXPECT_EQ(h.h1, -9);
  EXPECT_EQ(h.f4, -9.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFile, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST(ParticleFiles, MissingFilesGiveOpenCodes) {
  ScratchDir dir;
  const std::string path = dir.file("none.bin");
  Hdr h;
  Particles3D p;
  InitParticles3D(&p);
  ParticlesTR s;
  Init_ParticlesTR(&s);
  Percorso q;
  Init_Percorso(&q);
  EXPECT_EQ(ReadFilePart3D(path.c_str(), &p, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), -16);
  EXPECT_EQ(ReadFilePartTR(path.c_str(), &s, &h.h1, &h.h2, &h.h3, &h.f1, &h.f2, &h.f3, &h.f4), -16);
  // The path reader reports a missing file with the same -615 it uses for malformed ones, while
  // the other two readers give -16.
  EXPECT_EQ(ReadFilePercorso(path.c_str(), &q), -615);
}

// ------------------------------------------------------------------ archive

// Position archive fixture: files of P steps each holding steps [first,
// first + P) where present; step s has s % 3 + 1 positions in list A and
// s % 2 positions in list B, position j of step s being (s, j, 0.5) in A
// and (-s, j, 1.5) in B.
struct Archive {
  // Step 95 has 95 % 3 + 1 = 3 positions in A and 95 % 2 = 1 in B; step 96 has 1 and 0.
  static int nA(int s) { return s % 3 + 1; }
  static int nB(int s) { return s % 2; }

  // Tag, P and first step fill bytes 0 to 15; zeros run to 128 + 64 * P, a table of 64-byte slots
  // from byte 128, then one block per step: count A, A triples, count B, B triples; slots of steps
  // not written stay zero.
  static Bytes file(int32_t P, int32_t first, int stepFrom, int stepTo) {
    Bytes b;
    b.tag("%QVCO001").i32(P).i32(first);
    b.zeros(128 + 64 * static_cast<size_t>(P) - b.b.size());
    for (int s = stepFrom; s <= stepTo; ++s) {
      // Slot s % P receives the offset at which this step's block starts, which is the current
      // file size.
      b.putI32(128 + 64 * static_cast<size_t>(s % P), static_cast<int32_t>(b.b.size()));
      b.i32(nA(s));
      for (int j = 0; j < nA(s); ++j) b.f32(float(s)).f32(float(j)).f32(0.5f);
      b.i32(nB(s));
      for (int j = 0; j < nB(s); ++j) b.f32(float(-s)).f32(float(j)).f32(1.5f);
    }
    return b;
  }
};

struct PosLists {
  PosPart3D A, B;
  // Zero-initialised, so the two std::free calls are harmless when the reader filled nothing.
  PartFileIndex idx{};
  PosLists() {
    InitPosPart3D(&A);
    InitPosPart3D(&B);
  }
  ~PosLists() {
    DeAllocPosPart3D(&A);
    DeAllocPosPart3D(&B);
    std::free(idx.offA);
    std::free(idx.offB);
  }
};

// The 4-digit first step in each name picks the file; steps 95 to 105 cross from the file starting
// at 0 into the one starting at 100.
TEST(PositionArchive, StepsAcrossTwoFilesWithIndex) {
  ScratchDir dir;
  ASSERT_TRUE(writeBytes(dir.file("run_0000_99.bin"), Archive::file(100, 0, 90, 99).b));
  ASSERT_TRUE(writeBytes(dir.file("run_0100_99.bin"), Archive::file(100, 100, 100, 110).b));
  PosLists L;
  const std::string root = dir.file("run");
  ASSERT_EQ(ReadFilePart(root.c_str(), 95, 105, 4, &L.A, &L.B, &L.idx), 0);
  EXPECT_EQ(L.A.nMax, 100000);
  // 105 - 95 + 1 = 11 steps; offA and offB hold nSteps + 1 running totals, for example offA[1] = 3
  // after step 95 and offA[2] = 4 after step 96.
  EXPECT_EQ(L.idx.nSteps, 11);
  EXPECT_EQ(L.idx.firstStep, 95);
  int a = 0, b = 0;
  EXPECT_EQ(L.idx.offA[0], 0);
  EXPECT_EQ(L.idx.offB[0], 0);
  for (int s = 95; s <= 105; ++s) {
    for (int j = 0; j < Archive::nA(s); ++j, ++a) {
      EXPECT_EQ(L.A.P[a][0], float(s));
      EXPECT_EQ(L.A.P[a][1], float(j));
      EXPECT_EQ(L.A.P[a][2], 0.5f);
    }
    for (int j = 0; j < Archive::nB(s); ++j, ++b) {
      EXPECT_EQ(L.B.P[b][0], float(-s));
      EXPECT_EQ(L.B.P[b][2], 1.5f);
    }
    EXPECT_EQ(L.idx.offA[s - 95 + 1], a) << s;
    EXPECT_EQ(L.idx.offB[s - 95 + 1], b) << s;
  }
  EXPECT_EQ(L.A.n, a);
  EXPECT_EQ(L.B.n, b);

  // A second read appends behind what is there.
  ASSERT_EQ(ReadFilePart(root.c_str(), 100, 100, 4, &L.A, &L.B, nullptr), 0);
  EXPECT_EQ(L.A.n, a + Archive::nA(100));
  EXPECT_EQ(L.A.P[a][0], 100.0f);
}

TEST(PositionArchive, ListsGrowFromSmallCapacity) {
  ScratchDir dir;
  ASSERT_TRUE(writeBytes(dir.file("g_00_99.bin"), Archive::file(100, 0, 0, 40).b));
  PosLists L;
  L.A.nMax = 2;
  ASSERT_EQ(ReAllocPosPart3D(&L.A), 0);
  ASSERT_EQ(ReadFilePart(dir.file("g").c_str(), 0, 40, 2, &L.A, &L.B, nullptr), 0);
  int want = 0;
  // Steps 0 to 40 hold 13 full cycles of 1 + 2 + 3 positions (78) plus 1 and 2 for steps 39 and
  // 40: 81 in all, read into a list that started at capacity 2.
  for (int s = 0; s <= 40; ++s) want += Archive::nA(s);
  EXPECT_EQ(L.A.n, want);
  EXPECT_GT(L.A.nMax, L.A.n);
  EXPECT_EQ(L.A.P[want - 1][0], 40.0f);
}

TEST(PositionArchive, EmptyRangeReadsNothing) {
  PosLists L;
  // With the first step after the last, the file is never opened, yet the index is still set up
  // with a zero first entry.
  EXPECT_EQ(ReadFilePart("/nonexistent/run", 10, 3, 4, &L.A, &L.B, &L.idx), 0);
  EXPECT_EQ(L.A.n, 0);
  EXPECT_EQ(L.idx.nSteps, 0);
  EXPECT_EQ(L.idx.offA[0], 0);
}

struct ArchiveBad {
  const char *name;
  void (*edit)(Bytes &second);  // applied to the second file (steps 100..)
  // Width of the step number in the file names handed to the reader.
  int digits;
  int want;
};
void PrintTo(const ArchiveBad &c, std::ostream *os) { *os << c.name; }

// Byte 8 holds P and byte 12 the first step; slot 128 + 64 * 2 belongs to step 102; cutting to 200
// bytes ends inside the slot table.
const ArchiveBad kArchiveBad[] = {
    {"wrongTag", [](Bytes &b) { b.b[1] = 'X'; }, 4, -2000},
    {"zeroP", [](Bytes &b) { b.putI32(8, 0); }, 4, -2000},
    {"negativeP", [](Bytes &b) { b.putI32(8, -100); }, 4, -2000},
    {"foreignFirstStep", [](Bytes &b) { b.putI32(12, 500); }, 4, -2000},
    {"blockBeyondEnd", [](Bytes &b) { b.putI32(128 + 64 * 2, static_cast<int32_t>(b.b.size() + 10)); }, 4, -2000},
    {"negativeBlock", [](Bytes &b) { b.putI32(128 + 64 * 2, -4); }, 4, -2000},
    // The last block (step 105: one position in each list) claims 2^31 - 1 in B.
    {"hugeCount", [](Bytes &b) { b.putI32(b.b.size() - 16, INT32_MAX); }, 4, -2000},
    {"truncated", [](Bytes &b) { b.b.resize(200); }, 4, -2000},
    {"missing", nullptr, 4, -3},
    {"digitsTooFew", [](Bytes &) {}, 2, -2},
};

class MalformedArchive : public ::testing::TestWithParam<ArchiveBad> {};

// The first file is sound; the fault sits in the second. Steps 95..99 stay
// appended and the reader stops with the case's code.
TEST_P(MalformedArchive, RefusedKeepingEarlierSteps) {
  const ArchiveBad &c = GetParam();
  ScratchDir dir;
  const std::string first = c.digits == 4 ? "run_0000_99.bin" : "run_00_99.bin";
  // With two digits the second file is still written with three (100), and the reader refuses that
  // range with -2.
  const std::string second = c.digits == 4 ? "run_0100_99.bin" : "run_100_99.bin";
  ASSERT_TRUE(writeBytes(dir.file(first), Archive::file(100, 0, 95, 99).b));
  // The missing case writes no second file, so the reader returns -3.
  if (c.edit) {
    Bytes b = Archive::file(100, 100, 100, 105);
    c.edit(b);
    ASSERT_TRUE(writeBytes(dir.file(second), b.b));
  }
  PosLists L;
  EXPECT_EQ(ReadFilePart(dir.file("run").c_str(), 95, 105, c.digits, &L.A, &L.B, &L.idx), c.want);
  int a = 0;
  for (int s = 95; s <= 99; ++s) a += Archive::nA(s);
  // Only a lower bound, since how much of the faulty second file gets appended before the refusal
  // is left open.
  EXPECT_GE(L.A.n, a);
  // Steps 95 to 99 give 3 + 1 + 2 + 3 + 1 = 10 positions in A, the last of them from step 99.
  EXPECT_EQ(L.idx.offA[5], a);
  EXPECT_EQ(L.A.P[a - 1][0], 99.0f);
}

// The case names become the test names, so a failure reports which fault was refused wrongly.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedArchive, ::testing::ValuesIn(kArchiveBad),
                         [](const ::testing::TestParamInfo<ArchiveBad> &i) { return std::string(i.param.name); });

}  // namespace
