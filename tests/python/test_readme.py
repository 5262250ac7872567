"""The Python quick starts of README.md, run as a reader pastes them: the
quick start's code, then the block at hand, both taken verbatim from the
README, executed with only the data the README leaves to the reader supplied
here as names (the quick start's img_a and img_b, a particle pair with a
known shift; the rendered target of calib_scene.py and its clicks; the stereo
rig of stereo_rig.py and its files; a synthetic 16-bit PIV image with a
known background), and their results checked against those known inputs.
The batch quick start's main and job files run as printed too, with the
values the README warns about, and the example job files of examples/ run
on images made here. A README that drifts from the code fails here."""
import errno
import os
import re
import struct

import numpy as np
import pytest

import VeLIX_PIV as v

import calib_scene as S
import stereo_rig as rig
from conftest import band_limited_pair, load_demo, particle_pair

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
PROC_CFG = os.path.join(os.path.dirname(__file__), "..", "data", "cfg", "proc", "n5_full.cfg")



def run_batch(work, main_cfg):
    """The batch of main_cfg, run from the folder work (its files are named
    from there); the count of failed jobs."""
    cwd = os.getcwd()
    os.chdir(work)
    try:
        return v.PIV().PIV_Cfg(main_cfg)
    finally:
        os.chdir(cwd)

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
QUICK_START = BLOCKS["Python quick start"][0]


def run(cwd, *blocks, **names):
    """Executes in cwd the README's quick start followed by the given blocks,
    each exactly as printed, with the reader's data given as names (img_a and
    img_b for the quick start, and what a block leaves to the reader); its
    namespace."""
    ns = dict(names)
    here = os.getcwd()
    os.chdir(cwd)
    try:
        exec(compile("\n".join((QUICK_START,) + blocks), README, "exec"), ns)
    finally:
        os.chdir(here)
    return ns


@pytest.fixture(scope="module")
def reader_pair():
    """The quick start's img_a and img_b where a test is about a later block."""
    img_a, img_b = particle_pair()
    return dict(img_a=img_a, img_b=img_b)


def test_every_python_quick_start_is_run_here():
    # A block added to the README needs its run below.
    assert {h: len(b) for h, b in BLOCKS.items()} == {
        "Python quick start": 2, "Calibration": 1, "Stereo PIV": 3, "Background removal": 1}


def test_piv_quick_start_measures_the_known_shift_in_pixels(tmp_path):
    img_a, img_b = particle_pair()  # the second image moved by (2.3, -1.6) pixels
    piv = run(tmp_path, img_a=img_a, img_b=img_b)["piv"]
    assert piv.u.shape == piv.v.shape == piv.x.shape and piv.u.size > 100
    # The README prints u and v as pixels and x, y as window centres.
    assert abs(np.median(piv.u[2:-2, 2:-2]) - 2.3) < 0.05
    assert abs(np.median(piv.v[2:-2, 2:-2]) + 1.6) < 0.05
    assert (piv.x[0, 0], piv.y[0, 0], piv.x[0, 1] - piv.x[0, 0]) == (8.0, 8.0, 8.0)


def linear_pair(gradient, centre, shape=(256, 256), seed=5):
    """Two float32 images of Gaussian particles (sigma 0.625 px, peaks 150 to
    250) moved by the linear field u = gu (col - cu), v = gv (row - cv),
    gradient = (gu, gv), centre = (cu, cv), in NumPy's indices (pixel
    centres at whole numbers): each particle lies at its position minus half
    the motion there in the first image and plus half in the second, so the
    motion measured at a point is the field's value there."""
    rng = np.random.default_rng(seed)
    h, w = shape
    n = int(0.03 * h * w)
    px, py, amp = rng.uniform(-8, w + 8, n), rng.uniform(-8, h + 8, n), rng.uniform(150, 250, n)
    du, dv = gradient[0] * (px - centre[0]), gradient[1] * (py - centre[1])
    yy, xx = np.mgrid[0:h, 0:w]

    def render(x0, y0):
        img = np.zeros(shape)
        for x, y, a in zip(x0, y0, amp):
            i0, i1 = max(int(y) - 4, 0), min(int(y) + 5, h)
            j0, j1 = max(int(x) - 4, 0), min(int(x) + 5, w)
            if i0 < i1 and j0 < j1:
                r2 = (xx[i0:i1, j0:j1] - x) ** 2 + (yy[i0:i1, j0:j1] - y) ** 2
                img[i0:i1, j0:j1] += a * np.exp(-r2 / (2 * 0.625 ** 2))
        return img.astype(np.float32)

    return render(px - du / 2, py - dv / 2), render(px + du / 2, py + dv / 2)


def test_vector_positions_and_directions_are_as_the_readme_states(tmp_path):
    # The README: x along a row, y down the image, pixel img[i, j] centred at
    # (j + 0.5, i + 0.5), u positive to the right, v positive down. A linear
    # field of known gradients tells where each vector was measured: the
    # point (x - 0.5, y - 0.5) in NumPy's indices, whatever the sign of the
    # gradient. Half a pixel there is 0.02 to 0.025 px of motion; over the
    # 729 inner vectors the median lands within 0.04 px of the half pixel
    # (ten seeds, 0.47 to 0.54), while a position reported half a pixel off
    # (the centre of the window's middle pixel, 7.5 for the first window)
    # lands 0.5 px away. Gradients
    # smaller than these let the sub-pixel bias of the estimator, divided by
    # the gradient, move the median by 0.15 px.
    gradient, centre = (0.05, -0.04), (127.5, 127.5)
    img_a, img_b = linear_pair(gradient, centre)
    piv = run(tmp_path, img_a=img_a, img_b=img_b)["piv"]
    assert np.all(piv.x == piv.x[:1]) and np.all(piv.y == piv.y[:, :1])  # x by column, y by row
    assert np.all(np.diff(piv.x[0]) > 0) and np.all(np.diff(piv.y[:, 0]) > 0)
    inner = (slice(2, -2), slice(2, -2))
    # u grows along x and v along y as the field does: the directions.
    for pos, motion, g in ((piv.x, piv.u, gradient[0]), (piv.y, piv.v, gradient[1])):
        slope = np.polyfit(pos[inner].ravel(), motion[inner].ravel(), 1)[0]
        assert abs(slope / g - 1) < 0.02, (slope, g)
    # The index at which the field has the measured value, against the one reported.
    col = (centre[0] + piv.u / gradient[0])[inner]
    row = (centre[1] + piv.v / gradient[1])[inner]
    assert abs(np.median(piv.x[inner] - col) - 0.5) < 0.15, np.median(piv.x[inner] - col)
    assert abs(np.median(piv.y[inner] - row) - 0.5) < 0.15, np.median(piv.y[inner] - row)


