// Calibration message hook: console fallback and the interpreter lock taken
// for a worker thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "PIVPy.h"
#include "py_env.h"

namespace {

int gSeenCode = 0;
std::string gSeenMsg;
int gHadLock = -1;

int recordMessage(int code, char *msg) {
  gSeenCode = code;
  gSeenMsg = msg;
  gHadLock = PyGILState_Check();
  // Python may run here: the hook holds the interpreter lock.
  PyObject *n = PyLong_FromLong(code * 10);
  int r = (int)PyLong_AsLong(n);
  Py_DECREF(n);
  return r;
}

TEST(PIVPyToPython, WithoutCallbackPrintsTheMessage) {
  dummyToPython = nullptr;
  char msg[] = "abc";
  testing::internal::CaptureStdout();
  int r = toPython(2, msg, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abc");
  EXPECT_EQ(r, 0);
}

TEST(PIVPyToPython, WorkerThreadTakesTheInterpreterLock) {
  dummyToPython = recordMessage;
  char msg[] = "iteration 3";
  int r = -1;
  PyThreadState *saved = PyEval_SaveThread();  // the interpreter goes on without the lock
  std::thread worker([&] { r = toPython(7, msg, nullptr, nullptr); });
  worker.join();
  PyEval_RestoreThread(saved);
  dummyToPython = nullptr;
  EXPECT_EQ(r, 70);
  EXPECT_EQ(gSeenCode, 7);
  EXPECT_EQ(gSeenMsg, "iteration 3");
  EXPECT_EQ(gHadLock, 1);
}

}  // namespace
