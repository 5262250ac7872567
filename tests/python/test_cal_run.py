"""Cal.calibrate on its worker thread, the PyFunOutCalib receivers and
Cal.checkCalibration, on target images rendered from a known pinhole camera
(calib_scene.py): the recovered camera against the rendering one, stop
requests and failing receivers, the guards of a running calibration, object
lifetimes during a run and interpreter exit."""
import errno
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import VeLIX_PIV as V
import calib_scene as S
from conftest import run_child, without_override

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


# ------------------------------------------------------------ point lists

FIX = "give every plane its own image root with setImgRoot(plane, name)\n\n"
EARLIER = b"x,y,z,X,Y\nthe list of an earlier run\n"


def snapshot(root):
    """Everything under root as it is on disk: files by content, links by
    their target, folders by name."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                out[key] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                out[key] = "folder"
            else:
                with open(path, "rb") as f:
                    out[key] = f.read()
    return out


def earlier_list(name):
    """A list file already on disk, to be left alone by a refused save."""
    return lambda d: (d / name).write_bytes(EARLIER)


def symlink(name, target):
    return lambda d: os.symlink(target, d / name)


@pytest.mark.parametrize("roots, setup, text", [
    (None, [], "Planes 0, 1, 2 have no image root to name their point files: "),
    (["t0", "", "t2"], [], "Plane 1 has no image root to name its point file: "),
    (["t0", "t1", "t0"], [], "Planes 0, 2 would write the same point file {out}t0.csv: "),
    # One file under two names: through ".", "..", a link to a list on disk,
    # a link to a list still to be made, a link to the folder.
    (["tA", "./tA", "tC"], [], "Planes 0, 1 would write the same point file {out}tA.csv: "),
    (["tA", "tC", "sub/../tA"], [lambda d: (d / "sub").mkdir()],
     "Planes 0, 2 would write the same point file {out}tA.csv: "),
    (["tA", "link", "tC"], [earlier_list("tA.csv"), symlink("link.csv", "tA.csv")],
     "Planes 0, 1 would write the same point file {out}tA.csv: "),
    (["link", "tC", "tA"], [symlink("link.csv", "tA.csv")],
     "Planes 0, 2 would write the same point file {out}link.csv: "),
    (["tA", "alias/tA", "tC"], [symlink("alias", ".")],
     "Planes 0, 1 would write the same point file {out}tA.csv: "),
    (["./Punti_synth0", "t1", "t2"], [earlier_list("Punti_synth0.csv")],
     "Plane 0 would write its point file over the one of camera 0, {out}./Punti_synth0.csv: "),
], ids=["no roots", "one empty root", "same root", "dot", "dot-dot", "link to a list",
        "link to a list to make", "link to the folder", "camera list"])
def test_save_points_refuses_names_that_would_overwrite_a_list(tmp_path, roots, setup, text):
    cal = S.make_cal(tmp_path)
    for p, r in enumerate(roots or []):
        cal.setImgRoot(p, r)
    for make in setup:
        make(tmp_path)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as e:
        cal.savePoints()
    assert str(e.value) == CAL + text.format(out=cal.data.percorsoOut) + FIX
    assert snapshot(tmp_path) == before  # nothing written


@pytest.mark.parametrize("roots, setup", [
    (["target0", "target1", "target2"], []),
    # One base name in two folders; a link to a list elsewhere is written
    # through, and stays a link.
    (["tA", "sub/tA", "./tC"], [lambda d: (d / "sub").mkdir()]),
    (["t0", "link", "t2"], [earlier_list("elsewhere.csv"), symlink("link.csv", "elsewhere.csv")]),
], ids=["plain", "two folders", "link"])
def test_save_points_writes_each_plane_its_own_dots(tmp_path, roots, setup):
    cal = S.make_cal(tmp_path)
    d = cal.data
    for p, r in enumerate(roots):
        cal.setImgRoot(p, r)
    for make in setup:
        make(tmp_path)
    assert cal.savePoints() == 0
    n = 2 * S.QUICK + 1
    nodes = {(i, j) for i in range(-S.QUICK, S.QUICK + 1) for j in range(-S.QUICK, S.QUICK + 1)}
    planes = []
    for p, z in enumerate(S.ZS):
        rows = np.loadtxt(tmp_path / f"{roots[p]}.csv", delimiter=",", skiprows=1)
        planes.append(rows)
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
    # Procedure 0: the camera's list holds the same points, unposed, plane
    # after plane.
    cam = np.loadtxt(tmp_path / f"Punti_{d.NomeFileOut}0.csv", delimiter=",", skiprows=1)
    np.testing.assert_array_equal(cam, np.vstack(planes))
    assert not (tmp_path / ".csv").exists()
    if "link" in roots:
        assert os.readlink(tmp_path / "link.csv") == "elsewhere.csv"


def lose_plane_2(cal):
    """Plane 2's origin moved off its dot, onto the flat image border."""
    cal.vect.XOr[2] = cal.vect.YOr[2] = 2.0


