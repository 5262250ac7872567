// Readers of the process configuration files.
#include "piv/PivCfg.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "foundation/Leggicfg.h"
#include "piv/Piv.h"
#include "piv/ProcPiv.h"

namespace {

// Line bookkeeping of one file: a successful read adds the lines it
// consumed; a failed read becomes minus the number of the failing line.
struct CfgLines {
  // Not owned here; the dispatcher opens and closes the file.
  FILE *f;
  int tot = 1;   // lines consumed so far, the tag line included
  int last = 0;  // file line of the item read last

  // Both counters move to the last line consumed, so after one item `last` is that item's file
  // line. The first item after the tag gives tot = last = 2.
  int ok(int consumed) {
    tot += consumed;
    last = tot;
    return 0;
  }
  int fail(int r) const { return r - tot; }
  // Every wrapper below returns 0 on success and a negative line code on failure, which lets
  // callers chain them with `if ((e = ...)) return e`.
  int done(int r) { return r < 0 ? fail(r) : ok(r); }

  int Int(int *v) { return done(LeggiCfgInt(f, v)); }
  int Real(Tom_Real *v) { return done(LeggiCfg_Tom_Real(f, v)); }
  int Double(double *v) { return done(LeggiCfgDouble(f, v)); }
  int Skip() { return done(LeggiCfgSaltaLinea(f)); }
  int VecInt(int **v, int *n) { return done(LeggiCfgVectInt(f, v, n)); }

