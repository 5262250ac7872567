// The stereo batch jobs started by the dispatcher (piv/Vezo.h, fptrBatchProc
// signature) and the steps of the classic disparity that tests reach alone.
//
//   StereoPIV  ("%SP10008", "%SP00008") both cameras through the 2-D PIV on
//              rectified views (even rectification mode: the job rectifies;
//              odd mode: the raw images go to Process, which de-warps them
//              through the thread's own datiproc) and three components by
//              Calcolo3C (stereo/stereo.h).
//   Soloff     ("%SP10009", "%SP00009") the 2-D PIV on the raw images and
//              three components on a grid on the laser plane
//              (stereo/soloff.h).
//   Disparity  ("%SP00005") camera 0's rectified view against camera 1's,
//              pass after pass, fitting a new laser plane each time; writes
//              the statistics and OutDir + OutRoot + ".clz".
//
// Every job zero-fills its records, reads its configuration (with the ".cal"
// files, the ".clz" for stereo and Soloff, and the PIV process file), checks
// it, sets the common zone and runs its image loop over the numbers found in
// the input folder (stereo_job::NumeriDaVisitare: those with a file of either
// camera, and the first of every stretch without one, which is then reported
// as an image that cannot be read). Before anything is written it compares
// every file it will write (fields of every number visited, rectified images,
// statistics, plane) with every file it reads (images of both cameras of
// every number visited, references, ".cal", ".clz", process and job files;
// in a batch also the batch's files, FileLotto), through links, "." and ".."
// (stereo_job::UsciteSuIngressi), and its outputs with one another. Set-up
// failures return
//   -1 reading (also the disparity's unwritable ".clz", and an input folder
//      that cannot be opened, named in the image reader's text), -2 check
//      (also a common zone that gives no rectified image; for the stereo and
//      disparity jobs one whose rectified images would pass 2^28 pixels,
//      check kZonaComOltreLimiteStereo; for the stereo, Soloff and
//      disparity jobs a zone both cameras see less than 1 % of, and for the
//      Soloff job a grid none of whose points both cameras see, check
//      kZonaNonVistaSoloff; an output that
//      is one of the job's inputs: check kUscitaSuIngressoStereo, the text
//      naming both files; two outputs on one file: kUsciteDoppieStereo, the
//      text naming both; a camera sequence in a one-file Sfas whose frame A
//      or B runs from frame n into frame n + 1, the rows and the frame
//      height named, for the frames the job measures; a stereo or
//      Soloff job that would write nothing at all, saying why), -4013
//      output directory,
//   -3 PIV parameters, -4 memory, -5 no field summed (the text then says how
//   many image numbers were tried and the first number's cause), -11 an output
//   file that cannot be written (the job stops there; the text names the
//   file), and for the disparity -4020 a plane fit without 3 non-collinear
//   points (the plane is kept),
// with one line of text in msg (MAX_CHAR bytes). Per-image failures (reading,
// rectification, PIV, reconstruction) are logged and the image is skipped;
// with at least one result the job still returns 0. A file line that cannot
// be read is named by its number; memory by "Error allocating memory". The
// Soloff grid is refused at its line when its arrays exceed the memory of the
// computer (BeyondPhysMem), before anything is sized from it.
//
// Output names (no separators): per camera "OutDir OutRoot k _ nnnn OutExt"
// (stereo, Soloff with WrtFlag bit 2; disparity per exposure with WrtFlag 1 on
// the last pass), three-component field "OutDir OutRoot _ nnnn OutExt" (WrtFlag
// bit 1), statistics "OutDir OutRoot OutExt" (unless WrtFlag bit 4, which the
// checks set for a single image).
//
// Threads: the stereo and Soloff image loops run on all threads with
// FlagParallel 1 (else one), one image number per chunk, with one active
// level of parallelism; every thread works on its own copies of PIV_Input and
// datiproc (the constants, the rectification maps of the job and the schedule
// vectors are shared read-only) and the statistics are summed in a critical
// section. The disparity job walks its images on the calling thread. The
// jobs set the process-wide limit of active levels for their duration and put
// the previous one back. Not reentrant with other batch jobs (the logs are
// process-wide).
#pragma once

#include "stereo/datiproc.h"

struct PIV_Input;
struct StatVar;

// Version text printed after the jobs' banners.
#define STEREO_JOBS_VERSION "1.0.0"

int StereoPIV(const char *cfg, char *msg);
int Soloff(const char *cfg, char *msg);
int Disparity(const char *cfg, char *msg);

class FileLotto;
// The files a job file of each kind names that its job reads whole, for the
// batch's files that no job may write over (foundation/IngressiJob.h): the
// PIV process file (not the averaged correlation), both cameras' ".cal"
// files and, as planes, the ".clz" (stereo, Soloff: NomeCostPiano;
// averaged correlation: its OutRoot, the plane it starts from). Read from
// the job file alone, without a word on the console; a job file that cannot
// be read to its end adds nothing (its job reads none of them).
void FileLottoStereoPIV(const char *cfg, FileLotto *lotto);
void FileLottoSoloff(const char *cfg, FileLotto *lotto);
void FileLottoDisparity(const char *cfg, FileLotto *lotto);
void FileLottoDisparityAvgCorr(const char *cfg, FileLotto *lotto);

// One image number of the disparity: for each exposure processed (Sfas 0: A;
// FlagImgTau 0: A then B; else exposure FlagImgTau - 1) the PIV of camera 0's
// rectified view against camera 1's into a field that is summed into st and,
// on the last pass with WrtFlag 1, written to OutDir OutRoot e _ nnnn OutExt
// (e the count of exposures done). 0, the first Process code, -11 when a
// field file cannot be written (s->NomeFileAttuale then holds its name), or
// -1 for a missing record or a FlagImgTau outside 0..2.
int DisparityHeart(PIV_Input *inp, datiproc *dp, SPIVinput *s, StatVar *st, int image,
                   int lastPass);
// The PIV's first and second float image: camera 0's and camera 1's rectified
// exposure A (exposure 0) or B (otherwise); the PIV reads float images. 0, -1
// for a null record.
int CreaImgPivSPO(PIV_Input *inp, datiproc *dp, int exposure);

// New PianoLaser from the mean disparity (u, in rectified pixels, camera 1
// minus camera 0) of the statistics at the grid points of rows 4 .. ny - 4
// and columns 4 .. nx - 4: each point's height above the plane in use is
// RisxRadd u / (tA0 - tA1) (x tangents of both lines of sight at the point,
// refined up to 11 times at the new height), and z = a + b x + c y is fitted
// by least squares. Grid positions go to the world as x RisxRadd + xinf,
// y RisyRadd + yinf. A point whose two tangents differ by less than 1e-4 stays
// on the plane (one warning line per call). Returns 0; -4020 (plane kept)
// when fewer than 3 non-collinear points enter or the fit is not finite; -1
// for a missing record, statistics or mapping.
int TrovaPianoLaser(datiproc *dp, StatVar *st);
// The statistics' z layer: the plane's height at every grid point (same
// mapping as above). 0; -1 when the layer or the grid is missing.
int StatZeta(datiproc *dp, StatVar *st);
