"""Attributes of the calibration, stereo and pre-processing records: every
member kind with accepted values and read-back, refusals with their exact
exception and text, fresh records, None as the record, release rules and
embedded records."""
import ctypes
import gc
import math
import sys

import numpy as np
import pytest

import VeLIX_PIV as v
import _VeLIX_PIV as m
from flat_names import (ANIDIFF_ATTRS, CALIB_ATTRS, DATIPROC_ATTRS, DISPAVGCORR_ATTRS,
                        PUNTO_ATTRS, SPIVINPUT_ATTRS)

RECORDS = {"Calib": CALIB_ATTRS, "_Punto": PUNTO_ATTRS, "SPIVinput": SPIVINPUT_ATTRS,
           "DispAvgCorr": DISPAVGCORR_ATTRS, "datiproc": DATIPROC_ATTRS,
           "AniDiff": ANIDIFF_ATTRS}


def arg2(fn, kind):
    return f"in method '{fn}', argument 2 of type '{kind}'"


def address(rec):
    """Address of the record behind a Python object (its wrapped pointer)."""
    return int(rec.this)


# ------------------------------------------------------------ kinds table
# (record, attribute, value written, value read back or the exception class,
#  exact text of the exception or None for the interpreter's own)
BIG = 10**400
KIND_CASES = [
    # 32-bit integers
    ("Calib", "NCam", -2**31, -2**31, None),
    ("Calib", "NCam", 2**31 - 1, 2**31 - 1, None),
    ("Calib", "NCam", True, 1, None),
    ("Calib", "NCam", 2**31, OverflowError, arg2("Calib_NCam_set", "int")),
    ("Calib", "NCam", -2**31 - 1, OverflowError, arg2("Calib_NCam_set", "int")),
    ("Calib", "NCam", 2**40, OverflowError, arg2("Calib_NCam_set", "int")),
    ("Calib", "NCam", 2.0, TypeError, arg2("Calib_NCam_set", "int")),
    ("Calib", "NCam", np.int32(3), TypeError, arg2("Calib_NCam_set", "int")),
    ("SPIVinput", "RigaPart", 2**31, OverflowError, arg2("SPIVinput_RigaPart_set", "int")),
    ("datiproc", "ImgH", 2**31, OverflowError, arg2("datiproc_ImgH_set", "int")),
    ("AniDiff", "nIt", "5", TypeError, arg2("AniDiff_nIt_set", "int")),
    # 64-bit integers
    ("Calib", "ColPart", 2**63 - 1, 2**63 - 1, None),
    ("Calib", "ColPart", 2**31, 2**31, None),
    ("Calib", "RigaPart", -2**63, -2**63, None),
    ("Calib", "ColPart", 2**63, OverflowError, arg2("Calib_ColPart_set", "long")),
    ("Calib", "TipoCal", 1.0, TypeError, arg2("Calib_TipoCal_set", "long")),
    # doubles
    ("Calib", "dx", 3, 3.0, None),
    ("Calib", "dx", np.float64(2.5), 2.5, None),
    ("Calib", "dx", 0.1, 0.1, None),
    ("Calib", "dx", math.inf, math.inf, None),
    ("Calib", "dx", np.float32(2.5), TypeError, arg2("Calib_dx_set", "double")),
    ("Calib", "PercErrMax", "1", TypeError, arg2("Calib_PercErrMax_set", "double")),
    ("Calib", "PercErrMax", BIG, TypeError, arg2("Calib_PercErrMax_set", "double")),
    ("_Punto", "x", 2**53 + 1, float(2**53), None),
    # single-precision reals (nearest float, read back widened)
    ("DispAvgCorr", "numStd", 0.1, 0.10000000149011612, None),
    ("DispAvgCorr", "numStd", 1e39, math.inf, None),
    ("DispAvgCorr", "numStd", -1e39, -math.inf, None),
    ("DispAvgCorr", "SogliaCor", np.float32(0.7), float(np.float32(0.7)), None),
    ("DispAvgCorr", "SogliaCor", 7, 7.0, None),
    ("SPIVinput", "dt", 0.1, 0.10000000149011612, None),
    ("datiproc", "RisxRadd", 0.1, 0.10000000149011612, None),
    ("DispAvgCorr", "SogliaCor", "0.5", TypeError, None),
    ("datiproc", "xinf", BIG, OverflowError, None),
    # pre-processing reals: through single precision, stored as double
    ("AniDiff", "lam", 0.2, 0.20000000298023224, None),
    ("AniDiff", "K", 0.1, 0.10000000149011612, None),
    ("AniDiff", "K", 0.25, 0.25, None),
    ("AniDiff", "K", np.int64(100), 100.0, None),
    ("AniDiff", "lam", b"1", TypeError, None),
    # character arrays: a limit in UTF-8 bytes, terminator included
    ("Calib", "percorso", "p" * 1023, "p" * 1023, None),
    ("Calib", "percorso", "p" * 1024, TypeError, arg2("Calib_percorso_set", "char [MAX_CHAR]")),
    ("Calib", "percorso", "p" * 1022 + "\u00e9", TypeError,
     arg2("Calib_percorso_set", "char [MAX_CHAR]")),
    ("Calib", "percorso", "\u00e9" * 511, "\u00e9" * 511, None),
    ("Calib", "EstensioneIn", ".tiff12", ".tiff12", None),
    ("Calib", "EstensioneIn", ".tiff123", TypeError, arg2("Calib_EstensioneIn_set", "char [8]")),
    ("Calib", "EstensioneIn", None, "", None),
    ("Calib", "NomeFileOut", b"abc", TypeError, arg2("Calib_NomeFileOut_set", "char [MAX_CHAR]")),
    ("Calib", "NomeFileOut", "a\udcffb", TypeError,
     arg2("Calib_NomeFileOut_set", "char [MAX_CHAR]")),
    ("SPIVinput", "Tag", "%SP0000", "%SP0000", None),
    ("SPIVinput", "Tag", "%SP00008", TypeError, arg2("SPIVinput_Tag_set", "char [8]")),
    ("SPIVinput", "NomeFileAttuale", 5, TypeError,
     arg2("SPIVinput_NomeFileAttuale_set", "char [MAX_CHAR]")),
    # function pointer
    ("datiproc", "IntPar", None, None, None),
]


