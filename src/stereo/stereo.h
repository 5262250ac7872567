// Three components from two rectified 2-D fields (the stereo job and the
// Python stereo facade), and the hand-over of rectified images to the PIV.
//
// Fields: OutputVar (piv/Piv.h), 1-based matrices of (rows + 2) x (columns + 2).
// Vector positions x, y are continuous rectified-pixel coordinates (pixel i
// spans [i, i + 1)), so a vector at x stands for the world point
// xinf + x RisxRadd on the laser plane.
//
// Threads: reentrant; each call works on its own fields and solver buffers
// and only reads the datiproc.
#pragma once

#include "stereo/datiproc.h"

struct OutputVar;
struct PIV_Input;

// Combines camera 0's and camera 1's fields, point by point, into u, v, w of
// cam0 (cam0's z and w are (re)allocated, z receives the plane height).
// At each point the lines of sight of both cameras (tangents dx/dz, dy/dz by
// CalcoloTanAlfa1 / CalcoloTanBeta1) give four equations for (U, V, W):
//   U - tA_k W = s_x ((1 - b tA_k) u_k - c tA_k v_k)
//   V - tB_k W = s_y ((1 - c tB_k) v_k - b tB_k u_k)
// solved in the least-squares, minimum-norm sense (singular values below
// 1e-10 of the largest dropped; identical cameras give the minimum-norm
// answer). FlagRis 1: s = 1, results and positions stay in rectified pixels.
// Otherwise s_x = 0.1 RisxRadd, s_y = 0.1 RisyRadd (the PIV ran with RisX 1,
// dt 10000 / SPIVinput::dt: results are world displacements x 1000 / dt) and
// x, y of cam0 become world coordinates.
// Info of cam0 becomes InfoNo where either field is within 0.001 of InfoNo;
// sn and FCl take the smaller of the two fields'.
// Returns 0; -1 when memory or the solver's buffers cannot be had or a record,
// matrix or the mapping is missing (cam0 then unchanged apart from z and w);
// -2 when the two fields' grids differ (size or positions; nothing changed).
int Calcolo3C(datiproc *dp, OutputVar *cam0, OutputVar *cam1, int FlagRis, float InfoNo);

// Points the PIV's float images at camera k's rectified images (ImgAradd[k],
// ImgBradd[k]); the datiproc keeps ownership. 0; -1 for a null record or a
// camera other than 0, 1.
int CreaImgPiv(PIV_Input *inp, datiproc *dp, int k);

// FreeOutVar on both fields (null ones skipped). Returns 0.
int FreeOutVarStereo(OutputVar *a, OutputVar *b);
