#include "foundation/GestErr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ImgPair.h"
#include "foundation/Leggicfg.h"
#include "foundation/ReadImg.h"

FILE *LogFileGen = NULL;
FILE *LogFileProve = NULL;
time_t OraLoc = 0;

namespace {

// The log the last InitGestErr could not open (empty: it opened both) and
// the errno its opening left; the dispatcher's thread alone touches it.
std::string logNonAperto;
int erroreLog = 0;

const char *orEmpty(const char *s) { return s ? s : ""; }

// One stdio call per line so that concurrent writers never split a line.
void putLine(FILE *f, const char *s) {
  if (f) fprintf(f, "%s\n", orEmpty(s));
}

void putText(FILE *f, const char *s) {
  if (f) fputs(orEmpty(s), f);
}

// ctime_r keeps the stamp independent of other threads calling ctime.
void stamp(FILE *f, const char *prefix) {
  if (!f) return;
  char when[64];
  if (!ctime_r(&OraLoc, when)) strcpy(when, "?\n");
  fprintf(f, "%s%s", prefix, when);
}

// strerror_r in either of its forms: the GNU one returns the text (which
// may not be buf), the POSIX one fills buf and returns 0.
[[maybe_unused]] const char *errorText(const char *text, const char *) { return text; }
[[maybe_unused]] const char *errorText(int rc, const char *buf) {
  return rc == 0 ? buf : "unknown error";
}

// "<what>: <the system's text of err>" into buf; returns buf.
const char *conErrno(char *buf, size_t size, const char *what, int err) {
  char sys[256] = "";
  snprintf(buf, size, "%s: %s", what, errorText(strerror_r(err, sys, sizeof sys), sys));
  return buf;
}

// Where the regular file path ends with respect to its line `line`.
enum class FineFile {
  kOltre,    // it holds that line whole (its comma read, line break or
             // not), or is no regular file that can be read (pipes are
             // never waited on)
  kPrima,    // it ends before that line
  kDentro,   // that line is its last, with no line break and no comma: the
             // file was cut before the line's value ended
};

// The count of lines (a last line without its line break counts) in *righe.
// A last line without its break that holds its comma is whole: what a
// reader refuses there is its value, not a cut.
FineFile FiniscePrimaDi(const char *path, int line, int *righe) {
  if (!path || !path[0] || line < 1) return FineFile::kOltre;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FineFile::kOltre;
  struct stat st;
  FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    close(fd);
    return FineFile::kOltre;
  }
  int n = 0, c, last = '\n';
  bool virgola = false;  // the line being read holds a comma
  while (n < line && (c = getc(f)) != EOF) {
    if (c == '\n') {
      n++;
      virgola = false;
    } else if (c == ',') {
      virgola = true;
    }
    last = c;
  }
  fclose(f);
  if (n >= line) return FineFile::kOltre;
  if (last != '\n') n++;  // a last line without its line break
  *righe = n;
  if (n != line) return FineFile::kPrima;
  return virgola ? FineFile::kOltre : FineFile::kDentro;
}

// Where an open of path for writing makes its file: path itself, or for a
// symbolic link the target it points to, followed through further links
// (relative targets from the link's own folder). Stops at the system's
// limit of links in one path; a loop never reaches here (stat says ELOOP).
std::string DestinazioneLink(const char *path) {
  std::string file = path;
  for (int salti = 0; salti < 40; salti++) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> dove(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = readlink(file.c_str(), dove.data(), dove.size() - 1);
    if (n < 0 || static_cast<size_t>(n) >= dove.size() - 1) break;
    const std::string meta(dove.data(), static_cast<size_t>(n));
    const size_t slash = file.rfind('/');
    file = meta[0] == '/' || slash == std::string::npos ? meta : file.substr(0, slash + 1) + meta;
  }
  return file;
}

}  // namespace

const char *MotivoApertura(const char *path, char *buf, size_t size) {
  // No name: nothing was looked for.
  if (!path || !path[0] || !buf || size == 0) return nullptr;
  // Never waits: a pipe without a writer opens at once this way.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    const bool cartella = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (!cartella) return nullptr;
    // It opens, but as a folder: no file of its readers reads one.
    snprintf(buf, size, "is a folder, not a file");
    return buf;
  }
  return conErrno(buf, size, "cannot be opened", errno);
}

const char *MotivoVuoto(const char *path, char *buf, size_t size) {
  if (!path || !path[0] || !buf || size == 0) return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode))
    snprintf(buf, size, "is a folder, not a file");
  else if (S_ISREG(st.st_mode) && st.st_size == 0)
    snprintf(buf, size, "the file is empty");
  else
    return nullptr;
  return buf;
}

