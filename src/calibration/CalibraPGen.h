// Linear least-squares fits of the polynomial camera models (degree-limited
// polynomial, tensor-product polynomial, linearised rational model) and the
// coefficient helpers of the rational calibration driver.
//
// Constant arrays: layouts and monomial order of camera/MapFun_poly.h (degrees
// in constants 1..3, truncated to integers; coefficients from constant 4).
// The fits read the degrees and write only the coefficients:
//   CalibraPGen     X at 4..N+3, Y at N+4..2N+3 (N = NumCoefPGen)
//   CalibraTriPGen  X at 4..M+3, Y at M+4..2M+3 (M = (dx+1)(dy+1)(dz+1))
//   CalibraRGen     numerators as CalibraPGen, denominator of monomials
//                   1..N-1 at 2N+4..3N+2 (the constant term is fixed to 1)
// The caller sizes the array for the degrees it stores.
//
// Method: every coordinate is divided by s = evalMax(x, y, z, n) so that the
// monomials stay of order one; the design matrix is decomposed by SVD
// (Golub-Reinsch, camera/svd.h); singular values below 1e-13 times the
// largest are dropped, giving the minimum-norm least-squares solution when
// the points do not determine every coefficient (a single z plane, fewer
// equations than coefficients: the matrix is then padded with zero rows);
// coefficients of monomials of total degree t are divided by s^t afterwards.
// CalibraRGen multiplies the rational model out (X (1 + sum d_k m_k) =
// sum a_k m_k): an algebraic fit, exact on noise-free rational data, and
// the start of the non-linear refinement.
//
// Results of the fits (the constant array is left untouched unless 0):
//   0                   done;
//   PGEN_ERR_POINTS     n < 1, every coordinate zero, a coordinate or image
//                       value that is not finite, or a model without monomials;
//   PGEN_ERR_MEMORY     a work buffer could not be allocated;
//   PGEN_ERR_SVD        the decomposition did not converge.
//
// Thread safety: the fits allocate their own buffers per call and share no
// state (apart from the test-only allocation-failure seam); two fits may run at
// once on different constant arrays.
#pragma once

enum {
  PGEN_ERR_POINTS = -1,
  PGEN_ERR_MEMORY = -2,
  PGEN_ERR_SVD = -3,
};

int CalibraPGen(const double *x, const double *y, const double *z, const double *X,
                const double *Y, double *cost, int n);
int CalibraTriPGen(const double *x, const double *y, const double *z, const double *X,
                   const double *Y, double *cost, int n);
int CalibraRGen(const double *x, const double *y, const double *z, const double *X,
                const double *Y, double *cost, int n);

// Largest |value| among the 3n coordinates (NaN entries are ignored); 0 when
// n <= 0.
double evalMax(const double *x, const double *y, const double *z, int n);

// Copies the coefficients of src into dst monomial by monomial: for every
// monomial x^i y^j z^k of dst's model that src's model has, its X and Y
// numerator coefficients and (except for the constant term) its denominator
// coefficient are copied; the other slots of dst keep their values. Both
// arrays must be sized for the rational layout of their degrees (3N+3
// values). dst's model normally contains src's (degrees at least as large);
// when it does not, only the shared monomials are copied. Returns 0.
int copyCoefCalRat(double *dst, const double *src);

// 4 + the position in model order of the monomial x^e[1] y^e[2] z^e[3] of the
// degree-limited (or rational) model whose degrees are cost[1..3] (the index
// of its X coefficient); -1 when the model lacks it (or an exponent is not a
// non-negative integer). e[0] is not read.
int findIndPolGen(const double *cost, const double *e);

// Model of ErrCalibRPGen: returns the model X of world point (x, y, z) and
// writes the model Y to *Ym.
typedef double (*fptrModelRPGen)(double *Ym, double x, double y, double z);

// Root-mean-square image distance sqrt(sum ((X' - X)^2 + (Y' - Y)^2) / n) over
// the n points, (X', Y') from model; Ym is a caller-owned one-value scratch.
// -1 when n < 1.
double ErrCalibRPGen(const double *x, const double *y, const double *z, const double *X,
                     const double *Y, double *Ym, int n, fptrModelRPGen model);

// Test seam: the k-th work allocation from now on (1-based) fails; 0 disarms.
// Process-wide; not for production.
void CalibraPGenFailAllocAfter_ForTest(int k);
