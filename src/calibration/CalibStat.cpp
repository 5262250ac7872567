// Reprojection check of a calibration and the point-list export.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calibration/Calibrazione.h"
#include "calibration/PosizioneTom.h"
#include "camera/MapFun_pinhole.h"
#include "foundation/FileIdentity.h"
#include "foundation/GestErr.h"
#include "foundation/SafeWrite.h"

namespace {

const double kRad = 3.141592653589793 / 180.0;

// Target point of slot k of plane p (after the origin shift) and its world
// position: posed with the stored pose of its position unless procedure 0.
void WorldPoint(const Calib *c, int p, int k, double t[3], double w[3]) {
  t[0] = c->x[p][k] - c->xOrShift[p] * c->pasX;
  t[1] = c->y[p][k] - c->yOrShift[p] * c->pasY;
  t[2] = c->z[p];
  if ((c->TipoCal & 0xF) == 0 || !c->costPlanes) {
    w[0] = t[0];
    w[1] = t[1];
    w[2] = t[2];
    return;
  }
  const double *v = c->costPlanes + 6 * (p % c->Numpiani_PerCam);
  const double a[3] = {v[0] * kRad, v[1] * kRad, v[2] * kRad};
  double R[9];
  MatRot(R, a);
  for (int i = 0; i < 3; ++i) w[i] = R[3 * i] * t[0] + R[3 * i + 1] * t[1] + R[3 * i + 2] * t[2] + v[3 + i];
}

// Copies name into nomeFile when it fits; false otherwise.
bool SetName(Calib *c, const std::string &name) {
  if (name.size() >= MAX_CHAR) return false;
  memcpy(c->nomeFile, name.c_str(), name.size() + 1);
  return true;
}

// The point file of camera cam and the one of plane p, as writePoints names them.
std::string CameraPointFile(const Calib *c, int cam) {
  return std::string(c->percorsoOut) + "Punti_" + c->NomeFileOut +
         std::to_string(std::abs(c->cam[cam])) + ".csv";
}

std::string PlanePointFile(const Calib *c, int p) {
  std::string name = std::string(c->percorsoOut) + c->imgRoot[p];
  if (c->TipoTarget == 1) {
    char zs[64];
    snprintf(zs, sizeof zs, "_%g", c->z[p]);
    name += zs;
  }
  return name + ".csv";
}

// "0, 3, 6": at most 16 numbers, then how many more.
std::string PlaneList(const std::vector<int> &planes) {
  std::string s;
  for (size_t i = 0; i < planes.size() && i < 16; ++i) s += (i ? ", " : "") + std::to_string(planes[i]);
  if (planes.size() > 16) s += " and " + std::to_string(planes.size() - 16) + " more";
  return s;
}

// One file writePoints writes: the name it is known by (its texts show it)
// and its temporary beside the file it replaces.
struct OutFile {
  std::string name;
  std::unique_ptr<ReplaceFile> out;
};

// "Error opening file" with the name of file o into nomeFile, and why it
// cannot be written: asked again (a missing folder, a read-only earlier
// list), else the error of the failed write or close itself (a full disk);
// -2.
int OutFailure(Calib *c, const OutFile &o) {
  const int err = errno;
  const std::string copy = o.name.substr(0, MAX_CHAR - 400);
  Err_Calib(c->nomeFile, -3017, -2999, copy.c_str());
  char why[300];
  const char *t = MotivoScrittura(o.name.c_str(), why, sizeof why);
  if (!t && err != 0) {
    snprintf(why, sizeof why, "cannot be written: %s", strerror(err));
    t = why;
  }
  const size_t n = strlen(c->nomeFile);
  if (t && n < MAX_CHAR) snprintf(c->nomeFile + n, MAX_CHAR - n, " (%s)", t);
  return -2;
}

}  // namespace

