"""The PIV façade: schedule vectors, images, configuration files, runs and
their errors, progress callbacks."""
import errno
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import VeLIX_PIV as v
import _VeLIX_PIV as m
from conftest import without_override

HEAD = "\n***  VeLIX   *** \n*** "
i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731


def test_new_piv_is_empty():
    p = v.PIV()
    assert [a.dtype for a in p.GetVect()] == [np.int32] * 4
    assert [len(a) for a in p.GetVect()] == [0] * 4
    assert [len(a) for a in p.GetWindowingVect()] == [0] * 5
    with pytest.raises(RuntimeError) as e:
        p.PIV_Run()
    assert str(e.value) == HEAD + "PIV_Run ***\nVoid images\n\n"


@pytest.mark.parametrize("args,expected", [
    ([i32(64, 32), i32(32, 16)], [[64, 32], [32, 16], [64, 32], [32, 16]]),
    ([i32(64), i32(32), i32(48)], [[64], [32], [48], [32]]),
    ([i32(1), i32(2), i32(3), i32(4)], [[1], [2], [3], [4]]),
])
def test_setvect_fills_the_four_vectors(args, expected):
    p = v.PIV()
    assert p.SetVect(args) == 0
    assert [list(a) for a in p.GetVect()] == expected


def test_setvect_errors():
    p = v.PIV()
    with pytest.raises(RuntimeError) as e:
        p.SetVect([i32(1)])
    assert str(e.value) == HEAD + "SetVect ***\nExpected 2-4 elements in the input list\n"
    with pytest.raises(TypeError) as e:
        p.SetVect((i32(1), i32(2)))
    assert str(e.value) == HEAD + "General Error ***\nInput should be a list\n"
    with pytest.raises(RuntimeError, match="Expecting an int array "):
        p.SetVect([i32(7, 8), np.array([1.0], np.float32)])
    assert list(p.GetVect()[0]) == [7, 8]  # the first element was taken
    with pytest.raises(RuntimeError, match="Expected 5 elements in the input list"):
        p.SetWindowingVect([i32(1)] * 4)
    assert p.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)]) == 0
    assert list(p.GetWindowingVect()[0]) == [-2, -4]


def test_setimg_errors_and_sizes():
    p = v.PIV()
    a = np.zeros((48, 64), np.float32)
    with pytest.raises(RuntimeError) as e:
        p.SetImg(a)
    assert str(e.value) == HEAD + "SetImg ***\nExpected a list of 2 images (2-D float32 arrays of one size)\n"
    with pytest.raises(RuntimeError, match="Expected a list of 2 images"):
        p.SetImg((a, a))
    with pytest.raises(RuntimeError, match="Expected 2 images in the input list"):
        p.SetImg([a])
    with pytest.raises(RuntimeError, match="Expecting a float32 array, got float64"):
        p.SetImg([a.astype(np.float64), a])
    with pytest.raises(RuntimeError, match="different sizes"):
        p.SetImg([a, np.zeros((48, 65), np.float32)])
    assert p.SetImg([a, a]) == 0
    assert (p.Inp.ImgH, p.Inp.ImgW) == (48, 64)


def test_readcfgproc_missing_file(tmp_path):
    p = v.PIV()
    a = np.zeros((8, 8), np.float32)
    p.SetImg([a, a])
    p.SetVect([i32(64), i32(32)])
    path = str(tmp_path / "missing.cfg")
    with pytest.raises(RuntimeError) as e:
        p.readCfgProc(path)
    assert str(e.value) == (HEAD + "readCfg ***\nError opening the cfg file:" + path
                            + " (cannot be opened: " + os.strerror(errno.ENOENT) + ")\n")
    assert [len(x) for x in p.GetVect()] == [0, 0, 0, 0]
    assert p.Inp.rImgA is not None
    assert p.Inp.ItAtt == -1000  # core defaults
    with pytest.raises(TypeError, match=r"in method 'PIV_readCfgProc', argument 2 of type 'char \*'"):
        p.readCfgProc(5)
    with pytest.raises(TypeError) as e:
        p.readCfgProc(None)
    assert str(e.value) == "in method 'PIV_readCfgProc', argument 2 of type 'char *'"


