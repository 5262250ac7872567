// AniDif façade driven from C++ through the embedded interpreter: the same
// pixels as the core diffusion, and views that outlive reallocations and the
// façade itself without touching released memory (run under the sanitizers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AniDifPy.h"
#include "ErrPy.h"
#include "UtilPy.h"
#include "foundation/all_deall.h"
#include "py_env.h"

namespace {

PyObject *np(const std::string &expr) {
  std::string code = "import numpy as np\n_r = " + expr + "\n";
  PyObject *o = pyEval(code.c_str(), "_r");
  EXPECT_NE(o, nullptr) << expr;
  return o;
}

// A 64 x 64 background of 200..219 with a bright 10 x 10 square.
const char *kSquare =
    "(lambda g: (lambda a: (a.__setitem__((slice(20, 30), slice(24, 34)), 3000), a)[1])("
    "(200 + 20 * g.random((64, 64))).astype(np.uint16)))(np.random.default_rng(3))";

// Clears an expected failure: the bridge flag and the pending exception.
void clearError() {
  isErrorSetVizADIErr(1);
  PyErr_Clear();
}

void setParams(AniDiff *d, int nIt, double K, double lam, int s, int filter, int bc) {
  d->nIt = nIt;
  d->K = K;
  d->lam = lam;
  d->semiLen = s;
  d->flagFilter = filter;
  d->flagBC = bc;
  d->numThreads = 1;
}

struct CoreCase {
  int filter, bc, boxes;
};
void PrintTo(const CoreCase &c, std::ostream *os) {
  *os << "filter " << c.filter << " bc " << c.bc << " boxes " << c.boxes;
}

class AniDifPyCore : public ::testing::TestWithParam<CoreCase> {};

// run gives exactly the pixels of the core's diffusion-and-copy on the same
// image and parameters, and the same box averages.
TEST_P(AniDifPyCore, SamePixelsAsTheCore) {
  const CoreCase c = GetParam();
  PyObject *img = np(kSquare);
  ASSERT_NE(img, nullptr);
  uint16_t *px = static_cast<uint16_t *>(PyArray_DATA_of(img));
  std::vector<uint16_t> raw(px, px + 64 * 64);

  AniDif a;
  ASSERT_NE(a.pData, nullptr);
  setParams(a.pData, 12, 300.0, 0.2, 2, c.filter, c.bc);
  a.pData->numBoxes = c.boxes;
  const int32_t box[4] = {10, 10, 50, 50};
  std::memcpy(a.pData->indBoxes[0], box, sizeof box);
  ASSERT_EQ(a.initAll(img), 0);
  ASSERT_EQ(a.run(img), 0);

  AniDiff core;
  initAniDiff(&core);
  setParams(&core, 12, 300.0, 0.2, 2, c.filter, c.bc);
  core.numBoxes = c.boxes;
  std::memcpy(core.indBoxes[0], box, sizeof box);
  core.imgH = core.imgW = 64;
  uint16_t **rows = static_cast<uint16_t **>(AmallocCore(0, 2, nullptr, 2, 64, 64));
  ASSERT_NE(rows, nullptr);
  std::memcpy(rows[0], raw.data(), raw.size() * 2);
  ASSERT_EQ(aniDiffAndCopy(&core, rows), 0);
  int changed = 0;
  for (int i = 0; i < 64 * 64; ++i) {
    ASSERT_EQ(px[i], rows[0][i]) << i;
    changed += px[i] != 0;
  }
  EXPECT_GT(changed, 1000);
  if (c.boxes) {
    const double *view = static_cast<const double *>(PyArray_DATA_of(a.boxAverage));
    for (int p = 0; p < 12; ++p) EXPECT_EQ(view[p], core.boxAverage[0][p]) << p;
  }
  handmade_aligned_free(rows);
  deallocAniDiff(&core);
  Py_DECREF(img);
}

INSTANTIATE_TEST_SUITE_P(Table, AniDifPyCore,
                         ::testing::Values(CoreCase{0, 0, 0}, CoreCase{1, 0, 1},
                                           CoreCase{0, 1, 1}));

// A view kept by Python holds the block it shows: a new initAll that
// reallocates the box averages, and the façade's destruction, leave it
// readable and writable (the sanitizers report any access to released memory
// and any block never released).
TEST(AniDifPyViews, OutliveReallocationAndTheFacade) {
  PyObject *img = np("np.full((16, 16), 5, np.uint16)");
  ASSERT_NE(img, nullptr);
  AniDif *a = new AniDif();
  ASSERT_NE(a->indBoxes, nullptr);
  EXPECT_EQ(handmade_aligned_holds(a->pData), 2);  // the façade and the view
  setParams(a->pData, 3, 2.0, 0.2, 1, 0, 0);
  a->pData->numBoxes = 1;
  const int32_t box[4] = {1, 1, 4, 4};
  std::memcpy(a->pData->indBoxes[0], box, sizeof box);
  ASSERT_EQ(a->initAll(img), 0);
  PyObject *oldAvg = a->boxAverage;
  Py_INCREF(oldAvg);
  void *oldBlock = a->pData->boxAverage;
  EXPECT_EQ(handmade_aligned_holds(oldBlock), 2);

  a->pData->nIt = 7;  // new shape: the core reallocates
  ASSERT_EQ(a->initAll(img), 0);
  EXPECT_NE(static_cast<void *>(a->pData->boxAverage), oldBlock);
  ASSERT_EQ(a->run(img), 0);
  double *old = static_cast<double *>(PyArray_DATA_of(oldAvg));
  for (int p = 0; p < 3; ++p) old[p] = 1.5 * p;  // detached memory, still ours

  PyObject *boxes = a->indBoxes;
  Py_INCREF(boxes);
  PyObject *avg = a->boxAverage;
  Py_INCREF(avg);
  delete a;
  int32_t *tab = static_cast<int32_t *>(PyArray_DATA_of(boxes));
  EXPECT_EQ(tab[2], 4);
  tab[0] = 9;
  double *cur = static_cast<double *>(PyArray_DATA_of(avg));
  EXPECT_EQ(cur[0], 5.0);
  cur[6] = -1.0;
  EXPECT_EQ(old[2], 3.0);
  Py_DECREF(boxes);
  Py_DECREF(avg);
  Py_DECREF(oldAvg);
  Py_DECREF(img);
}

// Refusals are reported under the façade's kind and change nothing.
TEST(AniDifPyErrors, RefusalsReportAndChangeNothing) {
  AniDif a;
  PyObject *img = np("np.full((8, 8), 7, np.uint16)");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(a.run(img), -2);
  EXPECT_NE(std::string(BufVizADIErr).find("call initAll first"), std::string::npos);
  clearError();
  a.pData->semiLen = 21;
  EXPECT_EQ(a.initAll(img), -2);
  EXPECT_NE(std::string(BufVizADIErr).find("*** Anisotropic Diffusion ***\n"), std::string::npos);
  EXPECT_NE(std::string(BufVizADIErr).find("The half width is to large)"), std::string::npos);
  clearError();
  EXPECT_EQ(a.pData->img, nullptr);  // nothing allocated for a refused set-up
  a.pData->semiLen = 1;
  a.pData->nIt = 2;
  a.pData->numThreads = 1;
  ASSERT_EQ(a.initAll(img), 0);
  PyObject *other = np("np.full((8, 9), 7, np.uint16)");
  EXPECT_EQ(a.run(other), -2);
  clearError();
  const uint16_t *o = static_cast<const uint16_t *>(PyArray_DATA_of(other));
  for (int i = 0; i < 72; ++i) ASSERT_EQ(o[i], 7);
  EXPECT_EQ(a.run(img), 0);
  EXPECT_EQ(isErrorSetVizADIErr(0), 0);
  Py_DECREF(other);
  Py_DECREF(img);
}

}  // namespace
