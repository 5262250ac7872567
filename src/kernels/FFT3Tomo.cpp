// FFT cross-correlation on caller-held plans, padded buffers, normalisations
// and the module's FFT planning lock.
#include "kernels/FFT3Tomo.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/all_deall.h"

// ------------------------------------------------------------ planning lock

namespace {

// Function-local static: usable from static initialisers of other units too.
std::recursive_mutex &PlanMutex()
{
    // A function-local static is built on the first call in a thread-safe way, so the lock exists
    // before any caller uses it. Being recursive, it can be taken again by a thread that already
    // holds it.
    static std::recursive_mutex m;
    return m;
}

}  // namespace

// Plan creation and destruction below take this lock, but fftwf_execute calls run without it.
// FFTW's planner is not thread-safe, while executing an existing plan is.
void FftPlanLock() { PlanMutex().lock(); }
void FftPlanUnlock() { PlanMutex().unlock(); }

// A NULL handle pointer or a NULL plan is a no-op. The handle is cleared afterwards, so calling
// this twice on the same plan does nothing the second time.
void VelixFftDestroyPlan(fftwf_plan *plan)
{
    if (plan == nullptr || *plan == nullptr)
        return;
    VelixFftPlanLock guard;
    fftwf_destroy_plan(*plan);
    *plan = nullptr;
}

namespace {

// Destroys every handle of a set (under the lock); the handles become NULL.
void DestroySet(fftwf_plan *const *handles, int count)
{
    // One lock for the whole set. NULL handle pointers and NULL plans are skipped, so a partly
    // built set can be passed.
    VelixFftPlanLock guard;
    for (int i = 0; i < count; ++i) {
        if (handles[i] != nullptr && *handles[i] != nullptr) {
            fftwf_destroy_plan(*handles[i]);
            *handles[i] = nullptr;
        }
    }
}

// Checked before every execute. A NULL handle pointer counts as a missing plan.
bool SetComplete(fftwf_plan *const *handles, int count)
{
    for (int i = 0; i < count; ++i)
        if (handles[i] == nullptr || *handles[i] == nullptr)
            return false;
    return true;
}

// After a create: a set with a missing plan is emptied and reported as -1.
int FinishCreate(fftwf_plan *const *handles, int count)
{
    // All-or-nothing. For example, if only the inverse plan failed, the two forward plans are
    // destroyed as well, and all three handles come back NULL with -1.
    if (SetComplete(handles, count))
        return 0;
    DestroySet(handles, count);
    return -1;
}

// Reads an in-place r2c result as complex pairs. This works because every row is padded to
// PaddedLen floats.
fftwf_complex *Cplx(Tom_Real *p) { return reinterpret_cast<fftwf_complex *>(p); }

// out = x * conj(y) * s over nc complex values; out may alias x or y.
void SpectrumProduct(const Tom_Real *x, const Tom_Real *y, Tom_Real *out, size_t nc, float s)
{
    // For each k: re = xr*yr + xi*yi and im = xi*yr - xr*yi. For example, x=(1,2), y=(3,4), s=1
    // gives (11,2), which is (1+2i)(3-4i). Each output pair is written only after both of its
    // inputs are loaded, which is why aliasing with x or y is allowed.
    size_t i = 0;
#if defined(__SSE2__)
    // Two values per step with the operations of the scalar loop below (same
    // products, sums and order, nothing fused): the same results, without the
    // scalar loop's cost on the many small maps of a correlation pass.
    const __m128 sv = _mm_set1_ps(s);
    // Four values per step, real and imaginary parts in separate registers:
    // the products and sums of the two-value step with fewer shuffles.
    for (; i + 4 <= nc; i += 4) {
        // Each load takes two complex values. x0 holds xr0 xi0 xr1 xi1, and x1 holds the next two.
        const __m128 x0 = _mm_loadu_ps(x + 2 * i), x1 = _mm_loadu_ps(x + 2 * i + 4);
        const __m128 y0 = _mm_loadu_ps(y + 2 * i), y1 = _mm_loadu_ps(y + 2 * i + 4);
        // Even lanes of x0 and x1 give the four real parts, and odd lanes give the four imaginary
        // parts.
        const __m128 xr = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 xi = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 yr = _mm_shuffle_ps(y0, y1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 yi = _mm_shuffle_ps(y0, y1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 re = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(xr, yr), _mm_mul_ps(xi, yi)), sv);
        const __m128 im = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(xi, yr), _mm_mul_ps(xr, yi)), sv);
        // unpacklo/unpackhi interleave re and im back into re0 im0 re1 im1 and re2 im2 re3 im3.
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(re, im));
    }
    // Handles a remainder of two or three values left by the four-value loop.
    for (; i + 2 <= nc; i += 2) {
        const __m128 xv = _mm_loadu_ps(x + 2 * i), yv = _mm_loadu_ps(y + 2 * i);
        const __m128 p = _mm_mul_ps(xv, yv);  // xr yr, xi yi
        // Swapping within pairs turns yv into yi yr yi yr, so q holds xr*yi and xi*yr for both
        // values.
        const __m128 q = _mm_mul_ps(xv, _mm_shuffle_ps(yv, yv, _MM_SHUFFLE(2, 3, 0, 1)));  // xr yi, xi yr
        // Lanes (0,2) plus lanes (1,3) of p give xr*yr + xi*yi for both values. The result is
        // duplicated in the upper half, and unpacklo uses only the lower half.
        const __m128 re = _mm_add_ps(_mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 1, 3, 1)));
        // im is xi*yr (odd lanes of q) minus xr*yi (even lanes).
        const __m128 im = _mm_sub_ps(_mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 1, 3, 1)),
                                     _mm_shuffle_ps(q, q, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(out + 2 * i, _mm_mul_ps(_mm_unpacklo_ps(re, im), sv));
    }
