// Volumetric B-spline prefilters, generic evaluator, dispatch and
// pre-interpolation (see coeff_3d.h).
#include "kernels/coeff_3d.h"

#include <cmath>
#include <cstring>

#include "foundation/ParTeam.h"
#include "foundation/all_deall.h"
#include "kernels/coeff.h"
#include "kernels/coeff_avx2fma.h"
#include "kernels/coeff_border.h"
#include "kernels/coeff_sse4.h"
#include "kernels/coeff_weights.h"

namespace {

// Filters L lines at once from an interleaved block (sample i of lane l at block[i * L + l], n
// samples per lane), as the vector line filters are called below with L = 4 or 8.
typedef void (*BlockFilter)(float *block, long n, const float *poles, long nbPoles, const long *horizons);

// Horizon of each pole: the number of terms after which |z|^k falls under the tolerance,
// ceil(log(tol) / log|z|). For |z| = 0.5 and tol = 2^-52 that is 52 terms. lineLength is used only
// when the tolerance is not positive, so with kBSplineTolerance every axis gets the same horizons.
void fillHorizons(long *h, const float *poles, long nbPoles, long lineLength) {
    for (long k = 0; k < nbPoles; ++k) {
        if (kBSplineTolerance > 0.0f)
            h[k] = static_cast<long>(std::ceil(std::log(static_cast<double>(kBSplineTolerance)) /
                                               std::log(std::fabs(static_cast<double>(poles[k])))));
        else
            h[k] = lineLength;
    }
}

// The degrees Init_Poles accepts; n + 1 also fits the 21-entry weight and index arrays used below.
bool validDegree(long n) { return n >= 2 && n <= 20; }

// Team of a volume's three filter sweeps: a thread per this many voxels at
// most, within the OpenMP default and the cores other processes leave free
// (each sweep ends at a barrier, where a descheduled thread stalls the rest).
int volumeTeam(long W, long H, long D) {
    // The voxel count is formed in double, so W * H * D cannot overflow a long; it is capped at
    // 1e15 before the conversion back.
    const double voxels = static_cast<double>(W) * static_cast<double>(H) * static_cast<double>(D);
    return ParTeamNow(voxels < 1e15 ? static_cast<long>(voxels) : 1000000000000000L, kParPixelsPerThread);
}

}  // namespace

// Prefilters a volume indexed [y][x][z] (z contiguous) along x, then y, then z, one copied line
// per thread for the strided axes. The first pass reads in and writes out, so a distinct in is
// left as it was. Each pass needs the previous one complete, which the implicit barrier at the end
// of each work-sharing loop gives. The trailing int is not read.
int SamplesToCoefficients_3D_Ori(Tom_Real ***in, Tom_Real ***out, long W, long H, long D, long degree,
                                 int) {
    float poles[10];
    long nbPoles = 0;
    if (Init_Poles(poles, &nbPoles, degree) != 0) return -2;
    if (in == nullptr || W < 1 || H < 1 || D < 1) return 0;
    // A null out filters in place.
    if (out == nullptr) out = in;

    int result = 0;
#pragma omp parallel num_threads(volumeTeam(W, H, D))
    {
        float *bx = nullptr, *by = nullptr;
#pragma omp critical
        {
            // Each thread allocates its own line buffers; the critical section makes these
            // allocations one at a time.
            bx = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * W, 64));
            by = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * H, 64));
        }
        // Any thread's failed allocation makes the whole call return -1 with no voxel written.
        if (bx == nullptr || by == nullptr) {
#pragma omp atomic write
            result = -1;
        }
#pragma omp barrier
        int ok;
