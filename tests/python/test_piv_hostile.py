"""The PIV façade used the way a careless or hostile caller would: objects
outliving their owners, callbacks that change the PIV under a run, image
handles passed between PIVs, runs in several threads. Cases that could
crash run in a child process, so a crash fails only that case."""
import gc
import os
import threading
import weakref

import numpy as np
import pytest

import VeLIX_PIV as v

from conftest import run_child

HERE = os.path.dirname(os.path.abspath(__file__))
i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731


def small_piv(shape=(128, 128), seed=1):
    """A PIV set up for a quick run on a synthetic pair shifted by (2.3, -1.6)."""
    from conftest import particle_pair
    a, b = particle_pair(shape=shape, seed=seed)
    p = v.PIV()
    p.DefaultValues()
    p.SetVect([i32(32, 16), i32(16, 8)])
    p.Inp.numInitIt = 2
    p.Inp.NIterazioni = 1
    p.Inp.IntIniz = p.Inp.IntFin = 1
    p.Inp.IntVel = 1
    p.Inp.FlagLog = 0
    p.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    p.SetImg([a, b])
    return p


# ----------------------------------------------------------------- members

@pytest.mark.parametrize("member", ["Inp", "PD"])
def test_member_keeps_its_piv_alive(member):
    p = v.PIV()
    owner = weakref.ref(p)
    m = getattr(p, member)
    del p
    gc.collect()
    assert owner() is not None
    del m
    gc.collect()
    assert owner() is None


def test_member_of_a_temporary_piv_is_usable():
    out = run_child("""
        import gc, numpy as np, VeLIX_PIV as v
        inp = v.PIV().Inp
        pd = v.PIV().PD
        gc.collect()
        junk = [np.ones(4096, np.float32) for _ in range(200)]  # reuse freed memory
        inp.ImgH = 77
        inp.HCellaVec = np.array([64, 32], np.int32)
        print("ok", inp.ImgH, inp.ImgW, pd.NitTot, pd.It)
    """)
    assert "ok 77 0 0 None" in out


# ----------------------------------------------------------------- callbacks changing the PIV

# name -> statement run by the callback at its first report (p is the running
# PIV, q another configured PIV); "refused" marks a call that must raise
# RuntimeError inside the callback.
MUTATIONS = {
    "SetVect": "p.SetVect([i32(64, 48), i32(32, 24)])",
    "SetWindowingVect": "p.SetWindowingVect([i32(0), i32(0), i32(0), i32(0), i32(0)])",
    "assign Inp": "p.Inp = q.Inp",
    "SetImg": "p.SetImg([np.zeros((64, 64), np.float32)] * 2)",
    "DefaultValues": "p.DefaultValues()",
    "drop images": "p.Inp.rImgA = None; p.Inp.rImgB = None",
    "readCfgProc": "refused: p.readCfgProc(CFG)",
    "second run": "refused: p.PIV_Run()",
}


@pytest.mark.parametrize("name", MUTATIONS)
def test_callback_changing_its_piv_mid_run(name):
    stmt = MUTATIONS[name]
    out = run_child("""
        import os, numpy as np, VeLIX_PIV as v
        from test_piv_hostile import small_piv, i32
        CFG = os.path.join(%r, "..", "data", "cfg", "proc", "n5_full.cfg")
        ref = small_piv()
        assert ref.PIV_Run() == 0
        p, q = small_piv(), small_piv(shape=(96, 96), seed=3)
        q.SetVect([i32(48), i32(24)])
        STMT = %r
        class Meddler(v.PyFunOutPIV):
            done = False
            refused = None
            def FunOut(self, t, code, data):
                if code == 0 and not self.done:
                    self.done = True
                    if STMT.startswith("refused: "):
                        try:
                            exec(STMT[9:])
                        except RuntimeError as e:
                            self.refused = str(e)
                    else:
                        exec(STMT)
                return 0
        cb = Meddler()
        assert p.PIV_Run(v.GetPyFunction(cb)) == 0
        # the run used the parameters it started with
        np.testing.assert_array_equal(p.u, ref.u)
        np.testing.assert_array_equal(p.v, ref.v)
        assert list(p.PD.It) == list(ref.PD.It)
        if STMT.startswith("refused: "):
            assert "in progress" in cb.refused, cb.refused
        print("ok")
    """ % (HERE, stmt))
    assert "ok" in out