@pytest.mark.parametrize("rec,attr,value,expect,text", KIND_CASES)
def test_member_kinds(rec, attr, value, expect, text):
    r = getattr(v, rec)()
    if isinstance(expect, type) and issubclass(expect, Exception):
        before = getattr(r, attr)
        with pytest.raises(expect) as e:
            setattr(r, attr, value)
        if text is not None:
            assert str(e.value) == text
        assert getattr(r, attr) == before  # nothing stored
    else:
        setattr(r, attr, value)
        got = getattr(r, attr)
        assert got == expect and type(got) is type(expect)


STRING_ATTRS = [(rec, a) for rec in sorted(RECORDS) for a in RECORDS[rec]
                if isinstance(getattr(getattr(v, rec)(), a), str)]


@pytest.mark.parametrize("rec,attr", STRING_ATTRS)
def test_string_with_nul_is_refused_and_nothing_stored(rec, attr):
    """The core reads a text up to its first NUL: a str holding one would be
    cut silently, so it is refused and the field keeps its text."""
    r = getattr(v, rec)()
    setattr(r, attr, "keep")
    with pytest.raises(ValueError) as e:
        setattr(r, attr, "ab\0cd")
    assert str(e.value) == "embedded null character"
    assert getattr(r, attr) == "keep"


