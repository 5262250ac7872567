"""Background removal from Python (AniDif): defaults, views, refusals,
lifetimes of views and records, and results against a NumPy reference of
the diffusion scheme."""
import gc

import numpy as np
import pytest

import VeLIX_PIV as v

HEAD = "\n***  VeLIX   *** \n*** Anisotropic Diffusion ***\n"


def diffuse_reference(img, n_it, K, lam, s, square=False, periodic=False):
    """NumPy version of the scheme (independent of the module): nIt - 1
    explicit steps on the interior; h = (M/I, or 1e8 for I <= 1e-8) / K with
    M the neighbour mean (centre excluded) over a diamond or square of
    half-width s, neighbours outside the image mirrored or wrapped."""
    I = img.astype(np.float64)
    H, W = I.shape
    offs = [(a, b) for a in range(-s, s + 1) for b in range(-s, s + 1)
            if (a, b) != (0, 0) and (square or abs(a) + abs(b) <= s)]
    mode = "wrap" if periodic else "symmetric"
    for _ in range(n_it - 1):
        P = np.pad(I, s, mode=mode)
        M = sum(P[s + a:s + a + H, s + b:s + b + W] for a, b in offs) / len(offs)
        c = I[1:-1, 1:-1]
        with np.errstate(divide="ignore", invalid="ignore"):
            h = np.where(c <= 1e-8, 1e8, M[1:-1, 1:-1] / np.where(c <= 1e-8, 1, c)) / K

        def f(d):
            return d / (1 + (h * d) ** 2)
        dW = I[1:-1, :-2] - c
        dE = I[1:-1, 2:] - c
        dN = I[:-2, 1:-1] - c
        dS = I[2:, 1:-1] - c
        new = c + lam * (((f(dW) + f(dE)) + f(dN)) + f(dS))
        I = I.copy()
        I[1:-1, 1:-1] = new
    return I


def make(threads=1):
    """An AniDif on few threads: the tests run beside other work, where a
    team of every processor spends its time waiting at barriers."""
    a = v.AniDif()
    a.data.numThreads = threads
    return a


def bright_square(shape=(64, 64), seed=3):
    rng = np.random.default_rng(seed)
    img = (200 + 20 * rng.random(shape)).astype(np.uint16)
    img[20:30, 24:34] = 3000
    return img


def test_defaults_and_views():
    a = v.AniDif()
    d = a.data
    assert (d.nIt, d.K, d.lam, d.semiLen, d.numBoxes, d.flagFilter, d.flagBC, d.numThreads) == \
        (300, 2.0, 0.2, 2, 0, 0, 0, 0)
    assert a.indBoxes.shape == (8, 4) and a.indBoxes.dtype == np.int32
    assert not a.indBoxes.any() and a.indBoxes.flags.c_contiguous and a.indBoxes.flags.writeable
    assert a.boxAverage is None
    assert a.SizeOfReal() == 8
    a.indBoxes[0] = (10, 10, 50, 50)  # the view is the record's table
    b = v.AniDif()
    b.data.indBoxes = a.data.indBoxes
    assert tuple(b.indBoxes[0]) == (10, 10, 50, 50)


def test_constant_image_comes_back_zero():
    a = make()
    a.data.nIt = 20
    img = np.full((40, 50), 1234, np.uint16)
    assert a.initAll(img) == 0
    assert a.run(img) == 0
    assert img.dtype == np.uint16 and not img.any()


@pytest.mark.parametrize("square,periodic", [(False, False), (True, False), (False, True)])
def test_result_matches_numpy_reference(square, periodic):
    a = make(threads=2)
    d = a.data
    # K of a few hundred grey levels: the background diffuses strongly.
    d.nIt, d.K, d.lam, d.semiLen = 6, 500.0, 0.25, 2
    d.flagFilter, d.flagBC = int(square), int(periodic)
    img = bright_square()
    raw = img.copy()
    a.initAll(img)
    a.run(img)
    ref = diffuse_reference(raw, 6, 500.0, 0.25, 2, square, periodic)
    expect = np.abs(raw.astype(np.int64) - np.floor(np.clip(ref, 0, 65535) + 0.5)).astype(np.uint16)
    # Sums in another order may move a value across a .5 boundary: at most
    # one grey level, on very few pixels.
    diff = np.abs(img.astype(np.int64) - expect)
    assert diff.max() <= 1 and np.count_nonzero(diff) <= 2
    assert img.max() > 500  # the edges of the square stand out


