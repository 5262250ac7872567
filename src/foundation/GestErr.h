// Console output, the general and trial logs of a batch run, and the texts
// of the error codes shared by every processing step.
//
// Logs: InitGestErr opens both logs for appending (never truncating) and
// stamps them; EndGestErr stamps and closes them. Outside that window the
// logs are "not open" and every writer silently drops its log part, so the
// core may write progress lines whether or not a batch run is active.
//
// Threads: the line writers take no lock of their own; each line is written
// by a single stdio call per stream, so lines of different OpenMP threads
// never mix inside a line (stdio locks per stream) but may come in any
// order. InitGestErr, EndGestErr and Err_Razo must run on one thread (the
// batch dispatcher) while no writer is active.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "foundation/TomTypes.h"

// A line writer: sends one text somewhere, returns 0. The PIV parameter
// record holds a screen slot and a trial-log slot of this type.
typedef int (*fptrOutLine)(const char *line);

// Process-wide log handles, NULL while the logs are not open.
extern FILE *LogFileGen;
extern FILE *LogFileProve;
// Time of the last opening or closing stamp.
extern time_t OraLoc;

// Opens genLog and trialLog for appending and stamps them; a non-empty
// banner is written as "** banner" to the general log and the console.
// Returns 0, or -1 when a log cannot be opened: the two "Errore critico"
// lines go to the console, the second naming that log and the system's
// reason ("(cannot be written: Permission denied)"), and both logs are left
// not open. The caller stops
// its batch with that code. Logs still open from an earlier run are closed
// (with their closing stamp) first.
int InitGestErr(const char *genLog, const char *trialLog, const char *banner);
// The log the last InitGestErr could not open and the system's reason as
// its opening left it, "Piv.log cannot be written: No such file or
// directory" (a link into a missing folder, a folder that may not be
// written), into buf (size bytes) and buf returned; NULL when the last
// InitGestErr opened both logs, none has run, or no log was named. The
// reason is the one the opening met, not asked again: a log may be a link
// whose target stands elsewhere. Same thread rule as InitGestErr.
const char *MotivoLogNonAperto(char *buf, size_t size);
// Stamps and closes both logs; a failing close is reported on the console.
// Returns 0; harmless when the logs are not open.
int EndGestErr();

// Line writers. Each returns 0 and adds a newline unless its name says NOLF.
// The console is standard output. A NULL text is written as the empty text.
int VideoOut(const char *s);                       // console
int VideoOutNOLF(const char *s);                   // console, no newline
int LogGenOut(const char *s);                      // general log
int LogProveOut(const char *s);                    // trial log
int Video_e_LogGenOut(const char *s);              // console + general log
int Video_e_LogProveOut(const char *s);            // console + trial log
int Video_e_LogProveOutNOLF(const char *s);        // console + trial log, no newline
int VideoOutFlag(const char *s, int flag);         // console when flag == 0
int LogProveOutFlag(const char *s, int flag);      // trial log when flag == 0
// Console unless bit 0 (1) of flags is set; trial log unless bit 1 (2) is set.
int Video_e_LogProveOutFlag(const char *s, unsigned flags);

// Flushes the console, the trial log and the general log, in that order.
int FlushErr();

// Why path cannot be opened for reading, as the system says now:
// "cannot be opened: No such file or directory" into buf (size bytes) and
// buf returned; "is a folder, not a file" for a folder (it opens, but no
// reader of files reads it); NULL when it opens as a file or path is empty.
// The jobs report a file they could not open after the fact, when errno no
// longer holds the reason: this asks again, so that a missing file and one
// that may not be read are told apart.
const char *MotivoApertura(const char *path, char *buf, size_t size);

// Why a file that opened gave its reader nothing: "the file is empty" or
// "is a folder, not a file" into buf; NULL otherwise (a file with content,
// or none at all).
const char *MotivoVuoto(const char *path, char *buf, size_t size);

// Why no file can be created in the folder dir (the probe of checkDir,
// foundation/Leggicfg.h): "cannot be written: Permission denied" (or "No
// such file or directory", "Not a directory" for a path through a file)
// into buf; NULL when one can.
const char *MotivoCartella(const char *dir, char *buf, size_t size);

