// Every file writer of the foundation and of the particle files on a full
// disk (a file-size limit): the answer is the writer's failure code, an earlier
// file of that name is left byte for byte, and nothing partial or temporary
// remains beside it. The same writer without the limit then replaces the
// earlier file with exactly what it writes under a fresh name.
//
// The same writers on a file they may not replace (an earlier result made
// read-only, written without root's override; a loop of links): the answer
// is the writer's code for a file it cannot create, and the folder is as it
// was, permissions and links included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/OutFun3D.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "particles/GestPart.h"
#include "support/blocked_file.h"
#include "support/file_limit.h"
#include "support/test_files.h"
#include "support/tracking_sets.h"

namespace {

// Every case's complete file is well beyond this (checked below).
constexpr long long kLimit = 512;
const std::string kEarlier = "an earlier result the user keeps\n";

constexpr int W = 64, H = 48;          // images and 2-D fields
constexpr int I3 = 8, J3 = 6, K3 = 10;  // 3-D fields
constexpr int kParticles = 100;
constexpr int kMapR = 12, kMapC = 20;  // correlation maps of the mosaic

// Noisy values, so that compressed formats stay large.
unsigned Noise(unsigned k) {
  k ^= k >> 13;
  k *= 0x5bd1e995u;
  return k ^ (k >> 15);
}

// The inputs of every writer, made once.
struct Inputs {
  Tom_Real **img = nullptr;  // H x W, 0-based
  unsigned short **us = nullptr;
  unsigned char **uc = nullptr;
  std::vector<unsigned short> flat;
  std::vector<Tom_Real **> f1;  // 1-based fields with a border
  std::vector<float **> ff;     // 0-based
  std::vector<double **> fd;
  std::vector<Tom_Real ***> f3;  // [j][i][k]
  std::vector<Tom_Real **> mapStore;
  std::vector<const Tom_Real *const *> mapRow0, mapRow1;
  std::vector<const Tom_Real *const *const *> maps;  // 2 x 3 maps of kMapR x kMapC
  std::vector<uint16_t> records;
  ParticlesTR set;
  Percorso path;

  Inputs() {
    img = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, H, W);
    us = (unsigned short **)AmallocCore(1, sizeof(unsigned short), nullptr, 2, H, W);
    uc = (unsigned char **)AmallocCore(1, 1, nullptr, 2, H, W);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        const unsigned n = Noise((unsigned)(r * W + c + 1));
        img[r][c] = (Tom_Real)(n % 4000) * 0.0625f;
        us[r][c] = (unsigned short)(n & 0xFFFF);
        uc[r][c] = (unsigned char)(n & 0xFF);
        flat.push_back(us[r][c]);
      }
    for (int v = 0; v < 3; ++v) {
      f1.push_back((Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, H + 2, W + 2));
      for (int r = 1; r <= H; ++r)
        for (int c = 1; c <= W; ++c) f1[v][r][c] = img[r - 1][c - 1] * (float)(v + 1) - 7.5f;
    }
    for (int v = 0; v < 2; ++v) {
      ff.push_back((float **)AmallocCore(1, sizeof(float), nullptr, 2, H, W));
      fd.push_back((double **)AmallocCore(1, sizeof(double), nullptr, 2, H, W));
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
          ff[v][r][c] = img[r][c] + (float)v;
          fd[v][r][c] = (double)img[r][c] / 3.0 - v;
        }
      f3.push_back((Tom_Real ***)AmallocCore(1, sizeof(Tom_Real), nullptr, 3, J3, I3, K3));
      for (int j = 0; j < J3; ++j)
        for (int i = 0; i < I3; ++i)
          for (int k = 0; k < K3; ++k) f3[v][j][i][k] = img[j][(i * K3 + k) % W] + (float)v;
    }
    for (int m = 0; m < 6; ++m) {
      Tom_Real **q = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, kMapR, kMapC);
      for (int r = 0; r < kMapR; ++r)
        for (int c = 0; c < kMapC; ++c) q[r][c] = img[(r + 7 * m) % H][c] - 100.f;
      mapStore.push_back(q);
      (m < 3 ? mapRow0 : mapRow1).push_back(q);
    }
    maps = {mapRow0.data(), mapRow1.data()};
    for (int k = 0; k < 7 * kParticles; ++k) records.push_back((uint16_t)Noise((unsigned)k + 99));

    Init_ParticlesTR(&set);
    fillDistinctSet(&set, kParticles);
    Init_Percorso(&path);
    for (int i = 0; i < kParticles; ++i) Push_Percorso(&path, i, 2 * i, i + 5, 3 * i);
  }
  ~Inputs() {
    handmade_aligned_free(img);
    handmade_aligned_free(us);
    handmade_aligned_free(uc);
    for (auto p : f1) handmade_aligned_free(p);
    for (auto p : ff) handmade_aligned_free(p);
    for (auto p : fd) handmade_aligned_free(p);
    for (auto p : f3) handmade_aligned_free(p);
    for (auto p : mapStore) handmade_aligned_free(p);
    DeAlloc_ParticlesTR(&set);
    DeAlloc_Percorso(&path);
  }
  bool ok() const {
    return img && us && uc && set.Part.n == kParticles && path.n == kParticles;
  }
};

