// Particle, time-resolved set and path files; the position archive reader.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Leggicfg.h"
#include "foundation/SafeWrite.h"
#include "particles/GestPart.h"

namespace {

// Each file kind opens with one of these 8-byte tags, compared byte for byte with memcmp, so no
// terminator is written or read.
constexpr char kTagPart[] = "%P3D0001";
constexpr char kTagPartTR[] = "%P3D0002";
constexpr char kTagPercorso[] = "%P3D0003";
constexpr char kTagArchive[] = "%QVCO001";
constexpr int kHeaderBytes = 40;
// One code for every open, write, rename or close failure in the writers, and for an open failure
// in the two particle readers.
constexpr int kErrIo = -16;

// Lets the unique_ptr close the stream on every return path, including the many early error
// returns in the readers.
struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Size of an open file in bytes, -1 when unknown.
int64_t fileSize(FILE *f) {
  struct stat st;
  // fstat works on the descriptor, so the stream position is not moved and the header can be read
  // right after this call.
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// With n == 0, fread is never called, so an empty list with a null buffer still counts as read;
// otherwise true only when all n items arrive.
bool readAll(FILE *f, void *dst, size_t size, size_t n) { return n == 0 || std::fread(dst, size, n, f) == n; }
bool writeAll(FILE *f, const void *src, size_t size, size_t n) {
  return n == 0 || std::fwrite(src, size, n, f) == n;
}

// The common 40-byte header.
struct Header {
  char tag[8];
  int32_t n;
  int32_t h[3];
  float f[4];
};
// Header is written and read as raw memory in native byte order, so its layout must be exactly 8 +
// 4 + 12 + 16 bytes with no padding; the assert stops any build where it is not.
static_assert(sizeof(Header) == kHeaderBytes, "particle file header is 40 bytes");

// Fills a Header and writes it with one fwrite; exactly 8 tag bytes are copied.
bool writeHeader(FILE *f, const char *tag, int32_t n, int h1, int h2, int h3, float f1, float f2, float f3,
                 float f4) {
  Header hd;
  std::memcpy(hd.tag, tag, 8);
  hd.n = n;
  hd.h[0] = h1, hd.h[1] = h2, hd.h[2] = h3;
  hd.f[0] = f1, hd.f[1] = f2, hd.f[2] = f3, hd.f[3] = f4;
  return writeAll(f, &hd, sizeof hd, 1);
}

// Closes the new file and renames it over the old one only when every write
// and the close succeeded, so a full disk leaves an earlier file as it was;
// every failure folds into one code.
int finishWrite(ReplaceFile &f, bool ok) {
  if (!ok) {
    f.Discard();
    return kErrIo;
  }
  return f.Commit() == 0 ? 0 : kErrIo;
}

// All seven output pointers must be valid; nothing is checked.
void giveHeader(const Header &hd, int *h1, int *h2, int *h3, float *f1, float *f2, float *f3, float *f4) {
  *h1 = hd.h[0], *h2 = hd.h[1], *h3 = hd.h[2];
  *f1 = hd.f[0], *f2 = hd.f[1], *f3 = hd.f[2], *f4 = hd.f[3];
}

// Reads the header and checks the tag against one or two accepted ones and
// the count against the bytes that follow (bytesPer per record). -1 when the
// file is not sound.
int readHeader(FILE *f, Header &hd, const char *tagA, const char *tagB, int64_t bytesPer) {
  const int64_t size = fileSize(f);
  // Both the size test and the read assume the stream is still at the start of the file.
  if (size < kHeaderBytes || !readAll(f, &hd, sizeof hd, 1)) return -1;
  // A null tagB accepts only tagA. ReadFilePart3D passes both tags, so a time-resolved file also
  // loads as a plain particle list, because its Part3D records follow the header first.
  const bool tagOk = std::memcmp(hd.tag, tagA, 8) == 0 || (tagB && std::memcmp(hd.tag, tagB, 8) == 0);
  if (!tagOk) return -1;
  // The product is taken in 64 bits so a large count cannot overflow. With bytesPer 24 and a
  // 1000-byte file, 960 bytes follow the header, so n may be at most 40 and 41 is refused. Extra
  // trailing bytes are allowed, which the time-resolved tail needs.
  if (hd.n < 0 || static_cast<int64_t>(hd.n) * bytesPer > size - kHeaderBytes) return -1;
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ writers

int SaveFilePart3D(const char *path, const Particles3D *p, int h1, int h2, int h3, float f1, float f2,
                   float f3, float f4) {
  ReplaceFile f;
  if (!f.Open(path)) return kErrIo;
  // A negative count is written as 0, so no writer produces a count that readHeader refuses.
  const int32_t n = p->n > 0 ? p->n : 0;
  bool ok = writeHeader(f.fp(), kTagPart, n, h1, h2, h3, f1, f2, f3, f4);
  ok = ok && writeAll(f.fp(), p->P, sizeof(Part3D), static_cast<size_t>(n));
  return finishWrite(f, ok);
}

int SaveFilePartTr(const char *path, const ParticlesTR *s, int h1, int h2, int h3, float f1, float f2,
                   float f3, float f4) {
  const int32_t n = s->Part.n > 0 ? s->Part.n : 0;
  // Checked before the file is opened, so a set missing its data leaves an existing file
  // untouched; this returns -1, not kErrIo.
  if (n > 0 && (!s->Dati.D || s->Dati.nMax < n)) return -1;
  ReplaceFile f;
  if (!f.Open(path)) return kErrIo;
  bool ok = writeHeader(f.fp(), kTagPartTR, n, h1, h2, h3, f1, f2, f3, f4);
  ok = ok && writeAll(f.fp(), s->Part.P, sizeof(Part3D), static_cast<size_t>(n));
  // All Dati_TR records follow all Part3D records, the order ReadFilePartTR reads them back in.
  ok = ok && writeAll(f.fp(), s->Dati.D, sizeof(Dati_TR), static_cast<size_t>(n));
  const int32_t tail[3] = {s->nCont, s->nTrue, s->info};
  ok = ok && writeAll(f.fp(), tail, sizeof tail, 1);
  return finishWrite(f, ok);
}

int SaveFilePercorso(const char *path, const Percorso *p) {
  ReplaceFile f;
  if (!f.Open(path)) return kErrIo;
  const int32_t n = p->n > 0 ? p->n : 0;
  // No full header here: 8 tag bytes, an int32 count, then the records, which are the 12 bytes
  // that ReadFilePercorso requires.
  bool ok = writeAll(f.fp(), kTagPercorso, 1, 8);
  ok = ok && writeAll(f.fp(), &n, sizeof n, 1);
  ok = ok && writeAll(f.fp(), p->P, sizeof(PathRec), static_cast<size_t>(n));
  return finishWrite(f, ok);
}

// ------------------------------------------------------------------ readers

int ReadFilePart3D(const char *path, Particles3D *p, int *h1, int *h2, int *h3, float *f1, float *f2,
                   float *f3, float *f4) {
  File f(std::fopen(path, "rb"));
  if (!f) return kErrIo;
  Header hd;
  if (readHeader(f.get(), hd, kTagPart, kTagPartTR, sizeof(Part3D)) != 0) return -1;
  // When the buffer must grow, its capacity becomes exactly the file's count.
  if (hd.n >= p->nMax) {
    p->nMax = hd.n;
    if (ReAllocParticles3D(p) != 0) return -11;
  }
  // Header values are handed out before the records are read, so callers get them even when the
  // record read fails.
  giveHeader(hd, h1, h2, h3, f1, f2, f3, f4);
  if (!readAll(f.get(), p->P, sizeof(Part3D), static_cast<size_t>(hd.n))) {
    // A short read leaves the list empty rather than holding partial records.
    p->n = 0;
    return -1;
  }
  p->n = hd.n;
  return 0;
}

int ReadFilePartTR(const char *path, ParticlesTR *s, int *h1, int *h2, int *h3, float *f1, float *f2,
                   float *f3, float *f4) {
  File f(std::fopen(path, "rb"));
  if (!f) return kErrIo;
  Header hd;
  if (readHeader(f.get(), hd, kTagPartTR, nullptr, sizeof(Part3D) + sizeof(Dati_TR)) != 0) {
    // info 1 marks a refused header; it is also the default when the tail is missing.
    s->info = 1;
    return -1;
  }
  // Both arrays get one common capacity: the largest of the count and the two current capacities.
  // For example, n 500, Part.nMax 300 and Dati.nMax 800 give 800 to both.
  if (hd.n >= s->Part.nMax || hd.n >= s->Dati.nMax) {
    int32_t cap = hd.n;
    if (s->Part.nMax > cap) cap = s->Part.nMax;
    if (s->Dati.nMax > cap) cap = s->Dati.nMax;
    s->Part.nMax = cap;
    s->Dati.nMax = cap;
    if (ReAlloc_ParticlesTR(s) != 0) return -11;
  }
  // Set after any reallocation so Part.DatiTR points at the current Dati buffer.
  s->Part.DatiTR = s->Dati.D;
  giveHeader(hd, h1, h2, h3, f1, f2, f3, f4);
  const size_t n = static_cast<size_t>(hd.n);
  if (!readAll(f.get(), s->Part.P, sizeof(Part3D), n) || !readAll(f.get(), s->Dati.D, sizeof(Dati_TR), n)) {
    s->Part.n = 0;
    s->nCont = 0;
    return -1;
  }
  s->Part.n = hd.n;
  int32_t v;
  // The three tail values are read one at a time, and each missing one takes a default (nCont 0,
  // nTrue -1, info 1), so a file cut after the records still loads.
  s->nCont = readAll(f.get(), &v, sizeof v, 1) ? v : 0;
  s->nTrue = readAll(f.get(), &v, sizeof v, 1) ? v : -1;
  s->info = readAll(f.get(), &v, sizeof v, 1) ? v : 1;
  return 0;
}

int ReadFilePercorso(const char *path, Percorso *p) {
  constexpr int kErrFile = -615;
  File f(std::fopen(path, "rb"));
  if (!f) return kErrFile;
  const int64_t size = fileSize(f.get());
  char tag[8];
  int32_t n;
  if (size < 12 || !readAll(f.get(), tag, 1, 8) || std::memcmp(tag, kTagPercorso, 8) != 0 ||
      !readAll(f.get(), &n, sizeof n, 1))
    return kErrFile;
  if (n < 0 || static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(PathRec)) > size - 12) return kErrFile;
  // Capacity is the count plus kPercorsoChunk; this keeps that sum inside int32.
  if (static_cast<int64_t>(n) + kPercorsoChunk > INT32_MAX) return kErrFile;
  // Unlike the particle readers, capacity is always reset, even when it was larger before.
  p->nMax = n + kPercorsoChunk;
  if (ReAlloc_Percorso(p) != 0) return ERR_PERCORSO_MEM;
  if (!readAll(f.get(), p->P, sizeof(PathRec), static_cast<size_t>(n))) {
    p->n = 0;
    return kErrFile;
  }
  p->n = n;
  return 0;
}

// ------------------------------------------------------------------ archive

namespace {

constexpr int kErrArchive = -2000;
constexpr int32_t kArchiveFirstP = 100;
// Capacity given to an empty list (nMax 0) before the first append.
constexpr int32_t kInitialPositions = 100000;
constexpr int kMaxDigits = 32;

// Appends one position list of a step block; the file is at the list's count.
int appendPositions(FILE *f, int64_t &pos, int64_t size, PosPart3D *L) {
  // pos mirrors the stream offset so every bound is checked against size without asking the
  // stream.
  int32_t n;
  if (pos + 4 > size || !readAll(f, &n, sizeof n, 1)) return kErrArchive;
  pos += 4;
  if (n < 0 || static_cast<int64_t>(n) * 12 > size - pos) return kErrArchive;
  // Grows to twice the combined count. For example, L->n 1000, n 600 and nMax 1500 give 3200.
  if (static_cast<int64_t>(L->n) + n >= L->nMax) {
    const int64_t cap = 2 * (static_cast<int64_t>(n) + L->n);
    if (cap > INT32_MAX) {
      DeAllocPosPart3D(L);
      return -1;
    }
    L->nMax = static_cast<int32_t>(cap);
    if (ReAllocPosPart3D(L) != 0) return -1;
  }
  // Reads n 12-byte records directly after the entries already in the list.
  if (!readAll(f, L->P[L->n], 12, static_cast<size_t>(n))) return kErrArchive;
  L->n += n;
  pos += static_cast<int64_t>(n) * 12;
  return 0;
}

}  // namespace

int ReadFilePart(const char *root, int first, int last, int digits, PosPart3D *A, PosPart3D *B,
                 PartFileIndex *index) {
  // Lists that already hold entries are appended to, not cleared.
  for (PosPart3D *L : {A, B}) {
    if (L->nMax == 0) {
      L->nMax = kInitialPositions;
      if (ReAllocPosPart3D(L) != 0) return -1;
    }
  }
  if (index) {
    const int64_t steps = last >= first ? static_cast<int64_t>(last) - first + 1 : 0;
    if (steps >= INT32_MAX) return -1;  // the index counts steps in 32 bits
    // steps + 1 entries: entry 0 is 0, and entry k holds A->n and B->n after the k-th step read.
    // An empty range still gets one entry.
    const size_t entries = static_cast<size_t>(steps + 1);
    index->offA = static_cast<int32_t *>(std::malloc(entries * sizeof(int32_t)));
    index->offB = static_cast<int32_t *>(std::malloc(entries * sizeof(int32_t)));
    if (!index->offA || !index->offB) {
      std::free(index->offA);
      std::free(index->offB);
      index->offA = index->offB = nullptr;
      index->nSteps = 0;
      return -1;
    }
    index->offA[0] = index->offB[0] = 0;
    index->nSteps = static_cast<int32_t>(steps);
    index->firstStep = first;
  }
  // An empty range returns before digits is checked.
  if (last < first) return 0;
  if (digits < 1 || digits > kMaxDigits) return -2;

  File f;
  int64_t size = 0;
  // P and fileFirst describe the open file; kArchiveFirstP only picks the first file's name.
  int32_t P = kArchiveFirstP, fileFirst = 0;
  for (int64_t s = first; s <= last; ++s) {
    if (s == first || s >= static_cast<int64_t>(fileFirst) + P) {
      f.reset();
      // The start is rounded down to a multiple of P. For example, s 250 and P 100 give start 200
      // and the name root_<200 formatted to digits>_99.bin.
      const int64_t start = P * (s / P);
      char number[kMaxDigits + 2];
      if (start < 0 || start > INT32_MAX || CreaNumero(static_cast<int>(start), digits, number) != 0) return -2;
      const std::string name = std::string(root) + "_" + number + "_" + std::to_string(P - 1) + ".bin";
      f.reset(std::fopen(name.c_str(), "rb"));
      if (!f) return -3;
      size = fileSize(f.get());
      char tag[8];
      int32_t hdr[2];
      if (size < 16 || !readAll(f.get(), tag, 1, 8) || std::memcmp(tag, kTagArchive, 8) != 0) return kErrArchive;
      if (!readAll(f.get(), hdr, sizeof hdr, 1)) return kErrArchive;
      // From here on, P and fileFirst come from the open file's header, which places the next file
      // switch.
      P = hdr[0];
      fileFirst = hdr[1];
      // A file that says it holds no steps, or not this one, is not followed.
      if (P < 1 || s < fileFirst || s >= static_cast<int64_t>(fileFirst) + P) return kErrArchive;
    }
    // Step s's directory entry starts at 128 + 64 * (s % P); s 205 with P 100 gives 448. Its first
    // int32 is the block offset.
    const int64_t dir = 128 + 64 * (s % P);
    int32_t block;
    if (dir + 4 > size || std::fseek(f.get(), static_cast<long>(dir), SEEK_SET) != 0 ||
        !readAll(f.get(), &block, sizeof block, 1))
      return kErrArchive;
    int64_t pos = block;
    if (block < 0 || pos + 4 > size || std::fseek(f.get(), static_cast<long>(pos), SEEK_SET) != 0)
      return kErrArchive;
    // A step block holds A's list, then B's list, read back to back; pos carries on from one to
    // the other.
    int rc = appendPositions(f.get(), pos, size, A);
    if (rc == 0) rc = appendPositions(f.get(), pos, size, B);
    if (rc != 0) return rc;
    if (index) {
      // k is s - first + 1, so the first step fills entry 1.
      const int64_t k = s - first + 1;
      index->offA[k] = A->n;
      index->offB[k] = B->n;
    }
  }
  return 0;
}
