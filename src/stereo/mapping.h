// Common zone of the two cameras and rectification of their images onto one
// grid on the laser plane.
//
// Coordinates
//   Rectified pixel (row j, column i), 0 <= j < ImgHRad, 0 <= i < ImgWRad,
//   stands for the world point x = xinf + (i + 0.5) RisxRadd,
//   y = yinf + (j + 0.5) RisyRadd on the laser plane z = a + b x + c y
//   (PianoLaser), computed in float; the mapping function gets doubles.
//   Mapping functions and kernels use index coordinates: camera pixel column
//   X has its centre at X (not X + 0.5). The maps of camera k are
//     dX[k][j][i] = X - ColPart - i,   dY[k][j][i] = Y - RigaPart - j
//   with (X, Y) = IntPar(x, y, z, cost[k]), so the rectified value at (j, i)
//   is the processed image part sampled at row j + dY, column i + dX. The
//   PIV's own de-warping (kernels/DistExtr.h, CalcoloDxDyPIVALL) uses the same
//   arithmetic, so both paths agree at zero displacement.
//   A point that the camera model cannot map (cylinder and spline models)
//   gets a map far outside the image: every kernel then gives it the fill 0.
//
// Buffers (owned by the datiproc, AmallocArray of Tom_Real, released with
// DeallImgRad / dealDatiProc): per camera k, ImgAori[k], ImgBori[k] of
// ImgH x ImgW; ImgAradd[k], ImgBradd[k], dX[k], dY[k] of ImgHRad x ImgWRad.
// Image selector: 0 exposures A and B, > 0 A only, < 0 B only.
//
// Common-zone mask (result of ZonaCom): bit 0 corner (xinf, yinf), bit 1
// (xinf, ysup), bit 2 (xsup, yinf), bit 3 (xsup, ysup) outside camera 0's
// processed image part; bits 4..7 the same for camera 1. A nonzero mask is a
// warning (ErrorZonaComune gives its text).
//
// Threads: ZonaCom and the allocation steps touch only their record. Several
// threads may rectify at once, each on its own copy of the datiproc (copies
// share cost and IntPar, which are only read). calcolodXdY and most kernels
// open OpenMP regions of their own.
#pragma once

#include "stereo/datiproc.h"

// Code of a common zone that gives no rectified pixel (Err_Disparity text).
constexpr int kErrZonaComVuota = -4014;