const Inputs &In() {
  static Inputs in;
  return in;
}

const char *const kNames[] = {"title", "a", "b", "c", "zone"};

template <typename T>
const T *const *const *Fields(const std::vector<T **> &v) {
  return (const T *const *const *)v.data();
}
const Tom_Real *const *const *const *Fields3(const std::vector<Tom_Real ***> &v) {
  return (const Tom_Real *const *const *const *)v.data();
}

constexpr int kAsFailure = INT_MIN;

struct Writer {
  const char *name;
  const char *file;  // name of the written file (the mosaic adds ".plt")
  int failure;       // the writer's answer when the file cannot be written whole
  std::function<int(const char *)> write;
  bool mosaic = false;
  int refused = kAsFailure;  // the answer when the file cannot be created, if another
  int Refused() const { return refused == kAsFailure ? failure : refused; }
};

// Failure messages name the case, not its bytes.
void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }

std::vector<Writer> AllWriters() {
  return {
      // 2-D Tecplot fields and statistics
      {"Tecoutput_text", "f.dat", -1,
       [](const char *p) { return Tecoutput(p, kNames, W, H, Fields(In().f1), 3, 1); }},
      {"Tecoutput_binary", "f.plt", -1,
       [](const char *p) { return Tecoutput(p, kNames, W, H, Fields(In().f1), 3, 0); }},
      {"Tecoutput2D_text", "g.dat", -1,
       [](const char *p) { return Tecoutput2D(p, kNames, W, H, Fields(In().ff), 2, 1); }},
      {"Tecoutput2D_binary", "g.plt", -1,
       [](const char *p) { return Tecoutput2D(p, kNames, W, H, Fields(In().ff), 2, 0); }},
      {"Tecoutput2DFloatDouble_double", "d.plt", -1,
       [](const char *p) {
         return Tecoutput2DFloatDouble(p, kNames, W, H, nullptr, Fields(In().fd), 2, 0);
       }},
      {"Tecoutput2DFloatDouble_double_text", "d.dat", -1,
       [](const char *p) {
         return Tecoutput2DFloatDouble(p, kNames, W, H, nullptr, Fields(In().fd), 2, 1);
       }},
      // 3-D Tecplot files and grids
      {"Tecoutput3DNew71Point_text", "p.dat", -1,
       [](const char *p) { return Tecoutput3DNew71Point(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 1); }},
      {"Tecoutput3DNew71Point_binary", "p.plt", -1,
       [](const char *p) { return Tecoutput3DNew71Point(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 0); }},
      {"Tecoutput3DNew71_text", "b.dat", -1,
       [](const char *p) { return Tecoutput3DNew71(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 1); }},
      {"Tecoutput3DNew71_binary", "b.plt", -1,
       [](const char *p) { return Tecoutput3DNew71(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 0); }},
      {"Tecoutput3DNew_text", "n.dat", -1,
       [](const char *p) { return Tecoutput3DNew(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 1); }},
      {"Tecoutput3DNew_binary", "n.plt", -1,
       [](const char *p) { return Tecoutput3DNew(p, kNames, I3, J3, K3, Fields3(In().f3), 2, 0); }},
      {"GraOutAvg", "avg.txt", -1,
       [](const char *p) { return GraOutAvg(p, kNames, W + 2, H + 2, Fields(In().f1), 3, 1); }},
      // Its result tells a failed write (non-zero) from a file it cannot create (-1).
      {"SurferBin", "s.grd", 1,
       [](const char *p) { return SurferBin(p, W, H, 0, (const void *)In().img); }, false, -1},
      {"WritePart", "r.bin", -16,
       [](const char *p) { return WritePart(p, kParticles, In().records.data()); }},
      // Images
      {"WriteTiff", "i8.tif", -16, [](const char *p) { return WriteTiff(p, W, H, In().uc); }},
      {"WriteTiff16bits", "i16.tif", -16,
       [](const char *p) { return WriteTiff16bits(p, W, H, In().flat.data(), 0); }},
      {"WriteTiff16bits_bottomUp", "u16.tif", -16,
       [](const char *p) { return WriteTiff16bits(p, W, H, In().flat.data(), 1); }},
      {"WriteTiff16bitsCrop", "c16.tif", -16,
       [](const char *p) { return WriteTiff16bitsCrop(p, W, H, In().flat.data(), 3, 2, W - 5, H - 1); }},
      {"WriteTiffTom_Real", "fr.tif", -16,
       [](const char *p) { return WriteTiffTom_Real(p, W, H, In().img, 0.f, 200.f); }},
      {"WriteTiffUS", "us.tif", -16,
       [](const char *p) { return WriteTiffUS(p, W, H, In().us, 100, 60000); }},
      {"scrivib16", "i.b16", -11, [](const char *p) { return scrivib16(p, W - 3, H, In().img, 3.f); }},
      {"scrivib16Lim", "l.b16", -11,
       [](const char *p) { return scrivib16Lim(p, W - 3, H, In().img, 10.f, 200.f); }},
      {"QVWriteFreeImguShort_tif", "fi.tif", -2,
       [](const char *p) { return QVWriteFreeImguShort(p, W, H, In().us); }},
      {"QVWriteFreeImguShort_png", "fi.png", -2,
       [](const char *p) { return QVWriteFreeImguShort(p, W, H, In().us); }},
      {"QVWriteFreeImgFloatTouShort", "fs.png", -2,
       [](const char *p) { return QVWriteFreeImgFloatTouShort(p, W, H, In().img, 0.f, 200.f); }},
      {"QVWriteFreeImgFloatTouChar", "fc.bmp", -2,
       [](const char *p) { return QVWriteFreeImgFloatTouChar(p, W, H, In().img, 0.f, 200.f); }},
      // Both files of the mosaic fail here; the Tecplot copy's code wins.
      {"ComponiMappeScriviImg", "mosaic.tif", -11,
       [](const char *p) {
         return ComponiMappeScriviImg(p, In().maps.data(), kMapR, kMapC, 2, 3);
       },
       true},
      // Particle, set and path files
      {"SaveFilePart3D", "p3d.bin", -16,
       [](const char *p) { return SaveFilePart3D(p, &In().set.Part, 1, 2, 3, 4.f, 5.f, 6.f, 7.f); }},
      {"SaveFilePartTr", "ptr.bin", -16,
       [](const char *p) { return SaveFilePartTr(p, &In().set, 1, 2, 3, 4.f, 5.f, 6.f, 7.f); }},
      {"SaveFilePercorso", "path.bin", -16, [](const char *p) { return SaveFilePercorso(p, &In().path); }},
  };
}

