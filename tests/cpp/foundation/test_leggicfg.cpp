// Configuration line readers, vector helpers, numbering and directory probe.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Leggicfg.h"
#include "support/blocked_file.h"
#include "support/test_files.h"

namespace {

struct File {
  FILE *f;
  explicit File(const std::string &path) : f(fopen(path.c_str(), "r")) {}
  ~File() {
    if (f) fclose(f);
  }
};

uint64_t tagOf(const char (&text)[9]) {
  uint64_t t;
  memcpy(&t, text, 8);
  return t;
}

template <typename T>
std::vector<T> asVector(const T *v, int n) {
  return v ? std::vector<T>(v, v + n) : std::vector<T>();
}

// What a file reader does with the results: the number of the line that a
// call failed on, counting the tag as line 1.
struct LineCounter {
  int consumed = 0;
  int failingLine(int r) const { return -(r - consumed - 1); }
  void add(int r) { consumed += r < 0 ? -r : r; }
};

// The names in folder dir, without "." and "..".
std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace

TEST(LeggiCfgFile, EdgeLinesInSequence) {
  File in(std::string(VELIX_TEST_DATA) + "/cfg/edge_lines.cfg");
  ASSERT_NE(nullptr, in.f);
  FILE *f = in.f;
  LineCounter lc;

  uint64_t tag = 0;
  ASSERT_EQ(0, LeggiCfgTag(f, &tag));
  EXPECT_EQ(tagOf("%TS00001"), tag);

  int i = -99;
  int r = LeggiCfgInt(f, &i);  // two comments, then '7, seven'
  EXPECT_EQ(3, r);
  EXPECT_EQ(7, i);
  lc.add(r);

  r = LeggiCfgInt(f, &i);  // two comments, then 'seven, text'
  EXPECT_EQ(-3, r);
  EXPECT_EQ(7, lc.failingLine(r));
  EXPECT_EQ(7, i);
  lc.add(r);

  double d = 2.5;
  r = LeggiCfgDouble(f, &d);  // '   , blank' keeps the default
  EXPECT_EQ(1, r);
  EXPECT_EQ(2.5, d);
  lc.add(r);

  Tom_Real tr = 1.25f;
  r = LeggiCfg_Tom_Real(f, &tr);  // ', empty'
  EXPECT_EQ(1, r);
  EXPECT_EQ(1.25f, tr);
  lc.add(r);

  r = LeggiCfgInt(f, &i);  // '12abc'
  EXPECT_EQ(1, r);
  EXPECT_EQ(12, i);
  lc.add(r);

  char s[MAX_CHAR] = "default";
  r = LeggiCfgStringa(f, s);
  EXPECT_EQ(1, r);
  EXPECT_STREQ("  my file.b16 ", s);
  lc.add(r);

  // A default vector from the C allocator is released when replaced
  // (the sanitizer build reports a leak otherwise).
  int *v = static_cast<int *>(malloc(sizeof(int)));
  v[0] = 64;
  int n = 1;
  r = LeggiCfgVectInt(f, &v, &n);
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), asVector(v, n));
  EXPECT_EQ(0, LeggiCfgIsFinalPlus());
  lc.add(r);

  r = LeggiCfgVectInt(f, &v, &n);  // '[]'
  EXPECT_EQ(1, r);
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(0, n);
  lc.add(r);

  v = static_cast<int *>(malloc(sizeof(int)));
  r = LeggiCfgVectInt(f, &v, &n);  // '[1 x 3]'
  EXPECT_EQ(14, lc.failingLine(r));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(1, n);
  lc.add(r);

  r = LeggiCfgVectInt(f, &v, &n);  // seven elements, the array grows past 5
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), asVector(v, n));
  lc.add(r);

  r = LeggiCfgVectInt(f, &v, &n);  // '[8 8+]'
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<int>{8, 8}), asVector(v, n));
  EXPECT_EQ(1, LeggiCfgIsFinalPlus());
  lc.add(r);
  free(v);

  float *vf = NULL;
  r = LeggiCfgVectFloat(f, &vf, &n);  // '[8 8]+'
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<float>{8, 8}), asVector(vf, n));
  EXPECT_EQ(1, LeggiCfgIsFinalPlus());
  lc.add(r);
  free(vf);

  double *vd = NULL;
  r = LeggiCfgVectDouble(f, &vd, &n);  // '[1 2+3]'
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<double>{1, 2}), asVector(vd, n));
  EXPECT_EQ(1, LeggiCfgIsFinalPlus());
  lc.add(r);

  r = LeggiCfgVectDouble(f, &vd, &n);  // '[1e+3 5]': an exponent, not a marker
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<double>{1000, 5}), asVector(vd, n));
  EXPECT_EQ(0, LeggiCfgIsFinalPlus());
  lc.add(r);
  free(vd);

  Tom_Real *vt = NULL;
  r = LeggiCfgVectTom_Real(f, &vt, &n);  // tab separated
  EXPECT_EQ(1, r);
  EXPECT_EQ((std::vector<Tom_Real>{2.5f, -150.0f}), asVector(vt, n));
  lc.add(r);
  free(vt);

  int *w = NULL;
  r = LeggiCfgVectInt(f, &w, &n);  // '[1, 2]': ']' after the comma
  EXPECT_EQ(21, lc.failingLine(r));
  lc.add(r);

  // A scalar where a vector is expected: the vector reader fails and leaves
  // the line for the buffer reader.
  w = static_cast<int *>(malloc(sizeof(int)));
  w[0] = 32;
  n = 1;
  r = LeggiCfgVectInt(f, &w, &n);
  EXPECT_EQ(22, lc.failingLine(r));
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(32, w[0]);
  EXPECT_EQ(1, n);
  int win = 0;
  EXPECT_EQ(1, LeggiCfgIntBuffer(&win));
  EXPECT_EQ(16, win);
  lc.add(r);
  free(w);

  float fl = 0;
  r = LeggiCfgFloat(f, &fl);
  EXPECT_EQ(1, r);
  EXPECT_EQ(0.25f, fl);
  EXPECT_EQ(0, LeggiCfgIsFinalPlus());
  lc.add(r);

  long lg = 0;
  r = LeggiCfgLong(f, &lg);
  EXPECT_EQ(1, r);
  EXPECT_EQ(123456789012L, lg);
  lc.add(r);

  i = 5;
  r = LeggiCfgInt(f, &i);  // does not fit an int
  EXPECT_EQ(25, lc.failingLine(r));
  EXPECT_EQ(5, i);
  lc.add(r);

  r = LeggiCfgInt(f, &i);  // 'no comma here'
  EXPECT_EQ(26, lc.failingLine(r));
  lc.add(r);

  int32_t *v32 = NULL;
  r = LeggiCfgVectInt32(f, &v32, &n);  // '[1 2 3] no comma'
  EXPECT_EQ(27, lc.failingLine(r));
  EXPECT_EQ(nullptr, v32);
  lc.add(r);

  r = LeggiCfgSaltaLinea(f);
  EXPECT_EQ(1, r);
  lc.add(r);

  r = LeggiCfgDouble(f, &d);
  EXPECT_EQ(1, r);
  EXPECT_EQ(3.5, d);
  double again = -1;
  EXPECT_EQ(-1, LeggiCfgDoubleBuffer(&again)) << "the line was already cut at its comma";
  EXPECT_EQ(-1, again);
  lc.add(r);

  r = LeggiCfgInt(f, &i);  // two comments, then end of file
  EXPECT_EQ(-3, r);
  EXPECT_EQ(32, lc.failingLine(r));
}

