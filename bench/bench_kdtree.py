#!/usr/bin/env python3
"""kd-tree benchmark against scipy.spatial.cKDTree, one command.

Runs bench_kdtree (build + 8-nearest queries over 10^6 random 3-D points,
pmergesort against std::sort on 10^7 items), then builds cKDTree over the same
points and queries k=8 with workers=8; checks that the neighbour distances
agree and prints both times and their ratio.

Usage: python3 bench/bench_kdtree.py [build folder (default build/bench)]
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import cKDTree


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    exe = os.path.join(build, "bench_kdtree")
    if not os.path.exists(exe):
        sys.exit(f"{exe} not found: run 'make bench' first")
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run([exe, tmp], capture_output=True, text=True)
        print(run.stdout, end="")
        if run.returncode != 0:
            sys.exit(f"bench_kdtree failed: {run.stderr}")
        vals = dict(line.split()[:2] for line in run.stdout.splitlines() if len(line.split()) >= 2)
        pts = np.fromfile(os.path.join(tmp, "points.f32"), dtype=np.float32).reshape(-1, 3)
        qry = np.fromfile(os.path.join(tmp, "queries.f32"), dtype=np.float32).reshape(-1, 3)
        ours = np.fromfile(os.path.join(tmp, "dist8.f32"), dtype=np.float32).reshape(-1, 8)

    t0 = time.perf_counter()
    tree = cKDTree(pts)
    t_build = time.perf_counter() - t0
    t0 = time.perf_counter()
    d, _ = tree.query(qry, k=8, workers=8)
    t_query = time.perf_counter() - t0

    # cKDTree works in double precision on the float32 inputs; ours sums
    # squares in float32: agree to float32 rounding.
    ref = d.astype(np.float64) ** 2
    err = np.abs(ours.astype(np.float64) - ref)
    tol = 1e-5 * ref + 1e-12
    bad = int(np.count_nonzero(err > tol))
    print(f"ckdtree_build {t_build:.4f}\nckdtree_query {t_query:.4f}")
    print(f"max |d2 - ref| = {err.max():.3g}, disagreeing distances: {bad}")
    ours_t = float(vals["kd_build"]) + float(vals["kd_query"])
    ref_t = t_build + t_query
    print(f"kd-tree build+query {ours_t:.3f} s, cKDTree {ref_t:.3f} s, ratio {ours_t / ref_t:.2f} (goal <= 2)")
    speed = float(vals["std_sort"]) / float(vals["pmergesort"])
    print(f"pmergesort {float(vals['pmergesort']):.3f} s, std::sort {float(vals['std_sort']):.3f} s, "
          f"speed-up {speed:.2f} (goal >= 1.5)")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
