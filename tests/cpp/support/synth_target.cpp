/*
 * Turns dot lists into 16-bit target images by rendering them with the particle renderer, adding
 * seeded Gaussian noise and clipping to counts. Also wraps such an image in a row-pointer table
 * and places lattice nodes under rotation and mild perspective.
 */
#include "support/synth_target.h"

#include <cmath>
#include <random>

#include "foundation/all_deall.h"

std::vector<uint16_t> SynthTargetImage(const SynthTargetParams &p,
                                       const std::vector<SynthParticle> &dots) {
  SynthParams sp;
  sp.H = p.H;
  sp.W = p.W;
  // The renderer's diameter is 4 sigma; each dot carries its own peak.
  sp.diameter = 4.0 * p.sigma;
  sp.background = p.background;
  const std::vector<float> f = SynthRender(sp, dots);
  std::mt19937 gen(p.seed);
  std::normal_distribution<double> n(0.0, p.noise * p.peak);
  std::vector<uint16_t> out(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    double v = std::floor(f[i] + n(gen) + 0.5);
    // Clipping comes before the optional dark mirror, so 65535 - v stays within 0..65535.
    v = v < 0 ? 0 : v > 65535 ? 65535 : v;
    out[i] = static_cast<uint16_t>(p.dark ? 65535 - v : v);
  }
  return out;
}

uint16_t **SynthTargetRows(std::vector<uint16_t> &img, int H, int W) {
  const int64_t dims[2] = {H, W};
  // The pointers lead into the vector's buffer, so img must outlive the table and must not be
  // resized.
  return static_cast<uint16_t **>(allocPointersFromBufferCore(img.data(), 2, 2, dims));
}

std::vector<SynthNode> SynthTargetLattice(int ni, int nj, double pitch, double angle, double cx,
                                          double cy, double px, double py) {
  std::vector<SynthNode> out;
  const double ca = std::cos(angle), sa = std::sin(angle);
  for (int i = -ni; i <= ni; ++i)
    for (int j = -nj; j <= nj; ++j) {
      // w divides both coordinates: px 0.001 and u 10 give w = 1.01, pulling the node about 1%
      // toward the centre.
      const double u = pitch * i, v = pitch * j, w = 1.0 + px * u + py * v;
      out.push_back({i, j, cx + (ca * u - sa * v) / w, cy + (sa * u + ca * v) / w});
    }
  return out;
}