FILE_NAME_CALLS = [
    ("Cal.readCfg", lambda n: v.Cal().readCfg(n)),
    ("Cal.saveCfg", lambda n: v.Cal().saveCfg(0, n)),
    ("Cal.setImgRoot", lambda n: v.Cal().setImgRoot(0, n)),
    ("MappingFunction.readCal", lambda n: v.MappingFunction().readCal([n])),
    ("Stereo.readAllCfgs", lambda n: v.Stereo().readAllCfgs(n)),
    ("StereoDisp.readAllCfgs", lambda n: v.StereoDisp().readAllCfgs(n)),
    ("StereoDisp.readCfg", lambda n: v.StereoDisp().readCfg(n)),
]


@pytest.mark.parametrize("name,call", FILE_NAME_CALLS, ids=[c[0] for c in FILE_NAME_CALLS])
def test_file_name_with_nul_is_refused(name, call, tmp_path):
    """The part before the NUL names a file that exists: a cut name would
    be read (or overwritten) instead of refused."""
    cut = tmp_path / "a.cfg"
    cut.write_text("%SP00000\n")
    before = cut.read_bytes()
    with pytest.raises(ValueError) as e:
        call(str(cut) + "\0b")
    assert "null" in str(e.value)
    assert cut.read_bytes() == before


def test_string_bytes_after_the_text_are_zero():
    r = v.SPIVinput()
    r.InExt = "abcdef"
    r.InExt = "ab"
    buf = (ctypes.c_char * 6).from_address(address(r) + 8 + 6 * 1024)
    assert buf.raw == b"ab\0\0\0\0"


def test_tag_of_eight_bytes_reads_whole_and_cannot_be_written_back():
    r = v.SPIVinput()
    r.nomecfgPiv = "next"
    # The stereo readers store the eight tag bytes with no terminator.
    ctypes.memmove(address(r), b"%SP00008", 8)
    assert r.Tag == "%SP00008"
    assert r.nomecfgPiv == "next"  # the read stops at eight bytes
    with pytest.raises(TypeError) as e:
        r.Tag = r.Tag
    assert str(e.value) == arg2("SPIVinput_Tag_set", "char [8]")
    r.Tag = "%SP0001"
    assert r.Tag == "%SP0001"


def test_path_that_is_not_utf8_reads_with_surrogates_and_cannot_go_back():
    r = v.SPIVinput()
    ctypes.memmove(address(r) + 8, b"C:\\d\xe9j\xe0\0", 8)
    text = r.nomecfgPiv
    assert text == "C:\\d\udce9j\udce0"
    assert text.encode("utf-8", "surrogateescape") == b"C:\\d\xe9j\xe0"
    with pytest.raises(TypeError):
        r.nomecfgPiv = text
    assert r.nomecfgPiv == text
    r.nomecfgPiv = None
    assert r.nomecfgPiv == ""


def test_function_pointer_takes_none_or_its_own_signature():
    r = v.datiproc()
    assert r.IntPar is None
    wrong = v.GetPyFunction(None)  # a wrapped pointer of another signature
    with pytest.raises(TypeError) as e:
        r.IntPar = wrong
    assert str(e.value) == arg2("datiproc_IntPar_set",
                                "int (*)(double,double,double,double *,double *,double *)")
    with pytest.raises(TypeError):
        r.IntPar = 0
    assert r.IntPar is None


def test_box_table_copies_all_32_ints_and_refuses_none():
    src = v.AniDif()
    src.indBoxes[:] = np.arange(32, dtype=np.int32).reshape(8, 4)
    mid = v.AniDiff()
    mid.indBoxes = src.data.indBoxes
    dst = v.AniDif()
    dst.data.indBoxes = mid.indBoxes
    np.testing.assert_array_equal(dst.indBoxes, np.arange(32).reshape(8, 4))
    src.indBoxes[0, 0] = 99  # a copy, not an alias
    assert dst.indBoxes[0, 0] == 0
    with pytest.raises(ValueError) as e:
        mid.indBoxes = None
    assert str(e.value) == "invalid null reference in variable 'indBoxes' of type 'int [NUMBOXMAX][4]'"
    with pytest.raises(TypeError) as e:
        mid.indBoxes = [0] * 32
    assert str(e.value) == arg2("AniDiff_indBoxes_set", "int [NUMBOXMAX][4]")
    dst.data.indBoxes = mid.indBoxes
    assert dst.indBoxes[0, 0] == 0


