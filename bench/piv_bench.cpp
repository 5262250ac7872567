// Whole-run speed of the iterative engine: a synthetic pair with a uniform
// shift, windows 64 -> 32 -> 16, steps 32 -> 16 -> 8, two final iterations,
// cubic B-spline deformation and predictor (IntIniz = IntFin = IntVel = 53),
// on one thread and on all cores. Prints the median wall time of a run, the
// final vectors per second, the RMS error against the known shift and where
// the time goes (the run's own phase times).
// Blank pairs: the bottom part of both images set to 0, as walls, shadows and
// masks leave it. The correlation finds nothing there, so every vector of
// that part is replaced from the textured part, up to the whole blank height
// away; such a run should cost little more than the unmasked pair (the
// "x clear" column: run time over the unmasked run of the same size and
// thread count). The RMS error covers the vectors whose windows lie in the
// textured part.
// Usage: piv_bench [--no-cap] [--threads n,m,..] [--blank p,q,..] [repeats]
//                  [image size ...]
//   --no-cap     teams as asked for even when other processes hold cores
//                (raw scaling on a machine that is not quiet)
//   --threads    thread counts to time (default 1 and all cores)
//   --blank      percentages of the image height blanked, for every size
//                given (default 0; without sizes the table is 512 and 1024
//                clear, 1024 half and three-quarters blank)
// Before the runs it prints how much more work each thread count gets done
// than one thread on a compute-bound loop: the scaling the machine itself
// allows at that moment (on a virtual machine or a busy host often well
// under the thread count), the yardstick for the engine's own scaling.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/ProcPiv.h"
#include "support/synth_particles.h"

