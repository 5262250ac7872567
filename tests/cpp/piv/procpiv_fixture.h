// A PIV run on a synthetic pair for the engine tests: parameters, schedule
// vectors and images owned together, released together.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/all_deall.h"
#include "piv/Piv.h"
#include "piv/ProcPiv.h"
#include "support/synth_particles.h"

// Owns one run's parameters, schedule vectors, output and the two image matrices, and releases
// them together; copying is deleted so each matrix is freed by one destructor only.
struct ProcPivRun {
  std::vector<int> Hc, Wc, Hs, Ws, MaxD, CalcVel, Windowing, SemiDim, Direct;
  PIV_Input in;
  OutputVar out;
  float **A = nullptr, **B = nullptr;

  // Windows 64 -> 32 -> 16, steps 32 -> 16 -> 8, NIterazioni 2, validation
  // and direct correlation off, RisX = RisY = 1, dt = 1000.
  ProcPivRun(int H = 512, int W = 512) {
    // Zeroes the whole input first, so any field DefaultValues does not set starts as zero.
    std::memset(static_cast<void *>(&in), 0, sizeof(in));
    DefaultValues(&in);
    InitOutVar(&out);
    // These vectors reach the input only when Bind copies their pointers and sizes, so editing
    // them later needs Bind (which Run calls) before processing.
    Hc = Wc = {64, 32, 16};
    Hs = Ws = {32, 16, 8};
    MaxD = {-2, -4};
    CalcVel = {0};
    Windowing = {0};
    SemiDim = {0};
    Direct = {0};
    in.ImgH = H;
    in.ImgW = W;
    in.RisX = in.RisY = 1.0f;
    in.dt = 1000.0f;
    in.numInitIt = 3;
    in.NIterazioni = 2;
    in.IntIniz = in.IntFin = 5;
    in.IntVel = 1;
    in.IntCorr = 0;
    in.FlagValid = 0;
    in.FlagAttivaValSN = 0;
    in.FlagValidNog = 0;
    in.FlagCorrHart = 0;
    in.FlagSecMax = 0;
    in.TipoImg = 0;
    in.FlagNumThreads = 0;
    in.Out = QuietOut;  // no console handler in tests
    in.fnVideoOut = nullptr;
    in.fnLogOut = nullptr;
    in.FlagLog = 0;
  }
  ~ProcPivRun() {
    FreeOutVar(&out);
    // A and B stay null until SetImages, so a run that never got images frees only the output.
    if (A) handmade_aligned_free(A);
    if (B) handmade_aligned_free(B);
  }
  ProcPivRun(const ProcPivRun &) = delete;
  ProcPivRun &operator=(const ProcPivRun &) = delete;

  static int QuietOut(Tom_Real, int, void *) { return 0; }

  void Uniform(double dx, double dy, uint32_t seed = 7) {
    // The lambda ignores the position arguments, giving every point the same displacement (dx,
    // dy).
    Displaced([=](double, double, double &u, double &v) { u = dx; v = dy; }, seed);
  }
  void Displaced(const std::function<void(double, double, double &, double &)> &disp,
                 uint32_t seed = 7) {
    SynthParams p;
    p.H = in.ImgH;
    p.W = in.ImgW;
    p.seed = seed;
    std::vector<float> a, b;
    SynthPair(p, disp, a, b);
    SetImages(a, b);
  }
  void SetImages(const std::vector<float> &a, const std::vector<float> &b) {
    // Frees the previous pair before replacing it, so Uniform or Displaced can be called again on
    // the same fixture without leaking.
    if (A) handmade_aligned_free(A);
    if (B) handmade_aligned_free(B);
    A = SynthToMatrix(a, in.ImgH, in.ImgW);
    B = SynthToMatrix(b, in.ImgH, in.ImgW);
    in.rImgA = A;
    in.rImgB = B;
  }
  // Points the schedule pointers at the vectors (call after editing them).
  void Bind() {
    auto set = [](std::vector<int> &v, int *&p, int &n) {
      // An empty vector gives a null pointer with length zero rather than the data pointer of an
      // empty vector.
      p = v.empty() ? nullptr : v.data();
      n = static_cast<int>(v.size());
    };
    set(Hc, in.HCellaVec, in.DimHCellaVec);
    set(Wc, in.WCellaVec, in.DimWCellaVec);
    set(Hs, in.HOverlapVec, in.DimHOverlapVec);
    set(Ws, in.WOverlapVec, in.DimWOverlapVec);
    set(MaxD, in.MaxDispInCCVec, in.DimMaxDispInCCVec);
    set(CalcVel, in.FlagCalcVelVec, in.DimFlagCalcVelVec);
    set(Windowing, in.FlagWindowingVec, in.DimFlagWindowingVec);
    set(SemiDim, in.SemiDimCalcVelVec, in.DimSemiDimCalcVelVec);
    set(Direct, in.FlagDirectCorrVec, in.DimFlagDirectCorrVec);
  }
  int Run() {
    // Rebinding before each Process keeps the pointers valid after a vector was resized or
    // reallocated.
    Bind();
    return Process(&in, &out);
  }
};
