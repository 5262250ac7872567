// Principal-axis minimiser PRAXIS (derivative-free): line searches along a
// set of directions that are periodically replaced by the principal axes of
// an approximating quadratic form (singular value decomposition), random
// steps out of resolution valleys, and a quadratic extrapolation through the
// last three base points.
//
// Method: R. P. Brent, "Algorithms for Minimization without Derivatives",
// Prentice-Hall 1973, ch. 7. Fixed here: four consecutive successful stopping
// tests end the method, no coordinate scaling, callPraxisQV uses a machine
// precision of 1e-16.
//
// Indexing
//   The objective takes a 1-based point x[1..n]; praxisQV takes the 1-based
//   x, callPraxisQV the caller's 0-based array a (start in, minimum out).
// Hook
//   int hook(int evaluations, double value): called after every sweep of line
//   searches and once when the stopping test ends the method; a negative
//   result ends the method at once. NULL is allowed.
// Results
//   The smallest value found (x holds its point), negated when the hook
//   stopped the method. -1 on bad arguments (n < 1, NULL x or objective),
//   when memory is short, or on a nested call; x is then unchanged.
//   callPraxisQV_Failure() tells how the last run on this thread ended
//   (the OPTIM_ values of powell.h): a refusal, a memory failure, or
//   OPTIM_NONFINITE when the method ended on a value that is not finite
//   (below), whatever it returned.
// Limits
//   The method stops after 100000 n evaluations, or when the current value is
//   no longer finite (a NaN objective), and returns the best finite value
//   found with its point (a non-finite value when there was none: x is then
//   the start). For n = 1 the stopping test is applied after each line search
//   along the only direction (the sweep over further directions, where it
//   normally sits, is empty).
// Random steps
//   PRAXIS draws from a private generator, never from the standard library's
//   rand(). callPraxisQV reseeds it on every call from the clock (seconds), so
//   two runs may end at slightly different points; praxisFixSeed makes every
//   following callPraxisQV use a given seed instead, and the run is then bit
//   for bit reproducible. praxisQV does not reseed.
// State
//   The method keeps its state in file-level globals; the counters and values
//   stay after the return (PRINT1 shows them), the pointers are cleared, and
//   everything it allocates is released on every exit.
// Thread safety
//   One PRAXIS minimisation at a time: praxisQV takes a process-wide lock, so
//   concurrent calls from several threads run one after the other; a call
//   from inside a running minimisation's objective (same thread) is refused
//   with -1. The generator is safe to seed from any thread.
#pragma once

#include "calibration/powell.h"

double callPraxisQV(int n, double *a, fptrObjective1B f, fptrOptimHook hook, double t0, double h0);
int callPraxisQV_Failure();
// t0: absolute tolerance; machep: relative precision of the arithmetic; h0:
// maximum step. prin is not used.
double praxisQV(int n, int prin, double *x, fptrObjective1B f, fptrOptimHook hook, double t0,
                double machep, double h0);

// fixed != 0: every following callPraxisQV seeds the generator with seed;
// fixed == 0: back to the clock.
void praxisFixSeed(int fixed, unsigned long long seed);
// Seeds the private generator now (for direct praxisQV runs).
void praxisSeedRandom(unsigned long long seed);

// Progress printers on standard output (nothing in the library calls them).
// PRINT1: the counters, the current value and point of the last or running
// minimisation, only when prin > 0. MATPRINT1 / VECPRINT1: a title line, then
// a 1-based matrix (one line per row) or vector.
void PRINT1(int prin);
void MATPRINT1(const char *title, char letter, double **m, int rows, int cols);
void VECPRINT1(const char *title, char letter, double *v, int n);