  // A vector, or a plain integer in its place. 1 vector, 0 scalar (in *s;
  // a blank value leaves *s as it was), < 0 line code.
  template <typename T, typename Reader>
  int VecOrInt(Reader rd, T **v, int *n, int *s) {
    int r = rd(f, v, n);
    // ok() always yields 0, so the comma expression returns 1. On the scalar path below, -r is
    // taken as the count of lines through the scalar line, so `last` points at that line for
    // readRealList to blame.
    if (r > 0) return ok(r), 1;
    // A scalar line fails the vector search with the line kept intact.
    if (LeggiCfgIntBuffer(s) > 0) return ok(-r), 0;
    // Neither a vector nor an integer: the vector reader's code names the bad line.
    return fail(r);
  }
  int VecIntOrInt(int **v, int *n, int *s) { return VecOrInt(LeggiCfgVectInt, v, n, s); }
  int VecDoubleOrInt(double **v, int *n, int *s) { return VecOrInt(LeggiCfgVectDouble, v, n, s); }
};

// Frees with free(), so a CArray can own malloc/calloc arrays and the vectors returned by the line
// readers.
struct FreeC {
  void operator()(void *p) const { free(p); }
};
template <typename T>
using CArray = std::unique_ptr<T, FreeC>;

// floor(x + 0.5) into an int; false for a value that has no int.
bool roundToInt(double x, int *out) {
  // Halves round upward: 2.5 gives 3, -2.5 gives -2. The negated range test also rejects NaN, for
  // which every comparison is false.
  double r = std::floor(x + 0.5);
  if (!(r >= (double)INT_MIN && r <= (double)INT_MAX)) return false;
  *out = (int)r;
  return true;
}

// Bracketed list of reals of the newest format, or its scalar fallback.
// Returns 1 with *vals holding *n elements, 0 for the scalar form, < 0 line
// code (also for a count outside [minN, maxN] or, with scalarAllowed false,
// for a scalar line).
int readRealList(CfgLines &L, CArray<double> *vals, int *n, int minN, int maxN, bool scalarAllowed,
                 int *scalar = nullptr) {
  double *raw = nullptr;
  int dummy = 0;
  // Callers that have no use for the scalar pass no pointer, and dummy absorbs it.
  int r = L.VecDoubleOrInt(&raw, n, scalar ? scalar : &dummy);
  // Ownership passes to *vals before any check, so a list refused for its length is still freed.
  vals->reset(raw);
  if (r < 0) return r;
  // After a scalar, `last` is the scalar's own line, so a refused scalar blames that line.
  if (r == 0) return scalarAllowed ? 0 : -L.last;
  // minN also guarantees that the fixed indices the caller reads exist.
  if (*n < minN || *n > maxN) return -L.last;
  return 1;
}

// Rounded integer fields of a real list; any element without an int fails
// the line.
bool roundAll(const double *v, std::initializer_list<std::pair<int, int *>> fields) {
  // Fields are set in list order; on a failure the earlier ones keep their new values and the
  // caller refuses the line.
  for (auto &fld : fields)
    if (!roundToInt(v[fld.first], fld.second)) return false;
  return true;
}

int maxLen(std::initializer_list<int> lens) {
  // Starts at 0, so a list with no positive length gives 0.
  int m = 0;
  for (int l : lens)
    if (l > m) m = l;
  return m;
}

int setVec(int **v, int *dim, std::initializer_list<int> values) {
  int n = (int)values.size();
  int *a = static_cast<int *>(malloc(sizeof(int) * n));
  if (!a) return -1;
  int i = 0;
  for (int x : values) a[i++] = x;
  // The old array is released only after the new one is filled, so on -1 the record keeps its
  // previous vector and length.
  free(*v);
  *v = a;
  *dim = n;
  return 0;
}

// File lines of the settings the expansion may refuse; 0 when the setting
// was not read from the file.
struct ExpansionLines {
  int firstVector = 2;
  int directCorr = 0;
  int windowing = 0;
  int semiDimCalcVel = 0;
};

// Returns the negated line: lineOr(0, 2) is -2, lineOr(14, 2) is -14.
int lineOr(int line, int fallback) { return -(line > 0 ? line : fallback); }

// Scalar settings of the older formats to the per-iteration vectors.
int EspandiVecsProc(PIV_Input *in, const ExpansionLines &ln) {
  // Only the four window and step vectors set the length; the other five are built below from
  // scalars.
  in->numInitIt = maxLen({in->DimHCellaVec, in->DimWCellaVec, in->DimHOverlapVec, in->DimWOverlapVec});
  if (setVec(&in->MaxDispInCCVec, &in->DimMaxDispInCCVec, {-2, -4})) return -1;
  if (setVec(&in->FlagCalcVelVec, &in->DimFlagCalcVelVec, {in->FlagCalcVel})) return -1;

  // INT_MIN has no positive int counterpart, so std::abs would overflow; that value is refused
  // instead.
  if (in->SemiDimCalcVel == INT_MIN) return lineOr(ln.semiDimCalcVel, ln.firstVector);
  // Example: -3 gives flagAdaptive 3 and SemiDimCalcVel 3; 4 gives 0 and 4.
  in->flagAdaptive = in->SemiDimCalcVel < 0 ? -in->SemiDimCalcVel : 0;
  in->SemiDimCalcVel = std::abs(in->SemiDimCalcVel);
  if (setVec(&in->SemiDimCalcVelVec, &in->DimSemiDimCalcVelVec, {in->SemiDimCalcVel})) return -1;

  const int k = in->FlagDirectCorr;
  if (k == 0) {
    if (setVec(&in->FlagDirectCorrVec, &in->DimFlagDirectCorrVec, {0})) return -1;
  } else {
    // Direct correlation from schedule entry k + numInitIt - 2 on; an entry
    // before the first has no meaning.
    long long n = (long long)k + in->numInitIt - 1;
    // Computed in long long so a k near INT_MAX cannot overflow. With numInitIt 4, k 1 gives 4
    // elements {0,0,0,1}, while k -5 gives -2 and is refused. The upper bound keeps n *
    // sizeof(int) in int range.
    if (n < 1 || n > INT_MAX / (long long)sizeof(int)) return lineOr(ln.directCorr, ln.firstVector);
    // calloc zeroes every entry; only the last is then set to 1.
    int *a = static_cast<int *>(calloc((size_t)n, sizeof(int)));
    if (!a) return -1;
    a[n - 1] = 1;
    free(in->FlagDirectCorrVec);
    in->FlagDirectCorrVec = a;
    in->DimFlagDirectCorrVec = (int)n;
  }

  const int h = in->FlagWindowing;
  if (h >= 0) {
    if (setVec(&in->FlagWindowingVec, &in->DimFlagWindowingVec, {h})) return -1;
  } else {
    // -INT_MIN would overflow, so that value is refused.
    if (h == INT_MIN) return lineOr(ln.windowing, ln.firstVector);
    // Example: numInitIt 3 and h -2 give {0, 0, 0, 2}; with numInitIt 0 the vector is just {2}.
    int n = in->numInitIt + 1;
    int *a = static_cast<int *>(calloc((size_t)n, sizeof(int)));
    if (!a) return -1;
    a[n - 1] = -h;
    free(in->FlagWindowingVec);
    in->FlagWindowingVec = a;
    in->DimFlagWindowingVec = n;
  }
  return 0;
}

// Lines 1-4 of every format but the oldest: the window and step vectors.
int readScheduleVectors(CfgLines &L, PIV_Input *in) {
  int e;
  // The read order fixes the line numbers: H and W windows, then H and W steps.
  if ((e = L.VecInt(&in->HCellaVec, &in->DimHCellaVec))) return e;
  if ((e = L.VecInt(&in->WCellaVec, &in->DimWCellaVec))) return e;
  if ((e = L.VecInt(&in->HOverlapVec, &in->DimHOverlapVec))) return e;
  return L.VecInt(&in->WOverlapVec, &in->DimWOverlapVec);
}

// A vector that a plain integer may replace by a copy of another.
int copyVec(int **dst, int *dstDim, const int *src, int n) {
  // The target is released and emptied first, so a null or empty source leaves an empty vector of
  // length 0 rather than a stale one.
  free(*dst);
  *dst = nullptr;
  *dstDim = 0;
  if (n <= 0 || !src) return 0;
  // Any copied count other than n is reported as -1, the no-memory result.
  if (copiaInVectInt(dst, 0, n, src) != n) return -1;
  *dstDim = n;
  return 0;
}

// Header shared by "%QV000I3" and "%QV000N3": vectors, then the image and
// velocity schemes, the direct-correlation flag and the iteration count.
int readSimpleHeader(CfgLines &L, PIV_Input *in, ExpansionLines *ln) {
  int e;
  if ((e = readScheduleVectors(L, in))) return e;
  // Six consecutive integer lines in this fixed order.
  int *ints[] = {&in->FlagBordo, &in->IntIniz, &in->IntFin, &in->FlagInt, &in->IntCorr, &in->IntVel};
  for (int *p : ints)
    if ((e = L.Int(p))) return e;
  if ((e = L.Int(&in->FlagDirectCorr))) return e;
  // Remembered so that a FlagDirectCorr the expansion refuses is blamed on its own line.
  ln->directCorr = L.last;
  return L.Int(&in->NIterazioni);
}

// One item of a block: an int, a real, or a line skipped when the block is off.
struct Item {
  // Exactly one pointer is set, by I() or R(); readBlock reads an int when i is set, else a real.
  int *i;
  Tom_Real *r;
};

int readBlock(CfgLines &L, bool on, std::initializer_list<Item> items) {
  for (const Item &it : items) {
    // A block switched off still consumes one line per item, which keeps later line numbers right,
    // and leaves its fields at their current values.
    int e = !on ? L.Skip() : it.i ? L.Int(it.i) : L.Real(it.r);
    if (e) return e;
  }
  return 0;
}

Item I(int *p) { return {p, nullptr}; }
Item R(Tom_Real *p) { return {nullptr, p}; }

uint64_t tagValue(const char *t) {
  uint64_t v;
  // The value is the literal's first 8 bytes in memory order; the terminator is not copied.
  memcpy(&v, t, 8);
  return v;
}

}  // namespace

