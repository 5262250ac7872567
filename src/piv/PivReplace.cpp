// Outlier replacement by neighbourhood means.
#include "piv/PivReplace.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

namespace {

inline bool isValid(float info) { return std::fabs(info) > 0.001f; }

// Where the valid vectors are, so that the square search neither sums a
// square again for every half-size nor visits the invalid vectors inside it
// (a blank image part leaves invalid vectors tens of grid steps away from the
// nearest valid one, and the direct search costs the cube of that distance
// for each of them):
//   count_  summed-area table of the valid vectors, (R + 1) x (C + 1):
//           count_(i, j) = valid vectors in rows 1..i, columns 1..j;
//   next_   per grid row, the first valid column at or after each column
//           (C + 1 when there is none), columns 1..C + 1.
// The replacement never changes Info, so the index built before the loop
// holds for the whole call.
class ValidIndex {
 public:
  ValidIndex(int R, int C) : R_(R), C_(C) {}

  // False when memory is short (or an injected allocation failure).
  bool build(const PIV_WorkState *w) {
    const size_t nCount = static_cast<size_t>(R_ + 1) * (C_ + 1);
    const size_t nNext = static_cast<size_t>(R_ + 1) * (C_ + 2);
    if (PivAllocShouldFail()) return false;
    count_.reset(new (std::nothrow) int[nCount]);
    if (!count_ || PivAllocShouldFail()) return false;
    next_.reset(new (std::nothrow) int[nNext]);
    if (!next_) return false;
    for (int j = 0; j <= C_; ++j) count_[j] = 0;
    for (int i = 1; i <= R_; ++i) {
      int *row = &count_[static_cast<size_t>(i) * (C_ + 1)];
      const int *above = row - (C_ + 1);
      int *nx = &next_[static_cast<size_t>(i) * (C_ + 2)];
      row[0] = 0;
      int inRow = 0;
      for (int j = 1; j <= C_; ++j) {
        inRow += isValid(w->Info[i][j]) ? 1 : 0;
        row[j] = above[j] + inRow;
      }
      nx[C_ + 1] = C_ + 1;
      for (int j = C_; j >= 1; --j) nx[j] = isValid(w->Info[i][j]) ? j : nx[j + 1];
    }
    return true;
  }

  // Valid vectors in rows r0..r1, columns c0..c1 (all within the grid).
  int count(int r0, int r1, int c0, int c1) const {
    return at(r1, c1) - at(r0 - 1, c1) - at(r1, c0 - 1) + at(r0 - 1, c0 - 1);
  }

  // First valid column >= q (1 <= q <= C + 1) of grid row m, C + 1 if none.
  int next(int m, int q) const { return next_[static_cast<size_t>(m) * (C_ + 2) + q]; }

 private:
  int at(int i, int j) const { return count_[static_cast<size_t>(i) * (C_ + 1) + j]; }

  int R_, C_;
  std::unique_ptr<int[]> count_, next_;
};

// The clipped square of half-size k around (i, j).
struct Square {
  int r0, r1, c0, c1;
  Square(int i, int j, int k, int R, int C)
      : r0(i - k < 1 ? 1 : i - k), r1(i + k > R ? R : i + k), c0(j - k < 1 ? 1 : j - k),
        c1(j + k > C ? C : j + k) {}
};

// The replacement of (i, j) from the valid vectors of square s, visited rows
// ascending and columns ascending: the float sums are accumulated in that one
// order whatever finds the square. weighted selects the distance weights of
// CorreggiVettori1.
template <bool weighted, class Columns>
void replaceFromSquare(PIV_WorkState *w, int i, int j, const Square &s, Columns columns) {
  float su = 0.0f, sv = 0.0f, sg = 0.0f;
  for (int m = s.r0; m <= s.r1; ++m)
    columns(m, s.c0, s.c1, [&](int q) {
      const float g =
          weighted ? std::sqrt(static_cast<float>((m - i) * (m - i) + (q - j) * (q - j))) : 1.0f;
      su += g * w->u[m][q];
      sv += g * w->v[m][q];
      sg += g;
    });
  w->u[i][j] = su / sg;
  w->v[i][j] = sv / sg;
}

// Smallest half-size k whose square around (i, j) holds a valid vector: the
// count grows with k, so doubling brackets it and bisection finds it, in
// O(log k) table look-ups. The grid holds a valid vector and the square of
// half-size max(R, C) covers the whole grid, so k exists.
int smallestSquare(const ValidIndex &ix, int i, int j, int R, int C) {
  const int kMax = R > C ? R : C;
  auto holdsValid = [&](int k) {
    const Square s(i, j, k, R, C);
    return ix.count(s.r0, s.r1, s.c0, s.c1) > 0;
  };
  int lo = 0, hi = 1;  // no valid vector at half-size lo (0: the vector itself)
  while (hi < kMax && !holdsValid(hi)) {
    lo = hi;
    hi = hi > kMax / 2 ? kMax : 2 * hi;
  }
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (holdsValid(mid) ? hi : lo) = mid;
  }
  return hi;
}