def test_box_average_column_zero_is_the_raw_mean_and_later_columns_follow():
    a = make()
    a.data.nIt = 8
    a.data.numBoxes = 1
    a.indBoxes[0] = (10, 10, 50, 50)
    img = bright_square()
    raw = img.copy()
    a.initAll(img)
    assert a.boxAverage.shape == (1, 8) and a.boxAverage.dtype == np.float64
    a.run(img)
    assert abs(a.boxAverage[0, 0] - raw[10:50, 10:50].mean()) < 1e-12
    ref = diffuse_reference(raw, 8, 2.0, 0.2, 2)
    assert abs(a.boxAverage[0, 7] - ref[10:50, 10:50].mean()) < 1e-9


def test_more_boxes_at_the_same_passes_rebuild_the_view():
    a = make()
    a.data.nIt = 4
    a.data.numBoxes = 1
    a.indBoxes[0] = (1, 1, 5, 5)
    a.indBoxes[1] = (5, 5, 9, 9)
    img = bright_square((16, 16))
    a.initAll(img)
    old = a.boxAverage
    a.data.numBoxes = 2
    a.initAll(img)
    assert a.boxAverage.shape == (2, 4)
    a.run(img.copy())
    a.boxAverage[:] = 1.0  # the whole view is writable memory of the record
    assert old.shape == (1, 4)
    old[:] = 2.0  # the earlier view stays readable and writable, detached
    assert (a.boxAverage == 1.0).all()
    a.data.numBoxes = 0
    a.initAll(img)
    assert a.boxAverage is None


ERRORS = [
    # (what to change, image, exception, detail)
    ({}, np.zeros((8, 8), np.float32), RuntimeError, "expecting a uint16 array"),
    ({}, [[1, 2], [3, 4]], RuntimeError, "expecting a NumPy array"),
    ({}, np.zeros(8, np.uint16), RuntimeError, "wrong number of dimension in the array"),
    ({}, np.zeros((8, 16), np.uint16)[:, ::2], RuntimeError, "expecting a 2D CONTIGUOS array"),
    ({"semiLen": 21}, np.zeros((30, 30), np.uint16), RuntimeError,
     "Error in :\nThe half width is to large)"),
    ({"semiLen": 0}, np.zeros((30, 30), np.uint16), RuntimeError,
     "Error in :\nThe diffusion parameters are not valid: passes >= 1, K > 0, lam >= 0, "
     "half width >= 1 and threads >= 0 are needed"),
    ({"numBoxes": 9}, np.zeros((30, 30), np.uint16), RuntimeError, None),
    # An image needs semiLen + 1 rows and columns; the text is the façade's
    # own (code -604 speaks of a job's configuration file).
    ({}, np.zeros((1, 1), np.uint16), RuntimeError,
     "The image of 1 rows and 1 columns is too small for semiLen 2: at least 3 rows and "
     "columns are needed"),
    ({}, np.zeros((2, 30), np.uint16), RuntimeError,
     "The image of 2 rows and 30 columns is too small for semiLen 2: at least 3 rows and "
     "columns are needed"),
    ({"semiLen": 20}, np.zeros((30, 20), np.uint16), RuntimeError,
     "The image of 30 rows and 20 columns is too small for semiLen 20: at least 21 rows and "
     "columns are needed"),
    ({"numBoxes": 1}, np.zeros((30, 30), np.uint16), RuntimeError,
     "Error in :\nThe indexes of the boxes should be ordered [xMin,yMin,xMax, yMax] and "
     "should be smaller than the image dimension"),
]


@pytest.mark.parametrize("change,image,exc,detail", ERRORS)
def test_init_all_refusals(change, image, exc, detail):
    a = make()
    for k, val in change.items():
        setattr(a.data, k, val)
    with pytest.raises(exc) as e:
        a.initAll(image)
    assert str(e.value).startswith(HEAD)
    if detail is not None:
        assert str(e.value) == HEAD + detail + "\n"
    assert a.boxAverage is None


@pytest.mark.parametrize("n_it,accepted", [(100000, True), (100001, False)])
def test_passes_at_the_bound(n_it, accepted):
    """nIt up to 100000 is prepared (not run: a small image, no boxes);
    one more is refused by initAll and, after a valid initAll, by run."""
    text = HEAD + "nIt is %d, above the limit of 100000 passes\n" % n_it
    img = np.full((4, 4), 7, np.uint16)
    a = make()
    a.data.nIt = n_it
    if accepted:
        assert a.initAll(img) == 0
    else:
        with pytest.raises(RuntimeError) as e:
            a.initAll(img)
        assert str(e.value) == text
    b = make()
    b.data.nIt = 5
    assert b.initAll(img) == 0
    b.data.nIt = n_it
    with pytest.raises(RuntimeError) as e:
        b.run(img)
    # Accepted counts reach the check that they match what initAll sized.
    assert ("changed after initAll" in str(e.value)) if accepted else str(e.value) == text
    assert (img == 7).all()