int initVecsIvar(PIV_Input *in) {
  if (!in) return -1;
  in->HCellaVec = in->WCellaVec = in->HOverlapVec = in->WOverlapVec = nullptr;
  in->MaxDispInCCVec = in->FlagCalcVelVec = in->FlagWindowingVec = nullptr;
  in->SemiDimCalcVelVec = in->FlagDirectCorrVec = nullptr;
  return 0;
}

int DeallocaVecsIvar(PIV_Input *in) {
  if (!in) return -1;
  int **vecs[] = {&in->HCellaVec,      &in->WCellaVec,        &in->HOverlapVec,
                  &in->WOverlapVec,    &in->MaxDispInCCVec,   &in->FlagCalcVelVec,
                  &in->FlagWindowingVec, &in->SemiDimCalcVelVec, &in->FlagDirectCorrVec};
  for (int **v : vecs) {
    // free(nullptr) does nothing, so a second call, or a call after initVecsIvar, has no effect.
    free(*v);
    *v = nullptr;
  }
  return 0;
}

// Newest format: every per-iteration vector is read from the file and no expansion runs. Each
// optional test line is a bracketed list, or a plain integer that turns the test off with zeroed
// settings.
int LeggiCfgPIVProcQV000N5(FILE *f, PIV_Input *in) {
  CfgLines L{f};
  CArray<double> a;
  int n = 0, s = 0, e;

  if ((e = L.VecInt(&in->HCellaVec, &in->DimHCellaVec))) return e;
  if ((e = L.VecIntOrInt(&in->WCellaVec, &in->DimWCellaVec, &s)) < 0) return e;
  // A plain integer for the width vector makes it a copy of the height vector; the integer's value
  // itself is not used.
  if (e == 0 && copyVec(&in->WCellaVec, &in->DimWCellaVec, in->HCellaVec, in->DimHCellaVec)) return -1;
  if ((e = L.VecInt(&in->HOverlapVec, &in->DimHOverlapVec))) return e;
  if ((e = L.VecIntOrInt(&in->WOverlapVec, &in->DimWOverlapVec, &s)) < 0) return e;
  // Same rule for the width step vector.
  if (e == 0 && copyVec(&in->WOverlapVec, &in->DimWOverlapVec, in->HOverlapVec, in->DimHOverlapVec))
    return -1;
  if ((e = L.Int(&in->FlagBordo))) return e;
  if ((e = L.Int(&in->NIterazioni))) return e;

  // Line 7: [IntIniz FlagInt IntFin], or one scheme for every iteration.
  {
    int *raw = nullptr;
    // Preloading s with the current scheme means a blank value keeps it.
    s = in->IntIniz;
    e = L.VecIntOrInt(&raw, &n, &s);
    // v frees the list on every exit from this block.
    CArray<int> v(raw);
    if (e < 0) return e;
    if (e == 1) {
      // Any length but three blames this line.
      if (n != 3) return -L.last;
      in->IntIniz = raw[0];
      in->FlagInt = raw[1];
      in->IntFin = raw[2];
    } else {
      // Scalar form: one scheme at both ends and FlagInt 0.
      in->IntIniz = in->IntFin = s;
      in->FlagInt = 0;
    }
  }
  if ((e = L.Int(&in->IntCorr))) return e;
  if ((e = L.Int(&in->IntVel))) return e;

  // Line 10: median test, with an optional stride.
  if ((e = readRealList(L, &a, &n, 4, 5, true)) < 0) return e;
  if (e == 1) {
    const double *v = a.get();
    int passo = 1;
    // Flag and half size are rounded to int; element 4, when present, is the stride.
    if (!roundAll(v, {{0, &in->FlagValid}, {1, &in->SemiDimValid}})) return -L.last;
    if (n == 5 && !roundToInt(v[4], &passo)) return -L.last;
    in->SogliaMed = (Tom_Real)v[2];
    in->ErroreMed = (Tom_Real)v[3];
    // With four values, or a stride below 1, the stride is 1.
    in->PassoValid = passo < 1 ? 1 : passo;
  } else {
    // Scalar form turns the median test off; PassoValid keeps its current value.
    in->FlagValid = in->SemiDimValid = 0;
    in->SogliaMed = in->ErroreMed = 0;
  }
  // Line 11: S/N and peak-height tests.
  if ((e = readRealList(L, &a, &n, 3, 3, true)) < 0) return e;
  if (e == 1) {
    if (!roundAll(a.get(), {{0, &in->FlagAttivaValSN}})) return -L.last;
    in->SogliaSN = (Tom_Real)a.get()[1];
    in->SogliaFcl = (Tom_Real)a.get()[2];
  } else {
    in->FlagAttivaValSN = 0;
    in->SogliaSN = in->SogliaFcl = 0;
  }
  // Line 12: neighbourhood validation.
  if ((e = readRealList(L, &a, &n, 3, 3, true)) < 0) return e;
  if (e == 1) {
    if (!roundAll(a.get(), {{0, &in->FlagValidNog}})) return -L.last;
    in->SogliaMedia = (Tom_Real)a.get()[1];
    in->SogliaNumVet = (Tom_Real)a.get()[2];
  } else {
    in->FlagValidNog = 0;
    in->SogliaMedia = in->SogliaNumVet = 0;
  }
  // Line 13: window thresholds.
  if ((e = readRealList(L, &a, &n, 2, 2, false)) < 0) return e;
  // The scalar form is refused here, so on success the list holds exactly two values.
  in->SogliaNoise = (Tom_Real)a.get()[0];
  in->SogliaStd = (Tom_Real)a.get()[1];
  if ((e = L.Int(&in->FlagCorrHart))) return e;
  if ((e = L.Int(&in->FlagSecMax))) return e;
  if ((e = L.Int(&in->FlagCorrezioneVel))) return e;
  // Line 17: Info mapping.
  if ((e = readRealList(L, &a, &n, 2, 2, false)) < 0) return e;
  in->InfoSi = (Tom_Real)a.get()[0];
  in->InfoNo = (Tom_Real)a.get()[1];

  if ((e = L.VecInt(&in->FlagCalcVelVec, &in->DimFlagCalcVelVec))) return e;
  if ((e = L.VecInt(&in->FlagWindowingVec, &in->DimFlagWindowingVec))) return e;
  if ((e = L.VecInt(&in->SemiDimCalcVelVec, &in->DimSemiDimCalcVelVec))) return e;
  if ((e = L.VecInt(&in->FlagDirectCorrVec, &in->DimFlagDirectCorrVec))) return e;
  if ((e = L.VecInt(&in->MaxDispInCCVec, &in->DimMaxDispInCCVec))) return e;
  // numInitIt here spans all nine vectors, unlike the expansion, which counts only the four window
  // and step vectors.
  in->numInitIt = maxLen({in->DimHCellaVec, in->DimWCellaVec, in->DimHOverlapVec, in->DimWOverlapVec,
                          in->DimMaxDispInCCVec, in->DimFlagCalcVelVec, in->DimFlagWindowingVec,
                          in->DimSemiDimCalcVelVec, in->DimFlagDirectCorrVec});

  if ((e = L.Int(&in->FlagSommaProd))) return e;
  // Line 24: adaptive velocity correction.
  if ((e = readRealList(L, &a, &n, 5, 5, true)) < 0) return e;
  if (e == 1) {
    const double *v = a.get();
    // Elements 0, 3 and 4 are integer fields; 1 and 2 are reals.
    if (!roundAll(v, {{0, &in->flagAdaptive}, {3, &in->LarMin}, {4, &in->LarMax}})) return -L.last;
    in->MaxC = (Tom_Real)v[1];
    in->MinC = (Tom_Real)v[2];
  } else {
    in->flagAdaptive = 0;
    in->MaxC = in->MinC = 0;
    // Scalar form: adaptive correction off, with both widths 16.
    in->LarMin = in->LarMax = 16;
  }
  if ((e = L.Int(&in->ItAtt))) return e;
  // A 0 is stored as -1000, the same substitution the other readers make.
  if (in->ItAtt == 0) in->ItAtt = -1000;
  // Line 26: low-pass filter.
  if ((e = readRealList(L, &a, &n, 5, 5, true)) < 0) return e;
  if (e == 1) {
    const double *v = a.get();
    if (!roundAll(v, {{0, &in->FlagFilt}})) return -L.last;
    in->CutOffH = (Tom_Real)v[1];
    in->VelCutH = (Tom_Real)v[2];
    in->CutOffW = (Tom_Real)v[3];
    in->VelCutW = (Tom_Real)v[4];
  } else {
    in->FlagFilt = 0;
    in->CutOffH = in->VelCutH = in->CutOffW = in->VelCutW = 0;
  }
  // Line 27: image noise removal.
  if ((e = readRealList(L, &a, &n, 2, 2, true)) < 0) return e;
  if (e == 1) {
    if (!roundAll(a.get(), {{0, &in->FlagRemNoise}})) return -L.last;
    in->PercFc = (Tom_Real)a.get()[1];
  } else {
    in->FlagRemNoise = 0;
    in->PercFc = 0;
  }
  // Line 28: [flag value]; with the flag off the cap is kept negative.
  if ((e = readRealList(L, &a, &n, 2, 2, true)) < 0) return e;
  if (e == 1) {
    int flag;
    if (!roundToInt(a.get()[0], &flag)) return -L.last;
    double v = a.get()[1];
    // Example: [0 0.8] stores -0.8, [1 0.8] stores 0.8, and [0 -0.8] still stores -0.8.
    in->PercCap = (Tom_Real)(flag != 0 ? v : -std::fabs(v));
  } else {
    // Scalar form stores a negative cap, as with the flag off.
    in->PercCap = -1.05f;
  }
  return 0;
}

