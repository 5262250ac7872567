// Texts of the stereo error codes: exact texts, codes without a text, bounded
// output and concurrent formatting.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/GestErr.h"
#include "stereo/StereoCfg.h"
#include "support/common_text.h"

namespace {

// One case of the parameterised suite: a printable name, a call that writes into the buffer it is
// given and returns the function's result, and the exact text that must appear there.
struct TextCase {
  const char *name;
  std::function<int(char *)> call;
  std::string want;
};
// gtest uses this overload when it prints a case, so failures show the case's name instead of the
// raw bytes of the struct and its std::function.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }
class ErrDisparityText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrDisparityText, WritesTheExactText) {
  std::vector<char> buf(MAX_CHAR, 'Z');  // heap: a write past the end is caught
  // The 'Z' fill holds no zero byte, so the compared string ends only where the call put its own
  // terminator.
  ASSERT_EQ(GetParam().call(buf.data()), 0);
  EXPECT_EQ(std::string(buf.data()), GetParam().want);
}

// Codes -4012 to -4020 have texts of their own. -4018 takes a check code: -11 has a text, while
// -77 falls to the unknown text. The small negative codes must match CommonText given the same
// arguments.
const TextCase kTexts[] = {
    {"NotEnoughPoints", [](char *d) { return Err_Disparity(d, -4020, "run.cfg"); },
     "run.cfg - The number of independent points should be larger than 10 and at least 2 point "
     "per direction"},
    {"NoGoodField", [](char *d) { return Err_Disparity(d, -4019, "run.cfg"); },
     "run.cfg - Neanche un campo buono trovato"},
    {"CheckCode", [](char *d) { return Err_Disparity(d, -4018, -11, "run.cfg"); },
     "Errore nel file di configurazione run.cfg\n Lo sfasamento non puo' essere uguale a 0"},
    {"CheckUnknown", [](char *d) { return Err_Disparity(d, -4018, -77, "run.cfg"); },
     "Errore Sconosciuto run.cfg\n "},
    {"Inversion", [](char *d) { return Err_Disparity(d, -4016); },
     "Error inverting mapping function "},
    {"Model", [](char *d) { return Err_Disparity(d, -4015, "cam1.cal"); },
     "Errore funzione di mappatura non prevista: File cfg  cam1.cal"},
    {"EmptyZone", [](char *d) { return Err_Disparity(d, -4014, "run.cfg"); },
     "run.cfg - The common region gives an empty rectified image (zone degenerate or smaller "
     "than one pixel)"},
    {"OutputDir", [](char *d) { return Err_Disparity(d, -4013, "no/such/res/"); },
     "Error opening output file in dir:\nno/such/res/ (cannot be written: No such file or "
     "directory)"},
    {"Calibration", [](char *d) { return Err_Disparity(d, -4012, "no/such/cam0.cal"); },
     "Error opening calibration file no/such/cam0.cal (cannot be opened: No such file or "
     "directory)"},
    {"Memory", [](char *d) { return Err_Disparity(d, -1, "run.cfg"); }, CommonText(-1, "run.cfg")},
    {"Open", [](char *d) { return Err_Disparity(d, -5, "run.cfg"); }, CommonText(-5, "run.cfg")},
    {"Line", [](char *d) { return Err_Disparity(d, -6, 12, "run.cfg"); },
     CommonText(-6, 12, "run.cfg")},
    {"Digits", [](char *d) { return Err_Disparity(d, -7, 4, "run.cfg"); },
     CommonText(-7, 4, "run.cfg")},
    {"Image", [](char *d) { return Err_Disparity(d, -8, -101, "img_"); },
     CommonText(-8, -101, "img_")},
    {"Write", [](char *d) { return Err_Disparity(d, -11, "out.plt"); }, CommonText(-11, "out.plt")},
    {"Tag", [](char *d) { return Err_Disparity(d, -13, "run.cfg", "%QV10008"); },
     CommonText(-13, "run.cfg", "%QV10008")},
    {"Process", [](char *d) { return Err_Disparity(d, -14, "boom", "run.cfg", -3); },
     CommonText(-14, "boom", "run.cfg", -3)},
};

// The generator makes each case's name the test's name, so the names must be unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Codes, ErrDisparityText, ::testing::ValuesIn(kTexts),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ErrDisparity, CommonTextsAreNotEmpty) {
  // Guards the comparison above against two empty texts.
  EXPECT_NE(CommonText(-6, 12, "run.cfg").find("12"), std::string::npos);
  EXPECT_NE(CommonText(-13, "run.cfg", "%QV10008").find("run.cfg"), std::string::npos);
}

