// Synthetic particle images with a known displacement, the oracle of the PIV
// tests: Gaussian particles (diameter at e^-2 of the peak) rendered with the
// exact pixel-area integral of the Gaussian, so a sub-pixel shift of the
// particles is a sub-pixel shift of the image and nothing else.
// Pixel (i, j) covers [j - 0.5, j + 0.5] x [i - 0.5, i + 0.5]: its centre is
// the integer position (j, i). Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct SynthParams {
  int H = 64;                // image rows
  int W = 64;                // image columns
  double ppp = 0.05;         // particles per pixel
  double diameter = 3.0;     // e^-2 diameter in pixels
  double peak = 200.0;       // peak intensity of a particle centred on a pixel
  double peakSpread = 0.3;   // particle peaks uniform in peak*(1 +- spread)
  double background = 0.0;   // added to every pixel
  uint32_t seed = 1;
};

struct SynthParticle {
  double x, y;  // centre in image A (column, row)
  double peak;  // peak intensity
};

// Particles scattered uniformly over the image and a border of 3 diameters.
std::vector<SynthParticle> SynthScatter(const SynthParams &p);

// Renders the particles, each moved by disp(x, y) when disp is given, into a
// row-major H x W image.
std::vector<float> SynthRender(const SynthParams &p, const std::vector<SynthParticle> &parts,
                               const std::function<void(double x, double y, double &dx, double &dy)> &disp = {});

// Image pair: B holds the particles of A moved by disp(x, y) (evaluated at the
// particle's position in A).
void SynthPair(const SynthParams &p,
               const std::function<void(double x, double y, double &dx, double &dy)> &disp,
               std::vector<float> &A, std::vector<float> &B);
// Uniform shift: B = A moved by (dx, dy) pixels (columns, rows).
void SynthPairUniform(const SynthParams &p, double dx, double dy, std::vector<float> &A,
                      std::vector<float> &B);

// A row-major image as an AmallocArray float matrix (release with
// handmade_aligned_free); null when memory is short.
float **SynthToMatrix(const std::vector<float> &img, int H, int W);
