// Anisotropic diffusion throughput: square neighbourhood s = 2, mirror border,
// 5 passes on a 1024 x 1024 image, best of several repeats. Prints one line
// "threads <n> ms_per_pass <t>" per thread count asked for.
// Usage: bench_anidiff [threads ...]   (default: 1 and 8)
// bench/bench_anidiff.py runs it beside the NumPy/SciPy baseline.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "preproc/imgPreProc.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> threads;
  for (int i = 1; i < argc; i++) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 8};
  const int H = 1024, W = 1024, passes = 5, repeats = 7;
  std::vector<uint16_t> src((size_t)H * W);
  for (int i = 0; i < H; i++)
    for (int j = 0; j < W; j++)
      src[(size_t)i * W + j] = (uint16_t)((i * 37 + j * 101 + ((i * j) % 13) * 53) % 997 + 100);
  for (int nt : threads) {
    AniDiff a{};
    a.nIt = passes + 1;
    a.K = 200;
    a.lam = 0.2;
    a.semiLen = 2;
    a.flagFilter = 1;
    a.flagBC = 0;
    a.numThreads = nt;
    a.imgH = H;
    a.imgW = W;
    if (checkAniDif(&a) || allAniDiff(&a)) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
      for (int i = 0; i < H; i++)
        for (int j = 0; j < W; j++) a.img[i][j] = src[(size_t)i * W + j];
      const double t0 = now();
      aniDiff(&a);
      const double t = now() - t0;
      if (t < best) best = t;
    }
    std::printf("threads %d ms_per_pass %.3f\n", nt, best * 1e3 / passes);
    deallocAniDiff(&a);
  }
  return 0;
}
