// SSE4.1 B-spline kernels (see coeff_sse4.h). Compiled with -msse4.1.
#include "kernels/coeff_sse4.h"

#include "kernels/coeff_simd_impl.h"
#include "kernels/coeff_weights.h"

// Forwards to eval2D3 with Fused false, so every multiply-add is a separate multiply and add even
// in a unit built with FMA; the upper vector state is cleared first.
Tom_Real InterpolatedValue_2D_3_SSE4(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                     Tom_Real y) {
    return eval2D3<false>(c, W, H, degree, x, y);
}

// Same unfused forwarding for the 3-D cubic; an interior window is read as four contiguous z
// samples from each (y, x) line.
Tom_Real InterpolatedValue_3D_3_SSE4(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                     Tom_Real y, Tom_Real z) {
    return eval3D3<false>(c, W, H, D, degree, x, y, z);
}

namespace {

// Value at (x, y) of a non-empty image (c not null, W, H >= 1).
inline float septic2D(const float *c, long W, long H, float x, float y) {
    // Non-finite or far positions give 0 before any weight is formed, the same zero region as the
    // other evaluators.
    if (!bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, 0.0f, o, &t);
    __m128 wxl, wxh, wyl, wyh;
    septicWeights4<false>(lane(t, 0), &wxl, &wxh);
    septicWeights4<false>(lane(t, 1), &wyl, &wyh);
    // Degree 7 reads eight taps, floor - 3 to floor + 4, so the window lies inside when the floor
    // is in 3..W-5; with W = 20 the floor may be 3..15, and floor 15 reads columns 12..19.
    if (o[0] >= 3 && o[0] <= W - 5 && o[1] >= 3 && o[1] <= H - 5) {
        const float *r = c + (o[1] - 3) * W + (o[0] - 3);
        __m128 p[8];
        for (int j = 0; j < 8; ++j, r += W)
            p[j] = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r), wxl), _mm_mul_ps(_mm_loadu_ps(r + 4), wxh));
        // rowSums4 puts the total of rows 0..3 in lanes 0..3 of slo and rows 4..7 in shi, matching
        // the low and high halves of the y weights.
        const __m128 slo = rowSums4(p[0], p[1], p[2], p[3]);
        const __m128 shi = rowSums4(p[4], p[5], p[6], p[7]);
        return hsum4(_mm_add_ps(_mm_mul_ps(slo, wyl), _mm_mul_ps(shi, wyh)));
    }
    alignas(16) float ax[8], ay[8];
    _mm_store_ps(ax, wxl);
    _mm_store_ps(ax + 4, wxh);
    _mm_store_ps(ay, wyl);
    _mm_store_ps(ay + 4, wyh);
    // The border path receives the window start floor - 3 and degree 7, so it folds all eight
    // taps.
    return border2D<false>(c, W, H, 7, o[0] - 3, o[1] - 3, ax, ay);
}

}  // namespace

Tom_Real InterpolatedValue_2D_7_SSE4(const Tom_Real *c, long W, long H, long degree, Tom_Real x,
                                     Tom_Real y) {
    // Only the sign of degree is tested; a negative value returns 0 and reads nothing.
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1) return 0.0f;
    return septic2D(c, W, H, x, y);
}

// The unnamed degree argument is not read; the cubic row kernel handles groups of four interior
// positions on four lanes.
void InterpolatedRow_2D_3_SSE4(const Tom_Real *c, long W, long H, long, const Tom_Real *xs,
                               const Tom_Real *ys, long n, Tom_Real *out) {
    row2D3<false>(c, W, H, xs, ys, n, out);
}

void InterpolatedRow_2D_7_SSE4(const Tom_Real *c, long W, long H, long, const Tom_Real *xs,
                               const Tom_Real *ys, long n, Tom_Real *out) {
    // A null or empty image still writes 0 to all n outputs, as the single evaluator would return.
    if (c == nullptr || W < 1 || H < 1) {
        for (long k = 0; k < n; ++k) out[k] = 0.0f;
        return;
    }
    // Each position goes through septic2D in turn, so values match InterpolatedValue_2D_7_SSE4 bit
    // for bit.
    for (long k = 0; k < n; ++k) out[k] = septic2D(c, W, H, xs[k], ys[k]);
}