// Presets format: after the vectors and FlagBordo, one integer picks a row of kPresets. That row
// sets the schemes and the iteration count; every other setting stays at its default before the
// expansion.
int LeggiCfgPIVProcDum(FILE *f, PIV_Input *in) {
  CfgLines L{f};
  ExpansionLines ln;
  int e, preset = 0;
  if ((e = readScheduleVectors(L, in))) return e;
  if ((e = L.Int(&in->FlagBordo))) return e;
  if ((e = L.Int(&preset))) return e;
  struct Preset {
    int interp, vel, nIt, calcVel, windowing, semiDim;
    bool correction;
  };
  // Columns follow Preset; interp goes to both IntIniz and IntFin.
  static const Preset kPresets[] = {
      {3, 1, 0, 0, 0, 0, false},    {1, 1, 1, 0, 0, 0, false},   {53, 52, 2, 0, 0, 0, false},
      {57, 53, 2, 2, 2, 0, true},   {57, 53, 20, 2, 2, 3, true}, {57, 53, 20, 2, 2, -5, true},
  };
  // An unknown preset would silently run with the defaults.
  if (preset < 0 || preset > 5) return -L.last;
  const Preset &p = kPresets[preset];
  in->IntIniz = in->IntFin = p.interp;
  in->IntVel = p.vel;
  in->NIterazioni = p.nIt;
  // Rows 0-2 leave FlagCalcVel, FlagWindowing and SemiDimCalcVel at their defaults, and row 3 sets
  // only the first two. Row 5's -5 becomes flagAdaptive 5 and SemiDimCalcVel 5 in the expansion.
  if (p.correction) {
    in->FlagCalcVel = p.calcVel;
    in->FlagWindowing = p.windowing;
    if (preset >= 4) in->SemiDimCalcVel = p.semiDim;
  }
  return EspandiVecsProc(in, ln);
}