#endif
    // Takes at most one leftover value when SSE2 is present, and every value otherwise.
    for (; i < nc; ++i) {
        const float xr = x[2 * i], xi = x[2 * i + 1];
        const float yr = y[2 * i], yi = y[2 * i + 1];
        out[2 * i] = (xr * yr + xi * yi) * s;
        out[2 * i + 1] = (xi * yr - xr * yi) * s;
    }
}

// b = b / sqrt(c) where c > 0, else 0; n samples per row, rows of stride len.
void DivideBySqrtEnergy(Tom_Real *b, const Tom_Real *c, size_t rows, int n, int stride)
{
    // Each correlation value is divided by the square root of the energy map at the same shift. A
    // non-positive energy yields 0 instead of an infinity or a NaN. Only the first n samples of
    // each padded row are touched.
    for (size_t r = 0; r < rows; ++r) {
        Tom_Real *br = b + r * stride;
        const Tom_Real *cr = c + r * stride;
        for (int x = 0; x < n; ++x)
            br[x] = (cr[x] > 0.0f) ? br[x] / sqrtf(cr[x]) : 0.0f;
    }
}

// Gives room for n/2+1 complex values of an in-place r2c transform. For example, n=7 gives 8
// floats (4 complex values) and n=8 gives 10 floats (5 complex values).
inline int PaddedLen(int n) { return 2 * (n / 2) + 2; }

}  // namespace

// ------------------------------------------------------------ buffers

