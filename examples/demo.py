"""VeLIX-PIV demo: a synthetic vortex measured by the batch mode and by one
PIV_Run from Python, then a stereo rig measured by the Python Stereo facade
and by the example two-camera job files of this folder, last raw 16-bit
images cleaned by the example pre-processing job of this folder.

Writes a short sequence of 8-bit TIFF image pairs of particles displaced by a
known Lamb-Oseen vortex (written through FreeImage), the three configuration
files of a batch run, runs the batch (PIV_Cfg), then processes the first pair
with PIV_Run and a progress callback, and compares both with the known field.
Then a stereo rig: two pinhole cameras at +-30 degrees calibrated from
rendered target images (Cal; calib/cam0.cal, calib/cam1.cal), and two stereo
pairs of a known uniform displacement in a laser sheet at z = 0 (stereo/*.b16):
the first through Stereo.run, both through the batch with the example files
stereo_jobs.cfg, disparity_classic.cfg, disparity_avg.cfg, stereo.cfg,
soloff.cfg, process_stereo.cfg and plane.clz (copied beside the images), whose
laser planes are checked against z = 0 and whose three components (the stereo
job's and the Soloff job's) against the displacement.
Last, raw 16-bit pairs of particles on a ramp and a glare (raw/run0001a.tif
...) through the batch with preproc_jobs.cfg and preproc.cfg, whose images
(pre/run0001a.tif ...) are checked against the particles rendered: the
background gone, the particles kept.
Everything goes to the folder given as first argument (default build/demo).
"""
import ctypes
import ctypes.util
import os
import shutil
import sys
import time

import numpy as np

import VeLIX_PIV as v

SIZE = 256
PAIRS = 3
DT = 1000.0  # exposure separation in the units of the cfg (velocity scale 10^6/(100*dt))


def vortex(x, y):
    """Displacement (px) of the Lamb-Oseen vortex centred in the image."""
    xc = yc = (SIZE - 1) / 2.0
    rx, ry = x - xc, y - yc
    r2 = rx * rx + ry * ry + 1e-12
    core = 40.0
    gamma = 3.0 * 2 * np.pi * 30.0 / (1 - np.exp(-(30.0 / core) ** 2))
    ut = gamma / (2 * np.pi * np.sqrt(r2)) * (1 - np.exp(-r2 / core**2))
    return -ut * ry / np.sqrt(r2), ut * rx / np.sqrt(r2)


def render(px, py, amp, sigma=0.7):
    img = np.zeros((SIZE, SIZE))
    r = 3
    for x, y, a in zip(px, py, amp):
        i0, i1 = max(int(y) - r, 0), min(int(y) + r + 1, SIZE)
        j0, j1 = max(int(x) - r, 0), min(int(x) + r + 1, SIZE)
        if i0 >= i1 or j0 >= j1:
            continue
        yy, xx = np.mgrid[i0:i1, j0:j1]
        img[i0:i1, j0:j1] += a * np.exp(-((xx - x) ** 2 + (yy - y) ** 2) / (2 * sigma**2))
    return np.clip(img, 0, 255).astype(np.uint8)


def make_pair(seed):
    rng = np.random.default_rng(seed)
    n = int(0.05 * SIZE * SIZE)
    px = rng.uniform(-10, SIZE + 10, n)
    py = rng.uniform(-10, SIZE + 10, n)
    amp = rng.uniform(120, 255, n)
    # the displacement seen by the PIV is centred on the midpoint of the move
    dx, dy = vortex(px, py)
    for _ in range(3):
        dx, dy = vortex(px + dx / 2, py + dy / 2)
    return (render(px - dx / 2, py - dy / 2, amp), render(px + dx / 2, py + dy / 2, amp))


