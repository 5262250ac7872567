// 3-D Tecplot files, line averages, Surfer grids and record dumps.
#include "foundation/OutFun3D.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/OutFun.h"
#include "foundation/SafeWrite.h"
#include "foundation/all_deall.h"

namespace {

void putI32(FILE *fp, int32_t v) { fwrite(&v, 4, 1, fp); }
void putF32(FILE *fp, float v) { fwrite(&v, 4, 1, fp); }
void putF64(FILE *fp, double v) { fwrite(&v, 8, 1, fp); }

void writeText3D(FILE *fp, const char *const *names, int I, int J, int K,
                 const Tom_Real *const *const *const *f, int nVar) {
    TecScriviTestataTesto(fp, names, nVar, I, J, K, 1);
    if (I <= 0 || J <= 0 || K <= 0) return;
    for (int k = 0; k < K; ++k)
        for (int j = 0; j < J; ++j)
            for (int i = 0; i < I; ++i) {
                for (int v = 0; v < nVar; ++v) fprintf(fp, "%g ", (double)f[v][j][i][k]);
                fputs(" \n", fp);
            }
}

// Block order: for each variable, for j, for i, the run of K values at once.
void writeBlocks(FILE *fp, int I, int J, int K, const Tom_Real *const *const *const *f, int nVar) {
    if (I <= 0 || J <= 0 || K <= 0) return;
    for (int v = 0; v < nVar; ++v)
        for (int j = 0; j < J; ++j)
            for (int i = 0; i < I; ++i)
                // A full disk: the rest would fail too (the stream keeps the error).
                if (fwrite(f[v][j][i], sizeof(Tom_Real), (size_t)K, fp) != (size_t)K) return;
}

// Closes, checks and renames the new file over the old one: 0 or -1.
int finish(ReplaceFile &out) { return out.Commit() == 0 ? 0 : -1; }

}  // namespace

// ------------------------------------------------------------------ writers

int Tecoutput3DNew71Point(const char *path, const char *const *names, int I, int J, int K,
                          const Tom_Real *const *const *const *f, int nVar, int ascii) {
    // The scratch row is allocated before the file is opened, so a -1000 return leaves no new file
    // behind.
    Tom_Real *row = nullptr;
    const bool data = I > 0 && J > 0 && K > 0 && nVar > 0;
    if (!ascii && data) {
        row = (Tom_Real *)malloc(sizeof(Tom_Real) * (size_t)I * (size_t)nVar);
        if (!row) return -1000;
    }
    ReplaceFile out;
    if (!out.Open(path)) {
        free(row);
        return -1;
    }
    FILE *fp = out.fp();
    if (ascii) {
        writeText3D(fp, names, I, J, K, f, nVar);
    } else {
        TecScriviTestata71(fp, names, nVar, 1, I, J, K, 1);
        // The stream's error flag is checked once per k. A short write below only breaks out of
        // the j loop, and this check then ends the k loop.
        if (data)
            for (int k = 0; k < K && !ferror(fp); ++k)
                for (int j = 0; j < J; ++j) {
                    Tom_Real *p = row;
                    for (int i = 0; i < I; ++i)
                        for (int v = 0; v < nVar; ++v) *p++ = f[v][j][i][k];
                    if (fwrite(row, sizeof(Tom_Real), (size_t)I * (size_t)nVar, fp) !=
                        (size_t)I * (size_t)nVar)
                        break;
                }
    }
    free(row);
    return finish(out);
}

int Tecoutput3DNew71(const char *path, const char *const *names, int I, int J, int K,
                     const Tom_Real *const *const *const *f, int nVar, int ascii) {
    ReplaceFile out;
    if (!out.Open(path)) return -1;
    FILE *fp = out.fp();
    if (ascii) {
        writeText3D(fp, names, I, J, K, f, nVar);
    } else {
        // Zone format 0 with the axes given as K, I, J. This makes the array's innermost k the
        // file's fastest index, so writeBlocks can send each run of K values in one write.
        TecScriviTestata71(fp, names, nVar, 0, K, I, J, 1);
        writeBlocks(fp, I, J, K, f, nVar);
    }
    return finish(out);
}

