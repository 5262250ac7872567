"""Stereo façades: three components from two known pinhole cameras, the
laser-plane self-calibration, the views of the stereo records, and the
refusals (bad arguments, calls out of order, records changed between steps)."""
import errno
import gc
import os
import re
import threading

import numpy as np
import pytest

import VeLIX_PIV as v
import _VeLIX_PIV as m
import stereo_rig as rig

HEAD = "\n***  VeLIX   *** \n*** "
STEREO = HEAD + "Stereo ***\n"
i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731
D = (0.5, 0.3, 0.4)  # imposed displacement, mm (w != 0)


def piv_settings(s, threads=0, scheme=None):
    s.DefaultValues()
    s.SetVect([i32(64, 32), i32(32, 16)])
    s.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    s.Inp.numInitIt = 2
    s.Inp.NIterazioni = 1
    s.Inp.FlagRad = 1
    s.Inp.FlagNumThreads = threads
    if scheme is not None:
        s.Inp.IntIniz = s.Inp.IntFin = scheme


def ready_stereo(flag_ris=1, **kw):
    s = rig.configure(v.Stereo(), flag_ris=flag_ris)
    assert s.evalCommonZone() == 0
    piv_settings(s, **kw)
    return s


@pytest.fixture(scope="module")
def pairs():
    P, amp = rig.particles(3)
    return rig.image_pairs(P, amp, D)


@pytest.fixture(scope="module")
def ran(pairs):
    s = ready_stereo()
    assert s.initAlloc(None) == 0
    assert s.run(pairs) == 0
    return s


class Counter(v.PyFunOutPIV):
    def __init__(self, stop_at=None):
        super().__init__()
        self.zeros, self.threads, self.stop_at = 0, set(), stop_at

    def FunOut(self, t, code, data):
        self.threads.add(threading.get_ident())
        if code == 0:
            self.zeros += 1
            if self.zeros == self.stop_at:
                return 1
        return 0


# ------------------------------------------------------------ three components

def test_known_displacement_from_two_pinhole_cameras(ran):
    r = ran.dataProc.RisxRadd
    mag = float(np.linalg.norm(D))
    for name, truth in zip("uvw", D):
        got = float(np.median(getattr(ran, name)[2:-2, 2:-2])) * r  # rectified px -> mm
        assert abs(got - truth) < 0.05 * mag, name
    # The PIV functions act on the PIV part of the Stereo.
    assert np.array_equal(m.PIV_Output_w_get(ran), ran.w)
    assert m.PIV_Output_u_get(ran).shape == ran.z.shape and m.PIV_Output_flagStereo_get(ran) == 1
    assert m.PIV_Inp_get(ran).ImgH == ran.dataProc.ImgHRad
    n_iter = ran.Inp.numInitIt + ran.Inp.NIterazioni
    assert len(ran.PD0.It) == len(ran.PD1.It) == n_iter


def test_zone_views_show_the_record(ran):
    dp, vec = ran.dataProc, ran.vect
    # Camera k's corner (xinf, yinf) through the test's own projection.
    for k in (0, 1):
        X, Y = rig.project(np.array([[dp.xinf, dp.yinf, 0.0]]), k)
        assert abs(vec.Xinf[k] - X[0]) <= 1 and abs(vec.Yinf[k] - Y[0]) <= 1
    assert vec.h.dtype == np.int32 and vec.PianoLaser.dtype == np.float32
    assert vec.teta is None and vec.CC is None  # disparity views exist only in a StereoDisp


@pytest.mark.parametrize("flag_ris, dt, expected", [(1, 250.0, 10000.0), (0, 250.0, 250.0)])
def test_initalloc_lays_the_grid_on_the_rectified_plane(flag_ris, dt, expected):
    s = ready_stereo(flag_ris=flag_ris)
    s.RAZOIn.dt = dt
    s.Inp.FlagLog = 1
    assert s.initAlloc(None) == 0
    assert (s.RAZOIn.dt, s.Inp.dt) == (expected, expected)
    assert (s.Inp.RisX, s.Inp.RisY, s.Inp.FlagLog) == (1.0, 1.0, 0)
    assert (s.Inp.ImgH, s.Inp.ImgW) == (s.dataProc.ImgHRad, s.dataProc.ImgWRad)


def test_world_units_with_flag_ris_0(pairs):
    s = ready_stereo(flag_ris=0)
    s.RAZOIn.dt = 1000.0
    assert s.initAlloc(None) == 0 and s.run(pairs) == 0
    # Displacements x 1000 / dt in world units: the imposed ones at dt 1000.
    for name, truth in zip("uvw", D):
        assert abs(float(np.median(getattr(s, name)[2:-2, 2:-2])) - truth) < 0.05 * np.linalg.norm(D)


# ------------------------------------------------------------ run refusals

def _f32(p):
    return [[p[0][0].astype(np.float32), p[0][1]], p[1]]


def _three_d(p):
    return [[p[0][0][None], p[0][1]], p[1]]


def _slice(p):
    return [[p[0][0][:, ::2], p[0][1]], p[1]]