const char *MotivoCartella(const char *dir, char *buf, size_t size) {
  if (!buf || size == 0) return nullptr;
  const int err = ProvaCartella(dir);
  return err ? conErrno(buf, size, "cannot be written", err) : nullptr;
}

void AggiungiMotivoScrittura(char *txt, size_t size, const char *path) {
  if (!txt) return;
  char why[300];
  const size_t n = strlen(txt);
  if (n + 4 < size && MotivoScrittura(path, why, sizeof why))
    snprintf(txt + n, size - n, " (%s)", why);
}

void Err_ComuniScrittura(char *dst, va_list *args) {
  va_list copia;
  va_copy(copia, *args);
  const char *file = va_arg(copia, const char *);
  va_end(copia);
  Err_Comuni(dst, -11, args);
  AggiungiMotivoScrittura(dst, MAX_CHAR, file);
}

void TestoCartellaUscita(char *dst, size_t size, const char *dir) {
  if (!dst || size == 0) return;
  if (!dir) dir = "";
  char why[300];
  if (MotivoCartella(dir, why, sizeof why))
    snprintf(dst, size, "Error opening output file in dir:\n%s (%s)", dir, why);
  else
    snprintf(dst, size, "Error opening output file in dir:\n%s", dir);
}

const char *MotivoScrittura(const char *path, char *buf, size_t size) {
  if (!path || !path[0] || !buf || size == 0) return nullptr;
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      snprintf(buf, size, "is a folder, not a file");
      return buf;
    }
    // Pipes and devices are written in place: nothing to ask them.
    if (!S_ISREG(st.st_mode)) return nullptr;
    // Opened for writing and closed at once: no byte of it changes.
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return nullptr;
    }
    return conErrno(buf, size, "cannot be written", errno);
  }
  // A loop of links, a path through a file, a folder that may not be read.
  if (errno != ENOENT) return conErrno(buf, size, "cannot be written", errno);
  // A file still to be made: its folder answers. A link to nothing is
  // opened through: the file would be made where its target points.
  const std::string file = DestinazioneLink(path);
  const size_t slash = file.rfind('/');
  const std::string cartella = slash != std::string::npos ? file.substr(0, slash + 1) : "./";
  return MotivoCartella(cartella.c_str(), buf, size);
}

int InitGestErr(const char *genLog, const char *trialLog, const char *banner) {
  if (LogFileGen || LogFileProve) EndGestErr();

  const char *failed = genLog;
  FILE *gen = genLog ? fopen(genLog, "a") : NULL;
  int err = errno;
  if (gen) {
    OraLoc = time(NULL);
    if (banner && banner[0]) {
      fprintf(gen, "** %s\n", banner);
      printf("** %s\n", banner);
    }
    stamp(gen, "---------  ");
    failed = trialLog;
    FILE *trial = trialLog ? fopen(trialLog, "a") : NULL;
    err = errno;
    if (trial) {
      stamp(trial, "--------- ");
      LogFileGen = gen;
      LogFileProve = trial;
      logNonAperto.clear();
      return 0;
    }
    // Half-open logs would make writers log to one file and not the other.
    fclose(gen);
  }
  printf("\nErrore critico\n");
  // Kept for the caller's own text: asked again later, a log that is a link
  // would be judged by the link's folder instead of its target's.
  logNonAperto = orEmpty(failed);
  erroreLog = err;
  // The system's reason: a folder that may not be written, a read-only log.
  char why[300];
  if (failed)
    printf("\nNon è possibile aprire il file di log%s (%s)\n", failed,
           conErrno(why, sizeof why, "cannot be written", err));
  else
    printf("\nNon è possibile aprire il file di log\n");
  fflush(stdout);
  return -1;
}

const char *MotivoLogNonAperto(char *buf, size_t size) {
  if (logNonAperto.empty() || !buf || size == 0) return nullptr;
  return conErrno(buf, size, (logNonAperto + " cannot be written").c_str(), erroreLog);
}

int EndGestErr() {
  OraLoc = time(NULL);
  stamp(LogFileGen, "---------  ");
  stamp(LogFileProve, "--------- ");
  FILE *gen = LogFileGen, *trial = LogFileProve;
  LogFileGen = NULL;
  LogFileProve = NULL;
  if (gen && fclose(gen) != 0) printf("\nNon è possibile chiudere il file di log\n");
  if (trial && fclose(trial) != 0) printf("\nNon è possibile chiudere il file di log\n");
  return 0;
}

