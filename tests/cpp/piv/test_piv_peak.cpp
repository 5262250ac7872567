// Correlation peak search and the three sub-pixel estimators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivPeak.h"

namespace {

// A peak record over its own H x W map and compensation matrix (ones).
struct PeakMap {
  DatiTrovaMax t{};
  PeakMap(int H, int W, int lim = -2) {
    t.H = H;
    t.W = W;
    t.Corr = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, H, W));
    t.PesoCorr = static_cast<float **>(AmallocCore(1, 4, nullptr, 2, H, W));
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) t.PesoCorr[r][c] = 1.0f;
    t.MaxDispInCC = lim;
    InitializeTrovaMax(&t, W, H);
  }
  ~PeakMap() {
    handmade_aligned_free(t.Corr);
    handmade_aligned_free(t.PesoCorr);
  }
  // Cell of a signed lag.
  float &at(int dy, int dx) { return t.Corr[(dy % t.H + t.H) % t.H][(dx % t.W + t.W) % t.W]; }
  // Separable Gaussian peak of height 1 centred on lag (Y, X).
  void gaussian(double X, double Y, double sigma) {
    for (int r = 0; r < t.H; ++r)
      for (int c = 0; c < t.W; ++c) t.Corr[r][c] = 0.0f;
    addGaussian(X, Y, sigma, 1.0);
  }
  // Adds a Gaussian peak of the given height centred on lag (Y, X).
  void addGaussian(double X, double Y, double sigma, double height) {
    for (int r = 0; r < t.H; ++r)
      for (int c = 0; c < t.W; ++c) {
        const double dy = (r > t.H / 2 ? r - t.H : r) - Y, dx = (c > t.W / 2 ? c - t.W : c) - X;
        t.Corr[r][c] += static_cast<float>(height * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
      }
  }
};

struct Shift {
  int H, W;
  double X, Y;
};
void PrintTo(const Shift &c, std::ostream *os) {
  *os << c.H << "x" << c.W << " peak at " << c.X << " " << c.Y;
}

class PivPeakGaussian : public ::testing::TestWithParam<Shift> {};