void *amallocFFTTomo(int elemSize, const void *initValue, int nDims, int d0, ...)
{
    // Builds one block: the pointer tables of every level except the last, followed by the data.
    // Up to six dimensions are accepted, and negative sizes are refused.
    if (nDims < 1 || nDims > 6 || elemSize < 1)
        return nullptr;
    uint64_t dims[6];
    dims[0] = static_cast<uint64_t>(d0);
    if (d0 < 0)
        return nullptr;
    va_list ap;
    va_start(ap, d0);
    bool bad = false;
    for (int k = 1; k < nDims; ++k) {
        const int d = va_arg(ap, int);
        if (d < 0)
            bad = true;
        dims[k] = static_cast<uint64_t>(d);
    }
    va_end(ap);
    if (bad)
        return nullptr;

    // P(k) = d0*...*dk; every product and sum checked so that an array beyond
    // the address space is refused instead of wrapping into a short block.
    uint64_t P[6];
    uint64_t tableBytes = 0;
    // P[k] counts the entries of level k. The table takes 8 bytes per entry for each level except
    // the last. For dims 2,3,10 with 4-byte elements: P = 2,6,60, tableBytes = (2+6)*8 = 64,
    // dataBytes = 240, total = 304.
    for (int k = 0; k < nDims; ++k) {
        if (k == 0)
            P[k] = dims[0];
        else if (__builtin_mul_overflow(P[k - 1], dims[k], &P[k]))
            return nullptr;
        if (k < nDims - 1) {
            uint64_t t;
            if (__builtin_mul_overflow(P[k], uint64_t(8), &t) ||
                __builtin_add_overflow(tableBytes, t, &tableBytes))
                return nullptr;
        }
    }
    uint64_t dataBytes, total;
    // Overflow in either product, or a total within 128 bytes of PTRDIFF_MAX, returns NULL.
    if (__builtin_mul_overflow(P[nDims - 1], static_cast<uint64_t>(elemSize), &dataBytes) ||
        __builtin_add_overflow(dataBytes, tableBytes, &total) ||
        total > static_cast<uint64_t>(PTRDIFF_MAX) - 128)
        return nullptr;

    char *block = static_cast<char *>(handmade_aligned_malloc(static_cast<size_t>(total), 64));
    if (block == nullptr)
        return nullptr;
    // The data keeps the block's 64-byte alignment only when tableBytes is a multiple of 64. An
    // example is a 2-D array whose row count is a multiple of 8.
    char *data = block + tableBytes;

    // A 1-D array has no tables, so the block is the data itself.
    if (nDims >= 2) {
        char **table = reinterpret_cast<char **>(block);
        // Each entry of level k points into the next level at a stride of dims[k+1]. The last
        // table level points into the data at one row of bytes per entry. For dims 2,3,10: the two
        // top entries point to level-1 entries 0 and 3, and the six level-1 entries point to
        // 40-byte rows.
        for (int k = 0; k < nDims - 1; ++k) {
            char **next = table + P[k];
            if (k < nDims - 2) {
                for (uint64_t j = 0; j < P[k]; ++j)
                    table[j] = reinterpret_cast<char *>(next + j * dims[k + 1]);
            } else {
                const uint64_t rowBytes = dims[nDims - 1] * static_cast<uint64_t>(elemSize);
                for (uint64_t j = 0; j < P[k]; ++j)
                    table[j] = data + j * rowBytes;
            }
            // The next level's table starts right after this level's P[k] pointers.
            table = next;
        }
    }
    // Without initValue the data is left uninitialised.
    if (initValue != nullptr) {
        for (uint64_t j = 0; j < P[nDims - 1]; ++j)
            std::memcpy(data + j * elemSize, initValue, static_cast<size_t>(elemSize));
    }
    // Rows are contiguous, so m[0] (or m[0][0]) spans all data. The zeroing functions and the
    // in-place FFTW plans depend on this.
    return block;
}

Tom_Real **fftw_alloc2D(int nx, int ny)
{
    if (nx < 0 || ny < 0)
        return nullptr;
    // ny rows of PaddedLen(nx) 4-byte values, with the padding that in-place r2c needs.
    return static_cast<Tom_Real **>(amallocFFTTomo(4, nullptr, 2, ny, PaddedLen(nx)));
}

void fftw_zeroMem2D(int nx, int ny, Tom_Real **m)
{
    if (m == nullptr || nx < 0 || ny <= 0)
        return;
    // Clears the padding too, because it runs from m[0] over every padded row in one call.
    std::memset(m[0], 0, sizeof(Tom_Real) * static_cast<size_t>(ny) * PaddedLen(nx));
}