def test_piv_quick_start_names_a_nan_pixel_as_the_readme_says(tmp_path, reader_pair):
    # One NaN pixel of img_a stops the quick start at SetImg, with the text
    # the README quotes, not at the run's validation.
    with open(README, encoding="utf-8") as f:
        quoted = re.search(r'e\.g\. "(img_a holds [^"]*)"', " ".join(f.read().split())).group(1)
    img_a = reader_pair["img_a"].copy()
    img_a[19, 136] = np.nan
    with pytest.raises(RuntimeError) as e:
        run(tmp_path, img_a=img_a, img_b=reader_pair["img_b"])
    assert str(e.value) == "\n***  VeLIX   *** \n*** SetImg ***\n" + quoted + "\n"
    assert quoted == "img_a holds a value that is not a number at row 19, column 136"


def rms(x):
    return float(np.sqrt(np.mean(np.square(x))))


@pytest.mark.parametrize("texture", ["particles of sigma 2 px", "texture low-passed by 3 px"])
def test_piv_quick_start_finds_no_motion_in_identical_frames(tmp_path, texture):
    # Each frame paired with itself: the displacement is zero in every window.
    # Blurred particles and smooth textures give broad correlation peaks, on
    # which a fit of overlap-compensated correlation values climbs off the
    # centre and reports a pixel or more of motion that is not there.
    if texture.startswith("particles"):
        img = particle_pair(diameter=8.0, seed=3)[0]
    else:
        img = band_limited_pair(sigma=3.0)[0]
    piv = run(tmp_path, img_a=img, img_b=img)["piv"]
    d = np.hypot(piv.u, piv.v)
    assert d.size > 900
    assert d.max() < 0.05, f"{int(np.sum(d >= 0.05))} of {d.size} vectors move, up to {d.max():.2f} px"


def test_piv_quick_start_follows_a_known_shift_of_a_blurred_texture(tmp_path):
    # A texture low-passed by 2 px moved exactly (Fourier shift): broad
    # peaks, where the compensated fits leave some vectors a pixel off.
    shift = (1.3, -0.7)
    img_a, img_b = band_limited_pair(sigma=2.0, shift=shift, seed=2)
    piv = run(tmp_path, img_a=img_a, img_b=img_b)["piv"]
    err = np.hypot(piv.u - shift[0], piv.v - shift[1])[1:-1, 1:-1]  # outer ring of windows left out
    assert rms(err) < 0.03, rms(err)
    assert err.max() < 0.2, err.max()


@pytest.mark.parametrize("shift", [(1.3, -0.7), (-2.2, 0.4)])
def test_piv_quick_start_estimator_follows_a_fine_texture(tmp_path, shift):
    # Features of about 2 px (white noise low-passed by a Gaussian of 0.5 px)
    # moved exactly: the correlation falls to zero or below one pixel from
    # its peak. The quick start's three-point fit of the correlation as it
    # is (IntCorr 3) keeps every vector within 0.07 px (RMS 0.03 to 0.04 px);
    # the surface fit on its logarithms (4) leaves 1.5 % and 5.4 % of them
    # more than 0.5 px off, up to 0.7 and 0.9 px (RMS 0.10 and 0.16 px), as
    # the README's estimator table says.
    img_a, img_b = band_limited_pair(sigma=0.5, shift=shift, seed=3)
    piv = run(tmp_path, img_a=img_a, img_b=img_b)["piv"]
    err = np.hypot(piv.u - shift[0], piv.v - shift[1])[1:-1, 1:-1]
    assert err.size > 800
    assert err.max() < 0.2, f"{int(np.sum(err >= 0.2))} of {err.size} vectors off, up to {err.max():.2f} px"
    assert rms(err) < 0.06, rms(err)


@pytest.mark.parametrize("axis", ["x", "y"])
def test_piv_quick_start_is_accurate_across_a_sub_pixel_shift(axis):
    # A pure 0.6 px shift, sigma 1 px particles: the README's table gives
    # 0.0007 px across and 0.0050 px along for the scheme of its quick start
    # (area-integrated particles; these are sampled at the pixel centres,
    # which measured 0.0007 to 0.0009 px across and 0.0055 to 0.0063 px along
    # on five patterns).
    shift = (0.6, 0.0) if axis == "x" else (0.0, 0.6)
    img_a, img_b = particle_pair(shift=shift, diameter=4.0, seed=2)
    piv = run(os.getcwd(), img_a=img_a, img_b=img_b)["piv"]
    u, w = piv.u[1:-1, 1:-1], piv.v[1:-1, 1:-1]
    along, across = (u - 0.6, w) if axis == "x" else (w - 0.6, u)
    assert rms(across) < 0.005
    assert rms(along) < 0.008