using Snapshot = std::map<std::string, std::string>;

class WriterOnFullDisk : public ::testing::TestWithParam<Writer> {};

TEST_P(WriterOnFullDisk, FailsKeepingTheEarlierFileAndLeavingNothingElse) {
  const Writer &w = GetParam();
  ASSERT_TRUE(In().ok());
  std::vector<std::string> files = {w.file};
  if (w.mosaic) files.push_back(std::string(w.file) + ".plt");

  // What the writer makes under a fresh name, without any limit.
  TempDir fresh("wfull_fresh");
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(w.write(fresh.file(w.file).c_str()), 0);
  const Snapshot complete = FolderSnapshot(fresh.path());
  ASSERT_EQ(complete.size(), files.size());
  for (const std::string &f : files) ASSERT_GT((long long)complete.at(f).size(), 2 * kLimit) << f;

  TempDir tmp("wfull");
  ASSERT_TRUE(tmp.ok());
  const std::string target = tmp.file(w.file);
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "earlier file present" : "no earlier file");
    Snapshot before;
    for (const std::string &f : files) {
      std::remove(tmp.file(f).c_str());
      if (earlier) before[f] = ReadWholeFile(tmp.write(f, kEarlier + f));
    }
    int rc;
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.ok());
      rc = w.write(target.c_str());
    }
    EXPECT_EQ(rc, w.failure);
    EXPECT_EQ(FolderSnapshot(tmp.path()), before);
  }

  // A complete write replaces the earlier file with the same bytes a fresh
  // write gives.
  for (const std::string &f : files) tmp.write(f, kEarlier);
  ASSERT_EQ(w.write(target.c_str()), 0);
  EXPECT_EQ(FolderSnapshot(tmp.path()), complete);
}