Tom_Real ***fftw3_alloc(int nz, int ny, int nx)
{
    if (nx < 0 || ny < 0 || nz < 0)
        return nullptr;
    return static_cast<Tom_Real ***>(amallocFFTTomo(4, nullptr, 3, nz, ny, PaddedLen(nx)));
}

void fftw3_zeroMem(int nz, int ny, int nx, Tom_Real ***m)
{
    if (m == nullptr || nx < 0 || ny <= 0 || nz <= 0)
        return;
    std::memset(m[0][0], 0,
                sizeof(Tom_Real) * static_cast<size_t>(nz) * ny * PaddedLen(nx));
}

// ------------------------------------------------------------ correlation

int Cross_CorrConPlan(Tom_Real **A, Tom_Real **B, int ny, int nx,
                      fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode)
{
    // mode 0 creates the plans, 1 correlates, and -1 destroys them; any other mode returns -1. The
    // forward plans are in place on A and B, and the inverse is in place on B. FFTW_ESTIMATE
    // planning does not overwrite the arrays, so they may already hold data.
    fftwf_plan *const set[] = {pA, pB, pInv};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_2d(ny, nx, A[0], Cplx(A[0]), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_2d(ny, nx, B[0], Cplx(B[0]), FFTW_ESTIMATE);
            *pInv = fftwf_plan_dft_c2r_2d(ny, nx, Cplx(B[0]), B[0], FFTW_ESTIMATE);
        }
        return FinishCreate(set, 3);
    }
    case 1: {
        // Refuses to run unless all three plans exist.
        if (!SetComplete(set, 3))
            return -1;
        fftwf_execute(*pA);
        fftwf_execute(*pB);
        // FFTW's forward and inverse transforms together scale by ny*nx, and this factor undoes
        // it. After the call, B holds the circular correlation and A holds its own spectrum.
        const float s = 1.0f / static_cast<float>(ny * nx);
        // ny*(nx/2+1) is the half spectrum of an r2c transform. For example, 32x32 gives 32*17 =
        // 544 complex values.
        SpectrumProduct(A[0], B[0], B[0], static_cast<size_t>(ny) * (nx / 2 + 1), s);
        fftwf_execute(*pInv);
        return 0;
    }
    case -1:
        DestroySet(set, 3);
        return 0;
    default:
        return -1;
    }
}

// Runs existing plans on these arrays through FFTW's new-array execute, without the planning lock.
// A and B must match the size and layout the plans were made for.
int Cross_CorrConPlanOn(Tom_Real **A, Tom_Real **B, int ny, int nx, fftwf_plan pA, fftwf_plan pB,
                        fftwf_plan pInv)
{
    if (!pA || !pB || !pInv)
        return -1;
    fftwf_execute_dft_r2c(pA, A[0], Cplx(A[0]));
    fftwf_execute_dft_r2c(pB, B[0], Cplx(B[0]));
    const float s = 1.0f / static_cast<float>(ny * nx);
    SpectrumProduct(A[0], B[0], B[0], static_cast<size_t>(ny) * (nx / 2 + 1), s);
    fftwf_execute_dft_c2r(pInv, Cplx(B[0]), B[0]);
    return 0;
}

// B is the fixed window. Its spectrum is computed once in mode 0, so B must hold its data before
// mode 0 and must stay untouched afterwards. Mode 1 transforms only A, and the correlation is left
// in A.
int Cross_CorrConPlanUnaFissa(Tom_Real **A, Tom_Real **B, int ny, int nx,
                              fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode)
{
    fftwf_plan *const set[] = {pA, pB, pInv};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_2d(ny, nx, A[0], Cplx(A[0]), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_2d(ny, nx, B[0], Cplx(B[0]), FFTW_ESTIMATE);
            *pInv = fftwf_plan_dft_c2r_2d(ny, nx, Cplx(A[0]), A[0], FFTW_ESTIMATE);
        }
        const int rc = FinishCreate(set, 3);
        if (rc == 0)
            fftwf_execute(*pB);
        return rc;
    }
    case 1: {
        if (!SetComplete(set, 3))
            return -1;
        fftwf_execute(*pA);
        const float s = 1.0f / static_cast<float>(ny * nx);
        // The product is written into A because B's spectrum has to survive for the next call.
        SpectrumProduct(A[0], B[0], A[0], static_cast<size_t>(ny) * (nx / 2 + 1), s);
        fftwf_execute(*pInv);
        return 0;
    }
    case -1:
        DestroySet(set, 3);
        return 0;
    default:
        return -1;
    }
}

