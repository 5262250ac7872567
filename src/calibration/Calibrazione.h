// Calibration entry: turns the detected dots of a Calib record into camera
// constants, checks the calibration afterwards and exports the dots; also the
// formatter of every calibration error code.
//
// Procedures (TipoCal & 0xF) and camera models (FlagCal), see Calib.h:
//   polynomial / rational models 1, 2, 3 (TipoTarget >= 0): the polynomial
//     driver, once per camera on that camera's dots;
//   pinhole 10..14, Scheimpflug 20..24, cylinder wall 30..38, 40..45: the
//     pinhole family of procedures (0 per-camera DLT + pinhole fit, 1 planes
//     positioned by the fit, 2 plane poses only, 3 camera behind a cylinder,
//     10 cylinder self-calibration; any other value runs as 0).
// Results of calibrazione (texts by Err_Calib(buf, -3017, code, ...)):
//   0      done, or stopped by the user (the callback returned -1): the
//          constants reached are kept;
//   -3018  procedure 1 needs a pinhole model (10..14); nothing flattened;
//   -2996  no fit for this model (100..108, or 1..3 with TipoTarget < 0);
//   -2987  FlagCal is no camera model (e.g. 15..19, 25..29, 39);
//   -2988  procedures 3 and 10 need a cylinder model (30..38, 40..45);
//   -2991  not enough memory;
//   -2990  a camera has too few dots for the model or its free constants
//          (nothing fitted for any camera, constants unchanged);
//   -2989  the dots of a camera lie on one plane (DLT impossible);
//   -2986  the plane positions could not be started;
//   -2985  a non-finite value (NaN or infinity): refused before any fit
//          when it is in a used dot's world point (after the origin shift:
//          x, y, the plane's z) or image point (X, Y), or in a pose the
//          procedure starts from (procedure 3 every position's, 1 and 2
//          position 0's); otherwise met by a fit in the model's error, its
//          Jacobian or gradient.
// calibrazione leaves the detail of its result's text in nomeFile: for a
// refused non-finite value ": camera c, plane p, dot k: world point (x, y,
// z) = (...)", "...: image point (X, Y) = (...)" or ": pose of target
// position j (...) = (...)"; "" otherwise (nomeFile is cleared on entry).
// Err_Calib(buf, -3017, -2985, nomeFile) gives the whole text.
// A user stop is told from a failure by whether the progress callback asked
// to stop: a solver that ends early without that request is a failure.
// Procedure 0 fails as a whole: after a failure every camera (and pose)
// keeps its starting constants. The other procedures keep what they reached.
//
// Progress: the callback receives (code, text, userArg, NULL); code 0 opens
// a report, 1 continues it; reports come at most every ParOpt.DtOut seconds.
// A null callback means no progress output; the fits then print a one-line
// summary per refinement on standard output.
//
// Threads: one calibration at a time in the process (the fit context is
// process-wide); the error sums inside run in OpenMP parallel loops.
#pragma once

#include "calibration/Calib.h"

// Calibration message callback.
typedef int (*fptrCalibMsg)(int code, char *text, void *userArg, void *reserved);

// New calibration codes (sub-codes of -3017); older ones are in Err_Calib.
enum {
  CAL_ERR_ORIGIN_NOT_FOUND = -2992,
  CAL_ERR_MEMORY = -2991,
  CAL_ERR_TOO_FEW_POINTS = -2990,
  CAL_ERR_COPLANAR = -2989,
  CAL_ERR_NEEDS_CYLINDER = -2988,
  CAL_ERR_UNKNOWN_MODEL = -2987,
  CAL_ERR_PLANES_START = -2986,
  CAL_ERR_NONFINITE = -2985,
};

int calibrazione(Calib *c, fptrCalibMsg cb, void *userArg);

// Flattens the dots of state 1, plane by plane (p = position + camera *
// Numpiani_PerCam), into xVect .. zVect (world, after the origin shift) and
// XVect, YVect (absolute image coordinates); nPointsPlane[p + 1] = dots of
// planes 0..p, Npti = all. The flattened vectors must exist (AllVect).
// 0; -1 for a record without flattened vectors or point matrices.
int CopiaInVect(Calib *c);

