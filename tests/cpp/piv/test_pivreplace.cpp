// Outlier replacement: square means, distance weights, 3 x 3 smoothing, and
// the grids without any valid vector.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "foundation/ParTeam.h"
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

// ---------------------------------------------------------------------------
// The square variants against the direct search they replaced: for every k
// the whole clipped square is summed again until it holds a valid vector.
// Kept here verbatim as the oracle; the library's search must give the same
// bits (same square, same summation order) on every grid.
namespace {

inline bool refValid(float info) { return std::fabs(info) > 0.001f; }

int referenceSquares(PIV_WorkState *w, bool weighted) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  bool anyInvalid = false, anyValid = false;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) (refValid(w->Info[i][j]) ? anyValid : anyInvalid) = true;
  if (!anyInvalid) return 0;
  if (!anyValid) return -5;

  const int kMax = R > C ? R : C;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (refValid(w->Info[i][j])) continue;
      for (int k = 1; k <= kMax; ++k) {
        const int r0 = i - k < 1 ? 1 : i - k, r1 = i + k > R ? R : i + k;
        const int c0 = j - k < 1 ? 1 : j - k, c1 = j + k > C ? C : j + k;
        float su = 0.0f, sv = 0.0f, sg = 0.0f;
        int n = 0;
        for (int m = r0; m <= r1; ++m)
          for (int q = c0; q <= c1; ++q) {
            if (!refValid(w->Info[m][q])) continue;
            const float g = weighted
                                ? std::sqrt(static_cast<float>((m - i) * (m - i) + (q - j) * (q - j)))
                                : 1.0f;
            su += g * w->u[m][q];
            sv += g * w->v[m][q];
            sg += g;
            ++n;
          }
        if (n > 0) {
          w->u[i][j] = su / sg;
          w->v[i][j] = sv / sg;
          break;
        }
      }
    }
  return 0;
}

// Validity masks of the randomized cases.
enum class Mask {
  Sparse,       // about 5 % valid
  Half,         // about 50 % valid
  Dense,        // about 95 % valid
  BlankBlock,   // dense, with one or two large invalid rectangles
  BlankBand,    // every row from a random one down invalid (a blank image part)
  OneValid,     // a single valid vector anywhere, also on a corner
  BorderOnly,   // valid only on one grid border
  InvalidRim,   // every border vector invalid, the inside valid
  AllInvalid,   // -5, nothing changed
};

struct SquareCase {
  int R, C;
  Mask mask;
};

std::ostream &operator<<(std::ostream &o, const SquareCase &c) {
  static const char *const names[] = {"Sparse",     "Half",       "Dense",      "BlankBlock", "BlankBand",
                                      "OneValid",   "BorderOnly", "InvalidRim", "AllInvalid"};
  return o << c.R << "x" << c.C << " " << names[static_cast<int>(c.mask)];
}

struct Rng {
  uint32_t s;
  explicit Rng(uint32_t seed) : s(seed * 2654435761u + 12345u) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  double uni() { return (next() >> 8) * (1.0 / 16777216.0); }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// Fills a grid with displacements of mixed magnitude (so that a different
// summation order shows in the last bits) and the case's mask; valid codes
// take every form a validation leaves (1, 1/3, 2/3, negative) and invalid
// ones everything within 0.001 of 0.
void fillCase(Grid &g, const SquareCase &c, uint32_t seed) {
  Rng r(seed);
  const int R = c.R, C = c.C;
  const float validCodes[] = {1.0f, 1.0f / 3.0f, 2.0f / 3.0f, -1.0f, 0.0011f};
  const float invalidCodes[] = {0.0f, 0.0f, 0.0005f, -0.0009f, 0.001f, -0.001f};
  for (int i = 0; i <= R + 1; ++i)
    for (int j = 0; j <= C + 1; ++j) {
      const double scale = r.below(4) == 0 ? 1000.0 : (r.below(3) == 0 ? 0.001 : 3.0);
      g.w.u[i][j] = static_cast<float>((r.uni() - 0.5) * scale);
      g.w.v[i][j] = static_cast<float>((r.uni() - 0.4) * scale);
      g.w.Info[i][j] = 0.0f;
    }
  auto valid = [&](int i, int j, bool ok) {
    g.w.Info[i][j] = ok ? validCodes[r.below(5)] : invalidCodes[r.below(6)];
  };
  const int br0 = 1 + r.below(R), br1 = std::min(R, br0 + R / 2 + r.below(R));
  const int bc0 = 1 + r.below(C), bc1 = std::min(C, bc0 + C / 2 + r.below(C));
  const int br2 = 1 + r.below(R), bc2 = 1 + r.below(C);
  const int band = 1 + r.below(R);
  const int oneI = r.below(2) ? (r.below(2) ? 1 : R) : 1 + r.below(R);
  const int oneJ = r.below(2) ? (r.below(2) ? 1 : C) : 1 + r.below(C);
  const int side = r.below(4);
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      bool ok = false;
      switch (c.mask) {
        case Mask::Sparse: ok = r.uni() < 0.05; break;
        case Mask::Half: ok = r.uni() < 0.5; break;
        case Mask::Dense: ok = r.uni() < 0.95; break;
        case Mask::BlankBlock:
          ok = r.uni() < 0.9 && !(i >= br0 && i <= br1 && j >= bc0 && j <= bc1) &&
               !(i >= br2 && i < br2 + R / 3 && j >= bc2 && j < bc2 + C / 3);
          break;
        case Mask::BlankBand: ok = i < band && r.uni() < 0.97; break;
        case Mask::OneValid: ok = i == oneI && j == oneJ; break;
        case Mask::BorderOnly:
          ok = side == 0 ? i == 1 : side == 1 ? i == R : side == 2 ? j == 1 : j == C;
          break;
        case Mask::InvalidRim: ok = i > 1 && i < R && j > 1 && j < C; break;
        case Mask::AllInvalid: ok = false; break;
      }
      valid(i, j, ok);
    }
}

