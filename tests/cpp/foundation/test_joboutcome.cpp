// A job's outcome: success with one result, failure naming the count and the
// cause of the lowest failed number whatever order the threads report in.
#include <gtest/gtest.h>

#include <string>

#include "foundation/JobOutcome.h"
#include "foundation/TomTypes.h"

namespace {

TEST(EsitoJob, NothingWrittenFailsWithCountAndLowestCause) {
  for (bool reversed : {false, true}) {
    EsitoJob e;
    const long long nums[3] = {9, 4, 7};
    for (int k = 0; k < 3; ++k) {
      const long long n = nums[reversed ? 2 - k : k];
      e.Tentato();
      e.Saltato(n, (std::string("cause ") + std::to_string(n) + "\n").c_str());
    }
    char msg[MAX_CHAR] = "";
    EXPECT_EQ(e.Concludi(msg, -77), -77);
    EXPECT_STREQ(msg, "No result written: 3 image numbers tried; first cause (number 4): cause 4");
  }
}

TEST(EsitoJob, OneResultOrNothingTriedIsSuccess) {
  char msg[MAX_CHAR] = "untouched";
  EsitoJob none;
  EXPECT_EQ(none.Concludi(msg, -1), 0);
  EsitoJob one;
  one.Tentato();
  one.Saltato(1, "x");
  one.Tentato();
  one.Scritto();
  EXPECT_EQ(one.Concludi(msg, -1), 0);
  EXPECT_STREQ(msg, "untouched");
}

}  // namespace
