// B-spline prefilter, generic 2-D evaluator and evaluator dispatch.
#include "foundation/ParTeam.h"
#include "kernels/coeff.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

#include "foundation/all_deall.h"
#include "kernels/coeff_avx2fma.h"
#include "kernels/coeff_border.h"
#include "kernels/coeff_sse4.h"
#include "kernels/coeff_weights.h"
#include "kernels/coeff_weights_tab.inc"

const Tom_Real kBSplineTolerance = 2.220446049250313e-16f;  // 2^-52, exact in float

int Init_Poles(Tom_Real poles[10], long *nbPoles, long degree) {
    if (degree < 2 || degree > 20) {
        std::fputs("Invalid spline degree\n", stdout);
        return -2;
    }
    const long m = degree / 2;
    for (long k = 0; k < m; ++k) poles[k] = kSplinePoles[degree][k];
    *nbPoles = m;
    return 0;
}

namespace {

// Initial coefficient of the causal recursion for pole z. Beyond the horizon
// the powers of z drop below the tolerance, so a long line needs only that
// many terms; a short one gets the exact sum of the mirrored line.
float initialCausal(const float *c, long n, float z, float tolerance) {
    long horizon = n;
    if (tolerance > 0.0f)
        horizon = static_cast<long>(
            std::ceil(std::log(static_cast<double>(tolerance)) / std::log(std::fabs(static_cast<double>(z)))));
    if (horizon < n) {
        float zn = z;
        float sum = c[0];
        for (long k = 1; k < horizon; ++k) {
            sum += zn * c[k];
            zn *= z;
        }
        return sum;
    }
    float zn = z;
    const float iz = 1.0f / z;
    float z2n = static_cast<float>(
        std::pow(static_cast<double>(z), static_cast<double>(static_cast<float>(n - 1))));
    float sum = c[0] + z2n * c[n - 1];
    z2n *= z2n * iz;
    for (long k = 1; k <= n - 2; ++k) {
        sum += (zn + z2n) * c[k];
        zn *= z;
        z2n *= iz;
    }
    return sum / (1.0f - zn * zn);
}

}  // namespace

void ConvertToInterpolationCoefficients(Tom_Real *c, long n, const Tom_Real *poles, long nbPoles,
                                        Tom_Real tolerance) {
    if (n < 2 || nbPoles < 1) return;
    float lambda = 1.0f;
    for (long k = 0; k < nbPoles; ++k) lambda = (1.0f - 1.0f / poles[k]) * ((1.0f - poles[k]) * lambda);
    for (long i = 0; i < n; ++i) c[i] *= lambda;
    for (long k = 0; k < nbPoles; ++k) {
        const float z = poles[k];
        c[0] = initialCausal(c, n, z, tolerance);
        for (long i = 1; i < n; ++i) c[i] = c[i - 1] * z + c[i];
        c[n - 1] = (z * c[n - 2] + c[n - 1]) * (z / (z * z - 1.0f));
        for (long i = n - 2; i >= 0; --i) c[i] = (c[i + 1] - c[i]) * z;
    }
}