// Simple format: the shared header, then two switches. swA gates the eleven validation lines and
// swB the three velocity-correction lines, which end the file and so are left unread when off.
int LeggiCfgPIVProcSemp(FILE *f, PIV_Input *in) {
  CfgLines L{f};
  ExpansionLines ln;
  int e, swA = 0, swB = 0;
  if ((e = readSimpleHeader(L, in, &ln))) return e;
  if ((e = L.Int(&swA))) return e;
  if ((e = L.Int(&swB))) return e;
  if ((e = readBlock(L, swA != 0,
                     {I(&in->FlagValid), I(&in->SemiDimValid), R(&in->SogliaMed), R(&in->ErroreMed),
                      I(&in->FlagAttivaValSN), R(&in->SogliaSN), R(&in->SogliaFcl), I(&in->FlagSecMax),
                      I(&in->FlagCorrezioneVel), R(&in->SogliaNoise), R(&in->SogliaStd)})))
    return e;
  if (swB != 0) {
    if ((e = L.Int(&in->FlagCalcVel))) return e;
    if ((e = L.Int(&in->FlagWindowing))) return e;
    // Lines kept so the expansion can blame a refused windowing or half-size on them.
    ln.windowing = L.last;
    if ((e = L.Int(&in->SemiDimCalcVel))) return e;
    ln.semiDimCalcVel = L.last;
  }
  return EspandiVecsProc(in, ln);
}