TEST(LeggiCfgFile, BufferReadersOnTheLastLine) {
  TempDir dir;
  const std::string p = dir.write("b.cfg", "[4 4], v\n8.5, dt\n  , blank\nx, bad\n");
  File in(p);
  int *v = NULL, n = 0;
  ASSERT_EQ(1, LeggiCfgVectInt(in.f, &v, &n));
  free(v);
  int k = 3;
  EXPECT_EQ(-1, LeggiCfgIntBuffer(&k)) << "a vector line is cut at ']'";
  EXPECT_EQ(3, k);
  // Each further line is a scalar where a vector is expected: the vector
  // reader fails and the buffer reader takes the value.
  struct Case {
    int result;
    double value;
  };
  for (const Case &c : {Case{1, 8.5}, Case{1, -7}, Case{-1, -7}}) {
    int *none = NULL;
    EXPECT_GT(0, LeggiCfgVectInt(in.f, &none, &n));
    EXPECT_EQ(nullptr, none);
    double got = -7;
    EXPECT_EQ(c.result, LeggiCfgDoubleBuffer(&got));
    EXPECT_EQ(c.value, got);
  }
}

TEST(LeggiCfgFile, TagLine) {
  TempDir dir;
  struct Case {
    const char *text;
    int result;
    uint64_t tag;
    const char *next;  // the line after the tag, read as a string
  };
  const std::string longTag = "%QV00045" + std::string(3000, 'x') + "\nafter, v\n";
  const Case cases[] = {
      {"%SP00015\nafter, v\n", 0, tagOf("%SP00015"), "after"},
      {"%SP00015 calibration constants\nafter, v\n", 0, tagOf("%SP00015"), "after"},
      {"%AB\nafter, v\n", 0, tagOf("%AB\n\0\0\0\0"), "after"},
      {"", -1, 0, nullptr},
  };
  for (const Case &c : cases) {
    File in(dir.write("t.cfg", c.text));
    uint64_t tag = 7;
    EXPECT_EQ(c.result, LeggiCfgTag(in.f, &tag)) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.tag, tag) << c.text;
      char s[MAX_CHAR];
      EXPECT_EQ(1, LeggiCfgStringa(in.f, s));
      EXPECT_STREQ(c.next, s);
    }
  }
  // A tag line too long for the buffer matches no tag and does not shift
  // the following lines.
  File in(dir.write("long.cfg", longTag));
  uint64_t tag = 0;
  EXPECT_EQ(0, LeggiCfgTag(in.f, &tag));
  EXPECT_NE(tagOf("%QV00045"), tag);
  char s[MAX_CHAR];
  EXPECT_EQ(1, LeggiCfgStringa(in.f, s));
  EXPECT_STREQ("after", s);
}

