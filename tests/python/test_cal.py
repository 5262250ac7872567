"""Cal and its CalibVect views: defaults, refusals with their exact texts,
plane origins, model set-up, and dot finding on a target image rendered from
a known frontal pinhole camera."""
import errno
import gc
import json
import math
import os

import numpy as np
import pytest

import VeLIX_PIV as V
from conftest import run_child

CAL = "\n***  VeLIX   *** \n*** Calibration ***\n"
GEN = "\n***  VeLIX   *** \n*** General Error ***\n"


FLAT = ("The image of plane 0 is flat (no contrast where the template of FlagPos %d is taken): "
        "it gives no correlation template\n\n")
NO_IMAGE = "No image set yet for plane 0: call setImgs first\n\n"


def P(x, y):
    p = V._Punto()
    p.x, p.y = x, y
    return p


def planes(n):
    """A Cal with n planes of one camera, set up as a new model."""
    c = V.Cal()
    c.data.Numpiani_PerCam = n
    c.data.Numpiani = n
    assert c.allocAndinit([14, 1, 0.0065], 0) == 0
    return c


def test_defaults():
    c = V.Cal()
    d = c.data
    assert (d.NCam, d.Numpiani, d.FlagCal, d.NumCostCalib, d.NumCostCalib_All) == (1, 1, 14, 19, 28)
    assert (d.Threshold, d.FlagPos) == (0.55, -1)
    v = c.vect
    assert v.cam.tolist() == [0] and v.cam.dtype == np.int32
    assert v.flagPlane[0] == 7 and (v.W[0], v.H[0]) == (2, 2)
    assert v.z.shape == (2,) and v.z.dtype == np.float64
    assert v.costPlanes.shape == (1, 6) and v.cost.shape == (1, 56)
    assert all(getattr(v, m) is None for m in ("X", "Y", "Xc", "Yc", "x", "y", "flag"))
    assert c.getCams() == [0] and c.flagCalibrated == 0


