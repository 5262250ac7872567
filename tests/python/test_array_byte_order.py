"""Arrays in the other byte order: every NumPy entry of the module refuses
them with the element-type text it gives for any other wrong type (their
numbers would be read as other numbers), and still takes the machine's own
order however it is spelt ('=', the explicit letter, or none)."""
import sys

import numpy as np
import pytest

import VeLIX_PIV as v
import stereo_rig as rig
from conftest import particle_pair

HEAD = "\n***  VeLIX   *** \n*** "
# The order the machine does not use, and the explicit letter of its own.
SWAP, SAME = (">", "<") if sys.byteorder == "little" else ("<", ">")
NATIVE_ORDERS = ["", "=", SAME]
SHIFT = (2.3, -1.6)
D = (0.5, 0.3, 0.4)  # stereo displacement, mm
IMG16 = np.random.default_rng(7).integers(0, 1000, (40, 50)).astype(np.uint16)


def typed(a, order, code):
    """A new C-ordered copy of a in the given order ("" for the plain type)."""
    return np.array(a, dtype=order + code, order="C")


def vec(order, *x):
    return typed(x, order, "i4")


# ------------------------------------------------------------ fixtures

@pytest.fixture(scope="module")
def pair():
    return particle_pair(shape=(128, 128), shift=SHIFT)


@pytest.fixture(scope="module")
def cal_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cal")
    names = [str(d / ("cam%d.cal" % c)) for c in (0, 1)]
    for c, name in enumerate(names):
        rig.write_cal(name, c)
    return names


@pytest.fixture(scope="module")
def stereo_pairs():
    P, amp = rig.particles(3)
    return rig.image_pairs(P, amp, D)


def mapping(cal_files):
    m = v.MappingFunction()
    assert m.readCal(cal_files) == 0
    return m


def stereo():
    return rig.ready_to_run(v.Stereo())


def disparity():
    return rig.ready_for_pairs(v.StereoDisp())


def swapped_camera_one(pairs, order):
    """The stereo pairs with camera 1's exposure B in the given order."""
    return [pairs[0], [pairs[1][0], typed(pairs[1][1], order, "u2")]]


# ------------------------------------------------------------ refusals
# (entry, make the object, call it with arrays of the given order, exception,
#  exact text, what must be left unchanged)

def _anidif_ready():
    a = v.AniDif()
    a.data.nIt = 5
    assert a.initAll(IMG16.copy()) == 0
    return a


REFUSALS = [
    ("PIV.SetImg", lambda env: v.PIV(),
     lambda p, o, env: p.SetImg([typed(env["pair"][0], o, "f4"), typed(env["pair"][1], o, "f4")]),
     RuntimeError, HEAD + "SetImg ***\nExpecting a float32 array, got %sf4\n" % SWAP,
     lambda p: (p.Inp.ImgH, p.Inp.ImgW, p.Inp.rImgA) == (0, 0, None)),
    ("PIV.SetVect", lambda env: v.PIV(),
     lambda p, o, env: p.SetVect([vec(o, 32, 16), vec(o, 16, 8)]),
     RuntimeError, HEAD + "SetVect ***\nExpecting an int array \n",
     lambda p: [len(x) for x in p.GetVect()] == [0] * 4),
    ("PIV.SetWindowingVect", lambda env: v.PIV(),
     lambda p, o, env: p.SetWindowingVect([vec(o, -2, -4)] + [vec(o, 0)] * 4),
     RuntimeError, HEAD + "SetWindowingVect ***\nExpecting an int array \n",
     lambda p: [len(x) for x in p.GetWindowingVect()] == [0] * 5),
    ("PIV_Input.HCellaVec", lambda env: v.PIV(),
     lambda p, o, env: setattr(p.Inp, "HCellaVec", vec(o, 32, 16)),
     TypeError, "Expected an array of int",
     lambda p: len(p.GetVect()[0]) == 0),
    ("AniDif.initAll", lambda env: v.AniDif(),
     lambda a, o, env: a.initAll(typed(IMG16, o, "u2")),
     RuntimeError, HEAD + "Anisotropic Diffusion ***\nexpecting a uint16 array\n",
     lambda a: a.boxAverage is None),
    ("AniDif.run", lambda env: _anidif_ready(),
     lambda a, o, env: a.run(env.setdefault("image", typed(IMG16, o, "u2"))),
     RuntimeError, HEAD + "Anisotropic Diffusion ***\nexpecting a uint16 array\n",
     None),  # the caller's array: checked below
    ("Cal.setImgs", lambda env: v.Cal(),
     lambda c, o, env: c.setImgs([typed(IMG16, o, "u2")]),
     MemoryError, HEAD + "Calibration ***\nexpecting a uint16 array, got %su2\n" % SWAP,
     lambda c: (c.data.ImgW, c.data.ImgH) == (0, 0)),
    ("MappingFunction.worldToImg", lambda env: mapping(env["cal"]),
     lambda m, o, env: m.worldToImg(typed([[0, 0, 0], [10, 5, 1]], o, "f8"), 0, None),
     RuntimeError, HEAD + "Calibration ***\nFirst argument expecting a float array\n", None),
    ("MappingFunction.imgToWorld points", lambda env: mapping(env["cal"]),
     lambda m, o, env: m.imgToWorld(typed([[256, 256]], o, "f4"), 0, np.zeros(1, np.float32)),
     RuntimeError, HEAD + "Calibration ***\nFirst argument expecting a float array\n", None),
    ("MappingFunction.imgToWorld heights", lambda env: mapping(env["cal"]),
     lambda m, o, env: m.imgToWorld(np.full((1, 2), 256.0), 0, typed([0], o, "f8")),
     RuntimeError, HEAD + "Calibration ***\nLast argument expecting a float array\n", None),
    ("Stereo.run", lambda env: stereo(),
     lambda s, o, env: s.run(swapped_camera_one(env["stereo"], o)),
     RuntimeError, HEAD + "Stereo ***\nexpecting a uint16 array\n",
     lambda s: s.u is None and s.flagWorking == 0),
    ("StereoDisp.deWarpAndCalcCC", lambda env: disparity(),
     lambda d, o, env: d.deWarpAndCalcCC(swapped_camera_one(env["stereo"], o)),
     RuntimeError, HEAD + "Stereo ***\nexpecting a uint16 array\n",
     lambda d: d.flagWorking == 0 and not d.vect.CC.any()),
]


