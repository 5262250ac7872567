// Both cameras' calibration constants (".cal") and the laser-plane constants
// (".clz") of the stereo jobs.
//
// ".cal" (written by the calibration, tag "%SP00015"): after the tag, '%'
// comment lines skipped, the model code, the count of constants, then that many
// constants, one per value line. Only what the stereo jobs need is read.
//
// ".clz" (tag "%SP00007"):
//   %SP00007
//   % Used resolution=<1/RisxRadd>pix/mm% Laser plane constants
//   a, b, c of z = a + b x + c y, one per line, "%.14e,"
//
// File names are composed with a bounded formatter; a name longer than
// MAX_CHAR - 1 characters is reported as a file that cannot be opened (-1000)
// or created (-11), never used truncated. Every file opened is closed on
// every path.
//
// Threads: reentrant; one record is filled by one thread.
#pragma once

#include "stereo/datiproc.h"

// The names the readers below open: percorsocal + nomecal + k + ".cal" of
// camera k and percorsocal + NomeCostPiano + ".clz", into path (MAX_CHAR
// bytes); false when the name does not fit.
bool NomeFileCal(const SPIVinput *s, int k, char *path);
bool NomeFileClz(const SPIVinput *s, char *path);

// Reads percorsocal + nomecal + k + ".cal" for camera k = 0, then 1, into
// dp->FlagCal, NumCostCalib, IntPar and cost (2 x nCostAll, the model's table
// width; a table held before is released first; entries after the constants
// read start at 0 and the pinhole and cylinder models derive theirs).
// path (MAX_CHAR bytes) receives the name of the last file tried; the tag read
// goes to s->Tag. Returns
//   0; -1000 a file cannot be opened; -2000 a tag other than "%SP00015";
//   -8 the table cannot be allocated; -4015 a model code without a model;
//   2 camera 1's model differs from camera 0's, or (models 1..3, 100..108,
//     whose count follows the fitted degrees) camera 1's count differs;
//   minus the line (tag line 1, comments counted) that cannot be read, whose
//   count is <= 0 or, for the models sized by their file, above
//   MAPP_MAX_NUM_COST (refused before the table is allocated), or whose value
//   makes the table not fit its model's layout (CheckCostLayout: the count
//   line when the count is not what the polynomial degrees fix, the degree,
//   B-spline offset or block length otherwise), checked before any constant
//   is derived or mapped.
// The fixed-count models read their own count of constants from both files
// whatever the count lines say. A table allocated before a later failure stays
// in dp (dealDatiProc releases it).
int LeggiCostCalib(char *path, SPIVinput *s, datiproc *dp);

// Writes the ".clz" file; 0, or -11 when it cannot be created or written
// (every write and the close checked). An earlier file is replaced only by a
// complete one: after a failure it is intact and no temporary remains.
int ScriviCostPiano(const char *path, float a, float b, float c, float RisxRadd);

// Reads percorsocal + NomeCostPiano + ".clz" (name left in path, MAX_CHAR
// bytes) into dp->PianoLaser; the tag read goes to s->Tag. 0, -1000 (cannot
// open), -2000 (tag other than "%SP00007"), or minus the line that cannot be
// read. The plane is stored only when all three values were read: on failure
// PianoLaser is unchanged.
int LeggiCostPiano(char *path, datiproc *dp, SPIVinput *s);
