// FFT interpolation and low-pass filtering of lines and vector fields.
#include "kernels/FFT3Tomo_interp.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/FFT3Tomo.h"

namespace {

// Configuration of one line-routine instance, kept in front of its input
// buffer: the instance carries it, so no process-wide value is shared between
// concurrent runs.
struct LineConfig {
    // SameSizes compares this value so that a run cannot reuse an instance made by another
    // routine, for example a filter instance passed to Interp1D_Lin.
    int kind;        // which routine created the instance
    int n, step, lead, trail;
    int flagDeltax;  // clipped to 0..1
    int L;           // forward length: n, or the extended length of the bridge
    int Nb;          // n*step
    int NbEst;       // inverse length L*step
    int NbTot;       // lead + L*step + trail
    int NbUtili;     // useful output length
    // This can exceed PaddedLen(NbTot). With lead 1, trail 0 and L*step 10, NbTot 11 pads to 12,
    // but the inverse needs 1 + 12 = 13 floats.
    size_t outLen;   // floats in the output buffer
};

// The caller's line data starts this many bytes after the calloc block, so the header never
// overlaps the samples.
constexpr size_t kHeaderBytes = 64;
static_assert(sizeof(LineConfig) <= kHeaderBytes, "line header too small");

constexpr int kKindLin = 1, kKindProl = 2, kKindFilter = 3;

// This is valid only for pointers returned by AllocInput; any other pointer reads memory before
// its block.
inline LineConfig *ConfigOf(Tom_Real *in)
{
    return reinterpret_cast<LineConfig *>(reinterpret_cast<char *>(in) - kHeaderBytes);
}

// Input buffer of len floats behind a zeroed header.
Tom_Real *AllocInput(size_t len)
{
    // calloc zeroes both the header and the samples; the creating routine then overwrites the
    // header with its LineConfig.
    char *raw = static_cast<char *>(std::calloc(1, kHeaderBytes + len * sizeof(Tom_Real)));
    return raw ? reinterpret_cast<Tom_Real *>(raw + kHeaderBytes) : nullptr;
}

void FreeInput(Tom_Real *in)
{
    if (in)
        std::free(reinterpret_cast<char *>(in) - kHeaderBytes);
}

// This is room for n/2+1 complex values of an in-place r2c transform. For example, n = 7 gives 8
// and n = 8 gives 10.
inline size_t PaddedLen(int64_t n) { return static_cast<size_t>(2 * (n / 2) + 2); }

fftwf_complex *Cplx(Tom_Real *p) { return reinterpret_cast<fftwf_complex *>(p); }

// Releases plans and buffers of an instance; every pointer ends NULL.
void ReleaseLine(Tom_Real **in, Tom_Real **out, fftwf_plan *forward, fftwf_plan *inverse)
{
    VelixFftDestroyPlan(forward);
    VelixFftDestroyPlan(inverse);
    FreeInput(*in);
    *in = nullptr;
    std::free(*out);
    *out = nullptr;
}

bool ArgsPresent(Tom_Real **in, Tom_Real **out, fftwf_plan *forward, fftwf_plan *inverse)
{
    return in && out && forward && inverse;
}

// An instance exists when its buffers and plans do (a run before any create,
// or after the destroy, finds NULL here).
bool InstanceReady(Tom_Real **in, Tom_Real **out, fftwf_plan *forward, fftwf_plan *inverse)
{
    // A run before any create, or after a destroy, finds NULL here and returns 0 without touching
    // memory.
    return ArgsPresent(in, out, forward, inverse) && *in && *out && *forward && *inverse;
}

bool SameSizes(const LineConfig &c, int kind, int n, int step, int lead, int trail)
{
    return c.kind == kind && c.n == n && c.step == step && c.lead == lead && c.trail == trail;
}

// ------------------------------------------------------------ interpolators

int InterpCreate(int kind, Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax,
                 int lead, int trail, fftwf_plan *forward, fftwf_plan *inverse)
{
    if (!ArgsPresent(in, out, forward, inverse))
        return -1;
    *in = nullptr;
    *out = nullptr;
    *forward = nullptr;
    *inverse = nullptr;
    // The handles were cleared first, so every failure path leaves all four outputs NULL.
    if (n < 1 || step < 1 || lead < 0 || trail < 0)
        return -1;

    LineConfig c{};
    c.kind = kind;
    c.n = n;
    c.step = step;
    c.lead = lead;
    c.trail = trail;
    c.flagDeltax = flagDeltax <= 0 ? 0 : 1;
    // Interp1D_ProlLength returns -1 for n above 2^28, and this check catches it.
    c.L = (kind == kKindProl) ? Interp1D_ProlLength(n) : n;
    if (c.L < 1)
        return -1;
    const int64_t nb = int64_t(n) * step;
    const int64_t nbEst = int64_t(c.L) * step;
    const int64_t nbTot = lead + nbEst + trail;
    // For example, n = 4, step = 3, lead = 2, trail = 1 and F = 1 give 2 + 1 + 9 + 1 - 1 = 12.
    const int64_t nbUtili = int64_t(lead) + trail + int64_t(step) * (n - 1) + 1 - c.flagDeltax;
    // FFTW lengths and the results are int: refuse sizes that do not fit.
    if (nbEst > INT_MAX / 2 || nbTot > INT_MAX / 2)
        return -1;
    // Since n <= L and step >= 1, Nb and NbUtili never exceed NbTot, so the check above bounds all
    // four casts.
    c.Nb = static_cast<int>(nb);
    c.NbEst = static_cast<int>(nbEst);
    c.NbTot = static_cast<int>(nbTot);
    c.NbUtili = static_cast<int>(nbUtili);
    // The in-place inverse of length L*step writes its padded complex view from
    // element lead on, which can reach past NbTot when trail is short.
    c.outLen = PaddedLen(nbTot);
    if (size_t(lead) + PaddedLen(nbEst) > c.outLen)
        c.outLen = size_t(lead) + PaddedLen(nbEst);

    *in = AllocInput(PaddedLen(c.L));
    *out = static_cast<Tom_Real *>(std::calloc(c.outLen, sizeof(Tom_Real)));
    // After a partial allocation failure this frees whichever buffer exists. The plan handles are
    // still NULL here.
    if (*in == nullptr || *out == nullptr) {
        ReleaseLine(in, out, forward, inverse);
        return -1;
    }
    *ConfigOf(*in) = c;
    {
        // Both plans are in place: the inverse on out+lead and the forward on the input buffer.
        // Only planning is locked; runs execute without the lock.
        VelixFftPlanLock guard;
        Tom_Real *z = *out + lead;
        *inverse = fftwf_plan_dft_c2r_1d(c.NbEst, Cplx(z), z, FFTW_ESTIMATE);
        *forward = fftwf_plan_dft_r2c_1d(c.L, *in, Cplx(*in), FFTW_ESTIMATE);
    }
    if (*inverse == nullptr || *forward == nullptr) {
        ReleaseLine(in, out, forward, inverse);
        return -1;
    }
    // A successful create reports how many leading output elements a run defines.
    return c.NbUtili;
}

// Copies the spectrum bins 1..kMax of X into z scaled by r, with the half
// output sample shift e^(i*pi*k/len) when the flag asks for it.
void CopyBins(const Tom_Real *X, Tom_Real *z, int kMax, float r, int flagDeltax, int len)
{
    // The factor applied is e^(i*pi*k/len), written out through sin and cos of the negative angle.
    // Bins above kMax stay zero because the caller cleared z, which is the zero padding.
    const float dphi = -3.1415927f / static_cast<float>(len);
    for (int k = 1; k <= kMax; ++k) {
        const float xr = X[2 * k], xi = X[2 * k + 1];
        if (flagDeltax) {
            const float phi = static_cast<float>(k) * dphi;
            const double sn = std::sin(static_cast<double>(phi));
            const double cs = std::cos(static_cast<double>(phi));
            z[2 * k] = static_cast<float>(r * (cs * xr + sn * xi));
            z[2 * k + 1] = static_cast<float>(r * (cs * xi - sn * xr));
        } else {
            z[2 * k] = r * xr;
            z[2 * k + 1] = r * xi;
        }
    }
}

// Fills the constant ends of the output line.
void FillEnds(const LineConfig &c, Tom_Real *out, float first, float last)
{
    // The second loop starts just after the last interpolated sample and writes the trail elements
    // up to NbUtili.
    for (int i = 0; i < c.lead; ++i)
        out[i] = first;
    for (int i = c.lead + c.step * (c.n - 1) + 1 - c.flagDeltax; i < c.NbUtili; ++i)
        out[i] = last;
}

// A single sample has no slope and no spectrum: the whole line is that value.
void ConstantLine(const LineConfig &c, Tom_Real *out, float value)
{
    // This covers the whole buffer, including elements beyond NbUtili.
    for (size_t i = 0; i < c.outLen; ++i)
        out[i] = value;
}

int InterpLinRun(const LineConfig &c, Tom_Real *x, Tom_Real *out, fftwf_plan forward,
                 fftwf_plan inverse)
{
    const int n = c.n;
    if (n == 1) {
        ConstantLine(c, out, x[0]);
        return 0;
    }
    const float first = x[0], last = x[n - 1];
    // Subtracting the line from first toward ext makes the detrended line start at 0 and head back
    // to 0 one sample after the end. For example, x = 1, 2, 3 gives ext = 4 and detrended values
    // 0, 0, 0, so the spectrum vanishes.
    const float ext = 2.0f * x[n - 1] - x[n - 2];
    const float u = first - ext;
    const float r = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(i) * u * r - first + x[i];
    fftwf_execute(forward);

    std::memset(out, 0, c.outLen * sizeof(Tom_Real));
    Tom_Real *z = out + c.lead;
    // The DC bin is scaled by 1/n because FFTW transforms are unnormalised. Its imaginary part is
    // cleared.
    z[0] = r * x[0];
    z[1] = 0.0f;
    // kMax = (n+1)/2 - 1 drops the Nyquist bin of even n. For example, n = 4 keeps bin 1 only,
    // while n = 5 keeps bins 1 and 2. For n = 2 only DC remains.
    if (n > 2)
        CopyBins(x, z, (n + 1) / 2 - 1, r, c.flagDeltax, c.Nb);
    // For this routine L = n, so the inverse length NbEst equals Nb and yields step samples per
    // input sample.
    fftwf_execute(inverse);

    const float half = 0.5f * static_cast<float>(c.flagDeltax);
    const float nbf = static_cast<float>(c.Nb);
    // The trend is evaluated at input position (j + F/2)/step. Its slope per input sample is -u/n,
    // so the term is (j+half)*u/(n*step) = (j+half)*u/Nb.
    for (int j = 0; j < c.Nb; ++j)
        z[j] = z[j] + first - (static_cast<float>(j) + half) * u / nbf;
    // This runs after the trend loop because z[0..Nb-1] reaches past the last input position.
    // Those samples, taken from the wrapped period, are replaced by x[n-1].
    FillEnds(c, out, first, last);
    return 0;
}

int InterpProlRun(const LineConfig &c, Tom_Real *x, Tom_Real *out, fftwf_plan forward,
                  fftwf_plan inverse)
{
    const int n = c.n;
    if (n == 1) {
        ConstantLine(c, out, x[0]);
        return 0;
    }
    const float first = x[0], second = x[1], last = x[n - 1], beforeLast = x[n - 2];
    // The bridge spans m = L-n+1 intervals from x[n-1] at w = 0 to x[0] at w = m. It fills
    // x[n..L-1], which needs the PaddedLen(L) floats AllocInput gave this buffer.
    const float m = static_cast<float>(c.L - n + 1);
    const float o = (m + 1.0f) * (m + 2.0f);
    // t, q and cc are the linear, quadratic and cubic coefficients of the bridge polynomial in w,
    // given x[n-1] as its constant term.
    const float t = ((m * m * m + m * m - 3.0f * m - 2.0f) * last -
                     m * m * ((m + 1.0f) * beforeLast + second)) / (m * o) + first / m;
    const float q = ((first - 2.0f * last) * (m + 2.0f) - (m - 1.0f) * second +
                     (2.0f * m + 1.0f) * beforeLast) / o;
    const float cc = ((second - beforeLast) * m + (last - first) * (m + 2.0f)) / (m * o);
    for (int w = 1; static_cast<float>(w) < m; ++w) {
        const float fw = static_cast<float>(w);
        x[n - 1 + w] = last + t * fw + q * fw * fw + cc * fw * fw * fw;
    }

    const float r = 1.0f / static_cast<float>(c.L);
    fftwf_execute(forward);
    std::memset(out, 0, c.outLen * sizeof(Tom_Real));
    Tom_Real *z = out + c.lead;
    z[0] = r * x[0];
    z[1] = 0.0f;
    // kMax = L/2 - 1 drops the Nyquist bin of the extended line.
    if (c.L > 2)
        CopyBins(x, z, c.L / 2 - 1, r, c.flagDeltax, c.NbEst);
    // No trend is restored here. Samples past the last input position come from the bridge, and
    // FillEnds overwrites those within the trail.
    fftwf_execute(inverse);
    FillEnds(c, out, first, last);
    return 0;
}

int InterpDriver(int kind, Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax,
                 int lead, int trail, int mode, fftwf_plan *forward, fftwf_plan *inverse)
{
    // Mode 1 returns 0 when no instance exists and -1 when the sizes differ from the create.
    // Unknown modes return 0.
    switch (mode) {
    case 0:
        return InterpCreate(kind, in, out, n, step, flagDeltax, lead, trail, forward, inverse);
    case 1: {
        if (!InstanceReady(in, out, forward, inverse))
            return 0;
        // *in came from AllocInput in the create, so its header holds the LineConfig written
        // there.
        const LineConfig &c = *ConfigOf(*in);
        if (!SameSizes(c, kind, n, step, lead, trail))
            return -1;
        return kind == kKindLin ? InterpLinRun(c, *in, *out, *forward, *inverse)
                                : InterpProlRun(c, *in, *out, *forward, *inverse);
    }
    case -1:
        // A second destroy finds NULL pointers; ReleaseLine then only passes NULL to
        // VelixFftDestroyPlan, FreeInput and free.
        if (ArgsPresent(in, out, forward, inverse))
            ReleaseLine(in, out, forward, inverse);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

int Interp1D_ProlLength(int n)
{
    // The upper limit keeps the shift at most 29 and the result at most 2^30, which fits in int.
    if (n < 1 || n > (1 << 28))
        return -1;
    // For example, n = 5 gives e = 3 and 8; the excess 3/5 = 0.6 is not below 0.6, so L = 8. For n
    // = 6 the excess 2/6 is, so L = 16.
    const int e = static_cast<int>(std::floor(std::log(double(n)) / std::log(2.0))) + 1;
    int64_t na = int64_t(1) << e;
    if (double(na - n) / double(n) < 0.6)
        na <<= 1;
    return static_cast<int>(na);
}

int Interp1D_Lin(Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax, int lead,
                 int trail, int mode, fftwf_plan *forward, fftwf_plan *inverse)
{
    return InterpDriver(kKindLin, in, out, n, step, flagDeltax, lead, trail, mode, forward,
                        inverse);
}

int Interp1D_Prol(Tom_Real **in, Tom_Real **out, int n, int step, int flagDeltax, int lead,
                  int trail, int mode, fftwf_plan *forward, fftwf_plan *inverse)
{
    return InterpDriver(kKindProl, in, out, n, step, flagDeltax, lead, trail, mode, forward,
                        inverse);
}

// ------------------------------------------------------------ filters

namespace {

int FilterCreate(Tom_Real **in, Tom_Real **out, int n, fftwf_plan *forward, fftwf_plan *inverse)
{
    if (!ArgsPresent(in, out, forward, inverse))
        return -1;
    *in = nullptr;
    *out = nullptr;
    *forward = nullptr;
    *inverse = nullptr;
    // The bound keeps PaddedLen(n) within int range.
    if (n < 1 || n > INT_MAX / 2)
        return -1;
    LineConfig c{};
    c.kind = kKindFilter;
    c.n = n;
    c.L = n;
    // Both buffers get the padded length. The plans are bound to *out only, so a run never writes
    // *in.
    c.outLen = PaddedLen(n);
    *in = AllocInput(c.outLen);
    *out = static_cast<Tom_Real *>(std::calloc(c.outLen, sizeof(Tom_Real)));
    if (*in == nullptr || *out == nullptr) {
        ReleaseLine(in, out, forward, inverse);
        return -1;
    }
    *ConfigOf(*in) = c;
    {
        VelixFftPlanLock guard;
        *forward = fftwf_plan_dft_r2c_1d(n, *out, Cplx(*out), FFTW_ESTIMATE);
        *inverse = fftwf_plan_dft_c2r_1d(n, Cplx(*out), *out, FFTW_ESTIMATE);
    }
    if (*forward == nullptr || *inverse == nullptr) {
        ReleaseLine(in, out, forward, inverse);
        return -1;
    }
    return 0;
}

// Highest bin that passes unattenuated. Cut-offs that are not positive or not
// numbers keep every bin (the limit of an ever shorter cut-off); the quotient
// is clamped before the conversion so that a tiny cut-off cannot overflow it.
int PassBand(int n, float cutLength)
{
    // Example with n = 64: a cut of 8 gives u = 8; a cut of 2 gives 32, the Nyquist bin; a cut of
    // 100 gives 0.64, so u = 0.
    const int nyq = n / 2;
    if (!(cutLength > 0.0f))
        return nyq;
    const float fu = static_cast<float>(n) / cutLength;
    if (!(fu < static_cast<float>(nyq)))
        return nyq;
    return static_cast<int>(fu);
}

int FilterRun(int n, const Tom_Real *x, Tom_Real *y, fftwf_plan forward, fftwf_plan inverse,
              float cutLength, float steepness)
{
    if (n == 1) {
        y[0] = x[0];
        return 0;
    }
    const float x0 = x[0];
    // This is the same detrend as the linear interpolator, but it is written into y so x stays
    // unchanged.
    const float ext = 2.0f * x[n - 1] - x[n - 2];
    const float r = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i)
        y[i] = ((x0 - ext) * static_cast<float>(i)) * r + (x[i] - x0);
    fftwf_execute(forward);

    const int nyq = n / 2;
    const int u = PassBand(n, cutLength);
    // The passed bins are scaled by 1/n only, which undoes the unnormalised forward-and-inverse
    // pair.
    y[0] *= r;
    for (int k = 1; k <= u && k <= nyq; ++k) {
        y[2 * k] *= r;
        y[2 * k + 1] *= r;
    }
    for (int k = u + 1; k <= nyq; ++k) {
        float g = 0.0f;
        // u == 0 (cut-off beyond the line) keeps the mean only, whatever the
        // steepness: the roll-off would divide by zero there.
        if (u > 0 && steepness >= 0.0f) {
            // For example, u = 8, steepness 2 and k = 12 give a = 1, then 1/3, so g = e^(-1/3),
            // about 0.72, times 1/n. A negative or NaN steepness leaves g = 0.
            float a = static_cast<float>(k - u) * steepness / static_cast<float>(u);
            a = a * a / 3.0f;
            g = static_cast<float>(std::exp(-static_cast<double>(a))) * r;
        }
        y[2 * k] *= g;
        y[2 * k + 1] *= g;
    }
    fftwf_execute(inverse);
    // This adds back the straight line removed before the forward transform, at the same sample
    // positions.
    for (int i = 0; i < n; ++i)
        y[i] = y[i] + x0 - static_cast<float>(i) * (x0 - ext) * r;
    return 0;
}

}  // namespace

int Filter1D(Tom_Real **in, Tom_Real **out, int n, int mode, fftwf_plan *forward,
             fftwf_plan *inverse, float cutLength, float steepness)
{
    switch (mode) {
    case 0:
        return FilterCreate(in, out, n, forward, inverse);
    case 1: {
        if (!InstanceReady(in, out, forward, inverse))
            return 0;
        const LineConfig &c = *ConfigOf(*in);
        // The kind test refuses interpolator instances, whose buffers and plans have other
        // lengths.
        if (c.kind != kKindFilter || c.n != n)
            return -1;
        return FilterRun(n, *in, *out, *forward, *inverse, cutLength, steepness);
    }
    case -1:
        if (ArgsPresent(in, out, forward, inverse))
            ReleaseLine(in, out, forward, inverse);
        return 0;
    default:
        return 0;
    }
}

namespace {

// Rows then columns of m[off..off+ny-1][off..off+nx-1].
int FilterMatrix(Tom_Real **m, int ny, int nx, int off, float cutH, float cutW, float steepH,
                 float steepW)
{
    // Empty sizes return before the NULL test, so an empty NULL matrix yields 0.
    if (ny <= 0 || nx <= 0)
        return 0;
    if (m == nullptr)
        return -1;
    // One instance is reused: it is created for rows of nx, destroyed, then created again for
    // columns of ny.
    Tom_Real *in = nullptr, *out = nullptr;
    fftwf_plan fw = nullptr, inv = nullptr;

    if (Filter1D(&in, &out, nx, 0, &fw, &inv, cutW, steepW) != 0)
        return -1;
    for (int i = 0; i < ny; ++i) {
        // off shifts both the row and the column start, so FilterADStart1 reads m[i+1][1..nx].
        Tom_Real *row = m[i + off] + off;
        std::memcpy(in, row, sizeof(Tom_Real) * nx);
        // The result is not checked, because the instance was created just above with the same n.
        Filter1D(&in, &out, nx, 1, &fw, &inv, cutW, steepW);
        std::memcpy(row, out, sizeof(Tom_Real) * nx);
    }
    Filter1D(&in, &out, nx, -1, &fw, &inv, cutW, steepW);

    // If this create fails, the rows are already filtered in m.
    if (Filter1D(&in, &out, ny, 0, &fw, &inv, cutH, steepH) != 0)
        return -1;
    for (int j = 0; j < nx; ++j) {
        // Columns are strided in m, so each one is gathered into the line buffer and scattered
        // back.
        for (int i = 0; i < ny; ++i)
            in[i] = m[i + off][j + off];
        Filter1D(&in, &out, ny, 1, &fw, &inv, cutH, steepH);
        for (int i = 0; i < ny; ++i)
            m[i + off][j + off] = out[i];
    }
    Filter1D(&in, &out, ny, -1, &fw, &inv, cutH, steepH);
    return 0;
}

}  // namespace

// Offset 0 filters the 0-based block m[0..ny-1][0..nx-1].
int FilterAD(Tom_Real **m, int ny, int nx, float cutH, float cutW, float steepH, float steepW)
{
    return FilterMatrix(m, ny, nx, 0, cutH, cutW, steepH, steepW);
}

// Offset 1 skips row 0 and column 0.
int FilterADStart1(Tom_Real **m, int ny, int nx, float cutH, float cutW, float steepH,
                   float steepW)
{
    return FilterMatrix(m, ny, nx, 1, cutH, cutW, steepH, steepW);
}
