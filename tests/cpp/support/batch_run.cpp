#include "support/batch_run.h"

#include <gtest/gtest.h>

#include "piv/Vezo.h"
#include "support/test_files.h"

BatchRun RunBatch(const std::string &mainCfg, const std::string &logDir) {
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
