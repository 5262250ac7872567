#include "foundation/Leggicfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

thread_local char dum[MAX_CHAR];
thread_local char *pdum = dum;
thread_local char dum1[MAX_CHAR];

namespace {

// Set by the vector-line search, cleared by every line read: the marker is
// kept apart from the text so that nothing has to be read past the line.
thread_local int finalPlus = 0;

// Reads the next line into dum. 1: a line; 0: end of file; -1: the line did
// not fit (its rest is skipped so the next call starts on the next line, and
// dum is emptied so that no buffer reader takes a value from a cut line).
int readLine(FILE *f) {
  finalPlus = 0;
  pdum = dum;
  if (!f || !fgets(dum, MAX_CHAR, f)) {
    dum[0] = '\0';
    return 0;
  }
  size_t len = strlen(dum);
  if (len == MAX_CHAR - 1 && dum[len - 1] != '\n') {
    int c = getc(f);
    if (c == EOF || c == '\n') return 1;  // the line fills the buffer exactly
    while (c != EOF && c != '\n') c = getc(f);
    dum[0] = '\0';
    return -1;
  }
  return 1;
}

bool isBlankText(const char *s) {
  for (; *s; ++s)
    if (!isspace(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Conversions of a leading number; false when nothing converts. Integers that
// overflow their type do not convert (a wrapped value would be a wrong value).
bool conv(const char *s, long *v) {
  char *end;
  errno = 0;
  long r = strtol(s, &end, 10);
  if (end == s || errno == ERANGE) return false;
  *v = r;
  return true;
}

bool conv(const char *s, int *v) {
  long r;
  if (!conv(s, &r) || r < INT_MIN || r > INT_MAX) return false;
  *v = static_cast<int>(r);
  return true;
}

bool conv(const char *s, double *v) {
  char *end;
  double r = strtod(s, &end);
  if (end == s) return false;
  *v = r;
  return true;
}

bool conv(const char *s, float *v) {
  char *end;
  float r = strtof(s, &end);
  if (end == s) return false;
  *v = r;
  return true;
}

// Tom_Real values are read in double precision and then narrowed.
struct ViaDouble {
  Tom_Real value;
};

bool conv(const char *s, ViaDouble *v) {
  double d;
  if (!conv(s, &d)) return false;
  v->value = static_cast<Tom_Real>(d);
  return true;
}

template <typename T, typename Store>
int readScalar(FILE *f, Store store) {
  int r = LeggiCfgHelper1(f);
  if (r < 0) return r;
  if (isBlankText(dum)) return r;
  T v;
  if (!conv(dum, &v)) return -r;
  store(v);
  return r;
}

template <typename T, typename Tconv = T>
int readVector(FILE *f, T **vec, int *n) {
  int r = LeggiCfgVectHelper1(f);
  if (r < 0) return r;
  T *arr = NULL;
  int count = 0, capacity = 0;
  for (;;) {
    while (*pdum == ' ' || *pdum == '\t') ++pdum;
    if (*pdum == '\0') break;
    size_t len = strcspn(pdum, " \t");
    memcpy(dum1, pdum, len);
    dum1[len] = '\0';
    Tconv v;
    if (!conv(dum1, &v)) break;
    if (count == capacity) {
      T *grown = static_cast<T *>(realloc(arr, sizeof(T) * (capacity + 5)));
      if (!grown) {
        free(arr);
        return -r;
      }
      arr = grown;
      capacity += 5;
    }
    if constexpr (std::is_same<Tconv, ViaDouble>::value)
      arr[count++] = v.value;
    else
      arr[count++] = v;
    pdum += len;
  }
  if (vec) {
    if (*vec != arr) free(*vec);
    *vec = arr;
  } else {
    free(arr);
  }
  if (n) *n = count;
  if (LeggiCfgVectHelper2(reinterpret_cast<void **>(vec)) != 0) return -r;
  return r;
}

bool resize(void **vec, int n, int size) {
  if (!vec || n <= 0 || size <= 0) return false;
  void *p = realloc(*vec, static_cast<size_t>(n) * static_cast<size_t>(size));
  if (!p) return false;
  *vec = p;
  return true;
}

}  // namespace

int LeggiCfgTag(FILE *f, uint64_t *tag) {
  if (!tag) return -1;
  memset(dum, 0, sizeof dum);
  // A tag line too long for the buffer is emptied by the line reader, so it
  // matches no tag; the short-line zero fill gives the same for short lines.
  if (readLine(f) == 0) return -1;
  uint64_t t;
  memcpy(&t, dum, sizeof t);
  *tag = t;
  return 0;
}

int LeggiCfgHelper1(FILE *f) {
  int comments = 0;
  for (;;) {
    if (readLine(f) <= 0) return ~comments;
    if (dum[0] == '%') {
      ++comments;
      continue;
    }
    char *comma = strchr(dum, ',');
    if (!comma) return ~comments;
    *comma = '\0';
    pdum = comma;
    return comments + 1;
  }
}

int LeggiCfgVectHelper1(FILE *f) {
  int comments = 0;
  for (;;) {
    if (readLine(f) <= 0) return ~comments;
    if (dum[0] == '%') {
      ++comments;
      continue;
    }
    char *comma = strchr(dum, ',');
    char *close = strchr(dum, ']');
    if (!comma || !close || close > comma) return ~comments;
    char *open = static_cast<char *>(memchr(dum, '[', static_cast<size_t>(close - dum)));
    if (!open) return ~comments;
    if (close[1] == '+') finalPlus = 1;
    *close = '\0';
    for (char *p = open + 1; *p; ++p) {
      if (*p == '+' && !(p > open + 1 && (p[-1] == 'e' || p[-1] == 'E'))) {
        *p = '\0';
        finalPlus = 1;
        break;
      }
    }
    pdum = open + 1;
    return comments + 1;
  }
}

int LeggiCfgVectHelper2(void **vec) {
  const char *p = pdum;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return 0;
  if (vec) {
    free(*vec);
    *vec = NULL;
  }
  return -1;
}

int LeggiCfgInt(FILE *f, int *v) {
  return readScalar<int>(f, [v](int x) { if (v) *v = x; });
}

int LeggiCfgLong(FILE *f, long *v) {
  return readScalar<long>(f, [v](long x) { if (v) *v = x; });
}

int LeggiCfgFloat(FILE *f, float *v) {
  return readScalar<float>(f, [v](float x) { if (v) *v = x; });
}

int LeggiCfgDouble(FILE *f, double *v) {
  return readScalar<double>(f, [v](double x) { if (v) *v = x; });
}

int LeggiCfg_Tom_Real(FILE *f, Tom_Real *v) {
  return readScalar<ViaDouble>(f, [v](ViaDouble x) { if (v) *v = x.value; });
}

int LeggiCfgStringa(FILE *f, char *dst) {
  int r = LeggiCfgHelper1(f);
  if (r > 0 && dst) memcpy(dst, dum, strlen(dum) + 1);
  return r;
}

int LeggiCfgSaltaLinea(FILE *f) { return LeggiCfgHelper1(f); }

int LeggiCfgVectInt(FILE *f, int **vec, int *n) { return readVector<int>(f, vec, n); }

int LeggiCfgVectInt32(FILE *f, int32_t **vec, int *n) { return readVector<int32_t, int>(f, vec, n); }

int LeggiCfgVectFloat(FILE *f, float **vec, int *n) { return readVector<float>(f, vec, n); }

int LeggiCfgVectDouble(FILE *f, double **vec, int *n) { return readVector<double>(f, vec, n); }

int LeggiCfgVectTom_Real(FILE *f, Tom_Real **vec, int *n) {
  return readVector<Tom_Real, ViaDouble>(f, vec, n);
}

int LeggiCfgIntBuffer(int *v) {
  char *comma = strchr(dum, ',');
  if (!comma) return -1;
  *comma = '\0';
  pdum = comma;
  if (isBlankText(dum)) return 1;
  int x;
  if (!conv(dum, &x)) return -1;
  if (v) *v = x;
  return 1;
}

int LeggiCfgDoubleBuffer(double *v) {
  char *comma = strchr(dum, ',');
  if (!comma) return -1;
  *comma = '\0';
  pdum = comma;
  if (isBlankText(dum)) return 1;
  double x;
  if (!conv(dum, &x)) return -1;
  if (v) *v = x;
  return 1;
}

int LeggiCfgIsFinalPlus() { return finalPlus; }

int extendVect(void **vec, int n, int newN, int size) {
  if (n <= 0 || !vec || !*vec || size <= 0) return -2;
  if (n >= newN) return n;
  if (!resize(vec, newN, size)) return -1;
  char *base = static_cast<char *>(*vec);
  const char *last = base + static_cast<size_t>(n - 1) * size;
  for (int i = n; i < newN; ++i) memcpy(base + static_cast<size_t>(i) * size, last, size);
  return newN;
}

int allAndCopiaInVect(void **vec, int n, int size, const void *elem) {
  if (!elem || !resize(vec, n, size)) return -1;
  char *base = static_cast<char *>(*vec);
  for (int i = 0; i < n; ++i) memcpy(base + static_cast<size_t>(i) * size, elem, size);
  return n;
}

int copyLastElemInVect(void **vec, int n, const void *sentinel, int size) {
  if (!vec || !*vec) return -1;
  if (!sentinel || size <= 0) return 0;
  char *base = static_cast<char *>(*vec);
  for (int i = 1; i < n; ++i) {
    if (memcmp(base + static_cast<size_t>(i) * size, sentinel, size) == 0) {
      const char *prev = base + static_cast<size_t>(i - 1) * size;
      for (int j = i; j < n; ++j) memcpy(base + static_cast<size_t>(j) * size, prev, size);
      break;
    }
  }
  return 0;
}

int copiaInVect(void **vec, int nSrc, int n, int size, const void *src) {
  if (!resize(vec, n, size)) return -1;
  if (src && nSrc > 0 && n >= nSrc) memcpy(*vec, src, static_cast<size_t>(nSrc) * size);
  return n;
}

int copiaInVectInt(int **vec, int value, int n, const int *src) {
  if (!resize(reinterpret_cast<void **>(vec), n, sizeof(int))) return -1;
  if (src)
    memcpy(*vec, src, static_cast<size_t>(n) * sizeof(int));
  else
    (*vec)[0] = value;
  return n;
}

int CreaNumero(int v, int digits, char *out) {
  if (!out) return -1;
  out[0] = '\0';
  if (v < 0) return -2;
  int nd = 1;
  for (int t = v; t >= 10; t /= 10) ++nd;
  if (nd > digits) return -1;
  snprintf(out, static_cast<size_t>(digits) + 1, "%0*d", digits, v);
  return 0;
}

int ProvaCartella(const char *dir) {
  if (!dir) return EINVAL;
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "delmeple.aseXXXXXX";
  // A cut path would probe some other place: too long is not writable here.
  if (path.size() > MAX_CHAR - 1) return ENAMETOOLONG;
  int fd = mkstemp(&path[0]);
  if (fd < 0) return errno ? errno : EIO;
  close(fd);
  unlink(path.c_str());
  return 0;
}

int checkDir(const char *dir) { return ProvaCartella(dir) == 0 ? 0 : 1; }

FILE *ApriCfg(const char *path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  // A folder opens for reading here and then reads as an error: it is no
  // file of values, and saying so beats a tag or a line that "cannot be read".
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}