def test_unit_scaled_images_run_with_the_thresholds_the_readme_gives(tmp_path, reader_pair):
    # The quick start refuses every window of images scaled to [0, 1]...
    top = max(reader_pair["img_a"].max(), reader_pair["img_b"].max())
    with pytest.raises(RuntimeError, match="below SogliaNoise = 2, .* below SogliaStd = 3"):
        run(tmp_path, img_a=reader_pair["img_a"] / top, img_b=reader_pair["img_b"] / top)
    # ...the README's block runs its images divided by 255 with the two
    # thresholds scaled, and gives the field of the images in counts...
    counts = run(tmp_path, **reader_pair)["piv"]
    block = BLOCKS["Python quick start"][1]
    piv = run(tmp_path, block, **reader_pair)["piv"]
    assert piv.u.shape == counts.u.shape
    assert np.max(np.abs(piv.u - counts.u)) < 1e-3 and np.max(np.abs(piv.v - counts.v)) < 1e-3
    assert abs(np.median(piv.u[2:-2, 2:-2]) - 2.3) < 0.05
    assert abs(np.median(piv.v[2:-2, 2:-2]) + 1.6) < 0.05
    # ...which the thresholds' lines are needed for.
    without = "\n".join(line for line in block.splitlines() if "Soglia" not in line)
    with pytest.raises(RuntimeError, match="below SogliaNoise = 2"):
        run(tmp_path, without, **reader_pair)


def test_calibration_quick_start_recovers_the_rendering_camera(tmp_path, reader_pair):
    img0, img1, img2 = S.images(S.QUICK)
    clicks = [S.reference_points(p) for p in range(3)]
    ns = run(tmp_path, BLOCKS["Calibration"][0], img0=img0, img1=img1, img2=img2, clicks=clicks,
             **reader_pair)
    cal, d = ns["cal"], ns["d"]
    assert (d.dx, d.dy) == (5.0, 5.0)  # left at the defaults
    assert cal.flagCalibrated == 1  # checkCalibration returned 0
    assert d.Npti == 3 * (2 * S.QUICK + 1) ** 2
    assert d.Errrms < 0.05
    assert cal.vect.cost[0][8] == pytest.approx(S.TRUTH["f"], rel=1e-3)
    assert (tmp_path / "out" / "cam0.cal").is_file()
    # checkCalibration's residuals, one line per dot, in the output folder.
    rows = np.loadtxt(tmp_path / "out" / "Residual_cam_cam0.csv", delimiter=",", ndmin=2)
    assert rows.shape == (d.Npti, 8)
    assert np.allclose(rows[:, 7], np.hypot(rows[:, 5], rows[:, 6]), atol=1e-6)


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


def test_stereo_quick_start_measures_the_known_displacement(stereo_job, reader_pair):
    D = (0.5, 0.3, 0.4)  # mm, every particle
    P, amp = rig.particles(3)
    (a0, b0), (a1, b1) = rig.image_pairs(P, amp, D)
    s = run(stereo_job, BLOCKS["Stereo PIV"][0], a0=a0, b0=b0, a1=a1, b1=b1, **reader_pair)["s"]
    mm = s.dataProc.RisxRadd  # rectified pixels to mm
    for name, truth in zip("uvw", D):
        got = float(np.median(getattr(s, name)[2:-2, 2:-2])) * mm
        assert abs(got - truth) < 0.05 * np.linalg.norm(D), name


def test_disparity_quick_start_finds_the_laser_sheet(tmp_path, reader_pair):
    """The block reads examples/disparity_avg.cfg as the examples ship it,
    from a folder holding the rig's ".cal" files where the file names them."""
    import shutil
    shutil.copy(os.path.join(EXAMPLES, "disparity_avg.cfg"), tmp_path)
    os.makedirs(tmp_path / "calib")
    for k in (0, 1):
        rig.write_cal(str(tmp_path / "calib" / f"cam{k}.cal"), k)
    pairs = []  # a sheet 1 mm thick centred on z = 0.5 mm, the particles still
    for seed in (5, 6):
        P, amp = rig.particles(seed, z0=0.5, thickness=1.0)
        pairs.append(rig.image_pairs(P, amp, (0.0, 0.0, 0.0)))
    d = run(tmp_path, BLOCKS["Stereo PIV"][2], pairs=pairs, **reader_pair)["d"]
    assert (d.RAZOIn.LastImg, d.dispAvCo.HCella, d.dataProc.ImgH) == (2, 64, rig.SIZE)
    a, b, c = (float(x) for x in d.vect.PianoLaser)
    assert abs(a - 0.5) < 0.1 and abs(b) < 0.01 and abs(c) < 0.01


def test_readme_constants_block_gives_the_cameras_of_the_cal_files(stereo_job, reader_pair):
    ns = run(stereo_job, BLOCKS["Stereo PIV"][1], **reader_pair)
    s, files = ns["s"], v.Stereo()
    files.RAZOIn.percorsocal, files.RAZOIn.nomecal = str(stereo_job) + "/", "cam"
    assert files.readCalConst() == 0
    assert (s.dataProc.FlagCal, s.dataProc.NumCostCalib) == (rig.FLAG_CAL, rig.N_CONST)
    geometry = []
    for x in (s, files):
        dp = x.dataProc
        dp.ImgH = dp.ImgW = rig.SIZE
        dp.FlagZonaCom = 0
        dp.xinfZC, dp.yinfZC, dp.xsupZC, dp.ysupZC = -25.0, -25.0, 25.0, 25.0
        assert x.evalCommonZone() == 0
        geometry.append((dp.ImgHRad, dp.ImgWRad, dp.RisxRadd, dp.RisyRadd,
                         [list(a) for a in (x.vect.Xinf, x.vect.Yinf, x.vect.Xsup, x.vect.Ysup)]))
    assert geometry[0] == geometry[1]


