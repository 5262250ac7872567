// Inner steps of PRAXIS (praxis.h), exposed for the unit tests. All but
// RANDOM and MINFIT work on the state of the running (or last) minimisation
// and are meaningful only inside it.
#pragma once

// Next value of the private generator, uniform on [0, 1).
double RANDOM();

// Singular values q[1..n] and right singular vectors of the 1-based n x n
// matrix ab (overwritten by the vectors, one per column): Householder
// bidiagonalisation and implicit-shift QR (Golub and Reinsch). tol: squared
// column / row norms below it are taken as zero. A value that needs more than
// 30 QR iterations gets its off-diagonal element zeroed, "k=%d, QR FAILED" on
// standard output, and the decomposition carries on. Values are not sorted.
// 0; -1 when memory is short or n < 1.
int MINFIT(int n, double **ab, double *q, double machep, double tol);

// Sorts D in decreasing order and the columns of V with it.
void SORT();
// Line search along direction j of V (j >= 1) or the parabolic curve through
// Q0, X, Q1 (j = 0): d2 second-difference estimate (in/out), x1 step (in: a
// first trial when fk, out: the step taken), f1 the value at x1 when fk.
void MIN(int j, int nits, double *d2, double *x1, double f1, int fk);
// Value at step l along direction j (j = 0: the parabolic curve).
double FLIN(int j, double l);
// Quadratic extrapolation through the last three base points.
void QUAD();
