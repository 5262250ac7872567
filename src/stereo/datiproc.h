// Stereo processing record of one camera: what the PIV image deformation
// reads when it rectifies raw camera images on the fly (FlagRad).
//
// Ownership: the record is filled by the stereo façade and the stereo and
// disparity jobs before a run and handed to the run through
// PIV_Input::pDatiProc. The tables it points to (cost) belong to the stereo
// record's owner and are only read by the deformation.
// Thread safety: each concurrent run works on its own copy of the record; the
// constant tables are shared read-only.
#pragma once

#include "camera/MapFun.h"  // fptrMapp

struct datiproc {
    int RigaPart;         // camera-image row at which the loaded source image starts
    int ColPart;          // camera-image column at which it starts
    float PianoLaser[3];  // laser plane z = a + b*x + c*y (world units)
    double **cost;        // one row of calibration constants per camera
    float xinf;           // world x of the corner of the rectified grid
    float yinf;           // world y of that corner
    float RisxRadd;       // world size of one rectified pixel along x
    float RisyRadd;       // world size of one rectified pixel along y
    int Cam;              // camera of this run (0 or 1): the row of cost used
    fptrMapp IntPar;      // that camera's mapping function
};
