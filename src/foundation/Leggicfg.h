// Line readers of the configuration and constants files, the vector helpers
// that the file readers use to expand values, zero-padded numbering of file
// names and the writability probe of output directories.
//
// Line syntax: line 1 is the tag (its first 8 bytes name the file kind and
// version). Then one value per line: the value, a comma, a free description.
// Lines starting with '%' are comments, skipped wherever a value is expected
// but counted in the line numbers. A vector is written '[e1 e2 ...], text'
// (blanks or tabs between elements, ']' before the first comma); the first
// '+' inside the brackets ends the list and marks the vector, and a '+'
// right after ']' marks it too. A '+' that follows 'e' or 'E' belongs to an
// exponent ('[1e+3 5]' holds two values) and is not a marker.
//
// Results of every reader taking a FILE* (except LeggiCfgTag):
//   > 0  lines consumed by the call, comment lines included;
//   < 0  minus the lines consumed, the failing line included (at end of file
//        as if the missing line had been read).
// A file reader that keeps the total T of lines consumed by its successful
// calls reports the failing line of the file (tag = line 1) as result-T-1.
// A blank value (', text') succeeds and leaves the target unchanged, so that
// the default set before reading stays. A line longer than the buffer
// (MAX_CHAR - 1 characters plus its newline) fails; the rest of that line is
// skipped, so a following call reads the next line of the file.
//
// Threads: the line buffers below are per thread, so different threads may
// read different files at once; one file is read by one thread. The buffer
// readers and LeggiCfgIsFinalPlus look at the last line read by the calling
// thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/TomTypes.h"

// The line last read, as the reader left it (cut at its first comma by the
// scalar readers, at ']' by the vector readers), the parse position in it,
// and the element token being converted by a vector reader.
extern thread_local char dum[MAX_CHAR];
extern thread_local char *pdum;
extern thread_local char dum1[MAX_CHAR];

// Reads the next line (comments not skipped) and returns its first 8 bytes
// as one value in *tag (bytes past a short line are 0, so a short first line
// matches no tag). Returns 0, or -1 at end of file or with a NULL argument.
int LeggiCfgTag(FILE *f, uint64_t *tag);

// Scalar readers: the text before the first comma is converted as a decimal
// integer (text after the number ignored), long, float or double; an
// integer out of the range of its type does not convert. Nothing converted:
// failure, target unchanged.
int LeggiCfgInt(FILE *f, int *v);
int LeggiCfgLong(FILE *f, long *v);
int LeggiCfgFloat(FILE *f, float *v);
int LeggiCfgDouble(FILE *f, double *v);
int LeggiCfg_Tom_Real(FILE *f, Tom_Real *v);  // read as double, stored as Tom_Real
// Copies the text before the first comma exactly as written (blanks kept)
// into dst, a MAX_CHAR buffer; dst is untouched on failure.
int LeggiCfgStringa(FILE *f, char *dst);
// Consumes the next value line.
int LeggiCfgSaltaLinea(FILE *f);

// Vector readers: on success *vec becomes a new C-allocator array (release
// with free), NULL for '[]', and *n its element count. *vec must be NULL or
// a C-allocator array on entry: the array it held is released when it is
// replaced (also when a bad element makes the call fail, leaving *vec NULL
// and *n the count of elements converted before it). A line that is not a
// vector line (such as '16, window size') fails leaving *vec, *n and the
// line in dum untouched, so that a buffer reader can take the scalar.
int LeggiCfgVectInt(FILE *f, int **vec, int *n);
int LeggiCfgVectInt32(FILE *f, int32_t **vec, int *n);
int LeggiCfgVectFloat(FILE *f, float **vec, int *n);
int LeggiCfgVectDouble(FILE *f, double **vec, int *n);
int LeggiCfgVectTom_Real(FILE *f, Tom_Real **vec, int *n);  // via double

// Buffer readers: cut the last line read at its first comma and convert the
// text before it. 1 on success (blank value: target unchanged), -1 when the
// line holds no comma or nothing converts.
int LeggiCfgIntBuffer(int *v);
int LeggiCfgDoubleBuffer(double *v);
// 1 when the last vector line read carried the '+' marker, else 0 (also
// after a scalar read).
int LeggiCfgIsFinalPlus();

// Building blocks. Value-line search: lines consumed, or the bitwise NOT of
// the comment lines read before the failing line. On success the line is cut
// at its first comma and pdum points there.
int LeggiCfgHelper1(FILE *f);
// Vector-line search, same results; on success the line is cut at ']' (and
// at the '+' marker) and pdum points right after '['.
int LeggiCfgVectHelper1(FILE *f);
// 0 when only blanks and tabs remain at pdum; otherwise releases *vec, sets
// it to NULL and returns -1.
int LeggiCfgVectHelper2(void **vec);

// Vector utilities on C-allocator arrays of elements of size bytes. On a
// failed resize the vector is left as it was.
// n < newN: grows to newN copying element n-1 into the new tail; returns
// newN, n when n >= newN, -2 when n <= 0 or *vec is NULL, -1 on failure.
int extendVect(void **vec, int n, int newN, int size);
// Resizes to n copies of elem; returns n, -1 on failure or n <= 0.
int allAndCopiaInVect(void **vec, int n, int size, const void *elem);
// The first element of index 1..n-1 equal (bytewise) to sentinel and all
// after it become copies of the element before it. Returns 0, -1 when *vec
// is NULL.
int copyLastElemInVect(void **vec, int n, const void *sentinel, int size);
// Resizes to n; when n >= nSrc > 0 copies nSrc elements of src to its start.
// Returns n, -1 on failure or n <= 0.
int copiaInVect(void **vec, int nSrc, int n, int size, const void *src);
// Resizes to n ints; copies n ints from src, or with src NULL sets element 0
// to value (the rest is left for the caller). Returns n, -1 on failure or
// n <= 0.
int copiaInVectInt(int **vec, int value, int n, const int *src);

// Writes v in decimal left-padded with '0' to digits characters into out
// (at least max(digits, 1) + 1 bytes). Returns 0; -2 when v < 0 and -1 when
// v has more digits than asked, leaving out empty.
int CreaNumero(int v, int digits, char *out);

// 0 when a file can be created in directory dir, 1 otherwise. The probe is a
// uniquely named temporary file ("delmeple.ase" plus a random suffix) that is
// removed at once; no existing file is touched. A missing trailing separator
// is added.
int checkDir(const char *dir);
// The probe of checkDir with its outcome: 0 when a file can be created in
// dir, else the system's error number (ENOENT a missing folder, ENOTDIR a
// path through a file, EACCES no permission, ENAMETOOLONG a path beyond
// MAX_CHAR - 1 characters). Lets a refusal say why (MotivoCartella,
// foundation/GestErr.h).
int ProvaCartella(const char *dir);

// Opens a configuration or constants file for reading, as fopen(path, "r"),
// except that a folder is refused (NULL, errno EISDIR): it would open and
// then read nothing, and its reader would report an unreadable tag or line
// instead of what it is. The caller closes the file.
FILE *ApriCfg(const char *path);