// Message of a code into buf (MAX_CHAR). Arguments after the code:
//   -3017, sub [, ...]: sub-codes -3018 (name), -3000 / -2999 / -2998 / -2997
//     (file name), -3999..-3001 (file name; the line -3000 - sub is appended
//     as " (line %d)"), -2996 .. -2993, -2992 (image name), -2991 .. -2986,
//     -2985 (detail appended to the text, "" for none),
//     -10, -7, -6, -5, -4, -3, -2, -1 (image name for those with %s);
//   -3016, sub, name: -8, -7, -3;   -3015, name;
//   -14, -13, -11, -8, -7, -6, -5, -1: the common texts (foundation/GestErr.h).
// 0 when written or when buf is NULL; an unknown sub-code of -3017 / -3016
// leaves buf unchanged and returns 0; any other code returns -1.
int Err_Calib(char *buf, int code, ...);

// Reprojection check of every dot of state 1: fills Xc, Yc, Npti, Errrms,
// ErrMax (pixels, distance), jMax/kMax (slot/plane of the largest error),
// xMax, yMax (grid values, no shift, no pose), zMax, XMax, YMax (stored image
// part). Procedure 0 maps the target points as they are, the others place
// them with the stored poses. No dot: Npti = 0, Errrms = ErrMax = 0.
// writeFiles: percorsoOut + ("Plane_Residual" for procedure 2, else
// "Residual") + "_" + NomeFileOut + "_cam" + |cam| + ".csv", one line per dot
// "x',y',z',X,Y,Xc-X,Yc-Y,e"; each file replaces its earlier one only when
// complete (every write and the close checked). 0; -2 when a file could not
// be opened or written or its name does not fit (the first such name in
// nomeFile, its earlier file intact; the statistics are still complete).
int Stat(Calib *c, int writeFiles);

// Detects every plane again (posizioneTom, the removal limits) and writes
// percorsoOut + "Punti_" + NomeFileOut + |cam| + ".csv" per camera (posed
// world points) and percorsoOut + imgRoot[p] (+ "_" + z with a double target)
// + ".csv" per plane (unposed points); header "x,y,z,X,Y". Slots the user had
// removed (state 4) stay removed. All lists or none: every file gets a
// temporary beside it before the planes are detected, every one is written
// and closed (each write and the close checked), and only then are they
// renamed over the earlier lists; when a file cannot be opened or written,
// or a detection fails, every file on disk stays as it was and no temporary
// remains. 0; the detection code of a plane (its text in nomeFile); -2 when
// a file cannot be opened or written ("Error opening file" with its name in
// nomeFile) or checkPointFiles refuses the names (text in nomeFile; nothing
// detected or written then).
int writePoints(Calib *c);

// Checks, before writePoints writes anything, that every plane has an image
// root and that no two of its files (the cameras' and the planes') are one
// file: names are compared by what they designate (".", "..", symbolic
// links followed; a file still to be made by its folder and name). 0; -1
// with the text, naming the planes and setImgRoot, in nomeFile.
int checkPointFiles(Calib *c);

// Line-of-sight files, one per camera: percorsoOut + NomeFileOut + |cam| +
// ".bin" holding ImgH and ImgW as 8-byte integers, then for every pixel (row
// by row, absolute image coordinates ColPart + column, RigaPart + row) six
// floats: the world points where its line of sight crosses the smallest and
// the largest z of that camera's planes (NaN for a pixel whose line of sight
// cannot be found). SalvaLineofsight reports "Writing output file for camera
// %d: %.0f%%  \r\nPlease wait" (code 0) through cb every tenth of the rows;
// SalvaLineofsight1 is silent. Each file replaces an earlier one only when
// complete. 0; -2 when a file cannot be opened or written (name in nomeFile,
// its earlier file intact, earlier cameras' new files stay); -1 for a record
// without constants.
int SalvaLineofsight(Calib *c, fptrCalibMsg cb, void *userArg);
int SalvaLineofsight1(Calib *c);
