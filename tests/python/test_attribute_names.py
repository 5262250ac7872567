"""Attribute names: an instance of one of the module's own classes (a
record, a façade, or a record read from a façade) refuses a name its class
does not have with AttributeError naming the class and the name, and
stores nothing; its own attributes keep working. A Python subclass that a
user writes keeps Python's freedom to add attributes, and still runs."""
import numpy as np
import pytest

import VeLIX_PIV as v
from conftest import particle_pair

i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731


def record(cls, **values):
    r = cls()
    for name, value in values.items():
        setattr(r, name, value)
    return r


def same(attr, value):
    return lambda o: np.array_equal(getattr(o, attr), value)


# (id, make the object, its class name, a misspelt name, a known attribute,
#  a value for it, a check that reads it back)
CASES = [
    # records and holders made from Python
    ("DataFromPIV", v.DataFromPIV, "DataFromPIV", "B", "b", 3, same("b", 3)),
    ("PIV_Input", v.PIV_Input, "PIV_Input", "intIniz", "IntIniz", 3, same("IntIniz", 3)),
    ("PIV_Output", v.PIV_Output, "PIV_Output", "U", "u", i32(1, 2), same("u", i32(1, 2))),
    ("ProcessingData", v.ProcessingData, "ProcessingData", "NItTot", "NitTot", 4,
     same("NitTot", 4)),
    ("_Punto", v._Punto, "_Punto", "X", "x", 1.5, same("x", 1.5)),
    ("Calib", v.Calib, "Calib", "Ncam", "NCam", 2, same("NCam", 2)),
    ("SPIVinput", v.SPIVinput, "SPIVinput", "NIter", "Niter", 2, same("Niter", 2)),
    ("DispAvgCorr", v.DispAvgCorr, "DispAvgCorr", "Nimg", "NImg", 2, same("NImg", 2)),
    ("datiproc", v.datiproc, "datiproc", "imgH", "ImgH", 32, same("ImgH", 32)),
    ("AniDiff", v.AniDiff, "AniDiff", "nit", "nIt", 7, same("nIt", 7)),
    ("CalibVect", v.CalibVect, "CalibVect", "Cam", "cam", i32(4, 5), same("cam", i32(4, 5))),
    ("DatiProcVect", v.DatiProcVect, "DatiProcVect", "X", "x", i32(6), same("x", i32(6))),
    # façades
    ("PIV", v.PIV, "PIV", "IntIniz", "flagStereo", 1, same("flagStereo", 1)),
    ("AniDif", v.AniDif, "AniDif", "nIt", "indBoxes", np.full((8, 4), 2),
     same("indBoxes", np.full((8, 4), 2))),
    ("Cal", v.Cal, "Cal", "NCam", "flagCalibrated", 1, same("flagCalibrated", 1)),
    ("MappingFunction", v.MappingFunction, "MappingFunction", "ncam", "nCam", 2,
     same("nCam", 2)),
    ("StereoBase", v.StereoBase, "StereoBase", "Niter", "RAZOIn",
     record(v.SPIVinput, Niter=3), lambda o: o.RAZOIn.Niter == 3),
    ("Stereo", v.Stereo, "Stereo", "IntIniz", "flagStereo", 0, same("flagStereo", 0)),
    ("StereoDisp", v.StereoDisp, "StereoDisp", "NImg", "dispAvCo",
     record(v.DispAvgCorr, NImg=5), lambda o: o.dispAvCo.NImg == 5),
    # records read from a façade: live views into it
    ("PIV.Inp", lambda: v.PIV().Inp, "PIV_Input", "SogliaNois", "SogliaNoise", 0.5,
     same("SogliaNoise", 0.5)),
    ("PIV.PD", lambda: v.PIV().PD, "ProcessingData", "It_", "NitTot", 2, same("NitTot", 2)),
    ("Cal.data", lambda: v.Cal().data, "Calib", "pasx", "pasX", 7.5, same("pasX", 7.5)),
    ("Cal.vect", lambda: v.Cal().vect, "CalibVect", "Xor", "XOr", None, None),
    ("Stereo.RAZOIn", lambda: v.Stereo().RAZOIn, "SPIVinput", "dT", "dt", 0.5, same("dt", 0.5)),
    ("Stereo.dataProc", lambda: v.Stereo().dataProc, "datiproc", "imgW", "ImgW", 16,
     same("ImgW", 16)),
    ("Stereo.vect", lambda: v.Stereo().vect, "DatiProcVect", "Teta", "teta", None, None),
    ("Stereo.PD0", lambda: v.Stereo().PD0, "ProcessingData", "nitTot", "NitTot", 3,
     same("NitTot", 3)),
    ("StereoDisp.dispAvCo", lambda: v.StereoDisp().dispAvCo, "DispAvgCorr", "numstd", "numStd",
     2.5, same("numStd", 2.5)),
    ("AniDif.data", lambda: v.AniDif().data, "AniDiff", "Lam", "lam", 0.5, same("lam", 0.5)),
]


def module_classes():
    return {c for c in vars(v).values()
            if isinstance(c, type) and c.__module__ == v.__name__ and "thisown" in vars(c)}


def test_the_table_covers_every_class_of_the_module():
    # The two progress receivers are abstract: only user subclasses exist
    # (below).
    made = {type(case[1]()).__name__ for case in CASES}
    assert made | {"PyFunOutPIV", "PyFunOutCalib"} == {c.__name__ for c in module_classes()}


@pytest.mark.parametrize("name, make, cls, wrong, known, value, read", CASES,
                         ids=[c[0] for c in CASES])