int VideoOut(const char *s) {
  putLine(stdout, s);
  return 0;
}

int VideoOutNOLF(const char *s) {
  putText(stdout, s);
  return 0;
}

int LogGenOut(const char *s) {
  putLine(LogFileGen, s);
  return 0;
}

int LogProveOut(const char *s) {
  putLine(LogFileProve, s);
  return 0;
}

int Video_e_LogGenOut(const char *s) {
  putLine(stdout, s);
  putLine(LogFileGen, s);
  return 0;
}

int Video_e_LogProveOut(const char *s) {
  putLine(stdout, s);
  putLine(LogFileProve, s);
  return 0;
}

int Video_e_LogProveOutNOLF(const char *s) {
  putText(stdout, s);
  putText(LogFileProve, s);
  return 0;
}

int VideoOutFlag(const char *s, int flag) {
  if (flag == 0) putLine(stdout, s);
  return 0;
}

int LogProveOutFlag(const char *s, int flag) {
  if (flag == 0) putLine(LogFileProve, s);
  return 0;
}

int Video_e_LogProveOutFlag(const char *s, unsigned flags) {
  if (!(flags & 1u)) putLine(stdout, s);
  if (!(flags & 2u)) putLine(LogFileProve, s);
  return 0;
}

int FlushErr() {
  fflush(stdout);
  if (LogFileProve) fflush(LogFileProve);
  if (LogFileGen) fflush(LogFileGen);
  return 0;
}

int Err_Comuni(char *dst, int code, va_list *args) {
  char txt[MAX_CHAR];
  txt[0] = '\0';
  switch (code) {
    case -1: {
      const char *where = va_arg(*args, const char *);
      snprintf(txt, sizeof txt, "Error allocating memory in %s ", orEmpty(where));
      break;
    }
    case -5: {
      const char *file = va_arg(*args, const char *);
      char why[300];
      if (!file || !file[0])
        // A blank name in the file that names it: no file was looked for.
        snprintf(txt, sizeof txt, "Error opening test cfg file (its name is empty)");
      else if (MotivoApertura(file, why, sizeof why))
        snprintf(txt, sizeof txt, "Error opening test cfg file %s (%s)", orEmpty(file), why);
      else
        snprintf(txt, sizeof txt, "Error opening test cfg file %s", orEmpty(file));
      break;
    }
    case -6: {
      int line = va_arg(*args, int);
      const char *file = va_arg(*args, const char *);
      char why[64];
      int righe = 0;
      FineFile fine = FineFile::kOltre;
      // An empty file has no line 1 to read, and a file that stops earlier
      // no line `line`: said rather than left to guess.
      if (MotivoVuoto(file, why, sizeof why))
        snprintf(txt, sizeof txt, "Error reading line %d of cfg file %s (%s)", line, orEmpty(file),
                 why);
      else if ((fine = FiniscePrimaDi(file, line, &righe)) == FineFile::kPrima)
        snprintf(txt, sizeof txt, "Error reading line %d of cfg file %s (the file ends there: it "
                 "has %d line%s)", line, orEmpty(file), righe, righe == 1 ? "" : "s");
      else if (fine == FineFile::kDentro)
        // A file cut in the middle of its last line: what the line holds
        // stops short of its comma, with no line break after it.
        snprintf(txt, sizeof txt, "Error reading line %d of cfg file %s (the file ends inside "
                 "that line: it is the last, with no line break)", line, orEmpty(file));
      else
        snprintf(txt, sizeof txt, "Error reading line %d of cfg file %s", line, orEmpty(file));
      break;
    }
    case -7: {
      int digits = va_arg(*args, int);
      const char *name = va_arg(*args, const char *);
      snprintf(txt, sizeof txt,
               "%s - Number of imgages incompatibles with the number of digits: %d ",
               orEmpty(name), digits);
      break;
    }
    case -8: {
      int sub = va_arg(*args, int);
      const char *name = orEmpty(va_arg(*args, const char *));
      char reason[300];
      if (const char *why = sub == -101 ? MotivoZona(name) : nullptr)
        // The pair reader said what the region needs and what the file is.
        snprintf(txt, sizeof txt, "%s - Image dimensions incompatibles with data in cfg file (%s)",
                 name, why);
      else if (sub == -101 || sub == -102)
        snprintf(txt, sizeof txt, "%s - Image dimensions incompatibles with data in cfg file ", name);
      else if (const char *why = sub == -103 ? MotivoCoppia(name) : nullptr)
        // Two depths in one pair: the pair reader said which.
        snprintf(txt, sizeof txt, "%s - File not found or reading error (%s)", name, why);
      else if (sub == -1000)
        snprintf(txt, sizeof txt, "%s - Memory", name);
      else if (const char *why = sub <= -2000 ? ImgRefusalDetail(name) : nullptr)
        // The pair reader reports every failed reference as -2000 and leaves
        // its name: a refusal of that file in this thread is why.
        snprintf(txt, sizeof txt, "%s - Error reading reference img (%s)", name, why);
      else if (sub <= -2000)
        snprintf(txt, sizeof txt, "%s - Error reading reference img ", name);
      else if (const char *why = sub == -1 || sub == -3 || sub == -16 || sub == -22
                                     ? ImgRefusalDetail(name)
                                     : nullptr)
        // The image reader refused the file by its format, its size or its
        // name, could not open it or ran out of memory, in this thread: say
        // why.
        snprintf(txt, sizeof txt, "%s - File not found or reading error (%s)", name, why);
      else if (const char *why2 = sub == -16 ? MotivoApertura(name, reason, sizeof reason) : nullptr)
        // No read left a reason (a folder of images that cannot be listed):
        // the system's, asked again.
        snprintf(txt, sizeof txt, "%s - File not found or reading error (%s)", name, why2);
      else
        snprintf(txt, sizeof txt, "%s - File not found or reading error ", name);
      break;
    }
    case -11: {
      const char *file = va_arg(*args, const char *);
      snprintf(txt, sizeof txt, "Unable to open the output file: %s", orEmpty(file));
      break;
    }
    case -13: {
      const char *file = va_arg(*args, const char *);
      const char *tag = va_arg(*args, const char *);
      char why[64];
      const int n = snprintf(txt, sizeof txt,
                             "Error reading TAG of the .cfg file %s or TAG \"%8.8s\" unknown",
                             orEmpty(file), orEmpty(tag));
      if (n > 0 && static_cast<size_t>(n) < sizeof txt && MotivoVuoto(file, why, sizeof why))
        snprintf(txt + n, sizeof txt - n, " (%s)", why);
      break;
    }
    case -14: {
      const char *text = va_arg(*args, const char *);
      const char *cfg = va_arg(*args, const char *);
      int number = va_arg(*args, int);
      snprintf(txt, sizeof txt, "Error piv process number %d cfg %s: %s", number, orEmpty(cfg),
               orEmpty(text));
      break;
    }
    default:
      break;
  }
  if (dst) memcpy(dst, txt, strlen(txt) + 1);
  return 0;
}