@pytest.fixture(scope="module")
def demo_folder(tmp_path_factory):
    """A copy of make demo's output folder for the two-camera examples: the
    demo's rendered pairs (a 2 mm sheet at z = 0, every particle moved by the
    demo's displacement) in stereo/, the rig's exact cameras in calib/ in
    place of the demo's calibration, the job files of examples/ beside them
    and results/. Returns the folder and the pairs by image number."""
    demo = load_demo()
    work = str(tmp_path_factory.mktemp("demo"))
    os.makedirs(work + "/calib")
    for k in (0, 1):
        rig.write_cal(f"{work}/calib/cam{k}.cal", k)
    pairs = {n: demo.stereo_pair(seed) for n, seed in demo.STEREO_SEEDS.items()}
    demo.write_stereo_images(work, pairs)
    demo.install_examples(work)
    return work, pairs


def test_example_job_files_run_on_the_demo_stereo_pairs(demo_folder):
    """The job files of examples/ through the batch, as make demo runs them
    in its output folder."""
    demo = load_demo()
    work, _ = demo_folder
    res = demo.run_stereo_jobs(work)
    for job in ("classic", "averaged"):
        a, b, c = res[job]
        assert abs(a) < 0.1 and abs(b) < 0.02 and abs(c) < 0.02, (job, res[job])
    # Both three-component jobs, the stereo one and the Soloff one, find the
    # demo's displacement in every image number, on enough valid vectors.
    assert set(demo.THREE_C_JOBS) == {"stereo", "soloff"}
    for job, root in demo.THREE_C_JOBS.items():
        for n in demo.STEREO_SEEDS:
            got, valid = res[job, n]
            assert valid >= 20, (job, n, valid)
            assert np.max(np.abs(np.array(got) - demo.STEREO_D)) < \
                0.05 * np.linalg.norm(demo.STEREO_D), (job, n, got)
        # Each also wrote its statistics over the two image numbers.
        assert os.path.isfile(f"{work}/results/{root}.plt"), job


def turned_example(work, name, rot, col_end, root):
    """examples/<name> as installed in work, read with FlagRotImg rot, the
    part ending at column col_end and the results named root; written beside
    it as <root>.cfg, whose name is returned."""
    with open(f"{work}/{name}") as f:
        lines = f.read().splitlines()
    edits = {"OutRoot": root, "FlagRotImg": str(rot), "column end": str(col_end)}
    for i, line in enumerate(lines):
        item = line.split(",", 1)
        for key, value in edits.items():
            if len(item) == 2 and item[1].lstrip().startswith(key):
                lines[i] = value + "," + item[1]
    with open(f"{work}/{root}.cfg", "w") as f:
        f.write("\n".join(lines) + "\n")
    return f"{root}.cfg"


@pytest.mark.parametrize("rot", [1, 3])
def test_example_jobs_on_a_turned_part_taller_than_wide_give_the_unturned_results(demo_folder, rot):
    """The README: the stereo and classic-disparity examples on a part of 512
    rows by 300 columns read turned (FlagRotImg 1 or 3) give the results of
    the part read as it is, value for value; the stereo fields hold the
    demo's displacement."""
    demo = load_demo()
    work, _ = demo_folder
    for r in (0, rot):
        jobs = [turned_example(work, name, r, 300, f"{root}_rot{r}")
                for name, root in (("stereo.cfg", "vel"), ("disparity_classic.cfg", "disp"))]
        with open(f"{work}/rot{r}_jobs.cfg", "w") as f:
            f.write("%SP00001\n2, job files\n" + "".join(f"{j}, job\n" for j in jobs))
        demo.run_batch(work, f"rot{r}_jobs.cfg")
    res = f"{work}/results"
    for name in [f"vel_rot{{}}_{n:04d}.plt" for n in demo.STEREO_SEEDS] + ["vel_rot{}.plt"]:
        ref = demo.read_tecplot_text(f"{res}/{name.format(0)}")
        got = demo.read_tecplot_text(f"{res}/{name.format(rot)}")
        assert list(ref) == list(got)
        for var in ref:
            assert np.array_equal(ref[var], got[var], equal_nan=True), (name, var)
    assert demo.read_clz(f"{res}/disp_rot0.clz") == demo.read_clz(f"{res}/disp_rot{rot}.clz")
    for n in demo.STEREO_SEEDS:
        f = demo.read_tecplot_text(f"{res}/vel_rot{rot}_{n:04d}.plt")
        ok = f["Info"] == 1
        assert ok.sum() > 20
        got = np.array([np.median(f[c][ok]) for c in "uvw"])
        assert np.max(np.abs(got - demo.STEREO_D)) < 0.05 * np.linalg.norm(demo.STEREO_D), got


def test_stereo_quick_start_reads_the_example_job_in_the_demo_folder(demo_folder, reader_pair):
    """The README runs its stereo block on examples/stereo.cfg from make
    demo's output folder, with the exposures of image number 1 there."""
    demo = load_demo()
    work, pairs = demo_folder
    (a0, b0), (a1, b1) = pairs[1]
    s = run(work, BLOCKS["Stereo PIV"][0], a0=a0, b0=b0, a1=a1, b1=b1, **reader_pair)["s"]
    assert s.RAZOIn.FlagRis == 0  # the job file's physical units: mm with its dt of 1000
    for name, truth in zip("uvw", demo.STEREO_D):
        got = float(np.median(getattr(s, name)[2:-2, 2:-2]))
        assert abs(got - truth) < 0.05 * np.linalg.norm(demo.STEREO_D), (name, got)


def piv_image(shape=(256, 256), seed=4, density=0.02):
    """A 16-bit PIV image: a background of 1500 to 4500 counts (a ramp and a
    broad glare), Gaussian particles (density per pixel, 2 px across, peaks
    3000 to 12000 counts above it) and noise of 30 counts. Returns the image
    and the particles' own signal."""
    rng = np.random.default_rng(seed)
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w].astype(float)
    background = 1500 + 4 * xx + 1500 * np.exp(-((xx - 0.6 * w) ** 2 + (yy - 0.4 * h) ** 2) /
                                              (2 * (0.25 * w) ** 2))
    n = int(density * h * w)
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