TEST(LeggiCfgFile, LongLinesFailWithTheirNumber) {
  TempDir dir;
  // 1022 characters and a newline fit; 1023 characters and a newline fill the
  // buffer exactly; longer lines do not fit.
  const std::string fits = "4, " + std::string(1019, 'x');
  const std::string fills = "6, " + std::string(1020, 'x');
  const std::string tooLong = "5, " + std::string(1021, 'x');
  const std::string huge = "16, " + std::string(1996, 'x');
  ASSERT_EQ(1022u, fits.size());
  ASSERT_EQ(1024u, tooLong.size());
  const std::string p = dir.write("long.cfg", "%TS00001\n1, a\n" + fits + "\n" + fills + "\n" +
                                                  tooLong + "\n" + huge + "\n9, b\n" + fills);
  File in(p);
  uint64_t tag;
  ASSERT_EQ(0, LeggiCfgTag(in.f, &tag));
  LineCounter lc;
  int v = 0;
  struct Step {
    int line;  // 0: succeeds with value
    int value;
  };
  const Step steps[] = {{0, 1}, {0, 4}, {0, 6}, {5, 0}, {6, 0}, {0, 9}, {0, 6}};
  for (const Step &s : steps) {
    int r;
    if (s.line == 6) {
      // Also as a vector: no scalar can be taken from a line that was cut.
      int *vec = NULL, n = 0;
      r = LeggiCfgVectInt(in.f, &vec, &n);
      EXPECT_EQ(-1, LeggiCfgIntBuffer(&v));
    } else {
      r = LeggiCfgInt(in.f, &v);
    }
    if (s.line) {
      EXPECT_EQ(s.line, lc.failingLine(r));
    } else {
      EXPECT_EQ(1, r);
      EXPECT_EQ(s.value, v);
    }
    lc.add(r);
  }
  EXPECT_EQ(-1, LeggiCfgInt(in.f, &v));
}

TEST(LeggiCfgFile, ThreadsReadTheirOwnFilesAtOnce) {
  TempDir dir;
  const int kThreads = 4, kLines = 400;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    std::string text = "%TS00001\n";
    for (int k = 0; k < kLines; ++k)
      text += (k % 2 ? "[" + std::to_string(t) + " " + std::to_string(k) + "+], v\n"
                     : std::to_string(t * 100000 + k) + ", v\n");
    paths.push_back(dir.write("t" + std::to_string(t) + ".cfg", text));
  }
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      File in(paths[t]);
      uint64_t tag;
      LeggiCfgTag(in.f, &tag);
      for (int k = 0; k < kLines; ++k) {
        if (k % 2) {
          int *v = NULL, n = 0;
          if (LeggiCfgVectInt(in.f, &v, &n) != 1 || n != 2 || v[0] != t || v[1] != k ||
              LeggiCfgIsFinalPlus() != 1)
            ++bad[t];
          free(v);
        } else {
          int x = -1;
          if (LeggiCfgInt(in.f, &x) != 1 || x != t * 100000 + k || LeggiCfgIsFinalPlus() != 0)
            ++bad[t];
        }
      }
    });
  for (auto &th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
}