// With FlagZonaCom 0 takes the configured zone (xinfZC .. ysupZC), otherwise
// the zone held; maps the corners through both cameras and sets the zone,
// h, w, Xinf, Yinf, Xsup, Ysup, ImgHRad, ImgWRad, RisxRadd, RisyRadd (pixels
// (nearly) square at the finer resolution, or at that of x with FlagCoordRad 1
// or of y with any other nonzero FlagCoordRad). Returns the corner mask
// (>= 0); -4014 (nothing set) when the zone gives an empty rectified image
// (degenerate zone, smaller than one pixel, both diagonal corners failing in
// both cameras); -1 for a missing record, constant table or mapping function.
// A diagonal corner that a camera's model cannot map leaves that camera's
// Xinf/Yinf (or Xsup/Ysup) at INT_MIN and its h, w at 0: the other camera
// then decides the size.
int ZonaCom(datiproc *dp);
// A zone whose rectified grid cannot run from its lower bounds to its upper
// ones: the zone ZonaCom would take (the configured xinfZC .. ysupZC with
// FlagZonaCom 0, otherwise the zone held) with a lower bound not below its
// upper one in x or in y (swapped, equal, or not a number). The grid of the
// rectified images is laid from xinf, yinf upwards by |RisxRadd|, so such a
// zone would put it outside the zone while the corners checked are the
// configured ones. true, with the words naming the four values in text
// (MAX_CHAR bytes): "The common zone needs each lower bound below its upper
// one: xinfZC 25, yinfZC -14, xsupZC -25, ysupZC 14 (xinfZC is not below
// xsupZC)". false (text untouched) for a usable zone or a null record.
// ZonaCom itself takes such a zone: the Soloff grid steps from xinf to xsup
// whatever their order.
// Nor can the grid be laid from bounds in order of which one is not finite
// (1e300 reads as inf in a float) or whose span in x or y passes what a float
// holds: true with "The common zone xinfZC -inf, yinfZC -14, xsupZC 16,
// ysupZC 14 cannot be laid as a rectified grid: xinfZC is -inf, not a finite
// number (a bound lies within -3.40282e+38 .. 3.40282e+38)" or "...: xsupZC -
// xinfZC passes the 3.40282e+38 a float holds".
bool ZonaComRovesciata(const datiproc *dp, char *text);
// The zone ZonaCom would take in words, "xinfZC 25, yinfZC -14, xsupZC
// -25, ysupZC 14" (xinf .. ysup when FlagZonaCom is not 0), into text
// (MAX_CHAR bytes); an empty text for a null record.
void TestoZonaCom(const datiproc *dp, char *text);
// A zone whose rectified images would hold more pixels than any image the
// readers take (2^28, kImgMaxPixels): the size ZonaCom would set for the
// zone it would take (ImgWRad x ImgHRad), also when that size passes what an
// int holds. A bound mistyped by a few orders of magnitude (xinfZC -99999 for
// -99.999) asks for images of gigabytes, which the jobs would allocate per
// thread and the PIV would then run on; refused before anything is sized.
// true, with the words naming the four values and the size in text
// (MAX_CHAR bytes): "The common zone xinfZC -99999, yinfZC -25, xsupZC 25,
// ysupZC 25 gives rectified images of 961478 x 480 pixels (width x height),
// more than the 268435456 pixels (2^28) an image may have". false (text
// untouched) for a zone within the limit, one that gives no size (ZonaCom
// refuses it) or a record without constants. The record is not changed.
bool ZonaComOltreLimite(const datiproc *dp, char *text);
// A zone of which both cameras see less than 1 %: the zone ZonaCom would
// take, cut into cells (nearly) square in world units, about 160000 of them,
// whose centres are mapped on the laser plane through each camera's
// constants (checkPointZonaComune: inside the processed part ColPart, RigaPart,
// ImgW x ImgH). Such a zone (xinfZC -99999 for -99.999) gives rectified images
// almost wholly empty, and the PIV then fails on them after minutes and
// gigabytes. A zone partly outside the view is taken: only the share counts.
// true, with text (MAX_CHAR bytes): "The common zone xinfZC -99999, yinfZC
// -14, xsupZC 16, ysupZC 14 must be seen by both cameras on at least 1 % of
// it: both see only x -21.6515 .. 16, y -14 .. 14, 0.0376 % of the zone
// (camera 0 sees 0.0376 %, camera 1 0.0376 %)" (the extent of the cells
// whose centres both see, the shares cut, not rounded, to three digits), or
// "...: both see no part of it (camera 0 sees 42.5 %, camera 1 0 %)"; and
// for bounds from which no grid can be laid the words of ZonaComRovesciata
// (either order of the bounds is taken here, as the Soloff grid takes it).
// false (text untouched) for a zone seen enough, one without extent (ZonaCom
// refuses it), a record without constants or a null text. The record is not
// changed; counting stops as soon as the zone is seen enough.
bool ZonaComPocoVista(const datiproc *dp, char *text);
// What ZonaComNonRaddrizzabile finds of a zone.
enum VistaZonaCom {
  kZonaVistaBene = 0,   // taken
  kZonaPocoVista = 1,   // ZonaComPocoVista's refusal
  kZonaTroppoFine = 2,  // a rectified pixel far finer than the cameras'
};
// ZonaComPocoVista's refusals, and for a zone that is rectified (the stereo
// and classic-disparity jobs, the Python common-zone step) a rectified pixel
// far finer than the cameras' own, in the one pass of the share check's
// grid, which is then mapped whole. Each camera's pixels per unit length are
// taken between every two neighbouring cells of that grid (along x and along
// y) whose centres both cameras see; the rectified pixel is that ZonaCom
// would set (the finer of RisxRadd, RisyRadd). A zone whose rectified pixel
// is more than 4 times finer than the finer of the two cameras' there is
// refused: its far corners, mapped through the perspective of a camera that
// does not see them (xinfZC -700 for -70.0), size rectified images of
// gigabytes that interpolate a few camera pixels each. kZonaTroppoFine, with text
// (MAX_CHAR bytes): "The common zone xinfZC -700, yinfZC -25, xsupZC 25,
// ysupZC 25 would be rectified at 61.94 pixels per unit length, more than 4
// times the 6.552 of the finer camera on the part both cameras see (x
// -47.72 .. 25, y -25 .. 25)" (the extent of the cells whose centres both
// see), or kZonaPocoVista with the words of ZonaComPocoVista.
// kZonaVistaBene (text untouched) where ZonaComPocoVista takes the zone and
// the pixel is not too fine, and for a zone ZonaCom gives no size or of
// which no two neighbouring cells are seen by both. The record is not
// changed.
int ZonaComNonRaddrizzabile(const datiproc *dp, char *text);
// Maps (x, y, a + b x + c y) with IntPar and constants into X, Y. 0 inside
// the processed part (ColPart <= X < ColPart + ImgW, RigaPart <= Y <
// RigaPart + ImgH), 1 when X is outside (or the model failed: X, Y are then
// NaN), 2 when X is inside and Y is not.
int checkPointZonaComune(datiproc *dp, double *X, double *Y, double *constants, float x, float y);
// Text of a nonzero corner mask into text (MAX_CHAR bytes, always
// terminated); an empty text for mask 0. Returns 0 (-1 for a null buffer).
int ErrorZonaComune(datiproc *dp, int mask, char *text);

