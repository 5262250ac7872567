// The batch pre-processing job ("%IMPR001"): names, reads, cuts, subtracts a
// minimum image, removes the background and writes every exposure of a
// campaign, in parallel over image numbers. Contract in preproc/imgPreProc.h.
#include <dirent.h>
#include <limits.h>
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/GestErr.h"
#include "foundation/ImgPair.h"
#include "foundation/ImgNumeri.h"
#include "foundation/IngressiJob.h"
#include "foundation/JobOutcome.h"
#include "foundation/Leggicfg.h"
#include "foundation/OutFunImg.h"
#include "foundation/ParTeam.h"
#include "foundation/ReadImg.h"
#include "foundation/ReadSeq.h"
#include "foundation/WinExtract.h"
#include "foundation/all_deall.h"
#include "preproc/NomeImg.h"
#include "preproc/imgPreProc.h"

namespace {

const char kTag[8] = {'%', 'I', 'M', 'P', 'R', '0', '0', '1'};
// The image reader's code for a file that cannot be opened.
constexpr int kReadCannotOpen = -16;
// A run of at most kDenseRunFactor numbers per number spelled in the input
// folders, plus kDenseRunMin, is visited number by number.
constexpr int64_t kDenseRunFactor = 4;
constexpr int64_t kDenseRunMin = 1024;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
struct AlignedFree {
  void operator()(void *p) const { handmade_aligned_free(p); }
};

// Line bookkeeping of the reader: lines is the count consumed so far (the tag
// line included); a failing reader result r gives minus the file line.
struct LineCount {
  int lines = 1;
  bool ok(int r) {
    if (r < 0) return false;
    lines += r;
    return true;
  }
  int fail(int r) const { return r - lines; }  // r < 0: -(lines consumed by the failing call)
};

// Composes dir + name + ext into out (MAX_CHAR); false when it does not fit.
bool joinPath(char *out, const char *dir, const char *name, const char *ext) {
  const int n = snprintf(out, MAX_CHAR, "%s%s%s", dir, name, ext);
  return n >= 0 && n < MAX_CHAR;
}

void logLine(const char *fmt, ...) {
  char txt[2 * MAX_CHAR + 256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(txt, sizeof txt, fmt, ap);
  va_end(ap);
  Video_e_LogProveOut(txt);
}


// The first image number of the run, in 64 bits: "{|}" runs start at an odd
// number, "{||}" runs at an even one (one added to firstImg when needed).
// Above lastImg when the run is empty, also past INT_MAX ("{||}" from
// 2147483647), where the record's firstRun stays at INT_MAX.
int64_t firstOfRun(const ImgPreProc *r) {
  const int64_t f = r->firstImg;
  if (r->step == 2 && ((f & 1) != 0) != (r->inKind == 1)) return f + 1;
  return f;
}

int fail(char *msg, int code, const char *cfgName) {
  if (msg && !errImgPreProc(msg, code, cfgName)) snprintf(msg, MAX_CHAR, "Error %d in %s", code, cfgName);
  return code;
}

// fail with what the check found after the code's text: " (detail)".
int failBecause(char *msg, int code, const char *cfgName, const std::string &detail) {
  fail(msg, code, cfgName);
  if (msg && !detail.empty()) {
    size_t n = strlen(msg);
    while (n > 0 && msg[n - 1] == ' ') msg[--n] = '\0';  // the code's text ends in a blank
    snprintf(msg + n, MAX_CHAR - n, " (%s)", detail.c_str());
  }
  return code;
}

// The diffusion's -604: a window side below its half width.
std::string smallWindowText(const ImgPreProc *r) {
  return "the window of " + std::to_string(r->winW) + " x " + std::to_string(r->winH) +
         " pixels (width x height) has a side below the diffusion's half width semiLen = " +
         std::to_string(r->diffPar.semiLen);
}

// "path is W x H pixels (width x height)".
std::string sizeText(const char *path, long w, long h) {
  return std::string(path) + " is " + std::to_string(w) + " x " + std::to_string(h) +
         " pixels (width x height)";
}

}  // namespace

int initImgPreProc(ImgPreProc *r) {
  memset(r, 0, sizeof *r);
  return 0;
}

int deallocImgPreProc(ImgPreProc *r) {
  handmade_aligned_free(r->minImgs);
  free(r->cams);
  r->minImgs = nullptr;
  r->cams = nullptr;
  deallocAniDiff(&r->diffPar);
  return 0;
}

int leggiCfgImgPreProc(const char *cfgName, ImgPreProc *r) {
  std::unique_ptr<FILE, FileCloser> f(ApriCfg(cfgName));
  if (!f) return -1000;
  uint64_t tag = 0;
  if (LeggiCfgTag(f.get(), &tag)) return -2000;
  memcpy(r->tag, &tag, 8);
  if (memcmp(r->tag, kTag, 8)) return -2000;
  LineCount lc;
  FILE *fp = f.get();
  int res;
  if (!lc.ok(res = LeggiCfgStringa(fp, r->inRoot))) return lc.fail(res);
  r->inRootLine = lc.lines;
  if (!lc.ok(res = LeggiCfgStringa(fp, r->inExt))) return lc.fail(res);
  if (!lc.ok(res = LeggiCfgStringa(fp, r->inDir))) return lc.fail(res);
  // A vector of exactly `want` integers; on a wrong count the line's number.
  auto vect2 = [&](int32_t out[2]) -> int {
    int *v = nullptr, n = 0;
    res = LeggiCfgVectInt(fp, &v, &n);
    std::unique_ptr<int, void (*)(void *)> own(v, free);
    if (res < 0) return lc.fail(res);
    if (n != 2) return -(lc.lines + res);
    lc.lines += res;
    out[0] = v[0];
    out[1] = v[1];
    return 0;
  };
  int32_t range[2];
  if (int e = vect2(range)) return e;
  r->firstImg = range[0];
  r->lastImg = range[1];
  // Without a number every image number names the same input: a range of
  // them would read that image again and again and write it once per number.
  // (Unbalanced brackets are left to the checks, which name them.)
  if (!checkBrackets(r->inRoot) && !hasImageNumberNomeImg(r->inRoot) &&
      (int64_t)r->lastImg > (int64_t)r->firstImg)
    return -r->inRootLine;
  int v = 0;
  if (!lc.ok(res = LeggiCfgInt(fp, &v))) return lc.fail(res);
  r->doubleCode = v;
  // |v| is the second frame's row offset: the most negative int has no
  // size in an int (its negation overflows), and no image has that many rows.
  if (v == INT_MIN) return -lc.lines;
  {
    int *c = nullptr, n = 0;
    res = LeggiCfgVectInt(fp, &c, &n);
    if (res >= 0) {
      if (n < 1) {
        free(c);
        return -(lc.lines + res);
      }
      lc.lines += res;
      r->cams = c;
      r->nCams = n;
      r->camsLine = lc.lines;
    } else {
      // Not a vector: one camera number on the line.
      int cam = 0;
      free(c);
      if (feof(fp) || LeggiCfgIntBuffer(&cam) != 1) return lc.fail(res);
      lc.lines += -res;
      r->cams = (int32_t *)malloc(sizeof(int32_t));
      if (!r->cams) return -(lc.lines);
      r->cams[0] = cam;
      r->nCams = 1;
      r->camsLine = lc.lines;
    }
  }
  int32_t p0[2], p1[2];
  if (int e = vect2(p0)) return e;
  if (p0[0] < 0 || p0[1] < 0) return -lc.lines;
  if (int e = vect2(p1)) return e;
  if (p1[0] < p0[0] || p1[1] < p0[1]) return -lc.lines;
  if (p1[0] == p0[0] || p1[1] == p0[1]) {
    r->winRow0 = r->winCol0 = 0;
    r->winH = r->winW = 0;
  } else {
    r->winRow0 = p0[0];
    r->winCol0 = p0[1];
    r->winH = p1[0] - p0[0];
    r->winW = p1[1] - p0[1];
  }
  if (!lc.ok(res = LeggiCfgInt(fp, &r->namingMode))) return lc.fail(res);
  if (!lc.ok(res = LeggiCfgStringa(fp, r->outRoot))) return lc.fail(res);
  if (!lc.ok(res = LeggiCfgStringa(fp, r->outExt))) return lc.fail(res);
  if (!lc.ok(res = LeggiCfgStringa(fp, r->outDir))) return lc.fail(res);
  if (!lc.ok(res = LeggiCfgInt(fp, &r->operation))) return lc.fail(res);
  if (r->operation == 1) {
    AniDiff &d = r->diffPar;
    if (!lc.ok(res = LeggiCfgInt(fp, &d.nIt))) return lc.fail(res);
    // The box table of every thread has nIt columns.
    if (d.nIt > ANIDIFF_MAX_PASSES) return -lc.lines;
    if (!lc.ok(res = LeggiCfgDouble(fp, &d.K))) return lc.fail(res);
    if (!lc.ok(res = LeggiCfgDouble(fp, &d.lam))) return lc.fail(res);
    if (!lc.ok(res = LeggiCfgInt(fp, &d.semiLen))) return lc.fail(res);
    if (!lc.ok(res = LeggiCfgInt(fp, &d.flagFilter))) return lc.fail(res);
    if (!lc.ok(res = LeggiCfgInt(fp, &d.flagBC))) return lc.fail(res);
    if (!lc.ok(res = LeggiCfgInt(fp, &d.numBoxes))) return lc.fail(res);
    if (d.numBoxes > NUMBOXMAX) return IMGPRE_ERR_NUM_BOXES;
    for (int b = 0; b < d.numBoxes; b++) {
      int *x = nullptr, n = 0;
      res = LeggiCfgVectInt(fp, &x, &n);
      std::unique_ptr<int, void (*)(void *)> own(x, free);
      if (res < 0) return lc.fail(res);
      if (n < 4) return -(lc.lines + res);
      lc.lines += res;
      for (int k = 0; k < 4; k++) d.indBoxes[b][k] = x[k];
    }
  } else if (r->operation == 2) {
    double t = 0;
    if (!lc.ok(res = LeggiCfgDouble(fp, &t))) return lc.fail(res);
    if (!(t >= 0.0 && t < 65536.0)) return -lc.lines;
    r->threshold = (uint16_t)t;
  }
  return 0;
}

int checkAndInitImgPreProc(ImgPreProc *r) {
  if (checkBrackets(r->inRoot)) return IMGPRE_ERR_INROOT_BRACKETS;
  if (checkBrackets(r->outRoot)) return IMGPRE_ERR_OUTROOT_BRACKETS;
  r->inKind = isTimeResolvedNomeImg(r->inRoot);
  r->inFrames = frameNomeImg(r->inRoot);
  r->outFrames = frameNomeImg(r->outRoot);
  const int v = r->doubleCode;
  r->subtractMin = v < 0;
  r->doubleCode = v < 0 ? -v : v;
  r->bothInFile = r->doubleCode > 6;
  if (r->inFrames < 0) return IMGPRE_ERR_INROOT_BAR;
  if (r->outFrames != 3 && (r->outFrames < 0 || (r->inKind == 0 && r->outFrames != 0)))
    return IMGPRE_ERR_OUTROOT_KIND;
  if (r->namingMode != 0 && r->bothInFile) return IMGPRE_ERR_OUT_SEPARATE;
  if (r->namingMode == 0 && r->bothInFile && r->inKind == 0) return IMGPRE_ERR_NOT_TR;
  if (r->namingMode == 2) strcpy(r->outDir, r->inDir);
  if (r->namingMode == 3) strcpy(r->outExt, r->inExt);
  r->nExp = 2;
  r->espCode[0] = 0;
  r->espCode[1] = 1;
  r->step = 1;
  r->firstRun = r->firstImg;
  switch (r->inKind) {
    case 3:
      r->nExp = r->bothInFile ? 2 : 1;
      break;
    case 1:
    case 2:
      r->nExp = 1;
      r->espCode[0] = r->inKind == 1 ? 0 : 1;
      if (r->bothInFile) break;
      r->step = 2;
      r->firstRun = (int32_t)std::min<int64_t>(firstOfRun(r), INT_MAX);
      break;
    default:
      if (r->inFrames == 1 || r->inFrames == 2) {
        r->nExp = 1;
        r->espCode[0] = r->inFrames == 1 ? 0 : 1;
      }
      break;
  }
  if (r->operation == 1) {
    // With a whole-image window the size is known only from the first image:
    // the checks that need it run again then.
    AniDiff probe = r->diffPar;
    probe.imgH = r->winH > 0 ? (int32_t)r->winH : INT_MAX;
    probe.imgW = r->winW > 0 ? (int32_t)r->winW : INT_MAX;
    probe.numThreads = 1;
    if (int e = checkAniDif(&probe)) return e;
    r->diffPar.imgH = (int32_t)r->winH;
    r->diffPar.imgW = (int32_t)r->winW;
  }
  return 0;
}

int readMinImgs(ImgPreProc *r, char *msg, const char *cfgName) {
  if (!r->subtractMin) return 0;
  char name[MAX_CHAR], path[MAX_CHAR];
  std::string firstMin;  // the image that fixed the size, for a refusal
  for (int c = 0; c < r->nCams; c++)
    for (int e = 0; e < r->nExp; e++) {
      // A file holding both frames has one minimum image of the same layout:
      // frame B takes its lower rows (see the loop), nothing more to read.
      if (e == 1 && r->bothInFile) continue;
      if (nomeImg(name, sizeof name, r->inRoot, -1, r->espCode[e], c, r->cams[c], r->bothInFile))
        continue;
      if (!joinPath(path, r->inDir, name, r->inExt)) continue;
      uint16_t **img = nullptr;
      long w = 0, h = 0;
      const int res = LeggiImguShortPreallocated(path, &img, &w, &h);
      std::unique_ptr<void, AlignedFree> own(img);
      if (res < 0) {
        if (res == -1) return fail(msg, -1, cfgName);
        if (msg) errImgPreProc(msg, IMGPRE_ERR_READ_IMG, path, res);
        return IMGPRE_ERR_READ_IMG;
      }
      if (!r->minImgs) {
        firstMin = path;
        // Every camera and exposure holds one image of this size: a long
        // camera list of large images is refused here, before any is kept.
        char what[MAX_CHAR], text[MAX_CHAR];
        snprintf(what, sizeof what,
                 "Error in line %d of %.600s: the minimum images of %d cameras x %d exposures of %ld x %ld "
                 "pixels (16 bits)",
                 r->camsLine, cfgName, r->nCams, r->nExp, h, w);
        if (BeyondPhysMem((double)r->nCams * r->nExp * (double)h * (double)w * sizeof(uint16_t), what,
                          text, sizeof text)) {
          if (msg) memcpy(msg, text, MAX_CHAR);
          return -r->camsLine;
        }
        r->fileH = h;
        r->fileW = w;
        r->minImgs = (uint16_t ****)AmallocCore(1, sizeof(uint16_t), nullptr, 4, r->nCams, r->nExp,
                                                (int)h, (int)w);
        if (!r->minImgs) return fail(msg, -1, cfgName);
      } else if (h != r->fileH || w != r->fileW) {
        return failBecause(msg, IMGPRE_ERR_IMG_SIZE, cfgName,
                           "the minimum image " + sizeText(path, w, h) + ", the minimum image " +
                               sizeText(firstMin.c_str(), (long)r->fileW, (long)r->fileH) +
                               ": every image of a job must have one size");
      }
      memcpy(r->minImgs[c][e][0], img[0], sizeof(uint16_t) * (size_t)h * (size_t)w);
    }
  return 0;
}

namespace {

// Appends count numbers of the job's step from first on (first above the
// numbers held).
void addRun(NumeriImg *run, int64_t first, int64_t count) {
  if (count > 0) run->Aggiungi(first, first + (count - 1) * run->passo);
}

// Path of the input of number n for camera index c and exposure index e;
// false when no name is composed (the job skips such an input).
bool inputPath(const ImgPreProc *r, int n, int c, int e, char *path) {
  char name[MAX_CHAR];
  return nomeImg(name, sizeof name, r->inRoot, n, r->espCode[e], c, r->cams[c], r->bothInFile) == 0 &&
         joinPath(path, r->inDir, name, r->inExt);
}

bool readsAsImage(const char *path) {
  char p[MAX_CHAR];
  snprintf(p, sizeof p, "%s", path);
  uint16_t **img = nullptr;
  long w = 0, h = 0;
  const int res = LeggiImguShortPreallocated(p, &img, &w, &h);
  handmade_aligned_free(img);
  return res >= 0;
}

// The folder, with its closing '/', in which two paths first differ ("."
// when they differ in their first component).
std::string folderOfDifference(const char *a, const char *b) {
  size_t i = 0;
  while (a[i] && a[i] == b[i]) i++;
  const std::string common(a, i);
  const size_t slash = common.rfind('/');
  return slash == std::string::npos ? std::string(".") : common.substr(0, slash + 1);
}

// The image numbers of the run that can name an input that exists, so that
// a range with few or no images costs the images present, not the range.
//
// Only a "{#i}" group makes a name depend on the number, and it prints the
// number's decimal digits (nothing for a negative number). So every negative
// number names the same inputs as the first one, and every number >= 0 the
// same as the first ones of its parity when the template has no "{#i}":
// their first numbers stand for them all, and all of them are visited when
// such an input reads. Otherwise the names of two numbers differ first in a
// folder entry that holds the whole text of the number: that folder is
// listed once, and only the numbers spelled by the digits of its entries can
// name an existing input. This holds for a number in the file name and for
// a number in a subfolder ("sub/img{#i}", "cam{#c}/img{#i}", "{#i4}/img").
// The first number of the run always comes first (the job names it when no
// input reads), and a run that is dense in those numbers is taken whole. Numbers whose inputs cannot be composed come only as the
// first ones of their kind: a name too long for one number is too long for
// every longer one, and the other naming failures do not depend on the
// number, or depend on its parity only.
NumeriImg runNumbers(const ImgPreProc *r) {
  const int64_t step = r->step, first = firstOfRun(r), last = r->lastImg;
  NumeriImg run;
  run.passo = (int)step;
  if (first > last) return run;
  auto inputs = [&](auto &&each) {
    for (int c = 0; c < r->nCams; c++)
      for (int e = 0; e < r->nExp; e++)
        if (!(e == 1 && r->bothInFile)) each(c, e);
  };
  char path[4][MAX_CHAR];
  if (first < 0) {
    bool all = false;
    inputs([&](int c, int e) {
      if (!all && inputPath(r, (int)first, c, e, path[0])) all = readsAsImage(path[0]);
    });
    const int64_t count = (std::min<int64_t>(last, -1) - first) / step + 1;
    addRun(&run, first, all ? count : 1);
  }
  const int64_t a = first >= 0 ? first : first + ((-first + step - 1) / step) * step;
  if (a > last) return run;
  const int64_t count = (last - a) / step + 1;
  if (count <= 4) {
    addRun(&run, a, count);
    return run;
  }
  bool all = false;
  std::vector<std::string> folders;
  inputs([&](int c, int e) {
    bool ok[4];
    for (int q = 0; q < 4; q++) ok[q] = inputPath(r, (int)(a + q * step), c, e, path[q]);
    // Pairs of one parity: a "{|}" or "{||}" group may refuse the other.
    for (int q = 0; q < 2; q++) {
      if (!ok[q] || !ok[q + 2]) continue;
      if (strcmp(path[q], path[q + 2]))
        folders.push_back(folderOfDifference(path[q], path[q + 2]));
      else if (!all)
        all = readsAsImage(path[q]);
    }
  });
  if (all) {
    addRun(&run, a, count);
    return run;
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<int64_t> numbers;
  for (int64_t q = 0; q < 4; q++) numbers.push_back(a + q * step);
  auto add = [&](int64_t n) {
    if (n >= a && n <= last && (n - a) % step == 0) numbers.push_back(n);
  };
  size_t dedupeAt = (size_t)1 << 22;
  for (const std::string &folder : folders) {
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    if (!dir) continue;  // no input below it
    while (const dirent *d = readdir(dir.get())) {
      const char *t = d->d_name;
      for (size_t i = 0; t[i]; i++) {
        if (t[i] < '0' || t[i] > '9') continue;
        // Every number whose decimal text starts here (a "0" stands alone).
        int64_t v = 0;
        for (size_t j = i; t[j] >= '0' && t[j] <= '9' && v <= INT_MAX; j++) {
          v = v * 10 + (t[j] - '0');
          add(v);
          if (t[i] == '0') break;
        }
      }
      // A folder of many entries spells the same numbers many times.
      if (numbers.size() > dedupeAt) {
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        dedupeAt = std::max(dedupeAt, 2 * numbers.size());
      }
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // A run not much longer than that is visited whole, so that a number
  // missing from a campaign is reported as such; only a sparse run (a wide
  // range over few images) passes over the numbers no entry spells.
  if (count <= kDenseRunFactor * (int64_t)numbers.size() + kDenseRunMin) {
    addRun(&run, a, count);
    return run;
  }
  for (int64_t n : numbers) addRun(&run, n, 1);
  return run;
}

// ---------------------------------------------------------------- outputs against inputs

// The index of the first number >= 0 of the run (quanti when none).
long long firstNonNegative(const NumeriImg &run) {
  long long lo = 0, hi = run.quanti;
  while (lo < hi) {
    const long long mid = lo + (hi - lo) / 2;
    if (run.Numero(mid) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Calls f(k) for the run's positions whose names can differ: a negative
// number prints nothing, so every negative number names the files of the
// first one. The second negative number is kept where twoNegatives asks
// (outputs: it repeats the first's names, which is then refused).
template <class F>
bool forNamedPositions(const NumeriImg &run, bool twoNegatives, F &&f) {
  const long long positive = firstNonNegative(run);
  const long long negatives = std::min<long long>(positive, twoNegatives ? 2 : 1);
  for (long long k = 0; k < negatives; k++)
    if (f(k)) return true;
  for (long long k = positive; k < run.quanti; k++)
    if (f(k)) return true;
  return false;
}

// Name of the input of number n for camera index c and exposure index e;
// false when none is composed.
bool inputName(const ImgPreProc *r, int n, int c, int e, char *name) {
  return nomeImg(name, MAX_CHAR, r->inRoot, n, r->espCode[e], c, r->cams[c], r->bothInFile) == 0;
}

// The files the loop writes for number n, camera index c and exposure index
// e, composed as the loop composes them: the image and, with box averages,
// its ".plt" file (plt left empty without). False when the loop skips this
// exposure without writing (an input or output name that cannot be
// composed). The second frame of a one-file pair is cut from the input of
// the first.
bool outputPaths(const ImgPreProc *r, int n, int c, int e, char *image, char *plt) {
  char inName[MAX_CHAR], outName[MAX_CHAR], inPath[MAX_CHAR];
  const int inE = r->bothInFile ? 0 : e;
  if (!inputName(r, n, c, inE, inName) || !joinPath(inPath, r->inDir, inName, r->inExt)) return false;
  if (r->namingMode == 0) {
    if (nomeImg(outName, sizeof outName, r->outRoot, n, r->espCode[e], c, r->cams[c], r->bothInFile))
      return false;
  } else {
    strcpy(outName, inName);
  }
  plt[0] = '\0';
  const bool boxes = r->operation == 1 && r->diffPar.numBoxes > 0;
  return joinPath(image, r->outDir, outName, r->outExt) && (!boxes || joinPath(plt, r->outDir, outName, ".plt"));
}

// The image writer takes its format from the output name's extension: one
// that it does not make would fail every image, each after it was read and
// filtered, so it is refused with the checks of the job file. The names of
// one number show every extension the job writes (only the digits of the
// number change from one number to another); an output whose name cannot
// be composed is told by the job's loop. 0 or -514 with its text in msg.
int checkOutputFormat(const ImgPreProc *r, const char *cfgName, char *msg) {
  char image[MAX_CHAR], plt[MAX_CHAR];
  for (int c = 0; c < r->nCams; c++)
    for (int e = 0; e < r->nExp; e++) {
      if (!outputPaths(r, r->firstRun, c, e, image, plt) || FreeImageWritesUShort(image)) continue;
      if (msg)
        errImgPreProc(msg, IMGPRE_ERR_OUT_FORMAT, cfgName, image, FreeImageUShortExtensions().c_str());
      return IMGPRE_ERR_OUT_FORMAT;
    }
  return 0;
}

// What one output holds: kind 0 the image of an exposure, 1 its box averages.
void describeOutput(char *out, size_t size, const ImgPreProc *r, int n, int c, int e, int kind) {
  snprintf(out, size, "%s of img=%d esp=%d cam=%d", kind ? "box averages" : "image", n, r->espCode[e],
           r->cams[c]);
}

// Every file the job would write, for every number of the run, camera and
// exposure, against every file it reads (the job file, the minimum images,
// every exposure of every number) and against each other, before anything
// is written: an output of one number may name another number's input, the
// other exposure, another camera's image or a minimum image, and the loop
// would read the replaced file afterwards. Files are compared by identity,
// so a link, a hard link, "." or ".." do not hide one. 0; -512 naming the
// output and the input; -513 naming two outputs of one file; -1 memory.
int checkOutputs(const ImgPreProc *r, const NumeriImg &run, const char *cfgName, char *msg) {
  try {
    IngressiJob in;
    in.File(cfgName);
    in.Nomi([r, &run](const std::function<bool(const char *)> &each) {
      char name[MAX_CHAR], path[MAX_CHAR];
      const int nExpIn = r->bothInFile ? 1 : r->nExp;
      if (r->subtractMin)
        for (int c = 0; c < r->nCams; c++)
          for (int e = 0; e < nExpIn; e++)
            if (nomeImg(name, sizeof name, r->inRoot, -1, r->espCode[e], c, r->cams[c], r->bothInFile) == 0 &&
                joinPath(path, r->inDir, name, r->inExt) && each(path))
              return true;
      return forNamedPositions(run, false, [&](long long k) {
        const int n = run.Numero(k);
        for (int c = 0; c < r->nCams; c++)
          for (int e = 0; e < nExpIn; e++)
            if (inputName(r, n, c, e, name) && joinPath(path, r->inDir, name, r->inExt) && each(path))
              return true;
        return false;
      });
    });
    const int kinds = r->operation == 1 && r->diffPar.numBoxes > 0 ? 2 : 1;
    // Every output in a fixed order: f(path, n, c, e, kind), true stops.
    auto outputs = [&](const std::function<bool(const char *, int, int, int, int)> &f) {
      char paths[2][MAX_CHAR];
      forNamedPositions(run, true, [&](long long k) {
        const int n = run.Numero(k);
        for (int c = 0; c < r->nCams; c++)
          for (int e = 0; e < r->nExp; e++) {
            if (!outputPaths(r, n, c, e, paths[0], paths[1])) continue;
            for (int kind = 0; kind < kinds; kind++)
              if (f(paths[kind], n, c, e, kind)) return true;
          }
        return false;
      });
    };
    char input[MAX_CHAR], names[2][MAX_CHAR], what[2][MAX_CHAR];
    int code = 0;
    outputs([&](const char *path, int, int, int, int) {
      if (in.Uscita(path, input)) {
        if (msg) errImgPreProc(msg, IMGPRE_ERR_IN_PLACE, cfgName, path, input);
        code = IMGPRE_ERR_IN_PLACE;
        return true;
      }
      if (!in.SenzaMemoria()) return false;
      code = -1;
      return true;
    });
    if (code == 0) {
      bool noMemory = false;
      const bool twice = UsciteDoppie(
          [&](const std::function<bool(const char *)> &f) {
            outputs([&](const char *path, int, int, int, int) { return f(path); });
          },
          names[0], names[1], &noMemory);
      if (noMemory) code = -1;
      if (twice) {
        // What each of the two holds: the first output of the first name,
        // then the next one of the second.
        int found = 0;
        outputs([&](const char *path, int n, int c, int e, int kind) {
          if (std::strcmp(path, names[found]) != 0) return false;
          describeOutput(what[found], sizeof what[found], r, n, c, e, kind);
          return ++found == 2;
        });
        if (msg)
          errImgPreProc(msg, IMGPRE_ERR_SAME_OUTPUT, cfgName, names[0], what[0], names[1], what[1]);
        code = IMGPRE_ERR_SAME_OUTPUT;
      }
    }
    if (code == -1) return fail(msg, -1, cfgName);
    return code;
  } catch (const std::bad_alloc &) {
    return fail(msg, -1, cfgName);
  }
}

// One line of text: a cause is quoted inside the job's own message.
std::string oneLine(const char *t) {
  std::string s = t ? t : "";
  for (char &ch : s)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return s;
}

// The path of a template that cannot be expanded, for the texts that name
// an input or output no name could be composed for.
void templatePath(char *out, const char *dir, const char *root, const char *ext) {
  if (!joinPath(out, dir, root, ext)) snprintf(out, MAX_CHAR, "%.600s%.300s...", dir, root);
}

// A camera sequence file (".seq", any case, that reads as one): the job
// reads one image a file, and the image library knows no sequence.
bool cameraSequence(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *dot = strrchr(slash ? slash : path, '.');
  long long last = 0;
  return dot && EstensioneSeq(dot) && UltimoNumeroSeq(path, &last) == 0;
}

// The text of an input that did not read, into err (MAX_CHAR bytes). The
// job reads every image into a matrix of its first image's size (jobW x
// jobH), and the reader answers -20 for another size: that image is read
// again on its own, so that the text names both sizes. A camera sequence,
// which the image library refuses as a file of no format it knows, is
// named as one.
char *readErrorText(char *err, const char *path, int res, long jobW, long jobH) {
  errImgPreProc(err, IMGPRE_ERR_READ_IMG, path, res);
  if (res == -3 && cameraSequence(path)) {
    snprintf(err, MAX_CHAR,
             "Error (%d) reading img:%s (a camera sequence: this job reads one image a file; the "
             "frames of a sequence are read by the 2D PIV, stereo and disparity jobs)",
             res, path);
    return err;
  }
  if (res != -20) return err;
  uint16_t **img = nullptr;
  long w = 0, h = 0;
  const int rc = LeggiImguShort(path, &img, &w, &h);
  handmade_aligned_free(img);
  if (rc < 0) return err;
  const size_t n = strlen(err);
  snprintf(err + n, MAX_CHAR - n,
           " (the image is %ld x %ld pixels, the job's other images %ld x %ld: every image of a job "
           "must have one size)",
           w, h, jobW, jobH);
  return err;
}

// The text of an input (-510) or output (-511) whose name the template tmpl
// (its path tmplPath) could not compose, with the naming code nameCode and
// why, into err (MAX_CHAR bytes): "Error (-1) reading img:in/cam.seq (the
// template cam: No curly bracket found)".
char *nameErrorText(char *err, int code, const char *tmplPath, const char *tmpl, int nameCode) {
  errImgPreProc(err, code, tmplPath, nameCode);
  char why[MAX_CHAR] = "";
  errorNomeImg(nameCode, why);
  const size_t n = strlen(err);
  if (why[0] && n < MAX_CHAR)
    snprintf(err + n, MAX_CHAR - n, " (the template %.400s: %s)", tmpl, why);
  return err;
}

// The text of an output the writer could not write, into err (MAX_CHAR
// bytes), with the reason the file cannot be written when one is found
// (a read-only earlier result, a folder gone since set-up).
char *writeErrorText(char *err, const char *path, int res) {
  errImgPreProc(err, IMGPRE_ERR_WRITE_IMG, path, res);
  AggiungiMotivoScrittura(err, MAX_CHAR, path);
  return err;
}

// Fixes the window (and the image size) from the first input image that
// reads among the numbers the job visits, before any thread starts. 1 when
// an image was found, 0 when none reads, or a negative code. Every number
// probed is counted as tried in esito; one without an image that reads is
// skipped with the cause of its first input: the reader's code and path,
// or, when none of its input names can be composed, the naming code and
// the template's path. The inputs of each number without an image that
// reads are logged with their reasons as they are found (one line each;
// one line for a number none of whose names can be composed), so that a
// job that reads nothing still lists every input it tried; *logged is the
// position in the run of the number found (run.quanti when none), below
// which the job's loop need not log its failures again.
int fixWindow(ImgPreProc *r, const NumeriImg &run, EsitoJob *esito, int64_t *logged,
              std::string *detail) {
  char name[MAX_CHAR], path[MAX_CHAR], tmplPath[MAX_CHAR], cause[MAX_CHAR];
  templatePath(tmplPath, r->inDir, r->inRoot, r->inExt);
  // 1 found, 0 not in this number, < 0 a code.
  auto probe = [&](int n) -> int {
    bool tried = false;
    int nameCode = 0;
    // Logged only once the number is known to hold no image that reads.
    std::vector<std::string> causes;
    for (int c = 0; c < r->nCams; c++)
      for (int e = 0; e < r->nExp; e++) {
        if (e == 1 && r->bothInFile) continue;
        const int nc = nomeImg(name, sizeof name, r->inRoot, n, r->espCode[e], c, r->cams[c], r->bothInFile);
        const int code = nc ? nc : (joinPath(path, r->inDir, name, r->inExt) ? 0 : NOMEIMG_TOO_LONG);
        if (code) {
          if (!nameCode) nameCode = code;
          continue;
        }
        uint16_t **img = nullptr;
        long w = 0, h = 0;
        const int res = LeggiImguShortPreallocated(path, &img, &w, &h);
        handmade_aligned_free(img);
        if (res == -1) return -1;
        if (res < 0) {
          readErrorText(cause, path, res, 0, 0);
          causes.push_back(cause);
          if (!tried) esito->Saltato(n, cause);
          tried = true;
          continue;
        }
        if (r->minImgs && (h != r->fileH || w != r->fileW)) {
          *detail = "the input " + sizeText(path, w, h) + ", the minimum images " +
                    std::to_string(r->fileW) + " x " + std::to_string(r->fileH) +
                    ": every image of a job must have one size";
          return IMGPRE_ERR_IMG_SIZE;
        }
        r->fileH = h;
        r->fileW = w;
        const int64_t frameShift = r->bothInFile ? r->doubleCode : 0;
        if (r->winH == 0) {
          r->winRow0 = r->winCol0 = 0;
          r->winW = w;
          r->winH = r->bothInFile ? r->doubleCode : h;
          if (r->bothInFile && 2 * (int64_t)r->doubleCode > h) {
            *detail = "the input " + sizeText(path, w, h) + ": two frames of " +
                      std::to_string(r->doubleCode) + " rows, one below the other, need " +
                      std::to_string(2 * (int64_t)r->doubleCode) + " rows";
            return IMGPRE_ERR_IMG_SIZE;
          }
        } else if (r->winRow0 + r->winH + frameShift > h || r->winCol0 + r->winW > w) {
          char win[512], second[96] = "";
          if (frameShift)
            snprintf(second, sizeof second, ", with its second frame %lld rows lower,",
                     (long long)frameShift);
          snprintf(win, sizeof win,
                   "the window of %lld x %lld pixels from row %d, column %d%s does not fit in the "
                   "input: ",
                   (long long)r->winW, (long long)r->winH, r->winRow0, r->winCol0, second);
          *detail = win + sizeText(path, w, h);
          return IMGPRE_ERR_IMG_SIZE;
        }
        if (r->operation == 1) {
          r->diffPar.imgH = (int32_t)r->winH;
          r->diffPar.imgW = (int32_t)r->winW;
          r->diffPar.numThreads = 1;
          if (int e2 = checkAniDif(&r->diffPar)) {
            if (e2 == IMGPRE_ERR_IMG_SIZE) *detail = smallWindowText(r);
            return e2;
          }
        }
        return 1;
      }
    if (!tried && nameCode) {
      nameErrorText(cause, IMGPRE_ERR_READ_IMG, tmplPath, r->inRoot, nameCode);
      causes.push_back(cause);
      esito->Saltato(n, cause);
    }
    for (const std::string &c : causes) Video_e_LogProveOut(c.c_str());
    return 0;
  };
  for (int64_t k = 0; k < run.quanti; k++) {
    esito->Tentato();
    *logged = k;
    if (int f = probe(run.Numero(k))) return f;
  }
  *logged = run.quanti;
  return 0;
}

}  // namespace

int imgPreProc(const char *cfgName, char *msg) {
  char txt[MAX_CHAR];
  snprintf(txt, sizeof txt, "RAZO - image pre-processing - Version %s", IMGPREPROC_VERSION);
  Video_e_LogProveOut(txt);
  std::unique_ptr<ImgPreProc> rec(new (std::nothrow) ImgPreProc());
  if (!rec) return fail(msg, -1, cfgName);
  ImgPreProc *r = rec.get();
  initImgPreProc(r);
  struct Release {
    ImgPreProc *r;
    ~Release() { deallocImgPreProc(r); }
  } release{r};

  const int rr = leggiCfgImgPreProc(cfgName, r);
  if (rr == IMGPRE_ERR_NUM_BOXES) return fail(msg, rr, cfgName);
  if (rr == -2000) {
    if (msg) errImgPreProc(msg, -13, cfgName, r->tag);
    return rr;
  }
  if (rr == -1000) {
    if (msg) errImgPreProc(msg, -5, cfgName);
    return rr;
  }
  if (rr < 0 && rr == -r->inRootLine && !checkBrackets(r->inRoot) && !hasImageNumberNomeImg(r->inRoot)) {
    if (msg)
      snprintf(msg, MAX_CHAR,
               "Error reading line %d of cfg file %.400s: the input root %.300s has no image number ({#i}), so "
               "every number of the range [%d %d] would read the same image; give the root a {#i} "
               "group or a range of one number",
               -rr, cfgName, r->inRoot, r->firstImg, r->lastImg);
    return rr;
  }
  if (rr < 0) {
    if (msg) {
      errImgPreProc(msg, -6, -rr, cfgName);
      // Only the nIt line leaves a value above the bound behind a refusal,
      // and only the v line the most negative int.
      const size_t n = strlen(msg);
      if (r->operation == 1 && r->diffPar.nIt > ANIDIFF_MAX_PASSES && n < MAX_CHAR)
        snprintf(msg + n, MAX_CHAR - n, ": nIt is %d, above the limit of %d passes", r->diffPar.nIt,
                 ANIDIFF_MAX_PASSES);
      else if (r->doubleCode == INT_MIN && n < MAX_CHAR)
        snprintf(msg + n, MAX_CHAR - n,
                 ": v is %d, whose size (the rows from the first frame to the second) is above the "
                 "limit of %d",
                 r->doubleCode, INT_MAX);
    }
    return rr;
  }
  if (int e = checkAndInitImgPreProc(r))
    return failBecause(msg, e, cfgName, e == IMGPRE_ERR_IMG_SIZE ? smallWindowText(r) : "");
  if (int e = checkOutputFormat(r, cfgName, msg)) return e;
  if (checkDir(r->outDir)) {
    if (msg) errImgPreProc(msg, IMGPRE_ERR_OUTDIR, r->outDir);
    return IMGPRE_ERR_OUTDIR;
  }
  {
    // A folder that cannot be opened holds no image: said at once, by its
    // name, rather than after trying every number of the range.
    const char *in = r->inDir[0] ? r->inDir : ".";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(in), closedir);
    if (!dir) {
      const int why = errno;
      if (msg) {
        errImgPreProc(msg, IMGPRE_ERR_READ_IMG, in, kReadCannotOpen);
        const size_t n = strlen(msg);
        snprintf(msg + n, MAX_CHAR - n, " (cannot be opened: %s)", strerror(why));
      }
      return IMGPRE_ERR_READ_IMG;
    }
  }
  if (int e = readMinImgs(r, msg, cfgName)) return e;
  const NumeriImg run = runNumbers(r);
  // The numbers before this position were probed for the first image, their
  // failures logged then.
  int64_t logged = 0;
  // Set-up ends with the names: nothing is written when one is wrong.
  if (int e = checkOutputs(r, run, cfgName, msg)) return e;
  {
    // Nothing of the range can be read, so nothing would be written: a
    // wrong folder, root, extension or range, not a success.
    EsitoJob probed;
    std::string detail;
    const int found = fixWindow(r, run, &probed, &logged, &detail);
    if (found < 0) return failBecause(msg, found, cfgName, detail);
    if (found == 0) {
      // The job's message names the first cause; the trial log holds every
      // one.
      if (int e = probed.Concludi(msg, IMGPRE_ERR_READ_IMG)) return e;
      // The range holds no number of the sequence ("{||}" from 2147483647,
      // a last number before the first).
      if (msg)
        snprintf(msg, MAX_CHAR, "No result written: the range [%d %d] of %s holds no image number to run",
                 r->firstImg, r->lastImg, cfgName);
      return IMGPRE_ERR_READ_IMG;
    }
  }

  const double t0 = omp_get_wtime();
  std::atomic<int> errFlag{0};
  std::atomic<long> written{0};
  double progress = 0.0;
  const int64_t count = run.quanti;
  const ImgPreProc &R = *r;
  char outTmplPath[MAX_CHAR], inTmplPath[MAX_CHAR];
  templatePath(inTmplPath, R.inDir, R.inRoot, R.inExt);
  templatePath(outTmplPath, R.outDir, R.outRoot, R.outExt);

  // What the numbers gave: a number with no output is skipped with the
  // first cause met in it; the lowest such number names the cause, and its
  // code answers, when no number wrote anything.
  EsitoJob esito;
  // An output that cannot be written stops the job. Numbers above the
  // lowest failed one are not started (the ones running finish their
  // exposure), numbers below it all run: so the failure reported is the
  // lowest number's on any thread count.
  FermoJob fermo;

  // At most one image per thread and the OpenMP default. Not lowered to the
  // cores other processes leave free: an image is a long task taken by
  // whichever thread is free, so a thread another process deschedules only
  // takes fewer images and nobody waits for it before the end.
#pragma omp parallel num_threads(ParTeamJob(count))
  {
    // Working set of this thread; the record is read-only from here on.
    uint16_t **img = nullptr, **win = nullptr;
    long imgW = (long)R.fileW, imgH = (long)R.fileH;
    AniDiff dp;
    initAniDiff(&dp);
    img = (uint16_t **)AmallocCore(0, sizeof(uint16_t), nullptr, 2, (int)R.fileH, (int)R.fileW);
    win = (uint16_t **)AmallocCore(0, sizeof(uint16_t), nullptr, 2, (int)R.winH, (int)R.winW);
    if (!img || !win) errFlag.store(-1);
    if (R.operation == 1) {
      dp = R.diffPar;
      dp.imgMean = dp.img = nullptr;
      dp.boxAverage = nullptr;
      dp.allocNIt = dp.allocH = dp.allocW = dp.allocNumBoxes = 0;
      dp.numThreads = 1;
      if (allAniDiff(&dp)) errFlag.store(-1);
    }
    long myCount = 0;
#pragma omp barrier
#pragma omp for schedule(dynamic, 1)
    for (int64_t k = 0; k < count; k++) {
      if (errFlag.load() || fermo.FermoPrima(k)) continue;
      const int n = run.Numero(k);
      esito.Tentato();
      char inName[MAX_CHAR] = "", outName[MAX_CHAR], inPath[MAX_CHAR] = "", outPath[MAX_CHAR],
           pltPath[MAX_CHAR], err[MAX_CHAR];
      // The first reason an exposure of this number gave no output.
      int numCode = 0;
      std::string numCause;
      auto skipped = [&](int code, const char *text) {
        if (numCode) return;
        numCode = code;
        numCause = oneLine(text);
      };
      bool wrote = false, stopped = false;
      auto go = [&] { return !stopped && !errFlag.load() && !fermo.FermoPrima(k); };
      for (int c = 0; c < R.nCams && go(); c++) {
        int nameCode = 0;
        bool frameRead = false;
        for (int e = 0; e < R.nExp && go(); e++) {
          const int esp = R.espCode[e];
          const bool second = R.bothInFile && e == 1;
          if (second) {
            if (nameCode) {
              logLine("Critical error composing the input image root: img=%d esp=%d cam=%d flag=%d  Root %s:\n      %s",
                      n, esp, R.cams[c], nameCode, R.inRoot, errorNomeImg(nameCode, err));
              continue;
            }
            if (!frameRead) continue;
          } else {
            frameRead = false;
            nameCode = nomeImg(inName, sizeof inName, R.inRoot, n, esp, c, R.cams[c], R.bothInFile);
            if (!nameCode && !joinPath(inPath, R.inDir, inName, R.inExt)) nameCode = NOMEIMG_TOO_LONG;
            if (nameCode) {
              logLine("Critical error composing the input image root: img=%d esp=%d cam=%d flag=%d  Root %s:\n      %s",
                      n, esp, R.cams[c], nameCode, R.inRoot, errorNomeImg(nameCode, err));
              skipped(IMGPRE_ERR_READ_IMG,
                      nameErrorText(err, IMGPRE_ERR_READ_IMG, inTmplPath, R.inRoot, nameCode));
              continue;
            }
            char readPath[MAX_CHAR];
            strcpy(readPath, inPath);  // the reader lower-cases the extension in place
            const int res = LeggiImguShortPreallocated(readPath, &img, &imgW, &imgH);
            if (res == -1) {
              errFlag.store(-1);
              break;
            }
            if (res < 0) {
              readErrorText(err, inPath, res, imgW, imgH);
              if (k >= logged) Video_e_LogProveOut(err);
              skipped(IMGPRE_ERR_READ_IMG, err);
              continue;
            }
            frameRead = true;
          }
          if (R.namingMode == 0) {
            const int oc = nomeImg(outName, sizeof outName, R.outRoot, n, esp, c, R.cams[c], R.bothInFile);
            if (oc) {
              logLine("Critical error composing the output image root: img=%d esp=%d cam=%d flag=%d  Root %s:\n      %s",
                      n, esp, R.cams[c], oc, R.outRoot, errorNomeImg(oc, err));
              skipped(IMGPRE_ERR_WRITE_IMG,
                      nameErrorText(err, IMGPRE_ERR_WRITE_IMG, outTmplPath, R.outRoot, oc));
              continue;
            }
          } else {
            strcpy(outName, inName);
          }
          if (!joinPath(outPath, R.outDir, outName, R.outExt) ||
              (R.operation == 1 && R.diffPar.numBoxes > 0 &&
               !joinPath(pltPath, R.outDir, outName, ".plt"))) {
            logLine("Critical error composing the output image root: img=%d esp=%d cam=%d flag=%d  Root %s:\n      %s",
                    n, esp, R.cams[c], NOMEIMG_TOO_LONG, R.outRoot, errorNomeImg(NOMEIMG_TOO_LONG, err));
            skipped(IMGPRE_ERR_WRITE_IMG, nameErrorText(err, IMGPRE_ERR_WRITE_IMG, outTmplPath,
                                                        R.outRoot, NOMEIMG_TOO_LONG));
            continue;
          }
          // Both frames of a file take the minimum image of that file, cut at
          // the frame's own place: the minimum holds the two frames as the
          // data file does.
          uint16_t **minImg = R.subtractMin && R.minImgs ? R.minImgs[c][second ? 0 : e] : nullptr;
          submats1(img, minImg, win, (int)R.winH, (int)R.winW,
                   R.winRow0 + (second ? R.doubleCode : 0), R.winCol0, 0);
          if (R.operation == 1) {
            const int dr = aniDiffAndCopy(&dp, win);
            if (dr) {
              errFlag.store(dr);
              break;
            }
            if (dp.numBoxes > 0 && aniDiffSaveVectors(&dp, pltPath)) {
              fermo.Segna(k, -11, errImgPreProc(err, -11, pltPath));
              stopped = true;
              break;
            }
          } else if (R.operation == 2) {
            for (int64_t i = 0; i < R.winH; i++)
              for (int64_t j = 0; j < R.winW; j++)
                if (win[i][j] < R.threshold) win[i][j] = 0;
          }
          const int wr = QVWriteFreeImguShort(outPath, (long)R.winW, (long)R.winH, win);
          if (wr < 0) {
            fermo.Segna(k, IMGPRE_ERR_WRITE_IMG, writeErrorText(err, outPath, wr));
            stopped = true;
            break;
          }
          myCount++;
          wrote = true;
        }
      }
      if (wrote) {
        esito.Scritto();
      } else if (numCode) {
        esito.Saltato(n, numCause.c_str(), numCode);
      }
#pragma omp critical(imgPreProcProgress)
      {
        if ((double)k / count > progress) {
          VideoOutNOLF("#");
          progress += 0.05;
        }
      }
    }
    written.fetch_add(myCount);
    handmade_aligned_free(img);
    handmade_aligned_free(win);
    deallocAniDiff(&dp);
  }
  if (const int e = errFlag.load()) return fail(msg, e, cfgName);
  const double secs = omp_get_wtime() - t0;
  const long nw = written.load();
  const double mb = (double)R.fileH * (double)R.fileW * (double)nw * 2.0 / 1e6;
  snprintf(txt, sizeof txt, "\nWritten %ld in %gs  uncompressed MB / s = % .1f \n", nw, secs,
           secs > 0 ? mb / secs : 0.0);
  if (nw > 0 || fermo.Fermo()) Video_e_LogProveOut(txt);
  if (const int e = fermo.Esito(msg)) return e;
  return esito.Concludi(msg, IMGPRE_ERR_READ_IMG);
}
