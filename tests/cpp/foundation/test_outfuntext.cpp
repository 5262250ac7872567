// Duration texts of the progress lines.
#include <omp.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/OutFunText.h"
#include "foundation/TomTypes.h"
#include "support/text_shape.h"

namespace {

std::string dur(double s) {
  char buf[24];
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(0, DoubleSecToTime(buf, s));
  return buf;
}

}  // namespace

TEST(OutFunTextDuration, FormsByMagnitude) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double s;
    const char *text;
  };
  const Case cases[] = {
      {0, "00:00.000"},          {-5, "00:00.000"},         {nan, "00:00.000"},
      {-inf, "00:00.000"},       {0.5, "00:00.500"},        {59.9999, "00:59.999"},
      {75.25, "01:15.250"},      {3599.9999, "59:59.999"},  {3600, "01h00:00"},
      {3725.5, "01h02:05"},      {86399, "23h59:59"},       {86399.99, "23h59:59"},
      {86400, "1g00h00m"},       {90061, "1g01h01m"},       {99 * 86400.0 + 86399, "99g23h59m"},
      // Largest hour count an int holds, and past it.
      {2147483647.0 * 3600, "89478485g07h00m"},
      {2147483648.0 * 3600, "--"}, {1e300, "--"},         {inf, "--"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, dur(c.s)) << c.s;
}

TEST(OutFunTextDuration, AtMostNineCharactersBelowHundredDays) {
  for (double s = 0.001; s < 100 * 86400.0; s *= 1.37) EXPECT_LE(dur(s).size(), 9u) << s;
}

TEST(OutFunTextRemaining, AppendsElapsedAndEstimate) {
  char text[MAX_CHAR] = "pair 5";
  EXPECT_EQ(0, TempoMancante(0, 10, 5, text, omp_get_wtime() - 10.0));
  // Half the loop in ten seconds leaves ten more (to the clock's precision).
  EXPECT_TRUE(MatchesShape(text, "pair 5 ttot=00:10.0## -**- Time to end=00:10.0##")) << text;

  char none[MAX_CHAR] = "";
  TempoMancante(3, 10, 3, none, omp_get_wtime() - 2.0);
  EXPECT_TRUE(MatchesShape(none, " ttot=00:02.0## -**- Time to end=--")) << none;

  // Extreme loop bounds: the differences must not overflow.
  char wide[MAX_CHAR] = "";
  TempoMancante(INT_MIN, INT_MAX, 0, wide, omp_get_wtime() - 1.0);
  EXPECT_TRUE(MatchesShape(wide, " ttot=00:01.0## -**- Time to end=00:01.0##")) << wide;
}

TEST(OutFunTextRemaining, NearlyFullLineIsCutNotOverrun) {
  // A heap block of exactly MAX_CHAR bytes: the sanitizer build catches any
  // write past it.
  for (size_t len : {size_t(1000), size_t(1020), size_t(MAX_CHAR - 1)}) {
    char *text = static_cast<char *>(malloc(MAX_CHAR));
    memset(text, 'a', len);
    text[len] = '\0';
    TempoMancante(0, 4, 2, text, omp_get_wtime() - 1.0);
    const std::string got(text);
    EXPECT_EQ(std::min<size_t>(MAX_CHAR - 1, len + 42), got.size()) << len;
    EXPECT_EQ(std::string(len, 'a'), got.substr(0, len));
    free(text);
  }
}
