// Console key polling for interactive batch runs: a user may press a key in
// the terminal to ask a running batch for help, a flush or a stop.
//
// Standard input that is not a terminal (a pipe, /dev/null, no stdin under
// CI or inside a host application) is never read: kbhit reports no key and
// _getchGnu reports end of input at once, so piped data is left alone and a
// batch never blocks on a keyboard that is not there.
//
// Terminal state: each call saves the terminal settings and the file status
// flags of standard input and restores them on every path before it returns;
// saving and restoring are serialised across threads, so concurrent callers
// cannot leave the terminal without echo. The stdio buffering of stdin is
// never changed. Keys are read through the stdin stream, so a key seen by
// kbhit is the next character that getchar or _getchGnu return.
#pragma once

// 1 when a key is waiting on standard input (it stays readable), 0 when none,
// when stdin is not a terminal, or when another thread is reading the
// keyboard right now. Never waits.
int kbhit();

// Waits for one key and returns it, without echo and without waiting for the
// return key; EOF at end of input, on an interrupted read, and at once when
// stdin is not a terminal.
int _getchGnu();

// The pause of a save-or-read retry loop: decrements *counter and sleeps one
// second; when *counter reaches 0 it asks on the console whether to stop
// ("s", or end of input: *counter stays 0) or retry (any other key: *counter
// is set back to retries). Returns 0.
int WaitForErr(int retries, int *counter, const char *name);