// Both the Gaussian and the log-surface estimators are exact for a sampled
// Gaussian, wherever the peak lies on the circular map.
TEST_P(PivPeakGaussian, GaussianEstimatorsRecoverTheSubPixelPeak) {
  const Shift s = GetParam();
  fptrSpostamenti estimators[] = {spostamenti, spostamenti1};
  for (auto est : estimators) {
    PeakMap m(s.H, s.W);
    m.gaussian(s.X, s.Y, 1.5);
    float x, y, x2, y2, sn;
    ASSERT_EQ(est(&m.t, &x, &y, &x2, &y2, &sn), 0);
    EXPECT_NEAR(x, s.X, 1e-3);
    EXPECT_NEAR(y, s.Y, 1e-3);
    EXPECT_GT(sn, 1.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(PivPeak, PivPeakGaussian,
                         ::testing::Values(Shift{16, 24, 0.3, -0.2}, Shift{16, 24, -1.3, 2.2},
                                           Shift{24, 16, -0.7, -3.45}, Shift{32, 32, 5.45, 0.4},
                                           Shift{16, 20, -0.55, 0.0}));

// Two separated Gaussian peaks at known fractional lags: the second peak's
// position is fitted like the first (the validation falls back to it, so an
// error there moves the vector). Both axes and both signs of the fraction, and
// a second peak across the map edge.
struct TwoPeaks {
  double X1, Y1, X2, Y2;
};
void PrintTo(const TwoPeaks &c, std::ostream *os) {
  *os << "peaks at " << c.X1 << " " << c.Y1 << " and " << c.X2 << " " << c.Y2;
}
class PivPeakSecond : public ::testing::TestWithParam<TwoPeaks> {};

TEST_P(PivPeakSecond, SecondPeakAtItsSubPixelPosition) {
  const TwoPeaks p = GetParam();
  // The Gaussian and log-surface fits are exact for Gaussian peaks.
  for (fptrSpostamenti f : {spostamenti, spostamenti1}) {
    PeakMap m(32, 32);
    m.gaussian(p.X1, p.Y1, 1.2);
    m.addGaussian(p.X2, p.Y2, 1.2, 0.6);
    float x, y, x2, y2, sn;
    ASSERT_EQ(f(&m.t, &x, &y, &x2, &y2, &sn), 0);
    EXPECT_NEAR(x, p.X1, 1e-3);
    EXPECT_NEAR(y, p.Y1, 1e-3);
    EXPECT_NEAR(x2, p.X2, 1e-3);
    EXPECT_NEAR(y2, p.Y2, 1e-3);
    EXPECT_GT(sn, 1.0f);
  }
  // The quadratic surface is biased for Gaussians (up to 0.2 px here) but
  // scale-free: the second peak gets the position that the fit gives the
  // same Gaussian standing alone as the highest peak.
  float xs, ys, x2s, y2s, sns;
  {
    PeakMap alone(32, 32);
    alone.gaussian(p.X2, p.Y2, 1.2);
    ASSERT_EQ(spostamenti2(&alone.t, &xs, &ys, &x2s, &y2s, &sns), 0);
    EXPECT_NEAR(xs, p.X2, 0.2);
    EXPECT_NEAR(ys, p.Y2, 0.2);
  }
  PeakMap m(32, 32);
  m.gaussian(p.X1, p.Y1, 1.2);
  m.addGaussian(p.X2, p.Y2, 1.2, 0.6);
  float x, y, x2, y2, sn;
  ASSERT_EQ(spostamenti2(&m.t, &x, &y, &x2, &y2, &sn), 0);
  EXPECT_NEAR(x2, xs, 1e-4);
  EXPECT_NEAR(y2, ys, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(PivPeak, PivPeakSecond,
                         ::testing::Values(TwoPeaks{-5.3, 2.4, 6.35, -4.7},
                                           TwoPeaks{2.3, -1.6, -6.4, 5.7},
                                           TwoPeaks{0.2, 0.45, 8.6, -8.35},
                                           TwoPeaks{-1.45, -0.3, 15.3, 7.4}));

// The quadratic-surface estimator is biased for Gaussians: compare with its
// closed form from the 3 x 3 samples (differences of the centre row and the
// second differences of the outer rows and columns), and with the known bias.
TEST(PivPeak, QuadraticSurfaceMatchesItsClosedForm) {
  PeakMap m(16, 24);
  m.gaussian(0.3, -0.2, 1.5);
  double P[3][3];
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) P[i + 1][j + 1] = m.at(i, j);
  const double a = P[0][0] - P[0][2] - P[2][0] + P[2][2];
  const double gy = 2 * (P[2][1] - P[0][1]), gx = 2 * (P[1][2] - P[1][0]);
  const double qy = P[0][0] - 2 * P[1][0] + P[2][0] + P[0][2] - 2 * P[1][2] + P[2][2];
  const double qx = P[0][0] - 2 * P[0][1] + P[0][2] + P[2][0] - 2 * P[2][1] + P[2][2];
  const double D = 4 * qx * qy - a * a;
  float x, y, x2, y2, sn;
  spostamenti2(&m.t, &x, &y, &x2, &y2, &sn);
  EXPECT_NEAR(x, (a * gy - 2 * qy * gx) / D, 1e-4);
  EXPECT_NEAR(y, (a * gx - 2 * qx * gy) / D, 1e-4);
  EXPECT_NEAR(x, 0.352, 2e-3);
  EXPECT_NEAR(y, -0.233, 2e-3);
}

TEST(PivPeak, FlatNeighbourhoodGivesNonFiniteQuadraticFit) {
  PeakMap m(8, 8);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) m.t.Corr[r][c] = 1.0f;
  float x, y, x2, y2, sn;
  spostamenti2(&m.t, &x, &y, &x2, &y2, &sn);
  EXPECT_FALSE(std::isfinite(x) && std::isfinite(y));
  float fx = 5, fy = 5;
  int r = 0, c = 0;
  intgaustm(&m.t, &fx, &fy, &r, &c);
  EXPECT_EQ(fx, 0.0f);
  EXPECT_EQ(fy, 0.0f);
}

TEST(PivPeak, SearchTable) {
  {  // equal maxima at lags (0, 2) and (1, 0): columns are the outer loop
    PeakMap m(16, 16);
    m.at(0, 2) = 5.0f;
    m.at(1, 0) = 5.0f;
    trovamax1(&m.t);
    EXPECT_EQ(m.t.RigMax, 1);
    EXPECT_EQ(m.t.ColMax, 0);
  }
  {  // a maximum equal to the zero lag stays at (0, 0)
    PeakMap m(16, 16);
    m.at(0, 0) = 3.0f;
    m.at(-2, -3) = 3.0f;
    trovamax1(&m.t);
    EXPECT_EQ(m.t.RigMax, 0);
    EXPECT_EQ(m.t.ColMax, 0);
  }
  {  // the search ignores lags beyond the limits (16 x 16, -4: +-4)
    PeakMap m(16, 16, -4);
    EXPECT_EQ(m.t.LimX, 4);
    m.at(1, 1) = 1.0f;
    m.at(5, 0) = 9.0f;
    trovamax1(&m.t);
    EXPECT_EQ(m.t.RigMax, 1);
    EXPECT_EQ(m.t.ColMax, 1);
    EXPECT_EQ(m.t.Max, 1.0f);
  }
  {  // second peak: higher values within 3 rows or 3 columns are skipped
    PeakMap m(16, 16);
    m.at(2, 2) = 10.0f;
    m.at(5, 2) = 9.0f;    // same column band
    m.at(-1, 6) = 8.0f;   // row band (periodic distance 3)
    m.at(6, -2) = 2.0f;   // outside both bands
    trovamax1(&m.t);
    EXPECT_EQ(m.t.RigMax2, 6);
    EXPECT_EQ(m.t.ColMax2, 14);
    EXPECT_FLOAT_EQ(m.t.SN, 5.0f);
  }
  {  // nothing positive outside the band
    PeakMap m(16, 16);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) m.t.Corr[r][c] = -0.5f;
    m.at(0, 0) = 1.0f;
    m.at(3, 3) = 0.9f;
    trovamax1(&m.t);
    EXPECT_EQ(m.t.Max2, 0.0f);
    EXPECT_EQ(m.t.SN, 1e7f);
  }
}

// Three-point Gaussian offset, written out independently.
double gauss3(double l, double c, double r) {
  const double L = std::log(l), C = std::log(c), R = std::log(r);
  return (R - L) / (2 * (2 * C - L - R));
}

// The climb from column 0 to its higher (compensated) left neighbour wraps to
// column W - 1 and reports lag -1; every look-up around it stays in the map.
TEST(PivPeak, ClimbAcrossTheMapEdgeWraps) {
  PeakMap m(12, 20);  // H != W
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 20; ++c) m.t.Corr[r][c] = 0.05f;
  m.at(0, 0) = 1.0f;
  m.at(0, -1) = 0.8f;
  m.at(0, -2) = 0.3f;
  m.at(-1, -1) = 0.4f;
  m.at(1, -1) = 0.5f;
  m.t.PesoCorr[0][19] = 1.5f;  // compensated value 1.2 beats the centre
  float x, y, x2, y2, sn;
  spostamenti(&m.t, &x, &y, &x2, &y2, &sn);
  EXPECT_EQ(m.t.ColMax, 19);
  EXPECT_NEAR(x, -1 + gauss3(0.3, 1.2, 1.0), 1e-5);
  EXPECT_NEAR(y, gauss3(0.4, 1.2, 0.5), 1e-5);

  // The 3 x 3 estimators move without wrapping (row -1) and still read the
  // neighbours periodically: a Gaussian at lag (-0.9, 0.1) refined from (0, 0).
  struct Case {
    void (*est)(DatiTrovaMax *, float *, float *, int *, int *);
    double tol;
  };
  for (Case k : {Case{intgaustm, 1e-3}, Case{IntSimpl, 0.15}}) {
    PeakMap n(12, 20);
    n.gaussian(0.1, -0.9, 1.4);
    float fx, fy;
    int r = 0, c = 0;
    k.est(&n.t, &fx, &fy, &r, &c);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c, 0);
    EXPECT_NEAR(r + fy, -0.9, k.tol);
    EXPECT_NEAR(c + fx, 0.1, k.tol);
  }
}

}  // namespace

