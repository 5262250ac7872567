// Stereo façades through the embedded interpreter: stopped runs and refused
// calls keep the last result and release everything they made. ctest runs
// this program without leak detection (the interpreter's start-up is reported
// as leaked); run it by hand with
//   ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 build/asan/test_python
//       --gtest_filter='StereoPy*'
// and no leak report may name a frame of the library.
#include <gtest/gtest.h>

#include <memory>

#include "ErrPy.h"
#include "StereoPy.h"
#include "py_env.h"

namespace {

// The Python test rig (tests/python/stereo_rig.py): two known pinhole
// cameras and particle images rendered through its own projection.
const char *kRig =
    "import sys\n"
    "sys.path.insert(0, '" VELIX_TEST_DATA "/../python')\n"
    "import numpy as np\n"
    "import stereo_rig as rig\n"
    "P, amp = rig.particles(3)\n"
    "pairs = rig.image_pairs(P, amp, (0.5, 0.3, 0.4))\n"
    "rows = [rig.constants(0), rig.constants(1)]\n"
    "i32 = lambda *x: np.array(x, dtype=np.int32)\n"
    "vect = [i32(64, 32), i32(32, 16)]\n"
    "wvect = [i32(-2, -4), i32(0), i32(0), i32(0), i32(0)]\n"
    "bad = [tuple(pairs), [pairs[0]], [pairs[0], tuple(pairs[1])],\n"
    "       [[pairs[0][0].astype(np.float32), pairs[0][1]], pairs[1]],\n"
    "       [[pairs[0][0][None], pairs[0][1]], pairs[1]],\n"
    "       [[pairs[0][0][:, ::2], pairs[0][1]], pairs[1]],\n"
    "       [pairs[0], [pairs[1][0], pairs[1][1][:-1].copy()]], 5, None]\n";

PyObject *rigValue(const char *name) {
  static bool ready = false;
  if (!ready) {
    PyObject *ok = pyEval(kRig, "pairs");
    EXPECT_NE(ok, nullptr);
    Py_XDECREF(ok);
    ready = true;
  }
  return pyEval("", name);
}

// Drops everything the rig left in __main__ (the sanitizer build checks the
// leaks at exit, and arrays only reachable from the interpreter's own
// arenas would read as leaked).
class StereoPyEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    PyObject *r = pyEval(
        "for _n in ('P', 'amp', 'pairs', 'rows', 'i32', 'vect', 'wvect', 'bad', 'rig'):\n"
        "    globals().pop(_n, None)\n"
        "import gc\n"
        "gc.collect()\n",
        "gc");
    Py_XDECREF(r);
  }
};
const ::testing::Environment *const kStereoEnv =
    ::testing::AddGlobalTestEnvironment(new StereoPyEnv);

struct StopAtFirst : PyFunOutPIV {
  int reports = 0;
  int FunOut(double, int code, DataFromPIV *) override {
    if (code != 0) return 0;
    ++reports;
    return 1;
  }
};

std::unique_ptr<Stereo> configured() {
  auto s = std::make_unique<Stereo>();
  PyObject *rows = rigValue("rows");
  EXPECT_EQ(s->setCalConst(10, 19, rows), 0);
  Py_XDECREF(rows);
  datiproc *dp = s->pDataProc;
  dp->ImgH = dp->ImgW = 512;
  dp->FlagZonaCom = 0;
  dp->xinfZC = dp->yinfZC = -25;
  dp->xsupZC = dp->ysupZC = 25;
  s->RAZOIn.FlagRis = 1;
  EXPECT_EQ(s->evalCommonZone(), 0);
  s->DefaultValues();
  PyObject *vect = rigValue("vect"), *wvect = rigValue("wvect");
  EXPECT_EQ(s->SetVect(vect), 0);
  EXPECT_EQ(s->SetWindowingVect(wvect), 0);
  Py_XDECREF(vect);
  Py_XDECREF(wvect);
  s->pInp->numInitIt = 2;
  s->pInp->NIterazioni = 1;
  s->pInp->FlagRad = 1;
  return s;
}

TEST(StereoPy, StoppedRunsAndRefusalsKeepTheLastResultAndLeakNothing) {
  auto s = configured();
  PyObject *pairs = rigValue("pairs"), *bad = rigValue("bad");
  ASSERT_NE(pairs, nullptr);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(s->initAlloc(nullptr), 0);
  ASSERT_EQ(s->run(pairs), 0);
  PyObject *u = s->u, *it = s->PD0.It;
  ASSERT_NE(u, nullptr);
  StopAtFirst stop;
  fptr_t forward = GetPyFunction(&stop);
  ASSERT_EQ(s->initAlloc(forward), 0);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(s->run(pairs), -1000);
    EXPECT_EQ(isErrorSetVizADIErr(1), 0);
  }
  EXPECT_EQ(stop.reports, 10);
  for (Py_ssize_t i = 0; i < PyList_Size(bad); ++i) {
    EXPECT_LT(s->run(PyList_GetItem(bad, i)), 0) << i;
    EXPECT_EQ(isErrorSetVizADIErr(1), 1) << i;
    PyErr_Clear();
  }
  // The result objects are those of the successful run.
  EXPECT_EQ(s->u, u);
  EXPECT_EQ(s->PD0.It, it);
  GetPyFunction(nullptr);
  Py_DECREF(pairs);
  Py_DECREF(bad);
}

TEST(StereoPy, DisparityStepsRefusedOutOfOrderLeaveNoWork) {
  auto d = std::make_unique<StereoDisp>();
  PyObject *pairs = rigValue("pairs");
  EXPECT_EQ(d->deWarpAndCalcCC(pairs), 0);  // refused: reported, not returned
  EXPECT_EQ(isErrorSetVizADIErr(1), 1);
  PyErr_Clear();
  EXPECT_EQ(d->calcDisparity(), 0);
  EXPECT_EQ(isErrorSetVizADIErr(1), 1);
  PyErr_Clear();
  EXPECT_EQ(d->flagWorking, 0);
  EXPECT_LT(d->evaldXdY(), 0);
  EXPECT_EQ(isErrorSetVizADIErr(1), 1);
  PyErr_Clear();
  EXPECT_EQ(d->pDispAvCo->CC, nullptr);
  Py_XDECREF(pairs);
}

}  // namespace