@pytest.mark.parametrize("release", ["del", "delete"])
def test_box_table_of_a_released_record_is_never_read(release):
    src, dst = v.AniDiff(), v.AniDiff()
    ptr = src.indBoxes
    if release == "del":
        del src
        gc.collect()
    else:
        m.delete_AniDiff(src)
    with pytest.raises(ValueError, match="no longer exists"):
        dst.indBoxes = ptr


# ------------------------------------------------------------ fresh records
@pytest.mark.parametrize("rec", sorted(RECORDS))
def test_fresh_record_reads_zero(rec):
    r = getattr(v, rec)()
    for a in RECORDS[rec]:
        val = getattr(r, a)
        if a == "indBoxes":
            assert "int (*)[4]" in repr(val)
        elif a == "IntPar":
            assert val is None
        else:
            assert val in (0, "") and not (isinstance(val, float) and math.copysign(1, val) < 0), a


@pytest.mark.parametrize("rec", sorted(RECORDS))
def test_every_attribute_round_trips_in_its_own_slot(rec):
    """Writing distinct values to every attribute in turn and reading them all
    back finds each one in place: no two attributes share storage and none
    spills into its neighbour."""
    r = getattr(v, rec)()
    values = {}
    for i, a in enumerate(RECORDS[rec]):
        cur = getattr(r, a)
        if a in ("indBoxes", "IntPar"):
            continue
        if isinstance(cur, str):
            n = 7 if a in ("Tag", "EstensioneIn") else 1023
            val = (chr(ord("a") + i % 26) * n)
        elif isinstance(cur, float):
            val = float(i + 1) + 0.5
        else:
            val = -(i + 1) * 1000 - 7
        setattr(r, a, val)
        values[a] = val
    for a, val in values.items():
        assert getattr(r, a) == val, a


# ------------------------------------------------------------ call forms and None
def test_setter_argument_count_and_record_type():
    c = v.Calib()
    with pytest.raises(TypeError) as e:
        m.Calib_NCam_set(c)
    assert str(e.value) == "Calib_NCam_set expected 2 arguments, got 1"
    with pytest.raises(TypeError) as e:
        m.Calib_NCam_get(v.SPIVinput())
    assert str(e.value) == "in method 'Calib_NCam_get', argument 1 of type 'Calib *'"
    with pytest.raises(TypeError) as e:
        m.delete_Calib(v.AniDiff())
    assert str(e.value) == "in method 'delete_Calib', argument 1 of type 'Calib *'"


@pytest.mark.parametrize("fn,args,stores_nothing", [
    ("Calib_NCam_set", (None, 3), True),
    ("Calib_dx_set", (None, 3.0), True),
    ("DispAvgCorr_numStd_set", (None, 1.0), True),
    ("datiproc_IntPar_set", (None, None), True),
    ("AniDiff_lam_set", (None, 0.1), True),
    ("AniDif_data_set", (None, v.AniDiff()), True),
    ("AniDif_boxAverage_set", (None, np.zeros(2)), True),
    ("Calib_NCam_get", (None,), False),
    ("AniDif_data_get", (None,), False),
    ("Calib_percorso_set", (None, "x"), False),
    ("SPIVinput_Tag_set", (None, "x"), False),
    ("AniDiff_indBoxes_set", (None, None), False),
    ("AniDif_initAll", (None, np.zeros((4, 4), np.uint16)), False),
])
def test_none_as_the_record(fn, args, stores_nothing):
    if stores_nothing:
        assert getattr(m, fn)(*args) is None
    else:
        cls = fn.split("_")[0] if not fn.startswith("_") else "_Punto"
        with pytest.raises(TypeError) as e:
            getattr(m, fn)(*args)
        assert str(e.value) == f"in method '{fn}', argument 1 of type '{cls} *'"


