// Singular-value decomposition A = U diag(w) V^T of a real m x n matrix and
// the least-squares back-substitution built on it (Golub-Reinsch: Householder
// bidiagonalisation, accumulation of both transformations, implicit-shift QR
// sweeps on the bidiagonal form; G. H. Golub and C. Reinsch, "Singular value
// decomposition and least squares solutions", Numer. Math. 14, 1970).
//
// Matrices are tables of row pointers indexed from 0 (a[i][j] is row i,
// column j): an AmallocArray of two dimensions or any other pointer table.
//   A  m x n, overwritten by U (m x n, orthonormal columns).
//   w  n singular values, in the order the sweeps leave them (NOT sorted);
//      every converged value is non-negative.
//   V  n x n, V itself (column j is the right singular vector of w[j]).
// Routines with "Tom" after the algorithm name take their n-element work
// vector from the caller; the others allocate it for the call. The _Tom_Real
// family is the same in single precision with 64-bit sizes (a negative n
// counts as 0).
//
// Convergence: each singular value gets at most 30 QR sweeps. svdcmp, svdcmpTom
// and the single-precision twins then move on without a report (result 0, the
// value possibly still negative); only svdcmpNRC reports non-convergence.
//
// All routines are reentrant: no state outside their arguments.
#pragma once

#include <cstdint>

#include "foundation/TomTypes.h"

// 0; -1 when m < n (nothing touched); -2 when the work vector cannot be had.
int svdcmp(double **a, int m, int n, double w[], double **v);
// 0; -1 when m < n (nothing touched). work: n doubles.
int svdcmpTom(double **a, int m, int n, double w[], double **v, double work[]);

// Least-squares solution x (n) of A x = b (b: m) from a decomposition: only
// exactly zero singular values are skipped (minimum-norm solution); any
// threshold is the caller's, applied to w beforehand. 0; -2 on allocation.
int svbksb(double **u, int m, int n, const double w[], double **v, const double b[], double x[]);
int svbksbTom(double **u, int m, int n, const double w[], double **v, const double b[], double x[],
              double work[]);

// sqrt(a^2 + b^2) without destructive overflow or underflow.
double pythag(double a, double b);

// Least squares with a relative threshold; the caller owns three slots (w: n
// values, V: n x n AmallocArray, work: n values) and passes their addresses.
//   mode  1: allocate the slots (64-byte aligned); -2 if any allocation fails,
//            with all three slots released and NULL. A, b, x, tol unused.
//   mode -1: release every non-NULL slot and set it NULL; 0.
//   other:   solve: decompose A (overwritten by U) into the slots; every
//            w[j] < max(0, max w) * tol is zeroed; back-substitute into x.
//            -1 when m < n; -2 when a slot is NULL (no mode 1 before).
// Allocates nothing when solving. One set of slots per solving thread.
int linearSystemPseudoSolve(double **a, int m, int n, double **w, double ***v, const double b[],
                            double tol, double x[], double **work, int mode);

// Single precision: 0; -301 when rows < columns (nothing touched); -2 on
// allocation failure.
int svdcmp_Tom_Real(Tom_Real **a, int64_t m, int64_t n, Tom_Real w[], Tom_Real **v);
int svdcmpTom_Tom_Real(Tom_Real **a, int64_t m, int64_t n, Tom_Real w[], Tom_Real **v,
                       Tom_Real work[]);
int svbksb_Tom_Real(Tom_Real **u, int64_t m, int64_t n, const Tom_Real w[], Tom_Real **v,
                    const Tom_Real b[], Tom_Real x[]);
int svbksbTom_Tom_Real(Tom_Real **u, int64_t m, int64_t n, const Tom_Real w[], Tom_Real **v,
                       const Tom_Real b[], Tom_Real x[], Tom_Real work[]);
Tom_Real pythag_Tom_Real(Tom_Real a, Tom_Real b);

// Variant that also decomposes m < n (accumulating min(m, n) left-hand
// columns; U's columns past m are zero) and reports non-convergence: -1 when a
// singular value is still unconverged at its 30th splitting test (A, w, V then
// partly transformed); -2 on allocation failure; otherwise 0.
int svdcmpNRC(double **a, int m, int n, double w[], double **v);