PROC_DIR = os.path.join(os.path.dirname(__file__), "..", "data", "cfg", "proc")


@pytest.mark.parametrize("name,detail", [
    ("n5_full.cfg", None),
    ("bad_tag.cfg", 'Error reading TAG of the .cfg file {path} or TAG "%QV999X9" unknown'),
    ("bad_n5_no_comma.cfg", "Error reading line 7 of cfg file {path}"),
])
def test_readcfgproc_files(name, detail):
    p = v.PIV()
    path = os.path.join(PROC_DIR, name)
    if detail is None:
        assert p.readCfgProc(path) == 0
        assert [list(x) for x in p.GetVect()] == [[64, 32, 16], [32, 16, 8], [48, 24, 12], [24, 12, 6]]
        return
    with pytest.raises(RuntimeError) as e:
        p.readCfgProc(path)
    assert str(e.value) == HEAD + "readCfg ***\n" + detail.format(path=path) + "\n"


def test_run_overload_texts():
    p = v.PIV()
    with pytest.raises(TypeError, match=r"Wrong number or type of arguments for overloaded function 'PIV_PIV_Run'"):
        m.PIV_PIV_Run(p, 5)
    with pytest.raises(RuntimeError, match="Void images"):
        m.PIV_PIV_Run(p, None)


def test_abstract_callback_class():
    with pytest.raises(RuntimeError, match="accessing abstract class or protected constructor"):
        v.PyFunOutPIV()


def configured_piv(pair, windows=(64, 32), steps=(32, 16), niter=1, scheme=1):
    a, b = pair
    p = v.PIV()
    p.DefaultValues()
    p.SetVect([i32(*windows), i32(*steps)])
    p.Inp.numInitIt = len(windows)
    p.Inp.NIterazioni = niter
    p.Inp.IntIniz = scheme
    p.Inp.IntFin = scheme
    p.Inp.IntVel = 1
    p.Inp.FlagLog = 0
    p.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    p.SetImg([a, b])
    return p


class Recorder(v.PyFunOutPIV):
    def __init__(self, stop_at=None, raise_at=None, bad_at=None):
        super().__init__()
        self.calls = []
        self.stop_at, self.raise_at, self.bad_at = stop_at, raise_at, bad_at

    def FunOut(self, t, code, data):
        self.calls.append((t, code))
        zeros = sum(1 for c in self.calls if c[1] == 0)
        if code == 0 and zeros == self.raise_at:
            raise KeyError("from the callback")
        if code == 0 and zeros == self.bad_at:
            return "x"
        if code == 0 and zeros == self.stop_at:
            return True
        return 0


def test_end_to_end_known_shift(shifted_pair):
    p = configured_piv(shifted_pair)
    cb = Recorder()
    assert p.PIV_Run(v.GetPyFunction(cb)) == 0
    shape = p.u.shape
    for name in ("u", "v", "sn", "FCl", "Info", "x", "y"):
        arr = getattr(p, name)
        assert arr.dtype == np.float32 and arr.shape == shape, name
    assert p.w is None and p.z is None
    scale = p.Inp.RisX * 100 * p.Inp.dt / 1e6
    inner_u = p.u[2:-2, 2:-2] * scale
    inner_v = p.v[2:-2, 2:-2] * scale
    assert abs(np.median(inner_u) - 2.3) < 0.05
    assert abs(np.median(inner_v) + 1.6) < 0.05
    n_iter = p.Inp.numInitIt + p.Inp.NIterazioni
    assert len(p.PD.It) == n_iter
    assert sum(1 for c in cb.calls if c[1] == 0) == n_iter
    assert all(isinstance(c[0], float) for c in cb.calls)