def _cols(p):
    return [p[0], [p[1][0], p[1][1][:, :-1].copy()]]


def _rows(p):
    return [p[0], [p[1][0], p[1][1][:-1].copy()]]


def _unaligned(p):
    """Camera 1's exposure B at an odd byte offset: C-contiguous uint16 of the
    right size, but its pixels cannot be loaded as uint16 in place."""
    img = p[1][1]
    raw = np.zeros(img.nbytes + 1, np.uint8)
    out = raw[1:].view(np.uint16).reshape(img.shape)
    out[...] = img
    assert not out.flags.aligned and out.flags.c_contiguous
    return [p[0], [p[1][0], out]]


@pytest.mark.parametrize("make, exc, detail", [
    (lambda p: [p[0]], RuntimeError, "Expected 2 couples of images per camera \n"),
    (lambda p: [p[0], tuple(p[1])], RuntimeError, "Expected 2 couples of images per camera \n"),
    (lambda p: [p[0], [p[1][0]]], RuntimeError, "Expected 2 couples of images per camera \n"),
    (lambda p: tuple(p), TypeError, None),
    (_f32, RuntimeError, "expecting a uint16 array"),
    (_three_d, RuntimeError, "wrong number of dimension in the array"),
    (_slice, RuntimeError, "expecting a 2D CONTIGUOS array"),
    (_cols, RuntimeError, "expected the dimension 1 to be different"),
    (_rows, RuntimeError, "expected the dimension 2 to be different"),
    (_unaligned, RuntimeError, "expecting an aligned uint16 array"),
])
def test_run_refuses_bad_images_and_keeps_the_last_result(ran, pairs, make, exc, detail):
    u, it = ran.u.copy(), ran.PD0.It.copy()
    with pytest.raises(exc) as e:
        ran.run(make(pairs))
    if detail is None:
        assert str(e.value) == HEAD + "General Error ***\nInput should be a list\n"
    else:
        assert str(e.value) == STEREO + detail + "\n"
    assert np.array_equal(ran.u, u) and np.array_equal(ran.PD0.It, it)
    assert ran.Inp.FlagRad == 1  # and the next call starts clean:
    assert ran.readPlaneConst() == -1000


def test_camera_one_is_checked_before_camera_zero_runs(pairs):
    s = ready_stereo()
    assert s.initAlloc(None) == 0
    cb = Counter()
    assert s.initAlloc(v.GetPyFunction(cb)) == 0
    with pytest.raises(RuntimeError):
        s.run(_rows(pairs))
    assert cb.zeros == 0 and s.u is None


def _img_h(s):
    s.dataProc.ImgH = 600


def _rad(s):
    s.Inp.ImgH = 100


def _buffer(s):
    s.Inp.rImgA = v.PIV().Inp.rImgA  # an empty handle


def _flag_rad(s):
    s.Inp.FlagRad = 0


@pytest.mark.parametrize("change, text", [
    (None, "run needs initAlloc first"),
    (_img_h, "changed since initAlloc"),
    (_rad, "changed since initAlloc"),
    (_buffer, "changed since initAlloc"),
    (_flag_rad, "Inp.FlagRad must be 1"),
])
def test_run_refuses_records_changed_since_initalloc(pairs, change, text):
    s = ready_stereo()
    if change is not None:
        assert s.initAlloc(None) == 0
        change(s)
    with pytest.raises(RuntimeError) as e:
        s.run(pairs)
    assert str(e.value).startswith(STEREO) and text in str(e.value)
    assert s.u is None


def test_calls_out_of_order_are_refused():
    s = v.Stereo()
    for call, text in [(s.evalCommonZone, "evalCommonZone needs both cameras' calibration"),
                       (lambda: s.initAlloc(None), "initAlloc needs both cameras' calibration")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(STEREO) and text in str(e.value)
    rig.configure(s)
    with pytest.raises(RuntimeError, match="call evalCommonZone first"):
        s.initAlloc(None)


# ------------------------------------------------------------ callbacks

def test_stopped_runs_keep_the_previous_result(ran, pairs):
    u, it = ran.u.copy(), ran.PD0.It.copy()
    for _ in range(10):
        cb = Counter(stop_at=1)
        assert ran.initAlloc(v.GetPyFunction(cb)) == 0
        assert ran.run(pairs) == -1000
        assert cb.zeros == 1
    assert np.array_equal(ran.u, u) and np.array_equal(ran.PD0.It, it)
    assert ran.initAlloc(None) == 0  # silent again


def test_callback_is_held_by_the_stereo_and_called_on_the_calling_thread(pairs):
    s = ready_stereo(threads=8, scheme=7)  # bicubic image deformation on 8 threads
    seen = []

    class Keep(Counter):
        def FunOut(self, t, code, data):
            seen.append(threading.get_ident())
            return super().FunOut(t, code, data)

    assert s.initAlloc(v.GetPyFunction(Keep())) == 0
    v.GetPyFunction(Counter())  # another receiver for this thread: the Stereo keeps its own
    gc.collect()
    assert s.run(pairs) == 0
    assert seen and set(seen) == {threading.get_ident()}


def test_a_callback_cannot_reenter_its_stereo(pairs):
    s = ready_stereo()
    errors = []

    class Reenter(v.PyFunOutPIV):
        def FunOut(self, t, code, data):
            for call in (lambda: s.run(pairs), lambda: s.initAlloc(None), s.readCalConst,
                         lambda: s.readAllCfgs("x.cfg"), lambda: s.PIV_Run()):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))
            return 0

    cb = Reenter()
    assert s.initAlloc(v.GetPyFunction(cb)) == 0
    assert s.run(pairs) == 0
    assert errors and all("in progress" in e or "PIV_Run" in e for e in errors)
    assert s.u is not None