def test_deleting_the_piv_from_its_callback():
    out = run_child("""
        import gc, VeLIX_PIV as v
        from test_piv_hostile import small_piv
        holder = {"p": small_piv()}
        class Dropper(v.PyFunOutPIV):
            def FunOut(self, t, code, data):
                holder.pop("p", None)
                gc.collect()
                return 0
        p = holder["p"]
        assert p.PIV_Run(v.GetPyFunction(Dropper())) == 0
        del p
        gc.collect()
        print("ok")
    """)
    assert "ok" in out


def test_nested_run_on_another_piv_keeps_the_outer_reports():
    outer_p, inner_p = small_piv(), small_piv(seed=2)

    class Inner(v.PyFunOutPIV):
        calls = 0

        def FunOut(self, t, code, data):
            Inner.calls += code == 0
            return 0

    class Outer(v.PyFunOutPIV):
        calls = 0

        def FunOut(self, t, code, data):
            if code == 0:
                Outer.calls += 1
                if Outer.calls == 1:
                    assert inner_p.PIV_Run(v.GetPyFunction(Inner())) == 0
                    v.GetPyFunction(self)
            return 0

    assert outer_p.PIV_Run(v.GetPyFunction(Outer())) == 0
    assert Outer.calls == 3 and Inner.calls == 3  # 2 initial passes + 1 iteration each


# ----------------------------------------------------------------- borrowed images

def test_borrowed_image_outlives_its_piv():
    out = run_child("""
        import gc, numpy as np, VeLIX_PIV as v
        from test_piv_hostile import small_piv
        ref = small_piv()
        assert ref.PIV_Run() == 0
        p, q = small_piv(seed=9), small_piv()
        p.Inp.rImgA = q.Inp.rImgA
        handle = q.Inp.rImgB
        del q
        gc.collect()
        junk = [np.full(128 * 128, 7, np.float32) for _ in range(50)]
        p.Inp.rImgB = handle
        del handle
        gc.collect()
        assert p.PIV_Run() == 0
        np.testing.assert_array_equal(p.u, ref.u)
        print("ok")
    """)
    assert "ok" in out


def test_borrowed_image_smaller_than_the_run_is_refused():
    p = small_piv()
    q = v.PIV()
    q.SetImg([np.zeros((8, 8), np.float32)] * 2)
    p.Inp.rImgA = q.Inp.rImgA
    del q
    with pytest.raises(RuntimeError, match="The input images are missing"):
        p.PIV_Run()
    # a record copy shares the handle and its size check
    r = v.PIV()
    r.Inp = p.Inp
    with pytest.raises(RuntimeError, match="The input images are missing"):
        r.PIV_Run()


# ----------------------------------------------------------------- threads

def test_runs_in_four_threads_keep_their_callback_state():
    pivs = [small_piv(seed=s) for s in range(4)]
    refs = []
    for s in range(4):
        r = small_piv(seed=s)
        assert r.PIV_Run() == 0
        refs.append(r.u.copy())
    results, errors, counts = [None] * 4, [None] * 4, [0] * 4
    barrier = threading.Barrier(4)

    def work(k):
        class Cb(v.PyFunOutPIV):
            def FunOut(self, t, code, data):
                if code != 0:
                    return 0
                counts[k] += 1
                sum(range(20000))  # Python work: the interpreter switches threads here
                if k == 1 and counts[k] == 2:
                    raise KeyError("thread 1")
                return 1 if (k == 2 and counts[k] == 2) else 0
        f = v.GetPyFunction(Cb())
        barrier.wait()
        try:
            results[k] = pivs[k].PIV_Run(f)
        except KeyError as e:
            errors[k] = e

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == 0 and results[3] == 0
    assert errors[1] is not None and results[1] is None
    assert results[2] == -1000
    assert counts == [3, 2, 2, 3]
    for k in (0, 3):
        np.testing.assert_array_equal(pivs[k].u, refs[k])


# ----------------------------------------------------------------- values from Python

@pytest.mark.parametrize("value,expected", [
    (np.int64(0), 0), (np.int32(1), -1000), (np.uint8(0), 0), (True, -1000)])
