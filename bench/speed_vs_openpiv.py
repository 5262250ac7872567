"""PIV_Run wall time from Python against OpenPIV-python's window-deformation
run on the same 1024 x 1024 pair (windows 64 -> 32 -> 16, steps 32 -> 16 -> 8,
two final iterations, cubic B-spline).

Median of 5 after a warm-up, on all threads and on one thread. OpenPIV is a
benchmark-only dependency (`pip install openpiv`); without it only our times
are printed. Goal on a quiet 8-core machine: <= 22 ms on all threads (>= 50x
OpenPIV), <= 179 ms on one thread (>= 6x).

Usage: PYTHONPATH=build/release/python .venv/bin/python bench/speed_vs_openpiv.py [size]
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import VeLIX_PIV as v

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from busy_machine import PROCESS_CFG, SHIFT, Quiet, make_piv, particles, timed_run  # noqa: E402


def median_time(fn, repeats=5):
    fn()
    return statistics.median(_timed(fn) for _ in range(repeats))


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def openpiv_run(a, b):
    """OpenPIV-python windef with the same schedule; None when not installed."""
    try:
        from openpiv import windef
    except ImportError:
        return None
    settings = windef.PIVSettings() if hasattr(windef, "PIVSettings") else windef.Settings()
    settings.windowsizes = (64, 32, 16)
    settings.overlap = (32, 16, 8)
    settings.num_iterations = 3
    settings.interpolation_order = 3
    settings.deformation_method = "symmetric"
    settings.subpixel_method = "gaussian"
    settings.validation_first_pass = False
    settings.replace_vectors = False
    settings.show_plot = settings.save_plot = False
    fa, fb = a.astype(np.int32), b.astype(np.int32)

    def run():
        x, y, u, w, s2n = windef.first_pass(fa, fb, settings)
        # Later passes take masked fields (nothing masked here).
        u, w = np.ma.masked_array(u, mask=np.ma.nomask), np.ma.masked_array(w, mask=np.ma.nomask)
        for it in range(1, settings.num_iterations):
            x, y, u, w, *_ = windef.multipass_img_deform(fa, fb, it, x, y, u, w, settings)
        return u

    return run


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    cores = os.cpu_count()
    a = particles(size, 1)
    b = particles(size, 1, SHIFT)
    out = v.GetPyFunction(Quiet())
    with tempfile.TemporaryDirectory() as work:
        cfg = f"{work}/process.cfg"
        with open(cfg, "w") as f:
            f.write(PROCESS_CFG)
        many = make_piv(cfg, a, b, cores)
        one = make_piv(cfg, a, b, 1)
        t_many = median_time(lambda: timed_run(many, out))
        t_one = median_time(lambda: timed_run(one, out))
    print(f"{size}^2 PIV_Run: {cores} threads {1000 * t_many:.1f} ms, one thread {1000 * t_one:.1f} ms")
    run = openpiv_run(a, b)
    if run is None:
        print("openpiv is not installed (pip install openpiv): no comparison")
        return
    t_ref = median_time(run, repeats=3)
    print(f"OpenPIV windef {1000 * t_ref:.0f} ms: {t_ref / t_many:.0f}x on {cores} threads, "
          f"{t_ref / t_one:.1f}x on one thread")


if __name__ == "__main__":
    main()