#pragma omp atomic read
        ok = result;
        // After the barrier every thread reads the same result, so all of them either enter or
        // skip the work-sharing loops together; a thread skipping a loop the others enter would
        // leave them waiting at its barrier.
        if (ok == 0) {
#pragma omp for schedule(static)
            // Pass along x: each (y, z) line is gathered across x-rows into bx, filtered and
            // scattered to out.
            for (long y = 0; y < H; ++y)
                for (long z = 0; z < D; ++z) {
                    for (long x = 0; x < W; ++x) bx[x] = in[y][x][z];
                    ConvertToInterpolationCoefficients(bx, W, poles, nbPoles, kBSplineTolerance);
                    for (long x = 0; x < W; ++x) out[y][x][z] = bx[x];
                }
#pragma omp for schedule(static)
            // Pass along y reads out, which now holds the x-filtered values.
            for (long x = 0; x < W; ++x)
                for (long z = 0; z < D; ++z) {
                    for (long y = 0; y < H; ++y) by[y] = out[y][x][z];
                    ConvertToInterpolationCoefficients(by, H, poles, nbPoles, kBSplineTolerance);
                    for (long y = 0; y < H; ++y) out[y][x][z] = by[y];
                }
#pragma omp for schedule(static)
            // Pass along z filters each contiguous line where it lies, without a copy.
            for (long y = 0; y < H; ++y)
                for (long x = 0; x < W; ++x)
                    ConvertToInterpolationCoefficients(out[y][x], D, poles, nbPoles, kBSplineTolerance);
        }
        handmade_aligned_free(bx);
        handmade_aligned_free(by);
    }
    return result;
}

int SamplesToCoefficients_3D_SSE4_AVX(Tom_Real ***in, Tom_Real ***out, long W, long H, long D,
                                      long degree, int lanes) {
    // The vector line filters need instructions the processor may lack; such
    // a request runs on the widest form it can execute instead of faulting.
    if (!getCPUInfo_SSE4()) return SamplesToCoefficients_3D_Ori(in, out, W, H, D, degree, 0);
    // An 8-lane request without AVX2 and FMA falls back to 4 lanes; any lane count other than 8
    // also gives 4.
    if (lanes == 8 && !getCPUInfo_AVX2ANDFMA3()) lanes = 4;
    const long L = (lanes == 8) ? 8 : 4;
    const BlockFilter filter =
        (L == 8) ? ConvertToInterpolationCoefficients_AVX : ConvertToInterpolationCoefficients_SSE;

    float poles[10];
    long nbPoles = 0;
    if (Init_Poles(poles, &nbPoles, degree) != 0) return -2;
    if (in == nullptr || W < 1 || H < 1 || D < 1) return 0;
    if (out == nullptr) out = in;

    // Horizons per axis, handed to the block filters together with each line length.
    long hx[10], hy[10], hz[10];
    fillHorizons(hx, poles, nbPoles, W);
    fillHorizons(hy, poles, nbPoles, H);
    fillHorizons(hz, poles, nbPoles, D);

    int result = 0;
#pragma omp parallel num_threads(volumeTeam(W, H, D))
    {
        float *bx = nullptr, *by = nullptr, *bz = nullptr;
#pragma omp critical
        {
            // Each buffer holds L interleaved lines of one axis.
            bx = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * L * W, 64));
            by = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * L * H, 64));
            bz = static_cast<float *>(handmade_aligned_malloc(sizeof(float) * L * D, 64));
        }
        if (bx == nullptr || by == nullptr || bz == nullptr) {
#pragma omp atomic write
            result = -1;
        }
#pragma omp barrier
        int ok;