class FreeImage:
    """The few FreeImage calls needed to save 8- and 16-bit grey TIFFs and to
    read a 16-bit grey image back."""
    FIF_TIFF = 18
    FIT_UINT16 = 2

    def __init__(self):
        name = ctypes.util.find_library("freeimage") or "libfreeimage.so.3"
        lib = ctypes.CDLL(name)
        lib.FreeImage_Allocate.restype = ctypes.c_void_p
        lib.FreeImage_Allocate.argtypes = [ctypes.c_int] * 3 + [ctypes.c_uint] * 3
        lib.FreeImage_AllocateT.restype = ctypes.c_void_p
        lib.FreeImage_AllocateT.argtypes = [ctypes.c_int] * 4 + [ctypes.c_uint] * 3
        lib.FreeImage_GetFileType.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.FreeImage_Load.restype = ctypes.c_void_p
        lib.FreeImage_Load.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        for f in ("GetImageType", "GetWidth", "GetHeight"):
            getattr(lib, "FreeImage_" + f).argtypes = [ctypes.c_void_p]
        lib.FreeImage_GetScanLine.restype = ctypes.POINTER(ctypes.c_ubyte)
        lib.FreeImage_GetScanLine.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.FreeImage_GetPalette.restype = ctypes.POINTER(ctypes.c_ubyte)
        lib.FreeImage_GetPalette.argtypes = [ctypes.c_void_p]
        lib.FreeImage_Save.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.FreeImage_Unload.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def save_grey(self, path, img):
        h, w = img.shape
        dib = self.lib.FreeImage_Allocate(w, h, 8, 0, 0, 0)
        pal = self.lib.FreeImage_GetPalette(dib)
        for i in range(256):
            pal[4 * i] = pal[4 * i + 1] = pal[4 * i + 2] = i
        for r in range(h):  # FreeImage stores the bottom row first
            line = self.lib.FreeImage_GetScanLine(dib, h - 1 - r)
            ctypes.memmove(line, img[r].tobytes(), w)
        ok = self.lib.FreeImage_Save(self.FIF_TIFF, dib, path.encode(), 0)
        self.lib.FreeImage_Unload(dib)
        if not ok:
            raise OSError(f"cannot write {path}")

    def save_grey16(self, path, img):
        h, w = img.shape
        dib = self.lib.FreeImage_AllocateT(self.FIT_UINT16, w, h, 16, 0, 0, 0)
        for r in range(h):
            line = self.lib.FreeImage_GetScanLine(dib, h - 1 - r)
            ctypes.memmove(line, np.ascontiguousarray(img[r], "=u2").tobytes(), 2 * w)
        ok = self.lib.FreeImage_Save(self.FIF_TIFF, dib, path.encode(), 0)
        self.lib.FreeImage_Unload(dib)
        if not ok:
            raise OSError(f"cannot write {path}")

    def load_grey16(self, path):
        """A 16-bit grey image file as a uint16 array, the top row first."""
        fif = self.lib.FreeImage_GetFileType(path.encode(), 0)
        # FreeImage's TIFF loader has the system libtiff print a line on the
        # standard error for every EXIF tag it does not know; the image is
        # read all the same.
        sys.stderr.flush()
        saved, null = os.dup(2), os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        try:
            dib = self.lib.FreeImage_Load(fif, path.encode(), 0) if fif >= 0 else None
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(null)
        if not dib:
            raise OSError(f"cannot read {path}")
        try:
            if self.lib.FreeImage_GetImageType(dib) != self.FIT_UINT16:
                raise OSError(f"{path} is not a 16-bit grey image")
            h, w = self.lib.FreeImage_GetHeight(dib), self.lib.FreeImage_GetWidth(dib)
            img = np.empty((h, w), np.uint16)
            for r in range(h):
                line = self.lib.FreeImage_GetScanLine(dib, h - 1 - r)
                ctypes.memmove(img[r].ctypes.data, line, 2 * w)
            return img
        finally:
            self.lib.FreeImage_Unload(dib)