namespace {

// Lines filtered together by the 4-lane prefilter, and the lines gathered per
// pass over the image (one 64-byte cache line of a row).
constexpr long kLanes = 4;
constexpr long kGroup = 16;
// Images of fewer samples are filtered without a thread team.
constexpr long kTeamPixels = 1L << 15;

long horizonOf(float z) {
    return static_cast<long>(std::ceil(std::log(static_cast<double>(kBSplineTolerance)) /
                                       std::log(std::fabs(static_cast<double>(z)))));
}

#if defined(__SSE2__)
// Columns filtered in place by filterColumns: kStrip adjacent columns, as
// kStrip / 4 four-lane recursions that run side by side (one recursion alone
// waits on its own multiply-add latency at every sample).
constexpr long kStrip = 16;

// kStrip columns starting at col[0] of an image whose rows are `stride`
// floats apart, n samples down each, prefiltered with exactly the operations
// and order of ConvertToInterpolationCoefficients on each column (no fused
// steps): products, sums and the horizon sum of the initial coefficient are
// those of the line filter, so the coefficients are bit for bit the same.
// Reads the columns where they lie, so the column pass needs no transposed
// copy. Needs horizons[k] < n for every pole (the mirror sum of short lines
// is left to the line filter).
void filterColumns(float *col, long stride, long n, const float *poles, long nbPoles,
                   const long *horizons) {
    constexpr long G = kStrip / 4;
    float lambda = 1.0f;
    for (long k = 0; k < nbPoles; ++k) lambda = (1.0f - 1.0f / poles[k]) * ((1.0f - poles[k]) * lambda);
    const __m128 lam = _mm_set1_ps(lambda);
    auto at = [&](long i) { return col + i * stride; };
    for (long k = 0; k < nbPoles; ++k) {
        const float z = poles[k];
        const __m128 zv = _mm_set1_ps(z);
        // The gain multiplies every sample before the first pole's causal
        // pass; it is applied as that pass reads the sample (the same product,
        // one sweep over the lines less).
        auto sample = [&](long i, long g) {
            const __m128 c = _mm_loadu_ps(at(i) + 4 * g);
            return k == 0 ? _mm_mul_ps(c, lam) : c;
        };
        __m128 v[G];
        // Initial causal coefficient: sum += z^k * c[k], k = 1 .. horizon - 1.
        for (long g = 0; g < G; ++g) v[g] = sample(0, g);
        float zn = z;
        for (long q = 1; q < horizons[k]; ++q) {
            const __m128 zq = _mm_set1_ps(zn);
            for (long g = 0; g < G; ++g) v[g] = _mm_add_ps(_mm_mul_ps(zq, sample(q, g)), v[g]);
            zn *= z;
        }
        for (long g = 0; g < G; ++g) _mm_storeu_ps(at(0) + 4 * g, v[g]);
        for (long i = 1; i < n; ++i)
            for (long g = 0; g < G; ++g) {
                v[g] = _mm_add_ps(_mm_mul_ps(v[g], zv), sample(i, g));
                _mm_storeu_ps(at(i) + 4 * g, v[g]);
            }
        const __m128 end = _mm_set1_ps(z / (z * z - 1.0f));
        for (long g = 0; g < G; ++g) {
            v[g] = _mm_add_ps(_mm_mul_ps(zv, _mm_loadu_ps(at(n - 2) + 4 * g)), _mm_loadu_ps(at(n - 1) + 4 * g));
            v[g] = _mm_mul_ps(v[g], end);
            _mm_storeu_ps(at(n - 1) + 4 * g, v[g]);
        }
        for (long i = n - 2; i >= 0; --i)
            for (long g = 0; g < G; ++g) {
                v[g] = _mm_mul_ps(_mm_sub_ps(v[g], _mm_loadu_ps(at(i) + 4 * g)), zv);
                _mm_storeu_ps(at(i) + 4 * g, v[g]);
            }
    }
}

// n rows (4 or kStrip) of W samples into an interleaved block (sample x of
// row l at blk[n x + l]) and back, by 4x4 transposes.
void rowsToBlock(const float *base, long W, long n, float *blk) {
    for (long b = 0; b < n; b += 4) {
        const float *r = base + b * W;
        long x = 0;
        for (; x + 4 <= W; x += 4) {
            __m128 r0 = _mm_loadu_ps(r + x), r1 = _mm_loadu_ps(r + W + x),
                   r2 = _mm_loadu_ps(r + 2 * W + x), r3 = _mm_loadu_ps(r + 3 * W + x);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(blk + n * x + b, r0);
            _mm_storeu_ps(blk + n * (x + 1) + b, r1);
            _mm_storeu_ps(blk + n * (x + 2) + b, r2);
            _mm_storeu_ps(blk + n * (x + 3) + b, r3);
        }
        for (; x < W; ++x)
            for (long l = 0; l < 4; ++l) blk[n * x + b + l] = r[l * W + x];
    }
}

void blockToRows(const float *blk, long W, long n, float *base) {
    for (long b = 0; b < n; b += 4) {
        float *r = base + b * W;
        long x = 0;
        for (; x + 4 <= W; x += 4) {
            __m128 r0 = _mm_loadu_ps(blk + n * x + b), r1 = _mm_loadu_ps(blk + n * (x + 1) + b),
                   r2 = _mm_loadu_ps(blk + n * (x + 2) + b), r3 = _mm_loadu_ps(blk + n * (x + 3) + b);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(r + x, r0);
            _mm_storeu_ps(r + W + x, r1);
            _mm_storeu_ps(r + 2 * W + x, r2);
            _mm_storeu_ps(r + 3 * W + x, r3);
        }
        for (; x < W; ++x)
            for (long l = 0; l < 4; ++l) r[l * W + x] = blk[n * x + b + l];
    }
}
#endif

}  // namespace

