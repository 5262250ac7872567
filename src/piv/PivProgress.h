// Progress of a run: the per-pass row of the ProcData table and its printed
// forms (a table line on the screen and in the trial log, a CSV row in the
// trial log) and the timing table with the estimated remaining time.
//
// Output bits (low 32 bits of FlagLog): 1 table on the screen, 2 table in the
// trial log, 4 CSV row in the trial log. Lines go through the run's writer
// slots fnVideoOut (screen) and fnLogOut (trial log); nothing is printed
// unless both slots are set. The foundation writers drop a log line when the
// log is not open, so a run outside a batch (the Python path) may ask for log
// output safely.
//
// Threads: the row is stored by the thread that runs the pass; lines are
// printed by OpenMP thread 0 only (in a batch loop the runs of the other
// threads print nothing). Every line is formatted in a local buffer.
#pragma once

#include "foundation/GestErr.h"
#include "piv/Piv.h"

// Stores row ItAtt + numInitIt - 1 of out->DatiIt from the pass just done
// (a row outside the table is not written) and prints it; header 1 adds the
// table header (first pass). With FlagTempi set, the timing table of
// piv/PivConsole.h follows on the screen writer.
void WriteInfo(PIV_WorkState *w, OutputVar *out, int header);

// Prints row `row` of d: header line (header set, bits & 3), table line
// (bits & 3) and CSV row (bits & 4, prefixed by "label," when label is not
// null). N = W * H of the row; percentages are of N (0 when N is 0).
// 0, or -1 when the row is outside 0..NitTot-1, the bits are 0 or d is null.
int WriteInfoInternal(const char *label, const ProcData *d, int row, int header, long bits,
                      fptrOutLine video = VideoOut, fptrOutLine log = LogProveOut);