def refusal_cases():
    img = np.zeros((40, 50), np.uint16)
    return [
        ("setImgs tuple", lambda c: c.setImgs((img,)), TypeError, GEN + "Input should be a list\n"),
        ("setImgs count", lambda c: c.setImgs([img, img]), RuntimeError,
         CAL + "Expected 1 images but the input elements are 2\n\n"),
        ("setPuTrovaCC plane", lambda c: c.setPuTrovaCC([1, 2, 3, 4], 1), RuntimeError,
         CAL + "the plane 1 is larger than the total number of planes; 1\n\n"),
        ("setPuTrovaCC negative", lambda c: c.setPuTrovaCC([1, 2, 3, 4], -1), RuntimeError,
         CAL + "the plane -1 is larger than the total number of planes; 1\n\n"),
        ("setPuTrovaCC count", lambda c: c.setPuTrovaCC((1, 2, 3), 0), RuntimeError,
         CAL + "Expected 4 elements but the input elements are 3\n\n"),
        ("setPuTrovaCC nan", lambda c: c.setPuTrovaCC([math.nan, 2, 3, 4], 0), ValueError,
         CAL + "Item 0 of the window is nan: a finite number within the int range is needed\n\n"),
        ("setPuTrovaCC inf", lambda c: c.setPuTrovaCC((1, 2, 3, -math.inf), 0), ValueError,
         CAL + "Item 3 of the window is -inf: a finite number within the int range is needed\n\n"),
        ("setPuTrovaCC beyond int", lambda c: c.setPuTrovaCC([1, 2**31, 3, 4], 0), ValueError,
         CAL + "Item 1 of the window is 2.14748e+09: a finite number within the int range is "
         "needed\n\n"),
        ("setPuTrovaCC str", lambda c: c.setPuTrovaCC([1, 2, "3", 4], 0), TypeError,
         CAL + "Wrong type\n"),
        ("getImgRoot", lambda c: c.getImgRoot(-1), RuntimeError,
         CAL + "The chosen plane (or camera) is outside the boundaries\n"),
        ("findPlane", lambda c: c.findPlane(5), RuntimeError,
         CAL + "The chosen plane (or camera) is outside the boundaries\n"),
        ("indFromCoord", lambda c: c.indFromCoord(0, 0, 1), RuntimeError,
         CAL + "The chosen plane (or camera) is outside the boundaries\n"),
        ("pointFromCalib camera", lambda c: c.pointFromCalib([0, 0, 0], 1), RuntimeError,
         CAL + "The chosen plane (or camera) is outside the boundaries\n"),
        ("setFlagPlane", lambda c: c.setFlagPlane(1, 0), RuntimeError,
         CAL + "flagPlane has 1 elements but the input element is 1  \n\n"),
        ("evalAngles 2 points", lambda c: c.evalAngles(0, 0, [P(1, 1), P(2, 2)]), RuntimeError,
         CAL + "Expected at least 3 points  but the input elements are 2\n\n"),
        ("evalAngles kind 2 plane 1", lambda c: c.evalAngles(1, 2, [P(1, 1)]), RuntimeError,
         CAL + "The chosen plane (or camera) is outside the boundaries\n"),
        ("evalAngles not a list", lambda c: c.evalAngles(0, 0, (P(1, 1),)), TypeError,
         "Expected list in Cal_evalAngles"),
        ("allocAndinit [2, 3, 3]", lambda c: c.allocAndinit([2, 3, 3], 0), RuntimeError,
         CAL + "Expected 4 elements but the input elements are 3\n\n"),
        ("allocAndinit step C alone", lambda c: c.allocAndinit(None, 2), RuntimeError,
         CAL + "No parameter vector: run allocAndinit step 0 first\n\n"),
        ("findPoint None", lambda c: c.findPoint(None), ValueError,
         "invalid null reference in method 'Cal_findPoint', argument 2 of type '_Punto'"),
        ("readCfg None", lambda c: c.readCfg(None), TypeError,
         "in method 'Cal_readCfg', argument 2 of type 'char *'"),
        # Neither a flat image nor a missing one is a memory failure.
        ("setImgs all zero", lambda c: c.setImgs([np.zeros((64, 64), np.uint16)]), RuntimeError,
         CAL + FLAT % -1),
        ("setImgs constant", lambda c: c.setImgs([np.full((64, 64), 900, np.uint16)]),
         RuntimeError, CAL + FLAT % -1),
        ("getMask before images", lambda c: c.getMask(), RuntimeError, CAL + NO_IMAGE),
        ("setImgs search radius",
         lambda c: (setattr(c.data, "raggioInizialeRicerca", 32),
                    c.setImgs([np.zeros((64, 80), np.uint16)])), RuntimeError,
         CAL + "raggioInizialeRicerca 32 is outside the allowed range 3 to 31 (setImgs makes it "
         "the search half window WinW and WinH, whose whole window must fit in the 80 x 64 "
         "images)\n\n"),
        ("initFindPoint before images", lambda c: c.initFindPoint(0), RuntimeError,
         CAL + NO_IMAGE),
        ("findPoint before images", lambda c: c.findPoint(P(10, 10)), RuntimeError,
         CAL + NO_IMAGE),
    ]