def test_background_removal_quick_start_keeps_the_particles_and_flattens_the_rest(tmp_path, reader_pair):
    img, part = piv_image()
    raw = img.astype(float)
    out = run(tmp_path, BLOCKS["Background removal"][0], img=img, **reader_pair)["img"].astype(float)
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


# ------------------------------------------------------------ the batch quick start

def batch_blocks():
    """The indented blocks of the README's "Batch quick start" section, the
    main file and the 2D PIV job file first."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Batch quick start\n", 1)[1].split("\n## ", 1)[0]
    blocks, cur = [], None
    for line in section.splitlines():
        if line.startswith("    "):
            if cur is None:
                cur = []
                blocks.append(cur)
            cur.append(line[4:])
        elif line.strip():
            cur = None
    return ["\n".join(b) + "\n" for b in blocks]


def set_value(text, what, value):
    """text with the value of the line whose description starts with what
    replaced."""
    lines = text.splitlines()
    k = next(i for i, ln in enumerate(lines) if ln.partition(",")[2].strip().startswith(what))
    lines[k] = f"{value}, {lines[k].partition(',')[2].strip()}"
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def readme_batch(tmp_path_factory):
    """The README's main and job files as printed, in a folder holding the
    demo's three vortex pairs (img0001a.tif ...) and its process file
    process.cfg; the job writes text Tecplot files so that they can be read
    here. Returns the folder and the run, which writes the job and process
    files given and returns the batch's result and the median u and v of
    fld0001.plt."""
    demo = load_demo()
    work = tmp_path_factory.mktemp("batch")
    fi = demo.FreeImage()
    for k in range(1, 4):
        for img, e in zip(demo.make_pair(k), "ab"):
            fi.save_grey(f"{work}/img{k:04d}{e}.tif", img)
    main, job = batch_blocks()[:2]
    assert main.startswith("%SP00001") and job.startswith("%QV10002")
    (work / "main.cfg").write_text(main)
    job = set_value(job, "Tecplot files", 1)

    def batch(job_text=job, process=demo.PROCESS_CFG):
        (work / "job.cfg").write_text(job_text)
        (work / "process.cfg").write_text(process)
        field = work / "fld0001.plt"
        if field.exists():
            field.unlink()
        failed = run_batch(work, "main.cfg")
        if not field.exists():
            return failed, None
        f = demo.read_tecplot_text(str(field))
        ok = f["Info"] == 1
        return failed, (float(np.median(f["u"][ok])), float(np.median(f["v"][ok])))

    return work, job, batch


VALUE_LINES = [
    # (name, file, line, value written, velocities over those of the line as printed)
    ("a number", "job", "dt", "1000", 1),
    ("letters O after a digit", "job", "dt", "1OOO", 1000),
    ("a thousands comma", "job", "dt", "1,000", 1000),
    ("a decimal on an integer line", "job", "digits", "4.9", 1),
    ("a letter after a vector element", "process", "grid steps in rows", "[32 16x 8]", 1),
]


@pytest.mark.parametrize("name,where,what,value,ratio", VALUE_LINES,
                         ids=[c[0] for c in VALUE_LINES])
def test_a_value_line_is_read_by_its_leading_number(readme_batch, name, where, what, value, ratio):
    # The README warns that a value is read up to where its number ends, so
    # a typo after the first digit gives another value and a job that runs.
    # The demo's process file has the grid steps [32 16 8] as well.
    demo = load_demo()
    work, job, batch = readme_batch
    failed, printed = batch()
    assert failed == 0 and printed is not None
    if where == "job":
        failed, got = batch(job_text=set_value(job, what, value))
    else:
        failed, got = batch(process=set_value(demo.PROCESS_CFG, what, value))
    assert failed == 0 and got is not None
    assert np.allclose(got, np.multiply(printed, ratio), rtol=1e-4), (got, printed)


def test_a_value_that_does_not_begin_with_a_number_is_named_by_its_line(readme_batch):
    work, job, batch = readme_batch
    with open(README, encoding="utf-8") as f:
        said = re.search(r'\("abc, dt"\) is refused, named by its line \("([^"]*)"\)',
                         " ".join(f.read().split())).group(1)
    assert said == "Error reading line 15 of cfg file job.cfg"
    failed, got = batch(job_text=set_value(job, "dt", "abc"))
    assert (failed, got) == (1, None)
    assert said in (work / "Piv.log").read_text(errors="replace")


# ------------------------------------------------------------ the pre-processing example

def test_example_preproc_job_removes_the_background_of_raw_images(tmp_path):
    """examples/preproc_jobs.cfg and preproc.cfg through the batch, as make
    demo runs them, on raw 16-bit images made here: every exposure of the
    range comes out under the name the output template gives, holding the
    particles of its own input on a background near zero."""
    demo = load_demo()
    work = str(tmp_path)
    os.makedirs(f"{work}/raw")
    fi = demo.FreeImage()
    light = {}
    for k, (n, e) in enumerate([(1, "a"), (1, "b"), (2, "a"), (2, "b")]):
        img, part = piv_image(seed=20 + k, density=0.005)  # peaks of 3000 to 12000 counts
        fi.save_grey16(f"{work}/raw/run{n:04d}{e}.tif", img)
        light[f"run{n:04d}{e}.tif"] = (img.astype(float), part)
    demo.install_preproc_example(work)
    out = demo.run_preproc_job(work)
    # "run{#i4}{a|b}" over [1 2]: the four exposures, in pre/, nothing else.
    assert sorted(out) == ["run0001a.tif", "run0001b.tif", "run0002a.tif", "run0002b.tif"]
    for name, img in out.items():
        raw, part = light[name]
        assert img.shape == raw.shape  # the whole image
        img = img.astype(float)
        free, bright = part < 1, part > 2000
        # The background, 1500 to 4500 counts in the raw image, is gone: what
        # is left where no particle shines is about three noise deviations
        # (the particles' light spread into the background estimate).
        before, after = np.median(raw[free]), np.median(img[free])
        assert before > 2000 and after < 0.05 * before, (name, before, after)
        assert np.ptp(block_medians(img, free)) < 0.15 * np.ptp(block_medians(raw, free)), name
        # The particles stay, where they were, in the image of their own name.
        assert np.mean(img[bright] - after >= 0.5 * part[bright]) >= 0.9, name
        for other, (_, p) in light.items():
            r = np.corrcoef(img.ravel(), p.ravel())[0, 1]
            assert (r > 0.95) if other == name else (r < 0.2), (name, other, r)


# ------------------------------------------------------------ the readers' mappings and refusals

def readme_text():
    """The README with its line breaks as blanks."""
    with open(README, encoding="utf-8") as f:
        return " ".join(f.read().split())


def grey_tiff(values):
    """Bytes of an uncompressed one-strip grey TIFF of values, a 2-D array of
    uint, int or float samples (SampleFormat 1, 2 or 3), little-endian."""
    a = np.ascontiguousarray(values, values.dtype.newbyteorder("<"))
    h, w = a.shape
    fmt = {"u": 1, "i": 2, "f": 3}[a.dtype.kind]
    tags = [(256, w), (257, h), (258, 8 * a.dtype.itemsize), (259, 1), (262, 1), (273, None),
            (277, 1), (278, h), (279, a.nbytes), (339, fmt)]
    start = 8 + 2 + 12 * len(tags) + 4
    out = b"II*\0" + struct.pack("<IH", 8, len(tags))
    for tag, value in tags:
        out += struct.pack("<HHII", tag, 4, 1, start if value is None else value)
    return out + struct.pack("<I", 0) + a.tobytes()


def pfm(values):
    """Bytes of a little-endian grey PFM of float32 values (rows stored from
    the bottom of the picture up)."""
    h, w = values.shape
    return b"Pf\n%d %d\n-1.0\n" % (w, h) + np.ascontiguousarray(values[::-1], "<f4").tobytes()


def sgi(values, depth):
    """Bytes of an uncompressed one-channel SGI image of depth 1 or 2 bytes
    (rows stored from the bottom up, big-endian)."""
    h, w = values.shape
    head = struct.pack(">hbbHHHHii", 474, 0, depth, 2, w, h, 1, 0, 255 if depth == 1 else 65535)
    head = head.ljust(512, b"\0")
    return head + np.ascontiguousarray(values[::-1], ">u%d" % depth).tobytes()


def preproc_run(work, ext, data, job_extra=None):
    """A pre-processing job that only reads and writes (operation 0), run
    through the batch in work on one input file, in/img1a<ext> and
    in/img1b<ext>, both holding data; (failed jobs, {output name: image},
    Piv.log, VEzoProve.log)."""
    demo = load_demo()
    os.makedirs(f"{work}/in")
    os.makedirs(f"{work}/out")
    for e in "ab":
        with open(f"{work}/in/img1{e}{ext}", "wb") as f:
            f.write(data)
    (work / "job.cfg").write_text(
        f"%IMPR001\nimg{{#i}}{{a|b}}, in root\n{ext}, in ext\nin/, in dir\n[1 1], range\n"
        "0, v\n[1], cameras\n[0 0], first\n[0 0], end\n0, naming\no{#i}{a|b}, out root\n"
        ".tif, out ext\nout/, out dir\n0, operation\n")
    (work / "main.cfg").write_text("%SP00001\n1, jobs\njob.cfg, job\n")
    failed = run_batch(work, "main.cfg")
    fi = demo.FreeImage()
    out = {n: fi.load_grey16(f"{work}/out/{n}") for n in sorted(os.listdir(f"{work}/out"))}
    logs = [(work / n).read_text(errors="replace") for n in ("Piv.log", "VEzoProve.log")]
    return (failed, out, *logs)


def test_real_images_in_zero_to_one_read_with_every_level(tmp_path):
    """The README: fractions within 0..1 read as round(v x 65535), a 0..1
    image with 65,536 levels, counts divided by 65535 as those counts, and
    whole values are kept exactly. The values 0, 1/65535, ..., 1 (one a
    pixel, shuffled) must come back as 0..65535, each where it was; the same
    picture scaled into 0.1..0.4 reads on that one scale too (not stretched
    by its own extremes), and so do 12-bit counts divided by 65535; camera
    counts saved as floats read as themselves."""
    text = readme_text()
    said = re.search(r"fractions within 0\.\.1, .* read as round\(v × (\d+)\), one scale for every "
                     r"image .*: a 0\.\.1 image reads with ([\d,]+) levels, counts divided by "
                     r"(\d+) read back as those counts", text)
    assert said, "the README no longer says how a 0..1 image reads"
    assert int(said.group(1)) == int(said.group(3)) == 65535
    levels = int(said.group(2).replace(",", ""))
    assert levels == 65536
    k = np.random.default_rng(7).permutation(levels).reshape(256, 256)
    unit = k / (levels - 1)
    scaled = 0.1 + 0.3 * unit
    twelve = k % 4096
    counts = (k % 4000).astype(np.float32)
    cases = [("float TIFF, 0..1", ".tif", grey_tiff(unit.astype(np.float32)), k),
             ("double TIFF, 0..1", ".tif", grey_tiff(unit), k),
             ("float PFM, 0..1", ".pfm", pfm(unit.astype(np.float32)), k),
             ("double TIFF, 0.1..0.4", ".tif", grey_tiff(scaled), np.floor(scaled * 65535 + 0.5)),
             ("float TIFF, 12-bit counts / 65535", ".tif",
              grey_tiff((twelve / 65535).astype(np.float32)), twelve),
             ("float TIFF, whole counts", ".tif", grey_tiff(counts), counts)]
    for n, (what, ext, data, expected) in enumerate(cases):
        failed, out, _, _ = preproc_run(tmp_path / str(n), ext, data)
        assert failed == 0, what
        img = out["o1a.tif"].astype(np.int64)
        assert np.array_equal(img, expected), (what, np.abs(img - expected).max())
    assert len(np.unique(k)) == levels


def test_real_images_of_counts_with_fractions_read_as_their_counts(tmp_path):
    """The README: real images within 0..65535 but not within 0..1 hold
    counts, read as their values rounded, whatever their span: the mean of
    8-bit-like frames over a ramp (np.mean, float32) reads as its values
    rounded, not stretched by its extremes; so do 10.1..10.4 and a 0..1
    image whose values pass 1 (1.2 reads 1). Zero-mean fractions of
    -0.5..0.5 are still stretched over 0..65535 by their extremes."""
    text = readme_text()
    assert ("whose values all lie within 0..65535, but not all within 0..1, hold counts: they "
            "read as their values, rounded, fractions or not, whatever their span") in text
    assert "(`np.mean(frames, axis=0)`, 20.4..100.4) thus reads on its frames' scale" in text
    assert "a normalised image whose values pass 1 reads as counts too (1.2 reads 1)" in text
    assert ("with a value below 0 or above 65535 (zero-mean frames of -0.5..0.5) are stretched "
            "over 0..65535 by their own extremes") in text
    rng = np.random.default_rng(11)
    ramp = np.broadcast_to(np.linspace(20, 100, 64), (48, 64))
    frames = np.round(ramp + rng.integers(0, 3, (5, 48, 64)) * (rng.random((5, 48, 64)) < 0.1))
    mean = np.mean(frames, axis=0).astype(np.float32)
    assert mean.min() >= 20 and mean.max() <= 101 and np.any(mean != np.round(mean))
    pulled = np.linspace(10.1, 10.4, 48 * 64).reshape(48, 64)
    past_one = np.linspace(0.3, 1.2, 48 * 64).reshape(48, 64).astype(np.float32)
    zero_mean = np.linspace(-0.5, 0.5, 48 * 64).reshape(48, 64).astype(np.float32)

    def rounded(v):
        return np.floor(np.asarray(v, np.float64) + 0.5)

    def stretched(v):
        v = np.asarray(v, np.float64)
        return np.floor((v - v.min()) * (65535.0 / (v.max() - v.min())) + 0.5)

    cases = [("float TIFF, mean background", ".tif", grey_tiff(mean), rounded(mean)),
             ("float PFM, mean background", ".pfm", pfm(mean), rounded(mean)),
             ("double TIFF, 10.1..10.4", ".tif", grey_tiff(pulled), rounded(pulled)),
             ("float TIFF, 0.3..1.2", ".tif", grey_tiff(past_one), rounded(past_one)),
             ("float PFM, -0.5..0.5", ".pfm", pfm(zero_mean), stretched(zero_mean))]
    for n, (what, ext, data, expected) in enumerate(cases):
        failed, out, _, _ = preproc_run(tmp_path / str(n), ext, data)
        assert failed == 0, what
        img = out["o1a.tif"].astype(np.int64)
        assert np.array_equal(img, expected), (what, np.abs(img - expected).max())
    assert rounded(past_one).max() == 1 and stretched(zero_mean).max() == 65535


def test_real_images_all_negative_reach_zero_unlike_integers(tmp_path):
    said = re.search(r"\(`(-?\d+)\.\.(-?\d+)` reads (\d+)\.\.(\d+)\), unlike 32-bit integers, "
                     r"whose range is their own \(the same values read (\d+)\.\.(\d+)\)",
                     readme_text())
    lo, hi, real_lo, real_hi, int_lo, int_hi = map(int, said.groups())
    assert (lo, hi) == (-100000, -99000)
    values = np.linspace(lo, hi, 6 * 7).round().reshape(6, 7)
    # The mapping's own recipe: a real image's range runs from its smallest
    # value up to 0 and is stretched onto 0..65535; a 32-bit integer image's
    # span of 1000 fits 16 bits and is shifted to start at 0.
    stretched = np.floor((values - lo) * 65535.0 / (0.0 - lo) + 0.5)
    shifted = values - lo
    cases = [("float TIFF", ".tif", grey_tiff(values.astype(np.float32)), stretched),
             ("double TIFF", ".tif", grey_tiff(values.astype(np.float64)), stretched),
             ("float PFM", ".pfm", pfm(values.astype(np.float32)), stretched),
             ("int32 TIFF", ".tif", grey_tiff(values.astype(np.int32)), shifted)]
    for k, (what, ext, data, expected) in enumerate(cases):
        failed, out, _, _ = preproc_run(tmp_path / str(k), ext, data)
        assert failed == 0, what
        img = out["o1a.tif"].astype(float)
        assert (img.min(), img.max()) == ((int_lo, int_hi) if expected is shifted
                                          else (real_lo, real_hi)), what
        assert np.array_equal(img, expected), what


def test_a_pgm_of_more_than_8_bits_is_scaled_to_16_bits(tmp_path):
    assert "A PGM of more than 8 bits is scaled to 0..65535 (maxval 4095: 4095 reads 65535)" \
        in readme_text()
    values = np.arange(0, 4096, 65).reshape(1, -1)
    values[0, -1] = 4095
    data = b"P5\n%d 1\n4095\n" % values.shape[1] + values.astype(">u2").tobytes()
    failed, out, _, _ = preproc_run(tmp_path, ".pgm", data)
    assert failed == 0
    img = out["o1a.tif"].astype(float)
    assert img[0, 0] == 0 and img[0, -1] == 65535
    assert np.all(np.abs(img - values * 65535.0 / 4095) <= 1)


def test_a_pgm_of_fewer_bits_is_scaled_to_8_and_a_sample_above_maxval_refused(tmp_path):
    assert "one of fewer to 0..255 (maxval 15: 15 reads 255)" in readme_text()
    assert ("a sample above the maxval is refused, naming its row and column"
            in readme_text())
    values = np.array([[0, 1, 7], [8, 14, 15]])
    data = b"P5\n3 2\n15\n" + values.astype(np.uint8).tobytes()
    failed, out, _, _ = preproc_run(tmp_path / "15", ".pgm", data)
    assert failed == 0 and np.array_equal(out["o1a.tif"], values * 255 // 15)
    data = b"P5\n3 2\n15\n" + bytes([0, 1, 7, 8, 16, 15])
    failed, out, gen, _ = preproc_run(tmp_path / "16", ".pgm", data)
    assert failed == 1 and out == {}
    assert ("netpbm: the sample at row 1, column 1 is above the maxval 15" in gen), gen


def test_a_16_bit_sgi_is_refused_where_an_8_bit_one_is_read(tmp_path):
    assert "16-bit SGI" in readme_text()
    values = np.array([[0, 100, 255], [7, 8, 9]])
    failed, out, _, _ = preproc_run(tmp_path / "8", ".sgi", sgi(values, 1))
    assert failed == 0 and np.array_equal(out["o1a.tif"], values)
    failed, out, gen, trial = preproc_run(tmp_path / "16", ".sgi", sgi(values * 257, 2))
    assert failed == 1 and out == {}
    # Nothing written: the job fails with the reader's reason for its file.
    assert re.search(r"first cause \(number 1\): Error \(-3\) reading img:in/img1a\.sgi \(SGI: ",
                     gen), gen


def test_a_blank_intcorr_means_0(readme_batch):
    assert "a blank `IntCorr` means 0 (not the façade's 1)" in readme_text()
    demo = load_demo()
    work, job, batch = readme_batch
    fields = {}
    for value in ("", "   ", "0", "1"):
        failed, got = batch(process=set_value(demo.PROCESS_CFG, "IntCorr", value))
        assert failed == 0 and got is not None, repr(value)
        f = demo.read_tecplot_text(str(work / "fld0001.plt"))
        fields[value] = np.concatenate([f["u"].ravel(), f["v"].ravel()])
    assert np.array_equal(fields[""], fields["0"]) and np.array_equal(fields["   "], fields["0"])
    assert not np.array_equal(fields["0"], fields["1"])


def preproc_example(work, frames=((1, "a"), (1, "b"), (2, "a"), (2, "b")), edit=None):
    """examples/preproc_jobs.cfg and preproc.cfg (its text changed by edit)
    through the batch in work on the demo's raw pairs of the given frames;
    (failed jobs, {output name: image}, Piv.log, VEzoProve.log)."""
    demo = load_demo()
    os.makedirs(f"{work}/raw")
    fi = demo.FreeImage()
    for n, e in frames:
        fi.save_grey16(f"{work}/raw/run{n:04d}{e}.tif", demo.raw_pair(n)[e][0])
    demo.install_preproc_example(work)
    cfg = work / "preproc.cfg"
    if edit:
        cfg.write_text(edit(cfg.read_text()))
    failed = run_batch(work, "preproc_jobs.cfg")
    out = {n: fi.load_grey16(f"{work}/pre/{n}") for n in sorted(os.listdir(f"{work}/pre"))}
    logs = [(work / n).read_text(errors="replace") for n in ("Piv.log", "VEzoProve.log")]
    return (failed, out, *logs)


def test_a_blank_lam_writes_all_zero_images(tmp_path):
    assert "a blank `lam` makes a pre-processing job write all-zero images" in readme_text()
    failed, out, _, _ = preproc_example(
        tmp_path, edit=lambda t: re.sub(r"^0\.2, lam", ", lam", t, flags=re.M))
    assert failed == 0 and len(out) == 4
    for name, img in out.items():
        assert not img.any(), name


def test_preproc_reasons_go_to_the_trial_log_and_set_up_failures_to_the_general_one(tmp_path):
    said = re.search(r'"VEzoProve\.log" \("(Error \(-3\) reading img:([^ ]*) [^"]*)"\)',
                     readme_text())
    line, missing = said.groups()
    assert line == (f"Error (-3) reading img:{missing} (cannot be opened: "
                    f"{os.strerror(errno.ENOENT)})")
    # A frame that is missing: the job goes on and the reason is in the trial
    # log only.
    frames = [(1, "a"), (1, "b"), (2, "a"), (2, "b")]
    n, e = re.fullmatch(r"raw/run(\d{4})([ab])\.tif", missing).groups()
    frames.remove((int(n), e))
    failed, out, gen, trial = preproc_example(tmp_path / "frame", frames)
    assert failed == 0 and len(out) == 3
    assert line in trial.splitlines() and line not in gen
    # A minimum image that is missing (v -1 subtracts raw/runa.tif and
    # raw/runb.tif) fails the set-up: the general log.
    failed, out, gen, trial = preproc_example(
        tmp_path / "minimum", frames + [(2, "b")],
        edit=lambda t: re.sub(r"^0, v:", "-1, v:", t, flags=re.M))
    assert failed == 1 and out == {}
    minimum = [ln for ln in gen.splitlines()
               if ln in (line.replace(missing, f"raw/run{e}.tif") for e in "ab")]
    assert len(minimum) == 1, gen
    assert minimum[0] not in trial