// Two correlations: A with B into B, and C with D into C. D's spectrum is computed once in mode 0.
// Afterwards, B is divided by the square root of C at each shift.
int Cross_DoppiaCorrConPlan(Tom_Real **A, Tom_Real **B, Tom_Real **C, Tom_Real **D,
                            int ny, int nx,
                            fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInvB,
                            fftwf_plan *pC, fftwf_plan *pD, fftwf_plan *pInvC, int mode)
{
    fftwf_plan *const set[] = {pA, pB, pInvB, pC, pD, pInvC};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_2d(ny, nx, A[0], Cplx(A[0]), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_2d(ny, nx, B[0], Cplx(B[0]), FFTW_ESTIMATE);
            *pInvB = fftwf_plan_dft_c2r_2d(ny, nx, Cplx(B[0]), B[0], FFTW_ESTIMATE);
            *pC = fftwf_plan_dft_r2c_2d(ny, nx, C[0], Cplx(C[0]), FFTW_ESTIMATE);
            *pD = fftwf_plan_dft_r2c_2d(ny, nx, D[0], Cplx(D[0]), FFTW_ESTIMATE);
            *pInvC = fftwf_plan_dft_c2r_2d(ny, nx, Cplx(C[0]), C[0], FFTW_ESTIMATE);
        }
        const int rc = FinishCreate(set, 6);
        if (rc == 0)
            fftwf_execute(*pD);
        return rc;
    }
    case 1: {
        if (!SetComplete(set, 6))
            return -1;
        fftwf_execute(*pA);
        fftwf_execute(*pB);
        fftwf_execute(*pC);
        const float s = 1.0f / static_cast<float>(ny * nx);
        const size_t nc = static_cast<size_t>(ny) * (nx / 2 + 1);
        SpectrumProduct(A[0], B[0], B[0], nc, s);
        SpectrumProduct(C[0], D[0], C[0], nc, s);
        fftwf_execute(*pInvB);
        fftwf_execute(*pInvC);
        // B ends up normalised, while C keeps the energy map.
        DivideBySqrtEnergy(B[0], C[0], static_cast<size_t>(ny), nx, PaddedLen(nx));
        return 0;
    }
    case -1:
        DestroySet(set, 6);
        return 0;
    default:
        return -1;
    }
}

// The 1-D form of Cross_CorrConPlan: the correlation is left in b.
int Cross_CorrConPlan1D(Tom_Real *a, Tom_Real *b, int n,
                        fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode)
{
    fftwf_plan *const set[] = {pA, pB, pInv};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_1d(n, a, Cplx(a), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_1d(n, b, Cplx(b), FFTW_ESTIMATE);
            *pInv = fftwf_plan_dft_c2r_1d(n, Cplx(b), b, FFTW_ESTIMATE);
        }
        return FinishCreate(set, 3);
    }
    case 1: {
        if (!SetComplete(set, 3))
            return -1;
        fftwf_execute(*pA);
        fftwf_execute(*pB);
        // n/2+1 complex values. The 1/n factor undoes FFTW's unnormalised forward and inverse
        // pair.
        SpectrumProduct(a, b, b, static_cast<size_t>(n / 2 + 1), 1.0f / static_cast<float>(n));
        fftwf_execute(*pInv);
        return 0;
    }
    case -1:
        DestroySet(set, 3);
        return 0;
    default:
        return -1;
    }
}