def test_delete_releases_only_an_owned_record_once():
    a = v.AniDif()
    inner = a.data
    m.delete_AniDiff(inner)  # does not own: nothing released
    m.delete_AniDiff(inner)
    assert a.data.nIt == 300 and inner.nIt == 300
    r = v.Calib()
    r.NCam = 2
    m.delete_Calib(r)
    m.delete_Calib(r)  # a second release does nothing
    with pytest.raises(TypeError, match="argument 1 of type 'Calib \\*'"):
        r.NCam
    r.NCam = 5  # a setter on a released record stores nothing
    m.delete_Calib(None)
    del r
    gc.collect()


def test_punto_build_makes_a_new_point():
    p = v._Punto()
    assert (p.x, p.y) == (0.0, 0.0)
    q = p.build(1, 2)
    assert (q.x, q.y) == (1.0, 2.0) and (p.x, p.y) == (0.0, 0.0)
    assert q.this.own()
    with pytest.raises(TypeError, match="argument 2 of type 'double'"):
        p.build("1", 2)


# ------------------------------------------------------------ embedded record
def test_embedded_record_is_live_and_assignment_copies_parameters_only():
    a = v.AniDif()
    a.data.nIt = 3
    assert a.data.nIt == 3
    d1, d2 = a.data, a.data
    d1.semiLen = 4
    assert d2.semiLen == 4
    b = v.AniDiff()
    b.nIt, b.K, b.lam, b.semiLen, b.flagFilter, b.flagBC, b.numThreads, b.numBoxes = \
        7, 50.0, 0.125, 3, 1, 1, 2, 1
    a.data = b
    got = a.data
    assert (got.nIt, got.K, got.lam, got.semiLen, got.flagFilter, got.flagBC, got.numThreads,
            got.numBoxes) == (7, 50.0, 0.125, 3, 1, 1, 2, 1)
    b.nIt = 9  # later changes of the source do not reach the owner
    assert a.data.nIt == 7
    with pytest.raises(TypeError) as e:
        a.data = None
    assert str(e.value) == "in method 'AniDif_data_set', argument 2 of type 'AniDiff *'"
    with pytest.raises(TypeError) as e:
        a.data = v.Calib()
    assert str(e.value) == "in method 'AniDif_data_set', argument 2 of type 'AniDiff *'"
    a.data = a.data  # self-assignment keeps everything
    assert a.data.nIt == 7


def test_embedded_record_keeps_its_owner_alive():
    d = v.AniDif().data
    gc.collect()
    assert d.nIt == 300
    d.K = 3.0
    assert d.K == 3.0


def test_held_attributes_keep_reference_counts_balanced():
    a = v.AniDif()
    arr = np.zeros(3)
    view = a.indBoxes
    base_arr, base_view = sys.getrefcount(arr), sys.getrefcount(view)
    base_a = sys.getrefcount(a)
    for _ in range(1000):
        a.boxAverage = arr
        assert a.boxAverage is arr
        a.indBoxes = view
        a.indBoxes
        a.data.nIt = a.data.nIt
    assert sys.getrefcount(arr) == base_arr + 1  # one held by the façade
    assert sys.getrefcount(view) == base_view
    assert sys.getrefcount(a) == base_a  # the records handed out are gone
    a.boxAverage = None
    assert sys.getrefcount(arr) == base_arr
    assert a.boxAverage is None


def test_delete_of_a_piv_member_or_a_released_piv_record_releases_nothing():
    p = v.PIV()
    m.delete_PIV_Input(p.Inp)
    m.delete_ProcessingData(p.PD)
    p.Inp.ImgH = 3
    assert p.Inp.ImgH == 3 and p.PD.NitTot == 0
    r = v.PIV_Input()
    m.delete_PIV_Input(r)
    m.delete_PIV_Input(r)
    with pytest.raises(TypeError, match="argument 1 of type 'PIV_Input \\*'"):
        r.ImgH
    del p, r
    gc.collect()