Tom_Real InterpolatedValue_3D_7_SSE4(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x,
                                     Tom_Real y, Tom_Real z) {
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1 || D < 1 || !bsPositionOK(x) || !bsPositionOK(y) ||
        !bsPositionOK(z))
        return 0.0f;
    long o[3];
    __m128 t;
    floorsAndFractions(x, y, z, o, &t);
    __m128 wxl, wxh, wyl, wyh, wzl, wzh;
    septicWeights4<false>(lane(t, 0), &wxl, &wxh);
    septicWeights4<false>(lane(t, 1), &wyl, &wyh);
    septicWeights4<false>(lane(t, 2), &wzl, &wzh);
    // Same interior rule as in 2-D, on all three axes: each floor in 3..size-5.
    if (o[0] >= 3 && o[0] <= W - 5 && o[1] >= 3 && o[1] <= H - 5 && o[2] >= 3 && o[2] <= D - 5) {
        const long x0 = o[0] - 3, y0 = o[1] - 3, z0 = o[2] - 3;
        alignas(16) float rows[8];
        // Reduction order: each z line against wz, then the eight line values against wx, then the
        // eight row values against wy.
        for (long j = 0; j < 8; ++j) {
            // Each z line reduced to a number, four x samples at a time.
            alignas(16) float d[8];
            for (long i = 0; i < 8; ++i) {
                const float *line = &c[y0 + j][x0 + i][z0];
                d[i] = hsum4(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(line), wzl),
                                        _mm_mul_ps(_mm_loadu_ps(line + 4), wzh)));
            }
            rows[j] = hsum4(_mm_mul_ps(_mm_load_ps(d), wxl)) + hsum4(_mm_mul_ps(_mm_load_ps(d + 4), wxh));
        }
        // The eight row totals are weighted by the low and high halves of wy and summed in one
        // tree.
        return hsum4(_mm_add_ps(_mm_mul_ps(_mm_load_ps(rows), wyl), _mm_mul_ps(_mm_load_ps(rows + 4), wyh)));
    }
    alignas(16) float ax[8], ay[8], az[8];
    _mm_store_ps(ax, wxl);
    _mm_store_ps(ax + 4, wxh);
    _mm_store_ps(ay, wyl);
    _mm_store_ps(ay + 4, wyh);
    _mm_store_ps(az, wzl);
    _mm_store_ps(az + 4, wzh);
    return border3D<false>(c, W, H, D, 7, o[0] - 3, o[1] - 3, o[2] - 3, ax, ay, az);
}

// Degree 6 uses seven taps starting at the origin minus 3; the origin comes from bsOrigin, not
// from a floor.
Tom_Real InterpolatedValue6_SSE(const Tom_Real *c, long W, long H, long degree, Tom_Real x, Tom_Real y) {
    if (degree < 0) return 0.0f;
    if (c == nullptr || W < 1 || H < 1 || !bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
    const long ox = bsOrigin(x, 6), oy = bsOrigin(y, 6);
    // Zeroed so that the eighth weight stays 0, since CalcolaPesi writes seven weights for degree
    // 6.
    alignas(16) float wx[8] = {0}, wy[8] = {0};
    CalcolaPesi(wx, 6, x - static_cast<float>(ox));
    CalcolaPesi(wy, 6, y - static_cast<float>(oy));
    const long x0 = ox - 3, y0 = oy - 3;
    // Inside when the seven taps x0..x0+6 and y0..y0+6 all fall within the image.
    if (x0 >= 0 && y0 >= 0 && x0 + 6 <= W - 1 && y0 + 6 <= H - 1) {
        const __m128 wl = _mm_load_ps(wx), wh = _mm_load_ps(wx + 4);  // wx[7] is 0
        const float *r = c + y0 * W + x0;
        float v = 0.0f;
        for (long j = 0; j < 7; ++j, r += W) {
            // The eighth coefficient may lie past the array: never load it.
            const __m128 hi = _mm_setr_ps(r[4], r[5], r[6], 0.0f);
            // The fourth lane of hi and of wh are both 0, so the eighth term adds nothing.
            const float dot = hsum4(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(r), wl), _mm_mul_ps(hi, wh)));
            // The rows are accumulated in sequence with a plain multiply and add.
            v += dot * wy[j];
        }
        return v;
    }
    return border2D<false>(c, W, H, 6, x0, y0, wx, wy);
}

// Always writes four cubic weights at t and returns 0; the degree argument is ignored.
int CalcPesi_3_SSE(Tom_Real *w, long, Tom_Real t) {
    _mm_storeu_ps(w, cubicWeights<false>(_mm_set1_ps(t)));
    return 0;
}

