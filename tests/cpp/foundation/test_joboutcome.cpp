// A job's outcome: success with one result, failure naming the count and the
// cause (and its code) of the lowest failed number whatever order the threads
// report in; the stop of an image loop at the lowest number whose output
// could not be written.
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

TEST(EsitoJob, TheLowestCauseGivesItsCode) {
  EsitoJob e;
  e.Tentato();
  e.Tentato();
  e.Saltato(8, "read", -510);
  e.Saltato(3, "name", -511);
  EXPECT_EQ(e.Concludi(nullptr, -1), -511);
  EsitoJob senzaCodice;
  senzaCodice.Tentato();
  senzaCodice.Saltato(2, "x");
  EXPECT_EQ(senzaCodice.Concludi(nullptr, -1), -1);
}

TEST(FermoJob, KeepsTheLowestNumberWhateverTheOrder) {
  for (bool reversed : {false, true}) {
    FermoJob f;
    char msg[MAX_CHAR] = "untouched";
    EXPECT_FALSE(f.Fermo());
    EXPECT_FALSE(f.FermoPrima(1000));
    EXPECT_EQ(f.Esito(msg), 0);
    EXPECT_STREQ(msg, "untouched");
    if (reversed) {
      f.Segna(9, -11, "nine");
      f.Segna(4, -511, "four");
    } else {
      f.Segna(4, -511, "four");
      f.Segna(9, -11, "nine");
    }
    EXPECT_TRUE(f.Fermo());
    EXPECT_FALSE(f.FermoPrima(4));  // the failed number itself and those below run on
    EXPECT_TRUE(f.FermoPrima(5));
    EXPECT_EQ(f.Esito(msg), -511);
    EXPECT_STREQ(msg, "four");
    EXPECT_EQ(f.Esito(nullptr), -511);
  }
}

}  // namespace
