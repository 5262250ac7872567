"""Images holding NaN or an infinite value. One such pixel spreads through
every correlation, deformation and filter that reads it, and a run then fails
on its validation, far from the cause. PIV.SetImg, whose images are reals,
refuses them before anything changes, naming the image as the quick start
does (img_a, img_b) and its first such pixel in row order; the entries of
16-bit camera images take no real image at all."""
import os

import numpy as np
import pytest

import VeLIX_PIV as v
import stereo_rig as rig
from conftest import particle_pair

HEAD = "\n***  VeLIX   *** \n*** "
SHIFT = (2.3, -1.6)
NAN_TEXT = "%s holds a value that is not a number at row %d, column %d"
INF_TEXT = "%s holds an infinite value at row %d, column %d"
i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731


@pytest.fixture(scope="module")
def pair():
    return particle_pair(shape=(256, 256), shift=SHIFT)


def quick_start():
    """The README's quick start up to its SetImg, without the log table (the
    quick start itself with a NaN pixel: test_readme.py)."""
    piv = v.PIV()
    piv.DefaultValues()
    piv.SetVect([i32(64, 32, 16), i32(32, 16, 8)])
    piv.Inp.numInitIt = 3
    piv.Inp.NIterazioni = 2
    piv.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    piv.Inp.IntIniz = piv.Inp.IntFin = 53
    piv.Inp.IntCorr = 3
    piv.Inp.dt = 1e4
    piv.Inp.FlagLog = 0
    return piv


def with_values(img, *cells):
    """A copy of img with value at each (row, column, value)."""
    out = img.copy()
    for r, c, value in cells:
        out[r, c] = value
    return out


def from_float64(img, *cells):
    """img taken to float64, given the values there, and back to the
    engine's float32 as a user would (values beyond float32 become inf)."""
    wide = with_values(img.astype(np.float64), *cells)
    with np.errstate(over="ignore"):
        return wide.astype(np.float32)


def setimg_text(detail):
    return HEAD + "SetImg ***\n" + detail + "\n"


RECT = np.arange(48 * 64, dtype=np.float32).reshape(48, 64)  # 48 rows, 64 columns

# (case, img_a, img_b, the detail of the refusal; None: taken)
CASES = [
    ("+inf in img_b", lambda a, b: (a, with_values(b, (0, 0, np.inf))),
     INF_TEXT % ("img_b", 0, 0)),
    ("-inf in img_b, last pixel", lambda a, b: (a, with_values(b, (255, 255, -np.inf))),
     INF_TEXT % ("img_b", 255, 255)),
    ("float64 beyond float32 in img_b", lambda a, b: (a, from_float64(b, (7, 200, 3.5e38))),
     INF_TEXT % ("img_b", 7, 200)),
    ("float64 below -float32 in img_a", lambda a, b: (from_float64(a, (3, 4, -1e39)), b),
     INF_TEXT % ("img_a", 3, 4)),
    ("float64 at the float32 maximum", lambda a, b: (
        from_float64(a, (3, 4, float(np.finfo(np.float32).max))), b), None),
    ("the first of several in row order", lambda a, b: (
        with_values(a, (40, 3, np.nan), (19, 200, np.inf), (19, 137, -np.inf),
                    (200, 0, np.nan)), with_values(b, (0, 0, np.nan))),
     INF_TEXT % ("img_a", 19, 137)),
    ("a NaN after an inf in the same row", lambda a, b: (
        a, with_values(b, (30, 100, np.nan), (30, 101, np.inf))),
     NAN_TEXT % ("img_b", 30, 100)),
    ("rows and columns of a wide image", lambda a, b: (
        RECT, with_values(RECT, (40, 60, np.nan), (41, 0, np.inf))),
     NAN_TEXT % ("img_b", 40, 60)),
]


@pytest.mark.parametrize("case, make, detail", CASES, ids=[c[0] for c in CASES])
def test_setimg_refuses_the_first_non_finite_pixel(pair, case, make, detail):
    a, b = make(*pair)
    piv = v.PIV()
    if detail is None:
        assert piv.SetImg([a, b]) == 0
        assert (piv.Inp.ImgH, piv.Inp.ImgW) == a.shape
        return
    with pytest.raises(RuntimeError) as e:
        piv.SetImg([a, b])
    assert str(e.value) == setimg_text(detail)
    assert (piv.Inp.ImgH, piv.Inp.ImgW, piv.Inp.rImgA, piv.Inp.rImgB) == (0, 0, None, None)


def test_a_refused_pair_keeps_the_previous_one(pair):
    a, b = pair
    piv = quick_start()
    assert piv.SetImg([a, b]) == 0
    assert piv.PIV_Run() == 0
    u, w = piv.u.copy(), piv.v.copy()
    assert abs(np.median(u) - SHIFT[0]) < 0.02 and abs(np.median(w) - SHIFT[1]) < 0.02
    blank = np.zeros_like(a)
    small = np.zeros((48, 64), np.float32)
    for refused in ([blank, with_values(blank, (5, 6, np.nan))],           # img_a was fine
                    [small, with_values(small, (0, 63, -np.inf))],          # of another size
                    [with_values(blank, (255, 0, np.inf)), blank]):
        with pytest.raises(RuntimeError, match="holds"):
            piv.SetImg(refused)
    assert (piv.Inp.ImgH, piv.Inp.ImgW) == (256, 256)
    # The run reads the previous pair: the same field, not one of blank images.
    assert piv.PIV_Run() == 0
    assert np.array_equal(piv.u, u) and np.array_equal(piv.v, w)
    # And a new finite pair is taken as ever.
    assert piv.SetImg([b, a]) == 0
    assert piv.PIV_Run() == 0
    assert abs(np.median(piv.u) + SHIFT[0]) < 0.02 and abs(np.median(piv.v) + SHIFT[1]) < 0.02