template <bool weighted>
void replaceIndexed(PIV_WorkState *w, const ValidIndex &ix) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  auto validColumns = [&ix](int m, int c0, int c1, auto add) {
    for (int q = ix.next(m, c0); q <= c1; q = ix.next(m, q + 1)) add(q);
  };
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (isValid(w->Info[i][j])) continue;
      const Square s(i, j, smallestSquare(ix, i, j, R, C), R, C);
      replaceFromSquare<weighted>(w, i, j, s, validColumns);
    }
}

// Without memory for the index: the squares grow one half-size at a time and
// each is scanned whole (same squares, same sums, cubic in the distance).
template <bool weighted>
void replaceDirect(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  const int kMax = R > C ? R : C;
  auto validColumns = [w](int m, int c0, int c1, auto add) {
    for (int q = c0; q <= c1; ++q)
      if (isValid(w->Info[m][q])) add(q);
  };
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (isValid(w->Info[i][j])) continue;
      for (int k = 1; k <= kMax; ++k) {
        const Square s(i, j, k, R, C);
        bool any = false;
        for (int m = s.r0; m <= s.r1 && !any; ++m) validColumns(m, s.c0, s.c1, [&](int) { any = true; });
        if (!any) continue;
        replaceFromSquare<weighted>(w, i, j, s, validColumns);
        break;
      }
    }
}

template <bool weighted>
int replaceFromSquares(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  // Checking first keeps the contract "nothing is changed" on -5.
  bool anyInvalid = false, anyValid = false;
  for (int i = 1; i <= R && !(anyInvalid && anyValid); ++i)
    for (int j = 1; j <= C; ++j) (isValid(w->Info[i][j]) ? anyValid : anyInvalid) = true;
  if (!anyInvalid) return 0;
  if (!anyValid) return -5;
  ValidIndex ix(R, C);
  if (ix.build(w))
    replaceIndexed<weighted>(w, ix);
  else
    replaceDirect<weighted>(w);
  return 0;
}

}  // namespace

int CorreggiVettori0(PIV_WorkState *w) { return replaceFromSquares<false>(w); }

int CorreggiVettori1(PIV_WorkState *w) { return replaceFromSquares<true>(w); }

int CorreggiVettori2(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  const float tol = 0.001f * static_cast<float>(R) * static_cast<float>(C);
  if (!(tol > 0.0f)) return 0;
  for (int sweep = 0; sweep < 15; ++sweep) {
    float change = 0.0f;
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        if (isValid(w->Info[i][j])) continue;
        const int r0 = i - 1 < 1 ? 1 : i - 1, r1 = i + 1 > R ? R : i + 1;
        const int c0 = j - 1 < 1 ? 1 : j - 1, c1 = j + 1 > C ? C : j + 1;
        float su = 0.0f, sv = 0.0f;
        int n = 0;
        for (int m = r0; m <= r1; ++m)
          for (int q = c0; q <= c1; ++q) {
            su += w->u[m][q];
            sv += w->v[m][q];
            ++n;
          }
        const float mu = su / n, mv = sv / n;
        const float du = mu - w->u[i][j], dv = mv - w->v[i][j];
        change += std::sqrt(du * du + dv * dv);
        w->u[i][j] = mu;
        w->v[i][j] = mv;
      }
    if (change <= tol) break;
  }
  return 0;
}
