// Powell's direction-set minimiser (derivative-free) with its line search:
// golden-section bracketing and Brent's parabolic-interpolation minimiser.
//
// Methods: M. J. D. Powell, "An efficient method for finding the minimum of a
// function of several variables without calculating derivatives", Computer
// J. 7, 1964 (with the usual rule for discarding the direction of largest
// decrease); R. P. Brent, "Algorithms for Minimization without Derivatives",
// Prentice-Hall 1973, ch. 5 (one-dimensional minimiser).
//
// Indexing
//   Vectors and matrices are 1-based: `vector(1, n)` gives p with p[1..n]
//   valid. Objectives take a 1-based point x[1..n]; a caller holding a 0-based
//   array a passes a - 1 (CallPowellQV does it for you).
// Hook
//   int hook(int iteration, double value): called once per Powell iteration
//   after the stop test; a negative result stops the search at once. NULL is
//   allowed.
// Results
//   powell_QV: the iteration at which it stopped (itmax when the limit was
//     reached; itmax <= 0 stops after the first iteration), minus that number
//     when the hook stopped it, -1 when memory was short, on bad arguments
//     or on a nested call. p holds the point reached, *fret its value (after
//     a failure p holds the point reached so far, never a worse one).
//   CallPowellQV: the value at the minimum, negated when the hook stopped the
//     search; -1 when memory was short, on bad arguments or on a nested
//     call.
//   A -1 or a negative value does not tell a failure from a stop by the
//   hook: CallPowellQV_Failure() does, for both entries.
//   A NaN objective cannot loop: every loop is bounded by itmax, by Brent's
//   2000 iterations, or ends when a comparison with NaN fails. NaN is a
//   barrier the line searches do not cross (p stays); a sweep after which
//   the value is still not finite (a NaN start no line leaves) ends the
//   search at once, with that value. A search that met a value that is not
//   finite anywhere is reported as OPTIM_NONFINITE, whatever it returned
//   (unless the hook stopped it).
// Ownership
//   vector / matrix memory belongs to the caller until free_vector /
//   free_matrix. The line search keeps its state in four file-level globals
//   (the start point, the direction, n and the objective) while it runs.
// Thread safety
//   One Powell search at a time in the process: powell_QV and linmin take a
//   process-wide lock, so concurrent calls from several threads run one after
//   the other. A search started from inside an objective of a running search
//   (same thread) is refused with -1 instead of corrupting the line search.
//   mnbrak, brent and the allocators keep no state and are reentrant.
#pragma once

// Progress and abort hook shared by the calibration optimisers.
typedef int (*fptrOptimHook)(int count, double value);
// Objective on a 1-based point x[1..n].
typedef double (*fptrObjective1B)(double *x);

// 1-based allocators: NULL when memory is short (or nh < nl). One block each;
// a matrix holds its rows in one block behind the row table.
double *vector(long nl, long nh);
double **matrix(long nrl, long nrh, long ncl, long nch);
void free_vector(double *v, long nl);
void free_matrix(double **m, long nrl, long ncl);

// Minimises func over a[0..n-1] (start in, minimum out); itmax < 0 means 2000.
// ftol: relative stop tolerance on the function value.
double CallPowellQV(int n, int itmax, double *a, fptrObjective1B func, fptrOptimHook hook,
                    double ftol);

// How the last search on this thread ended, for CallPowellQV / powell_QV and
// (through callPraxisQV_Failure, praxis.h) for PRAXIS. A stop asked by the
// hook is OPTIM_DONE: the caller knows its own hook's answer.
enum {
  OPTIM_DONE = 0,            // ran to its own end, or the hook stopped it
  OPTIM_REFUSED_ARGS = 1,    // n < 1 or a NULL point / objective: nothing done
  OPTIM_REFUSED_NESTED = 2,  // started from a running search's objective
  OPTIM_FAILED_MEMORY = 3,   // memory was short, at the start or during the run
  OPTIM_NONFINITE = 4,       // met a value that is not finite (see each)
};
int CallPowellQV_Failure();
// The method itself on the 1-based p[1..n]; *fret receives the final value.
int powell_QV(double *p, int n, int itmax, double *fret, fptrObjective1B func, fptrOptimHook hook,
              double ftol);

// Line search from p along xi: p becomes the minimum point, xi the step
// actually taken, *fret the value there. When the line meets only NaN, p
// stays (xi becomes 0). 0; -1 when memory is short or on a nested call (p,
// xi unchanged).
int linmin(double *p, double *xi, int n, double *fret, fptrObjective1B func);
// func(pcom + t xicom) on the line set up by the running linmin.
double f1dim(double t);
// Brackets a minimum of f from ax, bx: on return ax, bx, cx with
// f(bx) <= f(ax), f(cx) (bx between the others) and their values.
void mnbrak(double *ax, double *bx, double *cx, double *fa, double *fb, double *fc,
            double (*f)(double));
// Minimum of f in the bracket (ax, bx, cx) to tol |x| + 1e-20 in the abscissa;
// at most 2000 iterations (then the best point so far, silently). Returns
// the minimum value, its abscissa in *xmin.
double brent(double (*f)(double), double *xmin, double ax, double bx, double cx, double tol);

// Test hook: makes the k-th following allocation of the 1-based allocators
// fail (k >= 1); 0 switches it off.
void PowellFailAllocAfter_ForTest(int k);
