#include "CalibWorker.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "ErrPy.h"
#include "calibration/Calibrazione.h"

namespace {

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Installed receiver (getPyFunCalib) and the strong reference to its object.
PyFunOutCalib *ptrFunOutLib = nullptr;
PyObject *heldFunOutLib = nullptr;

// The process-wide worker slot. `job`, `receiver*`, `owner` and the error
// triple change only with the interpreter lock held; `threadAlive` and
// `threadJob` under `m` (waiters sleep on `cv` without the lock).
struct WorkerSlot {
  std::mutex m;
  std::condition_variable cv;
  CalibJob *job = nullptr;        // claimed job (preparing or running)
  bool threadAlive = false;       // a worker thread still exists
  CalibJob *threadJob = nullptr;  // the job that thread runs
  std::thread::id tid;            // its id while it exists
  PyFunOutCalib *receiver = nullptr;  // receiver of the run
  PyObject *receiverObj = nullptr;    // and our reference to its object
  PyObject *owner = nullptr;
  const Calib *rec = nullptr;  // the record of the running worker
  bool cbFailed = false;
  bool stopAsked = false;  // a message was answered with a negative value
  PyObject *errType = nullptr, *errValue = nullptr, *errTb = nullptr;
};
WorkerSlot gSlot;
std::atomic<bool> gStop{false};        // interpreter exit: stop and never call Python
std::atomic<bool> gFailLaunch{false};  // test hook
bool gExitHookInstalled = false;

// Waits, with the interpreter lock released when this thread holds it,
// until pred() holds (checked under gSlot.m).
template <class Pred>
void waitSlot(Pred pred) {
  {
    std::lock_guard<std::mutex> lk(gSlot.m);
    if (pred()) return;  // nothing to wait for: keep the lock where it is
  }
  auto block = [&] {
    std::unique_lock<std::mutex> lk(gSlot.m);
    gSlot.cv.wait(lk, pred);
  };
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_BEGIN_ALLOW_THREADS block();
    Py_END_ALLOW_THREADS
  } else {
    block();
  }
}

bool onWorkerThread() {
  std::lock_guard<std::mutex> lk(gSlot.m);
  return gSlot.threadAlive && gSlot.tid == std::this_thread::get_id();
}

// Interpreter exit: stop the running calibration and wait for its worker
// before finalisation begins (exit handlers run before it).
PyObject *exitHook(PyObject *, PyObject *) {
  gStop.store(true);
  if (!onWorkerThread()) waitSlot([] { return !gSlot.threadAlive; });
  Py_RETURN_NONE;
}
PyMethodDef kExitHookDef = {"_velix_calibration_exit", exitHook, METH_NOARGS, nullptr};

int installExitHook() {
  if (gExitHookInstalled) return 0;
  PyObject *fn = PyCFunction_New(&kExitHookDef, nullptr);
  PyObject *mod = fn ? PyImport_ImportModule("atexit") : nullptr;
  PyObject *r = mod ? PyObject_CallMethod(mod, "register", "O", fn) : nullptr;
  Py_XDECREF(r);
  Py_XDECREF(mod);
  Py_XDECREF(fn);
  if (!r) {
    PyErr_Clear();
    return -1;
  }
  gExitHookInstalled = true;
  return 0;
}

// Keeps the first exception of a failing receiver; a pending one is taken,
// otherwise a RuntimeError stands in for a C++ failure without one.
void keepCallbackError() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) {
    PyErr_SetString(PyExc_RuntimeError, "Error detected when calling 'PyFunOutCalib.funOutCalib'");
    PyErr_Fetch(&t, &v, &tb);
  }
  PyErr_NormalizeException(&t, &v, &tb);
  if (gSlot.cbFailed) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return;
  }
  gSlot.cbFailed = true;
  gSlot.errType = t;
  gSlot.errValue = v;
  gSlot.errTb = tb;
}

}  // namespace

// Access to CalibJob's private state from the worker function.
struct CalibWorkerAccess {
  static void run(CalibJob *job, Calib *rec) {
    {
      std::lock_guard<std::mutex> lk(gSlot.m);
      gSlot.tid = std::this_thread::get_id();
    }
    const int rc = calibrazione(rec, toPython, nullptr);
    finish(job, rc);
  }

  static void finish(CalibJob *job, int rc) {
    // Normally the exit handler keeps finalisation from starting while we
    // exist; should it have begun anyway, nothing of Python is touched (the
    // references are left behind).
    const bool py = Py_IsInitialized() && !interpreterFinalizing();
    PyGILState_STATE gs = PyGILState_LOCKED;
    if (py) gs = PyGILState_Ensure();
    job->result_ = rc;
    job->stopped_ = gSlot.stopAsked;
    gSlot.stopAsked = false;
    job->dropError();
    if (gSlot.cbFailed) {
      job->errType_ = gSlot.errType;
      job->errValue_ = gSlot.errValue;
      job->errTb_ = gSlot.errTb;
      gSlot.errType = gSlot.errValue = gSlot.errTb = nullptr;
      gSlot.cbFailed = false;
    }
    PyObject *receiverObj = gSlot.receiverObj;
    PyObject *owner = gSlot.owner;
    gSlot.receiver = nullptr;
    gSlot.receiverObj = gSlot.owner = nullptr;
    gSlot.rec = nullptr;
    dummyToPython = nullptr;
    gSlot.job = nullptr;
    job->state_.store(0, std::memory_order_release);
    if (py) {
      Py_XDECREF(receiverObj);
      Py_XDECREF(owner);  // last: may destroy the façade (and the job)
      PyGILState_Release(gs);
    }
    std::lock_guard<std::mutex> lk(gSlot.m);
    gSlot.threadAlive = false;
    gSlot.threadJob = nullptr;
    gSlot.tid = std::thread::id();
    gSlot.cv.notify_all();
  }
};

