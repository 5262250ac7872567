// Speed of the stereo batch job against the 2-D batch job: 8 image numbers
// of a synthetic two-camera experiment (pinholes at +-30 deg, 1280 x 1280
// camera images) whose common zone rectifies to about 1024 x 1024 pixels,
// through the stereo job in rectification mode 0 (the job rectifies, maps made
// once per job) and mode 1 (the PIV de-warps inside every iteration), and the
// 2-D batch job on the same 8 camera-0 pairs (a 1024 x 1024 part) with the
// same process file. All jobs run through the dispatcher with FlagParallel 1.
// Prints the best of the repeats of each and the ratios to the 2-D job
// (goals: mode 0 at most 2.6x, mode 1 at most 3x; the stereo job runs two
// PIV runs per number).
// Usage: bench_stereo_job [repeats]
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "piv/Vezo.h"
#include "stereo/StereoCost.h"
#include "stereo/mapping.h"
#include "stereo/stereo_scene.h"
#include "support/scratch_dir.h"
#include "support/synth_particles.h"

namespace {

constexpr int kLato = 1280;
constexpr double kCentro = 640;
constexpr float kZona = 85.0f;  // zone +-85 mm: about 1020 x 1020 rectified pixels

rig::Pinhole Camera(int k) {
  return rig::Pinhole(0, rig::Angolo(k), 0, 0, 0, rig::kT3, rig::kF, kCentro, kCentro, rig::kPix);
}

bool ScriviCal(const std::string &path, int k) {
  double c[28];
  rig::CostantiPinhole(c, rig::Angolo(k));
  c[9] = c[10] = kCentro;
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "%%SP00015\n%% bench camera %d\n10, Calibration type\n19, # of parameters\n", k);
  for (int i = 0; i < 19; i++) std::fprintf(f, "%.14e,\t\tParameter %d\n", c[i], i);
  std::fclose(f);
  return true;
}

bool ScriviImmagini(const std::string &dir, int n) {
  std::mt19937 g(11 + n);
  std::uniform_real_distribution<double> u(-kZona - 8, kZona + 8), uz(-0.5, 0.5), up(0.7, 1.3);
  const int nPart = static_cast<int>((2 * kZona + 16) * (2 * kZona + 16) * 1.6);
  SynthParams p;
  p.H = p.W = kLato;
  p.diameter = 3.0;
  std::vector<SynthParticle> parti[2][2];
  for (int i = 0; i < nPart; i++) {
    const double x = u(g), y = u(g), z = uz(g), peak = 800 * up(g);
    double d[3];
    scena::NonUniforme(x, y, d);
    for (int e = 0; e < 2; e++) {
      const double s = e == 0 ? -0.5 : 0.5;
      const double P[3] = {x + s * d[0], y + s * d[1], z + s * d[2]};
      for (int k = 0; k < 2; k++) {
        double X, Y;
        Camera(k).Proietta(P, &X, &Y);
        parti[k][e].push_back({X, Y, peak});
      }
    }
  }
  char num[8];
  std::snprintf(num, sizeof num, "%04d", n);
  for (int k = 0; k < 2; k++)
    for (int e = 0; e < 2; e++) {
      float **m = SynthToMatrix(SynthRender(p, parti[k][e]), kLato, kLato);
      const std::string nome =
          dir + "img" + std::to_string(k) + "_" + num + (e == 0 ? "a" : "b") + ".b16";
      const int r = m ? scrivib16(nome.c_str(), kLato, kLato, m, 0) : -1;
      handmade_aligned_free(m);
      if (r != 0) return false;
    }
  return true;
}

// The rectified size of the common zone, as the stereo job finds it.
void DimensioneRaddrizzata(int *H, int *W) {
  rig::Rig r;
  for (int k = 0; k < 2; k++) {
    r.dp.cost[k][9] = r.dp.cost[k][10] = kCentro;
    InitCostMappFunction(10, r.dp.cost[k], &r.dp.IntPar);
  }
  r.dp.ImgH = r.dp.ImgW = kLato;
  r.dp.FlagZonaCom = 0;
  r.dp.xinfZC = r.dp.yinfZC = -kZona;
  r.dp.xsupZC = r.dp.ysupZC = kZona;
  *H = *W = 0;
  if (ZonaCom(&r.dp) >= 0) {
    *H = r.dp.ImgHRad;
    *W = r.dp.ImgWRad;
  }
}

