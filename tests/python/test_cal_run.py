"""Cal.calibrate on its worker thread, the PyFunOutCalib receivers and
Cal.checkCalibration, on target images rendered from a known pinhole camera
(calib_scene.py): the recovered camera against the rendering one, stop
requests and failing receivers, the guards of a running calibration, object
lifetimes during a run and interpreter exit."""
import gc
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import VeLIX_PIV as V
import calib_scene as S
from conftest import run_child

CAL = "\n***  VeLIX   *** \n*** Calibration ***\n"
RUNNING = CAL + "A calibration is running on this object: wait until flagWorking reads 0\n\n"


class Receiver(V.PyFunOutCalib):
    """Records every message; answers with `answer(code, text)`."""

    def __init__(self, answer=lambda code, text: 0):
        super().__init__()
        self.answer = answer
        self.messages = []
        self.threads = set()

    def funOutCalib(self, code, text):
        self.messages.append((code, text))
        self.threads.add(threading.get_ident())
        return self.answer(code, text)


def wait_idle(cal, timeout=120):
    end = time.monotonic() + timeout
    while cal.flagWorking:
        assert time.monotonic() < end, "the calibration did not end"
        time.sleep(0.005)


@pytest.fixture(scope="module")
def shared_cal(tmp_path_factory):
    """A Cal reporting every iteration (shared: each test runs calibrate on
    it again, which starts from the found dots)."""
    return S.make_cal(tmp_path_factory.mktemp("shared"))


def nodes(half):
    i, j = np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1), indexing="ij")
    return i.ravel() * S.PITCH, j.ravel() * S.PITCH


# ------------------------------------------------------------ the main path

def test_calibration_recovers_the_rendering_camera(tmp_path, shared_cal):
    cal = shared_cal
    out = Receiver()
    assert cal.calibrate(V.getPyFunCalib(out)) == 0
    assert cal.flagWorking == 2  # returned at once, the worker runs
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    d = cal.data
    assert cal.flagCalibrated == 1
    assert d.Npti == 3 * (2 * S.QUICK + 1) ** 2
    assert d.Errrms < 0.05
    k = cal.vect.cost[0]
    assert k[8] == pytest.approx(S.TRUTH["f"], rel=1e-3)
    assert k[13] == pytest.approx(S.TRUTH["k1"], rel=0.05)
    # Progress reached the receiver on the worker thread, as texts.
    assert out.messages and threading.get_ident() not in out.threads
    assert all(code in (0, 1) and isinstance(text, str) for code, text in out.messages)
    assert any("Err=" in text for _, text in out.messages)
    # One residual line per dot.
    with open(d.percorsoOut + "Residual_" + d.NomeFileOut + "_cam0.csv") as f:
        assert sum(1 for line in f if line.strip()) >= d.Npti

    # The saved constants map the target nodes where the camera put them.
    d.percorsoOut = str(tmp_path) + "/"
    assert cal.saveConst() == 0
    m = V.MappingFunction()
    assert m.readCal([str(tmp_path / (d.NomeFileOut + "0.cal"))]) == 0
    x, y = nodes(S.QUICK)
    for z in S.ZS:
        xyz = np.column_stack([x, y, np.full_like(x, z)])
        got = m.worldToImg(xyz, 0, None)
        X, Y = S.project(x, y, z)
        assert np.max(np.hypot(got[:, 0] - X, got[:, 1] - Y)) < 0.05


def test_calibration_without_receiver_prints_its_messages(capfd, shared_cal):
    assert shared_cal.calibrate(None) == 0
    wait_idle(shared_cal)
    assert shared_cal.checkCalibration() == 0
    assert "Err=" in capfd.readouterr().out
    assert shared_cal.data.Errrms < 0.05


def test_planes_left_to_detect_are_detected_by_calibrate(tmp_path):
    cal = S.make_cal(tmp_path, find=False)  # origins given, dots not searched
    assert list(cal.vect.flagPlane[:3]) != [0, 0, 0]
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    assert list(cal.vect.flagPlane[:3]) == [0, 0, 0]
    assert cal.data.Npti == 3 * (2 * S.QUICK + 1) ** 2
    assert cal.data.Errrms < 0.05


