// Orientation of a result field: the region's origin added to the grid
// coordinates, quarter-turn rotations, mirroring and velocity signs, applied
// in place to an OutputVar by the 2D batch job after Process, and undone by
// its restart path before a stored field goes back into Process.
#pragma once

struct OutputVar;

// Options of a 2D batch job (read from its job configuration file); the
// orientation of the result fields is described by the last seven fields.
struct PivOpt {
  int FlagParallel;  // 1: the image sequence is spread over all threads
  int ModoImg;       // pairing mode of the image files (foundation/ImgPair.h)
  int RigaPart;      // row of the region's origin in the image (>= 0)
  int ColPart;       // column of the region's origin (>= 0)
  int FlagAddRiga;   // 1: RigaPart is added to every y
  int FlagAddCol;    // 1: ColPart is added to every x
  int FlagRotImg;    // orientation code 0..7 of the images read
  int FlagRotVel;    // 0 none, 2 half turn, 1 and 3 quarter turns (axes exchanged)
  int FlagSpecchio;  // bit 0 reverses the rows, bit 1 the columns
  int FlagSegno;     // bit 0 negates u, bit 1 negates v
  int VersoTrasf;    // 1 forward transform, -1 its inverse
};

// Forward (VersoTrasf 1):
//   1. y += RigaPart when FlagAddRiga is 1, x += ColPart when FlagAddCol is 1
//      (every element, border ring included).
//   2. With su, sv = -1 for the set FlagSegno bits (else +1), old sizes nx, ny,
//      every index i, j over the whole matrix including the ring:
//      codes 0, 2: R(i) = ny+1-i when exactly one of (FlagSpecchio bit 0,
//        code 2) holds, else i; C(j) likewise with bit 1 and nx. new u[i][j] =
//        fu * old u[R(i)][C(j)], v with fv, (fu, fv) = (su, sv) for code 0 and
//        (-su, -sv) for code 2; sn, FCl, Info moved the same way; x, y stay.
//      codes 1, 3 (nx and ny exchanged): A(i) = i when exactly one of
//        (FlagSpecchio bit 0, code 3) holds, else nx+1-i; B(j) = ny+1-j when
//        exactly one of (bit 1, code 3) holds, else j. new u[i][j] = gu * old
//        v[B(j)][A(i)], new v[i][j] = gv * old u[B(j)][A(i)], (gu, gv) = (sv,
//        -su) for 1 and (-sv, su) for 3; sn, FCl, Info moved the same way;
//        new x[i][j] = old y[j][i], new y[i][j] = old x[j][i].
//   All codes 0: only step 1, nothing allocated.
// Inverse (VersoTrasf -1), with the same codes as the forward call: the exact
// inverse of the forward transform. Step 2 is undone first (sizes restored),
// then RigaPart is subtracted from y and ColPart from x. A field put through
// the forward and then the inverse call comes back unchanged.
//
// Matrices: u, v, sn, FCl, Info, x, y are replaced by new AmallocArray
// matrices of (ny+2) x (nx+2) (new sizes); a null one stays null (a restart
// field has no FCl). w and z are released and left null. NColVet, NRigVet are
// the field's nx, ny.
// Returns 0, or -1 when memory is short or an argument is null; the new
// matrices are allocated before anything is changed, so on failure the field
// is left exactly as it was (the batch job discards it all the same).
// Thread safety: touches only the field given.
int RotateMirrorSignVel(OutputVar *out, const PivOpt *opt);