@pytest.mark.parametrize("name,call,exc,text", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_refusals(name, call, exc, text):
    c = V.Cal()
    with pytest.raises(exc) as e:
        call(c)
    assert str(e.value) == text


LAYOUT = CAL + "Memory allocation\n\nExpecting 2D CONTIGUOS array with the size of the element:2\n"
IMG = np.arange(40 * 50, dtype=np.uint16).reshape(40, 50)


@pytest.mark.parametrize("image, text", [
    # Any pixel type but uint16 is named, whatever its element size or layout.
    (IMG.astype(np.float32), "float32"), (IMG.astype(np.uint8), "uint8"),
    (IMG.astype(np.int16), "int16"), (IMG.astype(np.float64), "float64"),
    (IMG.astype(np.float16), "float16"), (IMG.astype(np.int32), "int32"),
    (IMG.astype(np.uint32), "uint32"), (IMG.astype(np.complex64), "complex64"),
    (IMG.astype(bool), "bool"), (IMG.astype(object), "object"),
    # The same pixels in the other byte order would be read as other values.
    (IMG.astype(">u2"), ">u2"),
    (np.asfortranarray(IMG.astype(np.float32)), "float32"),
    (IMG.astype(np.uint8)[None], "uint8"), (IMG.astype(np.float64)[::2], "float64"),
    # uint16 arrays of the wrong layout keep the layout text.
    (np.asfortranarray(IMG), None), (IMG[None], None), (IMG[0], None), (IMG[:, ::2], None),
], ids=lambda v: v if isinstance(v, str) else None)
def test_set_imgs_names_the_pixel_type_before_the_layout(image, text):
    c = V.Cal()
    with pytest.raises(MemoryError) as e:
        c.setImgs([image])
    assert str(e.value) == (LAYOUT if text is None else
                            CAL + "expecting a uint16 array, got %s\n" % text)
    assert c.data.ImgW == 0 and c.data.ImgH == 0  # nothing taken


def test_mixed_image_sizes_refused_and_nothing_changes():
    c = planes(2)
    a, b = np.zeros((40, 50), np.uint16), np.zeros((41, 50), np.uint16)
    with pytest.raises(RuntimeError) as e:
        c.setImgs([a, b])
    assert str(e.value) == CAL + "Image 1 has 50×41 pixels, image 0 has 50×40\n"
    assert (c.data.ImgW, c.data.ImgH) == (0, 0)


def test_set_all_flag_plane_is_all_or_nothing():
    c = planes(3)
    assert c.setAllFlagPlane([0, 7, 0]) == 0
    assert c.vect.flagPlane[:3].tolist() == [0, 7, 0]
    with pytest.raises(TypeError, match="Wrong type"):
        c.setAllFlagPlane([5, "x", 5])
    assert c.vect.flagPlane[:3].tolist() == [0, 7, 0]


def test_origin_flags_and_grid_index():
    c = V.Cal()
    c.setFlagPlane(0, 0)
    c.setOriginFound(0, 0)
    assert c.vect.flagPlane[0] == 3 and c.originFound(0) == 0
    c.setFlagPlane(0, 7)
    c.setOriginFound(0, 1)
    assert c.vect.flagPlane[0] == 5 and c.originFound(0) == 1
    c.vect.W[0], c.vect.H[0] = 5, 7
    assert c.indFromCoord(0, 0, 0) == 17 and c.indFromCoord(-3, -2, 0) == 0


@pytest.mark.parametrize("kind", [0, 2, -2**31, 2**31 - 1])
def test_mask_of_a_search_without_template_is_empty(kind):
    c = V.Cal()
    c.data.FlagPos = kind
    m = c.getMask()
    assert m.shape == (0, 0) and m.dtype == np.float32


def test_flat_plane_under_the_autocorrelation_kind_is_told_as_flat(tmp_path):
    """A plane set up with a kind that needs no template, then switched to
    the autocorrelation kind: its flat image gives no template, which every
    detection says as setImgs does (not as a memory failure); nothing of
    the plane changes and nothing is written."""
    c = V.Cal()
    c.data.FlagPos = 2
    c.setImgs([np.full((64, 64), 900, np.uint16)])
    c.evalAngles(0, 0, [P(30, 30), P(40, 30), P(30, 40)])
    c.data.percorsoOut = str(tmp_path) + "/"
    c.setImgRoot(0, "flat")
    c.data.FlagPos = 1
    for call in (lambda: c.findPlane(0), c.savePoints):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == CAL + FLAT % 1
    assert c.vect.flagPlane[0] & 1  # never detected
    assert c.vect.flag is None or not (c.vect.flag == 1).any()
    assert list(tmp_path.iterdir()) == []


def test_template_window_order():
    c = V.Cal()
    assert c.setPuTrovaCC((10.9, 20, 64, -1.5), 0) == 0
    assert c.getPuTrovaCC(0) == (10.0, 20.0, 64.0, -1.0)


def test_kind2_extrapolates_along_z():
    c = planes(3)
    v = c.vect
    c.data.ImgW = c.data.ImgH = 1000
    v.z[:3] = (0, 10, 20)
    v.XOr[:2] = (100, 110)
    v.YOr[:2] = (200, 190)
    v.flagPlane[:3] = (0, 0, 7)
    assert c.evalAngles(2, 2, [P(0, 0)]) == 0
    assert (v.XOr[2], v.YOr[2]) == pytest.approx((120, 180))
    assert c.originFound(2) == 1
    v.z[1] = 0
    with pytest.raises(RuntimeError) as e:
        c.evalAngles(2, 2, [P(0, 0)])
    assert str(e.value).endswith("The coordinate z[0] is practically equal to z[1]\n\n")
    v.z[:3] = (0, 10, 20)
    v.XOr[0], v.XOr[1] = 53.0, 25.0  # 25 + 10 * (53 - 25) / -10 = -3
    v.flagPlane[2] = 7
    with pytest.raises(ValueError, match="Error guessing the coordinates of the origin"):
        c.evalAngles(2, 2, [P(0, 0)])
    assert v.XOr[2] == pytest.approx(-3) and v.flagPlane[2] == 7


def test_kind3_two_level_target():
    c = planes(3)
    v = c.vect
    c.data.ImgW = c.data.ImgH = 1000
    v.XOr[0], v.YOr[0] = 300.0, 400.0
    v.angCol[0], v.angRow[0] = 0.0, math.pi / 2
    v.dColPix[0], v.dRigPix[0] = 20, 30
    v.flagPlane[0] = 0
    assert c.evalAngles(1, 3, [P(0, 0)]) == 0
    assert (v.XOr[1], v.YOr[1]) == pytest.approx((310, 415))
    assert (v.dColPix[1], v.dRigPix[1]) == (20, 30)
    # Plane 2: the step sum 19.9 along x is truncated to 19 before scaling.
    v.angCol[1], v.angRow[1] = 0.0, math.pi / 2
    v.dColPix[1], v.dRigPix[1] = 20, 0
    c.data.dx, c.data.pasX, c.data.dy, c.data.pasY = 2.0, 10.0, 0.0, 10.0
    v.angCol[1] = math.acos(19.9 / 20)
    v.z[:3] = (0, 10, 20)
    assert c.evalAngles(2, 3, [P(0, 0)]) == 0
    X1 = 310 - 19 * 0.2
    assert v.XOr[2] == pytest.approx(X1 + 10 * (300 - X1) / -10)
    v.z[0] = v.z[1]
    with pytest.raises(RuntimeError, match=r"z\[0\] is practically equal to z\[1\]"):
        c.evalAngles(2, 3, [P(0, 0)])


def test_model_set_up_in_steps():
    c = V.Cal()
    assert c.allocAndinit([14, 1, 0.0065], 0) == 0
    assert c.data.FlagCal == 14
    with pytest.raises(RuntimeError, match="dColPix 0, dRigPix 0"):
        c.allocAndinit(None, 1)  # spacings not set yet; the vector is discarded
    assert c.allocAndinit([14, 1, 0.0065], 0) == 0
    c.data.FlagPos = 2  # a flat image has no autocorrelation template
    c.setImgs([np.zeros((1000, 1000), np.uint16)])
    c.vect.dColPix[0] = c.vect.dRigPix[0] = 20
    assert c.allocAndinit(None, 3) == 0
    assert c.data.NumCostCalib == 19 and c.vect.W[0] == 151
    k = c.vect.cost[0]
    assert (k[0], k[17], k[18]) == (0.01, 1, 0.0065)
    assert not np.delete(k[:28], [0, 17, 18]).any()
    with pytest.raises(RuntimeError, match="No parameter vector"):
        c.allocAndinit(None, 2)


def test_step_c_needs_step_b_for_the_current_vector():
    c = V.Cal()
    c.allocAndinit([1, 0, 0, 0], 0)
    with pytest.raises(RuntimeError, match="step 1 for this parameter vector"):
        c.allocAndinit(None, 2)


def test_cylinder_parameters():
    c = V.Cal()
    c.allocAndinit([30, 1, 0.0065, 50, 2, 1.33, 0.1, 0.2, 0.01, 0.02], 0)
    c.vect.dColPix[0] = c.vect.dRigPix[0] = 20
    assert c.allocAndinit(None, 3) == 0
    k = c.vect.cost[0]
    assert k[[21, 22, 23, 26, 27]].tolist() == [50, 2, 1.33, 1, 0.0065]
    assert k[17:21].tolist() == [0.1, 0.2, 0.01, 0.02]


def test_counters_written_between_allocation_and_use_are_refused():
    for attr, value in [("NCam", 3), ("Numpiani", 4), ("DimMat", 10 ** 6)]:
        c = V.Cal()
        setattr(c.data, attr, value)
        with pytest.raises(RuntimeError, match="changed since the record was allocated"):
            c.setPuTrovaCC([0, 0, 1, 1], 0)
        with pytest.raises(RuntimeError, match="changed since the record was allocated"):
            c.getCams()


def test_views_stay_valid_across_reallocation(tmp_path):
    c = V.Cal()
    z = c.vect.z
    cost = c.vect.cost
    z[0] = 100.0
    c.vect.dColPix[0] = c.vect.dRigPix[0] = 20  # the reader refuses spacings below 2
    assert c.saveCfg(0, str(tmp_path / "m.cfg")) == 0
    c.DefaultValues()
    assert z[0] == 100.0 and cost.shape == (1, 56)  # detached, still readable
    assert c.vect.z[0] == 0.0
    assert c.readCfg(str(tmp_path / "m_Mod.cfg")) == 1
    assert c.vect.z[0] == 100.0
    z[0] = 5  # writes only the detached block
    assert c.vect.z[0] == 100.0
    del c
    gc.collect()
    assert z[0] == 5 and cost.sum() == 0


def test_read_cfg_round_trip_and_missing_file(tmp_path):
    c = V.Cal()
    c.data.Numpiani_PerCam = c.data.Numpiani = 2
    c.allocAndinit([14, 1, 0.0065], 0)
    c.vect.dColPix[:2] = c.vect.dRigPix[:2] = 20
    c.allocAndinit(None, 3)
    c.vect.XOr[:2] = (12.5, 30.0)
    c.vect.YOr[:2] = (40.0, 41.0)
    c.data.ColPart, c.data.RigaPart = 3, 4
    assert c.saveCfg(0, str(tmp_path / "a.cfg")) == 0
    r = V.Cal()
    assert r.readCfg(str(tmp_path / "a_Mod.cfg")) == 1
    assert r.vect.XOr[:2].tolist() == [12.5, 30.0] and r.vect.YOr[:2].tolist() == [40.0, 41.0]
    assert r.vect.z.shape == (3,)
    missing = str(tmp_path / "none.cfg")
    with pytest.raises(RuntimeError) as e:
        r.readCfg(missing)
    assert str(e.value) == ("\n***  VeLIX   *** \n*** readCfg ***\nError opening the cfg file:" + missing
                            + " (cannot be opened: " + os.strerror(errno.ENOENT) + ")\n")
    assert r.data.Numpiani == 1 and r.getCams() == [0]  # back to the defaults, usable
    assert r.setPuTrovaCC([0, 0, 1, 1], 0) == 0


@pytest.mark.parametrize("parameters", [[1, 2, 2, 1], [2, 1, 1, 1], [3, 1, 2, 1], [14, 1, 0.0065],
                                        [22, 1, 0.0065], [33, 1, 0.0065, 50, 2, 1.33]],
                         ids=lambda p: "model%d" % p[0])
def test_model_of_a_cfg_file_is_the_model_set_up(tmp_path, parameters):
    """A model file read back sets its model up: its constants are saved as
    that model, and the file is read back by MappingFunction."""
    c = V.Cal()
    c.allocAndinit(parameters, 0)
    c.vect.dColPix[0] = c.vect.dRigPix[0] = 20
    c.allocAndinit(None, 3)
    c.data.percorsoOut = str(tmp_path) + "/"
    assert c.saveCfg(0, str(tmp_path / "a.cfg")) == 0
    r = V.Cal()
    assert r.readCfg(str(tmp_path / "a_Mod.cfg")) == 1
    assert (r.data.FlagCal, r.data.NumCostCalib) == (c.data.FlagCal, c.data.NumCostCalib)
    assert r.saveConst() == 0
    m = V.MappingFunction()
    assert m.readCal([str(tmp_path / "0.cal")]) == 0
    assert (m.flagCal, m.numCostCalib) == (parameters[0], c.data.NumCostCalib)


# ------------------------------------------------------------ target image
PITCH_MM, SCALE = 10.0, 2.4  # 24 px between dots


def render_target(shape=(200, 240), origin=(118.3, 97.6), sigma=2.0):
    """Bright Gaussian dots of a frontal pinhole camera: world (x, y, 0) maps
    to X = OX + SCALE x, Y = OY + SCALE y."""
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w]
    img = np.full(shape, 100.0)
    truth = {}
    for i in range(-6, 7):
        for j in range(-6, 7):
            X, Y = origin[0] + SCALE * PITCH_MM * i, origin[1] + SCALE * PITCH_MM * j
            if 14 <= X < w - 14 and 14 <= Y < h - 14:
                truth[(i, j)] = (X, Y)
                img += 3000 * np.exp(-((xx - X) ** 2 + (yy - Y) ** 2) / (2 * sigma ** 2))
    return img.round().astype(np.uint16), truth