# ------------------------------------------------------------ constants

def test_setcalconst_commits_only_a_complete_model():
    s = v.StereoBase()
    rows = [rig.constants(0), rig.constants(1)]
    with pytest.raises(RuntimeError) as e:
        s.setCalConst(14, 5, rows)
    assert "Error the number of calibration constants is 5 while should be" in str(e.value)
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (0, 0)
    bad = [rig.constants(0), rig.constants(1)]
    bad[1][4] = "x"
    with pytest.raises(TypeError) as e:
        s.setCalConst(10, 19, bad)
    assert str(e.value) == STEREO + "Wrong type\n"
    assert s.dataProc.FlagCal == 0
    with pytest.raises(RuntimeError, match="needs both cameras' calibration"):
        s.evalCommonZone()
    # Rows longer than n: only the first n count.
    assert s.setCalConst(10, 19, [r + [1e9] * 5 for r in rows]) == 0
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (10, 19)


@pytest.mark.parametrize("args, exc, text", [
    ((10, 19, (1, 2)), TypeError, HEAD + "General Error ***\nInput should be a list\n"),
    ((10, 19, [[0.0] * 19]), RuntimeError,
     STEREO + "Expected at least 2 elements but the input elements are 1\n\n"),
    ((10, 19, [[0.0] * 19, [0.0] * 3]), RuntimeError,
     STEREO + "Expected at least 19 calibration constants per camera but the input elements "
     "are 3\n\n"),
])
def test_setcalconst_argument_refusals(args, exc, text):
    s = v.StereoBase()
    with pytest.raises(exc) as e:
        s.setCalConst(*args)
    assert str(e.value) == text


def test_polynomial_constants_on_a_fresh_object():
    s = v.StereoBase()
    # Model 1 takes its count from the caller: x, y of a first-degree map.
    assert s.setCalConst(1, 6, [[0.0] * 6, [0.0] * 6]) == 0
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (1, 6)


def test_plane_file_missing_is_a_code_not_an_exception(tmp_path):
    s = v.StereoBase()
    s.vect.PianoLaser[:] = [1.0, 2.0, 3.0]
    s.RAZOIn.percorsocal = str(tmp_path) + "/"
    s.RAZOIn.NomeCostPiano = "none"
    assert s.readPlaneConst() == -1000
    assert list(s.vect.PianoLaser) == [0.0, 0.0, 0.0]


def corners_outside(bounds, k2=0.0):
    """The words of the corners of the zone that fall outside each rig
    camera's image, by the rig's own projection, in the corner order
    (xinf, yinf), (xinf, ysup), (xsup, yinf), (xsup, ysup)."""
    x0, y0, x1, y1 = bounds
    corners = [(x0, y0), (x0, y1), (x1, y0), (x1, y1)]
    parts = []
    for cam in (0, 1):
        X, Y = rig.project(np.array([[x, y, 0.0] for x, y in corners]), cam, k2)
        out = [f"(x,y)=({x:g},{y:g})" for (x, y), u, w in zip(corners, X, Y)
               if not (0 <= u < rig.SIZE and 0 <= w < rig.SIZE)]
        if out:
            parts.append(f"{'a corner' if len(out) == 1 else 'corners'} outside camera {cam}'s "
                         "image: " + " ".join(out))
    return "; and ".join(parts)


def zone_words(bounds):
    return ", ".join(f"{n} {b:g}" for n, b in zip(("xinfZC", "yinfZC", "xsupZC", "ysupZC"),
                                                  bounds))


@pytest.mark.parametrize("bounds", [
    (-25.0, -25.0, 70.0, 25.0),   # x = 70 beyond both cameras' views
    (-60.0, -25.0, 25.0, 25.0),   # x = -60 too
    (-25.0, -25.0, 50.0, 30.0),   # x = 50 beyond camera 1's view alone
    (-25.0, -25.0, 40.0, 42.0),   # one corner beyond camera 1's view
])
def test_common_zone_with_corners_outside_names_the_zone(bounds):
    # The geometry is computed all the same; the text names the zone's four
    # values and every corner outside each camera's image.
    words = corners_outside(bounds)
    assert words
    s = rig.configure(v.StereoBase())
    dp = s.dataProc
    dp.xinfZC, dp.yinfZC, dp.xsupZC, dp.ysupZC = bounds
    with pytest.raises(ValueError) as e:
        s.evalCommonZone()
    assert str(e.value) == STEREO + f"The common zone {zone_words(bounds)} has {words}\n"
    assert s.dataProc.ImgHRad > 0 and s.dataProc.ImgWRad > 0


