"""Records and views of the calibration, stereo and pre-processing façades
as a whole: assigning an array to a view attribute writes the record (or is
refused, never ignored), and assigning a whole record copies every field
that Python can set."""
import numpy as np
import pytest

import VeLIX_PIV as v
import stereo_rig as rig


# ------------------------------------------------------------ view attributes

def test_cal_view_assignment_reaches_the_saved_configuration(tmp_path):
    c = v.Cal()
    z = c.vect.z
    c.vect.z = np.array([42.0, 0.0])
    c.vect.dColPix = [20, 0]  # a list of ints fits an int32 view
    c.vect.dRigPix = (20, 0)
    assert c.vect.z is z and z.tolist() == [42.0, 0.0]
    assert c.saveCfg(0, str(tmp_path / "m.cfg")) == 0
    r = v.Cal()
    assert r.readCfg(str(tmp_path / "m_Mod.cfg")) == 1
    assert r.vect.z[0] == 42.0 and (r.vect.dColPix[0], r.vect.dRigPix[0]) == (20, 20)


def common_zone(plane, whole):
    """Zone corners of the rig's cameras with the laser plane set through
    the view, element by element or by one assignment."""
    s = rig.configure(v.Stereo())
    if whole:
        s.vect.PianoLaser = plane
    else:
        for i, x in enumerate(plane):
            s.vect.PianoLaser[i] = x
    assert s.evalCommonZone() == 0
    return [getattr(s.vect, k).tolist() for k in ("Xinf", "Yinf", "Xsup", "Ysup")]


def test_stereo_plane_view_assignment_moves_the_common_zone():
    moved = common_zone([5.0, 0.0, 0.0], whole=True)
    assert moved == common_zone([5.0, 0.0, 0.0], whole=False)
    assert moved != common_zone([0.0, 0.0, 0.0], whole=True)


def test_anidif_box_view_assignment_is_the_box_the_diffusion_averages():
    a = v.AniDif()
    a.data.numThreads = 1
    a.data.nIt, a.data.numBoxes = 3, 1
    boxes = np.zeros((8, 4), np.int64)
    boxes[0] = (4, 6, 20, 30)
    a.indBoxes = boxes
    img = np.random.default_rng(1).integers(0, 4000, (32, 40)).astype(np.uint16)
    raw = img.copy()
    assert a.initAll(img) == 0 and a.run(img) == 0
    assert a.boxAverage[0, 0] == pytest.approx(raw[4:20, 6:30].mean(), abs=1e-9)


def cal_view(name):
    return getattr(v.Cal().vect, name)


VIEW_REFUSALS = [
    # (façade, view, value, exception, expected shape and dtype, what was given)
    (v.Cal, "z", [1.0, 2.0, 3.0], ValueError, "(2,) and dtype float64",
     "shape (3,) and dtype float64"),
    (v.Cal, "z", 7.0, ValueError, "(2,) and dtype float64", "shape () and dtype float64"),
    (v.Cal, "z", None, TypeError, "(2,) and dtype float64", "None"),
    (v.Cal, "z", ["a", "b"], TypeError, "(2,) and dtype float64", "shape (2,) and dtype <U1"),
    (v.Cal, "z", [1j, 2], TypeError, "(2,) and dtype float64", "shape (2,) and dtype complex128"),
    (v.Cal, "W", [1.5, 2.0], TypeError, "(2,) and dtype int32", "shape (2,) and dtype float64"),
    (v.Cal, "W", [2 ** 31, 0], ValueError, "(2,) and dtype int32",
     "shape (2,) and dtype int64 holding a value outside the int32 range"),
    (v.Cal, "W", np.array([2 ** 64 - 1, 0], np.uint64), ValueError, "(2,) and dtype int32",
     "shape (2,) and dtype uint64 holding a value outside the int32 range"),
    (v.Cal, "costPlanes", np.zeros(6), ValueError, "(1, 6) and dtype float64",
     "shape (6,) and dtype float64"),
    (v.StereoDisp, "PianoLaser", [[1, 2, 3]], ValueError, "(3,) and dtype float32",
     "shape (1, 3) and dtype int64"),
    (v.StereoDisp, "h", [1, 2, 3], ValueError, "(2,) and dtype int32",
     "shape (3,) and dtype int64"),
    (v.AniDif, "indBoxes", np.zeros((4, 8)), ValueError, "(8, 4) and dtype int32",
     "shape (4, 8) and dtype float64"),
    (v.AniDif, "indBoxes", [[0, 1]] * 8, ValueError, "(8, 4) and dtype int32",
     "shape (8, 2) and dtype int64"),
    (v.AniDif, "indBoxes", [[0, 1], [2]], TypeError, "(8, 4) and dtype int32",
     "an object that is not an array of numbers"),
]


@pytest.mark.parametrize("facade,name,value,exc,expected,given", VIEW_REFUSALS)
def test_view_assignment_refusals_name_shape_and_dtype(facade, name, value, exc, expected, given):
    obj = facade()
    holder = obj if facade is v.AniDif else obj.vect
    view = getattr(holder, name)
    before = view.copy()
    cls = "AniDif" if facade is v.AniDif else ("CalibVect" if facade is v.Cal else "DatiProcVect")
    with pytest.raises(exc) as e:
        setattr(holder, name, value)
    assert str(e.value) == (f"in method '{cls}_{name}_set', argument 2: expected an array of "
                            f"shape {expected}, got {given}")
    assert getattr(holder, name) is view and np.array_equal(view, before)


