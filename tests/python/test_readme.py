"""The Python quick starts of README.md, run as written: each code block is
taken from the README itself and executed with the images and names it leaves
to the reader supplied here (a particle pair with a known shift, the rendered
target of calib_scene.py, the stereo rig of stereo_rig.py, a synthetic 16-bit
PIV image with a known background), and its results are checked against
those known inputs. A README that drifts from the code fails here."""
import os
import re

import numpy as np
import pytest

import calib_scene as S
import stereo_rig as rig
from conftest import particle_pair

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
PROC_CFG = os.path.join(os.path.dirname(__file__), "..", "data", "cfg", "proc", "n5_full.cfg")


def quick_starts():
    """{heading: [code of each indented block]} of the README's Python quick
    start (its own section and the subsections up to the next "## ")."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    blocks, heading, inside, cur, prev_blank = {}, None, False, None, True
    for line in lines:
        if line.startswith("#"):
            level, title = re.match(r"(#+)\s*(.*)", line).groups()
            if level == "##":
                inside = title == "Python quick start"
            heading, cur, prev_blank = title, None, True
            continue
        if not inside:
            continue
        if line.startswith("    ") and (cur is not None or prev_blank):
            if cur is None:
                cur = []
                blocks.setdefault(heading, []).append(cur)
            cur.append(line[4:])
        elif line.strip() == "" and cur is not None:
            cur.append("")
        else:
            cur = None
        prev_blank = line.strip() == ""
    return {h: ["\n".join(b).strip() + "\n" for b in bs] for h, bs in blocks.items()}


BLOCKS = quick_starts()
# The imports the first block makes serve every later one.
IMPORTS = "\n".join(l for l in BLOCKS["Python quick start"][0].splitlines() if l.startswith("import"))


def run(code, cwd, **names):
    """Executes a README block in cwd with the given names; its namespace."""
    ns = dict(names)
    here = os.getcwd()
    os.chdir(cwd)
    try:
        exec(compile(IMPORTS + "\n" + code, README, "exec"), ns)
    finally:
        os.chdir(here)
    return ns


def test_every_python_quick_start_is_run_here():
    # A block added to the README needs its run below.
    assert {h: len(b) for h, b in BLOCKS.items()} == {
        "Python quick start": 1, "Calibration": 1, "Stereo PIV": 2, "Background removal": 1}


def test_piv_quick_start_measures_the_known_shift(tmp_path):
    img_a, img_b = particle_pair()  # the second image moved by (2.3, -1.6) pixels
    piv = run(BLOCKS["Python quick start"][0], tmp_path, img_a=img_a, img_b=img_b)["piv"]
    scale = piv.Inp.RisX * 100 * piv.Inp.dt / 1e6  # the README's units back to pixels
    assert piv.u.shape == piv.v.shape == piv.x.shape and piv.u.size > 100
    assert abs(np.median(piv.u[2:-2, 2:-2]) * scale - 2.3) < 0.05
    assert abs(np.median(piv.v[2:-2, 2:-2]) * scale + 1.6) < 0.05


def test_calibration_quick_start_recovers_the_rendering_camera(tmp_path):
    (tmp_path / "out").mkdir()
    img0, img1, img2 = S.images(S.QUICK)
    clicks = [S.reference_points(p) for p in range(3)]
    ns = run(BLOCKS["Calibration"][0], tmp_path, img0=img0, img1=img1, img2=img2, clicks=clicks)
    cal, d = ns["cal"], ns["d"]
    assert (d.dx, d.dy) == (5.0, 5.0)  # left at the defaults
    assert cal.flagCalibrated == 1  # checkCalibration returned 0
    assert d.Npti == 3 * (2 * S.QUICK + 1) ** 2
    assert d.Errrms < 0.05
    assert cal.vect.cost[0][8] == pytest.approx(S.TRUTH["f"], rel=1e-3)
    assert (tmp_path / "out" / "cam0.cal").is_file()


@pytest.fixture(scope="module")
def stereo_job(tmp_path_factory):
    """The rig's files: both ".cal" files, the plane z = 0, the stereo job."""
    work = tmp_path_factory.mktemp("stereo")
    caldir = str(work) + "/"
    for k in (0, 1):
        rig.write_cal(caldir + f"cam{k}.cal", k)
    with open(caldir + "plane.clz", "w") as f:
        f.write("%SP00007\n% Laser plane constants\n0,\n0,\n0,\n")
    rig.write_stereo_cfg(str(work / "stereo.cfg"), caldir, os.path.abspath(PROC_CFG))
    return work