def test_twenty_calibrate_and_poll_cycles(tmp_path):
    cals = [S.make_cal(tmp_path, name="a"), S.make_cal(tmp_path, name="b")]
    for k in range(20):
        cal = cals[k % 2]
        assert cal.calibrate(None) == 0
        wait_idle(cal)
        assert cal.checkCalibration() == 0
    assert [c.flagCalibrated for c in cals] == [1, 1]
    assert cals[0].data.Errrms == pytest.approx(cals[1].data.Errrms)


@pytest.mark.parametrize("roots, text", [
    (None, "Planes 0, 1, 2 have no image root to name their point files: "),
    (["t0", "", "t2"], "Plane 1 has no image root to name its point file: "),
    (["t0", "t1", "t0"], "Planes 0, 2 would write the same point file {out}t0.csv: "),
])
def test_save_points_refuses_names_that_would_overwrite_a_list(tmp_path, roots, text):
    cal = S.make_cal(tmp_path)
    for p, r in enumerate(roots or []):
        cal.setImgRoot(p, r)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError) as e:
        cal.savePoints()
    fix = "give every plane its own image root with setImgRoot(plane, name)\n\n"
    assert str(e.value) == CAL + text.format(out=cal.data.percorsoOut) + fix
    assert sorted(os.listdir(tmp_path)) == before  # nothing written


def test_save_points_writes_each_plane_its_own_dots(tmp_path):
    cal = S.make_cal(tmp_path)
    d = cal.data
    for p in range(3):
        cal.setImgRoot(p, f"target{p}")
    assert cal.savePoints() == 0
    n = 2 * S.QUICK + 1
    nodes = {(i, j) for i in range(-S.QUICK, S.QUICK + 1) for j in range(-S.QUICK, S.QUICK + 1)}
    for p, z in enumerate(S.ZS):
        rows = np.loadtxt(tmp_path / f"target{p}.csv", delimiter=",", skiprows=1)
        assert rows.shape == (n * n, 5)
        # The record's dots of state 1 on this plane, as written.
        found = cal.vect.flag[p] == 1
        held = sorted(zip(cal.vect.X[p][found], cal.vect.Y[p][found]))
        np.testing.assert_allclose(sorted(map(tuple, rows[:, 3:])), held, rtol=1e-12)
        # Each line is a node of the target at this plane's depth, imaged
        # where the rendering camera put it; every node once.
        assert np.all(rows[:, 2] == z)
        got = {(round(x / S.PITCH), round(y / S.PITCH)) for x, y in rows[:, :2]}
        assert got == nodes
        X, Y = S.project(rows[:, 0], rows[:, 1], z)
        assert np.max(np.hypot(rows[:, 3] - X, rows[:, 4] - Y)) < 0.1
    cam = np.loadtxt(tmp_path / f"Punti_{d.NomeFileOut}0.csv", delimiter=",", skiprows=1)
    assert cam.shape == (3 * n * n, 5)
    assert not (tmp_path / ".csv").exists()


def test_check_with_missing_output_folder_keeps_the_statistics(tmp_path):
    cal = S.make_cal(tmp_path)
    missing = str(tmp_path / "missing") + "/"
    cal.data.percorsoOut = missing
    cal.calibrate(None)
    wait_idle(cal)
    with pytest.raises(RuntimeError) as e:
        cal.checkCalibration()
    assert str(e.value) == (CAL + "Unable to open the output file: " + missing +
                            "Residual_synth_cam0.csv\n")
    assert 0 < cal.data.Errrms < 0.05 and cal.data.Npti == 3 * (2 * S.QUICK + 1) ** 2
    assert cal.flagCalibrated == 0


