// Single-precision least-squares fit engine for polynomials in (x, y, z): the
// degree-limited model of FPGen or the tensor product of FTriPGen
// (camera/MapFun_poly.h: monomial order, degrees in cost[1..3] rounded to
// the nearest integer), fitted to any number of right-hand sides at once.
// Nothing in the calibration calls it; it serves callers that fit many small
// polynomial maps with one set of buffers.
//
// Ownership: the caller owns the FitPGenState record; FitPGen command 0 (or
// AllFPGen) allocates its buffers, command -1 (or DeAllFPGen) releases them.
// A record is used by one thread at a time; distinct records are independent.
#pragma once

#include "foundation/TomTypes.h"

// Design-matrix filler: row p of mat gets the monomials of point p (p < n) in
// model order, the coordinates divided by `scale` (1: as they are). Returns
// the number of monomials written per row (0 for a model without any).
typedef int (*fptrFillFPGen)(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                             const Tom_Real *cost, Tom_Real **mat, Tom_Real scale);

enum {
  FPGEN_NORMAL_EQUATIONS = 1,  // flag bit 0: solve A^T A u = A^T b
  FPGEN_SCALE = 2,             // flag bit 1: coordinates divided by 4 x max |coordinate|
};

struct FitPGenState {
  int nMax;        // point capacity of the buffers
  int kind;        // 3: tensor product; anything else: degree-limited
  int nCoef;       // monomials of the model
  int maxDeg;      // largest degree
  int nRhs;        // right-hand sides
  int flags;       // FPGEN_NORMAL_EQUATIONS | FPGEN_SCALE
  fptrFillFPGen fill;
  Tom_Real **coef;  // nRhs x nCoef: the fitted coefficients, in model order
  Tom_Real **mat;   // nMax x nCoef design matrix (overwritten by the solve)
  Tom_Real *w;      // nCoef singular values
  Tom_Real **v;     // nCoef x nCoef right singular vectors
  Tom_Real **rhsW;  // nRhs x nMax working copy of the right-hand sides
  Tom_Real scale;   // divisor of the coordinates in the last fit (1: none)
  int nCoefAlloc, nRhsAlloc;  // what the buffers were sized for (AllFPGen)
};

// Commands of FitPGen:
//   0  set up: clears the record's buffer fields, takes kind and flags from the
//      record (set them before), counts the monomials of cost, sizes the
//      buffers for n points and nRhs right-hand sides. -2 when nRhs or the
//      monomial count is not below n (or either is below 1); -1 when memory
//      fails (nothing left allocated). Call it once on a record whose buffer
//      fields hold no allocation (a zeroed record, or after command -1).
//   1  fit the n points: rhs[r][p] is right-hand side r at point p. The
//      buffers grow to twice n when n exceeds the capacity, or are rebuilt
//      when the monomial or right-hand-side count changed. Results in
//      coef[r][0..nCoef-1] for the original (unscaled) coordinates. 0; -2 as
//      above; -1 memory (record released); -3 the decomposition failed.
//      Singular values below 1e-6 of the largest are dropped.
//   2  recount the monomials of cost (after its degrees changed); 0, or -2
//      for a model without monomials.
//  -1  release the buffers; 0.
// Any other command: -4.
int FitPGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, Tom_Real **rhs, int n,
            int nRhs, const Tom_Real *cost, FitPGenState *s, int command);

// Monomials of the model: (dx+1)(dy+1)(dz+1) for kind 3 (degrees rounded;
// 0 when one is negative), else FNumCoefPGen. Writes the largest degree.
int NumCoefFitPGen(const Tom_Real *cost, int kind, int *maxDeg);

// Allocate / release coef, mat, w, v and rhsW for s->nMax points, s->nCoef
// monomials, s->nRhs right-hand sides. AllFPGen: 0, or -1 with everything
// released. DeAllFPGen: 0; harmless on released buffers.
int AllFPGen(FitPGenState *s);
int DeAllFPGen(FitPGenState *s);

// Fillers of the degree-limited and tensor-product models.
int CalcMatFPGen(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                 const Tom_Real *cost, Tom_Real **mat, Tom_Real scale);
int CalcMatFTriPGenFit(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n,
                       const Tom_Real *cost, Tom_Real **mat, Tom_Real scale);

// Largest |coordinate| over the 3n values (NaN passed over); 0 when n <= 0.
Tom_Real FevalMax(const Tom_Real *x, const Tom_Real *y, const Tom_Real *z, int n);

// Divides coefficient t of coef (model order of cost and kind) by
// scale^(i+j+k) of its monomial: back to unscaled coordinates.
void denormFPGen(Tom_Real *coef, const Tom_Real *cost, int kind, Tom_Real scale);

// Replaces the first nCoef rows of mat (n x nCoef) by A^T A and the first
// nCoef entries of each rhs[r] (n values) by A^T rhs[r]. n >= nCoef.
// 0; -2 when the scratch sums cannot be allocated (nothing changed).
int GaussReuctionFitFPGen(Tom_Real **mat, Tom_Real **rhs, int n, int nCoef, int nRhs);

// Solves the system of the record (design matrix already filled, rhsW holding
// the right-hand sides of n points) into coef; normal equations first with
// FPGEN_NORMAL_EQUATIONS. 0; -2 memory; -3 decomposition failure.
int CalcFitFPGen(FitPGenState *s, int n);

// Value of one degree-limited polynomial with coefficients coef (model order)
// at (x, y, z); degrees from cost[1..3] as (int)(d + 0.2) (negative: none).
Tom_Real EvalFitPGenPol(const Tom_Real *coef, const Tom_Real *cost, Tom_Real x, Tom_Real y,
                        Tom_Real z);
