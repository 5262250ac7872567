// Calibration from Python: the Cal façade over one Calib record, the NumPy
// views of that record (CalibVect) and the mapping of points through finished
// ".cal" files (MappingFunction).
//
// Ownership.
//  - Cal owns its record and everything the record holds. The camera-number
//    vector is kept in a counted block (the core makes it with malloc; the
//    façade moves it into a block of its own after every core call that
//    makes one, and hands the record a null pointer before every core call
//    that releases it), so that every array Python can view is counted.
//  - Views (CalibVect, getMask) hold, through their NumPy base, the counted
//    block they show: a view kept across DefaultValues, readCfg or a grid
//    reallocation stays valid (detached from the record); the holder
//    refreshes its members at the refresh points and drops the old ones.
//  - setImgs keeps one reference to every image array it was given (and the
//    row-pointer tables over their pixels), replaced per plane by the next
//    setImgs and dropped when the record's image table goes.
//  - MappingFunction owns its constant tables (counted blocks); its constant
//    view holds the double table.
//
// Recorded sizes. The record's counters are writable from Python. The façade
// remembers the counts it allocated with (NCam, Numpiani_PerCam, Numpiani,
// NumCostCalib_All, DimMat, the image size) and the model it set up
// (FlagCal, NumCostCalib), and every method that uses the record refuses to
// run when they no longer match. MappingFunction likewise
// checks nCam, numCostCalib and flagCal against what readCal loaded.
//
// Errors: every refusal goes through VizADI_Err (kind -1012 "Calibration",
// -1011 "readCfg", -3 "General Error"); methods then return a negative value
// (or null) and the wrapper raises the pending exception.
// Threads: all methods run with the interpreter lock held; one object is used
// by one thread at a time.
#pragma once

#include <Python.h>

#include <vector>

#include "CalibWorker.h"
#include "calibration/Calib.h"
#include "camera/MapFun.h"

// NumPy views of a Calib record's arrays. Each member is a view or null.
class CalibVect {
 public:
  int nMat;     // DimMat at the last copyMats
  int nPlanes;  // Numpiani at the last copyMats
  PyObject *cam, *XOr, *YOr, *z, *angCol, *angRow, *xOrShift, *yOrShift, *remPointsUp,
      *remPointsDo, *remPointsLe, *remPointsRi, *W, *H, *dColPix, *dRigPix, *nPointsPlane,
      *flagPlane, *costPlanes, *X, *Y, *Xc, *Yc, *x, *y, *flag, *cost;

  CalibVect();
  ~CalibVect();
  // Copies take a reference of their own to each view.
  CalibVect(const CalibVect &o);
  CalibVect &operator=(const CalibVect &o);

  // Views of the per-plane vectors, cam, costPlanes and cost; a member whose
  // array does not exist becomes null. The caller guarantees that cam is a
  // counted block. 0, or -1 when a view could not be made (text in
  // BufWraTmp, the member null).
  int copyVecs(Calib *c);
  // Views of X, Y, Xc, Yc, x, y, flag with shape (Numpiani, DimMat + 1).
  int copyMats(Calib *c);
  void dropAll();

 private:
  PyObject **members(int *n);
};

class Cal {
 public:
  Calib data;
  Calib *pCalib;
  CalibVect vect;
  int flagCalibrated;
  // Worker state (CalibWorker.h): job_.working() is what Python reads as
  // flagWorking (2 while a calibration prepares or runs, else 0) and
  // job_.result() the core's result of the last run.
  CalibJob job_;

  // Defaults (DefaultValues); a failure is raised (MemoryError).
  Cal();
  ~Cal();
  Cal(const Cal &) = delete;
  Cal &operator=(const Cal &) = delete;

  int DefaultValues();
  int readCfg(const char *path);
  int saveCfg(int flag, const char *name);
  int saveConst();
  int savePoints();

  int setImgs(PyObject *images);
  int initFindPoint(int ignored);
  PyObject *getMask();
  _Punto findPoint(_Punto p);
  int setPuTrovaCC(PyObject *r, int plane);
  PyObject *getPuTrovaCC(int plane);