// Complete format: a third switch and longer blocks. swA gates seventeen lines, swB nine (three
// correction settings and a six-line block) and swC the eight filter lines at the end.
int LeggiCfgPIVProcComp(FILE *f, PIV_Input *in) {
  CfgLines L{f};
  ExpansionLines ln;
  int e, swA = 0, swB = 0, swC = 0;
  if ((e = readSimpleHeader(L, in, &ln))) return e;
  if ((e = L.Int(&swA))) return e;
  if ((e = L.Int(&swB))) return e;
  if ((e = L.Int(&swC))) return e;
  if ((e = readBlock(L, swA != 0,
                     {I(&in->FlagValid), I(&in->SemiDimValid), R(&in->SogliaMed), R(&in->ErroreMed),
                      I(&in->FlagAttivaValSN), R(&in->SogliaSN), R(&in->SogliaFcl), I(&in->FlagSecMax),
                      I(&in->FlagCorrezioneVel), R(&in->SogliaNoise), R(&in->SogliaStd),
                      I(&in->FlagValidNog), R(&in->SogliaMedia), R(&in->SogliaNumVet),
                      I(&in->FlagCorrHart), R(&in->InfoSi), R(&in->InfoNo)})))
    return e;
  if (swB != 0) {
    if ((e = L.Int(&in->FlagCalcVel))) return e;
    if ((e = L.Int(&in->FlagWindowing))) return e;
    ln.windowing = L.last;
    if ((e = L.Int(&in->SemiDimCalcVel))) return e;
    ln.semiDimCalcVel = L.last;
    if ((e = readBlock(L, true,
                       {R(&in->MaxC), R(&in->MinC), I(&in->LarMin), I(&in->LarMax),
                        I(&in->FlagSommaProd), I(&in->ItAtt)})))
      return e;
    // A 0 is stored as -1000, as in the other readers.
    if (in->ItAtt == 0) in->ItAtt = -1000;
  } else {
    // Nine lines are skipped, matching the three settings and six block items read when on, so the
    // filter block still starts on its own line.
    for (int k = 0; k < 9; ++k)
      if ((e = L.Skip())) return e;
  }
  // Nothing follows this block, so with swC off its lines stay unread.
  if (swC != 0 &&
      (e = readBlock(L, true,
                     {I(&in->FlagFilt), R(&in->CutOffH), R(&in->VelCutH), R(&in->CutOffW),
                      R(&in->VelCutW), I(&in->FlagRemNoise), R(&in->PercFc), R(&in->PercCap)})))
    return e;
  return EspandiVecsProc(in, ln);
}