PROCESS_CFG = """%QV000N5
[64 32 16], window heights
[64 32 16], window widths
[32 16 8], grid steps in rows
[32 16 8], grid steps in columns
0, FlagBordo
2, NIterazioni
[53 0 53], IntIniz FlagInt IntFin
3, IntCorr
53, IntVel
[2 1 2 0.5 1], FlagValid SemiDimValid SogliaMed ErroreMed PassoValid
[2 1.5 0.3], FlagAttivaValSN SogliaSN SogliaFcl
[0 0 0], FlagValidNog SogliaMedia SogliaNumVet
[2 3], SogliaNoise SogliaStd
0, FlagCorrHart
1, FlagSecMax
1, FlagCorrezioneVel
[1 0], InfoSi InfoNo
[0], FlagCalcVelVec
[0], FlagWindowingVec
[0], SemiDimCalcVelVec
[0], FlagDirectCorrVec
[-2 -4], MaxDispInCCVec
1, FlagSommaProd
[0 0.4 0.1 1 16], flagAdaptive MaxC MinC LarMin LarMax
-1000, ItAtt
[0 18 -1 18 -1], FlagFilt CutOffH VelCutH CutOffW VelCutW
[0 0.01], FlagRemNoise PercFc
[0 1.05], PercCap (flag 0: capping off)
"""


def job_cfg(work):
    items = [
        (1, "first image number"), (PAIRS, "last image number"), (4, "digits"),
        ("img", "image root"), (work + "/", "input folder"), (".tif", "image extension"),
        ("fld", "output root"), (work + "/", "output folder"), (".plt", "output extension"),
        (1, "pairs in parallel"), (1, "pair mode: img0001a, img0001b"),
        (1, "RisX (px per unit)"), (1, "RisY"), (DT, "dt"), (SIZE, "ImgH"), (SIZE, "ImgW"),
        (0, "first row"), (0, "first column"), (work + "/process.cfg", "process cfg"),
        (0, "image rotation"), (0, "velocity rotation"), (0, "mirroring"), (0, "sign"),
        (0, "FlagLog"), (0, "statistics"), (0, "Tecplot files: 0 binary (#!TDV71), 1 text"),
        (1, "one field file per pair"),
    ]
    return "%QV10002\n" + "".join(f"{val}, {what}\n" for val, what in items)


class Progress(v.PyFunOutPIV):
    def __init__(self):
        super().__init__()
        self.t0 = time.perf_counter()

    def FunOut(self, t, code, data):
        if code == 0:
            print(f"  iteration {int(t):3d} done after {1000 * (time.perf_counter() - self.t0):7.1f} ms")
        return 0


def rms_error(p):
    scale = p.Inp.RisX * 100 * p.Inp.dt / 1e6  # physical units back to pixels
    x = p.x * p.Inp.RisX
    y = p.y * p.Inp.RisY
    du, dv = vortex(x, y)
    eu = p.u * scale - du
    ev = p.v * scale - dv
    inner = (slice(1, -1), slice(1, -1))
    return float(np.sqrt(np.mean(eu[inner] ** 2 + ev[inner] ** 2)))


# ------------------------------------------------------------ stereo rig
# Two pinhole cameras (512 x 512 px, f 60 mm, pixel 0.01 mm) 1000 mm from the
# laser sheet z = 0, rotated by +-30 degrees about the world y axis.
S_F, S_PIX, S_T3, S_C0, S_SIZE = 60.0, 0.01, 1000.0, 256.0, 512
PITCH, HALF, TARGET_Z = 5.0, 6, [-4.0, 0.0, 4.0]  # target: 13 x 13 dots, 3 positions
STEREO_D = np.array([0.5, 0.3, 0.4])  # imposed displacement (mm)
SHEET = 2.0  # laser sheet thickness (mm), centred on z = 0
STEREO_SEEDS = {1: 3, 2: 4}  # image number -> particle pattern of the stereo sequence
EXAMPLES = os.path.dirname(os.path.abspath(__file__))


def rot(a):
    c1, c2, c3 = np.cos(a)
    s1, s2, s3 = np.sin(a)
    return np.array([[c2 * c3, c2 * s3, -s2],
                     [s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, s1 * c2],
                     [c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 - s1 * c3, c1 * c2]])


def cam_project(P, cam):
    """World points (..., 3) in mm -> image column, row of camera cam."""
    q = np.asarray(P, float) @ rot([0.0, (1 if cam == 0 else -1) * np.pi / 6, 0.0]).T
    q = q + [0.0, 0.0, S_T3]
    return q[..., 0] * S_F / q[..., 2] / S_PIX + S_C0, q[..., 1] * S_F / q[..., 2] / S_PIX + S_C0