@pytest.mark.parametrize("roots, setup, spoil, text", [
    # The last list's folder is missing: the lists before it must not be
    # replaced (the camera's, t0's) nor left behind (t1's, made by nobody).
    # Each names what stands in the way, in the system's words.
    (["t0", "t1", "missing/t2"], [], None,
     "Unable to open the output file: Error opening file {out}missing/t2.csv "
     f"(cannot be written: {os.strerror(errno.ENOENT)})\n"),
    (["t0", "t1", "t2"], [lambda d: (d / "t1.csv").mkdir()], None,
     "Unable to open the output file: Error opening file {out}t1.csv (is a folder, not a file)\n"),
    (["t0", "t1", "t2"], [symlink("t2.csv", "missing/t2.csv")], None,
     "Unable to open the output file: Error opening file {out}t2.csv "
     f"(cannot be written: {os.strerror(errno.ENOENT)})\n"),
    # A plane whose dots are lost when it is detected again.
    (["t0", "t1", "t2"], [], lose_plane_2,
     "Unable to open the output file: Error >:-( Origin dot not found in the img t2\n\n"),
], ids=["missing folder", "folder in the way", "link into a missing folder", "lost plane"])
def test_save_points_replaces_nothing_when_a_list_cannot_be_written(tmp_path, roots, setup,
                                                                   spoil, text):
    cal = S.make_cal(tmp_path)
    for p, r in enumerate(roots):
        cal.setImgRoot(p, r)
    for make in [earlier_list("Punti_synth0.csv"), earlier_list("t0.csv")] + setup:
        make(tmp_path)
    if spoil:
        spoil(cal)
    before = snapshot(tmp_path)
    with pytest.raises(RuntimeError) as e:
        cal.savePoints()
    assert str(e.value) == CAL + text.format(out=cal.data.percorsoOut)
    assert snapshot(tmp_path) == before


# ------------------------------------------------------------ a full disk

@pytest.fixture(scope="module")
def calibrated(tmp_path_factory):
    """A Cal whose calibration has been accepted, its planes' roots set."""
    cal = S.make_cal(tmp_path_factory.mktemp("calibrated"))
    for p in range(len(S.ZS)):
        cal.setImgRoot(p, f"t{p}")
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    return cal


def size_limited(call, limit):
    """call() with files limited to `limit` bytes (the way a full disk answers
    a write), the limit and the signal restored afterwards."""
    import resource
    import signal
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old_limit[1]))
        return call()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)