#pragma omp atomic read
        ok = result;
        if (ok == 0) {
            // Unused lanes of a partial chunk are filtered along with the
            // others; zeroing them keeps stale values (and denormals) of an
            // earlier chunk out of the arithmetic.
#pragma omp for schedule(static)
            for (long y = 0; y < H; ++y)
                for (long z0 = 0; z0 < D; z0 += L) {
                    // Lanes in this chunk. For D = 10 and L = 4 the chunks start at z = 0, 4, 8
                    // with c = 4, 4, 2, and the last one zeroes lanes 2 and 3.
                    const long c = (D - z0 < L) ? D - z0 : L;
                    if (c < L) std::memset(bx, 0, sizeof(float) * L * W);
                    // The c consecutive z values at (y, x) are one memcpy into the lane slots of
                    // sample x.
                    for (long x = 0; x < W; ++x) std::memcpy(bx + x * L, &in[y][x][z0], sizeof(float) * c);
                    filter(bx, W, poles, nbPoles, hx);
                    for (long x = 0; x < W; ++x) std::memcpy(&out[y][x][z0], bx + x * L, sizeof(float) * c);
                }
#pragma omp for schedule(static)
            // Pass along y, lanes again taken from consecutive z, reading and writing out.
            for (long x = 0; x < W; ++x)
                for (long z0 = 0; z0 < D; z0 += L) {
                    const long c = (D - z0 < L) ? D - z0 : L;
                    if (c < L) std::memset(by, 0, sizeof(float) * L * H);
                    for (long y = 0; y < H; ++y) std::memcpy(by + y * L, &out[y][x][z0], sizeof(float) * c);
                    filter(by, H, poles, nbPoles, hy);
                    for (long y = 0; y < H; ++y) std::memcpy(&out[y][x][z0], by + y * L, sizeof(float) * c);
                }
#pragma omp for schedule(static)
            // Pass along z: the lanes are L neighbouring x-lines, each contiguous z-line spread
            // into one lane of bz.
            for (long y = 0; y < H; ++y)
                for (long x0 = 0; x0 < W; x0 += L) {
                    const long c = (W - x0 < L) ? W - x0 : L;
                    // A group running past the last line repeats that line.
                    for (long l = 0; l < L; ++l) {
                        const float *src = out[y][x0 + (l < c ? l : c - 1)];
                        for (long z = 0; z < D; ++z) bz[z * L + l] = src[z];
                    }
                    filter(bz, D, poles, nbPoles, hz);
                    for (long l = 0; l < c; ++l) {
                        float *dst = out[y][x0 + l];
                        for (long z = 0; z < D; ++z) dst[z] = bz[z * L + l];
                    }
                }
        }
        handmade_aligned_free(bx);
        handmade_aligned_free(by);
        handmade_aligned_free(bz);
    }
    return result;
}

int SamplesToCoefficients_3D(Tom_Real ***in, Tom_Real ***out, long W, long H, long D, long degree) {
    // Without SSE4.1 the scalar form runs; otherwise 8 lanes when AVX2 and FMA are present, else
    // 4.
    if (!getCPUInfo_SSE4()) return SamplesToCoefficients_3D_Ori(in, out, W, H, D, degree, 0);
    return SamplesToCoefficients_3D_SSE4_AVX(in, out, W, H, D, degree,
                                             getCPUInfo_AVX2ANDFMA3() ? 8 : 4);
}

// ------------------------------------------------------------ evaluation

Tom_Real InterpolatedValue_3D(Tom_Real ***c, long W, long H, long D, long degree, Tom_Real x, Tom_Real y,
                              Tom_Real z) {
    // A negative degree, as in the initialising call with a null c, returns 0 here.
    if (!validDegree(degree) || c == nullptr || W < 1 || H < 1 || D < 1) return 0.0f;
    if (!bsPositionOK(x) || !bsPositionOK(y) || !bsPositionOK(z)) return 0.0f;
    const long n = degree;
    // Per axis: the window origin, the weights at the offset t = position - origin, and the first
    // window sample origin - floor(n/2).
    const long ox = bsOrigin(x, n), oy = bsOrigin(y, n), oz = bsOrigin(z, n);
    float wx[21], wy[21], wz[21];
    CalcolaPesi(wx, n, x - static_cast<float>(ox));
    CalcolaPesi(wy, n, y - static_cast<float>(oy));
    CalcolaPesi(wz, n, z - static_cast<float>(oz));
    const long x0 = ox - n / 2, y0 = oy - n / 2, z0 = oz - n / 2;

    long ix[21], iy[21], iz[21];
    // Inside the volume the window indices are consecutive; otherwise bsFoldWindow mirrors them,
    // and a window reaching beyond one reflection gives 0.
    if (x0 >= 0 && y0 >= 0 && z0 >= 0 && x0 + n <= W - 1 && y0 + n <= H - 1 && z0 + n <= D - 1) {
        for (long k = 0; k <= n; ++k) {
            ix[k] = x0 + k;
            iy[k] = y0 + k;
            iz[k] = z0 + k;
        }
    } else if (!bsFoldWindow(x0, n, W, ix) || !bsFoldWindow(y0, n, H, iy) ||
               !bsFoldWindow(z0, n, D, iz)) {
        return 0.0f;
    }
    float value = 0.0f;
    // Sums run z innermost along a contiguous line, then x, then y: (n + 1)^3 samples, 64 for
    // degree 3.
    for (long i = 0; i <= n; ++i) {
        float sy = 0.0f;
        for (long j = 0; j <= n; ++j) {
            const float *line = c[iy[i]][ix[j]];
            float sz = 0.0f;
            for (long k = 0; k <= n; ++k) sz += wz[k] * line[iz[k]];
            sy += wx[j] * sz;
        }
        value += wy[i] * sy;
    }
    return value;
}