@pytest.mark.parametrize("bounds, held, why", [
    ((25.0, -25.0, -25.0, 25.0), False, "(xinfZC is not below xsupZC)"),
    ((-25.0, 25.0, 25.0, -25.0), False, "(yinfZC is not below ysupZC)"),
    ((25.0, 25.0, -25.0, -25.0), False,
     "(xinfZC is not below xsupZC, yinfZC is not below ysupZC)"),
    ((-25.0, -25.0, -25.0, 25.0), False, "(xinfZC is not below xsupZC)"),
    ((25.0, -25.0, -25.0, 25.0), True, "(xinf is not below xsup)"),
])
def test_common_zone_with_swapped_bounds_is_refused(bounds, held, why):
    # The rectified grid runs from the lower bounds up: a swapped zone would
    # lay it outside the zone, and an equal pair of bounds has no extent.
    s = rig.configure(v.StereoBase())
    dp = s.dataProc
    names = ("xinf", "yinf", "xsup", "ysup") if held else ("xinfZC", "yinfZC", "xsupZC", "ysupZC")
    if held:
        dp.FlagZonaCom = 1
    for name, value in zip(names, bounds):
        setattr(dp, name, value)
    before = (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd)
    with pytest.raises(ValueError) as e:
        s.evalCommonZone()
    values = ", ".join(f"{n} {b:g}" for n, b in zip(names, bounds))
    assert str(e.value) == (STEREO + "The common zone needs each lower bound below its upper "
                            f"one: {values} {why}\n")
    # Refused before anything of the record changes.
    assert (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd) == before


# Polynomial cameras (model 1, degrees 1, 1, 1) of one pixel a millimetre:
# X = 0.5 + x, Y = 0.5 + y, so that the rectified images are as large as the
# zone.
PIXEL_A_MM = [0.0, 1.0, 1.0, 1.0, 0.5, 1.0, 0.0, 0.0, 0.5, 0.0, 1.0, 0.0]


@pytest.mark.parametrize("held", [False, True])
def test_common_zone_beyond_the_readers_pixels_is_refused(held):
    # The rectified images may hold the 2^28 pixels of any image the readers
    # take (16384 x 16384), not one row more: initAlloc would then allocate
    # them, and a mistyped bound asks for gigabytes.
    s = v.StereoBase()
    assert s.setCalConst(1, 12, [PIXEL_A_MM, PIXEL_A_MM]) == 0
    dp = s.dataProc
    dp.ImgH = dp.ImgW = 20000  # every corner inside both cameras' parts
    names = ("xinf", "yinf", "xsup", "ysup") if held else ("xinfZC", "yinfZC", "xsupZC", "ysupZC")
    dp.FlagZonaCom = 1 if held else 0

    def zone(bounds):
        for name, value in zip(names, bounds):
            setattr(dp, name, value)

    zone((0.0, 0.0, 16384.0, 16384.0))
    assert s.evalCommonZone() == 0
    assert (dp.ImgWRad, dp.ImgHRad) == (16384, 16384)
    before = (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd)
    zone((0.0, 0.0, 16384.0, 16385.0))
    with pytest.raises(ValueError) as e:
        s.evalCommonZone()
    values = ", ".join(f"{n} {b:g}" for n, b in zip(names, (0, 0, 16384, 16385)))
    assert str(e.value) == (STEREO + f"The common zone {values} gives rectified images of "
                            "16384 x 16385 pixels (width x height), more than the 268435456 "
                            "pixels (2^28) an image may have\n")
    # Refused before anything of the record changes: initAlloc still sizes
    # the images of the zone accepted before.
    assert (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd) == before


def grid_seen_by_both(bounds, step, k2=0.0):
    """Points of a grid of step mm over the zone x0, y0, x1, y1 on the plane
    z = 0, within the 120 x 120 mm box that holds every view, and which of
    them both rig cameras see inside their whole images."""
    x0, y0, x1, y1 = bounds
    xs = np.arange(max(x0, -60.0) + step / 2, min(x1, 60.0), step)
    ys = np.arange(max(y0, -60.0) + step / 2, min(y1, 60.0), step)
    X, Y = np.meshgrid(xs, ys)
    P = np.column_stack([X.ravel(), Y.ravel(), np.zeros(X.size)])
    both = np.ones(X.size, bool)
    for cam in (0, 1):
        u, w = rig.project(P, cam, k2)
        both &= (u >= 0) & (u < rig.SIZE) & (w >= 0) & (w < rig.SIZE)
    return P, both


def seen_by_both(bounds, step=0.05):
    """Share (percent) of the zone x0, y0, x1, y1 on the plane z = 0 that both
    rig cameras see inside their whole images, and the extent (x, y) of what
    both see, sampled with the rig's own projection inside the 120 x 120 mm
    box that holds every view."""
    x0, y0, x1, y1 = bounds
    P, both = grid_seen_by_both(bounds, step)
    share = 100 * both.sum() * step * step / ((x1 - x0) * (y1 - y0))
    return share, P[both, 0], P[both, 1]