@pytest.mark.parametrize("value,stored", [
    ([1e39, -1e39, 0.1], [np.inf, -np.inf, np.float32(0.1)]),  # as the real attributes round
    ([True, 2, np.uint8(3)], [1.0, 2.0, 3.0]),
])
def test_float32_view_takes_numbers_rounded_to_single_precision(value, stored):
    s = v.StereoDisp()
    s.vect.PianoLaser = value
    assert s.vect.PianoLaser.tolist() == [float(x) for x in stored]


def test_view_assigned_from_itself_or_another_facade():
    a, b = v.AniDif(), v.AniDif()
    a.indBoxes[0] = (1, 2, 3, 4)
    a.indBoxes = a.indBoxes  # a no-op
    b.indBoxes = a.indBoxes  # copies the values, each keeps its own table
    assert tuple(b.indBoxes[0]) == (1, 2, 3, 4)
    b.indBoxes[0, 0] = 9
    assert a.indBoxes[0, 0] == 1


def test_empty_view_slot_stores_the_object_as_before():
    c = v.Cal()
    assert c.vect.X is None  # no point matrix before the first plane is found
    marker = np.arange(3.0)
    c.vect.X = marker
    assert c.vect.X is marker
    c.vect.X = None
    assert c.vect.X is None


# ------------------------------------------------------------ whole records

def fields(cls):
    """The attributes of a record class, read from its Python class: a field
    added to the record is covered without touching this test."""
    return [k for k, p in vars(cls).items() if isinstance(p, property) and k != "thisown"]


def distinct_values(rec, skip=()):
    """Gives every settable field of rec a value no other field has and
    returns them: ints, reals exact in single precision, texts."""
    values = {}
    for i, name in enumerate(fields(type(rec))):
        if name in skip:
            continue
        cur = getattr(rec, name)
        if isinstance(cur, str):
            val = "f%d" % i  # fits the 8-byte fields too
        elif isinstance(cur, float):
            val = 1000.0 + i + 0.25
        elif isinstance(cur, int):
            val = 7000 + 13 * i
        else:
            continue  # pointers and held objects: their own rows below
        setattr(rec, name, val)
        values[name] = val
    return values


def box_table(rows):
    holder = v.AniDif()
    holder.indBoxes = rows
    return holder


def anidif_source():
    src = v.AniDiff()
    values = distinct_values(src, skip=("indBoxes",))
    holder = box_table(np.arange(32).reshape(8, 4) + 100)
    src.indBoxes = holder.data.indBoxes
    return src, values, holder


def plain(owner_cls, member, record_cls, skip=()):
    def make():
        src = record_cls()
        return src, distinct_values(src, skip), None
    return owner_cls, member, make


def processing_source():
    src = v.ProcessingData()
    src.NitTot = 77
    values = {"NitTot": 77}
    arrays = {}
    for i, name in enumerate(fields(v.ProcessingData)):
        if name != "NitTot":
            arrays[name] = np.full(3, i, np.int32)
            setattr(src, name, arrays[name])
    return src, values, arrays


WHOLE_RECORDS = [
    plain(v.StereoDisp, "dispAvCo", v.DispAvgCorr),
    plain(v.Stereo, "RAZOIn", v.SPIVinput),
    plain(v.StereoDisp, "RAZOIn", v.SPIVinput),
    plain(v.Stereo, "dataProc", v.datiproc, skip=("FlagCal", "NumCostCalib")),
    plain(v.Cal, "data", v.Calib),
    (v.AniDif, "data", anidif_source),
    (v.Stereo, "PD0", processing_source),
    (v.Stereo, "PD1", processing_source),
]


@pytest.mark.parametrize("owner_cls,member,make", WHOLE_RECORDS,
                         ids=[f"{w[0].__name__}.{w[1]}" for w in WHOLE_RECORDS])
def test_whole_record_assignment_copies_every_field(owner_cls, member, make):
    owner = owner_cls()
    src, values, extra = make()
    assert values  # the class exposes its fields
    setattr(owner, member, src)
    got = getattr(owner, member)
    for name, val in values.items():
        assert getattr(got, name) == val, name
    if member == "data" and owner_cls is v.AniDif:
        assert np.array_equal(owner.indBoxes, np.arange(32).reshape(8, 4) + 100)
    if member in ("PD0", "PD1"):
        for name, arr in extra.items():
            assert getattr(got, name) is arr, name
    if owner_cls is v.Cal:
        owner.data = v.Cal().data  # back to counts its arrays were made for


def test_dataproc_assignment_keeps_the_model_of_the_constant_table():
    """FlagCal, IntPar and NumCostCalib describe the owner's constant table,
    which an assignment does not bring: they stay the owner's."""
    s = rig.configure(v.Stereo())
    model = (s.dataProc.FlagCal, s.dataProc.NumCostCalib)
    src = v.datiproc()
    src.FlagCal, src.NumCostCalib, src.ImgH = 3, 4, 99
    s.dataProc = src
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == model == (rig.FLAG_CAL, rig.N_CONST)
    assert s.dataProc.IntPar is not None and s.dataProc.ImgH == 99
