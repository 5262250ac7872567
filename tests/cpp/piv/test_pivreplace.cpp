// Outlier replacement: square means, distance weights, 3 x 3 smoothing, and
// the grids without any valid vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/PivReplace.h"

namespace {

struct Grid {
  PIV_WorkState w;
  Grid(int R, int C) {
    std::memset(&w, 0, sizeof(w));
    w.NRigGriglia = R;
    w.NColGriglia = C;
    for (Tom_Real ***m : {&w.u, &w.v, &w.Info})
      *m = static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, R + 2, C + 2));
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        w.Info[i][j] = 1.0f;
        w.u[i][j] = 1.5f * i - 0.5f * j + 0.1f * i * j;  // not linear: weights matter
        w.v[i][j] = 0.25f * j * j - i;
      }
  }
  ~Grid() {
    for (Tom_Real ***m : {&w.u, &w.v, &w.Info}) handmade_aligned_free(*m);
  }
  Grid(const Grid &) = delete;
  Grid &operator=(const Grid &) = delete;
};

typedef int (*fptrRepl)(PIV_WorkState *);

// Direct weighted mean over the valid vectors of the k-square (weight(g)).
void squareMean(const PIV_WorkState &w, int i, int j, int k, bool byDistance, double &u,
                double &v) {
  double su = 0, sv = 0, sg = 0;
  for (int m = std::max(1, i - k); m <= std::min(w.NRigGriglia, i + k); ++m)
    for (int n = std::max(1, j - k); n <= std::min(w.NColGriglia, j + k); ++n) {
      if (std::fabs(w.Info[m][n]) <= 0.001f) continue;
      const double g = byDistance ? std::hypot(m - i, n - j) : 1.0;
      su += g * w.u[m][n];
      sv += g * w.v[m][n];
      sg += g;
    }
  u = su / sg;
  v = sv / sg;
}

}  // namespace

// An invalid centre with eight valid neighbours: plain mean (0); edge weight 1
// and diagonal weight sqrt(2) (1).
TEST(PivReplace, CentreWithEightValidNeighbours) {
  for (int kind : {0, 1}) {
    Grid g(3, 3);
    g.w.Info[2][2] = 0.0f;
    g.w.u[2][2] = 99.0f;
    double eu, ev;
    squareMean(g.w, 2, 2, 1, kind == 1, eu, ev);
    if (kind == 1) {  // the same by the explicit 1 / sqrt(2) pattern
      double su = 0, sv = 0;
      for (int m = 1; m <= 3; ++m)
        for (int n = 1; n <= 3; ++n) {
          if (m == 2 && n == 2) continue;
          const double wt = (m == 2 || n == 2) ? 1.0 : std::sqrt(2.0);
          su += wt * g.w.u[m][n];
          sv += wt * g.w.v[m][n];
        }
      EXPECT_NEAR(eu, su / (4 + 4 * std::sqrt(2.0)), 1e-9);
      EXPECT_NEAR(ev, sv / (4 + 4 * std::sqrt(2.0)), 1e-9);
    }
    EXPECT_EQ((kind == 0 ? CorreggiVettori0 : CorreggiVettori1)(&g.w), 0);
    EXPECT_NEAR(g.w.u[2][2], eu, 1e-5) << kind;
    EXPECT_NEAR(g.w.v[2][2], ev, 1e-5) << kind;
    EXPECT_FLOAT_EQ(g.w.Info[2][2], 0.0f);
  }
}

