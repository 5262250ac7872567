// Image writers: own TIFF, b16, FreeImage formats and the correlation-map mosaic.
#include "foundation/OutFunImg.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/OutFun.h"
#include "foundation/ReadImg.h"
#include "foundation/SafeWrite.h"
#include "foundation/all_deall.h"

namespace {

constexpr int kTiffHeader = 134;  // 8 + 2 + 10 * 12 + 4
constexpr int kB16Header = 24;

void le16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}
void le32(unsigned char *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = (unsigned char)((v >> (8 * k)) & 0xFF);
}

// The extents a one-strip classic TIFF can hold; false when the picture is
// empty or its bytes overflow the 32-bit offsets.
bool tiffExtentsOk(long w, long h, int bytesPerPixel) {
    if (w <= 0 || h <= 0) return false;
    if ((uint64_t)w > 0xFFFFFFFFull || (uint64_t)h > 0xFFFFFFFFull) return false;
    unsigned __int128 n = (unsigned __int128)(uint64_t)w * (uint64_t)h * (unsigned)bytesPerPixel;
    return n + kTiffHeader <= 0xFFFFFFFFull;
}

// Creates the new file beside path and writes the header and directory; null
// on failure. The caller commits out when the pixels are written.
FILE *openTiff(ReplaceFile &out, const char *path, long w, long h, int bits) {
    const int B = bits / 8;
    if (!tiffExtentsOk(w, h, B)) return nullptr;
    if (!out.Open(path)) return nullptr;
    FILE *fp = out.fp();
    unsigned char hd[kTiffHeader];
    memset(hd, 0, sizeof hd);
    hd[0] = 'I';
    hd[1] = 'I';
    le16(hd + 2, 42);
    le32(hd + 4, 8);
    le16(hd + 8, 10);
    const uint32_t W = (uint32_t)w, H = (uint32_t)h;
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const uint16_t SHORT = 3, LONG = 4;
    const Entry e[10] = {
        {255, SHORT, 1},
        {256, LONG, W},
        {257, LONG, H},
        {258, SHORT, (uint32_t)bits},
        {259, SHORT, 1},
        {262, SHORT, 1},
        {273, LONG, (uint32_t)kTiffHeader},
        // A SHORT cannot hold 65536 rows or more.
        {278, H <= 0xFFFF ? SHORT : LONG, H},
        {279, LONG, W * H * (uint32_t)B},
        {284, SHORT, 1},
    };
    for (int k = 0; k < 10; ++k) {
        unsigned char *p = hd + 10 + 12 * k;
        le16(p, e[k].tag);
        le16(p + 2, e[k].type);
        le32(p + 4, 1);
        if (e[k].type == SHORT)
            le16(p + 8, e[k].value);
        else
            le32(p + 8, e[k].value);
    }
    le32(hd + 130, 0);
    fwrite(hd, 1, sizeof hd, fp);
    return fp;
}

// Every write, the close and the rename over the earlier file: 0 or code.
int commitChecked(ReplaceFile &out, int code) { return out.Commit() == 0 ? 0 : code; }

// Scale of a grey mapping; a zero (or non-finite) span maps everything to 0.
float greyScale(float range, float span) {
    float s = range / span;
    return std::isfinite(s) ? s : 0.0f;
}

// (v - lo) * scale clamped to 0..top and truncated; NaN gives 0.
unsigned clampTrunc(float v, float lo, float scale, float top) {
    float d = (v - lo) * scale;
    if (d > top) return (unsigned)top;
    if (!(d >= 0.0f)) return 0;
    return (unsigned)d;
}

// Rounds a positive value half up into 0..65535; anything else 0.
unsigned short toUShort(float v) {
    if (!(v > 0.0f)) return 0;
    double d = (double)v + 0.5;
    if (d >= 65535.0) return 65535;
    return (unsigned short)d;
}

// A float limit truncated toward zero and held in 0..65535.
unsigned short limitUShort(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return (unsigned short)v;
}