def gauss_image(X, Y, amp, sigma, background, noise=0.0, seed=0):
    """uint16 image of Gaussian spots of peak amp centred at (X, Y) (pixel
    centres at whole numbers), each drawn over a square of 4 sigma around it."""
    img = np.full((S_SIZE, S_SIZE), float(background))
    r = int(4 * sigma) + 1
    off = np.arange(-r, r + 1)
    X, Y, amp = (np.asarray(t, float) for t in (X, Y, amp))
    c0, r0 = np.rint(X).astype(int), np.rint(Y).astype(int)
    keep = (c0 >= r) & (c0 < S_SIZE - r) & (r0 >= r) & (r0 < S_SIZE - r) & (amp > 0)
    X, Y, amp, c0, r0 = X[keep], Y[keep], amp[keep], c0[keep], r0[keep]
    cols = c0[:, None, None] + off[None, None, :]
    rows = r0[:, None, None] + off[None, :, None]
    val = amp[:, None, None] * np.exp(-((cols - X[:, None, None]) ** 2 +
                                        (rows - Y[:, None, None]) ** 2) / (2 * sigma ** 2))
    rows, cols = np.broadcast_arrays(rows, cols)
    np.add.at(img, (rows.ravel(), cols.ravel()), val.ravel())
    if noise:
        img += np.random.default_rng(seed).normal(0, noise, img.shape)
    return np.clip(np.rint(img), 0, 65535).astype(np.uint16)


def target_image(z, cam, seed):
    i, j = np.meshgrid(np.arange(-HALF, HALF + 1), np.arange(-HALF, HALF + 1), indexing="ij")
    P = np.stack([i.ravel() * PITCH, j.ravel() * PITCH, np.full(i.size, z)], -1)
    X, Y = cam_project(P, cam)
    return gauss_image(X, Y, np.full(X.size, 20000.0), 1.5, 1000, noise=200, seed=seed)


def click(z, cam):
    """The origin dot and its two neighbours, as a user would click them."""
    X, Y = cam_project([[0, 0, z], [PITCH, 0, z], [0, PITCH, z]], cam)
    pts = []
    for k in range(3):
        p = v._Punto()
        p.x, p.y = float(X[k]), float(Y[k])
        pts.append(p)
    return pts


def calibrate_camera(work, cam):
    """Pinhole-with-distortion calibration (model 14) of one camera from three
    target positions; writes work/calib/cam<cam>.cal. Returns (RMS px, focal mm)."""
    cal = v.Cal()
    d = cal.data
    d.NCam = 1
    d.Numpiani_PerCam = d.Numpiani = len(TARGET_Z)
    d.pasX = d.pasY = PITCH
    d.TipoTarget = 0
    d.FlagPos = 6
    d.PercErrMax = 0.1
    d.TipoCal = 0
    d.percorsoOut = work + "/calib/"
    os.makedirs(d.percorsoOut, exist_ok=True)  # checkCalibration writes its residuals there
    d.NomeFileOut = f"calcam{cam}_"
    cal.allocAndinit([14, 1.0, S_PIX], 0)
    cal.vect.z[:len(TARGET_Z)] = TARGET_Z
    for p, z in enumerate(TARGET_Z):
        cal.evalAngles(p, 0, click(z, cam))
    cal.allocAndinit([], 3)
    cal.setImgs([target_image(z, cam, seed=k) for k, z in enumerate(TARGET_Z)])
    for p, z in enumerate(TARGET_Z):
        cal.evalAngles(p, 0, click(z, cam))
    for p in range(len(TARGET_Z)):
        cal.findPlane(p)

    class Quiet(v.PyFunOutCalib):
        def funOutCalib(self, code, text):
            return 0

    cal.calibrate(v.getPyFunCalib(Quiet()))
    while cal.flagWorking:
        time.sleep(0.01)
    cal.checkCalibration()  # also writes calib/Residual_calcam<cam>__cam0.csv
    cal.saveConst()
    os.replace(f"{work}/calib/calcam{cam}_0.cal", f"{work}/calib/cam{cam}.cal")
    return d.Errrms, float(cal.vect.cost[0][8])


