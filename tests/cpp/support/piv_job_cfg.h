// Text of a 2D PIV job file ("%QV10002", or "%QV00002" without the
// FlagParallel line) for the batch tests: every item a field, written one a
// line in the job file's order, with a comment line among them.
#pragma once

#include <sstream>
#include <string>

struct PivJobCfg {
  int first = 1, last = 3, digit = 4;
  std::string root = "img", inDir, inExt = ".tif", outRoot = "fld", outDir, outExt = ".plt";
  int parallel = 1, modo = 1;
  double risX = 1, risY = 1, dt = 1000;
  int H = 128, W = 128, riga = 0, col = 0;
  std::string proc;
  int rotImg = 0, rotVel = 0, specchio = 0, segno = 0, log = 0, stat = 0, outFlag = 1, wrt = 1;
  bool vecchio = false;  // "%QV00002": no FlagParallel line

  std::string Testo() const {
    std::ostringstream s;
    s << (vecchio ? "%QV00002\n" : "%QV10002\n") << first << ", first\n"
      << last << ", last\n"
      << digit << ", digits\n"
      << root << ", root\n"
      << inDir << ", in dir\n"
      << "% a comment line\n"
      << inExt << ", in ext\n"
      << outRoot << ", out root\n"
      << outDir << ", out dir\n"
      << outExt << ", out ext\n";
    if (!vecchio) s << parallel << ", FlagParallel\n";
    s << modo << ", ModoImg\n"
      << risX << ", RisX\n"
      << risY << ", RisY\n"
      << dt << ", dt\n"
      << H << ", ImgH\n"
      << W << ", ImgW\n"
      << riga << ", row origin\n"
      << col << ", column origin\n"
      << proc << ", process cfg\n"
      << rotImg << ", FlagRotImg\n"
      << rotVel << ", FlagRotVel\n"
      << specchio << ", FlagSpecchio\n"
      << segno << ", FlagSegno\n"
      << log << ", FlagLog\n"
      << stat << ", StatFlag\n"
      << outFlag << ", OutFlag\n"
      << wrt << ", WrtFlag\n";
    return s.str();
  }
};
