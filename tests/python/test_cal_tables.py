"""Calibration constant tables that do not fit the layout of their own model,
through every Python entry that loads one: MappingFunction.readCal, a
StereoBase reading its two ".cal" files, and setCalConst; and Cal.saveConst,
which writes no file its readers would refuse. Each refusal runs
in a child process, so a table that still wrote or read past its end fails
only its own case. A table that fits maps as the model's published formula
says (NumPy evaluation of the tensor-product polynomial)."""
import json

import numpy as np
import pytest

import VeLIX_PIV as v
import stereo_rig as rig

from conftest import run_child

HEAD = "\n***  VeLIX   *** \n*** "


def spline_table(n, offset):
    """B-spline constants: n values, forward table of empty blocks at offset."""
    c = [0.0] * n
    c[1], c[3] = offset, 3
    return c


def poly_table(degrees, count):
    c = [0.5] * count
    c[1:4] = degrees
    return c


# (id, model, constants that do not fit, constants of the same model and
# count that fit, stored constant at fault (-1: the count), reason)
TABLES = [
    ("model1", 1, poly_table([3, 3, 3], 6), poly_table([0, 0, 0], 6), -1,
     "the degrees (3, 3, 3) of model 1 need 44 constants, the table holds 6"),
    ("model3", 3, poly_table([3, 3, 3], 6), poly_table([0, 0, 0], 6), -1,
     "the degrees (3, 3, 3) of model 3 need 132 constants, the table holds 6"),
    ("spline", 100, spline_table(40, 60), spline_table(40, 28), 1,
     "the forward table at offset 60 does not fit in the 40 constants"),
]


def write_cal(path, model, constants, count=None):
    """A ".cal" file: tag (line 1), model (2), count (3), constant i on line 4 + i."""
    with open(path, "w") as fh:
        fh.write("%SP00015\n" + f"{model}, type\n{len(constants) if count is None else count}, n\n")
        fh.writelines(f"{x:.14e},\n" for x in constants)
    return str(path)


def line_of(fault):
    return 3 if fault < 0 else 4 + fault


def child_refusal(body, **values):
    """Runs body (which sets `call`) in a child; returns the type and text of
    what call raised and the lines the child printed before."""
    out = run_child("import json, VeLIX_PIV as v\n" +
                    "".join(f"{k} = {json.dumps(x)}\n" for k, x in values.items()) +
                    body + """
try:
    call()
    print(json.dumps(["returned", ""]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
""")
    lines = out.strip().splitlines()
    return (*json.loads(lines[-1]), lines[:-1])


