// 3-D particle tracking: the three-point Gaussian peak fit, the particle
// records and their growable containers.
//
// Three-point fit (gausintVal, gausintValNoSigma)
//   From the samples a (left), b (centre), c (right) along one axis, the
//   sub-sample position of the maximum relative to the centre sample, the
//   height of the fitted peak and its width. When a, b, c are all positive
//   the fit is a Gaussian through their natural logarithms, otherwise a
//   parabola through the raw values. With den = (2b - a) - c (on the fitted
//   values):
//     b <= 0            offset 0, peak 0, width 0;
//     den <= 0          the samples do not curve downwards: the peak is put
//                       on the larger neighbour, offset +0.5 and peak c when
//                       c > a, else offset -0.5 and peak a (left on ties);
//                       width 4; the peak is the raw sample value;
//     otherwise         offset = 0.5 (c - a) / den clamped to [-0.55, 0.55];
//                       fitted value f = b + 0.25 offset (c - a) (clamped
//                       offset); Gaussian: peak exp(f), width 16 / den;
//                       parabola: peak f, width 4.
//   For exp(-x^2 / 2 s^2) sampled at unit spacing den = 1 / s^2, so the width
//   16 / den = (4 s)^2 and sqrt(width) is the e^-2 diameter of the peak.
//   All arithmetic is single precision. Re-entrant, no state.
//
// Three-axis fit (GaussInt3DFloat / Int / UShort)
//   On a volume v[i][j][k] at the interior voxel (i, j, k) (the caller
//   guarantees 1 <= index <= size - 2 on every axis): one gausintVal along j,
//   along i and along k. Returns the intensity p_j p_i p_k / s^2 (s the centre
//   sample; 0 when s is 0), writes the three offsets and the diameter
//   sqrt((w_j + w_i + w_k) / 3). The int and uint16 forms convert the seven
//   samples to float first.
#pragma once

#include <cstdint>

float gausintVal(float *peak, float *width, float a, float b, float c);
// As gausintVal without the width; with den <= 0 the result is 0 and peak is
// left as it was.
float gausintValNoSigma(float *peak, float a, float b, float c);

float GaussInt3DFloat(float ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter);
float GaussInt3DInt(int32_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k, float *diameter);
float GaussInt3DUShort(uint16_t ***v, float *offJ, float *offI, float *offK, int i, int j, int k,
                       float *diameter);

// ------------------------------------------------------------------ records
//
// Coordinates are voxel indices: x along the second volume index (j), y along
// the first (i), z along the third (k). Record layouts are those of the
// particle files and are fixed (checked below).
//
// Ownership: every container owns its arrays (plain malloc/realloc/free);
// Init* zeroes a record without releasing anything, DeAlloc* releases and
// zeroes. Grow functions that fail release their container and zero it, so a
// caller only has to stop and report. A ParticlesTR's Part.DatiTR is an alias
// of its Dati.D: every function here that moves either array refreshes it.
// Thread safety: none of these functions touch shared state; a container is
// used by one thread at a time.

struct Part3D {
  float x, y, z;
  float I;  // intensity
  float d;  // diameter (voxels, e^-2 level)
};

// Tracking record of one particle.
struct Dati_TR {
  int32_t linkDx;   // index in the next step's set, -1 none
  int32_t linkSx;   // index in the previous step's set, -1 none
  int32_t flagPop;  // -1 plain, -10 (isPop), below -8 old or new (isOldOrNewPop)
  int32_t path;     // index in the Percorso list, -1 none
  float err;        // squared prediction error of the last match, -1 unset
  float x, y, z;    // position used for matching
};

struct Particles3D {
  int32_t n;              // particles held
  int32_t nMax;           // capacity of P
  float x0, y0, z0;       // volume origin (physical units)
  float res;              // voxels per physical unit
  Part3D *P;              // n particles (owned)
  Dati_TR *DatiTR;        // inside a ParticlesTR: alias of its Dati.D, never owned
};

// The Dati_TR array of a set.
struct Dati_TR_Vect {
  int32_t nMax;           // capacity
  Dati_TR *D;             // owned
};