int SamplesToCoefficients(Tom_Real *image, long W, long H, long degree) {
    float poles[10];
    long nbPoles = 0;
    if (Init_Poles(poles, &nbPoles, degree) != 0) return -2;
    if (image == nullptr || W < 1 || H < 1) return 0;
    // The 4-lane prefilter runs the recursion of four lines side by side with
    // the same operations in the same order as the one-line filter (no fused
    // steps), so the coefficients are those of the line-by-line filter. It
    // turns the column pass from a strided walk per column (rows 4 KiB apart
    // all land in the same cache sets) into one pass over each row per group
    // of sixteen columns, and lets four recursions overlap.
    const bool blocks = getCPUInfo_SSE4() != 0;
    long horizons[10];
    bool shortColumns = false, shortRows = false;
    for (long k = 0; k < nbPoles; ++k) {
        horizons[k] = horizonOf(poles[k]);
        if (horizons[k] >= H) shortColumns = true;
        if (horizons[k] >= W) shortRows = true;
    }
#if defined(__SSE2__)
    // Long lines go through filterColumns (columns where they lie, rows as
    // the columns of their interleaved block); short ones need the mirror sum
    // of the block filter.
    static_assert(kStrip == kGroup, "a column group is one strip");
    const bool stridedColumns = blocks && !shortColumns;
    const bool stridedRows = blocks && !shortRows;
#else
    (void)shortColumns;
    (void)shortRows;
#endif

    // Small images (the vector grids of the predictor) are filtered on the
    // calling thread: their work is smaller than a team's start and barriers.
    const bool team = W * H >= kTeamPixels;
    int result = 0;
    ParBarrier bar;
#pragma omp parallel if (team) num_threads(ParTeamSize(W * H, kParPixelsPerThread))
    {
        bar.join(omp_get_num_threads());
        const long maxLen = W > H ? W : H;
        float *row = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * W, 64));
        float *col = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * H, 64));
        float *blk = blocks ? static_cast<float *>(handmade_aligned_malloc(
                                  sizeof(float) * kGroup * maxLen, 64))
                            : nullptr;
        if (row == nullptr || col == nullptr || (blocks && blk == nullptr)) {
#pragma omp atomic write
            result = -1;
        }
        bar.wait();
        int ok;
