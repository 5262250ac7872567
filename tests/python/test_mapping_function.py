"""MappingFunction: points through pinhole ".cal" files written from known
constants. The frontal camera has a closed form (X = cx + f x / (Tz + z) / pix);
the tilted one is checked by the world -> image -> world round trip."""
import errno
import os

import numpy as np
import pytest

import VeLIX_PIV as V

F, PIX, TZ, CX, CY = 50.0, 0.01, 1000.0, 320.0, 240.0


def write_cal(path, angles=(0.0, 0.0, 0.0), T=(0.0, 0.0, TZ), model=14, count=19):
    k = np.zeros(19)
    k[1] = 1
    k[2:5] = angles
    k[5:8] = T
    k[8] = F
    k[9:11] = (CX, CY)
    k[17] = 1
    k[18] = PIX
    with open(path, "w") as fh:
        fh.write("%SP00015\n" + f"{model}, model\n{count}, constants\n")
        fh.writelines(f"{v:.14e},\n" for v in k)
    return str(path)


@pytest.fixture
def two_cams(tmp_path):
    a = write_cal(tmp_path / "cam0.cal")
    b = write_cal(tmp_path / "cam1.cal", angles=(0.1, -0.2, 0.05), T=(10.0, -5.0, 900.0),
                  count=7)  # the model fixes the count, whatever the file says
    m = V.MappingFunction()
    assert m.readCal([a, b]) == 0
    return m


def grid(dtype=np.float64):
    x, y = np.meshgrid(np.linspace(-40, 40, 10), np.linspace(-30, 30, 5))
    z = np.repeat([0.0, 5.0, -7.5, 12.0, 20.0], 10)
    return np.ascontiguousarray(np.c_[x.ravel(), y.ravel(), z], dtype=dtype)  # (50, 3)


def message(exc):
    return str(exc.value)


def test_read_two_pinhole_files(two_cams):
    assert (two_cams.nCam, two_cams.numCostCalib, two_cams.flagCal) == (2, 19, 14)


def test_frontal_camera_matches_closed_form(two_cams):
    P = grid()
    img = two_cams.worldToImg(P, 0, None)
    s = F / (TZ + P[:, 2]) / PIX
    np.testing.assert_allclose(img[:, 0], CX + P[:, 0] * s, atol=1e-9)
    np.testing.assert_allclose(img[:, 1], CY + P[:, 1] * s, atol=1e-9)
    p = two_cams.worldToImgPoint([10.0, 20.0, 30.0], 0)
    assert (p.x, p.y) == pytest.approx((CX + 10 * F / (TZ + 30) / PIX, CY + 20 * F / (TZ + 30) / PIX))


@pytest.mark.parametrize("dtype,tol", [(np.float64, 1e-3), (np.float32, 1e-2)])
@pytest.mark.parametrize("camera", [0, 1, -1])
def test_round_trip(two_cams, dtype, tol, camera):
    P = grid(dtype)
    img = two_cams.worldToImg(P, camera, None)
    assert img.dtype == dtype
    z = np.ascontiguousarray(P[:, 2])
    back = two_cams.imgToWorld(img, camera, z)
    assert back.dtype == dtype
    cams = back if camera == -1 else back[None]
    assert cams.shape[1:] == (50, 3)
    for c in cams:
        np.testing.assert_allclose(c[:, :2], P[:, :2], atol=tol)
        np.testing.assert_array_equal(c[:, 2], P[:, 2])
    # The full result handed back is inverted again in place.
    again = two_cams.imgToWorld(img, camera, back)
    assert again is back


def test_matching_out_is_filled_in_place(two_cams):
    P = grid()
    out = np.zeros((50, 2))
    assert two_cams.worldToImg(P, 0, out) is out
    assert out[0, 0] != 0
    ro = np.zeros((50, 2))
    ro.flags.writeable = False
    assert two_cams.worldToImg(P, 0, ro) is not ro  # never written
    assert not ro.any()
    f32 = two_cams.worldToImg(P.astype(np.float32), 0, out)
    assert f32.dtype == np.float32 and f32 is not out
    # An out in the other byte order is not written in place: a new result.
    swapped = np.zeros((50, 2), ">f8")
    new = two_cams.worldToImg(P, 0, swapped)
    assert new is not swapped and not swapped.any()
    np.testing.assert_array_equal(new, out)


def test_read_only_full_result_is_refused(two_cams):
    P = grid()
    img = two_cams.worldToImg(P, 0, None)
    ro = np.zeros((50, 3))
    ro.flags.writeable = False
    with pytest.raises(RuntimeError, match="Last argument expecting a writeable array"):
        two_cams.imgToWorld(img, 0, ro)


def test_utf8_path_opens(tmp_path):
    path = write_cal(tmp_path / "caméra0.cal")
    m = V.MappingFunction()
    assert m.readCal([path]) == 0 and m.nCam == 1
    import pathlib
    assert m.readCal((pathlib.Path(path),)) == 0


HEAD = "\n***  VeLIX   *** \n*** Calibration ***\n"