struct ParticlesTR {
  int32_t nCont;          // particles 0..nCont-1 continue a path
  int32_t nTrue;          // particles from nTrue on are ghosts
  int32_t info;           // third header value (1 when a file lacks it)
  Particles3D Part;
  Dati_TR_Vect Dati;      // record i describes particle i
};

struct PathRec {
  int32_t firstStep, lastStep, firstIndex, lastIndex;  // -1 open or unknown
};

struct Percorso {
  int32_t n, nMax;
  PathRec *P;             // owned
};

struct PosPart3D {
  int32_t n, nMax;
  float (*P)[3];          // x, y, z (owned)
};

static_assert(sizeof(Part3D) == 20, "particle records are stored as 20 bytes");
static_assert(sizeof(Dati_TR) == 32, "tracking records are stored as 32 bytes");
static_assert(sizeof(PathRec) == 16, "path records are stored as 16 bytes");
static_assert(sizeof(float[3]) == 12, "positions are stored as 12 bytes");

// Initial capacity of a path list and of a freshly read one's spare room.
constexpr int32_t kPercorsoChunk = 50000;
// Code of a path list that cannot grow.
constexpr int ERR_PERCORSO_MEM = -312;

// ------------------------------------------------------------------ containers
// All return 0 unless stated; grow failures release the container (see above).

int InitParticles3D(Particles3D *p);
int Init_ParticlesTR(ParticlesTR *s);
int Init_Dati_TR(Dati_TR_Vect *d);
int Init_Percorso(Percorso *p);
int InitPosPart3D(PosPart3D *p);
// Keeps the storage; nCont and the particle count become 0.
int Reset_ParticlesTR(ParticlesTR *s);

int DeAllocParticles3D(Particles3D *p);
int DeAlloc_Dati_TR(Dati_TR_Vect *d);
int DeAlloc_ParticlesTR(ParticlesTR *s);
int DeAlloc_Percorso(Percorso *p);
int DeAllocPosPart3D(PosPart3D *p);

// Resize the array to its nMax (a capacity below 0 is refused like a failed
// allocation); -1 (paths: -312) on failure.
int ReAllocParticles3D(Particles3D *p);
int ReAlloc_Dati_TR(Dati_TR_Vect *d);
int ReAlloc_Percorso(Percorso *p);
int ReAllocPosPart3D(PosPart3D *p);
// Raises the Dati_TR capacity to the particle capacity when below it; 0 or -1
// (the whole set released).
int ReAlloc_Dati_ParticlesTR(ParticlesTR *s);
// Both capacities become the larger one; 0 or -1 (the whole set released).
int ReAlloc_ParticlesTR(ParticlesTR *s);
// Nothing when n is below both capacities; otherwise both become twice the
// largest of the two and n (at least n + 1, so that slot n exists). 0 or -1 (the whole set released, also when the
// new capacity does not fit in 32 bits).
int ReAlloc_ParticlesTRNum(ParticlesTR *s, int n);
// Appends a path; capacity 0 -> 50000, then doubling. The new index, or -1
// when growth failed (the list is then released and empty).
int Push_Percorso(Percorso *p, int firstStep, int firstIndex, int lastStep, int lastIndex);

// dst->n = src->n and the particles copied (capacity raised to n + 1 when
// needed; geometry untouched); 0 or -1 (dst released).
int CopiaPart(Particles3D *dst, const Particles3D *src);
// Particle si of src and its record into slot di of dst (both within capacity).
int CopiaPaDa(ParticlesTR *dst, int di, const ParticlesTR *src, int si);
// Swaps particles a and b and their records.
int ScambiaPa(ParticlesTR *s, int a, int b);

// Direction flag dx: non-zero selects linkDx (forward), 0 linkSx.
int32_t *getFwdBwdPointer(Dati_TR *d, int i, int dx);
void setFwdBwdIndex(Dati_TR *d, int i, int value, int dx);
// That link of every particle of the set becomes -1.
int resetAllFwdBwdIndex(ParticlesTR *s, int dx);

int isNop(int code);          // 1 for -1
int isPop(int code);          // 1 for -10
int isOldOrNewPop(int code);  // 1 below -8