template <typename Conv>
int writeB16(const char *path, long w, long h, const Tom_Real *const *img, unsigned short padV,
             Conv conv) {
    if (w < 0 || h < 0) return -11;
    const long pad = (8 - w % 8) % 8;
    const long wp = w + pad;
    // The header states width, height and size as int32.
    if (wp > INT32_MAX || h > INT32_MAX ||
        (unsigned __int128)2 * (uint64_t)wp * (uint64_t)h + kB16Header > (unsigned __int128)INT32_MAX)
        return -11;
    unsigned short *row = (unsigned short *)malloc(sizeof(unsigned short) * (size_t)(wp > 0 ? wp : 1));
    if (!row) return -1;
    ReplaceFile out;
    if (!out.Open(path)) {
        free(row);
        return -11;
    }
    FILE *fp = out.fp();
    Write_Head_b16(fp, wp, h);
    for (long x = w; x < wp; ++x) row[x] = padV;
    for (long r = 0; r < h; ++r) {
        for (long x = 0; x < w; ++x) row[x] = conv(img[r][x]);
        // A full disk: the rest would fail too (the stream keeps the error).
        if (fwrite(row, sizeof(unsigned short), (size_t)wp, fp) != (size_t)wp) break;
    }
    free(row);
    return commitChecked(out, -11);
}

// Whether FreeImage writes a picture of this type (and, for a standard
// bitmap, of this depth) in format fif. Asked before any save: the BMP and
// TGA plugins save a 16-bit grey picture as 16-bit colour (other pixel
// values, and success), and the WebP one aborts the process on a picture it
// does not take.
bool writesPicture(FREE_IMAGE_FORMAT fif, FREE_IMAGE_TYPE type, int bpp) {
    return fif != FIF_UNKNOWN && FreeImage_FIFSupportsWriting(fif) &&
           FreeImage_FIFSupportsExportType(fif, type) &&
           (type != FIT_BITMAP || FreeImage_FIFSupportsExportBPP(fif, bpp));
}

// FreeImage's format for path, or FIF_UNKNOWN when it cannot write such a
// picture in one.
FREE_IMAGE_FORMAT writableFormat(const char *path, FREE_IMAGE_TYPE type, int bpp) {
    FREE_IMAGE_FORMAT fif = FreeImageFormatOfName(path);
    return writesPicture(fif, type, bpp) ? fif : FIF_UNKNOWN;
}

// A growable file in memory for FreeImage's encoders. Bytes skipped by a
// seek past the end read as 0, as in a real file (FreeImage's own memory
// stream leaves them as whatever the heap held, so the same picture would not
// always give the same file).
struct MemoryFile {
    std::vector<BYTE> bytes;
    size_t pos = 0;
    bool failed = false;
};

unsigned DLL_CALLCONV memWrite(void *buffer, unsigned size, unsigned count, fi_handle h) {
    MemoryFile *m = static_cast<MemoryFile *>(h);
    const size_t n = (size_t)size * count;
    if (n == 0) return count;
    try {
        if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
    } catch (...) {
        m->failed = true;
        return 0;
    }
    memcpy(m->bytes.data() + m->pos, buffer, n);
    m->pos += n;
    return count;
}

unsigned DLL_CALLCONV memRead(void *buffer, unsigned size, unsigned count, fi_handle h) {
    MemoryFile *m = static_cast<MemoryFile *>(h);
    if (size == 0 || m->pos >= m->bytes.size()) return 0;
    size_t k = (m->bytes.size() - m->pos) / size;
    if (k > count) k = count;
    memcpy(buffer, m->bytes.data() + m->pos, k * size);
    m->pos += k * size;
    return (unsigned)k;
}

int DLL_CALLCONV memSeek(fi_handle h, long offset, int origin) {
    MemoryFile *m = static_cast<MemoryFile *>(h);
    const long long base = origin == SEEK_SET ? 0
                           : origin == SEEK_CUR ? (long long)m->pos
                                                : (long long)m->bytes.size();
    const long long to = base + offset;
    if (to < 0) return -1;
    m->pos = (size_t)to;
    return 0;
}

