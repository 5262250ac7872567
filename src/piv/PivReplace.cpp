// Outlier replacement by neighbourhood means.
#include "piv/PivReplace.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "foundation/ParTeam.h"

namespace {

inline bool isValid(float info) { return std::fabs(info) > 0.001f; }

// Where the valid vectors are, so that the square search neither sums a
// square again for every half-size nor visits the invalid vectors inside it
// (a blank image part leaves invalid vectors tens of grid steps away from the
// nearest valid one, and the direct search costs the cube of that distance
// for each of them):
//   count_    summed-area table of the valid vectors, (R + 1) x (C + 1):
//             count_(i, j) = valid vectors in rows 1..i, columns 1..j;
//   nextCol_  per grid row, the first valid column at or after each column
//             (C + 1 when there is none), columns 1..C + 1;
//   nextRow_  per grid column, the first valid row at or after each row
//             (R + 1 when there is none), rows 1..R + 1.
// The replacement never changes Info, so the index built before the loop
// holds for the whole call.
class ValidIndex {
 public:
  ValidIndex(int R, int C) : R_(R), C_(C) {}

  // False when memory is short (or an injected allocation failure).
  bool build(const PIV_WorkState *w) {
    if (!alloc(count_, static_cast<size_t>(R_ + 1) * (C_ + 1)) ||
        !alloc(nextCol_, static_cast<size_t>(R_ + 1) * (C_ + 2)) ||
        !alloc(nextRow_, static_cast<size_t>(C_ + 1) * (R_ + 2)))
      return false;
    for (int j = 0; j <= C_; ++j) count_[j] = 0;
    for (int i = 1; i <= R_; ++i) {
      int *row = &count_[static_cast<size_t>(i) * (C_ + 1)];
      const int *above = row - (C_ + 1);
      int *nx = &nextCol_[static_cast<size_t>(i) * (C_ + 2)];
      row[0] = 0;
      int inRow = 0;
      for (int j = 1; j <= C_; ++j) {
        inRow += isValid(w->Info[i][j]) ? 1 : 0;
        row[j] = above[j] + inRow;
      }
      nx[C_ + 1] = C_ + 1;
      for (int j = C_; j >= 1; --j) nx[j] = isValid(w->Info[i][j]) ? j : nx[j + 1];
    }
    for (int j = 1; j <= C_; ++j) {
      int *ny = &nextRow_[static_cast<size_t>(j) * (R_ + 2)];
      ny[R_ + 1] = R_ + 1;
      for (int i = R_; i >= 1; --i) ny[i] = isValid(w->Info[i][j]) ? i : ny[i + 1];
    }
    return true;
  }

  // Valid vectors in rows r0..r1, columns c0..c1 (all within the grid).
  int count(int r0, int r1, int c0, int c1) const {
    return at(r1, c1) - at(r0 - 1, c1) - at(r1, c0 - 1) + at(r0 - 1, c0 - 1);
  }

  // First valid column >= q (1 <= q <= C + 1) of grid row m, C + 1 if none.
  int nextCol(int m, int q) const { return nextCol_[static_cast<size_t>(m) * (C_ + 2) + q]; }
  // First valid row >= m (1 <= m <= R + 1) of grid column q, R + 1 if none.
  int nextRow(int q, int m) const { return nextRow_[static_cast<size_t>(q) * (R_ + 2) + m]; }

 private:
  static bool alloc(std::unique_ptr<int[]> &p, size_t n) {
    if (PivAllocShouldFail()) return false;
    p.reset(new (std::nothrow) int[n]);
    return p != nullptr;
  }
  int at(int i, int j) const { return count_[static_cast<size_t>(i) * (C_ + 1) + j]; }

