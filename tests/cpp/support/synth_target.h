// 16-bit images of calibration-target dots with a known centre: Gaussian
// dots rendered by the particle renderer (exact pixel-area integral), then
// noise, rounding to counts and, for dark dots, the mirror 65535 - image.
#pragma once

#include <cstdint>
#include <vector>

#include "support/synth_particles.h"

struct SynthTargetParams {
  int H = 256;
  int W = 256;
  double sigma = 2.0;        // dot radius parameter (pixels)
  double peak = 40000.0;     // peak above the background of a pixel-centred dot
  double background = 1000.0;
  double noise = 0.01;       // noise standard deviation as a fraction of peak
  bool dark = false;         // store 65535 - image
  uint32_t seed = 7;
};

// Row-major H x W image of the dots (x column, y row, peak per dot).
std::vector<uint16_t> SynthTargetImage(const SynthTargetParams &p,
                                       const std::vector<SynthParticle> &dots);

// Row-pointer table over the image (release with handmade_aligned_free; the
// pixels stay in the vector), as the calibration record holds its images.
uint16_t **SynthTargetRows(std::vector<uint16_t> &img, int H, int W);

// One node of a synthetic target: lattice indices (i along the first
// direction, j along the second) and its image centre (x column, y row).
struct SynthNode {
  int i, j;
  double x, y;
};

// Nodes i = -ni..ni, j = -nj..nj of a target of the given pitch (pixels),
// rotated by angle (radians, image axes) about (cx, cy), seen with a mild
// perspective: centre + R (u, v) / (1 + px u + py v), (u, v) = pitch (i, j).
std::vector<SynthNode> SynthTargetLattice(int ni, int nj, double pitch, double angle, double cx,
                                          double cy, double px, double py);