def stereo_pair(seed, n=13500):
    """[[A0, B0], [A1, B1]]: particles scattered over 3 mm in z, B moved by
    STEREO_D; each exposure shows only the particles inside the laser sheet
    (|z| <= SHEET / 2), as a light sheet does."""
    rng = np.random.default_rng(seed)
    P = np.column_stack([rng.uniform(-60, 60, n), rng.uniform(-60, 60, n), rng.uniform(-1.5, 1.5, n)])
    amp = rng.uniform(600, 1200, n)
    out = []
    for cam in (0, 1):
        out.append([gauss_image(*cam_project(Q, cam), amp * (np.abs(Q[:, 2]) <= SHEET / 2), 0.8, 20)
                    for Q in (P, P + STEREO_D)])
    return out


def write_b16(path, img):
    """A uint16 image as a b16 file: "PCO-", the file size, the header size
    24, width, height, 0 (little-endian int32), then the rows from the top."""
    h, w = img.shape
    assert w % 8 == 0, "b16 rows are stored in multiples of 8 pixels"
    with open(path, "wb") as f:
        f.write(b"PCO-" + np.array([24 + 2 * w * h, 24, w, h, 0], "<i4").tobytes())
        f.write(np.ascontiguousarray(img, "<u2").tobytes())


def write_stereo_images(work, pairs):
    """{number: [[A0, B0], [A1, B1]]} -> work/stereo/run_<camera>_<number><a|b>.b16,
    the names the example job files expect."""
    os.makedirs(f"{work}/stereo", exist_ok=True)
    for n, pair in pairs.items():
        for cam in (0, 1):
            for img, suffix in zip(pair[cam], "ab"):
                write_b16(f"{work}/stereo/run_{cam}_{n}{suffix}.b16", img)


def install_examples(work):
    """The example job files into work, the example plane file into work/calib,
    and the results folder the jobs write into."""
    for name in ("stereo_jobs.cfg", "stereo.cfg", "soloff.cfg", "disparity_classic.cfg",
                 "disparity_avg.cfg", "process_stereo.cfg"):
        shutil.copy(os.path.join(EXAMPLES, name), work)
    os.makedirs(f"{work}/calib", exist_ok=True)
    shutil.copy(os.path.join(EXAMPLES, "plane.clz"), f"{work}/calib/plane.clz")
    os.makedirs(f"{work}/results", exist_ok=True)


def read_clz(path):
    """(a, b, c) of a laser-plane file: the values before the commas of the
    lines after the tag that are not comments."""
    with open(path) as f:
        lines = f.read().splitlines()[1:]
    return tuple(float(l.split(",")[0]) for l in lines if l.strip() and not l.startswith("%"))


def read_tecplot_text(path):
    """{variable: values} of a one-zone text Tecplot file (OutFlag 1)."""
    with open(path) as f:
        lines = f.read().splitlines()
    names = [n.strip().strip('"') for n in lines[1].split("=", 1)[1].split(",")]
    data = np.array([[float(x) for x in l.split()] for l in lines[3:] if l.strip()])
    return {n: data[:, k] for k, n in enumerate(names)}


def run_batch(work, main_cfg):
    """Runs the batch of main_cfg, a main file in work, from inside work (the
    job files' paths are taken from there); raises when a job failed."""
    cwd = os.getcwd()
    os.chdir(work)
    try:
        failed = v.PIV().PIV_Cfg(main_cfg)
    finally:
        os.chdir(cwd)
    if failed:
        raise RuntimeError(f"the batch reported {failed} failed job(s); see {work}/Piv.log")


# The three-component jobs of stereo_jobs.cfg: their names in the report and
# the roots of their result files (OutRoot).
THREE_C_JOBS = {"stereo": "vel", "soloff": "sol"}


