// A recorded stereo experiment for the end-to-end tests of the stereo batch
// jobs: particles scattered in a sheet 1 mm thick around a laser plane, moved
// by a known three-component displacement, seen by the two pinholes of the
// rig (stereo_rig.h, the test's own projection) and rendered as Gaussian
// images (support/synth_particles.h) into b16 files; the calibration files of
// both cameras; and the job files of the stereo, Soloff and disparity jobs.
//
// Units: world mm. The truth D(x, y) is the displacement of a particle whose
// mid-time position is (x, y, z): exposure A shows it at P - D/2, exposure B
// at P + D/2, so a field measured by symmetric window deformation compares
// with D at the vector's own position.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/OutFunImg.h"
#include "foundation/all_deall.h"
#include "stereo/StereoCost.h"
#include "stereo_rig.h"
#include "support/process_cfg.h"
#include "support/synth_particles.h"

namespace scena {

using Campo = std::function<void(double x, double y, double D[3])>;

// The common zone of every job (world mm).
constexpr float kXinf = -16, kYinf = -14, kXsup = 16, kYsup = 14;
// Processed part of both cameras' 512 x 512 images: rows and columns
// [kParte0, kParte1).
constexpr int kParte0 = 136, kParte1 = 376;

// Uniform and smooth non-uniform truths, displacements of 3 to 6 rectified
// pixels (1 px is about 0.167 mm).
inline void Uniforme(double, double, double D[3]) {
  D[0] = 0.55;
  D[1] = -0.40;
  D[2] = 0.35;
}
inline void NonUniforme(double x, double y, double D[3]) {
  D[0] = 0.60 + 0.10 * std::sin(2 * M_PI * y / 60.0);
  D[1] = -0.45 + 0.10 * std::cos(2 * M_PI * x / 60.0);
  D[2] = 0.30 + 0.10 * std::sin(2 * M_PI * (x + y) / 80.0);
}

// Writes the library's constant file of rig camera k (pinhole, code 10; with
// a fourth-order radial distortion k2, in mm^-4 of the sensor, the
// pinhole-with-distortion code 14 with every other distortion term 0).
inline bool ScriviCal(const std::string &path, int k, bool identiche = false, double k2 = 0) {
  double c[28];
  rig::CostantiPinhole(c, rig::Angolo(identiche ? 0 : k));
  c[14] = k2;
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "%%SP00015\n%% rig camera %d\n%d, Calibration type\n19, # of parameters\n", k,
               k2 != 0 ? 14 : 10);
  for (int i = 0; i < 19; i++) std::fprintf(f, "%.14e,\t\tParameter %d\n", c[i], i);
  std::fclose(f);
  return true;
}

// Image numbers first..last of a sheet z = piano(x, y) +- spessore / 2 mm
// moved by D,
// files dir + "img" + k + "_" + nnnn + "a"/"b" + ".b16". Returns false when a
// file cannot be written.
inline bool ScriviImmagini(const std::string &dir, int first, int last, const Campo &D,
                           const float piano[3], unsigned seed = 7, double spessore = 1.0) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> ux(kXinf - 6, kXsup + 6), uy(kYinf - 6, kYsup + 6),
      uz(-0.5 * spessore, 0.5 * spessore), up(0.7, 1.3);
  const int nPart = static_cast<int>((kXsup - kXinf + 12) * (kYsup - kYinf + 12) * 1.6);
  SynthParams p;
  p.H = p.W = rig::kLato;
  p.diameter = 3.0;
  for (int n = first; n <= last; n++) {
    std::vector<SynthParticle> parti[2][2];  // [camera][exposure]
    for (int i = 0; i < nPart; i++) {
      const double x = ux(g), y = uy(g);
      const double z = piano[0] + piano[1] * x + piano[2] * y + uz(g);
      const double peak = 800.0 * up(g);
      double d[3];
      D(x, y, d);
      for (int e = 0; e < 2; e++) {
        const double s = e == 0 ? -0.5 : 0.5;
        const double P[3] = {x + s * d[0], y + s * d[1], z + s * d[2]};
        for (int k = 0; k < 2; k++) {
          double X, Y;
          rig::Camera(k).Proietta(P, &X, &Y);
          parti[k][e].push_back({X, Y, peak});
        }
      }
    }
    char num[8];
    std::snprintf(num, sizeof num, "%04d", n);
    for (int k = 0; k < 2; k++)
      for (int e = 0; e < 2; e++) {
        std::vector<float> img = SynthRender(p, parti[k][e]);
        float **m = SynthToMatrix(img, p.H, p.W);
        const std::string nome =
            dir + "img" + std::to_string(k) + "_" + num + (e == 0 ? "a" : "b") + ".b16";
        const int r = m ? scrivib16(nome.c_str(), p.W, p.H, m, 0) : -1;
        handmade_aligned_free(m);
        if (r != 0) return false;
      }
  }
  return true;
}

