// Calibration of one camera from rendered target images (the full pipeline:
// render, detect, order, calibrate), timed. Writes the detected dots and the
// truth for the side-by-side comparison with OpenCV (bench_calibrate.py).
//
//   bench_calibrate [out_dir] [repeats]
//
// Prints our distance RMS (Errrms), the focal-length and principal-point
// errors relative to the true focal length, and the median time of the
// calibration step (detection excluded), on one thread.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/Calibrazione.h"
#include "support/synth_calib_pipeline.h"

namespace {

struct Record {
  Calib c;
  Record() {
    memset(&c, 0, sizeof c);
    InitCalibVett(&c);
    InitParOptOrvEn(&c.ParOpt);
    c.NCam = 1;
    c.PercErrMax = 0.1;
    c.WinW = c.WinH = 15;
    c.Threshold = 0.55;
  }
  ~Record() { DeallocaTuttoCalib(&c); }
};

}  // namespace

int main(int argc, char **argv) {
  omp_set_num_threads(1);
  const std::string dir = argc > 1 ? argv[1] : "";
  const int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const int flagCal = 14;
  SynthCalibScene scene;
  Record r;
  Calib *c = &r.c;
  const int code = SynthCalibDetect(scene, c, flagCal);
  if (code) {
    fprintf(stderr, "detection failed with %d\n", code);
    return 1;
  }
  const std::vector<double> start(c->cost[0], c->cost[0] + c->NumCostCalib_All);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    std::copy(start.begin(), start.end(), c->cost[0]);
    const auto t0 = std::chrono::steady_clock::now();
    // A progress callback that never asks to stop: no console summaries.
    const int rc = calibrazione(c, [](int, char *, void *, void *) { return 0; }, nullptr);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (rc) {
      fprintf(stderr, "calibration failed with %d\n", rc);
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  Stat(c, 0);
  const double fTrue = scene.cam.f / scene.cam.pix;
  const double f = c->cost[0][8] / c->cost[0][18];
  const double pp = std::hypot(c->cost[0][9] - scene.cam.X0, c->cost[0][10] - scene.cam.Y0);

  if (!dir.empty()) {
    FILE *d = fopen((dir + "/dots.txt").c_str(), "w");
    FILE *t = fopen((dir + "/truth.txt").c_str(), "w");
    if (!d || !t) {
      fprintf(stderr, "cannot write into %s\n", dir.c_str());
      return 1;
    }
    for (int i = 0; i < c->Npti; ++i)
      fprintf(d, "%.17g %.17g %.17g %.17g %.17g\n", c->xVect[i], c->yVect[i], c->zVect[i],
              c->XVect[i], c->YVect[i]);
    fprintf(t, "%.17g %.17g %.17g %ld %ld\n", fTrue, scene.cam.X0, scene.cam.Y0, c->ImgW, c->ImgH);
    fclose(d);
    fclose(t);
  }
  printf("%-8s %8s %10s %12s %12s %12s\n", "method", "dots", "rms_px", "f_err_%", "pp_err_%",
         "time_ms");
  printf("%-8s %8d %10.4f %12.5f %12.5f %12.3f\n", "velix", c->Npti, c->Errrms,
         100 * std::fabs(f - fTrue) / fTrue, 100 * pp / fTrue, 1e3 * times[times.size() / 2]);
  return 0;
}
