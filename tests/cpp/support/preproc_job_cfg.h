// Text of a pre-processing job file ("%IMPR001") for the batch tests: every
// value a field, written one a line in the file's order.
#pragma once

#include <string>
#include <vector>

struct PreProcJobCfg {
  std::string inRoot = "img{#i2}{a|b}", inExt = ".tif", inDir, range = "[1 2]", v = "2",
              cams = "[1]", p0 = "[0 0]", p1 = "[0 0]", naming = "0", outRoot = "o{#i2}{a|b}",
              outExt = ".tif", outDir, op = "0";
  std::vector<std::string> extra;  // lines after the operation
  std::string text() const {
    std::string t = "%IMPR001\n";
    for (const std::string *s : {&inRoot, &inExt, &inDir, &range, &v, &cams, &p0, &p1, &naming,
                                 &outRoot, &outExt, &outDir, &op})
      t += *s + ", value\n";
    for (const auto &e : extra) t += e + "\n";
    return t;
  }
};