@pytest.mark.parametrize("settings, text", [
    (dict(TipoTarget=-1, FlagCal=1),
     "Error plane calibration can be used only with PinHole camera model"),
    (dict(TipoCal=1, FlagCal=20),
     "Error plane calibration can be used only with PinHole camera model:  cfg File "),
])
def test_core_failure_surfaces_in_the_check(tmp_path, settings, text):
    cal = S.make_cal(tmp_path)
    d = cal.data
    keep = {k: getattr(d, k) for k in settings}
    for k, v in settings.items():
        setattr(d, k, v)
    assert cal.calibrate(None) == 0  # the core's refusal comes from the worker
    wait_idle(cal)
    with pytest.raises(RuntimeError) as e:
        cal.checkCalibration()
    assert str(e.value) == CAL + text + "\n"
    assert cal.flagCalibrated == 0
    for k, v in keep.items():
        setattr(d, k, v)
    cal.calibrate(None)
    wait_idle(cal)
    assert cal.checkCalibration() == 0 and cal.flagCalibrated == 1


def test_fit_meeting_nan_surfaces_in_the_check(tmp_path):
    """A fit that meets NaN is a failure with its own text, not a finished
    calibration: procedure 2 (the pose of the first position with the camera
    fixed) from a camera whose focal length is NaN."""
    cal = S.make_cal(tmp_path)
    cal.calibrate(None)
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    cal.data.TipoCal = 2
    cal.vect.cost[0][8] = np.nan
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    with pytest.raises(RuntimeError) as e:
        cal.checkCalibration()
    assert str(e.value) == CAL + "Error the fit met a non-finite value (NaN or infinity)\n"
    assert cal.flagCalibrated == 0


NONFINITE = "Error the fit met a non-finite value (NaN or infinity)"


@pytest.mark.parametrize("where, value, tipo, detail", [
    ("image", np.nan, 0, ": camera 0, plane 1, dot {k}: image point (X, Y) = (nan, "),
    ("plane_z", np.inf, 0, ": camera 0, plane 2, dot {k}: world point (x, y, z) = ("),
    ("pose", -np.inf, 2,
     ": pose of target position 0 (beta, alpha, gamma, xc, yc, zc) = (0, 0, 0, 0, 0, -inf)"),
])
def test_non_finite_dot_or_plane_is_refused_naming_it(tmp_path, where, value, tipo, detail):
    """A NaN or an infinity written into a found dot, a plane's z or the pose
    the procedure starts from is refused before the fit with the non-finite
    text, naming the camera and the dot (or the pose); put back, the value
    calibrates again."""
    cal = S.make_cal(tmp_path)
    cal.calibrate(None)  # procedure 2 starts from a calibrated camera
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    d, v = cal.data, cal.vect
    d.TipoCal = tipo
    if where == "image":
        p = 1
        k = int(np.flatnonzero(v.flag[p] == 1)[3])
        keep, v.X[p, k] = v.X[p, k], value
    elif where == "plane_z":
        p = 2
        k = int(np.flatnonzero(v.flag[p] == 1)[0])
        keep, v.z[p] = v.z[p], value
    else:
        k = 0
        v.costPlanes[0] = 0
        keep, v.costPlanes[0, 5] = 0.0, value
    cost = np.array(v.cost[0])
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    with pytest.raises(RuntimeError) as e:
        cal.checkCalibration()
    assert str(e.value).startswith(CAL + NONFINITE + detail.format(k=k)), str(e.value)
    assert cal.flagCalibrated == 0
    np.testing.assert_array_equal(v.cost[0], cost)  # nothing was fitted
    if where == "image":
        v.X[p, k] = keep
    elif where == "plane_z":
        v.z[p] = keep
    else:
        v.costPlanes[0, 5] = keep
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    assert cal.checkCalibration() == 0 and cal.flagCalibrated == 1