int checkPointFiles(Calib *c) {
  if (!c || !c->imgRoot || !c->cam || !c->z) return -1;
  const char *fix = "give every plane its own image root with setImgRoot(plane, name)";
  std::vector<int> unnamed;
  for (int p = 0; p < c->Numpiani; ++p)
    if (!c->imgRoot[p] || !c->imgRoot[p][0]) unnamed.push_back(p);
  if (!unnamed.empty()) {
    const bool many = unnamed.size() > 1;
    snprintf(c->nomeFile, MAX_CHAR, "%s %s %s no image root to name %s point %s: %s\n",
             many ? "Planes" : "Plane", PlaneList(unnamed).c_str(), many ? "have" : "has",
             many ? "their" : "its", many ? "files" : "file", fix);
    return -1;
  }
  // Every file, by what its name designates, with the cameras (-1 - camera)
  // and planes (>= 0, ascending) that write it.
  std::map<std::string, std::vector<int>> writers;
  std::vector<std::string> camNames, planeNames, camIds, planeIds;
  for (int cam = 0; cam < c->NCam; ++cam) {
    camNames.push_back(CameraPointFile(c, cam));
    camIds.push_back(FileIdentity(camNames.back()));
    writers[camIds.back()].push_back(-1 - cam);
  }
  for (int p = 0; p < c->Numpiani; ++p) {
    planeNames.push_back(PlanePointFile(c, p));
    if (planeNames.back().size() >= MAX_CHAR) {
      snprintf(c->nomeFile, MAX_CHAR,
               "The point file name of plane %d is %zu bytes long (at most %d): shorten its "
               "image root with setImgRoot(plane, name) or the output path\n",
               p, planeNames.back().size(), MAX_CHAR - 1);
      return -1;
    }
    planeIds.push_back(FileIdentity(planeNames.back()));
    writers[planeIds.back()].push_back(p);
  }
  // The first plane whose file has another writer, else two cameras on one file.
  const std::string *name = nullptr, *id = nullptr;
  for (int p = 0; p < c->Numpiani && !name; ++p)
    if (writers[planeIds[p]].size() > 1) name = &planeNames[p], id = &planeIds[p];
  for (int cam = 0; cam < c->NCam && !name; ++cam)
    if (writers[camIds[cam]].size() > 1) name = &camNames[cam], id = &camIds[cam];
  if (!name) return 0;
  std::vector<int> planes, cams;
  for (int v : writers[*id]) (v >= 0 ? planes : cams).push_back(v >= 0 ? v : -1 - v);
  const std::string shown = name->substr(0, MAX_CHAR / 2);
  if (cams.empty())
    snprintf(c->nomeFile, MAX_CHAR, "Planes %s would write the same point file %s: %s\n",
             PlaneList(planes).c_str(), shown.c_str(), fix);
  else if (planes.empty())
    snprintf(c->nomeFile, MAX_CHAR,
             "Cameras %s would write the same point file %s: give them different numbers in "
             "cam\n",
             PlaneList(cams).c_str(), shown.c_str());
  else
    snprintf(c->nomeFile, MAX_CHAR,
             "%s %s would write %s point file over the one of camera %d, %s: %s\n",
             planes.size() > 1 ? "Planes" : "Plane", PlaneList(planes).c_str(),
             planes.size() > 1 ? "their" : "its", cams[0], shown.c_str(), fix);
  return -1;
}

int Stat(Calib *c, int writeFiles) {
  if (!c || !c->flag || !c->cost || !c->mapFun) return -1;
  int res = 0;
  double sum = 0, eMax2 = -1;
  int count = 0;
  c->jMax = c->kMax = 0;
  const std::string kind = (c->TipoCal & 0xF) == 2 ? "Plane_Residual" : "Residual";
  std::string failed;  // the first residual file not written, named at the end
  for (int cam = 0; cam < c->NCam; ++cam) {
    // Each residual file replaces its earlier one only when complete.
    ReplaceFile out;
    FILE *f = nullptr;
    std::string name;
    if (writeFiles) {
      name = std::string(c->percorsoOut) + kind + "_" + c->NomeFileOut + "_cam" +
             std::to_string(std::abs(c->cam[cam])) + ".csv";
      f = SetName(c, name) && out.Open(c->nomeFile) ? out.fp() : nullptr;
      if (!f) {
        res = -2;
        if (failed.empty()) failed = name;
      }
    }
    for (int j = 0; j < c->Numpiani_PerCam; ++j) {
      const int p = j + cam * c->Numpiani_PerCam;
      for (int k = 0; k < c->DimMat; ++k) {
        if (c->flag[p][k] != 1) continue;
        double t[3], w[3];
        WorldPoint(c, p, k, t, w);
        double Xc = 0, Yc = 0;
        c->mapFun(w[0], w[1], w[2], &Xc, &Yc, c->cost[cam]);
        c->Xc[p][k] = Xc;
        c->Yc[p][k] = Yc;
        const double X = c->X[p][k] + c->ColPart, Y = c->Y[p][k] + c->RigaPart;
        const double e2 = (X - Xc) * (X - Xc) + (Y - Yc) * (Y - Yc);
        sum += e2;
        ++count;
        if (e2 > eMax2) {
          eMax2 = e2;
          c->jMax = k;
          c->kMax = p;
        }
        if (f)
          fprintf(f, "%.15g,%.15g,%.15g,%.15g,%.15g,%g,%g,%g\n", w[0], w[1], w[2], X, Y, Xc - X,
                  Yc - Y, std::sqrt(e2));
      }
    }
    if (f && out.Commit() != 0) {
      res = -2;
      if (failed.empty()) failed = name;
    }
  }
  if (!failed.empty()) snprintf(c->nomeFile, MAX_CHAR, "%s", failed.c_str());
  c->Npti = count;
  if (count == 0) {
    // Nothing to judge: zero statistics rather than 0/0 in the ".cal" header.
    c->Errrms = c->ErrMax = 0;
    c->xMax = c->yMax = c->zMax = c->XMax = c->YMax = 0;
    return res;
  }
  c->Errrms = std::sqrt(sum / count);
  c->ErrMax = std::sqrt(eMax2);
  c->xMax = c->x[c->kMax][c->jMax];
  c->yMax = c->y[c->kMax][c->jMax];
  c->zMax = c->z[c->kMax];
  c->XMax = c->X[c->kMax][c->jMax];
  c->YMax = c->Y[c->kMax][c->jMax];
  return res;
}