namespace {

int quiet(Tom_Real, int, void *) { return 0; }

struct Result {
  double wall, rms, tProc, tDist, tExtr, tValid, tInit;
  int vectors;
};

// clearRows: image rows 0..clearRows-1 hold particles, the rest is blank.
Result runOnce(int size, int clearRows, int threads, float **A, float **B, double dx, double dy) {
  static int Hc[] = {64, 32, 16}, Hs[] = {32, 16, 8}, MaxD[] = {-2, -4}, zero[] = {0};
  PIV_Input in;
  std::memset(static_cast<void *>(&in), 0, sizeof(in));
  DefaultValues(&in);
  in.ImgH = in.ImgW = size;
  in.RisX = in.RisY = 1.0f;
  in.dt = 1000.0f;
  in.HCellaVec = in.WCellaVec = Hc;
  in.HOverlapVec = in.WOverlapVec = Hs;
  in.DimHCellaVec = in.DimWCellaVec = in.DimHOverlapVec = in.DimWOverlapVec = 3;
  in.MaxDispInCCVec = MaxD;
  in.DimMaxDispInCCVec = 2;
  in.FlagCalcVelVec = in.FlagWindowingVec = in.SemiDimCalcVelVec = in.FlagDirectCorrVec = zero;
  in.DimFlagCalcVelVec = in.DimFlagWindowingVec = in.DimSemiDimCalcVelVec = in.DimFlagDirectCorrVec = 1;
  in.numInitIt = 3;
  in.NIterazioni = 2;
  in.IntIniz = in.IntFin = in.IntVel = 53;
  in.IntCorr = 3;  // the quick start's estimator
  in.FlagNumThreads = threads;
  in.TipoImg = 0;
  in.rImgA = A;
  in.rImgB = B;
  in.Out = quiet;
  OutputVar out;
  InitOutVar(&out);
  const double t0 = omp_get_wtime();
  const int rc = Process(&in, &out);
  Result r{omp_get_wtime() - t0, NAN, out.tProc, out.tDistorte, out.tExtrVel, out.tValid, out.tInit, 0};
  if (rc == 0) {
    double s = 0;
    int n = 0;
    for (int i = 2; i < out.NRigVet; ++i)
      for (int j = 2; j < out.NColVet; ++j) {
        if (out.y[i][j] + 8 + std::fabs(dy) > clearRows) continue;  // window reaches the blank
        const double eu = out.u[i][j] / 10.0 - dx, ev = out.v[i][j] / 10.0 - dy;
        s += eu * eu + ev * ev;
        n += 2;
      }
    r.rms = std::sqrt(s / n);
    r.vectors = out.NColVet * out.NRigVet;
  } else {
    std::fprintf(stderr, "Process returned %d\n", rc);
  }
  FreeOutVar(&out);
  return r;
}

volatile float computeSink;  // keeps the loop below from being dropped

// Seconds `n` threads take for one thread's share each of independent
// multiply-adds over a first-level-cache array.
double computeLoop(int n) {
  float sink = 0.0f;
  const double t0 = omp_get_wtime();
#pragma omp parallel num_threads(n) reduction(+ : sink)
  {
    alignas(64) float a[256];
    for (int i = 0; i < 256; ++i) a[i] = 0.001f * static_cast<float>(i + omp_get_thread_num());
    for (int it = 0; it < 2000000; ++it)
#pragma omp simd
      for (int i = 0; i < 256; ++i) a[i] = a[i] * 0.9999f + 0.0001f;
    for (float x : a) sink += x;
  }
  computeSink = sink;
  return omp_get_wtime() - t0;
}

// Work of `threads` threads on that loop relative to one thread: the median
// of five ratios, each from one thread and then the team run back to back
// (the machine's speed drifts within seconds on a shared host).
double computeScaling(int threads) {
  std::vector<double> r;
  for (int k = 0; k < 5; ++k) {
    const double one = computeLoop(1);
    r.push_back(threads * one / computeLoop(threads));
  }
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> threadList;
  std::vector<int> blankList;
  int k = 1;
  for (; k < argc && argv[k][0] == '-'; ++k) {
    if (std::strcmp(argv[k], "--no-cap") == 0) {
      ParFreeCoreCapForTest(1024);
    } else if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc) {
      for (char *t = std::strtok(argv[++k], ","); t; t = std::strtok(nullptr, ","))
        threadList.push_back(std::max(1, std::atoi(t)));
    } else if (std::strcmp(argv[k], "--blank") == 0 && k + 1 < argc) {
      for (char *t = std::strtok(argv[++k], ","); t; t = std::strtok(nullptr, ","))
        blankList.push_back(std::min(99, std::max(0, std::atoi(t))));
    }
  }
  const int repeats = k < argc ? std::max(1, std::atoi(argv[k++])) : 5;
  struct Case {
    int size, blank;  // image side, percent of its height blanked
  };
  std::vector<Case> cases;
  if (blankList.empty()) blankList = {0};
  for (; k < argc; ++k)
    for (int b : blankList) cases.push_back({std::atoi(argv[k]), b});
  if (cases.empty()) cases = {{512, 0}, {1024, 0}, {1024, 50}, {1024, 75}};
  const int cores = omp_get_num_procs();
  if (threadList.empty()) threadList = {1, cores};
  std::printf("machine: a compute-bound loop");
  for (int threads : threadList)
    if (threads > 1) std::printf(", %d threads %.2fx", threads, computeScaling(threads));
  std::printf(" the work of one thread\n");
  const double dx = 3.25, dy = -1.5;
  std::printf("%6s %6s %7s %10s %7s %12s %9s | %7s %7s %7s %7s %7s (ms, median run)\n", "size",
              "blank", "threads", "run ms", "x clear", "vectors/s", "rms px", "corr", "deform",
              "extrap", "valid", "init");
  std::vector<std::pair<int, int>> clearKey;  // (size, threads) of each clear median
  std::vector<double> clearWall;
  for (const Case &c : cases) {
    const int size = c.size, clearRows = size - size * c.blank / 100;
    SynthParams p;
    p.H = p.W = size;
    p.seed = 3;
    std::vector<float> a, b;
    SynthPairUniform(p, dx, dy, a, b);
    for (size_t n = static_cast<size_t>(clearRows) * size; n < a.size(); ++n) a[n] = b[n] = 0.0f;
    float **A = SynthToMatrix(a, size, size), **B = SynthToMatrix(b, size, size);
    for (int threads : threadList) {
      runOnce(size, clearRows, threads, A, B, dx, dy);  // warm-up (FFTW plans, page faults)
      std::vector<Result> rs;
      for (int k = 0; k < repeats; ++k) rs.push_back(runOnce(size, clearRows, threads, A, B, dx, dy));
      std::sort(rs.begin(), rs.end(), [](const Result &x, const Result &y) { return x.wall < y.wall; });
      const Result &m = rs[rs.size() / 2];
      double ratio = NAN;
      for (size_t n = 0; n < clearKey.size(); ++n)
        if (clearKey[n] == std::make_pair(size, threads)) ratio = m.wall / clearWall[n];
      if (c.blank == 0) {
        clearKey.push_back({size, threads});
        clearWall.push_back(m.wall);
        ratio = 1.0;
      }
      std::printf("%6d %5d%% %7d %10.2f %7.2f %12.0f %9.4f | %7.2f %7.2f %7.2f %7.2f %7.2f\n", size,
                  c.blank, threads, m.wall * 1e3, ratio, m.vectors / m.wall, m.rms, m.tProc * 1e3,
                  m.tDist * 1e3, m.tExtr * 1e3, m.tValid * 1e3, m.tInit * 1e3);
    }
    handmade_aligned_free(A);
    handmade_aligned_free(B);
  }
  return 0;
}