def test_single_level_target_ignores_the_level_offset_of_the_defaults(tmp_path):
    """Cal() leaves dx = dy = 5 mm (the second level of a double target) with
    a single-level target: calibrated from those defaults, the target reaches
    the same camera as with them zeroed, every found dot sits where the
    rendering camera puts its world point, and a model file written and read
    back gives the same world points."""
    runs = {}
    for name, offset in (("defaults", None), ("zeroed", 0.0)):
        cal = S.make_cal(tmp_path, name=name, level_offset=offset, report=None)
        assert cal.data.dx == cal.data.dy == (5.0 if offset is None else 0.0)
        assert cal.calibrate(V.getPyFunCalib(Receiver())) == 0
        wait_idle(cal)
        assert cal.checkCalibration() == 0
        runs[name] = cal
    a, b = runs["defaults"], runs["zeroed"]
    assert a.data.Errrms < 0.05
    assert a.data.Errrms == pytest.approx(b.data.Errrms, rel=1e-9)
    assert a.vect.cost[0][8] == pytest.approx(S.TRUTH["f"], rel=1e-3)
    assert a.vect.cost[0][8] == pytest.approx(b.vect.cost[0][8], rel=1e-9)
    v = a.vect
    for p, z in enumerate(S.ZS):
        found = v.flag[p] == 1
        assert found.sum() == (2 * S.QUICK + 1) ** 2
        X, Y = S.project(v.x[p][found], v.y[p][found], z)
        assert np.max(np.hypot(X - v.X[p][found], Y - v.Y[p][found])) < 0.1, p

    assert a.saveCfg(0, str(tmp_path / "rt.cfg")) == 0
    r = V.Cal()
    assert r.readCfg(str(tmp_path / "rt_Mod.cfg")) == 1
    r.setImgs(S.images(S.QUICK))
    for p in range(len(S.ZS)):
        r.setOriginFound(p, 1)
        assert r.findPlane(p) == 0
    w = r.vect
    for p in range(len(S.ZS)):
        found = v.flag[p] == 1
        assert np.array_equal(w.flag[p] == 1, found), p
        assert np.array_equal(w.x[p][found], v.x[p][found]), p
        assert np.array_equal(w.y[p][found], v.y[p][found]), p


# The record's counters written from Python after a finished run: every
# method that reaches the core refuses them (in a child: a miss would crash).
COUNTER_CHILD = """
import time
import VeLIX_PIV as V
import calib_scene as S

field, value = %r, %r
cal = S.make_cal(%r, report=None)
assert cal.calibrate(None) == 0
while cal.flagWorking:
    time.sleep(0.01)
assert cal.checkCalibration() == 0
keep = getattr(cal.data, field)
setattr(cal.data, field, value)
p = S._point(500.0, 500.0)
calls = [("checkCalibration", cal.checkCalibration), ("removeMaxErrPoint", cal.removeMaxErrPoint),
         ("removePoint", lambda: cal.removePoint(p)), ("saveConst", cal.saveConst),
         ("pointFromCalib", lambda: cal.pointFromCalib([0.0, 0.0, 0.0], 0)),
         ("findPlane", lambda: cal.findPlane(0)), ("findPoint", lambda: cal.findPoint(p)),
         ("calibrate", lambda: cal.calibrate(None))]
for name, call in calls:
    try:
        call()
        print("R", name, "accepted")
    except Exception as e:
        print("R", name, "changed since the record was allocated" in str(e))
setattr(cal.data, field, keep)
print("R again", cal.checkCalibration())
"""


@pytest.mark.parametrize("field,value", [("NCam", 5), ("Numpiani", 7), ("Numpiani_PerCam", 9),
                                         ("DimMat", 10 ** 6), ("NumCostCalib_All", 3),
                                         ("FlagCal", 30)])
def test_counters_changed_after_a_run_are_refused(tmp_path, field, value):
    out = run_child(COUNTER_CHILD % (field, value, str(tmp_path) + "/"))
    results = dict(line[2:].split(" ", 1) for line in out.splitlines() if line.startswith("R "))
    assert results.pop("again") == "0"  # the object stays usable
    if field == "FlagCal":
        # A cylinder model over the pinhole's constants: only the fit, which
        # works by the model code, is refused; the rest uses the set-up model.
        assert results.pop("calibrate") == "True"
        assert "True" not in results.values()
        return
    assert results == {
        k: "True" for k in ("checkCalibration", "removeMaxErrPoint", "removePoint", "saveConst",
                            "pointFromCalib", "findPlane", "findPoint", "calibrate")}


