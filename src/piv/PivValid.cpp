// Vector validation: S/N and peak-height tests, median sweeps, slot tables.
#include "foundation/ParTeam.h"
#include "piv/PivValid.h"

#include <cmath>
#include <cstring>
#include <new>

#include "foundation/sorting.h"
#include "piv/PivRegion.h"
#include "piv/PivReeval.h"
#include "piv/PivReplace.h"
#include "piv/PivWorkspace.h"

namespace {

const float kInfoTol = 0.001f;
const float kInfoSec = 1.0f / 3.0f;
const float kInfoHart = 2.0f / 3.0f;
// Samples that fit on the stack: SemiDimValid up to 5 (121 samples).
const int kStackSamples = 124;

inline bool isValid(float info) { return std::fabs(info) > kInfoTol; }

// Neighbourhood geometry of (i, j), shared by both tests.
struct Hood {
  int r0, r1, c0, c1, step;
};

Hood hoodOf(const PIV_WorkState *w, int i, int j) {
  const int step = w->PassoValid < 1 ? 1 : w->PassoValid;
  const int half = w->SemiDimValid < 0 ? 0 : w->SemiDimValid;
  // Clamp before multiplying: a huge SemiDimValid must not overflow the reach.
  const int maxReach = w->NRigGriglia > w->NColGriglia ? w->NRigGriglia : w->NColGriglia;
  const long long dl = static_cast<long long>(half) * step;
  const int d = dl > maxReach ? maxReach : static_cast<int>(dl);
  Hood h;
  h.step = step;
  h.r0 = i - d < 1 ? 1 : i - d;
  h.r1 = i + d > w->NRigGriglia ? w->NRigGriglia : i + d;
  h.c0 = j - d < 1 ? 1 : j - d;
  h.c1 = j + d > w->NColGriglia ? w->NColGriglia : j + d;
  return h;
}

// Upper bound of the samples any neighbourhood of w can hold.
int maxSamples(const PIV_WorkState *w) {
  const Hood h = hoodOf(w, 1, 1);
  const int reach = (h.r1 - h.r0);  // d clamped to the grid, seen from (1,1)
  const int span = 2 * reach + 1;
  const int rows = span < w->NRigGriglia ? span : w->NRigGriglia;
  const int reachC = (h.c1 - h.c0);
  const int spanC = 2 * reachC + 1;
  const int cols = spanC < w->NColGriglia ? spanC : w->NColGriglia;
  const int n = (rows / h.step + 1) * (cols / h.step + 1);
  return n < 1 ? 1 : n;
}

// Gathers the sampled u and v; returns their number.
int gather(const PIV_WorkState *w, const Hood &h, float *bu, float *bv) {
  int n = 0;
  for (int r = h.r0; r <= h.r1; r += h.step)
    for (int c = h.c0; c <= h.c1; c += h.step) {
      bu[n] = w->u[r][c];
      bv[n] = w->v[r][c];
      ++n;
    }
  return n;
}

int valMedianaBuf(PIV_WorkState *w, int i, int j, float *bu, float *bv) {
  const Hood h = hoodOf(w, i, j);
  const int n = gather(w, h, bu, bv);
  float su = 0, su2 = 0, sv = 0, sv2 = 0;
  for (int k = 0; k < n; ++k) {
    su += bu[k];
    su2 += bu[k] * bu[k];
    sv += bv[k];
    sv2 += bv[k] * bv[k];
  }
  const float mu = medianTom(bu, n), mv = medianTom(bv, n);
  float tu = w->ErroreMed, tv = w->ErroreMed;
  if (n > 1) {
    const float fn = static_cast<float>(n);
    const float au = su / fn, av = sv / fn;
    const float varU = (su2 - fn * au * au) / (fn - 1.0f);
    const float varV = (sv2 - fn * av * av) / (fn - 1.0f);
    // A negative rounding residue leaves the deviation undefined: ErroreMed.
    if (varU >= 0.0f) {
      const float t = w->SogliaMed * std::sqrt(varU);
      if (t > tu) tu = t;
    }
    if (varV >= 0.0f) {
      const float t = w->SogliaMed * std::sqrt(varV);
      if (t > tv) tv = t;
    }
  }
  if (std::fabs(mu - w->u[i][j]) <= tu && std::fabs(mv - w->v[i][j]) <= tv) return 0;
  if (std::fabs(mu - w->uSec[i][j]) > tu || std::fabs(mv - w->vSec[i][j]) > tv) return -2;
  return -4;
}

// (residual / scale)^2 with 0/0 read as no deviation: a perfectly uniform
// neighbourhood with ErroreMed 0 must not reject its own members.
inline float scaledSquare(float residual, float scale) {
  if (residual == 0.0f) return 0.0f;
  const float q = residual / scale;
  return q * q;
}

int valScaWesBuf(PIV_WorkState *w, int i, int j, float *bu, float *bv) {
  const Hood h = hoodOf(w, i, j);
  int n = gather(w, h, bu, bv);
  const float mu = medianTom(bu, n), mv = medianTom(bv, n);
  // medianTom may have reordered the buffers: refill them with the residuals.
  n = 0;
  for (int r = h.r0; r <= h.r1; r += h.step)
    for (int c = h.c0; c <= h.c1; c += h.step) {
      bu[n] = std::fabs(w->u[r][c] - mu);
      bv[n] = std::fabs(w->v[r][c] - mv);
      ++n;
    }
  const float eu = medianTom(bu, n) + w->ErroreMed;
  const float ev = medianTom(bv, n) + w->ErroreMed;
  const float lim = w->SogliaMed * w->SogliaMed;
  const float r2 = scaledSquare(mu - w->u[i][j], eu) + scaledSquare(mv - w->v[i][j], ev);
  if (r2 <= lim) return 0;
  const float r2s = scaledSquare(mu - w->uSec[i][j], eu) + scaledSquare(mv - w->vSec[i][j], ev);
  return r2s > lim ? -2 : -4;
}

typedef int (*fptrTestBuf)(PIV_WorkState *w, int i, int j, float *bu, float *bv);

// Sample buffers of one sweep: on the stack for the usual sizes, on the heap
// for wide neighbourhoods.
class SampleBuffers {
 public:
  explicit SampleBuffers(int n) {
    if (n <= kStackSamples) {
      u_ = su_;
      v_ = sv_;
    } else {
      heap_ = new (std::nothrow) float[2 * static_cast<size_t>(n)];
      if (heap_) {
        u_ = heap_;
        v_ = heap_ + n;
      }
    }
  }
  ~SampleBuffers() { delete[] heap_; }
  SampleBuffers(const SampleBuffers &) = delete;
  SampleBuffers &operator=(const SampleBuffers &) = delete;
  bool ok() const { return u_ != nullptr; }
  float *u() { return u_; }
  float *v() { return v_; }

