// Image file names and image-pair reading.
#include "foundation/ImgPair.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/ReadImg.h"
#include "foundation/ReadSeq.h"
#include "foundation/WinExtract.h"
#include "foundation/all_deall.h"

namespace {

const char *orEmpty(const char *s) { return s ? s : ""; }

// This thread's last refusal of a pair by the pair itself: the file
// concerned, and why: two depths (-103, text) or a zone that does not fit
// its image (-101, zona). Emptied by every LeggiEstraiImg call.
struct RifiutoCoppia {
  std::string path;
  std::string text;
  std::string zona;
};
thread_local RifiutoCoppia ultimoRifiuto;

const char *bit(int depth) { return depth == 1 ? "8-bit" : "16-bit"; }

// Two depths where one is needed: name (the file refused, `what`) is of
// depth, other (`whatOther`) of depthOther.
int rifiutaProfondita(const char *name, int depth, const char *what, const char *whatOther,
                      const char *other, int depthOther) {
  ultimoRifiuto.path = orEmpty(name);
  ultimoRifiuto.zona.clear();
  ultimoRifiuto.text = std::string(what) + " is " + bit(depth) + " and " + whatOther + " " +
                       orEmpty(other) + " " + bit(depthOther) + ": both need one depth";
  return -103;
}

// A zone refused for the file name, with the words of what was found.
int rifiutaZona(const char *name, const std::string &words) {
  ultimoRifiuto.path = orEmpty(name);
  ultimoRifiuto.text.clear();
  ultimoRifiuto.zona = words;
  return -101;
}

std::string dim(long long w, long long h) { return std::to_string(w) + " x " + std::to_string(h); }

// The region read from every frame: width x height image pixels from (row0,
// col0), frame B rowB rows lower in the one-file modes.
struct Regione {
  int width, height, row0, col0;
  long long rowB;
};

// The words of a region that does not fit the image name of w x h pixels:
// the size the region needs beside the file's. A camera sequence's image is
// frames n and n + 1 stacked; with frame B one frame lower (the pair mode of
// the frame height) the region lies in each frame, and the sizes are the
// frame's, which is what the job file's region must fit.
std::string paroleZona(const Regione &g, long w, long h, bool seq) {
  const long long needW = static_cast<long long>(g.col0) + g.width;
  const long long needH = static_cast<long long>(g.row0) + g.height + g.rowB;
  std::string t = "the region of " + dim(g.width, g.height) + " pixels (width x height) from row " +
                  std::to_string(g.row0) + ", column " + std::to_string(g.col0);
  const long frame = h / 2;
  if (seq && g.rowB == frame)
    return t + " of each frame needs frames of " + dim(needW, needH - frame) +
           "; the frames of the sequence are " + dim(w, frame);
  if (g.rowB > 0) t += ", frame B " + std::to_string(g.rowB) + " rows lower,";
  if (seq)
    return t + " needs " + dim(needW, needH) + " of frames n and n + 1 one above the other, " +
           "which are " + dim(w, h) + " (frames of " + dim(w, frame) + ")";
  return t + " needs an image of " + dim(needW, needH) + "; the image is " + dim(w, h);
}

// Bounded composition into a MAX_CHAR buffer: -16 when the text is cut.
int composeName(char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int composeName(char *name, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(name, MAX_CHAR, fmt, ap);
  va_end(ap);
  return (n < 0 || n >= MAX_CHAR) ? -16 : 0;
}

// The name LeggiImgNumero reads for this naming mode.
int numberedName(const char *dir, const char *root, const char *number, const char *ext,
                 int mode, char *name) {
  if (EstensioneSeq(ext))
    return composeName(name, "%s%s%s", orEmpty(dir), orEmpty(root), orEmpty(ext));
  return CreaNome(dir, root, number, ext, mode, name);
}

// Releases whatever the record holds when the call leaves it; the zones are
// taken out of it on success.
struct RdImGuard {
  RdIm r;
  RdImGuard() { RdImInit(&r); }
  ~RdImGuard() { DeallocaTuttoRdIm(&r); }
};

// Cuts one zone from the image (and the reference) of the given depth.
int cutZone(RdIm &r, int depth, bool frameB, int zoneRows, int zoneCols, int row0, int col0,
            int orientation) {
  if (depth == 1)
    return submat1(r.img8, r.ref8, frameB ? r.zoneB8 : r.zoneA8, zoneRows, zoneCols, row0,
                   col0, orientation);
  return submats1(r.img16, r.ref16, frameB ? r.zoneB16 : r.zoneA16, zoneRows, zoneCols,
                  row0, col0, orientation);
}

// Reads the reference of an image of the given depth and size; the caller's
// name buffer keeps the reference's name on failure.
int readReference(RdIm &r, const char *dir, const char *root, const char *ext, int mode,
                  int depth, long w0, long h0, char *name) {
  long wr = 0, hr = 0;
  const std::string image = orEmpty(name);  // the image's name, before the reference's
  const int rc = LeggiImgNumero(dir, root, "", ext, &r.ref8, &r.ref16, &wr, &hr, mode, name);
  if (rc < 0) return -2000;
  if (rc != depth)
    return rifiutaProfondita(name, rc, "the reference", "its image", image.c_str(), depth);
  // The zones are cut from the reference at the image's coordinates.
  if (wr < w0 || hr < h0)
    return rifiutaZona(name, "the reference is " + dim(wr, hr) +
                                 " pixels (width x height) and its image " + image + " " +
                                 dim(w0, h0) + ": the zones are cut from both at one place");
  return 0;
}

}  // namespace

// Sequence files are recognised whatever the case of their extension, as
// every other extension is.
bool EstensioneSeq(const char *ext) {
  std::string e(orEmpty(ext));
  strlwrQV(&e[0]);
  return e == ".seq";
}

int ModiNomeCoppia(int pairMode, int modes[2]) {
  const long long c = pairMode < 0 ? -static_cast<long long>(pairMode) : pairMode;
  if (c >= 1 && c <= 6) {
    modes[0] = static_cast<int>(2 * c - 1);
    modes[1] = static_cast<int>(2 * c);
    return 2;
  }
  modes[0] = 0;
  return 1;
}

int NomiCoppia(const char *dir, const char *root, const char *number, const char *ext,
               int pairMode, char *names) {
  if (!names) return -16;
  int modes[2] = {0, 0};
  const int count = EstensioneSeq(ext) ? 1 : ModiNomeCoppia(pairMode, modes);
  char a[MAX_CHAR], b[MAX_CHAR];
  int rc = numberedName(dir, root, number, ext, modes[0], a);
  if (rc == 0 && count == 2) rc = numberedName(dir, root, number, ext, modes[1], b);
  if (rc != 0) {
    names[0] = 0;
    return rc;
  }
  rc = count == 2 ? composeName(names, "%s and %s", a, b) : composeName(names, "%s", a);
  if (rc != 0) names[0] = 0;
  return rc;
}

int CreaNome(const char *dir, const char *root, const char *number, const char *ext,
             int mode, char *name) {
  if (!name) return -16;
  dir = orEmpty(dir);
  root = orEmpty(root);
  number = orEmpty(number);
  ext = orEmpty(ext);
  const bool empty = number[0] == '\0';
  switch (mode) {
    case 1: return composeName(name, "%s%s%sa%s", dir, root, number, ext);
    case 2: return composeName(name, "%s%s%sb%s", dir, root, number, ext);
    case 3: return composeName(name, "%s%s%s_1%s", dir, root, number, ext);
    case 4: return composeName(name, "%s%s%s_2%s", dir, root, number, ext);
    case 5: return composeName(name, "%s%sa%s%s", dir, root, number, ext);
    case 6: return composeName(name, "%s%sb%s%s", dir, root, number, ext);
    case 7: return composeName(name, "%s%s%s.LA%s", dir, root, number, ext);
    case 8: return composeName(name, "%s%s%s.LB%s", dir, root, number, ext);
    case 9: return composeName(name, "%s%s%s.RA%s", dir, root, number, ext);
    case 10: return composeName(name, "%s%s%s.RB%s", dir, root, number, ext);
    case 11:
      return composeName(name, "%s%s%s%s", dir, root, empty ? "0_" : number, ext);
    case 12: {
      if (empty) return composeName(name, "%s%s1_%s", dir, root, ext);
      const size_t len = std::strlen(number);
      if (len >= MAX_CHAR) {
        name[0] = '\0';
        return -16;
      }
      errno = 0;
      const long long n = std::strtoll(number, nullptr, 10);
      if (errno == ERANGE || n == LLONG_MAX) {
        composeName(name, "%s%s%s%s", dir, root, number, ext);
        return -16;
      }
      return composeName(name, "%s%s%0*lld%s", dir, root, static_cast<int>(len), n + 1, ext);
    }
    default: return composeName(name, "%s%s%s%s", dir, root, number, ext);
  }
}

int LeggiImgNumero(const char *dir, const char *root, const char *number, const char *ext,
                   unsigned char ***out8, uint16_t ***out16, long *w, long *h, int mode,
                   char *name) {
  if (!name) return -16;
  if (EstensioneSeq(ext)) {
    const int rc = numberedName(dir, root, number, ext, mode, name);
    if (rc < 0) return rc;
    if (!out16) return -20;
    errno = 0;
    const long n = std::strtol(orEmpty(number), nullptr, 10);
    // A number beyond int is no frame of any file.
    const int frame = (errno == ERANGE || n < INT_MIN || n > INT_MAX) ? 0 : static_cast<int>(n);
    const int rs = ReadImg3000(name, w, h, out16, frame);
    return rs == 0 ? 2 : rs;
  }
  const int rc = CreaNome(dir, root, number, ext, mode, name);
  if (rc < 0) return rc;
  return LeggiImg(name, out8, out16, w, h);
}

int RdImInit(RdIm *r) {
  *r = RdIm{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return 0;
}

int AllocaRdIm(RdIm *r, int rows, int cols, int depth, int which) {
  if (depth != 1 && depth != 2) return 0;
  for (int bit : {1, 2}) {
    if (!(which & bit)) continue;
    void *m = AmallocCore(0, depth, nullptr, 2, rows, cols);
    if (!m) return -1;
    if (depth == 1)
      (bit == 1 ? r->zoneA8 : r->zoneB8) = static_cast<unsigned char **>(m);
    else
      (bit == 1 ? r->zoneA16 : r->zoneB16) = static_cast<uint16_t **>(m);
  }
  return 0;
}

int DeallocaRdIm(RdIm *r) {
  handmade_aligned_free(r->img8);
  handmade_aligned_free(r->ref8);
  handmade_aligned_free(r->img16);
  handmade_aligned_free(r->ref16);
  r->img8 = r->ref8 = nullptr;
  r->img16 = r->ref16 = nullptr;
  return 0;
}

int DeallocaTuttoRdIm(RdIm *r) {
  handmade_aligned_free(r->zoneA8);
  handmade_aligned_free(r->zoneB8);
  handmade_aligned_free(r->zoneA16);
  handmade_aligned_free(r->zoneB16);
  r->zoneA8 = r->zoneB8 = nullptr;
  r->zoneA16 = r->zoneB16 = nullptr;
  return DeallocaRdIm(r);
}

int LeggiEstraiImg(const char *dir, const char *root, const char *number, const char *ext,
                   unsigned char ***out8A, unsigned char ***out8B, uint16_t ***out16A,
                   uint16_t ***out16B, int width, int height, int row0, int col0,
                   int pairMode, int orientation, char *name) {
  ultimoRifiuto = RifiutoCoppia();
  if (!name) return -16;
  const long long absMode = pairMode < 0 ? -static_cast<long long>(pairMode) : pairMode;
  const bool twoFiles = absMode >= 1 && absMode <= 6;
  const bool withRef = pairMode < 0;
  const bool frameB = pairMode != 0;
  int modes[2];
  const int frames = ModiNomeCoppia(pairMode, modes);
  const int firstMode = modes[0];

  if (!out8A || !out16A || (frameB && (!out8B || !out16B))) {
    numberedName(dir, root, number, ext, firstMode, name);
    return -20;
  }
  if (orientation < 0 || orientation > 7 || width < 1 || height < 1 || row0 < 0 ||
      col0 < 0) {
    numberedName(dir, root, number, ext, firstMode, name);
    return rifiutaZona(name, "no region of an image: " + dim(width, height) +
                                 " pixels (width x height) from row " + std::to_string(row0) +
                                 ", column " + std::to_string(col0) + ", orientation " +
                                 std::to_string(orientation) +
                                 " (sides of 1 or more, an origin of 0 or more and an "
                                 "orientation of 0 to 7 are needed)");
  }
  // The codes that exchange rows and columns get zones of exchanged sides, so
  // the region cut is always height image rows by width image columns.
  const bool swapSides = (orientation & 1) != 0;
  const int zoneRows = swapSides ? width : height;
  const int zoneCols = swapSides ? height : width;
  // Frame B's row offset in the single-file modes.
  const long long rowB = twoFiles ? 0 : absMode;

  RdImGuard g;
  RdIm &r = g.r;
  int depth = 0;
  std::string nomeA;  // frame A's file, for a frame B of another depth
  for (int i = 1; i <= frames; ++i) {
    const int mode = modes[i - 1];
    long w0 = 0, h0 = 0;
    int rc = LeggiImgNumero(dir, root, number, ext, &r.img8, &r.img16, &w0, &h0, mode, name);
    if (rc < 0) return rc;
    // Callers read both zones from the outputs of one depth.
    if (i == 2 && rc != depth)
      return rifiutaProfondita(name, rc, "frame B", "frame A", nomeA.c_str(), depth);
    if (i == 1) nomeA = name;
    depth = rc;
    if (withRef) {
      rc = readReference(r, dir, root, ext, mode, depth, w0, h0, name);
      if (rc < 0) return rc;
      rc = numberedName(dir, root, number, ext, mode, name);
      if (rc < 0) return rc;
    }
    if (static_cast<long long>(col0) + width > w0 ||
        static_cast<long long>(row0) + height + rowB > h0)
      return rifiutaZona(name, paroleZona(Regione{width, height, row0, col0, rowB}, w0, h0,
                                          EstensioneSeq(ext)));
    const int which = twoFiles ? i : (frameB ? 3 : 1);
    if (AllocaRdIm(&r, zoneRows, zoneCols, depth, which) < 0) return -1;
    if (twoFiles) {
      if (cutZone(r, depth, i == 2, zoneRows, zoneCols, row0, col0, orientation) < 0)
        return -101;
    } else {
      if (cutZone(r, depth, false, zoneRows, zoneCols, row0, col0, orientation) < 0)
        return -101;
      if (frameB && cutZone(r, depth, true, zoneRows, zoneCols, static_cast<int>(row0 + rowB),
                            col0, orientation) < 0)
        return -101;
    }
    DeallocaRdIm(&r);
  }

  *out8A = r.zoneA8;
  *out16A = r.zoneA16;
  if (out8B) *out8B = r.zoneB8;
  if (out16B) *out16B = r.zoneB16;
  r.zoneA8 = r.zoneB8 = nullptr;
  r.zoneA16 = r.zoneB16 = nullptr;
  return depth;
}

const char *MotivoCoppia(const char *name) {
  const RifiutoCoppia &u = ultimoRifiuto;
  if (!name || u.text.empty() || u.path != name) return nullptr;
  return u.text.c_str();
}

const char *MotivoZona(const char *name) {
  const RifiutoCoppia &u = ultimoRifiuto;
  if (!name || u.zona.empty() || u.path != name) return nullptr;
  return u.zona.c_str();
}

bool CoppiaSeqDueFile(const char *ext, int pairMode) {
  const long long c = pairMode < 0 ? -static_cast<long long>(pairMode) : pairMode;
  return EstensioneSeq(ext) && c >= 1 && c <= 6;
}

void MotivoSeqDueFile(const char *seq, int number, const char *what, char *out, size_t size) {
  if (!out || size == 0) return;
  // The header holds the frame size whatever the frames the range asks for:
  // the frames of one file all have one size.
  int width = 0, rows = 0;
  long long last = 0;
  const int rc = FormatoSeq(seq, &width, &rows, &last);
  char altezza[600];
  if (rc != 0) {
    const char *why = ImgRefusalDetail(seq);
    std::snprintf(altezza, sizeof altezza,
                  "set %s to the frame height of the file (it cannot be read: %.200s)",
                  orEmpty(what), why ? why : "not a camera sequence");
  } else {
    int n;
    if (rows < 7)
      // 1 to 6 are the two-file modes themselves.
      n = std::snprintf(altezza, sizeof altezza,
                        "%s would have to be the frame height, %d, but the one-file modes start "
                        "at 7: frames this small cannot be paired",
                        orEmpty(what), rows);
    else
      n = std::snprintf(altezza, sizeof altezza, "set %s to the frame height, %d", orEmpty(what),
                        rows);
    // A range the file's frames do not cover stays refused in any pair mode:
    // said now, not after the pair mode is put right.
    const size_t k = n > 0 ? std::min(static_cast<size_t>(n), sizeof altezza - 1) : 0;
    if (last < 1)
      std::snprintf(altezza + k, sizeof altezza - k,
                    "; and the range does not fit the file: number n reads frames n and n + 1, "
                    "but the file holds no two frames");
    else if (number < 1 || number > last)
      std::snprintf(altezza + k, sizeof altezza - k,
                    "; and the range does not fit the file: number %d reads frames %d and %lld, "
                    "but the file's numbers run from 1 to %lld",
                    number, number, static_cast<long long>(number) + 1, last);
  }
  std::snprintf(out, size,
                "%.400s is a camera sequence: number n reads frames n and n + 1 stacked in one "
                "image, and both frames would be cut from frame n, measured against itself; %s",
                orEmpty(seq), altezza);
}

bool CoppiaSeqTraFotogrammi(const char *seq, int pairMode, int row0, int height,
                            const char *what, char *out, size_t size, int esposizioni) {
  const long long c = pairMode < 0 ? -static_cast<long long>(pairMode) : pairMode;
  if ((c >= 1 && c <= 6) || height < 1 || row0 < 0) return false;
  int width = 0, rows = 0;
  long long last = 0;
  if (FormatoSeq(seq, &width, &rows, &last) != 0 || rows < 1) return false;
  const long long frame = rows;
  const long long a0 = row0, a1 = a0 + height - 1;  // frame A's rows in the stacked pair
  const long long b0 = a0 + c, b1 = a1 + c;          // frame B's (A's own in mode 0)
  // Rows past frame n + 1 are no frame at all: the pair reader refuses
  // them with the sizes the region needs.
  if (b1 >= 2 * frame) return false;
  // Only the frames the job reads matter; mode 0 has no frame B.
  const bool leggeA = esposizioni >= 0 || c == 0;
  const bool leggeB = esposizioni <= 0 && c != 0;
  const bool crossA = leggeA && a0 < frame && a1 >= frame;
  const bool crossB = leggeB && b0 < frame && b1 >= frame;
  // Frame A inside frame n and frame B inside frame n + 1, at another place
  // in its frame than A: every displacement would gain c - frame rows.
  const bool shifted = leggeA && leggeB && !crossA && !crossB && c != frame && a1 < frame &&
                       b0 >= frame;
  // Frame B read alone from frame n + 1 at another place than the region
  // starting in frame n: the part of the image measured moves by as much.
  const bool shiftedB = !leggeA && leggeB && !crossB && c != frame && a0 < frame && b0 >= frame;
  if (!crossA && !crossB && !shifted && !shiftedB) return false;
  if (!out || size == 0) return true;

  auto righe = [](long long from, long long to) {
    return "rows " + std::to_string(from) + " to " + std::to_string(to);
  };
  const std::string useHeight = "set " + std::string(orEmpty(what)) + " to the frame height, " +
                                std::to_string(frame) +
                                (leggeA ? ", to pair frame n with frame n + 1"
                                        : ", to read frame B from frame n + 1 at the region's "
                                          "place");
  const std::string file = std::string(orEmpty(seq)).substr(0, 400) +
                           " is a camera sequence of frames of " + std::to_string(frame) + " rows";
  if (shifted || shiftedB) {
    const long long off = c - frame;
    const std::string quanto = std::to_string(off < 0 ? -off : off) +
                               (off == 1 || off == -1 ? " row" : " rows") +
                               (off < 0 ? " higher" : " lower");
    const std::string diB = righe(b0, b1) + " (" + righe(b0 - frame, b1 - frame) +
                            " of frame n + 1)";
    std::string t;
    if (shifted)
      t = "pairs frame A from " + righe(a0, a1) + " (frame n) with frame B from " + diB + ": " +
          file + ", and frame B would lie " + quanto +
          " in its frame than frame A, which every displacement would measure; " + useHeight;
    else
      t = "cuts frame B, the only frame read, from " + diB + ": " + file +
          ", and frame B would lie " + quanto + " in its frame than the region (from row " +
          std::to_string(row0) + ", " + std::to_string(height) +
          " rows high), which moves the part of the image measured; " + useHeight;
    std::snprintf(out, size, "%s", t.c_str());
    return true;
  }
  std::string t = "cuts ";
  if (crossA) t += "frame A from " + righe(a0, a1);
  if (crossA && crossB) t += " and ";
  if (crossB) t += "frame B from " + righe(b0, b1);
  t += " of frames n and n + 1 one above the other, across both: " + file + " (frame n " +
       righe(0, frame - 1) + ", frame n + 1 " + righe(frame, 2 * frame - 1) + "), and ";
  t += leggeA && leggeB ? "frames A and B must each lie inside one frame"
                        : (leggeA ? "frame A must lie inside one frame"
                                  : "frame B, the only frame read, must lie inside one frame");
  t += " (the region from row " + std::to_string(row0) + ", " + std::to_string(height) +
       " rows high";
  if (leggeB) t += ", frame B " + std::to_string(c) + " rows lower";
  t += "); ";
  // A frame B crosses only for a mode below the frame height (the stacked
  // pair holds B's rows), so that height is itself a one-file mode; a frame
  // A across stays across in any mode.
  if (!leggeB)
    t += "keep the region inside one frame";
  else
    t += useHeight;
  std::snprintf(out, size, "%s", t.c_str());
  return true;
}