// b is transformed once, through a temporary plan destroyed right after, and then holds its
// spectrum. Mode 1 transforms only a and leaves the correlation in a.
int Cross_CorrConPlan1DPreeCalcIn2(Tom_Real *a, Tom_Real *b, int n,
                                   fftwf_plan *pA, fftwf_plan *pInv, int mode)
{
    fftwf_plan *const set[] = {pA, pInv};
    switch (mode) {
    case 0: {
        fftwf_plan tmp;
        {
            VelixFftPlanLock guard;
            tmp = fftwf_plan_dft_r2c_1d(n, b, Cplx(b), FFTW_ESTIMATE);
        }
        // If the temporary plan fails, any plans already held in pA and pInv are destroyed and set
        // to NULL.
        if (tmp == nullptr) {
            DestroySet(set, 2);
            return -1;
        }
        // Executed outside the lock, because only planning and destruction need it.
        fftwf_execute(tmp);
        {
            VelixFftPlanLock guard;
            fftwf_destroy_plan(tmp);
            *pA = fftwf_plan_dft_r2c_1d(n, a, Cplx(a), FFTW_ESTIMATE);
            *pInv = fftwf_plan_dft_c2r_1d(n, Cplx(a), a, FFTW_ESTIMATE);
        }
        return FinishCreate(set, 2);
    }
    case 1: {
        if (!SetComplete(set, 2))
            return -1;
        fftwf_execute(*pA);
        SpectrumProduct(a, b, a, static_cast<size_t>(n / 2 + 1), 1.0f / static_cast<float>(n));
        fftwf_execute(*pInv);
        return 0;
    }
    case -1:
        DestroySet(set, 2);
        return 0;
    default:
        return -1;
    }
}

// The 3-D form of Cross_CorrConPlan: the correlation is left in B.
int Cross_CorrConPlan3D(Tom_Real ***A, Tom_Real ***B, int nz, int ny, int nx,
                        fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInv, int mode)
{
    fftwf_plan *const set[] = {pA, pB, pInv};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_3d(nz, ny, nx, A[0][0], Cplx(A[0][0]), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_3d(nz, ny, nx, B[0][0], Cplx(B[0][0]), FFTW_ESTIMATE);
            *pInv = fftwf_plan_dft_c2r_3d(nz, ny, nx, Cplx(B[0][0]), B[0][0], FFTW_ESTIMATE);
        }
        return FinishCreate(set, 3);
    }
    case 1: {
        if (!SetComplete(set, 3))
            return -1;
        fftwf_execute(*pA);
        fftwf_execute(*pB);
        // nz*ny*nx is computed in int before the conversion.
        const float s = 1.0f / static_cast<float>(nz * ny * nx);
        SpectrumProduct(A[0][0], B[0][0], B[0][0],
                        static_cast<size_t>(nz) * ny * (nx / 2 + 1), s);
        fftwf_execute(*pInv);
        return 0;
    }
    case -1:
        DestroySet(set, 3);
        return 0;
    default:
        return -1;
    }
}