 private:
  float su_[kStackSamples];
  float sv_[kStackSamples];
  float *heap_ = nullptr;
  float *u_ = nullptr;
  float *v_ = nullptr;
};

int runTest(PIV_WorkState *w, int row, int col, fptrTestBuf test) {
  SampleBuffers b(maxSamples(w));
  if (!b.ok()) return -1;
  return test(w, row, col, b.u(), b.v());
}

// The median sweep without re-correlation, with the thread count free.
//
// The sweep is sequential by definition: a vector replaced by its second
// peak is a sample of the tests that follow. But a test reads only the u, v
// of its neighbourhood and the fields of its own vector, so its outcome can
// change only where a vector of its neighbourhood was replaced earlier in the
// sweep. Every test is therefore made in parallel on the field as the sweep
// finds it, and the sweep itself, in its own order, takes those outcomes and
// repeats a test only where its neighbourhood holds a vector it replaced:
// the results are those of the sequential sweep for any thread count.
int sweepMedian(PIV_WorkState *w, fptrTestBuf test) {
  const int R = w->NRigGriglia, C = w->NColGriglia;
  if (R < 1 || C < 1) return 0;
  const size_t cells = static_cast<size_t>(R + 2) * (C + 2);
  signed char *pre = new (std::nothrow) signed char[cells];
  char *dirty = new (std::nothrow) char[cells];
  if (!pre || !dirty) {
    delete[] pre;
    delete[] dirty;
    return -1;
  }
  std::memset(dirty, 0, cells);
  auto at = [C](int i, int j) { return static_cast<size_t>(i) * (C + 2) + j; };
  const int samples = maxSamples(w);
  int failed = 0;
#pragma omp parallel num_threads(ParTeamSize(static_cast<long>(R) * C, kParVectorsPerThread))
  {
    SampleBuffers b(samples);
    if (!b.ok()) {
#pragma omp atomic write
      failed = 1;
    }
#pragma omp for schedule(dynamic, 4) nowait
    for (int i = 1; i <= R; ++i)
      for (int j = 1; j <= C; ++j) {
        if (!b.ok() || !isValid(w->Info[i][j])) continue;
        // The tests return 0, -2 or -4.
        pre[at(i, j)] = static_cast<signed char>(test(w, i, j, b.u(), b.v()));
      }
  }
  SampleBuffers b(samples);
  if (failed || !b.ok()) {
    delete[] pre;
    delete[] dirty;
    return -1;
  }
  bool anyReplaced = false;
  int rejected = 0;
  for (int i = 1; i <= R; ++i)
    for (int j = 1; j <= C; ++j) {
      if (!isValid(w->Info[i][j])) continue;
      int rc = pre[at(i, j)];
      if (anyReplaced) {
        const Hood h = hoodOf(w, i, j);
        bool stale = false;
        for (int r = h.r0; r <= h.r1 && !stale; r += h.step)
          for (int c = h.c0; c <= h.c1; c += h.step)
            if (dirty[at(r, c)]) {
              stale = true;
              break;
            }
        if (stale) rc = test(w, i, j, b.u(), b.v());
      }
      if (rc == -4) {
        ++rejected;
        --w->NVect;
        if (w->FlagSecMax == 1) {
          w->u[i][j] = w->uSec[i][j];
          w->v[i][j] = w->vSec[i][j];
          w->Info[i][j] = kInfoSec;
          dirty[at(i, j)] = 1;
          anyReplaced = true;
        } else {
          w->Info[i][j] = 0.0f;
        }
      } else if (rc == -2) {
        ++rejected;
        --w->NVect;
        w->Info[i][j] = 0.0f;
      }
    }
  delete[] pre;
  delete[] dirty;
  return rejected;
}

}  // namespace

