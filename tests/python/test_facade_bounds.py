"""Counts that a caller sets from Python and that size memory or work: each
has a bound checked before use. Every case runs in a child process with a
short time limit, so a missing bound shows as a failed case (a hang, an
exhausted memory, a runtime that ends the process) rather than a stuck run."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import numpy as np
import VeLIX_PIV as v
import stereo_rig as rig

def refused(call, text):
    try:
        call()
    except RuntimeError as e:
        assert text in str(e), str(e)
        return
    raise AssertionError("not refused: " + text)

def anidif(n_it=5, threads=1):
    a = v.AniDif()
    a.data.nIt, a.data.numThreads = n_it, threads
    return a

def disparity(n_norm_epi, cell=64):
    d = rig.configure(v.StereoDisp())
    assert d.evalCommonZone() == 0
    a = d.dispAvCo
    a.HCella = a.WCella = cell
    a.HGrid = a.WGrid = 48
    a.N_NormEpi, a.RaggioFiltro, a.SogliaCor = n_norm_epi, 2, 0.3
    return d
"""

CASES = {
    # nIt: refused at initAll before anything is allocated ...
    "nIt at initAll": """
        a = anidif(n_it=2**31 - 1)
        img = np.full((16, 16), 7, np.uint16)
        refused(lambda: a.initAll(img), "nIt is 2147483647, above the limit of 100000 passes")
        assert a.boxAverage is None and (img == 7).all()
    """,
    # ... and at run, with the caller's image unchanged.
    "nIt at run": """
        a = anidif()
        img = np.random.default_rng(2).integers(0, 3000, (16, 16)).astype(np.uint16)
        before = img.copy()
        assert a.initAll(img) == 0
        a.data.nIt = 2**31 - 1
        refused(lambda: a.run(img), "nIt is 2147483647, above the limit of 100000 passes")
        assert (img == before).all()
    """,
    "nIt at the limit": """
        a = anidif(n_it=100000)
        a.data.numBoxes = 1
        a.indBoxes[0] = (0, 0, 2, 2)
        assert a.initAll(np.zeros((4, 4), np.uint16)) == 0  # a small image: accepted, not run
        assert a.boxAverage.shape == (1, 100000)
    """,
    # numThreads: capped for the run as a PIV run caps FlagNumThreads; the
    # result is that of one thread and the record keeps the caller's value.
    "numThreads": """
        img = np.random.default_rng(3).integers(0, 3000, (40, 48)).astype(np.uint16)
        results = []
        for threads in (1, 2**31 - 1):
            a = anidif(n_it=6, threads=threads)
            out = img.copy()
            assert a.initAll(out) == 0 and a.run(out) == 0
            assert a.data.numThreads == threads
            results.append(out)
        assert (results[0] == results[1]).all()
    """,
    # N_NormEpi: refused above HCella / 4 (the job file's reader holds it to
    # the same limit) before any map is sized.
    "N_NormEpi": """
        d = disparity(10**6)
        refused(d.initAllocDisp, "N_NormEpi is 1000000, above the limit HCella / 4 = 16")
        assert d.vect.CCrot is None
        d.dispAvCo.N_NormEpi = 17
        refused(d.initAllocDisp, "N_NormEpi is 17, above the limit HCella / 4 = 16")
        d.dispAvCo.N_NormEpi = 16
        assert d.initAllocDisp() == 0 and d.vect.CCrot.shape[2] == 33
    """,
    # The image range of the disparity: its count divides the sums and must
    # be an int (twice the images when both exposures are used).
    "image range": """
        d = disparity(8)
        d.RAZOIn.FirstImg, d.RAZOIn.LastImg = 0, 2**31 - 1
        refused(d.initAllocDisp, "LastImg - FirstImg + 1 is 2147483648 images, above the limit "
                "of 1073741823")
        d.RAZOIn.LastImg = 2**30 - 2
        assert d.initAllocDisp() == 0
    """,
    # The rectified size set from Python: sizes that need more memory than
    # the computer has are refused before the first allocation (they filled
    # gigabytes before failing).
    "rectified size of the disparity": """
        d = disparity(8)
        d.dataProc.ImgWRad = 2**31 - 1
        refused(d.initAllocDisp, "of memory of this computer")
        assert d.vect.CC is None
    """,
    "rectified size of the stereo run": """
        s = rig.configure(v.Stereo())
        assert s.evalCommonZone() == 0
        s.dataProc.ImgHRad = s.dataProc.ImgWRad = 2**20
        refused(lambda: s.initAlloc(None), "Rectified images of 1048576*1048576 pixels from "
                "camera images of 512*512 need 2.63883e+07 MB, more than the ")
        assert s.Inp.rImgA is None
    """,
    # The constants count of a set-up model: its rows hold the constants of
    # that model, and every method that reads or writes them checks first.
    "NumCostCalib of a set-up model": """
        import calib_scene as S
        c = S.make_cal(TMP, report=None, find=False)
        assert (c.data.NumCostCalib, c.data.NumCostCalib_All) == (19, 28)
        c.data.NumCostCalib = 2**31 - 1
        text = ("FlagCal, NumCostCalib changed since the record was allocated (14, 19; now 14, "
                "2147483647)")
        refused(c.saveConst, text)
        refused(lambda: c.pointFromCalib([0.0, 0.0, 0.0], 0), text)
        refused(lambda: c.calibrate(None), text)
        c.data.NumCostCalib = 19
        assert c.saveConst() == 0
    """,
    # A model whose count the caller gives (B-spline): bounded before it
    # sizes the constants rows.
    "NumCostCalib of a free-count model": """
        c = v.Cal()
        d = c.data
        d.NCam = d.Numpiani_PerCam = d.Numpiani = 1
        assert c.allocAndinit([100, 1, 0.01], 0) == 0
        d.NumCostCalib = 2**31 - 1
        refused(lambda: c.allocAndinit([], 3), "NumCostCalib is 2147483647, outside 0 to 100000 "
                "for model 100")
    """,
    # The calibration's plane count: refused before the per-plane arrays.
    "Numpiani": """
        c = v.Cal()
        c.data.Numpiani_PerCam = c.data.Numpiani = 2**31 - 1
        refused(lambda: c.allocAndinit([14, 1, 0.0065], 0), "must be NCam (1) x Numpiani_PerCam")
    """,
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_count_bounds_in_a_child(tmp_path, name):
    # TMP: a folder of the test's for the files a case writes.
    code = ("import sys\nsys.path.insert(0, %r)\nTMP = %r\n" % (HERE, str(tmp_path) + "/") +
            textwrap.dedent(PRELUDE) + textwrap.dedent(CASES[name]) + "print('done')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=HERE,
                       env=env, timeout=120)
    assert r.returncode == 0 and r.stdout.strip().endswith("done"), (
        r.stdout[-2000:] + r.stderr[-4000:])
