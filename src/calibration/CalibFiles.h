// The calibration's own files: the calibration configuration file (model and
// planes flavours, and the older tags that are still read), the per-camera
// constants file ".cal" that the stereo code and the mapping-function façade
// read back, and the optimiser-settings file.
//
// Syntax: the numbered configuration lines of foundation/Leggicfg.h ('%'
// comment lines, "value, text", "[v1 v2 ...], text"), "C" locale numbers.
// Real values of the configuration files are written in the shortest "%g"
// form that reads back to the same double ("%.15g", else "%.16g", else
// "%.17g"), so a write/read cycle keeps every value exactly. Plane poses and
// the ".cal" constants are written with "%.14e".
//
// Tags: model family "%ORVEN01", "%SP00018", "%SP00022"; planes family
// "%ORVEN00", "%SP00016", "%SP00021"; ".cal" "%SP00015"; optimiser settings
// "%OrVEn01".
//
// Threads: the readers use the per-thread line buffers of the foundation;
// one record is read or written by one thread.
#pragma once

#include "calibration/Calib.h"

// Writes the configuration file of the record. flag != 0: planes file named
// base + "_Piano" + ext (one plane: the first root name and pose); flag 0:
// model file base + "_Mod" + ext (everything needed to redo detection and
// calibration). base is name up to its last '.' (in the last path component),
// ext the rest; a name without '.' gets an empty ext. The name is built in
// nomeFile. The file is written beside its target and renamed over it only
// when complete, so a failed write leaves an earlier file intact. 0; -2 when
// the file cannot be opened or written (every write and the close are
// checked) or the name does not fit in MAX_CHAR; -1 for a record without its
// per-plane storage.
int SalvaFileCfg(Calib *c, int flag, const char *name);

// Reads a configuration file into the record, releasing everything the
// record held first and allocating the storage of the planes and positions.
// *isModel (may be NULL) = 1 for the model family, else 0.
// Results:
//   0        read;
//   -1000    the file cannot be opened;  -2000 missing or unknown tag;
//   -n       line n (tag = line 1, comment lines counted) cannot be read or
//            holds a value that is refused: an extension longer than 7
//            characters, no camera, a non-positive plane count or more than
//            CALIB_MAX_PLANES planes over all cameras, a dot spacing
//            below 2 pixels, a grid beyond 2^24 slots over all planes, a
//            vector with too few values, a calibration-type vector with
//            procedure or cylinder sub-mode outside 0..15, polynomial degrees
//            outside 0..30;
//   -2994    model vector shorter than three values (camera models);
//   1        memory;  2 no mapping function for the camera model;
//   starting ".cal" files (procedures 2 and above; name in nomeFile):
//   -2999    cannot be opened (or the name does not fit);  -2998 wrong tag;
//   -2997    model code, constant count or polynomial degrees differ, or
//            the table does not fit its model's layout (CheckCostLayout);
//   -3000-k  line k of that file (tag not counted) cannot be read.
// The file is always closed. After a failure the record is partly filled:
// read again or reset before using it.
int LeggiCfg(Calib *c, const char *path, int *isModel);

// Writes percorsoOut + NomeFileOut + |cam[c]| + ".cal" for every camera c
// (name built in nomeFile). Each file replaces an earlier one only when
// complete. 0; -2 as soon as one file cannot be opened or written, or its
// name does not fit (its earlier file stays intact, the earlier cameras'
// new files stay written); -1 for a record without cameras or constants.
int salvacost(Calib *c);

// Writes / reads "OrvEn_Opt.cfg" in the current directory. Write: 0, -2 when
// the file cannot be opened or written (an earlier file then stays intact).
// Read: 0, -1000 not opened, -2000 wrong tag, or
// minus the failing line; *o keeps the values read before a failure.
int ScriviCfgParOptOrvEn(const struct ParOpt *o);
int LeggiCfgParOptOrvEn(struct ParOpt *o);
