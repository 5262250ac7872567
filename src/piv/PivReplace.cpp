// Outlier replacement by neighbourhood means.
#include "piv/PivReplace.h"

#include <cmath>

namespace {

inline bool isValid(float info) { return std::fabs(info) > 0.001f; }

bool anyValid(const PIV_WorkState *w) {
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j)
      if (isValid(w->Info[i][j])) return true;
  return false;
}

// Square search shared by the two square variants: weighted selects the
// distance weights of CorreggiVettori1.
int replaceFromSquares(PIV_WorkState *w, bool weighted) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  // Checking first keeps the contract "nothing is changed" on -5.
  bool anyInvalid = false;
  for (int i = 1; i <= R && !anyInvalid; ++i)
    for (int j = 1; j <= C; ++j)
      if (!isValid(w->Info[i][j])) {
        anyInvalid = true;
        break;
      }
  if (!anyInvalid) return 0;
  if (!anyValid(w)) return -5;

  const int kMax = R > C ? R : C;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (isValid(w->Info[i][j])) continue;
      for (int k = 1; k <= kMax; ++k) {
        const int r0 = i - k < 1 ? 1 : i - k, r1 = i + k > R ? R : i + k;
        const int c0 = j - k < 1 ? 1 : j - k, c1 = j + k > C ? C : j + k;
        float su = 0.0f, sv = 0.0f, sg = 0.0f;
        int n = 0;
        for (int m = r0; m <= r1; ++m)
          for (int q = c0; q <= c1; ++q) {
            if (!isValid(w->Info[m][q])) continue;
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

}  // namespace

int CorreggiVettori0(PIV_WorkState *w) { return replaceFromSquares(w, false); }

int CorreggiVettori1(PIV_WorkState *w) { return replaceFromSquares(w, true); }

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
