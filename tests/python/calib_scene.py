"""A known pinhole camera photographing a dotted calibration target at three
positions, rendered as 16-bit images, and a Cal set up on them with every
plane's dots found: the fixture of the calibration-run tests.

The projection below is the camera model written out with NumPy from its
definition (rotation by three angles, translation, pinhole of focal f,
radial distortion k1 on the sensor in millimetres, pixel pitch), so the
rendered dots do not come from the module itself."""
import ctypes

import numpy as np

import VeLIX_PIV as V

TRUTH = dict(ang=np.radians([15.0, 4.0, -3.0]), T=np.array([8.0, -5.0, 600.0]), f=25.0,
             X0=512.0, Y0=512.0, k1=3e-4, pix=0.01)
ZS = [-5.0, 0.0, 5.0]
QUICK = 7       # target nodes -QUICK..QUICK in both directions
PITCH = 10.0    # mm
SIZE = 1024     # square images


def rotation(a):
    c1, c2, c3 = np.cos(a)
    s1, s2, s3 = np.sin(a)
    return np.array([[c2 * c3, c2 * s3, -s2],
                     [s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, s1 * c2],
                     [c1 * s2 * c3 + s1 * s3, c1 * s2 * s3 - s1 * c3, c1 * c2]])


def project(x, y, z, cam=TRUTH):
    """Image points (X column, Y row) of world points through the camera."""
    p = np.stack(np.broadcast_arrays(np.asarray(x, float), np.asarray(y, float),
                                     np.asarray(z, float)), -1)
    q = p @ rotation(cam["ang"]).T + cam["T"]
    u = cam["f"] * q[..., 0] / q[..., 2]
    v = cam["f"] * q[..., 1] / q[..., 2]
    t = cam["k1"] * (u * u + v * v)
    return u * (1 - t) / cam["pix"] + cam["X0"], v * (1 - t) / cam["pix"] + cam["Y0"]


def render(z, half, sigma=2.0, peak=20000.0, background=1000.0, seed=0):
    """Gaussian dots (pixel-centre samples, 7-sigma support) with a little noise."""
    img = np.full((SIZE, SIZE), background)
    i, j = np.meshgrid(np.arange(-half, half + 1), np.arange(-half, half + 1), indexing="ij")
    X, Y = project(i * PITCH, j * PITCH, z)
    r = int(4 * sigma) + 1
    for xc, yc in zip(X.ravel(), Y.ravel()):
        c0, r0 = int(round(xc)), int(round(yc))
        cols = np.arange(c0 - r, c0 + r + 1)
        rows = np.arange(r0 - r, r0 + r + 1)
        g = np.exp(-((cols[None, :] - xc) ** 2 + (rows[:, None] - yc) ** 2) / (2 * sigma ** 2))
        img[r0 - r:r0 + r + 1, c0 - r:c0 + r + 1] += peak * g
    img += np.random.default_rng(seed).normal(0, 0.01 * peak, img.shape)
    return np.clip(np.rint(img), 0, 65535).astype(np.uint16)


_IMAGES = {}


def images(half):
    if half not in _IMAGES:
        _IMAGES[half] = [render(z, half, seed=k) for k, z in enumerate(ZS)]
    return _IMAGES[half]


def reference_points(p):
    """The origin dot and its two neighbours as a user clicks them."""
    X, Y = project([0.0, PITCH, 0.0], [0.0, 0.0, PITCH], ZS[p])
    return [_point(X[k] + d, Y[k] - d) for k, d in enumerate((0.4, -0.3, 0.5))]


def _point(x, y):
    p = V._Punto()
    p.x, p.y = float(x), float(y)
    return p


def set_report_interval(cal, seconds):
    """Test seam: the seconds between progress reports of the record's fits
    (its optimiser settings, which have no Python attribute). The fit of these
    scenes ends within a few hundredths of a second on an idle machine,
    before the first report is due with the default of 0.25 s; 0 reports
    every iteration. The settings block (80 bytes, the interval first) comes
    56 bytes (six pointers and the 8-byte tag) before percorsoOut in the
    record; it is found through a marker text and checked against its
    default before it is written."""
    d = cal.data
    base = int(d.this)
    keep = d.percorsoOut
    marker = "velix-report-interval-marker"
    d.percorsoOut = marker
    off = ctypes.string_at(base, 1024).find(marker.encode())  # within the record
    d.percorsoOut = keep
    assert off >= 136
    slot = ctypes.c_double.from_address(base + off - 56 - 80)
    assert slot.value == 0.25, "the record layout is not the one this seam knows"
    slot.value = seconds


def make_cal(out_dir, half=QUICK, name="synth", find=True, report=0.0, level_offset=None):
    """A Cal over the three rendered planes, one camera, pinhole model 14,
    dots found on every plane (unless find is False: origins given only),
    progress reported every `report` seconds (None: the default). The target
    has one level; dx and dy are Cal's defaults unless level_offset is given."""
    cal = V.Cal()
    if report is not None:
        set_report_interval(cal, report)
    d = cal.data
    d.NCam = 1
    d.Numpiani_PerCam = d.Numpiani = len(ZS)
    d.pasX = d.pasY = PITCH
    d.TipoTarget = 0
    if level_offset is not None:
        d.dx = d.dy = level_offset
    d.FlagPos = 6
    d.PercErrMax = 0.1
    d.TipoCal = 0
    d.percorsoOut = str(out_dir) + "/"
    d.NomeFileOut = name
    cal.allocAndinit([14, 1.0, TRUTH["pix"]], 0)
    cal.vect.z[:len(ZS)] = ZS
    # The dot spacings size the grids of the model set-up; the images then
    # start every plane afresh, so the reference points are given again.
    for p in range(len(ZS)):
        cal.evalAngles(p, 0, reference_points(p))
    cal.allocAndinit([], 3)
    cal.setImgs(images(half))
    for p in range(len(ZS)):
        cal.evalAngles(p, 0, reference_points(p))
    if find:
        for p in range(len(ZS)):
            cal.findPlane(p)
    return cal