#pragma omp atomic read
        ok = result;
        // Every thread sees the same value after the barrier, so all of them
        // take the same branch and meet the work-sharing loops together.
        if (ok == 0) {
            // Work units of the row pass: strips of kStrip rows (long rows,
            // filtered as the columns of their interleaved block), blocks of
            // kLanes rows, then the remaining rows one by one.
#if defined(__SSE2__)
            const long rowStrips = stridedRows ? H / kStrip : 0;
            const long stripRows = rowStrips * kStrip;
#else
            const long rowStrips = 0, stripRows = 0;
#endif
            const long rowBlocks = blocks ? (H - stripRows) / kLanes : 0;
            const long blockEnd = rowStrips + rowBlocks;
            const long rowUnits = blockEnd + (H - stripRows - rowBlocks * kLanes);
#pragma omp for schedule(static) nowait
            for (long u = 0; u < rowUnits; ++u) {
                if (u >= blockEnd) {
                    float *line = image + (stripRows + rowBlocks * kLanes + (u - blockEnd)) * W;
                    std::memcpy(row, line, sizeof(float) * W);
                    ConvertToInterpolationCoefficients(row, W, poles, nbPoles, kBSplineTolerance);
                    std::memcpy(line, row, sizeof(float) * W);
                    continue;
                }
#if defined(__SSE2__)
                if (u < rowStrips) {
                    float *base = image + u * kStrip * W;
                    rowsToBlock(base, W, kStrip, blk);
                    filterColumns(blk, kStrip, W, poles, nbPoles, horizons);
                    blockToRows(blk, W, kStrip, base);
                    continue;
                }
                float *base = image + stripRows * W + (u - rowStrips) * kLanes * W;
                rowsToBlock(base, W, kLanes, blk);
                ConvertToInterpolationCoefficients_SSE(blk, W, poles, nbPoles, horizons);
                blockToRows(blk, W, kLanes, base);
#else
                float *base = image + u * kLanes * W;
                for (long x = 0; x < W; ++x)
                    for (long l = 0; l < kLanes; ++l) blk[x * kLanes + l] = base[l * W + x];
                ConvertToInterpolationCoefficients_SSE(blk, W, poles, nbPoles, horizons);
                for (long x = 0; x < W; ++x)
                    for (long l = 0; l < kLanes; ++l) base[l * W + x] = blk[x * kLanes + l];
#endif
            }
            bar.wait();  // every row filtered before the columns are
            // Work units of the column pass: groups of kGroup columns (as
            // kGroup / kLanes interleaved blocks of kLanes columns each), then
            // the remaining columns one by one.
            const long groups = blocks ? W / kGroup : 0;
            const long perGroup = kGroup / kLanes;
            const long colUnits = groups + (W - groups * kGroup);
#pragma omp for schedule(static) nowait
            for (long g = 0; g < colUnits; ++g) {
                if (g >= groups) {
                    const long x = groups * kGroup + (g - groups);
                    for (long y = 0; y < H; ++y) col[y] = image[y * W + x];
                    ConvertToInterpolationCoefficients(col, H, poles, nbPoles, kBSplineTolerance);
                    for (long y = 0; y < H; ++y) image[y * W + x] = col[y];
                    continue;
                }
                const long x0 = g * kGroup;
#if defined(__SSE2__)
                if (stridedColumns) {
                    filterColumns(image + x0, W, H, poles, nbPoles, horizons);
                    continue;
                }
#endif
                for (long y = 0; y < H; ++y) {
                    const float *src = image + y * W + x0;
                    for (long b = 0; b < perGroup; ++b)
                        for (long l = 0; l < kLanes; ++l)
                            blk[b * kLanes * H + y * kLanes + l] = src[b * kLanes + l];
                }
                for (long b = 0; b < perGroup; ++b)
                    ConvertToInterpolationCoefficients_SSE(blk + b * kLanes * H, H, poles, nbPoles,
                                                           horizons);
                for (long y = 0; y < H; ++y) {
                    float *dst = image + y * W + x0;
                    for (long b = 0; b < perGroup; ++b)
                        for (long l = 0; l < kLanes; ++l)
                            dst[b * kLanes + l] = blk[b * kLanes * H + y * kLanes + l];
                }
            }
        }
        handmade_aligned_free(row);
        handmade_aligned_free(col);
        handmade_aligned_free(blk);
    }
    return result;
}

namespace {

// Value at (x, y) for degree n in 2..20 on a non-empty image (c not null).
// N > 0 fixes the degree at compile time (same operations, same order).
template <long N>
inline float genericValue(const float *c, long W, long H, long degree, float x, float y) {
    if (!bsPositionOK(x) || !bsPositionOK(y)) return 0.0f;
    const long n = N > 0 ? N : degree;
    const long ox = bsOrigin(x, n), oy = bsOrigin(y, n);
    float wx[21], wy[21];
    CalcolaPesi(wx, n, x - static_cast<float>(ox));
    CalcolaPesi(wy, n, y - static_cast<float>(oy));
    const long x0 = ox - n / 2, y0 = oy - n / 2;

    float value = 0.0f;
    if (x0 >= 0 && y0 >= 0 && x0 + n <= W - 1 && y0 + n <= H - 1) {
        const float *p = c + y0 * W + x0;
        for (long i = 0; i <= n; ++i, p += W) {
            float s = 0.0f;
            for (long j = 0; j <= n; ++j) s += wx[j] * p[j];
            value += wy[i] * s;
        }
        return value;
    }
    long ix[21], iy[21];
    if (!bsFoldWindow(x0, n, W, ix) || !bsFoldWindow(y0, n, H, iy)) return 0.0f;
    for (long i = 0; i <= n; ++i) {
        const float *p = c + iy[i] * W;
        float s = 0.0f;
        for (long j = 0; j <= n; ++j) s += wx[j] * p[ix[j]];
        value += wy[i] * s;
    }
    return value;
}

template <long N>
void genericRow(const float *c, long W, long H, long degree, const float *xs, const float *ys,
                long n, float *out) {
    for (long k = 0; k < n; ++k) out[k] = genericValue<N>(c, W, H, degree, xs[k], ys[k]);
}

}  // namespace

