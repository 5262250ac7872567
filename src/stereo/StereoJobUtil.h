// Private to the stereo jobs: the steps every stereo batch job shares (image
// reading per camera, the texts of set-up failures, the progress line, the
// nesting limit of the image loops).
#pragma once

#include "stereo/datiproc.h"

struct PIV_Input;

namespace stereo_job {

// Reads camera k's exposures of the image number text into the slots ImgA[k],
// ImgB[k] (8-bit) or SImgA[k], SImgB[k] (16-bit) of dp: name root ImgRoot + k
// + "_" with naming mode Sfas, or ImgRoot with mode Sfas + k when Sfas is 4 or
// -4; processed part ImgW x ImgH of dp at (RigaPart, ColPart) of s. ext is the
// caller's own copy of InExt (the reader lower-cases it); name (MAX_CHAR)
// receives the file read. Sets dp->tipo. Returns the pixel type (1, 2) or the
// reader's negative code.
int LeggiCamera(const SPIVinput *s, datiproc *dp, int k, const char *numero, char *ext, char *name);

// Releases camera k's images as read and empties their slots.
void RilasciaLetteCamera(datiproc *dp, int k);

// Text of a failed job read (LeggiCfgStereo / LeggiCfgSoloff /
// LeggiCfgDisparity result r, file name and tag) into msg.
void TestoLettura(char *msg, int r, const char *name, const char *tag);

// The progress line of thread 0: "ttot=<elapsed>,Manca=<remaining>", with
// remaining = (total - done) * elapsed / done.
void Avanzamento(double t0, int total, int done);

// Logs a line on the screen and in the trial log, or on the screen only when
// bit 0 of flagLog is clear.
void LogNome(long flagLog, const char *text);

// Sets the process-wide limit of active parallel levels to 1 and puts the
// previous one back.
class UnLivello {
 public:
  UnLivello();
  ~UnLivello();
  UnLivello(const UnLivello &) = delete;
  UnLivello &operator=(const UnLivello &) = delete;

 private:
  int vecchio_;
};

}  // namespace stereo_job