// A corner vector whose nearest valid vectors are three rows away takes the
// k = 3 square; two adjacent invalid vectors do not feed each other.
TEST(PivReplace, SquareGrowsToTheNearestValidVectors) {
  for (int kind : {0, 1}) {
    Grid g(7, 6);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 6; ++j) {
        g.w.Info[i][j] = 0.0f;
        g.w.u[i][j] = 1000.0f;  // must never enter a mean
        g.w.v[i][j] = -1000.0f;
      }
    Grid ref(7, 6);
    std::memcpy(&ref.w.Info[0][0], &g.w.Info[0][0], sizeof(float) * 9 * 8);
    const bool byDistance = kind == 1;
    EXPECT_EQ((kind == 0 ? CorreggiVettori0 : CorreggiVettori1)(&g.w), 0);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 6; ++j) {
        double eu, ev;
        squareMean(ref.w, i, j, 4 - i, byDistance, eu, ev);  // row 4 is 4-i rows away
        EXPECT_NEAR(g.w.u[i][j], eu, 1e-4) << i << "," << j << " kind " << kind;
        EXPECT_NEAR(g.w.v[i][j], ev, 1e-4) << i << "," << j << " kind " << kind;
      }
    // The corner explicitly: rows 1..4, columns 1..4, only row 4 valid.
    double cu = 0;
    double sg = 0;
    for (int n = 1; n <= 4; ++n) {
      const double wt = byDistance ? std::hypot(3.0, n - 1.0) : 1.0;
      cu += wt * ref.w.u[4][n];
      sg += wt;
    }
    EXPECT_NEAR(g.w.u[1][1], cu / sg, 1e-4);
  }
}

// No valid vector: 0 and 1 refuse with -5 and change nothing, 2 smooths.
TEST(PivReplace, NoValidVector) {
  const fptrRepl fns[] = {CorreggiVettori0, CorreggiVettori1, CorreggiVettori2};
  const int expect[] = {-5, -5, 0};
  for (int k = 0; k < 3; ++k) {
    Grid g(4, 5);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 5; ++j) g.w.Info[i][j] = 0.0f;
    std::vector<float> before(&g.w.u[0][0], &g.w.u[0][0] + 6 * 7);
    EXPECT_EQ(fns[k](&g.w), expect[k]) << k;
    const bool same = std::memcmp(before.data(), &g.w.u[0][0], before.size() * 4) == 0;
    EXPECT_EQ(same, k != 2) << k;
  }
  // Every vector valid: nothing to do, whatever the variant.
  for (int k = 0; k < 3; ++k) {
    Grid g(3, 3);
    const float u = g.w.u[2][2];
    EXPECT_EQ(fns[k](&g.w), 0);
    EXPECT_EQ(g.w.u[2][2], u);
  }
}

// An outlier in a linear field is replaced by the linear value (symmetric
// squares); the smoothing converges to it as well.
TEST(PivReplace, LinearFieldReturnsLinearValue) {
  const fptrRepl fns[] = {CorreggiVettori0, CorreggiVettori1, CorreggiVettori2};
  for (int k = 0; k < 3; ++k) {
    Grid g(9, 9);
    for (int i = 1; i <= 9; ++i)
      for (int j = 1; j <= 9; ++j) {
        g.w.u[i][j] = 0.4f * i - 0.3f * j;
        g.w.v[i][j] = 0.1f * i + 0.2f * j;
      }
    g.w.Info[5][4] = 0.0f;
    g.w.u[5][4] = 7.0f;
    g.w.v[5][4] = -3.0f;
    EXPECT_EQ(fns[k](&g.w), 0);
    // The smoothing keeps a remainder (1/9 per sweep, stop at 0.081 total).
    const double tol = k == 2 ? 0.02 : 1e-5;
    EXPECT_NEAR(g.w.u[5][4], 0.4 * 5 - 0.3 * 4, tol) << k;
    EXPECT_NEAR(g.w.v[5][4], 0.1 * 5 + 0.2 * 4, tol) << k;
  }
}

// Sweep control of the smoothing, on a 3 x 3 grid of zeros around an invalid
// centre e: every sweep leaves e/9 and changes the centre by 8/9 of its value;
// the stop threshold is 0.001 * 9.
TEST(PivReplace, SmoothingSweepControl) {
  struct Case {
    float e;
    int sweeps;
  };
  const Case cases[] = {{0.01f, 1}, {0.05f, 2}, {1e20f, 15}};
  for (const Case &k : cases) {
    Grid g(3, 3);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) g.w.u[i][j] = g.w.v[i][j] = 0.0f;
    g.w.Info[2][2] = 0.0f;
    g.w.u[2][2] = k.e;
    EXPECT_EQ(CorreggiVettori2(&g.w), 0);
    const double expected = k.e / std::pow(9.0, k.sweeps);
    EXPECT_NEAR(g.w.u[2][2] / expected, 1.0, 1e-4) << k.e;
  }
}