@pytest.fixture
def env(pair, cal_files, stereo_pairs):
    return {"pair": pair, "cal": cal_files, "stereo": stereo_pairs}


@pytest.mark.parametrize("name, make, call, exc, text, kept", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_other_byte_order_refused_with_the_entry_s_type_text(env, name, make, call, exc, text,
                                                             kept):
    obj = make(env)
    with pytest.raises(exc) as e:
        call(obj, SWAP, env)
    assert str(e.value) == text
    if kept is not None:
        assert kept(obj)
    if "image" in env:  # the array a refused run would have written into
        assert np.array_equal(env["image"], IMG16)


# ------------------------------------------------------------ the machine's order

@pytest.mark.parametrize("order", NATIVE_ORDERS)
def test_piv_run_on_images_and_vectors_in_the_machine_s_order(pair, order):
    p = v.PIV()
    p.DefaultValues()
    assert p.SetVect([vec(order, 64, 32), vec(order, 32, 16)]) == 0
    assert p.SetWindowingVect([vec(order, -2, -4)] + [vec(order, 0)] * 4) == 0
    assert [list(x) for x in p.GetVect()] == [[64, 32], [32, 16], [64, 32], [32, 16]]
    assert list(p.GetWindowingVect()[0]) == [-2, -4]
    p.Inp.numInitIt, p.Inp.NIterazioni, p.Inp.FlagLog = 2, 1, 0
    assert p.SetImg([typed(pair[0], order, "f4"), typed(pair[1], order, "f4")]) == 0
    assert (p.Inp.ImgH, p.Inp.ImgW) == (128, 128)
    assert p.PIV_Run() == 0
    scale = p.Inp.RisX * 100 * p.Inp.dt / 1e6
    assert abs(np.median(p.u[1:-1, 1:-1] * scale) - SHIFT[0]) < 0.05
    assert abs(np.median(p.v[1:-1, 1:-1] * scale) - SHIFT[1]) < 0.05
    p.Inp.HCellaVec = vec(order, 48, 24)
    assert list(p.GetVect()[0]) == [48, 24]


@pytest.mark.parametrize("order", NATIVE_ORDERS)
def test_anidif_on_images_in_the_machine_s_order(order):
    ref = _anidif_ready()
    expected = IMG16.copy()
    assert ref.run(expected) == 0
    assert not np.array_equal(expected, IMG16)  # the diffusion did something
    a = _anidif_ready()
    image = typed(IMG16, order, "u2")
    assert a.run(image) == 0
    assert np.array_equal(image, expected)


@pytest.mark.parametrize("order", NATIVE_ORDERS)
def test_calibration_entries_in_the_machine_s_order(cal_files, order):
    c = v.Cal()
    assert c.setImgs([typed(IMG16, order, "u2")]) == 0
    assert (c.data.ImgW, c.data.ImgH) == (50, 40)
    m = mapping(cal_files)
    P = np.array([[0.0, 0.0, 0.0], [10.0, 5.0, 1.0], [-7.0, 3.0, -2.0]])
    for code, tol in (("f8", 1e-9), ("f4", 1e-3)):
        img = m.worldToImg(typed(P, order, code), 1, None)
        X, Y = rig.project(P, 1)
        np.testing.assert_allclose(img, np.c_[X, Y], atol=tol)
    # Back from the image with the heights given in the same order.
    world = m.imgToWorld(np.c_[X, Y], 1, typed(P[:, 2], order, "f8"))
    np.testing.assert_allclose(world, P, atol=1e-6)


@pytest.mark.parametrize("order", NATIVE_ORDERS)
def test_stereo_entries_on_images_in_the_machine_s_order(stereo_pairs, order):
    mine = [[typed(img, order, "u2") for img in cam] for cam in stereo_pairs]
    s = stereo()
    assert s.run(mine) == 0
    for name, truth in zip("uvw", D):
        med = float(np.median(getattr(s, name)[2:-2, 2:-2])) * s.dataProc.RisxRadd  # mm
        assert abs(med - truth) < 0.05 * np.linalg.norm(D), name
    ref, d = disparity(), disparity()
    assert ref.deWarpAndCalcCC(stereo_pairs) == 0
    assert d.deWarpAndCalcCC(mine) == 0
    assert ref.vect.CC.any() and np.array_equal(d.vect.CC, ref.vect.CC)


@pytest.mark.parametrize("given", [
    ">u1", "<u1", "|u1", "i1",  # one byte: no byte order at all
    SWAP + "i4", SWAP + "u2",  # converted by value, not read in place
])
def test_view_assignments_take_numbers_by_value_in_any_order(given):
    # A view of core memory takes an assignment as a copy of its numbers, so
    # the order they came in does not matter.
    a = v.AniDif()
    boxes = np.arange(32).reshape(8, 4) + 3
    a.indBoxes = boxes.astype(given)
    assert a.indBoxes.dtype == np.int32 and np.array_equal(a.indBoxes, boxes)
    assert np.dtype(">u1").byteorder == "|"  # what makes '>u1' native