// box: min x, min y, min z, max x, max y, max z (limits included).
int isPartInsideBox(const Part3D *p, const float box[6]);

// Moves every particle and Dati_TR position of the set from its own voxel
// grid (x0, y0, z0, res) to the grid (x0n, y0n, z0n, resn):
// c' = ((0.5 + c) / res + origin - origin') * res' - 0.5. The set's stored
// geometry is left for the caller to update. Nothing when the geometry is the
// same or the set is empty. Returns 0; -1 when either res is not positive
// (nothing moved).
int ConvertiPart(ParticlesTR *s, float x0n, float y0n, float z0n, float resn);

// ------------------------------------------------------------------ files
//
// Binary, little-endian, records exactly as above with no padding.
//   "%P3D0001" particle list: tag, int32 N, int32 h1 h2 h3 (volume size along
//              i, j, k when the file describes a volume), float f1..f4 (the
//              writer's caller's, not interpreted), N particles.
//   "%P3D0002" time-resolved set: the same, then N Dati_TR records, then
//              int32 nCont, nTrue, info (40 + 52 N + 12 bytes).
//   "%P3D0003" paths: tag, int32 count, count PathRec.
//   "%QVCO001" position archive (read only), files "<root>_<first>_<P-1>.bin"
//              (<first> the file's first step in CreaNumero digits): int32 P
//              steps per file at 8, int32 first step at 12, the int32 block
//              offset of step s at 128 + 64 (s mod P); a block is int32 nA,
//              nA float[3], int32 nB, nB float[3].
//
// Readers check every count against the bytes left in the file before any
// allocation (a negative, overflowing or too large count is a malformed file)
// and close the file on every path; the caller's header values and the
// container are written only once the file has been found sound. Writers check
// every write and the close. Thread safety: re-entrant (no shared state).

// Writers: 0, -16 when the file cannot be created or a write or the close
// fails; -1 when the set's Dati_TR array is shorter than its particles. The
// new file is written beside the target under a temporary name and renamed
// over it only when complete: after a failure an earlier file of that name is
// left byte for byte and nothing else remains.
int SaveFilePart3D(const char *path, const Particles3D *p, int h1, int h2, int h3, float f1, float f2,
                   float f3, float f4);
int SaveFilePartTr(const char *path, const ParticlesTR *s, int h1, int h2, int h3, float f1, float f2,
                   float f3, float f4);
int SaveFilePercorso(const char *path, const Percorso *p);

// Particles of a "%P3D0001" or "%P3D0002" file (the tracking part ignored).
// The capacity becomes N when N >= capacity. 0; -16 cannot open; -1 other
// tag, truncated file or bad count; -11 no memory (the list released).
int ReadFilePart3D(const char *path, Particles3D *p, int *h1, int *h2, int *h3, float *f1, float *f2,
                   float *f3, float *f4);
// A "%P3D0002" file into a set (both arrays to the larger capacity, alias
// refreshed). A file that ends before nCont gives nCont 0, before nTrue gives
// nTrue -1, before the third value gives it 1; a wrong tag also sets it to 1.
// 0; -16; -1 other tag, truncated records or bad count; -11 no memory (the
// set released).
int ReadFilePartTR(const char *path, ParticlesTR *s, int *h1, int *h2, int *h3, float *f1, float *f2,
                   float *f3, float *f4);
// Capacity count + 50000 so that tracking can append. 0; -615 cannot open,
// other tag, truncated file or bad count; -312 no memory (the list released).
int ReadFilePercorso(const char *path, Percorso *p);

// Per-step list lengths filled by ReadFilePart: offA[k + 1] and offB[k + 1]
// are the lengths of lists A and B after step first + k, offA[0] = offB[0] = 0.
// The reader malloc's both arrays (last - first + 2 entries, at least 1) and
// overwrites the fields without releasing earlier ones; the caller frees them.
struct PartFileIndex {
  int32_t *offA;
  int32_t *offB;
  int32_t nSteps;
  int32_t firstStep;
};

