// Calibration configuration, constants and optimiser-settings files.
#include "calibration/CalibFiles.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "calibration/CalibAlloc.h"
#include "camera/MapFun.h"
#include "foundation/Leggicfg.h"
#include "foundation/SafeWrite.h"

namespace {

// ------------------------------------------------------------ writing helpers

// Shortest "%g" text that reads back to the same double.
std::string G(double v) {
  char b[40];
  for (int prec = 15; prec <= 17; ++prec) {
    snprintf(b, sizeof b, "%.*g", prec, v);
    if (strtod(b, nullptr) == v) break;
  }
  return b;
}

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeC {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using CArray = std::unique_ptr<T, FreeC>;

// The title text must bring its own trailing newline and its own leading '%', because it is
// printed between the two dashed comment lines exactly as given.
void titleBlock(FILE *f, const char *title) {
  fprintf(f, "%% -------------------------------------- %%\n");
  fprintf(f, "%s", title);
  fprintf(f, "%% -------------------------------------- %%\n");
}

// SalvaFileCfg checks this before writing any per-plane field. The last inequality is needed
// because slot q = i + cam * Numpiani_PerCam reaches (NCam-1)*Numpiani_PerCam + Numpiani_PerCam-1,
// so each per-plane array must hold NCam * Numpiani_PerCam entries.
bool hasPlaneStorage(const Calib *c) {
  return c->cam && c->NCam > 0 && c->Numpiani_PerCam > 0 && c->imgRoot && c->costPlanes &&
         c->z && c->XOr && c->YOr && c->angCol && c->angRow && c->xOrShift && c->yOrShift &&
         c->PuTrovaCC && c->dColPix && c->dRigPix && c->remPointsUp && c->remPointsDo &&
         c->remPointsLe && c->remPointsRi && c->Numpiani >= c->NCam * c->Numpiani_PerCam;
}

// ------------------------------------------------------------ reading helpers

// Line bookkeeping of one file: successful reads add the lines they consumed
// (comments included); a failed read becomes minus the number of its line.
struct Lines {
  FILE *f;
  int tot;       // lines consumed so far
  int last = 0;  // line of the value read last

  // A successful reader returns how many lines it consumed. The running total then becomes the
  // line of the value just read, which later range checks report as -last.
  int ok(int consumed) {
    tot += consumed;
    last = tot;
    return 0;
  }
  int fail(int r) const { return r - tot; }
  int done(int r) { return r < 0 ? fail(r) : ok(r); }

  // Each wrapper returns 0 on success, so a chain of reads joined with || stops at the first
  // failure and keeps its line code.
  int Int(int *v) { return done(LeggiCfgInt(f, v)); }
  int Long(long *v) { return done(LeggiCfgLong(f, v)); }
  int Double(double *v) { return done(LeggiCfgDouble(f, v)); }
  int String(char *v) { return done(LeggiCfgStringa(f, v)); }
  // A vector of at least minN doubles; fewer: the line code.
  int VecDouble(CArray<double> *v, int *n, int minN) {
    // The array passes to the holder before r is checked, so it is freed on the failing path as
    // well. A vector shorter than minN fails with the line just read. Example: minN 6, four
    // values, last 20 gives -20.
    double *raw = nullptr;
    int r = LeggiCfgVectDouble(f, &raw, n);
    v->reset(raw);
    if (r < 0) return fail(r);
    ok(r);
    return *n < minN ? -last : 0;
  }
};

// Exactly eight bytes are compared and no terminator is looked at, so each name must be an
// eight-character tag.
bool tagIs(const char *tag, const char *name) { return memcmp(tag, name, 8) == 0; }

// floor(v + 0.5) as an int; false when it has none.
bool roundInt(double v, int *out) {
  // The check is written as the negation of the range test, so NaN fails it too. Example: 2.5
  // gives floor(3.0) = 3, and -2.5 gives floor(-2.0) = -2.
  double r = std::floor(v + 0.5);
  if (!(r >= (double)INT_MIN && r <= (double)INT_MAX)) return false;
  *out = (int)r;
  return true;
}

// (int)(v + 0.5), the conversion of the dot spacings; false when it has none.
bool halfUpInt(double v, int *out) {
  // The cast truncates toward zero, so negative values round differently from roundInt. Example:
  // -0.7 becomes -0.2, which truncates to 0, where roundInt gives -1. The open bounds, widened by
  // one, admit exactly the values whose truncation fits an int.
  double r = v + 0.5;
  if (!(r > (double)INT_MIN - 1.0 && r < (double)INT_MAX + 1.0)) return false;
  *out = (int)r;
  return true;
}

// Name of the constants file of camera number cam into buf; false when it
// does not fit.
bool calName(char *buf, const char *dir, const char *root, int cam) {
  // Only the magnitude goes into the name, so camera -1 and camera 1 both name "...1.cal".
  // Widening to long long keeps the negation of INT_MIN defined. Example: dir "out/", root "cal",
  // camera 3 gives "out/cal3.cal".
  long long n = cam < 0 ? -(long long)cam : (long long)cam;
  int w = snprintf(buf, MAX_CHAR, "%s%s%lld.cal", dir, root, n);
  // snprintf returns the length it needed, so a value of MAX_CHAR or more means the name was cut
  // short.
  return w >= 0 && w < MAX_CHAR;
}

// Starting constants of camera c from its ".cal" file (procedures 2 and up).
int readStartingCal(Calib *c, int cam, const double *model) {
  // The name is built in the shared nomeFile buffer from the input path and the output root.
  // Failure codes: -2999 means the name or the open failed, -2998 a wrong tag, -2997 a
  // disagreement with the configuration, and -3000 plus minus-the-line means a read failure.
  if (!calName(c->nomeFile, c->percorso, c->NomeFileOut, c->cam[cam])) return -2999;
  File fp(fopen(c->nomeFile, "r"));
  if (!fp) return -2999;
  uint64_t tag = 0;
  // %SP00015 is the tag that salvacost writes at the top of each camera's constants file.
  if (LeggiCfgTag(fp.get(), &tag) < 0 || memcmp(&tag, "%SP00015", 8) != 0) return -2998;
  Lines L{fp.get(), 0};
  int type = 0, count = 0;
  int r = L.Int(&type);
  if (r) return -3000 + r;
  if (type != c->FlagCal) return -2997;
  if ((r = L.Int(&count))) return -3000 + r;
  if (count != c->NumCostCalib) return -2997;
  // Values go straight into the camera's row, so a read that fails part-way leaves that row partly
  // overwritten.
  double *row = c->cost[cam];
  for (int i = 0; i < c->NumCostCalib; ++i)
    if ((r = L.Double(&row[i]))) return -3000 + r;
  // The table must fit its own model before anything maps with it; a
  // polynomial one must also have the degrees of the configuration.
  if (CheckCostLayout(c->FlagCal, row, c->NumCostCalib, nullptr) != 0) return -2997;
  // For the polynomial models, entries 1 to 3 of the row hold the degrees that readBody copied
  // from the model vector. This check therefore compares the file's degrees with the
  // configuration's.
  if (c->FlagCal >= 1 && c->FlagCal <= 3) {
    // Compared as the models read them (truncated), in double: a degree in
    // the file may be any number, NaN included.
    for (int i = 1; i <= 3; ++i)
      if (!(std::trunc(row[i]) == std::trunc(model[i]))) return -2997;
  }
  return 0;
}

// The tag chooses the layout. Model tags carry per-camera plane vectors. The newStyle tags carry
// an extension and a camera list. The typeVec tags carry a calibration-type vector. Results are 0,
// minus a line number, -2000 for an unknown tag, 1 for a failed allocation, 2 for a failed mapping
// setup, or a code from readStartingCal.
int readBody(Calib *c, File &fp, int *isModel) {
  FILE *f = fp.get();
  const char *tag = c->Tag;
  const bool model = tagIs(tag, "%ORVEN01") || tagIs(tag, "%SP00018") || tagIs(tag, "%SP00022");
  const bool planes = tagIs(tag, "%ORVEN00") || tagIs(tag, "%SP00016") || tagIs(tag, "%SP00021");
  if (!model && !planes) return -2000;
  const bool newStyle = !tagIs(tag, "%SP00016") && !tagIs(tag, "%SP00018");
  const bool typeVec = tagIs(tag, "%ORVEN00") || tagIs(tag, "%ORVEN01");

  // The count starts at 1 because LeggiCfg has already consumed the tag line.
  Lines L{f, 1};
  int r;
  char text[MAX_CHAR];

  // Paths and cameras.
  if ((r = L.String(c->percorso))) return r;
  if (newStyle) {
    text[0] = '\0';
    if ((r = L.String(text))) return r;
    // The extension field holds 7 characters and its terminator.
    if (strlen(text) >= sizeof c->EstensioneIn) return -L.last;
    memcpy(c->EstensioneIn, text, strlen(text) + 1);
    int *v = nullptr, n = 0, one = 0;
    // If the field is not read as a vector and LeggiCfgIntBuffer returns a positive value, the
    // field is taken as one camera number held in one. In that case -r lines are counted as
    // consumed.
    r = LeggiCfgVectInt(f, &v, &n);
    if (r > 0) {
      L.ok(r);
      c->cam = v;
      c->NCam = n;
      // The camera list is stored before this check, so an empty list is rejected only after
      // c->cam has taken the array.
      if (n < 1) return -L.last;
    } else if (LeggiCfgIntBuffer(&one) > 0) {
      L.ok(-r);
      c->cam = static_cast<int *>(malloc(sizeof(int)));
      if (!c->cam) return 1;
      c->cam[0] = one;
      c->NCam = 1;
    } else {
      return L.fail(r);
    }
    c->FlagCam = 0;
  } else {
    // Older layouts have no extension or camera fields, so they get ".b16" and a single camera
    // numbered -1.
    memcpy(c->EstensioneIn, ".b16", 5);
    c->cam = static_cast<int *>(malloc(sizeof(int)));
    if (!c->cam) return 1;
    c->cam[0] = -1;
    c->NCam = 1;
    c->FlagCam = -1;
  }

  // Output, spacing and search settings.
  if ((r = L.String(c->percorsoOut)) || (r = L.String(c->NomeFileOut)) ||
      (r = L.Int(&c->FlagCam)) || (r = L.Double(&c->pasX)) || (r = L.Double(&c->pasY)) ||
      (r = L.Int(&c->FlagPos)) || (r = L.Double(&c->Threshold)))
    return r;
  int radius = c->raggioInizialeRicerca;
  if ((r = L.Int(&radius))) return r;
  if (model) {
    c->raggioInizialeRicerca = radius;
  } else {
    // The planes files store the dot diameter; the search radius is 2.5 times it.
    double v = radius * 2.5;
    if (v > (double)INT_MAX) return -L.last;
    c->raggioInizialeRicerca = v > 10.0 ? (int)v : 10;
  }

  // Calibration type and camera model.
  if (typeVec) {
    CArray<double> v;
    int n = 0;
    int *iv = nullptr;
    // The holder owns the integer array from here on, so every return below frees it.
    r = LeggiCfgVectInt(f, &iv, &n);
    CArray<int> ivh(iv);
    if (r < 0) return L.fail(r);
    L.ok(r);
    if (n < 6) return -L.last;
    // TipoCal packs iv[0] into bits 0-3 and iv[4] into bits 4-7, plus flags 0x1000, 0x2000 and
    // 0x4000 for nonzero iv[1..3]. Example: [2 1 0 1 0 0] gives 2 + 0x1000 + 0x4000 = 0x5002.
    if (iv[0] < 0 || iv[0] > 15 || iv[4] < 0 || iv[4] > 15) return -L.last;
    c->TipoCal = iv[0] + ((long)iv[4] << 4) + (iv[1] ? 0x1000 : 0) + (iv[2] ? 0x2000 : 0) +
                 (iv[3] ? 0x4000 : 0);
  }
  CArray<double> mv;
  int nmv = 0;
  // mv stays alive to the end of the function because the constants are filled from m after the
  // file is closed.
  if ((r = L.VecDouble(&mv, &nmv, 1))) return r;
  const int modelLine = L.last;
  const double *m = mv.get();
  // The range test also rejects NaN. FlagCal is then m[0] rounded half up, so 2.6 gives 3.
  if (!(m[0] > -1e9 && m[0] < 1e9)) return -modelLine;
  c->FlagCal = (int)(m[0] + 0.5);
  if (c->FlagCal >= 1 && c->FlagCal <= 3) {
    if (nmv < 4) return -modelLine;
    // Each degree must lie in [0, 31). Fractional degrees pass this test.
    for (int i = 1; i <= 3; ++i)
      if (!(m[i] >= 0.0 && m[i] < 31.0)) return -modelLine;
    int maxDeg = 0;
    const int N = NumCoefPGen(m, &maxDeg);
    // Counts per model: 2N+4 for FlagCal 1, 3N+3 for 2, and 2(d1+1)(d2+1)(d3+1)+4 for 3. Example
    // for model 3 with degrees 2, 2, 1: 3*3*2 = 18, so 40 constants. InitMappFunction later
    // receives NumCostCalib by pointer.
    if (c->FlagCal == 1)
      c->NumCostCalib = 2 * N + 4;
    else if (c->FlagCal == 2)
      c->NumCostCalib = 3 * N + 3;
    else
      c->NumCostCalib = 2 * (int)((m[1] + 1) * (m[2] + 1) * (m[3] + 1) + 0.5) + 4;
  }

  // Image and target.
  if ((r = L.Long(&c->ImgW)) || (r = L.Long(&c->ImgH)) || (r = L.Long(&c->ColPart)) ||
      (r = L.Long(&c->RigaPart)) || (r = L.Int(&c->TipoTarget)))
    return r;
  // Target types -1 to -8 pick a TipoCal from the table, so -1 gives 0x3001 and -3 gives 0x2003.
  // Beyond -8, odd values give 0x2003 and even ones give 3. The target type is then reset to 0.
  if (!typeVec) {
    // Older files code the procedure as a negative target type.
    static const long oldTypes[] = {0x3001, 2, 0x2003, 3, 0x3003, 0x1003, 0x6003, 0x4003};
    const int t = c->TipoTarget;
    if (t < 0) {
      const long long mt = -(long long)t;
      c->TipoCal = mt <= 8 ? oldTypes[mt - 1] : (mt & 1) ? 0x2003 : 3;
      c->TipoTarget = 0;
    } else {
      c->TipoCal = 0;
    }
  }
  if ((r = L.Double(&c->dx)) || (r = L.Double(&c->dy)) || (r = L.Double(&c->dz))) return r;
  int perCam = c->Numpiani_PerCam;
  if ((r = L.Int(&perCam))) return r;
  const int planesLine = L.last;
  // Only planes files with target type 1 double the planes: each listed plane yields a second
  // position placed dz further on.
  const bool doubled = c->TipoTarget == 1 && !model;
  // dx, dy and dz are kept only for target type 1, and zeroed for every other target.
  if (c->TipoTarget != 1) c->dx = c->dy = c->dz = 0;
  if (perCam < 1) return -planesLine;
  const long long positions = doubled ? 2LL * perCam : perCam;
  // The product is checked in long long before it is stored, so the int fields cannot overflow.
  if (positions * c->NCam > CALIB_MAX_PLANES) return -planesLine;
  c->Numpiani_PerCam = (int)positions;
  c->Numpiani = c->NCam * c->Numpiani_PerCam;
  // The per-plane storage is sized from Numpiani, so this call must follow the lines that set it.
  if (AllocaCalibOr(c) != 0) return 1;

  // Planes.
  const int N = c->Numpiani_PerCam;
  // D is the image diagonal and bounds the grid sizes. Example: a 1024x1024 image gives D ≈
  // 1448.2. A spacing of 20 then gives w = 72.4 and W = 2*72 + 11 = 155.
  const double D = std::sqrt((double)c->ImgW * c->ImgW + (double)c->ImgH * c->ImgH);
  long long maxW = 1, maxH = 1;
  const bool poses = (c->TipoCal & 0xF) != 0;
  // In the doubled case the loop steps by 2, because the planes branch fills each odd slot from
  // the even one before it.
  for (int i = 0; i < N; i += doubled ? 2 : 1) {
    if ((r = L.String(c->imgRoot[i]))) return r;
    // A nonzero low nibble of TipoCal means each plane is given as six pose values stored at
    // costPlanes[6*i], with z set to 0. Otherwise a plain z coordinate is read.
    if (!poses) {
      if ((r = L.Double(&c->z[i]))) return r;
    } else {
      CArray<double> pv;
      int n = 0;
      if ((r = L.VecDouble(&pv, &n, 6))) return r;
      if (n != 6) return -L.last;
      memcpy(&c->costPlanes[6 * i], pv.get(), 6 * sizeof(double));
      c->z[i] = 0;
    }
    // The slots are camera-major: camera cam's planes occupy [cam*N, cam*N + N). Slot i itself is
    // camera 0's entry and is copied to the others.
    for (int cam = 0; cam < c->NCam; ++cam) {
      const int q = i + cam * N;
      c->z[q] = c->z[i];
      c->xOrShift[q] = c->yOrShift[q] = 0;
      c->remPointsUp[q] = c->remPointsDo[q] = c->remPointsLe[q] = c->remPointsRi[q] = 0;
      for (int k = 0; k < 4; ++k) c->PuTrovaCC[q][k] = 0;
    }
    // Three vectors are read per camera, each at least two long. Their optional tails, the shift,
    // the rectangle and the removal limits, are taken only when complete, that is with 4 or 6
    // entries.
    if (model) {
      for (int cam = 0; cam < c->NCam; ++cam) {
        const int q = i + cam * N;
        CArray<double> v;
        int n = 0;
        // Origin and shift.
        if ((r = L.VecDouble(&v, &n, 2))) return r;
        // The origin in the file is relative to the first column and row of the image.
        c->XOr[q] = c->ColPart + v.get()[0];
        c->YOr[q] = c->RigaPart + v.get()[1];
        if (n > 3 && !(roundInt(v.get()[2], &c->xOrShift[q]) && roundInt(v.get()[3], &c->yOrShift[q])))
          return -L.last;
        // Directions and template rectangle.
        if ((r = L.VecDouble(&v, &n, 2))) return r;
        c->angCol[q] = v.get()[0];
        c->angRow[q] = v.get()[1];
        if (n > 5)
          for (int k = 0; k < 4; ++k)
            if (!roundInt(v.get()[2 + k], &c->PuTrovaCC[q][k])) return -L.last;
        // Spacings and removal limits.
        if ((r = L.VecDouble(&v, &n, 2))) return r;
        const double *s = v.get();
        if (!halfUpInt(s[0], &c->dColPix[q]) || !halfUpInt(s[1], &c->dRigPix[q])) return -L.last;
        if (n > 5) {
          int *lim[] = {&c->remPointsUp[q], &c->remPointsDo[q], &c->remPointsLe[q],
                        &c->remPointsRi[q]};
          for (int k = 0; k < 4; ++k)
            if (!roundInt(s[2 + k], lim[k])) return -L.last;
        }
        // A spacing below 2 pixels cannot come from a target and would size
        // the grid beyond any memory.
        if (c->dColPix[q] < 2 || c->dRigPix[q] < 2) return -L.last;
        const double w = D / c->dColPix[q], h = D / c->dRigPix[q];
        if (w > (double)CALIB_MAX_SLOTS || h > (double)CALIB_MAX_SLOTS) return -L.last;
        c->W[q] = 2 * (int)w + 11;
        c->H[q] = 2 * (int)h + 11;
        if (c->W[q] > maxW) maxW = c->W[q];
        if (c->H[q] > maxH) maxH = c->H[q];
        // The bound uses the largest W and H seen so far times all planes, computed in long long
        // so the product cannot wrap.
        if (maxW * maxH * c->Numpiani > CALIB_MAX_SLOTS) return -L.last;
      }
    } else {
      // Planes files give no per-camera vectors. Every slot gets a 1x1 grid, and a doubled slot
      // copies its image root at z + dz.
      const int last = doubled ? i + 1 : i;
      for (int j = i; j <= last; ++j) {
        if (j != i) {
          memcpy(c->imgRoot[j], c->imgRoot[i], MAX_CHAR);
          c->z[j] = c->z[i] + c->dz;
        }
        for (int cam = 0; cam < c->NCam; ++cam) {
          const int q = j + cam * N;
          c->W[q] = c->H[q] = 1;
          c->z[q] = c->z[j];
          if (cam) memcpy(c->imgRoot[q], c->imgRoot[j], MAX_CHAR);
          c->xOrShift[q] = c->yOrShift[q] = 0;
          c->remPointsUp[q] = c->remPointsDo[q] = c->remPointsLe[q] = c->remPointsRi[q] = 0;
          for (int k = 0; k < 4; ++k) c->PuTrovaCC[q][k] = 0;
        }
      }
    }
  }

  // This runs after the counts are final. A nonzero result is reported as 2, and AllocaCalibPos
  // follows it.
  if (InitMappFunction(c->FlagCal, &c->mapFun, &c->NumCostCalib, &c->NumCostCalib_All) != 0)
    return 2;
  if (AllocaCalibPos(c) != 0) return 1;
  // The cfg file is closed here, before readStartingCal opens the .cal files, and L is cleared so
  // nothing reads through it.
  fp.reset();
  L.f = nullptr;

  // Constants from the model vector.
  const int rowLen = 2 * c->NumCostCalib_All;
  for (int cam = 0; cam < c->NCam; ++cam) {
    double *row = c->cost[cam];
    memset(row, 0, sizeof(double) * (size_t)c->NumCostCalib_All);
    row[0] = 0.01;
    if (c->FlagCal >= 1 && c->FlagCal <= 3) {
      for (int i = 1; i <= 3; ++i) row[i] = m[i];
      continue;
    }
    // Every non-polynomial model needs its type and two values.
    if (nmv < 3) return -2994;
    // The spline models keep a caller-sized row; nothing is written past it.
    if (c->FlagCal < 30) {
      if (rowLen > 18) {
        row[17] = m[1];
        row[18] = m[2];
      }
    } else if (rowLen > 27) {
      row[26] = m[1];
      row[27] = m[2];
      if (nmv > 5) {
        row[21] = m[3];
        row[22] = m[4];
        row[23] = m[5];
        for (int i = 0; i < 4; ++i) row[17 + i] = nmv == 10 ? m[6 + i] : 0.0;
      } else {
        row[21] = row[22] = 10;
        row[23] = 1;
      }
    }
  }

  // Any of bits 1-3 set means procedure 2 or higher, so the starting constants come from each
  // camera's .cal file. For procedure 3, the model-vector entries then replace what that file
  // held.
  if (c->TipoCal & 0xE) {
    for (int cam = 0; cam < c->NCam; ++cam) {
      if ((r = readStartingCal(c, cam, m))) return r;
      if ((c->TipoCal & 0xF) == 3 && 2 * c->NumCostCalib_All > 27) {
        double *row = c->cost[cam];
        row[26] = m[1];
        row[27] = m[2];
        if (nmv >= 6) {
          row[21] = m[3];
          row[22] = m[4];
          row[23] = m[5];
        }
        for (int i = 0; i < 4; ++i) row[17 + i] = nmv == 10 ? m[6 + i] : 0.0;
      }
    }
  }
  // isModel is optional and is written only on success.
  if (isModel) *isModel = model ? 1 : 0;
  return 0;
}

}  // namespace

// ------------------------------------------------------------ configuration file

int SalvaFileCfg(Calib *c, int flag, const char *name) {
  // A nonzero flag writes the planes layout with the suffix "_Piano", and zero writes the model
  // layout with "_Mod". The dot is looked for only after the last slash. Example: "dir/run.cfg"
  // gives "dir/run_Mod.cfg", while "a.b/run" gives "a.b/run_Mod".
  if (!c || !name || !hasPlaneStorage(c) || !c->cost) return -1;
  const char *slash = strrchr(name, '/');
  const char *dot = strrchr(slash ? slash : name, '.');
  const size_t baseLen = dot ? (size_t)(dot - name) : strlen(name);
  const char *ext = dot ? dot : "";
  int w = snprintf(c->nomeFile, MAX_CHAR, "%.*s%s%s", (int)baseLen, name,
                   flag ? "_Piano" : "_Mod", ext);
  if (w < 0 || w >= MAX_CHAR) return -2;
  // Written beside the target and renamed over it only when complete: a
  // full disk leaves the earlier file as it was.
  ReplaceFile out;
  if (!out.Open(c->nomeFile)) return -2;
  FILE *f = out.fp();
  const bool model = flag == 0;

  // The tag written, %ORVEN01 or %ORVEN00, is one that readBody takes as typeVec and newStyle, so
  // a saved file reads back through the vector branches.
  fprintf(f, "%cORVEN0%c Do not modify the previous string - It indicates the file type \n", '%',
          model ? '1' : '0');
  fprintf(f, "%%*******************************************************************\n");
  fprintf(f, "%% The measurement unit is mm                                        \n");
  fprintf(f, "%%****************************************************************** \n");
  titleBlock(f, "%      Input and Output parameters       %\n");
  fprintf(f, "%s,  Path of the calibration images\t(%d)\n", c->percorso, 1);
  fprintf(f, "%s,      Extension of the input images (tif or b16) \t(%d)\n", c->EstensioneIn, 2);
  fprintf(f, "[");
  for (int i = 0; i < c->NCam; ++i) fprintf(f, "%d ", c->cam[i]);
  fprintf(f, "],        Number of the camera/s (can be a vector or a scalar)\t(%d)\n", 3);
  fprintf(f, "%s,         Output path \t(%d)\n", c->percorsoOut, 4);
  fprintf(f, "%s,         Root of the output files\t(%d)\n", c->NomeFileOut, 5);
  fprintf(f, "%d,         If equal to 0 _camPar#3 is added to the root of the input file name\t(%d)\n",
          c->FlagCam, 6);
  titleBlock(f, "%         Distance between spots         %\n");
  fprintf(f, "%s,         Step along x [mm] \t(%d)\n", G(c->pasX).c_str(), 7);
  fprintf(f, "%s,         Step along y [mm] \t(%d)\n", G(c->pasY).c_str(), 7);
  titleBlock(f, "%          Calibration parameters        %\n");
  fprintf(f, "%d,       Type of search 1 CC 2 Int 3 Centroid (>0 white <0 black spots) \t(%d)\n",
          c->FlagPos, 8);
  fprintf(f, "%s,       Threshold for the search\t(%d)\n", G(c->Threshold).c_str(), 9);
  // The planes layout stores a diameter: the radius divided by 2.5 and rounded. Example: radius 15
  // gives 6, which reads back as 15. Radius 10 gives 4, which also reads back as 10.
  if (model)
    fprintf(f, "%d,       Search radius  \t(%d)\n", c->raggioInizialeRicerca, 10);
  else
    fprintf(f, "%d,       Spot diameter (the search radius is 2.5 times this parameter) \t(%d)\n",
            (int)(c->raggioInizialeRicerca / 2.5 + 0.5), 10);
  // The fields follow the bit packing of readBody. The planes layout always writes procedure 2 in
  // the first field.
  const long t = c->TipoCal;
  fprintf(f, "[%d %d %d %d %d %d ], Calibration type [Type F_Ph F_Pl F_Sa P_Cyl P_Ph] \t(%d)\n",
          model ? (int)(t & 0xF) : 2, (int)((t >> 12) & 1), (int)((t >> 13) & 1),
          (int)((t >> 14) & 1), (int)((t >> 4) & 0xF), (int)((t >> 8) & 0xF), 11);
  // Camera 0's row supplies the model parameters from the same entries readBody filled from the
  // model vector. Entries 17 to 20 are not written, so a six-value vector read back sets them to
  // 0.
  const double *k = c->cost[0];
  const std::string fc = G(c->FlagCal);
  if (c->FlagCal >= 1 && c->FlagCal <= 3)
    fprintf(f, "[%s %s %s %s ], Calibration type and parameters \t(%d)\n", fc.c_str(),
            G(k[1]).c_str(), G(k[2]).c_str(), G(k[3]).c_str(), 12);
  else if (c->FlagCal < 30)
    fprintf(f, "[%s %s %s  ], Calibration type and parameters \t(%d)\n", fc.c_str(),
            G(k[17]).c_str(), G(k[18]).c_str(), 12);
  else
    fprintf(f, "[%s %s %s %s %s %s  ], Calibration type and parameters \t(%d)  \n", fc.c_str(),
            G(k[26]).c_str(), G(k[27]).c_str(), G(k[21]).c_str(), G(k[22]).c_str(),
            G(k[23]).c_str(), 12);
  titleBlock(f, "%             Image Parameters           %\n");
  fprintf(f, "%ld,     Width of the projection images [pix] \t(%d)\n", c->ImgW, 13);
  fprintf(f, "%ld,     Height of the projection images [pix] \t(%d)\n", c->ImgH, 13);
  fprintf(f, "%ld,     First column index [pix]\t(%d)\n", c->ColPart, 14);
  fprintf(f, "%ld,     First row index [pix]\t(%d)\n", c->RigaPart, 14);
  titleBlock(f, "%          Target parameters             %\n");
  if (model)
    fprintf(f, "%d,    Target type  \t(%d)\n", c->TipoTarget, 15);
  else
    fprintf(f, "%d,    Target type \t(%d)\n", 0, 15);
  fprintf(f, "%s,    When using a double target step along x [mm] between the two planes\t(%d)\n",
          G(c->dx).c_str(), 16);
  fprintf(f, "%s,    When using a double target step along y [mm] between the two planes\t(%d)\n",
          G(c->dy).c_str(), 16);
  fprintf(f, "%s,    When using a double target distance z [mm] between the two planes\t(%d)\n",
          G(c->dz).c_str(), 16);
  fprintf(f, "%d,    Number of calibration planes\t(%d)\n", model ? c->Numpiani_PerCam : 1, 17);
  titleBlock(f, "%       Plane img name and coordinates   %\n");
  // The planes layout keeps only the first plane's image root and pose, and always writes the pose
  // as a six-value vector.
  if (!model) {
    const double *p = c->costPlanes;
    fprintf(f, "%%Plane %d\n", 1);
    fprintf(f, "%s,    Root of the input image\t(%d)\n", c->imgRoot[0], 18);
    fprintf(f,
            "[%.14e %.14e %.14e %.14e %.14e %.14e ],         Plane parameters beta alpha gamma xc yc "
            "zc \xC2\xB0/mm (18)\n",
            p[0], p[1], p[2], p[3], p[4], p[5]);
    return out.Commit() == 0 ? 0 : -2;
  }
  const int N = c->Numpiani_PerCam;
  // Each plane's values are written in the order readBody reads them: image root, then pose or z
  // depending on the procedure nibble, then three vectors per camera.
  for (int i = 0; i < N; ++i) {
    fprintf(f, "%%Plane %d \n", i + 1);
    fprintf(f, "%s,     Root of the input image\t(%d)\n", c->imgRoot[i], 18);
    if (t & 0xF) {
      const double *p = c->costPlanes + 6 * i;
      fprintf(f,
              "[%.14e %.14e %.14e %.14e %.14e %.14e ],       Plane parameters beta alpha gamma xc "
              "yc zc \xC2\xB0/mm (%d)\n",
              p[0], p[1], p[2], p[3], p[4], p[5], 18);
    } else {
      fprintf(f, "%s,    z coordinate of the plane\t(%d)\n", G(c->z[i]).c_str(), 19);
    }
    for (int cam = 0; cam < c->NCam; ++cam) {
      const int q = i + cam * N;
      fprintf(f, "%%***************** Camera #%d\n", cam);
      // All four and all six fields are written, so the reader takes back the shift, the rectangle
      // and the removal limits.
      fprintf(f, "[%s %s %d %d],       Origin Position and Shift\n", G(c->XOr[q]).c_str(),
              G(c->YOr[q]).c_str(), c->xOrShift[q], c->yOrShift[q]);
      fprintf(f, "[%s %s %d %d %d %d],       Angles and e Mask coordinates\n",
              G(c->angCol[q]).c_str(), G(c->angRow[q]).c_str(), c->PuTrovaCC[q][0],
              c->PuTrovaCC[q][1], c->PuTrovaCC[q][2], c->PuTrovaCC[q][3]);
      fprintf(f, "[%d %d %d %d %d %d],       Spot distances and coordinate for the removal of points\n",
              c->dColPix[q], c->dRigPix[q], c->remPointsUp[q], c->remPointsDo[q],
              c->remPointsLe[q], c->remPointsRi[q]);
    }
  }
  // The stream's error flag holds every failed write above; the close and
  // the rename are checked too.
  return out.Commit() == 0 ? 0 : -2;
}

// Results: -1 for a null Calib, -1000 when the file does not open, -2000 for an unreadable tag,
// otherwise readBody's result. The tag is stored in c->Tag even when it is rejected.
int LeggiCfg(Calib *c, const char *path, int *isModel) {
  if (!c) return -1;
  FILE *f = path ? fopen(path, "r") : nullptr;
  if (!f) return -1000;
  uint64_t tag = 0;
  const int rt = LeggiCfgTag(f, &tag);
  memcpy(c->Tag, &tag, sizeof c->Tag);
  // DeallocaTuttoCalib is called before readBody allocates anew.
  DeallocaTuttoCalib(c);
  if (rt < 0) {
    // No holder owns the stream yet, so this path closes it by hand.
    fclose(f);
    return -2000;
  }
  // readBody closes the file once the cfg part is read, before any starting
  // constants file is opened; the holder closes it on every other path.
  File fp(f);
  int r = readBody(c, fp, isModel);
  return r;
}

// ------------------------------------------------------------ constants file

int salvacost(Calib *c) {
  // One file is written per camera in the output path. Each holds the %SP00015 tag, the type, the
  // count and NumCostCalib values one per line, in the order readStartingCal reads them. The other
  // lines start with '%'.
  if (!c || !c->cam || c->NCam < 1 || !c->cost) return -1;
  // Models other than 1 to 3 also get a readable summary. Angles stored in radians are printed in
  // degrees, so k[2] = pi/2 prints 90.00.
  const bool pinholeLike = !(c->FlagCal >= 1 && c->FlagCal <= 3);
  const int proc = (int)(c->TipoCal & 0xF);
  const double pi = 3.141592653589793;
  for (int cam = 0; cam < c->NCam; ++cam) {
    if (!calName(c->nomeFile, c->percorsoOut, c->NomeFileOut, c->cam[cam])) return -2;
    // Each camera's file replaces its earlier one only when complete.
    ReplaceFile out;
    if (!out.Open(c->nomeFile)) return -2;
    FILE *f = out.fp();
    const double *k = c->cost[cam];
    fprintf(f, "%cSP00015 Non modificare la stringa precedente perche' indica la versione del file\n",
            '%');
    fprintf(f, "%c Number of points =%d  Error RMS=%.5g Max=%.5g pixel\n", '%', c->Npti, c->Errrms,
            c->ErrMax);
    fprintf(f, "%c Max error point coordinates  Physical %g %g %g", '%', c->xMax, c->yMax, c->zMax);
    fprintf(f, "   Img  %g %g\n", c->XMax, c->YMax);
    if (pinholeLike) {
      fprintf(f, "%c Angles(\xC2\xB0)=(%.2f,%.2f,%.2f)  \n", '%', 180 * k[2] / pi, 180 * k[3] / pi,
              180 * k[4] / pi);
      fprintf(f, "%c Origin(Physical)=(%.2f,%.2f,%.2f)\n", '%', k[5], k[6], k[7]);
      fprintf(f, "%c f=%g Origin(Img)=(%.2f,%.2f)  \n", '%', k[8], k[9], k[10]);
      fprintf(f, "%c Distortion b1=%.2e b2=%.2e  k1=%.2e k2=%.2e  p1=%.2e p2=%.2e \n", '%', k[11],
              k[12], k[13], k[14], k[15], k[16]);
      if (c->FlagCal >= 30) {
        fprintf(f, "%c Origin(Cyl)=(%.2f,%.2f) alpha=%.2f beta=%.2f\n", '%', k[17], k[18],
                180 * k[19] / pi, 180 * k[20] / pi);
        fprintf(f, "%c Distortion (Cyl) Rint=%.2f Rest=%.2f rho=%.2f  \n", '%', k[21], k[21] + k[22],
                k[23]);
        fprintf(f, "%c Pixel Ratio=%.2f xdim pixel=%g \n", '%', k[26], k[27]);
      } else {
        fprintf(f, "%c Pixel Ratio=%.2f xdim pixel=%g \n", '%', k[17], k[18]);
      }
      if (proc == 1 && c->costPlanes) {
        for (int j = 0; j < c->Numpiani_PerCam; ++j) {
          const double *p = c->costPlanes + 6 * j;
          fprintf(f, "%c Plane %d: Angles(\xC2\xB0)=(%.2f,%.2f,%.2f) Origin (%.2f,%.2f,%.2f)\n", '%', j,
                  p[0], p[1], p[2], p[3], p[4], p[5]);
        }
      }
    }
    fprintf(f, "%c **************  \n", '%');
    fprintf(f, "%d, Calibration type\n", c->FlagCal);
    fprintf(f, "%d, # of parameters \n", c->NumCostCalib);
    fprintf(f, "%c ************** Camera parameters  \n", '%');
    for (int i = 0; i < c->NumCostCalib; ++i) fprintf(f, "%.14e,\t\tParameter %d \n", k[i], i);
    // Plane poses follow the camera constants only for procedures 1 and 2. readStartingCal reads
    // just the first NumCostCalib values.
    if ((proc == 1 || proc == 2) && c->costPlanes) {
      fprintf(f, "%c ************** Planes parameters (6 per plane)  \n", '%');
      for (int i = 0; i < 6 * c->Numpiani_PerCam; ++i)
        fprintf(f, "%.14e,\t\tParameter %d Plane %d \n", c->costPlanes[i], i % 6, i / 6);
    }
    fprintf(f, "%%");
    // The loop stops at the first camera whose file fails, so the files of earlier cameras have
    // already been replaced by then.
    if (out.Commit() != 0) return -2;
  }
  return 0;
}

// ------------------------------------------------------------ optimiser settings

int ScriviCfgParOptOrvEn(const struct ParOpt *o) {
  if (!o) return -1;
  ReplaceFile out;
  // The file name is fixed and relative to the working directory. The eleven values must keep the
  // order that LeggiCfgParOptOrvEn reads them in.
  if (!out.Open("OrvEn_Opt.cfg")) return -2;
  FILE *f = out.fp();
  // The tag differs in case from %ORVEN01, and memcmp compares case exactly, so the two kinds of
  // file are not taken for each other.
  fprintf(f, "%cOrVEn01 Non modificare la stringa precedente perche' indica la versione del file\n", '%');
  fprintf(f, "%c*******************************************************************\n", '%');
  fprintf(f, "%c****************  Common parameters                      \n", '%');
  fprintf(f, "%s,      (1) Number of seconds between video output\n", G(o->DtOut).c_str());
  fprintf(f, "%d,      (2000) maximum number of Powell iterations\n", o->NItPowell);
  fprintf(f, "%s,      (1e-20) tolerance for minimization \n", G(o->TolMin).c_str());
  fprintf(f, "%d,      (100) Number of time Praxis is repeated \n", o->NRepPraxis);
  fprintf(f, "%s,      (1e-5) Maximum delta error for praxis \n", G(o->DeltaErrPraxis).c_str());
  fprintf(f, "%c****************  Plane calibration                      \n", '%');
  fprintf(f, "%s,      (1e-10) Initial tolerance for minimization \n", G(o->TolMinPiani).c_str());
  fprintf(f, "%s,      (1e-7) Maximum delta error \n ", G(o->DeltaErrPiani).c_str());
  fprintf(f, "%d,      (200) Number of external cycle iteration \n", o->NCicliEst);
  fprintf(f, "%d,      (100) Number of internal cycle iteration \n", o->NCicliInt);
  fprintf(f, "%c****************  Convergence acceleration                \n", '%');
  fprintf(f, "%s,      (0.8) Initial tolerance for minimization\n", G(o->TolAcc).c_str());
  fprintf(f, "%s,      (0.3) Maximum delta error \n", G(o->DeltaErrAcc).c_str());
  return out.Commit() == 0 ? 0 : -2;
}

// The function returns -1000 when the file does not open and -2000 for a wrong tag. Otherwise it
// reads the values in the written order, and a failure reports minus the absolute line, counted
// from 1 after the tag.
int LeggiCfgParOptOrvEn(struct ParOpt *o) {
  if (!o) return -1;
  File fp(fopen("OrvEn_Opt.cfg", "r"));
  if (!fp) return -1000;
  uint64_t tag = 0;
  if (LeggiCfgTag(fp.get(), &tag) < 0 || memcmp(&tag, "%OrVEn01", 8) != 0) return -2000;
  Lines L{fp.get(), 1};
  int r;
  if ((r = L.Double(&o->DtOut)) || (r = L.Int(&o->NItPowell)) || (r = L.Double(&o->TolMin)) ||
      (r = L.Int(&o->NRepPraxis)) || (r = L.Double(&o->DeltaErrPraxis)) ||
      (r = L.Double(&o->TolMinPiani)) || (r = L.Double(&o->DeltaErrPiani)) ||
      (r = L.Int(&o->NCicliEst)) || (r = L.Int(&o->NCicliInt)) || (r = L.Double(&o->TolAcc)) ||
      (r = L.Double(&o->DeltaErrAcc)))
    return r;
  return 0;
}
