"""Shared fixtures of the Python tests: synthetic particle images, and a
fresh interpreter for the cases that could crash one."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run_child(body, timeout=300):
    """Runs body in a fresh interpreter with this folder's helpers importable;
    returns its standard output (the child must end with status 0). Cases
    that could crash the interpreter run here, so a crash fails only them."""
    code = "import sys\nsys.path.insert(0, %r)\n" % HERE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       cwd=HERE, env=env, timeout=timeout)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    return r.stdout


def particle_pair(shape=(256, 256), shift=(2.3, -1.6), density=0.03, diameter=2.5, seed=1):
    """Two float32 images of Gaussian particles, the second displaced by
    shift = (dx, dy) pixels (dx along a row); rendered analytically, so the
    displacement is exact to the pixel integral."""
    rng = np.random.default_rng(seed)
    h, w = shape
    n = int(density * h * w)
    px = rng.uniform(-8, w + 8, n)
    py = rng.uniform(-8, h + 8, n)
    amp = rng.uniform(150, 250, n)
    sigma = diameter / 4.0

    def render(x0, y0):
        img = np.zeros(shape, np.float64)
        yy, xx = np.mgrid[0:h, 0:w]
        r = int(np.ceil(4 * sigma)) + 1
        for x, y, a in zip(x0, y0, amp):
            i0, i1 = max(int(y) - r, 0), min(int(y) + r + 1, h)
            j0, j1 = max(int(x) - r, 0), min(int(x) + r + 1, w)
            if i0 >= i1 or j0 >= j1:
                continue
            img[i0:i1, j0:j1] += a * np.exp(
                -((xx[i0:i1, j0:j1] - x) ** 2 + (yy[i0:i1, j0:j1] - y) ** 2) / (2 * sigma**2))
        return img.astype(np.float32)

    return render(px, py), render(px + shift[0], py + shift[1])


@pytest.fixture(scope="session")
def shifted_pair():
    return particle_pair()
