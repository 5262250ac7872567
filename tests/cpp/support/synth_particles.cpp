/*
 * Draws particles uniformly from a seeded generator, then renders each as a Gaussian whose pixel
 * values are exact pixel-area integrals, built as the product of one erf difference per axis,
 * optionally moved by a caller's displacement function. The pair helpers render one scatter twice,
 * once as it is and once moved, so the two images differ only by the displacement. SynthToMatrix
 * copies a row-major image into a float matrix with row pointers.
 */
#include "support/synth_particles.h"

#include <cmath>
#include <cstring>
#include <random>

#include "foundation/all_deall.h"

std::vector<SynthParticle> SynthScatter(const SynthParams &p) {
  // The border lets particles just outside the frame light its edge pixels, including after a
  // shift; diameter 3 gives a 9-pixel border.
  const double border = 3.0 * p.diameter;
  const double w = p.W + 2 * border, h = p.H + 2 * border;
  // Count is density times the enlarged area: 64 x 64 at diameter 3 and ppp 0.05 gives 0.05 * 82 *
  // 82 = 336.2, rounded to 336.
  const long n = std::lround(p.ppp * w * h);
  std::mt19937 gen(p.seed);
  std::uniform_real_distribution<double> ux(-border, p.W + border), uy(-border, p.H + border),
      ui(1.0 - p.peakSpread, 1.0 + p.peakSpread);
  std::vector<SynthParticle> parts(n);
  for (auto &q : parts) {
    q.x = ux(gen);
    q.y = uy(gen);
    q.peak = p.peak * ui(gen);
  }
  return parts;
}

std::vector<float> SynthRender(const SynthParams &p, const std::vector<SynthParticle> &parts,
                               const std::function<void(double, double, double &, double &)> &disp) {
  std::vector<double> acc(static_cast<size_t>(p.H) * p.W, p.background);
  // The e^-2 diameter spans 4 sigma, so diameter 3 gives sigma 0.75.
  const double sigma = p.diameter / 4.0;
  const double s2 = std::sqrt(2.0) * sigma;
  // Normalise so that a particle centred on a pixel gives that pixel its peak.
  const double centre = std::erf(0.5 / s2);
  // Truncates the patch at 4 sigma plus one pixel: sigma 0.75 gives reach 4, a 9 x 9 patch.
  const int reach = static_cast<int>(std::ceil(4.0 * sigma)) + 1;
  std::vector<double> ex(2 * reach + 1), ey(2 * reach + 1);
  for (const auto &q : parts) {
    double x = q.x, y = q.y;
    // The displacement is evaluated at the particle's position in A, not at its moved position.
    if (disp) {
      double dx = 0, dy = 0;
      disp(q.x, q.y, dx, dy);
      x += dx;
      y += dy;
    }
    // Nearest pixel centre, halves rounding up: x = 10.5 gives cx = 11.
    const int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
    for (int k = -reach; k <= reach; ++k) {
      // Each factor is the Gaussian mass over pixel cx + k, divided by the mass over a centred
      // pixel, so a particle at an integer position gets factor 1 at k = 0.
      ex[k + reach] = 0.5 * (std::erf((cx + k + 0.5 - x) / s2) - std::erf((cx + k - 0.5 - x) / s2)) / centre;
      ey[k + reach] = 0.5 * (std::erf((cy + k + 0.5 - y) / s2) - std::erf((cy + k - 0.5 - y) / s2)) / centre;
    }
    for (int a = -reach; a <= reach; ++a) {
      const int i = cy + a;
      // Patch pixels outside the image are skipped, and the particle's light there is lost.
      if (i < 0 || i >= p.H) continue;
      for (int b = -reach; b <= reach; ++b) {
        const int j = cx + b;
        if (j < 0 || j >= p.W) continue;
        acc[static_cast<size_t>(i) * p.W + j] += q.peak * ey[a + reach] * ex[b + reach];
      }
    }
  }
  return std::vector<float>(acc.begin(), acc.end());
}

void SynthPair(const SynthParams &p,
               const std::function<void(double, double, double &, double &)> &disp,
               std::vector<float> &A, std::vector<float> &B) {
  // One scatter feeds both frames, so B holds exactly the particles of A.
  const auto parts = SynthScatter(p);
  A = SynthRender(p, parts);
  B = SynthRender(p, parts, disp);
}

void SynthPairUniform(const SynthParams &p, double dx, double dy, std::vector<float> &A,
                      std::vector<float> &B) {
  SynthPair(p, [dx, dy](double, double, double &ux, double &uy) { ux = dx; uy = dy; }, A, B);
}

float **SynthToMatrix(const std::vector<float> &img, int H, int W) {
  float **m = static_cast<float **>(AmallocCore(0, sizeof(float), nullptr, 2, H, W));
  // The copy fills H * W floats starting at m[0], with the rows lying back to back.
  if (m) std::memcpy(m[0], img.data(), sizeof(float) * static_cast<size_t>(H) * W);
  return m;
}