int writePoints(Calib *c) {
  if (!c || !c->flag || !c->imgRoot) return -1;
  // Every plane's list needs a file of its own: refused before anything is
  // detected or written.
  if (checkPointFiles(c)) return -2;
  // All lists or none: every file is opened (a temporary beside it) before
  // any plane is detected, written and closed, and only when every one is
  // complete are they renamed over the earlier lists. A file that cannot be
  // opened or written, or a detection that fails, leaves every list on disk
  // as it was and no temporary behind.
  std::vector<OutFile> files;  // camera c's file, then its planes' files
  for (int cam = 0; cam < c->NCam; ++cam) {
    files.push_back({CameraPointFile(c, cam), nullptr});
    for (int j = 0; j < c->Numpiani_PerCam; ++j)
      files.push_back({PlanePointFile(c, j + cam * c->Numpiani_PerCam), nullptr});
  }
  for (OutFile &o : files) {
    o.out.reset(new ReplaceFile);
    if (!SetName(c, o.name) || !o.out->Open(o.name.c_str())) return OutFailure(c, o);
  }
  std::vector<int> removed;
  for (int p = 0; p < c->Numpiani; ++p) {
    // The walk gives every slot it visits state 0 or 1 afresh; the user's
    // removals must survive it.
    removed.clear();
    for (int k = 0; k < c->DimMat; ++k)
      if (c->flag[p][k] == 4) removed.push_back(k);
    c->piano = p;
    const int r = posizioneTom(c);
    for (int k : removed) c->flag[p][k] = 4;
    if (r) {
      Err_Calib(c->nomeFile, -3017, r, c->imgRoot[p]);
      return r;
    }
    c->flagPlane[p] = 0;
    removePointsLimit(c);
  }
  size_t next = 0;
  for (int cam = 0; cam < c->NCam; ++cam) {
    OutFile &oc = files[next++];
    FILE *fc = oc.out->fp();
    fprintf(fc, "x,y,z,X,Y\n");
    for (int j = 0; j < c->Numpiani_PerCam; ++j) {
      const int p = j + cam * c->Numpiani_PerCam;
      OutFile &op = files[next++];
      FILE *fp = op.out->fp();
      fprintf(fp, "x,y,z,X,Y\n");
      for (int k = 0; k < c->DimMat; ++k) {
        if (c->flag[p][k] != 1) continue;
        double t[3], w[3];
        WorldPoint(c, p, k, t, w);
        const double X = c->X[p][k] + c->ColPart, Y = c->Y[p][k] + c->RigaPart;
        fprintf(fc, "%.15g,%.15g,%.15g,%.15g,%.15g\n", w[0], w[1], w[2], X, Y);
        fprintf(fp, "%.15g,%.15g,%.15g,%.15g,%.15g\n", t[0], t[1], t[2], X, Y);
      }
      // Checked (every write through the stream's error flag, then the
      // close); the temporary waits for the others.
      if (op.out->Close() != 0) return OutFailure(c, op);
    }
    if (oc.out->Close() != 0) return OutFailure(c, oc);
  }
  // Every list is complete: only the renames are left.
  for (OutFile &o : files)
    if (o.out->Publish() != 0) return OutFailure(c, o);
  return 0;
}
