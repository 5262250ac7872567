// Calibration driver of the polynomial models: linear fits without optimiser,
// the degree-by-degree rational refinement on known rational cameras, the
// choice of the stored set, user stops, refusals, and the calibration entry
// with several cameras and repeated calls.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calib_test_util.h"
#include "calibration/CalibraPGen.h"
#include "calibration/CalibraPolRat.h"
#include "calibration/Calibrazione.h"
#include "camera/MapFun_poly.h"

namespace {

// ---------------------------------------------------------------- fixtures

// The error sums of the fits open one OpenMP region per model evaluation; on
// a loaded machine a full team of spinning threads makes every region wait
// for descheduled threads. Two threads still run the parallel sums.
struct TwoThreads {
  int saved = omp_get_max_threads();
  TwoThreads() { omp_set_num_threads(2); }
  ~TwoThreads() { omp_set_num_threads(saved); }
};

class DriverTest : public ::testing::Test {
  TwoThreads threads_;
};

struct Dots {
  std::vector<double> x, y, z, X, Y;
  int n() const { return (int)x.size(); }
};

// 9 x 9 dots 12.5 mm apart on the planes zs (mm), imaged by model/cost.
Dots target(int (*model)(double, double, double, double *, double *, double *),
            std::vector<double> &cost, const std::vector<double> &zs, int side = 9) {
  Dots d;
  for (double z : zs)
    for (int j = 0; j < side; j++)
      for (int i = 0; i < side; i++) {
        d.x.push_back(-50 + 100.0 * i / (side - 1));
        d.y.push_back(-50 + 100.0 * j / (side - 1));
        d.z.push_back(z);
        double X, Y;
        model(d.x.back(), d.y.back(), z, &X, &Y, cost.data());
        d.X.push_back(X);
        d.Y.push_back(Y);
      }
  return d;
}

const std::vector<double> kPlanes = {-20, -10, 0, 10, 20};

// Row of width w with degrees (dx, dy, dz) and zero coefficients.
std::vector<double> row(int dx, int dy, int dz, int w) {
  std::vector<double> c(w, 0.0);
  c[1] = dx;
  c[2] = dy;
  c[3] = dz;
  return c;
}

// Width of the rational row of degree (d, d, d) with its derived entries.
int ratWidth(int d) { return 3 * NumCoefPGenabc(d, d, d) + 5; }

// A rational camera of degree `deg` (1..3) on a row of width w: a projective
// camera (about 8 px/mm, principal point (512, 384)) whose numerators and
// denominator get small terms of every higher degree. Exponents in model order.
std::vector<double> rationalCamera(int deg, int w, double wobble = 1.0) {
  std::vector<double> c = row(deg, deg, deg, w);
  const int N = NumCoefPGenabc(deg, deg, deg);
  int t = 0;
  for (int k = 0; k <= deg; k++)
    for (int j = 0; j <= deg - k; j++)
      for (int i = 0; i <= deg - k - j; i++, t++) {
        const int d = i + j + k;
        const double r = 0.5 + 0.1 * ((5 * t) % 7);  // 0.5 .. 1.1
        const double sgn = (t % 3 == 1) ? -1 : 1;
        double a = 0, b = 0, q = 0;
        if (d == 0) {
          a = 512;
          b = 384;
        } else if (d == 1) {
          a = (i ? 8 : 0.3) * r;
          b = (j ? 8 : -0.2) * r;
          q = sgn * 2e-4 * r;
        } else {  // |term| well below the linear ones over +-50 mm
          a = wobble * sgn * r * 1e-2 * std::pow(40.0, 2 - d);
          b = -0.7 * a;
          q = wobble * sgn * r * 1e-6 * std::pow(40.0, 2 - d);
        }
        c[4 + t] = a;
        c[4 + N + t] = b;
        if (t > 0) c[3 + 2 * N + t] = q;
      }
  return c;
}

double rms(const Dots &d, int (*model)(double, double, double, double *, double *, double *),
           const double *cost) {
  double s = 0;
  for (int i = 0; i < d.n(); i++) {
    double X, Y;
    model(d.x[i], d.y[i], d.z[i], &X, &Y, const_cast<double *>(cost));
    s += (X - d.X[i]) * (X - d.X[i]) + (Y - d.Y[i]) * (Y - d.Y[i]);
  }
  return std::sqrt(s / d.n());
}

// Progress callback: records the outer iteration of every "*** It=k,i" line
// and can ask to stop after a number of reports.
struct Progress {
  std::vector<int> degrees;
  int calls = 0;
  int stopAfter = -1;  // answer -1 from this call on (0-based); -1: never
};

int recordProgress(int, char *text, void *user, void *) {
  Progress *p = static_cast<Progress *>(user);
  int k, it;
  if (std::sscanf(text, "*** It=%d,%d", &k, &it) == 2 &&
      (p->degrees.empty() || p->degrees.back() != k))
    p->degrees.push_back(k);
  const int call = p->calls++;
  return (p->stopAfter >= 0 && call >= p->stopAfter) ? -1 : 0;
}

ParOpt everyIteration() {
  ParOpt o;
  InitParOptOrvEn(&o);
  o.DtOut = -1;  // every solver iteration reports
  return o;
}

int fit(Dots &d, std::vector<double> &cost, int flagCal, ParOpt *par, Progress *prog) {
  return CalibraPol_Rat(d.x.data(), d.y.data(), d.z.data(), d.X.data(), d.Y.data(), d.n(),
                        cost.data(), flagCal, (int)cost.size(), par, nullptr,
                        prog ? recordProgress : nullptr, prog);
}

// ------------------------------------------------------------- linear models

struct LinearCase {
  const char *name;
  int flagCal;
  int dx, dy, dz;
};
void PrintTo(const LinearCase &c, std::ostream *os) { *os << c.name; }


class LinearModels : public ::testing::TestWithParam<LinearCase> {
  TwoThreads threads_;
};

// FlagCal 1 and 3: one least-squares fit, exact on model data, and no solver
// run (no progress report although every iteration would be reported).
TEST_P(LinearModels, ExactFitWithoutOptimiser) {
  const LinearCase &tc = GetParam();
  auto model = tc.flagCal == 3 ? TriPGen : PGen;
  const int M = tc.flagCal == 3 ? (tc.dx + 1) * (tc.dy + 1) * (tc.dz + 1)
                                : NumCoefPGenabc(tc.dx, tc.dy, tc.dz);
  std::vector<double> truth = row(tc.dx, tc.dy, tc.dz, 2 * M + 6);
  for (int t = 0; t < 2 * M; t++) truth[4 + t] = std::sin(1.3 * t + 0.2) * std::pow(0.05, t % M ? 1 : 0);
  truth[4] = 512;
  truth[4 + M] = 384;
  Dots d = target(model, truth, kPlanes);
  std::vector<double> cost = row(tc.dx, tc.dy, tc.dz, truth.size());
  ParOpt par = everyIteration();
  Progress prog;
  ASSERT_EQ(0, fit(d, cost, tc.flagCal, &par, &prog));
  EXPECT_LT(rms(d, model, cost.data()), 1e-8);
  EXPECT_EQ(0, prog.calls);
}

INSTANTIATE_TEST_SUITE_P(Driver, LinearModels,
                         ::testing::Values(LinearCase{"Poly222", 1, 2, 2, 2},
                                           LinearCase{"Poly332", 1, 3, 3, 2},
                                           LinearCase{"Tri221", 3, 2, 2, 1}),
                         [](const ::testing::TestParamInfo<LinearCase> &i) {
                           return std::string(i.param.name);
                         });

// ------------------------------------------------------------ rational model

using RationalDriver = DriverTest;

TEST_F(RationalDriver, PoorConstantsRefineDegreeTwoThenThree) {
  const int w = ratWidth(3);
  std::vector<double> truth = rationalCamera(2, w);
  Dots d = target(RGen, truth, kPlanes);
  std::vector<double> cost = row(3, 3, 3, w);  // all coefficients zero
  ParOpt par = everyIteration();
  Progress prog;
  ASSERT_EQ(0, fit(d, cost, 2, &par, &prog));
  EXPECT_EQ((std::vector<int>{2, 3}), prog.degrees);
  EXPECT_LT(rms(d, RGen, cost.data()), 1e-6);
  EXPECT_EQ(3, cost[1]);
  EXPECT_EQ(3, cost[3]);
}

TEST_F(RationalDriver, GoodGivenConstantsRefineOnlyTheTargetDegree) {
  const int w = ratWidth(3);
  std::vector<double> truth = rationalCamera(3, w);
  Dots d = target(RGen, truth, kPlanes);
  // The truth slightly off: far better than any algebraic fit of degree <= 2
  // on degree-3 data, but not exact.
  std::vector<double> cost = truth;
  for (int t = 4; t < w - 2; t++) cost[t] *= 1 + 1e-7 * std::cos(t);
  const double given = rms(d, RGen, cost.data());
  ASSERT_GT(given, 1e-7);
  std::vector<double> quad = row(2, 2, 2, w);
  ASSERT_EQ(0, CalibraRGen(d.x.data(), d.y.data(), d.z.data(), d.X.data(), d.Y.data(),
                           quad.data(), d.n()));
  ASSERT_LT(given, rms(d, RGen, quad.data()));
  ParOpt par = everyIteration();
  Progress prog;
  ASSERT_EQ(0, fit(d, cost, 2, &par, &prog));
  EXPECT_EQ((std::vector<int>{3}), prog.degrees);
  EXPECT_LT(rms(d, RGen, cost.data()), 1e-6);
}

TEST_F(RationalDriver, TargetDegreeOneWithPoorConstantsStoresTheLinearStart) {
  const int w = ratWidth(1);
  std::vector<double> truth = rationalCamera(1, w);
  Dots d = target(RGen, truth, kPlanes);
  std::vector<double> cost = truth;
  for (int t = 4; t < w - 2; t++) cost[t] *= 1.5;  // poor constants
  std::vector<double> linear = row(1, 1, 1, w);
  ASSERT_EQ(0, CalibraRGen(d.x.data(), d.y.data(), d.z.data(), d.X.data(), d.Y.data(),
                           linear.data(), d.n()));
  ParOpt par = everyIteration();
  Progress prog;
  ASSERT_EQ(0, fit(d, cost, 2, &par, &prog));
  EXPECT_TRUE(prog.degrees.empty());  // no degree >= 2 to refine
  for (int t = 4; t < 4 + 11; t++) EXPECT_EQ(linear[t], cost[t]) << t;
  EXPECT_LT(rms(d, RGen, cost.data()), 1e-8);
}

TEST_F(RationalDriver, GivenConstantsBetterThanTheResultAreKept) {
  // Degree 0 cannot hold the linear start: the best constant term among the
  // candidates is no better than the given one, which is kept as it was.
  const int w = ratWidth(1);
  std::vector<double> truth = rationalCamera(1, w);
  Dots d = target(RGen, truth, kPlanes);
  std::vector<double> cost = row(0, 0, 0, w);
  double sx = 0, sy = 0;
  for (int i = 0; i < d.n(); i++) {
    sx += d.X[i];
    sy += d.Y[i];
  }
  cost[4] = sx / d.n();  // the mean image point: the best constant model
  cost[5] = sy / d.n();
  const std::vector<double> before = cost;
  ParOpt par = everyIteration();
  ASSERT_EQ(0, fit(d, cost, 2, &par, nullptr));
  EXPECT_EQ(0, std::memcmp(before.data(), cost.data(), sizeof(double) * w));
}

TEST_F(RationalDriver, UserStopKeepsTheConstantsReached) {
  const int w = ratWidth(3);
  std::vector<double> truth = rationalCamera(2, w);
  Dots d = target(RGen, truth, kPlanes);
  std::vector<double> cost = row(3, 3, 3, w);
  ParOpt par = everyIteration();
  Progress prog;
  prog.stopAfter = 0;  // stop at the very first report (degree 2)
  ASSERT_EQ(0, fit(d, cost, 2, &par, &prog));
  EXPECT_EQ(1, prog.calls);
  EXPECT_EQ((std::vector<int>{2}), prog.degrees);
  EXPECT_LT(CS.esitoOut, 0);  // the entry reads the stop from here
  // What degree 2 had reached (its algebraic start) is stored in the
  // degree-3 layout, not the zero constants given.
  std::vector<double> quad = row(2, 2, 2, w);
  ASSERT_EQ(0, CalibraRGen(d.x.data(), d.y.data(), d.z.data(), d.X.data(), d.Y.data(),
                           quad.data(), d.n()));
  EXPECT_NEAR(rms(d, RGen, quad.data()), rms(d, RGen, cost.data()), 1e-9);
  EXPECT_EQ(3, cost[1]);
}

// ----------------------------------------------------------------- refusals

struct Refusal {
  const char *name;
  int flagCal;
  int deg[3];
  int width;  // 0: the model's own width
  int dots;   // dots handed over (from a 9 x 9 x 5 target)
  bool zeroCoordinates;
  int expect;
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }


class DriverRefusal : public ::testing::TestWithParam<Refusal> {
  TwoThreads threads_;
};

TEST_P(DriverRefusal, LeavesConstantsUntouched) {
  const Refusal &tc = GetParam();
  const int N = NumCoefPGenabc(tc.deg[0], tc.deg[1], tc.deg[2]);
  std::vector<double> cam = rationalCamera(1, ratWidth(1));
  Dots d = target(RGen, cam, kPlanes);
  if (tc.zeroCoordinates)
    for (int i = 0; i < d.n(); i++) d.x[i] = d.y[i] = d.z[i] = 0;
  std::vector<double> cost = row(tc.deg[0], tc.deg[1], tc.deg[2], tc.width ? tc.width : 3 * N + 5);
  for (size_t t = 4; t < cost.size(); t++) cost[t] = 0.25 * t;
  const std::vector<double> before = cost;
  ParOpt par = everyIteration();
  EXPECT_EQ(tc.expect, CalibraPol_Rat(d.x.data(), d.y.data(), d.z.data(), d.X.data(), d.Y.data(),
                                      tc.dots, cost.data(), tc.flagCal, (int)cost.size(), &par,
                                      nullptr, nullptr, nullptr));
  EXPECT_EQ(0, std::memcmp(before.data(), cost.data(), sizeof(double) * cost.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, DriverRefusal,
    ::testing::Values(
        // (2,2,2): 10 monomials; the rational model needs ceil(29 / 2) = 15 dots.
        Refusal{"PolyFewerDotsThanMonomials", 1, {2, 2, 2}, 0, 9, false, CAL_ERR_TOO_FEW_POINTS},
        Refusal{"TriFewerDotsThanMonomials", 3, {2, 2, 1}, 45, 17, false, CAL_ERR_TOO_FEW_POINTS},
        Refusal{"RatTooFewForCoefficients", 2, {2, 2, 2}, 0, 14, false, CAL_ERR_TOO_FEW_POINTS},
        Refusal{"PolyAllZeroCoordinates", 1, {2, 2, 2}, 0, 405, true, CAL_ERR_TOO_FEW_POINTS},
        Refusal{"RatAllZeroCoordinates", 2, {2, 2, 2}, 0, 405, true, CAL_ERR_TOO_FEW_POINTS},
        Refusal{"RatRowTooShort", 2, {3, 3, 3}, 40, 405, false, CAL_ERR_UNKNOWN_MODEL},
        Refusal{"NegativeDegree", 1, {2, 2, -1}, 40, 405, false, CAL_ERR_UNKNOWN_MODEL},
        Refusal{"NotAPolynomialModel", 10, {2, 2, 2}, 0, 405, false, -1}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(DriverTest, MemoryShortageInTheFits) {
  std::vector<double> cam = rationalCamera(2, ratWidth(2));
  Dots d = target(RGen, cam, kPlanes);
  for (int flagCal : {1, 2, 3}) {
    std::vector<double> cost = row(2, 2, 1, 45);
    const std::vector<double> before = cost;
    ParOpt par = everyIteration();
    CalibraPGenFailAllocAfter_ForTest(1);
    EXPECT_EQ(CAL_ERR_MEMORY, fit(d, cost, flagCal, &par, nullptr)) << flagCal;
    CalibraPGenFailAllocAfter_ForTest(0);
    EXPECT_EQ(before, cost) << flagCal;
  }
}

// ------------------------------------------------------- calibration entry

// A record of nCam cameras, one target position each, with a 9 x 9 grid of
// dots on the plane at z; the dots of camera c imaged by cams[c].
struct Rig {
  CalibHolder h;
  int setUp(int flagCal, int nCost, const std::vector<std::vector<double>> &cams,
            int (*model)(double, double, double, double *, double *, double *),
            const std::vector<double> &zs) {
    const int nCam = (int)cams.size();
    const int perCam = (int)zs.size();
    std::vector<int> ids(nCam);
    for (int c = 0; c < nCam; c++) ids[c] = c;
    h->NumCostCalib = nCost;
    h->TipoTarget = 0;
    int r = SetUpRecord(h.get(), ids.data(), nCam, perCam, flagCal, 0);
    if (r) return r;
    for (int p = 0; p < h->Numpiani; p++) h->W[p] = h->H[p] = 9;
    if ((r = AzzeraPiano(h.get()))) return r;
    for (int c = 0; c < nCam; c++) {
      for (int a = 0; a < h->NumCostCalib_All; a++) h->cost[c][a] = 0;
      for (int a = 1; a <= 3; a++) h->cost[c][a] = cams[c][a];
      for (int j = 0; j < perCam; j++) {
        const int p = j + c * perCam;
        h->z[p] = zs[j];
        for (int k = 0; k < 81; k++) {
          h->x[p][k] = -50 + 12.5 * (k / 9);
          h->y[p][k] = -50 + 12.5 * (k % 9);
          model(h->x[p][k], h->y[p][k], zs[j], &h->X[p][k], &h->Y[p][k],
                const_cast<double *>(cams[c].data()));
          h->flag[p][k] = 1;
        }
      }
    }
    return 0;
  }
  Calib *operator->() { return h.get(); }
};

// RMS distance over camera cam's dots with the given constants (its own by
// default).
double camRms(Calib *c, int cam, int (*model)(double, double, double, double *, double *, double *),
              double *cost = nullptr) {
  if (!cost) cost = c->cost[cam];
  double s = 0;
  int n = 0;
  for (int j = 0; j < c->Numpiani_PerCam; j++) {
    const int p = j + cam * c->Numpiani_PerCam;
    for (int k = 0; k < c->DimMat; k++) {
      if (c->flag[p][k] != 1) continue;
      double X, Y;
      model(c->x[p][k], c->y[p][k], c->z[p], &X, &Y, cost);
      s += (X - c->X[p][k]) * (X - c->X[p][k]) + (Y - c->Y[p][k]) * (Y - c->Y[p][k]);
      n++;
    }
  }
  return std::sqrt(s / n);
}

struct EntryCase {
  const char *name;
  int flagCal;
  int deg;  // degrees (deg, deg, deg) of the fitted model
};
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }


class CalibrationEntry : public ::testing::TestWithParam<EntryCase> {
  TwoThreads threads_;
};

// Two cameras seeing the target differently get their own constants; a
// second call reproduces the first: bit for bit for the linear fits, within
// the solver's reach for the rational refinement (which starts again from
// the stored constants).
TEST_P(CalibrationEntry, SeparateCamerasAndRepeatableResult) {
  const EntryCase &tc = GetParam();
  const int M = (tc.deg + 1) * (tc.deg + 1) * (tc.deg + 1);
  const int w = std::max(ratWidth(tc.deg), 2 * M + 6);
  auto model = tc.flagCal == 2 ? RGen : (tc.flagCal == 3 ? TriPGen : PGen);
  std::vector<std::vector<double>> cams;
  for (int c = 0; c < 2; c++) {
    std::vector<double> cam = rationalCamera(tc.deg, w, c ? -0.5 : 1.0);
    if (tc.flagCal != 2) {  // a polynomial camera: numerators over 1
      const int N = tc.flagCal == 3 ? (tc.deg + 1) * (tc.deg + 1) * (tc.deg + 1)
                                    : NumCoefPGenabc(tc.deg, tc.deg, tc.deg);
      for (int t = 0; t < 2 * N; t++) cam[4 + t] = (c ? -1 : 1) * 0.01 * std::sin(t + 1.0);
      cam[4] = c ? 300 : 512;
      cam[5] = 8;
      cam[4 + N] = 384;
      cam[4 + N + 1 + tc.deg] = c ? -7 : 8;
    }
    cams.push_back(cam);
  }
  Rig rig;
  ASSERT_EQ(0, rig.setUp(tc.flagCal, w - 2, cams, model, kPlanes));
  rig->ParOpt.DtOut = 0.25;
  ASSERT_EQ(0, calibrazione(rig.h.get(), nullptr, nullptr));
  const double tol = tc.flagCal == 2 ? 1e-6 : 1e-8;
  for (int c = 0; c < 2; c++) EXPECT_LT(camRms(rig.h.get(), c, model), tol) << "camera " << c;
  // Each camera reproduces its own dots, not a compromise of both: camera
  // 0's constants are far from camera 1's dots.
  EXPECT_GT(camRms(rig.h.get(), 1, model, rig->cost[0]), 1.0);

  std::vector<std::vector<double>> first = {
      std::vector<double>(rig->cost[0], rig->cost[0] + rig->NumCostCalib_All),
      std::vector<double>(rig->cost[1], rig->cost[1] + rig->NumCostCalib_All)};
  const double rms0[2] = {camRms(rig.h.get(), 0, model), camRms(rig.h.get(), 1, model)};
  ASSERT_EQ(0, calibrazione(rig.h.get(), nullptr, nullptr));
  for (int c = 0; c < 2; c++) {
    if (tc.flagCal != 2) {
      EXPECT_EQ(0, std::memcmp(first[c].data(), rig->cost[c], sizeof(double) * first[c].size()))
          << "camera " << c;
      continue;
    }
    EXPECT_NEAR(rms0[c], camRms(rig.h.get(), c, model), 1e-9) << "camera " << c;
    double num = 0, den = 0;
    for (int t = 4; t < 3 * NumCoefPGenabc(tc.deg, tc.deg, tc.deg) + 3; t++) {
      num += (rig->cost[c][t] - first[c][t]) * (rig->cost[c][t] - first[c][t]);
      den += first[c][t] * first[c][t];
    }
    EXPECT_LT(std::sqrt(num / den), 1e-8) << "camera " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, CalibrationEntry,
                         ::testing::Values(EntryCase{"Polynomial", 1, 2},
                                           EntryCase{"Rational", 2, 2},
                                           EntryCase{"Tensor", 3, 1}),
                         [](const ::testing::TestParamInfo<EntryCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(DriverTest, CameraWithFewerDotsThanMonomials) {
  const int w = ratWidth(2);
  std::vector<std::vector<double>> cams = {rationalCamera(2, w), rationalCamera(2, w)};
  Rig rig;
  ASSERT_EQ(0, rig.setUp(1, w - 2, cams, RGen, {0.0}));
  // Camera 1 keeps 8 of its dots: fewer than the 10 monomials of (2,2,2).
  for (int k = 8; k < 81; k++) rig->flag[1][k] = 0;
  const std::vector<double> before(rig->cost[1], rig->cost[1] + w - 2);
  EXPECT_EQ(CAL_ERR_TOO_FEW_POINTS, calibrazione(rig.h.get(), nullptr, nullptr));
  for (int t = 4; t < 24; t++) EXPECT_EQ(before[t], rig->cost[1][t]) << t;
}

TEST_F(DriverTest, MemoryShortageReachesTheEntry) {
  const int w = ratWidth(2);
  for (int flagCal : {1, 2}) {
    std::vector<std::vector<double>> cams = {rationalCamera(2, w)};
    Rig rig;
    ASSERT_EQ(0, rig.setUp(flagCal, w - 2, cams, RGen, kPlanes));
    // The coefficients (the entry completes the derived entries after them).
    const int end = flagCal == 1 ? 4 + 20 : 3 + 30;
    const std::vector<double> before(rig->cost[0] + 4, rig->cost[0] + end);
    CalibraPGenFailAllocAfter_ForTest(1);
    EXPECT_EQ(CAL_ERR_MEMORY, calibrazione(rig.h.get(), nullptr, nullptr)) << flagCal;
    CalibraPGenFailAllocAfter_ForTest(0);
    EXPECT_EQ(before, std::vector<double>(rig->cost[0] + 4, rig->cost[0] + end)) << flagCal;
  }
}

TEST_F(DriverTest, StopReturnsZeroAndKeepsTheConstantsReached) {
  const int w = ratWidth(3);
  std::vector<std::vector<double>> cams = {rationalCamera(2, w)};
  Rig rig;
  ASSERT_EQ(0, rig.setUp(2, w - 2, cams, RGen, kPlanes));
  rig->cost[0][1] = rig->cost[0][2] = rig->cost[0][3] = 3;
  rig->ParOpt.DtOut = -1;
  Progress prog;
  prog.stopAfter = 0;
  EXPECT_EQ(0, calibrazione(rig.h.get(), recordProgress, &prog));
  EXPECT_EQ(1, prog.calls);
  // The degree-2 start was reached and stored: far better than the zeros.
  EXPECT_LT(camRms(rig.h.get(), 0, RGen), 1e-6);
}

}  // namespace
