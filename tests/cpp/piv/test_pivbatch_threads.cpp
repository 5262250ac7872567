// The batch job with pairs processed in parallel: the team of its image loop,
// and many small pairs with statistics, one thread against eight, which must
// give the same statistics value for value (every pair adds its field to
// shared sums while the others run).
#include <gtest/gtest.h>
#include <omp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ParTeam.h"
#include "piv/PivBatch.h"
#include "support/process_cfg.h"
#include "support/synth_particles.h"
#include "support/test_files.h"

namespace {

constexpr int kH = 48, kW = 48, kPairs = 128;

// Small windows on a dense grid: the statistics sum of a pair takes a sizeable
// share of its time, so pairs finishing together really meet at the sums.
const std::string kProcCfg =
    ProcessCfgText("[8 4]", "[2 1]", 1, "5, image scheme (bilinear)");

std::string JobText(const TempDir &d, const std::string &outDir, int parallel, int last = kPairs) {
  std::ostringstream s;
  s << "%QV10002\n1, first\n" << last << ", last\n4, digits\nimg, root\n"
    << d.path() << ", in dir\n.tif, in ext\nfld, out root\n"
    << outDir << ", out dir\n.plt, out ext\n"
    << parallel << ", FlagParallel\n1, ModoImg\n1, RisX\n1, RisY\n1000, dt\n"
    << kH << ", ImgH\n" << kW << ", ImgW\n0, row origin\n0, column origin\n"
    << d.path() << "proc.cfg, process cfg\n"
    << "0, FlagRotImg\n0, FlagRotVel\n0, FlagSpecchio\n0, FlagSegno\n0, FlagLog\n"
    << "0, StatFlag\n1, OutFlag\n0, WrtFlag\n";
  return s.str();
}

// Pairs 1 .. count of small particle images and the process cfg in d. A
// different shift per pair, so lost or doubled additions change the sums.
void WritePairs(const TempDir &d, int count) {
  for (int n = 1; n <= count; ++n) {
    SynthParams p;
    p.H = kH;
    p.W = kW;
    p.seed = 100 + n;
    p.ppp = 0.06;
    p.background = 5;
    std::vector<float> a, b;
    SynthPairUniform(p, 0.5 + 0.004 * n, -0.3 + 0.003 * n, a, b);
    char num[8];
    snprintf(num, sizeof num, "%04d", n);
    ASSERT_EQ(WriteTiff8(d.file("img" + std::string(num) + "a.tif"), a, kH, kW), 0);
    ASSERT_EQ(WriteTiff8(d.file("img" + std::string(num) + "b.tif"), b, kH, kW), 0);
  }
  WriteWholeFile(d.file("proc.cfg"), kProcCfg);
}

}  // namespace

// The image loop of a job takes one pair per thread up to the caller's count
// and is not lowered to the cores other processes leave free (a busy machine
// only slows the threads it deschedules; the loop hands the pairs to the
// others): with the free-core estimate at 1, the team hook sees the pairs
// spread over the threads asked, at most one per pair; FlagParallel 0 walks
// them on one thread.
TEST(PivBatchThreads, ImageLoopTakesTheRequestedThreadsWhateverTheFreeCores) {
  TempDir d("pivbatchteam");
  WritePairs(d, 6);
  ASSERT_FALSE(HasFatalFailure());
  const int saved = omp_get_max_threads();
  ParFreeCoreCapForTest(1);
  struct Case {
    int parallel, threads, last, team;
  };
  for (Case c : {Case{1, 4, 6, 4}, Case{1, 8, 3, 3}, Case{1, 1, 6, 1}, Case{0, 4, 6, 1}}) {
    const std::string name = "team" + std::to_string(c.parallel) + "_" + std::to_string(c.threads) + "_" +
                             std::to_string(c.last);
    mkdir(d.file(name).c_str(), 0755);
    WriteWholeFile(d.file(name + ".cfg"), JobText(d, d.file(name + "/"), c.parallel, c.last));
    omp_set_num_threads(c.threads);
    ParTeamNowLargestForTest();
    char msg[1024] = "";
    EXPECT_EQ(piv(d.file(name + ".cfg").c_str(), msg), 0) << msg;
    // Nothing noted: no team was sized, the calling thread walked the loop.
    EXPECT_EQ(std::max(ParTeamNowLargestForTest(), 1), c.team)
        << c.last << " pairs, FlagParallel " << c.parallel << ", " << c.threads << " threads asked";
  }
  omp_set_num_threads(saved);
  ParFreeCoreCapForTest(0);
}

TEST(PivBatchThreads, StatisticsOfManyPairsAreTheSameOnOneAndEightThreads) {
  TempDir d("pivbatchthr");
  WritePairs(d, kPairs);
  ASSERT_FALSE(HasFatalFailure());

  const int saved = omp_get_max_threads();
  auto runJob = [&](const std::string &name, int parallel, int threads) {
    mkdir(d.file(name).c_str(), 0755);
    WriteWholeFile(d.file(name + ".cfg"), JobText(d, d.file(name + "/"), parallel));
    omp_set_num_threads(threads);
    char msg[1024] = "";
    const int rc = piv(d.file(name + ".cfg").c_str(), msg);
    omp_set_num_threads(saved);
    EXPECT_EQ(rc, 0) << msg;
  };
  runJob("one", 0, 1);
  TecplotField one(d.file("one/fld.plt"));
  ASSERT_EQ(one.rc, 0);
  ASSERT_GE(one.n, 7);
  ASSERT_EQ(one.I, kW - 4 + 1);
  // Every interior vector of every pair is valid and counted.
  EXPECT_FLOAT_EQ(one.m[one.n - 1][one.J / 2][one.I / 2], static_cast<float>(kPairs));

  // Repeated: a lost update needs two pairs to meet at the sums. Three pairs
  // at a time, then eight.
  for (int round = 0; round < 5; ++round) {
    const int threads = round == 0 ? 3 : 8;
    const std::string name = "eight" + std::to_string(round);
    runJob(name, 1, threads);
    TecplotField eight(d.file(name + "/fld.plt"));
    ASSERT_EQ(eight.rc, 0);
    ASSERT_EQ(eight.n, one.n);
    ASSERT_EQ(eight.I, one.I);
    ASSERT_EQ(eight.J, one.J);
    for (int k = 0; k < one.n; ++k)
      for (int i = 1; i <= one.J; ++i)
        for (int j = 1; j <= one.I; ++j)
          ASSERT_EQ(one.m[k][i][j], eight.m[k][i][j])
              << one.names[k + 1] << " at " << i << "," << j << " round " << round;
  }
}
