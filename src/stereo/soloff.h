// Soloff three-component reconstruction: a regular grid of points on the
// laser plane and, at each, the world displacement whose images best match
// the displacements both cameras' raw-image 2-D fields show there.
//
// Grid (W columns, H rows, 1-based; point (r, c) at x = xinf + (c - 1) dx,
// y = yinf + (r - 1) dy, z = a + b x + c y, single precision):
//   NumVetx >= 2, NumVety >= 2   W = NumVetx, H = NumVety,
//                                dx = (xsup - xinf)/(W - 1), dy = (ysup - yinf)/(H - 1)
//   NumVetx >= 2, NumVety < 0    W = NumVetx, dx as above, dy = dx,
//                                H = whole part of (ysup - yinf)/dy
//   NumVetx < 0, NumVety >= 2    the same with the roles exchanged
//   otherwise                    the statistics' 2-D PIV grid (nx, ny):
//                                dx = (xsup - xinf)/(W - 1), dy likewise
// A count of 1 (or a derived side below 1, or a PIV grid with a side of 1)
// has no spacing and is refused (-1).
//
// Conventions: vector positions of the 2-D fields are continuous image
// coordinates of the processed part (pixel i spans [i, i + 1)); mapping
// functions use index coordinates (pixel i's centre at i), so a vector at x
// sits at camera column ColPart + x - 0.5.
//
// Ownership: the grid record's arrays (x, y, z, u, v, w, sn, Info; FCl is not
// used) are AmallocArrays of (H + 2) x (W + 2) owned by the record. Thread
// copies made with AllocaVar3dCopia share x, y, z with the grid and own their
// u, v, w, sn, Info, released with DeallocaVar3dCopia; the grid itself is
// released once with DeallocaVar (never FreeOutVar on a copy).
//
// Threads: Calcolo3CSoloff only reads the datiproc and the fields and writes
// the grid record it is given: concurrent calls need their own records (or
// thread copies).
#pragma once

#include "stereo/datiproc.h"

struct OutputVar;
struct PIV_Input;
struct StatVar;

// Sizes the statistics on the grid above (the PIV grid of inp for the last
// row of the table) and allocates the sums selected by st->flags (InitStat).
// Bit 0 of flags exchanges W and H. 0; -1 for a refused grid, a null record or
// no memory.
int InitStatSoloff(datiproc *dp, StatVar *st, PIV_Input *inp, int flags);
// The grid the first three rows of the table lay (from NumVetx, NumVety and
// the zone), as the functions below size it, before they refuse it: true
// with W, H and the spacings; a side below 1 (a zone narrower than one step
// of the other side's spacing: NumVetx 21, NumVety -1 on a zone 50 wide and 2
// high gives 21 x 0) is the caller's to refuse. false for the last row (the
// PIV grid) and a count of 1.
bool LatiGrigliaSoloff(const datiproc *dp, int *W, int *H, float *dx, float *dy);
// Empties the record, sets NColVet = W, NRigVet = H (the PIV-grid row reads
// st->nx, st->ny), allocates x, y, z, u, v, w, sn, Info (zeroed) and fills
// x, y, z. 0; -1 for a refused grid or no memory (nothing stays allocated).
int AllocaAndInitVar3d(OutputVar *grid, datiproc *dp, StatVar *st);
// Releases each distinct array of the record once (two slots holding the same
// array release it once) and empties the record. Returns 0.
int DeallocaVar(OutputVar *grid);
// A thread's copy of the grid: the grid's size and its x, y, z (shared, not
// owned), u, v, w, sn, Info of its own. 0; -1 when memory is short (nothing
// stays allocated) or the grid is empty.
int AllocaVar3dCopia(OutputVar *copy, const OutputVar *grid);
// Releases the arrays a copy owns and empties it (the shared x, y, z stay
// with the grid). Returns 0.
int DeallocaVar3dCopia(OutputVar *copy);

// Whether some point of the grid record (x, y of points 1..NRigVet x
// 1..NColVet) lies inside the processed part of both cameras' images
// (checkPointZonaComune, stereo/mapping.h): true at the first such point.
// false when none does, with visti[k] (when given) the number of points
// inside camera k's part; such a grid gives no vector (its points lie
// outside what one camera or the other sees). false, with no count, for a
// missing record, grid, constant table or mapping function.
bool GrigliaVistaDaEntrambe(datiproc *dp, const OutputVar *grid, long long visti[2]);

// At every grid point: for camera k the image point (X, Y) of (x, y, z), the
// image displacement (U_k, V_k) interpolated bilinearly from field cams[k] in
// the vector cell (e, f) around it (e, f clamped to 1 .. n - 1), and the
// mapping derivatives; the 3 x 3 normal equations of the four equations
//   dX_k/dx s1 + dX_k/dy s2 + dX_k/dz s3 = U_k,   (same for Y_k, V_k)
// give s; u, v, w = s 1000 / dp->dt. Info = InfoNo when either camera's
// vector at its cell (f, e) is within 0.001 of InfoNo, else InfoSi (both from
// inp); sn = the smaller of the two cameras' sn there.
// A point gets InfoNo, u = v = w = 0 and sn 0 when its image lies more than
// one vector step outside a camera's field, a mapping or derivative fails, or
// the normal matrix is singular (identical cameras: det below 1e-10 of the
// product of its diagonal, or the elimination reports a vanishing pivot).
// The final window steps (last WOverlapVec, HOverlapVec entries of inp) are
// the vector spacings. Returns 0; -1 for a missing record, matrix or mapping,
// a field with fewer than two vectors along a direction, a step <= 0 or
// dt <= 0 (grid unchanged). A velocity that is not a finite float (a dt so
// small that the displacement over it overflows) gets InfoNo, u = v = w = 0
// and sn 0 too.
// conto (when given) receives, on success, the fate of the grid's points:
// every point falls in exactly one of its counts.
struct ContoSoloff {
  long long punti = 0;      // grid points
  long long validi = 0;     // InfoSi
  long long nonValidi = 0;  // a camera's vector at its cell is not valid (InfoNo)
  long long fuori = 0;      // outside a camera's field, or not mapped there
  long long singolari = 0;  // the normal matrix is singular
  long long nonFiniti = 0;  // the velocity is not a finite float
};
int Calcolo3CSoloff(datiproc *dp, OutputVar cams[2], OutputVar *grid, PIV_Input *inp,
                    ContoSoloff *conto = nullptr);

// Central differences (step 1e-4 of the world unit) of the image point along
// x, y or z: (f(p + h) - f(p - h)) / 2h into dX, dY. 0; -1 when the model
// cannot map either point (dX, dY then NaN).
int dxfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z);
int dyfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z);
int dzfunz(double *dX, double *dY, fptrMapp fn, double *constants, double x, double y, double z);