def test_finds_every_dot_of_a_rendered_target():
    img, truth = render_target()
    c = V.Cal()
    c.data.FlagPos = 2
    c.data.WinW = c.data.WinH = 8
    assert c.setImgs([img]) == 0
    del img
    gc.collect()  # the Cal keeps the image alive
    o = c.findPoint(P(118, 98))
    assert (o.x, o.y) == pytest.approx((118.3, 97.6), abs=0.05)
    s = SCALE * PITCH_MM
    assert c.evalAngles(0, 0, [P(118.3, 97.6), P(118.3 + s, 97.6), P(118.3, 97.6 + s)]) == 0
    assert c.findPlane(0) == 0
    v = c.vect
    shape = (1, c.data.DimMat + 1)
    assert v.X.shape == shape and v.flag.shape == shape
    W, H = v.W[0], v.H[0]
    found = 0
    for (i, j), (X, Y) in truth.items():
        k = c.indFromCoord(j, i, 0)
        assert v.flag[0, k] == 1, (i, j)
        assert abs(v.X[0, k] - X) < 0.1 and abs(v.Y[0, k] - Y) < 0.1, (i, j)
        found += 1
    assert found == len(truth) == int((v.flag[0] == 1).sum())
    assert (W, H) != (2, 2)


def test_find_point_rounds_to_the_nearest_pixel():
    img, _ = render_target()
    c = V.Cal()
    c.data.FlagPos = 2
    c.data.WinW = c.data.WinH = 3
    c.setImgs([img])
    # The window around the rounded pixel holds the dot's peak only when the
    # rounding is to the nearest pixel: (116.5, 95.5) -> column 117, row 96.
    o = c.findPoint(P(116.5, 95.5))
    assert (o.x, o.y) == pytest.approx((118.3, 97.6), abs=0.05)
    with pytest.raises(ValueError, match="Point not found"):
        c.findPoint(P(-0.6, 3.2))