long DLL_CALLCONV memTell(fi_handle h) { return (long)static_cast<MemoryFile *>(h)->pos; }

// Encodes img in format fif into mem; false when the encoder fails.
bool encode(FREE_IMAGE_FORMAT fif, FIBITMAP *img, MemoryFile *mem) {
    FreeImageIO io;
    io.read_proc = memRead;
    io.write_proc = memWrite;
    io.seek_proc = memSeek;
    io.tell_proc = memTell;
    const BOOL encoded = FreeImage_SaveToHandle(fif, img, &io, (fi_handle)mem, 0);
    return encoded && !mem->failed && !mem->bytes.empty();
}

// FreeImage's save to a file answers TRUE on a full disk (its plugins do not
// check their writes), so the picture is encoded in memory and written by our
// own checked write beside the target, renamed over it only when complete.
int saveAndUnload(FREE_IMAGE_FORMAT fif, FIBITMAP *img, const char *path) {
    MemoryFile mem;
    const bool encoded = encode(fif, img, &mem);
    FreeImage_Unload(img);
    if (!encoded) return -2;
    return ReplaceFileWith(path, mem.bytes.data(), mem.bytes.size()) == 0 ? 0 : -2;
}

// The trial picture of a format offered for 16-bit grey: kTrialSide pixels a
// side (JPEG 2000 encodes no side below 32), every value of its own (a
// lossy coding cannot give them all back).
constexpr int kTrialSide = 64;

// Whether format fif stores a 16-bit grey picture as it is: it takes one,
// its encoder makes a file of one (a library built without a format's
// encoder still lists it) and the library reads the same values back from
// that file (JPEG 2000's default coding is lossy). JPEG XR is not tried: its
// encoder (jxrlib) copies between overlapping buffers, then makes nothing.
bool keepsUShortPicture(FREE_IMAGE_FORMAT fif) {
    if (fif == FIF_JXR || !writesPicture(fif, FIT_UINT16, 16)) return false;
    FIBITMAP *img = FreeImage_AllocateT(FIT_UINT16, kTrialSide, kTrialSide, 16, 0, 0, 0);
    if (!img) return false;
    uint32_t lcg = 12345;
    for (int r = 0; r < kTrialSide; ++r) {
        unsigned short *line = (unsigned short *)FreeImage_GetScanLine(img, r);
        for (int x = 0; x < kTrialSide; ++x) {
            lcg = lcg * 1664525u + 1013904223u;
            line[x] = (unsigned short)(lcg >> 16);
        }
    }
    MemoryFile mem;
    bool same = encode(fif, img, &mem);
    if (same) {
        FreeImageIO io;
        io.read_proc = memRead;
        io.write_proc = memWrite;
        io.seek_proc = memSeek;
        io.tell_proc = memTell;
        mem.pos = 0;
        // Read as its content says (a 16-bit picture named PBM is a PGM).
        const FREE_IMAGE_FORMAT stored = FreeImage_GetFileTypeFromHandle(&io, (fi_handle)&mem, 0);
        mem.pos = 0;
        FIBITMAP *back =
            stored == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromHandle(stored, &io, (fi_handle)&mem, 0);
        same = back && FreeImage_GetImageType(back) == FIT_UINT16 &&
               FreeImage_GetWidth(back) == (unsigned)kTrialSide && FreeImage_GetHeight(back) == (unsigned)kTrialSide;
        for (int r = 0; same && r < kTrialSide; ++r)
            same = memcmp(FreeImage_GetScanLine(back, r), FreeImage_GetScanLine(img, r),
                          sizeof(unsigned short) * kTrialSide) == 0;
        if (back) FreeImage_Unload(back);
    }
    FreeImage_Unload(img);
    return same;
}