# ------------------------------------------------------------ refusals

def test_calibrate_refuses_a_plane_without_origin(tmp_path):
    cal = S.make_cal(tmp_path)
    cal.setOriginFound(1, 0)
    with pytest.raises(RuntimeError) as e:
        cal.calibrate(None)
    assert str(e.value) == CAL + "Error at least a plane was not found\n"
    assert cal.flagWorking == 0
    # Nothing ran: there is no result to check, and the object is usable.
    with pytest.raises(RuntimeError, match="No calibration has run"):
        cal.checkCalibration()
    assert cal.setOriginFound(1, 1) == 0 and cal.findPlane(1) == 0


@pytest.mark.parametrize("call, exc, text", [
    (lambda: V._VeLIX_PIV.new_PyFunOutCalib(None), RuntimeError,
     "accessing abstract class or protected constructor"),
    (lambda: V.getPyFunCalib(object()), TypeError,
     "in method 'getPyFunCalib', argument 1 of type 'PyFunOutCalib *'"),
    (lambda: V.getPyFunCalib(None), TypeError,
     "in method 'getPyFunCalib', argument 1 of type 'PyFunOutCalib *'"),
    (lambda: V._VeLIX_PIV.Cal_calibrate(V.Cal(), 0), TypeError,
     "in method 'Cal_calibrate', argument 2 of type 'fptrOutCalib'"),
    (lambda: V._VeLIX_PIV.Cal_calibrate(V.Cal()), TypeError,
     "Cal_calibrate expected 2 arguments, got 1"),
])
def test_binding_refusals(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


def test_base_method_of_a_receiver_is_pure_virtual():
    class CallsBase(V.PyFunOutCalib):
        def funOutCalib(self, code, text):
            return V.PyFunOutCalib.funOutCalib(self, code, text)

    with pytest.raises(RuntimeError) as e:
        CallsBase().funOutCalib(0, "a")
    assert str(e.value).endswith(" PyFunOutCalib::funOutCalib")


def test_check_before_any_calibration_is_refused():
    with pytest.raises(RuntimeError) as e:
        V.Cal().checkCalibration()
    assert str(e.value) == CAL + "No calibration has run: call calibrate first\n\n"


# ------------------------------------------------------------ receivers

def first_message_raises(code, text):
    raise ValueError("receiver failed")


@pytest.mark.parametrize("answer, exc, text", [
    (lambda code, text: -1, RuntimeError,
     CAL + "The calibration was stopped by the message receiver before the end\n\n"),
    (first_message_raises, ValueError, "receiver failed"),
    (lambda code, text: "x", TypeError,
     "SWIG director type mismatch in output value of type 'int'"),
    (lambda code, text: 2 ** 40, OverflowError,
     "SWIG director type mismatch in output value of type 'int'"),
], ids=["stop", "raises", "str", "overflow"])
def test_receiver_answers_that_end_the_fit(shared_cal, answer, exc, text):
    out = Receiver(answer)
    start = time.monotonic()
    assert shared_cal.calibrate(V.getPyFunCalib(out)) == 0
    wait_idle(shared_cal)
    elapsed = time.monotonic() - start
    with pytest.raises(exc) as e:
        shared_cal.checkCalibration()
    assert str(e.value) == text
    # The fit ended at the first report (its line with code 0, then the
    # constants' listing with code 1).
    assert [code for code, _ in out.messages].count(0) == 1 and elapsed < 2.5
    assert shared_cal.flagCalibrated == 0


def test_receiver_installed_at_the_start_keeps_the_run(shared_cal):
    first, second, third = Receiver(), Receiver(), Receiver()
    in_run = threading.Event()
    release = threading.Event()

    def hold(code, text):
        in_run.set()
        release.wait(30)
        return -1

    second.answer = hold
    f = V.getPyFunCalib(first)
    V.getPyFunCalib(second)
    assert shared_cal.calibrate(f) == 0
    assert in_run.wait(30)
    # During the run: another receiver does not redirect the messages, and
    # the installed one may be dropped by Python.
    V.getPyFunCalib(third)
    del second
    gc.collect()
    release.set()
    wait_idle(shared_cal)
    assert not first.messages and not third.messages
    with pytest.raises(RuntimeError, match="stopped by the message receiver"):
        shared_cal.checkCalibration()


# ------------------------------------------------------------ guards

def test_running_calibration_refuses_every_other_use(shared_cal, tmp_path):
    in_run = threading.Event()
    release = threading.Event()

    def hold(code, text):
        in_run.set()
        release.wait(30)
        return -1

    out = Receiver(hold)
    data = shared_cal.data  # taken before the run
    try:
        assert shared_cal.calibrate(V.getPyFunCalib(out)) == 0
        assert in_run.wait(30)
        assert shared_cal.flagWorking == 2
        shared_cal.flagWorking = 0  # accepted and ignored
        assert shared_cal.flagWorking == 2
        refused = [lambda: shared_cal.calibrate(None), shared_cal.checkCalibration,
                   lambda: shared_cal.findPlane(0), shared_cal.saveConst, shared_cal.DefaultValues,
                   lambda: shared_cal.data, lambda: shared_cal.vect,
                   lambda: setattr(shared_cal, "flagCalibrated", 1)]
        for call in refused:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == RUNNING
        for call in (lambda: data.NCam, lambda: setattr(data, "NCam", 4)):
            with pytest.raises(RuntimeError, match="running on this record"):
                call()
        other = V.Cal()
        with pytest.raises(RuntimeError) as e:
            other.calibrate(None)
        assert str(e.value) == CAL + "Another calibration is running: one at a time\n\n"
        assert other.flagWorking == 0 and other.DefaultValues() == 0
    finally:
        release.set()
    wait_idle(shared_cal)
    assert data.NCam == 1 and shared_cal.flagWorking == 0


def test_deleting_a_cal_during_its_run_waits_for_the_worker(tmp_path):
    cal = S.make_cal(tmp_path)
    in_run = threading.Event()
    ended = []

    def slow(code, text):
        in_run.set()
        time.sleep(0.3)
        ended.append(time.monotonic())
        return -1

    out = Receiver(slow)
    cal.calibrate(V.getPyFunCalib(out))
    assert in_run.wait(30)
    V._VeLIX_PIV.delete_Cal(cal)  # the destructor itself, not only the proxy
    # The worker had finished with the record before the destructor went on.
    assert ended and time.monotonic() >= ended[-1]
    with pytest.raises(TypeError):
        cal.findPlane(0)


def test_dropping_the_cal_and_its_receiver_during_a_run(tmp_path):
    cal = S.make_cal(tmp_path)
    in_run, dropped, done = threading.Event(), threading.Event(), threading.Event()
    codes = []

    def answer(code, text):
        codes.append(code)
        if len(codes) == 1:
            in_run.set()
            dropped.wait(30)  # the run pauses here while Python drops both
        if len(codes) >= 3:
            done.set()
            return -1
        return 0

    out = Receiver(answer)
    cal.calibrate(V.getPyFunCalib(out))
    V.getPyFunCalib(Receiver())  # the run keeps its own receiver
    assert in_run.wait(30)
    del cal, out
    gc.collect()
    dropped.set()
    assert done.wait(60)  # the run went on with both alive


EXIT_SCRIPT = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
import calib_scene as S
import VeLIX_PIV as V

class Slow(V.PyFunOutCalib):
    def funOutCalib(self, code, text):
        time.sleep(0.2)
        return 0

cal = S.make_cal(sys.argv[2])
out = Slow()
cal.calibrate(V.getPyFunCalib(out))
time.sleep(0.5)
assert cal.flagWorking == 2
print("leaving", flush=True)
"""


def test_interpreter_exit_during_a_run(tmp_path):
    env = dict(os.environ)
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, os.path.dirname(__file__),
                        str(tmp_path)], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "leaving" in r.stdout
    assert time.monotonic() - start < 10