@pytest.mark.parametrize("bounds, refused", [
    ((-99999.0, -25.0, 25.0, 25.0), True),   # a bound mistyped for -99.999
    ((-9100.0, -25.0, 25.0, 25.0), True),    # 0.8 %
    ((-5500.0, -25.0, 25.0, 25.0), False),   # 1.3 %
    ((200.0, -25.0, 250.0, 25.0), True),     # none of it
])
def test_common_zone_both_cameras_barely_see_is_refused(bounds, refused):
    # A zone of which both cameras see less than 1 % is refused before the
    # record's geometry changes, naming the four values, what both see and
    # the share; one seen more is judged by its corners, as before.
    share, xs, ys = seen_by_both(bounds)
    assert (share < 0.9) if refused else (share > 1.1)
    s = rig.configure(v.StereoBase())
    dp = s.dataProc
    dp.xinfZC, dp.yinfZC, dp.xsupZC, dp.ysupZC = bounds
    before = (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd, dp.xinf, dp.xsup)
    with pytest.raises(ValueError) as e:
        s.evalCommonZone()
    text = str(e.value)
    values = zone_words(bounds)
    if not refused:
        assert text.startswith(STEREO + f"The common zone {values} has corners outside camera 0's "
                               "image: ")
        return
    head = (STEREO + f"The common zone {values} must be seen by both cameras on at least 1 % of "
            "it: both see ")
    assert text.startswith(head), text
    assert (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd, dp.xinf, dp.xsup) == before
    rest = text[len(head):]
    if share == 0:
        assert rest == "no part of it (camera 0 sees 0 %, camera 1 0 %)\n"
        return
    got = re.fullmatch(r"only x (\S+) \.\. (\S+), y (\S+) \.\. (\S+), (\S+) % of the zone "
                       r"\(camera 0 sees (\S+) %, camera 1 (\S+) %\)\n", rest)
    assert got, rest
    x0, x1, y0, y1, q = (float(g) for g in got.groups()[:5])
    # Within half a cell of the check's grid (about 160000 cells over the
    # zone): the part both see is told by the cells whose centres they see.
    cell = np.sqrt((bounds[2] - bounds[0]) * (bounds[3] - bounds[1]) / 160000) * 0.5 + 0.1
    assert abs(x0 - xs.min()) < cell and abs(x1 - xs.max()) < cell
    assert abs(y0 - ys.min()) < cell and abs(y1 - ys.max()) < cell
    assert q < 1 and abs(q - share) < 0.15 * share


# The lens distortion of the demo's calibrated cameras (the fourth-order
# radial term, mm^-4 on the sensor): within the view it moves a point by less
# than 0.05 px, but a corner hundreds of mm outside it by thousands.
DEMO_K2 = -7.1e-7


def rectified_pixel(bounds, k2):
    """Pixels a mm of the rectified images of the zone, from where its
    diagonal corners fall in the rig's images (the whole pixels spanned, the
    larger of the two cameras, pixels made square at the finer direction,
    FlagCoordRad 0), and the rectified width and height."""
    x0, y0, x1, y1 = bounds
    w, h = [], []
    for cam in (0, 1):
        X, Y = rig.project(np.array([[x0, y0, 0.0], [x1, y1, 0.0]]), cam, k2)
        w.append(abs(int(X[1]) - int(X[0])))
        h.append(abs(int(Y[1]) - int(Y[0])))
    W, H = max(w), max(h)
    rx, ry = (x1 - x0) / W, (y1 - y0) / H
    if ry > rx:
        H = int((y1 - y0) / rx * (1 + 1e-6))
        ry = (y1 - y0) / H
    else:
        W = int((x1 - x0) / ry * (1 + 1e-6))
        rx = (x1 - x0) / W
    return 1 / min(rx, ry), W, H


def finest_camera_pixel(bounds, k2, step=0.1):
    """The finest pixels a mm either rig camera has, along x or y, where
    both see the zone: the lengths of the columns of the projection's
    Jacobian (central differences) on a grid of step mm."""
    P, both = grid_seen_by_both(bounds, step, k2)
    P, e, best = P[both], 1e-4, 0.0
    for cam in (0, 1):
        for d in (np.array([e, 0.0, 0.0]), np.array([0.0, e, 0.0])):
            (a, b), (c, f) = rig.project(P + d, cam, k2), rig.project(P - d, cam, k2)
            best = max(best, (np.hypot(a - c, b - f) / (2 * e)).max())
    return best


