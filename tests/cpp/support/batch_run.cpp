/*
 * Runs the dispatcher VEZO as its command line would, capturing its console output and reading
 * back both logs; the second entry repeats that run inside a child without root's override and
 * rebuilds the same record in the parent.
 */
#include "support/batch_run.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "piv/Vezo.h"
#include "support/blocked_file.h"
#include "support/test_files.h"

BatchRun RunBatch(const std::string &mainCfg, const std::string &logDir) {
  // a0 stands for the empty program name, so argv holds the main file, then the general and trial
  // logs.
  std::string a0, a1 = mainCfg, a2 = logDir + "gen.log", a3 = logDir + "prove.log";
  char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  BatchRun b;
  testing::internal::CaptureStdout();
  b.result = VEZO(4, argv);
  b.screen = testing::internal::GetCapturedStdout();
  b.genLog = ReadWholeFile(a2);
  b.proveLog = ReadWholeFile(a3);
  return b;
}

bool RunBatchWithoutOverride(const std::string &mainCfg, const std::string &logDir,
                             BatchRun *out) {
  int rc = 0;
  std::string screen;
  const bool ran = RunWithoutOverride(
      [&](std::string *text) {
        omp_set_num_threads(1);
        const BatchRun b = RunBatch(mainCfg, logDir);
        *text = b.screen;
        return b.result;
      },
      &rc, &screen);
  if (!ran) return false;
  out->result = rc;
  out->screen = screen;
  // Only the code and the screen text come back from the child, so the parent reads the logs
  // itself.
  out->genLog = ReadWholeFile(logDir + "gen.log");
  out->proveLog = ReadWholeFile(logDir + "prove.log");
  return true;
}