@pytest.mark.parametrize("top", [1.0, 8.0])
def test_scaled_images_name_the_window_thresholds_and_run_once_they_are_scaled(shifted_pair, top):
    """Images scaled to a brightest pixel of 1 (or 8) counts: the window
    thresholds, in counts, refuse every window of the first pass (7 x 7 of
    64 px), and the text says so; scaled with the images (SogliaNoise in
    proportion, SogliaStd with the square root) they let the shift through."""
    a, b = shifted_pair
    s = top / max(a.max(), b.max())
    p = configured_piv((a * s, b * s))
    with pytest.raises(RuntimeError) as e:
        p.PIV_Run()
    text = str(e.value)
    assert text.startswith(HEAD + "PIV_Run ***\nError from VeLIX-PIV library\n\n"
                           "Not enough correct vectors: check the validation criteria\n"), text
    assert "49 of 49 for a mean intensity below SogliaNoise = 2," in text
    assert "49 of 49 for a contrast below SogliaStd = 3." in text
    assert "in image counts (grey levels)" in text
    p.Inp.SogliaNoise = 2.0 * s
    p.Inp.SogliaStd = 3.0 * s ** 0.5
    assert p.PIV_Run() == 0
    scale = p.Inp.RisX * 100 * p.Inp.dt / 1e6
    assert abs(np.median(p.u[2:-2, 2:-2]) * scale - 2.3) < 0.05
    assert abs(np.median(p.v[2:-2, 2:-2]) * scale + 1.6) < 0.05


class OnlyOtherCodesSayStop(v.PyFunOutPIV):
    def __init__(self):
        super().__init__()
        self.codes = []

    def FunOut(self, t, code, data):
        self.codes.append(code)
        return 0 if code == 0 else 1


def test_only_code_zero_reports_can_stop_the_run(shifted_pair):
    p = configured_piv(shifted_pair, niter=2)
    cb = OnlyOtherCodesSayStop()
    assert p.PIV_Run(v.GetPyFunction(cb)) == 0
    assert 3 in cb.codes and cb.codes.count(0) == p.Inp.numInitIt + 2
    stopper = Recorder(stop_at=3)
    assert p.PIV_Run(v.GetPyFunction(stopper)) == -1000
    assert [c for _, c in stopper.calls].count(0) == 3  # no iteration after the stop


def test_flag_stereo_on_a_plain_run_leaves_w_and_z(shifted_pair):
    p = configured_piv(shifted_pair)
    p.flagStereo = 1
    marker = np.zeros(1, np.float32)
    p.w = marker
    assert p.PIV_Run() == 0  # a plain run has no third component to copy
    assert p.u.dtype == np.float32 and p.w is marker and p.z is None


def test_callback_stop_keeps_previous_results(shifted_pair):
    p = configured_piv(shifted_pair)
    u_before = p.u
    assert p.PIV_Run(v.GetPyFunction(Recorder(stop_at=1))) == -1000
    assert p.u is u_before and p.PD.It is None