# ------------------------------------------------------------ every entry that takes images
# A 512 x 512 image holding a NaN (at row 19, column 136), given to every entry of the
# module that takes images. The real images of PIV.SetImg (also on the PIV
# part of a Stereo) are refused for the pixel; the entries of 16-bit camera
# images refuse any real image for its type, NaN or not, so none can reach
# their engines. (entry, make the object, call it with the image, exception,
# exact text, what must be left unchanged)

STEREO_TYPE = HEAD + "Stereo ***\nexpecting a uint16 array\n"
ANIDIF_TYPE = HEAD + "Anisotropic Diffusion ***\nexpecting a uint16 array\n"


def _anidif_ready():
    a = v.AniDif()
    a.data.nIt = 5
    assert a.initAll(np.zeros((rig.SIZE, rig.SIZE), np.uint16)) == 0
    return a


def _first_camera_exposure_a(pairs, image):
    return [[image, pairs[0][1]], pairs[1]]


ENTRIES = [
    ("PIV.SetImg img_a", lambda env: v.PIV(),
     lambda p, img, env: p.SetImg([img, np.ones_like(img)]),
     RuntimeError, setimg_text(NAN_TEXT % ("img_a", 19, 136)),
     lambda p: (p.Inp.ImgH, p.Inp.rImgA, p.Inp.rImgB) == (0, None, None)),
    ("PIV.SetImg img_b", lambda env: v.PIV(),
     lambda p, img, env: p.SetImg([np.ones_like(img), img]),
     RuntimeError, setimg_text(NAN_TEXT % ("img_b", 19, 136)),
     lambda p: (p.Inp.ImgH, p.Inp.rImgA, p.Inp.rImgB) == (0, None, None)),
    ("Stereo.SetImg", lambda env: v.Stereo(),
     lambda s, img, env: s.SetImg([np.ones_like(img), img]),
     RuntimeError, setimg_text(NAN_TEXT % ("img_b", 19, 136)),
     lambda s: (s.Inp.ImgH, s.Inp.rImgA, s.Inp.rImgB) == (0, None, None)),
    ("Stereo.run", lambda env: rig.ready_to_run(v.Stereo()),
     lambda s, img, env: s.run(_first_camera_exposure_a(env["stereo"], img)),
     RuntimeError, STEREO_TYPE, lambda s: s.u is None and s.flagWorking == 0),
    ("StereoDisp.deWarpAndCalcCC", lambda env: rig.ready_for_pairs(v.StereoDisp()),
     lambda d, img, env: d.deWarpAndCalcCC(_first_camera_exposure_a(env["stereo"], img)),
     RuntimeError, STEREO_TYPE, lambda d: d.flagWorking == 0 and not d.vect.CC.any()),
    ("Cal.setImgs", lambda env: v.Cal(),
     lambda c, img, env: c.setImgs([img]),
     MemoryError, HEAD + "Calibration ***\nexpecting a uint16 array, got float32\n",
     lambda c: (c.data.ImgW, c.data.ImgH) == (0, 0)),
    ("AniDif.initAll", lambda env: v.AniDif(),
     lambda a, img, env: a.initAll(img), RuntimeError, ANIDIF_TYPE,
     lambda a: a.boxAverage is None),
    ("AniDif.run", lambda env: _anidif_ready(),
     lambda a, img, env: a.run(img), RuntimeError, ANIDIF_TYPE, None),
]


@pytest.fixture(scope="module")
def stereo_pairs():
    P, amp = rig.particles(3)
    return rig.image_pairs(P, amp, (0.5, 0.3, 0.4))


@pytest.mark.parametrize("entry, make, call, exc, text, kept", ENTRIES,
                         ids=[e[0] for e in ENTRIES])
def test_no_entry_takes_an_image_holding_nan(stereo_pairs, entry, make, call, exc, text, kept):
    env = {"stereo": stereo_pairs}
    # The size of the stereo rig's camera images, for every entry.
    image = with_values(np.full(stereo_pairs[0][0].shape, 100, np.float32), (19, 136, np.nan))
    before = image.copy()
    obj = make(env)
    with pytest.raises(exc) as e:
        call(obj, image, env)
    assert str(e.value) == text
    assert "validation" not in str(e.value)
    if kept is not None:
        assert kept(obj)
    np.testing.assert_array_equal(image, before)  # the caller's array is not written


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_refused_copies_are_released():
    # 256 refusals of a 4 MB image: kept copies would hold 1 GB. The bound
    # leaves room for the sanitizers' quarantine of freed memory (256 MB).
    piv = v.PIV()
    good = np.ones((1024, 1024), np.float32)
    bad = with_values(good, (1023, 1023, np.nan))
    piv.SetImg([good, good])
    start = _resident_bytes()
    for _ in range(256):
        with pytest.raises(RuntimeError, match="img_b holds a value that is not a number"):
            piv.SetImg([good, bad])
    assert _resident_bytes() - start < 512 * 2**20