std::string CaseName(const ::testing::TestParamInfo<Writer> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Writers, WriterOnFullDisk, ::testing::ValuesIn(AllWriters()), CaseName);

class WriterOnAFileItMayNotReplace : public ::testing::TestWithParam<Writer> {};

TEST_P(WriterOnAFileItMayNotReplace, RefusesLeavingTheFolderAsItWas) {
  const Writer &w = GetParam();
  ASSERT_TRUE(In().ok());
  std::vector<std::string> files = {w.file};
  if (w.mosaic) files.push_back(std::string(w.file) + ".plt");
  for (Blocked how : {Blocked::kReadOnly, Blocked::kLinkLoop}) {
    SCOPED_TRACE(BlockedName(how));
    TempDir tmp("wrefused");
    ASSERT_TRUE(tmp.ok());
    // Open to the writer, so that only the file's own state may stop it.
    OPEN_FOLDER_WITHOUT_OVERRIDE(tmp.path());
    for (const std::string &f : files) ASSERT_TRUE(BlockFile(tmp.path(), f, how, kEarlier + f));
    const auto before = FolderEntries(tmp.path());
    const std::string target = tmp.file(w.file);
    int rc = 0;
    if (how == Blocked::kReadOnly)
      ASSERT_TRUE(RunWithoutOverride([&](std::string *) { return w.write(target.c_str()); }, &rc));
    else
      rc = w.write(target.c_str());
    EXPECT_EQ(rc, w.Refused());
    EXPECT_EQ(FolderEntries(tmp.path()), before);
    if (how != Blocked::kReadOnly) continue;
    // Made writable again, the same file is replaced by the same writer
    // under the same ids: its mode alone stopped it.
    for (const std::string &f : files) ASSERT_EQ(chmod(tmp.file(f).c_str(), 0644), 0);
    ASSERT_TRUE(RunWithoutOverride([&](std::string *) { return w.write(target.c_str()); }, &rc));
    EXPECT_EQ(rc, 0);
    const auto after = FolderEntries(tmp.path());
    EXPECT_EQ(after.size(), files.size());
    for (const std::string &f : files) EXPECT_NE(ReadWholeFile(tmp.file(f)), kEarlier + f) << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterOnAFileItMayNotReplace, ::testing::ValuesIn(AllWriters()),
                         CaseName);

}  // namespace