class Stopper(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return 1 if code == 0 else 0


class Raiser(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        raise KeyError("from the callback")


def _drop_image_a(p):
    p.Inp.rImgA = None


def _bad_scheme(p):
    p.Inp.IntIniz = 999


def _taller_than_images(p):
    p.Inp.ImgH = 4000  # a run over it would read past the images


# failure kind -> (prepare the PIV, callback class, expected result or (class, text start))
RUN_FAILURES = {
    "void images": (_drop_image_a, None, (RuntimeError, HEAD + "PIV_Run ***\nVoid images\n\n")),
    "core error": (_bad_scheme, None,
                   (RuntimeError, HEAD + "PIV_Run ***\nError from VeLIX-PIV library\n\nUnidentified")),
    "size beyond the images": (_taller_than_images, None,
                               (RuntimeError, HEAD + "PIV_Run ***\nError from VeLIX-PIV library\n\n"
                                "The input images are missing\n")),
    "stopped": (None, Stopper, -1000),
    "raising callback": (None, Raiser, (KeyError, "'from the callback'")),
}


@pytest.mark.parametrize("kind", RUN_FAILURES)
def test_failed_run_keeps_the_previous_results(shifted_pair, kind):
    prepare, cb_class, expected = RUN_FAILURES[kind]
    p = configured_piv(shifted_pair)
    assert p.PIV_Run() == 0
    before = [getattr(p, n) for n in ("u", "v", "sn", "FCl", "Info", "x", "y")]
    it_before, fc_before = p.PD.It, p.PD.Fc
    if prepare:
        prepare(p)
    args = (v.GetPyFunction(cb_class()),) if cb_class else ()
    if isinstance(expected, int):
        assert p.PIV_Run(*args) == expected
    else:
        with pytest.raises(expected[0]) as e:
            p.PIV_Run(*args)
        assert str(e.value).startswith(expected[1])
    assert all(getattr(p, n) is a for n, a in zip(("u", "v", "sn", "FCl", "Info", "x", "y"), before))
    assert p.PD.It is it_before and p.PD.Fc is fc_before
    assert p.DefaultValues() == 0  # the error flag was cleared with the failure


class ReturnsNone(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return None


class ReturnsFloat(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return 1.5


class ReturnsHuge(v.PyFunOutPIV):
    def FunOut(self, t, code, data):
        return 2**40


class NoFunOut(v.PyFunOutPIV):
    pass


@pytest.mark.parametrize("cls,exc,text", [
    (ReturnsNone, TypeError, "in output value of type 'int'"),
    (ReturnsFloat, TypeError, "in output value of type 'int'"),
    (ReturnsHuge, OverflowError, "in output value of type 'int'"),
    # the run's handle reaches the abstract method, which must say so
    (NoFunOut, RuntimeError, "pure virtual method called PyFunOutPIV::FunOut"),
])
def test_ill_typed_callback_stops_the_run_with_its_error(shifted_pair, cls, exc, text):
    p = configured_piv(shifted_pair)
    with pytest.raises(exc, match=text):
        p.PIV_Run(v.GetPyFunction(cls()))
    assert p.u is None and p.PD.It is None


def test_funout_called_from_python_argument_four():
    cb = Recorder()
    with pytest.raises(TypeError, match=r"in method 'PyFunOutPIV_FunOut', argument 4 of type 'DataFromPIV \*'"):
        m.PyFunOutPIV_FunOut(cb, 1.0, 0, 5)
    for data in (None, v.DataFromPIV()):  # from the bound object itself: the abstract method
        with pytest.raises(RuntimeError, match="pure virtual method called PyFunOutPIV::FunOut"):
            m.PyFunOutPIV_FunOut(cb, 1.0, 0, data)
    assert cb.calls == []


@pytest.mark.parametrize("kind", ["raise_at", "bad_at"])
def test_failing_callback_raises_its_own_exception(shifted_pair, kind):
    p = configured_piv(shifted_pair)
    cb = Recorder(**{kind: 1})
    exc = KeyError if kind == "raise_at" else TypeError
    with pytest.raises(exc):
        p.PIV_Run(v.GetPyFunction(cb))
    # nothing more reached Python after the failure, and the module still works
    assert sum(1 for c in cb.calls if c[1] == 0) == 1
    assert p.PIV_Run() == 0


def test_installed_receiver_is_kept_alive_until_replaced(shifted_pair):
    import gc
    import weakref
    p = configured_piv(shifted_pair)
    cb = Recorder()
    ref = weakref.ref(cb)
    f = v.GetPyFunction(cb)
    del cb
    gc.collect()
    assert ref() is not None
    assert p.PIV_Run(f) == 0 and ref().calls
    v.GetPyFunction(None)
    gc.collect()
    assert ref() is None
    assert p.PIV_Run(f) == 0  # no receiver: the reports go nowhere


def test_last_getpyfunction_wins(shifted_pair):
    p = configured_piv(shifted_pair)
    cb1, cb2 = Recorder(), Recorder()
    f1 = v.GetPyFunction(cb1)
    v.GetPyFunction(cb2)
    assert p.PIV_Run(f1) == 0
    assert not cb1.calls and cb2.calls


class ThreadRecorder(v.PyFunOutPIV):
    def __init__(self):
        super().__init__()
        self.threads = set()

    def FunOut(self, t, code, data):
        self.threads.add(threading.get_ident())
        return 0


def test_bicubic_threads_with_callback(shifted_pair):
    p = configured_piv(shifted_pair, scheme=6)
    p.Inp.FlagNumThreads = 8
    cb = ThreadRecorder()
    assert p.PIV_Run(v.GetPyFunction(cb)) == 0
    assert cb.threads == {threading.get_ident()}  # worker-thread reports never reach Python


def test_failing_callback_in_a_subprocess_does_not_abort():
    code = textwrap.dedent("""
        import numpy as np, VeLIX_PIV as v, sys
        sys.path.insert(0, %r)
        from conftest import particle_pair
        from test_piv_facade import configured_piv
        class Bad(v.PyFunOutPIV):
            def FunOut(self, t, c, d):
                raise ValueError("boom")
        p = configured_piv(particle_pair())
        try:
            p.PIV_Run(v.GetPyFunction(Bad()))  # the module keeps the receiver alive
        except ValueError as e:
            print("raised", e)
    """ % os.path.dirname(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=os.path.dirname(__file__), env=env)
    assert r.returncode == 0, r.stderr
    assert "raised boom" in r.stdout


def test_batch_run_never_ends_the_process(tmp_path):
    (tmp_path / "main.cfg").write_text("%SP00001\n1, number of jobs\nnojob.cfg, job\n")
    (tmp_path / "badtag.cfg").write_text("%XX00001\n1\n")
    code = textwrap.dedent("""
        import VeLIX_PIV as v
        p = v.PIV()
        print("jobs failed", p.PIV_Cfg("main.cfg"))
        for path in ("missing.cfg", "badtag.cfg", None):
            try:
                p.PIV_Cfg(path)
            except (RuntimeError, TypeError) as e:
                print("raised", repr(str(e)))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    lines = [ln for ln in r.stdout.splitlines() if ln.startswith(("jobs failed", "raised"))]
    assert lines[0] == "jobs failed 1"
    assert len(lines) == 4
    assert ("Error in opening the main configuration file missing.cfg (cannot be opened: "
            + os.strerror(errno.ENOENT) + ")") in lines[1]
    assert '"%XX00001"' in lines[2]
    assert all(ln.startswith("raised " + repr(HEAD)[:-1]) for ln in lines[1:3])
    assert lines[3] == "raised " + repr("in method 'PIV_PIV_Cfg', argument 2 of type 'char *'")


@pytest.mark.parametrize("target", ["missing folder", "read-only folder"])
def test_log_linked_where_it_cannot_be_made_names_the_reason(tmp_path, monkeypatch, target):
    """Piv.log a symbolic link to a log in a folder that is missing or may not
    be written: the link's own folder may be written, and the RuntimeError of
    PIV_Cfg carries the system's reason its opening met. A read-only folder
    binds an ordinary user only: that batch runs without root's override."""
    work = str(tmp_path)
    err = errno.ENOENT if target == "missing folder" else errno.EACCES
    with open(os.path.join(work, "main.cfg"), "w") as f:
        f.write("%SP00001\n0, jobs\n")
    if target == "missing folder":
        os.symlink("nodir/Piv.log", os.path.join(work, "Piv.log"))
        monkeypatch.chdir(work)
        with pytest.raises(RuntimeError) as e:
            v.PIV().PIV_Cfg("main.cfg")
        text = str(e.value)
    else:
        os.mkdir(os.path.join(work, "ro"), 0o555)
        os.symlink("ro/Piv.log", os.path.join(work, "Piv.log"))

        def run():
            os.chdir(work)
            return v.PIV().PIV_Cfg("main.cfg")

        text = without_override(run)
    assert text == (HEAD + "readCfg ***\nThe log files Piv.log and VEzoProve.log cannot be "
                    "opened (Piv.log cannot be written: " + os.strerror(err) + ")\n")
    # Nothing was made: neither log, nor the link's target folder.
    assert sorted(os.listdir(work)) == sorted(
        ["main.cfg", "Piv.log"] + (["ro"] if target == "read-only folder" else []))
    assert not os.path.exists(os.path.join(work, "Piv.log"))  # still a link to nothing