namespace {

// The searches as plain cell-by-cell scans: the highest peak column by
// column (columns 0..LimX, then W-LimX..W-1; rows 0..LimY, then H-LimY..H-1
// in each), kept when it beats the best so far from cell (0, 0); the second
// peak row by row outside the bands, from 0.
struct Found {
  int r, c, r2, c2;
  float m, m2;
};

Found referenceSearch(const DatiTrovaMax &t) {
  const int H = t.H, W = t.W;
  const auto dist = [](int a, int b, int n) {
    const int d = std::abs(a - b);
    return std::min(d, n - d);
  };
  Found f{0, 0, 0, 0, t.Corr[0][0], 0.0f};
  std::vector<int> cols, rows;
  for (int c = 0; c <= t.LimX; ++c) cols.push_back(c);
  for (int c = W - t.LimX; c < W; ++c) cols.push_back(c);
  for (int r = 0; r <= t.LimY; ++r) rows.push_back(r);
  for (int r = H - t.LimY; r < H; ++r) rows.push_back(r);
  for (int c : cols)
    for (int r : rows)
      if (t.Corr[r][c] > f.m) {
        f.m = t.Corr[r][c];
        f.r = r;
        f.c = c;
      }
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      if (dist(r, f.r, H) <= 3 || dist(c, f.c, W) <= 3) continue;
      if (t.Corr[r][c] > f.m2) {
        f.m2 = t.Corr[r][c];
        f.r2 = r;
        f.c2 = c;
      }
    }
  return f;
}

bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

struct SearchCase {
  int H, W, lim;
};
void PrintTo(const SearchCase &c, std::ostream *os) {
  *os << c.H << "x" << c.W << " lim " << c.lim;
}

class PivPeakSearch : public ::testing::TestWithParam<SearchCase> {};

// Maps of few distinct values (many ties, near the edges of the runs and of
// the bands too), with NaN, -inf and a NaN or tied zero lag: the vector
// search must find exactly the cells of the plain scan.
TEST_P(PivPeakSearch, FindsTheCellsOfThePlainScan) {
  const SearchCase k = GetParam();
  uint32_t x = 977u + static_cast<uint32_t>(k.H * 131 + k.W * 7 + k.lim);
  const auto rnd = [&x](int n) {
    x = x * 1664525u + 1013904223u;
    return static_cast<int>((x >> 8) % static_cast<uint32_t>(n));
  };
  for (int trial = 0; trial < 200; ++trial) {
    PeakMap m(k.H, k.W, k.lim);
    const int levels = 2 + trial % 6;
    for (int r = 0; r < k.H; ++r)
      for (int c = 0; c < k.W; ++c) {
        const int v = rnd(levels * 8);
        float value = static_cast<float>(v % levels) - 1.0f;
        if (v == 1) value = NAN;
        if (v == 2) value = -INFINITY;
        m.t.Corr[r][c] = value;
      }
    if (trial % 7 == 0) m.t.Corr[0][0] = NAN;
    if (trial % 5 == 0) m.t.Corr[0][0] = static_cast<float>(levels - 2);  // ties the top
    const Found f = referenceSearch(m.t);
    trovamax1(&m.t);
    ASSERT_EQ(m.t.RigMax, f.r) << trial;
    ASSERT_EQ(m.t.ColMax, f.c) << trial;
    ASSERT_TRUE(sameFloat(m.t.Max, f.m)) << trial;
    ASSERT_EQ(m.t.RigMax2, f.r2) << trial;
    ASSERT_EQ(m.t.ColMax2, f.c2) << trial;
    ASSERT_TRUE(sameFloat(m.t.Max2, f.m2)) << trial;
  }
}

// Square and oblong maps, widths with and without a remainder of four, a
// map taller than the stack buffer of row maxima, limits from half the map
// down to two cells.
INSTANTIATE_TEST_SUITE_P(PivPeak, PivPeakSearch,
                         ::testing::Values(SearchCase{16, 16, -2}, SearchCase{16, 16, -4},
                                           SearchCase{12, 20, -2}, SearchCase{20, 13, 3},
                                           SearchCase{8, 8, -2}, SearchCase{6, 7, -2},
                                           SearchCase{33, 18, 5}, SearchCase{64, 64, -4},
                                           SearchCase{300, 11, -2}, SearchCase{9, 300, 2}));

}  // namespace
