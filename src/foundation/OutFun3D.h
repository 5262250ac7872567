// 3-D Tecplot field files and small grid writers: one ordered 3-D zone in
// point order (version 7.1) and in block order (version 7.1 and 11.2,
// "#!TDV112"), each writer also offering the text form; the 3-D reader; line
// averages as text; Surfer 6 binary grids ("DSBB"); a raw record dump.
//
// Fields of the writers: f[v][j][i][k] indexed from 0 (j < J, i < I, k < K),
// a table of J pointers to tables of I pointers to runs of K floats, as an
// AmallocArray has them. Name table and text form as for the 2-D files, the
// zone line carrying ", K=%d". Text lines go k outermost, then j, then i.
//
// Axes in the files: the point-order writer states IMax I, JMax J, KMax K with
// I fastest; the block-order writers state IMax K, JMax I, KMax J so that the
// array's innermost index is the file's fastest one and every run of K values
// goes out with one write. Tecinput3D reads both back to the same I, J, K and
// [j][i][k] placement.
//
// Writers return 0, or -1 when the file cannot be created or a write or the
// close fails; Tecoutput3DNew71Point returns -1000 when its scratch row cannot
// be allocated (before the file is created). They keep no state. Every writer
// of this file (grids and dumps too) puts the new file beside the target
// under a temporary name and renames it over only when complete: after a
// failure an earlier file of that name is left byte for byte and nothing else
// remains.
//
// Tecinput3D returns the codes of Tecinput (see OutFun.h) but -5: any K is
// taken. A text zone line without ", K=" reads as K = 1, so 2-D files are read
// too. Block order is taken only from binary files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/TomTypes.h"

// Point order, version 7.1 (zone format 1, IMax I, JMax J, KMax K).
int Tecoutput3DNew71Point(const char *path, const char *const *names, int I, int J, int K,
                          const Tom_Real *const *const *const *f, int nVar, int ascii);
// Block order, version 7.1 (zone format 0, IMax K, JMax I, KMax J).
int Tecoutput3DNew71(const char *path, const char *const *names, int I, int J, int K,
                     const Tom_Real *const *const *const *f, int nVar, int ascii);
// Block order, version 11.2 (IMax K, JMax I, KMax J), with each variable's
// value range (min, max as float64) before the data; an empty zone states the
// range 0, 0.
int Tecoutput3DNew(const char *path, const char *const *names, int I, int J, int K,
                   const Tom_Real *const *const *const *f, int nVar, int ascii);

// Reads a text or "#!TDV71 " file (point or block order). Every field is an
// AmallocArray of (J + 2) x (I + 2) x (K + 2) zeroed floats, the data at
// [1..J][1..I][1..K]; the field table is a malloc'ed array of nVar pointers.
// Release with DeallocTecinput3D. The out-parameters are set only on 0.
int Tecinput3D(const char *path, char ***names, int *I, int *J, int *K, Tom_Real *****fields,
               int *nVar);
// nVar zeroed fields of (J + 2) x (I + 2) x (K + 2); *fields set at once; -1 at
// the first failure with the fields made so far left in the table.
int AllocTecinputVaria3D(Tom_Real *****fields, int nVar, int I, int J, int K);
// Releases the names (as DeallocTecinputStrighe) and every non-null field with
// the table; either may be null. Returns 0.
int DeallocTecinput3D(char **names, Tom_Real ****fields, int nVar);
// Closes fp when not null, releases names and fields, returns code.
int ErrTecinput3D(char **names, Tom_Real ****fields, int nVar, FILE *fp, int code);

// Line averages of f[v][j][i] over the inner rows 2..J-1 (mode 1, one line per
// column i = 2..I-1) or over the inner columns 2..I-1 (other modes, one line
// per row j = 2..J-1), "%g " per variable, lines closed by " \n". A header of
// "%s," per name and " \n" comes first when names is given. No line is written
// when there is nothing to average (either inner range empty). 0; -1 (file not
// created or not written whole).
int GraOutAvg(const char *path, const char *const *names, int I, int J,
              const Tom_Real *const *const *f, int nVar, int mode);

// Surfer 6 binary grid of ny rows of nx values: "DSBB", int16 nx, ny, float64
// xlo 1, xhi nx, ylo 1, yhi ny, zlo, zhi (extremes of the values), then the
// rows as float32. rows is float ** or, when isDouble != 0, double ** (written
// as float). -1 when the file cannot be created or nx, ny lie outside
// 1..32767 (the format's int16); else 0 when every write and the close
// succeeded, 1 otherwise.
int SurferBin(const char *path, int nx, int ny, int isDouble, const void *rows);

// Writes n as uint64 and then the 7*n uint16 values of records. 0; -16 when
// the file cannot be created or not written whole.
int WritePart(const char *path, uint64_t n, const uint16_t *records);
