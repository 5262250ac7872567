// Shared pieces of the stereo tests: a zeroed set of the job records and the
// line-level editing of the hand-written configuration fixtures.
#pragma once

#include <cstdio>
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

// A ".cal" text in the calibration's layout: tag, two comments, the model and
// count lines (lines 4 and 5), a comment, then constant i on line 7 + i.
inline std::string CalText(int model, int count, const std::vector<double> &c) {
  std::string t = "%SP00015 Non modificare la stringa precedente\n% Number of points =9\n";
  t += "% **************  \n" + std::to_string(model) + ", Calibration type\n" +
       std::to_string(count) + ", # of parameters \n% ************** Camera parameters  \n";
  char line[64];
  for (size_t i = 0; i < c.size(); i++) {
    std::snprintf(line, sizeof line, "%.14e,\t\tParameter %zu \n", c[i], i);
    t += line;
  }
  return t + "%";
}

// The smallest ".cal" tables that do not fit their own model, with the line
// at which the readers refuse them and a table of the same model and count
// that fits (for the other camera): polynomial degrees (3, 3, 3) in a table of
// 6 constants (models 1 and 3; refused at the count line, 6 fits degrees
// (0, 0, 0)), and a B-spline table of 40 whose forward table starts at 60
// (refused at the offset, constant 1; at 28 it fits with empty blocks). The
// spline texts carry one more header comment, as the calibration writes, so
// that the offset sits on line 9: a failure on line 8 reads as the reader's
// memory code -8.
struct MisfitCal {
  const char *what;
  std::string text;
  int line;
  std::string fits;
};
inline std::vector<MisfitCal> MisfitCals() {
  std::vector<double> deg(6, 0.5), zero(6, 0.5), spline(40, 0.0), fits(40, 0.0);
  deg[1] = deg[2] = deg[3] = 3;
  zero[1] = zero[2] = zero[3] = 0;
  spline[1] = 60;
  fits[1] = 28;
  spline[3] = fits[3] = 3;
  auto header = [](std::string t) {
    return t.insert(t.find('\n') + 1, "% Max error point coordinates  Physical 0 0 0   Img  0 0\n");
  };
  return {{"model 1 degrees above the count", CalText(1, 6, deg), 5, CalText(1, 6, zero)},
          {"model 3 degrees above the count", CalText(3, 6, deg), 5, CalText(3, 6, zero)},
          {"spline offset past its end", header(CalText(100, 40, spline)), 9,
           header(CalText(100, 40, fits))}};
}