// PIV process file: windows 48 then 32 (steps 24, 16), three final
// iterations with cubic B-spline deformation, no validation. The fine
// schedule ends on windows of 16 (steps 16, 8, 4), the one the classic
// disparity of a thick sheet needs: particles spread through the thickness
// give a flat-topped correlation peak whose maximum wanders over a few
// pixels whatever the window size, so the plane fit gains from many
// independent windows, not from large ones.
inline std::string Processo(bool fine = false) {
  return ProcessCfgText(fine ? "[48 32 16]" : "[48 32]", fine ? "[16 8 4]" : "[24 16]", 3,
                        "53, image scheme (cubic B-spline)");
}
constexpr int kPassoFinale = 16;

// The settings of a stereo, Soloff or disparity job file.
struct Job {
  std::string dir;            // calibration, plane, images and process file
  std::string inDir;          // images, when not in dir
  std::string imgRoot = "img";  // image name root
  std::string outDir;         // outputs
  std::string outRoot = "out";
  std::string cal = "cam";      // ".cal" root: cal0.cal, cal1.cal
  std::string piano = "piano";  // ".clz" root (stereo, Soloff)
  std::string proc = "proc.cfg";
  std::string inExt = ".b16", outExt = ".plt";
  int parallel = 1, flagInt = 53, modo = 0, salvarad = 0;
  int first = 1, last = 4;
  int outFlag = 1, wrt = 1;
  int flagRis = 0;
  double dt = 1000;
  int sfas = 1, statFlag = 0, flagImgTau = 0, niter = 3;
  int numVetx = 15, numVety = 13;
  int digit = 4;
  long flagLog = 0;
  // Averaged-correlation cells: 6 x 5 of them on the zone's 192 x 168
  // rectified pixels.
  int cella = 48, passoCella = 24;
  // The common zone as written in the file (the cases of a swapped zone
  // exchange two bounds), the processed part (first row and column, the row
  // and column where it ends) and the orientation it is read in.
  float xinf = kXinf, yinf = kYinf, xsup = kXsup, ysup = kYsup;
  int rigaInizio = kParte0, colonnaInizio = kParte0;
  int rigaFine = kParte1, colonnaFine = kParte1;
  int rotImg = 0;

  void Zona(std::ostringstream &s) const {
    s << xinf << ", xinfZC\n" << yinf << ", yinfZC\n" << xsup << ", xsupZC\n" << ysup
      << ", ysupZC\n";
  }

