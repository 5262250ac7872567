// Levenberg-Marquardt throughput on calibration-sized problems: a rational
// camera-like mapping of n/2 target dots (two coordinates each) with m free
// constants, fitted from a perturbed start through CalllevmarQV. Covers the
// direct (n*m <= 1024) and blocked normal equations. Prints fits per second,
// model evaluations per fit and the final RMS.
// Usage: bench_levmar [repeats]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "calibration/LevMarDrivers.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Dots {
  std::vector<double> x, y;
  long evals = 0;
};

// Polynomial mapping of degree chosen by m (m = 2 * terms): X = sum a_k t_k,
// Y = sum b_k t_k over the monomials t_k of (x, y).
void Mapping(double *p, double *hx, int m, int n, void *adata) {
  Dots *d = static_cast<Dots *>(adata);
  d->evals++;
  const int terms = m / 2;
  for (int i = 0; i < n / 2; i++) {
    const double x = d->x[i], y = d->y[i];
    double X = 0, Y = 0, t = 1;
    for (int k = 0; k < terms; k++) {
      t = (k == 0) ? 1 : (k % 2 ? t * x : t * y);
      X += p[k] * t;
      Y += p[terms + k] * t;
    }
    hx[2 * i] = X + 0.01 * std::sin(X);  // mildly non-linear
    hx[2 * i + 1] = Y + 0.01 * std::sin(Y);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  struct Size {
    int dots, m;
  } sizes[] = {{20, 12}, {40, 12}, {200, 12}, {1000, 20}, {4000, 20}};
  std::printf("%6s %4s %8s %12s %10s %12s\n", "dots", "m", "n*m", "fits/s", "evals", "rms");
  for (const Size &s : sizes) {
    Dots d;
    for (int i = 0; i < s.dots; i++) {
      d.x.push_back(std::cos(0.7 * i) * 0.9);
      d.y.push_back(std::sin(1.3 * i) * 0.9);
    }
    const int n = 2 * s.dots;
    std::vector<double> truth(s.m), meas(n);
    for (int k = 0; k < s.m; k++) truth[k] = 1.0 / (1 + k) + 0.3 * (k % 3);
    Mapping(truth.data(), meas.data(), s.m, n, &d);
    double best = 1e30, rms = 0;
    long evals = 0;
    for (int r = 0; r < repeats; r++) {
      std::vector<double> p(truth);
      for (int k = 0; k < s.m; k++) p[k] *= 1.2;
      d.evals = 0;
      const double t0 = now();
      rms = CalllevmarQV(p.data(), meas.data(), s.m, n, -1, &d, 1e-12, Mapping, nullptr);
      best = std::fmin(best, now() - t0);
      evals = d.evals;
    }
    std::printf("%6d %4d %8d %12.4g %10ld %12.3g\n", s.dots, s.m, n * s.m, 1.0 / best, evals, rms);
  }
  return 0;
}