def run_stereo_jobs(work):
    """Runs examples/stereo_jobs.cfg through the batch in work; returns the
    planes of both disparity jobs ("classic", "averaged") and, for each
    three-component job and image number ((job, number)), the median three
    components (mm) of its field over the valid vectors and how many those
    are."""
    run_batch(work, "stereo_jobs.cfg")
    res = {"classic": read_clz(f"{work}/results/disp_classic.clz"),
           "averaged": read_clz(f"{work}/results/disp_avg.clz")}
    for job, root in THREE_C_JOBS.items():
        for n in STEREO_SEEDS:
            f = read_tecplot_text(f"{work}/results/{root}_{n:04d}.plt")
            ok = f["Info"] == 1
            res[job, n] = (tuple(float(np.median(f[c][ok])) for c in "uvw"), int(ok.sum()))
    return res


def stereo_facade(work, pair):
    """One stereo pair through the Python Stereo facade, without files but the
    calibration: the three components in mm."""
    i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731
    s = v.Stereo()
    s.RAZOIn.percorsocal = work + "/calib/"
    s.RAZOIn.nomecal = "cam"
    s.readCalConst()  # calib/cam0.cal, calib/cam1.cal
    dp = s.dataProc
    dp.ImgH = dp.ImgW = S_SIZE
    dp.FlagZonaCom = 0
    dp.xinfZC = dp.yinfZC = -25.0
    dp.xsupZC = dp.ysupZC = 25.0
    s.RAZOIn.FlagRis = 1  # results in rectified pixels
    s.evalCommonZone()
    s.DefaultValues()
    s.SetVect([i32(64, 32), i32(32, 16)])
    s.SetWindowingVect([i32(-2, -4), i32(0), i32(0), i32(0), i32(0)])
    s.Inp.numInitIt = 2
    s.Inp.IntCorr = 3  # three-point Gaussian peak fit on the correlation as it is
    s.Inp.FlagRad = 1  # the PIV de-warps the raw images itself
    s.initAlloc(None)
    if s.run(pair) != 0:
        sys.exit("the stereo run was stopped")
    scale = dp.RisxRadd  # rectified pixel -> mm
    return [float(np.median(getattr(s, c)[2:-2, 2:-2])) * scale for c in "uvw"], s.u.shape


def check_3c(what, got):
    err = np.array(got) - STEREO_D
    print(f"  {what}: u, v, w = {got[0]:.3f}, {got[1]:.3f}, {got[2]:.3f} mm "
          f"(errors {err[0]:+.4f}, {err[1]:+.4f}, {err[2]:+.4f} mm)")
    if np.max(np.abs(err)) > 0.05 * np.linalg.norm(STEREO_D):
        sys.exit(f"{what}: stereo error above 5% of the displacement")


def stereo_demo(work):
    print("stereo rig: calibration of two cameras from rendered target images")
    os.makedirs(f"{work}/calib", exist_ok=True)
    for cam in (0, 1):
        rms, f = calibrate_camera(work, cam)
        print(f"  camera {cam}: RMS {rms:.4f} px, focal {f:.3f} mm (error {f - S_F:+.3f} mm)")
    pairs = {n: stereo_pair(seed) for n, seed in STEREO_SEEDS.items()}
    print(f"stereo pairs of particles in a {SHEET:g} mm sheet at z = 0, all moved by "
          f"({STEREO_D[0]}, {STEREO_D[1]}, {STEREO_D[2]}) mm")
    got, shape = stereo_facade(work, pairs[1])
    check_3c(f"Stereo.run on pair 1 ({shape[0]}x{shape[1]} vectors)", got)

    write_stereo_images(work, pairs)
    install_examples(work)
    print(f"batch run of the example job files: {work}/stereo_jobs.cfg")
    res = run_stereo_jobs(work)
    for job in ("classic", "averaged"):
        a, b, c = res[job]
        print(f"  {job} disparity: plane z = {a:+.4f} {b:+.5f} x {c:+.5f} y mm "
              f"(the sheet's centre: z = 0)")
        if abs(a) > 0.1 or abs(b) > 0.02 or abs(c) > 0.02:
            sys.exit(f"{job} disparity: the plane is more than 0.1 mm (slopes 0.02) away from z = 0")
    for job in THREE_C_JOBS:
        for n in STEREO_SEEDS:
            got, valid = res[job, n]
            if valid < 20:
                sys.exit(f"{job} job, image {n}: {valid} valid vectors, fewer than 20")
            check_3c(f"{job} job, image {n} ({valid} valid vectors)", got)
    print(f"results: {work}/results/ (vel_0001.plt, vel.plt, sol_0001.plt, sol.plt, "
          "disp_classic.clz, disp_avg.clz, ...)")


