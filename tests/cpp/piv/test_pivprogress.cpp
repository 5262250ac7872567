// Progress rows and their printed forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "piv/PivProgress.h"
#include "procpiv_fixture.h"

namespace {

std::vector<std::string> gScreen, gLog;
int Screen(const char *s) { gScreen.emplace_back(s); return 0; }
int Log(const char *s) { gLog.emplace_back(s); return 0; }

struct Table {
  ProcData d;
  Table() {
    InitProcessingData(&d);
    AllocProcessingData(&d, 2);
    int *ic[] = {d.It, d.WCella, d.HCella, d.W, d.H, d.NVect, d.ContErorreDc, d.ContRemNoise,
                 d.ContCap, d.FlagWindowing, d.FlagDirectCorr};
    for (int *c : ic) c[0] = c[1] = 0;
    d.It[0] = -1;
    d.WCella[0] = 32;
    d.HCella[0] = 16;
    d.W[0] = 10;
    d.H[0] = 8;
    d.NVect[0] = 60;
    d.ContErorreDc[0] = 8;
    d.FlagDirectCorr[0] = 2;  // the iteration's windowing kind
    d.FlagWindowing[0] = 0;   // its direct-correlation flag
    d.Fc[0] = 0.5f;
    d.FcMedia[0] = 0.25f;
    gScreen.clear();
    gLog.clear();
  }
  ~Table() { DeAllocaProcessingData(&d); }
};

TEST(PivProgressRow, TableLineOnScreenAndLog) {
  Table t;
  ASSERT_EQ(WriteInfoInternal(nullptr, &t.d, 0, 1, 3, Screen, Log), 0);
  ASSERT_EQ(gScreen.size(), 2u);
  ASSERT_EQ(gLog.size(), 2u);
  EXPECT_EQ(gScreen[0],
            "It    Wi      #Wi        #Vet/#Tot      %     FC     FCMedia   cc%   NR% Cap%  We DC 2C");
  EXPECT_EQ(gScreen[1],
            " -1  32x16    10x8         60/80       75.0 0.500000 0.250000 10.0  0.0  0.0   2  0  1");
  EXPECT_EQ(gScreen, gLog);
}

TEST(PivProgressRow, CsvWithAndWithoutLabel) {
  Table t;
  ASSERT_EQ(WriteInfoInternal("pair7", &t.d, 0, 1, 4, Screen, Log), 0);
  ASSERT_EQ(WriteInfoInternal(nullptr, &t.d, 0, 0, 4, Screen, Log), 0);
  EXPECT_TRUE(gScreen.empty());
  ASSERT_EQ(gLog.size(), 2u);
  EXPECT_EQ(gLog[0], "pair7,-1,32,16,10,8,60,80,75,0.5,0.25,10,0,0, 2, 0, 1");
  EXPECT_EQ(gLog[1], "-1,32,16,10,8,60,80,75,0.5,0.25,10,0,0, 2, 0, 1");
}

TEST(PivProgressRow, RefusedRowsAndBits) {
  Table t;
  EXPECT_EQ(WriteInfoInternal(nullptr, &t.d, 2, 0, 3, Screen, Log), -1);
  EXPECT_EQ(WriteInfoInternal(nullptr, &t.d, -1, 0, 3, Screen, Log), -1);
  EXPECT_EQ(WriteInfoInternal(nullptr, &t.d, 0, 0, 0, Screen, Log), -1);
  EXPECT_EQ(WriteInfoInternal(nullptr, nullptr, 0, 0, 3, Screen, Log), -1);
  // An empty grid row prints with zero percentages, no division by zero.
  EXPECT_EQ(WriteInfoInternal(nullptr, &t.d, 1, 0, 1, Screen, Log), 0);
  ASSERT_EQ(gScreen.size(), 1u);
  EXPECT_NE(gScreen[0].find("0/0"), std::string::npos);
  EXPECT_TRUE(gLog.empty());
}

// A whole run prints through the record's writers; with one writer missing
// nothing is printed but the rows are stored.
TEST(PivProgressRun, PrintsThroughTheWriterSlots) {
  for (bool both : {true, false}) {
    gScreen.clear();
    gLog.clear();
    ProcPivRun r(128, 128);
    r.Uniform(2.0, 1.0);
    r.in.FlagLog = 3 | 4;
    r.in.fnVideoOut = both ? Screen : nullptr;
    r.in.fnLogOut = Log;
    r.in.NomeFile = const_cast<char *>("run");
    ASSERT_EQ(r.Run(), 0);
    ASSERT_EQ(r.out.DatiIt.NitTot, 5);
    EXPECT_EQ(r.out.DatiIt.It[4], 2);
    if (both) {
      EXPECT_EQ(gScreen.size(), 6u);  // header + 5 rows
      EXPECT_EQ(gLog.size(), 11u);    // header + 5 rows + 5 CSV rows
      EXPECT_EQ(gLog.back().rfind("run,2,16,16,", 0), 0u) << gLog.back();
    } else {
      EXPECT_TRUE(gScreen.empty());
      EXPECT_TRUE(gLog.empty());
    }
  }
}

}  // namespace

namespace {

// The Python path asks for trial-log output without any log open: the
// default writers drop the lines and the run goes on.
TEST(PivProgressRun, LogOutputWithoutOpenLogsIsHarmless) {
  ProcPivRun r(64, 64);
  r.Hc = r.Wc = {32, 16};
  r.Hs = r.Ws = {16, 8};
  r.Uniform(1.0, 0.5);
  r.in.FlagLog = 2 | 4;
  r.in.fnVideoOut = VideoOut;
  r.in.fnLogOut = LogProveOut;
  ASSERT_EQ(LogFileProve, nullptr);
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.out.DatiIt.W[1], 7);
}

}  // namespace