// Oldest format: twelve integers describe the window schedule, then come coded validation settings
// and the remaining parameters. The schedule is built only after NIterazioni, its J, has been
// read, and the expansion runs last.
int LeggiCfgPIVProcOld(FILE *f, PIV_Input *in, int *extra1, int *extra2) {
  CfgLines L{f};
  ExpansionLines ln;
  int e;
  // H0, W0, Hf, Wf, stepH, stepW, stepHf, stepWf, K, FlagBordo, noRefine, nLast
  int g[12] = {0};
  int gLine[12] = {0};
  // g[9] starts from the record's FlagBordo and is stored back after the loop; the other eleven
  // items start at 0.
  g[9] = in->FlagBordo;
  for (int i = 0; i < 12; ++i) {
    if ((e = L.Int(&g[i]))) return e;
    // Each item's file line, used to turn a ProgrammaDivisioni code -(2 + i) back into the line of
    // item i.
    gLine[i] = L.last;
  }
  in->FlagBordo = g[9];
  // Expansion refusals with no line of their own fall back to H0's line.
  ln.firstVector = gLine[0];

  // Validation code: half-size in units of six, kind in the remainder.
  int code = 0;
  if ((e = L.Int(&code))) return e;
  // Example: code 14 gives SemiDimValid 3 and remainder 2, so FlagValid 1 and FlagSecMax 1.
  in->SemiDimValid = code / 6 + 1;
  const int r = code % 6;
  // Remainder 3 selects the neighbourhood test. Remainders 1 and 2 give FlagValid 1, and 4 and 5
  // give 2; 2 and 5 also set FlagSecMax.
  if (r == 3) {
    in->FlagValidNog = 1;
    in->FlagValid = 0;
  } else {
    in->FlagValidNog = 0;
    in->FlagValid = r;
    if (r != 0) {
      in->FlagSecMax = (r == 2 || r == 5) ? 1 : 0;
      in->FlagValid = r < 4 ? 1 : 2;
    }
  }
  // S/N threshold: -1 switches the tests off, above 1 the S/N test, anything
  // else is a peak-height threshold.
  double x = in->SogliaSN;
  if ((e = L.Double(&x))) return e;
  in->SogliaSN = (Tom_Real)x;
  if (x == -1.0) {
    in->FlagAttivaValSN = 0;
  } else if (x > 1.0) {
    in->FlagAttivaValSN = 1;
  } else {
    // Example: 0.5 stores SogliaFcl 0.5 and FlagAttivaValSN 2, with SogliaSN forced to 1.001.
    in->SogliaFcl = (Tom_Real)x;
    in->FlagAttivaValSN = 2;
    in->SogliaSN = 1.001f;
  }

  if ((e = readBlock(L, true,
                     {R(&in->SogliaMed), R(&in->ErroreMed), R(&in->SogliaMedia), R(&in->SogliaNumVet),
                      I(&in->FlagCorrHart), I(&in->FlagCorrezioneVel), R(&in->SogliaNoise),
                      R(&in->SogliaStd), R(&in->InfoSi), R(&in->InfoNo), I(&in->IntIniz),
                      I(&in->IntFin), I(&in->FlagInt), I(&in->IntCorr), I(&in->IntVel)})))
    return e;
  if ((e = L.Int(&in->SemiDimCalcVel))) return e;
  ln.semiDimCalcVel = L.last;
  if ((e = readBlock(L, true,
                     {R(&in->MaxC), R(&in->MinC), I(&in->LarMin), I(&in->LarMax), I(&in->FlagCalcVel)})))
    return e;
  if ((e = L.Int(&in->FlagWindowing))) return e;
  ln.windowing = L.last;
  if ((e = L.Int(&in->FlagSommaProd))) return e;
  if ((e = L.Int(&in->FlagDirectCorr))) return e;
  ln.directCorr = L.last;
  if ((e = L.Int(&in->NIterazioni))) return e;
  if ((e = L.Int(&in->ItAtt))) return e;
  if (in->ItAtt == 0) in->ItAtt = -1000;
  if ((e = readBlock(L, true,
                     {I(&in->FlagFilt), R(&in->CutOffH), R(&in->VelCutH), R(&in->CutOffW),
                      R(&in->VelCutW), I(&in->FlagRemNoise), R(&in->PercFc), R(&in->PercCap)})))
    return e;
  // Read only when the caller passes a target; otherwise reading stops after the filter block.
  if (extra1 && (e = L.Int(extra1))) return e;
  if (extra2 && (e = L.Int(extra2))) return e;

  // Arguments are reordered from file order: steps, final windows, initial windows, then nLast,
  // noRefine and K.
  e = ProgrammaDivisioni(in, g[4], g[5], g[6], g[7], g[2], g[3], g[0], g[1], g[11], g[10], g[8]);
  if (e == -1) return -1;
  // -(e + 2) recovers the item index: e = -13 points at gLine[11], the nLast line.
  if (e < 0) return -gLine[-(e + 2)];
  return EspandiVecsProc(in, ln);
}

