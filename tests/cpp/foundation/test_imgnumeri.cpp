// The image numbers a batch job visits: against an oracle that tries every
// number of a small range with the image reader itself (a number's file is
// present when the reader can open it), on random folders for every pair
// mode; then the ranges no job could try number by number.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/ImgNumeri.h"
#include "foundation/ImgPair.h"
#include "foundation/Leggicfg.h"
#include "foundation/all_deall.h"
#include "support/seq_file.h"
#include "support/test_files.h"

namespace {

// Every number to visit, in order.
std::vector<int> Elenco(const NumeriImg &v) {
  std::vector<int> out;
  for (long long i = 0; i < v.quanti; i++) out.push_back(v.Numero(i));
  return out;
}

std::vector<int> Trova(const std::vector<SerieImg> &serie, int digits, int first, int last,
                       int atteso = 0, std::string *cartella = nullptr) {
  NumeriImg v;
  char c[MAX_CHAR] = "x";
  const int r = TrovaNumeriImg(serie.data(), static_cast<int>(serie.size()), digits, first, last,
                               &v, c);
  EXPECT_EQ(r, atteso);
  if (cartella) *cartella = c;
  return Elenco(v);
}

// The naming modes of a pair mode as the image-pair table gives them.
std::vector<int> Modi(int c) {
  const int a = c < 0 ? -c : c;
  if (a >= 1 && a <= 6) return {2 * a - 1, 2 * a};
  return {0};
}

// Whether the reader finds number n: for a sequence file, frames n and n + 1
// read; for every other, a file it opens (any result but "cannot open"; the
// b16 reader tells a missing file from an unreadable one).
bool Presente(const SerieImg &s, int digits, int n) {
  char num[32], name[MAX_CHAR];
  if (CreaNumero(n, digits, num) != 0) return false;
  for (int m : Modi(s.pairMode)) {
    unsigned char **i8 = nullptr;
    uint16_t **i16 = nullptr;
    long w = 0, h = 0;
    const int r = LeggiImgNumero(s.dir, s.root, num, s.ext, &i8, &i16, &w, &h, m, name);
    handmade_aligned_free(i8);
    handmade_aligned_free(i16);
    if (EstensioneSeq(s.ext) ? r > 0 : r != -16) return true;
  }
  return false;
}

// Oracle: every present number, the range's first and the number after each
// present one.
std::vector<int> Oracolo(const std::vector<SerieImg> &serie, int digits, int first, int last) {
  std::set<int> v;
  bool prima = false;
  for (long long n = first; n <= last; n++) {
    bool p = false;
    for (const SerieImg &s : serie) p = p || Presente(s, digits, static_cast<int>(n));
    if (p || n == first || prima) v.insert(static_cast<int>(n));
    prima = p;
  }
  return std::vector<int>(v.begin(), v.end());
}

void Tocca(const std::string &path) { ASSERT_TRUE(WriteWholeFile(path, "")) << path; }

std::string Nome(const SerieImg &s, int digits, int n, int mode) {
  char num[32], name[MAX_CHAR];
  EXPECT_EQ(CreaNumero(n, digits, num), 0);
  EXPECT_EQ(CreaNome(s.dir, s.root, num, s.ext, mode, name), 0);
  return name;
}

// Random folders: for each pair mode (two-file, with references, single-file
// and the n / n + 1 mode), files of some numbers of 0..40 (sometimes only one
// of a pair's two), files that name no number of the series (unpadded or
// wider numbers, another root, a stray suffix), and ranges that cut the files
// anywhere.
TEST(NumeriImmagini, RandomFoldersAgreeWithTryingEveryNumber) {
  std::mt19937 g(2024);
  const int modi[] = {1, 2, 3, 4, 5, 6, -1, -6, 0, 7, 12};
  for (int giro = 0; giro < 60; giro++) {
    TempDir tmp("numeri");
    const int mode = modi[giro % 11];
    const int digits = 1 + static_cast<int>(g() % 4);
    const std::string dir = tmp.path();
    const std::string root = giro % 3 == 0 ? "run_" : "img";
    const SerieImg s{dir.c_str(), root.c_str(), ".b16", mode};
    const int massimo = digits == 1 ? 9 : 40;
    for (int n = 0; n <= massimo; n++) {
      if (g() % 3 != 0) continue;
      const std::vector<int> m = Modi(mode);
      const size_t quale = g() % 4;  // 0, 1: that file only; else all
      for (size_t k = 0; k < m.size(); k++)
        if (quale >= 2 || quale == k) Tocca(Nome(s, digits, n, m[k]));
    }
    // Names of no number of this series: a number of the range written
    // without its zeros, more digits, another root, a stray suffix.
    if (digits > 1) {
      char name[MAX_CHAR];
      const std::string corto = std::to_string(1 + g() % 9);
      for (int m : Modi(mode))
        if (CreaNome(s.dir, s.root, corto.c_str(), s.ext, m, name) == 0) Tocca(name);
    }
    Tocca(dir + root + std::string(digits + 1, '7') + "a.b16");
    Tocca(dir + "other" + std::string(digits, '3') + "a.b16");
    Tocca(dir + root + std::string(digits, '3') + "x.b16");
    Tocca(dir + root + ".b16");
    const int first = static_cast<int>(g() % 12) - 3, last = first + static_cast<int>(g() % 45);
    SCOPED_TRACE("mode " + std::to_string(mode) + " digits " + std::to_string(digits) + " [" +
                 std::to_string(first) + " " + std::to_string(last) + "]");
    EXPECT_EQ(Trova({s}, digits, first, last), Oracolo({s}, digits, first, last));
  }
}

// Two cameras in one folder (the stereo jobs' series), in folders below the
// input folder (a root holding a subfolder) and with the number in a folder
// name (an extension holding '/': the rest of the name must be on disk).
TEST(NumeriImmagini, CamerasSubfoldersAndNumberedFolders) {
  TempDir tmp("numeri");
  const std::string d = tmp.path();
  ASSERT_EQ(mkdir((d + "sub").c_str(), 0755), 0);
  const SerieImg cam0{d.c_str(), "img0_", ".b16", 1}, cam1{d.c_str(), "img1_", ".b16", 1};
  for (int n : {1, 2, 3}) Tocca(Nome(cam0, 4, n, 1));
  for (int n : {3, 4, 8}) Tocca(Nome(cam1, 4, n, 2));
  EXPECT_EQ(Trova({cam0, cam1}, 4, 1, 20), (std::vector<int>{1, 2, 3, 4, 5, 8, 9}));
  EXPECT_EQ(Trova({cam0, cam1}, 4, 1, 20), Oracolo({cam0, cam1}, 4, 1, 20));

  const SerieImg sotto{d.c_str(), "sub/img", ".b16", 2};
  Tocca(Nome(sotto, 2, 7, 4));
  Tocca(d + "img07_1.b16");  // the same name outside the subfolder
  EXPECT_EQ(Trova({sotto}, 2, 0, 99), (std::vector<int>{0, 7, 8}));

  const SerieImg cartelle{d.c_str(), "run", "/cam.b16", 0};
  for (int n : {5, 6}) ASSERT_EQ(mkdir((d + "run00" + std::to_string(n)).c_str(), 0755), 0);
  Tocca(d + "run005/cam.b16");  // run006 holds no image
  EXPECT_EQ(Trova({cartelle}, 3, 0, 999), (std::vector<int>{0, 5, 6}));
  EXPECT_EQ(Trova({cartelle}, 3, 0, 999), Oracolo({cartelle}, 3, 0, 999));
}

// A folder that cannot be listed is named, with nothing to visit; a folder
// that is there but holds no image gives the range's first number only.
TEST(NumeriImmagini, MissingFoldersAreNamed) {
  TempDir tmp("numeri");
  const std::string d = tmp.path();
  struct Caso {
    std::string dir, root, ext;
    std::string cartella;  // "" when the folder is there
  } casi[] = {{d + "none/", "img", ".b16", d + "none/"},
              {d, "sub/img", ".b16", d + "sub/"},
              {d + "none/", "img", ".seq", d + "none/"},
              {d, "img", ".b16", ""},
              {d, "img", ".seq", ""}};
  for (const Caso &c : casi) {
    SCOPED_TRACE(c.dir + c.root + c.ext);
    const SerieImg s{c.dir.c_str(), c.root.c_str(), c.ext.c_str(), 1};
    std::string cartella;
    const std::vector<int> v = Trova({s}, 4, 1, INT_MAX, c.cartella.empty() ? 0 : -3, &cartella);
    EXPECT_EQ(cartella, c.cartella);
    EXPECT_EQ(v, c.cartella.empty() ? std::vector<int>{1} : std::vector<int>{});
  }
}

// The numbers no loop over the range could reach in time, at the ends of
// int: present files at 0, 1, 2 and 2^31 - 2, 2^31 - 1 (ten digits).
TEST(NumeriImmagini, RangesAtTheEndsOfInt) {
  TempDir tmp("numeri");
  const std::string d = tmp.path();
  const SerieImg s{d.c_str(), "img", ".b16", 1};
  for (int n : {0, 1, 2, INT_MAX - 1, INT_MAX}) Tocca(Nome(s, 10, n, 1));
  const int M = INT_MAX;
  struct Caso {
    int first, last;
    std::vector<int> visita;
  } casi[] = {
      {0, M, {0, 1, 2, 3, M - 1, M}},
      {1, M, {1, 2, 3, M - 1, M}},
      {INT_MIN, M, {INT_MIN, 0, 1, 2, 3, M - 1, M}},
      {M, M, {M}},
      {M - 5, M, {M - 5, M - 1, M}},
      {3, M - 2, {3}},
      {INT_MIN, -1, {INT_MIN}},
      {-(M), 0, {-M, 0}},
      {M, 0, {}},
  };
  for (const Caso &c : casi) {
    SCOPED_TRACE("[" + std::to_string(c.first) + " " + std::to_string(c.last) + "]");
    NumeriImg v;
    char cartella[MAX_CHAR];
    ASSERT_EQ(TrovaNumeriImg(&s, 1, 10, c.first, c.last, &v, cartella), 0);
    EXPECT_EQ(Elenco(v), c.visita);
    EXPECT_EQ(v.quanti, static_cast<long long>(c.visita.size()));
  }
}

// Runs of every other number (a pre-processing run over one exposure of each
// pair) keep their step: runs that meet or overlap merge, counts stay 64-bit
// over the whole int range, and the i-th number is found in its run.
TEST(NumeriImmagini, RunsWithAStepMergeAndCountIn64Bits) {
  NumeriImg v;
  v.passo = 2;
  v.Aggiungi(INT_MIN, INT_MIN);        // a lone negative number
  v.Aggiungi(1, 7);                    // 1 3 5 7
  v.Aggiungi(9, 9);                    // the next one: extends the run
  v.Aggiungi(5, 11);                   // overlaps it: only 11 is new
  v.Aggiungi(21, 19);                  // empty
  v.Aggiungi(21, 23);                  // a run of its own
  EXPECT_EQ(Elenco(v), (std::vector<int>{INT_MIN, 1, 3, 5, 7, 9, 11, 21, 23}));
  ASSERT_EQ(v.tratti.size(), 3u);
  EXPECT_EQ(v.prima, (std::vector<long long>{0, 1, 7}));

  NumeriImg tutti;
  tutti.passo = 2;
  tutti.Aggiungi(INT_MIN, INT_MAX - 1);  // every even int
  EXPECT_EQ(tutti.quanti, 1LL << 31);
  EXPECT_EQ(tutti.Numero(tutti.quanti - 1), INT_MAX - 1);
  NumeriImg uno;
  uno.Aggiungi(INT_MIN, INT_MAX);
  EXPECT_EQ(uno.quanti, 1LL << 32);
  EXPECT_EQ(uno.Numero((1LL << 31) + 5), 5);
}

// A sequence file carries no number: n is present when the file holds frames
// n and n + 1 (six frames: numbers 1 to 5); its frames run out, not its
// names.
TEST(NumeriImmagini, SequenceFilesGiveTheirFrames) {
  TempDir tmp("numeri");
  const std::string d = tmp.path();
  seqfile::SeqSpec spec;
  spec.frames = 6;
  const seqfile::Bytes b = seqfile::buildSeq(spec);
  ASSERT_TRUE(WriteWholeFile(d + "cam.SEQ", std::string(b.begin(), b.end())));
  const SerieImg s{d.c_str(), "cam", ".SEQ", 1};
  EXPECT_EQ(Trova({s}, 4, 0, INT_MAX), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Trova({s}, 4, 3, 4), (std::vector<int>{3, 4}));
  EXPECT_EQ(Trova({s}, 4, 0, 12), Oracolo({s}, 4, 0, 12));
}

}  // namespace