// Same flow as Cross_DoppiaCorrConPlan, with D's spectrum computed once in mode 0. Note that pD
// comes before pC in the parameter list.
int Cross_CorrConPlan3D_Filt(Tom_Real ***A, Tom_Real ***B, Tom_Real ***C, Tom_Real ***D,
                             int nz, int ny, int nx,
                             fftwf_plan *pA, fftwf_plan *pB, fftwf_plan *pInvB,
                             fftwf_plan *pD, fftwf_plan *pC, fftwf_plan *pInvC, int mode)
{
    fftwf_plan *const set[] = {pA, pB, pInvB, pD, pC, pInvC};
    switch (mode) {
    case 0: {
        {
            VelixFftPlanLock guard;
            *pA = fftwf_plan_dft_r2c_3d(nz, ny, nx, A[0][0], Cplx(A[0][0]), FFTW_ESTIMATE);
            *pB = fftwf_plan_dft_r2c_3d(nz, ny, nx, B[0][0], Cplx(B[0][0]), FFTW_ESTIMATE);
            *pInvB = fftwf_plan_dft_c2r_3d(nz, ny, nx, Cplx(B[0][0]), B[0][0], FFTW_ESTIMATE);
            *pD = fftwf_plan_dft_r2c_3d(nz, ny, nx, D[0][0], Cplx(D[0][0]), FFTW_ESTIMATE);
            *pC = fftwf_plan_dft_r2c_3d(nz, ny, nx, C[0][0], Cplx(C[0][0]), FFTW_ESTIMATE);
            *pInvC = fftwf_plan_dft_c2r_3d(nz, ny, nx, Cplx(C[0][0]), C[0][0], FFTW_ESTIMATE);
        }
        const int rc = FinishCreate(set, 6);
        if (rc == 0)
            fftwf_execute(*pD);
        return rc;
    }
    case 1: {
        if (!SetComplete(set, 6))
            return -1;
        fftwf_execute(*pA);
        fftwf_execute(*pB);
        fftwf_execute(*pC);
        const float s = 1.0f / static_cast<float>(nz * ny * nx);
        const size_t nc = static_cast<size_t>(nz) * ny * (nx / 2 + 1);
        SpectrumProduct(A[0][0], B[0][0], B[0][0], nc, s);
        // c * conj(d), as in the 2-D form: the energy of C at the shift of the
        // first map (d * conj(c) would read it at the mirrored shift).
        SpectrumProduct(C[0][0], D[0][0], C[0][0], nc, s);
        fftwf_execute(*pInvB);
        fftwf_execute(*pInvC);
        // The nz*ny rows are contiguous, so the whole volume is treated as rows of the padded
        // length.
        DivideBySqrtEnergy(B[0][0], C[0][0], static_cast<size_t>(nz) * ny, nx, PaddedLen(nx));
        return 0;
    }
    case -1:
        DestroySet(set, 6);
        return 0;
    default:
        return -1;
    }
}

// ------------------------------------------------------------ normalisation

namespace {

// Row-major view over a pointer-table matrix or a plain vector.
template <typename T> struct Rows {
    // For a vector, at(y) returns vec for every y, so it is used only with ny = 1.
    T *const *rows;  // nullptr for a vector
    T *vec;
    T *at(int y) const { return rows ? rows[y] : vec; }
};

struct Moments {
    // var is the sum of squared deviations, not divided by N. For the samples 1 and 3: shift 1, d
    // = 0 and 2, sd = 2, qd = 4, mean = 2, var = 4 - 4/2 = 2, sumSq = 4 + 4 + 2 = 10.
    double sum = 0, sumSq = 0, mean = 0, var = 0;
};

// One pass over the samples shifted by the first one: for a bright window
// with little contrast the shifted sums stay small, so the variance does not
// cancel to zero or below as sum(x^2) - sum(x)^2/N does with raw values.
// Four partial sums per quantity keep the loop off one long dependency chain.
template <typename T> Moments WindowMoments(const Rows<T> &m, int ny, int nx)
{
    Moments r;
    const double shift = m.at(0)[0];
    double s[4] = {0, 0, 0, 0}, q[4] = {0, 0, 0, 0};
    for (int y = 0; y < ny; ++y) {
        const T *row = m.at(y);
        int x = 0;
        for (; x + 4 <= nx; x += 4) {
            for (int k = 0; k < 4; ++k) {
                const double d = static_cast<double>(row[x + k]) - shift;
                s[k] += d;
                q[k] += d * d;
            }
        }
        // Columns left over when nx is not a multiple of four go into the first partial sum.
        for (; x < nx; ++x) {
            const double d = static_cast<double>(row[x]) - shift;
            s[0] += d;
            q[0] += d * d;
        }
    }
    const double N = static_cast<double>(ny) * nx;
    const double sd = (s[0] + s[1]) + (s[2] + s[3]);
    const double qd = (q[0] + q[1]) + (q[2] + q[3]);
    r.mean = shift + sd / N;
    r.sum = r.mean * N;
    r.var = qd - sd * sd / N;
    // sum of x^2 = sum of (d + shift)^2
    r.sumSq = qd + 2.0 * shift * sd + shift * shift * N;
    return r;
}

// A variance that is not clearly above the rounding of the sums is taken as a
// constant window: its normalisation factor would be infinite or noise.
bool UsableVariance(const Moments &m)
{
    // Rejects non-finite sums, and a var at or below 1e-20 times the raw sum of squares. A
    // constant window has var 0 and is therefore refused.
    return std::isfinite(m.var) && std::isfinite(m.sumSq) && m.var > 1e-20 * m.sumSq &&
           m.var > 0.0;
}

template <typename T>
void ApplyNormalisation(const Rows<T> &src, const Rows<T> &dst, int ny, int nx, double mean, double k)
{
    // Each sample is read before it is written, so src and dst may be the same matrix.
    for (int y = 0; y < ny; ++y) {
        const T *s = src.at(y);
        T *d = dst.at(y);
        for (int x = 0; x < nx; ++x)
            d[x] = static_cast<T>((s[x] - mean) * k);
    }
}

template <typename T> int NormaliseSingle(const Rows<T> &src, const Rows<T> &dst, int ny, int nx)
{
    // An empty window returns -10, like a constant one.
    if (ny <= 0 || nx <= 0)
        return -10;
    const Moments m = WindowMoments(src, ny, nx);
    if (!UsableVariance(m))
        return -10;
    // With k = 1/sqrt(var), the output has zero mean and a sum of squares of 1.
    ApplyNormalisation(src, dst, ny, nx, m.mean, std::sqrt(1.0 / m.var));
    return 0;
}

}  // namespace