@pytest.mark.parametrize("bounds, refused", [
    ((-25.0, -25.0, 25.0, 25.0), False),    # the demo's zone
    ((-57.7, -51.2, 57.7, 51.2), False),    # a fifth wider than the view (+-48.1, +-42.6)
    ((-580.0, -25.0, 25.0, 25.0), False),   # 3.8 times the cameras' pixel
    ((-590.0, -25.0, 25.0, 25.0), True),    # 4.1 times
    ((-700.0, -25.0, 25.0, 25.0), True),    # a bound typed for -70.0: 10 times
])
def test_common_zone_far_finer_than_the_cameras_is_refused(bounds, refused):
    # A zone both cameras see enough of, whose far corners the distorted
    # cameras map thousands of pixels apart, would give rectified images of
    # gigabytes: refused when its pixel is more than 4 times finer than the
    # finer camera's where both see the zone, naming the zone and both
    # resolutions, before the record's geometry changes. Zones within it keep
    # the size their corners give.
    rect, W, H = rectified_pixel(bounds, DEMO_K2)
    cams = finest_camera_pixel(bounds, DEMO_K2)
    ratio = rect / cams
    assert (ratio > 4.05) if refused else (ratio < 3.95), ratio
    s = rig.configure(v.StereoBase(), k2=DEMO_K2)
    dp = s.dataProc
    dp.xinfZC, dp.yinfZC, dp.xsupZC, dp.ysupZC = bounds
    before = (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd, dp.xinf, dp.xsup)
    values = zone_words(bounds)
    outside = corners_outside(bounds, DEMO_K2)
    if not refused and not outside:
        assert s.evalCommonZone() == 0
    else:
        with pytest.raises(ValueError) as e:
            s.evalCommonZone()
        text = str(e.value)
    if not refused:
        assert (dp.ImgWRad, dp.ImgHRad) == (W, H)
        assert abs(1 / min(dp.RisxRadd, dp.RisyRadd) - rect) < 1e-4 * rect
        if outside:
            assert text == STEREO + f"The common zone {values} has {outside}\n"
        return
    head = STEREO + f"The common zone {values} would be rectified at "
    assert text.startswith(head), text
    got = re.fullmatch(r"(\S+) pixels per unit length, more than 4 times the (\S+) of the finer "
                       r"camera on the part both cameras see \(x \S+ \.\. \S+, y \S+ \.\. \S+\)\n",
                       text[len(head):])
    assert got, text
    assert abs(float(got.group(1)) - rect) < 1e-3 * rect
    # The library's pixel between neighbouring cells of its grid against the
    # Jacobian's on a finer grid.
    assert abs(float(got.group(2)) - cams) < 5e-3 * cams
    assert (dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd, dp.xinf, dp.xsup) == before


def test_common_zone_with_an_infinite_bound_names_it():
    s = rig.configure(v.StereoBase())
    dp = s.dataProc
    dp.xinfZC = float("-inf")
    with pytest.raises(ValueError) as e:
        s.evalCommonZone()
    assert str(e.value) == (STEREO + "The common zone xinfZC -inf, yinfZC -25, xsupZC 25, ysupZC "
                            "25 cannot be laid as a rectified grid: xinfZC is -inf, not a finite "
                            "number (a bound lies within -3.40282e+38 .. 3.40282e+38)\n")


# ------------------------------------------------------------ wrappers

def test_wrapper_argument_checks():
    s = v.Stereo()
    with pytest.raises(TypeError, match=r"^Stereo_run expected 2 arguments, got 1$"):
        m.Stereo_run(s)
    for n, exc in [(2.5, TypeError), (2 ** 40, OverflowError)]:
        with pytest.raises(exc) as e:
            m.StereoBase_setCalConst(s, 14, n, [])
        assert str(e.value) == "in method 'StereoBase_setCalConst', argument 3 of type 'int'"
    with pytest.raises(TypeError) as e:
        m.Stereo_initAlloc(s, 5)
    assert str(e.value) == "in method 'Stereo_initAlloc', argument 2 of type 'fptr_t'"
    with pytest.raises(TypeError) as e:
        m.Stereo_readAllCfgs(s, None)
    assert str(e.value) == "in method 'Stereo_readAllCfgs', argument 2 of type 'char *'"
    with pytest.raises(TypeError) as e:
        m.StereoDisp_initAllocDisp(s)
    assert str(e.value) == "in method 'StereoDisp_initAllocDisp', argument 1 of type 'StereoDisp *'"
    d = v.StereoDisp()
    assert m.StereoBase_readPlaneConst(d) == -1000 and m.StereoBase_readPlaneConst(s) == -1000


def test_embedded_records_keep_their_owner():
    s = rig.configure(v.Stereo())
    dp, vec, razo = s.dataProc, s.vect, s.RAZOIn
    h = vec.h
    del s
    gc.collect()
    assert dp.ImgH == rig.SIZE and razo.FlagRis == 1
    assert h.shape == (2,)
    other = v.StereoBase()
    other.dataProc = dp  # exposed members only
    assert other.dataProc.ImgH == rig.SIZE and other.dataProc.FlagCal == 0


# ------------------------------------------------------------ disparity

def disp_ready(cell=64, grid=48):
    d = rig.configure(v.StereoDisp())
    assert d.evalCommonZone() == 0
    a = d.dispAvCo
    a.HCella = a.WCella = cell
    a.HGrid = a.WGrid = grid
    a.N_NormEpi, a.RaggioFiltro, a.SogliaCor = 8, 2, 0.3
    return d