int ProgrammaDivisioni(PIV_Input *in, int stepH, int stepW, int stepHf, int stepWf, int Hf,
                       int Wf, int H0, int W0, int nLast, int noRefine, int K) {
  if (!in) return -1;
  enum { kH0 = 0, kW0, kHf, kWf, kK = 8, kNLast = 11 };
  // Each refusal carries the blamed item's index i as -(2 + i).
  if (H0 <= 0) return -(2 + kH0);
  if (W0 <= 0) return -(2 + kW0);
  if (Hf <= 0) return -(2 + kHf);
  if (Wf <= 0) return -(2 + kWf);
  // Growing windows would need a ratio below 1: no pass count, no schedule.
  if (H0 < Hf) return -(2 + kH0);
  if (W0 < Wf) return -(2 + kW0);

  // Both ratios are at least 1 after the checks above.
  const float rH = (float)H0 / Hf, rW = (float)W0 / Wf;
  const double ln2 = std::log(2.0);
  // Passes needed when each pass at most halves. For 64/16, log2 4 = 2, and the -0.0001 keeps an
  // exact power from adding a pass, so gH is 2. For 80/16 gH is 3; equal sizes give 1.
  const int gH = (int)(std::log((double)rH) / ln2 - 0.0001) + 1;
  const int gW = (int)(std::log((double)rW) / ln2 - 0.0001) + 1;
  const int I = gH > gW ? gH : gW;
  // Per-pass shrink factor: with I 2 and rH 4, fH is 2.
  const float fH = (float)std::pow((double)rH, 1.0 / I);
  const float fW = (float)std::pow((double)rW, 1.0 / I);

  // One extra pass when a final step differs from its final window.
  const int n = I + ((Hf != stepHf || Wf != stepWf) ? 1 : 0);
  const int M0 = (W0 == Wf) ? n : n + 1;
  // P is the index of the first entry after the refinement passes; M0 and P differ by whether the
  // width shrinks at all.
  const int P = (W0 == Wf) ? n - 1 : n;
  const long long J = in->NIterazioni;
  const long long absK = std::llabs((long long)K);
  long long L;
  if (nLast == 0 && K == 0) {
    L = P;
  } else {
    // With both given, the smaller count is used: nLast 3 and K -5 give 3.
    long long x = (K == 0) ? nLast : (nLast == 0) ? absK : (nLast < absK ? nLast : absK);
    L = M0 + J - x;
  }
  // A schedule longer than a run may have passes is refused here, before its
  // four vectors are allocated (a file could otherwise ask for gigabytes).
  if (L < 0 || L >= kPivMaxPasses) return -(2 + (nLast != 0 ? kNLast : kK));

  const size_t cnt = (size_t)L + 1;
  // Each array frees itself on an early return; the record is touched only once all four exist.
  CArray<int> h(static_cast<int *>(malloc(cnt * sizeof(int))));
  CArray<int> w(static_cast<int *>(malloc(cnt * sizeof(int))));
  CArray<int> sh(static_cast<int *>(malloc(cnt * sizeof(int))));
  CArray<int> sw(static_cast<int *>(malloc(cnt * sizeof(int))));
  if (!h || !w || !sh || !sw) return -1;
  int *H = h.get(), *W = w.get(), *SH = sh.get(), *SW = sw.get();

  H[0] = H0;
  W[0] = W0;
  // With K > 0 the first step equals the window and then shrinks by the same factor as the
  // windows; otherwise it is stepH.
  SH[0] = K > 0 ? H0 : stepH;
  SW[0] = K > 0 ? W0 : stepW;
  const long long lastRefine = L < P - 1 ? L : P - 1;
  for (long long j = 1; j <= lastRefine; ++j) {
    if (noRefine == 1) {
      H[j] = H0;
      W[j] = W0;
    } else {
      // Truncated, then clamped at the final size: in the example H[1] = 64 / 2 = 32.
      int a = (int)((float)H[j - 1] / fH), b = (int)((float)W[j - 1] / fW);
      H[j] = a > Hf ? a : Hf;
      W[j] = b > Wf ? b : Wf;
    }
    if (K <= 0) {
      SH[j] = stepH;
      SW[j] = stepW;
    } else {
      // Shrinking steps are clamped at Hf and Wf, not at the final steps.
      int a = (int)((float)SH[j - 1] / fH), b = (int)((float)SW[j - 1] / fW);
      SH[j] = a > Hf ? a : Hf;
      SW[j] = b > Wf ? b : Wf;
    }
  }
  // Later entries count i from 0 at index P. Those with i above J - nLast keep the initial
  // windows, and those with i above J - |K| take the final steps. In the example entry 2 gets 16
  // with stepHf, giving windows 64, 32, 16.
  for (long long e = (lastRefine > 0 ? lastRefine : 0) + 1; e <= L; ++e) {
    const long long i = e - P;
    const bool initial = noRefine == 1 || i > J - nLast;
    H[e] = initial ? H0 : Hf;
    W[e] = initial ? W0 : Wf;
    const bool fin = K == 0 || i > J - absK;
    SH[e] = fin ? stepHf : stepH;
    SW[e] = fin ? stepWf : stepW;
  }

  free(in->HCellaVec);
  free(in->WCellaVec);
  free(in->HOverlapVec);
  free(in->WOverlapVec);
  // The old arrays are freed first, then ownership moves to the record; all four lengths equal
  // cnt.
  in->HCellaVec = h.release();
  in->WCellaVec = w.release();
  in->HOverlapVec = sh.release();
  in->WOverlapVec = sw.release();
  in->DimHCellaVec = in->DimWCellaVec = in->DimHOverlapVec = in->DimWOverlapVec = (int)cnt;
  return 0;
}

int LeggiCfgPIVProc(const char *path, PIV_Input *in, int *extra1, int *extra2) {
  if (!in) return -1;
  DefaultValues(in);
  FILE *f = path ? ApriCfg(path) : nullptr;
  if (!f) return -1000;

  int r;
  uint64_t tag = 0;
  if (LeggiCfgTag(f, &tag) < 0) {
    r = -1;
  } else {
    memcpy(in->TagProc, &tag, sizeof in->TagProc);
    if (tag == tagValue("%QV000N5"))
      r = LeggiCfgPIVProcQV000N5(f, in);
    else if (tag == tagValue("%QV000D3"))
      r = LeggiCfgPIVProcDum(f, in);
    else if (tag == tagValue("%QV000I3"))
      r = LeggiCfgPIVProcSemp(f, in);
    else if (tag == tagValue("%QV000N3"))
      r = LeggiCfgPIVProcComp(f, in);
    else if (tag == tagValue("%QV00003"))
      r = LeggiCfgPIVProcOld(f, in, extra1, extra2);
    else
      r = -2000;
  }
  // The file is closed on every path once opened. Any nonzero result, -2000 included, releases the
  // vectors a reader may have left.
  fclose(f);
  if (r != 0) DeallocaVecsIvar(in);
  return r;
}
