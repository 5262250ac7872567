// Cal and MappingFunction driven from C++ through the embedded interpreter,
// for the lifetime rules that only the sanitizers can judge: images dropped
// by Python after setImgs, views kept across reallocations and past the
// façade, counters written between allocation and use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "CalibPy.h"
#include "ErrPy.h"
#include "UtilPy.h"
#include "calibration/Calib.h"
#include "camera/MapFun.h"
#include "foundation/all_deall.h"
#include "py_env.h"
#include "support/test_files.h"

namespace {

PyObject *py(const std::string &code) {
  PyObject *o = pyEval(("import numpy as np\n" + code).c_str(), "_r");
  EXPECT_NE(o, nullptr) << code;
  return o;
}

// True (and cleared) when a failure was raised through the bridge.
bool raised(const char *expect = nullptr) {
  const bool flagged = isErrorSetVizADIErr(1) != 0;
  const bool pending = PyErr_Occurred() != nullptr;
  if (expect) {
    EXPECT_NE(std::string(BufVizADIErr).find(expect), std::string::npos) << BufVizADIErr;
  }
  PyErr_Clear();
  return flagged && pending;
}

// Bright Gaussian dots every 24 px around (118.3, 97.6) on a 200 x 240 image.
const char *kTarget =
    "yy, xx = np.mgrid[0:200, 0:240]\n"
    "img = np.full((200, 240), 100.0)\n"
    "for i in range(-6, 7):\n"
    "    for j in range(-6, 7):\n"
    "        X, Y = 118.3 + 24 * i, 97.6 + 24 * j\n"
    "        if 14 <= X < 226 and 14 <= Y < 186:\n"
    "            img += 3000 * np.exp(-((xx - X) ** 2 + (yy - Y) ** 2) / 8.0)\n"
    "_r = [img.round().astype(np.uint16)]\n"
    "del img\n";

double at(PyObject *view, long i) {
  PyObject *v = PySequence_GetItem(view, i);
  double d = PyFloat_AsDouble(v);
  Py_XDECREF(v);
  return d;
}

void setAt(PyObject *view, long i, double d) {
  PyObject *v = PyFloat_FromDouble(d);
  EXPECT_EQ(PySequence_SetItem(view, i, v), 0);
  Py_DECREF(v);
}

TEST(CalPyLifetime, ImagesDroppedByPythonStayAliveForFindPlane) {
  Cal c;
  c.data.FlagPos = 2;
  c.data.WinW = c.data.WinH = 8;
  PyObject *list = py(kTarget);
  ASSERT_NE(list, nullptr);
  PyRun_SimpleString("del _r");
  ASSERT_EQ(c.setImgs(list), 0);
  Py_DECREF(list);  // the last reference Python held
  const _Punto pts[3] = {{118.3, 97.6}, {142.3, 97.6}, {118.3, 121.6}};
  ASSERT_EQ(c.evalAngles(0, 0, pts, 3), 0);
  ASSERT_EQ(c.findPlane(0), 0);
  ASSERT_NE(c.vect.X, nullptr);
  int found = 0;
  for (int k = 0; k <= c.data.DimMat; ++k) found += c.data.flag[0][k] == 1;
  EXPECT_EQ(found, 9 * 7);  // columns 22.3 .. 214.3, rows 25.6 .. 169.6
}

TEST(CalPyLifetime, ViewsOutliveDefaultsReadCfgAndTheFacade) {
  TempDir dir("calpy");
  PyObject *z = nullptr, *X = nullptr, *cam = nullptr;
  {
    Cal c;
    z = c.vect.z;
    cam = c.vect.cam;
    Py_INCREF(z);
    Py_INCREF(cam);
    c.data.dColPix[0] = c.data.dRigPix[0] = 20;
    setAt(z, 0, 100.0);
    ASSERT_EQ(c.saveCfg(0, dir.file("m.cfg").c_str()), 0);
    ASSERT_EQ(c.DefaultValues(), 0);
    EXPECT_EQ(at(z, 0), 100.0);  // detached copy, still valid
    ASSERT_EQ(c.readCfg(dir.file("m_Mod.cfg").c_str()), 1);
    EXPECT_EQ(c.data.z[0], 100.0);
    setAt(z, 0, 7.0);  // the old block, not the record
    EXPECT_EQ(c.data.z[0], 100.0);
    // A failed read restores the defaults; the views made before stay valid.
    EXPECT_EQ(c.readCfg(dir.file("missing.cfg").c_str()), -2);
    EXPECT_TRUE(raised("Error opening the cfg file:"));
    EXPECT_EQ(c.data.Numpiani, 1);
    ASSERT_NE(c.vect.z, nullptr);
    EXPECT_EQ(at(c.vect.z, 0), 0.0);
    PyObject *list = py(kTarget);
    c.data.FlagPos = 2;
    ASSERT_EQ(c.setImgs(list), 0);
    Py_DECREF(list);
    const _Punto pts[3] = {{118.3, 97.6}, {142.3, 97.6}, {118.3, 121.6}};
    ASSERT_EQ(c.evalAngles(0, 0, pts, 3), 0);
    ASSERT_EQ(c.findPlane(0), 0);
    X = c.vect.X;
    Py_INCREF(X);
  }
  // The façade is gone: the views still read the blocks they hold.
  EXPECT_EQ(at(z, 0), 7.0);
  PyObject *row = PySequence_GetItem(X, 0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(PySequence_Size(row) > 0, true);
  Py_DECREF(row);
  EXPECT_EQ(at(cam, 0), 0.0);
  Py_DECREF(z);
  Py_DECREF(X);
  Py_DECREF(cam);
}

struct Counter {
  const char *name;
  int Calib::*member;
  int value;
};
void PrintTo(const Counter &c, std::ostream *os) { *os << c.name; }

class CalPyCounters : public ::testing::TestWithParam<Counter> {};

// A counter written from Python between allocation and use: every method
// that would index the record by it refuses, and nothing is read.
TEST_P(CalPyCounters, WrittenCountersAreRefusedByEveryMethod) {
  const Counter k = GetParam();
  Cal c;
  c.data.FlagPos = 2;
  PyObject *list = py(kTarget);
  ASSERT_EQ(c.setImgs(list), 0);
  c.data.*k.member = k.value;
  EXPECT_EQ(c.setImgs(list), -2);
  EXPECT_TRUE(raised("changed since the record was allocated"));
  EXPECT_EQ(c.findPlane(0), -2);
  EXPECT_TRUE(raised("changed since the record was allocated"));
  EXPECT_EQ(c.getCams(), nullptr);
  EXPECT_TRUE(raised());
  c.findPoint(_Punto{118, 98});
  EXPECT_TRUE(raised());
  EXPECT_EQ(c.allocAndinit(nullptr, 1), -2);
  EXPECT_TRUE(raised());
  EXPECT_EQ(c.removeBulk(), -2);
  EXPECT_TRUE(raised());
  EXPECT_EQ(c.saveConst(), -2);
  EXPECT_TRUE(raised());
  Py_DECREF(list);
  EXPECT_EQ(c.DefaultValues(), 0);  // recovers
  EXPECT_NE(c.getCams(), nullptr);
  PyErr_Clear();
}

INSTANTIATE_TEST_SUITE_P(Table, CalPyCounters,
                         ::testing::Values(Counter{"NCam", &Calib::NCam, 40},
                                           Counter{"Numpiani", &Calib::Numpiani, 40},
                                           Counter{"DimMat", &Calib::DimMat, 1 << 20}),
                         [](const ::testing::TestParamInfo<Counter> &i) { return i.param.name; });

// A real allocation failure while the finder is prepared stays a
// MemoryError (a flat or missing image is a RuntimeError of its own).
TEST(CalPyFinder, AllocationFailureIsAMemoryError) {
  for (int kind : {1, 6}) {
    Cal c;
    c.data.FlagPos = kind;
    PyObject *list = py(kTarget);
    ASSERT_NE(list, nullptr);
    CalibFailAllocAfter_ForTest(1);
    const int r = c.setImgs(list);
    CalibFailAllocAfter_ForTest(0);
    EXPECT_EQ(r, -1) << kind;
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError)) << kind;
    EXPECT_TRUE(raised("Memory allocation")) << kind;
    // Nothing half built is searched with: the next preparation succeeds.
    EXPECT_EQ(c.initFindPoint(0), 0) << kind;
    const _Punto q = c.findPoint(_Punto{118, 98});
    EXPECT_NEAR(q.x, 118.3, 0.05) << kind;
    EXPECT_NEAR(q.y, 97.6, 0.05) << kind;
    Py_DECREF(list);
  }
}

