// Line-of-sight files of the calibrated cameras.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "calibration/Calibrazione.h"
#include "camera/MapFun_inv.h"
#include "foundation/SafeWrite.h"

namespace {

// For each camera, writes one binary file of line-of-sight segments. The file starts with two
// int64 values, ImgH then ImgW, in native byte order. ImgH rows follow, each holding ImgW pixels
// of six floats: the world points where that pixel's line of sight meets this camera's lowest and
// highest plane z. Returns 0; -1 when constants, mapping function, z or a positive image size is
// missing; -2 on a name, open, write or commit failure, with earlier cameras' new files left
// written.
int WriteLines(Calib *c, fptrCalibMsg cb, void *userArg) {
  if (!c || !c->cost || !c->mapFun || !c->z || c->ImgW <= 0 || c->ImgH <= 0) return -1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> row(6 * static_cast<size_t>(c->ImgW));
  char msg[MAX_CHAR];
  for (int cam = 0; cam < c->NCam; ++cam) {
    // The z range spans this camera's planes only. For example, planes at z = -5, 0 and 5 give
    // zMin = -5 and zMax = 5.
    double zMin = c->z[cam * c->Numpiani_PerCam], zMax = zMin;
    for (int j = 1; j < c->Numpiani_PerCam; ++j) {
      zMin = std::fmin(zMin, c->z[j + cam * c->Numpiani_PerCam]);
      zMax = std::fmax(zMax, c->z[j + cam * c->Numpiani_PerCam]);
    }
    const std::string name = std::string(c->percorsoOut) + c->NomeFileOut +
                             std::to_string(std::abs(c->cam[cam])) + ".bin";
    if (name.size() >= MAX_CHAR) return -2;
    snprintf(c->nomeFile, MAX_CHAR, "%s", name.c_str());
    // Replaces an earlier file only when complete.
    ReplaceFile out;
    if (!out.Open(name.c_str())) return -2;
    FILE *f = out.fp();
    // Any failed write clears ok, which stops the row loop and discards the temporary at the check
    // below.
    const int64_t dims[2] = {c->ImgH, c->ImgW};
    bool ok = fwrite(dims, sizeof dims, 1, f) == 1;
    // Each pixel starts from its neighbour's solution: the Newton inversion
    // then needs a step or two.
    float sx = 0, sy = 0;
    int lastTenth = -1;
    for (long r = 0; r < c->ImgH && ok; ++r) {
      // Integer tenths of the rows done, so the callback fires about ten times. With ImgH = 1000
      // it fires at rows 0, 100, 200 and so on.
      const int tenth = static_cast<int>(10 * r / c->ImgH);
      if (cb && tenth != lastTenth) {
        lastTenth = tenth;
        snprintf(msg, MAX_CHAR, "Writing output file for camera %d: %.0f%%  \r\nPlease wait", cam,
                 100.0 * r / c->ImgH);
        cb(0, msg, userArg, nullptr);
      }
      for (long col = 0; col < c->ImgW; ++col) {
        Tom_Real P1[3] = {sx, sy, static_cast<Tom_Real>(zMin)};
        Tom_Real P2[3] = {sx, sy, static_cast<Tom_Real>(zMax)};
        float *o = &row[6 * static_cast<size_t>(col)];
        // Pixels are inverted in full-sensor coordinates (ColPart and RigaPart added). A result of
        // 0 means P1 and P2 now hold the points at zMin and zMax.
        if (MaxMinImg2Vol(P1, P2, c->cost[cam], c->mapFun, static_cast<Tom_Real>(c->ColPart + col),
                          static_cast<Tom_Real>(c->RigaPart + r), 0) == 0) {
          for (int i = 0; i < 3; ++i) {
            o[i] = P1[i];
            o[3 + i] = P2[i];
          }
          sx = P1[0];
          sy = P1[1];
        } else {
          // A pixel that cannot be inverted gets six NaNs. The next pixel then starts from x = y =
          // 0 instead of a neighbour's solution.
          for (int i = 0; i < 6; ++i) o[i] = nan;
          sx = sy = 0;
        }
      }
      // Each row is written whole, after all its columns are computed.
      ok = fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
    }
    if (!ok) return -2;  // the temporary is discarded
    if (out.Commit() != 0) return -2;
  }
  return 0;
}

}  // namespace

int SalvaLineofsight(Calib *c, fptrCalibMsg cb, void *userArg) { return WriteLines(c, cb, userArg); }

int SalvaLineofsight1(Calib *c) { return WriteLines(c, nullptr, nullptr); }