@pytest.mark.parametrize("model,text", [
    ("[17 0 0 ]", "Error unknown mapping function in file: "),
    ("[14 ]", "Error verify the number of parameters for the Pinhole"),
])
def test_read_cfg_reader_codes_that_are_not_lines(tmp_path, model, text):
    c = V.Cal()
    c.vect.dColPix[0] = c.vect.dRigPix[0] = 20
    c.saveCfg(0, str(tmp_path / "m.cfg"))
    path = tmp_path / "m_Mod.cfg"
    path.write_text(path.read_text().replace("[14 0 0  ]", model))
    with pytest.raises(RuntimeError) as e:
        c.readCfg(str(path))
    assert text in str(e.value) and "Error reading line" not in str(e.value)
    assert c.data.FlagCal == 14 and c.vect.flagPlane[0] == 7  # defaults again


# ------------------------------------------------------------ finder settings
# A finder made with FlagPos 6 and side 25 on a rendered target; then one
# setting is written and every entry that detects is tried. In a child: a
# search through buffers of another size would crash the interpreter.
FINDER_CHILD = """
import json, os, time
import VeLIX_PIV as V
import calib_scene as S

field, value, out_dir = %r, %r, %r
X0, Y0 = (float(t) for t in S.project(0.0, 0.0, 0.0))
cal = V.Cal()
cal.data.FlagPos = 6
cal.setImgs([S.render(0.0, 3)])
cal.evalAngles(0, 0, S.reference_points(1))  # the position at z = 0
cal.findPoint(S._point(X0, Y0))
assert cal.data.DimWinCC == 25
cal.data.percorsoOut = out_dir + "/"
cal.setImgRoot(0, "plane0")
setattr(cal.data, field, value)
out = {}
def attempt(name, call):
    try:
        out[name] = ["ok", call()]
    except Exception as e:
        out[name] = [type(e).__name__, str(e)]
def point():
    q = cal.findPoint(S._point(X0 + 2.3, Y0 - 1.7))
    return [q.x - X0, q.y - Y0]
def plane():
    cal.findPlane(0)
    return int((cal.vect.flag[0] == 1).sum())
def calibrate():
    r = cal.calibrate(None)
    while cal.flagWorking:
        time.sleep(0.01)
    return r
attempt("findPoint", point)
attempt("findPlane", plane)
attempt("getMask", lambda: list(cal.getMask().shape))
attempt("initFindPoint", lambda: cal.initFindPoint(0))
attempt("calibrate", calibrate)
attempt("savePoints", lambda: [cal.savePoints()] + sorted(os.listdir(out_dir)))
out["DimWinCC"] = cal.data.DimWinCC
print("R " + json.dumps(out))
"""

