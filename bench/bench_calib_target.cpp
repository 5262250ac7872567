// Target detection on a synthetic calibration image: 21 x 15 Gaussian dots
// (sigma 2 px, pitch 25 px, rotated 20 degrees, mild perspective) on a
// 1024 x 1024 16-bit image with a background of 1000 counts and noise of 1 %
// of the peak, every dot present. Runs the reference points + grid walk of
// one plane on one thread (the finder searches one plane on one thread) for
// each finder kind asked for, and prints the centre RMS against the truth and
// the median time of a detection.
// With an output folder it also writes the image ("target.u16", raw
// little-endian rows) and the truth ("truth.txt": i j x y per dot), which
// bench_calib_target.py hands to OpenCV's circle-grid finder for comparison.
// Usage: bench_calib_target [out_dir] [repeats] [kinds...]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/Calib.h"
#include "calibration/PosizioneTom.h"
#include "calibration/TrovaPunto.h"
#include "foundation/all_deall.h"
#include "support/synth_target.h"

namespace {

constexpr double kPitch = 25, kAngle = 20 * M_PI / 180, kPx = 1.5e-4, kPy = -1e-4;

struct Run {
  double seconds, rms;
  int found;
};

Run detect(std::vector<uint16_t> &img, const std::vector<SynthNode> &nodes, int flagPos,
           int repeats) {
  Calib c{};
  InitCalibVett(&c);
  InitParOptOrvEn(&c.ParOpt);
  c.cam = static_cast<int *>(malloc(sizeof(int)));
  c.cam[0] = 0;
  c.NCam = c.Numpiani_PerCam = c.Numpiani = 1;
  c.FlagCal = 10;
  c.PercErrMax = 0.1;
  c.pasX = c.pasY = 10;
  c.WinW = c.WinH = 15;
  c.Threshold = flagPos == 3 ? 1.5 : flagPos == -3 ? 0.7 : 0.55;
  c.FlagPos = flagPos;
  c.ImgW = c.ImgH = 1024;
  Run out{0, 0, 0};
  if (AllocaCalibOr(&c) != 0) return out;
  c.W[0] = c.H[0] = 2;
  c.flagPlane[0] = 7;
  InitMappFunction(c.FlagCal, &c.mapFun, &c.NumCostCalib, &c.NumCostCalib_All);
  if (AllocaCalibPos(&c) != 0) return out;
  c.img[0] = SynthTargetRows(img, 1024, 1024);
  auto node = [&](int i, int j) {
    for (const SynthNode &n : nodes)
      if (n.i == i && n.j == j) return n;
    return nodes[0];
  };
  const double pts[6] = {node(0, 0).x + 0.6, node(0, 0).y - 0.4, node(1, 0).x - 0.3,
                         node(1, 0).y + 0.5, node(0, 1).x + 0.2, node(0, 1).y + 0.7};
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    calcolaAng(&c, pts, 0);
    c.flagPlane[0] |= 4;  // the finder is prepared inside every timed run
    AzzeraPiano(&c);
    const int code = posizioneTom(&c);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (code != 0) {
      fprintf(stderr, "kind %d: detection failed with %d\n", flagPos, code);
      break;
    }
  }
  std::sort(times.begin(), times.end());
  out.seconds = times.empty() ? 0 : times[times.size() / 2];
  double s2 = 0;
  const int W = c.W[0], H = c.H[0];
  for (const SynthNode &n : nodes) {
    const int k = (W / 2 + n.i) * H + (H / 2 + n.j);
    if (c.flag[0][k] != 1) continue;
    ++out.found;
    s2 += std::pow(c.X[0][k] - n.x, 2) + std::pow(c.Y[0][k] - n.y, 2);
  }
  out.rms = out.found ? std::sqrt(s2 / out.found) : 0;
  DeallocaTuttoCalib(&c);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  omp_set_num_threads(1);
  const std::string dir = argc > 1 ? argv[1] : "";
  const int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  std::vector<int> kinds;
  for (int a = 3; a < argc; ++a) kinds.push_back(atoi(argv[a]));
  if (kinds.empty()) kinds = {6, 5, 4, 1, 2};

  const std::vector<SynthNode> nodes = SynthTargetLattice(10, 7, kPitch, kAngle, 512, 500, kPx, kPy);
  SynthTargetParams sp;
  sp.H = sp.W = 1024;
  sp.peak = 20000;
  sp.seed = 11;
  std::vector<SynthParticle> dots;
  for (const SynthNode &n : nodes) dots.push_back({n.x, n.y, sp.peak});
  std::vector<uint16_t> img = SynthTargetImage(sp, dots);

  if (!dir.empty()) {
    FILE *f = fopen((dir + "/target.u16").c_str(), "wb");
    FILE *t = fopen((dir + "/truth.txt").c_str(), "w");
    if (!f || !t) {
      fprintf(stderr, "cannot write into %s\n", dir.c_str());
      return 1;
    }
    fwrite(img.data(), sizeof(uint16_t), img.size(), f);
    fclose(f);
    for (const SynthNode &n : nodes) fprintf(t, "%d %d %.17g %.17g\n", n.i, n.j, n.x, n.y);
    fclose(t);
  }
  printf("%-8s %8s %10s %12s\n", "kind", "found", "rms_px", "time_ms");
  for (int k : kinds) {
    const Run r = detect(img, nodes, k, repeats);
    // Radial RMS (distance to the true centre), the measure the comparison uses.
    printf("%-8d %8d %10.4f %12.3f\n", k, r.found, r.rms, 1e3 * r.seconds);
  }
  return 0;
}
