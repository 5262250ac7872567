// Tecplot field files for 2-D fields: the writers of one ordered zone in point
// order (text or binary version 7.1, "#!TDV71 ") and the reader used by the
// batch jobs to restart from a field file.
//
// Name table
//   nVar + 2 texts: entry 0 the title, entries 1..nVar the variable names in
//   file order, entry nVar + 1 the zone name. Writers only read it. The reader
//   makes it with AllocTecinputStringhe (nVar + 2 pointers, one 1024-byte
//   buffer per entry) and the caller releases it with DeallocTecinputStrighe or
//   DeallocTecinput.
//
// Text form
//   TITLE="t"\nVARIABLES="a","b"\nZONE T="z", I=%d, J=%d\n then one line per
//   grid point, I fastest, each value as "%g " and the line closed by " \n".
//   With no variable the VARIABLES line holds no quoted name, so that a reader
//   finds nVar 0 again.
//
// Binary form (host byte order, little-endian on the supported platform)
//   "#!TDV71 ", int32 1, title as coded string, int32 nVar, nVar coded names,
//   float32 299, zone name, int32 zone format (1 point order), int32 colour -1,
//   int32 IMax, JMax, KMax (I, J, 1), float32 357, float32 299, int32 0, nVar
//   int32 value formats (1 float32, 2 float64), then the values in point order.
//   A coded string is one int32 per character (the byte taken as signed) and a
//   terminating int32 0.
//
// Writers return 0, or -1 when the file cannot be created or a write fails
// (the stream's error flag and the close are checked, so a full disk is not
// reported as success). The new file is written beside the target under a
// temporary name and renamed over it only when complete: after a failure an
// earlier file of that name is left byte for byte and nothing else remains.
// They keep nothing between calls and may run in several threads on different
// files.
//
// Reader codes
//    0 file read; out-parameters set, the caller owns names and fields
//   -1 no memory
//   -2 binary file whose leading integer is not 1 (other byte order)
//   -3 the file cannot be opened
//   -4 binary file with a wrong zone or end-of-header marker
//   -5 2-D reader: the zone has K other than 1
//   -6 truncated or malformed file: counts or sizes that the file cannot hold,
//      a string, line or value missing, a text line longer than 1022 characters
//   -7 a layout this reader does not take: a zone stored in block order (2-D)
//      or a value format other than 1 and 2
//   On any failure the reader releases everything it made and closes the file;
//   the out-parameters are left untouched.
//   Header counts are checked against the file's size before anything is
//   allocated: the values the zone announces must be in the file, and the
//   names (one 1024-byte buffer each) and fields together may take at most 64
//   times the file's size plus 4 MB, so a small file declaring millions of
//   variables is refused (-6) before a name buffer is made. Strings longer than 1023 characters are cut to 1023 plus the
//   terminator and reading goes on. Each variable is read in its own value
//   format.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/TomTypes.h"

// Error codes of the field-file readers beyond those the batch jobs know.
constexpr int TEC_ERR_MEMORY = -1;
constexpr int TEC_ERR_BYTEORDER = -2;
constexpr int TEC_ERR_OPEN = -3;
constexpr int TEC_ERR_MARKER = -4;
constexpr int TEC_ERR_KMAX = -5;
constexpr int TEC_ERR_CORRUPT = -6;
constexpr int TEC_ERR_LAYOUT = -7;

// ------------------------------------------------------------------ writers

// Fields f[v][j][i], rows 1..J and columns 1..I (matrices with a border).
// ascii != 0 writes the text form, 0 the binary form. 0 or -1.
int Tecoutput(const char *path, const char *const *names, int I, int J,
              const Tom_Real *const *const *f, int nVar, int ascii);

// Fields indexed from 0: rows 0..J-1, columns 0..I-1. Writes ff (float32,
// format 1) when it is not null, else fd (float64, format 2). 0 or -1 (also
// when both are null and nVar > 0; nothing is created then).
int Tecoutput2DFloatDouble(const char *path, const char *const *names, int I, int J,
                           const float *const *const *ff, const double *const *const *fd,
                           int nVar, int ascii);