WIN = ("%s %d is outside the allowed range 3 to 511 (a search half window whose whole window, "
       "2 %s + 1 pixels, fits in the image %s of 1024 pixels)\n")
KIND = "FlagPos %d is not a search kind: allowed -6 to -1 (dark dots) and 1 to 6 (bright dots)\n"
SIDE = ("DimWinCC %d is not a side of the correlation template: allowed 9, 15, 21, 25, 35, 45, "
        "63, 75, 81, 105, 125 (the side follows WinW and WinH when the finder is prepared)\n")
FINDER_CASES = [
    ("FlagPos", 99, KIND % 99), ("FlagPos", 0, KIND % 0), ("FlagPos", -7, KIND % -7),
    ("WinW", 2, WIN % ("WinW", 2, "WinW", "width")),
    ("WinW", 512, WIN % ("WinW", 512, "WinW", "width")),
    ("WinH", -5, WIN % ("WinH", -5, "WinH", "height")),
    ("WinH", 10 ** 6, WIN % ("WinH", 10 ** 6, "WinH", "height")),
    ("DimWinCC", 22, SIDE % 22), ("DimWinCC", 0, SIDE % 0), ("DimWinCC", 10 ** 6, SIDE % 10 ** 6),
    # Valid sides written over the finder: it is rebuilt (the side follows
    # the window again) and finds the right dot.
    ("DimWinCC", 9, None), ("DimWinCC", 21, None), ("DimWinCC", 125, None),
]


