// Brute-force oracle of the anisotropic diffusion, ported line by line from
// the NumPy recipe in gen_anidiff_ref.py (np.pad 'symmetric' / 'wrap', plain
// neighbourhood sums, the explicit step on whole arrays). It shares nothing
// with the library's running sums; test_anidiff.cpp checks it against the
// NumPy data before using it on sizes the data file does not hold.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

struct RefImg {
  int h = 0, w = 0;
  std::vector<double> v;
  RefImg() = default;
  RefImg(int h_, int w_) : h(h_), w(w_), v((size_t)h_ * w_, 0.0) {}
  double &at(int i, int j) { return v[(size_t)i * w + j]; }
  double at(int i, int j) const { return v[(size_t)i * w + j]; }
};

// The test image of gen_anidiff_ref.py (values 0..996, one zero pixel).
inline RefImg RefTestImage(int h, int w) {
  RefImg r(h, w);
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) r.at(i, j) = (double)((i * 37 + j * 101 + ((i * j) % 13) * 53) % 997);
  return r;
}

// np.pad(img, s, mode='symmetric' or 'wrap') for s <= size.
inline RefImg RefPad(const RefImg &img, int s, bool periodic) {
  RefImg p(img.h + 2 * s, img.w + 2 * s);
  auto src = [&](int k, int n) {
    if (k < 0) return periodic ? k + n : -k - 1;
    if (k >= n) return periodic ? k - n : 2 * n - 1 - k;
    return k;
  };
  for (int i = 0; i < p.h; i++)
    for (int j = 0; j < p.w; j++) p.at(i, j) = img.at(src(i - s, img.h), src(j - s, img.w));
  return p;
}

inline RefImg RefLocalMean(const RefImg &img, int s, bool square, bool periodic) {
  const RefImg p = RefPad(img, s, periodic);
  RefImg acc(img.h, img.w);
  int n = 0;
  for (int a = -s; a <= s; a++)
    for (int b = -s; b <= s; b++) {
      if ((a == 0 && b == 0) || (!square && std::abs(a) + std::abs(b) > s)) continue;
      for (int i = 0; i < img.h; i++)
        for (int j = 0; j < img.w; j++) acc.at(i, j) += p.at(s + a + i, s + b + j);
      n++;
    }
  for (double &x : acc.v) x /= n;
  return acc;
}

inline RefImg RefStep(const RefImg &img, const RefImg &mean, double lam, double k) {
  RefImg out = img;
  for (int i = 1; i + 1 < img.h; i++)
    for (int j = 1; j + 1 < img.w; j++) {
      const double c = img.at(i, j);
      const double h = (c > 1e-8 ? mean.at(i, j) / c : 1e8) / k;
      auto flux = [h](double d) { return d / (1.0 + (h * d) * (h * d)); };
      const double west = flux(img.at(i, j - 1) - c), east = flux(img.at(i, j + 1) - c);
      const double north = flux(img.at(i - 1, j) - c), south = flux(img.at(i + 1, j) - c);
      out.at(i, j) = c + lam * (((west + east) + north) + south);
    }
  return out;
}

inline RefImg RefDiffuse(RefImg img, int steps, int s, bool square, bool periodic, double lam,
                         double k) {
  for (int p = 0; p < steps; p++) img = RefStep(img, RefLocalMean(img, s, square, periodic), lam, k);
  return img;
}