// Tecoutput2DFloatDouble with float fields only.
int Tecoutput2D(const char *path, const char *const *names, int I, int J,
                const float *const *const *ff, int nVar, int ascii);

// ------------------------------------------------------------------ reader

// Reads a text or "#!TDV71 " 2-D field file. Every field is an AmallocArray of
// (J + 2) x (I + 2) floats with the data in rows 1..J, columns 1..I and the
// border set to 0; the field table is a malloc'ed array of nVar pointers.
// Release with DeallocTecinput(names, fields, nVar), or take the matrices over
// (handmade_aligned_free each), free the table and DeallocTecinputStrighe the
// names. Codes above.
int Tecinput(const char *path, char ***names, int *I, int *J, Tom_Real ****fields, int *nVar);

// nVar + 2 entries, each a 1024-byte buffer holding "". *names is set at once;
// on failure -1 with the entries made so far in place for a release routine.
int AllocTecinputStringhe(char ***names, int nVar);
// nVar fields of (J + 2) x (I + 2) zeroed floats. *fields is set at once; on
// failure -1 with the fields made so far in place.
int AllocTecinputVaria(Tom_Real ****fields, int nVar, int I, int J);
// Releases every non-null entry 0..nVar+1 and the table; null names allowed.
int DeallocTecinputStrighe(char **names, int nVar);
// Releases the names as above and every non-null field 0..nVar-1 with the
// table; either may be null. Returns 0.
int DeallocTecinput(char **names, Tom_Real ***fields, int nVar);
// Closes fp when not null, releases names and fields, returns code.
int ErrTecinput(char **names, Tom_Real ***fields, int nVar, FILE *fp, int code);

// ------------------------------------------------ shared with the 3-D files
// The pieces of the file layout that the 3-D writers and reader reuse.

// Writes TITLE, VARIABLES and the zone line "\nZONE T="..", I=%d, J=%d" followed,
// when withK is non-zero, by ", K=%d", then "\n".
void TecScriviTestataTesto(FILE *fp, const char *const *names, int nVar, int I, int J, int K,
                           int withK);
// Writes one coded string.
void TecScriviStringa(FILE *fp, const char *s);
// Writes the version 7.1 header up to and including the value formats (each
// format code equal to valueFormat).
void TecScriviTestata71(FILE *fp, const char *const *names, int nVar, int zoneFormat,
                        int IMax, int JMax, int KMax, int valueFormat);

// A header as the reader found it.
struct TecTestata {
    FILE *fp = nullptr;       // positioned at the first value
    char **names = nullptr;   // nVar + 2 entries
    int nVar = 0;
    int binary = 0;
    int zoneFormat = 1;       // 1 point order, 0 block order (binary only)
    int dim[3] = {0, 0, 1};   // IMax, JMax, KMax as stated in the file
    int *formats = nullptr;   // binary: the nVar value formats (1 or 2)
    int64_t fileSize = 0;
    int64_t remaining = 0;    // bytes after the header
};

// Opens path and reads its header. withK: the text zone line may carry
// ", K=%d" (missing K reads as 1); without it a K other than 1 (binary or
// text) gives -5. Checks value formats (-7) and that the data the header
// announces fits in the file (-6; binary exactly, text by a lower bound).
// On failure everything is released and the code returned.
int TecLeggiTestata(const char *path, int withK, TecTestata *h);
// Closes the file and releases the formats; the names are released only when
// dropNames is non-zero (on success they go to the caller).
void TecRilasciaTestata(TecTestata *h, int dropNames);
// Non-zero when the names and nVar fields of cellsPerField floats are a sane
// allocation for this file: refuses headers whose zone needs far more memory
// than the file could ever fill (an empty zone with huge extents, say).
int TecAllocazioneAmmessa(const TecTestata *h, double cellsPerField);
// Reads one text data line of nVar values into out: 0, or -6.
int TecLeggiRigaValori(FILE *fp, int nVar, double *out);
// One stored value (format 1 float32, 2 float64) as a float.
float TecValore(const unsigned char *p, int format);