  int evalAngles(int plane, int kind, const _Punto *points, int n);
  int cleanPlanes();
  int findPlane(int plane);
  int setAllFlagPlane(PyObject *flags);
  int setFlagPlane(int plane, int value);
  int setOriginFound(int plane, int found);
  int originFound(int plane);
  const char *getImgRoot(int plane);
  int setImgRoot(int plane, const char *name);
  PyObject *getCams();
  int indFromCoord(int i, int j, int plane);

  int removePoint(_Punto p);
  int removeMaxErrPoint();
  int removeBulk();

  // Detects the planes still to detect, then runs the core calibration on
  // a worker thread and returns at once (0), with cb receiving the messages
  // (null: printed). owner: the Python object kept alive for the run. -2
  // after an exception (nothing started). Defined in CalibRun.cpp.
  int calibrate(fptrOutCalib cb, PyObject *owner = nullptr);
  // After the worker: raises its failure (or the receiver's exception), or
  // computes the residuals, writes their files and accepts (0). -2 after an
  // exception.
  int checkCalibration();
  _Punto pointFromCalib(PyObject *xyz, int camera);
  int allocAndinit(PyObject *parameters, int steps);

  // Assignment of a record to data: the members Python sees, nothing else.
  void assignData(const Calib &src);

 private:
  struct Sizes {
    int nCam = 0, perCam = 0, planes = 0, costAll = 0, dimMat = -1;
  };
  Sizes alloc_;               // counts of the current allocation
  // The camera model the record was set up with (DefaultValues, readCfg,
  // allocAndinit step 1): the constants are laid out for it.
  struct Model {
    int flagCal = 0, numCost = 0;
  };
  Model model_;
  int *camBlock_ = nullptr;   // data.cam when it is the façade's counted block
  bool posReady_ = false;     // position set (img table, cost, matrices) made for alloc_
  std::vector<PyObject *> images_;  // one reference per plane (or null)
  long imgW_ = 0, imgH_ = 0;  // size of the images handed over
  std::vector<double> pending_;  // parameter vector of allocAndinit
  bool hasPending_ = false, pendingStepB_ = false;

  void recordSizes();
  void recordModel();
  int checkRecord(bool needPos);
  int checkModel();
  int checkConstantsFit();
  int checkPlane(int plane);
  int prepareFinder();
  void adoptCam();
  void releaseCam();
  void dropImages();
  void releaseRecord();
  int refreshVecs();
  int refreshMats();
  int copyAngles(int plane);
  int allocStepA(PyObject *parameters);
  int allocStepB();
  int allocStepC();
  void discardPending();
};

class MappingFunction {
 public:
  int nCam;  // cameras loaded; -1 none
  int numCostCalib;
  int flagCal;
  fptrMapp mapFun;
  fptrMapp_Tom_Real fMapFun;
  Tom_Real **costFloat;  // [nCam][2 * numCostAll] (AmallocArray)
  double **costDouble;   // [nCam][2 * numCostAll] (AmallocArray)
  int numCostAll;
  PyObject *costView;  // float64 (nCam, 2 * numCostAll) view of costDouble

  MappingFunction();
  ~MappingFunction();
  MappingFunction(const MappingFunction &) = delete;
  MappingFunction &operator=(const MappingFunction &) = delete;

  void init();
  void deaAll();
  int readCal(PyObject *names);
  int readAllCalFile(const char *path, int camera);
  PyObject *worldToImg(PyObject *points, int camera, PyObject *out);
  _Punto worldToImgPoint(PyObject *xyz, int camera);
  PyObject *imgToWorld(PyObject *points, int camera, PyObject *zOrOut);
  _Punto imgToWorldPoint(PyObject *XY, double z, int camera);

 private:
  int loadedNCam_ = -1, loadedNumCost_ = 0, loadedFlagCal_ = 0;
  char layoutFault_[200] = "";  // why readAllCalFile refused a table, or empty
  int checkLoaded();
  int checkCamera(int camera);
};