TEST(LeggiCfgFile, NullFileFails) {
  int v = 4;
  EXPECT_EQ(-1, LeggiCfgInt(NULL, &v));
  EXPECT_EQ(4, v);
  uint64_t tag;
  EXPECT_EQ(-1, LeggiCfgTag(NULL, &tag));
}

// ---------------------------------------------------------------- vectors

TEST(LeggiCfgVect, ExtendAndCopy) {
  int *v = static_cast<int *>(malloc(2 * sizeof(int)));
  v[0] = 3;
  v[1] = 5;
  EXPECT_EQ(4, extendVect(reinterpret_cast<void **>(&v), 2, 4, sizeof(int)));
  EXPECT_EQ((std::vector<int>{3, 5, 5, 5}), asVector(v, 4));
  EXPECT_EQ(4, extendVect(reinterpret_cast<void **>(&v), 4, 3, sizeof(int)));
  EXPECT_EQ((std::vector<int>{3, 5, 5, 5}), asVector(v, 4));
  EXPECT_EQ(-2, extendVect(reinterpret_cast<void **>(&v), 0, 3, sizeof(int)));

  v[0] = 4, v[1] = 6, v[2] = -1, v[3] = 9;
  const int sentinel = -1;
  EXPECT_EQ(0, copyLastElemInVect(reinterpret_cast<void **>(&v), 4, &sentinel, sizeof(int)));
  EXPECT_EQ((std::vector<int>{4, 6, 6, 6}), asVector(v, 4));
  v[0] = -1, v[1] = 2;
  EXPECT_EQ(0, copyLastElemInVect(reinterpret_cast<void **>(&v), 2, &sentinel, sizeof(int)));
  EXPECT_EQ((std::vector<int>{-1, 2}), asVector(v, 2)) << "element 0 is never compared";

  const double seven = 7;
  double *d = NULL;
  EXPECT_EQ(3, allAndCopiaInVect(reinterpret_cast<void **>(&d), 3, sizeof(double), &seven));
  EXPECT_EQ((std::vector<double>{7, 7, 7}), asVector(d, 3));
  EXPECT_EQ(-1, allAndCopiaInVect(reinterpret_cast<void **>(&d), 0, sizeof(double), &seven));
  EXPECT_EQ((std::vector<double>{7, 7, 7}), asVector(d, 3));

  const double src[] = {9, 8};
  EXPECT_EQ(4, copiaInVect(reinterpret_cast<void **>(&d), 2, 4, sizeof(double), src));
  EXPECT_EQ(9, d[0]);
  EXPECT_EQ(8, d[1]);
  EXPECT_EQ(7, d[2]);
  EXPECT_EQ(-1, copiaInVect(reinterpret_cast<void **>(&d), 2, -1, sizeof(double), src));

  int *k = NULL;
  EXPECT_EQ(2, copiaInVectInt(&k, 16, 2, NULL));
  EXPECT_EQ(16, k[0]);
  const int ks[] = {64, 32, 16};
  EXPECT_EQ(3, copiaInVectInt(&k, 0, 3, ks));
  EXPECT_EQ((std::vector<int>{64, 32, 16}), asVector(k, 3));
  EXPECT_EQ(-1, copiaInVectInt(&k, 0, 0, ks));
  EXPECT_EQ((std::vector<int>{64, 32, 16}), asVector(k, 3));

  int *none = NULL;
  EXPECT_EQ(-1, copyLastElemInVect(reinterpret_cast<void **>(&none), 3, &sentinel, sizeof(int)));
  free(v);
  free(d);
  free(k);
}

// ---------------------------------------------------------------- numbers

