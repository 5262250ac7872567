// Statistics of a sequence of vector fields (mean velocity, Reynolds stresses,
// valid samples per grid point) and the Tecplot writers of a field and of the
// statistics. Used by the 2D batch job and by the stereo batch jobs.
//
// Lifecycle: the caller sets flags and sumAll, then InitStat; SumStat once per
// field (same grid as the statistics, which the caller guarantees: sizes are
// not checked); CalcStat once; WTecoutStat; DeallocStat. ZeroStat restarts the
// accumulation without reallocating. SumStat after CalcStat is not supported.
//
// Precision: the sums are accumulated in double (one plane per moment in
// acc); the float matrices receive the sums rounded to float after every
// SumStat and the means and moments after CalcStat, so the files keep their
// single-precision format while long sequences with a large mean keep their
// fluctuations.
//
// Thread safety: none. The batch jobs call SumStat inside a critical section
// and the other operations outside their parallel loops. WTecoutVar and
// WTecoutStat may run on several threads on different files.
#pragma once

struct PIV_Input;
struct OutputVar;

// Layout flags of StatVar and of the writers.
enum StatFlags { STAT_UV = 1, STAT_Z = 2, STAT_UVW = 4 };

// Planes of StatVar::acc.
enum StatPlane { ACC_U, ACC_V, ACC_UU, ACC_VV, ACC_UV, ACC_W, ACC_WW, ACC_VW, ACC_UW, ACC_NUM };

struct StatVar {
  float **x, **y;          // grid coordinates, from the first field added
  float **u, **v;          // sums, then means
  float **uup, **vvp, **uvp;  // (flag 1) sums of u^2, v^2, uv, then moments
  float **NumVet;          // valid samples per point
  float **w;               // (flag 4) sum of w, then mean
  float **wwp, **vwp, **uwp;  // (flag 4) sums of w^2, vw, uw, then moments
  float **z;               // (flag 2) z, from the first field when flag 4 is set
  int flags;               // StatFlags, set by the caller before InitStat
  int sumAll;              // 1: every point is added; 0: valid points only
  int count;               // fields added
  int nx, ny;              // grid columns and rows
  double ***acc;           // ACC_NUM planes of (ny+1) x (nx+1) double sums
};
// Every float matrix has ny + 1 rows and nx + 1 columns used from index 1.

// Grid of the fields that inp will produce: one vector per pixel (NIterazioni
// < 0) gives ImgW x ImgH; otherwise the grid of the last schedule entry
// (with FlagBordo the windows are 2 * step - (window mod 2)). Bit 0 of swap
// exchanges nx and ny. Allocates the matrices that flags ask for (x, y, u, v,
// NumVet always; flag 1 uup, vvp, uvp; flag 2 z; flag 4 w, wwp, vwp, uwp and
// it needs flag 2) and zeroes them. 0, or -1 (no memory, flag 4 without 2,
// empty schedule vectors or an empty grid) with nothing allocated.
// The sizes are computed without overflow for any int in inp; a grid with a
// side of INT_MAX or more vectors, or whose matrices and sums would need more
// than the physical memory (BeyondPhysMem), is refused with -1 before any
// allocation, and then text (MAX_CHAR bytes, when given) receives one line
// naming the grid and the sizes. text is left untouched on other outcomes.
int InitStat(StatVar *s, const PIV_Input *inp, int swap, char *text = nullptr);
// Zeroes every allocated matrix and the sums; count 0. Returns 0.
int ZeroStat(StatVar *s);
// Adds a field. A point is valid when |Info - validInfo| < 0.001; valid
// points (every point with sumAll 1) add to the sums, valid points add 1 to
// NumVet. The first field gives x, y (and z with flag 4). Returns 0.
int SumStat(const OutputVar *f, StatVar *s, float validInfo);
// Sums to means and moments: with n = NumVet (count when sumAll is 1), mean
// = S/n and moment <ab> = (n Sab - Sa Sb) / n^2; points without samples are
// skipped. Then, when sumAll is not 1, every point without samples takes the
// average of its clipped 3 x 3 neighbours that have samples or were filled
// before it (row-major order) and NumVet 1; a point with no such neighbour
// stays 0 with NumVet 0. x, y, z are never changed. Returns 0.
int CalcStat(StatVar *s);
// Releases every matrix and nulls it; flags, sumAll, count, sizes stay.
int DeallocStat(StatVar *s);

// A velocity that is not a finite float (a time step so small that the
// displacement over it overflows, a reconstruction that divides by nothing)
// is no measurement: every point of f (1..NRigVet x 1..NColVet) whose u or v
// (and w with flag 4) is inf or NaN gets u = v (= w) = 0 and Info = infoNo,
// the value of a vector that is not valid, so that no writer or statistics
// takes it for one. Returns the number of points so marked (0 for a null or
// empty field).
long long SegnaNonFiniti(OutputVar *f, int flags, float infoNo);

// Field file: "x","y","u","v","SN","Info" (with flag 4 "x","y","z","u","v",
// "w","SN","Info"); title and zone title the path; grid NColVet x NRigVet;
// ascii 1 text, 0 binary. 0, or -11 when the file cannot be written.
int WTecoutVar(const OutputVar *f, const char *path, int flags, int ascii);
// Statistics file: flag 4 "x","y","z","u","v","w","uup","vvp","wwp","uvp",
// "uwp","vwp","NumVet"; else flag 1 "x","y","u","v","uup","vvp","uvp",
// "NumVet"; else flag 2 "x","y","z","u","v","NumVet"; else -11 without
// writing. 0, or -11 when the file cannot be written.
int WTecoutStat(const StatVar *s, const char *path, int flags, int ascii);