// Why path cannot be written, asked again after a writer failed: "is a
// folder, not a file"; "cannot be written: <system's reason>" for a file
// that may not be opened for writing (a read-only earlier result, a loop of
// links, a path through a file) or, for a file still to be made, for its
// folder (MotivoCartella); a symbolic link to a file still to be made is
// followed (through further links) to the folder of its target, which is
// where the file would be made; NULL when nothing stands in the way now (a
// full disk), or for a pipe or device. No byte of an existing file changes.
const char *MotivoScrittura(const char *path, char *buf, size_t size);
// Appends " (<MotivoScrittura of path>)" to the text txt (a buffer of size
// bytes) when there is a reason; the jobs' formatters of -11, whose argument
// is always the path of the file, call it after Err_Comuni's text.
void AggiungiMotivoScrittura(char *txt, size_t size, const char *path);
// The jobs' text of -11 (args positioned on its const char *file): the
// common text of Err_Comuni, then the reason that file cannot be written.
// dst is a MAX_CHAR buffer.
void Err_ComuniScrittura(char *dst, va_list *args);
// The jobs' text of an output folder that is not writable: "Error opening
// output file in dir:\n<dir>", then " (<MotivoCartella>)" when there is a
// reason; into dst, a buffer of size bytes.
void TestoCartellaUscita(char *dst, size_t size, const char *dir);

// Formats a common error code. args points at the caller's variable
// argument list positioned on the first argument after the code:
//   -1  (const char *where)        -5  (const char *file), with the
//       system's reason (MotivoApertura) when the file cannot be opened;
//       an empty (or NULL) name gives "Error opening test cfg file (its
//       name is empty)"
//   -6  (int line, const char *file), with "(the file is empty)" or "(is
//       a folder, not a file)" when it is one (MotivoVuoto), "(the file
//       ends there: it has 1 line)" when it holds fewer lines than line
//       (a last line without its line break counts), or "(the file ends
//       inside that line: it is the last, with no line break)" when line is
//       its last line and the file stops before that line's break and before
//       its comma (cut inside it: a whole last line with its comma and a
//       value refused, "x, wrtflag" with no line break, gets no such words)
//   -7  (int digits, const char *name)
//   -8  (int sub, const char *name)  sub: image reader / pair reader code;
//       for -3, -16 and -22, and for a reference that could not be read
//       (-2000 and below), the reader's reason (ImgRefusalDetail) when this
//       thread's last read refused that name by its format, size or name
//       or could not open it; for -16 otherwise (a folder of images that
//       cannot be listed) the system's reason when the name cannot be opened;
//       for -103 (two depths in one pair) the pair reader's words
//       (MotivoCoppia, foundation/ImgPair.h); for -101 (a region that does
//       not fit) the size the region needs and the file's (MotivoZona) when
//       this thread's last pair read refused that name so
//   -11 (const char *file): the text alone (callers whose argument is a
//       path add its reason, AggiungiMotivoScrittura)
//   -13 (const char *file, const char *tag), with "(the file is empty)" or
//       "(is a folder, not a file)" when it is one
//   -14 (const char *text, const char *cfg, int number)
// Only the first 8 bytes of the -13 tag are read (it needs no terminator).
// The text (cut to MAX_CHAR - 1 characters) is copied into dst, a MAX_CHAR
// buffer, unless dst is NULL; an unknown code gives the empty text.
// Returns 0. Reentrant.
int Err_Comuni(char *dst, int code, va_list *args);

// Error reporter of the main configuration file: the text goes to the
// console and the general log.
//   -1002 (const char *file): cannot open the main file; closes the logs,
//         returns -1002.
//   -1003 (const char *file, const char *tag or NULL): wrong tag (tag given;
//         an empty file adds the line "the file is empty") or job count
//         unreadable (NULL); closes the logs, returns -1003.
//   -1004 (int index, const char *file): a job name unreadable; returns 0.
//   the codes of Err_Comuni with their arguments: returns 0.
//   any other code: writes nothing, returns -1.
// The caller stops the batch on -1002 and -1003 with that code.
int Err_Razo(int code, ...);
