// Calibration on a worker thread: the message receiver class PyFunOutCalib
// (Python subclasses it), the forwarding function that getPyFunCalib hands
// out, and CalibJob, the worker state a calibration façade embeds.
//
// One calibration at a time in the process: the core's fit context is
// process-wide. A job claims the process-wide slot while it prepares and
// runs; a second claim (same or another façade) is refused until the worker
// has finished.
//
// Threads and the interpreter lock.
//  - claim, launch, unclaim, takeCallbackError and the accessors run on a
//    thread that holds the interpreter lock.
//  - The worker runs the core without the lock; every message takes it for
//    the call (toPython), from whichever core thread sends it. At its end the
//    worker takes the lock once more to publish the result, drop the
//    receiver and, last, its reference to the owner (the façade's Python
//    object), so a façade destructor never runs while the worker works.
//  - working() reads the state with acquire ordering; the result is written
//    before the state drops to 0 with release ordering.
//  - wait() returns once the worker is gone; it releases the interpreter lock
//    while it waits (the worker may need it), and returns at once when called
//    on the worker thread itself.
//  - Interpreter exit: a handler registered with the interpreter's exit hooks
//    asks a running calibration to stop (every later message returns -1
//    without reaching Python) and waits for the worker the same way, before
//    finalisation begins. The worker never takes the lock once finalisation
//    has begun.
//
// Receivers. getPyFunCalib installs a receiver (process-wide; the Python
// binding keeps a strong reference to its object while installed) and
// returns funOutLibHelper. A run started with funOutLibHelper takes the
// receiver installed at that moment, with a reference of its own, for the
// whole run: installing another one during the run does not redirect its
// messages. A receiver that raises or returns a non-int never lets a C++
// exception escape: the run is asked to stop (-1 to the core) and the Python
// exception is kept for the façade's result check.
#pragma once

#include <Python.h>

#include <atomic>

#include "calibration/Calib.h"

// Calibration message function of the Python side, int (*)(int, char *).
typedef int (*fptrOutCalib)(int code, char *msg);

// Abstract message receiver; Python subclasses override funOutCalib.
class PyFunOutCalib {
 public:
  virtual int funOutCalib(int code, char *text) = 0;
  virtual ~PyFunOutCalib();
};

// Installs obj as the receiver of later runs and returns funOutLibHelper.
// pyObj: obj's Python object, held by the module while installed (may be
// null for a C++ receiver). The previous object is released after the switch.
fptrOutCalib getPyFunCalib(PyFunOutCalib *obj, PyObject *pyObj = nullptr);
// Forwards to the receiver of the running calibration (outside a run: to the
// installed one); 0 when there is none. Lock held by the caller.
int funOutLibHelper(int code, char *text);

// The message function of the calibration that was started last (null: the
// messages are printed).
extern fptrOutCalib dummyToPython;
// Message hook handed to the core: a null text is ignored (0); without
// dummyToPython the text goes to standard output (0); otherwise the lock is
// taken for the call and dummyToPython's result returned. After a stop
// request (interpreter exit) or once finalisation has begun it returns -1
// without touching the interpreter. The two pointer arguments are not used.
int toPython(int code, char *msg, void *, void *);

class CalibJob {
 public:
  // No calibration has run yet on this job.
  static constexpr int kNotRun = 1;

  CalibJob() = default;
  ~CalibJob();  // waits for a running worker, drops a kept exception
  CalibJob(const CalibJob &) = delete;
  CalibJob &operator=(const CalibJob &) = delete;

  // 2 while preparing or running, else 0.
  int working() const { return state_.load(std::memory_order_acquire); }
  // Result of the last run (the core's code); kNotRun before any.
  int result() const { return result_; }
  // The last run was asked to stop by its message receiver (a negative
  // answer to a message); the core then keeps the constants it reached.
  bool stopped() const { return stopped_; }

  // Claims the process-wide slot and enters the preparing state (2). -1 with
  // the reason in BufWraTmp when a calibration is running (this or another
  // job).
  int claim();
  // Leaves the preparing state without a run (failure exit of the caller).
  void unclaim();
  // Starts the worker on rec with message function cb (null: printed) and
  // keeps a reference to owner (may be null) until it ends. Requires a
  // claim. 0; -1 when the thread cannot be started (slot released, state 0,
  // text in BufWraTmp).
  int launch(Calib *rec, fptrOutCalib cb, PyObject *owner);
  // Returns when no worker runs this job (see the header).
  void wait();
  // Moves out the exception of a receiver that failed during the last run
  // (new references); false when there is none.
  bool takeCallbackError(PyObject **type, PyObject **value, PyObject **tb);

  // The job whose worker is running (or preparing); null when idle.
  static CalibJob *active();
  // True while a worker runs on rec.
  static bool busyRecord(const Calib *rec);
  // Test hook: the next launch fails as if no thread could be made.
  static void failNextLaunch_ForTest();

 private:
  friend struct CalibWorkerAccess;
  std::atomic<int> state_{0};
  int result_ = kNotRun;
  bool stopped_ = false;
  PyObject *errType_ = nullptr, *errValue_ = nullptr, *errTb_ = nullptr;
  void dropError();
};
