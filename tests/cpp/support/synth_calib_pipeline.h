// The whole detection side of a calibration on rendered images: a known
// pinhole camera photographs a dotted target at several positions, the
// images are rendered (Gaussian dots), and every plane is detected and
// ordered as the application does it. Shared by the calibration tests and the
// calibration benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/Calib.h"
#include "calibration/PosizioneTom.h"
#include "foundation/all_deall.h"
#include "support/synth_camera.h"
#include "support/synth_target.h"

struct SynthCalibScene {
  SynthPinhole cam;  // the truth: f 2500 px, 600 mm away, tilted 15 degrees
  std::vector<double> zs = {-5, 0, 5};
  int half = 7;          // nodes -half..half in both directions
  double pitch = 10;     // mm
  int size = 1024;       // square image
  double sigma = 2.0;    // dot radius parameter (pixels)
  uint32_t seed = 11;
  std::vector<std::vector<uint16_t>> pixels;  // one image per position

  SynthCalibScene() { cam.Y0 = 512; }

  // Image point of target node (i, j) at position p.
  void Project(int i, int j, int p, double *X, double *Y) const {
    std::vector<double> k = cam.Row();
    TsaiHeiMatRot(i * pitch, j * pitch, zs[p], X, Y, k.data());
  }
};

// Sets up a one-camera record with the scene's images and detects every
// plane (model flagCal, procedure 0). 0, or the first failing code.
inline int SynthCalibDetect(SynthCalibScene &s, Calib *c, int flagCal) {
  const int nPos = static_cast<int>(s.zs.size());
  free(c->cam);
  c->cam = static_cast<int *>(malloc(sizeof(int)));
  if (!c->cam) return -1;
  c->cam[0] = 1;
  c->NCam = 1;
  c->Numpiani_PerCam = c->Numpiani = nPos;
  c->FlagCal = flagCal;
  c->TipoCal = 0;
  c->pasX = c->pasY = s.pitch;
  c->TipoTarget = 0;
  c->dx = c->dy = 0;  // single-level target: no offset of a second level
  c->FlagPos = 6;
  c->PercErrMax = 0.1;
  int r = AllocaCalibOr(c);
  if (r) return r;
  for (int p = 0; p < nPos; ++p) {
    c->W[p] = c->H[p] = 2;
    c->dColPix[p] = c->dRigPix[p] = 20;
    c->flagPlane[p] = 7;
    c->z[p] = s.zs[p];
  }
  if ((r = InitMappFunction(flagCal, &c->mapFun, &c->NumCostCalib, &c->NumCostCalib_All)))
    return r;
  if ((r = AllocaCalibPos(c))) return r;
  c->ImgW = c->ImgH = s.size;
  s.pixels.assign(nPos, {});
  SynthTargetParams tp;
  tp.H = tp.W = s.size;
  tp.sigma = s.sigma;
  tp.peak = 20000;
  tp.seed = s.seed;
  for (int p = 0; p < nPos; ++p) {
    std::vector<SynthParticle> dots;
    for (int i = -s.half; i <= s.half; ++i)
      for (int j = -s.half; j <= s.half; ++j) {
        double X, Y;
        s.Project(i, j, p, &X, &Y);
        dots.push_back({X, Y, tp.peak});
      }
    tp.seed = s.seed + p;
    s.pixels[p] = SynthTargetImage(tp, dots);
    handmade_aligned_free(c->img[p]);
    c->img[p] = SynthTargetRows(s.pixels[p], s.size, s.size);
  }
  // Reference points as a user clicks them (within a pixel), for all planes
  // first: sizing the grids may clear every plane.
  for (int p = 0; p < nPos; ++p) {
    double pts[6];
    s.Project(0, 0, p, &pts[0], &pts[1]);
    s.Project(1, 0, p, &pts[2], &pts[3]);
    s.Project(0, 1, p, &pts[4], &pts[5]);
    pts[0] += 0.4;
    pts[3] -= 0.3;
    pts[5] += 0.5;
    if ((r = calcolaAng(c, pts, p))) return r;
  }
  c->piano = 0;
  if ((r = AzzeraPiano(c))) return r;
  for (int p = 0; p < nPos; ++p) {
    c->piano = p;
    AzzeraMemoriaPiano(c);
    if ((r = posizioneTom(c))) return r;
    c->flagPlane[p] = 0;
  }
  if ((r = AllVect(c))) return r;
  c->cost[0][17] = 1.0;  // x scale and pixel size: given, not fitted
  c->cost[0][18] = s.cam.pix;
  return 0;
}