int Tecoutput3DNew(const char *path, const char *const *names, int I, int J, int K,
                   const Tom_Real *const *const *const *f, int nVar, int ascii) {
    ReplaceFile out;
    if (!out.Open(path)) return -1;
    FILE *fp = out.fp();
    if (ascii) {
        writeText3D(fp, names, I, J, K, f, nVar);
        return finish(out);
    }
    // The binary 11.2 header is written in host byte order through putI32, putF32 and putF64. A
    // failed write stays in the stream's error state and surfaces at finish.
    fwrite("#!TDV112", 1, 8, fp);
    putI32(fp, 1);
    putI32(fp, 0);
    // names[0] is written as the title, names[1..nVar] as the variables and names[nVar + 1] as the
    // zone name, so the table needs nVar + 2 entries.
    TecScriviStringa(fp, names[0]);
    putI32(fp, nVar);
    for (int v = 1; v <= nVar; ++v) TecScriviStringa(fp, names[v]);
    putF32(fp, 299.0f);
    TecScriviStringa(fp, names[nVar + 1]);
    putI32(fp, -1);   // parent zone
    putI32(fp, -1);   // strand
    putF64(fp, 0.0);  // solution time
    putI32(fp, -1);   // not used
    putI32(fp, 0);    // ordered zone
    putI32(fp, 0);    // values at the nodes
    putI32(fp, 0);    // raw face neighbours
    putI32(fp, 0);    // user face connections
    // The axes are K, I, J, matching the block order of writeBlocks.
    putI32(fp, K);
    putI32(fp, I);
    putI32(fp, J);
    putI32(fp, 0);    // no auxiliary data
    putF32(fp, 357.0f);
    putF32(fp, 299.0f);
    for (int v = 0; v < nVar; ++v) putI32(fp, 1);
    putI32(fp, 0);    // passive variables
    putI32(fp, 0);    // variable sharing
    putI32(fp, -1);   // connectivity sharing
    // The range pass runs only when every axis is positive; otherwise each variable's range stays
    // 0, 0.
    const bool any = I > 0 && J > 0 && K > 0;
    for (int v = 0; v < nVar; ++v) {
        // An empty zone has no value to start the search from.
        double lo = 0.0, hi = 0.0;
        if (any) {
            lo = hi = f[v][0][0][0];
            for (int j = 0; j < J; ++j)
                for (int i = 0; i < I; ++i)
                    for (int k = 0; k < K; ++k) {
                        const double x = f[v][j][i][k];
                        if (x < lo) lo = x;
                        if (x > hi) hi = x;
                    }
        }
        putF64(fp, lo);
        putF64(fp, hi);
    }
    writeBlocks(fp, I, J, K, f, nVar);
    return finish(out);
}

// ------------------------------------------------------------------ reader

int AllocTecinputVaria3D(Tom_Real *****fields, int nVar, int I, int J, int K) {
    // A negative count returns before *fields is touched.
    if (nVar < 0) return -1;
    // At least one slot is requested, so nVar = 0 still yields a real table for DeallocTecinput3D.
    Tom_Real ****t = (Tom_Real ****)malloc(sizeof(Tom_Real ***) * (size_t)(nVar > 0 ? nVar : 1));
    *fields = t;
    if (!t) return -1;
    // Every entry is nulled first, so a failure part-way leaves the later slots null rather than
    // undefined for the release.
    for (int v = 0; v < nVar; ++v) t[v] = nullptr;
    for (int v = 0; v < nVar; ++v) {
        // The extents are J + 2, I + 2, K + 2, leaving a one-cell border around the data, which
        // the reader puts at indices 1..J, 1..I, 1..K.
        t[v] = (Tom_Real ***)AmallocCore(1, sizeof(Tom_Real), nullptr, 3, J + 2, I + 2, K + 2);
        if (!t[v]) return -1;
    }
    return 0;
}

int DeallocTecinput3D(char **names, Tom_Real ****fields, int nVar) {
    DeallocTecinputStrighe(names, nVar);
    if (fields) {
        for (int v = 0; v < nVar; ++v) handmade_aligned_free(fields[v]);
        free(fields);
    }
    return 0;
}

int ErrTecinput3D(char **names, Tom_Real ****fields, int nVar, FILE *fp, int code) {
    if (fp) fclose(fp);
    DeallocTecinput3D(names, fields, nVar);
    return code;
}