int Err_Razo(int code, ...) {
  va_list ap;
  va_start(ap, code);
  char txt[MAX_CHAR];
  int ret = 0;
  switch (code) {
    case -1002: {
      const char *file = va_arg(ap, const char *);
      Video_e_LogGenOut("Critical error");
      Video_e_LogGenOut("Error in opening the main configuration file:");
      Video_e_LogGenOut(orEmpty(file));
      if (MotivoApertura(file, txt, sizeof txt)) Video_e_LogGenOut(txt);
      EndGestErr();
      ret = -1002;
      break;
    }
    case -1003: {
      const char *file = va_arg(ap, const char *);
      const char *tag = va_arg(ap, const char *);
      Video_e_LogGenOut("Critical error");
      if (tag)
        snprintf(txt, sizeof txt, "Reading TAG main cfg file %s or unidentified Tag %8.8s \n",
                 orEmpty(file), tag);
      else
        snprintf(txt, sizeof txt, "Reading first element in the main cfg file%s \n", orEmpty(file));
      Video_e_LogGenOut(txt);
      // A file with nothing in it has no tag to show: said on a line of its own.
      if (tag && MotivoVuoto(file, txt, sizeof txt)) Video_e_LogGenOut(txt);
      EndGestErr();
      ret = -1003;
      break;
    }
    case -1004: {
      int index = va_arg(ap, int);
      const char *file = va_arg(ap, const char *);
      // The ordinal sign is written in UTF-8 so that the logs stay valid UTF-8.
      snprintf(txt, sizeof txt,
               "Error in reading %d\xC2\xBA name of the file in the main configuration file %s",
               index, orEmpty(file));
      Video_e_LogGenOut(txt);
      break;
    }
    case -14: case -13: case -11: case -8: case -7: case -6: case -5: case -1:
      Err_Comuni(txt, code, &ap);
      Video_e_LogGenOut(txt);
      break;
    default:
      ret = -1;
      break;
  }
  va_end(ap);
  return ret;
}
