// Console control of a run that has no progress callback (batch runs on a
// terminal): the key handler that Process calls between passes when the
// record's Out slot is null, the timing table it can switch on, and a pause.
//
// Keys (case-insensitive): "?"/"h" help, "v" version, "t" timing table on/off
// (FlagTempi), "l" flush the screen and both logs, "q" asks "(y=si)?" and
// waits two seconds for the answer; "y" sets FlagEsci so that the run ends
// after the current iteration.
//
// Threads: the keyboard is read by one thread at a time. A handler call that
// finds another thread inside the handler (several runs of a batch job poll
// at once) returns at once without looking at the keyboard. Standard input
// that is not a terminal is never read (foundation/KeyPoll.h), so a batch fed
// from a pipe or /dev/null runs untouched.
#pragma once

#include "foundation/TomTypes.h"

struct PIV_WorkState;
struct OutputVar;

// The console key handler, with the fptrOut signature. state is the run's
// PIV_WorkState (nothing happens when it is null); value and code are not
// used. Always returns 0: a quit is asked for through FlagEsci, not by the
// result.
int Out(Tom_Real value, int code, void *state);

// Waits s seconds (wall clock) by sleeping; nothing for s <= 0 or NaN.
void Pausa(double s);

// The timing table of a run on the screen: the header line, then the shares
// (percent) of set-up, deformation, validation, correlation and predictor
// extrapolation in their sum S, S as a duration and the estimated remaining
// time S * (NIterazioni + ItIniz - ItAtt) / (ItAtt - ItIniz) ("--" while no
// final iteration is complete, ItAtt <= ItIniz). Noise removal is not part of
// S. Reads w and out only. Returns 0, -1 for a null argument.
int WriteTempi(const PIV_WorkState *w, const OutputVar *out);

// The two timing-table lines without printing (for tests and loggers): the
// header into head and the values into row, each a MAX_CHAR buffer.
int FormatTempi(const PIV_WorkState *w, const OutputVar *out, char *head, char *row);

// Version text of the 2D PIV engine printed by the handler and the batch job.
const char *PivVersionText();