@pytest.fixture(scope="module")
def sheet_pairs():
    out = []
    for seed in (5, 6):
        P, amp = rig.particles(seed, z0=0.5, thickness=1.0)
        out.append(rig.image_pairs(P, amp, (0.0, 0.0, 0.0)))
    return out


def test_fresh_stereodisp_defaults():
    a = v.StereoDisp().dispAvCo
    assert (a.nIterMaxValid, a.numStd, a.minStdMaxCC) == (5, 3.0, 0.20000000298023224)


def test_laser_sheet_found_from_the_disparity(sheet_pairs):
    d = disp_ready()
    assert d.vect.CC is None and d.vect.teta is None
    assert d.initAllocDisp() == 0
    a = d.dispAvCo
    assert d.vect.CC.shape == (a.H, a.W, a.HCella, a.WCella)
    assert d.vect.CCrot.shape == (a.H, a.W, 2 * a.N_NormEpi + 1, a.WCella)
    assert d.vect.teta is d.vect.teta
    assert d.evaldXdY() == 0
    assert d.deWarpAndCalcCC(sheet_pairs[0]) == 0
    first = d.vect.CC.copy()
    assert d.deWarpAndCalcCC(sheet_pairs[1]) == 0
    second = d.vect.CC.copy()
    assert d.flagWorking == 0
    # The sums: a fresh sum of the second pair alone gives the difference.
    assert d.evaldXdY() == 0 and not d.vect.CC.any()
    assert d.deWarpAndCalcCC(sheet_pairs[1]) == 0
    np.testing.assert_allclose(second - first, d.vect.CC, atol=1e-5)
    assert d.deWarpAndCalcCC(sheet_pairs[0]) == 0
    assert d.calcDisparity() == 0
    a0, b, c = (float(x) for x in d.vect.PianoLaser)
    assert abs(a0 - 0.5) < 0.1 and abs(b) < 0.01 and abs(c) < 0.01


def test_plane_view_moves_the_resampling(sheet_pairs):
    d = disp_ready()
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    d.deWarpAndCalcCC(sheet_pairs[0])
    peak0 = np.unravel_index(np.argmax(d.vect.CC.mean(axis=(0, 1))), d.vect.CC.shape[2:])
    d.vect.PianoLaser[0] = 5.0  # the next evaldXdY de-warps onto z = 5 mm
    assert d.evaldXdY() == 0
    d.deWarpAndCalcCC(sheet_pairs[0])
    peak1 = np.unravel_index(np.argmax(d.vect.CC.mean(axis=(0, 1))), d.vect.CC.shape[2:])
    assert abs(peak1[1] - peak0[1]) > 10  # 4.5 mm x 2 tan 30 deg / 0.167 mm px ~ 31 px


def test_map_view_outlives_a_new_allocation(sheet_pairs):
    d = disp_ready()
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    d.deWarpAndCalcCC(sheet_pairs[0])
    old = d.vect.CC
    total = float(old.sum())
    d.dispAvCo.HCella = d.dispAvCo.WCella = 32
    assert d.initAllocDisp() == 0
    assert d.vect.CC is not old and d.vect.CC.shape[2:] == (32, 32)
    assert float(old.sum()) == total  # the old maps are held by the view
    old[...] = 1.0
    del d
    gc.collect()
    assert float(old.sum()) == old.size


def test_too_few_valid_cells_keeps_the_plane():
    d = disp_ready()
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    blank = np.full((rig.SIZE, rig.SIZE), 20, np.uint16)
    assert d.deWarpAndCalcCC([[blank, blank], [blank, blank]]) == 0
    with pytest.raises(RuntimeError) as e:
        d.calcDisparity()
    assert str(e.value) == (STEREO + "Error - The number of independent points should be "
                            "larger than 10\n")
    assert list(d.vect.PianoLaser) == [0.0, 0.0, 0.0] and d.flagWorking == 0


def _hgrid0(d):
    d.dispAvCo.HGrid = 0


def _img_proc(d):
    assert d.initAllocDisp() == 0
    d.dataProc.FlagImgProc = -1


def _cells(d):
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    d.dispAvCo.H = 1000


def _tau(value):
    def setup(d):
        d.RAZOIn.FlagImgTau = value
    return setup


def _tau_after_maps(value):
    def setup(d):
        assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
        d.RAZOIn.FlagImgTau = value
    return setup