int Tecinput3D(const char *path, char ***names, int *I, int *J, int *K, Tom_Real *****fields,
               int *nVar) {
    TecTestata h;
    // A nonzero code from the header read is passed straight back, and nothing is allocated in
    // that case.
    int rc = TecLeggiTestata(path, 1, &h);
    if (rc) return rc;
    const int nv = h.nVar;
    const bool block = h.binary && h.zoneFormat == 0;
    // The block writers put the array's innermost index (k) on the file's I.
    const int ni = block ? h.dim[1] : h.dim[0];
    const int nj = block ? h.dim[2] : h.dim[1];
    const int nk = block ? h.dim[0] : h.dim[2];
    char **nm = h.names;
    FILE *fp = h.fp;
    int *formats = h.formats;
    // Ownership of the stream, the format table and the names moves to locals. From here every
    // exit releases them through ErrTecinput3D, or through free for formats.
    h.fp = nullptr;
    h.formats = nullptr;
    h.names = nullptr;
    // The size is computed in double so that the three extents plus borders cannot overflow int
    // before the admission test.
    if (!TecAllocazioneAmmessa(&h, ((double)ni + 2) * ((double)nj + 2) * ((double)nk + 2))) {
        free(formats);
        return ErrTecinput3D(nm, nullptr, nv, fp, -6);
    }
    Tom_Real ****f = nullptr;
    if (AllocTecinputVaria3D(&f, nv, ni, nj, nk)) {
        free(formats);
        return ErrTecinput3D(nm, f, nv, fp, -1);
    }
    rc = 0;
    if (ni > 0 && nj > 0 && nk > 0 && nv > 0) {
        if (h.binary) {
            size_t pointBytes = 0;
            // Format 1 takes 4 bytes and any other format 8. For example, formats {1, 2} give 12
            // bytes per point.
            for (int v = 0; v < nv; ++v) pointBytes += formats[v] == 1 ? 4 : 8;
            // Point order: one run of I points per read; block order: one run
            // of K values of one variable per read.
            const size_t runBytes = block ? (size_t)nk * 8 : (size_t)ni * pointBytes;
            unsigned char *run = (unsigned char *)malloc(runBytes);
            if (!run) rc = -1;
            if (!rc && !block) {
                // The loops start at 1 so that the data lands inside the border.
                for (int k = 1; k <= nk && !rc; ++k)
                    for (int j = 1; j <= nj && !rc; ++j) {
                        if (fread(run, 1, runBytes, fp) != runBytes) {
                            rc = -6;
                            break;
                        }
                        const unsigned char *p = run;
                        for (int i = 1; i <= ni; ++i)
                            for (int v = 0; v < nv; ++v) {
                                f[v][j][i][k] = TecValore(p, formats[v]);
                                p += formats[v] == 1 ? 4 : 8;
                            }
                    }
            } else if (!rc) {
                for (int v = 0; v < nv && !rc; ++v) {
                    // Each variable's own width sets how many bytes one k-run takes in block
                    // order.
                    const size_t w = formats[v] == 1 ? 4 : 8;
                    const size_t n = (size_t)nk * w;
                    for (int j = 1; j <= nj && !rc; ++j)
                        for (int i = 1; i <= ni; ++i) {
                            if (fread(run, 1, n, fp) != n) {
                                rc = -6;
                                break;
                            }
                            for (int k = 1; k <= nk; ++k)
                                f[v][j][i][k] = TecValore(run + (size_t)(k - 1) * w, formats[v]);
                        }
                }
            }
            free(run);
        } else {
            // In the text form each point is one line holding nv values, read k outermost, then j,
            // then i, as writeText3D writes them.
            double *vals = (double *)malloc(sizeof(double) * (size_t)nv);
            if (!vals) rc = -1;
            for (int k = 1; k <= nk && !rc; ++k)
                for (int j = 1; j <= nj && !rc; ++j)
                    for (int i = 1; i <= ni && !rc; ++i) {
                        rc = TecLeggiRigaValori(fp, nv, vals);
                        for (int v = 0; v < nv && !rc; ++v) f[v][j][i][k] = (Tom_Real)vals[v];
                    }
            free(vals);
        }
    } else if (!h.binary && ni > 0 && nj > 0 && nk > 0) {
        // No variable: the points still have their (empty) lines.
        double dummy;
        // This consumes one line per point so that the file is read to the end of its data; a
        // binary file with no variables has nothing to skip.
        for (int64_t p = 0; p < (int64_t)ni * nj * nk && !rc; ++p) rc = TecLeggiRigaValori(fp, 0, &dummy);
    }
    free(formats);
    // On failure the names, fields and stream are all released, and no out-parameter is written.
    if (rc) return ErrTecinput3D(nm, f, nv, fp, rc);
    fclose(fp);
    *names = nm;
    *I = ni;
    *J = nj;
    *K = nk;
    *fields = f;
    *nVar = nv;
    return 0;
}