  int R_, C_;
  std::unique_ptr<int[]> count_, nextCol_, nextRow_;
};

// The clipped square of half-size k around (i, j).
struct Square {
  int r0, r1, c0, c1;
  Square(int i, int j, int k, int R, int C)
      : r0(i - k < 1 ? 1 : i - k), r1(i + k > R ? R : i + k), c0(j - k < 1 ? 1 : j - k),
        c1(j + k > C ? C : j + k) {}
};

// The replacement of (i, j) from the valid vectors that visit(add) hands to
// add(m, q), rows ascending and columns ascending: the float sums are
// accumulated in that one order whatever finds the vectors. weighted selects
// the distance weights of CorreggiVettori1.
template <bool weighted, class Visit>
void replaceFrom(PIV_WorkState *w, int i, int j, Visit visit) {
  float su = 0.0f, sv = 0.0f, sg = 0.0f;
  visit([&](int m, int q) {
    const float g =
        weighted ? std::sqrt(static_cast<float>((m - i) * (m - i) + (q - j) * (q - j))) : 1.0f;
    su += g * w->u[m][q];
    sv += g * w->v[m][q];
    sg += g;
  });
  w->u[i][j] = su / sg;
  w->v[i][j] = sv / sg;
}

// Smallest half-size d whose square around (i, j) holds a valid vector: the
// count grows with the half-size, so doubling brackets it and bisection finds
// it, in O(log d) table look-ups. The grid holds a valid vector and the
// square of half-size max(R, C) covers the whole grid, so d exists.
int smallestSquare(const ValidIndex &ix, int i, int j, int R, int C) {
  const int kMax = R > C ? R : C;
  auto holdsValid = [&](int k) {
    const Square s(i, j, k, R, C);
    return ix.count(s.r0, s.r1, s.c0, s.c1) > 0;
  };
  int lo = 0, hi = 1;  // none at half-size lo (0: the vector itself, invalid)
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

// The valid vectors of the clipped square of half-size d around (i, j), rows
// ascending then columns ascending, when the square of half-size d - 1 holds
// none: every one of them is then exactly d rows or d columns away, on the
// square's outer ring. Rows i - d and i + d are walked along their valid
// columns; between them only columns j - d and j + d can hold one, and their
// valid rows are merged in row order (left before right on a shared row).
template <class Add>
void ringValid(const ValidIndex &ix, int i, int j, int d, int R, int C, Add add) {
  const int top = i - d, bottom = i + d, left = j - d, right = j + d;
  const int c0 = left < 1 ? 1 : left, c1 = right > C ? C : right;
  auto wholeRow = [&](int m) {
    for (int q = ix.nextCol(m, c0); q <= c1; q = ix.nextCol(m, q + 1)) add(m, q);
  };
  if (top >= 1) wholeRow(top);
  const int m0 = top + 1 < 1 ? 1 : top + 1, m1 = bottom - 1 > R ? R : bottom - 1;
  int a = left >= 1 ? ix.nextRow(left, m0) : R + 1;
  int b = right <= C ? ix.nextRow(right, m0) : R + 1;
  for (int m = a < b ? a : b; m <= m1; m = a < b ? a : b) {
    if (a == m) {
      add(m, left);
      a = ix.nextRow(left, m + 1);
    }
    if (b == m) {
      add(m, right);
      b = ix.nextRow(right, m + 1);
    }
  }
  if (bottom <= R) wholeRow(bottom);
}

// Each invalid vector reads only valid vectors, which the loop never writes,
// and writes only itself: the rows can go to any thread in any order and the
// results stay those of the row-by-row sweep.
template <bool weighted>
void replaceIndexed(PIV_WorkState *w, const ValidIndex &ix, long invalid) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
#pragma omp parallel for schedule(dynamic, 1) num_threads(ParTeamSize(invalid, kParVectorsPerThread))
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (isValid(w->Info[i][j])) continue;
      const int d = smallestSquare(ix, i, j, R, C);
      replaceFrom<weighted>(w, i, j, [&](auto add) { ringValid(ix, i, j, d, R, C, add); });
    }
}

// Without memory for the index: the squares grow one half-size at a time and
// each is scanned whole (same squares, same sums, cubic in the distance).
template <bool weighted>
void replaceDirect(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  const int kMax = R > C ? R : C;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (isValid(w->Info[i][j])) continue;
      for (int k = 1; k <= kMax; ++k) {
        const Square s(i, j, k, R, C);
        auto square = [&](auto add) {
          for (int m = s.r0; m <= s.r1; ++m)
            for (int q = s.c0; q <= s.c1; ++q)
              if (isValid(w->Info[m][q])) add(m, q);
        };
        bool any = false;
        square([&](int, int) { any = true; });
        if (!any) continue;
        replaceFrom<weighted>(w, i, j, square);
        break;
      }
    }
}

template <bool weighted>
int replaceFromSquares(PIV_WorkState *w) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  // Checking first keeps the contract "nothing is changed" on -5.
  long invalid = 0;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) invalid += isValid(w->Info[i][j]) ? 0 : 1;
  if (invalid == 0) return 0;
  if (invalid == static_cast<long>(R) * C) return -5;
  ValidIndex ix(R, C);
  if (ix.build(w))
    replaceIndexed<weighted>(w, ix, invalid);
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