@pytest.mark.parametrize("case", TABLES, ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("camera", [0, 1])
def test_mapping_function_refuses_a_table_that_does_not_fit(tmp_path, case, camera):
    name, model, bad, good, fault, reason = case
    files = [write_cal(tmp_path / f"c{k}.cal", model, bad if k == camera else good)
             for k in (0, 1)]
    kind, text, printed = child_refusal("""
m = v.MappingFunction()
def call():
    try:
        m.readCal(files)
    finally:
        print(m.nCam)
""", files=files)
    assert kind == "RuntimeError"
    assert text == (HEAD + "Calibration ***\n"
                    f"Error reading line {line_of(fault)} of cfg file {files[camera]}: the "
                    f"constants of camera {camera} do not fit calibration type {model}, "
                    f"{reason}\n")
    assert printed == ["-1"]  # nothing loaded


def test_mapping_function_refusal_leaves_nothing_loaded(tmp_path):
    bad = write_cal(tmp_path / "bad.cal", 3, TABLES[1][2])
    m = v.MappingFunction()
    with pytest.raises(RuntimeError):
        m.readCal([bad])
    assert m.nCam == -1
    with pytest.raises(RuntimeError, match="The Calibration constants are not set"):
        m.worldToImg(np.zeros((2, 3)), 0, None)


@pytest.mark.parametrize("count", [0, 100001, 2 ** 31 - 1])
def test_mapping_function_count_outside_the_bound(tmp_path, count):
    path = write_cal(tmp_path / "big.cal", 100, [], count=count)
    m = v.MappingFunction()
    with pytest.raises(RuntimeError) as e:
        m.readCal([path])
    assert str(e.value) == HEAD + f"Calibration ***\nError reading line 3 of cfg file {path}\n"
    # Comment lines count: the count line is then the fourth.
    with open(path, "w") as fh:
        fh.write(f"%SP00015\n100, type\n% comment\n{count}, n\n")
    with pytest.raises(RuntimeError) as e:
        m.readCal([path])
    assert str(e.value).endswith(f"Error reading line 4 of cfg file {path}\n")


def test_fitting_tensor_polynomial_maps_as_its_formula(tmp_path):
    """Model 3, degrees (1, 2, 1): M = 12 monomials x^i y^j z^k, k outermost,
    i innermost; X and Y are their sums with the stored coefficients."""
    rng = np.random.default_rng(3)
    deg = (1, 2, 1)
    M = 2 * 3 * 2
    coef = rng.uniform(-1, 1, 2 * M)
    table = [0.0, *deg, *coef]
    P = rng.uniform(-2, 2, (7, 3))
    mono = np.array([[p[0] ** i * p[1] ** j * p[2] ** k
                      for k in range(deg[2] + 1) for j in range(deg[1] + 1)
                      for i in range(deg[0] + 1)] for p in P])
    want = np.c_[mono @ coef[:M], mono @ coef[M:]]
    m = v.MappingFunction()
    assert m.readCal([write_cal(tmp_path / "t.cal", 3, table)]) == 0
    np.testing.assert_allclose(m.worldToImg(np.ascontiguousarray(P), 0, None), want,
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(m.worldToImg(P.astype(np.float32), 0, None), want, atol=1e-4)


@pytest.mark.parametrize("case", TABLES, ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("camera", [0, 1])
def test_save_const_writes_no_table_that_does_not_fit(tmp_path, case, camera):
    name, model, bad, good, fault, reason = case
    c = v.Cal()
    d = c.data
    d.NCam = d.Numpiani = 2
    assert c.allocAndinit([model, 0, 0, 0], 0) == 0
    d.NumCostCalib = len(good)  # the count of the spline's table; the polynomials' already
    c.vect.dColPix[:2] = c.vect.dRigPix[:2] = 20
    assert c.allocAndinit(None, 1) == 0 and d.NumCostCalib == len(good)
    d.percorsoOut = str(tmp_path) + "/"
    for k in (0, 1):
        c.vect.cost[k, :len(good)] = bad if k == camera else good
    with pytest.raises(RuntimeError) as e:
        c.saveConst()
    assert str(e.value) == (HEAD + f"Calibration ***\nThe constants of camera {camera} do not "
                            f"fit calibration type {model}, {reason}: no constants file "
                            "written\n\n")
    assert list(tmp_path.iterdir()) == []
    # The same record with tables that fit: saved, and read back as saved.
    c.vect.cost[camera, :len(good)] = good
    assert c.saveConst() == 0
    m = v.MappingFunction()
    assert m.readCal([str(tmp_path / "0.cal"), str(tmp_path / "1.cal")]) == 0
    assert (m.flagCal, m.numCostCalib) == (model, len(good))


@pytest.mark.parametrize("case", TABLES, ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("camera", [0, 1])
def test_stereo_refuses_a_cal_file_that_does_not_fit(tmp_path, case, camera):
    name, model, bad, good, fault, reason = case
    for k in (0, 1):
        write_cal(tmp_path / f"cam{k}.cal", model, bad if k == camera else good)
    kind, text, printed = child_refusal("""
s = v.StereoBase()
s.RAZOIn.percorsocal = folder
s.RAZOIn.nomecal = "cam"
def call():
    try:
        s.readCalConst()
    finally:
        # Nothing half read stays: the common zone still asks for constants.
        try:
            s.evalCommonZone()
        except RuntimeError as e:
            print("zone:", "needs both cameras' calibration constants" in str(e))
""", folder=str(tmp_path) + "/")
    assert kind == "RuntimeError"
    assert text == (HEAD + "readCfg ***\n"
                    f"Error reading line {line_of(fault)} of cfg file "
                    f"{tmp_path}/cam{camera}.cal\n")
    assert printed == ["zone: True"]


@pytest.mark.parametrize("case", TABLES, ids=[t[0] for t in TABLES])
@pytest.mark.parametrize("camera", [0, 1])
def test_setcalconst_refuses_constants_that_do_not_fit(case, camera):
    name, model, bad, good, fault, reason = case
    rows = [bad if k == camera else good for k in (0, 1)]
    kind, text, printed = child_refusal("""
s = v.StereoBase()
def call():
    try:
        s.setCalConst(model, len(rows[0]), rows)
    finally:
        print("model kept:", s.dataProc.FlagCal, s.dataProc.NumCostCalib)
""", model=model, rows=rows)
    assert kind == "RuntimeError"
    assert text == (HEAD + "Stereo ***\n"
                    f"The constants of camera {camera} cannot be used with flagCal={model}: "
                    f"{reason}\n")
    assert printed == ["model kept: 0 0"]


@pytest.mark.parametrize("n", [100001, 2 ** 31 - 1])
def test_setcalconst_count_outside_the_bound(n):
    s = v.StereoBase()
    rows = [[0.0] * 100001] * 2 if n == 100001 else [[0.0] * 2] * 2
    with pytest.raises(RuntimeError) as e:
        s.setCalConst(1, n, rows)
    if n == 100001:
        assert str(e.value) == (HEAD + "Stereo ***\nError the number of calibration constants is "
                                "100001 while should be from 1 to 100000 for flagCal=1\n")
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (0, 0)


@pytest.mark.parametrize("model, n", [(10, 19), (22, 19), (40, 28)])
def test_setcalconst_takes_every_fixed_size_model(model, n):
    """Pinhole, Scheimpflug (nothing to derive) and cylinder-wall constants."""
    rows = [rig.constants(k) + [0.0] * (n - 19) for k in (0, 1)]
    s = v.StereoBase()
    assert s.setCalConst(model, n, rows) == 0
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (model, n)