// ---------------------------------------------------------------- receivers

fptrOutCalib dummyToPython = nullptr;

PyFunOutCalib::~PyFunOutCalib() {
  if (ptrFunOutLib == this) ptrFunOutLib = nullptr;
  if (gSlot.receiver == this) gSlot.receiver = nullptr;
}

fptrOutCalib getPyFunCalib(PyFunOutCalib *obj, PyObject *pyObj) {
  Py_XINCREF(pyObj);
  PyObject *old = heldFunOutLib;
  ptrFunOutLib = obj;
  heldFunOutLib = pyObj;
  Py_XDECREF(old);  // may destroy the previous receiver, after the switch
  return funOutLibHelper;
}

int funOutLibHelper(int code, char *text) {
  const bool inRun = gSlot.job != nullptr;
  PyFunOutCalib *r = inRun ? gSlot.receiver : ptrFunOutLib;
  if (!r) return 0;
  if (inRun && gSlot.cbFailed) return -1;
  try {
    const int v = r->funOutCalib(code, text);
    if (PyErr_Occurred()) {
      keepCallbackError();
      return -1;
    }
    return v;
  } catch (...) {
    // The binding's director reports a raising or ill-typed Python method by
    // a C++ exception with the Python error pending: stop the fit and keep
    // the error for the result check.
    keepCallbackError();
    return -1;
  }
}

int toPython(int code, char *msg, void *, void *) {
  if (gStop.load()) return -1;
  if (!msg) return 0;
  fptrOutCalib f = dummyToPython;
  if (!f) {
    fputs(msg, stdout);
    fflush(stdout);
    return 0;
  }
  if (!Py_IsInitialized() || interpreterFinalizing()) return -1;
  PyGILState_STATE gs = PyGILState_Ensure();
  const int r = f(code, msg);
  if (r < 0 && gSlot.job) gSlot.stopAsked = true;
  PyGILState_Release(gs);
  return r;
}

// ---------------------------------------------------------------- CalibJob

CalibJob::~CalibJob() {
  wait();
  if (Py_IsInitialized() && !interpreterFinalizing()) dropError();
}

void CalibJob::dropError() {
  Py_XDECREF(errType_);
  Py_XDECREF(errValue_);
  Py_XDECREF(errTb_);
  errType_ = errValue_ = errTb_ = nullptr;
}

CalibJob *CalibJob::active() { return gSlot.job; }

bool CalibJob::busyRecord(const Calib *rec) { return rec && gSlot.job && gSlot.rec == rec; }

void CalibJob::failNextLaunch_ForTest() { gFailLaunch.store(true); }

int CalibJob::claim() {
  if (gSlot.job) {
    snprintf(BufWraTmp, sizeof BufWraTmp,
             gSlot.job == this ? "A calibration is already running on this object\n"
                               : "Another calibration is running: one at a time\n");
    return -1;
  }
  // The worker of the previous run may still be ending (it has published its
  // result already): let it go first.
  if (!onWorkerThread()) waitSlot([] { return !gSlot.threadAlive; });
  gSlot.job = this;
  state_.store(2, std::memory_order_release);
  return 0;
}

void CalibJob::unclaim() {
  if (gSlot.job == this) gSlot.job = nullptr;
  state_.store(0, std::memory_order_release);
}

int CalibJob::launch(Calib *rec, fptrOutCalib cb, PyObject *owner) {
  if (gSlot.job != this) {
    snprintf(BufWraTmp, sizeof BufWraTmp, "The calibration was not prepared\n");
    return -1;
  }
  if (installExitHook() != 0 || gFailLaunch.exchange(false)) {
    unclaim();
    snprintf(BufWraTmp, sizeof BufWraTmp, "The calibration thread could not be started\n");
    return -1;
  }
  gStop.store(false);
  dropError();
  // The receiver of the run: the one installed now, with a reference of
  // its own.
  gSlot.receiver = cb == funOutLibHelper ? ptrFunOutLib : nullptr;
  gSlot.receiverObj = cb == funOutLibHelper ? heldFunOutLib : nullptr;
  Py_XINCREF(gSlot.receiverObj);
  Py_XINCREF(owner);
  gSlot.owner = owner;
  gSlot.rec = rec;
  gSlot.cbFailed = false;
  gSlot.stopAsked = false;
  stopped_ = false;
  dummyToPython = cb;
  {
    std::lock_guard<std::mutex> lk(gSlot.m);
    gSlot.threadAlive = true;
    gSlot.threadJob = this;
  }
  try {
    std::thread(CalibWorkerAccess::run, this, rec).detach();
  } catch (const std::system_error &) {
    {
      std::lock_guard<std::mutex> lk(gSlot.m);
      gSlot.threadAlive = false;
      gSlot.threadJob = nullptr;
    }
    Py_XDECREF(gSlot.receiverObj);
    gSlot.receiver = nullptr;
    gSlot.receiverObj = nullptr;
    gSlot.owner = nullptr;
    gSlot.rec = nullptr;
    dummyToPython = nullptr;
    unclaim();
    Py_XDECREF(owner);
    snprintf(BufWraTmp, sizeof BufWraTmp, "The calibration thread could not be started\n");
    return -1;
  }
  return 0;
}

void CalibJob::wait() {
  if (onWorkerThread()) return;
  waitSlot([this] { return !(gSlot.threadAlive && gSlot.threadJob == this); });
}

bool CalibJob::takeCallbackError(PyObject **type, PyObject **value, PyObject **tb) {
  if (!errType_) return false;
  *type = errType_;
  *value = errValue_;
  *tb = errTb_;
  errType_ = errValue_ = errTb_ = nullptr;
  return true;
}
