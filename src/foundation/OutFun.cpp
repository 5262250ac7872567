// Tecplot 2-D field files: writers of one point-order zone and the reader.
#include "foundation/OutFun.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "foundation/SafeWrite.h"
#include "foundation/all_deall.h"

namespace {

const char kMagic71[8] = {'#', '!', 'T', 'D', 'V', '7', '1', ' '};
constexpr float kZoneMarker = 299.0f;
constexpr float kEohMarker = 357.0f;
constexpr int kLine = 1024;

void putI32(FILE *fp, int32_t v) { fwrite(&v, 4, 1, fp); }
void putF32(FILE *fp, float v) { fwrite(&v, 4, 1, fp); }

int getI32(FILE *fp, int32_t *v) { return fread(v, 4, 1, fp) == 1 ? 0 : -1; }
int getF32(FILE *fp, float *v) { return fread(v, 4, 1, fp) == 1 ? 0 : -1; }

// Markers are compared exactly: the writers put the exact value.
bool markerOk(float got, float want) { return got == want; }

// Reads a coded string into dst (kLine bytes), keeping the first 1023
// characters; the rest up to the terminating 0 is skipped. -6 when the file
// ends first.
int readCodedString(FILE *fp, char *dst) {
    int n = 0;
    for (;;) {
        int32_t c;
        if (getI32(fp, &c)) return TEC_ERR_CORRUPT;
        if (c == 0) break;
        if (n < kLine - 1) dst[n++] = (char)(c & 0xFF);
    }
    dst[n] = '\0';
    return 0;
}

// Copies the text between the first two double quotes at or after *p into
// dst and moves *p past the closing quote. -6 without such a pair.
int quoted(const char **p, char *dst) {
    const char *a = strchr(*p, '"');
    if (!a) return TEC_ERR_CORRUPT;
    const char *b = strchr(a + 1, '"');
    if (!b) return TEC_ERR_CORRUPT;
    size_t n = (size_t)(b - a - 1);
    if (n > (size_t)kLine - 1) n = kLine - 1;
    memcpy(dst, a + 1, n);
    dst[n] = '\0';
    *p = b + 1;
    return 0;
}

// One text line into buf (kLine bytes). -6 at end of file or when the line
// does not fit (longer than 1022 characters plus its newline).
int readLine(FILE *fp, char *buf) {
    if (!fgets(buf, kLine, fp)) return TEC_ERR_CORRUPT;
    size_t n = strlen(buf);
    if (n == (size_t)kLine - 1 && buf[n - 1] != '\n' && !feof(fp)) return TEC_ERR_CORRUPT;
    return 0;
}

int64_t fileSizeOf(FILE *fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

// The memory a file may make the reader take: a fixed allowance plus a
// multiple of its size. Any zone the writers produce needs at most 27 times
// the file's bytes (border rings included); the fixed part covers empty zones
// and a few hundred variables whatever their names' lengths.
double allocationAllowance(int64_t fileSize) { return 64.0 * (double)fileSize + 4194304.0; }

// Every variable's name is kept in a buffer of its own, however short it is
// in the file (an empty name takes 4 bytes there, kLine in memory).
double namesBytes(int nVar) { return ((double)nVar + 2.0) * (double)(kLine + sizeof(char *)); }

int failHeader(TecTestata *h, int code) {
    TecRilasciaTestata(h, 1);
    return code;
}

int readBinaryHeader(TecTestata *h, int withK) {
    FILE *fp = h->fp;
    int32_t one;
    if (getI32(fp, &one)) return failHeader(h, TEC_ERR_CORRUPT);
    if (one != 1) return failHeader(h, TEC_ERR_BYTEORDER);
    char title[kLine];
    int rc = readCodedString(fp, title);
    if (rc) return failHeader(h, rc);
    int32_t nVar;
    if (getI32(fp, &nVar)) return failHeader(h, TEC_ERR_CORRUPT);
    // Every name and every value format takes at least 4 bytes each.
    int64_t left = h->fileSize - (int64_t)ftell(fp);
    if (nVar < 0 || (int64_t)nVar * 8 > left) return failHeader(h, TEC_ERR_CORRUPT);
    // A file of empty names would otherwise take about 130 times its size in
    // name buffers: refused before any of them is made.
    if (namesBytes(nVar) > allocationAllowance(h->fileSize)) return failHeader(h, TEC_ERR_CORRUPT);
    h->nVar = nVar;
    if (AllocTecinputStringhe(&h->names, nVar)) return failHeader(h, TEC_ERR_MEMORY);
    strcpy(h->names[0], title);
    for (int v = 1; v <= nVar; ++v)
        if ((rc = readCodedString(fp, h->names[v]))) return failHeader(h, rc);
    float m;
    if (getF32(fp, &m)) return failHeader(h, TEC_ERR_CORRUPT);
    if (!markerOk(m, kZoneMarker)) return failHeader(h, TEC_ERR_MARKER);
    if ((rc = readCodedString(fp, h->names[nVar + 1]))) return failHeader(h, rc);
    int32_t zf, colour, d[3];
    if (getI32(fp, &zf) || getI32(fp, &colour) || getI32(fp, &d[0]) || getI32(fp, &d[1]) ||
        getI32(fp, &d[2]))
        return failHeader(h, TEC_ERR_CORRUPT);
    if (!withK && d[2] != 1) return failHeader(h, TEC_ERR_KMAX);
    float eoh, zm;
    if (getF32(fp, &eoh) || getF32(fp, &zm)) return failHeader(h, TEC_ERR_CORRUPT);
    if (!markerOk(eoh, kEohMarker) || !markerOk(zm, kZoneMarker))
        return failHeader(h, TEC_ERR_MARKER);
    int32_t reserved;
    if (getI32(fp, &reserved)) return failHeader(h, TEC_ERR_CORRUPT);
    h->formats = (int *)malloc(sizeof(int) * (size_t)(nVar > 0 ? nVar : 1));
    if (!h->formats) return failHeader(h, TEC_ERR_MEMORY);
    int64_t pointBytes = 0;
    for (int v = 0; v < nVar; ++v) {
        int32_t f;
        if (getI32(fp, &f)) return failHeader(h, TEC_ERR_CORRUPT);
        if (f != 1 && f != 2) return failHeader(h, TEC_ERR_LAYOUT);
        h->formats[v] = f;
        pointBytes += f == 1 ? 4 : 8;
    }
    if (zf != 0 && zf != 1) return failHeader(h, TEC_ERR_LAYOUT);
    if (!withK && zf != 1) return failHeader(h, TEC_ERR_LAYOUT);
    for (int k = 0; k < 3; ++k)
        if (d[k] < 0 || d[k] > INT_MAX - 2) return failHeader(h, TEC_ERR_CORRUPT);
    h->zoneFormat = zf;
    h->dim[0] = d[0];
    h->dim[1] = d[1];
    h->dim[2] = d[2];
    h->remaining = h->fileSize - (int64_t)ftell(fp);
    // The values the header announces must all be in the file. Computed in
    // double: the product of three 31-bit counts does not fit 64 bits.
    double need = (double)d[0] * (double)d[1] * (double)d[2] * (double)pointBytes;
    if (need > (double)h->remaining) return failHeader(h, TEC_ERR_CORRUPT);
    return 0;
}

int readTextHeader(TecTestata *h, int withK) {
    FILE *fp = h->fp;
    char l1[kLine], l2[kLine], l3[kLine];
    if (readLine(fp, l1) || readLine(fp, l2) || readLine(fp, l3))
        return failHeader(h, TEC_ERR_CORRUPT);
    char title[kLine];
    const char *p = l1;
    if (quoted(&p, title)) return failHeader(h, TEC_ERR_CORRUPT);
    int quotes = 0;
    for (const char *q = l2; *q; ++q) quotes += *q == '"';
    int nVar = quotes / 2;
    h->nVar = nVar;
    if (AllocTecinputStringhe(&h->names, nVar)) return failHeader(h, TEC_ERR_MEMORY);
    strcpy(h->names[0], title);
    p = l2;
    for (int v = 1; v <= nVar; ++v)
        if (quoted(&p, h->names[v])) return failHeader(h, TEC_ERR_CORRUPT);
    p = l3;
    if (quoted(&p, h->names[nVar + 1])) return failHeader(h, TEC_ERR_CORRUPT);
    int I, J, K = 1, used = 0;
    if (sscanf(p, ", I=%d, J=%d%n", &I, &J, &used) != 2) return failHeader(h, TEC_ERR_CORRUPT);
    int k;
    if (sscanf(p + used, ", K=%d", &k) == 1) K = k;
    if (!withK && K != 1) return failHeader(h, TEC_ERR_KMAX);
    if (I < 0 || J < 0 || K < 0 || I > INT_MAX - 2 || J > INT_MAX - 2 || K > INT_MAX - 2)
        return failHeader(h, TEC_ERR_CORRUPT);
    h->dim[0] = I;
    h->dim[1] = J;
    h->dim[2] = K;
    h->remaining = h->fileSize - (int64_t)ftell(fp);
    // One line per point, at least one byte each ("\n"), and at least two
    // bytes per value: a file shorter than that cannot hold the zone.
    double perLine = nVar > 0 ? 2.0 * nVar : 1.0;
    if ((double)I * J * K * perLine > (double)h->remaining + 1.0)
        return failHeader(h, TEC_ERR_CORRUPT);
    return 0;
}

template <typename T>
void writeText(FILE *fp, const char *const *names, int I, int J, int nVar, int base,
               const T *const *const *f) {
    TecScriviTestataTesto(fp, names, nVar, I, J, 1, 0);
    if (I <= 0 || J <= 0) return;
    for (int j = base; j < J + base; ++j)
        for (int i = base; i < I + base; ++i) {
            for (int v = 0; v < nVar; ++v) fprintf(fp, "%g ", (double)f[v][j][i]);
            fputs(" \n", fp);
        }
}

// Point-order data: every row's I points gathered and written with one call.
template <typename T>
int writeBinaryData(FILE *fp, int I, int J, int nVar, int base, const T *const *const *f) {
    if (I <= 0 || J <= 0 || nVar <= 0) return 0;
    T *row = (T *)malloc(sizeof(T) * (size_t)I * (size_t)nVar);
    if (!row) return -1;
    for (int j = base; j < J + base; ++j) {
        T *p = row;
        for (int i = base; i < I + base; ++i)
            for (int v = 0; v < nVar; ++v) *p++ = f[v][j][i];
        // A full disk: the rest would fail too.
        if (fwrite(row, sizeof(T), (size_t)I * (size_t)nVar, fp) != (size_t)I * (size_t)nVar) break;
    }
    free(row);
    return 0;
}

}  // namespace

// ------------------------------------------------------------ shared pieces

void TecScriviTestataTesto(FILE *fp, const char *const *names, int nVar, int I, int J, int K,
                           int withK) {
    fprintf(fp, "TITLE=\"%s\"\n", names[0]);
    fputs("VARIABLES=", fp);
    for (int v = 1; v <= nVar; ++v) {
        if (v > 1) fputc(',', fp);
        fprintf(fp, "\"%s\"", names[v]);
    }
    if (withK)
        fprintf(fp, "\nZONE T=\"%s\", I=%d, J=%d, K=%d\n", names[nVar + 1], I, J, K);
    else
        fprintf(fp, "\nZONE T=\"%s\", I=%d, J=%d\n", names[nVar + 1], I, J);
}

void TecScriviStringa(FILE *fp, const char *s) {
    for (; *s; ++s) putI32(fp, (int32_t)(signed char)*s);
    putI32(fp, 0);
}

void TecScriviTestata71(FILE *fp, const char *const *names, int nVar, int zoneFormat, int IMax,
                        int JMax, int KMax, int valueFormat) {
    fwrite(kMagic71, 1, 8, fp);
    putI32(fp, 1);
    TecScriviStringa(fp, names[0]);
    putI32(fp, nVar);
    for (int v = 1; v <= nVar; ++v) TecScriviStringa(fp, names[v]);
    putF32(fp, kZoneMarker);
    TecScriviStringa(fp, names[nVar + 1]);
    putI32(fp, zoneFormat);
    putI32(fp, -1);
    putI32(fp, IMax);
    putI32(fp, JMax);
    putI32(fp, KMax);
    putF32(fp, kEohMarker);
    putF32(fp, kZoneMarker);
    putI32(fp, 0);
    for (int v = 0; v < nVar; ++v) putI32(fp, valueFormat);
}

int TecLeggiTestata(const char *path, int withK, TecTestata *h) {
    *h = TecTestata();
    FILE *fp = fopen(path, "rb");
    if (!fp) return TEC_ERR_OPEN;
    h->fp = fp;
    h->fileSize = fileSizeOf(fp);
    if (h->fileSize < 0) return failHeader(h, TEC_ERR_OPEN);
    char magic[8];
    if (fread(magic, 1, 8, fp) == 8 && memcmp(magic, kMagic71, 8) == 0) {
        h->binary = 1;
        return readBinaryHeader(h, withK);
    }
    fclose(fp);
    h->fp = fp = fopen(path, "r");
    if (!fp) return TEC_ERR_OPEN;
    return readTextHeader(h, withK);
}

void TecRilasciaTestata(TecTestata *h, int dropNames) {
    if (h->fp) fclose(h->fp);
    h->fp = nullptr;
    free(h->formats);
    h->formats = nullptr;
    if (dropNames) DeallocTecinputStrighe(h->names, h->nVar);
    h->names = nullptr;
}

int TecAllocazioneAmmessa(const TecTestata *h, double cellsPerField) {
    // The names already made count against the same allowance.
    double bytes = cellsPerField * 4.0 * (double)h->nVar + namesBytes(h->nVar);
    return bytes <= allocationAllowance(h->fileSize);
}

int TecLeggiRigaValori(FILE *fp, int nVar, double *out) {
    char line[kLine];
    if (readLine(fp, line)) return TEC_ERR_CORRUPT;
    const char *p = line;
    for (int v = 0; v < nVar; ++v) {
        char *end;
        double x = strtod(p, &end);
        if (end == p) return TEC_ERR_CORRUPT;
        if (*end != ' ' && *end != '\t' && *end != '\n' && *end != '\r' && *end != '\0')
            return TEC_ERR_CORRUPT;
        out[v] = x;
        p = end;
    }
    return 0;
}

float TecValore(const unsigned char *p, int format) {
    if (format == 2) {
        double d;
        memcpy(&d, p, 8);
        return (float)d;
    }
    float f;
    memcpy(&f, p, 4);
    return f;
}

// ------------------------------------------------------------------ writers

// The writers put the new file beside the old one and rename it over only
// when every write and the close succeeded: a full disk leaves the earlier
// file as it was.
int Tecoutput(const char *path, const char *const *names, int I, int J,
              const Tom_Real *const *const *f, int nVar, int ascii) {
    ReplaceFile out;
    if (!out.Open(path)) return -1;
    if (ascii) {
        writeText(out.fp(), names, I, J, nVar, 1, f);
    } else {
        TecScriviTestata71(out.fp(), names, nVar, 1, I, J, 1, 1);
        if (writeBinaryData(out.fp(), I, J, nVar, 1, f)) return -1;
    }
    return out.Commit() == 0 ? 0 : -1;
}

int Tecoutput2DFloatDouble(const char *path, const char *const *names, int I, int J,
                           const float *const *const *ff, const double *const *const *fd,
                           int nVar, int ascii) {
    if (!ff && !fd && nVar > 0) return -1;
    ReplaceFile out;
    if (!out.Open(path)) return -1;
    if (ascii) {
        if (ff)
            writeText(out.fp(), names, I, J, nVar, 0, ff);
        else
            writeText(out.fp(), names, I, J, nVar, 0, fd);
    } else {
        TecScriviTestata71(out.fp(), names, nVar, 1, I, J, 1, ff ? 1 : 2);
        const int rc = ff ? writeBinaryData(out.fp(), I, J, nVar, 0, ff)
                          : writeBinaryData(out.fp(), I, J, nVar, 0, fd);
        if (rc) return -1;
    }
    return out.Commit() == 0 ? 0 : -1;
}

int Tecoutput2D(const char *path, const char *const *names, int I, int J,
                const float *const *const *ff, int nVar, int ascii) {
    return Tecoutput2DFloatDouble(path, names, I, J, ff, nullptr, nVar, ascii);
}

// ------------------------------------------------------------------ reader

int AllocTecinputStringhe(char ***names, int nVar) {
    if (nVar < 0) return -1;
    size_t n = (size_t)nVar + 2;
    char **t = (char **)malloc(sizeof(char *) * n);
    *names = t;
    if (!t) return -1;
    for (size_t e = 0; e < n; ++e) t[e] = nullptr;
    for (size_t e = 0; e < n; ++e) {
        t[e] = (char *)calloc(kLine, 1);
        if (!t[e]) return -1;
    }
    return 0;
}

int AllocTecinputVaria(Tom_Real ****fields, int nVar, int I, int J) {
    if (nVar < 0) return -1;
    Tom_Real ***t = (Tom_Real ***)malloc(sizeof(Tom_Real **) * (size_t)(nVar > 0 ? nVar : 1));
    *fields = t;
    if (!t) return -1;
    for (int v = 0; v < nVar; ++v) t[v] = nullptr;
    for (int v = 0; v < nVar; ++v) {
        t[v] = (Tom_Real **)AmallocCore(1, sizeof(Tom_Real), nullptr, 2, J + 2, I + 2);
        if (!t[v]) return -1;
    }
    return 0;
}

int DeallocTecinputStrighe(char **names, int nVar) {
    if (!names) return 0;
    for (int e = 0; e <= nVar + 1; ++e) free(names[e]);
    free(names);
    return 0;
}

int DeallocTecinput(char **names, Tom_Real ***fields, int nVar) {
    DeallocTecinputStrighe(names, nVar);
    if (fields) {
        for (int v = 0; v < nVar; ++v) handmade_aligned_free(fields[v]);
        free(fields);
    }
    return 0;
}

int ErrTecinput(char **names, Tom_Real ***fields, int nVar, FILE *fp, int code) {
    if (fp) fclose(fp);
    DeallocTecinput(names, fields, nVar);
    return code;
}

int Tecinput(const char *path, char ***names, int *I, int *J, Tom_Real ****fields, int *nVar) {
    TecTestata h;
    int rc = TecLeggiTestata(path, 0, &h);
    if (rc) return rc;
    const int nv = h.nVar, ni = h.dim[0], nj = h.dim[1];
    if (!TecAllocazioneAmmessa(&h, ((double)ni + 2) * ((double)nj + 2))) {
        TecRilasciaTestata(&h, 1);
        return TEC_ERR_CORRUPT;
    }
    Tom_Real ***f = nullptr;
    if (AllocTecinputVaria(&f, nv, ni, nj)) {
        FILE *fp = h.fp;
        h.fp = nullptr;
        char **nm = h.names;
        TecRilasciaTestata(&h, 0);
        return ErrTecinput(nm, f, nv, fp, TEC_ERR_MEMORY);
    }
    rc = 0;
    if (ni > 0 && nj > 0) {
        if (h.binary) {
            // One row of points per read, each variable in its own format.
            size_t pointBytes = 0;
            for (int v = 0; v < nv; ++v) pointBytes += h.formats[v] == 1 ? 4 : 8;
            size_t rowBytes = pointBytes * (size_t)ni;
            unsigned char *row = (unsigned char *)malloc(rowBytes > 0 ? rowBytes : 1);
            if (!row) rc = TEC_ERR_MEMORY;
            // Without variables a point stores nothing: there is nothing to
            // read, however many points the zone announces.
            for (int j = 1; j <= nj && !rc && rowBytes > 0; ++j) {
                if (fread(row, 1, rowBytes, h.fp) != rowBytes) {
                    rc = TEC_ERR_CORRUPT;
                    break;
                }
                const unsigned char *p = row;
                for (int i = 1; i <= ni; ++i)
                    for (int v = 0; v < nv; ++v) {
                        f[v][j][i] = TecValore(p, h.formats[v]);
                        p += h.formats[v] == 1 ? 4 : 8;
                    }
            }
            free(row);
        } else {
            double *vals = (double *)malloc(sizeof(double) * (size_t)(nv > 0 ? nv : 1));
            if (!vals) rc = TEC_ERR_MEMORY;
            for (int j = 1; j <= nj && !rc; ++j)
                for (int i = 1; i <= ni && !rc; ++i) {
                    rc = TecLeggiRigaValori(h.fp, nv, vals);
                    for (int v = 0; v < nv && !rc; ++v) f[v][j][i] = (Tom_Real)vals[v];
                }
            free(vals);
        }
    }
    char **nm = h.names;
    FILE *fp = h.fp;
    h.fp = nullptr;
    TecRilasciaTestata(&h, 0);
    if (rc) return ErrTecinput(nm, f, nv, fp, rc);
    fclose(fp);
    *names = nm;
    *I = ni;
    *J = nj;
    *fields = f;
    *nVar = nv;
    return 0;
}