@pytest.mark.parametrize("call, failing, earlier, text", [
    (lambda cal, out: cal.saveConst(), "synth0.cal", ["synth0.cal"], "{out}synth0.cal"),
    (lambda cal, out: cal.saveCfg(0, out + "run.cfg"), "run_Mod.cfg", ["run_Mod.cfg"],
     "{out}run_Mod.cfg"),
    (lambda cal, out: cal.saveCfg(1, out + "run.cfg"), "run_Piano.cfg", ["run_Piano.cfg"],
     "{out}run_Piano.cfg"),
    # The first plane's list fails: the camera's list and the first plane's
    # stay as they were, the other planes' lists are not made.
    # (with the error of the write beyond the limit)
    (lambda cal, out: cal.savePoints(), "t0.csv", ["Punti_synth0.csv", "t0.csv"],
     f"Error opening file {{out}}t0.csv (cannot be written: {os.strerror(errno.EFBIG)})"),
    (lambda cal, out: cal.checkCalibration(), "Residual_synth_cam0.csv",
     ["Residual_synth_cam0.csv"], "{out}Residual_synth_cam0.csv"),
], ids=["saveConst", "saveCfg model", "saveCfg planes", "savePoints", "checkCalibration"])
def test_a_full_disk_names_the_file_and_keeps_the_earlier_one(tmp_path, calibrated, call,
                                                             failing, earlier, text):
    cal = calibrated
    d = cal.data
    # Written once with room enough, for the size of the file.
    ref = tmp_path / "ref"
    ref.mkdir()
    d.percorsoOut = str(ref) + "/"
    assert call(cal, d.percorsoOut) == 0
    full = (ref / failing).read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    d.percorsoOut = str(out) + "/"
    for name in earlier:
        (out / name).write_bytes(EARLIER)
    before = snapshot(out)
    rms = d.Errrms
    with pytest.raises(RuntimeError) as e:
        size_limited(lambda: call(cal, d.percorsoOut), len(full) // 2)
    assert str(e.value) == (CAL + "Unable to open the output file: " +
                            text.format(out=d.percorsoOut) + "\n")
    assert snapshot(out) == before
    assert d.Errrms == rms
    # With room again the same call replaces the earlier file.
    assert call(cal, d.percorsoOut) == 0
    # (The configuration files hold the output folder.)
    assert (out / failing).read_bytes() == full.replace(bytes(ref), bytes(out))


@pytest.mark.parametrize("how", ["read-only", "loop of links"])
def test_a_file_it_may_not_replace_is_named_and_kept(calibrated, how):
    cal = calibrated
    d = cal.data
    out = tempfile.mkdtemp(prefix="cal_refused_")
    try:
        d.percorsoOut = out + "/"
        target = os.path.join(out, "synth0.cal")
        if how == "read-only":
            with open(target, "wb") as f:
                f.write(EARLIER)
            os.chmod(target, 0o444)
        else:
            os.symlink("synth0.cal.loop", target)
            os.symlink("synth0.cal", target + ".loop")
        before = snapshot(out), os.lstat(target).st_mode
        if how == "read-only":
            text = without_override(cal.saveConst)
        else:
            with pytest.raises(RuntimeError) as e:
                cal.saveConst()
            text = str(e.value)
        assert text == CAL + "Unable to open the output file: " + target + "\n"
        assert (snapshot(out), os.lstat(target).st_mode) == before
        if how == "read-only":
            # Writable again, the same file is replaced under the same ids.
            os.chmod(target, 0o644)
            assert without_override(cal.saveConst) == "returned 0"
            with open(target, "rb") as f:
                assert f.read() != EARLIER
    finally:
        shutil.rmtree(out)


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
    constants = cal.vect.cost.copy()

    def set_up(values):
        # Another model is set up again (step 1), with the constants back.
        for k, v in values.items():
            setattr(d, k, v)
        assert cal.allocAndinit(None, 1) == 0
        n = min(constants.shape[1], cal.vect.cost.shape[1])
        cal.vect.cost[:, :n] = constants[:, :n]

    set_up(settings)
    assert cal.calibrate(None) == 0  # the core's refusal comes from the worker
    wait_idle(cal)
    with pytest.raises(RuntimeError) as e:
        cal.checkCalibration()
    assert str(e.value) == CAL + text + "\n"
    assert cal.flagCalibrated == 0
    set_up(keep)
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
cal.saveConst()
saved = open(cal.data.percorsoOut + "synth0.cal").read()
assert cal.calibrate(None) == 0
while cal.flagWorking:
    time.sleep(0.01)
assert cal.checkCalibration() == 0
keep = getattr(cal.data, field)
setattr(cal.data, field, value)
p = S._point(500.0, 500.0)
calls = [("checkCalibration", cal.checkCalibration), ("removeMaxErrPoint", cal.removeMaxErrPoint),
         ("removePoint", lambda: cal.removePoint(p)), ("saveConst", cal.saveConst),
         ("saveCfg", lambda: cal.saveCfg(0, %r + "m.cfg")),
         ("pointFromCalib", lambda: cal.pointFromCalib([0.0, 0.0, 0.0], 0)),
         ("findPlane", lambda: cal.findPlane(0)), ("findPoint", lambda: cal.findPoint(p)),
         ("calibrate", lambda: cal.calibrate(None))]
for name, call in calls:
    try:
        call()
        print("R", name, "accepted")
    except Exception as e:
        print("R", name, "changed since the record was allocated" in str(e))
print("R kept", open(cal.data.percorsoOut + "synth0.cal").read() == saved)
setattr(cal.data, field, keep)
print("R again", cal.checkCalibration())
"""


# The model too: constants fitted for the pinhole model are not run, checked
# or saved as another model's (or as a table of another count).
@pytest.mark.parametrize("field,value", [("NCam", 5), ("Numpiani", 7), ("Numpiani_PerCam", 9),
                                         ("DimMat", 10 ** 6), ("NumCostCalib_All", 3),
                                         ("FlagCal", 30), ("FlagCal", 1), ("FlagCal", 20),
                                         ("NumCostCalib", 5), ("NumCostCalib", 28)])
def test_counters_changed_after_a_run_are_refused(tmp_path, field, value):
    out_dir = str(tmp_path) + "/"
    out = run_child(COUNTER_CHILD % (field, value, out_dir, out_dir))
    results = dict(line[2:].split(" ", 1) for line in out.splitlines() if line.startswith("R "))
    assert results.pop("again") == "0"  # the object stays usable
    assert results.pop("kept") == "True"  # the constants file of the run is still there
    assert results == {
        k: "True" for k in ("checkCalibration", "removeMaxErrPoint", "removePoint", "saveConst",
                            "saveCfg", "pointFromCalib", "findPlane", "findPoint", "calibrate")}


def test_model_changed_after_the_set_up_runs_again_only_once_set_up(tmp_path):
    """After a pinhole calibration the model code or the constant count is
    changed: the fit, the check and the constants file are refused with the
    record's text, until the model is set up again for the new code."""
    cal = S.make_cal(tmp_path, report=None)
    assert cal.calibrate(None) == 0
    wait_idle(cal)
    assert cal.checkCalibration() == 0
    fitted = cal.vect.cost[0, :19].copy()
    d = cal.data
    for field, value, now in (("FlagCal", 1, "1, 19"), ("NumCostCalib", 5, "14, 5")):
        setattr(d, field, value)
        for call in (lambda: cal.calibrate(None), cal.checkCalibration, cal.saveConst):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == (CAL + "FlagCal, NumCostCalib changed since the record was "
                                    f"allocated (14, 19; now {now}): call DefaultValues, readCfg "
                                    "or allocAndinit to set the model up again\n\n")
        assert cal.flagWorking == 0
        setattr(d, field, 14 if field == "FlagCal" else 19)
    assert not (tmp_path / "synth0.cal").exists()
    # Set up again as the tilted-sensor model, with the fitted pinhole values
    # as its start: accepted, and saved as that model.
    d.FlagCal = 20
    assert cal.allocAndinit(None, 1) == 0
    cal.vect.cost[0, :19] = fitted
    assert cal.saveConst() == 0
    with open(tmp_path / "synth0.cal") as f:
        values = [float(line.split(",")[0]) for line in f if not line.startswith("%")]
    assert values[:2] == [20, 19]
    np.testing.assert_allclose(values[2:21], fitted, rtol=1e-14)
    m = V.MappingFunction()
    assert m.readCal([str(tmp_path / "synth0.cal")]) == 0
    assert (m.flagCal, m.numCostCalib) == (20, 19)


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
