"""Copies: an object of the module's classes is a handle on native memory.
Python's generic copy would share that memory between the copy and the
original (a setting changed on one changing the other), so copy.copy,
copy.deepcopy and pickle refuse every class with a TypeError that names it,
and the original is left as it was."""
import copy
import pickle

import pytest

import VeLIX_PIV as v


class Receiver(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return 0


class CalibReceiver(v.PyFunOutCalib):
    def funOutCalib(self, code, text):
        return 0


# class name -> (make an object, an int or float attribute path to check that
# the original is untouched, or None)
MAKERS = {
    "PIV": (v.PIV, "Inp.IntIniz"),
    "PIV_Input": (v.PIV_Input, "IntIniz"),
    "PIV_Output": (v.PIV_Output, "flagStereo"),
    "ProcessingData": (v.ProcessingData, "NitTot"),
    "DataFromPIV": (v.DataFromPIV, "b"),
    "PyFunOutPIV": (Receiver, None),
    "PyFunOutCalib": (CalibReceiver, None),
    "Cal": (v.Cal, "data.NCam"),
    "Calib": (v.Calib, "NCam"),
    "CalibVect": (lambda: v.Cal().vect, None),
    "_Punto": (v._Punto, "x"),
    "MappingFunction": (v.MappingFunction, "nCam"),
    "StereoBase": (v.StereoBase, "RAZOIn.Niter"),
    "Stereo": (v.Stereo, "Inp.IntIniz"),
    "StereoDisp": (v.StereoDisp, "dispAvCo.NImg"),
    "SPIVinput": (v.SPIVinput, "Niter"),
    "datiproc": (v.datiproc, "ImgH"),
    "DatiProcVect": (lambda: v.Stereo().vect, None),
    "DispAvgCorr": (v.DispAvgCorr, "NImg"),
    "AniDif": (v.AniDif, "data.nIt"),
    "AniDiff": (v.AniDiff, "nIt"),
}


def module_classes():
    return {c for c in vars(v).values()
            if isinstance(c, type) and c.__module__ == v.__name__ and "thisown" in vars(c)}


def owner_class(obj):
    """The module's class an object is made of (a user subclass's base)."""
    return next(k for k in type(obj).__mro__ if k in module_classes())


def test_the_table_covers_every_class_of_the_module():
    assert set(MAKERS) == {c.__name__ for c in module_classes()}
    for name, (make, _) in MAKERS.items():
        assert owner_class(make()).__name__ == name


def attr_path(obj, path):
    *parents, last = path.split(".")
    for p in parents:
        obj = getattr(obj, p)
    return obj, last


OPERATIONS = [
    ("copy", copy.copy, "cannot copy '%s' object"),
    ("deepcopy", copy.deepcopy, "cannot copy '%s' object"),
    ("pickle", pickle.dumps, "cannot pickle '%s' object"),
    ("pickle-protocol-0", lambda o: pickle.dumps(o, protocol=0), "cannot pickle '%s' object"),
]


@pytest.mark.parametrize("op, run, text", OPERATIONS, ids=[o[0] for o in OPERATIONS])
@pytest.mark.parametrize("name", sorted(MAKERS))
def test_copy_and_pickle_refused_naming_the_class(name, op, run, text):
    make, path = MAKERS[name]
    obj = make()
    if path:
        holder, last = attr_path(obj, path)
        setattr(holder, last, 7)
    with pytest.raises(TypeError) as e:
        run(obj)
    assert str(e.value).startswith(text % type(obj).__name__)
    if path:
        holder, last = attr_path(obj, path)
        assert getattr(holder, last) == 7


def test_a_user_subclass_is_refused_under_its_own_name():
    class MyPIV(v.PIV):
        pass

    with pytest.raises(TypeError, match="^cannot copy 'MyPIV' object"):
        copy.copy(MyPIV())
    with pytest.raises(TypeError, match="^cannot pickle 'MyPIV' object"):
        pickle.dumps(MyPIV())


def test_containers_of_module_objects_are_refused_not_aliased():
    # A deep copy of a list of settings would otherwise hand back the same
    # native records under new Python objects.
    p = v.PIV()
    with pytest.raises(TypeError, match="'PIV_Input'"):
        copy.deepcopy([p.Inp, 1])
    p.Inp.IntIniz = 55
    assert p.Inp.IntIniz == 55