// The corners of the zone held (xinf .. ysup, after ZonaCom) that a nonzero
// mask flags, in words naming the zone as ZonaCom took it (TestoZonaCom),
// into text (MAX_CHAR bytes): "The common zone xinfZC -25, yinfZC -25,
// xsupZC 70, ysupZC 25 has corners outside camera 1's image: (x,y)=(70,-25)
// (x,y)=(70,25)", camera 0's first and "; and ..." before camera 1's. An
// empty text for mask 0 or a null record.
void ZonaComAngoliFuori(const datiproc *dp, int mask, char *text);

// Fills dX[k], dY[k]. 0; -1 when k is not 0 or 1 or the maps, the constants or
// the mapping function are missing.
int calcolodXdY(datiproc *dp, int k);
// For both cameras: releases and reallocates the float and rectified images
// chosen by the selector and both maps (contents undefined). 0; -1 at the
// first failed allocation (slots already reallocated stay with the record).
int allocImgsDatiProc(datiproc *dp, int selector);
// Allocates camera k's float and rectified images chosen by the selector and
// its two maps, then converts its images as read (copyImgsDatiProc). The
// slots must be empty: a held buffer is forgotten, not released (a thread's
// copy of the record may still hold the shared record's addresses).
// 0; -1 on a failed allocation or conversion (what was allocated stays).
int ImgTomReal(datiproc *dp, int selector, int k);
// Converts camera k's images as read (tipo 1: ImgA/ImgB, else SImgA/SImgB)
// into the existing float images, ImgH x ImgW from row 0, column 0.
// 0; -1 when k is not 0 or 1 or a source or target is missing.
int copyImgsDatiProc(datiproc *dp, int selector, int k);
// Resamples camera k's float images into its rectified images with the kernel
// of kind (kernels/distorte.h, kImageSchemeTable; fill 0, scale 1); kinds 10
// and 52..70 prefilter into a temporary coefficient image released on every
// path. 0; -1 for a kind without a kernel, a missing buffer, a failed
// prefilter, temporary allocation or kernel (targets then untouched, or
// partly written when the kernel itself failed).
int RadImg(datiproc *dp, int kind, int selector, int k);
// copyImgsDatiProc and RadImg(FlagInt) for camera 0, then camera 1 (buffers
// and maps must exist). 0, or -1 from the first failing step.
int raddrizza(datiproc *dp, int selector);
// The whole chain for camera k: ImgTomReal, calcolodXdY, RadImg(FlagInt),
// then the float images and maps are released and the rectified images kept.
// 0; -1 on any failure, after DeallImgRad(0, selector) (nothing of this
// step stays allocated).
int raddrizzaSingolaCam(datiproc *dp, int selector, int k);
// Releases, for both cameras and the exposures of the selector: stage >= 0
// the float images and both maps, stage <= 0 the rectified images. 0; -1 for
// a null record.
int DeallImgRad(datiproc *dp, int stage, int selector);
// Smallest of the cols x rows values of img into *min.
void min1(float *min, float **img, int cols, int rows);
// With salvarad 1 writes the rectified images chosen by FlagImgProc of both
// cameras as b16 files "<OutDir>RADD<OutRoot>_cam<k>_<label><number>.b16"
// (label "_1"/"_2" with Sfas 2 or -2, else "a"/"b"), rows padded with the
// image's minimum. 0; the first writer error (-1, -11); -11 for a name longer
// than MAX_CHAR - 1 (never written truncated) or a missing image. When a
// file cannot be written its name is left in s->NomeFileAttuale.
int ScriviImgRad(SPIVinput *s, datiproc *dp, const char *number);
// The name ScriviImgRad gives camera k's exposure e (0 A, 1 B) of the image
// number text, into name (MAX_CHAR bytes); false when it does not fit.
bool NomeImgRad(const SPIVinput *s, int k, int e, const char *number, char *name);