// ------------------------------------------------------------------ grids

int GraOutAvg(const char *path, const char *const *names, int I, int J,
              const Tom_Real *const *const *f, int nVar, int mode) {
    ReplaceFile out;
    if (!out.Open(path)) return -1;
    FILE *fp = out.fp();
    if (names) {
        // Only names[1..nVar] go into the header; names[0] is skipped.
        for (int v = 1; v <= nVar; ++v) fprintf(fp, "%s,", names[v]);
        fputs(" \n", fp);
    }
    // Both inner ranges must hold a value: one to walk, one to average over.
    if (I > 2 && J > 2) {
        // Mode 1 walks the inner columns and averages down the inner rows. For example, I = 5, J =
        // 4 gives nLines = 3 (i = 2..4) and nTerms = 2 (j = 2, 3).
        const int nLines = mode == 1 ? I - 2 : J - 2;
        const int nTerms = mode == 1 ? J - 2 : I - 2;
        for (int a = 2; a < nLines + 2; ++a) {
            for (int v = 0; v < nVar; ++v) {
                double s = 0.0;
                // Mode 1 reads f[v][row b][column a]; the other modes read f[v][row a][column b].
                for (int b = 2; b < nTerms + 2; ++b) s += mode == 1 ? f[v][b][a] : f[v][a][b];
                fprintf(fp, "%g ", s / nTerms);
            }
            fputs(" \n", fp);
        }
    }
    return finish(out);
}

int SurferBin(const char *path, int nx, int ny, int isDouble, const void *rows) {
    // The check also makes the int16 casts below exact.
    if (nx < 1 || ny < 1 || nx > 32767 || ny > 32767) return -1;
    const float *const *fr = (const float *const *)rows;
    const double *const *dr = (const double *const *)rows;
    // The rows are read as float or double according to isDouble, and each value is narrowed to
    // float.
    auto at = [&](int r, int c) -> float { return isDouble ? (float)dr[r][c] : fr[r][c]; };
    // The extremes start from the first value, which exists because nx and ny are at least 1.
    float zlo = at(0, 0), zhi = zlo;
    for (int r = 0; r < ny; ++r)
        for (int c = 0; c < nx; ++c) {
            const float z = at(r, c);
            if (z < zlo) zlo = z;
            if (z > zhi) zhi = z;
        }
    // The row buffer is allocated before the file is opened, so its failure leaves no new file.
    float *row = (float *)malloc(sizeof(float) * (size_t)nx);
    if (!row) return -1;
    ReplaceFile out;
    if (!out.Open(path)) {
        free(row);
        return -1;
    }
    FILE *fp = out.fp();
    fwrite("DSBB", 1, 4, fp);
    const int16_t sx = (int16_t)nx, sy = (int16_t)ny;
    fwrite(&sx, 2, 1, fp);
    fwrite(&sy, 2, 1, fp);
    // The x range is stated as 1..nx and the y range as 1..ny.
    putF64(fp, 1.0);
    putF64(fp, (double)nx);
    putF64(fp, 1.0);
    putF64(fp, (double)ny);
    putF64(fp, zlo);
    putF64(fp, zhi);
    for (int r = 0; r < ny; ++r) {
        for (int c = 0; c < nx; ++c) row[c] = at(r, c);
        fwrite(row, sizeof(float), (size_t)nx, fp);
    }
    free(row);
    // A failed commit returns 1 here, unlike the -1 of the other failures.
    return out.Commit() == 0 ? 0 : 1;
}

int WritePart(const char *path, uint64_t n, const uint16_t *records) {
    // Each record is 7 uint16 values, or 14 bytes. The bound keeps n * 7 elements, and their byte
    // count, within size_t.
    if (n > SIZE_MAX / 14) return -16;
    ReplaceFile out;
    if (!out.Open(path)) return -16;
    // The count is written as 8 bytes in host byte order.
    fwrite(&n, sizeof n, 1, out.fp());
    // When n is 0 the records pointer is not read.
    if (n > 0) fwrite(records, sizeof(uint16_t), (size_t)n * 7, out.fp());
    return out.Commit() == 0 ? 0 : -16;
}