int NormalizzaFFT(Tom_Real **A, Tom_Real **B, int ny, int nx, float minMeanSquare, float minMean)
{
    if (ny <= 0 || nx <= 0)
        return -10;
    const Rows<Tom_Real> a{A, nullptr}, b{B, nullptr};
    const Moments ma = WindowMoments(a, ny, nx);
    const Moments mb = WindowMoments(b, ny, nx);
    const double N = static_cast<double>(ny) * nx;
    // Either window fails if its mean square is below minMeanSquare or its mean is below minMean.
    // Equality passes.
    if (minMeanSquare > std::fabs(ma.sumSq / N) || minMeanSquare > std::fabs(mb.sumSq / N) ||
        minMean > ma.sum / N || minMean > mb.sum / N)
        return -10;
    if (!UsableVariance(ma) || !UsableVariance(mb))
        return -10;
    // Both windows get the same k, so the product of their energies is 1. For example, varA=4 and
    // varB=1 give k=1/sqrt(2): A's energy becomes 2 and B's becomes 0.5.
    const double k = std::pow(1.0 / (ma.var * mb.var), 0.25);
    if (!std::isfinite(k))
        return -10;
    // Each window has its own mean subtracted but the common factor applied. Nothing is written
    // unless every check above passed.
    ApplyNormalisation(a, a, ny, nx, ma.mean, k);
    ApplyNormalisation(b, b, ny, nx, mb.mean, k);
    return 0;
}

// The vector is treated as one row of n samples and normalised in place.
int normalizzSingleVectForFFT(Tom_Real *v, int n)
{
    const Rows<Tom_Real> r{nullptr, v};
    return NormaliseSingle(r, r, 1, n);
}

int normalizzSingleMatForFFT(Tom_Real **m, int ny, int nx)
{
    const Rows<Tom_Real> r{m, nullptr};
    return NormaliseSingle(r, r, ny, nx);
}

// src is left unchanged. dst receives the zero-mean, unit-energy window.
int normalizzSingleMatForFFTOutOfPlace(Tom_Real **src, Tom_Real **dst, int ny, int nx)
{
    return NormaliseSingle(Rows<Tom_Real>{src, nullptr}, Rows<Tom_Real>{dst, nullptr}, ny, nx);
}

// The same normalisation on doubles, in place.
int dNormalizzSingleMatForFFT(double **m, int ny, int nx)
{
    const Rows<double> r{m, nullptr};
    return NormaliseSingle(r, r, ny, nx);
}