void BS_PreInt2Dz_uvw_3_SSE2(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, long W, long H, long D,
                             Tom_Real x, Tom_Real y, Tom_Real z, Tom_Real *pu, Tom_Real *pv,
                             Tom_Real *pw, const Tom_Real *wx, const Tom_Real *wy, long *ix,
                             long *iy, long *iz, long) {
    // On a null field or an empty size, nothing is written to pu, pv, pw or the index rows.
    if (!u || !v || !w || W < 1 || H < 1 || D < 1) return;
    // Every axis fills its index row, so all three run before the test.
    const bool inX = bsPreIntAxis(x, 3, W, ix);
    const bool inY = bsPreIntAxis(y, 3, H, iy);
    const bool inZ = bsPreIntAxis(z, 3, D, iz);
    // When every axis is inside, the four z samples are loaded contiguously from iz[0]; otherwise
    // they are gathered one at a time through iz.
    const bool inside = inX && inY && inZ;
    __m128 su = _mm_setzero_ps(), sv = _mm_setzero_ps(), sw = _mm_setzero_ps();
    // Lane k of su, sv and sw ends as the x- and y-weighted sum for z tap k; the z weighting is
    // left to BS_Int1D_uvw_3_SSE4.
    for (long j = 0; j < 4; ++j) {
        __m128 tu = _mm_setzero_ps(), tv = _mm_setzero_ps(), tw = _mm_setzero_ps();
        for (long i = 0; i < 4; ++i) {
            const __m128 wi = _mm_set1_ps(wx[i]);
            const float *lu = u[iy[j]][ix[i]], *lv = v[iy[j]][ix[i]], *lw = w[iy[j]][ix[i]];
            __m128 a, b, c;
            if (inside) {
                a = _mm_loadu_ps(lu + iz[0]);
                b = _mm_loadu_ps(lv + iz[0]);
                c = _mm_loadu_ps(lw + iz[0]);
            } else {
                a = _mm_setr_ps(lu[iz[0]], lu[iz[1]], lu[iz[2]], lu[iz[3]]);
                b = _mm_setr_ps(lv[iz[0]], lv[iz[1]], lv[iz[2]], lv[iz[3]]);
                c = _mm_setr_ps(lw[iz[0]], lw[iz[1]], lw[iz[2]], lw[iz[3]]);
            }
            tu = _mm_add_ps(_mm_mul_ps(wi, a), tu);
            tv = _mm_add_ps(_mm_mul_ps(wi, b), tv);
            tw = _mm_add_ps(_mm_mul_ps(wi, c), tw);
        }
        const __m128 wj = _mm_set1_ps(wy[j]);
        su = _mm_add_ps(_mm_mul_ps(wj, tu), su);
        sv = _mm_add_ps(_mm_mul_ps(wj, tv), sv);
        sw = _mm_add_ps(_mm_mul_ps(wj, tw), sw);
    }
    _mm_storeu_ps(pu, su);
    _mm_storeu_ps(pv, sv);
    _mm_storeu_ps(pw, sw);
}

void BS_Int1D_uvw_3_SSE4(const Tom_Real *pu, const Tom_Real *pv, const Tom_Real *pw,
                         const Tom_Real *wz, Tom_Real *ou, Tom_Real *ov, Tom_Real *ow, long) {
    // Dotting the four partial sums with wz gives the final value of each component.
    const __m128 w = _mm_loadu_ps(wz);
    *ou = hsum4(_mm_mul_ps(_mm_loadu_ps(pu), w));
    *ov = hsum4(_mm_mul_ps(_mm_loadu_ps(pv), w));
    *ow = hsum4(_mm_mul_ps(_mm_loadu_ps(pw), w));
}

void ConvertToInterpolationCoefficients_SSE(Tom_Real *block, long n, const Tom_Real *poles,
                                            long nbPoles, const long *horizons) {
    // Four interleaved lines are filtered together, so block holds 4 * n floats; n < 2 or no poles
    // leaves it untouched.
    filterBlock<Lanes4, false>(block, n, poles, nbPoles, horizons);
}

// A horizon below n takes the truncated sum of horizon terms; otherwise each lane gets the exact
// mirrored sum.
void InitialCausalCoefficient_SSE(Tom_Real *block, long n, long horizon, Tom_Real z) {
    initialCausalBlock<Lanes4, false>(block, n, horizon, z);
}