@pytest.mark.parametrize("setup, call, text", [
    (None, "evaldXdY", "evaldXdY needs initAllocDisp first"),
    (None, "calcDisparity", "calcDisparity needs initAllocDisp first"),
    (None, "deWarpAndCalcCC", "deWarpAndCalcCC needs initAllocDisp first"),
    (lambda d: d.initAllocDisp(), "deWarpAndCalcCC", "call evaldXdY first"),
    (_img_proc, "deWarpAndCalcCC", "changed since initAllocDisp"),
    (_cells, "evaldXdY", "changed since initAllocDisp"),
    (_hgrid0, "initAllocDisp", "Cell sizes, grid steps"),
    # Exposures other than both (0), A (1) and B (2) name no image.
    (_tau(-1), "initAllocDisp", "essere 0, 1 o 2: FlagImgTau is -1 (0 processes both exposures, "
     "1 exposure A only, 2 exposure B only)"),
    (_tau(-2**31), "initAllocDisp", "FlagImgTau is -2147483648 (0 processes"),
    (_tau(3), "initAllocDisp", "FlagImgTau is 3 (0 processes"),
    # The attribute stays writable after the checks.
    (_tau_after_maps(-2**31), "deWarpAndCalcCC", "deWarpAndCalcCC: FlagImgTau is -2147483648 (0 "
     "processes"),
    (_tau_after_maps(-1), "calcDisparity", "calcDisparity: FlagImgTau is -1 (0 processes"),
    (_tau_after_maps(3), "deWarpAndCalcCC", "deWarpAndCalcCC: FlagImgTau is 3 (0 processes"),
    (_tau_after_maps(3), "calcDisparity", "calcDisparity: FlagImgTau is 3 (0 processes"),
])
def test_disparity_steps_out_of_order(sheet_pairs, setup, call, text):
    d = disp_ready()
    if setup is not None:
        setup(d)
    args = (sheet_pairs[0],) if call == "deWarpAndCalcCC" else ()
    with pytest.raises(RuntimeError) as e:
        getattr(d, call)(*args)
    assert str(e.value).startswith(STEREO) and text in str(e.value)
    assert d.flagWorking == 0


@pytest.mark.parametrize("make, exc, text", [
    (lambda p: tuple(p), TypeError, "Input should be a list"),
    (lambda p: [p[0]], RuntimeError, "Expected 2 couples of images per camera"),
    (_rows, RuntimeError, "expected the dimension 2 to be different"),
    (_unaligned, RuntimeError, "expecting an aligned uint16 array"),
])
def test_dewarp_refusals_change_nothing(sheet_pairs, make, exc, text):
    d = disp_ready()
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    d.deWarpAndCalcCC(sheet_pairs[0])
    cc = d.vect.CC.copy()
    with pytest.raises(exc, match=text):
        d.deWarpAndCalcCC(make(sheet_pairs[1]))
    assert d.flagWorking == 0 and np.array_equal(d.vect.CC, cc)


# ------------------------------------------------------------ files

PROC_CFG = os.path.join(os.path.dirname(__file__), "..", "data", "cfg", "proc", "n5_full.cfg")


@pytest.fixture
def job(tmp_path):
    caldir = str(tmp_path) + "/"
    for k in (0, 1):
        rig.write_cal(caldir + f"cam{k}.cal", k)
    cfg = str(tmp_path / "stereo.cfg")
    rig.write_stereo_cfg(cfg, caldir, PROC_CFG)
    return cfg, caldir


def test_readallcfgs_without_plane_file_still_reads_the_piv_file(job):
    cfg, caldir = job
    s = v.Stereo()
    assert s.readAllCfgs(cfg) == -1000  # no exception: the plane stays z = 0
    assert [list(x) for x in s.GetVect()][0] == [64, 32, 16]  # the PIV process file was read
    assert (s.dataProc.FlagCal, s.dataProc.ImgH, s.Inp.FlagRad) == (10, rig.SIZE, 1)
    assert s.evalCommonZone() == 0
    with open(caldir + "plane.clz", "w") as f:
        f.write("%SP00007\n% Used resolution=6pix/mm% Laser plane constants\n0.25,\n0,\n0,\n")
    assert s.readAllCfgs(cfg) == 0
    assert list(s.vect.PianoLaser) == [0.25, 0.0, 0.0]


def test_readallcfgs_missing_calibration_file(job):
    cfg, caldir = job
    os.remove(caldir + "cam1.cal")
    s = v.Stereo()
    with pytest.raises(RuntimeError) as e:
        s.readAllCfgs(cfg)
    assert str(e.value) == (HEAD + "readCfg ***\nError opening the cfg file:" + caldir + "cam1.cal"
                            + " (cannot be opened: " + os.strerror(errno.ENOENT) + ")\n")
    with pytest.raises(RuntimeError, match="needs both cameras' calibration"):
        s.evalCommonZone()  # no half-read constants stay


def test_piv_run_of_the_stereo_locks_the_stereo_steps(pairs):
    errors = []

    class Meddle(v.PyFunOutPIV):
        def FunOut(self, t, code, data):
            for call in (s.readCalConst, s.evalCommonZone, lambda: s.run(pairs)):
                try:
                    call()
                except RuntimeError as e:
                    errors.append(str(e))
            return 1

    s = ready_stereo()
    assert s.initAlloc(None) == 0
    s.SetImg([im.astype(np.float32) for im in pairs[0]])  # a plain PIV pair on the PIV part
    s.Inp.FlagRad = 0
    assert s.PIV_Run(v.GetPyFunction(Meddle())) == -1000
    assert errors and len(errors) % 3 == 0 and all("in progress" in e for e in errors)
    assert s.dataProc.FlagCal == 10  # the constants were not touched