@pytest.mark.parametrize("call,exc,text", [
    (lambda m: m.worldToImg(np.zeros((5, 4)), 0, None), RuntimeError,
     "First argument expecting a matrix with exactly 3 columns"),
    (lambda m: m.worldToImg(np.zeros(5), 0, None), RuntimeError, "First argument expecting a 2D array"),
    (lambda m: m.worldToImg(np.zeros((5, 6))[:, ::2], 0, None), RuntimeError,
     "First argument expecting 2D CONTIGUOS array"),
    (lambda m: m.worldToImg(np.zeros((5, 3), np.int32), 0, None), RuntimeError,
     "First argument expecting a float array"),
    # Floats in the other byte order would be read as other numbers.
    (lambda m: m.worldToImg(np.ones((5, 3), ">f8"), 0, None), RuntimeError,
     "First argument expecting a float array"),
    (lambda m: m.imgToWorld(np.ones((4, 2), ">f4"), 0, np.zeros(4, np.float32)), RuntimeError,
     "First argument expecting a float array"),
    (lambda m: m.imgToWorld(np.zeros((3, 4, 2)), -1, np.zeros(4)), RuntimeError,
     "First argument expecting a 3D array of dimension(2,xx,2) "),
    (lambda m: m.imgToWorld(np.zeros((4, 2)), 0, np.zeros(5)), RuntimeError,
     "Last argument expecting a 1D or 2D or 3D (if cam=-1) array or wrong number of points"),
    (lambda m: m.imgToWorld(np.zeros((4, 2)), 0, np.zeros(4, np.float32)), RuntimeError,
     "Last argument expecting a float array"),
    (lambda m: m.imgToWorld(np.zeros((4, 2)), 0, np.zeros(4, ">f8")), RuntimeError,
     "Last argument expecting a float array"),
    (lambda m: m.worldToImgPoint([0, 0, 0], 5), RuntimeError,
     "The camera number should be in the interval [0,1]\n"),
    (lambda m: m.imgToWorldPoint([100, 200, 3], 0.0, 0), RuntimeError,
     "Expected 2 elements but the input elements are 3\n"),
    (lambda m: m.worldToImgPoint([0, "a", 0], 0), TypeError, "Wrong type"),
    (lambda m: m.worldToImgPoint((0, 0, 0), 0), TypeError, "Input should be a list"),
])
def test_refusals(two_cams, call, exc, text):
    with pytest.raises(exc) as e:
        call(two_cams)
    assert message(e).endswith(text + "\n")


def test_counters_written_from_python_are_refused(two_cams):
    two_cams.nCam = 50  # would read past the constant tables
    with pytest.raises(RuntimeError, match="changed since readCal"):
        two_cams.worldToImg(grid(), -1, None)
    two_cams.nCam = 2
    assert two_cams.worldToImg(grid(), -1, None).shape == (2, 50, 2)


@pytest.mark.parametrize("names,exc,text", [
    ("a.cal", TypeError, "\n***  VeLIX   *** \n*** General Error ***\nInput should be a list\n"),
    ([], RuntimeError, HEAD + "The minimum number of cameras is 1\n"),
])
def test_read_cal_refusals(names, exc, text):
    m = V.MappingFunction()
    with pytest.raises(exc) as e:
        m.readCal(names)
    assert message(e) == text


def test_read_cal_file_errors_leave_nothing_loaded(tmp_path):
    a = write_cal(tmp_path / "a.cal")
    b = write_cal(tmp_path / "b.cal", model=10)
    bad = tmp_path / "bad.cal"
    bad.write_text("%SP00015\n14, model\n19, constants\n1.0,\nxx,\n")
    m = V.MappingFunction()
    for names, text in [([a, b], "Error Wrong calibration type for camera:1"),
                        ([str(tmp_path / "none.cal")], "Error opening the cfg file:" + str(tmp_path / "none.cal")
                         + " (cannot be opened: " + os.strerror(errno.ENOENT) + ")"),
                        ([str(bad)], f"Error reading line 5 of cfg file {bad}")]:
        with pytest.raises(RuntimeError) as e:
            m.readCal(names)
        assert message(e) == HEAD + text + "\n"
        assert m.nCam == -1
        with pytest.raises(RuntimeError, match="The Calibration constants are not set"):
            m.worldToImg(grid(), 0, None)


def test_unmappable_points_come_back_as_nan(two_cams):
    # An image point far outside any sensible view on a plane the camera
    # sees edge-on cannot be inverted: NaN, and the next point still inverts.
    P = grid()[:3]
    img = two_cams.worldToImg(P, 0, None)
    img = np.vstack([img[:1], [[np.nan, np.nan]], img[1:]])
    z = np.r_[P[:1, 2], 0.0, P[1:, 2]]
    back = two_cams.imgToWorld(np.ascontiguousarray(img), 0, z)
    assert np.isnan(back[1, :2]).all()
    np.testing.assert_allclose(back[[0, 2, 3], :2], P[:, :2], atol=1e-3)