// The formats of the 16-bit writers, in the library's order: found once per
// process (a few milliseconds), the first time one is asked for.
const std::vector<FREE_IMAGE_FORMAT> &uShortFormats() {
    static const std::vector<FREE_IMAGE_FORMAT> formats = [] {
        ImageLibraryReady();  // the trial loads print nothing
        std::vector<FREE_IMAGE_FORMAT> v;
        for (int k = 0; k < FreeImage_GetFIFCount(); ++k)
            if (keepsUShortPicture((FREE_IMAGE_FORMAT)k)) v.push_back((FREE_IMAGE_FORMAT)k);
        return v;
    }();
    return formats;
}

// The 16-bit writers' format for path, or FIF_UNKNOWN.
FREE_IMAGE_FORMAT uShortFormat(const char *path) {
    const FREE_IMAGE_FORMAT fif = FreeImageFormatOfName(path);
    const std::vector<FREE_IMAGE_FORMAT> &v = uShortFormats();
    return fif != FIF_UNKNOWN && std::find(v.begin(), v.end(), fif) != v.end() ? fif : FIF_UNKNOWN;
}

bool freeImageExtentsOk(long w, long h) { return w > 0 && h > 0 && w <= INT32_MAX && h <= INT32_MAX; }

// An 8-bit picture turned into the grey kind the scaling writers fill.
FIBITMAP *scaledTarget(long w, long h, bool sixteen) {
    FIBITMAP *b8 = FreeImage_Allocate((int)w, (int)h, 8, 0, 0, 0);
    if (!b8) return nullptr;
    FIBITMAP *img = sixteen ? FreeImage_ConvertToUINT16(b8) : FreeImage_ConvertToGreyscale(b8);
    FreeImage_Unload(b8);
    return img;
}

int writeScaledFreeImage(const char *path, long w, long h, const Tom_Real *const *img, float lo,
                         float hi, bool sixteen) {
    FREE_IMAGE_FORMAT fif = sixteen ? uShortFormat(path) : writableFormat(path, FIT_BITMAP, 8);
    if (fif == FIF_UNKNOWN) return -2;
    if (!freeImageExtentsOk(w, h)) return -1;
    FIBITMAP *out = scaledTarget(w, h, sixteen);
    if (!out) return -1;
    const float top = sixteen ? 4095.0f : 255.0f;
    const float scale = greyScale(top, hi - lo);
    for (long r = 0; r < h; ++r) {
        BYTE *line = FreeImage_GetScanLine(out, (int)(h - 1 - r));
        for (long x = 0; x < w; ++x) {
            const float v = img[r][x];
            unsigned g = v > hi ? (unsigned)top : v < lo ? 0u : clampTrunc(v, lo, scale, top);
            if (sixteen)
                ((unsigned short *)line)[x] = (unsigned short)g;
            else
                line[x] = (BYTE)g;
        }
    }
    return saveAndUnload(fif, out, path);
}

}  // namespace

// ------------------------------------------------------------------ TIFF

int WriteTiff(const char *path, long w, long h, const unsigned char *const *img) {
    ReplaceFile out;
    FILE *fp = openTiff(out, path, w, h, 8);
    if (!fp) return -16;
    fwrite(img[0], 1, (size_t)w * (size_t)h, fp);
    return commitChecked(out, -16);
}

int WriteTiff16bits(const char *path, long w, long h, const unsigned short *buf, int bottomUp) {
    ReplaceFile out;
    FILE *fp = openTiff(out, path, w, h, 16);
    if (!fp) return -16;
    if (bottomUp) {
        for (long r = h - 1; r >= 0 && !ferror(fp); --r) fwrite(buf + (size_t)r * (size_t)w, 2, (size_t)w, fp);
    } else {
        fwrite(buf, 2, (size_t)w * (size_t)h, fp);
    }
    return commitChecked(out, -16);
}