  void Comuni(std::ostringstream &s) const {
    s << first << ", FirstImg\n" << last << ", LastImg\n" << digit << ", Digit\n" << imgRoot
      << ", ImgRoot\n"
      << (inDir.empty() ? dir : inDir) << ", InDir\n" << inExt << ", InExt\n"
      << outRoot << ", OutRoot\n" << outDir << ", OutDir\n" << outExt << ", OutExt\n"
      << outFlag << ", OutFlag\n" << wrt << ", WrtFlag\n"
      << rigaInizio << ", RigaPart\n" << colonnaInizio << ", ColPart\n"
      << rigaFine << ", row end\n" << colonnaFine << ", column end\n"
      << "0, FlagZonaCom\n";
    Zona(s);
  }
  std::string Stereo() const {
    std::ostringstream s;
    s << "%SP10008\n" << cal << ", calibration root\n" << piano << ", plane root\n" << dir
      << ", calibration dir\n" << parallel << ", FlagParallel\n" << flagInt << ", FlagInt\n"
      << modo << ", rectification mode\n" << salvarad << ", salvarad\n";
    Comuni(s);
    s << flagRis << ", FlagRis\n" << dt << ", dt\n" << sfas << ", Sfas\n" << rotImg
      << ", FlagRotImg\n"
      << flagLog << ", FlagLog\n" << statFlag << ", StatFlag\n" << dir << proc << ", process\n";
    return s.str();
  }
  std::string Soloff() const {
    std::ostringstream s;
    s << "%SP10009\n" << cal << ", calibration root\n" << piano << ", plane root\n" << dir
      << ", calibration dir\n" << parallel << ", FlagParallel\n" << numVetx << ", NumVetx\n"
      << numVety << ", NumVety\n";
    Comuni(s);
    s << flagRis << ", FlagRis\n" << dt << ", dt\n" << sfas << ", Sfas\n" << rotImg
      << ", FlagRotImg\n"
      << flagLog << ", FlagLog\n" << statFlag << ", StatFlag\n" << dir << proc << ", process\n";
    return s.str();
  }
  // "%SP10006" (averaged correlation); the start plane is the calibration
  // folder's OutRoot ".clz" when there is one.
  std::string AvgCorr() const {
    std::ostringstream s;
    s << "%SP10006\n" << cal << ", calibration root\n" << dir << ", calibration dir\n"
      << imgRoot << ", ImgRoot\n" << inExt << ", InExt\n" << (inDir.empty() ? dir : inDir)
      << ", InDir\n"
      << first << ", FirstImg\n" << last << ", LastImg\n" << digit << ", Digit\n"
      << rigaInizio << ", RigaPart\n" << colonnaInizio << ", ColPart\n" << rigaFine
      << ", row end\n" << colonnaFine << ", column end\n" << sfas << ", Sfas\n" << flagImgTau
      << ", FlagImgTau\n"
      << outRoot << ", OutRoot\n" << outDir << ", OutDir\n" << flagInt << ", FlagInt\n"
      << "0, FlagZonaCom\n" << niter << ", Niter\n" << cella << ", HCella\n" << cella
      << ", WCella\n" << passoCella << ", HGrid\n" << passoCella << ", WGrid\n"
      << "8, N_NormEpi\n2, RaggioFiltro\n0.3, SogliaCor\n3, numStd\n5, nIterMaxValid\n";
    Zona(s);
    return s.str();
  }
  std::string Disparity() const {
    std::ostringstream s;
    s << "%SP00005\n" << cal << ", calibration root\n" << dir << ", calibration dir\n" << flagInt
      << ", FlagInt\n" << salvarad << ", salvarad\n";
    Comuni(s);
    s << sfas << ", Sfas\n" << rotImg << ", FlagRotImg\n" << flagImgTau << ", FlagImgTau\n"
      << flagLog << ", FlagLog\n" << statFlag << ", StatFlag\n" << niter << ", Niter\n" << dir
      << proc << ", process\n";
    return s.str();
  }
};

// A Tecplot file read back: variables by name, values [j][i] (1-based).
struct Tabella {
  int I = 0, J = 0, nVar = 0;
  char **nomi = nullptr;
  Tom_Real ***campi = nullptr;
  bool ok = false;
  explicit Tabella(const std::string &path) {
    ok = Tecinput(path.c_str(), &nomi, &I, &J, &campi, &nVar) == 0;
  }
  ~Tabella() {
    if (ok) DeallocTecinput(nomi, campi, nVar);
  }
  Tabella(const Tabella &) = delete;
  Tabella &operator=(const Tabella &) = delete;
  Tom_Real **Var(const std::string &nome) const {
    for (int v = 0; v < nVar; v++)
      if (nome == nomi[v + 1]) return campi[v];
    return nullptr;
  }
};

}  // namespace scena