int ValMediana(PIV_WorkState *w, int row, int col) { return runTest(w, row, col, valMedianaBuf); }

int ValMedianaScaWes(PIV_WorkState *w, int row, int col) {
  return runTest(w, row, col, valScaWesBuf);
}

void InitValid(PIV_WorkState *w, float value) {
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j) w->Info[i][j] = value;
}

void InitValidFlag(PIV_WorkState *w, float yes, float no) {
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j)
      w->Info[i][j] = std::fabs(w->Info[i][j] - no) > kInfoTol ? yes : no;
}

void SetWrongVector(PIV_WorkState *w, int row, int col) {
  const int i = row + 1, j = col + 1;
  w->u[i][j] = 0.0f;
  w->v[i][j] = 0.0f;
  w->uSec[i][j] = 0.0f;
  w->vSec[i][j] = 0.0f;
  w->FCl[i][j] = 0.0f;
  w->sn[i][j] = 0.0f;
  w->Info[i][j] = 0.0f;
}

float Evaluate_Avg1(float **m, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return 0.0f;
  float s = 0.0f;
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= cols; ++j) s += m[i][j];
  return s / static_cast<float>(rows * cols);
}

float Evaluate_Avg(float **m, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return 0.0f;
  const float *p = m[0];
  const long n = static_cast<long>(rows) * cols;
  float s = 0.0f;
  for (long k = 0; k < n; ++k) s += p[k];
  return s / static_cast<float>(n);
}

float Evaluate_Avg_Max_Min(float **m, int rows, int cols, float *max, float *min) {
  if (rows <= 0 || cols <= 0) return 0.0f;
  const float *p = m[0];
  const long n = static_cast<long>(rows) * cols;
  float s = 0.0f, hi = p[0], lo = p[0];
  for (long k = 0; k < n; ++k) {
    s += p[k];
    if (p[k] > hi) hi = p[k];
    if (p[k] < lo) lo = p[k];
  }
  if (max) *max = hi;
  if (min) *min = lo;
  return s / static_cast<float>(n);
}

int ValidazioneSN(PIV_WorkState *w) {
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j)
      if (isValid(w->Info[i][j]) && w->SogliaSN > w->sn[i][j]) {
        w->Info[i][j] = 0.0f;
        --w->NVect;
      }
  return 0;
}

int ValidazioneMaxCor(PIV_WorkState *w) {
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j)
      if (isValid(w->Info[i][j]) && w->SogliaFcl > w->FCl[i][j]) {
        w->Info[i][j] = 0.0f;
        --w->NVect;
      }
  return 0;
}