// Scanned in order, so for degrees 3 and 7 the AVX2 + FMA form wins over the SSE4.1 form when both
// qualify; the final entry needs no features and matches any degree.
const BSplineEval3DEntry kBSplineEval3DTable[] = {
    {3, InterpolatedValue_3D_3_AVX2_FMA, FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA,
     "InterpolatedValue_3D_3_AVX2_FMA"},
    {3, InterpolatedValue_3D_3_SSE4, FLAG_SSE41, "InterpolatedValue_3D_3_SSE4"},
    {7, InterpolatedValue_3D_7_AVX, FLAG_SSE41 | FLAG_AVX2 | FLAG_FMA, "InterpolatedValue_3D_7_AVX"},
    {7, InterpolatedValue_3D_7_SSE4, FLAG_SSE41, "InterpolatedValue_3D_7_SSE4"},
    {0, InterpolatedValue_3D, 0, "InterpolatedValue_3D"},
};
const int kBSplineEval3DCount = sizeof(kBSplineEval3DTable) / sizeof(kBSplineEval3DTable[0]);

namespace {

// Returns the first table entry whose degree matches and whose feature needs the processor meets,
// falling back to the generic evaluator.
BSplineEval3D pickEval3D(int degree, int features) {
    for (int k = 0; k < kBSplineEval3DCount; ++k) {
        const BSplineEval3DEntry &e = kBSplineEval3DTable[k];
        if ((e.degree == 0 || e.degree == degree) && (e.isaNeeds & features) == e.isaNeeds)
            return e.function;
    }
    return InterpolatedValue_3D;
}

}  // namespace

// A null out leaves nothing chosen. The initialising call (null c, degree -1) is made only when
// SSE4.1 is present.
void SetFunction_InterpolatedValue_3D(int degree, long W, long H, long D, BSplineEval3D *out) {
    if (out == nullptr) return;
    const int features = BSplineDispatchFeatures();
    const BSplineEval3D chosen = pickEval3D(degree, features);
    *out = chosen;
    if (features & FLAG_SSE41) chosen(nullptr, W, H, D, -1, 0.0f, 0.0f, 0.0f);
}

void SetFunctions_Extrapolate_Vel_BSpline(int degree, BSplineInt1Duvw *outInt1D,
                                          BSplinePreInt2Dzuvw *outPreInt, BSplineWeights *outWeights) {
    // The vector forms are used only for degree 3 with SSE4.1; each output pointer may be null and
    // is then left unset.
    const bool vec = degree == 3 && getCPUInfo_SSE4();
    if (outInt1D) *outInt1D = vec ? BS_Int1D_uvw_3_SSE4 : BS_Int1D_uvw;
    if (outPreInt) *outPreInt = vec ? BS_PreInt2Dz_uvw_3_SSE2 : BS_PreInt2Dz_uvw;
    if (outWeights) *outWeights = vec ? CalcPesi_3_SSE : CalcolaPesi;
}

// ------------------------------------------------------------ pre-interpolation


void BS_PreInt2D(Tom_Real ***c, long W, long H, long D, Tom_Real *part, const Tom_Real *wx, Tom_Real x,
                 Tom_Real y, Tom_Real z, const Tom_Real *wz, long *ix, long *iy, long *iz, long degree) {
    // For each y-window row j, sums the x and z window of c with the given weights wx and wz into
    // part[j]; BS_Int1D then combines part with the y weights. The positions are used only to fill
    // ix, iy and iz. On invalid input part and the indices are left untouched.
    if (!validDegree(degree) || c == nullptr || W < 1 || H < 1 || D < 1) return;
    const long n = degree;
    bsPreIntAxis(x, n, W, ix);
    bsPreIntAxis(y, n, H, iy);
    bsPreIntAxis(z, n, D, iz);
    for (long j = 0; j <= n; ++j) {
        float s = 0.0f;
        for (long k = 0; k <= n; ++k) {
            const float *line = c[iy[j]][ix[k]];
            float sz = 0.0f;
            for (long l = 0; l <= n; ++l) sz += wz[l] * line[iz[l]];
            s += wx[k] * sz;
        }
        part[j] = s;
    }
}