std::string JobStereo(const std::string &dir, int modo) {
  char t[4096];
  std::snprintf(t, sizeof t,
                "%%SP10008\ncam, calib\npiano, plane\n%s, calib dir\n1, FlagParallel\n53, FlagInt\n"
                "%d, mode\n0, salvarad\n1, first\n8, last\n4, digits\nimg, root\n%s, in dir\n"
                ".b16, ext\nout, out root\n%sout%d/, out dir\n.plt, out ext\n0, OutFlag\n"
                "1, WrtFlag\n0, row\n0, col\n%d, row end\n%d, col end\n0, FlagZonaCom\n"
                "%g, xinf\n%g, yinf\n%g, xsup\n%g, ysup\n0, FlagRis\n1000, dt\n1, Sfas\n"
                "0, rot\n0, log\n0, StatFlag\n%sproc.cfg, process\n",
                dir.c_str(), modo, dir.c_str(), dir.c_str(), modo, kLato, kLato, -kZona, -kZona,
                kZona, kZona, dir.c_str());
  return t;
}

std::string Job2D(const std::string &dir) {
  char t[4096];
  std::snprintf(t, sizeof t,
                "%%QV10002\n1, first\n8, last\n4, digits\nimg0_, root\n%s, in dir\n.b16, ext\n"
                "out, out root\n%sout2d/, out dir\n.plt, out ext\n1, FlagParallel\n1, ModoImg\n"
                "1, RisX\n1, RisY\n1, dt\n1024, ImgH\n1024, ImgW\n128, row\n128, col\n"
                "%sproc.cfg, process\n0, rot img\n0, rot vel\n0, mirror\n0, sign\n0, log\n"
                "0, StatFlag\n0, OutFlag\n1, WrtFlag\n",
                dir.c_str(), dir.c_str(), dir.c_str());
  return t;
}

double Esegui(const std::string &dir, const std::string &nome, const std::string &testo) {
  const std::string job = dir + nome, main = dir + "main_" + nome;
  FILE *f = std::fopen(job.c_str(), "w");
  std::fputs(testo.c_str(), f);
  std::fclose(f);
  f = std::fopen(main.c_str(), "w");
  std::fprintf(f, "%%SP00001\n1, jobs\n%s, job\n", job.c_str());
  std::fclose(f);
  char msg[MAX_CHAR] = "";
  const double t0 = omp_get_wtime();
  const int r = VEZO_Run(main.c_str(), msg);
  const double t = omp_get_wtime() - t0;
  if (r != 0) std::fprintf(stderr, "%s failed: %s\n", nome.c_str(), msg);
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  const int ripetizioni = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const std::string d = MakeScratchDir("bench_stereo_");
  if (d.empty()) return 1;
  const std::string dir = d + "/";
  std::printf("writing 8 numbers of %d x %d camera pairs into %s ...\n", kLato, kLato, d.c_str());
  bool ok = ScriviCal(dir + "cam0.cal", 0) && ScriviCal(dir + "cam1.cal", 1) &&
            ScriviCostPiano((dir + "piano.clz").c_str(), 0, 0, 0, 1) == 0;
  for (int n = 1; n <= 8 && ok; n++) ok = ScriviImmagini(dir, n);
  FILE *f = std::fopen((dir + "proc.cfg").c_str(), "w");
  if (!ok || !f) return 1;
  std::fputs(scena::Processo().c_str(), f);
  std::fclose(f);
  for (const char *s : {"out0", "out1", "out2d"}) std::filesystem::create_directories(dir + s);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(d.c_str()) != 0) return 1;

  double best[3] = {1e30, 1e30, 1e30};
  for (int r = 0; r < ripetizioni; r++) {
    best[0] = std::min(best[0], Esegui(dir, "piv2d.cfg", Job2D(dir)));
    best[1] = std::min(best[1], Esegui(dir, "stereo0.cfg", JobStereo(dir, 0)));
    best[2] = std::min(best[2], Esegui(dir, "stereo1.cfg", JobStereo(dir, 1)));
  }
  int H, W;
  DimensioneRaddrizzata(&H, &W);
  std::printf("\nrectified zone %d x %d (%.2f%% of 1024 x 1024)\n", W, H,
              100.0 * H * W / (1024.0 * 1024.0));
  std::printf("%d threads, best of %d\n", omp_get_max_threads(), ripetizioni);
  std::printf("%-28s %10s %8s %8s\n", "job", "seconds", "ratio", "goal");
  std::printf("%-28s %10.3f %8s %8s\n", "2-D batch (camera 0)", best[0], "1.00", "");
  std::printf("%-28s %10.3f %8.2f %8s\n", "stereo, job rectifies", best[1], best[1] / best[0],
              "<= 2.6");
  std::printf("%-28s %10.3f %8.2f %8s\n", "stereo, PIV de-warps", best[2], best[2] / best[0],
              "<= 3.0");
  if (chdir(cwd) != 0) return 1;
  std::filesystem::remove_all(dir);
  return 0;
}