# ------------------------------------------------------------ pre-processing
# Raw 16-bit frames of particles on an uneven background (a ramp across the
# image and a broad glare), cleaned by the example job preproc.cfg through the
# batch: pre/ then holds the particles on a background near zero.
PRE_NUMBERS = (1, 2)  # image numbers of the raw pairs
PRE_SHIFT = (2.5, -1.5)  # particle displacement from exposure a to b (px)


def raw_frame(px, py, peak, noise_seed):
    """uint16 frame: a background of 1500 to 4500 counts, Gaussian particles
    (sigma 0.9 px) of the given peaks above it at (px, py) (pixel centres at
    whole numbers) and noise of 30 counts; also the particles' own light."""
    yy, xx = np.mgrid[0:SIZE, 0:SIZE].astype(float)
    background = 1500 + 4 * xx + 1500 * np.exp(-((xx - 0.6 * SIZE) ** 2 + (yy - 0.4 * SIZE) ** 2) /
                                              (2 * (0.25 * SIZE) ** 2))
    light = np.zeros((SIZE, SIZE))
    for x, y, a in zip(px, py, peak):
        i0, i1 = max(int(y) - 4, 0), min(int(y) + 5, SIZE)
        j0, j1 = max(int(x) - 4, 0), min(int(x) + 5, SIZE)
        if i0 < i1 and j0 < j1:
            light[i0:i1, j0:j1] += a * np.exp(-((xx[i0:i1, j0:j1] - x) ** 2 +
                                                (yy[i0:i1, j0:j1] - y) ** 2) / (2 * 0.9 ** 2))
    img = background + light + np.random.default_rng(noise_seed).normal(0, 30, light.shape)
    return np.clip(np.rint(img), 0, 65535).astype(np.uint16), light


def raw_pair(seed):
    """{"a": (frame, light), "b": (frame, light)}: 0.005 particles per pixel,
    peaks 3000 to 12000 counts, moved by PRE_SHIFT in b."""
    rng = np.random.default_rng(seed)
    n = int(0.005 * SIZE * SIZE)
    px, py = rng.uniform(-4, SIZE + 4, n), rng.uniform(-4, SIZE + 4, n)
    peak = rng.uniform(3000, 12000, n)
    return {"a": raw_frame(px, py, peak, 10 * seed),
            "b": raw_frame(px + PRE_SHIFT[0], py + PRE_SHIFT[1], peak, 10 * seed + 1)}


def install_preproc_example(work):
    """The example pre-processing files into work and the output folder pre/."""
    for name in ("preproc_jobs.cfg", "preproc.cfg"):
        shutil.copy(os.path.join(EXAMPLES, name), work)
    os.makedirs(f"{work}/pre", exist_ok=True)


def run_preproc_job(work):
    """Runs examples/preproc_jobs.cfg through the batch in work; returns
    {file name: image} of every image in work/pre/."""
    run_batch(work, "preproc_jobs.cfg")
    fi = FreeImage()
    return {name: fi.load_grey16(f"{work}/pre/{name}")
            for name in sorted(os.listdir(f"{work}/pre"))}