int WriteTiff16bitsCrop(const char *path, long stride, long /*unused*/, const unsigned short *buf,
                        long x0, long y0, long x1, long y1) {
    if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || x1 >= stride) return -16;
    const long w = x1 - x0 + 1, h = y1 - y0 + 1;
    ReplaceFile out;
    FILE *fp = openTiff(out, path, w, h, 16);
    if (!fp) return -16;
    for (long y = y0; y <= y1 && !ferror(fp); ++y) fwrite(buf + x0 + (size_t)y * (size_t)stride, 2, (size_t)w, fp);
    return commitChecked(out, -16);
}

int WriteTiffTom_Real(const char *path, long w, long h, const Tom_Real *const *img, float lo,
                      float hi) {
    if (!tiffExtentsOk(w, h, 1)) return -16;
    if (w > INT32_MAX || h > INT32_MAX) return -1;
    unsigned char **b = (unsigned char **)AmallocCore(0, 1, nullptr, 2, (int)h, (int)w);
    if (!b) return -1;
    const float scale = greyScale(255.0f, hi - lo);
    for (long r = 0; r < h; ++r)
        for (long x = 0; x < w; ++x) b[r][x] = (unsigned char)clampTrunc(img[r][x], lo, scale, 255.0f);
    int rc = WriteTiff(path, w, h, b);
    handmade_aligned_free(b);
    return rc;
}

int WriteTiffUS(const char *path, long w, long h, const unsigned short *const *img,
                unsigned short lo, unsigned short hi) {
    if (!tiffExtentsOk(w, h, 1)) return -16;
    if (w > INT32_MAX || h > INT32_MAX) return -1;
    unsigned char **b = (unsigned char **)AmallocCore(0, 1, nullptr, 2, (int)h, (int)w);
    if (!b) return -1;
    const float scale = greyScale(255.0f, (float)((int)hi - (int)lo));
    for (long r = 0; r < h; ++r)
        for (long x = 0; x < w; ++x) {
            const unsigned short v = img[r][x];
            if (v < lo) {
                b[r][x] = 0;
                continue;
            }
            const float t = (float)((int)v - (int)lo) * scale + 0.5f;
            b[r][x] = t > 255.0f ? 255 : t < 0.0f ? 0 : (unsigned char)t;
        }
    int rc = WriteTiff(path, w, h, b);
    handmade_aligned_free(b);
    if (rc) {
        fputs("Errore Write tif", stdout);
        fflush(stdout);
    }
    return rc;
}

// ------------------------------------------------------------------ b16

int Write_Head_b16(FILE *fp, long w, long h) {
    unsigned char hd[kB16Header];
    memcpy(hd, "PCO-", 4);
    le32(hd + 4, (uint32_t)(kB16Header + 2 * w * h));
    le32(hd + 8, kB16Header);
    le32(hd + 12, (uint32_t)w);
    le32(hd + 16, (uint32_t)h);
    le32(hd + 20, 0);
    fwrite(hd, 1, sizeof hd, fp);
    return 0;
}

int scrivib16(const char *path, long w, long h, const Tom_Real *const *img, float fill) {
    return writeB16(path, w, h, img, limitUShort(fill), toUShort);
}

int scrivib16Lim(const char *path, long w, long h, const Tom_Real *const *img, float lo,
                 float hi) {
    const unsigned short L = limitUShort(lo), H = limitUShort(hi);
    return writeB16(path, w, h, img, L, [L, H](float v) -> unsigned short {
        if (!(v > 0.0f)) return L;
        unsigned short t = toUShort(v);
        if (t > H) t = H;
        if (t < L) t = L;
        return t;
    });
}

// ------------------------------------------------------------------ FreeImage

bool FreeImageWritesUShort(const char *path) { return uShortFormat(path) != FIF_UNKNOWN; }

