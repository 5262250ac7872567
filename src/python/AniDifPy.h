// Background removal from Python: the AniDif façade runs the anisotropic
// diffusion of preproc/imgPreProc.h on a 16-bit NumPy image, in place, and
// shows the box table and the box averages of its AniDiff record as NumPy
// views.
//
// Ownership: the record lives in a counted block of its own
// (handmade_aligned_malloc, one hold the façade's); its matrices belong to
// the record (allAniDiff / deallocAniDiff). A view holds the block it shows
// (the record for indBoxes, the box-average matrix for boxAverage) through
// its NumPy base, so a view that Python keeps stays valid after a new
// initAll or after the façade is gone; it is then detached from the record.
// The façade owns one reference to each view it holds.
//
// Errors: reported through VizADI_Err under kind -1015 ("Anisotropic
// Diffusion"); methods return a negative value and the wrapper raises.
// Threads: every method runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include "preproc/imgPreProc.h"

class AniDif {
 public:
  AniDiff *pData;        // the record; null only when the constructor failed
  PyObject *indBoxes;    // int32 (NUMBOXMAX, 4) view over pData->indBoxes
  PyObject *boxAverage;  // float64 (numBoxes, nIt) view over the box averages, or null

  // Defaults nIt 300, K 2, lam 0.2, semiLen 2, nominal size 300 x 300, no
  // matrices; builds the indBoxes view. A failure is reported (MemoryError)
  // and leaves pData or indBoxes null.
  AniDif();
  ~AniDif();
  AniDif(const AniDif &) = delete;
  AniDif &operator=(const AniDif &) = delete;

  // Byte size of imgPre_Real.
  int SizeOfReal() { return (int)sizeof(imgPre_Real); }
  // Takes the image size from a 2-D C-contiguous uint16 array, checks the
  // parameters (also: at least semiLen + 1 rows and columns, nIt at most
  // 100000), (re)allocates the matrices and rebuilds the boxAverage view
  // when there are boxes. 0; -2 refused (array or parameters); -1 memory.
  int initAll(PyObject *image);
  // Diffuses a copy of image and writes |image - round(diffused)| back into
  // it. The array must have the size of the last initAll and be uint16,
  // C-contiguous, aligned and writeable; the parameters must still pass the
  // checks and match what initAll allocated. numThreads is capped for the
  // run at 4 x the processors, as a PIV run caps its threads. 0, or -2
  // (refused, image untouched), -1 when the diffusion itself failed.
  int run(PyObject *image);

  // Assignment of a record to data: copies the parameters Python can see
  // (nIt, K, lam, semiLen, flagFilter, flagBC, numThreads, numBoxes,
  // indBoxes) and keeps the image size, the matrices and the views.
  void assignData(const AniDiff &src);

 private:
  bool ready_ = false;  // initAll succeeded; the sizes below are valid
  int allocH_ = 0, allocW_ = 0, allocNIt_ = 0, allocNumBoxes_ = 0;
  int refuse(const char *detail);
  int checkParameters();
  int checkImage(PyObject *image, bool forRun, long *rows, long *cols);
};
