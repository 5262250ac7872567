"""Attributes of the PIV records as Python sees them: kinds, conversions,
ownership of held arrays and record members."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import VeLIX_PIV as v
import _VeLIX_PIV as m

INTS = ["ImgH", "ImgW", "NIterazioni", "FlagBordo", "IntIniz", "FlagInt", "IntFin", "IntCorr",
        "IntVel", "FlagValid", "SemiDimValid", "FlagAttivaValSN", "FlagValidNog", "FlagCorrHart",
        "FlagSecMax", "FlagCorrezioneVel", "FlagCalcVel", "FlagWindowing", "SemiDimCalcVel",
        "FlagDirectCorr", "FlagSommaProd", "flagAdaptive", "LarMin", "LarMax", "ItAtt",
        "FlagFilt", "FlagRemNoise", "numInitIt", "FlagNumThreads", "FlagRad"]
LONGS = ["FlagLog"]
REALS = ["RisX", "RisY", "dt", "SogliaMed", "ErroreMed", "SogliaSN", "SogliaFcl", "SogliaMedia",
         "SogliaNumVet", "SogliaNoise", "SogliaStd", "InfoSi", "InfoNo", "MaxC", "MinC",
         "CutOffH", "CutOffW", "VelCutH", "VelCutW", "PercCap", "PercFc"]
VECTORS = ["HCellaVec", "WCellaVec", "HOverlapVec", "WOverlapVec", "MaxDispInCCVec",
           "FlagCalcVelVec", "FlagWindowingVec", "SemiDimCalcVelVec", "FlagDirectCorrVec"]
POINTERS = ["NomeFile", "Out", "rImgA", "rImgB"]


# The accessors stand in the function table in the order of the record's fields.
RECORD_ORDER = (
    ["RisX", "RisY", "dt", "ImgH", "ImgW", "FlagLog"] + VECTORS +
    ["NIterazioni", "FlagBordo", "IntIniz", "FlagInt", "IntFin", "IntCorr", "IntVel",
     "FlagValid", "SemiDimValid", "SogliaMed", "ErroreMed", "FlagAttivaValSN", "SogliaSN",
     "SogliaFcl", "FlagValidNog", "SogliaMedia", "SogliaNumVet", "SogliaNoise", "SogliaStd",
     "FlagCorrHart", "FlagSecMax", "FlagCorrezioneVel", "InfoSi", "InfoNo", "FlagCalcVel",
     "FlagWindowing", "SemiDimCalcVel", "FlagDirectCorr", "FlagSommaProd", "flagAdaptive",
     "MaxC", "MinC", "LarMin", "LarMax", "ItAtt", "FlagFilt", "CutOffH", "CutOffW", "VelCutH",
     "VelCutW", "FlagRemNoise", "PercCap", "PercFc", "numInitIt", "NomeFile", "FlagNumThreads",
     "Out", "FlagRad", "rImgA", "rImgB"])


def test_sixty_five_attributes_in_record_order():
    table = [n for n in vars(m) if n.startswith("PIV_Input_") and n[-4:] in ("_get", "_set")]
    assert sorted(RECORD_ORDER) == sorted(INTS + LONGS + REALS + VECTORS + POINTERS)
    assert len(RECORD_ORDER) == 65
    assert table == [f"PIV_Input_{a}_{k}" for a in RECORD_ORDER for k in ("set", "get")]


def test_fresh_record_reads_zero_or_none():
    r = v.PIV_Input()
    for n in INTS + LONGS:
        assert getattr(r, n) == 0, n
    for n in REALS:
        assert getattr(r, n) == 0.0, n
    for n in VECTORS + POINTERS:
        assert getattr(r, n) is None, n


@pytest.mark.parametrize("name", INTS)
def test_int_attribute_kind(name):
    r = v.PIV_Input()
    setattr(r, name, True)
    assert getattr(r, name) == 1
    setattr(r, name, -2**31)
    assert getattr(r, name) == -2**31
    fn = f"PIV_Input_{name}_set"
    with pytest.raises(TypeError, match=rf"in method '{fn}', argument 2 of type 'int'"):
        setattr(r, name, 3.0)
    with pytest.raises(OverflowError, match=rf"in method '{fn}', argument 2 of type 'int'"):
        setattr(r, name, 2**31)
    assert getattr(r, name) == -2**31


def test_long_attribute_kind():
    r = v.PIV_Input()
    r.FlagLog = 2**40
    assert r.FlagLog == 2**40
    with pytest.raises(OverflowError, match=r"PIV_Input_FlagLog_set', argument 2 of type 'long'"):
        r.FlagLog = 2**63


@pytest.mark.parametrize("name", REALS)
def test_real_attribute_kind(name):
    r = v.PIV_Input()
    setattr(r, name, 1)
    assert getattr(r, name) == 1.0
    setattr(r, name, 0.1)
    assert getattr(r, name) == float(np.float32(0.1)) == 0.10000000149011612
    with pytest.raises(TypeError):
        setattr(r, name, "x")
    assert getattr(r, name) == 0.10000000149011612
    setattr(r, name, 1e300)
    assert getattr(r, name) == float("inf")
    setattr(r, name, -1e300)
    assert getattr(r, name) == float("-inf")


def test_double_attribute_of_datafrompiv():
    d = v.DataFromPIV()
    assert (d.a, d.b, d.Out) == (0.0, 0, None)
    d.a = 2
    assert d.a == 2.0
    with pytest.raises(TypeError, match=r"in method 'DataFromPIV_a_set', argument 2 of type 'double'"):
        d.a = 10**400
    with pytest.raises(TypeError, match=r"argument 2 of type 'int \(\*\)\(double,int,void \*\)'"):
        d.Out = 5


@pytest.mark.parametrize("name", VECTORS)
def test_int_vector_attribute(name, capfd):
    r = v.PIV_Input()
    src = np.array([64, 32, 16, 16], dtype=np.int32)
    setattr(r, name, src)
    out = capfd.readouterr().out
    assert out.startswith("Input vettore0x") and out.count("\n") == 1
    assert getattr(m, f"PIV_Input_{name}_get")(r) is not None
    assert "int *" in repr(getattr(r, name))
    with pytest.raises(TypeError, match="Expected an array of int"):
        setattr(r, name, np.array([1, 2], dtype=np.int64))
    assert capfd.readouterr().out == ""
    with pytest.raises(TypeError):
        setattr(r, name, [1, 2, 3])
    setattr(r, name, np.zeros((2, 3), dtype=np.int32, order="F"))
    setattr(r, name, np.zeros(0, dtype=np.int32))


def test_int_vector_is_copied_with_its_length():
    p = v.PIV()
    h = np.array([64, 32, 16], dtype=np.int32)
    p.Inp.HCellaVec = h
    h[:] = 0
    del h
    gc.collect()
    assert list(p.GetVect()[0]) == [64, 32, 16]
    # the schedule length is the user's to set
    assert p.Inp.numInitIt == 0


def test_name_attribute():
    r = v.PIV_Input()
    r.NomeFile = "abc"
    assert r.NomeFile == "abc"
    r.NomeFile = "d\u00e9f"
    assert r.NomeFile == "d\u00e9f"
    r.NomeFile = None
    assert r.NomeFile is None
    with pytest.raises(TypeError, match=r"PIV_Input_NomeFile_set', argument 2 of type 'char \*'"):
        r.NomeFile = b"abc"


def test_pointer_attributes_refuse_other_objects():
    r = v.PIV_Input()
    with pytest.raises(TypeError, match=r"argument 2 of type 'Tom_Real \*\*'"):
        r.rImgA = 3
    with pytest.raises(TypeError, match=r"argument 2 of type 'int \(\*\)\(Tom_Real,int,void \*\)'"):
        r.Out = "f"
    r.rImgA = None
    assert r.rImgA is None


def test_none_as_object():
    assert m.PIV_Input_ImgH_set(None, 5) is None
    with pytest.raises(TypeError):
        m.PIV_Input_ImgH_set(None, "x")
    with pytest.raises(TypeError, match=r"in method 'PIV_Input_ImgH_get', argument 1 of type 'PIV_Input \*'"):
        m.PIV_Input_ImgH_get(None)
    with pytest.raises(TypeError, match=r"argument 1 of type 'PIV \*'"):
        m.PIV_SetImg(None, [])


HELD = [("PIV_Output", a) for a in ("u", "v", "sn", "FCl", "Info", "x", "y", "w", "z")] + \
       [("ProcessingData", a) for a in ("It", "WCella", "HCella", "W", "H", "NVect",
                                        "ContErorreDc", "ContRemNoise", "ContCap",
                                        "FlagWindowing", "FlagDirectCorr", "Fc", "FcMedia")]


@pytest.mark.parametrize("cls,attr", HELD)
def test_held_array_setter_with_none_as_object_stores_nothing(cls, attr):
    value = np.zeros(3, np.float32)
    before = sys.getrefcount(value)
    assert getattr(m, f"{cls}_{attr}_set")(None, value) is None
    assert sys.getrefcount(value) == before  # no reference taken for nobody


def test_call_conventions():
    r = v.PIV_Input()
    with pytest.raises(TypeError, match=r"PIV_Input_ImgH_set expected 2 arguments, got 3"):
        m.PIV_Input_ImgH_set(r, 1, 2)
    with pytest.raises(TypeError):
        m.PIV_Input_ImgH_get(r, 1)
    with pytest.raises(TypeError):
        m.new_PIV(1)
    with pytest.raises(TypeError, match=r"in method 'PIV_Output_u_get', argument 1 of type 'PIV_Output \*'"):
        m.PIV_Output_u_get(r)


class Marker:
    pass


def test_held_arrays_keep_and_release_their_reference():
    out = v.PIV_Output()
    assert out.u is None
    a = np.arange(6, dtype=np.float32)
    ref = weakref.ref(a)
    out.u = a
    del a
    gc.collect()
    assert ref() is not None and list(out.u) == list(range(6))
    out.u = np.zeros(2, np.float32)
    gc.collect()
    assert ref() is None
    p = v.PIV()
    p.u = np.ones(3, np.float32)
    assert list(m.PIV_Output_u_get(p)) == [1, 1, 1]


def test_inp_assignment_is_a_deep_copy():
    src = v.PIV()
    src.DefaultValues()
    src.Inp.ImgH = 17
    src.SetVect([np.array([32, 16], np.int32), np.array([16, 8], np.int32)])
    src.Inp.NomeFile = "run"
    src.SetImg([np.ones((4, 5), np.float32), np.zeros((4, 5), np.float32)])
    dst = v.PIV()
    dst.Inp = src.Inp
    src.Inp.ImgH = 99
    assert dst.Inp.ImgH == 4  # SetImg wrote the image height after ImgH = 17
    assert dst.Inp.NomeFile == "run"
    assert [list(x) for x in dst.GetVect()] == [[32, 16], [16, 8], [32, 16], [16, 8]]
    dst.Inp = dst.Inp  # self-assignment changes nothing
    assert dst.Inp.NomeFile == "run"
    del src
    gc.collect()
    assert [list(x) for x in dst.GetVect()][0] == [32, 16]
    with pytest.raises(ValueError):
        dst.Inp = None
    with pytest.raises(TypeError, match=r"in method 'PIV_Inp_set', argument 2 of type 'PIV_Input \*'"):
        dst.Inp = 5


def test_pd_assignment_takes_references():
    a = v.PIV()
    b = v.PIV()
    a.PD.NitTot = 3
    it = np.array([1, 2, 3], np.int32)
    ref = weakref.ref(it)
    a.PD.It = it
    del it
    b.PD = a.PD
    assert b.PD.NitTot == 3 and list(b.PD.It) == [1, 2, 3]
    del a
    gc.collect()
    assert ref() is not None
    b.PD = b.PD
    del b
    gc.collect()
    assert ref() is None
    with pytest.raises(ValueError):
        v.PIV().PD = None
    with pytest.raises(TypeError, match=r"in method 'PIV_PD_set', argument 2 of type 'ProcessingData \*'"):
        v.PIV().PD = v.PIV_Output()


def test_image_handle_shared_between_pivs_is_released_once():
    # An image handle may be given to another record; each PIV releases only
    # the images it made itself.
    code = textwrap.dedent("""
        import gc, numpy as np, VeLIX_PIV as v
        a = np.ones((8, 8), np.float32)
        p1, p2 = v.PIV(), v.PIV()
        p1.SetImg([a, a])
        p2.Inp.rImgA = p1.Inp.rImgA
        p2.SetImg([a, a])            # replaces the handle, keeps p1's image
        p2.Inp.rImgB = p1.Inp.rImgB
        p3 = v.PIV()
        p3.Inp = p2.Inp              # copies, shares nothing
        del p2
        gc.collect()
        assert p1.Inp.rImgA is not None and p3.Inp.rImgB is not None
        del p1, p3
        gc.collect()
        print("released")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert r.returncode == 0, r.stderr
    assert "released" in r.stdout


