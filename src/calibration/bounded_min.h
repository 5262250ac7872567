// Bounded single-precision damped minimisers for parameters normalised to
// [0, 1]: Levenberg-Marquardt steps on one residual (levMarQVBounded) or on
// a regularised residual vector of n + 1 entries
// (levMarQVBoundedRegularization). Nothing in the library calls them.
//
// Folding
//   Every trial point is folded back into [0, 1] by reflection at the
//   bounds: t in [-1, 0) becomes -t, t < -1 becomes 1, t in (1, 2] becomes
//   2 - t, t > 2 becomes 0.
// Damping
//   lambda starts at 0.001, is multiplied by 10 after a trial without
//   improvement (or a step longer than maxStep) and divided by 10 after an
//   improvement while above 1.1920929e-05; beyond 1e30 the method gives up.
// Results
//   1 gradient small, 3 relative change small, 4 step small, 2 iteration
//   limit (0 for the regularised variant), -1 non-finite value or step, -2
//   damping above 1e30, -3 invalid arguments, -4 evaluation limit. x holds
//   the best point (it only moves on improvement), *fOut its value; a
//   non-finite start returns -1 with x unchanged. A trial point where the
//   function is not finite counts as no improvement.
// Scratch
//   work: caller's buffer of at least 3n floats (levMarQVBounded) or
//   n * n + 6n + 2 floats (the regularised variant; levMarBufferSize(n)).
// Thread safety
//   Reentrant: all state is in the arguments and the buffer.
#pragma once

// Value F at x (its magnitude is minimised).
typedef float (*fptrBoundedValue)(float *x, int n, void *user);
// Value F at x and its gradient g[0..n-1].
typedef float (*fptrBoundedValueGrad)(float *x, float *g, int n, void *user);

// Regularised form, m = n + 1 residuals. The residual callback writes r[0..n]
// and returns the weight rho >= 0 of the regularisation residuals r[0..n-1],
// whose Jacobian is taken as rho I (for example r_i = rho (x_i - prior_i));
// r[n] is the data residual. The gradient callback returns the data residual
// and writes its gradient g[0..n-1]. The method minimises the Euclidean norm
// of r (reported in *fOut); its step solves the damped normal equations
// ((rho^2 + lambda) I + g g^T) d = -(rho r[0..n-1] + g r[n]) in closed form.
typedef float (*fptrBoundedResiduals)(float *x, float *r, int n, int m, void *user);
typedef float (*fptrBoundedResidualGrad)(float *x, float *g, int n, int m, void *user);

int levMarQVBounded(float *x, int n, float *fOut, void *user, int maxIter, int maxEval, float tolG,
                    float tolF, float maxStep, float *work, fptrBoundedValue f,
                    fptrBoundedValueGrad fg);

int levMarQVBoundedRegularization(float *x, int n, float *fOut, void *user, int maxIter,
                                  int maxEval, float tolG, float tolF, float maxStep, float *work,
                                  fptrBoundedResiduals f, fptrBoundedResidualGrad fg);