// Dot product of the degree + 1 entries of a and b.
Tom_Real BS_Int1D(const Tom_Real *a, const Tom_Real *b, long degree) {
    if (!validDegree(degree)) return 0.0f;
    float s = 0.0f;
    for (long k = 0; k <= degree; ++k) s += a[k] * b[k];
    return s;
}

// For each z-window index j, sums the x then y window of all three fields into pu[j], pv[j] and
// pw[j]; BS_Int1D_uvw then applies the z weights. The indices are filled through ix, iy and iz for
// the caller.
void BS_PreInt2Dz_uvw(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, long W, long H, long D, Tom_Real x,
                      Tom_Real y, Tom_Real z, Tom_Real *pu, Tom_Real *pv, Tom_Real *pw,
                      const Tom_Real *wx, const Tom_Real *wy, long *ix, long *iy, long *iz,
                      long degree) {
    if (!validDegree(degree) || !u || !v || !w || W < 1 || H < 1 || D < 1) return;
    const long n = degree;
    bsPreIntAxis(x, n, W, ix);
    bsPreIntAxis(y, n, H, iy);
    bsPreIntAxis(z, n, D, iz);
    for (long j = 0; j <= n; ++j) {
        const long zz = iz[j];
        float su = 0.0f, sv = 0.0f, sw = 0.0f;
        for (long i = 0; i <= n; ++i) {
            float tu = 0.0f, tv = 0.0f, tw = 0.0f;
            for (long k = 0; k <= n; ++k) {
                tu += wx[k] * u[iy[i]][ix[k]][zz];
                tv += wx[k] * v[iy[i]][ix[k]][zz];
                tw += wx[k] * w[iy[i]][ix[k]][zz];
            }
            su += wy[i] * tu;
            sv += wy[i] * tv;
            sw += wy[i] * tw;
        }
        pu[j] = su;
        pv[j] = sv;
        pw[j] = sw;
    }
}

void BS_Int1D_uvw(const Tom_Real *pu, const Tom_Real *pv, const Tom_Real *pw, const Tom_Real *weights,
                  Tom_Real *ou, Tom_Real *ov, Tom_Real *ow, long degree) {
    // An invalid degree gives zero in all three outputs.
    if (!validDegree(degree)) {
        *ou = *ov = *ow = 0.0f;
        return;
    }
    float su = 0.0f, sv = 0.0f, sw = 0.0f;
    for (long k = 0; k <= degree; ++k) {
        su += pu[k] * weights[k];
        sv += pv[k] * weights[k];
        sw += pw[k] * weights[k];
    }
    *ou = su;
    *ov = sv;
    *ow = sw;
}

// ------------------------------------------------------------ displacement volumes

int InitSpost_BSpline(Tom_Real ***u, Tom_Real ***v, Tom_Real ***w, int H, int W, int D, int degree) {
    // Each field is prefiltered in place. Any failure, including the -2 of a bad degree, returns
    // -1, and fields filtered before the failing one stay filtered.
    if (SamplesToCoefficients_3D(u, nullptr, W, H, D, degree) != 0) return -1;
    if (SamplesToCoefficients_3D(v, nullptr, W, H, D, degree) != 0) return -1;
    if (SamplesToCoefficients_3D(w, nullptr, W, H, D, degree) != 0) return -1;
    return 0;
}

Tom_Real Spost_BSpline1(Tom_Real ***c, int W, int H, int D, int degree, Tom_Real x, Tom_Real y,
                        Tom_Real z) {
    // The evaluators keep no per-size state, so choosing one is a table lookup
    // that touches nothing shared: safe to repeat on every call from any thread.
    const BSplineEval3D f = pickEval3D(degree, BSplineDispatchFeatures());
    // The evaluator is chosen again on each call, with no initialising call.
    return f(c, W, H, D, degree, x, y, z);
}