def test_unknown_name_refused_and_known_attribute_kept(name, make, cls, wrong, known, value,
                                                       read):
    obj = make()
    assert type(obj).__name__ == cls
    held = dict(vars(obj))
    with pytest.raises(AttributeError) as e:
        setattr(obj, wrong, 1)
    assert str(e.value) == "'%s' object has no attribute '%s'" % (cls, wrong)
    # What the interpreter's report uses for its "Did you mean" hint.
    assert e.value.name == wrong and e.value.obj is obj
    assert vars(obj) == held and not hasattr(obj, wrong)
    if value is not None:
        setattr(obj, known, value)
        assert read(obj)
    else:  # a view of the façade's memory (taken by value) or its empty slot
        view = getattr(obj, known)
        new = i32(1, 2) if view is None else view + 1
        setattr(obj, known, new)
        assert np.array_equal(getattr(obj, known), new)


def test_misspelt_settings_no_longer_pass_silently():
    p = v.PIV()
    p.DefaultValues()
    before = (p.Inp.IntIniz, p.Inp.SogliaNoise)
    for target, wrong, cls in ((p, "IntIniz", "PIV"), (p.Inp, "intIniz", "PIV_Input"),
                               (p.Inp, "SogliaNois", "PIV_Input")):
        with pytest.raises(AttributeError, match="^'%s' object has no attribute '%s'$" % (cls, wrong)):
            setattr(target, wrong, 53)
    assert (p.Inp.IntIniz, p.Inp.SogliaNoise) == before


@pytest.mark.parametrize("make, name", [
    (v.PIV, "PIV_Run"), (v.PIV, "SetImg"), (v.Cal, "readCfg"), (v.AniDif, "run"),
    (v.StereoDisp, "calcDisparity"), (v._Punto, "build"), (v.PIV_Input, "__swig_destroy__"),
])
def test_methods_and_class_members_are_not_replaced_on_an_instance(make, name):
    obj = make()
    method = getattr(type(obj), name)
    with pytest.raises(AttributeError) as e:
        setattr(obj, name, 1)
    assert str(e.value) == "'%s' object attribute '%s' is read-only" % (type(obj).__name__, name)
    assert getattr(type(obj), name) is method and name not in vars(obj)


def test_swig_internals_keep_working():
    r = v.PIV_Input()
    r.thisown = 0  # the ownership flag is a property of every class
    assert not r.thisown
    r.thisown = 1
    assert r.thisown
    p = v.PIV()
    inp = p.Inp  # made by the module's C side: its "this" and its owner
    del p
    inp.IntIniz = 9
    assert inp.IntIniz == 9


# ------------------------------------------------------------ user subclasses

CONSTRUCTIBLE = sorted({type(case[1]()) for case in CASES if "." not in case[0]},
                       key=lambda c: c.__name__)


@pytest.mark.parametrize("base", CONSTRUCTIBLE, ids=lambda c: c.__name__)
def test_a_user_subclass_takes_its_own_attributes(base):
    Sub = type("User" + base.__name__, (base,), {})
    obj = Sub()
    obj.note = "mine"
    obj.counts = [1, 2]
    assert (obj.note, obj.counts) == ("mine", [1, 2])
    assert {"note", "counts"} <= set(vars(obj))
    assert type(base()).__name__ == base.__name__  # the base itself stays closed
    with pytest.raises(AttributeError):
        base().note = "mine"


def test_records_read_from_a_user_subclass_stay_closed():
    class MyPIV(v.PIV):
        pass

    p = MyPIV()
    p.IntIniz = 53  # the user's own attribute, on the user's own class
    assert p.IntIniz == 53 and p.Inp.IntIniz == 0
    with pytest.raises(AttributeError, match="'PIV_Input' object has no attribute 'intIniz'"):
        p.Inp.intIniz = 55


class Progress(v.PyFunOutPIV):
    def __init__(self):
        super().__init__()
        self.iterations = 0

    def FunOut(self, t, code, data):
        if code == 0:
            self.iterations += 1
        self.last = t  # set during the run, from the engine's thread of control
        return 0


class MyPIV(v.PIV):
    def __init__(self, pair):
        super().__init__()
        self.pair = pair
        self.DefaultValues()
        self.SetVect([i32(64, 32), i32(32, 16)])
        self.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
        self.Inp.numInitIt, self.Inp.NIterazioni, self.Inp.FlagLog = 2, 1, 0
        self.SetImg(list(pair))


def test_user_subclasses_of_the_facade_and_the_callback_run():
    shift = (1.5, -2.0)
    p = MyPIV(particle_pair(shape=(128, 128), shift=shift))
    cb = Progress()
    assert p.PIV_Run(v.GetPyFunction(cb)) == 0
    assert cb.iterations == p.Inp.numInitIt + p.Inp.NIterazioni and isinstance(cb.last, float)
    scale = p.Inp.RisX * 100 * p.Inp.dt / 1e6
    assert abs(np.median(p.u[1:-1, 1:-1]) * scale - shift[0]) < 0.05
    assert abs(np.median(p.v[1:-1, 1:-1]) * scale - shift[1]) < 0.05
    p.result = p.u.copy()  # the user's object keeps what the user puts on it
    assert p.result.shape == p.u.shape


def test_a_calibration_receiver_subclass_takes_its_own_attributes():
    class Messages(v.PyFunOutCalib):
        def __init__(self):
            super().__init__()
            self.seen = []

        def funOutCalib(self, code, text):
            self.seen.append((code, text))
            return 0

    r = Messages()
    r.extra = 1
    assert r.seen == [] and r.extra == 1
    assert v.getPyFunCalib(r) is not None