std::string FreeImageUShortExtensions() {
    std::vector<std::string> seen;
    std::string out;
    for (FREE_IMAGE_FORMAT fif : uShortFormats()) {
        const char *list = FreeImage_GetFIFExtensionList(fif);
        std::string names = list ? list : "";
        // Raw and text netpbm variants share their extension.
        for (size_t at = 0; at <= names.size();) {
            size_t comma = names.find(',', at);
            if (comma == std::string::npos) comma = names.size();
            const std::string ext = names.substr(at, comma - at);
            at = comma + 1;
            if (ext.empty() || std::find(seen.begin(), seen.end(), ext) != seen.end()) continue;
            seen.push_back(ext);
            out += (out.empty() ? "." : ", .") + ext;
        }
    }
    return out;
}

int QVWriteFreeImguShort(const char *path, long w, long h, const unsigned short *const *img) {
    FREE_IMAGE_FORMAT fif = uShortFormat(path);
    if (fif == FIF_UNKNOWN) return -2;
    if (!freeImageExtentsOk(w, h)) return -1;
    FIBITMAP *out = FreeImage_AllocateT(FIT_UINT16, (int)w, (int)h, 16, 0, 0, 0);
    if (!out) return -1;
    for (long r = 0; r < h; ++r)
        memcpy(FreeImage_GetScanLine(out, (int)(h - 1 - r)), img[r], sizeof(unsigned short) * (size_t)w);
    return saveAndUnload(fif, out, path);
}

int QVWriteFreeImgFloatTouShort(const char *path, long w, long h, const Tom_Real *const *img,
                                float lo, float hi) {
    return writeScaledFreeImage(path, w, h, img, lo, hi, true);
}

int QVWriteFreeImgFloatTouChar(const char *path, long w, long h, const Tom_Real *const *img,
                               float lo, float hi) {
    return writeScaledFreeImage(path, w, h, img, lo, hi, false);
}

// ------------------------------------------------------------------ mosaic

int ComponiMappeScriviImg(const char *path, const Tom_Real *const *const *const *maps, int R,
                          int C, int NR, int NC) {
    if (R < 1 || C < 1 || NR < 1 || NC < 1) return -1;
    const int64_t H64 = (int64_t)NR * (R + 1) - 1, W64 = (int64_t)NC * (C + 1) - 1;
    if (H64 > INT32_MAX || W64 > INT32_MAX) return -1;
    const int H = (int)H64, W = (int)W64;
    Tom_Real **m = (Tom_Real **)AmallocCore(0, sizeof(Tom_Real), nullptr, 2, H, W);
    if (!m) return -1;
    float lo = maps[0][0][0][0], hi = lo;
    for (int p = 0; p < NR; ++p)
        for (int q = 0; q < NC; ++q)
            for (int r = 0; r < R; ++r) {
                const Tom_Real *src = maps[p][q][r];
                memcpy(&m[p * (R + 1) + r][q * (C + 1)], src, sizeof(Tom_Real) * (size_t)C);
                for (int c = 0; c < C; ++c) {
                    if (src[c] < lo) lo = src[c];
                    if (src[c] > hi) hi = src[c];
                }
            }
    for (int p = 0; p < NR - 1; ++p)
        for (int x = 0; x < W; ++x) m[p * (R + 1) + R][x] = hi;
    for (int q = 0; q < NC - 1; ++q)
        for (int y = 0; y < H; ++y) m[y][q * (C + 1) + C] = hi;

    int rc = WriteTiffTom_Real(path, W, H, m, lo, hi);

    // The Tecplot copy is named in a buffer of our own: the caller's path may
    // be a literal or shared between threads.
    const size_t n = strlen(path);
    char *plt = (char *)malloc(n + 5);
    if (!plt) {
        handmade_aligned_free(m);
        return -1;
    }
    memcpy(plt, path, n);
    memcpy(plt + n, ".plt", 5);
    const char *names[3] = {"aa", "CC", "bb"};
    const Tom_Real *const *field = m;
    if (Tecoutput2D(plt, names, W, H, &field, 1, 0) < 0) rc = -11;
    free(plt);
    handmade_aligned_free(m);
    return rc;
}