def test_callback_may_return_any_exact_integer(value, expected):
    class Cb(v.PyFunOutPIV):
        def FunOut(self, t, code, data):
            return value
    assert small_piv().PIV_Run(v.GetPyFunction(Cb())) == expected


def test_callback_returning_a_numpy_integer_beyond_int():
    class Cb(v.PyFunOutPIV):
        def FunOut(self, t, code, data):
            return np.int64(2**40)
    with pytest.raises(OverflowError, match="in output value of type 'int'"):
        small_piv().PIV_Run(v.GetPyFunction(Cb()))


@pytest.mark.parametrize("call", [
    lambda p: p.readCfgProc("a.cfg\0b"),
    lambda p: p.PIV_Cfg("main\0.cfg"),
    lambda p: setattr(p.Inp, "NomeFile", "name\0tail"),
])
def test_text_with_a_nul_is_refused(call):
    p = v.PIV()
    p.Inp.NomeFile = "kept"
    with pytest.raises(ValueError, match="embedded null character"):
        call(p)
    assert p.Inp.NomeFile == "kept"


# ----------------------------------------------------------------- settings reaching the run

NAN, INF = float("nan"), float("inf")

# edits of the record -> start of the refusal text (None: the run completes)
RUN_SETTINGS = {
    "IntCorr -7": ({"IntCorr": -7}, "Unidentified interpolation scheme for the correlation peak: IntCorr"),
    "IntCorr 6": ({"IntCorr": 6}, "Unidentified interpolation scheme for the correlation peak: IntCorr"),
    "FlagValid 7": ({"FlagValid": 7}, "Unidentified validation flag: FlagValid"),
    "SemiDimValid 100": ({"SemiDimValid": 100}, "The median validation kernel is out of range"),
    "FlagCorrHart 1": ({"FlagCorrHart": 1}, "FlagCorrHart gives re-correlation sub-windows below 4"),
    "FlagCorrHart 2": ({"FlagCorrHart": 2}, None),
    "NIterazioni INT_MAX": ({"NIterazioni": 2**31 - 1}, "Too many passes"),
    "NIterazioni INT_MIN": ({"NIterazioni": -2**31}, "Too many passes"),
    "NIterazioni 1e9": ({"NIterazioni": 10**9}, "Too many passes"),
    "numInitIt near 2^31": ({"numInitIt": 2**31 - 2}, "Too many passes"),
    "FlagNumThreads 100000": ({"FlagNumThreads": 100000}, None),
    "FlagInt INT_MIN": ({"FlagInt": -2**31}, None),
    "IntVel 0 with window shift": ({"IntVel": 0, "IntIniz": 3, "IntFin": 3}, None),
    "RisY NaN": ({"RisY": NAN}, "The resolution (RisX, RisY) and the time between the images (dt) "
                                "have to be finite non-zero numbers"),
    "RisY inf": ({"RisY": INF}, "The resolution (RisX, RisY)"),
    "restart without a field": ({"ItAtt": 0}, "Uncompatible plt input file: a restart"),
}


@pytest.mark.parametrize("name", RUN_SETTINGS)
def test_run_settings_are_checked_by_the_run(name):
    edits, text = RUN_SETTINGS[name]
    out = run_child("""
        import VeLIX_PIV as v
        from test_piv_hostile import small_piv
        nan, inf = float("nan"), float("inf")
        p = small_piv()
        for k, x in %r.items():
            setattr(p.Inp, k, x)
        try:
            print("result", p.PIV_Run())
        except RuntimeError as e:
            print("refused", repr(str(e)))
    """ % (edits,))
    if text is None:
        assert "result 0" in out, out
    else:
        line = [ln for ln in out.splitlines() if ln.startswith("refused")]
        assert line, out
        assert "Error from VeLIX-PIV library\\n\\n" + text in line[0], line[0]


def test_binary_file_as_configuration_raises_runtime_error(tmp_path):
    path = tmp_path / "picture.cfg"
    path.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)))
    with pytest.raises(RuntimeError) as e:
        v.PIV().readCfgProc(str(path))
    assert 'TAG "\\x89PNG\\x0d' in str(e.value)
