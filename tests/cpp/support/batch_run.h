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

// The same run in a forked child without root's override
// (support/blocked_file.h), for the refusals that only bind an ordinary user
// (a file of mode 000, a read-only folder). The folders it writes, logDir
// included, are readied for it (OPEN_FOLDER_WITHOUT_OVERRIDE or
// OpenFolderToNobody); what it reads is this process's user's, as the
// writers' output is. The child runs the jobs on
// one OpenMP thread: a team the parent's runtime made before the fork does
// not exist in the child, and a region of more threads would wait for it
// for ever. false when the child could not run or did not answer.
bool RunBatchWithoutOverride(const std::string &mainCfg, const std::string &logDir,
                             BatchRun *out);
