// B-spline weight formulas of degrees 2..20 (see coeff_weights.h).
#include "kernels/coeff_weights.h"

#include <cstdio>

#include "kernels/coeff_weights_tab.inc"

namespace {

void reportInvalidDegree() { std::fputs("Invalid spline degree\n", stdout); }

// Degrees 2..5: factored forms sharing sub-expressions, the last weight
// closing the partition of unity. R is float or double; the constants are
// rounded to R so that the float path stays entirely in float.
template <typename R>
void weights2(R *w, R t) {
    const R w1 = R(0.75) - t * t;
    const R w2 = (t - w1 + R(1)) * R(0.5);
    w[0] = R(1) - w1 - w2;
    w[1] = w1;
    w[2] = w2;
}

template <typename R>
void weights3(R *w, R t) {
    const R w3 = t * t * t * R(1.0 / 6.0);
    const R w0 = R(1.0 / 6.0) + t * (t - R(1)) * R(0.5) - w3;
    const R w2 = t + w0 - R(2) * w3;
    w[0] = w0;
    w[1] = R(1) - w0 - w2 - w3;
    w[2] = w2;
    w[3] = w3;
}

template <typename R>
void weights4(R *w, R t) {
    const R t2 = t * t;
    const R s = t2 * R(1.0 / 6.0);
    const R h = R(0.5) - t;
    const R h2 = h * h;
    const R w0 = h2 * h2 * R(1.0 / 24.0);
    const R a = t * (s - R(11.0 / 24.0));
    const R b = R(19.0 / 96.0) + t2 * (R(0.25) - s);
    const R w1 = b + a;
    const R w3 = b - a;
    const R w4 = w0 + a + t * R(0.5);
    w[0] = w0;
    w[1] = w1;
    w[2] = R(1) - w0 - w1 - w3 - w4;
    w[3] = w3;
    w[4] = w4;
}

template <typename R>
void weights5(R *w, R t) {
    const R t2 = t * t;
    const R w5 = t2 * t2 * t * R(1.0 / 120.0);
    const R u = t2 - t;
    const R u2 = u * u;
    const R w0 = (R(1.0 / 5.0) + u + u2) * R(1.0 / 24.0) - w5;
    const R p = ((u - R(5)) * u + R(46.0 / 5.0)) * R(1.0 / 24.0);
    const R q = -(t - R(0.5)) * (u * (u - R(3)) + R(4)) * R(1.0 / 12.0);
    const R a = (R(9.0 / 5.0) - u * (u - R(3))) * R(1.0 / 16.0);
    const R b = (t - R(0.5)) * (u2 - u - R(5)) * R(1.0 / 24.0);
    w[0] = w0;
    w[1] = a + b;
    w[2] = p + q;
    w[3] = p - q;
    w[4] = a - b;
    w[5] = w5;
}

// Degrees 6..20: monomial form. The powers are formed in R (float for the
// single-precision twin, as the float evaluators expect), the terms summed in
// double. N is a template argument so that the loops have constant trip counts
// and the compiler unrolls them into straight-line code.
template <int N, typename R>
void weightsMonomial(R *w, R t, const double (&coef)[N + 1][N + 1]) {
    double pw[N + 1];
    R p = R(1);
    pw[0] = 1.0;
    for (int i = 1; i <= N; ++i) {
        p *= t;
        pw[i] = double(p);
    }
    for (int k = 0; k <= N; ++k) {
        double s = coef[k][N] * pw[N];
        for (int i = N - 1; i >= 0; --i) s += coef[k][i] * pw[i];
        w[k] = R(s);
    }
}

template <typename R>
int weightsAny(R *w, long n, R t) {
    // Compared as unsigned so that negative degrees fail with the others.
    if (static_cast<unsigned long>(n) - 2ul > 18ul) {
        reportInvalidDegree();
        return -1;
    }
    switch (n) {
    case 2: weights2(w, t); break;
    case 3: weights3(w, t); break;
    case 4: weights4(w, t); break;
    case 5: weights5(w, t); break;
    case 6: weightsMonomial<6>(w, t, kWeightCoef6); break;
    case 7: weightsMonomial<7>(w, t, kWeightCoef7); break;
    case 8: weightsMonomial<8>(w, t, kWeightCoef8); break;
    case 9: weightsMonomial<9>(w, t, kWeightCoef9); break;
    case 10: weightsMonomial<10>(w, t, kWeightCoef10); break;
    case 11: weightsMonomial<11>(w, t, kWeightCoef11); break;
    case 12: weightsMonomial<12>(w, t, kWeightCoef12); break;
    case 13: weightsMonomial<13>(w, t, kWeightCoef13); break;
    case 14: weightsMonomial<14>(w, t, kWeightCoef14); break;
    case 15: weightsMonomial<15>(w, t, kWeightCoef15); break;
    case 16: weightsMonomial<16>(w, t, kWeightCoef16); break;
    case 17: weightsMonomial<17>(w, t, kWeightCoef17); break;
    case 18: weightsMonomial<18>(w, t, kWeightCoef18); break;
    case 19: weightsMonomial<19>(w, t, kWeightCoef19); break;
    default: weightsMonomial<20>(w, t, kWeightCoef20); break;
    }
    return 0;
}

}  // namespace

int CalcolaPesi(float *w, long n, float t) { return weightsAny<float>(w, n, t); }

int dCalcolaPesi(double *w, long n, double t) { return weightsAny<double>(w, n, t); }