def expected_flat_table():
    """The module's flat function table for the PIV interface: classes with
    their accessors, constructors, destructors, methods and proxy hooks."""
    names = {"Version", "SizeOfReal", "GetPyFunction"}

    def cls(name, attrs, methods=(), director=False):
        names.update({f"new_{name}", f"delete_{name}", f"{name}_swigregister",
                      f"{name}_swiginit"})
        for a in attrs:
            names.update({f"{name}_{a}_get", f"{name}_{a}_set"})
        names.update(f"{name}_{m}" for m in methods)
        if director:
            names.add(f"disown_{name}")

    cls("PIV_Input", INTS + LONGS + REALS + VECTORS + POINTERS)
    cls("ProcessingData", ["NitTot", "It", "WCella", "HCella", "W", "H", "NVect",
                           "ContErorreDc", "ContRemNoise", "ContCap", "FlagWindowing",
                           "FlagDirectCorr", "Fc", "FcMedia"])
    cls("PIV_Output", ["u", "v", "sn", "FCl", "Info", "x", "y", "w", "z", "flagStereo"])
    cls("PIV", ["Inp", "PD"], ["DefaultValues", "readCfgProc", "PIV_Cfg", "SetVect",
                               "SetWindowingVect", "SetImg", "GetVect", "GetWindowingVect",
                               "PIV_Run"])
    cls("DataFromPIV", ["a", "b", "Out"])
    cls("PyFunOutPIV", [], ["FunOut"], director=True)
    return names


def test_flat_function_table_is_exactly_the_piv_and_record_interfaces():
    from flat_names import class_names, subsystem_names

    all_names = subsystem_names()
    assert len(all_names) == len(set(all_names)) == 514
    built = subsystem_names(built_only=True)
    assert {n: len(class_names(n)) for n in ("Calib", "_Punto", "SPIVinput", "DispAvgCorr",
                                             "datiproc", "AniDiff", "AniDif")} == {
        "Calib": 90, "_Punto": 9, "SPIVinput": 60, "DispAvgCorr": 52, "datiproc": 62,
        "AniDiff": 22, "AniDif": 13}
    # records and AniDif; MappingFunction, CalibVect, Cal and the calibration run; the
    # stereo classes: the whole list
    assert len(built) == 308 + 112 + 9 + 85 == 514
    callables = {n for n in dir(m) if callable(getattr(m, n)) and not n.startswith("__")}
    callables -= {n for n in callables if n.startswith("Swig")}  # runtime types, not entries
    piv = expected_flat_table()
    assert len(piv) == 226 and not piv & set(all_names)
    assert callables == piv | set(built) and len(callables) == 740