def test_stereo_quick_start_measures_the_known_displacement(stereo_job):
    D = (0.5, 0.3, 0.4)  # mm, every particle
    P, amp = rig.particles(3)
    (a0, b0), (a1, b1) = rig.image_pairs(P, amp, D)
    s = run(BLOCKS["Stereo PIV"][0], stereo_job, a0=a0, b0=b0, a1=a1, b1=b1)["s"]
    mm = s.dataProc.RisxRadd  # rectified pixels to mm
    for name, truth in zip("uvw", D):
        got = float(np.median(getattr(s, name)[2:-2, 2:-2])) * mm
        assert abs(got - truth) < 0.05 * np.linalg.norm(D), name


def test_disparity_quick_start_finds_the_laser_sheet(stereo_job):
    zone = 25.0
    values = [("cam", "calibration root"), (str(stereo_job) + "/", "calibration directory"),
              ("run_", "ImgRoot"), (".tif", "InExt"), ("in/", "InDir"), (1, "FirstImg"),
              (2, "LastImg"), (1, "Digit"), (0, "RigaPart"), (0, "ColPart"),
              (rig.SIZE, "row end"), (rig.SIZE, "column end"), (1, "Sfas"), (0, "FlagImgTau"),
              ("disp_", "OutRoot"), ("res/", "OutDir"), (1, "FlagInt"), (0, "FlagZonaCom"),
              (1, "Niter"), (64, "HCella"), (64, "WCella"), (48, "HGrid"), (48, "WGrid"),
              (8, "N_NormEpi"), (2, "RaggioFiltro"), (0.3, "SogliaCor"), (3.0, "numStd"),
              (5, "nIterMaxValid"), (-zone, "xinfZC"), (-zone, "yinfZC"), (zone, "xsupZC"),
              (zone, "ysupZC")]
    with open(stereo_job / "disparity.cfg", "w") as f:
        f.write("%SP10006 averaged-correlation disparity\n")
        f.writelines(f"{value}, {name}\n" for value, name in values)
    pairs = []  # a sheet 1 mm thick centred on z = 0.5 mm, the particles still
    for seed in (5, 6):
        P, amp = rig.particles(seed, z0=0.5, thickness=1.0)
        pairs.append(rig.image_pairs(P, amp, (0.0, 0.0, 0.0)))
    d = run(BLOCKS["Stereo PIV"][1], stereo_job, pairs=pairs)["d"]
    a, b, c = (float(x) for x in d.vect.PianoLaser)
    assert abs(a - 0.5) < 0.1 and abs(b) < 0.01 and abs(c) < 0.01


def piv_image(shape=(256, 256), seed=4):
    """A 16-bit PIV image: a background of 1500 to 4500 counts (a ramp and a
    broad glare), Gaussian particles (0.02 per pixel, 2 px across, peaks 3000
    to 12000 counts above it) and noise of 30 counts. Returns the image and
    the particles' own signal."""
    rng = np.random.default_rng(seed)
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w].astype(float)
    background = 1500 + 4 * xx + 1500 * np.exp(-((xx - 0.6 * w) ** 2 + (yy - 0.4 * h) ** 2) /
                                              (2 * (0.25 * w) ** 2))
    n = int(0.02 * h * w)
    px, py, peak = rng.uniform(0, w, n), rng.uniform(0, h, n), rng.uniform(3000, 12000, n)
    part = np.zeros(shape)
    for x, y, a in zip(px, py, peak):
        i0, i1, j0, j1 = max(int(y) - 4, 0), min(int(y) + 5, h), max(int(x) - 4, 0), min(int(x) + 5, w)
        part[i0:i1, j0:j1] += a * np.exp(-((xx[i0:i1, j0:j1] - x) ** 2 + (yy[i0:i1, j0:j1] - y) ** 2) /
                                         (2 * 0.9 ** 2))
    img = np.rint(background + part + rng.normal(0, 30, shape))
    return np.clip(img, 0, 65535).astype(np.uint16), part


def block_medians(img, mask, size=32):
    h, w = img.shape
    return np.array([np.median(img[i:i + size, j:j + size][mask[i:i + size, j:j + size]])
                     for i in range(0, h, size) for j in range(0, w, size)])


def test_background_removal_quick_start_keeps_the_particles_and_flattens_the_rest(tmp_path):
    img, part = piv_image()
    raw = img.astype(float)
    out = run(BLOCKS["Background removal"][0], tmp_path, img=img)["img"].astype(float)
    free = part < 1  # pixels without particle light
    level = np.median(out[free])
    # Particle pixels (over 2000 counts of particle light) keep at least half
    # of it above the background left in the result.
    bright = part > 2000
    kept = np.mean(out[bright] - level >= 0.5 * part[bright])
    assert kept >= 0.9, kept
    # The large-scale background (medians of 32-px blocks of particle-free
    # pixels) spans 2000 counts in the image and under a quarter of that after.
    before, after = np.ptp(block_medians(raw, free)), np.ptp(block_medians(out, free))
    assert before > 1500
    assert after < 0.25 * before, (after, before)
