// Small numerics: three-point sub-pixel peak fits, Gauss-Jordan solving,
// separable Gaussian smoothing, small dense matrix products, maxima with their
// position, and a multiply-with-carry random generator.
//
// Matrices are row-pointer arrays (AmallocArray or any table of row pointers),
// indexed from 0. Nothing here allocates except GaussJordanTom* (3n ints) and
// gauss_2d_ip (kernel and one temporary image), each released before return.
//
// Thread safety: everything but the random generator is re-entrant and is
// called concurrently from OpenMP threads. The generator state xXdUmDum is
// process-wide and unsynchronised: use it from one thread.
#pragma once

#include <cstdint>

// ------------------------------------------------------------ peak fits
// Offset of the true peak from the centre sample c, in samples, positive
// towards r, clamped to [-0.55, 0.55]; 0 when the three points do not form a
// maximum (2c - l - r <= 0).
// Three-point Gaussian fit on the logarithms when l, c and r are positive;
// with a non-positive neighbour it falls back to the parabola on raw values;
// 0 when c <= 0. (Willert & Gharib, Exp. Fluids 10, 1991.)
float gausint(float l, float c, float r);
// Three-point parabolic fit on the raw values.
float parabInt(float l, float c, float r);

// ------------------------------------------------------------ linear systems
// Gauss-Jordan elimination with full pivoting, in place: solves a X = b for
// the n x m right-hand sides in b (m == 0: a alone is inverted). On success a
// holds inv(a), b holds X, result 0. -1: work memory could not be allocated
// (a, b untouched). -2: singular (a pivot column met twice, or a pivot of
// magnitude below 1e-21; a and b are then partly transformed and of no use).
// The singularity threshold is absolute, not relative to the matrix scale:
// fine for the well-scaled DLT systems of the calibration, not for matrices
// whose entries are themselves near 1e-21. n <= 0 returns 0 and does nothing.
int GaussJordanTom(double **a, int n, double **b, int m);
// The same with one right-hand side vector b of n elements.
int GaussJordanTomSing(double **a, int n, double *b);

// ------------------------------------------------------------ smoothing
// Correlates every row (gauss_h) or column (gauss_v) of in with the n taps of
// k centred at n/2: out[i][j] = sum_t in[i][clamp(j - n/2 + t)] k[t]; samples
// past the border repeat the border sample. in and out must not alias.
void gauss_h(float **in, float **out, int rows, int cols, const float *k, int n);
void gauss_v(float **in, float **out, int rows, int cols, const float *k, int n);
// Smooths img in place with the unnormalised Gaussian particle-image profile
// exp(-8 t^2 / w^2) (e^-2 diameter w; a lone bright pixel keeps its peak),
// truncated where it falls to 1e-5. Returns 0; -1 when w is not a positive
// finite diameter or memory fails (img untouched in both cases). An empty
// image (rows or cols <= 0) returns 0.
int gauss_2d_ip(float **img, int rows, int cols, float w);

// ------------------------------------------------------------ matrices
// C = A B: C[i][j] = sum_{k < inner} A[i][k] B[k][j]. C must not alias A or B.
void righexcolonne(double **A, double **B, double **C, int rowsA, int colsB, int inner);
// At[j][i] = A[i][j].
void trasponi(double **A, double **At, int rows, int cols);

// ------------------------------------------------------------ maxima and sums
// Largest of v[0..n-1] (v[0] is always read, n >= 1); *idx (if not NULL) gets
// the index of its first occurrence.
int maxVetInt(const int *v, int n, int *idx);
// Largest element and its first position in row order; p[0][0] is the answer
// when nothing exceeds it.
float evalMax2D(float **p, int rows, int cols, int *iRow, int *iCol);
// The same for volumes, first in plane, row, column order.
float Max3D(float ***p, int planes, int rows, int cols, int *iPlane, int *iRow, int *iCol);
int Max3DInt(int ***p, int planes, int rows, int cols, int *iPlane, int *iRow, int *iCol);
// Sum of a[i][j] b[i][j], products in float, sum in double, 0 when empty.
float crossCorrCentro2D(float **a, float **b, int rows, int cols);

// ------------------------------------------------------------ finite images
// The first pixel that is NaN or infinite, in row order, of an image of rows
// x cols values whose row r starts at data + r * stride. True when there is
// one: its row, column and whether it is a NaN (false: +-inf). One NaN pixel
// spreads through every correlation, interpolation and filter it meets, so
// every entry that takes real-valued images refuses them with this position.
bool PrimoNonFinito(const float *data, long rows, long cols, long stride, long *row, long *col,
                    bool *nan);
bool PrimoNonFinito(const double *data, long rows, long cols, long stride, long *row, long *col,
                    bool *nan);
// The same over a table of row pointers (AmallocArray).
bool PrimoNonFinito(const float *const *img, long rows, long cols, long *row, long *col, bool *nan);
bool PrimoNonFinito(const double *const *img, long rows, long cols, long *row, long *col,
                    bool *nan);
// "<what> holds a value that is not a number at row R, column C" (nan) or
// "<what> holds an infinite value at row R, column C", cut to cap bytes.
// Rows and columns count from 0, as in the arrays. Returns out.
char *TestoNonFinito(char *out, unsigned long cap, const char *what, long row, long col, bool nan);

// ------------------------------------------------------------ random numbers
// Multiply-with-carry generator with lag 4 (G. Marsaglia's "mother of all"
// combination). All zero until RandomInit: then BRandom returns 0 forever.
extern uint32_t xXdUmDum[5];
void RandomInit(int seed);
uint32_t BRandom();
// BRandom() * 2^-32, uniform in [0, 1).
double Random();
