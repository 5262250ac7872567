// The batch dispatcher: runs the jobs listed in a main configuration file.
//
// Main file: line 1 the tag "%SP00001", "%QV00001" or "%SP00010" (the last one
// also prints the version banners of the processing programs), line 2 the
// number n of job files, then one job file path per line (the text before the
// first comma, blanks included). Job paths are taken relative to the current
// directory, not to the main file's directory.
//
// Before the first job runs, the whole job list is read and every job file
// looked at (opened, its tag read, closed; then read by its kind's reader of
// the files it names): the main file, the job files and the process,
// calibration and plane files of the jobs are the batch's files
// (foundation/IngressiJob.h, FileLotto), which every job of the batch counts
// among its inputs, so that no job writes over them.
// Every job file is opened again only to read its tag (first 8 bytes of line
// 1) and closed at once; the tag selects the job (VezoJobFromTag), which then
// reads its own file. Jobs run one after the other in the calling thread. The
// pre-processing job is imgPreProc (preproc/imgPreProc.h); the disparity,
// stereo and Soloff jobs are Disparity, StereoPIV and Soloff
// (stereo/StereoJobs.h); the averaged-correlation disparity job is
// DisparityAvgCorr (stereo/disparity.h).
//
// Logs: the general log ("Piv.log") and the trial log ("VEzoProve.log") are
// opened for appending at the start and closed at the end (foundation/GestErr.h).
// Messages of failed jobs go to the screen and the general log.
//
// Never ends the process: every critical failure is a negative result.
// Not reentrant: the logs and the job table are process-wide; one batch at a
// time.
#pragma once

#include "foundation/TomTypes.h"

// Every job: reads its configuration file cfgName, runs to its end and
// returns 0 or more on success, a negative value on failure with one line of
// text left in msg (MAX_CHAR bytes; on entry it holds the job file's tag).
typedef int (*fptrBatchProc)(const char *cfgName, char *msg);

// Critical results of VEZO (nothing or only part of the batch ran).
constexpr int VEZO_ERR_LOG = -1001;       // a log cannot be opened
constexpr int VEZO_ERR_MAINCFG = -1002;   // the main configuration file cannot be opened
constexpr int VEZO_ERR_MAINTAG = -1003;   // its tag or job count is unreadable or unknown

// Jobs the dispatcher knows.
enum VezoJobKind {
  VEZO_JOB_UNKNOWN = -1,  // message -13, counted as a failed job
  VEZO_JOB_SKIP = 0,      // skipped without a message
  VEZO_JOB_PIV,
  VEZO_JOB_DISPARITY,
  VEZO_JOB_DISPARITY_AVG,
  VEZO_JOB_STEREO,
  VEZO_JOB_SOLOFF,
  VEZO_JOB_PREPROC,
  VEZO_JOB_COUNT
};

// The job a job file's tag selects (tag: its first 8 bytes, no terminator
// needed; null gives UNKNOWN):
//   "%SP" + 5 digits: 2 skip, 5 disparity, 8/10008 stereo, 9/10009 Soloff,
//     10002 PIV, 10005/10006 averaged-correlation disparity;
//   "%QV" + 5 digits: 2/10002 PIV, 5 disparity, 8/10008 stereo, 9/10009
//     Soloff, 10005/10006 averaged-correlation disparity;
//   "%QVTR" + 3 digits: 2 skip, 5 disparity, 8 stereo, 9 Soloff;
//   "%IMPR" + 3 digits: 1 pre-processing;
//   anything else (also non-digit characters where digits belong): UNKNOWN.
int VezoJobFromTag(const char *tag);

// Replaces the job of a kind (PIV .. PREPROC) and returns the previous one;
// null puts the built-in job back. For the subsystems that provide a job and
// for tests; not to be called while a batch runs.
fptrBatchProc VezoSetJob(int kind, fptrBatchProc job);

// argv in the convention of a program's main function (argv[0] unused):
// argv[1] the main file (default "VEzo.cfg", then "RAzo.cfg"); with argc >= 4
// and ".log" in both argv[2] and argv[3], the general and trial log paths.
// Returns 0 when every job ran, the number of failed jobs (job path
// unreadable, job file not opened, unknown tag, negative job result; all of
// them, none run, when the job list does not fit in memory), or
// VEZO_ERR_LOG, VEZO_ERR_MAINCFG, VEZO_ERR_MAINTAG.
int VEZO(int argc, char **argv);

// VEZO(2, {"", mainCfg}). When the result is not 0, msg (MAX_CHAR bytes, may
// be null) holds one line of English text saying what failed.
int VEZO_Run(const char *mainCfg, char *msg);
