"""Entry names of the module's flat function table for the calibration,
stereo and pre-processing interfaces, written out class by class from their
attribute and method tables: 514 names in all. Each class says whether the
module offers it yet (BUILT); the flat-table test checks the module against
the PIV names plus exactly the built classes."""

# ------------------------------------------------------------ record attributes
CALIB_ATTRS = [
    "percorsoOut", "NomeFileOut", "EstensioneIn", "percorso", "NCam", "PercErrMax",
    "raggioInizialeRicerca", "TipoTarget", "dx", "dy", "dz", "FlagCam", "ColPart", "RigaPart",
    "TipoCal", "FlagCal", "NumCostCalib", "NumCostCalib_All", "Numpiani_PerCam", "Numpiani",
    "pasX", "pasY", "ImgW", "ImgH", "WinH", "WinW", "Threshold", "FlagPos", "piano", "DimMat",
    "Npti", "NptiCorr", "NptiNew", "jMax", "kMax", "xMax", "yMax", "zMax", "XMax", "YMax",
    "Errrms", "ErrMax", "DimWinCC"]
PUNTO_ATTRS = ["x", "y"]
SPIVINPUT_ATTRS = [
    "Tag", "nomecfgPiv", "nomecal", "NomeCostPiano", "percorsocal", "ImgRoot", "InDir", "InExt",
    "OutRoot", "OutDir", "OutExt", "NomeFileAttuale", "FirstImg", "LastImg", "Digit", "OutFlag",
    "WrtFlag", "StatFlag", "salvarad", "FlagRotImg", "FlagImgTau", "Niter", "FlagParallel",
    "FlagRis", "dt", "RigaPart", "ColPart", "Sfas"]
DISPAVGCORR_ATTRS = [
    "HCella", "WCella", "HGrid", "WGrid", "H", "W", "ic", "jc", "NImg", "nIterMaxValid",
    "numStd", "dOrtMean", "dParMean", "percOutlier", "DeltaZ", "ta0Mean", "ta1Mean", "RisxRadd",
    "RaggioFiltro", "SogliaCor", "N_NormEpi", "minStdDOrt", "minStdDPar", "minStdMaxCC"]
DATIPROC_ATTRS = [
    "ImgHRad", "ImgWRad", "FlagCoordRad", "RigaPart", "ColPart", "Sfas", "FlagZonaCom", "xinfZC",
    "yinfZC", "xsupZC", "ysupZC", "xinf", "yinf", "xsup", "ysup", "RisxRadd", "RisyRadd", "dt",
    "tipo", "Cam", "FlagInt", "NumVetx", "NumVety", "ImgW", "ImgH", "FlagCal", "IntPar",
    "NumCostCalib", "FlagImgProc"]
ANIDIFF_ATTRS = ["nIt", "K", "lam", "semiLen", "flagFilter", "flagBC", "numThreads", "numBoxes",
                 "indBoxes"]

# ------------------------------------------------------------ façades
CALIBVECT_VIEWS = [
    "cam", "XOr", "YOr", "z", "angCol", "angRow", "xOrShift", "yOrShift", "remPointsUp",
    "remPointsDo", "remPointsLe", "remPointsRi", "W", "H", "dColPix", "dRigPix", "nPointsPlane",
    "flagPlane", "costPlanes", "X", "Y", "Xc", "Yc", "x", "y", "flag", "cost"]
CAL_METHODS = [
    "DefaultValues", "setImgs", "findPoint", "initFindPoint", "getMask", "cleanPlanes",
    "evalAngles", "getCams", "getImgRoot", "setImgRoot", "readCfg", "findPlane", "calibrate",
    "saveCfg", "saveConst", "pointFromCalib", "setAllFlagPlane", "setFlagPlane",
    "setOriginFound", "originFound", "indFromCoord", "removeMaxErrPoint", "removePoint",
    "removeBulk", "setPuTrovaCC", "getPuTrovaCC", "savePoints", "allocAndinit",
    "checkCalibration"]
DATIPROCVECT_VIEWS = [
    "h", "w", "Xinf", "Yinf", "Xsup", "Ysup", "PianoLaser", "teta", "dOrt", "dPar", "dParOld",
    "widthPar", "maxCC", "x", "y", "z", "info", "tanCsi", "CC", "init4DArrayRot", "CCrot"]

# name: (attributes, methods, extra module functions, built)
CLASSES = {
    "Cal": (["data", "vect", "flagCalibrated", "flagWorking"], CAL_METHODS, [], True),
    "CalibVect": (CALIBVECT_VIEWS, [], [], True),
    "MappingFunction": (["nCam", "numCostCalib", "flagCal"],
                        ["readCal", "worldToImgPoint", "worldToImg", "imgToWorldPoint",
                         "imgToWorld"], [], True),
    "_Punto": (PUNTO_ATTRS, ["build"], [], True),
    "PyFunOutCalib": ([], ["funOutCalib"], ["disown_PyFunOutCalib", "getPyFunCalib"], True),
    "Calib": (CALIB_ATTRS, [], [], True),
    "SPIVinput": (SPIVINPUT_ATTRS, [], [], True),
    "DispAvgCorr": (DISPAVGCORR_ATTRS, [], [], True),
    "StereoBase": (["RAZOIn", "dataProc", "vect", "flagWorking"],
                   ["evalCommonZone", "readCalConst", "setCalConst", "readPlaneConst"], [], True),
    "Stereo": (["PD0", "PD1"], ["readAllCfgs", "initAlloc", "run"], [], True),
    "StereoDisp": (["dispAvCo"], ["readAllCfgs", "readCfg", "initAllocDisp", "deWarpAndCalcCC",
                                  "calcDisparity", "evaldXdY"], [], True),
    "DatiProcVect": (DATIPROCVECT_VIEWS, [], [], True),
    "AniDif": (["data", "indBoxes", "boxAverage"], ["SizeOfReal", "initAll", "run"], [], True),
    "datiproc": (DATIPROC_ATTRS, [], [], True),
    "AniDiff": (ANIDIFF_ATTRS, [], [], True),
}


def class_names(name):
    attrs, methods, extra, _ = CLASSES[name]
    names = [f"new_{name}", f"delete_{name}", f"{name}_swigregister", f"{name}_swiginit"]
    for a in attrs:
        names += [f"{name}_{a}_get", f"{name}_{a}_set"]
    names += [f"{name}_{m}" for m in methods]
    return names + list(extra)


# Entries of built classes that the module does not offer yet.
PENDING = set()


def subsystem_names(built_only=False):
    out = []
    for name, (_, _, _, built) in CLASSES.items():
        if built or not built_only:
            out += [n for n in class_names(name) if not (built_only and n in PENDING)]
    return out