def preproc_demo(work):
    fi = FreeImage()
    os.makedirs(f"{work}/raw", exist_ok=True)
    light = {}
    for n in PRE_NUMBERS:
        for e, (frame, particles) in raw_pair(n).items():
            fi.save_grey16(f"{work}/raw/run{n:04d}{e}.tif", frame)
            light[f"run{n:04d}{e}.tif"] = particles
    install_preproc_example(work)
    print(f"pre-processing: batch run of the example job file {work}/preproc_jobs.cfg")
    out = run_preproc_job(work)
    if sorted(out) != sorted(light):
        sys.exit(f"pre-processing wrote {sorted(out)}, not {sorted(light)}")
    for name, img in out.items():
        raw = fi.load_grey16(f"{work}/raw/{name}").astype(float)
        free, bright = light[name] < 1, light[name] > 2000  # no particle light; a particle's core
        before, after = np.median(raw[free]), np.median(img[free])
        kept = np.mean(img[bright] - after >= 0.5 * light[name][bright])
        print(f"  pre/{name}: background {before:.0f} counts before, {after:.0f} after; "
              f"{100 * kept:.1f} % of the particle pixels keep half their light or more")
        if after > 0.05 * before or kept < 0.9:
            sys.exit(f"pre-processing of {name}: background or particles not as expected")


def main():
    work = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
    os.makedirs(work, exist_ok=True)
    fi = FreeImage()
    pairs = [make_pair(k) for k in range(1, PAIRS + 1)]
    for k, (a, b) in enumerate(pairs, start=1):
        fi.save_grey(f"{work}/img{k:04d}a.tif", a)
        fi.save_grey(f"{work}/img{k:04d}b.tif", b)
    with open(f"{work}/process.cfg", "w") as f:
        f.write(PROCESS_CFG)
    with open(f"{work}/job.cfg", "w") as f:
        f.write(job_cfg(work))
    with open(f"{work}/main.cfg", "w") as f:
        f.write(f"%SP00001\n1, number of jobs\n{work}/job.cfg, the 2D PIV job\n")

    print(f"{v.Version(v.MOD_VeLIX)}: batch run of {work}/main.cfg")
    cwd = os.getcwd()
    os.chdir(work)  # the logs Piv.log and VEzoProve.log go beside the results
    try:
        t0 = time.perf_counter()
        failed = v.PIV().PIV_Cfg(f"{work}/main.cfg")
        t_batch = time.perf_counter() - t0
    finally:
        os.chdir(cwd)
    if failed:
        sys.exit(f"the batch reported {failed} failed job(s); see {work}/Piv.log")

    print("one pair through PIV_Run:")
    p = v.PIV()
    p.DefaultValues()
    p.readCfgProc(f"{work}/process.cfg")
    p.Inp.RisX = p.Inp.RisY = 1.0
    p.Inp.dt = DT
    p.Inp.FlagLog = 0
    a, b = pairs[0]
    p.SetImg([a.astype(np.float32), b.astype(np.float32)])
    t0 = time.perf_counter()
    rc = p.PIV_Run(v.GetPyFunction(Progress()))
    t_pair = time.perf_counter() - t0
    if rc != 0:
        sys.exit(f"PIV_Run returned {rc}")
    err = rms_error(p)
    print(f"grid {p.u.shape[0]}x{p.u.shape[1]}, RMS error against the known vortex: {err:.3f} px")
    print(f"time per pair: PIV_Run {1000 * t_pair:.1f} ms, batch {1000 * t_batch / PAIRS:.1f} ms")

    png = f"{work}/fld0001.png"
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(6, 6))
        ax.imshow(a, cmap="gray")
        # arrows twice the displacement in pixels; rows grow downwards as in the image
        ax.quiver(p.x, p.y, p.u, p.v, color="yellow", scale_units="xy", angles="xy",
                  scale=1e6 / (100 * p.Inp.dt) / 2)
        ax.set_title(f"VeLIX-PIV, synthetic vortex (RMS {err:.3f} px)")
        fig.savefig(png, dpi=100)
        print(f"vector plot: {png}")
    except ImportError:
        print("matplotlib is not installed: no vector plot")
    print(f"Tecplot fields: {work}/fld0001.plt .. fld{PAIRS:04d}.plt; logs: {work}/Piv.log")
    if err >= 0.1:
        sys.exit(f"RMS error {err:.3f} px is above 0.1 px")
    stereo_demo(work)
    preproc_demo(work)


if __name__ == "__main__":
    main()