// The trailing blank belongs to the text: with 33 characters, t[32] is the last one before the
// terminator.
TEST(ErrDisparity, InversionTextIs33CharactersEndingInABlank) {
  char t[MAX_CHAR];
  ASSERT_EQ(Err_Disparity(t, -4016), 0);
  EXPECT_EQ(std::string(t).size(), 33u);
  EXPECT_EQ(t[32], ' ');
}

TEST(ErrDisparity, CodesWithoutTextWriteNothing) {
  // These codes sit just outside or between the texted ranges, including 0 and 1. Each must return
  // -1 and leave all MAX_CHAR bytes 'Z', so not even a terminator is written.
  for (int code : {-4017, -4011, -4021, -2, -3, -4, -9, -10, -12, 0, 1}) {
    std::vector<char> buf(MAX_CHAR, 'Z');
    EXPECT_EQ(Err_Disparity(buf.data(), code, "x"), -1) << code;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(MAX_CHAR, 'Z')) << code;
  }
}

TEST(ErrDisparity, NullBufferAndNullNames) {
  // With a null buffer the result still tells whether the code has a text: 0 for -4012 and -6, -1
  // for -4017.
  EXPECT_EQ(Err_Disparity(nullptr, -4012, "x"), 0);
  EXPECT_EQ(Err_Disparity(nullptr, -6, 3, "x"), 0);
  EXPECT_EQ(Err_Disparity(nullptr, -4017), -1);
  char t[MAX_CHAR];
  // A null name contributes nothing, so the calibration text stops right after "file ".
  ASSERT_EQ(Err_Disparity(t, -4012, static_cast<const char *>(nullptr)), 0);
  EXPECT_EQ(std::string(t), "Error opening calibration file ");
}

TEST(ErrDisparity, LongNameIsCutAtTheBuffer) {
  // The name is three buffers long, so each text must be cut to exactly MAX_CHAR - 1 characters
  // plus a terminator instead of running past the buffer. The same buffer serves every code, and
  // the -4018 form with a check code is cut alike.
  const std::string name(3 * MAX_CHAR, 'n');
  std::vector<char> buf(MAX_CHAR, 'Z');
  for (int code : {-4020, -4015, -4012}) {
    ASSERT_EQ(Err_Disparity(buf.data(), code, name.c_str()), 0);
    EXPECT_EQ(std::string(buf.data()).size(), static_cast<size_t>(MAX_CHAR - 1));
  }
  ASSERT_EQ(Err_Disparity(buf.data(), -4018, -3, name.c_str()), 0);
  EXPECT_EQ(std::string(buf.data()).size(), static_cast<size_t>(MAX_CHAR - 1));
}

// Image loops format their messages on many threads at once: each thread must
// get its own text, whole.
TEST(ErrDisparity, EightThreadsEachGetTheirOwnText) {
  const int nThr = 8, rounds = 3000;
  std::vector<int> wrong(nThr, 0);
  std::vector<std::thread> th;
  for (int t = 0; t < nThr; t++) {
    th.emplace_back([t, &wrong] {
      // Each thread's name differs in its digit and its length, by 40 * t extra characters (280
      // for thread 7). A text mixed from two threads' calls therefore equals neither thread's
      // want.
      const std::string name =
          "no/such/cam" + std::to_string(t) + std::string(40 * t, 'x') + ".cal";
      const int codes[] = {-4012, -4015, -4019, -4020};
      // Threads t and t + 4 share a code but not a name, so every code runs on two threads at
      // once.
      const int code = codes[t % 4];
      const std::string wants[] = {
          "Error opening calibration file " + name +
              " (cannot be opened: No such file or directory)",
          "Errore funzione di mappatura non prevista: File cfg  " + name,
          name + " - Neanche un campo buono trovato",
          name + " - The number of independent points should be larger than 10 and at least 2 "
                 "point per direction"};
      const std::string &want = wants[t % 4];
      char got[MAX_CHAR];
      // Many rounds make overlapping calls likely; every differing result is counted.
      for (int r = 0; r < rounds; r++) {
        Err_Disparity(got, code, name.c_str());
        if (std::string(got) != want) wrong[t]++;
      }
    });
  }
  // The joins must finish before wrong is read, since each thread writes only its own slot.
  for (auto &x : th) x.join();
  for (int t = 0; t < nThr; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
