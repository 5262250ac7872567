// The calibration worker: the core calibration run on its own thread over a
// record detected from rendered target images (a known pinhole camera),
// messages forwarded with the interpreter lock, stop requests, failing
// receivers, one calibration per process, waits on destruction, and the
// message hook's null text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CalibWorker.h"
#include "ErrPy.h"
#include "calibration/Calibrazione.h"
#include "py_env.h"
#include "support/synth_calib_pipeline.h"

namespace {

// A detected one-camera record that releases itself; progress reported at
// every iteration (DtOut 0) so that even a short fit sends messages.
struct DetectedRecord {
  // The scene holds the rendered target and its known camera; the focal length checked after a fit
  // is read from scene.cam.
  SynthCalibScene scene;
  Calib c;
  int rc;
  // The record is zeroed before the init calls, so any field they do not set starts at zero.
  DetectedRecord() {
    memset(&c, 0, sizeof c);
    InitCalibVett(&c);
    InitParOptOrvEn(&c.ParOpt);
    c.WinW = c.WinH = 15;
    c.Threshold = 0.55;
    // rc keeps the detection status; the fixture's SetUp asserts it is 0, so no test runs on a
    // record that failed detection.
    rc = SynthCalibDetect(scene, &c, 14);
    c.ParOpt.DtOut = 0;
  }
  // Releases what the init and detection calls allocated inside c, so every test gets a fresh
  // record.
  ~DetectedRecord() { DeallocaTuttoCalib(&c); }
};

// Receiver of the messages; `answer` decides each reply.
class Recorder : public PyFunOutCalib {
 public:
  // With the default answer of 0 the fit goes on; tests replace it to stop the run (-1), to block,
  // or to fail on a chosen message.
  std::function<int(int)> answer = [](int) { return 0; };
  // calls is counted when a message arrives and callsDone when it has been answered; if they
  // differ, a message was still being answered.
  std::atomic<int> calls{0}, callsDone{0};
  // Both flags start true and are only ever cleared, so one call without the interpreter lock, or
  // one on the constructing thread, is enough to fail the check.
  std::atomic<bool> sawLock{true}, sawOtherThread{true};
  // Captures the thread that constructs the Recorder, the test thread, so calls made on that
  // thread can be detected.
  std::thread::id caller = std::this_thread::get_id();
  int funOutCalib(int code, char *text) override {
    // n is the 1-based number of this message, and answer uses it to pick a reply by message
    // number.
    const int n = ++calls;
    if (!PyGILState_Check()) sawLock = false;
    if (std::this_thread::get_id() == caller) sawOtherThread = false;
    EXPECT_TRUE(code == 0 || code == 1);
    EXPECT_NE(text, nullptr);
    const int r = answer(n);
    ++callsDone;
    return r;
  }
};

// A refused claim returns -1 without launching; otherwise the status is launch's own.
int Start(CalibJob &job, Calib *rec, fptrOutCalib cb) {
  if (job.claim() != 0) return -1;
  return job.launch(rec, cb, nullptr);
}

class CalibWorker : public ::testing::Test {
 protected:
  // Asserting rc here stops every test at once if detection failed, rather than letting it fail
  // later in the fit.
  void SetUp() override { ASSERT_EQ(rec.rc, 0); }
  DetectedRecord rec;
};

TEST_F(CalibWorker, RunsTheCoreOnItsThreadAndForwardsMessagesWithTheLock) {
  Recorder out;
  CalibJob job;
  EXPECT_EQ(job.result(), CalibJob::kNotRun);
  ASSERT_EQ(Start(job, &rec.c, getPyFunCalib(&out)), 0);
  // working() reads 2 between launch and wait, and 0 before a launch and after wait.
  EXPECT_EQ(job.working(), 2);
  EXPECT_EQ(CalibJob::active(), &job);
  EXPECT_TRUE(CalibJob::busyRecord(&rec.c));
  job.wait();  // gives the interpreter lock up while it waits
  EXPECT_EQ(job.working(), 0);
  EXPECT_EQ(CalibJob::active(), nullptr);
  EXPECT_FALSE(CalibJob::busyRecord(&rec.c));
  EXPECT_EQ(job.result(), 0);
  EXPECT_FALSE(job.stopped());
  EXPECT_GT(out.calls.load(), 0);
  EXPECT_TRUE(out.sawLock);
  EXPECT_TRUE(out.sawOtherThread);
  ASSERT_EQ(Stat(&rec.c, 0), 0);
  EXPECT_LT(rec.c.Errrms, 0.05);
  // The fitted constant cost[0][8] must match the scene's focal length to within 0.1%.
  EXPECT_NEAR(rec.c.cost[0][8] / rec.scene.cam.f, 1.0, 1e-3);
}

// The first run answers 0 to every message and gives the full count; the second answers -1 to its
// first message, so it must get fewer messages.
TEST_F(CalibWorker, ReceiverStopsTheFit) {
  Recorder full, stopping;
  stopping.answer = [](int) { return -1; };
  CalibJob job;
  ASSERT_EQ(Start(job, &rec.c, getPyFunCalib(&full)), 0);
  job.wait();
  ASSERT_EQ(Start(job, &rec.c, getPyFunCalib(&stopping)), 0);
  job.wait();
  EXPECT_EQ(job.result(), 0);  // the core keeps the constants reached
  EXPECT_TRUE(job.stopped());
  EXPECT_LT(stopping.calls.load(), full.calls.load());
}

TEST_F(CalibWorker, FailingReceiverStopsAndItsErrorIsKept) {
  struct Case {
    const char *name;
    std::function<int(int)> answer;
    PyObject *type;
    const char *text;
  };
  // A C++ exception from the receiver comes back as a RuntimeError naming the receiver's method; a
  // Python error left set by the receiver is kept with its own class and text.
  const Case cases[] = {
      {"C++ exception", [](int) -> int { throw std::runtime_error("lost"); }, PyExc_RuntimeError,
       "Error detected when calling 'PyFunOutCalib.funOutCalib'"},
      {"Python error left pending",
       [](int) {
         PyErr_SetString(PyExc_ValueError, "bad receiver");
         return 0;
       },
       PyExc_ValueError, "bad receiver"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Recorder out;
    out.answer = k.answer;
    CalibJob job;
    ASSERT_EQ(Start(job, &rec.c, getPyFunCalib(&out)), 0);
    job.wait();
    EXPECT_EQ(out.calls.load(), 1);  // nothing more reaches a failed receiver
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    // takeCallbackError hands over new references to type, value and traceback, which are released
    // below; the second take returns false, so each error is handed over once.
    ASSERT_TRUE(job.takeCallbackError(&t, &v, &tb));
    EXPECT_EQ(t, k.type);
    PyObject *s = PyObject_Str(v);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), k.text);
    Py_XDECREF(s);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    EXPECT_FALSE(job.takeCallbackError(&t, &v, &tb));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

TEST_F(CalibWorker, OneCalibrationAtATime) {
  std::atomic<bool> release{false};
  Recorder out;
  out.answer = [&](int) {
    // The receiver waits, without the interpreter lock, until release is set, so the worker stays
    // inside its first message while the claims below are tried; it then answers -1 to end the
    // run.
    Py_BEGIN_ALLOW_THREADS while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS return -1;
  };
  CalibJob a, b;
  ASSERT_EQ(Start(a, &rec.c, getPyFunCalib(&out)), 0);
  // The same job and another job are refused with different texts in BufWraTmp.
  EXPECT_EQ(a.claim(), -1);
  EXPECT_STREQ(BufWraTmp, "A calibration is already running on this object\n");
  EXPECT_EQ(b.claim(), -1);
  EXPECT_STREQ(BufWraTmp, "Another calibration is running: one at a time\n");
  EXPECT_EQ(b.working(), 0);
  EXPECT_EQ(a.working(), 2);
  release = true;
  a.wait();
  // After wait the claim succeeds again; unclaim returns it without a launch, leaving no active
  // job.
  ASSERT_EQ(b.claim(), 0);  // free again
  b.unclaim();
  EXPECT_EQ(b.working(), 0);
  EXPECT_EQ(CalibJob::active(), nullptr);
}

TEST_F(CalibWorker, ThreadThatCannotStartLeavesTheJobIdle) {
  CalibJob job;
  ASSERT_EQ(job.claim(), 0);
  // Makes the next launch fail, so the job must end up looking as if it had never run.
  CalibJob::failNextLaunch_ForTest();
  EXPECT_EQ(job.launch(&rec.c, nullptr, nullptr), -1);
  EXPECT_STREQ(BufWraTmp, "The calibration thread could not be started\n");
  EXPECT_EQ(job.working(), 0);
  EXPECT_EQ(job.result(), CalibJob::kNotRun);
  EXPECT_EQ(CalibJob::active(), nullptr);
  // Launch without a claim is refused.
  EXPECT_EQ(job.launch(&rec.c, nullptr, nullptr), -1);
}

TEST_F(CalibWorker, DestroyingARunningJobWaitsForItsWorker) {
  Recorder out;
  // Each message sleeps 20 ms without the lock, and messages 3 and later answer -1, so the run is
  // still going when the job is destroyed.
  out.answer = [](int n) {
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Py_END_ALLOW_THREADS return n >= 3 ? -1 : 0;
  };
  auto job = std::make_unique<CalibJob>();
  ASSERT_EQ(Start(*job, &rec.c, getPyFunCalib(&out)), 0);
  // Destroys the job while its worker may still be inside a message.
  job.reset();
  // Every message had been answered before the destructor returned.
  EXPECT_GE(out.calls.load(), 3);
  EXPECT_EQ(out.callsDone.load(), out.calls.load());
  EXPECT_EQ(CalibJob::active(), nullptr);
}

TEST_F(CalibWorker, ReceiverInstalledLaterDoesNotTakeOverTheRun) {
  std::atomic<bool> release{false};
  Recorder first, later;
  // Only the first message blocks; messages 3 and later answer -1 so the run ends soon after
  // release.
  first.answer = [&](int n) {
    if (n == 1) {
      Py_BEGIN_ALLOW_THREADS while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Py_END_ALLOW_THREADS
    }
    return n >= 3 ? -1 : 0;
  };
  CalibJob job;
  ASSERT_EQ(Start(job, &rec.c, getPyFunCalib(&first)), 0);
  // Gives up the lock while polling, so the worker can take it and enter its first message.
  while (first.calls.load() == 0) {
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  // The returned forwarder is not used; only installing later matters.
  getPyFunCalib(&later);
  release = true;
  job.wait();
  EXPECT_GE(first.calls.load(), 3);
  EXPECT_EQ(later.calls.load(), 0);
}

// ------------------------------------------------------------ message hook

int answerSeven(int, char *) { return 7; }

TEST(CalibToPython, NullTextPrintsNothingAndReturnsZero) {
  dummyToPython = nullptr;
  testing::internal::CaptureStdout();
  // With no hook, null text returns 0 and prints nothing, and other text is printed unchanged;
  // with a hook, null text still returns 0 without asking the hook (which would give 7).
  EXPECT_EQ(toPython(0, nullptr, nullptr, nullptr), 0);
  char text[] = "kept as it is\r\n";
  EXPECT_EQ(toPython(1, text, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept as it is\r\n");
  dummyToPython = answerSeven;
  EXPECT_EQ(toPython(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(toPython(0, text, nullptr, nullptr), 7);
  // Resets the global hook, so later tests start without it.
  dummyToPython = nullptr;
}

TEST(CalibToPython, ForwarderWithoutReceiverAnswersZero) {
  struct Gone : PyFunOutCalib {
    int funOutCalib(int, char *) override { return 5; }
  };
  char text[] = "m";
  {
    Gone g;
    getPyFunCalib(&g);
    EXPECT_EQ(funOutLibHelper(0, text), 5);
  }
  // A C++ receiver may go while installed: the forwarder then answers 0.
  EXPECT_EQ(funOutLibHelper(0, text), 0);
}

}  // namespace