// Appends the positions of steps first..last of the archive to A and B (a list
// of capacity 0 is given 100000 first). The first file is named with 100
// steps per file, later ones with the archive's own P. Positions already
// appended stay when a later step fails.
// 0; -1 no memory (the list that could not grow is released); -2 a file's
// first step does not fit the digits (or is negative); -3 a file cannot be
// opened; -2000 wrong tag or a malformed file (P < 1, a step the file does not
// hold, an offset or count beyond the end of the file).
int ReadFilePart(const char *root, int first, int last, int digits, PosPart3D *A, PosPart3D *B,
                 PartFileIndex *index);

// ------------------------------------------------------------------ volumes
//
// Volumes are float AmallocArray blocks v[i][j][k] of ny x nx x nz voxels
// (i < ny along y, j < nx along x, k < nz along z); the voxel (i, j, k) is
// centred on (x, y, z) = (j, i, k).
//
// Detection (TrovaPart3D): a voxel whose value v is strictly above the
// threshold is a particle when it is a local maximum of its 3 x 3 x 3
// neighbourhood (clipped to the volume) in scan order i, j, k: every
// neighbour earlier in that order is at most v, every later one below v, so
// a plateau gives exactly one particle, at its last voxel. Interior maxima are
// refined with GaussInt3DFloat; on the border only the axes with both
// neighbours inside are fitted (offset 0 on the others, intensity v times
// peak / v of each fitted axis, diameter the root of the mean fitted width,
// 2 when no axis can be fitted). The particles are appended in i, j, k order
// whatever the number of threads (one OpenMP region, default team, contiguous
// blocks of i per thread). 0; -1 out of memory (the list is then released, as
// for any failed growth); -2 a null list or volume. Sizes below 1 find nothing.
int TrovaPart3D(Particles3D *p, float ***vol, int nx, int ny, int nz, float threshold);

// Rendering (VolGauss): adds every particle as exp(-t r^2) I with t = 8 / d^2
// (e^-2 at r = d / 2) to the voxels of the cube of half-side
// L = floor(sqrt(11.512925 / t) + 0.5) around its nearest voxel, clipped to
// the volume, skipping values below 1e-5 (tested on the y factor, then on the
// x y product, then on the value). Particles of diameter below 0.01, and any
// with a non-finite position or diameter, are skipped. Particles are split
// among the threads of one OpenMP region; additions are atomic, so the sums
// depend on the thread count only by float rounding. 0; -2 a null list or
// volume.
int VolGauss(const Particles3D *p, float ***vol, int nx, int ny, int nz);
// As VolGauss for the particles of a set, at the positions of their Dati_TR
// records (p->DatiTR): a particle with flagPop -1 is skipped when weight is 0
// and drawn with I * weight otherwise, the others with I; the diameter is
// limited to dMax and, below |dMin|, replaced by dMin when dMin > 0 or skipped.
// 0; -2 a null list, volume or record array.
int VolGaussFlagWeight(const Particles3D *p, float ***vol, int nx, int ny, int nz, float weight, float dMin,
                       float dMax);

// Renders a particle file into a volume whose size (i, j, k) is the file's
// h1, h2, h3. With *vol NULL a zero-filled volume of that size is created
// (the caller owns it: handmade_aligned_free) and ny, nx, nz receive it;
// otherwise ny, nx, nz must equal the file's and the volume is cleared first.
// 0; -1 the file cannot be read or its sizes are not positive; -2 the sizes
// differ (the volume is left unchanged); -602 no memory, or a volume to
// create that needs more than the physical memory (PhysMemBytes): refused
// before any allocation, with a line naming the file and the sizes written
// to the console and the trial log.
int CreaVolDaFilePart3D(const char *path, float ****vol, int *ny, int *nx, int *nz);

// A coarser volume: sizes divided by d (integer division), particle x, y, z
// divided by d, a new zero-filled volume in *vol (overwritten, owned by the
// caller) with the scaled particles rendered. 0; -1 d < 1 or a size below 1;
// -302 no memory (*vol NULL).
int BERTCompTr(int ny, int nx, int nz, const Particles3D *p, float ****vol, int d);