@pytest.mark.parametrize("field,value,text", FINDER_CASES,
                         ids=["%s=%s" % c[:2] for c in FINDER_CASES])
def test_finder_settings_written_after_the_finder_was_made(tmp_path, field, value, text):
    out = run_child(FINDER_CHILD % (field, value, str(tmp_path)))
    got = json.loads([line for line in out.splitlines() if line.startswith("R ")][0][2:])
    if text is None:
        dx, dy = got["findPoint"][1]
        assert got["findPoint"][0] == "ok" and math.hypot(dx, dy) < 0.05
        assert got["findPlane"] == ["ok", 49]  # the 7 x 7 rendered dots
        assert got["getMask"] == ["ok", [1, 25, 25]]
        assert got["initFindPoint"] == ["ok", 0]
        assert got["calibrate"] == ["ok", 0]  # one plane: the check would refuse it
        assert got["savePoints"] == ["ok", [0, "Punti_0.csv", "plane0.csv"]]
        assert got["DimWinCC"] == 25
        return
    refused = ["RuntimeError", CAL + text + "\n"]
    # savePoints detects every plane again: named before anything is written.
    for entry in ("findPoint", "findPlane", "initFindPoint", "calibrate", "savePoints"):
        assert got[entry] == refused, entry
    # Only the correlation kinds have a template to show.
    assert got["getMask"] == (["ok", [0, 0]] if field == "FlagPos" else refused)