TEST(CalPyModel, StepBWithoutImagesSizesElevenSlotGrids) {
  Cal c;
  c.data.NCam = 2;
  c.data.Numpiani = 2;
  PyObject *par = py("_r = [14, 1, 0.0065]");
  ASSERT_EQ(c.allocAndinit(par, 0), 0);
  Py_DECREF(par);
  EXPECT_EQ(c.data.cam[0], 0);
  EXPECT_EQ(c.data.cam[1], 1);
  EXPECT_EQ(c.data.flagPlane[1], 7);
  c.data.dColPix[0] = c.data.dRigPix[0] = c.data.dColPix[1] = c.data.dRigPix[1] = 20;
  ASSERT_EQ(c.allocAndinit(nullptr, 3), 0);
  EXPECT_EQ(c.data.W[1], 11);
  EXPECT_EQ(c.data.H[0], 11);
  for (int cam = 0; cam < 2; ++cam) EXPECT_EQ(c.data.cost[cam][18], 0.0065);
}

void writeCal(const std::string &path, int model, int count) {
  std::string t = "%SP00015\n" + std::to_string(model) + ", model\n" + std::to_string(count) +
                  ", constants\n";
  const double k[19] = {0, 1, 0, 0, 0, 0, 0, 1000, 50, 320, 240, 0, 0, 0, 0, 0, 0, 1, 0.01};
  char line[64];
  for (double v : k) {
    snprintf(line, sizeof line, "%.14e,\n", v);
    t += line;
  }
  WriteWholeFile(path, t);
}