int ValidazioneMed(PIV_WorkState *w) {
  const fptrTestBuf test = w->FlagValid == 1 ? valMedianaBuf : valScaWesBuf;
  SampleBuffers b(maxSamples(w));
  if (!b.ok()) return -1;

  const bool hart = w->FlagCorrHart != 0 && w->fnCorrHart != nullptr;
  // Re-correlation changes a vector's neighbourhood in ways the parallel
  // sweep does not track: that sweep stays sequential.
  if (!hart) return sweepMedian(w, test);
  DatiCorr ws;
  std::memset(&ws, 0, sizeof(ws));
  if (hart && w->fnCorrHart(w, 0, 0, 0, &ws) < 0) return -1;

  int rejected = 0;
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j) {
      if (!isValid(w->Info[i][j])) continue;
      const int rc = test(w, i, j, b.u(), b.v());
      if (rc == -4) {
        ++rejected;
        --w->NVect;
        if (w->FlagSecMax == 1) {
          w->u[i][j] = w->uSec[i][j];
          w->v[i][j] = w->vSec[i][j];
          w->Info[i][j] = kInfoSec;
        } else {
          w->Info[i][j] = 0.0f;
        }
      } else if (rc == -2) {
        ++rejected;
        --w->NVect;
        w->Info[i][j] = 0.0f;
        if (hart) {
          const float su = w->u[i][j], sv = w->v[i][j];
          w->fnCorrHart(w, i - 1, j - 1, 1, &ws);
          if (test(w, i, j, b.u(), b.v()) == 0) {
            w->Info[i][j] = kInfoHart;
          } else {
            w->u[i][j] = su;
            w->v[i][j] = sv;
          }
        }
      }
    }
  if (hart) w->fnCorrHart(w, 0, 0, -1, &ws);
  return rejected;
}

int ValidazioneMedSN(PIV_WorkState *w) {
  InitValidFlag(w, 1.0f, 0.0f);
  const int total = w->NRigGriglia * w->NColGriglia;
  int nonCalc = 0;
  for (int i = 1; i <= w->NRigGriglia; ++i)
    for (int j = 1; j <= w->NColGriglia; ++j)
      if (!isValid(w->Info[i][j])) ++nonCalc;
  w->NVectNonCalc = nonCalc;
  w->NVect = total - nonCalc;

  if ((w->FlagAttivaValSN & 1) && w->FlagDirectCorr == 0) ValidazioneSN(w);
  if (w->FlagAttivaValSN & 2) ValidazioneMaxCor(w);

  if (w->FlagValid != 0) {
    for (int sweep = 1; sweep <= 4; ++sweep) {
      const int n = ValidazioneMed(w);
      if (n < 0) return n;
      const int r = w->fnCorreggiVettori(w);
      if (r != 0) return r;
      if (n == 0 || w->NVect <= 0) break;
      if (static_cast<double>(n) / static_cast<double>(w->NVect) < 0.02) break;
    }
    return 0;
  }
  if (w->NVect == total) return 0;
  return w->fnCorreggiVettori(w);
}

// ------------------------------------------------------------ slot tables

const PivValidazioneKind kPivValidazioneKinds[2] = {
    {0, ValidazioneMedSN, "ValidazioneMedSN"},
    {1, ValidazioneNog, "ValidazioneNog"},
};

const PivCorreggiKind kPivCorreggiKinds[3] = {
    {0, CorreggiVettori0, "CorreggiVettori0"},
    {1, CorreggiVettori1, "CorreggiVettori1"},
    {2, CorreggiVettori2, "CorreggiVettori2"},
};

const PivCorrHartKind kPivCorrHartKinds[2] = {
    {0, CorrHart_Cla, "CorrHart_Cla"},
    {1, CorrHart_DoCo, "CorrHart_DoCo"},
};

fptrValidazione PivSelectValidazione(int FlagValid, int FlagAttivaValSN, int FlagValidNog) {
  const int code = (FlagValid == 0 && FlagAttivaValSN == 0 && FlagValidNog == 1) ? 1 : 0;
  for (const PivValidazioneKind &k : kPivValidazioneKinds)
    if (k.code == code) return k.fn;
  return ValidazioneMedSN;
}

fptrCorreggiVettori PivSelectCorreggiVettori(int FlagCorrezioneVel) {
  const int code = (FlagCorrezioneVel == 0 || FlagCorrezioneVel == 1) ? FlagCorrezioneVel : 2;
  for (const PivCorreggiKind &k : kPivCorreggiKinds)
    if (k.code == code) return k.fn;
  return CorreggiVettori2;
}

fptrCorrHart PivSelectCorrHart(int FlagDoCo) {
  const int code = FlagDoCo == 1 ? 1 : 0;
  for (const PivCorrHartKind &k : kPivCorrHartKinds)
    if (k.code == code) return k.fn;
  return CorrHart_Cla;
}

void PivSetValidationSlots(PIV_WorkState *w) {
  w->fnValidazione = PivSelectValidazione(w->FlagValid, w->FlagAttivaValSN, w->FlagValidNog);
  w->fnCorreggiVettori = PivSelectCorreggiVettori(w->FlagCorrezioneVel);
}

void PivSetCorrHartSlot(PIV_WorkState *w) { w->fnCorrHart = PivSelectCorrHart(w->FlagDoCo); }