class ReplaceSquaresOracle : public ::testing::TestWithParam<SquareCase> {};

// Both square variants, several seeds per case: the same return code and the
// same bits in u, v and Info (borders included) as the direct search.
TEST_P(ReplaceSquaresOracle, BitIdenticalToDirectSearch) {
  const SquareCase &c = GetParam();
  const size_t cells = static_cast<size_t>(c.R + 2) * (c.C + 2);
  for (uint32_t seed = 1; seed <= 6; ++seed)
    for (int kind : {0, 1}) {
      Grid got(c.R, c.C), want(c.R, c.C);
      fillCase(got, c, seed);
      fillCase(want, c, seed);
      const int rcWant = referenceSquares(&want.w, kind == 1);
      const int rcGot = (kind == 0 ? CorreggiVettori0 : CorreggiVettori1)(&got.w);
      ASSERT_EQ(rcGot, rcWant) << "seed " << seed << " kind " << kind;
      EXPECT_EQ(rcWant, c.mask == Mask::AllInvalid ? -5 : 0);
      EXPECT_EQ(std::memcmp(&got.w.u[0][0], &want.w.u[0][0], cells * sizeof(float)), 0)
          << "u, seed " << seed << " kind " << kind;
      EXPECT_EQ(std::memcmp(&got.w.v[0][0], &want.w.v[0][0], cells * sizeof(float)), 0)
          << "v, seed " << seed << " kind " << kind;
      EXPECT_EQ(std::memcmp(&got.w.Info[0][0], &want.w.Info[0][0], cells * sizeof(float)), 0)
          << "Info, seed " << seed << " kind " << kind;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ReplaceSquaresOracle,
    ::testing::Values(SquareCase{1, 1, Mask::AllInvalid}, SquareCase{1, 1, Mask::OneValid},
                      SquareCase{1, 17, Mask::Half}, SquareCase{23, 1, Mask::OneValid},
                      SquareCase{2, 2, Mask::OneValid}, SquareCase{13, 9, Mask::Sparse},
                      SquareCase{31, 40, Mask::Sparse}, SquareCase{31, 40, Mask::Half},
                      SquareCase{40, 31, Mask::Dense}, SquareCase{48, 37, Mask::BlankBlock},
                      SquareCase{37, 48, Mask::BlankBand}, SquareCase{29, 33, Mask::OneValid},
                      SquareCase{25, 19, Mask::BorderOnly}, SquareCase{19, 25, Mask::BorderOnly},
                      SquareCase{21, 26, Mask::InvalidRim}, SquareCase{12, 15, Mask::AllInvalid},
                      SquareCase{48, 56, Mask::BlankBand}, SquareCase{64, 50, Mask::BlankBlock}));

// Without memory for its index the search falls back to scanning the squares
// whole: the same bits, for a failure at either of its two allocations.
TEST(ReplaceSquaresOracle, ShortOfMemoryGivesTheSameBits) {
  const SquareCase c{30, 27, Mask::BlankBlock};
  const size_t cells = static_cast<size_t>(c.R + 2) * (c.C + 2);
  for (int failAt : {1, 2})
    for (int kind : {0, 1}) {
      Grid got(c.R, c.C), want(c.R, c.C);
      fillCase(got, c, 7);
      fillCase(want, c, 7);
      referenceSquares(&want.w, kind == 1);
      PivFailAllocAfter_ForTest(failAt);
      const int rc = (kind == 0 ? CorreggiVettori0 : CorreggiVettori1)(&got.w);
      PivFailAllocAfter_ForTest(0);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(std::memcmp(&got.w.u[0][0], &want.w.u[0][0], cells * sizeof(float)), 0)
          << failAt << " " << kind;
      EXPECT_EQ(std::memcmp(&got.w.v[0][0], &want.w.v[0][0], cells * sizeof(float)), 0)
          << failAt << " " << kind;
    }
}

// The rows go to a team on large blank grids: the same bits as the direct
// search for any thread count (full teams forced on these small grids).
TEST(ReplaceSquaresOracle, SameBitsForAnyThreadCount) {
  const SquareCase cases[] = {{64, 50, Mask::BlankBlock}, {50, 64, Mask::Half}, {40, 40, Mask::OneValid}};
  const int saved = omp_get_max_threads();
  ParTeamSizeScaleForTest(1 << 20);
  for (const SquareCase &c : cases) {
    const size_t cells = static_cast<size_t>(c.R + 2) * (c.C + 2);
    for (int kind : {0, 1}) {
      Grid want(c.R, c.C);
      fillCase(want, c, 5);
      referenceSquares(&want.w, kind == 1);
      for (int threads : {1, 2, 3, 8}) {
        Grid got(c.R, c.C);
        fillCase(got, c, 5);
        omp_set_num_threads(threads);
        const int rc = (kind == 0 ? CorreggiVettori0 : CorreggiVettori1)(&got.w);
        omp_set_num_threads(saved);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::memcmp(&got.w.u[0][0], &want.w.u[0][0], cells * sizeof(float)), 0)
            << c << " kind " << kind << " threads " << threads;
        EXPECT_EQ(std::memcmp(&got.w.v[0][0], &want.w.v[0][0], cells * sizeof(float)), 0)
            << c << " kind " << kind << " threads " << threads;
      }
    }
  }
  ParTeamSizeScaleForTest(1);
}

}  // namespace