TEST(LeggiCfgNumero, PadsOrRefuses) {
  struct Case {
    int v, digits;
    const char *text;
    int result;
  };
  const Case cases[] = {
      {7, 4, "0007", 0},        {0, 1, "0", 0},
      {123, 2, "", -1},         {123, 3, "123", 0},
      {10, 2, "10", 0},         {99, 2, "99", 0},
      {100, 2, "", -1},         {-1, 3, "", -2},
      {999999999, 9, "999999999", 0},
      {1000000000, 9, "", -1},  {INT_MAX, 10, "2147483647", 0},
      {INT_MAX, 12, "002147483647", 0},
      {0, 0, "", -1},
  };
  for (const Case &c : cases) {
    char out[32];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(c.result, CreaNumero(c.v, c.digits, out)) << c.v << "/" << c.digits;
    EXPECT_STREQ(c.text, out) << c.v << "/" << c.digits;
  }
}

// ---------------------------------------------------------------- directories

TEST(LeggiCfgDir, ProbeLeavesTheDirectoryAsFound) {
  TempDir dir;
  // A user file with the probe's plain name is neither overwritten nor removed.
  dir.write("delmeple.ase", "keep me");
  EXPECT_EQ(0, checkDir(dir.path().c_str()));
  const std::string bare = dir.path().substr(0, dir.path().size() - 1);
  EXPECT_EQ(0, checkDir(bare.c_str())) << "without a trailing separator";
  EXPECT_EQ(std::vector<std::string>{"delmeple.ase"}, Entries(dir.path()));
  std::ifstream keep(dir.file("delmeple.ase"));
  std::string text;
  std::getline(keep, text);
  EXPECT_EQ("keep me", text);

  // Refused, each with the system's error number for the refusal's text.
  struct Case {
    std::string dir;
    int err;
  } cases[] = {{dir.file("missing/"), ENOENT},
               {dir.file("delmeple.ase/"), ENOTDIR},  // a file, not a directory
               {dir.file(std::string(1100, 'd') + "/"), ENAMETOOLONG}};
  for (const Case &c : cases) {
    EXPECT_EQ(1, checkDir(c.dir.c_str())) << c.dir;
    EXPECT_EQ(c.err, ProvaCartella(c.dir.c_str())) << c.dir;
  }
  EXPECT_EQ(0, ProvaCartella(dir.path().c_str()));
  EXPECT_EQ(1, checkDir(NULL));
  EXPECT_NE(0, ProvaCartella(NULL));
  EXPECT_EQ(std::vector<std::string>{"delmeple.ase"}, Entries(dir.path()));
}

// A folder its user may not write into (the probe runs without root's
// override): refused with EACCES, and nothing is left in it.
TEST(LeggiCfgDir, ReadOnlyDirectoryIsNotWritable) {
  TempDir dir;
  OPEN_FOLDER_WITHOUT_OVERRIDE(dir.path());
  const std::string ro = dir.file("ro/");
  ASSERT_EQ(0, mkdir(ro.c_str(), 0555));
  int rc = 0;
  std::string text;
  ASSERT_TRUE(RunWithoutOverride(
      [&](std::string *t) {
        *t = std::to_string(ProvaCartella(ro.c_str()));
        return checkDir(ro.c_str());
      },
      &rc, &text));
  EXPECT_EQ(1, rc);
  EXPECT_EQ(std::to_string(EACCES), text);
  EXPECT_TRUE(Entries(ro).empty());
  chmod(ro.c_str(), 0755);
}

// Configuration files are opened as files: a folder, which the system
// opens for reading, is refused as one (EISDIR), so that its reader
// reports a file it cannot open, and the reason names the folder.
TEST(LeggiCfgDir, ApriCfgRefusesAFolder) {
  TempDir dir;
  const std::string file = dir.write("a.cfg", "%QV10002\n");
  FILE *f = ApriCfg(file.c_str());
  ASSERT_NE(nullptr, f);
  uint64_t tag = 0;
  EXPECT_EQ(0, LeggiCfgTag(f, &tag));
  EXPECT_EQ(0, memcmp(&tag, "%QV10002", 8));
  fclose(f);
  struct Case {
    std::string path;
    int err;
  } cases[] = {{dir.path(), EISDIR},
               {dir.path().substr(0, dir.path().size() - 1), EISDIR},
               {dir.file("none.cfg"), ENOENT},
               {file + "/x.cfg", ENOTDIR}};
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(nullptr, ApriCfg(c.path.c_str())) << c.path;
    EXPECT_EQ(c.err, errno) << c.path;
  }
  errno = 0;
  EXPECT_EQ(nullptr, ApriCfg(NULL));
  EXPECT_EQ(EINVAL, errno);
}
