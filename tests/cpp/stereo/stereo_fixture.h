// Shared pieces of the stereo tests: a zeroed set of the job records and the
// line-level editing of the hand-written configuration fixtures.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "piv/Piv.h"
#include "stereo/datiproc.h"
#include "support/test_files.h"

// Every record a stereo reader or check may touch, all bytes zero, so that
// two sets can be compared byte for byte.
struct StereoRecords {
  SPIVinput s;
  datiproc dp;
  DispAvgCorr d;
  PIV_Input inp;
  StereoRecords() {
    std::memset(&s, 0, sizeof s);
    std::memset(&dp, 0, sizeof dp);
    std::memset(&d, 0, sizeof d);
    std::memset(static_cast<void *>(&inp), 0, sizeof inp);
  }
};

inline std::string StereoData(const std::string &name) {
  return std::string(VELIX_TEST_DATA) + "/stereo/" + name;
}

// Lines of a text file without their line ends.
inline std::vector<std::string> FixtureLines(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(ReadWholeFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string JoinLines(const std::vector<std::string> &lines) {
  std::string t;
  for (const auto &l : lines) t += l + "\n";
  return t;
}

// Copies src into a fixed string field the way the readers fill it.
inline void PutText(char *dst, const char *src) { std::strcpy(dst, src); }
inline void PutTag(char *dst, const char *tag) { std::memcpy(dst, tag, 8); }
