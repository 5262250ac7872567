// A batch run through the dispatcher as its command line gives it: the main
// file, then the general and the trial log, both in a folder of the test's
// (so that a run never writes its logs into the working folder). The console
// output is captured; the logs are read back after the run.
#pragma once

#include <string>

struct BatchRun {
  int result = 0;            // what VEZO returned: the count of failed jobs, or its error
  std::string screen;        // what it printed
  std::string genLog;        // logDir + "gen.log"
  std::string proveLog;      // logDir + "prove.log"
};

// logDir ends with '/'. Must not run inside another capture of stdout.
BatchRun RunBatch(const std::string &mainCfg, const std::string &logDir);