def test_smallest_image_for_the_half_width_and_a_later_wider_one():
    a = make()
    a.data.nIt = 3
    img = np.full((3, 3), 50, np.uint16)  # semiLen 2 needs 3 rows and columns
    assert a.initAll(img) == 0 and a.run(img) == 0 and not img.any()
    a.data.semiLen = 3
    img[...] = 50
    with pytest.raises(RuntimeError) as e:
        a.run(img)
    assert str(e.value) == HEAD + (
        "The image of 3 rows and 3 columns is too small for semiLen 3: at least 4 rows and "
        "columns are needed\n")
    assert (img == 50).all()


def prepared(shape=(32, 32)):
    a = make()
    a.data.nIt = 5
    a.initAll(np.zeros(shape, np.uint16))
    return a


RUN_REFUSALS = [
    ("other shape", lambda: np.full((32, 31), 7, np.uint16), "expected the dimension 1 to be different"),
    ("other rows", lambda: np.full((31, 32), 7, np.uint16), "expected the dimension 2 to be different"),
    ("other dtype", lambda: np.full((32, 32), 7, np.int16), "expecting a uint16 array"),
    ("not contiguous", lambda: np.full((32, 64), 7, np.uint16)[:, ::2],
     "expecting a 2D CONTIGUOS array"),
    ("read-only", lambda: np.lib.stride_tricks.as_strided(np.full((32, 32), 7, np.uint16),
                                                         writeable=False),
     "expecting a writeable uint16 array"),
]


@pytest.mark.parametrize("name,build,detail", RUN_REFUSALS, ids=[r[0] for r in RUN_REFUSALS])
def test_run_refuses_arrays_it_cannot_fill(name, build, detail):
    a = prepared()
    img = build()
    before = img.copy()
    with pytest.raises(RuntimeError) as e:
        a.run(img)
    assert str(e.value) == HEAD + detail + "\n"
    np.testing.assert_array_equal(img, before)
    good = np.full((32, 32), 7, np.uint16)
    assert a.run(good) == 0 and not good.any()  # the object still works


def test_run_refuses_before_init_and_after_parameter_changes():
    a = make()
    img = np.full((32, 32), 9, np.uint16)
    with pytest.raises(RuntimeError, match="call initAll first"):
        a.run(img)
    a.data.nIt = 5
    a.indBoxes[0] = (1, 1, 4, 4)
    a.initAll(img)
    for name, value in (("nIt", 6), ("numBoxes", 1)):
        setattr(a.data, name, value)
        with pytest.raises(RuntimeError, match="changed after initAll"):
            a.run(img)
        assert (img == 9).all()
        setattr(a.data, name, 5 if name == "nIt" else 0)
    a.data.semiLen = 40
    with pytest.raises(RuntimeError) as e:
        a.run(img)
    assert str(e.value) == HEAD + "Error in :\nThe half width is to large)\n"
    a.data.semiLen = 2
    assert a.run(img) == 0


def test_assigned_record_keeps_matrices_and_size():
    a = make()
    img = bright_square()
    a.data.nIt = 5
    a.initAll(img.copy())
    b = v.AniDiff()
    b.nIt, b.K, b.lam, b.semiLen = 5, 100, 0.2, 2
    a.data = b
    out = img.copy()
    assert a.run(out) == 0
    ref = make()
    ref.data = b
    ref.initAll(img.copy())
    expect = img.copy()
    ref.run(expect)
    np.testing.assert_array_equal(out, expect)
    a.data = v.AniDiff()  # zero parameters
    with pytest.raises(RuntimeError) as e:
        a.run(img.copy())
    assert str(e.value) == HEAD + (
        "Error in :\nThe diffusion parameters are not valid: passes >= 1, K > 0, lam >= 0, "
        "half width >= 1 and threads >= 0 are needed\n")


def test_views_outlive_reallocation_and_the_facade():
    a = make()
    a.data.nIt = 3
    a.data.numBoxes = 1
    a.indBoxes[0] = (1, 1, 4, 4)
    img = np.full((8, 8), 5, np.uint16)
    a.initAll(img)
    avg = a.boxAverage
    boxes = a.indBoxes
    a.data.nIt = 6
    a.initAll(img)  # a new matrix; the old view keeps the old one
    a.run(img.copy())
    assert avg.shape == (1, 3) and a.boxAverage.shape == (1, 6)
    avg[:] = 1.5
    assert (avg == 1.5).all()
    assert a.boxAverage[0, 0] == 5.0
    del a
    gc.collect()
    boxes[0, 0] = 2  # the record's table, kept by the view
    assert tuple(boxes[0]) == (2, 1, 4, 4)
    avg[:] = 2.5
    assert (avg == 2.5).all()