TEST(MappingFunctionPy, ConstantViewOutlivesReloadAndCountersAreChecked) {
  TempDir dir("mappy");
  writeCal(dir.file("a.cal"), 14, 19);
  writeCal(dir.file("b.cal"), 14, 3);
  MappingFunction m;
  PyObject *names = PyList_New(2);
  PyList_SET_ITEM(names, 0, PyUnicode_FromString(dir.file("a.cal").c_str()));
  PyList_SET_ITEM(names, 1, PyUnicode_FromString(dir.file("b.cal").c_str()));
  ASSERT_EQ(m.readCal(names), 0);
  EXPECT_EQ(m.nCam, 2);
  EXPECT_EQ(m.numCostCalib, 19);
  PyObject *shape = PyObject_GetAttrString(m.costView, "shape");
  PyObject *want = Py_BuildValue("(ii)", 2, 56);
  EXPECT_EQ(PyObject_RichCompareBool(shape, want, Py_EQ), 1);
  Py_DECREF(shape);
  Py_DECREF(want);
  PyObject *view = m.costView;
  Py_INCREF(view);
  ASSERT_EQ(m.readCal(names), 0);  // the old tables go; the view keeps its block
  PyObject *v8 = PySequence_GetItem(view, 0);
  EXPECT_EQ(at(v8, 8), 50.0);
  Py_DECREF(v8);
  Py_DECREF(view);
  m.nCam = 50;
  PyObject *pts = py("_r = np.zeros((4, 3))");
  EXPECT_EQ(m.worldToImg(pts, -1, Py_None), nullptr);
  EXPECT_TRUE(raised("changed since readCal"));
  m.nCam = 2;
  PyObject *r = m.worldToImg(pts, -1, Py_None);
  ASSERT_NE(r, nullptr);
  Py_DECREF(r);
  Py_DECREF(pts);
  Py_DECREF(names);
}

