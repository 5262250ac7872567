"""A synthetic stereo rig for the Python stereo tests and the demo: two
pinhole cameras (512 x 512 px, f 60 mm, pixel 0.01 mm, T = (0, 0, 1000) mm)
rotated by +-30 degrees about the world y axis, looking at the plane z = 0,
and particle images rendered through the test's own projection (the
published pinhole equations written with NumPy, not the library's model).

Library constant row of such a pinhole (model code 10): 1 at index 1, the
angle about y at index 3, T3 at 7, f at 8, the principal point at 9 and 10,
1 at 17 (aspect) and the pixel size at 18; the first 19 are the stored ones.
With a radial distortion k2 (mm^-4 on the sensor, the fourth-order term of
the pinhole-with-distortion model, code 14, at index 14): the sensor point
(u, v) = f (xc, yc) / zc is moved to (u, v) (1 - k2 r^4), r^2 = u^2 + v^2.
"""
import numpy as np

F, PIX, T3, X0, Y0, SIZE = 60.0, 0.01, 1000.0, 256.0, 256.0, 512
FLAG_CAL, N_CONST = 10, 19


def angle(cam):
    return (1.0 if cam == 0 else -1.0) * np.pi / 6


def flag_cal(k2=0.0):
    return 14 if k2 else FLAG_CAL


def constants(cam, k2=0.0):
    c = [0.0] * N_CONST
    c[1], c[3], c[7], c[8], c[9], c[10], c[17], c[18] = 1.0, angle(cam), T3, F, X0, Y0, 1.0, PIX
    c[14] = k2
    return c


def project(P, cam, k2=0.0):
    """World points P (n x 3, mm) -> image points X, Y (pixels, index
    coordinates: pixel column X has its centre at X)."""
    a = angle(cam)
    c, s = np.cos(a), np.sin(a)
    R = np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])
    q = P @ R.T + np.array([0.0, 0.0, T3])
    u, v = q[:, 0] * F / q[:, 2], q[:, 1] * F / q[:, 2]
    d = 1 - k2 * (u * u + v * v) ** 2
    return u * d / PIX + X0, v * d / PIX + Y0


def render(X, Y, amp, sigma=0.8, shape=(SIZE, SIZE)):
    """Gaussian particle images (uint16), each particle integrated over a 9 x 9
    stencil around its centre."""
    h, w = shape
    img = np.zeros(shape, np.float64)
    off = np.arange(-4, 5)
    ci, cj = np.floor(Y).astype(int), np.floor(X).astype(int)
    rows = ci[:, None, None] + off[None, :, None]
    cols = cj[:, None, None] + off[None, None, :]
    val = amp[:, None, None] * np.exp(-((cols - X[:, None, None]) ** 2 +
                                        (rows - Y[:, None, None]) ** 2) / (2 * sigma ** 2))
    rows, cols = np.broadcast_arrays(rows, cols)
    ok = (rows >= 0) & (rows < h) & (cols >= 0) & (cols < w)
    np.add.at(img, (rows[ok], cols[ok]), val[ok])
    return np.clip(img + 20, 0, 65535).astype(np.uint16)


def particles(seed, n=9000, half=60.0, z0=0.0, thickness=2.0):
    rng = np.random.default_rng(seed)
    P = np.column_stack([rng.uniform(-half, half, n), rng.uniform(-half, half, n),
                         rng.uniform(z0 - thickness / 2, z0 + thickness / 2, n)])
    return P, rng.uniform(600, 1200, n)


def image_pairs(P, amp, D):
    """[[A0, B0], [A1, B1]]: exposure B has every particle moved by D (mm)."""
    out = []
    for cam in (0, 1):
        pair = []
        for Q in (P, P + np.asarray(D, float)):
            X, Y = project(Q, cam)
            pair.append(render(X, Y, amp))
        out.append(pair)
    return out


def configure(s, zone=25.0, flag_ris=1, k2=0.0):
    """Cameras, processed part and common zone of a StereoBase (no files)."""
    assert s.setCalConst(flag_cal(k2), N_CONST, [constants(0, k2), constants(1, k2)]) == 0
    dp = s.dataProc
    dp.ImgH = dp.ImgW = SIZE
    dp.FlagZonaCom = 0
    dp.xinfZC, dp.yinfZC, dp.xsupZC, dp.ysupZC = -zone, -zone, zone, zone
    dp.FlagInt = 1
    r = s.RAZOIn
    r.FlagRis = flag_ris
    r.Sfas = 1
    r.Digit = 1
    r.Niter = 1
    return s



def ready_to_run(s):
    """A Stereo of the rig ready for run: common zone, a two-pass 64/32 px
    schedule with one further pass, the raw buffers (initAlloc, no callback)."""
    configure(s)
    assert s.evalCommonZone() == 0
    s.DefaultValues()
    i32 = lambda *x: np.array(x, dtype=np.int32)  # noqa: E731
    s.SetVect([i32(64, 32), i32(32, 16)])
    s.SetWindowingVect([i32(-2, -4)] + [i32(0)] * 4)
    s.Inp.numInitIt, s.Inp.NIterazioni, s.Inp.FlagRad = 2, 1, 1
    assert s.initAlloc(None) == 0
    return s


def ready_for_pairs(d):
    """A StereoDisp of the rig ready for deWarpAndCalcCC: 64 px cells every
    48 px, maps allocated and emptied, resampling maps computed."""
    configure(d)
    assert d.evalCommonZone() == 0
    a = d.dispAvCo
    a.HCella = a.WCella = 64
    a.HGrid = a.WGrid = 48
    a.N_NormEpi, a.RaggioFiltro, a.SogliaCor = 8, 2, 0.3
    assert d.initAllocDisp() == 0 and d.evaldXdY() == 0
    return d

def write_cal(path, cam):
    """The camera's ".cal" file as the calibration writes it."""
    lines = ["%SP00015 constants of a synthetic pinhole camera", "% ************** ",
             f"{FLAG_CAL}, Calibration type", f"{N_CONST}, # of parameters ",
             "% ************** Camera parameters  "]
    lines += [f"{c:.14e},\t\tParameter {i} " for i, c in enumerate(constants(cam))]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_stereo_cfg(path, caldir, proc_cfg, zone=25.0, mode=3):
    """A stereo PIV job file ("%SP10008") for the rig: calibration files
    caldir/cam0.cal, cam1.cal, plane file caldir/plane.clz."""
    values = [
        ("cam", "calibration root"), ("plane", "laser-plane root"), (caldir, "calibration directory"),
        (1, "FlagParallel"), (1, "FlagInt"), (mode, "rectification mode"), (0, "salvarad"),
        (1, "FirstImg"), (1, "LastImg"), (1, "Digit"), ("run_", "ImgRoot"), ("in/", "InDir"),
        (".tif", "InExt"), ("vel_", "OutRoot"), ("res/", "OutDir"), (".plt", "OutExt"),
        (0, "OutFlag"), (0, "WrtFlag"), (0, "RigaPart"), (0, "ColPart"), (SIZE, "row end"),
        (SIZE, "column end"), (0, "FlagZonaCom"), (-zone, "xinfZC"), (-zone, "yinfZC"),
        (zone, "xsupZC"), (zone, "ysupZC"), (1, "FlagRis"), (1, "dt"), (1, "Sfas"),
        (0, "FlagRotImg"), (0, "FlagLog"), (0, "StatFlag"), (proc_cfg, "PIV process file")]
    with open(path, "w") as f:
        f.write("%SP10008 stereo PIV job\n")
        f.writelines(f"{value}, {name}\n" for value, name in values)