Tom_Real InterpolatedValue_2D(const Tom_Real *c, long W, long H, long degree, Tom_Real x, Tom_Real y) {
    // Degrees the weight formulas refuse (and the initialising call's -1) give
    // 0 rather than a sum over unset weights.
    if (degree < 2 || degree > 20 || c == nullptr || W < 1 || H < 1) return 0.0f;
    return genericValue<0>(c, W, H, degree, x, y);
}

void InterpolatedRow_2D(const Tom_Real *c, long W, long H, long degree, const Tom_Real *xs,
                        const Tom_Real *ys, long n, Tom_Real *out) {
    if (degree < 2 || degree > 20 || c == nullptr || W < 1 || H < 1) {
        for (long k = 0; k < n; ++k) out[k] = 0.0f;
        return;
    }
    // The low degrees with the window size known to the compiler.
    switch (degree) {
    case 2: genericRow<2>(c, W, H, degree, xs, ys, n, out); return;
    case 3: genericRow<3>(c, W, H, degree, xs, ys, n, out); return;
    case 4: genericRow<4>(c, W, H, degree, xs, ys, n, out); return;
    case 5: genericRow<5>(c, W, H, degree, xs, ys, n, out); return;
    case 6: genericRow<6>(c, W, H, degree, xs, ys, n, out); return;
    case 7: genericRow<7>(c, W, H, degree, xs, ys, n, out); return;
    default: genericRow<0>(c, W, H, degree, xs, ys, n, out); return;
    }
}

// ------------------------------------------------------------------ dispatch

const BSplineEval2DEntry kBSplineEval2DTable[] = {
    {3, InterpolatedValue_2D_3_AVX2_FMA, FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA,
     "InterpolatedValue_2D_3_AVX2_FMA", InterpolatedRow_2D_3_AVX2_FMA, kBSplineSumCubic4Fma},
    {3, InterpolatedValue_2D_3_SSE4, FLAG_SSE41, "InterpolatedValue_2D_3_SSE4",
     InterpolatedRow_2D_3_SSE4, kBSplineSumCubic4},
    {7, InterpolatedValue_2D_7_AVX, FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA, "InterpolatedValue_2D_7_AVX",
     InterpolatedRow_2D_7_AVX, kBSplineSumSeptic8Fma},
    {7, InterpolatedValue_2D_7_SSE4, FLAG_SSE41, "InterpolatedValue_2D_7_SSE4",
     InterpolatedRow_2D_7_SSE4, kBSplineSumSeptic4},
    {0, InterpolatedValue_2D, 0, "InterpolatedValue_2D", InterpolatedRow_2D, kBSplineSumGeneric},
};
const int kBSplineEval2DCount = sizeof(kBSplineEval2DTable) / sizeof(kBSplineEval2DTable[0]);

const BSplineEval2DEntry *FindBSplineEval2D(BSplineEval2D eval) {
    for (int k = 0; k < kBSplineEval2DCount; ++k)
        if (kBSplineEval2DTable[k].function == eval) return &kBSplineEval2DTable[k];
    return nullptr;
}

BSplineRow2D BSplineRowOf(BSplineEval2D eval) {
    const BSplineEval2DEntry *e = FindBSplineEval2D(eval);
    return e ? e->row : nullptr;
}

int BSplineDispatchFeatures() {
    int f = 0;
    if (getCPUInfo_SSE4()) f |= FLAG_SSE41;
    if (getCPUInfo_AVX2ANDFMA3()) f |= FLAG_AVX2 | FLAG_FMA;
    return f;
}

BSplineEval2D SetFunction_InterpolatedValue_2D(int degree, long W, long H) {
    const int features = BSplineDispatchFeatures();
    BSplineEval2D chosen = InterpolatedValue_2D;
    for (int k = 0; k < kBSplineEval2DCount; ++k) {
        const BSplineEval2DEntry &e = kBSplineEval2DTable[k];
        if ((e.degree == 0 || e.degree == degree) && (e.isaNeeds & features) == e.isaNeeds) {
            chosen = e.function;
            break;
        }
    }
    // Every evaluator derives its interior bounds from the W, H of each call,
    // so this call changes nothing shared; it stays part of the evaluator
    // contract for variants that may want to prepare for a size.
    if (features & FLAG_SSE41) chosen(nullptr, W, H, -1, 0.0f, 0.0f);
    return chosen;
}