// Every camera model of the dispatch table, two cameras: the constants Cal
// saves in its ".cal" files are those MappingFunction reads back, as the
// file's "%.14e" writes them (and the model's initialiser completes them).
// The tables fit their model's layout: the
// polynomial degrees, the B-spline offsets and block lengths in place, every
// other constant a full-precision value of its own.
std::vector<int> ModelCodes() {
  int n = 0;
  const MappFunEntry *t = MappFunTable(&n);
  std::vector<int> codes;
  for (int i = 0; i < n; ++i)
    for (int code = t[i].codeFirst; code <= t[i].codeLast; ++code) codes.push_back(code);
  return codes;
}

class CalPyConstantsFile : public ::testing::TestWithParam<int> {};

TEST_P(CalPyConstantsFile, SavedConstantsReadBackByTheMappingFunction) {
  const int code = GetParam();
  const bool poly = code >= 1 && code <= 3, spline = code >= 100;
  TempDir dir("calrt");
  Cal c;
  c.data.NCam = 2;
  c.data.Numpiani = 2;
  PyObject *par = py(poly ? "_r = [" + std::to_string(code) + ", 2, 1, 1]"
                          : "_r = [" + std::to_string(code) + ", 1, 0.0065]");
  ASSERT_EQ(c.allocAndinit(par, 0), 0);
  Py_DECREF(par);
  // B-spline: inverse blocks of L = 2 (10 + 4 L = 18), the forward table at
  // F = 18 with blocks of 3 (F + 12 + 2 * 3 = 36).
  const int F = 18;
  if (spline) c.data.NumCostCalib = 36;
  for (int p = 0; p < 2; ++p) c.data.dColPix[p] = c.data.dRigPix[p] = 20;
  ASSERT_EQ(c.allocAndinit(nullptr, 1), 0);
  const int n = c.data.NumCostCalib;
  snprintf(c.data.percorsoOut, MAX_CHAR, "%s", dir.path().c_str());
  snprintf(c.data.NomeFileOut, MAX_CHAR, "rt");
  c.data.cam[1] = 7;
  std::mt19937_64 rng(static_cast<unsigned>(code));
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> expo(-6, 6);
  for (int cam = 0; cam < 2; ++cam) {
    double *k = c.data.cost[cam];
    for (int i = 0; i < n; ++i) k[i] = std::ldexp(mant(rng), 3 * expo(rng));
    if (poly) {
      k[1] = 2;
      k[2] = k[3] = 1;
    }
    if (spline) {
      k[1] = F;
      k[2] = 2;
      k[F + 1] = 3;
    }
  }
  ASSERT_EQ(c.saveConst(), 0);
  MappingFunction m;
  PyObject *names = PyList_New(2);
  PyList_SET_ITEM(names, 0, PyUnicode_FromString(dir.file("rt0.cal").c_str()));
  PyList_SET_ITEM(names, 1, PyUnicode_FromString(dir.file("rt7.cal").c_str()));
  ASSERT_EQ(m.readCal(names), 0) << BufVizADIErr;
  Py_DECREF(names);
  EXPECT_EQ(m.flagCal, code);
  EXPECT_EQ(m.numCostCalib, n);
  ASSERT_EQ(m.numCostAll, c.data.NumCostCalib_All);
  for (int cam = 0; cam < 2; ++cam) {
    // The saved values as the file holds them, completed by the model's
    // initialiser as every reader completes them.
    std::vector<double> want(2 * static_cast<size_t>(m.numCostAll), 0.0);
    for (int i = 0; i < n; ++i) {
      char text[64];
      snprintf(text, sizeof text, "%.14e", c.data.cost[cam][i]);
      want[i] = std::strtod(text, nullptr);
    }
    fptrMapp fn = nullptr;
    InitCostMappFunction(code, want.data(), &fn);
    for (int i = 0; i < m.numCostAll; ++i)
      EXPECT_EQ(m.costDouble[cam][i], want[i]) << "camera " << cam << ", constant " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(DispatchTable, CalPyConstantsFile, ::testing::ValuesIn(ModelCodes()),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return "model" + std::to_string(i.param);
                         });

}  // namespace
